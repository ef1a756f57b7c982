#include "revocation/ocsp_cache.h"

#include <chrono>

#include <openssl/ocsp.h>

#include "revocation/ocsp_query.h"
#include "revocation/revocation_cache.h"
#include "velkor/openssl_handles.h"

namespace {

// Answers are a few kilobytes; this keeps thousands.
constexpr std::size_t kMaxCachedOcspBytes = 16 * 1024 * 1024;
constexpr std::size_t kAnswerCost = 2048;

SingleFlightCache<CachedOcspAnswer>& ocspCache() {
    static SingleFlightCache<CachedOcspAnswer> cache(kMaxCachedOcspBytes);
    return cache;
}

// The responder and the certificate identifier (issuer name and key hashes, serial).
std::string keyOf(X509* cert, X509* issuer, const std::string& url) {
    const OcspCertIdPtr id(OCSP_cert_to_id(nullptr, cert, issuer));
    unsigned char* der = nullptr;
    const int length = id ? i2d_OCSP_CERTID(id.get(), &der) : 0;
    const OpenSslBytesPtr own(der);
    return url + "\n" + (length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)) : "");
}

}  // namespace

std::shared_ptr<const CachedOcspAnswer> obtainOcspAnswer(X509* cert, X509* issuer, const std::string& url,
                                                         const netwait::WaitLimit& limit, const http::Proxy& proxy,
                                                         bool* reused) {
    const auto fetch = [&] {
        const auto started = std::chrono::steady_clock::now();
        auto cached = std::make_shared<CachedOcspAnswer>();
        std::time_t nextUpdate = 0;
        cached->answer = askOcspResponder(cert, issuer, url, limit, proxy, &nextUpdate);
        // A query that ran out of this check's time, or was cancelled, says
        // nothing to the checks that wait for it: they ask on their own.
        if (!cached->answer.signerVerified && (limit.isCancelled() || netwait::Clock::now() >= limit.deadline))
            throw http::Error(cached->answer.problem.empty() ? "no answer within the time limit" : cached->answer.problem);
        cached->elapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        // Only a verified answer is worth keeping.
        if (cached->answer.signerVerified) cached->expires = nextUpdate;
        cached->cost = kAnswerCost;
        return std::shared_ptr<const CachedOcspAnswer>(cached);
    };
    try {
        return ocspCache().get(keyOf(cert, issuer, url), limit, fetch, reused);
    } catch (const std::exception& e) {
        // This check's own time ran out, asking or waiting for another check's query.
        auto failed = std::make_shared<CachedOcspAnswer>();
        failed->answer.problem = e.what();
        return failed;
    }
}

void clearOcspCache() { ocspCache().clear(); }
