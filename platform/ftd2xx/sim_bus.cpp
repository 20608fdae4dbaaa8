// The simulated bus folder and its control functions (ftsim.h).
//
// Changes that running handles must see (unplug, replug, faults) go through the mapped
// state record; everything else is small files read and written whole. A new controller
// is assembled in a hidden folder and renamed into place, so a scan never sees half of one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "lazy.h"
#include "sim_internal.h"

namespace ftsim {
namespace detail {
namespace {

// The bus folder in use; empty until chosen. Not a static object, like the handle table.
struct BusChoice {
    // Held by ChosenBus while it reads or fills in the folder, and by SetBusPath while it replaces
    // it.
    std::mutex mu;
    // The chosen path, and whether it was named (by FTSIM_BUS or SetBusPath) rather than
    // defaulted; ReadyBus checks the owner and mode of a folder only when it was not named.
    BusFolder folder;
};
// Made on the first Bus() call and given back by ReleaseBusChoice.
constinit kelvane::Lazy<BusChoice> g_bus;

BusChoice& Bus() { return g_bus.Get(); }

// Callers that only want the true or false pass a null error.
void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// errno after OpenBusFile as a text, its refusals said as such.
std::string OpenErrnoText(const std::string& what) {
    // ELOOP comes from O_NOFOLLOW meeting a link. EINVAL is OpenBusFile's own code for a file that
    // is not regular. ENXIO is what a non-blocking open of a FIFO gives when the FIFO has no
    // reader. EMLINK is OpenBusFile's refusal to write a file with more than one link. Any other
    // errno falls through to the plain strerror text.
    switch (errno) {
        case ELOOP: return what + ": a link, which the bus does not follow";
        case EINVAL:
        case ENXIO: return what + ": not a regular file";
        case EMLINK: return what + ": a file with another hard link";
    }
    return ErrnoText(what);
}

// Makes the folder and any parents it lacks; a folder that already exists is not an error.
bool EnsureFolder(const std::string& path, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        SetError(error, "cannot create " + path + ": " + ec.message());
        return false;
    }
    return true;
}

// Empties a file opened by OpenBusFile (so known to be the bus's own, unlike one opened
// with O_TRUNC). A new file is left alone: the file system would take a file cut to nothing
// for one rewritten in place, and push it to the disk at once.
bool Emptied(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && (st.st_size == 0 || ::ftruncate(fd, 0) == 0);
}

// Replaces the file's contents with `size` bytes. `where` says whether the folder part of the path
// is checked too, as OpenBusFile does.
bool WriteFile(const std::string& path, const void* data, size_t size, BusFile where = BusFile::InFolder) {
    int fd = OpenBusFile(path, O_WRONLY | O_CREAT, where);
    if (fd < 0) return false;
    if (!Emptied(fd)) {
        ::close(fd);
        return false;
    }
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The write loop retries on EINTR and stops on 0 or an error. The result is false unless every
    // byte went out and close succeeded, so a write error that only close reports still counts.
    return ::close(fd) == 0 && done == size;
}

// Returns false on a read error or when the file holds more than `limit` bytes. The size is
// checked after each 4096-byte chunk, so on that failure *out may run up to one chunk past the
// limit.
bool ReadWhole(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
    int fd = OpenBusFile(path, O_RDONLY);
    if (fd < 0) return false;
    out->clear();
    uint8_t buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->insert(out->end(), buf, buf + n);
        if (out->size() > limit) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// Refuses a text over kMaxTextLength or one with an embedded NUL. ReadText stops at the first NUL
// and CopyText cuts at kMaxTextLength, so either kind of text would read back different.
bool ValidText(const std::string& text, const char* what, std::string* error) {
    if (text.size() > kMaxTextLength) {
        SetError(error, std::string(what) + " longer than 63 bytes");
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        SetError(error, std::string(what) + " holds a NUL byte");
        return false;
    }
    return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Called only on characters that IsHex accepted. OR-ing in 0x20 folds 'A'–'F' onto 'a'–'f', so 'C'
// and 'c' both give 12.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// A mapped state of an existing controller, or an error naming the id (or why the bus
// folder is refused).
bool MapById(const std::string& id, MappedState* state, std::string* dir, std::string* error,
             std::string* busOut = nullptr) {
    // The bus is checked first, so a refused bus folder gives ReadyBus's reason rather than "no
    // controller". The mapping lives in *state and ends with it, so callers keep that object for
    // as long as they use the state fields.
    std::string bus;
    if (!CurrentBus(&bus, error)) return false;
    if (busOut) *busOut = bus;
    *dir = EntryDir(bus, id);
    if (!state->Map(*dir)) {
        SetError(error, "no controller '" + id + "' on the bus");
        return false;
    }
    return true;
}

// Numbers the temporary folders made in this process. With the pid also in the name, two
// assemblies running at once, in one process or in several, do not share a folder.
std::atomic<unsigned> g_tmpCounter{0};

// --- The bus as a USB host's kernel lists it ------------------------------------------------

constexpr const char* kUsbFolder = "usb-devices";
// The file under the bus that UsbLock locks. It also holds, in decimal, the last address given.
constexpr const char* kUsbAddressFile = "usb-address";
constexpr uint32_t kFirstAddress = 2;  // the root hub has 1
constexpr uint32_t kLastAddress = 127;

// The USB side of the bus, locked for one change (addresses, ports and the kernel's folder
// change together, also across processes); the lock file holds the last address given.
class UsbLock {
public:
    // Opens the lock file by its whole path (BusFile::OfTheBus) and blocks until it holds the
    // exclusive flock. On any failure fd_ stays -1 and ok() is false, which Plug and Replug treat
    // as no free address.
    explicit UsbLock(const std::string& bus) : bus_(bus) {
        fd_ = OpenBusFile(bus + "/" + kUsbAddressFile, O_RDWR | O_CREAT, BusFile::OfTheBus);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    UsbLock(const UsbLock&) = delete;
    UsbLock& operator=(const UsbLock&) = delete;
    ~UsbLock() {
        if (fd_ >= 0) ::close(fd_);  // drops the lock
    }

    bool ok() const { return fd_ >= 0; }

    // The next address after the last given that no present controller but the one in
    // `self` has; 0 when every address is taken.
    uint32_t GiveAddress(const std::string& self) {
        // The saved text is read as decimal. An empty, unparsable or out-of-range value leaves
        // `last` outside 2..127, so the search below starts at 2.
        char text[16] = {};
        const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        uint32_t last = n > 0 ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
        // Only present chip-typed controllers other than `self` count as taken. Replug passes its
        // own folder, so its old address does not block it.
        std::vector<bool> taken(kLastAddress + 1, false);
        for (const Entry& e : ScanBus(bus_, true))
            if (e.chip != Chip::None && e.dir != self && e.state.usbAddress <= kLastAddress)
                taken[e.state.usbAddress] = true;
        // Each of the 126 addresses is tried at most once, wrapping after 127. With `last` at 127
        // the first try is 2; with `last` at 5 it is 6. The chosen address is saved before it is
        // returned, so the next call starts after it.
        for (uint32_t i = kFirstAddress; i <= kLastAddress; ++i) {
            last = last >= kLastAddress || last < kFirstAddress ? kFirstAddress : last + 1;
            if (taken[last]) continue;
            const std::string saved = std::to_string(last);
            // A failed save gives 0, the same result as a full bus.
            if (::ftruncate(fd_, 0) != 0 ||
                ::pwrite(fd_, saved.data(), saved.size(), 0) != static_cast<ssize_t>(saved.size()))
                return 0;
            return last;
        }
        return 0;
    }

    // The lowest root hub port that no chip-typed controller, present or not, sits in.
    uint32_t FreePort() const {
        // Controllers that are not present count too (ScanBus with presentOnly false). So a new
        // plug never takes the usbPort that an unplugged controller keeps in its state for its
        // replug.
        std::vector<uint32_t> used;
        for (const Entry& e : ScanBus(bus_, false))
            if (e.chip != Chip::None) used.push_back(e.state.usbPort);
        // Example: with ports 1, 2 and 4 used the result is 3; with none used it is 1.
        uint32_t port = 1;
        while (std::find(used.begin(), used.end(), port) != used.end()) ++port;
        return port;
    }

private:
    std::string bus_;
    int fd_ = -1;
};

// The entry is named by the kUsbBus number, a dash and the port, inside the usb-devices folder of
// the bus.
std::string UsbEntryPath(const std::string& bus, uint32_t port) {
    return bus + "/" + kUsbFolder + "/" + std::to_string(kUsbBus) + "-" + std::to_string(port);
}

// The controller's raw text as the kernel shows a string descriptor: each byte is one
// UTF-16 code unit on the wire, written out in UTF-8, then a newline.
std::string KernelText(const std::string& raw) {
    // Each byte is taken as a code point below 256. ASCII passes unchanged, and a byte from 0x80
    // up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
    std::string text;
    for (unsigned char c : raw) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | c >> 6);
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text + "\n";
}

// Gives four lowercase hex digits and a newline: 0x2a gives "002a\n". The 8-byte buffer holds
// those 5 characters and the NUL.
std::string HexLine(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x\n", value);
    return text;
}

bool WriteText(const std::string& path, const std::string& text) {
    return WriteFile(path, text.data(), text.size());
}

// A folder of the kernel's list with its files, assembled aside and renamed into place
// (over an older one), so a reader never sees half of it.
bool WriteKernelEntry(const std::string& path, const std::vector<std::pair<const char*, std::string>>& files) {
    // The temporary folder sits beside `path`, so the rename stays inside one folder. The pid and
    // g_tmpCounter keep concurrent writers apart.
    const std::string tmp = path.substr(0, path.rfind('/') + 1) + ".new-" + std::to_string(::getpid()) + "-" +
                            std::to_string(g_tmpCounter.fetch_add(1));
    bool ok = ::mkdir(tmp.c_str(), 0700) == 0;
    for (const auto& [name, text] : files) ok = ok && WriteText(tmp + "/" + name, text);
    std::error_code ec;
    if (ok) {
        // A folder cannot be renamed over one that still holds files, so any older entry is
        // removed first. Between the two steps the entry is absent, never half written.
        std::filesystem::remove_all(path, ec);
        ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    }
    // On failure the temporary folder is removed. An older entry at `path` survives only if the
    // failure came before the removal above.
    if (!ok) std::filesystem::remove_all(tmp, ec);
    return ok;
}

// Shows the present controller of folder `dir` in the kernel's list, at its port and
// address (with the root hub, the first time).
bool ShowOnUsb(const std::string& bus, const std::string& dir, uint32_t port, uint32_t address) {
    // A folder whose texts or chip cannot be read, or whose chip is Chip::None, is not shown, and
    // the call returns false.
    std::string description, serial, manufacturer;
    Chip chip;
    if (!ReadText(dir + "/description", &description) || !ReadText(dir + "/serial", &serial) ||
        !ReadText(dir + "/manufacturer", &manufacturer) || !ReadChip(dir, &chip) || chip == Chip::None)
        return false;
    const std::string folder = bus + "/" + kUsbFolder;
    const std::string hub = folder + "/usb" + std::to_string(kUsbBus);
    // The list folder is made on first use. One that already exists is accepted here and checked
    // next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // Its entries are made and removed through it: it must be the bus's own folder.
    if (!RealFolder(folder)) {
        // Setting ELOOP makes the caller's errno text say that a link was met.
        errno = ELOOP;
        return false;
    }
    // The root hub entry is written only when it is missing and is never rewritten; device entries
    // sit beside it.
    if (!Exists(hub)) {
        const std::string one = std::to_string(kUsbBus) + "\n";
        if (!WriteKernelEntry(hub, {{"idVendor", HexLine(0x1d6b)}, {"idProduct", HexLine(0x0002)},
                                    {"busnum", one}, {"devnum", "1\n"}}))
            return false;
    }
    const UsbIds ids = UsbIdsOf(chip);
    // The device descriptor, as on the wire (little-endian words).
    auto low = [](uint16_t word) { return static_cast<uint8_t>(word); };
    auto high = [](uint16_t word) { return static_cast<uint8_t>(word >> 8); };
    // These 18 bytes go unchanged into the "descriptors" file. Each 16-bit field goes low byte
    // first through low and high, so a word 0x1234 is stored as 0x34 then 0x12.
    const uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 8,
                                    low(ft232r::kVendorId), high(ft232r::kVendorId),
                                    low(ids.product), high(ids.product),
                                    low(ids.release), high(ids.release),
                                    1, 2, UsbSerialIndex(serial), 1};
    std::vector<std::pair<const char*, std::string>> files = {
        {"idVendor", HexLine(ft232r::kVendorId)},
        {"idProduct", HexLine(ids.product)},
        {"bcdDevice", HexLine(ids.release)},
        {"busnum", std::to_string(kUsbBus) + "\n"},
        {"devnum", std::to_string(address) + "\n"},
        {"manufacturer", KernelText(manufacturer)},
        {"product", KernelText(description)},
        {"descriptors", std::string(reinterpret_cast<const char*>(descriptor), sizeof descriptor)},
    };
    // A controller with an empty serial number gets no serial file in its entry.
    if (!serial.empty()) files.emplace_back("serial", KernelText(serial));
    return WriteKernelEntry(UsbEntryPath(bus, port), files);
}

// Removes the entry only while usb-devices is a real folder, so the removal is never made through
// a link. Errors are ignored.
void HideFromUsb(const std::string& bus, uint32_t port) {
    if (!RealFolder(bus + "/" + kUsbFolder)) return;
    std::error_code ec;
    std::filesystem::remove_all(UsbEntryPath(bus, port), ec);
}

}  // namespace

// Maps the state record read-write and shared, so a store made through it is seen by every process
// mapping the same file. Any earlier mapping is dropped first. The descriptor is closed right
// after mmap, and the mapping stays.
bool MappedState::Map(const std::string& dir) {
    Unmap();
    int fd = OpenBusFile(dir + "/state", O_RDWR);
    if (fd < 0) return false;
    struct stat st;
    void* p = MAP_FAILED;
    // A file of any other size is no state record; a short one would fault where the
    // mapping passes its end.
    if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(State))) {
        p = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) return false;
    auto* s = static_cast<State*>(p);
    // A file of the right size but with another magic or version is unmapped and refused.
    if (Load(s->magic) != kStateMagic || Load(s->version) != kStateVersion) {
        ::munmap(p, sizeof(State));
        return false;
    }
    state_ = s;
    return true;
}

