// Another local user against the simulated bus: a folder of theirs where the victim's
// default bus folder goes (/tmp/ftsim-bus-<uid>), or links, FIFOs and odd files of theirs in
// a folder the victim names. The victim is this process's user, root; the attacker's steps
// run as uid 65534, and each case has a /tmp of its own (a tmpfs over it, in a mount
// namespace of this process's own). The victim's programs are the ftsim tool and the probe,
// each run in a child with a deadline.
#include <sys/stat.h>

#include "bus_fixture.h"
#include "private_mounts.h"
#include "spawn.h"

#ifdef FTSIM_TOOL

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAttacker = 65534;
const std::string kDefaultBus = "/tmp/ftsim-bus-0";
const std::string kNamedBus = "/tmp/shared";  // the attacker's, named by the victim with FTSIM_BUS
const std::string kSecret = "/tmp/victim/secret";
const std::string kSecretText = "the victim's own\n";

// The refusal of the attacker's folder, as the tool and the D2XX calls say it.
const std::string kRefused = "the bus folder /tmp/ftsim-bus-0 is refused: it is owned by uid 65534, not by this user (uid 0)";

struct FileState {
    std::string text;
    uid_t owner = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {spawn_util::ReadAll(path), st.st_uid, st.st_mode};
}

class Attack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the attacks need a second account: run as root, which becomes uid 65534 for the "
                            "attacker's steps";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to take the attacker's uid";
    }
    void TearDown() override {
        if (mounted_) private_mounts::Unmount("/tmp");
    }

    // A fresh /tmp, shared and sticky as usual, with a file of the victim's in a folder of
    // its own (and the folder the children's streams pass through).
    void FreshTmp() {
        if (mounted_) private_mounts::Unmount("/tmp");
        const std::string why = private_mounts::MountTmpfs("/tmp", "mode=1777,size=8m");
        if (!why.empty()) GTEST_SKIP() << why;
        mounted_ = true;
        ASSERT_TRUE(fs::create_directory(scratch_));
        fs::permissions(scratch_, fs::perms::owner_all);
        ASSERT_TRUE(fs::create_directory("/tmp/victim"));
        fs::permissions("/tmp/victim", fs::perms::owner_all);
        std::ofstream(kSecret) << kSecretText;
        fs::permissions(kSecret, fs::perms::owner_read | fs::perms::owner_write);
        secret_ = StateOf(kSecret);
    }

    // Runs a shell script as the attacker.
    void AsAttacker(const std::string& script) {
        spawn_util::RunOptions options;
        options.env = spawn_util::EnvWithout({});
        const auto r = spawn_util::RunWith("/usr/bin/setpriv",
                                           {"--reuid=" + std::to_string(kAttacker), "--regid=" + std::to_string(kAttacker),
                                            "--clear-groups", "/bin/sh", "-c", "set -e; " + script},
                                           options, scratch_);
        ASSERT_EQ(r.exit, 0) << script << "\n" << r.err;
    }

    // A controller SN0001 in the folder, all of it the attacker's, as if they had plugged it.
    static void PlantController(const std::string& bus) {
        ftsim::SetBusPath(bus);
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "SN0001";
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
        ftsim::SetBusPath("");
        for (const auto& e : fs::recursive_directory_iterator(bus))
            ASSERT_EQ(::lchown(e.path().c_str(), kAttacker, kAttacker), 0) << e.path();
        ASSERT_EQ(::lchown(bus.c_str(), kAttacker, kAttacker), 0);
    }

    // The victim's environment: no runtime folder (as for root), FTSIM_BUS as given.
    static spawn_util::RunOptions Victim(const std::string& named) {
        spawn_util::RunOptions options;
        std::vector<std::string> add = {"FTD2XX_BACKEND=sim"};
        if (!named.empty()) add.push_back("FTSIM_BUS=" + named);
        options.env = spawn_util::EnvWithout({"FTSIM_BUS", "XDG_RUNTIME_DIR", "FTD2XX_BACKEND"}, add);
        return options;
    }

    // The victim's folder holds its file, as it was, and nothing else.
    void ExpectVictimUntouched() {
        EXPECT_EQ(StateOf(kSecret), secret_);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/tmp/victim")) ++entries;
        EXPECT_EQ(entries, 1u);
    }

    const std::string scratch_ = "/tmp/scratch";
    bool mounted_ = false;
    FileState secret_;
};

