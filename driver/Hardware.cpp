// One controller, the USBDriver object: its construction, its command buffer
// and the tick's pass over its motors, its connection (open, close, probe and
// reconnect) and the motor records of its configuration block.
//
// A pass collects the port bytes of every due motor in one buffer and sends
// them in one write. A write that fails undoes the pass (the motors it changed
// and the notifications it raised), so the library counts no step that the
// controller did not get; writes that go on failing for a second make the
// probe take the controller for gone. Open and Close run under LifecycleLock
// and change what the queries of other threads read under DriverLock all at
// once; the tick skips a controller that is not open. The device list, the
// configuration file and the EEPROM name have files of their own
// (DeviceList.cpp, ConfigFile.cpp, StoredName.cpp).
#include "Hardware.h"

#include <cstring>

#include "backend.h"
#include "msgloop.h"
#include "winapi.h"

namespace {

// The numbers of USBDriver::MotorIds; under DriverLock.
uint64_t lastMotorId = 0;
uint64_t NewMotorId() { return ++lastMotorId; }

}  // namespace

// ---- construction -------------------------------------------------------------------

USBDriver::USBDriver(const std::string& description, const std::string& serial)
    : Description(description), SerialNumber(serial) {
    Name = description + std::to_string(DeviceList.Count);
    InitConfig();
    for (int i = 0; i < MotorSlotCount; ++i) {
        Motors[i].Owner = this;
        Motors[i].Config = &Config.MotorSlots[i];
        Motors[i].Slot = i;
    }
    std::memset(Commands, 0, sizeof Commands);
    ReconnectTimer = new msgloop::LoopTimer();
    // It fires on the loop of this thread, beside callers on others.
    ReconnectTimer->SetOnTimer([this, alive = alive_] {
        LibraryCall call;
        if (!call) return;
        LifecycleGuard lifecycle(LifecycleLock);
        if (*alive) OnReconnectTimer();
    });
    ReconnectTimer->SetInterval(250);
}

USBDriver::~USBDriver() {
    *alive_ = false;
    delete ReconnectTimer;
    ReconnectTimer = nullptr;
    Close(false);
}

void USBDriver::InitConfig() {
    std::memset(Config.DeviceName, 0, sizeof Config.DeviceName);
    Config.Spare = 0;
    for (int i = 0; i < MotorSlotCount; ++i) InitMotorInfo(i);
}

void USBDriver::InitMotorInfo(int slot) {
    SMotorInfo& info = Config.MotorSlots[slot];
    std::memset(&info, 0, sizeof info);
    info.Coefficient = 1.0f;
}

// ---- command buffer and the tick -------------------------------------------------------

void USBDriver::ClearCommands() {
    std::memset(Commands, 0, sizeof Commands);
    CommandLength = 0;
}

void USBDriver::QueueRelease(int slot) {
    const uint8_t c = ChannelCodeOf(Config.MotorSlots[slot].Address);
    if (c == 0) return;
    const uint8_t pair[2] = {c, EndOfSequence};
    AppendCommand(pair, 2);
}

void USBDriver::Tick(double now) {
    ClearCommands();
    if (!IsOpen || Hold) return;
    // The step state of the motors this pass changes, as it was, and the
    // notifications it raises: a failed write undoes both, so the library
    // counts no step that the controller did not get. Only a motor that runs
    // and is due can change. (A backend that reports a failed transfer only
    // at the next call has the controller closed by the probe that follows,
    // whose handle has failed as well.)
    MotorStepState before[MotorSlotCount];
    unsigned changed = 0;
    std::size_t raised = 0;
    for (uint32_t slot = 0; slot < MotorCount; ++slot) {
        SMotor& motor = Motors[slot];
        if (motor.Direction != 0 && motor.Due(now)) {
            if (changed == 0) raised = PendingNotificationCount();
            before[slot] = motor.StepState();
            changed |= 1u << slot;
        }
        motor.Tick(now);
    }
    if (CommandLength == 0) return;
    DWORD written = 0;
    Status = static_cast<int32_t>(FT_Write(Handle, Commands, CommandLength, &written));
    if (Status == FT_OK) {
        WriteFailing = false;
        return;
    }
    for (uint32_t slot = 0; slot < MotorCount; ++slot)
        if (changed & (1u << slot)) Motors[slot].StepState() = before[slot];
    DropPendingNotifications(raised);
    if (!WriteFailing) WriteFailingSince = now;
    WriteFailing = true;
    LastFailedWrite = now;
}

