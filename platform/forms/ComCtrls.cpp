// Up-down controls and list views over Qt widgets.
//
// A TUpDown is two arrow buttons (and the arrow keys in its associated edit)
// that step a 16-bit position between Min and Max; the position is the
// edit's number while the edit holds a plain one, so a typed value is where
// the next step starts. A TListView is a QTreeWidget in report style: each
// TListItem owns one row, its caption in the first column and its sub-items
// in the next, and the row points back to its item for the selection events
// and hit tests. A removed row takes no selection with it: the view may move
// it to a neighbour, which is taken back without a handler hearing of it.
#include "ComCtrls.h"

#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <algorithm>

#include "FormsQt.h"
#include "ImgList.h"
#include "StdCtrls.h"

namespace forms {

using detail::FromQ;
using detail::ToQ;

namespace {

// Keeps the low 16 bits and reads them as signed: 65535 gives -1, and 70000 (0x11170) gives
// 0x1170, which is 4464.
int16_t Low16(int value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// A number as the up-down writes it: optional minus, digits, nothing else.
bool ParseDigits(const std::string& text, int& out) {
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Empty text, a lone "-" and text longer than 7 characters are rejected, so at most 7 digits
    // are summed and the value stays well inside an int. A sign other than a leading minus, or any
    // space, fails the digit test below.
    if (i == text.size() || text.size() > 7) return false;
    int value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    // text[0] is safe here because empty text already returned false above.
    out = text[0] == '-' ? -value : value;
    return true;
}

// The widget takes no focus, so the typing focus stays in the associated edit. Held buttons
// auto-repeat: after 400 ms, clicked fires every 50 ms and each click steps once.
class UpDownWidget : public QWidget {
public:
    UpDownWidget() {
        setFocusPolicy(Qt::NoFocus);
        for (QToolButton** b : {&up, &down}) {
            *b = new QToolButton(this);
            (*b)->setFocusPolicy(Qt::NoFocus);
            (*b)->setAutoRepeat(true);
            (*b)->setAutoRepeatDelay(400);
            (*b)->setAutoRepeatInterval(50);
        }
        up->setArrowType(Qt::UpArrow);
        down->setArrowType(Qt::DownArrow);
    }
    QToolButton* up = nullptr;
    QToolButton* down = nullptr;

protected:
    // An odd height gives the extra pixel to the down button: a height of 21 makes up 10 and down
    // 11.
    void resizeEvent(QResizeEvent*) override {
        const int half = height() / 2;
        up->setGeometry(0, 0, width(), half);
        down->setGeometry(0, half, width(), height() - half);
    }
};

// Exposes the item/index mapping that QTreeWidget keeps to its subclasses.
class TreeWidget : public QTreeWidget {
public:
    using QTreeWidget::indexFromItem;
};

// The cast holds because the TListView constructor installs a TreeWidget as its widget. TreeWidget
// adds no data, so the cast only opens up indexFromItem.
TreeWidget* Tree(const TListView* view) {
    return static_cast<TreeWidget*>(view->Widget());
}

// Keeps the sub-item texts itself and mirrors text i into column i+1 of the row, since column 0
// holds the item's caption.
class SubItemStrings : public TStrings {
public:
    explicit SubItemStrings(QTreeWidgetItem* item) : item_(item) {}
    int Count() const override { return static_cast<int>(texts_.size()); }
    std::string Get(int index) const override {
        Check(index, Count());
        return texts_[static_cast<size_t>(index)];
    }
    void Put(int index, const std::string& text) override {
        Check(index, Count());
        texts_[static_cast<size_t>(index)] = text;
        item_->setText(index + 1, ToQ(text));
    }
    void Insert(int index, const std::string& text) override {
        Check(index, Count() + 1);
        texts_.insert(texts_.begin() + index, text);
        Sync(index);
    }
    void Delete(int index) override {
        Check(index, Count());
        texts_.erase(texts_.begin() + index);
        Sync(index);
    }
    void Clear() override {
        texts_.clear();
        Sync(0);
    }

private:
    // Insert passes Count()+1 as the limit so it may append at index Count(); every other access
    // needs an existing index.
    static void Check(int index, int limit) {
        if (index < 0 || index >= limit) throw EInvalidOperation("List index out of bounds (" + IntToStr(index) + ")");
    }
    // Columns from `from` on show the texts again; the one after the last
    // text is cleared.
    void Sync(int from) {
        // After an insert or delete every column from `from` on has shifted. Clearing column
        // Count()+1 removes the text a delete leaves behind: with a,b,c, deleting index 0 shows
        // b,c in columns 1 and 2 and blanks column 3.
        for (int i = from; i < Count(); ++i) item_->setText(i + 1, ToQ(texts_[static_cast<size_t>(i)]));
        item_->setText(Count() + 1, QString());
    }
    QTreeWidgetItem* item_;
    std::vector<std::string> texts_;
};

}  // namespace

// ---- TUpDown ------------------------------------------------------------------

struct TUpDown::Impl {
    TEdit* associate = nullptr;
    // Associate() checks this guard rather than the raw pointer, so a destroyed edit reads as no
    // associate instead of a dangling one.
    QPointer<QWidget> associateWidget;  // goes null when the edit is destroyed
};

TUpDown::TUpDown(TComponent* owner) : TWinControl(owner), impl_(std::make_unique<Impl>()) {
    auto* w = new UpDownWidget;
    SetWidget(w);
    TControl::SetBounds(0, 0, 16, 21);
    // Each button click is one Step, and only while CanDispatch allows handlers to run.
    QObject::connect(w->up, &QToolButton::clicked, Context(), [this] {
        if (CanDispatch()) Step(+1);
    });
    QObject::connect(w->down, &QToolButton::clicked, Context(), [this] {
        if (CanDispatch()) Step(-1);
    });
}

TUpDown::~TUpDown() = default;

TEdit* TUpDown::Associate() const {
    return impl_->associateWidget ? impl_->associate : nullptr;
}

void TUpDown::SetAssociate(TEdit* edit) {
    impl_->associate = edit;
    impl_->associateWidget = edit ? edit->Widget() : nullptr;
    // The edit's widget is watched so its arrow-key presses reach WidgetEvent below.
    if (edit) WatchEvents(edit->Widget());
}

void TUpDown::SetMin(int value) {
    min_ = Low16(value);
    // Min may be set above Max, so the range is always taken as from the smaller to the larger of
    // the two.
    position_ = std::clamp(position_, std::min(min_, max_), std::max(min_, max_));
}

void TUpDown::SetMax(int value) {
    max_ = Low16(value);
    position_ = std::clamp(position_, std::min(min_, max_), std::max(min_, max_));
}

int16_t TUpDown::Position() const {
    int typed = 0;
    // A number typed in the edit wins over the stored position, clamped into the range: with Min 0
    // and Max 10, "25" reads as 10, while "abc" falls back to position_. position_ itself is not
    // updated here.
    if (TEdit* edit = Associate(); edit && ParseDigits(edit->Text(), typed))
        return static_cast<int16_t>(std::clamp(typed, static_cast<int>(std::min(min_, max_)),
                                               static_cast<int>(std::max(min_, max_))));
    return position_;
}

void TUpDown::SetPosition(int value) {
    position_ = std::clamp(Low16(value), std::min(min_, max_), std::max(min_, max_));
    if (TEdit* edit = Associate()) edit->SetText(IntToStr(position_));
}

// Starting from Position() makes a typed value the base of the step.
void TUpDown::Step(int direction) {
    const int lo = std::min(min_, max_);
    const int hi = std::max(min_, max_);
    // The sum is an int, so going past the 16-bit range cannot wrap before the bounds checks.
    int next = Position() + direction * increment_;
    // With lo 0, hi 10 and increment 3, stepping up from 9 gives 12. With wrap this lands on 0,
    // not 2; without wrap it stops at 10.
    if (next > hi) next = wrap_ ? lo : hi;
    if (next < lo) next = wrap_ ? hi : lo;
    // SetPosition also writes the new value back into the edit.
    SetPosition(next);
}

bool TUpDown::WidgetEvent(QObject* watched, QEvent* event) {
    // Only key presses in the associated edit count, and returning true consumes the key so the
    // edit does not act on it as well.
    if (arrowKeys_ && watched == impl_->associateWidget && event->type() == QEvent::KeyPress && CanDispatch()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? +1 : -1);
            return true;
        }
    }
    return TWinControl::WidgetEvent(watched, event);
}

