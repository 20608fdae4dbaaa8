// Each test loads its own copy of libKelvane.so through dlopen, on a fresh
// simulated bus folder and in a fresh current folder (where configs/ goes),
// all inside one temporary folder. The test drives the bus through the ftsim
// control API (its own copy of the bus code; both meet in the bus folder) and
// judges the motion on the bus with the port-log decoder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "ftdecode.h"
#include "ftsim.h"

namespace fs = std::filesystem;

// A motor record with the defaults of these tests: a 4-wire full-step motor
// with 10 steps per unit and a short, fast ramp (a few ms per 10 steps).
inline SMotorInfo MotorRecord(const char* name, uint8_t address, float coefficient = 10.0f) {
    SMotorInfo info{};
    info.Address = address;
    info.Type = 0x85;  // "X (4wires)"
    info.Length = 100000;
    info.Coefficient = coefficient;
    info.Accel = 2;
    info.MinStepTime = 1;
    info.MaxStepTime = 1;
    std::snprintf(info.MotorName, sizeof info.MotorName, "%s", name);
    return info;
}

class ExportsTest : public ::testing::Test {
protected:
    KelvaneClient k;
    fs::path root, bus, run, libDir;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelvane-exports-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        bus = root / "bus";
        run = root / "run";
        libDir = root / "lib";
        fs::create_directories(bus);
        fs::create_directories(run);
        fs::create_directories(libDir);
        savedCwd_ = fs::current_path();
        fs::current_path(run);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        // The library's bus code reads FTSIM_BUS at its first call.
        setenv("FTSIM_BUS", bus.c_str(), 1);
        ftsim::SetBusPath(bus.string());
        // A copy per test: a fresh library state even when an earlier copy
        // could not be unloaded.
        fs::copy_file(KELVANE_LIBRARY, libDir / "libKelvane.so");
        ASSERT_TRUE(LoadLibrary());
    }

    void TearDown() override {
        if (k.Loaded()) {
            k.Exit();
            k.Unload();
        }
        setenv("PATH", savedPath_.c_str(), 1);
        fs::current_path(savedCwd_);
        ftsim::SetBusPath("");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    bool LoadLibrary() {
        std::string error;
        const bool ok = k.Load((libDir / "libKelvane.so").string(), &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    void Plug(const std::string& serial, const std::string& description = "QARN-TEVO") {
        ftsim::PlugSpec spec;
        spec.description = description;
        spec.serial = serial;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    // Adds a motor to device dev through SM_Setup with a record; its slot.
    int AddMotor(unsigned dev, const SMotorInfo& info) {
        const int slot = k.SM_Setup(dev, -1, &info);
        EXPECT_GE(slot, 0) << "SM_Setup of " << info.MotorName;
        return slot;
    }

    // Polls until the motor stands; false after `seconds`.
    bool WaitStopped(unsigned dev, unsigned motor, double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (k.SM_IsRunning(dev, motor) == 1) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Polls until the motor's raw position in units has passed `units`.
    bool WaitPast(unsigned dev, unsigned motor, double units, double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (k.SM_GetRealPosition(dev, motor) < units) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<ftsim::PortWrite> PortLog(const std::string& serial) {
        std::vector<ftsim::PortWrite> log;
        std::string error;
        EXPECT_TRUE(ftsim::ReadPortLog(serial, &log, &error)) << error;
        return log;
    }

    // The motion on the bus; the motors here are 4-wire, full step by default.
    ftsim::Decoded Decode(const std::string& serial, ftsim::Stepping stepping = ftsim::Stepping::Full) {
        ftsim::DecodeOptions options;
        for (auto& channel : options.channels) channel.stepping = stepping;
        ftsim::Decoded decoded = ftsim::Decode(PortLog(serial), options);
        EXPECT_TRUE(decoded.ok()) << ftsim::Summary(decoded);
        return decoded;
    }

    // One controller "S0", listed, with motor "M" on a move of 300 units (30 s
    // at most) that is on its way.
    void StartLongMoveOnS0() {
        Plug("S0");
        ASSERT_EQ(k.RefreshDevices(), 1);
        ASSERT_EQ(AddMotor(0, MotorRecord("M", 1)), 0);
        ASSERT_TRUE(k.SMN_Move("M", 300.0, false, 0));
        ASSERT_TRUE(WaitPast(0, 0, 1.0));
        ASSERT_EQ(k.SM_IsRunning(0, 0), 1) << "still on its way";
    }

    // The position of a slot in a controller's saved file; NaN without the file.
    float SavedPosition(const std::string& serial, int slot) {
        const std::vector<uint8_t> file = ReadFile(run / "configs" / (serial + ".hws"));
        if (file.size() != 289u) return std::nanf("");
        float position;
        std::memcpy(&position, &file[15 + 39 * slot + 27], sizeof position);
        return position;
    }

    static std::vector<uint8_t> ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path savedCwd_;
    std::string savedPath_;
};
