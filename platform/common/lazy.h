// Process-wide state that no static object may hold: a thread can still use it while static
// objects are being destroyed (at exit, or as a library that holds this code unloads), and
// it must exist whichever thread comes first, whenever that is. A Lazy<T> is a pointer that
// is constant-initialized and has nothing to destroy; the T it points to is made at the first
// Get and lives on until its owner gives it back (Release or Take, for a library's unload),
// never at static destruction. The next Get after that makes a new one.
#pragma once

#include <atomic>
#include <type_traits>

namespace kelvane {

template <class T>
class Lazy {
public:
    constexpr Lazy() = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    // The object, made now when there is none. Two first callers may both make one; one of
    // them is kept and both get it.
    T& Get() {
        static_assert(std::is_trivially_destructible_v<Lazy>, "static destruction must leave it alone");
        T* object = object_.load(std::memory_order_acquire);
        if (object) return *object;
        T* made = new T;
        if (object_.compare_exchange_strong(object, made, std::memory_order_acq_rel)) return *made;
        delete made;
        return *object;
    }

    // The object, or null while none is made; makes none.
    T* Peek() const { return object_.load(std::memory_order_acquire); }

    // Hands the object over to the caller (to delete once done with it); null when there is
    // none. For an owner whose release has more to do than deleting it.
    T* Take() { return object_.exchange(nullptr, std::memory_order_acq_rel); }

    // Deletes the object, once nothing uses it any more.
    void Release() { delete Take(); }

private:
    std::atomic<T*> object_{nullptr};
};

}  // namespace kelvane
