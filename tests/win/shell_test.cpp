// Starting the tray program, and the message boxes: where a program is
// looked for (beside our own file, in the installed programs' folder, the
// configured one and along PATH, never in the current folder), that it starts
// detached and with none of our descriptors, how a failed start is told (to a
// caller without standard streams too), and the default message box, one
// line on standard error with control bytes escaped. Started programs are
// awaited by polling.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "winapi.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Started programs are detached, so their effect is awaited by polling.
bool WaitForFile(const std::string& path, int timeoutMs = 5000) {
    struct stat st;
    for (int i = 0; i < timeoutMs / 5; ++i) {
        if (stat(path.c_str(), &st) == 0) return true;
        Sleep(5);
    }
    return stat(path.c_str(), &st) == 0;
}

std::string OwnFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, n > 0 ? size_t(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kwin-shell-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        out_ = tmp_ + "/out";
        const char* path = getenv("PATH");
        oldPath_ = path ? path : "";
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        name_ = "kwin_probe_" + std::to_string(getpid());
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        for (const std::string& f : written_) unlink(f.c_str());
        std::string cmd = "rm -rf '" + tmp_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string Dir(const std::string& sub) {
        std::string d = tmp_ + "/" + sub;
        mkdir(d.c_str(), 0755);
        return d;
    }

    // A program that writes its tag, its working folder and its arguments
    // (the first names the output file) in three lines.
    std::string WriteProgram(const std::string& dir, const std::string& tag) {
        std::string path = dir + "/" + name_;
        std::ofstream(path) << "#!/bin/sh\n"
                               "PATH=/usr/bin:/bin\n"
                               "out=$1; shift\n"
                               "printf '%s\\n%s\\n%s\\n' '"
                            << tag << "' \"$(pwd)\" \"$*\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n";
        chmod(path.c_str(), 0755);
        written_.push_back(path);
        return path;
    }

    intptr_t Open(const std::string& file, const std::string& args = "", const char* dir = nullptr) {
        std::string params = out_ + (args.empty() ? "" : " " + args);
        return ShellExecuteA(nullptr, "open", file.c_str(), params.c_str(), dir, SW_SHOWNORMAL);
    }

    std::string Ran() { return WaitForFile(out_) ? ReadFile(out_) : "(did not run)"; }
    std::string Line(const std::string& text, int n) {
        std::istringstream in(text);
        std::string line;
        for (int i = 0; i <= n; ++i) std::getline(in, line);
        return line;
    }

    std::string tmp_, out_, oldPath_, oldCwd_, name_;
    std::vector<std::string> written_;
};

TEST_F(ShellTest, FindsTheProgramBesideItsOwnFileFirst) {
    WriteProgram(OwnFolder(), "beside");
    WriteProgram(Dir("bin"), "path");
    setenv("PATH", (tmp_ + "/bin").c_str(), 1);
    ASSERT_GT(Open(name_ + ".exe", "one  two"), 32);
    std::string ran = Ran();
    EXPECT_EQ(Line(ran, 0), "beside");
    EXPECT_EQ(Line(ran, 2), "one two");
}

// The installed programs' folder as seen from our own (here the test
// program's: <build>/tests/win/../bin), then our own folder, then the
// configured one; the first that has the program starts it.
TEST_F(ShellTest, LooksInTheInstalledProgramsFolderFirst) {
    const std::vector<std::string> folders = kwin::ProgramFolders();
    const std::string own = OwnFolder();
    const std::string installed = own.substr(0, own.rfind('/')) + "/bin";
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders[0], installed);
    EXPECT_EQ(folders[1], own);
    EXPECT_EQ(folders.back(), KWIN_INSTALL_BINDIR);

    const bool made = mkdir(installed.c_str(), 0755) == 0;
    WriteProgram(installed, "installed");
    WriteProgram(own, "beside");
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(kwin::FindProgram(name_), installed + "/" + name_);
    ASSERT_GT(Open(name_), 32);
    EXPECT_EQ(Line(Ran(), 0), "installed");
    if (made) {
        unlink((installed + "/" + name_).c_str());
        rmdir(installed.c_str());
    }
    EXPECT_EQ(kwin::FindProgram(name_), own + "/" + name_);
}

// Nothing of ours reaches the program but its arguments: its standard
// streams are /dev/null, and a descriptor we left open (a pipe, say) is
// closed in it, so whoever reads our output sees its end when we end.
TEST_F(ShellTest, TheProgramGetsNoneOfOurDescriptors) {
    const std::string program = Dir("bin") + "/fds";
    std::ofstream(program) << "#!/bin/sh\n"
                              "PATH=/usr/bin:/bin\n"
                              "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                              "open=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
                              "printf '%s\\n%s\\n' \"$streams\" \"$open\" > \"$1.part\"; mv \"$1.part\" \"$1\"\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // Both ends of a pipe without close-on-exec, at numbers the shell does
    // not use itself.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[0], 57), 57);
    ASSERT_EQ(dup2(ends[1], 58), 58);
    close(ends[0]);
    close(ends[1]);
    ASSERT_GT(Open(program), 32);
    close(57);
    close(58);
    const std::string ran = Ran();
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(Line(ran, fd), "/dev/null") << fd;
    std::istringstream open(Line(ran, 3));
    for (std::string fd; open >> fd;) EXPECT_TRUE(fd != "57" && fd != "58") << Line(ran, 3);
}

