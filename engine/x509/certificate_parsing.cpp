/*
 * Finds every certificate in a byte buffer (PEM blocks, concatenated DER certificates, or a PKCS#7
 * signed-data bundle in either form) and hands each one to a visitor as soon as it is read.
 * forEachCertificate picks PEM or DER. A PEM block labelled PKCS#7, and DER that holds no bare
 * certificate, go on to visitPkcs7. That tries the streaming Pkcs7Walk first and decodes the whole
 * bundle only when the walk reports another encoding. Every path ends in handOver, which counts
 * the certificate in the shared CertificateScan and frees it once the visitor returns.
 */
#include "velkor/certificate_parsing.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>>;

// Hands one certificate to the caller's function, then lets it go.
bool handOver(X509* cert, const CertificateVisitor& each, CertificateScan& scan) {
    // The certificate is freed when this returns, so a visitor that wants to keep it must take its
    // own reference, as parseCertificates does.
    const X509Ptr owned(cert);
    ++scan.count;
    return each(owned.get());
}

// The certificates of a decoded PKCS#7 signed-data bundle ("certs-only" or signed).
bool visitDecodedPkcs7(const PKCS7* bundle, const CertificateVisitor& each, CertificateScan& scan) {
    // Any other content type, or a missing body, holds no certificates; true lets the caller go
    // on.
    if (!bundle || OBJ_obj2nid(bundle->type) != NID_pkcs7_signed || !bundle->d.sign) return true;
    STACK_OF(X509)* certs = bundle->d.sign->cert;  // borrowed
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        // The stack keeps its own reference and handOver frees one, so a reference is taken first;
        // when that fails the certificate is skipped.
        if (X509_up_ref(cert) && !handOver(cert, each, scan)) return false;
    }
    return true;
}

// Reads a DER PKCS#7 signed-data bundle one certificate at a time from its
// encoding, instead of decoding the whole bundle (and all its certificates)
// at once.
class Pkcs7Walk {
public:
    // Stopped means the visitor asked to stop; Broken means certificates were already handed over
    // before one failed; OtherEncoding means nothing was handed over and a full decode should be
    // tried.
    enum class Result { Done, Stopped, Broken, OtherEncoding };

    Pkcs7Walk(const unsigned char* begin, long length) : m_at(begin), m_end(begin + length) {}

    // Walks ContentInfo, then the explicit [0], then SignedData, skips its first three fields and
    // reads each certificate in the implicit [0] set until the set's end.
    Result visit(const CertificateVisitor& each, CertificateScan& scan) {
        long length = 0;
        // ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }
        if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, length)) return Result::OtherEncoding;
        // Compared with m_end at the end: bytes after the ContentInfo leave the scan incomplete.
        const unsigned char* contentInfoEnd = m_at + length;
        ASN1_OBJECT* type = d2i_ASN1_OBJECT(nullptr, &m_at, m_end - m_at);
        const int nid = type ? OBJ_obj2nid(type) : NID_undef;
        ASN1_OBJECT_free(type);
        if (nid != NID_pkcs7_signed) return Result::OtherEncoding;
        // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
        //                           [0] IMPLICIT certificates OPTIONAL, ... }
        if (!enter(0, V_ASN1_CONTEXT_SPECIFIC, length) || !enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, length))
            return Result::OtherEncoding;
        // Steps over version, digestAlgorithms and the inner contentInfo, which come before the
        // optional certificates.
        for (int skipped = 0; skipped < 3; ++skipped)
            if (!skip()) return Result::OtherEncoding;
        const unsigned char* certificates = m_at;
        if (m_at < m_end && enter(0, V_ASN1_CONTEXT_SPECIFIC, length)) {
            const unsigned char* setEnd = m_at + length;
            while (m_at < setEnd) {
                X509* cert = d2i_X509(nullptr, &m_at, setEnd - m_at);
                // A failure on the first certificate may only be an encoding the walk cannot
                // follow, so the full decoder gets a try; after one was handed over, going back
                // would hand the earlier ones over twice.
                if (!cert) return scan.count == 0 ? Result::OtherEncoding : Result::Broken;
                if (!handOver(cert, each, scan)) return Result::Stopped;
            }
        } else {
            // No [0] follows, so the bundle simply carries no certificates and the walk still
            // counts as done.
            m_at = certificates;  // a bundle without certificates
        }
        scan.complete = contentInfoEnd == m_end;
        return Result::Done;
    }

