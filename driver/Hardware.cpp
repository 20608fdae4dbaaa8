#include "Hardware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend.h"
#include "msgloop.h"
#include "printable.h"
#include "safefile.h"
#include "winapi.h"

const char* const ControllerDescriptions[2] = {"QARN-dq5", "QARN-TEVO"};

char ConfigDirectory[512] = {};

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

namespace {

constexpr uint32_t EepromReadSize = 64;
constexpr uint32_t EepromNameSize = 10;
constexpr uint32_t BaudRate = 3000000;

// The numbers of USBDriver::MotorIds; under DriverLock.
uint64_t lastMotorId = 0;
uint64_t NewMotorId() { return ++lastMotorId; }

// The host's folder text, bounded by its buffer.
std::string hostDirectory() { return std::string(ConfigDirectory, strnlen(ConfigDirectory, sizeof ConfigDirectory)); }

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// This thread's work on the configuration files under way: a finish that a
// signal handler runs inside it must not start more, as its locks are not
// re-entrant.
thread_local int fileWorkUnderWay = 0;

struct FileWork {
    FileWork() { ++fileWorkUnderWay; }
    ~FileWork() { --fileWorkUnderWay; }
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;
};

// A path as the user finds it: whole, from the root.
std::string wholePath(std::string path) {
    if (path.empty() || path[0] != '/') {
        if (char* cwd = getcwd(nullptr, 0)) {
            path = std::string(cwd) + "/" + path;
            std::free(cwd);
        }
    }
    return path;
}

// The lines said so far about configuration files. Not a static object: the
// finish at the end of the process saves after static destruction.
std::mutex saidFilesMutex;
std::vector<std::string>* saidFiles = nullptr;

// One line on standard error, once per file, verdict and reason, naming the
// file by its whole path: the enumeration tries a controller whose file is
// refused again at every pass. The path and the reason come from outside
// (the host's text, a serial number, folder names).
void sayAboutFile(const std::string& path, const char* verdict, const std::string& reason) {
    FileWork work;
    const std::string line = "Kelvane: the configuration file " + kelvane::Printable(wholePath(path)) + " " +
                             verdict + ": " + kelvane::Printable(reason) + "\n";
    std::lock_guard<std::mutex> lock(saidFilesMutex);
    if (!saidFiles) saidFiles = new std::vector<std::string>;
    if (std::find(saidFiles->begin(), saidFiles->end(), line) != saidFiles->end()) return;
    saidFiles->push_back(line);
    std::fputs(line.c_str(), stderr);
}

void SayNotUsed(const std::string& path, const std::string& reason) { sayAboutFile(path, "is not used", reason); }

}  // namespace

bool ConfigFileWorkUnderWay() { return fileWorkUnderWay != 0; }

void SayFailedSave(const std::string& path, const std::string& reason) { sayAboutFile(path, "was not saved", reason); }

void ForgetFailedSaves() {
    std::lock_guard<std::mutex> lock(saidFilesMutex);
    delete saidFiles;
    saidFiles = nullptr;
}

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

void USBDriver::AppendCommand(const uint8_t* frame, uint32_t length) {
    if (CommandLength + length > CommandCapacity) return;  // whole frames only
    std::memcpy(Commands + CommandLength, frame, length);
    CommandLength += length;
}

void USBDriver::QueueRelease(int slot) {
    const uint8_t c = ChannelCodeOf(Config.MotorSlots[slot].Address);
    if (c == 0) return;
    const uint8_t pair[2] = {c, EndOfSequence};
    AppendCommand(pair, 2);
}

static_assert(std::is_trivially_copyable_v<SMotor>, "a pass keeps copies of the motors it changes");

