/*
 * Checks revocation for every certificate of a built chain but its trust anchor, each against the
 * next certificate as issuer. checkChainRevocation creates one RequestBudget per check;
 * askResponders and then askCrls spend it through the shared Asking, each also under its own
 * per-certificate cap. askCrl may go on to askDelta, which combines a delta CRL with the complete
 * one. Each certificate's entries go through an AnswerList that caps what is listed, and
 * settleStatus then picks the most severe verified status. A chain that does not reach a trust
 * anchor only gets the server certificate's existing answers reported; Must-Staple is judged for
 * the server certificate in either case.
 */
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

// A CA names one responder, or two for failover; more are not asked.
constexpr int kMaxRespondersPerCertificate = 2;
// A certificate names one or two CRL locations; a longer list is not read to its end.
constexpr int kMaxCrlUrlsPerCertificate = 3;
// What the diagnosis lists of one certificate's URLs of one kind.
constexpr std::size_t kMaxUrlsListed = 8;
// The TLS feature number of status_request.
constexpr long kStatusRequest = 5;

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Only the text is lowered, so the prefix must be given in lower case; text shorter than the
// prefix fails.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Empty when the serial cannot be converted to a big number or to hex.
std::string serialHex(const X509* cert) {
    const BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    const OpenSslStringPtr hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? std::string(hex.get()) : std::string();
}

// The issuer certificate's SHA-256: a signature checked with it holds for every check that has it.
std::string issuerFingerprint(X509* issuer) {
    // The raw digest bytes, not hex, keyed into each CRL's signature result; empty when hashing
    // fails.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(issuer, EVP_sha256(), digest, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The URLs of one check still to be asked.
class RequestBudget {
public:
    // Every URL actually asked or fetched takes one unit. The count is shared by all certificates
    // and all sources of one check, so later certificates may find it spent.
    bool take() {
        if (m_left == 0) return false;
        --m_left;
        return true;
    }
    std::string exhausted() const {
        return "not asked: the check asked " + std::to_string(kMaxRevocationRequestsPerCheck) +
               " URLs about revocation already";
    }

private:
    int m_left = kMaxRevocationRequestsPerCheck;
};

// What the chain's revocation needs in every step.
struct Asking {
    // Held by reference: the settings and budget belong to checkChainRevocation and must outlive
    // every step of the walk.
    const ChainRevocationSettings& settings;
    RequestBudget& budget;
    CrlFetchSettings fetch;
};

// The status is copied only from an answer whose signer verified and that names no problem; the
// times are copied either way, and an unverified answer without a problem is marked "no answer".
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
    result.clockSkewSeconds = answer.clockSkewSeconds;
    result.problem = answer.problem;
    if (!result.verified && result.problem.empty()) result.problem = "no answer";
    return result;
}

// Orders statuses so revoked outranks unknown, which outranks good; any other text ranks 0, so any
// verified answer replaces an empty status.
int severity(const std::string& status) {
    if (status == "revoked") return 3;
    if (status == "unknown") return 2;
    if (status == "good") return 1;
    return 0;
}

// Why a URL a certificate names is not asked, before any limit: empty when it may be.
std::string unusableUrl(const std::string& url, const char* what) {
    // The NUL test runs on the full bytes, before the scheme is compared without regard to case.
    if (url.find('\0') != std::string::npos) return "not asked: the URL holds a NUL byte";
    if (!startsWithNoCase(url, "http://")) return std::string("not asked: only http ") + what + " are asked";
    return {};
}

