// The library's windows, over the form library. The core reaches them only
// through its window hooks, which this installs.
#pragma once

// Installs the core's window hooks: the motor setup dialog's and the motor
// manager window's. Called when the library loads.
void RegisterKelvaneWindows();
