#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/timer.h>

#include "check_progress.h"
#include "recent_hosts.h"
#include "velkor/certificate_info.h"
#include "velkor/ssl_checker.h"
#include "velkor/starttls_protocol.h"
#include "verdict_marks.h"
#include "worker_tracker.h"

class wxButton;
class wxNotebook;
class wxTextCtrl;
class VerdictBand;
class VerdictField;

/// Posted by a check's worker thread to the frame when the check has ended.
extern const wxEventType CHECK_COMPLETE_EVENT;

/// The main window: the input row, the result pages, the diagnosis and the check engine.
class MainFrame : public wxFrame {
public:
    explicit MainFrame(const wxString& title);
    ~MainFrame() override;

    /// Starts with what the command line named: a certificate file is opened,
    /// anything else is typed into the Host field and checked.
    void startFromCommandLine(const wxString& target);
    /// Opens a certificate file (PEM, DER, PKCS#7) without any network: the
    /// pages show its certificates as they would a server's.
    void openCertificateFile(const wxString& path);

    /// Field 0 also names the status for screen readers.
    void SetStatusText(const wxString& text, int number = 0) override;

private:
    friend struct MainFrameTestAccess;

    void OnCheckCertificate(wxCommandEvent& event);
    void OnCheckComplete(wxCommandEvent& event);
    void startCheck(const std::string& host, int port);

    void displayCertificateInfo(const CertificateInfo& cert);
    void displayCertificateChain(const CertificateChain& chain);
    void displayOcspInfo(const CertificateInfo& cert);
    void displaySslTrace(const std::vector<std::string>& trace);
    void describeChainForScreenReaders();
    void nameChainCell(int row, int col);

    void OnChainCellDoubleClick(wxGridEvent& event);
    /// Opens the viewer for row `row`; false when it showed nothing (a
    /// message box says why, or the row is outside the chain).
    bool viewCertificate(int row);

    // The work of a check on its worker thread, and what the window does around it.
    void prepareForCheck(const wxString& label);
    void startWorker(const std::string& description, std::function<bool(SSLChecker&, CertificateChain&)> work);
    void finishCheck();
    void cancelRunningCheck();
    void fitMinimumSize();

    // The verdict in the band above the pages and beside the status, the
    // progress while a check runs, and the Diagnosis page.
    void setUpVerdict();
    void judgeResult(const CheckDiagnosis& diagnosis);
    void showResult();
    void presentResult(bool announce);
    void showProgress();
    void clearVerdict();
    void showDiagnosisPage();
    // Whether the result shown still belongs to what the Host and Port fields name.
    void updateStaleness();
    bool fieldsNameShownTarget() const;
    void colourRemainingValidity();
    void colourFailureText();
    void applyThemeColours();

    // Keyboard, the chain's context menu, files.
    void setUpKeyboard();
    void OnCharHook(wxKeyEvent& event);
    void OnHostKey(wxKeyEvent& event);
    void requestCheck();
    void OnChainKey(wxKeyEvent& event);
    void showChainMenu(int row, const wxPoint& where);
    void copyToClipboard(const std::string& text);
    void saveChainAsPem();
    void chooseCertificateFile();
    void setUpFileDrop();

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

    wxButton* m_cancelButton = nullptr;   // shown while a check runs
    wxTextCtrl* m_diagnosisText = nullptr;  // the "Diagnosis" page
    VerdictBand* m_verdictBand = nullptr;   // above the pages
    VerdictField* m_verdict = nullptr;      // beside the status

    // GUI thread only: a check has started and its completion is not handled yet.
    bool m_checkRunning = false;
    // GUI thread only: what the running (or last) check is about.
    wxString m_checkLabel;           // "localhost:8443" or the file's name, for the verdict
    wxString m_rememberOnSuccess;    // the Host field's text to remember; empty for a file
    wxString m_fileChecked;          // the file's path, for a file
    wxString m_hostTextChecked;      // the Host field's text when the last server check started

    // GUI thread only: the result on the pages. A server's is stale once the
    // Host or Port field names another target.
    struct ShownTarget {
        std::string host;
        int port = 0;
        StartTls startTls = StartTls::Auto;
    };
    std::optional<ShownTarget> m_shownTarget;  // none for a file, or before a check
    ShownTarget m_checkTarget;                 // the target of the running (or last) server check
    wxString m_resultText;                     // the verdict of the check just ended: "Trusted"
    wxString m_resultVerdict;                  // "localhost:8443: Trusted"; empty when nothing is shown
    VerdictMark m_resultMark = VerdictMark::None;
    bool m_resultStale = false;
    // The remaining validity on the Details page, coloured by the verdict.
    long m_validityStart = -1;
    long m_validityEnd = -1;
    bool m_validityExpired = false;
    bool m_cancelRequested = false;
    SSLChecker::CheckId m_runningCheck = 0;
    std::chrono::steady_clock::time_point m_checkStarted;
    std::shared_ptr<CheckProgressState> m_progress = std::make_shared<CheckProgressState>();
    wxTimer m_progressTimer;
    RecentHosts m_recentHosts;

    std::shared_ptr<WorkerTracker> m_workers = std::make_shared<WorkerTracker>();

    wxDECLARE_EVENT_TABLE();
};
