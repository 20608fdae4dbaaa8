// The ftsim tool: its arguments and what it does to the bus.
#include "bus_fixture.h"
#include "ftdecode.h"
#include "spawn.h"

#ifdef FTSIM_TOOL

namespace {

// Each run's stdin, stdout and stderr pass through files in a scratch folder that sits beside the
// bus folder.
class Tool : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        scratch_ = bus_ + "-scratch";
        std::filesystem::create_directory(scratch_);
    }
    void TearDown() override {
        std::error_code ec;
        // Uses the error_code overload, so a scratch folder that is already gone does not throw.
        std::filesystem::remove_all(scratch_, ec);
        BusTest::TearDown();
    }
    spawn_util::RunResult Run(std::vector<std::string> args) {
        return spawn_util::Run(FTSIM_TOOL, std::move(args), bus_, scratch_);
    }
    std::string scratch_;
};

// Every case must exit with 2 and print the usage text on stderr, not on stdout.
TEST_F(Tool, BadArgumentsGiveUsageAndExitCode2) {
    Plug("QARN-TEVO", "S1");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"--bus"},
        {"plug", "QARN-TEVO"},
        {"plug", "D", "S", "extra"},
        {"plug", "D", "S", "--position", "12x"},
        {"plug", "D", "S", "--eeprom-hex", "8"},
        {"plug", "D", "S", "--frobnicate"},
        {"plug", "D", "S", "--chip", "ft9000"},
        {"plug", "D", "S", "--manufacturer", "M"},  // without a chip
        {"pace", "S1", "maybe"},
        {"unplug"},
        {"list", "extra"},
        {"eeprom", "S1", "--hex", "XYZ"},
        {"fault", "S1", "nope", "on"},
        {"fault", "S1", "write", "maybe"},
        {"fault", "--bus", "write", "on"},
        {"decode", "S1", "--stepping", "8=full"},
        {"decode", "S1", "--stepping", "1=quarter"},
        {"decode", "S1", "--start", "1=x"},
        {"decode", "S1", "--start"},
    };
    for (const auto& args : cases) {
        std::string line;
        // Joins the arguments into one string that names the failing case in the message.
        for (const auto& a : args) line += a + " ";
        const auto r = Run(args);
        EXPECT_EQ(r.exit, 2) << line;
        EXPECT_NE(r.err.find("usage: ftsim"), std::string::npos) << line << "\n" << r.err;
    }
}

// Well-formed commands that the bus refuses (an unknown serial, a serial already plugged, or
// strings too long for the chip) exit with 1 and must not print the usage text.
TEST_F(Tool, RefusalsExitWith1WithoutUsage) {
    Plug("QARN-TEVO", "S1");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"unplug", "ghost"}, {"plug", "QARN-TEVO", "S1"},
          {"log", "ghost"}, {"eeprom", "S1", std::string(65, 'x')},
          {"plug", std::string(45, 'd'), "S9", "--chip", "ft232r"},  // strings too long for it
          {"eeprom", "S1", "--image"}}) {                             // not chip-typed
        const auto r = Run(args);
        EXPECT_EQ(r.exit, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
    }
}

