// The yardstick for the desktop program's start: a bare wxWidgets frame with
// the same kinds of controls (entries, a button, a notebook of six pages with
// rich text and a grid, a status bar), and nothing else.
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wx.h>

namespace {

// The whole window is built in OnInit; wxIMPLEMENT_APP below provides main.
class MinimalApp : public wxApp {
public:
    bool OnInit() override {
        // A top-level frame with no parent. wxWidgets deletes it on close, and so do its child
        // controls.
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal Frame", wxDefaultPosition, wxSize(800, 600));
        auto* panel = new wxPanel(frame);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(panel, wxID_ANY, "Host:"), 0, wxALIGN_CENTER_VERTICAL);
        // The host and port entries take Enter, like the real program's fields.
        row->Add(new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER), 1);
        row->Add(new wxTextCtrl(panel, wxID_ANY, "443", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER), 0);
        row->Add(new wxButton(panel, wxID_ANY, "Check"), 0);
        auto* notebook = new wxNotebook(panel, wxID_ANY);
        for (const char* title : {"One", "Two", "Three", "Four", "Five", "Six"}) {
            auto* page = new wxPanel(notebook);
            auto* sizer = new wxBoxSizer(wxVERTICAL);
            // Only page "Two" holds a grid, created with no rows and four columns. The other five
            // pages each hold a read-only multiline rich text control.
            if (std::string(title) == "Two") {
                auto* grid = new wxGrid(page, wxID_ANY);
                grid->CreateGrid(0, 4);
                sizer->Add(grid, 1, wxEXPAND);
            } else {
                sizer->Add(new wxTextCtrl(page, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                          wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH),
                           1, wxEXPAND);
            }
            page->SetSizer(sizer);
            notebook->AddPage(page, title);
        }
        auto* main = new wxBoxSizer(wxVERTICAL);
        // Both the entry row and the notebook get a 10 px margin, and the notebook takes the
        // remaining height.
        main->Add(row, 0, wxEXPAND | wxALL, 10);
        main->Add(notebook, 1, wxEXPAND | wxALL, 10);
        panel->SetSizer(main);
        frame->CreateStatusBar();
        frame->Show(true);
        return true;
    }
};

}  // namespace

// Supplies main, which creates MinimalApp and runs its event loop.
wxIMPLEMENT_APP(MinimalApp);
