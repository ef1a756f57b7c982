// From a request in the window to a finished check, without a server to talk to.
#include <clocale>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/statusbr.h>

#include "app.h"
#include "colour_checks.h"
#include "detached_thread.h"
#include "gui_test_support.h"
#include "log_capture.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using Access = MainFrameTestAccess;

// Keeps started workers instead of running them, so a check stays "running".
class HeldWorkers {
public:
    // Installs a starter that appends each work item to held and keeps the starter it replaced, so
    // any check begun while this object lives is queued rather than run on a thread.
    HeldWorkers() {
        m_previous = setThreadStarter([this](std::function<void()> work) { held.push_back(std::move(work)); });
    }
    // Puts the previous starter back. The installed lambda captures this, so a start made after
    // this object is gone would write into a dead vector.
    ~HeldWorkers() { setThreadStarter(std::move(m_previous)); }
    // Moves the queue out and clears it before running anything. A work item that starts another
    // check then lands in a fresh held list instead of the vector being iterated. The clear is
    // needed because a moved-from vector is only valid, not guaranteed empty.
    void runAll() {
        auto works = std::move(held);
        held.clear();
        for (auto& work : works) work();
    }
    // Work items in the order they were started; tests read its size to count how many checks
    // began.
    std::vector<std::function<void()>> held;

private:
    ThreadStarter m_previous;
};

// Each test gets a fresh, shown frame. Destroy on a top-level window is deferred, so TearDown
// pumps events to let the frame really go before the next test builds its own.
class CheckWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
    }
    void TearDown() override {
        frame->Destroy();
        pumpEvents();
    }
    // Field 0 of the status bar is where the tests expect the check's state text.
    wxString status() { return frame->GetStatusBar()->GetStatusText(0); }
    // ChangeValue sets both fields without sending text-change events. The click then goes through
    // the same handler a user's click would.
    void request(const wxString& host, const wxString& port) {
        Access::hostInput(*frame)->ChangeValue(host);
        Access::portInput(*frame)->ChangeValue(port);
        clickCheck();
    }
    // Sends a button event carrying the button's id and object synchronously through the button's
    // handler chain, so the frame has reacted by the time this returns.
    void clickCheck() {
        wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
        click.SetEventObject(Access::checkButton(*frame));
        Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
    }
    // Same as clickCheck, for the text-enter event of one of the two input fields.
    void pressEnter(wxTextCtrl* field) {
        wxCommandEvent enter(wxEVT_TEXT_ENTER, field->GetId());
        enter.SetEventObject(field);
        field->GetEventHandler()->ProcessEvent(enter);
    }
    // The check button is disabled for the length of a check and enabled again when it ends, so
    // its state stands for "no check running". Returns false if pumpEventsUntil gave up first.
    bool waitUntilIdle() {
        return pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); });
    }
    MainFrame* frame = nullptr;
};

// Longer than any name DNS can carry: refused before it is looked up.
const std::string kOverlongName(312, 'x');

// One refused request: the two field values and the exact text its error box must show.
struct InputErrorCase {
    const char* host;
    const char* port;
    const char* message;
};

class RejectedInput : public CheckWorkflowTest, public ::testing::WithParamInterface<InputErrorCase> {};

TEST_P(RejectedInput, ShowsInputErrorAndChangesNothing) {
    HeldWorkers workers;
    MessageBoxRecorder boxes;
    // A marker in the details page; if the refusal reset any page, this text would be gone.
    Access::detailsText(*frame)->SetValue("previous result");
    request(GetParam().host, GetParam().port);

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message, GetParam().message);
    EXPECT_EQ(boxes.boxes[0].caption, "Input Error");
    EXPECT_EQ(boxes.boxes[0].style, wxICON_ERROR);
    // No worker was started, so the refusal happens before a check exists.
    EXPECT_TRUE(workers.held.empty());
    EXPECT_EQ(Access::detailsText(*frame)->GetValue(), "previous result");
    EXPECT_EQ(status(), "Ready");
    EXPECT_TRUE(Access::checkButton(*frame)->IsEnabled());
}

