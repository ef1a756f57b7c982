#pragma once

// Base64 as the CT log list and RFC 6962 write it (standard alphabet, padded).

#include <optional>
#include <string>

/// The bytes `text` encodes; nothing when it is not padded base64.
std::optional<std::string> base64Decode(const std::string& text);

/// `bytes` in padded base64, on one line.
std::string base64Encode(const std::string& bytes);
