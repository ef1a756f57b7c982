#pragma once

// Basic authentication of the exporter's own endpoint, with the users and
// bcrypt hashes of the web configuration. bcrypt is slow on purpose (tens
// of milliseconds at the usual cost), so a match is remembered and a
// password seen before costs nothing; an unknown one is checked off the
// HTTP server's own thread.

#include <map>
#include <mutex>
#include <set>
#include <string>

class BasicAuth {
public:
    BasicAuth() = default;
    /// `users` maps each user name to a bcrypt hash ($2a$, $2b$ or $2y$).
    explicit BasicAuth(std::map<std::string, std::string> users);

    bool enabled() const { return !m_users.empty(); }
    /// Whether this user and password matched before: no hashing.
    bool knownGood(const std::string& user, const std::string& password) const;
    /// Checks the password against the user's hash (an unknown user costs the
    /// same as a known one) and remembers a match.
    bool check(const std::string& user, const std::string& password);

private:
    std::string cacheKey(const std::string& user, const std::string& password) const;

    std::map<std::string, std::string> m_users;
    mutable std::mutex m_mutex;
    std::set<std::string> m_matched;  // digests of user and password that matched
};

/// Whether `password` hashes to `hash` with crypt(3); false for a hash crypt cannot use.
bool passwordMatches(const std::string& password, const std::string& hash);

/// Whether `hash` is a bcrypt hash that crypt(3) can check.
bool isBcryptHash(const std::string& hash);
