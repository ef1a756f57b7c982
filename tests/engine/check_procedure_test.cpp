// checkCertificate against real TLS servers (OpenSSL and GnuTLS) and against
// peers that misbehave on purpose, all on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "concurrent_servers.h"
#include "log_capture.h"
#include "net/network_wait.h"
#include "scoped_env.h"
#include "ssl_checker_access.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::ScriptedServer;
using testpeers::TlsServer;
using testpeers::TlsServerOptions;
using testpeers::TlsStack;
using testpeers::TlsVersion;

// rfind with a start position of 0 can only match at index 0, so this is true exactly when text
// begins with prefix; an empty prefix matches every text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Linear scan that stops at the first entry with the prefix; an empty list gives false.
bool hasEntryStartingWith(const std::vector<std::string>& entries, const std::string& prefix) {
    for (const std::string& entry : entries)
        if (startsWith(entry, prefix)) return true;
    return false;
}

// Where a test's root certificate is made a trust anchor.
enum class TrustVia { Nothing, CertFileVariable, HashedDirectory };

// Writes `root` into <dir>/CACERT_CONTENT under its subject-hash name.
void writeHashedTrustDirectory(const std::string& dir, const X509* root) {
    // The same folder name the parameterised test later hands to setTrustDirectory, and that
    // SystemErrors points SSL_CERT_DIR at.
    const std::string trustDir = dir + "/CACERT_CONTENT";
    // mkdir fails if the folder already exists, so this helper can run only once per dir; an
    // ASSERT here returns from this helper alone, and the caller goes on.
    ASSERT_EQ(mkdir(trustDir.c_str(), 0700), 0);
    char name[32];
    // The file name is the root's subject-name hash as eight hex digits plus ".0", the first slot
    // of OpenSSL's hashed-directory layout, so a lookup by issuer name finds the root; 32 bytes
    // leaves room for a wider hash. The cast only lets the const root reach the hash function.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(const_cast<X509*>(root)));
    testpki::writeCertPem(trustDir + "/" + name, root);
}

// A served chain: its files, its certificates in served order, and the root.
struct ServedPki {
    // Every file of this chain is written inside this directory, so the paths in files stay valid
    // while this object lives.
    testpki::TempDir dir;
    testpki::PkiFiles files;
    // Each is an X509_dup copy, so they outlive the TestPki that made them and can be compared
    // with what the checker returns.
    std::vector<X509Ptr> served;  // copies, leaf first
    // Kept apart from served; the tests write it wherever a case's trust should come from.
    X509Ptr root;

    // The file the TLS server presents, leaf first.
    std::string chainFile() const { return files.chain; }
};

// The TestPki built here goes out of scope on return, so every certificate the tests need later is
// duplicated into the returned object first.
std::unique_ptr<ServedPki> makeServedPki(const testpki::PkiProfile& profile) {
    auto pki = std::make_unique<ServedPki>();
    const testpki::TestPki made = testpki::makeTestPki(profile);
    pki->files = made.writeFiles(pki->dir.path());
    // The const_cast only fits X509_dup's signature; the source is read, not changed.
    for (const X509* cert : made.servedChain()) pki->served.emplace_back(X509_dup(const_cast<X509*>(cert)));
    pki->root.reset(X509_dup(made.root.cert.get()));
    return pki;
}

// One EC P-256 certificate issued with a null issuer, that is, signed by its own key, so it is at
// once the whole served chain and its own root.
std::unique_ptr<ServedPki> makeSelfSignedPki() {
    auto pki = std::make_unique<ServedPki>();
    testpki::CertProfile profile;
    profile.subject = testpki::dn({{"O", "Velkor Test"}, {"CN", "self-signed.test"}});
    profile.sans = {testpki::San::dns("self-signed.test")};
    const testpki::Issued self = testpki::issue(profile, testpki::KeyType::EcP256, nullptr, 300);
    pki->files.chain = pki->dir.file("self.pem");
    pki->files.leafKey = pki->dir.file("self.key");
    // The root path is the chain file itself, so a case that trusted it would name the same file
    // the server serves.
    pki->files.root = pki->files.chain;
    testpki::writeCertPem(pki->files.chain, self.cert.get());
    testpki::writeKeyPem(pki->files.leafKey, self.key.get());
    pki->served.emplace_back(X509_dup(self.cert.get()));
    // served and root hold two separate copies of one certificate, which makes served.size() 1 for
    // the self-signed cases.
    pki->root.reset(X509_dup(self.cert.get()));
    return pki;
}

// One row of the ServedChains table: how the chain is built, how the server speaks, where trust
// comes from and what the check must report.
struct ChainCase {
    const char* name;
    TlsStack stack;
    TlsVersion version;
    testpki::KeyType leafKey;
    int intermediates;  // -1: a self-signed certificate alone
    // Read twice: it selects the file SSL_CERT_FILE names and whether a hashed trust folder is
    // written.
    TrustVia trust;
    std::string leafName;  // the certificate's name; the check always asks for 127.0.0.1
    // Compared with chain.isTrusted and with the single "trusted"/"not trusted" log line.
    bool expectTrusted;
    // Must appear after "Protocol version: " in the last trace entry.
    const char* expectProtocol;
    // Copied into TrustSettings.maxDepth; with the default 4, the five-intermediate row must come
    // out untrusted, while the eight-intermediate row raises it to 8.
    int maxDepth = 4;  // the most intermediates the check allows
};

// Lets gtest print a failing parameter by its case name instead of a byte dump of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ServedChains : public ::testing::TestWithParam<ChainCase> {};

