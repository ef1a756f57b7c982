#pragma once

// The Certificate Transparency logs a check judges SCTs against, from a log
// list in the v3 JSON format Chrome publishes: operators, each with its logs
// (description, key, log_id, state with its timestamp, temporal_interval).
// Immutable once read, so that every check of a run may share one.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velkor/certificate_transparency.h"

/// Why a log list cannot be used, in words fit for the user.
class CtLogListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One log of the list.
struct CtLog {
    std::string id;            // its 32-byte id: the SHA-256 of its key
    std::string idBase64;
    std::string description;
    std::string operatorName;
    std::string key;           // DER SubjectPublicKeyInfo
    CtLogState state = CtLogState::Unknown;
    std::optional<std::int64_t> stateSince;     // seconds since the epoch
    // temporal_interval: the log takes certificates whose notAfter falls in [start, end).
    std::optional<std::int64_t> intervalStart;
    std::optional<std::int64_t> intervalEnd;
};

/// A list larger than this is no log list (Chrome's is about 100 KiB).
constexpr std::size_t kMaxCtLogListBytes = 8u << 20;

class CtLogList {
public:
    /// Reads a v3 log list; throws CtLogListError saying what is wrong with
    /// it. A log whose key cannot be read, or whose log_id is not its key's
    /// hash, is left out and named in skipped().
    static std::shared_ptr<CtLogList> parse(const std::string& json);

    /// The log with this 32-byte id; null when the list has none.
    const CtLog* find(const std::string& id) const;
    const std::vector<CtLog>& logs() const { return m_logs; }
    const std::vector<std::string>& skipped() const { return m_skipped; }
    const std::string& version() const { return m_version; }
    /// Its log_list_timestamp in seconds since the epoch; nothing when it names none.
    std::optional<std::int64_t> published() const { return m_published; }

    /// Where the list came from, for the diagnosis: set by whoever obtained it.
    void setOrigin(std::string source, std::string obtained, std::string signature);
    /// What the diagnosis says of the list at `now` (seconds since the epoch).
    CtLogListUse describe(std::int64_t now) const;

private:
    std::vector<CtLog> m_logs;
    std::vector<std::string> m_skipped;
    std::string m_version;
    std::optional<std::int64_t> m_published;
    std::string m_source;
    std::string m_obtained;
    std::string m_signature;
};

/// Seconds since the epoch of an RFC 3339 time as the list writes them
/// ("2024-01-01T00:00:00Z", fractions and offsets allowed); nothing otherwise.
std::optional<std::int64_t> parseRfc3339(const std::string& text);

/// "YYYY-MM-DD HH:MM:SS" UTC of a time in seconds since the epoch.
std::string utcText(std::int64_t seconds);

/// Whether `signature` over the list's bytes verifies with the PEM public
/// key `keyPem` (RSA with SHA-256 as the published list is signed, ECDSA with
/// SHA-256, or Ed25519); `problem` says why not.
bool verifyLogListSignature(const std::string& list, const std::string& signature, const std::string& keyPem,
                            std::string& problem);
