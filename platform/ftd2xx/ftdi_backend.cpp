// The D2XX calls over libftdi1: real FTDI chips on the USB buses.
//
// libftdi1 is loaded at the first call (dlopen), so the library loads, and the simulated
// bus works, where it is missing (the 32-bit build has none); listing and opening then fail
// with FT_NOT_SUPPORTED. libusb-1.0 is reached through the same handle, so it is the copy
// libftdi1 itself uses.
//
// Where the boards are found, and which one an open takes, is ftdi_listing.cpp's.
//
// An open handle owns a libftdi1 context, with a libusb context of its own, and has
// interface A claimed. Handles live in the backend's handle table (handle_table.h).
//
// Writes do not wait for the USB: FT_Write copies the bytes into one of a few bulk transfers
// the handle keeps, submits it and returns. Completed transfers are taken back, without
// waiting, at the next call on the handle. A transfer still in flight at the next write is
// simply followed by another one; the USB stack sends them in order. Only when every one
// of them is still in flight does a write wait, for the oldest. A write of no bytes sends
// nothing. FT_Close first waits for what is still under way.
//
// FT_GetStatus, the connection probe, runs under the caller's lock beside the real-time
// tick, so it does not wait for the USB either: it takes the answer of the modem-status
// request it submitted the time before, if that has come, and submits the next one. A
// controller that has gone fails the submit at once, or the request still in flight, which
// the next probe then sees.
//
// The EEPROM image is read once per open, at the first FT_EE_UARead or FT_EE_UAWrite, and
// kept with the handle: the claim is exclusive, so nothing else writes it meanwhile. A
// write sends only the aligned word pairs that change (the checksum's among them), reads
// each back, asking again for a word that does not come, and keeps what the chip holds. A
// word refused, not kept or never read back fails the call with FT_EEPROM_WRITE_FAILED,
// after every pair the write sent has been put back, checksum's last; a word whose value is
// still unknown then has the image read again at the next use.
//
// Any failure under an open handle (the controller gone, a transfer or the probe failing)
// releases the handle's USB resources at once: callers abandon such a handle without
// closing it, and a claim left behind would refuse their next open. Every later call on
// it but FT_Close then fails with FT_IO_ERROR.
//
// What each call gives is in backend.h; the contract (contract.h) checks the arguments.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "contract.h"
#include "ft232r_eeprom.h"
#include "ftdi_divisor.h"
#include "ftdi_internal.h"
#include "handle_table.h"
#include "printable.h"

