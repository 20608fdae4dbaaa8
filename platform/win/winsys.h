// Single-instance and start-up services of the tray program: the named mutex,
// finding and restoring another process's window, the Run key and INI files.
//
// Named mutex: exclusive lock files in the user's runtime folder and in a
// private folder of the cache. Window messages to another process: a local
// socket in the first of them, served by a WindowEndpoint under the window's
// caption. Run key: the XDG autostart
// folders, one ".desktop" file per value. INI files: plain text files with
// sections and keys.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "winapi.h"

extern "C" {

typedef intptr_t LRESULT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;

#define ERROR_SUCCESS 0u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_ALREADY_EXISTS 183u

#define WM_SYSCOMMAND 0x0112u
#define SC_MINIMIZE 0xF020u
#define SC_RESTORE 0xF120u
// What SetForegroundWindow sends to the window's endpoint.
#define WM_KWIN_SETFOREGROUND 0x8001u

DWORD GetLastError(void);
void SetLastError(DWORD error);

// The lock file "<name>.mutex" in each folder fit for locks: the runtime
// folder and the one in the cache (see kwin::RuntimeFolder()), so that copies
// that see the runtime folder differently still meet. When another handle,
// of any process, holds any of them, the handle returned does not own it and
// GetLastError() gives ERROR_ALREADY_EXISTS; otherwise the new handle holds it
// (initialOwner is taken as given) and the last error is ERROR_SUCCESS. NULL
// when a lock file cannot be made: ERROR_ACCESS_DENIED when both folders are
// refused or something other than a file of this user's stands in a lock
// file's place (a link is never followed).
HANDLE CreateMutexA(void* attributes, BOOL initialOwner, const char* name);
// Lets the lock go; the handle stays valid. FALSE when it did not hold it.
BOOL ReleaseMutex(HANDLE mutex);
// Closes a handle from CreateMutexA (freeing its lock).
BOOL CloseHandle(HANDLE handle);

// A top-level window with that caption served by some process of the user
// (a WindowEndpoint that answers), or NULL. The class name is not used.
HWND FindWindowA(const char* className, const char* windowName);
// Sends the message to a window found by FindWindowA and waits until its
// owner has handled it; 0 when the window is gone.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the window's owner to bring it to the front.
BOOL SetForegroundWindow(HWND window);
}

namespace kwin {

// The user's home folder: HOME, else the one of the user's account (empty
// when neither names an absolute folder).
std::string HomeFolder();

// The first folder fit for the locks, where a window is served:
// XDG_RUNTIME_DIR when it can take them, or else (unset, relative, missing or
// refused) "kelvane-runtime/<host name>" in the user's cache folder
// (XDG_CACHE_HOME, else ~/.cache), made with mode 0700 where missing. A folder is refused unless it
// is a real folder (no link), owned by this user, with no access for group or
// others, since whoever controls it controls the locks. Empty when both are
// refused: then there is no lock.
std::string RuntimeFolder();
// The folders RuntimeFolder() tries, in order (for saying which were refused).
std::vector<std::string> RuntimeFolderCandidates();

// The serving side of FindWindowA / SendMessageA for one window: while it
// exists, messages sent to `caption` are handled by `handler` on the thread
// that made the endpoint, inside that thread's message loop; the sender
// waits for the result. A later endpoint with the same caption takes the
// name over.
class WindowEndpoint {
public:
    using Handler = std::function<LRESULT(UINT message, WPARAM wParam, LPARAM lParam)>;
    WindowEndpoint(const std::string& caption, Handler handler);
    ~WindowEndpoint();
    WindowEndpoint(const WindowEndpoint&) = delete;
    WindowEndpoint& operator=(const WindowEndpoint&) = delete;

