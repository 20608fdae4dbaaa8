// A plain program that has shown the library's manager window (so the
// library made the Qt application) ends: by returning from main, with the
// window open, closed, or after Exit; or by exit() on a second thread while
// the window is open. Each ends with its status, at once, with M0's last
// destination saved and the controller free.
#include "ends_fixture.h"

namespace ends {
namespace {

const EndCase kWindowCases[] = {
    {"ReturnWithTheWindowOpen", "manager-return", 0},
    {"ReturnAfterCloseSetupWin", "manager-closed-return", 3},
    {"ReturnAfterExit", "manager-exit-return", 4},
    {"ExitOnAnotherThreadWithTheWindowOpen", "manager-thread-exit", 5},
};

class WindowEndsTest : public EndsTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WindowEndsTest, EndsWithItsStatusAndSavesTheLastDestination) {
    const EndCase& c = GetParam();
    Plug("S0");
    const Ended ended = Run(c.program, c.status);
    EXPECT_TRUE(EndedWith(ended, c.status));
    EXPECT_EQ(SavedPosition("S0"), 500.0f);
    EXPECT_FALSE(ftsim::IsHeld("S0"));
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowEndsTest, ::testing::ValuesIn(kWindowCases), EndCaseName);

}  // namespace
}  // namespace ends
