// Everything the window does, without the mouse: Escape, Ctrl+L, Ctrl+O,
// Ctrl+PageDown and Ctrl+PageUp, Return and Tab in the Host field while its
// completions are listed, and Return, Space and the context menu on the
// chain's rows.
#include <fstream>

#include <openssl/pem.h>
#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "completion_list.h"
#include "main_frame.h"
#include "message_box.h"
#include "velkor/openssl_handles.h"
#include "wx_strings.h"

namespace {

enum ChainMenuId { kViewCertificate = wxID_HIGHEST + 1, kCopyPem, kCopyChainPem, kSaveChainPem };

std::string pemOf(X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bool isControl(const wxKeyEvent& event, int key) {
    return event.GetModifiers() == wxMOD_CONTROL && (event.GetKeyCode() == key || event.GetKeyCode() == key + 32);
}

}  // namespace

void MainFrame::setUpKeyboard() {
    Bind(wxEVT_CHAR_HOOK, &MainFrame::OnCharHook, this);
    m_hostInput->Bind(wxEVT_KEY_DOWN, &MainFrame::OnHostKey, this);
    m_chainGrid->Bind(wxEVT_KEY_DOWN, &MainFrame::OnChainKey, this);
    m_chainGrid->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, [this](wxGridEvent& event) {
        m_chainGrid->SetGridCursor(event.GetRow(), event.GetCol());
        showChainMenu(event.GetRow(), event.GetPosition());
    });
}

// Seen before the focused control sees the key.
void MainFrame::OnCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE && m_checkRunning) {
        cancelRunningCheck();
        return;
    }
    if (isControl(event, 'L')) {
        m_hostInput->SetFocus();
        m_hostInput->SelectAll();
        return;
    }
    if (isControl(event, 'O')) {
        chooseCertificateFile();
        return;
    }
    // The pages change from wherever the focus is, not only from their tabs.
    const int key = event.GetKeyCode();
    if (event.GetModifiers() == wxMOD_CONTROL && (key == WXK_PAGEDOWN || key == WXK_NUMPAD_PAGEDOWN ||
                                                  key == WXK_PAGEUP || key == WXK_NUMPAD_PAGEUP)) {
        m_notebook->AdvanceSelection(key == WXK_PAGEDOWN || key == WXK_NUMPAD_PAGEDOWN);
        return;
    }
    event.Skip();
}

// The Host field's list of completions takes Return and Tab for itself: it
// picks the highlighted completion on Return (or none), and on Tab it only
// closes, leaving the focus in the field. Both then do what they do
// elsewhere: Return checks what the fields show, Tab moves on.
void MainFrame::OnHostKey(wxKeyEvent& event) {
    event.Skip();
    if (!completionListShown(*m_hostInput)) return;
    const int key = event.GetKeyCode();
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && event.GetModifiers() == wxMOD_NONE) {
        // Once the list has put its choice into the field.
        CallAfter([this] { requestCheck(); });
    } else if (key == WXK_TAB && (event.GetModifiers() == wxMOD_NONE || event.GetModifiers() == wxMOD_SHIFT)) {
        const int direction = event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward;
        CallAfter([this, direction] {
            if (m_hostInput->HasFocus()) m_hostInput->Navigate(direction);
        });
    }
}

// As if Return had been pressed in a field.
void MainFrame::requestCheck() {
    wxCommandEvent request(wxEVT_TEXT_ENTER, m_hostInput->GetId());
    request.SetEventObject(m_hostInput);
    OnCheckCertificate(request);
}

void MainFrame::OnChainKey(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    const int row = m_chainGrid->GetGridCursorRow();
    const bool plain = event.GetModifiers() == wxMOD_NONE;
    if (plain && (key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_SPACE)) {
        if (!m_checkRunning && row >= 0 && row < m_chainGrid->GetNumberRows()) viewCertificate(row);
        return;
    }
    if ((plain && (key == WXK_MENU || key == WXK_WINDOWS_MENU)) || (event.GetModifiers() == wxMOD_SHIFT && key == WXK_F10)) {
        const int col = std::max(0, m_chainGrid->GetGridCursorCol());
        const wxRect cell = m_chainGrid->CellToRect(row, col);
        const wxPoint inGrid = m_chainGrid->GetGridWindow()->GetPosition() +
                               m_chainGrid->CalcScrolledPosition(cell.GetPosition()) + wxPoint(4, cell.height / 2);
        showChainMenu(row, inGrid);
        return;
    }
    event.Skip();
}

void MainFrame::showChainMenu(int row, const wxPoint& where) {
    if (m_checkRunning || row < 0 || row >= m_chainGrid->GetNumberRows()) return;
    wxMenu menu;
    menu.Append(kViewCertificate, "&View certificate");
    menu.Append(kCopyPem, "&Copy as PEM");
    menu.Append(kCopyChainPem, "Copy &whole chain as PEM");
    menu.Append(kSaveChainPem, wxString::FromUTF8("&Save chain as PEM\xE2\x80\xA6"));
    const int chosen = m_chainGrid->GetPopupMenuSelectionFromUser(menu, where);
    const std::vector<X509Handle>& handles = m_sslChecker->certificateHandles();
    switch (chosen) {
    case kViewCertificate: viewCertificate(row); break;
    case kCopyPem:
        if (static_cast<std::size_t>(row) < handles.size()) copyToClipboard(pemOf(handles[row].get()));
        break;
    case kCopyChainPem: {
        std::string chain;
        for (const X509Handle& cert : handles) chain += pemOf(cert.get());
        copyToClipboard(chain);
        break;
    }
    case kSaveChainPem: saveChainAsPem(); break;
    default: break;  // closed without a choice
    }
}

void MainFrame::copyToClipboard(const std::string& text) {
    if (text.empty() || !wxTheClipboard->Open()) {
        showMessageBox("The certificate could not be copied to the clipboard", "Error", wxOK | wxICON_ERROR);
        return;
    }
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
    wxTheClipboard->Close();
}

void MainFrame::saveChainAsPem() {
    std::string chain;
    for (const X509Handle& cert : m_sslChecker->certificateHandles()) chain += pemOf(cert.get());
    if (chain.empty()) return;
    wxString suggested = m_checkLabel;
    suggested.Replace(":", "_");
    suggested.Replace("/", "_");
    wxFileDialog dialog(this, "Save chain as PEM", wxEmptyString, suggested + "-chain.pem",
                        "PEM files (*.pem)|*.pem|All files (*)|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString path = dialog.GetPath();
    std::ofstream out(path.fn_str(), std::ios::binary | std::ios::trunc);
    out << chain;
    out.close();
    if (!out) {
        showMessageBox(path + ": could not be written", "Error", wxOK | wxICON_ERROR);
    }
}
