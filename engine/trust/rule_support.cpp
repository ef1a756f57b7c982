/*
 * Helpers for the trust rule checks: recording a breach against a certificate's depth in the path,
 * finding and decoding an extension by NID, testing criticality, taking an ASN.1 string's raw
 * bytes, reading key usage bits and shortening a list for text. keyUsageBits chains findExtension
 * and decodeExtension.
 */
#include <algorithm>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "trust/rule_checks.h"
#include "velkor/display_text.h"
#include "velkor/openssl_handles.h"

namespace rules {

void report(Breaches& out, const PathCertificate& cert, std::string text, std::string found) {
    out.push_back(Breach{cert.depth, std::move(text), std::move(found)});
}

X509_EXTENSION* findExtension(const X509* cert, int nid) {
    const int index = X509_get_ext_by_NID(cert, nid, -1);
    return index < 0 ? nullptr : X509_get_ext(cert, index);
}

void* decodeExtension(const X509_EXTENSION* extension) {
    // A null extension gives null. The error queue is cleared either way, so a malformed extension
    // leaves no error for a later OpenSSL call. The caller owns the decoded value.
    void* value = extension ? X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(extension)) : nullptr;
    ERR_clear_error();
    return value;
}

bool isCritical(const X509_EXTENSION* extension) { return extension && X509_EXTENSION_get_critical(extension) > 0; }

std::string shown(const std::string& text) { return quotedForDisplay(text, 120); }

std::string stringBytes(const ASN1_STRING* value) {
    if (!value) return {};
    // A negative length is clamped to 0, giving an empty string rather than a huge size.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(std::max(0, ASN1_STRING_length(value))));
}

long keyUsageBits(const X509* cert) {
    const Asn1BitStringPtr usage(
        static_cast<ASN1_BIT_STRING*>(decodeExtension(findExtension(cert, NID_key_usage))));
    // -1 means the extension is absent or could not be decoded; 0 means it is present with no bit
    // set.
    if (!usage) return -1;
    long bits = 0;
    // Bit n of the extension becomes bit n of the result, e.g. digitalSignature (0) and
    // keyCertSign (5) give 0x21.
    for (int bit = 0; bit < 9; ++bit)
        if (ASN1_BIT_STRING_get_bit(usage.get(), bit)) bits |= 1L << bit;
    return bits;
}

std::string firstOfSeveral(const std::string& first, std::size_t count) {
    // With first "a.example" and count 3 this gives "a.example and 2 more"; a count of 0 or 1
    // returns first alone.
    return count > 1 ? first + " and " + std::to_string(count - 1) + " more" : first;
}

}  // namespace rules