TEST_F(Tool, HelpGoesToStdout) {
    const auto r = Run({"--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("usage: ftsim"), std::string::npos);
    EXPECT_NE(r.out.find("decode"), std::string::npos);
}

// Changes made by the tool in child processes must be seen through this process's D2XX calls and
// ftsim queries on the same bus.
TEST_F(Tool, DrivesTheBusTheD2xxCallsSee) {
    ASSERT_EQ(Run({"plug", "QARN-TEVO", "S2", "--position", "7"}).exit, 0);
    ASSERT_EQ(Run({"plug", "QARN-dq5", "S1", "--eeprom-hex", "52 69 67 00 7A", "--position", "3"})
                  .exit,
              0);
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"S1", "S2"}));
    std::vector<uint8_t> area;
    ASSERT_TRUE(ftsim::GetEeprom("S1", &area));
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 5),
              (std::vector<uint8_t>{0x52, 0x69, 0x67, 0x00, 0x7A}));
    EXPECT_NE(Run({"eeprom", "S1"}).out.find("text: Rig"), std::string::npos);

    FT_HANDLE h = Open("S1");
    // With the write fault on, writes on an open handle fail with FT_IO_ERROR. After it is turned
    // off, the same handle writes again.
    ASSERT_EQ(Run({"fault", "S1", "write", "on"}).exit, 0);
    EXPECT_EQ(Write(h, {0x80, 0xF0}), FT_IO_ERROR);
    EXPECT_NE(Run({"fault", "S1"}).out.find("write"), std::string::npos);
    ASSERT_EQ(Run({"fault", "S1", "write", "off"}).exit, 0);
    // One two-wire forward step on channel 1. The log shows its 13 bytes, and decode shows
    // position 1.
    ASSERT_EQ(Write(h, {0x88, 0x88, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x88, 0x88, 0x88,
                        0xF8}),
              FT_OK);

    const auto log = Run({"log", "S1"});
    EXPECT_EQ(log.exit, 0);
    EXPECT_NE(log.out.find(" 13: 88 88 88 80 80 80 80 80 80 88 88 88 F8"), std::string::npos)
        << log.out;
    const auto decoded = Run({"decode", "S1"});
    EXPECT_EQ(decoded.exit, 0);
    EXPECT_NE(decoded.out.find("channel 1: 2wire, steps 1 (1 forward, 0 backward), position 1"), std::string::npos) << decoded.out;

    const auto list = Run({"list"});
    EXPECT_NE(list.out.find("S1"), std::string::npos);
    EXPECT_NE(list.out.find("yes"), std::string::npos) << list.out;  // held by this process

    ASSERT_EQ(Run({"unplug", "S1"}).exit, 0);
    // Unplugging fails the handle that is already open. Replug brings back the same serial.
    EXPECT_EQ(Status(h), FT_IO_ERROR);
    EXPECT_EQ(ListedSerials(), std::vector<std::string>{"S2"});
    ASSERT_EQ(Run({"replug", "S1"}).exit, 0);
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"S1", "S2"}));

    // A chip-typed controller: its user area inside the EEPROM image the tool shows.
    ASSERT_EQ(Run({"plug", "QARN-TEVO", "C1", "--chip", "ft232r", "--manufacturer", "Maker",
                   "--eeprom", "Rig"})
                  .exit,
              0);
    // With --chip the controller keeps a whole EEPROM image. Its user area is read back by
    // decoding that image.
    ftsim::ControllerInfo info;
    ASSERT_TRUE(ftsim::Find("C1", &info));
    EXPECT_EQ(info.chip, ftsim::Chip::Ft232r);
    std::vector<uint8_t> image;
    ASSERT_TRUE(ftsim::GetEepromImage("C1", &image));
    ft232r::Image img;
    std::copy(image.begin(), image.end(), img.begin());
    ft232r::Contents contents;
    ASSERT_TRUE(ft232r::Decode(img, &contents));
    EXPECT_EQ(contents.manufacturer, "Maker");
    EXPECT_EQ(std::string(contents.userArea.begin(), contents.userArea.begin() + 3), "Rig");
    const auto shown = Run({"eeprom", "C1", "--image"});
    EXPECT_NE(shown.out.find("user area: 64 bytes at 0x3e"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("checksum: valid"), std::string::npos) << shown.out;
    EXPECT_NE(Run({"list"}).out.find("ft232r"), std::string::npos);
    ASSERT_EQ(Run({"eeprom", "C1", "Bench"}).exit, 0);
    ASSERT_TRUE(ftsim::GetEeprom("C1", &area));
    // The sixth byte must be zero, so the shorter old text leaves nothing behind after the new
    // one.
    EXPECT_EQ(std::string(area.begin(), area.begin() + 6), std::string("Bench\0", 6));

    // A bus-wide fault, here on listing, fails FT_ListDevices. Clear removes every controller.
    ASSERT_EQ(Run({"fault", "--bus", "list", "on"}).exit, 0);
    DWORD n;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    ASSERT_EQ(Run({"clear"}).exit, 0);
    EXPECT_EQ(Count(), 0u);
}

