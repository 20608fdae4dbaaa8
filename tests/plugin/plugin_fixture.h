// A recording host table in this process, and folders of the test's own: a
// simulated bus, the host's configuration folder, a working folder, and an
// empty folder as the whole PATH (so that starting the tray program finds
// nothing to start).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hardware.h"
#include "Plugin.h"
#include "ftsim.h"
#include "kelvane.h"
#include "winapi.h"

namespace plugintest {

namespace fs = std::filesystem;

// The pointer growth added to each 32-bit layout offset that lies past a pointer field; the record
// sizes checked in records_test.cpp imply it is zero when pointers are 32 bits.
constexpr std::size_t P = QlxPointerGrowth;  // growth of a pointer field over 32 bits
// The id that FakeRegisterEvent writes back to the plugin; FakeFireEvent records whatever id the
// plugin passes, so a test can compare the two.
constexpr int32_t HostEventId = 42;

// One FireEvent call as the fake host saw it. onCallerThread is true only when the firing thread
// is the one that ran Reset, which is the test thread in SetUp.
struct Fired {
    int32_t id;
    int32_t value;
    bool onCallerThread;
    bool lockHeld;  // DriverLock held by the firing thread
};

// One message box captured by RecordBox instead of being shown.
struct Box {
    HWND owner;
    std::string text, caption;
    UINT type;
};

// Everything the fake host saw. One per process; reset by each fixture.
struct Recorder {
    // Guards the containers below and pairs with changed, which FakeFireEvent notifies after each
    // event is added.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::vector<Fired> fired;
    std::vector<const QlxFuncDescriptor*> functions;
    std::vector<Box> boxes;
    QlxCallback menuCallback = nullptr;
    QlxCallback exitCallback = nullptr;
    // FakeGetConfigDir copies this with its terminating zero; a 20-character folder copies 21
    // bytes.
    std::string configDir;  // what GetConfigDir hands out (written as is, up to 512 bytes)
    int32_t* eventIdAddress = nullptr;  // where RegisterEvent wrote the id, kept as a host may keep it
    std::thread::id callerThread;
    // Copied out under the lock and run without it, so a handler may itself call Recorder methods
    // that lock.
    std::function<void(int32_t value)> onEvent;  // run inside FireEvent, on the firing thread

    // Must run before configDir is set, since it clears it; SetUp keeps that order. It also makes
    // the current thread the caller thread.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        logs.clear();
        fired.clear();
        functions.clear();
        boxes.clear();
        menuCallback = exitCallback = nullptr;
        configDir.clear();
        eventIdAddress = nullptr;
        callerThread = std::this_thread::get_id();
        onEvent = nullptr;
    }
    void Call(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
    }
    // Returns a copy, so the caller can inspect it without holding the lock while plugin threads
    // keep recording.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::vector<std::string> Logs() {
        std::lock_guard<std::mutex> lock(mutex);
        return logs;
    }
    std::vector<Fired> FiredEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }
    // Waits (bounded) until n events were fired.
    bool WaitFired(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers events fired before the wait began. It returns false after 10
        // s if fewer than n events arrived.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired.size() >= n; });
    }
};

// An inline variable gives one instance to every file that includes this header; the C callbacks
// carry no context, so they reach it only through this global.
inline Recorder recorder;

