// The host plug-in adapter: the records that cross to the host application,
// its table of services, and the eleven functions the library registers.
//
// Every record is packed and little-endian. Pointer fields are pointer-sized,
// so on a 32-bit build the records are byte-exact to what the host expects
// (a function descriptor is 2392 bytes); a 64-bit build grows each pointer
// field, and each argument buffer holding a text pointer, by 4 bytes.
//
// This header needs nothing else of the library, so that a host can share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "host records are laid out little-endian");

// Growth of one pointer field over the 32-bit layout.
constexpr std::size_t QlxPointerGrowth = sizeof(void*) - 4;

constexpr int32_t QlxInterfaceVersion = 206;
inline constexpr char QlxPluginName[] = "Kelvane";

// The host's parameter type codes.
enum QlxParamType : int32_t {
    QlxBool = 0,    // 4 bytes, 0 false, anything else true
    QlxChar = 1,    // 1 byte; a count of n is an inline text of n bytes
    QlxUChar = 2,
    QlxByte = 3,
    QlxI16 = 4,
    QlxU16 = 5,
    QlxI32 = 6,
    QlxU32 = 7,
    QlxFloat = 8,
    QlxDouble = 9,
    QlxString = 10,  // a pointer to a NUL-terminated text owned by the caller
    QlxUnknown = 11,
};

// Size of one element in an argument buffer; 0 for an unknown code.
constexpr std::size_t QlxParamSize(int32_t type) {
    switch (type) {
        case QlxChar:
        case QlxUChar:
        case QlxByte:
            return 1;
        case QlxI16:
        case QlxU16:
            return 2;
        case QlxBool:
        case QlxI32:
        case QlxU32:
        case QlxFloat:
            return 4;
        case QlxDouble:
            return 8;
        case QlxString:
            return sizeof(const char*);
        default:
            return 0;
    }
}

// The name the host gives each type code ("uknown" is the host's spelling).
constexpr const char* QlxParamTypeName(int32_t type) {
    constexpr const char* names[] = {"bool", "char", "uchar", "byte", "i16",    "u16",
                                     "i32",  "u32",  "float", "double", "string", "uknown"};
    return type >= 0 && type <= QlxUnknown ? names[type] : "uknown";
}

extern "C" {

// A registered function: (not read, input buffer, output buffer) -> 0 success, 1 failure.
typedef int32_t (*QlxPluginFunction)(int32_t, const void* input, void* output);
// Menu and subscription callbacks.
typedef void (*QlxCallback)(void);

}  // extern "C"

#pragma pack(push, 1)

struct QlxParamDescriptor {
    int32_t ParamType;  // QlxParamType
    int32_t ParamCount;
    char ParamName[64];
    char ParamDescription[64];
};

struct QlxFuncDescriptor {
    QlxPluginFunction Function;
    int32_t InputCount;   // 0..8
    int32_t OutputCount;  // 0..8
    QlxParamDescriptor Inputs[8];
    QlxParamDescriptor Outputs[8];
    char PluginName[32];
    char FunctionName[32];
    char FunctionDescription[128];
    uint8_t Reserved[12];
};

struct QlxEventDescriptor {
    char PluginName[32];
    char EventName[32];
    char EventDescription[128];
};

#pragma pack(pop)

extern "C" {

// The host's entries: plain C functions, the caller removing the arguments.
// Their results are never looked at.
typedef int32_t (*QlxGetConfigDirFn)(char* buffer512);
typedef int32_t (*QlxLogFn)(const char* plugin, const char* format, int32_t zero, ...);
typedef int32_t (*QlxAddMenuItemFn)(const char* plugin, const char* caption, const char* menu, QlxCallback callback,
                                    int32_t, int32_t, int32_t);
typedef int32_t (*QlxRegisterFunctionFn)(const QlxFuncDescriptor* descriptor);
typedef int32_t (*QlxRegisterEventFn)(const QlxEventDescriptor* descriptor, int32_t* id);
typedef int32_t (*QlxFireEventFn)(int32_t id, int32_t value);
typedef int32_t (*QlxSubscribeFn)(const char* plugin, const char* event, QlxCallback callback, int32_t);

}  // extern "C"

#pragma pack(push, 1)

