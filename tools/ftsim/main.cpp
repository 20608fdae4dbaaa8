// ftsim: command-line control of the simulated USB bus.
//
// Exit status: 0 done, 1 the bus refused (unknown controller, id taken, ...) or a port
// log could not be read whole (log and decode show what they read, then say why), 2 bad
// arguments (with the usage on stderr).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ftdecode.h"
#include "ftsim.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: ftsim [--bus DIR] COMMAND [ARGS]\n"
    "commands:\n"
    "  plug DESCRIPTION SERIAL [--eeprom TEXT | --eeprom-hex HEX] [--position N] [--id ID]\n"
    "       [--chip CHIP [--manufacturer TEXT]]\n"
    "  unplug ID\n"
    "  replug ID\n"
    "  list\n"
    "  eeprom ID [TEXT | --hex HEX]        show, or set the user area\n"
    "  eeprom ID --image                   show a chip's whole EEPROM image\n"
    "  fault ID [CALL on|off]              show, or switch a call's fault\n"
    "  fault --bus list on|off             the listing fails whatever is plugged\n"
    "  pace ID on|off                      USB bulk transfers take a frame (1 ms) each\n"
    "  log ID [--clear | --limit BYTES]    every write: time, byte count, bytes; or clear the\n"
    "                                      log; or set the size at which it is rotated\n"
    "  decode ID [--steps] [--stepping CH=KIND]... [--start CH=POS]...\n"
    "  clear                               remove every controller\n"
    "ID is the serial number unless plug was given --id.\n"
    "CALL: list description serial open bitmode baud eeread eewrite write status access\n"
    "  (open refuses the claim of the interface, as while another program holds the\n"
    "  controller; access refuses to open the device at all, as for a user without access\n"
    "  to its device node: over USB libusb_open says LIBUSB_ERROR_ACCESS)\n"
    "KIND: auto 2wire full half sync-full sync-half; CH: 1 to 7\n"
    "CHIP: none (default: seen by the sim backend only), ft232r (also a USB device, with\n"
    "the user area inside the chip's EEPROM image) or ft230x (a USB device without a user\n"
    "area); the manufacturer is FTDI unless given\n"
    "The port log is kept to two files of about the limit each (default 32 MiB): log and,\n"
    "after a rotation, log.1, the older part; log and decode read both, and exit 1 after\n"
    "what they read when a file ends in a torn record (a write cut short).\n"
    "The bus folder is --bus, else FTSIM_BUS, else $XDG_RUNTIME_DIR/ftsim-bus, else\n"
    "/tmp/ftsim-bus-<uid>. Those two are made with mode 0700 and refused unless they are\n"
    "the user's own, private, and no link.\n";

struct UsageError {
    std::string what;
};

int Usage(const std::string& what) {
    std::fprintf(stderr, "ftsim: %s\n", what.c_str());
    std::fputs("usage: ftsim [--bus DIR] COMMAND [ARGS]  (ftsim --help for the commands)\n",
               stderr);
    return kUsage;
}

int Failed(const std::string& what) {
    std::fprintf(stderr, "ftsim: %s\n", what.c_str());
    return kFailed;
}

// Accepts only a whole base-10 number inside [min, max]: "12x" fails on the trailing 'x', and
// overflow fails through errno. The text is copied into a std::string because strtol needs a
// NUL-terminated buffer, which a string_view does not promise. strtol still skips leading
// whitespace and takes a sign, so " +5" is read as 5.
bool ParseInt(std::string_view text, long min, long max, long* out) {
    if (text.empty() || text.size() > 20) return false;
    std::string s(text);
    char* end = nullptr;
    // strtol sets errno only on overflow, so it is cleared first, or an older error would reject a
    // good number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Reads hex digits in pairs, in either case. Spaces, colons and commas may come between bytes but
// not inside one: "0a:FF" gives {0x0A, 0xFF}, "0aff" gives the same, and "a:bc" fails at the
// colon. Empty text gives an empty vector and returns true.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',') {
            if (high >= 0) return false;  // a lone digit
            continue;
        }
        // OR-ing 0x20 turns 'A'..'F' into 'a'..'f', so one range test covers both cases; no other
        // character lands in that range.
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            v = (c | 0x20) - 'a' + 10;
        else
            return false;
        // high holds the first digit of a pair; -1 means no digit is waiting.
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit left over at the end, as in "abc", makes the whole parse fail.
    return high < 0;
}

