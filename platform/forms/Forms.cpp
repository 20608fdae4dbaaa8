// Forms, the application object, message boxes and screenshots over Qt.
//
// Our message loop runs inside Qt's through one single-shot Qt timer, armed
// again for the loop's next due time after every pass, so loop timers run in
// Qt's event loop and in every modal one. What runs on the windows' thread
// (handlers, modal runs, message boxes) is kept on one stack: a form freed
// while it has an entry there leaves the screen at once, the dialogs and
// boxes opened under it end as a Cancel, and it is deleted once its last
// entry has returned. A Qt application that a caller makes after the
// library's first call is taken up at the next exported call.
#include "Forms.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "FormsQt.h"
#include "StdCtrls.h"
#include "msgloop.h"
#include "printable.h"

namespace forms {

using detail::FromQ;
using detail::ToQ;

namespace {

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "program";
    return std::string(path, static_cast<size_t>(n));
}

std::string ProgramTitle() {
    std::string name = ProgramPath();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

QApplication* gOwnApp = nullptr;
// Its arguments, which it keeps for its whole life (and takes out the ones
// it reads, hence their own copy of the texts).
int* gOwnArgc = nullptr;
char** gOwnArgv = nullptr;
char* gOwnArgTexts[3] = {};

// ---- our message loop inside Qt's -------------------------------------------------
// One single-shot Qt timer, re-armed to the loop's next due time after every
// pass; the loop's wake handler (called from any thread) queues a pass.

class LoopPump : public QObject {
public:
    explicit LoopPump(QObject* parent) : QObject(parent) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Run(); });
    }
    ~LoopPump() override;

    void Run() {
        wakePending.store(false);
        try {
            msgloop::ProcessMessages();
        } catch (...) {
            Application()->HandleException(nullptr);
        }
        Rearm();
    }

    void Rearm() {
        const int64_t due = msgloop::NextDueInMs();
        if (due < 0)
            timer_.stop();
        else
            timer_.start(static_cast<int>(std::min<int64_t>(due, INT_MAX)));
    }

    std::atomic<bool> wakePending{false};

private:
    QTimer timer_;
};

std::mutex gPumpMutex;
LoopPump* gPump = nullptr;
std::atomic<bool> gPumpInstalled{false};  // gPump is set: the fast path of the attach hook

LoopPump::~LoopPump() {
    {
        std::lock_guard<std::mutex> lock(gPumpMutex);
        gPump = nullptr;
        gPumpInstalled.store(false);
    }
    msgloop::SetWakeHandler(nullptr);
}

void WakePump() {
    std::lock_guard<std::mutex> lock(gPumpMutex);
    if (!gPump || gPump->wakePending.exchange(true)) return;
    LoopPump* pump = gPump;
    QMetaObject::invokeMethod(pump, [pump] { pump->Run(); }, Qt::QueuedConnection);
}

// ---- what runs: handlers, modal runs, message boxes ------------------------------------
// The stack of what runs on the windows' thread, innermost last. A form
// freed while it has an entry there (a handler of it or of a window it owns,
// its own modal run, a box it owns) goes instead: the modal runs and boxes
// from its first entry on end, and it is deleted once its last entry has
// left. A plain static, not a thread-local one: that would leave its
// clean-up to a library that may be unloaded by then.

struct Running {
    TForm* form = nullptr;      // whose handler, modal run or box this is
    std::function<void()> end;  // ends a modal run or a box; empty for a handler
    bool ended = false;
};

std::vector<Running> gRunning;

TForm* FormOf(const TObject* object) {
    if (const auto* control = dynamic_cast<const TControl*>(object))
        if (TForm* form = control->ParentForm()) return form;
    for (auto* c = dynamic_cast<const TComponent*>(object); c; c = c->Owner())
        if (auto* form = dynamic_cast<const TForm*>(c)) return const_cast<TForm*>(form);
    return nullptr;
}

// The form is `outer` or a window that `outer` owns.
bool Within(const TForm* form, const TForm* outer) {
    for (const TComponent* c = form; c; c = c->Owner())
        if (c == outer) return true;
    return false;
}