bool USBDriver::WritesFailedTooLong() const {
    return WriteFailing && LastFailedWrite - WriteFailingSince >= WriteFailureLimit;
}

void SleepBetweenLooks() { Sleep(10); }

bool USBDriver::WaitStopped(int slot) {
    return StopAndWait([this, slot] { return &Motors[slot]; }, [](SMotor&) {});
}

bool USBDriver::Release(unsigned slot) {
    return ReleaseMotors([this] { return this; }, slot);
}

bool USBDriver::WriteRelease(unsigned slot) {
    ClearCommands();
    if (slot >= static_cast<unsigned>(MotorSlotCount))
        AppendCommand(ReleaseAllCommand, sizeof ReleaseAllCommand);
    else
        QueueRelease(static_cast<int>(slot));
    DWORD written = 0;
    Status = static_cast<int32_t>(FT_Write(Handle, Commands, CommandLength, &written));
    return Status == FT_OK;
}

// ---- connection -----------------------------------------------------------------------------

bool USBDriver::OpenUsb() {
    FT_HANDLE handle = nullptr;
    Status = static_cast<int32_t>(FT_OpenEx(const_cast<char*>(SerialNumber.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle));
    if (Status != FT_OK) return false;
    Handle = handle;
    return true;
}

bool USBDriver::ConfigureUsb() {
    Status = static_cast<int32_t>(FT_SetBitMode(Handle, ControllerLineMask, FT_BITMODE_ASYNC_BITBANG));
    if (Status != FT_OK) return false;
    Status = static_cast<int32_t>(FT_SetBaudRate(Handle, ControllerBaudRate));
    return Status == FT_OK;
}

bool USBDriver::CloseUsb() {
    if (!IsOpen) return true;
    Status = static_cast<int32_t>(FT_Close(Handle));
    Handle = nullptr;  // never hand a closed handle to the driver again
    return Status == FT_OK;
}

// What the queries of other threads read (Name, Config, MotorCount, the
// motors, IsOpen) is made here aside and changed under DriverLock all at
// once, so that they see the device as it was or as it is now. The release
// needs only the handle; its bytes are the same whatever the motors. It has
// nothing to wait for: a device that is not open is not ticked, so none of
// its motors is under way (one started since a failed open never moved).
bool USBDriver::Open() {
    if (!OpenUsb()) return false;
    auto fail = [this] {
        Status = static_cast<int32_t>(FT_Close(Handle));
        Handle = nullptr;
        return false;
    };
    if (!ConfigureUsb()) return fail();

    std::string eepromName;
    if (!ReadStoredName(eepromName)) return fail();

    SHwsConfig config = Config;
    if (!LoadConfig(config)) {
        if (!eepromName.empty()) {
            DriverGuard guard(DriverLock);
            Name = eepromName;
        }
        return fail();
    }
    if (!eepromName.empty()) CopyNameToBlock(eepromName, config);

    bool released;
    {
        DriverGuard guard(DriverLock);
        released = WriteRelease(AllMotors);
    }
    if (released) StartTickTimer();  // without a timer the device still opens; waits then time out
    {
        DriverGuard guard(DriverLock);
        if (!eepromName.empty()) Name = eepromName;
        Config = config;
        MotorCount = 0;
        for (int i = 0; i < MotorSlotCount; ++i) {
            const SMotorInfo& info = Config.MotorSlots[i];
            SMotor& motor = Motors[i];
            // Read anew: no motor of before the close is known to be this one.
            MotorIds[i] = NewMotorId();
            motor.Direction = 0;
            if (info.Type == 0) continue;
            motor.Position = motor.Target = motor.ToSteps(info.PositionValue);
            motor.DestinationValue = info.PositionValue;
            ++MotorCount;
        }
        // A controller that is not open counts no motors: the tick skips it,
        // so one started there would run for ever.
        if (!released) MotorCount = 0;
        IsOpen = released;
    }
    return released || fail();
}

// The file is written even when the name does not reach the EEPROM (a
// controller unplugged since the last probe): its positions are what the
// next open starts from. No result tells of a close's failed save, so it is
// said.
//
// A close inside this thread's own save or USB call (the finish, when a
// signal handler ends the process there) leaves that kind of work alone:
// the call it came inside holds locks of it. The end of the process lets
// the handles go.
void USBDriver::Close(bool unplugged) {
    const bool usbFree = !ftd2xx::CallUnderWayOnThisThread();
    if (IsOpen && !ConfigFileWorkUnderWay()) {
        if (!unplugged && usbFree) WriteStoredName();
        std::string path, reason;
        if (!SaveConfigFile(&path, &reason)) SayFailedSave(path, reason);
    }

    DriverGuard guard(DriverLock);
    if (!usbFree) {
        // Left to the end of the process.
    } else if (!unplugged) {
        CloseUsb();
    } else if (IsOpen && Handle) {
        // A failed probe does not prove the controller gone: an abandoned
        // handle would keep it locked against every later open. The close
        // may fail on a vanished controller; its result is of no use.
        FT_Close(Handle);
    }
    Handle = nullptr;  // never used again
    for (int i = 0; i < MotorSlotCount; ++i) {
        if (Config.MotorSlots[i].Type == MotorTypeEntry(0).Code) continue;
        SMotor& motor = Motors[i];
        motor.Position = motor.Destination = motor.Target = motor.Direction = 0;
        motor.DestinationValue = 0.0;
    }
    MotorCount = 0;
    IsOpen = false;
    WriteFailing = false;
}

bool USBDriver::CheckConnection() {
    if (IsOpen) {
        FT_STATUS status;
        bool writesFail;
        {
            DriverGuard guard(DriverLock);
            DWORD rx = 0, tx = 0, events = 0;
            status = FT_GetStatus(Handle, &rx, &tx, &events);
            writesFail = WritesFailedTooLong();
        }
        // A controller that takes no port bytes is as good as gone.
        if (status != FT_OK || writesFail) Close(true);
    }
    return IsOpen;
}

void USBDriver::OnReconnectTimer() {
    if (!CheckConnection()) Open();
}

// ---- motor records -------------------------------------------------------------------------

bool USBDriver::SetMotorInfo(int slot, const SMotorInfo& info, bool checkAddress) {
    DriverGuard guard(DriverLock);
    if (checkAddress) {
        for (uint32_t j = 0; j < MotorCount; ++j)
            if (static_cast<int>(j) != slot && Config.MotorSlots[j].Address == info.Address) return false;
    }
    CopyDisplayNameToDeviceName();
    SMotorInfo& dst = Config.MotorSlots[slot];
    char name[sizeof dst.MotorName] = {};
    const void* zero = std::memchr(info.MotorName, 0, 9);
    std::memcpy(name, info.MotorName, zero ? static_cast<const char*>(zero) - info.MotorName : 9);
    dst = info;
    std::memcpy(dst.MotorName, name, sizeof name);
    return true;
}

int USBDriver::AddMotor(const SMotorInfo& info) {
    DriverGuard guard(DriverLock);
    if (MotorCount >= static_cast<uint32_t>(MotorSlotCount)) return -1;
    if (!SetMotorInfo(static_cast<int>(MotorCount), info, true)) return -1;
    MotorIds[MotorCount] = NewMotorId();
    ++MotorCount;
    return static_cast<int>(MotorCount) - 1;
}

bool USBDriver::RemoveMotor(unsigned slot) {
    DriverGuard guard(DriverLock);
    if (slot >= MotorCount) return false;
    for (uint32_t j = slot; j < MotorCount; ++j)
        if (Motors[j].Direction != 0) return false;
    for (uint32_t j = slot + 1; j < MotorCount; ++j) {
        SetMotorInfo(static_cast<int>(j - 1), Config.MotorSlots[j], false);
        // Each motor keeps its own position and zero with its record.
        Motors[j - 1].MoveStateFrom(Motors[j]);
        MotorIds[j - 1] = MotorIds[j];
    }
    --MotorCount;
    MotorIds[MotorCount] = 0;
    InitMotorInfo(static_cast<int>(MotorCount));
    Motors[MotorCount].ClearState();
    return true;
}
