/* The public header used from C: a caller that links libKelvane.so finds the
 * controller that c_api_test.sh plugged ("CAPI01", "QARN-dq5"), configures a
 * motor, moves it and reads it back. Exit status 0 when all holds. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kelvane.h"

_Static_assert(sizeof(SMotorInfo) == 39, "SMotorInfo is the packed 39-byte record");

/* Checks count failures rather than stopping, so every later check still runs and main's status
   reports whether any failed. */
static int failures = 0;

#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

static void sleep_ms(long ms) {
    /* Splits milliseconds for nanosleep: 1500 ms becomes 1 s and 500000000 ns, keeping the
       nanoseconds under one second. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits up to 5 s for the motor to stand. */
static bool wait_stopped(unsigned dev, unsigned motor) {
    /* 5000 polls with a 1 ms sleep each give at least 5 s; a motor still running afterwards yields
       false. */
    for (int i = 0; i < 5000; ++i) {
        if (SM_IsRunning(dev, motor) == 0) return true;
        sleep_ms(1);
    }
    return false;
}

int main(void) {
    /* The static assertion already stops the build on another layout; this repeats the size check
       at run time so that it also shows in the failure count. */
    CHECK(sizeof(SMotorInfo) == 39);

    CHECK(RefreshDevices() == 1);
    CHECK(GetDevicesCount() == 1);
    CHECK(GetDeviceIndex("CAPI01") == 0);
    char text[32];
    CHECK(GetDeviceType(0, text, sizeof text) && strcmp(text, "QARN-dq5") == 0);
    CHECK(GetDeviceSernum(0, text, sizeof text) && strcmp(text, "CAPI01") == 0);
    CHECK(CheckDeviceConnection(0));

    SMotorInfo info;
    memset(&info, 0, sizeof info);
    info.Address = 2;
    info.Type = 0x86; /* "Y (4wires)" */
    info.Length = 1000;
    info.Coefficient = 8.0f;
    info.Accel = 4;
    info.MinStepTime = 1;
    info.MaxStepTime = 2;
    info.AutoRelease = 1;
    strcpy(info.MotorName, "Carriage");
    CHECK(SM_Setup(0, -1, &info) == 0);
    CHECK(SM_GetCount(0) == 1);

    /* 3.5 units of 8 steps: 28 steps. */
    CHECK(SMN_Move("Carriage", 3.5, false, 0));
    CHECK(wait_stopped(0, 0));
    /* Exact equality holds because 28 steps over 8 steps a unit is 3.5, which a double stores
       exactly. */
    CHECK(SM_GetPosition(0, 0) == 3.5);
    CHECK(SMN_GetTarget("Carriage") == 3.5);
    CHECK(SMN_IsRunning("Carriage") == 0);

    SMotorInfo back;
    memset(&back, 0, sizeof back);
    CHECK(SM_GetInfo(0, 0, &back));
    CHECK(back.Address == 2 && back.Type == 0x86 && back.Length == 1000 && back.Coefficient == 8.0f);
    CHECK(back.Accel == 4 && back.MinStepTime == 1 && back.MaxStepTime == 2 && back.AutoRelease == 1);
    CHECK(strcmp(back.MotorName, "Carriage") == 0);
    CHECK(fabsf(back.PositionValue - 3.5f) < 1e-6f);

    /* Both outputs start at 9, so reading 0 afterwards proves SM_GetIndex wrote them. */
    unsigned dev = 9, motor = 9;
    CHECK(SM_GetIndex(&dev, &motor, "Carriage", NULL, -1) == 1 && dev == 0 && motor == 0);
    char typeName[16];
    /* -122 is 0x86 read as a signed byte, the type set above. */
    CHECK(SM_GetType(0, 0, typeName, sizeof typeName) == -122 && strcmp(typeName, "Y (4wires)") == 0);
    const char* name = NULL;
    /* 10 equals the length of "Y (4wires)". */
    CHECK(INF_GetMTypeName(0x86, &name) == 10 && name && strcmp(name, "Y (4wires)") == 0);
    CHECK(DlgTable == NULL && DlgName == NULL);

    Exit();
    /* Once Exit has run, no motor is counted on any controller. */
    CHECK(SM_GetCountInAll() == 0);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
