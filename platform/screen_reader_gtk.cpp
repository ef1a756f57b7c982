// GTK's accessibility objects (ATK), which the desktop's bridge exposes over AT-SPI.
#include "screen_reader.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace {

AtkObject* accessibleOf(wxWindow& window) {
    auto* widget = static_cast<GtkWidget*>(window.GetHandle());
    return widget ? gtk_widget_get_accessible(widget) : nullptr;
}

}  // namespace

void setAccessibleRole(wxWindow& window, AccessibleRole role) {
    AtkObject* accessible = accessibleOf(window);
    if (!accessible) return;
    switch (role) {
    case AccessibleRole::InfoBar: atk_object_set_role(accessible, ATK_ROLE_INFO_BAR); break;
    case AccessibleRole::StatusBar: atk_object_set_role(accessible, ATK_ROLE_STATUSBAR); break;
    }
}

void setAccessibleName(wxWindow& window, const wxString& name) {
    if (AtkObject* accessible = accessibleOf(window)) atk_object_set_name(accessible, name.utf8_str());
}

void setAccessibleDescription(wxWindow& window, const wxString& description) {
    if (AtkObject* accessible = accessibleOf(window)) atk_object_set_description(accessible, description.utf8_str());
}
