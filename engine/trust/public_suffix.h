#pragma once

// Which domains are public suffixes ("com", "co.uk"), from the public suffix
// list: the copy Debian's publicsuffix package keeps up to date where it is
// installed, the one built into libpsl otherwise.

#include <string>

/// Whether `domain` (lower case, A-labels, no trailing dot) is a public
/// suffix of the list's ICANN section, as browsers judge wildcards: a suffix
/// of its private section ("github.io") is a name its owner registered, and a
/// single label the list does not know counts as a suffix ("*" rule).
bool isIcannPublicSuffix(const std::string& domain);
