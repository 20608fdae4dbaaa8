// The tray program: its window and pictures, the controller check, the
// autorun setting, and the program's start with its single-instance guard.
//
// Once a second the check lists the FTDI devices and opens every controller
// that no other program holds, by its place in the listing (so that boards
// sharing a serial number are each reached); it sets the port up, reads the
// stored name, switches every winding off in one write and closes the
// controller again. Each serial number's row shows the last result, and a
// row whose controller has gone says so. A controller that the library
// drives is open there, so the check leaves its motors alone. The autorun
// setting lives in an INI file and in an autostart entry (the machine's where
// that may be written, else the user's). A second start brings the first
// one's window forward and ends.
#include "Rotwardwin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QWidget>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <vector>

#include "controller_protocol.h"
#include "ftd2xx.h"

using namespace forms;

TDlgRotward* DlgRotward = nullptr;

namespace {

namespace fs = std::filesystem;

constexpr const char* kRunValue = "TEVO7_daemon";
constexpr const char* kIniSection = "Rotward";
constexpr const char* kIniKey = "autorun";
constexpr int kSplashWidth = 400;
constexpr int kSplashHeight = 380;

// Fills the buffer from one by-index listing call; false on failure.
bool ListText(DWORD index, DWORD what, char (&buffer)[64]) {
    memset(buffer, 0, sizeof buffer);
    const FT_STATUS status =
        FT_ListDevices(reinterpret_cast<PVOID>(static_cast<uintptr_t>(index)), buffer, FT_LIST_BY_INDEX | what);
    buffer[sizeof buffer - 1] = 0;
    return status == FT_OK;
}

// Opens the device at its place in the listing, so that boards sharing a serial number are
// each reached. Once open, the place must still list the same board (a plug or an unplug
// meanwhile moves the places); another one is let go untouched.
bool OpenListed(DWORD index, const char* description, const char* serial, FT_HANDLE* handle) {
    if (FT_Open(static_cast<int>(index), handle) != FT_OK) return false;
    char nowDescription[64], nowSerial[64];
    if (ListText(index, FT_OPEN_BY_DESCRIPTION, nowDescription) &&
        ListText(index, FT_OPEN_BY_SERIAL_NUMBER, nowSerial) && strcmp(nowDescription, description) == 0 &&
        strcmp(nowSerial, serial) == 0)
        return true;
    FT_Close(*handle);
    *handle = nullptr;
    return false;
}

TMenuItem* AddEntry(TDlgRotward* form, TPopupMenu* menu, const char* name, const char* caption, int tag) {
    auto* item = new TMenuItem(form);
    item->SetName(name);
    item->SetCaption(caption);
    item->SetTag(tag);
    menu->Items()->Add(item);
    return item;
}

}  // namespace

void CommandBuffer::Clear() {
    memset(Data, 0, sizeof Data);
    DataLength = 0;
}

// ---- pictures -------------------------------------------------------------------------

TBitmap SplashPicture() {
    TBitmap bmp(kSplashWidth, kSplashHeight);
    TCanvas* c = bmp.Canvas();
    // Dark blue top fading in bands to a lighter bottom.
    for (int band = 0; band < 19; ++band) {
        const int shade = 0x30 + band * 6;
        c->Brush.Color = (shade << 16) | ((shade / 2) << 8) | 0x10;
        c->FillRect({0, band * 20, kSplashWidth, band * 20 + 20});
    }
    // A stepper motor seen from the front: flange, body, shaft.
    c->Pen.Color = clSilver;
    c->Brush.Color = 0x404040;
    c->Rectangle(130, 90, 270, 230);
    c->Brush.Color = 0x707070;
    c->Ellipse(150, 110, 250, 210);
    c->Brush.Color = clSilver;
    c->Ellipse(188, 148, 212, 172);
    for (const TPoint& p : std::vector<TPoint>{{140, 100}, {252, 100}, {140, 212}, {252, 212}}) {
        c->Brush.Color = clBlack;
        c->Ellipse(p.X, p.Y, p.X + 8, p.Y + 8);
    }
    c->Brush.Style = TCanvas::bsClear;
    c->FontColor = clWhite;
    c->FontHeight = -28;
    c->FontStyle = fsBold;
    c->TextOut(78, 258, "TEVO 07 Daemon");
    c->FontHeight = -14;
    c->FontStyle = 0;
    c->TextOut(104, 300, "Stepper motor windings guard");
    c->FontColor = clSilver;
    c->FontHeight = -11;
    c->TextOut(133, 344, "Starting... hides to the tray");
    return bmp;
}

