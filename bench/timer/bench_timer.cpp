// Jitter of the 1 ms multimedia timer, measured beside a naive loop of
// relative sleeps (usleep(1000)) and beside this machine's floor, a bare
// real-time loop sleeping to absolute 1 ms deadlines (no work, no library),
// idle and with the other cores busy.
//
//   bench_timer [seconds] [--idle | --loaded] [--no-rt]
//
// Lateness is the time from a call's due moment to the start of the call:
// for the timer and the bare loop, the grid deadline; for the naive loop,
// 1 ms after it went to sleep. The timer's and the naive loop's threads ask
// for time-critical priority first, as the library's tick does; the bare
// loop takes SCHED_FIFO itself. Nothing here asserts; the goals are printed.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "winapi.h"
#include "wintest.h"

namespace {

// The counter's value is used directly as nanoseconds, in the same unit as
// kwin::CurrentTickDeadlineNs, when lateness is taken.
int64_t NowNs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// User plus system CPU time of the calling thread in ns. Divided by wall time, it gives each
// method's cpu%.
int64_t ThreadCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000 +
           (int64_t(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
}

// One table row. late stays -1 for the naive and bare loops, which never set it, and PrintRow
// shows it as a dash.
struct Result {
    const char* method = "";
    uint64_t ticks = 0;
    uint64_t expected = 0;
    uint64_t skipped = 0;
    int64_t late = -1;  // -1: not counted by this method
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
    double cpuPercent = 0;
    kwin::PriorityMode mode = kwin::PriorityMode::Normal;
};

// Sorts in place and reads quantiles at index min(size-1, q*size). For 1000 samples, p50, p99 and
// p99.9 are the entries at 500, 990 and 999. With no samples, the zeros stay.
void Summarise(std::vector<int64_t>& lateness, Result& r) {
    if (lateness.empty()) return;
    std::sort(lateness.begin(), lateness.end());
    auto at = [&](double q) {
        size_t i = std::min(lateness.size() - 1, size_t(q * double(lateness.size())));
        return double(lateness[i]) / 1000.0;
    };
    r.p50 = at(0.50);
    r.p99 = at(0.99);
    r.p999 = at(0.999);
    r.max = double(lateness.back()) / 1000.0;
}

// ---- the multimedia timer ---------------------------------------------------

struct TimerRun {
    // Its capacity caps the samples, so the callback never reallocates. main reads it only after
    // done is set.
    std::vector<int64_t> lateness;  // written by the timer thread only
    // Stop handshake: main sets stopRequested, the next callback records the closing values and
    // then sets done. Release and acquire make those writes visible to main.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    int64_t firstDeadline = 0, lastDeadline = 0;
    int64_t cpu0 = 0, cpu1 = 0, wall0 = 0, wall1 = 0;
    kwin::TimerStats stats{};
    kwin::PriorityMode mode = kwin::PriorityMode::Normal;
};

// The first call, found by an empty lateness, raises the timer thread's priority and takes the
// starting readings. Once done is set, every later call returns before touching run.
void TimerProc(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    const int64_t now = NowNs();
    TimerRun* run = reinterpret_cast<TimerRun*>(user);
    if (run->done.load(std::memory_order_relaxed)) return;
    const int64_t deadline = kwin::CurrentTickDeadlineNs();
    if (run->lateness.empty()) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        run->mode = kwin::ThreadPriorityMode();
        run->firstDeadline = deadline;
        run->cpu0 = ThreadCpuNs();
        run->wall0 = NowNs();
    }
    if (run->lateness.size() < run->lateness.capacity()) run->lateness.push_back(now - deadline);
    if (run->stopRequested.load(std::memory_order_acquire)) {
        run->lastDeadline = deadline;
        run->cpu1 = ThreadCpuNs();
        run->wall1 = NowNs();
        kwin::GetTimerStats(id, &run->stats);
        run->done.store(true, std::memory_order_release);
    }
}

// If the timer's caps or timeSetEvent fail, the Result comes back with its counts at zero.
Result MeasureTimer(int seconds) {
    Result r;
    r.method = "1 ms timer";
    TimerRun run;
    // Touched now, so that filling it costs the timer thread no page faults.
    run.lateness.resize(size_t(seconds) * 1000 + 1000);
    // clear keeps the capacity TimerProc uses as its limit: 11000 samples for 10 s, a second of
    // slack.
    run.lateness.clear();
    TIMECAPS tc;
    if (timeGetDevCaps(&tc, sizeof tc) != TIMERR_NOERROR) return r;
    // Every path after this call ends the period again with timeEndPeriod(1).
    timeBeginPeriod(1);
    UINT id = timeSetEvent(1, 1, TimerProc, reinterpret_cast<DWORD_PTR>(&run), TIME_PERIODIC);
    if (!id) {
        timeEndPeriod(1);
        fprintf(stderr, "timeSetEvent failed\n");
        return r;
    }
    Sleep(DWORD(seconds) * 1000);
    run.stopRequested.store(true, std::memory_order_release);
    while (!run.done.load(std::memory_order_acquire)) Sleep(1);
    timeKillEvent(id);
    timeEndPeriod(1);

    r.ticks = run.stats.ticks + 1;  // the stats were read inside the last call
    // Counts the deadlines from first to last inclusive: first at 0 ms and last at 9999 ms gives
    // 10000.
    r.expected = uint64_t((run.lastDeadline - run.firstDeadline) / 1000000) + 1;
    r.skipped = run.stats.skipped;
    r.late = int64_t(run.stats.late);
    r.cpuPercent = 100.0 * double(run.cpu1 - run.cpu0) / double(run.wall1 - run.wall0);
    r.mode = run.mode;
    Summarise(run.lateness, r);
    return r;
}

// ---- the naive loop ---------------------------------------------------------

Result MeasureNaive(int seconds) {
    // Relative sleeps on a time-critical thread. Each wake is judged against 1 ms after that
    // loop's own start, so the delays add up, and the ticks lost show as skipped.
    Result r;
    r.method = "usleep(1000) loop";
    std::vector<int64_t> lateness;
    lateness.resize(size_t(seconds) * 1000 + 1000);
    lateness.clear();
    // The thread writes r and lateness by reference; join comes before either is read.
    std::thread([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        r.mode = kwin::ThreadPriorityMode();
        const int64_t cpu0 = ThreadCpuNs();
        const int64_t start = NowNs();
        const int64_t end = start + int64_t(seconds) * 1000000000;
        int64_t now = start;
        while (now < end) {
            const int64_t before = NowNs();
            usleep(1000);
            now = NowNs();
            if (lateness.size() < lateness.capacity()) lateness.push_back(now - (before + 1000000));
        }
        r.cpuPercent = 100.0 * double(ThreadCpuNs() - cpu0) / double(now - start);
        // Whole milliseconds elapsed. If every wake came 1.1 ms after its start, 10 s would give
        // about 9090 ticks against 10000 expected, so about 910 skipped.
        r.expected = uint64_t((now - start) / 1000000);
    }).join();
    r.ticks = lateness.size();
    // Clamped at zero, so the unsigned subtraction cannot wrap.
    r.skipped = r.expected > r.ticks ? r.expected - r.ticks : 0;
    Summarise(lateness, r);
    return r;
}

// ---- the bare loop: this machine's floor -------------------------------------------

int64_t MonotonicNs() {
    // The same clock that clock_nanosleep waits on below, so deadlines and wake times are
    // comparable.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A real-time thread sleeping to absolute deadlines 1 ms apart, counted as
// the timer counts: a wake past the next deadline skips the deadlines missed.
Result MeasureBare(int seconds, bool realTime) {
    Result r;
    r.method = "bare rt loop";
    // Written by index up to its size, with samples as the count. It is cut to that count after
    // the join.
    std::vector<int64_t> lateness(size_t(seconds) * 1000 + 1000);  // touched now, not in the loop
    size_t samples = 0;
    std::thread([&] {
        if (realTime) {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            // mode becomes RealTime only if SCHED_FIFO is granted; otherwise it stays Normal.
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) r.mode = kwin::PriorityMode::RealTime;
        }
        const int64_t period = 1000000;
        const int64_t cpu0 = ThreadCpuNs();
        const int64_t start = MonotonicNs();
        const int64_t end = start + int64_t(seconds) * 1000000000;
        // The first deadline is one period after start, on a fixed grid.
        int64_t deadline = start + period;
        int64_t last = deadline;
        while (deadline < end) {
            timespec ts{time_t(deadline / 1000000000), long(deadline % 1000000000)};
            // clock_nanosleep returns the error number, and with an absolute deadline, retrying
            // the same ts after a signal keeps the grid.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            const int64_t now = MonotonicNs();
            if (samples < lateness.size()) lateness[samples++] = now - deadline;
            last = deadline;
            int64_t next = deadline + period;
            // A wake at or past the next deadline skips every deadline already gone. Waking 2.3 ms
            // past D gives missed 2, and next becomes D + 3 ms, the first deadline still ahead.
            if (next <= now) {
                const int64_t missed = (now - deadline) / period;
                r.skipped += uint64_t(missed);
                next = deadline + (missed + 1) * period;
            }
            deadline = next;
        }
        r.cpuPercent = 100.0 * double(ThreadCpuNs() - cpu0) / double(MonotonicNs() - start);
        // Deadlines from start + 1 ms to the last inclusive, skipped ones included. For 10 s with
        // no skips, that is 1 to 9999 ms, so expected is 9999.
        r.expected = uint64_t((last - (start + period)) / period) + 1;
    }).join();
    lateness.resize(samples);
    r.ticks = samples;
    Summarise(lateness, r);
    return r;
}

// ---- load ---------------------------------------------------------------------

class BusyCores {
public:
    // One spinning thread on every allowed core but the first.
    void Start() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        bool skippedFirst = false;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            if (!skippedFirst) {
                skippedFirst = true;
                continue;
            }
            threads_.emplace_back([this, cpu] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                // volatile keeps the compiler from removing the spin, so the core stays busy.
                volatile uint64_t spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
            });
        }
    }
    // stop_ is reset after the joins, so the same object can be started again.
    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        stop_ = false;
    }
    size_t Count() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// ---- report -------------------------------------------------------------------

