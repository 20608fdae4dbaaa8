// The motor manager window's form, its refresh and its commands.
//
// Every 500 ms the refresh enumerates and walks every controller's motors: a
// row found by (serial number, motor name) gets the cells whose text has
// changed written, and a motor without a row gets a new one. A second walk
// gives each row its icon: unplugged (its controller not open, or the motor
// gone), standing or running. The commands act on the selected rows through
// the exported functions, finding each row's motor anew by its name; a row
// shown as unplugged gets a box instead. A box's modal loop keeps the refresh
// running, so a command walks the list as it stands after each box.
#include "Kelvanewindow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Hwrename.h"
#include "Motor.h"
#include "WindowIcon.h"
#include "kelvane.h"

using namespace forms;

namespace {

// Sub-item positions of the list's cells (column 1 is the caption).
enum Cell {
    cDevice,
    cAddress,
    cType,
    cPosition,
    cDestination,
    cLength,
    cCoef,
    cOffset,
    cAcceleration,
    cMinStep,
    cMaxStep,
    cHalfSteps,
    cAutoRelease,
    // Not a cell but the count of sub-items, 13, that each new row is given. That is one fewer
    // than the 14 entries of Columns, because the name is the row's caption rather than a
    // sub-item.
    cCellCount
};

// A report column's header text and its width in pixels, applied once when the list view is built.
struct ColumnDef {
    const char* caption;
    int width;
};
// The order here is the display order: entry 0 heads the caption, and entry k+1 heads sub-item k
// of Cell. A column added here needs a matching Cell entry at the same place.
constexpr ColumnDef Columns[] = {
    {"Name", 60},         {"Device", 60},      {"Address", 40},       {"Type", 50},
    {"Position", 65},     {"Destination", 65}, {"Length", 50},        {"Coef", 50},
    {"Offset", 50},       {"Acceleration", 50}, {"Min step time", 50}, {"Max step time", 50},
    {"Half steps", 50},   {"Auto release", 50},
};

// Tags of the entries in each controller's submenu. DeviceMenuClick switches on them, and
// SetDeviceMenuState enables daOpen only for a closed controller; separators get no tag.
enum DeviceAction { daOpen = 0, daClose = 1, daRename = 2, daAddMotor = 3, daReleaseAll = 4 };

// Six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06". Since cells are
// compared as text, a change past the sixth digit writes nothing.
std::string Real(double value) {
    return FormatC("%.6lg", value);
}

// Any nonzero flag reads as On.
std::string OnOff(uint8_t flag) {
    return flag ? "On" : "Off";
}

// MotorName need not end in a zero byte: strnlen stops at the array's size, so a full array yields
// all of its bytes and nothing past them.
std::string NameOf(const SMotorInfo& info) {
    return std::string(info.MotorName, strnlen(info.MotorName, sizeof info.MotorName));
}

// A cell of a number column holds plain decimal digits written by the
// refresh; anything else reads as 0.
long CellValue(const std::string& text) {
    // Base 10 with a leading sign accepted, so "-5" reads -5, matching what IntToStr writes for a
    // negative value.
    return std::strtol(text.c_str(), nullptr, 10);
}

// A ball with a darker rim and a highlight, on a see-through background.
TBitmap Ball(TColor fill, TColor rim) {
    // The whole 16x16 bitmap is filled with fuchsia first so that MakeTransparent can turn that
    // colour see-through. The ball's own colours must therefore avoid fuchsia.
    TBitmap ball(16, 16);
    TCanvas* c = ball.Canvas();
    c->Brush.Color = clFuchsia;
    c->FillRect({0, 0, 16, 16});
    c->Pen.Color = rim;
    c->Brush.Color = fill;
    // The ball spans 2..15, leaving a one-pixel margin, and its outline is drawn in the rim
    // colour.
    c->Ellipse(2, 2, 15, 15);
    c->Pen.Color = clWhite;
    c->Brush.Color = clWhite;
    // The small white highlight is drawn after the ball so that it sits on top.
    c->Ellipse(5, 5, 8, 8);
    ball.MakeTransparent(clFuchsia);
    return ball;
}


// Writes a cell only when its text changes.
void PutCell(TListItem* item, int cell, const std::string& text) {
    // Every refresh passes every cell, so an unchanged text leaves the row untouched rather than
    // rewriting it every 500 ms.
    if (item->SubItems()->Get(cell) != text) item->SubItems()->Put(cell, text);
}

// The integer columns compare by value; an empty cell is always written.
void PutNumberCell(TListItem* item, int cell, long value) {
    const std::string old = item->SubItems()->Get(cell);
    // A cell holding "007" and the value 7 compare equal, so the cell stays as it is. An empty
    // cell on a new row also reads as 0, which is why emptiness is tested first: a value of 0
    // still gets written.
    if (old.empty() || CellValue(old) != value) item->SubItems()->Put(cell, IntToStr(value));
}

}  // namespace

