#pragma once

#include <wx/app.h>

/// Switches the process from the "C" locale to the user's, so that typed
/// text in any script converts; false when the user's locale is unusable.
bool useUserLocale();

/// The application object: creates and shows the main window.
class SSLCheckerApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};
