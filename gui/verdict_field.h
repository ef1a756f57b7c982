#pragma once

#include <functional>

#include <wx/panel.h>

class wxStaticBitmap;
class wxStaticText;
class wxStatusBar;

/// How a verdict reads at a glance.
enum class VerdictMark { None, Good, Warning, Bad };

/// The status bar's second field: a stock mark and the verdict's text (a
/// label, so screen readers read it too). It follows the field's place as the
/// bar is resized; a click on it runs the given action.
class VerdictField : public wxPanel {
public:
    VerdictField(wxStatusBar* bar, int field, std::function<void()> onClick);

    void show(const wxString& text, VerdictMark mark);
    wxString text() const;
    VerdictMark mark() const { return m_mark; }

private:
    void place();

    wxStatusBar* m_bar;
    int m_field;
    VerdictMark m_mark = VerdictMark::None;
    wxStaticBitmap* m_icon = nullptr;
    wxStaticText* m_label = nullptr;
};
