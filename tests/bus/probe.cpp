// Runs D2XX calls for a test from another process. One command per stdin line, one
// status per stdout line:
//   open SERIAL     FT_OpenEx by serial number
//   write HEX       FT_Write of the bytes
//   status          FT_GetStatus
//   close           FT_Close
// At end of input it exits without closing, as a crashing program would.
#include <cstdio>
#include <iostream>
#include <string>

#include "ftd2xx.h"

int main() {
    FT_HANDLE h = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string cmd = line.substr(0, line.find(' '));
        const std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        FT_STATUS st = FT_OTHER_ERROR;
        if (cmd == "open") {
            st = FT_OpenEx(const_cast<char*>(arg.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h);
        } else if (cmd == "write") {
            unsigned char bytes[256];
            DWORD n = 0, written = 0;
            for (size_t i = 0; i < arg.size() && n < sizeof bytes; i += 3)
                bytes[n++] = static_cast<unsigned char>(std::stoi(arg.substr(i, 2), nullptr, 16));
            st = FT_Write(h, bytes, n, &written);
        } else if (cmd == "status") {
            DWORD rx, tx, ev;
            st = FT_GetStatus(h, &rx, &tx, &ev);
        } else if (cmd == "close") {
            st = FT_Close(h);
        }
        std::printf("%u\n", static_cast<unsigned>(st));
        std::fflush(stdout);
    }
    return 0;
}
