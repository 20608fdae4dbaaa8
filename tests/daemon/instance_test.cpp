// Copies of the real program: a later one finds the first under the mutex,
// restores its window and ends with 0; the first keeps running. Without a
// lock it runs unguarded.
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace {

using namespace daemontest;

class InstanceTest : public DaemonTest {};

TEST_F(InstanceTest, SecondCopyEndsAndTheFirstRunsOn) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const pid_t first = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([] { return FindWindowA(nullptr, "TEVO 07 Daemon") != nullptr; }, 20.0));
    EXPECT_TRUE(MutexExists("Rotward"));
    const pid_t second = Spawn(ROTWARD_PROGRAM);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitWhilePumping(second, 20.0), 0);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first copy still runs";
    EXPECT_NE(FindWindowA(nullptr, "TEVO 07 Daemon"), nullptr);
    kill(first, SIGTERM);
    waitpid(first, &status, 0);
    EXPECT_FALSE(MutexExists("Rotward")) << "the lock goes with the process";
}

// Three copies started at once leave one running, whatever the runtime
// folder is like: one that cannot take the locks gives way to the private
// folder in the cache, where the running copy's lock and window are found.
// (Qt makes a missing XDG_RUNTIME_DIR as it starts: the copies after the
// first see one, and meet the first in the cache.)
TEST_F(InstanceTest, ThreeStartsLeaveOneProgramWhateverTheRuntimeFolder) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    enum Kind { OpenToOthers, OtherOwner, Missing, NoHome };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"XDG_RUNTIME_DIR open to others", OpenToOthers},
        {"XDG_RUNTIME_DIR owned by another user", OtherOwner},
        {"XDG_RUNTIME_DIR missing", Missing},
        {"no HOME and no XDG_RUNTIME_DIR", NoHome},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == OtherOwner && geteuid() != 0) continue;  // only root can give a folder away
        const fs::path folder = root / ("run" + std::to_string(n)), cache = root / ("cache" + std::to_string(n));
        ++n;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (c.kind == OpenToOthers || c.kind == OtherOwner) {
            fs::create_directories(folder);
            ASSERT_EQ(chmod(folder.c_str(), c.kind == OtherOwner ? 0700 : 0755), 0);
            if (c.kind == OtherOwner) {
                ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
            }
        }
        if (c.kind == NoHome) {
            unsetenv("HOME");
            unsetenv("XDG_RUNTIME_DIR");
        }

        std::vector<pid_t> running;
        for (int i = 0; i < 3; ++i) {
            running.push_back(Spawn(ROTWARD_PROGRAM));
            ASSERT_GT(running.back(), 0);
        }
        // Two end with 0; the third is then given a moment to end as well.
        int ended = 0;
        const auto reap = [&] {
            for (auto it = running.begin(); it != running.end();) {
                int status = 0;
                if (waitpid(*it, &status, WNOHANG) == *it) {
                    ended += WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            return running.size() <= 1;
        };
        EXPECT_TRUE(WaitFor(reap, 20.0));
        WaitFor([&] { return reap() && running.empty(); }, 0.5);
        EXPECT_EQ(ended, 2);
        EXPECT_EQ(running.size(), 1u);
        EXPECT_TRUE(fs::exists(cache / CacheLocks() / "Rotward.mutex"));
        if (c.kind != Missing) {
            EXPECT_FALSE(fs::exists(folder / "Rotward.mutex"));
        }
        EXPECT_TRUE(WaitFor([] { return FindWindowA(nullptr, "TEVO 07 Daemon") != nullptr; }, 20.0));
        for (pid_t pid : running) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

// Where no folder at all can take the lock (the cache folder open to others,
// or left another user's, as a sudo start leaves it root's), the program says
// so once and runs without the guard: the windings are switched off all the
// same, and the refused folder gets no lock file.
TEST_F(InstanceTest, WithoutAPrivateFolderForTheLockTheProgramRunsUnguarded) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("XDG_RUNTIME_DIR");
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;  // 0: the runner's own
    } cases[] = {
        {"open to others", 0755, 0},
        {"another user's", 0700, 65534},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
        const fs::path cache = root / ("cache" + std::to_string(n++)), folder = cache / CacheLocks();
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        fs::create_directories(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        }
        const fs::path said = root / ("stderr" + std::to_string(n) + ".txt");
        Child program;
        StartUntilReleased(program, ROTWARD_PROGRAM, "S" + std::to_string(n), said);
        EXPECT_EQ(LinesOf(said, "Rotward: "),
                  std::vector<std::string>{"Rotward: running without the single-instance guard: no lock: " +
                                           folder.string() + " is not a folder of this user's closed to others"});
        EXPECT_FALSE(fs::exists(folder / "Rotward.mutex"));
    }
}

}  // namespace
