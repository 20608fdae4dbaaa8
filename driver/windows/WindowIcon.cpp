// The icon of the library's windows, a stepper motor seen from the front,
// drawn on a 32x32 canvas whose fuchsia background becomes transparent.
#include "WindowIcon.h"

using namespace forms;

TBitmap MotorIcon() {
    TBitmap icon(32, 32);
    TCanvas* c = icon.Canvas();
    c->Brush.Color = clFuchsia;
    c->FillRect({0, 0, 32, 32});
    c->Pen.Color = clBlack;
    c->Brush.Color = clGray;
    c->Rectangle(3, 3, 29, 29);
    c->Brush.Color = clSilver;
    c->Ellipse(8, 8, 24, 24);
    c->Brush.Color = clBlack;
    for (const TPoint& hole : {TPoint{6, 6}, TPoint{26, 6}, TPoint{6, 26}, TPoint{26, 26}})
        c->Ellipse(hole.X - 2, hole.Y - 2, hole.X + 2, hole.Y + 2);
    c->Brush.Color = clWhite;
    c->Ellipse(13, 13, 19, 19);
    icon.MakeTransparent(clFuchsia);
    return icon;
}
