#include "revocation/crl_disk_cache.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>

#include "os/program_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMagic = "velkor-crl 1";

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// One line of the file's head: no line ends inside, nothing unprintable.
bool isLineSafe(const std::string& value) {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool makePrivateDirectory(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (!fs::is_directory(path, error)) return false;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    return true;
}

}  // namespace

std::string defaultCacheDirectory() { return os::userCacheDirectory(); }

std::string CrlDiskCache::pathFor(const std::string& url) const {
    return m_directory + "/crl/" + sha256Hex(url) + ".crl";
}

std::optional<StoredCrl> CrlDiskCache::load(const std::string& url, std::size_t maxBodyBytes) const {
    if (m_directory.empty()) return std::nullopt;
    // Paths are UTF-8: a user folder named in any script is the folder meant.
    std::ifstream in(fs::u8path(pathFor(url)), std::ios::binary);
    if (!in) return std::nullopt;
    std::string magic, urlLine, modifiedLine, etagLine, blank;
    if (!std::getline(in, magic) || magic != kMagic || !std::getline(in, urlLine) || urlLine != "url " + url ||
        !std::getline(in, modifiedLine) || modifiedLine.rfind("last-modified ", 0) != 0 ||
        !std::getline(in, etagLine) || etagLine.rfind("etag ", 0) != 0 || !std::getline(in, blank) || !blank.empty())
        return std::nullopt;
    StoredCrl stored;
    stored.lastModified = modifiedLine.substr(14);
    stored.etag = etagLine.substr(5);
    std::error_code error;
    const auto fileSize = fs::file_size(fs::u8path(pathFor(url)), error);
    const auto headSize = static_cast<std::uintmax_t>(in.tellg());
    if (error || fileSize <= headSize || fileSize - headSize > maxBodyBytes) return std::nullopt;
    stored.body.resize(static_cast<std::size_t>(fileSize - headSize));
    in.read(stored.body.data(), static_cast<std::streamsize>(stored.body.size()));
    if (static_cast<std::size_t>(in.gcount()) != stored.body.size()) return std::nullopt;
    return stored;
}

void CrlDiskCache::save(const std::string& url, const StoredCrl& crl) const {
    if (m_directory.empty() || !isLineSafe(url) || !isLineSafe(crl.lastModified) || !isLineSafe(crl.etag)) return;
    const fs::path base = fs::u8path(m_directory);
    if (!makePrivateDirectory(base) || !makePrivateDirectory(base / "crl")) return;
    const fs::path target = fs::u8path(pathFor(url));
    std::random_device random;
    fs::path temporary = target;
    temporary += ".tmp" + std::to_string(random());
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        // Owner only, before anything is written into it.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
        out << kMagic << "\nurl " << url << "\nlast-modified " << crl.lastModified << "\netag " << crl.etag << "\n\n";
        out.write(crl.body.data(), static_cast<std::streamsize>(crl.body.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            return;
        }
    }
    fs::rename(temporary, target, error);
    if (error) fs::remove(temporary, error);
}

void CrlDiskCache::remove(const std::string& url) const {
    if (m_directory.empty()) return;
    std::error_code error;
    fs::remove(fs::u8path(pathFor(url)), error);
}
