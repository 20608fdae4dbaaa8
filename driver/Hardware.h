// Controllers: the USBDriver object, its command buffer and connection, the
// process-wide device list with its enumeration, and each controller's
// configuration file and stored name. Defined by subject: Hardware.cpp (the
// controller, its tick pass, its connection and motor records),
// DeviceList.cpp, ConfigFile.cpp and StoredName.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Lifecycle.h"
#include "Motor.h"
#include "TickTimer.h"
#include "ftd2xx.h"
#include "memlock.h"

namespace msgloop {
class LoopTimer;
}

// Folder the host supplies for the ".hws" files (empty without a host).
extern char ConfigDirectory[512];

// Open, Close, CheckConnection, Rename and SaveConfig of a listed device run
// under LifecycleLock (which also keeps the device from being deleted); the
// fields that queries read change only under DriverLock as well.
class USBDriver {
public:
    USBDriver(const std::string& description, const std::string& serial);
    ~USBDriver();
    USBDriver(const USBDriver&) = delete;
    USBDriver& operator=(const USBDriver&) = delete;

    // The real-time tick walks every listed device: devices live in locked
    // memory of their own.
    static void* operator new(std::size_t size) {
        if (void* p = kwin::AllocLocked(size)) return p;
        throw std::bad_alloc();
    }
    static void operator delete(void* p) noexcept { kwin::FreeLocked(p); }

    std::string Name;          // display name
    std::string Description;   // USB description found at enumeration
    std::string SerialNumber;  // key for opening and for the ".hws" file
    uint32_t MotorCount = 0;   // configured slots 0..MotorCount-1; 0 while closed
    FT_HANDLE Handle = nullptr;
    int32_t Status = 0;  // status of the last D2XX call on this device
    msgloop::LoopTimer* ReconnectTimer = nullptr;
    bool IsOpen = false;
    SHwsConfig Config;
    SMotor Motors[MotorSlotCount];
    // Tells apart the motors that a slot holds over time (two may share a
    // name): a record gets a number of its own, never used again in the
    // process, when an add or the open that reads the file puts it into a
    // slot, and keeps it when a removal moves it down; an edit of the record
    // keeps it too. Under DriverLock.
    uint64_t MotorIds[MotorSlotCount] = {};
    uint8_t Commands[256];
    uint32_t CommandLength = 0;
    bool Hold = false;  // synchronised start pending: the tick skips the device
    // The tick's writes that failed in a row (its passes undone): since the
    // pass at WriteFailingSince, the last at LastFailedWrite (clock seconds).
    bool WriteFailing = false;
    double WriteFailingSince = 0.0;
    double LastFailedWrite = 0.0;

    static constexpr uint32_t CommandCapacity = 255;
    static constexpr unsigned AllMotors = 8;
    // Seconds of failing writes after which the probe takes the controller
    // for gone: a short failure only holds the motors up.
    static constexpr double WriteFailureLimit = 1.0;

    // Default records.
    void InitConfig();
    void InitMotorInfo(int slot);

    // Command buffer and the tick.
    void ClearCommands();
    void AppendCommand(const uint8_t* frame, uint32_t length);
    void QueueRelease(int slot);
    bool Release(unsigned slot);
    bool WaitStopped(int slot);
    // The write of Release once its motors stand; under DriverLock.
    bool WriteRelease(unsigned slot);
    // One pass; under DriverLock. A pass whose write fails leaves the motors
    // as they were before it, so they make the same steps at the next pass.
    void Tick(double now);
    bool WritesFailedTooLong() const;

    // Connection.
    bool Open();
    void Close(bool unplugged);
    bool CheckConnection();
    void OnReconnectTimer();
    bool OpenUsb();
    bool ConfigureUsb();
    bool CloseUsb();

    // Configuration file and stored name.
    // Reads the file into block (a short file fills only its first bytes).
    bool LoadConfig(SHwsConfig& block) const;
    bool SaveConfig(bool skipEeprom);
    bool Rename(const std::string& name);
    bool SetMotorInfo(int slot, const SMotorInfo& info, bool checkAddress);
    int AddMotor(const SMotorInfo& info);
    bool RemoveMotor(unsigned slot);

private:
    void CopyDisplayNameToDeviceName();
    // The name in the EEPROM: the bytes read (up to 64) as far as their first
    // zero byte, empty when the area begins with one; false when the read
    // fails, Status telling why.
    bool ReadStoredName(std::string& name);
    // The parts of a save: the first 10 bytes of the block's name into the
    // EEPROM (false as well when the device is not open); the positions
    // refreshed and the block written to the file, false with the file's
    // path and the reason when that fails.
    bool WriteStoredName();
    bool SaveConfigFile(std::string* path, std::string* reason);

    // Cleared (under LifecycleLock) when the device goes: a reconnect timer
    // event that is already under way on its loop then leaves the device alone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Every step of a pass appends its frame here: inline, so that the few bytes
// of a frame are copied in place.
inline void USBDriver::AppendCommand(const uint8_t* frame, uint32_t length) {
    if (CommandLength + length > CommandCapacity) return;  // whole frames only
    std::memcpy(Commands + CommandLength, frame, length);
    CommandLength += length;
}

// ---- the device list ---------------------------------------------------------------

// Test seam: when set, the next item-array allocation fails.
extern bool PtrListFailNextAllocation;

template <class T>
class PtrList {
public:
    T** Items = nullptr;
    uint32_t Count = 0;

    PtrList() = default;
    PtrList(const PtrList&) = delete;
    PtrList& operator=(const PtrList&) = delete;
    ~PtrList() {
        kwin::FreeLocked(Items);
        Items = nullptr;
    }

    T* Item(uint32_t index) const { return Items[index]; }
};

template <class T, int Base, int Step>
class SDynPtrList : public PtrList<T> {
public:
    uint32_t Capacity = 0;

