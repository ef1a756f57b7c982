// The rules on keys and signatures.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "trust/rule_checks.h"
#include "velkor/openssl_handles.h"

namespace rules {

namespace {

// Renders an object identifier in numeric dotted form only, since the final argument 1 forbids
// names. A null object reads "none" and a failed conversion reads "unreadable". The text is taken
// from the fixed 128-octet buffer.
std::string dottedOid(const ASN1_OBJECT* object) {
    if (!object) return "none";
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 ? std::string(text) : std::string("unreadable");
}

// A known algorithm by the library's long name, another by its OID.
std::string objectName(const ASN1_OBJECT* object) {
    // The long name is tried only for identifiers the library knows. An unknown identifier, or one
    // without a long name, falls back to its dotted form.
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
        if (const char* name = OBJ_nid2ln(nid)) return name;
    return dottedOid(object);
}

// The parts of an AlgorithmIdentifier as the library exposes them. `object` and `parameter` point
// into the certificate, so they live only as long as it does.
struct AlgorithmParts {
    const ASN1_OBJECT* object = nullptr;
    int nid = NID_undef;
    int parameterType = V_ASN1_UNDEF;  // V_ASN1_UNDEF: no parameters
    const void* parameter = nullptr;
};

// A null algorithm yields the default parts: NID_undef and no parameters. Every caller then treats
// it as an unknown algorithm.
AlgorithmParts partsOf(const X509_ALGOR* algorithm) {
    AlgorithmParts parts;
    if (!algorithm) return parts;
    X509_ALGOR_get0(&parts.object, &parts.parameterType, &parts.parameter, algorithm);
    parts.nid = OBJ_obj2nid(parts.object);
    return parts;
}

// The algorithm of the subject's key as the certificate names it: this
// needs no decoded key, so a key the library cannot read is still judged.
AlgorithmParts keyAlgorithm(const X509* cert) {
    X509_ALGOR* algorithm = nullptr;  // borrowed
    // Only the algorithm output is asked for; the other outputs are null because nothing here
    // needs the key's bits.
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert));
    return partsOf(algorithm);
}

// Both the rsaEncryption and the RSASSA-PSS key identifiers carry an RSA modulus, so both size
// rules apply to either one.
bool isRsa(int nid) { return nid == NID_rsaEncryption || nid == NID_rsassaPss; }

// The modulus size; 0 when the key cannot be read (the library refuses it then).
int rsaBits(const X509* cert) {
    // X509_get0_pubkey decodes the key on demand, and a failed decode can leave errors queued. The
    // queue is cleared whatever the outcome, so later library calls do not see a stale error.
    const EVP_PKEY* key = X509_get0_pubkey(cert);  // borrowed
    ERR_clear_error();
    return key ? EVP_PKEY_get_bits(key) : 0;
}

// RSASSA-PSS parameters with RFC 4055's defaults for what they leave out.
struct PssParameters {
    // `readable` stays false when the parameters are absent or fail to decode. Callers then use
    // only the name and ignore the default fields.
    bool readable = false;
    int hash = NID_sha1;
    int maskGeneration = NID_mgf1;
    int maskHash = NID_sha1;
    long saltLength = 20;
    long trailer = 1;
};

int algorithmNid(const X509_ALGOR* algorithm) { return algorithm ? OBJ_obj2nid(algorithm->algorithm) : NID_undef; }

