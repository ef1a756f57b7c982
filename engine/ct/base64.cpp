/*
 * Wraps OpenSSL's EVP block calls to give strict, padded, one-line base64, adding the length,
 * white-space and padding handling around them.
 */
#include "ct/base64.h"

#include <cctype>
#include <climits>

#include <openssl/evp.h>

std::optional<std::string> base64Decode(const std::string& text) {
    // Empty input decodes to an empty string, not to nothing.
    if (text.empty()) return std::string();
    // Padded base64 always comes in groups of four characters, and the length must fit the int
    // that EVP_DecodeBlock takes.
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // EVP_DecodeBlock skips white space and counts the padding as zero bytes: refuse the one, trim the other.
    for (const char c : text)
        if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // Each group of four gives three bytes, so "QUI=" fills 3 bytes and trimming its one pad
    // leaves the 2 bytes "AB".
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock returns -1 on characters outside the alphabet.
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) return std::nullopt;
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string base64Encode(const std::string& bytes) {
    // The extra byte holds the terminating NUL that EVP_EncodeBlock writes, so 4 input bytes get a
    // 9-byte buffer and 8 characters back.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Resizing to the returned length drops that NUL.
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}
