// The window driven as a person at the keyboard drives it: real key presses
// and mouse clicks through the X server (XTest), against local servers and
// certificate files. Modal menus and dialogs are answered by xdotool from a
// helper thread, since the test's own thread waits inside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/clipbrd.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include "cert_factory.h"
#include "certificate_dialog.h"
#include "cli_diagnosis.h"
#include "completion_list.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/certificate_file.h"
#include "velkor/check_diagnosis.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// How soon a cancel ends the check. The sanitizers' slow stack unwinding
// (needed here to tell the desktop libraries' leaks from ours) slows every
// allocation several times over; the bound itself is held by the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kCancelBound = 2000ms;
#else
constexpr auto kCancelBound = 500ms;
#endif

// Runs xdotool commands, one after another, on a thread of its own once
// `ready` holds (the menu or dialog they answer is up): what answers a modal
// menu or dialog while the test's thread waits in it. Should the modal still
// be open some seconds later (the keys went astray), Escape closes it, so that
// a failing test cannot hang.
class LaterKeys {
public:
    LaterKeys(std::vector<std::string> commands, std::function<bool()> ready)
        : m_thread([this, commands = std::move(commands), ready = std::move(ready)] {
              // However slow the machine, the keys wait for their modal.
              for (int waited = 0; !m_finished && !ready() && waited < 500; ++waited)
                  std::this_thread::sleep_for(20ms);
              std::this_thread::sleep_for(200ms);  // the modal takes keys once it has the keyboard
              for (const std::string& command : commands) {
                  if (m_finished) return;
                  xdotool(command);
                  std::this_thread::sleep_for(300ms);
              }
              for (int waited = 0; !m_finished && waited < 100; ++waited) {
                  std::this_thread::sleep_for(100ms);
                  if (waited % 30 == 29) xdotool("key Escape");
              }
          }) {}
    ~LaterKeys() {
        m_finished = true;
        m_thread.join();
    }

