#pragma once

#include <wx/app.h>

/// Switches the process from the "C" locale to the user's, so that typed
/// text in any script converts; false when the user's locale is unusable.
bool useUserLocale();

/// The application object: creates and shows the main window.
class SSLCheckerApp : public wxApp {
public:
    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

private:
    int m_finishedWith = -1;  // the exit status when the command line asked for no window
};
