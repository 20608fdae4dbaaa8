// The library's windows, over the form library. The core reaches them only
// through its window hooks, which this installs.
#pragma once

// Installs the core's window hooks (the motor setup dialog's and the motor
// manager window's) and lets a Qt application of the caller's own drive the
// message loop and show the message boxes (forms::InstallCallerHooks).
// Called when the library loads.
void RegisterKelvaneWindows();

// Undoes all of that when the library unloads, and destroys the manager
// window and a QApplication made for the library's windows. On the thread
// that runs the Qt application, as the windows themselves; at the end of the
// process, or on another thread, the windows and the application are left
// as they are (only the hooks go).
void UnregisterKelvaneWindows(bool processEnding);
