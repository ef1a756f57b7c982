#include "check/connection_facts.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/tls1.h>

#include "velkor/openssl_handles.h"

namespace {

// The finite-field group of a DHE exchange: its name when it is a named
// group (ffdhe2048), its size when the server chose its own.
std::string finiteFieldGroup(SSL* ssl) {
    EVP_PKEY* key = nullptr;
    if (SSL_get_peer_tmp_key(ssl, &key) != 1 || !key) return {};
    const EvpPkeyPtr owned(key);
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1 && length > 0) return name;
    ERR_clear_error();
    return "DH, " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
}

std::string groupName(SSL* ssl) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    // TLS 1.2 negotiates no group for DHE: the server sends its parameters.
    if (cipher && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_dhe) return finiteFieldGroup(ssl);
    const int nid = SSL_get_negotiated_group(ssl);
    if (nid == 0 || nid == NID_undef) return {};
    if (nid & TLSEXT_nid_unknown) return "unknown group " + std::to_string(nid & 0xffff);
    const char* name = OBJ_nid2sn(nid);
    return name ? name : std::string();
}

// "ECDSA+SHA256", "RSA-PSS+SHA384", "Ed25519": the key type the server signed
// with, and its digest where the scheme has a separate one.
std::string signatureAlgorithm(SSL* ssl) {
    int type = NID_undef;
    if (!SSL_get_peer_signature_type_nid(ssl, &type)) return {};
    std::string name;
    switch (type) {
    case EVP_PKEY_RSA: name = "RSA-PKCS1"; break;
    case EVP_PKEY_RSA_PSS: name = "RSA-PSS"; break;
    case EVP_PKEY_EC: name = "ECDSA"; break;
    case EVP_PKEY_DSA: name = "DSA"; break;
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    default: name = OBJ_nid2sn(type) ? OBJ_nid2sn(type) : "unknown"; break;
    }
    int digest = NID_undef;
    if (SSL_get_peer_signature_nid(ssl, &digest) && digest != NID_undef && OBJ_nid2sn(digest))
        name += std::string("+") + OBJ_nid2sn(digest);
    return name;
}

std::string hashSuffix(int digest) {
    switch (digest) {
    case NID_sha1: return "sha1";
    case NID_sha224: return "sha224";
    case NID_sha256: return "sha256";
    case NID_sha384: return "sha384";
    case NID_sha512: return "sha512";
    default: return {};
    }
}

// The TLS SignatureScheme name of the server's handshake signature. RSA-PSS
// comes in two: rsa_pss_rsae with an RSA key, rsa_pss_pss with an RSA-PSS key.
std::string signatureScheme(SSL* ssl) {
    int type = NID_undef;
    if (!SSL_get_peer_signature_type_nid(ssl, &type)) return {};
    int digest = NID_undef;
    SSL_get_peer_signature_nid(ssl, &digest);
    const std::string hash = hashSuffix(digest);
    switch (type) {
    case EVP_PKEY_ED25519: return "ed25519";
    case EVP_PKEY_ED448: return "ed448";
    case EVP_PKEY_RSA: return hash.empty() ? std::string() : "rsa_pkcs1_" + hash;
    case EVP_PKEY_DSA: return hash.empty() ? std::string() : "dsa_" + hash;
    case EVP_PKEY_RSA_PSS: {
        if (hash.empty()) return {};
        const X509* leaf = SSL_get0_peer_certificate(ssl);  // borrowed
        const EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
        const bool pssKey = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
        return (pssKey ? "rsa_pss_pss_" : "rsa_pss_rsae_") + hash;
    }
    case EVP_PKEY_EC:
        if (digest == NID_sha256) return "ecdsa_secp256r1_sha256";
        if (digest == NID_sha384) return "ecdsa_secp384r1_sha384";
        if (digest == NID_sha512) return "ecdsa_secp521r1_sha512";
        return hash.empty() ? std::string() : "ecdsa_" + hash;
    default: return {};
    }
}

}  // namespace

ConnectionFacts describeConnection(SSL* ssl, const netwait::ConnectReport& connected) {
    ConnectionFacts facts;
    facts.protocol = SSL_get_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(cipher);
    facts.group = groupName(ssl);
    facts.signatureAlgorithm = signatureAlgorithm(ssl);
    facts.signatureScheme = signatureScheme(ssl);
    facts.address = connected.address;
    facts.port = connected.port;
    return facts;
}