    /// Ready once a window titled `title` is shown (xdotool waits for it, bounded).
    static std::function<bool()> windowTitled(const std::string& title) {
        return [title] { return xdotool("search --sync --onlyvisible --name '^" + title + "$'"); };
    }

private:
    // Bounded: a search for a window that never comes would wait for ever.
    static bool xdotool(const std::string& args) {
        return std::system(("timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// Stands in for the system's certificate dialog and records what it was shown.
struct RecordingViewer {
    std::vector<Bytes> shown;
    RecordingViewer() {
        CertificateDialogOps ops;
        ops.create = [](const unsigned char* der, std::size_t length) {
            auto* context = new CertificateContext;
            context->der.assign(der, der + length);
            return context;
        };
        ops.show = [this](const CertificateContext& context, wxWindow*) { shown.push_back(context.der); };
        ops.release = [](CertificateContext* context) { delete context; };
        setCertificateDialogOps(ops);
    }
    ~RecordingViewer() { setCertificateDialogOps({}); }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
        ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen() && frame->IsActive(); }, 10s));
        ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->HasFocus(); }, 5s));
        // The chain's context menu tells when it is up, for the keys that answer it.
        Access::chainGrid(*frame)->Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
            ++menusOpened;
            event.Skip();
        });
        pki = testpki::makeTestPki({});
        chainFile = dir.file("chain.pem");
        testpki::writeChainPem(chainFile, {pki.leaf.cert.get(), pki.leafIssuer().cert.get(), pki.root.cert.get()});
    }
    void TearDown() override {
        frame->Destroy();
        pumpEvents();
    }

    wxString status() { return frame->GetStatusBar()->GetStatusText(0); }
    bool idle() { return Access::checkButton(*frame)->IsEnabled(); }
    bool waitUntilIdle(std::chrono::milliseconds limit = 30s) { return pumpEventsUntil([&] { return idle(); }, limit); }

    // Types into the Host field as a user does: select what is there, type, press Return.
    void typeTarget(const std::string& text) {
        press('L', wxMOD_CONTROL);
        keyboard.Text(text.c_str());
        press(WXK_RETURN);
    }
    void press(int key, int modifiers = wxMOD_NONE) {
        keyboard.Char(key, modifiers);
        pumpEvents();
    }
    // Clicks the middle of a chain cell.
    void clickCell(int row, int col) {
        wxGrid* grid = Access::chainGrid(*frame);
        Access::notebook(*frame)->SetSelection(1);
        pumpEvents();
        const wxRect cell = grid->CellToRect(row, col);
        const wxPoint inWindow = grid->CalcScrolledPosition(cell.GetPosition()) + wxPoint(cell.width / 2, cell.height / 2);
        keyboard.MouseMove(grid->GetGridWindow()->ClientToScreen(inWindow));
        pumpEvents();
        keyboard.MouseClick();
        ASSERT_TRUE(pumpEventsUntil([&] { return grid->GetGridCursorRow() == row; }, 5s));
    }
    void openChainFile() {
        frame->openCertificateFile(chainFile);
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(status(), "Certificate check completed");
        ASSERT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 3);
    }
    std::string clipboardText() {
        wxTextDataObject data;
        if (!wxTheClipboard->Open()) return {};
        wxTheClipboard->GetData(data);
        wxTheClipboard->Close();
        return data.GetText().ToStdString(wxConvUTF8);
    }

    // The X server's keyboard focus on this window, as a window manager would
    // give it: without one, focus follows the pointer and a popup list (the
    // Host field's completions) loses it as soon as it opens.
    void focusWindowForPopups() {
        const std::string command = "timeout 10 xdotool search --sync --onlyvisible --pid " + std::to_string(getpid()) +
                                    " --name '^Velkor - SSL Certificate Checker$' windowfocus --sync >/dev/null 2>&1";
        std::thread focus([command] { (void)std::system(command.c_str()); });
        pumpEventsUntil([] { return false; }, 300ms);
        focus.join();
        pumpEvents();
    }
    // Types into the Host field key by key, as the completions see typing.
    void typeSlowly(const std::string& text) {
        for (const char c : text) {
            keyboard.Text(std::string(1, c).c_str());
            pumpEventsUntil([] { return false; }, 30ms);
        }
    }
    bool completionsShown() { return completionListShown(*Access::hostInput(*frame)); }
    // Presses `keys` one after another with xdotool while the window goes on handling events.
    void xdotoolKeys(const std::vector<std::string>& keys) {
        std::atomic<bool> done{false};
        std::thread typing([&] {
            for (const std::string& key : keys) {
                (void)std::system(("timeout 10 xdotool key " + key + " >/dev/null 2>&1").c_str());
                std::this_thread::sleep_for(200ms);
            }
            done = true;
        });
        pumpEventsUntil([&] { return done.load(); }, 30s);
        typing.join();
        pumpEvents();
    }
    wxString focusName() {
        const wxWindow* focus = wxWindow::FindFocus();
        if (!focus) return "nothing";
        return wxString(focus->GetClassInfo()->GetClassName()) + " \"" + focus->GetLabel() + "\"";
    }

    // Ready once one more menu has opened than had when it was made.
    std::function<bool()> menuOpened() {
        return [this, before = menusOpened.load()] { return menusOpened.load() > before; };
    }

    wxUIActionSimulator keyboard;
    std::atomic<int> menusOpened{0};
    MainFrame* frame = nullptr;
    testpki::TempDir dir;
    testpki::TestPki pki;
    std::string chainFile;
};

