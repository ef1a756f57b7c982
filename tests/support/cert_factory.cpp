/*
 * Builds keys, certificates, CRLs and a whole root, intermediate and leaf hierarchy for tests,
 * using OpenSSL, and writes them out as DER, PEM, PKCS#7 bundles or files. Every OpenSSL step goes
 * through check, which throws std::runtime_error carrying the failed step and the first queued
 * OpenSSL error. Keys come from a process-wide cache keyed by type and slot, so repeated runs
 * reuse the same key material. makeCertificate turns a CertProfile into a signed certificate, and
 * makeTestPki chains calls to issue so that each certificate is signed by the one before it.
 * makeCrl does the same job for a CrlProfile.
 */
#include "cert_factory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace testpki {

namespace {

// Takes the earliest queued OpenSSL error, if there is one, and then clears the whole queue. That
// way a later failure never reports an error left over from this one.
[[noreturn]] void fail(const std::string& step) {
    std::string message = "test certificate factory: " + step;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

// Every OpenSSL call in this file is wrapped in check, so a test sees an exception instead of a
// null handle or a zero return code.
void check(bool ok, const std::string& step) {
    if (!ok) fail(step);
}

// Fetches the algorithm by name from the default library context. rsaBits is applied only when it
// is positive and the group only when it is non-null, so EC and EdDSA callers pass 0 for rsaBits.
EvpPkeyPtr generate(const char* algorithm, int rsaBits, const char* group) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    check(ctx != nullptr, std::string("key context for ") + algorithm);
    check(EVP_PKEY_keygen_init(ctx.get()) > 0, "keygen init");
    if (rsaBits > 0) check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsaBits) > 0, "RSA bits");
    if (group) check(EVP_PKEY_CTX_set_group_name(ctx.get(), group) > 0, "EC group");
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &raw) > 0, std::string("generate ") + algorithm);
    return EvpPkeyPtr(raw);
}

// DSA needs two steps: first domain parameters (2048-bit p, 256-bit q) are generated, then a key
// context is built from those parameters to generate the key itself.
EvpPkeyPtr generateDsa() {
    EvpPkeyCtxPtr paramCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    check(paramCtx != nullptr, "DSA context");
    check(EVP_PKEY_paramgen_init(paramCtx.get()) > 0, "DSA paramgen init");
    check(EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 2048) > 0, "DSA bits");
    check(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), 256) > 0, "DSA q bits");
    EVP_PKEY* rawParams = nullptr;
    check(EVP_PKEY_paramgen(paramCtx.get(), &rawParams) > 0, "DSA parameters");
    EvpPkeyPtr params(rawParams);
    EvpPkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    check(keyCtx != nullptr, "DSA key context");
    check(EVP_PKEY_keygen_init(keyCtx.get()) > 0, "DSA keygen init");
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_keygen(keyCtx.get(), &raw) > 0, "generate DSA");
    return EvpPkeyPtr(raw);
}

// Increments the reference count before wrapping the key, so the caller's pointer and the cache's
// pointer can each free their own reference independently.
EvpPkeyPtr newReference(EVP_PKEY* key) {
    check(EVP_PKEY_up_ref(key) == 1, "key reference");
    return EvpPkeyPtr(key);
}

// ASN1_STRING_set copies the bytes, so the std::string does not need to outlive the result.
Asn1StringPtr makeString(int type, const std::string& bytes) {
    Asn1StringPtr s(ASN1_STRING_type_new(type));
    check(s != nullptr, "ASN.1 string");
    check(ASN1_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) == 1,
          "ASN.1 string value");
    return s;
}

Asn1ObjectPtr makeObject(const std::string& oid) {
    // The second argument 1 makes OBJ_txt2obj accept only dotted numeric OIDs, not short or long
    // names; a name such as "commonName" therefore fails here.
    Asn1ObjectPtr obj(OBJ_txt2obj(oid.c_str(), 1));
    check(obj != nullptr, "OID " + oid);
    return obj;
}

GeneralNamePtr makeGeneralName(const San& san) {
    GeneralNamePtr gen(GENERAL_NAME_new());
    check(gen != nullptr, "general name");
    switch (san.type) {
        case SanType::Dns:
        case SanType::Uri:
        case SanType::Email: {
            // DNS, URI and email names share one encoding, an IA5String wrapped in the matching
            // GENERAL_NAME tag.
            const int type = san.type == SanType::Dns   ? GEN_DNS
                             : san.type == SanType::Uri ? GEN_URI
                                                        : GEN_EMAIL;
            GENERAL_NAME_set0_value(gen.get(), type, makeString(V_ASN1_IA5STRING, san.value).release());
            break;
        }
        case SanType::Ip: {
            // a2i_IPADDRESS parses IPv4 or IPv6 text into raw octets (4 or 16 bytes) and returns
            // null for text it cannot parse.
            Asn1OctetStringPtr ip(a2i_IPADDRESS(san.value.c_str()));
            check(ip != nullptr, "IP address " + san.value);
            GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, ip.release());
            break;
        }
        case SanType::DirName:
            GENERAL_NAME_set0_value(gen.get(), GEN_DIRNAME, makeName(san.dirName).release());
            break;
        case SanType::OtherName: {
            Asn1ObjectPtr oid = makeObject(san.oid);
            Asn1TypePtr value(ASN1_TYPE_new());
            check(value != nullptr, "otherName value");
            ASN1_TYPE_set(value.get(), V_ASN1_UTF8STRING,
                          makeString(V_ASN1_UTF8STRING, san.value).release());
            // GENERAL_NAME_set0_othername takes ownership only when it succeeds, so both smart
            // pointers are released only after the check passes.
            check(GENERAL_NAME_set0_othername(gen.get(), oid.get(), value.get()) == 1, "otherName");
            oid.release();
            value.release();
            break;
        }
        case SanType::Rid:
            GENERAL_NAME_set0_value(gen.get(), GEN_RID, makeObject(san.value).release());
            break;
    }
    return gen;
}

// X509_add1_ext_i2d encodes a copy of value, so the caller still owns and frees it.
// X509V3_ADD_DEFAULT makes the call fail if the certificate already has this extension, so each
// built-in extension can be added only once.
void addExtension(X509* cert, int nid, void* value, bool critical) {
    check(X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1,
          std::string("extension ") + OBJ_nid2sn(nid));
}

