#pragma once

// --web-config: TLS and Basic authentication for the exporter's own
// endpoint, in the file format Prometheus' exporters share
// (tls_server_config, basic_auth_users with bcrypt hashes).

#include <map>
#include <string>

struct WebConfig {
    bool tls = false;
    std::string certificatePem;  // the server's certificate (and its chain), PEM
    std::string keyPem;          // its private key, PEM
    std::string minVersion = "TLS12";  // TLS10 to TLS13
    std::string maxVersion = "TLS13";
    std::string clientCaPem;           // with client_auth_type RequireAndVerifyClientCert
    std::map<std::string, std::string> users;  // user name -> bcrypt hash

    /// The TLS library's priority string for the versions allowed.
    std::string tlsPriorities() const;
    bool requireClientCertificate() const { return !clientCaPem.empty(); }
};

/// The web configuration in `path`; a ConfigError (config_file.h) naming the
/// file, the line and the fault otherwise. The files it names are read and
/// checked now: a certificate that does not go with its key is refused.
WebConfig loadWebConfig(const std::string& path);
