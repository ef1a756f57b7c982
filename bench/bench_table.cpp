// One table of ratios, each measured in this run against the tools
// administrators use today (or against the limit round trips set), the median
// of several rounds, with its goal and whether it is met.
//
//   velkor_bench_table BUILD_DIR      (under an X display; bench/run does it all)
//
// Every peer is local: servers on 127.0.0.1, a delaying proxy in front of them
// where round trips are measured.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "concurrent_servers.h"
#include "delay_proxy.h"
#include "ocsp_answers.h"
#include "path_chains.h"
#include "starttls_servers.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"
#include "window_watch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- running programs

struct Run {
    double seconds = 0;
    long peakKb = 0;  // the program's peak resident memory, when asked for (with its children for a shell)
    double cpuSeconds = 0;  // user and system time of the process
    int status = -1;
    std::string output;
};

enum class Peak { Ignored, Measured };

// Runs argv with standard input from /dev/null and standard output kept.
// A program started straight from here would report this process's peak
// memory as its own (it runs in this process's memory until it executes),
// so the peak is measured by GNU time, which starts it from a small process.
Run run(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv = {},
        Peak peak = Peak::Ignored) {
    char outputTemplate[] = "/tmp/velkor-bench-XXXXXX";
    const int outputFd = mkstemp(outputTemplate);
    char peakTemplate[] = "/tmp/velkor-bench-peak-XXXXXX";
    std::vector<std::string> argv = command;
    if (peak == Peak::Measured) {
        close(mkstemp(peakTemplate));
        argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peakTemplate, "--"});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The extra variables replace any of the same name.
    std::vector<std::string> envStrings = extraEnv;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                          [&name](const std::string& extra) { return extra.rfind(name, 0) == 0; });
        if (!replaced) envStrings.push_back(entry);
    }
    std::vector<char*> env;
    for (std::string& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Run result;
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(outputTemplate, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.output = text.str();
    close(outputFd);
    std::remove(outputTemplate);
    if (peak == Peak::Measured) {
        std::ifstream peakFile(peakTemplate);
        peakFile >> result.peakKb;
        std::remove(peakTemplate);
    }
    return result;
}

// User and system time of this process: the servers, proxies and responders
// it runs on its own threads.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------- the table

struct Row {
    std::string what;
    std::string measured;  // the two sides, readable
    double ratio;
    std::string goal;
    bool met;
};

std::vector<Row> g_rows;

void addRow(const std::string& what, const std::string& measured, double ratio, const std::string& goal, bool met) {
    g_rows.push_back({what, measured, ratio, goal, met});
    std::fprintf(stderr, "  %-46s %7.2f  %s\n", what.c_str(), ratio, met ? "met" : "MISSED");
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// ---------------------------------------------------------------- peers

// A test PKI written out, and the leaf alone for a server that leaves its
// intermediate to be fetched.
struct Site {
    testpki::TestPki pki;
    testpki::PkiFiles files;
    std::string leafOnlyFile;
};

Site makeSite(const std::string& dir, const std::vector<std::string>& ocspUrls,
              const std::vector<std::string>& caIssuerUrls = {}) {
    testpki::PkiProfile profile;
    profile.leafOcspUrls = ocspUrls;
    profile.leafCaIssuerUrls = caIssuerUrls;
    Site site{testpki::makeTestPki(profile), {}, dir + "/leaf-only.pem"};
    site.files = site.pki.writeFiles(dir);
    testpki::writeChainPem(site.leafOnlyFile, {site.pki.leaf.cert.get()});
    return site;
}

// openssl ocsp answering for the site's leaf (in `dir`, on `port`), started
// and ready; the bench ends when it cannot start.
std::unique_ptr<testpeers::ChildProcess> startOcspResponder(const Site& site, const std::string& dir, int port) {
    testpki::writeFile(dir + "/index.txt", "V\t491231235959Z\t\t1000\tunknown\t/CN=localhost\n");
    auto responder = std::make_unique<testpeers::ChildProcess>(std::vector<std::string>{
        "openssl", "ocsp", "-index", dir + "/index.txt", "-port", std::to_string(port), "-CA",
        site.files.leafIssuerCert, "-rsigner", site.files.leafIssuerCert, "-rkey", site.files.leafIssuerKey, "-nmin",
        "60", "-ignore_err"});
    if (!responder->waitForOutput("ACCEPT ")) {
        std::fprintf(stderr, "bench: openssl ocsp did not start\n");
        std::exit(1);
    }
    return responder;
}

std::string goodOcspAnswer(const Site& site) {
    const testpki::Issued& issuer = site.pki.leafIssuer();
    return testocsp::der({}, site.pki.leaf.cert.get(), issuer.cert.get(), issuer.cert.get(), issuer.key.get());
}

// ---------------------------------------------------------------- rows

// 1. Field extraction against the library's own text dump of the same certificates.
void extractionRow() {
    testpki::PkiProfile profile;
    profile.leafKey = testpki::KeyType::Rsa2048;
    profile.leafSans.clear();
    for (int i = 0; i < 10; ++i) profile.leafSans.push_back(testpki::San::dns("host" + std::to_string(i) + ".example.test"));
    profile.leafOcspUrls = {"http://ocsp.example.test/"};
    const testpki::TestPki pki = testpki::makeTestPki(profile);
    std::vector<X509*> certs;
    for (const X509* cert : pki.servedChain()) certs.push_back(const_cast<X509*>(cert));
    certs.push_back(pki.root.cert.get());

    constexpr int kIterations = 3000;
    std::vector<double> ratios;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kIterations; ++i) {
            CertificateInfo info = SSLChecker::extractCertificateInfo(certs[static_cast<std::size_t>(i) % certs.size()]);
            if (info.thumbprint.empty()) std::abort();
        }
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < kIterations; ++i) {
            BioPtr bio(BIO_new(BIO_s_mem()));
            X509_print_ex(bio.get(), certs[static_cast<std::size_t>(i) % certs.size()], XN_FLAG_COMPAT, X509_FLAG_COMPAT);
        }
        const double theirs = std::chrono::duration<double>(Clock::now() - start).count();
        ratios.push_back(ours / theirs);
    }
    const double ratio = median(ratios);
    addRow("1. Extraction vs X509_print_ex", "per certificate, same certificates", ratio, "<= 0.2", ratio <= 0.2);
}

// Single processes on a virtual machine vary by several milliseconds, and the
// machine itself slows down for seconds at a time: each round runs both sides
// back to back, in alternating order, and the row's ratio is the median of
// the rounds' ratios.
constexpr int kSingleCheckRounds = 31;

// Runs `ours` and `theirs` once each, in the order the round asks for.
template <typename Ours, typename Theirs>
void runPair(int round, Ours ours, Theirs theirs) {
    if (round % 2 == 0) {
        ours();
        theirs();
    } else {
        theirs();
        ours();
    }
}

std::vector<double> ratiosOf(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    return ratios;
}

