// Motor queries through the exports: lookups by name, the type and its
// name, the record, and positions against the zero.
#include <cstdint>
#include <cstring>

#include "fixture.h"

namespace {

using QueryTest = ExportsTest;

// "A" on device 0 slot 1 and on device 2 slot 0, not on device 1.
TEST_F(QueryTest, GetIndexFindsMotorsByNameAndOptionallyBySerial) {
    Plug("S0");
    Plug("S1");
    Plug("S2");
    ASSERT_EQ(k.RefreshDevices(), 3);
    ASSERT_EQ(AddMotor(0, MotorRecord("B", 1)), 0);
    ASSERT_EQ(AddMotor(0, MotorRecord("A", 2)), 1);
    ASSERT_EQ(AddMotor(1, MotorRecord("C", 1)), 0);
    ASSERT_EQ(AddMotor(2, MotorRecord("A", 1)), 0);

    constexpr unsigned untouched = 99;
    struct Case {
        const char* name;
        const char* serial;
        int n;
        int result;
        unsigned dev, motor;
    };
    const Case cases[] = {
        {"A", nullptr, -1, 2, 0, 1},  // the number of matches, the first in the outputs
        {"A", nullptr, 1, 1, 2, 0},   // match number 1
        {"A", nullptr, 0, 0, 0, 1},   // match number 0: the result reads as "not found"
        {"A", nullptr, 5, 2, 0, 1},   // no match number 5
        {"A", "S2", -1, 1, 2, 0},
        {"A", "S1", -1, 0, untouched, untouched},
        {"Z", nullptr, -1, 0, untouched, untouched},
        {"C", "S1", 3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " serial " << (c.serial ? c.serial : "(null)") << " n " << c.n);
        unsigned dev = untouched, motor = untouched;
        EXPECT_EQ(k.SM_GetIndex(&dev, &motor, c.name, c.serial, c.n), c.result);
        EXPECT_EQ(dev, c.dev);
        EXPECT_EQ(motor, c.motor);
    }

    // The SMN_ functions act on the first match in device order.
    ASSERT_TRUE(k.SMN_Move("A", 1.5, false, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 1), 1.5);
    EXPECT_DOUBLE_EQ(k.SMN_GetTarget("A"), 1.5);
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(2, 0), 0.0);
    ASSERT_TRUE(WaitStopped(0, 1));
}

TEST_F(QueryTest, TypeCodesComeSignExtendedWithTheirNames) {
    Plug("S0");
    ASSERT_EQ(k.RefreshDevices(), 1);
    SMotorInfo four = MotorRecord("F", 1);
    SMotorInfo block = MotorRecord("B", 2);
    block.Type = 0xC5;
    SMotorInfo two = MotorRecord("T", 3);
    two.Type = 0x01;
    SMotorInfo unknown = MotorRecord("U", 4);
    unknown.Type = 0x99;
    for (const SMotorInfo& info : {four, block, two, unknown}) ASSERT_GE(AddMotor(0, info), 0);

    struct Case {
        unsigned slot;
        int code;
        const char* name;
    };
    for (const Case& c : {Case{0, -123, "X (4wires)"}, Case{1, -59, "X block (4wires)"}, Case{2, 1, "X (2wires)"},
                          Case{3, -103, "???"}}) {
        char buf[32];
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(k.SM_GetType(0, c.slot, buf, sizeof buf), c.code) << c.name;
        EXPECT_STREQ(buf, c.name);
    }

    // A short buffer gets the first len characters and no terminator.
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(k.SM_GetType(0, 0, buf, 4), -123);
    EXPECT_EQ(std::string(buf, 5), "X (4z");
    // No room for the name: the code alone, nothing written (-1 means failure).
    for (int len : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(len);
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(k.SM_GetType(0, 0, buf, len), -123);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'z'));
    }
    EXPECT_EQ(k.SM_GetType(0, 1, nullptr, 0), -59);
    EXPECT_EQ(k.SM_GetType(0, 9, nullptr, 0), -1) << "a bad motor still fails";
}

TEST_F(QueryTest, TypeNamesByLowByte) {
    struct Case {
        int code;
        const char* name;
    };
    for (const Case& c : {Case{0x185, "X (4wires)"}, Case{0x85, "X (4wires)"}, Case{0x99, "???"}, Case{0, "None"},
                          Case{0x6D, "R block (synchron)"}, Case{-1, "???"}}) {
        const char* name = nullptr;
        EXPECT_EQ(k.INF_GetMTypeName(c.code, &name), static_cast<int>(std::strlen(c.name))) << c.code;
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.code;
    }
}

