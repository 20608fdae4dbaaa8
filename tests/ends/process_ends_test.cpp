// A host's "Motor Stopped" handler ends the process with exit() on the tick
// thread, alone or while the main thread is inside CloseAllDevices (which
// waits for that very thread). The process ends with the handler's status,
// at once, with every controller's last destinations saved and free.
#include "ends_fixture.h"

namespace ends {
namespace {

const EndCase kHandlerCases[] = {
    {"ExitInTheHandler", "handler-exit", 6},
    {"ExitInTheHandlerBesideCloseAllDevices", "handler-exit-beside-close-all", 7},
};

class HandlerEndsTest : public EndsTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HandlerEndsTest, EndsWithTheHandlersStatusAndSavesEveryController) {
    const EndCase& c = GetParam();
    Plug("S0");
    Plug("S1");
    const Ended ended = Run(c.program, c.status);
    EXPECT_TRUE(EndedWith(ended, c.status));
    EXPECT_EQ(SavedPosition("S0"), 500.0f) << "M0, still under way";
    EXPECT_EQ(SavedPosition("S1"), 0.5f) << "M1, which had arrived";
    EXPECT_FALSE(ftsim::IsHeld("S0"));
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    // The plug-in started the tray program found beside the library's copy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(TrayMark()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::exists(TrayMark()));
}

INSTANTIATE_TEST_SUITE_P(Ends, HandlerEndsTest, ::testing::ValuesIn(kHandlerCases), EndCaseName);

}  // namespace
}  // namespace ends
