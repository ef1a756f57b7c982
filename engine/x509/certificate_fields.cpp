#include "x509/certificate_fields.h"

#include <cctype>
#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "velkor/openssl_handles.h"

namespace {

std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (!data || length <= 0) return {};
    return std::string(data, static_cast<std::size_t>(length));
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// True when text[i] starts a "\XX" escape with two hex digits.
bool hexEscapeAt(const std::string& text, std::size_t i) {
    return text[i] == '\\' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
}

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// "\XX" with upper-case hex, as the name printer escapes a byte.
std::string escapedByte(unsigned char byte) {
    static const char kHex[] = "0123456789ABCDEF";
    return {'\\', kHex[byte >> 4], kHex[byte & 0x0f]};
}

// The printer writes every UTF-8 byte and control character as "\XX"; turn
// the UTF-8 ones back into bytes so names read as the UTF-8 they are.
// Control characters stay escaped, so that a peer's name can neither fake a
// line nor end early. Other escapes ("\,", "\+", and "\\" for a backslash)
// are kept as printed; the pair "\\" is passed whole, so that its second
// backslash never starts an escape of its own.
std::string decodeHexEscapes(const std::string& printed) {
    std::string out;
    out.reserve(printed.size());
    std::size_t i = 0;
    while (i < printed.size()) {
        if (hexEscapeAt(printed, i)) {
            const auto byte = static_cast<unsigned char>(hexValue(printed[i + 1]) * 16 + hexValue(printed[i + 2]));
            if (isControlByte(byte))
                out.append(printed, i, 3);
            else
                out.push_back(static_cast<char>(byte));
            i += 3;
        } else if (printed[i] == '\\' && i + 1 < printed.size()) {
            out.append(printed, i, 2);
            i += 2;
        } else {
            out.push_back(printed[i]);
            ++i;
        }
    }
    return out;
}

std::string signatureAlgorithmText(const X509* cert) {
    const int nid = cert ? X509_get_signature_nid(cert) : NID_undef;
    const char* longName = OBJ_nid2ln(nid);
    return longName ? longName : OBJ_nid2ln(NID_undef);
}

void fillPublicKey(X509* cert, CertificateInfo& info) {
    info.publicKeyAlgorithm = "Unknown";
    info.publicKeyBits = 0;
    EvpPkeyPtr key(cert ? X509_get_pubkey(cert) : nullptr);
    if (!key) return;
    info.publicKeyBits = EVP_PKEY_get_bits(key.get());
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA: info.publicKeyAlgorithm = "RSA"; break;
        case EVP_PKEY_DSA: info.publicKeyAlgorithm = "DSA"; break;
        case EVP_PKEY_EC: info.publicKeyAlgorithm = "EC"; break;
        default: break;
    }
}

// SHA-1 of the DER encoding, 40 lower-case hex digits. X509_digest fails only
// when memory runs out; the thumbprint is then shown empty.
std::string thumbprintText(const X509* cert) {
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha1(), digest, &length) != 1) return {};
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * std::size_t{length}, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace

// The conversions fail only when memory runs out; the serial is then shown empty.
std::string certfields::serialNumberText(const X509* cert) {
    const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
    if (!serial) return {};
    BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number) return {};
    OpenSslStringPtr hex(BN_bn2hex(number.get()));
    if (!hex) return {};
    return std::string(hex.get());
}

std::string certfields::escapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (isControlByte(static_cast<unsigned char>(c)))
            out += escapedByte(static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

CertificateInfo certfields::extractCertificateInfo(X509* cert) {
    CertificateInfo info;
    info.subject = x509NameToString(cert ? X509_get_subject_name(cert) : nullptr);
    info.issuer = x509NameToString(cert ? X509_get_issuer_name(cert) : nullptr);
    info.serialNumber = serialNumberText(cert);
    const ASN1_TIME* notBefore = cert ? X509_get0_notBefore(cert) : nullptr;
    const ASN1_TIME* notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
    info.validFrom = asn1TimeToString(notBefore);
    info.validTo = asn1TimeToString(notAfter);
    info.remainingValidity = calculateRemainingValidity(notAfter);
    info.signatureAlgorithm = signatureAlgorithmText(cert);
    fillPublicKey(cert, info);
    info.thumbprint = thumbprintText(cert);
    info.subjectAltNames = getSubjectAltNames(cert);
    return info;
}

std::string certfields::x509NameToString(const X509_NAME* name) {
    if (!name) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    const std::string printed = memoryBioText(bio.get());
    bio.reset();
    return decodeHexEscapes(printed);
}

std::string certfields::asn1TimeToString(const ASN1_TIME* time) {
    if (!time) return "Invalid time";
    // Working buffer kept for the conversion's lifetime; nothing is written to it.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return "Memory allocation error";

    // Normalises UTCTime, GeneralizedTime and zone offsets to YYYYMMDDHHMMSSZ in UTC.
    Asn1GeneralizedTimePtr converted(ASN1_TIME_to_generalizedtime(time, nullptr));
    if (!converted) return "Time conversion error";
    if (ASN1_STRING_length(converted.get()) < 14) return "Invalid time format";

    const unsigned char* d = ASN1_STRING_get0_data(converted.get());
    const auto number = [d](int first, int count) {
        int value = 0;
        for (int k = first; k < first + count; ++k) value = value * 10 + (d[k] - '0');
        return value;
    };
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", number(0, 4), number(4, 2), number(6, 2),
                  number(8, 2), number(10, 2), number(12, 2));
    return text;
}

std::string certfields::calculateRemainingValidity(const ASN1_TIME* notAfter) {
    if (!notAfter) return "Unknown";
    int days = 0;
    int seconds = 0;
    // No start time: the library measures from the current time.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) return "Time calculation error";
    if (days < 0 || (days == 0 && seconds <= 0)) return "Expired";
    // A started day counts as a whole one.
    if (seconds > 0) days += (seconds + 86399) / 86400;

    if (days <= 365) return std::to_string(days) + " days";
    // Display units: 365-day years, 30-day months.
    const int years = days / 365;
    const int rest = days % 365;
    if (rest <= 30) return std::to_string(years) + " years " + std::to_string(rest) + " days";
    return std::to_string(years) + " years " + std::to_string(rest / 30) + " months " +
           std::to_string(rest % 30) + " days";
}

std::vector<std::string> certfields::getSubjectAltNames(const X509* cert) {
    std::vector<std::string> result;
    if (!cert) return result;
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return result;

    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        if (!entry || (entry->type != GEN_DNS && entry->type != GEN_URI)) continue;
        // dNSName and uniformResourceIdentifier are both IA5Strings.
        const ASN1_IA5STRING* value = entry->type == GEN_DNS ? entry->d.dNSName
                                                              : entry->d.uniformResourceIdentifier;
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || !value) continue;
        ASN1_STRING_print_ex(bio.get(), value, ASN1_STRFLGS_ESC_QUOTE | ASN1_STRFLGS_UTF8_CONVERT);
        std::string text = memoryBioText(bio.get());
        if (text.empty()) continue;
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        result.push_back(escapeControlBytes(text));
    }
    return result;
}
