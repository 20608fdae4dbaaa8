// The FT232R / FT245R internal EEPROM image: 64 little-endian words (128 bytes).
//
//   0x00..0x01  chip options (driver, high-current I/O, FT245R flag, 64-byte endpoints)
//   0x02..0x07  vendor id, product id, device release (bcdDevice), each little-endian
//   0x08        configuration attributes (0x80 always, 0x40 self powered, 0x20 remote wake-up)
//   0x09        maximum power in 2 mA units
//   0x0A        options: 0x08 use the serial number, 0x04 pull-downs in suspend
//   0x0B        signal inversion
//   0x0C..0x0D  USB version (bcdUSB)
//   0x0E/0x0F   manufacturer: descriptor address | 0x80, descriptor length in bytes
//   0x10/0x11   description (product string): likewise
//   0x12/0x13   serial number: likewise
//   0x14..0x16  CBUS0..CBUS4 functions, one nibble each
//   0x18..      the three USB string descriptors back to back: length, type 3, UTF-16LE
//   after them  the user area, up to the checksum
//   0x7E..0x7F  checksum over words 0x00..0x3E
//
// The user area is where the chip's D2XX driver keeps FT_EE_UARead/UAWrite data: it starts
// right after the last string descriptor and runs to the checksum, so its size is
// (48 - characters of the three strings) * 2 bytes. Longer strings leave less room.
//
// Texts are bytes; each becomes one UTF-16 code unit (Latin-1), and code units above 0xFF
// read back as '?'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ft232r {

inline constexpr size_t kImageSize = 128;
inline constexpr size_t kWordCount = kImageSize / 2;
inline constexpr uint16_t kVendorId = 0x0403;
inline constexpr uint16_t kProductId = 0x6001;
inline constexpr uint16_t kRelease = 0x0600;  // how a host tells an R-series chip
inline constexpr size_t kStringsStart = 0x18;
inline constexpr size_t kChecksumOffset = 0x7E;
// All three strings together, in characters: their descriptors then fill the room up to
// the checksum and leave no user area.
inline constexpr size_t kMaxStringChars = (kChecksumOffset - kStringsStart) / 2 - 3;
inline constexpr const char* kDefaultManufacturer = "FTDI";

using Image = std::array<uint8_t, kImageSize>;

struct Contents {
    std::string manufacturer = kDefaultManufacturer;
    std::string description;
    std::string serial;
    std::vector<uint8_t> userArea;  // from its start; the rest of the area is zeros
};

// Where the user area lies in an image.
struct UserArea {
    size_t offset = 0;
    size_t size = 0;
};

// The word a chip expects at kChecksumOffset for the other 63 words.
uint16_t Checksum(const Image& image);
bool ChecksumValid(const Image& image);
void SealChecksum(Image* image);

// The user area size left by strings of these lengths (0 when they do not fit).
size_t UserAreaSizeFor(const std::string& manufacturer, const std::string& description,
                       const std::string& serial);

// A fresh image with the chip's factory options, the three strings and the user area,
// checksum sealed. Fails when a text holds a NUL, the strings together are
// longer than kMaxStringChars, or the user area bytes do not fit the room they leave.
bool Build(const Contents& contents, Image* image, std::string* error = nullptr);

// The user area of an image, from its string pointers. Fails when a pointer or descriptor
// is damaged (outside the string space, overlapping, wrong length or type).
bool FindUserArea(const Image& image, UserArea* area, std::string* error = nullptr);

// The strings and the whole user area. Fails on a damaged layout (see FindUserArea) or a
// checksum that does not match.
bool Decode(const Image& image, Contents* contents, std::string* error = nullptr);

// Writes bytes at the start of the user area, keeps the rest of it and reseals the
// checksum. Fails, changing nothing, on a damaged layout or more bytes than the area holds.
bool WriteUserArea(Image* image, const uint8_t* data, size_t length,
                   std::string* error = nullptr);

// Word access as the chip's EEPROM requests see it (word address 0..63).
inline uint16_t Word(const Image& image, size_t word) {
    return static_cast<uint16_t>(image[2 * word] | image[2 * word + 1] << 8);
}
inline void SetWord(Image* image, size_t word, uint16_t value) {
    (*image)[2 * word] = static_cast<uint8_t>(value);
    (*image)[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace ft232r
