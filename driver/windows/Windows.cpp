// The window hooks of the core: plain functions that let nothing escape.
// The windows reach the core only through its exported functions.
#include "Windows.h"

#include "Kelvanewindow.h"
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

void* CreateManager() {
    try {
        return static_cast<void*>(new TDlgKelvane(nullptr));
    } catch (...) {
        return nullptr;
    }
}

// Showing the window again after the user closed it resumes its refresh.
void ShowManager(void* window) {
    try {
        auto* manager = static_cast<TDlgKelvane*>(window);
        manager->Closed = false;
        manager->Show();
        manager->BringToFront();
    } catch (...) {
    }
}

bool IsManagerVisible(void* window) {
    return static_cast<TDlgKelvane*>(window)->Visible();
}

void DestroyManager(void* window) {
    try {
        static_cast<TDlgKelvane*>(window)->Free();
    } catch (...) {
    }
}

const WindowHooks Hooks = {
    CreateMotorSetup, ShowModalMotorSetup, GetMotorSetupInfo, DestroyMotorSetup,
    CreateManager,    ShowManager,         IsManagerVisible,  DestroyManager,
};

}  // namespace

void RegisterKelvaneWindows() {
    SetWindowHooks(&Hooks);
    forms::InstallCallerHooks();
}

void UnregisterKelvaneWindows(bool processEnding) {
    // Qt's own exit-time clean-up may have run before the end of the process
    // comes here, and a window belongs to its thread: the windows and the
    // application are then left to the end of the process.
    if (processEnding || !forms::OnApplicationThread()) {
        forms::DetachCallerHooks();
        SetWindowHooks(nullptr);
        return;
    }
    // Out of Qt's event loop first, so that nothing attaches the loop again.
    forms::RemoveCallerHooks();
    CloseSetupWin();
    SetWindowHooks(nullptr);
    forms::ReleaseApplication();
}
