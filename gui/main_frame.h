#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/grid.h>

#include "velkor/certificate_info.h"
#include "velkor/ssl_checker.h"
#include "worker_tracker.h"

class wxButton;
class wxDialog;
class wxNotebook;
class wxTextCtrl;

/// Posted by a check's worker thread to the frame when the check has ended.
extern const wxEventType CHECK_COMPLETE_EVENT;

/// The main window: the input row, the five result pages and the check engine.
class MainFrame : public wxFrame {
public:
    explicit MainFrame(const wxString& title);
    ~MainFrame() override;

private:
    friend struct MainFrameTestAccess;

    void OnCheckCertificate(wxCommandEvent& event);
    void OnCheckComplete(wxCommandEvent& event);
    void startCheck(const std::string& host, int port);

    void displayCertificateInfo(const CertificateInfo& cert);
    void displayCertificateChain(const CertificateChain& chain);
    void displayOcspInfo(const CertificateInfo& cert);
    void displaySslTrace(const std::vector<std::string>& trace);

    void OnChainCellDoubleClick(wxGridEvent& event);

    // The verdict of the last check beside the status, with its whole diagnosis.
    void setUpVerdictField();
    void showVerdict(const CheckDiagnosis& diagnosis);
    void clearVerdict();
    void OnStatusBarClick(wxMouseEvent& event);
    void showDiagnosis();

    CertificateChain m_currentChain;
    bool m_checkSuccess;
    std::mutex m_resultMutex;
    wxTextCtrl* m_hostInput = nullptr;
    wxTextCtrl* m_portInput = nullptr;
    wxButton* m_checkButton = nullptr;
    wxNotebook* m_notebook = nullptr;
    wxTextCtrl* m_detailsText = nullptr;
    wxGrid* m_chainGrid = nullptr;
    wxTextCtrl* m_ocspText = nullptr;
    wxTextCtrl* m_traceText = nullptr;
    wxTextCtrl* m_aboutText = nullptr;
    std::unique_ptr<SSLChecker> m_sslChecker;

    // GUI thread only: a check has started and its completion is not handled yet.
    bool m_checkRunning = false;
    // GUI thread only: the whole diagnosis of the last finished check, and its window.
    wxString m_diagnosisText;
    wxDialog* m_diagnosisDialog = nullptr;
    std::shared_ptr<WorkerTracker> m_workers = std::make_shared<WorkerTracker>();

    wxDECLARE_EVENT_TABLE();
};