// Trust comes only from where the case puts the root: the default file is
// redirected to an empty one so that the machine's own store plays no part.
TEST_P(ServedChains, RecordsVerdictHandlesAndTrace) {
    const ChainCase& c = GetParam();
    std::unique_ptr<ServedPki> pki;
    // A negative count picks the self-signed PKI; otherwise the leaf's CN and single DNS SAN both
    // carry leafName.
    if (c.intermediates < 0) {
        pki = makeSelfSignedPki();
    } else {
        testpki::PkiProfile profile;
        profile.leafKey = c.leafKey;
        profile.intermediates = c.intermediates;
        profile.leafCommonName = c.leafName;
        profile.leafSans = {testpki::San::dns(c.leafName)};
        pki = makeServedPki(profile);
    }
    // An empty anchor file: cases without CertFileVariable point SSL_CERT_FILE here, so the
    // default system file never supplies an anchor.
    const std::string emptyFile = pki->dir.file("empty.pem");
    testpki::writeFile(emptyFile, "");
    ScopedEnv certFile("SSL_CERT_FILE", c.trust == TrustVia::CertFileVariable ? pki->files.root : emptyFile);
    // SSL_CERT_DIR is redirected to the temporary dir as well, so the system directory is not
    // consulted.
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.path());
    if (c.trust == TrustVia::HashedDirectory) writeHashedTrustDirectory(pki->dir.path(), pki->root.get());

    TlsServer server({c.stack, pki->chainFile(), pki->files.leafKey, c.version});
    SSLChecker checker;
    // For cases other than HashedDirectory this folder does not exist; TrustDirectory shows a
    // missing folder is simply not mentioned.
    checker.setTrustDirectory(pki->dir.path() + "/CACERT_CONTENT");
    TrustSettings trust;
    trust.maxDepth = c.maxDepth;
    checker.setTrustSettings(trust);
    // Started before the check so that every line the check logs is counted below.
    LogCapture log;
    CertificateChain chain;
    // ASSERT, because the indexing below assumes a recorded chain; the server's output is printed
    // to explain a failure.
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain)) << server.output();

    // Records, handles and served copies must line up one-to-one in served order, leaf at index 0.
    const std::size_t n = pki->served.size();
    EXPECT_TRUE(chain.hasChain);
    EXPECT_EQ(chain.isTrusted, c.expectTrusted);
    ASSERT_EQ(chain.certificates.size(), n);
    ASSERT_EQ(checker.certificateHandles().size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(checker.certificateHandles()[i]);
        // X509_cmp returns 0 only for equal certificates, so handle i must be the i-th certificate
        // the server sent.
        EXPECT_EQ(X509_cmp(checker.certificateHandles()[i].get(), pki->served[i].get()), 0)
            << "certificate " << i;
        // Record i describes the same certificate as handle i.
        EXPECT_EQ(chain.certificates[i].subject,
                  SSLChecker::x509NameToString(X509_get_subject_name(pki->served[i].get())));
        // The expected serial comes from the same public extractor applied to the served copy, so
        // both sides format it the same way.
        EXPECT_EQ(chain.certificates[i].serialNumber,
                  SSLChecker::extractCertificateInfo(pki->served[i].get()).serialNumber);
        // A copy, not the library's object of the connection that is gone.
        EXPECT_NE(checker.certificateHandles()[i].get(), pki->served[i].get());
        // Numbering is 1-based: with n = 2 the log must hold "Processing certificate 1 of 2" and
        // "2 of 2", each once.
        EXPECT_EQ(log.count("SSLChecker: Processing certificate " + std::to_string(i + 1) + " of " +
                            std::to_string(n)),
                  1u);
    }
    // The verdict is logged exactly once per check, worded by expectTrusted.
    EXPECT_EQ(log.count(std::string("SSLChecker: Certificate chain is ") +
                        (c.expectTrusted ? "trusted" : "not trusted")),
              1u);
    // No OCSP responder is named: a lone certificate has no issuer to ask about, a chain asks and fails.
    EXPECT_EQ(log.count("SSLChecker: No issuer certificate available for OCSP check"), n == 1 ? 1u : 0u);
    EXPECT_EQ(log.count("SSLChecker: OCSP check failed or not available"), n == 1 ? 0u : 1u);
    // The leaf is never marked OCSP-checked and carries no responder URL, whatever n is.
    EXPECT_FALSE(chain.certificates[0].ocspChecked);
    EXPECT_TRUE(chain.certificates[0].ocspResponderUrl.empty());

    // A reference into the checker; it stays valid only while the checker lives and until its next
    // check.
    const std::vector<std::string>& trace = checker.sslTrace();
    ASSERT_FALSE(trace.empty());
    // Retries and failures are traced with this prefix (see HandshakeFailures), so a clean
    // handshake must have none.
    EXPECT_FALSE(hasEntryStartingWith(trace, "SSL error: ")) << "a retry or failure was recorded";
    EXPECT_TRUE(hasEntryStartingWith(trace, "SSL handshake started"));
    // State names as the client's TLS library reports them; the client hello entry shows the state
    // callback was active from the start.
    EXPECT_TRUE(hasEntryStartingWith(trace, "SSL state: SSLv3/TLS write client hello"));
    // The completion entry must be the last one, with exactly three lines; e.g. "SSL handshake
    // completed\nProtocol version: TLSv1.3\nCipher suite: " followed by a non-empty cipher name
    // and no further newline.
    const std::string& completed = trace.back();
    const std::string head =
        std::string("SSL handshake completed\nProtocol version: ") + c.expectProtocol + "\nCipher suite: ";
    EXPECT_TRUE(startsWith(completed, head)) << completed;
    EXPECT_GT(completed.size(), head.size());
    EXPECT_EQ(completed.find('\n', head.size()), std::string::npos);
}

