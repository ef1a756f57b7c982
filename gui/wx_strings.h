#pragma once

#include <string>

#include <wx/string.h>

// Conversions between the engine's byte strings and the toolkit's strings.

/// Names, alternative names and trace lines are UTF-8; invalid UTF-8 gives an empty text.
inline wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

/// Other engine texts (ASCII) use the toolkit's default narrow conversion.
inline wxString fromNarrow(const std::string& text) { return wxString(text.c_str(), *wxConvCurrent); }

/// The default narrow conversion; empty when a character cannot be represented.
inline std::string toNarrow(const wxString& text) { return text.ToStdString(); }
