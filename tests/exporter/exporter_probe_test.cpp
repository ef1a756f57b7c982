// The exporter as Prometheus and its users meet it: velkor-cli --serve
// probing real TLS servers (openssl s_server) on 127.0.0.1, asked over HTTP.
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "cli_process.h"
#include "cli_sites.h"
#include "exporter_peers.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using exportertest::Exporter;
using exportertest::Reply;
using exportertest::Served;
using exportertest::get;
using exportertest::sample;

// Reads the leaf's notAfter as UTC calendar fields, and timegm turns them into epoch seconds, the
// unit of the exporter's timestamp samples.
double notAfterSeconds(const X509* cert) {
    std::tm parts{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts);
    return static_cast<double>(timegm(&parts));
}

double notBeforeSeconds(const X509* cert) {
    std::tm parts{};
    ASN1_TIME_to_tm(X509_get0_notBefore(cert), &parts);
    return static_cast<double>(timegm(&parts));
}

// SHA-256 of the DER-encoded SubjectPublicKeyInfo, in lower-case hex, to compare with the
// spki_sha256 label.
std::string spkiSha256(const X509* cert) {
    unsigned char* der = nullptr;
    // With `der` null, i2d allocates the buffer, which OPENSSL_free releases after hashing.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Trust only what the test names: the exporter inherits these.
struct TrustOnly {
    // Sets both variables for its lifetime. Each test builds it before the Exporter, so the child
    // starts with them.
    TrustOnly(const std::string& rootFile, const std::string& emptyDirectory)
        : file("SSL_CERT_FILE", rootFile), directory("SSL_CERT_DIR", emptyDirectory) {}
    ScopedEnv file;
    ScopedEnv directory;
};

struct ChainCase {
    const char* name;
    // Selects the root's key type for the case's PKI.
    testpki::KeyType rootKey;  // EcP256: the trusted root; another: a root nobody trusts
    // Day offsets fed to CertTime::fromNowDays; the start is moved back a further 3600 seconds.
    long leafFirstDay;         // the leaf's validity, in days from now
    long leafLastDay;
    std::vector<testpki::San> sans;
    bool success;
    const char* verdict;
    // The expected values of velkor_host_match and of velkor_chain_trusted{profile="library"}.
    double hostMatch;
    double libraryTrusted;
};

// Facts come whenever the chain came, whatever the verdict: dates, names,
// serials and the key's digest of every certificate.
TEST(ExporterProbe, GivesTheChainsFactsWhateverTheVerdict) {
    testpki::TempDir trust;
    const testpki::TestPki trusted = testpki::makeTestPki({});
    // The trust store holds this root alone. The empty directory given as SSL_CERT_DIR adds no
    // other certificates.
    testpki::writeCertPem(trust.file("root.pem"), trusted.root.cert.get());
    mkdir(trust.file("empty").c_str(), 0700);
    const TrustOnly only(trust.file("root.pem"), trust.file("empty"));
    Exporter exporter;

    const std::vector<testpki::San> ours = {testpki::San::dns("localhost"), testpki::San::ip("127.0.0.1")};
    const ChainCase cases[] = {
        {"Trusted", testpki::KeyType::EcP256, 0, 30, ours, true, "Trusted", 1, 1},
        {"Expired", testpki::KeyType::EcP256, -60, -2, ours, false, "Not trusted: certificate has expired", 1, 0},
        {"NotYetValid", testpki::KeyType::EcP256, 2, 60, ours, false, "Not trusted: certificate is not yet valid", 1, 0},
        {"OtherHost", testpki::KeyType::EcP256, 0, 30, {testpki::San::dns("elsewhere.example")}, false,
         "Host name does not match", 0, 1},
        {"UnknownRoot", testpki::KeyType::Rsa2048, 0, 30, ours, false, "Not trusted: unable to get local issuer certificate", 1, 0},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        testpki::PkiProfile profile;
        profile.rootKey = c.rootKey;
        profile.leafSans = c.sans;
        // With the -3600 offset, the Trusted leaf lives 30 days plus one hour, and the ratio check
        // below relies on that.
        profile.leafNotBefore = testpki::CertTime::fromNowDays(c.leafFirstDay, -3600);
        profile.leafNotAfter = testpki::CertTime::fromNowDays(c.leafLastDay);
        const Served served(profile);
        // Names the tls module explicitly and targets the IP, which the leaf's ip SAN covers.
        const Reply reply = get(exporter.url("/probe?module=tls&target=127.0.0.1:" + std::to_string(served.server.port())));
        ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        const std::string& body = reply.body;
        EXPECT_EQ(sample(body, "velkor_probe_success"), c.success ? 1 : 0);
        EXPECT_EQ(sample(body, "velkor_probe_verdict_info", {{"verdict", c.verdict}}), 1) << body;
        EXPECT_EQ(sample(body, "velkor_host_match"), c.hostMatch);
        EXPECT_EQ(sample(body, "velkor_chain_trusted", {{"profile", "library"}}), c.libraryTrusted);
        // Even a leaf that is not trusted is a completed check, so no failure series appears.
        EXPECT_EQ(sample(body, "velkor_probe_failure_info"), std::nullopt) << "the check itself succeeded";

        const X509* leaf = served.pki.leaf.cert.get();
        const X509* intermediate = served.pki.intermediates.front().cert.get();
        EXPECT_EQ(sample(body, "velkor_certificate_not_after_timestamp_seconds", {{"depth", "0"}}), notAfterSeconds(leaf));
        EXPECT_EQ(sample(body, "velkor_certificate_not_before_timestamp_seconds", {{"depth", "0"}}), notBeforeSeconds(leaf));
        EXPECT_EQ(sample(body, "velkor_certificate_not_after_timestamp_seconds", {{"depth", "1"}}),
                  notAfterSeconds(intermediate));
        const auto leafInfo = exportertest::sampleLabels(body, "velkor_certificate_info", {{"depth", "0"}});
        ASSERT_TRUE(leafInfo) << body;
        // The leaf's serial, subject and issuer as the test PKI issues them, read back from the
        // info labels.
        EXPECT_EQ(leafInfo->at("serial"), "1000");
        EXPECT_EQ(leafInfo->at("subject"), "CN=localhost,O=Velkor Test,C=US");
        EXPECT_EQ(leafInfo->at("issuer"), "CN=Velkor Test Intermediate 1,O=Velkor Test,C=US");
        EXPECT_EQ(leafInfo->at("spki_sha256"), spkiSha256(leaf));
        EXPECT_EQ(leafInfo->at("sha256"), testpki::sha256Hex(leaf));
        EXPECT_EQ(leafInfo->at("key_type"), "EC");
        EXPECT_EQ(leafInfo->at("presented"), "true");
        EXPECT_EQ(sample(body, "velkor_certificate_key_bits", {{"depth", "0"}}), 256);
        // The share of the lifetime left: none once expired, all before it starts.
        const double share = sample(body, "velkor_certificate_lifetime_remaining_ratio", {{"depth", "0"}}).value_or(-1);
        // Expired leaves have 0 left and not-yet-valid ones have all of it. A current leaf has 30
        // of 30 days and one hour left: 30 / (30 + 1/24) ≈ 0.9986.
        if (c.leafLastDay < 0)
            EXPECT_EQ(share, 0);
        else if (c.leafFirstDay > 0)
            EXPECT_EQ(share, 1);
        else
            EXPECT_NEAR(share, 30.0 / (30.0 + 1.0 / 24), 0.001);
        // The connection's facts, in one info series.
        const auto connection = exportertest::sampleLabels(body, "velkor_tls_connection_info");
        // The info series must exist before its labels are read; at would throw on a missing
        // label.
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->at("version"), "TLSv1.3");
        EXPECT_EQ(connection->at("address"), "127.0.0.1");
        EXPECT_FALSE(connection->at("cipher").empty());
    }
}

