// What the exporter reads and writes without a network: its metrics text in
// both formats, the format a scraper asks for, the time a probe gets, its
// modules and web configuration files, bcrypt passwords.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <crypt.h>
#include <gtest/gtest.h>

#include "basic_auth.h"
#include "cert_factory.h"
#include "config_file.h"
#include "metric_text.h"
#include "probe.h"
#include "probe_module.h"
#include "web_config.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- metrics text

// Families declared in one order, samples added interleaved: each family's
// samples must come out together, after its HELP and TYPE.
MetricSet mixedSet() {
    // demo_unused is declared but never sampled, so it must be absent from both outputs. The HELP
    // texts and label value carry a backslash, a newline and quotes to exercise escaping.
    MetricSet set;
    set.declare("demo_up", MetricType::Gauge, "Whether it is up");
    set.declare("demo_requests", MetricType::Counter, "Requests \\ served\nso far");
    set.declare("demo_build", MetricType::Info, "Build facts");
    set.declare("demo_unused", MetricType::Gauge, "Never sampled");
    set.add("demo_requests", {{"code", "200"}}, 3);
    set.add("demo_up", {}, 1);
    set.add("demo_requests", {{"code", "500"}}, 1);
    set.add("demo_build", {{"text", "a \"quoted\" back\\slash\nline"}}, 1);
    return set;
}

TEST(MetricText, GroupsFamiliesAndNamesSamplesAsEachFormatWants) {
    const MetricSet set = mixedSet();
    // In the Prometheus format, the counter family name takes _total in HELP and TYPE as well. An
    // info family is written as a gauge named with _info. Backslash and newline are escaped in
    // HELP, and quotes too in label values.
    EXPECT_EQ(set.text(MetricFormat::Prometheus),
              "# HELP demo_up Whether it is up\n"
              "# TYPE demo_up gauge\n"
              "demo_up 1\n"
              "# HELP demo_requests_total Requests \\\\ served\\nso far\n"
              "# TYPE demo_requests_total counter\n"
              "demo_requests_total{code=\"200\"} 3\n"
              "demo_requests_total{code=\"500\"} 1\n"
              "# HELP demo_build_info Build facts\n"
              "# TYPE demo_build_info gauge\n"
              "demo_build_info{text=\"a \\\"quoted\\\" back\\\\slash\\nline\"} 1\n");
    // OpenMetrics keeps the declared family name in HELP and TYPE and appends _total and _info
    // only to sample names. It writes info as its own type and ends with # EOF.
    EXPECT_EQ(set.text(MetricFormat::OpenMetrics),
              "# HELP demo_up Whether it is up\n"
              "# TYPE demo_up gauge\n"
              "demo_up 1\n"
              "# HELP demo_requests Requests \\\\ served\\nso far\n"
              "# TYPE demo_requests counter\n"
              "demo_requests_total{code=\"200\"} 3\n"
              "demo_requests_total{code=\"500\"} 1\n"
              "# HELP demo_build Build facts\n"
              "# TYPE demo_build info\n"
              "demo_build_info{text=\"a \\\"quoted\\\" back\\\\slash\\nline\"} 1\n"
              "# EOF\n");
}

TEST(MetricText, HistogramSamplesKeepTheirSuffixes) {
    MetricSet set;
    set.declare("demo_seconds", MetricType::Histogram, "Durations");
    // The suffix argument is appended to the family name of each sample, and the samples keep the
    // order in which they were added.
    set.add("demo_seconds", {{"le", "0.5"}}, 2, "_bucket");
    set.add("demo_seconds", {{"le", "+Inf"}}, 3, "_bucket");
    set.add("demo_seconds", {}, 1.25, "_sum");
    set.add("demo_seconds", {}, 3, "_count");
    EXPECT_EQ(set.text(MetricFormat::OpenMetrics),
              "# HELP demo_seconds Durations\n# TYPE demo_seconds histogram\n"
              "demo_seconds_bucket{le=\"0.5\"} 2\ndemo_seconds_bucket{le=\"+Inf\"} 3\n"
              "demo_seconds_sum 1.25\ndemo_seconds_count 3\n# EOF\n");
}

