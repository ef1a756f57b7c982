#include "velkor/ssl_checker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "check/check_failure.h"
#include "check/client_context.h"
#include "check/connection_facts.h"
#include "check/http_proxy.h"
#include "check/plaintext_upgrade.h"
#include "check/server_name.h"
#include "check/server_route.h"
#include "ct/transparency.h"
#include "net/http_client.h"
#include "net/network_wait.h"
#include "net/proxy_tunnel.h"
#include "net/resource_errors.h"
#include "os/error_text.h"
#include "os/socket_io.h"
#include "revocation/chain_revocation.h"
#include "revocation/crl_disk_cache.h"
#include "revocation/ocsp_query.h"
#include "revocation/ocsp_response.h"
#include "trust/chain_judgement.h"
#include "trust/trust_directory.h"
#include "trust/trust_store.h"
#include "velkor/certificate_file.h"
#include "velkor/debug_log.h"
#include "velkor/display_text.h"
#include "velkor/openssl_handles.h"
#include "x509/authority_info_access.h"
#include "x509/certificate_fields.h"
#include "x509/chain_analysis.h"
#include "x509/issuer_fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A fetched intermediate may itself lack its issuer; browsers give up after a few.
constexpr int kMaxIssuerFetches = 3;
// How many of the server's first bytes are kept to tell what it speaks.
constexpr std::size_t kFirstBytesKept = 8;

// A failure of the check, with where it happened for the diagnosis.
class CheckError : public std::runtime_error {
public:
    CheckError(const char* message, CheckFailure failure) : std::runtime_error(message), failure(std::move(failure)) {}
    CheckFailure failure;
};

[[noreturn]] void fail(const char* message, FailureStage stage, const std::string& reason) {
    debugLog(std::string("SSLChecker: ") + message);
    throw CheckError(message, CheckFailure{stage, reason});
}

// Verification that ran short of descriptors or memory decided nothing about the chain.
[[noreturn]] void failUnverified(int error) {
    fail("Failed to verify the certificate chain", FailureStage::CertificateChain,
         std::string("Could not verify the certificate chain: ") + os::systemErrorText(error));
}

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Bounds for the I/O of one handshake, reached from the connection BIO, and
// what the connection showed of the server.
struct HandshakeIo {
    netwait::WaitLimit limit;
    HandshakeObservations* observed = nullptr;
    const ServerRoute* route = nullptr;
    RouteProgress progress;                  // told of each address tried and of the tunnel
    std::function<void()> connected;         // told when the stream is ready for the handshake
    StreamReadyStep streamReady;             // run on the stream before the handshake
};

// Runs around every read and write on the connection BIO. Before the first
// one it takes the route to the server within the bound (looks the name up,
// races its addresses, tunnels through the proxy, runs the step the stream
// needs before TLS) and gives the socket to the BIO; before each it waits for
// the socket to be ready, so the blocking socket call that follows returns at
// once. A wait that ends at the deadline or on cancel fails the call like a
// socket error. The socket itself stays blocking, so a successful handshake
// never reports a retry to the trace. After each read it keeps what the
// server's first bytes were.
long guardedIo(BIO* bio, int oper, const char* data, int ret, std::size_t* processed) {
    auto* io = reinterpret_cast<HandshakeIo*>(BIO_get_callback_arg(bio));
    HandshakeObservations& observed = *io->observed;
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
        if (ret > 0 && processed && data) {
            observed.bytesReceived += *processed;
            const std::size_t room = kFirstBytesKept - std::min(kFirstBytesKept, observed.firstBytes.size());
            observed.firstBytes.append(data, std::min(room, *processed));
        }
        return ret;
    }
    if (oper != BIO_CB_READ && oper != BIO_CB_WRITE) return ret;
    int error = 0;
    if (!observed.connected) {
        error = takeRoute(*io->route, bio, io->limit, observed, io->progress, io->streamReady);
        if (error == 0 && io->connected) io->connected();
    }
    if (error == 0) {
        error = netwait::waitForSocket(static_cast<int>(BIO_get_fd(bio, nullptr)), oper == BIO_CB_WRITE,
                                       io->limit);
        if (error != 0) ERR_raise_data(ERR_LIB_SYS, error, "waiting for the server");
    }
    if (error == 0) return ret;
    BIO_clear_retry_flags(bio);
    os::setLastSocketError(error);
    return -1;
}

