/*
 * Gives each OpenSSL type an owning std::unique_ptr alias whose deleter is chosen at compile time
 * from the matching free function. Deleter carries that function as a template argument, so it
 * holds no state and an alias stays the size of a raw pointer. The inline functions in ossl turn a
 * macro or a two-argument stack free into the one-argument function a template argument needs. A
 * pointer goes into an alias only when the code owns it; the alias frees it when it leaves scope
 * or is reset.
 */
#pragma once

// One owning alias per OpenSSL type. What a get0/sk_*_value call returns is
// borrowed and stays a raw pointer; what new/dup/get1 return goes straight
// into one of these.

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ct.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ossl {

// FreeFn is a non-type template parameter, so each alias gets its own empty deleter type, and a
// pointer cannot be handed to an alias whose free function does not accept it.
template <auto FreeFn>
struct Deleter {
    // Templated on T so that one Deleter serves any pointer type FreeFn takes; passing a pointer
    // FreeFn cannot take fails at compile time, not at run time.
    template <typename T>
    void operator()(T* p) const noexcept {
        // unique_ptr only calls its deleter with a non-null pointer; the check makes a direct call
        // with null a no-op as well, whether or not FreeFn itself tolerates null.
        if (p) FreeFn(p);
    }
};

// OPENSSL_free is a macro; the deleters need a real function.
inline void freeOpenSslString(char* text) { OPENSSL_free(text); }
// For byte buffers OpenSSL allocated and the caller must release with OPENSSL_free, such as the
// output of an i2d_* call made with a null buffer pointer.
inline void freeOpenSslBytes(unsigned char* bytes) { OPENSSL_free(bytes); }
// Frees every certificate in the stack and then the stack itself. A stack whose entries are
// borrowed, such as one returned by a get0 call, must never go into X509StackPtr, or those
// certificates would be freed twice.
inline void freeX509Stack(STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); }
// X509_EXTENSIONS is a stack of extensions; like the certificate stack, this frees each extension
// and then the stack, so every entry must be owned by it.
inline void freeX509Extensions(X509_EXTENSIONS* extensions) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
// SCT_LIST_free releases each SCT of the list together with the list, so SctListPtr must hold only
// SCTs the list owns.
inline void freeSctList(STACK_OF(SCT)* list) { SCT_LIST_free(list); }

}  // namespace ossl

using X509Ptr = std::unique_ptr<X509, ossl::Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, ossl::Deleter<X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>>;
using X509VerifyParamPtr = std::unique_ptr<X509_VERIFY_PARAM, ossl::Deleter<X509_VERIFY_PARAM_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), ossl::Deleter<ossl::freeX509Stack>>;
using BioPtr = std::unique_ptr<BIO, ossl::Deleter<BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, ossl::Deleter<SSL_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, ossl::Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, ossl::Deleter<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, ossl::Deleter<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>>;
using Asn1GeneralizedTimePtr =
    std::unique_ptr<ASN1_GENERALIZEDTIME, ossl::Deleter<ASN1_GENERALIZEDTIME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, ossl::Deleter<GENERAL_NAMES_free>>;
using AuthorityInfoAccessPtr =
    std::unique_ptr<AUTHORITY_INFO_ACCESS, ossl::Deleter<AUTHORITY_INFO_ACCESS_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, ossl::Deleter<OCSP_CERTID_free>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, ossl::Deleter<OCSP_REQUEST_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, ossl::Deleter<OCSP_RESPONSE_free>>;
using OcspBasicRespPtr = std::unique_ptr<OCSP_BASICRESP, ossl::Deleter<OCSP_BASICRESP_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, ossl::Deleter<ASN1_STRING_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, ossl::Deleter<ASN1_OBJECT_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, ossl::Deleter<ASN1_TYPE_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, ossl::Deleter<ASN1_BIT_STRING_free>>;
using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, ossl::Deleter<GENERAL_NAME_free>>;
using AccessDescriptionPtr =
    std::unique_ptr<ACCESS_DESCRIPTION, ossl::Deleter<ACCESS_DESCRIPTION_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, ossl::Deleter<AUTHORITY_KEYID_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, ossl::Deleter<BASIC_CONSTRAINTS_free>>;
using ExtendedKeyUsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, ossl::Deleter<EXTENDED_KEY_USAGE_free>>;
using OpenSslStringPtr = std::unique_ptr<char, ossl::Deleter<ossl::freeOpenSslString>>;
using OpenSslBytesPtr = std::unique_ptr<unsigned char, ossl::Deleter<ossl::freeOpenSslBytes>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, ossl::Deleter<X509_EXTENSION_free>>;
using BioAddrInfoPtr = std::unique_ptr<BIO_ADDRINFO, ossl::Deleter<BIO_ADDRINFO_free>>;
using BioAddrPtr = std::unique_ptr<BIO_ADDR, ossl::Deleter<BIO_ADDR_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, ossl::Deleter<X509_CRL_free>>;
using X509RevokedPtr = std::unique_ptr<X509_REVOKED, ossl::Deleter<X509_REVOKED_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, ossl::Deleter<X509_ALGOR_free>>;
using X509ExtensionsPtr = std::unique_ptr<X509_EXTENSIONS, ossl::Deleter<ossl::freeX509Extensions>>;
using CrlDistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, ossl::Deleter<CRL_DIST_POINTS_free>>;
using IssuingDistPointPtr = std::unique_ptr<ISSUING_DIST_POINT, ossl::Deleter<ISSUING_DIST_POINT_free>>;
using Asn1EnumeratedPtr = std::unique_ptr<ASN1_ENUMERATED, ossl::Deleter<ASN1_ENUMERATED_free>>;
using TlsFeaturePtr = std::unique_ptr<TLS_FEATURE, ossl::Deleter<TLS_FEATURE_free>>;
using HttpRequestCtxPtr = std::unique_ptr<OSSL_HTTP_REQ_CTX, ossl::Deleter<OSSL_HTTP_REQ_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, ossl::Deleter<EVP_MD_CTX_free>>;
using SctListPtr = std::unique_ptr<STACK_OF(SCT), ossl::Deleter<ossl::freeSctList>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, ossl::Deleter<NAME_CONSTRAINTS_free>>;
using RsaPssParamsPtr = std::unique_ptr<RSA_PSS_PARAMS, ossl::Deleter<RSA_PSS_PARAMS_free>>;
