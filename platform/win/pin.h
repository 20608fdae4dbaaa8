// Keeping a shared library's dependencies loaded past its own unload.
#pragma once

namespace kwin {

// Keeps every shared library that the module holding `address` names as a
// dependency loaded until the process ends (RTLD_NODELETE), so that an
// unload of the module takes only its own code: the threads, objects and
// registrations those libraries made for it (Qt's application, its platform
// plug-in) stay valid. Returns how many were pinned; -1 when the module or
// its dynamic section cannot be found.
int PinDependencies(const void* address);

}  // namespace kwin
