// Files the library and the tray program keep for their user on a machine
// that other users share: whether a path may be trusted, and a save that
// always lands whole.
//
// Trust follows the rules of ssh's StrictModes. What the running user (the
// effective uid) relies on must be theirs or root's all the way down:
// another user who owns a folder on the way, or may write in it, can swap
// what lies below for a file or link of their own. A symbolic link is
// followed only when it belongs to the user or to root, whoever owns its
// target.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kwin {

enum class TrustUse {
    // A file of the user's data (a configuration, an INI file, an autostart
    // entry): every folder on the way belongs to the user or root, and no one
    // else may write in it, unless the sticky bit keeps them to their own
    // entries; the file, where it exists, belongs to the user or root and no
    // one else may write it. A group counts as no one else when it is root's,
    // or the user's primary group with no other member.
    Data,
    // A program to start: as Data, and the program's own folder may not be
    // written by anyone else at all, sticky or not.
    Program,
    // A file about to be replaced whole (a save): as Data, but a plain file
    // that stands there is not judged, as nothing is read from it; a link in
    // its place is.
    Replace,
};

// Why the running user cannot trust `path` for `use`, for example "the
// folder /srv/x belongs to another user (uid 1001)"; empty when they can. A
// missing last component is no reason (a file about to be made); a missing
// folder is. When `resolved` is given, it receives the path with every
// trusted link followed. When `missingFolder` is given, it tells whether the
// reason is only a folder that is not there below trusted ones (none, or a
// file in its place), so that no file is there either.
std::string WhyUntrusted(const std::string& path, TrustUse use, std::string* resolved = nullptr,
                         bool* missingFolder = nullptr);
// The same judged for every user of the machine, whoever runs: only root's
// files, links and folders (and root's group) count. For what all users
// rely on, such as a program that the desktop starts for each of them.
std::string WhyUntrustedForRoot(const std::string& path, TrustUse use, std::string* resolved = nullptr);

// The leftovers of killed saves: "<name>.new.<pid>" of a process that no
// longer runs, and "<name>.new" of older builds. A save calls this for its
// own folder.
bool IsLeftoverOfAKilledSave(std::string_view entry, std::string_view extension);

struct ReplaceOptions {
    // The mode of a new file, narrowed by the umask.
    mode_t newMode = 0666;
    // A file that stands there and belongs to the user keeps its mode.
    bool keepOwnMode = true;
    // A file without any write bit is not replaced, for root either.
    bool refuseReadOnly = true;
};

// Writes `data` as the file at `path` (which names the file itself: links are
// the caller's business) so that a reader sees the old content or the new,
// never a part, also across a power cut once it has returned true: a new file
// named after this process beside it, synced, renamed over it, and the
// folder synced. Leftovers of killed saves with the same extension in that
// folder are removed first. False with the reason (strerror's text, or what
// stood in the way) when nothing was replaced; the old file is then whole.
bool ReplaceFile(const std::string& path, std::string_view data, std::string* reason,
                 const ReplaceOptions& options = {});

// Makes the folder (one level) and syncs its parent, so that a file saved in
// it and reported saved survives a power cut. True when it exists afterwards.
bool MakeFolderDurably(const std::string& path, mode_t mode, std::string* reason);

// Reads a regular file of at most `limit` bytes without following a link at
// the last component and without blocking on a FIFO. False with the reason
// when it is not such a file or cannot be read; `missing` tells a file that
// is not there from one that was refused.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string* content, std::string* reason,
                   bool* missing = nullptr);

}  // namespace kwin
