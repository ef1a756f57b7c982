#include "revocation/crl_fetch.h"

#include <optional>

#include "revocation/crl_check.h"
#include "revocation/crl_disk_cache.h"
#include "revocation/ocsp_cache.h"
#include "revocation/revocation_cache.h"

namespace {

// What the process keeps of CRLs at most; a batch over many CAs stays bounded.
constexpr std::size_t kMaxCachedCrlBytes = 256 * 1024 * 1024;
// A CRL without a nextUpdate is reused this long.
constexpr std::time_t kReuseWithoutNextUpdate = 3600;
// Distribution points redirect to mirrors now and then; more is a loop.
constexpr int kMaxRedirects = 5;

SingleFlightCache<CrlDownload>& crlCache() {
    static SingleFlightCache<CrlDownload> cache(kMaxCachedCrlBytes);
    return cache;
}

std::shared_ptr<CrlDownload> parsed(const std::string& url, const std::string& body) {
    auto crl = std::make_shared<CrlDownload>();
    crl->url = url;
    crl->der = crlDerOf(body);
    crl->outline = readCrlOutline(crl->der);
    crl->cost = crl->der.size();
    const std::time_t next = crlNextUpdate(crl->outline);
    crl->expires = next != 0 ? next : std::time(nullptr) + kReuseWithoutNextUpdate;
    return crl;
}

std::shared_ptr<const CrlDownload> download(const std::string& url, const CrlFetchSettings& settings) {
    const auto started = std::chrono::steady_clock::now();
    const CrlDiskCache disk(settings.diskDirectory);
    const std::optional<StoredCrl> stored = disk.load(url, settings.maxBytes);

    http::Request request;
    request.maxRedirects = kMaxRedirects;
    if (stored) {
        request.ifModifiedSince = stored->lastModified;
        request.ifNoneMatch = stored->etag;
    }
    http::Limits limits;
    limits.wait = settings.limit;
    limits.maxBodyBytes = settings.maxBytes;
    limits.capText = "the CRL size cap of " + http::sizeText(settings.maxBytes);
    if (settings.onDownload) settings.onDownload(url);

    std::shared_ptr<CrlDownload> crl;
    try {
        const http::Response response = http::perform(url, request, limits, settings.proxy);
        if (response.status == 304 && stored) {
            crl = parsed(url, stored->body);
            crl->cache = "disk, not modified";
        } else if (response.status == 200) {
            crl = parsed(url, response.body);
            disk.save(url, StoredCrl{response.body, response.lastModified, response.etag});
        } else {
            throw http::Error("the server answered HTTP " + std::to_string(response.status));
        }
    } catch (const http::Error& e) {
        // Offline, a copy that is still current answers as well as the server would.
        if (!stored) throw;
        try {
            crl = parsed(url, stored->body);
        } catch (const CrlProblem&) {
            throw e;
        }
        if (crl->expires <= std::time(nullptr)) throw;
        crl->cache = std::string("disk, since the server could not be asked: ") + e.what();
    }
    crl->elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return crl;
}

}  // namespace

bool CrlDownload::verifiedWith(const std::string& issuerKey) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verifiedKeys.count(issuerKey) > 0;
}

void CrlDownload::markVerifiedWith(const std::string& issuerKey) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verifiedKeys.insert(issuerKey);
}

std::shared_ptr<const CrlDownload> obtainCrl(const std::string& url, const CrlFetchSettings& settings, bool* reused) {
    return crlCache().get(
        url, settings.limit, [&] { return download(url, settings); }, reused);
}

void forgetCrl(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings) {
    crlCache().forget(crl->url, crl);
    CrlDiskCache(settings.diskDirectory).remove(crl->url);
}

void clearRevocationCaches() {
    crlCache().clear();
    clearOcspCache();
}