void addSubjectAltNames(X509* cert, const std::vector<San>& sans, bool critical) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    check(names != nullptr, "general names");
    for (const San& san : sans) {
        GeneralNamePtr gen = makeGeneralName(san);
        // Once the push succeeds, the stack owns the name, so the release must come after the
        // check; otherwise a failed push would leak the name or free it twice.
        check(sk_GENERAL_NAME_push(names.get(), gen.get()) > 0, "SAN push");
        gen.release();
    }
    addExtension(cert, NID_subject_alt_name, names.get(), critical);
}

void addAccessDescription(AUTHORITY_INFO_ACCESS* aia, int methodNid, const std::string& uri) {
    AccessDescriptionPtr ad(ACCESS_DESCRIPTION_new());
    check(ad != nullptr, "access description");
    // The method object from OBJ_nid2obj is static; freeing it later is a no-op.
    ad->method = OBJ_nid2obj(methodNid);
    // A location is created only if ACCESS_DESCRIPTION_new left it empty, so an existing one is
    // reused rather than replaced.
    if (!ad->location) ad->location = GENERAL_NAME_new();
    check(ad->location != nullptr, "access location");
    GENERAL_NAME_set0_value(ad->location, GEN_URI, makeString(V_ASN1_IA5STRING, uri).release());
    // After a successful push the AIA stack owns the description. Its static method object is
    // freed as a no-op when the stack is freed.
    check(sk_ACCESS_DESCRIPTION_push(aia, ad.get()) > 0, "AIA push");
    ad.release();
}

void addAuthorityInfoAccess(X509* cert, const CertProfile& profile) {
    AuthorityInfoAccessPtr aia(AUTHORITY_INFO_ACCESS_new());
    check(aia != nullptr, "AIA");
    // All OCSP entries come before all caIssuers entries, whatever order the profile lists them
    // in.
    for (const std::string& url : profile.ocspUrls) addAccessDescription(aia.get(), NID_ad_OCSP, url);
    for (const std::string& url : profile.caIssuerUrls)
        addAccessDescription(aia.get(), NID_ad_ca_issuers, url);
    addExtension(cert, NID_info_access, aia.get(), false);
}

// RFC 5280 method 1: SHA-1 of the subjectPublicKey bits.
Asn1OctetStringPtr keyIdentifier(const X509* cert) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    check(bits != nullptr, "public key bits");
    // With SHA-1 the identifier is always 20 bytes; the buffer is sized for the largest digest
    // OpenSSL supports.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_Digest(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits), digest, &length,
                     EVP_sha1(), nullptr) == 1,
          "key identifier");
    Asn1OctetStringPtr id(ASN1_OCTET_STRING_new());
    check(id != nullptr && ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(length)) == 1,
          "key identifier value");
    return id;
}

CrlDistPointsPtr distributionPoints(const std::vector<std::vector<std::string>>& points) {
    CrlDistPointsPtr list(sk_DIST_POINT_new_null());
    check(list != nullptr, "CRL distribution points");
    for (const std::vector<std::string>& uris : points) {
        DIST_POINT* point = DIST_POINT_new();
        // Each point is pushed before it is filled in, so the list already owns it and frees it if
        // a later check throws.
        check(point != nullptr && sk_DIST_POINT_push(list.get(), point) > 0, "distribution point");
        point->distpoint = DIST_POINT_NAME_new();
        check(point->distpoint != nullptr, "distribution point name");
        // Type 0 selects the fullName form of the distribution point name, which is a list of
        // general names; here every entry is a URI.
        point->distpoint->type = 0;
        point->distpoint->name.fullname = GENERAL_NAMES_new();
        for (const std::string& uri : uris) {
            GeneralNamePtr name = makeGeneralName(San::uri(uri));
            check(sk_GENERAL_NAME_push(point->distpoint->name.fullname, name.get()) > 0, "distribution point URI");
            name.release();
        }
    }
    return list;
}

// Builds the CRL distribution points extension or the freshest CRL extension, depending on nid;
// both use the same DIST_POINT list layout.
void addCrlDistributionPoints(X509* cert, const std::vector<std::vector<std::string>>& points, int nid) {
    const CrlDistPointsPtr list = distributionPoints(points);
    addExtension(cert, nid, list.get(), false);
}

void addNameConstraints(X509* cert, const CertProfile& profile) {
    using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, ossl::Deleter<NAME_CONSTRAINTS_free>>;
    NameConstraintsPtr constraints(NAME_CONSTRAINTS_new());
    check(constraints != nullptr, "name constraints");
    const auto subtrees = [](const std::vector<std::string>& names) {
        STACK_OF(GENERAL_SUBTREE)* list = sk_GENERAL_SUBTREE_new_null();
        check(list != nullptr, "subtrees");
        for (const std::string& name : names) {
            GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
            check(subtree != nullptr, "subtree");
            // GENERAL_SUBTREE_new comes with an empty base name, which is freed here before being
            // replaced by a DNS name, so nothing leaks.
            GENERAL_NAME_free(subtree->base);
            subtree->base = makeGeneralName(San::dns(name)).release();
            check(sk_GENERAL_SUBTREE_push(list, subtree) > 0, "subtree push");
        }
        return list;
    };
    // A list is attached only when its vector is non-empty. The extension is marked critical, and
    // it goes on even when just one of the two lists is present.
    if (!profile.permittedDnsSubtrees.empty()) constraints->permittedSubtrees = subtrees(profile.permittedDnsSubtrees);
    if (!profile.excludedDnsSubtrees.empty()) constraints->excludedSubtrees = subtrees(profile.excludedDnsSubtrees);
    addExtension(cert, NID_name_constraints, constraints.get(), true);
}

void addMustStaple(X509* cert) {
    // TLSFeature ::= SEQUENCE OF INTEGER; status_request is 5.
    const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // The extension is built from already-encoded DER, not through a typed structure. Its
    // criticality flag is 0, and X509_add_ext adds a copy, so the local extension is freed on
    // return.
    const Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    check(value && ASN1_OCTET_STRING_set(value.get(), der, sizeof der) == 1, "TLS feature");
    const X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_tlsfeature, 0, value.get()));
    check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "TLS feature extension");
}

