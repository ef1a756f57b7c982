/*
 * Reads the YAML web configuration into a WebConfig and throws a ConfigError naming the file and
 * position at the first fault it finds. loadWebConfig walks the top-level map and hands
 * tls_server_config to readTls and basic_auth_users to readUsers, and both write into the same
 * WebConfig. readTls loads the PEM files it names, relative to the configuration's folder, and
 * settles the version range and the client-certificate mode. It checks that the certificate and
 * key form a pair only after every key has been read. tlsPriorities later turns the stored version
 * range into a priority string.
 */
#include "web_config.h"

#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "basic_auth.h"
#include "config_file.h"
#include "targets.h"
#include "velkor/openssl_handles.h"

namespace {

// A certificate chain or a key is a few kilobytes.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;

// Ordered oldest to newest: a version's index is what min_version and max_version are compared by,
// and tlsPriorities walks this order.
const std::vector<std::string> kVersions = {"TLS10", "TLS11", "TLS12", "TLS13"};

// Returns the index of the name given under key, so "TLS12" gives 2; any other spelling is
// refused.
int versionIndex(const std::string& path, const YAML::Node& node, const std::string& key) {
    const std::string text = scalarText(path, node, key);
    for (std::size_t i = 0; i < kVersions.size(); ++i)
        if (text == kVersions[i]) return static_cast<int>(i);
    throw ConfigError(where(path, node) + key + " '" + displayText(text) + "' is not TLS10, TLS11, TLS12 or TLS13");
}

// The PEM file a key names, relative to the configuration's own folder.
std::string pemFile(const std::string& configPath, const YAML::Node& node, const std::string& key) {
    std::string named = scalarText(configPath, node, key);
    if (named.empty()) throw ConfigError(where(configPath, node) + key + " is empty");
    const std::size_t slash = configPath.rfind('/');
    // A relative name is joined to the configuration's folder, so "/etc/x/web.yml" with "cert.pem"
    // reads "/etc/x/cert.pem"; with no slash in the configuration path, the name stays relative to
    // the working directory.
    if (named.front() != '/' && slash != std::string::npos) named = configPath.substr(0, slash + 1) + named;
    try {
        return readWholeFile(named, kMaxPemBytes);
    } catch (const ConfigError& e) {
        // Rethrown so that the message carries the configuration's position and key as well as the
        // file's own fault.
        throw ConfigError(where(configPath, node) + key + ": " + e.what());
    }
}

// Parses the first PEM certificate and the unencrypted private key from memory, then asks OpenSSL
// whether the key belongs to the certificate; a memory BIO that could not be made counts as
// holding no PEM.
void checkKeyPair(const std::string& path, const YAML::Node& node, const WebConfig& config) {
    BioPtr certificateBio(BIO_new_mem_buf(config.certificatePem.data(), static_cast<int>(config.certificatePem.size())));
    BioPtr keyBio(BIO_new_mem_buf(config.keyPem.data(), static_cast<int>(config.keyPem.size())));
    const X509Ptr certificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) throw ConfigError(where(path, node) + "cert_file holds no PEM certificate");
    const EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw ConfigError(where(path, node) + "key_file holds no unencrypted PEM private key");
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        throw ConfigError(where(path, node) + "key_file does not hold the key of cert_file's certificate");
    // Reached only when every step worked; this drops any errors the reads left queued.
    ERR_clear_error();
}

