// The rules on extensions and encodings: key usages, basic constraints, key
// identifiers, serial numbers, versions, policies, authority information
// access, and how extensions and times are encoded.
#include <algorithm>
#include <memory>
#include <set>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "trust/rule_checks.h"
#include "velkor/openssl_handles.h"

namespace rules {

namespace {

// Tested against keyUsageBits' result. Callers treat a negative result as having no keyUsage bits
// at all.
constexpr long kKeyCertSign = 1L << 5;  // keyUsage bit 5 (RFC 5280 4.2.1.3)

// Prefers the short name of an OID with a NID. Otherwise it gives the dotted numeric form, limited
// by the 128-byte buffer, or "unreadable" when conversion fails.
std::string oidName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
        if (const char* name = OBJ_nid2sn(nid)) return name;
    char text[128];
    return OBJ_obj2txt(text, sizeof text, object, 1) > 0 ? std::string(text) : std::string("unreadable");
}

// present and decodes separate three cases: an absent extension, one that does not decode, and a
// decoded list. The rules test decodes so that an undecodable extended key usage is not reported
// as lacking serverAuth.
struct ExtendedKeyUsage {
    bool present = false;
    bool decodes = false;
    bool critical = false;
    bool serverAuth = false;
    bool any = false;
    std::string purposes;  // "clientAuth, emailProtection"
};

// purposes names only the first four entries. With six purposes it reads "a, b, c, d and 2 more",
// and an empty list reads "none".
ExtendedKeyUsage extendedKeyUsage(const X509* cert) {
    ExtendedKeyUsage usage;
    const X509_EXTENSION* extension = findExtension(cert, NID_ext_key_usage);
    if (!extension) return usage;
    usage.present = true;
    usage.critical = isCritical(extension);
    const ExtendedKeyUsagePtr list(static_cast<EXTENDED_KEY_USAGE*>(decodeExtension(extension)));
    if (!list) return usage;
    usage.decodes = true;
    const int count = sk_ASN1_OBJECT_num(list.get());
    for (int i = 0; i < count; ++i) {
        const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(list.get(), i);
        const int nid = OBJ_obj2nid(purpose);
        usage.serverAuth |= nid == NID_server_auth;
        usage.any |= nid == NID_anyExtendedKeyUsage;
        if (i < 4) usage.purposes += (i > 0 ? ", " : "") + oidName(purpose);
    }
    if (count == 0) usage.purposes = "none";
    if (count > 4) usage.purposes += " and " + std::to_string(count - 4) + " more";
    return usage;
}

// Callers treat a null handle as having no basicConstraints.
BasicConstraintsPtr basicConstraints(const X509* cert) {
    return BasicConstraintsPtr(
        static_cast<BASIC_CONSTRAINTS*>(decodeExtension(findExtension(cert, NID_basic_constraints))));
}

AuthorityKeyIdPtr authorityKeyId(const X509* cert) {
    return AuthorityKeyIdPtr(
        static_cast<AUTHORITY_KEYID*>(decodeExtension(findExtension(cert, NID_authority_key_identifier))));
}

// Reports only a present, non-critical extension. Absence is left to the rules on presence.
void criticalExtension(const PathCertificate& cert, int nid, const char* name, Breaches& out) {
    const X509_EXTENSION* extension = findExtension(cert.cert, nid);
    if (extension && !isCritical(extension)) report(out, cert, cert.possessive() + " " + name + " is not critical");
}

// The octets of the serial number's DER contents, its sign octet included.
long serialOctets(const ASN1_INTEGER* serial) {
    // DER-encodes the INTEGER and reads its header to get the content length. For example, serial
    // 0x80 encodes as 02 02 00 80, which counts 2 octets because the sign octet is included.
    // Encoding failure gives 0.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    const OpenSslBytesPtr owner(der);
    if (length <= 0) return 0;
    const unsigned char* cursor = der;
    long contents = 0;
    int tag = 0, objectClass = 0;
    const int header = ASN1_get_object(&cursor, &contents, &tag, &objectClass, length);
    // Clears the error queue so a failed header parse leaves no stale error behind.
    ERR_clear_error();
    // Bit 0x80 of ASN1_get_object's result is its error flag, which also yields 0.
    return (header & 0x80) ? 0 : contents;
}

// Frees a decoded value with the same ASN1_ITEM template that decoded it.
struct ItemFree {
    const ASN1_ITEM* item;
    void operator()(ASN1_VALUE* value) const { ASN1_item_free(value, item); }
};

// Whether an extension's value is one whole encoding of its type.
bool decodesWhole(const X509_EXTENSION* extension) {
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(const_cast<X509_EXTENSION*>(extension));
    // Extensions whose method has no ASN1_ITEM template cannot be checked this way, so they pass.
    if (!method || !method->it) return true;  // not a kind judged here
    const ASN1_ITEM* item = ASN1_ITEM_ptr(method->it);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(extension));
    const unsigned char* begin = ASN1_STRING_get0_data(data);
    const unsigned char* cursor = begin;
    const long length = ASN1_STRING_length(data);
    // d2i moves the cursor past one complete value. Trailing bytes leave it short of the end: a
    // 10-byte value whose encoding ends at byte 8 fails the check below.
    const std::unique_ptr<ASN1_VALUE, ItemFree> value(ASN1_item_d2i(nullptr, &cursor, length, item), ItemFree{item});
    ERR_clear_error();
    return value && cursor == begin + length;
}

