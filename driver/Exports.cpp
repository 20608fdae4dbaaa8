// The exported C functions: devices by index, motors by (device, slot) or by
// name, and the window functions. Each takes DriverLock around its index
// check or name search together with the change that follows; the waiting
// functions release it while they sleep. Those that open, close, rename,
// save or delete devices hold LifecycleLock for the whole operation, so a
// device they found stays theirs. Each is one LibraryCall: after the finish
// of the library it fails at once. Nothing is thrown across them.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Hardware.h"
#include "WindowHooks.h"
#include "kelvane.h"
#include "msgloop.h"
#include "printable.h"
#include "winapi.h"

void* DlgKelvane = nullptr;
void* DlgMotorSetup = nullptr;
void* DlgRename = nullptr;
void* DlgTable = nullptr;
void* DlgName = nullptr;

namespace {

const WindowHooks* windowHooks = nullptr;

// Every exported function first lets a Qt application that the caller made
// since the last call drive this thread's message loop (msgloop.h).
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
    LibraryCall call;
    if (!call) return failure;
    try {
        msgloop::AttachToEventLoop();
        return body();
    } catch (...) {
        return failure;
    }
}

template <class F>
void guardedVoid(F&& body) noexcept {
    guarded(0, [&] {
        body();
        return 0;
    });
}

// Under DriverLock.
USBDriver* deviceAt(unsigned dev) { return dev < DeviceList.Count ? DeviceList.Item(dev) : nullptr; }

SMotor* motorAt(unsigned dev, unsigned motor) {
    USBDriver* d = deviceAt(dev);
    return d && motor < d->MotorCount ? &d->Motors[motor] : nullptr;
}

// A motor's name is at most 9 characters, its terminator within the field; a
// file may hold 10 without one, of which the 10th is no part of the name.
constexpr std::size_t kMotorNameLength = sizeof(SMotorInfo::MotorName) - 1;

bool nameEquals(const char* field, const char* name) {
    const std::size_t n = strnlen(field, kMotorNameLength);
    return std::strlen(name) == n && std::memcmp(field, name, n) == 0;
}

// The bounded copy of len bytes, NUL-padded, then terminated at len-1.
void copyTerminated(const std::string& text, char* buf, int len) {
    std::strncpy(buf, text.c_str(), static_cast<std::size_t>(len));
    buf[len - 1] = '\0';
}

bool copyDeviceText(unsigned dev, char* buf, int len, std::string USBDriver::*field) {
    if (!buf || len < 1) return false;
    DriverGuard guard(DriverLock);
    USBDriver* d = deviceAt(dev);
    if (!d) return false;
    copyTerminated(d->*field, buf, len);
    return true;
}

// First motor of that name in device order; under DriverLock.
SMotor* motorNamed(const char* name, unsigned* devOut = nullptr, unsigned* motorOut = nullptr) {
    unsigned d = 0, m = 0;
    if (!name || SM_GetIndex(&d, &m, name, nullptr, -1) <= 0) return nullptr;
    if (devOut) *devOut = d;
    if (motorOut) *motorOut = m;
    return motorAt(d, m);
}

// The motor of that name as a (device, slot) pair of the list as it is now,
// with the list's generation: for the waits, which let every lock go.
bool findNamed(const char* name, unsigned& dev, unsigned& motor, uint32_t& generation) {
    DriverGuard guard(DriverLock);
    if (!motorNamed(name, &dev, &motor)) return false;
    generation = DeviceList.Generation;
    return true;
}

// The list's generation, read under DriverLock: the indices a call was given
// name the devices of this list, not of one made after a CloseAllDevices.
uint32_t listGeneration() {
    DriverGuard guard(DriverLock);
    return DeviceList.Generation;
}

// The device at dev of that list; under DriverLock. A wait lets every lock
// go, so it looks its device up again with this at every look.
USBDriver* deviceOf(unsigned dev, uint32_t generation) {
    return DeviceList.Generation == generation ? deviceAt(dev) : nullptr;
}