void MappedState::Unmap() {
    if (state_) ::munmap(state_, sizeof(State));
    state_ = nullptr;
}

// Reads at most 4096 bytes. The text ends at the first NUL, so "ab\0cd" reads as "ab". Any newline
// is kept.
bool ReadText(const std::string& path, std::string* text) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes, 4096)) return false;
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    text->assign(bytes.begin(), end);
    return true;
}

// Folder names are "c-" and the id with every byte outside [A-Za-z0-9_.-] as %XX, so any
// id (even an empty one) is a safe file name.
std::string EntryDir(const std::string& bus, const std::string& id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name = "c-";
    // Letters and digits are tested in the C locale's sense unless the program sets another.
    // Example: id "a b" gives "c-a%20b", and the empty id gives "c-".
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return bus + "/" + name;
}

// Undoes EntryDir: "c-a%20b" gives "a b", and lowercase hex is accepted too. A name without the
// "c-" prefix is not a controller folder; this covers hidden temporaries, bus files and
// usb-devices. So is a name with a '%' that is not followed by two hex digits.
bool DecodeFolderName(const std::string& name, std::string* id) {
    if (name.compare(0, 2, "c-") != 0) return false;
    id->clear();
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] != '%') {
            *id += name[i];
            continue;
        }
        // Both digits must lie inside the name. For "c-%4" (size 4), i is 2, i + 2 is 4, and the
        // name is refused.
        if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return false;
        *id += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
        i += 2;
    }
    return true;
}