// A check that got no chain has no certificate to speak of, and says where it stopped.
TEST(ExporterProbe, SaysWhereAFailedCheckStopped) {
    Exporter exporter({"--no-cache"});
    // Nothing listens on this port, so connecting is refused.
    const int closed = testpeers::freePort();
    testpeers::SilentListener silent;
    struct Case {
        const char* name;
        std::string target;
        std::string header;  // X-Prometheus-Scrape-Timeout-Seconds
        const char* stage;
        const char* reason;  // the start of the reason
        double timeout;
    };
    const Case cases[] = {
        {"Refused", "127.0.0.1:" + std::to_string(closed), "", "connect", "Connection refused", 10},
        {"NoSuchName", "no-such-host.invalid", "", "name_lookup", "Name not found", 10},
        {"ScrapeTimeout", "127.0.0.1:" + std::to_string(silent.port()), "1", "connect", "No answer within 0.8 s", 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exportertest::Request request;
        if (!c.header.empty()) request.headers.push_back("X-Prometheus-Scrape-Timeout-Seconds: " + c.header);
        const Reply reply = get(exporter.url("/probe?target=" + exportertest::encoded(c.target)), request);
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(sample(reply.body, "velkor_probe_success"), 0);
        EXPECT_EQ(sample(reply.body, "velkor_probe_timeout_seconds"), c.timeout);
        const auto failure = exportertest::sampleLabels(reply.body, "velkor_probe_failure_info");
        ASSERT_TRUE(failure) << reply.body;
        EXPECT_EQ(failure->at("stage"), c.stage);
        // rfind at position 0 tests that the reason starts with c.reason; the rest of the text may
        // vary.
        EXPECT_EQ(failure->at("reason").rfind(c.reason, 0), 0u) << failure->at("reason");
        // No chain came, so there are no certificate series and no trust verdict.
        EXPECT_EQ(exportertest::sampleCount(reply.body, "velkor_certificate_info"), 0);
        EXPECT_EQ(sample(reply.body, "velkor_chain_trusted"), std::nullopt);
    }
}

// Revocation per source never reads "good" unless a verified answer said so.
TEST(ExporterProbe, RevocationStatesAreNamedBySource) {
    // The OCSP URL points at a port nothing listens on, so the ResponderDown case gets no answer
    // from it.
    const int deadPort = testpeers::freePort();
    struct Case {
        const char* name;
        clitest::SiteOptions::Ocsp ocsp;
        const char* leafOcsp;
        double success;
    };
    const Case cases[] = {
        {"Good", clitest::SiteOptions::Ocsp::Good, "good", 1},
        {"Revoked", clitest::SiteOptions::Ocsp::Revoked, "revoked", 0},
        {"ResponderDown", clitest::SiteOptions::Ocsp::Url, "no_answer", 1},
        {"NoResponder", clitest::SiteOptions::Ocsp::None, "not_asked", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clitest::SiteOptions options;
        options.ocsp = c.ocsp;
        options.ocspUrl = "http://127.0.0.1:" + std::to_string(deadPort) + "/";
        const clitest::Site site(options);
        // Each case builds its own site, so trust and exporter are rebuilt per case, trust first
        // so the child inherits it.
        const TrustOnly only(site.rootFile(), site.emptyDirectory());
        Exporter exporter({"--no-cache"});
        const Reply reply = get(exporter.url("/probe?target=" + site.target()));
        ASSERT_EQ(reply.status, 200) << reply.error;
        const std::string& body = reply.body;
        EXPECT_EQ(sample(body, "velkor_probe_success"), c.success) << body;
        EXPECT_EQ(sample(body, "velkor_certificate_revocation_status", {{"depth", "0"}, {"source", "ocsp"}, {"state", c.leafOcsp}}), 1)
            << body;
        // One state per certificate and source, and none for the trust anchor.
        EXPECT_EQ(exportertest::sampleCount(body, "velkor_certificate_revocation_status", {{"depth", "0"}, {"source", "ocsp"}}), 1);
        EXPECT_EQ(sample(body, "velkor_certificate_revocation_status", {{"depth", "0"}, {"source", "crl"}, {"state", "not_asked"}}), 1);
        EXPECT_EQ(sample(body, "velkor_certificate_revocation_status", {{"depth", "0"}, {"source", "stapled_ocsp"}, {"state", "not_asked"}}), 1);
        EXPECT_EQ(sample(body, "velkor_certificate_revocation_status", {{"depth", "1"}, {"source", "ocsp"}, {"state", "not_asked"}}), 1);
        // Depth 2 is the trust anchor, which has no revocation series.
        EXPECT_EQ(exportertest::sampleCount(body, "velkor_certificate_revocation_status", {{"depth", "2"}}), 0);
        EXPECT_EQ(sample(body, "velkor_ocsp_stapled"), 0);
    }
}

// What the exporter refuses, it refuses with a status and one line, before any probe.
TEST(ExporterRequests, AreRefusedWithOneLine) {
    Exporter exporter;
    struct Case {
        const char* name;
        std::string pathAndQuery;
        exportertest::Request request;
        int status;
        std::string line;  // the start of the body's one line
    };
    exportertest::Request post;
    post.method = "POST";
    exportertest::Request put;
    put.method = "PUT";
    exportertest::Request badTimeout;
    badTimeout.headers = {"X-Prometheus-Scrape-Timeout-Seconds: soon"};
    // The 11 cases with status 400 give the bad_request count below, and the 2 with 405 give the
    // method count.
    const Case cases[] = {
        {"NoTarget", "/probe", {}, 400, "the parameter target is missing"},
        {"EmptyTarget", "/probe?target=", {}, 400, "bad target '': names no host"},
        {"TwoTargets", "/probe?target=a.example&target=b.example", {}, 400, "the parameter target is given 2 times"},
        {"UnknownModule", "/probe?target=a.example&module=http_2xx", {}, 400, "unknown module 'http_2xx'"},
        {"BadDebug", "/probe?target=a.example&debug=yes", {}, 400, "debug 'yes' is not true or false"},
        {"ControlBytes", "/probe?target=%1B%5B31mred", {}, 400, "bad target '\\1B[31mred': contains control characters"},
        {"NulByte", "/probe?target=a%00.example", {}, 400, "bad target 'a\\00.example': contains a NUL byte"},
        {"BadPort", "/probe?target=a.example:99999", {}, 400, "bad target 'a.example:99999': not a valid port"},
        {"NotAHost", "/probe?target=a%20b", {}, 400, "bad target 'a b': not a host name or address"},
        {"LongQuery", "/probe?target=" + std::string(9000, 'a'), {}, 400, "request too large"},
        {"BadScrapeTimeout", "/probe?target=a.example", badTimeout, 400,
         "X-Prometheus-Scrape-Timeout-Seconds 'soon' is not a number of seconds"},
        {"Post", "/probe?target=a.example", post, 405, "only GET and HEAD are served"},
        {"Put", "/metrics", put, 405, "only GET and HEAD are served"},
        {"Elsewhere", "/probe/", {}, 404, "not found: /probe/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = get(exporter.url(c.pathAndQuery), c.request);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.body.rfind(c.line, 0), 0u) << reply.body;
        ASSERT_FALSE(reply.body.empty());
        // The only newline is the last byte, so the body is one line.
        EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << "one line";
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
    }
    // Each refusal is counted by its reason; no probe ran.
    const Reply metrics = get(exporter.url("/metrics"));
    // NoTarget through BadScrapeTimeout are 11 refusals. Elsewhere, a 404, is counted under
    // neither reason.
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_requests_refused_total", {{"reason", "bad_request"}}), 11);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_requests_refused_total", {{"reason", "method"}}), 2);
    EXPECT_EQ(exportertest::sampleCount(metrics.body, "velkor_exporter_probes_total"), 0);
}

// The format follows the Accept header; the page at / links what is served;
// HEAD answers as GET without a body; debug=true gives the diagnosis.
TEST(ExporterRequests, AnswerInTheFormatAsked) {
    const clitest::Site site;
    const TrustOnly only(site.rootFile(), site.emptyDirectory());
    Exporter exporter;
    const std::string probe = exporter.url("/probe?target=" + site.target());

    exportertest::Request openMetrics;
    // OpenMetrics carries the default q of 1 and text only 0.5, so OpenMetrics is expected.
    openMetrics.headers = {"Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"};
    const Reply om = get(probe, openMetrics);
    ASSERT_EQ(om.status, 200) << om.error;
    EXPECT_EQ(om.header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    ASSERT_GE(om.body.size(), 6u);
    // OpenMetrics expositions end with "# EOF".
    EXPECT_EQ(om.body.substr(om.body.size() - 6), "# EOF\n");
    // In OpenMetrics the info family is declared without its _info suffix. The text format below
    // declares velkor_certificate_info as a gauge.
    EXPECT_NE(om.body.find("# TYPE velkor_certificate info\n"), std::string::npos);
    EXPECT_EQ(sample(om.body, "velkor_probe_success"), 1);

    const Reply text = get(probe);
    EXPECT_EQ(text.body.find("# EOF"), std::string::npos);
    EXPECT_NE(text.body.find("# TYPE velkor_certificate_info gauge\n"), std::string::npos);
    EXPECT_EQ(sample(text.body, "velkor_probe_success"), 1);

    exportertest::Request head;
    head.method = "HEAD";
    const Reply headReply = get(exporter.url("/metrics"), head);
    EXPECT_EQ(headReply.status, 200);
    EXPECT_TRUE(headReply.body.empty());
    EXPECT_EQ(headReply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

    const Reply debug = get(probe + "&debug=true");
    ASSERT_EQ(debug.status, 200);
    EXPECT_EQ(debug.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(debug.body.find("\nVerdict: Trusted\n"), std::string::npos) << debug.body;
    EXPECT_NE(debug.body.find("\nMetrics:\n"), std::string::npos);
    // 10 is the length of "\nMetrics:\n"; the metrics after it must parse as an exposition.
    EXPECT_EQ(sample(debug.body.substr(debug.body.find("\nMetrics:\n") + 10), "velkor_probe_success"), 1);

    const Reply home = get(exporter.url("/"));
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(home.body.find("href=\"metrics\""), std::string::npos);
    EXPECT_NE(home.body.find("href=\"probe?target="), std::string::npos);

    // The exporter's own figures count each probe once, by module and result.
    const Reply metrics = get(exporter.url("/metrics"), openMetrics);
    // The OpenMetrics, text and debug requests are the three probes. HEAD, / and /metrics are not
    // counted.
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probes_total", {{"module", "tls"}, {"result", "success"}}), 3);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probe_duration_seconds_count", {{"module", "tls"}}), 3);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probe_duration_seconds_bucket", {{"module", "tls"}, {"le", "+Inf"}}), 3);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_probes_in_flight"), 0);
    EXPECT_GT(sample(metrics.body, "velkor_exporter_revocation_answers_total").value_or(0), 0);
}

