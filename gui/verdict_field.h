#pragma once

#include <functional>

#include <wx/panel.h>

#include "verdict_marks.h"

class wxStaticBitmap;
class wxStaticText;
class wxStatusBar;

/// The status bar's second field: the verdict's short form with its mark,
/// or the progress of a running check, as a label screen readers read too.
/// It follows the field's place as the bar is resized; a click on it runs
/// the given action. It takes no focus: the band above the pages carries
/// the same verdict and a button for the keyboard.
class VerdictField : public wxPanel {
public:
    VerdictField(wxStatusBar* bar, int field, std::function<void()> onClick);

    void show(const wxString& text, VerdictMark mark);
    wxString text() const;
    VerdictMark mark() const { return m_mark; }
    /// Takes the theme's colours again (after the desktop's theme changed).
    void applyThemeColours();

    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

private:
    void place();

    wxStatusBar* m_bar;
    int m_field;
    VerdictMark m_mark = VerdictMark::None;
    wxStaticBitmap* m_icon = nullptr;
    wxStaticText* m_label = nullptr;
};