// Takes, without waiting, a write lock on the single byte at offset `generation` of the lock file.
// Because it is an open-file-description lock, it fails if any other open of the file holds that
// byte, whether in this process or another. It is dropped when this descriptor closes. Each plug
// generation has its own byte, so a handle left on an old generation never blocks an open of the
// new one. IsHeld tests the same byte.
bool LockGeneration(int fd, uint32_t generation) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(generation);
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

namespace {

// A port log record: a little-endian u64 time, a u32 length, then that many bytes.
constexpr size_t kRecordHeader = 12;

// Bytes 8..11 of the header hold the length, little-endian: 05 01 00 00 gives 0x105, which is 261.
uint32_t RecordLength(const uint8_t* header) {
    uint32_t n = 0;
    for (int k = 11; k >= 8; --k) n = n << 8 | header[k];
    return n;
}

// Bytes 0..7 of the header hold the time, little-endian, as AppendRecord writes it.
uint64_t RecordTime(const uint8_t* header) {
    uint64_t t = 0;
    for (int k = 7; k >= 0; --k) t = t << 8 | header[k];
    return t;
}

// Reads the first `size` bytes of one port log file, giving each whole record to *each
// (when given). *end: where the whole records end, which is `size` unless a record runs
// past it. A file found shorter than `size` (cleared meanwhile) ends where it ends, with
// *shorter set. False (errno set) when a read fails.
bool ReadRecords(int fd, uint64_t size, const std::function<void(const PortWrite&)>* each, uint64_t* end,
                 bool* shorter) {
    PortWrite w;
    // buffer[used..have) is data not yet taken, starting at file offset at + used. The buffer
    // starts at 64 KiB and grows only to fit one record longer than that.
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t at = 0;  // file offset of buffer[0]
    size_t have = 0, used = 0;
    *shorter = false;
    for (;;) {
        // A whole record in the buffer?
        if (have - used >= kRecordHeader) {
            const uint8_t* h = buffer.data() + used;
            const uint32_t n = RecordLength(h);
            // One that runs past the end is not whole (and its length not taken at its word).
            if (kRecordHeader + static_cast<uint64_t>(n) > size - (at + used)) break;
            if (have - used >= kRecordHeader + n) {
                if (each) {
                    w.time_ns = RecordTime(h);
                    w.bytes.assign(h + kRecordHeader, h + kRecordHeader + n);
                    (*each)(w);
                }
                used += kRecordHeader + n;
                continue;
            }
            // The header is whole but its data is not read yet. The buffer grows so that, after
            // the move below, the whole record fits and the following reads complete it.
            if (buffer.size() < kRecordHeader + n) buffer.resize(kRecordHeader + n);
        }
        // Refill: keep the part of a record, then read on up to `size`.
        std::memmove(buffer.data(), buffer.data() + used, have - used);
        at += used;
        have -= used;
        used = 0;
        // Never reads past `size`, the end the caller took for the file, even if the file has
        // grown since.
        const uint64_t left = size - std::min(size, at + have);
        // Example: size 30 holding one 22-byte record (10 data bytes) and 8 more bytes. The 8
        // bytes are less than a header, nothing is left to read, and *end is 22.
        if (left == 0) break;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size() - have));
        const ssize_t got = ::pread(fd, buffer.data() + have, want, static_cast<off_t>(at + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        // End of file before `size` means the file was shortened meanwhile, for instance by
        // ClearLog. The records already given are all there is.
        if (got == 0) {
            *shorter = true;
            break;
        }
        have += static_cast<size_t>(got);
    }
    *end = at + used;
    return true;
}

// Cuts a torn record off the end of a port log open for reading and writing.
bool CutTornTail(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    uint64_t end;
    bool shorter;
    // Reads the file as it is now, with no callback, only to find where its whole records end.
    if (!ReadRecords(fd, static_cast<uint64_t>(st.st_size), nullptr, &end, &shorter)) return false;
    // Nothing is cut when the file is whole or shrank during the read. Otherwise it is truncated
    // to the end of its last whole record.
    return shorter || end == static_cast<uint64_t>(st.st_size) || ::ftruncate(fd, static_cast<off_t>(end)) == 0;
}

// Whole: the record is in the log. Nothing: the log is as it was before the call. Torn: part of
// the record may remain at its end.
enum class Appended { Whole, Nothing, Torn };

// One record in one writev, so that it lands whole. A write cut short (a full disk) is cut
// off again; Torn when that fails too.
Appended AppendRecord(int fd, uint64_t time_ns, const void* data, size_t length) {
    uint8_t header[kRecordHeader];
    // The header is little-endian to match RecordTime and RecordLength. Only the low 32 bits of
    // length are stored.
    for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(time_ns >> (8 * i));
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(data), length}};
    const ssize_t want = static_cast<ssize_t>(sizeof header + length);
    ssize_t n;
    do {
        // With no data only the header buffer is passed, so an empty write still leaves a 12-byte
        // record.
        n = ::writev(fd, iov, length ? 2 : 1);
    } while (n < 0 && errno == EINTR);
    if (n == want) return Appended::Whole;
    // Zero bytes or an error, after EINTR retries, changed nothing, and errno is still writev's.
    if (n <= 0) return Appended::Nothing;
    const int saved = errno;
    // Appending, so the file ends where this write ended.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    // end - n is where the file ended before this write; requiring end >= n keeps the length from
    // going negative. errno from the short write is restored for the caller.
    const bool cut = end >= n && ::ftruncate(fd, end - n) == 0;
    errno = saved;
    return cut ? Appended::Nothing : Appended::Torn;
}

// Makes the rotation failure message print once per process, however many writes find the log over
// its limit.
std::atomic<bool> g_toldRotation{false};

// After a write that took the log at *fd to `limit` bytes or more: the log becomes log.1
// (over the one before) and *fd a new, empty log. Left as it was, and said once, when that
// cannot be done.
void RotatePortLog(const std::string& dir, int* fd, uint32_t limit) {
    const off_t end = ::lseek(*fd, 0, SEEK_CUR);  // appending: the end of the file
    // Example: with a limit of 1000, a write that takes the log from 990 to 1002 bytes rotates it.
    // One that leaves it at 999 does not.
    if (end < 0 || static_cast<uint64_t>(end) < limit) return;
    // The new log first, so that a failure leaves the old one in use.
    const std::string log = dir + "/" + kLogFile, old = dir + "/" + kOldLogFile, fresh = log + ".new";
    // Opens log.new with the usual bus checks and empties it, so a log.new left by an earlier
    // failed rotation is reused as empty.
    auto open = [&] {
        const int made = OpenBusFile(fresh, O_WRONLY | O_APPEND | O_CREAT);
        if (made < 0 || Emptied(made)) return made;
        ::close(made);
        return -1;
    };
    int next = open();
    // No room for one more file (no free inode): the older part, which this rotation drops
    // anyway, makes room.
    if (next < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        // If the unlink fails, errno is set back to the space error, so the message reports why
        // the new file could not be made.
        const int full = errno;
        if (::unlink(old.c_str()) == 0)
            next = open();
        else
            errno = full;
    }
    // log becomes log.1 (replacing the older one), then log.new becomes log. Until the swap below,
    // *fd still writes to the file now named log.1.
    if (next >= 0 && (::rename(log.c_str(), old.c_str()) != 0 || ::rename(fresh.c_str(), log.c_str()) != 0)) {
        const int saved = errno;
        ::close(next);
        ::unlink(fresh.c_str());
        errno = saved;
        next = -1;
    }
    // On any failure the old log stays in use and keeps growing past the limit. Each later write
    // that finds it at or over the limit tries again.
    if (next < 0) {
        if (!g_toldRotation.exchange(true))
            std::fprintf(stderr,
                         "ftsim: the port log %s cannot be rotated at its limit of %" PRIu32
                         " bytes (%s); it grows past the limit until a rotation can be made\n",
                         log.c_str(), limit, std::strerror(errno));
        return;
    }
    ::close(*fd);
    *fd = next;
}