// Joins bytes as uppercase pairs with single spaces and no leading space; buf holds " XX" plus the
// NUL.
std::string HexLine(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

// Shows the bytes as text up to the first zero byte. Any byte outside printable ASCII becomes '.'.
std::string Printable(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return s;
}

// Tries every call index against the bit set and joins the names of the set bits with commas. It
// returns "-" when none is set, so the faults column of list is never blank.
std::string FaultNames(uint32_t faults) {
    std::string s;
    for (int i = 0; i < ftsim::kCallCount; ++i) {
        auto call = static_cast<ftsim::Call>(i);
        if (faults & ftsim::CallBit(call)) s += std::string(s.empty() ? "" : ",") + ftsim::CallName(call);
    }
    return s.empty() ? "-" : s;
}

// Only the exact lowercase words count; "ON" is a usage error.
bool OnOff(std::string_view text, bool* on) {
    if (text == "on") {
        *on = true;
        return true;
    }
    if (text == "off") {
        *on = false;
        return true;
    }
    return false;
}

using Args = std::vector<std::string>;

// Options may come before, between or after the two positionals. The first two arguments that do
// not start with "--" become DESCRIPTION and SERIAL, so an argument with a single dash counts as
// positional.
int Plug(const Args& a) {
    ftsim::PlugSpec spec;
    size_t positional = 0;
    bool eepromGiven = false;
    bool manufacturerGiven = false;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        // Consumes the next argument by advancing the loop's own i, so the loop skips that value.
        // When the option is the last argument it throws instead.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= a.size()) throw UsageError{arg + " needs a value"};
            return a[++i];
        };
        if (arg == "--eeprom" || arg == "--eeprom-hex") {
            // A second --eeprom or --eeprom-hex is refused rather than letting the later one win.
            if (eepromGiven) throw UsageError{"one --eeprom or --eeprom-hex only"};
            eepromGiven = true;
            const std::string& v = value();
            // The text goes into the EEPROM byte for byte, with no terminating NUL added.
            if (arg == "--eeprom")
                spec.eeprom.assign(v.begin(), v.end());
            else if (!ParseHex(v, &spec.eeprom))
                throw UsageError{"bad hex bytes: " + v};
        } else if (arg == "--position") {
            long p;
            if (!ParseInt(value(), INT32_MIN, INT32_MAX, &p)) throw UsageError{"bad position"};
            spec.position = static_cast<int32_t>(p);
        } else if (arg == "--chip") {
            auto chip = ftsim::ParseChip(value());
            // value() has already advanced i, so a[i] here is the chip name that was rejected.
            if (!chip) throw UsageError{"unknown chip " + a[i]};
            spec.chip = *chip;
        } else if (arg == "--manufacturer") {
            spec.manufacturer = value();
            manufacturerGiven = true;
        } else if (arg == "--id") {
            spec.id = value();
            if (spec.id.empty()) throw UsageError{"empty --id"};
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            throw UsageError{"unknown option " + arg};
        } else if (positional == 0) {
            spec.description = arg;
            ++positional;
        } else if (positional == 1) {
            spec.serial = arg;
            ++positional;
        } else {
            throw UsageError{"too many arguments"};
        }
    }
    if (positional < 2) throw UsageError{"plug needs DESCRIPTION and SERIAL"};
    // This is checked after the loop, so --manufacturer may come before --chip; only the final
    // chip value matters.
    if (manufacturerGiven && spec.chip == ftsim::Chip::None)
        throw UsageError{"--manufacturer needs --chip"};
    std::string error;
    if (!ftsim::Plug(spec, &error)) return Failed(error);
    return kOk;
}

// Bounds are inclusive. A count outside them throws, so the handler's return value is never
// reached.
void Expect(const Args& a, size_t min, size_t max, const char* what) {
    if (a.size() < min || a.size() > max) throw UsageError{what};
}

