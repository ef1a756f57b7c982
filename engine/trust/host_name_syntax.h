#pragma once

// The written forms of the names a certificate may hold for a server: host
// names in preferred name syntax, and IP addresses in their canonical text.

#include <cstddef>
#include <string>

/// Whether `name` is a host name in preferred name syntax (RFC 1034 3.5 as
/// RFC 1123 2.1 relaxes it): labels of ASCII letters, digits and hyphens, 1 to
/// 63 octets, neither starting nor ending with a hyphen; 253 octets at most,
/// no trailing dot. With `allowWildcard`, the left-most label may be "*" when
/// other labels follow.
bool isPreferredHostName(const std::string& name, bool allowWildcard);

/// An address of 4 octets in dotted decimal without leading zeros, or of 16
/// in RFC 5952's text (lower case, the longest run of two or more zero
/// groups as "::"); empty for another length. `mappedDotted`: an
/// IPv4-mapped address ends in dotted decimal ("::ffff:127.0.0.1").
std::string canonicalAddressText(const unsigned char* bytes, std::size_t length, bool mappedDotted = false);

/// ASCII letters folded to lower case; other bytes unchanged.
std::string asciiLower(std::string text);