// Escape ends a check of a server that never answers at once, and the next
// check runs as usual; meanwhile the field beside the status tells the stage
// and the seconds.
TEST_F(KeyboardTest, EscapeCancelsASilentServerAtOnceAndTheNextCheckRuns) {
    testpeers::ScriptedServer silent(testpeers::ScriptedServer::silent());
    const std::string target = "127.0.0.1:" + std::to_string(silent.port());
    const wxRect hostBefore = Access::hostInput(*frame)->GetRect();
    const wxRect buttonBefore = Access::checkButton(*frame)->GetRect();
    typeTarget(target);
    ASSERT_FALSE(idle());
    ASSERT_TRUE(pumpEventsUntil([&] { return silent.connections() > 0; }, 10s));
    // Cancel appears in a place kept for it: nothing in the row moves.
    ASSERT_TRUE(Access::cancelButton(*frame)->IsShown());
    EXPECT_EQ(Access::hostInput(*frame)->GetRect(), hostBefore);
    EXPECT_EQ(Access::checkButton(*frame)->GetRect(), buttonBefore);
    EXPECT_FALSE(Access::cancelButton(*frame)->GetRect().Intersects(buttonBefore));

    // Seconds tick on in the verdict field while the server stays silent:
    // watched until two seconds in a row have shown, however slowly the
    // machine lets the test look (the server waits longer than this).
    const wxString handshake = wxString::FromUTF8("TLS handshake\xE2\x80\xA6 ");
    std::vector<long> secondsSeen;
    wxString last;
    const auto watchUntil = Clock::now() + 8s;
    while (Clock::now() < watchUntil && !idle()) {
        pumpEvents();
        last = Access::verdictText(*frame);
        long seconds = -1;
        if (last.StartsWith(handshake) && last.EndsWith(" s") &&
            last.Mid(handshake.length(), last.length() - handshake.length() - 2).ToLong(&seconds) &&
            (secondsSeen.empty() || secondsSeen.back() != seconds))
            secondsSeen.push_back(seconds);
        if (secondsSeen.size() >= 2 && secondsSeen[secondsSeen.size() - 1] == secondsSeen[secondsSeen.size() - 2] + 1)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(secondsSeen.size(), 2u) << last;
    EXPECT_EQ(secondsSeen.back(), secondsSeen[secondsSeen.size() - 2] + 1) << last;
    EXPECT_EQ(Access::verdict(*frame)->mark(), VerdictMark::None);
    ASSERT_FALSE(idle());

    // The cancel is timed from when the window has the key: how long the X
    // server takes to deliver it is not the window's doing.
    keyboard.Char(WXK_ESCAPE);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::cancelRequested(*frame); }, 5s));
    const auto pressed = Clock::now();
    ASSERT_TRUE(waitUntilIdle(5s));
    const auto took = Clock::now() - pressed;
    EXPECT_LT(took, kCancelBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Said as what it is: nothing failed, and the pages stay empty.
    EXPECT_EQ(status(), "Certificate check cancelled");
    EXPECT_EQ(Access::verdictText(*frame), wxString(target) + ": Cancelled");
    EXPECT_EQ(Access::verdict(*frame)->mark(), VerdictMark::Warning);
    EXPECT_EQ(Access::verdictBand(*frame)->text(), wxString(target) + ": Cancelled");
    EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Warning);
    EXPECT_TRUE(Access::detailsText(*frame)->IsEmpty());
    EXPECT_FALSE(Access::cancelButton(*frame)->IsShown());
    EXPECT_EQ(Access::hostInput(*frame)->GetRect(), hostBefore);

    // The cancel was of that check only.
    testpki::TempDir files;
    const testpki::PkiFiles written = pki.writeFiles(files.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, written.chain, written.leafKey});
    typeTarget("127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 2);
}

// Through a proxy that never answers CONNECT: the field names the proxy while
// it waits, and Escape ends the wait.
TEST_F(KeyboardTest, ProgressNamesTheProxyAndEscapeEndsItsWait) {
    testpeers::ScriptedServer silentProxy(testpeers::ScriptedServer::silent());
    ScopedEnv viaProxy("https_proxy", silentProxy.url(""));
    ScopedEnv noBypass("no_proxy", std::nullopt);
    const int unused = testpeers::freePort();  // never reached: the proxy says nothing
    typeTarget("127.0.0.1:" + std::to_string(unused));
    ASSERT_TRUE(pumpEventsUntil([&] { return silentProxy.connections() > 0; }, 10s));
    const wxString tunnelling =
        wxString::FromUTF8("Tunnelling through the proxy " + silentProxy.url("") + "\xE2\x80\xA6 ");
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::verdictText(*frame).StartsWith(tunnelling); }, 5s))
        << Access::verdictText(*frame);
    ASSERT_FALSE(idle());
    keyboard.Char(WXK_ESCAPE);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::cancelRequested(*frame); }, 5s));
    ASSERT_TRUE(waitUntilIdle(5s));
    EXPECT_EQ(status(), "Certificate check cancelled");
    EXPECT_TRUE(Access::verdictText(*frame).EndsWith(": Cancelled")) << Access::verdictText(*frame);
}

// The Cancel button joins the row during a check, and Tab reaches it.
TEST_F(KeyboardTest, CancelButtonIsReachedWithTab) {
    testpeers::ScriptedServer silent(testpeers::ScriptedServer::silent());
    typeTarget("127.0.0.1:" + std::to_string(silent.port()));
    ASSERT_TRUE(pumpEventsUntil([&] { return silent.connections() > 0; }, 10s));
    ASSERT_TRUE(Access::cancelButton(*frame)->IsShown());
    EXPECT_EQ(Access::cancelButton(*frame)->GetLabel(), "Cancel");
    press(WXK_TAB);  // the Port field
    press(WXK_TAB);  // past the disabled check button
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::cancelButton(*frame)->HasFocus(); }, 2s))
        << "focus is on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetLabel() : wxString("nothing"));
    keyboard.Char(WXK_SPACE);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::cancelRequested(*frame); }, 5s));
    const auto pressed = Clock::now();
    ASSERT_TRUE(waitUntilIdle(5s));
    EXPECT_LT(Clock::now() - pressed, kCancelBound);
    EXPECT_TRUE(Access::verdictText(*frame).EndsWith(": Cancelled"));
    // The focus leaves the hidden button for the Host field.
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->HasFocus(); }, 2s));
}

