// Locked memory of the real-time tick: it stays small and never reaches
// beyond what was asked for (the caller's memory is left as it was).
#include "memlock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "winapi.h"
#include "wintest.h"

namespace {

// VmLck of this process, in kB.
long LockedKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kb = -1;
    while (status >> key) {
        if (key == "VmLck:") {
            status >> kb;
            break;
        }
    }
    return kb;
}

long PageKb() { return sysconf(_SC_PAGESIZE) / 1024; }

// Whether a lock here shows in VmLck at all: a capped limit refuses it, and
// the sanitizers make mlock a no-op.
bool CanLock() {
    const long before = LockedKb();
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool ok = mlock(p, 4096) == 0 && LockedKb() > before;
    munmap(p, 4096);
    return ok;
}

TEST(MemLock, AllocationsHavePagesOfTheirOwnLockedUntilFreed) {
    if (!CanLock()) GTEST_SKIP() << "locks do not show here";
    const long before = LockedKb();
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    for (std::size_t size : {std::size_t(1), std::size_t(100), std::size_t(4000)}) {
        void* p = kwin::AllocLocked(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 0xA5, size);
        for (void* other : blocks)
            EXPECT_NE(reinterpret_cast<uintptr_t>(p) / page, reinterpret_cast<uintptr_t>(other) / page);
        blocks.push_back(p);
    }
    EXPECT_EQ(LockedKb() - before, 3 * PageKb());

    // Freeing one leaves a lock of the caller's own on a page of its own as it was.
    void* mine = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(mlock(mine, page), 0);
    for (void* p : blocks) kwin::FreeLocked(p);
    kwin::FreeLocked(nullptr);
    EXPECT_EQ(LockedKb() - before, PageKb());
    munmap(mine, page);
    EXPECT_EQ(LockedKb(), before);
}

TEST(MemLock, ContainersOverTheLockedAllocatorGrowAndFree) {
    if (!CanLock()) GTEST_SKIP() << "locks do not show here";
    const long before = LockedKb();
    {
        std::vector<int, kwin::LockedAllocator<int>> v;
        for (int i = 0; i < 5000; ++i) v.push_back(i);
        EXPECT_EQ(v[4999], 4999);
        EXPECT_GE(LockedKb() - before, long(5000 * sizeof(int) / 1024));
        EXPECT_LE(LockedKb() - before, long(2 * 8192 * sizeof(int) / 1024) + 2 * PageKb());
    }
    EXPECT_EQ(LockedKb(), before);
    EXPECT_EQ(kwin::AllocLocked(static_cast<std::size_t>(-1)), nullptr);
}

// Time-critical priority locks the thread's stack (in use and a headroom
// below it) and nothing else; the lock goes with the priority or the thread.
TEST(MemLock, TimeCriticalLocksOnlyTheThreadsStack) {
    if (!CanLock()) GTEST_SKIP() << "locks do not show here";
    const long before = LockedKb();
    struct Seen {
        kwin::PriorityMode mode = kwin::PriorityMode::Normal;
        long whileRealTime = 0, afterNormal = 0;
    };
    for (bool backToNormal : {false, true}) {
        Seen seen;
        std::thread([&] {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            seen.mode = kwin::ThreadPriorityMode();
            seen.whileRealTime = LockedKb();
            if (backToNormal) {
                SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
                seen.afterNormal = LockedKb();
            }
        }).join();
        if (seen.mode != kwin::PriorityMode::RealTime) {
            GTEST_SKIP() << "no real-time priority here";
        }
        const long locked = seen.whileRealTime - before;
        EXPECT_GE(locked, 256) << "the headroom below the stack in use";
        EXPECT_LT(locked, 1024) << "a few hundred kB, not the process";
        if (backToNormal) {
            EXPECT_EQ(seen.afterNormal, before);
        }
        EXPECT_EQ(LockedKb(), before) << "the lock ended with the thread";
    }
}

}  // namespace
