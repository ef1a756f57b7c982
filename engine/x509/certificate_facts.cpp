/*
 * Derives displayable facts from a certificate: its subject alternative names with their kinds,
 * its public key type, size and curve, and its signature algorithm. certificateFacts is the entry
 * point. It calls alternativeNames, fillKey and signatureText, which build text through helpers
 * that convert strings to UTF-8 with control bytes escaped, print OIDs as short names or dotted
 * text, and render IP addresses. The OpenSSL error queue is cleared after steps that may fail, so
 * no stale error reaches a later call.
 */
#include "velkor/certificate_facts.h"

#include <arpa/inet.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace {

using Kind = AlternativeName::Kind;

std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied while the BIO is
    // alive. An empty BIO gives an empty string.
    const long length = BIO_get_mem_data(bio, &data);
    if (!data || length <= 0) return {};
    return std::string(data, static_cast<std::size_t>(length));
}

// A string of the certificate as UTF-8 (IA5, BMP and the others converted),
// its control characters escaped as the pages escape them.
std::string stringText(const ASN1_STRING* value) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !value) return {};
    ASN1_STRING_print_ex(bio.get(), value, ASN1_STRFLGS_UTF8_CONVERT);
    ERR_clear_error();  // a string that does not convert prints as far as it went
    return certfields::escapeControlBytes(memoryBioText(bio.get()));
}

// Dotted OID text: the same whatever names the library knows.
std::string dottedOid(const ASN1_OBJECT* object) {
    if (!object) return {};
    char buffer[128];
    // OBJ_obj2txt returns the full length even when it truncates. A length of 128 or more is
    // therefore read again into a buffer one byte longer, for the terminator, and then trimmed.
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0) return {};
    if (static_cast<std::size_t>(length) < sizeof buffer) return buffer;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(text.data(), length + 1, object, 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The library's short name of a known OID, the dotted form of any other.
std::string oidName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    // An OID unknown to the library has NID_undef and falls back to dotted text.
    if (nid != NID_undef)
        if (const char* name = OBJ_nid2sn(nid)) return name;
    return dottedOid(object);
}

std::string addressText(const ASN1_OCTET_STRING* address) {
    if (!address) return {};
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    const int length = ASN1_STRING_length(address);
    char text[INET6_ADDRSTRLEN] = {};
    // Only lengths 4 and 16 are treated as addresses; e.g. the bytes c0 a8 00 01 print as
    // 192.168.0.1.
    if (length == 4 && inet_ntop(AF_INET, bytes, text, sizeof text)) return text;
    if (length == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text)) return text;
    // Not an address of either family: its bytes, so that nothing is hidden.
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < length; ++i) {
        if (i > 0) hex += ':';
        // Bytes 0a ff give "0a:ff"; a zero-length string gives "".
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 0x0f];
    }
    return hex;
}

std::string otherNameText(const OTHERNAME* other) {
    if (!other) return {};
    std::string text = oidName(other->type_id);
    const ASN1_TYPE* value = other->value;
    if (!value) return text;
    // Only the listed string types are shown with their text after the type, e.g. "<type>: value";
    // any other type shows the type alone.
    switch (value->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
        return text + ": " + stringText(value->value.asn1_string);
    default:
        return text;  // a structured value: its type is what can be shown
    }
}

AlternativeName describeEntry(const GENERAL_NAME* entry) {
    // X.400 and EDI party names carry no text, and any type not listed is reported as an EDI party
    // name.
    switch (entry->type) {
    case GEN_DNS: return {Kind::Dns, stringText(entry->d.dNSName)};
    case GEN_IPADD: return {Kind::IpAddress, addressText(entry->d.iPAddress)};
    case GEN_EMAIL: return {Kind::Email, stringText(entry->d.rfc822Name)};
    case GEN_URI: return {Kind::Uri, stringText(entry->d.uniformResourceIdentifier)};
    case GEN_DIRNAME: return {Kind::DirectoryName, certfields::x509NameToString(entry->d.directoryName)};
    case GEN_OTHERNAME: return {Kind::OtherName, otherNameText(entry->d.otherName)};
    case GEN_RID: return {Kind::RegisteredId, dottedOid(entry->d.registeredID)};
    case GEN_X400: return {Kind::X400Address, {}};
    default: return {Kind::EdiPartyName, {}};
    }
}

std::vector<AlternativeName> alternativeNames(const X509* cert) {
    std::vector<AlternativeName> names;
    // The result is null both when the extension is absent and when it cannot be decoded; either
    // way the list is empty.
    GeneralNamesPtr entries(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries.get()); ++i)
        if (const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries.get(), i)) names.push_back(describeEntry(entry));
    return names;
}