// The library calls this from its C code, which nothing may unwind through:
// memory or threads that run out fail the socket call instead.
long boundedIo(BIO* bio, int oper, const char* data, std::size_t, int, long, int ret, std::size_t* processed) {
    int error = 0;
    try {
        return guardedIo(bio, oper, data, ret, processed);
    } catch (const std::system_error& e) {
        error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        error = ENOMEM;
    }
    ERR_raise_data(ERR_LIB_SYS, error, "taking the route to the server");
    BIO_clear_retry_flags(bio);
    os::setLastSocketError(error);
    return -1;
}

// Logs what the library says of a failed handshake, taking its error queue,
// and returns the errno of a shortage of memory or descriptors it shows, or 0.
int diagnoseHandshakeFailure(SSL* ssl, int result, int savedErrno, char* textBuffer, std::size_t bufferSize) {
    const int error = SSL_get_error(ssl, result);
    debugLog("SSLChecker: SSL handshake failed with error code: " + std::to_string(error));

    std::string details;
    int shortage = 0;
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, textBuffer, bufferSize);
        details += textBuffer;
        details += "; ";
        if (shortage != 0) continue;
        if (ERR_SYSTEM_ERROR(code) && isResourceError(ERR_GET_REASON(code))) shortage = ERR_GET_REASON(code);
        else if (!ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) shortage = ENOMEM;
    }
    if (!details.empty()) debugLog("SSLChecker: Detailed error: " + details);

    switch (error) {
    case SSL_ERROR_SSL:
        debugLog("SSLChecker: Protocol error in SSL library");
        break;
    case SSL_ERROR_SYSCALL:
        debugLog("SSLChecker: I/O error occurred");
        if (result == 0) {
            debugLog("SSLChecker: Connection closed by peer");
        } else if (result == -1) {
            debugLog(std::string("SSLChecker: System error: ") +
                     os::systemErrorText(savedErrno));
        }
        break;
    case SSL_ERROR_ZERO_RETURN:
        debugLog("SSLChecker: Connection closed cleanly");
        break;
    case SSL_ERROR_WANT_READ:
        debugLog("SSLChecker: Operation did not complete: want read");
        break;
    case SSL_ERROR_WANT_WRITE:
        debugLog("SSLChecker: Operation did not complete: want write");
        break;
    default:
        break;
    }
    return shortage;
}

X509StackPtr copyOf(STACK_OF(X509)* stack) {
    X509StackPtr copy(sk_X509_new_null());
    for (int i = 0; copy && stack && i < sk_X509_num(stack); ++i)
        X509_add_cert(copy.get(), sk_X509_value(stack, i), X509_ADD_FLAG_UP_REF);
    return copy;
}

bool issuerIsMissing(long code) {
    return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
}

}  // namespace

