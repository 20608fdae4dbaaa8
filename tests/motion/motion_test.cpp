// Step generator and port bytes, driven with synthetic clock values.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "Hardware.h"
#include "Motor.h"

namespace {

// Slot numbers passed to the stop hook, in call order; SetUp clears it, and tests that loop over
// cases clear it again so each case counts only its own notifications.
std::vector<int> stoppedSlots;
// Hook installed by SetUp; it ignores its context pointer and records only the slot.
void recordStop(void*, int slot) { stoppedSlots.push_back(slot); }

// Tests fill this with designated initializers and name only what they change; with these defaults
// the ramp tests expect a first interval of 100 ms (accel 20 times minMs 5) and a cruise at 5 ms.
struct MotorParams {
    uint8_t type = 0x85;
    uint8_t address = 1;
    int8_t accel = 20;
    uint16_t minMs = 5;
    uint16_t maxMs = 50;
    bool halfSteps = false;
    bool autoRelease = false;
    int32_t length = 0;
};

class Motion : public ::testing::Test {
protected:
    // Each test gets its own driver, an empty notification record and the recording hook.
    void SetUp() override {
        device = std::make_unique<USBDriver>("QARN-TEVO", "MOTION");
        stoppedSlots.clear();
        SetMotorStoppedHook(recordStop, nullptr);
    }
    void TearDown() override {
        // The hook is removed before the driver it reports for is destroyed.
        SetMotorStoppedHook(nullptr, nullptr);
        device->IsOpen = false;  // nothing to save
        device.reset();
    }

    // Writes the fields of `p` into the slot's record and returns the motor bound to that slot;
    // Coefficient is not touched here, so tests that need one set it in the record themselves. The
    // motor's motion state is left as it was, which is why tests that configure the same slot
    // again in a loop call ClearState.
    SMotor& configure(int slot, const MotorParams& p) {
        SMotorInfo& info = device->Config.MotorSlots[slot];
        info.Type = p.type;
        info.Address = p.address;
        info.Accel = p.accel;
        info.MinStepTime = p.minMs;
        info.MaxStepTime = p.maxMs;
        info.HalfSteps = p.halfSteps;
        info.AutoRelease = p.autoRelease;
        info.Length = p.length;
        // MotorCount only grows: configuring slot 1 after slot 0 leaves it at 2, and configuring
        // slot 0 again keeps it at 2.
        if (device->MotorCount <= static_cast<uint32_t>(slot)) device->MotorCount = slot + 1;
        return device->Motors[slot];
    }

    // Holds every byte queued since the last ClearCommands, so after `drive` it is the frame of
    // the final tick.
    std::vector<uint8_t> frame() const {
        return std::vector<uint8_t>(device->Commands, device->Commands + device->CommandLength);
    }

    // One tick of one motor at `now`; the bytes it produced.
    std::vector<uint8_t> tick(SMotor& m, double now) {
        // Clearing first makes the result this tick's bytes alone; an empty vector means the tick
        // sent nothing.
        device->ClearCommands();
        m.Tick(now);
        return frame();
    }

    // `count` ticks, each at the time the one before made due (at least 1 ms on);
    // the time of the next.
    double ticks(SMotor& m, double now, int count) {
        for (int i = 0; i < count; ++i) {
            tick(m, now);
            // Jumps to the due time when it lies ahead, otherwise moves one 1 ms tick on; e.g. now
            // 1.0 with NextStepTime 1.1 gives 1.1, and NextStepTime 0 gives 1.001.
            now = std::max(now + 0.001, m.NextStepTime);
        }
        return now;
    }

    std::unique_ptr<USBDriver> device;
};

// Runs a move to its end, jumping to each due time (or the next 1 ms tick
// when the next step is due at once). Returns the interval (s) scheduled after
// every tick that produced a frame; 0 means "at the next tick".
struct Trace {
    // An entry of 0 stands for a NextStepTime of 0, not for a due time equal to `now`.
    std::vector<double> intervals;
    std::vector<int32_t> positions;  // position after each frame
    // Counts every call to Tick, silent ones included; `drive` compares it with its limit.
    int ticks = 0;
};

// Ticks until Direction returns to 0 or `limit` ticks have passed; tests that could run away pass
// a small limit and check `ticks` against it.
Trace drive(USBDriver& device, SMotor& m, double now = 10.0, int limit = 100000) {
    Trace t;
    while (m.Direction != 0 && t.ticks < limit) {
        device.ClearCommands();
        m.Tick(now);
        ++t.ticks;
        if (device.CommandLength > 0) {
            // A NextStepTime of 0 would give -now if subtracted, so it is recorded as 0.
            t.intervals.push_back(m.NextStepTime == 0.0 ? 0.0 : m.NextStepTime - now);
            t.positions.push_back(m.Position);
        }
        // Same advance as `ticks`: a due time ahead is jumped to, anything else moves 1 ms.
        now = m.NextStepTime > now ? m.NextStepTime : now + 0.001;
    }
    return t;
}

// A table row's test name from its description: the words run together, each
// begun in capitals, and a minus sign before a number spelt out.
std::string rowName(const char* what) {
    // Example: "2-wire forward set-up, address 1" gives "2WireForwardSetUpAddress1", and "half
    // step 0 to -1" gives "HalfStep0ToMinus1"; without "Minus", the rows "synchronous half step 1
    // to 2" and "-1 to -2" would get the same name, and parameter names must be unique and
    // alphanumeric.
    std::string name;
    bool wordStart = true;
    for (const char* p = what; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c)) {
            name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
            wordStart = false;
            continue;
        }
        // A minus counts only before a digit and at the start or after a space, so the hyphens in
        // "2-wire" and "set-up" just start a new word; p[-1] is read only when p is past the
        // start.
        if (c == '-' && std::isdigit(static_cast<unsigned char>(p[1])) && (p == what || p[-1] == ' ')) name += "Minus";
        wordStart = true;
    }
    return name;
}

// The computed intervals (ms) are scheduled as whole ticks, rounded up.
void expectIntervals(const std::vector<double>& got, const std::vector<double>& wantMs) {
    // Asserting the sizes first keeps the loop from indexing past either vector.
    ASSERT_EQ(got.size(), wantMs.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i] * 1000.0, std::ceil(wantMs[i] - 1e-9), 1e-6) << "after step " << i + 1;
}

