// Up-down controls and list views.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Controls.h"

class QTreeWidgetItem;

namespace forms {

class TEdit;
class TImageList;

// Two arrows that step a signed 16-bit position within Min..Max and write it
// into the associated edit as plain digits. A value set outside the range
// shows as the nearer bound; the position is taken back from the edit's text
// at every step, so a typed 999 stepped up gives 1000.
class TUpDown : public TWinControl {
public:
    explicit TUpDown(TComponent* owner);
    ~TUpDown() override;

    TEdit* Associate() const;
    void SetAssociate(TEdit* edit);
    int16_t Min() const { return min_; }
    int16_t Max() const { return max_; }
    // Both take the value's low 16 bits as a signed number.
    void SetMin(int value);
    void SetMax(int value);
    int16_t Position() const;
    // Takes the low 16 bits as a signed number (40000 counts as -25536),
    // keeps it within Min..Max and writes it into the edit.
    void SetPosition(int value);
    int Increment() const { return increment_; }
    void SetIncrement(int increment) { increment_ = increment; }
    bool Wrap() const { return wrap_; }
    void SetWrap(bool wrap) { wrap_ = wrap; }
    // Up and down keys in the edit step too (the default).
    bool ArrowKeys() const { return arrowKeys_; }
    void SetArrowKeys(bool on) { arrowKeys_ = on; }

    // One click on the upper (+1) or lower (-1) arrow.
    void Step(int direction);

protected:
    bool WidgetEvent(QObject* watched, QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int16_t min_ = 0;
    int16_t max_ = 100;
    int16_t position_ = 0;
    int increment_ = 1;
    bool wrap_ = false;
    bool arrowKeys_ = true;
};

class TListView;
class TListItems;

// One row of a report-style list view: its caption (first column), its
// sub-items (the further columns), a data pointer and an image index.
class TListItem {
public:
    ~TListItem();
    TListItem(const TListItem&) = delete;
    TListItem& operator=(const TListItem&) = delete;

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    TStrings* SubItems() { return subItems_.get(); }
    void* Data() const { return data_; }
    void SetData(void* data) { data_ = data; }
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    bool Selected() const;
    void SetSelected(bool selected);
    bool Focused() const;
    void SetFocused(bool focused);
    int Index() const;
    TListView* ListView() const { return view_; }
    void Delete();
    void MakeVisible();

private:
    friend class TListItems;
    friend class TListView;
    explicit TListItem(TListView* view);
    void UpdateIcon();

    TListView* view_;
    QTreeWidgetItem* item_;
    std::string caption_;  // as set: what the row shows may differ (see ToQ)
    std::unique_ptr<TStrings> subItems_;
    void* data_ = nullptr;
    int imageIndex_ = -1;
    int64_t iconKey_ = 0;  // of the icon the row shows; 0: none
};

class TListItems {
public:
    TListItem* Add();
    // Inserts before the item at index; at the end when index is past it.
    TListItem* Insert(int index);
    void Delete(int index);
    void Clear();
    int Count() const { return static_cast<int>(items_.size()); }
    TListItem* Item(int index) const { return items_.at(static_cast<size_t>(index)); }
    TListItem* operator[](int index) const { return Item(index); }
    int IndexOf(const TListItem* item) const;

private:
    friend class TListView;
    friend class TListItem;
    explicit TListItems(TListView* view) : view_(view) {}
    TListView* view_;
    std::vector<TListItem*> items_;
};

class TListColumn {
public:
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    int Width() const;
    void SetWidth(int width);
    int Index() const { return index_; }

private:
    friend class TListColumns;
    TListColumn(TListView* view, int index) : view_(view), index_(index) {}
    TListView* view_;
    int index_;
};

class TListColumns {
public:
    TListColumn* Add();
    int Count() const { return static_cast<int>(columns_.size()); }
    TListColumn* Items(int index) const { return columns_.at(static_cast<size_t>(index)).get(); }

private:
    friend class TListView;
    explicit TListColumns(TListView* view) : view_(view) {}
    TListView* view_;
    std::vector<std::unique_ptr<TListColumn>> columns_;
};

enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

// Where a point of the list's client area falls (a set of these bits). On
// a row: htOnIcon on the first column's small icon, htOnLabel on the rest of
// the first column, htOnItem on the row's further columns.
enum THitTest : unsigned {
    htAbove = 1,
    htBelow = 2,
    htNowhere = 4,
    htOnItem = 8,
    htOnButton = 16,
    htOnIcon = 32,
    htOnIndent = 64,
    htOnLabel = 128,
    htOnRight = 256,
    htOnStateIcon = 512,
    htToLeft = 1024,
    htToRight = 2048,
};
using THitTests = unsigned;

using TLVSelectItemEvent = std::function<void(TObject* Sender, TListItem* Item, bool Selected)>;

// A list view in report style: column headers, one line per item, rows in
// the order they were added or inserted.
class TListView : public TWinControl {
public:
    explicit TListView(TComponent* owner);
    ~TListView() override;

    TListColumns* Columns() { return columns_.get(); }
    TListItems* Items() { return items_.get(); }
    TViewStyle ViewStyle() const { return viewStyle_; }
    void SetViewStyle(TViewStyle style) { viewStyle_ = style; }
    bool RowSelect() const { return rowSelect_; }
    void SetRowSelect(bool on);
    bool MultiSelect() const { return multiSelect_; }
    void SetMultiSelect(bool on);
    bool ReadOnly() const { return true; }
    void SetReadOnly(bool) {}
    bool HideSelection() const { return hideSelection_; }
    void SetHideSelection(bool on) { hideSelection_ = on; }
    TImageList* SmallImages() const { return smallImages_; }
    void SetSmallImages(TImageList* images);

    // The first selected item, or null.
    TListItem* Selected() const;
    int SelCount() const;
    TListItem* ItemFocused() const;
    void SetItemFocused(TListItem* item);
    // Points are in the list's client coordinates.
    TListItem* GetItemAt(int x, int y) const;
    THitTests GetHitTestInfoAt(int x, int y) const;

    // Fires for the item losing the selection (false) and then for the one
    // gaining it (true), whether by the user or by the program.
    TLVSelectItemEvent OnSelectItem;

protected:
    bool WidgetEvent(QObject* watched, QEvent* event) override;

private:
    friend class TListItem;
    friend class TListItems;
    friend class TListColumns;
    friend class TListColumn;
    TListItem* ItemOf(const QTreeWidgetItem* item) const;
    void RemoveItem(TListItem* item);

    std::unique_ptr<TListColumns> columns_;
    std::unique_ptr<TListItems> items_;
    TViewStyle viewStyle_ = vsReport;
    bool rowSelect_ = false;
    bool multiSelect_ = false;
    bool hideSelection_ = true;
    bool quietSelection_ = false;
    TImageList* smallImages_ = nullptr;
};

}  // namespace forms