// The result is labelled with what was checked, not with what the Host field says now.
TEST_F(KeyboardTest, VerdictNamesTheCheckedTargetAfterTheHostFieldChanged) {
    testpki::TempDir files;
    const testpki::PkiFiles written = pki.writeFiles(files.path());
    // A server that says nothing until the new host is typed (or the test is
    // over), then closes: the check ends after the field has changed.
    std::atomic<bool> typed{false};
    testpeers::ScriptedServer slow([&](int fd, const std::atomic<bool>& stopping) {
        while (!typed && !stopping) std::this_thread::sleep_for(20ms);
        (void)fd;
    });
    const std::string target = "127.0.0.1:" + std::to_string(slow.port());
    typeTarget(target);
    ASSERT_FALSE(idle());
    press('L', wxMOD_CONTROL);
    keyboard.Text("other.example");
    pumpEvents();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->GetValue() == "other.example"; }, 5s))
        << Access::hostInput(*frame)->GetValue();
    ASSERT_FALSE(idle());
    typed = true;
    ASSERT_TRUE(waitUntilIdle());
    // ...and, as the fields name another target now, as the earlier one's.
    EXPECT_TRUE(Access::verdictText(*frame).StartsWith("Earlier: " + wxString(target) + ": ")) << Access::verdictText(*frame);
    EXPECT_TRUE(Access::verdictBand(*frame)->text().StartsWith("The pages below show the earlier check, " + wxString(target) + ": "))
        << Access::verdictBand(*frame)->text();
    EXPECT_TRUE(Access::diagnosisText(*frame)->GetValue().Contains("Verdict: ")) << "the page has the same check";

    // A check that succeeds is remembered under the target it checked.
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, written.chain, written.leafKey});
    const std::string good = "127.0.0.1:" + std::to_string(server.port());
    typeTarget(good);
    press('L', wxMOD_CONTROL);
    keyboard.Text("typed.meanwhile");
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->GetValue() == "typed.meanwhile"; }, 5s));
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::verdictText(*frame), "Earlier: " + wxString(good) + ": Not trusted: unable to get local issuer certificate");
    const wxArrayString& remembered = Access::recentHosts(*frame).hosts();
    ASSERT_FALSE(remembered.empty());
    EXPECT_EQ(remembered[0], wxString(good));
    EXPECT_EQ(remembered.Index("typed.meanwhile"), wxNOT_FOUND);
}

TEST_F(KeyboardTest, CtrlLPutsTheCursorInTheHostFieldWithItsTextSelected) {
    Access::hostInput(*frame)->ChangeValue("example.org");
    Access::notebook(*frame)->SetSelection(5);
    Access::aboutText(*frame)->SetFocus();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::aboutText(*frame)->HasFocus(); }, 2s));
    press('L', wxMOD_CONTROL);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->HasFocus(); }, 2s));
    long from = 0, to = 0;
    Access::hostInput(*frame)->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 11);
    keyboard.Text("replaced.example");
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->GetValue() == "replaced.example"; }, 2s))
        << Access::hostInput(*frame)->GetValue();
}

// Return and Space open the viewer for the row the cursor is on.
TEST_F(KeyboardTest, ReturnAndSpaceOnAChainRowOpenTheViewer) {
    RecordingViewer viewer;
    openChainFile();
    clickCell(0, 1);
    press(WXK_DOWN);
    ASSERT_EQ(Access::chainGrid(*frame)->GetGridCursorRow(), 1);
    press(WXK_RETURN);
    ASSERT_TRUE(pumpEventsUntil([&] { return viewer.shown.size() == 1; }, 2s));
    EXPECT_EQ(viewer.shown[0], testpki::toDer(pki.leafIssuer().cert.get()));
    EXPECT_EQ(Access::chainGrid(*frame)->GetGridCursorRow(), 1) << "Return opens, it does not move down";
    press(WXK_DOWN);
    press(WXK_SPACE);
    ASSERT_TRUE(pumpEventsUntil([&] { return viewer.shown.size() == 2; }, 2s));
    EXPECT_EQ(viewer.shown[1], testpki::toDer(pki.root.cert.get()));
}

