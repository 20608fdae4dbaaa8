// Cost of an enumeration (RefreshDevices) with every controller open: the probe of each
// open controller, the listing, and the lookup of each listed serial number. On the
// simulated bus, and on the ftdi backend: the real libftdi1 over our libusb-1.0 stand-in,
// its listing read from the bus's copy of the kernel's USB folder. The stand-in's one bus
// has the addresses 2 to 127, so the ftdi backend's largest case is 126 controllers.
//
//   bench_enumerate [benchmark options]
//
// The stand-in is loaded from the build tree before libftdi1, which then takes it for its
// libusb; no library path is needed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Hardware.h"
#include "backend.h"
#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

void BM_EnumerateOpenControllers(benchmark::State& state, const char* backend) {
    const int count = static_cast<int>(state.range(0));
    const bool usb = std::string(backend) == "ftdi";
    const fs::path root = fs::temp_directory_path() / ("kelvane-bench-enumerate-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const fs::path cwd = fs::current_path();
    fs::current_path(root / "work");
    ftsim::SetBusPath((root / "bus").string());
    setenv("FTSIM_BUS", (root / "bus").c_str(), 1);  // read by the stand-in when libusb starts
    setenv("FTD2XX_USB_SYSFS", ftsim::UsbSysfsPath().c_str(), 1);
    setenv("FTD2XX_BACKEND", backend, 1);
    ftd2xx::ReselectBackend();
    for (int i = 0; i < count; ++i) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "E" + std::to_string(1000 + i);
        if (usb) spec.chip = ftsim::Chip::Ft232r;
        if (!ftsim::Plug(spec)) state.SkipWithError("cannot plug the controllers");
    }
    if (RefreshDevices() != count) state.SkipWithError("not every controller opened");
    for (auto _ : state) benchmark::DoNotOptimize(RefreshDevices());
    state.SetLabel(std::string(backend) + ", " + std::to_string(count) + " open controllers");
    CloseAllDevices();
    ftsim::RemoveAll();
    fs::current_path(cwd);
    ftsim::SetBusPath("");
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_EnumerateOpenControllers/sim", BM_EnumerateOpenControllers, "sim")
        ->Arg(8)
        ->Arg(32)
        ->Arg(128)
        ->Unit(benchmark::kMillisecond);
#ifdef USBSIM_DIR
    if (dlopen(USBSIM_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL))
        benchmark::RegisterBenchmark("BM_EnumerateOpenControllers/ftdi", BM_EnumerateOpenControllers, "ftdi")
            ->Arg(8)
            ->Arg(32)
            ->Arg(126)
            ->Unit(benchmark::kMillisecond);
    else
        std::fprintf(stderr, "bench_enumerate: no ftdi rows: %s\n", dlerror());
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
