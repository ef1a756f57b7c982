#include "options.h"

#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "targets.h"
#include "velkor/address_lookup.h"
#include "velkor/product_info.h"

namespace {

constexpr const char* kProgram = "velkor-cli";

// A whole check rarely needs more than a minute; a day is a typo.
constexpr double kMaxTimeoutSeconds = 86400;
// Each job is a thread with its own connection; more would only queue in the kernel.
constexpr int kMaxJobs = 256;

std::string versionText() {
    return std::string(kProgram) + " " + velkor::kVersion + " (" + OpenSSL_version(OPENSSL_VERSION) + ")";
}

const char* kFooter = R"(TARGET is what the window's Host field takes: a name, an address, host:port,
a URL, an IPv6 address with or without brackets, an internationalised name.

Exit status: 0 every check succeeded, 1 a check failed or an input could not
be read, 2 usage error. With --warn-days, --crit-days or --require-* the
monitoring plugin's: 0 OK, 1 WARNING, 2 CRITICAL (a server that cannot be
reached or will not complete the handshake too), 3 UNKNOWN (a wrong command
line, an input that cannot be read).

Examples:
  velkor-cli example.org
  velkor-cli --json -j 8 -i hosts.txt
  velkor-cli --warn-days 30 --crit-days 7 --require-trusted mail.example.org:993
  velkor-cli --all-addresses example.org
  velkor-cli --connect-to 192.0.2.10 www.example.org
)";

const char* kFooterEnd = R"(  velkor-cli --file chain.pem
  velkor-cli smtp://mail.example.org             (SMTP STARTTLS on port 25)
  velkor-cli --starttls imap mail.example.org:1143
  velkor-cli ldap.example.org:389 db.example.org:5432   (LDAP and PostgreSQL, by port)

In a target list, a target may be followed by connect-to=ADDRESS[:PORT].
)";

// A shell sets a variable for one command; cmd and PowerShell set it for the
// rest of the session. Windows has no manual page: the help names its folders.
#ifdef _WIN32
const char* kEnvironmentExample = R"(  set https_proxy=http://proxy.example:3128        (cmd, for the session)
  $env:https_proxy = "http://proxy.example:3128"   (PowerShell, likewise)
)";
const char* kFiles = R"(
Files: CRLs kept between runs in %LOCALAPPDATA%\velkor\crl; further trusted
authorities in CACERT_CONTENT beside velkor-cli.exe (PEM or DER files, any
names), besides the roots of the system's store.
)";
const char* kCacheFolder = "%LOCALAPPDATA%\\velkor";
#else
const char* kEnvironmentExample = "  https_proxy=http://proxy.example:3128 velkor-cli example.org\n";
const char* kFiles = "";
const char* kCacheFolder = "$XDG_CACHE_HOME/velkor";
#endif

// The value's name as we gave it. CLI11 appends each check's description
// after a colon ("N:INT in [1 - 65535]"); a colon of the name itself sits in
// brackets ("ADDRESS[:PORT]"). WHEN keeps its choices, the only place they show.
std::string valueName(const std::string& type) {
    if (type.rfind("WHEN", 0) == 0) return type;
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
        if (option->get_type_size() == 0) return {};
        std::string text = " " + valueName(option->get_type_name());
        if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
        return text;
    }
    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " [OPTIONS] TARGET...\n       " + name + " [OPTIONS] --file PATH...\n";
    }
};

// Whether the command line asks for the monitoring plugin, read from the words
// alone: a command line that does not parse still says whom its error is for.
bool asksForMonitoring(int argc, char** argv) {
    static const char* const kOptions[] = {"--warn-days", "--crit-days", "--require-trusted", "--require-ocsp-good",
                                           "--require-host-match"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        for (const char* option : kOptions)
            if (arg == option || arg.rfind(std::string(option) + "=", 0) == 0) return true;
    }
    return false;
}

