/*
 * Turns the three sources of SCTs into vectors of ParsedSct, copying each field out of the OpenSSL
 * objects so the results outlive them. Embedded and stapled SCTs arrive as extension values that
 * wrap a TLS-encoded list in an OCTET STRING; readExtensionValue unwraps them and readSctList
 * parses the list. SCTs from the TLS extension come from the connection's peer SCTs, filtered by
 * source. A reading holds at most kMaxSctsPerList SCTs and keeps the first problem it meets. The
 * OpenSSL error queue is cleared after each parse so that failures do not carry into later calls.
 */
#include "ct/sct_list.h"

#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>

#include "velkor/openssl_handles.h"

namespace {

// RFC 6962 3.3: a list is at most 2^16 - 1 bytes after its two-byte length.
constexpr std::size_t kMaxListBytes = 2 + 0xffff;

// Each byte field is copied, since the get0 pointers are valid only while the SCT lives. A null
// pointer leaves the field empty.
ParsedSct fromSct(const SCT* sct, SctSource source) {
    ParsedSct parsed;
    parsed.source = source;
    parsed.version = SCT_get_version(sct);
    unsigned char* bytes = nullptr;  // borrowed from the SCT
    std::size_t length = SCT_get0_log_id(sct, &bytes);
    if (bytes) parsed.logId.assign(reinterpret_cast<const char*>(bytes), length);
    parsed.timestampMs = SCT_get_timestamp(sct);
    bytes = nullptr;
    length = SCT_get0_extensions(sct, &bytes);
    if (bytes) parsed.extensions.assign(reinterpret_cast<const char*>(bytes), length);
    parsed.signatureNid = SCT_get_signature_nid(sct);
    bytes = nullptr;
    length = SCT_get0_signature(sct, &bytes);
    if (bytes) parsed.signature.assign(reinterpret_cast<const char*>(bytes), length);
    return parsed;
}

void take(const STACK_OF(SCT)* list, SctSource source, SctListReading& reading) {
    for (int i = 0; list && i < sk_SCT_num(list); ++i) {
        // The cap counts the SCTs already in `reading`, and the problem notes that the rest were
        // dropped.
        if (reading.scts.size() >= kMaxSctsPerList) {
            reading.problem = "more than " + std::to_string(kMaxSctsPerList) + " SCTs; the rest were not read";
            return;
        }
        reading.scts.push_back(fromSct(sk_SCT_value(list, i), source));
    }
}

// The value of an SCT list extension: an OCTET STRING holding the TLS encoding.
void readExtensionValue(const ASN1_OCTET_STRING* value, SctSource source, SctListReading& reading) {
    // The extension's data is itself DER: an OCTET STRING whose content is the TLS list, so it is
    // unwrapped once before readSctList.
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const Asn1OctetStringPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(value)));
    if (!inner) {
        reading.problem = "the SCT list extension is not an OCTET STRING";
        return;
    }
    SctListReading list = readSctList(ASN1_STRING_get0_data(inner.get()),
                                      static_cast<std::size_t>(ASN1_STRING_length(inner.get())), source);
    // SCTs beyond the cap are dropped here without a problem. The cap counts across every
    // extension value read into `reading`, since a stapled response may hold several.
    for (ParsedSct& sct : list.scts)
        if (reading.scts.size() < kMaxSctsPerList) reading.scts.push_back(std::move(sct));
    // The first problem is kept; a later one does not overwrite it.
    if (reading.problem.empty()) reading.problem = list.problem;
}

}  // namespace

SctListReading readSctList(const unsigned char* data, std::size_t size, SctSource source) {
    SctListReading reading;
    if (!data || size == 0) {
        reading.problem = "the SCT list is empty";
        return reading;
    }
    // A longer text cannot be a list, since its two-byte length caps the content at 65,535 bytes.
    if (size > kMaxListBytes) {
        reading.problem = "the SCT list is longer than 65,535 bytes";
        return reading;
    }
    const unsigned char* p = data;
    const SctListPtr list(o2i_SCT_LIST(nullptr, &p, size));
    ERR_clear_error();
    // RFC 6962 3.3: a list holds at least one SCT.
    if (!list || sk_SCT_num(list.get()) == 0) {
        reading.problem = std::string("the ") + sctSourceName(source) + " SCT list cannot be read";
        return reading;
    }
    take(list.get(), source, reading);
    return reading;
}

SctListReading embeddedScts(const X509* cert) {
    SctListReading reading;
    // Only the first SCT list extension is read. A null certificate, or one without the extension,
    // gives an empty reading with no problem.
    const int index = cert ? X509_get_ext_by_NID(cert, NID_ct_precert_scts, -1) : -1;
    if (index < 0) return reading;
    const X509_EXTENSION* extension = X509_get_ext(cert, index);  // borrowed
    readExtensionValue(X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(extension)), SctSource::Embedded, reading);
    ERR_clear_error();
    return reading;
}

SctListReading stapledScts(const unsigned char* der, long length) {
    SctListReading reading;
    const unsigned char* p = der;
    // Input that is not a DER OCSP response, or that has no basic response, gives an empty reading
    // without a problem.
    const OcspResponsePtr response(der && length > 0 ? d2i_OCSP_RESPONSE(nullptr, &p, length) : nullptr);
    const OcspBasicRespPtr basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
    for (int i = 0; basic && i < OCSP_resp_count(basic.get()); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);  // borrowed
        const int index = OCSP_SINGLERESP_get_ext_by_NID(single, NID_ct_cert_scts, -1);
        if (index < 0) continue;
        X509_EXTENSION* extension = OCSP_SINGLERESP_get_ext(single, index);  // borrowed
        readExtensionValue(X509_EXTENSION_get_data(extension), SctSource::StapledOcsp, reading);
    }
    ERR_clear_error();
    return reading;
}

SctListReading tlsExtensionScts(SSL* ssl) {
    SctListReading reading;
    // The library gathers the SCTs of all three sources; only the extension's are taken here.
    const STACK_OF(SCT)* all = ssl ? SSL_get0_peer_scts(ssl) : nullptr;  // borrowed
    for (int i = 0; all && i < sk_SCT_num(all); ++i) {
        const SCT* sct = sk_SCT_value(all, i);
        if (SCT_get_source(sct) != SCT_SOURCE_TLS_EXTENSION) continue;
        // This stops without a problem text, so extra SCTs are dropped silently.
        if (reading.scts.size() >= kMaxSctsPerList) break;
        reading.scts.push_back(fromSct(sct, SctSource::TlsExtension));
    }
    ERR_clear_error();
    return reading;
}
