// The window's command line, certificate files named on it or opened from
// the window, and the hosts it remembers.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/statusbr.h>

#include "cert_factory.h"
#include "command_line.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box_recorder.h"
#include "recent_hosts.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using Access = MainFrameTestAccess;
using Action = WindowCommandLine::Action;
using namespace std::chrono_literals;

// Expected parse of one argument list. target and toolkitArgs are compared only when the action is
// Run.
struct ParseCase {
    std::vector<std::string> args;
    Action action;
    std::string target;
    std::vector<std::string> toolkitArgs;
    std::string error;
};

TEST(WindowCommandLineTest, ReadsOneTargetItsOwnOptionsAndTheToolkits) {
    // Options the toolkit knows are passed through in order, and --display may take the next
    // argument as its value. "--" ends options, -h wins even after a target, and a second target
    // or a missing value is a usage error.
    const ParseCase cases[] = {
        {{}, Action::Run, "", {}, ""},
        {{"example.org"}, Action::Run, "example.org", {}, ""},
        {{"https://example.org:8443/x"}, Action::Run, "https://example.org:8443/x", {}, ""},
        {{"--display=:1", "chain.pem", "--verbose"}, Action::Run, "chain.pem", {"--display=:1", "--verbose"}, ""},
        {{"--display", ":1", "example.org"}, Action::Run, "example.org", {"--display", ":1"}, ""},
        {{"--", "-odd-name.pem"}, Action::Run, "-odd-name.pem", {}, ""},
        {{"--help"}, Action::Help, "", {}, ""},
        {{"example.org", "-h"}, Action::Help, "", {}, ""},
        {{"--version"}, Action::Version, "", {}, ""},
        {{"--bogus"}, Action::UsageError, "", {}, "unknown option --bogus"},
        {{"-x", "example.org"}, Action::UsageError, "", {}, "unknown option -x"},
        {{"a.example", "b.example"}, Action::UsageError, "", {}, "one target at most, but also b.example"},
        {{"--display"}, Action::UsageError, "", {}, "option --display needs a value"},
    };
    for (const ParseCase& c : cases) {
        std::string joined;
        // Joined only to name the case in failure output; the trailing space does no harm.
        for (const std::string& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        const WindowCommandLine line = parseWindowCommandLine(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.error, c.error);
        if (c.action == Action::Run) {
            EXPECT_EQ(line.target, c.target);
            EXPECT_EQ(line.toolkitArgs, c.toolkitArgs);
        }
    }
}

struct ProgramRun {
    // Stays -1 when popen fails or the program does not exit normally.
    int status = -1;
    std::string out;
};

// Runs the built program; stderr joins stdout.
ProgramRun runVelkor(const std::string& args) {
    ProgramRun run;
    // The line goes through the shell, so args are split by it and may begin with a variable
    // assignment, as the usage-error cases do.
    FILE* pipe = popen((std::string(VELKOR_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    const int status = pclose(pipe);
    // Only a normal exit yields a code; a signal leaves -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Help, the version and usage errors need no display.
TEST(WindowProgramTest, PrintsHelpAndVersionAndRefusesAWrongCommandLine) {
    // Help must print exactly windowUsage and exit 0, and --version must print windowVersion.
    const ProgramRun help = runVelkor("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, windowUsage());
    const ProgramRun version = runVelkor("-h");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(runVelkor("--version").out, windowVersion());
    EXPECT_EQ(runVelkor("--version").status, 0);
    for (const char* wrong : {"--bogus", "one.example two.example", "--display"}) {
        SCOPED_TRACE(wrong);
        // An empty DISPLAY for the program alone shows that usage errors need no display. They
        // exit with 2, and rfind(…, 0) matches only a prefix at position 0.
        const ProgramRun run = runVelkor(std::string("DISPLAY= ") + wrong);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out.rfind("velkor: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Usage: velkor"), std::string::npos) << run.out;
    }
}

class StartTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
    }
    void TearDown() override {
        frame->Destroy();
        pumpEvents();
    }
    bool waitUntilIdle() {
        // Allows 30s, since these checks connect to a real local server or read files.
        return pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s);
    }
    wxString status() { return frame->GetStatusBar()->GetStatusText(0); }
    MainFrame* frame = nullptr;
    testpki::TempDir dir;
};

TEST_F(StartTargetTest, AHostIsCheckedAndAFileIsOpened) {
    testpki::TestPki pki = testpki::makeTestPki({});
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    // A local TLS server on the OpenSsl stack, serving the test chain with the leaf's key.
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});

    // The host:port form fills the host field as given and splits the port into the port field.
    frame->startFromCommandLine(wxString::Format("127.0.0.1:%d", server.port()));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(status(), "Certificate check completed");
    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), wxString::Format("127.0.0.1:%d", server.port()));
    EXPECT_EQ(Access::portInput(*frame)->GetValue(), wxString::Format("%d", server.port()));

    // DER and PKCS#7 as well as PEM; with no network, nothing on the trace.
    const std::string der = dir.file("leaf.der");
    testpki::writeFile(der, testpki::toDerString(pki.leaf.cert.get()));
    const std::string p7b = dir.file("bundle.p7b");
    testpki::writeFile(p7b, testpki::toPkcs7({pki.leaf.cert.get(), pki.leafIssuer().cert.get()}, false));
    // Expected grid rows: 1 for the DER leaf, 2 for the PKCS#7 bundle and 2 for the PEM chain.
    for (const auto& [path, rows] : {std::pair<std::string, int>{der, 1}, {p7b, 2}, {files.chain, 2}}) {
        SCOPED_TRACE(path);
        frame->startFromCommandLine(wxString::FromUTF8(path));
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(status(), "Certificate check completed");
        EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), rows);
        // Opening a file makes no connection; the trace says so and the diagnosis names the file.
        EXPECT_TRUE(Access::traceText(*frame)->GetValue().Contains("No connection was made"));
        EXPECT_TRUE(Access::diagnosisText(*frame)->GetValue().Contains("File: " + path));
    }
}