// One line, as a monitoring system shows a plugin's output.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    Options options;
    std::string color = "auto";
    double timeoutSeconds = 0;
    bool json = false;
    bool jsonLines = false;
    bool pem = false;
    long warnDays = 0;
    long critDays = 0;

    CLI::App app("Checks the TLS certificate chain of servers, or reads certificates from files.", kProgram);
    app.footer(std::string(kFooter) + kEnvironmentExample + kFooterEnd + kFiles);
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", versionText(), "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");

    // Targets and paths are taken as they are: an option of CLI11 would read
    // "[::1]" as a list and drop its brackets.
    app.allow_extras();
    auto* port = app.add_option("-p,--port", options.port, "Port for targets that name none (1 to 65535)")
                     ->type_name("N")
                     ->check(CLI::Range(1, 65535))
                     ->capture_default_str();
    auto* input = app.add_option("-i,--input", options.inputFiles,
                                 "Read targets from FILE, one per line ('-' for standard input); "
                                 "blank lines and lines starting with # are skipped")
                      ->type_name("FILE")
                      ->allow_extra_args(false);
    auto* jsonFlag = app.add_flag("--json", json, "Print one JSON document for the whole run");
    auto* jsonLinesFlag = app.add_flag("--jsonl", jsonLines, "Print one JSON result per line as each check ends");
    auto* pemFlag = app.add_flag("--pem", pem, "Print the presented chain in PEM");
    bool filesGiven = false;
    auto* files = app.add_flag("--file", filesGiven,
                               "Read certificates from the files named (PEM, DER, PKCS#7) instead of checking servers; "
                               "'-' is standard input");
    auto* trace = app.add_flag("--trace", options.trace, "Also print the handshake trace");
    app.add_option("--color", color, "Colour the text output")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->type_name("WHEN")
        ->capture_default_str();
    auto* timeout = app.add_option("--timeout", timeoutSeconds,
                                   "Bound each whole check, from name lookup to the last OCSP byte (2.5 is two and a half seconds)")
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
    auto* warn = app.add_option("--warn-days", warnDays, "WARNING when a certificate of the chain as built has fewer than N whole days left")
                     ->type_name("N")
                     ->check(CLI::Range(0L, 100000L));
    auto* crit = app.add_option("--crit-days", critDays, "CRITICAL when a certificate of the chain as built has fewer than N whole days left, has expired or is not yet valid")
                     ->type_name("N")
                     ->check(CLI::Range(0L, 100000L));
    auto* requireTrusted = app.add_flag("--require-trusted", options.monitoring.requireTrusted,
                                        "CRITICAL unless the chain as sent verifies and the certificate names the host; "
                                        "WARNING when it verifies only with the intermediate the server does not send");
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
    softFail->needs(requireNotRevoked);
    bool noRevocation = false;
    auto* noRevocationFlag =
        app.add_flag("--no-revocation", noRevocation,
                     "Ask no CRL and no responder beyond the server certificate's own OCSP responder");
    bool noCache = false;
    app.add_flag("--no-cache", noCache, std::string("Keep no CRLs on disk between runs (in ") + kCacheFolder + ")");
    double maxCrlMib = 20;
    app.add_option("--max-crl-size", maxCrlMib, "Refuse CRLs larger than MIB mebibytes (0.01 to 1024)")
        ->type_name("MIB")
        ->check(CLI::Range(0.01, 1024.0))
        ->capture_default_str();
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
                    if (!parseConnectTo(text, problem)) return "'" + displayText(text) + "' " + problem;
                    return {};
                },
                "", ""));
    auto* allAddresses =
        app.add_flag("--all-addresses", options.allAddresses,
                     "Check every address of each target's name (at most " + std::to_string(kMaxAddressesChecked) +
                         ") and say whether they all serve the same chain");
    connectToOption->excludes(allAddresses);
    std::string startTls = "auto";
    std::string protocols;
    for (const std::string& name : startTlsNames()) protocols += (protocols.empty() ? "" : ", ") + name;
    app.add_option("--starttls", startTls,
                   "Talk this protocol before TLS, starting TLS inside it: " + protocols +
                       ". auto: by the URL's scheme (smtp://), else by the port (25, 587 SMTP, 389 LDAP, 5432 "
                       "PostgreSQL, ...); none: TLS from the first byte")
        ->type_name("PROTO")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (startTlsFromName(text)) return {};
                return "Value " + text + " is not a protocol velkor-cli knows; see --help";
            },
            "", ""))
        ->capture_default_str();
    app.add_flag("-v,--verbose", options.verbose, "Print the engine's diagnostic lines on standard error");

    // One output format at a time; certificate files are not servers.
    jsonFlag->excludes(jsonLinesFlag)->excludes(pemFlag);
    jsonLinesFlag->excludes(pemFlag);
    files->excludes(input)->excludes(port)->excludes(timeout)->excludes(jobs)->excludes(connectToOption)->excludes(allAddresses);
    // A monitoring plugin prints its own summary.
    for (CLI::Option* monitoring : {warn, crit, requireTrusted, requireOcsp, requireHost, requireNotRevoked})
        for (CLI::Option* other : {jsonFlag, jsonLinesFlag, pemFlag, files, trace}) monitoring->excludes(other);

    try {
        app.parse(argc, argv);
        // What CLI11 left over: targets or paths, "--", and options it does not know.
        std::vector<std::string> rest;
        bool optionsEnded = false;
        for (std::string& arg : app.remaining()) {
            if (arg == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            if (!optionsEnded && arg.size() > 1 && arg.front() == '-') throw CLI::ExtrasError({arg});
            rest.push_back(std::move(arg));
        }
        if (filesGiven && rest.empty()) throw CLI::ValidationError("--file", "no PATH given");
        (filesGiven ? options.certificateFiles : options.targets) = std::move(rest);
        if (options.targets.empty() && options.inputFiles.empty() && options.certificateFiles.empty())
            throw CLI::ValidationError("TARGET", "none given; name one, or use -i FILE or --file PATH");
        if (warn->count() > 0 && crit->count() > 0 && warnDays < critDays)
            throw CLI::ValidationError("--warn-days", "Value " + std::to_string(warnDays) +
                                                          " is below --crit-days " + std::to_string(critDays));
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return CommandLine{std::nullopt, 0};
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << "\n";
        return CommandLine{std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        // A monitoring system reads standard output and takes exit 3 for "cannot judge".
        if (asksForMonitoring(argc, argv)) {
            out << "VELKOR UNKNOWN - " << kProgram << ": " << oneLine(error.what()) << "\n";
            return CommandLine{std::nullopt, kMonitoringUsageErrorExit};
        }
        err << kProgram << ": " << error.what() << "\n"
            << "Run '" << kProgram << " --help' for the options.\n";
        return CommandLine{std::nullopt, kUsageErrorExit};
    }

    if (json) options.format = OutputFormat::Json;
    if (jsonLines) options.format = OutputFormat::JsonLines;
    if (pem) options.format = OutputFormat::Pem;
    options.color = color == "always" ? ColorMode::Always : color == "never" ? ColorMode::Never : ColorMode::Auto;
    if (timeout->count() > 0)
        options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutSeconds * 1000)));
    options.startTls = startTlsFromName(startTls).value_or(StartTls::Auto);
    if (proxy->count() > 0) options.proxy = ProxySetting{ProxySetting::Source::Explicit, proxyUrl};
    if (noProxy) options.proxy = ProxySetting{ProxySetting::Source::None, {}};
    options.revocation.checkChain = !noRevocation;
    options.revocation.diskCache = !noCache;
    options.revocation.maxCrlBytes = static_cast<std::size_t>(std::llround(maxCrlMib * 1024 * 1024));
    if (connectToOption->count() > 0) {
        std::string problem;
        const std::optional<ConnectTo> chosen = parseConnectTo(connectTo, problem);
        options.connectTo = chosen->address;
        options.connectPort = chosen->port;
    }
    if (warn->count() > 0) options.monitoring.warnDays = warnDays;
    if (crit->count() > 0) options.monitoring.critDays = critDays;
    return CommandLine{std::move(options), 0};
}
