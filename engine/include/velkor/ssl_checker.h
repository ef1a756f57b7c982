#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "velkor/openssl_handles.h"

#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"
#include "velkor/starttls_protocol.h"
#include "velkor/trust_settings.h"

struct HandshakeObservations;
class CtLogList;

/// Frees a certificate held by a shared handle.
struct X509Deleter {
    void operator()(X509* cert) const noexcept {
        if (cert) X509_free(cert);
    }
};

/// A certificate kept after a check. Copies keep it alive independently of the engine.
using X509Handle = std::shared_ptr<X509>;

/// Where a check's connections go: straight to their servers, or through an
/// HTTP proxy.
struct ProxySetting {
    enum class Source {
        Environment,  // https_proxy / http_proxy / all_proxy / no_proxy, as curl and most programs read them
        None,         // always direct
        Explicit,     // through `url`, for the hosts no_proxy does not exempt
    };
    Source source = Source::Environment;
    std::string url;  // http://[user:password@]host:port, for Explicit
};

/// How a check looks at revocation beyond the OCSP page's query of the
/// server's certificate.
struct RevocationSettings {
    /// Ask the CRLs and OCSP responders of every certificate of the chain.
    bool checkChain = true;
    /// Keep CRLs on disk between runs, in `cacheDirectory`, and ask servers
    /// only whether they changed.
    bool diskCache = false;
    std::string cacheDirectory;  // empty: SSLChecker::defaultCacheDirectory()
    /// A CRL larger than this is refused unread.
    std::size_t maxCrlBytes = 20 * 1024 * 1024;
    /// What the disk cache holds at most; the expired and then the oldest
    /// CRLs go first.
    std::size_t maxCacheBytes = 100 * 1024 * 1024;
};

/// What a running check is doing, for a progress display.
enum class CheckStage { Connecting, Proxy, Protocol, Handshake, FetchingIssuer, Ocsp, Crl };

struct CheckProgress {
    CheckStage stage = CheckStage::Connecting;
    /// Connecting: the address tried ("192.0.2.1:443", "[2001:db8::1]:443"),
    /// the proxy's through one; Proxy: the proxy ("http://host:port");
    /// Handshake: the host; the URL asked for fetches. Escaped for display;
    /// may be empty.
    std::string detail;
};

/// Told of each stage as a check enters it, on the check's own thread.
using ProgressObserver = std::function<void(const CheckProgress& progress)>;

/// The TLS library's information callback for a check's connection: appends
/// handshake events to the trace of the SSLChecker stored at ex-data index 0.
void sslInfoCallback(const SSL* ssl, int where, int ret);

/// Runs certificate checks. One check at a time per object; the caller must
/// not read certificateHandles() or sslTrace() while a check runs.
class SSLChecker {
public:
    /// How long name resolution, connection and handshake may take together,
    /// and separately how long the OCSP exchange may take.
    static constexpr std::chrono::milliseconds kDefaultNetworkTimeout{10000};
    /// How long a whole check may take unless setCheckTimeout() says
    /// otherwise: every step's own bound is cut to what is left of it.
    static constexpr std::chrono::milliseconds kDefaultCheckTimeout{30000};

    /// Prepares the TLS library for the process.
    SSLChecker();
    ~SSLChecker();
    SSLChecker(const SSLChecker&) = delete;
    SSLChecker& operator=(const SSLChecker&) = delete;

    /// Loads the trust anchors checks verify against (the system's and the
    /// program's CA directory), so that the first check does not pay for it.
    /// Best called before other threads start: the load runs fastest alone.
    static void preloadTrustAnchors();
    /// Lets `checks` checks run at once in the process without waiting for
    /// one another's name lookups (never fewer than the default allows).
    static void allowConcurrentChecks(int checks);

    /// Checks host:port. True when the chain was obtained and processed, whatever
    /// the trust verdict and OCSP outcome; false after any failure.
    bool checkCertificate(const std::string& host, int port, CertificateChain& chain);

    /// Takes the certificates of a file's bytes (PEM, DER, PKCS#7) as if a
    /// server had presented them, without any network: afterwards the chain,
    /// certificateHandles() and diagnosis() are the file's and the trace is
    /// empty. `name` names the file. The chain is judged for `host` when it
    /// is not empty, else the name is not checked. False when the bytes hold
    /// no certificate.
    bool checkCertificateFile(const std::string& name, const std::string& bytes, CertificateChain& chain,
                              const std::string& host = {});

