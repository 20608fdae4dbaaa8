// Cruise step intervals on the simulated bus with the real 1 ms timer, taken
// from the decoded port log: for each MinStepTime, one long move of a 4-wire
// motor, and the intervals between the steps of its cruise (the ramps left
// out), as the bus saw the writes. Usage: bench_cruise [seconds of cruise]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ftdecode.h"
#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

// Ramp length in steps at each end of the move. It goes to the motor as Accel, is added twice to
// the step count so the cruise lasts the seconds asked, and as many steps are dropped from each
// end of the decoded steps.
constexpr int kAccel = 10;

// Each call plugs one more controller with its own serial, moves its motor once at a fixed step
// time and prints the cruise statistics. It returns false at the first failing step.
bool cruise(int minMs, double seconds) {
    const std::string serial = "CRUISE" + std::to_string(minMs);
    ftsim::PlugSpec spec;
    spec.description = "QARN-TEVO";
    spec.serial = serial;
    std::string error;
    if (!ftsim::Plug(spec, &error)) {
        std::fprintf(stderr, "plug: %s\n", error.c_str());
        return false;
    }
    if (RefreshDevices() < 1) return false;
    // The controllers of earlier calls stay on the bus, so the device is found by its serial and
    // not taken as index 0.
    const unsigned dev = static_cast<unsigned>(GetDeviceIndex(serial.c_str()));
    SMotorInfo info{};
    info.Address = 1;
    info.Type = 0x85;
    info.Coefficient = 1.0f;
    info.Accel = kAccel;
    // Minimum and maximum step time are equal, so the cruise runs at exactly minMs per step.
    info.MinStepTime = static_cast<uint16_t>(minMs);
    info.MaxStepTime = static_cast<uint16_t>(minMs);
    std::strcpy(info.MotorName, "C");
    if (SM_Setup(dev, -1, &info) != 0) return false;
    // Cleared after the setup, so the log holds only this move's writes and the decoded step count
    // can be compared exactly with steps.
    ftsim::ClearLog(serial);
    // For example, 4 s at minMs 2 gives 4000 / 2 + 2 * 10 = 2020 steps.
    const int steps = static_cast<int>(seconds * 1000 / minMs) + 2 * kAccel;
    if (!SM_Move(dev, 0, steps)) return false;
    while (SM_IsRunning(dev, 0) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<ftsim::PortWrite> log;
    if (!ftsim::ReadPortLog(serial, &log, &error)) return false;
    ftsim::DecodeOptions options;
    // Key 1 matches info.Address above; the 4-wire motor is decoded as full steps.
    options[1].stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(log, options);
    const auto& s = decoded[1].steps;
    if (!decoded.ok() || s.size() != static_cast<size_t>(steps)) {
        std::fprintf(stderr, "decode: %s", ftsim::Summary(decoded).c_str());
        return false;
    }
    // Intervals after steps A .. steps-A-1: the cruise at MinStepTime.
    std::vector<double> ms;
    // With 2020 steps, k runs from 10 to 2009, giving 2000 intervals in ms. The ramps' steps at
    // either end add none.
    for (size_t k = kAccel; k + kAccel < s.size(); ++k) ms.push_back((s[k].time_ns - s[k - 1].time_ns) / 1e6);
    double sum = 0;
    size_t onTime = 0, late = 0;
    for (double v : ms) {
        sum += v;
        // An interval within half a tick of minMs counts as on time, and one at least 1.5 ms over
        // counts as a tick late. Intervals in between count as neither.
        onTime += v < minMs + 0.5;
        late += v >= minMs + 1.5;
    }
    std::sort(ms.begin(), ms.end());
    const double mean = sum / ms.size();
    // Percentiles are read from the sorted vector by index: for 2000 intervals, p1 is ms[20] and
    // p99 is ms[1980].
    std::printf("MinStepTime %d ms: %zu cruise intervals, mean %.3f ms (%+.1f %%), median %.3f ms, "
                "under %d.5 ms %.1f %%, a tick late or more %.2f %%, p1 %.3f ms, p99 %.3f ms\n",
                minMs, ms.size(), mean, (mean / minMs - 1) * 100, ms[ms.size() / 2], minMs, 100.0 * onTime / ms.size(),
                100.0 * late / ms.size(), ms[ms.size() / 100], ms[ms.size() * 99 / 100]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    setenv("FTD2XX_BACKEND", "sim", 1);
    const fs::path root = fs::temp_directory_path() / ("kelvane-bench-cruise-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::current_path(root / "work");
    ftsim::SetBusPath((root / "bus").string());
    bool ok = true;
    // cruise is called before the &&, so every step time is measured even after one fails.
    for (int minMs : {1, 2, 4}) ok = cruise(minMs, seconds) && ok;
    CloseAllDevices();
    ftsim::SetBusPath("");
    // The working folder is left before the tree under it is removed.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return ok ? 0 : 1;
}