// UsableBus is checked before the header is printed, so a refused bus folder prints nothing to
// stdout and exits 1. Only plugged controllers take an index: plugged, unplugged, plugged are
// shown as 0, -, 1.
int List(const Args& a) {
    Expect(a, 0, 0, "list takes no arguments");
    std::string error;
    if (!ftsim::UsableBus(&error)) return Failed(error);
    std::printf("%-5s %-16s %-16s %-20s %-9s %-9s %-5s %-6s %s\n", "index", "id", "serial",
                "description", "position", "state", "held", "chip", "faults");
    int index = 0;
    for (const ftsim::ControllerInfo& c : ftsim::List()) {
        std::string idx = c.present ? std::to_string(index++) : "-";
        std::printf("%-5s %-16s %-16s %-20s %-9" PRId32 " %-9s %-5s %-6s %s\n", idx.c_str(),
                    c.id.c_str(), c.serial.c_str(), c.description.c_str(), c.position,
                    c.present ? "plugged" : "unplugged", c.held ? "yes" : "no",
                    ftsim::ChipName(c.chip), FaultNames(c.faults).c_str());
    }
    // The bus-wide fault is not tied to any controller, so it gets its own line after the table.
    if (ftsim::BusListFault()) std::printf("bus: list fault on\n");
    return kOk;
}

// Sixteen bytes per row, each row led by its offset in hex; an empty vector prints nothing.
void HexDump(const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::vector<uint8_t> row(bytes.begin() + static_cast<long>(i),
                                 bytes.begin() + static_cast<long>(std::min(bytes.size(), i + 16)));
        std::printf("%04zx: %s\n", i, HexLine(row).c_str());
    }
}

// The argument count picks the action: 1 shows the user area, 2 with --image analyses the whole
// image, 2 otherwise stores TEXT, and 3 stores --hex bytes.
int Eeprom(const Args& a) {
    Expect(a, 1, 3, "eeprom needs ID [TEXT | --hex HEX | --image]");
    std::string error;
    if (a.size() == 1) {
        std::vector<uint8_t> bytes;
        if (!ftsim::GetEeprom(a[0], &bytes, &error)) return Failed(error);
        std::printf("text: %s\n", Printable(bytes).c_str());
        HexDump(bytes);
        return kOk;
    }
    if (a.size() == 2 && a[1] == "--image") {
        std::vector<uint8_t> bytes;
        if (!ftsim::GetEepromImage(a[0], &bytes, &error)) return Failed(error);
        // The image starts zeroed and the bytes are copied in up to the image's size. A shorter
        // image is analysed with a zero tail, and extra bytes are left out of the analysis, though
        // HexDump still prints all of them.
        ft232r::Image image{};
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), image.size())),
                  image.begin());
        ft232r::UserArea area;
        if (ft232r::FindUserArea(image, &area))
            std::printf("user area: %zu bytes at 0x%02zx\n", area.size, area.offset);
        else
            std::printf("user area: none (damaged string layout)\n");
        std::printf("checksum: %s\n", ft232r::ChecksumValid(image) ? "valid" : "wrong");
        HexDump(bytes);
        return kOk;
    }
    std::vector<uint8_t> bytes;
    if (a.size() == 3) {
        if (a[1] != "--hex") throw UsageError{"eeprom needs ID [TEXT | --hex HEX]"};
        if (!ParseHex(a[2], &bytes)) throw UsageError{"bad hex bytes: " + a[2]};
    } else {
        // A lone "--hex" is refused here rather than being stored as the text "--hex".
        if (a[1] == "--hex") throw UsageError{"--hex needs a value"};
        bytes.assign(a[1].begin(), a[1].end());
    }
    if (!ftsim::SetEeprom(a[0], bytes, &error)) return Failed(error);
    return kOk;
}

// The --bus form is tested first, so a controller whose ID is "--bus" cannot be named here.
// Otherwise one argument shows the faults and three switch one.
int Fault(const Args& a) {
    std::string error;
    if (!a.empty() && a[0] == "--bus") {
        bool on;
        if (a.size() != 3 || a[1] != "list" || !OnOff(a[2], &on))
            throw UsageError{"fault --bus list on|off"};
        if (!ftsim::SetBusListFault(on, &error)) return Failed(error);
        return kOk;
    }
    if (a.size() == 1) {
        ftsim::ControllerInfo info;
        if (!ftsim::Find(a[0], &info, &error)) return Failed(error);
        std::printf("%s\n", FaultNames(info.faults).c_str());
        return kOk;
    }
    if (a.size() != 3) throw UsageError{"fault needs ID [CALL on|off]"};
    auto call = ftsim::ParseCall(a[1]);
    if (!call) throw UsageError{"unknown call " + a[1]};
    bool on;
    if (!OnOff(a[2], &on)) throw UsageError{"fault switch must be on or off"};
    if (!ftsim::SetFault(a[0], *call, on, &error)) return Failed(error);
    return kOk;
}

