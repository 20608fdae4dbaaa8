// Locked memory of the real-time tick: allocations on pages of their own,
// the library's static data in place, and the tick thread's stack.
#include "memlock.h"

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "threadexit.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The leak check scans these pages: what lies there (the devices, the list's
// array) may hold the only pointers to heap blocks, as in a process whose
// devices outlive its end (a child of fork()).
#define KWIN_SCANNED(base, length) __lsan_register_root_region(base, length)
#define KWIN_UNSCANNED(base, length) __lsan_unregister_root_region(base, length)
#else
#define KWIN_SCANNED(base, length) ((void)0)
#define KWIN_UNSCANNED(base, length) ((void)0)
#endif

namespace kwin {

namespace {

// Keeps the mapping's length in front of the memory handed out.
constexpr std::size_t kHeader = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                 : sizeof(std::size_t);

std::size_t PageSize() {
    static const std::size_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t(4096);
    }();
    return page;
}

uintptr_t PageDown(uintptr_t a) { return a & ~(uintptr_t(PageSize()) - 1); }
uintptr_t PageUp(uintptr_t a) { return PageDown(a + PageSize() - 1); }

struct StackLock {
    uintptr_t low;
    std::size_t length;
};

// The calling thread's lock; the thread key holds its address while it is
// set, so that the lock ends with the thread.
thread_local StackLock tStackLock = {0, 0};

void EndStackLock(void* value) {
    auto* lock = static_cast<StackLock*>(value);
    munlock(reinterpret_cast<void*>(lock->low), lock->length);
    lock->low = 0;
    lock->length = 0;
}

ThreadExitKey& StackLockKey() {
    static ThreadExitKey key(EndStackLock);
    return key;
}

// Faults in `headroom` bytes below the caller's frame, then locks from there
// to the top of the stack while those pages are still part of it (the main
// thread's stack grows on demand).
__attribute__((noinline)) bool FaultInAndLock(uintptr_t top, uintptr_t bottom, std::size_t headroom,
                                              StackLock* out) {
    const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame <= bottom || frame >= top) return false;
    if (headroom > frame - bottom) headroom = frame - bottom;
    volatile char* below = static_cast<volatile char*>(alloca(headroom));
    for (std::size_t i = 0; i < headroom; i += PageSize()) below[i] = 0;
    if (headroom > 0) below[headroom - 1] = 0;
    const uintptr_t low = PageDown(reinterpret_cast<uintptr_t>(below));
    const uintptr_t high = PageUp(top);
    if (mlock(reinterpret_cast<void*>(low), high - low) != 0) return false;
    out->low = low;
    out->length = high - low;
    return true;
}

}  // namespace

void* AllocLocked(std::size_t size) noexcept {
    if (size > static_cast<std::size_t>(-1) - kHeader - PageSize()) return nullptr;
    const std::size_t length = PageUp(size + kHeader);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    (void)mlock(base, length);  // refused: ordinary memory all the same
    *static_cast<std::size_t*>(base) = length;
    KWIN_SCANNED(base, length);
    return static_cast<char*>(base) + kHeader;
}

void FreeLocked(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - kHeader;
    const std::size_t length = *reinterpret_cast<std::size_t*>(base);
    KWIN_UNSCANNED(base, length);
    munmap(base, length);  // unlocks as well
}

void LockStatic(const void* p, std::size_t size) noexcept {
    const uintptr_t low = PageDown(reinterpret_cast<uintptr_t>(p));
    const uintptr_t high = PageUp(reinterpret_cast<uintptr_t>(p) + size);
    (void)mlock(reinterpret_cast<void*>(low), high - low);
}

bool LockThreadStack(std::size_t headroom) noexcept {
    UnlockThreadStack();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* address = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return false;
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(address);
    if (!FaultInAndLock(bottom + size, bottom, headroom, &tStackLock)) return false;
    if (!StackLockKey().Set(&tStackLock)) {
        // Without a key the lock could not end with the thread.
        EndStackLock(&tStackLock);
        return false;
    }
    return true;
}

void UnlockThreadStack() noexcept {
    if (tStackLock.length == 0) return;
    StackLockKey().Set(nullptr);
    EndStackLock(&tStackLock);
}

}  // namespace kwin
