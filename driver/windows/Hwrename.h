// The rename dialog: one edit line with OK and Cancel, run modally by the
// manager window to give a controller a new display name.
#pragma once

#include <string>

#include "Kforms.h"

class TDlgRename : public forms::TForm {
public:
    explicit TDlgRename(forms::TComponent* owner);

    // The typed name as the controller keeps it: its first 10 bytes, less
    // the bytes of a character that would not fit whole.
    std::string NewName() const;

    forms::TEdit* Edit1 = nullptr;
    forms::TButton* Button1 = nullptr;
    forms::TButton* Button2 = nullptr;
};