// ---- records and tables ------------------------------------------------------------

TEST(Records, DefaultConfigBytes) {
    // A new driver's configuration must be zero everywhere except bytes 6 to 9 of each 39-byte
    // slot record from offset 15 up to 288, which must hold the four bytes of `one`; (288 - 15) /
    // 39 gives seven records.
    USBDriver d("QARN-TEVO", "X");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d.Config);
    static const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
    for (size_t i = 0; i < sizeof(SHwsConfig); ++i) {
        // For i below 15 the subtraction wraps around as size_t, but the result is unused because
        // the i >= 15 test then fails.
        const size_t slotOffset = (i - 15) % 39;
        const bool coefficient = i >= 15 && i < 288 && slotOffset >= 6 && slotOffset <= 9;
        const uint8_t want = coefficient ? one[slotOffset - 6] : 0;
        ASSERT_EQ(bytes[i], want) << "offset " << i;
    }
    // Spot check of the last coefficient byte at 15 + 6 + 39k for k = 0 to 6.
    for (size_t off : {21u, 60u, 99u, 138u, 177u, 216u, 255u}) EXPECT_EQ(bytes[off + 3], 0x3F);
}

// Byte 10 of a record is read back through Accel as a signed value: 0x14 gives 20 and 0x80 gives
// -128.
TEST(Records, AccelByteIsSigned) {
    SMotorInfo info{};
    reinterpret_cast<uint8_t*>(&info)[10] = 0x14;
    EXPECT_EQ(info.Accel, 20);
    reinterpret_cast<uint8_t*>(&info)[10] = 0x80;
    EXPECT_EQ(info.Accel, -128);
}

TEST(MotorTypes, Lookups) {
    EXPECT_EQ(MotorTypeCount(), 25u);
    EXPECT_STREQ(MotorTypeEntry(0).Name, "None");
    EXPECT_STREQ(MotorTypeEntry(24).Name, "R block (synchron)");
    EXPECT_EQ(MotorTypeEntry(24).Code, 0x6D);
    struct Case {
        uint8_t code;
        const char* name;
        int index;
    } cases[] = {{0x85, "X (4wires)", 5}, {0x05, "???", 0}, {0x6D, "R block (synchron)", 24},
                 {0x00, "None", 0},       {0x2A, "X (synchron)", 9}, {0xC5, "X block (4wires)", 17}};
    for (const Case& c : cases) {
        EXPECT_STREQ(MotorTypeName(c.code), c.name) << int(c.code);
        EXPECT_EQ(MotorTypeIndex(c.code), c.index) << int(c.code);
    }
}

TEST(PortBytes, Tables) {
    // ChannelTable holds eight entries 0x10 apart; ReleaseAllCommand pairs each of its first seven
    // entries with 0xF0.
    const uint8_t channels[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
    EXPECT_EQ(0, memcmp(ChannelTable, channels, 8));
    const uint8_t release[] = {0x80, 0xF0, 0x90, 0xF0, 0xA0, 0xF0, 0xB0, 0xF0, 0xC0, 0xF0, 0xD0, 0xF0, 0xE0, 0xF0};
    EXPECT_EQ(0, memcmp(ReleaseAllCommand, release, 14));
    // The synchronous tables are the 4-wire ones with the lines of bits 2 and 1 exchanged.
    auto swap21 = [](uint8_t p) { return uint8_t((p & 0x9) | ((p & 4) >> 1) | ((p & 2) << 1)); };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SyncFullStepTable[i], swap21(FullStepTable[i]));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(SyncHalfStepTable[i], swap21(HalfStepTable[i]));
}

// ---- units ---------------------------------------------------------------------------

TEST_F(Motion, ToStepsRoundsHalfAwayFromZeroAndWraps) {
    // The rows expect halves rounded away from zero, the product of value and coefficient wrapped
    // modulo 2^32 (4294967301 = 2^32 + 5 gives 5, -2147483649 gives 2147483647), and 0 for NaN and
    // for magnitudes like 1e30.
    SMotor& m = configure(0, {});
    struct Case {
        float coefficient;
        double value;
        int32_t steps;
    } cases[] = {
        {1.0f, 0.5, 1},          {1.0f, -0.5, -1},       {1.0f, 0.4999, 0},   {1.0f, 2.5, 3},
        {1.0f, -2.5, -3},        {1.0f, 0.0, 0},         {200.0f, 10.25, 2050}, {0.0f, 123.0, 0},
        {1.0f, 4294967301.0, 5}, {1.0f, -2147483649.0, 2147483647},
        {1.0f, std::numeric_limits<double>::quiet_NaN(), 0}, {1.0f, 1e30, 0}, {1.0f, -1e30, 0},
    };
    for (const Case& c : cases) {
        device->Config.MotorSlots[0].Coefficient = c.coefficient;
        // Every row reuses the same motor; only the coefficient in its record changes between
        // rows.
        EXPECT_EQ(m.ToSteps(c.value), c.steps) << c.value << " x " << c.coefficient;
    }
}

