// Cost of one pass of the 1 ms tick over seven controllers with seven motors
// each. The devices have no USB handle, so the write returns at once and the
// pass is measured without the bus.
#include <benchmark/benchmark.h>

#include "Hardware.h"

namespace {

void fillDeviceList(bool running) {
    for (int d = 0; d < 7; ++d) {
        auto* device = new USBDriver("QARN-TEVO", "B" + std::to_string(d));
        device->IsOpen = true;
        device->MotorCount = 7;
        for (int slot = 0; slot < 7; ++slot) {
            SMotorInfo& info = device->Config.MotorSlots[slot];
            info.Type = 0x85;
            info.Address = static_cast<uint8_t>(slot + 1);
            info.Accel = 0;  // a step in every pass: the costliest case
            if (running) device->Motors[slot].StartMove(1 << 30, false);
        }
        DeviceList.Add(device);
    }
}

void clearDeviceList() {
    for (uint32_t i = 0; i < DeviceList.Count; ++i) DeviceList.Item(i)->IsOpen = false;
    DeviceList.Clear();
}

void BM_TickAllDevices(benchmark::State& state) {
    const bool running = state.range(0) != 0;
    fillDeviceList(running);
    double now = 1.0;
    for (auto _ : state) {
        TickAllDevicesAt(now);
        now += 0.001;
    }
    state.SetLabel(running ? "49 running 4-wire motors" : "49 idle motors");
    clearDeviceList();
}
BENCHMARK(BM_TickAllDevices)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
