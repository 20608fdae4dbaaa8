// How the ftdi backend finds the boards: the listing, by count and by place, and the board
// an open takes. The calls on an open handle are in ftdi_backend.cpp.
//
// Devices: vendor 0x0403 with the product id of a chip that does asynchronous bit-bang on
// interface A, listed by bus number, then device address: the order in which a bus numbers
// its devices, which stays put until something is plugged or unplugged. At most 256 are
// listed, those that come first in that order. The listing reads the kernel's folder of USB
// devices (FTD2XX_USB_SYSFS, default /sys/bus/usb/devices; empty names none), which needs
// no access to the devices and no USB transfer: description and serial number are its
// copies of the device's strings (empty when the device has none). Only its regular files
// are read, never blocking. Without the folder, or where it holds no USB device at all (not
// even a root hub), the devices are listed through libusb, and where the kernel kept no
// copy of a string the device has, its string descriptor is read. An open finds the listed
// device in libusb by bus number and address, and asks it for its serial number (one
// control transfer) before claiming it: another board at that address is left alone.
//
// A count lists anew. The queries by place that follow it, and the opens by place, take
// the places of that count's listing from the kernel's folder, which is kept (its entries,
// as plain data): a place is its entry alone, as the entry shows it now (the board plugged
// in there again at a new address, or another one in its port), and no device once the
// entry shows none of ours. So the places stay those of the count until the next one, a
// caller's pass over them meets each board once, and an enumeration of n boards lists the
// folder once, not 2n + 1 times. Without such a count (or one through libusb), and past
// its places, each call lists anew.
//
// Said once per process on standard error, as libusb says nothing by default: that the USB
// listing failed, with libusb's reason, or that there is no USB to list (no kernel folder
// or none with a USB device in it, and libusb lists no device, not even a root hub: a
// container without USB); and for each board that the user may not open (libusb_open says
// LIBUSB_ERROR_ACCESS), which board it is and the remedy, once however often it is plugged
// in again (known by its serial number, else by its bus and port path).
//
// Nothing on the way from a D2XX call allocates: the listing, the count's kept places and
// the boards named so far are all of fixed size.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "ftdi_internal.h"
#include "printable.h"