int Log(const Args& a) {
    Expect(a, 1, 3, "log needs ID [--clear | --limit BYTES]");
    std::string error;
    if (a.size() == 3) {
        long bytes;
        if (a[1] != "--limit") throw UsageError{"unknown option " + a[1]};
        // The limit must fit the library's 32-bit field; 0 is accepted.
        if (!ParseInt(a[2], 0, UINT32_MAX, &bytes)) throw UsageError{"bad limit " + a[2]};
        if (!ftsim::SetLogLimit(a[0], static_cast<uint32_t>(bytes), &error)) return Failed(error);
        return kOk;
    }
    if (a.size() == 2) {
        if (a[1] == "--limit") throw UsageError{"--limit needs BYTES"};
        if (a[1] != "--clear") throw UsageError{"unknown option " + a[1]};
        if (!ftsim::ClearLog(a[0], &error)) return Failed(error);
        return kOk;
    }
    ftsim::PortLog log;
    if (!log.Open(a[0], &error)) return Failed(error);
    // Zero marks that no record has been printed yet, so the first line shows a delta of +0.000ms.
    uint64_t previous = 0;
    const bool read = log.ForEach(
        [&](const ftsim::PortWrite& w) {
            // The time is printed as seconds.nanoseconds, followed by the gap since the previous
            // write in ms. For example, writes at 1500000000 and 1502000000 ns print as
            // 1.500000000 and 1.502000000, the second with +2.000ms.
            const double delta = previous ? (w.time_ns - previous) / 1e6 : 0.0;
            std::printf("%" PRIu64 ".%09" PRIu64 " %+10.3fms %3zu: %s\n", w.time_ns / 1000000000u,
                        w.time_ns % 1000000000u, delta, w.bytes.size(), HexLine(w.bytes).c_str());
            previous = w.time_ns;
        },
        &error);
    // The records read before a failure have already been printed; the reason follows them on
    // stderr.
    return read ? kOk : Failed(error);
}

// "CH=VALUE" with CH 1..7.
int Channel(const std::string& text, std::string* value) {
    // The text is split at the first '=': "3=full" gives channel 3 and value "full". "=full" fails
    // because an empty channel number does not parse.
    const size_t eq = text.find('=');
    long ch;
    if (eq == std::string::npos || !ParseInt(std::string_view(text).substr(0, eq), 1, 7, &ch))
        throw UsageError{"expected CH=VALUE with CH 1 to 7: " + text};
    *value = text.substr(eq + 1);
    return static_cast<int>(ch);
}