// Lists answers about one certificate, up to a count; the rest are counted.
class AnswerList {
public:
    // The summary entry is appended when the list is destroyed, so it always follows the listed
    // answers of the function that owns the list.
    AnswerList(CertificateRevocation& record, const char* source) : m_record(record), m_source(source) {}
    ~AnswerList() {
        if (m_skipped == 0) return;
        RevocationAnswer more;
        more.source = m_source;
        more.problem = std::to_string(m_skipped) + " more " + m_source + " locations not listed and not asked";
        m_record.answers.push_back(std::move(more));
    }
    AnswerList(const AnswerList&) = delete;
    AnswerList& operator=(const AnswerList&) = delete;
    // Example: ten URLs give eight listed entries, and the destructor then adds one entry saying
    // "2 more ... not listed".
    void add(RevocationAnswer answer) {
        if (m_listed < kMaxUrlsListed) {
            m_record.answers.push_back(std::move(answer));
            ++m_listed;
        } else {
            ++m_skipped;
        }
    }

private:
    CertificateRevocation& m_record;
    const char* m_source;
    std::size_t m_listed = 0;
    std::size_t m_skipped = 0;
};

// The responders of a certificate in order, until one gives a verified answer.
void askResponders(X509* cert, X509* issuer, const std::vector<std::string>& urls, std::size_t first, int alreadyAsked,
                   bool answered, Asking& asking, CertificateRevocation& record) {
    // Every remaining URL still gets an entry with its reason. The checks run in order (unusable,
    // already answered, per-certificate cap, budget), so budget is taken only when all the others
    // pass.
    AnswerList list(record, "OCSP");
    int asked = alreadyAsked;
    for (std::size_t i = first; i < urls.size(); ++i) {
        // The URL is shown cut at its first NUL, while unusableUrl is given the full bytes so such
        // a URL is still refused.
        const std::string url = urls[i].substr(0, urls[i].find('\0'));
        RevocationAnswer answer;
        answer.source = "OCSP";
        answer.url = url;
        if (std::string why = unusableUrl(urls[i], "responders"); !why.empty()) {
            answer.problem = why;
        } else if (answered) {
            answer.problem = "not asked: an earlier responder answered";
        } else if (asked >= kMaxRespondersPerCertificate) {
            answer.problem = "not asked: " + std::to_string(kMaxRespondersPerCertificate) + " responders were asked already";
        } else if (!asking.budget.take()) {
            answer.problem = asking.budget.exhausted();
        } else {
            ++asked;
            if (asking.settings.onOcspQuery) asking.settings.onOcspQuery(url);
            bool reused = false;
            const auto started = Clock::now();
            const auto cached = obtainOcspAnswer(cert, issuer, url, asking.settings.limit, asking.settings.proxy, &reused);
            answer = fromOcsp(cached->answer, "OCSP", url);
            answer.cache = reused ? "memory" : "";
            answer.elapsedMs = millisecondsSince(started);
            // Only a verified answer stops the search; an unverified one leaves the next responder
            // to be asked.
            answered = answer.verified;
        }
        list.add(std::move(answer));
    }
}

// A CRL of `url` for the certificate, judged with the CRL's one shared verification of its signature.
CrlVerdict judgeShared(const std::shared_ptr<const CrlDownload>& crl, X509* cert, X509* issuer, const std::string& key) {
    // Signature checks go through the download's signatureProblem under the issuer's fingerprint,
    // so issuers with the same certificate share one result.
    const CrlSignatureCheck shared = [&](const CrlOutline& outline, X509* signer) {
        return crl->signatureProblem(key, [&] { return crlSignatureProblem(outline, signer); });
    };
    return judgeCrl(crl->outline, crl->url, cert, issuer, std::time(nullptr), shared);
}

