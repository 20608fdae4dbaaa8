// Memory that a real-time thread touches and that must not page out under
// it. The library is a guest in its caller's process: it locks only these
// pages, never the whole process, and each allocation has pages of its own,
// so that neither locking nor unlocking ever touches the caller's data.
#pragma once

#include <cstddef>
#include <new>

namespace kwin {

// At least `size` bytes on pages of their own, locked in memory where the
// process may lock them (a refused lock leaves them ordinary); nullptr when
// no memory is to be had. Aligned for any object.
void* AllocLocked(std::size_t size) noexcept;
// Unlocks and frees memory of AllocLocked; nullptr does nothing.
void FreeLocked(void* p) noexcept;

// Locks the pages of the library's own static data in place. They stay
// locked while the library is loaded.
void LockStatic(const void* p, std::size_t size) noexcept;

// Locks the calling thread's stack: the part in use and `headroom` bytes
// below it, faulted in first. Replaces an earlier lock of this thread; the
// lock ends with UnlockThreadStack or when the thread ends. false when the
// lock was refused.
bool LockThreadStack(std::size_t headroom) noexcept;
void UnlockThreadStack() noexcept;

// A standard allocator over AllocLocked, for containers a real-time thread fills.
template <class T>
struct LockedAllocator {
    using value_type = T;
    LockedAllocator() = default;
    template <class U>
    LockedAllocator(const LockedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        if (void* p = AllocLocked(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { FreeLocked(p); }
    template <class U>
    bool operator==(const LockedAllocator<U>&) const noexcept { return true; }
};

}  // namespace kwin