// "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ": digits, then Z.
bool digitsThenZ(const std::string& text, std::size_t digits) {
    // digits is 12 for UTCTime and 14 for GeneralizedTime. find_first_not_of lands exactly on the
    // 'Z' only when everything before it is a digit, as in "250101000000Z".
    if (text.size() != digits + 1 || text.back() != 'Z') return false;
    return text.find_first_not_of("0123456789") == digits;
}

// Why a validity time is not written as RFC 5280 4.1.2.5 asks; empty when it is.
std::string timeEncodingFault(const ASN1_TIME* time, const char* field) {
    if (!time) return std::string(field) + " is missing";
    const std::string text = stringBytes(time);
    const bool utc = ASN1_STRING_type(time) == V_ASN1_UTCTIME;
    const std::string written = std::string(field) + " " + shown(text) + (utc ? " (UTCTime)" : " (GeneralizedTime)");
    // Fractional seconds, offsets and missing seconds all fail here.
    if (!digitsThenZ(text, utc ? 12 : 14)) return written + " is not in seconds with Z";
    // stoi is fed only digits, since digitsThenZ has already passed.
    const int year = utc ? std::stoi(text.substr(0, 2)) : std::stoi(text.substr(0, 4));
    // A GeneralizedTime year before 2050 belongs in UTCTime, so "20300101000000Z" is reported.
    if (!utc && year < 2050) return written + " is before 2050, which UTCTime encodes";
    return {};
}

}  // namespace

// ---------------------------------------------------------------- key usages

void checkLeafEkuServerAuth(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ExtendedKeyUsage usage = extendedKeyUsage(cert.cert);
    // An absent or undecodable extended key usage is not reported here. anyExtendedKeyUsage counts
    // as allowing serverAuth.
    if (usage.decodes && !usage.serverAuth && !usage.any)
        report(out, cert, cert.possessive() + " extended key usage does not include serverAuth", usage.purposes);
}

void checkIntermediateEku(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ExtendedKeyUsage usage = extendedKeyUsage(cert.cert);
    if (usage.decodes && !usage.serverAuth && !usage.any)
        report(out, cert, cert.possessive() + " extended key usage allows neither serverAuth nor anyExtendedKeyUsage",
               usage.purposes);
}

// Either sign marks a CA. When both are present they are joined as "basicConstraints cA TRUE,
// keyUsage keyCertSign".
void checkLeafNotCa(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const BasicConstraintsPtr constraints = basicConstraints(cert.cert);
    const long usage = keyUsageBits(cert.cert);
    std::string found;
    if (constraints && constraints->ca) found = "basicConstraints cA TRUE";
    if (usage >= 0 && (usage & kKeyCertSign)) found += (found.empty() ? "" : ", ") + std::string("keyUsage keyCertSign");
    if (!found.empty()) report(out, cert, cert.name + " is a CA certificate", found);
}

void checkLeafEkuPresent(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!extendedKeyUsage(cert.cert).present) report(out, cert, cert.name + " has no extended key usage");
}

void checkLeafEkuNotAny(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ExtendedKeyUsage usage = extendedKeyUsage(cert.cert);
    if (usage.any)
        report(out, cert, cert.possessive() + " extended key usage includes anyExtendedKeyUsage", usage.purposes);
}

void checkLeafEkuNotCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (extendedKeyUsage(cert.cert).critical)
        report(out, cert, cert.possessive() + " extended key usage is critical");
}

