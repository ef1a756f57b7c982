#pragma once

// Bytes and digests as lower-case hex, the form fingerprints and cache file
// names take.

#include <string>
#include <string_view>

/// `length` bytes as lower-case hex, two digits each.
std::string hexOf(const unsigned char* bytes, unsigned int length);

/// The SHA-256 of `text` as lower-case hex.
std::string sha256Hex(std::string_view text);