    /// The displayable facts of one certificate; the OCSP fields stay at their defaults.
    static CertificateInfo extractCertificateInfo(X509* cert);
    /// RFC 2253 text of a name with hex escapes decoded back to bytes; empty for none.
    static std::string x509NameToString(const X509_NAME* name);
    /// "YYYY-MM-DD HH:MM:SS" in UTC, or one of the fixed error texts.
    static std::string asn1TimeToString(const ASN1_TIME* time);
    /// Time left until notAfter ("89 days", "1 years 2 months 3 days", "Expired", ...).
    static std::string calculateRemainingValidity(const ASN1_TIME* notAfter);
    /// DNS names and URIs of the subject alternative names, in certificate order.
    static std::vector<std::string> getSubjectAltNames(const X509* cert);

    /// The first OCSP responder URL of the certificate's AIA extension, or empty.
    static std::string getOcspResponderUrl(const X509* cert);
    /// Asks the leaf's OCSP responder for its status. True only when a status was obtained.
    bool checkOcspStatus(X509* leaf, X509* issuer, std::string& status,
                         std::string& responderUrl, std::string& responseTime) const;

    void setHandshakeTimeout(std::chrono::milliseconds timeout) { m_handshakeTimeout = timeout; }
    /// Bounds each network exchange after the handshake: the OCSP query, all
    /// fetches of missing intermediates of a check together, and all of the
    /// chain's revocation sources together.
    void setOcspTimeout(std::chrono::milliseconds timeout) { m_ocspTimeout = timeout; }
    /// Bounds a whole check, from name lookup to the last revocation byte;
    /// each step's own bound is cut to what is left of it. Zero or less
    /// restores the default, kDefaultCheckTimeout.
    void setCheckTimeout(std::chrono::milliseconds timeout) {
        m_checkTimeout = timeout > std::chrono::milliseconds::zero() ? timeout : kDefaultCheckTimeout;
    }
    /// The hashed CA directory whose certificates are trusted besides the
    /// system's; by default CACERT_CONTENT in the program's data directory.
    void setTrustDirectory(std::string directory) { m_trustDirectory = std::move(directory); }
    const std::string& trustDirectory() const { return m_trustDirectory; }
    /// Whether a check may fetch a missing intermediate from the URL the
    /// chain names for it (on by default).
    void setFetchMissingIssuers(bool fetch) { m_fetchMissingIssuers = fetch; }

    /// How this checker's connections reach their servers (the environment's
    /// proxy settings by default).
    void setProxy(ProxySetting proxy) { m_proxy = std::move(proxy); }
    const ProxySetting& proxy() const { return m_proxy; }
    /// Sends the connections of later checks to `address` (an IPv4 or IPv6
    /// address in digits, brackets allowed) instead of the host's own
    /// addresses, on `port` when it is not 0; the host stays what is checked
    /// (server name, host match). An empty address (the default) restores the
    /// host's own. A text that is no address fails the check as input.
    void setConnectTo(std::string address, int port = 0) {
        m_connectTo = std::move(address);
        m_connectPort = port;
    }
    /// What checks speak before TLS: a protocol that starts TLS on request,
    /// None for TLS from the first byte, or Auto (the default) to go by the
    /// port (25 SMTP, 389 LDAP, 443 none, ...).
    void setStartTls(StartTls protocol) { m_startTls = protocol; }
    StartTls startTls() const { return m_startTls; }
    /// How revocation is looked at: every certificate of the chain, without a
    /// disk cache, by default.
    void setRevocation(RevocationSettings revocation) { m_revocation = std::move(revocation); }
    const RevocationSettings& revocation() const { return m_revocation; }
    /// How trust is judged: the profile the verdict follows (browser by
    /// default), the maximum depth, the moment judged, the trust anchors.
    void setTrustSettings(TrustSettings trust) { m_trust = std::move(trust); }
    const TrustSettings& trustSettings() const { return m_trust; }
    /// `$XDG_CACHE_HOME/velkor`, else `~/.cache/velkor`; empty when neither is known.
    static std::string defaultCacheDirectory();
    /// Called as each check enters a stage; empty (the default) for none.
    void setProgressObserver(ProgressObserver observer) { m_progress = std::move(observer); }
    /// The Certificate Transparency logs later checks judge SCTs against
    /// (see velkor/ct_log_list.h); null (the default) for none, with
    /// `problem` saying why when a list was asked for and could not be used.
    void setCtLogList(std::shared_ptr<const CtLogList> logs, std::string problem = {}) {
        m_ctLogs = std::move(logs);
        m_ctLogsProblem = std::move(problem);
    }

