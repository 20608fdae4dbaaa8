// kelvane_demo: the library at work on two simulated controllers.
//
// It plugs two controllers into a bus folder of its own, lets the library
// find them, configures three motors through SM_Setup, moves one by name,
// prints its position while it moves, and reads back from the bus what the
// controller received. Everything runs in a temporary folder (the bus, and
// configs/ with the saved configuration), removed at the end.
//
// The controllers are FT232R chips of the bus, so either backend reaches
// them: the simulated bus (the demo's default), or FTD2XX_BACKEND=ftdi with
// the libusb-1.0 stand-in on the library path, libftdi1 over USB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ftdecode.h"
#include "ftsim.h"
#include "kelvane.h"

namespace fs = std::filesystem;

namespace {

struct Motor {
    const char* name;
    unsigned dev;
    uint8_t address;
    uint8_t type;
};

// Two motors on the first controller, one on the second.
const Motor kMotors[] = {
    {"X", 0, 1, 0x85},  // "X (4wires)"
    {"Y", 0, 2, 0x86},  // "Y (4wires)"
    {"Z", 1, 1, 0x87},  // "Z (4wires)"
};

SMotorInfo Record(const Motor& m) {
    SMotorInfo info{};
    info.Address = m.address;
    info.Type = m.type;
    info.Length = 4000;
    info.Coefficient = 20.0f;  // steps per mm
    info.Accel = 20;           // ramp of 20 steps
    info.MinStepTime = 2;      // ms per step at cruise
    info.MaxStepTime = 5;
    info.AutoRelease = 1;  // windings off when the move ends
    std::snprintf(info.MotorName, sizeof info.MotorName, "%s", m.name);
    return info;
}

bool PlugController(const char* description, const char* serial) {
    ftsim::PlugSpec spec;
    spec.description = description;
    spec.serial = serial;
    spec.chip = ftsim::Chip::Ft232r;
    std::string error;
    if (ftsim::Plug(spec, &error)) return true;
    std::fprintf(stderr, "kelvane_demo: cannot plug %s: %s\n", serial, error.c_str());
    return false;
}

int Demo() {
    if (!PlugController("QARN-TEVO", "DEMO-A") || !PlugController("QARN-dq5", "DEMO-B")) return 1;
    std::printf("Plugged two simulated controllers: DEMO-A (QARN-TEVO) and DEMO-B (QARN-dq5); D2XX backend %s\n",
                std::getenv("FTD2XX_BACKEND"));

    const int found = RefreshDevices();
    std::printf("RefreshDevices() = %d\n", found);
    // An unknown backend has had its line from the library; only the ftdi one needs a word here.
    const char* backend = std::getenv("FTD2XX_BACKEND");
    if (found == -1 && (!*backend || std::strcmp(backend, "ftdi") == 0))
        std::fprintf(stderr,
                     "kelvane_demo: the controllers it plugged are simulated: the ftdi backend finds them only "
                     "through the libusb-1.0 stand-in (README, \"Real controllers\", \"Without hardware\"); "
                     "FTD2XX_BACKEND=sim drives them directly\n");
    if (found != 2) return 1;
    for (unsigned dev = 0; dev < 2; ++dev) {
        char name[32], serial[32], type[32];
        GetDeviceName(dev, name, sizeof name);
        GetDeviceSernum(dev, serial, sizeof serial);
        GetDeviceType(dev, type, sizeof type);
        std::printf("  device %u: %-11s serial %s, %s\n", dev, name, serial, type);
    }

    for (const Motor& m : kMotors) {
        const SMotorInfo info = Record(m);
        const int slot = SM_Setup(m.dev, -1, &info);
        if (slot < 0) {
            std::fprintf(stderr, "kelvane_demo: SM_Setup of %s failed\n", m.name);
            return 1;
        }
        const char* typeName = "";
        INF_GetMTypeName(m.type, &typeName);
        std::printf("  motor %s: device %u slot %d, address %u, %s, %.0f steps/mm\n", m.name, m.dev, slot,
                    m.address, typeName, info.Coefficient);
    }

    const double target = 12.5;
    std::printf("SMN_Move(\"X\", %g mm)\n", target);
    if (!SMN_Move("X", target, false, 0)) return 1;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (SMN_IsRunning("X") == 1) {
        std::printf("  %4.2f s  X at %6.2f mm\n", elapsed(), SM_GetPosition(0, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (elapsed() > 10.0) {
            std::fprintf(stderr, "kelvane_demo: X did not stop\n");
            return 1;
        }
    }
    std::printf("X stopped at %g mm after %.2f s\n", SM_GetPosition(0, 0), elapsed());

    // What the controller received, read back from its port log.
    std::vector<ftsim::PortWrite> log;
    std::string error;
    if (!ftsim::ReadPortLog("DEMO-A", &log, &error)) {
        std::fprintf(stderr, "kelvane_demo: %s\n", error.c_str());
        return 1;
    }
    ftsim::DecodeOptions options;
    for (auto& channel : options.channels) channel.stepping = ftsim::Stepping::Full;
    const ftsim::Decoded decoded = ftsim::Decode(log, options);
    std::printf("Port log of DEMO-A: %zu writes, decoded\n", log.size());
    for (const Motor& m : kMotors) {
        if (m.dev != 0) continue;
        const ftsim::ChannelMotion& c = decoded[m.address];
        std::printf("  channel %u (%s): %zu steps, position %d, windings %s\n", m.address, m.name, c.steps.size(),
                    c.position, c.released ? "off" : "on");
    }
    for (const ftsim::Problem& p : decoded.problems)
        std::printf("  problem in write %zu: %s\n", p.record, p.what.c_str());

    Exit();
    std::printf("Exit(): configuration saved to configs/DEMO-A.hws (%ju bytes)\n",
                static_cast<uintmax_t>(fs::exists("configs/DEMO-A.hws") ? fs::file_size("configs/DEMO-A.hws") : 0));
    return decoded.ok() ? 0 : 1;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // live progress also through a pipe
    std::string folder = (fs::temp_directory_path() / "kelvane-demo-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        std::perror("kelvane_demo: mkdtemp");
        return 1;
    }
    const fs::path bus = fs::path(folder) / "bus";
    std::error_code ec;
    fs::create_directories(bus, ec);
    // The library reads FTSIM_BUS at its first bus call; the control API is told directly.
    setenv("FTSIM_BUS", bus.c_str(), 1);
    setenv("FTD2XX_BACKEND", "sim", 0);  // simulated controllers, unless told otherwise
    // The kernel does not list simulated controllers: the ftdi backend finds them through
    // libusb (the stand-in), not in the kernel's folder of USB devices.
    setenv("FTD2XX_USB_SYSFS", "", 0);
    ftsim::SetBusPath(bus.string());
    const fs::path previous = fs::current_path(ec);
    fs::current_path(folder, ec);
    if (ec) {
        std::fprintf(stderr, "kelvane_demo: %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }

    const int status = Demo();
    Exit();
    fs::current_path(previous, ec);
    fs::remove_all(folder, ec);
    return status;
}
