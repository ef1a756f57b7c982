#pragma once

// Why a check failed, whether the chain is trusted and why not: everything
// the engine learns about a check beyond the certificate records.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velkor/certificate_facts.h"
#include "velkor/certificate_transparency.h"
#include "velkor/trust_judgement.h"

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
    AlternativeName matchedBy;  // the entry that names the host, when it matches
    std::string reason;         // why it does not match, when that is more than "no entry names it"
};

/// One certificate of the presented or built chain.
struct ChainCertificate {
    std::string subject;
    std::string issuer;
    std::string serialNumber;  // upper-case hex
    std::string sha256;  // 64 lower-case hex digits
    std::string sha1;    // 40, as the pages show it
    std::string notBefore;  // "YYYY-MM-DD HH:MM:SS" UTC
    std::string notAfter;
    long long lifetimeSeconds = 0;  // notAfter - notBefore + 1 s: validity periods count both ends
    std::string spkiSha256;  // SHA-256 of the DER SubjectPublicKeyInfo, 64 lower-case hex digits: the key's identity
    long daysLeft = 0;  // whole days until notAfter, rounded down: negative once expired
    long long secondsLeft = 0;  // the same in seconds
    bool expired = false;
    bool notYetValid = false;
    bool selfSigned = false;
    bool isCa = false;
    int presentedIndex = -1;  // its position in the presented chain, -1 when not presented
    bool fetched = false;     // came from the caIssuers URL
    CertificateFacts facts;   // alternative names, key, signature algorithm
};

/// The chain the server presented next to the one verification built.
struct ChainAnalysis {
    std::vector<ChainCertificate> presented;
    std::vector<ChainCertificate> built;  // leaf first; partial when verification failed
    bool missingIntermediate = false;     // the chain as sent ends below a root, its issuer not found
    std::string missingIssuerOf;          // the subject whose issuer is missing
    bool wrongOrder = false;              // used certificates not sent leaf-to-root
    std::vector<int> unused;              // presented positions the path does not use
    std::vector<int> repeated;            // presented positions that repeat a certificate sent before
    bool rootSent = false;                // the server sent a self-signed CA certificate
};

/// Validity over the chain as built, the certificates the path uses (the
/// presented chain when nothing could be built): what a client relies on.
struct ValiditySummary {
    bool leafExpired = false;
    bool leafNotYetValid = false;
    bool anyExpired = false;
    bool anyNotYetValid = false;
    std::optional<long> fewestDaysLeft;  // whole days, rounded down
    long long fewestSecondsLeft = 0;     // the same certificate's time left in seconds
    std::string fewestDaysSubject;       // whose it is
    std::vector<int> unusedExpired;      // presented positions the path does not use that have expired
    /// The share of the server certificate's lifetime left, in percent from
    /// 0 (expired) to 100 (not yet valid); nothing when it has no lifetime.
    std::optional<double> leafLifetimeLeftPercent;
};

struct ConnectionFacts {
    std::string protocol;           // "TLSv1.3"
    std::string cipher;             // "TLS_AES_256_GCM_SHA384"
    std::string group;              // key exchange group, "X25519"
    std::string signatureAlgorithm; // the server's handshake signature, "ECDSA+SHA256", "RSA-PSS+SHA256"
    std::string signatureScheme;    // its TLS name, which tells rsa_pss_rsae_sha256 from rsa_pss_pss_sha256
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
    std::string thisUpdate;     // "YYYY-MM-DD HH:MM:SS" of a verified answer
    std::string nextUpdate;     // empty when the answer names none
    /// Seconds outside its own period it was used, within the allowance for
    /// clock skew: positive past nextUpdate, negative before thisUpdate.
    long clockSkewSeconds = 0;
};

/// The delta CRL asked beside a CRL: what changed since that CRL was issued.
struct DeltaCrlAnswer {
    std::string url;             // empty when no delta CRL was named
    bool used = false;           // it verified, fits the CRL, and its entries were applied
    std::string listed;          // "revoked" or "removed" when it lists the certificate, else empty
    std::string crlNumber;       // decimal, once it was read
    std::string thisUpdate;
    std::string nextUpdate;
    long clockSkewSeconds = 0;   // as for the CRL
    long elapsedMs = 0;
    std::string cache;           // as for the CRL
    std::string problem;         // why it was not used; empty when it was
};

