// A double click on the chain grid: which certificate reaches the viewer, the
// failure messages, and the real GNOME dialog with its export buttons.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <wx/icon.h>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr.h>
#include <gtk/gtk.h>

#include "cert_factory.h"
#include "certificate_dialog.h"
#include "certificate_export.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "message_box.h"
#include "scoped_env.h"
#include "ssl_checker_access.h"
#include "velkor/openssl_handles.h"

namespace {

using Access = MainFrameTestAccess;
using Bytes = std::vector<unsigned char>;

// ---- test certificates -----------------------------------------------------

Bytes derOf(const X509* cert) { return testpki::toDer(cert); }
// Turns recorded DER back into an owned certificate, so a test can compare it with the leaf using
// X509_cmp and not only byte for byte.
X509Ptr parseDer(const Bytes& der) { return testpki::fromDer(der); }

// The engine keeps its own copy of every certificate.
X509Handle engineCopy(const testpki::Issued& issued) { return X509Handle(X509_dup(issued.cert.get()), X509Deleter()); }

// The leaf's common name is the one the real-dialog tests search for in the dialog's text and
// expect in the suggested export names, such as viewer.velkor.test.pem.
testpki::TestPki viewerPki() {
    testpki::PkiProfile profile;
    profile.leafCommonName = "viewer.velkor.test";
    profile.leafSans = {testpki::San::dns("viewer.velkor.test"), testpki::San::dns("www.viewer.velkor.test")};
    return testpki::makeTestPki(profile);
}

// A server certificate, its intermediate and the root, in chain order.
struct TestChain {
    // Members are initialised in declaration order, so pki must come first: the three handles
    // below copy certificates out of it.
    testpki::TestPki pki = viewerPki();
    X509Handle leaf = engineCopy(pki.leaf);
    // at(0) throws if the profile yields no intermediate, so the middle row can never silently be
    // empty.
    X509Handle intermediate = engineCopy(pki.intermediates.at(0));
    X509Handle root = engineCopy(pki.root);
    // Returns copies of the shared handles. After load() the engine's vector holds one reference
    // and this struct the other, which is why the tests expect a use count of 2 when nothing else
    // holds a certificate.
    std::vector<X509Handle> handles() const { return {leaf, intermediate, root}; }
};

// ---- the window and its fake viewer ----------------------------------------

struct MessageBoxCall {
    std::string message;
    std::string caption;
    // Compared with wxICON_ERROR in the failure test.
    long style;
};

// Stands in for the system dialog and records what reaches it.
struct RecordingViewer {
    // When set, create still records the bytes it was offered but returns null, as a platform that
    // rejects them would.
    bool failCreate = false;
    std::vector<Bytes> created;
    std::vector<Bytes> shown;
    // Parallel to shown: entry i holds the DER of the certificates that came with the i-th shown
    // one.
    std::vector<std::vector<Bytes>> sentWith;  // what each shown certificate came with
    std::vector<wxWindow*> parents;
    // A snapshot of every engine handle's use_count taken inside show, while the dialog would be
    // open. It shows whether the handler holds its own reference during the call.
    std::vector<std::vector<long>> useCountsWhileShown;
    // Counts release calls, so a test can check that every context created is also released.
    int released = 0;
    // Points at the engine's handle vector. show dereferences it, so it must be set before any
    // double click reaches the viewer.
    const std::vector<X509Handle>* handles = nullptr;

