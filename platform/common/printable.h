// What the library and the tray program write to standard error comes partly
// from outside (environment values, folder names, the host's texts). A newline
// or an escape sequence in such a text must not make a line of its own or
// rewrite the terminal, so control bytes are shown as escapes. Bytes from 0x80
// up are left alone: they are a UTF-8 name's.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

inline std::string Printable(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xf];
        }
    }
    return out;
}

}  // namespace kelvane
