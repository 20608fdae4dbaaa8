// The program from start to end in this process: it takes the mutex, runs
// its window until "Exit" (a close request only hides it), then frees the
// mutex. Its own executable: the end of the program ends the application.
#include <QWidget>

#include "daemon_fixture.h"
#include "msgloop.h"

namespace {

using namespace daemontest;

class MainTest : public DaemonTest {};

TEST_F(MainTest, RunsUntilExitThenFreesTheMutex) {
    NEED_MACHINE_WIDE_PROGRAM();
    bool ran = false;
    bool mutexHeld = false, hiddenByClose = false, stillRunning = false;
    msgloop::Post([&] {
        ran = true;
        mutexHeld = MutexExists("Rotward");
        ASSERT_NE(DlgRotward, nullptr);
        DlgRotward->Close();
        hiddenByClose = !DlgRotward->Widget()->isVisible();
        stillRunning = !forms::Application()->Terminated();
        DlgRotward->Exit1->Click();
    });
    EXPECT_EQ(RotwardMain(), 0);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(mutexHeld);
    EXPECT_TRUE(hiddenByClose);
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(DlgRotward, nullptr);
    EXPECT_FALSE(MutexExists("Rotward"));
    EXPECT_TRUE(fs::exists(SystemRunValue()));
}

}  // namespace