void PrintHeader() {
    // Column widths match the format in PrintRow and PrintRatio.
    printf("%-7s %-18s %8s %8s %7s %7s %5s %8s %8s %8s %8s %6s\n", "load", "method", "ticks", "expected",
           "skipped", "skip%", "late", "p50 us", "p99 us", "p99.9 us", "max us", "cpu%");
}

void PrintRow(const char* load, const Result& r) {
    // A run that expected nothing shows 0% skipped here; PrintGoals counts it as 100% instead.
    double skipPct = r.expected ? 100.0 * double(r.skipped) / double(r.expected) : 0.0;
    char late[24];
    if (r.late < 0)
        snprintf(late, sizeof late, "-");
    else
        snprintf(late, sizeof late, "%lld", (long long)r.late);
    printf("%-7s %-18s %8llu %8llu %7llu %6.2f%% %5s %8.1f %8.1f %8.1f %8.1f %5.2f%%\n", load, r.method,
           (unsigned long long)r.ticks, (unsigned long long)r.expected, (unsigned long long)r.skipped, skipPct,
           late, r.p50, r.p99, r.p999, r.max, r.cpuPercent);
}

// A ratio cell of the given width; against zero there is no ratio, only a dash.
std::string Ratio(double value, double base, int width) {
    // The number takes width-1 columns and the x the last one: 12.0 against 4.0 at width 8 prints
    // "    3.0x".
    char cell[32];
    if (base > 0)
        snprintf(cell, sizeof cell, "%*.1fx", width - 1, value / base);
    else
        snprintf(cell, sizeof cell, "%*s", width, "-");
    return cell;
}