// The mismatch rows are trusted although their leaf names elsewhere.test, so isTrusted judges the
// chain alone; the Default version row expects TLSv1.3, and the unknown-root row serves a full
// chain with no anchor anywhere. Case names become test-name suffixes, so they must stay letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Peers, ServedChains,
    ::testing::Values(
        ChainCase{"OpenSslTls13TrustedByCertFile", TlsStack::OpenSsl, TlsVersion::Tls13Only,
                  testpki::KeyType::EcP256, 1, TrustVia::CertFileVariable, "127.0.0.1", true, "TLSv1.3"},
        ChainCase{"GnuTlsTls12RsaTrustedByHashedDirectory", TlsStack::GnuTls, TlsVersion::Tls12Only,
                  testpki::KeyType::Rsa2048, 1, TrustVia::HashedDirectory, "127.0.0.1", true, "TLSv1.2"},
        ChainCase{"OpenSslTls12HostNameMismatchStillTrusted", TlsStack::OpenSsl, TlsVersion::Tls12Only,
                  testpki::KeyType::Rsa2048, 1, TrustVia::HashedDirectory, "elsewhere.test", true, "TLSv1.2"},
        ChainCase{"GnuTlsTls13HostNameMismatchStillTrusted", TlsStack::GnuTls, TlsVersion::Tls13Only,
                  testpki::KeyType::EcP256, 2, TrustVia::CertFileVariable, "elsewhere.test", true, "TLSv1.3"},
        ChainCase{"OpenSslSelfSignedUntrusted", TlsStack::OpenSsl, TlsVersion::Default,
                  testpki::KeyType::EcP256, -1, TrustVia::Nothing, "", false, "TLSv1.3"},
        ChainCase{"GnuTlsSelfSignedUntrusted", TlsStack::GnuTls, TlsVersion::Tls12Only,
                  testpki::KeyType::EcP256, -1, TrustVia::Nothing, "", false, "TLSv1.2"},
        ChainCase{"OpenSslUnknownRootUntrusted", TlsStack::OpenSsl, TlsVersion::Tls13Only,
                  testpki::KeyType::EcP256, 1, TrustVia::Nothing, "127.0.0.1", false, "TLSv1.3"},
        ChainCase{"OpenSslFourIntermediatesTrusted", TlsStack::OpenSsl, TlsVersion::Tls13Only,
                  testpki::KeyType::EcP256, 4, TrustVia::CertFileVariable, "127.0.0.1", true, "TLSv1.3"},
        // Four intermediates at most by default; a check may allow more.
        ChainCase{"OpenSslFiveIntermediatesBeyondTheDefaultDepth", TlsStack::OpenSsl, TlsVersion::Tls13Only,
                  testpki::KeyType::EcP256, 5, TrustVia::CertFileVariable, "127.0.0.1", false, "TLSv1.3"},
        ChainCase{"GnuTlsEightIntermediatesTrustedWithinDepthEight", TlsStack::GnuTls, TlsVersion::Tls12Only,
                  testpki::KeyType::EcP256, 8, TrustVia::HashedDirectory, "127.0.0.1", true, "TLSv1.2", 8}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the program's trust directory

// Trust comes from the program's data directory, never from where it was
// started; and nothing in that directory but regular files is read.
TEST(TrustDirectory, IsBesideTheProgramAndReadsOnlyRegularFiles) {
    // readlink does not NUL-terminate, so only n bytes are used, and a failed call (n = -1) is
    // clamped to an empty path. E.g. /opt/x/bin/tests gives
    // /opt/x/bin/../share/<program>/CACERT_CONTENT.
    const std::string expected = [] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string program(path, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return program.substr(0, program.rfind('/')) + "/../share/velkor/CACERT_CONTENT";
    }();
    // A freshly built checker, with no setter called, must already point at that program-relative
    // folder.
    EXPECT_EQ(SSLChecker().trustDirectory(), expected);

    std::unique_ptr<ServedPki> pki = makeServedPki({});
    testpki::writeFile(pki->dir.file("empty.pem"), "");
    // As in ServedChains, both environment variables are kept off the system store, so only the
    // folders under test can supply the root.
    ScopedEnv certFile("SSL_CERT_FILE", pki->dir.file("empty.pem"));
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.path());
    TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});

    // A CACERT_CONTENT planted in the working directory adds nothing.
    writeHashedTrustDirectory(pki->dir.path(), pki->root.get());
    {
        ScopedWorkingDirectory cwd(pki->dir.path());
        SSLChecker checker;
        CertificateChain chain;
        ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
        // Untrusted: the checker's own folder is still the program-relative one, not the one in
        // the working directory.
        EXPECT_FALSE(chain.isTrusted);
    }

    // In the program's directory, a FIFO under a hashed name beside the root
    // neither hangs the check nor keeps the root from counting.
    const std::string trustDir = pki->dir.path() + "/CACERT_CONTENT";
    char fifoName[32];
    // The ".1" suffix is the next slot for the same subject hash, so a lookup for the root's
    // issuer can reach this FIFO; opening a FIFO for reading waits for a writer, which is why the
    // check runs asynchronously below.
    std::snprintf(fifoName, sizeof fifoName, "%08lx.1", X509_subject_name_hash(pki->root.get()));
    ASSERT_EQ(mkfifo((trustDir + "/" + fifoName).c_str(), 0600), 0);
    // A directory under a hash-shaped name: one more entry that is not a regular file.
    ASSERT_EQ(mkdir((trustDir + "/abcdef01.0").c_str(), 0700), 0);
    SSLChecker checker;
    checker.setTrustDirectory(trustDir);
    // Running on another thread turns a hang into a timed failure at the wait below instead of a
    // stuck test.
    auto running = std::async(std::launch::async, [&] {
        CertificateChain chain;
        return checker.checkCertificate("127.0.0.1", server.port(), chain) && chain.isTrusted;
    });
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "a FIFO in the trust directory blocked the check";
    // Trusted, so the root's ".0" file was still read next to the FIFO and the directory.
    EXPECT_TRUE(running.get());
}

