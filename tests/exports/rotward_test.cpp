// InitPlugin starts the tray program "Rotward" from the installed programs'
// folder (<lib>/../bin), from beside the library or from PATH, never from the
// current folder, and enumerates either way; a failed start says where it
// looked. A stand-in script writes a marker file with its argument count.
#include <sys/stat.h>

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

}  // namespace
