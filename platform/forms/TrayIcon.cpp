// The tray icon over QSystemTrayIcon. It watches its form's window for the
// minimise command and hides the form to the tray once that command is
// through; a click or a double click brings it back as the icon is set up,
// and the context click opens its pop-up menu. Without a tray on the desktop
// the icon cannot be shown, except on the offscreen and minimal platforms of
// the tests.
#include "TrayIcon.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "Forms.h"
#include "FormsQt.h"
#include "ImgList.h"
#include "Menus.h"

namespace forms {

namespace {

// Watches a form's window for the minimise command. The answer waits until
// the command is through (showMinimized shows the window after setting its
// state), and a repeated report of the same minimise counts once.
class MinimizeWatch : public QObject {
public:
    explicit MinimizeWatch(TTrayIcon* tray) : tray_(tray) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::WindowStateChange || pending_) return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!(w->windowState() & Qt::WindowMinimized)) return false;
        pending_ = true;
        QPointer<QWidget> window(w);
        QMetaObject::invokeMethod(
            this,
            [this, window] {
                pending_ = false;
                if (!window || !window->isVisible()) return;
                window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
                tray_->Minimize();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    TTrayIcon* tray_;
    bool pending_ = false;
};

bool TrayAvailable() {
    const QString platform = QGuiApplication::platformName();
    return QSystemTrayIcon::isSystemTrayAvailable() || platform == "offscreen" || platform == "minimal";
}

}  // namespace

struct TTrayIcon::Impl {
    QSystemTrayIcon icon;
    MinimizeWatch watch;
    QPointer<QWidget> watched;
    explicit Impl(TTrayIcon* tray) : watch(tray) {}
};

TTrayIcon::TTrayIcon(TComponent* owner) : TComponent(owner) {
    Application();
    impl_ = std::make_unique<Impl>(this);
    QObject::connect(&impl_->icon, &QSystemTrayIcon::activated, &impl_->watch,
                     [this](QSystemTrayIcon::ActivationReason reason) { Activated(static_cast<int>(reason)); });
    if (auto* form = dynamic_cast<TForm*>(owner)) {
        impl_->watched = form->Widget();
        form->Widget()->installEventFilter(&impl_->watch);
    }
}

TTrayIcon::~TTrayIcon() {
    MarkDestroying();
    if (impl_->watched) impl_->watched->removeEventFilter(&impl_->watch);
    impl_->icon.hide();
}

void TTrayIcon::SetVisible(bool visible) {
    if (visible && !TrayAvailable()) throw Exception("Cannot Create System Shell Notification Icon");
    visible_ = visible;
    impl_->icon.setVisible(visible);
}

void TTrayIcon::SetHint(const std::string& hint) {
    hint_ = hint;
    impl_->icon.setToolTip(detail::ToQ(hint));
}

void TTrayIcon::SetIcons(TImageList* icons) {
    icons_ = icons;
    UpdateIcon();
}

void TTrayIcon::SetIconIndex(int index) {
    iconIndex_ = index;
    UpdateIcon();
}

void TTrayIcon::UpdateIcon() {
    if (icons_ && iconIndex_ >= 0 && iconIndex_ < icons_->Count())
        impl_->icon.setIcon(QIcon(QPixmap::fromImage(icons_->ImageAt(iconIndex_))));
}

static TForm* WatchedForm(const TTrayIcon* tray) {
    if (TForm* main = Application()->MainForm()) return main;
    return dynamic_cast<TForm*>(tray->Owner());
}

void TTrayIcon::Minimize() {
    if (TForm* form = WatchedForm(this)) form->Widget()->hide();
    Fire(OnMinimize, this);
}

void TTrayIcon::Restore() {
    if (TForm* form = WatchedForm(this); form && form->Visible()) {
        QWidget* w = form->Widget();
        w->showNormal();
        w->raise();
        w->activateWindow();
    }
    Fire(OnRestore, this);
}

void TTrayIcon::Activated(int reason) {
    if (Destroying()) return;
    switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
    case QSystemTrayIcon::Trigger:
        Fire(OnClick, this);
        if (restoreOn_ == imClick) Restore();
        break;
    case QSystemTrayIcon::DoubleClick:
        Fire(OnDblClick, this);
        if (restoreOn_ == imDoubleClick) Restore();
        break;
    case QSystemTrayIcon::Context:
        if (popupMenu_ && popupMenuOn_ != imNone) {
            const QPoint at = QCursor::pos();
            popupMenu_->SetPopupComponent(this);
            popupMenu_->Popup(at.x(), at.y());
        }
        break;
    default: break;
    }
}

}  // namespace forms
