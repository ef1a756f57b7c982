#pragma once

// The Certificate Transparency policy Chrome publishes, as counts over the
// SCTs a server gives:
//   embedded in the certificate: SCTs from at least 2 distinct logs for a
//   lifetime of up to 180 days, 3 beyond; a log counts when it is qualified,
//   usable or read-only, or retired and the SCT is older than its retirement;
//   at least one of the logs is qualified, usable or read-only now; and the
//   logs belong to at least 2 operators;
//   or given in the TLS extension or a stapled OCSP response: SCTs from at
//   least 2 logs that are qualified, usable or read-only now, of 2 operators.
// An SCT counts only when its signature verifies, it is not dated in the
// future, and the certificate's expiry falls in the log's temporal interval.

#include <cstdint>
#include <vector>

#include "ct/log_list.h"
#include "velkor/certificate_transparency.h"

/// Beyond this lifetime (notAfter - notBefore) an embedded SCT from a third log is needed.
constexpr std::int64_t kCtPolicyShortLifetimeSeconds = 180 * 86400;

/// What the policy needs to know of the certificate and the moment.
struct CtPolicyContext {
    std::int64_t validitySeconds = 0;  // notAfter - notBefore
    std::int64_t notAfter = 0;         // seconds since the epoch
    std::int64_t nowMs = 0;            // milliseconds since the epoch
};

/// Evaluates the policy over `timestamps`, whose logs are `logs` (the same
/// order; null for a log the list does not name), and writes into each
/// SCT's notCounted why it does not count.
CtPolicyResult evaluateCtPolicy(std::vector<SignedTimestamp>& timestamps, const std::vector<const CtLog*>& logs,
                                const CtPolicyContext& context);