// Whatever a user copies into the program's folder, under any name, PEM or
// DER, is read; the diagnosis and the debug log say which files gave what.
TEST(TrustDirectory, ReadsPemAndDerUnderAnyNameAndSaysWhich) {
    // Two roots go into one folder: the chain's root as PEM and the self-signed certificate as
    // DER, so each server can only be trusted by its own file.
    std::unique_ptr<ServedPki> chained = makeServedPki({});
    std::unique_ptr<ServedPki> self = makeSelfSignedPki();
    testpki::writeFile(chained->dir.file("empty.pem"), "");
    ScopedEnv certFile("SSL_CERT_FILE", chained->dir.file("empty.pem"));
    // SSL_CERT_DIR names a file, not a folder, so no system directory can be searched.
    ScopedEnv certDir("SSL_CERT_DIR", chained->dir.file("empty.pem"));
    const std::string folder = chained->dir.file("CACERT_CONTENT");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    testpki::writeCertPem(folder + "/root.crt", chained->root.get());
    // The name has a space and a .der ending: the folder is read whatever the names are.
    testpki::writeFile(folder + "/self signed.der", testpki::toDerString(self->root.get()));
    // A file with no certificate, which must still be listed with "(no certificate)".
    testpki::writeFile(folder + "/notes.txt", "Copied from the intranet.\n");

    // The expected listing names the files in sorted order, each with its format and certificate
    // count.
    const std::string read = "Program's CA folder: " + folder +
                             ": notes.txt (no certificate), root.crt (PEM, 1 certificate), self signed.der (DER, 1 certificate)";
    LogCapture log;
    // Each server is checked with a fresh checker under the same LogCapture, so the count below
    // covers both checks.
    for (ServedPki* pki : {chained.get(), self.get()}) {
        TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});
        SSLChecker checker;
        checker.setTrustDirectory(folder);
        CertificateChain chain;
        ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain)) << server.output();
        EXPECT_TRUE(chain.isTrusted) << diagnosisText(checker.diagnosis());
        // The listing must appear in the diagnosis as a whole line ending in a newline.
        EXPECT_NE(diagnosisText(checker.diagnosis()).find(read + "\n"), std::string::npos)
            << diagnosisText(checker.diagnosis());
    }
    // substr drops the "Program's CA folder: " prefix; one log line over two checkers means the
    // folder was read once and shared, not once per checker.
    EXPECT_EQ(log.count("TrustStore: the program's CA folder " + read.substr(read.find(folder))), 1u);

    // A folder that holds nothing is not mentioned.
    SSLChecker checker;
    // A folder that does not exist: the check still succeeds but, with the environment empty,
    // nothing is trusted.
    checker.setTrustDirectory(chained->dir.file("missing"));
    TlsServer server({TlsStack::OpenSsl, chained->chainFile(), chained->files.leafKey});
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_FALSE(chain.isTrusted);
    EXPECT_EQ(diagnosisText(checker.diagnosis()).find("CA folder"), std::string::npos);
}

// The trust store is loaded once for all checks, and again when its file changes.
TEST(TrustStore, FollowsItsFiles) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    const std::string anchors = pki->dir.file("anchors.pem");
    ScopedEnv certFile("SSL_CERT_FILE", anchors);
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.path());
    TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});
    // A new checker each call, so any memory of the anchors outlives a single checker; only the
    // file's content changes between calls.
    const auto trustedNow = [&] {
        SSLChecker checker;
        CertificateChain chain;
        EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
        return chain.isTrusted;
    };
    // anchors.pem does not exist until here, though SSL_CERT_FILE already names it.
    testpki::writeCertPem(anchors, pki->root.get());
    EXPECT_TRUE(trustedNow());
    EXPECT_TRUE(trustedNow());
    // Emptying the file must drop the anchor at the next check: the kept store is not used once
    // its file changes.
    testpki::writeFile(anchors, "");
    EXPECT_FALSE(trustedNow());
    testpki::writeCertPem(anchors, pki->root.get());
    // Writing the root back must restore trust, so the reload works in both directions.
    EXPECT_TRUE(trustedNow());
}

// Checks on many threads at once share one TLS context: each still sees only
// its own connection, in its verdict and in its handshake trace.
TEST(TrustStore, ChecksOnManyThreadsEachKeepTheirOwnTrace) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    ScopedEnv certFile("SSL_CERT_FILE", pki->files.root);
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.path());
    // A server that accepts many handshakes at once, so the checks below really overlap.
    testpeers::ConcurrentTlsServer server(pki->chainFile(), pki->files.leafKey);
    constexpr int kThreads = 6;
    // 6 threads times 4 checks give 24 handshakes in all.
    constexpr int kChecksEach = 4;
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int t = 0; t < kThreads; ++t)
        runs.push_back(std::async(std::launch::async, [&server] {
            // Problems are collected as text and returned, so the main thread reports all of them
            // in one comparison.
            std::vector<std::string> problems;
            SSLChecker checker;
            for (int i = 0; i < kChecksEach; ++i) {
                CertificateChain chain;
                if (!checker.checkCertificate("127.0.0.1", server.port(), chain) || !chain.isTrusted)
                    problems.push_back("a check failed or was not trusted");
                const std::vector<std::string>& trace = checker.sslTrace();
                const auto completed = std::count_if(trace.begin(), trace.end(), [](const std::string& entry) {
                    return startsWith(entry, "SSL handshake completed");
                });
                // Exactly one completion per trace: a second would be an entry left from the
                // previous check or taken from another thread's connection.
                if (completed != 1) problems.push_back("the trace holds " + std::to_string(completed) + " handshakes");
            }
            return problems;
        }));
    // Comparing with an empty vector prints every collected problem of a failing thread.
    for (auto& run : runs) EXPECT_EQ(run.get(), std::vector<std::string>{});
}

// UndefinedBehaviorSanitizer checks a type by reading its object through a
// pipe, which a process without descriptors cannot open: it then reports any
// exception as a bad object. These tests run in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_DESCRIPTORS_UNDER_SANITIZERS() \
    GTEST_SKIP() << "the sanitizers' type checks need descriptors of their own"
#else
// Expands to a no-op expression, so the call site's trailing semicolon still compiles.
#define SKIP_WITHOUT_DESCRIPTORS_UNDER_SANITIZERS() (void)0
#endif

