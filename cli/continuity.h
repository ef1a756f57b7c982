#pragma once

// Key continuity: the server certificate of a check compared with the one an
// earlier result of the same target recorded (velkor-cli --previous FILE,
// a --json document or --jsonl lines): was it renewed, did it keep its key,
// did its issuer change.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "velkor/check_diagnosis.h"

/// What velkor-cli says of one target's server certificate against the earlier result.
struct Continuity {
    bool found = false;                  // the earlier result has this target with a chain
    bool renewed = false;                // the server certificate is another one
    std::optional<bool> keyKept;         // the same public key; nothing when the earlier result does not record it
    std::optional<bool> issuerChanged;   // another issuer name, or another issuer key
    std::string previousSha256;          // the earlier certificate's SHA-256
    std::string previousNotAfter;
    std::string previousIssuer;
    std::string summary;                 // one line: "renewed, same key, same issuer", "not renewed", ...
};

/// The server certificate of a chain, as a result records it.
struct RecordedLeaf {
    std::string sha256;
    std::string spkiSha256;        // empty when not recorded (results before key digests were written)
    std::string notAfter;
    std::string issuer;            // RFC 2253
    std::string issuerSpkiSha256;  // the issuer's key in the chain as built; empty when unknown
};

/// Why an earlier result cannot be read, in words fit for the user.
class PreviousResultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The server certificates of an earlier run, by target.
class PreviousResults {
public:
    /// Reads a --json document or --jsonl lines; throws PreviousResultsError saying what is wrong.
    static PreviousResults parse(const std::string& bytes);

    /// The leaf recorded for host:port (at `address` when the connection went
    /// elsewhere); null when the earlier run has none.
    const RecordedLeaf* find(const std::string& host, int port, const std::string& address) const;
    std::size_t size() const { return m_leaves.size(); }

private:
    std::map<std::tuple<std::string, int, std::string>, RecordedLeaf> m_leaves;
};

/// The server certificate of a check as the JSON output records it (texts escaped alike).
RecordedLeaf recordedLeaf(const CheckDiagnosis& diagnosis);

/// Compares `current` with what the earlier run recorded for the same target.
Continuity compareLeaves(const RecordedLeaf* previous, const RecordedLeaf& current);
