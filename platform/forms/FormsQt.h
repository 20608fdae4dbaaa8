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

// Texts cross as one byte per character, as the system's records hold them.
inline QString ToQ(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string FromQ(const QString& text) {
    const QByteArray bytes = text.toLatin1();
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
