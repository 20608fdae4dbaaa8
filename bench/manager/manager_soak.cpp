// The motor manager window left open, as a host keeps it for days: the
// process's resident memory sampled while the window refreshes every 500 ms.
// The program is a caller of the shared library with a Qt application of its
// own, on the simulated bus (a temporary folder), with 6 controllers of 3
// motors each unless told otherwise.
//
//   bench_manager_soak [seconds] [--warmup S] [--controllers N] [--motors N] [--moving]
//
// seconds: the whole run (default 1860: the first minute to settle, then 30).
// --warmup: the seconds before the baseline sample (default 60, at most a
// third of a shorter run). --moving: every 2 s each controller's motors get a
// new target, so rows change state, icons and cells at every pass.
// The growth from the baseline to the end is judged against 1 MB; the exit
// status is 0 when it stays within, 1 when not, 2 when the set-up fails.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long HeapKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct Options {
    double seconds = 1860;
    double warmup = 60;
    int controllers = 6;
    int motors = 3;
    bool moving = false;
};

bool Parse(int argc, char** argv, Options& o) {
    bool warmupGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](double& out) {
            if (i + 1 >= argc) return false;
            out = std::atof(argv[++i]);
            return true;
        };
        double v = 0;
        if (a == "--warmup" && next(v)) {
            o.warmup = v;
            warmupGiven = true;
        } else if (a == "--controllers" && next(v)) {
            o.controllers = static_cast<int>(v);
        } else if (a == "--motors" && next(v)) {
            o.motors = static_cast<int>(v);
        } else if (a == "--moving") {
            o.moving = true;
        } else if (!a.empty() && a[0] != '-') {
            o.seconds = std::atof(a.c_str());
        } else {
            return false;
        }
    }
    if (!warmupGiven) o.warmup = std::min(o.warmup, o.seconds / 3);
    return o.seconds > 0 && o.warmup >= 0 && o.warmup < o.seconds && o.controllers >= 1 && o.motors >= 1 &&
           o.motors <= 7;
}

SMotorInfo Record(int controller, int motor) {
    SMotorInfo m;
    std::memset(&m, 0, sizeof m);
    const std::string name = "M" + std::to_string(controller) + "." + std::to_string(motor);
    std::memcpy(m.MotorName, name.data(), std::min(name.size(), sizeof m.MotorName - 1));
    m.Address = static_cast<uint8_t>(motor + 1);
    m.Type = 0x85;  // "X (4wires)"
    m.Length = 100000;
    m.Coefficient = 10.0f;
    m.Accel = 5;
    m.MinStepTime = 2;
    m.MaxStepTime = 10;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_manager_soak [seconds] [--warmup S] [--controllers N] [--motors 1-7] "
                     "[--moving]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    std::string folder = (fs::temp_directory_path() / "kelvane-soak-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 2;
    const fs::path root = folder;
    fs::create_directories(root / "run");
    fs::current_path(root / "run");
    // The library reads both at its first call.
    setenv("FTSIM_BUS", (root / "bus").c_str(), 1);
    setenv("FTD2XX_BACKEND", "sim", 1);
    ftsim::SetBusPath((root / "bus").string());
    bool plugged = true;
    for (int c = 0; c < o.controllers && plugged; ++c) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "SOAK" + std::to_string(c);
        plugged = ftsim::Plug(spec);
    }

    QApplication app(argc, argv);
    int status = 2;
    if (plugged && RefreshDevices() == o.controllers) {
        for (int c = 0; c < o.controllers; ++c)
            for (int m = 0; m < o.motors; ++m) {
                const SMotorInfo record = Record(c, m);
                SM_Setup(static_cast<unsigned>(c), -1, &record);
            }
        ShowSetupWin();

        std::printf("manager window open: %d controllers x %d motors%s, %.0f s, baseline after %.0f s\n",
                    o.controllers, o.motors, o.moving ? ", moving" : ", idle", o.seconds, o.warmup);
        std::printf("%8s %12s %12s\n", "seconds", "resident kB", "heap kB");
        long baseline = -1, baselineHeap = -1, peak = 0;
        QElapsedTimer clock;
        clock.start();
        double nextPrint = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const double t = static_cast<double>(clock.elapsed()) / 1000.0;
            const long rss = ResidentKb();
            const long heap = HeapKb();
            if (baseline >= 0) peak = std::max(peak, rss);
            if (baseline < 0 && t >= o.warmup) {
                baseline = rss;
                baselineHeap = heap;
                peak = rss;
            }
            if (t >= nextPrint || t >= o.seconds) {
                std::printf("%8.0f %12ld %12ld\n", t, rss, heap);
                std::fflush(stdout);
                nextPrint += 60;
            }
            if (t < o.seconds) return;
            const long growth = rss - baseline;
            std::printf("after the first %.0f s: %ld kB -> %ld kB resident (%+ld kB, peak %ld kB), heap %+ld kB\n",
                        o.warmup, baseline, rss, growth, peak, heap - baselineHeap);
            status = growth <= 1024 ? 0 : 1;
            std::printf("%s\n", status == 0 ? "flat: within 1 MB" : "NOT flat: more than 1 MB");
            app.quit();
        });
        sampler.start(1000);

        bool out = false;
        QTimer mover;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            out = !out;
            for (unsigned c = 0; c < static_cast<unsigned>(o.controllers); ++c)
                for (unsigned m = 0; m < static_cast<unsigned>(o.motors); ++m)
                    SM_Move(c, m, out ? 30.0 * (m + 1) : 0.0);
        });
        if (o.moving) mover.start(2000);
        app.exec();
        CloseSetupWin();
    } else {
        std::fprintf(stderr, "bench_manager_soak: the simulated controllers did not open\n");
    }
    Exit();
    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
