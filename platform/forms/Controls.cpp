// Components and controls over Qt widgets: the trees of owners and parents,
// geometry, fonts, hints, the tab order, focus, alignment and the call of
// every event handler.
//
// Each control has one widget and a bridge object that filters its events,
// so the control sees them before Qt's own handling. A handler is called only
// while the control and its form are not being destroyed, and CallHandler
// sends an exception that leaves a handler to the application's standard
// error box. Alignment places a parent's aligned controls as the classic
// library does: top and bottom first, then left and right in what remains,
// then the client control fills the rest.
#include "Controls.h"

#include <QAbstractScrollArea>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>

#include "Forms.h"
#include "FormsQt.h"
#include "Menus.h"

namespace forms {

using detail::FromQ;
using detail::ToQ;

// Catches every exception type, not only those derived from std::exception. The error box is given
// no sender, and the false result lets a caller tell that the handler did not finish.
bool CallHandler(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (...) {
        Application()->HandleException(nullptr);
        return false;
    }
}

namespace detail {

// Every event of the widget, and of any object passed to WatchEvents, passes through here before
// the object's own handling. A true result from WidgetEvent stops Qt from delivering the event any
// further.
bool Bridge::eventFilter(QObject* watched, QEvent* event) {
    return control_->WidgetEvent(watched, event);
}

}  // namespace detail

// ---- TStrings -------------------------------------------------------------------

int TStrings::Add(const std::string& text) {
    // Inserting at Count() appends through the subclass's own Insert. With three strings the new
    // text lands at index 3, and 3 is returned.
    Insert(Count(), text);
    return Count() - 1;
}

// A linear scan through Get, so with duplicate strings the lowest index wins.
int TStrings::IndexOf(const std::string& text) const {
    for (int i = 0; i < Count(); ++i)
        if (Get(i) == text) return i;
    return -1;
}

std::string TStringList::Get(int index) const {
    // A bad index here throws std::out_of_range from the vector, not EInvalidOperation.
    return items_.at(static_cast<size_t>(index));
}

void TStringList::Put(int index, const std::string& text) {
    items_.at(static_cast<size_t>(index)) = text;
}

void TStringList::Insert(int index, const std::string& text) {
    // Count() itself is a valid index, meaning the end of the list. For three strings, 0 to 3 are
    // accepted.
    if (index < 0 || index > Count()) throw EInvalidOperation("List index out of bounds (" + IntToStr(index) + ")");
    items_.insert(items_.begin() + index, text);
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count()) throw EInvalidOperation("List index out of bounds (" + IntToStr(index) + ")");
    items_.erase(items_.begin() + index);
}

// ---- TComponent -----------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    // Owned components are kept in creation order, which DestroyComponents relies on to delete the
    // newest first.
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    // Set before the owned components go, so their handlers already see their owner as being
    // destroyed.
    destroying_ = true;
    DestroyComponents();
    if (owner_) {
        auto& list = owner_->components_;
        // Skipped when the owner is deleting this component, because DestroyComponents has already
        // cleared owner_ and popped the entry.
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

TComponent* TComponent::FindComponent(const std::string& name) const {
    for (TComponent* c : components_)
        if (c->name_ == name) return c;
    return nullptr;
}

// Each component removes itself from the list as it goes, and may take
// others with it (a panel its controls), so the list is read afresh.
void TComponent::DestroyComponents() {
    // The loop ends only once every owned component is gone, including any that a deleted
    // component's destructor adds or removes.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        // Clearing owner_ first keeps the destructor from searching and erasing in the list that
        // is being drained here.
        last->owner_ = nullptr;
        components_.pop_back();
        delete last;
    }
}

void TComponent::Free() {
    // When DeferFree takes the call over, neither BeforeDestruction nor the delete happens now.
    if (DeferFree()) return;
    BeforeDestruction();
    delete this;
}

void TComponent::BeforeDestruction() {
    destroying_ = true;
}