// The delta CRL beside a complete CRL that answered, and what the two say together.
void askDelta(X509* cert, X509* issuer, const CrlDownload& base, const std::string& key, Asking& asking,
              CrlVerdict& verdict, DeltaCrlAnswer& delta) {
    // The first usable URI across all freshest-CRL points is taken; `unusable` keeps the reason of
    // the last one refused.
    const std::vector<CrlDistributionPoint> points = freshestCrlPoints(cert, base.outline);
    std::string unusable;
    for (const CrlDistributionPoint& point : points) {
        for (const std::string& uri : point.uris) {
            if (!point.notFollowed.empty()) {
                unusable = "not fetched: " + point.notFollowed;
            } else if (std::string why = unusableUrl(uri, "delta CRL locations"); !why.empty()) {
                unusable = why;
            } else if (delta.url.empty()) {
                delta.url = uri;
            }
        }
    }
    // A certificate without freshest-CRL points leaves the delta with no problem; points that name
    // nothing usable give one.
    if (delta.url.empty()) {
        // Named, but nowhere this program fetches from.
        if (!points.empty()) delta.problem = unusable.empty() ? "the delta CRL names no location" : unusable;
        return;
    }
    if (!asking.budget.take()) {
        delta.problem = asking.budget.exhausted();
        return;
    }
    const auto started = Clock::now();
    try {
        bool reused = false;
        const std::shared_ptr<const CrlDownload> crl = obtainCrl(delta.url, asking.fetch, &reused);
        delta.cache = reused ? "memory" : crl->cache;
        const CrlSignatureCheck shared = [&](const CrlOutline& outline, X509* signer) {
            return crl->signatureProblem(key, [&] { return crlSignatureProblem(outline, signer); });
        };
        const DeltaVerdict judged = judgeDeltaCrl(crl->outline, base.outline, cert, issuer, std::time(nullptr), shared);
        delta.crlNumber = judged.crlNumber;
        delta.thisUpdate = judged.thisUpdate;
        delta.nextUpdate = judged.nextUpdate;
        delta.clockSkewSeconds = judged.clockSkewSeconds;
        delta.problem = judged.problem;
        // Only a delta that took part in the verdict is kept on disk, and the complete CRL's
        // verdict is replaced by the combination.
        delta.used = judged.status != DeltaVerdict::Status::NotUsed;
        if (judged.status == DeltaVerdict::Status::Revoked) delta.listed = "revoked";
        if (judged.status == DeltaVerdict::Status::Removed) delta.listed = "removed";
        if (delta.used) keepCrlOnDisk(crl, asking.fetch);
        verdict = withDelta(std::move(verdict), judged);
    } catch (const std::exception& e) {
        delta.problem = e.what();
    }
    delta.elapsedMs = millisecondsSince(started);
    ERR_clear_error();
}

RevocationAnswer askCrl(X509* cert, X509* issuer, const std::string& url, Asking& asking) {
    RevocationAnswer answer;
    answer.source = "CRL";
    answer.url = url;
    const auto started = Clock::now();
    try {
        const std::string key = issuerFingerprint(issuer);
        bool reused = false;
        std::shared_ptr<const CrlDownload> crl = obtainCrl(url, asking.fetch, &reused);
        CrlVerdict verdict = judgeShared(crl, cert, issuer, key);
        // A kept copy that fails its signature is damaged: the server is asked
        // for the whole CRL at once, within the same bounds.
        if (verdict.status == CrlVerdict::Status::NoAnswer && verdict.problem.find("signature") != std::string::npos) {
            const bool fromDisk = !reused && crl->cache.rfind("disk", 0) == 0;
            forgetCrl(crl, asking.fetch);
            if (fromDisk && asking.budget.take()) {
                crl = obtainCrl(url, asking.fetch, &reused);
                verdict = judgeShared(crl, cert, issuer, key);
                if (verdict.status == CrlVerdict::Status::NoAnswer && verdict.problem.find("signature") != std::string::npos)
                    forgetCrl(crl, asking.fetch);
            }
        }
        answer.cache = reused ? "memory" : crl->cache;
        // Only a CRL that gave an answer is kept on disk and has its delta asked.
        if (verdict.status != CrlVerdict::Status::NoAnswer) {
            keepCrlOnDisk(crl, asking.fetch);
            askDelta(cert, issuer, *crl, key, asking, verdict, answer.delta);
        }
        answer.thisUpdate = verdict.thisUpdate;
        answer.nextUpdate = verdict.nextUpdate;
        answer.clockSkewSeconds = verdict.clockSkewSeconds;
        answer.crlNumber = verdict.crlNumber;
        switch (verdict.status) {
        case CrlVerdict::Status::Good: answer.status = "good"; break;
        case CrlVerdict::Status::Revoked:
            answer.status = "revoked";
            answer.revocationTime = verdict.revocationTime;
            answer.revocationReason = verdict.revocationReason;
            break;
        case CrlVerdict::Status::NoAnswer: answer.problem = verdict.problem; break;
        }
        // Verified exactly when the verdict was good or revoked.
        answer.verified = !answer.status.empty();
    } catch (const std::exception& e) {
        // Time and cache stay empty on a thrown failure; the elapsed time is still recorded below.
        answer.problem = e.what();
    }
    answer.elapsedMs = millisecondsSince(started);
    ERR_clear_error();
    return answer;
}

