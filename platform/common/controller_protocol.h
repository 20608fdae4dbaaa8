// The controllers' side of the USB link, as the library and the tray program
// both speak it: the descriptions under which a controller announces itself,
// how its port is set up, and the port bytes that select a channel, end a
// sequence and switch every winding off.
//
// A controller's port is eight lines driven in asynchronous bit-bang mode:
// every byte sent is one state of the lines. The high nibble selects a channel
// (0x8..0xE = motor address 1..7, 0xF = end of sequence), the low nibble is the
// pattern on that channel's four lines. The port-log decoder reads these bytes
// with tables of its own, on purpose: it checks what is sent rather than
// repeat it.
#pragma once

#include <cstdint>
#include <cstring>

// The two USB descriptions of the controllers, in the order they are compared.
inline constexpr const char* ControllerDescriptions[2] = {"QARN-dq5", "QARN-TEVO"};

// Whether a description is a controller's: the whole text, byte for byte.
inline bool IsControllerDescription(const char* description) {
    for (const char* known : ControllerDescriptions)
        if (std::strcmp(description, known) == 0) return true;
    return false;
}

// The port set-up: all eight lines outputs, at this rate.
inline constexpr uint8_t ControllerLineMask = 0xFF;
inline constexpr uint32_t ControllerBaudRate = 3000000;

// The channel byte of addresses 1..8 (element 0 stands for address 1); the
// one of address 8 is the end of a sequence.
inline constexpr uint8_t ChannelTable[8] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
inline constexpr uint8_t EndOfSequence = 0xF0;

// Channel byte of an address, 0 when the address is not 1..7.
inline constexpr uint8_t ChannelCodeOf(uint8_t address) {
    return (address >= 1 && address <= 7) ? ChannelTable[address - 1] : 0;
}

// Every winding off: each of the addresses 1..7 with no pattern, each
// followed by the end of sequence, in one write.
inline constexpr uint8_t ReleaseAllCommand[14] = {0x80, 0xF0, 0x90, 0xF0, 0xA0, 0xF0, 0xB0,
                                                  0xF0, 0xC0, 0xF0, 0xD0, 0xF0, 0xE0, 0xF0};
