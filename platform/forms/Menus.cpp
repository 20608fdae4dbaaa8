// Pop-up menus and their entries over QMenu and QAction.
//
// Each entry owns one QAction; an entry with entries of its own gets a
// submenu, built again from its visible entries whenever they change. A
// separator keeps its caption "-" but gives Qt no text, and only a checked
// entry is checkable, so that an unchecked one shows no box. A shortcut
// ("Ctrl+R") becomes a Qt key sequence, added to every control that has the
// menu, so it works while the focus is in one of them.
#include "Menus.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

#include <algorithm>
#include <cctype>

#include "FormsQt.h"

namespace forms {

using detail::ToQ;

namespace {

int QtKey(uint16_t key) {
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return key;
    if (key >= vkF1 && key < vkF1 + 12) return Qt::Key_F1 + (key - vkF1);
    switch (key) {
    case vkBack: return Qt::Key_Backspace;
    case vkTab: return Qt::Key_Tab;
    case vkReturn: return Qt::Key_Return;
    case vkEscape: return Qt::Key_Escape;
    case vkSpace: return Qt::Key_Space;
    case vkPrior: return Qt::Key_PageUp;
    case vkNext: return Qt::Key_PageDown;
    case vkEnd: return Qt::Key_End;
    case vkHome: return Qt::Key_Home;
    case vkLeft: return Qt::Key_Left;
    case vkUp: return Qt::Key_Up;
    case vkRight: return Qt::Key_Right;
    case vkDown: return Qt::Key_Down;
    case vkInsert: return Qt::Key_Insert;
    case vkDelete: return Qt::Key_Delete;
    default: return 0;
    }
}

QKeySequence ToQKeySequence(TShortCut shortCut) {
    const int key = QtKey(shortCut & 0xFF);
    if (!shortCut || !key) return QKeySequence();
    int modifiers = 0;
    if (shortCut & scCtrl) modifiers |= Qt::ControlModifier;
    if (shortCut & scShift) modifiers |= Qt::ShiftModifier;
    if (shortCut & scAlt) modifiers |= Qt::AltModifier;
    return QKeySequence(key | modifiers);
}

void CollectActions(TMenuItem* item, std::vector<QAction*>& out) {
    for (int i = 0; i < item->Count(); ++i) {
        TMenuItem* child = item->Items(i);
        if (child->ShortCut()) out.push_back(child->Action());
        CollectActions(child, out);
    }
}

}  // namespace

TShortCut TextToShortCut(const std::string& text) {
    TShortCut modifiers = 0;
    std::string rest = text;
    for (;;) {
        const size_t plus = rest.find('+');
        if (plus == std::string::npos || plus + 1 == rest.size()) break;
        std::string part = rest.substr(0, plus);
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (part == "ctrl")
            modifiers |= scCtrl;
        else if (part == "shift")
            modifiers |= scShift;
        else if (part == "alt")
            modifiers |= scAlt;
        else
            return 0;
        rest.erase(0, plus + 1);
    }
    std::string key = rest;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return ShortCut(static_cast<uint16_t>(key[0]), modifiers);
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
        const int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 12) return ShortCut(static_cast<uint16_t>(vkF1 + n - 1), modifiers);
        return 0;
    }
    static const struct {
        const char* name;
        uint16_t key;
    } names[] = {{"BKSP", vkBack},   {"TAB", vkTab},    {"ENTER", vkReturn}, {"ESC", vkEscape}, {"SPACE", vkSpace},
                 {"PGUP", vkPrior},  {"PGDN", vkNext},  {"END", vkEnd},      {"HOME", vkHome},  {"LEFT", vkLeft},
                 {"UP", vkUp},       {"RIGHT", vkRight}, {"DOWN", vkDown},   {"INS", vkInsert}, {"DEL", vkDelete}};
    for (const auto& n : names)
        if (key == n.name) return ShortCut(n.key, modifiers);
    return 0;
}

// ---- TMenuItem ----------------------------------------------------------------

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner), action_(new QAction) {
    action_->setShortcutVisibleInContextMenu(true);
    QObject::connect(action_, &QAction::triggered, action_, [this] {
        // No automatic check marks: the program sets them.
        action_->setChecked(checked_);
        Click();
    });
}