TDlgKelvane::TDlgKelvane(TComponent* owner) : TForm(owner) {
    // The controls must exist before ClearMotorInfo writes into the labels and the destination
    // edit. An InsertIndex of -1 makes new rows go to the end of the list.
    CreateControls();
    ClearMotorInfo();
    Closed = false;
    InsertIndex = -1;
}

// The form's description: controls with their design-time settings, then
// the handlers, so that the initial texts run none of them.
void TDlgKelvane::CreateControls() {
    SetName("DlgKelvane");
    SetCaption("QARN - Ostrabel");
    SetPosition(poDesktopCenter);
    Font().SetName("MS Sans Serif");
    Font().SetHeight(-11);
    // Design size, with minimum limits applied through SetConstraints.
    SetBounds(0, 0, 941, 414);
    SetConstraints({490, 390, 0, 0});
    SetIcon(MotorIcon());

    // Images are added in order, so index 0 is red, 1 is green and 2 is yellow. These are the
    // icons RefreshMotorStates gives unplugged, standing and running rows, and Unplugged() tests
    // for index 0 or less.
    ImageList1 = new TImageList(this, 16, 16);
    ImageList1->SetName("ImageList1");
    ImageList1->Add(Ball(clRed, clMaroon));
    ImageList1->Add(Ball(clLime, clGreen));
    ImageList1->Add(Ball(clYellow, clOlive));

    Panel1 = new TPanel(this);
    Panel1->SetName("Panel1");
    Panel1->SetParent(this);
    Panel1->SetWidth(222);
    // The right-hand panel holds the details and the Run All and Stop All buttons; the list fills
    // the rest of the client area.
    Panel1->SetAlign(alRight);

    LvMotorList = new TListView(this);
    LvMotorList->SetName("LvMotorList");
    LvMotorList->SetParent(this);
    LvMotorList->SetAlign(alClient);
    LvMotorList->SetViewStyle(vsReport);
    LvMotorList->SetRowSelect(true);
    // Only one row can be selected at a time, so ForSelectedRows acts on at most one row per walk.
    LvMotorList->SetMultiSelect(false);
    // Captions are the motor names that the refresh and the commands use to find rows, so they are
    // not editable in place.
    LvMotorList->SetReadOnly(true);
    // The selected row stays marked while focus is on the buttons that act on it.
    LvMotorList->SetHideSelection(false);
    LvMotorList->SetSmallImages(ImageList1);
    for (const ColumnDef& def : Columns) {
        TListColumn* column = LvMotorList->Columns()->Add();
        column->SetCaption(def.caption);
        column->SetWidth(def.width);
    }

    Panel2 = new TPanel(this);
    Panel2->SetName("Panel2");
    Panel2->SetParent(Panel1);
    Panel2->SetHeight(348);
    Panel2->SetAlign(alTop);

    // Labels are owned by the form, which frees them. A caption label gets an empty name; a value
    // label gets its field's name, also as its text until ClearMotorInfo runs.
    auto label = [this](TWinControl* parent, const char* name, const char* caption, int left, int top) {
        auto* l = new TLabel(this);
        l->SetName(name);
        l->SetParent(parent);
        l->SetBounds(left, top, 0, 0);
        l->SetCaption(caption);
        return l;
    };
    // Pairs a caption label at x 24 with a value label at x 128. Rows are 16 px apart from top 16,
    // so the eleventh pair sits at 176.
    const struct {
        const char* caption;
        const char* name;
        TLabel** value;
    } details[] = {
        {"Device:", "LDev", &LDev},          {"Address:", "LAddr", &LAddr},
        {"Type motor:", "LTyp", &LTyp},      {"Lenght:", "LLen", &LLen},
        {"Coef", "LCoef", &LCoef},           {"Offset:", "LOff", &LOff},
        {"Acceleration lenght:", "LAccel", &LAccel}, {"Min step time:", "LMin", &LMin},
        {"Max step time:", "LMax", &LMax},   {"Half steps:", "LSteps", &LSteps},
        {"Auto release:", "LFix", &LFix},
    };
    // The running top for the detail rows.
    int top = 16;
    for (const auto& d : details) {
        label(Panel2, "", d.caption, 24, top);
        *d.value = label(Panel2, d.name, d.name, 128, top);
        top += 16;
    }

    GroupBox1 = new TGroupBox(this);
    GroupBox1->SetName("GroupBox1");
    GroupBox1->SetParent(Panel2);
    GroupBox1->SetCaption("Move to...");
    GroupBox1->SetHeight(142);
    // The "Move to..." group sits at the bottom of Panel2, 142 px tall, below the detail labels.
    GroupBox1->SetAlign(alBottom);

    label(GroupBox1, "", "Position:", 16, 24);
    LPos = label(GroupBox1, "LPos", "LPos", 80, 24);
    // LPos shows the position in bold; LPosReal, below it, shows SM_GetRealPosition. The refresh
    // updates both only for the selected row.
    LPos->Font().SetStyle(fsBold);
    LPosReal = label(GroupBox1, "LPosReal", "LPosReal", 80, 40);

    Panel3 = new TPanel(this);
    Panel3->SetName("Panel3");
    Panel3->SetParent(GroupBox1);
    Panel3->SetBounds(144, 24, 57, 17);
    ChBZero = new TCheckBox(this);
    ChBZero->SetName("ChBZero");
    ChBZero->SetParent(Panel3);
    ChBZero->SetBounds(2, 2, 49, 14);
    ChBZero->SetCaption("Zero");

    label(GroupBox1, "", "Destination:", 16, 76);
    EbDestination = new TEdit(this);
    EbDestination->SetName("EbDestination");
    EbDestination->SetParent(GroupBox1);
    EbDestination->SetBounds(80, 68, 57, 21);
    // Set before any handler is bound, so this initial text runs no check.
    EbDestination->SetText("0");

    auto button = [this](TWinControl* parent, const char* name, const char* caption, int left, int top, int width) {
        auto* b = new TButton(this);
        b->SetName(name);
        b->SetParent(parent);
        b->SetBounds(left, top, width, 21);
        b->SetCaption(caption);
        return b;
    };
    BttnSet = button(GroupBox1, "BttnSet", "Set target", 144, 68, 57);
    BttnMoveAbs = button(GroupBox1, "BttnMoveAbs", "Move abs", 16, 106, 59);
    BttnMoveRel = button(GroupBox1, "BttnMoveRel", "Move rel", 80, 106, 57);
    BttnStop = button(GroupBox1, "BttnStop", "Stop", 144, 106, 57);
    BttnRun = button(Panel1, "BttnRun", "Run All", 32, 355, 75);
    BttnStopAll = button(Panel1, "BttnStopAll", "Stop All", 126, 355, 75);
    // Anchored left and bottom, so these buttons stay at the panel's bottom when the form grows
    // taller.
    BttnRun->SetAnchors(akLeft | akBottom);
    BttnStopAll->SetAnchors(akLeft | akBottom);

    Timer = new TTimer(this);
    Timer->SetName("Timer");
    // The refresh period. Each tick runs TimerTimer.
    Timer->SetInterval(500);

    CreateMenu();
    LvMotorList->SetPopupMenu(PmMenu);

    // Handlers are bound last, so the texts and states set above fire none of them.
    OnClose = Bind(this, &TDlgKelvane::FormClose);
    OnDestroy = Bind(this, &TDlgKelvane::FormDestroy);
    Timer->OnTimer = Bind(this, &TDlgKelvane::TimerTimer);
    LvMotorList->OnSelectItem = Bind(this, &TDlgKelvane::LvMotorListSelectItem);
    LvMotorList->OnDblClick = Bind(this, &TDlgKelvane::LvMotorListDblClick);
    BttnSet->OnClick = Bind(this, &TDlgKelvane::BttnSetClick);
    BttnMoveAbs->OnClick = Bind(this, &TDlgKelvane::BttnMoveAbsClick);
    // Both move buttons share one handler, which tells them apart by Sender.
    BttnMoveRel->OnClick = Bind(this, &TDlgKelvane::BttnMoveAbsClick);
    BttnStop->OnClick = Bind(this, &TDlgKelvane::BttnStopClick);
    ChBZero->OnClick = Bind(this, &TDlgKelvane::ChBZeroClick);
    BttnRun->OnClick = Bind(this, &TDlgKelvane::BttnRunClick);
    BttnStopAll->OnClick = Bind(this, &TDlgKelvane::BttnStopAllClick);
    EbDestination->OnChange = Bind(this, &TDlgKelvane::EbDestinationChange);
}

