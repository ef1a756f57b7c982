/*
 * Each certificate-reading method ignores its argument and returns a fixed result: an empty value
 * for fields, names and alternative names, "Invalid time" for a time, and "Unknown" for remaining
 * validity.
 */
#include "ssl_checker.h"

CertificateInfo SSLChecker::extractCertificateInfo(X509* cert) {
    (void)cert;
    return {};
}

std::string SSLChecker::x509NameToString(const X509_NAME* name) {
    (void)name;
    return {};
}

std::string SSLChecker::asn1TimeToString(const ASN1_TIME* time) {
    (void)time;
    return "Invalid time";
}

std::string SSLChecker::calculateRemainingValidity(const ASN1_TIME* notAfter) {
    (void)notAfter;
    return "Unknown";
}

std::vector<std::string> SSLChecker::getSubjectAltNames(const X509* cert) {
    (void)cert;
    return {};
}
