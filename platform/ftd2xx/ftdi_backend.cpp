// The D2XX calls over libftdi1: real FTDI chips on the USB buses.
//
// libftdi1 is loaded at the first call (dlopen), so the library loads, and the simulated
// bus works, where it is missing (the 32-bit build has none); listing and opening then fail
// with FT_NOT_SUPPORTED. libusb-1.0 is reached through the same handle, so it is the copy
// libftdi1 itself uses.
//
// Devices: vendor 0x0403 with the product id of a chip that does asynchronous bit-bang on
// interface A, listed by bus number, then device address: the order in which a bus numbers
// its devices, which stays put until something is plugged or unplugged. At most 256 are
// listed, those that come first in that order. The listing reads the kernel's folder of USB
// devices (FTD2XX_USB_SYSFS, default /sys/bus/usb/devices; empty names none), which needs
// no access to the devices and no USB transfer: description and serial number are its
// copies of the device's strings (empty when the device has none). Only its regular files
// are read, never blocking. Without the folder, or where it holds no USB device at all (not
// even a root hub), the devices are listed through libusb, and where the kernel kept no
// copy of a string the device has, its string descriptor is read. An open finds the listed
// device in libusb by bus number and address, and asks it for its serial number (one
// control transfer) before claiming it: another board at that address is left alone.
//
// A count lists anew. The queries by place that follow it, and the opens by place, take
// the places of that count's listing from the kernel's folder, which is kept (its entries,
// as plain data): a place is its entry alone, as the entry shows it now (the board plugged
// in there again at a new address, or another one in its port), and no device once the
// entry shows none of ours. So the places stay those of the count until the next one, a
// caller's pass over them meets each board once, and an enumeration of n boards lists the
// folder once, not 2n + 1 times. Without such a count (or one through libusb), and past
// its places, each call lists anew.
//
// Said once per process on standard error, as libusb says nothing by default: that the USB
// listing failed, with libusb's reason, or that there is no USB to list (no kernel folder
// or none with a USB device in it, and libusb lists no device, not even a root hub: a
// container without USB); and for each board that the user may not open (libusb_open says
// LIBUSB_ERROR_ACCESS), which board it is and the remedy, once however often it is plugged
// in again (known by its serial number, else by its bus and port path).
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
// Statuses: FT_INVALID_HANDLE a handle that is not open; FT_DEVICE_NOT_FOUND no listed device
// with that serial number or description (or only entries where another board is found
// now), or no such index (a place whose entry shows no device of ours any more);
// FT_DEVICE_NOT_OPENED a listed device that cannot be opened (held
// by another process, no access to it, its serial number cannot be asked); FT_IO_ERROR the
// device failed under an open handle (a write's transfer fails at the next call) or refused
// a bit-mode or baud-rate request, or the listing itself failed; FT_INVALID_BAUD_RATE a rate
// the chip cannot divide; FT_EEPROM_READ_FAILED / FT_EEPROM_WRITE_FAILED an EEPROM request
// the chip refused; FT_EEPROM_NOT_PROGRAMMED an EEPROM image whose string descriptors are
// damaged; FT_EEPROM_NOT_PRESENT no user area: a chip other than FT232R/FT245R, whose user
// area this backend does not place (as the sim backend says of its FT-X); FT_NOT_SUPPORTED
// libftdi1 missing, or FT_LIST_ALL; FT_INSUFFICIENT_RESOURCES out of memory or handles;
// FT_INVALID_PARAMETER bad pointers, flags or sizes.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ftdi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "backend.h"
#include "ft232r_eeprom.h"
#include "ftdi_divisor.h"
#include "handle_table.h"
#include "printable.h"

