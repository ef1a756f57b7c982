#pragma once

// The TCP stream to a server: its name looked up (or an address given
// instead), its addresses raced, and, through an HTTP proxy, the proxy
// connected and asked for a tunnel. Everything within one wait limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/address_race.h"
#include "net/network_wait.h"
#include "net/proxy_config.h"
#include "net/proxy_tunnel.h"

namespace netwait {

struct StreamRequest {
    std::string host;       // the server's name or address, IPv6 without brackets
    std::string service;    // its port, in digits
    std::string connectTo;  // an address in digits to connect to instead of looking the host up
    const proxy::Endpoint* proxy = nullptr;  // through this proxy, when set
    std::string authority;  // what the proxy is asked to connect to ("host:port")
};

/// What opening the stream found out along the way.
struct StreamReport {
    /// Where it ended (Lookup, Connect, Connected), with the lookup's code and
    /// the address connected to: the server's, or the proxy's through one.
    ConnectReport connect;
    std::vector<std::string> resolved;  // the addresses of the name connected to, in the order tried (capped)
    std::size_t resolvedCount = 0;      // how many the lookup gave
    std::vector<Attempt> attempts;      // to the server, or to the proxy
    bool viaProxy = false;
    bool tunnelAsked = false;           // connected to the proxy, CONNECT sent
    std::chrono::milliseconds tunnelTime{0};
    proxy::Tunnel tunnel;
};

/// Told as each step starts: an address tried, or the tunnel asked for.
struct StreamEvents {
    AttemptStarted attempt;
    std::function<void()> tunnelling;
};

/// Opens the stream. Returns the socket, in blocking mode and ready for the
/// server's first byte; or an invalid one with `error` an errno value
/// (EHOSTUNREACH for a failed lookup, EPROTO for a proxy that gave no
/// tunnel), the failure also on the thread's error queue.
Socket openStream(const StreamRequest& request, const WaitLimit& limit, StreamReport& report, int& error,
                  const StreamEvents& events = {});

}  // namespace netwait
