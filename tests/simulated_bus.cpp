// Linked into each test program that runs on the simulated bus. The choice is made before
// main, ahead of the first D2XX call, so that the program runs alike under CTest and started
// by hand, whatever the caller's environment says.
#include <stdlib.h>

namespace {

const bool chosen = [] {
    setenv("FTD2XX_BACKEND", "sim", 1);
#ifdef KELVANE_STRAY_BUS
    // A call made outside a test's own bus folder lands here, never on the user's bus.
    setenv("FTSIM_BUS", KELVANE_STRAY_BUS, 1);
#endif
    return true;
}();

}  // namespace
