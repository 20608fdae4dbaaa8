// Unplugging as another process sees it.
#include "bus_fixture.h"
#include "spawn.h"

namespace {

using CrossProcess = BusTest;

TEST_F(CrossProcess, UnplugReachesTheOtherProcessHandle) {
    Plug("QARN-TEVO", "S1");
    spawn_util::Child probe(BUS_PROBE, bus_);
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.Ask("open S1"), FT_OK);
    ASSERT_EQ(probe.Ask("write 80 F0"), FT_OK);
    ASSERT_TRUE(ftsim::Unplug("S1"));
    EXPECT_EQ(probe.Ask("status"), FT_IO_ERROR);
    EXPECT_EQ(probe.Ask("write 90 F0"), FT_IO_ERROR);
    ASSERT_TRUE(ftsim::Replug("S1"));
    EXPECT_EQ(probe.Ask("status"), FT_IO_ERROR);
    // The probe's handle was never closed; the new generation is free.
    FT_HANDLE h = Open("S1");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Write(h, {0xA0, 0xF0}), FT_OK);
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x80, 0xF0}));
    EXPECT_EQ(log[1].bytes, (std::vector<uint8_t>{0xA0, 0xF0}));
}

}  // namespace
