// The D2XX contract, written once for every backend: Contract<kPrimitives>::Table() is the
// Backend that dispatch.cpp calls, made from a backend's Primitives (backend.h).
//
// Everything the D2XX calls promise whatever lies behind them is here: which flags and
// pointers each call takes, that a handle is one the backend's table holds open (found, and
// its slot locked for the call, by HandleTable::Ref), that a failed open leaves the handle
// null and a failed write or read a count of 0, that results (a count, a text, the counts of
// a write or a read) reach the caller only with FT_OK, and that optional counts may be null.
// A primitive thus never sees an argument it has to refuse, and a new backend is its
// primitives alone.
//
// Instantiated in each backend's own file, beside its primitives, so that the calls through
// them are direct.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "backend.h"
#include "handle_table.h"

namespace ftd2xx {

template <const auto& P>
class Contract {
public:
    static const Backend& Table() { return kTable; }

private:
    using Slot = typename std::remove_cvref_t<decltype(P)>::Slot;
    using HandleRef = typename HandleTable<Slot>::Ref;

    static bool IsKey(DWORD what) { return what == FT_OPEN_BY_SERIAL_NUMBER || what == FT_OPEN_BY_DESCRIPTION; }

    // Number only: pArg1 the count. By index: pArg1 the place, pArg2 a 64-byte buffer.
    static FT_STATUS ListDevices(PVOID pArg1, PVOID pArg2, DWORD flags) {
        if (flags & FT_LIST_NUMBER_ONLY) {
            if (!pArg1) return FT_INVALID_PARAMETER;
            DWORD count = 0;
            const FT_STATUS st = P.Count(&count);
            if (st == FT_OK) *static_cast<DWORD*>(pArg1) = count;
            return st;
        }
        if (flags & FT_LIST_BY_INDEX) {
            const DWORD what = flags & ~FT_LIST_BY_INDEX;
            if (!IsKey(what) || !pArg2) return FT_INVALID_PARAMETER;
            Text text = "";
            const auto place = static_cast<DWORD>(reinterpret_cast<uintptr_t>(pArg1));
            const FT_STATUS st = P.TextAt(place, what == FT_OPEN_BY_SERIAL_NUMBER, text);
            text[kMaxTextLength] = '\0';
            if (st == FT_OK) std::memcpy(pArg2, text, std::strlen(text) + 1);
            return st;
        }
        return (flags & FT_LIST_ALL) ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER;
    }

    // The handle an open primitive gives, passed on only with FT_OK.
    template <class OpenFn>
    static FT_STATUS Opened(FT_HANDLE* pHandle, OpenFn open) {
        FT_HANDLE h = nullptr;
        const FT_STATUS st = open(&h);
        if (st == FT_OK) *pHandle = h;
        return st;
    }

    static FT_STATUS OpenEx(PVOID pArg1, DWORD flags, FT_HANDLE* pHandle) {
        if (!pHandle) return FT_INVALID_PARAMETER;
        *pHandle = nullptr;
        if (!pArg1 || !IsKey(flags)) return FT_INVALID_PARAMETER;
        const char* key = static_cast<const char*>(pArg1);
        return Opened(pHandle, [&](FT_HANDLE* h) { return P.OpenByKey(flags == FT_OPEN_BY_SERIAL_NUMBER, key, h); });
    }

    static FT_STATUS Open(int index, FT_HANDLE* pHandle) {
        if (!pHandle) return FT_INVALID_PARAMETER;
        *pHandle = nullptr;
        if (index < 0) return FT_DEVICE_NOT_FOUND;
        return Opened(pHandle, [&](FT_HANDLE* h) { return P.OpenAt(static_cast<DWORD>(index), h); });
    }

    // call(slot) on the slot of an open handle, locked while it runs.
    template <class SlotCall>
    static FT_STATUS OnOpen(FT_HANDLE h, SlotCall call) {
        HandleRef ref(h);
        return ref ? call(*ref) : FT_STATUS{FT_INVALID_HANDLE};
    }

    static FT_STATUS Close(FT_HANDLE h) {
        return OnOpen(h, [](Slot& s) { return P.Close(s); });
    }

    static FT_STATUS SetBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode) {
        return OnOpen(h, [=](Slot& s) { return P.SetBitMode(s, mask, mode); });
    }

    static FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) {
        return OnOpen(h, [=](Slot& s) { return P.SetBaudRate(s, baud); });
    }

    static FT_STATUS Write(FT_HANDLE h, LPVOID buffer, DWORD length, LPDWORD written) {
        return OnOpen(h, [=](Slot& s) {
            if (written) *written = 0;
            if (!buffer && length) return FT_STATUS{FT_INVALID_PARAMETER};
            const FT_STATUS st = P.Write(s, static_cast<const uint8_t*>(buffer), length);
            if (st == FT_OK && written) *written = length;
            return st;
        });
    }

    static FT_STATUS GetStatus(FT_HANDLE h, DWORD* rx, DWORD* tx, DWORD* events) {
        return OnOpen(h, [=](Slot& s) {
            DWORD received = 0, queued = 0, happened = 0;
            const FT_STATUS st = P.GetStatus(s, &received, &queued, &happened);
            if (st != FT_OK) return st;
            if (rx) *rx = received;
            if (tx) *tx = queued;
            if (events) *events = happened;
            return FT_STATUS{FT_OK};
        });
    }

    static FT_STATUS EeUaRead(FT_HANDLE h, PUCHAR data, DWORD length, LPDWORD read) {
        return OnOpen(h, [=](Slot& s) {
            if (read) *read = 0;
            if (!data && length) return FT_STATUS{FT_INVALID_PARAMETER};
            DWORD placed = 0;
            const FT_STATUS st = P.EeUaRead(s, data, length, &placed);
            if (st == FT_OK && read) *read = placed;
            return st;
        });
    }

    static FT_STATUS EeUaWrite(FT_HANDLE h, PUCHAR data, DWORD length) {
        return OnOpen(h, [=](Slot& s) {
            return !data && length ? FT_STATUS{FT_INVALID_PARAMETER} : P.EeUaWrite(s, data, length);
        });
    }

    static constexpr Backend kTable = {P.name, ListDevices, OpenEx,   Close,     SetBitMode, SetBaudRate,
                                       Write,  GetStatus,   EeUaRead, EeUaWrite, Open};
};

}  // namespace ftd2xx
