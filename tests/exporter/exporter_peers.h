#pragma once

// The exporter as Prometheus meets it: the built velkor-cli run with --serve
// on 127.0.0.1 (an ephemeral port), asked over HTTP by libcurl, its answers
// read sample by sample.
//
//     exportertest::Exporter exporter({"--config", configFile});
//     const exportertest::Reply reply = exportertest::get(exporter.url("/probe?target=" + site.target()));
//     EXPECT_EQ(exportertest::sample(reply.body, "velkor_probe_success"), 1);

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "test_peers.h"

namespace exportertest {

using namespace std::chrono_literals;

/// velkor-cli --serve 127.0.0.1:0 with `arguments` after it; serving when the
/// constructor returns (std::runtime_error with its output otherwise), stopped
/// by SIGTERM on destruction, when a sanitizer's report in its output fails
/// the test. `wrapper` runs before it (unshare for a hosts file).
class Exporter {
public:
    explicit Exporter(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& wrapper = {},
                      const std::string& scheme = "http");
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    int port() const { return m_port; }
    /// "http://127.0.0.1:PORT" + pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;
    std::string output() const { return m_process->output(); }
    bool running() { return m_process->running(); }
    /// SIGTERM; true when the process ended within `limit`.
    bool terminate(std::chrono::milliseconds limit = 20s);

private:
    std::unique_ptr<testpeers::ChildProcess> m_process;
    std::string m_scheme;
    int m_port = 0;
};

/// The built velkor-cli.
std::string cliPath();

struct Request {
    std::vector<std::string> headers;  // "Name: value"
    std::string method = "GET";
    std::string user;      // Basic authentication, with `password`, when set
    std::string password;
    std::string caFile;    // the server certificate's issuer, for https
    std::string clientCertificate;  // PEM files of a client certificate and its key
    std::string clientKey;
    bool tls12Only = false;  // offer TLS 1.2 and nothing newer
    std::chrono::milliseconds timeout = 60s;
};

struct Reply {
    int status = 0;  // 0 when no answer came; `error` says why
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;

    /// A header's value ("" when it was not sent); `name` in lower case.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

/// One request with libcurl.
Reply get(const std::string& url, const Request& request = {});

/// A query parameter's value, percent-encoded.
std::string encoded(const std::string& value);

/// The value of the first sample called `name` that carries every label of
/// `labels` (it may carry more); nothing when none does.
std::optional<double> sample(const std::string& exposition, const std::string& name,
                             const std::map<std::string, std::string>& labels = {});
/// The value of the sample called `name` whose labels are exactly `labels`.
std::optional<double> sampleExactly(const std::string& exposition, const std::string& name,
                                    const std::map<std::string, std::string>& labels = {});
/// The labels of that sample, unescaped.
std::optional<std::map<std::string, std::string>> sampleLabels(const std::string& exposition, const std::string& name,
                                                               const std::map<std::string, std::string>& labels = {});
/// How many samples are called `name` and carry every label of `labels`.
int sampleCount(const std::string& exposition, const std::string& name,
                const std::map<std::string, std::string>& labels = {});

/// One PKI, served by openssl s_server on an ephemeral port.
struct Served {
    explicit Served(const testpki::PkiProfile& profile)
        : pki(testpki::makeTestPki(profile)),
          files(pki.writeFiles(dir.path())),
          server(testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, files.chain, files.leafKey}) {}
    testpki::TempDir dir;
    testpki::TestPki pki;
    testpki::PkiFiles files;
    testpeers::TlsServer server;
};

}  // namespace exportertest
