// Colours, fonts, bitmaps with a canvas to draw on, and image lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QImage;

namespace forms {

// 0x00BBGGRR, or a system colour (0xFF0000nn).
using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clWindow = static_cast<TColor>(0xFF000005u);
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008u);
constexpr TColor clHighlight = static_cast<TColor>(0xFF00000Du);
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000Fu);
constexpr TColor clBtnShadow = static_cast<TColor>(0xFF000010u);
constexpr TColor clGrayText = static_cast<TColor>(0xFF000011u);
constexpr TColor clBtnText = static_cast<TColor>(0xFF000012u);
constexpr TColor clBtnHighlight = static_cast<TColor>(0xFF000014u);

// The RGB value of a colour (system colours from the current palette).
uint32_t ColorToRGB(TColor color);

struct TPoint {
    int X = 0;
    int Y = 0;
};

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

// A font description. Height in pixels: negative is the character height
// (the usual form), positive the cell height; Size in points. The control
// that owns the font applies every change.
class TFont {
public:
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name);
    int Height() const { return height_; }
    void SetHeight(int height);
    int Size() const;
    void SetSize(int points);
    unsigned Style() const { return style_; }
    void SetStyle(unsigned style);
    TColor Color() const { return color_; }
    void SetColor(TColor color);

    std::function<void()> OnChange;

private:
    void Changed();

    std::string name_ = "MS Sans Serif";
    int height_ = -11;
    unsigned style_ = 0;
    TColor color_ = clWindowText;
};

// Pixel canvas of a bitmap. Pen and brush are plain settings read by each
// drawing call; rectangles and ellipses take the bounding box with the
// right and bottom edges excluded.
class TCanvas {
public:
    struct TPen {
        TColor Color = clBlack;
        int Width = 1;
    };
    enum TBrushStyle { bsSolid, bsClear };
    struct TBrush {
        TColor Color = clWhite;
        TBrushStyle Style = bsSolid;
    };

    TPen Pen;
    TBrush Brush;
    TColor FontColor = clBlack;
    int FontHeight = -11;
    unsigned FontStyle = 0;

    void FillRect(const TRect& rect);
    void Rectangle(int x1, int y1, int x2, int y2);
    void Ellipse(int x1, int y1, int x2, int y2);
    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void Polygon(const std::vector<TPoint>& points);
    void TextOut(int x, int y, const std::string& text);
    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor color);

private:
    friend class TBitmap;
    explicit TCanvas(QImage* image) : image_(image) {}
    QImage* image_;
    TPoint penPos_;
};

class TBitmap {
public:
    TBitmap();
    TBitmap(int width, int height);
    ~TBitmap();
    TBitmap(const TBitmap& other);
    TBitmap& operator=(const TBitmap& other);

    int Width() const;
    int Height() const;
    void SetSize(int width, int height);  // cleared to white
    bool Empty() const;
    TCanvas* Canvas() { return &canvas_; }

    // false when the file cannot be read as a picture.
    bool LoadFromFile(const std::string& path);
    bool SaveToFile(const std::string& path) const;  // format by extension

    // Pixels of exactly this colour become see-through.
    void MakeTransparent(TColor color);

    const QImage& Image() const { return *image_; }
    void SetImage(const QImage& image);

private:
    QImage* image_;
    TCanvas canvas_;
};

}  // namespace forms