// Modules change what is checked: the name sent and matched, every address of a
// name, the trust anchors.
TEST(ExporterModules, SendAnotherNameCheckEveryAddressOrTrustTheirOwnAnchors) {
    testpki::TempDir dir;
    testpki::PkiProfile profile;
    profile.leafSans = {testpki::San::dns("www.example.test"), testpki::San::dns("multi.test")};
    const Served served(profile);
    const TrustOnly only(served.files.root, dir.path());
    const std::string config = dir.file("exporter.yml");
    // Anchors of a module's own, next to the configuration: a stranger's root alone.
    testpki::CertProfile strangerRoot;
    strangerRoot.subject = testpki::dn({{"CN", "Stranger Root"}});
    strangerRoot.isCa = true;
    testpki::writeCertPem(dir.file("stranger.pem"),
                          testpki::issue(strangerRoot, testpki::KeyType::EcP256, nullptr, 7).cert.get());
    testpki::writeFile(config, "modules:\n  tls:\n  named:\n    server_name: www.example.test\n"
                               "  every:\n    all_addresses: true\n    revocation: false\n"
                               "  stranger:\n    ca_file: stranger.pem\n    revocation: false\n");
    // multi.test has two addresses; the server listens on the first alone.
    const std::string hosts = dir.file("hosts");
    testpki::writeFile(hosts, "127.0.0.1 multi.test\n127.0.0.2 multi.test\n");
    Exporter exporter({"--config", config}, clitest::withHostsFile(hosts, {}));
    const std::string port = std::to_string(served.server.port());

    const Reply plain = get(exporter.url("/probe?module=tls&target=127.0.0.1:" + port));
    // The leaf names only DNS hosts, so probing by IP with no server name does not match.
    EXPECT_EQ(sample(plain.body, "velkor_host_match"), 0);
    const Reply named = get(exporter.url("/probe?module=named&target=127.0.0.1:" + port));
    EXPECT_EQ(sample(named.body, "velkor_host_match"), 1) << named.body;
    EXPECT_EQ(sample(named.body, "velkor_probe_success"), 1);
    const Reply stranger = get(exporter.url("/probe?module=stranger&target=127.0.0.1:" + port));
    EXPECT_EQ(sample(stranger.body, "velkor_chain_trusted", {{"profile", "library"}}), 0) << stranger.body;
    // The plain module still trusts the chain through SSL_CERT_FILE, unlike the stranger module.
    EXPECT_EQ(sample(plain.body, "velkor_chain_trusted", {{"profile", "library"}}), 1) << plain.body;

    const Reply every = get(exporter.url("/probe?module=every&target=multi.test:" + port));
    ASSERT_EQ(every.status, 200) << every.error;
    const std::string& body = every.body;
    EXPECT_EQ(sample(body, "velkor_probe_addresses"), 2) << body;
    EXPECT_EQ(sample(body, "velkor_probe_address_chains"), 1);
    EXPECT_EQ(sample(body, "velkor_probe_success", {{"address", "127.0.0.1"}}), 1);
    EXPECT_EQ(sample(body, "velkor_probe_success", {{"address", "127.0.0.2"}}), 0);
    EXPECT_EQ(exportertest::sampleLabels(body, "velkor_probe_failure_info", {{"address", "127.0.0.2"}})->at("stage"), "connect");
    EXPECT_EQ(sample(body, "velkor_certificate_info", {{"address", "127.0.0.1"}, {"depth", "0"}, {"serial", "1000"}}), 1);
    // The name as a whole: not every address serves it.
    EXPECT_EQ(exportertest::sampleExactly(body, "velkor_probe_success"), 0);
}