namespace ftdi_backend {
namespace {

using ftd2xx::kMaxTextLength;
using ftd2xx::Text;

constexpr uint16_t kVendor = 0x0403;
// FT232R/FT245R (and the older BM/AM), FT2232C/D/H, FT4232H, FT232H, FT-X.
constexpr uint16_t kProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
constexpr size_t kMaxDevices = 256;  // of ours, on all buses together

// --- What the user is told ----------------------------------------------------------------

// libusb's name for one of its error codes.
const char* UsbErrorName(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    }
    return "an unknown libusb error";
}

// What has been said, so that it is said once per process (libusb itself says nothing by
// default): the window that lists the controllers enumerates twice a second.
std::atomic<bool> g_listingFailureSaid{false};

// Without a listing no board is found.
void SayListingFailed(const char* call, int code) {
    if (g_listingFailureSaid.exchange(true, std::memory_order_relaxed)) return;
    std::fprintf(stderr, "ftd2xx: the USB listing failed: %s: %s (%d)\n", call, UsbErrorName(code), code);
}

// No kernel folder of USB devices (or one without any USB device in it), and libusb sees no
// device at all, where every machine with USB has its root hubs: nothing here can ever find
// a board. `why` says what is wrong with the folder.
std::atomic<bool> g_noUsbSaid{false};

void SayNoUsb(const char* folder, const char* why) {
    if (g_noUsbSaid.exchange(true, std::memory_order_relaxed)) return;
    char shown[2 * PATH_MAX];
    if (*folder)
        std::fprintf(stderr, "ftd2xx: no USB is visible here: %s: %s, and libusb lists no device, not even a root hub\n",
                     kelvane::PrintableInto(shown, sizeof shown, folder), why);
    else
        std::fprintf(stderr, "ftd2xx: no USB is visible here: libusb lists no device, not even a root hub\n");
}

// The boards without access named so far, each by what stays when it is plugged in again:
// "s" and its serial number, else "p" and its bus and port path ("1-2.4"). A table of fixed
// size, as nothing on the way from a D2XX call allocates; a board beyond it is not named.
constexpr size_t kNamedBoards = 256;
constexpr size_t kBoardKeySize = kMaxTextLength + 2;
std::mutex g_namedMu;
char g_named[kNamedBoards][kBoardKeySize];
size_t g_namedCount = 0;

// Whether the board of that key is named for the first time; it is then noted.
bool FirstNaming(const char* key) {
    std::lock_guard<std::mutex> lock(g_namedMu);
    for (size_t i = 0; i < g_namedCount; ++i)
        if (std::strcmp(g_named[i], key) == 0) return false;
    if (g_namedCount == kNamedBoards) return false;
    std::snprintf(g_named[g_namedCount++], kBoardKeySize, "%s", key);
    return true;
}

// A board the user may not open looks like one held by another program: say what it is
// and what to do, once per board (its key).
void SayNoAccess(const char* key, uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                 const char* serial) {
    if (!FirstNaming(key)) return;
    char shown[4 * kMaxTextLength + 1] = "";
    if (serial) kelvane::PrintableInto(shown, sizeof shown, serial);
    std::fprintf(stderr,
                 "ftd2xx: no access to the FTDI board on USB bus %03u device %03u (%04x:%04x%s%s): it cannot "
                 "be opened; install the udev rule 60-kelvane-ftdi.rules and join the group plugdev, "
                 "see \"Real controllers\" in the README\n",
                 bus, address, vendor, product, serial ? ", serial " : "", shown);
}

// --- Listing ------------------------------------------------------------------------------

constexpr const char* kKernelFolder = "/sys/bus/usb/devices";

const char* KernelFolder() {
    const char* folder = ::secure_getenv("FTD2XX_USB_SYSFS");
    return folder ? folder : kKernelFolder;
}

bool IsOurs(unsigned long vendor, unsigned long product) {
    return vendor == kVendor && std::find(std::begin(kProducts), std::end(kProducts), product) != std::end(kProducts);
}

struct Device {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    // From the kernel's folder: the device's entry there, and the string indexes of its
    // device descriptor (-1 when the kernel did not show them).
    char entry[32] = {};
    int descriptionIndex = -1;
    int serialIndex = -1;
    libusb_device* dev = nullptr;  // listed through libusb, referenced while the listing lives
};

// The listing order: bus number, then device address (then the entry's name, which only a
// stale entry of the kernel's folder needs).
bool ListedBefore(const Device& a, const Device& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.address != b.address) return a.address < b.address;
    return std::strcmp(a.entry, b.entry) < 0;
}

// A device's entry in the kernel's folder: "<bus>-<port>[.<port>]...", not a root hub
// ("usb1") or an interface ("1-2:1.0").
bool IsDeviceEntry(const char* name) {
    const char* p = name;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p++ != '-') return false;
    for (;;) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') return true;
        if (*p++ != '.') return false;
    }
}

