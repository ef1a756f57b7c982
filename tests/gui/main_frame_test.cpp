// The main window as it stands after start-up, and its teardown.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/tokenzr.h>
#include <wx/uiaction.h>

#include "gui_test_support.h"
#include "log_capture.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "velkor/product_info.h"

namespace {

using Access = MainFrameTestAccess;
using namespace std::chrono_literals;

// Records GLib's critical messages (GTK's among them) for its lifetime. They
// still reach the default writer, so they stay visible in the test's output.
class CriticalMessages {
public:
    // Installs the process-wide writer at most once, then makes this instance the one that
    // receives criticals. Only one pointer is kept, so a second live instance would take over as
    // the target.
    CriticalMessages() {
        // GLib takes one writer per process; it stays installed and forwards.
        static std::once_flag installed;
        std::call_once(installed, [] { g_log_set_writer_func(&CriticalMessages::write, nullptr, nullptr); });
        std::lock_guard<std::mutex> lock(s_mutex);
        s_active = this;
    }
    // Clearing the target under the lock means a message that arrives later is still forwarded but
    // is never stored into this object once it is gone.
    ~CriticalMessages() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_active = nullptr;
    }
    CriticalMessages(const CriticalMessages&) = delete;
    CriticalMessages& operator=(const CriticalMessages&) = delete;

    // Returns a copy taken under the lock, so the caller can iterate over it while the writer may
    // still append.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(s_mutex);
        return m_lines;
    }

private:
    // For critical-level messages, takes the domain and message from the structured fields and
    // stores them in the active instance. Every message, critical or not, then goes on to GLib's
    // default writer, so the test's output is unchanged.
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
        if (level & G_LOG_LEVEL_CRITICAL) {
            std::string domain, message;
            for (gsize i = 0; i < count; ++i) {
                const std::string key = fields[i].key;
                const auto* value = static_cast<const char*>(fields[i].value);
                // GLib gives a length of -1 for NUL-terminated strings. A positive length marks
                // raw bytes, which must not be read as a C string.
                if (!value || fields[i].length > 0) continue;  // only NUL-terminated text fields
                if (key == "GLIB_DOMAIN") domain = value;
                if (key == "MESSAGE") message = value;
            }
            std::lock_guard<std::mutex> lock(s_mutex);
            // For example, domain "Gtk" and message "x" become "Gtk-CRITICAL: x". A message
            // without a domain field becomes "-CRITICAL: x". With no live instance the line is
            // dropped, but it is still forwarded below.
            if (s_active) s_active->m_lines.push_back(domain + "-CRITICAL: " + message);
        }
        return g_log_writer_default(level, fields, count, data);
    }

    // These are static because the writer is a plain function installed without user data. s_mutex
    // guards s_active and the m_lines of whichever instance is active.
    static inline std::mutex s_mutex;
    static inline CriticalMessages* s_active = nullptr;
    std::vector<std::string> m_lines;
};

// Builds the failure text: each line followed by a newline, or an empty string when there are no
// lines.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class MainFrameTest : public ::testing::Test {
protected:
    // Each test gets a freshly built frame that has not been shown, so the checks see the state
    // straight after construction.
    void SetUp() override { frame = new MainFrame("Velkor - SSL Certificate Checker"); }
    // Destroy only schedules deletion, so pumping events lets the frame actually go away before
    // the next test builds another.
    void TearDown() override {
        if (frame) frame->Destroy();
        pumpEvents();
    }
    MainFrame* frame = nullptr;
};

TEST_F(MainFrameTest, StartsIdleWithEmptyPages) {
    EXPECT_EQ(frame->GetTitle(), "Velkor - SSL Certificate Checker");
    ASSERT_NE(frame->GetStatusBar(), nullptr);
    // The specified status, and beside it the verdict of a check, empty at start.
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 2);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Ready");
    EXPECT_EQ(Access::verdictText(*frame), "");
    EXPECT_EQ(Access::verdict(*frame)->mark(), VerdictMark::None);
    // Cancel joins the input row only while a check runs; the verdict band
    // above the pages from the first check on.
    EXPECT_FALSE(Access::cancelButton(*frame)->IsShown());
    EXPECT_FALSE(Access::verdictBand(*frame)->IsShown());

    EXPECT_EQ(Access::hostInput(*frame)->GetValue(), "");
    EXPECT_EQ(Access::portInput(*frame)->GetValue(), "443");
    EXPECT_TRUE(Access::hostInput(*frame)->HasFlag(wxTE_PROCESS_ENTER));
    EXPECT_TRUE(Access::portInput(*frame)->HasFlag(wxTE_PROCESS_ENTER));
    // The specified label; its mnemonic (Alt+C) is the keyboard test's.
    EXPECT_EQ(Access::checkButton(*frame)->GetLabelText(), "Check Certificate");
    EXPECT_TRUE(Access::checkButton(*frame)->IsEnabled());

    // All four read-only pages share the same form: several lines, no editing, and Enter is not
    // taken as a command.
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