// 2, 3, 7. One check against openssl s_client (and openssl ocsp), wall time and memory.
void singleCheckRows(const std::string& cli, const std::string& work) {
    // A self-signed server, no OCSP.
    testpki::CertProfile selfProfile;
    selfProfile.subject = testpki::dn({{"CN", "localhost"}});
    selfProfile.sans = {testpki::San::dns("localhost")};
    const testpki::Issued self = testpki::issue(selfProfile, testpki::KeyType::EcP256);
    testpki::writeCertPem(work + "/self.pem", self.cert.get());
    testpki::writeKeyPem(work + "/self.key", self.key.get());
    testpeers::TlsServer selfServer({testpeers::TlsStack::OpenSsl, work + "/self.pem", work + "/self.key"});
    // Both tools get the same name, and both look it up.
    const std::string selfTarget = "localhost:" + std::to_string(selfServer.port());

    // Both trust what the machine trusts, as they do when an administrator
    // runs them: each loads the system's CA file.
    const std::vector<std::string> systemStore = {std::string("SSL_CERT_FILE=") + X509_get_default_cert_file(),
                                                  std::string("SSL_CERT_DIR=") + X509_get_default_cert_dir()};
    std::vector<double> ours, theirs, ourPeak, theirPeak;
    for (int round = 0; round < kSingleCheckRounds; ++round) {
        Run a, b;
        runPair(
            round, [&] { a = run({cli, selfTarget}, systemStore, Peak::Measured); },
            [&] {
                b = run({"openssl", "s_client", "-connect", selfTarget, "-servername", "localhost", "-showcerts"},
                        systemStore, Peak::Measured);
            });
        if (a.status != 0) std::fprintf(stderr, "bench: velkor-cli failed against the self-signed server\n");
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        ourPeak.push_back(static_cast<double>(a.peakKb));
        theirPeak.push_back(static_cast<double>(b.peakKb));
    }
    double ratio = median(ratiosOf(ours, theirs));
    addRow("2. One check, no OCSP, vs s_client", fmt("%.1f ms vs %.1f ms", median(ours) * 1000, median(theirs) * 1000),
           ratio, "<= 1.0", ratio <= 1.0);
    const double memoryRatio = median(ratiosOf(ourPeak, theirPeak));
    addRow("7. Peak memory of one check vs s_client", fmt("%.1f MB vs %.1f MB", median(ourPeak) / 1024, median(theirPeak) / 1024),
           memoryRatio, "<= 1.2", memoryRatio <= 1.2);

    // Leaf, intermediate and a local responder (openssl ocsp, one request at a
    // time, which is all this row asks of it) on a port the leaf names.
    const int responderPort = testpeers::freePort();
    const std::string responderUrl = "http://127.0.0.1:" + std::to_string(responderPort) + "/";
    const std::string siteDir = work + "/ocsp";
    mkdir(siteDir.c_str(), 0700);
    const Site named = makeSite(siteDir, {responderUrl});
    const auto responder = startOcspResponder(named, siteDir, responderPort);
    testpeers::TlsServer namedServer({testpeers::TlsStack::OpenSsl, named.files.chain, named.files.leafKey});
    const std::string namedTarget = "localhost:" + std::to_string(namedServer.port());
    ours.clear();
    theirs.clear();
    for (int round = 0; round < kSingleCheckRounds; ++round) {
        Run a, b, c;
        runPair(
            round, [&] { a = run({cli, namedTarget}, {"SSL_CERT_FILE=" + named.files.root}); },
            [&] {
                b = run({"openssl", "s_client", "-connect", namedTarget, "-servername", "localhost", "-showcerts"});
                c = run({"openssl", "ocsp", "-issuer", named.files.leafIssuerCert, "-cert", named.files.leafCert, "-url",
                         responderUrl, "-CAfile", named.files.root});
            });
        if (a.output.find("OCSP Status: Enabled") == std::string::npos)
            std::fprintf(stderr, "bench: velkor-cli got no OCSP answer\n");
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds + c.seconds);
    }
    ratio = median(ratiosOf(ours, theirs));
    addRow("3. One check with OCSP vs s_client + ocsp", fmt("%.1f ms vs %.1f ms", median(ours) * 1000, median(theirs) * 1000),
           ratio, "<= 0.6", ratio <= 0.6);
}

// A site behind delaying proxies: the TLS server, its OCSP responder and,
// when asked, the server of its caIssuers URL.
struct DelayedSite {
    std::unique_ptr<DelayProxy> tlsProxy, ocspProxy, issuerProxy;
    std::unique_ptr<testpeers::ConcurrentTlsServer> tls;
    std::unique_ptr<testpeers::FixedHttpServer> ocsp, issuer;
    std::unique_ptr<Site> site;
    std::string target;
};

// Proxies need their backend's port, certificates need the proxies' ports:
// the backends listen first, on answers filled in once the certificates exist.
std::unique_ptr<DelayedSite> delayedSite(const std::string& dir, std::chrono::milliseconds oneWay, bool tls12,
                                         bool fetchIntermediate) {
    auto d = std::make_unique<DelayedSite>();
    auto ocspAnswer = std::make_shared<std::string>();
    auto issuerAnswer = std::make_shared<std::string>();
    d->ocsp = std::make_unique<testpeers::FixedHttpServer>("application/ocsp-response", ocspAnswer);
    d->issuer = std::make_unique<testpeers::FixedHttpServer>("application/pkix-cert", issuerAnswer);
    d->ocspProxy = std::make_unique<DelayProxy>(d->ocsp->port(), oneWay);
    d->issuerProxy = std::make_unique<DelayProxy>(d->issuer->port(), oneWay);
    mkdir(dir.c_str(), 0700);
    std::vector<std::string> caIssuers;
    if (fetchIntermediate) caIssuers.push_back("http://127.0.0.1:" + std::to_string(d->issuerProxy->port()) + "/ca.der");
    d->site = std::make_unique<Site>(
        makeSite(dir, {"http://127.0.0.1:" + std::to_string(d->ocspProxy->port()) + "/"}, caIssuers));
    *ocspAnswer = goodOcspAnswer(*d->site);
    *issuerAnswer = testpki::toDerString(d->site->pki.leafIssuer().cert.get());
    d->tls = std::make_unique<testpeers::ConcurrentTlsServer>(fetchIntermediate ? d->site->leafOnlyFile : d->site->files.chain,
                                                   d->site->files.leafKey, tls12);
    d->tlsProxy = std::make_unique<DelayProxy>(d->tls->port(), oneWay);
    d->target = "127.0.0.1:" + std::to_string(d->tlsProxy->port());
    return d;
}

// 4. One check's wall time in round trips, against the protocol's minimum.
void roundTripRows(const std::string& cli, const std::string& work) {
    constexpr auto kOneWay = 50ms;
    const double roundTrip = 2 * std::chrono::duration<double>(kOneWay).count();
    struct Case {
        const char* what;
        bool tls12;
        bool fetch;
        int minimum;
    } cases[] = {
        {"4. Round trips: TLS 1.3 + OCSP", false, false, 4},
        {"4. Round trips: TLS 1.2 + OCSP", true, false, 5},
        {"4. Round trips: TLS 1.3 + OCSP + fetched issuer", false, true, 6},
    };
    int index = 0;
    for (const Case& c : cases) {
        const auto site = delayedSite(work + "/rt" + std::to_string(index++), kOneWay, c.tls12, c.fetch);
        std::vector<double> trips;
        for (int round = 0; round < 5; ++round) {
            const Run r = run({cli, "--json", site->target}, {"SSL_CERT_FILE=" + site->site->files.root});
            const auto result = nlohmann::json::parse(r.output)["results"][0];
            const double totalMs = result["diagnosis"]["timings"]["totalMs"].get<double>();
            if (!result["certificates"][0]["ocspChecked"].get<bool>())
                std::fprintf(stderr, "bench: %s: no OCSP answer (%s)\n", c.what,
                             result["diagnosis"]["verdict"].get<std::string>().c_str());
            trips.push_back(totalMs / 1000 / roundTrip);
        }
        const double measured = median(trips);
        const double ratio = measured / c.minimum;
        addRow(c.what, fmt("%.2f round trips, minimum %d", measured, c.minimum), ratio, "<= 1.1", ratio <= 1.1);
    }
}