// ---- TControl -------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner), bridge_(new detail::Bridge(this)) {
    // Any change made through Font() marks the font as the control's own, so a later SetParent no
    // longer overwrites it with the parent's font.
    font_.OnChange = [this] {
        fontSet_ = true;
        ApplyFont();
    };
}

TControl::~TControl() {
    // Marked first so that no handler runs for events raised while the control is being taken
    // apart.
    MarkDestroying();
    if (popupMenu_) popupMenu_->DetachControl(this);
    if (parent_) parent_->RemoveControl(this);
    // Deleting the bridge before the widget removes its event filter and its destroyed-signal
    // connection. Tearing down the widget then calls neither back into this half-destroyed
    // control.
    delete bridge_;
    bridge_ = nullptr;
    // Null when a Qt parent already destroyed the widget; deleting null does nothing.
    delete widget_;
}

void TControl::SetWidget(QWidget* widget) {
    widget_ = widget;
    widget_->installEventFilter(bridge_);
    // A widget taken down with a Qt parent (a window of a window) is gone
    // before its control; the control then has nothing left to destroy.
    QObject::connect(widget_, &QObject::destroyed, bridge_, [this] { widget_ = nullptr; });
    // Stores a back-pointer on the widget, so the control can be found from the widget alone.
    widget_->setProperty("forms.control", QVariant::fromValue(static_cast<void*>(this)));
}

QWidget* TControl::Widget() const {
    return widget_;
}

QObject* TControl::Context() const {
    return bridge_;
}

void TControl::WatchEvents(QObject* object) {
    object->installEventFilter(bridge_);
}

// A control whose topmost parent is not a form only has its own state checked.
bool TControl::CanDispatch() const {
    if (Destroying()) return false;
    const TForm* form = ParentForm();
    return !form || !form->Destroying();
}

void TControl::SetParent(TWinControl* parent) {
    // Re-setting the same parent returns before any re-alignment or tab-chain update.
    if (parent == parent_) return;
    if (parent_) parent_->RemoveControl(this);
    parent_ = parent;
    if (!parent_) {
        // visible_ is left as it is, so attaching the control to a parent later shows it again if
        // it was visible.
        widget_->hide();
        widget_->setParent(nullptr);
        return;
    }
    parent_->InsertControl(this);
    widget_->setParent(parent_->ClientWidget());
    // Qt hides a widget whose parent changes, so the visibility is applied again from visible_.
    widget_->setVisible(visible_);
    if (!fontSet_) {
        // The change handler is moved out and back so that copying the parent's font does not also
        // copy the parent's handler, which is bound to the parent.
        auto onChange = std::move(font_.OnChange);
        font_ = parent_->font_;
        font_.OnChange = std::move(onChange);
    }
    // Distances to the right and bottom edges are measured against the new parent's client widget.
    RecordAnchors();
    if (align_ != alNone) parent_->AlignControls();
    parent_->TabOrderChanged();
}

TForm* TControl::ParentForm() const {
    const TControl* c = this;
    while (c->parent_) c = c->parent_;
    // Null when the topmost parent is not a form. A form with no parent returns itself.
    return const_cast<TForm*>(dynamic_cast<const TForm*>(c));
}

int TControl::Left() const {
    return widget_->x();
}

int TControl::Top() const {
    return widget_->y();
}

int TControl::Width() const {
    return widget_->width();
}

int TControl::Height() const {
    return widget_->height();
}

void TControl::SetLeft(int left) {
    SetBounds(left, Top(), Width(), Height());
}

void TControl::SetTop(int top) {
    SetBounds(Left(), top, Width(), Height());
}

void TControl::SetWidth(int width) {
    SetBounds(Left(), Top(), width, Height());
}

void TControl::SetHeight(int height) {
    SetBounds(Left(), Top(), Width(), height);
}

void TControl::SetBounds(int left, int top, int width, int height) {
    const QSize before = widget_->size();
    // Negative sizes are raised to 0.
    widget_->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
    // A hidden widget gets its resize event only when shown: the controls
    // on it are placed now.
    if (auto* win = dynamic_cast<TWinControl*>(this); win && widget_->size() != before) win->AlignControls();
    // Set while AlignControls places this control. The anchor distances then stay as last
    // recorded, and the parent's alignment is not started again from within itself.
    if (aligning_) return;
    RecordAnchors();
    if (parent_ && align_ != alNone) parent_->AlignControls();
}

