// velkor_fuzz_seeds OUTPUT_DIR: writes the fuzz targets' seed corpora, one
// directory per target, made by the test certificate factory. Nothing of them
// is committed or downloaded; the build runs this program.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pem.h>

#include "cert_factory.h"
#include "ct_logs.h"
#include "fixed_pki.h"
#include "ocsp_answers.h"

namespace {

namespace fs = std::filesystem;
using testpki::CertProfile;
using testpki::CertTime;
using testpki::San;
using testpki::toDerString;
using testpki::toPkcs7;

// Each Corpus is one target's seed directory under the output root.
class Corpus {
public:
    // Any earlier contents are removed first, so a rerun leaves only the seeds written this time.
    Corpus(const fs::path& root, const std::string& target) : m_dir(root / target) {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void add(const std::string& name, const std::string& bytes) const {
        testpki::writeFile((m_dir / name).string(), bytes);
    }

private:
    fs::path m_dir;
};

// "TRUSTED CERTIFICATE": a certificate with OpenSSL's trust settings after it.
std::string trustedPemOf(const X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    // PEM_write_bio_X509_AUX takes a non-const X509, hence the cast. It writes the certificate
    // followed by its auxiliary trust data.
    if (PEM_write_bio_X509_AUX(bio.get(), const_cast<X509*>(cert)) != 1)
        throw std::runtime_error("cannot encode a trusted certificate");
    // BIO_get_mem_data points into the memory BIO's buffer. The bytes are copied into the string
    // before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Certificates whose fields take every path of the field extraction: each
// key type, names with UTF-8, escapes and control characters, every kind of
// alternative name, odd serials and times, AIA URLs.
std::vector<std::pair<std::string, X509Ptr>> seedCertificates() {
    std::vector<std::pair<std::string, X509Ptr>> out;
    // The root is a local, so every leaf issued from it below is signed before it goes out of
    // scope.
    const testpki::Issued root = [] {
        CertProfile profile;
        profile.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Fuzz"}, {"CN", "Velkor Fuzz Root"}});
        profile.isCa = true;
        profile.pathLen = 0;
        return testpki::issue(profile, testpki::KeyType::EcP256);
    }();
    const auto add = [&](const std::string& name, const CertProfile& profile,
                         testpki::KeyType key = testpki::KeyType::EcP256) {
        // Only the certificate is kept from each issued pair. The leaf's key is dropped.
        out.emplace_back(name, testpki::issue(profile, key, &root, 1).cert);
    };
    // The root is duplicated so that the vector owns its own copy after the local `root` is
    // destroyed. It is pushed first, which makes it index 0.
    out.emplace_back("root", X509Ptr(X509_dup(root.cert.get())));

    CertProfile leaf;
    leaf.subject = testpki::dn({{"C", "DE"}, {"O", "Velkor Fuzz"}, {"CN", "leaf.fuzz.test"}});
    leaf.sans = {San::dns("leaf.fuzz.test"), San::dns("*.fuzz.test"), San::ip("127.0.0.1"), San::ip("::1")};
    leaf.ocspUrls = {"http://127.0.0.1:8888/ocsp"};
    leaf.caIssuerUrls = {"http://127.0.0.1:8888/issuer.der"};
    // The first key type's leaf is pushed right after the root, at index 1.
    // writeCertificateCorpora depends on that order.
    for (const testpki::KeyType type : testpki::allKeyTypes())
        add(std::string("key-") + testpki::keyTypeName(type), leaf, type);
    for (const char* digest : {"SHA1", "SHA384", "SHA512"}) {
        CertProfile profile = leaf;
        profile.digest = digest;
        add(std::string("digest-") + digest, profile);
    }

    // The "nul" value is built with an explicit length: 6 + 1 + 5 = 12 bytes. Otherwise the string
    // would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> commonNames = {
        {"utf8", "B\xC3\xBC" "cher \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x92"},
        {"escapes", "a,b+c\"d<e>f;g=h#i\\j \\41"},
        {"spaces", "  leading and trailing  "},
        {"controls", "line\x01one\nline two\r\x7f\x1b[31m"},
        {"nul", std::string("before\0after", 12)},
        {"hash-start", "#0401"},
    };
    for (const auto& [name, value] : commonNames) {
        CertProfile profile = leaf;
        profile.subject = testpki::dn({{"O", "Velkor Fuzz"}, {"CN", value}});
        // The issuer name written is the certificate's own subject, not the root's, though the
        // root still signs it.
        profile.issuer = profile.subject;
        profile.issuerFromSigner = false;
        add("name-" + name, profile);
    }
    // These values are given as bytes with an explicit length, because several of them hold NULs.
    const std::vector<std::pair<std::string, testpki::Attribute>> stringTypes = {
        {"bmp", {"CN", std::string("\x00\x42\x00\xFC\x00\x0A\x65\xE5", 8), V_ASN1_BMPSTRING}},
        {"universal", {"CN", std::string("\x00\x00\x00\x41\x00\x01\xF5\x12\x00\x00\x00\x07", 12), V_ASN1_UNIVERSALSTRING}},
        {"t61", {"CN", "caf\xE9 \xFF\x80", V_ASN1_T61STRING}},
        {"printable", {"CN", "Printable'()+,-./:=?", V_ASN1_PRINTABLESTRING}},
        {"ia5-email", {"emailAddress", "fuzz@example.test\x01", V_ASN1_IA5STRING}},
        {"oid-attribute", {"1.2.3.4.5.6.7.8.9", "dotted", MBSTRING_UTF8}},
    };
    for (const auto& [name, attribute] : stringTypes) {
        CertProfile profile = leaf;
        // The subject is a single RDN holding only the one attribute, with no organisation beside
        // it.
        profile.subject = {{attribute}};
        add("string-" + name, profile);
    }
    {
        CertProfile profile = leaf;
        // The outer list gives RDNs and the inner list the attributes within one RDN. The second
        // RDN is therefore multi-valued with three attributes.
        profile.subject = {{{"O", "Velkor Fuzz"}}, {{"CN", "multi"}, {"UID", "valued"}, {"OU", "rdn"}}};
        add("name-multivalued", profile);
        // The empty subject reuses the same profile, so its names and extensions stay those of the
        // leaf.
        profile.subject = {};
        add("name-empty", profile);
    }

    {
        CertProfile profile = leaf;
        // The NUL-bearing DNS name is 3 + 1 + 10 = 14 bytes and is passed with that length, so the
        // NUL and the tail survive.
        profile.sans = {San::dns("dns.fuzz.test"),
                        San::uri("https://uri.fuzz.test/path?q=\"x\""),
                        San::email("mail@fuzz.test"),
                        San::ip("192.0.2.1"),
                        San::ip("2001:db8::1"),
                        San::dirNameOf(testpki::dn({{"CN", "dir name"}, {"O", "Velkor Fuzz"}})),
                        San::otherName("1.3.6.1.4.1.311.20.2.3", "upn@fuzz.test"),
                        San::rid("1.2.3.4"),
                        San::dns(std::string("nul\0.fuzz.test", 14)),
                        San::dns("ctl\x01\n.fuzz.test"),
                        San::dns("\"quoted\""),
                        San::uri("\xC3\xBC.fuzz.test")};
        add("san-every-type", profile);
        profile.sans.clear();
        // 200 DNS names n0.fuzz.test to n199.fuzz.test in one extension.
        for (int i = 0; i < 200; ++i) profile.sans.push_back(San::dns("n" + std::to_string(i) + ".fuzz.test"));
        add("san-many", profile);
    }

    // Serials given as raw bytes: empty, marked negative, 20 bytes, leading zero bytes, and 64
    // bytes of 0xFF.
    const std::vector<std::pair<std::string, testpki::Serial>> serials = {
        {"zero", testpki::Serial::bytes({})},
        {"negative", testpki::Serial::bytes({0x01, 0x02}, true)},
        {"twenty-bytes", testpki::Serial::bytes(std::vector<unsigned char>(20, 0xAB))},
        {"leading-zero", testpki::Serial::bytes({0x00, 0x00, 0x7F})},
        {"long", testpki::Serial::bytes(std::vector<unsigned char>(64, 0xFF))},
    };
    for (const auto& [name, serial] : serials) {
        CertProfile profile = leaf;
        profile.serial = serial;
        add("serial-" + name, profile);
    }

    // Pairs of notBefore and notAfter: past, future, generalized-time, offset, fractional and
    // unparsable forms. The "decades" entry passes a second argument to fromNowDays, which is left
    // as it stands.
    const std::vector<std::pair<std::string, std::pair<CertTime, CertTime>>> times = {
        {"expired", {CertTime::fromNowDays(-30), CertTime::fromNowDays(-1)}},
        {"not-yet-valid", {CertTime::fromNowDays(1), CertTime::fromNowDays(30)}},
        {"generalized-2050", {CertTime::fromNowDays(-1), CertTime::generalizedTime("20500101000000Z")}},
        {"year-9999", {CertTime::fromNowDays(-1), CertTime::generalizedTime("99991231235959Z")}},
        {"utc-offset", {CertTime::utcTime("250612093014+0200"), CertTime::utcTime("490612093014-0130")}},
        {"fraction", {CertTime::generalizedTime("20240101000000.123Z"), CertTime::generalizedTime("20990101000000.5Z")}},
        {"malformed", {CertTime::utcTime("99999999999999Z"), CertTime::generalizedTime("2024AB01000000Z")}},
        {"decades", {CertTime::fromNowDays(-1), CertTime::fromNowDays(3 * 365 + 45, 7)}},
    };
    for (const auto& [name, validity] : times) {
        CertProfile profile = leaf;
        profile.notBefore = validity.first;
        profile.notAfter = validity.second;
        add("time-" + name, profile);
    }

    {
        CertProfile profile = leaf;
        // The first URL is 17 + 1 + 6 = 24 bytes with a NUL in the middle, so "hidden" follows the
        // NUL inside the same URL.
        profile.ocspUrls = {std::string("http://127.0.0.1/\0hidden", 24), "https://127.0.0.1/", "HTTP://127.0.0.1:1/"};
        profile.caIssuerUrls = {"ftp://127.0.0.1/ca.der", "http://[::1]:8080/ca.p7c", "http://127.0.0.1/a b"};
        add("aia-odd-urls", profile);
        // Each later seed starts again from the plain leaf, so the odd URLs do not carry over.
        profile = leaf;
        profile.v3 = false;
        add("v1", profile);
        profile = leaf;
        profile.keyIdentifiers = false;
        profile.serverAuth = false;
        add("no-key-identifiers", profile);
    }

    // Extensions the profiles' rules read, a leaf's own name constraints
    // among them (the fuzz target judges each certificate as its own issuer).
    const std::vector<std::pair<std::string, testpki::Extension>> extensions = {
        {"name-constraints",
         testpki::Extension::config("nameConstraints",
                                    "critical,permitted;DNS:.fuzz.test,permitted;IP:127.0.0.0/255.0.0.0,"
                                    "excluded;email:.bad.test,excluded;URI:.bad.test,excluded;DNS:leaf.fuzz.test")},
        {"eku-any", testpki::Extension::config("extendedKeyUsage", "critical,anyExtendedKeyUsage,clientAuth")},
        {"policy-constraints", testpki::Extension::config("policyConstraints", "requireExplicitPolicy:0")},
        {"inhibit-any-policy", testpki::Extension::config("inhibitAnyPolicy", "0")},
        {"aia-empty", testpki::Extension::raw("authorityInfoAccess", {0x30, 0x00})},
        {"basic-constraints-again", testpki::Extension::config("basicConstraints", "CA:FALSE,pathlen:3")},
    };
    for (const auto& [name, extension] : extensions) {
        CertProfile profile = leaf;
        profile.extraExtensions.push_back(extension);
        add("extension-" + name, profile);
    }
    return out;
}

void writeCertificateCorpora(const fs::path& outDir) {
    // One set of certificates feeds both targets: every one as DER for the field target, and a
    // chosen few for parsing.
    const auto certificates = seedCertificates();
    const Corpus fields(outDir, "certificate_fields");
    for (const auto& [name, cert] : certificates) fields.add(name + ".der", toDerString(cert.get()));

    const Corpus parsing(outDir, "certificate_parsing");
    std::vector<const X509*> all;
    for (const auto& [name, cert] : certificates) all.push_back(cert.get());
    // Index 1 is the first key type's leaf and index 0 the root, following the order in which
    // seedCertificates pushes them.
    const X509* leaf = certificates[1].second.get();
    const X509* root = certificates[0].second.get();
    parsing.add("one.der", toDerString(leaf));
    parsing.add("one.pem", testpki::toPem(leaf));
    parsing.add("chain.der", toDerString(leaf) + toDerString(root));
    parsing.add("chain.pem", testpki::toPem(leaf) + testpki::toPem(root));
    // A bundle mixing free text, a private key, a certificate, a CRL block whose body is not a
    // real CRL, and another certificate. The parser has to pick the two certificates out of it.
    parsing.add("with-key-and-text.pem",
                "issuer bundle\n" + testpki::keyToPem(testpki::sharedKey(testpki::KeyType::EcP256).get()) +
                    testpki::toPem(leaf) + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" +
                    testpki::toPem(root));
    std::string oldLabel = testpki::toPem(leaf);
    // Each " CERTIFICATE-----" becomes " X509 CERTIFICATE-----". After the swap that span is 22
    // bytes, so `at += 22` resumes just past it and the same match is never found again.
    for (std::size_t at = 0; (at = oldLabel.find(" CERTIFICATE-----", at)) != std::string::npos; at += 22)
        oldLabel.replace(at, 1, " X509 ");
    parsing.add("x509-certificate.pem", oldLabel);
    parsing.add("trusted.pem", trustedPemOf(leaf));
    // The same pair as PKCS#7, once with each value of the boolean toPkcs7 takes, plus an empty
    // bundle and one holding every seed certificate.
    parsing.add("bundle.p7c", toPkcs7({leaf, root}, false));
    parsing.add("bundle.p7b", toPkcs7({leaf, root}, true));
    parsing.add("empty-bundle.p7c", toPkcs7({}, false));
    parsing.add("many.p7c", toPkcs7(all, false));
    const std::string chain = toDerString(leaf) + toDerString(root);
    // Cutting the last 10 bytes leaves the leaf whole and the root's DER cut short.
    parsing.add("truncated.der", chain.substr(0, chain.size() - 10));
    const std::string pem = testpki::toPem(leaf);
    // Half of a PEM leaf leaves a BEGIN line with no END line.
    parsing.add("truncated.pem", pem.substr(0, pem.size() / 2));
}

void writeOcspCorpus(const fs::path& root) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    const Corpus corpus(root, "ocsp_response");
    const X509* leaf = pki.leaf.cert.get();
    const X509* issuer = pki.issuer.cert.get();
    // Fresh for years, so that the seeds stay current over long runs.
    testocsp::Answer current;
    // Ten 365-day years in seconds: 315,360,000.
    current.nextUpdateOffset = 10L * 365 * 86400;

