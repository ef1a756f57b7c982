/*
 * Reads ASN.1 times as epoch seconds and applies the validity limits that depend on the issue
 * date, from the step constants below.
 */
#include "x509/lifetime_limits.h"

#include "velkor/openssl_handles.h"

namespace {

constexpr std::int64_t kDay = 86400;

// The first second of each step, UTC.
constexpr std::int64_t k2018March1 = 1519862400;
constexpr std::int64_t k2020September1 = 1598918400;
constexpr std::int64_t k2026March15 = 1773532800;
constexpr std::int64_t k2027March15 = 1805068800;
constexpr std::int64_t k2029March15 = 1868227200;

}  // namespace

std::optional<std::int64_t> epochSeconds(const ASN1_TIME* time) {
    if (!time) return std::nullopt;
    // ASN1_TIME_diff from the epoch gives days and seconds, combined below; either failure leaves
    // nothing.
    const Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) return std::nullopt;
    return static_cast<std::int64_t>(days) * kDay + seconds;
}

std::optional<std::int64_t> lifetimeSeconds(const X509* cert) {
    if (!cert) return std::nullopt;
    const auto notBefore = epochSeconds(X509_get0_notBefore(cert));
    const auto notAfter = epochSeconds(X509_get0_notAfter(cert));
    if (!notBefore || !notAfter) return std::nullopt;
    // Both ends count: notBefore 0 and notAfter 86399 give 86400, one day.
    return *notAfter - *notBefore + 1;
}

std::optional<std::int64_t> maximumLifetimeSeconds(std::int64_t issued) {
    // Checked from the newest step down, so the first one reached at or before `issued` applies.
    if (issued >= k2029March15) return 47 * kDay;
    if (issued >= k2027March15) return 100 * kDay;
    if (issued >= k2026March15) return 200 * kDay;
    if (issued >= k2020September1) return 398 * kDay;
    if (issued >= k2018March1) return 825 * kDay;
    return std::nullopt;
}

std::int64_t shortLivedLimitSeconds(std::int64_t issued) { return (issued >= k2026March15 ? 7 : 10) * kDay; }

bool isShortLived(const X509* cert) {
    const auto issued = cert ? epochSeconds(X509_get0_notBefore(cert)) : std::nullopt;
    const auto lifetime = lifetimeSeconds(cert);
    // Nothing is short-lived when either time cannot be read; the limit is chosen by notBefore,
    // not by today's date.
    return issued && lifetime && *lifetime <= shortLivedLimitSeconds(*issued);
}