// MarkPortLogWhole's note: the log's inode and its size, little-endian, at the start of the
// lock file.
constexpr size_t kLogMarkSize = 16;

// Inode at bytes 0..7 and size at bytes 8..15, each little-endian, so equal marks mean the same
// file at the same length.
void LogMark(const struct stat& st, uint8_t* mark) {
    for (int i = 0; i < 8; ++i) {
        mark[i] = static_cast<uint8_t>(static_cast<uint64_t>(st.st_ino) >> (8 * i));
        mark[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(st.st_size) >> (8 * i));
    }
}

}  // namespace

// Called when a handle lets go. The note lets the next OpenPortLog skip reading the log through
// when the file has not changed since. A failure is ignored, and the next open then simply scans.
void MarkPortLogWhole(int logFd, int lockFd) {
    struct stat st;
    uint8_t mark[kLogMarkSize];
    if (logFd < 0 || lockFd < 0 || ::fstat(logFd, &st) != 0) return;
    LogMark(st, mark);
    (void)!::pwrite(lockFd, mark, sizeof mark, 0);
}

// If the log is the same file at the same size as the lock file last noted, the torn-tail scan is
// skipped. Otherwise CutTornTail reads the log through and cuts any partial record. A lockFd of -1
// always forces the scan.
int OpenPortLog(const std::string& dir, int lockFd) {
    // Read too: a torn tail is found by reading the records through.
    const int fd = OpenBusFile(dir + "/" + kLogFile, O_RDWR | O_APPEND | O_CREAT);
    if (fd < 0) return -1;
    struct stat st;
    uint8_t now[kLogMarkSize], noted[kLogMarkSize];
    const bool asNoted = lockFd >= 0 && ::fstat(fd, &st) == 0 &&
                         ::pread(lockFd, noted, sizeof noted, 0) == static_cast<ssize_t>(sizeof noted) &&
                         (LogMark(st, now), std::memcmp(now, noted, sizeof now) == 0);
    if (asNoted || CutTornTail(fd)) return fd;
    ::close(fd);
    return -1;
}

bool AppendToPortLog(const std::string& dir, int* fd, State* state, uint64_t time_ns, const void* data,
                     size_t length) {
    // After a Torn append the descriptor was closed. The next write reopens the log here with
    // lockFd -1, so the scan cuts the partial record before the new one goes on.
    if (*fd < 0 && (*fd = OpenPortLog(dir, -1)) < 0) return false;
    const Appended appended = AppendRecord(*fd, time_ns, data, length);
    if (appended == Appended::Torn) {
        ::close(*fd);
        *fd = -1;
    }
    if (appended != Appended::Whole) return false;
    // A limit of 0 in the state record means kDefaultLogLimit.
    const uint32_t limit = Load(state->logLimit);
    RotatePortLog(dir, fd, limit ? limit : kDefaultLogLimit);
    return true;
}

// A folder without a chip file is untyped (Chip::None). A chip file that cannot be read, names no
// known chip, or names "none" outright fails, so ScanBus leaves that folder out.
bool ReadChip(const std::string& dir, Chip* chip) {
    const std::string path = dir + "/chip";
    if (!Exists(path)) {
        *chip = Chip::None;
        return true;
    }
    std::string text;
    if (!ReadText(path, &text)) return false;
    auto parsed = ParseChip(text);
    if (!parsed || *parsed == Chip::None) return false;
    *chip = *parsed;
    return true;
}

// The shared flock keeps this read from interleaving with UpdateImage's exclusive
// read-modify-write. The file must hold at least a whole image.
bool ReadImage(const std::string& dir, ft232r::Image* image) {
    int fd = OpenBusFile(dir + "/" + kImageFile, O_RDONLY);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_SH) == 0 &&
              ::pread(fd, image->data(), image->size(), 0) == static_cast<ssize_t>(image->size());
    ::close(fd);
    return ok;
}

// The read, the change and the write-back happen under one exclusive flock, so concurrent updates
// from any process apply one after another. A change that returns false writes nothing back.
bool UpdateImage(const std::string& dir, const std::function<bool(ft232r::Image*)>& change) {
    int fd = OpenBusFile(dir + "/" + kImageFile, O_RDWR);
    if (fd < 0) return false;
    ft232r::Image image;
    bool ok = ::flock(fd, LOCK_EX) == 0 &&
              ::pread(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()) &&
              change(&image) &&
              ::pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
    ::close(fd);  // drops the lock
    return ok;
}

// Untyped controllers keep their user area as a plain eeprom file of at most kMaxEepromSize bytes,
// and an empty file counts as not present. Typed controllers take it from the EEPROM image at the
// place FindUserArea gives, and it is Damaged when FindUserArea finds none.
AreaResult ReadUserArea(const std::string& dir, Chip chip, std::vector<uint8_t>* bytes) {
    if (chip == Chip::None) {
        if (!Exists(dir + "/eeprom")) return AreaResult::NotPresent;
        if (!ReadWhole(dir + "/eeprom", bytes, kMaxEepromSize)) return AreaResult::IoError;
        return bytes->empty() ? AreaResult::NotPresent : AreaResult::Ok;
    }
    ft232r::Image image;
    if (!Exists(dir + "/" + kImageFile)) return AreaResult::NotPresent;
    if (!ReadImage(dir, &image)) return AreaResult::IoError;
    ft232r::UserArea area;
    if (!ft232r::FindUserArea(image, &area)) return AreaResult::Damaged;
    bytes->assign(image.begin() + static_cast<long>(area.offset),
                  image.begin() + static_cast<long>(area.offset + area.size));
    return AreaResult::Ok;
}

AreaResult WriteUserArea(const std::string& dir, Chip chip, const uint8_t* data, size_t length) {
    if (chip == Chip::None) {
        const std::string path = dir + "/eeprom";
        // In place: an open handle may read it at any moment.
        int fd = OpenBusFile(path, O_WRONLY);
        if (fd < 0) return AreaResult::NotPresent;
        struct stat st;
        AreaResult result = AreaResult::Ok;
        // The file's size is the size of the area. A longer write is TooLong, and a shorter one
        // changes only the first bytes: 3 bytes written into a 64-byte file leave bytes 3..63 as
        // they were.
        if (::fstat(fd, &st) != 0 || st.st_size <= 0)
            result = AreaResult::NotPresent;
        else if (length > static_cast<uint64_t>(st.st_size))
            result = AreaResult::TooLong;
        else if (length > 0 && ::pwrite(fd, data, length, 0) != static_cast<ssize_t>(length))
            result = AreaResult::IoError;
        ::close(fd);
        return result;
    }
    if (!Exists(dir + "/" + kImageFile)) return AreaResult::NotPresent;
    AreaResult result = AreaResult::Ok;
    const bool written = UpdateImage(dir, [&](ft232r::Image* image) {
        ft232r::UserArea area;
        if (!ft232r::FindUserArea(*image, &area)) {
            result = AreaResult::Damaged;
            return false;
        }
        if (length > area.size) {
            result = AreaResult::TooLong;
            return false;
        }
        return ft232r::WriteUserArea(image, data, length);
    });
    // The lambda sets Damaged or TooLong itself. Any other failure leaves the result Ok, so it is
    // turned into IoError here: the flock, the read, the write, or ft232r::WriteUserArea refusing.
    if (!written && result == AreaResult::Ok) result = AreaResult::IoError;
    return result;
}

// Reads a copy of the record instead of mapping it, for scans, with the same size, magic and
// version checks as MappedState::Map.
bool ReadState(const std::string& dir, State* state) {
    int fd = OpenBusFile(dir + "/state", O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    // Of the size MappedState::Map maps, or a broken entry.
    const bool whole = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof *state) &&
                       ::pread(fd, state, sizeof *state, 0) == static_cast<ssize_t>(sizeof *state);
    ::close(fd);
    return whole && state->magic == kStateMagic && state->version == kStateVersion;
}

