// Named mutex, window messages between processes, the Run key and INI files.
#include "winsys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "msgloop.h"
#include "safefile.h"

namespace fs = std::filesystem;

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = ::secure_getenv(name);
    return (value && *value) ? std::string(value) : fallback;
}

// A folder named by the environment. A relative path counts as unset, as the
// base-directory rules say: it would name a folder under whatever the
// current folder happens to be.
std::string EnvFolder(const char* name) {
    const char* value = ::secure_getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// "<folder><sub>" for a folder that may be "/"; empty without a folder.
std::string Under(const std::string& folder, const char* sub) {
    if (folder.empty()) return {};
    return (folder == "/" ? std::string() : folder) + sub;
}

// An XDG folder: the variable's, else the default under the home folder.
std::string XdgFolder(const char* name, const char* underHome) {
    const std::string folder = EnvFolder(name);
    return folder.empty() ? Under(kwin::HomeFolder(), underHome) : folder;
}

// This machine's name, as a folder name.
std::string HostFolderName() {
    char host[65] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0' || strcmp(host, ".") == 0 ||
        strcmp(host, "..") == 0)
        return "localhost";
    std::string name = host;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Where the locks go when the runtime folder cannot take them. The cache may
// be a home folder shared between machines, and each machine's tray program
// drives that machine's boards: one folder per machine.
std::string CacheLockFolder() {
    return Under(XdgFolder("XDG_CACHE_HOME", "/.cache"), ("/kelvane-runtime/" + HostFolderName()).c_str());
}

// Makes every missing folder of an absolute path with mode 0700; folders that
// exist stay as they are.
void MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

// A real folder (not a link to one), owned by this user, closed to group and
// others.
bool OwnPrivateFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Every folder fit for the locks, in order: the runtime folder, then the one
// in the cache (made where missing). A lock is taken in each, so that copies
// that see the runtime folder differently (one started before it was made,
// one from an environment without it) still meet in the cache.
std::vector<std::string> LockFolders() {
    std::vector<std::string> folders;
    const std::string runtime = EnvFolder("XDG_RUNTIME_DIR");
    if (!runtime.empty() && OwnPrivateFolder(runtime)) folders.push_back(runtime);
    const std::string cache = CacheLockFolder();
    if (!cache.empty()) {
        MakeFolders(cache);
        if (OwnPrivateFolder(cache)) folders.push_back(cache);
    }
    return folders;
}

// ---- named mutex ---------------------------------------------------------------------

struct MutexHandle {
    std::vector<int> fds;  // one lock file per lock folder, while owned
    bool owned = false;
};

std::mutex gHandlesMutex;
std::set<MutexHandle*> gHandles;

MutexHandle* TakeHandle(HANDLE handle, bool remove) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    auto* h = static_cast<MutexHandle*>(handle);
    auto it = gHandles.find(h);
    if (it == gHandles.end()) return nullptr;
    if (remove) gHandles.erase(it);
    return h;
}

std::string SafeName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/' || c == '\\') c = '_';
    return out;
}

// ---- window sockets -------------------------------------------------------------------

struct Request {
    uint32_t message;
    uint32_t reserved;
    uint64_t wParam;
    int64_t lParam;
};

// Empty without a folder.
std::string WindowSocketPath(const std::string& folder, const std::string& caption) {
    if (folder.empty()) return {};
    // FNV-1a: a caption of any length gives a short socket name.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : caption) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    snprintf(name, sizeof name, "/win-%016llx.sock", static_cast<unsigned long long>(hash));
    return folder + name;
}

