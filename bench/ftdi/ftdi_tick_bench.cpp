// Cost of the 1 ms tick per controller on the ftdi backend: the real libftdi1 over our
// libusb-1.0 stand-in, whose transfers, bulk and control, each take a USB frame (1 ms), as
// on a full-speed bus. Every motor steps in every pass (the costliest case), one pass per
// millisecond; only the pass is timed, the wait for the lock included. The same passes run
// with the connection probes beside them, as the library makes them from its caller's
// thread: each controller's own every 250 ms, and one of every controller at each
// enumeration, here every 10 ms (a caller that polls hard). The simulated bus runs the
// passes without probes for comparison.
//
//   bench_ftdi_tick [benchmark options]     (5000 passes, 5 s, per case)
//
// The stand-in is loaded from the build tree before libftdi1, which then takes it for
// its libusb; no library path is needed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hardware.h"
#include "backend.h"
#include "ftsim.h"

namespace {

// Controllers on the bus, open on the backend named, each with seven running motors.
class Rig {
public:
    Rig(const char* backend, int controllers) {
        std::string folder = (std::filesystem::temp_directory_path() / "kelvane-bench-XXXXXX").string();
        if (!mkdtemp(folder.data())) return;
        bus_ = folder;
        setenv("FTSIM_BUS", bus_.c_str(), 1);
        ftsim::SetBusPath(bus_);
        setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
        setenv("FTD2XX_BACKEND", backend, 1);
        ftd2xx::ReselectBackend();
        for (int d = 0; d < controllers; ++d) {
            const std::string serial = "B" + std::to_string(d);
            ftsim::PlugSpec spec;
            spec.description = "QARN-TEVO";
            spec.serial = serial;
            spec.chip = ftsim::Chip::Ft232r;
            if (!ftsim::Plug(spec) || !ftsim::SetFramePace(serial, true)) return;
            FT_HANDLE h = nullptr;
            if (FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h) != FT_OK ||
                FT_SetBitMode(h, 0xFF, FT_BITMODE_ASYNC_BITBANG) != FT_OK || FT_SetBaudRate(h, 3000000) != FT_OK)
                return;
            auto* device = new USBDriver("QARN-TEVO", serial);
            device->Handle = h;
            device->IsOpen = true;
            device->MotorCount = 7;
            for (int slot = 0; slot < 7; ++slot) {
                SMotorInfo& info = device->Config.MotorSlots[slot];
                info.Type = 0x85;
                info.Address = static_cast<uint8_t>(slot + 1);
                info.Accel = 0;
                device->Motors[slot].StartMove(1 << 30, false);
            }
            DeviceList.Add(device);
        }
        ok_ = true;
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig() {
        for (uint32_t i = 0; i < DeviceList.Count; ++i) {
            USBDriver* device = DeviceList.Item(i);
            FT_Close(device->Handle);
            device->Handle = nullptr;
            device->IsOpen = false;  // nothing to save
        }
        DeviceList.Clear();
        ftsim::RemoveAll();
        std::error_code ec;
        std::filesystem::remove_all(bus_, ec);
    }
    bool ok() const { return ok_; }

private:
    std::string bus_;
    bool ok_ = false;
};

// The library's connection probes on a thread of their own, as its caller's thread makes
// them: USBDriver::CheckConnection, FT_GetStatus under the tick's lock.
class Prober {
public:
    Prober() : thread_([this] { Run(); }) {}
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;
    ~Prober() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Once stopped: the probes made, and those that found their controller gone (none,
    // unless the stand-in failed).
    long probes() const { return probes_; }
    long lost() const { return lost_; }

private:
    static constexpr auto kTimerPeriod = std::chrono::milliseconds(250);
    static constexpr auto kEnumerationPeriod = std::chrono::milliseconds(10);

    void Probe(USBDriver* device) {
        ++probes_;
        if (!device->CheckConnection()) ++lost_;
    }

    void Run() {
        using Clock = std::chrono::steady_clock;
        auto nextTimer = Clock::now() + kTimerPeriod;
        auto nextEnumeration = Clock::now() + kEnumerationPeriod;
        while (!stop_) {
            std::this_thread::sleep_until(std::min(nextTimer, nextEnumeration));
            const auto now = Clock::now();
            // The device list does not change while the passes run.
            if (now >= nextTimer) {
                for (uint32_t i = 0; i < DeviceList.Count; ++i) Probe(DeviceList.Item(i));
                nextTimer += kTimerPeriod;
            }
            if (now >= nextEnumeration) {
                for (uint32_t i = 0; i < DeviceList.Count; ++i) Probe(DeviceList.Item(i));
                nextEnumeration += kEnumerationPeriod;
            }
        }
    }

    std::atomic<bool> stop_{false};
    long probes_ = 0;
    long lost_ = 0;
    std::thread thread_;
};

void BM_TickPerMillisecond(benchmark::State& state, const char* backend, bool probes) {
    const int controllers = static_cast<int>(state.range(0));
    Rig rig(backend, controllers);
    if (!rig.ok()) {
        state.SkipWithError("cannot set up the controllers");
        return;
    }
    std::unique_ptr<Prober> prober;
    if (probes) prober = std::make_unique<Prober>();
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    double now = 1.0;
    int32_t lastStatus = 0;
    double total = 0;
    std::vector<double> passes;
    passes.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        TickAllDevicesAt(now);
        const double pass = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(pass);
        total += pass;
        passes.push_back(pass);
        now += 0.001;
        for (uint32_t i = 0; i < DeviceList.Count; ++i)
            if (DeviceList.Item(i)->Status != 0) lastStatus = DeviceList.Item(i)->Status;
    }
    long probesMade = 0;
    if (prober) {
        prober->Stop();
        probesMade = prober->probes();
        if (prober->lost() != 0) state.SkipWithError("a probe failed");
    }
    if (lastStatus != 0) state.SkipWithError("a write failed");
    if (passes.empty()) return;
    std::sort(passes.begin(), passes.end());
    state.counters["per_controller_us"] = total / static_cast<double>(passes.size()) / controllers * 1e6;
    state.counters["p99_pass_us"] = passes[passes.size() * 99 / 100] * 1e6;
    state.counters["longest_pass_us"] = passes.back() * 1e6;
    if (probes) state.counters["probes"] = static_cast<double>(probesMade);
    state.SetLabel(std::string(backend) + ", 7 stepping motors per controller, frame-paced USB" +
                   (probes ? ", probes beside" : ""));
}

}  // namespace

int main(int argc, char** argv) {
    if (!dlopen(USBSIM_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "bench_ftdi_tick: %s\n", dlerror());
        return 1;
    }
    const struct {
        const char* backend;
        bool probes;
    } cases[] = {{"ftdi", false}, {"ftdi", true}, {"sim", false}};
    for (const auto& c : cases) {
        const std::string name = std::string("BM_TickPerMillisecond/") + c.backend + (c.probes ? "+probes" : "");
        benchmark::RegisterBenchmark(name.c_str(), BM_TickPerMillisecond, c.backend, c.probes)
            ->Arg(1)
            ->Arg(7)
            ->Iterations(5000)  // passes, one per millisecond
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
