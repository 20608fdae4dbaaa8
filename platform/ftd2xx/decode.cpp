// Port-log decoder (ftdecode.h). Each write is cut into frames as it comes, each frame
// recognised by its shape alone, and handed to its channel, which interprets it at once:
// coil steps need the table and the position before the first step, so a channel left to
// Auto follows every table side by side and settles on one at the end. No frame is kept.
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
    // The middle run of a 2-wire step is the end pattern with bit 3 cleared: 0x8 gives 0x0, 0xC
    // gives 0x4.
    const uint8_t low = e == 0x8 ? 0x0 : 0x4;
    // A step is exactly 12 bytes: three at the end pattern, six at the low pattern, three at the
    // end pattern again.
    if (k == 12 && all(0, 3, e) && all(3, 9, low) && all(9, 12, e)) {
        f->type = Frame::TwoWireStep;
        return true;
    }
    return false;
}

// Where a frame lies, for a problem found with it.
struct Place {
    size_t record = 0;
    size_t offset = 0;
    uint64_t time_ns = 0;
};

Place PlaceOf(const Frame& f) { return {f.record, f.offset, f.time_ns}; }

// One coil table followed through a channel's coil frames from the start position.
struct Walker {
    const Table* table = nullptr;
    bool alive = true;
    uint32_t pos = 0;
    size_t failedAt = 0;  // the channel's frame it could not follow
    Place failure;
    std::string why;
    size_t count = 0, forward = 0;
    std::vector<Step> steps;

    // Follows one coil frame (the channel's frame number `index`): its direction, or 0.
    int Follow(const Frame& f, size_t index, bool keep) {
        // Masking by size - 1 needs every table size to be a power of two (4 or 8).
        const uint32_t mask = table->size - 1u;
        int dir;
        // pos is unsigned, so at pos 0 the step back wraps to 0xFFFFFFFF, and the mask still picks
        // the last entry. Example with an 8-entry table at pos 0: forward looks at index 1,
        // backward at index 7.
        if (table->patterns[(pos + 1) & mask] == f.pattern)
            dir = +1;
        else if (table->patterns[(pos - 1) & mask] == f.pattern)
            dir = -1;
        else {
            // A walker that fails once stays dead; Channel::Take skips it for every later frame,
            // and Infer ranks dead walkers by failedAt.
            alive = false;
            failedAt = index;
            failure = PlaceOf(f);
            why = "pattern " + Hex2(f.pattern) + " is not one " + SteppingName(table->stepping) +
                  " step from position " + std::to_string(static_cast<int32_t>(pos));
            return 0;
        }
        // The position wraps as unsigned arithmetic and is read back as int32_t, so going below
        // zero gives negative positions without signed overflow.
        pos += static_cast<uint32_t>(dir);
        ++count;
        forward += dir > 0;
        if (keep) steps.push_back({f.time_ns, dir, static_cast<int32_t>(pos), f.record});
        return dir;
    }
};

// One channel's frames, interpreted as they come. A channel left to Auto learns its kind
// from its first motion frame; coil frames are then followed through every table at once,
// and the tables that follow them all are the candidates at the end.
class Channel {
public:
    void Begin(int address, const ChannelOptions& options, bool keep) {
        m_.address = address;
        m_.start = options.start;
        m_.position = options.start;
        m_.stepping = options.stepping;
        given_ = options.stepping;
        keep_ = keep;
        twoWirePos_ = options.start;
        // Auto gets one walker per table, an explicit coil stepping gets exactly one, and TwoWire
        // gets none (walkerCount_ stays 0). Every walker starts at the channel's start position.
        if (given_ == Stepping::Auto) {
            for (size_t t = 0; t < std::size(kTables); ++t) walkers_[t].table = &kTables[t];
            walkerCount_ = std::size(kTables);
        } else if (given_ != Stepping::TwoWire) {
            walkers_[0].table = TableOf(given_);
            walkerCount_ = 1;
        }
        for (size_t t = 0; t < walkerCount_; ++t) walkers_[t].pos = static_cast<uint32_t>(options.start);
    }

