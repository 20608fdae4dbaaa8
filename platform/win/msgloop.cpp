// Per-thread message loop. All state of a loop (posted calls, timers, wake
// handler) sits behind the loop's one mutex, so other threads may post to
// it and even destroy its timers; handlers always run unlocked on the
// owning thread, from a copy, so they may delete or create timers freely.
#include "msgloop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lazy.h"
#include "threadexit.h"
#include "unload.h"

namespace msgloop {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Handler = std::shared_ptr<const std::function<void()>>;

std::atomic<int64_t (*)()> gTestClock{nullptr};

SteadyClock::time_point AtMs(int64_t ms) {
    return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::milliseconds(ms)));
}

struct TimerRec {
    uint32_t interval = 1000;
    bool enabled = true;
    int64_t due = 0;
    Handler handler;

    bool Scheduled() const { return enabled && interval > 0 && handler; }
};

struct Loop {
    uintptr_t id = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> posted;
    std::map<uint64_t, TimerRec> timers;  // in creation order
    uint64_t lastTimerId = 0;
    bool signaled = false;  // new work or a schedule change since the last pass
    Handler wake;
    bool quit = false;  // owning thread only

    // New work or a new schedule: wakes a sleeping RunFor / Run and calls the
    // wake handler. Call with the mutex held through `lock`; it is released.
    void Signal(std::unique_lock<std::mutex>& lock) {
        signaled = true;
        Handler w = wake;
        lock.unlock();
        cv.notify_all();
        if (w) (*w)();
    }

    // Loop time until the next handler is due (0: now), -1: nothing scheduled.
    int64_t NextDueLocked(int64_t now) const {
        if (!posted.empty()) return 0;
        int64_t next = -1;
        for (const auto& entry : timers) {
            const TimerRec& t = entry.second;
            if (t.Scheduled() && (next < 0 || t.due < next)) next = t.due;
        }
        if (next < 0) return -1;
        return next > now ? next - now : 0;
    }
};

// Loops by id, for posts from other threads. Not a static object, as a
// thread may post during static destruction: it goes only when the library
// that holds this code unloads (ReleaseLoopState).
struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::weak_ptr<Loop>> loops;
    uintptr_t lastId = 0;
};

constinit kelvane::Lazy<Registry> gRegistry;

Registry& Reg() { return gRegistry.Get(); }

// The calling thread's loop. The thread_local is a plain pointer and the
// loop ends with its thread through a thread key (threadexit.h tells why).
struct ThreadLoop {
    std::shared_ptr<Loop> loop;
};

thread_local ThreadLoop* tLoop = nullptr;

void EndThreadLoop(void* value) {
    auto* thread = static_cast<ThreadLoop*>(value);
    if (tLoop == thread) tLoop = nullptr;
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.loops.erase(thread->loop->id);
    }
    delete thread;
}

kwin::ThreadExitKey& LoopKey() {
    static kwin::ThreadExitKey key(EndThreadLoop);
    return key;
}

const std::shared_ptr<Loop>& CurrentLoop() {
    if (!tLoop) {
        auto thread = std::make_unique<ThreadLoop>();
        thread->loop = std::make_shared<Loop>();
        {
            Registry& reg = Reg();
            std::lock_guard<std::mutex> lock(reg.mutex);
            thread->loop->id = ++reg.lastId;
            reg.loops[thread->loop->id] = thread->loop;
        }
        LoopKey().Set(thread.get());  // once the key is gone (unload), the loop is left behind
        tLoop = thread.release();
    }
    return tLoop->loop;
}

std::atomic<void (*)()> gAttachHook{nullptr};

void PostTo(Loop& loop, std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(loop.mutex);
    loop.posted.push_back(std::move(fn));
    loop.Signal(lock);
}

