#pragma once

// Test certificates, made in process at test time; nothing is committed.
//
// A certificate is described by a CertProfile and made by makeCertificate():
//
//     testpki::CertProfile profile;
//     profile.subject = testpki::dn({{"C", "US"}, {"O", "Acme"}, {"CN", "leaf.test"}});
//     profile.sans = {testpki::San::dns("leaf.test"), testpki::San::ip("127.0.0.1")};
//     profile.ocspUrls = {"http://127.0.0.1:8888/"};
//     EvpPkeyPtr key = testpki::sharedKey(testpki::KeyType::EcP256);
//     X509Ptr leaf = testpki::makeCertificate(profile, key.get(), caCert, caKey);
//
// A whole chain (root -> N intermediates -> leaf) comes from makeTestPki(), and
// writeFiles() puts it into a directory as PEM for test servers:
//
//     testpki::TempDir dir;
//     testpki::TestPki pki = testpki::makeTestPki({});   // EC P-256, one intermediate
//     testpki::PkiFiles files = pki.writeFiles(dir.path());
//     // files.leafCert, files.leafKey, files.chain (leaf + intermediates), files.root
//
// Given its inputs (profile, keys, and the clock for relative times) the to-be-signed
// part of a certificate is deterministic; RSA PKCS#1 and Ed25519/Ed448 signatures
// are too, ECDSA, DSA and RSA-PSS signatures are not. Keys are random; sharedKey()
// caches one key per (type, slot) for the whole test process because RSA and DSA
// generation is slow (first RSA 4096 about 2 s). Every function throws
// std::runtime_error when OpenSSL refuses a step.

#include <cstdint>
#include <ctime>
#include <optional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>

#include "velkor/openssl_handles.h"

namespace testpki {

// ---------------------------------------------------------------- keys

enum class KeyType {
    Rsa1024,
    Rsa2048,
    Rsa3072,
    Rsa4096,
    RsaPss2048,  // RSASSA-PSS key (id-RSASSA-PSS), 2048 bits
    Dsa2048,     // 2048-bit p, 256-bit q
    EcP256,
    EcP384,
    Ed25519,
    Ed448,
};

/// Every key type, for table-driven tests.
const std::vector<KeyType>& allKeyTypes();
/// Short readable name ("Rsa2048", "EcP256", ...), usable as a gtest parameter name.
const char* keyTypeName(KeyType type);
/// The bit count EVP_PKEY_get_bits reports for a key of this type.
int keyTypeBits(KeyType type);

/// A freshly generated key.
EvpPkeyPtr makeKey(KeyType type);
/// A key cached for the whole process (a new reference to it). Different slots give
/// different keys of the same type, e.g. for "signed by the wrong key" cases.
/// Thread safe.
EvpPkeyPtr sharedKey(KeyType type, int slot = 0);
/// A fresh RSA key of any modulus size, 2052 bits included.
EvpPkeyPtr makeRsaKey(int bits);
/// A fresh EC key on a named curve ("P-192", "P-521", "secp256k1", "brainpoolP256r1").
EvpPkeyPtr makeEcKey(const std::string& curve);

// ---------------------------------------------------------------- names

/// One attribute of a distinguished name. `type` is a short name ("CN", "O",
/// "emailAddress") or a dotted OID. `value` is taken as raw bytes: with the
/// default MBSTRING_UTF8 it must be UTF-8 (control characters are fine) and is
/// stored as the type's usual string type; any V_ASN1_* string type instead
/// stores the bytes unchanged with that type.
struct Attribute {
    std::string type;
    std::string value;
    int stringType = MBSTRING_UTF8;
};
/// A relative distinguished name; more than one attribute makes it multi-valued.
using Rdn = std::vector<Attribute>;
/// RDNs in encoding order, most general first (C, O, ..., CN). Empty = empty name.
using DistinguishedName = std::vector<Rdn>;

/// A name with one single-valued RDN per pair, in the given (encoding) order.
DistinguishedName dn(const std::vector<std::pair<std::string, std::string>>& attributes);
/// The same as an X509_NAME.
X509NamePtr makeName(const DistinguishedName& name);

// ---------------------------------------------------------------- serial

/// A serial number as a big-endian magnitude and a sign. An empty magnitude is 0.
struct Serial {
    std::vector<unsigned char> magnitude{0x01};
    bool negative = false;

