#include "revocation/crl_fetch.h"

#include <algorithm>
#include <optional>

#include "revocation/crl_check.h"
#include "revocation/ocsp_cache.h"
#include "revocation/revocation_cache.h"

namespace {

// What the process keeps of CRLs at most; a batch over many CAs stays bounded.
constexpr std::size_t kMaxCachedCrlBytes = 256 * 1024 * 1024;
// A CRL without a nextUpdate is reused at most this long, within its day.
constexpr std::time_t kReuseWithoutNextUpdate = 3600;

SingleFlightCache<CrlDownload>& crlCache() {
    static SingleFlightCache<CrlDownload> cache(kMaxCachedCrlBytes);
    return cache;
}

std::shared_ptr<CrlDownload> parsed(const std::string& url, std::string body) {
    auto crl = std::make_shared<CrlDownload>();
    crl->url = url;
    crl->der = crlDerOf(std::move(body));
    crl->outline = readCrlOutline(crl->der);
    crl->cost = crl->der.size();
    crl->expires = crlUsableUntil(crl->outline);
    if (crl->outline.nextUpdate.empty()) crl->expires = std::min(crl->expires, std::time(nullptr) + kReuseWithoutNextUpdate);
    return crl;
}

std::shared_ptr<const CrlDownload> download(const std::string& url, const CrlFetchSettings& settings) {
    const auto started = std::chrono::steady_clock::now();
    const CrlDiskCache disk(settings.diskDirectory, settings.maxDiskBytes);
    // A kept copy that no longer reads as a CRL is damaged: it goes, and the
    // server is asked for the whole CRL at once.
    std::shared_ptr<CrlDownload> kept;
    CrlValidators keptValidators;
    if (std::optional<StoredCrl> stored = disk.load(url, settings.maxBytes)) {
        try {
            keptValidators = stored->validators;
            kept = parsed(url, std::move(stored->body));
        } catch (const CrlProblem&) {
            disk.remove(url);
        }
    }

    http::Request request;
    request.maxRedirects = kMaxCrlRedirects;
    if (kept) {
        request.ifModifiedSince = keptValidators.lastModified;
        request.ifNoneMatch = keptValidators.etag;
    }
    http::Limits limits;
    limits.wait = settings.limit;
    limits.maxBodyBytes = settings.maxBytes;
    limits.capText = "the CRL size cap of " + http::sizeText(settings.maxBytes);
    if (settings.onDownload) settings.onDownload(url);

    std::shared_ptr<CrlDownload> crl;
    try {
        http::Response response = http::perform(url, request, limits, settings.proxy);
        if (response.status == 304 && kept) {
            crl = std::move(kept);
            crl->cache = "disk, not modified";
        } else if (response.status == 200) {
            kept.reset();  // one large CRL in memory at a time
            crl = parsed(url, std::move(response.body));
            crl->validators = CrlValidators{response.lastModified, response.etag, crl->expires};
            crl->downloaded = true;
        } else {
            throw http::Error(http::peerOf(response.url) + " answered HTTP " + std::to_string(response.status));
        }
    } catch (const http::Error& e) {
        // Offline, a copy that is still current answers as well as the server would.
        if (!kept || kept->expires <= std::time(nullptr)) throw;
        crl = std::move(kept);
        crl->cache = std::string("disk, since the server could not be asked: ") + e.what();
    }
    crl->elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return crl;
}

}  // namespace

std::string CrlDownload::signatureProblem(const std::string& issuerKey, const std::function<std::string()>& verify) const {
    // Held while verifying: a second check waits for the first one's answer
    // instead of hashing its own copy of a CRL of many megabytes.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_signatureProblems.find(issuerKey);
    if (found != m_signatureProblems.end()) return found->second;
    std::string problem = verify();
    if (!issuerKey.empty()) m_signatureProblems.emplace(issuerKey, problem);
    return problem;
}

bool CrlDownload::claimDiskCopy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_diskClaimed) return false;
    m_diskClaimed = true;
    return true;
}

std::shared_ptr<const CrlDownload> obtainCrl(const std::string& url, const CrlFetchSettings& settings, bool* reused) {
    return crlCache().get(
        url, settings.limit, [&] { return download(url, settings); }, reused);
}

void keepCrlOnDisk(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings) {
    if (settings.diskDirectory.empty() || !crl->downloaded || !crl->claimDiskCopy()) return;
    CrlDiskCache(settings.diskDirectory, settings.maxDiskBytes).save(crl->url, crl->der, crl->validators);
}

void forgetCrl(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings) {
    crlCache().forget(crl->url, crl);
    CrlDiskCache(settings.diskDirectory).remove(crl->url);
}

void clearRevocationCaches() {
    crlCache().clear();
    clearOcspCache();
}