// What the victim runs: the tool with its arguments, or the probe with its command lines.
struct Step {
    bool probe;
    std::vector<std::string> args;  // the tool's; the probe's command lines
    int exit;                        // the tool's exit status; the probe's is 0
    std::string out;                 // the probe's answers; a part of the tool's stdout
    std::string err;                 // a part of standard error ("" none expected)
};

struct Case {
    const char* what;
    bool named;            // the victim names the attacker's folder with FTSIM_BUS
    bool plant;            // the attacker's controller SN0001 is in it
    std::string attacker;  // the attacker's steps after that ($BUS: the folder)
    std::vector<Step> victim;
    std::string untouched;  // a file of the attacker's that the victim must not have written
};

// FT_OK 0, FT_INVALID_HANDLE 1, FT_DEVICE_NOT_FOUND 2, FT_DEVICE_NOT_OPENED 3.
const std::vector<Case> kCases = {
    {"another user's folder as the default: the victim's plug is refused",
     false, true, "", {{false, {"plug", "QARN-TEVO", "SN0002"}, 1, "", "ftsim: " + kRefused}}, ""},
    {"another user's folder as the default: their controller is neither listed nor driven",
     false, true, "",
     {{true, {"open SN0001", "write 80 F0"}, 0, "2\n1\n",
       "ftsim: " + kRefused + " (remove it, or name a bus folder with FTSIM_BUS); nothing is listed or opened\n"},
      {false, {"list"}, 1, "", "ftsim: " + kRefused}},
     "c-SN0001/log"},
    {"its log a link to the victim's file",
     false, true, "ln -sf " + kSecret + " $BUS/c-SN0001/log",
     {{true, {"open SN0001", "write 80 F0"}, 0, "2\n1\n", kRefused}}, ""},
    {"its listing-changes a link to the victim's file",
     false, true, "ln -sf " + kSecret + " $BUS/listing-changes",
     {{false, {"unplug", "SN0001"}, 1, "", kRefused}, {false, {"plug", "QARN-TEVO", "SN0002"}, 1, "", kRefused}}, ""},
    {"ftsim log --clear through its log link",
     false, true, "ln -sf " + kSecret + " $BUS/c-SN0001/log",
     {{false, {"log", "SN0001", "--clear"}, 1, "", kRefused}}, ""},
    {"a FIFO as its log",
     false, true, "rm $BUS/c-SN0001/log; mkfifo -m 0666 $BUS/c-SN0001/log",
     {{true, {"open SN0001", "write 80 F0"}, 0, "2\n1\n", kRefused}, {false, {"log", "SN0001"}, 1, "", kRefused}}, ""},
    {"a link to the victim's folder as the default folder",
     false, false, "rmdir $BUS; ln -s /tmp/victim $BUS",
     {{false, {"plug", "QARN-TEVO", "SN0002"}, 1, "", "the bus folder /tmp/ftsim-bus-0 is refused: it is a link"}}, ""},

    {"a named folder: its log a link to the victim's file",
     true, true, "ln -sf " + kSecret + " $BUS/c-SN0001/log",
     {{true, {"open SN0001", "write 80 F0"}, 0, "3\n1\n", ""}}, ""},
    {"a named folder: its listing-changes a link to the victim's file",
     true, true, "ln -sf " + kSecret + " $BUS/listing-changes",
     {{false, {"unplug", "SN0001"}, 0, "", ""}, {false, {"replug", "SN0001"}, 0, "", ""}}, ""},
    {"a named folder: ftsim log --clear through its log link",
     true, true, "ln -sf " + kSecret + " $BUS/c-SN0001/log",
     {{false, {"log", "SN0001", "--clear"}, 1, "", "cannot clear /tmp/shared/c-SN0001/log: a link, which the bus does not follow"},
      {false, {"log", "SN0001"}, 1, "", "cannot read /tmp/shared/c-SN0001/log: a link, which the bus does not follow"}},
     ""},
    {"a named folder: a FIFO as its log",
     true, true, "rm $BUS/c-SN0001/log; mkfifo -m 0666 $BUS/c-SN0001/log",
     {{true, {"open SN0001", "write 80 F0"}, 0, "3\n1\n", ""},
      {false, {"log", "SN0001"}, 1, "", "cannot read /tmp/shared/c-SN0001/log: not a regular file"},
      {false, {"decode", "SN0001"}, 1, "", "not a regular file"}},
     ""},
    {"a named folder: a FIFO as its state",
     true, true, "rm $BUS/c-SN0001/state; mkfifo -m 0666 $BUS/c-SN0001/state",
     {{true, {"open SN0001"}, 0, "2\n", ""}, {false, {"unplug", "SN0001"}, 1, "", "no controller 'SN0001'"}}, ""},
    {"a named folder: a state file longer than a state record",
     true, true, "truncate -s 4096 $BUS/c-SN0001/state",
     {{true, {"open SN0001"}, 0, "2\n", ""}, {false, {"fault", "SN0001", "write", "on"}, 1, "", "no controller 'SN0001'"}},
     ""},
};

