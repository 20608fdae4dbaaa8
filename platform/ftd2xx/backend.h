// The table of calls each D2XX backend provides, and the run-time choice among them.
// Internal to the ftd2xx library and its tests.
#pragma once

#include "ftd2xx.h"

namespace ftd2xx {

struct Backend {
    const char* name;
    FT_STATUS (*ListDevices)(PVOID pArg1, PVOID pArg2, DWORD Flags);
    FT_STATUS (*OpenEx)(PVOID pArg1, DWORD Flags, FT_HANDLE* pHandle);
    FT_STATUS (*Close)(FT_HANDLE h);
    FT_STATUS (*SetBitMode)(FT_HANDLE h, UCHAR mask, UCHAR mode);
    FT_STATUS (*SetBaudRate)(FT_HANDLE h, ULONG baud);
    FT_STATUS (*Write)(FT_HANDLE h, LPVOID buffer, DWORD length, LPDWORD written);
    FT_STATUS (*GetStatus)(FT_HANDLE h, DWORD* rx, DWORD* tx, DWORD* events);
    FT_STATUS (*EeUaRead)(FT_HANDLE h, PUCHAR data, DWORD length, LPDWORD read);
    FT_STATUS (*EeUaWrite)(FT_HANDLE h, PUCHAR data, DWORD length);
    FT_STATUS (*Open)(int index, FT_HANDLE* pHandle);
};

// The simulated bus (sim_backend.cpp).
const Backend& SimBackend();
// Real chips over libftdi1 (ftdi_backend.cpp).
const Backend& FtdiBackend();
// The ftdi backend forgets what it has said on standard error, which it says once per
// process (tests: each case as a fresh process would see it).
void ForgetFtdiReports();
// Gives back the simulated bus's handle table and bus choice. For a library
// that holds this code, when it unloads after closing its handles; any handle
// left is closed.
void ReleaseSimState();

// Whether the calling thread is inside one of the D2XX calls (a signal
// handler may have come there).
bool CallUnderWayOnThisThread();

// The backend named by FTD2XX_BACKEND: "ftdi" (also when unset or empty) or "sim". An
// unknown name gives a backend whose every call fails: FT_DEVICE_NOT_FOUND for listing and opening,
// FT_OTHER_ERROR for the handle calls; one line on standard error names it and the choices.
// Chosen at the first call, then kept.
const Backend& ActiveBackend();
// Forgets the choice (tests): the next call reads FTD2XX_BACKEND again, as a fresh process
// would, and says again what it says once. Handles of the previous backend become invalid
// for the new one.
void ReselectBackend();

}  // namespace ftd2xx
