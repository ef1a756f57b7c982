/*
 * Runs the Prometheus exporter: it loads modules and web settings, blocks the stop signals, starts
 * the HTTP server with a router, then waits for a signal and shuts down. Each request goes through
 * route. It answers / and /metrics at once, but for /probe it checks the parameters and returns a
 * closure for the server's pool. The closure counts itself in flight, runs the probe, records the
 * figures and renders metrics or debug text. The Exporter struct is the state the routes and
 * closures share; runExporter stops the server before it returns, so the struct outlives every
 * closure.
 */
#include "exporter.h"

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <optional>

#include <pthread.h>

#include "address_sweep.h"
#include "config_file.h"
#include "exporter_stats.h"
#include "http_server.h"
#include "metric_text.h"
#include "probe.h"
#include "probe_metrics.h"
#include "probe_module.h"
#include "targets.h"
#include "velkor/display_text.h"
#include "velkor/ssl_checker.h"
#include "web_config.h"

namespace {

constexpr const char* kProgram = "velkor-cli";
// The exit status for every failure before serving begins: a configuration fault or a server that
// cannot start.
constexpr int kExitCannotStart = 1;

// What the routes need, shared with the work they hand to the pool.
struct Exporter {
    // Keyed by module name; probeRoute looks names up here, and the home page lists them in the
    // map's order.
    std::map<std::string, ProbeModule> modules;
    RevocationSettings revocation;
    ExporterStats stats;
    // Passed to every runProbe, and cancelled all at once when a stop signal arrives.
    RunningChecks running;
    // Atomic because pool workers change it while a /metrics request reads it.
    std::atomic<std::size_t> inFlight{0};  // probes running now
};

HttpResponse badRequest(const std::string& line) { return textResponse(400, line); }

// The one value of a parameter; a problem when it is given more than once.
std::optional<std::string> single(const HttpRequest& request, const std::string& name, std::string& problem) {
    const std::vector<const std::string*> values = request.values(name);
    // /probe?target=a&target=b sets the problem "the parameter target is given 2 times" and
    // returns no value. A missing parameter also returns no value but leaves the problem
    // untouched, so the caller can tell missing from repeated.
    if (values.size() > 1) problem = "the parameter " + name + " is given " + std::to_string(values.size()) + " times";
    if (values.size() != 1) return std::nullopt;
    return *values.front();
}

// Escapes the characters that matter in element text and in double-quoted attributes, which is how
// the page below quotes its attributes.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

HttpResponse homePage(const Exporter& exporter) {
    HttpResponse page;
    page.contentType = "text/html; charset=utf-8";
    std::string modules;
    for (const auto& module : exporter.modules) modules += "<li><code>" + htmlEscaped(module.first) + "</code></li>\n";
    // The example link uses the default module when it exists, else the first name in the map's
    // order.
    const std::string example = exporter.modules.count(kDefaultModule) ? kDefaultModule : exporter.modules.begin()->first;
    page.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Velkor exporter</title></head><body>\n"
                "<h1>Velkor exporter</h1>\n"
                "<p>TLS certificate chains checked for Prometheus.</p>\n<ul>\n"
                "<li><a href=\"probe?target=example.org&amp;module=" + htmlEscaped(example) + "\">/probe?target=example.org&amp;module=" +
                htmlEscaped(example) + "</a>: a check as metrics (add <code>&amp;debug=true</code> for its diagnosis)</li>\n"
                "<li><a href=\"metrics\">/metrics</a>: the exporter's own figures</li>\n</ul>\n"
                "<p>Modules:</p>\n<ul>\n" + modules + "</ul>\n</body></html>\n";
    return page;
}

HttpResponse metricsPage(const Exporter& exporter, const HttpRequest& request) {
    MetricSet metrics;
    exporter.stats.addTo(metrics, exporter.inFlight.load());
    // The text format is chosen from the request's Accept header.
    const MetricFormat format = negotiateFormat(request.accept);
    HttpResponse response;
    response.contentType = metricContentType(format);
    response.body = metrics.text(format);
    return response;
}

// The diagnosis of every check the probe made, then the metrics it gives.
std::string debugText(const ProbeOutcome& outcome, const ProbeModule& module, const std::string& metrics) {
    const CheckResult& result = outcome.result;
    std::string text = "Probe of " + displayText(result.input.text) + " with module " + module.name + " (" +
                       metricNumber(outcome.budgetSeconds) + " s allowed, took " + metricNumber(outcome.seconds) + " s)\n\n";
    // A result with per-address checks shows one diagnosis per address and then a summary;
    // otherwise its single diagnosis is shown.
    if (result.swept) {
        for (const CheckResult& check : result.addressChecks)
            text += "Address " + check.address + ":\n" + diagnosisText(check.diagnosis) + "\n";
        text += sweepSummaryText(summariseSweep(result)) + "\n";
    } else {
        text += diagnosisText(result.diagnosis) + "\n";
    }
    return text + "Metrics:\n" + metrics;
}

// Checks every parameter before any work is scheduled, so each client mistake becomes an immediate
// 400. Only a well-formed probe is returned as work for later.
Routed probeRoute(Exporter& exporter, const HttpRequest& request) {
    std::string problem;
    const std::optional<std::string> target = single(request, "target", problem);
    // Tested before the missing case, so a repeated target is reported as repeated.
    if (!problem.empty()) return {badRequest(problem), {}};
    if (!target) return {badRequest("the parameter target is missing: /probe?target=HOST[:PORT]&module=NAME"), {}};
    const std::optional<std::string> moduleName = single(request, "module", problem);
    // module and debug share one problem string: when both are repeated, the message names debug,
    // which was set last.
    const std::optional<std::string> debug = single(request, "debug", problem);
    if (!problem.empty()) return {badRequest(problem), {}};
    const std::string name = moduleName.value_or(kDefaultModule);
    const auto module = exporter.modules.find(name);
    if (module == exporter.modules.end()) return {badRequest("unknown module '" + displayText(name) + "'"), {}};
    // Only the exact words true and false pass; debug=1 or debug=TRUE is a 400.
    if (debug && *debug != "true" && *debug != "false")
        return {badRequest("debug '" + displayText(*debug) + "' is not true or false"), {}};
    TargetInput input = makeTarget(*target, {}, 443);
    if (!input.error.empty())
        return {badRequest("bad target '" + displayText(*target) + "': " + input.error), {}};
    // The budget is worked out from the module's timeout and the scrape timeout header the server
    // copied into the request. When it cannot be, problem holds the reason and the request is a
    // 400.
    const std::optional<std::chrono::milliseconds> budget = probeBudget(module->second.timeout, request.scrapeTimeout, problem);
    if (!budget) return {badRequest(problem), {}};

    // debug=false behaves as if debug were absent.
    const bool wantsDebug = debug && *debug == "true";
    // Chosen now because the closure copies what it needs and does not keep the request, a local
    // of the server's handler that is gone when the work runs.
    const MetricFormat format = negotiateFormat(request.accept);
    // Holds a pointer into exporter.modules, which this file never changes after the server
    // starts.
    ProbeRequest probe{std::move(input), &module->second, *budget, exporter.revocation};
    // exporter is captured by reference; server.stop drains the pool before runExporter returns,
    // so the reference stays valid.
    return {std::nullopt, [&exporter, probe = std::move(probe), format, wantsDebug] {
                // Counted out before the answer goes: a scrape of /metrics after it sees it ended.
                struct InFlight {
                    // A scoped guard: the count drops even if runProbe or the metric code throws.
                    // Copying is deleted, so one increment is never undone twice.
                    explicit InFlight(std::atomic<std::size_t>& count) : m_count(count) { ++m_count; }
                    ~InFlight() { --m_count; }
                    InFlight(const InFlight&) = delete;
                    InFlight& operator=(const InFlight&) = delete;
                    std::atomic<std::size_t>& m_count;
                } counted(exporter.inFlight);
                const ProbeOutcome outcome = runProbe(probe, exporter.running);
                MetricSet metrics;
                addProbeMetrics(metrics, outcome, *probe.module);
                // Recorded before the response is built, so a /metrics scrape made after this
                // answer already counts the probe.
                exporter.stats.probed(probe.module->name, probeSucceeded(outcome, *probe.module), outcome.seconds,
                                      outcome.result);
                HttpResponse response;
                if (wantsDebug) {
                    // The debug body is always Prometheus text and sets no content type, whatever
                    // Accept asked for.
                    response.body = debugText(outcome, *probe.module, metrics.text(MetricFormat::Prometheus));
                } else {
                    response.contentType = metricContentType(format);
                    response.body = metrics.text(format);
                }
                return response;
            }};
}

Routed route(Exporter& exporter, const HttpRequest& request) {
    // Paths match exactly, so /probe/ is a 404.
    if (request.path == "/probe") return probeRoute(exporter, request);
    if (request.path == "/metrics") return {metricsPage(exporter, request), {}};
    if (request.path == "/") return {homePage(exporter), {}};
    return {textResponse(404, "not found: " + displayText(request.path) + " (see / for what is served)"), {}};
}

// Waits for SIGTERM or SIGINT, blocked in every thread so that this one takes them.
int awaitStopSignal(const sigset_t& signals) {
    int received = 0;
    // Retried while sigwait reports an error, so only a signal from the set returns.
    while (sigwait(&signals, &received) != 0) {
    }
    return received;
}

}  // namespace

