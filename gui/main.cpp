#include <wx/log.h>

#include "app.h"
#include "command_line.h"

wxIMPLEMENT_APP_NO_MAIN(SSLCheckerApp);

int main(int argc, char** argv) {
#ifdef NDEBUG
    // Release builds ignore toolkit assertions and drop debug messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
#endif
    return runWindowProgram(argc, argv);
}
