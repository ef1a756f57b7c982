#pragma once

// How a chain is judged: the TLS library's own answer, and the answers of
// the profiles that stand for what browsers and strict validators refuse,
// each with the path it answered for and the rules that path breaks.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/// Whose judgement the verdict follows.
enum class TrustProfile { Library, Browser, Strict };

/// "library", "browser", "strict".
const char* trustProfileName(TrustProfile profile);
/// The profile of that name ("library", "browser", "strict"); nothing for another text.
std::optional<TrustProfile> parseTrustProfile(const std::string& name);

/// One rule a certificate of a path breaks, or a finding about it.
struct RuleViolation {
    std::string rule;     // the rule's identifier, "leaf.key.dsa"
    std::string text;     // one line naming the certificate: "the leaf's key is DSA"
    std::string source;   // "RFC 5280 4.2.1.9", "CA/Browser Forum Baseline Requirements 6.1.5", "RFC 9525 6.3"
    int depth = 0;        // the certificate in the path: 0 for the leaf
    std::string subject;  // its subject, RFC 2253
    std::string found;    // what was found, when the text does not say it ("1024 bits"); may be empty
};

/// A candidate path the search refused, and why.
struct RefusedPath {
    std::vector<std::string> subjects;  // leaf first
    std::vector<std::string> sha256;
    std::string reason;                 // the library's error with its depth, or the first rule broken
};

/// One profile's answer about a chain.
struct ProfileAnswer {
    TrustProfile profile = TrustProfile::Library;
    bool judged = false;   // false when there was no chain to judge
    bool trusted = false;
    std::string reason;    // why not, one line; empty when trusted
    long libraryCode = -1; // the library's verification code for the path answered with (0: it verified)
    int errorDepth = -1;   // the depth of the library's error, -1 for none
    std::vector<RuleViolation> violations;  // the rules the answered path breaks; empty when trusted
    std::vector<std::string> pathSubjects;  // the path answered with, leaf first: the chosen one, or the
    std::vector<std::string> pathSha256;    // first refused when none held
    bool otherPath = false;                 // trusted through a path other than the library's first
    std::vector<RefusedPath> refused;       // the paths tried and refused, the first few
    std::size_t refusedNotKept = 0;         // refused paths beyond those kept
    int pathsTried = 0;
    int signatureChecks = 0;
    std::string searchStopped;  // the bound that ended the search ("after 64 candidate paths"); empty otherwise
};

/// The judgement of one chain by the library and by each profile.
struct TrustJudgement {
    TrustProfile selected = TrustProfile::Browser;  // the profile the verdict follows
    ProfileAnswer library;
    ProfileAnswer browser;
    ProfileAnswer strict;
    /// What matters to an administrator though no profile fails on it: a
    /// lifetime over the maximum for its issue date, a missing revocation pointer.
    std::vector<RuleViolation> findings;
    std::string at;  // the moment judged, "YYYY-MM-DD HH:MM:SS" UTC, when it was not the check's own

    const ProfileAnswer& answer(TrustProfile profile) const;
    const ProfileAnswer& selectedAnswer() const { return answer(selected); }
};