TBitmap TrayPicture() {
    TBitmap bmp(16, 16);
    TCanvas* c = bmp.Canvas();
    c->Brush.Color = clFuchsia;
    c->FillRect({0, 0, 16, 16});
    c->Pen.Color = clNavy;
    c->Brush.Color = 0xC08040;
    c->Ellipse(0, 0, 16, 16);
    c->Brush.Color = clWhite;
    c->Ellipse(5, 5, 11, 11);
    c->Pen.Color = clYellow;
    c->MoveTo(8, 1);
    c->LineTo(8, 4);
    c->MoveTo(8, 12);
    c->LineTo(8, 15);
    bmp.MakeTransparent(clFuchsia);
    return bmp;
}

// ---- the window -----------------------------------------------------------------------

TDlgRotward::TDlgRotward(TComponent* owner) : TForm(owner) {
    CreateComponents();

    Command.DataLength = 0;
    SplashElapsed = 0;
    SplashPending = true;
    ExitRequested = false;

    bool autorun = true;
    {
        const kwin::TIniFile ini(GetConfigFolder() + IniFileName());
        autorun = ini.ReadInteger(kIniSection, kIniKey, 1) != 0;
        if (!ini.Refusal().empty())
            std::fprintf(stderr, "Rotward: the INI file %s is not read: %s\n", ini.FileName().c_str(),
                         ini.Refusal().c_str());
    }
    PmAutorun->SetChecked(autorun);
    BringRegistryInLine(autorun);

    endpoint_ = std::make_unique<kwin::WindowEndpoint>(
        kCaption, [this](UINT message, WPARAM wParam, LPARAM lParam) { return WindowMessage(message, wParam, lParam); });
}

TDlgRotward::~TDlgRotward() {
    // No message may reach a window that is going away.
    endpoint_.reset();
}

void TDlgRotward::CreateComponents() {
    SetName("DlgRotward");
    SetBorderStyle(bsNone);
    SetCaption(kCaption);
    SetPosition(poScreenCenter);
    SetColor(clBtnFace);
    Font().SetName("MS Sans Serif");
    Font().SetHeight(-11);
    SetClientWidth(kSplashWidth);
    SetClientHeight(kSplashHeight);
    OnCloseQuery = Bind(this, &TDlgRotward::FormCloseQuery);

    PMenu = new TPopupMenu(this);
    PMenu->SetName("PMenu");
    PmShow = AddEntry(this, PMenu, "PmShow", "Show...", 1);
    N1 = AddEntry(this, PMenu, "N1", "-", 0);
    PmDList = AddEntry(this, PMenu, "PmDList", "Connected devices", 0);
    Motormanager1 = AddEntry(this, PMenu, "Motormanager1", "Motor manager...", 0);
    N2 = AddEntry(this, PMenu, "N2", "-", 0);
    PmAutorun = AddEntry(this, PMenu, "PmAutorun", "Autorun", 0);
    N3 = AddEntry(this, PMenu, "N3", "-", 0);
    Exit1 = AddEntry(this, PMenu, "Exit1", "Exit", 1);
    PmShow->OnClick = Bind(this, &TDlgRotward::PmShowClick);
    PmDList->OnClick = Bind(this, &TDlgRotward::PmDListClick);
    PmAutorun->OnClick = Bind(this, &TDlgRotward::PmAutorunClick);
    Exit1->OnClick = Bind(this, &TDlgRotward::Exit1Click);
    SetPopupMenu(PMenu);

    ImgSplash = new TImage(this);
    ImgSplash->SetName("ImgSplash");
    ImgSplash->SetParent(this);
    ImgSplash->SetBounds(0, 0, kSplashWidth, kSplashHeight);
    ImgSplash->SetAlign(alTop);
    ImgSplash->SetCenter(true);
    ImgSplash->SetProportional(true);
    ImgSplash->SetPopupMenu(PMenu);
    ImgSplash->Picture() = SplashPicture();
    ImgSplash->PictureChanged();

    LvDevicesList = new TListView(this);
    LvDevicesList->SetName("LvDevicesList");
    LvDevicesList->SetParent(this);
    LvDevicesList->SetBounds(0, kSplashHeight, kSplashWidth, 0);
    LvDevicesList->SetAlign(alClient);
    LvDevicesList->SetViewStyle(vsReport);
    const struct {
        const char* caption;
        int width;
    } columns[] = {{"Serial No.", 100}, {"Device", 100}, {"Result", 180}};
    for (const auto& column : columns) {
        TListColumn* c = LvDevicesList->Columns()->Add();
        c->SetCaption(column.caption);
        c->SetWidth(column.width);
    }

    IconList = new TImageList(this, 16, 16);
    IconList->SetName("IconList");
    IconList->Add(TrayPicture());

    Timer1 = new TTimer(this);
    Timer1->SetName("Timer1");
    Timer1->SetInterval(1000);
    Timer1->OnTimer = Bind(this, &TDlgRotward::Timer1Timer);

    TrayIcon = new TTrayIcon(this);
    TrayIcon->SetName("TrayIcon");
    TrayIcon->SetHint("Stepper Rotward");
    TrayIcon->SetPopupMenu(PMenu);
    TrayIcon->SetHideOnMinimize(true);
    TrayIcon->SetRestoreOn(imDoubleClick);
    TrayIcon->SetPopupMenuOn(imRightClickUp);
    TrayIcon->SetIcons(IconList);
    TrayIcon->SetIconIndex(0);
    TrayIcon->OnMinimize = Bind(this, &TDlgRotward::TrayIconMinimize);
    TrayIcon->OnRestore = Bind(this, &TDlgRotward::TrayIconRestore);
    TrayIcon->SetVisible(true);
}

