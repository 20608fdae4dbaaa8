// Two copies of the real program: the second finds the first under the
// mutex, restores its window and ends with 0; the first keeps running.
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

}  // namespace