TEST_F(QueryTest, GetInfoReportsTheRecordWithLivePositionAndZero) {
    Plug("S0");
    Plug("S1");
    ASSERT_EQ(k.RefreshDevices(), 2);
    SMotorInfo stored = MotorRecord("Lift", 3);
    stored.Length = 1234;
    stored.HalfSteps = 1;
    stored.AutoRelease = 1;
    stored.StartPosition = 7.5f;
    stored.PositionValue = 99.0f;  // not reported: the live position is
    stored.ZeroValue = 42.0f;
    ASSERT_EQ(AddMotor(0, stored), 0);
    ASSERT_EQ(AddMotor(1, MotorRecord("P", 1)), 0);
    ASSERT_EQ(AddMotor(1, MotorRecord("Q", 2)), 1);

    // Position 100 steps, zero 20 steps, coefficient 10.
    ASSERT_TRUE(k.SMN_StepMove("Lift", 20, false));
    ASSERT_TRUE(WaitStopped(0, 0));
    ASSERT_TRUE(k.SM_SetZero(0, 0));
    ASSERT_TRUE(k.SMN_StepMove("Lift", 80, false));
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_DOUBLE_EQ(k.SM_GetPosition(0, 0), 8.0);
    EXPECT_DOUBLE_EQ(k.SM_GetRealPosition(0, 0), 10.0);
    EXPECT_DOUBLE_EQ(k.SM_GetZero(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(k.SM_GetTarget(0, 0), 8.0);

    // Multi-byte fields are read by value (+): the record is packed, a
    // reference to them would be misaligned.
    SMotorInfo info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(k.SM_GetInfo(0, 0, &info));
    EXPECT_EQ(info.Address, 3);
    EXPECT_EQ(info.Type, 0x85);
    EXPECT_EQ(+info.Length, 1234);
    EXPECT_EQ(+info.Coefficient, 10.0f);
    EXPECT_EQ(info.Accel, 2);
    EXPECT_EQ(+info.MinStepTime, 1);
    EXPECT_EQ(+info.MaxStepTime, 1);
    EXPECT_EQ(info.HalfSteps, 1);
    EXPECT_EQ(info.AutoRelease, 1);
    EXPECT_EQ(+info.StartPosition, 7.5f);
    EXPECT_EQ(+info.PositionValue, 10.0f);
    EXPECT_EQ(+info.ZeroValue, 2.0f);
    EXPECT_EQ(std::string(info.MotorName, 5), std::string("Lift\0", 5));
    EXPECT_EQ(std::string(info.MotorName + 5, 5), "ZZZZZ") << "the caller's bytes after the terminator stay";

    // Global numbering: device 0's slots, then device 1's.
    EXPECT_EQ(k.SM_GetCountInAll(), 3u);
    ASSERT_TRUE(k.SM_GetInfoInAll(2, &info));
    EXPECT_STREQ(info.MotorName, "Q");
    ASSERT_TRUE(k.SM_GetInfoInAll(0, &info));
    EXPECT_STREQ(info.MotorName, "Lift");
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_FALSE(k.SM_GetInfoInAll(3, &info));
    EXPECT_EQ(info.Address, 0x5A);

    // The motion the bus saw: 100 half steps forward.
    const ftsim::ChannelMotion channel = Decode("S0", ftsim::Stepping::Half)[3];
    EXPECT_EQ(channel.position, 100);
    EXPECT_EQ(channel.steps.size(), 100u);
}

// A file may hold a name of 10 characters without its terminator: the name
// is its first 9, reported terminated within the 10 bytes, and found by them.
TEST_F(QueryTest, ANameWithoutTerminatorInTheFileComesTerminatedWithinItsTenBytes) {
    Plug("S0");
    // The record as a file holds it: slot 0 at offset 15, its name at 17.
    std::vector<uint8_t> file(289, 0);
    SMotorInfo record = MotorRecord("", 1);
    std::memcpy(record.MotorName, "0123456789", 10);
    std::memcpy(&file[15], &record, sizeof record);
    fs::create_directories(run / "configs");
    std::ofstream(run / "configs" / "S0.hws", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_EQ(k.RefreshDevices(), 1);
    ASSERT_EQ(k.SM_GetCount(0), 1);

    SMotorInfo info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(k.SM_GetInfo(0, 0, &info));
    EXPECT_EQ(std::string(info.MotorName, 10), std::string("012345678\0", 10));
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(k.SM_GetInfoInAll(0, &info));
    EXPECT_EQ(std::string(info.MotorName, 10), std::string("012345678\0", 10));

    unsigned dev = 9, motor = 9;
    EXPECT_EQ(k.SM_GetIndex(&dev, &motor, "012345678", nullptr, -1), 1);
    EXPECT_EQ(dev, 0u);
    EXPECT_EQ(motor, 0u);
    EXPECT_EQ(k.SM_GetIndex(&dev, &motor, "0123456789", nullptr, -1), 0);
    EXPECT_EQ(k.SMN_IsRunning("012345678"), 0);
}

TEST_F(QueryTest, ZeroCoefficientGivesZeroPositions) {
    Plug("S0");
    ASSERT_EQ(k.RefreshDevices(), 1);
    ASSERT_EQ(AddMotor(0, MotorRecord("M", 1, 0.0f)), 0);
    ASSERT_TRUE(k.SMN_StepMove("M", 30, false));
    ASSERT_TRUE(WaitStopped(0, 0));
    EXPECT_EQ(Decode("S0")[1].position, 30);
    EXPECT_EQ(k.SM_GetPosition(0, 0), 0.0);
    EXPECT_EQ(k.SM_GetRealPosition(0, 0), 0.0);
    EXPECT_EQ(k.SM_GetTarget(0, 0), 0.0);
    SMotorInfo info;
    ASSERT_TRUE(k.SM_GetInfo(0, 0, &info));
    EXPECT_EQ(+info.PositionValue, 0.0f);
    EXPECT_EQ(+info.ZeroValue, 0.0f);
}

}  // namespace