// ---- controller check -------------------------------------------------------------------

int32_t TDlgRotward::CheckDevices() {
    std::vector<std::string> seenSerials;

    DWORD count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || count == 0) return -1;

    for (DWORD index = 0; index < count; ++index) {
        char description[64];
        if (!ListText(index, FT_OPEN_BY_DESCRIPTION, description)) continue;
        if (!IsControllerDescription(description)) continue;

        // A failed read leaves the empty text, under which the row is kept.
        char serial[64];
        const bool serialRead = ListText(index, FT_OPEN_BY_SERIAL_NUMBER, serial);
        seenSerials.emplace_back(serial);

        std::string name;
        const char* result;
        FT_HANDLE handle = nullptr;
        if (!serialRead) {
            result = "get serialnumber error";
        } else if (!OpenListed(index, description, serial, &handle)) {
            result = "open error";
        } else if (FT_SetBitMode(handle, ControllerLineMask, FT_BITMODE_ASYNC_BITBANG) != FT_OK) {
            result = "set bitbang mode error";
            FT_Close(handle);
        } else if (FT_SetBaudRate(handle, ControllerBaudRate) != FT_OK) {
            result = "set baud rate error";
            FT_Close(handle);
        } else {
            uint8_t userArea[64];
            memset(userArea, 0, sizeof userArea);
            DWORD read = 0;
            FT_EE_UARead(handle, userArea, sizeof userArea, &read);
            if (read > sizeof userArea) read = sizeof userArea;
            if (read >= 1 && userArea[0] != 0) {
                const void* end = memchr(userArea, 0, read);
                const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - userArea) : read;
                name.assign(reinterpret_cast<const char*>(userArea), length);
            }

            Command.Clear();
            memcpy(Command.Data, ReleaseAllCommand, sizeof ReleaseAllCommand);
            Command.DataLength = sizeof ReleaseAllCommand;
            DWORD written = 0;
            result = FT_Write(handle, Command.Data, static_cast<DWORD>(Command.DataLength), &written) == FT_OK
                         ? "OK"
                         : "write command error";
            FT_Close(handle);
        }

        TListItems* rows = LvDevicesList->Items();
        TListItem* row = nullptr;
        for (int i = 0; i < rows->Count() && !row; ++i)
            if (strcasecmp(rows->Item(i)->Caption().c_str(), serial) == 0) row = rows->Item(i);
        if (row) {
            row->SubItems()->Put(0, name);
            row->SubItems()->Put(1, result);
        } else {
            row = rows->Add();
            row->SetCaption(serial);
            row->SubItems()->Add(name);
            row->SubItems()->Add(result);
        }
    }

    TListItems* rows = LvDevicesList->Items();
    for (int i = 0; i < rows->Count(); ++i) {
        TListItem* row = rows->Item(i);
        bool seen = false;
        for (const std::string& s : seenSerials)
            if (strcasecmp(row->Caption().c_str(), s.c_str()) == 0) seen = true;
        if (!seen) row->SubItems()->Put(1, "unpluged");
    }
    return static_cast<int32_t>(count);
}

