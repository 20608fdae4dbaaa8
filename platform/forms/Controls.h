// Components and controls: ownership, parents, geometry, focus and the one
// way every event handler is called.
//
// Ownership follows the classic form library: an owner destroys the
// components it owns, a parent destroys the controls placed on it, and each
// control destroys its widget. Event handlers are plain std::function members
// (OnClick, OnChange, ...), assigned directly; every call of one goes through
// CallHandler, so an exception that leaves a handler ends in the
// application's standard error box and the program goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "Graphics.h"
#include "SysUtils.h"

class QWidget;
class QObject;
class QEvent;

namespace forms {

namespace detail {
class Bridge;
}

class TObject {
public:
    virtual ~TObject() = default;
};

class TComponent;
class TControl;
class TWinControl;
class TForm;
class TPopupMenu;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A member function as an event handler: Bind(this, &TDlgX::BttnOkClick).
template <class C, class... A>
std::function<void(A...)> Bind(C* object, void (C::*method)(A...)) {
    return [object, method](A... args) { (object->*method)(args...); };
}

// Runs one event handler. An exception that leaves it is shown in the
// application's standard error box; the result is then false.
bool CallHandler(const std::function<void()>& body);

namespace detail {

// One handler of a component on the thread's stack of what runs (Forms.cpp
// keeps it): while a handler of a form (or of a window it owns) is there,
// freeing the form only takes it off the screen, ends the dialogs opened
// since, and leaves the rest until the handler has returned. The handlers
// of a form that is going are not run.
class HandlerScope {
public:
    explicit HandlerScope(const TObject* sender);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
    bool Skip() const { return skip_; }

private:
    TForm* form_;
    bool skip_;
};

template <class S>
const TObject* SenderObject(const S& sender) {
    if constexpr (std::is_convertible_v<const S&, const TObject*>)
        return sender;
    else
        return nullptr;
}

}  // namespace detail

// Runs a handler with its sender (the component whose event it is) first.
template <class... P, class S, class... A>
bool Fire(const std::function<void(P...)>& handler, S&& sender, A&&... args) {
    if (!handler) return true;
    detail::HandlerScope scope(detail::SenderObject(sender));
    if (scope.Skip()) return true;
    return CallHandler([&] { handler(std::forward<S>(sender), std::forward<A>(args)...); });
}

// ---- string lists ----------------------------------------------------------------

class TStrings {
public:
    virtual ~TStrings() = default;
    virtual int Count() const = 0;
    virtual std::string Get(int index) const = 0;
    virtual void Put(int index, const std::string& text) = 0;
    virtual void Insert(int index, const std::string& text) = 0;
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;

    int Add(const std::string& text);
    int IndexOf(const std::string& text) const;  // exact comparison, -1 when absent
    std::string operator[](int index) const { return Get(index); }
};

class TStringList : public TStrings {
public:
    int Count() const override { return static_cast<int>(items_.size()); }
    std::string Get(int index) const override;
    void Put(int index, const std::string& text) override;
    void Insert(int index, const std::string& text) override;
    void Delete(int index) override;
    void Clear() override { items_.clear(); }

private:
    std::vector<std::string> items_;
};

// ---- components -----------------------------------------------------------------

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
    TComponent* FindComponent(const std::string& name) const;

    bool Destroying() const { return destroying_; }
    // Destroys every owned component, the newest first.
    void DestroyComponents();
    // Runs BeforeDestruction (where a form calls OnDestroy), then deletes.
    // A plain delete skips OnDestroy.
    void Free();

protected:
    virtual void BeforeDestruction();
    // True when the component takes its Free over, to finish it later.
    virtual bool DeferFree() { return false; }
    void MarkDestroying() { destroying_ = true; }

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
    std::string name_;
    int tag_ = 0;
    bool destroying_ = false;
};

template <class T>
void FreeAndNil(T*& object) {
    T* old = object;
    object = nullptr;
    if (old) old->Free();
}