void addKeyIdentifiers(X509* cert, const X509* issuerCert) {
    // The subject key identifier is computed from the certificate's own public key, so
    // X509_set_pubkey must run before this.
    Asn1OctetStringPtr own = keyIdentifier(cert);
    addExtension(cert, NID_subject_key_identifier, own.get(), false);

    AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
    check(akid != nullptr, "authority key id");
    // For an issued certificate, the AKID copies the issuer's SKID extension when it has one;
    // otherwise the identifier is computed from the issuer's key. Without an issuer the
    // certificate is self-signed, and the AKID repeats its own SKID.
    if (issuerCert) {
        Asn1OctetStringPtr issuerId(static_cast<ASN1_OCTET_STRING*>(
            X509_get_ext_d2i(issuerCert, NID_subject_key_identifier, nullptr, nullptr)));
        akid->keyid = issuerId ? issuerId.release() : keyIdentifier(issuerCert).release();
    } else {
        akid->keyid = own.release();
    }
    check(akid->keyid != nullptr, "authority key id value");
    addExtension(cert, NID_authority_key_identifier, akid.get(), false);
}

void addUsage(X509* cert, const CertProfile& profile, EVP_PKEY* subjectKey) {
    BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    check(bc != nullptr, "basic constraints");
    // 0xFF is the DER encoding of TRUE. A negative pathLen leaves pathlen absent, which means no
    // limit, and pathLen is never encoded for a non-CA.
    bc->ca = profile.isCa ? 0xFF : 0;
    if (profile.isCa && profile.pathLen >= 0) {
        bc->pathlen = ASN1_INTEGER_new();
        check(bc->pathlen != nullptr && ASN1_INTEGER_set(bc->pathlen, profile.pathLen) == 1, "path length");
    }
    addExtension(cert, NID_basic_constraints, bc.get(), true);

    // keyUsage bit numbers from RFC 5280.
    constexpr int digitalSignature = 0, keyEncipherment = 2, keyCertSign = 5, cRLSign = 6;
    Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
    check(usage != nullptr, "key usage");
    std::vector<int> bits{digitalSignature};
    if (profile.isCa) {
        bits.push_back(keyCertSign);
        bits.push_back(cRLSign);
    } else if (EVP_PKEY_get_base_id(subjectKey) == EVP_PKEY_RSA) {
        bits.push_back(keyEncipherment);
    }
    for (int bit : bits) check(ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) == 1, "key usage bit");
    addExtension(cert, NID_key_usage, usage.get(), true);

    std::vector<int> purposes;
    // A non-CA server certificate gets both serverAuth and clientAuth. If no purpose is chosen
    // (for example a CA without ocspSigning), the extended key usage extension is left out
    // entirely.
    if (!profile.isCa && profile.serverAuth) {
        purposes.push_back(NID_server_auth);
        purposes.push_back(NID_client_auth);
    }
    if (profile.ocspSigning) purposes.push_back(NID_OCSP_sign);
    if (purposes.empty()) return;
    ExtendedKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
    check(eku != nullptr, "extended key usage");
    // OBJ_nid2obj returns built-in static objects, so the stack can hold them without owning
    // separate copies.
    for (int nid : purposes) check(sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) > 0, "EKU push");
    addExtension(cert, NID_ext_key_usage, eku.get(), false);
}

void addExtraExtension(X509* cert, const X509* issuerCert, const Extension& extra) {
    X509ExtensionPtr extension;
    // An empty der means the extension is described as configuration text, for example
    // "critical,CA:FALSE", and X509V3_EXT_nconf parses it and reads any critical prefix. The
    // context names the issuer certificate, or the certificate itself when it is self-signed, so
    // values that refer to the issuer can be resolved.
    if (extra.der.empty()) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, const_cast<X509*>(issuerCert ? issuerCert : cert), cert, nullptr, nullptr, 0);
        extension.reset(X509V3_EXT_nconf(nullptr, &context, extra.name.c_str(), extra.text.c_str()));
        check(extension != nullptr, "extension " + extra.name + " = " + extra.text);
    } else {
        // A 0 here lets the name be a short name, a long name or a dotted OID. The bytes in der
        // are then used verbatim as the extension value, and criticality comes from
        // extra.critical.
        const Asn1ObjectPtr object(OBJ_txt2obj(extra.name.c_str(), 0));
        check(object != nullptr, "extension name " + extra.name);
        const Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
        check(value && ASN1_OCTET_STRING_set(value.get(), extra.der.data(), static_cast<int>(extra.der.size())) == 1,
              "extension value " + extra.name);
        extension.reset(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), extra.critical ? 1 : 0, value.get()));
        check(extension != nullptr, "extension " + extra.name);
    }
    // This appends at the end and does not check for an existing copy, so the extension is added
    // even when the certificate already has the same type.
    check(X509_add_ext(cert, extension.get(), -1) == 1, "extension " + extra.name);
}

void omitExtension(X509* cert, const std::string& name) {
    const int nid = OBJ_txt2nid(name.c_str());
    check(nid != NID_undef, "extension name " + name);
    // Extensions are deleted one at a time until none with this NID remain, and each removed
    // extension is freed by its smart pointer. Because omitExtensions runs before extraExtensions,
    // a removed built-in extension can then be replaced by a custom one.
    for (int index; (index = X509_get_ext_by_NID(cert, nid, -1)) >= 0;)
        X509ExtensionPtr removed(X509_delete_ext(cert, index));
}

void signWithPss(X509* cert, EVP_PKEY* signer, const EVP_MD* md, const CertProfile& profile) {
    // The MGF1 mask digest defaults to the signing digest unless the profile names another one.
    const EVP_MD* maskMd = md;
    if (!profile.pssMaskDigest.empty()) {
        maskMd = EVP_get_digestbyname(profile.pssMaskDigest.c_str());
        check(maskMd != nullptr, "digest " + profile.pssMaskDigest);
    }
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;  // owned by the digest context
    check(context && EVP_DigestSignInit(context.get(), &keyContext, md, nullptr, signer) == 1, "PSS signing");
    check(EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(
                  keyContext, profile.pssSaltLength < 0 ? RSA_PSS_SALTLEN_DIGEST : profile.pssSaltLength) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, maskMd) > 0,
          "PSS parameters");
    // X509_sign_ctx writes the PSS AlgorithmIdentifier, including the salt and the mask digest,
    // from the digest context's settings.
    check(X509_sign_ctx(cert, context.get()) > 0, "PSS signature");
}

