// A stand-in for libusb-1.0 that presents the chip-typed controllers of the simulated bus
// (ftsim.h) as FTDI devices at the USB level, so that the real libftdi1 can be tested
// without hardware. It is built as libusb-1.0.so.0 in a folder of its own and reaches a
// process only through a library path set for that process; it exports the libusb calls
// libftdi1 makes, and the one more the ftdi backend makes (libusb_get_port_numbers), and
// nothing else.
//
// What a host sees:
//   - One bus (number 1). Every present controller with a chip type is a device, in the
//     bus's listing order, at the address the bus gave it when it was plugged (a new one at
//     each replug; the others keep theirs, as on a real bus: ftsim.h); controllers without a
//     chip type are not on USB. The bus folder is FTSIM_BUS (else the bus's default) as the
//     environment says at each listing (a default folder that is refused, ftsim.h, lists no
//     device, and says so once on standard error); a device and its handles stay with the
//     folder they were listed from. The kernel's list of these devices (sysfs) is the bus's
//     usb-devices folder (ftsim::UsbSysfsPath()), which agrees with what is listed here.
//   - Vendor 0x0403; FT232R: product 0x6001, bcdDevice 0x0600; FT230X: product 0x6015,
//     bcdDevice 0x1000 (how a host tells the chips apart). One configuration with one
//     vendor interface and bulk endpoints 0x81 (in) and 0x02 (out) of 64 bytes; string
//     descriptors 1 manufacturer, 2 description, 3 serial number (none when it is empty),
//     from the controller's files, read with libusb_get_string_descriptor_ascii or the
//     standard descriptor request (descriptor 0: US English only). A device sits in one
//     port of the root hub (libusb_get_port_numbers).
//   - The FTDI vendor requests: reset and purge, modem control, flow control, data
//     characteristics, event and error characters (accepted); baud rate (wValue and wIndex
//     recorded as sent); bit mode (recorded like FT_SetBitMode: mask and mode); latency timer
//     set and get; modem status poll (two bytes); EEPROM word read, write and erase on the
//     controller's EEPROM image (an FT230X's EEPROM is not modelled: those stall). Anything
//     else stalls (LIBUSB_ERROR_PIPE). A word write is stored, dropped or stored wrong as
//     the controller's EEPROM-write switch says (ftsim::SetEepromWrites), and accepted in
//     every case, as a chip whose EEPROM did not take a write accepts it; word reads and
//     writes fail a while when ftsim::FailEepromRequests says so. The controller's state
//     counts the requests answered, by kind, and the synchronous control transfers
//     (ftsim::GetUsbCounts).
//   - Bulk out to 0x02 appends one record to the controller's port log, as FT_Write does on
//     the sim backend. Bulk in from 0x81 gives the two modem status bytes the chip puts in
//     front of every packet, and no data.
//   - Claiming interface 0 takes the controller's open lock for the current plug generation,
//     shared with the sim backend: LIBUSB_ERROR_BUSY while any handle, in any process, holds
//     it. A bulk transfer on a handle that has not claimed claims first, as the kernel does.
//   - After an unplug (or a replug: a new device), every call on an old handle fails with
//     LIBUSB_ERROR_NO_DEVICE, and transfers complete with LIBUSB_TRANSFER_NO_DEVICE.
//   - Fault switches of the bus: list (and the bus-wide one) fails libusb_get_device_list;
//     description and serial fail their string descriptor (the kernel's copy of the
//     strings stays); open fails the claim (LIBUSB_ERROR_ACCESS); access fails libusb_open
//     itself with LIBUSB_ERROR_ACCESS, as real libusb does for a device node the user may
//     not write (the listing and the kernel's copy stay); bitmode fails bit-mode requests;
//     baud fails baud-rate requests while a bit mode is on (the one libftdi1 sends at open,
//     in serial mode, goes through); eeread / eewrite fail EEPROM reads / writes and
//     erases; write fails bulk-out transfers; status fails the modem status poll. Failed
//     requests give LIBUSB_ERROR_IO.
//   - Asynchronous transfers (bulk and control) do their work at submit and complete at the
//     next libusb_handle_events_timeout(_completed). With the controller's frame-pace switch
//     on (ftsim::SetFramePace), every transfer, bulk or control, takes a USB frame, as on a
//     full-speed bus: a synchronous one blocks for 1 ms, an asynchronous one does its work
//     and completes no earlier than 1 ms after it was submitted (CLOCK_MONOTONIC), at an
//     event pass. A bulk-out transfer's port log record carries that completion time.
//   - There is no kernel driver to detach (LIBUSB_ERROR_NOT_FOUND); automatic detaching is
//     accepted.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"
#include "sim_internal.h"

