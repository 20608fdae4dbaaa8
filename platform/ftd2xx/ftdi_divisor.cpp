#include "ftdi_divisor.h"

#include <cmath>

namespace ftdi_baud {
namespace {

constexpr uint32_t kSlowClock = 3000000;
constexpr uint32_t kFastClock = 12000000;
constexpr uint32_t kFastFrom = 1200;   // H chips use the 12 MHz clock from this rate up
constexpr uint32_t kFastClockBit = 0x20000;
constexpr uint64_t kMaxEighths = 0x3FFF * 8 + 7;  // 14 integer bits and a fraction

// Fraction in eighths -> its code in bits 14..16, and back.
constexpr uint32_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
constexpr uint32_t kCodeFraction[8] = {0, 4, 2, 1, 3, 5, 6, 7};

bool Achievable(Clock clock, uint64_t eighths) {
    if (eighths == 8 || eighths == 12) return true;  // the codes 0 and 1
    if (eighths < 16 || eighths > kMaxEighths) return false;
    const uint64_t fraction = eighths & 7;
    return clock != Clock::Am || fraction == 0 || fraction == 1 || fraction == 2 || fraction == 4;
}

}  // namespace

std::optional<Divisor> ForRate(Clock clock, unsigned interfaceIndex, uint32_t baud) {
    if (baud == 0) return std::nullopt;
    const bool fast = clock == Clock::High && baud >= kFastFrom;
    const uint64_t base = fast ? kFastClock : kSlowClock;
    if (baud > base) return std::nullopt;

    // The nearest divisor in eighths; where that one cannot be coded, the achievable
    // neighbour whose rate lies nearest (a tie goes to the faster).
    const uint64_t nearest = (base * 8 + baud / 2) / baud;
    uint64_t best = 0;
    double bestError = 0;
    for (uint64_t e = nearest > 4 ? nearest - 4 : 1; e <= nearest + 4; ++e) {
        if (!Achievable(clock, e)) continue;
        const double error = std::fabs(static_cast<double>(base) * 8 / static_cast<double>(e) - baud);
        if (best == 0 || error < bestError) {
            best = e;
            bestError = error;
        }
    }
    if (best == 0) return std::nullopt;

    uint32_t coded;
    if (best == 8) {
        coded = 0;
    } else if (best == 12) {
        coded = 1;
    } else {
        coded = static_cast<uint32_t>(best >> 3) | kFractionCode[best & 7] << 14;
    }
    if (fast) coded |= kFastClockBit;

    Divisor d;
    d.value = static_cast<uint16_t>(coded);
    const uint32_t high = coded >> 16;
    d.index = static_cast<uint16_t>(interfaceIndex ? high << 8 | interfaceIndex : high);
    return d;
}

double RateOf(bool interfaceInIndex, Divisor divisor) {
    const uint32_t high = interfaceInIndex ? divisor.index >> 8 : divisor.index;
    const uint32_t coded = high << 16 | divisor.value;
    const double base = (coded & kFastClockBit) ? kFastClock : kSlowClock;
    const uint32_t plain = coded & (kFastClockBit - 1);
    if (plain == 0) return base;
    if (plain == 1) return base / 1.5;
    const uint32_t eighths = (plain & 0x3FFF) * 8 + kCodeFraction[(plain >> 14) & 7];
    return base * 8 / eighths;
}

}  // namespace ftdi_baud
