// The port-log decoder on known frames, generated sequences and malformed input.
#include <gtest/gtest.h>

#include <sstream>

#include "ftdecode.h"

namespace {

using ftsim::Decode;
using ftsim::DecodeOptions;
using ftsim::PortWrite;
using ftsim::Stepping;

std::vector<uint8_t> Hex(const std::string& text) {
    std::istringstream in(text);
    std::vector<uint8_t> bytes;
    std::string b;
    while (in >> b) bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return bytes;
}

std::vector<PortWrite> OneWrite(const std::string& hex, uint64_t t = 1000) {
    return {PortWrite{t, Hex(hex)}};
}

std::vector<int> Directions(const ftsim::ChannelMotion& m) {
    std::vector<int> d;
    for (const ftsim::Step& s : m.steps) d.push_back(s.direction);
    return d;
}

constexpr const char* kForward1 = "88 88 88 80 80 80 80 80 80 88 88 88 F8";
constexpr const char* kBackward7 = "EC EC EC E4 E4 E4 E4 E4 E4 EC EC EC FC";
constexpr const char* kReleaseAll = "80 F0 90 F0 A0 F0 B0 F0 C0 F0 D0 F0 E0 F0";

struct FrameCase {
    const char* name;
    const char* hex;
    int address;
    Stepping stepping;  // given; Auto lets the decoder infer
    int32_t start;
    std::vector<int> directions;
    int32_t position;
    Stepping decodedAs;
};

TEST(Decoder, KnownFrames) {
    const FrameCase cases[] = {
        {"2-wire forward step, address 1", kForward1, 1, Stepping::Auto, 0, {+1}, 1,
         Stepping::TwoWire},
        {"2-wire backward step, address 7", kBackward7, 7, Stepping::Auto, 0, {-1}, -1,
         Stepping::TwoWire},
        {"2-wire step from a start position", kForward1, 1, Stepping::TwoWire, 41, {+1}, 42,
         Stepping::TwoWire},
        {"2-wire set-up alone, address 7", "EC EC EC EC FC", 7, Stepping::Auto, 0, {}, 0,
         Stepping::TwoWire},
        {"4-wire full step up to index 2", "A2 A2 F2", 3, Stepping::Full, 1, {+1}, 2,
         Stepping::Full},
        {"4-wire full step down to index 2", "A2 A2 F2", 3, Stepping::Full, 3, {-1}, 2,
         Stepping::Full},
        {"half step 7 to 8", "88 88 F8", 1, Stepping::Half, 7, {+1}, 8, Stepping::Half},
        {"half step 0 to -1", "89 89 F9", 1, Stepping::Half, 0, {-1}, -1, Stepping::Half},
        {"synchronous half step 0 to 1", "8A 8A FA", 1, Stepping::SyncHalf, 0, {+1}, 1,
         Stepping::SyncHalf},
        {"inferred: only the full table steps 0 to 1 with 04", "94 94 F4", 2, Stepping::Auto, 0,
         {+1}, 1, Stepping::Full},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeOptions opt;
        opt[c.address] = {c.stepping, c.start};
        const auto d = Decode(OneWrite(c.hex, 777), opt);
        EXPECT_TRUE(d.ok()) << ftsim::Summary(d);
        const auto& m = d[c.address];
        EXPECT_EQ(m.stepping, c.decodedAs);
        EXPECT_EQ(Directions(m), c.directions);
        EXPECT_EQ(m.position, c.position);
        EXPECT_EQ(m.frames, 1u);
        EXPECT_FALSE(m.released);
        for (const auto& s : m.steps) EXPECT_EQ(s.time_ns, 777u);
        for (int a = 1; a <= 7; ++a)
            if (a != c.address) {
                EXPECT_EQ(d[a].frames, 0u) << a;
            }
    }
}

TEST(Decoder, SetUpCarriesItsDirection) {
    const auto d = Decode({{10, Hex("EC EC EC EC FC")}, {20, Hex(kBackward7)}});
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d[7].setups.size(), 1u);
    EXPECT_EQ(d[7].setups[0].direction, -1);
    EXPECT_EQ(d[7].setups[0].time_ns, 10u);
    ASSERT_EQ(d[7].steps.size(), 1u);
    EXPECT_EQ(d[7].steps[0].time_ns, 20u);
}

