// Mounts of a test's own, for the cases that need root: a small tmpfs (a full disk), or a
// tmpfs over /tmp (the shared folder where another user may have been first). The calling
// thread, and whatever it starts, gets a mount namespace of its own first, so that nothing
// stays mounted when the test process ends, and no other process sees them.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace private_mounts {

// Empty when mounted, else why it cannot be (for the reason of a skip).
inline std::string MountTmpfs(const std::string& where, const std::string& options) {
    if (::geteuid() != 0) return "needs root to mount a tmpfs of its own";
    static bool own = false;
    if (!own) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        own = true;
    }
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return "cannot mount a tmpfs (" + options + ") on " + where + ": " + std::strerror(errno);
    return "";
}

inline void Unmount(const std::string& where) { ::umount2(where.c_str(), MNT_DETACH); }

}  // namespace private_mounts
