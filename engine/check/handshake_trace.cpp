#include <cerrno>
#include <string>

#include "check/check_failure.h"
#include "velkor/ssl_checker.h"

namespace {

// The callback runs inside SSL_connect, between a failed socket call and the
// caller's look at errno; it must leave errno as it found it.
class ErrnoGuard {
public:
    ErrnoGuard() : m_saved(errno) {}
    ~ErrnoGuard() { errno = m_saved; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

private:
    int m_saved;
};

std::string traceEntry(const SSL* ssl, int where, int ret) {
    if (where & SSL_CB_LOOP) return std::string("SSL state: ") + SSL_state_string_long(ssl);
    if (where & SSL_CB_ALERT) {
        return std::string("SSL alert: ") + SSL_alert_type_string_long(ret) + ": " +
               SSL_alert_desc_string_long(ret);
    }
    if (where & SSL_CB_EXIT) {
        if (ret == 0) return std::string("SSL error: ") + SSL_state_string_long(ssl);
        if (ret < 0) return std::string("SSL error: ") + SSL_state_string_long(ssl) + " (retry needed)";
        return {};
    }
    if (where & SSL_CB_HANDSHAKE_START) return "SSL handshake started";
    if (where & SSL_CB_HANDSHAKE_DONE) {
        return std::string("SSL handshake completed") + "\nProtocol version: " + SSL_get_version(ssl) +
               "\nCipher suite: " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    }
    return {};
}

}  // namespace

void sslInfoCallback(const SSL* ssl, int where, int ret) {
    auto* checker = static_cast<SSLChecker*>(SSL_get_ex_data(ssl, 0));
    if (!checker) return;
    const ErrnoGuard keepErrno;
    // The diagnosis names the alert that ended a failed handshake.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL)
        checker->m_observed->alertReceived = ret;
    if ((where & SSL_CB_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) checker->m_observed->certificateRequested = true;
    try {
        std::string entry = traceEntry(ssl, where, ret);
        if (!entry.empty()) checker->m_sslTrace.push_back(std::move(entry));
    } catch (...) {
        // Out of memory inside the library's callback: the entry is lost, the
        // handshake goes on. Nothing may unwind through C code.
    }
}