// The checked conversion agrees with ToSteps wherever the raw target (steps
// plus zero) is a 32-bit count, and refuses everything else.
TEST_F(Motion, CheckedToStepsRefusesWhatNamesNoPosition) {
    SMotor& m = configure(0, {});
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double big = std::numeric_limits<double>::max();
    // No row expects this count, so a refused row proves the output was left untouched.
    constexpr int32_t refused = 0x5EED;  // what the output holds when refused
    struct Case {
        float coefficient;
        int32_t zero;
        double value;
        int32_t steps;  // or `refused`
    } cases[] = {
        {1.0f, 0, 0.5, 1},
        {1.0f, 0, -2.5, -3},
        {200.0f, 0, 10.25, 2050},
        {0.0f, 0, 123.0, 0},
        {1.0f, 0, 2147483647.4, 2147483647},
        {1.0f, 0, 2147483647.5, refused},
        {1.0f, 0, -2147483648.4, INT32_MIN},
        {1.0f, 0, -2147483648.5, refused},
        {1.0f, 0, 4294967301.0, refused},  // ToSteps wraps this to 5
        {10.0f, 0, 214748364.7, 2147483647},
        {10.0f, 0, 214748364.8, refused},
        {1.0f, 0, nan, refused},
        {1.0f, 0, -nan, refused},
        {1.0f, 0, inf, refused},
        {1.0f, 0, -inf, refused},
        {1.0f, 0, 1e300, refused},
        {1.0f, 0, big, refused},
        {1.0f, 0, -big, refused},
        {0.0f, 0, inf, refused},  // 0 x inf is not a number
        {std::numeric_limits<float>::quiet_NaN(), 0, 1.0, refused},
        // The zero counts: the raw target must fit as well.
        {1.0f, 20, 2147483627.0, 2147483627},
        {1.0f, 20, 2147483628.0, refused},
        {1.0f, -20, -2147483628.0, -2147483628},
        {1.0f, -20, -2147483629.0, refused},
        {1.0f, -20, 2147483647.0, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " x " << c.coefficient << " + " << c.zero);
        device->Config.MotorSlots[0].Coefficient = c.coefficient;
        m.Zero = c.zero;
        // Preset so that a refused row, which expects `refused`, checks that CheckedToSteps wrote
        // nothing.
        int32_t steps = refused;
        EXPECT_EQ(m.CheckedToSteps(c.value, steps), c.steps != refused);
        EXPECT_EQ(steps, c.steps);
        if (c.steps != refused) {
            // An accepted row must match the unchecked conversion too, e.g. 214748364.7 times 10
            // rounds to 2147483647 both ways, while .8 gives 2147483648 and is refused.
            EXPECT_EQ(steps, m.ToSteps(c.value));
        }
    }
    m.Zero = 0;
    // A default-constructed motor has no record; the conversion succeeds with 0 and overwrites the
    // 7 in `steps`.
    SMotor unbound;
    int32_t steps = 7;
    EXPECT_TRUE(unbound.CheckedToSteps(7.0, steps)) << "no record: coefficient 0";
    EXPECT_EQ(steps, 0);
}

// Expected results: 7 steps over coefficient 2 give 3.5, while a coefficient of 0 or NaN and a
// motor with no record give 0.
TEST_F(Motion, ToUnits) {
    SMotor& m = configure(0, {});
    device->Config.MotorSlots[0].Coefficient = 2.0f;
    EXPECT_EQ(m.ToUnits(7), 3.5);
    device->Config.MotorSlots[0].Coefficient = 0.0f;
    EXPECT_EQ(m.ToUnits(7), 0.0);
    device->Config.MotorSlots[0].Coefficient = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(m.ToUnits(7), 0.0);
    SMotor unbound;
    EXPECT_EQ(unbound.ToUnits(7), 0.0);
    EXPECT_EQ(unbound.ToSteps(7.0), 0);
}

// ---- frames ----------------------------------------------------------------------------

struct FrameCase {
    const char* what;
    MotorParams params;
    int32_t from;
    int32_t to;
    int skipTicks;  // frames before the one checked (2-wire set-up)
    // The whole frame expected from the checked tick.
    std::vector<uint8_t> bytes;
};

// A failing row is shown by its description, not by its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.what; }

// Runs the fixture once per FrameCase row.
class Frames : public Motion, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, FirstStep) {
    const FrameCase& c = GetParam();
    MotorParams p = c.params;
    // Forced to 0 so that no row's bytes depend on a ramp, whatever its params say.
    p.accel = 0;
    SMotor& m = configure(0, p);
    // Setting both puts the motor at rest at `from`, so StartMove moves it from there; e.g. "half
    // step 7 to 8" starts at 7, aims at 20 and checks the first step only.
    m.Position = m.Target = c.from;
    ASSERT_TRUE(m.StartMove(c.to, false));
    double now = 1.0;
    std::vector<uint8_t> bytes;
    // Runs skipTicks + 1 ticks and keeps the last; the 2-wire step rows use skipTicks 1 to check
    // the 13-byte frame that follows the 5-byte set-up.
    for (int i = 0; i <= c.skipTicks; ++i) {
        bytes = tick(m, now);
        now = std::max(now + 0.001, m.NextStepTime);
    }
    EXPECT_EQ(bytes, c.bytes) << c.what;
}

