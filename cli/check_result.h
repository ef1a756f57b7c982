#pragma once

// What one target's check gave, as every output formats it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "continuity.h"
#include "targets.h"
#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"

struct CheckResult {
    TargetInput input;
    std::string address;                // where the connection was sent instead of the name's own (--connect-to, --all-addresses)
    bool ok = false;                    // the chain was obtained and processed
    std::string error;                  // one line when not ok
    CertificateChain chain;             // the presented chain, as the window shows it
    std::vector<std::string> sha256;    // one per certificate of `chain`
    std::vector<std::string> trace;     // the handshake trace, also of a failed handshake
    CheckDiagnosis diagnosis;
    std::vector<X509Handle> handles;    // the presented certificates, for PEM
    std::optional<Continuity> continuity;  // with --previous: the server certificate against the earlier result's

    /// With --all-addresses, this result stands for the name: the check of
    /// each address (at most the cap), in the resolver's order.
    bool swept = false;
    std::size_t addressesFound = 0;     // how many the lookup gave
    std::vector<CheckResult> addressChecks;

    /// "host:port" as checked, or the target's name when it could not be checked.
    std::string label() const;
    /// The target's name, with " at ADDRESS" when the connection went there.
    std::string displayName() const;
};
