/*
 * Maps trust profiles to and from their names and picks a judgement's answer for a profile. A
 * value outside the three listed cases falls back to the browser name and answer.
 */
#include "velkor/trust_judgement.h"

const char* trustProfileName(TrustProfile profile) {
    switch (profile) {
    case TrustProfile::Library: return "library";
    case TrustProfile::Browser: return "browser";
    case TrustProfile::Strict: return "strict";
    }
    return "browser";
}

// The match is exact and case-sensitive: only "library", "browser" or "strict" parse, and anything
// else gives nullopt.
std::optional<TrustProfile> parseTrustProfile(const std::string& name) {
    for (const TrustProfile profile : {TrustProfile::Library, TrustProfile::Browser, TrustProfile::Strict})
        if (name == trustProfileName(profile)) return profile;
    return std::nullopt;
}

const ProfileAnswer& TrustJudgement::answer(TrustProfile profile) const {
    switch (profile) {
    case TrustProfile::Library: return library;
    case TrustProfile::Browser: return browser;
    case TrustProfile::Strict: return strict;
    }
    return browser;
}