// A file that holds no certificate, or cannot be read: an "Error" box naming
// the file and why, and the pages as after a failed check.
TEST_F(StartTargetTest, AFileWithoutCertificatesIsAnErrorNamingIt) {
    const std::string text = dir.file("notes.pem");
    testpki::writeFile(text, "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
    const std::string empty = dir.file("empty.crt");
    testpki::writeFile(empty, "");
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {text, "holds no certificate (its PEM blocks are something else)"},
        {empty, "is empty"},
        {dir.file("missing.pem"), "No such file or directory"},
        {dir.path(), "is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        MessageBoxRecorder boxes;
        // The error box may appear after the button is enabled again, so it is waited for
        // separately, up to 5s.
        frame->startFromCommandLine(wxString::FromUTF8(c.path));
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(pumpEventsUntil([&] { return !boxes.boxes.empty(); }, 5s));
        EXPECT_EQ(boxes.boxes[0].message, wxString::FromUTF8(c.path + ": " + c.why));
        EXPECT_EQ(boxes.boxes[0].caption, "Error");
        EXPECT_EQ(Access::chainGrid(*frame)->GetNumberRows(), 0);
    }
}

// A dropped file is opened like a chosen one (the drop target itself; the
// drag is the toolkit's).
TEST_F(StartTargetTest, ADroppedFileIsOpened) {
    testpki::TestPki pki = testpki::makeTestPki({});
    const std::string chain = dir.file("dropped.pem");
    testpki::writeChainPem(chain, {pki.leaf.cert.get(), pki.leafIssuer().cert.get()});
    // dynamic_cast yields null unless the details page carries a file drop target.
    auto* target = dynamic_cast<wxFileDropTarget*>(Access::detailsText(*frame)->GetDropTarget());
    ASSERT_NE(target, nullptr);
    wxArrayString dropped;
    dropped.Add(wxString::FromUTF8(chain));
    // Calling OnDropFiles directly exercises the target without a real drag; the coordinates do
    // not matter.
    EXPECT_TRUE(target->OnDropFiles(10, 10, dropped));
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::chainGrid(*frame)->GetNumberRows() == 2; }, 10s));
    ASSERT_TRUE(waitUntilIdle());
    // No trust anchor for the test root is set here, so the verdict is the untrusted one.
    EXPECT_EQ(Access::verdictText(*frame), "dropped.pem: Not trusted: unable to get local issuer certificate");
}