    // The lambdas capture this, so the RecordingViewer must stay at the same address while the ops
    // are installed. Assigning a fresh RecordingViewer into the same member keeps that address.
    CertificateDialogOps ops() {
        CertificateDialogOps ops;
        // Bytes are recorded before the failCreate check, so a rejected create still shows what
        // was offered.
        ops.create = [this](const unsigned char* der, std::size_t length) -> CertificateContext* {
            created.emplace_back(der, der + length);
            if (failCreate) return nullptr;
            // The context belongs to the caller until it comes back through release, which deletes
            // it.
            auto* context = new CertificateContext;
            context->der.assign(der, der + length);
            return context;
        };
        // Records the context's bytes, its companions, the parent window and the handles'
        // reference counts, all at the moment the dialog would be up.
        ops.show = [this](const CertificateContext& context, wxWindow* parent) {
            shown.push_back(context.der);
            sentWith.push_back(context.sentWith);
            parents.push_back(parent);
            std::vector<long> counts;
            for (const X509Handle& handle : *handles) counts.push_back(handle.use_count());
            useCountsWhileShown.push_back(counts);
        };
        ops.release = [this](CertificateContext* context) {
            ++released;
            delete context;
        };
        return ops;
    }
};

// Each test gets a new MainFrame whose message boxes and certificate dialog are replaced by
// recorders. TearDown puts both hooks back before destroying the frame.
class ChainViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new MainFrame("Velkor - SSL Certificate Checker");
        // The handler that was installed before is kept so that TearDown can restore it.
        previousBoxes = setMessageBoxHandler([this](const wxString& message, const wxString& caption, long style) {
            boxes.push_back({message.ToStdString(), caption.ToStdString(), style});
        });
        // Set before the ops are installed, because show reads the engine's handles through this
        // pointer.
        viewer.handles = &handles();
        setCertificateDialogOps(viewer.ops());
        // Whatever the handler skips travels on to the grid's parent.
        grid()->GetParent()->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, [this](wxGridEvent& event) {
            // Counts double clicks that reach the grid's parent. Skip keeps the event travelling
            // further up.
            ++propagated;
            event.Skip();
        });
    }
    void TearDown() override {
        // Installing empty ops drops the recorder. RealViewerTest relies on this to reach the
        // system's GNOME dialog.
        setCertificateDialogOps({});
        setMessageBoxHandler(previousBoxes);
        // Destroy only schedules deletion; pumping events lets it finish before the next test
        // builds a frame.
        frame->Destroy();
        pumpEvents();
    }

    wxGrid* grid() { return Access::chainGrid(*frame); }
    // A reference into the checker's own vector, so assigning to it replaces the handles the
    // engine keeps.
    std::vector<X509Handle>& handles() { return SSLCheckerTestAccess::certificateHandles(Access::checker(*frame)); }

    // The window as after a check: `rows` records in m_currentChain and the engine's handles.
    void load(std::vector<X509Handle> engineHandles, std::size_t rows) {
        // Handles and rows are set independently, so a test can give the window fewer rows than
        // the engine has handles, or more.
        handles() = std::move(engineHandles);
        CertificateChain& chain = Access::currentChain(*frame);
        // Only subjects are filled in. The viewer is expected to take its bytes from the handle at
        // the row's index, not from these records.
        chain.certificates.assign(rows, CertificateInfo{});
        for (std::size_t i = 0; i < rows; ++i) chain.certificates[i].subject = "CN=row " + std::to_string(i);
    }

    // Builds a cell double-click event for the grid and processes it synchronously. With the real
    // dialog, this returns only after its modal loop has ended. Column 1 is the default.
    void doubleClick(int row, int col = 1) {
        wxGridEvent event(grid()->GetId(), wxEVT_GRID_CELL_LEFT_DCLICK, grid(), row, col);
        grid()->GetEventHandler()->ProcessEvent(event);
    }

    MainFrame* frame = nullptr;
    MessageBoxHandler previousBoxes;
    std::vector<MessageBoxCall> boxes;
    RecordingViewer viewer;
    int propagated = 0;
};

// 3 rows × 4 columns make 12 double clicks; each must show exactly one more certificate.
TEST_F(ChainViewerTest, EachRowOpensItsOwnCertificateFromAnyColumn) {
    TestChain chain;
    load(chain.handles(), 3);
    X509* const expected[] = {chain.leaf.get(), chain.intermediate.get(), chain.root.get()};

    int opened = 0;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 4; ++col) {
            doubleClick(row, col);
            ++opened;
            // An ASSERT here ends the test, so the indexed checks below never read past the
            // recorded vectors.
            ASSERT_EQ(viewer.shown.size(), static_cast<std::size_t>(opened)) << "row " << row << " col " << col;
            EXPECT_EQ(viewer.shown.back(), derOf(expected[row])) << "row " << row << " col " << col;
            // The others, where the system's viewer looks for the issuers.
            std::vector<Bytes> others;
            // The companions keep chain order without the clicked row: for row 1 they are the
            // leaf, then the root.
            for (int i = 0; i < 3; ++i)
                if (i != row) others.push_back(derOf(expected[i]));
            EXPECT_EQ(viewer.sentWith.back(), others) << "row " << row;
            EXPECT_EQ(viewer.parents.back(), static_cast<wxWindow*>(frame));
            // The handler holds its own reference while the dialog is open.
            const std::vector<long>& counts = viewer.useCountsWhileShown.back();
            // The clicked row's count is 3: the engine's vector, TestChain, and the handler's own
            // copy. Every other row stays at 2.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(counts[i], i == row ? 3 : 2) << "row " << row << " handle " << i;
        }
    }
    // Every create was followed by a show; every context was released; every handled click was
    // still passed to the parent.
    EXPECT_EQ(viewer.created, viewer.shown);
    EXPECT_EQ(viewer.released, opened);
    EXPECT_EQ(propagated, opened);
    EXPECT_TRUE(boxes.empty());

    // Row 0 is the server's own certificate.
    X509Ptr first = parseDer(viewer.shown.front());
    ASSERT_TRUE(first);
    EXPECT_EQ(X509_cmp(first.get(), chain.leaf.get()), 0);

    // Nothing kept: the engine's handles are back to their own references.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handles()[i].use_count(), 2) << i;
    // Opening certificates leaves the window's chain records untouched.
    EXPECT_EQ(Access::currentChain(*frame).certificates.size(), 3u);
}

