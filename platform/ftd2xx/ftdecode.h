// Port-log decoder: turns the bytes written to a controller back into motion per motor
// channel, knowing nothing but the port-byte protocol. Tests use it as an independent judge
// of what the driver sent.
//
// Every port byte is a channel nibble and a pattern nibble. Bytes of channel 0x8..0xE
// (motor address 1..7) followed by one 0xF? byte form a frame:
//
//   coil step (4-wire or synchronous)  C|p C|p F0|p                    p = coil pattern
//   2-wire direction set-up            C|h C|h C|h C|h F0|h
//   2-wire step                        C|h x3, C|l x6, C|h x3, F0|h
//   release (windings off)             C F0
//
// 2-wire pairs (l, h) are (00, 08) forward and (04, 0C) backward: bit 3 is the step line
// (high idle, low for the step), bit 2 the direction line (low forward). A coil step's
// direction follows from the coil table: the pattern must be the table entry one position
// up (forward) or down (backward) from the current position. Frames never span writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portlog.h"

namespace ftsim {

enum class Stepping : uint8_t {
    Auto,      // options: infer; result: not known (no motion frames, or several tables fit)
    TwoWire,   // step and direction
    Full,      // 4-wire full step:      08 04 02 01
    Half,      // 4-wire half step:      08 0C 04 06 02 03 01 09
    SyncFull,  // synchronous full step: 08 02 04 01
    SyncHalf,  // synchronous half step: 08 0A 02 06 04 05 01 09
};
// "auto", "2wire", "full", "half", "sync-full", "sync-half".
const char* SteppingName(Stepping s);
std::optional<Stepping> ParseStepping(std::string_view name);

struct ChannelOptions {
    // Auto: 2-wire frames say so themselves; for coil frames the table is the one in which
    // every transition, from the start position on, is a single step.
    Stepping stepping = Stepping::Auto;
    int32_t start = 0;  // position before the first frame (the first step needs it)
};

struct DecodeOptions {
    std::array<ChannelOptions, 7> channels;  // element a-1 is motor address a
    ChannelOptions& operator[](int address) { return channels.at(address - 1); }
};

struct Step {
    uint64_t time_ns;   // time of the write that carried it
    int direction;      // +1 forward, -1 backward
    int32_t position;   // after the step
    size_t record;      // index of the write in the log
};

struct DirectionSetUp {
    uint64_t time_ns;
    int direction;
    size_t record;
};

struct ReleaseFrame {
    uint64_t time_ns;
    size_t record;
};

struct ChannelMotion {
    int address = 0;
    Stepping stepping = Stepping::Auto;  // as given or inferred
    std::vector<Stepping> candidates;    // the coil tables that fit, when inferred
    int32_t start = 0;
    int32_t position = 0;                // start plus the decoded steps
    size_t stepCount = 0;                // the decoded steps, kept or not
    size_t forwardSteps = 0;             // of which forward
    std::vector<Step> steps;             // each of them, when kept
    std::vector<DirectionSetUp> setups;  // 2-wire direction set-up frames
    std::vector<ReleaseFrame> releases;
    bool released = false;  // the channel's last frame was a release pair: windings off
    bool lost = false;      // the coil sequence could not be followed: later steps not decoded
    size_t frames = 0;      // well-formed frames seen on the channel
};

struct Problem {
    size_t record;     // index of the write in the log
    size_t offset;     // byte offset of the frame in that write
    uint64_t time_ns;
    int address;       // 0 when the frame names no single channel
    std::string what;
};

struct Decoded {
    std::array<ChannelMotion, 7> channels;  // element a-1 is motor address a
    std::vector<Problem> problems;          // malformed input, in log order per pass
    const ChannelMotion& operator[](int address) const { return channels.at(address - 1); }
    bool ok() const { return problems.empty(); }
};

Decoded Decode(const std::vector<PortWrite>& log, const DecodeOptions& options = {});

// The same decoding fed one write at a time, oldest first, so that a log need not be held:
// what it keeps grows with the steps only when they are kept (the channels' setups and
// releases, and the problems, are always kept). Finish gives what Decode would have given
// for the writes fed, steps left out when not kept.
class LogDecoder {
public:
    explicit LogDecoder(const DecodeOptions& options = {}, bool keepSteps = true);
    ~LogDecoder();
    LogDecoder(const LogDecoder&) = delete;
    LogDecoder& operator=(const LogDecoder&) = delete;

    void Add(uint64_t time_ns, const uint8_t* bytes, size_t length);
    void Add(const PortWrite& write) { Add(write.time_ns, write.bytes.data(), write.bytes.size()); }
    // Each step of a channel whose stepping the options name (not Auto), as it is decoded.
    void OnStep(std::function<void(int address, const Step& step)> sink);
    Decoded Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A readable report: one line per channel with frames, optionally every step, then the
// problems.
std::string Summary(const Decoded& decoded, bool withSteps = false);
// The report's lines, each with its newline, for a report written as it is decoded: a
// channel's, each of its set-ups and steps (indented), and a problem's.
std::string ChannelLine(const ChannelMotion& motion);
std::string SetUpLine(const DirectionSetUp& setup);
std::string StepLine(const Step& step);
std::string ProblemLine(const Problem& problem);

}  // namespace ftsim