// Sleeps until `untilMs` of loop time, new work or a schedule change.
void WaitForWork(Loop& loop, int64_t untilMs) {
    std::unique_lock<std::mutex> lock(loop.mutex);
    const int64_t now = NowMs();
    const int64_t due = loop.NextDueLocked(now);
    const bool testClock = gTestClock.load() != nullptr;
    auto woken = [&loop] { return loop.signaled; };
    if (due == 0) return;
    if (testClock) {
        // Loop time is not wall time: check again now and then.
        if (due < 0 && untilMs < 0)
            loop.cv.wait(lock, woken);
        else
            loop.cv.wait_for(lock, std::chrono::milliseconds(10), woken);
        return;
    }
    int64_t until = due < 0 ? untilMs : now + due;
    if (untilMs >= 0 && until > untilMs) until = untilMs;
    if (until < 0)
        loop.cv.wait(lock, woken);
    else
        loop.cv.wait_until(lock, AtMs(until), woken);
}

}  // namespace

int64_t NowMs() {
    if (int64_t (*now)() = gTestClock.load()) return now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

void SetTestClock(int64_t (*now)()) {
    gTestClock.store(now);
}

int ProcessMessages() {
    std::shared_ptr<Loop> loop = CurrentLoop();
    const int64_t now = NowMs();
    size_t calls = 0;
    std::vector<uint64_t> due;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->signaled = false;
        calls = loop->posted.size();
        for (const auto& entry : loop->timers)
            if (entry.second.Scheduled() && entry.second.due <= now) due.push_back(entry.first);
    }

    int ran = 0;
    // Calls are taken one at a time, so that a nested pass (a modal loop
    // inside a handler) keeps them in order; newer posts wait for the next pass.
    for (size_t i = 0; i < calls; ++i) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (loop->posted.empty()) break;
            fn = std::move(loop->posted.front());
            loop->posted.pop_front();
        }
        if (fn) fn();
        ++ran;
    }

    for (uint64_t id : due) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            auto it = loop->timers.find(id);
            if (it == loop->timers.end()) continue;  // deleted by an earlier handler
            TimerRec& t = it->second;
            if (!t.Scheduled() || t.due > now) continue;  // changed by an earlier handler
            // Stay on the period's grid; a timer late by a period or more
            // fires once and starts afresh from now.
            int64_t next = t.due + t.interval;
            t.due = next > now ? next : now + t.interval;
            handler = t.handler;
        }
        (*handler)();
        ++ran;
    }
    return ran;
}

void RunFor(int64_t durationMs) {
    std::shared_ptr<Loop> loop = CurrentLoop();
    if (gTestClock.load()) {
        ProcessMessages();
        loop->quit = false;
        return;
    }
    const int64_t end = NowMs() + (durationMs > 0 ? durationMs : 0);
    for (;;) {
        ProcessMessages();
        if (loop->quit) {
            loop->quit = false;
            return;
        }
        if (NowMs() >= end) return;
        WaitForWork(*loop, end);
    }
}

void Run() {
    std::shared_ptr<Loop> loop = CurrentLoop();
    for (;;) {
        ProcessMessages();
        if (loop->quit) {
            loop->quit = false;
            return;
        }
        WaitForWork(*loop, -1);
    }
}

// Ends the innermost Run or RunFor of this thread, or the next one to start.
void Quit() {
    CurrentLoop()->quit = true;
}

void Post(std::function<void()> fn) {
    PostTo(*CurrentLoop(), std::move(fn));
}

LoopRef LoopRef::Current() {
    LoopRef ref;
    ref.loop_ = reinterpret_cast<void*>(CurrentLoop()->id);
    return ref;
}

// A call posted to a thread that has ended is dropped.
void LoopRef::Post(std::function<void()> fn) const {
    if (!loop_) return;
    std::shared_ptr<Loop> loop;
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.loops.find(reinterpret_cast<uintptr_t>(loop_));
        if (it != reg.loops.end()) loop = it->second.lock();
    }
    if (loop) PostTo(*loop, std::move(fn));
}

