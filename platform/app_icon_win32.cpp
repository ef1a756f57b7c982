// The program icon from the program's own resources (resources/windows).
#include "app_icon.h"

#include <wx/icon.h>

wxIconBundle loadAppIcon() {
    wxIconBundle bundle;
    // Resource names match without regard to case.
    const wxIcon icon("app_icon", wxBITMAP_TYPE_ICO_RESOURCE);
    if (icon.IsOk()) bundle.AddIcon(icon);
    return bundle;
}
