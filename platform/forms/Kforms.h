// The whole form library: thin classes in the manner of a classic form
// library over Qt 6 Widgets.
#pragma once

#include "ComCtrls.h"
#include "Controls.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "Graphics.h"
#include "ImgList.h"
#include "Menus.h"
#include "StdCtrls.h"
#include "SysUtils.h"
#include "TrayIcon.h"
