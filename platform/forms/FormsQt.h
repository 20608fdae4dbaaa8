// Inside the form library: the Qt side of its classes. Not for the windows;
// tests include it to reach the widgets.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

#include <string>

#include "Graphics.h"

class QWidget;

namespace forms {

class TControl;

namespace detail {

// Texts are UTF-8. A byte that starts no valid sequence is taken as Latin-1
// (names written before the windows spoke UTF-8); a sequence cut short at the
// end of a text (a name cut to the width of its field) shows as one
// replacement mark.
// The length of the UTF-8 sequence that a byte starts; 0 when it starts none.
inline size_t Utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 0;
}

inline QString ToQ(const std::string& text) {
    static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are invalid
    static constexpr unsigned char kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = Utf8Length(lead);
        char32_t code = lead & kLeadBits[length];
        size_t n = 1;
        for (; n < length && i + n < text.size(); ++n) {
            const auto next = static_cast<unsigned char>(text[i + n]);
            if ((next & 0xC0) != 0x80) break;
            code = code << 6 | (next & 0x3F);
        }
        if (length > 0 && n == length && code >= kLeast[length] && code <= 0x10FFFF &&
            (code < 0xD800 || code > 0xDFFF)) {
            out.append(QString::fromUcs4(&code, 1));
            i += n;
        } else if (length > 0 && n < length && i + n == text.size()) {
            out.append(QChar(QChar::ReplacementCharacter));
            break;
        } else {
            out.append(QChar(static_cast<char16_t>(lead)));
            ++i;
        }
    }
    return out;
}
inline std::string FromQ(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QColor ToQColor(TColor color);
QFont ToQFont(const TFont& font, const QFont& base);

// Event filter and signal context of one control: it lives exactly as long
// as the control, so no Qt event or signal reaches a control that is gone.
class Bridge : public QObject {
public:
    explicit Bridge(TControl* control) : control_(control) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TControl* control_;
};

// Makes sure a QApplication exists (creating one when the process has none).
void EnsureQtApplication();

// Installs the bridge between our message loop and Qt's event loop on the
// calling thread, once a QApplication exists.
void EnsureLoopPump();

}  // namespace detail
}  // namespace forms

namespace forms::detail {

// The control whose widget this is, or null.
TControl* ControlOf(const QWidget* widget);

}  // namespace forms::detail