// Stops the motor, waits (without the lock) until it stands, then applies the
// change in the same locked section that sees it stopped.
template <class F>
bool stopAndWait(unsigned dev, unsigned motor, uint32_t generation, F&& apply) {
    auto find = [=]() -> SMotor* {
        USBDriver* d = deviceOf(dev, generation);
        return d && motor < d->MotorCount ? &d->Motors[motor] : nullptr;
    };
    return StopAndWait(find, apply);
}

// A position of a motor in user units, 0.0 for a bad pair.
template <class F>
double position(unsigned dev, unsigned motor, F&& steps) {
    return guarded(0.0, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        return m ? m->ToUnits(steps(*m)) : 0.0;
    });
}

void toggleZero(SMotor& m) { m.Zero = m.Zero == 0 ? m.Position : 0; }

void resetPosition(SMotor& m) {
    m.Position = m.Target = m.Destination = m.Direction = 0;
    m.DestinationValue = 0.0;
}

// An operation that opens, closes, renames or saves the device at dev: the
// device is found under DriverLock, and LifecycleLock, held for the whole
// operation, keeps it listed and undeleted (and its open flag as it is). false
// for an invalid dev.
template <class F>
bool onListedDevice(unsigned dev, F&& operation) {
    LifecycleGuard lifecycle(LifecycleLock);
    USBDriver* d;
    {
        DriverGuard guard(DriverLock);
        d = deviceAt(dev);
    }
    return d && operation(*d);
}

bool releaseMotor(unsigned dev, unsigned motor, uint32_t generation) {
    {
        DriverGuard guard(DriverLock);
        if (!deviceOf(dev, generation) || !motorAt(dev, motor)) return false;
    }
    return ReleaseMotors([=] { return deviceOf(dev, generation); }, motor);
}

// The library's windows belong to the thread that runs them. The tick thread
// (a host's "Motor Stopped" handler) has no message loop of its own and holds
// every motor back while it runs: a window call made there is refused at
// once, as a wait for a motor is, and said once per call.
enum WindowCall { ShowSetupWinCall, CloseSetupWinCall, IsSetupWinVisibleCall, SetupDialogCall, WindowCallCount };

bool refusedOnTickThread(WindowCall call) {
    if (!OnTickThread()) return false;
    static std::atomic<bool> said[WindowCallCount];
    static const char* const names[WindowCallCount] = {"ShowSetupWin", "CloseSetupWin", "IsSetupWinVisible",
                                                       "the motor setup dialog"};
    if (!said[call].exchange(true))
        std::fprintf(stderr,
                     "Kelvane: %s refused on the tick thread (a host's \"Motor Stopped\" handler): the library's "
                     "windows belong to the thread that runs them\n",
                     names[call]);
    return true;
}

constexpr const char* kTrayProgram = "Rotward";

// A program found where another user could have put it is not started: one
// line on standard error for each, with the reason. When none starts, one
// line more says which program, and where it was looked for. Paths are shown
// with their control bytes escaped, as they come from outside.
void StartTrayProgram() {
    std::vector<kwin::RefusedProgram> refused;
    const std::string found = kwin::FindProgram(kTrayProgram, &refused);
    for (const kwin::RefusedProgram& r : refused)
        std::fprintf(stderr, "Kelvane: the tray program %s is not used: %s\n", kelvane::Printable(r.path).c_str(),
                     kelvane::Printable(r.why).c_str());
    if (!found.empty()) {
        if (ShellExecuteA(nullptr, "open", kTrayProgram, nullptr, nullptr, SW_SHOWNORMAL) <= 32)
            std::fprintf(stderr, "Kelvane: the tray program %s was found but could not be started\n",
                         kelvane::Printable(found).c_str());
        return;
    }
    std::string where;
    for (const std::string& dir : kwin::ProgramFolders()) where += (where.empty() ? "in " : ", ") + dir;
    where += where.empty() ? "along PATH" : " or along PATH";
    std::fprintf(stderr, "Kelvane: the tray program %s was not started: not found %s\n", kTrayProgram,
                 kelvane::Printable(where).c_str());
}

}  // namespace

void SetWindowHooks(const WindowHooks* hooks) { windowHooks = hooks; }

// ---- library and devices ----------------------------------------------------------------

