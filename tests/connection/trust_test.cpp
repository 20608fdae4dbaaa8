// Configuration files within another local user's reach: their folder, a
// folder open to all, their link, their file, a host folder in their home.
// The victim (this process, as root) neither reads such a file nor writes
// through it: the open fails, or the save, and standard error says why, once.
// The other user's things are made with chown to uid 65534, so these tests
// run as root. The user's own links and folders keep working.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "../bus/stderr_capture.h"
#include "bus_fixture.h"

namespace conn {
namespace {

constexpr uid_t kThem = 65534;
const std::string kSerial = "SN0001";

// A motor of 2000 steps per unit, where the owner's has 200: a move of 5
// units would make 10,000 steps.
SHwsConfig TheirBlock() {
    SHwsConfig block = DefaultBlock();
    block.MotorSlots[0] = SlowMotor(1, "X", 2000.0f);
    return block;
}

SHwsConfig OwnBlock() {
    SHwsConfig block = DefaultBlock();
    block.MotorSlots[0] = SlowMotor(1, "own", 200.0f);
    return block;
}

// Folders, files and links below the test's folder, each with its owner.
struct Layout {
    fs::path root, cwd;

    fs::path Hws() const { return cwd / "configs" / (kSerial + ".hws"); }
    fs::path Victim() const { return root / "victim.cfg"; }

