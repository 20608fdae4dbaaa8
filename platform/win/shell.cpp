// ShellExecuteA "open" on a program: resolve it, then start it detached
// (double fork, new session) so that it is never our zombie.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winapi.h"

namespace {

constexpr intptr_t kStarted = 42;           // any value above 32
constexpr intptr_t kFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr intptr_t kNoAssociation = 31;     // SE_ERR_NOASSOC: verb not supported

bool IsProgram(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A function that surely lives in this file's object, wherever it is linked.
void Marker() {}

// The folder of the file (shared object or executable) this code is in.
std::string OwnFolder() {
    Dl_info info;
    link_map* map = nullptr;
    std::string file;
    if (dladdr1(reinterpret_cast<void*>(&Marker), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0]) {
        file = map->l_name;
    } else {
        // The main program: its link map has no name.
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        file.assign(buf, size_t(n));
    }
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : file.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Beside our own file, then along PATH; relative PATH entries (empty, ".",
// "bin") would mean the current folder and are skipped.
std::string FindProgram(std::string name) {
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsProgram(name) ? name : std::string();

    std::string own = OwnFolder();
    if (!own.empty() && IsProgram(Join(own, name))) return Join(own, name);

    const char* path = getenv("PATH");
    if (!path) return {};
    std::string entries = path;
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string dir = entries.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/' && IsProgram(Join(dir, name))) return Join(dir, name);
        start = end + 1;
    }
    return {};
}

std::vector<std::string> SplitParameters(const char* parameters) {
    std::vector<std::string> out;
    if (!parameters) return out;
    std::string word;
    for (const char* p = parameters;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return out;
}

// Returns 0 when the program runs, else the errno of its start.
int StartDetached(const std::string& program, const std::vector<std::string>& args, const char* directory) {
    // Everything the children use is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = directory && directory[0] ? directory : nullptr;

    // The grandchild reports a failed chdir or exec through the pipe; a
    // successful exec closes it empty.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    if (child == 0) {
        close(fds[0]);
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (dir && chdir(dir) != 0) {
            err = errno;
        } else {
            execv(argv[0], argv.data());
            err = errno;
        }
        ssize_t w = write(fds[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }

    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (n == ssize_t(sizeof err)) return err ? err : ENOEXEC;
    // No grandchild was started when the middle child failed to fork.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return EAGAIN;
    return 0;
}

}  // namespace

extern "C" intptr_t ShellExecuteA(HWND hwnd, const char* operation, const char* file, const char* parameters,
                                  const char* directory, int showCmd) {
    (void)hwnd;
    (void)showCmd;
    if (operation && operation[0] && strcasecmp(operation, "open") != 0) return kNoAssociation;
    if (!file || !file[0]) return kFileNotFound;
    try {
        std::string program = FindProgram(file);
        if (program.empty()) return kFileNotFound;
        return StartDetached(program, SplitParameters(parameters), directory) == 0 ? kStarted : kFileNotFound;
    } catch (...) {
        return kFileNotFound;
    }
}