// ---- timer, show and hide ---------------------------------------------------------------

void TDlgRotward::Timer1Timer(TObject*) {
    CheckDevices();
    if (SplashPending) {
        if (SplashElapsed >= 3000) {
            SplashPending = false;
            PmShowClick(PmShow);
        }
        SplashElapsed += static_cast<int32_t>(Timer1->Interval());
    }
}

void TDlgRotward::PmShowClick(TObject* Sender) {
    auto* entry = dynamic_cast<TComponent*>(Sender);
    if (entry && entry->Tag() != 0)
        TrayIcon->Minimize();
    else
        TrayIcon->Restore();
}

void TDlgRotward::TrayIconMinimize(TObject*) {
    PmShow->SetCaption("Show...");
    PmShow->SetTag(0);
}

void TDlgRotward::TrayIconRestore(TObject*) {
    if (BorderStyle() == bsNone) {
        SetBorderStyle(bsDialog);
        SetClientHeight(kSplashHeight);
        SetClientWidth(kSplashWidth);
    }
    PmShow->SetCaption("Hide to tray");
    PmShow->SetTag(1);
}

void TDlgRotward::FormCloseQuery(TObject*, bool& CanClose) {
    if (ExitRequested) {
        CanClose = true;
        return;
    }
    TrayIcon->Minimize();
    CanClose = false;
}

void TDlgRotward::Exit1Click(TObject*) {
    ExitRequested = true;
    Close();
}

void TDlgRotward::PmDListClick(TObject*) {
    const int step = PmDList->Checked() ? -10 : 10;
    for (int i = 0; i < 10; ++i) {
        SetClientHeight(ClientHeight() + step);
        Repaint();
        Sleep(50);
    }
    PmDList->SetChecked(!PmDList->Checked());
}

// ---- autorun ------------------------------------------------------------------------------

void TDlgRotward::PmAutorunClick(TObject*) {
    PmAutorun->SetChecked(!PmAutorun->Checked());
    kwin::TIniFile ini(GetConfigFolder() + IniFileName());
    const bool enable = PmAutorun->Checked();
    // The standard error box shows the class library's fixed text; the reason
    // goes to standard error.
    const auto write = [&ini](const char* value) {
        try {
            ini.WriteString(kIniSection, kIniKey, value);
        } catch (const kwin::EIniFileException& e) {
            std::fprintf(stderr, "Rotward: the INI file %s was not written: %s\n", ini.FileName().c_str(),
                         e.Reason().c_str());
            throw;
        }
    };
    write(enable ? "1" : "0");
    BringRegistryInLine(enable);
    // The entry could not be written: the setting goes back to off with the mark.
    if (enable && !PmAutorun->Checked()) write("0");
}

void TDlgRotward::BringRegistryInLine(bool enable) {
    autorunErrors_.clear();
    if (SetAutorun(kwin::HKEY_LOCAL_MACHINE, enable) || SetAutorun(kwin::HKEY_CURRENT_USER, enable) || !enable)
        return;
    // No autostart folder took the entry: the mark says what the next log-on does.
    PmAutorun->SetChecked(false);
    std::string why;
    for (const std::string& error : autorunErrors_) why += (why.empty() ? "" : "; ") + error;
    std::fprintf(stderr, "Rotward: autorun is off: the autostart entry could not be written: %s\n", why.c_str());
}

