#pragma once

#include <wx/colour.h>

// Colours that stay readable on whatever theme the desktop uses: each is
// taken from the theme's own background, not fixed.

/// The contrast ratio of two opaque colours as WCAG 2 defines it, from 1 to 21.
double contrastRatio(const wxColour& a, const wxColour& b);

/// `wanted` itself when it reaches `ratio` against `background`; otherwise
/// `wanted` mixed toward white (on a dark background) or black (on a light
/// one) just far enough to reach it.
wxColour readableOn(const wxColour& wanted, const wxColour& background, double ratio);

/// What a coloured text or mark stands for.
enum class Tone { Good, Warning, Bad };

/// The colour of `tone` for text on `background`: at least 4.5:1 (WCAG AA).
wxColour toneColour(Tone tone, const wxColour& background);

/// `base` with `share` (0 to 1) of `tint` mixed in.
wxColour mixColours(const wxColour& base, const wxColour& tint, double share);
