// Lists of same-size pictures referred to by index, as list views and the
// tray icon use them.
#pragma once

#include <vector>

#include "Controls.h"

class QImage;

namespace forms {

class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* owner, int width = 16, int height = 16);

    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetSize(int width, int height);  // clears the list
    int Count() const { return static_cast<int>(images_.size()); }

    // Appends the picture scaled to the list's size; a mask (black opaque,
    // white see-through) may be given. Returns its index.
    int Add(const TBitmap& image, const TBitmap* mask = nullptr);
    // Appends the picture with the pixels of maskColor see-through.
    int AddMasked(const TBitmap& image, TColor maskColor);
    void Delete(int index);
    void Clear();
    bool GetBitmap(int index, TBitmap& out) const;

    // An empty image for an index out of range.
    const QImage& ImageAt(int index) const;

private:
    int width_;
    int height_;
    std::vector<TBitmap> images_;
};

}  // namespace forms
