// Shared fixture of the connection tests: a fresh simulated bus and a fresh
// current directory per test (so "configs/" lands there), the message loop on
// a hand-moved clock for the reconnect timers, and small helpers for plugging
// controllers and reading the files and EEPROM the library writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Hardware.h"
#include "ftsim.h"
#include "kelvane.h"
#include "msgloop.h"
#include "wintest.h"

namespace conn {

namespace fs = std::filesystem;

inline int64_t gLoopNow = 1'000'000;
inline int64_t LoopNow() { return gLoopNow; }

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> BlockBytes(const SHwsConfig& block) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return {p, p + sizeof block};
}

inline SHwsConfig BlockFrom(const std::vector<uint8_t>& bytes) {
    SHwsConfig block;
    std::memset(&block, 0, sizeof block);
    std::memcpy(&block, bytes.data(), bytes.size() < sizeof block ? bytes.size() : sizeof block);
    return block;
}

// The block a new device starts with: all zero but each slot's coefficient 1.0.
inline SHwsConfig DefaultBlock() {
    SHwsConfig block;
    std::memset(&block, 0, sizeof block);
    for (SMotorInfo& m : block.MotorSlots) m.Coefficient = 1.0f;
    return block;
}

// By value: the record is packed, its floats are not aligned.
inline float PositionOf(const SHwsConfig& block, int slot) {
    float value;
    std::memcpy(&value, &block.MotorSlots[slot].PositionValue, sizeof value);
    return value;
}

inline std::string DeviceNameOf(const SHwsConfig& block) {
    return std::string(block.DeviceName, strnlen(block.DeviceName, sizeof block.DeviceName));
}

// A 4-wire motor that makes one step at its start and then waits a minute for
// the next, so a "running" motor stays running for the whole test.
inline SMotorInfo SlowMotor(uint8_t address, const char* name, float coefficient = 10.0f) {
    SMotorInfo m;
    std::memset(&m, 0, sizeof m);
    m.Address = address;
    m.Type = 0x85;
    m.Coefficient = coefficient;
    m.Accel = 1;
    m.MinStepTime = 60000;
    m.MaxStepTime = 60000;
    std::strncpy(m.MotorName, name, sizeof m.MotorName - 1);
    return m;
}

// Should a read ever wait on a FIFO, this opens and closes its other end
// after a deadline, so that the test fails instead of hanging.
class FifoUnblocker {
public:
    explicit FifoUnblocker(fs::path fifo)
        : thread_([this, fifo] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; })) return;
              fired_ = true;
              const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
              if (fd >= 0) ::close(fd);
          }) {}
    // Whether something waited on the FIFO until the deadline.
    bool Fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }
    ~FifoUnblocker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class BusTest : public ::testing::Test {
protected:
    fs::path root_, bus_, cwd_;

    void SetUp() override {
        char pattern[] = "/tmp/kelvane-connection-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        bus_ = root_ / "bus";
        cwd_ = root_ / "cwd";
        fs::create_directories(bus_);
        fs::create_directories(cwd_);
        oldCwd_ = fs::current_path();
        fs::current_path(cwd_);
        ftsim::SetBusPath(bus_.string());

        gLoopNow += 1'000'000;
        msgloop::SetTestClock(LoopNow);
        while (msgloop::ProcessMessages() > 0) {
        }
        InitClock();
        std::memset(ConfigDirectory, 0, sizeof ConfigDirectory);
        PtrListFailNextAllocation = false;
        kwin::SetTimerDevCapsFails(false);
        kwin::SetTimerSetEventFails(false);
        ASSERT_EQ(DeviceList.Count, 0u);
        DeviceList.SetCapacity(0);
    }

    void TearDown() override {
        CloseAllDevices();
        DeviceList.SetCapacity(0);
        kwin::SetTimerDevCapsFails(false);
        kwin::SetTimerSetEventFails(false);
        StopWaitLimit = DefaultStopWaitLimit;
        PtrListFailNextAllocation = false;
        std::memset(ConfigDirectory, 0, sizeof ConfigDirectory);
        fs::current_path(oldCwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Moves loop time on and runs the due timers once.
    static void Advance(int64_t ms) {
        gLoopNow += ms;
        msgloop::ProcessMessages();
    }

    static void Plug(const std::string& serial, const std::string& description = "QARN-TEVO",
                     const std::vector<uint8_t>& eeprom = {}, std::optional<int32_t> position = {},
                     const std::string& id = {}) {
        ftsim::PlugSpec spec;
        spec.description = description;
        spec.serial = serial;
        spec.eeprom = eeprom;
        spec.position = position;
        spec.id = id;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    static std::vector<uint8_t> Eeprom(const std::string& id) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ftsim::GetEeprom(id, &bytes));
        return bytes;
    }

    static std::string EepromText(const std::string& id) {
        const std::vector<uint8_t> bytes = Eeprom(id);
        std::string text;
        for (uint8_t b : bytes) {
            if (b == 0) break;
            text += static_cast<char>(b);
        }
        return text;
    }

    static std::vector<ftsim::PortWrite> PortLog(const std::string& id) {
        std::vector<ftsim::PortWrite> log;
        EXPECT_TRUE(ftsim::ReadPortLog(id, &log));
        return log;
    }

    fs::path Hws(const std::string& serial) const { return cwd_ / "configs" / (serial + ".hws"); }

    void WriteHws(const std::string& serial, const SHwsConfig& block) const {
        fs::create_directories(cwd_ / "configs");
        WriteBytes(Hws(serial), BlockBytes(block));
    }

    SHwsConfig ReadHws(const std::string& serial) const { return BlockFrom(ReadBytes(Hws(serial))); }

    static USBDriver* Listed(uint32_t index) { return DeviceList.Item(index); }

private:
    fs::path oldCwd_;
};

}  // namespace conn
