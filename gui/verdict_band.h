#pragma once

#include <functional>

#include <wx/containr.h>
#include <wx/infobar.h>

#include "verdict_marks.h"

class wxStaticBitmap;
class wxStaticText;

/// The band above the pages: the verdict of the check shown, whole and
/// wrapped to the window's width, with its mark and a button that shows the
/// Diagnosis page. It is the toolkit's info bar, drawn by the toolkit itself
/// on every platform; screen readers are told it is an info bar, and read it
/// out each time it is shown anew. Tab goes to its button, not to the band.
class VerdictBand : public wxNavigationEnabled<wxInfoBarGeneric> {
public:
    VerdictBand(wxWindow* parent, std::function<void()> showDiagnosis);

    /// Shows `text` with `mark` (none for a neutral note). With `announce`
    /// the band is shown anew, so that screen readers read it out.
    void show(const wxString& text, VerdictMark mark, bool announce);

    wxString text() const { return m_message; }
    VerdictMark mark() const { return m_mark; }
    /// The Diagnosis button.
    wxWindow* diagnosisButton() const { return m_diagnosisButton; }

    /// Takes the theme's colours again (after the desktop's theme changed).
    void applyThemeColours();

private:
    void wrapText(bool force);

    wxString m_message;
    VerdictMark m_mark = VerdictMark::None;
    wxStaticBitmap* m_icon = nullptr;
    wxStaticText* m_label = nullptr;
    wxWindow* m_diagnosisButton = nullptr;
    int m_wrappedWidth = -1;
};
