// Entry of the GUI test programs: a bare wxApp is started in-process so that
// tests can build real windows, then GoogleTest runs on the GUI thread.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "gui_test_support.h"

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The window remembers hosts under the user's configuration folder: the
    // tests' own, never the user's.
    char configTemplate[] = "/tmp/velkor-gui-test-config-XXXXXX";
    const char* configDir = mkdtemp(configTemplate);
    if (configDir) setenv("XDG_CONFIG_HOME", configDir, 1);
    struct RemoveConfig {
        const char* dir;
        ~RemoveConfig() {
            std::error_code ignored;
            if (dir) std::filesystem::remove_all(dir, ignored);
        }
    } removeConfig{configDir};
    // A failed toolkit assertion fails the test instead of opening a dialog.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
        ADD_FAILURE() << "wx assertion failed at " << file << ":" << line << " in " << func << ": " << cond
                      << " " << msg;
    });
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "%s\n", VELKOR_NO_DISPLAY_MESSAGE);
        // wxEntryStart cleans up after itself when it fails.
        return 1;
    }
    wxLog::EnableLogging(false);
    int rc = 1;
    if (wxTheApp->CallOnInit()) {
        rc = RUN_ALL_TESTS();
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return rc;
}
