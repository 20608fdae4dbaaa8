// Motor records, the motor-type table, the port-byte protocol and the step
// generator of one motor slot.
//
// A controller's port is eight lines; every byte sent is one port state. The
// high nibble selects a channel (0x8..0xE = motor address 1..7, 0xF = end of
// sequence), the low nibble is the pattern on that channel's four lines. The
// library computes every step itself and sends only these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TickTimer.h"
#include "controller_protocol.h"
#include "kelvane.h"

class USBDriver;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are stored little-endian as laid out in memory");
static_assert(sizeof(float) == 4);

static_assert(sizeof(SMotorInfo) == 39);
static_assert(offsetof(SMotorInfo, Address) == 0);
static_assert(offsetof(SMotorInfo, Type) == 1);
static_assert(offsetof(SMotorInfo, Length) == 2);
static_assert(offsetof(SMotorInfo, Coefficient) == 6);
static_assert(offsetof(SMotorInfo, Accel) == 10);
static_assert(offsetof(SMotorInfo, MinStepTime) == 11);
static_assert(offsetof(SMotorInfo, MaxStepTime) == 13);
static_assert(offsetof(SMotorInfo, HalfSteps) == 15);
static_assert(offsetof(SMotorInfo, AutoRelease) == 16);
static_assert(offsetof(SMotorInfo, MotorName) == 17);
static_assert(offsetof(SMotorInfo, PositionValue) == 27);
static_assert(offsetof(SMotorInfo, StartPosition) == 31);
static_assert(offsetof(SMotorInfo, ZeroValue) == 35);

constexpr int MotorSlotCount = 7;

// A controller's whole configuration; also the complete ".hws" file.
#pragma pack(push, 1)
struct SHwsConfig {
    char DeviceName[15];
    SMotorInfo MotorSlots[MotorSlotCount];
    uint8_t Spare;
};
#pragma pack(pop)
static_assert(sizeof(SHwsConfig) == 289);
static_assert(offsetof(SHwsConfig, MotorSlots) == 15);
static_assert(offsetof(SHwsConfig, Spare) == 288);

// ---- motor types ----------------------------------------------------------

struct MotorTypeInfo {
    int32_t Code;
    const char* Name;
};

constexpr uint8_t FourWireBit = 0x80;
constexpr uint8_t BlockBit = 0x40;
constexpr uint8_t SynchronBit = 0x20;

unsigned MotorTypeCount();
const MotorTypeInfo& MotorTypeEntry(int index);
const char* MotorTypeName(uint8_t code);  // "???" when unknown
int MotorTypeIndex(uint8_t code);         // 0 ("None") when unknown

// ---- port bytes -------------------------------------------------------------

// The channel bytes, the end of sequence and the release of every winding
// are the controllers' protocol (controller_protocol.h).
extern const uint8_t FullStepTable[4];
extern const uint8_t HalfStepTable[8];
extern const uint8_t SyncFullStepTable[4];
extern const uint8_t SyncHalfStepTable[8];
extern const uint8_t StepDirTable[4];  // (low, high) forward, (low, high) backward

// ---- step generator -----------------------------------------------------------

// Sums and differences of step counts modulo 2^32, as positions and targets wrap.
inline int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A motor's motion state is written once, here, and copied and reset only as
// a whole. No field has an initializer of its own: SMotor value-initializes
// its motion state, which makes every field 0, false or 0.0, one added later
// too.
//
// What one pass of the tick can change in a motor. A pass whose write fails
// puts it back as it was (USBDriver::Tick), so every field that SMotor::Tick
// writes belongs here.
struct MotorStepState {
    int32_t Position;     // raw steps, not corrected by Zero
    int32_t Target;       // raw step target
    int32_t Destination;  // raw destination (includes Zero)
    // Steps left in the ramp phase. A phase without a ramp (Accel 0) has no
    // end: its count goes on below 0, so that Accel - RampCounter stays the
    // steps an acceleration has made.
    int32_t RampCounter;
    uint8_t RampState;    // 0 idle, 1 accelerating, 2 cruising, 3 decelerating
    bool PrepareStep;     // a 2-wire motor's direction set-up comes before its next step
    int32_t Direction;    // -1, 0, +1; runs while not 0
    double NextStepTime;  // clock seconds, a whole number of ticks after the step's pass