// ---- TListItem ----------------------------------------------------------------

TListItem::TListItem(TListView* view) : view_(view), item_(new QTreeWidgetItem) {
    // The back-pointer to this TListItem in column 0 is what ItemOf and the selection handler read
    // to find the item from a row.
    item_->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(this)));
    item_->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    subItems_ = std::make_unique<SubItemStrings>(item_);
}

TListItem::~TListItem() {
    // Deleting the QTreeWidgetItem also takes its row out of the tree.
    delete item_;
}

std::string TListItem::Caption() const {
    return caption_;
}

void TListItem::SetCaption(const std::string& caption) {
    caption_ = caption;
    item_->setText(0, ToQ(caption));
}

void TListItem::SetImageIndex(int index) {
    imageIndex_ = index;
    UpdateIcon();
}

// The row shows the image list's own icon, and takes it again only when it
// is another one: a refresh that sets the same index makes nothing new.
void TListItem::UpdateIcon() {
    const TImageList* images = view_->smallImages_;
    const QIcon& icon = images ? images->IconAt(imageIndex_) : QIcon();
    // A null icon gets key 0, so a missing image list or an index with no icon compares equal to
    // an earlier empty icon.
    const int64_t key = icon.isNull() ? 0 : icon.cacheKey();
    if (key == iconKey_) return;
    iconKey_ = key;
    item_->setIcon(0, icon);
}