// 5. A batch behind the proxy against the limit round trips set.
void batchRows(const std::string& cli, const std::string& work) {
    constexpr auto kOneWay = 25ms;
    constexpr int kMinimumTrips = 4;
    const double perCheck = kMinimumTrips * 2 * std::chrono::duration<double>(kOneWay).count();
    const auto site = delayedSite(work + "/batch", kOneWay, false, false);
    const auto listOf = [&](int count) {
        const std::string path = work + "/targets-" + std::to_string(count) + ".txt";
        std::ofstream out(path);
        for (int i = 0; i < count; ++i) out << site->target << "\n";
        return path;
    };
    struct Case {
        int jobs;
        int targets;
        int rounds;
    } cases[] = {{64, 500, 3}, {8, 500, 1}, {1, 50, 1}};
    for (const Case& c : cases) {
        const std::string list = listOf(c.targets);
        std::vector<double> times, peaks, cpu, peersCpu;
        for (int round = 0; round < c.rounds; ++round) {
            const double peersBefore = ownCpuSeconds();
            const Run r = run({cli, "--jsonl", "-j", std::to_string(c.jobs), "-i", list},
                              {"SSL_CERT_FILE=" + site->site->files.root}, Peak::Measured);
            if (r.status != 0) std::fprintf(stderr, "bench: batch -j %d had failed checks\n", c.jobs);
            times.push_back(r.seconds);
            peaks.push_back(static_cast<double>(r.peakKb));
            cpu.push_back(r.cpuSeconds);
            peersCpu.push_back(ownCpuSeconds() - peersBefore);
        }
        const double waves = std::ceil(static_cast<double>(c.targets) / c.jobs);
        const double limit = waves * perCheck;
        const double ratio = median(times) / limit;
        char what[96];
        std::snprintf(what, sizeof what, "5. Batch of %d, -j %d, vs round-trip limit", c.targets, c.jobs);
        // Processor time, of velkor-cli and of the servers, proxies and
        // responder in this process, shows when a batch is bound by the
        // machine's cores rather than by round trips.
        addRow(what,
               fmt("%.2f s vs %.2f s, CPU %.2f s + peers %.2f s, peak %.0f MB", median(times), limit, median(cpu),
                   median(peersCpu), median(peaks) / 1024),
               ratio,
               c.jobs == 64 ? "<= 1.2" : "(scale)", c.jobs != 64 || ratio <= 1.2);
    }
}

// 11. A check of a real SMTP server through STARTTLS, in round trips, against
// the minimum: a direct TLS 1.3 check's connect and handshake (2), plus one
// round trip each for the greeting, EHLO and STARTTLS.
void starttlsRow(const std::string& cli, const std::string& work) {
    constexpr auto kOneWay = 50ms;
    constexpr int kMinimum = 5;
    const double roundTrip = 2 * std::chrono::duration<double>(kOneWay).count();
    const std::string dir = work + "/smtp";
    mkdir(dir.c_str(), 0700);
    const Site site = makeSite(dir, {});
    testpeers::SmtpServer server({site.files.chain, site.files.leafKey});
    DelayProxy proxy(server.port(), kOneWay);
    const std::string target = "smtp://127.0.0.1:" + std::to_string(proxy.port());
    std::vector<double> trips;
    for (int round = 0; round < 5; ++round) {
        const Run r = run({cli, "--json", target}, {"SSL_CERT_FILE=" + site.files.root});
        const auto result = nlohmann::json::parse(r.output)["results"][0];
        if (!result["ok"].get<bool>())
            std::fprintf(stderr, "bench: the SMTP check failed: %s\n", result["error"].get<std::string>().c_str());
        trips.push_back(result["diagnosis"]["timings"]["totalMs"].get<double>() / 1000 / roundTrip);
    }
    const double measured = median(trips);
    const double ratio = measured / kMinimum;
    addRow("11. Round trips: SMTP STARTTLS, TLS 1.3", fmt("%.2f round trips, minimum %d", measured, kMinimum), ratio,
           "<= 1.1", ratio <= 1.1);
}

// ---------------------------------------------------------------- CRLs

// A site whose leaf and intermediate name CRLs on a local server, and no
// OCSP responder: how most certificates publish revocation today.
struct CrlSite {
    std::shared_ptr<std::string> leafCrl = std::make_shared<std::string>();
    std::shared_ptr<std::string> rootCrl = std::make_shared<std::string>();
    std::unique_ptr<testpeers::FixedHttpServer> leafCrlServer, rootCrlServer;
    std::unique_ptr<testpeers::ConcurrentTlsServer> tls;
    testpki::TestPki pki;
    testpki::PkiFiles files;
    std::string target;
};

std::unique_ptr<CrlSite> crlSite(const std::string& dir, std::size_t leafCrlEntries) {
    auto s = std::make_unique<CrlSite>();
    s->leafCrlServer = std::make_unique<testpeers::FixedHttpServer>("application/pkix-crl", s->leafCrl);
    s->rootCrlServer = std::make_unique<testpeers::FixedHttpServer>("application/pkix-crl", s->rootCrl);
    testpki::PkiProfile profile;
    profile.leafCrlDistributionPoints = {{"http://127.0.0.1:" + std::to_string(s->leafCrlServer->port()) + "/int.crl"}};
    profile.intermediateCrlDistributionPoints = {
        {"http://127.0.0.1:" + std::to_string(s->rootCrlServer->port()) + "/root.crl"}};
    s->pki = testpki::makeTestPki(profile);
    mkdir(dir.c_str(), 0700);
    s->files = s->pki.writeFiles(dir);
    testpki::CrlProfile leafCrl;
    leafCrl.fillerEntries = leafCrlEntries;
    *s->leafCrl = testpki::makeCrl(leafCrl, s->pki.intermediates[0].cert.get(), s->pki.intermediates[0].key.get());
    *s->rootCrl = testpki::makeCrl({}, s->pki.root.cert.get(), s->pki.root.key.get());
    s->tls = std::make_unique<testpeers::ConcurrentTlsServer>(s->files.chain, s->files.leafKey);
    s->target = "127.0.0.1:" + std::to_string(s->tls->port());
    return s;
}

// 9. A CRL of a million entries: what velkor-cli's check reports for getting,
// verifying and searching it, against openssl crl reading the same file.
void largeCrlRow(const std::string& cli, const std::string& work) {
    constexpr std::size_t kEntries = 1000000;
    const auto site = crlSite(work + "/crl-large", kEntries);
    const std::string file = work + "/crl-large/int.crl";
    testpki::writeFile(file, *site->leafCrl);
    std::vector<double> ours, theirs, ourPeak, theirPeak, ratios;
    for (int round = 0; round < 5; ++round) {
        const Run a = run({cli, "--json", "--no-cache", "--max-crl-size", "200", site->target},
                          {"SSL_CERT_FILE=" + site->files.root}, Peak::Measured);
        const Run b = run({"openssl", "crl", "-inform", "DER", "-in", file, "-noout"}, {}, Peak::Measured);
        double crlSeconds = 0;
        try {
            // Parsed into a variable: a loop over part of a temporary would read freed memory.
            const nlohmann::json document = nlohmann::json::parse(a.output);
            for (const auto& answer :
                 document.at("results").at(0).at("diagnosis").at("revocation").at("certificates").at(0).at("answers"))
                if (answer["source"] == "CRL") {
                    if (answer["status"] != "good")
                        std::fprintf(stderr, "bench: the large CRL gave no answer: %s\n",
                                     answer["problem"].get<std::string>().c_str());
                    crlSeconds = answer["elapsedMs"].get<double>() / 1000;
                }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench: velkor-cli's output is not JSON: %s\n", e.what());
        }
        ours.push_back(crlSeconds);
        theirs.push_back(b.seconds);
        ratios.push_back(crlSeconds / b.seconds);
        ourPeak.push_back(static_cast<double>(a.peakKb));
        theirPeak.push_back(static_cast<double>(b.peakKb));
    }
    const double ratio = median(ratios);
    addRow("9. CRL of 1,000,000 entries vs openssl crl -noout",
           fmt("%.0f ms vs %.0f ms, peak %.0f MB vs %.0f MB (a whole check vs reading alone)", median(ours) * 1000,
               median(theirs) * 1000, median(ourPeak) / 1024, median(theirPeak) / 1024),
           ratio, "<= 1.0", ratio <= 1.0);
}

