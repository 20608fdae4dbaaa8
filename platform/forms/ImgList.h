// Lists of same-size pictures referred to by index, as list views and the
// tray icon use them.
#pragma once

#include <memory>
#include <vector>

#include "Controls.h"

class QIcon;
class QImage;

namespace forms {

class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* owner, int width = 16, int height = 16);
    ~TImageList() override;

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
    // The picture as an icon, made once for the list's pictures as they now
    // stand, so that the views that show it share one icon and its cached
    // pixmaps. An empty icon for an index out of range.
    const QIcon& IconAt(int index) const;

private:
    void Changed();

    int width_;
    int height_;
    std::vector<TBitmap> images_;
    struct Icons;
    mutable std::unique_ptr<Icons> icons_;
};

}  // namespace forms
