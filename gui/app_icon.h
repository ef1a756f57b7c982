#pragma once

#include <wx/iconbndl.h>

/// The program icon in every embedded size; empty when none could be decoded.
wxIconBundle loadAppIcon();
