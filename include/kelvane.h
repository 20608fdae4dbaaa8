/*
 * Kelvane: stepper motors on USB bit-bang controllers.
 *
 * Every function is a plain C function (caller cleans the stack) exported
 * under its name with a leading underscore; the declarations below bind each
 * C name to that symbol. Nothing is thrown across this interface: failure is
 * reported by the result alone (false, -1, or 0.0 for positions).
 *
 * Devices are numbered by their position in the library's device list
 * (0 .. count-1, filled by enumeration); motors by their slot on the device
 * (0 .. SM_GetCount(dev)-1). The SMN_ functions take a motor name and act on
 * the first motor of that name in device order. Positions are in user units
 * (steps divided by the motor's coefficient) unless a function says steps.
 */
#ifndef KELVANE_H
#define KELVANE_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KELVANE_EXPORT(sym) __asm__(sym) __attribute__((visibility("default")))

/* One motor slot's configuration: 39 bytes, packed, little-endian. The same
 * bytes are a slot of the ".hws" file. */
#pragma pack(push, 1)
typedef struct SMotorInfo {
    uint8_t Address;        /* 1..7 port channel; 0 = unplugged */
    uint8_t Type;           /* motor type code, see INF_GetMTypeName */
    int32_t Length;         /* travel length in steps */
    float Coefficient;      /* steps per user unit */
    int8_t Accel;           /* acceleration length in steps, 0..127; 0: no ramp */
    uint16_t MinStepTime;   /* cruise step interval, ms (every interval when Accel is 0) */
    uint16_t MaxStepTime;   /* direction set-up delay / pause unit, ms */
    uint8_t HalfSteps;      /* non-zero: half-step coil sequence */
    uint8_t AutoRelease;    /* non-zero: windings off when a move ends */
    char MotorName[10];     /* NUL-terminated, at most 9 characters */
    float PositionValue;    /* SM_GetInfo: raw position in units */
    float StartPosition;    /* stored and shown only */
    float ZeroValue;        /* SM_GetInfo: zero offset in units */
} SMotorInfo;
#pragma pack(pop)

/* ---- library and devices ---------------------------------------------- */

/* Starts the tray program "Rotward" (result not checked), then enumerates.
 * Returns what RefreshDevices returns. */
int InitPlugin(void) KELVANE_EXPORT("_InitPlugin");

/* Finds the controllers: opens new ones and reopens listed ones that are
 * closed. Returns the number of listed devices, or -1 when the USB listing
 * fails or reports no device at all (the list is then left as it was). */
int RefreshDevices(void) KELVANE_EXPORT("_RefreshDevices");

/* Enumerates (as RefreshDevices), then returns the number of listed devices. */
unsigned GetDevicesCount(void) KELVANE_EXPORT("_GetDevicesCount");

/* true when device dev is open; no USB traffic. false for a bad dev. */
bool CheckDeviceConnection(unsigned dev) KELVANE_EXPORT("_CheckDeviceConnection");

/* Index of the listed device with exactly this serial number, or -1.
 * Does not enumerate. */
int GetDeviceIndex(const char* serial) KELVANE_EXPORT("_GetDeviceIndex");

/* Copy the serial number, USB description or display name of dev into buf
 * (len bytes, len >= 1): at most len-1 characters, always terminated.
 * false (buf untouched) for a bad dev, a null buf or len < 1. */
bool GetDeviceSernum(unsigned dev, char* buf, int len) KELVANE_EXPORT("_GetDeviceSernum");
bool GetDeviceType(unsigned dev, char* buf, int len) KELVANE_EXPORT("_GetDeviceType");
bool GetDeviceName(unsigned dev, char* buf, int len) KELVANE_EXPORT("_GetDeviceName");

/* Sets the display name, stores its first 10 bytes in the controller's
 * EEPROM and saves the configuration file. false when the device is not
 * open or a store fails (the display name in memory changes all the same). */
bool RenameDevice(unsigned dev, const char* name) KELVANE_EXPORT("_RenameDevice");

/* Opens dev unless it is open already. */
bool OpenDevice(unsigned dev) KELVANE_EXPORT("_OpenDevice");

/* Starts every motor of dev towards its destination so that all take their
 * first step in the same tick. false when a motor cannot start (the motors
 * after it are not started). */