double SkipShare(const Result& r) { return r.expected ? double(r.skipped) / double(r.expected) : 0.0; }

// One method against another, column by column (skipped share, lateness, CPU). What a
// base that skipped no tick means goes to notes, printed under the table.
void PrintRatio(const char* load, const char* label, const Result& r, const Result& base,
                std::vector<std::string>* notes) {
    // Count columns are left blank; only the skip share, the lateness quantiles and the cpu get
    // ratios.
    printf("%-7s %-18s %8s %8s %7s %7s %5s %8s %8s %8s %8s %6s\n", load, label, "", "", "",
           Ratio(SkipShare(r), SkipShare(base), 7).c_str(), "", Ratio(r.p50, base.p50, 8).c_str(),
           Ratio(r.p99, base.p99, 8).c_str(), Ratio(r.p999, base.p999, 8).c_str(), Ratio(r.max, base.max, 8).c_str(),
           Ratio(r.cpuPercent, base.cpuPercent, 6).c_str());
    // Only a base with zero skipped ticks leaves the skip ratio as a dash, so only then is a note
    // added to explain it.
    if (base.skipped > 0) return;
    char note[256];
    if (r.skipped == 0)
        snprintf(note, sizeof note, "%s, %s: no skipped-tick ratio; neither skipped a tick, as good as a floor of zero",
                 load, label);
    else
        snprintf(note, sizeof note,
                 "%s, %s: no skipped-tick ratio; the %s skipped none (a floor of zero), the %s skipped %llu "
                 "(%.2f%%), all above that floor",
                 load, label, base.method, r.method, (unsigned long long)r.skipped, 100.0 * SkipShare(r));
    notes->push_back(note);
}