// Runs after signing, so only the outer signatureAlgorithm changes, while the signed TBS copy
// keeps the algorithm used for signing. The parameters keep a NULL type if they had one, and are
// otherwise left absent.
void replaceOuterAlgorithm(X509* cert, const std::string& name) {
    const X509_ALGOR* current = nullptr;
    X509_get0_signature(nullptr, &current, cert);
    int parameterType = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &parameterType, nullptr, current);
    Asn1ObjectPtr object(OBJ_txt2obj(name.c_str(), 0));
    check(object != nullptr, "algorithm " + name);
    check(X509_ALGOR_set0(const_cast<X509_ALGOR*>(current), object.get(),
                          parameterType == V_ASN1_NULL ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) == 1,
          "outer signature algorithm");
    // X509_ALGOR_set0 has taken ownership of the object, so it is released only once the check has
    // passed.
    object.release();
}

const char* nameAt(const std::map<KeyType, const char*>& names, KeyType type) {
    auto it = names.find(type);
    // Returns "?" for any key type missing from the table.
    return it == names.end() ? "?" : it->second;
}

}  // namespace

// ---------------------------------------------------------------- keys

const std::vector<KeyType>& allKeyTypes() {
    // The ten supported key types, in a fixed order that callers can iterate over, for example to
    // run one test per type.
    static const std::vector<KeyType> types{
        KeyType::Rsa1024,  KeyType::Rsa2048, KeyType::Rsa3072, KeyType::Rsa4096, KeyType::RsaPss2048,
        KeyType::Dsa2048,  KeyType::EcP256,  KeyType::EcP384,  KeyType::Ed25519, KeyType::Ed448,
    };
    return types;
}

const char* keyTypeName(KeyType type) {
    static const std::map<KeyType, const char*> names{
        {KeyType::Rsa1024, "Rsa1024"},       {KeyType::Rsa2048, "Rsa2048"},
        {KeyType::Rsa3072, "Rsa3072"},       {KeyType::Rsa4096, "Rsa4096"},
        {KeyType::RsaPss2048, "RsaPss2048"}, {KeyType::Dsa2048, "Dsa2048"},
        {KeyType::EcP256, "EcP256"},         {KeyType::EcP384, "EcP384"},
        {KeyType::Ed25519, "Ed25519"},       {KeyType::Ed448, "Ed448"},
    };
    return nameAt(names, type);
}

int keyTypeBits(KeyType type) {
    // These are nominal sizes taken from each type's name; the EdDSA entries are key lengths, not
    // security levels.
    switch (type) {
        case KeyType::Rsa1024: return 1024;
        case KeyType::Rsa2048: return 2048;
        case KeyType::Rsa3072: return 3072;
        case KeyType::Rsa4096: return 4096;
        case KeyType::RsaPss2048: return 2048;
        case KeyType::Dsa2048: return 2048;
        case KeyType::EcP256: return 256;
        case KeyType::EcP384: return 384;
        case KeyType::Ed25519: return 256;
        case KeyType::Ed448: return 456;
    }
    return 0;
}

EvpPkeyPtr makeKey(KeyType type) {
    switch (type) {
        case KeyType::Rsa1024: return generate("RSA", 1024, nullptr);
        case KeyType::Rsa2048: return generate("RSA", 2048, nullptr);
        case KeyType::Rsa3072: return generate("RSA", 3072, nullptr);
        case KeyType::Rsa4096: return generate("RSA", 4096, nullptr);
        case KeyType::RsaPss2048: return generate("RSA-PSS", 2048, nullptr);
        case KeyType::Dsa2048: return generateDsa();
        case KeyType::EcP256: return generate("EC", 0, "P-256");
        case KeyType::EcP384: return generate("EC", 0, "P-384");
        case KeyType::Ed25519: return generate("ED25519", 0, nullptr);
        case KeyType::Ed448: return generate("ED448", 0, nullptr);
    }
    // fail is [[noreturn]], so no return statement is needed after the switch for values outside
    // the enumeration.
    fail("unknown key type");
}

// Unlike sharedKey, makeRsaKey and makeEcKey skip the cache and generate a fresh key on every
// call.
EvpPkeyPtr makeRsaKey(int bits) { return generate("RSA", bits, nullptr); }

EvpPkeyPtr makeEcKey(const std::string& curve) { return generate("EC", 0, curve.c_str()); }

// The same type and slot always give the same key, which is generated on first use and kept for
// the life of the process. Different slots give independent keys of the same type. The mutex
// guards the map, and key generation happens under the lock.
EvpPkeyPtr sharedKey(KeyType type, int slot) {
    static std::mutex mutex;
    static std::map<std::pair<KeyType, int>, EvpPkeyPtr> cache;
    std::lock_guard<std::mutex> lock(mutex);
    EvpPkeyPtr& key = cache[{type, slot}];
    if (!key) key = makeKey(type);
    // The caller gets its own reference, so freeing it never frees the cached key.
    return newReference(key.get());
}

// ---------------------------------------------------------------- names

DistinguishedName dn(const std::vector<std::pair<std::string, std::string>>& attributes) {
    // Each pair becomes its own single-attribute RDN, in the order given; for example, C, O and CN
    // give three RDNs.
    DistinguishedName name;
    for (const auto& [type, value] : attributes) name.push_back({Attribute{type, value}});
    return name;
}

X509NamePtr makeName(const DistinguishedName& name) {
    X509NamePtr result(X509_NAME_new());
    check(result != nullptr, "name");
    // An RDN with no attributes adds nothing to the name.
    for (const Rdn& rdn : name) {
        bool first = true;
        for (const Attribute& attribute : rdn) {
            // set 0 starts a new RDN; -1 joins the last one (a multi-valued RDN).
            const int set = first ? 0 : -1;
            // The location -1 appends at the end of the name, so attributes appear in the same
            // order as in the DistinguishedName.
            check(X509_NAME_add_entry_by_txt(
                      result.get(), attribute.type.c_str(), attribute.stringType,
                      reinterpret_cast<const unsigned char*>(attribute.value.data()),
                      static_cast<int>(attribute.value.size()), -1, set) == 1,
                  "name attribute " + attribute.type);
            first = false;
        }
    }
    return result;
}

// ---------------------------------------------------------------- serial and times

