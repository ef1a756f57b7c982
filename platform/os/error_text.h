#pragma once

// Texts for the system's failures, safe to call from any thread.

#include <string>

namespace os {

/// The text of an errno value ("Connection refused"); socket failures read
/// the same on every system.
std::string systemErrorText(int error);

/// The text of a failed name lookup: `code` is getaddrinfo's, and
/// `systemError` the errno value that goes with a system failure.
std::string lookupErrorText(int code, int systemError);

}  // namespace os
