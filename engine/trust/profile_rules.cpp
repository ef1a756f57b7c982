/*
 * Holds the one table of profile rules, each a definition paired with its check function, and
 * applies it to a path. `checkProfile` and `checkFindings` differ only in which rule levels they
 * let through to `judge`. `judge` first turns the raw leaf-first path into a `JudgedPath` that
 * names and classifies every certificate. It then walks the table in order, running each rule's
 * check on the certificates its scope covers. Every breach becomes a `RuleViolation` in that same
 * order, so the first violation returned is the reason a caller gives.
 */
#include "trust/profile_rules.h"

#include <openssl/err.h>

#include "trust/rule_checks.h"
#include "velkor/display_text.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace {

using namespace rules;

// Adjacent string literals concatenate, so `BR "6.1.5"` is one literal "CA/Browser Forum Baseline
// Requirements 6.1.5", usable as a `const char*` source; the macro is undefined right after the
// table.
#define BR "CA/Browser Forum Baseline Requirements "

// Short aliases for the levels and scopes that only keep the table's rows readable; each rule's
// level and scope are read back from its definition, not from these names.
constexpr RuleLevel Browser = RuleLevel::Browser;
constexpr RuleLevel Strict = RuleLevel::Strict;
constexpr RuleLevel Finding = RuleLevel::Finding;
constexpr RuleScope Any = RuleScope::Any;
constexpr RuleScope Leaf = RuleScope::Leaf;
constexpr RuleScope Intermediate = RuleScope::Intermediate;
constexpr RuleScope Issuer = RuleScope::Issuer;
constexpr RuleScope Anchor = RuleScope::Anchor;
constexpr RuleScope BelowAnchor = RuleScope::BelowAnchor;
constexpr RuleScope Path = RuleScope::Path;

// The definition is what `profileRules` exposes; the check is a plain function pointer called once
// per certificate in the rule's scope.
struct Rule {
    RuleDefinition definition;
    RuleCheck check;
};