bool Busy(const TForm* form) {
    for (const Running& r : gRunning)
        if (r.form && Within(r.form, form)) return true;
    return false;
}

// The form or a form that owns it is going.
bool InGoingForm(const TForm* form) {
    for (const TComponent* c = form; c; c = c->Owner())
        if (auto* f = dynamic_cast<const TForm*>(c); f && f->Going()) return true;
    return false;
}

// A handler of a going form is still returning.
bool UnderGoingForm() {
    for (const Running& r : gRunning)
        if (r.form && InGoingForm(r.form)) return true;
    return false;
}

// Ends, innermost first, the modal runs and boxes from the form's first
// entry on: they were opened under it. An end may run handlers, which come
// and go above.
void EndRunsFrom(const TForm* form) {
    size_t first = 0;
    while (first < gRunning.size() && !(gRunning[first].form && Within(gRunning[first].form, form))) ++first;
    for (size_t i = gRunning.size(); i-- > first;) {
        if (i >= gRunning.size() || !gRunning[i].end || gRunning[i].ended) continue;
        gRunning[i].ended = true;
        std::function<void()> end = gRunning[i].end;
        end();
    }
}

// The live forms, in the order they were made.
std::vector<TForm*> gForms;

void WakeEventLoop() {
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

// A modal run or a box for as long as it is open.
class RunningEntry {
public:
    RunningEntry(TForm* form, std::function<void()> end) : index_(gRunning.size()) {
        gRunning.push_back({form, std::move(end), false});
    }
    ~RunningEntry() {
        TForm* form = gRunning[index_].form;
        gRunning.resize(index_);
        if (form) detail::FreeWhenIdle(form);
    }
    RunningEntry(const RunningEntry&) = delete;
    RunningEntry& operator=(const RunningEntry&) = delete;

private:
    size_t index_;
};

// ---- the Qt message box -------------------------------------------------------------

int QtMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread()) {
        fprintf(stderr, "%s: %s\n", kelvane::Printable(caption ? caption : "").c_str(),
                kelvane::Printable(text ? text : "").c_str());
        return IDOK;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xF0u) {
    case 0x10u: icon = QMessageBox::Critical; break;
    case 0x20u: icon = QMessageBox::Question; break;
    case 0x30u: icon = QMessageBox::Warning; break;
    case 0x40u: icon = QMessageBox::Information; break;
    default: break;
    }
    // No box for a form that is going, nor under a handler of one.
    TForm* ownerForm = dynamic_cast<TForm*>(detail::ControlOf(static_cast<QWidget*>(owner)));
    if ((ownerForm && InGoingForm(ownerForm)) || UnderGoingForm()) return IDOK;
    QString body = ToQ(text ? text : "");
    body.replace("\r\n", "\n");
    body.replace('\r', '\n');
    QMessageBox box(icon, ToQ(caption ? caption : ""), body, QMessageBox::Ok, static_cast<QWidget*>(owner));
    box.setTextFormat(Qt::PlainText);
    RunningEntry shown(ownerForm, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
    return IDOK;
}

}  // namespace

// Another program destroying a window of ours (on X: its DestroyNotify)
// leaves Qt a window that it still takes for shown.
class NativeWindowWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !message) return false;
        // xcb_destroy_notify_event_t: type, pad, sequence, event window, window.
        constexpr uint8_t kDestroyNotify = 17;
        const auto* bytes = static_cast<const uint8_t*>(message);
        if ((bytes[0] & 0x7F) != kDestroyNotify) return false;
        uint32_t window = 0;
        std::memcpy(&window, bytes + 8, sizeof window);
        for (TForm* form : gForms) {
            const QWindow* handle = form->Widget() ? form->Widget()->windowHandle() : nullptr;
            if (!handle || !handle->handle() || handle->winId() != window) continue;
            QMetaObject::invokeMethod(form->Widget(), [form] { form->WindowDestroyedOutside(); }, Qt::QueuedConnection);
        }
        return false;
    }
};

