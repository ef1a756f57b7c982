/*
 * Opens a TCP stream in stages, all within one wait limit: it looks up the name or parses a given
 * address, interleaves and caps the addresses, races connections to them, and, through a proxy,
 * asks that proxy for a tunnel. Each stage fills the StreamReport, which is reset first, so a
 * caller can see how far it got. A failure returns an invalid socket and sets error. A bad
 * connectTo address, a lookup timeout or cancellation, and a refused tunnel also put a reason on
 * OpenSSL's error queue.
 */
#include "net/server_stream.h"

#include <cerrno>
#include <cstdlib>

#include <openssl/err.h>

namespace netwait {

namespace {

std::chrono::milliseconds elapsedSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

Socket openStream(const StreamRequest& request, const WaitLimit& limit, StreamReport& report, int& error,
                  const StreamEvents& events) {
    report = StreamReport{};
    report.viaProxy = request.proxy != nullptr;
    ConnectReport& connect = report.connect;
    // Through a proxy the proxy is looked up and raced; the server's name is its business.
    const std::string host = request.proxy ? request.proxy->host : request.host;
    const std::string service = request.proxy ? std::to_string(request.proxy->port) : request.service;

    std::vector<ResolvedAddress> addresses;
    const auto lookupStart = Clock::now();
    // connectTo is used only without a proxy, and its port comes from service; atoi gives 0 when
    // service is not digits.
    if (!request.proxy && !request.connectTo.empty()) {
        ResolvedAddress chosen;
        if (!parseNumericAddress(request.connectTo, std::atoi(service.c_str()), chosen)) {
            ERR_raise_data(ERR_LIB_SYS, EINVAL, "not an address: %s", request.connectTo.c_str());
            error = EINVAL;
            return Socket();
        }
        addresses.push_back(chosen);
    } else {
        error = resolveWithin(host, service, limit, addresses, &connect.lookupError);
        // lookupTime is set only on this path, so it stays zero when connectTo skips the lookup.
        connect.lookupTime = elapsedSince(lookupStart);
        if (error != 0) {
            if (error == ETIMEDOUT || error == ECANCELED) ERR_raise_data(ERR_LIB_SYS, error, "resolving the host name");
            return Socket();
        }
    }

    report.resolvedCount = addresses.size();
    std::vector<ResolvedAddress> ordered = interleaveFamilies(addresses);
    // resolvedCount keeps the lookup's full count, while resolved and the race use only the first
    // kMaxAddressesTried addresses of the interleaved order.
    if (ordered.size() > kMaxAddressesTried) ordered.resize(kMaxAddressesTried);
    for (const ResolvedAddress& address : ordered) report.resolved.push_back(numericAddress(address));

    connect.stage = ConnectReport::Stage::Connect;
    const auto connectStart = Clock::now();
    Socket socket = raceConnect(ordered, limit, report.attempts, error, events.attempt);
    connect.connectTime = elapsedSince(connectStart);
    // The address of the last attempt, or of the one that connected.
    for (const Attempt& attempt : report.attempts) {
        if (attempt.outcome == Attempt::Outcome::Connected || &attempt == &report.attempts.back()) {
            connect.address = attempt.address;
            connect.port = attempt.port;
            if (attempt.outcome == Attempt::Outcome::Connected) break;
        }
    }
    // The stage stays Connect here, and error is left as raceConnect set it.
    if (!socket.valid()) return Socket();

    if (request.proxy) {
        report.tunnelAsked = true;
        if (events.tunnelling) events.tunnelling();
        const auto tunnelStart = Clock::now();
        report.tunnel = proxy::openTunnel(socket.get(), request.authority, *request.proxy, limit);
        report.tunnelTime = elapsedSince(tunnelStart);
        if (!report.tunnel.open) {
            // A proxy that answered but gave no tunnel, such as one answering 403, has no socket
            // error, so it is reported as EPROTO.
            error = report.tunnel.error != 0 ? report.tunnel.error : EPROTO;
            if (error == ETIMEDOUT || error == ECANCELED)
                ERR_raise_data(ERR_LIB_SYS, error, "waiting for the proxy");
            else
                ERR_raise_data(ERR_LIB_SYS, error, "%s", report.tunnel.problem.c_str());
            return Socket();
        }
    }
    connect.stage = ConnectReport::Stage::Connected;
    // Cleared so that a success never carries a code from an earlier stage.
    error = 0;
    return socket;
}

}  // namespace netwait
