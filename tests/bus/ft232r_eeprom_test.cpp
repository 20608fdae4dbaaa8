// The FT232R EEPROM image: where the strings and the user area go, and the checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ft232r_eeprom.h"

namespace {

using ft232r::Image;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

Image BuildOk(const ft232r::Contents& c) {
    Image image;
    std::string error;
    EXPECT_TRUE(ft232r::Build(c, &image, &error)) << error;
    return image;
}

ft232r::Contents Make(const std::string& manufacturer, const std::string& description,
                      const std::string& serial, const std::string& user = "") {
    ft232r::Contents c;
    c.manufacturer = manufacturer;
    c.description = description;
    c.serial = serial;
    c.userArea = Bytes(user);
    return c;
}

// An image built for these strings by another EEPROM tool for this chip (with a two-byte
// marker after the strings): its checksum word is the chip's own sum, computed elsewhere.
const Image kForeignImage = {
    0x08, 0x40, 0x03, 0x04, 0x01, 0x60, 0x00, 0x06, 0x80, 0x2d, 0x08, 0x00, 0x00, 0x02, 0x98, 0x0c,
    0xa4, 0x18, 0xbc, 0x12, 0x23, 0x10, 0x05, 0x00, 0x0c, 0x03, 0x4d, 0x00, 0x61, 0x00, 0x6b, 0x00,
    0x65, 0x00, 0x72, 0x00, 0x18, 0x03, 0x55, 0x00, 0x53, 0x00, 0x42, 0x00, 0x20, 0x00, 0x53, 0x00,
    0x74, 0x00, 0x65, 0x00, 0x70, 0x00, 0x70, 0x00, 0x65, 0x00, 0x72, 0x00, 0x12, 0x03, 0x41, 0x00,
    0x31, 0x00, 0x42, 0x00, 0x32, 0x00, 0x43, 0x00, 0x33, 0x00, 0x44, 0x00, 0x34, 0x00, 0x02, 0x03,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0xae,
};

TEST(Ft232rEeprom, ChecksumMatchesAnImageFromAnotherTool) {
    EXPECT_EQ(ft232r::Checksum(kForeignImage), 0xAE15);
    EXPECT_TRUE(ft232r::ChecksumValid(kForeignImage));
    ft232r::Contents c;
    std::string error;
    ASSERT_TRUE(ft232r::Decode(kForeignImage, &c, &error)) << error;
    EXPECT_EQ(c.manufacturer, "Maker");
    EXPECT_EQ(c.description, "USB Stepper");
    EXPECT_EQ(c.serial, "A1B2C3D4");
    // The user area starts right after the serial number, marker included.
    ASSERT_EQ(c.userArea.size(), 48u);
    EXPECT_EQ(c.userArea[0], 0x02);
    EXPECT_EQ(c.userArea[1], 0x03);
}

TEST(Ft232rEeprom, BuildPlacesStringsAndUserArea) {
    struct Case {
        std::string manufacturer;
        std::string description;
        std::string serial;
        size_t userOffset;  // right after the serial number's descriptor
    };
    const Case cases[] = {
        {"FTDI", "QARN-TEVO", "A1B2C3D4", 0x18 + 10 + 20 + 18},
        {"FTDI", "", "S", 0x18 + 10 + 2 + 4},
        {"", "", "", 0x18 + 6},
        {"M", std::string(40, 'd'), "S123456", 0x7E},  // 48 characters: no room left
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.description + "/" + k.serial);
        const Image image = BuildOk(Make(k.manufacturer, k.description, k.serial));
        EXPECT_EQ(ft232r::Word(image, 1), 0x0403);
        EXPECT_EQ(ft232r::Word(image, 2), 0x6001);
        EXPECT_EQ(ft232r::Word(image, 3), 0x0600);
        EXPECT_TRUE(ft232r::ChecksumValid(image));

        // Pointer pairs: address | 0x80 and descriptor length, descriptors back to back.
        const size_t m = k.manufacturer.size(), d = k.description.size();
        EXPECT_EQ(image[0x0E], 0x80 | 0x18);
        EXPECT_EQ(image[0x0F], 2 + 2 * m);
        EXPECT_EQ(image[0x10], 0x80 | (0x18 + 2 + 2 * m));
        EXPECT_EQ(image[0x11], 2 + 2 * d);
        EXPECT_EQ(image[0x12], 0x80 | (0x18 + 4 + 2 * (m + d)));
        EXPECT_EQ(image[0x18], 2 + 2 * m);
        EXPECT_EQ(image[0x19], 0x03);

        ft232r::UserArea area;
        ASSERT_TRUE(ft232r::FindUserArea(image, &area));
        EXPECT_EQ(area.offset, k.userOffset);
        EXPECT_EQ(area.size, 0x7E - k.userOffset);
        EXPECT_EQ(area.size, ft232r::UserAreaSizeFor(k.manufacturer, k.description, k.serial));

        ft232r::Contents back;
        ASSERT_TRUE(ft232r::Decode(image, &back));
        EXPECT_EQ(back.manufacturer, k.manufacturer);
        EXPECT_EQ(back.description, k.description);
        EXPECT_EQ(back.serial, k.serial);
        EXPECT_EQ(back.userArea, std::vector<uint8_t>(area.size, 0));
    }
}