bool TDlgRotward::SetAutorun(kwin::HKEY root, bool enable) {
    kwin::TRegistry reg(kwin::KEY_ALL_ACCESS);
    reg.SetRootKey(root);
    try {
        if (reg.OpenKey(kwin::kRunKey, true)) {
            if (enable) {
                if (!reg.ValueExists(kRunValue)) reg.WriteString(kRunValue, ProgramPath());
            } else {
                reg.DeleteValue(kRunValue);
            }
            reg.CloseKey();
        }
    } catch (const std::exception& e) {
        autorunErrors_.emplace_back(e.what());
        return false;
    }
    return true;
}

std::string TDlgRotward::GetConfigFolder() {
    std::error_code ec;
    if (fs::is_directory("../configs", ec)) return "../configs/";
    if (fs::is_directory("configs", ec) || fs::create_directory("configs", ec)) return "configs/";
    return "";
}

std::string TDlgRotward::ProgramPath() {
    return ProgramPathOf("/proc/self/exe");
}

// A program file replaced while it runs (an upgrade) or removed is named
// "<path> (deleted)" by the kernel; the program's place is the path before the
// mark, where an upgrade put its new file. A file whose name has that ending
// itself is the running file still.
std::string TDlgRotward::ProgramPathOf(const std::string& link) {
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "Rotward";
    std::string path(buffer, static_cast<size_t>(n));
    static const std::string kMark = " (deleted)";
    if (path.size() <= kMark.size() || path.compare(path.size() - kMark.size(), kMark.size(), kMark) != 0)
        return path;
    struct stat running, named;
    if (stat(link.c_str(), &running) == 0 && stat(path.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino)
        return path;
    return path.erase(path.size() - kMark.size());
}

std::string TDlgRotward::IniFileName() {
    std::string name = ProgramPath();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name + ".ini";
}

// ---- messages from a second instance ----------------------------------------------------

LRESULT TDlgRotward::WindowMessage(UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_SYSCOMMAND) {
        // As the tray icon answers the window's own system commands; a
        // restore also brings the window back from the tray.
        if ((wParam & 0xFFF0u) == SC_RESTORE) TrayIcon->Restore();
        if ((wParam & 0xFFF0u) == SC_MINIMIZE) TrayIcon->Minimize();
        return 0;
    }
    if (message == WM_KWIN_SETFOREGROUND) {
        QWidget* w = Widget();
        if (w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
        return 1;
    }
    return 0;
}

// ---- the program --------------------------------------------------------------------------

namespace {

// Why the lock could not be made, for a line on standard error.
std::string LockProblem(DWORD error) {
    const std::vector<std::string> tried = kwin::RuntimeFolderCandidates();
    if (tried.empty()) return "no runtime or cache folder is known (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME unset)";
    const std::string folders = tried.size() == 1 ? tried[0] : tried[0] + " or " + tried[1];
    if (!kwin::RuntimeFolder().empty()) {
        // A folder took it, its lock file did not.
        const std::string why = error == ERROR_ACCESS_DENIED ? " is not a file of this user's"
                                                             : std::string(": ") + strerror(static_cast<int>(error));
        return "Rotward.mutex in " + folders + why;
    }
    const std::string which = tried.size() == 1 ? tried[0] : "neither " + tried[0] + " nor " + tried[1];
    return which + (tried.size() == 1 ? " is not" : " is") + " a folder of this user's closed to others";
}

}  // namespace

int RotwardMain() {
    HANDLE mutex = CreateMutexA(nullptr, 1, "Rotward");
    if (!mutex) {
        // Better two copies switching the windings off than none: a cache
        // folder left root's by a sudo start must not leave the motors on.
        const std::string why = LockProblem(GetLastError());
        std::fprintf(stderr, "Rotward: running without the single-instance guard: no lock: %s\n", why.c_str());
    } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        if (HWND window = FindWindowA(nullptr, TDlgRotward::kCaption)) {
            SendMessageA(window, WM_SYSCOMMAND, SC_RESTORE, 0);
            SetForegroundWindow(window);
        }
        return 0;
    }
    try {
        TApplication* app = Application();
        app->CreateForm(DlgRotward);
        app->Run();
    } catch (...) {
        Application()->HandleException(nullptr);
    }
    Application()->SetMainForm(nullptr);
    FreeAndNil(DlgRotward);
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return 0;
}
