// Two copies of the real program: the second finds the first under the
// mutex, restores its window and ends with 0; the first keeps running.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace {

using namespace daemontest;

class InstanceTest : public DaemonTest {};

TEST_F(InstanceTest, SecondCopyEndsAndTheFirstRunsOn) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const pid_t first = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([] { return FindWindowA(nullptr, "TEVO 07 Daemon") != nullptr; }, 20.0));
    EXPECT_TRUE(MutexExists("Rotward"));
    const pid_t second = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitWhilePumping(second, 20.0), 0);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first copy still runs";
    EXPECT_NE(FindWindowA(nullptr, "TEVO 07 Daemon"), nullptr);
    kill(first, SIGTERM);
    waitpid(first, &status, 0);
    EXPECT_FALSE(MutexExists("Rotward")) << "the lock goes with the process";
}

// Another user made the lock folder first and holds its lock (for a runner
// that is not root: the folder is open to others). The folder is refused, so
// the mutex cannot be made and the program runs without the single-instance
// guard: it checks the controllers instead of ending as a second copy.
TEST_F(InstanceTest, ARefusedLockFolderLeavesTheProgramRunningWithoutTheGuard) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    const fs::path folder = home / ".cache" / "kelvane-runtime";
    fs::create_directories(folder);
    const fs::path lock = folder / "Rotward.mutex";
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    Plug("S1");
    const pid_t program = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(WaitFor([] { return !PortLog("S1").empty(); }, 20.0)) << "no check ran";
    int status = 0;
    EXPECT_EQ(waitpid(program, &status, WNOHANG), 0) << "the program ended";
    kill(program, SIGTERM);
    waitpid(program, &status, 0);
    close(held);
}

}  // namespace