// 10. 500 targets whose leaves share one CRL, with revocation checking and
// without: the CRL is downloaded once and the batch costs what it did.
void sharedCrlBatchRow(const std::string& cli, const std::string& work) {
    constexpr int kTargets = 500;
    const auto site = crlSite(work + "/crl-batch", 1000);
    const std::string list = work + "/crl-targets.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < kTargets; ++i) out << site->target << "\n";
    }
    std::vector<double> with, without, ratios;
    int downloadsPerRun = -1;
    for (int round = 0; round < 6; ++round) {
        // Alternating which goes first, as the machine's speed drifts.
        const bool checkingFirst = round % 2 == 0;
        double checking = 0;
        double off = 0;
        for (int side = 0; side < 2; ++side) {
            const bool revocation = (side == 0) == checkingFirst;
            const int before = site->leafCrlServer->requests();
            std::vector<std::string> argv{cli, "--jsonl", "-j", "8", "--no-cache", "-i", list};
            if (!revocation) argv.push_back("--no-revocation");
            const Run r = run(argv, {"SSL_CERT_FILE=" + site->files.root});
            if (r.status != 0) std::fprintf(stderr, "bench: the CRL batch had failed checks\n");
            (revocation ? checking : off) = r.seconds;
            if (revocation) {
                const int downloads = site->leafCrlServer->requests() - before;
                if (downloadsPerRun >= 0 && downloads != downloadsPerRun) downloadsPerRun = -2;
                if (downloadsPerRun == -1) downloadsPerRun = downloads;
            }
        }
        with.push_back(checking);
        without.push_back(off);
        ratios.push_back(checking / off);
    }
    const double ratio = median(ratios);
    const std::string downloads =
        downloadsPerRun >= 0 ? std::to_string(downloadsPerRun) : std::string("differing numbers of");
    addRow("10. Batch of 500 sharing one CRL, -j 8, vs no revocation",
           fmt("%.2f s vs %.2f s, ", median(with), median(without)) + downloads + " CRL download(s) per run", ratio,
           "<= 1.05, one download", ratio <= 1.05 && downloadsPerRun == 1);
}

// 17. A batch whose checks share one large CRL, 32 at once against one at a
// time: the CRL is downloaded, read and verified once, so the peak grows by
// what each check holds of its own, not by a copy of the CRL per check.
void sharedLargeCrlMemoryRow(const std::string& cli, const std::string& work) {
    constexpr int kTargets = 32;
    constexpr std::size_t kEntries = 1000000;  // about 23 MB
    const auto site = crlSite(work + "/crl-shared-large", kEntries);
    const std::string list = work + "/crl-shared-large-targets.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < kTargets; ++i) out << site->target << "\n";
    }
    std::vector<double> one, many, ratios;
    for (int round = 0; round < 3; ++round) {
        double peaks[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            // Alternating which goes first, as the machine's state drifts.
            const bool parallel = (side == 0) == (round % 2 == 0);
            const Run r = run({cli, "--jsonl", "--no-cache", "--max-crl-size", "64", "-j", parallel ? "32" : "1", "-i", list},
                              {"SSL_CERT_FILE=" + site->files.root}, Peak::Measured);
            if (r.status != 0) std::fprintf(stderr, "bench: the shared large CRL batch had failed checks\n");
            if (r.output.find("\"status\":\"good\"") == std::string::npos)
                std::fprintf(stderr, "bench: the large CRL gave no answer in the batch\n");
            peaks[parallel ? 1 : 0] = static_cast<double>(r.peakKb);
        }
        one.push_back(peaks[0]);
        many.push_back(peaks[1]);
        ratios.push_back(peaks[1] / peaks[0]);
    }
    const double ratio = median(ratios);
    addRow("18. Peak memory, 32 checks sharing a 23 MB CRL, -j 32 vs -j 1",
           fmt("%.0f MB vs %.0f MB", median(many) / 1024, median(one) / 1024), ratio, "<= 2", ratio <= 2);
}

// ---------------------------------------------------------------- the desktop program

// 6. Start-up time and memory against a bare frame, and a check in the window against the command line.
void desktopRows(const std::string& buildDir, const std::string& cli, const std::string& work) {
    constexpr int kRounds = 11;
    std::vector<double> ours, theirs, ourRss, theirRss;
    for (int round = 0; round < kRounds; ++round) {
        StartFigures a, b;
        runPair(
            round, [&] { a = startUntilShown(buildDir + "/velkor", "Velkor - SSL Certificate Checker"); },
            [&] { b = startUntilShown(buildDir + "/bench/velkor_minimal_frame", "Minimal Frame"); });
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        ourRss.push_back(static_cast<double>(a.rssKb));
        theirRss.push_back(static_cast<double>(b.rssKb));
    }
    double ratio = median(ratiosOf(ours, theirs));
    addRow("6. Window shown vs a bare wx frame", fmt("%.0f ms vs %.0f ms", median(ours) * 1000, median(theirs) * 1000),
           ratio, "<= 1.1", ratio <= 1.1);
    ratio = median(ratiosOf(ourRss, theirRss));
    addRow("6. Memory after start vs a bare wx frame", fmt("%.1f MB vs %.1f MB", median(ourRss) / 1024, median(theirRss) / 1024),
           ratio, "<= 1.1", ratio <= 1.1);

    // Each round: one check in a fresh window, one velkor-cli run.
    const auto site = delayedSite(work + "/window", 0ms, false, false);
    const std::string rootEnv = "SSL_CERT_FILE=" + site->site->files.root;
    std::vector<double> inWindow, onCommandLine;
    for (int round = 0; round < kRounds; ++round) {
        double windowMs = -1;
        double cliSeconds = 0;
        runPair(
            round,
            [&] {
                const Run window = run({buildDir + "/bench/velkor_gui_check_timer", site->target, "1"}, {rootEnv});
                std::istringstream(window.output) >> windowMs;
            },
            [&] { cliSeconds = run({cli, site->target}, {rootEnv}).seconds; });
        if (windowMs < 0) {
            std::fprintf(stderr, "bench: the window's check did not complete\n");
            return;
        }
        inWindow.push_back(windowMs / 1000);
        onCommandLine.push_back(cliSeconds);
    }
    ratio = median(ratiosOf(inWindow, onCommandLine));
    addRow("6. Enter to pages filled vs velkor-cli", fmt("%.1f ms vs %.1f ms", median(inWindow) * 1000, median(onCommandLine) * 1000),
           ratio, "<= 1.1", ratio <= 1.1);
}

