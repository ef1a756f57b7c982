#include "main_frame.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textcompleter.h>
#include <wx/textctrl.h>

#include "about_text.h"
#include "app_icon.h"
#include "screen_reader.h"
#include "verdict_band.h"
#include "verdict_field.h"
#include "velkor/debug_log.h"
#include "velkor/page_text.h"

const wxEventType CHECK_COMPLETE_EVENT = wxNewEventType();

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(wxID_ANY, MainFrame::OnCheckCertificate)
    EVT_TEXT_ENTER(wxID_ANY, MainFrame::OnCheckCertificate)
    EVT_COMMAND(wxID_ANY, CHECK_COMPLETE_EVENT, MainFrame::OnCheckComplete)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

constexpr long kPanelStyle = wxTAB_TRAVERSAL | wxNO_BORDER;
constexpr long kPageTextStyle = wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH;
// A page's text stays tall enough for this many lines when the window is made small.
constexpr int kPageTextLines = 5;

// A notebook page holding one control that fills it.
wxPanel* newPage(wxNotebook* notebook) {
    return new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle);
}

void placeOnPage(wxPanel* page, wxWindow* control) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(control, 1, wxEXPAND | wxALL, 5);
    page->SetSizer(sizer);
}

wxTextCtrl* newPageText(wxPanel* page) {
    return new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, kPageTextStyle);
}

}  // namespace

