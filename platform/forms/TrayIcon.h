// An icon in the desktop's notification area that hides the application's
// main form to it and brings it back.
#pragma once

#include <memory>

#include "Controls.h"

namespace forms {

class TImageList;

enum TTrayIconAction {
    imNone,
    imClick,
    imDoubleClick,
    imMouseDown,
    imMouseUp,
    imLeftClickDown,
    imLeftClickUp,
    imRightClickDown,
    imRightClickUp,
};

class TTrayIcon : public TComponent {
public:
    explicit TTrayIcon(TComponent* owner);
    ~TTrayIcon() override;

    bool Visible() const { return visible_; }
    // Raises "Cannot Create System Shell Notification Icon" when the desktop
    // has no notification area (the headless platforms count as having one).
    void SetVisible(bool visible);
    const std::string& Hint() const { return hint_; }
    void SetHint(const std::string& hint);
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* menu) { popupMenu_ = menu; }
    TImageList* Icons() const { return icons_; }
    void SetIcons(TImageList* icons);
    int IconIndex() const { return iconIndex_; }
    void SetIconIndex(int index);
    // Stored only.
    bool HideOnMinimize() const { return hide_; }
    void SetHideOnMinimize(bool hide) { hide_ = hide; }
    TTrayIconAction RestoreOn() const { return restoreOn_; }
    void SetRestoreOn(TTrayIconAction action) { restoreOn_ = action; }
    TTrayIconAction PopupMenuOn() const { return popupMenuOn_; }
    void SetPopupMenuOn(TTrayIconAction action) { popupMenuOn_ = action; }

    // Hides the main form (the application's), then fires OnMinimize; a
    // minimise of the main form's window does the same.
    void Minimize();
    // Shows the main form again in front, then fires OnRestore.
    void Restore();

    TNotifyEvent OnMinimize;
    TNotifyEvent OnRestore;
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;

private:
    struct Impl;
    void UpdateIcon();
    void Activated(int reason);

    std::unique_ptr<Impl> impl_;
    bool visible_ = false;
    std::string hint_;
    TPopupMenu* popupMenu_ = nullptr;
    TImageList* icons_ = nullptr;
    int iconIndex_ = 0;
    bool hide_ = false;
    TTrayIconAction restoreOn_ = imDoubleClick;
    TTrayIconAction popupMenuOn_ = imRightClickUp;
};

}  // namespace forms