int TControl::ClientWidth() const {
    return Width();
}

int TControl::ClientHeight() const {
    return Height();
}

void TControl::SetClientWidth(int width) {
    SetWidth(width);
}

void TControl::SetClientHeight(int height) {
    SetHeight(height);
}

void TControl::SetAlign(TAlign align) {
    align_ = align;
    if (parent_) parent_->AlignControls();
}

void TControl::SetAnchors(TAnchors anchors) {
    anchors_ = anchors;
    RecordAnchors();
}

void TControl::RecordAnchors() {
    if (!parent_) return;
    const QWidget* client = parent_->ClientWidget();
    // Example: a client 400 wide and a control at left 300 with width 80 give anchorRight_ 20.
    anchorRight_ = client->width() - (Left() + Width());
    anchorBottom_ = client->height() - (Top() + Height());
}

void TControl::SetVisible(bool visible) {
    visible_ = visible;
    // A control without a parent keeps its widget hidden; only visible_ records the wish.
    if (parent_) widget_->setVisible(visible);
    if (parent_ && align_ != alNone) parent_->AlignControls();
}

void TControl::SetEnabled(bool enabled) {
    enabled_ = enabled;
    widget_->setEnabled(enabled);
}

void TControl::SetHint(const std::string& hint) {
    hint_ = hint;
    UpdateToolTip();
}

void TControl::SetShowHint(bool show) {
    showHint_ = show;
    UpdateToolTip();
}

void TControl::UpdateToolTip() {
    // Turning ShowHint off clears the tooltip but keeps hint_.
    widget_->setToolTip(showHint_ ? ToQ(hint_) : QString());
}

std::string TControl::GetText() const {
    // By default the text of a control is its widget's window title.
    return FromQ(widget_->windowTitle());
}

void TControl::SetText(const std::string& text) {
    widget_->setWindowTitle(ToQ(text));
}

void TControl::UseOwnFont() {
    fontSet_ = true;
    ApplyFont();
}

void TControl::ApplyFont() {
    const QWidget* parentWidget = widget_->parentWidget();
    // The parent widget's font is the base for detail::ToQFont, or the widget's own font when it
    // has no parent.
    const QFont base = parentWidget ? parentWidget->font() : widget_->font();
    widget_->setFont(detail::ToQFont(font_, base));
    QPalette palette = widget_->palette();
    // For clWindowText the palette's text colours are left as the widget already has them.
    if (font_.Color() != clWindowText) {
        palette.setColor(QPalette::WindowText, detail::ToQColor(font_.Color()));
        palette.setColor(QPalette::Text, detail::ToQColor(font_.Color()));
    }
    widget_->setPalette(palette);
}

void TControl::SetColor(TColor color) {
    color_ = color;
    QPalette palette = widget_->palette();
    palette.setColor(QPalette::Window, detail::ToQColor(color));
    widget_->setPalette(palette);
    // Without auto-fill, Qt does not paint the palette's Window colour behind the widget.
    widget_->setAutoFillBackground(true);
}

void TControl::SetPopupMenu(TPopupMenu* menu) {
    if (menu == popupMenu_) return;
    if (popupMenu_) popupMenu_->DetachControl(this);
    popupMenu_ = menu;
    if (popupMenu_) popupMenu_->AttachControl(this);
}

TPoint TControl::ClientToScreen(TPoint point) const {
    const QPoint p = widget_->mapToGlobal(QPoint(point.X, point.Y));
    return {p.x(), p.y()};
}

TPoint TControl::ScreenToClient(TPoint point) const {
    const QPoint p = widget_->mapFromGlobal(QPoint(point.X, point.Y));
    return {p.x(), p.y()};
}

void TControl::BringToFront() {
    widget_->raise();
}

void TControl::Repaint() {
    widget_->repaint();
}