MainFrame::MainFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(800, 600), wxDEFAULT_FRAME_STYLE),
      m_sslChecker(std::make_unique<SSLChecker>()) {
    debugLog("MainFrame: Constructor called");
    // CRLs are kept between runs, as velkor-cli keeps them.
    RevocationSettings revocation;
    revocation.diskCache = true;
    m_sslChecker->setRevocation(revocation);

    wxIconBundle icons = loadAppIcon();
    if (!icons.IsEmpty()) SetIcons(icons);

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle);

    // Each label's mnemonic (Alt+H, Alt+P) moves to the field after it; Alt+C presses the button.
    auto* inputRow = new wxBoxSizer(wxHORIZONTAL);
    inputRow->Add(new wxStaticText(mainPanel, wxID_ANY, "&Host:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    m_hostInput = new wxTextCtrl(mainPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxTE_PROCESS_ENTER);
    inputRow->Add(m_hostInput, 1, wxRIGHT, 10);
    inputRow->Add(new wxStaticText(mainPanel, wxID_ANY, "&Port:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    m_portInput = new wxTextCtrl(mainPanel, wxID_ANY, "443", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    inputRow->Add(m_portInput, 0, wxRIGHT, 10);
    m_checkButton = new wxButton(mainPanel, wxID_ANY, "&Check Certificate");
    inputRow->Add(m_checkButton, 0, 0, 0);
    // Only while a check runs, after the disabled check button: Tab reaches
    // it. Its place is kept while it is hidden, so the row never moves.
    m_cancelButton = new wxButton(mainPanel, wxID_CANCEL, "Cancel");
    m_cancelButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { cancelRunningCheck(); });
    inputRow->Add(m_cancelButton, 0, wxLEFT | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);

    // The verdict where the eye goes first, above the pages; shown from the first check on.
    m_verdictBand = new VerdictBand(mainPanel, [this] { showDiagnosisPage(); });

    m_notebook = new wxNotebook(mainPanel, wxID_ANY);

    wxPanel* detailsPage = newPage(m_notebook);
    m_detailsText = newPageText(detailsPage);
    placeOnPage(detailsPage, m_detailsText);

    wxPanel* chainPage = newPage(m_notebook);
    m_chainGrid = new wxGrid(chainPage, wxID_ANY);
    m_chainGrid->CreateGrid(0, 4, wxGrid::wxGridSelectCells);
    for (std::size_t column = 0; column < chainColumnTitles().size(); ++column)
        m_chainGrid->SetColLabelValue(static_cast<int>(column), chainColumnTitles()[column]);
    m_chainGrid->EnableEditing(false);
    // The Position column numbers the rows; a second count beside it would disagree with it.
    m_chainGrid->SetRowLabelSize(0);
    m_chainGrid->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &MainFrame::OnChainCellDoubleClick, this);
    m_chainGrid->AutoSizeColumns(true);
    placeOnPage(chainPage, m_chainGrid);

    wxPanel* ocspPage = newPage(m_notebook);
    m_ocspText = newPageText(ocspPage);
    placeOnPage(ocspPage, m_ocspText);

    wxPanel* tracePage = newPage(m_notebook);
    m_traceText = newPageText(tracePage);
    placeOnPage(tracePage, m_traceText);

    wxPanel* diagnosisPage = newPage(m_notebook);
    m_diagnosisText = newPageText(diagnosisPage);
    placeOnPage(diagnosisPage, m_diagnosisText);

    wxPanel* aboutPage = newPage(m_notebook);
    m_aboutText = newPageText(aboutPage);
    m_aboutText->SetValue(buildAboutText());
    placeOnPage(aboutPage, m_aboutText);

    m_notebook->AddPage(detailsPage, "Certificate Details");
    m_notebook->AddPage(chainPage, "Certificate Chain");
    m_notebook->AddPage(ocspPage, "OCSP Status");
    m_notebook->AddPage(tracePage, "SSL Trace");
    m_notebook->AddPage(diagnosisPage, "Diagnosis");
    m_notebook->AddPage(aboutPage, "About");

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(inputRow, 0, wxEXPAND | wxALL, 10);
    mainSizer->Add(new wxStaticLine(mainPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
                   wxEXPAND | wxLEFT | wxRIGHT, 10);
    mainSizer->Add(m_verdictBand, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    mainSizer->Add(m_notebook, 1, wxEXPAND | wxALL, 10);
    mainPanel->SetSizer(mainSizer);

    CreateStatusBar();
    setAccessibleRole(*GetStatusBar(), AccessibleRole::StatusBar);
    SetStatusText("Ready");
    setUpVerdict();

    // GTK first allocates a notebook page with its controls still at their
    // creation sizes, before the page's sizer has run; the About text, which
    // already scrolls, then gets a scroll bar shorter than its minimum. So the
    // pages get their size, and their layout, as soon as the notebook has its own.
    m_notebook->Bind(wxEVT_SIZE, [notebook = m_notebook](wxSizeEvent& event) {
        wxSize page = notebook->GetClientSize() - notebook->CalcSizeFromPage(wxSize(0, 0));
        page.IncTo(wxSize(0, 0));
        for (size_t i = 0; i < notebook->GetPageCount(); ++i) notebook->GetPage(i)->SetSize(page);
        event.Skip();
    });
    m_cancelButton->Hide();
    fitMinimumSize();
    // The band takes height as it appears and as its verdict wraps: the
    // pages' minimum is kept below it.
    m_verdictBand->Bind(wxEVT_SIZE, [this, height = -1](wxSizeEvent& event) mutable {
        event.Skip();
        if (event.GetSize().y == height) return;
        height = event.GetSize().y;
        CallAfter([this] { fitMinimumSize(); });
    });

    m_sslChecker->setProgressObserver(
        [progress = m_progress](const CheckProgress& stage) { progress->set(stage); });
    m_progressTimer.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { showProgress(); }, m_progressTimer.GetId());
    // The completer reads the remembered hosts whenever the user types, so a
    // check that adds one need not replace the field's completion: replacing
    // it while the field has the focus pops its list up over the window, and
    // that list takes the user's next click.
    class RecentHostsCompleter : public wxTextCompleterSimple {
    public:
        explicit RecentHostsCompleter(const RecentHosts& hosts) : m_hosts(hosts) {}
        void GetCompletions(const wxString& prefix, wxArrayString& result) override {
            for (const wxString& host : m_hosts.hosts())
                if (host.StartsWith(prefix)) result.Add(host);
        }

    private:
        const RecentHosts& m_hosts;
    };
    m_hostInput->AutoComplete(new RecentHostsCompleter(m_recentHosts));
    // The moment the fields name another target, the result shown says it is the earlier one's.
    for (wxTextCtrl* field : {m_hostInput, m_portInput})
        field->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
            event.Skip();
            updateStaleness();
        });
    m_chainGrid->Bind(wxEVT_GRID_SELECT_CELL, [this](wxGridEvent& event) {
        event.Skip();
        nameChainCell(event.GetRow(), event.GetCol());
    });
    describeChainForScreenReaders();
    setUpKeyboard();
    setUpFileDrop();
    // Typing right after start goes to the host.
    m_hostInput->SetFocus();
}

// Any narrower and the input row's controls would overlap or be cut off (the
// Cancel button's place counts, shown or not). Any lower and a page's text, whose
// own minimum is shorter than its scroll bar, would not show enough lines to
// read or scroll.
void MainFrame::fitMinimumSize() {
    wxSize smallest = m_hostInput->GetParent()->GetSizer()->GetMinSize();
    const int pageTextHeight = kPageTextLines * m_detailsText->GetCharHeight();
    smallest.y += std::max(0, pageTextHeight - m_detailsText->GetEffectiveMinSize().y);
    SetMinClientSize(smallest);
}

MainFrame::~MainFrame() {
    debugLog("=== Velkor Application Shutting Down ===");
    m_progressTimer.Stop();
    // A running worker still uses the engine and the hand-off members: make its
    // check give up, then wait for it before anything it uses is destroyed.
    m_sslChecker->cancel();
    m_workers->waitUntilIdle();
    m_sslChecker.reset();
}