    const auto bySigner = [&](const std::string& name, const testocsp::Answer& answer) {
        // The issuer signs with its own key, which needs no delegation. Only the signer varies in
        // the seeds after the loop.
        corpus.add(name + ".der", testocsp::der(answer, leaf, issuer, issuer, pki.issuer.key.get()));
    };
    bySigner("good", current);
    testocsp::Answer answer = current;
    answer.certStatus = V_OCSP_CERTSTATUS_REVOKED;
    bySigner("revoked", answer);
    // The reason is added to the revoked answer, which is still revoked.
    answer.revocationReason = OCSP_REVOKED_STATUS_CERTIFICATEHOLD;
    bySigner("revoked-hold", answer);
    answer = current;
    answer.certStatus = V_OCSP_CERTSTATUS_UNKNOWN;
    bySigner("unknown", answer);
    answer = current;
    answer.idDigest = EVP_sha256();
    bySigner("good-sha256-id", answer);
    answer = current;
    answer.corruptSignature = true;
    bySigner("bad-signature", answer);
    answer = current;
    // Both times are in the past: thisUpdate 172,800 s and nextUpdate 86,400 s before now.
    answer.thisUpdateOffset = -2 * 86400;
    answer.nextUpdateOffset = -86400;
    bySigner("stale", answer);
    answer = current;
    answer.thisUpdateOffset = 86400;
    bySigner("from-the-future", answer);
    answer = current;
    // The answer is padded with the issuer's certificate, with 8 given as the count.
    answer.padding = issuer;
    answer.paddingCount = 8;
    bySigner("padded", answer);
    // Each non-successful response status, each starting again from the current answer.
    for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{
             {"trylater", OCSP_RESPONSE_STATUS_TRYLATER},
             {"internalerror", OCSP_RESPONSE_STATUS_INTERNALERROR},
             {"malformedrequest", OCSP_RESPONSE_STATUS_MALFORMEDREQUEST},
             {"sigrequired", OCSP_RESPONSE_STATUS_SIGREQUIRED},
             {"unauthorized", OCSP_RESPONSE_STATUS_UNAUTHORIZED}}) {
        answer = current;
        answer.responseStatus = status;
        bySigner(name, answer);
    }

