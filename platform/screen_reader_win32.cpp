// The Windows build's toolkit is built without its accessibility layer: the
// native controls speak for themselves, the drawn ones stay as they are.
#include "screen_reader.h"

void setAccessibleRole(wxWindow&, AccessibleRole) {}
void setAccessibleName(wxWindow&, const wxString&) {}
void setAccessibleDescription(wxWindow&, const wxString&) {}