bool TListItem::Selected() const {
    return item_->isSelected();
}

void TListItem::SetSelected(bool selected) {
    TreeWidget* tree = Tree(view_);
    // Rows makes the whole row the selection unit. In single-select mode ClearAndSelect drops any
    // other row, while multi-select adds to the selection. The change reaches OnSelectItem unless
    // quietSelection_ is set.
    QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::Rows;
    if (!selected)
        flags |= QItemSelectionModel::Deselect;
    else
        flags |= view_->multiSelect_ ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect;
    tree->selectionModel()->select(tree->indexFromItem(item_), flags);
}

bool TListItem::Focused() const {
    return Tree(view_)->currentItem() == item_;
}

void TListItem::SetFocused(bool focused) {
    TreeWidget* tree = Tree(view_);
    // NoUpdate moves the current row without touching the selection. Unfocusing only clears the
    // current index when this item holds it.
    if (focused)
        tree->setCurrentItem(item_, 0, QItemSelectionModel::NoUpdate);
    else if (tree->currentItem() == item_)
        tree->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

int TListItem::Index() const {
    // A linear search that gives -1 for an item not in the list.
    return view_->items_->IndexOf(this);
}

void TListItem::Delete() {
    view_->RemoveItem(this);
}

void TListItem::MakeVisible() {
    Tree(view_)->scrollToItem(item_);
}

// ---- TListItems ---------------------------------------------------------------

TListItem* TListItems::Add() {
    return Insert(Count());
}

TListItem* TListItems::Insert(int index) {
    // Out-of-range indices are clamped, so -5 inserts first and Count()+3 appends. Inserting into
    // items_ and the tree at the same index keeps the list index equal to the row number.
    index = std::clamp(index, 0, Count());
    auto* item = new TListItem(view_);
    items_.insert(items_.begin() + index, item);
    Tree(view_)->insertTopLevelItem(index, item->item_);
    return item;
}

void TListItems::Delete(int index) {
    view_->RemoveItem(Item(index));
}

void TListItems::Clear() {
    while (!items_.empty()) view_->RemoveItem(items_.back());
}

int TListItems::IndexOf(const TListItem* item) const {
    const auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// ---- TListColumn(s) -----------------------------------------------------------

TListColumn* TListColumns::Add() {
    // The new column's index is the count before it is added, and it starts 50 pixels wide.
    columns_.push_back(std::unique_ptr<TListColumn>(new TListColumn(view_, Count())));
    TreeWidget* tree = Tree(view_);
    tree->setColumnCount(Count());
    tree->setColumnWidth(Count() - 1, 50);
    return columns_.back().get();
}

std::string TListColumn::Caption() const {
    // Captions are not stored in the column object; they live in the tree's header item.
    return FromQ(Tree(view_)->headerItem()->text(index_));
}

void TListColumn::SetCaption(const std::string& caption) {
    Tree(view_)->headerItem()->setText(index_, ToQ(caption));
}

int TListColumn::Width() const {
    return Tree(view_)->columnWidth(index_);
}

void TListColumn::SetWidth(int width) {
    Tree(view_)->setColumnWidth(index_, width);
}

// ---- TListView ----------------------------------------------------------------

TListView::TListView(TComponent* owner)
    : TWinControl(owner), columns_(new TListColumns(this)), items_(new TListItems(this)) {
    // Set up as a flat report list: no tree decoration or expanding, no in-place editing or
    // sorting, and whole rows selected one at a time until SetMultiSelect changes that.
    auto* tree = new TreeWidget;
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setSortingEnabled(false);
    tree->setColumnCount(0);
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionsMovable(false);
    SetWidget(tree);
    // Mouse events arrive on the viewport, not on the tree widget, so the viewport is watched as
    // well.
    WatchEvents(tree->viewport());
    MakeFocusable(true);
    TControl::SetBounds(0, 0, 250, 150);
    QObject::connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, Context(),
                     [this](const QItemSelection& selected, const QItemSelection& deselected) {
                         if (quietSelection_ || !OnSelectItem || !CanDispatch()) return;
                         // Deselections are reported before selections, so a handler sees the old
                         // row go off before the new one comes on.
                         for (bool on : {false, true}) {
                             for (const QModelIndex& index : (on ? selected : deselected).indexes()) {
                                 // With SelectRows every row yields one index per column; keeping
                                 // column 0 makes one call per row.
                                 if (index.column() != 0) continue;
                                 auto* item = static_cast<TListItem*>(index.data(Qt::UserRole).value<void*>());
                                 if (item) Fire(OnSelectItem, this, item, on);
                             }
                         }
                     });
}

TListView::~TListView() {
    // Deleting the items removes their rows and may change the selection; the quiet flag keeps
    // OnSelectItem from firing while the view is torn down.
    quietSelection_ = true;
    for (TListItem* item : items_->items_) delete item;
    items_->items_.clear();
}

void TListView::SetRowSelect(bool on) {
    rowSelect_ = on;
    Tree(this)->setAllColumnsShowFocus(on);
}

void TListView::SetMultiSelect(bool on) {
    multiSelect_ = on;
    Tree(this)->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TListView::SetSmallImages(TImageList* images) {
    smallImages_ = images;
    // A null list leaves the icon size as it is, but every item still refreshes and its icon is
    // cleared.
    if (images) Tree(this)->setIconSize(QSize(images->Width(), images->Height()));
    for (TListItem* item : items_->items_) item->UpdateIcon();
}

// Mouse events reach the list on its viewport; one the viewport leaves
// unhandled comes to the list widget too and must not count twice.
bool TListView::WidgetEvent(QObject* watched, QEvent* event) {
    // The viewport's double click below is the one that counts; when the viewport leaves it
    // unhandled it arrives here again on the tree and is ignored.
    if (event->type() == QEvent::MouseButtonDblClick && watched == Widget()) return false;
    if (event->type() == QEvent::ContextMenu && watched == Tree(this)->viewport()) return OpenPopupMenu(event);
    if (event->type() == QEvent::MouseButtonDblClick && watched == Tree(this)->viewport()) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && OnDblClick && CanDispatch())
            Fire(OnDblClick, this);
        return false;
    }
    return TWinControl::WidgetEvent(watched, event);
}

