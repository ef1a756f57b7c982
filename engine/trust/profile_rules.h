#pragma once

// The rules of the browser and strict profiles, and the findings that no
// profile fails on. Each rule has an identifier, a one-line text and its
// source; profile_rules.cpp keeps them as one table a reader can scan.

#include <ctime>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "velkor/trust_judgement.h"

/// What the rules judge a path against besides the path itself.
struct RuleContext {
    std::string host;    // the name checked (A-label form; an address without brackets); empty for none
    std::time_t at = 0;  // the moment judged
    int maxDepth = 4;    // the most intermediates allowed between the leaf and its anchor
};

/// Which profiles enforce a rule: browser rules are strict rules too;
/// findings are told and never refuse a path.
enum class RuleLevel { Browser, Strict, Finding };

/// The certificates of a path a rule looks at.
enum class RuleScope {
    Any,           // every certificate, the anchor included
    Leaf,          // the first certificate
    Intermediate,  // the certificates between the leaf and the anchor
    Issuer,        // every certificate above the leaf: the intermediates and the anchor
    Anchor,        // the trust anchor, when the path ends in one and it is not the leaf
    BelowAnchor,   // every certificate whose signature is relied on: all but the anchor
    Path,          // the path as a whole
};

struct RuleDefinition {
    const char* id;
    const char* text;
    const char* source;
    RuleLevel level;
    RuleScope scope = RuleScope::Any;
};

/// Every rule, in the order they are checked.
const std::vector<RuleDefinition>& profileRules();

/// The rules of `profile` that the path breaks. `path` is leaf first; when
/// `anchored`, its last certificate is the trust anchor. The library
/// profile has no rules of its own: its answer is always empty. Violations
/// come in the table's order (each rule's leaf first), so the first is the
/// reason to give; their texts are escaped for display. Nothing for an empty
/// path or one with a null certificate; the library's error queue is left empty.
std::vector<RuleViolation> checkProfile(TrustProfile profile, const std::vector<X509*>& path, bool anchored,
                                        const RuleContext& context);

/// The findings about the path (rules of level Finding).
std::vector<RuleViolation> checkFindings(const std::vector<X509*>& path, bool anchored, const RuleContext& context);