// The listing's change stamp has three parts: the bus folder's inode, so a folder replaced by
// another compares unequal, and the mark and count from the changes file. ListedEntry and
// FirstListed compare stamps to decide whether the last count's listing still holds.
ListingChanges ReadListingChanges(const std::string& bus) {
    ListingChanges changes;
    struct stat st;
    if (::stat(bus.c_str(), &st) == 0) changes.folder = static_cast<uint64_t>(st.st_ino);
    int fd = OpenBusFile(bus + "/" + kListingChangesFile, O_RDONLY, BusFile::OfTheBus);
    if (fd >= 0) {
        uint32_t words[2];
        if (::pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
            changes.mark = words[0];
            changes.count = words[1];
        }
        ::close(fd);
    }
    return changes;
}

// Bumps the count in the changes file after a plug, unplug, replug or remove, so cached listings
// stop matching.
void CountListingChange(const std::string& bus) {
    int fd = OpenBusFile(bus + "/" + kListingChangesFile, O_RDWR | O_CREAT, BusFile::OfTheBus);
    if (fd < 0) return;
    // Under the flock, reading, incrementing and writing the count is one step across processes.
    if (::flock(fd, LOCK_EX) == 0) {
        uint32_t words[2];
        // A missing or short file starts a fresh mark mixed from the clock and the pid, with count
        // 0. A file made again is then unlikely to repeat a stamp taken from the one it replaced.
        if (::pread(fd, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
            timespec ts;
            ::clock_gettime(CLOCK_REALTIME, &ts);
            const uint32_t mark = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u ^
                                  static_cast<uint32_t>(::getpid()) << 16;
            words[0] = mark | 1u;  // never 0: a missing file reads 0
            words[1] = 0;
        }
        ++words[1];
        (void)!::pwrite(fd, words, sizeof words, 0);
    }
    ::close(fd);  // drops the lock
}

// Keeps only folders whose name decodes and whose state, texts and chip all read back; any other
// folder is left out without a word.
std::vector<Entry> ScanBus(const std::string& bus, bool presentOnly) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(bus.c_str());
    if (!d) return entries;
    while (dirent* de = ::readdir(d)) {
        Entry e;
        if (!DecodeFolderName(de->d_name, &e.id)) continue;
        e.dir = bus + "/" + de->d_name;
        if (!ReadState(e.dir, &e.state)) continue;
        if (presentOnly && !e.state.present) continue;
        if (!ReadText(e.dir + "/description", &e.description)) continue;
        if (!ReadText(e.dir + "/serial", &e.serial)) continue;
        if (!ReadChip(e.dir, &e.chip)) continue;
        entries.push_back(std::move(e));
    }
    ::closedir(d);
    // Position first and id on ties, so a controller's listing index stays the same from scan to
    // scan while nothing changes.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.state.position != b.state.position) return a.state.position < b.state.position;
        return a.id < b.id;
    });
    return entries;
}

void ReleaseBusChoice() { g_bus.Release(); }

// FTSIM_BUS, when set and not empty, is taken as it is and counts as named. secure_getenv gives
// null in a setuid program, so there the default is used.
BusFolder DefaultBus() {
    const char* named = ::secure_getenv("FTSIM_BUS");
    if (named && *named) return {named, true};
    // A relative one would name another folder in each working folder.
    const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return {std::string(runtime) + "/ftsim-bus", false};
    return {"/tmp/ftsim-bus-" + std::to_string(::getuid()), false};
}

namespace {

// The first use without SetBusPath fixes the default for this process. Later changes to the
// environment are not seen.
BusFolder ChosenBus() {
    BusChoice& b = Bus();
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.folder.path.empty()) b.folder = DefaultBus();
    return b.folder;
}

std::atomic<bool> g_toldBus{false};

}  // namespace

// A named folder is only made, with parents when mkdir reports ENOENT, and is always accepted. The
// default folder must be a real folder rather than a link, owned by the effective user, with no
// group or other permissions. Otherwise the reason goes to *error and the bus is refused.
bool ReadyBus(const BusFolder& folder, std::string* error) {
    const std::string& path = folder.path;
    if (folder.named) {
        // Made with its parents; a failure shows later as an empty bus or a failing call.
        if (::mkdir(path.c_str(), 0700) != 0 && errno == ENOENT) EnsureFolder(path, nullptr);
        return true;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, ErrnoText("the bus folder " + path + " cannot be made") + " (name one with FTSIM_BUS)");
        return false;
    }
    struct stat st;
    std::string why;
    // lstat rather than stat, so a link at the path is seen as a link.
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
        why = "it is a link";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "it is not a folder";
    } else if (st.st_uid != ::geteuid()) {
        why = "it is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
              std::to_string(::geteuid()) + ")";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // Reported with four octal digits: a folder of mode 0755 shows as "0755".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("others may use it (mode ") + mode + ", not 0700)";
    }
    if (why.empty()) return true;
    SetError(error,
             "the bus folder " + path + " is refused: " + why + " (remove it, or name a bus folder with FTSIM_BUS)");
    return false;
}

bool CurrentBus(std::string* bus, std::string* error) {
    const BusFolder folder = ChosenBus();
    *bus = folder.path;
    return ReadyBus(folder, error);
}

// Serves the D2XX calls. A refused bus makes them list and open nothing, and the reason goes to
// stderr only on the first refusal in the process.
bool BusForCalls(const BusFolder& folder) {
    std::string why;
    if (ReadyBus(folder, &why)) return true;
    if (!g_toldBus.exchange(true)) std::fprintf(stderr, "ftsim: %s; nothing is listed or opened\n", why.c_str());
    return false;
}

bool BusForCalls(std::string* bus) {
    const BusFolder folder = ChosenBus();
    *bus = folder.path;
    return BusForCalls(folder);
}

// Opens a file of the bus with links refused and without blocking. With InFolder the parent folder
// is opened first with O_NOFOLLOW and the name is opened relative to it, so neither may be a link.
// OfTheBus opens the whole path, checking only its last part. The file must be regular, and one
// opened for writing must have a single link. Otherwise the result is -1 with errno ELOOP, EINVAL
// or EMLINK, as OpenErrnoText reads them.
int OpenBusFile(const std::string& path, int flags, BusFile where) {
    int folder = AT_FDCWD;
    std::string name = path;
    const size_t slash = path.rfind('/');
    if (where == BusFile::InFolder && slash != std::string::npos) {
        // A slash at position 0 means a path like "/name", whose folder is the root.
        folder = ::open(slash ? path.substr(0, slash).c_str() : "/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) return -1;
        name = path.substr(slash + 1);
    }
    // Not blocking: opening a FIFO would wait for its other end.
    int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // errno is saved because close and fstat below can change it.
    int err = errno;
    if (folder != AT_FDCWD) ::close(folder);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) != 0) err = errno;
    else if (fd >= 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    else if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) err = EMLINK;
    else if (fd >= 0) return fd;
    if (fd >= 0) ::close(fd);
    errno = err;
    return -1;
}

// lstat: a link counts as existing even when it points nowhere.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// True only for a folder itself, not for a link to one.
bool RealFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace detail

using namespace detail;

const char* CallName(Call call) {
    switch (call) {
        case Call::List: return "list";
        case Call::Description: return "description";
        case Call::Serial: return "serial";
        case Call::Open: return "open";
        case Call::BitMode: return "bitmode";
        case Call::Baud: return "baud";
        case Call::EeRead: return "eeread";
        case Call::EeWrite: return "eewrite";
        case Call::Write: return "write";
        case Call::Status: return "status";
        case Call::Access: return "access";
    }
    return "?";
}

const char* ChipName(Chip chip) {
    switch (chip) {
        case Chip::None: return "none";
        case Chip::Ft232r: return "ft232r";
        case Chip::Ft230x: return "ft230x";
    }
    return "?";
}

// "none" parses to Chip::None; ReadChip refuses it where a chip file is present.
std::optional<Chip> ParseChip(std::string_view name) {
    for (Chip chip : {Chip::None, Chip::Ft232r, Chip::Ft230x})
        if (name == ChipName(chip)) return chip;
    return std::nullopt;
}

