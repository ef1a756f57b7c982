// GTK shows a text field's completions in a popup window of its own, attached
// to the field.
#include "completion_list.h"

#include <gtk/gtk.h>
#include <wx/textctrl.h>

bool completionListShown(const wxTextCtrl& field) {
    auto* entry = static_cast<GtkWidget*>(field.GetHandle());
    if (!entry) return false;
    bool shown = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !shown; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        shown = gtk_window_get_attached_to(window) == entry && gtk_widget_get_mapped(GTK_WIDGET(window));
    }
    g_list_free(toplevels);
    return shown;
}
