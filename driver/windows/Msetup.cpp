// The motor setup dialog's form and its checks.
//
// The form is built in code, control by control at the places of its design,
// its handlers bound last so that filling in the first texts runs none. On
// show it lists the motor types, shuts the address columns of the
// controller's other motors and loads the edited record. The edits are
// checked as they are left (a box says what is wrong) and again when OK
// closes the dialog, where a value that the record or the step generator
// cannot hold keeps it open. The close copies the controls into Info; the
// dialog never writes to the controller itself.
#include "Msetup.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Motor.h"
#include "WindowIcon.h"

using namespace forms;

namespace {

std::string NameOf(const SMotorInfo& info) {
    return std::string(info.MotorName, strnlen(info.MotorName, sizeof info.MotorName));
}

// Every scan starts from 0, so a text without a number reads as 0.
double ScanReal(const std::string& text) {
    double value = 0;
    ScanC(text, "%lg", &value);
    return value;
}

std::string FormatReal(double value) {
    return FormatC("%.6lg", value);
}

// The steps of a length in units, as the copy into the record computes them.
double LengthSteps(const std::string& lengthText, float coefficient) {
    return ScanReal(lengthText) * static_cast<double>(coefficient);
}

}  // namespace

TDlgMotorSetup::TDlgMotorSetup(TComponent* owner, int deviceIndex, int motorIndex) : TForm(owner) {
    CreateControls();
    Accepted = false;
    DeviceIndex = deviceIndex;
    MotorIndex = motorIndex;
    std::memset(&Info, 0, sizeof Info);
    BuildAddressSelector();
}