    bool operator==(const MotorStepState&) const = default;
};

// The whole motion state: what a pass changes, what a start from standstill
// takes from the record, and what the commands set.
struct MotorMotion : MotorStepState {
    uint8_t ChannelCode;
    int32_t Zero;
    double RampArea;  // seconds
    double RampLength;
    double MaxStepTime;       // seconds
    double MinStepTime;       // seconds
    double DestinationValue;  // last requested destination, units, relative to Zero

    bool operator==(const MotorMotion&) const = default;
};

// Run-time state of one motor slot: its motion state and its binding to the
// slot. Every operation but Tick runs on the caller's thread; all of them run
// with DriverLock held.
struct SMotor : MotorMotion {
    SMotor() : MotorMotion() {}

    USBDriver* Owner = nullptr;
    SMotorInfo* Config = nullptr;
    int Slot = 0;

    enum : uint8_t { Idle = 0, Accelerating = 1, Cruising = 2, Decelerating = 3 };

    MotorMotion& Motion() { return *this; }
    const MotorMotion& Motion() const { return *this; }
    MotorStepState& StepState() { return *this; }
    const MotorStepState& StepState() const { return *this; }

    int32_t ToSteps(double value) const;
    // ToSteps for a value a user gives: false (steps untouched) when the steps,
    // or the steps with Zero added, are no number a 32-bit count can hold.
    bool CheckedToSteps(double value, int32_t& steps) const;
    double ToUnits(int32_t steps) const;
    bool StartMove(int32_t steps, bool hold);
    // Whether a pass at `now` may change the motor (Tick does nothing
    // otherwise). A pass reads the clock a little late, by a different amount
    // each time: a step due within half a tick of it is made in it, so that
    // the intervals (whole ticks) are kept.
    bool Due(double now) const { return now + TickPeriodSeconds / 2 >= NextStepTime; }
    void Tick(double now);
    void Stop();
    void Initialize();

    // The motion state moves with its record; the binding stays.
    void ClearState() { Motion() = MotorMotion(); }
    void MoveStateFrom(const SMotor& other) { Motion() = other.Motion(); }

private:
    // A negative Accel byte would make the ramp constants absurd: it is taken as 127.
    int32_t AccelSteps() const { return Config->Accel < 0 ? 127 : Config->Accel; }

    // The steps of SMotor::Tick (Motor.cpp).
    void AppendCoilStep();
    void AppendDirectionSetUp(double now);
    void AppendStepPulse();
    void ScheduleNextStep(double now);
    uint32_t StepsLeftThisWay(int32_t towardsTarget) const;
    uint32_t RampStepsLeft() const;
    double AccelerationInterval(uint32_t stepsLeft);
    double CruiseInterval(uint32_t stepsLeft);
    double Reacceleration();
    void TurnWithoutRamp(double now);
    void Reverse(int32_t towardsTarget);
    // The three stops, each named after the step of the tick where it is.
    void StopAtArrivalCheck();
    void StopWithNothingLeftToGo();
    void StopAtEndOfDeceleration();
    void EndMove();
    void PowerOffIfAutoRelease();
    void ClampToBlockEnds();
};

// ---- user units to steps ---------------------------------------------------------

// Whether a step count worked out in double is a number whose whole part fits
// a signed 32-bit count (false for NaN and the infinities).
bool StepCountFits(double steps);

// value × coefficient rounded half away from zero, as SMotor::ToSteps rounds.
// false (steps untouched) when that count, or the count plus zero, does not
// fit a signed 32-bit count: such a value names no position of the motor.
bool UnitsToSteps(double value, double coefficient, int32_t zero, int32_t& steps);

// Motor-stopped notification. Raised under DriverLock, delivered to this hook
// after the raising thread's outermost release, in order.
using MotorStoppedHook = void (*)(void* context, int slot);
void SetMotorStoppedHook(MotorStoppedHook hook, void* context);
void FireMotorStopped(int slot);
