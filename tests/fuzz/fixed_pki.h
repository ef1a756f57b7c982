#pragma once

// The leaf and issuer the OCSP target judges responses about. Its seeds are
// made by another program, so both must be the same in every process: their
// keys are fixed rather than random (Ed25519 from fixed bytes), and so are
// their names, serials and times.

#include <ctime>

#include "cert_factory.h"

namespace fuzzpki {

struct OcspPki {
    testpki::Issued issuer;     // a CA, the trust anchor of every response
    testpki::Issued leaf;       // what the responses are about
    testpki::Issued responder;  // a responder the issuer authorised (OCSP signing)
};

/// Made on first use; byte for byte the same in every process.
const OcspPki& ocspPki();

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