/// What one source says about one certificate's revocation.
struct RevocationAnswer {
    std::string source;          // "OCSP", "CRL" or "stapled OCSP"
    std::string url;             // the responder or CRL asked; empty for a stapled answer
    std::string status;          // "good", "revoked", "unknown"; empty when there is no answer
    bool verified = false;       // signed by the certificate's issuer (or a responder it authorised)
    std::string revocationTime;  // "YYYY-MM-DD HH:MM:SS" for revoked
    std::string revocationReason;
    std::string thisUpdate;      // how old the answer is
    std::string nextUpdate;
    long elapsedMs = 0;          // how long getting it took
    std::string cache;           // where it came from besides the network: "memory", "disk", "disk, not modified"
    std::string problem;         // why there is no answer; empty when there is one
    long clockSkewSeconds = 0;   // as OcspAnswer's
    std::string crlNumber;       // a CRL's number, decimal; empty when it names none
    DeltaCrlAnswer delta;        // a CRL's delta CRL, when the certificate or the CRL names one
};

/// The answers about one certificate of the chain as built.
struct CertificateRevocation {
    int depth = 0;               // 0 for the server's certificate
    std::string subject;
    std::string serialNumber;    // upper-case hex
    std::vector<RevocationAnswer> answers;
    std::string status;          // the worst verified answer: "revoked", "unknown" or "good"; empty for none
    /// No verified answer, and none needed: a short-lived server certificate
    /// that names no OCSP responder and no CRL.
    bool notRequired = false;
    std::string notRequiredReason;  // "short-lived: a lifetime of 6 days, at most 7 for its issue date, ..."
};

/// Revocation of every certificate of the chain but its trust anchor.
struct RevocationReport {
    bool checked = false;            // false when revocation checking was turned off
    /// Why the chain's CRLs and responders were not asked although checking
    /// is on (a chain that does not verify to a trust anchor); empty when they were.
    std::string notAskedReason;

    std::vector<CertificateRevocation> certificates;
    bool mustStaple = false;         // the server's certificate requires a stapled OCSP response
    std::string mustStapleProblem;   // how the server failed that requirement, empty when it did not
};

/// One connection attempt to one address.
struct AddressAttempt {
    std::string address;  // in digits: "192.0.2.1", "2001:db8::1"
    int port = 0;
    bool connected = false;
    std::string outcome;  // "connected in 3 ms", or why not: "Connection refused", "no answer within 250 ms, ..."
    long startedMs = 0;   // after connecting began
};

/// How the check reached its server: the addresses it had, the ones it
/// tried, and the HTTP proxy it went through.
struct ConnectionRoute {
    std::string lookedUp;                  // the name looked up; empty for an address, a chosen address or a proxy
    std::vector<std::string> addresses;    // the name's addresses in the order tried, at most `addressCap`
    std::size_t addressCount = 0;          // how many the lookup gave
    std::size_t addressCap = 0;            // how many addresses one connection tries at most
    std::string connectTo;                 // the address chosen instead of the name's own, if any
    std::vector<AddressAttempt> attempts;  // to the server, or to the proxy when there is one
    std::string usedAddress;               // the address connected to (the proxy's through one)
    int usedPort = 0;

    std::string proxy;                     // "http://host:port" when a proxy was used; never its credentials
    std::string proxySource;               // where it was named: "https_proxy", "HTTPS_PROXY", "the check's setting"
    bool proxyAuthentication = false;      // credentials were sent to it
    std::string proxyAnswer;               // its status line in answer to CONNECT
    std::string noProxyEntry;              // the no_proxy entry that sent the check direct, if one did
    std::string noProxyVariable;           // "no_proxy" or "NO_PROXY"
};

/// One line of the plaintext dialogue before TLS: a command or a reply.
struct DialogueLine {
    bool fromServer = false;
    std::string text;  // control bytes escaped, cut to a readable length
    long atMs = 0;     // since the dialogue started
};

/// What was said before TLS, for a server that starts TLS on request.
struct PlaintextDialogue {
    std::string protocol;  // "SMTP", "LDAP", ...; empty when TLS started at once
    std::vector<DialogueLine> lines;
    std::size_t linesNotKept = 0;  // said after the transcript was full
};

