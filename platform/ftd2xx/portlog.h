// One record of a controller's port log: the bytes of one FT_Write, as sent.
#pragma once

#include <cstdint>
#include <vector>

namespace ftsim {

struct PortWrite {
    uint64_t time_ns = 0;        // CLOCK_MONOTONIC when the write was made
    std::vector<uint8_t> bytes;  // exactly the bytes passed to FT_Write (may be empty)
};

}  // namespace ftsim