// An empty path would name an abstract socket: refused like one too long.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectTo(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes; a timeout of -1 waits for ever.
bool RecvAll(int fd, void* data, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Windows found by FindWindowA: the HWND is the address of its socket path
// here, which lives as long as the process.
std::mutex gWindowsMutex;
std::deque<std::string> gWindows;

const std::string* WindowPath(HWND window) {
    std::lock_guard<std::mutex> lock(gWindowsMutex);
    for (const std::string& path : gWindows)
        if (&path == window) return &path;
    return nullptr;
}

bool Exchange(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const std::string* path = WindowPath(window);
    if (!path) return false;
    const int fd = ConnectTo(*path);
    if (fd < 0) return false;
    const Request request{message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
    int64_t answer = 0;
    const bool ok = SendAll(fd, &request, sizeof request) && RecvAll(fd, &answer, sizeof answer, -1);
    close(fd);
    if (ok && result) *result = static_cast<LRESULT>(answer);
    return ok;
}

// ---- text helpers ----------------------------------------------------------------------

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The lines of a file's text, without their ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        begin = end + 1;
    }
    return lines;
}

// "[name]" gives name; anything else is no section header.
bool SectionHeader(const std::string& line, std::string* name) {
    const std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    const size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
}

bool KeyLine(const std::string& line, std::string* key, std::string* value) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    if (value) *value = Trim(t.substr(eq + 1));
    return true;
}

}  // namespace