    static Serial of(std::uint64_t value);
    static Serial bytes(std::vector<unsigned char> magnitude, bool negative = false);
};

// ---------------------------------------------------------------- times

/// notBefore / notAfter. fromNow() uses the clock at makeCertificate() time and
/// picks UTCTime for 1950..2049 and GeneralizedTime otherwise (as RFC 5280 asks);
/// at() does the same for a fixed instant. utcTime() and generalizedTime() store
/// the given text verbatim with that ASN.1 type, unchecked, so they can also carry
/// zone offsets ("250612093014+0200") or malformed values. The certificate is
/// returned decoded from its DER, and the decoder refuses a UTCTime shorter than
/// 13 or a GeneralizedTime shorter than 15 characters: makeCertificate() throws
/// then (makeTime() alone does not).
struct CertTime {
    enum class Kind { FromNow, At, UtcText, GeneralizedText };
    Kind kind = Kind::FromNow;
    long offsetSeconds = 0;  // FromNow
    int offsetDays = 0;      // FromNow, kept apart: long has 32 bits on Windows
    std::time_t instant = 0;  // At
    std::string text;         // UtcText, GeneralizedText

    static CertTime fromNow(long offsetSeconds);
    static CertTime fromNowDays(long days, long extraSeconds = 0);
    static CertTime at(std::time_t instant);
    static CertTime utcTime(std::string text);
    static CertTime generalizedTime(std::string text);
};

/// The ASN1_TIME a CertTime stands for (relative times use the clock now).
Asn1TimePtr makeTime(const CertTime& time);

// ---------------------------------------------------------------- alternative names

enum class SanType { Dns, Uri, Email, Ip, DirName, OtherName, Rid };

/// One subject alternative name entry. Dns/Uri/Email values are stored as raw
/// IA5String bytes (quotes, backslashes and non-ASCII bytes pass through). Ip is
/// a textual IPv4/IPv6 address. OtherName is `oid` with a UTF8String `value`.
/// Rid is a dotted OID in `value`. DirName uses `dirName`.
struct San {
    SanType type = SanType::Dns;
    std::string value;
    std::string oid;
    DistinguishedName dirName;

    static San dns(std::string name);
    static San uri(std::string uri);
    static San email(std::string address);
    static San ip(std::string address);
    static San dirNameOf(DistinguishedName name);
    static San otherName(std::string oid, std::string utf8Value);
    static San rid(std::string oid);
};

// ---------------------------------------------------------------- extensions

/// An extension beyond those a CertProfile's fields make: written in the TLS
/// library's configuration syntax (as `openssl x509 -extfile` takes it,
/// "critical,permitted;DNS:example.test"), or as raw DER for what that syntax
/// cannot say (malformed values).
struct Extension {
    std::string name;                // a short name ("nameConstraints") or a dotted OID
    std::string text;                // configuration text; used when `der` is empty
    std::vector<unsigned char> der;  // the extension value's contents
    bool critical = false;           // for `der`; the text says "critical," itself

    static Extension config(std::string name, std::string text);
    static Extension raw(std::string name, std::vector<unsigned char> der, bool critical = false);
};

// ---------------------------------------------------------------- certificates

/// Everything a test certificate is made of. Defaults give a v3 TLS server
/// (leaf) certificate valid from one hour ago for 30 days, serial 1, SHA-256.
struct CertProfile {
    DistinguishedName subject = dn({{"CN", "localhost"}});
    /// Issuer name written into the certificate. Empty list + issuerFromSigner:
    /// the issuer certificate's subject (or, self-signed, the own subject).
    DistinguishedName issuer;
    bool issuerFromSigner = true;

    Serial serial;
    CertTime notBefore = CertTime::fromNow(-3600);
    CertTime notAfter = CertTime::fromNowDays(30);

    /// Digest of the signature ("SHA256", "SHA384", "SHA1", ...). Ignored for
    /// Ed25519/Ed448 signing keys, which take none.
    std::string digest = "SHA256";

    /// Empty: no subjectAltName extension.
    std::vector<San> sans;
    /// Authority information access: OCSP responder URIs and CA issuer URIs, in
    /// this order (all OCSP entries first). Both empty: no AIA extension.
    std::vector<std::string> ocspUrls;
    std::vector<std::string> caIssuerUrls;
    /// CRL distribution points: one distribution point per inner list, each
    /// holding these URIs as its full name. Empty: no extension.
    std::vector<std::vector<std::string>> crlDistributionPoints;
    /// The freshest CRL extension (where the delta CRLs are), in the same form.
    std::vector<std::vector<std::string>> freshestCrl;
    /// The TLS feature extension with status_request (OCSP Must-Staple).
    bool mustStaple = false;
    /// A critical nameConstraints extension with these DNS subtrees
    /// ("example.org"); both empty: no extension.
    std::vector<std::string> permittedDnsSubtrees;
    std::vector<std::string> excludedDnsSubtrees;

