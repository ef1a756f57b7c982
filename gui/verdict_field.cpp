// The second status bar field: the verdict of the last check, and a click on
// it for the whole diagnosis. (The bar shows a field's text as its tooltip
// when the field is too narrow, so it cannot carry a tooltip of its own.)
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "wx_strings.h"

namespace {

constexpr int kVerdictField = 1;

}  // namespace

void MainFrame::setUpVerdictField() {
    wxStatusBar* bar = GetStatusBar();
    const int widths[] = {-1, -1};
    bar->SetFieldsCount(2, widths);
    bar->Bind(wxEVT_LEFT_UP, &MainFrame::OnStatusBarClick, this);
    clearVerdict();
}

void MainFrame::clearVerdict() {
    m_diagnosisText.clear();
    SetStatusText(wxEmptyString, kVerdictField);
}

void MainFrame::showVerdict(const CheckDiagnosis& diagnosis) {
    m_diagnosisText = fromUtf8(diagnosisText(diagnosis));
    SetStatusText(fromUtf8(diagnosisVerdict(diagnosis)), kVerdictField);
    if (m_diagnosisDialog && m_diagnosisDialog->IsShown()) showDiagnosis();
}

void MainFrame::OnStatusBarClick(wxMouseEvent& event) {
    event.Skip();
    wxRect field;
    if (!GetStatusBar()->GetFieldRect(kVerdictField, field) || !field.Contains(event.GetPosition())) return;
    if (!m_diagnosisText.empty()) showDiagnosis();
}

void MainFrame::showDiagnosis() {
    // One window, kept and refreshed, that stays open beside the main window.
    if (!m_diagnosisDialog) {
        m_diagnosisDialog = new wxDialog(this, wxID_ANY, "Check Diagnosis", wxDefaultPosition, wxSize(640, 480),
                                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        auto* text = new wxTextCtrl(m_diagnosisDialog, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
        text->SetName("diagnosis");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(text, 1, wxEXPAND | wxALL, 10);
        sizer->Add(m_diagnosisDialog->CreateButtonSizer(wxCLOSE), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
        m_diagnosisDialog->SetSizer(sizer);
        m_diagnosisDialog->SetEscapeId(wxID_CLOSE);
        m_diagnosisDialog->Bind(wxEVT_BUTTON, [dialog = m_diagnosisDialog](wxCommandEvent&) { dialog->Hide(); },
                                wxID_CLOSE);
    }
    auto* text = static_cast<wxTextCtrl*>(m_diagnosisDialog->FindWindow("diagnosis"));
    text->SetValue(m_diagnosisText);
    m_diagnosisDialog->Show();
    m_diagnosisDialog->Raise();
}