TEST(Ft232rEeprom, UserAreaBytesGoAfterTheStrings) {
    const Image image = BuildOk(Make("FTDI", "QARN-TEVO", "A1", "Bench"));
    ft232r::Contents back;
    ASSERT_TRUE(ft232r::Decode(image, &back));
    ASSERT_EQ(back.userArea.size(), (48u - 15) * 2);
    EXPECT_EQ(std::string(back.userArea.begin(), back.userArea.begin() + 5), "Bench");
    const size_t offset = 0x18 + 10 + 20 + 6;
    EXPECT_EQ(image[offset], 'B');
    for (size_t i = offset + 5; i < 0x7E; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST(Ft232rEeprom, BuildRefusesWhatDoesNotFit) {
    struct Case {
        const char* what;
        ft232r::Contents contents;
    };
    const Case cases[] = {
        {"49 characters", Make("M", std::string(41, 'd'), "S123456")},
        {"one byte too many for the user area", Make("FTDI", "D", "S", std::string(43 * 2, 'u'))},
        {"NUL in the description", Make("FTDI", std::string("A\0B", 3), "S")},
        {"NUL in the serial number", Make("FTDI", "D", std::string("S\0", 2))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image image;
        image.fill(0x5A);
        std::string error;
        EXPECT_FALSE(ft232r::Build(k.contents, &image, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(image[0], 0x5A);  // untouched
    }
    // The largest user area those strings leave does fit.
    BuildOk(Make("FTDI", "D", "S", std::string(42 * 2, 'u')));
}

TEST(Ft232rEeprom, TextIsOneCodeUnitPerByte) {
    const std::string latin1 = "Mot\xF6r";
    const Image image = BuildOk(Make("FTDI", latin1, "S"));
    EXPECT_EQ(ft232r::Word(image, (0x18 + 10) / 2 + 1 + 3), 0x00F6);
    ft232r::Contents back;
    ASSERT_TRUE(ft232r::Decode(image, &back));
    EXPECT_EQ(back.description, latin1);

    Image wide = image;
    ft232r::SetWord(&wide, (0x18 + 10) / 2 + 1, 0x263A);  // a code unit beyond Latin-1
    ft232r::SealChecksum(&wide);
    ASSERT_TRUE(ft232r::Decode(wide, &back));
    EXPECT_EQ(back.description, "?ot\xF6r");
}

TEST(Ft232rEeprom, DamagedImagesAreRefused) {
    const Image good = BuildOk(Make("FTDI", "QARN-TEVO", "A1B2C3D4"));
    struct Case {
        const char* what;
        std::function<void(Image*)> damage;
        bool layoutOk;  // FindUserArea still succeeds (only the checksum is wrong)
    };
    const Case cases[] = {
        {"pointer without its 0x80 bit", [](Image* i) { (*i)[0x0E] &= 0x7F; }, false},
        {"description pointer off by a word", [](Image* i) { (*i)[0x10] += 2; }, false},
        {"odd descriptor length", [](Image* i) { (*i)[0x13] += 1; }, false},
        {"serial number past the checksum",
         [](Image* i) {
             (*i)[0x13] = 0x7E;
             (*i)[(*i)[0x12] & 0x7F] = 0x7E;
         },
         false},
        {"descriptor length disagrees with its pointer", [](Image* i) { (*i)[0x18] = 4; }, false},
        {"descriptor of another type", [](Image* i) { (*i)[0x19] = 0x02; }, false},
        {"one bit flipped in the user area", [](Image* i) { (*i)[0x70] ^= 0x01; }, true},
        {"checksum word changed", [](Image* i) { (*i)[0x7F] ^= 0x80; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image image = good;
        k.damage(&image);
        ft232r::UserArea area;
        EXPECT_EQ(ft232r::FindUserArea(image, &area), k.layoutOk);
        ft232r::Contents c;
        std::string error;
        EXPECT_FALSE(ft232r::Decode(image, &c, &error));
        EXPECT_FALSE(error.empty());
        const Image before = image;
        EXPECT_EQ(ft232r::WriteUserArea(&image, Bytes("x").data(), 1), k.layoutOk);
        if (!k.layoutOk) {
            EXPECT_EQ(image, before);
        }
    }
}

TEST(Ft232rEeprom, WriteUserAreaKeepsTheRestAndReseals) {
    Image image = BuildOk(Make("FTDI", "QARN-TEVO", "A1", "0123456789abcdef"));
    const auto name = Bytes("Bench X");
    ASSERT_TRUE(ft232r::WriteUserArea(&image, name.data(), name.size()));
    EXPECT_TRUE(ft232r::ChecksumValid(image));
    ft232r::Contents back;
    ASSERT_TRUE(ft232r::Decode(image, &back));
    EXPECT_EQ(std::string(back.userArea.begin(), back.userArea.begin() + 16), "Bench X789abcdef");
    EXPECT_EQ(back.serial, "A1");

    // The whole area fits; one byte more changes nothing.
    const std::vector<uint8_t> full(back.userArea.size(), 0xC3);
    ASSERT_TRUE(ft232r::WriteUserArea(&image, full.data(), full.size()));
    const Image before = image;
    const std::vector<uint8_t> tooMany(full.size() + 1, 0x11);
    std::string error;
    EXPECT_FALSE(ft232r::WriteUserArea(&image, tooMany.data(), tooMany.size(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(image, before);
    ASSERT_TRUE(ft232r::Decode(image, &back));
    EXPECT_EQ(back.userArea, full);
}

}  // namespace