void TDlgKelvane::CreateMenu() {
    // Motor entries start disabled; PmMenuPopup enables them when the menu opens over a row.
    PmMenu = new TPopupMenu(this);
    PmMenu->SetName("PmMenu");
    auto entry = [this](const char* name, const char* caption, const char* shortCut, bool enabled) {
        auto* item = new TMenuItem(this);
        item->SetName(name);
        item->SetCaption(caption);
        // A null shortCut leaves the entry with no shortcut.
        if (shortCut) item->SetShortCut(TextToShortCut(shortCut));
        item->SetEnabled(enabled);
        PmMenu->Items()->Add(item);
        return item;
    };
    // Holds one submenu per controller, added by PmMenuPopup. Manual hotkeys keep controller names
    // free of automatic accelerators.
    PmDev = entry("PmDev", "Devices", nullptr, true);
    PmDev->SetAutoHotkeys(maManual);
    PmRelAll = entry("PmRelAll", "Release all", nullptr, true);
    // The caption "-" makes this a separator.
    N1 = entry("N1", "-", nullptr, true);
    PmSetup = entry("PmSetup", "Setup", "Ctrl+S", false);
    PmInitialize = entry("PmInitialize", "Initialize", "Ctrl+I", false);
    PmZero = entry("PmZero", "Set zero", "Ctrl+Z", false);
    PmReset = entry("PmReset", "Reset", "Ctrl+R", false);
    PmRelease = entry("PmRelease", "Release", "Ctrl+Alt+R", false);
    PmRemove = entry("PmRemove", "Remove", "Shift+Del", false);

    PmMenu->OnPopup = Bind(this, &TDlgKelvane::PmMenuPopup);
    PmRelAll->OnClick = Bind(this, &TDlgKelvane::PmRelAllClick);
    // Setup runs the same handler as a double click on a row.
    PmSetup->OnClick = Bind(this, &TDlgKelvane::LvMotorListDblClick);
    PmInitialize->OnClick = Bind(this, &TDlgKelvane::PmInitializeClick);
    PmZero->OnClick = Bind(this, &TDlgKelvane::PmZeroClick);
    PmReset->OnClick = Bind(this, &TDlgKelvane::PmResetClick);
    PmRelease->OnClick = Bind(this, &TDlgKelvane::PmReleaseClick);
    PmRemove->OnClick = Bind(this, &TDlgKelvane::PmRemoveClick);
}