private:
    // Reads a definite-length header of the wanted type; stays put otherwise.
    bool enter(int tag, int tagClass, long& length) {
        const unsigned char* at = m_at;
        int foundTag = 0;
        int foundClass = 0;
        const int flags = ASN1_get_object(&at, &length, &foundTag, &foundClass, m_end - m_at);
        // Rejects a header with the error bit, one with an indefinite length (0x21), and a
        // primitive one: only constructed, definite-length elements are entered.
        if ((flags & 0x80) || flags == 0x21 || !(flags & V_ASN1_CONSTRUCTED)) return false;
        // The length must fit in what is left, so no later read passes m_end.
        if (foundTag != tag || foundClass != tagClass || length > m_end - at) return false;
        m_at = at;
        return true;
    }
    // Steps over one definite-length element.
    bool skip() {
        const unsigned char* at = m_at;
        long length = 0;
        int tag = 0;
        int tagClass = 0;
        const int flags = ASN1_get_object(&at, &length, &tag, &tagClass, m_end - m_at);
        // Unlike enter, any tag and a primitive element are accepted: the skipped fields are not
        // checked.
        if ((flags & 0x80) || flags == 0x21 || length > m_end - at) return false;
        m_at = at + length;
        return true;
    }

    const unsigned char* m_at;
    const unsigned char* m_end;
};

// A DER PKCS#7 bundle: read as it is encoded, or decoded whole when it is
// encoded another way (BER with indefinite lengths).
bool visitPkcs7(const unsigned char* der, long length, const CertificateVisitor& each, CertificateScan& scan) {
    // Set first, so a DER buffer that falls back to PKCS#7 is reported as PKCS#7.
    scan.form = CertificateScan::Form::Pkcs7;
    Pkcs7Walk walk(der, length);
    switch (walk.visit(each, scan)) {
    case Pkcs7Walk::Result::Done: return true;
    case Pkcs7Walk::Result::Stopped: return false;
    case Pkcs7Walk::Result::Broken:
        scan.complete = false;
        return true;
    case Pkcs7Walk::Result::OtherEncoding: break;
    }
    // The failed walk may have queued library errors; they would be mistaken for errors of the
    // decode that follows.
    ERR_clear_error();
    const unsigned char* cursor = der;
    const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, length));
    // Complete only when the decode used every byte; a failed decode leaves it false and
    // visitDecodedPkcs7 returns true on a null bundle.
    scan.complete = bundle && cursor == der + length;
    return visitDecodedPkcs7(bundle.get(), each, scan);
}

void visitPem(const std::string& bytes, const CertificateVisitor& each, CertificateScan& scan) {
    scan.form = CertificateScan::Form::Pem;
    const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Stops at the first failed read, which includes the end of the text.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        const OpenSslStringPtr ownName(name), ownHeader(header);
        const OpenSslBytesPtr ownData(data);
        const unsigned char* cursor = data;
        bool goOn = true;
        // Blocks with other labels (keys, requests) are passed over without effect on the scan.
        if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
            if (X509* cert = d2i_X509(nullptr, &cursor, length)) goOn = handOver(cert, each, scan);
        } else if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
            if (X509* cert = d2i_X509_AUX(nullptr, &cursor, length)) goOn = handOver(cert, each, scan);
        } else if (std::strcmp(name, PEM_STRING_PKCS7) == 0) {
            // A scan of its own keeps the bundle from setting the form or completeness of the PEM
            // scan; only the count is carried across.
            CertificateScan bundle;
            bundle.count = scan.count;
            goOn = visitPkcs7(data, length, each, bundle);
            scan.count = bundle.count;
        }
        if (!goOn) return;
    }
}

// Reads certificates back to back until the bytes end or one fails to parse.
void visitDer(const std::string& bytes, const CertificateVisitor& each, CertificateScan& scan) {
    scan.form = CertificateScan::Form::Der;
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = begin + bytes.size();
    const unsigned char* cursor = begin;
    while (cursor < end) {
        X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(end - cursor));
        if (!cert) break;
        if (!handOver(cert, each, scan)) return;
    }
    // False when bytes follow the last certificate that could be read.
    scan.complete = cursor == end;
    // No certificate at the start: the whole buffer is tried as a PKCS#7 bundle, which then sets
    // the form and completeness.
    if (scan.count == 0) visitPkcs7(begin, static_cast<long>(bytes.size()), each, scan);
}

}  // namespace

CertificateScan forEachCertificate(const std::string& bytes, const CertificateVisitor& each) {
    CertificateScan scan;
    // The marker anywhere in the buffer selects PEM, even after leading text.
    if (bytes.find("-----BEGIN ") != std::string::npos)
        visitPem(bytes, each, scan);
    else
        visitDer(bytes, each, scan);
    // Failed parses queue library errors; they are cleared so later error checks start empty.
    ERR_clear_error();
    return scan;
}

std::vector<X509Ptr> parseCertificates(const std::string& bytes) {
    std::vector<X509Ptr> certificates;
    forEachCertificate(bytes, [&certificates](X509* cert) {
        // The visited certificate is freed after the visitor returns, so a reference of its own is
        // taken before it is stored; when that fails the certificate is left out.
        if (X509_up_ref(cert)) certificates.emplace_back(cert);
        return true;
    });
    return certificates;
}
