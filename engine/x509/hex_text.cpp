/*
 * Turns bytes into lower-case hex, two digits per byte with the high nibble first, and hashes text
 * with SHA-256 into that form.
 */
#include "x509/hex_text.h"

#include <openssl/evp.h>

std::string hexOf(const unsigned char* bytes, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    // Sized up front and filled in place: byte 0xA5 writes "a5" at positions 2i and 2i+1.
    std::string hex(2 * std::size_t{length}, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty text on failure.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return hexOf(digest, length);
}
