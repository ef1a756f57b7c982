#pragma once

// The exporter's modules: named sets of check settings that a probe request
// picks with &module=NAME, read from the --config file.

#include <chrono>
#include <map>
#include <string>

#include "velkor/ssl_checker.h"
#include "velkor/starttls_protocol.h"
#include "velkor/trust_judgement.h"
#include "velkor/trust_settings.h"

struct ProbeModule {
    std::string name;
    StartTls startTls = StartTls::Auto;  // Auto: the target's scheme, else its port
    /// The most a probe may take; a scrape's own timeout shortens it.
    std::chrono::milliseconds timeout = SSLChecker::kDefaultNetworkTimeout;
    TrustProfile profile = TrustProfile::Browser;  // whose answer makes the probe a success
    bool revocation = true;     // ask every certificate's CRLs and responders
    ProxySetting proxy;         // the environment's by default
    bool allAddresses = false;  // check each address of the name, one series per address
    std::string serverName;     // sent and matched instead of the target's host; empty for the host
    TrustAnchors anchors;       // ca_file: trusted instead of the system's anchors; null for those
};

/// The module a probe gets when the configuration names none: "tls".
constexpr const char* kDefaultModule = "tls";

/// The modules without a --config file: "tls", with every default.
std::map<std::string, ProbeModule> builtInModules();

/// The modules of a --config file; a ConfigError (config_file.h) with the
/// file, line and fault otherwise.
std::map<std::string, ProbeModule> loadModules(const std::string& path);
