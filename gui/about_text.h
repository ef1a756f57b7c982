#pragma once

#include <wx/string.h>

/// The About page: product, version, website, the TLS library's version lines, copyright.
wxString buildAboutText();