// 16. A bundle of 1,000 certificates opened in the window against velkor-cli --file.
void windowFileRow(const std::string& buildDir, const std::string& cli, const std::string& work) {
    constexpr int kCertificates = 1000;
    const std::string bundle = work + "/window-bundle.pem";
    {
        const testpki::TestPki pki = testpki::makeTestPki({});
        const EvpPkeyPtr key = testpki::sharedKey(testpki::KeyType::EcP256, 901);
        std::ofstream out(bundle);
        out << testpki::toPem(pki.leaf.cert.get()) << testpki::toPem(pki.leafIssuer().cert.get());
        for (int i = 2; i < kCertificates; ++i) {
            testpki::CertProfile profile;
            profile.subject = testpki::dn({{"O", "Velkor Bench"}, {"CN", "host" + std::to_string(i) + ".example.test"}});
            profile.serial = testpki::Serial::of(static_cast<std::uint64_t>(i) + 1);
            out << testpki::toPem(testpki::makeCertificate(profile, key.get(), pki.leafIssuer().cert.get(),
                                                           pki.leafIssuer().key.get()).get());
        }
    }
    constexpr int kRounds = 7;
    std::vector<double> inWindow, onCommandLine;
    for (int round = 0; round < kRounds; ++round) {
        double windowMs = -1;
        double cliSeconds = 0;
        runPair(
            round,
            [&] {
                const Run window = run({buildDir + "/bench/velkor_gui_check_timer", "--file", bundle, "1"});
                std::istringstream(window.output) >> windowMs;
            },
            [&] { cliSeconds = run({cli, "--file", bundle}).seconds; });
        if (windowMs < 0) {
            std::fprintf(stderr, "bench: the window did not open the bundle\n");
            return;
        }
        inWindow.push_back(windowMs / 1000);
        onCommandLine.push_back(cliSeconds);
    }
    const double ratio = median(ratiosOf(inWindow, onCommandLine));
    addRow("16. File of 1,000 certificates to pages filled vs velkor-cli --file",
           fmt("%.1f ms vs %.1f ms", median(inWindow) * 1000, median(onCommandLine) * 1000), ratio, "<= 1.0",
           ratio <= 1.0);
}

// 8. Certificates from one big bundle against the library's own printing.
void fileRow(const std::string& cli, const std::string& work) {
    constexpr int kCertificates = 10000;
    const std::string bundle = work + "/bundle.pem";
    {
        const testpki::Issued ca = testpki::issue([] {
            testpki::CertProfile profile;
            profile.subject = testpki::dn({{"CN", "Bundle CA"}});
            profile.isCa = true;
            return profile;
        }(), testpki::KeyType::EcP256);
        const EvpPkeyPtr key = testpki::sharedKey(testpki::KeyType::EcP256, 900);
        std::ofstream out(bundle);
        for (int i = 0; i < kCertificates; ++i) {
            testpki::CertProfile profile;
            profile.subject = testpki::dn({{"O", "Velkor Bench"}, {"CN", "host" + std::to_string(i) + ".example.test"}});
            profile.serial = testpki::Serial::of(static_cast<std::uint64_t>(i) + 1);
            profile.sans = {testpki::San::dns("host" + std::to_string(i) + ".example.test"),
                            testpki::San::dns("www.host" + std::to_string(i) + ".example.test")};
            out << testpki::toPem(testpki::makeCertificate(profile, key.get(), ca.cert.get(), ca.key.get()).get());
        }
    }
    std::vector<double> ours, theirs, ourPeak, theirPeak;
    for (int round = 0; round < 3; ++round) {
        const Run a = run({cli, "--file", bundle}, {}, Peak::Measured);
        const Run b = run({"sh", "-c", "openssl crl2pkcs7 -nocrl -certfile '" + bundle +
                                           "' | openssl pkcs7 -print_certs -text -noout"},
                          {}, Peak::Measured);
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        ourPeak.push_back(static_cast<double>(a.peakKb));
        theirPeak.push_back(static_cast<double>(b.peakKb));
    }
    const double speedup = median(theirs) / median(ours);
    addRow("8. --file, 10,000 certificates: times faster",
           fmt("%.0f vs %.0f certificates/s", kCertificates / median(ours), kCertificates / median(theirs)) +
               fmt(", peak %.0f MB vs %.0f MB", median(ourPeak) / 1024, median(theirPeak) / 1024),
           speedup, ">= 5", speedup >= 5);
}

// 12. A name whose first address drops packets, against a name whose only
// address is the good one: connecting as Happy Eyeballs does, the dead
// address costs its head start (250 ms), not the connect wait.
void deadAddressRow(const std::string& cli, const std::string& work) {
    testpki::CertProfile profile;
    profile.subject = testpki::dn({{"CN", "dual.test"}});
    profile.sans = {testpki::San::dns("dual.test"), testpki::San::dns("good.test")};
    const testpki::Issued self = testpki::issue(profile, testpki::KeyType::EcP256);
    testpki::writeCertPem(work + "/dual.pem", self.cert.get());
    testpki::writeKeyPem(work + "/dual.key", self.key.get());
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, work + "/dual.pem", work + "/dual.key"});
    const testpeers::SilentListener dead(testpeers::Loopback::V6, server.port());
    // Both names are looked up in a hosts file of their own, in a private
    // mount namespace; ::1 comes first, as address selection sorts it.
    const std::string hosts = work + "/hosts";
    testpki::writeFile(hosts, "::1 dual.test\n127.0.0.1 dual.test\n127.0.0.1 good.test\n");
    testpki::writeFile(hosts + ".nsswitch.conf", "hosts: files\n");
    const auto withHosts = [&](const std::string& name) {
        return std::vector<std::string>{
            "unshare", "--map-root-user", "--mount", "sh", "-c",
            "mount --bind \"$0\" /etc/hosts && mount --bind \"$0.nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
            hosts, cli, "--no-proxy", "--timeout", "20", name + ":" + std::to_string(server.port())};
    };
    std::vector<double> extra, deadFirst, goodOnly;
    for (int round = 0; round < 15; ++round) {
        Run a, b;
        runPair(
            round, [&] { a = run(withHosts("dual.test")); }, [&] { b = run(withHosts("good.test")); });
        if (a.status != 0 || b.status != 0) {
            std::fprintf(stderr, "  row 10: a check failed (%d, %d)\n", a.status, b.status);
            return;
        }
        deadFirst.push_back(a.seconds);
        goodOnly.push_back(b.seconds);
        extra.push_back(a.seconds - b.seconds);
    }
    const double extraMs = median(extra) * 1000;
    addRow("12. First address dead vs only the good one",
           fmt("%.0f ms vs %.0f ms, %.0f ms more", median(deadFirst) * 1000, median(goodOnly) * 1000, extraMs),
           extraMs / 300, "<= 1 (300 ms more)", extraMs <= 300);
}


// ---------------------------------------------------------------- a fleet

// Open descriptors and threads of a running process, from /proc.
struct ProcessCounts {
    int descriptors = 0;
    int threads = 0;
    long peakKb = 0;  // VmHWM: the peak of the memory the program runs in now
};

ProcessCounts countsOf(pid_t pid) {
    ProcessCounts counts;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++counts.descriptors;
        closedir(dir);
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) counts.threads = std::atoi(line.c_str() + 8);
        else if (line.rfind("VmHWM:", 0) == 0) counts.peakKb = std::atol(line.c_str() + 6);
    return counts;
}

