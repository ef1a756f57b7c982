#include "check/client_context.h"

#include <mutex>

#include <openssl/ssl.h>

#include "velkor/ssl_checker.h"
#include "x509/validity_period.h"

namespace {

SslCtxPtr makeClientContext(X509_STORE* trusted) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    // Verification must not stop the handshake: its verdict is read afterwards.
    // Its depth stays the library's, as other clients have it; what the
    // engine walks or fetches itself has bounds of its own.
    // The callback is every verification's: a certificate is valid through its notAfter second.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, verifyThroughNotAfter);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3);
    // Every check is a first visit: no session is kept or offered again.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set1_cert_store(ctx.get(), trusted);
    SSL_CTX_set_info_callback(ctx.get(), sslInfoCallback);
    return ctx;
}

}  // namespace

SslCtxPtr sharedClientContext(X509_STORE* trusted) {
    static std::mutex mutex;
    // Holds a reference to its store, so the comparison below is sound. Never
    // destroyed, as the shared store: the library may have cleaned itself up first.
    static SslCtxPtr& shared = *new SslCtxPtr;

    if (!trusted) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared || SSL_CTX_get_cert_store(shared.get()) != trusted) {
        SslCtxPtr fresh = makeClientContext(trusted);
        if (!fresh) return nullptr;
        shared = std::move(fresh);
    }
    SSL_CTX_up_ref(shared.get());
    return SslCtxPtr(shared.get());
}