TEST_F(ChainViewerTest, RowsOutsideTheChainDoNothing) {
    TestChain chain;
    // The engine holds more than the window shows; the window's rows decide.
    load(chain.handles(), 2);
    // Negative, just past the end and far past the end: none may open, show a box or propagate.
    for (int row : {-1, 2, 3, 1000}) doubleClick(row);
    // Labels are not cells: a double click on a row label opens nothing.
    wxGridEvent label(grid()->GetId(), wxEVT_GRID_LABEL_LEFT_DCLICK, grid(), 0, -1);
    grid()->GetEventHandler()->ProcessEvent(label);
    EXPECT_TRUE(viewer.created.empty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(propagated, 0);

    // With no rows and no handles, even row 0 is outside the chain.
    load({}, 0);
    doubleClick(0);
    EXPECT_TRUE(viewer.created.empty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(propagated, 0);
}

TEST_F(ChainViewerTest, FailuresShowTheirMessageAndChangeNothing) {
    TestChain chain;
    // An X509 with no fields set cannot be DER-encoded.
    X509Handle unencodable(X509_new(), X509Deleter());
    ASSERT_TRUE(unencodable);

    struct Case {
        const char* name;
        std::vector<X509Handle> engineHandles;
        std::size_t rows;
        int row;
        bool failCreate;
        std::size_t expectedCreates;
        const char* message;
    };
    // Failures in the order the handler meets them: no handle at the row's index, a null handle,
    // encoding failure, and create returning null. Only the last reaches create, once.
    const Case cases[] = {
        {"no handle kept for the row", {chain.leaf}, 2, 1, false, 0, "Failed to get certificate"},
        {"no handles at all", {}, 1, 0, false, 0, "Failed to get certificate"},
        {"empty handle", {X509Handle(), chain.intermediate}, 2, 0, false, 0, "Failed to get certificate"},
        {"certificate that cannot be encoded", {chain.leaf, unencodable}, 2, 1, false, 0,
         "Failed to convert certificate to DER format"},
        {"platform rejects the bytes", {chain.leaf, chain.intermediate}, 2, 1, true, 1,
         "Failed to create certificate context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        // Reassigning clears the handles pointer and the counters, so the pointer and the ops are
        // set again for this case.
        viewer = RecordingViewer{};
        viewer.handles = &handles();
        viewer.failCreate = c.failCreate;
        setCertificateDialogOps(viewer.ops());
        propagated = 0;
        load(c.engineHandles, c.rows);
        // The leaf's count before the click; a failure must not leave an extra reference behind.
        const long leafCount = chain.leaf.use_count();

        doubleClick(c.row);

        // Each failure shows exactly one error box with caption "Error" and style wxICON_ERROR.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, c.message);
        EXPECT_EQ(boxes[0].caption, "Error");
        EXPECT_EQ(boxes[0].style, wxICON_ERROR);
        EXPECT_EQ(viewer.created.size(), c.expectedCreates);
        if (c.expectedCreates) {
            // Reached only in the create-failure case, where row 1 has a real handle to compare
            // with.
            EXPECT_EQ(viewer.created[0], derOf(c.engineHandles[c.row].get()));
        }
        // Nothing is shown or released, since create either never ran or returned null. The click
        // does not propagate, and handles and rows stay as loaded.
        EXPECT_TRUE(viewer.shown.empty());
        EXPECT_EQ(viewer.released, 0);
        EXPECT_EQ(propagated, 0);
        EXPECT_EQ(chain.leaf.use_count(), leafCount);
        EXPECT_EQ(handles().size(), c.engineHandles.size());
        EXPECT_EQ(Access::currentChain(*frame).certificates.size(), c.rows);
    }
}

// ---- the real GNOME dialog -------------------------------------------------

// Every widget below `widget`, internal children included.
void forEachWidget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    // Visits in preorder: the widget itself, then each child's whole subtree.
    visit(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = nullptr;
    // forall also yields a container's internal children, which foreach skips; the dialogs' inner
    // widgets are reached only this way.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) {
            *static_cast<GList**>(list) = g_list_append(*static_cast<GList**>(list), child);
        },
        &children);
    // Children are collected into a list before recursing, so visiting never runs inside the
    // container's own iteration.
    for (GList* it = children; it; it = it->next) forEachWidget(GTK_WIDGET(it->data), visit);
    g_list_free(children);
}

// The text a user can read in the dialog: labels and text views.
std::string visibleText(GtkWidget* root) {
    std::string text;
    forEachWidget(root, [&text](GtkWidget* widget) {
        if (GTK_IS_LABEL(widget)) {
            text += gtk_label_get_text(GTK_LABEL(widget));
            text += '\n';
        } else if (GTK_IS_TEXT_VIEW(widget)) {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
            GtkTextIter start, end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            // The buffer text is newly allocated and is freed once it has been appended.
            gchar* content = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
            text += content;
            g_free(content);
            text += '\n';
        }
    });
    return text;
}

// Returns the first match in preorder. The walk still visits the rest, but found is never
// overwritten.
template <typename Match>
GtkWidget* findWidget(GtkWidget* root, Match match) {
    GtkWidget* found = nullptr;
    forEachWidget(root, [&](GtkWidget* widget) {
        if (!found && match(widget)) found = widget;
    });
    return found;
}

// The visible top-level dialog for which `match` holds, or null.
template <typename Match>
GtkWidget* findDialog(Match match) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next) {
        auto* window = GTK_WIDGET(it->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window) && match(window)) found = window;
    }
    g_list_free(windows);
    return found;
}