// 15. Ten thousand targets on standard input, --jsonl -j 256: 9,000 healthy
// behind the delaying proxy (TLS 1.3 and an OCSP query, 4 round trips), 500
// that never answer (bounded by --timeout), 400 that refuse, 100 whose name
// does not resolve. Names are looked up in a hosts file of their own, in a
// private mount namespace, so that no lookup leaves the machine.
void fleetRow(const std::string& cli, const std::string& work) {
    constexpr auto kOneWay = 100ms;
    constexpr int kJobs = 256;
    constexpr int kTargets = 10000;
    constexpr double kSilentBound = 2.0;  // seconds, --timeout
    const double roundTrip = 2 * std::chrono::duration<double>(kOneWay).count();
    const auto site = delayedSite(work + "/fleet", kOneWay, false, false);
    const std::string healthyPort = std::to_string(std::atoi(site->target.substr(site->target.rfind(':') + 1).c_str()));
    const testpeers::SilentListener silent;
    const int refusingPort = testpeers::freePort();

    // Spread evenly: every 20th never answers, every 25th refuses, every 100th has no address.
    enum class Kind { Healthy, Silent, Refusing, Unknown };
    std::vector<Kind> kinds;
    std::vector<std::string> targets;
    const std::string list = work + "/fleet-targets.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < kTargets; ++i) {
            Kind kind = Kind::Healthy;
            std::string target = "healthy.test:" + healthyPort;
            if (i % 100 == 50) {
                kind = Kind::Unknown;
                target = "gone" + std::to_string(i) + ".invalid:443";
            } else if (i % 20 == 7) {
                kind = Kind::Silent;
                target = "silent.test:" + std::to_string(silent.port());
            } else if (i % 25 == 3) {
                kind = Kind::Refusing;
                target = "refusing.test:" + std::to_string(refusingPort);
            }
            kinds.push_back(kind);
            targets.push_back(target);
            out << target << "\n";
        }
    }
    const auto count = [&kinds](Kind kind) { return std::count(kinds.begin(), kinds.end(), kind); };
    const std::string hosts = work + "/fleet-hosts";
    testpki::writeFile(hosts, "127.0.0.1 healthy.test silent.test refusing.test\n");
    testpki::writeFile(hosts + ".nsswitch.conf", "hosts: files\n");

    // The limit: every check's own minimum, spread over the jobs, and never
    // less than the longest single one.
    const double slotSeconds = static_cast<double>(count(Kind::Healthy)) * 4 * roundTrip +
                               static_cast<double>(count(Kind::Silent)) * kSilentBound;
    const double limit = std::max(kSilentBound, slotSeconds / kJobs);

    const std::string outputFile = work + "/fleet.jsonl";
    const int inputFd = open(list.c_str(), O_RDONLY | O_CLOEXEC);
    const int outputFd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> argv{
        "unshare", "--map-root-user", "--mount", "sh", "-c",
        "mount --bind \"$0\" /etc/hosts && mount --bind \"$0.nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
        hosts, cli, "--jsonl", "-j", std::to_string(kJobs), "--timeout", fmt("%.0f", kSilentBound), "-i", "-"};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string trust = "SSL_CERT_FILE=" + site->site->files.root;
    std::vector<std::string> envStrings{trust};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("SSL_CERT_FILE=", 0) != 0) envStrings.push_back(*e);
    std::vector<char*> env;
    for (std::string& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    const double peersBefore = ownCpuSeconds();
    const auto start = Clock::now();
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::fprintf(stderr, "bench: cannot start unshare\n");
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(inputFd);
    close(outputFd);
    // Descriptors and threads sampled while the first thousand results come,
    // and while the last thousand do.
    std::vector<double> firstFds, firstThreads, lastFds, lastThreads;
    // The kernel's account of the peak would include this process's own: the
    // program ran in its memory until it executed. The program's own is its
    // VmHWM, which only grows; the last reading is taken.
    long peakKb = 0;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        std::ifstream output(outputFile);
        const long lines = std::count(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>(), '\n');
        const ProcessCounts now = countsOf(pid);
        if (now.peakKb > 0) peakKb = now.peakKb;
        if (now.threads > 0 && (lines < 1000 || lines >= kTargets - 1000)) {
            (lines < 1000 ? firstFds : lastFds).push_back(now.descriptors);
            (lines < 1000 ? firstThreads : lastThreads).push_back(now.threads);
        }
        std::this_thread::sleep_for(100ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double peersCpu = ownCpuSeconds() - peersBefore;
    const double peakMb = static_cast<double>(peakKb) / 1024;

    // --jsonl hands results over as checks end: every target once, named by its
    // line, with the outcome its kind must have.
    std::ifstream output(outputFile);
    int lines = 0;
    int wrong = 0;
    std::vector<int> seen(kTargets, 0);
    for (std::string line; std::getline(output, line); ++lines) {
        try {
            const auto result = nlohmann::json::parse(line);
            const std::string origin = result["origin"].get<std::string>();
            const int index = std::atoi(origin.c_str() + origin.find(':') + 1) - 1;
            if (origin.rfind("stdin:", 0) != 0 || index < 0 || index >= kTargets || seen[index]++ ||
                result["target"] != targets[static_cast<std::size_t>(index)] ||
                result["ok"].get<bool>() != (kinds[static_cast<std::size_t>(index)] == Kind::Healthy))
                ++wrong;
        } catch (const std::exception&) {
            ++wrong;
        }
    }
    const bool orderKept = lines == kTargets && wrong == 0;
    // How many are open at a moment moves with what is in flight; what a leak
    // leaves grows with the results (thousands between the two windows), so the
    // medians of the windows may differ by a few in-flight connections only.
    constexpr double kInFlightSlack = 16;
    const bool sampled = !firstFds.empty() && !lastFds.empty();
    const double fdsFirst = sampled ? median(firstFds) : 0, fdsLast = sampled ? median(lastFds) : 0;
    const double threadsFirst = sampled ? median(firstThreads) : 0, threadsLast = sampled ? median(lastThreads) : 0;
    const bool noGrowth = sampled && fdsLast <= fdsFirst + kInFlightSlack && threadsLast <= threadsFirst + kInFlightSlack;
    const double ratio = seconds / limit;
    addRow("15. Fleet of 10,000 on stdin, -j 256, vs limit",
           fmt("%.1f s vs %.1f s, CPU %.1f s + peers %.1f s, peak %.0f MB, fds %d->%d, threads %d->%d, %d lines, %d wrong",
               seconds, limit, cpu, peersCpu, peakMb, static_cast<int>(fdsFirst), static_cast<int>(fdsLast),
               static_cast<int>(threadsFirst), static_cast<int>(threadsLast), lines, wrong),
           ratio, "<= 1.2, < 100 MB, no growth, all once", ratio <= 1.2 && peakMb < 100 && noGrowth && orderKept);
}

// ---------------------------------------------------------------- processor time per check

// How many checks a processor-time row runs, in one process each.
constexpr int kCpuBatch = 500;

// The first count in "N connections in" of openssl s_time's report, or 0.
long sTimeConnections(const std::string& report) {
    const std::size_t at = report.find(" connections in");
    if (at == std::string::npos) return 0;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(report[start - 1]))) --start;
    return std::atol(report.substr(start, at - start).c_str());
}