bool TControl::OpenPopupMenu(QEvent* contextMenuEvent) {
    // Returning false leaves the context-menu event to Qt when there is no menu or handlers are
    // blocked.
    if (!popupMenu_ || !CanDispatch()) return false;
    const QPoint at = static_cast<QContextMenuEvent*>(contextMenuEvent)->globalPos();
    // Records this control as the component the menu was opened on, before it is shown at the
    // screen point of the event.
    popupMenu_->SetPopupComponent(this);
    popupMenu_->Popup(at.x(), at.y());
    return true;
}

bool TControl::WidgetEvent(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ContextMenu:
        // Only events of the control's own widget open the menu; events from watched objects pass
        // on.
        return watched == widget_ && OpenPopupMenu(event);
    case QEvent::MouseButtonDblClick:
        // Only a left-button double click fires OnDblClick. The event is never consumed, so the
        // widget still sees it.
        if (watched == widget_ && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && OnDblClick &&
            CanDispatch())
            Fire(OnDblClick, this);
        return false;
    case QEvent::MouseButtonRelease: {
        const auto* e = static_cast<QMouseEvent*>(event);
        // With click-on-release, a left release counts as a click only inside the widget's
        // rectangle; dragging off before letting go fires nothing.
        if (clicksOnMouseUp_ && watched == widget_ && e->button() == Qt::LeftButton &&
            widget_->rect().contains(e->position().toPoint()) && OnClick && CanDispatch())
            Fire(OnClick, this);
        return false;
    }
    default:
        return false;
    }
}

// ---- TWinControl ----------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
    // Each child's destructor calls RemoveControl on this control, which shrinks controls_, so the
    // loop below ends.
    MarkDestroying();
    while (!controls_.empty()) delete controls_.back();
}

QWidget* TWinControl::ClientWidget() const {
    return Widget();
}

void TWinControl::InsertControl(TControl* control) {
    controls_.push_back(control);
    // Only windowed controls take part in tab order, in the order they were placed.
    if (auto* win = dynamic_cast<TWinControl*>(control)) tabList_.push_back(win);
}

void TWinControl::RemoveControl(TControl* control) {
    controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
    tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), control), tabList_.end());
}

void TWinControl::MakeFocusable(bool tabStop) {
    focusable_ = true;
    SetTabStop(tabStop);
}