bool Run(unsigned dev) KELVANE_EXPORT("_Run");

/* Saves (file and EEPROM name) and closes dev; it stays listed and is
 * reopened within 250 ms by its reconnect timer or at the next enumeration.
 * true for every valid dev. */
bool CloseDevice(unsigned dev) KELVANE_EXPORT("_CloseDevice");

/* Drives every block motor of dev against its lower end block. */
void InitializeAll(unsigned dev) KELVANE_EXPORT("_InitializeAll");

/* Decelerates every motor of dev to a stop; does not wait. */
void StopAll(unsigned dev) KELVANE_EXPORT("_StopAll");

/* Stops the tick, saves and closes every device and empties the list. */
void CloseAllDevices(void) KELVANE_EXPORT("_CloseAllDevices");

/* Closes the manager window, then CloseAllDevices. */
void Exit(void) KELVANE_EXPORT("_Exit");

/* ---- windows ----------------------------------------------------------- */

/* Creates the motor manager window once and shows it. */
void ShowSetupWin(void) KELVANE_EXPORT("_ShowSetupWin");
/* 1 while the manager window exists (shown or hidden), else 0. */
int IsSetupWinOpened(void) KELVANE_EXPORT("_IsSetupWinOpened");
/* true while the manager window exists and is visible. */
bool IsSetupWinVisible(void) KELVANE_EXPORT("_IsSetupWinVisible");
/* Destroys the manager window, if any. */
void CloseSetupWin(void) KELVANE_EXPORT("_CloseSetupWin");

/* The library's window objects, or null. DlgTable and DlgName stay null. */
extern void* DlgKelvane KELVANE_EXPORT("_DlgKelvane");
extern void* DlgMotorSetup KELVANE_EXPORT("_DlgMotorSetup");
extern void* DlgRename KELVANE_EXPORT("_DlgRename");
extern void* DlgTable KELVANE_EXPORT("_DlgTable");
extern void* DlgName KELVANE_EXPORT("_DlgName");

/* ---- motor queries ----------------------------------------------------- */

/* Number of configured motors over all devices. */
unsigned SM_GetCountInAll(void) KELVANE_EXPORT("_SM_GetCountInAll");

/* Record of the motor with global number index (devices in list order,
 * slots in order). false (info untouched) when index is out of range. */
bool SM_GetInfoInAll(unsigned index, SMotorInfo* info) KELVANE_EXPORT("_SM_GetInfoInAll");

/* Number of configured motors of dev (0 while closed); -1 for a bad dev. */
int SM_GetCount(unsigned dev) KELVANE_EXPORT("_SM_GetCount");

/* Finds a motor by name. With serial: only on that device; result 1 with the
 * outputs written, or 0. Without serial (NULL): matches are numbered from 0
 * in device and slot order; the first is always written to the outputs; when
 * a match's number equals n it is written and n is returned; otherwise the
 * number of matches. Callers pass n = -1 and read a result above 0 as found. */
int SM_GetIndex(unsigned* devOut, unsigned* motorOut, const char* name, const char* serial, int n)
    KELVANE_EXPORT("_SM_GetIndex");

/* Type code, sign-extended from its byte (0x85 gives -123); the type's name
 * is copied into buf (len bytes, NUL-padded, not forcibly terminated); with a
 * null buf or len below 1 nothing is written. -1 for a bad dev or motor. */
int SM_GetType(unsigned dev, unsigned motor, char* buf, int len) KELVANE_EXPORT("_SM_GetType");