Serial Serial::of(std::uint64_t value) {
    // Writes the value big-endian and skips leading zero bytes. For example, 0x1000 gives {0x10,
    // 0x00}, and 0 gives an empty magnitude, which BN_bin2bn later reads as zero.
    Serial serial;
    serial.magnitude.clear();
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(value >> shift);
        if (byte != 0 || !serial.magnitude.empty()) serial.magnitude.push_back(byte);
    }
    return serial;
}

Serial Serial::bytes(std::vector<unsigned char> magnitude, bool negative) {
    Serial serial;
    serial.magnitude = std::move(magnitude);
    serial.negative = negative;
    return serial;
}

CertTime CertTime::fromNow(long offsetSeconds) {
    CertTime t;
    t.kind = Kind::FromNow;
    t.offsetSeconds = offsetSeconds;
    return t;
}

CertTime CertTime::fromNowDays(long days, long extraSeconds) {
    // "Now" is read when makeTime runs, not when this object is built, so a profile that is reused
    // later moves forward with the clock.
    CertTime t = fromNow(extraSeconds);
    t.offsetDays = static_cast<int>(days);
    return t;
}

CertTime CertTime::at(std::time_t instant) {
    CertTime t;
    t.kind = Kind::At;
    t.instant = instant;
    return t;
}

CertTime CertTime::utcTime(std::string text) {
    CertTime t;
    t.kind = Kind::UtcText;
    t.text = std::move(text);
    return t;
}

CertTime CertTime::generalizedTime(std::string text) {
    CertTime t;
    t.kind = Kind::GeneralizedText;
    t.text = std::move(text);
    return t;
}

Asn1TimePtr makeTime(const CertTime& time) {
    switch (time.kind) {
        case CertTime::Kind::FromNow: {
            // ASN1_TIME_adj picks UTCTime for years 1950 to 2049 and GeneralizedTime otherwise.
            Asn1TimePtr t(ASN1_TIME_adj(nullptr, std::time(nullptr), time.offsetDays, time.offsetSeconds));
            check(t != nullptr, "relative time");
            return t;
        }
        case CertTime::Kind::At: {
            Asn1TimePtr t(ASN1_TIME_set(nullptr, time.instant));
            check(t != nullptr, "time");
            return t;
        }
        case CertTime::Kind::UtcText:
        case CertTime::Kind::GeneralizedText: {
            const int type =
                time.kind == CertTime::Kind::UtcText ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
            // The text is copied into a string of the chosen type exactly as given, so tests can
            // build malformed or out-of-range times.
            Asn1TimePtr t(ASN1_STRING_type_new(type));
            check(t != nullptr &&
                      ASN1_STRING_set(t.get(), time.text.data(), static_cast<int>(time.text.size())) == 1,
                  "time text");
            return t;
        }
    }
    fail("unknown time kind");
}

// ---------------------------------------------------------------- alternative names

San San::dns(std::string name) { return San{SanType::Dns, std::move(name), {}, {}}; }
// Each San factory fills the value string, except dirNameOf, which fills the name; otherName puts
// its OID in the third field and its UTF-8 value in the second.
San San::uri(std::string uri) { return San{SanType::Uri, std::move(uri), {}, {}}; }
San San::email(std::string address) { return San{SanType::Email, std::move(address), {}, {}}; }
San San::ip(std::string address) { return San{SanType::Ip, std::move(address), {}, {}}; }
San San::dirNameOf(DistinguishedName name) { return San{SanType::DirName, {}, {}, std::move(name)}; }
San San::otherName(std::string oid, std::string utf8Value) {
    return San{SanType::OtherName, std::move(utf8Value), std::move(oid), {}};
}
San San::rid(std::string oid) { return San{SanType::Rid, std::move(oid), {}, {}}; }

Extension Extension::config(std::string name, std::string text) {
    // A config extension takes its criticality from its text, so the flag is false here.
    return Extension{std::move(name), std::move(text), {}, false};
}
Extension Extension::raw(std::string name, std::vector<unsigned char> der, bool critical) {
    return Extension{std::move(name), {}, std::move(der), critical};
}

// ---------------------------------------------------------------- certificates

X509Ptr makeCertificate(const CertProfile& profile, EVP_PKEY* subjectKey, const X509* issuerCert,
                        EVP_PKEY* issuerKey) {
    // An issuer certificate must come with its key. A null issuer key means the certificate is
    // signed with the subject key, making it self-signed.
    check(subjectKey != nullptr, "no subject key");
    check(issuerCert == nullptr || issuerKey != nullptr, "issuer certificate without issuer key");
    // Clears any earlier OpenSSL errors so that a failure reports an error from this build.
    ERR_clear_error();

    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), profile.v3 ? X509_VERSION_3 : X509_VERSION_1) == 1, "version");

    BignumPtr serial(BN_bin2bn(profile.serial.magnitude.data(),
                               static_cast<int>(profile.serial.magnitude.size()), nullptr));
    check(serial != nullptr, "serial");
    BN_set_negative(serial.get(), profile.serial.negative ? 1 : 0);
    Asn1IntegerPtr serialInteger(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    check(serialInteger != nullptr && X509_set_serialNumber(cert.get(), serialInteger.get()) == 1,
          "serial number");

    X509NamePtr subject = makeName(profile.subject);
    check(X509_set_subject_name(cert.get(), subject.get()) == 1, "subject");
    // An explicit issuer name wins. If none is given and issuerFromSigner is false, an empty name
    // is used. Otherwise the name is copied from the issuer's subject, or from this certificate's
    // own subject when there is no issuer.
    if (!profile.issuer.empty() || !profile.issuerFromSigner) {
        X509NamePtr issuer = makeName(profile.issuer);
        check(X509_set_issuer_name(cert.get(), issuer.get()) == 1, "issuer");
    } else {
        const X509_NAME* issuer = issuerCert ? X509_get_subject_name(issuerCert) : subject.get();
        check(X509_set_issuer_name(cert.get(), issuer) == 1, "issuer");
    }

    Asn1TimePtr notBefore = makeTime(profile.notBefore);
    Asn1TimePtr notAfter = makeTime(profile.notAfter);
    check(X509_set1_notBefore(cert.get(), notBefore.get()) == 1, "notBefore");
    check(X509_set1_notAfter(cert.get(), notAfter.get()) == 1, "notAfter");
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");

    // A version 1 certificate gets no extensions at all; even omitExtensions and extraExtensions
    // are ignored.
    if (profile.v3) {
        addUsage(cert.get(), profile, subjectKey);
        if (profile.keyIdentifiers) addKeyIdentifiers(cert.get(), issuerCert);
        if (!profile.sans.empty()) addSubjectAltNames(cert.get(), profile.sans, profile.sansCritical);
        if (!profile.ocspUrls.empty() || !profile.caIssuerUrls.empty()) addAuthorityInfoAccess(cert.get(), profile);
        if (!profile.crlDistributionPoints.empty())
            addCrlDistributionPoints(cert.get(), profile.crlDistributionPoints, NID_crl_distribution_points);
        if (!profile.freshestCrl.empty()) addCrlDistributionPoints(cert.get(), profile.freshestCrl, NID_freshest_crl);
        if (profile.mustStaple) addMustStaple(cert.get());
        if (!profile.permittedDnsSubtrees.empty() || !profile.excludedDnsSubtrees.empty())
            addNameConstraints(cert.get(), profile);
        for (const std::string& name : profile.omitExtensions) omitExtension(cert.get(), name);
        for (const Extension& extra : profile.extraExtensions) addExtraExtension(cert.get(), issuerCert, extra);
    }

    EVP_PKEY* signer = issuerKey ? issuerKey : subjectKey;
    const EVP_MD* md = nullptr;
    const int signerType = EVP_PKEY_get_base_id(signer);
    // EdDSA signs without a separate digest, so md stays null and profile.digest is not looked up.
    if (signerType != EVP_PKEY_ED25519 && signerType != EVP_PKEY_ED448) {
        md = EVP_get_digestbyname(profile.digest.c_str());
        check(md != nullptr, "digest " + profile.digest);
    }
    if (profile.rsaPss)
        signWithPss(cert.get(), signer, md, profile);
    else
        check(X509_sign(cert.get(), signer, md) > 0, "sign");
    if (!profile.outerSignatureAlgorithm.empty()) replaceOuterAlgorithm(cert.get(), profile.outerSignatureAlgorithm);

    // Hand back the certificate as a peer would send it: parsed from its DER,
    // so no value cached while building can be stale.
    return fromDer(toDer(cert.get()));
}