// A certificate dialog is any visible dialog with a GcrCertificateWidget inside it.
GtkWidget* findCertificateDialog() {
    return findDialog([](GtkWidget* dialog) {
        return findWidget(dialog, [](GtkWidget* w) { return GCR_IS_CERTIFICATE_WIDGET(w); }) != nullptr;
    });
}

GtkWidget* findButton(GtkWidget* dialog, const std::string& label) {
    return findWidget(dialog, [&label](GtkWidget* w) {
        // Compares against the label with its mnemonic underscore, such as "_Close"; buttons
        // without a label are skipped.
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == gtk_button_get_label(GTK_BUTTON(w));
    });
}

// The file chooser the viewer opened, once it is on screen.
GtkWidget* chooser() {
    // Only mapped choosers count, so a chooser that is still being cancelled or has not yet
    // appeared is not found.
    return findDialog([](GtkWidget* d) { return GTK_IS_FILE_CHOOSER(d) && gtk_widget_get_mapped(d); });
}

// Clicks a button of the certificate dialog; false while the dialog is not on screen.
bool click(const char* label) {
    GtkWidget* dialog = findCertificateDialog();
    GtkWidget* button = dialog && gtk_widget_get_mapped(dialog) ? findButton(dialog, label) : nullptr;
    if (button) gtk_button_clicked(GTK_BUTTON(button));
    return button != nullptr;
}

// A digest as gcr shows it: upper-case hex bytes separated by blanks.
std::string spacedHex(const unsigned char* bytes, std::size_t length) {
    // Each byte takes two hex digits plus a separator; the last separator's slot becomes the NUL.
    // For a 20-byte SHA-1: buffer 61, written 60, result 59 characters.
    std::string text(3 * length + 1, '\0');
    std::size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(text.data(), text.size(), &written, bytes, length, ' ') != 1) return {};
    text.resize(written > 0 ? written - 1 : 0);  // the count includes the terminating NUL
    return text;
}