    /// CA: basicConstraints critical CA:TRUE (with pathLen when >= 0) and
    /// keyUsage critical keyCertSign, cRLSign, digitalSignature.
    /// Not CA: basicConstraints critical CA:FALSE, keyUsage critical
    /// digitalSignature (+ keyEncipherment for RSA keys), and the
    /// serverAuth/clientAuth extended key usage when serverAuth is set.
    bool isCa = false;
    int pathLen = -1;
    bool serverAuth = true;
    /// Adds the id-kp-OCSPSigning extended key usage (delegated OCSP responder).
    bool ocspSigning = false;
    /// subjectKeyIdentifier, and authorityKeyIdentifier from the signer.
    bool keyIdentifiers = true;
    /// false: a v1 certificate with no extensions at all (the lists above are ignored).
    bool v3 = true;

    /// The subjectAltName extension marked critical.
    bool sansCritical = false;
    /// Extensions the fields above add that are left out, by short name
    /// ("basicConstraints", "keyUsage", "extendedKeyUsage", "subjectKeyIdentifier",
    /// "authorityKeyIdentifier", ...).
    std::vector<std::string> omitExtensions;
    /// Added after all the others, in this order (the same kind twice, too).
    std::vector<Extension> extraExtensions;

    /// RSASSA-PSS signatures from an RSA (rsaEncryption) signing key, with MGF1
    /// over `pssMaskDigest` (empty: `digest`) and a salt of `pssSaltLength`
    /// octets (-1: the digest's length).
    bool rsaPss = false;
    std::string pssMaskDigest;
    int pssSaltLength = -1;
    /// The signature algorithm written outside the signed part, replacing the
    /// signer's (its parameters kept): a name or dotted OID; empty for the same.
    std::string outerSignatureAlgorithm;
};

/// Makes and signs a certificate for `subjectKey`. With issuerCert == nullptr the
/// certificate is self-signed (issuerKey may then be null: subjectKey signs).
X509Ptr makeCertificate(const CertProfile& profile, EVP_PKEY* subjectKey,
                        const X509* issuerCert = nullptr, EVP_PKEY* issuerKey = nullptr);

/// A certificate together with its private key.
struct Issued {
    X509Ptr cert;
    EvpPkeyPtr key;
};

/// Convenience: sharedKey(keyType, keySlot), then makeCertificate() signed by
/// `issuer` (null: self-signed).
Issued issue(const CertProfile& profile, KeyType keyType, const Issued* issuer = nullptr, int keySlot = 0);

// ---------------------------------------------------------------- a whole PKI

/// What makeTestPki() builds. Names: root "CN=Velkor Test Root,O=Velkor Test,C=US",
/// intermediate i "CN=Velkor Test Intermediate <i+1>,O=Velkor Test,C=US",
/// leaf "CN=<leafCommonName>,O=Velkor Test,C=US".
/// Serials: root 1, intermediate i 0x100+i, leaf 0x1000, OCSP responder 0x2000.
/// Each certificate has its own shared key: slot 0 root, 1+i intermediate i,
/// 100 leaf, 200 OCSP responder. Root and intermediates are valid from a day ago
/// for ten years.
struct PkiProfile {
    KeyType rootKey = KeyType::EcP256;
    KeyType intermediateKey = KeyType::EcP256;
    KeyType leafKey = KeyType::EcP256;
    int intermediates = 1;

    std::string leafCommonName = "localhost";
    std::vector<San> leafSans = {San::dns("localhost"), San::ip("127.0.0.1")};
    std::vector<std::string> leafOcspUrls;
    std::vector<std::string> leafCaIssuerUrls;
    std::vector<std::vector<std::string>> leafCrlDistributionPoints;
    std::vector<std::vector<std::string>> leafFreshestCrl;
    /// CRL distribution points of every intermediate.
    std::vector<std::vector<std::string>> intermediateCrlDistributionPoints;
    std::vector<std::string> intermediateOcspUrls;
    bool leafMustStaple = false;
    CertTime leafNotBefore = CertTime::fromNow(-3600);
    CertTime leafNotAfter = CertTime::fromNowDays(30);

