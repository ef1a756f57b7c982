#pragma once

// Downloading the CT log list, and keeping the last good copy on disk: the
// next run asks the server only whether it changed (If-None-Match,
// If-Modified-Since), and a run whose download fails may fall back on it.
// What is read back is checked again like a fresh download: the cache
// folder is trusted with nothing.

#include <optional>
#include <string>

#include "net/http_client.h"
#include "net/network_wait.h"

/// A list with its signature, as downloaded or kept.
struct LogListCopy {
    std::string list;
    std::string signature;  // empty when none was fetched
    std::string obtained;   // "downloaded", "from the disk cache, not modified", "from the disk cache"
    std::string lastModified;
    std::string etag;
};

struct LogListFetch {
    std::string url;
    std::string signatureUrl;    // empty: no signature is fetched
    std::string cacheDirectory;  // empty: nothing is kept
    netwait::WaitLimit limit;
    http::Proxy proxy;
};

/// What a download gave: the fresh copy (or the kept one the server says is
/// unchanged), the kept copy, and why the download failed.
struct LogListCopies {
    std::optional<LogListCopy> fresh;
    std::optional<LogListCopy> kept;
    std::string downloadProblem;
};

/// Downloads the list (and its signature), conditionally when a copy is kept.
LogListCopies fetchLogList(const LogListFetch& fetch);

/// Keeps `copy` of the list at `url` in `cacheDirectory`: `<dir>/ct/<SHA-256 of the URL>.list`,
/// readable by its owner only, written whole under a temporary name and renamed.
void keepLogList(const std::string& cacheDirectory, const std::string& url, const LogListCopy& copy);

/// The signature's URL beside a list's: ".json" at its end becomes ".sig", else ".sig" is added.
std::string signatureUrlFor(const std::string& listUrl);