extern "C" {

int InitPlugin(void) {
    return guarded(-1, [] {
        StartTrayProgram();
        return RefreshDevices();
    });
}

int RefreshDevices(void) {
    return guarded(-1, [] { return EnumerateDevices(); });
}

unsigned GetDevicesCount(void) {
    return guarded(0u, [] {
        LifecycleGuard lifecycle(LifecycleLock);  // the count of this enumeration
        RefreshDevices();
        DriverGuard guard(DriverLock);
        return static_cast<unsigned>(DeviceList.Count);
    });
}

bool CheckDeviceConnection(unsigned dev) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        USBDriver* d = deviceAt(dev);
        return d && d->IsOpen;
    });
}

int GetDeviceIndex(const char* serial) {
    return guarded(-1, [&] {
        if (!serial) return -1;
        DriverGuard guard(DriverLock);
        return FindDeviceBySerial(serial);
    });
}

bool GetDeviceSernum(unsigned dev, char* buf, int len) {
    return guarded(false, [&] { return copyDeviceText(dev, buf, len, &USBDriver::SerialNumber); });
}

bool GetDeviceType(unsigned dev, char* buf, int len) {
    return guarded(false, [&] { return copyDeviceText(dev, buf, len, &USBDriver::Description); });
}

bool GetDeviceName(unsigned dev, char* buf, int len) {
    return guarded(false, [&] { return copyDeviceText(dev, buf, len, &USBDriver::Name); });
}

bool RenameDevice(unsigned dev, const char* name) {
    return guarded(false, [&] {
        if (!name) return false;
        return onListedDevice(dev, [&](USBDriver& d) { return d.Rename(name); });
    });
}

bool OpenDevice(unsigned dev) {
    return guarded(false, [&] { return onListedDevice(dev, [](USBDriver& d) { return d.IsOpen || d.Open(); }); });
}

bool Run(unsigned dev) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        USBDriver* d = deviceAt(dev);
        if (!d) return false;
        bool started = true;
        for (uint32_t i = 0; i < d->MotorCount; ++i) {
            SMotor& m = d->Motors[i];
            const bool hold = i + 1 != d->MotorCount;
            // Destination is a raw target; the start adds the zero back.
            if (!m.StartMove(WrapSub(m.Destination, m.Zero), hold)) {
                started = false;
                break;
            }
        }
        d->Hold = false;
        return started;
    });
}

bool CloseDevice(unsigned dev) {
    return guarded(false, [&] {
        return onListedDevice(dev, [](USBDriver& d) {
            d.Close(false);
            return true;
        });
    });
}

void InitializeAll(unsigned dev) {
    guardedVoid([&] {
        DriverGuard guard(DriverLock);
        USBDriver* d = deviceAt(dev);
        if (!d) return;
        for (uint32_t i = 0; i < d->MotorCount; ++i) d->Motors[i].Initialize();
    });
}

void StopAll(unsigned dev) {
    guardedVoid([&] {
        DriverGuard guard(DriverLock);
        USBDriver* d = deviceAt(dev);
        if (!d) return;
        for (uint32_t i = 0; i < d->MotorCount; ++i) d->Motors[i].Stop();
    });
}

void CloseAllDevices(void) {
    guardedVoid([] {
        LifecycleGuard lifecycle(LifecycleLock);
        StopTickTimer();
        DeviceList.Clear();
    });
}

// On the tick thread the manager window stays (CloseSetupWin is refused there).
void Exit(void) {
    guardedVoid([] {
        LifecycleGuard lifecycle(LifecycleLock);
        CloseSetupWin();
        CloseAllDevices();
    });
}

// ---- windows -----------------------------------------------------------------------------

void ShowSetupWin(void) {
    guardedVoid([] {
        if (refusedOnTickThread(ShowSetupWinCall)) return;
        if (!windowHooks || !windowHooks->CreateManager) return;
        if (!DlgKelvane) DlgKelvane = windowHooks->CreateManager();
        if (DlgKelvane) windowHooks->ShowManager(DlgKelvane);
    });
}

int IsSetupWinOpened(void) {
    return guarded(0, [] { return DlgKelvane ? 1 : 0; });
}

