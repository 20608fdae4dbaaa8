// The name a controller keeps in its EEPROM user area, so that the name goes
// with the controller to another PC, and the rename.
//
// Three names meet here: the display name (Name, any length), the block's
// DeviceName (15 bytes, saved in the file) and the 10 bytes of the EEPROM. An
// open reads up to 64 bytes, as far as their first zero byte; a name found
// there wins over the file's. A rename puts the first 10 characters into
// DeviceName, and every save (SaveConfig) writes those 10 bytes to the EEPROM
// as they stand, without a terminator when the name fills them.
#include "Hardware.h"

#include <cstring>

namespace {

constexpr uint32_t EepromReadSize = 64;
constexpr uint32_t EepromNameSize = 10;

}  // namespace

bool USBDriver::ReadStoredName(std::string& name) {
    uint8_t eeprom[EepromReadSize] = {};
    DWORD count = 0;
    Status = static_cast<int32_t>(FT_EE_UARead(Handle, eeprom, EepromReadSize, &count));
    if (Status != FT_OK) return false;
    name.clear();
    if (count > 0) {
        const uint32_t n = count < EepromReadSize ? count : EepromReadSize;
        const void* zero = std::memchr(eeprom, 0, n);
        name.assign(reinterpret_cast<const char*>(eeprom), zero ? static_cast<const uint8_t*>(zero) - eeprom : n);
    }
    return true;
}

void CopyNameToBlock(const std::string& name, SHwsConfig& block) {
    const std::size_t n = name.size() < 14 ? name.size() : 14;
    std::memcpy(block.DeviceName, name.data(), n);
    block.DeviceName[n] = '\0';
}

bool USBDriver::WriteStoredName() {
    DriverGuard guard(DriverLock);
    return IsOpen && FT_EE_UAWrite(Handle, reinterpret_cast<PUCHAR>(Config.DeviceName), EepromNameSize) == FT_OK;
}

void USBDriver::CopyDisplayNameToDeviceName() { CopyNameToBlock(Name, Config); }

bool USBDriver::Rename(const std::string& name) {
    {
        DriverGuard guard(DriverLock);
        const std::size_t n = name.size() < EepromNameSize ? name.size() : EepromNameSize;
        std::memset(Config.DeviceName, 0, EepromNameSize);
        std::memcpy(Config.DeviceName, name.data(), n);
        Name = name;
    }
    return SaveConfig(false);
}