    // Signed by the responder the issuer authorised for OCSP signing, with the responder's own
    // key.
    corpus.add("delegated-responder.der",
               testocsp::der(current, leaf, issuer, pki.responder.cert.get(), pki.responder.key.get()));
    // A signer the issuer never authorised: the leaf itself.
    corpus.add("leaf-signed.der", testocsp::der(current, leaf, issuer, leaf, pki.leaf.key.get()));
    // About another certificate of the same issuer.
    corpus.add("other-certificate.der",
               testocsp::der(current, pki.responder.cert.get(), issuer, issuer, pki.issuer.key.get()));
}

void writeHostInputCorpus(const fs::path& root) {
    const Corpus corpus(root, "host_input");
    // The host field, a NUL, the port field.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"example.org", "443"},
        {"mail.example.org:993", "443"},
        {"https://www.example.org:8443/login?next=/", "443"},
        {"HTTPS://Example.ORG?x=1", "443"},
        {"tls://", "443"},
        {"192.0.2.10", " +443"},
        {"2001:db8::1", "8443"},
        {"[2001:db8::1]", "443"},
        {"[::1]:8443", "443"},
        {"[::1]:", "443"},
        {"fe80::1%eth0", "443"},
        {"[fe80::1%25eth0]:443", "1"},
        {"b\xC3\xBC" "cher.example", "443"},
        {"https://B\xC3\xBC" "CHER.example/x", "65535"},
        {"\xE2\x98\x83\xE2\x80\x8D.example", "443"},
        {"xn--bcher-kva.example", "443"},
        {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "443"},
        {"stra\xC3\x9F" "e.de", "443"},
        {"localhost:abc", "443"},
        {"localhost:70000", "443"},
        {"localhost", "0"},
        {"localhost", "-1"},
        {"localhost", "99999999999999999999"},
        {"a:b:c", "443"},
        {"[::1", "443"},
        {"user@host:22/path", "443"},
        {"\xFF\xFE invalid utf-8", "443"},
    };
    // Seeds are named by position, input-0 upward. Each is host, one NUL, port, which matches the
    // host_input target's split at the first NUL. None of the hosts holds a NUL.
    int index = 0;
    for (const auto& [host, port] : inputs)
        corpus.add("input-" + std::to_string(index++), host + std::string(1, '\0') + port);
}

