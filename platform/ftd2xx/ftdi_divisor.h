// The baud-rate divisor an FTDI chip takes in its SIO_SET_BAUDRATE request.
//
// The chip divides its baud clock (3 MHz; 12 MHz on the H chips) by n + x, x one of the
// eighths 0, 1/8, ... 7/8; divisors 1 and 1.5 are the special codes 0 and 1. The fraction
// is coded in bits 14..16 of the 17-bit divisor, bit 17 switches an H chip to its 12 MHz
// clock, and the request carries the low 16 bits as its value and the rest as its index.
// On chips with more than one interface the index's low byte names the interface and the
// divisor's high bits move to its high byte.
//
// In asynchronous bit-bang mode the chip clocks the port from the same baud generator, so
// the rate a caller asks for is coded exactly as in serial mode: that is the divisor the
// vendor's driver sends for a baud rate, and the one that gives its pin rate. (libftdi1's
// ftdi_set_baudrate multiplies the rate by 4 first while bit-bang is on, which would give
// another divisor, or none at all for 3000000 on an R chip.)
#pragma once

#include <cstdint>
#include <optional>

namespace ftdi_baud {

// The chip families as far as their divisors differ, from libftdi1's chip type.
enum class Clock {
    Am,       // FT8U232AM: 3 MHz, fractions 0, 1/8, 1/4 and 1/2 only
    Fraction, // BM, 2232C/D, R, X: 3 MHz, every eighth
    High,     // 2232H, 4232H, 232H: 12 MHz (3 MHz below 1200 baud)
};

struct Divisor {
    uint16_t value = 0;
    uint16_t index = 0;
    bool operator==(const Divisor&) const = default;
};

// The divisor nearest to the rate, or nothing when the rate is 0 or beyond what the chip
// can divide (above 3 MBaud, 12 MBaud on the H chips; below about 183 baud).
// interfaceIndex: 0 on single-interface chips, else the interface (A = 1, B = 2, ...).
std::optional<Divisor> ForRate(Clock clock, unsigned interfaceIndex, uint32_t baud);

// The baud rate a divisor gives (to check what a chip received). interfaceInIndex: the
// request came from a chip with more than one interface.
double RateOf(bool interfaceInIndex, Divisor divisor);

}  // namespace ftdi_baud