std::string bcrypt(const std::string& password) {
    // The lowest cost bcrypt takes: the tests check the exchange, not the strength.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // "$2y$" selects bcrypt at cost 4.
    crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt);
    // crypt_r needs its work area zeroed before first use. Its result points into `data` and is
    // copied into the string before `data` goes.
    crypt_data data{};
    return crypt_r(password.c_str(), salt, &data);
}

// The exporter's own endpoint over TLS, with users and with client certificates.
TEST(ExporterWebConfig, ServesOverTlsToWhomItKnows) {
    const clitest::Site site;
    const TrustOnly only(site.rootFile(), site.emptyDirectory());
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    // The exporter serves TLS 1.3 and up with the test PKI's chain, to one user, alice, given as a
    // bcrypt hash.
    testpki::writeFile(dir.file("users.yml"), "tls_server_config:\n  cert_file: " + files.chain + "\n  key_file: " +
                                                   files.leafKey + "\n  min_version: TLS13\nbasic_auth_users:\n  alice: " +
                                                   bcrypt("wonderland") + "\n");
    Exporter exporter({"--web-config", dir.file("users.yml")}, {}, "https");
    const std::string probe = exporter.url("/probe?target=" + site.target());
    exportertest::Request request;
    request.caFile = files.root;

    // This and the next two requests are refused: no credentials, a wrong password, and an unknown
    // user. They give the count of 3 below.
    const Reply anonymous = get(probe, request);
    EXPECT_EQ(anonymous.status, 401) << anonymous.error;
    EXPECT_EQ(anonymous.header("www-authenticate"), "Basic realm=\"velkor\"");
    request.user = "alice";
    request.password = "looking-glass";
    EXPECT_EQ(get(probe, request).status, 401);
    request.user = "mallory";
    request.password = "wonderland";
    EXPECT_EQ(get(exporter.url("/metrics"), request).status, 401);
    request.user = "alice";
    request.password = "wonderland";
    // Two rounds with the right password, both expected to get 200.
    for (int i = 0; i < 2; ++i) {  // the second time from the remembered match
        const Reply reply = get(probe, request);
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(sample(reply.body, "velkor_probe_success"), 1);
    }
    const Reply metrics = get(exporter.url("/metrics"), request);
    EXPECT_EQ(sample(metrics.body, "velkor_exporter_requests_refused_total", {{"reason", "unauthorized"}}), 3);
    // Below its lowest TLS version, or in plain HTTP, nobody gets in.
    exportertest::Request old = request;
    old.tls12Only = true;
    // With only TLS 1.2 offered, the handshake fails, so no HTTP status comes and get returns 0.
    EXPECT_EQ(get(probe, old).status, 0);
    std::string plain = probe;
    // Replaces the five characters "https" with "http" to try plain HTTP on the same port.
    plain.replace(0, 5, "http");
    EXPECT_NE(get(plain, request).status, 200);

    testpki::writeFile(dir.file("clients.yml"), "tls_server_config:\n  cert_file: " + files.chain + "\n  key_file: " +
                                                     files.leafKey + "\n  client_auth_type: RequireAndVerifyClientCert\n"
                                                     "  client_ca_file: " + files.root + "\n");
    Exporter verifying({"--web-config", dir.file("clients.yml")}, {}, "https");
    exportertest::Request client;
    client.caFile = files.root;
    // Without a client certificate the request is expected to get 403.
    EXPECT_EQ(get(verifying.url("/metrics"), client).status, 403);
    // A certificate the client CA did not issue is no better than none.
    testpki::PkiProfile otherRoot;
    otherRoot.rootKey = testpki::KeyType::Rsa2048;
    testpki::TempDir strangerDir;
    const testpki::PkiFiles strangerFiles = testpki::makeTestPki(otherRoot).writeFiles(strangerDir.path());
    client.clientCertificate = strangerFiles.chain;
    client.clientKey = strangerFiles.leafKey;
    const Reply stranger = get(verifying.url("/metrics"), client);
    // Refused either during the handshake (status 0) or with an HTTP error; only 200 fails the
    // check.
    EXPECT_NE(stranger.status, 200) << stranger.error;
    client.clientCertificate = files.chain;
    client.clientKey = files.leafKey;
    const Reply known = get(verifying.url("/metrics"), client);
    EXPECT_EQ(known.status, 200) << known.error << known.body;
}

