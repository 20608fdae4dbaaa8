// What the D2XX side of the simulated bus (sim_backend.cpp) and its control
// side (sim_bus.cpp) share. The folder layout is described in ftsim.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"
#include "ftsim.h"

namespace ftsim::detail {

inline constexpr uint32_t kStateMagic = 0x42535446;  // "FTSB"
inline constexpr uint32_t kStateVersion = 3;
inline constexpr uint32_t kBitModeSet = 1u << 16;
inline constexpr uint32_t kLatencySet = 1u << 8;
inline constexpr uint32_t kDivisorSet = 1u << 16;

// The "state" file: mapped shared by every process that uses the controller, so that each
// hot call checks presence and faults with a few loads. Fields are accessed through Load /
// Store only (atomic, cross-process).
struct State {
    uint32_t magic;
    uint32_t version;
    uint32_t generation;  // plug generation: handles and the open lock belong to one
    uint32_t present;     // 1 plugged, 0 unplugged
    uint32_t faults;      // CallBit() of each switch that is on
    uint32_t bitmode;     // kBitModeSet | mode << 8 | mask, 0 = never set
    uint32_t baud;        // 0 = never set
    int32_t position;     // listing key
    // USB side (chip-typed controllers), reset at each plug generation like bitmode:
    uint32_t divisorValue;  // kDivisorSet | wValue of the last baud request, 0 = none
    uint32_t divisorIndex;  // its wIndex
    uint32_t latency;       // kLatencySet | the latency timer in ms, 0 = never set
    uint32_t framePace;     // 1: each transfer takes a USB frame (1 ms)
    uint32_t eepromWrites;  // EepromWrites: what the chip does with an EEPROM word write
    uint32_t eepromWritesFrom;  // ... at this word address and above
    // Control requests the USB side has answered since the plug (UsbCounts):
    uint32_t eepromReadCount;
    uint32_t eepromWriteCount;
    uint32_t modemStatusCount;
    uint32_t synchronousCount;  // control transfers made with libusb_control_transfer
    // Chip-typed controllers as USB devices on bus 1 (kept by sim_bus.cpp):
    uint32_t usbAddress;  // device address of the current plug, given at each plug
    uint32_t usbPort;     // the port it sits in, from the first plug on
    uint32_t stringReadCount;  // string descriptor requests answered (UsbCounts)
    // FailEepromRequests: 0 off, else 1 + the EepromRequest kind, with
    // kEepromFailCarriedOut; then the requests of that kind still to answer, and those to fail.
    uint32_t eepromFail;
    uint32_t eepromFailAfter;
    uint32_t eepromFailCount;
    uint32_t logLimit;    // bytes at which the port log is rotated, 0 = kDefaultLogLimit
};
static_assert(sizeof(State) == 100);

inline constexpr uint32_t kEepromFailCarriedOut = 1u << 8;

inline uint32_t Load(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
inline void Store(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline void Count(uint32_t& field) {
    std::atomic_ref<uint32_t>(field).fetch_add(1, std::memory_order_acq_rel);
}
// Takes one from a count that is not yet zero; false when it is.
inline bool TakeOne(uint32_t& field) {
    std::atomic_ref<uint32_t> count(field);
    uint32_t v = count.load(std::memory_order_acquire);
    while (v != 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
    return v != 0;
}

// The state file of a controller folder, mapped read-write. Refuses a file that is too
// short or carries the wrong magic (a broken entry), so mapping never faults.
class MappedState {
public:
    MappedState() = default;
    MappedState(const MappedState&) = delete;
    MappedState& operator=(const MappedState&) = delete;
    ~MappedState() { Unmap(); }

    bool Map(const std::string& dir);
    void Unmap();
    State* get() const { return state_; }
    State* operator->() const { return state_; }
    // Hands the mapping over to the caller (munmap(p, sizeof(State)) when done).
    State* Release() {
        State* s = state_;
        state_ = nullptr;
        return s;
    }

private:
    State* state_ = nullptr;
};

// One readable controller folder, as a scan of the bus found it.
struct Entry {
    std::string dir;  // full path
    std::string id;
    std::string description;
    std::string serial;
    Chip chip = Chip::None;
    State state;  // a snapshot
};

// The readable controllers of the bus in listing order (position, then id). Broken
// entries are skipped.
std::vector<Entry> ScanBus(const std::string& bus, bool presentOnly);

// The changes to what the bus lists: a count in the bus folder that every plug, unplug,
// replug and removal raises (by any process), with a mark drawn when the count's file is
// made and the folder's inode, so that a bus emptied or made again never repeats an
// earlier reading. A listing taken while the reading stood holds as long as it stands.
struct ListingChanges {
    uint64_t folder = 0;
    uint32_t mark = 0;
    uint32_t count = 0;
    bool operator==(const ListingChanges&) const = default;
};
ListingChanges ReadListingChanges(const std::string& bus);
void CountListingChange(const std::string& bus);

// Reads the state record of one controller folder; false for a missing or broken one.
bool ReadState(const std::string& dir, State* state);

// A bus folder, and whether the user named it (FTSIM_BUS, SetBusPath) or it is a default.
struct BusFolder {
    std::string path;
    bool named = false;
};
// The folder the environment gives now: FTSIM_BUS, else an absolute XDG_RUNTIME_DIR's
// ftsim-bus, else /tmp/ftsim-bus-<uid>.
BusFolder DefaultBus();
// Makes the folder where it is missing. A named one is the user's choice; a default one
// must then be a real folder (no link) of this user's own that no one else may use, as
// whoever controls it chooses what the program drives and where its writes go. False,
// with the reason, for a default folder refused so.
bool ReadyBus(const BusFolder& folder, std::string* error);
// The bus folder in use, ready (ReadyBus).
bool CurrentBus(std::string* bus, std::string* error = nullptr);
// As CurrentBus, for the calls that have no error text to give (the D2XX calls, the USB
// stand-in): they list and open nothing on a refused folder, which is said once on
// standard error.
bool BusForCalls(std::string* bus);
bool BusForCalls(const BusFolder& folder);
// Gives the bus choice back (ReleaseSimState).
void ReleaseBusChoice();

// Where a file of the bus lies: in a folder of the bus (a controller's, a kernel entry),
// or in the bus folder itself, which the user may name through a link.
enum class BusFile { InFolder, OfTheBus };
// Opens a file of the bus (mode 0600 when made) without following a link, and only when it
// is a regular file: a FIFO or a device in its place would hang the caller or worse, and a
// link would take its writes to a file of someone else's. The folder that holds it is not
// taken through a link either, but for the bus folder itself; a file opened for writing
// has no other hard link. -1 otherwise, with errno ELOOP (a link), EINVAL or ENXIO (not a
// regular file), EMLINK (another hard link) or the open's own.
int OpenBusFile(const std::string& path, int flags, BusFile where = BusFile::InFolder);
// Whether there is anything at path, a link included.
bool Exists(const std::string& path);
// Whether path is a folder, not a link to one.
bool RealFolder(const std::string& path);

std::string EntryDir(const std::string& bus, const std::string& id);
bool DecodeFolderName(const std::string& name, std::string* id);

// Reads a small text file whole (up to 4 KiB); the text stops at the first NUL.
bool ReadText(const std::string& path, std::string* text);

inline constexpr const char* kBusListFaultFile = "fault-list";
inline constexpr const char* kListingChangesFile = "listing-changes";
inline constexpr const char* kImageFile = "eeprom-image";

// What a USB host sees of a chip-typed controller: one bus, FTDI's vendor id, and the
// product id and device release of the chip.
inline constexpr uint8_t kUsbBus = 1;
struct UsbIds {
    uint16_t product;
    uint16_t release;
};
inline UsbIds UsbIdsOf(Chip chip) {
    if (chip == Chip::Ft230x) return {0x6015, 0x1000};
    return {ft232r::kProductId, ft232r::kRelease};
}
// The string descriptor indexes: 1 manufacturer, 2 description, 3 serial number (none
// when it is empty).
inline uint8_t UsbSerialIndex(const std::string& serial) { return serial.empty() ? 0 : 3; }

// Takes the exclusive open lock of a plug generation on the controller's "lock" file (an
// OFD lock: it goes with the descriptor, so with the process when it ends).
bool LockGeneration(int fd, uint32_t generation);

inline constexpr const char* kLogFile = "log";
inline constexpr const char* kOldLogFile = "log.1";

// Opens a controller folder's port log for appending, for the writer that holds the
// controller's open lock (on lockFd): a torn record at its end (a write cut short by a
// crash) is cut off first, so that what is appended follows whole records. The log is read
// through for that unless it is as the last writer noted it (MarkPortLogWhole); lockFd -1
// reads it in any case. -1 when that cannot be done.
int OpenPortLog(const std::string& dir, int lockFd);
// Notes in the lock file (on lockFd, past the lock bytes' meaning: an OFD lock does not
// keep out writes) which log the writer leaves whole at logFd, and how long it is, so that
// the next writer need not read it through. For a writer about to let go of the lock.
void MarkPortLogWhole(int logFd, int lockFd);
// Appends one record to the port log of the controller at dir, open at *fd (opened first
// when *fd is -1), in one writev so that it lands whole: time, length, bytes. A write the
// disk cuts short is cut off again; when even that fails, *fd is closed (-1), so that the
// next write opens the log again and mends it. Keeps the log bounded: once the write has
// taken it to the controller's limit (its state's logLimit, else kDefaultLogLimit) or
// beyond, the log becomes log.1 (over the one before) and *fd a new, empty log; when that
// cannot be done, it is said once on standard error and the log grows on. False when not
// all of the record was written.
bool AppendToPortLog(const std::string& dir, int* fd, State* state, uint64_t time_ns, const void* data,
                     size_t length);

// The chip type of a controller folder: None without a "chip" file; false for an unknown
// or unreadable one (a broken entry).
bool ReadChip(const std::string& dir, Chip* chip);

// The EEPROM image of a chip-typed controller folder, read whole.
bool ReadImage(const std::string& dir, ft232r::Image* image);
// Changes the image under an exclusive lock of its file (other processes may change other
// words at the same time), writing it back when change() returns true.
bool UpdateImage(const std::string& dir, const std::function<bool(ft232r::Image*)>& change);

// The user area of a controller folder, whichever way the controller keeps it: the
// "eeprom" file, or inside the EEPROM image of a chip-typed controller.
enum class AreaResult { Ok, NotPresent, Damaged, TooLong, IoError };
AreaResult ReadUserArea(const std::string& dir, Chip chip, std::vector<uint8_t>* bytes);
// Writes bytes at the start of the user area, keeping the rest of it.
AreaResult WriteUserArea(const std::string& dir, Chip chip, const uint8_t* data, size_t length);

}  // namespace ftsim::detail
