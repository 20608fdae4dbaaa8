// A controller's configuration file: the 289 bytes of its SHwsConfig block,
// without a header, as "<folder><serial number>.hws".
//
// The folder is the host's (ConfigDirectory, taken as it stands: no separator
// is added) once it has been found in place, else "configs/" of the current
// folder, which the first save makes. A file is read or replaced only where
// the user may trust the place (kwin::WhyUntrusted): a file that another user
// could have written could hand them the motors. A load reads at most the
// block's bytes, a short file filling only its first ones; a save refreshes
// the block's positions from the motors' destinations and lands whole, or
// leaves the old file as it was. What no result tells (a refused file, the
// failed save of a close) is said once per file and reason on standard error.
#include "Hardware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "printable.h"
#include "safefile.h"

char ConfigDirectory[512] = {};

namespace {

// The host's folder text, bounded by its buffer.
std::string hostDirectory() { return std::string(ConfigDirectory, strnlen(ConfigDirectory, sizeof ConfigDirectory)); }

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// This thread's work on the configuration files under way: a finish that a
// signal handler runs inside it must not start more, as its locks are not
// re-entrant.
thread_local int fileWorkUnderWay = 0;

struct FileWork {
    FileWork() { ++fileWorkUnderWay; }
    ~FileWork() { --fileWorkUnderWay; }
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;
};

// A path as the user finds it: whole, from the root.
std::string wholePath(std::string path) {
    if (path.empty() || path[0] != '/') {
        if (char* cwd = getcwd(nullptr, 0)) {
            path = std::string(cwd) + "/" + path;
            std::free(cwd);
        }
    }
    return path;
}

// The lines said so far about configuration files. Not a static object: the
// finish at the end of the process saves after static destruction.
std::mutex saidFilesMutex;
std::vector<std::string>* saidFiles = nullptr;

// One line on standard error, once per file, verdict and reason, naming the
// file by its whole path: the enumeration tries a controller whose file is
// refused again at every pass. The path and the reason come from outside
// (the host's text, a serial number, folder names).
void sayAboutFile(const std::string& path, const char* verdict, const std::string& reason) {
    FileWork work;
    const std::string line = "Kelvane: the configuration file " + kelvane::Printable(wholePath(path)) + " " +
                             verdict + ": " + kelvane::Printable(reason) + "\n";
    std::lock_guard<std::mutex> lock(saidFilesMutex);
    if (!saidFiles) saidFiles = new std::vector<std::string>;
    if (std::find(saidFiles->begin(), saidFiles->end(), line) != saidFiles->end()) return;
    saidFiles->push_back(line);
    std::fputs(line.c_str(), stderr);
}

void SayNotUsed(const std::string& path, const std::string& reason) { sayAboutFile(path, "is not used", reason); }

}  // namespace

bool ConfigFileWorkUnderWay() { return fileWorkUnderWay != 0; }

void SayFailedSave(const std::string& path, const std::string& reason) { sayAboutFile(path, "was not saved", reason); }

void ForgetFailedSaves() {
    std::lock_guard<std::mutex> lock(saidFilesMutex);
    delete saidFiles;
    saidFiles = nullptr;
}

// ---- the file, its folder, load and save -----------------------------------------------------

std::string ConfigFileName(const std::string& serial) {
    if (serial == "." || serial == "..") {
        std::string escaped;
        for (std::size_t i = 0; i < serial.size(); ++i) escaped += "%2E";
        return escaped + ".hws";
    }
    std::string name;
    for (const char ch : serial) {
        if (ch == '/' || ch == '%' || ch == '\0') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
            name += buf;
        } else {
            name += ch;
        }
    }
    return name + ".hws";
}

