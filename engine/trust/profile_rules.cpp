#include "trust/profile_rules.h"

// Placeholder until the rule table lands: no rule, no finding.

const std::vector<RuleDefinition>& profileRules() {
    static const std::vector<RuleDefinition> rules;
    return rules;
}

std::vector<RuleViolation> checkProfile(TrustProfile, const std::vector<X509*>&, bool, const RuleContext&) {
    return {};
}

std::vector<RuleViolation> checkFindings(const std::vector<X509*>&, bool, const RuleContext&) { return {}; }
