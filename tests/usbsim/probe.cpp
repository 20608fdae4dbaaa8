// Runs libftdi1 calls for a test from another process. One command per stdin line, one
// libftdi1 result per stdout line:
//   open SERIAL     ftdi_usb_open_desc by serial number (FT232R)
//   write HEX       ftdi_write_data of the bytes
//   close           ftdi_usb_close
// At end of input it exits without closing, as a crashing program would.
#include <ftdi.h>

#include <cstdio>
#include <iostream>
#include <string>

// Global, so that a leak checker sees the context held at exit, not lost.
ftdi_context* g_ftdi = nullptr;

int main() {
    ftdi_context* ftdi = g_ftdi = ftdi_new();
    if (!ftdi) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string cmd = line.substr(0, line.find(' '));
        const std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        int rc = -999;
        if (cmd == "open") {
            rc = ftdi_usb_open_desc(ftdi, 0x0403, 0x6001, nullptr, arg.c_str());
        } else if (cmd == "write") {
            unsigned char bytes[256];
            int n = 0;
            for (size_t i = 0; i < arg.size() && n < 256; i += 3)
                bytes[n++] = static_cast<unsigned char>(std::stoi(arg.substr(i, 2), nullptr, 16));
            rc = ftdi_write_data(ftdi, bytes, n);
        } else if (cmd == "close") {
            rc = ftdi_usb_close(ftdi);
        }
        std::printf("%d\n", rc);
        std::fflush(stdout);
    }
    return 0;
}
