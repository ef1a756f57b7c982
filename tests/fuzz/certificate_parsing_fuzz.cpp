// What a caIssuers URL serves: PEM, DER, or a PKCS#7 bundle of either.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/err.h>

#include "fuzz_check.h"
#include "velkor/certificate_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is copied into a string of exactly `size` bytes, so embedded NULs reach the
    // parser.
    const std::vector<X509Ptr> certificates =
        parseCertificates(std::string(reinterpret_cast<const char*>(data), size));
    for (const X509Ptr& cert : certificates) {
        fuzzcheck::require(cert != nullptr, "every parsed certificate is there");
        unsigned char* der = nullptr;
        // Given a pointer to null, i2d_X509 allocates the DER buffer itself. The owner frees it
        // even when encoding fails and der stays null.
        const int length = i2d_X509(cert.get(), &der);
        const OpenSslBytesPtr owner(der);
        fuzzcheck::require(length > 0, "every parsed certificate encodes again");
    }
    // Parsing must not leave OpenSSL errors queued, even for inputs it rejects.
    fuzzcheck::require(ERR_peek_error() == 0, "the error queue is left empty");
    return 0;
}
