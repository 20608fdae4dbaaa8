// The tray program's one window: a splash picture that hides to the tray,
// the list of controllers with each one's last result, the pop-up menu, the
// autorun setting, and the once-a-second controller check that switches off
// the windings of every controller no other program holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kforms.h"
#include "winsys.h"

// The port bytes written to one controller.
struct CommandBuffer {
    uint8_t Data[128];
    int32_t DataLength;

    void Clear();
};

class TDlgRotward : public forms::TForm {
public:
    explicit TDlgRotward(forms::TComponent* owner);
    ~TDlgRotward() override;

    // Components.
    forms::TImage* ImgSplash;
    forms::TListView* LvDevicesList;
    forms::TTimer* Timer1;
    forms::TTrayIcon* TrayIcon;
    forms::TPopupMenu* PMenu;
    forms::TMenuItem* PmShow;
    forms::TMenuItem* N1;
    forms::TMenuItem* PmDList;
    forms::TMenuItem* Motormanager1;
    forms::TMenuItem* N2;
    forms::TMenuItem* PmAutorun;
    forms::TMenuItem* N3;
    forms::TMenuItem* Exit1;
    forms::TImageList* IconList;

    CommandBuffer Command;
    bool SplashPending;
    bool ExitRequested;
    int32_t SplashElapsed;

    // One pass over the listed devices: every controller that opens (each by
    // its place in the listing, so boards that share a serial number are all
    // reached) gets the release-all command; each serial number's row shows
    // its result. Returns the number of listed devices, -1 when the listing
    // fails or is empty.
    int32_t CheckDevices();

    void Timer1Timer(forms::TObject* Sender);
    void Exit1Click(forms::TObject* Sender);
    void PmShowClick(forms::TObject* Sender);
    void TrayIconMinimize(forms::TObject* Sender);
    void TrayIconRestore(forms::TObject* Sender);
    void PmDListClick(forms::TObject* Sender);
    void PmAutorunClick(forms::TObject* Sender);
    void FormCloseQuery(forms::TObject* Sender, bool& CanClose);

    // Brings the Run value in line with `enable` under one root; false only
    // when changing the value raised an error.
    bool SetAutorun(kwin::HKEY root, bool enable);
    // The system's Run key first, the user's when that raised an error. An
    // entry that neither took turns the Autorun mark off and is said on
    // standard error, with each folder's reason.
    void BringRegistryInLine(bool enable);
    // "../configs/", else "configs/" (made when missing), else "".
    std::string GetConfigFolder();

    // The running program's full path, and its INI file's name.
    static std::string ProgramPath();
    static std::string IniFileName();
    // The program file that a process's link (/proc/<pid>/exe) names, without
    // the mark of a file that was replaced while the program runs.
    static std::string ProgramPathOf(const std::string& link);

    // Name of the window that a second instance restores.
    static constexpr const char* kCaption = "TEVO 07 Daemon";

private:
    void CreateComponents();
    LRESULT WindowMessage(UINT message, WPARAM wParam, LPARAM lParam);

    std::unique_ptr<kwin::WindowEndpoint> endpoint_;
    std::vector<std::string> autorunErrors_;  // of the last BringRegistryInLine
};

extern TDlgRotward* DlgRotward;

// The program: single instance under the mutex "Rotward", the window and its
// message loop. Without the mutex (no private folder for its lock) it says so
// on standard error and runs without the guard. Always 0.
int RotwardMain();

// The pictures, drawn in code.
forms::TBitmap SplashPicture();
forms::TBitmap TrayPicture();
