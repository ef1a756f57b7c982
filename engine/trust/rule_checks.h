#pragma once

// What the profiles' checks share: the path as they see it, where they
// report what they find, and the checks themselves, one group per file.
// profile_rules.cpp names each check in its table.

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "trust/profile_rules.h"

namespace rules {

/// One certificate of the judged path.
struct PathCertificate {
    X509* cert = nullptr;  // borrowed from the caller's path
    int depth = 0;
    bool leaf = false;
    bool anchor = false;       // the last certificate of an anchored path
    bool selfIssued = false;   // its subject and issuer names are the same
    std::string name;          // "the leaf", "intermediate 1 (CN=R3)", "the root"
    std::string subject;       // RFC 2253, escaped for display

    /// "the leaf's", "intermediate 1 (CN=R3)'s".
    std::string possessive() const { return name + "'s"; }
};

struct NameConstraintEvaluation;  // name_constraint_rules.cpp

struct JudgedPath {
    std::vector<PathCertificate> certificates;  // leaf first
    bool anchored = false;
    /// The name constraints applied to the path, worked out once for the
    /// rules that share the work.
    mutable std::shared_ptr<const NameConstraintEvaluation> nameConstraints;
};

/// One certificate at fault, as a check words it.
struct Breach {
    int depth = 0;
    std::string text;   // names the certificate
    std::string found;  // what was found, escaped; may be empty
};
using Breaches = std::vector<Breach>;

/// A check: it looks at one certificate (at the whole path for rules of
/// scope Path, which are given the leaf) and adds what it finds to `out`.
using RuleCheck = void (*)(const PathCertificate& cert, const JudgedPath& path, Breaches& out);

void report(Breaches& out, const PathCertificate& cert, std::string text, std::string found = {});

// ---------------------------------------------------------------- reading certificates

/// The first extension of that kind, borrowed; null when there is none.
X509_EXTENSION* findExtension(const X509* cert, int nid);
/// The value of `extension` decoded as the library's type for it (the caller
/// owns it and casts it to that type); null when it does not decode.
void* decodeExtension(const X509_EXTENSION* extension);
bool isCritical(const X509_EXTENSION* extension);
/// A peer's text fit for a message: escaped, and cut after 120 bytes.
std::string shown(const std::string& text);
/// The bytes of an ASN.1 string, as they are.
std::string stringBytes(const ASN1_STRING* value);
/// The keyUsage bits, or -1 when there is no keyUsage extension (or it does not decode).
long keyUsageBits(const X509* cert);
/// "... and 3 more" after the first of several.
std::string firstOfSeveral(const std::string& first, std::size_t count);

// ---------------------------------------------------------------- keys and signatures (key_rules.cpp)

void checkDsaKey(const PathCertificate&, const JudgedPath&, Breaches&);
void checkRsaKeySize(const PathCertificate&, const JudgedPath&, Breaches&);
void checkEcCurve(const PathCertificate&, const JudgedPath&, Breaches&);
void checkWeakSignatureHash(const PathCertificate&, const JudgedPath&, Breaches&);
void checkRsaSizeMultipleOf8(const PathCertificate&, const JudgedPath&, Breaches&);
void checkKeyType(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSignatureAlgorithm(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSignatureAlgorithmsAgree(const PathCertificate&, const JudgedPath&, Breaches&);

// ---------------------------------------------------------------- names (name_rules.cpp)

void checkSanPresent(const PathCertificate&, const JudgedPath&, Breaches&);
void checkWildcardOnPublicSuffix(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSanNotEmpty(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSanCriticality(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSanDnsNames(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSanIpAddresses(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSingleCommonName(const PathCertificate&, const JudgedPath&, Breaches&);
void checkCommonNameInSan(const PathCertificate&, const JudgedPath&, Breaches&);
void checkIssuerNotEmpty(const PathCertificate&, const JudgedPath&, Breaches&);
void checkCaSubjectNotEmpty(const PathCertificate&, const JudgedPath&, Breaches&);

// ---------------------------------------------------------------- extensions and encodings (extension_rules.cpp)

void checkLeafEkuServerAuth(const PathCertificate&, const JudgedPath&, Breaches&);
void checkIntermediateEku(const PathCertificate&, const JudgedPath&, Breaches&);
void checkLeafNotCa(const PathCertificate&, const JudgedPath&, Breaches&);
void checkLeafEkuPresent(const PathCertificate&, const JudgedPath&, Breaches&);
void checkLeafEkuNotAny(const PathCertificate&, const JudgedPath&, Breaches&);
void checkLeafEkuNotCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkRootWithoutEku(const PathCertificate&, const JudgedPath&, Breaches&);
void checkAuthorityKeyId(const PathCertificate&, const JudgedPath&, Breaches&);
void checkKeyIdsNotCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSubjectKeyId(const PathCertificate&, const JudgedPath&, Breaches&);
void checkRootAuthorityKeyId(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSerialPositive(const PathCertificate&, const JudgedPath&, Breaches&);
void checkSerialLength(const PathCertificate&, const JudgedPath&, Breaches&);
void checkCaBasicConstraintsPresent(const PathCertificate&, const JudgedPath&, Breaches&);
void checkCaBasicConstraintsCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkPathLengthOnlyInCa(const PathCertificate&, const JudgedPath&, Breaches&);
void checkCaKeyUsage(const PathCertificate&, const JudgedPath&, Breaches&);
void checkVersion3(const PathCertificate&, const JudgedPath&, Breaches&);
void checkPolicyConstraintsCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkInhibitAnyPolicyCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkAiaNotCritical(const PathCertificate&, const JudgedPath&, Breaches&);
void checkAiaWellFormed(const PathCertificate&, const JudgedPath&, Breaches&);
void checkExtensionsDecode(const PathCertificate&, const JudgedPath&, Breaches&);
void checkNoDuplicateExtensions(const PathCertificate&, const JudgedPath&, Breaches&);
void checkValidityEncoding(const PathCertificate&, const JudgedPath&, Breaches&);

// ---------------------------------------------------------------- name constraints (name_constraint_rules.cpp)

void checkNameConstraintsExcluded(const PathCertificate&, const JudgedPath&, Breaches&);
void checkNameConstraintsPermitted(const PathCertificate&, const JudgedPath&, Breaches&);
void checkNameConstraintsEvaluable(const PathCertificate&, const JudgedPath&, Breaches&);
void checkNoNameConstraintsInLeaf(const PathCertificate&, const JudgedPath&, Breaches&);
void checkNameConstraintsWellFormed(const PathCertificate&, const JudgedPath&, Breaches&);

// ---------------------------------------------------------------- findings (finding_rules.cpp)

void checkLeafLifetime(const PathCertificate&, const JudgedPath&, Breaches&);
void checkRevocationPointer(const PathCertificate&, const JudgedPath&, Breaches&);

}  // namespace rules