namespace {

// Watches while there are forms, so that nothing of ours stays in Qt once
// the last one is gone.
NativeWindowWatch* gWatch = nullptr;

void AddForm(TForm* form) {
    gForms.push_back(form);
    if (gWatch) return;
    gWatch = new NativeWindowWatch;
    QCoreApplication::instance()->installNativeEventFilter(gWatch);
}

void RemoveForm(TForm* form) {
    gForms.erase(std::remove(gForms.begin(), gForms.end(), form), gForms.end());
    if (!gForms.empty() || !gWatch) return;
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(gWatch);
    delete gWatch;
    gWatch = nullptr;
}

}  // namespace

namespace detail {

// Only a form's handlers count (forms live on the windows' thread).
HandlerScope::HandlerScope(const TObject* sender) : form_(FormOf(sender)), skip_(false) {
    if (!form_) return;
    // A going form's handlers do not run, but for its OnDestroy.
    skip_ = InGoingForm(form_) && !form_->destroyCalled_;
    gRunning.push_back({form_, {}, false});
}

HandlerScope::~HandlerScope() {
    if (!form_) return;
    gRunning.pop_back();
    FreeWhenIdle(form_);
}

// Later, from the event loop: Qt may still be delivering the event whose
// handler has just returned to the form's widgets.
void FreeWhenIdle(TForm* form) {
    for (TComponent* c = form; c; c = c->Owner()) {
        auto* f = dynamic_cast<TForm*>(c);
        if (!f || !f->Widget() || !f->going_ || f->freePosted_ || Busy(f)) continue;
        f->freePosted_ = true;
        QMetaObject::invokeMethod(
            f->Widget(),
            [f] {
                f->freePosted_ = false;
                if (!Busy(f)) f->Free();
            },
            Qt::QueuedConnection);
    }
}

TControl* ControlOf(const QWidget* widget) {
    if (!widget) return nullptr;
    return static_cast<TControl*>(widget->property("forms.control").value<void*>());
}

void EnsureQtApplication() {
    if (QCoreApplication::instance()) return;
    // QApplication keeps argc and argv for its whole life, which may outlast
    // this code (an unload off the application's thread leaves it behind):
    // they live on the heap until the application goes.
    char** argv = new char*[4]{strdup(ProgramPath().c_str()), nullptr, nullptr, nullptr};
    int* argc = new int(1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        argv[1] = strdup("-platform");
        argv[2] = strdup("offscreen");
        *argc = 3;
    }
    gOwnArgc = argc;
    gOwnArgv = argv;
    for (int i = 0; i < 3; ++i) gOwnArgTexts[i] = argv[i];
    // Qt takes the locale from the environment; the caller's number format
    // (the C library's, "%lg" and friends) stays as it was.
    const std::string numeric = setlocale(LC_NUMERIC, nullptr);
    gOwnApp = new QApplication(*argc, argv);
    setlocale(LC_NUMERIC, numeric.c_str());
    gOwnApp->setQuitOnLastWindowClosed(false);
}

void EnsureLoopPump() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    {
        std::lock_guard<std::mutex> lock(gPumpMutex);
        if (gPump) return;
        gPump = new LoopPump(app);
        gPumpInstalled.store(true);
    }
    msgloop::SetWakeHandler(WakePump);
    gPump->Rearm();
}

}  // namespace detail

// ---- TApplication --------------------------------------------------------------------

namespace {
TApplication* gApplication = nullptr;
}

TApplication* Application() {
    if (!gApplication) {
        detail::EnsureQtApplication();
        gApplication = new TApplication;
        // A handler that is already there (a test's recorder) stays.
        if (MessageBoxHandler previous = SetMessageBoxHandler(QtMessageBox)) SetMessageBoxHandler(previous);
    }
    detail::EnsureLoopPump();
    return gApplication;
}

void ReleaseApplication() {
    // Forms freed under a handler that the event loop has not deleted yet.
    for (;;) {
        const auto going = std::find_if(gForms.begin(), gForms.end(), [](TForm* f) { return f->Going() && !Busy(f); });
        if (going == gForms.end()) break;
        (*going)->Free();
    }
    delete gApplication;
    gApplication = nullptr;
    if (!gOwnApp || QThread::currentThread() != gOwnApp->thread()) return;
    delete gOwnApp;
    gOwnApp = nullptr;
    for (char*& text : gOwnArgTexts) {
        free(text);
        text = nullptr;
    }
    delete[] gOwnArgv;
    delete gOwnArgc;
    gOwnArgv = nullptr;
    gOwnArgc = nullptr;
}

