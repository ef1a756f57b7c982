/*
 * Reads the command line into `Options` with CLI11, and supplies the moment, listen-address and
 * URL parsers that the validators and later code use. `parseCommandLine` binds each option to a
 * field or a local, declares which options need or exclude which, and parses. It then sorts the
 * words CLI11 left over into targets or certificate files, checks what spans several options, and
 * converts the locals into `Options`. Values checked by a validator (`--at`, `--connect-to`,
 * `--shard`, `--serve`) are parsed again by the same function when converted. A parse error is
 * reported as a plugin UNKNOWN line on standard output when the words ask for monitoring,
 * otherwise on standard error.
 */
#include "options.h"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "os/socket_io.h"
#include "targets.h"
#include "velkor/address_lookup.h"
#include "velkor/ct_log_list.h"
#include "velkor/host_input.h"
#include "velkor/product_info.h"

namespace {

// Used in the help, the version text and every error line.
constexpr const char* kProgram = "velkor-cli";

// A whole check rarely needs more than a minute; a day is a typo.
constexpr double kMaxTimeoutSeconds = 86400;
// Each job is a thread with its own connection; more would only queue in the kernel.
constexpr int kMaxJobs = 256;

// The program name, `velkor::kVersion`, and OpenSSL's own version string in parentheses.
std::string versionText() {
    return std::string(kProgram) + " " + velkor::kVersion + " (" + OpenSSL_version(OPENSSL_VERSION) + ")";
}

// The help footer is `kFooter`, then the platform's environment example, then `kFooterEnd`, then
// `kFiles`. The examples list therefore continues across these strings.
const char* kFooter = R"(TARGET is what the window's Host field takes: a name, an address, host:port,
a URL, an IPv6 address with or without brackets, an internationalised name.

Exit status: 0 every check succeeded, 1 a check failed or an input could not
be read, 2 usage error. With --warn-days, --crit-days, --warn-percent,
--crit-percent or --require-* the monitoring plugin's: 0 OK, 1 WARNING,
2 CRITICAL (a server that cannot be reached or will not complete the
handshake too), 3 UNKNOWN (a wrong command line, an input that cannot be
read).

Examples:
  velkor-cli example.org
  velkor-cli --json -j 8 -i hosts.txt
  velkor-cli --warn-days 30 --crit-days 7 --require-trusted mail.example.org:993
  velkor-cli --warn-percent 33 --crit-percent 10 example.org
  velkor-cli --ct-log-list log_list.json example.org
  velkor-cli --json example.org > before.json; velkor-cli --previous before.json example.org
  velkor-cli --all-addresses example.org
  velkor-cli --connect-to 192.0.2.10 www.example.org
)";

const char* kFooterEnd = R"(  velkor-cli --file chain.pem
  velkor-cli --file chain.pem --host www.example.org --ca-file root.pem --at 2027-03-15T00:00:00Z
  velkor-cli --profile strict example.org
  velkor-cli smtp://mail.example.org             (SMTP STARTTLS on port 25)
  velkor-cli --starttls imap mail.example.org:1143
  velkor-cli ldap.example.org:389 db.example.org:5432   (LDAP and PostgreSQL, by port)

In a target list, a target may be followed by connect-to=ADDRESS[:PORT] and
id=ID (echoed in its result).

With --serve, velkor-cli is an exporter for Prometheus: it answers
/probe?target=HOST[:PORT]&module=NAME with the check's facts as metrics,
/metrics with its own, until it is ended (SIGTERM or SIGINT).
  velkor-cli --serve 9219
  velkor-cli --serve 0.0.0.0:9219 --config /etc/velkor/exporter.yml
)";

// A shell sets a variable for one command; cmd and PowerShell set it for the
// rest of the session. Windows has no manual page: the help names its folders.
#ifdef _WIN32
const char* kEnvironmentExample = R"(  set https_proxy=http://proxy.example:3128        (cmd, for the session)
  $env:https_proxy = "http://proxy.example:3128"   (PowerShell, likewise)
)";
// Only Windows gets a Files section, since elsewhere the manual page holds it.
const char* kFiles = R"(
Files: CRLs kept between runs in %LOCALAPPDATA%\velkor\crl; further trusted
authorities in CACERT_CONTENT beside velkor-cli.exe (PEM or DER files, any
names), besides the roots of the system's store.
)";
// Shown in the help of --no-cache.
const char* kCacheFolder = "%LOCALAPPDATA%\\velkor";
#else
const char* kEnvironmentExample = "  https_proxy=http://proxy.example:3128 velkor-cli example.org\n";
// Empty, so the footer ends with `kFooterEnd`.
const char* kFiles = "";
const char* kCacheFolder = "$XDG_CACHE_HOME/velkor";
#endif