extern "C" {

inline int32_t FakeGetConfigDir(char* buffer) {
    recorder.Call("GetConfigDir");
    // The buffer the plugin passes must hold at least 512 bytes; a folder longer than 511
    // characters is copied without its terminator.
    std::memcpy(buffer, recorder.configDir.data(), std::min<std::size_t>(recorder.configDir.size() + 1, 512));
    return 1;
}

inline int32_t FakeLog(const char* plugin, const char* format, int32_t zero, ...) {
    char line[512];
    va_list args;
    va_start(args, zero);
    // vsnprintf truncates to 511 characters, so a longer log line is cut, never overflowed.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Call takes the mutex itself, so it must run before the lock_guard below; std::mutex is not
    // recursive.
    recorder.Call(std::string("Log ") + plugin + " " + std::to_string(zero));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.logs.push_back(line);
    return 1;
}

inline int32_t FakeAddMenuItem(const char* plugin, const char* caption, const char* menu, QlxCallback callback,
                               int32_t a, int32_t b, int32_t c) {
    // The three integers are joined without separators; for example 0, 1, 0 record as "010".
    recorder.Call(std::string("AddMenuItem ") + plugin + "|" + caption + "|" + menu + "|" + std::to_string(a) +
                  std::to_string(b) + std::to_string(c));
    // Kept so a test can choose the menu entry as a host would.
    recorder.menuCallback = callback;
    return 1;
}

inline int32_t FakeRegisterFunction(const QlxFuncDescriptor* f) {
    recorder.Call(std::string("RegisterFunction ") + f->FunctionName);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Stores the plugin's pointer itself; Function and Call later read FunctionName and Function
    // through it.
    recorder.functions.push_back(f);
    return 1;
}

inline int32_t FakeRegisterEvent(const QlxEventDescriptor* e, int32_t* id) {
    recorder.Call(std::string("RegisterEvent ") + e->EventName);
    *id = HostEventId;
    // The address is kept so a test can look at what the plugin leaves in its id slot later.
    recorder.eventIdAddress = id;
    return 1;
}

inline int32_t FakeFireEvent(int32_t id, int32_t value) {
    // Thread and DriverLock state are taken at entry, before onEvent runs, so they describe the
    // plugin's own call.
    const Fired f{id, value, std::this_thread::get_id() == recorder.callerThread, DriverLock.HeldByCurrentThread()};
    std::function<void(int32_t)> onEvent;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        onEvent = recorder.onEvent;
    }
    // Runs before the event is added, so WaitFired(n) returns only after the nth handler has
    // finished.
    if (onEvent) onEvent(value);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.fired.push_back(f);
    }
    recorder.changed.notify_all();
    return 1;
}

inline int32_t FakeSubscribe(const char* plugin, const char* event, QlxCallback callback, int32_t zero) {
    recorder.Call(std::string("Subscribe ") + plugin + "|" + event + "|" + std::to_string(zero));
    // Whatever callback the plugin subscribes is kept as exitCallback, so a test can call it as
    // the host would.
    recorder.exitCallback = callback;
    return 1;
}

// Installed by SetUp through SetMessageBoxHandler. It answers IDOK to every box.
inline int RecordBox(HWND owner, const char* text, const char* caption, UINT type) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.boxes.push_back({owner, text, caption, type});
    return IDOK;
}

}  // extern "C"

// Every service not assigned here stays null from the value-initialised table. Version is a
// parameter so a test can pass a mismatched one.
inline QlxPluginApi FakeHostTable(int32_t version) {
    QlxPluginApi api{};
    api.Version = version;
    api.GetConfigDir = FakeGetConfigDir;
    api.Log = FakeLog;
    api.AddMenuItem = FakeAddMenuItem;
    api.RegisterFunction = FakeRegisterFunction;
    api.RegisterEvent = FakeRegisterEvent;
    api.FireEvent = FakeFireEvent;
    api.Subscribe = FakeSubscribe;
    return api;
}