TListItem* TListView::ItemOf(const QTreeWidgetItem* item) const {
    return item ? static_cast<TListItem*>(item->data(0, Qt::UserRole).value<void*>()) : nullptr;
}

TListItem* TListView::Selected() const {
    // Returns the first selected item in list order, which in multi-select mode may be one of
    // several.
    for (TListItem* item : items_->items_)
        if (item->Selected()) return item;
    return nullptr;
}

int TListView::SelCount() const {
    return static_cast<int>(std::count_if(items_->items_.begin(), items_->items_.end(),
                                          [](const TListItem* item) { return item->Selected(); }));
}

TListItem* TListView::ItemFocused() const {
    return ItemOf(Tree(this)->currentItem());
}

void TListView::SetItemFocused(TListItem* item) {
    if (item)
        item->SetFocused(true);
    else if (TListItem* current = ItemFocused())
        current->SetFocused(false);
}

// A removed row takes no other row's selection with it: the view may move
// the selection to a neighbour, which is taken back quietly.
void TListView::RemoveItem(TListItem* item) {
    // Example: rows A, B and C with only B selected; removing B leaves keep empty. If Qt then
    // moves the selection onto C, C is not in keep and is deselected quietly.
    std::vector<TListItem*> keep;
    for (TListItem* other : items_->items_)
        if (other != item && other->Selected()) keep.push_back(other);
    quietSelection_ = true;
    auto& list = items_->items_;
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
    delete item;
    for (TListItem* other : list)
        if (other->Selected() && std::find(keep.begin(), keep.end(), other) == keep.end()) other->SetSelected(false);
    quietSelection_ = false;
}

