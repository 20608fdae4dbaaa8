// A per-thread value with a clean-up at the thread's end, kept in a POSIX
// thread key rather than in a thread_local object: glibc keeps a library
// loaded until every thread that ran one of its thread_local destructors'
// registrations has ended, so a single thread_local object would turn
// dlclose into a no-op for as long as the caller's main thread lives.
// The key goes when its owner is destroyed (at unload); clean-ups of threads
// still running are then skipped, their values left behind.
#pragma once

#include <pthread.h>

namespace kwin {

class ThreadExitKey {
public:
    explicit ThreadExitKey(void (*atThreadExit)(void*)) : ok_(pthread_key_create(&key_, atThreadExit) == 0) {}
    ~ThreadExitKey() {
        if (ok_) pthread_key_delete(key_);
        ok_ = false;
    }
    ThreadExitKey(const ThreadExitKey&) = delete;
    ThreadExitKey& operator=(const ThreadExitKey&) = delete;

    void* Get() const { return ok_ ? pthread_getspecific(key_) : nullptr; }
    // false once the key is gone: the value then gets no clean-up.
    bool Set(void* value) { return ok_ && pthread_setspecific(key_, value) == 0; }

private:
    pthread_key_t key_{};
    bool ok_;
};

}  // namespace kwin