    /// Makes a running check, and every later one, fail promptly. Safe from any
    /// thread; used when the owner is going away.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    /// Names one check of this checker, for cancelCheck().
    using CheckId = std::uint64_t;
    /// The id the next check (checkCertificate or checkCertificateFile) will
    /// run under; ask before handing that check to another thread.
    CheckId nextCheckId() const { return m_checksBegun.load() + 1; }
    /// Makes the check with this id fail promptly as "Cancelled", whether it
    /// is running or has yet to begin; every other check runs as usual. Safe
    /// from any thread.
    void cancelCheck(CheckId id);

    /// One handle per certificate of the last obtained chain, in chain order.
    /// A certificate that could not be copied leaves an empty handle in its place.
    const std::vector<X509Handle>& certificateHandles() const { return m_certificateHandles; }
    /// The handshake trace of the last check that got as far as its connection object.
    const std::vector<std::string>& sslTrace() const { return m_sslTrace; }
    /// Why the last check failed, or what its chain is worth: trust, host
    /// name, validity, chain order, connection, stapling, timings.
    const CheckDiagnosis& diagnosis() const { return m_diagnosis; }

private:
    friend void sslInfoCallback(const SSL* ssl, int where, int ret);
    friend struct SSLCheckerTestAccess;

    /// checkOcspStatus, also telling the diagnosis what the responder said,
    /// within what is left of the check's bound.
    bool queryOcsp(X509* leaf, X509* issuer, std::string& status, std::string& responderUrl,
                   std::string& responseTime, OcspAnswer* answer,
                   std::chrono::steady_clock::time_point checkDeadline) const;
    /// Fills the diagnosis of a chain obtained on `ssl`; may fetch a missing
    /// intermediate. Returns the chain verification built with it, if that
    /// is what made the chain trusted. `built` gets the path revocation asks
    /// about, `anchored` whether it ends at a trust anchor.
    X509StackPtr diagnoseChain(SSL* ssl, X509_STORE* store, const std::string& host, X509StackPtr* built,
                               bool* anchored);
    /// Fills the diagnosis's revocation report for the path given.
    void diagnoseRevocation(STACK_OF(X509)* built, bool anchored);
    /// Fills the diagnosis's transparency report: the SCTs of the leaf from
    /// the connection, judged with its `issuer` (may be null).
    void diagnoseTransparency(SSL* ssl, X509* issuer);
    /// Tells the progress observer, if any, that the check entered `stage`.
    void reportProgress(CheckStage stage, const std::string& detail = {}) const;
    /// Numbers the check that begins now and arms its cancel flag.
    void beginCheck();

    std::vector<X509Handle> m_certificateHandles;
    std::vector<std::string> m_sslTrace;
    CheckDiagnosis m_diagnosis;
    std::unique_ptr<HandshakeObservations> m_observed;  // what the connection showed of the server
    std::chrono::milliseconds m_handshakeTimeout = kDefaultNetworkTimeout;
    std::chrono::milliseconds m_ocspTimeout = kDefaultNetworkTimeout;
    std::chrono::milliseconds m_checkTimeout = kDefaultCheckTimeout;
    std::chrono::steady_clock::time_point m_checkDeadline = std::chrono::steady_clock::time_point::max();
    bool m_fetchMissingIssuers = true;
    std::string m_trustDirectory;
    ProxySetting m_proxy;
    std::string m_connectTo;
    int m_connectPort = 0;
    StartTls m_startTls = StartTls::Auto;
    RevocationSettings m_revocation;
    TrustSettings m_trust;
    ProgressObserver m_progress;
    std::shared_ptr<const CtLogList> m_ctLogs;
    std::string m_ctLogsProblem;
    std::atomic<bool> m_cancelled{false};
    // What the running check's waits watch: set by cancel(), and by
    // cancelCheck() for this check's id. Armed under m_cancelMutex so that a
    // cancel is never lost between two checks.
    std::atomic<bool> m_checkCancelled{false};
    // Set only by cancelCheck(): the caller wants no result of this check at all.
    std::atomic<bool> m_cancelledById{false};
    std::atomic<CheckId> m_checksBegun{0};
    std::mutex m_cancelMutex;
    std::vector<CheckId> m_cancelsAhead;  // ids cancelled before their check began
};
