// The motor manager window: a table of every configured motor of every
// listed controller, with the selected motor's details, the move commands,
// and a pop-up menu with the motor commands and one submenu per controller.
//
// Rows are identified by (controller serial number, motor name), never by
// device index or slot, so a row survives closing, reopening and renumbering
// of its controller. The window reaches the core only through the exported
// functions and the motor-type lookup.
#pragma once

#include <functional>

#include <deque>
#include <string>

#include "Kforms.h"

class TDlgKelvane : public forms::TForm {
public:
    explicit TDlgKelvane(forms::TComponent* owner);

    // The form's controls.
    forms::TListView* LvMotorList = nullptr;
    forms::TPanel* Panel1 = nullptr;
    forms::TPanel* Panel2 = nullptr;
    forms::TPanel* Panel3 = nullptr;
    forms::TGroupBox* GroupBox1 = nullptr;
    forms::TLabel* LDev = nullptr;
    forms::TLabel* LAddr = nullptr;
    forms::TLabel* LTyp = nullptr;
    forms::TLabel* LLen = nullptr;
    forms::TLabel* LCoef = nullptr;
    forms::TLabel* LOff = nullptr;
    forms::TLabel* LAccel = nullptr;
    forms::TLabel* LMin = nullptr;
    forms::TLabel* LMax = nullptr;
    forms::TLabel* LSteps = nullptr;
    forms::TLabel* LFix = nullptr;
    forms::TLabel* LPos = nullptr;
    forms::TLabel* LPosReal = nullptr;
    forms::TCheckBox* ChBZero = nullptr;
    forms::TEdit* EbDestination = nullptr;
    forms::TButton* BttnSet = nullptr;
    forms::TButton* BttnMoveAbs = nullptr;
    forms::TButton* BttnMoveRel = nullptr;
    forms::TButton* BttnStop = nullptr;
    forms::TButton* BttnRun = nullptr;
    forms::TButton* BttnStopAll = nullptr;
    forms::TImageList* ImageList1 = nullptr;
    forms::TTimer* Timer = nullptr;
    forms::TPopupMenu* PmMenu = nullptr;
    forms::TMenuItem* PmDev = nullptr;
    forms::TMenuItem* PmRelAll = nullptr;
    forms::TMenuItem* N1 = nullptr;
    forms::TMenuItem* PmSetup = nullptr;
    forms::TMenuItem* PmInitialize = nullptr;
    forms::TMenuItem* PmZero = nullptr;
    forms::TMenuItem* PmReset = nullptr;
    forms::TMenuItem* PmRelease = nullptr;
    forms::TMenuItem* PmRemove = nullptr;

    // The serial numbers that rows point at, one entry for each; entries
    // never change or go while the window lives, so a row's data stays valid.
    std::deque<std::string> Serials;
    // Where the refresh puts the next new row; -1: at the end.
    int InsertIndex = -1;
    // Set when the user closes the window; the refresh then does nothing.
    bool Closed = false;

    // List and details.
    void TimerTimer(forms::TObject* Sender);
    void FormClose(forms::TObject* Sender, forms::TCloseAction& Action);
    void FormDestroy(forms::TObject* Sender);
    void LvMotorListSelectItem(forms::TObject* Sender, forms::TListItem* Item, bool Selected);
    void ClearMotorInfo();
    void RefreshMotorList();
    bool FindMotorItem(const char* serial, const std::string& name, int& index) const;
    void RefreshMotorStates();

    // Motor commands.
    void BttnSetClick(forms::TObject* Sender);
    void BttnMoveAbsClick(forms::TObject* Sender);
    void BttnStopClick(forms::TObject* Sender);
    void ChBZeroClick(forms::TObject* Sender);
    void BttnRunClick(forms::TObject* Sender);
    void BttnStopAllClick(forms::TObject* Sender);
    void EbDestinationChange(forms::TObject* Sender);
    void LvMotorListDblClick(forms::TObject* Sender);
    void PmInitializeClick(forms::TObject* Sender);
    void PmZeroClick(forms::TObject* Sender);
    void PmResetClick(forms::TObject* Sender);
    void PmReleaseClick(forms::TObject* Sender);
    void PmRemoveClick(forms::TObject* Sender);
    void PmRelAllClick(forms::TObject* Sender);

    // Pop-up menu and device submenus.
    void PmMenuPopup(forms::TObject* Sender);
    void AddDeviceMenu(const std::string& serial, const std::string& name, bool connected);
    int FindDeviceMenu(const std::string& serial) const;
    void DeviceMenuClick(forms::TObject* Sender);

private:
    void CreateControls();
    void CreateMenu();
    void Box(const std::string& text, const std::string& caption = "Error", bool errorIcon = true);
    // False (after the no-selection box) when no row is selected.
    bool NeedSelection();
    void ForSelectedRows(const std::string& what,
                         const std::function<void(forms::TListItem*, const std::string&)>& act);
    static const char* SerialOf(const forms::TListItem* item);
    char* SerialEntry(const char* serial);
    static bool Unplugged(const forms::TListItem* item);
    static void SetDeviceMenuState(forms::TMenuItem* submenu, bool connected);
};
