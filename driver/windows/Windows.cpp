// The window hooks of the core: plain functions that let nothing escape.
#include "Windows.h"

#include "Msetup.h"
#include "WindowHooks.h"

namespace {

void* CreateMotorSetup(unsigned dev, int motor) {
    try {
        return static_cast<void*>(new TDlgMotorSetup(nullptr, static_cast<int>(dev), motor));
    } catch (...) {
        return nullptr;
    }
}

int ShowModalMotorSetup(void* dialog) {
    try {
        return static_cast<TDlgMotorSetup*>(dialog)->ShowModal();
    } catch (...) {
        return forms::mrCancel;
    }
}

void GetMotorSetupInfo(void* dialog, SMotorInfo* info) {
    *info = static_cast<TDlgMotorSetup*>(dialog)->Info;
}

void DestroyMotorSetup(void* dialog) {
    try {
        static_cast<TDlgMotorSetup*>(dialog)->Free();
    } catch (...) {
    }
}

const WindowHooks Hooks = {
    CreateMotorSetup, ShowModalMotorSetup, GetMotorSetupInfo, DestroyMotorSetup, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void RegisterKelvaneWindows() {
    SetWindowHooks(&Hooks);
}
