// Debian's Prometheus scraping the exporter with the multi-target pattern:
// three targets served by openssl s_server, relabelled into ?target=, their
// values read back through Prometheus' HTTP API.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "exporter_peers.h"
#include "scoped_env.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using exportertest::Served;

// Reads the leaf's notAfter into a broken-down time and turns it into Unix seconds with timegm,
// which treats the fields as UTC, so it can be compared exactly with the exporter's timestamp
// gauge.
double notAfterSeconds(const X509* cert) {
    std::tm parts{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts);
    return static_cast<double>(timegm(&parts));
}

// A query's result vector, keyed by instance; empty while Prometheus has none.
std::map<std::string, double> query(int port, const std::string& promql) {
    // Runs an instant query through Prometheus' HTTP API, with the PromQL URL-encoded so that
    // braces and quotes survive in the query string.
    const exportertest::Reply reply =
        exportertest::get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + exportertest::encoded(promql));
    std::map<std::string, double> values;
    // A failed request, unparseable JSON or a non-success status all give an empty map, which the
    // polling loops below read as "not there yet".
    if (reply.status != 200) return values;
    const Json json = Json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || json.value("status", "") != "success") return values;
    // Each sample's value is a [timestamp, "number"] pair, so element 1 is parsed from its string
    // form. Series without an instance label share the "" key, and a later series for the same
    // instance overwrites an earlier one.
    for (const Json& result : json["data"]["result"])
        values[result["metric"].value("instance", "")] = std::stod(result["value"][1].get<std::string>());
    return values;
}

TEST(ExporterUnderPrometheus, ScrapesThreeTargetsWithTheirFacts) {
    testpki::TempDir dir;
    // Trusted and valid; expired; trusted but for another host.
    testpki::PkiProfile good;
    testpki::PkiProfile expired;
    // This leaf's validity ended three days ago, so a probe of it must fail on expiry.
    expired.leafNotBefore = testpki::CertTime::fromNowDays(-90);
    expired.leafNotAfter = testpki::CertTime::fromNowDays(-3);
    testpki::PkiProfile otherHost;
    otherHost.leafSans = {testpki::San::dns("elsewhere.example")};
    otherHost.leafNotAfter = testpki::CertTime::fromNowDays(200);
    const Served servers[] = {Served(good), Served(expired), Served(otherHost)};
    // Both variables are set before the exporter starts so that its process inherits them. The
    // trust file is the first server's root.
    const ScopedEnv trustFile("SSL_CERT_FILE", servers[0].files.root);
    const ScopedEnv trustDirectory("SSL_CERT_DIR", dir.path());
    exportertest::Exporter exporter({"--no-cache"});

    std::vector<std::string> targets;
    // These host:port strings become the instance labels after relabelling, and they are the keys
    // used to look up every query result below.
    for (const Served& served : servers) targets.push_back("127.0.0.1:" + std::to_string(served.server.port()));
    const int prometheusPort = testpeers::freePort();
    const std::string config = dir.file("prometheus.yml");
    std::string targetList;
    for (const std::string& target : targets) targetList += (targetList.empty() ? "" : ", ") + ("'" + target + "'");
    // The relabelling copies each address into the target parameter and the instance label, then
    // points every scrape at the exporter. The second job scrapes the exporter's own metrics. The
    // timeout must not exceed the 1s interval.
    testpki::writeFile(config,
                       "global:\n"
                       "  scrape_interval: 1s\n"
                       "  scrape_timeout: 1s\n"
                       "  evaluation_interval: 1s\n"
                       "scrape_configs:\n"
                       "  - job_name: velkor\n"
                       "    metrics_path: /probe\n"
                       "    params:\n"
                       "      module: [tls]\n"
                       "    static_configs:\n"
                       "      - targets: [" + targetList + "]\n"
                       "    relabel_configs:\n"
                       "      - source_labels: [__address__]\n"
                       "        target_label: __param_target\n"
                       "      - source_labels: [__param_target]\n"
                       "        target_label: instance\n"
                       "      - target_label: __address__\n"
                       "        replacement: 127.0.0.1:" + std::to_string(exporter.port()) + "\n"
                       "  - job_name: velkor_exporter\n"
                       "    static_configs:\n"
                       "      - targets: ['127.0.0.1:" + std::to_string(exporter.port()) + "']\n");
    mkdir(dir.file("data").c_str(), 0700);
    testpeers::ChildProcess prometheus({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
                                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
                                        "--log.level=warn"});
    // Accepting connections only means Prometheus is listening. No samples exist yet, hence the
    // polling that follows.
    ASSERT_TRUE(testpeers::waitUntilAccepting(prometheusPort, 30s)) << prometheus.output();

    // Scrapes come every second; a busy machine may make one late, so wait
    // for the first scrape that has them all.
    std::map<std::string, double> success;
    std::map<std::string, double> notAfter;
    std::map<std::string, double> up;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        up = query(prometheusPort, "up{job=\"velkor\"}");
        success = query(prometheusPort, "velkor_probe_success");
        notAfter = query(prometheusPort, "velkor_certificate_not_after_timestamp_seconds{depth=\"0\"}");
        // The size checks short-circuit before operator[] can insert a missing key, and each pass
        // replaces the maps anyway.
        if (up.size() == 3 && success.size() == 3 && notAfter.size() == 3 && success[targets[0]] == 1) break;
        std::this_thread::sleep_for(500ms);
    }
    // After a 60s timeout the loop exits with whatever it last saw, so the size is asserted before
    // any per-target lookup.
    ASSERT_EQ(up.size(), 3u) << prometheus.output();
    // operator[] yields 0 for a target that is absent, so a missing series fails here rather than
    // being skipped.
    for (const std::string& target : targets) EXPECT_EQ(up[target], 1) << target << " was not scraped";
    EXPECT_EQ(success[targets[0]], 1);
    EXPECT_EQ(success[targets[1]], 0);
    EXPECT_EQ(success[targets[2]], 0);
    // The dates come also for the expired and the misnamed one.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(notAfter[targets[i]], notAfterSeconds(servers[i].pki.leaf.cert.get())) << targets[i];
    EXPECT_EQ(query(prometheusPort, "velkor_host_match")[targets[2]], 0);
    EXPECT_EQ(query(prometheusPort, "velkor_chain_trusted{profile=\"library\"}")[targets[1]], 0);
    // The test expects each of the three leaves to carry serial 1000 in its info labels.
    EXPECT_EQ(query(prometheusPort, "velkor_certificate_info{depth=\"0\",serial=\"1000\"}").size(), 3u);

    // The exporter's own figures, in OpenMetrics too, with its histogram.
    // Its scrape may come before the probes were counted: wait for one after.
    std::map<std::string, double> probes;
    // Up to 60 polls at 500ms each, about 30s, for an exporter scrape taken after the three
    // probes.
    for (int i = 0; i < 60; ++i) {
        // Summing by instance collapses any other labels, so the exporter's single instance gives
        // exactly one row.
        probes = query(prometheusPort, "sum by (instance) (velkor_exporter_probes_total)");
        if (probes.size() == 1 && probes.begin()->second >= 3) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(probes.size(), 1u) << prometheus.output();
    EXPECT_GE(probes.begin()->second, 3);
    // A single +Inf bucket series shows that the duration histogram is exported under the exporter
    // job only.
    EXPECT_EQ(query(prometheusPort, "velkor_exporter_probe_duration_seconds_bucket{le=\"+Inf\"}").size(), 1u);
}

}  // namespace
