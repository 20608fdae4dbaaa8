// Trusted paths and saves that land whole; see safefile.h.
#include "safefile.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace kwin {

namespace {

std::string ErrorText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

// Whose view a path is judged from: the running user's, or root's alone
// (for what every user of the machine relies on).
struct Judge {
    uid_t user;
    gid_t group;
};

Judge RunningUser() { return {::geteuid(), ::getegid()}; }
constexpr Judge kRoot{0, 0};

bool TrustedOwner(uid_t owner, const Judge& judge) { return owner == 0 || owner == judge.user; }

std::string ForeignOwner(const char* what, const std::string& path, uid_t owner) {
    return std::string("the ") + what + " " + path + " belongs to another user (uid " + std::to_string(owner) + ")";
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

void Split(const std::string& path, std::deque<std::string>* into, bool front) {
    std::deque<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    if (front)
        into->insert(into->begin(), parts.begin(), parts.end());
    else
        into->insert(into->end(), parts.begin(), parts.end());
}

// A group is the user's own when it is root's, or the user's primary group
// with no other member named, as for a private group of one.
bool GroupIsOurs(gid_t gid, const Judge& judge) {
    if (gid == 0) return true;
    if (judge.user == 0 || gid != judge.group) return false;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::string buffer(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
    struct group entry, *found = nullptr;
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 22))
        buffer.resize(buffer.size() * 2);
    if (!found) return false;
    struct passwd user, *me = nullptr;
    std::string userBuffer(16384, '\0');
    if (::getpwuid_r(judge.user, &user, userBuffer.data(), userBuffer.size(), &me) != 0 || !me) return false;
    for (char** member = found->gr_mem; *member; ++member)
        if (std::strcmp(*member, me->pw_name) != 0) return false;
    return true;
}

bool WritableByOthers(const struct stat& st, const Judge& judge) {
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !GroupIsOurs(st.st_gid, judge));
}

std::string CheckFolder(const std::string& path, const struct stat& st, const Judge& judge) {
    if (!TrustedOwner(st.st_uid, judge)) return ForeignOwner("folder", path, st.st_uid);
    if (WritableByOthers(st, judge) && !(st.st_mode & S_ISVTX)) return "the folder " + path + " may be written by others";
    return {};
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
    ::close(fd);
    return ok;
}

// A save reads its folder once: a few milliseconds for 10,000 files, and
// saves are rare.
void RemoveLeftovers(const std::string& folder, const std::string& extension) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsLeftoverOfAKilledSave(entry->d_name, extension)) continue;
        struct stat st;
        // Only a regular file of this user's is ours to remove.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!S_ISREG(st.st_mode) || st.st_uid == ::geteuid()))
            ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

namespace {

std::string Judged(const std::string& path, TrustUse use, std::string* resolved, bool* missingFolder,
                   const Judge& judge) {
    if (missingFolder) *missingFolder = false;
    if (path.empty()) return "no path is given";
    std::deque<std::string> todo;
    if (path[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) return "the current folder cannot be named: " + ErrorText(errno);
        Split(cwd, &todo, false);
        std::free(cwd);
    }
    Split(path, &todo, false);

    struct stat st;
    if (::lstat("/", &st) != 0) return "/: " + ErrorText(errno);
    std::string why = CheckFolder("/", st, judge);
    if (!why.empty()) return why;

    std::string at = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            at = Parent(at);  // `at` holds no link, so this is the real parent
            continue;
        }
        const std::string next = Join(at, name);
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT && todo.empty()) {
                at = next;  // a file about to be made
                break;
            }
            if (errno == ENOENT) {
                if (missingFolder) *missingFolder = true;
                return "the folder " + next + " does not exist";
            }
            return next + ": " + ErrorText(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!TrustedOwner(st.st_uid, judge)) return ForeignOwner("link", next, st.st_uid);
            if (++links > 40) return next + ": " + ErrorText(ELOOP);
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return next + ": " + ErrorText(errno);
            target.resize(static_cast<std::size_t>(n));
            if (!target.empty() && target[0] == '/') at = "/";
            Split(target, &todo, true);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            why = CheckFolder(next, st, judge);
            if (!why.empty()) return why;
        } else if (!todo.empty()) {
            if (missingFolder) *missingFolder = true;
            return next + ": " + ErrorText(ENOTDIR);
        } else if (use != TrustUse::Replace || !S_ISREG(st.st_mode)) {
            if (!TrustedOwner(st.st_uid, judge)) return ForeignOwner("file", next, st.st_uid);
            if (WritableByOthers(st, judge)) return "the file " + next + " may be written by others";
        }
        at = next;
    }

    if (use == TrustUse::Program) {
        // Sticky or not, a folder that others may add to can gain the program.
        const std::string folder = Parent(at);
        if (::lstat(folder.c_str(), &st) == 0 && WritableByOthers(st, judge))
            return "the folder " + folder + " may be written by others";
    }
    if (resolved) *resolved = at;
    return {};
}

}  // namespace