// The context menu on a row, from the menu key, Shift+F10 and the mouse.
TEST_F(KeyboardTest, ChainRowContextMenuViewsCopiesAndSaves) {
    RecordingViewer viewer;
    openChainFile();
    clickCell(1, 0);
    {
        LaterKeys choose({"key c"}, menuOpened());  // "Copy as PEM"
        press(WXK_MENU);
    }
    EXPECT_TRUE(pumpEventsUntil([&] { return clipboardText() == testpki::toPem(pki.leafIssuer().cert.get()); }, 3s))
        << clipboardText();
    {
        LaterKeys choose({"key w"}, menuOpened());  // "Copy whole chain as PEM"
        press(WXK_F10, wxMOD_SHIFT);
    }
    const std::string wholeChain = testpki::toPem(pki.leaf.cert.get()) + testpki::toPem(pki.leafIssuer().cert.get()) +
                                   testpki::toPem(pki.root.cert.get());
    EXPECT_TRUE(pumpEventsUntil([&] { return clipboardText() == wholeChain; }, 3s));
    {
        LaterKeys choose({"key v"}, menuOpened());  // "View certificate", from a right click on row 2
        const wxGrid* grid = Access::chainGrid(*frame);
        const wxRect cell = grid->CellToRect(2, 1);
        keyboard.MouseMove(grid->GetGridWindow()->ClientToScreen(grid->CalcScrolledPosition(cell.GetPosition()) +
                                                                 wxPoint(cell.width / 2, cell.height / 2)));
        pumpEvents();
        keyboard.MouseClick(wxMOUSE_BTN_RIGHT);
        pumpEvents();
    }
    ASSERT_TRUE(pumpEventsUntil([&] { return viewer.shown.size() == 1; }, 3s));
    EXPECT_EQ(viewer.shown[0], testpki::toDer(pki.root.cert.get()));

    // The save dialog starts in the working directory: the name alone will do.
    const std::string saved = dir.file("saved-chain.pem");
    {
        ScopedWorkingDirectory here(dir.path());
        LaterKeys choose({"key s", "search --sync --onlyvisible --name '^Save chain as PEM$'", "sleep 0.5",
                          "key ctrl+a", "type --delay 60 saved-chain.pem", "sleep 0.5", "key Return"},
                         menuOpened());
        press(WXK_MENU);
    }
    EXPECT_TRUE(pumpEventsUntil([&] { return readFile(saved) == wholeChain; }, 5s));
}

// Ctrl+O, a file chosen in the dialog by typing its path: the pages as for a
// server, without any network.
TEST_F(KeyboardTest, CtrlOOpensACertificateFile) {
    {
        // The dialog starts in the working directory; typing a name opens its location field.
        ScopedWorkingDirectory here(dir.path());
        LaterKeys choose({"type --delay 60 chain.pem", "sleep 0.5", "key Return"},
                         LaterKeys::windowTitled("Open certificate file"));
        press('O', wxMOD_CONTROL);
    }
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::chainGrid(*frame)->GetNumberRows() == 3 && idle(); }, 10s));
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_TRUE(Access::detailsText(*frame)->GetValue().Contains("Subject: CN=localhost")) << Access::detailsText(*frame)->GetValue();
    EXPECT_EQ(Access::ocspText(*frame)->GetValue(),
              "OCSP Status: Disabled\n\nNo OCSP responder was asked: the certificates were read from a file.\n");
    EXPECT_EQ(Access::traceText(*frame)->GetValue(),
              "SSL Handshake Trace:\n\nNo connection was made: the certificates were read from a file.\n");
    // The Diagnosis page: the engine's diagnosis of the file, as velkor-cli prints it.
    const CertificateFileContents expected = inspectCertificateFile(chainFile, readFile(chainFile));
    EXPECT_EQ(Access::diagnosisText(*frame)->GetValue().ToStdString(wxConvUTF8), diagnosisText(expected.diagnosis));
    EXPECT_EQ(Access::verdictText(*frame), "chain.pem: " + wxString::FromUTF8(diagnosisVerdict(expected.diagnosis)));
    EXPECT_EQ(diagnosisVerdict(expected.diagnosis), "Not trusted: self-signed certificate in certificate chain");
    EXPECT_TRUE(Access::diagnosisText(*frame)->GetValue().Contains("SHA-256 " + testpki::sha256Hex(pki.leaf.cert.get())));
}

