#include "chain_analysis.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

bool isIssuerOf(const X509* issuer, const X509* cert) {
    if (!issuer || !cert) return false;
    // The library's check wants mutable objects but changes neither.
    if (X509_check_issued(const_cast<X509*>(issuer), const_cast<X509*>(cert)) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);  // borrowed
    const bool signed_ = key && X509_verify(const_cast<X509*>(cert), key) == 1;
    ERR_clear_error();  // a failed verification is an answer, not an error
    return signed_;
}

X509* findLeafIssuer(const SSL* ssl) {
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
        STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);  // borrowed
        return verified && sk_X509_num(verified) > 1 ? sk_X509_value(verified, 1) : nullptr;
    }
    STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl);  // borrowed
    if (!presented || sk_X509_num(presented) < 2) return nullptr;
    X509* leaf = sk_X509_value(presented, 0);
    X509* second = sk_X509_value(presented, 1);
    return isIssuerOf(second, leaf) ? second : nullptr;
}