// The form's description: every control with its design-time settings, then
// the tab order, then the handlers (so that setting the initial texts runs
// none of them).
void TDlgMotorSetup::CreateControls() {
    SetName("DlgMotorSetup");
    SetCaption("Motor Setup");
    SetBorderStyle(bsDialog);
    SetPosition(poScreenCenter);
    SetColor(clBtnFace);
    Font().SetName("MS Sans Serif");
    Font().SetHeight(-11);
    SetClientWidth(322);
    SetClientHeight(373);
    SetConstraints({330, 400, 338, 411});
    SetIcon(MotorIcon());

    auto label = [this](const char* name, const char* caption, int left, int top) {
        auto* l = new TLabel(this);
        l->SetName(name);
        l->SetParent(this);
        l->SetBounds(left, top, 0, 0);
        l->SetCaption(caption);
        return l;
    };
    auto edit = [this](const char* name, const char* text, int top, int width) {
        auto* e = new TEdit(this);
        e->SetName(name);
        e->SetParent(this);
        e->SetBounds(120, top, width, 21);
        e->SetText(text);
        return e;
    };
    auto upDown = [this](const char* name, TEdit* associate) {
        auto* u = new TUpDown(this);
        u->SetName(name);
        u->SetParent(this);
        u->SetBounds(241, associate->Top(), 16, 21);
        u->SetMin(1);
        u->SetMax(10000);
        u->SetIncrement(1);
        u->SetWrap(false);
        u->SetAssociate(associate);
        u->SetPosition(associate->Tag());
        return u;
    };
    auto checkBox = [this](const char* name, const char* caption, int top) {
        auto* c = new TCheckBox(this);
        c->SetName(name);
        c->SetParent(this);
        c->SetBounds(16, top, 117, 17);
        c->SetAlignment(taLeftJustify);
        c->SetCaption(caption);
        return c;
    };

    LPokus = label("LPokus", "Motor Address:", 16, 27);
    PAddress = new TPanel(this);
    PAddress->SetName("PAddress");
    PAddress->SetParent(this);
    PAddress->SetBounds(120, 8, 201, 50);

    Label14 = label("Label14", "Name:", 16, 68);
    EBName = edit("EBName", "", 64, 137);
    EBName->SetMaxLength(9);

    Label1 = label("Label1", "Typ:", 16, 92);
    CBTyp = new TComboBox(this);
    CBTyp->SetName("CBTyp");
    CBTyp->SetParent(this);
    CBTyp->SetBounds(120, 88, 137, 21);

    ChSteps = checkBox("ChSteps", "Half steps:", 120);
    ChSteps->SetEnabled(false);
    ChFix = checkBox("ChFix", "Auto Release:", 144);

    Label4 = label("Label4", "Coefficient", 16, 172);
    EBCoef = edit("EBCoef", "1", 168, 137);
    LbCoeff = label("LbCoeff", "step/mm", 264, 172);

    Label11 = label("Label11", "Start position:", 16, 196);
    EBOffset = edit("EBOffset", "0", 192, 137);
    LbStart = label("LbStart", "mm", 264, 196);

    Label3 = label("Label3", "Length:", 16, 220);
    EBLen = edit("EBLen", "5", 216, 137);
    LbLength = label("LbLength", "mm", 264, 220);

    Label12 = label("Label12", "Acceleration lenght:", 16, 268);
    EBAccel = edit("EBAccel", "20", 264, 137);
    EBAccel->SetTag(20);
    Label8 = label("Label8", "steps", 264, 268);

    Label6 = label("Label6", "Min step time:", 16, 292);
    EBMin = edit("EBMin", "5", 288, 121);
    EBMin->SetTag(5);
    UDMin = upDown("UDMin", EBMin);
    Label2 = label("Label2", "ms", 264, 292);

    Label7 = label("Label7", "Max step time:", 16, 316);
    EBMax = edit("EBMax", "50", 312, 121);
    EBMax->SetTag(50);
    UDMax = upDown("UDMax", EBMax);
    Label5 = label("Label5", "ms", 264, 316);

    Button1 = new TButton(this);
    Button1->SetName("Button1");
    Button1->SetParent(this);
    Button1->SetBounds(96, 344, 75, 25);
    Button1->SetCaption("OK");
    Button1->SetDefault(true);
    Button1->SetModalResult(mrOk);

    Button2 = new TButton(this);
    Button2->SetName("Button2");
    Button2->SetParent(this);
    Button2->SetBounds(176, 344, 75, 25);
    Button2->SetCaption("Cancel");
    Button2->SetCancel(true);
    Button2->SetModalResult(mrCancel);

    TWinControl* tabOrder[] = {CBTyp, EBCoef, EBOffset, EBLen, EBAccel, EBMin, EBMax, Button1,
                               Button2, EBName, UDMin, UDMax, ChSteps, ChFix, PAddress};
    for (int i = 0; i < static_cast<int>(std::size(tabOrder)); ++i) tabOrder[i]->SetTabOrder(i);

    OnShow = Bind(this, &TDlgMotorSetup::FormShow);
    OnCloseQuery = Bind(this, &TDlgMotorSetup::FormCloseQuery);
    OnClose = Bind(this, &TDlgMotorSetup::FormClose);
    CBTyp->OnChange = Bind(this, &TDlgMotorSetup::CBTypChange);
    EBCoef->OnChange = Bind(this, &TDlgMotorSetup::EBCoefChange);
    EBOffset->OnChange = Bind(this, &TDlgMotorSetup::EBCoefChange);
    EBLen->OnChange = Bind(this, &TDlgMotorSetup::EBCoefChange);
    EBCoef->OnExit = Bind(this, &TDlgMotorSetup::EBCoefExit);
    EBAccel->OnExit = Bind(this, &TDlgMotorSetup::EBAccelExit);
    EBMin->OnExit = Bind(this, &TDlgMotorSetup::EBAccelExit);
    EBMax->OnExit = Bind(this, &TDlgMotorSetup::EBAccelExit);
    Button1->OnClick = Bind(this, &TDlgMotorSetup::Button1Click);
    Button2->OnClick = Bind(this, &TDlgMotorSetup::Button2Click);
}

// Seven numbered columns (a panel with the number on top and a radio button
// over its lower half) and the column "U" for unplugged. All radio buttons
// share one parent, so at most one is checked.
void TDlgMotorSetup::BuildAddressSelector() {
    for (int i = 0; i < 7; ++i) {
        auto* panel = new TPanel(this);
        panel->SetParent(PAddress);
        panel->SetBounds(8 + 24 * i, 4, 20, 42);
        panel->SetShowHint(true);
        AddressPanels[i] = panel;

        auto* number = new TLabel(this);
        number->SetParent(panel);
        number->SetAlign(alTop);
        number->SetAlignment(taCenter);
        number->SetCaption(IntToStr(i + 1));
        number->SetShowHint(true);
        AddressLabels[i] = number;

        auto* radio = new TRadioButton(this);
        radio->SetName("Address" + IntToStr(i + 1));
        radio->SetParent(PAddress);
        radio->SetBounds(10 + 24 * i, 24, 16, 17);
        radio->SetShowHint(true);
        radio->SetTag(i + 1);
        AddressRadios[i] = radio;
    }
    auto* unplugged = new TLabel(this);
    unplugged->SetParent(PAddress);
    unplugged->SetAutoSize(false);
    unplugged->SetBounds(176, 8, 20, 13);
    unplugged->SetAlignment(taCenter);
    unplugged->SetCaption("U");
    unplugged->SetHint("Unplugged");
    unplugged->SetShowHint(true);
    AddressLabels[7] = unplugged;

    auto* radio = new TRadioButton(this);
    radio->SetName("AddressU");
    radio->SetParent(PAddress);
    radio->SetBounds(176, 24, 17, 17);
    radio->SetHint("Unplugged");
    radio->SetShowHint(true);
    radio->SetTag(0);
    AddressRadios[7] = radio;
}