// A root hub's entry in the kernel's folder: "usb<bus>".
bool IsRootHub(const char* name) {
    if (std::strncmp(name, "usb", 3) != 0 || name[3] == '\0') return false;
    for (const char* p = name + 3; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Up to size bytes of one file of a device's entry; -1 when it has no such regular file.
// The kernel's attributes are regular files: anything else in a file's place (a FIFO, a
// device, a folder, a link) is neither opened nor read, so that it can neither hang the
// listing nor be touched by it. The entry itself may be a link, as the kernel's are.
ssize_t ReadEntryFile(int folder, const char* entry, const char* name, char* buf, size_t size) {
    char path[64];
    if (std::snprintf(path, sizeof path, "%s/%s", entry, name) >= static_cast<int>(sizeof path)) return -1;
    struct stat st;
    if (::fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Non-blocking and checked again once open, should the file change in between.
    const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return -1;
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = ::read(fd, buf, size);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    return n;
}

// A number the kernel shows as a line of text (base 16 for ids, 10 for bus and address).
bool ReadEntryNumber(int folder, const char* entry, const char* name, int base, unsigned long* value) {
    char text[16];
    ssize_t n = ReadEntryFile(folder, entry, name, text, sizeof text - 1);
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n <= 0) return false;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0' && *value <= 0xFFFF;
}

// The kernel's copy of a string (UTF-8), as the device's ASCII reading of it gives it: each
// UTF-16 code unit beyond ASCII becomes '?'.
void AsciiOf(const char* utf8, size_t length, Text& text) {
    size_t n = 0;
    for (size_t i = 0; i < length && n < kMaxTextLength && utf8[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            text[n++] = static_cast<char>(c);
        } else if (c >= 0xC0) {  // a lead byte; continuation bytes belong to it
            text[n++] = '?';
            if (c >= 0xF0 && n < kMaxTextLength) text[n++] = '?';  // a surrogate pair
        }
    }
    text[n] = '\0';
}

// The ids, bus number and address of the device at a device entry of the kernel's folder;
// false when it shows none of ours (or goes away as we read it).
bool ReadIds(int folder, const char* entry, Device* d) {
    unsigned long vendor, product, bus, address;
    if (!ReadEntryNumber(folder, entry, "idVendor", 16, &vendor) ||
        !ReadEntryNumber(folder, entry, "idProduct", 16, &product) || !IsOurs(vendor, product) ||
        !ReadEntryNumber(folder, entry, "busnum", 10, &bus) ||
        !ReadEntryNumber(folder, entry, "devnum", 10, &address) || bus > 255 || address > 255)
        return false;
    d->bus = static_cast<uint8_t>(bus);
    d->address = static_cast<uint8_t>(address);
    d->vendor = static_cast<uint16_t>(vendor);
    d->product = static_cast<uint16_t>(product);
    return true;
}

// The string indexes of the device descriptor that the entry shows, where it shows one.
void ReadStringIndexes(int folder, Device* d) {
    unsigned char descriptor[LIBUSB_DT_DEVICE_SIZE];
    d->descriptionIndex = d->serialIndex = -1;
    if (ReadEntryFile(folder, d->entry, "descriptors", reinterpret_cast<char*>(descriptor), sizeof descriptor) ==
        static_cast<ssize_t>(sizeof descriptor)) {
        d->descriptionIndex = descriptor[15];  // iProduct
        d->serialIndex = descriptor[16];       // iSerialNumber
    }
}

// The last count's listing from the kernel's folder, for the queries and opens by place
// that follow it. Of fixed size and nothing to destroy, as nothing on the way from a D2XX
// call allocates and the end of the process may come while another thread lists.
struct KeptListing {
    std::mutex mu;
    uint64_t listings = 0;  // begun so far: the kept one is the latest count's to begin
    uint64_t kept = 0;      // which of them is kept
    bool taken = false;     // false: the last count was not listed from a kernel's folder
    char folder[PATH_MAX] = {};
    size_t count = 0;
    Device devices[kMaxDevices];  // listed from the folder: none refers to a libusb device
};
constinit KeptListing g_kept;
static_assert(std::is_trivially_destructible_v<KeptListing>);

// The FTDI devices in listing order, from the kernel's folder (FTD2XX_USB_SYSFS, default
// /sys/bus/usb/devices) or, without it, from libusb. A folder without any USB device in it,
// not even a root hub, is not the kernel's list of a machine with USB, and counts as none.
// Devices are found in the libusb context given, or in one of the listing's own, made when
// first needed. Nothing on the way from a D2XX call to libftdi1 allocates, so no exception
// can leave a context or a device list behind.
class Listing {
public:
    // Every device, listed anew.
    Listing(const Api& api, libusb_context* ctx) : api_(api), ctx_(ctx) { List(); }
    // The device at a place of the last count's listing from the kernel's folder: its entry
    // alone, as it is now, and no device when it shows none of ours any more. Without such
    // a listing of this folder, or past its places, every device listed anew. `at`: where
    // that place is in devices (count when it holds none).
    Listing(const Api& api, libusb_context* ctx, size_t place) : api_(api), ctx_(ctx) {
        if (FromKept(place)) return;
        List();
        at = std::min(place, count);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (kernel_)
            ::closedir(kernel_);
        else if (folder_ >= 0)
            ::close(folder_);
        if (list_) api_.libusb_free_device_list(list_, 1);
        if (ownCtx_) api_.libusb_exit(ctx_);
    }

    FT_STATUS status = FT_OK;  // FT_IO_ERROR: the listing failed (said on standard error)
    Device devices[kMaxDevices];
    size_t count = 0;
    size_t at = 0;

    // Keeps this listing, a count's, for the queries and opens by place that follow, unless
    // a count that began later has been kept. One that did not come from a kernel's folder
    // leaves those to list anew.
    void Keep() const {
        std::lock_guard<std::mutex> lock(g_kept.mu);
        if (begun_ < g_kept.kept) return;
        g_kept.kept = begun_;
        const size_t length = std::strlen(folderName_);
        g_kept.taken = kernel_ && status == FT_OK && length < sizeof g_kept.folder;
        if (!g_kept.taken) return;
        std::memcpy(g_kept.folder, folderName_, length + 1);
        g_kept.count = count;
        std::copy(devices, devices + count, g_kept.devices);
    }

    // The description or serial number of devices[i], cut to what a listing buffer holds:
    // the kernel's copy, else the device's string descriptor (empty when it has none).
    FT_STATUS Read(size_t i, bool serial, Text& text) {
        const Device& d = devices[i];
        if (!d.dev) {
            if (KernelText(d, serial, text)) return FT_OK;
            if ((serial ? d.serialIndex : d.descriptionIndex) == 0) {
                text[0] = '\0';
                return FT_OK;
            }
        }
        FT_STATUS st;
        libusb_device* dev = UsbDevice(i, &st);
        return dev ? ReadDescriptor(i, dev, serial, text) : st;
    }

    // The libusb device of devices[i], or null: FT_DEVICE_NOT_FOUND when it has gone since,
    // FT_IO_ERROR when libusb cannot list.
    libusb_device* UsbDevice(size_t i, FT_STATUS* st) {
        const Device& d = devices[i];
        if (d.dev) return d.dev;
        *st = ListUsb();
        if (*st != FT_OK) return nullptr;
        for (ssize_t k = 0; k < listed_; ++k) {
            libusb_device_descriptor desc;
            if (api_.libusb_get_bus_number(list_[k]) == d.bus &&
                api_.libusb_get_device_address(list_[k]) == d.address &&
                api_.libusb_get_device_descriptor(list_[k], &desc) == 0 && desc.idVendor == d.vendor &&
                desc.idProduct == d.product)
                return list_[k];
        }
        *st = FT_DEVICE_NOT_FOUND;
        return nullptr;
    }

    // Says once per board that the user may not open devices[i]. The board is known by its
    // serial number where the kernel kept it (without access the device cannot be asked),
    // else by its bus and port path: neither changes when it is plugged in again, as its
    // address does.
    void SayNoAccessTo(size_t i) {
        const Device& d = devices[i];
        Text serial;
        const bool known = !d.dev && KernelText(d, true, serial) && serial[0] != '\0';
        char key[kBoardKeySize];
        if (known)
            std::snprintf(key, sizeof key, "s%s", serial);
        else if (!d.dev)
            std::snprintf(key, sizeof key, "p%s", d.entry);  // the entry's name is the path
        else
            PortPath(d, key, sizeof key);
        SayNoAccess(key, d.bus, d.address, d.vendor, d.product, known ? serial : nullptr);
    }

private:
    void List() {
        {
            std::lock_guard<std::mutex> lock(g_kept.mu);
            begun_ = ++g_kept.listings;
        }
        folderName_ = KernelFolder();
        kernel_ = ::opendir(folderName_);
        const char* why = kernel_ ? nullptr : std::strerror(errno);
        if (kernel_ && !ReadKernel()) {
            ::closedir(kernel_);
            kernel_ = nullptr;
            why = "no USB device in it";
        }
        if (kernel_) {
            folder_ = ::dirfd(kernel_);
        } else {
            ReadUsb();
            if (status == FT_OK && listed_ == 0) SayNoUsb(folderName_, why);
        }
        std::sort(devices, devices + count, ListedBefore);
    }

    // The device at a place of the kept listing, read from its entry; false when there is
    // no such place.
    bool FromKept(size_t place) {
        folderName_ = KernelFolder();
        Device d;
        {
            std::lock_guard<std::mutex> lock(g_kept.mu);
            if (!g_kept.taken || place >= g_kept.count || std::strcmp(g_kept.folder, folderName_) != 0)
                return false;
            d = g_kept.devices[place];
        }
        folder_ = ::open(folderName_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return false;  // the folder has gone: listed anew, through libusb
        if (ReadIds(folder_, d.entry, &d)) {
            ReadStringIndexes(folder_, &d);
            devices[count++] = d;
        }
        return true;
    }

    // Where a device found goes: the next free place or, when the listing is full, the place
    // of the last one in listing order if the new one comes before it; null when it does
    // not. So the lowest bus numbers and addresses stay, in whatever order they are found.
    Device* Place(const Device& found) {
        if (count < kMaxDevices) return &devices[count++];
        Device* last = std::max_element(devices, devices + count, ListedBefore);
        return ListedBefore(found, *last) ? last : nullptr;
    }

    // False when the folder holds no USB device at all, not even a root hub.
    bool ReadKernel() {
        const int folder = ::dirfd(kernel_);
        bool usb = false;
        while (const dirent* e = ::readdir(kernel_)) {
            if (IsRootHub(e->d_name)) usb = true;
            if (!IsDeviceEntry(e->d_name)) continue;
            usb = true;
            if (std::strlen(e->d_name) >= sizeof Device::entry) continue;
            Device d;
            // A device going away as we read it is skipped.
            if (!ReadIds(folder, e->d_name, &d)) continue;
            std::memcpy(d.entry, e->d_name, std::strlen(e->d_name) + 1);
            Device* place = Place(d);
            if (!place) continue;
            ReadStringIndexes(folder, &d);
            *place = d;
        }
        return usb;
    }

    void ReadUsb() {
        status = ListUsb();
        for (ssize_t k = 0; k < listed_; ++k) {
            libusb_device_descriptor desc;
            if (api_.libusb_get_device_descriptor(list_[k], &desc) != 0 || !IsOurs(desc.idVendor, desc.idProduct))
                continue;
            Device d;
            d.bus = api_.libusb_get_bus_number(list_[k]);
            d.address = api_.libusb_get_device_address(list_[k]);
            d.vendor = desc.idVendor;
            d.product = desc.idProduct;
            d.dev = list_[k];
            if (Device* place = Place(d)) *place = d;
        }
    }

    // "p<bus>-<port>[.<port>]..." of a device listed through libusb, as the kernel names its
    // entry; bus and address when libusb cannot tell the ports.
    void PortPath(const Device& d, char* key, size_t size) const {
        uint8_t ports[8];
        const int n = api_.libusb_get_port_numbers(d.dev, ports, sizeof ports);
        if (n <= 0) {
            std::snprintf(key, size, "a%u.%u", d.bus, d.address);
            return;
        }
        int at = std::snprintf(key, size, "p%u", d.bus);
        for (int k = 0; k < n && at > 0 && static_cast<size_t>(at) < size; ++k)
            at += std::snprintf(key + at, size - static_cast<size_t>(at), "%c%u", k == 0 ? '-' : '.', ports[k]);
    }

    // The libusb device list, made once.
    FT_STATUS ListUsb() {
        if (list_ || usbFailed_) return usbFailed_ ? FT_IO_ERROR : FT_OK;
        usbFailed_ = true;
        if (!ctx_) {
            const int r = api_.libusb_init(&ctx_);
            if (r != 0) {
                ctx_ = nullptr;
                SayListingFailed("libusb_init", r);
                return FT_IO_ERROR;
            }
            ownCtx_ = true;
        }
        const ssize_t n = api_.libusb_get_device_list(ctx_, &list_);
        if (n < 0) {
            list_ = nullptr;
            SayListingFailed("libusb_get_device_list", static_cast<int>(n));
            return FT_IO_ERROR;
        }
        listed_ = n;
        usbFailed_ = false;
        return FT_OK;
    }

    // The kernel's copy of a string of the device; false when it has none.
    bool KernelText(const Device& d, bool serial, Text& text) const {
        char utf8[4 * kMaxTextLength + 1];
        ssize_t n = ReadEntryFile(folder_, d.entry, serial ? "serial" : "product", utf8, sizeof utf8);
        if (n < 0) return false;
        if (n > 0 && utf8[n - 1] == '\n') --n;
        AsciiOf(utf8, static_cast<size_t>(n), text);
        return true;
    }

    // A string descriptor of devices[i], read from the device.
    FT_STATUS ReadDescriptor(size_t i, libusb_device* dev, bool serial, Text& text) {
        text[0] = '\0';
        libusb_device_descriptor desc;
        if (api_.libusb_get_device_descriptor(dev, &desc) != 0) return FT_IO_ERROR;
        const uint8_t index = serial ? desc.iSerialNumber : desc.iProduct;
        if (index == 0) return FT_OK;  // the device has none
        libusb_device_handle* h = nullptr;
        int r = api_.libusb_open(dev, &h);
        if (r != 0) {
            if (r == LIBUSB_ERROR_NO_DEVICE) return FT_DEVICE_NOT_FOUND;
            if (r != LIBUSB_ERROR_ACCESS) return FT_IO_ERROR;
            SayNoAccessTo(i);
            return FT_DEVICE_NOT_OPENED;
        }
        unsigned char buf[256];
        r = api_.libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
        api_.libusb_close(h);
        if (r < 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
        const size_t n = std::min({static_cast<size_t>(r), sizeof buf, kMaxTextLength});
        const size_t length = ::strnlen(reinterpret_cast<const char*>(buf), n);
        std::memcpy(text, buf, length);
        text[length] = '\0';
        return FT_OK;
    }

    const Api& api_;
    libusb_context* ctx_;
    bool ownCtx_ = false;
    const char* folderName_ = nullptr;
    DIR* kernel_ = nullptr;  // the kernel's folder as listed anew
    int folder_ = -1;        // the kernel's folder, where the devices' files are read
    uint64_t begun_ = 0;     // which listing this is, of those begun
    libusb_device** list_ = nullptr;
    ssize_t listed_ = 0;
    bool usbFailed_ = false;
};

// Opens a listed device in the handle's context: detaches the kernel's serial driver,
// claims interface A, resets the chip.
FT_STATUS OpenDevice(const Api& api, ftdi_context* ftdi, Listing& listing, size_t i, libusb_device* dev) {
    constexpr int kLibusbOpenFailed = -4;  // all that libftdi1 says; libusb tells why
    const int r = api.ftdi_usb_open_dev(ftdi, dev);
    if (r == 0) return FT_OK;
    if (r == kLibusbOpenFailed) {
        libusb_device_handle* h = nullptr;
        const int why = api.libusb_open(dev, &h);
        if (why == 0)
            api.libusb_close(h);
        else if (why == LIBUSB_ERROR_ACCESS)
            listing.SayNoAccessTo(i);
    }
    return FT_DEVICE_NOT_OPENED;
}

// A string descriptor of an open device in one request, in US English, where FTDI chips
// keep their strings; read as the listing reads strings, with '?' for each UTF-16 code unit
// beyond ASCII. 0, or libusb's error.
int AskString(const Api& api, libusb_device_handle* h, uint8_t index, int timeoutMs, Text& text) {
    constexpr uint8_t kStandardIn = uint8_t{LIBUSB_ENDPOINT_IN} | uint8_t{LIBUSB_REQUEST_TYPE_STANDARD} |
                                    uint8_t{LIBUSB_RECIPIENT_DEVICE};
    constexpr uint16_t kUsEnglish = 0x0409;
    unsigned char buf[255];
    const int r = api.libusb_control_transfer(h, kStandardIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), kUsEnglish, buf,
                                              sizeof buf, static_cast<unsigned>(std::max(timeoutMs, 0)));
    if (r < 0) return r;
    if (r < 2 || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
    const int end = std::min<int>(r, buf[0]);
    size_t n = 0;
    for (int k = 2; k + 1 < end && n < kMaxTextLength; k += 2)
        text[n++] = buf[k + 1] == 0 && buf[k] < 0x80 ? static_cast<char>(buf[k]) : '?';
    text[n] = '\0';
    return 0;
}

// Whether dev, the device at the bus number and address of listing entry i, is the board
// listed there: its serial number (for a board without one, its description), asked of the
// device in one request, against the listing's. An entry of the kernel's folder can be
// stale, and an address is given again once its board has gone. Asked on a handle of its
// own, before libftdi1 claims and resets the device, so that another board found there is
// left alone. `serial`: the listing's, when already read. FT_DEVICE_NOT_FOUND another board,
// or gone; FT_DEVICE_NOT_OPENED it cannot be asked (without access: said).
FT_STATUS IsListedBoard(const Api& api, Listing& listing, size_t i, libusb_device* dev, const char* serial,
                        int timeoutMs) {
    Text listed;
    if (serial) {
        std::memcpy(listed, serial, std::strlen(serial) + 1);
    } else {
        const FT_STATUS st = listing.Read(i, true, listed);
        if (st != FT_OK) return st;
    }
    libusb_device_descriptor desc;
    if (api.libusb_get_device_descriptor(dev, &desc) != 0) return FT_IO_ERROR;
    uint8_t index = desc.iSerialNumber;
    if (index == 0) {
        if (listed[0] != '\0') return FT_DEVICE_NOT_FOUND;
        const FT_STATUS st = listing.Read(i, false, listed);
        if (st != FT_OK) return st;
        index = desc.iProduct;
        if (index == 0) return listed[0] == '\0' ? FT_OK : FT_DEVICE_NOT_FOUND;
    }
    libusb_device_handle* h = nullptr;
    int r = api.libusb_open(dev, &h);
    if (r == LIBUSB_ERROR_ACCESS) listing.SayNoAccessTo(i);
    if (r != 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    Text held;
    r = AskString(api, h, index, timeoutMs, held);
    api.libusb_close(h);
    if (r != 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    return std::strcmp(held, listed) == 0 ? FT_OK : FT_DEVICE_NOT_FOUND;
}

}  // namespace

FT_STATUS CountListed(const Api& api, DWORD* count) {
    Listing listing(api, nullptr);
    listing.Keep();
    if (listing.status != FT_OK) return listing.status;
    *count = static_cast<DWORD>(listing.count);
    return FT_OK;
}

FT_STATUS ListedText(const Api& api, size_t place, bool serial, Text& text) {
    Listing listing(api, nullptr, place);
    if (listing.status != FT_OK) return listing.status;
    if (listing.at >= listing.count) return FT_DEVICE_NOT_FOUND;
    return listing.Read(listing.at, serial, text);
}

// Opens the first listed device with that serial number (or description) that is the board
// listed, found in the handle's own libusb context, whose events serve its transfers, by bus
// number and address.
FT_STATUS OpenListed(const Api& api, ftdi_context* ftdi, bool bySerial, const char* key) {
    Listing listing(api, ftdi->usb_ctx);
    if (listing.status != FT_OK) return listing.status;
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (size_t i = 0; i < listing.count; ++i) {
        Text text;
        FT_STATUS st = listing.Read(i, bySerial, text);
        if (st == FT_DEVICE_NOT_OPENED) status = st;  // it might have been this one
        if (st != FT_OK || std::strcmp(text, key) != 0) continue;
        libusb_device* dev = listing.UsbDevice(i, &st);
        if (dev) st = IsListedBoard(api, listing, i, dev, bySerial ? text : nullptr, ftdi->usb_read_timeout);
        if (st == FT_DEVICE_NOT_FOUND) continue;  // a stale entry: a later one may be the board
        return st == FT_OK ? OpenDevice(api, ftdi, listing, i, dev) : st;
    }
    return status;
}

// Opens the device at that place of the listing when it is the board listed there, as
// OpenListed opens one it found.
FT_STATUS OpenListedAt(const Api& api, ftdi_context* ftdi, size_t place) {
    Listing listing(api, ftdi->usb_ctx, place);
    if (listing.status != FT_OK) return listing.status;
    const size_t index = listing.at;
    if (index >= listing.count) return FT_DEVICE_NOT_FOUND;
    FT_STATUS st;
    libusb_device* dev = listing.UsbDevice(index, &st);
    if (dev) st = IsListedBoard(api, listing, index, dev, nullptr, ftdi->usb_read_timeout);
    return st == FT_OK ? OpenDevice(api, ftdi, listing, index, dev) : st;
}

bool UsbStarts(const Api& api) {
    libusb_context* ctx = nullptr;
    const int r = api.libusb_init(&ctx);
    if (r != 0) {
        SayListingFailed("libusb_init", r);
        return false;
    }
    api.libusb_exit(ctx);
    return true;
}

}  // namespace ftdi_backend

void ftd2xx::ForgetFtdiReports() {
    ftdi_backend::g_listingFailureSaid.store(false, std::memory_order_relaxed);
    ftdi_backend::g_noUsbSaid.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(ftdi_backend::g_namedMu);
    ftdi_backend::g_namedCount = 0;
}
