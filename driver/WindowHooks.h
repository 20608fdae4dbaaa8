// The library's windows live in a separate layer (over the form library);
// the core reaches them only through these hooks, which that layer installs
// when the library loads. Without them (a build without windows) the window
// functions do nothing and the dialog paths fail.
#pragma once

#include "kelvane.h"

struct WindowHooks {
    // Motor setup dialog: created with no owner for (device index, motor slot;
    // negative = new motor), run modally (returns the modal result, 1 = OK),
    // its edited record read, then destroyed.
    void* (*CreateMotorSetup)(unsigned dev, int motor);
    int (*ShowModalMotorSetup)(void* dialog);
    void (*GetMotorSetupInfo)(void* dialog, SMotorInfo* info);
    void (*DestroyMotorSetup)(void* dialog);

    // Motor manager window.
    void* (*CreateManager)();
    void (*ShowManager)(void* window);  // show and bring to the front
    bool (*IsManagerVisible)(void* window);
    void (*DestroyManager)(void* window);
};

// Installs the hooks (nullptr removes them). Not thread-safe: called at load.
void SetWindowHooks(const WindowHooks* hooks);
