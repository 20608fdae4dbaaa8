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

// ---- starting and stopping -----------------------------------------------------

bool SMotor::StartMove(int32_t steps, bool hold) {
    const int32_t t = WrapAdd(steps, Zero);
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
            // A cruise has no ramp left to run down: the deceleration gets a
            // whole one. So does a phase without a ramp (Accel 0), whose count
            // has gone below 0, or one with more steps left than Accel allows
            // (an Accel lowered during the move).
            if (RampCounter <= 0 || RampCounter > accel) RampCounter = accel;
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
            // Decelerating towards a turn: the move ends where the deceleration
            // does, at once when it has no ramp (a count below 0, Accel 0).
            Target = ahead(RampCounter > 0 ? static_cast<uint32_t>(RampCounter) : 0);
    }
    DestinationValue = ToUnits(WrapSub(Target, Zero));
}

void SMotor::Initialize() {
    if (!(Config->Type & BlockBit)) return;
    const double steps = static_cast<double>(Position) - static_cast<double>(Config->Length) * 1.1;
    StartMove(static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(steps))), false);
}

// ---- the tick -------------------------------------------------------------------
//
// SMotor::Tick makes a motor's step of this pass in these steps:
//   1. not due yet: nothing;
//   2. standing: nothing;
//   3. the arrival check: a move whose target was reached ends here;
//   4. the step, its frame built for the wiring kind (for a 2-wire motor first
//      its direction set-up, the step coming after MaxStepTime);
//   5. where the target lies now, and the steps left to make this way;
//   6. nothing left to go: the move ends (or, without a ramp, turns);
//   7. the interval that the ramp gives; at the end of a deceleration the
//      motor turns, or the move ends on its target;
//   8. the next step's time.
// So a running motor stops at one of three places, each its own kind of stop:
//
//   stop                          power-off (AutoRelease)  block clamp  RampState after
//   at the arrival check (3)      yes                      no           idle
//   with nothing left to go (6)   no                       no           as it was
//   at the end of the             yes                      yes          idle
//     deceleration (7)

namespace {

// The coil patterns of a 4-wire or synchronous motor, by the low bits of its position.
struct CoilTable {
    const uint8_t* Patterns;
    int32_t IndexMask;
};

CoilTable coilTableOf(uint8_t type, bool halfSteps) {
    if (type & FourWireBit) return halfSteps ? CoilTable{HalfStepTable, 7} : CoilTable{FullStepTable, 3};
    return halfSteps ? CoilTable{SyncHalfStepTable, 7} : CoilTable{SyncFullStepTable, 3};
}

// The step and direction lines of a 2-wire motor: step line high (idle) and low (pulse).
uint8_t stepLineHigh(int32_t direction) { return direction > 0 ? StepDirTable[1] : StepDirTable[3]; }
uint8_t stepLineLow(int32_t direction) { return direction > 0 ? StepDirTable[0] : StepDirTable[2]; }

// A ramp phase that has no end (see RampCounter) leaves more steps than any move has.
constexpr uint32_t NoEnd = UINT32_MAX;

}  // namespace

void SMotor::Tick(double now) {
    if (!Due(now)) return;  // 1
    if (Direction == 0) {   // 2
        NextStepTime = 0.0;
        return;
    }
    if (Position == Target) {  // 3
        StopAtArrivalCheck();
        return;
    }
    // 4
    if (Config->Type & (FourWireBit | SynchronBit)) {
        AppendCoilStep();
    } else if (PrepareStep) {
        AppendDirectionSetUp(now);
        return;
    } else {
        AppendStepPulse();
    }
    ScheduleNextStep(now);  // 5 to 8
}

// The tick's steps are made in place in the pass: inline, as nothing but
// this file calls them.

// 4, 4-wire and synchronous motors: the coil pattern of the new position.
inline void SMotor::AppendCoilStep() {
    Position = WrapAdd(Position, Direction);
    const CoilTable table = coilTableOf(Config->Type, Config->HalfSteps);
    const uint8_t p = table.Patterns[Position & table.IndexMask];
    const uint8_t frame[3] = {uint8_t(ChannelCode | p), uint8_t(ChannelCode | p), uint8_t(EndOfSequence | p)};
    Owner->AppendCommand(frame, sizeof frame);
    PrepareStep = false;
}

// 4, a 2-wire motor's first frame of a run: direction line set, step line high.
inline void SMotor::AppendDirectionSetUp(double now) {
    const uint8_t high = stepLineHigh(Direction);
    const uint8_t h = ChannelCode | high;
    const uint8_t frame[5] = {h, h, h, h, uint8_t(EndOfSequence | high)};
    Owner->AppendCommand(frame, sizeof frame);
    PrepareStep = false;
    NextStepTime = now + wholeTicks(MaxStepTime);
}

// 4, a 2-wire step: the step line pulled low and let high again.
inline void SMotor::AppendStepPulse() {
    Position = WrapAdd(Position, Direction);
    const uint8_t high = stepLineHigh(Direction);
    const uint8_t h = ChannelCode | high;
    const uint8_t l = ChannelCode | stepLineLow(Direction);
    const uint8_t frame[13] = {h, h, h, l, l, l, l, l, l, h, h, h, uint8_t(EndOfSequence | high)};
    Owner->AppendCommand(frame, sizeof frame);
}