// ---- list and details -----------------------------------------------------------

void TDlgKelvane::ClearMotorInfo() {
    // All thirteen labels, including the two position labels in the group box.
    for (TLabel* l : {LDev, LAddr, LTyp, LPos, LLen, LCoef, LOff, LAccel, LMin, LMax, LPosReal, LSteps, LFix})
        l->SetCaption("");
    EbDestination->SetText("0");
}

// While Closed is set the window is hidden and nothing is refreshed. The list pass runs before the
// icon pass, so rows made in this tick get their icons in the same tick.
void TDlgKelvane::TimerTimer(TObject*) {
    if (Closed) return;
    RefreshDevices();
    RefreshMotorList();
    RefreshMotorStates();
}

void TDlgKelvane::RefreshMotorList() {
    // Read once; the walk covers the controllers counted at this moment.
    const unsigned devices = GetDevicesCount();
    for (unsigned d = 0; d < devices; ++d) {
        // Zero-filled, so that if the call writes nothing the buffers read as empty strings.
        char serial[64] = {};
        char deviceName[10] = {};
        GetDeviceSernum(d, serial, sizeof serial);
        GetDeviceName(d, deviceName, sizeof deviceName);
        // A count of zero or less runs no motor loop.
        const int motors = SM_GetCount(d);
        for (int m = 0; m < motors; ++m) {
            const unsigned slot = static_cast<unsigned>(m);
            SMotorInfo info;
            // If SM_GetInfo writes nothing, the row shows an empty name and address 0, that is,
            // "Unplugged".
            std::memset(&info, 0, sizeof info);
            SM_GetInfo(d, slot, &info);
            const std::string name = NameOf(info);

            int index = -1;
            TListItem* item;
            // Rows are keyed by (serial, name). Two motors of one controller with the same name
            // land on the first such row.
            if (FindMotorItem(serial, name, index)) {
                item = LvMotorList->Items()->Item(index);
            } else {
                // InsertIndex is one-shot: set by Setup, it places the first new row and is then
                // reset to -1.
                if (InsertIndex >= 0) {
                    item = LvMotorList->Items()->Insert(InsertIndex);
                    InsertIndex = -1;
                } else {
                    item = LvMotorList->Items()->Add();
                }
                // Gives every Cell index a sub-item, so Get and Put stay in range. The empty texts
                // also make PutNumberCell write on the first pass.
                for (int c = 0; c < cCellCount; ++c) item->SubItems()->Add("");
                // The row keeps a pointer to the controller's shared serial text, which SerialOf
                // reads back.
                item->SetData(SerialEntry(serial));
                // Shown as standing until the icon pass of this same tick.
                item->SetImageIndex(1);
                // Selected before its texts are written: the details show
                // the new row's empty cells.
                item->SetFocused(true);
                item->SetSelected(true);
            }
            if (item->Caption() != name) item->SetCaption(name);

            // Only the low byte counts, read as signed: 200 shows as -56.
            const int8_t address = static_cast<int8_t>(info.Address);
            PutCell(item, cDevice, deviceName);
            PutCell(item, cAddress, address == 0 ? std::string("Unplugged") : IntToStr(address));
            PutCell(item, cType, MotorTypeName(info.Type));
            const std::string position = Real(SM_GetPosition(d, slot));
            PutCell(item, cPosition, position);
            // Only the selected row's position labels follow the motor; its other detail labels
            // keep the values from when it was selected.
            if (LvMotorList->Selected() == item) {
                LPos->SetCaption(position);
                LPosReal->SetCaption(Real(SM_GetRealPosition(d, slot)));
            }
            PutCell(item, cDestination, Real(SM_GetTarget(d, slot)));
            const float coefficient = info.Coefficient;
            // For example, Length 2000 with Coefficient 400 shows as 5 in the Length column.
            const int32_t length = info.Length;
            // No finite length in units without a coefficient.
            PutCell(item, cLength, coefficient != 0 ? Real(length / static_cast<double>(coefficient)) : "0");
            PutCell(item, cCoef, Real(coefficient));
            PutCell(item, cOffset, Real(info.StartPosition));
            // The three integer settings are compared by value rather than by text.
            PutNumberCell(item, cAcceleration, info.Accel);
            PutNumberCell(item, cMinStep, info.MinStepTime);
            PutNumberCell(item, cMaxStep, info.MaxStepTime);
            PutCell(item, cHalfSteps, OnOff(info.HalfSteps));
            PutCell(item, cAutoRelease, OnOff(info.AutoRelease));
        }
    }
}

