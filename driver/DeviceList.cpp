// The process-wide device list and the enumeration that fills it.
//
// A device index in the exported functions is a place in DeviceList. It holds
// from the device's append until the whole list is cleared: a close, an
// unplug or a reopen keeps the device in its place. The tick walks the list
// every millisecond, so the array lives in locked memory and changes only
// under DriverLock; no C++ destructor takes the list down (FreeDeviceList, at
// unload, is its one finisher). An enumeration lists the FTDI devices, keeps
// those whose description is a controller's, opens again the listed ones that
// are closed and appends the new ones that open. What it cannot do (a board
// sharing an earlier board's serial number, a controller beyond what can be
// open) is said once per serial number on standard error.
#include "Hardware.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "printable.h"

namespace {
template <class T>
union Undestroyed {
    T value;
    constexpr Undestroyed() : value() {}
    ~Undestroyed() {}
};
constinit Undestroyed<DynPtrListMgr<USBDriver>> deviceListStorage;
}  // namespace

DynPtrListMgr<USBDriver>& DeviceList = deviceListStorage.value;
bool PtrListFailNextAllocation = false;

// ---- device list and enumeration ---------------------------------------------------------------

int FindDeviceBySerial(const char* serial) {
    for (uint32_t i = 0; i < DeviceList.Count; ++i)
        if (DeviceList.Item(i)->SerialNumber == serial) return static_cast<int>(i);
    return -1;
}

namespace {

// What the enumeration says once per process on standard error, by serial
// number. Not static objects, as the failed saves: the end of the process
// destroys those while another thread may still be enumerating.
enum SaidKind { SharedSerial, NotOpened, SaidKinds };
std::mutex saidMutex;
std::unordered_set<std::string>* said[SaidKinds] = {};

bool sayOnce(SaidKind kind, const std::string& serial) {
    std::lock_guard<std::mutex> lock(saidMutex);
    if (!said[kind]) said[kind] = new std::unordered_set<std::string>;
    return said[kind]->insert(serial).second;
}

void ForgetSaid() {
    std::lock_guard<std::mutex> lock(saidMutex);
    for (auto*& set : said) {
        delete set;
        set = nullptr;
    }
}

}  // namespace

int EnumerateDevices() {
    LifecycleGuard lifecycle(LifecycleLock);
    // A caller without a message loop has no reconnect timers: the probe here
    // is what tells it that a controller went away.
    for (uint32_t i = 0; i < DeviceList.Count; ++i) DeviceList.Item(i)->CheckConnection();

    DWORD count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || count == 0) return -1;

    // The listed devices by serial number (the first of each, as
    // FindDeviceBySerial finds it), and the FTDI index where this pass met
    // each serial first: one look each, however many controllers.
    std::unordered_map<std::string, uint32_t> listed;
    for (uint32_t i = 0; i < DeviceList.Count; ++i) listed.emplace(DeviceList.Item(i)->SerialNumber, i);
    std::unordered_map<std::string, DWORD> seen;

    for (DWORD i = 0; i < count; ++i) {
        char description[64] = {};
        char serial[64] = {};
        PVOID index = reinterpret_cast<PVOID>(static_cast<uintptr_t>(i));
        if (FT_ListDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION) != FT_OK) continue;
        description[sizeof description - 1] = '\0';
        if (!IsControllerDescription(description)) continue;
        if (FT_ListDevices(index, serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) != FT_OK) continue;
        serial[sizeof serial - 1] = '\0';

        // An open by serial number takes the first board listed with it; a
        // board that shares it cannot be driven.
        const auto [first, isFirst] = seen.emplace(serial, i);
        if (!isFirst) {
            if (sayOnce(SharedSerial, serial))
                std::fprintf(stderr,
                             "Kelvane: the controllers at places %u and %u of the USB listing share the serial "
                             "number \"%s\"; only the one at place %u is driven\n",
                             static_cast<unsigned>(first->second), static_cast<unsigned>(i),
                             kelvane::Printable(serial).c_str(), static_cast<unsigned>(first->second));
            continue;
        }

        if (const auto known = listed.find(serial); known != listed.end()) {
            USBDriver* device = DeviceList.Item(known->second);
            if (!device->IsOpen) device->Open();
            continue;
        }
        USBDriver* device = new USBDriver(description, serial);
        if (!device->Open()) {
            // Every handle taken: the controller is beyond what the library can hold.
            if (device->Status == FT_INSUFFICIENT_RESOURCES && sayOnce(NotOpened, serial))
                std::fprintf(stderr,
                             "Kelvane: the controller \"%s\" (place %u of the USB listing) is not opened: no more "
                             "controllers can be open at once (%u are listed)\n",
                             kelvane::Printable(serial).c_str(), static_cast<unsigned>(i),
                             static_cast<unsigned>(DeviceList.Count));
            delete device;  // never opened: nothing is written
            continue;
        }
        if (!DeviceList.Add(device)) {
            // It must not stay open unlisted; it has written nothing yet.
            {
                DriverGuard guard(DriverLock);
                device->CloseUsb();
                device->IsOpen = false;
                device->MotorCount = 0;
            }
            delete device;
            if (sayOnce(NotOpened, serial))
                std::fprintf(stderr,
                             "Kelvane: the controller \"%s\" (place %u of the USB listing) is not opened: the list "
                             "of controllers cannot grow beyond %u\n",
                             kelvane::Printable(serial).c_str(), static_cast<unsigned>(i),
                             static_cast<unsigned>(DeviceList.Count));
            continue;
        }
        listed.emplace(serial, DeviceList.Count - 1);
    }
    return static_cast<int>(DeviceList.Count);
}

namespace {
int deviceListStartups = 0;
int deviceListFinishes = 0;
}  // namespace

void InitDeviceList() {
    if (deviceListStartups++ != 0) return;
    DeviceList.Clear();
    DeviceList.SetCapacity(0);
}

void FreeDeviceList() {
    std::unique_lock<LifecycleLockType> lifecycle;
    if (LifecycleLock.LockForFinish()) lifecycle = std::unique_lock<LifecycleLockType>(LifecycleLock, std::adopt_lock);
    if (deviceListFinishes++ != 0) return;
    StopTickTimer();
    DeviceList.Clear();
    DeviceList.SetCapacity(0);
    if (ProcessEnding()) return;  // the end of the process takes them, and their locks stay untouched
    ForgetFailedSaves();
    ForgetSaid();
}
