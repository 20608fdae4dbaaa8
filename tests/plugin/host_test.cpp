// The stand-in host program, headless, against the built library on the
// simulated bus: a motor is moved by name, the event and the log line come
// back, and quitting closes the controller.
#include <fcntl.h>
#include <spawn.h>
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
    std::string out, err;
    bool Has(const std::string& line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
};

class HostProgram : public PluginTest {
protected:
    // Runs qlxhost with a copy of the library of this build, the test's bus,
    // folder and empty PATH. The copy lies apart from the build's tray
    // program, which InitPlugin would otherwise find beside the library.
    HostRun Host(std::vector<std::string> args) {
        const fs::path library = root_ / "lib" / fs::path(KELVANE_LIBRARY).filename();
        fs::create_directories(library.parent_path());
        fs::copy_file(KELVANE_LIBRARY, library, fs::copy_options::overwrite_existing);
        args.insert(args.begin(), {QLXHOST_PROGRAM, "--headless", "--library", library.string(), "--config-dir",
                                   configDir_});
        if (QLXHOST_EMULATOR[0] != '\0') args.insert(args.begin(), QLXHOST_EMULATOR);
        std::vector<std::string> env = {"FTSIM_BUS=" + (root_ / "bus").string(),
                                        "PATH=" + (root_ / "empty-path").string()};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "FTSIM_BUS=", 10) != 0 && std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);

        const std::string outFile = (root_ / "out.txt").string(), errFile = (root_ / "err.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        HostRun run;
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        if (rc != 0) return run;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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

}  // namespace
}  // namespace plugintest