// The Diagnosis page stands between "SSL Trace" and "About", read-only like the others.
TEST_F(MainFrameTest, NotebookHasSixPagesWithDetailsSelected) {
    wxNotebook* notebook = Access::notebook(*frame);
    const char* const names[] = {"Certificate Details", "Certificate Chain", "OCSP Status", "SSL Trace",
                                 "Diagnosis", "About"};
    // Asserted so that the loop below cannot ask for a page index the notebook does not have.
    ASSERT_EQ(notebook->GetPageCount(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(notebook->GetPageText(i), names[i]) << "page " << i;
    EXPECT_EQ(notebook->GetSelection(), 0);
    wxTextCtrl* diagnosis = Access::diagnosisText(*frame);
    EXPECT_TRUE(diagnosis->IsMultiLine());
    EXPECT_FALSE(diagnosis->IsEditable());
    // Without wxTE_DONTWRAP, long lines wrap instead of needing horizontal scrolling.
    EXPECT_FALSE(diagnosis->HasFlag(wxTE_DONTWRAP));
    EXPECT_TRUE(diagnosis->IsEmpty());
}

TEST_F(MainFrameTest, ChainGridHasFourReadOnlyColumnsAndNoRows) {
    wxGrid* grid = Access::chainGrid(*frame);
    const char* const labels[] = {"Position", "Subject", "Issuer", "Valid Until"};
    ASSERT_EQ(grid->GetNumberCols(), 4);
    for (int col = 0; col < 4; ++col) EXPECT_EQ(grid->GetColLabelValue(col), labels[col]);
    EXPECT_EQ(grid->GetNumberRows(), 0);
    EXPECT_FALSE(grid->IsEditable());
    // The Position column numbers the rows; no second numbering beside it.
    EXPECT_EQ(grid->GetRowLabelSize(), 0);
}

TEST_F(MainFrameTest, AboutPageNamesProductAndLibrary) {
    const wxString about = Access::aboutText(*frame)->GetValue();
    // wxTOKEN_RET_EMPTY_ALL keeps empty tokens, so the blank separator lines are counted and
    // compared as "".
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
    // The whole text is printed on failure, so an extra or missing line can be seen in context.
    ASSERT_EQ(lines.size(), std::size(expected)) << about;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].ToStdString(), expected[i]) << "line " << i;
    EXPECT_EQ(std::string(velkor::kVersion), "1.0.1");
    EXPECT_FALSE(about.EndsWith("\n"));
}

// The frame grows by 300x200. The host field and the notebook take all of the extra width, the
// port field keeps its width, and the notebook takes all of the extra height.
TEST_F(MainFrameTest, HostEntryAndNotebookTakeTheExtraSpace) {
    frame->Show();
    frame->SetSize(800, 600);
    frame->SendSizeEvent();
    // Pumping first applies the 800x600 layout before the baseline sizes are read.
    pumpEvents();
    const wxSize hostBefore = Access::hostInput(*frame)->GetSize();
    const wxSize notebookBefore = Access::notebook(*frame)->GetSize();
    const wxSize portBefore = Access::portInput(*frame)->GetSize();

    frame->SetSize(1100, 800);
    frame->SendSizeEvent();
    // A change in the notebook's size shows that the new layout has been applied; the test fails
    // if that never happens.
    ASSERT_TRUE(pumpEventsUntil([&] { return Access::notebook(*frame)->GetSize() != notebookBefore; }));
    // 1100 - 800 = 300, so the host field gaining the full 300 leaves no share of the extra width
    // for the port field or the button. Likewise, 800 - 600 = 200 of extra height all goes to the
    // notebook.
    EXPECT_EQ(Access::hostInput(*frame)->GetSize().x - hostBefore.x, 300);
    EXPECT_EQ(Access::portInput(*frame)->GetSize().x, portBefore.x);
    EXPECT_EQ(Access::notebook(*frame)->GetSize().x - notebookBefore.x, 300);
    EXPECT_EQ(Access::notebook(*frame)->GetSize().y - notebookBefore.y, 200);
}

// Typing right after start goes into the Host field.
TEST_F(MainFrameTest, ShownWindowTakesTypingInTheHostField) {
    wxTextCtrl* host = Access::hostInput(*frame);
    frame->Show(true);
    // Focus can only be checked once the window is mapped and active; the 10s allow for a slow
    // window manager.
    ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen() && frame->IsActive(); }, 10s));
    ASSERT_TRUE(pumpEventsUntil([&] { return host->HasFocus(); }, 5s))
        << "focus is on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName() : wxString("nothing"));

    // Simulated keystrokes go to whichever window has focus, so text arriving in the host field
    // confirms where focus is.
    wxUIActionSimulator keyboard;
    ASSERT_TRUE(keyboard.Text("example.org"));
    EXPECT_TRUE(pumpEventsUntil([&] { return host->GetValue() == "example.org"; }, 5s)) << host->GetValue();
    // The port field keeps its default, so no keystroke went to it.
    EXPECT_EQ(Access::portInput(*frame)->GetValue(), "443");
}

