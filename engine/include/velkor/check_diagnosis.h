#pragma once

// Why a check failed, whether the chain is trusted and why not: everything
// the engine learns about a check beyond the certificate records.

#include <optional>
#include <string>
#include <vector>

/// Where a failed check stopped.
enum class FailureStage { None, Input, NameLookup, Connect, Proxy, Protocol, TlsHandshake, CertificateChain, Internal };

/// The stage's name in plain words ("name lookup", "TLS handshake", ...).
const char* failureStageName(FailureStage stage);

struct CheckFailure {
    FailureStage stage = FailureStage::None;
    std::string reason;  // one line: "Connection refused", "Name not found: example.invalid", ...
};

/// The library's verification verdict on the presented chain.
struct TrustVerdict {
    long code = -1;      // X509_V_OK (0) when trusted; -1 before a chain was verified
    std::string text;    // X509_verify_cert_error_string of the code
    int errorDepth = -1; // the depth in the built chain the error was found at, -1 for none
    bool trusted = false;
    /// The chain verified only once the issuer named by caIssuers was fetched.
    bool trustedAfterFetch = false;
    std::string fetchedFrom;   // the caIssuers URL tried, if any
    std::string fetchFailure;  // why fetching did not help, if it was tried
};

enum class HostMatch { NotChecked, Matches, DoesNotMatch };

struct HostNameCheck {
    HostMatch result = HostMatch::NotChecked;
    std::string checkedName;  // as checked: brackets and zone removed from an address
    bool isAddress = false;
};

/// One certificate of the presented or built chain.
struct ChainCertificate {
    std::string subject;
    std::string issuer;
    std::string sha256;  // 64 lower-case hex digits
    std::string sha1;    // 40, as the pages show it
    std::string notAfter;
    long daysLeft = 0;  // whole days until notAfter, negative once expired
    bool expired = false;
    bool notYetValid = false;
    bool selfSigned = false;
    bool isCa = false;
    int presentedIndex = -1;  // its position in the presented chain, -1 when not presented
    bool fetched = false;     // came from the caIssuers URL
};

/// The chain the server presented next to the one verification built.
struct ChainAnalysis {
    std::vector<ChainCertificate> presented;
    std::vector<ChainCertificate> built;  // leaf first; partial when verification failed
    bool missingIntermediate = false;     // the chain as sent ends below a root, its issuer not found
    std::string missingIssuerOf;          // the subject whose issuer is missing
    bool wrongOrder = false;              // used certificates not sent leaf-to-root
    std::vector<int> unused;              // presented positions the path does not use
    bool rootSent = false;                // the server sent a self-signed CA certificate
};

struct ValiditySummary {
    bool leafExpired = false;
    bool leafNotYetValid = false;
    bool anyExpired = false;
    bool anyNotYetValid = false;
    std::optional<long> fewestDaysLeft;  // over the presented and built chains
    std::string fewestDaysSubject;       // whose it is
};

struct ConnectionFacts {
    std::string protocol;           // "TLSv1.3"
    std::string cipher;             // "TLS_AES_256_GCM_SHA384"
    std::string group;              // key exchange group, "X25519"
    std::string signatureAlgorithm; // the server's handshake signature, "ecdsa_secp256r1_sha256"
    std::string address;            // numeric IPv4 or IPv6 address connected to
    int port = 0;
};

/// What an OCSP response says about the leaf, and whether its signer may say it.
struct OcspAnswer {
    bool present = false;       // a response was obtained (stapled, or answered by the responder)
    std::string status;         // "good", "revoked", "unknown"; empty when unusable
    std::string revocationTime; // "YYYY-MM-DD HH:MM:SS" for revoked
    std::string revocationReason;
    bool signerVerified = false;
    std::string problem;        // why it cannot be relied on, empty when it can
};

struct Timings {
    long lookupMs = 0;
    long connectMs = 0;
    long handshakeMs = 0;
    long ocspMs = 0;
    long totalMs = 0;
};

/// The diagnosis of the last check.
struct CheckDiagnosis {
    std::string host;
    int port = 0;
    CheckFailure failure;  // stage None when the chain was obtained
    TrustVerdict trust;
    HostNameCheck hostName;
    ValiditySummary validity;
    ChainAnalysis chain;
    ConnectionFacts connection;
    /// The server sent its chain, then ended the handshake because it
    /// requires a client certificate: the chain is judged all the same.
    bool clientCertificateRequired = false;
    bool staplingRequested = false;
    OcspAnswer stapled;
    OcspAnswer queried;         // the responder query the OCSP page reports
    std::string ocspResponder;  // the URL asked, if any
    Timings timings;

    bool succeeded() const { return failure.stage == FailureStage::None; }
};

/// A short verdict for a status line: "Trusted", "Not trusted: certificate has
/// expired", "Host name does not match", "The server requires a client
/// certificate", or the failure's reason line.
std::string diagnosisVerdict(const CheckDiagnosis& diagnosis);

/// The whole diagnosis as lines of text, for a tooltip, a dialog or a terminal.
std::string diagnosisText(const CheckDiagnosis& diagnosis);
