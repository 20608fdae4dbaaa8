// Control side of the simulated USB bus behind ftd2xx.h.
//
// The bus is a folder shared by every process of the user:
//
//   <bus>/c-<id>/           one plugged (or unplugged) controller
//       description         USB description, raw text
//       serial              USB serial number, raw text
//       eeprom              the EEPROM user area (its size is the area's size, at least 64)
//       chip                only for a controller that is also a USB device: its chip type
//                           ("ft232r", "ft230x"); without it the controller exists for the
//                           sim backend only
//       manufacturer        chip-typed: the USB manufacturer string, raw text
//       eeprom-image        FT232R, in place of "eeprom": the chip's EEPROM words (128
//                           bytes, laid out as ft232r_eeprom.h says), holding the three
//                           strings and the user area with its checksum (an FT230X has
//                           neither file: no user area)
//       state               small shared record, mapped by every process: plug generation,
//                           present flag, fault switches, last bit mode and baud rate,
//                           listing position; for the USB side the last baud divisor and
//                           latency timer as requested, the frame-pace and EEPROM-write
//                           switches and the counts of control requests
//       lock                byte <generation> carries the exclusive-open lock (OFD lock);
//                           its first 16 bytes, the inode and size of the log its last
//                           holder left whole
//       log                 the port log: per FT_Write a little-endian u64 time (ns,
//                           CLOCK_MONOTONIC), a u32 length and the bytes; whole records
//                           only (a write cut short is cut off again, a crash's torn one by
//                           the next writer). Bounded: a write that takes it to its limit
//                           (SetLogLimit) makes it log.1, over the log.1 before, and a new
//                           log begins; readers read both
//       log.1               the older part of the port log that the last rotation kept
//   <bus>/fault-list        present: the count query of FT_ListDevices fails
//   <bus>/usb-devices/      the chip-typed controllers as a USB host's kernel lists them
//                           (UsbSysfsPath())
//   <bus>/usb-address       the last USB device address given; its lock orders the plugs
//
// The bus folder is FTSIM_BUS, else $XDG_RUNTIME_DIR/ftsim-bus (an absolute one), else
// /tmp/ftsim-bus-<uid>; it is created on demand. SetBusPath() overrides that for the whole
// process. A default folder (not one the user named) must then be a real folder of the
// user's own with mode 0700: one made by another user (in /tmp, first), a link, or one
// others may use is refused, since whoever controls it chooses what is driven and where the
// writes go. On a refused folder the control functions fail saying why (UsableBus), and the
// D2XX calls list and open nothing, said once on standard error. In any bus folder, its
// files are opened without following links, in controller folders that are no links, and
// only as regular files (no FIFO or device; none written to that has a second hard link);
// a state file must be exactly a state record's size.
//
// A controller is named by its id: its serial number unless Plug() was given another one
// (so that two controllers with the same serial number can be plugged side by side).
//
// What the D2XX calls see:
//   - FT_ListDevices lists the present controllers ordered by their position key (then id).
//     Folders with a missing or damaged state, description or serial file are skipped.
//   - FT_OpenEx finds the first listed controller with that serial number (flag 1) or
//     description (flag 2) and takes its lock for the current plug generation. A second open,
//     from this or any other process, fails with FT_DEVICE_NOT_OPENED until the holder closes
//     (or exits). Unplug makes every handle of that controller fail with FT_IO_ERROR;
//     Replug starts a new generation, so a new open succeeds although the old handle was
//     never closed.
//   - Statuses: FT_INVALID_HANDLE a handle that is not open (closed, garbage);
//     FT_DEVICE_NOT_FOUND no such listed controller; FT_DEVICE_NOT_OPENED present but cannot
//     be opened (held, open or access fault); FT_IO_ERROR the controller is gone under an
//     open handle, or a fault switch of list, description, serial, bitmode, baud, write or
//     status is on;
//     FT_EEPROM_READ_FAILED / FT_EEPROM_WRITE_FAILED the eeread / eewrite switch;
//     FT_EEPROM_NOT_PRESENT no user area file (or no EEPROM image), FT_EEPROM_NOT_PROGRAMMED
//     an image whose string layout is damaged; FT_INVALID_BAUD_RATE a rate of 0 or above
//     3000000; FT_INVALID_PARAMETER bad pointers, flags or sizes (the count and status
//     outputs of FT_Write, FT_GetStatus and FT_EE_UARead may be NULL).
//   - The EEPROM user area of a chip-typed controller is the one inside its image: its size
//     is what the strings leave, and a write there reseals the image's checksum. So the sim
//     backend and a USB host that reads the EEPROM words see the same bytes.
//
// Every function here is thread-safe and reports failure by its result, never by an
// exception (with a message in *error when error is not null).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ft232r_eeprom.h"
#include "portlog.h"