std::optional<Call> ParseCall(std::string_view name) {
    // Relies on the Call values running from 0 to kCallCount - 1, each matched against its
    // CallName.
    for (int i = 0; i < kCallCount; ++i) {
        auto call = static_cast<Call>(i);
        if (name == CallName(call)) return call;
    }
    return std::nullopt;
}

std::string DefaultBusPath() { return DefaultBus().path; }

std::string BusPath() { return ChosenBus().path; }

// An empty path marks the choice as unnamed, and ChosenBus replaces it with the default at its
// next use.
void SetBusPath(const std::string& path) {
    BusChoice& b = Bus();
    std::lock_guard<std::mutex> lock(b.mu);
    b.folder = {path, !path.empty()};
}

bool UsableBus(std::string* error) {
    std::string bus;
    return CurrentBus(&bus, error);
}

bool Plug(const PlugSpec& spec, std::string* error) {
    // Without an id the serial number serves as the id, so two controllers with one serial number
    // need ids of their own.
    const std::string id = spec.id.empty() ? spec.serial : spec.id;
    if (!ValidText(spec.description, "description", error) ||
        !ValidText(spec.serial, "serial number", error) || !ValidText(id, "id", error))
        return false;
    if (spec.eeprom.size() > kMaxEepromSize) {
        SetError(error, "EEPROM user area longer than " + std::to_string(kMaxEepromSize));
        return false;
    }
    std::string bus;
    if (!CurrentBus(&bus, error) || !EnsureFolder(bus, error)) return false;
    const std::string dir = EntryDir(bus, id);
    struct stat st;
    // This check gives an early, clear message. The rename below is what keeps two plugs of one id
    // apart.
    if (::lstat(dir.c_str(), &st) == 0) {
        SetError(error, "a controller '" + id + "' is already on the bus");
        return false;
    }

    State state{};
    state.magic = kStateMagic;
    state.version = kStateVersion;
    // Generation starts at 1, and Replug, Remove and RemoveAll raise it.
    state.generation = 1;
    state.present = 1;
    if (spec.position) {
        state.position = *spec.position;
    } else {
        // Without a position the controller goes after every one on the bus, present or not:
        // positions 0 and 3 give 4, and an empty bus gives 0. At INT32_MAX the position stays
        // there and is shared.
        int32_t last = -1;
        for (const Entry& e : ScanBus(bus, false)) last = std::max(last, e.state.position);
        state.position = last < INT32_MAX ? last + 1 : last;
    }
    std::vector<uint8_t> eeprom = spec.eeprom;
    ft232r::Image image{};
    if (spec.chip == Chip::None) {
        // An untyped controller gets a user area padded with zeros to at least kMinEepromSize
        // bytes.
        if (eeprom.size() < kMinEepromSize) eeprom.resize(kMinEepromSize, 0);
    } else if (!ValidText(spec.manufacturer, "manufacturer", error)) {
        return false;
    } else if (spec.chip == Chip::Ft230x) {
        if (!spec.eeprom.empty()) {
            SetError(error, "an ft230x controller has no EEPROM user area");
            return false;
        }
    } else {
        // An FT232R gets a whole EEPROM image built from its texts and user area; Build's reason
        // goes into the error.
        ft232r::Contents contents;
        contents.manufacturer = spec.manufacturer;
        contents.description = spec.description;
        contents.serial = spec.serial;
        contents.userArea = spec.eeprom;
        std::string why;
        if (!ft232r::Build(contents, &image, &why)) {
            SetError(error, std::string(ChipName(spec.chip)) + " EEPROM: " + why);
            return false;
        }
    }

    // A USB device gets its port and address as it is plugged.
    std::optional<UsbLock> usb;
    // The lock is held until Plug returns, so choosing the port and address, saving the address
    // and writing the kernel entry form one change as seen by other plugs and replugs.
    if (spec.chip != Chip::None) {
        usb.emplace(bus);
        // A lock that could not be taken gives address 0, and the plug fails just below.
        state.usbPort = usb->ok() ? usb->FreePort() : 0;
        state.usbAddress = usb->ok() ? usb->GiveAddress("") : 0;
        if (!state.usbAddress) {
            SetError(error, "no free USB address on the bus");
            return false;
        }
    }

    // Assembled in a hidden folder of the bus that DecodeFolderName does not accept, then renamed
    // to its "c-" name.
    const std::string tmp = bus + "/.plug-" + std::to_string(::getpid()) + "-" +
                            std::to_string(g_tmpCounter.fetch_add(1));
    if (::mkdir(tmp.c_str(), 0700) != 0) {
        SetError(error, ErrnoText("cannot create " + tmp));
        return false;
    }
    bool ok = WriteFile(tmp + "/description", spec.description.data(), spec.description.size()) &&
              WriteFile(tmp + "/serial", spec.serial.data(), spec.serial.size());
    if (spec.chip == Chip::None) {
        ok = ok && WriteFile(tmp + "/eeprom", eeprom.data(), eeprom.size());
    } else {
        const std::string chip = ChipName(spec.chip);
        ok = ok && WriteFile(tmp + "/chip", chip.data(), chip.size()) &&
             WriteFile(tmp + "/manufacturer", spec.manufacturer.data(),
                       spec.manufacturer.size());
        if (spec.chip == Chip::Ft232r)
            ok = ok && WriteFile(tmp + "/" + kImageFile, image.data(), image.size());
    }
    // The log and lock files exist from the start. The state file goes last, and ReadState refuses
    // one of the wrong size.
    ok = ok && WriteFile(tmp + "/log", "", 0) && WriteFile(tmp + "/lock", "", 0) &&
         WriteFile(tmp + "/state", &state, sizeof state);
    if (!ok) {
        SetError(error, ErrnoText("cannot write " + tmp));
    } else if (::rename(tmp.c_str(), dir.c_str()) != 0) {
        // Another plug of the same id won the race.
        SetError(error, errno == EEXIST || errno == ENOTEMPTY
                            ? "a controller '" + id + "' is already on the bus"
                            : ErrnoText("cannot create " + dir));
        ok = false;
    } else if (usb && !ShowOnUsb(bus, dir, state.usbPort, state.usbAddress)) {
        SetError(error, ErrnoText("cannot write " + UsbEntryPath(bus, state.usbPort)));
        ok = false;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    } else {
        // Only a plug that succeeded changes the listing stamp.
        CountListingChange(bus);
    }
    return ok;
}

// Keeps the folder and the generation. present 0 alone makes Live fail for open handles and makes
// ScanBus with presentOnly skip the controller. The USB lock keeps the entry's removal from
// interleaving with another plug's choice of address.
bool Unplug(const std::string& id, std::string* error) {
    MappedState state;
    std::string dir, bus;
    if (!MapById(id, &state, &dir, error, &bus)) return false;
    const uint32_t port = Load(state->usbPort);
    std::optional<UsbLock> usb;
    if (port) usb.emplace(bus);
    Store(state->present, 0);
    CountListingChange(bus);
    if (port) HideFromUsb(bus, port);
    return true;
}

// The folder stays as it is. The new address comes from GiveAddress with this folder excluded. The
// generation bump keeps handles opened before the replug failing in Live, even once present is 1
// again.
bool Replug(const std::string& id, std::string* error) {
    MappedState state;
    std::string dir, bus;
    if (!MapById(id, &state, &dir, error, &bus)) return false;
    // A USB device comes back with a new address.
    const uint32_t port = Load(state->usbPort);
    std::optional<UsbLock> usb;
    uint32_t address = 0;
    if (port) {
        usb.emplace(bus);
        address = usb->ok() ? usb->GiveAddress(dir) : 0;
        if (!address) {
            SetError(error, "no free USB address on the bus");
            return false;
        }
    }
    // Generation first: an open racing with us then fails its re-check instead of taking
    // the old generation's lock on a present controller.
    std::atomic_ref<uint32_t>(state->generation).fetch_add(1, std::memory_order_acq_rel);
    // The settings go back to 0, as on a device just connected, so LastBitMode, LastBaud and
    // LastBaudDivisor report nothing set until a new handle sets them.
    Store(state->bitmode, 0);
    Store(state->baud, 0);
    Store(state->divisorValue, 0);
    Store(state->divisorIndex, 0);
    Store(state->latency, 0);
    if (port) Store(state->usbAddress, address);
    Store(state->present, 1);
    CountListingChange(bus);
    if (port && !ShowOnUsb(bus, dir, port, address)) {
        SetError(error, ErrnoText("cannot write " + UsbEntryPath(bus, port)));
        return false;
    }
    return true;
}