// Every rule, in the order they are checked: a path's first violation is
// the reason it is refused, so what tells most comes first.
const std::vector<Rule>& table() {
    // Built once on first use; C++ makes that initialisation thread-safe, and the vector's order
    // is the checking order, so moving a row changes which violation is reported first.
    static const std::vector<Rule> rules = {
        // What browsers and browser-grade verifiers refuse in common.
        {{"key.dsa", "A key is DSA", BR "6.1.5", Browser, Any}, checkDsaKey},
        {{"key.rsa-too-small", "An RSA key has fewer than 2048 bits", BR "6.1.5", Browser, Any}, checkRsaKeySize},
        {{"key.ec-curve", "An EC key is on a curve other than P-256, P-384 or P-521", BR "6.1.5", Browser, Any},
         checkEcCurve},
        {{"signature.weak-hash", "A certificate is signed with SHA-1, MD5, MD4 or MD2", BR "7.1.3.2", Browser,
          BelowAnchor},
         checkWeakSignatureHash},
        {{"leaf.is-ca", "The leaf is a CA certificate (basicConstraints cA TRUE, or keyUsage keyCertSign)",
          BR "7.1.2.7.8, 7.1.2.7.11", Browser, Leaf},
         checkLeafNotCa},
        {{"leaf.eku.no-server-auth", "The leaf's extended key usage has neither serverAuth nor anyExtendedKeyUsage",
          BR "7.1.2.7.10", Browser, Leaf},
         checkLeafEkuServerAuth},
        {{"intermediate.eku.no-server-auth",
          "An intermediate's extended key usage has neither serverAuth nor anyExtendedKeyUsage", BR "7.1.2.10.6",
          Browser, Intermediate},
         checkIntermediateEku},
        {{"san.missing", "The leaf has no subjectAltName: its identity is never read from the common name",
          "RFC 9525 6; " BR "7.1.2.7.12", Browser, Leaf},
         checkSanPresent},
        {{"san.wildcard-public-suffix", "A wildcard DNS name covers a public suffix (ICANN section)", BR "3.2.2.6",
          Browser, Leaf},
         checkWildcardOnPublicSuffix},
        {{"name-constraints.excluded", "A name lies within a subtree an issuer's name constraints exclude",
          "RFC 5280 4.2.1.10", Browser, Path},
         checkNameConstraintsExcluded},
        {{"name-constraints.not-permitted", "A name lies outside the subtrees an issuer's name constraints permit",
          "RFC 5280 4.2.1.10", Browser, Path},
         checkNameConstraintsPermitted},
        {{"name-constraints.unsupported",
          "A name of a form an issuer's name constraints restrict cannot be checked against them", "RFC 5280 4.2.1.10",
          Browser, Path},
         checkNameConstraintsEvaluable},

        // The RFC 5280 and Baseline Requirements profile that strict validators enforce.
        {{"key.type", "A key is neither RSA nor EC", BR "7.1.3.1", Strict, Any}, checkKeyType},
        {{"key.rsa-size-not-multiple-of-8", "An RSA modulus size is not a multiple of 8 bits", BR "6.1.5", Strict, Any},
         checkRsaSizeMultipleOf8},
        {{"signature.algorithm", "A signature algorithm is outside the Baseline Requirements' list", BR "7.1.3.2",
          Strict, BelowAnchor},
         checkSignatureAlgorithm},
        {{"signature.mismatch", "The signed part names another signature algorithm than the signature",
          "RFC 5280 4.1.1.2", Strict, BelowAnchor},
         checkSignatureAlgorithmsAgree},
        {{"leaf.eku.missing", "The leaf has no extended key usage", BR "7.1.2.7.10", Strict, Leaf},
         checkLeafEkuPresent},
        {{"leaf.eku.any", "The leaf's extended key usage includes anyExtendedKeyUsage", BR "7.1.2.7.10", Strict, Leaf},
         checkLeafEkuNotAny},
        {{"leaf.eku.critical", "The leaf's extended key usage is critical", BR "7.1.2.7.10", Strict, Leaf},
         checkLeafEkuNotCritical},
        {{"root.eku.present", "The root has an extended key usage", BR "7.1.2.1", Strict, Anchor},
         checkRootWithoutEku},
        {{"leaf.common-name.multiple", "The leaf's subject has more than one common name", BR "7.1.4.3", Strict, Leaf},
         checkSingleCommonName},
        {{"leaf.common-name.not-in-san", "The leaf's common name is not written as one of its subjectAltName entries",
          BR "7.1.4.3", Strict, Leaf},
         checkCommonNameInSan},
        {{"aki.missing", "A certificate that is not self-issued has no authority key identifier with a keyIdentifier",
          "RFC 5280 4.2.1.1", Strict, Any},
         checkAuthorityKeyId},
        {{"key-identifier.critical", "An authority or subject key identifier is critical",
          "RFC 5280 4.2.1.1, 4.2.1.2", Strict, Any},
         checkKeyIdsNotCritical},
        {{"ski.missing", "A CA certificate has no subject key identifier", "RFC 5280 4.2.1.2", Strict, Issuer},
         checkSubjectKeyId},
        {{"root.aki.not-key-identifier-only", "The root's authority key identifier is not a keyIdentifier alone",
          BR "7.1.2.1", Strict, Anchor},
         checkRootAuthorityKeyId},
        {{"serial.not-positive", "A serial number is zero or negative", "RFC 5280 4.1.2.2", Strict, BelowAnchor},
         checkSerialPositive},
        {{"serial.too-long", "A serial number is longer than 20 octets", "RFC 5280 4.1.2.2", Strict, BelowAnchor},
         checkSerialLength},
        {{"ca.basic-constraints.missing", "A CA certificate has no basicConstraints", "RFC 5280 4.2.1.9", Strict,
          Issuer},
         checkCaBasicConstraintsPresent},
        {{"ca.basic-constraints.not-critical", "A CA certificate's basicConstraints is not critical",
          "RFC 5280 4.2.1.9", Strict, Issuer},
         checkCaBasicConstraintsCritical},
        {{"basic-constraints.path-length-not-ca",
          "A pathLenConstraint is set in a certificate that is not a CA or whose keyUsage lacks keyCertSign",
          "RFC 5280 4.2.1.9", Strict, Any},
         checkPathLengthOnlyInCa},
        {{"ca.key-usage.missing", "A CA certificate has no keyUsage", "RFC 5280 4.2.1.3", Strict, Issuer},
         checkCaKeyUsage},
        {{"version.not-v3", "A certificate is not version 3", BR "7.1.1; RFC 5280 4.1.2.1", Strict, Any},
         checkVersion3},
        {{"issuer.empty", "A certificate's issuer name is empty", "RFC 5280 4.1.2.4", Strict, Any},
         checkIssuerNotEmpty},
        {{"ca.subject.empty", "A CA certificate's subject is empty", "RFC 5280 4.1.2.6", Strict, Issuer},
         checkCaSubjectNotEmpty},
        {{"san.empty", "A subjectAltName extension names nothing", "RFC 5280 4.2.1.6", Strict, BelowAnchor},
         checkSanNotEmpty},
        {{"san.criticality", "A subjectAltName is critical beside a subject, or not critical without one",
          "RFC 5280 4.2.1.6", Strict, BelowAnchor},
         checkSanCriticality},
        {{"san.dns.invalid", "A DNS name is not a host name in preferred name syntax",
          "RFC 5280 4.2.1.6; " BR "7.1.2.7.12", Strict, BelowAnchor},
         checkSanDnsNames},
        {{"san.ip.invalid-length", "An IP address entry is neither 4 nor 16 octets", "RFC 5280 4.2.1.6", Strict,
          BelowAnchor},
         checkSanIpAddresses},
        {{"name-constraints.in-leaf", "The leaf has name constraints", "RFC 5280 4.2.1.10", Strict, Leaf},
         checkNoNameConstraintsInLeaf},
        {{"name-constraints.malformed",
          "Name constraints are empty, bounded, or hold a subtree that is not a valid name or address range",
          "RFC 5280 4.2.1.10", Strict, Issuer},
         checkNameConstraintsWellFormed},
        {{"policy-constraints.not-critical", "A policyConstraints extension is not critical", "RFC 5280 4.2.1.11",
          Strict, Any},
         checkPolicyConstraintsCritical},
        {{"inhibit-any-policy.not-critical", "An inhibitAnyPolicy extension is not critical", "RFC 5280 4.2.1.14",
          Strict, Any},
         checkInhibitAnyPolicyCritical},
        {{"aia.critical", "An authorityInformationAccess extension is critical", "RFC 5280 4.2.2.1", Strict, Any},
         checkAiaNotCritical},
        {{"aia.malformed",
          "An authorityInformationAccess extension does not decode, is empty, or has an OCSP or caIssuers location "
          "that is not a URI",
          "RFC 5280 4.2.2.1; " BR "7.1.2.7.7", Strict, Any},
         checkAiaWellFormed},
        {{"extension.undecodable", "A known extension does not decode as its type", "RFC 5280 4.2", Strict, Any},
         checkExtensionsDecode},
        {{"extension.duplicate", "An extension appears more than once", "RFC 5280 4.2", Strict, Any},
         checkNoDuplicateExtensions},
        {{"validity.encoding",
          "A validity time is not UTCTime through 2049 or GeneralizedTime from 2050, in seconds with Z",
          "RFC 5280 4.1.2.5", Strict, Any},
         checkValidityEncoding},

        // Findings: told, and no profile fails on them.
        {{"leaf.lifetime.too-long", "The leaf's lifetime is over the maximum for its issue date", BR "6.3.2", Finding,
          Leaf},
         checkLeafLifetime},
        {{"revocation.no-pointer",
          "A certificate names neither an OCSP responder nor a CRL distribution point (a short-lived leaf needs none)",
          BR "7.1.2.11.2", Finding, BelowAnchor},
         checkRevocationPointer},
    };
    return rules;
}

