// Step generator: one motor slot's ramp state machine, run on the 1 ms tick.
//
// A move is only a target. Each tick a due motor makes one step (or, for a
// step-and-direction motor, first a direction set-up frame), appends that
// step's port bytes to its controller's buffer and works out when the next
// step is due: an acceleration ramp of Accel steps with intervals
// Accel*T/1, Accel*T/2, ..., a cruise at T = MinStepTime, and the mirrored
// deceleration. Retargets, reversals and stops all reshape the ramp.
#include "Motor.h"

#include <cmath>

#include "Hardware.h"
#include "TickTimer.h"

// ---- tables -----------------------------------------------------------------

namespace {

const MotorTypeInfo MotorTypes[] = {
    {0x00, "None"},
    {0x01, "X (2wires)"},
    {0x02, "Y (2wires)"},
    {0x03, "Z (2wires)"},
    {0x04, "R (2wires)"},
    {0x85, "X (4wires)"},
    {0x86, "Y (4wires)"},
    {0x87, "Z (4wires)"},
    {0x88, "R (4wires)"},
    {0x2A, "X (synchron)"},
    {0x2B, "Y (synchron)"},
    {0x2C, "Z (synchron)"},
    {0x2D, "R (synchron)"},
    {0x41, "X block (2wires)"},
    {0x42, "Y block (2wires)"},
    {0x43, "Z block (2wires)"},
    {0x44, "R block (2wires)"},
    {0xC5, "X block (4wires)"},
    {0xC6, "Y block (4wires)"},
    {0xC7, "Z block (4wires)"},
    {0xC8, "R block (4wires)"},
    {0x6A, "X block (synchron)"},
    {0x6B, "Y block (synchron)"},
    {0x6C, "Z block (synchron)"},
    {0x6D, "R block (synchron)"},
};
constexpr unsigned TypeCount = sizeof(MotorTypes) / sizeof(MotorTypes[0]);
static_assert(TypeCount == 25);

const char UnknownTypeName[] = "???";

int32_t sign(int32_t a, int32_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

int32_t wrapAdd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// An interval as the passes see it: the next whole tick at or after it.
double wholeTicks(double seconds) {
    // The margin keeps a whole number of ticks worked out in double (5 x 0.001) whole.
    constexpr double ticksPerSecond = 1.0 / TickPeriodSeconds;
    return std::ceil(seconds * ticksPerSecond - 1e-6) * TickPeriodSeconds;
}

}  // namespace

const uint8_t FullStepTable[4] = {0x08, 0x04, 0x02, 0x01};
const uint8_t HalfStepTable[8] = {0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09};
const uint8_t SyncFullStepTable[4] = {0x08, 0x02, 0x04, 0x01};
const uint8_t SyncHalfStepTable[8] = {0x08, 0x0A, 0x02, 0x06, 0x04, 0x05, 0x01, 0x09};
const uint8_t StepDirTable[4] = {0x00, 0x08, 0x04, 0x0C};

unsigned MotorTypeCount() { return TypeCount; }

const MotorTypeInfo& MotorTypeEntry(int index) { return MotorTypes[index]; }

const char* MotorTypeName(uint8_t code) {
    for (const MotorTypeInfo& t : MotorTypes)
        if (static_cast<uint8_t>(t.Code) == code) return t.Name;
    return UnknownTypeName;
}

int MotorTypeIndex(uint8_t code) {
    for (unsigned i = 0; i < TypeCount; ++i)
        if (static_cast<uint8_t>(MotorTypes[i].Code) == code) return static_cast<int>(i);
    return 0;
}

// ---- units --------------------------------------------------------------------

namespace {

// The product rounded half away from zero, before it becomes an integer.
double roundedSteps(double value, double coefficient) {
    // volatile keeps each intermediate a double, also where the FPU is wider.
    volatile double x = value * coefficient;
    volatile double y = x > 0 ? x + 0.5 : x - 0.5;
    return y;
}

double coefficientOf(const SMotorInfo* config) { return config ? static_cast<double>(config->Coefficient) : 0.0; }

}  // namespace

int32_t SMotor::ToSteps(double value) const {
    const double r = roundedSteps(value, coefficientOf(Config));
    if (std::isnan(r) || std::fabs(r) >= 9223372036854775808.0) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r))));
}

bool SMotor::CheckedToSteps(double value, int32_t& steps) const {
    return UnitsToSteps(value, coefficientOf(Config), Zero, steps);
}

bool StepCountFits(double steps) { return steps > -2147483649.0 && steps < 2147483648.0; }

bool UnitsToSteps(double value, double coefficient, int32_t zero, int32_t& steps) {
    const double r = roundedSteps(value, coefficient);
    if (!StepCountFits(r)) return false;
    const int64_t count = static_cast<int64_t>(r);
    const int64_t raw = count + zero;
    if (raw < INT32_MIN || raw > INT32_MAX) return false;
    steps = static_cast<int32_t>(count);
    return true;
}

