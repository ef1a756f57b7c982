#pragma once

// The judgement of one chain: the library's answer, the browser and strict
// profiles' answers (each searching other paths when its first is refused)
// and the findings, for a server's chain and a file's alike.

#include <openssl/x509.h>

#include "trust/path_search.h"
#include "trust/profile_rules.h"
#include "velkor/openssl_handles.h"
#include "velkor/trust_judgement.h"

struct ChainJudgementInput {
    STACK_OF(X509)* presented = nullptr;  // leaf first
    STACK_OF(X509)* fetched = nullptr;    // intermediates fetched through caIssuers; may be null
    X509_STORE* store = nullptr;          // the trust anchors
    const X509_VERIFY_PARAM* param = nullptr;  // the library's verification parameters (time, depth)
    LibraryPath library;                  // what the library built and said
    RuleContext context;
    TrustProfile selected = TrustProfile::Browser;
    bool atGiven = false;  // the moment judged was given, not the clock's
    PathSearchBounds bounds;
};

struct ChainJudgement {
    TrustJudgement judgement;
    /// What revocation asks about: the selected profile's path when it is
    /// trusted (anchored), else the library's path, not anchored.
    X509StackPtr revocationPath;
    bool revocationAnchored = false;
};

/// Judges the presented chain as the library, browsers and strict validators would.
ChainJudgement judgeChain(const ChainJudgementInput& input);
