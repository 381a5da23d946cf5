#pragma once

#include <QImage>

namespace kit {

enum class Glyph { Play, Pause, Stop, GoStart, GoBack, GoForward, GoEnd, Open, Save, Help };

// The toolbar's glyphs, drawn by us. Transport glyphs are two-image (32 x 16: black symbol,
// then grey symbol); Open, Save and Help are one-image 16 x 16 in the 16-colour palette.
// The background is transparent.
QImage MakeGlyph(Glyph glyph);
int GlyphImageCount(Glyph glyph);

} // namespace kit
