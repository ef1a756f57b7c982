// The system's autocompletion list hands Return and Tab on to the field.
#include "completion_list.h"

bool completionListShown(const wxTextCtrl&) { return false; }