// A check typed at the keyboard, then a click on its verdict: the Diagnosis
// page, which says what velkor-cli says of the same server.
TEST_F(KeyboardTest, ClickOnTheVerdictShowsWhatVelkorCliSaysOfTheServer) {
    testpki::TempDir files;
    const testpki::PkiFiles written = pki.writeFiles(files.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, written.chain, written.leafKey});
    ScopedEnv trustRoot("SSL_CERT_FILE", written.root);
    const std::string target = "localhost:" + std::to_string(server.port());
    // Twice: the second time the field's text is a remembered host, whose
    // completion list must not come up over the window and take the click.
    typeTarget(target);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(Access::recentHosts(*frame).hosts()[0], wxString(target));
    typeTarget(target);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(status(), "Certificate check completed");
    ASSERT_EQ(Access::verdictText(*frame), wxString(target) + ": Trusted");
    ASSERT_EQ(Access::verdict(*frame)->mark(), VerdictMark::Good);

    const wxWindow* field = Access::verdict(*frame);
    keyboard.MouseMove(field->ClientToScreen(wxPoint(field->GetSize().x / 2, field->GetSize().y / 2)));
    pumpEvents();
    keyboard.MouseClick();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::notebook(*frame)->GetSelection() == 4; }, 5s));
    const std::string page = Access::diagnosisText(*frame)->GetValue().ToStdString(wxConvUTF8);

    std::string printed;
    int cliStatus = -1;
    const std::string cliDiagnosis = velkorCliDiagnosis(VELKOR_CLI_PATH, target, printed, cliStatus);
    ASSERT_EQ(cliStatus, 0) << printed;
    ASSERT_FALSE(cliDiagnosis.empty()) << printed;
    EXPECT_EQ(page.rfind("Verdict: Trusted\n", 0), 0u) << page;
    EXPECT_NE(page.find("Timings: "), std::string::npos);
    EXPECT_EQ(withoutTimings(page), withoutTimings(cliDiagnosis));
}

// A click on the verdict switches to the Diagnosis page.
TEST_F(KeyboardTest, ClickOnTheVerdictShowsTheDiagnosisPage) {
    openChainFile();
    Access::notebook(*frame)->SetSelection(0);
    pumpEvents();
    const wxWindow* field = Access::verdict(*frame);
    keyboard.MouseMove(field->ClientToScreen(wxPoint(field->GetSize().x / 2, field->GetSize().y / 2)));
    pumpEvents();
    keyboard.MouseClick();
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::notebook(*frame)->GetSelection() == 4; }, 2s));
    EXPECT_EQ(Access::notebook(*frame)->GetPageText(4), "Diagnosis");
}

