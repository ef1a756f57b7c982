// velkor-cli's text, JSON and PEM output of a good check says what the
// window says about the same server: the same page texts, the same records.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "cli_sites.h"
#include "hostile_text.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/certificate_parsing.h"
#include "velkor/check_diagnosis.h"
#include "velkor/page_text.h"
#include "velkor/ssl_checker.h"

namespace {

using clitest::runCli;
using nlohmann::json;

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Without what differs from run to run: the timings, whole days left (they
// turn over with the clock), and the dates and times of revocation answers.
std::string withoutTimes(const std::string& text) {
    std::string kept;
    for (const std::string& line : clitest::lines(text))
        if (line.rfind("Timings: ", 0) != 0) kept += line + "\n";
    kept = std::regex_replace(kept, std::regex(", (issued|next update) [-0-9: ]+"), "");
    kept = std::regex_replace(kept, std::regex(", \\d+ ms"), ", N ms");
    // The share of a lifetime left turns over too.
    kept = std::regex_replace(kept, std::regex("[0-9.]+% of it left"), "N% of it left");
    return std::regex_replace(kept, std::regex("\\(-?\\d+ days?( left)?\\)"), "(N days)");
}

// The record as the JSON carries it, field by field under the record's own names.
CertificateInfo certificateFrom(const json& object) {
    CertificateInfo cert;
    cert.subject = object.at("subject");
    cert.issuer = object.at("issuer");
    cert.serialNumber = object.at("serialNumber");
    cert.validFrom = object.at("validFrom");
    cert.validTo = object.at("validTo");
    cert.remainingValidity = object.at("remainingValidity");
    cert.signatureAlgorithm = object.at("signatureAlgorithm");
    cert.publicKeyAlgorithm = object.at("publicKeyAlgorithm");
    cert.publicKeyBits = object.at("publicKeyBits");
    cert.thumbprint = object.at("thumbprint");
    cert.subjectAltNames = object.at("subjectAltNames").get<std::vector<std::string>>();
    cert.ocspChecked = object.at("ocspChecked");
    cert.ocspStatus = object.at("ocspStatus");
    cert.ocspResponderUrl = object.at("ocspResponderUrl");
    cert.ocspResponseTime = object.at("ocspResponseTime");
    return cert;
}

// One trusted site with a real OCSP responder, checked by the program and,
// for comparison, in process as the window checks it.
class CliOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new clitest::Site(); }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }

    // What the window would show for the site.
    void checkInProcess() {
        SSLChecker checker;
        ASSERT_TRUE(checker.checkCertificate("127.0.0.1", s_site->port(), chain)) << diagnosisText(checker.diagnosis());
        trace = checker.sslTrace();
        diagnosis = checker.diagnosis();
    }

    static clitest::Site* s_site;
    ScopedEnv certFile{"SSL_CERT_FILE", s_site->rootFile()};
    ScopedEnv certDir{"SSL_CERT_DIR", s_site->emptyDirectory()};
    CertificateChain chain;
    std::vector<std::string> trace;
    CheckDiagnosis diagnosis;
};

clitest::Site* CliOutput::s_site = nullptr;