using namespace ftsim;
using namespace ftsim::detail;

struct libusb_context {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<struct Pending*> pending;  // submitted, callback not yet called
    int refs = 1;                         // the default context counts its inits
};

struct libusb_device {
    libusb_context* ctx;
    std::atomic<int> refs{1};
    std::string dir;
    std::string description;
    std::string serial;
    std::string manufacturer;
    Chip chip;
    uint32_t generation;  // the plug this device stands for
    uint8_t address;      // that plug's
    uint8_t port;         // the root hub port it sits in
};

struct libusb_device_handle {
    libusb_device* dev;
    State* state = nullptr;  // mapped
    int lockFd = -1;         // holds the open lock while the interface is claimed
    int logFd = -1;          // the port log, opened by the claim that took the lock
    std::mutex mu;  // the claim and the port log
};

namespace {

constexpr uint64_t kFrameNs = 1000000;

// FTDI vendor requests.
constexpr uint8_t kSioReset = 0x00;
constexpr uint8_t kSioModemCtrl = 0x01;
constexpr uint8_t kSioSetFlowCtrl = 0x02;
constexpr uint8_t kSioSetBaudRate = 0x03;
constexpr uint8_t kSioSetData = 0x04;
constexpr uint8_t kSioPollModemStatus = 0x05;
constexpr uint8_t kSioSetEventChar = 0x06;
constexpr uint8_t kSioSetErrorChar = 0x07;
constexpr uint8_t kSioSetLatencyTimer = 0x09;
constexpr uint8_t kSioGetLatencyTimer = 0x0A;
constexpr uint8_t kSioSetBitMode = 0x0B;
constexpr uint8_t kSioReadEeprom = 0x90;
constexpr uint8_t kSioWriteEeprom = 0x91;
constexpr uint8_t kSioEraseEeprom = 0x92;
// Vendor request to the device, host to device and device to host.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
// The standard request for a descriptor, device to host.
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kStringDescriptor = 0x03;
constexpr uint16_t kUsEnglish = 0x0409;

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint16_t kMaxPacket = 64;
constexpr uint8_t kDefaultLatencyMs = 16;
// Modem status as an idle FT232R reports it: the always-one bit, then transmitter empty.
constexpr uint8_t kModemStatus[2] = {0x01, 0x60};

uint64_t NowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntil(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The default context (a NULL context argument), made by the first libusb_init(NULL).
std::mutex g_defaultMu;
libusb_context* g_default = nullptr;

libusb_context* Ctx(libusb_context* ctx) {
    if (ctx) return ctx;
    std::lock_guard<std::mutex> lock(g_defaultMu);
    return g_default;
}

bool Live(const libusb_device_handle* h) {
    return Load(h->state->present) != 0 && Load(h->state->generation) == h->dev->generation;
}

bool Faulty(const libusb_device_handle* h, Call call) {
    return (Load(h->state->faults) & CallBit(call)) != 0;
}

int Claim(libusb_device_handle* h) {
    std::lock_guard<std::mutex> lock(h->mu);
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (h->lockFd >= 0) return LIBUSB_SUCCESS;
    if (Faulty(h, Call::Open)) return LIBUSB_ERROR_ACCESS;
    const int fd = OpenBusFile(h->dev->dir + "/lock", O_RDWR | O_CREAT);
    if (fd < 0) return LIBUSB_ERROR_IO;
    if (!LockGeneration(fd, h->dev->generation)) {
        ::close(fd);
        return LIBUSB_ERROR_BUSY;
    }
    // Replugged while we took the lock: it was the old generation's.
    if (!Live(h)) {
        ::close(fd);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // The log as the last holder left it (rotated, or ending in a torn record to cut off).
    if (h->logFd >= 0) ::close(h->logFd);
    h->logFd = OpenPortLog(h->dev->dir, fd);
    if (h->logFd < 0) {
        ::close(fd);
        return LIBUSB_ERROR_IO;
    }
    h->lockFd = fd;
    return LIBUSB_SUCCESS;
}

// Drops the claim's open lock, noting the log it leaves for the next holder of this plug.
void LetGo(libusb_device_handle* h) {
    if (h->lockFd < 0) return;
    if (Load(h->state->generation) == h->dev->generation) MarkPortLogWhole(h->logFd, h->lockFd);
    ::close(h->lockFd);
    h->lockFd = -1;
}

bool Claimed(libusb_device_handle* h) {
    std::lock_guard<std::mutex> lock(h->mu);
    return h->lockFd >= 0;
}

// One bulk transfer's effect on the controller; a libusb error code.
int DoBulk(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
           int* actual, uint64_t when) {
    *actual = 0;
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || (!data && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
    if (endpoint == kEndpointIn) {
        const int n = std::min<int>(length, sizeof kModemStatus);
        if (n > 0) std::memcpy(data, kModemStatus, static_cast<size_t>(n));
        *actual = n;
        return LIBUSB_SUCCESS;
    }
    if (endpoint != kEndpointOut) return LIBUSB_ERROR_PIPE;
    if (Faulty(h, Call::Write)) return LIBUSB_ERROR_IO;
    std::lock_guard<std::mutex> lock(h->mu);
    if (!AppendToPortLog(h->dev->dir, &h->logFd, h->state, when, data, static_cast<size_t>(length)))
        return LIBUSB_ERROR_IO;
    *actual = length;
    return LIBUSB_SUCCESS;
}

bool FramePaced(const libusb_device_handle* h) { return Load(h->state->framePace) != 0; }

// Whether this EEPROM request is one that ftsim::FailEepromRequests makes fail; *carriedOut
// says whether a failing write is carried out all the same.
bool SwitchedToFail(libusb_device_handle* h, EepromRequest kind, bool* carriedOut = nullptr) {
    State* s = h->state;
    const uint32_t setting = Load(s->eepromFail);
    if ((setting & 0xFF) != 1u + static_cast<uint32_t>(kind) || Load(s->eepromFailCount) == 0) return false;
    if (TakeOne(s->eepromFailAfter) || !TakeOne(s->eepromFailCount)) return false;
    if (carriedOut) *carriedOut = (setting & kEepromFailCarriedOut) != 0;
    return true;
}

// The EEPROM word at a word address. The FT232R decodes six address bits, so the 64 words
// repeat through the address space.
int ReadEepromWord(libusb_device_handle* h, uint16_t address, unsigned char* data) {
    ft232r::Image image;
    if (!ReadImage(h->dev->dir, &image)) return LIBUSB_ERROR_IO;
    const uint16_t word = ft232r::Word(image, address % ft232r::kWordCount);
    data[0] = static_cast<uint8_t>(word);
    data[1] = static_cast<uint8_t>(word >> 8);
    return 2;
}

int WriteEepromWord(libusb_device_handle* h, uint16_t address, uint16_t value) {
    const auto mode = address < Load(h->state->eepromWritesFrom)
                          ? EepromWrites::Stored
                          : static_cast<EepromWrites>(Load(h->state->eepromWrites));
    if (mode == EepromWrites::Dropped) return LIBUSB_SUCCESS;
    if (mode == EepromWrites::Garbled) value ^= 1;
    const bool ok = UpdateImage(h->dev->dir, [&](ft232r::Image* image) {
        ft232r::SetWord(image, address % ft232r::kWordCount, value);
        return true;
    });
    return ok ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int EraseEeprom(libusb_device_handle* h) {
    const bool ok = UpdateImage(h->dev->dir, [](ft232r::Image* image) {
        image->fill(0xFF);
        return true;
    });
    return ok ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int VendorOut(libusb_device_handle* h, uint8_t request, uint16_t value, uint16_t index) {
    State* s = h->state;
    switch (request) {
        case kSioReset:
        case kSioModemCtrl:
        case kSioSetFlowCtrl:
        case kSioSetData:
        case kSioSetEventChar:
        case kSioSetErrorChar:
            return 0;
        case kSioSetBaudRate:
            if (Faulty(h, Call::Baud) && (Load(s->bitmode) & 0xFF00) != 0) return LIBUSB_ERROR_IO;
            Store(s->divisorIndex, index);
            Store(s->divisorValue, kDivisorSet | value);
            return 0;
        case kSioSetBitMode:
            if (Faulty(h, Call::BitMode)) return LIBUSB_ERROR_IO;
            // wValue is mode << 8 | mask, as the sim backend records FT_SetBitMode.
            Store(s->bitmode, kBitModeSet | value);
            return 0;
        case kSioSetLatencyTimer:
            Store(s->latency, kLatencySet | (value & 0xFF));
            return 0;
        case kSioWriteEeprom: {
            Count(s->eepromWriteCount);
            if (h->dev->chip != Chip::Ft232r) return LIBUSB_ERROR_PIPE;
            if (Faulty(h, Call::EeWrite)) return LIBUSB_ERROR_IO;
            bool carriedOut = false;
            if (!SwitchedToFail(h, EepromRequest::Write, &carriedOut)) return WriteEepromWord(h, index, value);
            if (carriedOut) WriteEepromWord(h, index, value);
            return LIBUSB_ERROR_IO;
        }
        case kSioEraseEeprom:
            Count(s->eepromWriteCount);
            if (h->dev->chip != Chip::Ft232r) return LIBUSB_ERROR_PIPE;
            if (Faulty(h, Call::EeWrite)) return LIBUSB_ERROR_IO;
            return EraseEeprom(h);
    }
    return LIBUSB_ERROR_PIPE;
}

int VendorIn(libusb_device_handle* h, uint8_t request, uint16_t index, unsigned char* data,
             uint16_t length) {
    unsigned char answer[2];
    int n;
    switch (request) {
        case kSioPollModemStatus:
            Count(h->state->modemStatusCount);
            if (Faulty(h, Call::Status)) return LIBUSB_ERROR_IO;
            std::memcpy(answer, kModemStatus, 2);
            n = 2;
            break;
        case kSioGetLatencyTimer: {
            const uint32_t v = Load(h->state->latency);
            answer[0] = (v & kLatencySet) ? static_cast<uint8_t>(v) : kDefaultLatencyMs;
            n = 1;
            break;
        }
        case kSioReadEeprom:
            Count(h->state->eepromReadCount);
            if (h->dev->chip != Chip::Ft232r) return LIBUSB_ERROR_PIPE;
            if (Faulty(h, Call::EeRead) || SwitchedToFail(h, EepromRequest::Read)) return LIBUSB_ERROR_IO;
            n = ReadEepromWord(h, index, answer);
            if (n < 0) return n;
            break;
        default:
            return LIBUSB_ERROR_PIPE;
    }
    if (length < n) return LIBUSB_ERROR_OVERFLOW;
    if (!data) return LIBUSB_ERROR_INVALID_PARAM;
    std::memcpy(data, answer, static_cast<size_t>(n));
    return n;
}

// The text of a string descriptor index: 1 manufacturer, 2 description, 3 serial number.
const std::string* StringOf(const libusb_device* dev, uint8_t index) {
    switch (index) {
        case 1: return &dev->manufacturer;
        case 2: return &dev->description;
        case 3: return dev->serial.empty() ? nullptr : &dev->serial;
    }
    return nullptr;
}

// A string descriptor as the chip sends it: its length, its type, then one UTF-16LE code
// unit per byte of the text; descriptor 0 lists the one language, US English. Cut to the
// buffer, as a short read of a real device is.
int StringDescriptor(libusb_device_handle* h, uint8_t descIndex, unsigned char* data, uint16_t length) {
    Count(h->state->stringReadCount);
    unsigned char answer[2 + 2 * 126];
    size_t n = 2;
    if (descIndex == 0) {
        answer[n++] = static_cast<uint8_t>(kUsEnglish);
        answer[n++] = static_cast<uint8_t>(kUsEnglish >> 8);
    } else {
        const std::string* text = StringOf(h->dev, descIndex);
        if (!text) return LIBUSB_ERROR_PIPE;
        if ((descIndex == 2 && Faulty(h, Call::Description)) || (descIndex == 3 && Faulty(h, Call::Serial)))
            return LIBUSB_ERROR_IO;
        for (size_t i = 0; i < text->size() && n < sizeof answer; ++i) {
            answer[n++] = static_cast<uint8_t>((*text)[i]);
            answer[n++] = 0;
        }
    }
    answer[0] = static_cast<uint8_t>(n);
    answer[1] = kStringDescriptor;
    if (!data && length) return LIBUSB_ERROR_INVALID_PARAM;
    const size_t given = std::min<size_t>(n, length);
    if (given) std::memcpy(data, answer, given);
    return static_cast<int>(given);
}

// One control request's effect on the controller: the bytes answered, or a libusb error.
int DoControl(libusb_device_handle* h, uint8_t requestType, uint8_t request, uint16_t value,
              uint16_t index, unsigned char* data, uint16_t length) {
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (requestType == kVendorOut) return VendorOut(h, request, value, index);
    if (requestType == kVendorIn) return VendorIn(h, request, index, data, length);
    if (requestType == kStandardIn && request == kGetDescriptor && value >> 8 == kStringDescriptor)
        return StringDescriptor(h, static_cast<uint8_t>(value), data, length);
    return LIBUSB_ERROR_PIPE;
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// --- Asynchronous transfers -----------------------------------------------------------------

}  // namespace

// A transfer's own bookkeeping lies in front of the libusb_transfer handed out.
struct Pending {
    libusb_context* ctx = nullptr;
    uint64_t due = 0;  // completes no earlier than this
    bool inFlight = false;
    bool done = false;  // its work is done; the callback is still to come
    bool cancelled = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
};

namespace {

constexpr size_t kPendingSpace =
    (sizeof(Pending) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

Pending* Priv(libusb_transfer* t) {
    return reinterpret_cast<Pending*>(reinterpret_cast<char*>(t) - kPendingSpace);
}

libusb_transfer_status TransferStatus(int rc) {
    if (rc >= 0) return LIBUSB_TRANSFER_COMPLETED;
    switch (rc) {
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return LIBUSB_TRANSFER_ERROR;
    }
}

// Does a transfer's work: at submit, or once due under frame pace. Under the context lock.
// A control transfer's buffer holds the setup packet, then its data.
void Perform(libusb_transfer* t, uint64_t when) {
    Pending* p = Priv(t);
    int actual = 0;
    int rc;
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        const unsigned char* setup = t->buffer;
        rc = DoControl(t->dev_handle, setup[0], setup[1], Le16(setup + 2), Le16(setup + 4),
                       t->buffer + LIBUSB_CONTROL_SETUP_SIZE, Le16(setup + 6));
        actual = std::max(rc, 0);
    } else {
        rc = DoBulk(t->dev_handle, t->endpoint, t->buffer, t->length, &actual, when);
    }
    t->actual_length = actual;
    p->status = TransferStatus(rc);
    p->done = true;
}

// Waits up to the timeout for due transfers, does them and calls the callbacks of every
// finished one. Returns at the first batch of callbacks, when *completed is set, or at the
// timeout.
int HandleEvents(libusb_context* ctx, const timeval* tv, int* completed) {
    if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
    const uint64_t timeout = tv ? static_cast<uint64_t>(tv->tv_sec) * 1000000000u +
                                      static_cast<uint64_t>(tv->tv_usec) * 1000u
                                : 60ull * 1000000000u;
    const uint64_t deadline = NowNs() + timeout;
    std::vector<libusb_transfer*> ready;
    {
        std::unique_lock<std::mutex> lock(ctx->mu);
        for (;;) {
            const uint64_t now = NowNs();
            uint64_t nextDue = UINT64_MAX;
            for (auto it = ctx->pending.begin(); it != ctx->pending.end();) {
                Pending* p = *it;
                auto* t = reinterpret_cast<libusb_transfer*>(reinterpret_cast<char*>(p) +
                                                             kPendingSpace);
                if (!p->done && p->cancelled) {
                    p->status = LIBUSB_TRANSFER_CANCELLED;
                    p->done = true;
                } else if (!p->done && now >= p->due) {
                    Perform(t, p->due);
                }
                if (p->done) {
                    p->inFlight = false;
                    ready.push_back(t);
                    it = ctx->pending.erase(it);
                } else {
                    nextDue = std::min(nextDue, p->due);
                    ++it;
                }
            }
            if (!ready.empty() || (completed && *completed) || now >= deadline) break;
            const uint64_t until = std::min(deadline, nextDue);
            ctx->cv.wait_for(lock, std::chrono::nanoseconds(until - now));
        }
    }
    for (libusb_transfer* t : ready) {
        t->status = Priv(t)->status;
        const bool freeIt = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback) t->callback(t);
        if (freeIt) libusb_free_transfer(t);
    }
    return LIBUSB_SUCCESS;
}

// --- Descriptors ----------------------------------------------------------------------------

// One block for the configuration descriptor and everything it points to.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor altsetting;
    libusb_endpoint_descriptor endpoints[2];
};

}  // namespace

extern "C" {

#define USBSIM_EXPORT __attribute__((visibility("default")))

USBSIM_EXPORT int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    try {
        if (ctx) {
            *ctx = new libusb_context;
            return LIBUSB_SUCCESS;
        }
        std::lock_guard<std::mutex> lock(g_defaultMu);
        if (g_default) {
            ++g_default->refs;
        } else {
            g_default = new libusb_context;
        }
        return LIBUSB_SUCCESS;
    } catch (...) {
        return LIBUSB_ERROR_NO_MEM;
    }
}

USBSIM_EXPORT void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    if (!ctx) {
        std::lock_guard<std::mutex> lock(g_defaultMu);
        if (!g_default || --g_default->refs > 0) return;
        ctx = g_default;
        g_default = nullptr;
    }
    delete ctx;
}

USBSIM_EXPORT ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx,
                                                         libusb_device*** list) {
    ctx = Ctx(ctx);
    if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
    try {
        const BusFolder folder = DefaultBus();
        const std::string& bus = folder.path;
        // A refused bus folder has no devices.
        const bool usable = BusForCalls(folder);
        if (usable && Exists(bus + "/" + kBusListFaultFile)) return LIBUSB_ERROR_IO;
        std::vector<libusb_device*> devices;
        for (Entry& e : usable ? ScanBus(bus, true) : std::vector<Entry>()) {
            if (e.chip == Chip::None) continue;
            if (e.state.faults & CallBit(Call::List)) {
                for (libusb_device* d : devices) delete d;
                return LIBUSB_ERROR_IO;
            }
            std::string manufacturer;
            if (!ReadText(e.dir + "/manufacturer", &manufacturer)) continue;
            auto* d = new libusb_device;
            d->ctx = ctx;
            d->dir = e.dir;
            d->description = std::move(e.description);
            d->serial = std::move(e.serial);
            d->manufacturer = std::move(manufacturer);
            d->chip = e.chip;
            d->generation = e.state.generation;
            d->address = static_cast<uint8_t>(e.state.usbAddress);
            d->port = static_cast<uint8_t>(e.state.usbPort);
            devices.push_back(d);
        }
        auto** out = static_cast<libusb_device**>(
            std::calloc(devices.size() + 1, sizeof(libusb_device*)));
        if (!out) {
            for (libusb_device* d : devices) delete d;
            return LIBUSB_ERROR_NO_MEM;
        }
        std::copy(devices.begin(), devices.end(), out);
        *list = out;
        return static_cast<ssize_t>(devices.size());
    } catch (...) {
        return LIBUSB_ERROR_NO_MEM;
    }
}

USBSIM_EXPORT libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    if (dev) dev->refs.fetch_add(1, std::memory_order_relaxed);
    return dev;
}

USBSIM_EXPORT void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev && dev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete dev;
}