// The list of remembered hosts under the Host field takes Return for itself:
// the Return that picks a completion, or closes the list, still checks what
// the fields then show, never leaving the last verdict under a new host.
TEST_F(KeyboardTest, ReturnInTheCompletionListChecksWhatTheFieldShows) {
    testpki::TempDir files;
    const testpki::PkiFiles good = pki.writeFiles(files.path());
    testpki::PkiProfile expiredProfile;
    expiredProfile.leafNotBefore = testpki::CertTime::fromNowDays(-60);
    expiredProfile.leafNotAfter = testpki::CertTime::fromNowDays(-1);
    testpki::TempDir expiredFiles;
    const testpki::PkiFiles expired = testpki::makeTestPki(expiredProfile).writeFiles(expiredFiles.path());
    std::ofstream(files.file("roots.pem")) << readFile(good.root) << readFile(expired.root);
    ScopedEnv trustRoots("SSL_CERT_FILE", files.file("roots.pem"));
    testpeers::TlsServer trusted({testpeers::TlsStack::OpenSsl, good.chain, good.leafKey});
    testpeers::TlsServer expiredServer({testpeers::TlsStack::OpenSsl, expired.chain, expired.leafKey});
    const std::string trustedTarget = "localhost:" + std::to_string(trusted.port());
    const std::string expiredTarget = "localhost:" + std::to_string(expiredServer.port());
    ASSERT_TRUE(Access::recentHosts(*frame).remember(wxString(expiredTarget)));
    focusWindowForPopups();

    typeTarget(trustedTarget);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(Access::verdictBand(*frame)->text(), wxString(trustedTarget) + ": Trusted");

    // A host typed whole, while the list shows it.
    press('L', wxMOD_CONTROL);
    typeSlowly(expiredTarget);
    ASSERT_TRUE(pumpEventsUntil([&] { return completionsShown(); }, 5s)) << "the list never opened";
    press(WXK_RETURN);
    ASSERT_TRUE(pumpEventsUntil([&] { return !idle() || Access::verdictBand(*frame)->text().StartsWith(wxString(expiredTarget)); }, 5s))
        << "Return started no check";
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(completionsShown());
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), wxString(expiredTarget));
    EXPECT_EQ(Access::verdictBand(*frame)->text(), wxString(expiredTarget) + ": Not trusted: certificate has expired");
    EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Bad);
    EXPECT_TRUE(Access::detailsText(*frame)->GetValue().Contains("Remaining Validity: Expired"));

    // A completion picked with the arrow keys: the list holds the newest first.
    press('L', wxMOD_CONTROL);
    typeSlowly("loc");
    ASSERT_TRUE(pumpEventsUntil([&] { return completionsShown(); }, 5s)) << "the list never opened";
    ASSERT_EQ(Access::recentHosts(*frame).hosts()[1], wxString(trustedTarget));
    // Through the X server itself: the toolkit's simulator does not reach the list's grab.
    xdotoolKeys({"Down", "Down", "Return"});
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::verdictBand(*frame)->text().StartsWith(wxString(trustedTarget)); }, 10s))
        << Access::verdictBand(*frame)->text();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), wxString(trustedTarget));
    EXPECT_EQ(Access::verdictBand(*frame)->text(), wxString(trustedTarget) + ": Trusted");
    EXPECT_EQ(Access::verdictBand(*frame)->mark(), VerdictMark::Good);
}

// Tab while the list is open moves on to the Port field, as it does
// elsewhere, and moves no text from one field to the other.
TEST_F(KeyboardTest, TabInTheCompletionListMovesToThePortField) {
    ASSERT_TRUE(Access::recentHosts(*frame).remember("localhost:27001"));
    focusWindowForPopups();
    typeSlowly("loc");
    ASSERT_TRUE(pumpEventsUntil([&] { return completionsShown(); }, 5s)) << "the list never opened";
    press(WXK_TAB);
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::portInput(*frame)->HasFocus(); }, 2s)) << "focus is on " << focusName();
    EXPECT_FALSE(completionsShown());
    keyboard.Text("8443");
    pumpEvents();
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::portInput(*frame)->GetValue().EndsWith("8443"); }, 2s))
        << Access::portInput(*frame)->GetValue();
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), "loc");
}

// Ctrl+PageDown and Ctrl+PageUp change the page from wherever the focus is.
TEST_F(KeyboardTest, CtrlPageDownAndUpChangePagesFromAnyControl) {
    openChainFile();
    wxNotebook* notebook = Access::notebook(*frame);
    const struct {
        const char* name;
        wxWindow* control;
        int page;
    } starts[] = {
        {"Host field", Access::hostInput(*frame), 0},
        {"Port field", Access::portInput(*frame), 2},
        {"Details page", Access::detailsText(*frame), 0},
        {"chain grid", Access::chainGrid(*frame)->GetGridWindow(), 1},
        {"Diagnosis page", Access::diagnosisText(*frame), 4},
        {"verdict band's button", Access::verdictBand(*frame)->diagnosisButton(), 3},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        notebook->SetSelection(start.page);
        start.control->SetFocus();
        ASSERT_TRUE(pumpEventsUntil([&] { return start.control->HasFocus(); }, 2s)) << "focus is on " << focusName();
        press(WXK_PAGEDOWN, wxMOD_CONTROL);
        EXPECT_TRUE(pumpEventsUntil([&] { return notebook->GetSelection() == start.page + 1; }, 2s))
            << "page " << notebook->GetSelection();
        press(WXK_PAGEUP, wxMOD_CONTROL);
        EXPECT_TRUE(pumpEventsUntil([&] { return notebook->GetSelection() == start.page; }, 2s))
            << "page " << notebook->GetSelection();
    }
}

