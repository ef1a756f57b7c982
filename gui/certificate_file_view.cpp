// Certificate files in the window: Ctrl+O, a file dropped on the window, and
// `velkor FILE`. The certificates are read on the check's worker, as a
// server's would be, and shown on the same pages.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/textctrl.h>

#include "main_frame.h"
#include "message_box.h"
#include "velkor/certificate_file.h"
#include "velkor/debug_log.h"
#include "velkor/host_input.h"
#include "wx_strings.h"

namespace {

// Reads a whole regular file, bounded; empty `why` when it worked. Only
// regular files: a pipe or a device could keep the window waiting.
std::string readRegularFile(const std::filesystem::path& path, std::string& why) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        why = error.message();
        return {};
    }
    if (std::filesystem::is_directory(status)) {
        why = "is a directory";
        return {};
    }
    if (!std::filesystem::is_regular_file(status)) {
        why = "is not a regular file";
        return {};
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxCertificateFileBytes) {
        why = "larger than " + std::to_string(kMaxCertificateFileBytes >> 20) + " MiB";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be opened";
        return {};
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) why = "could not be read";
    return bytes;
}

// A file name as the system spells it: wide on Windows, bytes elsewhere.
std::filesystem::path systemPath(const wxString& path) {
#ifdef _WIN32
    return std::filesystem::path(path.ToStdWstring());
#else
    return std::filesystem::path(path.fn_str().data());
#endif
}

// Which argument names a file: one that exists, or one written as a path.
bool namesAFile(const wxString& target) {
    if (target.Contains("://")) return false;
    if (wxFileName::FileExists(target)) return true;
    if (target.Contains("/") || target.Contains(wxString(wxFileName::GetPathSeparator()))) return true;
    static const char* const kExtensions[] = {"pem", "crt", "cer", "der", "p7b", "p7c", "p7"};
    const wxString extension = wxFileName(target).GetExt().Lower();
    for (const char* known : kExtensions)
        if (extension == known) return true;
    return false;
}

// Files dropped anywhere on the window; the first is opened.
class CertificateFileDrop : public wxFileDropTarget {
public:
    explicit CertificateFileDrop(MainFrame* frame) : m_frame(frame) {}
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override {
        if (files.empty()) return false;
        // Opened once the drop is over, not inside the toolkit's drag handling.
        const wxString path = files[0];
        MainFrame* frame = m_frame;
        frame->CallAfter([frame, path] { frame->openCertificateFile(path); });
        return true;
    }

private:
    MainFrame* m_frame;
};

}  // namespace

void MainFrame::openCertificateFile(const wxString& path) {
    if (m_checkRunning) {
        SetStatusText("Checking certificate... please wait for the running check to finish");
        return;
    }
    std::string why;
    std::string bytes = readRegularFile(systemPath(path), why);
    if (!why.empty()) {
        showMessageBox(path + ": " + fromUtf8(why), "Error", wxOK | wxICON_ERROR);
        return;
    }
    // The Host field names no server the file came from: the last server
    // goes, a host typed since stays.
    if (!m_hostTextChecked.empty() && m_hostInput->GetValue() == m_hostTextChecked) m_hostInput->ChangeValue("");
    prepareForCheck(wxFileName(path).GetFullName());
    m_fileChecked = path;
    showProgress();
    const std::string name = path.ToStdString(wxConvUTF8);
    // A host typed in the Host field is what the file's chain is judged for,
    // as a check of that server would judge it.
    std::string host;
    const CheckTarget typed = normalizeCheckInput(m_hostInput->GetValue().ToStdString(wxConvUTF8), "443");
    if (typed.error == InputError::None) host = typed.host;
    debugLog("MainFrame: Opening certificate file " + name);
    startWorker("for the file " + name,
                [name, host, bytes = std::move(bytes)](SSLChecker& checker, CertificateChain& chain) {
                    return checker.checkCertificateFile(name, bytes, chain, host);
                });
}

void MainFrame::chooseCertificateFile() {
    if (m_checkRunning) return;
    wxFileDialog dialog(this, "Open certificate file", wxEmptyString, wxEmptyString,
                        "Certificates (*.pem;*.crt;*.cer;*.der;*.p7b;*.p7c)|*.pem;*.crt;*.cer;*.der;*.p7b;*.p7c|"
                        "All files (*)|*",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) openCertificateFile(dialog.GetPath());
}

void MainFrame::setUpFileDrop() {
    // Each control that would take a drop of its own gets the window's.
    SetDropTarget(new CertificateFileDrop(this));
    for (wxWindow* target : {static_cast<wxWindow*>(m_detailsText), static_cast<wxWindow*>(m_chainGrid->GetGridWindow()),
                             static_cast<wxWindow*>(m_ocspText), static_cast<wxWindow*>(m_traceText),
                             static_cast<wxWindow*>(m_diagnosisText), static_cast<wxWindow*>(m_aboutText)})
        target->SetDropTarget(new CertificateFileDrop(this));
}

void MainFrame::startFromCommandLine(const wxString& target) {
    if (target.empty()) return;
    if (namesAFile(target)) {
        openCertificateFile(target);
        return;
    }
    m_hostInput->ChangeValue(target);
    wxCommandEvent request(wxEVT_BUTTON);
    OnCheckCertificate(request);
}
