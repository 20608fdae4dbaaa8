// The stand-in host program, headless, against the built library on the
// simulated bus: a motor is moved by name, the event and the log line come
// back, and quitting closes the controller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "ftdecode.h"
#include "plugin_fixture.h"

extern char** environ;

namespace plugintest {
namespace {

struct HostRun {
    int status = -1;
    bool hung = false;  // still running after 30 s: killed
    std::string out, err;
    bool Has(const std::string& line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
};

class HostProgram : public PluginTest {
protected:
    // Runs qlxhost with a copy of the library of this build, the test's bus,
    // folder and empty PATH; its output goes to files.
    HostRun Host(std::vector<std::string> args) {
        const std::string outFile = (root_ / "out.txt").string(), errFile = (root_ / "err.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        HostRun run;
        const pid_t pid = Start(std::move(args), &actions);
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0) return run;
        // A host that hangs fails its test instead of holding up the suite.
        int status = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            run.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        auto slurp = [](const std::string& file) {
            std::stringstream s;
            s << std::ifstream(file).rdbuf();
            return s.str();
        };
        run.out = slurp(outFile);
        run.err = slurp(errFile);
        return run;
    }

    // Starts qlxhost on the copy of the library, with the file actions given; its pid, or -1.
    pid_t Start(std::vector<std::string> args, const posix_spawn_file_actions_t* actions) {
        fs::create_directories(Library().parent_path());
        fs::copy_file(KELVANE_LIBRARY, Library(), fs::copy_options::overwrite_existing);
        if (giveConfigDir_) args.insert(args.begin(), {"--config-dir", configDir_});
        args.insert(args.begin(), {QLXHOST_PROGRAM, "--headless", "--library", Library().string()});
        if (QLXHOST_EMULATOR[0] != '\0') args.insert(args.begin(), QLXHOST_EMULATOR);
        std::vector<std::string> env = {"FTSIM_BUS=" + (root_ / "bus").string(),
                                        "PATH=" + (root_ / "empty-path").string()};
        std::vector<std::string> names = {"FTSIM_BUS", "PATH"};
        for (const std::string& e : env_) {
            names.push_back(e.substr(0, e.find('=')));
            if (e.find('=') != std::string::npos) env.push_back(e);
        }
        const auto named = [&names](const char* entry) {
            for (const std::string& n : names)
                if (std::strncmp(entry, n.c_str(), n.size()) == 0 && entry[n.size()] == '=') return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (!named(*e)) env.push_back(*e);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data());
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        return rc == 0 ? pid : -1;
    }

    // The copy lies apart from the build's tray program, which InitPlugin would otherwise
    // find beside the library.
    fs::path Library() const { return root_ / "lib" / fs::path(KELVANE_LIBRARY).filename(); }

    bool giveConfigDir_ = true;     // --config-dir with the test's folder
    std::vector<std::string> env_;  // "NAME=value" set, a bare "NAME" unset

