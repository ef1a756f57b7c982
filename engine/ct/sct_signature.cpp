/*
 * Rebuilds the bytes a log signed for an SCT, following the digitally-signed structure of RFC 6962
 * 3.2, and verifies them with the log's DER key. First an SctEntry is built. certificateEntry
 * gives type 0, the whole DER certificate. precertificateEntry gives type 1, the issuer's key hash
 * followed by the TBSCertificate stripped of its SCT list and poison extensions, which is the form
 * a log signs for a precertificate. signedBytes then lays out the fields in order.
 * verifySctSignature checks the version, the algorithm and the key type before a single SHA-256
 * verification.
 */
#include "ct/sct_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "velkor/openssl_handles.h"

namespace {

// RFC 6962 3.2: SignatureType certificate_timestamp.
constexpr unsigned char kCertificateTimestamp = 0;
// An ASN.1Cert and a TBSCertificate are opaque<1..2^24-1>.
constexpr std::size_t kMaxOpaque24 = 0xffffff;

// Appends the low `bytes` bytes of value, most significant first. For example, 0x010203 with 3
// bytes appends 01 02 03.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Appends a three-byte length and then the data. Empty data, or more than 2^24-1 bytes, is
// refused.
bool putOpaque24(std::string& out, const unsigned char* data, int length) {
    if (!data || length <= 0 || static_cast<std::size_t>(length) > kMaxOpaque24) return false;
    putNumber(out, static_cast<std::uint64_t>(length), 3);
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return true;
}

// The SHA-256 of the issuer's DER SubjectPublicKeyInfo; nothing when encoding or hashing fails.
std::optional<std::string> issuerKeyHash(const X509* issuer) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issuer), &der);
    const OpenSslBytesPtr owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (length <= 0 || EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), digestLength);
}

void deleteExtensions(X509* cert, int nid) {
    // Searches from the start again after each removal, since the indices shift. It stops if a
    // deletion returns nothing, so it cannot loop on an extension it fails to remove.
    for (int index; (index = X509_get_ext_by_NID(cert, nid, -1)) >= 0;) {
        const X509ExtensionPtr removed(X509_delete_ext(cert, index));
        if (!removed) return;
    }
}

}  // namespace

std::optional<SctEntry> certificateEntry(const X509* cert) {
    unsigned char* der = nullptr;
    // A failed encoding leaves length at -1, which putOpaque24 refuses.
    const int length = cert ? i2d_X509(cert, &der) : -1;
    const OpenSslBytesPtr owned(der);
    SctEntry entry;
    entry.type = 0;
    if (!putOpaque24(entry.bytes, der, length)) return std::nullopt;
    return entry;
}

std::optional<SctEntry> precertificateEntry(const X509* cert, const X509* issuer) {
    if (!cert || !issuer) return std::nullopt;
    const std::optional<std::string> keyHash = issuerKeyHash(issuer);
    // The precertificate is the certificate without what was added after the
    // log saw it (the SCT list), and without the poison a precertificate carries.
    const X509Ptr copy(X509_dup(cert));
    if (!keyHash || !copy) {
        ERR_clear_error();
        return std::nullopt;
    }
    deleteExtensions(copy.get(), NID_ct_precert_scts);
    deleteExtensions(copy.get(), NID_ct_precert_poison);
    unsigned char* tbs = nullptr;
    // i2d_re_X509_tbs encodes the TBS again after the deletions instead of reusing the cached
    // encoding, which would still hold them.
    const int length = i2d_re_X509_tbs(copy.get(), &tbs);
    const OpenSslBytesPtr owned(tbs);
    ERR_clear_error();
    SctEntry entry;
    entry.type = 1;
    // The 32-byte key hash comes first, then the length-prefixed TBS.
    entry.bytes = *keyHash;
    if (!putOpaque24(entry.bytes, tbs, length)) return std::nullopt;
    return entry;
}

// Layout: version (1 byte), signature type (1), timestamp (8), entry type (2), the entry, then the
// extensions with a 2-byte length. For example, a v1 SCT without extensions starts with 00 00 and
// ends with 00 00.
std::string signedBytes(const ParsedSct& sct, const SctEntry& entry) {
    std::string out;
    out += static_cast<char>(sct.version);
    out += static_cast<char>(kCertificateTimestamp);
    putNumber(out, sct.timestampMs, 8);
    putNumber(out, static_cast<std::uint64_t>(entry.type), 2);
    out += entry.bytes;
    putNumber(out, sct.extensions.size(), 2);
    out += sct.extensions;
    return out;
}

std::string sctAlgorithmText(const ParsedSct& sct) {
    switch (sct.signatureNid) {
    case NID_ecdsa_with_SHA256: return "ECDSA with SHA-256";
    case NID_sha256WithRSAEncryption: return "RSA with SHA-256";
    default: return "an algorithm the logs do not use";
    }
}

SctSignature verifySctSignature(const ParsedSct& sct, const SctEntry& entry, const std::string& logKeyDer,
                                std::string& problem) {
    // Version 0 is v1, and the text counts from 1, so a version field of 1 reads as SCT version 2.
    if (sct.version != 0) {
        problem = "SCT version " + std::to_string(sct.version + 1) + " is not known";
        return SctSignature::NotChecked;
    }
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(logKeyDer.data());
    const EvpPkeyPtr key(d2i_PUBKEY(nullptr, &keyBytes, static_cast<long>(logKeyDer.size())));
    if (!key) {
        ERR_clear_error();
        problem = "the log list's key for this log cannot be read";
        return SctSignature::NotChecked;
    }
    const int keyType = EVP_PKEY_get_base_id(key.get());
    const bool matches = (sct.signatureNid == NID_ecdsa_with_SHA256 && keyType == EVP_PKEY_EC) ||
                         (sct.signatureNid == NID_sha256WithRSAEncryption && keyType == EVP_PKEY_RSA);
    // The algorithm is checked before the key match, so an unknown algorithm is reported as such
    // and not as a key mismatch.
    if (sct.signatureNid != NID_ecdsa_with_SHA256 && sct.signatureNid != NID_sha256WithRSAEncryption) {
        problem = "signed with " + sctAlgorithmText(sct);
        return SctSignature::Invalid;
    }
    if (!matches) {
        problem = "signed with " + sctAlgorithmText(sct) + ", but the log's key is of another type";
        return SctSignature::Invalid;
    }
    const std::string data = signedBytes(sct, entry);
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    // Both accepted algorithms use SHA-256; the key's type decides between RSA and ECDSA.
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sct.signature.data()),
                         sct.signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    ERR_clear_error();
    if (verified) return SctSignature::Verified;
    // The text names which kind of entry the verification was tried over.
    problem = entry.type == 1 ? "the log's key does not verify it over the certificate's precertificate"
                              : "the log's key does not verify it over the certificate";
    return SctSignature::Invalid;
}
