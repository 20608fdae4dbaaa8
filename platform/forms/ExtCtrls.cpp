// Panels, pictures and message-loop timers over Qt widgets: a panel is a
// frame that draws its own caption, a picture a widget that paints its
// bitmap as it stands, centred, stretched or scaled to fit; a timer is a
// loop timer of our message loop, whose handler runs only while the timer is
// not being destroyed.
#include "ExtCtrls.h"

#include <QFrame>
#include <QPainter>
#include <QWidget>

#include "FormsQt.h"
#include "msgloop.h"

namespace forms {

using detail::ToQ;

namespace {

class PanelWidget : public QFrame {
public:
    QString caption;
    // Only the horizontal flag is stored; paintEvent adds AlignVCenter, so the caption is always
    // vertically centred.
    Qt::Alignment alignment = Qt::AlignHCenter;

protected:
    void paintEvent(QPaintEvent* event) override {
        QFrame::paintEvent(event);
        if (caption.isEmpty()) return;
        QPainter p(this);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        // contentsRect already leaves out the frame; the further two pixels each side keep left-
        // or right-aligned text off the bevel.
        p.drawText(contentsRect().adjusted(2, 0, -2, 0), alignment | Qt::AlignVCenter, caption);
    }
};

class ImageWidget : public QWidget {
public:
    // Both pointers are set by the TImage constructor before the widget can paint, and the
    // settings are read again on every paint.
    const TImage* image = nullptr;
    const TBitmap* picture = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!picture || picture->Empty()) return;
        const QImage& img = picture->Image();
        QSize size = img.size();
        // Scaling happens when Stretch is on, or when Proportional is on and the bitmap exceeds
        // the widget on either side, so Proportional alone never enlarges. Example: a 200x100
        // bitmap in the default 105x105 control with Proportional only gives 200 > 105, so it
        // scales, keeping its aspect, to 105x52.
        if (image->Stretch() || (image->Proportional() && (size.width() > width() || size.height() > height())))
            size.scale(this->size(), image->Proportional() ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio);
        QPoint at(0, 0);
        // Centring uses the size after scaling; an unscaled bitmap wider than the widget gets a
        // negative offset and is cut off evenly, e.g. (105 - 200) / 2 = -47.
        if (image->Center()) at = QPoint((width() - size.width()) / 2, (height() - size.height()) / 2);
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(at, size), img);
    }
};

}  // namespace

// ---- TPanel -------------------------------------------------------------------

TPanel::TPanel(TComponent* owner) : TWinControl(owner) {
    auto* panel = new PanelWidget;
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    SetWidget(panel);
    SetClicksOnMouseUp(true);
    TControl::SetBounds(0, 0, 185, 41);
}

void TPanel::SetText(const std::string& text) {
    caption_ = text;
    // The text is kept twice: caption_ answers GetText, the QString is what paintEvent draws.
    static_cast<PanelWidget*>(Widget())->caption = ToQ(text);
    Widget()->update();
}

void TPanel::SetBevelOuter(TBevelCut bevel) {
    bevelOuter_ = bevel;
    auto* panel = static_cast<PanelWidget*>(Widget());
    switch (bevel) {
    case bvNone: panel->setFrameStyle(QFrame::NoFrame); break;
    case bvLowered: panel->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
    default: panel->setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
    // AlignRect depends on the bevel, so children are realigned whenever it changes.
    AlignControls();
}

TRect TPanel::AlignRect() const {
    // Any bevel other than bvNone takes one pixel off the area that children align in.
    const int bevel = bevelOuter_ == bvNone ? 0 : 1;
    return {bevel, bevel, Width() - bevel, Height() - bevel};
}

void TPanel::SetAlignment(TAlignment alignment) {
    alignment_ = alignment;
    auto* panel = static_cast<PanelWidget*>(Widget());
    // taCenter and any other value fall to horizontal centring.
    panel->alignment = alignment == taLeftJustify    ? Qt::AlignLeft
                       : alignment == taRightJustify ? Qt::AlignRight
                                                     : Qt::AlignHCenter;
    panel->update();
}

// ---- TImage -------------------------------------------------------------------

TImage::TImage(TComponent* owner) : TControl(owner) {
    auto* w = new ImageWidget;
    w->image = this;
    // The widget paints the TImage's own bitmap, so changes drawn into Picture() appear only after
    // PictureChanged schedules a repaint.
    w->picture = &picture_;
    SetWidget(w);
    SetClicksOnMouseUp(true);
    TControl::SetBounds(0, 0, 105, 105);
}

void TImage::PictureChanged() {
    Widget()->update();
}

void TImage::SetCenter(bool center) {
    center_ = center;
    Widget()->update();
}

void TImage::SetStretch(bool stretch) {
    stretch_ = stretch;
    Widget()->update();
}

void TImage::SetProportional(bool proportional) {
    proportional_ = proportional;
    Widget()->update();
}

// ---- TTimer -------------------------------------------------------------------

TTimer::TTimer(TComponent* owner) : TComponent(owner), timer_(new msgloop::LoopTimer) {
    // With no Qt application, or off its thread, this does nothing, and the loop timer has no pump
    // to run it from Qt's loop.
    detail::EnsureLoopPump();
    // Destroying is checked at each tick, so OnTimer is not fired while the component is being
    // torn down.
    timer_->SetOnTimer([this] {
        if (!Destroying()) Fire(OnTimer, this);
    });
}

TTimer::~TTimer() {
    delete timer_;
}

void TTimer::SetInterval(uint32_t ms) {
    interval_ = ms;
    timer_->SetInterval(ms);
}

void TTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    timer_->SetEnabled(enabled);
}

}  // namespace forms
