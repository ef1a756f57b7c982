/*
 * Plans, takes and explains the route to a check's server. planRoute settles the target and any
 * proxy, from an explicit setting or the environment, subject to no_proxy. takeRoute opens the
 * stream, runs the pre-TLS step and hands the socket to the BIO, filling the StreamReport in
 * observed. describeRoute and routeFailure read that report back, with the planned route, to build
 * the diagnosis account and the failure text.
 */
#include "check/server_route.h"

#include <cerrno>

#include <openssl/err.h>

#include "net/address_race.h"
#include "net/proxy_tunnel.h"
#include "net/server_stream.h"
#include "os/error_text.h"

namespace {

using netwait::Attempt;

std::string withBrackets(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string hostAndPort(const std::string& address, int port) {
    return withBrackets(address) + ":" + std::to_string(port);
}

// "2.5 s", "250 ms": how long something waited, for a reason text.
std::string duration(std::chrono::milliseconds time) {
    // Below a second, whole milliseconds; above it, tenths rounded: 2449 gives tenths 24 and "2.4
    // s", and 2950 gives 30 and "3 s", with no ".0".
    if (time.count() < 1000) return std::to_string(time.count()) + " ms";
    const long long tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

std::string attemptOutcome(const Attempt& attempt, const std::string& winner) {
    const auto took = attempt.ended - attempt.started;
    switch (attempt.outcome) {
    case Attempt::Outcome::Connected: return "connected in " + duration(took);
    case Attempt::Outcome::Failed: return os::systemErrorText(attempt.error);
    case Attempt::Outcome::Abandoned:
        return "no answer after " + duration(took) + ", given up when " + winner + " connected";
    case Attempt::Outcome::TimedOut:
        // A timed-out attempt carrying ECANCELED ended on the cancel flag, not on the deadline.
        return attempt.error == ECANCELED ? "cancelled" : "no answer within " + duration(took);
    }
    return {};
}

bool isAddress(const std::string& host) {
    netwait::ResolvedAddress unused;
    // Port 0 and the discarded result: only whether the text parses as a numeric address matters.
    return netwait::parseNumericAddress(host, 0, unused);
}

// "None of the 3 addresses of example.org answered: 192.0.2.1 port 443: Connection refused; ..."
std::string everyAddressFailed(const netwait::StreamReport& stream, const std::string& of) {
    std::string text = "None of the " + std::to_string(stream.attempts.size()) + " addresses";
    // More addresses were resolved than kept, so the text says how many of them were tried and
    // names the cap, as in "None of the 3 addresses tried (of 8, ...)".
    if (stream.resolvedCount > stream.resolved.size())
        text += " tried (of " + std::to_string(stream.resolvedCount) + ", at most " +
                std::to_string(netwait::kMaxAddressesTried) + " are tried)";
    text += " of " + of + " answered: ";
    for (std::size_t i = 0; i < stream.attempts.size(); ++i) {
        const Attempt& attempt = stream.attempts[i];
        text += (i ? "; " : "") + hostAndPort(attempt.address, attempt.port) + " " + attemptOutcome(attempt, {});
    }
    return text;
}

}  // namespace

std::string ServerRoute::authority() const {
    // An override address replaces the host in what the proxy is asked for, and the port is the
    // one actually connected to.
    const std::string& target = connectTo.empty() ? host : connectTo;
    return withBrackets(target) + ":" + connectService;
}

ServerRoute planRoute(const std::string& host, const std::string& service, const std::string& connectTo, int connectPort,
                      const ProxySetting& setting) {
    ServerRoute route;
    route.host = host;
    route.service = service;
    route.connectTo = connectTo;
    // Brackets are stripped so the override matches the unbracketed IPv6 form of host; "[]" alone
    // is left as it is.
    if (route.connectTo.size() > 2 && route.connectTo.front() == '[' && route.connectTo.back() == ']')
        route.connectTo = route.connectTo.substr(1, route.connectTo.size() - 2);
    // A connectPort of 0 or less keeps the address's own port.
    route.connectService = connectPort > 0 ? std::to_string(connectPort) : service;

    // Source None goes direct without reading the environment; an environment proxy that is not
    // set goes direct too.
    if (setting.source == ProxySetting::Source::None) return route;
    const proxy::FromEnvironment environment = proxy::fromEnvironment();
    const bool explicitProxy = setting.source == ProxySetting::Source::Explicit;
    if (!explicitProxy && environment.url.empty()) return route;
    const std::string url = explicitProxy ? setting.url : environment.url;
    route.proxySource = explicitProxy ? "the check's setting" : environment.variable;
    // no_proxy exempts hosts from a proxy named anywhere, as it does for curl -x.
    std::string entry;
    // An exempted host returns with no proxy and proxySource cleared, so the diagnosis shows the
    // exemption rather than a proxy source.
    if (proxy::exempts(environment.noProxy, host, &entry)) {
        route.noProxyEntry = entry;
        route.noProxyVariable = environment.noProxyVariable;
        route.proxySource.clear();
        return route;
    }
    std::string problem;
    route.proxy = proxy::parseUrl(url, problem);
    // With the URL unusable, proxy stays empty and problem is set; the caller must refuse the
    // route on problem, or the check would go direct.
    if (!route.proxy) route.problem = "Not a usable proxy (" + route.proxySource + "): " + problem;
    return route;
}

int takeRoute(const ServerRoute& route, BIO* bio, const netwait::WaitLimit& limit, HandshakeObservations& observed,
              const RouteProgress& progress, const StreamReadyStep& ready) {
    netwait::StreamRequest request;
    request.host = route.host;
    request.service = route.connectService;
    request.connectTo = route.connectTo;
    // Points into route, which the caller keeps alive for the whole openStream call.
    request.proxy = route.proxy ? &*route.proxy : nullptr;
    request.authority = route.authority();
    netwait::StreamEvents events;
    // The events capture progress and route by reference and are used only inside openStream
    // below.
    if (progress.connecting)
        events.attempt = [&progress](const std::string& address, int port) {
            progress.connecting(hostAndPort(address, port));
        };
    if (progress.tunnelling && route.proxy)
        events.tunnelling = [&progress, &route] { progress.tunnelling(route.proxy->shown()); };

    int error = 0;
    netwait::Socket socket = netwait::openStream(request, limit, observed.stream, error, events);
    // observed.stream already holds the report of the failed attempt, which routeFailure reads
    // later.
    if (!socket.valid()) return error;
    if (ready) {
        if (std::optional<CheckFailure> failed = ready(socket.get(), limit)) {
            observed.streamFailure = std::move(failed);
            // The step's failure goes on the library's error queue as EPROTO, so the handshake
            // fails like a socket error.
            ERR_raise_data(ERR_LIB_SYS, EPROTO, "before the TLS handshake: %s", observed.streamFailure->reason.c_str());
            return EPROTO;
        }
    }
    // connected is set only once the BIO owns the socket; any earlier return leaves it false, and
    // routeFailure then blames the route.
    BIO_set_fd(bio, socket.release(), BIO_CLOSE);
    observed.connected = true;
    return 0;
}

ConnectionRoute describeRoute(const ServerRoute& route, const HandshakeObservations& observed) {
    const netwait::StreamReport& stream = observed.stream;
    ConnectionRoute out;
    out.connectTo = route.connectTo;
    out.addressCap = netwait::kMaxAddressesTried;
    // A name counts as looked up only when the host itself was resolved: not with an override
    // address, through a proxy, or for a numeric host.
    if (route.connectTo.empty() && !route.proxy && !isAddress(route.host)) out.lookedUp = route.host;
    if (!route.proxy) {
        out.addresses = stream.resolved;
        out.addressCount = stream.resolvedCount;
    }
    std::string winner;
    // A first pass finds the winner so that each abandoned attempt's text can name it.
    for (const Attempt& attempt : stream.attempts)
        if (attempt.outcome == Attempt::Outcome::Connected) winner = withBrackets(attempt.address);
    for (const Attempt& attempt : stream.attempts) {
        AddressAttempt shown;
        shown.address = attempt.address;
        shown.port = attempt.port;
        shown.connected = attempt.outcome == Attempt::Outcome::Connected;
        shown.outcome = attemptOutcome(attempt, winner);
        shown.startedMs = static_cast<long>(attempt.started.count());
        out.attempts.push_back(shown);
        if (shown.connected) {
            out.usedAddress = attempt.address;
            out.usedPort = attempt.port;
        }
    }
    out.noProxyEntry = route.noProxyEntry;
    out.noProxyVariable = route.noProxyVariable;
    if (route.proxy) {
        out.proxy = route.proxy->shown();
        out.proxySource = route.proxySource;
        out.proxyAuthentication = route.proxy->hasCredentials;
        out.proxyAnswer = stream.tunnel.statusLine;
    }
    return out;
}

std::optional<CheckFailure> routeFailure(const ServerRoute& route, const HandshakeObservations& observed,
                                         int savedErrno, std::chrono::milliseconds bound) {
    // Once the stream reached the server, any failure belongs to the handshake.
    if (observed.connected) return std::nullopt;
    // The pre-TLS step's own failure comes before anything the stream report would say.
    if (observed.streamFailure) return observed.streamFailure;
    const netwait::StreamReport& stream = observed.stream;
    const bool timedOut = savedErrno == ETIMEDOUT;
    const bool cancelled = savedErrno == ECANCELED;
    const auto failure = [](FailureStage stage, std::string reason) {
        return std::optional<CheckFailure>(CheckFailure{stage, std::move(reason)});
    };

    // Through a proxy the failure is placed in order: cancel, looking up the proxy, reaching it
    // before the tunnel was asked for, then the tunnel's timeout or problem.
    if (route.proxy) {
        const std::string name = route.proxy->shown();
        if (cancelled) return failure(FailureStage::Proxy, "Cancelled");
        if (stream.connect.stage == netwait::ConnectReport::Stage::Lookup) {
            if (timedOut) return failure(FailureStage::Proxy, noAnswerWithin(bound) + " from the name server for proxy " + name);
            return failure(FailureStage::Proxy, "Proxy " + name + " cannot be looked up: " +
                                                    netwait::lookupErrorText(stream.connect.lookupError, savedErrno));
        }
        if (!stream.tunnelAsked) {
            if (stream.attempts.size() > 1) return failure(FailureStage::Proxy, everyAddressFailed(stream, "proxy " + name));
            if (timedOut) return failure(FailureStage::Proxy, noAnswerWithin(bound) + " from proxy " + name);
            return failure(FailureStage::Proxy, "Cannot reach proxy " + name + ": " +
                                                    os::systemErrorText(savedErrno != 0 ? savedErrno : ECONNREFUSED));
        }
        if (timedOut) {
            std::string reason = noAnswerWithin(bound) + " from proxy " + name + " to CONNECT " + route.authority();
            // A partial answer from the proxy is quoted so the timeout shows how far the tunnel
            // got.
            if (!stream.tunnel.statusLine.empty()) reason += " (it sent only \"" + stream.tunnel.statusLine + "\")";
            return failure(FailureStage::Proxy, reason);
        }
        return failure(FailureStage::Proxy, stream.tunnel.problem.empty() ? "Proxy " + name + " gave no tunnel"
                                                                          : stream.tunnel.problem);
    }
    // Several addresses that all failed: each one's reason. One address fails as it always did.
    if (stream.connect.stage == netwait::ConnectReport::Stage::Connect && stream.attempts.size() > 1 && !cancelled) {
        const std::string name = route.host.empty() ? "the local machine" : route.host;
        return failure(FailureStage::Connect, everyAddressFailed(stream, name));
    }
    // Direct single-address or cancelled failures are left to the handshake's own classification.
    return std::nullopt;
}
