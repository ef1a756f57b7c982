#pragma once

#include <wx/iconbndl.h>

/// The program icon: on Windows the icon group "APP_ICON" of the program's
/// resources, elsewhere every size compiled into the program. Empty when
/// none could be loaded.
wxIconBundle loadAppIcon();
