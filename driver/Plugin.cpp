// The host plug-in adapter: version check and registration with the host,
// the eleven registered functions over the exported C functions, the log
// line of every move request, and the host's event for a stopped motor.
//
// The host passes each call an input and an output buffer laid out as the
// descriptors say: elements in declaration order, no gaps, no alignment. The
// wrappers therefore read and write them with memcpy only.
#include "Plugin.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Hardware.h"
#include "Motor.h"
#include "kelvane.h"
#include "winapi.h"

int32_t MotorStoppedEventId = 0;
static_assert(alignof(int32_t) >= std::atomic_ref<int32_t>::required_alignment);

namespace {

std::atomic<const QlxPluginApi*> hostApi{nullptr};
std::atomic<bool> saidIgnored{false};

// The host may keep the address and write a new id through it from a thread
// of its own: every access of the library is atomic.
std::atomic_ref<int32_t> eventId() { return std::atomic_ref<int32_t>(MotorStoppedEventId); }

// ---- descriptors ----------------------------------------------------------------

struct Param {
    int32_t Type;
    int32_t Count;
    const char* Name;
};

template <std::size_t N>
constexpr void setText(char (&field)[N], const char* text) {
    for (std::size_t i = 0; i + 1 < N && text[i] != '\0'; ++i) field[i] = text[i];
}

constexpr QlxParamDescriptor describe(const Param& p) {
    QlxParamDescriptor d{};
    d.ParamType = p.Type;
    d.ParamCount = p.Count;
    setText(d.ParamName, p.Name);
    return d;
}

constexpr QlxFuncDescriptor function(QlxPluginFunction wrapper, const char* name, const char* description,
                                     std::initializer_list<Param> inputs, std::initializer_list<Param> outputs) {
    QlxFuncDescriptor d{};
    d.Function = wrapper;
    d.InputCount = static_cast<int32_t>(inputs.size());
    d.OutputCount = static_cast<int32_t>(outputs.size());
    int i = 0;
    for (const Param& p : inputs) d.Inputs[i++] = describe(p);
    i = 0;
    for (const Param& p : outputs) d.Outputs[i++] = describe(p);
    // The host expects a first output record even where there is no output.
    if (outputs.size() == 0) d.Outputs[0] = describe({QlxDouble, 1, "dummy"});
    setText(d.PluginName, QlxPluginName);
    setText(d.FunctionName, name);
    setText(d.FunctionDescription, description);
    return d;
}

constexpr Param MotorNameInput{QlxString, 1, "MotorName"};
constexpr Param SuccessOutput{QlxBool, 1, "Succes"};  // the host's users know it by this spelling

constexpr QlxEventDescriptor describeEvent(const char* name, const char* description) {
    QlxEventDescriptor d{};
    setText(d.PluginName, QlxPluginName);
    setText(d.EventName, name);
    setText(d.EventDescription, description);
    return d;
}

// ---- argument buffers ---------------------------------------------------------------

// Reads the inputs one after the other.
class InputReader {
public:
    explicit InputReader(const void* buffer) : at_(static_cast<const unsigned char*>(buffer)) {}

    template <class T>
    T Take() {
        T value;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    bool TakeBool() { return Take<int32_t>() != 0; }
    // An inline text of n bytes; without a NUL in them it ends after n characters.
    std::string TakeChars(std::size_t n) {
        const char* p = reinterpret_cast<const char*>(at_);
        at_ += n;
        return std::string(p, strnlen(p, n));
    }

private:
    const unsigned char* at_;
};

template <class T>
void put(void* output, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(output) + offset, &value, sizeof value);
}

void putBool(void* output, bool value) { put<int32_t>(output, 0, value ? 1 : 0); }

// The text and zeros to the field's width, at most width-1 characters.
void putText(void* output, std::size_t offset, const char* text, std::size_t width) {
    char* field = static_cast<char*>(output) + offset;
    std::memset(field, 0, width);
    std::memcpy(field, text, strnlen(text, width - 1));
}

// No exception leaves a function called by the host, and after the finish of
// the library each fails at once.
template <class F>
int32_t guarded(F&& body) noexcept {
    LibraryCall call;
    if (!call) return 1;
    try {
        return body();
    } catch (...) {
        return 1;
    }
}

// Found as the SMN_ functions find a motor: the first of that name in device order.
bool findMotor(const char* name, unsigned* dev, unsigned* motor) {
    return name && SM_GetIndex(dev, motor, name, nullptr, -1) > 0;
}

void logMove(double destination, bool relative, const char* name, bool started) {
    const QlxPluginApi* api = hostApi.load();
    if (!api || !api->Log) return;
    api->Log(QlxPluginName, "MoveMotor(%g, %s, %s)=%s", 0, destination, relative ? "true" : "false",
             name ? name : "", started ? "true" : "false");
}

int32_t move(double destination, bool relative, const char* name, int32_t speed) {
    const bool started = SMN_Move(name, destination, relative, speed);
    logMove(destination, relative, name, started);
    return started ? 0 : 1;
}

// A name input and a Succes output, from a named command.
template <class F>
int32_t succeedOrFail(const void* input, void* output, F&& command) {
    return guarded([&] {
        if (!input || !output) return 1;
        const bool ok = command(InputReader(input).Take<const char*>());
        putBool(output, ok);
        return ok ? 0 : 1;
    });
}

// Delivered with DriverLock free, on the thread that stopped the motor.
void motorStopped(void* /*context*/, int slot) {
    try {
        const QlxPluginApi* api = hostApi.load();
        if (api && api->FireEvent) api->FireEvent(eventId().load(std::memory_order_relaxed), slot);
    } catch (...) {
    }
}

}  // namespace