    // Appends at position Count, growing a full array to (Count+1)*3.5+Base
    // places. false (list unchanged) when the array cannot grow.
    bool Add(T* item) {
        DriverGuard guard(DriverLock);
        if (this->Count + 1 > Capacity) {
            const float grown = static_cast<float>(this->Count + 1) * 3.5f + static_cast<float>(Base);
            if (!SetCapacity(static_cast<uint32_t>(grown))) return false;
        }
        this->Items[this->Count++] = item;
        return true;
    }

    bool SetCapacity(uint32_t n) {
        DriverGuard guard(DriverLock);
        if (n == 0) {
            kwin::FreeLocked(this->Items);
            this->Items = nullptr;
            Capacity = 0;
            return true;
        }
        // The tick reads the array: locked memory of its own.
        T** items = nullptr;
        if (PtrListFailNextAllocation)
            PtrListFailNextAllocation = false;
        else if (std::size_t bytes = 0; !__builtin_mul_overflow(std::size_t(n), sizeof(T*), &bytes))
            items = static_cast<T**>(kwin::AllocLocked(bytes));
        if (!items) return false;
        for (uint32_t i = 0; i < this->Count; ++i) items[i] = this->Items[i];
        kwin::FreeLocked(this->Items);
        this->Items = items;
        Capacity = n;
        return true;
    }
};

template <class T>
class DynPtrList : public SDynPtrList<T, 50, 25> {};

// Owns its items: Clear deletes them.
template <class T, class Base>
class PtrListMgrCore : public Base {
public:
    // Counts the clears: an item found before the lock was let go is still
    // the same object while this has not changed.
    uint32_t Generation = 0;

    ~PtrListMgrCore() { Clear(); }

    // Deletes every item in index order; the array and its capacity stay.
    void Clear() {
        DriverGuard guard(DriverLock);
        for (uint32_t i = 0; i < this->Count; ++i) delete this->Items[i];
        this->Count = 0;
        ++Generation;
    }
};

template <class T>
class DynPtrListMgr : public PtrListMgrCore<T, DynPtrList<T>> {};

// The process-wide device list. It is never destroyed by the C++ run-time:
// FreeDeviceList at unload is its one finisher (it stops the tick first).
extern DynPtrListMgr<USBDriver>& DeviceList;

// ---- waiting for motors --------------------------------------------------------------

void SleepBetweenLooks();  // 10 ms

// Seconds after which a wait for a motor to stop gives up. The library keeps
// the default; tests that wait for the give-up set it shorter.
inline constexpr double DefaultStopWaitLimit = 10.0;
inline std::atomic<double> StopWaitLimit{DefaultStopWaitLimit};

// Stops the motor that find() gives, if it runs, and looks every 10 ms until
// it stands; apply(motor) then runs in the locked section that saw it stand.
// find() runs under DriverLock at every look, the sleeps without any lock, so
// the motor is found afresh each time (nullptr: it or its device has gone).
// false when it has gone, after more than StopWaitLimit, or once the library finishes;
// on the tick thread (a host's handler of a stopped motor), whose ticks alone
// bring a motor to a stop, false at once when the first look sees it run.
template <class Find, class Apply>
bool StopAndWait(Find&& find, Apply&& apply) {
    {
        DriverGuard guard(DriverLock);
        SMotor* motor = find();
        if (!motor) return false;
        if (motor->Direction != 0) motor->Stop();
    }
    const double limit = StopWaitLimit.load(std::memory_order_relaxed);
    const double t0 = ClockSeconds();
    for (;;) {
        {
            DriverGuard guard(DriverLock);
            SMotor* motor = find();
            if (!motor) return false;
            if (motor->Direction == 0) {
                apply(*motor);
                return true;
            }
        }
        if (LibraryFinishing() || OnTickThread()) return false;
        SleepBetweenLooks();
        if (ClockSeconds() - t0 > limit) return false;
    }
}

// USBDriver::Release of the device that findDevice() gives afresh under
// DriverLock at every step (nullptr: it has gone, and the release fails).
// The write shares the handle with an open on another thread: it waits for
// LifecycleLock, the waits for the motors do not.
template <class FindDevice>
bool ReleaseMotors(FindDevice&& findDevice, unsigned slot) {
    const bool all = slot >= static_cast<unsigned>(MotorSlotCount);
    const int first = all ? 0 : static_cast<int>(slot);
    const int last = all ? MotorSlotCount - 1 : static_cast<int>(slot);
    for (int s = first; s <= last; ++s) {
        auto motor = [&]() -> SMotor* {
            USBDriver* device = findDevice();
            return device ? &device->Motors[s] : nullptr;
        };
        if (!StopAndWait(motor, [](SMotor&) {})) return false;
    }
    LifecycleGuard lifecycle(LifecycleLock);
    DriverGuard guard(DriverLock);
    USBDriver* device = findDevice();
    return device && device->WriteRelease(slot);
}

int FindDeviceBySerial(const char* serial);
int EnumerateDevices();
void InitDeviceList();
void FreeDeviceList();

// The ".hws" file name of a serial number: characters that could leave the
// configuration folder are escaped.
std::string ConfigFileName(const std::string& serial);

// The copy rule of the block's name field: at most 14 characters and a zero byte.
void CopyNameToBlock(const std::string& name, SHwsConfig& block);

// Whether this thread's work on a configuration file is under way: a close
// that a signal handler's finish runs inside it saves nothing.
bool ConfigFileWorkUnderWay();

// One line on standard error, once per file and reason, for a save that
// failed where no result can tell of it; the lines said go at unload.
void SayFailedSave(const std::string& path, const std::string& reason);
void ForgetFailedSaves();
