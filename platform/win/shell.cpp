// ShellExecuteA "open" on a program: resolve it, then start it detached
// (double fork, new session) so that it is never our zombie, with nothing of
// ours but its arguments and the environment.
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

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "safefile.h"
#include "winapi.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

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

// The file (shared object or executable) this code is in, as an absolute
// path without links.
std::string ResolveOwnFile() {
    Dl_info info;
    link_map* map = nullptr;
    std::string file;
    if (dladdr1(reinterpret_cast<void*>(&Marker), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0]) {
        file = map->l_name;
        char real[PATH_MAX];
        if (realpath(file.c_str(), real)) {
            file = real;
        } else if (file[0] != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) return {};
            file = std::string(cwd) + "/" + file;
        }
    } else {
        // The main program: its link map has no name.
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        file.assign(buf, size_t(n));
    }
    return file;
}

std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Taken when the file is loaded: a library found through a relative entry of
// LD_LIBRARY_PATH (or opened by a relative path) has a relative name, which
// the program's next change of folder would lead astray.
const std::string gOwnFile = ResolveOwnFile();
const std::string gOwnFolder = FolderOf(gOwnFile);

std::string Join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

namespace kwin {

namespace {

// The installed programs' folder as seen from our own file's, and why it is
// not to be used: our file must lie in a folder of the user's or root's that
// no one else may write, or "../bin" may lead anywhere.
std::string InstalledFolder(std::string* refusal) {
#ifdef KWIN_PROGRAM_DIR_FROM_LIBRARY
    if (gOwnFolder.empty()) return {};
    *refusal = WhyUntrusted(gOwnFile, TrustUse::Program);
    if (!refusal->empty()) *refusal = "the library is not in a folder of the user's or root's alone: " + *refusal;
    return std::filesystem::path(Join(gOwnFolder, KWIN_PROGRAM_DIR_FROM_LIBRARY)).lexically_normal().string();
#else
    (void)refusal;
    return {};
#endif
}

std::string WithoutTrailingSlash(std::string dir) {
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::vector<std::string> ProgramFolders() {
    std::vector<std::string> folders;
    const auto add = [&](const std::string& dir) {
        if (!dir.empty() && dir[0] == '/' && std::find(folders.begin(), folders.end(), dir) == folders.end())
            folders.push_back(dir);
    };
    std::string refusal;
    const std::string installed = WithoutTrailingSlash(InstalledFolder(&refusal));
    if (refusal.empty()) add(installed);
    add(gOwnFolder);
#ifdef KWIN_PROGRAM_DIR
    add(WithoutTrailingSlash(std::filesystem::path(KWIN_PROGRAM_DIR).lexically_normal().string()));
#endif
    return folders;
}

// In the program folders, then along PATH; relative PATH entries (empty,
// ".", "bin") would mean the current folder and are skipped. A program is
// taken only where the user may trust it: their own or root's, in a folder
// no one else may write, below folders of theirs or root's.
std::string FindProgram(std::string name, std::vector<RefusedProgram>* refused) {
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    if (name.empty()) return {};
    const auto trusted = [refused](const std::string& program, std::string why) {
        if (why.empty()) why = WhyUntrusted(program, TrustUse::Program);
        if (why.empty()) return true;
        if (refused) refused->push_back({program, why});
        return false;
    };
    if (name.find('/') != std::string::npos) return IsProgram(name) && trusted(name, {}) ? name : std::string();

    std::string refusal;
    const std::string installed = WithoutTrailingSlash(InstalledFolder(&refusal));
    if (!refusal.empty() && !installed.empty() && IsProgram(Join(installed, name))) trusted(Join(installed, name), refusal);
    for (const std::string& dir : ProgramFolders())
        if (IsProgram(Join(dir, name)) && trusted(Join(dir, name), {})) return Join(dir, name);

    const char* path = ::secure_getenv("PATH");
    if (!path) return {};
    std::string entries = path;
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string dir = entries.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/' && IsProgram(Join(dir, name)) && trusted(Join(dir, name), {}))
            return Join(dir, name);
        start = end + 1;
    }
    return {};
}

}  // namespace kwin

namespace {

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
    const long openMax = sysconf(_SC_OPEN_MAX);
    const int maxFd = openMax > 0 && openMax < 65536 ? int(openMax) : 65536;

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
        // The report goes above the standard streams (a caller without a
        // standard input may have been given descriptor 0 for it).
        int report = fds[1];
        if (report <= 2) report = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        int err = 0;
        // The program's standard streams are /dev/null, and no other
        // descriptor of ours outlives the exec: a pipe that our output goes
        // to must end when we end, however long the program runs.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            err = errno;
        } else {
            if (null > 2) close(null);
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
                for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (dir && chdir(dir) != 0) {
                err = errno;
            } else {
                execv(argv[0], argv.data());
                err = errno;
            }
        }
        ssize_t w = write(report, &err, sizeof err);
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
        std::string program = kwin::FindProgram(file);
        if (program.empty()) return kFileNotFound;
        return StartDetached(program, SplitParameters(parameters), directory) == 0 ? kStarted : kFileNotFound;
    } catch (...) {
        return kFileNotFound;
    }
}
