#include "revocation/chain_revocation.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "revocation/crl_check.h"
#include "revocation/ocsp_cache.h"
#include "velkor/openssl_handles.h"
#include "x509/authority_info_access.h"
#include "x509/certificate_fields.h"
#include "x509/chain_analysis.h"
#include "x509/lifetime_limits.h"

namespace {

// A certificate names one or two CRL locations; a longer list is not read to its end.
constexpr int kMaxCrlDownloadsPerCertificate = 3;
constexpr std::size_t kMaxCrlUrlsListed = 8;
// The TLS feature number of status_request.
constexpr long kStatusRequest = 5;

bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string serialHex(const X509* cert) {
    const BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    const OpenSslStringPtr hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? std::string(hex.get()) : std::string();
}

// The issuer certificate's SHA-256: a signature checked with it holds for every check that has it.
std::string issuerFingerprint(X509* issuer) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(issuer, EVP_sha256(), digest, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

RevocationAnswer fromOcsp(const OcspAnswer& answer, const char* source, const std::string& url) {
    RevocationAnswer result;
    result.source = source;
    result.url = url;
    result.verified = answer.signerVerified && answer.problem.empty();
    if (result.verified) result.status = answer.status;
    result.revocationTime = answer.revocationTime;
    result.revocationReason = answer.revocationReason;
    result.thisUpdate = answer.thisUpdate;
    result.nextUpdate = answer.nextUpdate;
    result.problem = answer.problem;
    if (!result.verified && result.problem.empty()) result.problem = "no answer";
    return result;
}

int severity(const std::string& status) {
    if (status == "revoked") return 3;
    if (status == "unknown") return 2;
    if (status == "good") return 1;
    return 0;
}

RevocationAnswer askCrl(X509* cert, X509* issuer, const std::string& url, const ChainRevocationSettings& settings) {
    RevocationAnswer answer;
    answer.source = "CRL";
    answer.url = url;
    CrlFetchSettings fetch;
    fetch.limit = settings.limit;
    fetch.proxy = settings.proxy;
    fetch.maxBytes = settings.maxCrlBytes;
    fetch.diskDirectory = settings.diskDirectory;
    fetch.onDownload = settings.onCrlDownload;
    const auto started = std::chrono::steady_clock::now();
    try {
        bool reused = false;
        const std::shared_ptr<const CrlDownload> crl = obtainCrl(url, fetch, &reused);
        const std::string key = issuerFingerprint(issuer);
        const bool known = !key.empty() && crl->verifiedWith(key);
        const CrlVerdict verdict = judgeCrl(crl->outline, url, cert, issuer, std::time(nullptr), known);
        // A signature that verified once with this issuer holds for every check.
        if (!known && !key.empty() && verdict.status != CrlVerdict::Status::NoAnswer) crl->markVerifiedWith(key);
        answer.thisUpdate = verdict.thisUpdate;
        answer.nextUpdate = verdict.nextUpdate;
        answer.cache = reused ? "memory" : crl->cache;
        switch (verdict.status) {
        case CrlVerdict::Status::Good: answer.status = "good"; break;
        case CrlVerdict::Status::Revoked:
            answer.status = "revoked";
            answer.revocationTime = verdict.revocationTime;
            answer.revocationReason = verdict.revocationReason;
            break;
        case CrlVerdict::Status::NoAnswer:
            answer.problem = verdict.problem;
            // A copy no issuer can vouch for is not kept for the next check.
            if (verdict.problem.find("signature") != std::string::npos) forgetCrl(crl, fetch);
            break;
        }
        answer.verified = !answer.status.empty();
    } catch (const std::exception& e) {
        answer.problem = e.what();
    }
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    ERR_clear_error();
    return answer;
}

void askCrls(X509* cert, X509* issuer, const ChainRevocationSettings& settings, CertificateRevocation& record) {
    int downloads = 0;
    bool answered = false;
    std::size_t listed = 0;
    std::size_t skipped = 0;
    const auto add = [&](RevocationAnswer answer) {
        if (listed < kMaxCrlUrlsListed) {
            record.answers.push_back(std::move(answer));
            ++listed;
        } else {
            ++skipped;
        }
    };
    for (const CrlDistributionPoint& point : crlDistributionPoints(cert)) {
        for (const std::string& uri : point.uris) {
            RevocationAnswer answer;
            answer.source = "CRL";
            answer.url = uri.substr(0, uri.find('\0'));
            if (!point.notFollowed.empty()) {
                answer.problem = "not fetched: " + point.notFollowed;
            } else if (answered) {
                answer.problem = "not fetched: an earlier CRL answered";
            } else if (!startsWithNoCase(uri, "http://")) {
                answer.problem = "not fetched: only http CRL locations are fetched";
            } else if (downloads >= kMaxCrlDownloadsPerCertificate) {
                answer.problem = "not fetched: " + std::to_string(kMaxCrlDownloadsPerCertificate) +
                                 " CRL locations were tried already";
            } else if (uri.find('\0') != std::string::npos) {
                answer.problem = "not fetched: the URL holds a NUL byte";
            } else {
                ++downloads;
                answer = askCrl(cert, issuer, uri, settings);
                answered = answer.verified;
            }
            add(std::move(answer));
        }
        if (point.uris.empty() && !point.notFollowed.empty()) {
            RevocationAnswer answer;
            answer.source = "CRL";
            answer.problem = "not fetched: " + point.notFollowed;
            add(std::move(answer));
        }
    }
    if (skipped > 0) {
        RevocationAnswer more;
        more.source = "CRL";
        more.problem = std::to_string(skipped) + " more CRL locations not listed and not fetched";
        record.answers.push_back(std::move(more));
    }
}

// Why a server certificate needs no revocation answer: it is short-lived
// for its issue date and names nowhere to ask. Empty when it needs one.
std::string revocationNotRequired(const X509* cert) {
    if (!isShortLived(cert) || !accessMethodUris(cert, NID_ad_OCSP).empty() || !crlDistributionPoints(cert).empty())
        return {};
    constexpr std::int64_t kDay = 86400;
    const std::int64_t lifetime = lifetimeSeconds(cert).value_or(0);
    const std::int64_t limit = shortLivedLimitSeconds(epochSeconds(X509_get0_notBefore(cert)).value_or(0));
    const auto count = [](std::int64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    std::string length = count(lifetime / kDay, "day");
    if (const std::int64_t hours = lifetime % kDay / 3600) length += " " + count(hours, "hour");
    return "short-lived: a lifetime of " + length + ", at most " + count(limit / kDay, "day") +
           " for its issue date, and it names no OCSP responder or CRL";
}

}  // namespace

bool requiresStapledOcsp(const X509* cert) {
    const TlsFeaturePtr features(static_cast<TLS_FEATURE*>(X509_get_ext_d2i(cert, NID_tlsfeature, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; features && i < sk_ASN1_INTEGER_num(features.get()); ++i)
        if (ASN1_INTEGER_get(sk_ASN1_INTEGER_value(features.get(), i)) == kStatusRequest) return true;
    return false;
}

RevocationReport checkChainRevocation(const ChainRevocationInput& input, const ChainRevocationSettings& settings) {
    RevocationReport report;
    report.checked = settings.askSources;
    const int count = input.built ? sk_X509_num(input.built) : 0;
    if (count == 0) return report;
    const int last = input.topIsTrustAnchor ? count - 1 : count;

    for (int depth = 0; depth < last; ++depth) {
        X509* cert = sk_X509_value(input.built, depth);
        X509* issuer = depth + 1 < count ? sk_X509_value(input.built, depth + 1) : nullptr;
        // Only the certificate's real issuer may speak about it. A chain that
        // verified to a trust anchor had every signature checked already.
        if (issuer && !input.topIsTrustAnchor && !isIssuerOf(issuer, cert)) issuer = nullptr;
        if (!issuer && X509_self_signed(cert, 0) == 1) continue;  // an untrusted root: nobody can revoke it
        CertificateRevocation record;
        record.depth = depth;
        record.subject = certfields::x509NameToString(X509_get_subject_name(cert));
        record.serialNumber = serialHex(cert);

        if (depth == 0) {
            if (input.stapled && input.stapled->present) record.answers.push_back(fromOcsp(*input.stapled, "stapled OCSP", ""));
            if (input.leafQueried && !input.leafResponder.empty()) {
                RevocationAnswer queried = fromOcsp(*input.leafQueried, "OCSP", input.leafResponder);
                queried.elapsedMs = input.leafOcspMs;
                record.answers.push_back(std::move(queried));
            }
        }
        if (settings.askSources) {
            if (!issuer) {
                RevocationAnswer none;
                none.source = "CRL";
                none.problem = "not asked: no issuer certificate to verify an answer with";
                record.answers.push_back(std::move(none));
            } else {
                if (depth > 0) {
                    const std::vector<std::string> responders = accessMethodUris(cert, NID_ad_OCSP);
                    if (!responders.empty()) {
                        const std::string url = responders.front().substr(0, responders.front().find('\0'));
                        if (settings.onOcspQuery) settings.onOcspQuery(url);
                        bool reused = false;
                        const auto started = std::chrono::steady_clock::now();
                        const auto cached = obtainOcspAnswer(cert, issuer, url, settings.limit, settings.proxy, &reused);
                        RevocationAnswer answer = fromOcsp(cached->answer, "OCSP", url);
                        answer.cache = reused ? "memory" : "";
                        answer.elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - started)
                                                                 .count());
                        record.answers.push_back(std::move(answer));
                    }
                }
                askCrls(cert, issuer, settings, record);
            }
        }
        for (const RevocationAnswer& answer : record.answers)
            if (answer.verified && severity(answer.status) > severity(record.status)) record.status = answer.status;
        if (depth == 0 && record.status.empty()) record.notRequiredReason = revocationNotRequired(cert);
        record.notRequired = !record.notRequiredReason.empty();
        report.certificates.push_back(std::move(record));
    }

    X509* leaf = sk_X509_value(input.built, 0);
    report.mustStaple = requiresStapledOcsp(leaf);
    if (report.mustStaple) {
        if (!input.stapled || !input.stapled->present)
            report.mustStapleProblem = "the server certificate requires a stapled OCSP response (Must-Staple), and the server sent none";
        else if (!input.stapled->signerVerified || !input.stapled->problem.empty())
            report.mustStapleProblem = "the server certificate requires a stapled OCSP response (Must-Staple), and the one sent cannot be used: " +
                                       input.stapled->problem;
    }
    return report;
}