// Takes every file descriptor the process may still open but `spare`, and
// gives them back (and the old limit) on destruction.
class DescriptorsTaken {
public:
    // Saves the limit, lowers the soft limit, opens /dev/null until open fails, then closes the
    // last `spare` descriptors; e.g. spare 2 leaves exactly two free descriptor numbers under the
    // lowered limit.
    explicit DescriptorsTaken(int spare) {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // A low limit keeps filling it cheap.
        rlimit low = m_saved;
        // Lowered to at most 256, never raised above the current soft limit.
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        // O_CLOEXEC keeps these descriptors out of any program started while they are held.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_taken.push_back(fd);
        // Stops early if fewer were taken than `spare`, so a large spare only frees everything.
        for (int i = 0; i < spare && !m_taken.empty(); ++i) {
            close(m_taken.back());
            m_taken.pop_back();
        }
    }
    // All taken descriptors are closed before the saved limit is restored.
    ~DescriptorsTaken() {
        for (const int fd : m_taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    // Copies are deleted because a copy would close the same descriptors a second time.
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    // The limit in force before construction, put back by the destructor.
    rlimit m_saved{};
    // Every descriptor this object holds open and must close.
    std::vector<int> m_taken;
};

// The trust anchors live in a hashed directory, read while verifying. When
// the process has no descriptor left to read it with, the check fails with
// that reason: it never says "not trusted" about a trusted server.
TEST(SystemErrors, AreNeverATrustVerdict) {
    // Under sanitizers this returns from the test before any descriptor is taken.
    SKIP_WITHOUT_DESCRIPTORS_UNDER_SANITIZERS();
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    testpki::writeFile(pki->dir.file("empty.pem"), "");
    writeHashedTrustDirectory(pki->dir.path(), pki->root.get());
    // The root is reachable only by hashed lookup in SSL_CERT_DIR during verification; the file is
    // empty and the program's folder is a missing path.
    ScopedEnv certFile("SSL_CERT_FILE", pki->dir.file("empty.pem"));
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.path() + "/CACERT_CONTENT");
    TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});
    SSLChecker checker;
    checker.setTrustDirectory(pki->dir.file("none"));
    CertificateChain chain;
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    // Baseline: with descriptors to spare the server is trusted, so any later untrusted result
    // would be a false verdict.
    ASSERT_TRUE(chain.isTrusted);

    int failedWhileVerifying = 0;
    // Seven attempts, 0 to 6 free descriptors: too few fail early, and some count fails only when
    // the hashed file is opened during verification.
    for (int spare = 0; spare <= 6; ++spare) {
        bool returned = false;
        // A changed directory is read afresh: what the store kept from the last check is gone.
        testpki::writeFile(pki->dir.path() + "/CACERT_CONTENT/changed" + std::to_string(spare), "");
        {
            // The descriptors are given back as soon as the check returns, before the assertions
            // and the next attempt need them.
            const DescriptorsTaken taken(spare);
            // Reset, so certificates left from an earlier attempt cannot hide a record written by
            // this failure.
            chain = CertificateChain{};
            returned = checker.checkCertificate("127.0.0.1", server.port(), chain);
        }
        const CheckDiagnosis& d = checker.diagnosis();
        // A success must be a full trusted verdict; a lack of descriptors may only ever surface as
        // a failure.
        if (returned && d.succeeded()) {
            EXPECT_TRUE(chain.isTrusted) << spare << " spare: " << diagnosisText(d);
            EXPECT_EQ(diagnosisVerdict(d), "Trusted") << spare << " spare";
            continue;
        }
        EXPECT_FALSE(returned) << spare << " spare";
        EXPECT_TRUE(chain.certificates.empty());
        // The failure must name the system error (EMFILE's text) and leave no certificate records.
        EXPECT_NE(d.failure.reason.find("Too many open files"), std::string::npos) << spare << " spare: " << d.failure.reason;
        // Counted only when the failure happened at the chain stage, the case the closing
        // expectation requires.
        if (d.failure.stage == FailureStage::CertificateChain) ++failedWhileVerifying;
    }
    // Some number of spare descriptors leaves the connection one, and verification none.
    EXPECT_GT(failedWhileVerifying, 0);
}

// Trust anchors that could not be read for want of descriptors are not kept
// as if there were none: the next check reads them again.
TEST(SystemErrors, AStoreThatCouldNotBeReadIsNotKept) {
    SKIP_WITHOUT_DESCRIPTORS_UNDER_SANITIZERS();
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    const std::string anchors = pki->dir.file("anchors.pem");
    // SSL_CERT_FILE is the only source of anchors; the directory and the program folder are
    // missing paths.
    ScopedEnv certFile("SSL_CERT_FILE", anchors);
    ScopedEnv certDir("SSL_CERT_DIR", pki->dir.file("none"));
    TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});
    SSLChecker checker;
    checker.setTrustDirectory(pki->dir.file("none"));
    CertificateChain chain;
    // The anchors exist before descriptors run out, so only the lack of descriptors can stop them
    // loading.
    testpki::writeCertPem(anchors, pki->root.get());
    {
        const DescriptorsTaken taken(0);
        EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    }
    // The failure happens while loading the store, and its reason carries the system error text
    // verbatim.
    EXPECT_EQ(checker.diagnosis().failure.reason, "Failed to load system certificates: Too many open files");
    // With descriptors back, the next check must load the store again and trust; the same chain
    // object is reused and overwritten.
    ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    EXPECT_TRUE(chain.isTrusted) << diagnosisText(checker.diagnosis());
}

// ---------------------------------------------------------------- failures

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    // Every matching line in log order; the tests count them to demand exactly one.
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (startsWith(line, prefix)) found.push_back(line);
    return found;
}

// Whole-line equality, unlike the prefix helpers above.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