PssParameters pssParameters(const AlgorithmParts& parts) {
    PssParameters pss;
    // Parameters that are not a SEQUENCE, absent ones included, return with `readable` false. So a
    // PSS signature without parameters is treated as unreadable rather than given the defaults.
    if (parts.parameterType != V_ASN1_SEQUENCE || !parts.parameter) return pss;
    const auto* sequence = static_cast<const ASN1_STRING*>(parts.parameter);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    // The SEQUENCE's encoded bytes are decoded again as RSASSA-PSS-params. The handle frees the
    // decoded structure on every return path.
    const RsaPssParamsPtr params(d2i_RSA_PSS_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    // Cleared before the null check, so both a success and a failure leave the error queue empty.
    ERR_clear_error();
    if (!params) return pss;
    if (params->hashAlgorithm) pss.hash = algorithmNid(params->hashAlgorithm);
    if (params->maskGenAlgorithm) {
        const AlgorithmParts mask = partsOf(params->maskGenAlgorithm);
        pss.maskGeneration = mask.nid;
        // Once a mask algorithm is named, its hash is no longer presumed to be SHA-1. It stays
        // NID_undef unless the mask's own parameters decode to an AlgorithmIdentifier.
        pss.maskHash = NID_undef;
        if (mask.parameterType == V_ASN1_SEQUENCE && mask.parameter) {
            const auto* inner = static_cast<const ASN1_STRING*>(mask.parameter);
            const unsigned char* innerCursor = ASN1_STRING_get0_data(inner);
            const X509AlgorPtr hash(d2i_X509_ALGOR(nullptr, &innerCursor, ASN1_STRING_length(inner)));
            ERR_clear_error();
            // A failed decode gives a null handle, which algorithmNid maps to NID_undef.
            pss.maskHash = algorithmNid(hash.get());
        }
    }
    if (params->saltLength) pss.saltLength = ASN1_INTEGER_get(params->saltLength);
    if (params->trailerField) pss.trailer = ASN1_INTEGER_get(params->trailerField);
    pss.readable = true;
    return pss;
}

// Short names such as "SHA256" make the PSS name read "RSASSA-PSS with SHA256". NID_undef, or a
// hash without a short name, reads "an unknown hash".
const char* hashName(int nid) {
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return name ? name : "an unknown hash";
}

struct Signature {
    AlgorithmParts parts;
    int hash = NID_undef;  // NID_undef for none (Ed25519) or unknown
    std::string name;      // "sha256WithRSAEncryption", "RSASSA-PSS with SHA256"
};

// For PSS the hash comes from the parameters, because the OID names none. For other algorithms
// OBJ_find_sigid_algs pairs the signature OID with its digest, e.g. sha256WithRSAEncryption with
// sha256.
Signature signatureOf(const X509* cert) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, cert);
    Signature signature;
    signature.parts = partsOf(algorithm);
    if (signature.parts.nid == NID_rsassaPss) {
        const PssParameters pss = pssParameters(signature.parts);
        signature.hash = pss.readable ? pss.hash : NID_undef;
        signature.name = pss.readable ? std::string("RSASSA-PSS with ") + hashName(pss.hash)
                                      : "RSASSA-PSS with parameters that cannot be read";
        return signature;
    }
    int publicKey = NID_undef;
    // An unknown OID, or one the library cannot pair, leaves the hash at NID_undef, which
    // weakHashName never matches.
    if (signature.parts.nid == NID_undef || !OBJ_find_sigid_algs(signature.parts.nid, &signature.hash, &publicKey))
        signature.hash = NID_undef;
    signature.name = objectName(signature.parts.object);
    return signature;
}

// The hashes whose collisions are within reach: a signature over them proves nothing.
const char* weakHashName(int nid) {
    switch (nid) {
    case NID_sha1: return "SHA-1";
    case NID_sha: return "SHA-0";
    case NID_md5: return "MD5";
    case NID_md5_sha1: return "MD5 and SHA-1";
    case NID_md4: return "MD4";
    case NID_md2: return "MD2";
    case NID_mdc2: return "MDC-2";
    default: return nullptr;
    }
}

// Digest sizes in octets of the three hashes accepted for PSS; 0 for any other, which
// outsideTheList takes as off the list. The salt must equal this size, e.g. 32 for SHA-256.
int digestBytes(int nid) {
    switch (nid) {
    case NID_sha256: return 32;
    case NID_sha384: return 48;
    case NID_sha512: return 64;
    default: return 0;
    }
}

// Why a signature algorithm is outside the Baseline Requirements' list; empty when it is on it.
std::string outsideTheList(const Signature& signature) {
    const AlgorithmParts& parts = signature.parts;
    switch (parts.nid) {
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
        // The PKCS#1 v1.5 entries need explicit NULL parameters. Absent ones (V_ASN1_UNDEF) are
        // reported, e.g. "sha256WithRSAEncryption without NULL parameters".
        return parts.parameterType == V_ASN1_NULL ? "" : signature.name + " without NULL parameters";
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ecdsa_with_SHA512:
        // The ECDSA entries need the parameters to be absent, so even an explicit NULL is
        // reported.
        return parts.parameterType == V_ASN1_UNDEF ? "" : signature.name + " with parameters";
    case NID_rsassaPss: {
        const PssParameters pss = pssParameters(parts);
        if (!pss.readable) return signature.name;
        const int length = digestBytes(pss.hash);
        if (length == 0) return signature.name;
        // The mask must be MGF1 with the signature's own hash, e.g. SHA-256 with MGF1 over
        // SHA-256. A non-MGF1 function is described only as "another function".
        if (pss.maskGeneration != NID_mgf1 || pss.maskHash != pss.hash)
            return signature.name + " and a mask generated with " +
                   (pss.maskGeneration == NID_mgf1 ? std::string("MGF1 with ") + hashName(pss.maskHash)
                                                   : std::string("another function"));
        // A SHA-384 signature passes with a 48-octet salt. With a 32-octet salt it yields
        // "RSASSA-PSS with SHA384 and a salt of 32 octets".
        if (pss.saltLength != length)
            return signature.name + " and a salt of " + std::to_string(pss.saltLength) + " octets";
        if (pss.trailer != 1) return signature.name + " and trailer field " + std::to_string(pss.trailer);
        return "";
    }
    // Every other OID is outside the list, Ed25519 and the SHA-1 ones included.
    // checkSignatureAlgorithm leaves out the weak-hash cases before calling this.
    default: return signature.name;
    }
}

