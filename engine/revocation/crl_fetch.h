#pragma once

// Getting the CRL a URL names: from the process's cache while it is current,
// else from the server (asking only whether it changed when the disk cache
// has a copy), once for every check that needs it at the same time.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/http_client.h"
#include "net/network_wait.h"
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

    /// Whether the signature was already found good with this issuer
    /// certificate (by its SHA-256), and recording that it was.
    bool verifiedWith(const std::string& issuerKey) const;
    void markVerifiedWith(const std::string& issuerKey) const;

private:
    mutable std::mutex m_mutex;
    mutable std::set<std::string> m_verifiedKeys;
};

struct CrlFetchSettings {
    netwait::WaitLimit limit;
    http::Proxy proxy;
    std::size_t maxBytes = kDefaultMaxCrlBytes;
    std::string diskDirectory;                       // empty: no disk cache
    std::function<void(const std::string& url)> onDownload;  // told before the network is used
};

/// The CRL at `url`; `*reused` tells whether the process had it already.
/// Throws http::Error or CrlProblem with the reason when there is none.
std::shared_ptr<const CrlDownload> obtainCrl(const std::string& url, const CrlFetchSettings& settings, bool* reused);

/// Forgets a CRL that proved unusable (a wrong signature, say), in memory and on disk.
void forgetCrl(const std::shared_ptr<const CrlDownload>& crl, const CrlFetchSettings& settings);

/// Empties the process's CRL and OCSP caches (for tests).
void clearRevocationCaches();