// Drives the modal dialog from a GLib timer: `step` runs every 50 ms until it
// returns true. Whatever happens, every dialog still open at the deadline is
// closed, so a failing test cannot hang in the modal loop.
class DialogDriver {
public:
    // The timer is registered at once. doubleClick then blocks in the dialog's modal loop, and the
    // GLib timer fires inside that loop.
    explicit DialogDriver(std::function<bool()> step, std::chrono::seconds limit = std::chrono::seconds(60))
        : m_step(std::move(step)), m_deadline(std::chrono::steady_clock::now() + limit) {
        m_source = g_timeout_add(50, &DialogDriver::tick, this);
    }
    // tick sets m_source to 0 whenever it removes itself, so the destructor removes only a source
    // that is still live.
    ~DialogDriver() {
        if (m_source) g_source_remove(m_source);
    }
    bool finished() const { return m_finished; }
    bool timedOut() const { return m_timedOut; }

private:
    static gboolean tick(gpointer self) {
        auto* driver = static_cast<DialogDriver*>(self);
        // Past the deadline, the driver gives up and marks the run as timed out.
        if (std::chrono::steady_clock::now() > driver->m_deadline) {
            driver->m_timedOut = true;
            // Every visible dialog gets a response and is hidden. Hiding makes findDialog move on
            // to the next one, and closing them lets the modal loop and doubleClick return.
            while (GtkWidget* dialog = findDialog([](GtkWidget*) { return true; })) {
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
                gtk_widget_hide(dialog);
            }
            driver->m_source = 0;
            return G_SOURCE_REMOVE;
        }
        // A step returning false means “not yet”: the timer runs it again after 50 ms.
        if (!driver->m_step()) return G_SOURCE_CONTINUE;
        driver->m_finished = true;
        driver->m_source = 0;
        return G_SOURCE_REMOVE;
    }

    std::function<bool()> m_step;
    std::chrono::steady_clock::time_point m_deadline;
    guint m_source = 0;
    bool m_finished = false;
    bool m_timedOut = false;
};

