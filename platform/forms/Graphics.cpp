// Colours, fonts, canvases and bitmaps over QColor, QFont, QPainter and
// QImage.
//
// A TColor is a classic colour word: 0x00BBGGRR, or a system colour (top byte
// 0xFF) taken from the application's palette. A font's negative height is
// the characters' pixel height, a positive one the cell's; its size is in
// points at 96 pixels per inch, as the designed forms assume. The classic
// dialog fonts, rarely installed here, become a narrow sans serif that keeps
// the designed layouts. A canvas paints on its bitmap's image, with the pen
// and brush set anew for each call.
#include "Graphics.h"

#include <QBitmap>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include "FormsQt.h"

namespace forms {

namespace detail {

QColor ToQColor(TColor color) {
    const uint32_t c = static_cast<uint32_t>(color);
    if ((c & 0xFF000000u) == 0xFF000000u) {
        const QPalette palette = QGuiApplication::palette();
        switch (c & 0xFFu) {
        case 0x05: return palette.color(QPalette::Base);
        case 0x08: return palette.color(QPalette::Text);
        case 0x0D: return palette.color(QPalette::Highlight);
        case 0x0F: return palette.color(QPalette::Button);
        case 0x10: return palette.color(QPalette::Dark);
        case 0x11: return palette.color(QPalette::Disabled, QPalette::WindowText);
        case 0x12: return palette.color(QPalette::ButtonText);
        case 0x14: return palette.color(QPalette::Light);
        default: return palette.color(QPalette::Window);
        }
    }
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

// "MS Sans Serif" and its like are rarely installed here: a narrow sans
// serif keeps the designed layouts, whose captions were measured with it.
QFont ToQFont(const TFont& font, const QFont& base) {
    QFont f(base);
    const QString name = ToQ(font.Name());
    if (name == "MS Sans Serif" || name == "Microsoft Sans Serif" || name == "Tahoma") {
        f.setFamilies({name, "Liberation Sans Narrow", "Arial Narrow", "DejaVu Sans Condensed", "DejaVu Sans"});
        f.setStretch(QFont::SemiCondensed);
    } else {
        f.setFamily(name);
    }
    if (font.Height() != 0)
        f.setPixelSize(font.Height() < 0 ? -font.Height() : font.Height() * 4 / 5 + 1);
    f.setBold((font.Style() & fsBold) != 0);
    f.setItalic((font.Style() & fsItalic) != 0);
    f.setUnderline((font.Style() & fsUnderline) != 0);
    f.setStrikeOut((font.Style() & fsStrikeOut) != 0);
    return f;
}

}  // namespace detail

using detail::ToQColor;

uint32_t ColorToRGB(TColor color) {
    const QColor c = ToQColor(color);
    return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
           (static_cast<uint32_t>(c.blue()) << 16);
}

// ---- TFont -------------------------------------------------------------------

void TFont::SetName(const std::string& name) {
    name_ = name;
    Changed();
}

void TFont::SetHeight(int height) {
    height_ = height;
    Changed();
}

// Points at 96 pixels per inch, as the designed forms assume.
int TFont::Size() const {
    const int h = height_ < 0 ? -height_ : height_;
    return (h * 72 + 48) / 96;
}

void TFont::SetSize(int points) {
    height_ = -((points * 96 + 36) / 72);
    Changed();
}

void TFont::SetStyle(unsigned style) {
    style_ = style;
    Changed();
}

void TFont::SetColor(TColor color) {
    color_ = color;
    Changed();
}

void TFont::Changed() {
    if (OnChange) OnChange();
}

// ---- TCanvas -----------------------------------------------------------------

namespace {

void PreparePainter(QPainter& p, const TCanvas::TPen& pen, const TCanvas::TBrush& brush) {
    if (pen.Width <= 0)
        p.setPen(Qt::NoPen);
    else
        p.setPen(QPen(ToQColor(pen.Color), pen.Width));
    if (brush.Style == TCanvas::bsClear)
        p.setBrush(Qt::NoBrush);
    else
        p.setBrush(ToQColor(brush.Color));
}

}  // namespace

void TCanvas::FillRect(const TRect& rect) {
    if (Brush.Style == bsClear) return;
    QPainter p(image_);
    p.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), ToQColor(Brush.Color));
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
    QPainter p(image_);
    PreparePainter(p, Pen, Brush);
    p.drawRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1);
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
    QPainter p(image_);
    p.setRenderHint(QPainter::Antialiasing);
    PreparePainter(p, Pen, Brush);
    p.drawEllipse(QRectF(x1 + 0.5, y1 + 0.5, x2 - x1 - 1, y2 - y1 - 1));
}