TMenuItem::~TMenuItem() {
    MarkDestroying();
    while (!items_.empty()) delete items_.back();
    if (parent_) parent_->Remove(this);
    delete action_;
    delete submenu_;
}

// A separator keeps its caption "-" here but gives Qt no text: a style may
// draw a separator's text beside the line.
void TMenuItem::SetCaption(const std::string& caption) {
    caption_ = caption;
    const bool separator = caption == "-";
    action_->setSeparator(separator);
    action_->setText(separator ? QString() : ToQ(caption));
    if (submenu_) submenu_->setTitle(ToQ(caption));
}

void TMenuItem::SetEnabled(bool enabled) {
    enabled_ = enabled;
    action_->setEnabled(enabled);
}

// Only a checked entry is checkable, so that an unchecked one shows no box.
void TMenuItem::SetChecked(bool checked) {
    checked_ = checked;
    action_->setCheckable(checked);
    action_->setChecked(checked);
}

void TMenuItem::SetVisible(bool visible) {
    visible_ = visible;
    if (parent_) parent_->Rebuild();
}

void TMenuItem::SetShortCut(TShortCut shortCut) {
    shortCut_ = shortCut;
    action_->setShortcut(ToQKeySequence(shortCut));
    action_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    ShortCutsChanged();
}

QMenu* TMenuItem::SubMenu() {
    if (!submenu_) {
        submenu_ = new QMenu;
        submenu_->setTitle(ToQ(caption_));
        if (!popup_) action_->setMenu(submenu_);
    }
    return submenu_;
}

void TMenuItem::Add(TMenuItem* item) {
    Insert(Count(), item);
}

void TMenuItem::Insert(int index, TMenuItem* item) {
    if (item->parent_) item->parent_->Remove(item);
    index = std::clamp(index, 0, Count());
    items_.insert(items_.begin() + index, item);
    item->parent_ = this;
    Rebuild();
    ShortCutsChanged();
}

void TMenuItem::Delete(int index) {
    Remove(Items(index));
}

void TMenuItem::Remove(TMenuItem* item) {
    const auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    items_.erase(it);
    item->parent_ = nullptr;
    if (!Destroying()) Rebuild();
}

int TMenuItem::IndexOf(const TMenuItem* item) const {
    const auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TMenuItem::Clear() {
    while (!items_.empty()) delete items_.back();
}

TMenuItem* TMenuItem::Find(const std::string& caption) const {
    for (TMenuItem* item : items_)
        if (item->caption_ == caption) return item;
    return nullptr;
}

void TMenuItem::Click() {
    if (enabled_ && !Destroying()) Fire(OnClick, this);
}

void TMenuItem::Rebuild() {
    QMenu* menu = SubMenu();
    menu->clear();
    for (TMenuItem* item : items_)
        if (item->visible_) menu->addAction(item->action_);
}

void TMenuItem::ShortCutsChanged() {
    TMenuItem* root = this;
    while (root->parent_) root = root->parent_;
    if (root->popup_) root->popup_->SyncShortCuts();
}

// ---- TPopupMenu ---------------------------------------------------------------

TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(this)) {
    items_->popup_ = this;
    items_->SubMenu();
}

TPopupMenu::~TPopupMenu() {
    MarkDestroying();
    for (TControl* control : controls_) control->popupMenu_ = nullptr;
    controls_.clear();
    items_->popup_ = nullptr;
}

QMenu* TPopupMenu::Menu() const {
    return items_->SubMenu();
}

void TPopupMenu::Popup(int x, int y) {
    popupPoint_ = {x, y};
    Fire(OnPopup, this);
    if (!Destroying()) Menu()->popup(QPoint(x, y));
}

void TPopupMenu::AttachControl(TControl* control) {
    controls_.push_back(control);
    SyncShortCuts();
}

void TPopupMenu::DetachControl(TControl* control) {
    controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
    if (popupComponent_ == control) popupComponent_ = nullptr;
    std::vector<QAction*> actions;
    CollectActions(items_, actions);
    if (QWidget* w = control->Widget())
        for (QAction* a : actions) w->removeAction(a);
}

// The shortcuts work while the focus is in a control that has the menu.
void TPopupMenu::SyncShortCuts() {
    std::vector<QAction*> actions;
    CollectActions(items_, actions);
    for (TControl* control : controls_)
        for (QAction* a : actions) control->Widget()->addAction(a);
}

}  // namespace forms