// However small the user drags the window, the input row keeps every control
// whole and apart, and the notebook keeps its tabs and a page that scrolls.
TEST_F(MainFrameTest, CannotShrinkUntilTheInputRowOverlaps) {
    wxTextCtrl* host = Access::hostInput(*frame);
    wxWindow* panel = host->GetParent();
    const wxWindowList& children = panel->GetChildren();
    // At least the five controls of the input row and the notebook.
    ASSERT_GE(children.size(), 6u);
    std::vector<wxWindow*> row;
    // The panel's first five children are taken as the input row. Only indices 1, 3 and 4 are
    // checked by identity below.
    for (wxWindow* child : children)
        if (row.size() < 5) row.push_back(child);
    ASSERT_EQ(row[1], host);
    ASSERT_EQ(row[3], Access::portInput(*frame));
    ASSERT_EQ(row[4], Access::checkButton(*frame));
    wxNotebook* notebook = Access::notebook(*frame);
    // The About page already holds more text than fits: its scroll bar is shown.
    notebook->SetSelection(5);
    frame->Show(true);
    ASSERT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen(); }));

    // Sizes far below the minimum in width, in height, in both, and down to 1x1; each must be
    // clamped.
    const wxSize tries[] = {{40, 40}, {300, 600}, {800, 120}, {1, 1}};
    for (const wxSize& size : tries) {
        SCOPED_TRACE(testing::Message() << "resized to " << size.x << "x" << size.y);
        // A new collector for each size, so any criticals are reported against the size that
        // caused them.
        CriticalMessages criticals;
        frame->SetSize(size);
        frame->SendSizeEvent();
        // The panel filling the client area shows that layout for the new size has finished; the
        // extra pump below flushes what follows it.
        ASSERT_TRUE(pumpEventsUntil([&] { return panel->GetSize() == frame->GetClientSize(); }, 5s));
        pumpEvents();

        const wxSize needed = panel->GetSizer()->GetMinSize();
        EXPECT_GE(frame->GetClientSize().x, needed.x);
        // No wider than the controls need: the minimum comes from the layout itself.
        if (size.x < needed.x) {
            EXPECT_EQ(frame->GetClientSize().x, needed.x);
        }
        EXPECT_GE(frame->GetClientSize().y, needed.y);
        const wxRect inside(panel->GetClientSize());
        for (std::size_t i = 0; i < row.size(); ++i) {
            const wxRect rect = row[i]->GetRect();
            SCOPED_TRACE(testing::Message() << "input row control " << i << " at " << rect.x << "," << rect.y << " "
                                            << rect.width << "x" << rect.height);
            EXPECT_TRUE(inside.Contains(rect));
            EXPECT_GE(rect.width, row[i]->GetEffectiveMinSize().x);
            EXPECT_GE(rect.height, row[i]->GetEffectiveMinSize().y);
            if (i > 0) {
                // GetRight is x + width - 1, so a left edge strictly beyond it means the two
                // controls do not overlap.
                EXPECT_GT(rect.GetLeft(), row[i - 1]->GetRect().GetRight());
            }
        }
        EXPECT_TRUE(inside.Contains(notebook->GetRect()));
        EXPECT_GE(notebook->GetSize().x, notebook->GetEffectiveMinSize().x);
        EXPECT_GE(notebook->GetSize().y, notebook->GetEffectiveMinSize().y);
        EXPECT_TRUE(criticals.lines().empty()) << joined(criticals.lines());
    }
}

// The window's first layout happens as it is shown; it must not ask the
// toolkit for impossible sizes.
TEST(MainFrameStartUp, ShowsWithoutToolkitCriticals) {
    // Created before the frame, so messages from both construction and the first show are caught.
    CriticalMessages criticals;
    auto* frame = new MainFrame("Velkor - SSL Certificate Checker");
    frame->Show(true);
    EXPECT_TRUE(pumpEventsUntil([&] { return frame->IsShownOnScreen(); }));
    pumpEvents();
    EXPECT_TRUE(criticals.lines().empty()) << joined(criticals.lines());
    // There is no fixture here, so the test destroys the frame and pumps events itself.
    frame->Destroy();
    pumpEvents();
}

TEST(MainFrameLifecycle, ComposesConstructorAndShutdownLinesOnce) {
    LogCapture log;
    auto* frame = new MainFrame("Velkor - SSL Certificate Checker");
    // Construction logs its line exactly once, and nothing about shutting down appears before the
    // close.
    EXPECT_EQ(log.count("MainFrame: Constructor called"), 1u);
    EXPECT_EQ(log.count("=== Velkor Application Shutting Down ==="), 0u);
    // Close(true) forces the close. The shutdown line must then appear once and be the last
    // captured line.
    frame->Close(true);
    pumpEvents();
    EXPECT_EQ(log.count("=== Velkor Application Shutting Down ==="), 1u);
    EXPECT_EQ(log.lines().back(), "=== Velkor Application Shutting Down ===");
}

}  // namespace