/// One file of the program's own CA folder, as the trust anchors were read.
struct TrustFolderFile {
    std::string name;      // as in the folder
    std::string form;      // "PEM" or "DER"; empty when it held no certificate
    int certificates = 0;  // how many it held
};

/// The program's own CA folder (CACERT_CONTENT) and what was read from it.
struct TrustFolder {
    std::string path;
    std::vector<TrustFolderFile> files;  // by name; empty when the folder is missing or empty
};

struct Timings {
    long lookupMs = 0;
    long connectMs = 0;
    long tunnelMs = 0;    // through a proxy: from asking for the tunnel to its answer
    long dialogueMs = 0;  // the plaintext dialogue before TLS
    long handshakeMs = 0;
    long ocspMs = 0;
    long revocationMs = 0;  // CRLs and responders beyond the OCSP page's query
    long totalMs = 0;
};

/// The diagnosis of the last check, of a server or of a certificate file.
struct CheckDiagnosis {
    std::string host;
    int port = 0;
    std::string file;  // the certificate file the chain came from; empty for a server
    CheckFailure failure;  // stage None when the chain was obtained
    TrustVerdict trust;
    TrustJudgement judgement;  // the library's answer and each profile's
    HostNameCheck hostName;
    TrustFolder trustFolder;  // what the trust anchors read from the program's own folder
    ValiditySummary validity;
    ChainAnalysis chain;
    ConnectionFacts connection;
    /// The server sent its chain, then ended the handshake because it
    /// requires a client certificate: the chain is judged all the same.
    bool clientCertificateRequired = false;
    ConnectionRoute route;
    PlaintextDialogue dialogue;
    bool staplingRequested = false;
    OcspAnswer stapled;
    OcspAnswer queried;         // the responder query the OCSP page reports
    std::string ocspResponder;  // the URL asked, if any
    RevocationReport revocation;
    CertificateTransparency transparency;  // the server certificate's SCTs; told, never part of the verdict
    Timings timings;

    bool succeeded() const { return failure.stage == FailureStage::None; }
    bool ofFile() const { return !file.empty(); }
};

/// The first certificate of the chain that a verified answer says is
/// revoked, with that answer; nulls when there is none.
struct RevokedFinding {
    const CertificateRevocation* certificate = nullptr;
    const RevocationAnswer* answer = nullptr;
};
RevokedFinding findRevoked(const RevocationReport& report);

/// Whether the chain is trusted as the selected profile judges it (the
/// library's verdict, with the fetched intermediate, when no profile judged).
bool isTrusted(const CheckDiagnosis& diagnosis);

/// A short verdict for a status line: "Revoked: CN=... (CRL, keyCompromise)"
/// above all else, "Trusted", "Not trusted: certificate has expired", "Host
/// name does not match", "Not trusted: the leaf's key is DSA" for the selected
/// profile's refusal, "The server requires a client certificate", or
/// the failure's reason line.
std::string diagnosisVerdict(const CheckDiagnosis& diagnosis);

/// The plaintext dialogue before TLS as lines of text: "Before TLS: SMTP
/// dialogue (12 ms)", then one line per command and reply with its time;
/// empty when TLS started at once.
std::string dialogueText(const CheckDiagnosis& diagnosis);

/// The whole diagnosis as lines of text, for a tooltip, a dialog or a terminal.
std::string diagnosisText(const CheckDiagnosis& diagnosis);

/// Whole days, rounded down: "1 day", "30 days".
std::string daysText(long days);

/// The share of `cert`'s lifetime left when it was described (its
/// secondsLeft over its lifetimeSeconds), in percent from 0 (expired) to 100
/// (not yet valid); nothing when it has no lifetime.
std::optional<double> lifetimeLeftPercent(const ChainCertificate& cert);

/// A share in percent, rounded down to a tenth: "99.8%", "50%", "0%".
std::string percentText(double percent);

/// Time left until an expiry `secondsLeft` away, in whole days rounded down,
/// with the hours under two days: "30 days left", "1 day 5 hours left",
/// "0 days 3 hours left", "expired 4 days ago".
std::string timeLeftText(long long secondsLeft);