double SMotor::ToUnits(int32_t steps) const {
    if (!Config) return 0.0;
    const double coefficient = Config->Coefficient;
    if (coefficient == 0.0 || std::isnan(coefficient)) return 0.0;
    return static_cast<double>(steps) / coefficient;
}

// A negative Accel byte would make the ramp constants absurd: treat it as 127.
int32_t SMotor::AccelSteps() const {
    const int32_t a = Config->Accel;
    return a < 0 ? 127 : a;
}

// ---- starting and stopping -----------------------------------------------------

bool SMotor::StartMove(int32_t steps, bool hold) {
    const int32_t t = wrapAdd(steps, Zero);
    if (t == Target) {
        RaiseMotorStopped(Slot);
        return true;
    }
    Target = Destination = t;

    const int32_t accel = AccelSteps();
    if (Direction != 0) {
        // Retarget. A target reached or behind turns the move into a
        // deceleration; a target further ahead is taken up by the tick.
        if (sign(Target, Position) != Direction) {
            RampState = Decelerating;
            // A ramp counter outside 0..Accel only arises on an Accel 0 ramp;
            // left as it is, the deceleration would run ~2^32 steps.
            if (RampCounter == 0 || static_cast<uint32_t>(RampCounter) > static_cast<uint32_t>(accel))
                RampCounter = accel;
        }
        return true;
    }

    const uint8_t address = Config->Address;
    if (address < 1 || address > 7) return false;

    ChannelCode = ChannelTable[address - 1];
    MaxStepTime = Config->MaxStepTime * 0.001;
    MinStepTime = Config->MinStepTime * 0.001;
    RampCounter = accel;
    RampArea = static_cast<uint32_t>(accel) * MinStepTime;
    RampLength = static_cast<uint32_t>(accel);
    RampState = Accelerating;
    Direction = sign(Target, Position);
    PrepareStep = true;
    NextStepTime = 0.0;
    Owner->Hold = hold;
    return true;
}

void SMotor::Stop() {
    if (!Config) return;
    if (Direction != 0) {
        auto ahead = [this](uint32_t steps) {
            return static_cast<int32_t>(static_cast<uint32_t>(Position) + steps * static_cast<uint32_t>(Direction));
        };
        if (RampState != Decelerating)
            Target = ahead(static_cast<uint32_t>(AccelSteps()));
        else if (sign(Target, Position) != Direction)
            // Decelerating towards a turn: the move ends where the deceleration does.
            Target = ahead(static_cast<uint32_t>(RampCounter));
    }
    DestinationValue = ToUnits(static_cast<int32_t>(static_cast<uint32_t>(Target) - static_cast<uint32_t>(Zero)));
}

void SMotor::Initialize() {
    if (!(Config->Type & BlockBit)) return;
    const double steps = static_cast<double>(Position) - static_cast<double>(Config->Length) * 1.1;
    StartMove(static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(steps))), false);
}

void SMotor::ClearState() {
    ChannelCode = 0;
    Position = Target = Destination = 0;
    RampCounter = 0;
    RampState = Idle;
    PrepareStep = false;
    Direction = 0;
    Zero = 0;
    NextStepTime = RampArea = RampLength = MaxStepTime = MinStepTime = 0.0;
    DestinationValue = 0.0;
}

void SMotor::MoveStateFrom(const SMotor& o) {
    ChannelCode = o.ChannelCode;
    Position = o.Position;
    Target = o.Target;
    Destination = o.Destination;
    RampCounter = o.RampCounter;
    RampState = o.RampState;
    PrepareStep = o.PrepareStep;
    Direction = o.Direction;
    Zero = o.Zero;
    NextStepTime = o.NextStepTime;
    RampArea = o.RampArea;
    RampLength = o.RampLength;
    MaxStepTime = o.MaxStepTime;
    MinStepTime = o.MinStepTime;
    DestinationValue = o.DestinationValue;
}

// ---- the tick -------------------------------------------------------------------

void SMotor::Arrive() {
    Direction = 0;
    RaiseMotorStopped(Slot);
    NextStepTime = 0.0;
}

bool SMotor::Due(double now) const { return now + TickPeriodSeconds / 2 >= NextStepTime; }