/* Positions in user units; 0.0 for a bad dev or motor. */
double SM_GetPosition(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_GetPosition");     /* relative to zero */
double SM_GetRealPosition(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_GetRealPosition"); /* raw */
double SM_GetTarget(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_GetTarget");         /* relative to zero */
double SM_GetZero(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_GetZero");
double SMN_GetTarget(const char* name) KELVANE_EXPORT("_SMN_GetTarget");

/* 1 while the motor runs, else 0 (also for a bad dev or motor). */
int SM_IsRunning(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_IsRunning");
/* -1 when no motor has that name or its device is not open; else 1 or 0. */
int SMN_IsRunning(const char* name) KELVANE_EXPORT("_SMN_IsRunning");

/* The motor's stored record, with PositionValue = raw position and
 * ZeroValue = zero, both in units. false (info untouched) for a bad pair. */
bool SM_GetInfo(unsigned dev, unsigned motor, SMotorInfo* info) KELVANE_EXPORT("_SM_GetInfo");

/* Stores in *typeName the library's constant name of the type code (low
 * byte; "???" when unknown) and returns its length. Never fails. */
int INF_GetMTypeName(int code, const char** typeName) KELVANE_EXPORT("_INF_GetMTypeName");

/* ---- motor commands ---------------------------------------------------- */

/* Configures slot motor of dev from info, or adds a motor when motor < 0;
 * with info NULL the motor setup dialog edits the record. Saves the device.
 * Returns the slot, or -1 (bad index, dialog cancelled, address taken,
 * seven motors already, the save failed, or by the end of the dialog the
 * slot holds another motor, or another controller stands at dev: nothing
 * is changed then). */
int SM_Setup(unsigned dev, int motor, const SMotorInfo* info) KELVANE_EXPORT("_SM_Setup");
/* The setup dialog for the named motor; true when accepted and saved. */
bool SMN_Setup(const char* name) KELVANE_EXPORT("_SMN_Setup");

/* Stores a destination (units, relative to zero) for Run; nothing moves.
 * false, nothing stored, for a value that is no position: NaN, an infinity,
 * or one whose steps (with the zero) do not fit 32 bits. */
bool SM_SetDestination(unsigned dev, unsigned motor, double value) KELVANE_EXPORT("_SM_SetDestination");

/* Stop, wait up to 10 s, then toggle the zero between the current position
 * and 0. false when the motor did not stop in time. */
bool SM_SetZero(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_SetZero");
bool SMN_SetZero(const char* name) KELVANE_EXPORT("_SMN_SetZero");

/* Moves to position (units, relative to zero); returns at once. The motor's
 * requested destination is left as it was: a relative SMN_Move adds to that,
 * not to this position, and a close saves it as the motor's position. false
 * when an idle motor has no usable address, and false with nothing changed for
 * a position that is NaN, an infinity, or whose steps do not fit 32 bits. */
bool SM_Move(unsigned dev, unsigned motor, double position) KELVANE_EXPORT("_SM_Move");
/* Absolute: destination = value; relative: destination += value (the last
 * requested destination). speed has no effect. A destination that is no
 * position (as for SM_Move) gives false and is not stored. */
bool SMN_Move(const char* name, double value, bool relative, int speed) KELVANE_EXPORT("_SMN_Move");
/* As SMN_Move in steps; relative steps add to the current target. */
bool SMN_StepMove(const char* name, int steps, bool relative) KELVANE_EXPORT("_SMN_StepMove");

/* Decelerates to a stop one acceleration length ahead; a motor already
 * decelerating stops where that deceleration ends (on its target, or where it
 * would have turned towards a target behind it). The stop point becomes the
 * requested destination. Does not wait. */
bool SM_Stop(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_Stop");
bool SMN_Stop(const char* name) KELVANE_EXPORT("_SMN_Stop");

/* Block motors: drive 1.1 travel lengths towards the lower end block. */
bool SM_Initialize(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_Initialize");

/* Stop, wait up to 10 s, then clear position and destination (zero kept). */
bool SM_Reset(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_Reset");
/* Clears position and destination at once, without stopping or waiting. */
bool SMN_Reset(const char* name) KELVANE_EXPORT("_SMN_Reset");

/* Stop, wait up to 10 s, then switch the motor's windings off. */
bool SM_Release(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_Release");
bool SMN_Release(const char* name) KELVANE_EXPORT("_SMN_Release");
/* The same for all seven addresses of every listed device; true when every
 * device succeeded (also with no device). */
bool SM_ReleaseAll(void) KELVANE_EXPORT("_SM_ReleaseAll");

/* Removes the slot (later slots move down) and saves. Fails while the motor
 * or a later one runs. */
bool SM_Remove(unsigned dev, unsigned motor) KELVANE_EXPORT("_SM_Remove");

/* ---- host plug-in ------------------------------------------------------ */

/* Entry of the host application: api points to the host's service table.
 * 0 registered, -1 interface version mismatch (nothing registered). */
int InitQlxPlugin(void* api) KELVANE_EXPORT("_InitQlxPlugin");

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_H */