namespace kwin {

// Exec quoting of the desktop-entry format: the path as one argument.
std::string DesktopExec(const std::string& value) {
    std::string arg;
    bool quote = value.empty();
    for (char c : value) {
        if (strchr(" \t\n\"'\\><~|&;$*?#()`", c)) quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    if (quote) arg = '"' + arg + '"';
    // The key-file level escapes backslashes once more.
    std::string out;
    for (char c : arg) {
        if (c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace kwin

namespace {

std::string UnquoteExec(const std::string& text) {
    std::string arg;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            arg += text[i] == 'n' ? '\n' : text[i];
        } else {
            arg += text[i];
        }
    }
    std::string out;
    const bool quoted = arg.size() >= 2 && arg.front() == '"' && arg.back() == '"';
    const size_t begin = quoted ? 1 : 0;
    const size_t end = quoted ? arg.size() - 1 : arg.size();
    for (size_t i = begin; i < end; ++i) {
        if (quoted && arg[i] == '\\' && i + 1 < end) {
            out += arg[++i];
        } else if (arg[i] == '%' && i + 1 < end && arg[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += arg[i];
        }
    }
    return out;
}

}  // namespace

// ---- C functions -------------------------------------------------------------------------

extern "C" {

DWORD GetLastError(void) {
    return tLastError;
}

void SetLastError(DWORD error) {
    tLastError = error;
}

HANDLE CreateMutexA(void*, BOOL, const char* name) {
    const std::vector<std::string> folders = LockFolders();
    if (folders.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::vector<int> fds;
    const auto fail = [&fds](DWORD error) -> HANDLE {
        for (int fd : fds) close(fd);
        SetLastError(error);
        return nullptr;
    };
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + SafeName(name ? name : "") + ".mutex";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(errno == ELOOP ? ERROR_ACCESS_DENIED : static_cast<DWORD>(errno));
        fds.push_back(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return fail(ERROR_ACCESS_DENIED);
    }
    // The locks stand for the mutex's existence: they last until the handle
    // is closed, as a named mutex lasts while a handle to it is open. Another
    // handle holding any of them holds the mutex.
    auto* handle = new MutexHandle;
    bool all = true;
    for (int fd : fds) all = all && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (all) {
        handle->fds = fds;
        handle->owned = true;
        SetLastError(ERROR_SUCCESS);
    } else {
        for (int fd : fds) close(fd);
        SetLastError(ERROR_ALREADY_EXISTS);
    }
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    gHandles.insert(handle);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    MutexHandle* h = TakeHandle(mutex, false);
    if (!h || !h->owned) return 0;
    h->owned = false;
    return 1;
}

BOOL CloseHandle(HANDLE handle) {
    MutexHandle* h = TakeHandle(handle, true);
    if (!h) return 0;
    for (int fd : h->fds) close(fd);
    delete h;
    return 1;
}

// The window is served in the first lock folder of its owner, which may be
// a later one of ours.
HWND FindWindowA(const char*, const char* windowName) {
    std::string path;
    for (const std::string& folder : LockFolders()) {
        path = WindowSocketPath(folder, windowName ? windowName : "");
        const int fd = ConnectTo(path);
        if (fd < 0) {
            path.clear();
            continue;
        }
        close(fd);
        break;
    }
    if (path.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(gWindowsMutex);
    for (const std::string& known : gWindows)
        if (known == path) return const_cast<std::string*>(&known);
    gWindows.push_back(path);
    return &gWindows.back();
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    return Exchange(window, message, wParam, lParam, &result) ? result : 0;
}

BOOL SetForegroundWindow(HWND window) {
    return Exchange(window, WM_KWIN_SETFOREGROUND, 0, 0, nullptr) ? 1 : 0;
}

}  // extern "C"

namespace kwin {

std::string HomeFolder() {
    const std::string home = EnvFolder("HOME");
    if (!home.empty()) return home;
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::vector<std::string> RuntimeFolderCandidates() {
    std::vector<std::string> folders;
    for (const std::string& folder : {EnvFolder("XDG_RUNTIME_DIR"), CacheLockFolder()})
        if (!folder.empty()) folders.push_back(folder);
    return folders;
}

std::string RuntimeFolder() {
    const std::vector<std::string> folders = LockFolders();
    return folders.empty() ? std::string() : folders[0];
}

// ---- window endpoint -----------------------------------------------------------------------

struct WindowEndpoint::Impl {
    Handler handler;
    msgloop::LoopRef loop;
    std::string path;
    ino_t inode = 0;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;

    // Runs on the serving thread: one request at a time, each handled on the
    // owner's loop while this thread waits for the answer.
    static void Serve(const std::shared_ptr<Impl>& self) {
        for (;;) {
            pollfd fds[2] = {{self->listenFd, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
            const int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = accept4(self->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Request request;
            if (RecvAll(fd, &request, sizeof request, 2000)) {
                int64_t answer = 0;
                if (self->Dispatch(self, request, &answer)) SendAll(fd, &answer, sizeof answer);
            }
            close(fd);
        }
    }

    bool Dispatch(const std::shared_ptr<Impl>& self, const Request& request, int64_t* answer) {
        struct Reply {
            bool done = false;
            LRESULT result = 0;
        };
        auto reply = std::make_shared<Reply>();
        loop.Post([self, request, reply] {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (self->stopping) return;
            }
            LRESULT r = 0;
            try {
                r = self->handler(request.message, static_cast<WPARAM>(request.wParam),
                                  static_cast<LPARAM>(request.lParam));
            } catch (...) {
                r = 0;
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            reply->result = r;
            reply->done = true;
            self->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return reply->done || stopping; });
        *answer = reply->result;
        return reply->done;
    }
};

WindowEndpoint::WindowEndpoint(const std::string& caption, Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->loop = msgloop::LoopRef::Current();
    impl_->path = WindowSocketPath(kwin::RuntimeFolder(), caption);
    sockaddr_un address;
    if (!FillAddress(impl_->path, address)) return;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    unlink(impl_->path.c_str());
    struct stat st;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        stat(impl_->path.c_str(), &st) != 0 || pipe2(impl_->wake, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    impl_->inode = st.st_ino;
    impl_->listenFd = fd;
    std::shared_ptr<Impl> self = impl_;
    impl_->thread = std::thread([self] { Impl::Serve(self); });
}

WindowEndpoint::~WindowEndpoint() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    if (impl_->thread.joinable()) {
        const char byte = 0;
        (void)!write(impl_->wake[1], &byte, 1);
        impl_->thread.join();
    }
    if (impl_->listenFd >= 0) {
        // Only our own socket: a later endpoint may have taken the name over.
        struct stat st;
        if (stat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode) unlink(impl_->path.c_str());
        close(impl_->listenFd);
    }
    for (int& fd : impl_->wake)
        if (fd >= 0) close(fd);
}

bool WindowEndpoint::Listening() const {
    return impl_->listenFd >= 0;
}

// ---- registry ---------------------------------------------------------------------------------

namespace {

// The autostart folders in the order in which the desktop reads them: the
// user's (empty when there is no home folder), then one for each absolute
// folder of XDG_CONFIG_DIRS.
std::vector<std::string> AutostartFolders() {
    std::vector<std::string> folders = {Under(UserConfigFolder(), "/autostart")};
    const std::string dirs = EnvOr("XDG_CONFIG_DIRS", "/etc/xdg");
    for (size_t begin = 0;;) {
        const size_t end = dirs.find(':', begin);
        const std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!dir.empty() && dir[0] == '/') folders.push_back(dir + "/autostart");
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (folders.size() == 1) folders.push_back("/etc/xdg/autostart");
    return folders;
}

enum class Autostart { None, Start, Hidden };

struct DesktopFile {
    Autostart kind = Autostart::None;
    std::string exec;
};

// An entry is a few lines: anything larger is none of ours.
constexpr size_t kDesktopFileLimit = 64 * 1024;

// A file of a folder; none in a folder that is not there (empty).
std::string In(const std::string& folder, const std::string& file) {
    return folder.empty() ? std::string() : folder + file;
}

// Only a regular file is read, never through a link or a FIFO, and only so
// much. One that says Hidden=true starts nothing and hides the files of that
// name in later folders. One without an Exec value starts nothing either and
// is no entry: an empty file left by a write that failed is not one to keep.
DesktopFile ReadDesktopFile(const std::string& path) {
    std::string text, why;
    if (path.empty() || !kwin::ReadSmallFile(path, kDesktopFileLimit, &text, &why)) return {};
    DesktopFile file;
    bool inEntry = false, hidden = false;
    for (const std::string& line : Lines(text)) {
        std::string name, value;
        if (SectionHeader(line, &name)) {
            inEntry = name == "Desktop Entry";
            continue;
        }
        if (!inEntry || !KeyLine(line, &name, &value)) continue;
        if (name == "Hidden") hidden = value == "true";
        if (name == "Exec") file.exec = UnquoteExec(value);
    }
    file.kind = hidden ? Autostart::Hidden : !file.exec.empty() ? Autostart::Start : Autostart::None;
    return file;
}

// What the desktop makes of the file of that name in the folders from
// `from` on: the first folder that has one decides.
DesktopFile InEffect(const std::vector<std::string>& folders, size_t from, const std::string& file) {
    for (size_t i = from; i < folders.size(); ++i) {
        DesktopFile f = ReadDesktopFile(In(folders[i], file));
        if (f.kind != Autostart::None) return f;
    }
    return {};
}

// "<what> (<path>: <reason>)".
std::string Failure(const std::string& what, const std::string& path, const std::string& reason) {
    return what + " (" + path + ": " + reason + ")";
}

// A new file beside the entry, renamed over it: a reader sees the old entry
// or the new one, and a write that fails (a full disk) leaves the old one.
// What stands there and is no regular file (a link, a FIFO) is not replaced.
void WriteDesktopFile(const std::string& path, const std::string& name, const std::string* exec) {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\n";
    text += exec ? "Exec=" + kwin::DesktopExec(*exec) + "\n" : std::string("Hidden=true\n");
    kwin::ReplaceOptions options;
    options.newMode = 0644;
    std::string reason;
    if (!kwin::ReplaceFile(path, text, &reason, options))
        throw kwin::ERegistryException(Failure("the autostart entry " + name + " cannot be written", path, reason));
}

// Why an autostart folder may not be used: whoever else controls it decides
// what the desktop starts. A missing folder is judged by the first folder
// above it that stands, where it would be made.
std::string WhyFolderUntrusted(const std::string& folder) {
    std::string standing = folder;
    struct stat st;
    while (lstat(standing.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        const size_t slash = standing.rfind('/');
        if (slash == std::string::npos || slash == 0) return {};
        standing.erase(slash);
    }
    return kwin::WhyUntrusted(standing, kwin::TrustUse::Data);
}

// A machine-wide entry starts the program for every user who logs on: only
// a program file of root's that no one else can change or swap qualifies.
std::string WhyNotMachineWide(const std::string& program) {
    if (program.empty() || program[0] != '/') return "the program's path " + program + " is not absolute";
    std::string resolved;
    std::string why = kwin::WhyUntrustedForRoot(program, kwin::TrustUse::Program, &resolved);
    struct stat st;
    if (why.empty() && (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        why = "the program " + program + " is not a file";
    return why;
}

bool LackOfRights(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

TRegistry::TRegistry(uint32_t) {}

std::string TRegistry::RunFolder(HKEY root) {
    const std::vector<std::string> folders = AutostartFolders();
    if (root == HKEY_CURRENT_USER) return folders[0];
    if (root == HKEY_LOCAL_MACHINE) return folders[1];
    return {};
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    CloseKey();
    std::string k = key;
    if (!k.empty() && k[0] != '\\') k = "\\" + k;
    if (!SameText(k, kRunKey)) return false;
    if (root_ != HKEY_CURRENT_USER && root_ != HKEY_LOCAL_MACHINE) return false;
    const std::vector<std::string> folders = AutostartFolders();
    const size_t own = root_ == HKEY_CURRENT_USER ? 0 : 1;
    if (folders[own].empty())
        throw ERegistryException("no autostart folder: no home folder (HOME and XDG_CONFIG_HOME unset)");
    const auto untrusted = [&folders, own](const std::string& why) {
        return ERegistryException("the autostart folder " + folders[own] + " is not used: " + why);
    };
    std::string why = WhyFolderUntrusted(folders[own]);
    if (!why.empty()) throw untrusted(why);
    std::error_code ec;
    if (!fs::is_directory(folders[own], ec)) {
        if (!canCreate) return false;
        fs::create_directories(folders[own], ec);
        if (!ec && !fs::is_directory(folders[own], ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
            throw ERegistryException(
                Failure("the autostart folder cannot be made", folders[own], strerror(ec.value())));
        why = WhyFolderUntrusted(folders[own]);
        if (!why.empty()) throw untrusted(why);
    }
    folders_ = folders;
    own_ = own;
    folder_ = folders[own];
    return true;
}

void TRegistry::CloseKey() {
    folder_.clear();
    folders_.clear();
}

std::string TRegistry::FileName(const std::string& name) {
    return "/" + SafeName(name) + ".desktop";
}

bool TRegistry::ValueExists(const std::string& name) const {
    return Value(name).has_value();
}

std::string TRegistry::ReadString(const std::string& name) const {
    return Value(name).value_or(std::string());
}

// The user's key holds the user's own file; the system key the entry that
// the system folders give, unless the user's file hides it.
std::optional<std::string> TRegistry::Value(const std::string& name) const {
    if (folder_.empty()) return std::nullopt;
    const std::string file = FileName(name);
    DesktopFile entry;
    if (own_ == 0)
        entry = ReadDesktopFile(folder_ + file);
    else if (ReadDesktopFile(In(folders_[0], file)).kind != Autostart::Hidden)
        entry = InEffect(folders_, own_, file);
    if (entry.kind != Autostart::Start) return std::nullopt;
    return entry.exec;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    if (folder_.empty()) throw ERegistryException("the autostart entry " + name + " cannot be written: no folder");
    if (own_ > 0) {
        const std::string why = WhyNotMachineWide(value);
        if (!why.empty())
            throw ERegistryException("the machine-wide autostart entry " + name +
                                     " is only for a program that root alone may change: " + why);
    }
    const std::string file = FileName(name);
    WriteDesktopFile(folder_ + file, name, &value);
    // The user's own file must not hide the system entry just written.
    if (own_ > 0 && ReadDesktopFile(In(folders_[0], file)).kind == Autostart::Hidden &&
        unlink(In(folders_[0], file).c_str()) != 0)
        throw ERegistryException(Failure("the autostart entry " + name + " cannot be written", In(folders_[0], file),
                                         strerror(errno)));
}

bool TRegistry::DeleteValue(const std::string& name) {
    if (folder_.empty()) return false;
    const std::string failed = "the autostart entry " + name + " cannot be removed from " + folder_;
    if (faccessat(AT_FDCWD, folder_.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && LackOfRights(errno))
        throw ERegistryException(failed);
    const std::string file = FileName(name);
    bool deleted = unlink((folder_ + file).c_str()) == 0;
    if (!deleted) {
        if (LackOfRights(errno)) throw ERegistryException(failed);
        if (errno != ENOENT) return false;
    }
    // An entry of a later folder would start in its place: hide it.
    if (InEffect(folders_, own_ + 1, file).kind == Autostart::Start) {
        WriteDesktopFile(folder_ + file, name, nullptr);
        deleted = true;
    }
    return deleted;
}

// ---- INI files ----------------------------------------------------------------------------------

std::string UserConfigFolder() {
    return XdgFolder("XDG_CONFIG_HOME", "/.config");
}

// Without a configuration folder a bare name has no place: nothing is read,
// and a write is refused.
TIniFile::TIniFile(const std::string& fileName)
    : fileName_(fileName),
      path_(fileName.find('/') == std::string::npos ? Under(UserConfigFolder(), ("/" + fileName).c_str())
                                                    : fileName) {}

// A profile file is small; one larger is none of this program's.
constexpr size_t kIniFileLimit = 1024 * 1024;

// A link is followed only where it, and every folder on the way to what it
// names, is the user's or root's, so a user's own link keeps working while
// nobody else's leads anywhere. What it names is read only as a regular file
// of bounded size (no FIFO, no device) and is the file a write replaces.
bool TIniFile::Load(std::vector<std::string>* lines, std::string* target, std::string* why) const {
    lines->clear();
    if (path_.empty()) {
        *why = "no configuration folder (HOME and XDG_CONFIG_HOME unset)";
        return false;
    }
    *why = WhyUntrusted(path_, TrustUse::Data, target);
    if (!why->empty()) return false;
    std::string text;
    bool missing = false;
    if (!ReadSmallFile(*target, kIniFileLimit, &text, why, &missing)) {
        if (!missing) return false;
        why->clear();
    }
    *lines = Lines(text);
    return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    std::vector<std::string> lines;
    std::string target, why;
    refusal_.clear();
    if (!Load(&lines, &target, &why)) {
        // Only what stands there is refused; a file that is not there is no news.
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0) refusal_ = why;
        return def;
    }
    bool inSection = false;
    for (const std::string& line : lines) {
        std::string name, value;
        if (SectionHeader(line, &name)) {
            inSection = SameText(name, section);
            continue;
        }
        if (!inSection || !KeyLine(line, &name, &value) || !SameText(name, key)) continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return def;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    const std::string text = ReadString(section, key, "");
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        isxdigit(static_cast<unsigned char>(i + 2 < text.size() ? text[i + 2] : 0))) {
        base = 16;
        i += 2;
    }
    uint32_t value = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && isxdigit(c))
            digit = (tolower(c) - 'a') + 10;
        else
            break;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        any = true;
    }
    if (!any) return def;
    return static_cast<int>(negative ? 0u - value : value);
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    const std::string refused = "Unable to write to " + fileName_;
    if (!path_.empty() && fileName_.find('/') == std::string::npos) {
        std::error_code ec;
        fs::create_directories(UserConfigFolder(), ec);
    }
    std::vector<std::string> lines;
    std::string target, why;
    if (!Load(&lines, &target, &why)) throw EIniFileException(refused, why);
    const std::string entry = key + "=" + value;
    bool inSection = false;
    bool written = false;
    size_t sectionEnd = std::string::npos;  // after the last non-blank line of the section
    for (size_t i = 0; i < lines.size() && !written; ++i) {
        std::string name;
        if (SectionHeader(lines[i], &name)) {
            if (inSection) break;
            inSection = SameText(name, section);
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        if (!Trim(lines[i]).empty()) sectionEnd = i + 1;
        if (KeyLine(lines[i], &name, nullptr) && SameText(name, key)) {
            lines[i] = entry;
            written = true;
        }
    }
    if (!written) {
        if (sectionEnd != std::string::npos) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
        } else {
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + section + "]");
            lines.push_back(entry);
        }
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (!ReplaceFile(target, text, &why)) throw EIniFileException(refused, why);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

}  // namespace kwin
