// Port-log decoder (ftdecode.h). First every write is cut into frames and each frame is
// recognised by its shape alone; then each channel's frames are interpreted in order,
// which for coil steps needs the table and the position before the first step.
#include "ftdecode.h"

#include <cinttypes>
#include <cstdio>

namespace ftsim {
namespace {

struct Table {
    Stepping stepping;
    uint8_t size;
    uint8_t patterns[8];
};

constexpr Table kTables[] = {
    {Stepping::Full, 4, {0x08, 0x04, 0x02, 0x01}},
    {Stepping::Half, 8, {0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09}},
    {Stepping::SyncFull, 4, {0x08, 0x02, 0x04, 0x01}},
    {Stepping::SyncHalf, 8, {0x08, 0x0A, 0x02, 0x06, 0x04, 0x05, 0x01, 0x09}},
};

const Table* TableOf(Stepping s) {
    for (const Table& t : kTables)
        if (t.stepping == s) return &t;
    return nullptr;
}

struct Frame {
    enum Type { Coil, SetUp, TwoWireStep, Release } type;
    uint8_t pattern;  // coil pattern
    int direction;    // 2-wire frames
    uint64_t time_ns;
    size_t record;
    size_t offset;
};

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

std::string Hex2(uint8_t b) { return Hex(&b, 1); }

// Recognises a frame: k channel bytes of one channel (p = their patterns) and the end byte's
// pattern e.
bool Classify(const uint8_t* p, size_t k, uint8_t e, Frame* f) {
    auto all = [&](size_t from, size_t to, uint8_t v) {
        for (size_t i = from; i < to; ++i)
            if (p[i] != v) return false;
        return true;
    };
    if (k == 1 && p[0] == 0 && e == 0) {
        f->type = Frame::Release;
        return true;
    }
    if (k == 2 && e != 0 && all(0, 2, e)) {
        f->type = Frame::Coil;
        f->pattern = e;
        return true;
    }
    if (e != 0x8 && e != 0xC) return false;
    f->direction = e == 0x8 ? +1 : -1;
    if (k == 4 && all(0, 4, e)) {
        f->type = Frame::SetUp;
        return true;
    }
    const uint8_t low = e == 0x8 ? 0x0 : 0x4;
    if (k == 12 && all(0, 3, e) && all(3, 9, low) && all(9, 12, e)) {
        f->type = Frame::TwoWireStep;
        return true;
    }
    return false;
}

class Decoder {
public:
    Decoder(const DecodeOptions& options, Decoded* out) : options_(options), out_(*out) {}

    void Cut(const PortWrite& w, size_t record) {
        const uint8_t* b = w.bytes.data();
        const size_t n = w.bytes.size();
        size_t i = 0;
        while (i < n) {
            const size_t start = i;
            while (i < n && b[i] >= 0x80 && b[i] < 0xF0) ++i;
            if (i == n) {
                Report(record, start, w.time_ns, b[start] >> 4 >= 8 ? (b[start] >> 4) - 7 : 0,
                       "frame not ended within its write: " + Hex(b + start, n - start));
                return;
            }
            if (b[i] < 0x80) {
                const size_t bad = i;
                while (i < n && b[i] < 0xF0) ++i;  // resume after the next end byte
                Report(record, start, w.time_ns, 0,
                       "byte " + Hex2(b[bad]) + " at offset " + std::to_string(bad) +
                           " has bit 7 clear");
                ++i;
                continue;
            }
            const size_t k = i - start;
            const uint8_t end = b[i] & 0x0F;
            ++i;
            if (k == 0) {
                Report(record, start, w.time_ns, 0,
                       "end byte " + Hex2(b[start]) + " without channel bytes");
                continue;
            }
            const int address = (b[start] >> 4) - 7;
            uint8_t patterns[16];
            bool oneChannel = true;
            for (size_t j = 0; j < k; ++j) {
                oneChannel = oneChannel && (b[start + j] >> 4) == (b[start] >> 4);
                if (j < sizeof patterns) patterns[j] = b[start + j] & 0x0F;
            }
            if (!oneChannel) {
                Report(record, start, w.time_ns, 0,
                       "frame mixes channels: " + Hex(b + start, k + 1));
                continue;
            }
            Frame f{};
            f.time_ns = w.time_ns;
            f.record = record;
            f.offset = start;
            if (k > sizeof patterns || !Classify(patterns, k, end, &f)) {
                Report(record, start, w.time_ns, address,
                       "unknown frame: " + Hex(b + start, k + 1));
                continue;
            }
            frames_[address - 1].push_back(f);
        }
    }

