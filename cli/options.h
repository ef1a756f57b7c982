#pragma once

// What velkor-cli was asked to do, from its command line.

#include <chrono>
#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "shard.h"
#include "velkor/ssl_checker.h"
#include "velkor/trust_settings.h"

enum class OutputFormat { Text, Json, JsonLines, Pem };
enum class ColorMode { Auto, Always, Never };

/// The thresholds and requirements that turn the run into a monitoring plugin.
struct MonitoringOptions {
    std::optional<long> warnDays;
    std::optional<long> critDays;
    std::optional<double> warnPercent;  // of the server certificate's lifetime left
    std::optional<double> critPercent;
    bool requireTrusted = false;
    bool requireOcspGood = false;
    bool requireHostMatch = false;
    bool requireNotRevoked = false;
    bool revocationSoftFail = false;  // no revocation answer for the leaf is no WARNING

    bool enabled() const {
        return warnDays || critDays || warnPercent || critPercent || requireTrusted || requireOcspGood ||
               requireHostMatch || requireNotRevoked;
    }
};

/// --serve: velkor-cli as an exporter for Prometheus.
struct ServeOptions {
    std::string address = "127.0.0.1";  // numeric, IPv6 without brackets
    int port = 0;                        // 0: one the system picks
    std::string configFile;              // --config: the modules; empty for the built-in one
    std::string webConfigFile;           // --web-config: TLS and Basic authentication
    int maxProbes = 0;                   // --max-probes: probes in flight at most
};

struct Options {
    std::vector<std::string> targets;           // as given on the command line
    std::vector<std::string> inputFiles;        // -i: lists of targets, "-" for standard input
    std::vector<std::string> certificateFiles;  // --file: certificates to read instead of checking
    int port = 443;
    OutputFormat format = OutputFormat::Text;
    bool trace = false;
    ColorMode color = ColorMode::Auto;
    std::optional<std::chrono::milliseconds> timeout;  // bounds each whole check
    int jobs = 1;
    ProxySetting proxy;  // --proxy URL, --no-proxy, or the environment's
    std::string connectTo;  // --connect-to: the address every target's connection goes to
    int connectPort = 0;    // and its port, 0 for the target's own
    bool allAddresses = false;  // --all-addresses: check every address of each name
    StartTls startTls = StartTls::Auto;  // --starttls; Auto: the URL's scheme, else the port
    RevocationSettings revocation;  // --no-revocation, --no-cache, --max-crl-size, --max-cache-size
    bool verbose = false;
    MonitoringOptions monitoring;
    // The CT log list: a file, or a URL to download (--ct-log-list, --ct-log-list-download),
    // with the key that must verify its signature and the signature's file or URL.
    std::string ctLogList;
    std::string ctLogListKey;
    std::string ctLogListSignature;
    std::string previous;  // --previous: an earlier JSON result to compare the leaf with
    TrustSettings trust;      // --profile, --max-depth, --at; the anchors of --ca-file once read
    std::string caFile;       // --ca-file: trusted instead of the system's anchors
    std::string host;         // --host: the name a --file chain is judged for
    std::optional<Shard> shard;  // --shard I/N: only the targets of that shard
    std::optional<ServeOptions> serve;
};

/// Whether a --ct-log-list or --ct-log-list-signature value is a URL to download.
bool isDownloadUrl(const std::string& source);

/// The moment `text` names: RFC 3339 ("2027-03-15T12:00:00Z", an offset, a
/// fraction of a second, a space for the T) or seconds since the epoch.
std::optional<std::time_t> parseMoment(const std::string& text);

/// Reads "[ADDRESS:]PORT" (an IPv6 address in brackets; 127.0.0.1 when none
/// is given; port 0 to 65535); nothing, with `problem` set, for anything else.
std::optional<ServeOptions> parseListenAddress(const std::string& text, std::string& problem);

/// The exit code of a usage error.
constexpr int kUsageErrorExit = 2;
/// The exit code of a usage error in monitoring mode: the plugin's UNKNOWN.
constexpr int kMonitoringUsageErrorExit = 3;

/// The options, or the exit code when the command line asked for help or
/// the version (printed on `out`, exit 0) or was wrong (the message, which
/// names the offending argument, printed on `err`, exit 2; in monitoring
/// mode one "VELKOR UNKNOWN" line on `out`, exit 3).
struct CommandLine {
    std::optional<Options> options;
    int exitCode = 0;
};
CommandLine parseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);
