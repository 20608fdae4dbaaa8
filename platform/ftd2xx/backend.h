// The seam between the D2XX calls and the backends behind them.
//
// dispatch.cpp forwards each D2XX call to the Backend chosen at run time: a table of the ten
// calls. A backend does not write that table itself. It gives its Primitives, which say only
// how it differs from the others: how it lists (a count, the text at a place), how it opens
// (by key, by place), and what it does with an open handle. Contract (contract.h) builds the
// table from them, and there, once for every backend, the calls' arguments are checked
// (flags, pointers, handles), an open handle's slot is found and locked for the call, and
// results reach the caller only with FT_OK. So each primitive below is called with checked
// arguments, and its status codes are listed beside it: those it may give, and what each
// means of the two backends, the simulated bus ("sim") and real chips over libftdi1
// ("ftdi"). Any call may also give FT_INSUFFICIENT_RESOURCES, out of memory.
//
// Internal to the ftd2xx library and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ftd2xx.h"

namespace ftd2xx {

// The ten calls as dispatch.cpp makes them. A backend's come from Contract; they give, before
// anything its primitives say:
// \retval FT_INVALID_PARAMETER  a flag, pointer or buffer the call cannot take (a count or a
//                               text without its pointer, a key without its text, a buffer
//                               of no bytes but a length; null is fine for the optional counts
//                               of Write, GetStatus and EeUaRead)
// \retval FT_NOT_SUPPORTED      ListDevices with FT_LIST_ALL
// \retval FT_DEVICE_NOT_FOUND   Open at a negative place
// \retval FT_INVALID_HANDLE     a handle call on a handle that is not open in this backend
// A failed open leaves the handle null, a failed Write or EeUaRead a count of 0.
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

// The longest description or serial number a listing gives: what a 64-byte buffer holds.
inline constexpr size_t kMaxTextLength = 63;
using Text = char[kMaxTextLength + 1];

// What a backend gives. SlotType: the slot of its handle table (handle_table.h), where an open
// handle keeps what the backend holds of it. The slot calls get it found and locked, the
// handle open; they leave it so (but Close). Places are those of the listing: 0 to the
// count less one, in the backend's listing order.
template <class SlotType>
struct Primitives {
    using Slot = SlotType;
    const char* name;

    // The number of devices listed now. A backend may keep this listing for the TextAt and
    // OpenAt calls that follow.
    // \retval FT_OK                *count set
    // \retval FT_IO_ERROR          the listing failed (sim: the bus's list fault, or a listed
    //                              controller's; ftdi: libusb could not list, said once)
    // \retval FT_DEVICE_NOT_FOUND  sim: the bus folder is refused (said once)
    // \retval FT_NOT_SUPPORTED     ftdi: libftdi1 cannot be loaded (said once)
    FT_STATUS (*Count)(DWORD* count);

    // The serial number (serial) or the description of the device at a place, NUL-terminated
    // and cut to kMaxTextLength; a device without one gives "".
    // \retval FT_OK                 text set
    // \retval FT_DEVICE_NOT_FOUND   no device at that place (any more), or the bus folder is
    //                               refused (sim)
    // \retval FT_IO_ERROR           sim: the controller's serial or description fault; ftdi:
    //                               the listing, or the device's string request, failed
    // \retval FT_DEVICE_NOT_OPENED  ftdi: the kernel kept no copy of the string, and the
    //                               device, which holds it, may not be opened (said once)
    // \retval FT_NOT_SUPPORTED      ftdi: no libftdi1
    FT_STATUS (*TextAt)(DWORD place, bool serial, Text& text);

    // Opens the first listed device with that serial number (serial) or description, exactly.
    // \retval FT_OK                 *handle set: a handle value of the backend's table
    // \retval FT_DEVICE_NOT_FOUND   no listed device has that key (ftdi: or the boards found
    //                               at those entries now are others), or it went as it opened
    // \retval FT_DEVICE_NOT_OPENED  the device is there but cannot be opened: another handle
    //                               or process holds it, the user may not open it (ftdi:
    //                               said once per board), or (ftdi) its serial number cannot
    //                               be asked; sim: its open or access fault, or its lock or
    //                               port log cannot be opened
    // \retval FT_IO_ERROR           ftdi: the listing failed, or libusb does not start
    // \retval FT_INSUFFICIENT_RESOURCES  every slot of the handle table is in use
    // \retval FT_NOT_SUPPORTED      ftdi: no libftdi1
    FT_STATUS (*OpenByKey)(bool serial, const char* key, FT_HANDLE* handle);

    // Opens the device at a place, as OpenByKey opens one (devices that share a key each
    // open so); FT_DEVICE_NOT_FOUND also for a place past the listing.
    FT_STATUS (*OpenAt)(DWORD place, FT_HANDLE* handle);