// SIGTERM ends the exporter soon, cancelling a probe in flight, which still gets its answer.
TEST(ExporterLifetime, StopsOnSigtermCancellingProbesInFlight) {
    testpeers::SilentListener silent;
    Exporter exporter;
    Reply reply;
    // The probe of a silent listener blocks, so it runs on its own thread while the test signals
    // the exporter.
    std::thread scrape([&] { reply = get(exporter.url("/probe?target=127.0.0.1:" + std::to_string(silent.port()))); });
    // The probe is running once the exporter counts it.
    for (int i = 0; i < 200; ++i) {
        if (sample(get(exporter.url("/metrics")).body, "velkor_exporter_probes_in_flight") == 1) break;
        std::this_thread::sleep_for(25ms);
    }
    // terminate waits up to its default 20 s for the process to end.
    EXPECT_TRUE(exporter.terminate());
    scrape.join();
    // The cancelled probe still answers 200, with success 0.
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(sample(reply.body, "velkor_probe_success"), 0);
    EXPECT_NE(exporter.output().find("terminated, stopping"), std::string::npos) << exporter.output();
}

// The exporter refuses to start, with one line, on what it cannot serve.
TEST(ExporterLifetime, RefusesToStartWithOneLine) {
    testpki::TempDir dir;
    testpki::writeFile(dir.file("bad.yml"), "modules:\n  tls:\n    timeout: never\n");
    testpki::writeFile(dir.file("web.yml"), "basic_auth_users:\n  alice: plain\n");
    const int taken = testpeers::freePort();
    // Holding this port on IPv4 makes the exporter's listen on it fail.
    testpeers::SilentListener holder(testpeers::Loopback::V4, taken);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Runtime failures are expected to exit with status 1, and usage errors, where the arguments
    // themselves are wrong, with status 2.
    const Case cases[] = {
        {"BadModules", {"--serve", "0", "--config", dir.file("bad.yml")}, 1, dir.file("bad.yml") + ":3: timeout 'never'"},
        {"BadWebConfig", {"--serve", "0", "--web-config", dir.file("web.yml")}, 1, "is not a bcrypt hash"},
        {"MissingConfig", {"--serve", "0", "--config", dir.file("none.yml")}, 1, "none.yml: No such file or directory"},
        {"PortTaken", {"--serve", "127.0.0.1:" + std::to_string(taken)}, 1, "cannot listen on 127.0.0.1:" + std::to_string(taken)},
        {"NotAnAddress", {"--serve", "localhost:9219"}, 2, "does not name an IP address"},
        {"PortTooHigh", {"--serve", "70000"}, 2, "has no valid port"},
        {"WithTargets", {"--serve", "0", "example.org"}, 2, "--serve: takes no TARGET"},
        {"WithJson", {"--serve", "0", "--json"}, 2, "excludes"},
        {"ConfigAlone", {"--config", dir.file("bad.yml"), "example.org"}, 2, "requires --serve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const clitest::CliRun run = clitest::runCli(c.args);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Every refusal is written to stderr; stdout stays empty.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