    bool Listening() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- registry ----------------------------------------------------------------------

typedef void* HKEY;
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// The key of the programs started at log-on.
inline constexpr const char* kRunKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Raised when a value cannot be written.
class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Exec value of a desktop entry that starts the program at `path` with no
// arguments: quoted and escaped as the desktop-entry format asks.
std::string DesktopExec(const std::string& path);

// Registry access for the Run key, over the XDG autostart folders. The
// desktop reads them in order: the user's (XDG_CONFIG_HOME, default
// ~/.config, + "/autostart"), then one for each folder of XDG_CONFIG_DIRS
// (default /etc/xdg); of the files named "<value>.desktop" the first decides,
// and one that says Hidden=true starts nothing and hides those after it.
//
// HKEY_CURRENT_USER is the user's folder and holds the user's own file.
// HKEY_LOCAL_MACHINE is written in the first system folder and holds what the
// system folders start, unless the user's file hides it. A value's text is the
// Exec line. So that what the desktop starts follows the values, deleting a
// value hides a system entry that would start in its place, and writing the
// system value drops the user's hiding file.
//
// Lack of rights is an error, never a silent no-op: a Run folder that is
// missing and cannot be made, a refused write, and a deletion in a folder this
// user may not change all raise ERegistryException. Other keys cannot be
// opened.
class TRegistry {
public:
    explicit TRegistry(uint32_t access = KEY_ALL_ACCESS);

    HKEY RootKey() const { return root_; }
    void SetRootKey(HKEY root) { root_ = root; }
    // false when the key is not the Run key of one of the two roots, or its
    // folder is missing and canCreate is false. Raises when the folder must
    // be made and cannot be.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey();
    bool ValueExists(const std::string& name) const;
    // Raises ERegistryException when no key is open or the file is refused.
    void WriteString(const std::string& name, const std::string& value);
    // The value's text; empty when it is missing.
    std::string ReadString(const std::string& name) const;
    // false when there was nothing to delete (or no key is open); raises when
    // this user may not change the folder.
    bool DeleteValue(const std::string& name);

    // The folder standing for a root's Run key.
    static std::string RunFolder(HKEY root);

private:
    static std::string FileName(const std::string& name);
    std::optional<std::string> Value(const std::string& name) const;

    HKEY root_ = HKEY_CURRENT_USER;
    std::string folder_;                // empty while no key is open
    std::vector<std::string> folders_;  // every autostart folder, in order
    size_t own_ = 0;                    // the key's place among them
};

// ---- INI files ---------------------------------------------------------------------

// Raised as "Unable to write to <file name>"; Reason() tells why, for
// example "No space left on device".
class EIniFileException : public std::runtime_error {
public:
    EIniFileException(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// An INI file read and written in the manner of the profile-string functions:
// sections and keys compare without regard to case, values are trimmed, a
// file name without a folder lives in the user's configuration folder
// (XDG_CONFIG_HOME, default ~/.config). Every call reads or writes the file
// afresh; reading never fails (a missing value gives the default).
//
// On a machine shared with other users the file is used only where the user
// may trust it (kwin::WhyUntrusted): a link is followed only when it and the
// folders on the way are the user's or root's, and what it names must be a
// regular file of at most 1 MiB. A write puts a new file beside that one and
// renames it over, so a user's own link stays and a write that fails leaves
// the old file whole.
class TIniFile {
public:
    explicit TIniFile(const std::string& fileName);

    const std::string& FileName() const { return fileName_; }
    const std::string& Path() const { return path_; }
    // Empty, or why the file that stands at the path was not read by the
    // last read (the default was given).
    const std::string& Refusal() const { return refusal_; }
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Leading blanks, an optional sign, then decimal digits or 0x and hex
    // digits; what follows the number is ignored. No number: the default.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    // Creates the file when missing (not its folder); raises EIniFileException,
    // also when the file that stands there is refused.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);

private:
    bool Load(std::vector<std::string>* lines, std::string* target, std::string* why) const;

    std::string fileName_;
    std::string path_;
    mutable std::string refusal_;
};

// Where a bare INI file name lives: XDG_CONFIG_HOME, else ~/.config (empty
// without a home folder). Relative XDG folders count as unset.
std::string UserConfigFolder();

}  // namespace kwin