    void Folder(const fs::path& path, mode_t mode, uid_t owner = 0) const {
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    }
    void File(const fs::path& path, const SHwsConfig& block, mode_t mode, uid_t owner = 0) const {
        WriteBytes(path, BlockBytes(block));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    }
    void Link(const fs::path& path, const fs::path& target, uid_t owner = 0) const {
        fs::create_symlink(target, path);
        EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    }
    void Fifo(const fs::path& path, uid_t owner) const {
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    }
    // The host's folder (its text ends with a separator, as hosts give it).
    void HostFolder(const fs::path& folder) const {
        const std::string text = folder.string() + "/";
        ASSERT_LT(text.size(), sizeof ConfigDirectory);
        std::memset(ConfigDirectory, 0, sizeof ConfigDirectory);
        std::memcpy(ConfigDirectory, text.data(), text.size());
    }
};

struct Place {
    const char* name;
    void (*lay)(const Layout& l);
    // The file the library names, and why it refuses it at an open and at a
    // save, as standard error shows them ({root}, {cwd}: the test's folders).
    // A null reason: it takes the place.
    const char* file;
    const char* refusedAtOpen;
    const char* refusedAtSave;
    // Where a save that is not refused lands (null: the file itself), the
    // mode it has then, and the user's link that leads there and stays.
    const char* savedTo = nullptr;
    mode_t savedMode = 0;
    const char* ownLink = nullptr;
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

const Place kPlaces[] = {
    // A shared working folder: their configs/, open to all, with a link to a
    // file of root's in place of the file.
    {"TheirOpenFolderWithTheirLinkToRootsFile",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0777, kThem);
         l.Link(l.Hws(), l.Victim(), kThem);
     },
     "{cwd}/configs/SN0001.hws", "the folder {cwd}/configs belongs to another user (uid 65534)",
     "the folder {cwd}/configs belongs to another user (uid 65534)"},
    {"TheirFileInTheirFolder",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0777, kThem);
         l.File(l.Hws(), TheirBlock(), 0666, kThem);
     },
     "{cwd}/configs/SN0001.hws", "the folder {cwd}/configs belongs to another user (uid 65534)",
     "the folder {cwd}/configs belongs to another user (uid 65534)"},
    {"TheirFifoInTheirFolder",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0777, kThem);
         l.Fifo(l.Hws(), kThem);
     },
     "{cwd}/configs/SN0001.hws", "the folder {cwd}/configs belongs to another user (uid 65534)",
     "the folder {cwd}/configs belongs to another user (uid 65534)"},
    // A folder of root's that all may add to, as /tmp: their entries are
    // theirs, and what replaces their file is the user's, with the user's mode.
    {"TheirFileInAStickyFolder",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 01777);
         l.File(l.Hws(), TheirBlock(), 0666, kThem);
     },
     "{cwd}/configs/SN0001.hws", "the file {cwd}/configs/SN0001.hws belongs to another user (uid 65534)", nullptr,
     nullptr, 0644},
    {"TheirLinkInAStickyFolder",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 01777);
         l.Link(l.Hws(), l.Victim(), kThem);
     },
     "{cwd}/configs/SN0001.hws", "the link {cwd}/configs/SN0001.hws belongs to another user (uid 65534)",
     "the link {cwd}/configs/SN0001.hws belongs to another user (uid 65534)"},
    {"AFolderOpenToAll",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0777);
         l.File(l.Hws(), TheirBlock(), 0644);
     },
     "{cwd}/configs/SN0001.hws", "the folder {cwd}/configs may be written by others",
     "the folder {cwd}/configs may be written by others"},
    // Anyone may have written it, so it is not read; a save replaces it
    // whole and, as it is the user's own, keeps its mode.
    {"AFileOthersMayWrite",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0755);
         l.File(l.Hws(), TheirBlock(), 0666);
     },
     "{cwd}/configs/SN0001.hws", "the file {cwd}/configs/SN0001.hws may be written by others", nullptr, nullptr,
     0666},
    // Root started in another user's folder: configs/ is neither read nor made.
    {"TheirCurrentFolder", [](const Layout& l) { l.Folder(l.cwd, 0755, kThem); }, "{cwd}/configs/SN0001.hws",
     "the folder {cwd} belongs to another user (uid 65534)", "the folder {cwd} belongs to another user (uid 65534)"},
    // The host's folder in another user's HOME (sudo -E), whose name holds a
    // newline: it is shown escaped, in one line.
    {"HostFolderInTheirHome",
     [](const Layout& l) {
         const fs::path home = l.root / "home" / "them\nKelvane: forged";
         l.Folder(l.root / "home", 0755);
         l.Folder(home, 0755, kThem);
         l.Folder(home / ".config", 0755, kThem);
         l.Folder(home / ".config" / "qlxhost", 0755, kThem);
         l.Link(home / ".config" / "qlxhost" / "SN0001.hws", l.Victim(), kThem);
         l.HostFolder(home / ".config" / "qlxhost");
     },
     "{root}/home/them\\nKelvane: forged/.config/qlxhost/SN0001.hws",
     "the folder {root}/home/them\\nKelvane: forged belongs to another user (uid 65534)",
     "the folder {root}/home/them\\nKelvane: forged belongs to another user (uid 65534)"},
    // The user's own link, to their own file elsewhere: read and saved
    // through, the mode kept.
    {"OwnLinkToOwnFile",
     [](const Layout& l) {
         l.Folder(l.cwd / "configs", 0755);
         l.Folder(l.root / "elsewhere", 0700);
         l.File(l.root / "elsewhere" / "real.cfg", OwnBlock(), 0640);
         l.Link(l.Hws(), "../../elsewhere/real.cfg");
     },
     "{cwd}/configs/SN0001.hws", nullptr, nullptr, "{root}/elsewhere/real.cfg", 0640, "{cwd}/configs/SN0001.hws"},
    // The user's own folder inside a sticky one that all share, reached by
    // the user's own link as configs/.
    {"OwnFolderInAStickyFolder",
     [](const Layout& l) {
         l.Folder(l.root / "shared", 01777);
         l.Folder(l.root / "shared" / "mine", 0700);
         l.File(l.root / "shared" / "mine" / "SN0001.hws", OwnBlock(), 0600);
         l.Link(l.cwd / "configs", l.root / "shared" / "mine");
     },
     "{cwd}/configs/SN0001.hws", nullptr, nullptr, "{root}/shared/mine/SN0001.hws", 0600, "{cwd}/configs"},
};

