// Operating-system services in the shapes the library and the tray program
// call them: performance counter, tick count, Sleep, the multimedia timer,
// thread priority, ShellExecuteA and MessageBoxA.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef uintptr_t DWORD_PTR;
typedef void* HANDLE;
typedef void* HWND;
typedef uint32_t MMRESULT;

typedef struct LARGE_INTEGER {
    int64_t QuadPart;
} LARGE_INTEGER;

// ---- clock ---------------------------------------------------------------
// The performance counter is CLOCK_MONOTONIC in nanoseconds.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
DWORD GetTickCount(void);  // ms since an arbitrary origin, wraps at 2^32
void Sleep(DWORD milliseconds);

// ---- multimedia timer ----------------------------------------------------
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define MMSYSERR_INVALPARAM 11u
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u

typedef struct TIMECAPS {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS;

typedef void (*LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

MMRESULT timeGetDevCaps(TIMECAPS* ptc, UINT cbtc);
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);
// Periodic timers run on a thread of their own that sleeps to absolute
// deadlines on a grid of uDelay ms. After a late wake the callback runs once
// and the timer goes on at the next deadline of the grid (missed ticks are
// not made up). Returns 0 on failure.
UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent);
// Returns only when no callback of that timer runs any more (unless called
// from the timer's own callback).
MMRESULT timeKillEvent(UINT uTimerID);

// ---- threads -------------------------------------------------------------
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15

HANDLE GetCurrentThread(void);
// TIME_CRITICAL: the highest real-time priority the process may take (the
// thread's stack locked in memory); where refused, a normal thread with
// minimal timer slack. Always succeeds on the current thread.
BOOL SetThreadPriority(HANDLE thread, int priority);

// ---- shell ---------------------------------------------------------------
#define SW_HIDE 0
#define SW_SHOWNORMAL 1

// "open" on a program: starts it as a detached child process, its standard
// streams on /dev/null and no other descriptor of the caller's open in it. A
// bare name is looked for in kwin::ProgramFolders(), then along PATH (never
// in the current folder); a trailing ".exe" is dropped. Returns a value above
// 32 on success, as the shell does.
intptr_t ShellExecuteA(HWND hwnd, const char* operation, const char* file, const char* parameters,
                       const char* directory, int showCmd);

// ---- message boxes -------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define IDOK 1

// Every message box of the system goes through here. The default handler
// prints the box to stderr and answers IDOK; the form library installs a
// real one, tests install a recorder.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

typedef int (*MessageBoxHandler)(HWND owner, const char* text, const char* caption, UINT type);
// Returns the previous handler; NULL restores the default.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace kwin {

// Where ShellExecuteA looks for a bare program name before PATH, in order:
// the installed programs' folder as seen from the folder of this code's own
// file (the library's, or the program's), that folder itself, and the
// installed programs' folder the build was configured with. The first only
// where this code's file lies in a folder of the user's or root's that no
// one else may write.
std::vector<std::string> ProgramFolders();
struct RefusedProgram {
    std::string path, why;
};
// The program ShellExecuteA would start for that name; empty when none. A
// program found where the user may not trust it (another user's, or in a
// folder others may write) is passed over; `refused` receives each of them
// with the reason.
std::string FindProgram(std::string name, std::vector<RefusedProgram>* refused = nullptr);

// timeKillEvent for a stopper that must not wait for the timer's thread (it
// holds what a callback may be waiting for): no callback starts after it,
// and one under way is left to finish, or to the end of the process.
MMRESULT AbandonTimer(UINT timerId);

}  // namespace kwin
#endif
