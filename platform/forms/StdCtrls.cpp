// Labels, edits, buttons, check boxes, radio buttons, drop-down lists and
// group boxes over their Qt widgets.
//
// The classic controls' ways are kept where the windows rely on them: an
// edit's length limit counts the text's bytes (UTF-8) and bounds only what is
// typed, and a text the program set keeps its bytes even where they are no
// UTF-8, so that it is stored back unchanged; a check box may have its
// caption left of the box; a click only checks a radio button, the buttons
// of one parent are one group, and Tab reaches a group none of whose buttons
// is checked.
#include "StdCtrls.h"

#include <QCheckBox>
#include <QEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QValidator>

#include <algorithm>

#include "Forms.h"
#include "FormsQt.h"

namespace forms {

using detail::FromQ;
using detail::ToQ;

namespace {

Qt::Alignment ToQAlignment(TAlignment a) {
    switch (a) {
    case taCenter: return Qt::AlignHCenter;
    case taRightJustify: return Qt::AlignRight;
    default: return Qt::AlignLeft;
    }
}

// Limits what can be typed, not what the program sets (setText bypasses
// validators), as the classic edit's length limit does. A text already
// longer may still be shortened. The edit's own text has already changed
// when a typed character is validated, so the length before is kept here.
// The length is the text's bytes (UTF-8), as the fields it is stored in count
// it: a character that would not fit whole is not taken.
class LengthLimit : public QValidator {
public:
    LengthLimit(QLineEdit* edit, const int* limit) : QValidator(edit), limit_(limit) {
        QObject::connect(edit, &QLineEdit::textChanged, this,
                         [this](const QString& text) { before_ = text.toUtf8().size(); });
    }
    State validate(QString& input, int&) const override {
        const qsizetype bytes = input.toUtf8().size();
        if (*limit_ > 0 && bytes > *limit_ && bytes > before_) return Invalid;
        return Acceptable;
    }

private:
    const int* limit_;
    qsizetype before_ = 0;
};

// A check box whose caption may stand left of the box, and which toggles on
// a click anywhere on it.
class CheckWidget : public QCheckBox {
public:
    bool leftText = false;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent* event) override {
        if (!leftText) {
            QCheckBox::paintEvent(event);
            return;
        }
        QStylePainter p(this);
        QStyleOptionButton opt;
        initStyleOption(&opt);
        const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
        QStyleOptionButton box = opt;
        box.rect = QRect(width() - indicator.width(), (height() - indicator.height()) / 2, indicator.width(),
                         indicator.height());
        p.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);
        const QRect textRect(0, 0, width() - indicator.width() - 4, height());
        p.drawItemText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, opt.palette, isEnabled(),
                       opt.text, QPalette::WindowText);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = p.fontMetrics().boundingRect(textRect, Qt::AlignLeft | Qt::AlignVCenter, opt.text);
            focus.rect.adjust(-1, 0, 1, 0);
            p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    }
};

// A radio button that a click only checks, never unchecks; the siblings
// are turned off by TRadioButton.
class RadioWidget : public QRadioButton {
protected:
    void nextCheckState() override { setChecked(true); }
};

class ComboItems : public TStrings {
public:
    explicit ComboItems(QComboBox* box) : box_(box) {}
    int Count() const override { return box_->count(); }
    std::string Get(int index) const override {
        Check(index, Count());
        return FromQ(box_->itemText(index));
    }
    void Put(int index, const std::string& text) override {
        Check(index, Count());
        box_->setItemText(index, ToQ(text));
    }
    void Insert(int index, const std::string& text) override {
        Check(index, Count() + 1);
        box_->insertItem(index, ToQ(text));
        // A drop-down list shows nothing until an entry is chosen.
        if (box_->count() == 1) box_->setCurrentIndex(-1);
    }
    void Delete(int index) override {
        Check(index, Count());
        box_->removeItem(index);
    }
    void Clear() override { box_->clear(); }

private:
    static void Check(int index, int limit) {
        if (index < 0 || index >= limit) throw EInvalidOperation("List index out of bounds (" + IntToStr(index) + ")");
    }
    QComboBox* box_;
};

}  // namespace

// ---- TLabel -------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TControl(owner) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetWidget(label);
    SetClicksOnMouseUp(true);
    TControl::SetBounds(0, 0, 0, 0);
}

std::string TLabel::GetText() const {
    return FromQ(static_cast<QLabel*>(Widget())->text());
}

void TLabel::SetText(const std::string& text) {
    static_cast<QLabel*>(Widget())->setText(ToQ(text));
    AdjustSize();
}

void TLabel::SetAlignment(TAlignment alignment) {
    alignment_ = alignment;
    static_cast<QLabel*>(Widget())->setAlignment(ToQAlignment(alignment) | Qt::AlignTop);
}

void TLabel::SetAutoSize(bool autoSize) {
    autoSize_ = autoSize;
    AdjustSize();
}

