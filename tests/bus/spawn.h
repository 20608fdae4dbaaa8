// Starting the probe and the tool as child processes on a test's bus.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace spawn_util {

// The current environment without the variables named, and with the settings added
// ("NAME=value").
inline std::vector<std::string> EnvWithout(const std::vector<std::string>& names,
                                           const std::vector<std::string>& add = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool dropped = false;
        for (const std::string& name : names) dropped = dropped || entry.rfind(name + "=", 0) == 0;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// The current environment with FTSIM_BUS set to the bus.
inline std::vector<std::string> EnvWithBus(const std::string& bus) {
    return EnvWithout({"FTSIM_BUS"}, {"FTSIM_BUS=" + bus});
}

inline std::vector<char*> Pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// A child whose stdin and stdout are pipes to us.
class Child {
public:
    Child(const std::string& program, const std::string& bus) : Child(program, EnvWithBus(bus)) {}
    Child(const std::string& program, std::vector<std::string> env) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {program};
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, Pointers(args).data(),
                        Pointers(env).data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Finish(); }

    bool started() const { return pid_ > 0 && to_ && from_; }

    // Sends one command line; returns the status line the child answers, -1 on failure.
    long Ask(const std::string& line) {
        if (!to_ || !from_) return -1;
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        char buf[64];
        if (!std::fgets(buf, sizeof buf, from_)) return -1;
        return std::strtol(buf, nullptr, 10);
    }

    // Closes its input, so it exits (without closing its handle), and waits for it.
    int Finish() {
        if (to_) std::fclose(to_);
        to_ = nullptr;
        int status = -1;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        if (from_) std::fclose(from_);
        from_ = nullptr;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

struct RunResult {
    int exit = -1;      // the exit status, 128 + the signal that ended it, -1 not started
    bool hung = false;  // still running at the deadline (then killed)
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// How RunWith starts a program.
struct RunOptions {
    std::vector<std::string> env;  // the whole environment
    std::string cwd;               // its working folder, "" for ours
    std::string input;             // its standard input
    int deadline_s = 20;           // killed, and said hung, when still running after this
};

// Runs a program to its end, or to the deadline, with stdin given and stdout and stderr
// captured (through files in scratch).
inline RunResult RunWith(const std::string& program, std::vector<std::string> args, const RunOptions& options,
                         const std::string& scratch) {
    RunResult r;
    const std::string inPath = scratch + "/in.txt", outPath = scratch + "/out.txt", errPath = scratch + "/err.txt";
    std::ofstream(inPath, std::ios::binary) << options.input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    args.insert(args.begin(), program);
    std::vector<std::string> env = options.env;
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, Pointers(args).data(), Pointers(env).data()) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadline_s);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                r.hung = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            const timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    for (const std::string& path : {inPath, outPath, errPath}) std::remove(path.c_str());
    return r;
}

// Runs a program on the bus to its end with stdout and stderr captured (through files in
// scratch).
inline RunResult Run(const std::string& program, std::vector<std::string> args,
                     const std::string& bus, const std::string& scratch) {
    RunOptions options;
    options.env = EnvWithBus(bus);
    options.deadline_s = 600;  // CTest's timeout comes first
    return RunWith(program, std::move(args), options, scratch);
}

}  // namespace spawn_util
