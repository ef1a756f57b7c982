/*
 * Fetches the log list and an optional detached signature over HTTP, and keeps a copy on disk as a
 * line-based head followed by the raw signature bytes and then the list bytes. fetchLogList first
 * reads the kept copy for the URL and sends its Last-Modified and ETag as conditional headers; a
 * 304 reuses the kept bytes. On an http::Error it records downloadProblem and still returns the
 * kept copy. keepLogList writes a new copy under a random temporary name inside owner-only
 * directories and renames it into place. loadKept refuses any file whose head does not match that
 * exact layout.
 */
#include "ct/log_list_download.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "ct/log_list.h"
#include "x509/hex_text.h"

namespace fs = std::filesystem;

namespace {

// First line of every cache file; a file that starts any other way is not read.
constexpr const char* kMagic = "velkor-ct-log-list 1";
// A signature is a few hundred bytes: RSA 4096 is 512.
constexpr std::size_t kMaxSignatureBytes = 16 * 1024;
// A CDN may send the list on from another address once or twice.
constexpr int kMaxRedirects = 3;

// Hashing gives each URL a fixed-length file name free of path characters. The url line inside the
// file is checked again on load.
std::string pathFor(const std::string& directory, const std::string& url) {
    return directory + "/ct/" + sha256Hex(url) + ".list";
}

// One line of the file's head: no line ends inside, nothing unprintable.
bool isLineSafe(const std::string& value) {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// Errors from creating the directory are ignored; what matters is whether a directory exists
// afterwards. The change to owner-only permissions is attempted, but its failure does not stop the
// caller.
bool makePrivateDirectory(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (!fs::is_directory(path, error)) return false;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    return true;
}

std::optional<LogListCopy> loadKept(const std::string& directory, const std::string& url) {
    if (directory.empty()) return std::nullopt;
    const std::string path = pathFor(directory, url);
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // The bound is the largest list, plus the largest signature, plus 4096 bytes for the head.
    if (error || size > kMaxCtLogListBytes + kMaxSignatureBytes + 4096) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string magic, urlLine, modifiedLine, etagLine, signatureLine, blank;
    // One field per line: the magic, "url <url>", "last-modified <v>", "etag <v>",
    // "signature-bytes <n>", then an empty line. Any mismatch gives nothing, including a copy kept
    // for another URL.
    if (!in || !std::getline(in, magic) || magic != kMagic || !std::getline(in, urlLine) || urlLine != "url " + url ||
        !std::getline(in, modifiedLine) || modifiedLine.rfind("last-modified ", 0) != 0 ||
        !std::getline(in, etagLine) || etagLine.rfind("etag ", 0) != 0 || !std::getline(in, signatureLine) ||
        signatureLine.rfind("signature-bytes ", 0) != 0 || !std::getline(in, blank) || !blank.empty())
        return std::nullopt;
    LogListCopy copy;
    // 14 and 5 are the lengths of "last-modified " and "etag ".
    copy.lastModified = modifiedLine.substr(14);
    copy.etag = etagLine.substr(5);
    std::size_t signatureBytes = 0;
    try {
        // 16 is the length of "signature-bytes "; stoul throws on text that is not a number.
        signatureBytes = std::stoul(signatureLine.substr(16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (signatureBytes > kMaxSignatureBytes) return std::nullopt;
    // After the blank line the stream stands at the first signature byte, so the rest of the file
    // splits into the signature and then the list. For example, a 1000-byte file with a 100-byte
    // head and 256 signature bytes leaves 644 list bytes.
    const auto headSize = static_cast<std::uintmax_t>(in.tellg());
    if (size < headSize + signatureBytes) return std::nullopt;
    copy.signature.resize(signatureBytes);
    copy.list.resize(static_cast<std::size_t>(size - headSize - signatureBytes));
    in.read(copy.signature.data(), static_cast<std::streamsize>(copy.signature.size()));
    in.read(copy.list.data(), static_cast<std::streamsize>(copy.list.size()));
    // A short read of either part fails here.
    if (!in) return std::nullopt;
    copy.obtained = "from the disk cache";
    return copy;
}

http::Response get(const std::string& url, const LogListFetch& fetch, std::size_t cap, const std::string& capText,
                   const LogListCopy* kept) {
    http::Request request;
    request.maxRedirects = kMaxRedirects;
    request.httpsAllowed = true;
    // Conditional headers are sent only when a copy is kept, and only then can the server answer
    // 304.
    if (kept) {
        request.ifModifiedSince = kept->lastModified;
        request.ifNoneMatch = kept->etag;
    }
    http::Limits limits;
    limits.wait = fetch.limit;
    limits.maxBodyBytes = cap;
    limits.capText = capText;
    return http::perform(url, request, limits, fetch.proxy);
}

}  // namespace

std::string signatureUrlFor(const std::string& listUrl) {
    const std::string json = ".json";
    // The suffix is replaced only when the URL is longer than ".json". For example, .../list.json
    // gives .../list.sig, and .../list gives .../list.sig.
    if (listUrl.size() > json.size() && listUrl.compare(listUrl.size() - json.size(), json.size(), json) == 0)
        return listUrl.substr(0, listUrl.size() - json.size()) + ".sig";
    return listUrl + ".sig";
}

LogListCopies fetchLogList(const LogListFetch& fetch) {
    LogListCopies copies;
    copies.kept = loadKept(fetch.cacheDirectory, fetch.url);
    try {
        const http::Response response =
            get(fetch.url, fetch, kMaxCtLogListBytes, "8 MiB, the most a log list may hold", copies.kept ? &*copies.kept : nullptr);
        LogListCopy fresh;
        // A 304 counts only when a copy is kept. A 304 without one, like any status other than
        // 200, throws and is caught below.
        if (response.status == 304 && copies.kept) {
            fresh = *copies.kept;
            fresh.obtained = "from the disk cache, not modified";
        } else if (response.status == 200) {
            fresh.list = response.body;
            fresh.lastModified = response.lastModified;
            fresh.etag = response.etag;
            fresh.obtained = "downloaded";
        } else {
            throw http::Error(fetch.url + " answered HTTP " + std::to_string(response.status));
        }
        // A failed signature download throws before fresh is stored, so the fresh list is dropped
        // with it.
        if (!fetch.signatureUrl.empty()) {
            // Fetched whole each time: it is small, and must match the list it came with.
            const http::Response signature = get(fetch.signatureUrl, fetch, kMaxSignatureBytes, "16 KiB", nullptr);
            if (signature.status != 200)
                throw http::Error("the signature " + fetch.signatureUrl + " answered HTTP " +
                                  std::to_string(signature.status));
            fresh.signature = signature.body;
        }
        copies.fresh = std::move(fresh);
    } catch (const http::Error& e) {
        copies.downloadProblem = e.what();
    }
    return copies;
}

void keepLogList(const std::string& cacheDirectory, const std::string& url, const LogListCopy& copy) {
    // When a value would break the line-based head, nothing is written.
    if (cacheDirectory.empty() || !isLineSafe(url) || !isLineSafe(copy.lastModified) || !isLineSafe(copy.etag)) return;
    const fs::path base(cacheDirectory);
    if (!makePrivateDirectory(base) || !makePrivateDirectory(base / "ct")) return;
    const fs::path target(pathFor(cacheDirectory, url));
    std::random_device random;
    // The random suffix keeps concurrent writers from sharing one temporary file.
    const fs::path temporary = target.string() + ".tmp" + std::to_string(random());
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        // Owner only, before anything is written into it.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
        out << kMagic << "\nurl " << url << "\nlast-modified " << copy.lastModified << "\netag " << copy.etag
            << "\nsignature-bytes " << copy.signature.size() << "\n\n";
        out.write(copy.signature.data(), static_cast<std::streamsize>(copy.signature.size()));
        out.write(copy.list.data(), static_cast<std::streamsize>(copy.list.size()));
        out.close();
        // close flushes the stream. A failed write or close removes the partial file and leaves
        // any earlier copy in place.
        if (!out) {
            fs::remove(temporary, error);
            return;
        }
    }
    // rename replaces the target whole, so a reader sees either the old file or the new one. If
    // the rename fails, the temporary file is removed.
    fs::rename(temporary, target, error);
    if (error) fs::remove(temporary, error);
}
