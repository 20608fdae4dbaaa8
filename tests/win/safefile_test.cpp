// Trusted paths, whole saves and bounded reads, with another user's files
// and links made by chown (the tests that need one run as root).
#include "safefile.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65534;  // the other local user

// Each test gets a fresh folder from mkdtemp, which TearDown removes with everything in it. The
// helpers take names relative to that folder and set mode and owner explicitly, so the umask does
// not decide them.
class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/kwin-safefile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // A tmpfs mounted over the folder must be detached first, or remove_all could not remove
        // the folder it is mounted on. MNT_DETACH lets the unmount go through even while the mount
        // is busy.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }

    std::string At(const std::string& name) const { return dir_ + "/" + name; }
    // The mode is set by chmod after creation, so the umask cannot narrow it. Owner and group
    // default to 0.
    void Folder(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        // create_directories returns false for a folder that already exists, so using one name
        // twice fails here.
        ASSERT_TRUE(fs::create_directories(At(name)));
        ASSERT_EQ(::chmod(At(name).c_str(), mode), 0);
        ASSERT_EQ(::chown(At(name).c_str(), owner, group), 0);
    }
    void File(const std::string& name, const std::string& text, mode_t mode = 0644, uid_t owner = 0,
              gid_t group = 0) {
        // The temporary ofstream is flushed and closed at the end of this statement, before chmod
        // and chown touch the file.
        std::ofstream(At(name)) << text;
        ASSERT_EQ(::chmod(At(name).c_str(), mode), 0);
        ASSERT_EQ(::chown(At(name).c_str(), owner, group), 0);
    }
    // The target is stored as given, so a relative target is taken from the link's own folder.
    // lchown changes the link itself, not what it points to, which is what the "link belongs to
    // another user" cases look at.
    void Link(const std::string& name, const std::string& target, uid_t owner = 0) {
        ASSERT_EQ(::symlink(target.c_str(), At(name).c_str()), 0);
        ASSERT_EQ(::lchown(At(name).c_str(), owner, owner), 0);
    }
    // A file that cannot be opened reads as empty text.
    std::string Read(const std::string& name) const {
        std::ifstream in(At(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // GTEST_SKIP marks the test skipped but returns only from this helper. The calling test goes
    // on unless it checks IsSkipped.
    static void NeedRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's files";
    }

    std::string dir_;
    bool mounted_ = false;
};

TEST_F(SafeFile, WhatAnotherUserControlsIsNotTrusted) {
    NeedRoot();
    Folder("open", 0777);
    Folder("sticky", 01777);
    Folder("theirs", 0755, kOther);
    Folder("group", 0775, 0, kOther);
    Folder("real", 0700);
    Link("mine", At("real"));
    Link("planted", At("real"), kOther);
    File("real/theirs.hws", "x", 0644, kOther);
    File("real/open.hws", "x", 0666);
    File("real/group", "x", 0775, 0, kOther);
    Link("dangling", At("nowhere/x"));

    // Each row gives a path, the use it is checked for, and a piece that the reason must contain.
    // The group-writable folder counts as writable by others. The dangling link is judged by the
    // missing folder its target names. A path through a plain file gets the system's "Not a
    // directory" text.
    const struct {
        std::string path;
        kwin::TrustUse use;
        std::string why;  // a part of the reason; empty: trusted
    } cases[] = {
        {At("new.hws"), kwin::TrustUse::Data, ""},
        {At("mine/new.hws"), kwin::TrustUse::Data, ""},
        {At("sticky/new.hws"), kwin::TrustUse::Data, ""},
        {At("real/../real/new.hws"), kwin::TrustUse::Data, ""},
        {At("open/new.hws"), kwin::TrustUse::Data, "folder " + At("open") + " may be written by others"},
        {At("theirs/new.hws"), kwin::TrustUse::Data, "folder " + At("theirs") + " belongs to another user (uid 65534)"},
        {At("planted/new.hws"), kwin::TrustUse::Data, "link " + At("planted") + " belongs to another user"},
        {At("real/theirs.hws"), kwin::TrustUse::Data, "file " + At("real/theirs.hws") + " belongs to another user"},
        {At("real/open.hws"), kwin::TrustUse::Data, "file " + At("real/open.hws") + " may be written by others"},
        {At("nowhere/new.hws"), kwin::TrustUse::Data, "folder " + At("nowhere") + " does not exist"},
        {At("dangling"), kwin::TrustUse::Data, "folder " + At("nowhere") + " does not exist"},
        {At("real/open.hws/x"), kwin::TrustUse::Data, "Not a directory"},
        {At("group/new.hws"), kwin::TrustUse::Data, "folder " + At("group") + " may be written by others"},
        {At("real/group"), kwin::TrustUse::Data, "file " + At("real/group") + " may be written by others"},
        // A folder that others may add to is no place to start a program from.
        {At("sticky/Rotward"), kwin::TrustUse::Program, "folder " + At("sticky") + " may be written by others"},
        {At("mine/Rotward"), kwin::TrustUse::Program, ""},
        // A save reads nothing of the file it replaces; the place is what counts.
        {At("real/theirs.hws"), kwin::TrustUse::Replace, ""},
        {At("real/open.hws"), kwin::TrustUse::Replace, ""},
        {At("planted/new.hws"), kwin::TrustUse::Replace, "link " + At("planted") + " belongs to another user"},
        {At("open/new.hws"), kwin::TrustUse::Replace, "folder " + At("open") + " may be written by others"},
    };
    // An empty expected piece demands an exactly empty reason. Otherwise the piece only has to
    // occur somewhere in the reason, and the whole reason is printed on failure.
    for (const auto& c : cases) {
        const std::string why = kwin::WhyUntrusted(c.path, c.use);
        if (c.why.empty())
            EXPECT_EQ(why, "") << c.path;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
}

TEST_F(SafeFile, TrustedLinksAreFollowedToWhereTheyLead) {
    Folder("real", 0700);
    // The links chain two deep: file.hws leads to mine/target.hws, which leads to real/target.hws.
    // The final file need not exist, since the resolved path names where it would be.
    Link("mine", "real");  // relative to its folder
    Link("file.hws", "mine/target.hws");
    std::string resolved;
    EXPECT_EQ(kwin::WhyUntrusted(At("file.hws"), kwin::TrustUse::Data, &resolved), "");
    EXPECT_EQ(resolved, At("real/target.hws"));

    // A relative path is taken from the current folder.
    const fs::path before = fs::current_path();
    // The current folder is process-wide, so it is put back right after the one call that needs
    // it.
    fs::current_path(dir_);
    EXPECT_EQ(kwin::WhyUntrusted("mine/x.hws", kwin::TrustUse::Data, &resolved), "");
    fs::current_path(before);
    EXPECT_EQ(resolved, At("real/x.hws"));

    // A link to itself never resolves, and the reason carries the system's ELOOP text.
    Link("loop", "loop");
    EXPECT_NE(kwin::WhyUntrusted(At("loop"), kwin::TrustUse::Data).find("Too many levels"), std::string::npos);
}

// A folder that is not there holds no file; one of another user's on the way
// is another matter.
TEST_F(SafeFile, AMissingFolderIsToldApartFromAnUntrustedOne) {
    NeedRoot();
    // NeedRoot's skip only returned from NeedRoot, so this test stops itself here.
    if (IsSkipped()) return;
    Folder("theirs", 0755, kOther);
    Folder("real", 0700);
    File("real/file", "x");
    Link("dangling", At("real/nowhere/x"));
    // The fourth argument reports whether the reason is something missing on the way. A plain file
    // used as a folder counts as missing. Under theirs/nowhere, the other user's folder is met
    // before the missing one, so that row is not missing. In real/x.hws only the file is absent,
    // and that is not missing either.
    const struct {
        std::string path;
        bool missing;
    } cases[] = {
        {At("nowhere/x.hws"), true},
        {At("dangling"), true},
        {At("real/file/x.hws"), true},
        {At("theirs/nowhere/x.hws"), false},
        {At("real/x.hws"), false},
    };
    for (const auto& c : cases) {
        // The flag starts opposite to the expected value, so a call that never writes it fails the
        // check.
        bool missing = !c.missing;
        const std::string why = kwin::WhyUntrusted(c.path, kwin::TrustUse::Data, nullptr, &missing);
        EXPECT_EQ(missing, c.missing) << c.path << ": " << why;
    }
}

TEST_F(SafeFile, AReplacedFileKeepsItsModeOnlyWhenItWasTheUsersOwn) {
    NeedRoot();
    File("own.hws", "old", 0640);
    File("theirs.hws", "old", 0666, kOther);
    // umask returns the old mask, which is restored after the two saves. With 022, the other
    // user's 0666 file comes back as 0666 & ~022 = 0644, owned by uid 0.
    const mode_t mask = ::umask(022);
    std::string reason;
    EXPECT_TRUE(kwin::ReplaceFile(At("own.hws"), "new", &reason)) << reason;
    EXPECT_TRUE(kwin::ReplaceFile(At("theirs.hws"), "new", &reason)) << reason;
    ::umask(mask);

    struct stat st;
    ASSERT_EQ(::stat(At("own.hws").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(At("theirs.hws").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Read("theirs.hws"), "new");
    EXPECT_EQ(fs::directory_iterator(dir_) == fs::directory_iterator(), false);
    // Exactly the two saved files remain, so no temporary file outlived either save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(SafeFile, ARefusedSaveLeavesTheOldFileWhole) {
    File("readonly.hws", "old", 0444);
    ASSERT_EQ(::mkfifo(At("fifo.hws").c_str(), 0600), 0);
    Link("link.hws", "readonly.hws");
    const struct {
        const char* name;
        const char* why;
    } cases[] = {{"readonly.hws", "read-only"}, {"fifo.hws", "not a plain file"}, {"link.hws", "not a plain file"}};
    for (const auto& c : cases) {
        std::string reason;
        // The link to readonly.hws is refused as not a plain file rather than followed to its
        // target.
        EXPECT_FALSE(kwin::ReplaceFile(At(c.name), "new", &reason)) << c.name;
        EXPECT_NE(reason.find(c.why), std::string::npos) << c.name << ": " << reason;
    }
    EXPECT_EQ(Read("readonly.hws"), "old");
}

TEST_F(SafeFile, LeftoversOfKilledSavesGoAtTheFoldersNextSave) {
    // A child that has ended is a process that no longer runs.
    const pid_t gone = ::fork();
    // _exit ends the child without running exit handlers or flushing the streams it shares with
    // the test.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".hws.new." + std::to_string(gone);
    File("A.hws" + dead, "torn");
    File("B.hws.new", "old build's");
    File("C.hws.new.1", "pid 1 runs");
    File("D.ini.new." + std::to_string(gone), "another kind");
    File("E.hws.new.12x", "not a pid");

    std::string reason;
    // Saving S.hws sweeps leftovers named <name>.hws.new or <name>.hws.new.<pid> whose process is
    // gone. C is kept because pid 1 runs, D because it is not a .hws leftover, and E because its
    // suffix is not a number.
    ASSERT_TRUE(kwin::ReplaceFile(At("S.hws"), "new", &reason)) << reason;
    EXPECT_FALSE(fs::exists(At("A.hws" + dead)));
    EXPECT_FALSE(fs::exists(At("B.hws.new")));
    EXPECT_TRUE(fs::exists(At("C.hws.new.1")));
    EXPECT_TRUE(fs::exists(At("D.ini.new." + std::to_string(gone))));
    EXPECT_TRUE(fs::exists(At("E.hws.new.12x")));
}

// Two processes saving one file (two boards with one serial number) while a
// third reads it: every read sees one whole save.
TEST_F(SafeFile, ReadersSeeOneWholeSaveWhileTwoProcessesSave) {
    const std::string a(289, 'a'), b(289, 'b');
    std::string reason;
    ASSERT_TRUE(kwin::ReplaceFile(At("S.hws"), a, &reason));
    pid_t savers[2];
    for (int i = 0; i < 2; ++i) {
        savers[i] = ::fork();
        if (savers[i] == 0) {
            std::string why;
            for (int n = 0; n < 150; ++n)
                if (!kwin::ReplaceFile(At("S.hws"), i ? b : a, &why)) ::_exit(1);
            ::_exit(0);
        }
    }
    int torn = 0, reads = 0;
    // The loop keeps reading while any saver is unreaped, since waitpid with WNOHANG returns 0
    // only for a running child. It always reads once more after both have ended.
    for (bool running = true; running;) {
        running = false;
        for (pid_t p : savers)
            if (::waitpid(p, nullptr, WNOHANG) == 0) running = true;
        const std::string seen = Read("S.hws");
        ++reads;
        // Any text other than one whole save is counted, including an empty read when no S.hws was
        // found.
        if (seen != a && seen != b) ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Only S.hws remains, with no temporary left behind by either process.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SafeFile, AFullDiskFailsTheSaveWithItsOwnReasonAndLeavesTheOldFile) {
    NeedRoot();
    // Here GTEST_SKIP is in the test body, so it ends the test.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // The flag is set only after a mount succeeds, so TearDown unmounts only what this test
    // mounted.
    mounted_ = true;
    File("S.hws", "old");
    std::string reason;
    // 256 KiB cannot fit in the 64 KiB tmpfs, and the reason is exactly the system's ENOSPC text.
    EXPECT_FALSE(kwin::ReplaceFile(At("S.hws"), std::string(256 * 1024, 'x'), &reason));
    EXPECT_EQ(reason, "No space left on device");
    EXPECT_EQ(Read("S.hws"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    EXPECT_TRUE(kwin::MakeFolderDurably(At("configs"), 0777, &reason)) << reason;
    EXPECT_TRUE(kwin::MakeFolderDurably(At("configs"), 0777, &reason)) << "an existing folder is no failure";
    // The parent folder "no" does not exist, and the reason is the ENOENT text.
    EXPECT_FALSE(kwin::MakeFolderDurably(At("no/configs"), 0777, &reason));
    EXPECT_EQ(reason, "No such file or directory");
}

TEST_F(SafeFile, OnlyASmallPlainFileIsRead) {
    File("ok.ini", "[Rotward]\nautorun=1\n");
    File("big.ini", std::string(5000, 'x'));
    ASSERT_EQ(::mkfifo(At("fifo.ini").c_str(), 0600), 0);
    // Both links are refused as links, even link.ini, whose target is the plain file ok.ini.
    Link("zero.ini", "/dev/zero");
    Link("link.ini", "ok.ini");
    const struct {
        const char* name;
        const char* why;  // null: read
        bool missing;
    } cases[] = {
        {"ok.ini", nullptr, false},
        {"big.ini", "larger than 4096 bytes", false},
        {"fifo.ini", "not a plain file", false},
        {"zero.ini", "symbolic link", false},
        {"link.ini", "symbolic link", false},
        {"none.ini", "No such file", true},
    };
    for (const auto& c : cases) {
        std::string content, reason;
        // As above, the flag starts opposite to the expectation so that an unwritten flag is
        // caught.
        bool missing = !c.missing;
        // 4096 is the limit, so big.ini at 5000 bytes is refused. Only the absent none.ini sets
        // missing.
        const bool read = kwin::ReadSmallFile(At(c.name), 4096, &content, &reason, &missing);
        EXPECT_EQ(read, c.why == nullptr) << c.name << ": " << reason;
        if (c.why) {
            EXPECT_NE(reason.find(c.why), std::string::npos) << c.name << ": " << reason;
        }
        EXPECT_EQ(missing, c.missing) << c.name;
    }
    std::string content, reason;
    // The missing flag is optional here, and the content must come back byte for byte.
    ASSERT_TRUE(kwin::ReadSmallFile(At("ok.ini"), 4096, &content, &reason));
    EXPECT_EQ(content, "[Rotward]\nautorun=1\n");
}

}  // namespace
