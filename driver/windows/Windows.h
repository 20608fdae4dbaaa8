// The library's windows, over the form library. The core reaches them only
// through its window hooks, which this installs.
#pragma once

// Installs the core's window hooks: the motor setup dialog's (the manager
// window's stay empty until that window exists). Called when the library
// loads.
void RegisterKelvaneWindows();
