#include "ImgList.h"

#include <QImage>

namespace forms {

TImageList::TImageList(TComponent* owner, int width, int height) : TComponent(owner), width_(width), height_(height) {}

void TImageList::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    images_.clear();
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
    return Count() - 1;
}

int TImageList::AddMasked(const TBitmap& image, TColor maskColor) {
    TBitmap keyed(image);
    keyed.MakeTransparent(maskColor);
    return Add(keyed);
}

void TImageList::Delete(int index) {
    if (index >= 0 && index < Count()) images_.erase(images_.begin() + index);
}

void TImageList::Clear() {
    images_.clear();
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

}  // namespace forms
