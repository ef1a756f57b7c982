// The main window as it stands after start-up, and its teardown.
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <wx/statusbr.h>
#include <wx/tokenzr.h>

#include "gui_test_support.h"
#include "log_capture.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "product_info.h"

namespace {

using Access = MainFrameTestAccess;

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override { frame = new MainFrame("Velkor - SSL Certificate Checker"); }
    void TearDown() override {
        if (frame) frame->Destroy();
        pumpEvents();
    }
    MainFrame* frame = nullptr;
};

TEST_F(MainFrameTest, StartsIdleWithEmptyPages) {
    EXPECT_EQ(frame->GetTitle(), "Velkor - SSL Certificate Checker");
    ASSERT_NE(frame->GetStatusBar(), nullptr);
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 1);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Ready");

    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), "");
    EXPECT_EQ(Access::portInput(*frame)->GetValue(), "443");
    EXPECT_TRUE(Access::hostInput(*frame)->HasFlag(wxTE_PROCESS_ENTER));
    EXPECT_TRUE(Access::portInput(*frame)->HasFlag(wxTE_PROCESS_ENTER));
    EXPECT_EQ(Access::checkButton(*frame)->GetLabel(), "Check Certificate");
    EXPECT_TRUE(Access::checkButton(*frame)->IsEnabled());

    for (wxTextCtrl* page : {Access::detailsText(*frame), Access::ocspText(*frame), Access::traceText(*frame),
                             Access::aboutText(*frame)}) {
        EXPECT_TRUE(page->IsMultiLine());
        EXPECT_FALSE(page->IsEditable());
        EXPECT_FALSE(page->HasFlag(wxTE_PROCESS_ENTER));
    }
    EXPECT_TRUE(Access::detailsText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::ocspText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::traceText(*frame)->IsEmpty());
    EXPECT_TRUE(Access::currentChain(*frame).certificates.empty());
    EXPECT_FALSE(frame->GetIcons().IsEmpty());
}

TEST_F(MainFrameTest, NotebookHasFivePagesWithDetailsSelected) {
    wxNotebook* notebook = Access::notebook(*frame);
    const char* const names[] = {"Certificate Details", "Certificate Chain", "OCSP Status", "SSL Trace", "About"};
    ASSERT_EQ(notebook->GetPageCount(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(notebook->GetPageText(i), names[i]) << "page " << i;
    EXPECT_EQ(notebook->GetSelection(), 0);
}

TEST_F(MainFrameTest, ChainGridHasFourReadOnlyColumnsAndNoRows) {
    wxGrid* grid = Access::chainGrid(*frame);
    const char* const labels[] = {"Position", "Subject", "Issuer", "Valid Until"};
    ASSERT_EQ(grid->GetNumberCols(), 4);
    for (int col = 0; col < 4; ++col) EXPECT_EQ(grid->GetColLabelValue(col), labels[col]);
    EXPECT_EQ(grid->GetNumberRows(), 0);
    EXPECT_FALSE(grid->IsEditable());
}

TEST_F(MainFrameTest, AboutPageNamesProductAndLibrary) {
    const wxString about = Access::aboutText(*frame)->GetValue();
    const wxArrayString lines = wxStringTokenize(about, "\n", wxTOKEN_RET_EMPTY_ALL);
    const std::string expected[] = {
        "Velkor - SSL Certificate Checker",
        std::string("Version ") + velkor::kVersion,
        "",
        std::string("Website ") + velkor::kWebsite,
        "",
        "OpenSSL Version Information:",
        std::string("OpenSSL Version: ") + OpenSSL_version(OPENSSL_VERSION),
        std::string("OpenSSL Built On: ") + OpenSSL_version(OPENSSL_BUILT_ON),
        "",
        velkor::kCopyright,
    };
    ASSERT_EQ(lines.size(), std::size(expected)) << about;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].ToStdString(), expected[i]) << "line " << i;
    EXPECT_EQ(std::string(velkor::kVersion), "1.0.1");
    EXPECT_FALSE(about.EndsWith("\n"));
}

TEST_F(MainFrameTest, HostEntryAndNotebookTakeTheExtraSpace) {
    frame->Show();
    frame->SetSize(800, 600);
    frame->SendSizeEvent();
    pumpEvents();
    const wxSize hostBefore = Access::hostInput(*frame)->GetSize();
    const wxSize notebookBefore = Access::notebook(*frame)->GetSize();
    const wxSize portBefore = Access::portInput(*frame)->GetSize();

    frame->SetSize(1100, 800);
    frame->SendSizeEvent();
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::notebook(*frame)->GetSize() != notebookBefore; }));
    EXPECT_EQ(Access::hostInput(*frame)->GetSize().x - hostBefore.x, 300);
    EXPECT_EQ(Access::portInput(*frame)->GetSize().x, portBefore.x);
    EXPECT_EQ(Access::notebook(*frame)->GetSize().x - notebookBefore.x, 300);
    EXPECT_EQ(Access::notebook(*frame)->GetSize().y - notebookBefore.y, 200);
}

TEST(MainFrameLifecycle, ComposesConstructorAndShutdownLinesOnce) {
    LogCapture log;
    auto* frame = new MainFrame("Velkor - SSL Certificate Checker");
    EXPECT_EQ(log.count("MainFrame: Constructor called"), 1u);
    EXPECT_EQ(log.count("=== Velkor Application Shutting Down ==="), 0u);
    frame->Close(true);
    pumpEvents();
    EXPECT_EQ(log.count("=== Velkor Application Shutting Down ==="), 1u);
    EXPECT_EQ(log.lines().back(), "=== Velkor Application Shutting Down ===");
}

}  // namespace