USBSIM_EXPORT void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
    std::free(list);
}

USBSIM_EXPORT uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return kUsbBus; }

USBSIM_EXPORT uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return dev ? dev->address : 0;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                                       int port_numbers_len) {
    if (!dev || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    port_numbers[0] = dev->port;  // a port of the root hub: the bus has no other hub
    return 1;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                                           libusb_device_descriptor* desc) {
    if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = 0;
    desc->bMaxPacketSize0 = 8;
    desc->idVendor = ft232r::kVendorId;
    desc->idProduct = UsbIdsOf(dev->chip).product;
    desc->bcdDevice = UsbIdsOf(dev->chip).release;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = UsbSerialIndex(dev->serial);
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev,
                                                           uint8_t config_index,
                                                           libusb_config_descriptor** config) {
    if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    auto* b = new (std::nothrow) ConfigBlock{};
    if (!b) return LIBUSB_ERROR_NO_MEM;
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& ep = b->endpoints[i];
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = i == 0 ? kEndpointIn : kEndpointOut;
        ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        ep.wMaxPacketSize = kMaxPacket;
    }
    libusb_interface_descriptor& alt = b->altsetting;
    alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
    alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    alt.bInterfaceNumber = 0;
    alt.bNumEndpoints = 2;
    alt.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    alt.bInterfaceSubClass = 0xFF;
    alt.bInterfaceProtocol = 0xFF;
    alt.iInterface = 2;
    alt.endpoint = b->endpoints;
    b->interface.altsetting = &b->altsetting;
    b->interface.num_altsetting = 1;
    libusb_config_descriptor& c = b->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0xA0;  // bus powered, remote wake-up
    c.MaxPower = 90 / 2;
    c.interface = &b->interface;
    *config = &b->config;
    return LIBUSB_SUCCESS;
}

