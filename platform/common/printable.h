// What the library and the tray program write to standard error comes partly
// from outside (environment values, folder names, the host's texts). A newline
// or an escape sequence in such a text must not make a line of its own or
// rewrite the terminal, so control bytes are shown as escapes. Bytes from 0x80
// up are left alone: they are a UTF-8 name's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

namespace printable_detail {

// Hands each piece of the shown text to put(data, size).
template <class Put>
void Escape(std::string_view text, Put&& put) {
    static const char kHex[] = "0123456789abcdef";
    for (const char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            put(&c, 1);
            continue;
        }
        switch (c) {
            case '\n': put("\\n", 2); break;
            case '\r': put("\\r", 2); break;
            case '\t': put("\\t", 2); break;
            default: {
                const char escape[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
                put(escape, 4);
            }
        }
    }
}

}  // namespace printable_detail

inline std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    printable_detail::Escape(text, [&out](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

// The same into a buffer of `size` bytes, cut to fit and always terminated,
// for the places that must not allocate. Returns `out`.
inline const char* PrintableInto(char* out, std::size_t size, std::string_view text) {
    if (size == 0) return out;
    std::size_t used = 0;
    bool full = false;
    printable_detail::Escape(text, [&](const char* data, std::size_t n) {
        if (full || used + n >= size) {
            full = true;  // no escape is cut in half
            return;
        }
        for (std::size_t i = 0; i < n; ++i) out[used++] = data[i];
    });
    out[used] = '\0';
    return out;
}

}  // namespace kelvane