void writeCliTargetsCorpus(const fs::path& root) {
    const Corpus corpus(root, "cli_targets");
    // Comments, a host with a port, a blank line and a URL, one entry per line.
    corpus.add("hosts.txt", "# web servers\nexample.org\nmail.example.org:993\n\nhttps://www.example.org/x\n");
    corpus.add("addresses.txt", "192.0.2.10\n2001:db8::1\n[::1]:8443\nfe80::1%eth0\n");
    corpus.add("crlf.txt", "a.example\r\nb.example:8443\r\n  # indented comment\r\n");
    // The last host is 300 + 8 = 308 characters, longer than the 254 the host_input target allows.
    corpus.add("bad.txt", "localhost:70000\nlocalhost:abc\n-leading.example\n[notv6]\n" + std::string(300, 'a') + ".example\n");
    corpus.add("names.txt", "b\xC3\xBC" "cher.example\n\xE2\x98\x83.example\n\xFF\xFE\n");
    // The count of 30 covers the literal's 29 characters and its terminating NUL, so the file
    // holds two NULs.
    corpus.add("nul.txt", std::string("a.example\0b.example\nc.example", 30));
    // The last line has no newline after it.
    corpus.add("no-final-newline.txt", "last.example:443");
}

// What servers say before TLS: a protocol byte (an index into the target's
// list), then the server's side of a dialogue that reaches the go-ahead.
void writeStartTlsCorpus(const fs::path& root) {
    const Corpus corpus(root, "starttls_dialogue");
    // The protocol index becomes the seed's first byte, and the server's side follows it
    // unchanged.
    const auto add = [&corpus](const std::string& name, int protocol, const std::string& said) {
        corpus.add(name, std::string(1, static_cast<char>(protocol)) + said);
    };
    add("smtp", 0, "220-mail.example.org ESMTP\r\n220 ready\r\n250-mail.example.org\r\n250-PIPELINING\r\n"
                   "250 STARTTLS\r\n220 2.0.0 Ready to start TLS\r\n");
    add("smtp-refused", 0, "220 ready\r\n250 ok\r\n502 5.5.1 Unrecognized command\r\n");
    add("lmtp", 1, "220 lmtp ready\r\n250-host\r\n250 STARTTLS\r\n220 go\r\n");
    add("imap", 2, "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n* CAPABILITY IMAP4rev1\r\na1 OK Begin TLS\r\n");
    add("pop3", 3, "+OK Dovecot ready.\r\n+OK Begin TLS negotiation now.\r\n");
    add("ftp", 4, "220-Welcome\r\n more text\r\n220 ready\r\n234 AUTH TLS successful\r\n");
    // Binary replies are given with explicit lengths of 14 and 18 bytes, because they hold NULs.
    add("ldap", 5, std::string("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 14));
    add("ldap-refused", 5, std::string("\x30\x10\x02\x01\x01\x78\x0b\x0a\x01\x34\x04\x00\x04\x04busy", 18));
    add("xmpp", 6, "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                   "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' version='1.0'>"
                   "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
                   "<mechanisms><mechanism>PLAIN</mechanism></mechanisms></stream:features>"
                   "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    add("xmpp-error", 7, "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'><stream:error>"
                         "<host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    add("postgres", 8, "S");
    add("postgres-off", 8, "N");
    // Every NUL is added by explicit length or std::string(1, '\0'), so none of them ends the
    // greeting early. The greeting comes to 83 bytes.
    std::string greeting = std::string("\x0a", 1) + "10.11.6-MariaDB" + std::string(1, '\0') +
                           std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0') +
                           std::string("\xfe\xff\x21\x02\x00\xff\x81\x15", 8) + std::string(10, '\0') +
                           "ijklmnopqrst" + std::string(1, '\0') + "mysql_native_password" + std::string(1, '\0');
    // The greeting's size is cast to a single char, followed by three zero bytes. That holds the
    // size only while the greeting stays under 256 bytes, as its 83 do.
    add("mysql", 9, std::string(1, static_cast<char>(greeting.size())) + std::string(3, '\0') + greeting);
    add("nntp", 10, "200 news ready\r\n382 Continue with TLS negotiation\r\n");
    add("sieve", 11, "\"IMPLEMENTATION\" \"Dovecot\"\r\n\"STARTTLS\"\r\nOK \"ready\"\r\nOK \"Begin TLS\"\r\n");
    add("rdp", 12, std::string("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12\x34\x00\x02\x00\x08\x00\x01\x00\x00\x00", 19));
}

// CRLs of the fixed issuer about its leaf, current for as long as its certificates.
void writeCrlCorpus(const fs::path& root) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    const Corpus corpus(root, "crl");
    testpki::CrlProfile base;
    base.thisUpdate = testpki::CertTime::at(1704067200);      // 2024-01-01
    base.nextUpdate = testpki::CertTime::at(4102444800);      // 2100-01-01
    const auto signedCrl = [&](const testpki::CrlProfile& profile) {
        return testpki::makeCrl(profile, pki.issuer.cert.get(), pki.issuer.key.get());
    };
    corpus.add("empty.der", signedCrl(base));
    testpki::CrlProfile revoked = base;
    // Serial 0x1000 is the fixed leaf's, and serial 7 belongs to no certificate here. Both
    // revocation times are 86,400 s after thisUpdate.
    revoked.entries = {testpki::CrlEntry{testpki::Serial::of(7), testpki::CertTime::at(1704153600), -1},
                       testpki::CrlEntry{testpki::Serial::of(0x1000), testpki::CertTime::at(1704153600), 1}};
    corpus.add("revoked.der", signedCrl(revoked));
    corpus.add("revoked.pem", testpki::crlToPem(signedCrl(revoked)));
    testpki::CrlProfile partition = revoked;
    // This URL is the one the CRL target judges against, so this partition covers the leaf.
    partition.idp = testpki::IssuingDistributionPoint{{"http://127.0.0.1:9/fuzz.crl"}, true};
    corpus.add("partition.der", signedCrl(partition));
    testpki::CrlProfile other = partition;
    // A partition under another URL, which the CRL target's URL does not match.
    other.idp = testpki::IssuingDistributionPoint{{"http://127.0.0.1:9/other.crl"}, false, true};
    corpus.add("other-partition.der", signedCrl(other));
    testpki::CrlProfile delta = base;
    delta.delta = true;
    corpus.add("delta.der", signedCrl(delta));
    testpki::CrlProfile stale = revoked;
    // nextUpdate is one day after thisUpdate, long past whenever the CRL target runs.
    stale.nextUpdate = testpki::CertTime::at(1704153600);
    corpus.add("stale.der", signedCrl(stale));
    testpki::CrlProfile many = base;
    // 200 filler entries beside no real one, for the walk over every entry.
    many.fillerEntries = 200;
    corpus.add("many.der", signedCrl(many));
}

// SCT lists about the fixed leaf: SCTs over it and over its precertificate,
// by listed logs and an unlisted one, a bad signature, an unknown version,
// more SCTs than are read, and lists that are no lists.
void writeSctListCorpus(const fs::path& root) {
    const fuzzpki::OcspPki& pki = fuzzpki::ocspPki();
    const fuzzpki::CtLogs& logs = fuzzpki::ctLogs();
    const Corpus corpus(root, "sct_list");
    // 2025-01-01: before the moment judged.
    const std::uint64_t when = 1735689600000;
    const X509* leaf = pki.leaf.cert.get();
    // Both SCTs cover the final leaf itself, at the same timestamp, from the two listed logs.
    const std::string first = logs.first->sctOverCertificate(leaf, when);
    const std::string second = logs.second->sctOverCertificate(leaf, when);
    corpus.add("two-logs", testct::sctList({first, second}));
    corpus.add("one-log", testct::sctList({first}));
    corpus.add("unlisted-log", testct::sctList({logs.unlisted->sctOverCertificate(leaf, when), second}));

    // The precertificate is built from the leaf's own profile and key under the same issuer. It
    // stands for what the logs saw before the leaf was issued.
    const X509Ptr precertificate = testct::makePrecertificate(fuzzpki::fixedLeafProfile(), pki.leaf.key.get(), pki.issuer);
    corpus.add("precertificate", testct::sctList({logs.first->sctOverPrecertificate(precertificate.get(), pki.issuer.cert.get(), when),
                                                  logs.second->sctOverPrecertificate(precertificate.get(), pki.issuer.cert.get(), when)}));

    std::string badSignature = first;
    // Flipping the low bit of the SCT's last byte keeps its length and its parse, but its
    // signature no longer holds.
    badSignature.back() = static_cast<char>(badSignature.back() ^ 0x01);
    corpus.add("bad-signature", testct::sctList({badSignature, second}));
    std::string laterVersion = second;
    // Byte 0 of the encoded SCT is overwritten with 1.
    laterVersion[0] = 1;
    corpus.add("later-version", testct::sctList({first, laterVersion}));
    // 40 copies of one SCT.
    corpus.add("many", testct::sctList(std::vector<std::string>(40, first)));
    // A list whose two-byte length is zero.
    corpus.add("empty", std::string("\x00\x00", 2));
    // The real two-byte length prefix is dropped and replaced by one declaring 256 bytes.
    corpus.add("length-too-long", std::string("\x01\x00", 2) + testct::sctList({first}).substr(2));
}

// Chains of the fixed path PKI as servers send them, DER back to back and PEM.
void writePathSearchCorpus(const fs::path& root) {
    const fuzzpki::PathPki& pki = fuzzpki::pathPki();
    const Corpus corpus(root, "path_search");
    // Certificates are concatenated as DER with no separator, as the parser reads them back to
    // back.
    const auto der = [](const std::vector<const X509*>& certs) {
        std::string bytes;
        for (const X509* cert : certs) bytes += testpki::toDerString(cert);
        return bytes;
    };
    const X509* leaf = pki.leaf.cert.get();
    const X509* crossA = pki.crossA.cert.get();
    const X509* crossB = pki.crossB.cert.get();
    const X509* rootA = pki.rootA.cert.get();
    const X509* rootB = pki.rootB.cert.get();
    // The leaf comes first in every seed. The orders put the intermediate under the expired root
    // before or after the other, send the roots themselves, omit crossB, or repeat certificates.
    corpus.add("expired-first.der", der({leaf, crossA, crossB}));
    corpus.add("valid-first.der", der({leaf, crossB, crossA}));
    corpus.add("roots-sent.der", der({leaf, rootA, crossA, rootB, crossB}));
    corpus.add("only-expired.der", der({leaf, crossA}));
    corpus.add("leaf-alone.der", der({leaf}));
    corpus.add("repeated.der", der({leaf, crossA, crossA, crossA, crossB, crossB}));
    std::string pem;
    for (const X509* cert : {leaf, crossA, crossB}) pem += testpki::toPem(cert);
    corpus.add("expired-first.pem", pem);
}

}  // namespace

// Exactly one argument, the output root; anything else prints usage and exits with 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // Any exception from a writer stops the run with 1. Corpora written before it stay on disk,
    // since each Corpus clears only its own directory.
    try {
        const fs::path root(argv[1]);
        writeCertificateCorpora(root);
        writeOcspCorpus(root);
        writeCrlCorpus(root);
        writeSctListCorpus(root);
        writeHostInputCorpus(root);
        writeCliTargetsCorpus(root);
        writeStartTlsCorpus(root);
        writePathSearchCorpus(root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkor_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
