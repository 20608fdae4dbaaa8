// The library in a plain caller's process: a C caller that never runs a
// message loop, and the memory the library locks in such a process.
#include <fstream>

#include "fixture.h"

namespace {

using CallerTest = ExportsTest;

// No reconnect timer ever fires here: the enumeration alone must notice.
TEST_F(CallerTest, RefreshDevicesAloneSeesAnUnplugDuringAMoveAndTheReplug) {
    StartLongMoveOnS0();

    ASSERT_TRUE(ftsim::Unplug("S0"));
    EXPECT_EQ(k.RefreshDevices(), -1) << "nothing on the bus";
    EXPECT_FALSE(k.CheckDeviceConnection(0));
    EXPECT_EQ(k.GetDevicesCount(), 1u) << "it keeps its place";
    EXPECT_EQ(k.SM_GetCount(0), 0);
    EXPECT_FALSE(k.SMN_Move("M", 1.0, false, 0)) << "a move reports that it reaches nothing";
    EXPECT_EQ(SavedPosition("S0", 0), 300.0f) << "saved at its destination";

    ASSERT_TRUE(ftsim::ClearLog("S0"));
    ASSERT_TRUE(ftsim::Replug("S0"));
    EXPECT_EQ(k.RefreshDevices(), 1);
    EXPECT_TRUE(k.CheckDeviceConnection(0));
    EXPECT_EQ(k.SM_GetCount(0), 1);
    EXPECT_EQ(k.SM_IsRunning(0, 0), 0);
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 300.0) << "back at the destination it had";
    const ftsim::Decoded decoded = Decode("S0");
    for (int address = 1; address <= 7; ++address) EXPECT_TRUE(decoded[address].released) << address;
}

long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    long kb = -1;
    while (status >> word) {
        if (word == key) {
            status >> kb;
            break;
        }
    }
    return kb;
}

// Once the tick has run (at real-time priority where the process may take
// it), the library holds locked only the tick's own stack and data: a few
// hundred kB, not the caller's whole process.
TEST_F(CallerTest, TheTickLocksOnlyWhatItTouches) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
    ASSERT_TRUE(k.SMN_Move("M", 5.0, false, 0));
    ASSERT_TRUE(WaitStopped(0, 0));
    const long locked = StatusKb("VmLck:");
    const long resident = StatusKb("VmRSS:");
    std::printf("locked %ld kB of %ld kB resident\n", locked, resident);
    ASSERT_GE(locked, 0);
    EXPECT_LT(locked, 2048);
    EXPECT_LT(locked, resident / 4);
}

}  // namespace