// Each row's test name comes from rowName of its description.
INSTANTIATE_TEST_SUITE_P(
    PortBytes, Frames,
    ::testing::Values(
        FrameCase{"2-wire forward set-up, address 1", {.type = 0x01, .address = 1}, 0, 5, 0,
                  {0x88, 0x88, 0x88, 0x88, 0xF8}},
        FrameCase{"2-wire forward step, address 1", {.type = 0x01, .address = 1}, 0, 5, 1,
                  {0x88, 0x88, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x88, 0x88, 0x88, 0xF8}},
        FrameCase{"2-wire backward set-up, address 7", {.type = 0x44, .address = 7}, 0, -5, 0,
                  {0xEC, 0xEC, 0xEC, 0xEC, 0xFC}},
        FrameCase{"2-wire backward step, address 7", {.type = 0x44, .address = 7}, 0, -5, 1,
                  {0xEC, 0xEC, 0xEC, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xEC, 0xEC, 0xEC, 0xFC}},
        FrameCase{"4-wire full step to low bits 2, address 3", {.type = 0x85, .address = 3}, 1, 5, 0,
                  {0xA2, 0xA2, 0xF2}},
        FrameCase{"4-wire half step 7 to 8", {.type = 0x85, .address = 1, .halfSteps = true}, 7, 20, 0,
                  {0x88, 0x88, 0xF8}},
        FrameCase{"4-wire half step 0 to -1", {.type = 0xC8, .address = 2, .halfSteps = true}, 0, -20, 0,
                  {0x99, 0x99, 0xF9}},
        FrameCase{"synchronous full step 0 to 1", {.type = 0x2A, .address = 2}, 0, 4, 0, {0x92, 0x92, 0xF2}},
        FrameCase{"synchronous half step 1 to 2", {.type = 0x6D, .address = 4, .halfSteps = true}, 1, 9, 0,
                  {0xB2, 0xB2, 0xF2}},
        FrameCase{"synchronous half step -1 to -2", {.type = 0x2B, .address = 5, .halfSteps = true}, -1, -9, 0,
                  {0xC1, 0xC1, 0xF1}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return rowName(info.param.what); });

// ---- profiles -----------------------------------------------------------------------------

TEST_F(Motion, HundredStepProfile) {
    // With the defaults the ramp area is 100 ms: interval k of the acceleration is 100 / k ms for
    // steps 1 to 19, the cruise runs at 5 ms, and the deceleration mirrors the acceleration; e.g.
    // after step 3 the expected 33.3 ms is scheduled as 34.
    SMotor& m = configure(0, {});
    ASSERT_TRUE(m.StartMove(100, false));
    EXPECT_EQ(m.NextStepTime, 0.0);  // the first step at the first tick
    const Trace t = drive(*device, m);
    std::vector<double> want;
    for (int k = 1; k <= 19; ++k) want.push_back(100.0 / k);
    for (int k = 20; k <= 80; ++k) want.push_back(5.0);
    for (int k = 81; k <= 99; ++k) want.push_back(100.0 / (100 - k));
    want.push_back(0.0);  // step 100 ends the move in its own tick
    expectIntervals(t.intervals, want);
    EXPECT_EQ(m.Position, 100);
    EXPECT_EQ(m.Direction, 0);
    EXPECT_EQ(m.RampState, SMotor::Idle);
    // Exactly one notification, for slot 0.
    EXPECT_EQ(stoppedSlots, std::vector<int>{0});
}

// Too short to cruise: the intervals shrink to 100 / 5 = 20 ms at the middle step and grow again
// symmetrically.
TEST_F(Motion, TriangularTenStepProfile) {
    SMotor& m = configure(0, {});
    ASSERT_TRUE(m.StartMove(10, false));
    const Trace t = drive(*device, m);
    expectIntervals(t.intervals, {100, 50, 100.0 / 3, 25, 20, 25, 100.0 / 3, 50, 100, 0});
    EXPECT_EQ(m.Position, 10);
    EXPECT_EQ(stoppedSlots.size(), 1u);
}

// Automatic power-off is on, so the final pass is the arrival check sending the release pair; a
// backward move of 2 expects the same intervals as a forward one.
TEST_F(Motion, ShortMovesEndAtTheArrivalCheck) {
    struct Case {
        int32_t steps;
        std::vector<double> intervalsMs;
    } cases[] = {{1, {100}}, {2, {100, 50}}, {-2, {100, 50}}};
    for (const Case& c : cases) {
        // Reconfiguring rewrites the record, and ClearState puts the motor back at 0 so a case
        // does not start where the previous one ended.
        SMotor& m = configure(0, {.autoRelease = true});
        m.ClearState();
        stoppedSlots.clear();
        ASSERT_TRUE(m.StartMove(c.steps, false));
        const Trace t = drive(*device, m);
        expectIntervals(t.intervals, [&] {
            auto v = c.intervalsMs;
            v.push_back(0.0);  // the arrival check sends the release pair
            return v;
        }());
        EXPECT_EQ(frame(), (std::vector<uint8_t>{0x80, 0xF0})) << c.steps;
        EXPECT_EQ(m.Position, c.steps);
        EXPECT_EQ(stoppedSlots.size(), 1u);
    }
}

// The single step happens at the first tick, then 99 silent ticks 1 ms apart; the move ends only
// at the tick 100 ms after the step.
TEST_F(Motion, OneStepMoveStopsAtFirstTickAHundredMsLater) {
    SMotor& m = configure(0, {});
    ASSERT_TRUE(m.StartMove(1, false));
    double now = 5.0;
    tick(m, now);
    EXPECT_EQ(m.Position, 1);
    for (int i = 1; i < 100; ++i) {
        now += 0.001;
        EXPECT_TRUE(tick(m, now).empty());
    }
    EXPECT_EQ(m.Direction, 1) << "still waiting before 100 ms";
    tick(m, now + 0.001);
    EXPECT_EQ(m.Direction, 0);
    EXPECT_EQ(stoppedSlots.size(), 1u);
}

// A 2-wire start sends a 5-byte set-up without stepping, then waits MaxStepTime (50 ms): 1.0 +
// 0.05 = 1.05, so 1.049 is still too early and 1.05 brings the first 13-byte step.
TEST_F(Motion, TwoWireSetUpThenFirstStepAfterMaxStepTime) {
    SMotor& m = configure(0, {.type = 0x01});
    ASSERT_TRUE(m.StartMove(3, false));
    EXPECT_EQ(tick(m, 1.0).size(), 5u);
    EXPECT_EQ(m.Position, 0);
    EXPECT_DOUBLE_EQ(m.NextStepTime, 1.05);
    EXPECT_TRUE(tick(m, 1.049).empty());
    EXPECT_EQ(tick(m, 1.05).size(), 13u);
    EXPECT_EQ(m.Position, 1);
}

// A start towards the current target raises a notification and nothing else; for a running motor
// it also leaves Position and Direction as they were.
TEST_F(Motion, StartWithCurrentTargetOnlyNotifies) {
    SMotor& m = configure(0, {});
    m.Position = m.Target = 40;
    EXPECT_TRUE(m.StartMove(40, false));
    EXPECT_EQ(stoppedSlots, std::vector<int>{0});
    EXPECT_EQ(m.Direction, 0);
    ASSERT_TRUE(m.StartMove(100, false));
    tick(m, 1.0);
    stoppedSlots.clear();
    const int32_t position = m.Position;
    EXPECT_TRUE(m.StartMove(100, false));
    EXPECT_EQ(stoppedSlots, std::vector<int>{0}) << "running motor, same target";
    EXPECT_EQ(m.Position, position);
    EXPECT_EQ(m.Direction, 1);
}

// Addresses 0 and 8 make StartMove fail, yet Target and Destination are written and no
// notification is raised.
TEST_F(Motion, UnplugedMotorCannotStartButKeepsItsTarget) {
    SMotor& m = configure(0, {.address = 0});
    EXPECT_FALSE(m.StartMove(25, false));
    EXPECT_EQ(m.Target, 25);
    EXPECT_EQ(m.Destination, 25);
    EXPECT_EQ(m.Direction, 0);
    EXPECT_TRUE(stoppedSlots.empty());
    configure(0, {.address = 8});
    EXPECT_FALSE(m.StartMove(30, false));
}

// Target and Destination both get Zero added: 10 + 200 = 210.
TEST_F(Motion, ZeroIsAddedToEveryTarget) {
    SMotor& m = configure(0, {});
    m.Zero = 200;
    m.Position = 200;
    m.Target = 200;
    ASSERT_TRUE(m.StartMove(10, false));
    EXPECT_EQ(m.Target, 210);
    EXPECT_EQ(m.Destination, 210);
    drive(*device, m);
    EXPECT_EQ(m.Position, 210);
}

// A target behind a cruising motor is met by a deceleration of RampCounter = accel = 20 more
// forward steps before it turns back.
TEST_F(Motion, TargetBehindDeceleratesThenReversesWithAFullRamp) {
    SMotor& m = configure(0, {});
    ASSERT_TRUE(m.StartMove(1000, false));
    double now = 1.0;
    while (m.RampState != SMotor::Cruising) {
        tick(m, now);
        now = std::max(now + 0.001, m.NextStepTime);
    }
    const int32_t turnFrom = m.Position;
    ASSERT_TRUE(m.StartMove(0, false));
    EXPECT_EQ(m.RampState, SMotor::Decelerating);
    EXPECT_EQ(m.RampCounter, 20);
    // 20 more steps forward while decelerating, then back to 0.
    Trace t = drive(*device, m, now);
    int32_t highest = turnFrom;
    for (int32_t p : t.positions) highest = std::max(highest, p);
    EXPECT_EQ(highest, turnFrom + 20);
    EXPECT_EQ(m.Position, 0);
    EXPECT_EQ(stoppedSlots.size(), 1u);
    // After the turn the reverse run starts at the next tick with the full ramp.
    const size_t turn = std::find(t.positions.begin(), t.positions.end(), highest) - t.positions.begin();
    EXPECT_EQ(t.intervals[turn], 0.0);
    EXPECT_NEAR(t.intervals[turn + 1] * 1000, 100.0, 1e-6);
}

TEST_F(Motion, TargetMovedAheadWhileDeceleratingPausesThenReaccelerates) {
    struct Case {
        int stepsDoneBeforeRetarget;
        double pauseMs;
    } cases[] = {{80, 55.0}, {99, 1005.0}};
    // Each row gives the pause (ms) expected after the tick that follows the retarget, before the
    // re-accelerated run goes on.
    for (const Case& c : cases) {
        SMotor& m = configure(0, {});
        m.ClearState();
        ASSERT_TRUE(m.StartMove(100, false));
        double now = 1.0;
        while (m.Position < c.stepsDoneBeforeRetarget) {
            tick(m, now);
            now = std::max(now + 0.001, m.NextStepTime);
        }
        ASSERT_EQ(m.RampState, SMotor::Decelerating);
        ASSERT_TRUE(m.StartMove(300, false));
        tick(m, now);
        EXPECT_EQ(m.RampState, SMotor::Accelerating);
        EXPECT_NEAR((m.NextStepTime - now) * 1000, c.pauseMs, 1e-6) << c.stepsDoneBeforeRetarget;
        // Starts at the due time so the pause itself is not counted again.
        drive(*device, m, m.NextStepTime);
        EXPECT_EQ(m.Position, 300);
    }
}

// A stop while cruising keeps accel more steps: 300 + 20 = 320, which DestinationValue gives in
// units as 320 / 10 = 32.
TEST_F(Motion, StopWhileCruisingMakesExactlyAccelMoreSteps) {
    SMotor& m = configure(0, {});
    device->Config.MotorSlots[0].Coefficient = 10.0f;
    ASSERT_TRUE(m.StartMove(1000, false));
    double now = 1.0;
    while (m.Position < 300) {
        tick(m, now);
        now = std::max(now + 0.001, m.NextStepTime);
    }
    m.Stop();
    EXPECT_EQ(m.Target, 320);
    EXPECT_DOUBLE_EQ(m.DestinationValue, 32.0);
    EXPECT_EQ(m.Destination, 1000) << "Stop leaves Destination";
    drive(*device, m, now);
    EXPECT_EQ(m.Position, 320);
    EXPECT_EQ(stoppedSlots.size(), 1u);
}

// At 90 the deceleration already ends on the target, so Stop leaves it at 100.
TEST_F(Motion, StopWhileDeceleratingOntoATargetAheadKeepsIt) {
    SMotor& m = configure(0, {});
    ASSERT_TRUE(m.StartMove(100, false));
    double now = 1.0;
    while (m.Position < 90) {
        tick(m, now);
        now = std::max(now + 0.001, m.NextStepTime);
    }
    m.Stop();
    EXPECT_EQ(m.Target, 100);
    drive(*device, m, now);
    EXPECT_EQ(m.Position, 100);
}

// A target behind the motor turns a move into a deceleration and then a run
// back; a stop on the way ends the move where the deceleration ends, with the
// ramp it had, and never turns.
TEST_F(Motion, StopWhileDeceleratingTowardsATurnEndsWhereTheDecelerationEnds) {
    struct Case {
        const char* what;
        MotorParams params;
        int stepsDecelerating;  // steps of the deceleration made before the stop
    } cases[] = {
        {"4-wire, at once", {}, 0},
        {"4-wire, half way", {}, 10},
        {"4-wire, one step before the turn", {}, 19},
        {"2-wire, half way", {.type = 0x01}, 10},
        {"block motor with automatic power-off", {.type = 0xC5, .autoRelease = true, .length = 100000}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SMotor& m = configure(0, c.params);
        m.ClearState();
        stoppedSlots.clear();
        ASSERT_TRUE(m.StartMove(1000, false));
        double now = 1.0;
        while (m.RampState != SMotor::Cruising) {
            tick(m, now);
            now = std::max(now + 0.001, m.NextStepTime);
        }
        const int32_t turn = m.Position + 20;  // where the motor would turn
        ASSERT_TRUE(m.StartMove(-3000, false));
        std::vector<double> intervals;
        // Each pass here jumps straight to the due time, so each tick makes one step of the
        // deceleration.
        for (int i = 0; i < c.stepsDecelerating; ++i) {
            tick(m, now);
            intervals.push_back(m.NextStepTime - now);
            now = m.NextStepTime;
        }
        m.Stop();
        EXPECT_EQ(m.Target, turn);
        EXPECT_DOUBLE_EQ(m.DestinationValue, turn);
        EXPECT_EQ(m.Destination, -3000) << "Stop leaves Destination";
        const Trace t = drive(*device, m, now);
        for (size_t i = 0; i < t.positions.size(); ++i) {
            // e.g. "half way": the first frame after the stop is at turn - 20 + 10 + 1, and each
            // later frame is one step further forward.
            EXPECT_EQ(t.positions[i], turn - 20 + c.stepsDecelerating + static_cast<int32_t>(i) + 1)
                << "forward only, one step a frame";
        }
        EXPECT_EQ(m.Position, turn);
        EXPECT_EQ(m.Direction, 0);
        EXPECT_EQ(m.RampState, SMotor::Idle);
        EXPECT_EQ(stoppedSlots, std::vector<int>{0});
        // The deceleration keeps its ramp: 20 x 5 ms / 19, ..., / 1.
        intervals.insert(intervals.end(), t.intervals.begin(), t.intervals.end());
        std::vector<double> want;
        for (int k = 19; k >= 1; --k) want.push_back(100.0 / k);
        want.push_back(0.0);
        // The block motor's last frame holds three bytes of the final step followed by the release
        // pair.
        if (c.params.autoRelease) {
            const std::vector<uint8_t> bytes = frame();
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3, bytes.end()), (std::vector<uint8_t>{0x80, 0xF0}))
                << "the release pair after the last step";
        }
        // The intervals from before and after the stop together must form one uninterrupted ramp
        // down.
        expectIntervals(intervals, want);
    }
}

