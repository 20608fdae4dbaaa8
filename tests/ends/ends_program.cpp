// A program linked against libKelvane.so, as a user's plain program is (no
// Qt application of its own), that ends in one of the ways a process ends:
// returning from main, exit() on a second thread, exit() inside the host's
// "Motor Stopped" handler, exit() in a signal handler that comes while the
// main thread is inside the library, or in a child of fork(). It runs on the
// bus folder and in the working folder the test gives it; every controller
// it finds gets one motor named M<index>, and M0 is sent on a long move that
// is still under way at the end.
//
//   ends_program CASE STATUS
//
// The process is to end with STATUS. Other codes say what went wrong before
// the end: 70 and up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "kelvane.h"

namespace {

int status = 0;

[[noreturn]] void fail(int code, const char* what) {
    std::fprintf(stderr, "ends_program: %s\n", what);
    std::fflush(stderr);
    _exit(code);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void sleepForGood() {
    for (;;) sleepMs(1000);
}

// A 4-wire motor with 10 steps a unit and a step a millisecond: 500 units
// take 5 s.
SMotorInfo motor(unsigned dev) {
    SMotorInfo m{};
    m.Address = 1;
    m.Type = 0x85;
    m.Length = 100000;
    m.Coefficient = 10.0f;
    m.Accel = 2;
    m.MinStepTime = m.MaxStepTime = 1;
    std::snprintf(m.MotorName, sizeof m.MotorName, "M%u", dev);
    return m;
}

// Every controller found gets its motor; M0 is under way towards 500.
void setUpMotors(int controllers) {
    if (RefreshDevices() != controllers) fail(90, "the controllers are listed");
    for (int dev = 0; dev < controllers; ++dev) {
        const SMotorInfo m = motor(static_cast<unsigned>(dev));
        if (SM_Setup(static_cast<unsigned>(dev), -1, &m) != 0) fail(91, "a motor is set up");
    }
    if (!SMN_Move("M0", 500.0, false, 0)) fail(92, "M0 starts");
    for (int i = 0; i < 5000 && SM_GetRealPosition(0, 0) < 1.0; ++i) sleepMs(1);
    if (SM_IsRunning(0, 0) != 1) fail(93, "M0 is under way");
}

void showManager() {
    ShowSetupWin();
    if (IsSetupWinOpened() != 1) fail(94, "the manager window is open");
}

// exit() from a thread of its own that has already called in, as a caller's
// worker thread has; the main thread goes on calling in meanwhile.
[[noreturn]] void exitOnAnotherThread() {
    std::thread([] {
        SM_GetCountInAll();
        sleepMs(50);
        std::exit(status);
    }).detach();
    for (;;) {
        SM_GetPosition(0, 0);
        sleepMs(1);
    }
}

// ---- a host whose "Motor Stopped" handler ends the process ----------------------

std::atomic<bool> handlerEntered{false};
bool handlerWaits = false;  // the handler waits for the main thread to be inside CloseAllDevices

int32_t noConfigDir(char* buffer) {
    buffer[0] = '\0';
    return 1;
}
int32_t registerEvent(const QlxEventDescriptor*, int32_t* id) {
    *id = 7;
    return 1;
}
int32_t fireEvent(int32_t, int32_t) {
    if (handlerEntered.exchange(true)) return 1;
    // CloseAllDevices waits for the tick thread, this one, to end; it must
    // be in that wait when the handler ends the process.
    if (handlerWaits) sleepMs(200);
    std::exit(status);
}

[[noreturn]] void exitInHandler(bool besideCloseAll) {
    handlerWaits = besideCloseAll;
    static QlxPluginApi api{};
    api.Version = QlxInterfaceVersion;
    api.GetConfigDir = noConfigDir;
    api.RegisterEvent = registerEvent;
    api.FireEvent = fireEvent;
    if (InitQlxPlugin(&api) != 0) fail(95, "the plug-in registers");
    setUpMotors(2);
    // M1 arrives at once: the handler runs on the tick thread while M0 still moves.
    if (!SMN_Move("M1", 0.5, false, 0)) fail(96, "M1 starts");
    while (!handlerEntered.load()) sleepMs(1);
    if (besideCloseAll) CloseAllDevices();
    sleepForGood();
}

// ---- a signal handler that ends the process ------------------------------------

void endOnSignal(int) { std::exit(status); }

// The main thread calls in without a pause; the signal comes from a thread
// of the program's own a few milliseconds later, as from a user's Ctrl-C,
// at whatever point of a call the main thread is. Each workload keeps the
// main thread inside calls of one kind most of the time: queries (under
// DriverLock), releases (USB writes under it), saves of a motor's record.
[[noreturn]] void signalInsideCalls(const std::string& workload, int signo) {
    setUpMotors(2);
    struct sigaction action {};
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0) fail(80, "the handler is set");

    // The sending thread takes none of it: the signal goes to the main thread.
    sigset_t only, old;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_BLOCK, &only, &old);
    const int delayUs = static_cast<int>(std::random_device()() % 20000);
    std::thread([signo, delayUs] {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(getpid(), signo);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    const SMotorInfo m1 = motor(1);
    for (unsigned i = 0;; ++i) {
        if (workload == "queries") {
            SM_GetPosition(0, 0);
            SM_IsRunning(0, 0);
            SMN_GetTarget("M1");
            SM_GetCountInAll();
        } else if (workload == "releases") {
            SM_Release(1, 0);  // M1 stands: a write at once
        } else if (workload == "saves") {
            SM_Setup(1, 0, &m1);
        } else {
            fail(81, "unknown workload");
        }
    }
}

// ---- fork ------------------------------------------------------------------------

// The slot 0 position in a controller's file; NaN without the file.
float savedPosition(const char* serial) {
    std::ifstream in(std::string("configs/") + serial + ".hws", std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    if (file.size() != 289u) return std::nanf("");
    float position;
    std::memcpy(&position, &file[15 + 27], sizeof position);
    return position;
}

// The child of a fork() without exec holds none of the parent's controllers:
// every call fails at once, as on a closed library, and its end saves
// nothing. Codes 70 to 79 say which call did not fail.
[[noreturn]] void childWithoutExec() {
    if (SMN_Move("M0", -300.0, false, 0)) _exit(70);
    if (SM_GetCountInAll() != 0 || SM_GetPosition(0, 0) != 0.0 || CheckDeviceConnection(0)) _exit(71);
    if (SM_Release(0, 0) || SMN_Release("M0")) _exit(72);
    if (RefreshDevices() != -1 || GetDevicesCount() != 0) _exit(74);
    CloseAllDevices();
    Exit();
    std::exit(0);
}

// The parent sets its motors going, forks, and after the child has ended
// finds its files as its own setup saved them and its motor still under way.
[[noreturn]] void forkChild(bool exec, const char* self) {
    setUpMotors(2);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) fail(82, "fork");
    if (child == 0) {
        if (!exec) childWithoutExec();
        execl(self, self, "exec-child", "0", static_cast<char*>(nullptr));
        _exit(79);
    }
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0) {
        if (errno != EINTR) fail(83, "the child is waited for");
    }
    if (!WIFEXITED(wstatus)) fail(84, "the child ends by exiting");
    if (WEXITSTATUS(wstatus) != 0) {
        std::fprintf(stderr, "ends_program: the child ended with %d\n", WEXITSTATUS(wstatus));
        fail(85, "the child's calls fail as on a closed library");
    }
    if (savedPosition("S0") != 0.0f || savedPosition("S1") != 0.0f) fail(86, "the child saved nothing");
    if (SM_IsRunning(0, 0) != 1 || !CheckDeviceConnection(0) || !CheckDeviceConnection(1))
        fail(87, "the parent's controllers are still its own");
    std::exit(status);
}

// A program started by exec in the child of a fork: a library of its own,
// which lists the controllers but cannot open them while the parent holds them.
[[noreturn]] void execChild() {
    if (RefreshDevices() != 0) _exit(76);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail(99, "usage: ends_program CASE STATUS");
    const std::string c = argv[1];
    status = std::atoi(argv[2]);

    if (c.rfind("manager-", 0) == 0) {
        setUpMotors(1);
        showManager();
        if (c == "manager-closed-return") CloseSetupWin();
        if (c == "manager-exit-return") Exit();
        if (c == "manager-thread-exit") exitOnAnotherThread();
        return status;
    }
    if (c.rfind("signal-", 0) == 0) {
        const std::size_t dash = c.rfind('-');
        signalInsideCalls(c.substr(7, dash - 7), std::atoi(c.c_str() + dash + 1));
    }
    if (c == "fork-exit") forkChild(false, argv[0]);
    if (c == "fork-exec") forkChild(true, argv[0]);
    if (c == "exec-child") execChild();
    if (c == "handler-exit") exitInHandler(false);
    if (c == "handler-exit-beside-close-all") exitInHandler(true);
    fail(98, "unknown case");
}