// ---- the registered records ---------------------------------------------------------------

constinit const QlxFuncDescriptor PluginFunctions[PluginFunctionCount] = {
    function(PluginMotorInfo, "Motor Info", "Get motors count, or motor info", {{QlxI32, 1, "MotorIndex"}},
             {{QlxU32, 1, "Count"},
              {QlxChar, 10, "Name"},
              {QlxChar, 64, "Type"},
              {QlxDouble, 2, "Position, Zero"},
              {QlxDouble, 2, "Speed Min/Max"}}),
    function(PluginSetupMotor, "Setup Motor", "Open window for setup motor", {MotorNameInput}, {SuccessOutput}),
    function(PluginMotorIsRunning, "Motor Is Running", "Motor is connected (Status=-1|0) or running (Status=1)",
             {MotorNameInput}, {{QlxI32, 1, "Status"}}),
    function(PluginMotorPosition, "Motor Position", "Return position of selected motor.", {MotorNameInput},
             {{QlxDouble, 1, "Position"}}),
    function(PluginMoveMotor, "Move Motor", "Moves selected motor",
             {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, MotorNameInput}, {}),
    function(PluginMove2Motor, "Move2Motor", "Moves selected motor",
             {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, {QlxChar, 64, "MotorName"}}, {}),
    function(PluginQuickMoveMotor, "QuickMoveMotor", "Moves selected motor specified speed",
             {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, {QlxU32, 1, "Speed"}, {QlxChar, 64, "MotorName"}},
             {}),
    function(PluginStopMotor, "Stop Motor", "Stops selected motor", {MotorNameInput}, {}),
    function(PluginSetZero, "Set Zero", "Set actual position of motor as zero", {MotorNameInput}, {SuccessOutput}),
    function(PluginReleaseMotor, "Release Motor", "Unplug supply of motor", {MotorNameInput}, {SuccessOutput}),
    function(PluginResetMotor, "ResetMotor", "Reset motor position", {MotorNameInput}, {SuccessOutput}),
};

constinit const QlxEventDescriptor MotorStoppedEvent = describeEvent("Motor Stopped", "One of motors has been stopped");

// ---- entry and registration -------------------------------------------------------------

const QlxPluginApi* PluginHost() { return hostApi.load(); }

void RegisterWithHost() {
    const QlxPluginApi* api = hostApi.load();
    if (!api) return;
    // Before any device opens, so that the first enumeration finds its files there.
    if (api->GetConfigDir) {
        LifecycleGuard lifecycle(LifecycleLock);  // opens and saves on other threads read it
        api->GetConfigDir(ConfigDirectory);
        ConfigDirectory[sizeof ConfigDirectory - 1] = '\0';
    }
    if (api->AddMenuItem) api->AddMenuItem(QlxPluginName, "USB Stepper motors", "Devices", PluginMenuClick, 0, 0, 0);
    if (api->RegisterFunction)
        for (const QlxFuncDescriptor& f : PluginFunctions) api->RegisterFunction(&f);
    // The host writes the id here, and may keep the address for the life of
    // the library.
    if (api->RegisterEvent) api->RegisterEvent(&MotorStoppedEvent, &MotorStoppedEventId);
    // Bound after the host has written the event's id, so that the tick
    // thread reads it only after the write.
    SetMotorStoppedHook(motorStopped, nullptr);
    if (api->Subscribe) api->Subscribe("qlxmgr", "Exit", PluginHostExit, 0);
    InitPlugin();
}

void ForgetPluginHost() {
    SetMotorStoppedHook(nullptr, nullptr);
    hostApi.store(nullptr);
    eventId().store(0);
    saidIgnored.store(false);
}

// One registration per life of the library: a second would register every
// function, the menu entry and the subscriptions again, and send the saves
// to another folder than the one the open controllers were read from.
extern "C" int InitQlxPlugin(void* api) {
    LibraryCall call;
    if (!call) return -1;
    try {
        if (!api) return -1;
        auto ignored = [] {
            if (!saidIgnored.exchange(true))
                std::fprintf(stderr,
                             "Kelvane: InitQlxPlugin called again: ignored, the first registration (its "
                             "configuration folder included) stays in force\n");
            return 0;
        };
        if (hostApi.load()) return ignored();
        int32_t version;
        std::memcpy(&version, api, sizeof version);
        if (version != QlxInterfaceVersion) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Plugin \"%s\" was compiled with header files ver. %d, this version is %d, please "
                          "recompile the plugin.",
                          QlxPluginName, QlxInterfaceVersion, version);
            MessageBoxA(nullptr, text, "Plugin version check failed", MB_ICONWARNING | MB_OK);
            return -1;
        }
        const QlxPluginApi* none = nullptr;
        if (!hostApi.compare_exchange_strong(none, static_cast<const QlxPluginApi*>(api))) return ignored();
        RegisterWithHost();
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---- the wrappers ----------------------------------------------------------------------------