TEST_F(CliOutput, TextIsTheWindowsPagesThenTheDiagnosis) {
    const clitest::CliRun run = runCli({"--trace", s_site->target()});
    checkInProcess();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(chain.certificates.size(), 2u);
    const CertificateInfo& leaf = chain.certificates.front();
    const std::string& out = run.out;
    EXPECT_EQ(out.rfind("=== " + s_site->target() + " ===\n", 0), 0u) << out;

    // The pages in the window's order, each as the window's own text.
    const std::size_t details = out.find(withoutTrailingNewlines(certificateDetailsText(leaf).text));
    ASSERT_NE(details, std::string::npos) << out;
    const std::vector<std::string> outLines = clitest::lines(out.substr(details));
    const auto titles = std::find_if(outLines.begin(), outLines.end(),
                                     [](const std::string& line) { return line.rfind("Position", 0) == 0; });
    ASSERT_GE(outLines.end() - titles, static_cast<long>(chain.certificates.size() + 1)) << out;
    const std::vector<std::string> tableLines(titles, titles + static_cast<long>(chain.certificates.size() + 1));
    const auto cells = [](const std::string& line) {
        // Columns are set apart by two spaces or more; a cell holds single ones.
        std::vector<std::string> result;
        const std::regex gap("  +");
        for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
            result.push_back(*it);
        return result;
    };
    EXPECT_EQ(cells(tableLines[0]), chainColumnTitles());
    for (std::size_t i = 0; i < chain.certificates.size(); ++i) EXPECT_EQ(cells(tableLines[i + 1]), chainRow(chain, i));

    // The response time is the responder's latency: the same line, its own number.
    ASSERT_EQ(leaf.ocspStatus, "Good");
    const std::size_t ocspAt = out.find("OCSP Status: Enabled\n\nStatus: Good\nResponder URL: " + s_site->responderUrl() +
                                        "\nResponse Time: ");
    EXPECT_GT(ocspAt, details);
    const std::size_t traceAt = out.find(withoutTrailingNewlines(sslTraceText(trace)));
    EXPECT_GT(traceAt, ocspAt) << out;
    const std::size_t verdictAt = out.find("Verdict: Trusted\n");
    EXPECT_GT(verdictAt, traceAt);
    EXPECT_NE(withoutTimes(out).find(withoutTimes(diagnosisText(diagnosis))), std::string::npos)
        << out << "\n---\n" << diagnosisText(diagnosis);
    EXPECT_TRUE(std::regex_search(out, std::regex("Timings: lookup \\d+ ms, connect \\d+ ms, handshake \\d+ ms, OCSP \\d+ ms, revocation \\d+ ms, total \\d+ ms\n")));
    // No colour into a pipe.
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST_F(CliOutput, JsonCarriesEveryRecordFieldAndTheDiagnosis) {
    const clitest::CliRun run = runCli({"--json", s_site->target()});
    checkInProcess();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json document = json::parse(run.out);
    EXPECT_EQ(document.at("schemaVersion"), 3);
    ASSERT_EQ(document.at("results").size(), 1u);
    const json& result = document["results"][0];
    EXPECT_EQ(result.at("target"), s_site->target());
    EXPECT_TRUE(result.at("origin").is_null());
    EXPECT_EQ(result.at("host"), "127.0.0.1");
    EXPECT_EQ(result.at("port"), s_site->port());
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_TRUE(result.at("error").is_null());
    EXPECT_EQ(result.at("hasChain"), chain.hasChain);
    EXPECT_EQ(result.at("isTrusted"), chain.isTrusted);
    EXPECT_EQ(result.at("trace").get<std::vector<std::string>>(), trace);

    const json& certificates = result.at("certificates");
    ASSERT_EQ(certificates.size(), chain.certificates.size());
    const std::vector<const X509*> served = s_site->served();
    for (std::size_t i = 0; i < chain.certificates.size(); ++i) {
        // The record's 15 fields, sha256, and five facts the pages leave out.
        EXPECT_EQ(certificates[i].size(), 21u) << certificates[i].dump();
        EXPECT_EQ(certificates[i].at("keyType"), "EC");
        EXPECT_EQ(certificates[i].at("keyCurve"), "P-256");
        EXPECT_EQ(certificates[i].at("keyBits"), 256);
        EXPECT_EQ(certificates[i].at("signature"), "ecdsa-with-SHA256");
        CertificateInfo fromJson = certificateFrom(certificates[i]);
        const CertificateInfo& window = chain.certificates[i];
        EXPECT_TRUE(std::regex_match(fromJson.ocspResponseTime, std::regex(i == 0 ? "\\d+ms" : "")));
        fromJson.ocspResponseTime = window.ocspResponseTime;
        // Over the JSON's record the window's pages come out the same.
        EXPECT_EQ(certificateDetailsText(fromJson).text, certificateDetailsText(window).text);
        EXPECT_EQ(ocspStatusText(fromJson), ocspStatusText(window));
        EXPECT_EQ(certificates[i].at("sha256"), testpki::sha256Hex(served[i]));
    }

    const json& d = result.at("diagnosis");
    EXPECT_EQ(d.at("verdict"), diagnosisVerdict(diagnosis));
    EXPECT_TRUE(d.at("failure").is_null());
    EXPECT_EQ(d.at("trust").at("code"), 0);
    EXPECT_EQ(d.at("trust").at("trusted"), true);
    EXPECT_EQ(d.at("hostName").at("result"), "matches");
    EXPECT_EQ(d.at("hostName").at("checkedName"), "127.0.0.1");
    EXPECT_EQ(d.at("hostName").at("matchedBy"), (json{{"kind", "ipAddress"}, {"value", "127.0.0.1"}}));
    EXPECT_EQ(certificates[0].at("alternativeNames"),
              (json::array({{{"kind", "dns"}, {"value", "localhost"}}, {{"kind", "ipAddress"}, {"value", "127.0.0.1"}}})));
    EXPECT_EQ(d.at("validity").at("fewestDaysLeft"), *diagnosis.validity.fewestDaysLeft);
    ASSERT_EQ(d.at("chain").at("presented").size(), 2u);
    ASSERT_EQ(d.at("chain").at("built").size(), 3u);
    EXPECT_EQ(d["chain"]["built"][2].at("presentedIndex"), -1);  // the root came from the trust store
    EXPECT_EQ(d["chain"]["built"][2].at("sha256"), testpki::sha256Hex(s_site->pki().root.cert.get()));
    EXPECT_EQ(d["chain"]["presented"][1].at("sha1"), chain.certificates[1].thumbprint);
    EXPECT_EQ(d.at("chain").at("unused"), json::array());
    EXPECT_EQ(d.at("connection").at("protocol"), diagnosis.connection.protocol);
    EXPECT_EQ(d.at("connection").at("port"), s_site->port());
    EXPECT_EQ(d.at("staplingRequested"), true);
    EXPECT_EQ(d.at("stapled").at("present"), false);
    EXPECT_EQ(d.at("queried").at("status"), "good");
    EXPECT_EQ(d.at("queried").at("signerVerified"), true);
    EXPECT_EQ(d.at("ocspResponder"), s_site->responderUrl());
    for (const char* timing : {"lookupMs", "connectMs", "handshakeMs", "ocspMs", "totalMs"})
        EXPECT_GE(d.at("timings").at(timing).get<long>(), 0) << timing;
    EXPECT_GE(d["timings"]["totalMs"].get<long>(), d["timings"]["ocspMs"].get<long>());
}

TEST_F(CliOutput, JsonLinesCarryTheSchemaVersionOnEachLine) {
    const clitest::CliRun run = runCli({"--jsonl", s_site->target(), "127.0.0.1:0"});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> lines = clitest::lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    std::vector<std::string> targets;
    for (const std::string& line : lines) {
        const json result = json::parse(line);
        EXPECT_EQ(result.at("schemaVersion"), 3);
        targets.push_back(result.at("target"));
        if (result.at("ok") == false) {
            EXPECT_EQ(result.at("error"), "not a valid port (a port is a number from 1 to 65535)");
            EXPECT_EQ(result.at("diagnosis").at("failure").at("stage"), "input");
            EXPECT_TRUE(result.at("host").is_null());
        }
    }
    // As each finishes: the bad port needs no network and may come first.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"127.0.0.1:0", s_site->target()}));
    // The failure is also told on standard error, for whoever watches.
    EXPECT_NE(run.err.find("127.0.0.1:0: not a valid port"), std::string::npos) << run.err;
}

TEST_F(CliOutput, PemIsThePresentedChainAndReadsBackAsFiles) {
    const clitest::CliRun run = runCli({"--pem", s_site->target()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << "one target: nothing but PEM";
    const std::vector<X509Ptr> parsed = parseCertificates(run.out);
    const std::vector<const X509*> served = s_site->served();
    ASSERT_EQ(parsed.size(), served.size());
    for (std::size_t i = 0; i < served.size(); ++i)
        EXPECT_EQ(testpki::sha256Hex(parsed[i].get()), testpki::sha256Hex(served[i]));

    // Saved and read back with --file, the fingerprints are the server's.
    testpki::TempDir dir;
    testpki::writeFile(dir.file("chain.pem"), run.out);
    const clitest::CliRun back = runCli({"--json", "--file", dir.file("chain.pem")});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    const json certificates = json::parse(back.out).at("results").at(0).at("certificates");
    ASSERT_EQ(certificates.size(), served.size());
    for (std::size_t i = 0; i < served.size(); ++i)
        EXPECT_EQ(certificates[i].at("sha256"), testpki::sha256Hex(served[i]));

    // With several targets each chain is preceded by a comment naming it.
    const clitest::CliRun two = runCli({"--pem", s_site->target(), "localhost:" + std::to_string(s_site->port())});
    ASSERT_EQ(two.exitCode, 0) << two.err;
    EXPECT_EQ(two.out.rfind("# " + s_site->target() + "\n-----BEGIN", 0), 0u) << two.out;
    EXPECT_NE(two.out.find("# localhost:" + std::to_string(s_site->port()) + "\n-----BEGIN"), std::string::npos);
    EXPECT_EQ(parseCertificates(two.out).size(), 2 * served.size());
}

TEST_F(CliOutput, ColourOnlyForATerminalOrWhenAskedFor) {
    const std::string green = "\033[32m";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        std::optional<std::string> noColor;
        bool coloured;
    } cases[] = {
        {"pipe", {}, false, std::nullopt, false},
        {"terminal", {}, true, std::nullopt, true},
        {"terminal with NO_COLOR", {}, true, "1", false},
        {"terminal with an empty NO_COLOR", {}, true, "", true},
        {"always into a pipe", {"--color=always"}, false, "1", true},
        {"never on a terminal", {"--color", "never"}, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        clitest::CliOptions options;
        options.outputTerminal = c.terminal;
        options.env = {{"NO_COLOR", c.noColor}};
        std::vector<std::string> args = c.args;
        args.push_back(s_site->target());
        const clitest::CliRun run = runCli(args, options);
        EXPECT_EQ(run.exitCode, 0) << c.name << run.err;
        EXPECT_EQ(run.out.find('\033') != std::string::npos, c.coloured) << c.name;
        if (c.coloured) {
            // The remaining validity green as in the window, and the verdict.
            EXPECT_TRUE(std::regex_search(run.out, std::regex("Remaining Validity: \033\\[32m\\d+ days\033\\[0m")))
                << c.name << run.out;
            EXPECT_NE(run.out.find("Verdict: " + green + "Trusted\033[0m"), std::string::npos) << c.name;
        }
    }
}

TEST_F(CliOutput, VerboseLinesAndProgressGoToStandardError) {
    const clitest::CliRun verbose = runCli({"-v", s_site->target()});
    ASSERT_EQ(verbose.exitCode, 0);
    EXPECT_NE(verbose.err.find(s_site->target() + ": SSLChecker: Starting certificate check for " + s_site->target()),
              std::string::npos)
        << verbose.err;
    EXPECT_EQ(verbose.out.find("SSLChecker:"), std::string::npos);
    const clitest::CliRun quiet = runCli({s_site->target()});
    EXPECT_EQ(quiet.err, "");

    // Progress only on a terminal and only for more than one target.
    clitest::CliOptions terminal;
    terminal.errorTerminal = true;
    const clitest::CliRun one = runCli({s_site->target()}, terminal);
    EXPECT_EQ(one.err, "");
    const clitest::CliRun two = runCli({s_site->target(), s_site->target()}, terminal);
    EXPECT_NE(two.err.find("velkor-cli: 1 of 2 checked"), std::string::npos) << two.err;
    EXPECT_EQ(clitest::lines(two.out).size(), clitest::lines(quiet.out).size() * 2);
}

// Every string value, and its path in the document.
void collectStrings(const json& value, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_string()) out.emplace_back(path, value.get<std::string>());
    if (value.is_object())
        for (const auto& item : value.items()) collectStrings(item.value(), path + "." + item.key(), out);
    if (value.is_array())
        for (std::size_t i = 0; i < value.size(); ++i) collectStrings(value[i], path + "[" + std::to_string(i) + "]", out);
}

// A server whose certificates carry terminal controls and bidirectional
// characters in names, alternative names and URLs: no output mode lets one
// through raw, neither in the output itself nor in a value a JSON reader takes out.
TEST(CliPeerText, NoOutputModePassesItOnRaw) {
    testpki::TempDir dir;
    const hostile::HostilePki made = hostile::makeHostilePki(dir);
    ScopedEnv certFile("SSL_CERT_FILE", made.rootFile);
    ScopedEnv certDir("SSL_CERT_DIR", dir.path());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, made.chainFile, made.leafKeyFile});
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    const struct {
        const char* name;
        std::vector<std::string> args;
        bool json;
        int exitCode;
        std::string shownName;  // how the leaf's escaped name appears in the output
    } modes[] = {
        {"text with the trace", {"--trace", "--color=never"}, false, 0, "Trusted\\1B[0m"},
        {"verbose", {"-v", "--color=never"}, false, 0, "Trusted\\1B[0m"},
        {"JSON", {"--json"}, true, 0, "Trusted\\\\1B[0m"},
        {"JSON lines, verbose", {"--jsonl", "-v"}, true, 0, "Trusted\\\\1B[0m"},
        {"monitoring", {"--require-trusted"}, false, 2, ""},
    };
    for (const auto& mode : modes) {
        std::vector<std::string> args = mode.args;
        args.push_back(target);
        const clitest::CliRun run = runCli(args);
        EXPECT_EQ(run.exitCode, mode.exitCode) << mode.name << "\n" << run.out << run.err;
        EXPECT_EQ(hostile::firstUnsafe(run.out), "") << mode.name << "\n" << run.out;
        EXPECT_EQ(hostile::firstUnsafe(run.err), "") << mode.name << "\n" << run.err;
        // The hostile names were read and shown, escaped.
        EXPECT_NE(run.out.find(mode.shownName), std::string::npos) << mode.name << "\n" << run.out;
        if (!mode.json) continue;
        std::vector<std::pair<std::string, std::string>> strings;
        for (const std::string& line : clitest::lines(run.out))
            if (line.front() == '{' && line.back() == '}') collectStrings(json::parse(line), "", strings);
        if (strings.empty()) collectStrings(json::parse(run.out), "", strings);
        ASSERT_FALSE(strings.empty()) << mode.name;
        for (const auto& [path, value] : strings)
            EXPECT_EQ(hostile::firstUnsafe(value, path.find(".trace[") != std::string::npos), "")
                << mode.name << " " << path << ": " << value;
    }
    const clitest::CliRun verbose = runCli({"-v", target});
    const std::string escapedUrl = "http://127.0.0.1:9/\\1B[1A";
    EXPECT_NE(verbose.err.find("OCSP responder URL: " + escapedUrl), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("Fetching the missing issuer from " + escapedUrl), std::string::npos) << verbose.err;
}

