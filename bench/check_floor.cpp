// What a check cannot avoid, and nothing else: connect, a TLS handshake
// verified against a trust store loaded once, and (with --ocsp) the OCSP
// request for the leaf and the verification of its answer; then close. No
// certificate fields, no diagnosis, no output but one line at the end. The
// benchmark table sets velkor-cli's processor time per check against this
// program's.
//
//   velkor_check_floor HOST PORT COUNT [--ocsp]
//
// Trust comes from SSL_CERT_FILE (or the library's defaults). Prints
// "checks=N failed=F cpu_ms_per_check=X" and exits 0 when no check failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "velkor/openssl_handles.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int connectTo(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
    int fd = -1;
    for (const addrinfo* entry = list; entry && fd < 0; entry = entry->ai_next) {
        fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

std::string firstOcspUrl(X509* cert) {
    const std::unique_ptr<STACK_OF(OPENSSL_STRING), ossl::Deleter<X509_email_free>> urls(X509_get1_ocsp(cert));
    if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0) return {};
    return sk_OPENSSL_STRING_value(urls.get(), 0);
}

// The OCSP exchange and the checks every answer needs: signed by the issuer
// (or its delegate), about this certificate, current.
bool ocspGood(X509* leaf, X509* issuer, X509_STORE* store) {
    const std::string url = firstOcspUrl(leaf);
    if (url.empty()) return false;
    OcspRequestPtr request(OCSP_REQUEST_new());
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
    if (!request || !id || !OCSP_request_add0_id(request.get(), id)) return false;
    const OCSP_CERTID* requested = id;
    char* hostText = nullptr;
    char* portText = nullptr;
    char* pathText = nullptr;
    int useTls = 0;
    if (!OCSP_parse_url(url.c_str(), &hostText, &portText, &pathText, &useTls)) return false;
    const OpenSslStringPtr ownHost(hostText), ownPort(portText), ownPath(pathText);
    const BioPtr connection(BIO_new_connect(hostText));
    if (!connection || BIO_set_conn_port(connection.get(), portText) <= 0 || BIO_do_connect(connection.get()) <= 0)
        return false;
    OcspResponsePtr response(OCSP_sendreq_bio(connection.get(), pathText, request.get()));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
    OcspBasicRespPtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic) return false;
    X509StackPtr extra(sk_X509_new_null());
    X509_add_cert(extra.get(), issuer, X509_ADD_FLAG_UP_REF);
    if (OCSP_basic_verify(basic.get(), extra.get(), store, 0) <= 0) return false;
    int status = -1;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    if (!OCSP_resp_find_status(basic.get(), const_cast<OCSP_CERTID*>(requested), &status, nullptr, nullptr,
                               &thisUpdate, &nextUpdate))
        return false;
    return OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) == 1 && status == V_OCSP_CERTSTATUS_GOOD;
}

bool checkOnce(SSL_CTX* ctx, const char* host, const char* port, bool withOcsp) {
    const int fd = connectTo(host, port);
    if (fd < 0) return false;
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) {
        close(fd);
        return false;
    }
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), host);
    bool ok = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
    if (ok && withOcsp) {
        STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl.get());
        ok = verified && sk_X509_num(verified) > 1 &&
             ocspGood(sk_X509_value(verified, 0), sk_X509_value(verified, 1), SSL_CTX_get_cert_store(ctx));
    }
    ssl.reset();
    close(fd);
    ERR_clear_error();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: velkor_check_floor HOST PORT COUNT [--ocsp]\n");
        return 2;
    }
    const char* host = argv[1];
    const char* port = argv[2];
    const int count = std::atoi(argv[3]);
    const bool withOcsp = argc > 4 && std::strcmp(argv[4], "--ocsp") == 0;

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return 1;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

    const double before = cpuSeconds();
    int failed = 0;
    for (int i = 0; i < count; ++i)
        if (!checkOnce(ctx.get(), host, port, withOcsp)) ++failed;
    const double perCheck = (cpuSeconds() - before) / (count > 0 ? count : 1);
    std::printf("checks=%d failed=%d cpu_ms_per_check=%.3f\n", count, failed, perCheck * 1000);
    return failed == 0 ? 0 : 1;
}
