#pragma once

// The way a check reaches its server: decided from the host, a chosen
// address and the proxy setting before the check connects; taken when the
// handshake first needs the connection; described in the diagnosis after.

#include <functional>
#include <optional>
#include <string>

#include <openssl/bio.h>

#include "check/check_failure.h"
#include "net/network_wait.h"
#include "net/proxy_config.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"

struct ServerRoute {
    std::string host;        // as the connection address holds it, IPv6 without brackets
    std::string service;     // the port, in digits
    std::string connectTo;   // an address in digits instead of the host's own; empty for none
    std::string connectService;  // the port connected to: the chosen one, or `service`
    std::optional<proxy::Endpoint> proxy;
    std::string proxySource;     // "https_proxy", ..., "ALL_PROXY", "the check's setting"
    std::string noProxyEntry;    // the exemption that sent the check direct
    std::string noProxyVariable;
    std::string problem;         // why the proxy setting cannot be used: the check fails at stage proxy

    /// What the proxy is asked to connect to: "host:port", an IPv6 address in brackets.
    std::string authority() const;
};

/// The route to `host` and `service` (as the connection address splits
/// them), to `connectTo` instead when it is not empty (`connectPort` then
/// replacing the port when not 0), through the proxy the setting names.
ServerRoute planRoute(const std::string& host, const std::string& service, const std::string& connectTo, int connectPort,
                      const ProxySetting& setting);

/// A step run once the TCP stream to the server is ready, connected and
/// tunnelled through the proxy when one is used, before the TLS handshake:
/// the place for a dialogue that must come first on the stream. It gets the
/// socket (blocking) and the check's wait limit, by which each of its waits
/// must end, and returns the failure that ends the check, or nothing.
using StreamReadyStep = std::function<std::optional<CheckFailure>(int fd, const netwait::WaitLimit& limit)>;

/// What the check is told while the route is taken.
struct RouteProgress {
    std::function<void(const std::string& address)> connecting;  // "192.0.2.1:443", "[2001:db8::1]:443"
    std::function<void(const std::string& proxy)> tunnelling;
};

/// Opens the route's stream, runs `ready` on it and hands the socket to
/// `bio` (a socket BIO, which closes it from then on). Returns 0 or an errno
/// value; `observed` keeps what was seen, and a failure its report cannot
/// explain (the step's own) in `streamFailure`.
int takeRoute(const ServerRoute& route, BIO* bio, const netwait::WaitLimit& limit, HandshakeObservations& observed,
              const RouteProgress& progress, const StreamReadyStep& ready);

/// The diagnosis' account of the route, from the plan and what connecting saw.
ConnectionRoute describeRoute(const ServerRoute& route, const HandshakeObservations& observed);

/// The failure of a route that did not reach the server, or nothing when the
/// route is not to blame. `bound` is the wait limit's length, for the text.
std::optional<CheckFailure> routeFailure(const ServerRoute& route, const HandshakeObservations& observed,
                                         int savedErrno, std::chrono::milliseconds bound);