void checkRootWithoutEku(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ExtendedKeyUsage usage = extendedKeyUsage(cert.cert);
    // Any extended key usage on this certificate is reported, with its purposes as detail.
    if (usage.present) report(out, cert, cert.name + " has an extended key usage", usage.purposes);
}

// ---------------------------------------------------------------- key identifiers

void checkAuthorityKeyId(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Self-issued certificates are exempt. A present authority key identifier that does not decode
    // is not reported here.
    if (cert.selfIssued) return;
    if (!findExtension(cert.cert, NID_authority_key_identifier)) {
        report(out, cert, cert.name + " has no authority key identifier");
        return;
    }
    const AuthorityKeyIdPtr id = authorityKeyId(cert.cert);
    if (id && !id->keyid) report(out, cert, cert.possessive() + " authority key identifier has no keyIdentifier");
}

void checkKeyIdsNotCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // The detail names which identifiers are critical: both, or just the one.
    const bool authority = isCritical(findExtension(cert.cert, NID_authority_key_identifier));
    const bool subject = isCritical(findExtension(cert.cert, NID_subject_key_identifier));
    if (authority || subject)
        report(out, cert, cert.possessive() + " key identifier extension is critical",
               authority && subject ? "authorityKeyIdentifier, subjectKeyIdentifier"
               : authority          ? "authorityKeyIdentifier"
                                    : "subjectKeyIdentifier");
}

void checkSubjectKeyId(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!findExtension(cert.cert, NID_subject_key_identifier))
        report(out, cert, cert.name + " has no subject key identifier");
}

void checkRootAuthorityKeyId(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!findExtension(cert.cert, NID_authority_key_identifier)) return;
    const AuthorityKeyIdPtr id = authorityKeyId(cert.cert);
    // Only a keyIdentifier alone passes. Each deviation is listed, comma-separated, in one report.
    if (!id) return;  // told by the rule on extensions that do not decode
    std::string found;
    if (!id->keyid) found = "no keyIdentifier";
    if (id->issuer) found += (found.empty() ? "" : ", ") + std::string("authorityCertIssuer");
    if (id->serial) found += (found.empty() ? "" : ", ") + std::string("authorityCertSerialNumber");
    if (!found.empty())
        report(out, cert, cert.possessive() + " authority key identifier is not a keyIdentifier alone", found);
}

// ---------------------------------------------------------------- serial numbers and versions

void checkSerialPositive(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.cert);
    if (!serial) return;
    // Negativity is read from the string type, not from the content bytes.
    if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) {
        report(out, cert, cert.possessive() + " serial number is negative");
        return;
    }
    const std::string bytes = stringBytes(serial);
    // A serial counts as zero when every content byte is zero, and an empty content also counts.
    if (bytes.find_first_not_of('\0') == std::string::npos) report(out, cert, cert.possessive() + " serial number is zero");
}

void checkSerialLength(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.cert);
    const long octets = serial ? serialOctets(serial) : 0;
    // The limit counts the sign octet, so a 20-byte serial whose top bit is set encodes in 21
    // octets and is reported.
    if (octets > 20)
        report(out, cert, cert.possessive() + " serial number is longer than 20 octets", std::to_string(octets) + " octets");
}

void checkVersion3(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // X509_get_version is zero-based, with version 3 being 2. The detail adds one, so a v1
    // certificate reads "version 1".
    const long version = X509_get_version(cert.cert);
    if (version != X509_VERSION_3)
        report(out, cert, cert.name + " is not a version 3 certificate", "version " + std::to_string(version + 1));
}

// ---------------------------------------------------------------- basic constraints and key usage

void checkCaBasicConstraintsPresent(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!findExtension(cert.cert, NID_basic_constraints)) report(out, cert, cert.name + " has no basicConstraints");
}

void checkCaBasicConstraintsCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    criticalExtension(cert, NID_basic_constraints, "basicConstraints", out);
}

void checkPathLengthOnlyInCa(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const BasicConstraintsPtr constraints = basicConstraints(cert.cert);
    // Nothing is judged unless a pathLenConstraint is present.
    if (!constraints || !constraints->pathlen) return;
    const long usage = keyUsageBits(cert.cert);
    // A non-CA is reported first. A CA whose keyUsage bits come back negative counts as lacking
    // keyCertSign.
    if (!constraints->ca)
        report(out, cert, cert.possessive() + " pathLenConstraint is set though it is not a CA certificate");
    else if (usage < 0 || !(usage & kKeyCertSign))
        report(out, cert, cert.possessive() + " pathLenConstraint is set though its keyUsage lacks keyCertSign");
}