void TDlgMotorSetup::FormShow(TObject*) {
    CBTyp->Items()->Clear();
    for (unsigned i = 0; i < MotorTypeCount(); ++i) CBTyp->Items()->Add(MotorTypeEntry(static_cast<int>(i)).Name);
    CBTyp->SetItemIndex(0);

    // Addresses in use by the controller's motors cannot be chosen; the
    // edited motor's own column is opened again below.
    for (unsigned slot = 0; slot < static_cast<unsigned>(MotorSlotCount); ++slot) {
        SMotorInfo other;
        if (!SM_GetInfo(static_cast<unsigned>(DeviceIndex), slot, &other)) continue;
        if (other.Address < 1 || other.Address > 7) continue;
        const int column = other.Address - 1;
        AddressRadios[column]->SetHint(NameOf(other));
        AddressPanels[column]->SetHint(NameOf(other));
        AddressRadios[column]->SetEnabled(false);
        AddressLabels[column]->SetEnabled(false);
    }

    if (MotorIndex >= 0) {
        if (SM_GetInfo(static_cast<unsigned>(DeviceIndex), static_cast<unsigned>(MotorIndex), &Info))
            LoadControls();
        else
            ShowMessageBox(this, "Can't load motor info!", "Error", TMsgIcon::Error);
    }
    CBTypChange(this);
}

void TDlgMotorSetup::LoadControls() {
    const int column = Info.Address >= 1 && Info.Address <= 7 ? Info.Address - 1 : 7;
    AddressRadios[column]->SetEnabled(true);
    AddressLabels[column]->SetEnabled(true);
    AddressRadios[column]->SetChecked(true);

    EBName->SetText(NameOf(Info));
    CBTyp->SetItemIndex(MotorTypeIndex(Info.Type));
    const float coefficient = Info.Coefficient;
    EBCoef->SetText(FormatReal(coefficient));
    // A coefficient of 0 gives no finite length in units.
    EBLen->SetText(coefficient != 0 ? FormatReal(static_cast<double>(Info.Length) / coefficient) : "0");
    EBOffset->SetText(FormatReal(Info.StartPosition));
    EBAccel->SetText(IntToStr(Info.Accel));
    UDMin->SetPosition(Info.MinStepTime);
    UDMax->SetPosition(Info.MaxStepTime);
    ChSteps->SetChecked(Info.HalfSteps != 0);
    ChFix->SetChecked(Info.AutoRelease != 0);
}

void TDlgMotorSetup::CBTypChange(TObject*) {
    const int index = std::max(CBTyp->ItemIndex(), 0);
    const MotorTypeInfo& type = MotorTypeEntry(index);
    const bool coils = (type.Code & (FourWireBit | SynchronBit)) != 0;
    ChSteps->SetEnabled(coils);
    ChFix->SetEnabled(coils);
    const bool rotary = type.Name[0] == 'R';
    LbCoeff->SetCaption(rotary ? "step/deg" : "step/mm");
    LbStart->SetCaption(rotary ? "deg" : "mm");
    LbLength->SetCaption(rotary ? "deg" : "mm");
}

// An empty text (or only blanks) scans to end of input and is no complaint;
// a text that begins with a number passes, unless that is NaN or an infinity.
void TDlgMotorSetup::EBCoefChange(TObject* Sender) {
    auto* edit = dynamic_cast<TEdit*>(Sender);
    if (!edit) return;
    double value = 0;
    const int scanned = ScanC(edit->Text(), "%lg", &value);
    if (scanned == 0 || (scanned == 1 && !std::isfinite(value)))
        ShowMessageBox(this, "Value must be number!", "Type error", TMsgIcon::Error);
}

