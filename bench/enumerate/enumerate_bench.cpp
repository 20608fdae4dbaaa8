// Cost of an enumeration (RefreshDevices) with every controller open, on the
// simulated bus: the probe of each open controller, the listing, and the
// lookup of each listed serial number.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Hardware.h"
#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

void BM_EnumerateOpenControllers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    setenv("FTD2XX_BACKEND", "sim", 1);
    const fs::path root = fs::temp_directory_path() / ("kelvane-bench-enumerate-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const fs::path cwd = fs::current_path();
    fs::current_path(root / "work");
    ftsim::SetBusPath((root / "bus").string());
    for (int i = 0; i < count; ++i) {
        ftsim::PlugSpec spec;
        spec.description = "QARN-TEVO";
        spec.serial = "E" + std::to_string(1000 + i);
        ftsim::Plug(spec);
    }
    if (RefreshDevices() != count) state.SkipWithError("not every controller opened");
    for (auto _ : state) benchmark::DoNotOptimize(RefreshDevices());
    state.SetLabel(std::to_string(count) + " open controllers");
    CloseAllDevices();
    fs::current_path(cwd);
    ftsim::SetBusPath("");
    fs::remove_all(root);
}
BENCHMARK(BM_EnumerateOpenControllers)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
