// Copies of the real program: a later one finds the first under the mutex,
// restores its window and ends with 0; the first keeps running. Without a
// lock none runs.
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

// Where no folder at all can take the lock (here the cache folder is open to
// others), the program says so and ends: no copy runs unguarded.
TEST_F(InstanceTest, WithoutAPrivateFolderForTheLockTheProgramSaysSoAndEnds) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    const fs::path folder = root / "cache" / CacheLocks();
    fs::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    Plug("S1");
    const fs::path said = root / "stderr.txt";
    const pid_t program = Spawn(ROTWARD_PROGRAM, said.string());
    ASSERT_GT(program, 0);
    EXPECT_EQ(WaitWhilePumping(program, 20.0), 0);
    EXPECT_NE(ReadText(said).find("Rotward: not started: no single-instance lock: " + folder.string() +
                                  " is not a folder of this user's closed to others\n"),
              std::string::npos)
        << ReadText(said);
    EXPECT_TRUE(PortLog("S1").empty()) << "a check ran";
    EXPECT_FALSE(fs::exists(folder / "Rotward.mutex"));
}

}  // namespace