// At rest Stop leaves Target alone and only reports the position in units: (48 - 8) / 4 = 10.
TEST_F(Motion, StopOfAnIdleMotorOnlySetsTheDestinationValue) {
    SMotor& m = configure(0, {});
    device->Config.MotorSlots[0].Coefficient = 4.0f;
    m.Position = m.Target = 48;
    m.Zero = 8;
    m.Stop();
    EXPECT_EQ(m.Target, 48);
    EXPECT_DOUBLE_EQ(m.DestinationValue, 10.0);
}

// With Length 1000 the move ends inside 0 to 1000: the move to 1200 finishes at 1000 with Target
// and Destination set to 1000, and the move to -50 finishes at 0.
TEST_F(Motion, BlockMotorClampsAtTheEndOfADeceleration) {
    struct Case {
        const char* what;
        int32_t from, to, position, target, destination;
    } cases[] = {
        {"beyond the upper end", 0, 1200, 1000, 1000, 1200},
        {"below the lower end", 100, -50, 0, 0, 0},
        {"inside the travel", 100, 700, 700, 700, 700},
    };
    for (const Case& c : cases) {
        SMotor& m = configure(0, {.type = 0xC5, .length = 1000});
        m.ClearState();
        m.Position = m.Target = c.from;
        ASSERT_TRUE(m.StartMove(c.to, false));
        drive(*device, m);
        EXPECT_EQ(m.Position, c.position) << c.what;
        EXPECT_EQ(m.Target, c.target) << c.what;
        EXPECT_EQ(m.Destination, c.destination) << c.what;
    }
}

