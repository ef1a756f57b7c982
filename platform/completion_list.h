#pragma once

class wxTextCtrl;

/// Whether the list of completions under `field` is open. While it is, the
/// list takes Return and Tab for itself: Return picks the highlighted
/// completion (or none) and Tab only closes the list.
bool completionListShown(const wxTextCtrl& field);