void TLabel::AdjustSize() {
    if (!autoSize_) return;
    const QFontMetrics fm(Widget()->font());
    const QString text = static_cast<QLabel*>(Widget())->text();
    int w = fm.horizontalAdvance(text);
    int h = fm.height();
    if (Align() == alTop || Align() == alBottom || Align() == alClient) w = Width();
    if (Align() == alLeft || Align() == alRight || Align() == alClient) h = Height();
    SetBounds(Left(), Top(), w, h);
}

bool TLabel::WidgetEvent(QObject* watched, QEvent* event) {
    if (watched == Widget() && event->type() == QEvent::FontChange) AdjustSize();
    return TControl::WidgetEvent(watched, event);
}

// ---- TEdit --------------------------------------------------------------------

TEdit::TEdit(TComponent* owner) : TWinControl(owner) {
    auto* edit = new QLineEdit;
    edit->setValidator(new LengthLimit(edit, &maxLength_));
    SetWidget(edit);
    MakeFocusable(true);
    TControl::SetBounds(0, 0, 121, 21);
    QObject::connect(edit, &QLineEdit::textChanged, Context(), [this] {
        if (OnChange && CanDispatch()) Fire(OnChange, this);
    });
}

// A text left as the program set it keeps its bytes, also those that are no
// UTF-8 (shown as Latin-1 or as a mark), so that it is stored back unchanged.
std::string TEdit::GetText() const {
    const QString shown = static_cast<QLineEdit*>(Widget())->text();
    return shown == ToQ(set_) ? set_ : FromQ(shown);
}

void TEdit::SetText(const std::string& text) {
    set_ = text;
    static_cast<QLineEdit*>(Widget())->setText(ToQ(text));
}

void TEdit::SetMaxLength(int length) {
    maxLength_ = length > 0 ? length : 0;
}

bool TEdit::ReadOnly() const {
    return static_cast<QLineEdit*>(Widget())->isReadOnly();
}

void TEdit::SetReadOnly(bool readOnly) {
    static_cast<QLineEdit*>(Widget())->setReadOnly(readOnly);
}

void TEdit::SelectAll() {
    static_cast<QLineEdit*>(Widget())->selectAll();
}

// ---- TButton ------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TWinControl(owner) {
    auto* button = new QPushButton;
    button->setAutoDefault(false);
    SetWidget(button);
    MakeFocusable(true);
    TControl::SetBounds(0, 0, 75, 25);
    QObject::connect(button, &QPushButton::clicked, Context(), [this] { Click(); });
}

std::string TButton::GetText() const {
    return FromQ(static_cast<QPushButton*>(Widget())->text());
}

void TButton::SetText(const std::string& text) {
    static_cast<QPushButton*>(Widget())->setText(ToQ(text));
}

void TButton::SetDefault(bool isDefault) {
    default_ = isDefault;
    static_cast<QPushButton*>(Widget())->setDefault(isDefault);
}

void TButton::Click() {
    if (!CanDispatch()) return;
    if (TForm* form = ParentForm()) form->SetModalResult(modalResult_);
    Fire(OnClick, this);
}

// ---- TCheckBox ----------------------------------------------------------------

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner) {
    auto* box = new CheckWidget;
    SetWidget(box);
    MakeFocusable(true);
    TControl::SetBounds(0, 0, 97, 17);
    QObject::connect(box, &QCheckBox::toggled, Context(), [this] {
        if (OnClick && CanDispatch()) Fire(OnClick, this);
    });
}

std::string TCheckBox::GetText() const {
    return FromQ(static_cast<QCheckBox*>(Widget())->text());
}

void TCheckBox::SetText(const std::string& text) {
    static_cast<QCheckBox*>(Widget())->setText(ToQ(text));
}

bool TCheckBox::Checked() const {
    return static_cast<QCheckBox*>(Widget())->isChecked();
}

void TCheckBox::SetChecked(bool checked) {
    static_cast<QCheckBox*>(Widget())->setChecked(checked);
}

void TCheckBox::SetAlignment(TAlignment alignment) {
    alignment_ = alignment;
    static_cast<CheckWidget*>(Widget())->leftText = alignment == taLeftJustify;
    Widget()->update();
}

// ---- TRadioButton -------------------------------------------------------------

TRadioButton::TRadioButton(TComponent* owner) : TWinControl(owner) {
    auto* radio = new RadioWidget;
    radio->setAutoExclusive(false);
    SetWidget(radio);
    MakeFocusable(false);
    TControl::SetBounds(0, 0, 113, 17);
    QObject::connect(radio, &QRadioButton::toggled, Context(), [this](bool on) {
        if (on) TurnSiblingsOff();
        UpdateTabStop(Parent());
        if (on && OnClick && CanDispatch()) Fire(OnClick, this);
    });
}

