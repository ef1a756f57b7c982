#pragma once

#include <string>

/// The text with every byte sequence that is not valid UTF-8 replaced by
/// U+FFFD, one replacement per maximal invalid part (as browsers decode).
/// Valid text comes back unchanged.
std::string toValidUtf8(const std::string& text);
