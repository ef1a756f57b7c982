#pragma once

// A tunnel through an HTTP proxy: CONNECT on a socket connected to the
// proxy, the proxy's answer read within the limit, and not one byte past it,
// since what follows belongs to the server.

#include <string>

#include "net/network_wait.h"
#include "net/proxy_config.h"

namespace proxy {

struct Tunnel {
    bool open = false;       // the proxy answered 2xx: the socket now reaches the server
    int status = 0;          // the answer's status code, 0 without a readable answer
    std::string statusLine;  // as the proxy sent it, control bytes escaped, cut to a readable length
    int error = 0;           // ETIMEDOUT, ECANCELED or a socket error when the exchange itself failed
    std::string problem;     // why no tunnel, in words: never the credentials
};

/// Asks the proxy on `fd` (a connected socket in blocking mode) for a tunnel
/// to `authority` ("host:port", an IPv6 address in brackets), with Basic
/// authentication when the endpoint has credentials.
Tunnel openTunnel(int fd, const std::string& authority, const Endpoint& endpoint, const netwait::WaitLimit& limit);

}  // namespace proxy