    /// Also issue a delegated OCSP responder certificate (OCSPSigning EKU) from
    /// the leaf's issuer, "CN=Velkor Test OCSP Responder,O=Velkor Test,C=US".
    bool ocspResponder = false;
};

/// File paths written by TestPki::writeFiles().
struct PkiFiles {
    std::string root;             // root.pem: the root certificate (trust anchor)
    std::string intermediates;    // intermediates.pem: intermediates, nearest to leaf first
    std::string leafCert;         // leaf.pem
    std::string leafKey;          // leaf.key: PKCS#8, unencrypted
    std::string chain;            // chain.pem: leaf then intermediates (what a server sends)
    std::string leafIssuerCert;   // issuer.pem: the certificate that signed the leaf
    std::string leafIssuerKey;    // issuer.key
    std::string ocspCert;         // ocsp.pem / ocsp.key, when PkiProfile::ocspResponder is set
    std::string ocspKey;
};

struct TestPki {
    Issued root;
    std::vector<Issued> intermediates;  // intermediates[0] is signed by root
    Issued leaf;
    Issued ocspResponder;  // empty unless PkiProfile::ocspResponder

    /// The certificate and key that signed the leaf (last intermediate, or root).
    const Issued& leafIssuer() const;
    /// Leaf then intermediates (nearest first), as a server presents them.
    std::vector<const X509*> servedChain() const;
    /// Writes the files of PkiFiles into `directory` (which must exist).
    PkiFiles writeFiles(const std::string& directory) const;
};

TestPki makeTestPki(const PkiProfile& profile);

// ---------------------------------------------------------------- CRLs

/// One revoked certificate of a CRL.
struct CrlEntry {
    Serial serial;
    CertTime revokedAt = CertTime::fromNowDays(-2);
    int reason = -1;  // CRL_REASON_* (1 keyCompromise, ...), -1 for no reason code
};

/// The issuing distribution point extension of a CRL.
struct IssuingDistributionPoint {
    std::vector<std::string> fullNameUris;  // empty: no distribution point name
    bool onlyUserCerts = false;
    bool onlyCaCerts = false;
    bool indirect = false;
};

/// What makeCrl() builds: a v2 CRL signed with SHA-256 (none for Ed25519/Ed448).
struct CrlProfile {
    /// Issuer name written into the CRL; empty: the signer certificate's subject.
    DistinguishedName issuer;
    CertTime thisUpdate = CertTime::fromNow(-3600);
    CertTime nextUpdate = CertTime::fromNowDays(7);
    bool hasNextUpdate = true;
    std::vector<CrlEntry> entries;
    /// Adds entries with serials 0x10000000 + i, for i below this count:
    /// large CRLs without a large list in memory first.
    std::size_t fillerEntries = 0;
    std::optional<IssuingDistributionPoint> idp;
    bool delta = false;   // a delta CRL indicator, naming `baseNumber`
    long baseNumber = 1;  // the complete CRL a delta CRL builds on
    long number = 1;      // the CRL number
    /// The freshest CRL extension: where this CRL's delta CRLs are.
    std::vector<std::vector<std::string>> freshestCrl;
};

/// A CRL as DER bytes, signed by `signerKey`; `signerCert` names the issuer
/// (and its key identifier) unless the profile names another issuer.
std::string makeCrl(const CrlProfile& profile, const X509* signerCert, EVP_PKEY* signerKey);
/// The same CRL as PEM ("-----BEGIN X509 CRL-----").
std::string crlToPem(const std::string& der);

// ---------------------------------------------------------------- encodings and files

std::vector<unsigned char> toDer(const X509* cert);
X509Ptr fromDer(const std::vector<unsigned char>& der);
std::string toPem(const X509* cert);
X509Ptr fromPem(const std::string& pem);
/// The DER encoding as bytes in a string, as files and HTTP bodies hold it.
std::string toDerString(const X509* cert);
/// A certs-only PKCS#7 bundle, as CAs serve intermediates (.p7c), in DER or PEM.
std::string toPkcs7(const std::vector<const X509*>& certs, bool pem);
/// The SHA-256 fingerprint in lower-case hex, computed here and not by the engine.
std::string sha256Hex(const X509* cert);
/// PKCS#8, unencrypted.
std::string keyToPem(const EVP_PKEY* key);

void writeFile(const std::string& path, const std::string& content);
void writeCertPem(const std::string& path, const X509* cert);
void writeKeyPem(const std::string& path, const EVP_PKEY* key);
/// Concatenated PEM certificates in the given order.
void writeChainPem(const std::string& path, const std::vector<const X509*>& certs);

/// A private temporary directory removed (with its contents) on destruction.
/// A UTF-8 path, as TempDir gives them, for the standard library's file
/// functions: on Windows a plain string would go through the ANSI code page,
/// which cannot carry a user folder named in another script.
std::filesystem::path fsPath(const std::string& utf8);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    /// path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string m_path;
};

}  // namespace testpki