// What a server says before TLS, and what a proxy answers, reaches the
// reasons and the dialogue quoted: escaped in every output mode.
TEST(CliPeerText, ServerRepliesAndProxyAnswersAreEscaped) {
    // The hostile text before its line break: the one line a reason quotes.
    const std::string line = hostile::kText.substr(0, hostile::kText.find('\r'));
    const struct {
        const char* name;
        std::string sent;
        bool proxy;  // the peer is the proxy of a check of another server
    } peers[] = {
        {"SMTP server that refuses the session", "554 " + line + "\r\n", false},
        {"server that does not speak SMTP", line + "\r\n", false},
        {"proxy that refuses the tunnel", "HTTP/1.1 403 " + line + "\r\n\r\n", true},
        {"proxy that does not speak HTTP", line + "\r\n", true},
    };
    const std::vector<std::vector<std::string>> modes = {
        {"--trace", "--color=never"}, {"-v"}, {"--json"}, {"--jsonl", "-v"}, {"--require-trusted"}};
    for (const auto& peer : peers) {
        testpeers::ScriptedServer server(testpeers::ScriptedServer::sendBytes(peer.sent));
        const std::string port = std::to_string(server.port());
        for (const std::vector<std::string>& mode : modes) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--timeout", "10"});
            if (peer.proxy)
                args.insert(args.end(), {"--proxy", "http://127.0.0.1:" + port, "server.test:443"});
            else
                args.push_back("smtp://127.0.0.1:" + port);
            const clitest::CliRun run = runCli(args);
            const std::string what = std::string(peer.name) + ", " + mode.front();
            EXPECT_NE(run.exitCode, 0) << what;
            EXPECT_EQ(hostile::firstUnsafe(run.out), "") << what << "\n" << run.out;
            EXPECT_EQ(hostile::firstUnsafe(run.err), "") << what << "\n" << run.err;
            // The reply was quoted, escaped: its ESC as in every other output.
            const std::string escapedEsc = mode.front().rfind("--json", 0) == 0 ? "\\\\1B[1A" : "\\1B[1A";
            EXPECT_NE((run.out + run.err).find(escapedEsc), std::string::npos) << what << "\n" << run.out << run.err;
        }
    }
}

// Each option's value is named whole, with its default; the ranges CLI11
// would append stay in the descriptions.
TEST(CliHelp, NamesEachValueWhole) {
    const clitest::CliRun run = runCli({"--help"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* head : {"\n  --connect-to ADDRESS[:PORT] ", "\n  -p,--port N (default 443) ",
                             "\n  --max-crl-size MIB (default 20)\n", "\n  --timeout SECONDS ",
                             "\n  --color WHEN:{auto,always,never} (default auto)\n",
                             "\n  --starttls PROTO (default auto)\n"})
        EXPECT_NE(run.out.find(head), std::string::npos) << head << "\n" << run.out;
}

}  // namespace