// The value's name as we gave it. CLI11 appends each check's description
// after a colon ("N:INT in [1 - 65535]"); a colon of the name itself sits in
// brackets ("ADDRESS[:PORT]"). WHEN keeps its choices, the only place they show.
std::string valueName(const std::string& type) {
    // A type name starting with WHEN is returned whole, choices included.
    if (type.rfind("WHEN", 0) == 0) return type;
    // `depth` counts open brackets, so only a colon outside brackets ends the name. "N:INT in [1 -
    // 65535]" gives "N"; "ADDRESS[:PORT]" and "[ADDRESS:]PORT" are kept whole.
    int depth = 0;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (type[i] == '[') ++depth;
        if (type[i] == ']') --depth;
        if (type[i] == ':' && depth == 0) return type.substr(0, i);
    }
    return type;
}

// Option texts with the value's name and default only: the ranges are in
// the descriptions, and which options exclude which is said by the error.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        // A flag takes no value, so it shows nothing after its name.
        if (option->get_type_size() == 0) return {};
        std::string text = " " + valueName(option->get_type_name());
        // Only options with a captured, non-empty default show it, as " N (default ...)".
        if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
        return text;
    }
    std::string make_usage(const CLI::App*, std::string name) const override {
        // Three forms: checking targets, reading files, and serving.
        return "Usage: " + name + " [OPTIONS] TARGET...\n       " + name + " [OPTIONS] --file PATH...\n       " + name +
               " --serve [ADDRESS:]PORT [--config FILE] [--web-config FILE]\n";
    }
};