// The host's table of services: pointer-sized entries, of which the library
// uses the ones named here; the Host* entries between them are the host's.
// The table may go on past Subscribe.
struct QlxPluginApi {
    union {
        int32_t Version;  // the first 32-bit value of the table
        void* VersionEntry;
    };
    QlxGetConfigDirFn GetConfigDir;
    QlxLogFn Log;
    void* HostEntries3[4];
    QlxAddMenuItemFn AddMenuItem;
    void* HostEntries8[10];
    QlxRegisterFunctionFn RegisterFunction;
    void* HostEntries19[6];
    QlxRegisterEventFn RegisterEvent;
    void* HostEntries26[3];
    QlxFireEventFn FireEvent;
    QlxSubscribeFn Subscribe;
};

#pragma pack(pop)

// ---- layouts: byte-exact with 32-bit pointers, and grown by the pointers otherwise

static_assert(sizeof(QlxParamDescriptor) == 136);
static_assert(offsetof(QlxParamDescriptor, ParamCount) == 4);
static_assert(offsetof(QlxParamDescriptor, ParamName) == 8);
static_assert(offsetof(QlxParamDescriptor, ParamDescription) == 72);

static_assert(sizeof(QlxEventDescriptor) == 192);
static_assert(offsetof(QlxEventDescriptor, EventName) == 32);
static_assert(offsetof(QlxEventDescriptor, EventDescription) == 64);

static_assert(sizeof(QlxFuncDescriptor) == 2392 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, InputCount) == 4 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, OutputCount) == 8 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, Inputs) == 12 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, Outputs) == 1100 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, PluginName) == 2188 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, FunctionName) == 2220 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, FunctionDescription) == 2252 + QlxPointerGrowth);
static_assert(offsetof(QlxFuncDescriptor, Reserved) == 2380 + QlxPointerGrowth);

// Entry n of the host table lies at n pointers: 0x04 * n with 32-bit pointers.
static_assert(offsetof(QlxPluginApi, GetConfigDir) == 0x04 / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, Log) == 0x08 / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, AddMenuItem) == 0x1C / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, RegisterFunction) == 0x48 / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, RegisterEvent) == 0x64 / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, FireEvent) == 0x74 / 4 * sizeof(void*));
static_assert(offsetof(QlxPluginApi, Subscribe) == 0x78 / 4 * sizeof(void*));
static_assert(sizeof(void*) != 4 || (sizeof(QlxFuncDescriptor) == 2392 && offsetof(QlxPluginApi, Subscribe) == 0x78),
              "a 32-bit build is byte-exact");

// ---- the adapter ------------------------------------------------------------------

constexpr int PluginFunctionCount = 11;

// The registered descriptors, in registration order, and the event's; static
// and never changed, so the host may keep pointers to them.
extern const QlxFuncDescriptor PluginFunctions[PluginFunctionCount];
extern const QlxEventDescriptor MotorStoppedEvent;

// The id the host gave the event at its registration. The host gets its
// address and may keep it for the life of the library; the library reads and
// writes it atomically only (std::atomic_ref), as the tick thread reads it
// at every stop.
extern int32_t MotorStoppedEventId;

// The host table held since the first successful InitQlxPlugin, or null.
const QlxPluginApi* PluginHost();

// Registration with the held host, in the host's expected order; the last
// step enumerates the controllers (InitPlugin).
void RegisterWithHost();

// Tests: back to the state before any InitQlxPlugin (no host, no event hook,
// event id 0).
void ForgetPluginHost();

extern "C" {

// The wrappers registered with the host.
int32_t PluginMotorInfo(int32_t, const void* input, void* output);
int32_t PluginSetupMotor(int32_t, const void* input, void* output);
int32_t PluginMotorIsRunning(int32_t, const void* input, void* output);
int32_t PluginMotorPosition(int32_t, const void* input, void* output);
int32_t PluginMoveMotor(int32_t, const void* input, void* output);
int32_t PluginMove2Motor(int32_t, const void* input, void* output);
int32_t PluginQuickMoveMotor(int32_t, const void* input, void* output);
int32_t PluginStopMotor(int32_t, const void* input, void* output);
int32_t PluginSetZero(int32_t, const void* input, void* output);
int32_t PluginReleaseMotor(int32_t, const void* input, void* output);
int32_t PluginResetMotor(int32_t, const void* input, void* output);

// The menu entry's callback (the manager window) and the callback of the
// subscription to the host's "Exit".
void PluginMenuClick(void);
void PluginHostExit(void);

}  // extern "C"
