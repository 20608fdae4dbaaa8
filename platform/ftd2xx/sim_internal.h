// What the D2XX side of the simulated bus (sim_backend.cpp) and its control
// side (sim_bus.cpp) share. The folder layout is described in ftsim.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ftsim.h"

namespace ftsim::detail {

inline constexpr uint32_t kStateMagic = 0x42535446;  // "FTSB"
inline constexpr uint32_t kStateVersion = 1;
inline constexpr uint32_t kBitModeSet = 1u << 16;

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
    uint32_t reserved[8];
};
static_assert(sizeof(State) == 64);

inline uint32_t Load(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
inline void Store(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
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
    State state;  // a snapshot
};

// The readable controllers of the bus in listing order (position, then id). Broken
// entries are skipped.
std::vector<Entry> ScanBus(const std::string& bus, bool presentOnly);

// The bus folder in use, created on demand.
std::string CurrentBus();
// Gives the bus choice back (ReleaseSimState).
void ReleaseBusChoice();

std::string EntryDir(const std::string& bus, const std::string& id);
bool DecodeFolderName(const std::string& name, std::string* id);

// Reads a small text file whole (up to 4 KiB); the text stops at the first NUL.
bool ReadText(const std::string& path, std::string* text);

inline constexpr const char* kBusListFaultFile = "fault-list";

}  // namespace ftsim::detail