// ---- a caller's own Qt application ---------------------------------------------------

namespace {

// Runs at every exported function and every new loop timer: after the first
// attach it costs one atomic load.
void AttachHook() {
    if (gPumpInstalled.load(std::memory_order_acquire)) return;
    try {
        detail::EnsureLoopPump();
    } catch (...) {
    }
}

}  // namespace

void InstallCallerHooks() {
    msgloop::SetAttachHook(AttachHook);
    // A handler that is already there (a test's recorder) stays.
    if (MessageBoxHandler previous = SetMessageBoxHandler(QtMessageBox)) SetMessageBoxHandler(previous);
    AttachHook();
}

void DetachCallerHooks() {
    msgloop::SetAttachHook(nullptr);
    MessageBoxHandler handler = SetMessageBoxHandler(nullptr);
    if (handler != QtMessageBox) SetMessageBoxHandler(handler);
    std::lock_guard<std::mutex> lock(gPumpMutex);
    gPump = nullptr;
    gPumpInstalled.store(false);
}

bool OnApplicationThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RemoveCallerHooks() {
    msgloop::SetAttachHook(nullptr);
    MessageBoxHandler handler = SetMessageBoxHandler(nullptr);
    if (handler != QtMessageBox) SetMessageBoxHandler(handler);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    LoopPump* pump = nullptr;
    {
        std::lock_guard<std::mutex> lock(gPumpMutex);
        pump = gPump;
    }
    delete pump;  // drops its queued passes too
}

TApplication::TApplication() : TComponent(nullptr), title_(ProgramTitle()) {}

void TApplication::Run() {
    if (mainForm_) mainForm_->Show();
    if (!terminated_) QApplication::exec();
}

void TApplication::Terminate() {
    terminated_ = true;
    QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents();
    msgloop::ProcessMessages();
}

void TApplication::HandleException(TObject*) {
    try {
        throw;
    } catch (const std::exception& e) {
        ShowException(&e);
    } catch (...) {
        ShowException(nullptr);
    }
}

