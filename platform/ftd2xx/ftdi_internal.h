// What the ftdi backend's calls (ftdi_backend.cpp) and its listing (ftdi_listing.cpp) share.
//
// Both reach libftdi1 and its libusb through Api, the table of the calls they make, loaded
// at run time (LoadApi): the library itself loads, and the simulated bus works, where
// libftdi1 is missing. The listing gives the calls what an open needs of it: a board found
// at a key or a place, checked to be the board listed there, and opened in the context of
// the handle to be.
#pragma once

#include <libusb.h>

#include <ftdi.h>

#include <cstddef>

#include "backend.h"

namespace ftdi_backend {

#define KELVANE_FTDI_CALLS(X)                                                                 \
    X(ftdi_new) X(ftdi_free) X(ftdi_set_interface) X(ftdi_usb_open_dev) X(ftdi_usb_close)   \
    X(ftdi_set_bitmode) X(libusb_init) X(libusb_exit)                                       \
    X(libusb_get_device_list) X(libusb_free_device_list) X(libusb_get_device_descriptor)    \
    X(libusb_get_bus_number) X(libusb_get_device_address) X(libusb_get_port_numbers)        \
    X(libusb_open) X(libusb_close)                                                          \
    X(libusb_get_string_descriptor_ascii) X(libusb_control_transfer)                        \
    X(libusb_alloc_transfer) X(libusb_free_transfer) X(libusb_submit_transfer)              \
    X(libusb_cancel_transfer) X(libusb_handle_events_timeout_completed)

struct Api {
#define KELVANE_FTDI_MEMBER(name) decltype(&::name) name = nullptr;
    KELVANE_FTDI_CALLS(KELVANE_FTDI_MEMBER)
#undef KELVANE_FTDI_MEMBER
};

// The calls, or null when libftdi1 cannot be loaded (said once on standard error, since
// nothing else would tell a user why no board is found).
const Api* LoadApi();

// The number of boards listed now (a count: the places that follow are its). FT_IO_ERROR
// when the USB cannot be listed.
FT_STATUS CountListed(const Api& api, DWORD* count);
// The serial number or the description of the board at a place, as TextAt gives it
// (backend.h).
FT_STATUS ListedText(const Api& api, size_t place, bool serial, ftd2xx::Text& text);
// Opens, in the handle's context ftdi, the first listed board with that serial number (or
// description), or the board at a place, when it is the board listed there: detaches the
// kernel's serial driver, claims interface A, resets the chip. Statuses as OpenByKey's and
// OpenAt's (backend.h).
FT_STATUS OpenListed(const Api& api, ftdi_context* ftdi, bool bySerial, const char* key);
FT_STATUS OpenListedAt(const Api& api, ftdi_context* ftdi, size_t place);
// Whether libusb starts; when it does not, that is said once, as a failed listing is.
bool UsbStarts(const Api& api);

}  // namespace ftdi_backend
