#include "ssl_checker.h"

std::string SSLChecker::getOcspResponderUrl(const X509* cert) {
    (void)cert;
    return {};
}

bool SSLChecker::checkOcspStatus(X509* leaf, X509* issuer, std::string& status,
                                 std::string& responderUrl, std::string& responseTime) const {
    (void)leaf;
    (void)issuer;
    (void)status;
    (void)responderUrl;
    (void)responseTime;
    return false;
}