// decode reads the log a record at a time, both files of a rotated one, and says what the
// decoder says of the whole log, steps and problems alike.
TEST_F(Tool, DecodeStreamsTheLogAcrossARotation) {
    Plug("QARN-TEVO", "S1");
    // A 500-byte limit makes the log rotate within the 60 writes below.
    ASSERT_EQ(Run({"log", "S1", "--limit", "500"}).exit, 0);
    FT_HANDLE h = Open("S1");
    const uint8_t full[4] = {0x08, 0x04, 0x02, 0x01};
    int32_t pos = 0;
    for (int i = 0; i < 60; ++i) {
        // Every seventh write (i = 6, 13, …) steps back, so the positions run 1, 2, 3, 4, 5, 6, 5,
        // 6, ….
        pos += i % 7 == 6 ? -1 : 1;
        // The cast and mask turn the position into a phase from 0 to 3.
        const uint8_t p = full[static_cast<uint32_t>(pos) & 3];
        // channel 1: 4-wire full steps; channel 2: 2-wire steps with set-ups; a bad frame now and then
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(0x80 | p), static_cast<uint8_t>(0x80 | p),
                                      static_cast<uint8_t>(0xF0 | p)};
        // At i = 0, 20 and 40 channel 2 gets a shortened frame. At i = 3, 28 and 53 three more
        // bytes follow.
        if (i % 20 == 0) bytes.insert(bytes.end(), {0x98, 0x98, 0x98, 0x98, 0xF8});
        else bytes.insert(bytes.end(), {0x98, 0x98, 0x98, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x98, 0x98, 0x98, 0xF8});
        if (i % 25 == 3) bytes.insert(bytes.end(), {0xA1, 0xA1, 0xF4});
        ASSERT_EQ(Write(h, bytes), FT_OK);
    }
    EXPECT_TRUE(std::filesystem::exists(bus_ + "/c-S1/log.1"));
    const std::vector<ftsim::PortWrite> log = Log("S1");
    ASSERT_LT(log.size(), 60u) << "the oldest part was rotated away";
    ftsim::DecodeOptions options;
    int32_t first = 0;  // the position before the first kept write
    // Replays the same sequence over the dropped writes. For example, with 20 writes dropped, i =
    // 6 and 13 step back, so first = 18 − 2 = 16.
    for (int i = 0; i < 60 - static_cast<int>(log.size()); ++i) first += i % 7 == 6 ? -1 : 1;
    options[1].start = first;
    for (bool steps : {false, true}) {
        SCOPED_TRACE(steps ? "--steps" : "summary");
        std::vector<std::string> args = {"decode", "S1", "--start", "1=" + std::to_string(first)};
        if (steps) args.push_back("--steps");
        const auto r = Run(args);
        EXPECT_EQ(r.exit, 0);
        // The tool's output must match, byte for byte, an in-process decode of the kept records
        // with the same start.
        EXPECT_EQ(r.out, ftsim::Summary(ftsim::Decode(log, options), steps));
        EXPECT_NE(r.out.find("channel 1: full"), std::string::npos) << r.out;
    }
    // A limit that is not a number is a usage error.
    EXPECT_EQ(Run({"log", "S1", "--limit", "x"}).exit, 2);
}

// A torn record is no end of the log: log and decode show every whole record, those
// after the torn end of log.1 too, then say it and fail.
TEST_F(Tool, LogAndDecodeSayATornRecordAndFail) {
    Plug("QARN-TEVO", "S1");
    const std::vector<uint8_t> step = {0x88, 0x88, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x88, 0x88, 0x88, 0xF8};
    // The expected records are the writes that WriteTornLog returns, and the tool output is
    // compared against them.
    const std::vector<ftsim::PortWrite> writes = WriteTornLog("S1", {step, step, step, step});
    const auto log = Run({"log", "S1"});
    EXPECT_EQ(log.exit, 1);
    size_t lines = 0;
    // Each record line carries its length of 13, so counting these markers counts the records.
    // Advancing at by one steps past each match.
    for (size_t at = 0; (at = log.out.find(" 13: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, writes.size()) << log.out;
    EXPECT_NE(log.err.find("ftsim: the port log of 'S1' holds a torn record"), std::string::npos) << log.err;
    for (bool steps : {false, true}) {
        SCOPED_TRACE(steps ? "--steps" : "summary");
        std::vector<std::string> args = {"decode", "S1"};
        if (steps) args.push_back("--steps");
        const auto r = Run(args);
        // Decode exits with 1 because of the torn record, but still prints the summary of all
        // whole records.
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, ftsim::Summary(ftsim::Decode(writes), steps));
        EXPECT_NE(r.out.find("steps 4 (4 forward, 0 backward), position 4"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("torn record"), std::string::npos) << r.err;
    }
}

}  // namespace

#endif  // FTSIM_TOOL