namespace {

struct ConfigFolder {
    std::string path;
    std::string unusable;  // why nothing may be read or saved there; empty: usable
    bool local = false;    // "configs/", made by the first save
};

std::mutex hostFolderMutex;
char seenHostFolder[sizeof ConfigDirectory] = {};  // the host's folder last found in place

// The host's text names the folder as it stands (no separator is added). A
// text that fills its buffer may have been cut by the host, and a cut text
// names another folder: nothing is read or saved under it. A host's folder,
// once found, stays the folder after it has gone: its saves fail rather
// than land elsewhere. Without one (none given, or one never there),
// "configs/" of the current folder.
ConfigFolder configFolder() {
    const std::string host = hostDirectory();
    if (host.size() >= sizeof ConfigDirectory - 1)
        return {host, "the host's configuration folder does not fit in 511 bytes", false};
    if (!host.empty()) {
        std::lock_guard<std::mutex> lock(hostFolderMutex);
        if (isDirectory(host)) {
            std::memcpy(seenHostFolder, host.c_str(), host.size() + 1);
            return {host, {}, false};
        }
        if (host == seenHostFolder) return {host, {}, false};
    }
    return {"configs/", {}, true};
}

}  // namespace

// A file in a place that another user controls (their folder, one open to
// all, their link), or one they may have written, could hand them the motors:
// it is not read, and the open fails as for a file that cannot be read.
bool USBDriver::LoadConfig(SHwsConfig& block) const {
    FileWork work;
    const ConfigFolder folder = configFolder();
    if (!folder.unusable.empty()) return true;  // no file can be named: as without one
    const std::string path = folder.path + ConfigFileName(SerialNumber);
    std::string file;
    bool missingFolder = false;
    const std::string why = kwin::WhyUntrusted(path, kwin::TrustUse::Data, &file, &missingFolder);
    if (missingFolder) return true;  // no folder, so no file
    if (!why.empty()) {
        SayNotUsed(path, why);
        return false;
    }
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) return errno == ENOENT;
    // Only a plain file is a configuration: a FIFO would block the read for
    // ever, a device must not be opened at all. One made since the look (in
    // a sticky folder) may be anyone's.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) return false;

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened;
    // It may have been replaced between the look and the open.
    bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
              opened.st_ino == st.st_ino;
    uint8_t buffer[sizeof(SHwsConfig)];
    std::size_t got = 0;
    while (ok && got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return false;
    std::memcpy(&block, buffer, got);  // a short file fills only its bytes
    return true;
}

// The save lands whole (ReplaceFile), and only where the user may trust the
// place: never through another user's link or into a folder another user
// controls. "configs/" is made only below trusted folders, for the user alone
// to write, and a new file likewise: the library never makes a place it
// would refuse to read.
bool USBDriver::SaveConfigFile(std::string* path, std::string* reason) {
    FileWork work;
    SHwsConfig snapshot;
    {
        DriverGuard guard(DriverLock);
        for (int i = 0; i < MotorSlotCount; ++i)
            Config.MotorSlots[i].PositionValue = static_cast<float>(Motors[i].DestinationValue);
        snapshot = Config;
    }
    const ConfigFolder folder = configFolder();
    *path = folder.path + ConfigFileName(SerialNumber);
    if (!folder.unusable.empty()) {
        *reason = folder.unusable;
        return false;
    }
    std::string file;
    bool missingFolder = false;
    std::string why = kwin::WhyUntrusted(*path, kwin::TrustUse::Replace, &file, &missingFolder);
    if (missingFolder && folder.local) {
        if (!kwin::MakeFolderDurably("configs", 0755, reason)) {
            *reason = "the folder configs cannot be made: " + *reason;
            return false;
        }
        // Looked at again: someone may have made it first.
        why = kwin::WhyUntrusted(*path, kwin::TrustUse::Replace, &file, &missingFolder);
    }
    // A link of the user's that leads nowhere names no file to replace.
    struct stat st;
    if (lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        (missingFolder || (why.empty() && lstat(file.c_str(), &st) != 0))) {
        *reason = std::strerror(ENOENT);
        return false;
    }
    if (!why.empty()) {
        *reason = why;
        return false;
    }
    kwin::ReplaceOptions options;
    options.newMode = 0644;
    return kwin::ReplaceFile(file, std::string_view(reinterpret_cast<const char*>(&snapshot), sizeof snapshot),
                             reason, options);
}

bool USBDriver::SaveConfig(bool skipEeprom) {
    if (!skipEeprom && !WriteStoredName()) return false;
    std::string path, reason;
    return SaveConfigFile(&path, &reason);
}