USBSIM_EXPORT void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    // The configuration descriptor is the first member of its block.
    delete reinterpret_cast<ConfigBlock*>(config);
}

USBSIM_EXPORT int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    try {
        MappedState state;
        if (!state.Map(dev->dir)) return LIBUSB_ERROR_NO_DEVICE;
        if (!Load(state->present) || Load(state->generation) != dev->generation)
            return LIBUSB_ERROR_NO_DEVICE;
        if (Load(state->faults) & CallBit(Call::Access)) return LIBUSB_ERROR_ACCESS;
        auto* h = new libusb_device_handle;
        h->dev = libusb_ref_device(dev);
        h->state = state.Release();
        *handle = h;
        return LIBUSB_SUCCESS;
    } catch (...) {
        return LIBUSB_ERROR_NO_MEM;
    }
}

USBSIM_EXPORT void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    if (!h) return;
    // Transfers still in flight on this handle would outlive it.
    if (libusb_context* ctx = h->dev->ctx) {
        std::lock_guard<std::mutex> lock(ctx->mu);
        for (Pending* p : ctx->pending) {
            auto* t = reinterpret_cast<libusb_transfer*>(reinterpret_cast<char*>(p) +
                                                         kPendingSpace);
            if (t->dev_handle == h && !p->done) p->cancelled = true;
        }
    }
    LetGo(h);
    if (h->logFd >= 0) ::close(h->logFd);
    ::munmap(h->state, sizeof(State));
    libusb_unref_device(h->dev);
    delete h;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    if (!h || !config) return LIBUSB_ERROR_INVALID_PARAM;
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return LIBUSB_SUCCESS;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h,
                                                       int configuration) {
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
    return Claimed(h) ? LIBUSB_ERROR_BUSY : LIBUSB_SUCCESS;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h,
                                                     int interface_number) {
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    return Claim(h);
}

