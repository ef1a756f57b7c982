#pragma once

#include <wx/colour.h>

#include "theme_colours.h"

// What a colour on the pages must look like, whatever the theme made of it.

/// Green reads as green: its green channel well above the others.
inline bool isGreen(const wxColour& c) { return c.Green() > c.Red() * 1.3 && c.Green() > c.Blue() * 1.3; }

/// Red reads as red.
inline bool isRed(const wxColour& c) { return c.Red() > c.Green() * 1.5 && c.Red() > c.Blue() * 1.5; }