bool Remove(const std::string& id, std::string* error) {
    MappedState state;
    std::string dir, bus;
    if (!MapById(id, &state, &dir, error, &bus)) return false;
    const uint32_t port = Load(state->usbPort);
    std::optional<UsbLock> usb;
    if (port) usb.emplace(bus);
    // Handles in other processes see present 0 and a new generation through their own mappings
    // before the folder goes.
    Store(state->present, 0);
    std::atomic_ref<uint32_t>(state->generation).fetch_add(1, std::memory_order_acq_rel);
    if (port) HideFromUsb(bus, port);
    // The mapping is dropped before its file is removed, and its fields are not used after this.
    state.Unmap();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    CountListingChange(bus);
    if (ec) {
        SetError(error, "cannot remove " + dir + ": " + ec.message());
        return false;
    }
    return true;
}

// Removes every name in the bus folder, controller or not, such as the USB list, hidden
// temporaries and the bus's own files. Only folders that map as a state record have their handles
// told first. An error on one path is reported and the others still go.
bool RemoveAll(std::string* error) {
    std::string bus;
    if (!CurrentBus(&bus, error)) return false;
    std::vector<std::string> paths;
    DIR* d = ::opendir(bus.c_str());
    if (!d) {
        SetError(error, ErrnoText("cannot read " + bus));
        return false;
    }
    while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            paths.push_back(bus + "/" + de->d_name);
    }
    ::closedir(d);
    bool ok = true;
    for (const std::string& path : paths) {
        MappedState state;
        if (state.Map(path)) {
            // Handles in other processes must see the controller go, not a dead file.
            Store(state->present, 0);
            std::atomic_ref<uint32_t>(state->generation).fetch_add(1, std::memory_order_acq_rel);
        }
        state.Unmap();
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
            SetError(error, "cannot remove " + path + ": " + ec.message());
            ok = false;
        }
    }
    return ok;
}

// Lists every controller, present or not, in ScanBus order. held is a fresh lock test for each
// controller, and usbAddress is filled in only for chip-typed ones. A refused bus gives an empty
// list.
std::vector<ControllerInfo> List() {
    std::vector<ControllerInfo> list;
    std::string bus;
    if (!CurrentBus(&bus)) return list;
    for (Entry& e : ScanBus(bus, false)) {
        ControllerInfo info;
        info.id = std::move(e.id);
        info.description = std::move(e.description);
        info.serial = std::move(e.serial);
        info.position = e.state.position;
        info.present = e.state.present != 0;
        info.generation = e.state.generation;
        info.faults = e.state.faults;
        info.held = IsHeld(info.id);
        info.chip = e.chip;
        if (e.chip != Chip::None) info.usbAddress = static_cast<uint8_t>(e.state.usbAddress);
        list.push_back(std::move(info));
    }
    return list;
}

// UsableBus comes first, so a refused bus gives its reason rather than "no controller".
bool Find(const std::string& id, ControllerInfo* info, std::string* error) {
    if (!UsableBus(error)) return false;
    for (ControllerInfo& c : List()) {
        if (c.id == id) {
            *info = std::move(c);
            return true;
        }
    }
    SetError(error, "no controller '" + id + "' on the bus");
    return false;
}

// The new bytes fill the start of the area and the rest is zeroed: 3 bytes into a 16-byte area
// leave bytes 3..15 at 0. More bytes than the area holds are refused. The whole area is written,
// so the file or image keeps its size.
bool SetEeprom(const std::string& id, const std::vector<uint8_t>& bytes, std::string* error) {
    std::vector<uint8_t> area;
    if (!GetEeprom(id, &area, error)) return false;
    if (bytes.size() > area.size()) {
        SetError(error, "the EEPROM user area holds " + std::to_string(area.size()) + " bytes");
        return false;
    }
    std::fill(area.begin(), area.end(), uint8_t{0});
    std::copy(bytes.begin(), bytes.end(), area.begin());
    std::string bus;
    if (!CurrentBus(&bus, error)) return false;
    const std::string dir = EntryDir(bus, id);
    Chip chip;
    if (!ReadChip(dir, &chip) || WriteUserArea(dir, chip, area.data(), area.size()) != AreaResult::Ok) {
        SetError(error, "cannot write the EEPROM user area of '" + id + "'");
        return false;
    }
    return true;
}

bool GetEeprom(const std::string& id, std::vector<uint8_t>* bytes, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    Chip chip;
    if (!ReadChip(dir, &chip)) {
        SetError(error, "controller '" + id + "' has an unknown chip type");
        return false;
    }
    switch (ReadUserArea(dir, chip, bytes)) {
        case AreaResult::Ok: return true;
        case AreaResult::Damaged:
            SetError(error, "controller '" + id + "' has a damaged EEPROM image");
            return false;
        default:
            SetError(error, "controller '" + id + "' has no readable EEPROM user area");
            return false;
    }
}

bool GetEepromImage(const std::string& id, std::vector<uint8_t>* bytes, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    ft232r::Image image;
    if (!ReadImage(dir, &image)) {
        SetError(error, "controller '" + id + "' has no EEPROM image (not chip-typed)");
        return false;
    }
    bytes->assign(image.begin(), image.end());
    return true;
}

// Overwrites the whole image under UpdateImage's lock. Only the size is checked, so an image
// FindUserArea cannot read can be set, and ReadUserArea then reports Damaged.
bool SetEepromImage(const std::string& id, const std::vector<uint8_t>& bytes, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    if (bytes.size() != ft232r::kImageSize) {
        SetError(error, "an EEPROM image is " + std::to_string(ft232r::kImageSize) + " bytes");
        return false;
    }
    if (!UpdateImage(dir, [&](ft232r::Image* image) {
            std::copy(bytes.begin(), bytes.end(), image->begin());
            return true;
        })) {
        SetError(error, "controller '" + id + "' has no writable EEPROM image (not chip-typed)");
        return false;
    }
    return true;
}

// Faults are one bit per Call in the shared record. The atomic OR and AND change one bit without
// losing a bit set at the same moment by another process. Faulty reads them on each backend call,
// and OpenEntry checks Open and Access.
bool SetFault(const std::string& id, Call call, bool on, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    std::atomic_ref<uint32_t> faults(state->faults);
    if (on)
        faults.fetch_or(CallBit(call), std::memory_order_acq_rel);
    else
        faults.fetch_and(~CallBit(call), std::memory_order_acq_rel);
    return true;
}

// The list fault is a file of the bus, not a state bit; SimCount fails while the file exists.
// Removing it when it is absent is not an error.
bool SetBusListFault(bool on, std::string* error) {
    std::string bus;
    if (!CurrentBus(&bus, error)) return false;
    const std::string path = bus + "/" + kBusListFaultFile;
    if (on) {
        if (!WriteFile(path, "", 0, BusFile::OfTheBus)) {
            SetError(error, ErrnoText("cannot create " + path));
            return false;
        }
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SetError(error, ErrnoText("cannot remove " + path));
        return false;
    }
    return true;
}

bool BusListFault() {
    std::string bus;
    return CurrentBus(&bus) && Exists(bus + "/" + kBusListFaultFile);
}

PortLog::~PortLog() { Close(); }

// The sizes are cleared too, so a closed PortLog reads nothing.
void PortLog::Close() {
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    sizes_[0] = sizes_[1] = 0;
}

