// The certificate dialog on GTK desktops: GNOME's certificate widget (gcr),
// shown in-process in a modal GTK dialog over the program's window.
#include "certificate_dialog.h"

#include <climits>
#include <memory>
#include <string>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr.h>
#include <gtk/gtk.h>
#include <openssl/err.h>
#include <wx/window.h>

#include "certificate_export.h"
#include "velkor/openssl_handles.h"

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
using GcrCertificatePtr = std::unique_ptr<GcrCertificate, GObjectUnref>;
using GtkWidgetRef = std::unique_ptr<GtkWidget, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GUCharPtr = std::unique_ptr<guchar, GFreeDeleter>;

// Responses of the dialog's own buttons; GTK's predefined ones are negative.
constexpr int kResponseSavePem = 1;
constexpr int kResponseSaveDer = 2;
constexpr int kResponseCopyPem = 3;

CertificateContext* createGcrCertificate(const unsigned char* der, std::size_t length) {
    if (!der || length == 0 || length > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    // Exactly one certificate and nothing after it; gcr would only warn about the rest.
    ERR_clear_error();
    const unsigned char* cursor = der;
    X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    ERR_clear_error();
    if (!parsed || cursor != der + length) return nullptr;

    GcrCertificatePtr certificate(gcr_simple_certificate_new(der, length));
    if (!certificate) return nullptr;
    // gcr parses on first use; a certificate without a readable subject is not one.
    gsize subjectLength = 0;
    GUCharPtr subject(gcr_certificate_get_subject_raw(certificate.get(), &subjectLength));
    if (!subject || subjectLength == 0) return nullptr;

    auto context = std::make_unique<CertificateContext>();
    context->der.assign(der, der + length);
    context->native = certificate.release();
    return context.release();
}

void releaseGcrCertificate(CertificateContext* context) {
    if (!context) return;
    if (context->native) g_object_unref(context->native);
    delete context;
}

GtkWindow* toplevelOf(wxWindow* window) {
    if (!window) return nullptr;
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!widget) return nullptr;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    return gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// A file name from the subject's common name, without characters a file name cannot hold.
std::string suggestedFileName(GcrCertificate* certificate, CertificateFileFormat format) {
    std::string name;
    if (GCharPtr cn{gcr_certificate_get_subject_cn(certificate)}) name = cn.get();
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.empty()) name = "certificate";
    return name + (format == CertificateFileFormat::Pem ? ".pem" : ".der");
}

void addFilter(GtkFileChooser* chooser, const char* title, const char* pattern) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, title);
    gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

void showSaveError(GtkWindow* owner, const char* path) {
    GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                            "Failed to save the certificate");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s could not be written.", path);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// Asks where to save, and writes only when the user accepts.
void saveCertificate(GtkWindow* owner, const CertificateContext& context, CertificateFileFormat format) {
    const bool pem = format == CertificateFileFormat::Pem;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        pem ? "Save Certificate (PEM)" : "Save Certificate (DER)", owner, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkWidgetRef keep(GTK_WIDGET(g_object_ref(chooser)));
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto* fileChooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fileChooser, TRUE);
    addFilter(fileChooser, pem ? "PEM certificate (*.pem)" : "DER certificate (*.der)", pem ? "*.pem" : "*.der");
    addFilter(fileChooser, "All files", "*");
    // Left alone, the chooser would start wherever the program was started from.
    gtk_file_chooser_set_current_folder(fileChooser, g_get_home_dir());
    gtk_file_chooser_set_current_name(
        fileChooser, suggestedFileName(static_cast<GcrCertificate*>(context.native), format).c_str());

    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GCharPtr path(gtk_file_chooser_get_filename(fileChooser));
        if (path && !writeCertificateFile(path.get(), context.der, format))
            showSaveError(GTK_WINDOW(chooser), path.get());
    }
    gtk_widget_destroy(chooser);
}

void copyPemToClipboard(const CertificateContext& context) {
    const std::string pem = certificatePem(context.der);
    if (pem.empty()) return;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pem.c_str(), static_cast<gint>(pem.size()));
}

void moveToSecondaryGroup(GtkDialog* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    GtkWidget* box = button ? gtk_widget_get_parent(button) : nullptr;
    if (box && GTK_IS_BUTTON_BOX(box)) gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(box), button, TRUE);
}

// gcr 3.x styles its "Details" expander with a red background (its class
// gcr-red); give it the view's own background again.
void neutraliseDetailsHighlight(GtkWidget* dialog) {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, ".gcr-red * { background-color: transparent; }", -1, nullptr);
        return css;
    }();
    static GdkScreen* styled = nullptr;
    GdkScreen* screen = gtk_widget_get_screen(dialog);
    if (!screen || screen == styled) return;
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
    styled = screen;
}

// gcr shows only a summary until its "Details" expander is opened; the
// details are what a user opens the viewer for.
void expandDetails(GtkWidget* widget) {
    if (GTK_IS_EXPANDER(widget)) gtk_expander_set_expanded(GTK_EXPANDER(widget), TRUE);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { expandDetails(child); }, nullptr);
}

void showGcrCertificate(const CertificateContext& context, wxWindow* parent) {
    auto* certificate = static_cast<GcrCertificate*>(context.native);
    if (!certificate) return;

    // Read-only: the dialog offers viewing and exporting, no editing and no
    // adding to a store.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Certificate", toplevelOf(parent), GTK_DIALOG_MODAL, "Save as _PEM…", kResponseSavePem, "Save as _DER…",
        kResponseSaveDer, "C_opy PEM", kResponseCopyPem, "_Close", GTK_RESPONSE_CLOSE, nullptr);
    // The dialog stays ours until destroyed below, whatever happens to its parent.
    GtkWidgetRef keep(GTK_WIDGET(g_object_ref(dialog)));
    for (int response : {kResponseSavePem, kResponseSaveDer, kResponseCopyPem})
        moveToSecondaryGroup(GTK_DIALOG(dialog), response);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 640, 600);

    // The certificate widget scrolls its own view.
    GtkWidget* view = GTK_WIDGET(gcr_certificate_widget_new(certificate));
    expandDetails(view);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), view, TRUE, TRUE, 0);
    neutraliseDetailsHighlight(dialog);
    gtk_widget_show_all(dialog);
    // Enter or Space closes the dialog, as on the other systems' viewers.
    if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE))
        gtk_widget_grab_focus(close);

    for (bool open = true; open;) {
        switch (gtk_dialog_run(GTK_DIALOG(dialog))) {
        case kResponseSavePem:
            saveCertificate(GTK_WINDOW(dialog), context, CertificateFileFormat::Pem);
            break;
        case kResponseSaveDer:
            saveCertificate(GTK_WINDOW(dialog), context, CertificateFileFormat::Der);
            break;
        case kResponseCopyPem:
            copyPemToClipboard(context);
            break;
        default:  // Close, Escape, the window's close button, or destruction
            open = false;
        }
    }
    gtk_widget_destroy(dialog);
}

}  // namespace

CertificateDialogOps systemCertificateDialogOps() {
    return CertificateDialogOps{createGcrCertificate, showGcrCertificate, releaseGcrCertificate};
}
