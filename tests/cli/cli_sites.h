#pragma once

// Sites for velkor-cli to check: a PKI made at test time, served over TLS by
// `openssl s_server` on 127.0.0.1, the leaf's status answered by `openssl ocsp`.
//
//     clitest::Site site;
//     ScopedEnv trust{"SSL_CERT_FILE", site.rootFile()};   // the child inherits it
//     clitest::runCli({site.target()});

#include <memory>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "test_peers.h"

namespace clitest {

struct SiteOptions {
    /// Root key type: sites with different ones have different roots.
    testpki::KeyType rootKey = testpki::KeyType::EcP256;
    std::vector<testpki::San> sans = {testpki::San::dns("localhost"), testpki::San::ip("127.0.0.1")};
    enum class Ocsp { None, Good, Revoked, Url } ocsp = Ocsp::Good;
    std::string ocspUrl;  // for Ocsp::Url: a responder of the test's own
    long leafDays = 30;  // and half a day: 30 days left, "31 days" of remaining validity
};

/// root -> intermediate -> leaf, the leaf and intermediate sent by the server.
class Site {
public:
    explicit Site(const SiteOptions& options = {});

    int port() const { return m_server->port(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
    const testpki::TestPki& pki() const { return m_pki; }
    /// The root alone, as a PEM file: what SSL_CERT_FILE names to trust the site.
    std::string rootFile() const { return m_dir.file("root.pem"); }
    /// An empty directory, for SSL_CERT_DIR: no other authority is trusted.
    std::string emptyDirectory() const { return m_dir.file("no-authorities"); }
    /// The served certificates, leaf first.
    std::vector<const X509*> served() const { return m_pki.servedChain(); }
    std::string responderUrl() const { return m_responder ? m_responder->url() : std::string(); }

private:
    testpki::TempDir m_dir;
    testpki::TestPki m_pki;
    std::unique_ptr<testpeers::OcspResponder> m_responder;
    std::unique_ptr<testpeers::TlsServer> m_server;
};

}  // namespace clitest