void USBDriver::Tick(double now) {
    ClearCommands();
    if (!IsOpen || Hold) return;
    // The motors this pass changes, as they were, and the notifications it
    // raises: a failed write undoes both, so the library counts no step that
    // the controller did not get. (A backend that reports a failed transfer
    // only at the next call has the controller closed by the probe that
    // follows, whose handle has failed as well.)
    alignas(SMotor) unsigned char before[MotorSlotCount][sizeof(SMotor)];
    unsigned changed = 0;
    const std::size_t raised = PendingNotificationCount();
    for (uint32_t slot = 0; slot < MotorCount; ++slot) {
        SMotor& motor = Motors[slot];
        // A motor that stands or is not due makes no step and raises nothing.
        if (motor.Direction != 0 && motor.Due(now)) {
            std::memcpy(before[slot], &motor, sizeof motor);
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
        if (changed & (1u << slot)) std::memcpy(static_cast<void*>(&Motors[slot]), before[slot], sizeof(SMotor));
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
    Status = static_cast<int32_t>(FT_SetBitMode(Handle, 0xFF, FT_BITMODE_ASYNC_BITBANG));
    if (Status != FT_OK) return false;
    Status = static_cast<int32_t>(FT_SetBaudRate(Handle, BaudRate));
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

// ---- configuration file and stored name -------------------------------------------------------

std::string ConfigFileName(const std::string& serial) {
    if (serial == "." || serial == "..") {
        std::string escaped;
        for (std::size_t i = 0; i < serial.size(); ++i) escaped += "%2E";
        return escaped + ".hws";
    }
    std::string name;
    for (const char ch : serial) {
        if (ch == '/' || ch == '%' || ch == '\0') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
            name += buf;
        } else {
            name += ch;
        }
    }
    return name + ".hws";
}

namespace {

struct ConfigFolder {
    std::string path;
    std::string unusable;  // why nothing may be read or saved there; empty: usable
    bool local = false;    // "configs/", made by the first save
};

std::mutex hostFolderMutex;
char seenHostFolder[sizeof ConfigDirectory] = {};  // the host's folder last found in place

// The host's text names the folder as it stands (no separator is added). A
// text that fills its buffer may have been cut by the host, and a cut text
// names another folder: nothing is read or saved under it. A host's folder,
// once found, stays the folder after it has gone: its saves fail rather
// than land elsewhere. Without one (none given, or one never there),
// "configs/" of the current folder.
ConfigFolder configFolder() {
    const std::string host = hostDirectory();
    if (host.size() >= sizeof ConfigDirectory - 1)
        return {host, "the host's configuration folder does not fit in 511 bytes", false};
    if (!host.empty()) {
        std::lock_guard<std::mutex> lock(hostFolderMutex);
        if (isDirectory(host)) {
            std::memcpy(seenHostFolder, host.c_str(), host.size() + 1);
            return {host, {}, false};
        }
        if (host == seenHostFolder) return {host, {}, false};
    }
    return {"configs/", {}, true};
}

}  // namespace

std::string USBDriver::ConfigPath() const { return configFolder().path + ConfigFileName(SerialNumber); }

// A file in a place that another user controls (their folder, one open to
// all, their link), or one they may have written, could hand them the motors:
// it is not read, and the open fails as for a file that cannot be read.
bool USBDriver::LoadConfig(SHwsConfig& block) const {
    FileWork work;
    const ConfigFolder folder = configFolder();
    if (!folder.unusable.empty()) return true;  // no file can be named: as without one
    const std::string path = folder.path + ConfigFileName(SerialNumber);
    std::string file;
    bool missingFolder = false;
    const std::string why = kwin::WhyUntrusted(path, kwin::TrustUse::Data, &file, &missingFolder);
    if (missingFolder) return true;  // no folder, so no file
    if (!why.empty()) {
        SayNotUsed(path, why);
        return false;
    }
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) return errno == ENOENT;
    // Only a plain file is a configuration: a FIFO would block the read for
    // ever, a device must not be opened at all. One made since the look (in
    // a sticky folder) may be anyone's.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) return false;

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened;
    // It may have been replaced between the look and the open.
    bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
              opened.st_ino == st.st_ino;
    uint8_t buffer[sizeof(SHwsConfig)];
    std::size_t got = 0;
    while (ok && got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return false;
    std::memcpy(&block, buffer, got);  // a short file fills only its bytes
    return true;
}

bool USBDriver::ReadStoredName(std::string& name) {
    uint8_t eeprom[EepromReadSize] = {};
    DWORD count = 0;
    Status = static_cast<int32_t>(FT_EE_UARead(Handle, eeprom, EepromReadSize, &count));
    if (Status != FT_OK) return false;
    name.clear();
    if (count > 0) {
        const uint32_t n = count < EepromReadSize ? count : EepromReadSize;
        const void* zero = std::memchr(eeprom, 0, n);
        name.assign(reinterpret_cast<const char*>(eeprom), zero ? static_cast<const uint8_t*>(zero) - eeprom : n);
    }
    return true;
}

void CopyNameToBlock(const std::string& name, SHwsConfig& block) {
    const std::size_t n = name.size() < 14 ? name.size() : 14;
    std::memcpy(block.DeviceName, name.data(), n);
    block.DeviceName[n] = '\0';
}

bool USBDriver::WriteStoredName() {
    DriverGuard guard(DriverLock);
    return IsOpen && FT_EE_UAWrite(Handle, reinterpret_cast<PUCHAR>(Config.DeviceName), EepromNameSize) == FT_OK;
}

// The save lands whole (ReplaceFile), and only where the user may trust the
// place: never through another user's link or into a folder another user
// controls. "configs/" is made only below trusted folders, for the user alone
// to write, and a new file likewise: the library never makes a place it
// would refuse to read.
bool USBDriver::SaveConfigFile(std::string* path, std::string* reason) {
    FileWork work;
    SHwsConfig snapshot;
    {
        DriverGuard guard(DriverLock);
        for (int i = 0; i < MotorSlotCount; ++i)
            Config.MotorSlots[i].PositionValue = static_cast<float>(Motors[i].DestinationValue);
        snapshot = Config;
    }
    const ConfigFolder folder = configFolder();
    *path = folder.path + ConfigFileName(SerialNumber);
    if (!folder.unusable.empty()) {
        *reason = folder.unusable;
        return false;
    }
    std::string file;
    bool missingFolder = false;
    std::string why = kwin::WhyUntrusted(*path, kwin::TrustUse::Replace, &file, &missingFolder);
    if (missingFolder && folder.local) {
        if (!kwin::MakeFolderDurably("configs", 0755, reason)) {
            *reason = "the folder configs cannot be made: " + *reason;
            return false;
        }
        // Looked at again: someone may have made it first.
        why = kwin::WhyUntrusted(*path, kwin::TrustUse::Replace, &file, &missingFolder);
    }
    // A link of the user's that leads nowhere names no file to replace.
    struct stat st;
    if (lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        (missingFolder || (why.empty() && lstat(file.c_str(), &st) != 0))) {
        *reason = std::strerror(ENOENT);
        return false;
    }
    if (!why.empty()) {
        *reason = why;
        return false;
    }
    kwin::ReplaceOptions options;
    options.newMode = 0644;
    return kwin::ReplaceFile(file, std::string_view(reinterpret_cast<const char*>(&snapshot), sizeof snapshot),
                             reason, options);
}

bool USBDriver::SaveConfig(bool skipEeprom) {
    if (!skipEeprom && !WriteStoredName()) return false;
    std::string path, reason;
    return SaveConfigFile(&path, &reason);
}

void USBDriver::CopyDisplayNameToDeviceName() { CopyNameToBlock(Name, Config); }

bool USBDriver::Rename(const std::string& name) {
    {
        DriverGuard guard(DriverLock);
        const std::size_t n = name.size() < EepromNameSize ? name.size() : EepromNameSize;
        std::memset(Config.DeviceName, 0, EepromNameSize);
        std::memcpy(Config.DeviceName, name.data(), n);
        Name = name;
    }
    return SaveConfig(false);
}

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
        if (std::strcmp(description, ControllerDescriptions[0]) != 0 &&
            std::strcmp(description, ControllerDescriptions[1]) != 0)
            continue;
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
