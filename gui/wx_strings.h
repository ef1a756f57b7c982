#pragma once

#include <string>

#include <wx/string.h>

#include "velkor/text_utf8.h"

// Conversions between the engine's byte strings and the toolkit's strings.

/// The engine's texts are UTF-8; bytes that are not show as U+FFFD.
inline wxString fromUtf8(const std::string& text) {
    const std::string valid = toValidUtf8(text);
    return wxString::FromUTF8(valid.data(), valid.size());
}

/// The default narrow conversion; empty when a character cannot be represented.
inline std::string toNarrow(const wxString& text) { return text.ToStdString(); }