Issued issue(const CertProfile& profile, KeyType keyType, const Issued* issuer, int keySlot) {
    Issued result;
    // The key is taken from the shared cache, so issuing twice with the same key type and slot
    // reuses the same key pair.
    result.key = sharedKey(keyType, keySlot);
    result.cert = makeCertificate(profile, result.key.get(), issuer ? issuer->cert.get() : nullptr,
                                  issuer ? issuer->key.get() : nullptr);
    return result;
}

// ---------------------------------------------------------------- a whole PKI

const Issued& TestPki::leafIssuer() const {
    // The leaf's issuer is the last, most deeply nested intermediate, or the root when there are
    // none.
    return intermediates.empty() ? root : intermediates.back();
}

std::vector<const X509*> TestPki::servedChain() const {
    // The chain runs from the leaf upward, each certificate followed by its issuer, and the root
    // is left out. For example, with two intermediates it is leaf, intermediate 2, intermediate 1.
    std::vector<const X509*> chain{leaf.cert.get()};
    for (auto it = intermediates.rbegin(); it != intermediates.rend(); ++it) chain.push_back(it->cert.get());
    return chain;
}

PkiFiles TestPki::writeFiles(const std::string& directory) const {
    PkiFiles files;
    // The directory must already exist; writeFile throws if a file cannot be written.
    const std::string base = directory + "/";
    files.root = base + "root.pem";
    files.intermediates = base + "intermediates.pem";
    files.leafCert = base + "leaf.pem";
    files.leafKey = base + "leaf.key";
    files.chain = base + "chain.pem";
    files.leafIssuerCert = base + "issuer.pem";
    files.leafIssuerKey = base + "issuer.key";

    writeCertPem(files.root, root.cert.get());
    std::vector<const X509*> chain = servedChain();
    // The intermediates file is the served chain without its first entry, the leaf.
    writeChainPem(files.intermediates, std::vector<const X509*>(chain.begin() + 1, chain.end()));
    writeCertPem(files.leafCert, leaf.cert.get());
    writeKeyPem(files.leafKey, leaf.key.get());
    writeChainPem(files.chain, chain);
    writeCertPem(files.leafIssuerCert, leafIssuer().cert.get());
    writeKeyPem(files.leafIssuerKey, leafIssuer().key.get());
    // OCSP files are written, and their paths set, only when the PKI has a responder.
    if (ocspResponder.cert) {
        files.ocspCert = base + "ocsp.pem";
        files.ocspKey = base + "ocsp.key";
        writeCertPem(files.ocspCert, ocspResponder.cert.get());
        writeKeyPem(files.ocspKey, ocspResponder.key.get());
    }
    return files;
}

TestPki makeTestPki(const PkiProfile& profile) {
    const auto named = [](const std::string& commonName) {
        return dn({{"C", "US"}, {"O", "Velkor Test"}, {"CN", commonName}});
    };
    TestPki pki;

    CertProfile root;
    root.subject = named("Velkor Test Root");
    root.serial = Serial::of(1);
    // The root is backdated by one day, so tests are not affected by a small clock difference, and
    // it stays valid for 3650 days.
    root.notBefore = CertTime::fromNowDays(-1);
    root.notAfter = CertTime::fromNowDays(3650);
    root.isCa = true;
    pki.root = issue(root, profile.rootKey, nullptr, 0);

    for (int i = 0; i < profile.intermediates; ++i) {
        // Each intermediate copies the root profile, so it is also a CA with the same validity
        // period; only the subject, serial, CRL points and OCSP URLs are changed.
        CertProfile intermediate = root;
        intermediate.subject = named("Velkor Test Intermediate " + std::to_string(i + 1));
        intermediate.serial = Serial::of(0x100 + static_cast<std::uint64_t>(i));
        intermediate.crlDistributionPoints = profile.intermediateCrlDistributionPoints;
        intermediate.ocspUrls = profile.intermediateOcspUrls;
        // signer refers into the vector, but it is used only inside issue, which returns before
        // push_back can reallocate.
        const Issued& signer = pki.intermediates.empty() ? pki.root : pki.intermediates.back();
        // Key slots 1 + i give each intermediate its own key, separate from the root's slot 0.
        pki.intermediates.push_back(issue(intermediate, profile.intermediateKey, &signer, 1 + i));
    }

    CertProfile leaf;
    leaf.subject = named(profile.leafCommonName);
    leaf.serial = Serial::of(0x1000);
    leaf.notBefore = profile.leafNotBefore;
    leaf.notAfter = profile.leafNotAfter;
    leaf.sans = profile.leafSans;
    leaf.ocspUrls = profile.leafOcspUrls;
    leaf.caIssuerUrls = profile.leafCaIssuerUrls;
    leaf.crlDistributionPoints = profile.leafCrlDistributionPoints;
    leaf.freshestCrl = profile.leafFreshestCrl;
    leaf.mustStaple = profile.leafMustStaple;
    pki.leaf = issue(leaf, profile.leafKey, &pki.leafIssuer(), 100);

    if (profile.ocspResponder) {
        CertProfile responder;
        responder.subject = named("Velkor Test OCSP Responder");
        responder.serial = Serial::of(0x2000);
        responder.notBefore = CertTime::fromNowDays(-1);
        responder.notAfter = CertTime::fromNowDays(365);
        responder.serverAuth = false;
        responder.ocspSigning = true;
        // The responder uses the leaf's key type with slot 200, so its key differs from the leaf's
        // key in slot 100, and it is signed by the same issuer as the leaf.
        pki.ocspResponder = issue(responder, profile.leafKey, &pki.leafIssuer(), 200);
    }
    return pki;
}

