// Panels, pictures and message-loop timers.
#pragma once

#include <cstdint>

#include "Controls.h"

namespace msgloop {
class LoopTimer;
}

namespace forms {

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A container with a bevelled edge and an optional caption in its middle.
class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);

    std::string GetText() const override { return caption_; }
    void SetText(const std::string& text) override;
    TBevelCut BevelOuter() const { return bevelOuter_; }
    void SetBevelOuter(TBevelCut bevel);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment alignment);

protected:
    TRect AlignRect() const override;

private:
    std::string caption_;
    TBevelCut bevelOuter_ = bvRaised;
    TAlignment alignment_ = taCenter;
};

// Shows a bitmap: at the top left, centred (Center), scaled to fit
// (Stretch), keeping its proportions (Proportional) and then only shrinking.
class TImage : public TControl {
public:
    explicit TImage(TComponent* owner);

    TBitmap& Picture() { return picture_; }
    // Call after drawing into or loading the picture.
    void PictureChanged();
    bool Center() const { return center_; }
    void SetCenter(bool center);
    bool Stretch() const { return stretch_; }
    void SetStretch(bool stretch);
    bool Proportional() const { return proportional_; }
    void SetProportional(bool proportional);

private:
    TBitmap picture_;
    bool center_ = false;
    bool stretch_ = false;
    bool proportional_ = false;
};

// A timer of the message loop of the thread that creates it: it fires only
// while that thread runs its loop (inside Qt's loop and every modal loop).
// Enabled from creation, interval 1000 ms; changing either restarts the
// period; an interval of 0 stops it.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    uint32_t Interval() const { return interval_; }
    void SetInterval(uint32_t ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);

    TNotifyEvent OnTimer;

private:
    msgloop::LoopTimer* timer_;
    uint32_t interval_ = 1000;
    bool enabled_ = true;
};

}  // namespace forms
