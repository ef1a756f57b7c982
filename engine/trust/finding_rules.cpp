// What matters to an administrator though no client refuses it: a lifetime
// over the maximum for the issue date, and no way to learn of a revocation.
#include <openssl/x509v3.h>

#include "trust/rule_checks.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"
#include "x509/lifetime_limits.h"

namespace rules {

namespace {

constexpr std::int64_t kDay = 86400;

// Whole days, rounded down. Any remainder adds "more than", so 398 days and one second reads "more
// than 398 days", while 86400 seconds reads "1 day".
std::string daysText(std::int64_t seconds) {
    const std::int64_t days = seconds / kDay;
    const std::string text = std::to_string(days) + (days == 1 ? " day" : " days");
    return seconds % kDay == 0 ? text : "more than " + text;
}

// Only a URI location counts. An absent or undecodable authorityInformationAccess gives false.
bool hasOcspUrl(const X509* cert) {
    const AuthorityInfoAccessPtr access(
        static_cast<AUTHORITY_INFO_ACCESS*>(decodeExtension(findExtension(cert, NID_info_access))));
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(description->method) == NID_ad_OCSP && description->location &&
            description->location->type == GEN_URI)
            return true;
    }
    return false;
}

bool hasCrlDistributionPoint(const X509* cert) {
    const CrlDistPointsPtr points(
        static_cast<CRL_DIST_POINTS*>(decodeExtension(findExtension(cert, NID_crl_distribution_points))));
    // A distribution points extension with no entries counts as none.
    return points && sk_DIST_POINT_num(points.get()) > 0;
}

}  // namespace

void checkLeafLifetime(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const std::optional<std::int64_t> issued = epochSeconds(X509_get0_notBefore(cert.cert));
    const std::optional<std::int64_t> lifetime = lifetimeSeconds(cert.cert);
    // An unreadable notBefore or lifetime skips the rule.
    if (!issued || !lifetime) return;
    const std::optional<std::int64_t> maximum = maximumLifetimeSeconds(*issued);
    // With no maximum for the issue date there is no finding, and a lifetime equal to the maximum
    // passes.
    if (!maximum || *lifetime <= *maximum) return;
    report(out, cert, cert.possessive() + " lifetime is longer than the Baseline Requirements allow for its issue date",
           daysText(*lifetime) + ", at most " + daysText(*maximum) + " for one issued on " +
               certfields::asn1TimeToString(X509_get0_notBefore(cert.cert)).substr(0, 10));
}

void checkRevocationPointer(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    // Either pointer is enough.
    if (hasOcspUrl(cert.cert) || hasCrlDistributionPoint(cert.cert)) return;
    // A short-lived certificate needs none: it expires before a revocation would spread.
    if (cert.leaf && isShortLived(cert.cert)) return;
    report(out, cert, cert.name + " names neither an OCSP responder nor a CRL distribution point");
}

}  // namespace rules