bool LoopRef::IsCurrentThread() const {
    return loop_ && tLoop && tLoop->loop->id == reinterpret_cast<uintptr_t>(loop_);
}

int64_t NextDueInMs() {
    std::shared_ptr<Loop> loop = CurrentLoop();
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(loop->mutex);
    return loop->NextDueLocked(now);
}

void SetAttachHook(void (*hook)()) {
    gAttachHook.store(hook);
}

void AttachToEventLoop() {
    if (void (*hook)() = gAttachHook.load()) hook();
}

void SetWakeHandler(std::function<void()> wake) {
    std::shared_ptr<Loop> loop = CurrentLoop();
    Handler handler = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
    std::lock_guard<std::mutex> lock(loop->mutex);
    std::swap(loop->wake, handler);  // the old one is released unlocked
}

// ---- LoopTimer -------------------------------------------------------------
// The timer's state lives in its loop; the object holds the key. A timer may
// be destroyed on any thread; a handler already running then still finishes.

struct LoopTimer::Impl {
    std::shared_ptr<Loop> loop;
    uint64_t id = 0;
};

LoopTimer::LoopTimer() : impl_(new Impl) {
    AttachToEventLoop();
    impl_->loop = CurrentLoop();
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(impl_->loop->mutex);
    impl_->id = ++impl_->loop->lastTimerId;
    TimerRec& t = impl_->loop->timers[impl_->id];
    t.due = now + t.interval;
}

LoopTimer::~LoopTimer() {
    {
        Handler old;  // released unlocked: its captures may own other timers
        std::unique_lock<std::mutex> lock(impl_->loop->mutex);
        auto it = impl_->loop->timers.find(impl_->id);
        old = std::move(it->second.handler);
        impl_->loop->timers.erase(it);
        impl_->loop->Signal(lock);
    }
    delete impl_;
}

void LoopTimer::SetInterval(uint32_t ms) {
    const int64_t now = NowMs();
    std::unique_lock<std::mutex> lock(impl_->loop->mutex);
    TimerRec& t = impl_->loop->timers.at(impl_->id);
    if (t.interval == ms) return;
    t.interval = ms;
    t.due = now + ms;
    impl_->loop->Signal(lock);
}

uint32_t LoopTimer::Interval() const {
    std::lock_guard<std::mutex> lock(impl_->loop->mutex);
    return impl_->loop->timers.at(impl_->id).interval;
}

void LoopTimer::SetEnabled(bool enabled) {
    const int64_t now = NowMs();
    std::unique_lock<std::mutex> lock(impl_->loop->mutex);
    TimerRec& t = impl_->loop->timers.at(impl_->id);
    if (t.enabled == enabled) return;
    t.enabled = enabled;
    if (enabled) t.due = now + t.interval;
    impl_->loop->Signal(lock);
}

bool LoopTimer::Enabled() const {
    std::lock_guard<std::mutex> lock(impl_->loop->mutex);
    return impl_->loop->timers.at(impl_->id).enabled;
}

// A timer that had no handler starts its period when it gets one; replacing
// a handler keeps the period running.
void LoopTimer::SetOnTimer(std::function<void()> handler) {
    const int64_t now = NowMs();
    Handler h = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
    std::unique_lock<std::mutex> lock(impl_->loop->mutex);
    TimerRec& t = impl_->loop->timers.at(impl_->id);
    const bool wasScheduled = t.Scheduled();
    std::swap(t.handler, h);  // the old one is released unlocked
    if (!wasScheduled && t.Scheduled()) t.due = now + t.interval;
    impl_->loop->Signal(lock);
}

}  // namespace msgloop

namespace kwin {

void ReleaseLoopState() {
    using namespace msgloop;
    if (ThreadLoop* thread = tLoop) {
        LoopKey().Set(nullptr);
        EndThreadLoop(thread);
    }
    gRegistry.Release();
}

}  // namespace kwin