// A missing file gives an empty vector, which then fails the byte comparison with the engine's
// DER.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saves the picture of the dialog for the README when VELKOR_VIEWER_SCREENSHOT names a file.
void saveScreenshotIfAsked(GtkWidget* dialog) {
    const char* path = std::getenv("VELKOR_VIEWER_SCREENSHOT");
    if (!path || !*path) return;
    GdkWindow* window = gtk_widget_get_window(dialog);
    // ASSERT inside a void helper returns only from this helper, not from the test.
    ASSERT_NE(window, nullptr);
    // Captures the whole dialog window at its current size.
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    ASSERT_NE(picture, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(picture, path, "png", &error, nullptr)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(picture);
}

class RealViewerTest : public ChainViewerTest {
protected:
    // Puts the system dialog back in place of the recorder and shows the frame, so the dialog has
    // an on-screen window to be transient for.
    void SetUp() override {
        ChainViewerTest::SetUp();
        setCertificateDialogOps({});
        frame->Show();
        ASSERT_TRUE(pumpEventsUntil([this] { return frame->IsShownOnScreen(); }));
    }
    GtkWindow* frameWindow() {
        // The frame's handle is its GTK widget; its toplevel is the window the dialog should be
        // transient for.
        return GTK_WINDOW(gtk_widget_get_toplevel(static_cast<GtkWidget*>(frame->GetHandle())));
    }
};

TEST_F(RealViewerTest, LayerAcceptsOnlyCertificates) {
    const CertificateDialogOps system = systemCertificateDialogOps();
    TestChain chain;
    const Bytes der = derOf(chain.leaf.get());
    ASSERT_FALSE(der.empty());

    // The system create keeps the bytes it was given and wraps them in a gcr certificate; release
    // hands the context back.
    CertificateContext* context = system.create(der.data(), der.size());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->der, der);
    ASSERT_NE(context->native, nullptr);
    EXPECT_TRUE(GCR_IS_CERTIFICATE(context->native));
    system.release(context);

    // Four inputs that must all be refused: junk bytes, the first half of the DER, the DER with
    // its first byte altered, and the DER with one extra trailing byte.
    const Bytes garbage = {0x30, 0x82, 0x01, 0x00, 'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    const Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    Bytes damaged = der;
    damaged[0] = 0x31;  // a SET where the certificate's SEQUENCE belongs
    Bytes trailing = der;
    trailing.push_back(0x00);
    for (const Bytes& bytes : {garbage, truncated, damaged, trailing}) {
        CertificateContext* rejected = system.create(bytes.data(), bytes.size());
        EXPECT_EQ(rejected, nullptr) << bytes.size() << " bytes";
        // A wrongly accepted context is still released, so the failed expectation does not also
        // leak it.
        if (rejected) system.release(rejected);
    }
    // Zero length is refused with a real pointer and with null alike.
    EXPECT_EQ(system.create(der.data(), 0), nullptr);
    EXPECT_EQ(system.create(nullptr, 0), nullptr);
}

TEST_F(RealViewerTest, DoubleClickShowsTheRowsCertificateInTheGnomeDialog) {
    TestChain chain;
    load(chain.handles(), 3);

    for (int row : {0, 1}) {
        SCOPED_TRACE("row " + std::to_string(row));
        const Bytes expected = derOf(chain.handles()[row].get());
        // Row 0 is the leaf; row 1 is the intermediate, whose common name comes from the test PKI.
        const std::string commonName = row == 0 ? "viewer.velkor.test" : "Velkor Test Intermediate 1";
        bool sameCertificate = false, nameShown = false, overMainWindow = false, modal = false;
        bool hasCloseButton = false, scrolls = false;
        int paintTicks = 0;

        // The driver must exist before doubleClick, which does not return until the driver closes
        // the dialog or the deadline closes it.
        DialogDriver driver([&] {
            GtkWidget* dialog = findCertificateDialog();
            // Polls until the dialog is on screen; until then, widgets may not be there yet.
            if (!dialog || !gtk_widget_get_mapped(dialog)) return false;
            GtkWidget* widget = findWidget(dialog, [](GtkWidget* w) { return GCR_IS_CERTIFICATE_WIDGET(w); });
            GcrCertificate* shown = gcr_certificate_widget_get_certificate(GCR_CERTIFICATE_WIDGET(widget));
            gsize length = 0;
            const guint8* data = shown ? gcr_certificate_get_der_data(shown, &length) : nullptr;
            sameCertificate = data && Bytes(data, data + length) == expected;
            // gcr fills its view when it is drawn; wait for the name to appear.
            nameShown = visibleText(dialog).find(commonName) != std::string::npos;
            if (!nameShown) return false;
            overMainWindow = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == frameWindow();
            modal = gtk_window_get_modal(GTK_WINDOW(dialog));
            hasCloseButton = findButton(dialog, "_Close") != nullptr;
            // With its details open the certificate is taller than the dialog: it must scroll.
            if (GtkWidget* details = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_EXPANDER(w); }))
                gtk_expander_set_expanded(GTK_EXPANDER(details), TRUE);
            scrolls = false;
            forEachWidget(dialog, [&scrolls](GtkWidget* w) {
                if (!GTK_IS_SCROLLED_WINDOW(w)) return;
                GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w));
                // Scrolling means a vertical range more than a pixel taller than the visible page.
                if (gtk_adjustment_get_upper(vertical) > gtk_adjustment_get_page_size(vertical) + 1) scrolls = true;
            });
            if (!scrolls) return false;
            // When a screenshot is asked for, row 0 waits 20 more ticks, about a second, so the
            // picture is fully drawn.
            if (row == 0 && std::getenv("VELKOR_VIEWER_SCREENSHOT") && ++paintTicks < 20) return false;
            if (row == 0) saveScreenshotIfAsked(dialog);
            // The close response ends the modal loop, so doubleClick returns and the checks below
            // run.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
            return true;
        });
        doubleClick(row);

        EXPECT_TRUE(driver.finished());
        EXPECT_FALSE(driver.timedOut());
        EXPECT_TRUE(sameCertificate);
        EXPECT_TRUE(nameShown);
        EXPECT_TRUE(overMainWindow);
        EXPECT_TRUE(modal);
        EXPECT_TRUE(hasCloseButton);
        EXPECT_TRUE(scrolls);
        EXPECT_EQ(findCertificateDialog(), nullptr);
        // propagated is cumulative across rows: 1 after row 0, 2 after row 1.
        EXPECT_EQ(propagated, row + 1);
    }
    EXPECT_TRUE(boxes.empty());
    // Both dialogs have closed, and no certificate is still referenced beyond the engine and
    // TestChain.
    for (const X509Handle& handle : handles()) EXPECT_EQ(handle.use_count(), 2);
}

