// The ftdi backend where libftdi1 cannot be loaded (the 32-bit build: there is no i386
// libftdi1): nothing is found, and the status says why rather than "no device".
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "backend.h"

namespace {

TEST(WithoutLibftdi, ListingAndOpeningAreNotSupported) {
    if (void* lib = dlopen("libftdi1.so.2", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(lib);
        GTEST_SKIP() << "libftdi1 is installed for this build";
    }
    setenv("FTD2XX_BACKEND", "ftdi", 1);
    ftd2xx::ReselectBackend();
    DWORD n = 7;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_NOT_SUPPORTED);
    EXPECT_EQ(n, 7u);
    char buf[64];
    EXPECT_EQ(FT_ListDevices(nullptr, buf, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER), FT_NOT_SUPPORTED);
    FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_NOT_SUPPORTED);
    EXPECT_EQ(h, nullptr);
    // Bad arguments are still told apart.
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    DWORD m;
    EXPECT_EQ(FT_GetStatus(reinterpret_cast<FT_HANDLE>(0x1234), &m, &m, &m), FT_INVALID_HANDLE);
}

}  // namespace