TListItem* TListView::GetItemAt(int x, int y) const {
    const TreeWidget* tree = Tree(this);
    // x and y are in the tree widget's coordinates. A point on the header or frame maps outside
    // the viewport and gives null.
    const QPoint at = tree->viewport()->mapFrom(tree, QPoint(x, y));
    if (!tree->viewport()->rect().contains(at)) return nullptr;
    return ItemOf(tree->itemAt(at));
}

THitTests TListView::GetHitTestInfoAt(int x, int y) const {
    const TreeWidget* tree = Tree(this);
    THitTests outside = 0;
    // The outside flags combine, so x = -1 and y = -1 give htToLeft together with htAbove.
    if (x < 0) outside |= htToLeft;
    if (x >= tree->width()) outside |= htToRight;
    if (y < 0) outside |= htAbove;
    if (y >= tree->height()) outside |= htBelow;
    if (outside) return outside;
    const QPoint at = tree->viewport()->mapFrom(tree, QPoint(x, y));
    if (!tree->viewport()->rect().contains(at)) return htNowhere;
    QTreeWidgetItem* row = tree->itemAt(at);
    const int column = tree->columnAt(at.x());
    if (!row || column < 0) return htNowhere;
    // Only column 0 is split into icon and label; a point in any other column on a row counts as
    // on the item.
    if (column > 0) return htOnItem;
    const QRect cell = tree->visualItemRect(row);
    // Example: with a cell starting at 0 and 16-pixel icons, x below 20 is on the icon, but only
    // when the row shows one.
    const int iconRight = cell.left() + tree->iconSize().width() + 4;
    if (!row->icon(0).isNull() && at.x() < iconRight) return htOnIcon;
    return htOnLabel;
}

}  // namespace forms
