// Requested baud rate -> the divisor an FTDI chip receives (value and index of the request).
#include <gtest/gtest.h>

#include <cmath>

#include "ftdi_divisor.h"

namespace {

using ftdi_baud::Clock;
using ftdi_baud::Divisor;

struct Row {
    const char* chip;
    Clock clock;
    unsigned interfaceIndex;
    uint32_t baud;
    uint16_t value;
    uint16_t index;
};

TEST(BaudDivisor, RequestedRateGivesTheVendorDriversDivisor) {
    const Row rows[] = {
        // The rate the controllers run at: divisor 1, the special code 0.
        {"R", Clock::Fraction, 0, 3000000, 0x0000, 0x0000},
        {"R", Clock::Fraction, 0, 2000000, 0x0001, 0x0000},  // divisor 1.5, code 1
        {"R", Clock::Fraction, 0, 1000000, 0x0003, 0x0000},
        {"R", Clock::Fraction, 0, 750000, 0x0004, 0x0000},  // what libftdi1 sends for 3000000 / 4
        {"R", Clock::Fraction, 0, 115200, 0x001A, 0x0000},  // 26.04 -> 26
        {"R", Clock::Fraction, 0, 57600, 0xC034, 0x0000},   // 52.125
        {"R", Clock::Fraction, 0, 38400, 0xC04E, 0x0000},   // 78.125
        {"R", Clock::Fraction, 0, 9600, 0x4138, 0x0000},    // 312.5
        {"R", Clock::Fraction, 0, 300, 0x2710, 0x0000},     // 10000
        {"R", Clock::Fraction, 0, 289157, 0x000A, 0x0001},  // 10.375: the third fraction bit
        {"R", Clock::Fraction, 0, 184, 0x3FB0, 0x0001},     // 16304.375, near the slowest
        {"R", Clock::Fraction, 0, 2500000, 0x0000, 0x0000}, // between the codes: the faster
        {"X", Clock::Fraction, 0, 3000000, 0x0000, 0x0000},
        {"AM", Clock::Am, 0, 289157, 0x400A, 0x0000},       // no 3/8 here: 10.5 is nearest
        {"2232C A", Clock::Fraction, 1, 3000000, 0x0000, 0x0001},
        {"2232C B", Clock::Fraction, 2, 289157, 0x000A, 0x0102},
        {"2232H A", Clock::High, 1, 3000000, 0x0004, 0x0201},   // 12 MHz clock / 4
        {"2232H A", Clock::High, 1, 12000000, 0x0000, 0x0201},
        {"232H", Clock::High, 1, 300, 0x2710, 0x0001},          // slow rates on the 3 MHz clock
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " at " + std::to_string(r.baud));
        const auto d = ftdi_baud::ForRate(r.clock, r.interfaceIndex, r.baud);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->value, r.value);
        EXPECT_EQ(d->index, r.index);
    }
}

TEST(BaudDivisor, RatesTheChipCannotDivideHaveNone) {
    const struct {
        Clock clock;
        uint32_t baud;
    } rows[] = {{Clock::Fraction, 0},       {Clock::Fraction, 3000001}, {Clock::Fraction, 183},
                {Clock::High, 12000001},    {Clock::Am, 0}};
    for (const auto& r : rows) EXPECT_FALSE(ftdi_baud::ForRate(r.clock, 0, r.baud).has_value()) << r.baud;
}

// What a chip makes of the divisor it received, across the whole range.
TEST(BaudDivisor, DivisorGivesTheNearestAchievableRate) {
    for (const Clock clock : {Clock::Fraction, Clock::High}) {
        const bool multi = clock == Clock::High;
        for (uint32_t baud = 200; baud <= 3000000; baud += baud / 7 + 1) {
            const auto d = ftdi_baud::ForRate(clock, multi ? 1 : 0, baud);
            ASSERT_TRUE(d.has_value()) << baud;
            const double rate = ftdi_baud::RateOf(multi, *d);
            // Within half an eighth of the ideal divisor, except in the gap between the
            // divisors 1 and 2.
            const double base = multi && baud >= 1200 ? 12e6 : 3e6;
            const double tolerance = base / baud < 2 ? 0.2 : baud / base / 16 + 1e-9;
            EXPECT_LE(std::fabs(rate - baud) / baud, tolerance) << baud << " gave " << rate;
        }
    }
    EXPECT_EQ(ftdi_baud::RateOf(false, {0, 0}), 3000000.0);
    EXPECT_EQ(ftdi_baud::RateOf(true, {0, 0x0201}), 12000000.0);
}

}  // namespace