// The details (names, serial number, fingerprints, key) are open from the
// start: no click on "Details" is needed to read them.
TEST_F(RealViewerTest, OpensWithTheDetailsExpanded) {
    TestChain chain;
    load(chain.handles(), 3);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // gcr shows SHA-1 among its fingerprints; the expected text is built the same way, spaced and
    // upper-case.
    ASSERT_EQ(X509_digest(chain.leaf.get(), EVP_sha1(), digest, &digestLength), 1);
    const std::string fingerprint = spacedHex(digest, digestLength);
    // 3n−1 characters for n bytes: 59 for SHA-1's 20.
    ASSERT_EQ(fingerprint.size(), 3 * digestLength - 1);

    bool expanded = false, fingerprintShown = false;
    DialogDriver driver([&] {
        GtkWidget* dialog = findCertificateDialog();
        if (!dialog || !gtk_widget_get_mapped(dialog)) return false;
        // gcr fills its view when it is drawn; the summary comes first.
        const std::string text = visibleText(dialog);
        if (text.find("viewer.velkor.test") == std::string::npos) return false;
        GtkWidget* details = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_EXPANDER(w); });
        expanded = details && gtk_expander_get_expanded(GTK_EXPANDER(details));
        fingerprintShown = text.find(fingerprint) != std::string::npos;
        // Waits for the fingerprint only when the details are open. If they are closed, it stops
        // at once, so the test fails on expanded instead of timing out.
        if (expanded && !fingerprintShown) return false;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
        return true;
    });
    doubleClick(0);

    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(driver.timedOut());
    EXPECT_TRUE(expanded);
    EXPECT_TRUE(fingerprintShown) << fingerprint;
    EXPECT_EQ(findCertificateDialog(), nullptr);
}

// Both save dialogs open in the user's home folder, not wherever the program
// was started from, with the certificate's own file name filled in.
TEST_F(RealViewerTest, SaveDialogsStartInTheHomeFolder) {
    TestChain chain;
    load(chain.handles(), 3);
    // The chooser's own default is the working directory: make it differ from home.
    testpki::TempDir startedFrom;
    ScopedWorkingDirectory workingDirectory(startedFrom.path());

    struct Opened {
        std::string folder;
        std::string name;
    };
    // opened.size() picks the next button, so PEM is opened first, then DER.
    const char* const buttons[] = {"Save as _PEM…", "Save as _DER…"};
    std::vector<Opened> opened;
    bool chooserExpected = false;
    DialogDriver driver([&] {
        GtkWidget* dialog = chooser();
        // After a successful click, waits for the chooser to report a filename, records its folder
        // and suggested name, and cancels it.
        if (chooserExpected) {
            if (!dialog) return false;
            auto* fileChooser = GTK_FILE_CHOOSER(dialog);
            // The chooser names the file once it has loaded the folder.
            gchar* path = gtk_file_chooser_get_filename(fileChooser);
            if (!path) return false;
            gchar* name = gtk_file_chooser_get_current_name(fileChooser);
            opened.push_back({std::filesystem::path(path).parent_path().string(), name ? name : ""});
            g_free(path);
            g_free(name);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            chooserExpected = false;
            return false;
        }
        // Waits until the cancelled chooser is gone before clicking the next button.
        if (dialog) return false;  // the cancelled one is still closing
        // With both choosers seen, closing the certificate dialog ends the modal loop.
        if (opened.size() == std::size(buttons)) return click("_Close");
        chooserExpected = click(buttons[opened.size()]);
        return false;
    });
    doubleClick(0);

    ASSERT_TRUE(driver.finished());
    EXPECT_FALSE(driver.timedOut());
    ASSERT_EQ(opened.size(), 2u);
    // Paths are compared after weakly_canonical, so symlinks in the home or temporary path do not
    // cause a mismatch.
    const std::filesystem::path home = std::filesystem::weakly_canonical(g_get_home_dir());
    // Guards the test's meaning: if home were the started-from folder, both checks would pass
    // trivially.
    ASSERT_NE(home, std::filesystem::weakly_canonical(startedFrom.path()));
    for (const Opened& o : opened) EXPECT_EQ(std::filesystem::weakly_canonical(o.folder), home) << o.name;
    EXPECT_EQ(opened[0].name, "viewer.velkor.test.pem");
    EXPECT_EQ(opened[1].name, "viewer.velkor.test.der");
    // Cancelling both choosers wrote nothing into the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(startedFrom.path()));
}