USBSIM_EXPORT int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h,
                                                       int interface_number) {
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(h->mu);
    if (h->lockFd < 0) return LIBUSB_ERROR_NOT_FOUND;
    LetGo(h);
    // Releasing a gone device's interface still frees it, but says the device is gone.
    return Live(h) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h,
                                                          int interface_number) {
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_ERROR_NOT_FOUND;  // no kernel driver is attached
}

USBSIM_EXPORT int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h,
                                                                   int) {
    return h ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h,
                                                                 uint8_t desc_index,
                                                                 unsigned char* data,
                                                                 int length) {
    if (!h || !data || length <= 0 || desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    // Two requests, as libusb makes them: the language list, then the string.
    Count(h->state->stringReadCount);
    Count(h->state->stringReadCount);
    const std::string* text = StringOf(h->dev, desc_index);
    if (!text) return LIBUSB_ERROR_PIPE;
    if ((desc_index == 2 && Faulty(h, Call::Description)) ||
        (desc_index == 3 && Faulty(h, Call::Serial)))
        return LIBUSB_ERROR_IO;
    // Each byte is one UTF-16 code unit on the wire; the ASCII reading turns anything
    // beyond ASCII into '?'.
    const int n = std::min<int>(static_cast<int>(text->size()), length - 1);
    for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>((*text)[static_cast<size_t>(i)]);
        data[i] = c < 0x80 ? c : '?';
    }
    data[n] = 0;
    return n;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h,
                                                      uint8_t request_type, uint8_t bRequest,
                                                      uint16_t wValue, uint16_t wIndex,
                                                      unsigned char* data, uint16_t wLength,
                                                      unsigned int) {
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    Count(h->state->synchronousCount);
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    if (FramePaced(h)) SleepUntil(NowNs() + kFrameNs);
    return DoControl(h, request_type, bRequest, wValue, wIndex, data, wLength);
}

