#include "ft232r_eeprom.h"

#include <algorithm>
#include <cstring>

namespace ft232r {
namespace {

void SetError(std::string* error, const std::string& what) {
    if (error) *error = what;
}

// The pointer pairs of the three strings, in the order their descriptors are laid out.
constexpr size_t kStringPointers[3] = {0x0E, 0x10, 0x12};
constexpr const char* kStringNames[3] = {"manufacturer", "description", "serial number"};

// Chip options, high byte: 64-byte bulk endpoints.
constexpr uint8_t kEndpointSize64 = 0x40;
// Configuration attributes: bit 7 is always set; the chip wakes the host remotely.
constexpr uint8_t kAttributes = 0x80 | 0x20;
constexpr uint8_t kMaxPower2mA = 90 / 2;
constexpr uint8_t kUseSerial = 0x08;
constexpr uint16_t kUsbVersion = 0x0200;
// Factory CBUS functions: CBUS0 TXLED, CBUS1 RXLED, CBUS2 TXDEN, CBUS3 PWREN, CBUS4 SLEEP.
constexpr uint8_t kCbus[3] = {0x23, 0x10, 0x05};

// One descriptor's place in the image, from its pointer pair.
struct Span {
    size_t offset;
    size_t length;
};

bool ReadSpans(const Image& image, Span spans[3], std::string* error) {
    size_t next = kStringsStart;
    for (int i = 0; i < 3; ++i) {
        const size_t pointer = image[kStringPointers[i]];
        const size_t length = image[kStringPointers[i] + 1];
        const size_t offset = pointer & (kImageSize - 1);
        // Descriptors follow one another from the start of the string space, as the chip's
        // programming tools lay them out; anything else is not an image we can place a user
        // area in.
        if ((pointer & 0x80) == 0 || offset != next || length < 2 || length % 2 != 0 ||
            offset + length > kChecksumOffset) {
            SetError(error, std::string("damaged ") + kStringNames[i] + " pointer");
            return false;
        }
        if (image[offset] != length || image[offset + 1] != 0x03) {
            SetError(error, std::string("damaged ") + kStringNames[i] + " descriptor");
            return false;
        }
        spans[i] = {offset, length};
        next = offset + length;
    }
    return true;
}

std::string ReadString(const Image& image, const Span& span) {
    std::string text;
    for (size_t i = span.offset + 2; i + 1 < span.offset + span.length; i += 2) {
        const unsigned unit = image[i] | image[i + 1] << 8;
        text += unit <= 0xFF ? static_cast<char>(unit) : '?';
    }
    return text;
}

}  // namespace

uint16_t Checksum(const Image& image) {
    uint16_t sum = 0xAAAA;
    for (size_t w = 0; w < kWordCount - 1; ++w) {
        sum ^= Word(image, w);
        sum = static_cast<uint16_t>(sum << 1 | sum >> 15);
    }
    return sum;
}

bool ChecksumValid(const Image& image) { return Word(image, kWordCount - 1) == Checksum(image); }

void SealChecksum(Image* image) { SetWord(image, kWordCount - 1, Checksum(*image)); }

size_t UserAreaSizeFor(const std::string& manufacturer, const std::string& description,
                       const std::string& serial) {
    const size_t chars = manufacturer.size() + description.size() + serial.size();
    return chars > kMaxStringChars ? 0 : (kMaxStringChars - chars) * 2;
}

bool Build(const Contents& contents, Image* image, std::string* error) {
    const std::string* texts[3] = {&contents.manufacturer, &contents.description,
                                   &contents.serial};
    for (int i = 0; i < 3; ++i) {
        if (texts[i]->find('\0') != std::string::npos) {
            SetError(error, std::string(kStringNames[i]) + " holds a NUL byte");
            return false;
        }
    }
    const size_t chars = contents.manufacturer.size() + contents.description.size() +
                         contents.serial.size();
    if (chars > kMaxStringChars) {
        SetError(error, "the three strings are " + std::to_string(chars) +
                            " characters together; the EEPROM holds " +
                            std::to_string(kMaxStringChars));
        return false;
    }
    const size_t room = (kMaxStringChars - chars) * 2;
    if (contents.userArea.size() > room) {
        SetError(error, "user area of " + std::to_string(contents.userArea.size()) +
                            " bytes; these strings leave " + std::to_string(room));
        return false;
    }

    Image img{};
    img[0x01] = kEndpointSize64;
    SetWord(&img, 1, kVendorId);
    SetWord(&img, 2, kProductId);
    SetWord(&img, 3, kRelease);
    img[0x08] = kAttributes;
    img[0x09] = kMaxPower2mA;
    img[0x0A] = kUseSerial;
    SetWord(&img, 6, kUsbVersion);
    std::memcpy(&img[0x14], kCbus, sizeof kCbus);

    size_t at = kStringsStart;
    for (int i = 0; i < 3; ++i) {
        const size_t length = 2 + 2 * texts[i]->size();
        img[kStringPointers[i]] = static_cast<uint8_t>(0x80 | at);
        img[kStringPointers[i] + 1] = static_cast<uint8_t>(length);
        img[at] = static_cast<uint8_t>(length);
        img[at + 1] = 0x03;
        for (size_t c = 0; c < texts[i]->size(); ++c)
            SetWord(&img, at / 2 + 1 + c, static_cast<uint8_t>((*texts[i])[c]));
        at += length;
    }
    std::copy(contents.userArea.begin(), contents.userArea.end(), img.begin() + at);
    SealChecksum(&img);
    *image = img;
    return true;
}

bool FindUserArea(const Image& image, UserArea* area, std::string* error) {
    Span spans[3];
    if (!ReadSpans(image, spans, error)) return false;
    area->offset = spans[2].offset + spans[2].length;
    area->size = kChecksumOffset - area->offset;
    return true;
}

bool Decode(const Image& image, Contents* contents, std::string* error) {
    Span spans[3];
    if (!ReadSpans(image, spans, error)) return false;
    if (!ChecksumValid(image)) {
        SetError(error, "checksum does not match");
        return false;
    }
    Contents c;
    c.manufacturer = ReadString(image, spans[0]);
    c.description = ReadString(image, spans[1]);
    c.serial = ReadString(image, spans[2]);
    const size_t start = spans[2].offset + spans[2].length;
    c.userArea.assign(image.begin() + start, image.begin() + kChecksumOffset);
    *contents = std::move(c);
    return true;
}

bool WriteUserArea(Image* image, const uint8_t* data, size_t length, std::string* error) {
    UserArea area;
    if (!FindUserArea(*image, &area, error)) return false;
    if (length > area.size) {
        SetError(error, std::to_string(length) + " bytes for a user area of " +
                            std::to_string(area.size));
        return false;
    }
    if (length) std::memcpy(image->data() + area.offset, data, length);
    SealChecksum(image);
    return true;
}

}  // namespace ft232r
