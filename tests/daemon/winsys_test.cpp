// The operating-system stand-ins the tray program relies on: the named
// mutex, window messages between processes, the Run key and INI files.
#include <atomic>

#include "daemon_fixture.h"
#include "msgloop.h"

namespace {

using namespace daemontest;

class WinsysTest : public DaemonTest {};

TEST_F(WinsysTest, NamedMutexExistsWhileAHandleIsOpen) {
    HANDLE first = CreateMutexA(nullptr, 1, "Probe");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexA(nullptr, 1, "Probe");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(second)) << "the second handle does not own it";
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(MutexExists("Probe"));
    EXPECT_FALSE(MutexExists("Other"));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(MutexExists("Probe")) << "released but still open";
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(MutexExists("Probe"));
    EXPECT_FALSE(CloseHandle(first));
}

TEST_F(WinsysTest, MutexWithoutRuntimeFolderCannotBeMade) {
    setenv("XDG_RUNTIME_DIR", (root / "no" / "such").c_str(), 1);
    EXPECT_EQ(CreateMutexA(nullptr, 1, "Rotward"), nullptr);
    EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(WinsysTest, MessagesReachTheEndpointOnItsOwnLoop) {
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), nullptr);
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> got;
    auto endpoint = std::make_unique<kwin::WindowEndpoint>("Window A", [&](UINT m, WPARAM w, LPARAM l) {
        got.emplace_back(m, w, l);
        return LRESULT(42);
    });
    ASSERT_TRUE(endpoint->Listening());
    EXPECT_EQ(FindWindowA(nullptr, "Window B"), nullptr);
    HWND window = FindWindowA(nullptr, "Window A");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), window);

    // The sender waits until this thread's loop has handled the message.
    std::atomic<LRESULT> result{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        result = SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, -7);
        sent = SetForegroundWindow(window) != 0;
    });
    ASSERT_TRUE(WaitFor([&] {
        msgloop::ProcessMessages();
        return got.size() == 2;
    }, 10.0));
    sender.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got[0], std::make_tuple(WM_SYSCOMMAND, WPARAM(SC_RESTORE), LPARAM(-7)));
    EXPECT_EQ(std::get<0>(got[1]), WM_KWIN_SETFOREGROUND);

    endpoint.reset();
    EXPECT_EQ(FindWindowA(nullptr, "Window A"), nullptr);
    EXPECT_EQ(SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0), 0);
    EXPECT_FALSE(SetForegroundWindow(window));
}

TEST_F(WinsysTest, RunKeyValuesAreDesktopFiles) {
    kwin::TRegistry reg;
    reg.SetRootKey(kwin::HKEY_CURRENT_USER);
    EXPECT_FALSE(reg.OpenKey("\\Software\\Other", true));
    EXPECT_FALSE(reg.OpenKey(kwin::kRunKey, false)) << "missing, not created";
    ASSERT_TRUE(reg.OpenKey(kwin::kRunKey, true));
    EXPECT_FALSE(reg.ValueExists("TEVO7_daemon"));
    const std::string path = "/opt/my tools/Rotward \"new\" 100%";
    reg.WriteString("TEVO7_daemon", path);
    EXPECT_TRUE(reg.ValueExists("TEVO7_daemon"));
    EXPECT_EQ(reg.ReadString("TEVO7_daemon"), path);
    EXPECT_NE(ReadText(UserRunValue()).find("[Desktop Entry]"), std::string::npos);
    EXPECT_TRUE(reg.DeleteValue("TEVO7_daemon"));
    EXPECT_FALSE(reg.DeleteValue("TEVO7_daemon"));
    reg.CloseKey();
    EXPECT_THROW(reg.WriteString("TEVO7_daemon", "/x"), kwin::ERegistryException);

    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_CURRENT_USER), home.string() + "/.config/autostart");
    setenv("XDG_CONFIG_DIRS", "", 1);
    EXPECT_EQ(kwin::TRegistry::RunFolder(kwin::HKEY_LOCAL_MACHINE), "/etc/xdg/autostart");
}

TEST_F(WinsysTest, IniIntegersReadAsTheProfileFunctionsReadThem) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"12", 12}, {"0x1F", 31}, {"0X10", 16}, {"-3", -3}, {"  7 apples", 7}, {"yes", 99},
                 {"", 99},   {"0x", 0},    {"0xg", 0},   {"+5", 5}};
    std::string text = "; comment\n[Other]\nkey=1\n[rotward]\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "K" + std::to_string(i) + " = " + cases[i].value + "\n";
    WriteText(cwd / "t.ini", text);
    const kwin::TIniFile ini("./t.ini");
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ini.ReadInteger("Rotward", "k" + std::to_string(i), 99), cases[i].expected) << cases[i].value;
    EXPECT_EQ(ini.ReadInteger("Rotward", "missing", 99), 99);
    EXPECT_EQ(ini.ReadInteger("Other", "key", 99), 1);
    EXPECT_EQ(kwin::TIniFile("./none.ini").ReadInteger("Rotward", "autorun", 1), 1);
}

TEST_F(WinsysTest, IniWritesKeepTheRestOfTheFile) {
    WriteText(cwd / "t.ini", "[A]\nx=1\n\n[Rotward]\nautorun=1\nother=2\n");
    kwin::TIniFile ini("./t.ini");
    ini.WriteString("rotward", "AUTORUN", "0");
    ini.WriteString("A", "y", "3");
    ini.WriteInteger("New", "n", 5);
    EXPECT_EQ(ReadText(cwd / "t.ini"), "[A]\nx=1\ny=3\n\n[Rotward]\nAUTORUN=0\nother=2\n\n[New]\nn=5\n");

    kwin::TIniFile bare("bare.ini");
    EXPECT_EQ(bare.Path(), userConfig.string() + "/bare.ini");
    bare.WriteString("Rotward", "autorun", "1");
    EXPECT_EQ(ReadText(userConfig / "bare.ini"), "[Rotward]\nautorun=1\n");

    kwin::TIniFile refused("nofolder/t.ini");
    try {
        refused.WriteString("Rotward", "autorun", "1");
        FAIL() << "no error raised";
    } catch (const kwin::EIniFileException& e) {
        EXPECT_STREQ(e.what(), "Unable to write to nofolder/t.ini");
    }
    EXPECT_FALSE(fs::exists(cwd / "nofolder"));
}

}  // namespace
