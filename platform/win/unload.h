// Process-wide state of the operating-system services that no static object
// holds (threads may use it during static destruction). A library that
// holds this code gives it back when it unloads, after its own threads and
// timers have ended, so that an unload leaks nothing.
#pragma once

namespace kwin {

// The message loops' registry, and the calling thread's loop.
void ReleaseLoopState();
// The multimedia timers' registry, unless a timer still runs.
void ReleaseTimerState();

}  // namespace kwin
