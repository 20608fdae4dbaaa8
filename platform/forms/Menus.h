// Pop-up menus and their entries.
#pragma once

#include <cstdint>
#include <vector>

#include "Controls.h"

class QAction;
class QMenu;

namespace forms {

// A key with its modifiers: the key code in the low byte ('A'..'Z',
// '0'..'9', or one of the vk codes below), scShift, scCtrl, scAlt above.
using TShortCut = uint16_t;
constexpr TShortCut scShift = 0x2000;
constexpr TShortCut scCtrl = 0x4000;
constexpr TShortCut scAlt = 0x8000;

constexpr uint16_t vkBack = 0x08;
constexpr uint16_t vkTab = 0x09;
constexpr uint16_t vkReturn = 0x0D;
constexpr uint16_t vkEscape = 0x1B;
constexpr uint16_t vkSpace = 0x20;
constexpr uint16_t vkPrior = 0x21;
constexpr uint16_t vkNext = 0x22;
constexpr uint16_t vkEnd = 0x23;
constexpr uint16_t vkHome = 0x24;
constexpr uint16_t vkLeft = 0x25;
constexpr uint16_t vkUp = 0x26;
constexpr uint16_t vkRight = 0x27;
constexpr uint16_t vkDown = 0x28;
constexpr uint16_t vkInsert = 0x2D;
constexpr uint16_t vkDelete = 0x2E;
constexpr uint16_t vkF1 = 0x70;  // vkF1 + n - 1 for Fn, up to F12

constexpr TShortCut ShortCut(uint16_t key, TShortCut modifiers) {
    return static_cast<TShortCut>((key & 0xFF) | modifiers);
}
// "Ctrl+S", "Shift+Del", "Ctrl+Alt+R", "F5"; 0 when not understood.
TShortCut TextToShortCut(const std::string& text);

enum TMenuAutoFlag { maAutomatic, maManual, maParent };

// An entry of a menu; an entry with entries of its own is a sub-menu. The
// caption "-" makes a separator: a plain line that cannot be chosen. A click (or the shortcut, while the focus
// is in a control that has the menu) runs OnClick when the entry is enabled.
// Destroying an entry destroys its sub-entries.
class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* owner);
    ~TMenuItem() override;

    const std::string& Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool Checked() const { return checked_; }
    void SetChecked(bool checked);
    bool Visible() const { return visible_; }
    void SetVisible(bool visible);
    TShortCut ShortCut() const { return shortCut_; }
    void SetShortCut(TShortCut shortCut);
    // Stored only: captions are never given accelerators automatically here,
    // so a caption reads back exactly as it was set.
    TMenuAutoFlag AutoHotkeys() const { return autoHotkeys_; }
    void SetAutoHotkeys(TMenuAutoFlag flag) { autoHotkeys_ = flag; }

    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int index) const { return items_.at(static_cast<size_t>(index)); }
    TMenuItem* Parent() const { return parent_; }
    void Add(TMenuItem* item);
    void Insert(int index, TMenuItem* item);
    // Takes the entry out of this menu without destroying it.
    void Delete(int index);
    void Remove(TMenuItem* item);
    int IndexOf(const TMenuItem* item) const;
    int MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }
    // Destroys every sub-entry.
    void Clear();
    // The first sub-entry with this caption, or null.
    TMenuItem* Find(const std::string& caption) const;

    void Click();
    TNotifyEvent OnClick;

    QAction* Action() const { return action_; }
    // The Qt menu of a sub-menu (made on first use).
    QMenu* SubMenu();

private:
    friend class TPopupMenu;
    void Rebuild();
    void ShortCutsChanged();

    QAction* action_;
    QMenu* submenu_ = nullptr;
    TMenuItem* parent_ = nullptr;
    TPopupMenu* popup_ = nullptr;  // set on the root entry of a pop-up menu
    std::vector<TMenuItem*> items_;
    std::string caption_;
    TShortCut shortCut_ = 0;
    TMenuAutoFlag autoHotkeys_ = maParent;
    bool enabled_ = true;
    bool checked_ = false;
    bool visible_ = true;
};

// A menu that opens at a point: at the mouse for a right click on a control
// whose PopupMenu it is, or by Popup(x, y).
class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* owner);
    ~TPopupMenu() override;

    TMenuItem* Items() const { return items_; }
    TMenuAutoFlag AutoHotkeys() const { return autoHotkeys_; }
    void SetAutoHotkeys(TMenuAutoFlag flag) { autoHotkeys_ = flag; }
    // Where the menu was last asked to open, in screen coordinates, and by
    // which control.
    TPoint PopupPoint() const { return popupPoint_; }
    TComponent* PopupComponent() const { return popupComponent_; }
    void SetPopupComponent(TComponent* component) { popupComponent_ = component; }

    // Records the point, runs OnPopup, then opens the menu there; returns at
    // once, the chosen entry's OnClick runs later.
    void Popup(int x, int y);
    TNotifyEvent OnPopup;

    QMenu* Menu() const;

private:
    friend class TControl;
    friend class TMenuItem;
    void AttachControl(TControl* control);
    void DetachControl(TControl* control);
    void SyncShortCuts();

    TMenuItem* items_;
    std::vector<TControl*> controls_;
    TPoint popupPoint_;
    TComponent* popupComponent_ = nullptr;
    TMenuAutoFlag autoHotkeys_ = maAutomatic;
};

}  // namespace forms
