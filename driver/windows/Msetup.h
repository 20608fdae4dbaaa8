// The motor setup dialog: the modal dialog that edits the configuration
// record of one motor slot of one controller. It only reads the controller
// (SM_GetInfo and the motor-type lookups); its one output is Info together
// with the modal result, which its creator stores.
#pragma once

#include <cstdint>

#include "Kforms.h"
#include "kelvane.h"

class TDlgMotorSetup : public forms::TForm {
public:
    // motorIndex negative: a new motor. Nothing is read from the controller
    // before the dialog is shown.
    TDlgMotorSetup(forms::TComponent* owner, int deviceIndex, int motorIndex);

    // The form's controls.
    forms::TPanel* PAddress = nullptr;
    forms::TEdit* EBName = nullptr;
    forms::TComboBox* CBTyp = nullptr;
    forms::TCheckBox* ChSteps = nullptr;
    forms::TCheckBox* ChFix = nullptr;
    forms::TEdit* EBCoef = nullptr;
    forms::TEdit* EBOffset = nullptr;
    forms::TEdit* EBLen = nullptr;
    forms::TEdit* EBAccel = nullptr;
    forms::TEdit* EBMin = nullptr;
    forms::TUpDown* UDMin = nullptr;
    forms::TEdit* EBMax = nullptr;
    forms::TUpDown* UDMax = nullptr;
    forms::TButton* Button1 = nullptr;
    forms::TButton* Button2 = nullptr;
    forms::TLabel* LPokus = nullptr;
    forms::TLabel* Label14 = nullptr;
    forms::TLabel* Label1 = nullptr;
    forms::TLabel* Label4 = nullptr;
    forms::TLabel* Label11 = nullptr;
    forms::TLabel* Label3 = nullptr;
    forms::TLabel* Label12 = nullptr;
    forms::TLabel* Label6 = nullptr;
    forms::TLabel* Label7 = nullptr;
    forms::TLabel* LbCoeff = nullptr;
    forms::TLabel* LbStart = nullptr;
    forms::TLabel* LbLength = nullptr;
    forms::TLabel* Label8 = nullptr;
    forms::TLabel* Label2 = nullptr;
    forms::TLabel* Label5 = nullptr;

    // The address selector: columns "1" to "7" (entries 0 to 6) and "U"
    // (entry 7, no panel). Each radio button's Tag is the address it selects.
    forms::TPanel* AddressPanels[7] = {};
    forms::TLabel* AddressLabels[8] = {};
    forms::TRadioButton* AddressRadios[8] = {};
    int32_t DeviceIndex = 0;
    int32_t MotorIndex = -1;
    // Set by OK, cleared by Cancel: while set, a close attempt runs the
    // OK-time check and closing copies the controls into Info.
    bool Accepted = false;
    SMotorInfo Info;

    void FormShow(forms::TObject* Sender);
    void CBTypChange(forms::TObject* Sender);
    void EBCoefChange(forms::TObject* Sender);
    void EBCoefExit(forms::TObject* Sender);
    void EBAccelExit(forms::TObject* Sender);
    bool CheckValues();
    void FormCloseQuery(forms::TObject* Sender, bool& CanClose);
    void FormClose(forms::TObject* Sender, forms::TCloseAction& Action);
    void Button1Click(forms::TObject* Sender);
    void Button2Click(forms::TObject* Sender);

private:
    void CreateControls();
    void BuildAddressSelector();
    void LoadControls();
};