void TCanvas::MoveTo(int x, int y) {
    penPos_ = {x, y};
}

void TCanvas::LineTo(int x, int y) {
    QPainter p(image_);
    PreparePainter(p, Pen, Brush);
    p.drawLine(penPos_.X, penPos_.Y, x, y);
    penPos_ = {x, y};
}

void TCanvas::Polygon(const std::vector<TPoint>& points) {
    QPolygon poly;
    for (const TPoint& pt : points) poly << QPoint(pt.X, pt.Y);
    QPainter p(image_);
    p.setRenderHint(QPainter::Antialiasing);
    PreparePainter(p, Pen, Brush);
    p.drawPolygon(poly);
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
    QPainter p(image_);
    TFont font;
    font.SetHeight(FontHeight);
    font.SetStyle(FontStyle);
    p.setFont(detail::ToQFont(font, QFont()));
    p.setPen(ToQColor(FontColor));
    const QFontMetrics fm(p.font());
    p.drawText(x, y + fm.ascent(), detail::ToQ(text));
}

TColor TCanvas::Pixel(int x, int y) const {
    if (!image_->valid(x, y)) return clNone;
    const QRgb c = image_->pixel(x, y);
    return static_cast<TColor>(qRed(c) | (qGreen(c) << 8) | (qBlue(c) << 16));
}

void TCanvas::SetPixel(int x, int y, TColor color) {
    if (image_->valid(x, y)) image_->setPixelColor(x, y, ToQColor(color));
}

// ---- TBitmap -----------------------------------------------------------------

TBitmap::TBitmap() : image_(new QImage), canvas_(image_) {}

TBitmap::TBitmap(int width, int height) : TBitmap() {
    SetSize(width, height);
}

TBitmap::~TBitmap() {
    delete image_;
}

TBitmap::TBitmap(const TBitmap& other) : image_(new QImage(*other.image_)), canvas_(image_) {
    canvas_.Pen = other.canvas_.Pen;
    canvas_.Brush = other.canvas_.Brush;
}

TBitmap& TBitmap::operator=(const TBitmap& other) {
    if (this != &other) *image_ = *other.image_;
    return *this;
}

int TBitmap::Width() const {
    return image_->width();
}

int TBitmap::Height() const {
    return image_->height();
}

void TBitmap::SetSize(int width, int height) {
    *image_ = QImage(width > 0 ? width : 0, height > 0 ? height : 0, QImage::Format_ARGB32);
    image_->fill(Qt::white);
}

bool TBitmap::Empty() const {
    return image_->isNull();
}

bool TBitmap::LoadFromFile(const std::string& path) {
    QImage loaded;
    if (!loaded.load(QString::fromLocal8Bit(path.c_str()))) return false;
    *image_ = loaded.convertToFormat(QImage::Format_ARGB32);
    return true;
}

bool TBitmap::SaveToFile(const std::string& path) const {
    return image_->save(QString::fromLocal8Bit(path.c_str()));
}

void TBitmap::MakeTransparent(TColor color) {
    const QRgb key = ToQColor(color).rgb() & 0xFFFFFFu;
    for (int y = 0; y < image_->height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image_->scanLine(y));
        for (int x = 0; x < image_->width(); ++x)
            if ((line[x] & 0xFFFFFFu) == key) line[x] = 0;
    }
}

void TBitmap::SetImage(const QImage& image) {
    *image_ = image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace forms
