#pragma once

// What a check learns of the server certificate's Certificate Transparency:
// each signed certificate timestamp (SCT) the server gave, with its log and
// whether its signature verifies, the log list it was judged against, and
// whether the SCTs meet the policy Chrome publishes. Told, never part of a
// trust verdict.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Where the server gave an SCT.
enum class SctSource { Embedded, TlsExtension, StapledOcsp };

/// "embedded", "TLS extension", "stapled OCSP".
const char* sctSourceName(SctSource source);

/// A log's state in the log list.
enum class CtLogState { Unknown, Pending, Qualified, Usable, ReadOnly, Retired, Rejected };

/// "unknown", "pending", "qualified", "usable", "readonly", "retired", "rejected": the list's own words.
const char* ctLogStateName(CtLogState state);

/// Whether an SCT's signature was checked, and what it showed.
enum class SctSignature {
    Verified,     // the log's key verifies it over the certificate
    Invalid,      // the log's key does not verify it
    UnknownLog,   // no log of that id in the list (or no list): nothing to verify with
    NotChecked,   // something else is missing: the issuer's key for an embedded SCT, a readable log key
};

/// "verified", "invalid", "unknown log", "not checked".
const char* sctSignatureName(SctSignature signature);

/// One SCT, as the server gave it.
struct SignedTimestamp {
    SctSource source = SctSource::Embedded;
    int version = 0;                // 0 for v1, the only version there is
    std::string logId;              // base64 of the log's 32-byte id (SHA-256 of its key)
    std::string logName;            // the list's description of the log; empty when it is not listed
    std::string logOperator;        // the operator the list names it under
    CtLogState logState = CtLogState::Unknown;
    std::string logStateSince;      // "YYYY-MM-DD HH:MM:SS" UTC, when the log entered that state
    std::int64_t timestampMs = 0;   // milliseconds since the epoch, as the log signed it
    std::string timestamp;          // the same as "YYYY-MM-DD HH:MM:SS" UTC
    std::string signatureAlgorithm; // "ECDSA with SHA-256", "RSA with SHA-256", or what the SCT names
    SctSignature signature = SctSignature::UnknownLog;
    std::string problem;            // why the signature is not verified; empty when it is
    /// Why it does not count for the policy ("the log was pending", "issued
    /// after the log's retirement"); empty when it counts.
    std::string notCounted;
};

/// The log list SCTs were judged against.
struct CtLogListUse {
    bool used = false;           // a list was loaded
    std::string source;          // the file or the URL it came from
    std::string obtained;        // "read from the file", "downloaded", "from the disk cache, not modified", ...
    std::string version;         // the list's own version
    std::string published;       // its log_list_timestamp, "YYYY-MM-DD HH:MM:SS" UTC; empty when it names none
    long long ageSeconds = -1;   // how old it was at the check; -1 when it names no time
    std::string signature;       // "verified with KEYFILE", or "not checked (no key given)"
    std::size_t logs = 0;        // the logs it lists
    std::string problem;         // why no list was used, when one was asked for; empty otherwise
};

/// Whether the SCTs meet the CT policy Chrome publishes: enough distinct
/// logs for the certificate's lifetime when embedded (two up to 180 days,
/// three beyond), or two currently usable logs when given in the handshake or
/// a stapled response; at least one currently usable log; two operators.
struct CtPolicyResult {
    bool evaluated = false;        // false without a log list
    bool met = false;
    std::string text;              // one line: "met: ..." or what is missing, or why not evaluated
    int requiredLogs = 0;          // for embedded SCTs, by the certificate's lifetime
    int embeddedLogs = 0;          // distinct logs whose embedded SCTs count
    int embeddedOperators = 0;
    bool embeddedCurrentLog = false;  // one of them is qualified, usable or read-only now
    int deliveredLogs = 0;         // distinct currently usable logs of SCTs from the TLS extension or OCSP
    int deliveredOperators = 0;
};

/// Everything about the server certificate's transparency.
struct CertificateTransparency {
    bool checked = false;        // false when there was no certificate to look at
    bool requested = false;      // SCTs were asked for in the handshake
    std::vector<SignedTimestamp> timestamps;  // embedded first, then from the TLS extension, then OCSP
    std::vector<std::string> problems;        // SCT lists that could not be read, one line each
    CtLogListUse logList;
    CtPolicyResult policy;

    /// The SCTs whose signature verified.
    std::size_t verifiedCount() const;
};

/// The transparency section of the diagnosis as lines of text, each peer
/// text escaped: "Certificate Transparency: 3 SCTs, 3 verified", one line
/// per SCT, the log list and the policy.
std::string transparencyText(const CertificateTransparency& transparency);