    void Interpret() {
        for (int a = 1; a <= 7; ++a) Channel(a, frames_[a - 1]);
    }

private:
    void Report(size_t record, size_t offset, uint64_t t, int address, std::string what) {
        out_.problems.push_back({record, offset, t, address, std::move(what)});
    }
    void Report(const Frame& f, int address, std::string what) {
        Report(f.record, f.offset, f.time_ns, address, std::move(what));
    }

    // Follows coil steps through one table from the start position. Returns the number of
    // frames followed before one could not be; steps are appended when wanted.
    static size_t Walk(const std::vector<Frame>& frames, const Table& t, int32_t start,
                       std::vector<Step>* steps, std::string* why) {
        uint32_t pos = static_cast<uint32_t>(start);
        const uint32_t mask = t.size - 1u;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            if (f.type != Frame::Coil) continue;
            int dir;
            if (t.patterns[(pos + 1) & mask] == f.pattern)
                dir = +1;
            else if (t.patterns[(pos - 1) & mask] == f.pattern)
                dir = -1;
            else {
                if (why)
                    *why = "pattern " + Hex2(f.pattern) + " is not one " +
                           SteppingName(t.stepping) + " step from position " +
                           std::to_string(static_cast<int32_t>(pos));
                return i;
            }
            pos += static_cast<uint32_t>(dir);
            if (steps) steps->push_back({f.time_ns, dir, static_cast<int32_t>(pos), f.record});
        }
        return frames.size();
    }

    static bool SameMotion(const std::vector<Step>& a, const std::vector<Step>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].direction != b[i].direction) return false;
        return true;
    }

    void Channel(int address, const std::vector<Frame>& frames) {
        ChannelMotion& m = out_.channels[address - 1];
        const ChannelOptions& opt = options_.channels[address - 1];
        m.address = address;
        m.start = opt.start;
        m.position = opt.start;
        m.frames = frames.size();
        m.stepping = opt.stepping;

        bool coil = false, twoWire = false;
        for (const Frame& f : frames) {
            coil = coil || f.type == Frame::Coil;
            twoWire = twoWire || f.type == Frame::SetUp || f.type == Frame::TwoWireStep;
            if (f.type == Frame::Release) m.releases.push_back({f.time_ns, f.record});
        }
        if (!frames.empty()) m.released = frames.back().type == Frame::Release;

        if (m.stepping == Stepping::Auto) {
            if (coil && twoWire) {
                for (const Frame& f : frames) {
                    if (f.type != Frame::Release) {
                        Report(f, address, "channel mixes 2-wire and coil step frames");
                        break;
                    }
                }
                m.lost = true;
                return;
            }
            if (twoWire) m.stepping = Stepping::TwoWire;
            if (coil && !Infer(m, frames)) return;
        }

        if (m.stepping == Stepping::TwoWire) {
            int32_t pos = m.start;
            for (const Frame& f : frames) {
                if (f.type == Frame::Coil) {
                    Report(f, address, "coil step frame on a 2-wire channel");
                } else if (f.type == Frame::SetUp) {
                    m.setups.push_back({f.time_ns, f.direction, f.record});
                } else if (f.type == Frame::TwoWireStep) {
                    pos = static_cast<int32_t>(static_cast<uint32_t>(pos) +
                                               static_cast<uint32_t>(f.direction));
                    m.steps.push_back({f.time_ns, f.direction, pos, f.record});
                }
            }
            m.position = pos;
            return;
        }

        if (m.steps.empty() && coil) {
            const Table* t = TableOf(m.stepping == Stepping::Auto ? m.candidates.front()
                                                                  : m.stepping);
            std::string why;
            const size_t done = Walk(frames, *t, m.start, &m.steps, &why);
            if (done < frames.size()) {
                Report(frames[done], address, why + "; later steps not decoded");
                m.lost = true;
            }
        }
        for (const Frame& f : frames) {
            if (f.type == Frame::SetUp || f.type == Frame::TwoWireStep)
                Report(f, address, "2-wire frame on a coil channel");
        }
        if (!m.steps.empty()) m.position = m.steps.back().position;
    }

    // Chooses the coil table of a channel given as Auto. False when no table or several
    // tables with different motion fit; the channel is then reported and left undecoded.
    bool Infer(ChannelMotion& m, const std::vector<Frame>& frames) {
        std::vector<Step> first;
        size_t furthest = 0;
        std::string furthestWhy;
        bool differ = false;
        for (const Table& t : kTables) {
            std::vector<Step> steps;
            std::string why;
            const size_t done = Walk(frames, t, m.start, &steps, &why);
            if (done < frames.size()) {
                if (done >= furthest) {
                    furthest = done;
                    furthestWhy = why;
                }
                continue;
            }
            if (m.candidates.empty())
                first = steps;
            else
                differ = differ || !SameMotion(first, steps);
            m.candidates.push_back(t.stepping);
        }
        if (m.candidates.empty()) {
            Report(frames[furthest], m.address,
                   "no coil table fits the steps from position " + std::to_string(m.start) +
                       " (furthest: " + furthestWhy + ")");
            m.lost = true;
            return false;
        }
        if (differ) {
            std::string names;
            for (Stepping s : m.candidates) names += std::string(names.empty() ? "" : ", ") + SteppingName(s);
            Report(frames.front(), m.address,
                   "ambiguous coil table (" + names + " fit with different motion)");
            m.lost = true;
            return false;
        }
        if (m.candidates.size() == 1) m.stepping = m.candidates.front();
        m.steps = std::move(first);
        return true;
    }

    const DecodeOptions& options_;
    Decoded& out_;
    std::vector<Frame> frames_[7];
};

}  // namespace

