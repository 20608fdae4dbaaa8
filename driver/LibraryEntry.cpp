// Load and unload of the shared library: the units' start-up (the empty
// device list, then the clock), and at unload (dlclose, or the end of the
// process) the stop of the tick and the save and close of every device.
//
// The unload is real: only the library's own code goes. Everything it
// depends on (Qt above all, whose application object and platform plug-in
// may have been made for it) is pinned at load and stays. Before the code
// goes, nothing of it may be left for others to call: the manager window is
// destroyed, the tick thread and the reconnect timers end with the devices,
// the message loop leaves Qt's event loop, and no thread_local object of the
// library has a destructor (glibc would keep the library loaded for it).
//
// Other threads may still call in, at the end of the process above all
// (exit() on one thread while others work): the finish first shuts the gate
// of the calls, so that from then on every call fails at once, and lets the
// calls already inside leave before it takes anything down.
//
// At the end of the process the code stays, and Qt may already have taken
// its own state down: the windows are then left to the end of the process,
// and only the devices are saved and closed.
#include "Hardware.h"
#include "backend.h"
#include "pin.h"
#include "unload.h"

#ifdef KELVANE_WITH_WINDOWS
#include "Windows.h"
#endif

namespace {

__attribute__((constructor)) void LibraryLoad() {
    kwin::PinDependencies(reinterpret_cast<const void*>(&LibraryLoad));
    InitDeviceList();
    InitClock();
    WatchForks();
#ifdef KELVANE_WITH_WINDOWS
    RegisterKelvaneWindows();
#endif
}

// Nothing thrown may leave the finish: it runs inside exit() or dlclose.
template <class F>
void finishStep(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

__attribute__((destructor)) void LibraryUnload() {
    // The copy of a parent's library in a child of fork(): nothing in it is
    // the child's to save, close or give back.
    if (ForkedAway()) return;
    finishStep(CloseLibraryCalls);
#ifdef KELVANE_WITH_WINDOWS
    // The code of the windows is about to go: a manager window still open goes first.
    finishStep([] { UnregisterKelvaneWindows(ProcessEnding()); });
#endif
    finishStep(FreeDeviceList);
    // The process-wide state that no static object holds goes with the code,
    // so that a load and an unload leak nothing. At the end of the process
    // the code stays, and the end takes it all: the finish then takes none of
    // the locks it would need, which a call this thread is inside may hold
    // (exit() in a signal handler).
    if (ProcessEnding()) return;
    finishStep(ReleasePendingNotifications);
    finishStep(kwin::ReleaseLoopState);
    finishStep(kwin::ReleaseTimerState);
    finishStep(ftd2xx::ReleaseSimState);
}

}  // namespace