struct FailureCase {
    const char* name;
    // An empty function is tested directly: with no handler no server is built and freePort
    // supplies the target.
    std::function<ScriptedServer::Handler()> peer;  // null: a port nobody listens on
    // Handed to setHandshakeTimeout and also used as the bound on how long the failed check may
    // take.
    std::chrono::milliseconds handshakeTimeout;
    // Each must appear as a complete log line; an empty list asks only for the common failure
    // lines.
    std::vector<std::string> expectedLines;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HandshakeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailures, FailWithDiagnosisAndLeaveRecordEmpty) {
    const FailureCase& c = GetParam();
    // Optional, so the closed-port case constructs no server at all.
    std::optional<ScriptedServer> server;
    int port = 0;
    if (c.peer) {
        server.emplace(c.peer());
        port = server->port();
    } else {
        port = testpeers::freePort();
    }
    SSLChecker checker;
    // Set before the check, so the silent peer is cut off after this wait.
    checker.setHandshakeTimeout(c.handshakeTimeout);
    LogCapture log;
    CertificateChain chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", port, chain));
    // Bounded: the configured wait plus a generous margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.handshakeTimeout + 10s);

    EXPECT_TRUE(chain.certificates.empty());
    EXPECT_FALSE(chain.hasChain);
    EXPECT_FALSE(chain.isTrusted);
    // A fresh checker that failed has no certificate handles to show.
    EXPECT_TRUE(checker.certificateHandles().empty());

    const std::vector<std::string> lines = log.lines();
    for (const std::string& expected : c.expectedLines) EXPECT_TRUE(contains(lines, expected)) << expected;
    // Every handshake failure ends in this exception line, and the success and clean-up lines
    // never appear on that path.
    EXPECT_TRUE(contains(lines, "SSLChecker: Exception caught: SSL handshake failed"));
    EXPECT_FALSE(contains(lines, "SSLChecker: SSL handshake successful"));
    EXPECT_FALSE(contains(lines, "SSLChecker: Cleaning up resources..."));
    // Exactly one error-code line, whatever code the peer produced.
    EXPECT_EQ(linesStartingWith(lines, "SSLChecker: SSL handshake failed with error code: ").size(), 1u);

    const std::vector<std::string>& trace = checker.sslTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_FALSE(hasEntryStartingWith(trace, "SSL handshake completed"));
    // The trace records the error, not a completion.
    EXPECT_TRUE(hasEntryStartingWith(trace, "SSL error: "));
}

// The code in the error line pairs with the I/O and system-error lines for the refused and silent
// peers, and with the protocol line for the HTTP reply; the silent peer's 1 s wait gives
// "Connection timed out", not a hang.
INSTANTIATE_TEST_SUITE_P(
    Peers, HandshakeFailures,
    ::testing::Values(
        FailureCase{"ClosedPort",
                    nullptr,
                    10s,
                    {"SSLChecker: SSL handshake failed with error code: 5", "SSLChecker: I/O error occurred",
                     "SSLChecker: System error: Connection refused"}},
        FailureCase{"NotTls",
                    [] { return ScriptedServer::sendBytes("HTTP/1.0 400 Bad Request\r\nServer: x\r\n\r\n"); },
                    10s,
                    {"SSLChecker: SSL handshake failed with error code: 1",
                     "SSLChecker: Protocol error in SSL library"}},
        FailureCase{"ClosesAtOnce", [] { return ScriptedServer::closeAtOnce(); }, 10s, {}},
        FailureCase{"SilentUntilTheBound",
                    [] { return ScriptedServer::silent(); },
                    1s,
                    {"SSLChecker: SSL handshake failed with error code: 5", "SSLChecker: I/O error occurred",
                     "SSLChecker: System error: Connection timed out"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Default timeout here: a refused connection must not wait for it.
TEST(HandshakeFailures, ClosedPortTraceEndsWithRetryEntry) {
    const int port = testpeers::freePort();
    SSLChecker checker;
    CertificateChain chain;
    ASSERT_FALSE(checker.checkCertificate("127.0.0.1", port, chain));
    ASSERT_FALSE(checker.sslTrace().empty());
    const std::string& last = checker.sslTrace().back();
    EXPECT_TRUE(startsWith(last, "SSL error: ")) << last;
    // " (retry needed)" is exactly 15 characters, and the entry also starts with "SSL error: ", so
    // the substring is in range.
    EXPECT_EQ(last.substr(last.size() - 15), " (retry needed)") << last;
}

// Servers that insist on a client certificate end the handshake with an alert,
// which the trace records as received; the chain they sent first is kept.
TEST(HandshakeFailures, AlertFromServerIsTraced) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    // Both servers require a client certificate, which the checker does not send, and both are
    // pinned to TLS 1.2.
    const std::vector<TlsServerOptions> servers = {
        {TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey, TlsVersion::Tls12Only, {"-Verify", "1"}},
        {TlsStack::GnuTls,
         pki->chainFile(),
         pki->files.leafKey,
         TlsVersion::Tls12Only,
         {"--require-client-cert"}},
    };
    for (const TlsServerOptions& options : servers) {
        TlsServer server(options);
        SSLChecker checker;
        LogCapture log;
        CertificateChain chain;
        // checkCertificate returns true although the handshake failed with error code 1, because
        // the server's chain had already arrived.
        EXPECT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
        EXPECT_EQ(log.count("SSLChecker: SSL handshake failed with error code: 1"), 1u);
        EXPECT_TRUE(hasEntryStartingWith(checker.sslTrace(), "SSL alert: fatal: ")) << server.output();
        EXPECT_FALSE(hasEntryStartingWith(checker.sslTrace(), "SSL handshake completed"));
        EXPECT_TRUE(chain.hasChain);
        // The default profile's served chain has two certificates, and both are kept.
        EXPECT_EQ(chain.certificates.size(), 2u);
    }
}

TEST(ConnectionAddress, SeveralColonsFailBeforeAnyConnection) {
    ScriptedServer server(ScriptedServer::silent());
    SSLChecker checker;
    // The trace is seeded through the test access so the check can be seen to leave it untouched.
    SSLCheckerTestAccess::sslTrace(checker) = {"SSL state: from the previous check"};
    LogCapture log;
    CertificateChain chain;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_FALSE(checker.checkCertificate(host, server.port(), chain));
    // The full log is compared in order: context, options and system certificates come before the
    // BIO, and nothing is logged after the exception line.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "SSLChecker: Starting certificate check for " + host + ":" + std::to_string(server.port()),
            "SSLChecker: Creating SSL context...",
            "SSLChecker: Setting up SSL context options...",
            "SSLChecker: Loading system certificates...",
            "SSLChecker: Creating connection BIO for " + host + ":" + std::to_string(server.port()) + "...",
            "SSLChecker: Failed to create connection BIO",
            "SSLChecker: Exception caught: Failed to create connection BIO",
        }));
    EXPECT_EQ(server.connections(), 0);
    // A check that fails before connecting keeps the previous trace as it was.
    EXPECT_EQ(checker.sslTrace(), std::vector<std::string>{"SSL state: from the previous check"});
    EXPECT_FALSE(chain.hasChain);
}

