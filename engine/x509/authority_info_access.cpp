/*
 * Collects a certificate's authority information access URIs for one access method. The decoded
 * extension is owned by AuthorityInfoAccessPtr and freed on return.
 */
#include "x509/authority_info_access.h"

#include <openssl/x509v3.h>

#include "velkor/openssl_handles.h"

std::vector<std::string> accessMethodUris(const X509* cert, int methodNid) {
    std::vector<std::string> uris;
    if (!cert) return uris;
    const AuthorityInfoAccessPtr access(
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
    // An absent or undecodable extension leaves access null, so the loop never runs and the result
    // is empty.
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(entry->method) != methodNid || entry->location->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = entry->location->d.uniformResourceIdentifier;
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri));
        const int length = ASN1_STRING_length(uri);
        // A null or empty URI still adds an empty entry, so each matching URI entry yields one
        // string.
        uris.emplace_back(bytes && length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string());
    }
    return uris;
}