bool IsSetupWinVisible(void) {
    return guarded(false, [] {
        if (!DlgKelvane || refusedOnTickThread(IsSetupWinVisibleCall)) return false;
        return windowHooks && windowHooks->IsManagerVisible && windowHooks->IsManagerVisible(DlgKelvane);
    });
}

void CloseSetupWin(void) {
    bool refused = false;
    guardedVoid([&] {
        // Without a window there is nothing to refuse (Exit in a handler).
        refused = DlgKelvane && refusedOnTickThread(CloseSetupWinCall);
        if (!refused && DlgKelvane && windowHooks && windowHooks->DestroyManager) windowHooks->DestroyManager(DlgKelvane);
    });
    if (!refused) DlgKelvane = nullptr;
}

// ---- motor queries -------------------------------------------------------------------------

unsigned SM_GetCountInAll(void) {
    return guarded(0u, [] {
        DriverGuard guard(DriverLock);
        unsigned total = 0;
        for (uint32_t i = 0; i < DeviceList.Count; ++i) total += DeviceList.Item(i)->MotorCount;
        return total;
    });
}

bool SM_GetInfoInAll(unsigned index, SMotorInfo* info) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        unsigned first = 0;
        for (uint32_t d = 0; d < DeviceList.Count; ++d) {
            const unsigned count = DeviceList.Item(d)->MotorCount;
            if (index < first + count) return SM_GetInfo(d, index - first, info);
            first += count;
        }
        return false;
    });
}

int SM_GetCount(unsigned dev) {
    return guarded(-1, [&] {
        DriverGuard guard(DriverLock);
        USBDriver* d = deviceAt(dev);
        return d ? static_cast<int>(d->MotorCount) : -1;
    });
}

int SM_GetIndex(unsigned* devOut, unsigned* motorOut, const char* name, const char* serial, int n) {
    return guarded(0, [&] {
        if (!devOut || !motorOut || !name) return 0;
        DriverGuard guard(DriverLock);
        int matches = 0;
        for (uint32_t d = 0; d < DeviceList.Count; ++d) {
            const USBDriver* device = DeviceList.Item(d);
            if (serial && device->SerialNumber != serial) continue;
            for (uint32_t m = 0; m < device->MotorCount; ++m) {
                if (!nameEquals(device->Config.MotorSlots[m].MotorName, name)) continue;
                if (serial || matches == 0 || matches == n) {
                    *devOut = d;
                    *motorOut = m;
                }
                if (serial) return 1;
                if (matches == n) return n;
                ++matches;
            }
        }
        return serial ? 0 : matches;
    });
}

int SM_GetType(unsigned dev, unsigned motor, char* buf, int len) {
    return guarded(-1, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        if (!m) return -1;
        const uint8_t code = m->Config->Type;
        // No room for the name: the code alone, since -1 means failure.
        if (buf && len >= 1) std::strncpy(buf, MotorTypeName(code), static_cast<std::size_t>(len));
        return static_cast<int>(static_cast<int8_t>(code));
    });
}

double SM_GetPosition(unsigned dev, unsigned motor) {
    return position(dev, motor, [](const SMotor& m) { return WrapSub(m.Position, m.Zero); });
}

double SM_GetRealPosition(unsigned dev, unsigned motor) {
    return position(dev, motor, [](const SMotor& m) { return m.Position; });
}

double SM_GetTarget(unsigned dev, unsigned motor) {
    return position(dev, motor, [](const SMotor& m) { return WrapSub(m.Destination, m.Zero); });
}

double SM_GetZero(unsigned dev, unsigned motor) {
    return position(dev, motor, [](const SMotor& m) { return m.Zero; });
}

double SMN_GetTarget(const char* name) {
    return guarded(0.0, [&] {
        DriverGuard guard(DriverLock);
        unsigned d, m;
        return motorNamed(name, &d, &m) ? SM_GetTarget(d, m) : 0.0;
    });
}

int SM_IsRunning(unsigned dev, unsigned motor) {
    return guarded(0, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        return m && m->Direction != 0 ? 1 : 0;
    });
}