int runExporter(Console& console, const Options& options) {
    const ServeOptions& serve = *options.serve;
    Exporter exporter;
    WebConfig web;
    try {
        // Without a configuration file the built-in modules serve; a ConfigError from either
        // loader ends startup with status 1.
        exporter.modules = serve.configFile.empty() ? builtInModules() : loadModules(serve.configFile);
        if (!serve.webConfigFile.empty()) web = loadWebConfig(serve.webConfigFile);
    } catch (const ConfigError& e) {
        console.err(std::string(kProgram) + ": " + e.what());
        return kExitCannotStart;
    }
    // Only a warning: serving goes on.
    if (!web.users.empty() && !web.tls)
        console.err(std::string(kProgram) + ": warning: basic_auth_users without tls_server_config: passwords cross the "
                                            "network in clear text");
    exporter.revocation = options.revocation;

    // Every thread started from here on inherits the mask: only the wait below takes these.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Done before the server is built and started. A thread with these signals unblocked would
    // take them with their default action and end the process instead of letting sigwait return.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SSLChecker::preloadTrustAnchors();
    // Uses the same maxProbes that sizes the server's probe pool.
    SSLChecker::allowConcurrentChecks(serve.maxProbes);

    HttpServerSettings settings;
    settings.address = serve.address;
    settings.port = serve.port;
    settings.maxWork = static_cast<std::size_t>(serve.maxProbes);
    // The server keeps a pointer to web, which stays alive until the server is stopped at the end
    // of this function.
    settings.web = &web;
    settings.logErrors = options.verbose;
    // Refusals from the server feed the counters that /metrics reports.
    settings.refused = [&exporter](Refusal reason) { exporter.stats.refused(reason); };
    HttpServer server(settings, [&exporter](const HttpRequest& request) { return route(exporter, request); });
    try {
        // A port in use, too few file descriptors or a failed TLS setup throws here and returns 1
        // before any signal wait.
        server.start();
    } catch (const std::exception& e) {
        console.err(std::string(kProgram) + ": " + e.what());
        return kExitCannotStart;
    }
    const std::string host = serve.address.find(':') != std::string::npos ? "[" + serve.address + "]" : serve.address;
    std::string names;
    for (const auto& module : exporter.modules) names += (names.empty() ? "" : ", ") + module.first;
    console.err(std::string(kProgram) + ": serving on " + (web.tls ? "https" : "http") + "://" + host + ":" +
                std::to_string(server.port()) + "/ (modules: " + names + ")");

    const int signal = awaitStopSignal(stopSignals);
    console.err(std::string(kProgram) + ": " + (signal == SIGINT ? "interrupted" : "terminated") +
                ", stopping: probes running are cancelled");
    // Cancelled before server.stop, which drains the pools and waits up to five seconds for
    // answers; cancelling first lets running probes end and still send their answers.
    exporter.running.cancelAll();
    server.stop();
    return 0;
}