// ---- controls -------------------------------------------------------------------

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TControl : public TComponent {
public:
    explicit TControl(TComponent* owner);
    ~TControl() override;

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);
    // The form the control stands on (a form is its own).
    TForm* ParentForm() const;

    int Left() const;
    int Top() const;
    virtual int Width() const;
    virtual int Height() const;
    void SetLeft(int left);
    void SetTop(int top);
    void SetWidth(int width);
    void SetHeight(int height);
    virtual void SetBounds(int left, int top, int width, int height);
    virtual int ClientWidth() const;
    virtual int ClientHeight() const;
    virtual void SetClientWidth(int width);
    virtual void SetClientHeight(int height);
    TAlign Align() const { return align_; }
    void SetAlign(TAlign align);
    TAnchors Anchors() const { return anchors_; }
    void SetAnchors(TAnchors anchors);

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool visible);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled);
    // The hint is shown as tooltip while ShowHint is set; a control without
    // a hint of its own shows its parent's.
    const std::string& Hint() const { return hint_; }
    void SetHint(const std::string& hint);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool show);

    virtual std::string GetText() const;
    virtual void SetText(const std::string& text);
    std::string Caption() const { return GetText(); }
    void SetCaption(const std::string& caption) { SetText(caption); }
    std::string Text() const { return GetText(); }

    // Starts as the parent's font; a change applies to this control and the
    // controls on it that keep their parent's font.
    TFont& Font() { return font_; }
    // The background colour, also of the controls on it that have none of
    // their own. Until it is set the style's background shows: the face
    // colour of forms and panels, clBtnFace.
    TColor Color() const { return color_; }
    void SetColor(TColor color);

    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* menu);

    TPoint ClientToScreen(TPoint point) const;
    TPoint ScreenToClient(TPoint point) const;
    void BringToFront();
    void Repaint();

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;

    // The control's widget, for the library itself and for tests.
    QWidget* Widget() const;

protected:
    // The control takes the widget over and destroys it with itself.
    void SetWidget(QWidget* widget);
    // Events of the control's widget (and of what WatchEvents adds) arrive
    // here first; true consumes the event.
    virtual bool WidgetEvent(QObject* watched, QEvent* event);
    void WatchEvents(QObject* object);
    // A right click (a context-menu event): opens the pop-up menu, if any.
    bool OpenPopupMenu(QEvent* contextMenuEvent);
    QObject* Context() const;
    // Handlers run only while neither the control nor its form is being
    // destroyed.
    bool CanDispatch() const;
    void SetClicksOnMouseUp(bool on) { clicksOnMouseUp_ = on; }
    void UpdateToolTip();
    void RecordAnchors();
    // The control's font is its own from now on (a form's, for instance).
    void UseOwnFont();

private:
    friend class detail::Bridge;
    friend class TWinControl;
    friend class TPopupMenu;
    void ApplyFont();

    QWidget* widget_ = nullptr;
    detail::Bridge* bridge_ = nullptr;
    TWinControl* parent_ = nullptr;
    TPopupMenu* popupMenu_ = nullptr;
    TFont font_;
    TColor color_ = clBtnFace;
    bool fontSet_ = false;
    bool visible_ = true;
    bool enabled_ = true;
    bool showHint_ = false;
    bool clicksOnMouseUp_ = false;
    std::string hint_;
    TAlign align_ = alNone;
    TAnchors anchors_ = akLeft | akTop;
    int anchorRight_ = 0;   // distance to the parent's right edge
    int anchorBottom_ = 0;  // distance to the parent's bottom edge
    bool aligning_ = false;
};

// A control that can hold other controls and take the keyboard focus.
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;

    int ControlCount() const { return static_cast<int>(controls_.size()); }
    TControl* Controls(int index) const { return controls_.at(static_cast<size_t>(index)); }

    // Position among the parent's controls in tab order.
    int TabOrder() const;
    void SetTabOrder(int order);
    bool TabStop() const { return tabStop_; }
    void SetTabStop(bool stop);
    bool Focused() const;
    bool CanFocus() const;
    void SetFocus();

    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

    // Places the aligned and anchored controls after a size change.
    void AlignControls();

    // The widget that holds the child controls' widgets.
    virtual QWidget* ClientWidget() const;

protected:
    // The part of the client area that aligned controls share (a panel's
    // bevel stays clear).
    virtual TRect AlignRect() const;
    bool WidgetEvent(QObject* watched, QEvent* event) override;
    // Controls that take the focus call this once their widget is set.
    void MakeFocusable(bool tabStop);
    // Every control that can hold the focus, in tab order, depth first.
    void CollectTabOrder(std::vector<TWinControl*>& out) const;

private:
    friend class TControl;
    friend class TForm;
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    void TabOrderChanged();

    std::vector<TControl*> controls_;
    std::vector<TWinControl*> tabList_;
    bool focusable_ = false;
    bool tabStop_ = false;
};

}  // namespace forms