    void Take(const Frame& f, const std::function<void(int, const Step&)>& sink) {
        if (m_.frames == 0) firstFrame_ = PlaceOf(f);
        const size_t index = m_.frames++;
        // released tells whether the channel's latest frame was a release. A release counts as a
        // frame but not as motion.
        m_.released = f.type == Frame::Release;
        if (f.type == Frame::Release) {
            m_.releases.push_back({f.time_ns, f.record});
            return;
        }
        const bool coil = f.type == Frame::Coil;
        if (!motionSeen_) {
            motionSeen_ = true;
            firstMotion_ = PlaceOf(f);
        }
        // Only Auto refuses a mix. Once both kinds have been seen, every later frame of the
        // channel is ignored. The test runs before coil_ and twoWire_ are updated, so the first
        // frame of the second kind is the one that sets mixed_.
        if (given_ == Stepping::Auto) {
            if (mixed_) return;
            if ((coil && twoWire_) || (!coil && coil_)) {
                mixed_ = true;
                return;
            }
        }
        coil_ = coil_ || coil;
        twoWire_ = twoWire_ || !coil;
        // In Auto, a 2-wire frame is taken as 2-wire and a coil frame falls through to the
        // walkers; a given TwoWire takes every frame here.
        const bool asTwoWire = given_ == Stepping::TwoWire || (given_ == Stepping::Auto && !coil);
        if (asTwoWire) {
            if (coil) {
                problems_.push_back({f.record, f.offset, f.time_ns, m_.address, "coil step frame on a 2-wire channel"});
            } else if (f.type == Frame::SetUp) {
                m_.setups.push_back({f.time_ns, f.direction, f.record});
            } else {
                // Adds through uint32_t so the position wraps instead of overflowing a signed int.
                twoWirePos_ = static_cast<int32_t>(static_cast<uint32_t>(twoWirePos_) + static_cast<uint32_t>(f.direction));
                const Step step{f.time_ns, f.direction, twoWirePos_, f.record};
                ++twoWireCount_;
                twoWireForward_ += f.direction > 0;
                if (keep_) twoWireSteps_.push_back(step);
                // Steps reach the sink live only when TwoWire was given. An Auto channel's kind is
                // settled only by Finish.
                if (sink && given_ == Stepping::TwoWire) sink(m_.address, step);
            }
            return;
        }
        if (!coil) {
            laterProblems_.push_back({f.record, f.offset, f.time_ns, m_.address, "2-wire frame on a coil channel"});
            return;
        }
        // Dead walkers and walkers not in use leave 0 here, so they never count toward a
        // difference in motion.
        int dirs[std::size(kTables)] = {};
        for (size_t t = 0; t < walkerCount_; ++t) {
            Walker& w = walkers_[t];
            if (!w.alive) continue;
            dirs[t] = w.Follow(f, index, keep_);
            // Only an explicitly chosen table streams steps. Under Auto every walker would report
            // its own reading of the frame.
            if (dirs[t] != 0 && sink && given_ != Stepping::Auto)
                sink(m_.address, Step{f.time_ns, dirs[t], static_cast<int32_t>(w.pos), f.record});
        }
        // differ_[a][b] (a < b) records that two tables, both still following, moved the motor
        // opposite ways on some frame. Infer then treats them as ambiguous.
        for (size_t a = 0; a < walkerCount_; ++a)
            for (size_t b = a + 1; b < walkerCount_; ++b)
                if (dirs[a] != 0 && dirs[b] != 0 && dirs[a] != dirs[b]) differ_[a][b] = true;
    }