USBSIM_EXPORT int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h,
                                                   unsigned char endpoint, unsigned char* data,
                                                   int length, int* actual_length,
                                                   unsigned int) {
    int actual = 0;
    if (actual_length) *actual_length = 0;
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    const int claim = Claim(h);
    if (claim != LIBUSB_SUCCESS) return claim;
    uint64_t when = NowNs();
    if (FramePaced(h)) {
        when += kFrameNs;
        SleepUntil(when);
    }
    const int rc = DoBulk(h, endpoint, data, length, &actual, when);
    if (actual_length) *actual_length = actual;
    return rc;
}

USBSIM_EXPORT libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    const size_t size = kPendingSpace + sizeof(libusb_transfer) +
                        static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void* block = std::calloc(1, size);
    if (!block) return nullptr;
    new (block) Pending;
    auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(block) + kPendingSpace);
    t->num_iso_packets = iso_packets;
    return t;
}

USBSIM_EXPORT void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t) {
    if (!t) return;
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) std::free(t->buffer);
    Pending* p = Priv(t);
    // Freed in flight (a caller's mistake): it must not be completed later.
    if (p->ctx) {
        std::lock_guard<std::mutex> lock(p->ctx->mu);
        if (p->inFlight) {
            auto& q = p->ctx->pending;
            q.erase(std::remove(q.begin(), q.end(), p), q.end());
        }
    }
    p->~Pending();
    std::free(p);
}

