// A client of libKelvane.so as a program that loads it at run time sees it:
// every call goes through a pointer that dlsym found under the export name.
// The pointer types come from the public header, so no signature is written
// twice; nothing here links against the library.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "kelvane.h"

#define KELVANE_CLIENT_FUNCTIONS(X)                                                                     \
    X(InitPlugin) X(RefreshDevices) X(GetDevicesCount) X(CheckDeviceConnection) X(GetDeviceIndex)       \
    X(GetDeviceSernum) X(GetDeviceType) X(GetDeviceName) X(RenameDevice) X(OpenDevice) X(Run)           \
    X(CloseDevice) X(InitializeAll) X(StopAll) X(CloseAllDevices) X(Exit) X(ShowSetupWin)               \
    X(IsSetupWinOpened) X(IsSetupWinVisible) X(CloseSetupWin) X(SM_GetCountInAll) X(SM_GetInfoInAll)    \
    X(SM_GetCount) X(SM_GetIndex) X(SM_GetType) X(SM_GetPosition) X(SM_GetRealPosition) X(SM_GetTarget) \
    X(SM_GetZero) X(SMN_GetTarget) X(SM_IsRunning) X(SMN_IsRunning) X(SM_GetInfo) X(INF_GetMTypeName)   \
    X(SM_Setup) X(SMN_Setup) X(SM_SetDestination) X(SM_SetZero) X(SMN_SetZero) X(SM_Move) X(SMN_Move)   \
    X(SMN_StepMove) X(SM_Stop) X(SMN_Stop) X(SM_Initialize) X(SM_Reset) X(SMN_Reset) X(SM_Release)      \
    X(SMN_Release) X(SM_ReleaseAll) X(SM_Remove) X(InitQlxPlugin)

#define KELVANE_CLIENT_VARIABLES(X) X(DlgKelvane) X(DlgMotorSetup) X(DlgRename) X(DlgTable) X(DlgName)

class KelvaneClient {
public:
#define KELVANE_CLIENT_POINTER(name) decltype(&::name) name = nullptr;
    KELVANE_CLIENT_FUNCTIONS(KELVANE_CLIENT_POINTER)
#undef KELVANE_CLIENT_POINTER
#define KELVANE_CLIENT_POINTER(name) void** name = nullptr;
    KELVANE_CLIENT_VARIABLES(KELVANE_CLIENT_POINTER)
#undef KELVANE_CLIENT_POINTER

    KelvaneClient() = default;
    KelvaneClient(const KelvaneClient&) = delete;
    KelvaneClient& operator=(const KelvaneClient&) = delete;
    ~KelvaneClient() { Unload(); }

    // dlopen and resolve every export; false with *error set when the library
    // or one of its names is missing.
    bool Load(const std::string& path, std::string* error) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            *error = dlerror();
            return false;
        }
        bool ok = true;
        auto resolve = [&](auto& pointer, const char* symbol) {
            void* address = dlsym(handle_, symbol);
            if (!address) {
                ok = false;
                *error += std::string(error->empty() ? "" : ", ") + "missing " + symbol;
            }
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(address);
        };
#define KELVANE_CLIENT_RESOLVE(name) resolve(name, "_" #name);
        KELVANE_CLIENT_FUNCTIONS(KELVANE_CLIENT_RESOLVE)
        KELVANE_CLIENT_VARIABLES(KELVANE_CLIENT_RESOLVE)
#undef KELVANE_CLIENT_RESOLVE
        return ok;
    }

    bool Loaded() const { return handle_ != nullptr; }

    // dlclose; the library's unload code runs when this was the last reference.
    void Unload() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }

private:
    void* handle_ = nullptr;
};
