#pragma once

// What one target's check gave, as every output formats it.

#include <string>
#include <vector>

#include "targets.h"
#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"
#include "velkor/ssl_checker.h"

struct CheckResult {
    TargetInput input;
    bool ok = false;                    // the chain was obtained and processed
    std::string error;                  // one line when not ok
    CertificateChain chain;             // the presented chain, as the window shows it
    std::vector<std::string> sha256;    // one per certificate of `chain`
    std::vector<std::string> trace;     // the handshake trace, also of a failed handshake
    CheckDiagnosis diagnosis;
    std::vector<X509Handle> handles;    // the presented certificates, for PEM

    /// "host:port" as checked, or the target's name when it could not be checked.
    std::string label() const;
};
