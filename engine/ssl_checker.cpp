#include "ssl_checker.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "debug_log.h"

SSLChecker::SSLChecker() {
    // Results deliberately unchecked: a failure here surfaces as a failed check.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

SSLChecker::~SSLChecker() = default;

bool SSLChecker::checkCertificate(const std::string& host, int port, CertificateChain& chain) {
    // Filled in by the check procedure.
    (void)host;
    (void)port;
    (void)chain;
    return false;
}
