#pragma once

// Getting the CRL a URL names: from the process's cache while it is current,
// else from the server (asking only whether it changed when the disk cache
// has a copy), once for every check that needs it at the same time. A CRL is
// read and its signature verified once, however many checks share it.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http_client.h"
#include "net/network_wait.h"
#include "revocation/crl_disk_cache.h"
#include "revocation/crl_reader.h"

/// The largest CRL taken from a server unless the user sets another cap.
constexpr std::size_t kDefaultMaxCrlBytes = 20 * 1024 * 1024;

/// A CRL as obtained, shared by every check that uses it.
struct CrlDownload {
    std::string url;
    std::string der;
    CrlOutline outline;    // views into `der`
    std::time_t expires = 0;  // until when the process reuses it
    std::size_t cost = 0;
    std::string cache;     // "", "disk", "disk, not modified", or why the disk copy stood in
    long elapsedMs = 0;    // the fetch, for the check that made it
    /// What the server said to ask for it again; set for a copy just
    /// downloaded, which the disk keeps once it verified.
    CrlValidators validators;
    bool downloaded = false;

    /// Why `issuer` does not vouch for the signature, empty when it does.
    /// Verified once per issuer certificate (`issuerKey`, its SHA-256) for
    /// every check that shares the CRL; checks that ask at the same time wait
    /// for that one verification instead of each making their own.
    std::string signatureProblem(const std::string& issuerKey, const std::function<std::string()>& verify) const;
    /// True for the first caller only: the one that writes it to disk.
    bool claimDiskCopy() const;

private:
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::string> m_signatureProblems;
    mutable bool m_diskClaimed = false;
};

struct CrlFetchSettings {
    netwait::WaitLimit limit;
    http::Proxy proxy;
    std::size_t maxBytes = kDefaultMaxCrlBytes;
    std::string diskDirectory;                       // empty: no disk cache
    std::size_t maxDiskBytes = kDefaultCrlCacheBytes;
    std::function<void(const std::string& url)> onDownload;  // told before the network is used
};

/// Redirects a CRL location may take: one, to another plain http URL, for a
/// CA that moved its CRLs to a mirror; a second is refused.
constexpr int kMaxCrlRedirects = 1;

/// The CRL at `url`; `*reused` tells whether the process had it already.
/// Throws http::Error or CrlProblem with the reason when there is none.
std::shared_ptr<const CrlDownload> obtainCrl(const std::string& url, const CrlFetchSettings& settings, bool* reused);

/// Keeps a CRL just downloaded on disk, once it verified for a certificate.
void keepCrlOnDisk(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings);

/// Forgets a CRL that proved unusable (a wrong signature, say), in memory and on disk.
void forgetCrl(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings);

/// Empties the process's CRL and OCSP caches (for tests).
void clearRevocationCaches();