const char* SteppingName(Stepping s) {
    switch (s) {
        case Stepping::Auto: return "auto";
        case Stepping::TwoWire: return "2wire";
        case Stepping::Full: return "full";
        case Stepping::Half: return "half";
        case Stepping::SyncFull: return "sync-full";
        case Stepping::SyncHalf: return "sync-half";
    }
    return "?";
}

std::optional<Stepping> ParseStepping(std::string_view name) {
    for (Stepping s : {Stepping::Auto, Stepping::TwoWire, Stepping::Full, Stepping::Half,
                       Stepping::SyncFull, Stepping::SyncHalf})
        if (name == SteppingName(s)) return s;
    return std::nullopt;
}

Decoded Decode(const std::vector<PortWrite>& log, const DecodeOptions& options) {
    Decoded out;
    Decoder d(options, &out);
    for (size_t r = 0; r < log.size(); ++r) d.Cut(log[r], r);
    d.Interpret();
    return out;
}

std::string Summary(const Decoded& decoded, bool withSteps) {
    std::string s;
    char buf[160];
    auto time = [](uint64_t ns) {
        char t[32];
        std::snprintf(t, sizeof t, "%" PRIu64 ".%09" PRIu64, ns / 1000000000u, ns % 1000000000u);
        return std::string(t);
    };
    for (const ChannelMotion& m : decoded.channels) {
        if (m.frames == 0) continue;
        size_t forward = 0;
        for (const Step& st : m.steps) forward += st.direction > 0;
        std::string stepping = SteppingName(m.stepping);
        if (m.stepping == Stepping::Auto && m.candidates.size() > 1) {
            stepping = "one of";
            for (Stepping c : m.candidates) stepping += std::string(" ") + SteppingName(c);
        } else if (m.stepping == Stepping::Auto) {
            stepping = "stepping unknown";
        }
        std::snprintf(buf, sizeof buf,
                      "channel %d: %s, steps %zu (%zu forward, %zu backward), position %" PRId32
                      " from %" PRId32 ", %s%s\n",
                      m.address, stepping.c_str(), m.steps.size(), forward,
                      m.steps.size() - forward, m.position, m.start,
                      m.released ? "windings off" : "windings on",
                      m.lost ? ", sequence lost" : "");
        s += buf;
        if (!withSteps) continue;
        for (const DirectionSetUp& u : m.setups)
            s += "  " + time(u.time_ns) + " direction " + (u.direction > 0 ? "+" : "-") + "\n";
        for (const Step& st : m.steps)
            s += "  " + time(st.time_ns) + (st.direction > 0 ? " +1 -> " : " -1 -> ") +
                 std::to_string(st.position) + "\n";
    }
    for (const Problem& p : decoded.problems) {
        std::snprintf(buf, sizeof buf, "problem: write %zu offset %zu", p.record, p.offset);
        s += buf;
        if (p.address) s += " channel " + std::to_string(p.address);
        s += " at " + time(p.time_ns) + ": " + p.what + "\n";
    }
    return s;
}

}  // namespace ftsim