namespace ftdi_backend {
namespace {

constexpr uint16_t kVendor = 0x0403;
// FT232R/FT245R (and the older BM/AM), FT2232C/D/H, FT4232H, FT232H, FT-X.
constexpr uint16_t kProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
constexpr size_t kMaxTextLength = 63;  // what a 64-byte listing buffer holds
constexpr size_t kMaxDevices = 256;    // of ours, on all buses together
// Vendor requests to the device, as ftdi.h's FTDI_DEVICE_OUT/IN_REQTYPE (whose enum
// arithmetic C++20 deprecates).
constexpr uint8_t kVendorOut = uint8_t{LIBUSB_REQUEST_TYPE_VENDOR} | uint8_t{LIBUSB_RECIPIENT_DEVICE} |
                               uint8_t{LIBUSB_ENDPOINT_OUT};
constexpr uint8_t kVendorIn = uint8_t{LIBUSB_REQUEST_TYPE_VENDOR} | uint8_t{LIBUSB_RECIPIENT_DEVICE} |
                              uint8_t{LIBUSB_ENDPOINT_IN};

// --- libftdi1 and its libusb, loaded at first use ---------------------------------------------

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

uint64_t NowMs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// --- What the user is told ----------------------------------------------------------------

// libusb's name for one of its error codes.
const char* UsbErrorName(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    }
    return "an unknown libusb error";
}

// What has been said, so that it is said once per process (libusb itself says nothing by
// default): the window that lists the controllers enumerates twice a second.
std::atomic<bool> g_listingFailureSaid{false};

// Without a listing no board is found.
void SayListingFailed(const char* call, int code) {
    if (g_listingFailureSaid.exchange(true, std::memory_order_relaxed)) return;
    std::fprintf(stderr, "ftd2xx: the USB listing failed: %s: %s (%d)\n", call, UsbErrorName(code), code);
}

// No kernel folder of USB devices (or one without any USB device in it), and libusb sees no
// device at all, where every machine with USB has its root hubs: nothing here can ever find
// a board. `why` says what is wrong with the folder.
std::atomic<bool> g_noUsbSaid{false};

void SayNoUsb(const char* folder, const char* why) {
    if (g_noUsbSaid.exchange(true, std::memory_order_relaxed)) return;
    char shown[2 * PATH_MAX];
    if (*folder)
        std::fprintf(stderr, "ftd2xx: no USB is visible here: %s: %s, and libusb lists no device, not even a root hub\n",
                     kelvane::PrintableInto(shown, sizeof shown, folder), why);
    else
        std::fprintf(stderr, "ftd2xx: no USB is visible here: libusb lists no device, not even a root hub\n");
}

// The boards without access named so far, each by what stays when it is plugged in again:
// "s" and its serial number, else "p" and its bus and port path ("1-2.4"). A table of fixed
// size, as nothing on the way from a D2XX call allocates; a board beyond it is not named.
constexpr size_t kNamedBoards = 256;
constexpr size_t kBoardKeySize = kMaxTextLength + 2;
std::mutex g_namedMu;
char g_named[kNamedBoards][kBoardKeySize];
size_t g_namedCount = 0;

// Whether the board of that key is named for the first time; it is then noted.
bool FirstNaming(const char* key) {
    std::lock_guard<std::mutex> lock(g_namedMu);
    for (size_t i = 0; i < g_namedCount; ++i)
        if (std::strcmp(g_named[i], key) == 0) return false;
    if (g_namedCount == kNamedBoards) return false;
    std::snprintf(g_named[g_namedCount++], kBoardKeySize, "%s", key);
    return true;
}

// A board the user may not open looks like one held by another program: say what it is
// and what to do, once per board (its key).
void SayNoAccess(const char* key, uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                 const char* serial) {
    if (!FirstNaming(key)) return;
    char shown[4 * kMaxTextLength + 1] = "";
    if (serial) kelvane::PrintableInto(shown, sizeof shown, serial);
    std::fprintf(stderr,
                 "ftd2xx: no access to the FTDI board on USB bus %03u device %03u (%04x:%04x%s%s): it cannot "
                 "be opened; install the udev rule 60-kelvane-ftdi.rules and join the group plugdev, "
                 "see \"Real controllers\" in the README\n",
                 bus, address, vendor, product, serial ? ", serial " : "", shown);
}

// --- Listing ----------------------------------------------------------------------------
//
// The kernel keeps what the listing needs of every USB device in sysfs, readable by every
// user and without a USB transfer: ids, bus number and address, and copies of the product
// and serial number strings. Only where it has none (no such folder, or a device whose
// strings it did not keep) are the devices listed through libusb and their string
// descriptors read, which needs access to each device.

constexpr const char* kKernelFolder = "/sys/bus/usb/devices";

const char* KernelFolder() {
    const char* folder = ::secure_getenv("FTD2XX_USB_SYSFS");
    return folder ? folder : kKernelFolder;
}

bool IsOurs(unsigned long vendor, unsigned long product) {
    return vendor == kVendor && std::find(std::begin(kProducts), std::end(kProducts), product) != std::end(kProducts);
}

using Text = char[kMaxTextLength + 1];

struct Device {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    // From the kernel's folder: the device's entry there, and the string indexes of its
    // device descriptor (-1 when the kernel did not show them).
    char entry[32] = {};
    int descriptionIndex = -1;
    int serialIndex = -1;
    libusb_device* dev = nullptr;  // listed through libusb, referenced while the listing lives
};

// The listing order: bus number, then device address (then the entry's name, which only a
// stale entry of the kernel's folder needs).
bool ListedBefore(const Device& a, const Device& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.address != b.address) return a.address < b.address;
    return std::strcmp(a.entry, b.entry) < 0;
}

// A device's entry in the kernel's folder: "<bus>-<port>[.<port>]...", not a root hub
// ("usb1") or an interface ("1-2:1.0").
bool IsDeviceEntry(const char* name) {
    const char* p = name;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p++ != '-') return false;
    for (;;) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') return true;
        if (*p++ != '.') return false;
    }
}

