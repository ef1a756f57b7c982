#pragma once

// The server name a check sends in its handshake (server name indication).

#include <string>

/// The name to send for `host` as typed: the host name without one final
/// dot ("localhost." is sent as "localhost", as browsers send it), or empty
/// for an IPv4 or IPv6 address, with or without brackets and zone, which
/// RFC 6066 section 3 does not allow as a server name.
std::string serverNameFor(const std::string& host);