// Rows of one controller share its entry, so that rows made again (after
// "Setup", or for a renamed motor) add none.
char* TDlgKelvane::SerialEntry(const char* serial) {
    // A linear search. There is one entry per distinct serial, and entries are kept until
    // FormDestroy.
    for (std::string& entry : Serials)
        if (entry == serial) return entry.data();
    Serials.emplace_back(serial);
    return Serials.back().data();
}

// Returns the first row that matches; index is written only on success.
bool TDlgKelvane::FindMotorItem(const char* serial, const std::string& name, int& index) const {
    TListItems* items = LvMotorList->Items();
    for (int i = 0; i < items->Count(); ++i) {
        TListItem* item = items->Item(i);
        // Every row made by the refresh has its serial set, so SerialOf returns the text
        // SerialEntry stored.
        if (std::strcmp(SerialOf(item), serial) == 0 && item->Caption() == name) {
            index = i;
            return true;
        }
    }
    return false;
}

// Every row is checked, including rows whose motor is no longer reported by the refresh.
void TDlgKelvane::RefreshMotorStates() {
    TListItems* items = LvMotorList->Items();
    for (int i = 0; i < items->Count(); ++i) {
        TListItem* item = items->Item(i);
        unsigned d = 0, m = 0;
        int icon = 0;
        // The red icon (0) covers both cases: a motor no longer found by name and serial, and a
        // controller that is not connected.
        if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) > 0 && CheckDeviceConnection(d))
            icon = SM_IsRunning(d, m) != 0 ? 2 : 1;
        item->SetImageIndex(icon);
    }
}

void TDlgKelvane::LvMotorListSelectItem(TObject*, TListItem* Item, bool Selected) {
    // Deselection leaves the details as they are.
    if (!Selected || !Item) return;
    TStrings* cells = Item->SubItems();
    // An index past the row's sub-items reads as empty text instead of being read out of range.
    auto cell = [cells](int c) { return c < cells->Count() ? cells->Get(c) : std::string(); };
    LDev->SetCaption(cell(cDevice));
    LAddr->SetCaption(cell(cAddress));
    LTyp->SetCaption(cell(cType));
    LPos->SetCaption(cell(cPosition));
    LLen->SetCaption(cell(cLength));
    LCoef->SetCaption(cell(cCoef));
    LOff->SetCaption(cell(cOffset));
    LAccel->SetCaption(cell(cAcceleration));
    LMin->SetCaption(cell(cMinStep));
    LMax->SetCaption(cell(cMaxStep));
    LSteps->SetCaption(cell(cHalfSteps));
    LFix->SetCaption(cell(cAutoRelease));
    // Setting this text runs EbDestinationChange. A new row selected before its cells are written
    // passes an empty text, and an empty text is accepted.
    EbDestination->SetText(cell(cPosition));
}

// The user's close only hides the window; showing it again resumes the
// refresh (the window hook clears Closed).
void TDlgKelvane::FormClose(TObject*, TCloseAction&) {
    // Only this flag is set here; TimerTimer checks it before doing any work.
    Closed = true;
}

void TDlgKelvane::FormDestroy(TObject*) {
    // The timer is stopped first, so no tick runs while the list is being cleared. Rows are
    // cleared before Serials because they point into it.
    Timer->SetEnabled(false);
    LvMotorList->Items()->Clear();
    Serials.clear();
}

// ---- motor commands ---------------------------------------------------------------

void TDlgKelvane::Box(const std::string& text, const std::string& caption, bool errorIcon) {
    ShowMessageBox(this, text, caption, errorIcon ? TMsgIcon::Error : TMsgIcon::None);
}

bool TDlgKelvane::NeedSelection() {
    // Checks the selected row.
    if (LvMotorList->Selected()) return true;
    Box("You must select motor from the list!");
    return false;
}

const char* TDlgKelvane::SerialOf(const TListItem* item) {
    // Returns the pointer that SerialEntry gave the row when it was made.
    return static_cast<const char*>(item->Data());
}