// Integral values, ten-digit ones included, are printed without exponent or fraction. 1e300 keeps
// exponent form as the shorter text, and non-finite values use the NaN and signed Inf spellings.
TEST(MetricText, NumbersAreWrittenExactlyAndShortest) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1, "1"},
        {0, "0"},
        {-3, "-3"},
        {0.1, "0.1"},
        {1797555467, "1797555467"},          // a timestamp, not 1.797555467e+09
        {1797555467.25, "1797555467.25"},
        {253402300799, "253402300799"},       // 9999-12-31 23:59:59
        {1e300, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {HUGE_VAL, "+Inf"},
        {-HUGE_VAL, "-Inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(metricNumber(c.value), c.text) << c.text;
}

// In the fourth case, text/plain at q 0.5 beats openmetrics at 0.4. Type matching ignores case,
// and parameters such as charset are ignored. A q of 0 or an unreadable q keeps openmetrics from
// being chosen. Empty or malformed headers fall back to Prometheus.
TEST(MetricText, AcceptHeaderChoosesTheFormat) {
    struct Case {
        const char* accept;
        MetricFormat expected;
    };
    const Case cases[] = {
        // What Prometheus 2 sends by default.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         MetricFormat::OpenMetrics},
        {"application/openmetrics-text; version=1.0.0; charset=utf-8", MetricFormat::OpenMetrics},
        {"Application/OpenMetrics-Text", MetricFormat::OpenMetrics},
        {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;q=0.4", MetricFormat::Prometheus},
        {"text/plain", MetricFormat::Prometheus},
        {"*/*", MetricFormat::Prometheus},
        {"", MetricFormat::Prometheus},
        {"application/openmetrics-text;q=0", MetricFormat::Prometheus},
        {"application/openmetrics-text;q=banana", MetricFormat::Prometheus},
        {",,;;==,", MetricFormat::Prometheus},
    };
    for (const Case& c : cases) EXPECT_EQ(negotiateFormat(c.accept), c.expected) << c.accept;
}

// ---------------------------------------------------------------- the probe's time

TEST(ProbeBudget, TakesTheScrapesTimeLessAMarginCappedByTheModule) {
    // The cases fit the larger of the header's seconds less half a second and three quarters of
    // them, capped by the module. For 2.5 that is 2.0 s over 1.875 s; for 0.004 it is 3 ms. Zero,
    // negative, non-finite, empty and unit-suffixed values are refused, while exponent notation is
    // accepted.
    struct Case {
        std::chrono::milliseconds module;
        std::optional<std::string> header;
        std::optional<std::chrono::milliseconds> expected;
    };
    const Case cases[] = {
        {10s, std::nullopt, 10s},     // no header: the module's own
        {30s, "10", 9500ms},          // half a second left for the answer
        {5s, "10", 5s},               // the module is shorter
        {30s, "1", 750ms},            // a short scrape keeps three quarters
        {30s, "2.5", 2000ms},
        {30s, "0.004", 3ms},
        {30s, "1e1", 9500ms},
        {30s, "abc", std::nullopt},
        {30s, "", std::nullopt},
        {30s, "0", std::nullopt},
        {30s, "-1", std::nullopt},
        {30s, "nan", std::nullopt},
        {30s, "inf", std::nullopt},
        {30s, "10s", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string problem;
        const auto budget = probeBudget(c.module, c.header, problem);
        EXPECT_EQ(budget, c.expected) << c.header.value_or("(none)");
        // problem is filled exactly when no budget is returned.
        EXPECT_EQ(problem.empty(), c.expected.has_value()) << problem;
    }
}

// ---------------------------------------------------------------- configuration files

struct ModuleCase {
    const char* name;
    std::string yaml;
    std::string error;  // a part of the message; empty when the file is good
};

class ModuleFiles : public ::testing::TestWithParam<ModuleCase> {};

// The YAML goes into a temporary file and is loaded. A refused file must throw ConfigError, and
// its message must begin with the file's path and contain the expected piece, often ':line:' and
// the setting.
TEST_P(ModuleFiles, AreReadOrRefusedWithTheirLine) {
    testpki::TempDir dir;
    const std::string path = dir.file("exporter.yml");
    testpki::writeFile(path, GetParam().yaml);
    if (GetParam().error.empty()) {
        EXPECT_NO_THROW(loadModules(path));
        return;
    }
    try {
        loadModules(path);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exporter, ModuleFiles,
    ::testing::Values(
        ModuleCase{"Minimal", "modules:\n  tls:\n", ""},
        ModuleCase{"Everything", "modules:\n  mail:\n    starttls: smtp\n    timeout: 2.5s\n    profile: strict\n"
                                 "    revocation: false\n    proxy: http://127.0.0.1:3128\n    all_addresses: yes\n"
                                 "    server_name: www.example.org\n",
                   ""},
        ModuleCase{"UnknownSetting", "modules:\n  tls:\n    timeout: 5s\n    insecure: true\n", ":4: module tls: unknown setting 'insecure'"},
        ModuleCase{"UnknownTopKey", "module:\n  tls:\n", ":1: unknown key 'module'"},
        ModuleCase{"BadTimeout", "modules:\n  tls:\n    timeout: soon\n", ":3: timeout 'soon' is not a duration"},
        ModuleCase{"ZeroTimeout", "modules:\n  tls:\n    timeout: 0s\n", "is not a duration above 0"},
        ModuleCase{"TimeoutOverAnHour", "modules:\n  tls:\n    timeout: 61m\n", "at most 1h"},
        ModuleCase{"BadProfile", "modules:\n  tls:\n    profile: lenient\n", "profile 'lenient' is not library, browser or strict"},
        ModuleCase{"BadProtocol", "modules:\n  tls:\n    starttls: gopher\n", "starttls 'gopher' is not a protocol"},
        ModuleCase{"BadBoolean", "modules:\n  tls:\n    revocation: sometimes\n", "revocation must be true or false"},
        ModuleCase{"BadProxy", "modules:\n  tls:\n    proxy: socks5://127.0.0.1:1080\n", "proxy must be http://"},
        ModuleCase{"ServerNameWithPort", "modules:\n  tls:\n    server_name: example.org:443\n", "server_name 'example.org:443'"},
        ModuleCase{"MissingTrustFile", "modules:\n  tls:\n    ca_file: /nonexistent/ca.pem\n", ":3: ca_file /nonexistent/ca.pem: "},
        ModuleCase{"TrustFileWithoutCertificates", "modules:\n  tls:\n    ca_file: /dev/null\n", ":3: ca_file /dev/null: "},
        ModuleCase{"NameWithSpace", "modules:\n  \"my module\":\n", "module name 'my module' must be"},
        ModuleCase{"ListOfModules", "modules:\n  - tls\n", "modules must be a map"},
        ModuleCase{"SettingAsList", "modules:\n  tls:\n    timeout: [1, 2]\n", "timeout must be a single value"},
        ModuleCase{"NoModules", "modules: {}\n", "names no module"},
        ModuleCase{"BadYaml", "modules:\n  tls:\n    timeout: [5s\n", ":4:"},
        ModuleCase{"Empty", "", "must be a map"}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

// The settings use spellings other than the Everything case: milliseconds, off, true and none. The
// empty plain module shows the defaults: automatic STARTTLS, the browser profile, revocation on
// and the proxy taken from the environment.
TEST(ModuleFiles, SettingsArriveAsWritten) {
    testpki::TempDir dir;
    const std::string path = dir.file("exporter.yml");
    testpki::writeFile(path, "modules:\n  mail:\n    starttls: smtp\n    timeout: 2500ms\n    profile: library\n"
                             "    revocation: off\n    proxy: none\n    all_addresses: true\n    server_name: mx.example.org\n"
                             "  plain:\n");
    const auto modules = loadModules(path);
    ASSERT_EQ(modules.size(), 2u);
    const ProbeModule& mail = modules.at("mail");
    EXPECT_EQ(mail.startTls, StartTls::Smtp);
    EXPECT_EQ(mail.timeout, 2500ms);
    EXPECT_EQ(mail.profile, TrustProfile::Library);
    EXPECT_FALSE(mail.revocation);
    EXPECT_EQ(mail.proxy.source, ProxySetting::Source::None);
    EXPECT_TRUE(mail.allAddresses);
    EXPECT_EQ(mail.serverName, "mx.example.org");
    const ProbeModule& plain = modules.at("plain");
    EXPECT_EQ(plain.startTls, StartTls::Auto);
    EXPECT_EQ(plain.profile, TrustProfile::Browser);
    EXPECT_TRUE(plain.revocation);
    EXPECT_EQ(plain.proxy.source, ProxySetting::Source::Environment);
}

// The example the package installs as /etc/velkor/exporter.yml is a working configuration.
TEST(ModuleFiles, TheShippedExampleLoads) {
    // VELKOR_SOURCE_DIR is joined to the relative path by literal concatenation. The file must
    // define the default module besides the two named ones.
    const auto modules = loadModules(VELKOR_SOURCE_DIR "/resources/exporter/exporter.yml");
    EXPECT_EQ(modules.count(kDefaultModule), 1u);
    EXPECT_EQ(modules.at("smtp_starttls").startTls, StartTls::Smtp);
    EXPECT_TRUE(modules.at("every_address").allAddresses);
}

// A real bcrypt hash is made with crypt_gensalt_rn and crypt_r. A null from crypt_r becomes an
// empty string, which isBcryptHash would not accept.
std::string bcrypt(const std::string& password) {
    // The lowest cost bcrypt takes: the tests check the format, not the strength.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r needs its data zeroed before first use.
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), salt, &data);
    return hash ? hash : "";
}

// The NUL case must fail, which shows the whole std::string is weighed, not the C string up to its
// zero byte.
TEST(Passwords, MatchOnlyTheirOwnBcryptHash) {
    const std::string hash = bcrypt("s3cret");
    ASSERT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
    EXPECT_TRUE(isBcryptHash(hash));
    EXPECT_TRUE(passwordMatches("s3cret", hash));
    EXPECT_FALSE(passwordMatches("s3cret ", hash));
    EXPECT_FALSE(passwordMatches("", hash));
    EXPECT_FALSE(passwordMatches(std::string("s3cret\0tail", 11), hash));
    // A hash of another scheme, or a broken one, matches nothing.
    EXPECT_FALSE(isBcryptHash("$6$salt$abcdef"));
    // A $2b$04$ prefix with too few characters after it is refused, so the format check covers
    // length as well as prefix.
    EXPECT_FALSE(isBcryptHash("$2b$04$short"));
    EXPECT_FALSE(isBcryptHash("s3cret"));

    // knownGood is false before any check and true after a successful check. It stays false for
    // another password or user, so it reports only pairs that have already passed check.
    BasicAuth auth({{"alice", hash}});
    EXPECT_FALSE(auth.knownGood("alice", "s3cret"));
    EXPECT_FALSE(auth.check("alice", "wrong"));
    EXPECT_FALSE(auth.check("bob", "s3cret"));
    EXPECT_TRUE(auth.check("alice", "s3cret"));
    EXPECT_TRUE(auth.knownGood("alice", "s3cret"));
    EXPECT_FALSE(auth.knownGood("alice", "s3cret2"));
    EXPECT_FALSE(auth.knownGood("bob", "s3cret"));
}

struct WebCase {
    const char* name;
    std::string yaml;   // CERT, KEY, OTHERKEY and HASH stand for files and a hash made by the test
    std::string error;  // a part of the message; empty when the file is good
};

class WebConfigFiles : public ::testing::TestWithParam<WebCase> {};

TEST_P(WebConfigFiles, AreReadOrRefused) {
    testpki::TempDir dir;
    const testpki::TestPki pki = testpki::makeTestPki({});
    const testpki::PkiFiles files = pki.writeFiles(dir.path());
    std::string yaml = GetParam().yaml;
    // Every occurrence is replaced, and the search resumes after the inserted text, so a path
    // containing the word is not replaced again. OTHERKEY goes first, because replacing KEY inside
    // it would leave OTHER before a path.
    const auto replace = [&yaml](const std::string& from, const std::string& to) {
        for (std::size_t at = yaml.find(from); at != std::string::npos; at = yaml.find(from, at + to.size()))
            yaml.replace(at, from.size(), to);
    };
    replace("OTHERKEY", files.leafIssuerKey);
    replace("CERT", files.leafCert);
    replace("KEY", files.leafKey);
    replace("ROOT", files.root);
    // One hash is made and used for every HASH in the file.
    replace("HASH", bcrypt("pw"));
    const std::string path = dir.file("web.yml");
    testpki::writeFile(path, yaml);
    // Unlike the module files, the start of the message is not checked against the path here.
    if (GetParam().error.empty()) {
        EXPECT_NO_THROW(loadWebConfig(path));
        return;
    }
    try {
        loadWebConfig(path);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
    }
}

// KeyOfAnother pairs the leaf's certificate with its issuer's key, so both files are readable but
// do not match. The empty file is a valid configuration.
INSTANTIATE_TEST_SUITE_P(
    Exporter, WebConfigFiles,
    ::testing::Values(
        WebCase{"TlsAndUsers", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  min_version: TLS13\n"
                               "basic_auth_users:\n  alice: HASH\n  bob: HASH\n",
                ""},
        WebCase{"ClientCertificates", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n"
                                      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ROOT\n",
                ""},
        WebCase{"Empty", "", ""},
        WebCase{"KeyOfAnother", "tls_server_config:\n  cert_file: CERT\n  key_file: OTHERKEY\n",
                "key_file does not hold the key of cert_file's certificate"},
        WebCase{"CertificateAsKey", "tls_server_config:\n  cert_file: CERT\n  key_file: CERT\n", "key_file holds no"},
        WebCase{"KeyAsCertificate", "tls_server_config:\n  cert_file: KEY\n  key_file: KEY\n", "cert_file holds no"},
        WebCase{"MissingKey", "tls_server_config:\n  cert_file: CERT\n", "needs both cert_file and key_file"},
        WebCase{"MissingFile", "tls_server_config:\n  cert_file: /nonexistent/cert.pem\n  key_file: KEY\n",
                "cert_file: /nonexistent/cert.pem"},
        WebCase{"VersionsCrossed", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  min_version: TLS13\n"
                                   "  max_version: TLS12\n",
                "min_version is above max_version"},
        WebCase{"UnknownVersion", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  min_version: SSL3\n",
                "min_version 'SSL3' is not"},
        WebCase{"ClientCertificateUnverified", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n"
                                               "  client_auth_type: RequireAnyClientCert\n",
                "client_auth_type 'RequireAnyClientCert' is not supported"},
        WebCase{"ClientCaWithoutType", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  client_ca_file: ROOT\n",
                "client_ca_file needs client_auth_type"},
        WebCase{"UnknownTlsKey", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  cipher_suites: [a]\n",
                "'cipher_suites' is not supported"},
        WebCase{"PlainPassword", "basic_auth_users:\n  alice: pw\n", "the hash of user alice is not a bcrypt hash"},
        WebCase{"ShaCryptHash", "basic_auth_users:\n  alice: $6$salt$AbCdEf\n", "is not a bcrypt hash"},
        WebCase{"UserWithColon", "basic_auth_users:\n  \"al:ice\": HASH\n", "has a colon"},
        WebCase{"UnknownKey", "http_server_config:\n  http2: true\n", "'http_server_config' is not supported"}),
    [](const ::testing::TestParamInfo<WebCase>& info) { return std::string(info.param.name); });

// A default WebConfig allows TLS 1.2 and 1.3. The string removes every version and adds back each
// one from min to max, so TLS10 to TLS11 gives two and equal bounds give one.
TEST(WebConfigFiles, VersionsBecomeTheTlsLibrarysPriorities) {
    WebConfig config;
    EXPECT_EQ(config.tlsPriorities(), "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
    config.minVersion = "TLS10";
    config.maxVersion = "TLS11";
    EXPECT_EQ(config.tlsPriorities(), "NORMAL:-VERS-ALL:+VERS-TLS1.0:+VERS-TLS1.1");
    config.minVersion = config.maxVersion = "TLS13";
    EXPECT_EQ(config.tlsPriorities(), "NORMAL:-VERS-ALL:+VERS-TLS1.3");
}

}  // namespace
