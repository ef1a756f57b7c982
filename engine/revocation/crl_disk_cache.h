#pragma once

// CRLs kept on disk between runs, one file per URL in the user's cache
// folder, so that the next run asks the server only whether the CRL changed
// (If-Modified-Since, If-None-Match). What is read back is verified again
// like a fresh download: the folder is trusted with nothing.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

/// A CRL as it was last served, with what the server said to ask for it again.
struct StoredCrl {
    std::string body;          // as served: DER or PEM
    std::string lastModified;  // the Last-Modified header, if any
    std::string etag;          // the ETag header, if any
};

/// `$XDG_CACHE_HOME/velkor` (an absolute XDG_CACHE_HOME only, as the XDG
/// rules ask), else `$HOME/.cache/velkor`; empty when neither is known.
std::string defaultCacheDirectory();

/// The files of one cache folder: `<directory>/crl/<SHA-256 of the URL>.crl`,
/// the folders made readable by their owner only, each file written whole
/// under a temporary name and then renamed. Failures to read or write are
/// no errors: the CRL is then fetched as if nothing were kept.
class CrlDiskCache {
public:
    explicit CrlDiskCache(std::string directory) : m_directory(std::move(directory)) {}

    /// What is kept for `url`, unless it is missing, damaged, about another
    /// URL or larger than `maxBodyBytes`.
    std::optional<StoredCrl> load(const std::string& url, std::size_t maxBodyBytes) const;
    void save(const std::string& url, const StoredCrl& crl) const;
    void remove(const std::string& url) const;
    /// The file that keeps `url`.
    std::string pathFor(const std::string& url) const;

private:
    std::string m_directory;
};