bool TDlgKelvane::Unplugged(const TListItem* item) {
    // True for the red icon, set by the icon pass; a row made in this tick has 1 until that pass.
    return item->ImageIndex() <= 0;
}

// The commands of the group "Move to..." walk the list as it stands after
// every box (a box's modal loop keeps the refresh running). An unplugged row
// gets `what` + name + "!\nDevice is unpluged" and reaches no library call.
void TDlgKelvane::ForSelectedRows(const std::string& what,
                                  const std::function<void(TListItem*, const std::string&)>& act) {
    // Count and Item are read anew on each step, because the refresh may add or delete rows while
    // a box is open.
    for (int i = 0; i < LvMotorList->Items()->Count(); ++i) {
        TListItem* item = LvMotorList->Items()->Item(i);
        if (!item->Selected()) continue;
        // The name is copied before act runs, so it stays valid after any box.
        const std::string name = item->Caption();
        if (Unplugged(item))
            Box(what + name + "!\nDevice is unpluged");
        else
            act(item, name);
    }
}

void TDlgKelvane::BttnSetClick(TObject*) {
    if (!NeedSelection()) return;
    ForSelectedRows("Can't set destination for motor ", [this](TListItem* item, const std::string& name) {
        unsigned d = 0, m = 0;
        // A result of 0 means no motor with this name on this controller.
        if (SM_GetIndex(&d, &m, name.c_str(), SerialOf(item), -1) == 0) {
            Box("Can't set destination for motor " + name + "!");
            return;
        }
        // Raises on a text that is not a number; the application's error box
        // reports it.
        const std::string text = EbDestination->Text();
        const double value = StrToFloat(text);
        // On success the cell shows the text as typed; the next refresh rewrites it from
        // SM_GetTarget.
        if (SM_SetDestination(d, m, value))
            item->SubItems()->Put(cDestination, text);
        else
            Box("Can't set destination for motor " + name + "!");
    });
}

void TDlgKelvane::BttnMoveAbsClick(TObject* Sender) {
    if (!NeedSelection()) return;
    // Stays 0 when the scan stores nothing. A float holds "0.1" as 0.100000001490116, and that is
    // the value passed on.
    float scanned = 0;
    ScanC(EbDestination->Text(), "%g", &scanned);
    const double value = scanned;
    // Decides between absolute and relative moves.
    const bool relative = Sender == BttnMoveRel;
    ForSelectedRows("Can't move with motor ", [&](TListItem* item, const std::string& name) {
        // The move is addressed by motor name alone, without the row's serial.
        if (SMN_Move(name.c_str(), value, relative, 0)) {
            // Shown as running at once; the next icon pass corrects it from SM_IsRunning.
            item->SetImageIndex(2);
            // Written at full precision here; the next refresh rewrites it in the six-digit form.
            item->SubItems()->Put(cDestination, FloatToStr(SMN_GetTarget(name.c_str())));
        } else {
            Box("Can't move with motor " + name + "!");
        }
    });
}

void TDlgKelvane::BttnStopClick(TObject*) {
    if (!NeedSelection()) return;
    ForSelectedRows("Can't stop motor ", [this](TListItem* item, const std::string& name) {
        unsigned d = 0, m = 0;
        // Not finding the motor and a failed stop give the same box.
        if (SM_GetIndex(&d, &m, name.c_str(), SerialOf(item), -1) == 0 || !SM_Stop(d, m))
            Box("Can't stop motor " + name + "!");
    });
}

// The check box has flipped already; it is not flipped back on failure.
void TDlgKelvane::ChBZeroClick(TObject* Sender) {
    if (!NeedSelection()) return;
    // Any failure, including not finding the motor, is reported as the motor running.
    ForSelectedRows("Can't reset motor ", [this](TListItem* item, const std::string& name) {
        unsigned d = 0, m = 0;
        if (SM_GetIndex(&d, &m, name.c_str(), SerialOf(item), -1) == 0 || !SM_SetZero(d, m))
            Box("Motor " + name + " is running!\nStop the motor before reset please.", "Can't reset");
    });
    // The other control takes over the check state that has just changed.
    if (Sender == PmZero)
        ChBZero->SetChecked(PmZero->Checked());
    else
        PmZero->SetChecked(ChBZero->Checked());
}

void TDlgKelvane::BttnRunClick(TObject*) {
    const unsigned devices = GetDevicesCount();
    for (unsigned d = 0; d < devices; ++d) {
        // Each failing controller gets its own box, and the walk goes on with the rest.
        if (Run(d)) continue;
        char name[10] = {};
        GetDeviceName(d, name, sizeof name);
        Box(std::string("Can't move with motors on device ") + name);
    }
}

void TDlgKelvane::BttnStopAllClick(TObject*) {
    const unsigned devices = GetDevicesCount();
    // Results are ignored: every controller is asked to stop, and no box is shown.
    for (unsigned d = 0; d < devices; ++d) StopAll(d);
}