    // The channel's motion, and its problems in the order a whole-log decode reports them.
    ChannelMotion Finish(std::vector<Problem>* problems) {
        // A mixed channel reports only the mix, placed at its first motion frame, and keeps none
        // of its counts or steps.
        if (given_ == Stepping::Auto && mixed_) {
            problems->push_back({firstMotion_.record, firstMotion_.offset, firstMotion_.time_ns, m_.address,
                                 "channel mixes 2-wire and coil step frames"});
            m_.lost = true;
            return std::move(m_);
        }
        if (given_ == Stepping::TwoWire || (given_ == Stepping::Auto && twoWire_)) {
            m_.stepping = Stepping::TwoWire;
            m_.position = twoWirePos_;
            m_.stepCount = twoWireCount_;
            m_.forwardSteps = twoWireForward_;
            m_.steps = std::move(twoWireSteps_);
            problems->insert(problems->end(), problems_.begin(), problems_.end());
            return std::move(m_);
        }
        // With no coil frame, for example a channel that only released, the motion stays at its
        // start values with no steps.
        if (coil_) {
            const Walker* chosen = nullptr;
            if (given_ == Stepping::Auto) {
                chosen = Infer(problems);
            } else {
                chosen = &walkers_[0];
                // A failed explicit table still supplies its counts and steps up to the failure;
                // only later steps are lost.
                if (!chosen->alive) {
                    problems->push_back({chosen->failure.record, chosen->failure.offset, chosen->failure.time_ns,
                                         m_.address, chosen->why + "; later steps not decoded"});
                    m_.lost = true;
                }
            }
            if (chosen) {
                m_.stepCount = chosen->count;
                m_.forwardSteps = chosen->forward;
                // With no step followed, the position is left at options.start.
                if (chosen->count) m_.position = static_cast<int32_t>(chosen->pos);
                // The index is chosen - walkers_, so the steps can be moved out of the non-const
                // walker.
                m_.steps = std::move(walkers_[chosen - walkers_].steps);
            }
        }
        // The walk's problem, if any, is reported before the 2-wire frames found on this coil
        // channel.
        problems->insert(problems->end(), laterProblems_.begin(), laterProblems_.end());
        return std::move(m_);
    }

private:
    // The table of a channel left to Auto: the walker whose steps stand, or none when no
    // table, or several with different motion, followed every frame (reported).
    const Walker* Infer(std::vector<Problem>* problems) {
        const Walker* first = nullptr;
        const Walker* furthest = nullptr;
        bool differ = false;
        size_t firstIndex = 0;
        for (size_t t = 0; t < walkerCount_; ++t) {
            const Walker& w = walkers_[t];
            if (!w.alive) {
                // Among dead walkers, the one that failed latest is kept; on a tie (>=) the later
                // table wins. It names the failure when no table survives.
                if (!furthest || w.failedAt >= furthest->failedAt) furthest = &w;
                continue;
            }
            if (!first) {
                first = &w;
                firstIndex = t;
            } else {
                // Each surviving table is compared only against the first survivor.
                differ = differ || differ_[firstIndex][t];
            }
            m_.candidates.push_back(w.table->stepping);
        }
        // Infer runs only after a coil frame, and Auto has four walkers, so when none survives,
        // furthest is set.
        if (!first) {
            problems->push_back({furthest->failure.record, furthest->failure.offset, furthest->failure.time_ns,
                                 m_.address,
                                 "no coil table fits the steps from position " + std::to_string(m_.start) +
                                     " (furthest: " + furthest->why + ")"});
            m_.lost = true;
            return nullptr;
        }
        // An ambiguous result is reported at the channel's first frame, because the tables
        // disagree with no single frame to blame.
        if (differ) {
            std::string names;
            for (Stepping s : m_.candidates) names += std::string(names.empty() ? "" : ", ") + SteppingName(s);
            problems->push_back({firstFrame_.record, firstFrame_.offset, firstFrame_.time_ns, m_.address,
                                 "ambiguous coil table (" + names + " fit with different motion)"});
            m_.lost = true;
            return nullptr;
        }
        // Several surviving tables that agree on motion leave stepping at Auto with every
        // candidate listed, and the first table's steps are used. ChannelLine prints these as "one
        // of ...".
        if (m_.candidates.size() == 1) m_.stepping = m_.candidates.front();
        return first;
    }