// Everything below a folder, as it stands: kind, owner, mode, link target
// and content.
std::vector<std::string> Snapshot(const fs::path& top, const fs::path& skip) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string entry = p.string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) {
            const std::vector<uint8_t> bytes = ReadBytes(p);
            entry += " " + std::string(bytes.begin(), bytes.end());
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

enum class When { AtOpen, AtSave };

void PrintTo(When w, std::ostream* os) { *os << (w == When::AtOpen ? "at the open" : "at the save"); }

class TrustTest : public BusTest, public ::testing::WithParamInterface<std::tuple<Place, When>> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's files and links (chown)";
        BusTest::SetUp();
        set_ = true;
        mask_ = ::umask(022);
        layout_ = {root_, cwd_};
        SHwsConfig victim = DefaultBlock();
        std::strcpy(victim.DeviceName, "root's own");
        layout_.File(layout_.Victim(), victim, 0640);
        Plug(kSerial);
    }
    void TearDown() override {
        if (!set_) return;
        ::umask(mask_);
        BusTest::TearDown();
    }

    std::string Expand(const char* text) const {
        std::string s = text;
        for (const auto& [mark, by] : {std::pair<std::string, std::string>{"{root}", root_.string()},
                                       std::pair<std::string, std::string>{"{cwd}", cwd_.string()}})
            for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), by);
        return s;
    }

    Layout layout_;

private:
    bool set_ = false;
    mode_t mask_ = 022;
};

TEST_P(TrustTest, NothingOfTheirsIsReadOrWrittenThrough) {
    const auto& [place, when] = GetParam();
    const std::vector<uint8_t> victim = ReadBytes(layout_.Victim());
    StderrCapture err;
    auto d = std::make_unique<USBDriver>("QARN-TEVO", kSerial);
    std::optional<FifoUnblocker> unblocker;

    const char* refused = when == When::AtOpen ? place.refusedAtOpen : place.refusedAtSave;
    std::vector<std::string> before;
    const auto lay = [&] {
        place.lay(layout_);
        if (fs::symlink_status(layout_.Hws()).type() == fs::file_type::fifo) unblocker.emplace(layout_.Hws());
        before = Snapshot(root_, bus_);
    };
    if (when == When::AtOpen) {
        lay();
        if (refused) {
            EXPECT_FALSE(d->Open());
            EXPECT_FALSE(d->Open()) << "the enumeration tries again";
            EXPECT_FALSE(ftsim::IsHeld(kSerial)) << "the controller is left free";
        } else {
            ASSERT_TRUE(d->Open());
            ASSERT_EQ(d->MotorCount, 1u);
            EXPECT_STREQ(d->Config.MotorSlots[0].MotorName, "own");
            d->Motors[0].DestinationValue = 7.0;
        }
    } else {
        // Opened while nothing was there; the place is theirs by the save.
        ASSERT_TRUE(d->Open());
        ASSERT_EQ(d->AddMotor(SlowMotor(1, "mine")), 0);
        d->Motors[0].DestinationValue = 7.0;
        lay();
        EXPECT_EQ(d->SaveConfig(true), refused == nullptr);
    }
    d->Close(false);
    d.reset();
    const bool hung = unblocker && unblocker->Fired();
    unblocker.reset();
    EXPECT_FALSE(hung) << "a read waited on their FIFO";

    EXPECT_EQ(ReadBytes(layout_.Victim()), victim) << "root's own file was written";
    EXPECT_EQ(fs::status(layout_.Victim()).permissions(), fs::perms(0640));
    const std::vector<std::string> lines = err.Lines("Kelvane:");
    if (refused) {
        EXPECT_EQ(Snapshot(root_, bus_), before) << "something changed in their place";
        const char* verdict = when == When::AtOpen ? " is not used: " : " was not saved: ";
        EXPECT_EQ(lines, std::vector<std::string>{"Kelvane: the configuration file " + Expand(place.file) + verdict +
                                                  Expand(refused)});
        return;
    }
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    const fs::path saved = place.savedTo ? fs::path(Expand(place.savedTo)) : layout_.Hws();
    EXPECT_EQ(PositionOf(BlockFrom(ReadBytes(saved)), 0), 7.0f);
    struct stat st;
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, place.savedMode);
    if (place.ownLink) {
        EXPECT_TRUE(fs::is_symlink(Expand(place.ownLink))) << "the user's link stays";
    }
}

INSTANTIATE_TEST_SUITE_P(Places, TrustTest,
                         ::testing::Combine(::testing::ValuesIn(kPlaces), ::testing::Values(When::AtOpen, When::AtSave)),
                         [](const ::testing::TestParamInfo<std::tuple<Place, When>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == When::AtOpen ? "_AtOpen" : "_AtSave");
                         });

}  // namespace
}  // namespace conn
