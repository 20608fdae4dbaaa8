// Load and unload of the shared library: the units' start-up (the empty
// device list, then the clock), the entry routine, and at unload the stop of
// the tick and the save and close of every device.
#include "Hardware.h"
#include "kelvane.h"

#ifdef KELVANE_WITH_WINDOWS
#include "Windows.h"
#endif

namespace {

enum { ProcessDetach = 0, ProcessAttach = 1 };

int LibraryEntry(void* /*module*/, int reason, void* /*reserved*/) {
    if (reason == ProcessAttach) DlgKelvane = nullptr;
    return 1;
}

__attribute__((constructor)) void LibraryLoad() {
    InitDeviceList();
    InitClock();
#ifdef KELVANE_WITH_WINDOWS
    RegisterKelvaneWindows();
#endif
    LibraryEntry(nullptr, ProcessAttach, nullptr);
}

__attribute__((destructor)) void LibraryUnload() {
    LibraryEntry(nullptr, ProcessDetach, nullptr);
    FreeDeviceList();
}

}  // namespace