namespace ftsim {

// The calls a fault switch can make fail.
enum class Call : uint8_t {
    List,         // FT_ListDevices count query (while this controller is present)
    Description,  // FT_ListDevices by index, description of this controller
    Serial,       // FT_ListDevices by index, serial number of this controller
    Open,         // FT_OpenEx
    BitMode,      // FT_SetBitMode
    Baud,         // FT_SetBaudRate
    EeRead,       // FT_EE_UARead
    EeWrite,      // FT_EE_UAWrite
    Write,        // FT_Write (nothing reaches the log)
    Status,       // FT_GetStatus
    Access,       // FT_OpenEx as for a user without access to the device: fails as with
                  // Open; over USB, opening the device is refused (not only the claim)
};
inline constexpr int kCallCount = 11;
inline constexpr uint32_t CallBit(Call c) { return 1u << static_cast<unsigned>(c); }

// "list", "description", "serial", "open", "bitmode", "baud", "eeread", "eewrite", "write",
// "status", "access".
const char* CallName(Call call);
std::optional<Call> ParseCall(std::string_view name);

// What a controller is at the USB level. None: the bus's own controller, which only the
// sim backend sees. Ft232r: an FT232R with its EEPROM image and the user area in it.
// Ft230x: an FT-X chip, whose EEPROM is not modelled: it has no user area here.
enum class Chip : uint8_t { None, Ft232r, Ft230x };
// "none", "ft232r", "ft230x".
const char* ChipName(Chip chip);
std::optional<Chip> ParseChip(std::string_view name);

inline constexpr size_t kMinEepromSize = 64;
inline constexpr size_t kMaxEepromSize = 1024;
inline constexpr size_t kMaxTextLength = 63;  // description, serial and id: fit a 64-byte buffer

// --- Bus folder -----------------------------------------------------------------------------

// The folder from FTSIM_BUS / XDG_RUNTIME_DIR / uid, as the environment says now.
std::string DefaultBusPath();
// The folder in use. Fixed at the first use of the bus (D2XX call or control function) from
// the environment, unless SetBusPath() chose one.
std::string BusPath();
// Points the whole process (D2XX calls and control functions) at another bus folder; an empty
// path goes back to DefaultBusPath(), read again at the next use. Open handles keep working
// on the controller they were opened on.
void SetBusPath(const std::string& path);
// Whether the folder in use can serve as the bus, made on demand: false, with the reason,
// for a default folder that is refused.
bool UsableBus(std::string* error = nullptr);

// --- Controllers ----------------------------------------------------------------------------

struct PlugSpec {
    std::string description;
    std::string serial;
    std::vector<uint8_t> eeprom;     // initial user area; padded with zeros to at least 64 bytes
                                     // (chip-typed: to the size the strings leave)
    std::optional<int32_t> position; // listing key; default: after every controller on the bus
    std::string id;                  // default: the serial number
    Chip chip = Chip::None;
    std::string manufacturer = ft232r::kDefaultManufacturer;  // chip-typed only
};

// Plugs a new controller. Fails when the id is taken, a text is longer than 63 bytes or holds
// a NUL, or the user area is longer than kMaxEepromSize. A chip-typed controller also fails
// when its three strings do not fit the chip's EEPROM or the user area does not fit the room
// they leave (ft232r::Build); an FT230X when it is given user area bytes.
bool Plug(const PlugSpec& spec, std::string* error = nullptr);
// The controller vanishes: hidden from the listing, open handles fail. Idempotent.
bool Unplug(const std::string& id, std::string* error = nullptr);
// The controller comes back as a new plug generation (from present too: a quick re-plug).
// Bit mode and baud rate return to "never set"; EEPROM, log, faults and position stay.
bool Replug(const std::string& id, std::string* error = nullptr);
// Unplugs the controller and deletes its folder.
bool Remove(const std::string& id, std::string* error = nullptr);
// Deletes everything in the bus folder (controllers, broken entries, the bus fault).
bool RemoveAll(std::string* error = nullptr);

struct ControllerInfo {
    std::string id;
    std::string description;
    std::string serial;
    int32_t position = 0;
    bool present = false;
    uint32_t generation = 0;
    uint32_t faults = 0;  // CallBit() of each switch that is on
    bool held = false;    // some handle holds the current generation's lock
    Chip chip = Chip::None;
    uint8_t usbAddress = 0;  // chip-typed: its device address on USB bus 1 (the last plug's)
};
// Every readable controller, present or not, in listing order. Broken entries are left out.
std::vector<ControllerInfo> List();
bool Find(const std::string& id, ControllerInfo* info, std::string* error = nullptr);

// Replaces the user area: the bytes, then zeros up to its size (which does not change).
bool SetEeprom(const std::string& id, const std::vector<uint8_t>& bytes,
               std::string* error = nullptr);
// The whole user area.
bool GetEeprom(const std::string& id, std::vector<uint8_t>* bytes, std::string* error = nullptr);

// The EEPROM image of a chip-typed controller, as the chip holds it.
bool GetEepromImage(const std::string& id, std::vector<uint8_t>* image,
                    std::string* error = nullptr);
// Replaces it whole (exactly the chip's EEPROM size; nothing is checked, so tests can give a
// damaged one). The description, serial and manufacturer files stay as they are.
bool SetEepromImage(const std::string& id, const std::vector<uint8_t>& image,
                    std::string* error = nullptr);

bool SetFault(const std::string& id, Call call, bool on, std::string* error = nullptr);
// Bus-wide: the FT_ListDevices count query fails whatever is plugged.
bool SetBusListFault(bool on, std::string* error = nullptr);
bool BusListFault();

// Every FT_Write the port log holds, oldest first: since the plug (or the last ClearLog) as
// long as no rotation has dropped the oldest part. A record cut short at the end of the log
// while the controller is held is a write still being appended: it is left out. One cut
// short that nothing appends to any more (a torn record: a crash during a write, a log of
// a library that kept such records) is left out too, with whatever follows it in its file,
// and makes the read fail, naming it, after every other record has been given.
bool ReadPortLog(const std::string& id, std::vector<PortWrite>* log, std::string* error = nullptr);
bool ClearLog(const std::string& id, std::string* error = nullptr);

// The port log as it stood at Open (both of its files), read one record at a time as often
// as wanted, without holding it in memory; rotations and writes after Open do not change it.
class PortLog {
public:
    PortLog() = default;
    ~PortLog();
    PortLog(const PortLog&) = delete;
    PortLog& operator=(const PortLog&) = delete;

