/*
 * Decides whether a certificate is valid at a given moment, and treats the notAfter second itself
 * as still valid. The verification callback undoes the library's expiry error at exactly that
 * second. The helper checks use the same inclusive bound and take a moment of 0 to mean now.
 */
#include "x509/validity_period.h"

#include "velkor/openssl_handles.h"

int verifyThroughNotAfter(int ok, X509_STORE_CTX* context) {
    if (ok || X509_STORE_CTX_get_error(context) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
    const X509* cert = X509_STORE_CTX_get_current_cert(context);
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    const std::time_t at = (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0
                               ? X509_VERIFY_PARAM_get_time(param)
                               : std::time(nullptr);
    // ASN1_TIME_cmp_time_t gives 0 only when notAfter equals the moment, so an expiry even one
    // second earlier keeps the library's error.
    if (!cert || ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), at) != 0) return ok;
    // Forgiven, the error must not outlive the callback: the library reports the last one set.
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
}

std::time_t momentOr(std::time_t at) { return at != 0 ? at : std::time(nullptr); }

bool expiredAt(const X509* cert, std::time_t at) {
    return ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), momentOr(at)) == -1;  // -2 for a time it cannot read
}

bool notYetValidAt(const X509* cert, std::time_t at) {
    return ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), momentOr(at)) == 1;
}

long long secondsLeftAt(const X509* cert, std::time_t at) {
    const Asn1TimePtr from(ASN1_TIME_set(nullptr, momentOr(at)));
    int days = 0;
    int seconds = 0;
    // A time that cannot be built or compared counts as 0 seconds left.
    if (!from || ASN1_TIME_diff(&days, &seconds, from.get(), X509_get0_notAfter(cert)) != 1) return 0;
    // One day and 30 seconds give 86430.
    return static_cast<long long>(days) * 86400 + seconds;
}
