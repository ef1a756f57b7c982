#include "ssl_checker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "chain_analysis.h"
#include "debug_log.h"
#include "network_wait.h"
#include "openssl_handles.h"

namespace {

// The hashed CA directory, relative to the working directory at check time.
constexpr const char* kTrustDirectory = "CACERT_CONTENT";
// At most this many intermediate CAs between the server's certificate and a trust anchor.
constexpr int kMaxVerifyDepth = 4;

[[noreturn]] void fail(const char* message) {
    debugLog(std::string("SSLChecker: ") + message);
    throw std::runtime_error(message);
}

// strerror_r comes in two shapes: the XSI one fills the buffer and returns
// an int, the GNU one returns the text (not always in the buffer).
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

const char* systemErrorText(int error, char* buffer, std::size_t size) {
    buffer[0] = '\0';
    return strerrorText(strerror_r(error, buffer, size), buffer);
}

// Bounds for the I/O of one handshake, reached from the connection BIO.
struct HandshakeIo {
    netwait::WaitLimit limit;
    bool connected = false;
};

// Runs before every read and write on the connection BIO. The first one
// resolves and connects within the bound; each waits for the socket to be
// ready, so the blocking socket call that follows returns at once. A wait
// that ends at the deadline or on cancel fails the call like a socket error.
// The socket itself stays blocking, so a successful handshake never reports
// a retry to the trace.
long boundedIo(BIO* bio, int oper, const char*, std::size_t, int, long, int ret, std::size_t*) {
    if (oper != BIO_CB_READ && oper != BIO_CB_WRITE) return ret;
    auto* io = reinterpret_cast<HandshakeIo*>(BIO_get_callback_arg(bio));
    int error = 0;
    if (!io->connected) {
        error = netwait::connectWithin(bio, io->limit);
        io->connected = error == 0;
    }
    if (error == 0) {
        error = netwait::waitForSocket(static_cast<int>(BIO_get_fd(bio, nullptr)), oper == BIO_CB_WRITE,
                                       io->limit);
        if (error != 0) ERR_raise_data(ERR_LIB_SYS, error, "waiting for the server");
    }
    if (error == 0) return ret;
    BIO_clear_retry_flags(bio);
    errno = error;
    return -1;
}

void diagnoseHandshakeFailure(SSL* ssl, int result, int savedErrno, char* textBuffer,
                              std::size_t bufferSize) {
    const int error = SSL_get_error(ssl, result);
    debugLog("SSLChecker: SSL handshake failed with error code: " + std::to_string(error));

    std::string details;
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, textBuffer, bufferSize);
        details += textBuffer;
        details += "; ";
    }
    if (!details.empty()) debugLog("SSLChecker: Detailed error: " + details);

    switch (error) {
    case SSL_ERROR_SSL:
        debugLog("SSLChecker: Protocol error in SSL library");
        break;
    case SSL_ERROR_SYSCALL:
        debugLog("SSLChecker: I/O error occurred");
        if (result == 0) {
            debugLog("SSLChecker: Connection closed by peer");
        } else if (result == -1) {
            debugLog(std::string("SSLChecker: System error: ") +
                     systemErrorText(savedErrno, textBuffer, bufferSize));
        }
        break;
    case SSL_ERROR_ZERO_RETURN:
        debugLog("SSLChecker: Connection closed cleanly");
        break;
    case SSL_ERROR_WANT_READ:
        debugLog("SSLChecker: Operation did not complete: want read");
        break;
    case SSL_ERROR_WANT_WRITE:
        debugLog("SSLChecker: Operation did not complete: want write");
        break;
    default:
        break;
    }
}

}  // namespace

