#include "check/connection_facts.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/tls1.h>

namespace {

std::string groupName(SSL* ssl) {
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

}  // namespace

ConnectionFacts describeConnection(SSL* ssl, const netwait::ConnectReport& connected) {
    ConnectionFacts facts;
    facts.protocol = SSL_get_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(cipher);
    facts.group = groupName(ssl);
    facts.signatureAlgorithm = signatureAlgorithm(ssl);
    facts.address = connected.address;
    facts.port = connected.port;
    return facts;
}