int TWinControl::TabOrder() const {
    if (!Parent()) return -1;
    const auto& list = Parent()->tabList_;
    // -1 without a parent.
    return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TWinControl::SetTabOrder(int order) {
    if (!Parent()) return;
    auto& list = Parent()->tabList_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // An order past the end is clamped. With three siblings, order 100 puts the control at 3,
    // last.
    order = std::clamp(order, 0, static_cast<int>(list.size()));
    list.insert(list.begin() + order, this);
    TabOrderChanged();
}

void TWinControl::SetTabStop(bool stop) {
    tabStop_ = stop;
    // StrongFocus accepts both Tab and a click; ClickFocus only a click. It has no effect until
    // MakeFocusable has been called.
    if (focusable_) Widget()->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TWinControl::CollectTabOrder(std::vector<TWinControl*>& out) const {
    // Depth first: the children of a sibling follow it even when the sibling itself cannot take
    // the focus.
    for (TWinControl* c : tabList_) {
        if (c->focusable_) out.push_back(c);
        c->CollectTabOrder(out);
    }
}

void TWinControl::TabOrderChanged() {
    // The form rebuilds its whole tab chain; a control not on a form changes nothing here.
    if (TForm* form = ParentForm()) form->UpdateTabChain();
}

bool TWinControl::Focused() const {
    return Widget()->hasFocus();
}

bool TWinControl::CanFocus() const {
    // Any hidden or disabled control on the way up to the top blocks the focus.
    for (const TControl* c = this; c; c = c->Parent())
        if (!c->Visible() || !c->Enabled()) return false;
    return focusable_;
}

void TWinControl::SetFocus() {
    if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
    Widget()->setFocus(Qt::OtherFocusReason);
}

// The focus moving between the controls of a form is an exit and an enter;
// the window losing or regaining activation (a message box, another
// program) is neither.
static bool IsFocusMove(const QEvent* event) {
    // Focus changes caused by window activation, pop-ups or the menu bar are filtered out here.
    const Qt::FocusReason reason = static_cast<const QFocusEvent*>(event)->reason();
    return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
           reason != Qt::MenuBarFocusReason;
}

bool TWinControl::WidgetEvent(QObject* watched, QEvent* event) {
    if (watched == Widget()) {
        if (event->type() == QEvent::FocusIn && focusable_ && IsFocusMove(event) && OnEnter && CanDispatch())
            Fire(OnEnter, this);
        if (event->type() == QEvent::FocusOut && focusable_ && IsFocusMove(event) && OnExit && CanDispatch())
            Fire(OnExit, this);
    }
    // A resize of the client widget re-places the aligned and anchored children.
    if (watched == ClientWidget() && event->type() == QEvent::Resize) AlignControls();
    // The base class still handles the context menu and the clicks.
    return TControl::WidgetEvent(watched, event);
}

TRect TWinControl::AlignRect() const {
    const QWidget* client = ClientWidget();
    // By default the whole client widget is shared out among the aligned controls.
    return {0, 0, client->width(), client->height()};
}

void TWinControl::AlignControls() {
    const QWidget* client = ClientWidget();
    const TRect area = AlignRect();
    int left = area.Left;
    int top = area.Top;
    int right = area.Right;
    int bottom = area.Bottom;
    // aligning_ marks the SetBounds calls made here, so they neither re-record anchors nor start
    // the parent's alignment again.
    auto place = [](TControl* c, int l, int t, int w, int h) {
        c->aligning_ = true;
        c->SetBounds(l, t, w, h);
        c->aligning_ = false;
    };
    // Top and bottom first, then left and right in what remains, then the
    // client control fills the rest.
    for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
        // Within one pass, controls go in the order they were placed. Two alTop bars of height 30
        // land at top 0 and top 30.
        for (TControl* c : controls_) {
            if (c->align_ != pass || !c->visible_) continue;
            switch (pass) {
            case alTop:
                // Example: a 400x300 client with a top bar of 30, a bottom bar of 20 and a left
                // pane of 100. The left pane gets (0,30,100,250) and the client control
                // (100,30,300,250).
                place(c, left, top, right - left, c->Height());
                top += c->Height();
                break;
            case alBottom:
                bottom -= c->Height();
                place(c, left, bottom, right - left, c->Height());
                break;
            case alLeft:
                place(c, left, top, c->Width(), bottom - top);
                left += c->Width();
                break;
            case alRight:
                right -= c->Width();
                place(c, right, top, c->Width(), bottom - top);
                break;
            default:
                place(c, left, top, right - left, bottom - top);
                break;
            }
        }
    }
    // Anchored controls keep their distance to the right and bottom edges.
    for (TControl* c : controls_) {
        // Aligned controls were placed above; only unaligned ones follow their anchors.
        if (c->align_ != alNone) continue;
        int l = c->Left(), t = c->Top(), w = c->Width(), h = c->Height();
        if (c->anchors_ & akRight) {
            // Anchored at both sides, the width stretches: a client 500 wide, anchorRight_ 20 and
            // left 300 give width 180. Anchored only right, the control moves instead.
            if (c->anchors_ & akLeft)
                w = client->width() - c->anchorRight_ - l;
            else
                l = client->width() - c->anchorRight_ - w;
        }
        // The same rule applies vertically, using the distance to the bottom edge.
        if (c->anchors_ & akBottom) {
            if (c->anchors_ & akTop)
                h = client->height() - c->anchorBottom_ - t;
            else
                t = client->height() - c->anchorBottom_ - h;
        }
        // setGeometry is called only when something changed.
        if (l != c->Left() || t != c->Top() || w != c->Width() || h != c->Height()) place(c, l, t, w, h);
    }
}

}  // namespace forms