    bool Open(const std::string& id, std::string* error = nullptr);
    // each(write) for every whole record, oldest first; false when a read fails, or after
    // them all when one of the two files ends in a torn record (as ReadPortLog says).
    bool ForEach(const std::function<void(const PortWrite&)>& each, std::string* error = nullptr) const;

private:
    void Close();
    // Whether a record cut short at the end of the log may be a write still being appended.
    bool BeingWritten() const;
    std::string id_;
    int fds_[2] = {-1, -1};  // log.1, log
    uint64_t sizes_[2] = {0, 0};
};

// The size at which a controller's port log is rotated (each of its two files stays about
// this size, the other writes being small); 0 gives back the default, kDefaultLogLimit.
inline constexpr uint32_t kDefaultLogLimit = 32u << 20;
bool SetLogLimit(const std::string& id, uint32_t bytes, std::string* error = nullptr);

// The last FT_SetBitMode / FT_SetBaudRate of the current plug generation; false when none
// was made (or the controller is unknown).
bool LastBitMode(const std::string& id, uint8_t* mask, uint8_t* mode);
bool LastBaud(const std::string& id, uint32_t* baud);
// The last baud-rate request over USB of the current plug generation: its wValue and wIndex
// as sent (the chip's divisor encoding).
bool LastBaudDivisor(const std::string& id, uint16_t* value, uint16_t* index);

// On: every USB transfer of the controller, bulk or control, completes no earlier than one
// USB frame (1 ms) after it was submitted (a synchronous one blocks that long), as on a
// real full-speed bus. Off (the default): at once.
bool SetFramePace(const std::string& id, bool on, std::string* error = nullptr);

// What the chip does with an EEPROM word written over USB at address `fromWord` or above
// (words below it are stored): a cell worn out from there on. The request is accepted in
// every case (the eewrite fault switch is what refuses it).
enum class EepromWrites : uint8_t {
    Stored,   // the default
    Dropped,  // the word keeps its old value
    Garbled,  // the word is stored with its lowest bit inverted
};
bool SetEepromWrites(const std::string& id, EepromWrites mode, uint16_t fromWord = 0,
                     std::string* error = nullptr);

// EEPROM word requests over USB that fail for a while, a chip that misses a request now and
// then: of the word reads (or word writes) from now on, the first `after` are answered, the
// next `count` fail with LIBUSB_ERROR_IO, and the rest are answered again. A write that
// fails is carried out first when `carriedOut` (the chip took the word, only its answer
// was lost). Each call replaces the last; a count of 0 switches it off. The requests are
// counted in UsbCounts as every other.
enum class EepromRequest : uint8_t { Read, Write };
bool FailEepromRequests(const std::string& id, EepromRequest kind, uint32_t after, uint32_t count = 1,
                        bool carriedOut = false, std::string* error = nullptr);

// The control requests the controller's USB side has answered since Plug (Replug keeps
// them), by kind, whichever process sent them; and how many control transfers were
// synchronous (libusb_control_transfer, which waits for the answer), answered or not.
struct UsbCounts {
    uint32_t eepromReads = 0;   // EEPROM word reads
    uint32_t eepromWrites = 0;  // EEPROM word writes and erases
    uint32_t modemStatus = 0;   // modem status polls
    uint32_t stringReads = 0;   // string descriptor requests (libusb's ASCII reading makes
                                // two: the language list, then the string)
    uint32_t synchronous = 0;
};
bool GetUsbCounts(const std::string& id, UsbCounts* counts, std::string* error = nullptr);

// Whether some handle, in any process, holds the controller's current open lock.
bool IsHeld(const std::string& id);

// --- The bus as a USB host sees it ----------------------------------------------------------
//
// Chip-typed controllers are USB devices on bus 1. Like a real bus, it gives a device a new
// address at each plug and replug (the next free one after the last given, from 2 up to
// 127, then round again; the host controller's root hub has 1), and never renumbers the
// others. A controller sits in one port of the root hub from its first plug on.
//
// The folder below holds what the kernel of such a host shows under /sys/bus/usb/devices:
// "usb1" for the root hub and "1-<port>" for each present controller, with idVendor,
// idProduct, bcdDevice, busnum, devnum, manufacturer, product, serial (only when it has
// one) and descriptors (the device descriptor), the strings in UTF-8 and each file ending
// in a newline, as the kernel writes them. Plug, Unplug, Replug and Remove keep it current.
std::string UsbSysfsPath();

}  // namespace ftsim