// ---------------------------------------------------------------- CRLs

namespace {


std::string bioText(BIO* bio);  // below

// Builds the same INTEGER from a Serial that makeCertificate builds, so a CRL entry can match a
// certificate's serial exactly, including a negative one.
Asn1IntegerPtr serialInteger(const Serial& serial) {
    BignumPtr number(BN_bin2bn(serial.magnitude.data(), static_cast<int>(serial.magnitude.size()), nullptr));
    check(number != nullptr, "CRL serial");
    BN_set_negative(number.get(), serial.negative ? 1 : 0);
    Asn1IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
    check(integer != nullptr, "CRL serial");
    return integer;
}

void addRevoked(X509_CRL* crl, const Asn1IntegerPtr& serial, const ASN1_TIME* when, int reason) {
    X509RevokedPtr revoked(X509_REVOKED_new());
    check(revoked && X509_REVOKED_set_serialNumber(revoked.get(), serial.get()) == 1 &&
              X509_REVOKED_set_revocationDate(revoked.get(), const_cast<ASN1_TIME*>(when)) == 1,
          "CRL entry");
    // A negative reason leaves out the reasonCode extension for this entry.
    if (reason >= 0) {
        const Asn1EnumeratedPtr code(ASN1_ENUMERATED_new());
        check(code && ASN1_ENUMERATED_set(code.get(), reason) == 1 &&
                  X509_REVOKED_add1_ext_i2d(revoked.get(), NID_crl_reason, code.get(), 0, 0) == 1,
              "CRL entry reason");
    }
    // After a successful add the CRL owns the entry, so it is released only after the check.
    check(X509_CRL_add0_revoked(crl, revoked.get()) == 1, "CRL entry");
    revoked.release();
}

}  // namespace

std::string makeCrl(const CrlProfile& profile, const X509* signerCert, EVP_PKEY* signerKey) {
    X509CrlPtr crl(X509_CRL_new());
    check(crl && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1, "CRL");
    // An empty profile issuer copies the signer's subject, so signerCert must be non-null in that
    // case.
    if (profile.issuer.empty()) {
        check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(signerCert)) == 1, "CRL issuer");
    } else {
        const X509NamePtr issuer = makeName(profile.issuer);
        check(X509_CRL_set_issuer_name(crl.get(), issuer.get()) == 1, "CRL issuer");
    }
    const Asn1TimePtr thisUpdate = makeTime(profile.thisUpdate);
    check(X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) == 1, "thisUpdate");
    if (profile.hasNextUpdate) {
        const Asn1TimePtr nextUpdate = makeTime(profile.nextUpdate);
        check(X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) == 1, "nextUpdate");
    }
    for (const CrlEntry& entry : profile.entries) {
        const Asn1TimePtr when = makeTime(entry.revokedAt);
        addRevoked(crl.get(), serialInteger(entry.serial), when.get(), entry.reason);
    }
    // Filler entries make the CRL bigger. Their serials start at 0x10000000 (for example, entry 2
    // gets 0x10000002), they are dated three days ago, and they carry no reason.
    if (profile.fillerEntries > 0) {
        const Asn1TimePtr when = makeTime(CertTime::fromNowDays(-3));
        for (std::size_t i = 0; i < profile.fillerEntries; ++i)
            addRevoked(crl.get(), serialInteger(Serial::of(0x10000000u + i)), when.get(), -1);
    }

    // A CRL number is always added, as a non-critical extension.
    const Asn1IntegerPtr number(ASN1_INTEGER_new());
    check(number && ASN1_INTEGER_set(number.get(), profile.number) == 1 &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1,
          "CRL number");
    if (profile.delta) {
        const Asn1IntegerPtr base(ASN1_INTEGER_new());
        // The delta CRL indicator is marked critical and points to the base CRL number.
        check(base && ASN1_INTEGER_set(base.get(), profile.baseNumber) == 1 &&
                  X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0) == 1,
              "delta CRL indicator");
    }
    if (!profile.freshestCrl.empty()) {
        const CrlDistPointsPtr points = distributionPoints(profile.freshestCrl);
        check(X509_CRL_add1_ext_i2d(crl.get(), NID_freshest_crl, points.get(), 0, 0) == 1, "freshest CRL");
    }
    // keyIdentifier throws rather than returning null, so the AKID is added whenever a signer
    // certificate is given. The identifier is computed from the signer's key, not copied from its
    // SKID extension.
    if (const Asn1OctetStringPtr keyId = signerCert ? keyIdentifier(signerCert) : nullptr) {
        const AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
        check(akid != nullptr, "CRL key identifier");
        akid->keyid = ASN1_OCTET_STRING_dup(keyId.get());
        check(X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, akid.get(), 0, 0) == 1,
              "CRL key identifier");
    }
    if (profile.idp) {
        IssuingDistPointPtr idp(ISSUING_DIST_POINT_new());
        check(idp != nullptr, "issuing distribution point");
        if (!profile.idp->fullNameUris.empty()) {
            idp->distpoint = DIST_POINT_NAME_new();
            idp->distpoint->type = 0;
            idp->distpoint->name.fullname = GENERAL_NAMES_new();
            for (const std::string& uri : profile.idp->fullNameUris) {
                GeneralNamePtr name = makeGeneralName(San::uri(uri));
                check(sk_GENERAL_NAME_push(idp->distpoint->name.fullname, name.get()) > 0, "IDP URI");
                name.release();
            }
        }
        idp->onlyuser = profile.idp->onlyUserCerts ? 0xFF : 0;
        idp->onlyCA = profile.idp->onlyCaCerts ? 0xFF : 0;
        idp->indirectCRL = profile.idp->indirect ? 0xFF : 0;
        // The issuing distribution point extension is marked critical; each flag is encoded as DER
        // TRUE (0xFF) or FALSE.
        check(X509_CRL_add1_ext_i2d(crl.get(), NID_issuing_distribution_point, idp.get(), 1, 0) == 1,
              "issuing distribution point");
    }
    // Sorts the revoked entries by serial. This must happen before signing, because the signature
    // covers the order of the entries.
    X509_CRL_sort(crl.get());

    const EVP_MD* md = nullptr;
    const int signerType = EVP_PKEY_get_base_id(signerKey);
    // The digest is fixed at SHA-256, except for EdDSA signers, which take none.
    if (signerType != EVP_PKEY_ED25519 && signerType != EVP_PKEY_ED448) md = EVP_sha256();
    check(X509_CRL_sign(crl.get(), signerKey, md) > 0, "CRL signature");
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    // The buffer from i2d is taken into ownership before the check, so it is freed even when
    // encoding fails.
    const OpenSslBytesPtr own(der);
    check(length > 0, "CRL encoding");
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

