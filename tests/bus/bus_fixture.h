// Small helpers around the D2XX calls, and a fresh bus folder per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"
#include "ftd2xx.h"
#include "ftsim.h"

inline std::vector<ftsim::PortWrite> PortLog(const std::string& id) {
    std::vector<ftsim::PortWrite> log;
    std::string error;
    EXPECT_TRUE(ftsim::ReadPortLog(id, &log, &error)) << error;
    return log;
}

// Every byte that reached a controller's port log, in order (how the bytes were cut into
// records is the backend's affair).
inline std::vector<uint8_t> LoggedBytes(const std::string& id) {
    std::vector<uint8_t> all;
    for (const ftsim::PortWrite& w : PortLog(id)) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
}

// A controller that is an FT232R at the USB level too, its user area in the chip's image.
inline ftsim::PlugSpec ChipToPlug(const std::string& description, const std::string& serial) {
    ftsim::PlugSpec spec;
    spec.description = description;
    spec.serial = serial;
    spec.chip = ftsim::Chip::Ft232r;
    return spec;
}

// A bus folder of its own, the simulated bus's while the object lives.
class ScratchBus {
public:
    ScratchBus() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ftsim-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        path_ = tmpl;
        ftsim::SetBusPath(path_);
    }
    ScratchBus(const ScratchBus&) = delete;
    ScratchBus& operator=(const ScratchBus&) = delete;
    ~ScratchBus() {
        ftsim::RemoveAll();
        ftsim::SetBusPath("");
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }

    // Empty when no folder could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The D2XX calls on whichever backend is chosen; the handles opened through these helpers
// are closed at the end of the test.
class D2xxTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (FT_HANDLE h : handles_) FT_Close(h);
        handles_.clear();
    }

    // Opens by serial number; the handle is closed at the end of the test.
    FT_HANDLE Open(const std::string& serial) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h),
                  FT_OK);
        if (h) handles_.push_back(h);
        return h;
    }

    FT_STATUS TryOpen(const std::string& serial) {
        FT_HANDLE h = nullptr;
        FT_STATUS st = FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h);
        if (h) handles_.push_back(h);
        return st;
    }

    static FT_STATUS Write(FT_HANDLE h, std::vector<uint8_t> bytes) {
        DWORD written = 0;
        return FT_Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    }

    static FT_STATUS Status(FT_HANDLE h) {
        DWORD rx = 1, tx = 1, ev = 1;
        return FT_GetStatus(h, &rx, &tx, &ev);
    }

    static DWORD Count() {
        DWORD n = 0xDEAD;
        EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return n;
    }

    // The text listed at an index ("" and a failing status are both visible to the caller).
    static FT_STATUS Listed(DWORD index, DWORD what, std::string* text) {
        char buf[64] = {};
        FT_STATUS st = FT_ListDevices(reinterpret_cast<PVOID>(static_cast<uintptr_t>(index)), buf,
                                      FT_LIST_BY_INDEX | what);
        *text = buf;
        return st;
    }

    static std::vector<std::string> ListedSerials() {
        std::vector<std::string> serials;
        const DWORD n = Count();
        for (DWORD i = 0; i < n; ++i) {
            std::string s;
            EXPECT_EQ(Listed(i, FT_OPEN_BY_SERIAL_NUMBER, &s), FT_OK);
            serials.push_back(s);
        }
        return serials;
    }

    std::vector<FT_HANDLE> handles_;
};

// A fresh bus folder per test, with the controllers a test plugs on it.
class BusTest : public D2xxTest {
protected:
    void SetUp() override {
        folder_.emplace();
        bus_ = folder_->path();
        ASSERT_FALSE(bus_.empty()) << "no bus folder could be made";
    }

    void TearDown() override {
        D2xxTest::TearDown();
        folder_.reset();
    }

    void Plug(const std::string& description, const std::string& serial,
              const std::string& eeprom = "", std::optional<int32_t> position = std::nullopt) {
        ftsim::PlugSpec spec;
        spec.description = description;
        spec.serial = serial;
        spec.eeprom.assign(eeprom.begin(), eeprom.end());
        spec.position = position;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    // An FT232R controller (ChipToPlug).
    void PlugChip(const std::string& description, const std::string& serial,
                  const std::string& eeprom = "",
                  std::optional<int32_t> position = std::nullopt) {
        ftsim::PlugSpec spec = ChipToPlug(description, serial);
        spec.eeprom.assign(eeprom.begin(), eeprom.end());
        spec.position = position;
        std::string error;
        ASSERT_TRUE(ftsim::Plug(spec, &error)) << error;
    }

    // The EEPROM image of a chip-typed controller (zeros when it has none).
    static ft232r::Image EepromImage(const std::string& id) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ftsim::GetEepromImage(id, &bytes)) << id;
        ft232r::Image image{};
        if (bytes.size() == image.size()) std::copy(bytes.begin(), bytes.end(), image.begin());
        return image;
    }

    static std::vector<ftsim::PortWrite> Log(const std::string& id) { return PortLog(id); }

    // One port log record as the bus writes it: time and length (little-endian), bytes.
    static std::string LogRecord(const ftsim::PortWrite& w) {
        std::string r;
        for (int i = 0; i < 8; ++i) r += static_cast<char>(w.time_ns >> (8 * i));
        for (int i = 0; i < 4; ++i) r += static_cast<char>(w.bytes.size() >> (8 * i));
        return r + std::string(w.bytes.begin(), w.bytes.end());
    }

    // A rotated port log written by hand, each of its files ending in a torn record (a write
    // cut short that nothing appends to any more): log.1 holds the first half of the
    // writes, then a header whose bytes stop short; log the rest, then part of a header.
    // Returns the writes, timed 1 ms apart.
    std::vector<ftsim::PortWrite> WriteTornLog(const std::string& id, const std::vector<std::vector<uint8_t>>& bytes) {
        std::vector<ftsim::PortWrite> writes;
        std::string files[2];
        for (size_t i = 0; i < bytes.size(); ++i) {
            writes.push_back({1000000u * (i + 1), bytes[i]});
            files[i < bytes.size() / 2 ? 0 : 1] += LogRecord(writes.back());
        }
        files[0] += LogRecord({1000000u * 99, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85}}).substr(0, 15);
        files[1] += std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
        const std::string dir = bus_ + "/c-" + id + "/";
        std::ofstream(dir + "log.1", std::ios::binary) << files[0];
        std::ofstream(dir + "log", std::ios::binary) << files[1];
        return writes;
    }

    std::optional<ScratchBus> folder_;
    std::string bus_;
};