// A two-step move ends at the arrival check, so it may end at 1002, past Length 1000.
TEST_F(Motion, ArrivalCheckDoesNotClamp) {
    SMotor& m = configure(0, {.type = 0xC5, .length = 1000});
    m.Position = m.Target = 1000;
    ASSERT_TRUE(m.StartMove(1002, false));
    drive(*device, m);
    EXPECT_EQ(m.Position, 1002);
}

// For this type the move runs past Length to 1200.
TEST_F(Motion, NonBlockMotorIsNotClamped) {
    SMotor& m = configure(0, {.type = 0x85, .length = 1000});
    ASSERT_TRUE(m.StartMove(1200, false));
    drive(*device, m);
    EXPECT_EQ(m.Position, 1200);
}

// ---- stops --------------------------------------------------------------------------------

// A running motor stops at three places, each its own kind of stop: whether
// it powers the windings off (every row's motor has automatic power-off),
// whether a block motor is clamped to its travel (every row's move ends
// beyond Length 0), the ramp state it is left in, and one notification,
// raised by the pass that stops it.
struct StopCase {
    const char* name;
    int8_t accel;
    int32_t to;                      // a move from 0
    std::vector<int32_t> retargets;  // made after the third step
    std::vector<uint8_t> lastPass;   // the bytes of the pass that stops the motor
    int32_t position;                // where it stands after it
    uint8_t rampState;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public Motion, public ::testing::WithParamInterface<StopCase> {};

// Any retargets are made once, right after the tick at which Position first reads 3; the loop
// asserts that no notification comes before the stopping pass and gives up after 10000 passes.
TEST_P(Stops, PowerOffClampRampStateAndNotification) {
    const StopCase& c = GetParam();
    // Length 0 means any move ending beyond 0 is subject to clamping.
    SMotor& m = configure(0, {.type = 0xC5, .accel = c.accel, .autoRelease = true, .length = 0});
    ASSERT_TRUE(m.StartMove(c.to, false));
    double now = 1.0;
    bool retargeted = false;
    for (int pass = 0; m.Direction != 0 && pass < 10000; ++pass) {
        ASSERT_TRUE(stoppedSlots.empty()) << "notified before the stop, pass " << pass;
        tick(m, now);
        if (m.Position == 3 && !retargeted) {
            for (int32_t t : c.retargets) ASSERT_TRUE(m.StartMove(t, false));
            retargeted = true;
        }
        now = std::max(now + 0.001, m.NextStepTime);
    }
    ASSERT_EQ(m.Direction, 0);
    EXPECT_EQ(frame(), c.lastPass);
    EXPECT_EQ(m.Position, c.position);
    EXPECT_EQ(m.RampState, c.rampState);
    EXPECT_EQ(stoppedSlots, std::vector<int>{0});
}

// In the last row the move to 10 runs its deceleration and is then clamped back to 0, so the final
// frame holds a step and the release pair.
INSTANTIATE_TEST_SUITE_P(
    EveryStop, Stops,
    ::testing::Values(
        // A two-step move ends at the check before a step, a pass after its last step.
        StopCase{"AtTheArrivalCheck", 20, 2, {}, {0x80, 0xF0}, 2, SMotor::Idle},
        // The step reaches a target with nothing of a ramp left.
        StopCase{"WithNothingLeftToGoAfterOneStepWithoutARamp", 0, 1, {}, {0x84, 0x84, 0xF4}, 1, SMotor::Accelerating},
        StopCase{"WithNothingLeftToGoAtATargetSetWhileRunning", 0, 10, {0, 4}, {0x88, 0x88, 0xF8}, 4,
                 SMotor::Decelerating},
        StopCase{"AtTheEndOfTheDeceleration", 20, 10, {}, {0x82, 0x82, 0xF2, 0x80, 0xF0}, 0, SMotor::Idle}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// No ramp: every interval is the minimum step time, from the first step to
// the last, and the move ends as a ramp on its target does.
TEST_F(Motion, AccelZeroRunsAtTheMinimumStepTime) {
    struct Case {
        uint16_t minMs;
        int32_t steps;
    } cases[] = {{4, 30}, {20, 7}, {1, 3}, {0, 10}};
    // With minMs 0 each step is due at once, so every expected interval is 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minMs << " ms, " << c.steps << " steps");
        SMotor& m = configure(0, {.accel = 0, .minMs = c.minMs, .autoRelease = true});
        m.ClearState();
        stoppedSlots.clear();
        ASSERT_TRUE(m.StartMove(c.steps, false));
        const Trace t = drive(*device, m);
        // steps - 1 intervals of minMs and then the 0 of the final step.
        std::vector<double> want(static_cast<size_t>(c.steps) - 1, c.minMs);
        want.push_back(0.0);
        if (c.minMs == 0) std::fill(want.begin(), want.end(), 0.0);
        expectIntervals(t.intervals, want);
        EXPECT_EQ(m.Position, c.steps);
        EXPECT_EQ(stoppedSlots.size(), 1u);
        // Five bytes: three for the last step and the two of the release pair.
        EXPECT_EQ(frame().size(), 5u) << "the last step and the release pair";
    }
}

// A retarget from about 20 back to 5 with no ramp must turn and arrive within 1000 ticks, stepping
// every 2 ms up to the final step.
TEST_F(Motion, AccelZeroRetargetBehindTurnsAndArrives) {
    SMotor& m = configure(0, {.accel = 0, .minMs = 2});
    ASSERT_TRUE(m.StartMove(50, false));
    const double now = ticks(m, 1.0, 20);
    ASSERT_TRUE(m.StartMove(5, false));
    const Trace t = drive(*device, m, now, 1000);
    EXPECT_LT(t.ticks, 1000) << "no runaway";
    EXPECT_EQ(m.Position, 5);
    EXPECT_EQ(m.Direction, 0);
    for (size_t i = 0; i + 1 < t.intervals.size(); ++i) EXPECT_NEAR(t.intervals[i], 0.002, 1e-9) << i;
}

// Without a ramp a stop leaves no steps to run down, so Target becomes the current position 10.
TEST_F(Motion, AccelZeroStopEndsAtTheNextStep) {
    SMotor& m = configure(0, {.accel = 0, .minMs = 3});
    ASSERT_TRUE(m.StartMove(50, false));
    double now = ticks(m, 1.0, 10);
    m.Stop();
    EXPECT_EQ(m.Target, 10);
    drive(*device, m, now);
    EXPECT_EQ(m.Position, 10);
    ASSERT_TRUE(m.StartMove(50, false));
    now = ticks(m, now, 5);
    // The stop right after turning keeps the motor at 15 instead of taking it back towards 0.
    ASSERT_TRUE(m.StartMove(0, false));  // behind: it turns at once
    m.Stop();
    drive(*device, m, now);
    EXPECT_EQ(m.Position, 15) << "no step back";
}

// Without a ramp, a target moved behind and then ahead again leaves the motor
// decelerating with no ramp to run down: a stop in the pass after it reaches
// that target ends the move there, instead of sending it on for ever.
TEST_F(Motion, AccelZeroStopRightAfterArrivingEndsThere) {
    SMotor& m = configure(0, {.accel = 0, .minMs = 5});
    ASSERT_TRUE(m.StartMove(50, false));
    double now = ticks(m, 1.0, 20);
    ASSERT_TRUE(m.StartMove(5, false));
    ASSERT_TRUE(m.StartMove(30, false));
    // One tick per iteration until it stands at 30, capped at 100 ticks.
    for (int i = 0; m.Position != 30 && i < 100; ++i) now = ticks(m, now, 1);
    ASSERT_EQ(m.Position, 30);
    ASSERT_NE(m.Direction, 0) << "the arrival check is a pass away";
    m.Stop();
    EXPECT_EQ(m.Target, 30);
    const Trace t = drive(*device, m, now, 1000);
    EXPECT_EQ(m.Position, 30);
    EXPECT_EQ(m.Direction, 0);
    EXPECT_EQ(stoppedSlots, std::vector<int>{0});
}

// -100 is taken as 127: RampCounter 127 and RampArea 127 x 2 ms.
TEST_F(Motion, NegativeAccelIsTakenAs127) {
    SMotor& m = configure(0, {.accel = -100, .minMs = 2});
    ASSERT_TRUE(m.StartMove(1000, false));
    EXPECT_EQ(m.RampCounter, 127);
    EXPECT_DOUBLE_EQ(m.RampArea, 127 * 0.002);
    drive(*device, m);
    EXPECT_EQ(m.Position, 1000);
}

// With Length 1000 the block motor's target becomes 1100 below its position, 300 - 1100; the 0x85
// motor in slot 1 stays at rest with target 0.
TEST_F(Motion, InitializeDrivesBlockMotorsTowardsTheLowerEnd) {
    SMotor& m = configure(0, {.type = 0xC5, .length = 1000});
    m.Position = m.Target = 300;
    m.Zero = 0;
    m.Initialize();
    EXPECT_EQ(m.Target, 300 - 1100);
    SMotor& other = configure(1, {.type = 0x85, .address = 2, .length = 1000});
    other.Initialize();
    EXPECT_EQ(other.Direction, 0);
    EXPECT_EQ(other.Target, 0);
}

// Hold is set by a start from standstill that asks for it, kept by a retarget of the running
// motor, and cleared by another motor's start from standstill without it.
TEST_F(Motion, StartFromStandstillWritesHold) {
    SMotor& a = configure(0, {});
    SMotor& b = configure(1, {.address = 2});
    ASSERT_TRUE(a.StartMove(10, true));
    EXPECT_TRUE(device->Hold);
    ASSERT_TRUE(a.StartMove(20, false));  // a retarget leaves it
    EXPECT_TRUE(device->Hold);
    ASSERT_TRUE(b.StartMove(10, false));
    EXPECT_FALSE(device->Hold);
}

TEST_F(Motion, AppendCommandTakesWholeFramesOnly) {
    const uint8_t frame13[13] = {0x88};
    // The frame is 0x88 followed by twelve zero bytes; 19 of them make 247 bytes.
    for (int i = 0; i < 19; ++i) device->AppendCommand(frame13, 13);  // 247 bytes
    EXPECT_EQ(device->CommandLength, 247u);
    device->AppendCommand(frame13, 13);
    // 247 + 13 = 260 does not fit, while 247 + 8 = 255 below does, so the buffer takes 255 bytes
    // but not 260.
    EXPECT_EQ(device->CommandLength, 247u) << "a frame that does not fit is dropped";
    const uint8_t frame8[8] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    device->AppendCommand(frame8, 8);
    EXPECT_EQ(device->CommandLength, 255u);
    device->ClearCommands();
    EXPECT_EQ(device->CommandLength, 0u);
    // ClearCommands zeroes the whole buffer, not just its length.
    for (uint8_t b : device->Commands) ASSERT_EQ(b, 0);
}

// Only the address 3 slot queues a pair: its channel byte, ChannelTable[3 - 1], then 0xF0; the
// address 0 slot adds nothing.
TEST_F(Motion, QueueReleaseOnlyForAddressesOneToSeven) {
    configure(0, {.address = 3});
    configure(1, {.address = 0});
    device->QueueRelease(0);
    device->QueueRelease(1);
    EXPECT_EQ(frame(), (std::vector<uint8_t>{0xA0, 0xF0}));
}

// The motion state moves and clears as a whole; the binding to the slot stays.
TEST_F(Motion, MoveStateAndClearStateTakeTheWholeMotionState) {
    SMotor& a = configure(0, {});
    SMotor& b = configure(1, {.address = 2});
    // The base part is filled by name and the rest by position, in the order the comment below
    // lists.
    const MotorMotion state{{.Position = 12,
                             .Target = 13,
                             .Destination = 14,
                             .RampCounter = 15,
                             .RampState = SMotor::Cruising,
                             .PrepareStep = true,
                             .Direction = -1,
                             .NextStepTime = 16.5},
                            // ChannelCode, Zero, RampArea, RampLength, MaxStepTime, MinStepTime, DestinationValue
                            0x90, 5, 0.25, 17.0, 0.05, 0.005, 2.5};
    b.Motion() = state;
    // Only the motion state is copied; Slot, Owner and Config stay those of `a`.
    a.MoveStateFrom(b);
    EXPECT_TRUE(a.Motion() == state);
    EXPECT_EQ(a.Position, 12);
    EXPECT_EQ(a.Slot, 0) << "the binding stays";
    EXPECT_EQ(a.Owner, device.get());
    EXPECT_EQ(a.Config, &device->Config.MotorSlots[0]);
    b.ClearState();
    EXPECT_TRUE(b.Motion() == MotorMotion{});
    EXPECT_EQ(b.Position, 0);
    EXPECT_EQ(b.Slot, 1);
    EXPECT_EQ(b.Config, &device->Config.MotorSlots[1]);
    // A new motor's state is all zero, over whatever its memory held.
    alignas(SMotor) unsigned char memory[sizeof(SMotor)];
    std::memset(memory, 0xA5, sizeof memory);
    // Placement new over bytes filled with 0xA5 shows that the constructor itself zeroes the
    // motion state.
    const SMotor* fresh = new (memory) SMotor;
    EXPECT_TRUE(fresh->Motion() == MotorMotion{});
}

// ---- passes of the real timer --------------------------------------------------------------

// Passes 1 ms apart whose clock readings come late by up to 0.45 ms, a
// different amount each time, as the timer's do: the motor keeps every
// interval of its ramp in whole ticks (rounded up) and cruises at exactly its
// minimum step time.
TEST_F(Motion, IntervalsAreWholeTicksHoweverLateEachPassReadsTheClock) {
    for (uint16_t minMs : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "MinStepTime " << minMs << " ms");
        SMotor& m = configure(0, {.accel = 20, .minMs = minMs});
        m.ClearState();
        ASSERT_TRUE(m.StartMove(300, false));
        // A linear congruential generator with a fixed seed gives the same lateness sequence, 0 to
        // 449 microseconds, on every run.
        unsigned seed = 7;
        std::vector<long> stepPasses;
        for (long k = 0; m.Direction != 0 && k < 100000; ++k) {
            seed = seed * 1103515245u + 12345u;
            const double late = (seed >> 16) % 450 * 1e-6;
            // A clock of many days' seconds, as a real one reads.
            if (!tick(m, 987654.321 + k * 0.001 + late).empty()) stepPasses.push_back(k);
        }
        // The move is 300 steps long and each stepping pass sends one frame, so exactly 300 passes
        // must send bytes.
        ASSERT_EQ(stepPasses.size(), 300u);
        const double rampMs = 20.0 * minMs;
        for (size_t i = 1; i < stepPasses.size(); ++i) {
            const int k = static_cast<int>(i);  // the step after which the interval runs
            // Expected interval after step k: rampMs / k while accelerating, minMs up to step 280,
            // then rampMs / (300 - k); e.g. minMs 4 gives rampMs 80, so after step 3 the 26.7 ms
            // is 27 passes.
            const double ms = k < 20 ? rampMs / k : k <= 280 ? minMs : rampMs / (300 - k);
            EXPECT_EQ(stepPasses[i] - stepPasses[i - 1], static_cast<long>(std::ceil(ms - 1e-9))) << "after step " << k;
        }
    }
}

}  // namespace