// "P-256" where the curve has a NIST name, the library's name otherwise.
std::string curveName(const EVP_PKEY* key) {
    char name[80] = {};
    std::size_t length = 0;
    // A failed lookup or an empty group name is reported as "explicit parameters".
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1 || length == 0) {
        ERR_clear_error();
        return "explicit parameters";
    }
    const int nid = OBJ_sn2nid(name);
    // prime256v1 maps to "P-256". A curve with no NIST name keeps the library's name, escaped.
    if (const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr) return nist;
    return certfields::escapeControlBytes(name);
}

void fillKey(const X509* cert, CertificateFacts& facts) {
    // Null when the library cannot decode the key.
    const EVP_PKEY* key = X509_get0_pubkey(cert);  // borrowed
    if (!key) {
        // A key the library cannot decode is still named by its algorithm.
        ERR_clear_error();
        ASN1_OBJECT* algorithm = nullptr;  // borrowed
        // If no algorithm is found it stays null, dottedOid gives "", and the text is "unknown
        // ()".
        X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert));
        facts.keyType = "unknown (" + dottedOid(algorithm) + ")";
        return;
    }
    facts.keyBits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: facts.keyType = "RSA"; break;
    case EVP_PKEY_RSA_PSS: facts.keyType = "RSA-PSS"; break;
    case EVP_PKEY_DSA: facts.keyType = "DSA"; break;
    case EVP_PKEY_EC: facts.keyType = "EC"; break;
    case EVP_PKEY_ED25519: facts.keyType = "Ed25519"; break;
    case EVP_PKEY_ED448: facts.keyType = "Ed448"; break;
    case EVP_PKEY_X25519: facts.keyType = "X25519"; break;
    case EVP_PKEY_X448: facts.keyType = "X448"; break;
    // Both DH and X9.42 DH keys show as "DH".
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: facts.keyType = "DH"; break;
    default: {
        // Any other algorithm takes the library's type name, with control bytes escaped.
        const char* name = EVP_PKEY_get0_type_name(key);
        facts.keyType = name ? certfields::escapeControlBytes(name) : "unknown";
        break;
    }
    }
    // Only EC and SM2 keys get a curve; keyCurve stays empty for the others.
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) facts.keyCurve = curveName(key);
}

// The page's long name, but RSASSA-PSS with the hash its parameters name.
std::string signatureText(const X509* cert) {
    const int nid = X509_get_signature_nid(cert);
    // The PSS NID names no hash, so the digest is read from the PSS parameters, giving e.g.
    // "RSASSA-PSS with SHA256". The const_cast is there because this call takes a non-const
    // certificate.
    if (nid == NID_rsassaPss) {
        int digest = NID_undef;
        const bool known = X509_get_signature_info(const_cast<X509*>(cert), &digest, nullptr, nullptr, nullptr) == 1;
        ERR_clear_error();
        const char* hash = known && digest != NID_undef ? OBJ_nid2sn(digest) : nullptr;
        return hash ? std::string("RSASSA-PSS with ") + hash : "RSASSA-PSS with parameters that cannot be read";
    }
    // A known NID gives the library's long name, e.g. "sha256WithRSAEncryption".
    if (nid != NID_undef)
        if (const char* name = OBJ_nid2ln(nid)) return name;
    const X509_ALGOR* algorithm = nullptr;
    // An unknown algorithm is shown by the dotted OID of the certificate's signature algorithm
    // field.
    X509_get0_signature(nullptr, &algorithm, cert);
    const ASN1_OBJECT* object = nullptr;
    if (algorithm) X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return "unknown (" + dottedOid(object) + ")";
}

}  // namespace

// A value outside the listed kinds gives "unknown".
const char* alternativeNameKindText(AlternativeName::Kind kind) {
    switch (kind) {
    case Kind::Dns: return "DNS";
    case Kind::IpAddress: return "IP address";
    case Kind::Email: return "e-mail";
    case Kind::Uri: return "URI";
    case Kind::DirectoryName: return "directory name";
    case Kind::OtherName: return "other name";
    case Kind::RegisteredId: return "registered ID";
    case Kind::X400Address: return "X.400 address";
    case Kind::EdiPartyName: return "EDI party name";
    }
    return "unknown";
}

CertificateFacts certificateFacts(const X509* cert) {
    CertificateFacts facts;
    // A null certificate returns default-constructed facts.
    if (!cert) return facts;
    facts.alternativeNames = alternativeNames(cert);
    fillKey(cert, facts);
    facts.signatureAlgorithm = signatureText(cert);
    ERR_clear_error();
    return facts;
}

std::string keyText(const CertificateFacts& facts) {
    std::string text = facts.keyType;
    if (!facts.keyCurve.empty()) text += " " + facts.keyCurve;
    // Keys "EC", curve "P-256", bits 256 give "EC P-256, 256 bits"; with no curve, "RSA, 2048
    // bits".
    return text + ", " + std::to_string(facts.keyBits) + " bits";
}