// 13, 14. velkor-cli's processor time per check in a batch of 500, from the
// kernel's accounting of the whole process, against the floor program's
// (only what a check cannot avoid, same library, same accounting) and
// against openssl s_time's per full handshake with the same server.
void cpuRows(const std::string& buildDir, const std::string& cli, const std::string& work) {
    const int responderPort = testpeers::freePort();
    const std::string responderUrl = "http://127.0.0.1:" + std::to_string(responderPort) + "/";
    const std::string plainDir = work + "/cpu-plain";
    const std::string ocspDir = work + "/cpu-ocsp";
    mkdir(plainDir.c_str(), 0700);
    mkdir(ocspDir.c_str(), 0700);
    const Site plain = makeSite(plainDir, {});
    const Site named = makeSite(ocspDir, {responderUrl});
    const auto responder = startOcspResponder(named, ocspDir, responderPort);
    testpeers::TlsServer plainServer({testpeers::TlsStack::OpenSsl, plain.files.chain, plain.files.leafKey});
    testpeers::TlsServer namedServer({testpeers::TlsStack::OpenSsl, named.files.chain, named.files.leafKey});
    const std::string floorProgram = buildDir + "/bench/velkor_check_floor";

    struct Case {
        const char* name;
        const Site* site;
        int port;
        bool ocsp;
    } cases[] = {{"no OCSP", &plain, plainServer.port(), false}, {"OCSP", &named, namedServer.port(), true}};
    double sTimeMs = 0;
    for (const Case& c : cases) {
        const std::string list = work + "/cpu-" + std::to_string(c.port) + ".txt";
        {
            std::ofstream out(list);
            for (int i = 0; i < kCpuBatch; ++i) out << "localhost:" << c.port << "\n";
        }
        const std::vector<std::string> trust = {"SSL_CERT_FILE=" + c.site->files.root};
        std::vector<double> ours, floors, ratios;
        for (int round = 0; round < 3; ++round) {
            Run a, b;
            runPair(
                round, [&] { a = run({cli, "--jsonl", "-j", "1", "-i", list}, trust); },
                [&] {
                    std::vector<std::string> argv{floorProgram, "localhost", std::to_string(c.port),
                                                  std::to_string(kCpuBatch)};
                    if (c.ocsp) argv.push_back("--ocsp");
                    b = run(argv, trust);
                });
            const std::size_t good = static_cast<std::size_t>(
                std::count_if(a.output.begin(), a.output.end(), [](char ch) { return ch == '\n'; }));
            if (a.status != 0 || good != kCpuBatch || b.status != 0)
                std::fprintf(stderr, "bench: %s: a check failed (velkor-cli %d, floor %d)\n", c.name, a.status, b.status);
            if (c.ocsp && a.output.find("\"ocspStatus\":\"Good\"") == std::string::npos)
                std::fprintf(stderr, "bench: velkor-cli got no OCSP answer\n");
            ours.push_back(a.cpuSeconds * 1000 / kCpuBatch);
            floors.push_back(b.cpuSeconds * 1000 / kCpuBatch);
            ratios.push_back(ours.back() / floors.back());
        }
        double ratio = median(ratios);
        addRow(std::string("13. CPU per check vs the floor, ") + c.name,
               fmt("%.2f ms vs %.2f ms", median(ours), median(floors)), ratio, "<= 1.2", ratio <= 1.2);

        if (!c.ocsp) {
            // Full handshakes, as many as three seconds allow, three times.
            std::vector<double> perHandshake;
            for (int round = 0; round < 3; ++round) {
                const Run r = run({"openssl", "s_time", "-connect", "localhost:" + std::to_string(c.port), "-new",
                                   "-time", "3"});
                const long handshakes = sTimeConnections(r.output);
                if (handshakes <= 0) {
                    std::fprintf(stderr, "bench: openssl s_time made no connection\n");
                    return;
                }
                perHandshake.push_back(r.cpuSeconds * 1000 / static_cast<double>(handshakes));
            }
            sTimeMs = median(perHandshake);
        }
        const double goal = c.ocsp ? 2.0 : 1.5;
        ratio = median(ours) / sTimeMs;
        addRow(std::string("14. CPU per check vs s_time per handshake, ") + c.name,
               fmt("%.2f ms vs %.2f ms", median(ours), sTimeMs), ratio, fmt("<= %.1f", goal), ratio <= goal);
    }
}


// ---------------------------------------------------------------- the exporter

// User and system time a running process has used, from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Scrapes one URL again and again over one kept-alive connection, as Prometheus does.
class Scraper {
public:
    Scraper() : m_curl(curl_easy_init()) {
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* body) {
            static_cast<std::string*>(body)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
        m_headers = curl_slist_append(nullptr, "X-Prometheus-Scrape-Timeout-Seconds: 10");
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    }
    ~Scraper() {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    /// The body of a 200 answer, or empty.
    const std::string& get(const std::string& url) {
        m_body.clear();
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(m_curl) != CURLE_OK ||
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            m_body.clear();
        return m_body;
    }

private:
    CURL* m_curl;
    curl_slist* m_headers = nullptr;
    std::string m_body;
};

// velkor-cli --serve on an ephemeral port, with `modules` as its configuration.
struct VelkorExporter {
    VelkorExporter(const std::string& cli, const std::string& dir, const std::string& modules) {
        testpki::writeFile(dir + "/exporter.yml", modules);
        process = std::make_unique<testpeers::ChildProcess>(
            std::vector<std::string>{cli, "--serve", "127.0.0.1:0", "--config", dir + "/exporter.yml", "--no-cache"});
        const std::string marker = "serving on http://127.0.0.1:";
        if (!process->waitForOutput(marker)) {
            std::fprintf(stderr, "bench: the exporter did not start: %s\n", process->output().c_str());
            std::exit(1);
        }
        const std::string output = process->output();
        port = std::atoi(output.c_str() + output.find(marker) + marker.size());
    }
    std::string probe(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/probe?module=tls&target=" + target;
    }
    std::unique_ptr<testpeers::ChildProcess> process;
    int port = 0;
};

// 20. The exporter's processor time per probe against Debian's
// prometheus-blackbox-exporter: the same TLS server, the same module (a TLS
// connection verified against the same root, no revocation), each probe
// asked in turn over one kept-alive connection, each process's own time.
void exporterCpuRow(const std::string& cli, const std::string& work) {
    constexpr int kProbes = 500;
    const std::string dir = work + "/exporter-cpu";
    mkdir(dir.c_str(), 0700);
    const Site site = makeSite(dir, {});
    testpeers::TlsServer server({testpeers::TlsStack::OpenSsl, site.files.chain, site.files.leafKey});
    const std::string target = "localhost:" + std::to_string(server.port());

    setenv("SSL_CERT_FILE", site.files.root.c_str(), 1);
    const VelkorExporter ours(cli, dir, "modules:\n  tls:\n    revocation: false\n");
    testpki::writeFile(dir + "/blackbox.yml", "modules:\n  tls:\n    prober: tcp\n    timeout: 10s\n    tcp:\n"
                                               "      tls: true\n      tls_config:\n        ca_file: " +
                                                   site.files.root + "\n");
    const int blackboxPort = testpeers::freePort();
    testpeers::ChildProcess blackbox({"prometheus-blackbox-exporter", "--config.file=" + dir + "/blackbox.yml",
                                      "--web.listen-address=127.0.0.1:" + std::to_string(blackboxPort),
                                      "--log.level=warn"});
    if (!testpeers::waitUntilAccepting(blackboxPort)) {
        std::fprintf(stderr, "bench: prometheus-blackbox-exporter did not start: %s\n", blackbox.output().c_str());
        return;
    }
    const std::string theirUrl = "http://127.0.0.1:" + std::to_string(blackboxPort) + "/probe?module=tls&target=" + target;
    Scraper scraper;
    // One probe each first: both have loaded what they load once.
    if (scraper.get(ours.probe(target)).find("\nvelkor_probe_success 1\n") == std::string::npos ||
        scraper.get(theirUrl).find("\nprobe_success 1\n") == std::string::npos) {
        std::fprintf(stderr, "bench: a first probe did not succeed\n");
        return;
    }
    std::vector<double> oursMs, theirsMs, ratios;
    for (int round = 0; round < 5; ++round) {
        double a = 0, b = 0;
        bool failed = false;
        const auto measure = [&](pid_t pid, const std::string& url, const char* success) {
            const double before = processCpuSeconds(pid);
            for (int i = 0; i < kProbes; ++i)
                failed = failed || scraper.get(url).find(success) == std::string::npos;
            return (processCpuSeconds(pid) - before) * 1000 / kProbes;
        };
        runPair(
            round, [&] { a = measure(ours.process->pid(), ours.probe(target), "\nvelkor_probe_success 1\n"); },
            [&] { b = measure(blackbox.pid(), theirUrl, "\nprobe_success 1\n"); });
        if (failed) std::fprintf(stderr, "bench: row 20: a probe failed\n");
        oursMs.push_back(a);
        theirsMs.push_back(b);
        ratios.push_back(a / b);
    }
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", (work + "/none.pem").c_str(), 1);
    const double ratio = median(ratios);
    addRow("20. Exporter CPU per probe vs blackbox_exporter", fmt("%.2f ms vs %.2f ms", median(oursMs), median(theirsMs)),
           ratio, "<= 0.5", ratio <= 0.5);
}

// 21. Each probe's time while 100 scrapes run at once, behind a network of
// 25 ms each way: TLS 1.3 and the server certificate's OCSP query take 4
// round trips at least; the 99th percentile against that minimum.
void exporterConcurrencyRow(const std::string& cli, const std::string& work) {
    constexpr auto kOneWay = 25ms;
    constexpr int kScrapers = 100;
    constexpr int kProbesEach = 10;
    constexpr int kMinimumRoundTrips = 4;
    const double minimum = kMinimumRoundTrips * 2 * std::chrono::duration<double>(kOneWay).count();
    const auto site = delayedSite(work + "/exporter-p99", kOneWay, false, false);
    setenv("SSL_CERT_FILE", site->site->files.root.c_str(), 1);
    const VelkorExporter exporter(cli, work + "/exporter-p99", "modules:\n  tls:\n    revocation: false\n");
    setenv("SSL_CERT_FILE", (work + "/none.pem").c_str(), 1);
    const std::string url = exporter.probe(site->target);

    std::mutex mutex;
    std::vector<double> seconds;
    std::atomic<int> failed{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < kScrapers; ++i)
        scrapers.emplace_back([&] {
            Scraper scraper;
            for (int probe = 0; probe < kProbesEach; ++probe) {
                const auto start = Clock::now();
                const bool good = scraper.get(url).find("\nvelkor_probe_success 1\n") != std::string::npos;
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                if (!good) ++failed;
                std::lock_guard<std::mutex> lock(mutex);
                seconds.push_back(took);
            }
        });
    for (std::thread& scraper : scrapers) scraper.join();
    std::sort(seconds.begin(), seconds.end());
    const double p99 = seconds[seconds.size() * 99 / 100];
    const double ratio = p99 / minimum;
    addRow("21. Probe time, 100 concurrent scrapes: p99 vs minimum",
           fmt("%.0f ms vs %.0f ms (median %.0f ms, %d of %zu failed)", p99 * 1000, minimum * 1000,
               seconds[seconds.size() / 2] * 1000, failed.load(), seconds.size()),
           ratio, "<= 1.2", ratio <= 1.2 && failed == 0);
}

}  // namespace

