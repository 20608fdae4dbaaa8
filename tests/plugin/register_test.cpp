// The plug-in entry: the version check and the registration, as a recording
// host table sees them.
#include <fstream>
#include <iterator>

#include "../bus/stderr_capture.h"
#include "plugin_fixture.h"

namespace plugintest {
namespace {

using Registration = PluginTest;

const std::vector<std::string> ExpectedCalls = {
    "GetConfigDir",
    "AddMenuItem Kelvane|USB Stepper motors|Devices|000",
    "RegisterFunction Motor Info",
    "RegisterFunction Setup Motor",
    "RegisterFunction Motor Is Running",
    "RegisterFunction Motor Position",
    "RegisterFunction Move Motor",
    "RegisterFunction Move2Motor",
    "RegisterFunction QuickMoveMotor",
    "RegisterFunction Stop Motor",
    "RegisterFunction Set Zero",
    "RegisterFunction Release Motor",
    "RegisterFunction ResetMotor",
    "RegisterEvent Motor Stopped",
    "Subscribe qlxmgr|Exit|0",
};

TEST_F(Registration, RegistersInOrderThenEnumeratesWithTheHostsFolder) {
    Plug("KV0001");
    // A configuration the first enumeration can only find in the host's folder.
    SHwsConfig config{};
    config.MotorSlots[0] = MotorRecord(1, "PRE", 1, 2, 1.0f);
    std::ofstream(configDir_ + ConfigFileName("KV0001"), std::ios::binary)
        .write(reinterpret_cast<const char*>(&config), sizeof config);

    ASSERT_EQ(Init(), 0);

    EXPECT_EQ(recorder.Calls(), ExpectedCalls);
    EXPECT_STREQ(ConfigDirectory, configDir_.c_str());
    EXPECT_EQ(PluginHost(), &table_);
    EXPECT_EQ(MotorStoppedEventId, HostEventId);
    EXPECT_EQ(recorder.eventIdAddress, &MotorStoppedEventId) << "the id's own storage, for the life of the library";
    EXPECT_EQ(GetDeviceIndex("KV0001"), 0);
    EXPECT_EQ(SM_GetCountInAll(), 1u);
    EXPECT_TRUE(recorder.boxes.empty());

    // The host received the library's own records, in their order.
    ASSERT_EQ(recorder.functions.size(), static_cast<std::size_t>(PluginFunctionCount));
    for (int i = 0; i < PluginFunctionCount; ++i) EXPECT_EQ(recorder.functions[i], &PluginFunctions[i]);
    EXPECT_EQ(recorder.menuCallback, &PluginMenuClick);
    EXPECT_EQ(recorder.exitCallback, &PluginHostExit);
}

TEST_F(Registration, AnOverlongConfigDirectoryStaysTerminated) {
    recorder.configDir.assign(512, 'x');
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(strnlen(ConfigDirectory, sizeof ConfigDirectory), 511u);
}

// A folder too long for the buffer arrives cut, and the cut text may name
// another folder (here the host's own folder, as separators follow it): the
// library neither reads nor saves there, nor anywhere else, and says why.
TEST_F(Registration, AFolderLongerThanItsBufferIsNotSwappedForAnother) {
    Plug("KV0001");
    SHwsConfig config{};
    config.MotorSlots[0] = MotorRecord(1, "PRE", 1, 2, 1.0f);
    const std::string file = configDir_ + ConfigFileName("KV0001");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
    recorder.configDir = configDir_ + std::string(600, '/') + "deeper/";

    StderrCapture err;
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(GetDeviceIndex("KV0001"), 0);
    EXPECT_EQ(SM_GetCountInAll(), 0u) << "read from another folder";
    recorder.exitCallback();

    std::ifstream in(file, std::ios::binary);
    const std::vector<char> kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept.size(), sizeof config);
    EXPECT_EQ(std::memcmp(kept.data(), &config, sizeof config), 0);
    EXPECT_FALSE(fs::exists(root_ / "work" / "configs"));
    const std::vector<std::string> lines = err.Lines("Kelvane: the configuration file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("does not fit"), std::string::npos) << lines[0];
}

// A second InitQlxPlugin while the first registration is in force, with a
// table of its own and another folder, or with another version: nothing is
// asked of either host again, the answer is the first one's, and the saves
// go on to the folder the controllers were read from. Standard error says
// once that the calls were ignored.
TEST_F(Registration, ASecondInitRegistersNothingAndKeepsTheFirstFolder) {
    Plug("KV0001");
    ASSERT_EQ(Init(), 0);
    const std::size_t calls = recorder.Calls().size();
    const std::string first = configDir_;
    const std::string other = (root_ / "other").string() + "/";
    fs::create_directories(other);
    recorder.configDir = other;

    StderrCapture err;
    QlxPluginApi second = FakeHostTable(QlxInterfaceVersion), mismatched = FakeHostTable(205);
    EXPECT_EQ(InitQlxPlugin(&second), 0);
    EXPECT_EQ(InitQlxPlugin(&table_), 0);
    EXPECT_EQ(InitQlxPlugin(&mismatched), 0);
    EXPECT_EQ(recorder.Calls().size(), calls) << ::testing::PrintToString(recorder.Calls());
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(PluginHost(), &table_);
    EXPECT_STREQ(ConfigDirectory, first.c_str());
    EXPECT_EQ(err.Lines("Kelvane: InitQlxPlugin called again: ignored").size(), 1u);

    const SMotorInfo motor = MotorRecord(1, "M", 1, 1, 10.0f);
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    ASSERT_TRUE(SM_SetDestination(0, 0, 4.5));
    recorder.exitCallback();
    SHwsConfig saved{};
    std::ifstream(first + ConfigFileName("KV0001"), std::ios::binary)
        .read(reinterpret_cast<char*>(&saved), sizeof saved);
    const float position = saved.MotorSlots[0].PositionValue;
    EXPECT_EQ(position, 4.5f);
    EXPECT_TRUE(fs::is_empty(other));
}

class VersionMismatch : public PluginTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(VersionMismatch, WarnsRegistersNothingAndFails) {
    Plug("KV0001");
    const int32_t version = GetParam();
    EXPECT_EQ(Init(version), -1);

    EXPECT_TRUE(recorder.Calls().empty());
    EXPECT_EQ(PluginHost(), nullptr);
    EXPECT_EQ(GetDeviceIndex("KV0001"), -1);  // not enumerated
    ASSERT_EQ(recorder.boxes.size(), 1u);
    const Box& box = recorder.boxes[0];
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.caption, "Plugin version check failed");
    EXPECT_EQ(box.type, MB_ICONWARNING | MB_OK);
    EXPECT_EQ(box.text, "Plugin \"Kelvane\" was compiled with header files ver. 206, this version is " +
                            std::to_string(version) + ", please recompile the plugin.");

    // The exported functions stay usable without a host; nothing reaches it.
    ASSERT_EQ(RefreshDevices(), 1);
    const SMotorInfo motor = MotorRecord(1, "M", 1, 2, 1.0f);
    ASSERT_EQ(SM_Setup(0, -1, &motor), 0);
    EXPECT_TRUE(SMN_Move("M", 0.0, false, 0));  // unchanged target: a motor-stopped notification
    EXPECT_TRUE(recorder.FiredEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Plugin, VersionMismatch, ::testing::Values(205, 207, 0, -206),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             const int32_t v = info.param;
                             return v < 0 ? "VersionMinus" + std::to_string(-int64_t{v}) : "Version" + std::to_string(v);
                         });

}  // namespace
}  // namespace plugintest