// The dialog writes only what the user asks for, and the bytes it writes are the engine's.
TEST_F(RealViewerTest, ExportsTheEnginesCertificateAsDerPemAndClipboardText) {
    TestChain chain;
    load(chain.handles(), 3);
    const Bytes engineDer = derOf(chain.leaf.get());

    // The folder is named by process id and emptied first, so files left by an earlier run cannot
    // satisfy the checks.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velkor-viewer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct RemoveDir {
        std::filesystem::path path;
        // Runs when the test returns, even after a failed ASSERT, so the folder is always removed.
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{dir};

    // A sentinel: the clipboard step waits until the text differs from it.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "untouched", -1);

    // One user action per step, each waiting for the dialog it needs.
    enum Step { OpenCancel, Cancel, OpenDer, SaveDer, OpenPem, SavePem, Copy, ReadClipboard, Close, Done };
    int step = OpenCancel;
    std::string suggestedName;
    bool wroteOnCancel = true;
    std::string clipboard;

    // Sets the folder and name, then accepts only once the chooser's filename equals dir/name.
    // Otherwise it returns false, and the step retries on the next tick.
    auto saveAs = [&](const char* name) {
        GtkWidget* dialog = chooser();
        if (!dialog) return false;
        auto* fileChooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_current_folder(fileChooser, dir.c_str());
        gtk_file_chooser_set_current_name(fileChooser, name);
        gchar* chosen = gtk_file_chooser_get_filename(fileChooser);
        const bool ready = chosen && dir / name == std::filesystem::path(chosen);
        g_free(chosen);
        if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return ready;
    };

    DialogDriver driver([&] {
        switch (step) {
        case OpenCancel:
            if (click("Save as _DER…")) step = Cancel;
            return false;
        case Cancel:
            if (GtkWidget* dialog = chooser()) {
                gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
                suggestedName = name ? name : "";
                g_free(name);
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                step = OpenDer;
            }
            return false;
        case OpenDer:
            if (chooser()) return false;  // the cancelled one is still closing
            // Checked only after the cancelled chooser has closed, so any write on cancel would
            // already be visible.
            wroteOnCancel = !std::filesystem::is_empty(dir);
            if (click("Save as _DER…")) step = SaveDer;
            return false;
        case SaveDer:
            if (saveAs("server.der")) step = OpenPem;
            return false;
        case OpenPem:
            // Each new action waits until the previous chooser has closed.
            if (!chooser() && click("Save as _PEM…")) step = SavePem;
            return false;
        case SavePem:
            if (saveAs("server.pem")) step = Copy;
            return false;
        case Copy:
            if (!chooser() && click("C_opy PEM")) step = ReadClipboard;
            return false;
        case ReadClipboard:
            // The dialog copies once this tick has returned to its loop.
            if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
                clipboard = text;
                g_free(text);
            }
            if (clipboard != "untouched") step = Close;
            return false;
        case Close:
            if (!click("_Close")) return false;
            step = Done;
            return true;
        }
        // Only Done reaches here, and it ends the driver.
        return true;
    });
    doubleClick(0);

    // The step reached is printed, so a stall shows which user action never completed.
    ASSERT_TRUE(driver.finished()) << "stopped at step " << step;
    EXPECT_FALSE(driver.timedOut());
    EXPECT_EQ(suggestedName, "viewer.velkor.test.der");
    EXPECT_FALSE(wroteOnCancel);

    EXPECT_EQ(readFile(dir / "server.der"), engineDer);

    const Bytes pemFile = readFile(dir / "server.pem");
    // The PEM file must parse back to a certificate whose DER equals the engine's.
    BioPtr bio(BIO_new_mem_buf(pemFile.data(), static_cast<int>(pemFile.size())));
    X509Ptr fromPem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(fromPem);
    EXPECT_EQ(derOf(fromPem.get()), engineDer);

    // The clipboard holds exactly the PEM text that was written to the file.
    EXPECT_EQ(clipboard, std::string(pemFile.begin(), pemFile.end()));
    // Exactly two files: the two saves, and nothing from the cancelled chooser.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

}  // namespace