SSLChecker::SSLChecker()
    : m_observed(std::make_unique<HandshakeObservations>()), m_trustDirectory(programTrustDirectory()) {
    // Results deliberately unchecked: a failure here surfaces as a failed check.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

SSLChecker::~SSLChecker() = default;

void SSLChecker::reportProgress(CheckStage stage, const std::string& detail) const {
    // The detail may be a URL from a certificate: shown as any peer text is.
    if (m_progress) m_progress(CheckProgress{stage, escapeForDisplay(detail)});
}

void SSLChecker::cancel() {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_cancelled.store(true);
    m_checkCancelled.store(true);
}

void SSLChecker::cancelCheck(CheckId id) {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    const CheckId running = m_checksBegun.load();
    if (id == running) {
        m_cancelledById.store(true);
        m_checkCancelled.store(true);
    }
    else if (id > running)
        m_cancelsAhead.push_back(id);
}

void SSLChecker::beginCheck() {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    const CheckId id = m_checksBegun.load() + 1;
    m_checksBegun.store(id);
    const bool cancelledAhead = std::find(m_cancelsAhead.begin(), m_cancelsAhead.end(), id) != m_cancelsAhead.end();
    m_cancelsAhead.erase(std::remove_if(m_cancelsAhead.begin(), m_cancelsAhead.end(),
                                        [id](CheckId ahead) { return ahead <= id; }),
                         m_cancelsAhead.end());
    m_cancelledById.store(cancelledAhead);
    m_checkCancelled.store(m_cancelled.load() || cancelledAhead);
}

bool SSLChecker::checkCertificateFile(const std::string& name, const std::string& bytes, CertificateChain& chain,
                                      const std::string& host) {
    beginCheck();
    m_sslTrace.clear();
    m_certificateHandles.clear();
    CertificateFileContents contents = inspectCertificateFile(name, bytes, true, host, m_trust);
    m_diagnosis = std::move(contents.diagnosis);
    if (m_cancelledById.load()) m_diagnosis.failure = CheckFailure{FailureStage::Input, "Cancelled"};
    if (!m_diagnosis.succeeded()) return false;
    m_certificateHandles = std::move(contents.certificates);
    chain = std::move(contents.chain);
    return true;
}

void SSLChecker::preloadTrustAnchors() { sharedTrustStore(programTrustDirectory()); }

void SSLChecker::allowConcurrentChecks(int checks) {
    netwait::setMaxConcurrentLookups(std::max(netwait::kDefaultMaxLookups, checks));
}

CertificateInfo SSLChecker::extractCertificateInfo(X509* cert) { return certfields::extractCertificateInfo(cert); }

std::string SSLChecker::x509NameToString(const X509_NAME* name) { return certfields::x509NameToString(name); }

std::string SSLChecker::asn1TimeToString(const ASN1_TIME* time) { return certfields::asn1TimeToString(time); }

std::string SSLChecker::calculateRemainingValidity(const ASN1_TIME* notAfter) {
    return certfields::calculateRemainingValidity(notAfter);
}

std::vector<std::string> SSLChecker::getSubjectAltNames(const X509* cert) {
    return certfields::getSubjectAltNames(cert);
}

std::string SSLChecker::getOcspResponderUrl(const X509* cert) { return ocspResponderUrl(cert); }

bool SSLChecker::checkOcspStatus(X509* leaf, X509* issuer, std::string& status, std::string& responderUrl,
                                 std::string& responseTime) const {
    // Asked on its own, outside a check: only the exchange's own bound applies.
    return queryOcsp(leaf, issuer, status, responderUrl, responseTime, nullptr, Clock::time_point::max());
}

bool SSLChecker::queryOcsp(X509* leaf, X509* issuer, std::string& status, std::string& responderUrl,
                           std::string& responseTime, OcspAnswer* answer, Clock::time_point checkDeadline) const {
    const netwait::WaitLimit limit{netwait::earliest(netwait::deadlineAfter(m_ocspTimeout), checkDeadline),
                                   &m_checkCancelled};
    return queryOcspStatus(leaf, issuer, limit, httpProxy(m_proxy), status, responderUrl, responseTime, answer);
}

std::string SSLChecker::defaultCacheDirectory() { return ::defaultCacheDirectory(); }

void SSLChecker::diagnoseRevocation(STACK_OF(X509)* built, bool anchored) {
    const auto started = Clock::now();
    ChainRevocationInput input;
    input.built = built;
    input.topIsTrustAnchor = anchored;
    input.stapled = &m_diagnosis.stapled;
    input.leafQueried = &m_diagnosis.queried;
    input.leafResponder = m_diagnosis.ocspResponder;
    input.leafOcspMs = m_diagnosis.timings.ocspMs;
    ChainRevocationSettings settings;
    settings.askSources = m_revocation.checkChain;
    // All of the chain's CRLs and responders share one bound, as one exchange would.
    settings.limit = netwait::WaitLimit{netwait::earliest(netwait::deadlineAfter(m_ocspTimeout), m_checkDeadline),
                                        &m_checkCancelled};
    settings.proxy = httpProxy(m_proxy);
    settings.maxCrlBytes = m_revocation.maxCrlBytes;
    settings.maxDiskBytes = m_revocation.maxCacheBytes;
    if (m_revocation.diskCache)
        settings.diskDirectory =
            m_revocation.cacheDirectory.empty() ? ::defaultCacheDirectory() : m_revocation.cacheDirectory;
    settings.onCrlDownload = [this](const std::string& url) {
        debugLog("SSLChecker: Fetching the CRL from " + url);
        reportProgress(CheckStage::Crl, url);
    };
    settings.onOcspQuery = [this](const std::string& url) { reportProgress(CheckStage::Ocsp, url); };
    m_diagnosis.revocation = checkChainRevocation(input, settings);
    m_diagnosis.timings.revocationMs = millisecondsSince(started);
}

void SSLChecker::diagnoseTransparency(SSL* ssl, X509* issuer) {
    TransparencyInput input;
    input.leaf = SSL_get0_peer_certificate(ssl);
    input.issuer = issuer;
    input.requested = SSL_ct_is_enabled(ssl) == 1;
    input.tlsExtension = tlsExtensionScts(ssl);
    const unsigned char* stapled = nullptr;
    const long stapledLength = SSL_get_tlsext_status_ocsp_resp(ssl, &stapled);
    if (stapled && stapledLength > 0) {
        input.stapled = stapled;
        input.stapledLength = stapledLength;
    }
    input.logs = m_ctLogs.get();
    input.logListProblem = m_ctLogsProblem;
    input.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    m_diagnosis.transparency = assessTransparency(input);
}

X509StackPtr SSLChecker::diagnoseChain(SSL* ssl, X509_STORE* store, const std::string& host, X509StackPtr* built,
                                       bool* anchored) {
    CheckDiagnosis& d = m_diagnosis;
    STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl);  // borrowed
    X509* leaf = sk_X509_value(presented, 0);
    const std::time_t at = m_trust.at.value_or(0);

    d.trust.code = SSL_get_verify_result(ssl);
    d.trust.text = X509_verify_cert_error_string(d.trust.code);
    d.trust.trusted = d.trust.code == X509_V_OK;
    // The connection keeps no error depth: a failed chain is verified once more the same way.
    ChainVerification verified;
    if (d.trust.trusted) {
        verified.code = X509_V_OK;
    } else {
        verified = verifyAsTheClientDid(store, ssl, leaf, presented);
        if (verified.resourceError != 0) failUnverified(verified.resourceError);
        if (verified.code == d.trust.code) d.trust.errorDepth = verified.errorDepth;
    }
    if (!verified.chain) verified.chain = copyOf(SSL_get0_verified_chain(ssl));

    // Where the chain as sent stops short of a trust anchor.
    std::string missingIssuerOf;
    if (issuerIsMissing(verified.code) && verified.chain && sk_X509_num(verified.chain.get()) > 0) {
        X509* top = sk_X509_value(verified.chain.get(), sk_X509_num(verified.chain.get()) - 1);
        if (X509_self_signed(top, 0) != 1) missingIssuerOf = certfields::x509NameToString(X509_get_subject_name(top));
    }

    // A missing intermediate is fetched from where the chain names it, as a
    // browser would, and the chain verified again with it.
    X509StackPtr untrusted = copyOf(presented);
    X509StackPtr fetched(sk_X509_new_null());
    X509StackPtr trustedWithFetch;
    // Every hop shares one bound, the one of an OCSP exchange: a chain of
    // missing issuers adds no more to the check than one slow responder.
    const netwait::WaitLimit fetchLimit{netwait::earliest(netwait::deadlineAfter(m_ocspTimeout), m_checkDeadline),
                                        &m_checkCancelled};
    for (int round = 0; m_fetchMissingIssuers && round < kMaxIssuerFetches && issuerIsMissing(verified.code) &&
                        verified.chain && sk_X509_num(verified.chain.get()) > 0 && untrusted && fetched;
         ++round) {
        const X509* top = sk_X509_value(verified.chain.get(), sk_X509_num(verified.chain.get()) - 1);
        const std::string url = caIssuersUrl(top);
        if (url.empty()) break;
        debugLog("SSLChecker: Fetching the missing issuer from " + url);
        reportProgress(CheckStage::FetchingIssuer, url);
        IssuerFetch fetch = fetchIssuerCertificates(top, fetchLimit, httpProxy(m_proxy));
        d.trust.fetchedFrom = fetch.url;
        d.trust.fetchFailure = fetch.problem;
        if (fetch.certificates.empty()) break;
        for (X509Ptr& cert : fetch.certificates) {
            X509_add_cert(untrusted.get(), cert.get(), X509_ADD_FLAG_UP_REF);
            X509_add_cert(fetched.get(), cert.get(), X509_ADD_FLAG_UP_REF);
        }
        verified = verifyAsTheClientDid(store, ssl, leaf, untrusted.get());
        if (verified.resourceError != 0) failUnverified(verified.resourceError);
        if (verified.code == X509_V_OK) {
            d.trust.trustedAfterFetch = !d.trust.trusted;
            trustedWithFetch = copyOf(verified.chain.get());
        } else if (!issuerIsMissing(verified.code)) {
            d.trust.fetchFailure = std::string("the chain still does not verify: ") +
                                   X509_verify_cert_error_string(verified.code);
        } else {
            d.trust.fetchFailure = "the fetched certificates do not complete the chain";
        }
    }

    d.chain = analyseChains(presented, verified.chain.get(), fetched.get(), at);
    d.chain.missingIssuerOf = missingIssuerOf;
    d.chain.missingIntermediate = !missingIssuerOf.empty();
    d.validity = summariseValidity(d.chain);
    d.hostName = checkHostName(leaf, host);

    const unsigned char* stapled = nullptr;
    const long stapledLength = SSL_get_tlsext_status_ocsp_resp(ssl, &stapled);
    if (stapled && stapledLength > 0)
        d.stapled = evaluateStapledResponse(stapled, stapledLength, leaf, findLeafIssuer(ssl, trustedWithFetch.get()));

    ChainJudgementInput judging;
    judging.presented = presented;
    judging.fetched = fetched.get();
    judging.store = store;
    judging.param = SSL_get0_param(ssl);
    judging.library = LibraryPath{verified.chain.get(), verified.code, verified.errorDepth};
    judging.context = RuleContext{d.hostName.checkedName, at, m_trust.maxDepth};
    judging.selected = m_trust.profile;
    judging.atGiven = m_trust.at.has_value();
    judging.bounds.limit = netwait::WaitLimit{m_checkDeadline, &m_checkCancelled};
    ChainJudgement judged = judgeChain(judging);
    d.judgement = std::move(judged.judgement);
    *anchored = judged.revocationAnchored;
    *built = std::move(judged.revocationPath);
    return trustedWithFetch;
}