// Out-of-range ports and hosts with a NUL are refused before anything is
// built: a wrapped port or a cut-off text would reach another server.
TEST(ConnectionAddress, InvalidPortOrHostIsRefusedWithoutConnecting) {
    ScriptedServer server(ScriptedServer::silent());
    const int port = server.port();
    // port + 65536 and a host cut at its NUL would each point at this server, so a single
    // connection would show a refusal came too late.
    const struct {
        std::string host;
        int port;
    } cases[] = {
        {"127.0.0.1", port + 65536},
        {"127.0.0.1", 0},
        {"127.0.0.1", -1},
        {"127.0.0.1", 65536},
        {"127.0.0.1:" + std::to_string(port) + std::string(1, '\0'), 443},
        {std::string("127.0.0.1\0evil", 14), port},
    };
    for (const auto& c : cases) {
        SSLChecker checker;
        checker.setHandshakeTimeout(2s);
        LogCapture log;
        CertificateChain chain;
        EXPECT_FALSE(checker.checkCertificate(c.host, c.port, chain)) << c.port;
        EXPECT_FALSE(chain.hasChain);
        // Refused before "Creating SSL context..." is logged, so nothing is built for a bad
        // address.
        EXPECT_EQ(log.count("SSLChecker: Creating SSL context..."), 0u) << c.port;
    }
    EXPECT_EQ(server.connections(), 0);
}

// The system error of a failed connect is the one that happened.
TEST(HandshakeFailures, SystemErrorNamesTheActualCause) {
    const int port = testpeers::freePort();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // A soft limit of at most 512 keeps filling every descriptor cheap.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    // dup(0) until it fails: no descriptor is left for the check's socket.
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);

    SSLChecker checker;
    LogCapture log;
    CertificateChain chain;
    // The port is closed, so without a socket "Connection refused" is impossible; only the real
    // cause may be logged.
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", port, chain));

    // Descriptors and limit are restored before the assertions, so gtest can still write its
    // output.
    for (const int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(log.count("SSLChecker: System error: Too many open files"), 1u);
    EXPECT_EQ(log.count("SSLChecker: System error: Connection refused"), 0u);
}

// Answers every name with 127.0.0.1 for the test's lifetime: no name server is asked.
class LoopbackResolver {
public:
    LoopbackResolver() {
        // setResolver returns the resolver it replaces, which the destructor puts back.
        m_previous = netwait::setResolver(
            [](const std::string&, const std::string& service, std::vector<netwait::ResolvedAddress>& found) {
                netwait::ResolvedAddress address;
                auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
                v4->sin_family = AF_INET;
                // The host is ignored and the service is parsed as a decimal port; std::stoi
                // throws on a non-numeric service.
                v4->sin_port = htons(static_cast<uint16_t>(std::stoi(service)));
                v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.length = sizeof(sockaddr_in);
                found.push_back(address);
                // Returning 0 with one loopback address reports a successful lookup.
                return 0;
            });
    }
    ~LoopbackResolver() { netwait::setResolver(std::move(m_previous)); }
    // Not copyable, so the previous resolver is restored exactly once.
    LoopbackResolver(const LoopbackResolver&) = delete;
    LoopbackResolver& operator=(const LoopbackResolver&) = delete;

private:
    netwait::Resolver m_previous;
};

// The server switches to a second certificate when the client names
// localhost: a name goes out without its final dot, an address or an empty
// host sends none.
TEST(ServerNameIndication, NamesWithoutTheFinalDotAndNoAddresses) {
    std::unique_ptr<ServedPki> fallback = makeServedPki({});
    testpki::PkiProfile named;
    named.leafCommonName = "named.test";
    std::unique_ptr<ServedPki> byName = makeServedPki(named);
    // s_server serves byName's certificate when the client sends SNI "localhost" and the fallback
    // chain for anything else, including no SNI.
    TlsServer server(
        {TlsStack::OpenSsl,
         fallback->chainFile(),
         fallback->files.leafKey,
         TlsVersion::Default,
         {"-servername", "localhost", "-cert2", byName->files.leafCert, "-key2", byName->files.leafKey}});
    const LoopbackResolver resolver;
    struct {
        std::string host;
        const ServedPki* expected;
        std::string sent;  // the name in the diagnostic line; empty: no line
    } cases[] = {{"localhost", byName.get(), "localhost"},
                 {"localhost.", byName.get(), "localhost"},
                 {"127.0.0.1", fallback.get(), ""},
                 {"", fallback.get(), ""}};
    for (const auto& c : cases) {
        SSLChecker checker;
        LogCapture log;
        CertificateChain chain;
        ASSERT_TRUE(checker.checkCertificate(c.host, server.port(), chain)) << "host '" << c.host << "'";
        ASSERT_FALSE(checker.certificateHandles().empty());
        // The leaf alone tells which certificate the server chose.
        EXPECT_EQ(X509_cmp(checker.certificateHandles()[0].get(), c.expected->served[0].get()), 0)
            << "host '" << c.host << "'";
        // At most one SNI line, and none when no name is sent.
        EXPECT_EQ(linesStartingWith(log.lines(), "SSLChecker: Setting SNI hostname to ").size(), c.sent.empty() ? 0u : 1u);
        if (!c.sent.empty()) {
            EXPECT_EQ(log.count("SSLChecker: Setting SNI hostname to " + c.sent + "..."), 1u);
            // The host name is matched as before, the final dot making no difference.
            EXPECT_EQ(checker.diagnosis().hostName.checkedName, "localhost");
        }
    }
}