void TApplication::ShowException(const std::exception* e) {
    std::string message = e ? e->what() : "";
    if (!message.empty() && message.back() != '.') message += '.';
    QWidget* owner = QApplication::activeModalWidget();
    if (!owner) owner = QApplication::activeWindow();
    MessageBoxA(static_cast<HWND>(owner), message.c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

// ---- message boxes and screenshots -----------------------------------------------------

int ShowMessageBox(const TControl* owner, const std::string& text, const std::string& caption, TMsgIcon icon) {
    HWND window = nullptr;
    if (owner)
        if (const TForm* form = owner->ParentForm()) window = form->Handle();
    UINT type = MB_OK;
    if (icon == TMsgIcon::Error) type |= MB_ICONERROR;
    if (icon == TMsgIcon::Warning) type |= MB_ICONWARNING;
    return MessageBoxA(window, text.c_str(), caption.c_str(), type);
}

// The window as a grab of its widget shows it: the client area, without the
// frame that the window manager draws around it.
bool SaveScreenshot(TControl* control, const std::string& path) {
    QWidget* w = control->Widget();
    w->ensurePolished();
    return w->grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

// ---- TForm -----------------------------------------------------------------------------

TForm::TForm(TComponent* owner) : TWinControl(owner) {
    Application();
    QWidget* parentWindow = nullptr;
    if (auto* ownerForm = dynamic_cast<TForm*>(owner)) parentWindow = ownerForm->Widget();
    SetWidget(new QWidget(parentWindow, Qt::Window));
    SetClicksOnMouseUp(true);
    TControl::SetVisible(false);
    ApplyWindowFlags();
    UseOwnFont();
    AddForm(this);
}

// Owned components first: an owned form's window is a child of this one's.
TForm::~TForm() {
    MarkDestroying();
    DestroyComponents();
    RemoveForm(this);
}

// Freed while something of it runs (a handler, its modal run, a box): off
// the screen at once, the dialogs opened since end as a Cancel, and the rest
// once it has all returned. Qt may still be delivering the event whose
// handler freed it to its widgets.
bool TForm::DeferFree() {
    if (!Busy(this)) return false;
    if (!going_) {
        going_ = true;
        if (QWidget* w = Widget()) w->hide();
        EndRunsFrom(this);
    }
    return true;
}

void TForm::WindowDestroyedOutside() {
    if (Destroying() || going_) return;
    if (modal_) {
        runEnded_ = true;
        WakeEventLoop();
    } else if (Visible()) {
        // As closed, but nothing can refuse it.
        TCloseAction action = caHide;
        Fire(OnClose, this, action);
    }
    SetVisible(false);
    if (QWindow* handle = Widget()->windowHandle()) handle->destroy();
}

void TForm::BeforeDestruction() {
    MarkDestroying();
    if (!destroyCalled_) {
        destroyCalled_ = true;
        Fire(OnDestroy, this);
    }
}

void TForm::SetParent(TWinControl*) {
    // A form stays a window of its own.
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
    if (style == borderStyle_) return;
    const int w = ClientWidth();
    const int h = ClientHeight();
    borderStyle_ = style;
    ApplyWindowFlags();
    ApplyClientSize(w, h);
}

void TForm::ApplyWindowFlags() {
    QWidget* w = Widget();
    const bool wasVisible = w->isVisible();
    Qt::WindowFlags flags;
    switch (borderStyle_) {
    case bsNone: flags = Qt::Window | Qt::FramelessWindowHint; break;
    case bsSingle:
        flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
        break;
    case bsDialog:
        flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                Qt::WindowCloseButtonHint;
        break;
    case bsToolWindow:
        flags = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
        break;
    case bsSizeToolWin: flags = Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint; break;
    default: flags = Qt::Window; break;
    }
    w->setWindowFlags(flags);
    if (wasVisible) w->show();
}

int TForm::FrameWidth() const {
    const QWidget* w = Widget();
    if (w->isVisible()) {
        const int real = w->frameGeometry().width() - w->width();
        if (real > 0) return real;
    }
    if (borderStyle_ == bsNone) return 0;
    return (borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin) ? 6 : 8;
}

int TForm::FrameHeight() const {
    const QWidget* w = Widget();
    if (w->isVisible()) {
        const int real = w->frameGeometry().height() - w->height();
        if (real > 0) return real;
    }
    if (borderStyle_ == bsNone) return 0;
    return (borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin) ? 22 : 27;
}

int TForm::Width() const {
    return ClientWidth() + FrameWidth();
}

int TForm::Height() const {
    return ClientHeight() + FrameHeight();
}

int TForm::ClientWidth() const {
    return Widget()->width();
}

int TForm::ClientHeight() const {
    return Widget()->height();
}

void TForm::SetClientWidth(int width) {
    ApplyClientSize(width, ClientHeight());
}

void TForm::SetClientHeight(int height) {
    ApplyClientSize(ClientWidth(), height);
}

void TForm::SetBounds(int left, int top, int width, int height) {
    Widget()->move(left, top);
    ApplyClientSize(width - FrameWidth(), height - FrameHeight());
}

void TForm::SetConstraints(const TSizeConstraints& constraints) {
    constraints_ = constraints;
    ApplyClientSize(ClientWidth(), ClientHeight());
}

void TForm::ApplyClientSize(int width, int height) {
    const int fw = FrameWidth();
    const int fh = FrameHeight();
    int minW = constraints_.MinWidth > 0 ? constraints_.MinWidth - fw : 0;
    int minH = constraints_.MinHeight > 0 ? constraints_.MinHeight - fh : 0;
    int maxW = constraints_.MaxWidth > 0 ? constraints_.MaxWidth - fw : QWIDGETSIZE_MAX;
    int maxH = constraints_.MaxHeight > 0 ? constraints_.MaxHeight - fh : QWIDGETSIZE_MAX;
    width = std::clamp(width, std::max(minW, 0), std::max(maxW, minW));
    height = std::clamp(height, std::max(minH, 0), std::max(maxH, minH));
    QWidget* w = Widget();
    if (borderStyle_ == bsSizeable || borderStyle_ == bsSizeToolWin) {
        w->setMinimumSize(std::max(minW, 0), std::max(minH, 0));
        w->setMaximumSize(maxW, maxH);
        w->resize(width, height);
    } else {
        w->setFixedSize(width, height);
    }
    AlignControls();
}

void TForm::SetVisible(bool visible) {
    QWidget* w = Widget();
    if (visible == Visible() && visible == w->isVisible()) return;
    TControl::SetVisible(visible);
    if (visible) {
        Fire(OnShow, this);
        PlaceOnFirstShow();
        UpdateTabChain();
        w->show();
        if (!w->focusWidget()) FocusFirstControl();
    } else {
        w->hide();
        Fire(OnHide, this);
    }
}

void TForm::Show() {
    SetVisible(true);
    QWidget* w = Widget();
    w->raise();
    w->activateWindow();
}

// A window opened where another of ours stands steps this far down and
// right of it, about a title bar's height.
constexpr int kCascade = 24;

void TForm::PlaceOnFirstShow() {
    if (placed_) return;
    placed_ = true;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    QRect target = area;
    const TForm* around = nullptr;
    switch (position_) {
    case poScreenCenter:
    case poDesktopCenter: break;
    case poMainFormCenter: around = Application()->MainForm(); break;
    case poOwnerFormCenter: around = dynamic_cast<const TForm*>(Owner()); break;
    default: return;
    }
    if (around && around != this && around->Widget()->isVisible()) target = around->Widget()->frameGeometry();
    // A sizeable window larger than the screen takes the screen's size (not
    // less than its minimum); a side that fits keeps its length.
    if (borderStyle_ == bsSizeable || borderStyle_ == bsSizeToolWin) {
        const int width = Width() > area.width() ? area.width() - FrameWidth() : ClientWidth();
        const int height = Height() > area.height() ? area.height() - FrameHeight() : ClientHeight();
        if (width != ClientWidth() || height != ClientHeight()) ApplyClientSize(width, height);
    }
    // On the screen, the top-left corner (title bar, close box) before all.
    auto inside = [&](int left, int top) {
        left = std::max(std::min(left, area.x() + area.width() - Width()), area.x());
        top = std::max(std::min(top, area.y() + area.height() - Height()), area.y());
        return QPoint(left, top);
    };
    QPoint at = inside(target.x() + (target.width() - Width()) / 2, target.y() + (target.height() - Height()) / 2);
    for (int step = 0; step < 16 && StandsOnAnotherForm(at.x(), at.y()); ++step) {
        QPoint next = inside(at.x() + kCascade, at.y() + kCascade);
        if (next == at) next = inside(at.x() - kCascade, at.y() - kCascade);
        at = next;
    }
    Widget()->move(at);
}

bool TForm::StandsOnAnotherForm(int left, int top) const {
    for (const TForm* form : gForms) {
        const QWidget* w = form->Widget();
        if (form != this && w && w->isVisible() && std::abs(w->x() - left) < kCascade / 2 &&
            std::abs(w->y() - top) < kCascade / 2)
            return true;
    }
    return false;
}

void TForm::UpdateTabChain() {
    std::vector<TWinControl*> order;
    CollectTabOrder(order);
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1]->Widget(), order[i]->Widget());
}

void TForm::FocusFirstControl() {
    std::vector<TWinControl*> order;
    CollectTabOrder(order);
    for (TWinControl* c : order) {
        if (c->TabStop() && c->CanFocus()) {
            c->Widget()->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

TWinControl* TForm::ActiveControl() const {
    return dynamic_cast<TWinControl*>(detail::ControlOf(Widget()->focusWidget()));
}

void TForm::SetActiveControl(TWinControl* control) {
    if (control) control->Widget()->setFocus(Qt::OtherFocusReason);
}

void TForm::SetIcon(const TBitmap& icon) {
    Widget()->setWindowIcon(QIcon(QPixmap::fromImage(icon.Image())));
}

HWND TForm::Handle() const {
    return static_cast<HWND>(Widget());
}

bool TForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery && !Fire(OnCloseQuery, this, canClose)) return false;
    return canClose;
}

void TForm::Close() {
    if (!CanDispatch()) return;
    if (modal_) {
        modalResult_ = mrCancel;
        return;
    }
    if (!CloseQuery()) return;
    TCloseAction action = caHide;
    if (OnClose && !Fire(OnClose, this, action)) return;
    if (action == caNone) return;
    if (Application()->MainForm() == this) {
        Application()->Terminate();
        return;
    }
    switch (action) {
    case caHide: SetVisible(false); break;
    case caMinimize: Widget()->showMinimized(); break;
    default: Release(); break;
    }
}

void TForm::Release() {
    QPointer<QWidget> alive(Widget());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [alive, this] { if (alive) Free(); }, Qt::QueuedConnection);
}

// One close attempt of a modal run. An exception in the close query or in
// OnClose abandons the attempt after the standard error box.
void TForm::CloseModal() {
    TCloseAction action = caNone;
    const bool ok = CallHandler([&] {
        bool canClose = true;
        if (OnCloseQuery) OnCloseQuery(this, canClose);
        if (!canClose) return;
        action = caHide;
        if (OnClose) OnClose(this, action);
    });
    if (!ok || action == caNone) modalResult_ = mrNone;
}

int TForm::ShowModal() {
    if (modal_ || Widget()->isVisible()) throw EInvalidOperation("Cannot make a visible window modal");
    // No dialog for a form that is going, nor under a handler of one.
    if (InGoingForm(this) || UnderGoingForm()) return mrCancel;
    QWidget* w = Widget();
    w->setWindowModality(Qt::ApplicationModal);
    modal_ = true;
    modalResult_ = mrNone;
    runEnded_ = false;
    // A form that goes (this one, or one under whose handler it runs) ends
    // the run as a Cancel, asking nobody.
    RunningEntry run(this, [this] {
        runEnded_ = true;
        WakeEventLoop();
    });
    Show();
    // As the classic modal loop: handle what arrives, then look at the modal
    // result; a close attempt that is refused sets it back to none.
    QEventLoop loop;
    for (;;) {
        if (Application()->Terminated() || runEnded_) {
            modalResult_ = mrCancel;
            break;
        }
        if (modalResult_ != mrNone) {
            CloseModal();
            if (modalResult_ != mrNone) break;
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::DialogExec);
    }
    SetVisible(false);
    w->setWindowModality(Qt::NonModal);
    modal_ = false;
    return modalResult_;
}

TButton* TForm::FindButton(bool defaultButton) const {
    std::vector<TWinControl*> order;
    CollectTabOrder(order);
    for (TWinControl* c : order) {
        auto* b = dynamic_cast<TButton*>(c);
        if (b && (defaultButton ? b->Default() : b->Cancel()) && b->CanFocus()) return b;
    }
    return nullptr;
}

bool TForm::WidgetEvent(QObject* watched, QEvent* event) {
    if (watched == Widget()) {
        if (event->type() == QEvent::Close) {
            // The close box: a close attempt of our own, which hides the
            // window itself when it is allowed.
            event->ignore();
            Close();
            return true;
        }
        if (event->type() == QEvent::KeyPress && CanDispatch()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (plain && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
                // Enter clicks the focused button, else the default button.
                auto* focused = dynamic_cast<TButton*>(detail::ControlOf(Widget()->focusWidget()));
                TButton* target = focused ? focused : FindButton(true);
                if (target) {
                    target->Click();
                    return true;
                }
            }
            if (plain && key->key() == Qt::Key_Escape) {
                if (TButton* cancel = FindButton(false)) {
                    cancel->Click();
                    return true;
                }
            }
        }
    }
    return TWinControl::WidgetEvent(watched, event);
}

}  // namespace forms
