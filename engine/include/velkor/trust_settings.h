#pragma once

// How a check judges trust: whose judgement the verdict follows, how long a
// path may be, as of when, and against which trust anchors.

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "velkor/trust_judgement.h"

/// Trust anchors shared by the checks that use them.
using TrustAnchors = std::shared_ptr<X509_STORE>;

struct TrustSettings {
    TrustProfile profile = TrustProfile::Browser;
    /// The most intermediates between the leaf and its anchor; a longer
    /// path is refused, by the library and by every profile.
    int maxDepth = 4;
    /// Judge as of this moment (verification, validity, days left) instead
    /// of the clock's; revocation answers are still judged at the real time.
    std::optional<std::time_t> at;
    /// Trusted instead of the system's anchors and the program's own; null for those.
    TrustAnchors anchors;
};

/// The most intermediates a maximum depth may allow.
constexpr int kMaxPathDepth = 32;

/// The certificates of a file's bytes (PEM or DER, one or many) as trust
/// anchors; null, with `problem` saying why, when the bytes hold none.
TrustAnchors trustAnchorsFrom(const std::string& bytes, std::string& problem);