    void WriteConfig(const std::string& serial, const std::vector<SMotorInfo>& motors) {
        SHwsConfig config{};
        for (std::size_t i = 0; i < motors.size(); ++i) config.MotorSlots[i] = motors[i];
        std::ofstream(configDir_ + ConfigFileName(serial), std::ios::binary)
            .write(reinterpret_cast<const char*>(&config), sizeof config);
    }
};

TEST_F(HostProgram, MovesAMotorByNameAndQuitsCleanly) {
    Plug("KV0100");
    WriteConfig("KV0100", {MotorRecord(1, "Y1", 1, 2, 4.0f), MotorRecord(2, "X1", 1, 2, 2.0f)});

    const HostRun run = Host({"-e", "call \"Move Motor\" 12.5 false X1", "-e", "wait-event \"Motor Stopped\" 20000", "-e",
                          "call \"Motor Position\" X1", "-e", "call \"Motor Is Running\" X1", "-e", "quit"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.Has("init 0")) << run.out;
    EXPECT_TRUE(run.Has("log Kelvane: MoveMotor(12.5, false, X1)=true")) << run.out;
    EXPECT_TRUE(run.Has("result \"Move Motor\" 0")) << run.out;
    EXPECT_TRUE(run.Has("event Motor Stopped 1")) << run.out;  // X1 is in slot 1
    EXPECT_TRUE(run.Has("result \"Motor Position\" 0 Position=12.5")) << run.out;
    EXPECT_TRUE(run.Has("result \"Motor Is Running\" 0 Status=0")) << run.out;

    // What reached the controller, judged by the decoder: 25 steps on address 2.
    std::vector<ftsim::PortWrite> log;
    ASSERT_TRUE(ftsim::ReadPortLog("KV0100", &log));
    const ftsim::Decoded decoded = ftsim::Decode(log);
    EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
    EXPECT_EQ(decoded[2].position, 25);
    EXPECT_EQ(decoded[1].steps.size(), 0u);
    // Quitting ran the library's Exit: the controller is free and its file saved.
    EXPECT_FALSE(ftsim::IsHeld("KV0100"));
    SHwsConfig saved{};
    std::ifstream(configDir_ + ConfigFileName("KV0100"), std::ios::binary)
        .read(reinterpret_cast<char*>(&saved), sizeof saved);
    const float savedPosition = saved.MotorSlots[1].PositionValue;  // packed: copied out first
    EXPECT_EQ(savedPosition, 12.5f);
}

// The host's "Motor Stopped" handling chooses the menu entry, then calls
// "Setup Motor": both come on the tick thread and are refused at once, each
// said once on standard error; no window or Qt application is made there.
// The menu entry chosen afterwards on the host's own thread opens the
// manager window, and quitting ends at once, the controller saved and free.
TEST_F(HostProgram, WindowsAskedForOnTheTickThreadAreRefusedAndQuitEnds) {
    Plug("KV0100");
    WriteConfig("KV0100", {MotorRecord(1, "X1", 1, 2, 2.0f)});
    env_ = {"QT_QPA_PLATFORM=offscreen"};

    const HostRun run = Host({"-e", "on-event \"Motor Stopped\" menu \"USB Stepper motors\"", "-e",
                              "call \"Move Motor\" 0.5 false X1", "-e", "wait-event \"Motor Stopped\" 20000", "-e",
                              "on-event \"Motor Stopped\" call \"Setup Motor\" X1", "-e",
                              "on-event \"Motor Stopped\" call \"Setup Motor\" X1", "-e",
                              "call \"Move Motor\" 1 false X1", "-e", "wait-event \"Motor Stopped\" 20000", "-e",
                              "call \"Move Motor\" 1.5 false X1", "-e", "wait-event \"Motor Stopped\" 20000", "-e",
                              "menu \"USB Stepper motors\"", "-e", "quit"});
    ASSERT_FALSE(run.hung) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
    std::size_t refusedSetups = 0;
    for (std::size_t at = 0; (at = run.out.find("result \"Setup Motor\" 0 Succes=false", at)) != std::string::npos; ++at)
        ++refusedSetups;
    EXPECT_EQ(refusedSetups, 2u) << run.out;
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = run.err.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("Kelvane: ShowSetupWin refused on the tick thread"), 1u) << run.err;
    EXPECT_EQ(count("Kelvane: the motor setup dialog refused on the tick thread"), 1u) << run.err;
    EXPECT_TRUE(run.Has("quit")) << run.out;

    EXPECT_FALSE(ftsim::IsHeld("KV0100"));
    SHwsConfig saved{};
    std::ifstream(configDir_ + ConfigFileName("KV0100"), std::ios::binary)
        .read(reinterpret_cast<char*>(&saved), sizeof saved);
    const float savedPosition = saved.MotorSlots[0].PositionValue;
    EXPECT_EQ(savedPosition, 1.5f);
}

TEST_F(HostProgram, RecordModeShowsEveryServiceInOrder) {
    const HostRun run = Host({"--record", "-e", "call \"Motor Info\" -1", "-e", "quit"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> hostLines;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("host ", 0) == 0) hostLines.push_back(line.substr(5, line.find(' ', 5) - 5));
    std::vector<std::string> expected = {"GetConfigDir", "AddMenuItem"};
    expected.insert(expected.end(), PluginFunctionCount, "RegisterFunction");
    expected.insert(expected.end(), {"RegisterEvent", "Subscribe"});
    EXPECT_EQ(hostLines, expected) << run.out;
    EXPECT_TRUE(run.Has("result \"Motor Info\" 0 Count=0 Name=\"???\" Type=\"???\" \"Position, Zero\"=0,0 "
                        "\"Speed Min/Max\"=0,0"))
        << run.out;
}

TEST_F(HostProgram, AVersionMismatchRegistersNothing) {
    const HostRun run = Host({"--version", "205", "--record", "-e", "list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.Has("init -1")) << run.out;
    EXPECT_EQ(run.out.find("host "), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("this version is 205"), std::string::npos) << run.err;
}

TEST_F(HostProgram, ScriptErrorsStopTheScript) {
    const HostRun run = Host({"-e", "call \"Move Motor\" twelve false X1", "-e", "call \"Motor Info\" 0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\"twelve\" is not a double"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("result"), std::string::npos) << run.out;
    EXPECT_TRUE(run.Has("quit")) << run.out;
}

// Without --config-dir the folder is the user's own; where the environment names none, the
// host refuses to pick a shared one.
TEST_F(HostProgram, TheDefaultConfigurationFolderIsTheUsersOwnOrNone) {
    giveConfigDir_ = false;
    const fs::path home = root_ / "home";
    const struct {
        std::vector<std::string> env;
        std::string folder;  // empty: refused
    } cases[] = {
        {{"HOME=" + home.string(), "XDG_CONFIG_HOME"}, (home / ".config" / "qlxhost").string() + "/"},
        {{"HOME=" + home.string(), "XDG_CONFIG_HOME=relative"}, (home / ".config" / "qlxhost").string() + "/"},
        {{"HOME", "XDG_CONFIG_HOME=" + (root_ / "xdg").string()}, (root_ / "xdg" / "qlxhost").string() + "/"},
        {{"HOME", "XDG_CONFIG_HOME"}, ""},
        {{"HOME=relative", "XDG_CONFIG_HOME="}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.empty() ? "refused" : c.folder);
        env_ = c.env;
        const HostRun run = Host({"--record", "-e", "quit"});
        if (c.folder.empty()) {
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find("qlxhost: no configuration folder: neither HOME nor XDG_CONFIG_HOME names an "
                                   "absolute folder; give --config-dir"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(run.out.find("host GetConfigDir"), std::string::npos) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.Has("host GetConfigDir \"" + c.folder + "\"")) << run.out;
        struct stat st;
        ASSERT_EQ(lstat(c.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_FALSE(fs::exists(root_ / "work" / "relative"));
}

// The tray program that the plug-in starts keeps nothing of the host's: a pipe that takes
// the host's output ends when the host quits, while the program runs on.
TEST_F(HostProgram, APipeFromTheHostEndsWhenItQuitsWhileTheTrayProgramRuns) {
    const fs::path pidFile = root_ / "tray.pid";
    fs::create_directories(Library().parent_path());
    const fs::path tray = Library().parent_path() / "Rotward";
    const std::string pid = "'" + pidFile.string() + "'";
    std::ofstream(tray) << "#!/bin/sh\nPATH=/usr/bin:/bin\necho $$ > " << pid << ".part\nmv " << pid << ".part " << pid
                        << "\nexec sleep 30\n";
    fs::permissions(tray, fs::perms::owner_all);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const pid_t host = Start({"-e", "call \"Motor Info\" -1", "-e", "quit"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_GT(host, 0);

    // Read to the end of the pipe, for 20 s at most (the tray program lives 30 s).
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        ended = n == 0;
    }
    close(out[0]);
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_TRUE(ended) << "the pipe stayed open after the host quit:\n" << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("\nquit\n"), std::string::npos) << text;

    pid_t trayPid = 0;
    for (int i = 0; i < 2000 && !trayPid; ++i) {
        std::ifstream(pidFile) >> trayPid;
        if (!trayPid) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(trayPid, 0) << "the tray program was not started";
    EXPECT_EQ(kill(trayPid, 0), 0) << "the tray program no longer runs";
    kill(trayPid, SIGTERM);
}

}  // namespace
}  // namespace plugintest