TEST(Decoder, ReleaseAllSwitchesEveryChannelOff) {
    const auto d = Decode(OneWrite(kReleaseAll));
    ASSERT_TRUE(d.ok()) << ftsim::Summary(d);
    for (int a = 1; a <= 7; ++a) {
        EXPECT_TRUE(d[a].released) << a;
        EXPECT_EQ(d[a].releases.size(), 1u) << a;
        EXPECT_TRUE(d[a].steps.empty()) << a;
    }
}

TEST(Decoder, OnlyAReleaseLastMeansWindingsOff) {
    const auto off = Decode({{1, Hex(kForward1)}, {2, Hex("80 F0")}});
    EXPECT_TRUE(off[1].released);
    const auto on = Decode({{1, Hex("80 F0")}, {2, Hex(kForward1)}});
    EXPECT_FALSE(on[1].released);
    EXPECT_EQ(on[1].position, 1);
}

// Frames several motors put into one write keep apart.
TEST(Decoder, ChannelsInOneWriteAreSeparated) {
    const auto d = Decode(OneWrite(std::string(kForward1) + " 94 94 F4 " + kBackward7 + " D0 F0"));
    ASSERT_TRUE(d.ok()) << ftsim::Summary(d);
    EXPECT_EQ(d[1].position, 1);
    EXPECT_EQ(d[2].position, 1);
    EXPECT_EQ(d[7].position, -1);
    EXPECT_TRUE(d[6].released);
}

// A motion written with each table's patterns, one step per write, is read back as that
// motion, and the table is found without being named.
TEST(Decoder, EveryCoilTableIsInferredFromAGeneratedMotion) {
    struct Table {
        Stepping stepping;
        std::vector<uint8_t> patterns;
    } tables[] = {
        {Stepping::Full, {0x08, 0x04, 0x02, 0x01}},
        {Stepping::Half, {0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09}},
        {Stepping::SyncFull, {0x08, 0x02, 0x04, 0x01}},
        {Stepping::SyncHalf, {0x08, 0x0A, 0x02, 0x06, 0x04, 0x05, 0x01, 0x09}},
    };
    const std::vector<int> motion = {+1, +1, +1, +1, +1, -1, -1, +1, -1, -1, -1, -1, -1, -1, -1};
    for (const Table& t : tables) {
        SCOPED_TRACE(ftsim::SteppingName(t.stepping));
        std::vector<PortWrite> log;
        int32_t pos = 0;
        const uint8_t mask = static_cast<uint8_t>(t.patterns.size() - 1);
        for (size_t i = 0; i < motion.size(); ++i) {
            pos += motion[i];
            const uint8_t p = t.patterns[static_cast<uint32_t>(pos) & mask];
            log.push_back({1000 * (i + 1), {static_cast<uint8_t>(0xB0 | p),
                                            static_cast<uint8_t>(0xB0 | p),
                                            static_cast<uint8_t>(0xF0 | p)}});
        }
        log.push_back({99999, Hex("B0 F0")});
        const auto d = Decode(log);
        ASSERT_TRUE(d.ok()) << ftsim::Summary(d);
        const auto& m = d[4];
        EXPECT_EQ(m.stepping, t.stepping);
        EXPECT_EQ(Directions(m), motion);
        EXPECT_EQ(m.position, pos);
        EXPECT_TRUE(m.released);
        for (size_t i = 0; i < m.steps.size(); ++i) EXPECT_EQ(m.steps[i].time_ns, 1000 * (i + 1));
    }
}