void checkCaKeyUsage(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!findExtension(cert.cert, NID_key_usage)) report(out, cert, cert.name + " has no keyUsage");
}

// ---------------------------------------------------------------- policies and access

void checkPolicyConstraintsCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    criticalExtension(cert, NID_policy_constraints, "policyConstraints", out);
}

void checkInhibitAnyPolicyCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    criticalExtension(cert, NID_inhibit_any_policy, "inhibitAnyPolicy", out);
}

void checkAiaNotCritical(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (isCritical(findExtension(cert.cert, NID_info_access)))
        report(out, cert, cert.possessive() + " authorityInformationAccess is critical");
}

void checkAiaWellFormed(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const X509_EXTENSION* extension = findExtension(cert.cert, NID_info_access);
    if (!extension) return;
    const std::string text = cert.possessive() + " authorityInformationAccess is malformed";
    const AuthorityInfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(decodeExtension(extension)));
    // The extension fails if the library cannot decode it or if bytes trail the value.
    if (!access || !decodesWhole(extension)) {
        report(out, cert, text, "it does not decode");
        return;
    }
    const int count = sk_ACCESS_DESCRIPTION_num(access.get());
    if (count == 0) {
        report(out, cert, text, "it holds no access description");
        return;
    }
    for (int i = 0; i < count; ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        // Only OCSP and caIssuers locations must be URIs, and other methods pass. Only the first
        // bad location is reported.
        const int method = OBJ_obj2nid(description->method);
        if ((method == NID_ad_OCSP || method == NID_ad_ca_issuers) &&
            (!description->location || description->location->type != GEN_URI)) {
            report(out, cert, text, std::string(method == NID_ad_OCSP ? "an OCSP" : "a caIssuers") +
                                        " location that is not a URI");
            return;
        }
    }
}

// ---------------------------------------------------------------- encodings

void checkExtensionsDecode(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Only these kinds are judged. Any other extension is skipped before decodesWhole runs.
    static const int kKnown[] = {NID_subject_alt_name,        NID_name_constraints,   NID_crl_distribution_points,
                                 NID_certificate_policies,    NID_info_access,        NID_basic_constraints,
                                 NID_key_usage,               NID_ext_key_usage,      NID_authority_key_identifier,
                                 NID_subject_key_identifier};
    std::string first;
    std::size_t count = 0;
    for (int i = 0; i < X509_get_ext_count(cert.cert); ++i) {
        const X509_EXTENSION* extension = X509_get_ext(cert.cert, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(extension)));
        if (std::find(std::begin(kKnown), std::end(kKnown), nid) == std::end(kKnown) || decodesWhole(extension))
            continue;
        // Counts every failing extension and keeps the first one's short name for firstOfSeveral.
        if (count++ == 0) first = OBJ_nid2sn(nid);
    }
    if (count > 0) report(out, cert, cert.name + " has an extension that does not decode", firstOfSeveral(first, count));
}

void checkNoDuplicateExtensions(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    std::set<std::string> seen;
    std::set<std::string> twice;
    std::string first;
    for (int i = 0; i < X509_get_ext_count(cert.cert); ++i) {
        const ASN1_OBJECT* object = X509_EXTENSION_get_object(X509_get_ext(cert.cert, i));
        // Compares the OID's raw content bytes, so OIDs without a NID are still told apart.
        const std::string oid(reinterpret_cast<const char*>(OBJ_get0_data(object)), OBJ_length(object));
        // Each repeated OID enters twice once, however often it repeats. first names the first OID
        // seen repeated, because twice.size() is 1 only right after that first insertion.
        if (!seen.insert(oid).second && twice.insert(oid).second && twice.size() == 1) first = oidName(object);
    }
    if (!twice.empty())
        report(out, cert, cert.name + " has an extension more than once", firstOfSeveral(first, twice.size()));
}

void checkValidityEncoding(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    std::string fault = timeEncodingFault(X509_get0_notBefore(cert.cert), "notBefore");
    // notAfter is checked only when notBefore passes, so at most one fault is reported.
    if (fault.empty()) fault = timeEncodingFault(X509_get0_notAfter(cert.cert), "notAfter");
    if (!fault.empty()) report(out, cert, cert.possessive() + " validity is not encoded as RFC 5280 asks", fault);
}

}  // namespace rules