    ChannelMotion m_;
    Stepping given_ = Stepping::Auto;
    bool keep_ = true;
    bool motionSeen_ = false, coil_ = false, twoWire_ = false, mixed_ = false;
    Place firstFrame_, firstMotion_;
    int32_t twoWirePos_ = 0;
    size_t twoWireCount_ = 0, twoWireForward_ = 0;
    std::vector<Step> twoWireSteps_;
    Walker walkers_[std::size(kTables)];
    size_t walkerCount_ = 0;
    // Only the upper triangle [a][b] with a < b is ever written or read.
    bool differ_[std::size(kTables)][std::size(kTables)] = {};
    std::vector<Problem> problems_;       // as they come (2-wire channels)
    std::vector<Problem> laterProblems_;  // after the walk's (coil channels)
};

}  // namespace

struct LogDecoder::Impl {
    // Index address - 1 holds addresses 1 to 7.
    std::array<Channel, 7> channels;
    std::vector<Problem> problems;  // of the frames themselves, in log order
    std::function<void(int, const Step&)> sink;
    size_t records = 0;

    void Report(size_t record, size_t offset, uint64_t t, int address, std::string what) {
        problems.push_back({record, offset, t, address, std::move(what)});
    }

    // Cuts one write into frames, each recognised by its shape alone.
    void Cut(uint64_t time_ns, const uint8_t* b, size_t n, size_t record) {
        size_t i = 0;
        while (i < n) {
            const size_t start = i;
            while (i < n && b[i] >= 0x80 && b[i] < 0xF0) ++i;
            if (i == n) {
                Report(record, start, time_ns, b[start] >> 4 >= 8 ? (b[start] >> 4) - 7 : 0,
                       "frame not ended within its write: " + Hex(b + start, n - start));
                return;
            }
            if (b[i] < 0x80) {
                const size_t bad = i;
                while (i < n && b[i] < 0xF0) ++i;  // resume after the next end byte
                Report(record, start, time_ns, 0,
                       "byte " + Hex2(b[bad]) + " at offset " + std::to_string(bad) + " has bit 7 clear");
                ++i;
                continue;
            }
            const size_t k = i - start;
            // The end byte's low nibble is the pattern for the whole frame.
            const uint8_t end = b[i] & 0x0F;
            ++i;
            if (k == 0) {
                Report(record, start, time_ns, 0, "end byte " + Hex2(b[start]) + " without channel bytes");
                continue;
            }
            // Channel bytes with high nibble 8 to 14 give addresses 1 to 7. Example: 98 98 F8 has
            // k = 2, address 2, patterns {8, 8} and end 8, which Classify reads as a coil step
            // with pattern 0x8.
            const int address = (b[start] >> 4) - 7;
            uint8_t patterns[16];
            bool oneChannel = true;
            for (size_t j = 0; j < k; ++j) {
                oneChannel = oneChannel && (b[start + j] >> 4) == (b[start] >> 4);
                // Only 16 patterns are stored, but every byte is checked for the channel. A longer
                // frame is reported as unknown below.
                if (j < sizeof patterns) patterns[j] = b[start + j] & 0x0F;
            }
            if (!oneChannel) {
                Report(record, start, time_ns, 0, "frame mixes channels: " + Hex(b + start, k + 1));
                continue;
            }
            Frame f{};
            f.time_ns = time_ns;
            f.record = record;
            f.offset = start;
            if (k > sizeof patterns || !Classify(patterns, k, end, &f)) {
                Report(record, start, time_ns, address, "unknown frame: " + Hex(b + start, k + 1));
                continue;
            }
            channels[address - 1].Take(f, sink);
        }
    }
};

LogDecoder::LogDecoder(const DecodeOptions& options, bool keepSteps) : impl_(std::make_unique<Impl>()) {
    // Each address takes its own options; channels[a - 1] corresponds to channel a.
    for (int a = 1; a <= 7; ++a) impl_->channels[a - 1].Begin(a, options.channels[a - 1], keepSteps);
}

LogDecoder::~LogDecoder() = default;

void LogDecoder::Add(uint64_t time_ns, const uint8_t* bytes, size_t length) {
    // The record number is the write's place in the log, counted from 0.
    impl_->Cut(time_ns, bytes, length, impl_->records++);
}

