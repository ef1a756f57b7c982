// Servers that are broken, slow or hostile on purpose, over IPv4 and IPv6.
// Whatever they send, the check ends within its bound with the documented
// result, and the records, the kept certificates and the trace agree.
//
// Each case prints "FIGURE <case> bound=<ms> took=<ms>"; docs/reliability.md
// lists them.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <poll.h>
#include <sys/socket.h>

#include "cert_factory.h"
#include "scoped_env.h"
#include "test_peers.h"
#include "velkor/ssl_checker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::Loopback;
using testpeers::ScriptedServer;
using testpeers::TlsServer;
using testpeers::TlsStack;
using testpki::Issued;

// Reads until `count` bytes have arrived (or the client is gone).
std::string readAtLeast(int fd, std::size_t count, const std::atomic<bool>& stopping) {
    // Polls in 50 ms slices so `stopping` is looked at again after each slice; a timeout (0) or a
    // poll error (-1) simply goes round the loop, and what has arrived so far is returned once
    // `count` bytes are in or `stopping` is set.
    std::string data;
    char buffer[4096];
    while (data.size() < count && !stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the client closed its side and a negative value is a receive error; either
        // ends the read with the bytes gathered so far, which may be fewer than `count`.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// A count of SIZE_MAX can never be reached, so this returns only on close, error or `stopping`,
// and every byte read meanwhile is dropped.
void waitUntilGone(int fd, const std::atomic<bool>& stopping) { readAtLeast(fd, SIZE_MAX, stopping); }

// Sends `bytes` one a second, after the client's first bytes.
ScriptedServer::Handler trickle(std::string bytes) {
    return [bytes](int fd, const std::atomic<bool>& stopping) {
        // Waits for the client's first bytes, so the trickle starts only once the handshake has
        // begun.
        readAtLeast(fd, 1, stopping);
        for (const char c : bytes) {
            if (stopping.load()) return;
            testpeers::sendAll(fd, std::string(1, c));
            // Twenty 50 ms sleeps make the one second per byte while still noticing `stopping`
            // within 50 ms; the 105 bytes of the record-and-trickle scenario would take 105 s, far
            // past its 3 s bound.
            for (int i = 0; i < 20 && !stopping.load(); ++i) std::this_thread::sleep_for(50ms);
        }
        // After the last byte the connection stays open until the client leaves, so the client
        // must give up on its own.
        waitUntilGone(fd, stopping);
    };
}

// Answers the ClientHello with a HelloRetryRequest that carries a cookie of
// `cookieBytes`, split over records as TLS allows, then waits.
ScriptedServer::Handler helloRetryWithCookie(std::size_t cookieBytes) {
    return [cookieBytes](int fd, const std::atomic<bool>& stopping) {
        // 44 bytes cover the 5-byte record header, the 4-byte handshake header, the 2-byte
        // version, the 32-byte random and the 1-byte session id length, which sits at index 43.
        std::string hello = readAtLeast(fd, 5 + 4 + 2 + 32 + 1, stopping);
        // The client left or the server is stopping before the fixed part arrived: end without
        // answering.
        if (hello.size() < 44) return;
        const std::size_t sessionIdLength = static_cast<unsigned char>(hello[43]);
        // Reads the rest of the session id; the conditional keeps the unsigned subtraction from
        // wrapping when enough bytes are already in, and a count of 0 returns at once.
        hello += readAtLeast(fd, 44 + sessionIdLength > hello.size() ? 44 + sessionIdLength - hello.size() : 0, stopping);
        if (hello.size() < 44 + sessionIdLength) return;
        // Big-endian encoders, e.g. u16(300) gives the bytes 0x01 0x2c, and u24 adds a third,
        // higher byte the same way.
        const auto u16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
        const auto u24 = [](std::size_t v) {
            return std::string{static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
        };
        // The random that marks a ServerHello as a HelloRetryRequest (RFC 8446, 4.1.3).
        const std::string hrrRandom("\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
                                    "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C",
                                    32);
        // Each extension is a two-byte type, a u16 length and its data; the cookie's data is its
        // own u16 length plus `cookieBytes` filler bytes, hence a length field of cookieBytes + 2.
        const std::string extensions = std::string("\x00\x2b", 2) + u16(2) + std::string("\x03\x04", 2) +  // TLS 1.3
                                       std::string("\x00\x33", 2) + u16(2) + std::string("\x00\x17", 2) +  // secp256r1
                                       std::string("\x00\x2c", 2) + u16(cookieBytes + 2) + u16(cookieBytes) +
                                       std::string(cookieBytes, 'c');
        // Echoes the client's session id length byte and id, then the cipher suite and the
        // compression byte, then the extension block with its u16 length.
        const std::string body = std::string("\x03\x03", 2) + hrrRandom + hello.substr(43, 1 + sessionIdLength) +
                                 std::string("\x13\x01\x00", 3) + u16(extensions.size()) + extensions;
        // Handshake header: one type byte and a 24-bit body length; with a 60000-byte cookie and a
        // 32-byte session id the body is 60090 bytes and the message 60094.
        const std::string message = std::string(1, '\x02') + u24(body.size()) + body;
        // Splits the message into records of at most 16384 bytes; the 60094-byte message above
        // goes out as three full records and one of 10942 bytes.
        for (std::size_t at = 0; at < message.size(); at += 16384) {
            const std::string fragment = message.substr(at, 16384);
            // Each fragment gets a 5-byte record header whose last two bytes carry that fragment's
            // length.
            testpeers::sendAll(fd, std::string("\x16\x03\x03", 3) + u16(fragment.size()) + fragment);
        }
        waitUntilGone(fd, stopping);
    };
}

// An RSA public key of `bits` with a random modulus: a certificate can carry
// it without anyone having to find its primes (which takes minutes at 16384 bits).
EvpPkeyPtr publicOnlyRsaKey(int bits) {
    const BignumPtr n(BN_new());
    const BignumPtr e(BN_new());
    // TOP_ONE sets the highest bit so the modulus has exactly `bits` bits, and BOTTOM_ODD makes it
    // odd; no private part exists, so the key can only verify, not sign.
    BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e.get(), 65537);
    const std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    // The parameter array is taken from the builder only after both numbers were pushed, and it
    // holds the modulus and exponent for the import below.
    const std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // Selecting EVP_PKEY_PUBLIC_KEY imports only n and e; any step that fails throws instead of
    // returning an empty key.
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw std::runtime_error("cannot make the RSA key");
    // The key made by EVP_PKEY_fromdata is owned from here on by the returned pointer.
    return EvpPkeyPtr(key);
}

// A peer under test: whatever keeps it running, and the host and port to check.
struct Peer {
    // Filled by `served`: the TLS server the check connects to.
    std::unique_ptr<TlsServer> tls;
    // Filled by `scripted`, or by `cutAfterServerFlight` for the proxy in front of `backend`.
    std::unique_ptr<ScriptedServer> scripted;
    // Only `cutAfterServerFlight` sets this: the TLS server the proxy forwards to, kept alive for
    // the length of the test.
    std::unique_ptr<TlsServer> backend;
    // Holds a bracketed literal, "[::1]", for IPv6 peers.
    std::string host;
    int port = 0;
};

// One parameter of the suite: how to start the peer, the time bound and the result to expect from
// it.
struct Scenario {
    const char* name;
    // Gets the test's temporary directory so it can write the PEM files a TLS server loads.
    std::function<Peer(testpki::TempDir&)> start;
    // Used as both the handshake and the OCSP timeout, and as the base of the elapsed-time check.
    std::chrono::milliseconds bound;
    std::string failure;  // empty: the check succeeds; otherwise the start of the failure reason
    std::size_t certificates = 0;  // for a success: how many the server presented
    // Extra checks run after the common ones; null for scenarios that need none.
    std::function<void(const CertificateChain&, const SSLChecker&)> more;
};

// Lets GoogleTest print a scenario by its name in failure messages instead of dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

Peer scripted(ScriptedServer::Handler handler, Loopback family = Loopback::V4) {
    Peer peer;
    peer.scripted = std::make_unique<ScriptedServer>(std::move(handler), family);
    // IPv6 hosts are bracketed, while the diagnosis later reports the address without brackets
    // ("::1").
    peer.host = family == Loopback::V6 ? "[::1]" : "127.0.0.1";
    peer.port = peer.scripted->port();
    return peer;
}

// Serves `chain` (leaf first) with the leaf's key from `stack`.
Peer served(testpki::TempDir& dir, const std::vector<const X509*>& chain, const EVP_PKEY* key,
            std::vector<std::string> args = {}, Loopback family = Loopback::V4) {
    // The counter gives each call distinct file names (chain1.pem, chain2.pem, ...), so two
    // servers never share files.
    static int count = 0;
    const std::string name = "chain" + std::to_string(++count);
    testpki::writeChainPem(dir.file(name + ".pem"), chain);
    testpki::writeKeyPem(dir.file(name + ".key"), key);
    Peer peer;
    // Always the OpenSSL server stack at its default version; `args` are passed on as given, e.g.
    // "-tls1_2" below.
    testpeers::TlsServerOptions options(TlsStack::OpenSsl, dir.file(name + ".pem"), dir.file(name + ".key"),
                                        testpeers::TlsVersion::Default, std::move(args));
    options.family = family;
    peer.tls = std::make_unique<TlsServer>(options);
    peer.host = family == Loopback::V6 ? "[::1]" : "127.0.0.1";
    peer.port = peer.tls->port();
    return peer;
}

Peer servedPki(testpki::TempDir& dir, const testpki::TestPki& pki, Loopback family = Loopback::V4) {
    return served(dir, pki.servedChain(), pki.leaf.key.get(), {}, family);
}

// Starts from a default profile and lets the caller change only what the scenario needs.
testpki::TestPki pkiWith(const std::function<void(testpki::PkiProfile&)>& change) {
    testpki::PkiProfile profile;
    change(profile);
    return testpki::makeTestPki(profile);
}

// A TLS 1.2 server behind a proxy that ends the connection once the server's
// first flight has gone to the client.
Peer cutAfterServerFlight(testpki::TempDir& dir, bool reset) {
    const testpki::TestPki pki = testpki::makeTestPki({});
    Peer peer = served(dir, pki.servedChain(), pki.leaf.key.get(), {"-tls1_2"});
    peer.backend = std::move(peer.tls);
    peer.scripted = std::make_unique<ScriptedServer>(
        ScriptedServer::forwardTo(peer.backend->port(), [](const std::string&, int) { return true; }, reset));
    peer.port = peer.scripted->port();
    return peer;
}

class HostileServers : public ::testing::TestWithParam<Scenario> {};

TEST_P(HostileServers, EndWithinTheBoundAndStayConsistent) {
    const Scenario& s = GetParam();
    testpki::TempDir dir;
    // The trust store variables point at an empty file and the temporary directory, so system
    // roots do not enter the check.
    testpki::writeFile(dir.file("empty.pem"), "");
    ScopedEnv certFile("SSL_CERT_FILE", dir.file("empty.pem"));
    ScopedEnv certDir("SSL_CERT_DIR", dir.path());
    Peer peer = s.start(dir);

    SSLChecker checker;
    // Both timeouts get the scenario's bound, since a slow OCSP responder must not stretch the
    // check past it either.
    checker.setHandshakeTimeout(s.bound);
    checker.setOcspTimeout(s.bound);
    CertificateChain chain;
    // Measured on the steady clock so a change of wall-clock time cannot skew the figure.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = checker.checkCertificate(peer.host, peer.port, chain);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("FIGURE %s bound=%lld took=%lld\n", s.name, static_cast<long long>(s.bound.count()),
                static_cast<long long>(took.count()));
    // The bound, plus room for a loaded machine and for verifying what arrived.
    EXPECT_LT(took, s.bound + 5s);

    const CheckDiagnosis& d = checker.diagnosis();
    // The check must succeed exactly when the scenario expects no failure; the reason is printed
    // when it does not.
    EXPECT_EQ(ok, s.failure.empty()) << d.failure.reason;
    if (s.failure.empty()) {
        EXPECT_TRUE(chain.hasChain);
        EXPECT_EQ(chain.certificates.size(), s.certificates);
        // ASSERT rather than EXPECT, because the loop below indexes both lists with the same
        // index.
        ASSERT_EQ(checker.certificateHandles().size(), chain.certificates.size());
        for (std::size_t i = 0; i < chain.certificates.size(); ++i) {
            ASSERT_TRUE(checker.certificateHandles()[i]);
            // The kept handles follow the records' order, so each thumbprint computed from a
            // handle must match the record at its index.
            EXPECT_EQ(SSLChecker::extractCertificateInfo(checker.certificateHandles()[i].get()).thumbprint,
                      chain.certificates[i].thumbprint);
        }
        EXPECT_EQ(d.chain.presented.size(), s.certificates);
        ASSERT_FALSE(checker.sslTrace().empty());
        // rfind(prefix, 0) == 0 tests "starts with"; the last trace entry must report the
        // completed handshake.
        EXPECT_EQ(checker.sslTrace().back().rfind("SSL handshake completed", 0), 0u);
    } else {
        // Only a prefix is matched, so "Connection " accepts either a close or a reset for the
        // reset-after-flight scenario.
        EXPECT_EQ(d.failure.reason.rfind(s.failure, 0), 0u) << d.failure.reason;
        EXPECT_FALSE(chain.hasChain);
        EXPECT_TRUE(chain.certificates.empty());
        EXPECT_TRUE(checker.certificateHandles().empty());
        // On failure no trace entry may claim a completed handshake.
        for (const std::string& entry : checker.sslTrace())
            EXPECT_NE(entry.rfind("SSL handshake completed", 0), 0u) << entry;
    }
    if (s.more) s.more(chain, checker);
}

// Failure texts repeat the scenario's bound (2 s gives "No answer within 2 s"); success counts
// come from the served chain, e.g. 59 intermediates plus the leaf give 60.
const Scenario kScenarios[] = {
    {"SilentAfterAccept", [](testpki::TempDir&) { return scripted(ScriptedServer::silent()); }, 2s,
     "No answer within 2 s", 0, nullptr},
    {"SilentOverIpv6", [](testpki::TempDir&) { return scripted(ScriptedServer::silent(), Loopback::V6); }, 2s,
     "No answer within 2 s", 0, nullptr},
    // A record header that announces 16 KB, then one byte a second: the bound
    // holds over the whole handshake, not for each read.
    {"AnnouncesARecordAndTrickles",
     [](testpki::TempDir&) { return scripted(trickle(std::string("\x16\x03\x03\x40\x00", 5) + std::string(100, 'x'))); },
     3s, "No answer within 3 s", 0, nullptr},
    {"ClosesAfterClientHello",
     [](testpki::TempDir&) {
         // Reads the first bytes and returns without ever answering.
         return scripted([](int fd, const std::atomic<bool>& stopping) { readAtLeast(fd, 1, stopping); });
     },
     2s, "Connection closed by the server during the handshake", 0, nullptr},
    {"ResetsAfterClientHello",
     [](testpki::TempDir&) {
         return scripted([](int fd, const std::atomic<bool>& stopping) {
             readAtLeast(fd, 1, stopping);
             // Lingering on with a zero timeout makes the socket's close send a reset instead of
             // an orderly close.
             const linger hard{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         });
     },
     2s, "Connection reset by the server during the handshake", 0, nullptr},
    {"ClosesAfterServerFlight", [](testpki::TempDir& dir) { return cutAfterServerFlight(dir, false); }, 2s,
     "Connection closed by the server during the handshake", 0, nullptr},
    {"ResetsAfterServerFlight", [](testpki::TempDir& dir) { return cutAfterServerFlight(dir, true); }, 2s,
     "Connection ", 0, nullptr},
    {"AnswersHttp",
     [](testpki::TempDir&) { return scripted(ScriptedServer::sendBytes("HTTP/1.1 400 Bad Request\r\n\r\n")); }, 2s,
     "The server does not speak TLS (it answered with HTTP)", 0, nullptr},
    {"AnswersRandomBytes",
     [](testpki::TempDir&) {
         std::string noise;
         // A fixed pattern rather than random bytes: i = 0, 1, 2 give 13, 252, 235, and since 7919
         // is odd each run of 256 bytes holds every byte value once.
         for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xff);
         return scripted(ScriptedServer::sendBytes(noise));
     },
     2s, "The server does not speak TLS", 0, nullptr},
    {"SendsFatalAlert",
     [](testpki::TempDir&) { return scripted(ScriptedServer::sendBytes(std::string("\x15\x03\x03\x00\x02\x02\x28", 7))); },
     2s, "TLS handshake failed: the server sent alert handshake failure", 0, nullptr},
    // The library takes the cookie and asks again; the server never answers that.
    {"HelloRetryWithLargeCookie", [](testpki::TempDir&) { return scripted(helloRetryWithCookie(60000)); }, 2s,
     "No answer within 2 s", 0, nullptr},
    {"ChainOf60",
     [](testpki::TempDir& dir) { return servedPki(dir, pkiWith([](testpki::PkiProfile& p) { p.intermediates = 59; })); },
     5s, "", 60, nullptr},
    // Beyond the library's limit on the certificate list.
    {"ChainOf300",
     [](testpki::TempDir& dir) { return servedPki(dir, pkiWith([](testpki::PkiProfile& p) { p.intermediates = 299; })); },
     5s, "TLS handshake failed: excessive message size", 0, nullptr},
    {"ThreeThousandAltNames",
     [](testpki::TempDir& dir) {
         return servedPki(dir, pkiWith([](testpki::PkiProfile& p) {
             // Clears the default names so the leaf carries exactly the 3000 added here, n0.test
             // through n2999.test.
             p.leafSans.clear();
             for (int i = 0; i < 3000; ++i) p.leafSans.push_back(testpki::San::dns("n" + std::to_string(i) + ".test"));
         }));
     },
     5s, "", 2,
     [](const CertificateChain& chain, const SSLChecker&) {
         // ASSERT first, so back() below never runs on a short list.
         ASSERT_EQ(chain.certificates[0].subjectAltNames.size(), 3000u);
         EXPECT_EQ(chain.certificates[0].subjectAltNames.back(), "n2999.test");
     }},
    {"SixtyKilobyteSubject",
     [](testpki::TempDir& dir) {
         const testpki::TestPki pki = testpki::makeTestPki({});
         testpki::CertProfile profile;
         // Two relative distinguished names: one 60 KiB value under a private OID, then
         // CN=localhost.
         profile.subject = {{{"1.3.6.1.4.1.99999.1", std::string(60 * 1024, 'a')}}, {{"CN", "localhost"}}};
         const Issued leaf = testpki::issue(profile, testpki::KeyType::EcP256, &pki.leafIssuer(), 600);
         return served(dir, {leaf.cert.get(), pki.leafIssuer().cert.get()}, leaf.key.get());
     },
     5s, "", 2,
     [](const CertificateChain& chain, const SSLChecker&) {
         // The subject text must be longer than the 61440 bytes of the raw value.
         EXPECT_GT(chain.certificates[0].subject.size(), 60u * 1024);
     }},
    {"RsaKeyOf16384Bits",
     [](testpki::TempDir& dir) {
         const testpki::TestPki pki = testpki::makeTestPki({});
         testpki::CertProfile profile;
         profile.subject = testpki::dn({{"CN", "Big Key"}});
         // A public-only key: the certificate is signed with the root's key, so no 16384-bit
         // private key is ever needed.
         const EvpPkeyPtr key = publicOnlyRsaKey(16384);
         const X509Ptr big = testpki::makeCertificate(profile, key.get(), pki.root.cert.get(), pki.root.key.get());
         std::vector<const X509*> chain = pki.servedChain();
         // Appended after the served chain, it is presented third (index 2), while the server
         // still proves itself with the leaf's key.
         chain.push_back(big.get());
         return served(dir, chain, pki.leaf.key.get());
     },
     5s, "", 3,
     [](const CertificateChain& chain, const SSLChecker& checker) {
         EXPECT_EQ(chain.certificates[2].publicKeyAlgorithm, "RSA");
         EXPECT_EQ(chain.certificates[2].publicKeyBits, 16384);
         // The extra certificate plays no part in the leaf's path, so index 2 is the only one
         // listed as unused.
         EXPECT_EQ(checker.diagnosis().chain.unused, std::vector<int>{2});
     }},
    {"ChainInWrongOrder",
     [](testpki::TempDir& dir) {
         const testpki::TestPki pki = pkiWith([](testpki::PkiProfile& p) { p.intermediates = 2; });
         // Sends the intermediates in index order, 0 then 1, which the scenario expects the
         // diagnosis to flag as wrong.
         return served(dir, {pki.leaf.cert.get(), pki.intermediates[0].cert.get(), pki.intermediates[1].cert.get()},
                       pki.leaf.key.get());
     },
     5s, "", 3,
     [](const CertificateChain&, const SSLChecker& checker) { EXPECT_TRUE(checker.diagnosis().chain.wrongOrder); }},
    {"LeafRepeated",
     [](testpki::TempDir& dir) {
         const testpki::TestPki pki = testpki::makeTestPki({});
         return served(dir, {pki.leaf.cert.get(), pki.leaf.cert.get(), pki.leafIssuer().cert.get()},
                       pki.leaf.key.get());
     },
     5s, "", 3,
     [](const CertificateChain& chain, const SSLChecker&) {
         // The repeated leaf is kept as its own record, so the first two entries carry the same
         // thumbprint and the count stays 3.
         EXPECT_EQ(chain.certificates[0].thumbprint, chain.certificates[1].thumbprint);
     }},
    {"GoodServerOverIpv6",
     [](testpki::TempDir& dir) { return servedPki(dir, testpki::makeTestPki({}), Loopback::V6); }, 5s, "", 2,
     [](const CertificateChain&, const SSLChecker& checker) {
         EXPECT_EQ(checker.diagnosis().connection.address, "::1");
     }},
};

// Test names come from the scenario names, so each name must be unique and valid as a GoogleTest
// name.
INSTANTIATE_TEST_SUITE_P(Peers, HostileServers, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
