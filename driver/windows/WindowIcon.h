// The icon of the library's windows.
#pragma once

#include "Graphics.h"

// The square face of a stepper motor with its shaft, 32 x 32.
forms::TBitmap MotorIcon();