// Explicit curve parameters arrive as a SEQUENCE. Absent or NULL parameters read "no named curve".
// A named curve prefers its NIST name, e.g. "P-256", then the library's short name, then its
// dotted OID.
std::string curveName(const AlgorithmParts& key) {
    if (key.parameterType == V_ASN1_SEQUENCE) return "explicit parameters";
    if (key.parameterType != V_ASN1_OBJECT || !key.parameter) return "no named curve";
    const auto* curve = static_cast<const ASN1_OBJECT*>(key.parameter);
    const int nid = OBJ_obj2nid(curve);
    if (const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr) return nist;
    if (const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr) return name;
    return dottedOid(curve);
}

std::string keyTypeName(const AlgorithmParts& key) {
    switch (key.nid) {
    case NID_ED25519: return "Ed25519";
    case NID_ED448: return "Ed448";
    case NID_rsassaPss: return "RSASSA-PSS";
    default: return objectName(key.object);
    }
}

}  // namespace

void checkDsaKey(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const int nid = keyAlgorithm(cert.cert).nid;
    // Both DSA key identifiers the library knows are reported.
    if (nid == NID_dsa || nid == NID_dsa_2) report(out, cert, cert.possessive() + " key is DSA");
}

void checkRsaKeySize(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!isRsa(keyAlgorithm(cert.cert).nid)) return;
    const int bits = rsaBits(cert.cert);
    // An unreadable key gives 0 bits and is not reported by this rule.
    if (bits > 0 && bits < 2048)
        report(out, cert, cert.possessive() + " RSA key has fewer than 2048 bits", std::to_string(bits) + " bits");
}

void checkEcCurve(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const AlgorithmParts key = keyAlgorithm(cert.cert);
    if (key.nid != NID_X9_62_id_ecPublicKey) return;
    // Only a named-curve OID can pass. Explicit parameters yield NID_undef and are reported, with
    // curveName describing them.
    const int curve = key.parameterType == V_ASN1_OBJECT && key.parameter
                          ? OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(key.parameter))
                          : NID_undef;
    if (curve == NID_X9_62_prime256v1 || curve == NID_secp384r1 || curve == NID_secp521r1) return;
    report(out, cert, cert.possessive() + " EC key is not on P-256, P-384 or P-521", curveName(key));
}

void checkWeakSignatureHash(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const Signature signature = signatureOf(cert.cert);
    if (const char* weak = weakHashName(signature.hash))
        report(out, cert, cert.name + " is signed with " + weak, signature.name);
}

void checkRsaSizeMultipleOf8(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (!isRsa(keyAlgorithm(cert.cert).nid)) return;
    const int bits = rsaBits(cert.cert);
    // E.g. a 2047-bit modulus is reported, while 2048 and 3072 pass.
    if (bits > 0 && bits % 8 != 0)
        report(out, cert, cert.possessive() + " RSA modulus size is not a multiple of 8", std::to_string(bits) + " bits");
}

void checkKeyType(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // RSASSA-PSS keys are reported as neither RSA nor EC, because only the rsaEncryption
    // identifier passes here.
    const AlgorithmParts key = keyAlgorithm(cert.cert);
    // DSA has a rule of its own in both profiles.
    if (key.nid == NID_rsaEncryption || key.nid == NID_X9_62_id_ecPublicKey || key.nid == NID_dsa ||
        key.nid == NID_dsa_2)
        return;
    report(out, cert, cert.possessive() + " key is neither RSA nor EC", keyTypeName(key));
}

void checkSignatureAlgorithm(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const Signature signature = signatureOf(cert.cert);
    if (weakHashName(signature.hash)) return;  // told by the rule on weak hashes
    const std::string why = outsideTheList(signature);
    if (!why.empty())
        report(out, cert, cert.name + " is signed with an algorithm outside the Baseline Requirements' list", why);
}

void checkSignatureAlgorithmsAgree(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(nullptr, &outer, cert.cert);
    const X509_ALGOR* inner = X509_get0_tbs_sigalg(cert.cert);
    // X509_ALGOR_cmp compares the OIDs and the parameters, so the outer signatureAlgorithm and the
    // one inside TBSCertificate must match exactly.
    if (!outer || !inner || X509_ALGOR_cmp(inner, outer) == 0) return;
    const std::string inside = objectName(partsOf(inner).object);
    const std::string outside = objectName(partsOf(outer).object);
    report(out, cert, cert.possessive() + " signed part names another signature algorithm than its signature",
           inside == outside ? inside + " with other parameters" : inside + " inside, " + outside + " outside");
}

}  // namespace rules