TEST_F(Attack, TheVictimsFilesStayAsTheyWereAndNothingHangs) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(FreshTmp());
        if (IsSkipped()) return;
        const std::string bus = c.named ? kNamedBus : kDefaultBus;
        ASSERT_NO_FATAL_FAILURE(AsAttacker("mkdir -m 0777 " + bus));
        if (c.plant) {
            ASSERT_NO_FATAL_FAILURE(PlantController(bus));
        }
        if (!c.attacker.empty()) {
            ASSERT_NO_FATAL_FAILURE(AsAttacker("BUS=" + bus + "; " + c.attacker));
        }
        const FileState untouched = c.untouched.empty() ? FileState{} : StateOf(bus + "/" + c.untouched);
        for (const Step& step : c.victim) {
            spawn_util::RunOptions options = Victim(c.named ? kNamedBus : "");
            std::string line = step.probe ? "probe" : "ftsim";
            for (const std::string& a : step.args) {
                line += " " + a;
                if (step.probe) options.input += a + "\n";
            }
            SCOPED_TRACE(line);
            const auto r = step.probe ? spawn_util::RunWith(BUS_PROBE, {}, options, scratch_)
                                      : spawn_util::RunWith(FTSIM_TOOL, step.args, options, scratch_);
            EXPECT_FALSE(r.hung);
            EXPECT_EQ(r.exit, step.probe ? 0 : step.exit) << r.err;
            if (step.probe) {
                EXPECT_EQ(r.out, step.out);
            }
            EXPECT_NE(r.out.find(step.out), std::string::npos) << r.out;
            if (step.err.empty()) {
                EXPECT_EQ(r.err, "");
            }
            EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("is refused"), r.err.rfind("is refused")) << "said once: " << r.err;
        }
        ExpectVictimUntouched();
        if (!c.untouched.empty()) {
            EXPECT_EQ(StateOf(bus + "/" + c.untouched), untouched);
        }
    }
}