#undef BR

// Maps a rule's scope to the certificates it runs on. For an anchored path of three: Intermediate
// covers depth 1, Issuer covers 1 and 2, BelowAnchor covers 0 and 1, and Anchor covers 2.
// Unanchored, Intermediate covers depths 1 and 2.
bool applies(RuleScope scope, const PathCertificate& cert) {
    switch (scope) {
    case RuleScope::Any: return true;
    case RuleScope::Leaf: return cert.leaf;
    case RuleScope::Intermediate: return !cert.leaf && !cert.anchor;
    case RuleScope::Issuer: return !cert.leaf;
    // A one-certificate anchored path has a leaf that is also the anchor; it is excluded here and
    // from BelowAnchor, so anchor rules never judge a leaf.
    case RuleScope::Anchor: return cert.anchor && !cert.leaf;
    case RuleScope::BelowAnchor: return !cert.anchor;
    // Whole-path rules run once, on the leaf, and read the rest from the `JudgedPath`.
    case RuleScope::Path: return cert.leaf;
    }
    // Reached only for a value outside the enumeration, since the switch covers every enumerator.
    return false;
}

// "CN=R3" for naming a certificate in one line: its last common name, or
// its whole subject, cut short.
std::string shortSubject(const X509_NAME* subject) {
    // `X509_NAME_get_index_by_NID` returns the next matching entry after the given position, or
    // -1. With common names at entries 2 and 5 the loop sets `last` to 2, then 5, then stops, so
    // the last one is used.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    int last = index;
    for (int i = index; i >= 0; i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) last = i;
    if (last >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
        unsigned char* utf8 = nullptr;
        // A negative length, from a missing value or a failed conversion, falls through to the
        // whole subject below.
        const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
        // Takes ownership of the converted buffer so it is released on every return path,
        // including the one that copies it out.
        const OpenSslBytesPtr owner(utf8);
        if (length >= 0)
            return "CN=" + quotedForDisplay(std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)), 64);
    }
    // An empty subject yields an empty label, which `judgedPath` turns into no suffix at all.
    const std::string whole = certfields::x509NameToString(subject);
    return whole.empty() ? std::string() : quotedForDisplay(whole, 64);
}