// The ID must come first, so "decode --steps ID" is refused. A later --stepping or --start for the
// same channel overrides the earlier one.
int Decode(const Args& a) {
    if (a.empty() || a[0].rfind("--", 0) == 0) throw UsageError{"decode needs ID"};
    ftsim::DecodeOptions options;
    bool steps = false;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg == "--steps") {
            steps = true;
            continue;
        }
        if (arg != "--stepping" && arg != "--start") throw UsageError{"unknown option " + arg};
        if (i + 1 >= a.size()) throw UsageError{arg + " needs CH=VALUE"};
        std::string value;
        const int ch = Channel(a[++i], &value);
        if (arg == "--stepping") {
            auto s = ftsim::ParseStepping(value);
            if (!s) throw UsageError{"unknown stepping " + value};
            options[ch].stepping = *s;
        } else {
            long start;
            if (!ParseInt(value, INT32_MIN, INT32_MAX, &start))
                throw UsageError{"bad start position " + value};
            options[ch].start = static_cast<int32_t>(start);
        }
    }
    // The log is read as it stood when opened, once for the summary and, for the steps,
    // once more per channel that has any: never held whole. A log that cannot be read
    // whole (a torn record) is decoded as far as it can be, and then said.
    ftsim::PortLog log;
    std::string error;
    if (!log.Open(a[0], &error)) return Failed(error);
    ftsim::LogDecoder decoder(options, false);
    // The second and later passes re-read the same log. If more than one pass fails, only the
    // first reason is reported.
    std::string unread;  // why it was not read whole, the first time a read says so
    auto read = [&](const std::function<void(const ftsim::PortWrite&)>& each) {
        std::string why;
        if (!log.ForEach(each, &why) && unread.empty()) unread = why;
    };
    read([&](const ftsim::PortWrite& w) { decoder.Add(w); });
    const ftsim::Decoded d = decoder.Finish();
    // Without --steps, one pass is enough; an empty summary means no channel had frames.
    if (!steps) {
        const std::string summary = ftsim::Summary(d);
        std::fputs(summary.empty() ? "no frames\n" : summary.c_str(), stdout);
        return unread.empty() ? kOk : Failed(unread);
    }
    // As Summary(d, true) lays it out, each channel's steps printed as a decode of that
    // channel alone comes to them.
    bool any = !d.problems.empty();
    for (const ftsim::ChannelMotion& m : d.channels) {
        if (m.frames == 0) continue;
        any = true;
        std::fputs(ftsim::ChannelLine(m).c_str(), stdout);
        for (const ftsim::DirectionSetUp& u : m.setups) std::fputs(ftsim::SetUpLine(u).c_str(), stdout);
        // A channel with no steps has nothing for a second pass to list, so the extra read of the
        // log is skipped.
        if (m.stepCount == 0) continue;
        // The channel again with its stepping settled.
        ftsim::DecodeOptions again = options;
        // Auto is replaced by the first candidate stepping, so the second decode reports definite
        // steps for this channel.
        again[m.address].stepping =
            m.stepping == ftsim::Stepping::Auto ? m.candidates.front() : m.stepping;
        ftsim::LogDecoder stepper(again, false);
        // This pass decodes every channel, but only the steps of the channel being listed are
        // printed.
        stepper.OnStep([&](int address, const ftsim::Step& st) {
            if (address == m.address) std::fputs(ftsim::StepLine(st).c_str(), stdout);
        });
        read([&](const ftsim::PortWrite& w) { stepper.Add(w); });
    }
    // Problems come after all the channels, once, from the first pass.
    for (const ftsim::Problem& p : d.problems) std::fputs(ftsim::ProblemLine(p).c_str(), stdout);
    if (!any) std::fputs("no frames\n", stdout);
    return unread.empty() ? kOk : Failed(unread);
}

// --bus is recognised only before the command. It sets the bus path before any command touches the
// bus, and everything after the command word goes to that command.
int Run(const Args& all) {
    size_t i = 0;
    if (i < all.size() && all[i] == "--bus") {
        if (i + 1 >= all.size() || all[i + 1].empty()) throw UsageError{"--bus needs a folder"};
        ftsim::SetBusPath(all[i + 1]);
        i += 2;
    }
    if (i >= all.size()) throw UsageError{"no command"};
    const std::string cmd = all[i];
    const Args a(all.begin() + static_cast<long>(i) + 1, all.end());
    std::string error;
    if (cmd == "plug") return Plug(a);
    if (cmd == "unplug" || cmd == "replug") {
        // The temporary message string lives until the end of the call, and UsageError copies it
        // into its own string.
        Expect(a, 1, 1, (cmd + " needs ID").c_str());
        bool ok = cmd == "unplug" ? ftsim::Unplug(a[0], &error) : ftsim::Replug(a[0], &error);
        return ok ? kOk : Failed(error);
    }
    if (cmd == "list") return List(a);
    if (cmd == "eeprom") return Eeprom(a);
    if (cmd == "fault") return Fault(a);
    if (cmd == "log") return Log(a);
    if (cmd == "pace") {
        bool on;
        if (a.size() != 2 || !OnOff(a[1], &on)) throw UsageError{"pace needs ID on|off"};
        return ftsim::SetFramePace(a[0], on, &error) ? kOk : Failed(error);
    }
    if (cmd == "decode") return Decode(a);
    if (cmd == "clear") {
        Expect(a, 0, 0, "clear takes no arguments");
        return ftsim::RemoveAll(&error) ? kOk : Failed(error);
    }
    throw UsageError{"unknown command " + cmd};
}

}  // namespace

// --help or -h anywhere wins, even where a value is expected: "ftsim eeprom ID --help" prints the
// help instead of storing the text.
int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return kOk;
        }
    }
    // Any other std::exception that reaches this point, such as bad_alloc, is reported with exit
    // status 1.
    try {
        return Run(args);
    } catch (const UsageError& e) {
        return Usage(e.what);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
}