void readTls(const std::string& path, const YAML::Node& node, WebConfig& config) {
    if (!node.IsMap()) throw ConfigError(where(path, node) + "tls_server_config must be a map");
    // Indexes into kVersions: 2 and 3 are TLS12 and TLS13, the same defaults WebConfig has.
    int minimum = 2;
    int maximum = 3;
    std::string clientAuth = "NoClientCert";
    // Kept by copy-construction: assigning a yaml-cpp node writes into the node it refers to.
    std::optional<YAML::Node> clientAuthNode;
    // Both nodes serve only to point error messages at their keys; client_ca_file is read after
    // the loop because whether it is allowed depends on client_auth_type, which may come later in
    // the map.
    std::optional<YAML::Node> clientCaNode;
    for (const auto& entry : node) {
        // A key that is not a scalar becomes empty and falls through to the "not supported" error.
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        if (key == "cert_file") {
            config.certificatePem = pemFile(path, entry.second, key);
        } else if (key == "key_file") {
            config.keyPem = pemFile(path, entry.second, key);
        } else if (key == "min_version") {
            minimum = versionIndex(path, entry.second, key);
        } else if (key == "max_version") {
            maximum = versionIndex(path, entry.second, key);
        } else if (key == "client_auth_type") {
            clientAuth = scalarText(path, entry.second, key);
            clientAuthNode.emplace(entry.second);
        } else if (key == "client_ca_file") {
            clientCaNode.emplace(entry.second);
        } else {
            throw ConfigError(where(path, entry.first) + "tls_server_config: '" + displayText(key) +
                              "' is not supported (cert_file, key_file, min_version, max_version, client_auth_type, "
                              "client_ca_file)");
        }
    }
    // Checked after the loop because the keys may come in any order; a named file that reads empty
    // also ends here.
    if (config.certificatePem.empty() || config.keyPem.empty())
        throw ConfigError(where(path, node) + "tls_server_config needs both cert_file and key_file");
    // For example, min_version TLS13 (3) with max_version TLS12 (2) is refused.
    if (minimum > maximum) throw ConfigError(where(path, node) + "min_version is above max_version");
    config.minVersion = kVersions[static_cast<std::size_t>(minimum)];
    config.maxVersion = kVersions[static_cast<std::size_t>(maximum)];
    if (clientAuth == "RequireAndVerifyClientCert") {
        // clientAuth can only hold this value if client_auth_type was given, so clientAuthNode is
        // set here.
        if (!clientCaNode) throw ConfigError(where(path, *clientAuthNode) + "RequireAndVerifyClientCert needs client_ca_file");
        config.clientCaPem = pemFile(path, *clientCaNode, "client_ca_file");
    } else if (clientAuth != "NoClientCert") {
        // Asking for a certificate without verifying it, or verifying one only
        // when given, lets anyone in: only the two plain choices are offered.
        throw ConfigError(where(path, *clientAuthNode) + "client_auth_type '" + displayText(clientAuth) +
                          "' is not supported (NoClientCert or RequireAndVerifyClientCert)");
    } else if (clientCaNode) {
        // A CA file with NoClientCert is refused rather than silently ignored.
        throw ConfigError(where(path, *clientCaNode) + "client_ca_file needs client_auth_type RequireAndVerifyClientCert");
    }
    // Run last so that both PEMs are loaded, whatever order their keys came in.
    checkKeyPair(path, node, config);
    // Set only after every check has passed.
    config.tls = true;
}

void readUsers(const std::string& path, const YAML::Node& node, WebConfig& config) {
    // A basic_auth_users key with no value means no users.
    if (node.IsNull()) return;
    if (!node.IsMap()) throw ConfigError(where(path, node) + "basic_auth_users must map each user name to a bcrypt hash");
    for (const auto& entry : node) {
        const std::string user = scalarText(path, entry.first, "a user name");
        const std::string hash = scalarText(path, entry.second, "a password hash");
        // The header carries "user:password": a colon would end the name.
        if (user.empty() || user.find(':') != std::string::npos)
            throw ConfigError(where(path, entry.first) + "user name '" + displayText(user) + "' is empty or has a colon");
        if (!isBcryptHash(hash))
            throw ConfigError(where(path, entry.second) + "the hash of user " + displayText(user) +
                              " is not a bcrypt hash ($2y$..., as htpasswd -B makes)");
        // A false second from emplace means the name is already in the map.
        if (!config.users.emplace(user, hash).second)
            throw ConfigError(where(path, entry.first) + "user " + displayText(user) + " named twice");
    }
}

}  // namespace

// Starts from no versions and adds each one from minVersion through maxVersion: TLS12 to TLS13
// gives "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3", where substr(4) of "TLS12" is "2".
std::string WebConfig::tlsPriorities() const {
    std::string priorities = "NORMAL:-VERS-ALL";
    bool within = false;
    for (const std::string& version : kVersions) {
        within = within || version == minVersion;
        if (within) priorities += ":+VERS-TLS1." + version.substr(4);
        if (version == maxVersion) break;
    }
    return priorities;
}

WebConfig loadWebConfig(const std::string& path) {
    const YAML::Node root = loadYamlFile(path);
    WebConfig config;
    // An empty file yields the defaults: no TLS and no users.
    if (root.IsNull()) return config;
    if (!root.IsMap()) throw ConfigError(displayText(path) + ": must be a map (tls_server_config, basic_auth_users)");
    for (const auto& entry : root) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        if (key == "tls_server_config")
            readTls(path, entry.second, config);
        else if (key == "basic_auth_users")
            readUsers(path, entry.second, config);
        else
            throw ConfigError(where(path, entry.first) + "'" + displayText(key) +
                              "' is not supported (tls_server_config, basic_auth_users)");
    }
    return config;
}
