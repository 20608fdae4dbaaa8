// InitPlugin starts the tray program "Rotward" from the installed programs'
// folder (<lib>/../bin), from beside the library or from PATH, never from the
// current folder, and enumerates either way; a failed start says where it
// looked. A stand-in script writes a marker file with its argument count.
// A program that another user could have put in its place is not started.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.h"

namespace {

class RotwardTest : public ExportsTest {
protected:
    void SetUp() override {
        ExportsTest::SetUp();
        if (HasFatalFailure()) return;
        // Only absolute folders without a Rotward; the relative entries
        // (empty, ".") would mean the current folder.
        setenv("PATH", "/usr/bin:/bin::.", 1);
        Plug("S0");
    }

    void PlaceStandIn(const fs::path& folder, const fs::path& marker) {
        const fs::path script = folder / "Rotward";
        std::ofstream(script) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp'\nmv '" << marker.string()
                              << ".tmp' '" << marker.string() << "'\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }

    // The marker's text once it appears; empty after `seconds`.
    static std::string WaitForMarker(const fs::path& marker, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(marker)) {
                std::ifstream in(marker);
                std::string text;
                std::getline(in, text);
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
};

TEST_F(RotwardTest, StartsTheProgramBesideTheLibraryWithoutArguments) {
    PlaceStandIn(libDir, root / "started");
    EXPECT_EQ(k.InitPlugin(), 1);
    EXPECT_EQ(WaitForMarker(root / "started", 10.0), "0");
    EXPECT_TRUE(k.CheckDeviceConnection(0));
}

// The library in <root>/lib, as an installed tree has it: <root>/bin first.
TEST_F(RotwardTest, StartsTheInstalledProgramBeforeTheOneBesideTheLibrary) {
    fs::create_directories(root / "bin");
    PlaceStandIn(root / "bin", root / "installed");
    PlaceStandIn(libDir, root / "beside");
    EXPECT_EQ(k.InitPlugin(), 1);
    EXPECT_EQ(WaitForMarker(root / "installed", 10.0), "0");
    EXPECT_EQ(WaitForMarker(root / "beside", 0.1), "");
}

// Loaded by a relative name, the library still finds its folder after the
// program has changed its own.
TEST_F(RotwardTest, ALibraryLoadedByARelativeNameFindsTheProgramAfterAChangeOfFolder) {
    k.Exit();
    k.Unload();
    fs::copy_file(libDir / "libKelvane.so", libDir / "libKelvane-relative.so");
    fs::current_path(root);
    std::string error;
    ASSERT_TRUE(k.Load("lib/libKelvane-relative.so", &error)) << error;
    fs::current_path(run);
    PlaceStandIn(libDir, root / "started");
    EXPECT_EQ(k.InitPlugin(), 1);
    EXPECT_EQ(WaitForMarker(root / "started", 10.0), "0");
}

TEST_F(RotwardTest, StartsTheProgramFromPath) {
    const fs::path bin = root / "path-bin";
    fs::create_directories(bin);
    PlaceStandIn(bin, root / "started");
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(k.InitPlugin(), 1);
    EXPECT_EQ(WaitForMarker(root / "started", 10.0), "0");
}

TEST_F(RotwardTest, MissingProgramChangesNothingAndIsSaidOnce) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.InitPlugin(), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string where = "not found in " + (root / "bin").string() + ", " + libDir.string() + ", ";
    EXPECT_EQ(said.rfind("Kelvane: the tray program Rotward was not started: " + where, 0), 0u) << said;
    EXPECT_NE(said.find(" or along PATH\n"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(k.CheckDeviceConnection(0));
    EXPECT_TRUE(ftsim::IsHeld("S0"));
    ASSERT_TRUE(ftsim::Unplug("S0"));
    EXPECT_EQ(k.InitPlugin(), -1) << "the enumeration's result";
}

TEST_F(RotwardTest, NeverStartsTheProgramInTheCurrentFolder) {
    PlaceStandIn(run, root / "from-current-folder");
    EXPECT_EQ(k.InitPlugin(), 1);
    // A later start from beside the library shows how long a start takes to
    // be seen; the one in the current folder has had that time and more.
    PlaceStandIn(libDir, root / "beside");
    EXPECT_EQ(k.InitPlugin(), 1);
    EXPECT_EQ(WaitForMarker(root / "beside", 10.0), "0");
    EXPECT_EQ(WaitForMarker(root / "from-current-folder", 0.1), "");
}

// ---- programs of another user's ----------------------------------------------------------

constexpr uid_t kThem = 65534;  // the other local user

void Folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

// A stand-in program that writes its marker file.
void StandIn(const fs::path& program, const fs::path& marker, mode_t mode = 0755, uid_t owner = 0) {
    std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp'\nmv '" << marker.string()
                           << ".tmp' '" << marker.string() << "'\n";
    EXPECT_EQ(chmod(program.c_str(), mode), 0) << program;
    EXPECT_EQ(chown(program.c_str(), owner, owner), 0) << program;
}

void Link(const fs::path& path, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, path);
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

struct TrayPlace {
    const char* name;
    // Lays the programs out below root; may move the library (into
    // *library) and put folders before the others on PATH (*path).
    void (*lay)(const fs::path& root, fs::path* library, std::string* path);
    // The lines that refuse a program: its path, then why ({root}: the
    // test's folder).
    std::vector<std::pair<const char*, const char*>> refused;
    // The marker of the program that runs: "fallback", a program of root's
    // later on PATH, where another is refused.
    const char* ran;
};

void PrintTo(const TrayPlace& p, std::ostream* os) { *os << p.name; }

const TrayPlace kTrayPlaces[] = {
    // The library in a folder of the victim's inside a shared sticky folder:
    // its "../bin" is the other user's.
    {"TheirBinBesideTheLibrarysFolder",
     [](const fs::path& root, fs::path* library, std::string*) {
         Folder(root / "shared", 01777);
         Folder(root / "shared" / "victim", 0755);
         *library = root / "shared" / "victim";
         Folder(root / "shared" / "bin", 0755, kThem);
         StandIn(root / "shared" / "bin" / "Rotward", root / "theirs", 0755, kThem);
     },
     {{"{root}/shared/bin/Rotward", "the folder {root}/shared/bin belongs to another user (uid 65534)"}},
     "fallback"},
    // A library in a folder that others may add to leads to no "../bin",
    // and a program beside it is not theirs to put there.
    {"LibraryInAFolderOthersMayWrite",
     [](const fs::path& root, fs::path* library, std::string*) {
         Folder(root / "open", 01777);
         *library = root / "open";
         Folder(root / "bin", 0755);
         StandIn(root / "bin" / "Rotward", root / "installed");
         StandIn(root / "open" / "Rotward", root / "theirs", 0755, kThem);
     },
     {{"{root}/bin/Rotward",
       "the library is not in a folder of the user's or root's alone: the folder {root}/open may be written by "
       "others"},
      {"{root}/open/Rotward", "the file {root}/open/Rotward belongs to another user (uid 65534)"}},
     "fallback"},
    {"TheirProgramInTheInstalledFolder",
     [](const fs::path& root, fs::path*, std::string*) {
         Folder(root / "bin", 0755);
         StandIn(root / "bin" / "Rotward", root / "theirs", 0755, kThem);
     },
     {{"{root}/bin/Rotward", "the file {root}/bin/Rotward belongs to another user (uid 65534)"}},
     "fallback"},
    {"AProgramOthersMayWrite",
     [](const fs::path& root, fs::path*, std::string*) {
         Folder(root / "bin", 0755);
         StandIn(root / "bin" / "Rotward", root / "theirs", 0777);
     },
     {{"{root}/bin/Rotward", "the file {root}/bin/Rotward may be written by others"}},
     "fallback"},
    {"TheirLinkToAProgram",
     [](const fs::path& root, fs::path*, std::string*) {
         Folder(root / "bin", 0755);
         Folder(root / "real", 0755);
         StandIn(root / "real" / "Rotward", root / "theirs");
         Link(root / "bin" / "Rotward", root / "real" / "Rotward", kThem);
     },
     {{"{root}/bin/Rotward", "the link {root}/bin/Rotward belongs to another user (uid 65534)"}},
     "fallback"},
    {"TheirFolderAlongPath",
     [](const fs::path& root, fs::path*, std::string* path) {
         Folder(root / "their-bin", 0755, kThem);
         StandIn(root / "their-bin" / "Rotward", root / "theirs", 0755, kThem);
         *path = (root / "their-bin").string();
     },
     {{"{root}/their-bin/Rotward", "the folder {root}/their-bin belongs to another user (uid 65534)"}},
     "fallback"},
    // Sticky or not, a folder that all may add to is no place to start from.
    {"AStickyFolderAlongPath",
     [](const fs::path& root, fs::path*, std::string* path) {
         Folder(root / "tmp-bin", 01777);
         StandIn(root / "tmp-bin" / "Rotward", root / "theirs");
         *path = (root / "tmp-bin").string();
     },
     {{"{root}/tmp-bin/Rotward", "the folder {root}/tmp-bin may be written by others"}},
     "fallback"},
    // The user's own link to their own program is followed.
    {"OwnLinkToOwnProgram",
     [](const fs::path& root, fs::path*, std::string*) {
         Folder(root / "bin", 0755);
         Folder(root / "real", 0755);
         StandIn(root / "real" / "Rotward", root / "own");
         Link(root / "bin" / "Rotward", root / "real" / "Rotward", 0);
     },
     {},
     "own"},
};

class TrayTrustTest : public RotwardTest, public ::testing::WithParamInterface<TrayPlace> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's programs and folders (chown)";
        RotwardTest::SetUp();
        set_ = true;
    }
    void TearDown() override {
        if (set_) RotwardTest::TearDown();
    }

    std::string Expand(const char* text) const {
        std::string s = text;
        for (std::size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root.string());
        return s;
    }

private:
    bool set_ = false;
};

// No program of the other user's runs: each is passed over with its reason on
// standard error, and the tray program of root's later on PATH starts.
TEST_P(TrayTrustTest, NoProgramOfTheirsIsStarted) {
    const TrayPlace& place = GetParam();
    fs::path library = libDir;
    std::string path;
    place.lay(root, &library, &path);
    Folder(root / "safe-bin", 0755);
    StandIn(root / "safe-bin" / "Rotward", root / "fallback");
    setenv("PATH", ((path.empty() ? "" : path + ":") + (root / "safe-bin").string() + ":/usr/bin:/bin").c_str(), 1);
    if (library != libDir) {
        k.Exit();
        k.Unload();
        fs::copy_file(libDir / "libKelvane.so", library / "libKelvane.so");
        std::string error;
        ASSERT_TRUE(k.Load((library / "libKelvane.so").string(), &error)) << error;
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(k.InitPlugin(), 1);
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(WaitForMarker(root / place.ran, 10.0), "0");
    for (const char* marker : {"theirs", "installed", "fallback", "own"})
        if (std::string(marker) != place.ran) {
            EXPECT_EQ(WaitForMarker(root / marker, 0.1), "") << marker << " ran";
        }
    std::string expected;
    for (const auto& [program, why] : place.refused)
        expected += "Kelvane: the tray program " + Expand(program) + " is not used: " + Expand(why) + "\n";
    EXPECT_EQ(said, expected);
    EXPECT_TRUE(k.CheckDeviceConnection(0));
}

INSTANTIATE_TEST_SUITE_P(Places, TrayTrustTest, ::testing::ValuesIn(kTrayPlaces),
                         [](const ::testing::TestParamInfo<TrayPlace>& info) { return std::string(info.param.name); });

}  // namespace