USBSIM_EXPORT int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
    if (!t || !t->dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device_handle* h = t->dev_handle;
    const bool control = t->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    if (!control && t->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (control && (!t->buffer || t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) ||
                    t->length - static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) < Le16(t->buffer + 6)))
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_context* ctx = h->dev->ctx;
    Pending* p = Priv(t);
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        if (p->inFlight) return LIBUSB_ERROR_BUSY;
    }
    if (!Live(h)) return LIBUSB_ERROR_NO_DEVICE;
    // Control transfers go to the device, which needs no claim.
    const int claim = control ? LIBUSB_SUCCESS : Claim(h);
    if (claim != LIBUSB_SUCCESS) return claim;
    try {
        std::lock_guard<std::mutex> lock(ctx->mu);
        p->ctx = ctx;
        p->inFlight = true;
        p->done = false;
        p->cancelled = false;
        t->actual_length = 0;
        const uint64_t now = NowNs();
        if (FramePaced(h)) {
            p->due = now + kFrameNs;
        } else {
            p->due = now;
            Perform(t, now);
        }
        ctx->pending.push_back(p);
    } catch (...) {
        p->inFlight = false;
        return LIBUSB_ERROR_NO_MEM;
    }
    ctx->cv.notify_all();
    return LIBUSB_SUCCESS;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* t) {
    if (!t) return LIBUSB_ERROR_INVALID_PARAM;
    Pending* p = Priv(t);
    libusb_context* ctx = p->ctx;
    if (!ctx) return LIBUSB_ERROR_NOT_FOUND;
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        if (!p->inFlight || p->done || p->cancelled) return LIBUSB_ERROR_NOT_FOUND;
        p->cancelled = true;
    }
    ctx->cv.notify_all();
    return LIBUSB_SUCCESS;
}

USBSIM_EXPORT int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx,
                                                                     timeval* tv,
                                                                     int* completed) {
    try {
        return HandleEvents(Ctx(ctx), tv, completed);
    } catch (...) {
        return LIBUSB_ERROR_NO_MEM;
    }
}

USBSIM_EXPORT int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

}  // extern "C"