// Goals are judged for the 1 ms timer only: at most 0.5% skipped, a median lateness of at most 60
// us, and at most 3% of one core.
void PrintGoals(const char* load, const Result& r) {
    double skipPct = r.expected ? 100.0 * double(r.skipped) / double(r.expected) : 100.0;
    printf("  goals (%s, 1 ms timer): skipped <= 0.5%%: %s; p50 <= 60 us: %s; cpu <= 3%% of a core: %s\n", load,
           skipPct <= 0.5 ? "met" : "MISSED", r.p50 <= 60.0 ? "met" : "MISSED",
           r.cpuPercent <= 3.0 ? "met" : "MISSED");
}

void Usage() {
    fprintf(stderr, "usage: bench_timer [seconds] [--idle | --loaded] [--no-rt]\n");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    // Both loads run unless --idle or --loaded drops one.
    bool idle = true, loaded = true, realTime = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--idle") == 0) {
            loaded = false;
        } else if (strcmp(argv[i], "--loaded") == 0) {
            idle = false;
        } else if (strcmp(argv[i], "--no-rt") == 0) {
            // Tells kwin not to use real-time priority either, so the timer and the bare loop run
            // without it alike.
            kwin::SetRealTimeAllowed(false);
            realTime = false;
        } else if (argv[i][0] >= '1' && argv[i][0] <= '9') {
            seconds = atoi(argv[i]);
        } else {
            Usage();
            return 2;
        }
    }

    std::vector<const char*> loads;
    if (idle) loads.push_back("idle");
    if (loaded) loads.push_back("loaded");

    printf("1 ms timer jitter, %d s per measurement, %ld cores online\n", seconds, sysconf(_SC_NPROCESSORS_ONLN));
    struct Row {
        const char* load;
        Result timer, naive, bare;
    };
    std::vector<Row> rows;
    for (const char* load : loads) {
        // Made for each load but started only under load. Stop on an idle one joins no threads.
        BusyCores busy;
        if (strcmp(load, "loaded") == 0) {
            busy.Start();
            printf("loaded: %zu busy threads on the other cores\n", busy.Count());
        }
        // A braced list is evaluated left to right, so the three measurements run one after
        // another under the same load.
        Row row{load, MeasureTimer(seconds), MeasureNaive(seconds), MeasureBare(seconds, realTime)};
        busy.Stop();
        rows.push_back(row);
    }

    // Priority is reported from the first load's row.
    printf("priority obtained: timer thread %s, naive thread %s, bare loop %s\n\n",
           kwin::PriorityModeName(rows[0].timer.mode), kwin::PriorityModeName(rows[0].naive.mode),
           rows[0].bare.mode == kwin::PriorityMode::RealTime ? "SCHED_FIFO" : "normal");
    PrintHeader();
    std::vector<std::string> notes;
    for (const Row& row : rows) {
        PrintRow(row.load, row.timer);
        PrintRow(row.load, row.naive);
        PrintRow(row.load, row.bare);
        // Each method is compared with the next better one: the naive loop against the timer, and
        // each of them against the bare loop's floor.
        PrintRatio(row.load, "naive / timer", row.naive, row.timer, &notes);
        PrintRatio(row.load, "timer / bare", row.timer, row.bare, &notes);
        PrintRatio(row.load, "naive / bare", row.naive, row.bare, &notes);
    }
    // Notes collected by PrintRatio are printed after the whole table, not between rows.
    for (const std::string& note : notes) printf("  %s\n", note.c_str());
    printf("\n");
    for (const Row& row : rows) PrintGoals(row.load, row.timer);
    return 0;
}