int SMN_IsRunning(const char* name) {
    return guarded(-1, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorNamed(name);
        if (!m || !m->Owner->IsOpen) return -1;
        return m->Direction != 0 ? 1 : 0;
    });
}

bool SM_GetInfo(unsigned dev, unsigned motor, SMotorInfo* info) {
    return guarded(false, [&] {
        if (!info) return false;
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        if (!m) return false;
        const SMotorInfo& s = *m->Config;
        info->Address = s.Address;
        info->Type = s.Type;
        info->Length = s.Length;
        info->Coefficient = s.Coefficient;
        info->Accel = s.Accel;
        info->MinStepTime = s.MinStepTime;
        info->MaxStepTime = s.MaxStepTime;
        info->HalfSteps = s.HalfSteps;
        info->AutoRelease = s.AutoRelease;
        info->StartPosition = s.StartPosition;
        // The name and its terminator, always within the field; the caller's
        // bytes after it stay.
        const std::size_t n = strnlen(s.MotorName, kMotorNameLength);
        std::memcpy(info->MotorName, s.MotorName, n);
        info->MotorName[n] = '\0';
        info->PositionValue = static_cast<float>(m->ToUnits(m->Position));
        info->ZeroValue = static_cast<float>(m->ToUnits(m->Zero));
        return true;
    });
}

int INF_GetMTypeName(int code, const char** typeName) {
    const char* name = MotorTypeName(static_cast<uint8_t>(code & 0xFF));
    if (typeName) *typeName = name;
    return static_cast<int>(std::strlen(name));
}

// ---- motor commands -------------------------------------------------------------------------

int SM_Setup(unsigned dev, int motor, const SMotorInfo* info) {
    return guarded(-1, [&] {
        // A controller that is not open has no motors to change, nor one to add
        // that it could save or move.
        auto validPair = [&]() -> USBDriver* {
            USBDriver* d = deviceAt(dev);
            if (!d || !d->IsOpen || (motor >= 0 && static_cast<uint32_t>(motor) >= d->MotorCount)) return nullptr;
            return d;
        };
        // The record goes to the motor, or the controller, that the call was
        // made for: what took its place while the dialog ran is left alone.
        uint64_t motorId = 0;
        std::string serial;
        {
            DriverGuard guard(DriverLock);
            const USBDriver* device = validPair();
            if (!device) return -1;
            if (motor >= 0) motorId = device->MotorIds[motor];
            serial = device->SerialNumber;
        }

        SMotorInfo record;
        void* dialog = nullptr;
        void* outer = nullptr;
        const WindowHooks* hooks = windowHooks;
        if (info) {
            record = *info;
        } else {
            // The dialog runs without the locks: it queries the library itself.
            if (refusedOnTickThread(SetupDialogCall)) return -1;
            if (!hooks || !hooks->CreateMotorSetup) return -1;
            dialog = hooks->CreateMotorSetup(dev, motor);
            if (!dialog) return -1;
            // A dialog opened over another one: that one is the open one again after it.
            outer = DlgMotorSetup;
            DlgMotorSetup = dialog;
            if (hooks->ShowModalMotorSetup(dialog) != 1) {
                hooks->DestroyMotorSetup(dialog);
                DlgMotorSetup = outer;
                return -1;
            }
            hooks->GetMotorSetupInfo(dialog, &record);
        }

        LifecycleGuard lifecycle(LifecycleLock);  // for the change and its save
        USBDriver* d;
        int slot;
        {
            DriverGuard guard(DriverLock);
            d = validPair();  // the list or the count may have changed meanwhile
            if (d && (d->SerialNumber != serial || (motor >= 0 && d->MotorIds[motor] != motorId))) d = nullptr;
            if (!d)
                slot = -1;
            else if (motor < 0)
                slot = d->AddMotor(record);
            else
                slot = d->SetMotorInfo(motor, record, true) ? motor : -1;
            if (dialog) {
                hooks->DestroyMotorSetup(dialog);
                DlgMotorSetup = outer;
            }
        }
        if (slot < 0) return -1;
        return d->SaveConfig(false) ? slot : -1;
    });
}