TEST(Decoder, TablesThatAgreeOnTheMotionAreAmbiguousButDecoded) {
    DecodeOptions opt;
    opt[1].start = 7;  // 08 is one step up from 7 in every table
    const auto d = Decode(OneWrite("88 88 F8"), opt);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d[1].stepping, Stepping::Auto);
    EXPECT_EQ(d[1].candidates.size(), 4u);
    EXPECT_EQ(d[1].position, 8);
}

TEST(Decoder, TablesThatDisagreeAreReportedNotGuessed) {
    DecodeOptions opt;
    opt[1].start = 5;  // 02: full step up to 6, or half step down to 4
    const auto d = Decode(OneWrite("82 82 F2"), opt);
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_NE(d.problems[0].what.find("ambiguous"), std::string::npos) << d.problems[0].what;
    EXPECT_TRUE(d[1].steps.empty());
    EXPECT_TRUE(d[1].lost);

    opt[1].stepping = Stepping::Half;
    const auto named = Decode(OneWrite("82 82 F2"), opt);
    EXPECT_TRUE(named.ok());
    EXPECT_EQ(named[1].position, 4);
}

struct BadCase {
    const char* name;
    const char* hex;
    Stepping stepping;  // of channel 1
    const char* says;   // part of the problem text
    int steps;          // steps still decoded on channel 1
};