// Ports 0 and 65536 lie just outside the 1-65535 range. A trailing space or an empty port field is
// refused. A port written after a colon in the host is validated as well: "localhost:70000" fails
// even though the port field holds a valid 443.
INSTANTIATE_TEST_SUITE_P(Inputs, RejectedInput, ::testing::Values(
    InputErrorCase{"", "443", "Please enter a hostname or IP address"},
    InputErrorCase{"tls://", "443", "Please enter a hostname or IP address"},
    InputErrorCase{"localhost", "0", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost", "65536", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost", "443 ", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost", "", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost:abc", "https", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost:70000", "443", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"localhost:abc", "443", "Please enter a valid port number (1-65535)"},
    InputErrorCase{"\xE2\x98\x83\xE2\x80\x8D.example", "443", "Please enter a hostname or IP address"},
    InputErrorCase{kOverlongName.c_str(), "443", "The host name is longer than a DNS name may be (253 characters)"}));

// What the check is started with for hosts typed in other forms; the port
// field shows the port in use.
TEST_F(CheckWorkflowTest, InternationalNamesAndBareIpv6AddressesAreChecked) {
    // expectedTarget is the host:port the start log must name. The typed port 8443 is appended to
    // every case, and bare IPv6 addresses gain brackets.
    const struct {
        const char* typed;
        const char* expectedTarget;
    } cases[] = {
        {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example:8443"},
        {"https://B\xC3\xBC" "CHER.example/x", "xn--bcher-kva.example:8443"},
        {"::1", "[::1]:8443"},
        {"fe80::1%eth0", "[fe80::1%eth0]:8443"},
    };
    // Workers, recorder and log are scoped to one round, so the counts refer only to that request
    // and the starter is restored before the next one.
    for (const auto& c : cases) {
        HeldWorkers workers;
        MessageBoxRecorder boxes;
        LogCapture log;
        request(wxString::FromUTF8(c.typed), "8443");
        EXPECT_TRUE(boxes.boxes.empty()) << c.typed;
        ASSERT_EQ(workers.held.size(), 1u) << c.typed;
        EXPECT_EQ(log.count(std::string("MainFrame: Starting certificate check for ") + c.expectedTarget), 1u)
            << c.typed;
        // No port was written in these hosts, so the port field keeps the 8443 that was typed.
        EXPECT_EQ(Access::portInput(*frame)->GetValue(), "8443");
        // A cancelled engine fails before any name lookup could leave the machine.
        Access::checker(*frame).cancel();
        // Running the held, cancelled check lets it fail and report completion, which
        // waitUntilIdle needs before the next round can start.
        workers.runAll();
        ASSERT_TRUE(waitUntilIdle());
    }
}

TEST_F(CheckWorkflowTest, ButtonAndEnterInEitherFieldStartTheSameCheck) {
    // The button and Enter in either field must lead to one and the same check.
    const std::vector<std::function<void()>> triggers = {
        [&] { clickCheck(); },
        [&] { pressEnter(Access::hostInput(*frame)); },
        [&] { pressEnter(Access::portInput(*frame)); },
    };
    for (size_t i = 0; i < triggers.size(); ++i) {
        HeldWorkers workers;
        LogCapture log;
        // The port 8443 inside the host wins over the 443 in the port field, and is then copied
        // into that field.
        Access::hostInput(*frame)->ChangeValue("tls://127.0.0.1:8443/path");
        Access::portInput(*frame)->ChangeValue("443");
        triggers[i]();
        ASSERT_EQ(workers.held.size(), 1u) << "trigger " << i;
        EXPECT_EQ(log.count("MainFrame: Starting certificate check for 127.0.0.1:8443"), 1u);
        EXPECT_EQ(Access::portInput(*frame)->GetValue(), "8443");
        // The button is disabled as soon as the check starts, before its worker has run.
        EXPECT_FALSE(Access::checkButton(*frame)->IsEnabled());
        workers.runAll();
        ASSERT_TRUE(waitUntilIdle());
    }
}

TEST_F(CheckWorkflowTest, StartingClearsThePagesAndARunningCheckRefusesAnother) {
    // A two-certificate chain, so the grid has rows that starting a check must clear.
    CertificateChain old;
    old.certificates.resize(2);
    Access::displayCertificateChain(*frame, old);
    Access::detailsText(*frame)->SetValue("old details");
    Access::ocspText(*frame)->SetValue("old ocsp");
    Access::traceText(*frame)->SetValue("old trace");

    HeldWorkers workers;
    MessageBoxRecorder boxes;
    LogCapture log;
    request("127.0.0.1", wxString::Format("%d", testpeers::freePort()));
    ASSERT_EQ(workers.held.size(), 1u);
    EXPECT_TRUE(Access::detailsText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::ocspText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::traceText(*frame)->IsEmpty());
    EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 0);
    EXPECT_EQ(status(), "Checking certificate...");
    EXPECT_FALSE(Access::checkButton(*frame)->IsEnabled());
    // The log must hold exactly these three lines in this order, with the port read back from the
    // field.
    const std::vector<std::string> expectedStart = {
        "MainFrame: Starting certificate check for 127.0.0.1:" + Access::portInput(*frame)->GetValue().ToStdString(),
        "MainFrame: Starting worker thread...",
        "MainFrame: Worker thread started and detached",
    };
    EXPECT_EQ(log.lines(), expectedStart);

    // A second request while one runs: no new worker and no box, but extra text after the usual
    // status.
    pressEnter(Access::hostInput(*frame));
    EXPECT_EQ(workers.held.size(), 1u) << "a second check must not start while one runs";
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(status().StartsWith("Checking certificate...")) << status();
    EXPECT_NE(status(), "Checking certificate...") << "the user is told the request was not taken";

    // Then the held check runs, fails and returns the window to idle.
    workers.runAll();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(status(), "Certificate check failed");
}

TEST_F(CheckWorkflowTest, EngineFailureShowsOnlyTheRedText) {
    // No HeldWorkers here, so the real starter runs the check and waitUntilIdle pumps until its
    // completion arrives.
    LogCapture log;
    MessageBoxRecorder boxes;
    request("127.0.0.1", wxString::Format("%d", testpeers::freePort()));
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(status(), "Certificate check failed");
    wxTextCtrl* details = Access::detailsText(*frame);
    EXPECT_EQ(details->GetValue(), "Failed to retrieve certificate information");
    // The red of failures, readable on the page.
    wxTextAttr attr;
    // Both the first and the last character are checked, so the whole message is red, not just its
    // start.
    ASSERT_TRUE(details->GetStyle(0, attr));
    const wxColour red = attr.GetTextColour();
    EXPECT_TRUE(isRed(red)) << red.GetAsString(wxC2S_HTML_SYNTAX);
    // The red must reach a contrast ratio of at least 4.5 against the page's background.
    EXPECT_GE(contrastRatio(red, details->GetBackgroundColour()), 4.5);
    ASSERT_TRUE(details->GetStyle(details->GetLastPosition() - 1, attr));
    EXPECT_EQ(attr.GetTextColour(), red);
    EXPECT_TRUE(Access::ocspText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::traceText(*frame)->IsEmpty());
    EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 0);
    // Each line of the failure path is logged exactly once.
    for (const char* line : {"MainFrame: SSLChecker::checkCertificate returned failure",
                             "MainFrame: Sending CHECK_COMPLETE_EVENT with success status...",
                             "MainFrame: Check failed or certificate chain is empty",
                             "MainFrame: m_checkSuccess is false", "MainFrame: m_currentChain.certificates is empty",
                             "MainFrame: OnCheckComplete finished"}) {
        EXPECT_EQ(log.count(line), 1u) << line;
    }
}