void TDlgMotorSetup::EBCoefExit(TObject*) {
    if (ScanReal(EBCoef->Text()) == 0)
        ShowMessageBox(this, "Value must be different from zero!", "Type error", TMsgIcon::Error);
}

void TDlgMotorSetup::EBAccelExit(TObject* Sender) {
    auto* edit = dynamic_cast<TEdit*>(Sender);
    if (!edit) return;
    try {
        if (StrToInt(edit->Text()) >= 1) return;
        ShowMessageBox(this, "Value must be higher then zero!", "Type error", TMsgIcon::Error);
    } catch (const EConvertError&) {
        ShowMessageBox(this, "Value must be integer!", "Type error", TMsgIcon::Error);
    }
    edit->SetText(IntToStr(edit->Tag()));
}

// The OK-time check. A text that is not a whole number raises the form
// library's conversion error, which abandons the close attempt. Its boxes
// have no owner window.
bool TDlgMotorSetup::CheckValues() {
    const int minTime = StrToInt(EBMin->Text());
    const int maxTime = StrToInt(EBMax->Text());
    const double coefficient = ScanReal(EBCoef->Text());
    if (coefficient == 0) {
        EBCoef->SetText("1");
        ShowMessageBox(nullptr, "Coefficient must be different from zero!", "Type error", TMsgIcon::Error);
        return false;
    }
    // The typed numbers are compared, before they are cut to 16 bits.
    if (maxTime < minTime) {
        EBMin->SetText("1");
        EBMax->SetText("20");
        ShowMessageBox(nullptr, "Max step time must be higher then Min step time!", "Type error", TMsgIcon::Error);
        return false;
    }
    // The record holds 0..127, the only lengths the step generator takes.
    const int accel = StrToInt(EBAccel->Text());
    if (accel < 0 || accel > 127) {
        ShowMessageBox(nullptr, "Acceleration lenght must be in range 0..127!", "Type error", TMsgIcon::Error);
        return false;
    }
    // Both are positions of the motor: steps that a 32-bit count holds.
    if (!StepCountFits(LengthSteps(EBLen->Text(), static_cast<float>(coefficient)))) {
        ShowMessageBox(nullptr, "Length is out of range!", "Type error", TMsgIcon::Error);
        return false;
    }
    int32_t startSteps;
    if (!UnitsToSteps(static_cast<float>(ScanReal(EBOffset->Text())), static_cast<float>(coefficient), 0,
                      startSteps)) {
        ShowMessageBox(nullptr, "Start position is out of range!", "Type error", TMsgIcon::Error);
        return false;
    }
    return true;
}

void TDlgMotorSetup::FormCloseQuery(TObject*, bool& CanClose) {
    CanClose = !Accepted || CheckValues();
}

void TDlgMotorSetup::FormClose(TObject*, TCloseAction&) {
    if (!Accepted) return;
    const std::string name = EBName->Text();
    std::memset(Info.MotorName, 0, sizeof Info.MotorName);
    std::memcpy(Info.MotorName, name.data(), std::min<size_t>(name.size(), sizeof Info.MotorName - 1));

    Info.Type = static_cast<uint8_t>(MotorTypeEntry(std::max(CBTyp->ItemIndex(), 0)).Code);
    for (const TRadioButton* radio : AddressRadios) {
        if (radio->Checked()) {
            Info.Address = static_cast<uint8_t>(radio->Tag());
            break;
        }
    }
    Info.Coefficient = static_cast<float>(ScanReal(EBCoef->Text()));
    // Length uses the coefficient as stored, a 32-bit float.
    Info.Length = static_cast<int32_t>(LengthSteps(EBLen->Text(), Info.Coefficient));
    Info.StartPosition = static_cast<float>(ScanReal(EBOffset->Text()));
    Info.Accel = static_cast<int8_t>(StrToInt(EBAccel->Text()));
    Info.MinStepTime = static_cast<uint16_t>(StrToInt(EBMin->Text()));
    Info.MaxStepTime = static_cast<uint16_t>(StrToInt(EBMax->Text()));
    Info.HalfSteps = ChSteps->Checked() ? 1 : 0;
    Info.AutoRelease = ChFix->Checked() ? 1 : 0;
}

void TDlgMotorSetup::Button1Click(TObject*) {
    Accepted = true;
}

void TDlgMotorSetup::Button2Click(TObject*) {
    Accepted = false;
}
