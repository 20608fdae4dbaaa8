// A host's "Motor Stopped" handler ends the process with exit() on the tick
// thread, alone or while the main thread is inside CloseAllDevices (which
// waits for that very thread); a signal handler ends it with exit() while
// the main thread is inside a call. The process ends with the handler's
// status, at once, with every controller's last destinations saved and free.
// And a child of fork() leaves its parent's controllers and files alone.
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
    EXPECT_TRUE(TrayStarted()) << "the plug-in started another tray program than the test's";
}

INSTANTIATE_TEST_SUITE_P(Ends, HandlerEndsTest, ::testing::ValuesIn(kHandlerCases), EndCaseName);

// ---- a signal handler's exit() inside a call ------------------------------------

struct SignalCase {
    const char* name;
    const char* workload;
    bool savesAll;  // false: a signal inside a save leaves the saves of that thread alone
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"Queries", "queries", true},
    {"Releases", "releases", true},
    {"Saves", "saves", false},
};

class SignalEndsTest : public EndsTest, public ::testing::WithParamInterface<SignalCase> {};

// SIGINT and SIGTERM by turns, each run at another point of the main
// thread's calls: every run ends with the handler's status, the controllers
// free and their files whole, M0's last destination saved.
TEST_P(SignalEndsTest, EndsWithTheHandlersStatusWhereverTheSignalComes) {
    const SignalCase& c = GetParam();
    Plug("S0");
    Plug("S1");
    constexpr int kRuns = 20;
    int good = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        std::error_code ec;
        fs::remove_all(run_ / "configs", ec);  // each run sets its motors up afresh
        const int signo = i % 2 ? SIGTERM : SIGINT;
        const Ended ended = Run(std::string("signal-") + c.workload + "-" + std::to_string(signo), 10 + i);
        const bool ok = EndedWith(ended, 10 + i) && !ftsim::IsHeld("S0") && !ftsim::IsHeld("S1") &&
                        !std::isnan(SavedPosition("S0")) && !std::isnan(SavedPosition("S1")) &&
                        (!c.savesAll || SavedPosition("S0") == 500.0f);
        EXPECT_TRUE(EndedWith(ended, 10 + i));
        EXPECT_FALSE(ftsim::IsHeld("S0"));
        EXPECT_FALSE(ftsim::IsHeld("S1"));
        EXPECT_FALSE(std::isnan(SavedPosition("S1"))) << "S1.hws whole";
        if (c.savesAll)
            EXPECT_EQ(SavedPosition("S0"), 500.0f) << "M0, still under way";
        else
            EXPECT_TRUE(SavedPosition("S0") == 500.0f || SavedPosition("S0") == 0.0f) << SavedPosition("S0");
        if (ok) ++good;
        if (ended.hung) break;  // 20 s each: one says enough
    }
    EXPECT_EQ(good, kRuns);
}

INSTANTIATE_TEST_SUITE_P(Ends, SignalEndsTest, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---- fork --------------------------------------------------------------------------

// The child of a fork() fails every call and saves nothing (the program
// checks it, and that its parent's files and controllers are as they were);
// a child that runs another program with exec has a library of its own. The
// parent ends as ever, its last destinations saved.
TEST_F(EndsTest, AForkedChildHoldsNoneOfItsParentsControllers) {
    Plug("S0");
    Plug("S1");
    for (const char* kase : {"fork-exit", "fork-exec"}) {
        SCOPED_TRACE(kase);
        std::error_code ec;
        fs::remove_all(run_ / "configs", ec);
        const Ended ended = Run(kase, 8);
        EXPECT_TRUE(EndedWith(ended, 8));
        EXPECT_EQ(SavedPosition("S0"), 500.0f);
        EXPECT_EQ(SavedPosition("S1"), 0.0f);
        EXPECT_FALSE(ftsim::IsHeld("S0"));
        EXPECT_FALSE(ftsim::IsHeld("S1"));
    }
}

}  // namespace
}  // namespace ends
