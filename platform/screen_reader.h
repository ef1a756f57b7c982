#pragma once

#include <wx/string.h>

class wxWindow;

// What a screen reader learns of windows the toolkit draws itself (the
// status bar, the grid, the verdict band), told through the desktop's
// accessibility interface.

/// The kind of object a screen reader is told a window is.
enum class AccessibleRole { InfoBar, StatusBar };

/// Presents `window` as a `role`. An info bar that is shown is read out at
/// once, whatever has the focus.
void setAccessibleRole(wxWindow& window, AccessibleRole role);

/// The name a screen reader reads for `window` (spoken again when it changes
/// while the window has the focus).
void setAccessibleName(wxWindow& window, const wxString& name);

/// The longer text a screen reader offers after the name.
void setAccessibleDescription(wxWindow& window, const wxString& description);
