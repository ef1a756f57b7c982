// What a screen reader learns of the window, read through AT-SPI as a screen
// reader reads it (tests/gui/atspi_probe.py): the verdict announced when a
// check ends, the status, and every fact on the pages, the chain's rows
// included. ctest runs it in a D-Bus session of its own, where the
// accessibility bus starts on demand.
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/grid.h>

#include "cert_factory.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The probe's lines that are objects (the interpreter may warn on the same stream).
std::vector<Json> objectsIn(const std::string& output) {
    std::vector<Json> objects;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (!line.empty() && line.front() == '{') {
            Json parsed = Json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) objects.push_back(std::move(parsed));
        }
        start = end + 1;
    }
    return objects;
}

std::vector<std::string> probeCommand(const std::string& mode) {
    return {"/usr/bin/python3", VELKOR_ATSPI_PROBE, mode, std::to_string(getpid())};
}

bool has(const std::vector<Json>& objects, const std::string& role, const std::string& name) {
    for (const Json& object : objects)
        if (object.value("role", "") == role && object.value("name", "") == name) return true;
    return false;
}

class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* off = std::getenv("NO_AT_BRIDGE"); off && std::string(off) == "1")
            GTEST_SKIP() << "the toolkit's accessibility bridge is off (NO_AT_BRIDGE=1)";
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
        ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen(); }, 10s));
        pki = testpki::makeTestPki({});
        files = pki.writeFiles(dir.path());
        chainFile = dir.file("chain.pem");
        testpki::writeChainPem(chainFile, {pki.leaf.cert.get(), pki.leafIssuer().cert.get(), pki.root.cert.get()});
    }
    void TearDown() override {
        if (!frame) return;
        frame->Destroy();
        pumpEvents();
    }

    void openChainFile() {
        frame->openCertificateFile(chainFile);
        ASSERT_TRUE(pumpEventsUntil([&] { return Access::checkButton(*frame)->IsEnabled(); }, 30s));
    }

    // Every object of this program's accessible tree. The window answers the
    // probe's questions from its event loop, which runs meanwhile.
    std::vector<Json> tree() {
        testpeers::ChildProcess probe(probeCommand("tree"));
        EXPECT_TRUE(pumpEventsUntil([&] { return !probe.running(); }, 60s)) << probe.output();
        return objectsIn(probe.output());
    }

    MainFrame* frame = nullptr;
    testpki::TempDir dir;
    testpki::TestPki pki;
    testpki::PkiFiles files;
    std::string chainFile;
};

// A screen reader reads an info bar out when it comes to be shown: the band
// is shown anew, with the verdict as its name, at the end of every check.
TEST_F(AccessibilityTest, VerdictIsAnnouncedWhenEachCheckEnds) {
    testpeers::ChildProcess listener(probeCommand("listen"));
    ASSERT_TRUE(pumpEventsUntil([&] { return listener.output().find("ready") != std::string::npos; }, 30s))
        << listener.output();
    // The bridge learns of the new listener through the registry.
    pumpEventsUntil([] { return false; }, 500ms);

    ScopedEnv trustRoot("SSL_CERT_FILE", files.root);
    const auto announced = [&] {
        int count = 0;
        for (const Json& object : objectsIn(listener.output()))
            if (object.value("role", "") == "info bar" && object.value("name", "") == "chain.pem: Trusted") ++count;
        return count;
    };
    openChainFile();
    EXPECT_TRUE(pumpEventsUntil([&] { return announced() == 1; }, 10s)) << listener.output();
    // Again when the band is already shown.
    openChainFile();
    EXPECT_TRUE(pumpEventsUntil([&] { return announced() == 2; }, 10s)) << listener.output();
}

// The status and the verdict have names a screen reader reads; the pages'
// texts are there whole; the chain's grid, which the toolkit draws itself,
// gives its rows as text and names the cell under the cursor.
TEST_F(AccessibilityTest, StatusVerdictAndEveryFactOfThePagesAreInTheTree) {
    openChainFile();
    const wxString verdict = Access::verdictBand(*frame)->text();
    std::vector<Json> objects = tree();
    ASSERT_FALSE(objects.empty());
    EXPECT_TRUE(has(objects, "status bar", "Certificate check completed"));
    EXPECT_TRUE(has(objects, "info bar", verdict.ToStdString(wxConvUTF8))) << verdict;
    EXPECT_TRUE(has(objects, "push button", "Diagnosis"));

    const auto textOf = [&](wxTextCtrl* page) {
        const std::string wanted = page->GetValue().ToStdString(wxConvUTF8);
        for (const Json& object : objects)
            if (object.value("text", "") == wanted) return true;
        return false;
    };
    for (wxTextCtrl* page : {Access::detailsText(*frame), Access::ocspText(*frame), Access::traceText(*frame),
                             Access::diagnosisText(*frame)}) {
        ASSERT_FALSE(page->IsEmpty());
        EXPECT_TRUE(textOf(page)) << page->GetValue();
    }

    wxGrid* grid = Access::chainGrid(*frame);
    ASSERT_EQ(grid->GetNumberRows(), 3);
    std::string rows;
    for (int row = 0; row < 3; ++row)
        rows += wxString::Format("Position %d: Subject: %s; Issuer: %s; Valid Until: %s\n", row,
                                 grid->GetCellValue(row, 1), grid->GetCellValue(row, 2), grid->GetCellValue(row, 3))
                    .ToStdString(wxConvUTF8);
    bool described = false;
    for (const Json& object : objects) described = described || object.value("description", "") == rows;
    EXPECT_TRUE(described) << rows;

    grid->SetGridCursor(2, 1);
    objects = tree();
    const std::string cell = ("Position 2, Subject: " + grid->GetCellValue(2, 1)).ToStdString(wxConvUTF8);
    bool named = false;
    for (const Json& object : objects) named = named || object.value("name", "") == cell;
    EXPECT_TRUE(named) << cell;
}

}  // namespace