// Alt+H and Alt+P go to the fields, Alt+C presses Check Certificate, from
// wherever the focus is; the labels read as specified.
TEST_F(KeyboardTest, MnemonicsReachTheFieldsAndPressTheButton) {
    MessageBoxRecorder boxes;  // a key gone astray must not leave a modal box open
    Access::notebook(*frame)->SetSelection(5);
    Access::aboutText(*frame)->SetFocus();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::aboutText(*frame)->HasFocus(); }, 2s));
    press('H', wxMOD_ALT);
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->HasFocus(); }, 2s)) << "focus is on " << focusName();
    keyboard.Text("127.0.0.1");
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->GetValue() == "127.0.0.1"; }, 2s))
        << Access::hostInput(*frame)->GetValue();
    Access::aboutText(*frame)->SetFocus();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::aboutText(*frame)->HasFocus(); }, 2s));
    press('P', wxMOD_ALT);
    EXPECT_TRUE(pumpEventsUntil([&] { return Access::portInput(*frame)->HasFocus(); }, 2s)) << "focus is on " << focusName();
    const int closed = testpeers::freePort();
    press('A', wxMOD_CONTROL);
    keyboard.Text(std::to_string(closed).c_str());
    pumpEvents();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::portInput(*frame)->GetValue() == wxString::Format("%d", closed); }, 2s))
        << Access::portInput(*frame)->GetValue();
    Access::aboutText(*frame)->SetFocus();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::aboutText(*frame)->HasFocus(); }, 2s));
    press('C', wxMOD_ALT);
    ASSERT_TRUE(pumpEventsUntil([&] { return status() != "Ready" && idle(); }, 10s))
        << status() << "; host \"" << Access::hostInput(*frame)->GetValue() << "\", " << boxes.boxes.size() << " boxes";
    EXPECT_EQ(Access::verdictText(*frame), wxString::Format("127.0.0.1:%d: Connection refused", closed));

    wxWindow* panel = Access::hostInput(*frame)->GetParent();
    wxArrayString labels;
    for (wxWindow* child : panel->GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child)) labels.Add(label->GetLabelText());
    EXPECT_NE(labels.Index("Host:"), wxNOT_FOUND);
    EXPECT_NE(labels.Index("Port:"), wxNOT_FOUND);
}

// Tab reaches every control, the band's Diagnosis button among them, and
// Return or Space on it shows the page; the verdict beside the status is no
// stop of its own, the band carries the same verdict.
TEST_F(KeyboardTest, TabReachesEveryControlAndTheDiagnosisButtonWorks) {
    openChainFile();
    wxWindow* diagnosisButton = Access::verdictBand(*frame)->diagnosisButton();
    Access::hostInput(*frame)->SetFocus();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::hostInput(*frame)->HasFocus(); }, 2s));
    std::vector<const wxWindow*> visited;
    for (int i = 0; i < 12; ++i) {
        const wxWindow* before = wxWindow::FindFocus();
        press(WXK_TAB);
        pumpEventsUntil([&] { return wxWindow::FindFocus() != before; }, 1s);
        visited.push_back(wxWindow::FindFocus());
    }
    wxString order;
    for (const wxWindow* window : visited)
        order += window ? wxString(window->GetClassInfo()->GetClassName()) + "(" + window->GetLabel() + ") " : "nothing ";
    SCOPED_TRACE(order.ToStdString());
    const auto reached = [&](const wxWindow* window) {
        return std::find(visited.begin(), visited.end(), window) != visited.end();
    };
    EXPECT_TRUE(reached(Access::portInput(*frame)));
    EXPECT_TRUE(reached(Access::checkButton(*frame)));
    EXPECT_TRUE(reached(diagnosisButton));
    EXPECT_TRUE(reached(Access::notebook(*frame)) || reached(Access::detailsText(*frame)));
    EXPECT_TRUE(reached(Access::hostInput(*frame))) << "Tab comes round to the Host field";
    for (const wxWindow* window : visited) {
        EXPECT_NE(window, Access::verdict(*frame));
        EXPECT_FALSE(window && window->GetParent() == Access::verdict(*frame));
    }

    for (int key : {WXK_RETURN, WXK_SPACE}) {
        Access::notebook(*frame)->SetSelection(0);
        diagnosisButton->SetFocus();
        ASSERT_TRUE(pumpEventsUntil([&] { return diagnosisButton->HasFocus(); }, 2s)) << "focus is on " << focusName();
        press(key);
        EXPECT_TRUE(pumpEventsUntil([&] { return Access::notebook(*frame)->GetSelection() == 4; }, 2s)) << "key " << key;
    }
}

}  // namespace
