// The handles of a D2XX backend: a fixed table of slots that are never freed, so any handle
// value, stale or garbage, can be checked without touching memory it points to. The low bits
// of a handle pick a slot, and the whole value must equal that slot's cookie. Each slot has
// its own mutex, so the real-time thread's calls on one controller do not wait for calls on
// another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ftd2xx.h"
#include "lazy.h"

namespace ftd2xx {

// Slot: default-constructible, with members `std::mutex mu` and `uintptr_t cookie` (the
// handle value while open, 0 while free).
template <class Slot>
class HandleTable {
public:
    static constexpr unsigned kBits = 8;
    static constexpr unsigned kCount = 1u << kBits;

    // The one table of a backend. Not a static object: a library that closes its handles
    // while it is being unloaded may call in after static objects would have gone. It goes
    // only with Release.
    static HandleTable& Instance() { return instance_.Get(); }

    // Gives the table back at unload, once nothing calls in any more: release(slot) lets go
    // of what each slot still holds (handles abandoned after an unplug among them).
    template <class ReleaseSlot>
    static void Release(ReleaseSlot release) {
        HandleTable* table = instance_.Take();
        if (!table) return;
        for (unsigned i = 0; i < kCount; ++i) {
            Slot& s = table->slots_[i];
            if (s.cookie != 0) release(s);
        }
        delete table;
    }

    // The slot of an open handle, locked while the Ref lives; empty for anything else.
    class Ref {
    public:
        explicit Ref(FT_HANDLE h) {
            const auto value = reinterpret_cast<uintptr_t>(h);
            if (value == 0) return;
            Slot& s = Instance().slots_[value & (kCount - 1)];
            std::unique_lock<std::mutex> lock(s.mu);
            if (s.cookie != value) return;
            slot_ = &s;
            lock_ = std::move(lock);
        }
        explicit operator bool() const { return slot_ != nullptr; }
        Slot* operator->() const { return slot_; }
        Slot& operator*() const { return *slot_; }

    private:
        Slot* slot_ = nullptr;
        std::unique_lock<std::mutex> lock_;
    };

    // A free slot, locked and marked taken; null when none is left. When every slot is in
    // use, those that reclaim(slot) gives up (callers abandon handles after an unplug) are
    // used again; it is called with the slot locked and lets go of what the slot holds.
    template <class Reclaim>
    Slot* Take(std::unique_lock<std::mutex>* lock, Reclaim reclaim) {
        for (int pass = 0; pass < 2; ++pass) {
            for (unsigned i = 0; i < kCount; ++i) {
                Slot& s = slots_[i];
                std::unique_lock<std::mutex> l(s.mu);
                if (s.cookie != 0 && (pass == 0 || !reclaim(s))) continue;
                const uintptr_t n = opened_.fetch_add(1, std::memory_order_relaxed) + 1;
                s.cookie = n << kBits | i;
                *lock = std::move(l);
                return &s;
            }
        }
        return nullptr;
    }

private:
    friend class kelvane::Lazy<HandleTable>;
    HandleTable() : slots_(new Slot[kCount]) {}
    ~HandleTable() { delete[] slots_; }
    static constinit inline kelvane::Lazy<HandleTable> instance_;
    Slot* const slots_;
    std::atomic<uintptr_t> opened_{0};
};

}  // namespace ftd2xx
