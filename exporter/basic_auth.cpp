#include "basic_auth.h"

#include <cstring>
#include <memory>

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Remembered matches at most; past that the memory starts afresh. A handful
// of users with their passwords fit many times over.
constexpr std::size_t kMaxRemembered = 256;

}  // namespace

bool passwordMatches(const std::string& password, const std::string& hash) {
    // crypt_r's working area is tens of kilobytes: not for the stack.
    const auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // A password with a NUL byte cannot be what the hash was made of.
    if (password.find('\0') != std::string::npos) return false;
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    // A hash crypt cannot use gives a failure token ("*0") of another length.
    if (!result || std::strlen(result) != hash.size() || result[0] == '*') return false;
    return CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
}

bool isBcryptHash(const std::string& hash) {
    if (hash.rfind("$2a$", 0) != 0 && hash.rfind("$2b$", 0) != 0 && hash.rfind("$2y$", 0) != 0) return false;
    const auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r("", hash.c_str(), data.get());
    return result && result[0] == '$' && std::strlen(result) == hash.size();
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : m_users(std::move(users)) {}

std::string BasicAuth::cacheKey(const std::string& user, const std::string& password) const {
    // A digest, so that no password is kept in memory as it was typed.
    std::string material = user;
    material.push_back('\0');
    material += password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool BasicAuth::knownGood(const std::string& user, const std::string& password) const {
    const std::string key = cacheKey(user, password);
    std::lock_guard<std::mutex> lock(m_mutex);
    return !key.empty() && m_matched.count(key) > 0;
}

bool BasicAuth::check(const std::string& user, const std::string& password) {
    if (m_users.empty()) return false;
    const auto found = m_users.find(user);
    // An unknown user is hashed against a known user's hash all the same, so
    // that the time taken does not tell which users exist.
    const bool matches = passwordMatches(password, found != m_users.end() ? found->second : m_users.begin()->second);
    if (found == m_users.end() || !matches) return false;
    const std::string key = cacheKey(user, password);
    if (key.empty()) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_matched.size() >= kMaxRemembered) m_matched.clear();
    m_matched.insert(key);
    return true;
}