    // Closes the handle: frees its slot (cookie 0) and lets go of the device, whatever it
    // returns.
    // \retval FT_OK
    // \retval FT_IO_ERROR  ftdi: bytes written before could not all be sent
    FT_STATUS (*Close)(Slot& slot);

    // Sets the bit mode (FT_BITMODE_ASYNC_BITBANG, FT_BITMODE_RESET) and the pins' direction
    // mask; bytes written before go out under the old mode.
    // \retval FT_OK
    // \retval FT_IO_ERROR  the device has gone, failed before (ftdi) or refused the request;
    //                      sim: the bit-mode fault
    FT_STATUS (*SetBitMode)(Slot& slot, UCHAR mask, UCHAR mode);

    // Sets the rate of the chip's baud generator, which clocks the pins in bit-bang mode.
    // \retval FT_OK
    // \retval FT_INVALID_BAUD_RATE  a rate the chip cannot make (sim: 0 or above 3000000;
    //                               ftdi: one its divisor cannot give); the rate is kept
    // \retval FT_IO_ERROR           as SetBitMode; sim: the baud fault
    FT_STATUS (*SetBaudRate)(Slot& slot, ULONG baud);

    // Sends length bytes to the port, in order after those written before; the contract
    // counts them all written with FT_OK. bytes is null only for length 0.
    // \retval FT_OK
    // \retval FT_IO_ERROR  the device has gone or failed; sim: the write fault, or the port
    //                      log could not take the bytes; ftdi: a transfer written before
    //                      failed, or this one could not be submitted
    FT_STATUS (*Write)(Slot& slot, const uint8_t* bytes, DWORD length);

    // The bytes received and still to send, and the events, of the connection probe; each
    // pointer is the contract's own, zeroed. sim: nothing is received or waits; ftdi: tx is
    // what is still under way to the chip.
    // \retval FT_OK
    // \retval FT_IO_ERROR  the device has gone (ftdi: the probe says so, this time or the
    //                      next), a write before failed (ftdi); sim: the status fault
    FT_STATUS (*GetStatus)(Slot& slot, DWORD* rx, DWORD* tx, DWORD* events);

    // Reads up to length bytes from the start of the EEPROM user area into data, *read the
    // bytes placed (data is null only for length 0).
    // \retval FT_OK
    // \retval FT_IO_ERROR               the device has gone or failed
    // \retval FT_EEPROM_READ_FAILED     the chip did not answer a read; sim: the EEPROM read
    //                                   fault, or its file could not be read
    // \retval FT_EEPROM_NOT_PRESENT     the device has no user area: a chip other than the
    //                                   FT232R/FT245R (as the FT-X), or sim: no EEPROM file
    // \retval FT_EEPROM_NOT_PROGRAMMED  the EEPROM image's string descriptors are damaged,
    //                                   so the user area cannot be placed
    FT_STATUS (*EeUaRead)(Slot& slot, uint8_t* data, DWORD length, DWORD* read);

    // Writes length bytes at the start of the user area and keeps the rest of it (and, on a
    // chip, the image's checksum valid); data is null only for length 0.
    // \retval FT_OK
    // \retval FT_INVALID_PARAMETER      more bytes than the user area holds
    // \retval FT_EEPROM_WRITE_FAILED    the chip refused a word, did not keep it or did not
    //                                   read it back (ftdi: what the write had sent is put
    //                                   back); sim: the EEPROM write fault, or a file error
    // \retval FT_EEPROM_READ_FAILED     ftdi: the image could not be read first
    // \retval FT_IO_ERROR, FT_EEPROM_NOT_PRESENT, FT_EEPROM_NOT_PROGRAMMED  as EeUaRead
    FT_STATUS (*EeUaWrite)(Slot& slot, const uint8_t* data, DWORD length);
};

// The simulated bus (sim_backend.cpp).
const Backend& SimBackend();
// Real chips over libftdi1 (ftdi_backend.cpp, its listing in ftdi_listing.cpp).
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
// unknown name gives a backend whose every call fails, whatever its arguments:
// FT_DEVICE_NOT_FOUND for listing and opening, FT_OTHER_ERROR for the handle calls; one line
// on standard error names it and the choices. Chosen at the first call, then kept.
const Backend& ActiveBackend();
// Forgets the choice (tests): the next call reads FTD2XX_BACKEND again, as a fresh process
// would, and says again what it says once. Handles of the previous backend become invalid
// for the new one.
void ReselectBackend();
// Makes that backend the choice (tests: one FTD2XX_BACKEND does not name), until the next
// ReselectBackend.
void SelectBackend(const Backend& backend);

}  // namespace ftd2xx
