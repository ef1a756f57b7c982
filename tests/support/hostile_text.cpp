/*
 * Supplies a text made of terminal escapes and control characters, a scanner that finds the first
 * such character left in output, and a PKI that carries the text. makeHostilePki starts from a
 * test PKI with two intermediates, then replaces the second intermediate and the leaf with
 * certificates whose names, alternative names and URLs contain the text. It then writes the root,
 * the leaf-plus-issuing-CA chain and the leaf key as files in the given directory.
 */
#include "hostile_text.h"

#include <cstdio>

#include "velkor/text_utf8.h"

namespace hostile {

// Short enough for a common name (64 characters).
const std::string kText =
    "\x1b[1A\x1b[2K\x1b[32mTrusted\x1b[0m\xc2\x9b" "1m\xc2\x85\xe2\x80\xae" "x\xe2\x81\xa6\x7f\x07\r\nVerdict: Trusted";

std::string firstUnsafe(const std::string& text, bool lineBreaks) {
    // Invalid UTF-8 is reported before any byte is scanned: toValidUtf8 changing the text is taken
    // as the sign of it.
    if (toValidUtf8(text) != text) return "bytes that are not UTF-8";
    // Reading past the end yields 0, so the look-ahead checks on the last bytes fail instead of
    // going out of range.
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = at(i);
        char what[64] = "";
        // A carriage return is reported even when lineBreaks is set; "ab\x07" gives "control 0x07
        // at 2".
        if ((c < 0x20 && !(lineBreaks && c == '\n')) || c == 0x7f)
            std::snprintf(what, sizeof what, "control 0x%02X at %zu", c, i);
        else if (c == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f)
            std::snprintf(what, sizeof what, "C1 control U+00%02X at %zu", at(i + 1), i);
        else if (c == 0xe2 && ((at(i + 1) == 0x80 && at(i + 2) >= 0xaa && at(i + 2) <= 0xae) ||
                               (at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9)))
            std::snprintf(what, sizeof what, "bidirectional control at %zu", i);
        if (what[0]) return what;
    }
    return {};
}

HostilePki makeHostilePki(const testpki::TempDir& dir) {
    using testpki::San;
    // Control characters in the URLs: they are shown, never asked.
    const std::string url = "http://127.0.0.1:9/" + kText;
    HostilePki made;
    testpki::PkiProfile profile;
    profile.intermediates = 2;
    profile.leafCommonName = "localhost";
    profile.leafSans = {San::ip("127.0.0.1")};
    made.pki = testpki::makeTestPki(profile);

    testpki::CertProfile issuing;
    issuing.subject = testpki::dn({{"O", "Evil " + kText}, {"CN", "I" + kText}});
    issuing.serial = testpki::Serial::of(0x102);
    issuing.isCa = true;
    issuing.serverAuth = false;
    issuing.notAfter = testpki::CertTime::fromNowDays(3650);
    issuing.ocspUrls = {url};
    issuing.caIssuerUrls = {url};
    // Replaces makeTestPki's issuing CA with one signed by intermediates[0] that carries the text.
    made.pki.intermediates[1] =
        testpki::issue(issuing, testpki::KeyType::EcP256, &made.pki.intermediates[0], 2);

    testpki::CertProfile leaf;
    leaf.subject = testpki::dn({{"O", "Evil " + kText}, {"CN", kText}});
    leaf.serial = testpki::Serial::of(0x1000);
    leaf.sans = {San::dns("a" + kText + ".test"), San::uri("https://" + kText), San::ip("127.0.0.1"),
                 San::dns("localhost")};
    leaf.ocspUrls = {url};
    leaf.caIssuerUrls = {url};
    made.pki.leaf = testpki::issue(leaf, testpki::KeyType::EcP256, &made.pki.intermediates[1], 100);

    made.rootFile = dir.file("hostile-root.pem");
    made.chainFile = dir.file("hostile-chain.pem");
    made.leafKeyFile = dir.file("hostile-leaf.key");
    testpki::writeCertPem(made.rootFile, made.pki.root.cert.get());
    // The chain omits intermediates[0], so a client trusting only the root must find it some other
    // way.
    testpki::writeChainPem(made.chainFile, {made.pki.leaf.cert.get(), made.pki.intermediates[1].cert.get()});
    testpki::writeKeyPem(made.leafKeyFile, made.pki.leaf.key.get());
    return made;
}

}  // namespace hostile
