#include <wx/log.h>

#include "app.h"
#include "command_line.h"

#ifdef _WIN32
// The toolkit's WinMain starts the program; the application reads the whole
// command line itself (the target, --help), since Windows has no toolkit
// options to set apart.
wxIMPLEMENT_APP(SSLCheckerApp);
#else
wxIMPLEMENT_APP_NO_MAIN(SSLCheckerApp);

int main(int argc, char** argv) {
#ifdef NDEBUG
    // Release builds ignore toolkit assertions and drop debug messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
#endif
    return runWindowProgram(argc, argv);
}
#endif