// Whether the command line asks for the monitoring plugin, read from the words
// alone: a command line that does not parse still says whom its error is for.
bool asksForMonitoring(int argc, char** argv) {
    // Only the exact long forms are matched, either alone or as "--option=value".
    static const char* const kOptions[] = {"--warn-days", "--crit-days", "--warn-percent", "--crit-percent",
                                           "--require-trusted", "--require-ocsp-good", "--require-host-match"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Words after "--" are targets, so they cannot ask for anything.
        if (arg == "--") break;
        for (const char* option : kOptions)
            if (arg == option || arg.rfind(std::string(option) + "=", 0) == 0) return true;
    }
    return false;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long daysFromCivil(long long year, unsigned month, unsigned day) {
    // Years are counted from March, so a leap day ends its year. Example 1970-01-01: year 1969,
    // era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 4 × 146097 + 135080 − 719468 = 0.
    year -= month <= 2;
    // For negative years, subtracting 399 makes the division round down, so the era is never one
    // too high.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Example 2000-03-01: era 5, dayOfEra 0, 5 × 146097 − 719468 = 11017 days.
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

// One line, as a monitoring system shows a plugin's output.
std::string oneLine(std::string text) {
    // CR and LF become spaces and trailing spaces are trimmed, so an error message of several
    // lines fits the plugin's one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A share of the lifetime in percent, 0 to 100, decimals allowed.
CLI::Validator percentValidator() {
    // Bounds are inclusive: 0 and 100 pass, while NaN, infinity, a negative number and 100.5 fail.
    // In a CLI11 validator an empty return means the value is accepted.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0 || value > 100)
                return "Value " + text + " is not a share in percent from 0 to 100";
            return {};
        },
        "", "");
}

// Probes in flight at most, by default: each is a thread and a few open files.
constexpr int kDefaultMaxProbes = 100;
// Upper bound of --max-probes.
constexpr int kMaxProbes = 4096;

// At most five digits, so the caller's `std::stoi` always fits; "99999" passes here and fails the
// caller's 65535 check. Signs and spaces fail.
bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isDownloadUrl(const std::string& source) {
    const auto startsWith = [&source](const char* prefix) {
        const std::string text(prefix);
        if (source.size() < text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(source[i])) != text[i]) return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

std::optional<std::time_t> parseMoment(const std::string& text) {
    // Each digit run is checked against the text's length first, so the fixed offsets below never
    // read past its end.
    const auto digits = [&text](std::size_t at, std::size_t count, int& value) {
        if (at + count > text.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    // Seconds since the epoch: digits alone.
    if (!text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<std::time_t>(std::stoll(text));
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Exactly "YYYY-MM-DD", then 'T', 't' or a space, then "HH:MM:SS", at fixed offsets.
    if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
        text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    // A fraction needs at least one digit, so "…:00.Z" fails. Its digits are skipped, since the
    // result counts whole seconds.
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t fraction = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == fraction) return std::nullopt;
    }
    long offset = 0;
    // The offset is subtracted below: "2027-03-15T02:00:00+02:00" names the same moment as
    // "2027-03-15T00:00:00Z".
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int hours = 0, minutes = 0;
        // `at + 3 >= text.size()` makes sure the colon's position exists before it is read. An
        // offset beyond 23:59 fails.
        if (!digits(at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, minutes) ||
            hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (text[at] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
        at += 6;
    } else {
        return std::nullopt;  // a moment without its offset names no moment
    }
    // February allows 29 here; the leap test below rejects 29 February in other years, as in 2027.
    static const int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Anything after the offset fails. Seconds may be 60, for a leap second.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // A leap second is the last second of its minute, as the library counts time.
    const long long seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                              hour * 3600LL + minute * 60LL + std::min(second, 59) - offset;
    // "23:59:60Z" thus gives the same value as "23:59:59Z".
    return static_cast<std::time_t>(seconds);
}

std::optional<ServeOptions> parseListenAddress(const std::string& text, std::string& problem) {
    ServeOptions serve;
    std::string port = text;
    if (!allDigits(text)) {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            problem = "is not [ADDRESS:]PORT";
            return std::nullopt;
        }
        std::string address = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
        if (bracketed) address = address.substr(1, address.size() - 2);
        in_addr v4{};
        in6_addr v6{};
        const bool isV4 = !bracketed && inet_pton(AF_INET, address.c_str(), &v4) == 1;
        const bool isV6 = bracketed && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
        // `inet_pton` reads only up to the first NUL, so a text with a NUL is refused outright
        // rather than judged by its start.
        if (address.find('\0') != std::string::npos || (!isV4 && !isV6)) {
            problem = "does not name an IP address to listen on (an IPv6 address goes in brackets: [::1]:9219)";
            return std::nullopt;
        }
        serve.address = address;
    }
    if (!allDigits(port) || std::stoi(port) > 65535) {
        problem = "has no valid port (0 to 65535; 0 lets the system pick one)";
        return std::nullopt;
    }
    serve.port = std::stoi(port);
    return serve;
}

// Values needing conversion after parsing are parsed into locals. A threshold counts as given by
// its option's count, not by its value.
CommandLine parseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    Options options;
    std::string color = "auto";
    double timeoutSeconds = 0;
    bool json = false;
    bool jsonLines = false;
    bool pem = false;
    long warnDays = 0;
    long critDays = 0;
    double warnPercent = 0;
    double critPercent = 0;

    CLI::App app("Checks the TLS certificate chain of servers, or reads certificates from files.", kProgram);
    app.footer(std::string(kFooter) + kEnvironmentExample + kFooterEnd + kFiles);
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", versionText(), "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");

    // Targets and paths are taken as they are: an option of CLI11 would read
    // "[::1]" as a list and drop its brackets.
    app.allow_extras();
    // The captured default is whatever `options.port` holds before parsing.
    auto* port = app.add_option("-p,--port", options.port, "Port for targets that name none (1 to 65535)")
                     ->type_name("N")
                     ->check(CLI::Range(1, 65535))
                     ->capture_default_str();
    // One FILE per -i, so in "-i a.txt example.org" the name stays a target.
    auto* input = app.add_option("-i,--input", options.inputFiles,
                                 "Read targets from FILE, one per line ('-' for standard input); "
                                 "blank lines and lines starting with # are skipped")
                      ->type_name("FILE")
                      ->allow_extra_args(false);
    auto* jsonFlag = app.add_flag("--json", json, "Print one JSON document for the whole run");
    auto* jsonLinesFlag = app.add_flag("--jsonl", jsonLines, "Print one JSON result per line as each check ends");
    auto* pemFlag = app.add_flag("--pem", pem, "Print the presented chain in PEM");
    bool filesGiven = false;
    // A flag, not an option: the paths come from the leftover words.
    auto* files = app.add_flag("--file", filesGiven,
                               "Read certificates from the files named (PEM, DER, PKCS#7) instead of checking servers; "
                               "'-' is standard input");
    auto* trace = app.add_flag("--trace", options.trace, "Also print the handshake trace");
    app.add_option("--color", color, "Colour the text output")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->type_name("WHEN")
        ->capture_default_str();
    // Bounds are above 0 and at most a day; the value becomes milliseconds, rounded up, after
    // parsing.
    auto* timeout = app.add_option("--timeout", timeoutSeconds,
                                   "Bound each whole check, from name lookup to the last revocation answer (2.5 is two and a half "
                                   "seconds; 30 without this option)")
                        ->type_name("SECONDS")
                        ->check(CLI::Validator(
                            [](std::string& text) -> std::string {
                                double value = 0;
                                if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value <= 0 ||
                                    value > kMaxTimeoutSeconds)
                                    return "Value " + text + " is not a number of seconds above 0 and at most " +
                                           std::to_string(static_cast<int>(kMaxTimeoutSeconds));
                                return {};
                            },
                            "", ""));
    auto* jobs = app.add_option("-j,--jobs", options.jobs, "Run N checks at once (1 to " + std::to_string(kMaxJobs) + ")")
                     ->type_name("N")
                     ->check(CLI::Range(1, kMaxJobs))
                     ->capture_default_str();
    // A value of 0 still counts as given: it raises no days-left alarm, but turns on the expired
    // and not-yet-valid judgements.
    auto* warn = app.add_option("--warn-days", warnDays, "WARNING when a certificate of the chain as built has fewer than N whole days left")
                     ->type_name("N")
                     ->check(CLI::Range(0L, 100000L));
    auto* crit = app.add_option("--crit-days", critDays, "CRITICAL when a certificate of the chain as built has fewer than N whole days left, has expired or is not yet valid")
                     ->type_name("N")
                     ->check(CLI::Range(0L, 100000L));
    auto* warnShare = app.add_option("--warn-percent", warnPercent,
                                     "WARNING when less than P percent of the server certificate's lifetime is left")
                          ->type_name("P")
                          ->check(percentValidator());
    auto* critShare = app.add_option("--crit-percent", critPercent,
                                     "CRITICAL when less than P percent of the server certificate's lifetime is left")
                          ->type_name("P")
                          ->check(percentValidator());
    auto* requireTrusted = app.add_flag("--require-trusted", options.monitoring.requireTrusted,
                                        "CRITICAL unless the profile (--profile) trusts the chain and the certificate names "
                                        "the host; WARNING when it verifies only with the intermediate the server does "
                                        "not send");
    auto* requireOcsp = app.add_flag("--require-ocsp-good", options.monitoring.requireOcspGood,
                                     "CRITICAL without a verified OCSP answer 'good'");
    auto* requireHost = app.add_flag("--require-host-match", options.monitoring.requireHostMatch,
                                     "CRITICAL when the certificate does not name the host");
    auto* requireNotRevoked =
        app.add_flag("--require-not-revoked", options.monitoring.requireNotRevoked,
                     "CRITICAL when a verified answer says a certificate of the chain is revoked; WARNING when "
                     "nothing answered for the server's certificate");
    auto* softFail = app.add_flag("--revocation-soft-fail", options.monitoring.revocationSoftFail,
                                  "With --require-not-revoked: no answer for the server's certificate is OK");
    // Soft fail only changes --require-not-revoked.
    softFail->needs(requireNotRevoked);
    bool noRevocation = false;
    auto* noRevocationFlag =
        app.add_flag("--no-revocation", noRevocation,
                     "Ask no CRL and no responder beyond the server certificate's own OCSP responder");
    bool noCache = false;
    app.add_flag("--no-cache", noCache, std::string("Keep no CRLs on disk between runs (in ") + kCacheFolder + ")");
    // Converted to bytes after parsing: 20 MiB is 20971520 bytes, and 0.01 MiB rounds to 10486.
    double maxCrlMib = 20;
    app.add_option("--max-crl-size", maxCrlMib, "Refuse CRLs larger than MIB mebibytes (0.01 to 1024)")
        ->type_name("MIB")
        ->check(CLI::Range(0.01, 1024.0))
        ->capture_default_str();
    double maxCacheMib = 100;
    app.add_option("--max-cache-size", maxCacheMib,
                   "Keep at most MIB mebibytes of CRLs on disk (1 to 65536); the expired and then the oldest go first")
        ->type_name("MIB")
        ->check(CLI::Range(1.0, 65536.0))
        ->capture_default_str();
    // Without the chain's revocation answers there would be nothing for --require-not-revoked to
    // judge.
    noRevocationFlag->excludes(requireNotRevoked);
    std::string proxyUrl;
    auto* proxy = app.add_option("--proxy", proxyUrl,
                                 "Connect through this HTTP proxy (http://[USER:PASSWORD@]HOST:PORT) instead of the "
                                 "one https_proxy, http_proxy or all_proxy name; not to the hosts no_proxy names")
                      ->type_name("URL");
    bool noProxy = false;
    auto* noProxyFlag = app.add_flag("--no-proxy", noProxy, "Connect directly, whatever the environment names");
    proxy->excludes(noProxyFlag);
    std::string connectTo;
    auto* connectToOption =
        app.add_option("--connect-to", connectTo,
                       "Connect to this address (and port) instead of the target's own; the target stays the name "
                       "checked (server name, host match). An IPv6 address with a port goes in brackets")
            ->type_name("ADDRESS[:PORT]")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    std::string problem;
                    // The same parse runs again when `Options` is filled, so an accepted value is
                    // always parseable there. The rejected text is passed through `displayText`
                    // before it is shown.
                    if (!parseConnectTo(text, problem)) return "'" + displayText(text) + "' " + problem;
                    return {};
                },
                "", ""));
    auto* allAddresses =
        app.add_flag("--all-addresses", options.allAddresses,
                     "Check every address of each target's name (at most " + std::to_string(kMaxAddressesChecked) +
                         ") and say whether they all serve the same chain");
    // A fixed address and checking every address of a name cannot both hold.
    connectToOption->excludes(allAddresses);
    std::string startTls = "auto";
    std::string protocols;
    // The help lists every protocol name that `startTlsNames` gives, joined by ", ".
    for (const std::string& name : startTlsNames()) protocols += (protocols.empty() ? "" : ", ") + name;
    auto* startTlsOption = app.add_option("--starttls", startTls,
                   "Talk this protocol before TLS, starting TLS inside it: " + protocols +
                       ". auto: by the URL's scheme (smtp://), else by the port (25, 587 SMTP, 389 LDAP, 5432 "
                       "PostgreSQL, ...); none: TLS from the first byte")
        ->type_name("PROTO")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Any name `startTlsFromName` recognises is accepted, so the conversion below
                // always finds one.
                if (startTlsFromName(text)) return {};
                return "Value " + text + " is not a protocol velkor-cli knows; see --help";
            },
            "", ""))
        ->capture_default_str();
    auto* ctLogList =
        app.add_option("--ct-log-list", options.ctLogList,
                       "Judge the servers' SCTs against this Certificate Transparency log list (v3 JSON): a FILE, "
                       "or an http or https URL to download it from (kept on disk unless --no-cache)")
            ->type_name("FILE|URL");
    bool ctDownload = false;
    auto* ctLogListDownload = app.add_flag("--ct-log-list-download", ctDownload,
                                           std::string("Download the log list from where Chrome publishes it (") +
                                               kPublishedCtLogListUrl + ")");
    // Either a named list or the published one, never both.
    ctLogListDownload->excludes(ctLogList);
    auto* ctKey = app.add_option("--ct-log-list-key", options.ctLogListKey,
                                 "Use the log list only when its signature verifies with this PEM public key (no key "
                                 "is built in: name the one you trust)")
                      ->type_name("PEM");
    auto* ctSignature =
        app.add_option("--ct-log-list-signature", options.ctLogListSignature,
                       "The log list's signature: a FILE or a URL (by default, for a downloaded list, its URL with "
                       ".sig for .json)")
            ->type_name("FILE|URL");
    // A signature means nothing without the key to check it.
    ctSignature->needs(ctKey);
    auto* previous = app.add_option("--previous", options.previous,
                                    "Compare each target's server certificate with an earlier result of the same "
                                    "target (a --json or --jsonl output): renewed, the same key, the same issuer")
                         ->type_name("FILE");
    app.add_flag("-v,--verbose", options.verbose, "Print the engine's diagnostic lines on standard error");
    std::string profile = "browser";
    auto* profileOption = app.add_option("--profile", profile,
                   "Whose judgement the verdict, the exit status and --require-trusted follow: library (the TLS "
                   "library's verification of the chain as sent), browser (what browsers refuse; other paths are "
                   "searched when the first fails) or strict (browser plus what strict validators refuse)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"library", "browser", "strict"}))
        ->capture_default_str();
    auto* maxDepthOption = app.add_option("--max-depth", options.trust.maxDepth,
                   "Refuse a path with more than N intermediates between the server's certificate and its anchor (0 "
                   "to " + std::to_string(kMaxPathDepth) + ")")
        ->type_name("N")
        ->check(CLI::Range(0, kMaxPathDepth))
        ->capture_default_str();
    std::string at;
    auto* atOption =
        app.add_option("--at", at,
                       "Judge the chain as of this moment (RFC 3339, 2027-03-15T00:00:00Z, or seconds since the "
                       "epoch): verification, validity and days left; revocation answers are still judged now")
            ->type_name("TIME")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // `parseMoment` runs again when `Options` is filled.
                    if (parseMoment(text)) return {};
                    return "Value " + displayText(text) +
                           " is neither an RFC 3339 time (2027-03-15T00:00:00Z) nor seconds since the epoch";
                },
                "", ""));
    auto* caFileOption = app.add_option("--ca-file", options.caFile,
                   "Trust the certificates of FILE (PEM or DER, one or many) instead of the system's trust anchors")
        ->type_name("FILE");
    auto* hostOption = app.add_option("--host", options.host,
                                      "With --file: judge the chain for this host name or address, as a check of "
                                      "that server would (without it, no name is checked)")
                           ->type_name("NAME");
    std::string shard;
    auto* shardOption =
        app.add_option("--shard", shard,
                       "Check only shard I of N (I from 0): the targets whose FNV-1a 64-bit hash of the target as "
                       "written, modulo N, is I; N machines with the same list check each target once")
            ->type_name("I/N")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    std::string problem;
                    // Parsed again when `Options` is filled.
                    if (!parseShard(text, problem)) return "'" + displayText(text) + "' " + problem;
                    return {};
                },
                "", ""));
    std::string serve;
    auto* serveOption =
        app.add_option("--serve", serve,
                       "Serve Prometheus on [ADDRESS:]PORT (address 127.0.0.1 when none is given) instead of "
                       "checking: /probe?target=HOST[:PORT]&module=NAME answers with metrics")
            ->type_name("[ADDRESS:]PORT")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    std::string problem;
                    // Parsed again when `Options` is filled, where its result is dereferenced.
                    if (!parseListenAddress(text, problem)) return "'" + displayText(text) + "' " + problem;
                    return {};
                },
                "", ""));
    std::string configFile;
    app.add_option("--config", configFile, "With --serve: the probe modules, in YAML (see the manual page)")
        ->type_name("FILE")
        ->needs(serveOption);
    std::string webConfigFile;
    app.add_option("--web-config", webConfigFile,
                   "With --serve: TLS and Basic authentication, as Prometheus' exporters read them")
        ->type_name("FILE")
        ->needs(serveOption);
    int maxProbes = kDefaultMaxProbes;
    app.add_option("--max-probes", maxProbes,
                   "With --serve: probes in flight at most, more are answered 503 (1 to " + std::to_string(kMaxProbes) + ")")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxProbes))
        ->capture_default_str()
        ->needs(serveOption);

    // One output format at a time; certificate files are not servers.
    jsonFlag->excludes(jsonLinesFlag)->excludes(pemFlag);
    jsonLinesFlag->excludes(pemFlag);
    // A host name for a certificate file only means something with --file.
    hostOption->needs(files);
    // Options that only concern connecting to servers make no sense with certificate files.
    files->excludes(input)->excludes(port)->excludes(timeout)->excludes(jobs)->excludes(connectToOption)->excludes(allAddresses);
    // Certificate files are judged without SCTs from a handshake, and are no target to compare.
    for (CLI::Option* serverOnly : {ctLogList, ctLogListDownload, ctKey, ctSignature, previous})
        files->excludes(serverOnly);
    files->excludes(shardOption);
    // An exporter's probes take their settings from its modules, and write no output of their own.
    for (CLI::Option* other : {input, port, jsonFlag, jsonLinesFlag, pemFlag, files, trace, timeout, jobs, warn, crit,
                               requireTrusted, requireOcsp, requireHost, requireNotRevoked, noRevocationFlag, proxy,
                               noProxyFlag, connectToOption, allAddresses, startTlsOption, shardOption, warnShare,
                               critShare, ctLogList, ctLogListDownload, ctKey, ctSignature, previous,
                               profileOption, maxDepthOption, atOption, caFileOption, hostOption})
        serveOption->excludes(other);
    // A monitoring plugin prints its own summary.
    for (CLI::Option* monitoring :
         {warn, crit, warnShare, critShare, requireTrusted, requireOcsp, requireHost, requireNotRevoked})
        for (CLI::Option* other : {jsonFlag, jsonLinesFlag, pemFlag, files, trace}) monitoring->excludes(other);

    try {
        // CLI11 checks ranges, validators, needs and excludes here; each failure is a
        // `ParseError`.
        app.parse(argc, argv);
        // What CLI11 left over: targets or paths, "--", and options it does not know.
        std::vector<std::string> rest;
        bool optionsEnded = false;
        // Only the first "--" is dropped; a later one is kept as a word. Before it, a word of two
        // or more characters starting with '-' is an unknown option, while a lone "-" stays as
        // standard input. After it, "-x" is a target.
        for (std::string& arg : app.remaining()) {
            if (arg == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            if (!optionsEnded && arg.size() > 1 && arg.front() == '-') throw CLI::ExtrasError({arg});
            rest.push_back(std::move(arg));
        }
        // `--file` alone names nothing to read.
        if (filesGiven && rest.empty()) throw CLI::ValidationError("--file", "no PATH given");
        (filesGiven ? options.certificateFiles : options.targets) = std::move(rest);
        if (serveOption->count() > 0 && !options.targets.empty())
            throw CLI::ValidationError("--serve", "takes no TARGET: Prometheus names them in each probe");
        // Without --serve, at least one of targets, -i files or --file paths is needed.
        if (serveOption->count() == 0 && options.targets.empty() && options.inputFiles.empty() && options.certificateFiles.empty())
            throw CLI::ValidationError("TARGET", "none given; name one, or use -i FILE or --file PATH");
        if (hostOption->count() > 0) {
            const CheckTarget named = normalizeCheckInput(options.host, "443");
            if (named.error != InputError::None)
                throw CLI::ValidationError("--host", displayText(options.host) + ": " + inputErrorMessage(named.error));
            options.host = named.host;
        }
        // Only when both are given: --warn-days 7 --crit-days 30 fails, while equal values pass.
        if (warn->count() > 0 && crit->count() > 0 && warnDays < critDays)
            throw CLI::ValidationError("--warn-days", "Value " + std::to_string(warnDays) +
                                                          " is below --crit-days " + std::to_string(critDays));
        // The error shows both percentages as they were written.
        if (warnShare->count() > 0 && critShare->count() > 0 && warnPercent < critPercent)
            throw CLI::ValidationError("--warn-percent", "Value " + warnShare->as<std::string>() +
                                                             " is below --crit-percent " + critShare->as<std::string>());
        // A key alone has no list to verify.
        if (ctKey->count() > 0 && ctLogList->count() == 0 && !ctDownload)
            throw CLI::ValidationError("--ct-log-list-key", "there is no log list to check: name one with "
                                                            "--ct-log-list or --ct-log-list-download");
        // A downloaded list can find its signature by URL, but a list from a file must name its
        // signature.
        if (ctKey->count() > 0 && ctSignature->count() == 0 && !ctDownload && !isDownloadUrl(options.ctLogList))
            throw CLI::ValidationError("--ct-log-list-key", "a log list read from a file needs its signature: "
                                                            "name it with --ct-log-list-signature");
    } catch (const CLI::CallForHelp&) {
        // Help and version end the run with exit 0 and no options to run.
        out << app.help();
        return CommandLine{std::nullopt, 0};
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << "\n";
        return CommandLine{std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        // A monitoring system reads standard output and takes exit 3 for "cannot judge".
        if (asksForMonitoring(argc, argv)) {
            // The message may span lines, and a monitoring system shows one line.
            out << "VELKOR UNKNOWN - " << kProgram << ": " << oneLine(error.what()) << "\n";
            return CommandLine{std::nullopt, kMonitoringUsageErrorExit};
        }
        // Otherwise the error goes to standard error with a pointer to --help.
        err << kProgram << ": " << error.what() << "\n"
            << "Run '" << kProgram << " --help' for the options.\n";
        return CommandLine{std::nullopt, kUsageErrorExit};
    }

    // At most one of these is set, since the three flags exclude each other.
    if (json) options.format = OutputFormat::Json;
    if (jsonLines) options.format = OutputFormat::JsonLines;
    if (pem) options.format = OutputFormat::Pem;
    // The validator allows only these three values, so the last branch means "auto".
    options.color = color == "always" ? ColorMode::Always : color == "never" ? ColorMode::Never : ColorMode::Auto;
    // Seconds become whole milliseconds, rounded up: 2.5 gives 2500, and 0.0001 gives 1, never 0.
    if (timeout->count() > 0)
        options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutSeconds * 1000)));
    // The validator already accepted the name, so Auto is only a fallback.
    options.startTls = startTlsFromName(startTls).value_or(StartTls::Auto);
    if (proxy->count() > 0) options.proxy = ProxySetting{ProxySetting::Source::Explicit, proxyUrl};
    // --proxy and --no-proxy exclude each other, so at most one of these assignments happens.
    if (noProxy) options.proxy = ProxySetting{ProxySetting::Source::None, {}};
    options.revocation.checkChain = !noRevocation;
    options.revocation.diskCache = !noCache;
    options.revocation.maxCrlBytes = static_cast<std::size_t>(std::llround(maxCrlMib * 1024 * 1024));
    options.revocation.maxCacheBytes = static_cast<std::size_t>(std::llround(maxCacheMib * 1024 * 1024));
    if (connectToOption->count() > 0) {
        std::string problem;
        // The validator accepted this same text, so a value is present.
        const std::optional<ConnectTo> chosen = parseConnectTo(connectTo, problem);
        options.connectTo = chosen->address;
        options.connectPort = chosen->port;
    }
    // Only "library", "browser" or "strict" pass the validator.
    options.trust.profile = parseTrustProfile(profile).value_or(TrustProfile::Browser);
    if (atOption->count() > 0) options.trust.at = parseMoment(at);
    if (shardOption->count() > 0) {
        std::string problem;
        options.shard = parseShard(shard, problem);
    }
    if (serveOption->count() > 0) {
        std::string problem;
        // `options.serve` is filled here before the fields below are set on it.
        options.serve = parseListenAddress(serve, problem);
        options.serve->configFile = configFile;
        options.serve->webConfigFile = webConfigFile;
        options.serve->maxProbes = maxProbes;
    }
    // Set only when given, so an unset threshold stays empty, while a given 0 becomes a set
    // threshold.
    if (warn->count() > 0) options.monitoring.warnDays = warnDays;
    if (crit->count() > 0) options.monitoring.critDays = critDays;
    if (warnShare->count() > 0) options.monitoring.warnPercent = warnPercent;
    if (critShare->count() > 0) options.monitoring.critPercent = critPercent;
    // The download flag replaces the log list with the published list's URL, which `isDownloadUrl`
    // then treats as a download.
    if (ctDownload) options.ctLogList = kPublishedCtLogListUrl;
    return CommandLine{std::move(options), 0};
}
