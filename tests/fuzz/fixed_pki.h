#pragma once

// The leaf and issuer the OCSP target judges responses about. Its seeds are
// made by another program, so both must be the same in every process: their
// keys are fixed rather than random (Ed25519 from fixed bytes), and so are
// their names, serials and times.

#include "cert_factory.h"

namespace fuzzpki {

struct OcspPki {
    testpki::Issued issuer;     // a CA, the trust anchor of every response
    testpki::Issued leaf;       // what the responses are about
    testpki::Issued responder;  // a responder the issuer authorised (OCSP signing)
};

/// Made on first use; byte for byte the same in every process.
const OcspPki& ocspPki();

}  // namespace fuzzpki