TEST_F(CheckWorkflowTest, RefusedThreadIsReportedAndTheWindowReturnsToIdle) {
    MessageBoxRecorder boxes;
    // A starter that throws as thread creation can; the frame must catch this and report it.
    ThreadStarter previous = setThreadStarter([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    request("127.0.0.1", "443");
    // Restored right away, so the later clickCheck goes through the HeldWorkers starter.
    setThreadStarter(std::move(previous));

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Error");
    EXPECT_TRUE(boxes.boxes[0].message.StartsWith("Could not start the certificate check: "));
    EXPECT_EQ(status(), "Certificate check failed");
    EXPECT_TRUE(Access::checkButton(*frame)->IsEnabled());

    // After the refused thread, a new request must be accepted.
    HeldWorkers workers;
    clickCheck();
    EXPECT_EQ(workers.held.size(), 1u) << "the window must accept a new request";
    workers.runAll();
    ASSERT_TRUE(waitUntilIdle());
}

TEST_F(CheckWorkflowTest, WorkerExceptionShowsItsMessageThenFails) {
    HeldWorkers workers;
    request("127.0.0.1", "443");
    ASSERT_EQ(workers.held.size(), 1u);

    wxString statusWhileShown;
    bool buttonEnabledWhileShown = true;
    // The callback runs while the box is up and records the window's state then. The test expects
    // the window to still look busy at that point and to turn to failed only after the box.
    MessageBoxRecorder boxes([&] {
        statusWhileShown = status();
        buttonEnabledWhileShown = Access::checkButton(*frame)->IsEnabled();
    });
    // Drives the completion handler directly: int 1 with a message, the shape the worker's
    // exception report takes. wxQueueEvent takes ownership of the heap event.
    auto* failure = new wxCommandEvent(CHECK_COMPLETE_EVENT, 0);
    failure->SetInt(1);
    failure->SetString("out of memory");
    wxQueueEvent(frame, failure);
    ASSERT_TRUE(waitUntilIdle());

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message, "out of memory");
    EXPECT_EQ(boxes.boxes[0].caption, "Error");
    EXPECT_EQ(boxes.boxes[0].style, wxOK | wxICON_ERROR);
    EXPECT_EQ(statusWhileShown, "Checking certificate...");
    EXPECT_FALSE(buttonEnabledWhileShown);
    EXPECT_EQ(status(), "Certificate check failed");
    EXPECT_TRUE(Access::detailsText(*frame)->IsEmpty());

    // Let the held worker end so that closing the window need not wait for it.
    workers.runAll();
    // Delivers whatever the released worker queued before the fixture destroys the frame.
    pumpEvents();
}

// The program runs in the user's locale, so that text in any script survives
// the toolkit's narrow conversion instead of turning into an empty host.
TEST(UserLocale, NarrowConversionCarriesNonAsciiText) {
    // Copied, because the pointer setlocale returns may be overwritten by the next call; it is
    // restored at the end.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ScopedEnv language("LC_ALL", "C.UTF-8");
    ASSERT_TRUE(useUserLocale());
    // The narrow round trip must keep every byte.
    EXPECT_EQ(wxString::FromUTF8("b\xC3\xBC" "cher").ToStdString(), "b\xC3\xBC" "cher");
    std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