// A text that begins with a number, and an empty one, pass; NaN and the
// infinities (also a number too large for the scan) are no destination. The
// text stays as typed either way.
void TDlgKelvane::EbDestinationChange(TObject*) {
    float value = 0;
    const int scanned = ScanC(EbDestination->Text(), "%g", &value);
    // For example, "12abc" passes as 12 and "" passes as EOF. "abc" scans nothing, "nan" is not
    // finite and "1e39" overflows the float to infinity; all three show the box.
    if ((scanned == 1 && std::isfinite(value)) || scanned == EOF) return;
    Box("Value must be number!", "Type error");
}

void TDlgKelvane::LvMotorListDblClick(TObject*) {
    TListItem* item = LvMotorList->Selected();
    if (!item) {
        Box("You must select motor from the list!", "Isn't selected item");
        return;
    }
    // A false result leaves the row as it is.
    if (!SMN_Setup(item->Caption().c_str())) return;
    // The next refresh makes the motor's row again at this place.
    InsertIndex = item->Index();
    item->Delete();
}

void TDlgKelvane::PmInitializeClick(TObject*) {
    if (!NeedSelection()) return;
    TListItem* item = LvMotorList->Selected();
    unsigned d = 0, m = 0;
    // A motor that cannot be found gets no box.
    if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) == 0) return;
    if (!SM_Initialize(d, m)) Box("Can't initialize motor!");
}

void TDlgKelvane::PmZeroClick(TObject* Sender) {
    if (!NeedSelection()) return;
    TListItem* item = LvMotorList->Selected();
    unsigned d = 0, m = 0;
    if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) == 0) return;
    if (!SM_SetZero(d, m)) {
        // No error icon here; "\r" breaks the line in the box.
        Box("Attempt to reset running motor failed.\rStop the motor before reset please.", "Can't reset", false);
        return;
    }
    // Setting the check box runs "Zero" when its state changes.
    if (Sender == PmZero)
        ChBZero->SetChecked(PmZero->Checked());
    else
        PmZero->SetChecked(ChBZero->Checked());
}

void TDlgKelvane::PmResetClick(TObject*) {
    if (!NeedSelection()) return;
    TListItem* item = LvMotorList->Selected();
    unsigned d = 0, m = 0;
    if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) == 0) return;
    // A failed reset is reported as the motor running.
    if (!SM_Reset(d, m))
        Box("Attempt to reset running motor failed.\rStop the motor before reset please.", "Can't reset", false);
}

void TDlgKelvane::PmReleaseClick(TObject*) {
    if (!NeedSelection()) return;
    TListItem* item = LvMotorList->Selected();
    // Released by name alone, without the serial.
    if (!SMN_Release(item->Caption().c_str())) Box("Can't release selected motor!");
}

// The row goes first; a motor that stays configured gets a new row at the
// end of the list at the next refresh.
void TDlgKelvane::PmRemoveClick(TObject*) {
    if (!NeedSelection()) return;
    TListItem* item = LvMotorList->Selected();
    unsigned d = 0, m = 0;
    if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) == 0) return;
    // The row is gone before SM_Remove is called, so it is not used afterwards.
    item->Delete();
    if (!SM_Remove(d, m)) Box("Can't remove selected motor!");
}

void TDlgKelvane::PmRelAllClick(TObject*) {
    // A single box covers any failure across all controllers.
    if (!SM_ReleaseAll()) Box("Can't release some motor!");
}

// ---- pop-up menu and device submenus ---------------------------------------------

void TDlgKelvane::PmMenuPopup(TObject*) {
    // The menu's popup point is in screen coordinates; converting it lets the hit test work in
    // list coordinates.
    const TPoint at = LvMotorList->ScreenToClient(PmMenu->PopupPoint());
    const THitTests hit = LvMotorList->GetHitTestInfoAt(at.X, at.Y);
    TMenuItem* motorEntries[] = {PmSetup, PmInitialize, PmZero, PmReset, PmRelease, PmRemove};
    // Over a row, every motor entry except Initialize is enabled. Initialize depends on whether
    // the motor type has BlockBit, and keeps its previous state when the row's motor cannot be
    // found.
    if (hit & (htOnItem | htOnLabel)) {
        if (TListItem* item = LvMotorList->GetItemAt(at.X, at.Y)) {
            unsigned d = 0, m = 0;
            if (SM_GetIndex(&d, &m, item->Caption().c_str(), SerialOf(item), -1) != 0) {
                // Only the returned flags are used; the buffer just receives the type's name.
                char typeName[50];
                PmInitialize->SetEnabled((SM_GetType(d, m, typeName, sizeof typeName) & BlockBit) != 0);
            }
        }
        for (TMenuItem* entry : motorEntries)
            if (entry != PmInitialize) entry->SetEnabled(true);
    } else if (hit & htNowhere) {
        for (TMenuItem* entry : motorEntries) entry->SetEnabled(false);
    }

    // Submenus are matched to controllers by serial, and a controller no longer counted keeps its
    // submenu.
    for (unsigned i = 0; i < GetDevicesCount(); ++i) {
        char name[10] = {};
        char serial[64] = {};
        // A controller whose name or serial cannot be read gets no submenu in this pass.
        if (!GetDeviceName(i, name, sizeof name) || !GetDeviceSernum(i, serial, sizeof serial)) continue;
        const int k = FindDeviceMenu(serial);
        if (k < 0) {
            AddDeviceMenu(serial, name, CheckDeviceConnection(i));
            continue;
        }
        TMenuItem* submenu = PmDev->Items(k);
        // The caption follows a rename.
        if (submenu->Caption() != name) submenu->SetCaption(name);
        SetDeviceMenuState(submenu, CheckDeviceConnection(i));
    }
}