void askCrls(X509* cert, X509* issuer, Asking& asking, CertificateRevocation& record) {
    AnswerList list(record, "CRL");
    int asked = 0;
    bool answered = false;
    // The checks run in a different order than for responders: a point's own refusal and an
    // earlier answer come before the scheme and NUL tests.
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
            } else if (uri.find('\0') != std::string::npos) {
                answer.problem = "not fetched: the URL holds a NUL byte";
            } else if (asked >= kMaxCrlUrlsPerCertificate) {
                answer.problem = "not fetched: " + std::to_string(kMaxCrlUrlsPerCertificate) +
                                 " CRL locations were tried already";
            } else if (!asking.budget.take()) {
                answer.problem = asking.budget.exhausted();
            } else {
                ++asked;
                answer = askCrl(cert, issuer, uri, asking);
                answered = answer.verified;
            }
            list.add(std::move(answer));
        }
        // A point that names no URI but has a reason not to be followed still gets one entry.
        if (point.uris.empty() && !point.notFollowed.empty()) {
            RevocationAnswer answer;
            answer.source = "CRL";
            answer.problem = "not fetched: " + point.notFollowed;
            list.add(std::move(answer));
        }
    }
}

// What the check already has about the server's certificate: the stapled
// response and the OCSP page's query.
void addLeafAnswers(const ChainRevocationInput& input, CertificateRevocation& record) {
    // The stapled answer has no URL; the page's query keeps the time it took then, as it is not
    // asked again here.
    if (input.stapled && input.stapled->present) record.answers.push_back(fromOcsp(*input.stapled, "stapled OCSP", ""));
    if (input.leafQueried && !input.leafResponder.empty()) {
        RevocationAnswer queried = fromOcsp(*input.leafQueried, "OCSP", input.leafResponder);
        queried.elapsedMs = input.leafOcspMs;
        record.answers.push_back(std::move(queried));
    }
}

// Why a server certificate needs no revocation answer: it is short-lived
// for its issue date and names nowhere to ask. Empty when it needs one.
std::string revocationNotRequired(const X509* cert) {
    // Only applies when the certificate is short-lived and names neither an OCSP responder nor a
    // CRL. Example: a lifetime of 200000 seconds reads "2 days 7 hours"; missing times read as 0.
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

CertificateRevocation recordOf(X509* cert, int depth) {
    CertificateRevocation record;
    record.depth = depth;
    record.subject = certfields::x509NameToString(X509_get_subject_name(cert));
    record.serialNumber = serialHex(cert);
    return record;
}

// recordOf leaves the reason empty, so only the server certificate can be marked not required, and
// only when no verified answer gave a status.
void settleStatus(CertificateRevocation& record, const X509* cert) {
    for (const RevocationAnswer& answer : record.answers)
        if (answer.verified && severity(answer.status) > severity(record.status)) record.status = answer.status;
    if (record.depth == 0 && record.status.empty()) record.notRequiredReason = revocationNotRequired(cert);
    record.notRequired = !record.notRequiredReason.empty();
}

}  // namespace