// RFC 6066 allows no address as server name, and a server may end the
// handshake on one (as s_server told to insist on its name does): a healthy
// server reached by its IPv4 or IPv6 address is checked all the same.
TEST(ServerNameIndication, AddressesSendNone) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    const std::vector<std::string> strictArgs = {"-servername", "localhost", "-servername_fatal", "-cert2",
                                                 pki->files.leafCert, "-key2", pki->files.leafKey};
    // -servername_fatal makes a wrong server name fatal, so an address sent as SNI would end these
    // handshakes.
    TlsServer strictV4({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey, TlsVersion::Default, strictArgs});
    testpeers::TlsServerOptions v6(TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey, TlsVersion::Default,
                                   strictArgs);
    v6.family = testpeers::Loopback::V6;
    // The same strict server on the IPv6 loopback, reached through the bracketed "[::1]" host.
    TlsServer strictV6(v6);
    TlsServer gnutls({TlsStack::GnuTls, pki->chainFile(), pki->files.leafKey});
    for (const auto& [host, port] : {std::pair<std::string, int>{"127.0.0.1", strictV4.port()},
                                     std::pair<std::string, int>{"[::1]", strictV6.port()},
                                     std::pair<std::string, int>{"127.0.0.1", gnutls.port()}}) {
        SSLChecker checker;
        CertificateChain chain;
        EXPECT_TRUE(checker.checkCertificate(host, port, chain)) << host << ": " << checker.diagnosis().failure.reason;
        // Two certificates from each server: every handshake got as far as the chain.
        EXPECT_EQ(chain.certificates.size(), 2u) << host;
    }
}

// ---------------------------------------------------------------- state across checks

TEST(CheckState, FailedCheckAfterGoodOneKeepsHandlesAndRecordsFreshTrace) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    SSLChecker checker;
    {
        // The server lives only for the first check; its port is gone before the failing check.
        TlsServer server({TlsStack::GnuTls, pki->chainFile(), pki->files.leafKey});
        CertificateChain chain;
        ASSERT_TRUE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    }
    // Copies of the handles; the checks below compare the pointers they hold.
    const std::vector<X509Handle> before = checker.certificateHandles();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(hasEntryStartingWith(checker.sslTrace(), "SSL handshake completed"));

    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", testpeers::freePort(), chain));
    EXPECT_TRUE(chain.certificates.empty());
    EXPECT_FALSE(chain.hasChain);
    EXPECT_FALSE(chain.isTrusted);
    // A failed check keeps the previous good handles, the very same objects, while the chain
    // record and the trace reflect the failure.
    ASSERT_EQ(checker.certificateHandles().size(), 2u);
    EXPECT_EQ(checker.certificateHandles()[0].get(), before[0].get());
    EXPECT_EQ(checker.certificateHandles()[1].get(), before[1].get());
    EXPECT_FALSE(hasEntryStartingWith(checker.sslTrace(), "SSL handshake completed"));
    EXPECT_TRUE(hasEntryStartingWith(checker.sslTrace(), "SSL error: "));
}

TEST(CheckState, CopiedHandleOutlivesTheEngine) {
    std::unique_ptr<ServedPki> pki = makeServedPki({});
    TlsServer server({TlsStack::OpenSsl, pki->chainFile(), pki->files.leafKey});
    auto checker = std::make_unique<SSLChecker>();
    CertificateChain chain;
    ASSERT_TRUE(checker->checkCertificate("127.0.0.1", server.port(), chain));
    // A copy taken before the checker is destroyed.
    X509Handle leaf = checker->certificateHandles().at(0);
    checker.reset();
    // A count of 1 means the checker dropped its reference and this copy alone keeps the
    // certificate alive.
    ASSERT_EQ(leaf.use_count(), 1);
    EXPECT_EQ(X509_cmp(leaf.get(), pki->served[0].get()), 0);
    EXPECT_FALSE(testpki::toDer(leaf.get()).empty());  // still a whole certificate
}

// ---------------------------------------------------------------- cancel

TEST(Cancel, EndsAWaitingHandshakeAndEveryLaterCheck) {
    ScriptedServer server(ScriptedServer::silent());
    SSLChecker checker;
    // A 60 s handshake wait, so only cancel() can end the check within the 5 s checked below.
    checker.setHandshakeTimeout(60s);
    LogCapture log;
    auto running = std::async(std::launch::async, [&] {
        CertificateChain chain;
        return checker.checkCertificate("127.0.0.1", server.port(), chain);
    });
    // Cancelling only after the server has seen the connection makes the cancel land while the
    // handshake waits.
    ASSERT_TRUE(server.waitForConnection());
    const auto cancelledAt = std::chrono::steady_clock::now();
    checker.cancel();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
    EXPECT_FALSE(running.get());
    // The cancellation is reported once, as the system error text for a cancelled operation.
    EXPECT_EQ(log.count("SSLChecker: System error: Operation canceled"), 1u);

    CertificateChain chain;
    EXPECT_FALSE(checker.checkCertificate("127.0.0.1", server.port(), chain));
    // cancel() stays in force: the next check on this checker fails without opening a second
    // connection.
    EXPECT_EQ(server.connections(), 1);  // the later check gave up before connecting
}

}  // namespace
