#include "revocation/crl_disk_cache.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "os/private_files.h"
#include "os/program_files.h"
#include "x509/hex_text.h"

namespace {

constexpr const char* kMagic = "velkor-crl 2";
// The lines before the CRL: the URL, its expiry and the server's validators.
// A head that does not fit is not written, and a file whose head does not
// fit is damaged.
constexpr std::size_t kMaxHeadBytes = 8 * 1024;
// A temporary file left by a run that ended half-way is removed after an hour.
constexpr std::int64_t kAbandonedAfterNs = 3600LL * 1000000000;
constexpr std::size_t kDigestHexLength = 64;
constexpr const char* kSuffix = ".crl";

std::string entryName(const std::string& url) { return sha256Hex(url) + kSuffix; }

// "<64 hex digits>.crl": the only names the cache reads.
bool isEntryName(const std::string& name) {
    if (name.size() != kDigestHexLength + 4 || name.compare(kDigestHexLength, 4, kSuffix) != 0) return false;
    return std::all_of(name.begin(), name.begin() + kDigestHexLength,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTemporaryName(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(std::string(kSuffix) + ".tmp") != std::string::npos;
}

// One line of the file's head: no line ends inside, nothing unprintable.
bool isLineSafe(const std::string& value) {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

struct Head {
    std::string url;
    std::time_t expires = 0;
    std::string lastModified;
    std::string etag;
    std::size_t length = 0;  // of the head, its blank line included
};

// Reads "<name> <value>\n" at `at`, advancing past it.
bool readLine(const std::string& bytes, std::size_t& at, const char* name, std::string& value) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string prefix = std::string(name) + " ";
    if (bytes.compare(at, prefix.size(), prefix) != 0) return false;
    value = bytes.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
    return true;
}

std::optional<Head> readHead(const std::string& bytes) {
    Head head;
    const std::string magic = std::string(kMagic) + "\n";
    if (bytes.compare(0, magic.size(), magic) != 0) return std::nullopt;
    std::size_t at = magic.size();
    std::string expires;
    if (!readLine(bytes, at, "url", head.url) || !readLine(bytes, at, "expires", expires) ||
        !readLine(bytes, at, "last-modified", head.lastModified) || !readLine(bytes, at, "etag", head.etag) ||
        bytes.compare(at, 1, "\n") != 0)
        return std::nullopt;
    char* end = nullptr;
    const long long seconds = std::strtoll(expires.c_str(), &end, 10);
    if (expires.empty() || !end || *end != '\0') return std::nullopt;
    head.expires = static_cast<std::time_t>(seconds);
    head.length = at + 1;
    return head;
}

}  // namespace

std::string defaultCacheDirectory() { return os::userCacheDirectory(); }

std::string CrlDiskCache::folder() const { return m_directory + "/crl"; }

std::string CrlDiskCache::pathFor(const std::string& url) const { return folder() + "/" + entryName(url); }

std::optional<StoredCrl> CrlDiskCache::load(const std::string& url, std::size_t maxBodyBytes) const {
    if (m_directory.empty()) return std::nullopt;
    std::optional<std::string> bytes = os::readPrivateFile(pathFor(url), maxBodyBytes + kMaxHeadBytes);
    if (!bytes) return std::nullopt;
    const std::optional<Head> head = readHead(*bytes);
    if (!head || head->url != url || bytes->size() <= head->length) {
        // Damaged, or not ours: the next download takes its place.
        remove(url);
        return std::nullopt;
    }
    if (bytes->size() - head->length > maxBodyBytes) return std::nullopt;
    StoredCrl stored;
    stored.validators = CrlValidators{head->lastModified, head->etag, head->expires};
    // In place: a large CRL is not copied.
    bytes->erase(0, head->length);
    stored.body = std::move(*bytes);
    return stored;
}

void CrlDiskCache::save(const std::string& url, std::string_view body, const CrlValidators& validators) const {
    if (m_directory.empty() || !isLineSafe(url) || !isLineSafe(validators.lastModified) || !isLineSafe(validators.etag))
        return;
    const std::string head = std::string(kMagic) + "\nurl " + url + "\nexpires " +
                             std::to_string(static_cast<long long>(validators.expires)) + "\nlast-modified " +
                             validators.lastModified + "\netag " + validators.etag + "\n\n";
    if (head.size() > kMaxHeadBytes || head.size() + body.size() > m_maxTotalBytes) return;
    if (!os::ensurePrivateFolder(m_directory) || !os::ensurePrivateFolder(folder())) return;
    if (!os::replacePrivateFile(folder(), entryName(url), {head, body})) return;
    trim(entryName(url));
}

void CrlDiskCache::remove(const std::string& url) const {
    if (m_directory.empty()) return;
    os::removeEntry(folder(), entryName(url));
}

void CrlDiskCache::trim(const std::string& keep) const {
    struct Kept {
        std::string name;
        std::uint64_t bytes = 0;
        std::int64_t modifiedNs = 0;
    };
    const std::string where = folder();
    const std::time_t now = std::time(nullptr);
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    for (const os::FolderEntry& entry : os::listFolder(where)) {
        if (!isEntryName(entry.name)) {
            if (isTemporaryName(entry.name) && entry.modifiedNs < static_cast<std::int64_t>(now) * 1000000000 - kAbandonedAfterNs)
                os::removeEntry(where, entry.name);
            continue;
        }
        // A link, a FIFO or a device where an entry belongs is never read: it goes.
        if (!entry.plainFile) {
            os::removeEntry(where, entry.name);
            continue;
        }
        if (entry.name != keep) {
            const std::optional<std::string> start = os::readPrivateFileStart(where + "/" + entry.name, kMaxHeadBytes);
            const std::optional<Head> head = start ? readHead(*start) : std::nullopt;
            if (!head || head->expires <= now) {
                os::removeEntry(where, entry.name);
                continue;
            }
        }
        kept.push_back(Kept{entry.name, entry.bytes, entry.modifiedNs});
        total += entry.bytes;
    }
    // The oldest go first until the rest fits; the one just written stays.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.modifiedNs < b.modifiedNs; });
    for (const Kept& entry : kept) {
        if (total <= m_maxTotalBytes) break;
        if (entry.name == keep || !os::removeEntry(where, entry.name)) continue;
        total -= entry.bytes;
    }
}
