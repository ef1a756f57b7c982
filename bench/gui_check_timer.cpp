// Times a check in the real window, from the Enter key in the Host field to
// the pages filled: `gui_check_timer HOST:PORT ROUNDS` prints one line of
// milliseconds per round; `gui_check_timer --file PATH ROUNDS` times opening
// a certificate file the same way. Runs under an X display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/statusbr.h>

#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"

namespace {

// OnInit creates nothing, so CallOnInit only prepares the toolkit and main builds the frame
// itself.
class TimerApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    const bool file = argc == 4 && std::string(argv[1]) == "--file";
    if (argc != 3 && !file) {
        std::fprintf(stderr, "usage: gui_check_timer HOST:PORT ROUNDS | --file PATH ROUNDS\n");
        return 2;
    }
    const std::string target = argv[file ? 2 : 1];
    const int rounds = std::atoi(argv[file ? 3 : 2]);
    wxApp::SetInstance(new TimerApp);
    // Only the program name reaches wxWidgets, so the target and the round count are never parsed
    // as toolkit options.
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "gui_check_timer: no X display\n");
        return 1;
    }
    // With logging off, no log window can pop up and stall a round.
    wxLog::EnableLogging(false);
    int rc = 0;
    if (wxTheApp->CallOnInit()) {
        auto* frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
        pumpEvents();
        wxTextCtrl* host = MainFrameTestAccess::hostInput(*frame);
        for (int round = 0; round < rounds && rc == 0; ++round) {
            // ChangeValue sets the text without sending a text-changed event.
            host->ChangeValue(wxString::FromUTF8(target));
            const auto start = std::chrono::steady_clock::now();
            if (file) {
                frame->openCertificateFile(wxString::FromUTF8(target));
            } else {
                // This is the same command event the Enter key produces in the Host field, and it
                // is processed synchronously.
                wxCommandEvent enter(wxEVT_TEXT_ENTER, host->GetId());
                enter.SetEventObject(host);
                host->GetEventHandler()->ProcessEvent(enter);
            }
            // A round counts as finished when the Check button is enabled again; the wait gives up
            // after 60 s.
            const bool done = pumpEventsUntil(
                [&] { return MainFrameTestAccess::checkButton(*frame)->IsEnabled(); }, std::chrono::seconds(60));
            const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            // A timeout or any other status text sets rc, which ends the remaining rounds and
            // makes the exit status 1.
            if (!done || frame->GetStatusBar()->GetStatusText(0) != "Certificate check completed") {
                std::fprintf(stderr, "gui_check_timer: the check of %s did not complete\n", target.c_str());
                rc = 1;
            } else {
                std::printf("%.3f\n", took.count());
                std::fflush(stdout);
            }
        }
        // Destroy only schedules deletion, so events are pumped to let it happen before OnExit.
        frame->Destroy();
        pumpEvents();
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return rc;
}
