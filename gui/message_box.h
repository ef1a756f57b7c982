#pragma once

#include <functional>

#include <wx/string.h>

/// Every message box of the program goes through here, so that tests can
/// record them instead of blocking on a modal dialog.
using MessageBoxHandler =
    std::function<void(const wxString& message, const wxString& caption, long style)>;

/// Shows a modal message box without a parent window.
void showMessageBox(const wxString& message, const wxString& caption, long style);

/// Replaces how message boxes are shown (empty restores wxMessageBox); returns the previous handler.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);