void TDlgKelvane::AddDeviceMenu(const std::string& serial, const std::string& name, bool connected) {
    // Owned by PmMenu, which frees it.
    auto* submenu = new TMenuItem(PmMenu);
    PmDev->Add(submenu);
    submenu->SetAutoHotkeys(maManual);
    submenu->SetCaption(name);
    // The serial becomes the item's Name. FindDeviceMenu and DeviceMenuClick use it to find this
    // controller.
    submenu->SetName(serial);
    const struct {
        const char* caption;
        int tag;
    } entries[] = {{"Open", daOpen},     {"Close", daClose},           {"-", -1}, {"Rename...", daRename},
                   {"-", -1},            {"Add motor...", daAddMotor}, {"Release all motors", daReleaseAll}};
    for (const auto& e : entries) {
        auto* entry = new TMenuItem(submenu);
        entry->SetCaption(e.caption);
        // Separators (-1) get neither a tag nor a handler.
        if (e.tag >= 0) {
            entry->SetTag(e.tag);
            entry->OnClick = Bind(this, &TDlgKelvane::DeviceMenuClick);
        }
        submenu->Add(entry);
    }
    SetDeviceMenuState(submenu, connected);
}

// "Open" only for a closed controller, everything else only for an open one.
void TDlgKelvane::SetDeviceMenuState(TMenuItem* submenu, bool connected) {
    // For a connected controller, Open is disabled and Close, Rename, Add motor and Release all
    // are enabled; for a closed one it is the other way round.
    for (int i = 0; i < submenu->Count(); ++i) {
        TMenuItem* entry = submenu->Items(i);
        // Separators are skipped by caption, since their Tag is left unset.
        if (entry->Caption() == "-") continue;
        entry->SetEnabled(entry->Tag() == daOpen ? !connected : connected);
    }
}

int TDlgKelvane::FindDeviceMenu(const std::string& serial) const {
    // Returns the submenu's position under PmDev, or -1.
    for (int i = 0; i < PmDev->Count(); ++i)
        if (PmDev->Items(i)->Name() == serial) return i;
    return -1;
}

void TDlgKelvane::DeviceMenuClick(TObject* Sender) {
    auto* entry = dynamic_cast<TMenuItem*>(Sender);
    // Only a menu entry that sits in a submenu carries a controller.
    if (!entry || !entry->Parent()) return;
    TMenuItem* submenu = entry->Parent();
    // Turns the submenu's serial back into a current index; -1 means the controller is no longer
    // listed.
    const int dev = GetDeviceIndex(submenu->Name().c_str());
    if (dev < 0) return;
    const unsigned device = static_cast<unsigned>(dev);
    switch (entry->Tag()) {
    case daOpen: OpenDevice(device); break;
    case daClose: CloseDevice(device); break;
    case daRename: {
        // The form owns the dialog, and DlgRename points to it while it is shown. The dialog is
        // freed both after a normal return and on an exception, which is then rethrown.
        auto* dialog = new TDlgRename(this);
        DlgRename = dialog;
        dialog->SetCaption("Rename " + submenu->Caption());
        int result = mrCancel;
        try {
            result = dialog->ShowModal();
        } catch (...) {
            DlgRename = nullptr;
            dialog->Free();
            throw;
        }
        // Only OK renames, using at most the 10 bytes NewName returns.
        if (result == mrOk) RenameDevice(device, dialog->NewName().c_str());
        DlgRename = nullptr;
        dialog->Free();
        break;
    }
    case daAddMotor:
        // Clearing InsertIndex sends the added motor's row to the end, rather than to a place a
        // Setup left set.
        InsertIndex = -1;
        // Passes -1 as the slot for a new motor, as the entry's "Add motor..." caption says.
        SM_Setup(device, -1, nullptr);
        break;
    case daReleaseAll: {
        // Every motor of the controller, as the entry's caption says; a
        // failed release does not stop the others, and none is shown.
        const int motors = SM_GetCount(device);
        for (int m = 0; m < motors; ++m) SM_Release(device, static_cast<unsigned>(m));
        break;
    }
    // Unknown tags do nothing.
    default: break;
    }
}
