#pragma once

#include <wx/bmpbndl.h>
#include <wx/colour.h>

/// How a verdict reads at a glance.
enum class VerdictMark { None, Good, Warning, Bad };

/// Our own drawing of `mark` (a tick in a disc, an exclamation mark in a
/// triangle, a cross in an octagon), `size` pixels square at normal scale,
/// in a colour that stands out against `background`; empty for None.
wxBitmapBundle verdictMarkBitmap(VerdictMark mark, const wxColour& background, int size);

/// The colour the mark is drawn in on `background`.
wxColour verdictMarkColour(VerdictMark mark, const wxColour& background);