// 5: the steps the motor still makes in its direction before it stops or
// turns: up to the target while that lies ahead, else what is left of the
// ramp phase in progress (the turn comes after it).
inline uint32_t SMotor::StepsLeftThisWay(int32_t towardsTarget) const {
    if (towardsTarget == Direction)
        return Direction > 0 ? static_cast<uint32_t>(WrapSub(Target, Position))
                             : static_cast<uint32_t>(WrapSub(Position, Target));
    return RampStepsLeft();
}

inline uint32_t SMotor::RampStepsLeft() const {
    return RampCounter < 0 ? NoEnd : static_cast<uint32_t>(RampCounter);
}

// 5 to 8, after a step.
inline void SMotor::ScheduleNextStep(double now) {
    const int32_t towards = sign(Target, Position);
    const uint32_t left = StepsLeftThisWay(towards);
    if (left == 0) {  // 6
        if (towards == -Direction)
            TurnWithoutRamp(now);
        else
            StopWithNothingLeftToGo();
        return;
    }
    double dt;  // 7
    switch (RampState) {
        case Accelerating: dt = AccelerationInterval(left); break;
        case Cruising: dt = CruiseInterval(left); break;
        default:  // Decelerating
            RampCounter -= 1;
            if (towards == Direction && left > RampStepsLeft()) {
                dt = Reacceleration();
            } else if (RampCounter != 0) {
                dt = RampArea / RampCounter;
            } else {
                if (towards == -Direction)
                    Reverse(towards);
                else
                    StopAtEndOfDeceleration();
                return;
            }
            break;
    }
    // Without a ramp (Accel 0) the motor runs at its minimum step time throughout.
    if (RampLength == 0.0) dt = MinStepTime;
    NextStepTime = now + wholeTicks(dt);  // 8
}

// 7, accelerating: the next interval of the ramp, or the turn to a
// deceleration when fewer steps are left than have been accelerated (the ramp
// is mirrored from there), or the cruise at the ramp's end.
inline double SMotor::AccelerationInterval(uint32_t stepsLeft) {
    RampCounter -= 1;
    // The steps this acceleration has made. (An Accel lowered during the move
    // below the steps left in the ramp wraps this round, and the move turns
    // to a deceleration at once.)
    const uint32_t accelerated = static_cast<uint32_t>(int64_t{AccelSteps()} - RampCounter);
    if (stepsLeft < accelerated) {
        RampState = Decelerating;
        RampCounter = static_cast<int32_t>(stepsLeft);
        return RampArea / stepsLeft;
    }
    if (RampCounter == 0) {
        RampState = Cruising;
        return MinStepTime;
    }
    return RampArea / (RampLength - RampCounter);
}

// 7, cruising: the minimum step time; the deceleration begins Accel steps before the end.
inline double SMotor::CruiseInterval(uint32_t stepsLeft) {
    if (stepsLeft <= static_cast<uint32_t>(AccelSteps())) {
        RampState = Decelerating;
        RampCounter = static_cast<int32_t>(stepsLeft);
    }
    return MinStepTime;
}

// 7, decelerating with the target moved further ahead: one pause, then the
// acceleration goes on from the speed that the deceleration had come down to.
inline double SMotor::Reacceleration() {
    RampState = Accelerating;
    RampCounter = AccelSteps() - RampCounter;
    return RampCounter * MaxStepTime + MinStepTime;
}

// 6, without a ramp (Accel 0) a target behind turns the motor at once: there
// is nothing to decelerate, and stopping would leave it short of the target.
inline void SMotor::TurnWithoutRamp(double now) {
    Direction = -Direction;
    RampState = Accelerating;
    RampCounter = AccelSteps();
    PrepareStep = true;
    NextStepTime = now + wholeTicks(MinStepTime);
}

// 7, the deceleration has run out past the target: back with a whole ramp,
// the first step (or a 2-wire motor's set-up) at the next pass.
inline void SMotor::Reverse(int32_t towardsTarget) {
    Direction = towardsTarget;
    RampState = Accelerating;
    RampCounter = AccelSteps();
    PrepareStep = true;
    NextStepTime = 0.0;
}

// 3: a move whose last step reached the target with ramp still left (a move
// of one or two steps) ends here, an interval after that step.
inline void SMotor::StopAtArrivalCheck() {
    EndMove();
    RampState = Idle;
    PowerOffIfAutoRelease();
}

// 6: the step reached a target that was set while the motor ran (or a
// one-step move without a ramp): nothing to power off or clamp.
inline void SMotor::StopWithNothingLeftToGo() { EndMove(); }

// 7: the ramp ran out on the target.
inline void SMotor::StopAtEndOfDeceleration() {
    EndMove();
    RampState = Idle;
    PowerOffIfAutoRelease();
    ClampToBlockEnds();
}

inline void SMotor::EndMove() {
    Direction = 0;
    RaiseMotorStopped(Slot);
    NextStepTime = 0.0;
}

inline void SMotor::PowerOffIfAutoRelease() {
    if (Config->AutoRelease) Owner->QueueRelease(Slot);
}

// A block motor's travel ends at the blocks: at Length above, at 0 below.
inline void SMotor::ClampToBlockEnds() {
    if (!(Config->Type & BlockBit)) return;
    if (Config->Length < Position) Position = Target = Config->Length;
    if (Position < 0) Position = Target = Destination = 0;
}
