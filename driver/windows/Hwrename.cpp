// The rename dialog's form: an edit line over OK and Cancel, at the sizes and
// places of its design. What it hands back is what a controller can keep: the
// first 10 bytes of the typed name, cut before a character (UTF-8) that would
// not fit whole.
#include "Hwrename.h"

using namespace forms;

namespace {

// The bytes of a name that the controller's memory holds.
constexpr size_t StoredNameBytes = 10;

}  // namespace

TDlgRename::TDlgRename(TComponent* owner) : TForm(owner) {
    SetName("DlgRename");
    SetCaption("DlgRename");
    SetBorderStyle(bsDialog);
    SetPosition(poOwnerFormCenter);
    Font().SetName("MS Sans Serif");
    Font().SetHeight(-11);
    SetClientWidth(186);
    SetClientHeight(70);

    Edit1 = new TEdit(this);
    Edit1->SetName("Edit1");
    Edit1->SetParent(this);
    Edit1->SetBounds(0, 8, 185, 21);

    Button1 = new TButton(this);
    Button1->SetName("Button1");
    Button1->SetParent(this);
    Button1->SetBounds(32, 40, 59, 21);
    Button1->SetCaption("OK");
    Button1->SetDefault(true);
    Button1->SetModalResult(mrOk);

    Button2 = new TButton(this);
    Button2->SetName("Button2");
    Button2->SetParent(this);
    Button2->SetBounds(96, 40, 59, 21);
    Button2->SetCaption("Cancel");
    Button2->SetCancel(true);
    Button2->SetModalResult(mrCancel);

    Edit1->SetTabOrder(0);
    Button1->SetTabOrder(1);
    Button2->SetTabOrder(2);
}

// The edit's text is UTF-8: a cut before a byte that continues a character
// is inside one.
std::string TDlgRename::NewName() const {
    std::string name = Edit1->Text();
    if (name.size() <= StoredNameBytes) return name;
    size_t end = StoredNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}