std::string crlToPem(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // Parses the DER back into a CRL structure so it can be written as a PEM block.
    const X509CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
    check(crl != nullptr, "CRL to PEM");
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509_CRL(bio.get(), crl.get()) == 1, "CRL to PEM");
    return bioText(bio.get());
}

// ---------------------------------------------------------------- encodings and files

std::vector<unsigned char> toDer(const X509* cert) {
    unsigned char* raw = nullptr;
    // i2d_X509 allocates the output buffer; owned frees it once the bytes have been copied into
    // the vector.
    const int length = i2d_X509(cert, &raw);
    check(length > 0, "DER encoding");
    OpenSslBytesPtr owned(raw);
    return std::vector<unsigned char>(raw, raw + length);
}

X509Ptr fromDer(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    check(cert != nullptr, "DER decoding");
    return cert;
}

namespace {
std::string bioText(BIO* bio) {
    char* data = nullptr;
    // Returns the whole contents of the memory BIO, or an empty string when nothing was written.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
}  // namespace

std::string toPem(const X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
    return bioText(bio.get());
}

X509Ptr fromPem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "PEM buffer");
    // Only the first certificate in the text is read; anything after it is ignored.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "PEM decoding");
    return cert;
}

std::string toDerString(const X509* cert) {
    const std::vector<unsigned char> der = toDer(cert);
    return std::string(der.begin(), der.end());
}

std::string toPkcs7(const std::vector<const X509*>& certs, bool pem) {
    // Builds a signed-data structure with no signers and no content, used only to carry
    // certificates; this is the usual form of a certificate bundle.
    const std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>> bundle(PKCS7_new());
    check(bundle && PKCS7_set_type(bundle.get(), NID_pkcs7_signed) == 1 &&
              PKCS7_content_new(bundle.get(), NID_pkcs7_data) == 1,
          "PKCS#7 bundle");
    for (const X509* cert : certs)
        check(PKCS7_add_certificate(bundle.get(), const_cast<X509*>(cert)) == 1, "PKCS#7 certificate");
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "PKCS#7 buffer");
    // Both writers return 1 on success. pem selects the text armour, and false gives raw DER in
    // the returned string.
    const int written = pem ? PEM_write_bio_PKCS7(bio.get(), bundle.get()) : i2d_PKCS7_bio(bio.get(), bundle.get());
    check(written == 1, "PKCS#7 encoding");
    return bioText(bio.get());
}

std::string sha256Hex(const X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest hashes the certificate's full DER encoding, so the result matches the usual
    // SHA-256 fingerprint.
    check(X509_digest(cert, EVP_sha256(), digest, &length) == 1, "SHA-256 fingerprint");
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two lowercase hex digits, for example 0xA7 gives "a7", so the result
        // has 64 characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string keyToPem(const EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, in PKCS#8 PEM form.
    check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
    return bioText(bio.get());
}

// u8path reads the string as UTF-8, so paths with non-ASCII names work on Windows too.
std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::u8path(utf8); }

void writeFile(const std::string& path, const std::string& content) {
    // Binary mode stops newline translation, and trunc replaces any existing file.
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out << content;
    // Closing first flushes the stream, so a write error during the flush is caught by the check
    // that follows.
    out.close();
    if (!out) throw std::runtime_error("test certificate factory: cannot write " + path);
}

void writeCertPem(const std::string& path, const X509* cert) { writeFile(path, toPem(cert)); }

void writeKeyPem(const std::string& path, const EVP_PKEY* key) { writeFile(path, keyToPem(key)); }

void writeChainPem(const std::string& path, const std::vector<const X509*>& certs) {
    std::string content;
    for (const X509* cert : certs) content += toPem(cert);
    writeFile(path, content);
}

#ifdef _WIN32
// Windows has no mkdtemp: a random name, created only when it is new.
TempDir::TempDir() {
    // Makes up to 100 tries. create_directory returns false when the name already exists, so a
    // directory is only ever claimed when it is newly created.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) throw std::runtime_error("cannot find the temporary directory");
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("velkor-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, error)) {
            m_path = candidate.generic_u8string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}
#else
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, otherwise /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velkor-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700, so pattern
    // holds the final path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    m_path = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ignored;
    // Removes the directory and everything in it, ignoring errors, so a destructor never throws.
    std::filesystem::remove_all(fsPath(m_path), ignored);
}

// Joins the name with a forward slash, without checking that the file exists.
std::string TempDir::file(const std::string& name) const { return m_path + "/" + name; }

}  // namespace testpki