// Only writes added after the sink is set have their steps streamed.
void LogDecoder::OnStep(std::function<void(int address, const Step& step)> sink) { impl_->sink = std::move(sink); }

Decoded LogDecoder::Finish() {
    Decoded out;
    out.problems = std::move(impl_->problems);
    // Problems with the frames themselves come first, in log order, followed by each channel's
    // problems in address order. Finish moves state out of the decoder.
    for (int a = 1; a <= 7; ++a) out.channels[a - 1] = impl_->channels[a - 1].Finish(&out.problems);
    return out;
}

const char* SteppingName(Stepping s) {
    switch (s) {
        case Stepping::Auto: return "auto";
        case Stepping::TwoWire: return "2wire";
        case Stepping::Full: return "full";
        case Stepping::Half: return "half";
        case Stepping::SyncFull: return "sync-full";
        case Stepping::SyncHalf: return "sync-half";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Exact, case-sensitive match against SteppingName, so the two round-trip.
std::optional<Stepping> ParseStepping(std::string_view name) {
    for (Stepping s : {Stepping::Auto, Stepping::TwoWire, Stepping::Full, Stepping::Half,
                       Stepping::SyncFull, Stepping::SyncHalf})
        if (name == SteppingName(s)) return s;
    return std::nullopt;
}

Decoded Decode(const std::vector<PortWrite>& log, const DecodeOptions& options) {
    LogDecoder d(options);
    for (const PortWrite& w : log) d.Add(w);
    return d.Finish();
}

namespace {

std::string Seconds(uint64_t ns) {
    char t[32];
    // Whole seconds and nine fraction digits: 1500000000 ns gives 1.500000000.
    std::snprintf(t, sizeof t, "%" PRIu64 ".%09" PRIu64, ns / 1000000000u, ns % 1000000000u);
    return t;
}

}  // namespace

std::string ChannelLine(const ChannelMotion& m) {
    std::string stepping = SteppingName(m.stepping);
    // An Auto stepping left by Infer shows either its candidates or, with none, "stepping
    // unknown".
    if (m.stepping == Stepping::Auto && m.candidates.size() > 1) {
        stepping = "one of";
        for (Stepping c : m.candidates) stepping += std::string(" ") + SteppingName(c);
    } else if (m.stepping == Stepping::Auto) {
        stepping = "stepping unknown";
    }
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "channel %d: %s, steps %zu (%zu forward, %zu backward), position %" PRId32
                  " from %" PRId32 ", %s%s\n",
                  m.address, stepping.c_str(), m.stepCount, m.forwardSteps, m.stepCount - m.forwardSteps,
                  m.position, m.start, m.released ? "windings off" : "windings on", m.lost ? ", sequence lost" : "");
    return buf;
}

std::string SetUpLine(const DirectionSetUp& u) {
    return "  " + Seconds(u.time_ns) + " direction " + (u.direction > 0 ? "+" : "-") + "\n";
}

std::string StepLine(const Step& st) {
    return "  " + Seconds(st.time_ns) + (st.direction > 0 ? " +1 -> " : " -1 -> ") + std::to_string(st.position) +
           "\n";
}

std::string ProblemLine(const Problem& p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "problem: write %zu offset %zu", p.record, p.offset);
    std::string s = buf;
    // Address 0 marks a problem not tied to one channel, and the channel is left out.
    if (p.address) s += " channel " + std::to_string(p.address);
    return s + " at " + Seconds(p.time_ns) + ": " + p.what + "\n";
}

std::string Summary(const Decoded& decoded, bool withSteps) {
    std::string s;
    for (const ChannelMotion& m : decoded.channels) {
        // Channels that took no frame are left out; all problems follow the channels.
        if (m.frames == 0) continue;
        s += ChannelLine(m);
        if (!withSteps) continue;
        for (const DirectionSetUp& u : m.setups) s += SetUpLine(u);
        for (const Step& st : m.steps) s += StepLine(st);
    }
    for (const Problem& p : decoded.problems) s += ProblemLine(p);
    return s;
}

}  // namespace ftsim
