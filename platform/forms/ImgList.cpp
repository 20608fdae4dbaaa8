// Lists of same-size pictures: each picture added is scaled to the list's
// size (a mask, or a key colour, makes its pixels transparent), and the Qt
// icons that list views and the tray icon show are made from them on first
// use and made anew after any change.
#include "ImgList.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace forms {

struct TImageList::Icons {
    std::vector<QIcon> icons;
};

TImageList::TImageList(TComponent* owner, int width, int height) : TComponent(owner), width_(width), height_(height) {}

TImageList::~TImageList() = default;

void TImageList::Changed() {
    icons_.reset();
}

void TImageList::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    images_.clear();
    Changed();
}

int TImageList::Add(const TBitmap& image, const TBitmap* mask) {
    QImage img = image.Image().scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (mask && !mask->Empty()) {
        const QImage m = mask->Image().scaled(width_, height_);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                if (qGray(m.pixel(x, y)) > 127) img.setPixel(x, y, 0);
    }
    TBitmap entry;
    entry.SetImage(img);
    images_.push_back(entry);
    Changed();
    return Count() - 1;
}

int TImageList::AddMasked(const TBitmap& image, TColor maskColor) {
    TBitmap keyed(image);
    keyed.MakeTransparent(maskColor);
    return Add(keyed);
}

void TImageList::Delete(int index) {
    if (index >= 0 && index < Count()) images_.erase(images_.begin() + index);
    Changed();
}

void TImageList::Clear() {
    images_.clear();
    Changed();
}

bool TImageList::GetBitmap(int index, TBitmap& out) const {
    if (index < 0 || index >= Count()) return false;
    out = images_[static_cast<size_t>(index)];
    return true;
}

const QImage& TImageList::ImageAt(int index) const {
    static const QImage none;
    if (index < 0 || index >= Count()) return none;
    return images_[static_cast<size_t>(index)].Image();
}

const QIcon& TImageList::IconAt(int index) const {
    static const QIcon none;
    if (index < 0 || index >= Count()) return none;
    if (!icons_) {
        icons_ = std::make_unique<Icons>();
        for (const TBitmap& image : images_) icons_->icons.emplace_back(QPixmap::fromImage(image.Image()));
    }
    return icons_->icons[static_cast<size_t>(index)];
}

}  // namespace forms