std::string TRadioButton::GetText() const {
    return FromQ(static_cast<QRadioButton*>(Widget())->text());
}

void TRadioButton::SetText(const std::string& text) {
    static_cast<QRadioButton*>(Widget())->setText(ToQ(text));
}

bool TRadioButton::Checked() const {
    return static_cast<QRadioButton*>(Widget())->isChecked();
}

void TRadioButton::SetChecked(bool checked) {
    static_cast<QRadioButton*>(Widget())->setChecked(checked);
}

void TRadioButton::SetParent(TWinControl* parent) {
    TWinControl* old = Parent();
    TWinControl::SetParent(parent);
    UpdateTabStop(old);
    UpdateTabStop(parent);
}

void TRadioButton::SetEnabled(bool enabled) {
    TWinControl::SetEnabled(enabled);
    UpdateTabStop(Parent());
}

void TRadioButton::SetVisible(bool visible) {
    TWinControl::SetVisible(visible);
    UpdateTabStop(Parent());
}

std::vector<TRadioButton*> TRadioButton::Group(const TWinControl* parent) {
    std::vector<TRadioButton*> group;
    if (!parent) return group;
    for (int i = 0; i < parent->ControlCount(); ++i)
        if (auto* radio = dynamic_cast<TRadioButton*>(parent->Controls(i))) group.push_back(radio);
    std::stable_sort(group.begin(), group.end(),
                     [](const TRadioButton* a, const TRadioButton* b) { return a->TabOrder() < b->TabOrder(); });
    return group;
}

// Tab reaches a group whose buttons are all unchecked too.
void TRadioButton::UpdateTabStop(const TWinControl* parent) {
    if (!parent || parent->Destroying()) return;
    const std::vector<TRadioButton*> group = Group(parent);
    TRadioButton* stop = nullptr;
    for (TRadioButton* radio : group)
        if (radio->Checked()) stop = radio;
    for (TRadioButton* radio : group)
        if (!stop && radio->Selectable()) stop = radio;
    for (TRadioButton* radio : group)
        if (radio->TabStop() != (radio == stop)) radio->SetTabStop(radio == stop);
}

bool TRadioButton::WidgetEvent(QObject* watched, QEvent* event) {
    if (watched == Widget() && event->type() == QEvent::KeyPress && CanDispatch()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        const int k = key->key();
        if (plain && (k == Qt::Key_Left || k == Qt::Key_Up || k == Qt::Key_Right || k == Qt::Key_Down)) {
            const std::vector<TRadioButton*> group = Group(Parent());
            const auto here = std::find(group.begin(), group.end(), this);
            const int n = static_cast<int>(group.size());
            const int step = k == Qt::Key_Right || k == Qt::Key_Down ? 1 : n - 1;
            int at = static_cast<int>(here - group.begin());
            for (int tries = 1; tries < n; ++tries) {
                at = (at + step) % n;
                TRadioButton* next = group[static_cast<size_t>(at)];
                if (!next->CanFocus()) continue;
                next->Widget()->setFocus(step == 1 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                next->SetChecked(true);
                break;
            }
            return true;  // the focus stays in the group
        }
    }
    return TWinControl::WidgetEvent(watched, event);
}

void TRadioButton::TurnSiblingsOff() {
    for (TRadioButton* other : Group(Parent()))
        if (other != this && other->Checked()) other->SetChecked(false);
}

// ---- TComboBox ----------------------------------------------------------------

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner) {
    auto* box = new QComboBox;
    box->setEditable(false);
    box->setMaxVisibleItems(8);
    SetWidget(box);
    MakeFocusable(true);
    TControl::SetBounds(0, 0, 145, 21);
    items_ = std::make_unique<ComboItems>(box);
    QObject::connect(box, &QComboBox::activated, Context(), [this] {
        if (OnChange && CanDispatch()) Fire(OnChange, this);
    });
}

TComboBox::~TComboBox() = default;

int TComboBox::ItemIndex() const {
    return static_cast<QComboBox*>(Widget())->currentIndex();
}

void TComboBox::SetItemIndex(int index) {
    auto* box = static_cast<QComboBox*>(Widget());
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

std::string TComboBox::GetText() const {
    return FromQ(static_cast<QComboBox*>(Widget())->currentText());
}

void TComboBox::SetText(const std::string& text) {
    SetItemIndex(items_->IndexOf(text));
}

// ---- TGroupBox ----------------------------------------------------------------

TGroupBox::TGroupBox(TComponent* owner) : TWinControl(owner) {
    SetWidget(new QGroupBox);
    SetClicksOnMouseUp(true);
    TControl::SetBounds(0, 0, 185, 105);
}

std::string TGroupBox::GetText() const {
    return FromQ(static_cast<QGroupBox*>(Widget())->title());
}

void TGroupBox::SetText(const std::string& text) {
    static_cast<QGroupBox*>(Widget())->setTitle(ToQ(text));
}

}  // namespace forms