bool requiresStapledOcsp(const X509* cert) {
    // A missing or undecodable TLS feature extension gives no stack and so false; the decode's
    // errors are cleared.
    const TlsFeaturePtr features(static_cast<TLS_FEATURE*>(X509_get_ext_d2i(cert, NID_tlsfeature, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; features && i < sk_ASN1_INTEGER_num(features.get()); ++i)
        if (ASN1_INTEGER_get(sk_ASN1_INTEGER_value(features.get(), i)) == kStatusRequest) return true;
    return false;
}

RevocationReport checkChainRevocation(const ChainRevocationInput& input, const ChainRevocationSettings& settings) {
    RevocationReport report;
    // Reflects the setting even when the chain is empty and nothing is reported.
    report.checked = settings.askSources;
    const int count = input.built ? sk_X509_num(input.built) : 0;
    if (count == 0) return report;

    if (!input.topIsTrustAnchor) {
        // Nothing a certificate of an unverified chain names is asked: only
        // what the check has about the server's certificate is reported.
        if (settings.askSources)
            report.notAskedReason =
                "the chain does not verify to a trust anchor, so no CRL and no OCSP responder its certificates name "
                "was asked (only the OCSP page's query of the server certificate)";
        X509* leaf = sk_X509_value(input.built, 0);
        CertificateRevocation record = recordOf(leaf, 0);
        addLeafAnswers(input, record);
        settleStatus(record, leaf);
        report.certificates.push_back(std::move(record));
    } else {
        // One budget for the whole chain, so the server certificate's sources are asked first.
        RequestBudget budget;
        Asking asking{settings, budget, {}};
        asking.fetch.limit = settings.limit;
        asking.fetch.proxy = settings.proxy;
        asking.fetch.maxBytes = settings.maxCrlBytes;
        asking.fetch.diskDirectory = settings.diskDirectory;
        asking.fetch.maxDiskBytes = settings.maxDiskBytes;
        asking.fetch.onDownload = settings.onCrlDownload;
        // Every certificate of the path but its trust anchor; each one's
        // issuer is the next, whose signature verification checked.
        for (int depth = 0; depth + 1 < count; ++depth) {
            X509* cert = sk_X509_value(input.built, depth);
            X509* issuer = sk_X509_value(input.built, depth + 1);
            CertificateRevocation record = recordOf(cert, depth);
            if (depth == 0) addLeafAnswers(input, record);
            if (settings.askSources) {
                const std::vector<std::string> responders = accessMethodUris(cert, NID_ad_OCSP);
                // The OCSP page asked the server certificate's first responder already.
                const bool pageAsked = depth == 0 && !input.leafResponder.empty() && !responders.empty();
                const bool pageAnswered = pageAsked && input.leafQueried && input.leafQueried->signerVerified &&
                                          input.leafQueried->problem.empty();
                askResponders(cert, issuer, responders, pageAsked ? 1 : 0, pageAsked ? 1 : 0, pageAnswered, asking,
                              record);
                // CRLs are asked whatever OCSP said, each source keeping its own "answered" state.
                askCrls(cert, issuer, asking, record);
            }
            settleStatus(record, cert);
            report.certificates.push_back(std::move(record));
        }
    }

    X509* leaf = sk_X509_value(input.built, 0);
    report.mustStaple = requiresStapledOcsp(leaf);
    // Also judged for a chain that did not verify: the stapled answer is either missing or
    // unusable, with the stapled problem appended in the latter case.
    if (report.mustStaple) {
        if (!input.stapled || !input.stapled->present)
            report.mustStapleProblem = "the server certificate requires a stapled OCSP response (Must-Staple), and the server sent none";
        else if (!input.stapled->signerVerified || !input.stapled->problem.empty())
            report.mustStapleProblem = "the server certificate requires a stapled OCSP response (Must-Staple), and the one sent cannot be used: " +
                                       input.stapled->problem;
    }
    return report;
}
