// Forms, the application object, message boxes and screenshots.
//
// Our message loop (msgloop) runs inside Qt's event loop and inside every
// modal loop (dialogs, message boxes), so message-loop timers keep running
// while a dialog is open. The application object is made on first use and
// makes a QApplication when the process has none.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Controls.h"
#include "winapi.h"

namespace forms {

class TButton;
class TForm;
class NativeWindowWatch;

namespace detail {
// From the event loop: deletes the going forms among this one and the forms
// that own it once nothing of theirs runs any more.
void FreeWhenIdle(TForm* form);
}  // namespace detail

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poDefault, poScreenCenter, poDesktopCenter, poMainFormCenter, poOwnerFormCenter };
enum TCloseAction { caNone, caHide, caFree, caMinimize };

constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrAbort = 3;
constexpr int mrRetry = 4;
constexpr int mrIgnore = 5;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

// Outer size limits of a form; 0 means no limit.
struct TSizeConstraints {
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;
    int MaxHeight = 0;
};

// A top-level window. Its Width and Height are the outer size, frame
// included; ClientWidth and ClientHeight the area inside.
class TForm : public TWinControl {
public:
    // An owner that is a form makes this a window of that form (kept above
    // it, centred on it by poOwnerFormCenter).
    explicit TForm(TComponent* owner);
    ~TForm() override;

    TFormBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle style);
    TPosition Position() const { return position_; }
    void SetPosition(TPosition position) { position_ = position; }
    const TSizeConstraints& Constraints() const { return constraints_; }
    void SetConstraints(const TSizeConstraints& constraints);

    int Width() const override;
    int Height() const override;
    void SetBounds(int left, int top, int width, int height) override;
    int ClientWidth() const override;
    int ClientHeight() const override;
    void SetClientWidth(int width) override;
    void SetClientHeight(int height) override;
    void SetParent(TWinControl* parent) override;

    // Showing runs OnShow first, then places the window (Position) the first
    // time and focuses the first control in tab order.
    void SetVisible(bool visible) override;
    void Show();
    void Close();
    // Runs the form modally: returns the modal result once a close attempt
    // (a button with a modal result, Enter on the default button, Escape on
    // the cancel button, the close box = mrCancel) passes OnCloseQuery; a
    // refused attempt leaves the form open. OnClose runs only when allowed.
    int ShowModal();
    bool Modal() const { return modal_; }
    int ModalResult() const { return modalResult_; }
    void SetModalResult(int result) { modalResult_ = result; }
    bool CloseQuery();
    // Destroys the form once the current event is handled.
    void Release();
    // Freed while something of it ran (a handler of it or of a window it
    // owns, its modal run, a box it owns): the form is off the screen, the
    // dialogs opened since have ended as a Cancel, and the event loop deletes
    // it once all that has returned.
    bool Going() const { return going_; }

    TWinControl* ActiveControl() const;
    void SetActiveControl(TWinControl* control);
    void SetIcon(const TBitmap& icon);
    HWND Handle() const;

    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnDestroy;
    TCloseQueryEvent OnCloseQuery;
    TCloseEvent OnClose;

    // Rebuilds the keyboard's tab chain from the controls' tab orders.
    void UpdateTabChain();

protected:
    void BeforeDestruction() override;
    bool DeferFree() override;
    bool WidgetEvent(QObject* watched, QEvent* event) override;

private:
    friend class TApplication;
    friend class detail::HandlerScope;
    friend class NativeWindowWatch;
    friend void detail::FreeWhenIdle(TForm* form);
    // Another program destroyed the window: the form is closed (a modal run
    // ends as a Cancel), and showing it again makes a new window.
    void WindowDestroyedOutside();
    void CloseModal();
    void ApplyWindowFlags();
    void ApplyClientSize(int width, int height);
    void PlaceOnFirstShow();
    bool StandsOnAnotherForm(int left, int top) const;
    void FocusFirstControl();
    TButton* FindButton(bool defaultButton) const;
    int FrameWidth() const;
    int FrameHeight() const;

    TFormBorderStyle borderStyle_ = bsSizeable;
    TPosition position_ = poDesigned;
    TSizeConstraints constraints_;
    int modalResult_ = mrNone;
    bool modal_ = false;
    bool placed_ = false;
    bool destroyCalled_ = false;
    bool going_ = false;
    bool freePosted_ = false;
    bool runEnded_ = false;  // the modal run was ended from outside
};

// The process's application object.
class TApplication : public TComponent {
public:
    TApplication();

    // Initially the program file's name without its extension.
    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }
    TForm* MainForm() const { return mainForm_; }
    void SetMainForm(TForm* form) { mainForm_ = form; }

    // Creates a form owned by the application; the first becomes the main form.
    template <class F>
    void CreateForm(F*& reference) {
        reference = new F(this);
        if (!mainForm_) mainForm_ = reference;
    }

    // Shows the main form and runs the event loop until Terminate (or the
    // main form closes).
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Handles what is pending: Qt's events and our message loop's work.
    void ProcessMessages();

    // The standard error box for the exception being handled (inside a catch
    // block), or for the given one: its message with a full stop appended
    // when it does not end in one, the error icon, the title as caption.
    void HandleException(TObject* sender);
    void ShowException(const std::exception* e);

private:
    std::string title_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
};

// The application object, made on first use (with a QApplication when the
// process has none: on the "offscreen" platform when no display is there).
TApplication* Application();

// Destroys the application object, and a QApplication that Application()
// made when called on its thread (for an orderly unload). No form may be left.
void ReleaseApplication();

// For a library over the form library, at its load: wherever a Qt
// application runs (the caller's own included, made before or after the
// load), it drives the message loop of its thread from the library's next
// call on that thread, and message boxes on its thread are Qt boxes; no
// form is needed for either. Makes no QApplication.
void InstallCallerHooks();
// At the library's unload, on the application's thread: takes the loop out
// of Qt's event loop again, so that Qt is left nothing of the library's to
// call, and gives message boxes back to standard error.
void RemoveCallerHooks();
// The same where Qt must not be touched (at the end of the process, whose
// exit-time clean-up may have taken Qt's own state down already, or off the
// application's thread): nothing attaches any more and nothing wakes Qt's
// event loop, but what is in Qt stays there.
void DetachCallerHooks();
// No Qt application exists, or the calling thread is its thread.
bool OnApplicationThread();

enum class TMsgIcon { None, Error, Warning };

// A message box with an OK button, through MessageBoxA: owned by the form
// of `owner`, or by no window when owner is null.
int ShowMessageBox(const TControl* owner, const std::string& text, const std::string& caption, TMsgIcon icon);

// Saves a picture of the control to a PNG file: for a form its client area.
bool SaveScreenshot(TControl* control, const std::string& path);

}  // namespace forms
