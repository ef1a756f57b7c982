#pragma once

// The leaf and issuer the OCSP target judges responses about. Its seeds are
// made by another program, so both must be the same in every process: their
// keys are fixed rather than random (Ed25519 from fixed bytes), and so are
// their names, serials and times.

#include <memory>
#include <string>
#include <ctime>

#include "cert_factory.h"
#include "ct_logs.h"

namespace fuzzpki {

struct OcspPki {
    testpki::Issued issuer;     // a CA, the trust anchor of every response
    testpki::Issued leaf;       // what the responses are about
    testpki::Issued responder;  // a responder the issuer authorised (OCSP signing)
};

/// Made on first use; byte for byte the same in every process.
const OcspPki& ocspPki();

/// What the leaf of ocspPki() is made of: its precertificate is this with the poison.
testpki::CertProfile fixedLeafProfile();

/// The CT logs the SCT list target judges with, of fixed ECDSA P-256 keys:
/// two listed (of two operators), one not; and their log list.
struct CtLogs {
    std::unique_ptr<testct::TestLog> first;
    std::unique_ptr<testct::TestLog> second;
    std::unique_ptr<testct::TestLog> unlisted;
    std::string listJson;
};

/// Made on first use; the same keys in every process.
const CtLogs& ctLogs();

/// The moment the SCT list target judges at (2030-01-01), after every SCT its seeds hold.
constexpr std::int64_t kCtJudgedAtMs = 1893456000000;
/// Two roots that sign one intermediate (one subject, one key), root A
/// expired at kPathMoment, and a leaf under that intermediate: the path
/// search's anchors and its seeds' certificates.
struct PathPki {
    testpki::Issued rootA;   // expired at kPathMoment
    testpki::Issued rootB;
    testpki::Issued crossA;  // the intermediate, signed by root A
    testpki::Issued crossB;  // the same, signed by root B
    testpki::Issued leaf;    // "paths.fuzz.test", signed by the intermediate
};

/// The moment every path of the path search's target is judged at (2030-03-17).
constexpr std::time_t kPathMoment = 1900000000;

/// Made on first use; byte for byte the same in every process.
const PathPki& pathPki();

}  // namespace fuzzpki
