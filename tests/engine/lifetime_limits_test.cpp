// How long a public server certificate may live by its issue date, each
// step at its first second and the second before; and what counts as
// short-lived. Validity periods count both ends.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "cert_factory.h"
#include "x509/lifetime_limits.h"

namespace {

constexpr std::int64_t kDay = 86400;

// Seconds since the epoch of a date at midnight UTC, counted here rather
// than taken from the code under test (days from civil, proleptic Gregorian).
std::int64_t midnight(int year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return (era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468) * kDay;
}

TEST(LifetimeLimits, EachStepBeginsOnItsDay) {
    struct Step {
        int year;
        unsigned month, day;
        std::optional<std::int64_t> before, from;  // in days
    } steps[] = {
        {2018, 3, 1, std::nullopt, 825},
        {2020, 9, 1, 825, 398},
        {2026, 3, 15, 398, 200},
        {2027, 3, 15, 200, 100},
        {2029, 3, 15, 100, 47},
    };
    for (const Step& step : steps) {
        const std::int64_t first = midnight(step.year, step.month, step.day);
        const auto days = [](std::optional<std::int64_t> seconds) {
            return seconds ? std::optional<std::int64_t>(*seconds / kDay) : std::nullopt;
        };
        EXPECT_EQ(days(maximumLifetimeSeconds(first - 1)), step.before) << step.year;
        EXPECT_EQ(days(maximumLifetimeSeconds(first)), step.from) << step.year;
    }
    EXPECT_EQ(maximumLifetimeSeconds(midnight(2040, 1, 1)), 47 * kDay);
}

TEST(LifetimeLimits, ShortLivedIsTenDaysThenSeven) {
    const std::int64_t step = midnight(2026, 3, 15);
    EXPECT_EQ(shortLivedLimitSeconds(step - 1), 10 * kDay);
    EXPECT_EQ(shortLivedLimitSeconds(step), 7 * kDay);
}

// A lifetime runs from notBefore through the whole notAfter second.
TEST(LifetimeLimits, CertificatesCountBothEnds) {
    struct Case {
        std::int64_t issued;
        std::int64_t lifetime;
        bool shortLived;
    } cases[] = {
        {midnight(2026, 6, 1), 7 * kDay, true},
        {midnight(2026, 6, 1), 7 * kDay + 1, false},
        {midnight(2025, 6, 1), 10 * kDay, true},
        {midnight(2025, 6, 1), 10 * kDay + 1, false},
    };
    const EvpPkeyPtr key = testpki::sharedKey(testpki::KeyType::EcP256, 920);
    for (const Case& c : cases) {
        testpki::CertProfile profile;
        profile.notBefore = testpki::CertTime::at(static_cast<std::time_t>(c.issued));
        profile.notAfter = testpki::CertTime::at(static_cast<std::time_t>(c.issued + c.lifetime - 1));
        const X509Ptr cert = testpki::makeCertificate(profile, key.get());
        EXPECT_EQ(lifetimeSeconds(cert.get()), c.lifetime);
        EXPECT_EQ(epochSeconds(X509_get0_notBefore(cert.get())), c.issued);
        EXPECT_EQ(isShortLived(cert.get()), c.shortLived) << c.issued << " + " << c.lifetime;
    }
    EXPECT_EQ(lifetimeSeconds(nullptr), std::nullopt);
    EXPECT_FALSE(isShortLived(nullptr));
}

}  // namespace
