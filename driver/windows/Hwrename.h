// The rename dialog: one edit line with OK and Cancel, run modally by the
// manager window to give a controller a new display name.
#pragma once

#include "Kforms.h"

class TDlgRename : public forms::TForm {
public:
    explicit TDlgRename(forms::TComponent* owner);

    forms::TEdit* Edit1 = nullptr;
    forms::TButton* Button1 = nullptr;
    forms::TButton* Button2 = nullptr;
};
