// The port log on a full disk: a small tmpfs of the test's own as the bus folder (root only).
#include <fcntl.h>

#include "bus_fixture.h"
#include "ftdecode.h"
#include "private_mounts.h"
#include "stderr_capture.h"

namespace {

class FullDisk : public BusTest {
protected:
    void Mount(const std::string& options) {
        const std::string why = private_mounts::MountTmpfs(bus_, options);
        if (!why.empty()) GTEST_SKIP() << why;
        mounted_ = true;
    }
    void TearDown() override {
        BusTest::TearDown();
        if (!mounted_) return;
        private_mounts::Unmount(bus_);
        std::filesystem::remove(bus_);
    }

    // Fills what is left of the small disk: the data pages, or with `inodes` the files it
    // can hold. Never more than such a disk holds, should it be another.
    void Fill(bool inodes) {
        ASSERT_TRUE(mounted_);
        if (!inodes) {
            const int fd = ::open((bus_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string page(4096, 'x');
            int pages = 0;
            while (pages < 1024 && ::write(fd, page.data(), page.size()) > 0) ++pages;
            ::close(fd);
            ASSERT_LT(pages, 1024) << "the disk is not full";
            return;
        }
        for (; fillers_ < 1024; ++fillers_) {
            const int fd = ::open(Filler(fillers_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            ::close(fd);
        }
        ASSERT_LT(fillers_, 1024) << "the disk takes more files";
    }
    // Gives one file's room back.
    void FreeOneInode() { ASSERT_TRUE(std::filesystem::remove(Filler(--fillers_))); }
    std::string Filler(int i) const { return bus_ + "/filler-" + std::to_string(i); }

    bool mounted_ = false;
    int fillers_ = 0;
};

// One forward step of channel 1 (two-wire): 13 port bytes, 25 bytes of log.
const std::vector<uint8_t> kStep = {0x88, 0x88, 0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x88, 0x88, 0x88, 0xF8};

// A write the full disk cuts short fails and leaves no part of itself: the log holds whole
// records only, and once there is room again every step written after it is seen.
TEST_F(FullDisk, AWriteCutShortLeavesNoPartOfItselfAndTheStepsAfterItAreSeen) {
    Mount("size=64k");
    if (IsSkipped()) return;
    Plug("QARN-TEVO", "S1");
    FT_HANDLE h = Open("S1");
    ASSERT_EQ(Write(h, kStep), FT_OK);  // the log's first page: what is left of it takes the writes
    ASSERT_NO_FATAL_FAILURE(Fill(false));
    const std::string log = bus_ + "/c-S1/log";
    int written = 1;
    FT_STATUS st;
    while ((st = Write(h, kStep)) == FT_OK && written < 1000) ++written;
    ASSERT_EQ(st, FT_IO_ERROR);
    ASSERT_NE(4096u % 25u, 0u) << "a record must run over the page's end to be cut short";
    EXPECT_EQ(std::filesystem::file_size(log), 25u * written) << "no part of the write that failed";
    EXPECT_EQ(Write(h, kStep), FT_IO_ERROR);
    EXPECT_EQ(std::filesystem::file_size(log), 25u * written);

    ASSERT_TRUE(std::filesystem::remove(bus_ + "/filler"));
    for (int i = 0; i < 3; ++i, ++written) ASSERT_EQ(Write(h, kStep), FT_OK);
    const std::vector<ftsim::PortWrite> kept = Log("S1");
    EXPECT_EQ(kept.size(), static_cast<size_t>(written));
    const ftsim::Decoded decoded = ftsim::Decode(kept);
    EXPECT_EQ(decoded[1].position, written);
    EXPECT_TRUE(decoded.problems.empty()) << ftsim::Summary(decoded);
}

// A rotation needs one more file. With no free inode, the older part the rotation drops
// anyway makes room; where there is none yet, the log grows past its limit and that is
// said once, with the reason.
TEST_F(FullDisk, WithoutAFreeInodeTheOlderPartMakesRoomOrTheFailureIsSaid) {
    namespace fs = std::filesystem;
    Mount("size=1m,nr_inodes=64");
    if (IsSkipped()) return;
    Plug("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetLogLimit("S1", 100));
    FT_HANDLE h = Open("S1");
    const std::string dir = bus_ + "/c-S1";
    StderrCapture err;
    ASSERT_NO_FATAL_FAILURE(Fill(true));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Write(h, kStep), FT_OK);
    EXPECT_FALSE(fs::exists(dir + "/log.1"));
    EXPECT_EQ(fs::file_size(dir + "/log"), 200u) << "past its limit: it could not be rotated";
    const std::vector<std::string> said = err.Lines("ftsim: the port log");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(dir + "/log cannot be rotated at its limit of 100 bytes (No space left on device)"),
              std::string::npos)
        << said[0];

    // Room for one file: the next write rotates. Then none again: each rotation takes the
    // place of the older part, and the log stays bounded.
    ASSERT_NO_FATAL_FAILURE(FreeOneInode());
    ASSERT_EQ(Write(h, kStep), FT_OK);
    EXPECT_EQ(fs::file_size(dir + "/log.1"), 225u);
    EXPECT_EQ(fs::file_size(dir + "/log"), 0u);
    ASSERT_NO_FATAL_FAILURE(Fill(true));
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Write(h, kStep), FT_OK) << i;
        ASSERT_LE(fs::file_size(dir + "/log"), 100u) << i;
    }
    EXPECT_EQ(fs::file_size(dir + "/log.1"), 100u);
    EXPECT_EQ(Log("S1").size(), 4u) << "log.1's; the log is empty after the last rotation";
    EXPECT_EQ(err.Lines("ftsim: the port log").size(), 1u) << "said once";
}

}  // namespace