void SMotor::Tick(double now) {
    // A pass reads the clock a little late, by a different amount each time:
    // a step due within half a tick of this pass is made in it, so that the
    // intervals (whole ticks) are kept.
    if (!Due(now)) return;
    if (Direction == 0) {
        NextStepTime = 0.0;
        return;
    }

    // Arrival check: a move of one or two steps ends here.
    if (Position == Target) {
        Arrive();
        RampState = Idle;
        if (Config->AutoRelease) Owner->QueueRelease(Slot);
        return;
    }

    // One step, built in place.
    const uint8_t type = Config->Type;
    const uint8_t c = ChannelCode;
    if (type & (FourWireBit | SynchronBit)) {
        Position = wrapAdd(Position, Direction);
        uint8_t p;
        if (type & FourWireBit)
            p = Config->HalfSteps ? HalfStepTable[Position & 7] : FullStepTable[Position & 3];
        else
            p = Config->HalfSteps ? SyncHalfStepTable[Position & 7] : SyncFullStepTable[Position & 3];
        const uint8_t frame[3] = {uint8_t(c | p), uint8_t(c | p), uint8_t(EndOfSequence | p)};
        Owner->AppendCommand(frame, sizeof frame);
        PrepareStep = false;
    } else {
        const uint8_t low = Direction > 0 ? StepDirTable[0] : StepDirTable[2];
        const uint8_t high = Direction > 0 ? StepDirTable[1] : StepDirTable[3];
        const uint8_t h = c | high;
        if (PrepareStep) {
            // Direction line set, step line high; the first step follows after MaxStepTime.
            const uint8_t frame[5] = {h, h, h, h, uint8_t(EndOfSequence | high)};
            Owner->AppendCommand(frame, sizeof frame);
            PrepareStep = false;
            NextStepTime = now + wholeTicks(MaxStepTime);
            return;
        }
        Position = wrapAdd(Position, Direction);
        const uint8_t l = c | low;
        const uint8_t frame[13] = {h, h, h, l, l, l, l, l, l, h, h, h, uint8_t(EndOfSequence | high)};
        Owner->AppendCommand(frame, sizeof frame);
    }

    // Steps still to go: the distance while the target lies ahead, else the
    // rest of the ramp in progress.
    const int32_t s = sign(Target, Position);
    uint32_t remaining;
    if (s == Direction)
        remaining = Direction > 0 ? static_cast<uint32_t>(Target) - static_cast<uint32_t>(Position)
                                  : static_cast<uint32_t>(Position) - static_cast<uint32_t>(Target);
    else
        remaining = static_cast<uint32_t>(RampCounter);

    if (remaining == 0) {
        if (s == -Direction) {
            // Only on an Accel 0 ramp: nothing to decelerate, so turn at once
            // instead of stopping short of the new target.
            Direction = s;
            RampState = Accelerating;
            RampCounter = AccelSteps();
            PrepareStep = true;
            NextStepTime = now + wholeTicks(MinStepTime);
            return;
        }
        Arrive();
        return;
    }

    const int32_t accel = AccelSteps();
    double dt;
    switch (RampState) {
        case Accelerating:
            RampCounter -= 1;
            if (remaining < static_cast<uint32_t>(accel - RampCounter)) {
                // Fewer steps to go than accelerated: mirror the ramp from here.
                RampState = Decelerating;
                RampCounter = static_cast<int32_t>(remaining);
                dt = RampArea / remaining;
            } else if (RampCounter == 0) {
                dt = MinStepTime;
                RampState = Cruising;
            } else {
                dt = RampArea / (RampLength - RampCounter);
            }
            break;
        case Cruising:
            dt = MinStepTime;
            if (remaining <= static_cast<uint32_t>(accel)) {
                RampState = Decelerating;
                RampCounter = static_cast<int32_t>(remaining);
            }
            break;
        default:  // Decelerating
            RampCounter -= 1;
            if (remaining > static_cast<uint32_t>(RampCounter) && s == Direction) {
                // Target moved further ahead: one pause, then accelerate from
                // the speed the deceleration had reached.
                RampState = Accelerating;
                RampCounter = accel - RampCounter;
                dt = RampCounter * MaxStepTime + MinStepTime;
            } else if (RampCounter != 0) {
                dt = RampArea / RampCounter;
            } else if (s == -Direction) {
                // Ramp ran out past the target: reverse with a full ramp.
                Direction = s;
                RampState = Accelerating;
                RampCounter = accel;
                PrepareStep = true;
                NextStepTime = 0.0;
                return;
            } else {
                Arrive();
                RampState = Idle;
                if (Config->AutoRelease) Owner->QueueRelease(Slot);
                if (type & BlockBit) {
                    if (Config->Length < Position) Position = Target = Config->Length;
                    // Lower end block: a drive below 0 ends at 0.
                    if (Position < 0) Position = Target = Destination = 0;
                }
                return;
            }
            break;
    }
    // Without a ramp (Accel 0) the motor runs at its minimum step time throughout.
    if (RampLength == 0.0) dt = MinStepTime;
    NextStepTime = now + wholeTicks(dt);
}
