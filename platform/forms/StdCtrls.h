// Labels, edits, buttons, check boxes, radio buttons, drop-down lists and
// group boxes.
#pragma once

#include <memory>
#include <vector>

#include "Controls.h"

namespace forms {

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment alignment);
    // While set (the default), the label takes the size of its text; an
    // aligned label keeps the width its alignment gives it.
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool autoSize);

protected:
    bool WidgetEvent(QObject* watched, QEvent* event) override;

private:
    void AdjustSize();
    TAlignment alignment_ = taLeftJustify;
    bool autoSize_ = true;
};

// A one-line edit. OnChange fires whenever the text changes, typed or set
// by the program; OnExit when the focus moves to another control.
class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
    // The most bytes (UTF-8) that can be typed (0: no limit); a longer text
    // set by the program stays whole.
    int MaxLength() const { return maxLength_; }
    void SetMaxLength(int length);
    bool ReadOnly() const;
    void SetReadOnly(bool readOnly);
    void SelectAll();

    TNotifyEvent OnChange;

private:
    int maxLength_ = 0;
    std::string set_;  // as the program set it: what the edit shows may differ (see ToQ)
};

// A push button. A click sets the form's modal result to the button's, then
// runs OnClick. Enter clicks the default button (or the focused button),
// Escape the cancel button.
class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
    bool Default() const { return default_; }
    void SetDefault(bool isDefault);
    bool Cancel() const { return cancel_; }
    void SetCancel(bool isCancel) { cancel_ = isCancel; }
    int ModalResult() const { return modalResult_; }
    void SetModalResult(int result) { modalResult_ = result; }
    void Click();

private:
    bool default_ = false;
    bool cancel_ = false;
    int modalResult_ = 0;
};

// A check box. OnClick fires whenever Checked changes, by a click or by the
// program. With Alignment taLeftJustify the caption stands left of the box.
class TCheckBox : public TWinControl {
public:
    explicit TCheckBox(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
    bool Checked() const;
    void SetChecked(bool checked);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment alignment);

private:
    TAlignment alignment_ = taRightJustify;
};

// A radio button. The radio buttons of one parent are one group: at most
// one of them is checked, and the group is one tab stop, its checked button
// or, while none is checked, its first enabled one. The arrow keys move to
// the group's next (Right, Down) or previous (Left, Up) enabled button in tab
// order, round the end, and check it. OnClick fires when it becomes checked,
// by a click, a key or the program.
class TRadioButton : public TWinControl {
public:
    explicit TRadioButton(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
    bool Checked() const;
    void SetChecked(bool checked);
    void SetParent(TWinControl* parent) override;
    void SetEnabled(bool enabled) override;
    void SetVisible(bool visible) override;

protected:
    bool WidgetEvent(QObject* watched, QEvent* event) override;

private:
    // The radio buttons of the parent, in tab order.
    static std::vector<TRadioButton*> Group(const TWinControl* parent);
    static void UpdateTabStop(const TWinControl* parent);
    bool Selectable() const { return Enabled() && Visible(); }
    void TurnSiblingsOff();
};

// A drop-down list without typing. OnChange fires when the user picks an
// entry, not when the program sets ItemIndex.
class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* owner);
    ~TComboBox() override;

    TStrings* Items() { return items_.get(); }
    int ItemIndex() const;
    void SetItemIndex(int index);
    std::string GetText() const override;
    void SetText(const std::string& text) override;  // selects the entry with that text

    TNotifyEvent OnChange;

private:
    std::unique_ptr<TStrings> items_;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* owner);

    std::string GetText() const override;
    void SetText(const std::string& text) override;
};

}  // namespace forms
