#include "app.h"

// The toolkit's program entry for the system: main() on Linux, WinMain() on
// Windows. In release builds (NDEBUG) it first turns off the toolkit's
// assertions and drops its debug messages, then runs the application.
wxIMPLEMENT_APP(SSLCheckerApp);