namespace ftdi_backend {

// Loaded at the first call; what is missing is said once.
const Api* LoadApi() {
    static const Api* const api = []() -> const Api* {
        void* lib = ::dlopen("libftdi1.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            char shown[1024];
            std::fprintf(stderr, "ftd2xx: the ftdi backend needs libftdi1: %s\n",
                         kelvane::PrintableInto(shown, sizeof shown, ::dlerror()));
            return nullptr;
        }
        static Api loaded;
        const char* missing = nullptr;
#define KELVANE_FTDI_LOAD(name)                                                  \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(::dlsym(lib, #name)); \
    if (!loaded.name && !missing) missing = #name;
        KELVANE_FTDI_CALLS(KELVANE_FTDI_LOAD)
#undef KELVANE_FTDI_LOAD
        if (missing) {
            std::fprintf(stderr, "ftd2xx: the ftdi backend needs libftdi1: no %s\n", missing);
            return nullptr;
        }
        return &loaded;
    }();
    return api;
}

namespace {

// Vendor requests to the device, as ftdi.h's FTDI_DEVICE_OUT/IN_REQTYPE (whose enum
// arithmetic C++20 deprecates).
constexpr uint8_t kVendorOut = uint8_t{LIBUSB_REQUEST_TYPE_VENDOR} | uint8_t{LIBUSB_RECIPIENT_DEVICE} |
                               uint8_t{LIBUSB_ENDPOINT_OUT};
constexpr uint8_t kVendorIn = uint8_t{LIBUSB_REQUEST_TYPE_VENDOR} | uint8_t{LIBUSB_RECIPIENT_DEVICE} |
                              uint8_t{LIBUSB_ENDPOINT_IN};

uint64_t NowMs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// --- Handles ------------------------------------------------------------------------------

constexpr unsigned kTransfers = 8;
constexpr size_t kChunk = 4096;
constexpr unsigned kPollMs = 10;
constexpr unsigned kCancelMs = 1000;
constexpr size_t kProbeSize = LIBUSB_CONTROL_SETUP_SIZE + 2;  // the setup, then the two status bytes

struct Transfer {
    libusb_transfer* usb = nullptr;
    int done = 0;  // set by the completion callback
};

struct Slot {
    std::mutex mu;
    uintptr_t cookie = 0;  // the handle value while open, 0 while free
    const Api* api = nullptr;
    ftdi_context* ftdi = nullptr;  // null once the handle has failed and let go of the USB
    Transfer ring[kTransfers];
    Transfer probe;                      // FT_GetStatus's modem-status request
    std::unique_ptr<uint8_t[]> buffers;  // kChunk bytes per transfer, then the probe's
    unsigned first = 0;  // the oldest transfer in flight
    unsigned busy = 0;   // transfers in flight, from first on
    bool probing = false;  // the probe was submitted and its answer not yet taken
    bool imageRead = false;
    ft232r::Image image;  // the chip's EEPROM as it holds it, once read
};

void LIBUSB_CALL OnTransferDone(libusb_transfer* t) { static_cast<Transfer*>(t->user_data)->done = 1; }

bool ProbeInFlight(const Slot& s) { return s.probing && !s.probe.done; }

// Runs the handle's libusb events for up to waitMs (0: only what is due) and takes back the
// write transfers that have completed, oldest first. False when one of them failed. A
// completed probe waits for FT_GetStatus.
bool Collect(Slot& s, unsigned waitMs) {
    timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    int* completed = s.busy ? &s.ring[s.first].done : s.probing ? &s.probe.done : nullptr;
    s.api->libusb_handle_events_timeout_completed(s.ftdi->usb_ctx, &tv, completed);
    bool ok = true;
    while (s.busy && s.ring[s.first].done) {
        const libusb_transfer* t = s.ring[s.first].usb;
        ok = ok && t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == t->length;
        s.ring[s.first].done = 0;
        s.first = (s.first + 1) % kTransfers;
        --s.busy;
    }
    return ok;
}

// Lets go of the handle's USB resources: its transfers, the claim, the device, the contexts.
void Release(Slot& s) {
    if (!s.ftdi) return;
    const Api& api = *s.api;
    for (unsigned i = 0; i < s.busy; ++i)
        api.libusb_cancel_transfer(s.ring[(s.first + i) % kTransfers].usb);
    if (ProbeInFlight(s)) api.libusb_cancel_transfer(s.probe.usb);
    const uint64_t deadline = NowMs() + kCancelMs;
    while ((s.busy || ProbeInFlight(s)) && NowMs() < deadline) Collect(s, kPollMs);
    const bool stuck = s.busy || ProbeInFlight(s);
    s.probing = false;
    s.imageRead = false;
    if (stuck) {
        // Transfers that never ended may still be touched by libusb: leave them and their
        // context alone rather than free memory in use.
        s.buffers.release();
        s.ftdi = nullptr;
        return;
    }
    for (Transfer& t : s.ring) {
        api.libusb_free_transfer(t.usb);
        t.usb = nullptr;
    }
    api.libusb_free_transfer(s.probe.usb);
    s.probe.usb = nullptr;
    s.buffers.reset();
    api.ftdi_usb_close(s.ftdi);
    api.ftdi_free(s.ftdi);
    s.ftdi = nullptr;
}

// Collect, releasing the handle when a transfer failed.
bool Reap(Slot& s, unsigned waitMs) {
    if (Collect(s, waitMs)) return true;
    Release(s);
    return false;
}

// Waits until at most `keep` transfers are in flight, up to the USB write timeout; the
// handle is released when that fails.
bool WaitUntilBusyAtMost(Slot& s, unsigned keep) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(std::max(s.ftdi->usb_write_timeout, 0)) + kCancelMs;
    while (s.busy > keep) {
        if (!Reap(s, kPollMs)) return false;
        if (s.busy > keep && NowMs() >= deadline) {
            Release(s);
            return false;
        }
    }
    return true;
}

// One vendor request to the handle's device, waiting for its answer: what
// libusb_control_transfer returns. The handle is released when the device has gone.
int Ask(Slot& s, uint8_t type, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
        uint16_t length) {
    const int timeout = type == kVendorIn ? s.ftdi->usb_read_timeout : s.ftdi->usb_write_timeout;
    const int r = s.api->libusb_control_transfer(s.ftdi->usb_dev, type, request, value, index, data, length,
                                                 static_cast<unsigned>(timeout));
    if (r == LIBUSB_ERROR_NO_DEVICE) Release(s);
    return r;
}

// Whether the controller of an open handle has gone (the modem-status request says so).
bool Gone(Slot& s) {
    unsigned char modem[2];
    return Ask(s, kVendorIn, SIO_POLL_MODEM_STATUS_REQUEST, 0, static_cast<uint16_t>(s.ftdi->index), modem,
               sizeof modem) == LIBUSB_ERROR_NO_DEVICE;
}

// A free slot, locked and marked taken. When every slot is in use, handles abandoned by
// their callers after an unplug are reclaimed: those that have failed, and those whose
// controller has gone.
Slot* TakeSlot(std::unique_lock<std::mutex>* lock) {
    return ftd2xx::HandleTable<Slot>::Instance().Take(lock, [](Slot& s) {
        if (s.ftdi && !Gone(s)) return false;
        Release(s);
        return true;
    });
}

// Buffers and transfers for a new handle's writes and probes.
bool Equip(Slot& s, const Api& api) {
    s.buffers.reset(new (std::nothrow) uint8_t[kTransfers * kChunk + kProbeSize]);
    Transfer* all[kTransfers + 1];
    for (unsigned i = 0; i < kTransfers; ++i) all[i] = &s.ring[i];
    all[kTransfers] = &s.probe;
    bool ok = s.buffers != nullptr;
    for (Transfer* t : all) {
        t->usb = ok ? api.libusb_alloc_transfer(0) : nullptr;
        t->done = 0;
        ok = ok && t->usb;
    }
    if (!ok) {
        for (Transfer* t : all) {
            if (t->usb) api.libusb_free_transfer(t->usb);
            t->usb = nullptr;
        }
        s.buffers.reset();
    }
    s.first = s.busy = 0;
    s.probing = false;
    s.imageRead = false;
    return ok;
}

// --- The primitives (backend.h) -----------------------------------------------------------

FT_STATUS FtdiCount(DWORD* count) {
    const Api* api = LoadApi();
    return api ? CountListed(*api, count) : FT_STATUS{FT_NOT_SUPPORTED};
}

FT_STATUS FtdiTextAt(DWORD place, bool serial, ftd2xx::Text& text) {
    const Api* api = LoadApi();
    return api ? ListedText(*api, place, serial, text) : FT_STATUS{FT_NOT_SUPPORTED};
}

// A handle on the listed board that openListed(api, ftdi) opens in a fresh context of
// libftdi1.
template <class OpenListedFn>
FT_STATUS OpenHandle(OpenListedFn openListed, FT_HANDLE* handle) {
    const Api* api = LoadApi();
    if (!api) return FT_NOT_SUPPORTED;
    ftdi_context* ftdi = api->ftdi_new();
    if (!ftdi) return UsbStarts(*api) ? FT_INSUFFICIENT_RESOURCES : FT_IO_ERROR;
    api->ftdi_set_interface(ftdi, INTERFACE_A);
    const FT_STATUS status = openListed(*api, ftdi);
    if (status != FT_OK) {
        api->ftdi_free(ftdi);
        return status;
    }

    std::unique_lock<std::mutex> lock;
    Slot* s = TakeSlot(&lock);
    if (!s || !Equip(*s, *api)) {
        if (s) s->cookie = 0;
        api->ftdi_usb_close(ftdi);
        api->ftdi_free(ftdi);
        return FT_INSUFFICIENT_RESOURCES;
    }
    s->api = api;
    s->ftdi = ftdi;
    *handle = reinterpret_cast<FT_HANDLE>(s->cookie);
    return FT_OK;
}

FT_STATUS FtdiOpenByKey(bool bySerial, const char* key, FT_HANDLE* handle) {
    return OpenHandle([&](const Api& api, ftdi_context* ftdi) { return OpenListed(api, ftdi, bySerial, key); },
                      handle);
}

FT_STATUS FtdiOpenAt(DWORD place, FT_HANDLE* handle) {
    return OpenHandle([&](const Api& api, ftdi_context* ftdi) { return OpenListedAt(api, ftdi, place); }, handle);
}

FT_STATUS FtdiClose(Slot& s) {
    FT_STATUS status = FT_OK;
    if (s.ftdi) {
        // The bytes written last (a release of every winding, say) still reach the chip.
        if (!WaitUntilBusyAtMost(s, 0)) status = FT_IO_ERROR;
        Release(s);  // cancels a probe still under way
    }
    s.cookie = 0;
    return status;
}

// A vendor request without data on the handle's device; FT_IO_ERROR when it fails, the
// handle released when the device has gone.
FT_STATUS Request(Slot& s, uint8_t request, uint16_t value, uint16_t index) {
    return Ask(s, kVendorOut, request, value, index, nullptr, 0) >= 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FtdiSetBitMode(Slot& s, UCHAR mask, UCHAR mode) {
    // Port bytes written before the change go out under the old mode.
    if (!s.ftdi || !WaitUntilBusyAtMost(s, 0)) return FT_IO_ERROR;
    return s.api->ftdi_set_bitmode(s.ftdi, mask, mode) == 0 ? FT_OK : FT_IO_ERROR;
}

ftdi_baud::Clock ClockOf(int type) {
    switch (type) {
        case TYPE_AM: return ftdi_baud::Clock::Am;
        case TYPE_2232H:
        case TYPE_4232H:
        case TYPE_232H: return ftdi_baud::Clock::High;
        default: return ftdi_baud::Clock::Fraction;
    }
}

bool InterfaceInIndex(int type) {
    return type == TYPE_2232C || type == TYPE_2232H || type == TYPE_4232H || type == TYPE_232H;
}

FT_STATUS FtdiSetBaudRate(Slot& s, ULONG baud) {
    if (!s.ftdi) return FT_IO_ERROR;
    const int type = s.ftdi->type;
    // Sent as the vendor's driver codes the rate, in bit-bang mode too (ftdi_divisor.h).
    const auto divisor = ftdi_baud::ForRate(ClockOf(type), InterfaceInIndex(type) ? s.ftdi->index : 0, baud);
    if (!divisor) return FT_INVALID_BAUD_RATE;
    if (!WaitUntilBusyAtMost(s, 0)) return FT_IO_ERROR;
    const FT_STATUS st = Request(s, SIO_SET_BAUDRATE_REQUEST, divisor->value, divisor->index);
    if (st == FT_OK) s.ftdi->baudrate = static_cast<int>(baud);
    return st;
}

FT_STATUS FtdiWrite(Slot& s, const uint8_t* bytes, DWORD length) {
    if (!s.ftdi || !Reap(s, 0)) return FT_IO_ERROR;
    for (DWORD done = 0; done < length;) {
        if (!WaitUntilBusyAtMost(s, kTransfers - 1)) return FT_IO_ERROR;
        const unsigned i = (s.first + s.busy) % kTransfers;
        const auto n = static_cast<int>(std::min<size_t>(kChunk, length - done));
        uint8_t* chunk = s.buffers.get() + i * kChunk;
        std::memcpy(chunk, bytes + done, static_cast<size_t>(n));
        libusb_fill_bulk_transfer(s.ring[i].usb, s.ftdi->usb_dev, static_cast<unsigned char>(s.ftdi->in_ep),
                                  chunk, n, OnTransferDone, &s.ring[i],
                                  static_cast<unsigned>(s.ftdi->usb_write_timeout));
        s.ring[i].done = 0;
        if (s.api->libusb_submit_transfer(s.ring[i].usb) != 0) {
            Release(s);
            return FT_IO_ERROR;
        }
        ++s.busy;
        done += static_cast<DWORD>(n);
    }
    return FT_OK;
}

// Nothing is read in bit-bang output, and no event is asked for: rx and events stay 0.
FT_STATUS FtdiGetStatus(Slot& s, DWORD*, DWORD* tx, DWORD*) {
    if (!s.ftdi || !Reap(s, 0)) return FT_IO_ERROR;
    // The answer to the last probe, when it has come: the two status bytes while the chip is
    // there. One still under way says nothing yet.
    if (s.probing && s.probe.done) {
        s.probing = false;
        const libusb_transfer* t = s.probe.usb;
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != 2) {
            Release(s);
            return FT_IO_ERROR;
        }
    }
    if (!s.probing) {
        uint8_t* buffer = s.buffers.get() + kTransfers * kChunk;
        libusb_fill_control_setup(buffer, kVendorIn, SIO_POLL_MODEM_STATUS_REQUEST, 0,
                                  static_cast<uint16_t>(s.ftdi->index), 2);
        libusb_fill_control_transfer(s.probe.usb, s.ftdi->usb_dev, buffer, OnTransferDone, &s.probe,
                                     static_cast<unsigned>(s.ftdi->usb_read_timeout));
        s.probe.done = 0;
        if (s.api->libusb_submit_transfer(s.probe.usb) != 0) {
            Release(s);
            return FT_IO_ERROR;
        }
        s.probing = true;
    }
    for (unsigned i = 0; i < s.busy; ++i) *tx += static_cast<DWORD>(s.ring[(s.first + i) % kTransfers].usb->length);
    return FT_OK;
}

// --- EEPROM user area ---------------------------------------------------------------------

// Before writing the EEPROM, the chip's programming tools poll the modem status and set the
// latency timer to this: the FT232R's internal EEPROM is touchy, and the timer is said to
// matter to its programming. We do the same and put the timer back after. The reset they
// send first is left out: it empties the chip's buffers, port bytes on their way among them.
constexpr uint8_t kEepromLatencyMs = 0x77;

// One EEPROM word. FT_IO_ERROR, the handle released, when the device has gone.
FT_STATUS ReadWord(Slot& s, size_t w, uint16_t* value) {
    unsigned char word[2];
    const int r = Ask(s, kVendorIn, SIO_READ_EEPROM_REQUEST, 0, static_cast<uint16_t>(w), word, 2);
    if (!s.ftdi) return FT_IO_ERROR;
    if (r != 2) return FT_EEPROM_READ_FAILED;
    *value = static_cast<uint16_t>(word[0] | word[1] << 8);
    return FT_OK;
}

// The chip's image, read at the first use after the open.
FT_STATUS LoadImage(Slot& s) {
    if (s.imageRead) return FT_OK;
    for (size_t w = 0; w < ft232r::kWordCount; ++w) {
        uint16_t value = 0;
        const FT_STATUS st = ReadWord(s, w, &value);
        if (st != FT_OK) return st;
        ft232r::SetWord(&s.image, w, value);
    }
    s.imageRead = true;
    return FT_OK;
}

// Where the image's user area lies, or why the user area cannot be used.
FT_STATUS FindUserArea(Slot& s, ft232r::UserArea* area) {
    if (!s.ftdi) return FT_IO_ERROR;
    // Only the R chips' user area is placed here; the others have none as far as we know.
    if (s.ftdi->type != TYPE_R) return FT_EEPROM_NOT_PRESENT;
    const FT_STATUS st = LoadImage(s);
    if (st != FT_OK) return st;
    // Where the string descriptors end, as the sim backend finds it in the same image.
    return ft232r::FindUserArea(s.image, area) ? FT_OK : FT_EEPROM_NOT_PROGRAMMED;
}

// A word of a read-back, asked again when the chip does not answer: a request that fails
// now and then must not leave a written word unknown.
constexpr int kReadBackTries = 3;

FT_STATUS ReadBack(Slot& s, size_t w, uint16_t* value) {
    FT_STATUS st = FT_EEPROM_READ_FAILED;
    for (int i = 0; i < kReadBackTries && st == FT_EEPROM_READ_FAILED; ++i) st = ReadWord(s, w, value);
    return st;
}

// What a write has done to the chip so far: the pairs it sent a word of (bit w / 2 for the
// pair at w), which may have changed whatever the chip answered; and the words whose
// read-back never came, whose value the chip alone knows.
struct Progress {
    uint32_t sent = 0;
    uint64_t unknown = 0;
};
static_assert(ft232r::kWordCount <= 64);

// Writes the aligned word pair at w from `wanted`, reads it back and keeps in the image what
// the chip holds. FT_EEPROM_WRITE_FAILED when the chip refused a word, did not keep it, or
// did not answer its read-back.
FT_STATUS WritePair(Slot& s, size_t w, const ft232r::Image& wanted, Progress* done) {
    bool refused = false;
    done->sent |= uint32_t{1} << (w / 2);
    for (size_t k = w; k < w + 2; ++k) {
        const int r = Ask(s, kVendorOut, SIO_WRITE_EEPROM_REQUEST, ft232r::Word(wanted, k),
                          static_cast<uint16_t>(k), nullptr, 0);
        if (!s.ftdi) return FT_IO_ERROR;
        refused = refused || r < 0;
    }
    bool kept = !refused;
    for (size_t k = w; k < w + 2; ++k) {
        uint16_t held = 0;
        const FT_STATUS st = ReadBack(s, k, &held);
        if (st == FT_IO_ERROR) return st;
        const uint64_t bit = uint64_t{1} << k;
        if (st != FT_OK) {
            done->unknown |= bit;
            kept = false;
            continue;
        }
        done->unknown &= ~bit;
        ft232r::SetWord(&s.image, k, held);
        kept = kept && held == ft232r::Word(wanted, k);
    }
    return kept ? FT_OK : FT_EEPROM_WRITE_FAILED;
}

// Brings the chip's image to `wanted`: the pairs that differ, in address order, so the
// checksum's comes last. Whole aligned pairs suit an EEPROM that programs 32 bits at a
// time. Stops at the first pair that failed.
FT_STATUS WritePairs(Slot& s, const ft232r::Image& wanted, Progress* done) {
    FT_STATUS st = FT_OK;
    for (size_t w = 0; w < ft232r::kWordCount && st == FT_OK; w += 2) {
        if (ft232r::Word(wanted, w) != ft232r::Word(s.image, w) ||
            ft232r::Word(wanted, w + 1) != ft232r::Word(s.image, w + 1))
            st = WritePair(s, w, wanted, done);
    }
    return st;
}

// Writes every pair the failed write sent back as it was, whatever its read-back said, in
// address order, so the checksum's comes last: a write that stopped half way leaves the
// pairs before it changed under the old checksum, and a chip that finds its checksum wrong
// may ignore its whole EEPROM, the description that makes it a controller among it.
void PutBack(Slot& s, const ft232r::Image& before, Progress* done) {
    const uint32_t sent = done->sent;
    for (size_t w = 0; w < ft232r::kWordCount && s.ftdi; w += 2)
        if (sent & uint32_t{1} << (w / 2)) WritePair(s, w, before, done);
}

FT_STATUS WriteImage(Slot& s, const ft232r::Image& wanted) {
    const auto index = static_cast<uint16_t>(s.ftdi->index);
    unsigned char modem[2];
    unsigned char latency = 0;
    const bool knowLatency = Ask(s, kVendorIn, SIO_GET_LATENCY_TIMER_REQUEST, 0, index, &latency, 1) == 1;
    if (s.ftdi) Ask(s, kVendorIn, SIO_POLL_MODEM_STATUS_REQUEST, 0, index, modem, sizeof modem);
    const bool setLatency = knowLatency && latency != kEepromLatencyMs;
    if (s.ftdi && setLatency) Ask(s, kVendorOut, SIO_SET_LATENCY_TIMER_REQUEST, kEepromLatencyMs, index, nullptr, 0);
    if (!s.ftdi) return FT_IO_ERROR;

    const ft232r::Image before = s.image;
    Progress done;
    const FT_STATUS st = WritePairs(s, wanted, &done);
    if (st == FT_EEPROM_WRITE_FAILED) PutBack(s, before, &done);
    // The image is what the chip is known to hold: with a word whose read-back never came,
    // it is read again at the next use.
    if (done.unknown) s.imageRead = false;
    if (s.ftdi && setLatency) Ask(s, kVendorOut, SIO_SET_LATENCY_TIMER_REQUEST, latency, index, nullptr, 0);
    return s.ftdi ? st : FT_STATUS{FT_IO_ERROR};
}

FT_STATUS FtdiEeUaRead(Slot& s, uint8_t* data, DWORD length, DWORD* read) {
    ft232r::UserArea area;
    const FT_STATUS st = FindUserArea(s, &area);
    if (st != FT_OK) return st;
    const size_t n = std::min<size_t>(length, area.size);
    if (n) std::memcpy(data, s.image.data() + area.offset, n);
    *read = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FtdiEeUaWrite(Slot& s, const uint8_t* data, DWORD length) {
    ft232r::UserArea area;
    const FT_STATUS st = FindUserArea(s, &area);
    if (st != FT_OK) return st;
    if (length > area.size) return FT_INVALID_PARAMETER;  // larger than the user area
    ft232r::Image wanted = s.image;
    if (!ft232r::WriteUserArea(&wanted, data, length)) return FT_EEPROM_NOT_PROGRAMMED;
    return wanted == s.image ? FT_STATUS{FT_OK} : WriteImage(s, wanted);
}

constexpr ftd2xx::Primitives<Slot> kFtdi = {"ftdi",     FtdiCount,      FtdiTextAt,      FtdiOpenByKey, FtdiOpenAt,
                                            FtdiClose, FtdiSetBitMode, FtdiSetBaudRate, FtdiWrite,     FtdiGetStatus,
                                            FtdiEeUaRead, FtdiEeUaWrite};

}  // namespace
}  // namespace ftdi_backend

const ftd2xx::Backend& ftd2xx::FtdiBackend() { return ftd2xx::Contract<ftdi_backend::kFtdi>::Table(); }