extern "C" {

int32_t PluginMotorInfo(int32_t, const void* input, void* output) {
    return guarded([&] {
        if (!input || !output) return 1;
        const int32_t index = InputReader(input).Take<int32_t>();
        put<uint32_t>(output, 0, SM_GetCountInAll());
        SMotorInfo info;
        if (index < 0 || !SM_GetInfoInAll(static_cast<unsigned>(index), &info)) {
            std::memcpy(static_cast<char*>(output) + 4, "???", 4);
            std::memcpy(static_cast<char*>(output) + 14, "???", 4);
            for (std::size_t offset : {78, 86, 94, 102}) put(output, offset, 0.0);
            return 0;
        }
        const char* typeName = nullptr;
        INF_GetMTypeName(info.Type, &typeName);
        putText(output, 4, info.MotorName, 10);
        putText(output, 14, typeName, 64);
        put(output, 78, static_cast<double>(info.PositionValue));
        put(output, 86, static_cast<double>(info.ZeroValue));
        // Step rate times the coefficient: the figure hosts expect here, although
        // it is not units per second. A step time of 0 gives infinity.
        const double coefficient = info.Coefficient;
        put(output, 94, 1000.0 / info.MinStepTime * coefficient);
        put(output, 102, 1000.0 / info.MaxStepTime * coefficient);
        return 0;
    });
}

int32_t PluginSetupMotor(int32_t, const void* input, void* output) {
    return guarded([&] {
        if (!input || !output) return 1;
        const char* name = InputReader(input).Take<const char*>();
        putBool(output, name && SMN_Setup(name));
        return 0;
    });
}

int32_t PluginMotorIsRunning(int32_t, const void* input, void* output) {
    return guarded([&] {
        if (!input || !output) return 1;
        const char* name = InputReader(input).Take<const char*>();
        put<int32_t>(output, 0, name ? SMN_IsRunning(name) : -1);
        return 0;
    });
}

int32_t PluginMotorPosition(int32_t, const void* input, void* output) {
    return guarded([&] {
        if (!input || !output) return 1;
        unsigned dev = 0, motor = 0;
        if (!findMotor(InputReader(input).Take<const char*>(), &dev, &motor)) return 1;
        put(output, 0, SM_GetPosition(dev, motor));
        return 0;
    });
}

int32_t PluginMoveMotor(int32_t, const void* input, void*) {
    return guarded([&] {
        if (!input) return 1;
        InputReader in(input);
        const double destination = in.Take<double>();
        const bool relative = in.TakeBool();
        return move(destination, relative, in.Take<const char*>(), 0);
    });
}

int32_t PluginMove2Motor(int32_t, const void* input, void*) {
    return guarded([&] {
        if (!input) return 1;
        InputReader in(input);
        const double destination = in.Take<double>();
        const bool relative = in.TakeBool();
        return move(destination, relative, in.TakeChars(64).c_str(), 0);
    });
}

int32_t PluginQuickMoveMotor(int32_t, const void* input, void*) {
    return guarded([&] {
        if (!input) return 1;
        InputReader in(input);
        const double destination = in.Take<double>();
        const bool relative = in.TakeBool();
        const uint32_t speed = in.Take<uint32_t>();
        return move(destination, relative, in.TakeChars(64).c_str(), static_cast<int32_t>(speed));
    });
}

int32_t PluginStopMotor(int32_t, const void* input, void*) {
    return guarded([&] {
        if (!input) return 1;
        unsigned dev = 0, motor = 0;
        if (!findMotor(InputReader(input).Take<const char*>(), &dev, &motor)) return 1;
        return SM_Stop(dev, motor) ? 0 : 1;
    });
}

int32_t PluginSetZero(int32_t, const void* input, void* output) {
    return succeedOrFail(input, output, [](const char* name) { return name && SMN_SetZero(name); });
}

int32_t PluginReleaseMotor(int32_t, const void* input, void* output) {
    return succeedOrFail(input, output, [](const char* name) { return name && SMN_Release(name); });
}

int32_t PluginResetMotor(int32_t, const void* input, void* output) {
    return succeedOrFail(input, output, [](const char* name) { return name && SMN_Reset(name); });
}

void PluginMenuClick(void) {
    guarded([] {
        ShowSetupWin();
        return 0;
    });
}

void PluginHostExit(void) {
    guarded([] {
        Exit();
        return 0;
    });
}

}  // extern "C"