SSLChecker::SSLChecker() {
    // Results deliberately unchecked: a failure here surfaces as a failed check.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

SSLChecker::~SSLChecker() = default;

bool SSLChecker::checkCertificate(const std::string& host, int port, CertificateChain& chain) {
    // A failed check before this one on the thread must not colour this one's diagnosis.
    ERR_clear_error();
    const netwait::SigpipeGuard noSigpipe;
    const std::string address = host + ":" + std::to_string(port);
    char textBuffer[256];

    // Declared in reverse order of release; io must outlive the BIO that points at it.
    HandshakeIo io;
    io.limit.cancelled = &m_cancelled;
    SslCtxPtr ctx;
    SslPtr ssl;
    BioPtr bio;  // owned here only until the connection object takes it

    try {
        debugLog("SSLChecker: Starting certificate check for " + address);
        // Refused before anything is built: a wrapped port or a text cut at a
        // NUL would check another server than the one named.
        if (port < 1 || port > 65535) fail("Invalid port number");
        if (host.find('\0') != std::string::npos) fail("Invalid host name");

        debugLog("SSLChecker: Creating SSL context...");
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx) fail("Failed to create SSL context");

        // Registering the directory reads nothing; it fails only without memory.
        if (SSL_CTX_load_verify_locations(ctx.get(), nullptr, kTrustDirectory) != 1) {
            ERR_print_errors_fp(stderr);
            std::exit(1);
        }

        debugLog("SSLChecker: Setting up SSL context options...");
        // Verification must not stop the handshake: its verdict is read afterwards.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_verify_depth(ctx.get(), kMaxVerifyDepth);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3);

        debugLog("SSLChecker: Loading system certificates...");
        if (SSL_CTX_set_default_verify_paths(ctx.get()) == 0) fail("Failed to load system certificates");

        debugLog("SSLChecker: Creating connection BIO for " + address + "...");
        bio.reset(BIO_new_connect(address.c_str()));
        if (!bio) fail("Failed to create connection BIO");
        BIO_set_callback_ex(bio.get(), boundedIo);
        BIO_set_callback_arg(bio.get(), reinterpret_cast<char*>(&io));

        debugLog("SSLChecker: Creating SSL object...");
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl) fail("Failed to create SSL object");

        SSL_CTX_set_info_callback(ctx.get(), sslInfoCallback);
        m_sslTrace.clear();
        SSL_set_ex_data(ssl.get(), 0, this);

        SSL_set_bio(ssl.get(), bio.get(), bio.get());
        bio.release();

        debugLog("SSLChecker: Setting SNI hostname to " + host + "...");
        // A refused name (empty, too long) leaves the handshake without SNI.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());

        debugLog("SSLChecker: Performing SSL handshake...");
        io.limit.deadline = netwait::deadlineAfter(m_handshakeTimeout);
        const int result = SSL_connect(ssl.get());
        const int savedErrno = errno;
        if (result != 1) {
            diagnoseHandshakeFailure(ssl.get(), result, savedErrno, textBuffer, sizeof textBuffer);
            throw std::runtime_error("SSL handshake failed");
        }

        debugLog("SSLChecker: SSL handshake successful");
        debugLog("SSLChecker: Getting peer certificate chain...");
        STACK_OF(X509)* peerChain = SSL_get_peer_cert_chain(ssl.get());  // borrowed
        if (!peerChain) fail("No certificate chain available");

        const int count = sk_X509_num(peerChain);
        debugLog("SSLChecker: Found " + std::to_string(count) + " certificates in the chain");

        m_certificateHandles.clear();
        chain.certificates.clear();
        chain.hasChain = true;
        chain.isTrusted = SSL_get_verify_result(ssl.get()) == X509_V_OK;
        debugLog(std::string("SSLChecker: Certificate chain is ") +
                 (chain.isTrusted ? "trusted" : "not trusted"));

        for (int i = 0; i < sk_X509_num(peerChain); ++i) {
            debugLog("SSLChecker: Processing certificate " + std::to_string(i + 1) + " of " +
                     std::to_string(count));
            X509* cert = sk_X509_value(peerChain, i);  // borrowed
            // A certificate that cannot be copied keeps an empty handle in its
            // place, so handle i still belongs to record i.
            X509Handle copy(X509_dup(cert), X509Deleter{});
            m_certificateHandles.push_back(std::move(copy));
            chain.certificates.push_back(extractCertificateInfo(cert));

            if (i != 0) continue;
            debugLog("SSLChecker: Checking OCSP for leaf certificate...");
            // Only an issuer that really signed the leaf may vouch for its
            // status: a certificate merely sent along could be anyone's.
            X509* issuer = findLeafIssuer(ssl.get());  // borrowed
            if (!issuer) {
                debugLog("SSLChecker: No issuer certificate available for OCSP check");
                continue;
            }
            std::string status;
            std::string responderUrl;
            std::string responseTime;
            CertificateInfo& leaf = chain.certificates.front();
            leaf.ocspChecked = checkOcspStatus(cert, issuer, status, responderUrl, responseTime);
            if (leaf.ocspChecked) {
                debugLog("SSLChecker: OCSP check successful, status: " + status);
                leaf.ocspStatus = status;
                leaf.ocspResponderUrl = responderUrl;
                leaf.ocspResponseTime = responseTime;
            } else {
                debugLog("SSLChecker: OCSP check failed or not available");
            }
        }

        debugLog("SSLChecker: Certificate check completed successfully");
        debugLog("SSLChecker: Cleaning up resources...");
        ssl.reset();  // also frees the BIO and so closes the socket
        ctx.reset();
        return true;
    } catch (const std::exception& e) {
        debugLog(std::string("SSLChecker: Exception caught: ") + e.what());
        bio.reset();
        ssl.reset();
        ctx.reset();
        return false;
    }
}