// Opens log.1 as fds_[0] and log as fds_[1] and records their sizes at that moment; ForEach reads
// no further than these sizes. Either file may be missing.
bool PortLog::Open(const std::string& id, std::string* error) {
    Close();
    id_ = id;
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    const std::string paths[2] = {dir + "/" + kOldLogFile, dir + "/" + kLogFile};
    // Both files of one moment: a rotation between the two opens shows as a log.1 that is
    // no longer the one opened, and the pair is taken again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Close();
        bool failed = false;
        for (int i = 0; i < 2 && !failed; ++i) {
            fds_[i] = OpenBusFile(paths[i], O_RDONLY);
            // ENOENT is not an error: a log that has never rotated has no log.1.
            if (fds_[i] < 0 && errno != ENOENT) {
                SetError(error, OpenErrnoText("cannot read " + paths[i]));
                failed = true;
            }
        }
        if (failed) {
            Close();
            return false;
        }
        struct stat opened[2] = {}, old = {};
        for (int i = 0; i < 2; ++i)
            if (fds_[i] >= 0 && ::fstat(fds_[i], &opened[i]) != 0) failed = true;
        const bool oldThere = ::lstat(paths[0].c_str(), &old) == 0;
        // If log.1 was opened, its path must still name that inode; if not, it must still be
        // absent. Otherwise a rotation came between the two opens and the loop tries again, up to
        // 100 times.
        const bool same = fds_[0] < 0 ? !oldThere : oldThere && old.st_ino == opened[0].st_ino;
        if (failed || !same) continue;
        for (int i = 0; i < 2; ++i) sizes_[i] = fds_[i] >= 0 ? static_cast<uint64_t>(opened[i].st_size) : 0;
        return true;
    }
    SetError(error, "the port log of '" + id + "' rotates too fast to be read");
    Close();
    return false;
}

bool PortLog::BeingWritten() const {
    // A writer holds the controller while it writes; one that has just let go has made
    // the file longer than it was at Open (and a clear, shorter).
    struct stat st;
    // A failed fstat also counts as being written, so no tail is called torn in that case.
    return IsHeld(id_) || ::fstat(fds_[1], &st) != 0 || static_cast<uint64_t>(st.st_size) != sizes_[1];
}

// Gives every whole record, those of log.1 first and then those of log, up to the sizes taken at
// Open. A partial record at the end of either file is reported as torn, unless that file shrank
// meanwhile or, for log, a writer may still be finishing it. The records before a torn tail are
// still given.
bool PortLog::ForEach(const std::function<void(const PortWrite&)>& each, std::string* error) const {
    std::string torn;
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0) continue;
        uint64_t end;
        bool shorter;
        if (!ReadRecords(fds_[i], sizes_[i], &each, &end, &shorter)) {
            SetError(error, ErrnoText("cannot read the port log of '" + id_ + "'"));
            return false;
        }
        // The older file is never written again; the log's end may still be being written.
        if (shorter || end == sizes_[i] || (i == 1 && BeingWritten())) continue;
        // Example: a 27-byte file whose records end at byte 22 adds "the last 5 bytes of", the
        // file's name, and "from byte 22".
        torn += std::string(torn.empty() ? "" : "; ") + "the last " + std::to_string(sizes_[i] - end) +
                " bytes of " + (i == 0 ? kOldLogFile : kLogFile) + ", from byte " + std::to_string(end);
    }
    if (torn.empty()) return true;
    SetError(error, "the port log of '" + id_ + "' holds a torn record (a write cut short), left out: " + torn);
    return false;
}

// *log is cleared first; on an error it keeps the records given before the failure.
bool ReadPortLog(const std::string& id, std::vector<PortWrite>* log, std::string* error) {
    log->clear();
    PortLog files;
    if (!files.Open(id, error)) return false;
    return files.ForEach([log](const PortWrite& w) { log->push_back(w); }, error);
}

bool ClearLog(const std::string& id, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    // Writers append (O_APPEND), so they carry on at the new end.
    const int fd = OpenBusFile(dir + "/" + kLogFile, O_WRONLY);
    // log.1 goes too, so after a clear neither file holds older writes. errno is kept across close
    // for the message.
    const bool cleared = fd >= 0 && ::ftruncate(fd, 0) == 0 &&
                         (::unlink((dir + "/" + kOldLogFile).c_str()) == 0 || errno == ENOENT);
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
    if (!cleared) SetError(error, OpenErrnoText("cannot clear " + dir + "/" + kLogFile));
    return cleared;
}

// A limit of 0 brings back kDefaultLogLimit (AppendToPortLog). The limit is read again at each
// write.
bool SetLogLimit(const std::string& id, uint32_t bytes, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    Store(state->logLimit, bytes);
    return true;
}

// The word holds kBitModeSet, the mode in bits 8..15 and the mask in bits 0..7, as SimSetBitMode
// stores it. Without the flag no bit mode has been set since the plug or the last replug.
bool LastBitMode(const std::string& id, uint8_t* mask, uint8_t* mode) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, nullptr)) return false;
    uint32_t v = Load(state->bitmode);
    if (!(v & kBitModeSet)) return false;
    *mask = static_cast<uint8_t>(v);
    *mode = static_cast<uint8_t>(v >> 8);
    return true;
}

// 0 means unset: SimSetBaudRate refuses 0 and Replug resets the value to 0.
bool LastBaud(const std::string& id, uint32_t* baud) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, nullptr)) return false;
    uint32_t v = Load(state->baud);
    if (v == 0) return false;
    *baud = v;
    return true;
}

// kDivisorSet in divisorValue marks that a divisor was stored. The value is that word's low 16
// bits, and the index comes from its own word.
bool LastBaudDivisor(const std::string& id, uint16_t* value, uint16_t* index) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, nullptr)) return false;
    const uint32_t v = Load(state->divisorValue);
    if (!(v & kDivisorSet)) return false;
    *value = static_cast<uint16_t>(v);
    *index = static_cast<uint16_t>(Load(state->divisorIndex));
    return true;
}

bool SetFramePace(const std::string& id, bool on, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    Store(state->framePace, on ? 1 : 0);
    return true;
}

bool SetEepromWrites(const std::string& id, EepromWrites mode, uint16_t fromWord, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    Store(state->eepromWritesFrom, fromWord);
    Store(state->eepromWrites, static_cast<uint32_t>(mode));
    return true;
}

bool FailEepromRequests(const std::string& id, EepromRequest kind, uint32_t after, uint32_t count,
                        bool carriedOut, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    Store(state->eepromFailCount, 0);  // off while it changes
    Store(state->eepromFailAfter, after);
    // The kind is stored plus one, so the word is non-zero for every kind, with
    // kEepromFailCarriedOut added when asked.
    Store(state->eepromFail, (1u + static_cast<uint32_t>(kind)) | (carriedOut ? kEepromFailCarriedOut : 0));
    Store(state->eepromFailCount, count);
    return true;
}

bool GetUsbCounts(const std::string& id, UsbCounts* counts, std::string* error) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, error)) return false;
    counts->eepromReads = Load(state->eepromReadCount);
    counts->eepromWrites = Load(state->eepromWriteCount);
    counts->modemStatus = Load(state->modemStatusCount);
    counts->stringReads = Load(state->stringReadCount);
    counts->synchronous = Load(state->synchronousCount);
    return true;
}

std::string UsbSysfsPath() { return BusPath() + "/" + kUsbFolder; }

// Tests, without taking it, the lock byte of the current generation that LockGeneration sets, so a
// handle left on an older generation does not count. A controller that cannot be mapped or a lock
// file that cannot be opened gives false.
bool IsHeld(const std::string& id) {
    MappedState state;
    std::string dir;
    if (!MapById(id, &state, &dir, nullptr)) return false;
    int fd = OpenBusFile(dir + "/lock", O_RDWR);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Load(state->generation));
    fl.l_len = 1;
    // F_OFD_GETLK reports F_UNLCK unless another open file description holds a lock that
    // conflicts. This descriptor is new and holds none.
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace ftsim