std::string WhyUntrusted(const std::string& path, TrustUse use, std::string* resolved, bool* missingFolder) {
    return Judged(path, use, resolved, missingFolder, RunningUser());
}

std::string WhyUntrustedForRoot(const std::string& path, TrustUse use, std::string* resolved) {
    return Judged(path, use, resolved, nullptr, kRoot);
}

bool IsLeftoverOfAKilledSave(std::string_view entry, std::string_view extension) {
    if (extension.empty()) return false;
    const std::string old = std::string(extension) + ".new";
    if (entry.size() > old.size() && entry.substr(entry.size() - old.size()) == old) return true;
    const std::string marker = old + ".";
    const std::size_t at = entry.rfind(marker);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = entry.substr(at + marker.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const pid_t pid = static_cast<pid_t>(std::strtol(std::string(digits).c_str(), nullptr, 10));
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool ReplaceFile(const std::string& path, std::string_view data, std::string* reason,
                 const ReplaceOptions& options) {
    auto fail = [reason](const std::string& why) {
        *reason = why;
        return false;
    };
    const std::string folder = path.find('/') == std::string::npos ? "." : Parent(path);
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot) : "";

    struct stat st;
    mode_t mode = options.newMode;
    bool keepMode = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail("it is not a plain file");
        // A file its user may not write is not replaced behind their back.
        // The second test holds for root too, who may write anything: a file
        // without any write bit is marked read-only.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(ErrorText(errno));
        if (options.refuseReadOnly && (st.st_mode & 0222) == 0) return fail("it is read-only");
        // Someone else's mode is not carried over: it may open the file to all.
        if (options.keepOwnMode && st.st_uid == ::geteuid()) {
            mode = st.st_mode & 07777;
            keepMode = true;
        }
    } else if (errno != ENOENT) {
        return fail(ErrorText(errno));
    }

    // The name is this process's own, so two processes saving one file (two
    // boards with one serial number) never write into each other's.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    static std::mutex saving;  // and two threads of this one take turns
    std::lock_guard<std::mutex> lock(saving);
    if (!extension.empty()) RemoveLeftovers(folder, extension);
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(ErrorText(errno));
    int error = 0;
    // The umask must not narrow the mode the file had.
    if (keepMode && ::fchmod(fd, mode) != 0) error = errno;
    if (!error && !WriteAll(fd, data.data(), data.size())) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return fail(ErrorText(error));
    }
    if (!SyncFolder(folder)) return fail("the folder " + folder + " was not synced: " + ErrorText(errno));
    return true;
}

bool MakeFolderDurably(const std::string& path, mode_t mode, std::string* reason) {
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return true;
        *reason = ErrorText(errno);
        return false;
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    parent = parent.find('/') == std::string::npos ? "." : Parent(parent);
    if (!SyncFolder(parent)) {
        *reason = "the folder " + parent + " was not synced: " + ErrorText(errno);
        return false;
    }
    return true;
}

bool ReadSmallFile(const std::string& path, std::size_t limit, std::string* content, std::string* reason,
                   bool* missing) {
    if (missing) *missing = false;
    auto fail = [reason](const std::string& why) {
        *reason = why;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        return fail(errno == ELOOP ? std::string("it is a symbolic link") : ErrorText(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("it is not a plain file");
    }
    content->clear();
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        if (content->size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return fail("it is larger than " + std::to_string(limit) + " bytes");
        }
        content->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error) return fail(ErrorText(error));
    return true;
}

}  // namespace kwin