// 17. A check whose first path fails (the intermediate under an expired root
// sent first: the path search finds the one under a valid root) against one
// whose first path holds, the same certificates sent in the other order.
void pathSearchRow(const std::string& cli, const std::string& work) {
    const testpki::PathChain chain = testpki::crossSignedChain(testpki::FirstRootFault::Expired);
    const std::vector<const X509*> holdsFirst = {chain.sent[0], chain.sent[2], chain.sent[1]};
    testpki::writeChainPem(work + "/paths-fails-first.pem", chain.sent);
    testpki::writeChainPem(work + "/paths-holds-first.pem", holdsFirst);
    testpki::writeKeyPem(work + "/paths-leaf.key", chain.leaf->key.get());
    testpki::writeChainPem(work + "/paths-roots.pem", chain.anchors);
    testpeers::TlsServer failsFirst({testpeers::TlsStack::OpenSsl, work + "/paths-fails-first.pem", work + "/paths-leaf.key"});
    testpeers::TlsServer holdsFirstServer(
        {testpeers::TlsStack::OpenSsl, work + "/paths-holds-first.pem", work + "/paths-leaf.key"});
    const auto check = [&](int port) {
        return run({cli, "--no-revocation", "--ca-file", work + "/paths-roots.pem", "--at",
                    std::to_string(testpki::kPathsNow), "--json", "127.0.0.1:" + std::to_string(port)});
    };
    std::vector<double> searched, direct;
    for (int round = 0; round < kSingleCheckRounds; ++round) {
        Run a, b;
        runPair(round, [&] { a = check(failsFirst.port()); }, [&] { b = check(holdsFirstServer.port()); });
        if (a.status != 0 || b.status != 0) std::fprintf(stderr, "bench: row 17: a check failed\n");
        searched.push_back(a.seconds);
        direct.push_back(b.seconds);
    }
    const double ratio = median(ratiosOf(searched, direct));
    addRow("17. Check whose first path fails vs one whose first path holds",
           fmt("%.1f ms vs %.1f ms", median(searched) * 1000, median(direct) * 1000), ratio, "<= 1.5", ratio <= 1.5);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velkor_bench_table BUILD_DIR [ROW...]   (rows 1 to 18, 20 and 21; all by default)\n");
        return 2;
    }
    const std::string buildDir = argv[1];
    const std::string cli = buildDir + "/velkor-cli";
    std::vector<int> only;
    for (int i = 2; i < argc; ++i) only.push_back(std::atoi(argv[i]));
    const auto wanted = [&only](int row) { return only.empty() || std::find(only.begin(), only.end(), row) != only.end(); };
    signal(SIGPIPE, SIG_IGN);
    testpki::TempDir work;
    // Only what a row puts into SSL_CERT_FILE is trusted; the machine's store plays no part.
    setenv("SSL_CERT_DIR", work.path().c_str(), 1);
    testpki::writeFile(work.file("none.pem"), "");
    setenv("SSL_CERT_FILE", work.file("none.pem").c_str(), 1);
    // The window remembers the hosts it checked: here, not in the user's folder.
    setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);

    std::fprintf(stderr, "Measuring (each row the median of several rounds):\n");
    if (wanted(1)) extractionRow();
    if (wanted(2) || wanted(3) || wanted(7)) singleCheckRows(cli, work.path());
    if (wanted(4)) roundTripRows(cli, work.path());
    if (wanted(5)) batchRows(cli, work.path());
    if (wanted(6)) desktopRows(buildDir, cli, work.path());
    if (wanted(8)) fileRow(cli, work.path());
    if (wanted(9)) largeCrlRow(cli, work.path());
    if (wanted(10)) sharedCrlBatchRow(cli, work.path());
    if (wanted(11)) starttlsRow(cli, work.path());
    if (wanted(12)) deadAddressRow(cli, work.path());
    if (wanted(13) || wanted(14)) cpuRows(buildDir, cli, work.path());
    if (wanted(15)) fleetRow(cli, work.path());
    if (wanted(16)) windowFileRow(buildDir, cli, work.path());
    if (wanted(17)) pathSearchRow(cli, work.path());
    if (wanted(18)) sharedLargeCrlMemoryRow(cli, work.path());
    if (wanted(20)) exporterCpuRow(cli, work.path());
    if (wanted(21)) exporterConcurrencyRow(cli, work.path());

    std::printf("| Measure | Measured | Ratio | Goal | Met |\n|---|---|---|---|---|\n");
    for (const Row& row : g_rows)
        std::printf("| %s | %s | %.2f | %s | %s |\n", row.what.c_str(), row.measured.c_str(), row.ratio,
                    row.goal.c_str(), row.met ? "yes" : "**no**");
    return 0;
}