bool SMN_Setup(const char* name) {
    return guarded(false, [&] {
        unsigned d, m;
        {
            DriverGuard guard(DriverLock);
            if (!motorNamed(name, &d, &m)) return false;
        }
        return SM_Setup(d, static_cast<int>(m), nullptr) >= 0;
    });
}

bool SM_SetDestination(unsigned dev, unsigned motor, double value) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        int32_t steps;
        if (!m || !m->CheckedToSteps(value, steps)) return false;
        m->DestinationValue = value;
        // Kept raw, as every start stores it; Run takes the zero off again.
        m->Destination = WrapAdd(steps, m->Zero);
        return true;
    });
}

bool SM_SetZero(unsigned dev, unsigned motor) {
    return guarded(false, [&] { return stopAndWait(dev, motor, listGeneration(), toggleZero); });
}

bool SMN_SetZero(const char* name) {
    return guarded(false, [&] {
        unsigned d, m;
        uint32_t generation;
        return findNamed(name, d, m, generation) && stopAndWait(d, m, generation, toggleZero);
    });
}

bool SM_Move(unsigned dev, unsigned motor, double position) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        int32_t steps;
        return m && m->CheckedToSteps(position, steps) && m->StartMove(steps, false);
    });
}

bool SMN_Move(const char* name, double value, bool relative, int /*speed*/) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorNamed(name);
        if (!m) return false;
        // A destination that names no position is not stored either.
        const double destination = relative ? m->DestinationValue + value : value;
        int32_t steps;
        if (!m->CheckedToSteps(destination, steps)) return false;
        m->DestinationValue = destination;
        return m->StartMove(steps, false);
    });
}

bool SMN_StepMove(const char* name, int steps, bool relative) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorNamed(name);
        if (!m) return false;
        const int32_t target = relative ? WrapAdd(WrapSub(m->Target, m->Zero), steps) : steps;
        m->DestinationValue = m->ToUnits(target);
        return m->StartMove(target, false);
    });
}

bool SM_Stop(unsigned dev, unsigned motor) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        if (!m) return false;
        m->Stop();
        return true;
    });
}

bool SMN_Stop(const char* name) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorNamed(name);
        if (!m) return false;
        m->Stop();
        return true;
    });
}

bool SM_Initialize(unsigned dev, unsigned motor) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorAt(dev, motor);
        if (!m) return false;
        m->Initialize();
        return true;
    });
}

bool SM_Reset(unsigned dev, unsigned motor) {
    return guarded(false, [&] { return stopAndWait(dev, motor, listGeneration(), resetPosition); });
}

bool SMN_Reset(const char* name) {
    return guarded(false, [&] {
        DriverGuard guard(DriverLock);
        SMotor* m = motorNamed(name);
        if (!m) return false;
        resetPosition(*m);
        return true;
    });
}

bool SM_Release(unsigned dev, unsigned motor) {
    return guarded(false, [&] { return releaseMotor(dev, motor, listGeneration()); });
}

bool SMN_Release(const char* name) {
    return guarded(false, [&] {
        unsigned d, m;
        uint32_t generation;
        return findNamed(name, d, m, generation) && releaseMotor(d, m, generation);
    });
}

// Cleared meanwhile, the list holds other devices: the release ends there, false.
bool SM_ReleaseAll(void) {
    return guarded(false, [] {
        const uint32_t generation = listGeneration();
        bool all = true;
        for (uint32_t i = 0;; ++i) {
            {
                DriverGuard guard(DriverLock);
                if (DeviceList.Generation != generation) return false;
                if (i >= DeviceList.Count) break;
            }
            if (!ReleaseMotors([=] { return deviceOf(i, generation); }, USBDriver::AllMotors)) all = false;
        }
        return all;
    });
}

bool SM_Remove(unsigned dev, unsigned motor) {
    return guarded(false, [&] {
        return onListedDevice(dev, [&](USBDriver& d) {  // for the change and its save
            {
                DriverGuard guard(DriverLock);
                if (!d.IsOpen || !d.RemoveMotor(motor)) return false;
            }
            return d.SaveConfig(false);
        });
    });
}

}  // extern "C"
