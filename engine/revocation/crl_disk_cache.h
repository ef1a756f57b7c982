#pragma once

// CRLs kept on disk between runs, one file per URL in the user's cache
// folder, so that the next run asks the server only whether the CRL changed
// (If-Modified-Since, If-None-Match). Only CRLs that verified for a
// certificate are kept, the folder holds at most a total size, and what is
// read back is verified again like a fresh download: the folder is trusted
// with nothing, and nothing in it (a link, a FIFO, a device) can make a
// check wait or read without end.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

/// What the disk cache holds at most unless the user sets another size:
/// about five CRLs of the largest size taken, hundreds of usual ones.
constexpr std::size_t kDefaultCrlCacheBytes = 100 * 1024 * 1024;

/// What is kept beside a CRL: what the server said to ask for it again, and
/// when it stops being usable.
struct CrlValidators {
    std::string lastModified;  // the Last-Modified header, if any
    std::string etag;          // the ETag header, if any
    std::time_t expires = 0;   // removed first after that
};

/// A CRL as it was last served.
struct StoredCrl {
    std::string body;  // DER
    CrlValidators validators;
};

/// `$XDG_CACHE_HOME/velkor` (an absolute XDG_CACHE_HOME only, as the XDG
/// rules ask), else `$HOME/.cache/velkor`; empty when neither is known.
std::string defaultCacheDirectory();

/// The files of one cache folder: `<directory>/crl/<SHA-256 of the URL>.crl`,
/// in folders of the user's own (made for the user alone; existing ones are
/// used as they are and never changed), each file written whole under a
/// temporary name and then renamed. Failures to read or write are no errors:
/// the CRL is then fetched as if nothing were kept.
class CrlDiskCache {
public:
    explicit CrlDiskCache(std::string directory, std::size_t maxTotalBytes = kDefaultCrlCacheBytes)
        : m_directory(std::move(directory)), m_maxTotalBytes(maxTotalBytes) {}

    /// What is kept for `url`, unless it is missing, not a plain file,
    /// damaged, about another URL or larger than `maxBodyBytes`.
    std::optional<StoredCrl> load(const std::string& url, std::size_t maxBodyBytes) const;
    /// Keeps `crl` for `url`, then trims the folder to its total size: the
    /// expired first, then the oldest. A CRL larger than the total is not kept.
    void save(const std::string& url, std::string_view body, const CrlValidators& validators) const;
    void remove(const std::string& url) const;
    /// The file that keeps `url`.
    std::string pathFor(const std::string& url) const;

private:
    std::string folder() const;
    void trim(const std::string& keep) const;

    std::string m_directory;
    std::size_t m_maxTotalBytes;
};