TEST(Decoder, MalformedInputIsReported) {
    const std::string good = std::string(" ") + kForward1;
    const BadCase cases[] = {
        {"end byte of another pattern", "88 88 F4", Stepping::Auto, "unknown frame", 0},
        {"channels mixed in a frame", "80 90 F0", Stepping::Auto, "mixes channels", 0},
        {"frame not ended", "88 88", Stepping::Auto, "not ended", 0},
        {"end byte alone", "F0", Stepping::Auto, "without channel bytes", 0},
        {"bit 7 clear", "08 F0", Stepping::Auto, "bit 7 clear", 0},
        {"2-wire step with five low bytes", "88 88 88 80 80 80 80 80 88 88 88 F8", Stepping::Auto,
         "unknown frame", 0},
        {"2-wire step mixing directions", "88 88 88 84 84 84 84 84 84 88 88 88 F8",
         Stepping::Auto, "unknown frame", 0},
        {"coil pattern repeated", "88 88 F8", Stepping::Full, "not one full step", 0},
        {"coil pattern skipping a step", "84 84 F4 81 81 F1", Stepping::Full,
         "not one full step", 1},
        {"no table fits", "8F 8F FF", Stepping::Auto, "no coil table fits", 0},
        {"2-wire and coil on one channel", "84 84 F4 88 88 88 80 80 80 80 80 80 88 88 88 F8",
         Stepping::Auto, "mixes 2-wire and coil", 0},
        {"coil frame on a 2-wire channel", "84 84 F4", Stepping::TwoWire, "coil step frame", 0},
        {"2-wire frame on a coil channel", kForward1, Stepping::Full, "2-wire frame", 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeOptions opt;
        opt[1].stepping = c.stepping;
        const auto d = Decode(OneWrite(c.hex), opt);
        ASSERT_FALSE(d.ok());
        EXPECT_NE(d.problems[0].what.find(c.says), std::string::npos) << ftsim::Summary(d);
        EXPECT_EQ(d[1].steps.size(), static_cast<size_t>(c.steps)) << ftsim::Summary(d);
    }
}

// After a bad frame the rest of the write is still read: a lost frame must not hide
// the frames of other motors that follow it.
TEST(Decoder, ResumesAfterABadFrame) {
    for (const char* bad : {"88 88 F4", "08 F0", "F0", "90 80 F0"}) {
        SCOPED_TRACE(bad);
        const auto d = Decode(OneWrite(std::string(bad) + " " + kBackward7));
        EXPECT_EQ(d.problems.size(), 1u) << ftsim::Summary(d);
        EXPECT_EQ(d[7].position, -1);
    }
}

TEST(Decoder, FramesDoNotSpanWrites) {
    const auto d = Decode({{1, Hex("88 88 88 80 80 80")}, {2, Hex("80 80 80 88 88 88 F8")}});
    EXPECT_EQ(d.problems.size(), 2u) << ftsim::Summary(d);
    EXPECT_TRUE(d[1].steps.empty());
}

TEST(Decoder, EmptyWritesAndAnEmptyLogAreFine) {
    const auto d = Decode({{1, {}}, {2, {}}});
    EXPECT_TRUE(d.ok());
    for (int a = 1; a <= 7; ++a) EXPECT_EQ(d[a].frames, 0u);
    EXPECT_TRUE(Decode({}).ok());
}

// Fed one write at a time without keeping the steps, the decoder counts what the decode
// of the whole log keeps, problems included; a channel whose stepping is named hands out
// each step as it is decoded.
TEST(Decoder, FedWriteByWriteItCountsWhatAWholeLogDecodeKeeps) {
    const std::string f1 = kForward1, b7 = kBackward7;
    const std::vector<std::vector<PortWrite>> logs = {
        {{1, Hex("EC EC EC EC FC")}, {2, Hex(b7)}, {3, Hex(b7 + " 84 84 F4")}, {4, Hex("E0 F0")}},
        {{1, Hex("84 84 F4")}, {2, Hex("82 82 F2 08 F0")}, {3, Hex("81 81 F1 90 80 F0")}, {4, Hex("88 88 F8 80 F0")}},
        {{1, Hex("84 84 F4 " + f1)}, {2, Hex("8F 8F FF")}},  // mixed kinds; no table fits
        {{1, Hex("80 F0 88 88")}, {2, Hex("84 84 F4 81 81 F1")}},  // a skipped step
    };
    for (size_t l = 0; l < logs.size(); ++l) {
        for (Stepping stepping : {Stepping::Auto, Stepping::Full, Stepping::TwoWire}) {
            SCOPED_TRACE(testing::Message() << "log " << l << ", channel 1 " << ftsim::SteppingName(stepping));
            DecodeOptions opt;
            opt[1].stepping = stepping;
            opt[7].start = 3;
            const auto whole = Decode(logs[l], opt);
            ftsim::LogDecoder fed(opt, false);
            std::vector<ftsim::Step> handed;
            fed.OnStep([&](int address, const ftsim::Step& step) {
                if (address == 1) handed.push_back(step);
            });
            for (const PortWrite& w : logs[l]) fed.Add(w);
            const auto counted = fed.Finish();
            ASSERT_EQ(counted.problems.size(), whole.problems.size()) << ftsim::Summary(whole);
            for (size_t i = 0; i < whole.problems.size(); ++i) {
                EXPECT_EQ(counted.problems[i].what, whole.problems[i].what);
                EXPECT_EQ(counted.problems[i].record, whole.problems[i].record);
                EXPECT_EQ(counted.problems[i].offset, whole.problems[i].offset);
            }
            EXPECT_EQ(ftsim::Summary(counted), ftsim::Summary(whole));
            for (int a = 1; a <= 7; ++a) {
                const auto& c = counted[a];
                const auto& w = whole[a];
                EXPECT_TRUE(c.steps.empty());
                EXPECT_EQ(c.stepCount, w.steps.size()) << a;
                EXPECT_EQ(c.position, w.position) << a;
                EXPECT_EQ(c.stepping, w.stepping) << a;
                EXPECT_EQ(c.candidates, w.candidates) << a;
                EXPECT_EQ(c.lost, w.lost) << a;
                EXPECT_EQ(c.setups.size(), w.setups.size()) << a;
                EXPECT_EQ(c.releases.size(), w.releases.size()) << a;
            }
            if (stepping != Stepping::Auto) {
                ASSERT_EQ(handed.size(), whole[1].steps.size());
                for (size_t i = 0; i < handed.size(); ++i) {
                    EXPECT_EQ(handed[i].position, whole[1].steps[i].position);
                    EXPECT_EQ(handed[i].record, whole[1].steps[i].record);
                }
            } else {
                EXPECT_TRUE(handed.empty()) << "an inferred table is known only at the end";
            }
        }
    }
}

}  // namespace