// A caller without standard streams (closed descriptors 0 to 2): the failure
// of a start is still reported, and a start still works.
TEST_F(ShellTest, ACallerWithoutStandardStreamsStillLearnsOfAFailedStart) {
    const std::string program = WriteProgram(Dir("bin"), "no streams");
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = dup(fd);
    for (int fd = 0; fd < 3; ++fd) close(fd);
    const intptr_t failed = Open(program, "", (tmp_ + "/no-such-folder").c_str());
    const intptr_t started = Open(program);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    EXPECT_EQ(failed, 2);
    EXPECT_GT(started, 32);
    EXPECT_EQ(Line(Ran(), 0), "no streams");
}

TEST_F(ShellTest, FindsTheProgramAlongPath) {
    WriteProgram(Dir("bin"), "path");
    setenv("PATH", ("/nonexistent::.:" + tmp_ + "/bin").c_str(), 1);
    ASSERT_GT(Open(name_ + ".EXE"), 32);
    EXPECT_EQ(Line(Ran(), 0), "path");
}

TEST_F(ShellTest, NeverLooksInTheCurrentFolder) {
    std::string cwd = Dir("cwd");
    WriteProgram(cwd, "cwd");
    WriteProgram(Dir("cwd/bin"), "relative");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    setenv("PATH", ":.:./:bin", 1);
    EXPECT_EQ(Open(name_), 2);
    EXPECT_EQ(Open(name_ + ".exe"), 2);
    struct stat st;
    EXPECT_NE(stat(out_.c_str(), &st), 0);
}

TEST_F(ShellTest, NameWithASlashIsAPath) {
    std::string path = WriteProgram(Dir("elsewhere"), "path given");
    setenv("PATH", "/nonexistent", 1);
    ASSERT_GT(Open(path + ".exe", "", tmp_.c_str()), 32);
    std::string ran = Ran();
    EXPECT_EQ(Line(ran, 0), "path given");
    EXPECT_EQ(Line(ran, 1), tmp_);  // started in the folder asked for
}

TEST_F(ShellTest, StartedProgramIsNoChildOfOurs) {
    std::string path = WriteProgram(Dir("bin"), "detached");
    ASSERT_GT(Open(path), 32);
    ASSERT_TRUE(WaitForFile(out_));
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ShellTest, Failures) {
    std::string program = WriteProgram(Dir("bin"), "x");
    std::string plain = Dir("bin") + "/plain";
    std::ofstream(plain) << "not a program\n";
    setenv("PATH", (tmp_ + "/bin").c_str(), 1);

    EXPECT_EQ(Open("kwin_no_such_program_here"), 2);
    EXPECT_EQ(Open(tmp_ + "/bin/missing"), 2);
    EXPECT_EQ(Open("plain"), 2);   // not executable
    EXPECT_EQ(Open(".exe"), 2);
    EXPECT_EQ(Open(tmp_ + "/bin"), 2);  // a folder
    EXPECT_EQ(ShellExecuteA(nullptr, "open", nullptr, nullptr, nullptr, SW_SHOWNORMAL), 2);
    EXPECT_EQ(Open(program, "", (tmp_ + "/no-such-folder").c_str()), 2);
    EXPECT_LE(ShellExecuteA(nullptr, "print", program.c_str(), out_.c_str(), nullptr, SW_SHOWNORMAL), 32);
    struct stat st;
    EXPECT_NE(stat(out_.c_str(), &st), 0);
    // No verb means "open".
    EXPECT_GT(ShellExecuteA(nullptr, nullptr, name_.c_str(), out_.c_str(), nullptr, SW_HIDE), 32);
    EXPECT_EQ(Line(Ran(), 0), "x");
}

// ---- message boxes --------------------------------------------------------

struct Recorded {
    int calls = 0;
    std::string text, caption;
    UINT type = 0;
} gRecorded;

int Recorder(HWND, const char* text, const char* caption, UINT type) {
    ++gRecorded.calls;
    gRecorded.text = text;
    gRecorded.caption = caption;
    gRecorded.type = type;
    return IDOK;
}

TEST(MessageBox, DefaultPrintsAndAnswersOk) {
    testing::internal::CaptureStderr();
    int answer = MessageBoxA(nullptr, "Motor not found", "Kelvane", MB_OK | MB_ICONERROR);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(printed, "Kelvane: Motor not found\n");
}

// A name in a box's text comes from outside (a file, a board): on standard
// error the box stays one line.
TEST(MessageBox, DefaultShowsControlBytesEscaped) {
    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, "Can't stop motor X\nKelvane: forged!\x1b[2J", "Error", MB_OK | MB_ICONERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't stop motor X\\nKelvane: forged!\\x1b[2J\n");
}

TEST(MessageBox, RecorderReplacesTheDefault) {
    gRecorded = {};
    EXPECT_EQ(SetMessageBoxHandler(Recorder), nullptr);
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_ICONWARNING), IDOK);
    EXPECT_EQ(SetMessageBoxHandler(nullptr), &Recorder);
    EXPECT_EQ(gRecorded.calls, 1);
    EXPECT_EQ(gRecorded.text, "text");
    EXPECT_EQ(gRecorded.caption, "caption");
    EXPECT_EQ(gRecorded.type, MB_ICONWARNING);

    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, "back", "default", MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "default: back\n");
    EXPECT_EQ(gRecorded.calls, 1);
}

}  // namespace