// A root hub's entry in the kernel's folder: "usb<bus>".
bool IsRootHub(const char* name) {
    if (std::strncmp(name, "usb", 3) != 0 || name[3] == '\0') return false;
    for (const char* p = name + 3; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Up to size bytes of one file of a device's entry; -1 when it has no such regular file.
// The kernel's attributes are regular files: anything else in a file's place (a FIFO, a
// device, a folder, a link) is neither opened nor read, so that it can neither hang the
// listing nor be touched by it. The entry itself may be a link, as the kernel's are.
ssize_t ReadEntryFile(int folder, const char* entry, const char* name, char* buf, size_t size) {
    char path[64];
    if (std::snprintf(path, sizeof path, "%s/%s", entry, name) >= static_cast<int>(sizeof path)) return -1;
    struct stat st;
    if (::fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Non-blocking and checked again once open, should the file change in between.
    const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return -1;
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = ::read(fd, buf, size);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    return n;
}

// A number the kernel shows as a line of text (base 16 for ids, 10 for bus and address).
bool ReadEntryNumber(int folder, const char* entry, const char* name, int base, unsigned long* value) {
    char text[16];
    ssize_t n = ReadEntryFile(folder, entry, name, text, sizeof text - 1);
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n <= 0) return false;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0' && *value <= 0xFFFF;
}

// The kernel's copy of a string (UTF-8), as the device's ASCII reading of it gives it: each
// UTF-16 code unit beyond ASCII becomes '?'.
void AsciiOf(const char* utf8, size_t length, Text& text) {
    size_t n = 0;
    for (size_t i = 0; i < length && n < kMaxTextLength && utf8[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            text[n++] = static_cast<char>(c);
        } else if (c >= 0xC0) {  // a lead byte; continuation bytes belong to it
            text[n++] = '?';
            if (c >= 0xF0 && n < kMaxTextLength) text[n++] = '?';  // a surrogate pair
        }
    }
    text[n] = '\0';
}

// The ids, bus number and address of the device at a device entry of the kernel's folder;
// false when it shows none of ours (or goes away as we read it).
bool ReadIds(int folder, const char* entry, Device* d) {
    unsigned long vendor, product, bus, address;
    if (!ReadEntryNumber(folder, entry, "idVendor", 16, &vendor) ||
        !ReadEntryNumber(folder, entry, "idProduct", 16, &product) || !IsOurs(vendor, product) ||
        !ReadEntryNumber(folder, entry, "busnum", 10, &bus) ||
        !ReadEntryNumber(folder, entry, "devnum", 10, &address) || bus > 255 || address > 255)
        return false;
    d->bus = static_cast<uint8_t>(bus);
    d->address = static_cast<uint8_t>(address);
    d->vendor = static_cast<uint16_t>(vendor);
    d->product = static_cast<uint16_t>(product);
    return true;
}

// The string indexes of the device descriptor that the entry shows, where it shows one.
void ReadStringIndexes(int folder, Device* d) {
    unsigned char descriptor[LIBUSB_DT_DEVICE_SIZE];
    d->descriptionIndex = d->serialIndex = -1;
    if (ReadEntryFile(folder, d->entry, "descriptors", reinterpret_cast<char*>(descriptor), sizeof descriptor) ==
        static_cast<ssize_t>(sizeof descriptor)) {
        d->descriptionIndex = descriptor[15];  // iProduct
        d->serialIndex = descriptor[16];       // iSerialNumber
    }
}

// The last count's listing from the kernel's folder, for the queries and opens by place
// that follow it. Of fixed size and nothing to destroy, as nothing on the way from a D2XX
// call allocates and the end of the process may come while another thread lists.
struct KeptListing {
    std::mutex mu;
    uint64_t listings = 0;  // begun so far: the kept one is the latest count's to begin
    uint64_t kept = 0;      // which of them is kept
    bool taken = false;     // false: the last count was not listed from a kernel's folder
    char folder[PATH_MAX] = {};
    size_t count = 0;
    Device devices[kMaxDevices];  // listed from the folder: none refers to a libusb device
};
constinit KeptListing g_kept;
static_assert(std::is_trivially_destructible_v<KeptListing>);

// The FTDI devices in listing order, from the kernel's folder (FTD2XX_USB_SYSFS, default
// /sys/bus/usb/devices) or, without it, from libusb. A folder without any USB device in it,
// not even a root hub, is not the kernel's list of a machine with USB, and counts as none.
// Devices are found in the libusb context given, or in one of the listing's own, made when
// first needed. Nothing on the way from a D2XX call to libftdi1 allocates, so no exception
// can leave a context or a device list behind.
class Listing {
public:
    // Every device, listed anew.
    Listing(const Api& api, libusb_context* ctx) : api_(api), ctx_(ctx) { List(); }
    // The device at a place of the last count's listing from the kernel's folder: its entry
    // alone, as it is now, and no device when it shows none of ours any more. Without such
    // a listing of this folder, or past its places, every device listed anew. `at`: where
    // that place is in devices (count when it holds none).
    Listing(const Api& api, libusb_context* ctx, size_t place) : api_(api), ctx_(ctx) {
        if (FromKept(place)) return;
        List();
        at = std::min(place, count);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (kernel_)
            ::closedir(kernel_);
        else if (folder_ >= 0)
            ::close(folder_);
        if (list_) api_.libusb_free_device_list(list_, 1);
        if (ownCtx_) api_.libusb_exit(ctx_);
    }

    FT_STATUS status = FT_OK;  // FT_IO_ERROR: the listing failed (said on standard error)
    Device devices[kMaxDevices];
    size_t count = 0;
    size_t at = 0;

    // Keeps this listing, a count's, for the queries and opens by place that follow, unless
    // a count that began later has been kept. One that did not come from a kernel's folder
    // leaves those to list anew.
    void Keep() const {
        std::lock_guard<std::mutex> lock(g_kept.mu);
        if (begun_ < g_kept.kept) return;
        g_kept.kept = begun_;
        const size_t length = std::strlen(folderName_);
        g_kept.taken = kernel_ && status == FT_OK && length < sizeof g_kept.folder;
        if (!g_kept.taken) return;
        std::memcpy(g_kept.folder, folderName_, length + 1);
        g_kept.count = count;
        std::copy(devices, devices + count, g_kept.devices);
    }

    // The description or serial number of devices[i], cut to what a listing buffer holds:
    // the kernel's copy, else the device's string descriptor (empty when it has none).
    FT_STATUS Read(size_t i, bool serial, Text& text) {
        const Device& d = devices[i];
        if (!d.dev) {
            if (KernelText(d, serial, text)) return FT_OK;
            if ((serial ? d.serialIndex : d.descriptionIndex) == 0) {
                text[0] = '\0';
                return FT_OK;
            }
        }
        FT_STATUS st;
        libusb_device* dev = UsbDevice(i, &st);
        return dev ? ReadDescriptor(i, dev, serial, text) : st;
    }

    // The libusb device of devices[i], or null: FT_DEVICE_NOT_FOUND when it has gone since,
    // FT_IO_ERROR when libusb cannot list.
    libusb_device* UsbDevice(size_t i, FT_STATUS* st) {
        const Device& d = devices[i];
        if (d.dev) return d.dev;
        *st = ListUsb();
        if (*st != FT_OK) return nullptr;
        for (ssize_t k = 0; k < listed_; ++k) {
            libusb_device_descriptor desc;
            if (api_.libusb_get_bus_number(list_[k]) == d.bus &&
                api_.libusb_get_device_address(list_[k]) == d.address &&
                api_.libusb_get_device_descriptor(list_[k], &desc) == 0 && desc.idVendor == d.vendor &&
                desc.idProduct == d.product)
                return list_[k];
        }
        *st = FT_DEVICE_NOT_FOUND;
        return nullptr;
    }

    // Says once per board that the user may not open devices[i]. The board is known by its
    // serial number where the kernel kept it (without access the device cannot be asked),
    // else by its bus and port path: neither changes when it is plugged in again, as its
    // address does.
    void SayNoAccessTo(size_t i) {
        const Device& d = devices[i];
        Text serial;
        const bool known = !d.dev && KernelText(d, true, serial) && serial[0] != '\0';
        char key[kBoardKeySize];
        if (known)
            std::snprintf(key, sizeof key, "s%s", serial);
        else if (!d.dev)
            std::snprintf(key, sizeof key, "p%s", d.entry);  // the entry's name is the path
        else
            PortPath(d, key, sizeof key);
        SayNoAccess(key, d.bus, d.address, d.vendor, d.product, known ? serial : nullptr);
    }

private:
    void List() {
        {
            std::lock_guard<std::mutex> lock(g_kept.mu);
            begun_ = ++g_kept.listings;
        }
        folderName_ = KernelFolder();
        kernel_ = ::opendir(folderName_);
        const char* why = kernel_ ? nullptr : std::strerror(errno);
        if (kernel_ && !ReadKernel()) {
            ::closedir(kernel_);
            kernel_ = nullptr;
            why = "no USB device in it";
        }
        if (kernel_) {
            folder_ = ::dirfd(kernel_);
        } else {
            ReadUsb();
            if (status == FT_OK && listed_ == 0) SayNoUsb(folderName_, why);
        }
        std::sort(devices, devices + count, ListedBefore);
    }

    // The device at a place of the kept listing, read from its entry; false when there is
    // no such place.
    bool FromKept(size_t place) {
        folderName_ = KernelFolder();
        Device d;
        {
            std::lock_guard<std::mutex> lock(g_kept.mu);
            if (!g_kept.taken || place >= g_kept.count || std::strcmp(g_kept.folder, folderName_) != 0)
                return false;
            d = g_kept.devices[place];
        }
        folder_ = ::open(folderName_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return false;  // the folder has gone: listed anew, through libusb
        if (ReadIds(folder_, d.entry, &d)) {
            ReadStringIndexes(folder_, &d);
            devices[count++] = d;
        }
        return true;
    }

    // Where a device found goes: the next free place or, when the listing is full, the place
    // of the last one in listing order if the new one comes before it; null when it does
    // not. So the lowest bus numbers and addresses stay, in whatever order they are found.
    Device* Place(const Device& found) {
        if (count < kMaxDevices) return &devices[count++];
        Device* last = std::max_element(devices, devices + count, ListedBefore);
        return ListedBefore(found, *last) ? last : nullptr;
    }

    // False when the folder holds no USB device at all, not even a root hub.
    bool ReadKernel() {
        const int folder = ::dirfd(kernel_);
        bool usb = false;
        while (const dirent* e = ::readdir(kernel_)) {
            if (IsRootHub(e->d_name)) usb = true;
            if (!IsDeviceEntry(e->d_name)) continue;
            usb = true;
            if (std::strlen(e->d_name) >= sizeof Device::entry) continue;
            Device d;
            // A device going away as we read it is skipped.
            if (!ReadIds(folder, e->d_name, &d)) continue;
            std::memcpy(d.entry, e->d_name, std::strlen(e->d_name) + 1);
            Device* place = Place(d);
            if (!place) continue;
            ReadStringIndexes(folder, &d);
            *place = d;
        }
        return usb;
    }

    void ReadUsb() {
        status = ListUsb();
        for (ssize_t k = 0; k < listed_; ++k) {
            libusb_device_descriptor desc;
            if (api_.libusb_get_device_descriptor(list_[k], &desc) != 0 || !IsOurs(desc.idVendor, desc.idProduct))
                continue;
            Device d;
            d.bus = api_.libusb_get_bus_number(list_[k]);
            d.address = api_.libusb_get_device_address(list_[k]);
            d.vendor = desc.idVendor;
            d.product = desc.idProduct;
            d.dev = list_[k];
            if (Device* place = Place(d)) *place = d;
        }
    }

    // "p<bus>-<port>[.<port>]..." of a device listed through libusb, as the kernel names its
    // entry; bus and address when libusb cannot tell the ports.
    void PortPath(const Device& d, char* key, size_t size) const {
        uint8_t ports[8];
        const int n = api_.libusb_get_port_numbers(d.dev, ports, sizeof ports);
        if (n <= 0) {
            std::snprintf(key, size, "a%u.%u", d.bus, d.address);
            return;
        }
        int at = std::snprintf(key, size, "p%u", d.bus);
        for (int k = 0; k < n && at > 0 && static_cast<size_t>(at) < size; ++k)
            at += std::snprintf(key + at, size - static_cast<size_t>(at), "%c%u", k == 0 ? '-' : '.', ports[k]);
    }

    // The libusb device list, made once.
    FT_STATUS ListUsb() {
        if (list_ || usbFailed_) return usbFailed_ ? FT_IO_ERROR : FT_OK;
        usbFailed_ = true;
        if (!ctx_) {
            const int r = api_.libusb_init(&ctx_);
            if (r != 0) {
                ctx_ = nullptr;
                SayListingFailed("libusb_init", r);
                return FT_IO_ERROR;
            }
            ownCtx_ = true;
        }
        const ssize_t n = api_.libusb_get_device_list(ctx_, &list_);
        if (n < 0) {
            list_ = nullptr;
            SayListingFailed("libusb_get_device_list", static_cast<int>(n));
            return FT_IO_ERROR;
        }
        listed_ = n;
        usbFailed_ = false;
        return FT_OK;
    }

    // The kernel's copy of a string of the device; false when it has none.
    bool KernelText(const Device& d, bool serial, Text& text) const {
        char utf8[4 * kMaxTextLength + 1];
        ssize_t n = ReadEntryFile(folder_, d.entry, serial ? "serial" : "product", utf8, sizeof utf8);
        if (n < 0) return false;
        if (n > 0 && utf8[n - 1] == '\n') --n;
        AsciiOf(utf8, static_cast<size_t>(n), text);
        return true;
    }

    // A string descriptor of devices[i], read from the device.
    FT_STATUS ReadDescriptor(size_t i, libusb_device* dev, bool serial, Text& text) {
        text[0] = '\0';
        libusb_device_descriptor desc;
        if (api_.libusb_get_device_descriptor(dev, &desc) != 0) return FT_IO_ERROR;
        const uint8_t index = serial ? desc.iSerialNumber : desc.iProduct;
        if (index == 0) return FT_OK;  // the device has none
        libusb_device_handle* h = nullptr;
        int r = api_.libusb_open(dev, &h);
        if (r != 0) {
            if (r == LIBUSB_ERROR_NO_DEVICE) return FT_DEVICE_NOT_FOUND;
            if (r != LIBUSB_ERROR_ACCESS) return FT_IO_ERROR;
            SayNoAccessTo(i);
            return FT_DEVICE_NOT_OPENED;
        }
        unsigned char buf[256];
        r = api_.libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
        api_.libusb_close(h);
        if (r < 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
        const size_t n = std::min({static_cast<size_t>(r), sizeof buf, kMaxTextLength});
        const size_t length = ::strnlen(reinterpret_cast<const char*>(buf), n);
        std::memcpy(text, buf, length);
        text[length] = '\0';
        return FT_OK;
    }

    const Api& api_;
    libusb_context* ctx_;
    bool ownCtx_ = false;
    const char* folderName_ = nullptr;
    DIR* kernel_ = nullptr;  // the kernel's folder as listed anew
    int folder_ = -1;        // the kernel's folder, where the devices' files are read
    uint64_t begun_ = 0;     // which listing this is, of those begun
    libusb_device** list_ = nullptr;
    ssize_t listed_ = 0;
    bool usbFailed_ = false;
};

FT_STATUS FtdiListDevices(PVOID pArg1, PVOID pArg2, DWORD flags) {
    const bool number = (flags & FT_LIST_NUMBER_ONLY) != 0;
    const DWORD what = flags & ~FT_LIST_BY_INDEX;
    if (number) {
        if (!pArg1) return FT_INVALID_PARAMETER;
    } else if (flags & FT_LIST_BY_INDEX) {
        if ((what != FT_OPEN_BY_SERIAL_NUMBER && what != FT_OPEN_BY_DESCRIPTION) || !pArg2)
            return FT_INVALID_PARAMETER;
    } else {
        return (flags & FT_LIST_ALL) ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER;
    }
    const Api* api = LoadApi();
    if (!api) return FT_NOT_SUPPORTED;

    if (number) {
        Listing listing(*api, nullptr);
        listing.Keep();
        if (listing.status != FT_OK) return listing.status;
        *static_cast<DWORD*>(pArg1) = static_cast<DWORD>(listing.count);
        return FT_OK;
    }
    Listing listing(*api, nullptr, static_cast<DWORD>(reinterpret_cast<uintptr_t>(pArg1)));
    if (listing.status != FT_OK) return listing.status;
    if (listing.at >= listing.count) return FT_DEVICE_NOT_FOUND;
    Text text;
    const FT_STATUS st = listing.Read(listing.at, what == FT_OPEN_BY_SERIAL_NUMBER, text);
    if (st == FT_OK) std::memcpy(pArg2, text, std::strlen(text) + 1);
    return st;
}

// Opens a listed device in the handle's context: detaches the kernel's serial driver,
// claims interface A, resets the chip.
FT_STATUS OpenDevice(const Api& api, ftdi_context* ftdi, Listing& listing, size_t i, libusb_device* dev) {
    constexpr int kLibusbOpenFailed = -4;  // all that libftdi1 says; libusb tells why
    const int r = api.ftdi_usb_open_dev(ftdi, dev);
    if (r == 0) return FT_OK;
    if (r == kLibusbOpenFailed) {
        libusb_device_handle* h = nullptr;
        const int why = api.libusb_open(dev, &h);
        if (why == 0)
            api.libusb_close(h);
        else if (why == LIBUSB_ERROR_ACCESS)
            listing.SayNoAccessTo(i);
    }
    return FT_DEVICE_NOT_OPENED;
}

// A string descriptor of an open device in one request, in US English, where FTDI chips
// keep their strings; read as the listing reads strings, with '?' for each UTF-16 code unit
// beyond ASCII. 0, or libusb's error.
int AskString(const Api& api, libusb_device_handle* h, uint8_t index, int timeoutMs, Text& text) {
    constexpr uint8_t kStandardIn = uint8_t{LIBUSB_ENDPOINT_IN} | uint8_t{LIBUSB_REQUEST_TYPE_STANDARD} |
                                    uint8_t{LIBUSB_RECIPIENT_DEVICE};
    constexpr uint16_t kUsEnglish = 0x0409;
    unsigned char buf[255];
    const int r = api.libusb_control_transfer(h, kStandardIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), kUsEnglish, buf,
                                              sizeof buf, static_cast<unsigned>(std::max(timeoutMs, 0)));
    if (r < 0) return r;
    if (r < 2 || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
    const int end = std::min<int>(r, buf[0]);
    size_t n = 0;
    for (int k = 2; k + 1 < end && n < kMaxTextLength; k += 2)
        text[n++] = buf[k + 1] == 0 && buf[k] < 0x80 ? static_cast<char>(buf[k]) : '?';
    text[n] = '\0';
    return 0;
}

// Whether dev, the device at the bus number and address of listing entry i, is the board
// listed there: its serial number (for a board without one, its description), asked of the
// device in one request, against the listing's. An entry of the kernel's folder can be
// stale, and an address is given again once its board has gone. Asked on a handle of its
// own, before libftdi1 claims and resets the device, so that another board found there is
// left alone. `serial`: the listing's, when already read. FT_DEVICE_NOT_FOUND another board,
// or gone; FT_DEVICE_NOT_OPENED it cannot be asked (without access: said).
FT_STATUS IsListedBoard(const Api& api, Listing& listing, size_t i, libusb_device* dev, const char* serial,
                        int timeoutMs) {
    Text listed;
    if (serial) {
        std::memcpy(listed, serial, std::strlen(serial) + 1);
    } else {
        const FT_STATUS st = listing.Read(i, true, listed);
        if (st != FT_OK) return st;
    }
    libusb_device_descriptor desc;
    if (api.libusb_get_device_descriptor(dev, &desc) != 0) return FT_IO_ERROR;
    uint8_t index = desc.iSerialNumber;
    if (index == 0) {
        if (listed[0] != '\0') return FT_DEVICE_NOT_FOUND;
        const FT_STATUS st = listing.Read(i, false, listed);
        if (st != FT_OK) return st;
        index = desc.iProduct;
        if (index == 0) return listed[0] == '\0' ? FT_OK : FT_DEVICE_NOT_FOUND;
    }
    libusb_device_handle* h = nullptr;
    int r = api.libusb_open(dev, &h);
    if (r == LIBUSB_ERROR_ACCESS) listing.SayNoAccessTo(i);
    if (r != 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    Text held;
    r = AskString(api, h, index, timeoutMs, held);
    api.libusb_close(h);
    if (r != 0) return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    return std::strcmp(held, listed) == 0 ? FT_OK : FT_DEVICE_NOT_FOUND;
}

// Opens the first listed device with that serial number (or description) that is the board
// listed, found in the handle's own libusb context, whose events serve its transfers, by bus
// number and address.
FT_STATUS OpenListed(const Api& api, ftdi_context* ftdi, bool bySerial, const char* key) {
    Listing listing(api, ftdi->usb_ctx);
    if (listing.status != FT_OK) return listing.status;
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (size_t i = 0; i < listing.count; ++i) {
        Text text;
        FT_STATUS st = listing.Read(i, bySerial, text);
        if (st == FT_DEVICE_NOT_OPENED) status = st;  // it might have been this one
        if (st != FT_OK || std::strcmp(text, key) != 0) continue;
        libusb_device* dev = listing.UsbDevice(i, &st);
        if (dev) st = IsListedBoard(api, listing, i, dev, bySerial ? text : nullptr, ftdi->usb_read_timeout);
        if (st == FT_DEVICE_NOT_FOUND) continue;  // a stale entry: a later one may be the board
        return st == FT_OK ? OpenDevice(api, ftdi, listing, i, dev) : st;
    }
    return status;
}

// Opens the device at that place of the listing when it is the board listed there, as
// OpenListed opens one it found.
FT_STATUS OpenListedAt(const Api& api, ftdi_context* ftdi, size_t place) {
    Listing listing(api, ftdi->usb_ctx, place);
    if (listing.status != FT_OK) return listing.status;
    const size_t index = listing.at;
    if (index >= listing.count) return FT_DEVICE_NOT_FOUND;
    FT_STATUS st;
    libusb_device* dev = listing.UsbDevice(index, &st);
    if (dev) st = IsListedBoard(api, listing, index, dev, nullptr, ftdi->usb_read_timeout);
    return st == FT_OK ? OpenDevice(api, ftdi, listing, index, dev) : st;
}

// Whether libusb starts; when it does not, that is said.
bool UsbStarts(const Api& api) {
    libusb_context* ctx = nullptr;
    const int r = api.libusb_init(&ctx);
    if (r != 0) {
        SayListingFailed("libusb_init", r);
        return false;
    }
    api.libusb_exit(ctx);
    return true;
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

using HandleRef = ftd2xx::HandleTable<Slot>::Ref;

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

// A handle on the listed device that `openListed` opens in a fresh context of libftdi1.
template <class OpenListedFn>
FT_STATUS OpenHandle(const Api* api, OpenListedFn openListed, FT_HANDLE* pHandle) {
    ftdi_context* ftdi = api->ftdi_new();
    if (!ftdi) return UsbStarts(*api) ? FT_INSUFFICIENT_RESOURCES : FT_IO_ERROR;
    api->ftdi_set_interface(ftdi, INTERFACE_A);
    const FT_STATUS status = openListed(ftdi);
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
    *pHandle = reinterpret_cast<FT_HANDLE>(s->cookie);
    return FT_OK;
}

FT_STATUS FtdiOpenEx(PVOID pArg1, DWORD flags, FT_HANDLE* pHandle) {
    if (!pHandle) return FT_INVALID_PARAMETER;
    *pHandle = nullptr;
    if (!pArg1 || (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION))
        return FT_INVALID_PARAMETER;
    const Api* api = LoadApi();
    if (!api) return FT_NOT_SUPPORTED;
    const char* key = static_cast<const char*>(pArg1);
    return OpenHandle(
        api, [&](ftdi_context* ftdi) { return OpenListed(*api, ftdi, flags == FT_OPEN_BY_SERIAL_NUMBER, key); },
        pHandle);
}

FT_STATUS FtdiOpen(int index, FT_HANDLE* pHandle) {
    if (!pHandle) return FT_INVALID_PARAMETER;
    *pHandle = nullptr;
    const Api* api = LoadApi();
    if (!api) return FT_NOT_SUPPORTED;
    if (index < 0) return FT_DEVICE_NOT_FOUND;
    return OpenHandle(
        api, [&](ftdi_context* ftdi) { return OpenListedAt(*api, ftdi, static_cast<size_t>(index)); }, pHandle);
}

FT_STATUS FtdiClose(FT_HANDLE h) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    FT_STATUS status = FT_OK;
    if (ref->ftdi) {
        // The bytes written last (a release of every winding, say) still reach the chip.
        if (!WaitUntilBusyAtMost(*ref, 0)) status = FT_IO_ERROR;
        Release(*ref);  // cancels a probe still under way
    }
    ref->cookie = 0;
    return status;
}

// A vendor request without data on the handle's device; FT_IO_ERROR when it fails, the
// handle released when the device has gone.
FT_STATUS Request(Slot& s, uint8_t request, uint16_t value, uint16_t index) {
    return Ask(s, kVendorOut, request, value, index, nullptr, 0) >= 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FtdiSetBitMode(FT_HANDLE h, UCHAR mask, UCHAR mode) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    // Port bytes written before the change go out under the old mode.
    if (!ref->ftdi || !WaitUntilBusyAtMost(*ref, 0)) return FT_IO_ERROR;
    return ref->api->ftdi_set_bitmode(ref->ftdi, mask, mode) == 0 ? FT_OK : FT_IO_ERROR;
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

FT_STATUS FtdiSetBaudRate(FT_HANDLE h, ULONG baud) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    if (!ref->ftdi) return FT_IO_ERROR;
    const int type = ref->ftdi->type;
    // Sent as the vendor's driver codes the rate, in bit-bang mode too (ftdi_divisor.h).
    const auto divisor = ftdi_baud::ForRate(ClockOf(type), InterfaceInIndex(type) ? ref->ftdi->index : 0, baud);
    if (!divisor) return FT_INVALID_BAUD_RATE;
    if (!WaitUntilBusyAtMost(*ref, 0)) return FT_IO_ERROR;
    const FT_STATUS st = Request(*ref, SIO_SET_BAUDRATE_REQUEST, divisor->value, divisor->index);
    if (st == FT_OK) ref->ftdi->baudrate = static_cast<int>(baud);
    return st;
}

FT_STATUS FtdiWrite(FT_HANDLE h, LPVOID buffer, DWORD length, LPDWORD written) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    if (written) *written = 0;
    if (!buffer && length) return FT_INVALID_PARAMETER;
    Slot& s = *ref;
    if (!s.ftdi || !Reap(s, 0)) return FT_IO_ERROR;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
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
    if (written) *written = length;
    return FT_OK;
}

FT_STATUS FtdiGetStatus(FT_HANDLE h, DWORD* rx, DWORD* tx, DWORD* events) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    Slot& s = *ref;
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
    DWORD queued = 0;
    for (unsigned i = 0; i < s.busy; ++i) queued += static_cast<DWORD>(s.ring[(s.first + i) % kTransfers].usb->length);
    if (rx) *rx = 0;  // nothing is read in bit-bang output
    if (tx) *tx = queued;
    if (events) *events = 0;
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

FT_STATUS FtdiEeUaRead(FT_HANDLE h, PUCHAR data, DWORD length, LPDWORD read) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    if (read) *read = 0;
    if (!data && length) return FT_INVALID_PARAMETER;
    ft232r::UserArea area;
    const FT_STATUS st = FindUserArea(*ref, &area);
    if (st != FT_OK) return st;
    const size_t n = std::min<size_t>(length, area.size);
    if (n) std::memcpy(data, ref->image.data() + area.offset, n);
    if (read) *read = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FtdiEeUaWrite(FT_HANDLE h, PUCHAR data, DWORD length) {
    HandleRef ref(h);
    if (!ref) return FT_INVALID_HANDLE;
    if (!data && length) return FT_INVALID_PARAMETER;
    Slot& s = *ref;
    ft232r::UserArea area;
    const FT_STATUS st = FindUserArea(s, &area);
    if (st != FT_OK) return st;
    if (length > area.size) return FT_INVALID_PARAMETER;  // larger than the user area
    ft232r::Image wanted = s.image;
    if (!ft232r::WriteUserArea(&wanted, data, length)) return FT_EEPROM_NOT_PROGRAMMED;
    return wanted == s.image ? FT_STATUS{FT_OK} : WriteImage(s, wanted);
}

const ftd2xx::Backend kFtdi = {"ftdi",         FtdiListDevices, FtdiOpenEx, FtdiClose,
                               FtdiSetBitMode, FtdiSetBaudRate, FtdiWrite,  FtdiGetStatus,
                               FtdiEeUaRead,   FtdiEeUaWrite,   FtdiOpen};

}  // namespace
}  // namespace ftdi_backend

const ftd2xx::Backend& ftd2xx::FtdiBackend() { return ftdi_backend::kFtdi; }

void ftd2xx::ForgetFtdiReports() {
    ftdi_backend::g_listingFailureSaid.store(false, std::memory_order_relaxed);
    ftdi_backend::g_noUsbSaid.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(ftdi_backend::g_namedMu);
    ftdi_backend::g_namedCount = 0;
}