// The default folder is made by the victim, private; one of the victim's own that others
// may use is refused as well (whoever else could write there could have planted anything).
TEST_F(Attack, TheDefaultFolderIsMadePrivateAndOneOpenToOthersIsRefused) {
    ASSERT_NO_FATAL_FAILURE(FreshTmp());
    if (IsSkipped()) return;
    const spawn_util::RunOptions victim = Victim("");
    ASSERT_EQ(spawn_util::RunWith(FTSIM_TOOL, {"plug", "QARN-TEVO", "SN0002"}, victim, scratch_).exit, 0);
    struct stat st;
    ASSERT_EQ(::lstat(kDefaultBus.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    spawn_util::RunOptions probe = victim;
    probe.input = "open SN0002\nwrite 80 F0\n";
    auto r = spawn_util::RunWith(BUS_PROBE, {}, probe, scratch_);
    EXPECT_EQ(r.out, "0\n0\n");
    EXPECT_EQ(r.err, "");

    ASSERT_EQ(::chmod(kDefaultBus.c_str(), 0777), 0);
    r = spawn_util::RunWith(FTSIM_TOOL, {"list"}, victim, scratch_);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("the bus folder /tmp/ftsim-bus-0 is refused: others may use it (mode 0777, not 0700)"),
              std::string::npos)
        << r.err;
    r = spawn_util::RunWith(BUS_PROBE, {}, probe, scratch_);
    EXPECT_EQ(r.out, "2\n1\n");
    EXPECT_NE(r.err.find("others may use it"), std::string::npos) << r.err;
}

// A relative XDG_RUNTIME_DIR would be another folder in each working folder, one another
// user may have made: it is ignored, and the default folder in /tmp is used.
TEST_F(Attack, ARelativeRuntimeFolderIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(FreshTmp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        AsAttacker("mkdir -m 1777 /tmp/work; mkdir -m 0777 /tmp/work/run /tmp/work/run/ftsim-bus"));
    ASSERT_NO_FATAL_FAILURE(PlantController("/tmp/work/run/ftsim-bus"));
    spawn_util::RunOptions victim = Victim("");
    victim.env.push_back("XDG_RUNTIME_DIR=run");
    victim.cwd = "/tmp/work";
    victim.input = "open SN0001\n";
    auto r = spawn_util::RunWith(BUS_PROBE, {}, victim, scratch_);
    EXPECT_EQ(r.out, "2\n") << "the attacker's controller is not seen";
    EXPECT_EQ(r.err, "");
    r = spawn_util::RunWith(FTSIM_TOOL, {"plug", "QARN-TEVO", "SN0002"}, victim, scratch_);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(kDefaultBus + "/c-SN0002"));
    EXPECT_FALSE(fs::exists("/tmp/work/run/ftsim-bus/c-SN0002"));
}

// A controller folder of the named bus that is a link is no controller, whatever it leads
// to: here one of the victim's own, on its private bus.
TEST_F(Attack, AControllerFolderThatIsALinkIsNoController) {
    ASSERT_NO_FATAL_FAILURE(FreshTmp());
    if (IsSkipped()) return;
    spawn_util::RunOptions own = Victim("");
    ASSERT_EQ(spawn_util::RunWith(FTSIM_TOOL, {"plug", "QARN-TEVO", "V1"}, own, scratch_).exit, 0);
    own.input = "open V1\nwrite 80 F0\n";
    ASSERT_EQ(spawn_util::RunWith(BUS_PROBE, {}, own, scratch_).out, "0\n0\n");
    const std::string log = kDefaultBus + "/c-V1/log";
    const FileState before = StateOf(log);
    ASSERT_EQ(before.text.size(), 14u);
    ASSERT_NO_FATAL_FAILURE(
        AsAttacker("mkdir -m 0777 " + kNamedBus + "; ln -s " + kDefaultBus + "/c-V1 " + kNamedBus + "/c-SN0009"));
    const spawn_util::RunOptions named = Victim(kNamedBus);
    auto r = spawn_util::RunWith(FTSIM_TOOL, {"log", "SN0009", "--clear"}, named, scratch_);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("no controller 'SN0009'"), std::string::npos) << r.err;
    r = spawn_util::RunWith(FTSIM_TOOL, {"list"}, named, scratch_);
    EXPECT_EQ(r.out.find("SN0009"), std::string::npos) << r.out;
    EXPECT_EQ(StateOf(log), before);
}

// Before, the victim could open the attacker's controller, whose state file the attacker
// then cut short under the victim's mapping: the next call died of SIGBUS. Now the folder
// is refused before anything of it is mapped.
TEST_F(Attack, AStateCutShortUnderTheVictimKillsNothing) {
    ASSERT_NO_FATAL_FAILURE(FreshTmp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(AsAttacker("mkdir -m 0777 " + kDefaultBus));
    ASSERT_NO_FATAL_FAILURE(PlantController(kDefaultBus));
    spawn_util::Child probe(BUS_PROBE, Victim("").env);
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.Ask("open SN0001"), FT_DEVICE_NOT_FOUND);
    ASSERT_NO_FATAL_FAILURE(AsAttacker("truncate -s 0 " + kDefaultBus + "/c-SN0001/state"));
    EXPECT_EQ(probe.Ask("write 80 F0"), FT_INVALID_HANDLE);
    EXPECT_EQ(probe.Ask("status"), FT_INVALID_HANDLE);
    const int status = probe.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

#endif  // FTSIM_TOOL