// Values at byte offsets of a buffer, unaligned.
template <class T>
void Put(std::vector<unsigned char>& buffer, std::size_t offset, T value) {
    // A failed ASSERT returns from Put only, skipping the write; the test goes on with the failure
    // marked.
    ASSERT_LE(offset + sizeof value, buffer.size());
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}
inline void PutText(std::vector<unsigned char>& buffer, std::size_t offset, const std::string& text) {
    ASSERT_LE(offset + text.size(), buffer.size());
    std::memcpy(buffer.data() + offset, text.data(), text.size());
}
// Out of range, the failed EXPECT is reported and a value-initialised T is returned.
template <class T>
T Get(const std::vector<unsigned char>& buffer, std::size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof value, buffer.size());
    if (offset + sizeof value <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

// The record starts zeroed and strncpy copies at most the field size minus one, so a long name is
// cut but stays terminated.
inline SMotorInfo MotorRecord(uint8_t address, const char* name, uint16_t minStep, uint16_t maxStep, float coefficient,
                              int8_t accel = 2, uint8_t type = 0x85) {
    SMotorInfo info{};
    info.Address = address;
    info.Type = type;
    info.Length = 100000;
    info.Coefficient = coefficient;
    info.Accel = accel;
    info.MinStepTime = minStep;
    info.MaxStepTime = maxStep;
    std::strncpy(info.MotorName, name, sizeof info.MotorName - 1);
    return info;
}

class PluginTest : public ::testing::Test {
protected:
    // The temporary folder must be unique; mkdtemp fills the XXXXXX in place, hence tmpl.data().
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvane-plugin-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (const char* sub : {"bus", "config", "work", "empty-path"}) fs::create_directories(root_ / sub);
        configDir_ = (root_ / "config").string() + "/";
        oldCwd_ = fs::current_path();
        // With the working folder inside root_, any relative path the library writes stays inside
        // the test's folder and is removed with it.
        fs::current_path(root_ / "work");
        const char* path = getenv("PATH");
        oldPath_ = path ? path : "";
        // With the empty folder as the whole PATH, a program the library starts by name is not
        // found.
        setenv("PATH", (root_ / "empty-path").c_str(), 1);
        ftsim::SetBusPath((root_ / "bus").string());

        recorder.Reset();
        recorder.configDir = configDir_;
        oldBox_ = SetMessageBoxHandler(RecordBox);
        InitClock();
        InitDeviceList();
    }

    // Undoes SetUp in roughly reverse order, closing devices before the plugin host is forgotten.
    // remove_all takes an error_code, so a folder that cannot be deleted does not throw during
    // teardown.
    void TearDown() override {
        CloseAllDevices();
        ForgetPluginHost();
        std::memset(ConfigDirectory, 0, sizeof ConfigDirectory);
        SetMessageBoxHandler(oldBox_);
        ftsim::SetBusPath("");
        setenv("PATH", oldPath_.c_str(), 1);
        fs::current_path(oldCwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Puts a controller with this serial on the simulated bus. The EEPROM bytes are copied from
    // the string, and a failure reports the simulator's message.
    void Plug(const std::string& serial, const std::string& eeprom = "") {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = serial;
        spec.eeprom.assign(eeprom.begin(), eeprom.end());
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    // The table stays valid for the whole test, as a host's must.
    int Init(int32_t version = QlxInterfaceVersion) {
        // A member, so the pointer InitQlxPlugin receives stays valid until the fixture ends.
        table_ = FakeHostTable(version);
        return InitQlxPlugin(&table_);
    }

    // A linear search over the registered descriptors by exact name; it returns null when no such
    // function was registered.
    const QlxFuncDescriptor* Function(const std::string& name) {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        for (const QlxFuncDescriptor* f : recorder.functions)
            if (name == f->FunctionName) return f;
        return nullptr;
    }

    // Calls a registered function as the host does.
    int32_t Call(const std::string& name, const void* in, void* out) {
        const QlxFuncDescriptor* f = Function(name);
        EXPECT_NE(f, nullptr) << name;
        // With no such function, the failed EXPECT is reported and -100 is returned so the test
        // can continue; the first argument is always 0.
        return f ? f->Function(0, in, out) : -100;
    }

    // The input buffer of the functions taking only a motor name.
    static std::vector<unsigned char> NameInput(const char* name) {
        // The buffer holds the pointer value, not the text, so the name must outlive the call. Its
        // size matches QlxParamSize for a string, 4 + P.
        std::vector<unsigned char> in(sizeof(const char*));
        std::memcpy(in.data(), &name, sizeof name);
        return in;
    }

    // Ends without a slash; configDir_ ends with one, so a file name is appended to it directly.
    fs::path root_;
    std::string configDir_;
    QlxPluginApi table_{};

private:
    fs::path oldCwd_;
    std::string oldPath_;
    MessageBoxHandler oldBox_ = nullptr;
};

}  // namespace plugintest
