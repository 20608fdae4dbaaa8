// The D2XX primitives over the simulated bus (backend.h says what each gives); the contract
// (contract.h) checks their arguments and makes the D2XX calls of them.
//
// A controller is a folder of the bus (ftsim.h); the listing is a scan of those folders, in
// the order of their position keys. An open takes the controller's exclusive lock, which is
// what makes it refuse a second open in any process, and keeps in its slot of the handle
// table (handle_table.h) the controller's mapped state and the port log's descriptor. So the
// hot calls do no allocation: presence and faults are loads from the mapped state, and a
// write is one clock read and one writev on the log descriptor.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "contract.h"
#include "handle_table.h"
#include "lazy.h"
#include "sim_internal.h"

namespace ftsim::detail {
namespace {

constexpr ULONG kMaxBaud = 3000000;

struct Slot {
    std::mutex mu;
    uintptr_t cookie = 0;  // the handle value while open, 0 while free
    State* state = nullptr;
    uint32_t generation = 0;
    int lockFd = -1;
    int logFd = -1;
    Chip chip = Chip::None;
    std::string dir;
};

void ReleaseSlot(Slot& s) {
    // The next holder of this plug generation need not read the log through.
    if (s.state && Load(s.state->generation) == s.generation) MarkPortLogWhole(s.logFd, s.lockFd);
    if (s.logFd >= 0) ::close(s.logFd);
    // Closing the lock descriptor drops the open lock.
    if (s.lockFd >= 0) ::close(s.lockFd);
    if (s.state) ::munmap(s.state, sizeof(State));
    s.lockFd = s.logFd = -1;
    s.state = nullptr;
    s.cookie = 0;
    s.chip = Chip::None;
    s.dir.clear();
}

bool Live(Slot& s) {
    return Load(s.state->present) != 0 && Load(s.state->generation) == s.generation;
}

bool Faulty(Slot& s, Call call) { return (Load(s.state->faults) & CallBit(call)) != 0; }

// A free slot, locked and marked taken; handles whose controller has gone are reclaimed
// when every slot is in use.
Slot* TakeSlot(std::unique_lock<std::mutex>* lock) {
    return ftd2xx::HandleTable<Slot>::Instance().Take(lock, [](Slot& s) {
        if (Live(s)) return false;
        ReleaseSlot(s);
        return true;
    });
}

FT_STATUS AreaStatus(AreaResult result, FT_STATUS ioError) {
    switch (result) {
        case AreaResult::Ok: return FT_OK;
        case AreaResult::NotPresent: return FT_EEPROM_NOT_PRESENT;
        case AreaResult::Damaged: return FT_EEPROM_NOT_PROGRAMMED;
        case AreaResult::TooLong: return FT_INVALID_PARAMETER;  // larger than the user area
        case AreaResult::IoError: break;
    }
    return ioError;
}

void CopyText(const std::string& text, ftd2xx::Text& out) {
    const size_t n = std::min(text.size(), ftd2xx::kMaxTextLength);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The listing of the last count query, which the queries by index that follow it read
// while the bus lists the same controllers: a caller's pass over n indices then reads the
// bus folder once, not n times. The entry asked for is read afresh (faults, texts). Not a
// static object, like the handle table.
struct Listing {
    std::mutex mu;
    std::string bus;
    ListingChanges changes;
    std::vector<Entry> entries;
    bool taken = false;
};
constinit kelvane::Lazy<Listing> g_listing;

Listing& LastListing() { return g_listing.Get(); }

// The controller at a listing index, as it is now (its state and the text asked for):
// from the last count's listing when that still holds and the entry is still whole,
// else from a scan of the bus.
bool ListedEntry(DWORD index, bool serial, Entry* entry) {
    std::string bus;
    if (!BusForCalls(&bus)) return false;
    {
        Listing& last = LastListing();
        std::lock_guard<std::mutex> lock(last.mu);
        if (last.taken && last.bus == bus && ReadListingChanges(bus) == last.changes) {
            if (index >= last.entries.size()) return false;
            Entry e = last.entries[index];
            if (ReadState(e.dir, &e.state) && e.state.present &&
                ReadText(e.dir + (serial ? "/serial" : "/description"), serial ? &e.serial : &e.description)) {
                *entry = std::move(e);
                return true;
            }
        }
    }
    std::vector<Entry> entries = ScanBus(bus, true);
    if (index >= entries.size()) return false;
    *entry = std::move(entries[index]);
    return true;
}

// The first listed controller with that serial number or description, found the same way.
bool FirstListed(bool bySerial, const char* key, Entry* entry) {
    std::string bus;
    if (!BusForCalls(&bus)) return false;
    auto text = [bySerial](Entry& e) -> std::string& { return bySerial ? e.serial : e.description; };
    {
        Listing& last = LastListing();
        std::lock_guard<std::mutex> lock(last.mu);
        if (last.taken && last.bus == bus && ReadListingChanges(bus) == last.changes) {
            for (Entry& e : last.entries) {
                if (text(e) != key) continue;
                Entry now = e;
                if (ReadText(now.dir + (bySerial ? "/serial" : "/description"), &text(now)) && text(now) == key) {
                    *entry = std::move(now);
                    return true;
                }
                break;
            }
        }
    }
    for (Entry& e : ScanBus(bus, true)) {
        if (text(e) == key) {
            *entry = std::move(e);
            return true;
        }
    }
    return false;
}

FT_STATUS SimCount(DWORD* count) {
    std::string bus;
    if (!BusForCalls(&bus)) return FT_DEVICE_NOT_FOUND;
    if (Exists(bus + "/" + kBusListFaultFile)) return FT_IO_ERROR;
    // Read before the scan: a change while it runs leaves the listing unused.
    const ListingChanges changes = ReadListingChanges(bus);
    std::vector<Entry> entries = ScanBus(bus, true);
    for (const Entry& e : entries)
        if (e.state.faults & CallBit(Call::List)) return FT_IO_ERROR;
    *count = static_cast<DWORD>(entries.size());
    Listing& last = LastListing();
    std::lock_guard<std::mutex> lock(last.mu);
    last.bus = bus;
    last.changes = changes;
    last.entries = std::move(entries);
    last.taken = true;
    return FT_OK;
}

FT_STATUS SimTextAt(DWORD place, bool serial, ftd2xx::Text& text) {
    Entry e;
    if (!ListedEntry(place, serial, &e)) return FT_DEVICE_NOT_FOUND;
    if (e.state.faults & CallBit(serial ? Call::Serial : Call::Description)) return FT_IO_ERROR;
    CopyText(serial ? e.serial : e.description, text);
    return FT_OK;
}

// Opens a listed controller: the lock makes the open exclusive across processes.
FT_STATUS OpenEntry(const Entry* found, FT_HANDLE* pHandle) {
    MappedState state;
    if (!state.Map(found->dir)) return FT_DEVICE_NOT_FOUND;
    if (Load(state->faults) & (CallBit(Call::Open) | CallBit(Call::Access))) return FT_DEVICE_NOT_OPENED;
    const uint32_t generation = Load(state->generation);
    if (!Load(state->present)) return FT_DEVICE_NOT_FOUND;

    const int lockFd = OpenBusFile(found->dir + "/lock", O_RDWR | O_CREAT);
    if (lockFd < 0) return FT_DEVICE_NOT_OPENED;
    if (!LockGeneration(lockFd, generation)) {
        ::close(lockFd);
        return FT_DEVICE_NOT_OPENED;  // another handle holds it
    }
    // Unplugged or replugged while we took the lock: it was the wrong generation's.
    if (Load(state->generation) != generation || !Load(state->present)) {
        ::close(lockFd);
        return FT_DEVICE_NOT_FOUND;
    }
    const int logFd = OpenPortLog(found->dir, lockFd);
    if (logFd < 0) {
        ::close(lockFd);
        return FT_DEVICE_NOT_OPENED;
    }

    std::unique_lock<std::mutex> lock;
    Slot* s = TakeSlot(&lock);
    if (!s) {
        ::close(logFd);
        ::close(lockFd);
        return FT_INSUFFICIENT_RESOURCES;
    }
    s->state = state.Release();
    s->generation = generation;
    s->lockFd = lockFd;
    s->logFd = logFd;
    s->chip = found->chip;
    s->dir = found->dir;
    *pHandle = reinterpret_cast<FT_HANDLE>(s->cookie);
    return FT_OK;
}

FT_STATUS SimOpenByKey(bool bySerial, const char* key, FT_HANDLE* pHandle) {
    Entry entry;
    if (!FirstListed(bySerial, key, &entry)) return FT_DEVICE_NOT_FOUND;
    return OpenEntry(&entry, pHandle);
}

// By the place in the listing, so that controllers sharing a serial number can each be opened.
FT_STATUS SimOpenAt(DWORD place, FT_HANDLE* pHandle) {
    Entry entry;
    if (!ListedEntry(place, true, &entry)) return FT_DEVICE_NOT_FOUND;
    return OpenEntry(&entry, pHandle);
}

FT_STATUS SimClose(Slot& s) {
    ReleaseSlot(s);
    return FT_OK;
}

FT_STATUS SimSetBitMode(Slot& s, UCHAR mask, UCHAR mode) {
    if (!Live(s) || Faulty(s, Call::BitMode)) return FT_IO_ERROR;
    Store(s.state->bitmode, kBitModeSet | uint32_t{mode} << 8 | mask);
    return FT_OK;
}

FT_STATUS SimSetBaudRate(Slot& s, ULONG baud) {
    if (!Live(s) || Faulty(s, Call::Baud)) return FT_IO_ERROR;
    if (baud == 0 || baud > kMaxBaud) return FT_INVALID_BAUD_RATE;
    Store(s.state->baud, baud);
    return FT_OK;
}

FT_STATUS SimWrite(Slot& s, const uint8_t* bytes, DWORD length) {
    if (!Live(s) || Faulty(s, Call::Write)) return FT_IO_ERROR;
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return AppendToPortLog(s.dir, &s.logFd, s.state, now, bytes, length) ? FT_OK : FT_IO_ERROR;
}

// Nothing is ever received and writes complete at once: the counts stay 0.
FT_STATUS SimGetStatus(Slot& s, DWORD*, DWORD*, DWORD*) {
    return !Live(s) || Faulty(s, Call::Status) ? FT_IO_ERROR : FT_OK;
}

FT_STATUS SimEeUaRead(Slot& s, uint8_t* data, DWORD length, DWORD* read) {
    if (!Live(s)) return FT_IO_ERROR;
    if (Faulty(s, Call::EeRead)) return FT_EEPROM_READ_FAILED;
    if (s.chip != Chip::None) {
        std::vector<uint8_t> area;
        const AreaResult result = ReadUserArea(s.dir, s.chip, &area);
        if (result != AreaResult::Ok) return AreaStatus(result, FT_EEPROM_READ_FAILED);
        const size_t n = std::min<size_t>(length, area.size());
        if (n) std::memcpy(data, area.data(), n);
        *read = static_cast<DWORD>(n);
        return FT_OK;
    }
    const int fd = OpenBusFile(s.dir + "/eeprom", O_RDONLY);
    if (fd < 0) return FT_EEPROM_NOT_PRESENT;
    struct stat st;
    FT_STATUS status = FT_OK;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        status = FT_EEPROM_NOT_PRESENT;
    } else {
        const size_t n = std::min<size_t>(length, static_cast<size_t>(st.st_size));
        if (n > 0 && ::pread(fd, data, n, 0) != static_cast<ssize_t>(n))
            status = FT_EEPROM_READ_FAILED;
        else
            *read = static_cast<DWORD>(n);
    }
    ::close(fd);
    return status;
}

FT_STATUS SimEeUaWrite(Slot& s, const uint8_t* data, DWORD length) {
    if (!Live(s)) return FT_IO_ERROR;
    if (Faulty(s, Call::EeWrite)) return FT_EEPROM_WRITE_FAILED;
    return AreaStatus(WriteUserArea(s.dir, s.chip, data, length), FT_EEPROM_WRITE_FAILED);
}

constexpr ftd2xx::Primitives<Slot> kSim = {"sim",    SimCount,     SimTextAt,     SimOpenByKey,   SimOpenAt,
                                           SimClose, SimSetBitMode, SimSetBaudRate, SimWrite,       SimGetStatus,
                                           SimEeUaRead, SimEeUaWrite};

}  // namespace
}  // namespace ftsim::detail

const ftd2xx::Backend& ftd2xx::SimBackend() { return ftd2xx::Contract<ftsim::detail::kSim>::Table(); }

// Every handle still in the table is dead by then, an abandoned one too: its
// descriptors close, which frees its controller's bus lock.
void ftd2xx::ReleaseSimState() {
    using namespace ftsim::detail;
    ftd2xx::HandleTable<Slot>::Release([](Slot& s) { ReleaseSlot(s); });
    g_listing.Release();
    ReleaseBusChoice();
}