bool SSLChecker::checkCertificate(const std::string& host, int port, CertificateChain& chain) {
    // A failed check before this one on the thread must not colour this one's diagnosis.
    ERR_clear_error();
    beginCheck();
    const netwait::SigpipeGuard noSigpipe;
    const std::string address = host + ":" + std::to_string(port);
    char textBuffer[256];
    const auto started = Clock::now();
    m_checkDeadline = netwait::deadlineAfter(m_checkTimeout);
    m_diagnosis = CheckDiagnosis{};
    m_diagnosis.host = host;
    m_diagnosis.port = port;
    *m_observed = HandshakeObservations{};

    // Declared in reverse order of release; route and io must outlive the BIO that points at them.
    ServerRoute route;
    bool routePlanned = false;
    HandshakeIo io;
    io.limit.cancelled = &m_checkCancelled;
    io.observed = m_observed.get();
    io.route = &route;
    io.progress.connecting = [this](const std::string& address) { reportProgress(CheckStage::Connecting, address); };
    io.progress.tunnelling = [this](const std::string& proxy) { reportProgress(CheckStage::Proxy, proxy); };
    io.connected = [this, &host] { reportProgress(CheckStage::Handshake, host); };
    SslCtxPtr ctx;
    SslPtr ssl;
    BioPtr bio;  // owned here only until the connection object takes it

    try {
        debugLog("SSLChecker: Starting certificate check for " + address);
        // Refused before anything is built: a wrapped port or a text cut at a
        // NUL would check another server than the one named.
        if (port < 1 || port > 65535)
            fail("Invalid port number", FailureStage::Input, "Invalid port number: " + std::to_string(port));
        if (host.find('\0') != std::string::npos)
            fail("Invalid host name", FailureStage::Input, "Invalid host name: it contains a NUL byte");
        netwait::ResolvedAddress chosen;
        if (!m_connectTo.empty() && !netwait::parseNumericAddress(m_connectTo, 0, chosen))
            fail("Invalid address to connect to", FailureStage::Input,
                 "Not an IP address to connect to: " + quotedForDisplay(m_connectTo, 80));
        if (m_connectPort < 0 || m_connectPort > 65535)
            fail("Invalid port number", FailureStage::Input, "Invalid port number: " + std::to_string(m_connectPort));

        // The system's trust anchors and the program's own, and the context
        // made with them: built once, shared by every check.
        int storeShortage = 0;
        X509StorePtr trusted;
        if (!m_trust.anchors)
            trusted = sharedTrustStore(m_trustDirectory, &storeShortage);
        else if (X509_STORE_up_ref(m_trust.anchors.get()) == 1)
            trusted.reset(m_trust.anchors.get());
        if (trusted) ctx = sharedClientContext(trusted.get());
        debugLog("SSLChecker: Creating SSL context...");
        if (trusted && !ctx) fail("Failed to create SSL context", FailureStage::Internal, "Failed to create SSL context");
        debugLog("SSLChecker: Setting up SSL context options...");
        debugLog("SSLChecker: Loading system certificates...");
        if (!trusted)
            fail("Failed to load system certificates", FailureStage::Internal,
                 std::string("Failed to load system certificates") +
                     (storeShortage != 0 ? ": " + os::systemErrorText(storeShortage) : std::string()));
        m_diagnosis.trustFolder = trustFolderOf(trusted.get());

        debugLog("SSLChecker: Creating connection BIO for " + address + "...");
        // The address is split as the library's connect BIO splits it; the
        // connection is made on the handshake's first write, along the route.
        {
            char* hostPart = nullptr;
            char* servicePart = nullptr;
            const bool split = BIO_parse_hostserv(address.c_str(), &hostPart, &servicePart, BIO_PARSE_PRIO_HOST) == 1;
            const std::string hostText = hostPart ? hostPart : "";
            const std::string serviceText = servicePart ? servicePart : "";
            OPENSSL_free(hostPart);
            OPENSSL_free(servicePart);
            if (split) bio.reset(BIO_new(BIO_s_socket()));
            if (!bio) fail("Failed to create connection BIO", FailureStage::Input, "Not a valid address: " + address);
            route = planRoute(hostText, serviceText, m_connectTo, m_connectPort, m_proxy);
            routePlanned = true;
        }
        if (!route.problem.empty()) fail("Cannot use the proxy", FailureStage::Proxy, route.problem);
        if (route.proxy)
            debugLog("SSLChecker: Connecting through proxy " + route.proxy->shown() + " (" + route.proxySource + ")");
        BIO_set_callback_ex(bio.get(), boundedIo);
        BIO_set_callback_arg(bio.get(), reinterpret_cast<char*>(&io));

        debugLog("SSLChecker: Creating SSL object...");
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl) fail("Failed to create SSL object", FailureStage::Internal, "Failed to create SSL object");

        m_sslTrace.clear();
        SSL_set_ex_data(ssl.get(), 0, this);
        // What the handshake verifies with, and so every path judged after it.
        X509_VERIFY_PARAM_set_depth(SSL_get0_param(ssl.get()), m_trust.maxDepth);
        if (m_trust.at) X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl.get()), *m_trust.at);

        SSL_set_bio(ssl.get(), bio.get(), bio.get());
        bio.release();

        // An address is sent no server name; a refused name (empty, too long)
        // leaves the handshake without one too.
        const std::string serverName = serverNameFor(host);
        if (!serverName.empty()) {
            debugLog("SSLChecker: Setting SNI hostname to " + serverName + "...");
            SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
        }
        // Ask for a stapled OCSP response; the server may ignore it.
        m_diagnosis.staplingRequested = SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp) == 1;
        // Ask for SCTs too. Permissive: what the SCTs are worth never changes
        // the handshake or the library's verdict; the diagnosis judges them.
        SSL_enable_ct(ssl.get(), SSL_CT_VALIDATION_PERMISSIVE);

        debugLog("SSLChecker: Performing SSL handshake...");
        const auto handshakeStarted = Clock::now();
        const auto handshakeDeadline = netwait::deadlineAfter(m_handshakeTimeout);
        io.limit.deadline = netwait::earliest(handshakeDeadline, m_checkDeadline);
        // The bound that may run out: the whole check's, or the handshake's own.
        const auto bound = m_checkDeadline < handshakeDeadline ? m_checkTimeout : m_handshakeTimeout;
        // A server that starts TLS on request talks its own protocol first.
        const StartTls plaintext = resolveStartTls(m_startTls, port);
        std::optional<CheckFailure> dialogueFailure;
        if (plaintext != StartTls::None) {
            // Runs on the ready stream (connected, tunnelled through the proxy when
            // one is used), inside the TLS library's callback: nothing may unwind through it.
            io.streamReady = [&](int fd, const netwait::WaitLimit& limit) -> std::optional<CheckFailure> {
                try {
                    reportProgress(CheckStage::Protocol, host);
                    dialogueFailure = upgradeToTls(plaintext, fd, host, limit, bound, m_diagnosis);
                } catch (const std::exception& e) {
                    dialogueFailure = CheckFailure{FailureStage::Internal, std::string("Internal error: ") + e.what()};
                }
                return dialogueFailure;
            };
        }
        os::setLastSocketError(0);
        const int result = SSL_connect(ssl.get());
        const int savedErrno = os::lastSocketError();
        const netwait::StreamReport& stream = m_observed->stream;
        m_diagnosis.route = describeRoute(route, *m_observed);
        Timings& timings = m_diagnosis.timings;
        timings.lookupMs = static_cast<long>(stream.connect.lookupTime.count());
        timings.connectMs = static_cast<long>(stream.connect.connectTime.count());
        timings.tunnelMs = static_cast<long>(stream.tunnelTime.count());
        timings.handshakeMs = std::max(0L, millisecondsSince(handshakeStarted) - timings.lookupMs - timings.connectMs -
                                               timings.tunnelMs - timings.dialogueMs);
        if (dialogueFailure) {
            ERR_clear_error();
            throw CheckError("Plaintext dialogue failed", *dialogueFailure);
        }
        if (result != 1) {
            const unsigned long firstError = ERR_peek_error();
            const int sslError = SSL_get_error(ssl.get(), result);
            // Set once the server's hello chose a version; the method's own value before.
            const int version = SSL_version(ssl.get());
            if (version != TLS_ANY_VERSION) m_observed->serverVersion = version;
            const int shortage = diagnoseHandshakeFailure(ssl.get(), result, savedErrno, textBuffer, sizeof textBuffer);
            const std::optional<CheckFailure> routed = routeFailure(route, *m_observed, savedErrno, bound);
            const CheckFailure failure = routed ? *routed
                                                : classifyHandshakeFailure(*m_observed, host, sslError, result,
                                                                           savedErrno, firstError, bound, shortage);
            if (!serverRequiresClientCertificate(*m_observed, ssl.get())) throw CheckError("SSL handshake failed", failure);
            // Its chain came before the request, and is what the check is for.
            debugLog("SSLChecker: The server requires a client certificate; checking the chain it sent");
            m_diagnosis.clientCertificateRequired = true;
        } else {
            debugLog("SSLChecker: SSL handshake successful");
            // The library verified the chain inside the handshake.
            const int verifyShortage = takeQueuedResourceError();
            if (verifyShortage != 0 && SSL_get_verify_result(ssl.get()) != X509_V_OK) failUnverified(verifyShortage);
        }
        m_diagnosis.connection = describeConnection(ssl.get(), stream.connect);
        if (route.proxy) {
            // The socket reaches the proxy; the server is what the tunnel was asked for.
            m_diagnosis.connection.address = route.connectTo.empty() ? route.host : route.connectTo;
            m_diagnosis.connection.port = std::atoi(route.connectService.c_str());
        }
        debugLog("SSLChecker: Getting peer certificate chain...");
        STACK_OF(X509)* peerChain = SSL_get_peer_cert_chain(ssl.get());  // borrowed
        if (!peerChain)
            fail("No certificate chain available", FailureStage::CertificateChain, "The server sent no certificate");

        const int count = sk_X509_num(peerChain);
        debugLog("SSLChecker: Found " + std::to_string(count) + " certificates in the chain");

        m_certificateHandles.clear();
        chain.certificates.clear();
        chain.hasChain = true;
        X509StackPtr trustedWithFetch;
        X509StackPtr built;
        bool anchored = false;
        if (count > 0) {
            trustedWithFetch = diagnoseChain(ssl.get(), trusted.get(), host, &built, &anchored);
            diagnoseTransparency(ssl.get(), findLeafIssuer(ssl.get(), trustedWithFetch.get()));
        } else
            m_diagnosis.failure = CheckFailure{FailureStage::CertificateChain, "The server sent no certificate"};
        chain.isTrusted = isTrusted(m_diagnosis);
        debugLog(std::string("SSLChecker: Certificate chain is ") + (chain.isTrusted ? "trusted" : "not trusted"));

        for (int i = 0; i < sk_X509_num(peerChain); ++i) {
            debugLog("SSLChecker: Processing certificate " + std::to_string(i + 1) + " of " +
                     std::to_string(count));
            X509* cert = sk_X509_value(peerChain, i);  // borrowed
            // Handle i belongs to record i. It shares the chain's certificate
            // rather than copying it: nothing changes it, and a copy would
            // decode the certificate and its key all over again.
            X509Handle handle(X509_up_ref(cert) == 1 ? cert : nullptr, X509Deleter{});
            m_certificateHandles.push_back(std::move(handle));
            chain.certificates.push_back(extractCertificateInfo(cert));

            if (i != 0) continue;
            debugLog("SSLChecker: Checking OCSP for leaf certificate...");
            // Only an issuer that really signed the leaf may vouch for its
            // status: a certificate merely sent along could be anyone's.
            X509* issuer = findLeafIssuer(ssl.get(), trustedWithFetch.get());  // borrowed
            if (!issuer) {
                debugLog("SSLChecker: No issuer certificate available for OCSP check");
                continue;
            }
            std::string status;
            std::string responderUrl;
            std::string responseTime;
            CertificateInfo& leaf = chain.certificates.front();
            const std::vector<std::string> responders = accessMethodUris(cert, NID_ad_OCSP);
            if (!responders.empty()) reportProgress(CheckStage::Ocsp, responders.front());
            const auto ocspStarted = Clock::now();
            leaf.ocspChecked =
                queryOcsp(cert, issuer, status, responderUrl, responseTime, &m_diagnosis.queried, m_checkDeadline);
            m_diagnosis.timings.ocspMs = millisecondsSince(ocspStarted);
            m_diagnosis.ocspResponder = responderUrl;
            if (leaf.ocspChecked) {
                debugLog("SSLChecker: OCSP check successful, status: " + status);
                leaf.ocspStatus = status;
                leaf.ocspResponderUrl = responderUrl;
                leaf.ocspResponseTime = responseTime;
            } else {
                debugLog("SSLChecker: OCSP check failed or not available");
            }
        }

        if (count > 0) diagnoseRevocation(built.get(), anchored);

        // Cancelled by its id after the handshake (while fetching or asking
        // OCSP): the caller asked for no result of this check. (A checker-wide
        // cancel keeps what was obtained: its owner is going away anyway.)
        if (m_cancelledById.load()) fail("Check cancelled", FailureStage::CertificateChain, "Cancelled");

        // Told with the other findings; no profile refuses a path for it.
        if (std::optional<RuleViolation> finding =
                transparencyFinding(m_diagnosis.transparency,
                                    m_diagnosis.chain.presented.empty() ? std::string()
                                                                        : m_diagnosis.chain.presented.front().subject))
            m_diagnosis.judgement.findings.push_back(std::move(*finding));

        debugLog("SSLChecker: Certificate check completed successfully");
        debugLog("SSLChecker: Cleaning up resources...");
        ssl.reset();  // also frees the BIO and so closes the socket
        ctx.reset();
        m_diagnosis.timings.totalMs = millisecondsSince(started);
        return true;
    } catch (const std::exception& e) {
        debugLog(std::string("SSLChecker: Exception caught: ") + e.what());
        if (const auto* failed = dynamic_cast<const CheckError*>(&e))
            m_diagnosis.failure = failed->failure;
        else if (dynamic_cast<const std::bad_alloc*>(&e))
            m_diagnosis.failure = CheckFailure{FailureStage::Internal, "Out of memory"};
        else
            m_diagnosis.failure = CheckFailure{FailureStage::Internal, std::string("Internal error: ") + e.what()};
        m_diagnosis.timings.totalMs = millisecondsSince(started);
        if (routePlanned) m_diagnosis.route = describeRoute(route, *m_observed);
        bio.reset();
        ssl.reset();
        ctx.reset();
        return false;
    }
}
