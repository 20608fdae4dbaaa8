// The ten D2XX entry points: each forwards to the backend chosen at run time and keeps
// every exception on this side of the C boundary. What the calls check of their arguments
// is the contract's (contract.h), which every backend's table is made through; only the
// table of an unknown backend's name is written here, and it fails every call.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backend.h"
#include "printable.h"

namespace ftd2xx {
namespace {

FT_STATUS NoDevice(PVOID, PVOID, DWORD) { return FT_DEVICE_NOT_FOUND; }
FT_STATUS NoOpen(PVOID, DWORD, FT_HANDLE* pHandle) {
    if (pHandle) *pHandle = nullptr;
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS NoClose(FT_HANDLE) { return FT_OTHER_ERROR; }
FT_STATUS NoBitMode(FT_HANDLE, UCHAR, UCHAR) { return FT_OTHER_ERROR; }
FT_STATUS NoBaud(FT_HANDLE, ULONG) { return FT_OTHER_ERROR; }
FT_STATUS NoWrite(FT_HANDLE, LPVOID, DWORD, LPDWORD) { return FT_OTHER_ERROR; }
FT_STATUS NoStatus(FT_HANDLE, DWORD*, DWORD*, DWORD*) { return FT_OTHER_ERROR; }
FT_STATUS NoEeRead(FT_HANDLE, PUCHAR, DWORD, LPDWORD) { return FT_OTHER_ERROR; }
FT_STATUS NoEeWrite(FT_HANDLE, PUCHAR, DWORD) { return FT_OTHER_ERROR; }
FT_STATUS NoOpenAt(int, FT_HANDLE* pHandle) { return NoOpen(nullptr, 0, pHandle); }

const Backend kUnknown = {"unknown", NoDevice, NoOpen,   NoClose,  NoBitMode, NoBaud,
                          NoWrite,   NoStatus, NoEeRead, NoEeWrite, NoOpenAt};

std::atomic<const Backend*> g_active{nullptr};
std::atomic<bool> g_toldUnknown{false};

const Backend* Choose() {
    const char* name = ::secure_getenv("FTD2XX_BACKEND");
    // Real boards by default: a program that wants the simulated bus says so.
    if (!name || !*name || std::strcmp(name, "ftdi") == 0) return &FtdiBackend();
    if (std::strcmp(name, "sim") == 0) return &SimBackend();
    // A misspelt name would otherwise look like a machine without controllers.
    if (!g_toldUnknown.exchange(true))
        std::fprintf(stderr,
                     "ftd2xx: FTD2XX_BACKEND is \"%s\", which names no backend: use ftdi (real boards; the "
                     "default, also when unset or empty) or sim (the simulated bus); nothing is listed or opened\n",
                     kelvane::Printable(std::string_view(name).substr(0, 64)).c_str());
    return &kUnknown;
}

// The calls of the thread under way: a signal handler that ends the process
// inside one must not make another (the backends' locks are not re-entrant).
thread_local int t_callsUnderWay = 0;

struct CallUnderWay {
    CallUnderWay() { ++t_callsUnderWay; }
    ~CallUnderWay() { --t_callsUnderWay; }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;
};

}  // namespace

bool CallUnderWayOnThisThread() { return t_callsUnderWay > 0; }

const Backend& ActiveBackend() {
    const Backend* b = g_active.load(std::memory_order_acquire);
    if (!b) {
        // Two first callers both choose; they choose the same.
        b = Choose();
        g_active.store(b, std::memory_order_release);
    }
    return *b;
}

void ReselectBackend() {
    g_toldUnknown.store(false);
    g_active.store(nullptr, std::memory_order_release);
}

void SelectBackend(const Backend& backend) { g_active.store(&backend, std::memory_order_release); }

}  // namespace ftd2xx

using ftd2xx::ActiveBackend;

// A failure to allocate inside a backend must not unwind into a C caller.
#define FTD2XX_GUARD(expr)                    \
    ftd2xx::CallUnderWay underWay;            \
    try {                                     \
        return expr;                          \
    } catch (...) {                           \
        return FT_INSUFFICIENT_RESOURCES;     \
    }

extern "C" {

FT_STATUS FT_ListDevices(PVOID pArg1, PVOID pArg2, DWORD Flags) {
    FTD2XX_GUARD(ActiveBackend().ListDevices(pArg1, pArg2, Flags))
}

FT_STATUS FT_OpenEx(PVOID pArg1, DWORD Flags, FT_HANDLE* pHandle) {
    FTD2XX_GUARD(ActiveBackend().OpenEx(pArg1, Flags, pHandle))
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle) {
    FTD2XX_GUARD(ActiveBackend().Open(deviceNumber, pHandle))
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) { FTD2XX_GUARD(ActiveBackend().Close(ftHandle)) }

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable) {
    FTD2XX_GUARD(ActiveBackend().SetBitMode(ftHandle, ucMask, ucEnable))
}

FT_STATUS FT_SetBaudRate(FT_HANDLE ftHandle, ULONG BaudRate) {
    FTD2XX_GUARD(ActiveBackend().SetBaudRate(ftHandle, BaudRate))
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten) {
    FTD2XX_GUARD(ActiveBackend().Write(ftHandle, lpBuffer, dwBytesToWrite, lpBytesWritten))
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes, DWORD* dwTxBytes,
                       DWORD* dwEventDWord) {
    FTD2XX_GUARD(ActiveBackend().GetStatus(ftHandle, dwRxBytes, dwTxBytes, dwEventDWord))
}

FT_STATUS FT_EE_UARead(FT_HANDLE ftHandle, PUCHAR pucData, DWORD dwDataLen,
                       LPDWORD lpdwBytesRead) {
    FTD2XX_GUARD(ActiveBackend().EeUaRead(ftHandle, pucData, dwDataLen, lpdwBytesRead))
}

FT_STATUS FT_EE_UAWrite(FT_HANDLE ftHandle, PUCHAR pucData, DWORD dwDataLen) {
    FTD2XX_GUARD(ActiveBackend().EeUaWrite(ftHandle, pucData, dwDataLen))
}

}  // extern "C"