// Classifies each certificate by position. Depth is its index, and only index 0 is the leaf. The
// last certificate is the anchor only when `anchored` is set.
JudgedPath judgedPath(const std::vector<X509*>& path, bool anchored) {
    JudgedPath judged;
    judged.anchored = anchored;
    for (std::size_t i = 0; i < path.size(); ++i) {
        PathCertificate cert;
        cert.cert = path[i];
        cert.depth = static_cast<int>(i);
        cert.leaf = i == 0;
        cert.anchor = anchored && i + 1 == path.size();
        const X509_NAME* subject = X509_get_subject_name(path[i]);
        // Self-issued means equal subject and issuer names, not a verified self-signature.
        cert.selfIssued = X509_NAME_cmp(subject, X509_get_issuer_name(path[i])) == 0;
        cert.subject = escapeForDisplay(certfields::x509NameToString(subject));
        const std::string label = shortSubject(subject);
        const std::string suffix = label.empty() ? std::string() : " (" + label + ")";
        // The leaf is always "the leaf", even when it is also the anchor. A self-issued anchor is
        // "the root" with no label, because the ternary binds the suffix to "the trust anchor"
        // only. A path leaf, R3, self-issued anchor reads "the leaf", "intermediate 1 (CN=R3)",
        // "the root". An unanchored last certificate that is not self-issued is still named as an
        // intermediate.
        if (cert.leaf) cert.name = "the leaf";
        else if (cert.anchor) cert.name = cert.selfIssued ? "the root" : "the trust anchor" + suffix;
        else if (i + 1 == path.size() && cert.selfIssued) cert.name = "the untrusted root" + suffix;
        else cert.name = "intermediate " + std::to_string(i) + suffix;
        judged.certificates.push_back(std::move(cert));
    }
    return judged;
}

// The library's error queue is left as it was found: empty.
struct ClearErrors {
    // Clearing on entry keeps earlier errors from being mistaken for the checks' own; clearing on
    // exit drops whatever the checks' library calls queued.
    ClearErrors() { ERR_clear_error(); }
    ~ClearErrors() { ERR_clear_error(); }
};

// `Wanted` is a predicate on a rule's level; it decides which rows of the table run.
template <typename Wanted>
std::vector<RuleViolation> judge(const std::vector<X509*>& path, bool anchored, Wanted wanted) {
    // Declared first so its destructor runs after every other local, on every return.
    const ClearErrors clear;
    std::vector<RuleViolation> violations;
    // An empty path, or one with any null certificate, yields no violations rather than a partial
    // judgement.
    if (path.empty()) return violations;
    for (const X509* cert : path)
        if (!cert) return violations;
    // Built once per call and shared by every rule, so work cached in it, such as the name
    // constraints, is done a single time.
    const JudgedPath judged = judgedPath(path, anchored);
    for (const Rule& rule : table()) {
        if (!wanted(rule.definition.level)) continue;
        Breaches breaches;
        // Certificates are visited leaf first within each rule, which gives the "each rule's leaf
        // first" order of the result.
        for (const PathCertificate& cert : judged.certificates)
            if (applies(rule.definition.scope, cert)) rule.check(cert, judged, breaches);
        for (Breach& breach : breaches) {
            RuleViolation violation;
            violation.rule = rule.definition.id;
            violation.text = escapeForDisplay(breach.text);
            violation.source = rule.definition.source;
            violation.depth = breach.depth;
            // The breach's depth is used as an index into the judged certificates, so a check must
            // report a depth within this path.
            violation.subject = judged.certificates[static_cast<std::size_t>(breach.depth)].subject;
            violation.found = escapeForDisplay(breach.found);
            violations.push_back(std::move(violation));
        }
    }
    return violations;
}

}  // namespace

// The definitions alone, in table order, copied once from the table on first call.
const std::vector<RuleDefinition>& profileRules() {
    static const std::vector<RuleDefinition> definitions = [] {
        std::vector<RuleDefinition> list;
        for (const Rule& rule : table()) list.push_back(rule.definition);
        return list;
    }();
    return definitions;
}

std::vector<RuleViolation> checkProfile(TrustProfile profile, const std::vector<X509*>& path, bool anchored,
                                        const RuleContext&) {
    // The library profile adds no rules of its own, so it returns before the path is looked at.
    if (profile == TrustProfile::Library) return {};
    // Browser rules apply to both profiles and strict rules only to the strict one; Finding rules
    // are never let through here, so they cannot refuse a path.
    const bool strict = profile == TrustProfile::Strict;
    return judge(path, anchored,
                 [strict](RuleLevel level) { return level == RuleLevel::Browser || (strict && level == RuleLevel::Strict); });
}

// Runs only the Finding rules, whatever profile is in use, with the same ordering and empty-path
// behaviour as `checkProfile`.
std::vector<RuleViolation> checkFindings(const std::vector<X509*>& path, bool anchored, const RuleContext&) {
    return judge(path, anchored, [](RuleLevel level) { return level == RuleLevel::Finding; });
}