// A host typed in the Host field is what a file's chain is judged for, as a
// check of that server would judge it; without one the name is not checked.
TEST_F(StartTargetTest, AFileIsJudgedForTheHostTyped) {
    testpki::TestPki pki = testpki::makeTestPki({});  // for localhost and 127.0.0.1
    const std::string chain = dir.file("typed.pem");
    testpki::writeChainPem(chain, {pki.leaf.cert.get(), pki.leafIssuer().cert.get()});
    const std::string root = dir.file("root.pem");
    testpki::writeCertPem(root, pki.root.cert.get());
    // Trusts the test root for this test only, so the chain can be judged Trusted.
    ScopedEnv trusted("SSL_CERT_FILE", root);
    const struct {
        const char* typed;
        const char* verdict;
    } cases[] = {
        {"", "typed.pem: Trusted"},
        {"localhost", "typed.pem: Trusted"},
        {"https://127.0.0.1:8443/", "typed.pem: Trusted"},
        {"other.test", "typed.pem: Host name does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Access::hostInput(*frame)->ChangeValue(c.typed);
        frame->openCertificateFile(wxString::FromUTF8(chain));
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(Access::verdictText(*frame), c.verdict);
    }
}

// ---- remembered hosts ------------------------------------------------------

TEST(RecentHostsTest, KeepsTheLastFiftyNewestFirstAcrossInstancesAndForgets) {
    testpki::TempDir dir;
    const wxString file = wxString::FromUTF8(dir.file("config/velkor/recent-hosts"));
    {
        RecentHosts hosts(file);
        EXPECT_TRUE(hosts.hosts().empty());
        // host0 to host59, newest first. Remembering host10 again moves it to the front once,
        // giving host10 then host59 down to host11: 50 entries, with host9 and older dropped.
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(hosts.remember(wxString::Format("host%d.example", i)));
        ASSERT_TRUE(hosts.remember("host10.example"));  // again: moves to the front, once
        // A name containing a newline is refused and not stored.
        EXPECT_FALSE(hosts.remember(wxString("bad\nhost")));
    }
    RecentHosts reread(file);
    ASSERT_EQ(reread.hosts().size(), RecentHosts::kLimit);
    EXPECT_EQ(reread.hosts()[0], "host10.example");
    EXPECT_EQ(reread.hosts()[1], "host59.example");
    EXPECT_EQ(reread.hosts().back(), "host11.example");
    EXPECT_EQ(reread.hosts().Index("host9.example"), wxNOT_FOUND);
    reread.forget();
    EXPECT_TRUE(reread.hosts().empty());
    // forget also empties the file, as a new instance reading it shows.
    EXPECT_TRUE(RecentHosts(file).hosts().empty());
}

TEST(RecentHostsTest, ADamagedFileIsReadAsFarAsItMakesSense) {
    testpki::TempDir dir;
    const std::string path = dir.file("recent-hosts");
    // A section and numbered entries, mixed with bytes that are not a host name, a junk line and a
    // 5000-character value.
    testpki::writeFile(path, std::string("[RecentHosts]\n1=good.example\n2=\x01\x02\n\xff\xfe garbage\n3=") +
                                 std::string(5000, 'a') + "\n4=other.example\n");
    RecentHosts hosts(wxString::FromUTF8(path));
    // Only the first sound entry is required. Any others kept must still be no longer than 300
    // characters.
    ASSERT_GE(hosts.hosts().size(), 1u);
    EXPECT_EQ(hosts.hosts()[0], "good.example");
    for (const wxString& host : hosts.hosts()) EXPECT_LE(host.length(), 300u);
}

// The default file lies under the user's XDG configuration folder.
TEST(RecentHostsTest, LivesUnderTheXdgConfigFolder) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr) << "the test main sets it";
    // The default path is XDG_CONFIG_HOME followed by the program's folder and file name.
    EXPECT_EQ(RecentHosts::defaultFile(), wxString::FromUTF8(std::string(config) + "/velkor/recent-hosts"));
}

}  // namespace
