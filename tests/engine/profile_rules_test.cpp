// The rules of the browser and strict profiles and the findings: for each
// rule a chain that breaks it and its nearest neighbour that does not, made
// here from a well-formed chain that passes both profiles; then the written
// forms the rules compare (common names, host names, name-constraint
// subtrees) one by one. No network: the rules read certificates only.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "cert_factory.h"
#include "trust/host_name_syntax.h"
#include "trust/name_constraints.h"
#include "trust/profile_rules.h"

namespace {

using testpki::CertProfile;
using testpki::CertTime;
using testpki::dn;
using testpki::Extension;
using testpki::KeyType;
using testpki::San;
using testpki::Serial;

// ---------------------------------------------------------------- keys

EvpPkeyPtr newReference(const EvpPkeyPtr& key) {
    // EVP_PKEY_up_ref raises the key's reference count before a second owner wraps the same
    // pointer. The cached owner and the returned one then each drop one reference, and the key is
    // freed only when both are gone. Without this step, whichever owner went first would free a
    // key the other still held.
    EVP_PKEY_up_ref(key.get());
    return EvpPkeyPtr(key.get());
}

// Keys the factory's types do not cover, made once for the whole run.
EvpPkeyPtr curveKey(const std::string& curve) {
    // A function-local static map keeps one key per curve name for the whole run. operator[]
    // inserts an empty pointer on first use and the next line fills it, so each curve is generated
    // at most once. Later calls only add a reference.
    static std::map<std::string, EvpPkeyPtr> keys;
    EvpPkeyPtr& key = keys[curve];
    if (!key) key = testpki::makeEcKey(curve);
    return newReference(key);
}

// This is the same caching as curveKey, keyed by modulus size. The Rsa2052 case asks for 2052 bits
// here because no KeyType of the factory names that size.
EvpPkeyPtr rsaKey(int bits) {
    static std::map<int, EvpPkeyPtr> keys;
    EvpPkeyPtr& key = keys[bits];
    if (!key) key = testpki::makeRsaKey(bits);
    return newReference(key);
}

// Slots of their own, apart from other tests' keys.
EvpPkeyPtr rootKeyOf(KeyType type) { return testpki::sharedKey(type, 910); }
EvpPkeyPtr intermediateKeyOf(KeyType type) { return testpki::sharedKey(type, 911); }
EvpPkeyPtr leafKeyOf(KeyType type) { return testpki::sharedKey(type, 912); }

// ---------------------------------------------------------------- raw encodings

std::vector<unsigned char> bytes(std::initializer_list<unsigned char> list) { return list; }

// Builds a general name whose value is an IA5String holding the bytes of value exactly as given,
// with no syntax check. That lets malformed names such as "bad_name.test" reach SANs and subtrees.
// The string is released into the general name, which owns it from then on.
GeneralNamePtr ia5Name(int type, const std::string& value) {
    GeneralNamePtr name(GENERAL_NAME_new());
    Asn1StringPtr text(ASN1_STRING_type_new(V_ASN1_IA5STRING));
    ASN1_STRING_set(text.get(), value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(name.get(), type, text.release());
    return name;
}

// Builds an iPAddress general name from raw octets of any length. The cases use it for 4-octet
// addresses, 8-octet ranges and deliberately wrong lengths such as 5 octets. The octet string is
// released into the general name.
GeneralNamePtr octetName(const std::vector<unsigned char>& octets) {
    GeneralNamePtr name(GENERAL_NAME_new());
    Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), octets.data(), static_cast<int>(octets.size()));
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, value.release());
    return name;
}

// A directoryName general name made from a distinguished name. It serves as the base of directory
// subtrees, so constraints can be compared with the leaf's subject.
GeneralNamePtr directoryName(const testpki::DistinguishedName& name) {
    GeneralNamePtr general(GENERAL_NAME_new());
    GENERAL_NAME_set0_value(general.get(), GEN_DIRNAME, testpki::makeName(name).release());
    return general;
}

// An otherName whose value is the UTF8String "x" under the given dotted OID, the same OID and
// value the OtherNameUnderOtherNameConstraints case puts into the leaf's SAN. The second argument
// 1 makes OBJ_txt2obj accept only the numeric form. The OID and value objects are released into
// the general name.
GeneralNamePtr otherName() {
    GeneralNamePtr name(GENERAL_NAME_new());
    Asn1TypePtr value(ASN1_TYPE_new());
    Asn1StringPtr text(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    ASN1_STRING_set(text.get(), "x", 1);
    ASN1_TYPE_set(value.get(), V_ASN1_UTF8STRING, text.release());
    GENERAL_NAME_set0_othername(name.get(), OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1), value.release());
    return name;
}

// Encodes general names as the DER of a GeneralNames sequence, the form a subjectAltName value
// takes. Each name is released into the stack, which frees them all with itself. Given a null
// pointer, i2d allocates the output buffer. The owner frees that buffer once the bytes are copied
// into the returned vector.
std::vector<unsigned char> generalNamesDer(std::vector<GeneralNamePtr> names) {
    GeneralNamesPtr list(GENERAL_NAMES_new());
    for (GeneralNamePtr& name : names) sk_GENERAL_NAME_push(list.get(), name.release());
    unsigned char* der = nullptr;
    const int length = i2d_GENERAL_NAMES(list.get(), &der);
    const OpenSslBytesPtr owner(der);
    return std::vector<unsigned char>(der, der + length);
}

// One subtree before encoding. minimum and maximum are the base-distance fields that the
// malformed-constraint cases set.
struct Subtree {
    GeneralNamePtr base;
    long minimum = 0;
    long maximum = -1;  // -1: none
};

// A shorthand so a case can pass only a base, or a base and a minimum as SubtreeWithMinimum does
// with 1.
Subtree subtree(GeneralNamePtr base, long minimum = 0, long maximum = -1) {
    return Subtree{std::move(base), minimum, maximum};
}

// Moves each base out of the given entries into a new GENERAL_SUBTREE stack. The entries are left
// with null bases and must not be used again. The returned stack belongs to whoever assigns it,
// here a NAME_CONSTRAINTS that frees it with itself.
STACK_OF(GENERAL_SUBTREE) * subtreeStack(std::vector<Subtree>& subtrees) {
    STACK_OF(GENERAL_SUBTREE)* stack = sk_GENERAL_SUBTREE_new_null();
    for (Subtree& entry : subtrees) {
        GENERAL_SUBTREE* tree = GENERAL_SUBTREE_new();
        // GENERAL_SUBTREE_new allocates a base of its own. That base is freed before the entry's
        // base replaces it; otherwise it would leak.
        GENERAL_NAME_free(tree->base);
        tree->base = entry.base.release();
        // A minimum of 0 is left unset, so it is not encoded at all. Only a nonzero value, such as
        // the 1 in SubtreeWithMinimum, puts a minimum into the DER. The SubtreeWithMinimum
        // neighbour passes 0 and so carries none. A maximum is written whenever it is 0 or more.
        if (entry.minimum != 0) ASN1_INTEGER_set(tree->minimum = ASN1_INTEGER_new(), entry.minimum);
        if (entry.maximum >= 0) ASN1_INTEGER_set(tree->maximum = ASN1_INTEGER_new(), entry.maximum);
        sk_GENERAL_SUBTREE_push(stack, tree);
    }
    return stack;
}

// A nameConstraints value; an empty list is left out unless `emptyLists`.
std::vector<unsigned char> nameConstraintsDer(std::vector<Subtree> permitted, std::vector<Subtree> excluded,
                                              bool emptyLists = false) {
    // The constraints object owns both stacks once they are assigned. With emptyLists false, an
    // empty vector leaves its list out. With emptyLists true, both lists are written even when
    // empty, which is how NameConstraintsWithEmptyList gets two lists that are present but hold no
    // subtree.
    const NameConstraintsPtr constraints(NAME_CONSTRAINTS_new());
    if (!permitted.empty() || emptyLists) constraints->permittedSubtrees = subtreeStack(permitted);
    if (!excluded.empty() || emptyLists) constraints->excludedSubtrees = subtreeStack(excluded);
    unsigned char* der = nullptr;
    // ASN1_item_i2d with the NAME_CONSTRAINTS item encodes the structure. As in generalNamesDer,
    // it allocates the buffer, and owner frees the buffer after the copy.
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(constraints.get()), &der,
                                     ASN1_ITEM_rptr(NAME_CONSTRAINTS));
    const OpenSslBytesPtr owner(der);
    return std::vector<unsigned char>(der, der + length);
}

// Wraps the encoded value as a critical nameConstraints extension. Callers that only permit names
// rely on the empty excluded default.
Extension nameConstraints(std::vector<Subtree> permitted, std::vector<Subtree> excluded = {}) {
    return Extension::raw("nameConstraints", nameConstraintsDer(std::move(permitted), std::move(excluded)), true);
}

// Builds an iPAddress range: four address octets, then a four-octet mask with its first prefix
// bits set, one bit at a time, into byte 4 + bit/8. For prefix 8 the mask is 255.0.0.0. For prefix
// 12, bits 0 to 7 fill byte 4 with 0xFF and bits 8 to 11 give byte 5 0x80|0x40|0x20|0x10 = 0xF0, a
// mask of 255.240.0.0. prefix must stay within 0..32, or the index runs past the vector.
std::vector<unsigned char> ipv4Range(unsigned char a, unsigned char b, unsigned char c, unsigned char d, int prefix) {
    std::vector<unsigned char> range{a, b, c, d, 0, 0, 0, 0};
    for (int bit = 0; bit < prefix; ++bit) range[4 + bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    return range;
}

// ---------------------------------------------------------------- chains

// A chain as a case declares it: three certificates and their keys.
struct Spec {
    CertProfile root;
    CertProfile intermediate;
    CertProfile leaf;
    // The defaults are this file's P-256 keys. A case that does not touch the keys therefore signs
    // with the same keys as the well-formed chain, and only its own change differs.
    EvpPkeyPtr rootKey = rootKeyOf(KeyType::EcP256);
    EvpPkeyPtr intermediateKey = intermediateKeyOf(KeyType::EcP256);
    EvpPkeyPtr leafKey = leafKeyOf(KeyType::EcP256);
    // Handed to the rules as whether the path ends in an anchor. Setting it false makes the root's
    // own signature count, as Sha1RootOfAPathWithoutAnchor shows.
    bool anchored = true;
};

// The three names share the organization "Velkor Rules". ExcludedSubject and
// SubjectOutsidePermittedDirectory compare directory subtrees against that value in the leaf's
// subject.
const testpki::DistinguishedName kRootName = dn({{"C", "US"}, {"O", "Velkor Rules"}, {"CN", "Rules Root"}});
const testpki::DistinguishedName kIntermediateName =
    dn({{"C", "US"}, {"O", "Velkor Rules"}, {"CN", "Rules Intermediate"}});
// The leaf's CN equals its first SAN, so leaf.common-name.not-in-san stays quiet on the
// well-formed chain.
const testpki::DistinguishedName kLeafName = dn({{"O", "Velkor Rules"}, {"CN", "www.velkor.test"}});

// As a public CA issues today: a self-signed root, an intermediate with a
// CRL distribution point, a leaf naming its host in the SAN and the CN, with
// serverAuth, an OCSP responder, 30 days of life and a 16-octet serial.
Spec wellFormed() {
    // Each certificate sets only what differs from the factory's profile defaults. Whatever a case
    // changes is applied afterwards, on a fresh copy.
    Spec spec;
    spec.root.subject = kRootName;
    // A serial of 1 keeps the root positive. The serial-zero neighbour later shows that the root's
    // serial is not judged anyway.
    spec.root.serial = Serial::of(1);
    spec.root.isCa = true;
    spec.root.notBefore = CertTime::fromNowDays(-1);
    spec.root.notAfter = CertTime::fromNowDays(3650);

    spec.intermediate.subject = kIntermediateName;
    spec.intermediate.serial = Serial::of(0x4242);
    spec.intermediate.isCa = true;
    // Path length 0 forbids any further CA below the intermediate, which this three-certificate
    // chain never needs. PathLengthWithoutKeyCertSign depends on the intermediate carrying this
    // path length while its keyUsage loses keyCertSign.
    spec.intermediate.pathLen = 0;
    spec.intermediate.notBefore = CertTime::fromNowDays(-1);
    spec.intermediate.notAfter = CertTime::fromNowDays(1825);
    // This CRL pointer is what keeps revocation.no-pointer quiet at depth 1.
    // IntermediateWithoutRevocationPointer empties it.
    spec.intermediate.crlDistributionPoints = {{"http://crl.velkor.test/intermediate.crl"}};

    spec.leaf.subject = kLeafName;
    // Sixteen octets whose first octet, 0x3c, has its top bit clear. The DER integer is therefore
    // positive and needs no extra sign octet, well within the length that Serial21Octets probes.
    spec.leaf.serial = Serial::bytes({0x3c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                      0xdd, 0xee, 0xff});
    spec.leaf.sans = {San::dns("www.velkor.test"), San::dns("velkor.test")};
    // This URL is the leaf's revocation pointer. LeafWithoutRevocationPointer and the AIA cases
    // clear it first, so that the factory writes no second authorityInfoAccess.
    spec.leaf.ocspUrls = {"http://ocsp.velkor.test/"};
    return spec;
}

struct Chain {
    std::vector<X509Ptr> certs;  // leaf first
    bool anchored = true;

    // Returns raw pointers borrowed from certs, the form the rule functions take. They stay valid
    // only while this Chain lives. judge(build(near)) relies on the temporary lasting to the end
    // of the full expression.
    std::vector<X509*> path() const {
        std::vector<X509*> path;
        for (const X509Ptr& cert : certs) path.push_back(cert.get());
        return path;
    }
};

// Certificates are made root first, because each one needs its issuer and the issuer's key. The
// root is made from its own key alone, the intermediate is signed by the root key, and the leaf by
// the intermediate key. Pushing leaf, intermediate, root makes each index equal the depth (0, 1,
// 2) that kNames and RuleCase::depth use.
Chain build(const Spec& spec) {
    Chain chain;
    X509Ptr root = testpki::makeCertificate(spec.root, spec.rootKey.get());
    X509Ptr intermediate =
        testpki::makeCertificate(spec.intermediate, spec.intermediateKey.get(), root.get(), spec.rootKey.get());
    X509Ptr leaf =
        testpki::makeCertificate(spec.leaf, spec.leafKey.get(), intermediate.get(), spec.intermediateKey.get());
    chain.certs.push_back(std::move(leaf));
    chain.certs.push_back(std::move(intermediate));
    chain.certs.push_back(std::move(root));
    chain.anchored = spec.anchored;
    return chain;
}

struct Judged {
    std::vector<RuleViolation> browser, strict, findings;
};

// Runs all three judgements over the same path, anchoring and context. Every case sees the same
// host, the leaf's first SAN in the well-formed chain.
Judged judge(const Chain& chain) {
    RuleContext context;
    context.host = "www.velkor.test";
    return Judged{checkProfile(TrustProfile::Browser, chain.path(), chain.anchored, context),
                  checkProfile(TrustProfile::Strict, chain.path(), chain.anchored, context),
                  checkFindings(chain.path(), chain.anchored, context)};
}

// Returns the first violation with the given rule id, or nullptr. The pointer points into
// violations and is valid only as long as that vector.
const RuleViolation* find(const std::vector<RuleViolation>& violations, const std::string& rule) {
    const auto at = std::find_if(violations.begin(), violations.end(),
                                 [&](const RuleViolation& violation) { return violation.rule == rule; });
    return at == violations.end() ? nullptr : &*at;
}

// Formats violations for failure messages, one line each, such as "\n  ski.missing at 1: <text>
// [<found>]". The bracket part appears only when found is non-empty. An empty list gives " none",
// so a message reads "told: none".
std::string listed(const std::vector<RuleViolation>& violations) {
    std::string text;
    for (const RuleViolation& violation : violations)
        text += "\n  " + violation.rule + " at " + std::to_string(violation.depth) + ": " + violation.text +
                (violation.found.empty() ? "" : " [" + violation.found + "]");
    return text.empty() ? " none" : text;
}

// A linear search of profileRules by id. A null result means a case names a rule the table lacks,
// and the test stops on that before judging anything.
const RuleDefinition* definitionOf(const std::string& rule) {
    for (const RuleDefinition& definition : profileRules())
        if (rule == definition.id) return &definition;
    return nullptr;
}

// ---------------------------------------------------------------- each rule

using Change = std::function<void(Spec&)>;

struct RuleCase {
    const char* name;
    const char* rule;
    int depth;          // of the certificate at fault
    Change breaks;      // makes the well-formed chain break the rule
    Change neighbour;   // the nearest change that does not
    std::string found = {};  // a part of what the violation says was found; may be empty
    const char* named = nullptr;  // how the text names the certificate, when not as kNames does
};

// Lets gtest print a case by its name in failure output instead of dumping the struct's bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class EachRule : public ::testing::TestWithParam<RuleCase> {};

// How a violation names the certificate at each depth of the chains here.
const char* kNames[] = {"the leaf", "intermediate 1", "the root"};


// Each case runs twice from a fresh well-formed chain: once with its breaking change, where the
// rule must be told with the right depth, name, source and found text, and once with its
// neighbour, where it must not be told.
TEST_P(EachRule, BrokenByItsCaseAndNotByTheNeighbour) {
    const RuleCase& c = GetParam();
    const RuleDefinition* definition = definitionOf(c.rule);
    ASSERT_NE(definition, nullptr) << c.rule << " is not in the table";

    Spec broken = wellFormed();
    c.breaks(broken);
    const Chain chain = build(broken);
    const Judged judged = judge(chain);
    // Browser-level rules also appear in the strict list, since strict tells every browser
    // violation. Only a finding is therefore looked up in a different list.
    const std::vector<RuleViolation>& told = definition->level == RuleLevel::Finding ? judged.findings : judged.strict;
    const RuleViolation* violation = find(told, c.rule);
    ASSERT_NE(violation, nullptr) << c.rule << " not told; told:" << listed(told);
    EXPECT_EQ(violation->depth, c.depth);
    // rfind with position 0 can only match at the start, so this is a starts-with check. For
    // example, a depth-1 violation must begin with "intermediate 1" unless the case sets named.
    EXPECT_EQ(violation->text.rfind(c.named ? c.named : kNames[c.depth], 0), 0u) << violation->text;
    EXPECT_EQ(violation->source, definition->source);
    // c.found defaults to empty, and finding an empty string returns 0. A case without a found
    // value therefore passes this check whatever was found.
    EXPECT_NE(violation->found.find(c.found), std::string::npos) << violation->found;
    const X509* atFault = chain.certs[static_cast<std::size_t>(c.depth)].get();
    // The violation's subject is empty exactly when the certificate at fault has a subject with no
    // attributes. In CaWithEmptySubject that holds at depth 1.
    EXPECT_EQ(violation->subject.empty(), X509_NAME_entry_count(X509_get_subject_name(atFault)) == 0);
    // A browser rule refuses in both profiles, a strict one only in strict,
    // and a finding in neither.
    EXPECT_EQ(find(judged.browser, c.rule) != nullptr, definition->level == RuleLevel::Browser);
    // A finding must not reach the strict list: findings never refuse a chain.
    if (definition->level == RuleLevel::Finding) {
        EXPECT_EQ(find(judged.strict, c.rule), nullptr);
    }
    // For a finding this repeats the strict check. For a browser or strict rule it requires the
    // rule to be absent from findings. Together these keep each rule at one level only.
    EXPECT_EQ(find(definition->level == RuleLevel::Finding ? judged.strict : judged.findings, c.rule), nullptr);

    // The neighbour is built from a new well-formed Spec, so none of the breaking change carries
    // over. The browser list is not checked here, because it holds nothing that strict lacks.
    Spec near = wellFormed();
    c.neighbour(near);
    const Judged neighbour = judge(build(near));
    EXPECT_EQ(find(neighbour.strict, c.rule), nullptr) << "neighbour told:" << listed(neighbour.strict);
    EXPECT_EQ(find(neighbour.findings, c.rule), nullptr) << "neighbour told:" << listed(neighbour.findings);
}

// The neighbour for cases whose breaking change has no nearer harmless form: the well-formed chain
// itself.
void nothing(Spec&) {}

// Drops the factory's extendedKeyUsage before adding the one from config text, so the leaf carries
// a single EKU. Adding without the omit would give two, which is how SubjectKeyIdTwice makes
// extension.duplicate.
Change leafEku(const std::string& text) {
    return [text](Spec& s) {
        s.leaf.omitExtensions.push_back("extendedKeyUsage");
        s.leaf.extraExtensions.push_back(Extension::config("extendedKeyUsage", text));
    };
}

// Captures the list by value, so the returned change can run for every test that uses it.
Change leafSans(std::vector<San> sans) {
    return [sans](Spec& s) { s.leaf.sans = sans; };
}

// Replaces the leaf's SANs and appends one extension, built by the callback, to the intermediate.
// This makes the intermediate constrain the leaf's names.
Change leafNamesUnder(std::vector<San> sans, std::function<Extension()> constraints) {
    return [sans, constraints](Spec& s) {
        s.leaf.sans = sans;
        s.intermediate.extraExtensions.push_back(constraints());
    };
}

// The member pointer picks which of the three profiles to change, for example &Spec::leaf.
// Omitting the named extension and adding the new one replaces it rather than duplicating it.
Change replaced(CertProfile Spec::*which, const std::string& name, Extension extension) {
    return [which, name, extension](Spec& s) {
        (s.*which).omitExtensions.push_back(name);
        (s.*which).extraExtensions.push_back(extension);
    };
}

// Unlike replaced, this keeps every extension the factory writes. Adding one the factory also
// writes yields two of it.
Change added(CertProfile Spec::*which, Extension extension) {
    return [which, extension](Spec& s) { (s.*which).extraExtensions.push_back(extension); };
}

// The access method written into the single entry aiaWithLocation builds, kept as already-encoded
// octets.
const std::vector<unsigned char> kOcspOid = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};

// Appends each element cast to an octet, so both strings and octet vectors can be appended.
template <typename Bytes>
void append(std::vector<unsigned char>& out, const Bytes& more) {
    for (const auto byte : more) out.push_back(static_cast<unsigned char>(byte));
}

// AuthorityInfoAccess with one OCSP entry whose location is the given general name's DER.
std::vector<unsigned char> aiaWithLocation(const std::vector<unsigned char>& location) {
    // Builds the AIA sequence by hand, so the location can be any general name, including one of
    // the wrong type. Each length is stored in a single octet, so every part must stay under 128
    // octets. The URLs and names used here are far shorter.
    std::vector<unsigned char> description{0x30, static_cast<unsigned char>(kOcspOid.size() + location.size())};
    append(description, kOcspOid);
    append(description, location);
    std::vector<unsigned char> aia{0x30, static_cast<unsigned char>(description.size())};
    append(aia, description);
    return aia;
}

// One tag octet, one length octet, then the text. Like aiaWithLocation, this holds only for short
// text.
std::vector<unsigned char> uriLocation(const std::string& uri) {
    std::vector<unsigned char> der{0x86, static_cast<unsigned char>(uri.size())};
    append(der, uri);
    return der;
}

// The same bytes with only the first octet changed. The text and length stay, and only the name
// type differs from uriLocation, which is all that separates AiaOcspLocationNotUri from its
// neighbour.
std::vector<unsigned char> dnsLocation(const std::string& name) {
    std::vector<unsigned char> der = uriLocation(name);
    der[0] = 0x82;
    return der;
}

// 2021-01-01 00:00:00 UTC: under the 398-day limit.
constexpr std::time_t k2021 = 1609459200;
constexpr long kDay = 86400;

// A leaf with many DNS names under an intermediate with as many excluded subtrees.
Change crowdedConstraints(int names) {
    // Each name i becomes host<i>.velkor.test and each subtree other<i>.test, so no name is ever
    // excluded and only the amount of work can be told. With n names and n subtrees, the DNS names
    // times subtrees come to n*n: 1,000,000 for the neighbour's 1000 and 1,050,625 for 1025. The
    // bound must lie between these.
    return [names](Spec& s) {
        s.leaf.sans.clear();
        std::vector<Subtree> excluded;
        for (int i = 0; i < names; ++i) {
            s.leaf.sans.push_back(San::dns("host" + std::to_string(i) + ".velkor.test"));
            excluded.push_back(subtree(ia5Name(GEN_DNS, "other" + std::to_string(i) + ".test")));
        }
        s.intermediate.extraExtensions.push_back(nameConstraints({}, std::move(excluded)));
    };
}

// Each case becomes a test named after its name field, for example
// Browser/EachRule.BrokenByItsCaseAndNotByTheNeighbour/DsaLeafKey. Suite names only group the
// cases. The rule's level comes from the rule table.
INSTANTIATE_TEST_SUITE_P(
    Browser, EachRule,
    ::testing::Values(
        RuleCase{"DsaLeafKey", "key.dsa", 0, [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Dsa2048); },
                 [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Rsa2048); }},
        RuleCase{"DsaRootKey", "key.dsa", 2, [](Spec& s) { s.rootKey = rootKeyOf(KeyType::Dsa2048); },
                 [](Spec& s) { s.rootKey = rootKeyOf(KeyType::Rsa2048); }},
        RuleCase{"Rsa1024", "key.rsa-too-small", 0, [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Rsa1024); },
                 [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Rsa2048); }, "1024 bits"},
        RuleCase{"Rsa1024Intermediate", "key.rsa-too-small", 1,
                 [](Spec& s) { s.intermediateKey = intermediateKeyOf(KeyType::Rsa1024); },
                 [](Spec& s) { s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048); }, "1024 bits"},
        RuleCase{"P192", "key.ec-curve", 0, [](Spec& s) { s.leafKey = curveKey("P-192"); },
                 [](Spec& s) { s.leafKey = curveKey("P-521"); }, "P-192"},
        RuleCase{"Secp256k1Root", "key.ec-curve", 2, [](Spec& s) { s.rootKey = curveKey("secp256k1"); },
                 [](Spec& s) { s.rootKey = rootKeyOf(KeyType::EcP384); }, "secp256k1"},
        RuleCase{"BrainpoolIntermediate", "key.ec-curve", 1,
                 [](Spec& s) { s.intermediateKey = curveKey("brainpoolP256r1"); },
                 [](Spec& s) { s.intermediateKey = intermediateKeyOf(KeyType::EcP384); }, "brainpoolP256r1"},
        RuleCase{"Sha1Leaf", "signature.weak-hash", 0, [](Spec& s) { s.leaf.digest = "SHA1"; },
                 [](Spec& s) { s.leaf.digest = "SHA256"; }, "ecdsa-with-SHA1"},
        RuleCase{"Md5Leaf", "signature.weak-hash", 0,
                 [](Spec& s) {
                     // The intermediate key signs the leaf, so giving it an RSA key makes the
                     // leaf's signature the RSA algorithm that the expected found text names. The
                     // neighbour makes the same key change, so only the digest differs.
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.digest = "MD5";
                 },
                 [](Spec& s) { s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048); }, "md5WithRSAEncryption"},
        // The root's own signature is never relied on: SHA-1 there is fine,
        // unless the path ends in no anchor.
        RuleCase{"Sha1IntermediateNotSha1Root", "signature.weak-hash", 1,
                 [](Spec& s) { s.intermediate.digest = "SHA1"; }, [](Spec& s) { s.root.digest = "SHA1"; }},
        RuleCase{"Sha1RootOfAPathWithoutAnchor", "signature.weak-hash", 2,
                 [](Spec& s) {
                     // Both changes sign the root with SHA-1. Only the loss of the anchor differs,
                     // and only then is the root's signature told, under a name that calls the
                     // root untrusted.
                     s.root.digest = "SHA1";
                     s.anchored = false;
                 },
                 [](Spec& s) { s.root.digest = "SHA1"; }, "", "the untrusted root (CN=Rules Root)"},
        RuleCase{"Sha1Pss", "signature.weak-hash", 0,
                 [](Spec& s) {
                     // RSA-PSS needs an RSA signer, hence the intermediate's RSA key. The
                     // neighbour keeps PSS and the key and leaves out only SHA-1.
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                     s.leaf.digest = "SHA1";
                 },
                 [](Spec& s) {
                     // Without a digest set here, the factory's own choice applies, and it must
                     // not be one the weak-hash rule tells.
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                 },
                 "RSASSA-PSS with SHA1"},
        RuleCase{"CaLeaf", "leaf.is-ca", 0, [](Spec& s) { s.leaf.isCa = true; }, nothing, "cA TRUE"},
        RuleCase{"KeyCertSignLeaf", "leaf.is-ca", 0,
                 replaced(&Spec::leaf, "keyUsage", Extension::config("keyUsage", "critical,digitalSignature,keyCertSign")),
                 replaced(&Spec::leaf, "keyUsage", Extension::config("keyUsage", "critical,digitalSignature")),
                 "keyCertSign"},
        // Chrome takes anyExtendedKeyUsage for serverAuth; the strict profile does not.
        RuleCase{"LeafEkuWithoutServerAuth", "leaf.eku.no-server-auth", 0, leafEku("clientAuth,emailProtection"),
                 leafEku("anyExtendedKeyUsage"), "clientAuth, emailProtection"},
        RuleCase{"IntermediateEkuWithoutServerAuth", "intermediate.eku.no-server-auth", 1,
                 added(&Spec::intermediate, Extension::config("extendedKeyUsage", "clientAuth")),
                 added(&Spec::intermediate, Extension::config("extendedKeyUsage", "anyExtendedKeyUsage")),
                 "clientAuth"},
        RuleCase{"NoSan", "san.missing", 0, leafSans({}), leafSans({San::dns("www.velkor.test")})},
        RuleCase{"WildcardOnCoUk", "san.wildcard-public-suffix", 0, leafSans({San::dns("*.co.uk")}),
                 leafSans({San::dns("*.velkor.co.uk")}), "*.co.uk"},
        RuleCase{"WildcardOnUpperCaseCom", "san.wildcard-public-suffix", 0, leafSans({San::dns("*.COM")}),
                 leafSans({San::dns("*.velkor.com")}), "*.COM"},
        // Only the list's ICANN section counts: a name registered under a
        // private suffix belongs to its owner ("*.github.io" is real).
        RuleCase{"WildcardOnIoNotOnPrivateSuffix", "san.wildcard-public-suffix", 0, leafSans({San::dns("*.io")}),
                 leafSans({San::dns("*.github.io")}), "*.io"},
        RuleCase{"WildcardOnUnknownTld", "san.wildcard-public-suffix", 0, leafSans({San::dns("*.test")}),
                 leafSans({San::dns("*.velkor.test")})},
        RuleCase{"BareWildcard", "san.wildcard-public-suffix", 0, leafSans({San::dns("*")}),
                 leafSans({San::dns("*.velkor.test")})},
        RuleCase{"WildcardCoversExcludedName", "name-constraints.excluded", 0,
                 leafNamesUnder({San::dns("*.velkor.test")},
                                [] { return nameConstraints({}, [] {
                                         // admin.velkor.test is one of the names *.velkor.test
                                         // stands for, so a wildcard that covers an excluded name
                                         // is told.
                                         std::vector<Subtree> t;
                                         t.push_back(subtree(ia5Name(GEN_DNS, "admin.velkor.test")));
                                         return t;
                                     }()); }),
                 leafNamesUnder({San::dns("*.velkor.test")},
                                [] { return nameConstraints({}, [] {
                                         // admin.other.test lies outside every name the wildcard
                                         // covers, so the same leaf passes.
                                         std::vector<Subtree> t;
                                         t.push_back(subtree(ia5Name(GEN_DNS, "admin.other.test")));
                                         return t;
                                     }()); }),
                 "*.velkor.test"},
        RuleCase{"ExcludedByTheRoot", "name-constraints.excluded", 0,
                 [](Spec& s) {
                     s.leaf.sans = {San::dns("www.bad.test")};
                     s.root.extraExtensions.push_back(
                         Extension::config("nameConstraints", "critical,excluded;DNS:bad.test"));
                 },
                 [](Spec& s) {
                     s.leaf.sans = {San::dns("www.notbad.test")};
                     s.root.extraExtensions.push_back(
                         Extension::config("nameConstraints", "critical,excluded;DNS:bad.test"));
                 }},
        RuleCase{"ExcludedAddress", "name-constraints.excluded", 0,
                 leafNamesUnder({San::dns("www.velkor.test"), San::ip("10.1.2.3")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;IP:10.0.0.0/255.0.0.0"); }),
                 leafNamesUnder({San::dns("www.velkor.test"), San::ip("11.1.2.3")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;IP:10.0.0.0/255.0.0.0"); }),
                 "10.1.2.3"},
        RuleCase{"ExcludedMailDomain", "name-constraints.excluded", 0,
                 leafNamesUnder({San::dns("www.velkor.test"), San::email("ops@mail.velkor.test")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;email:.velkor.test"); }),
                 leafNamesUnder({San::dns("www.velkor.test"), San::email("ops@velkor.test")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;email:.velkor.test"); }),
                 "ops@mail.velkor.test"},
        RuleCase{"ExcludedUriHost", "name-constraints.excluded", 0,
                 leafNamesUnder({San::dns("www.velkor.test"), San::uri("https://ops:pw@api.velkor.test:8443/x")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;URI:.velkor.test"); }),
                 leafNamesUnder({San::dns("www.velkor.test"), San::uri("https://velkor.test/x")},
                                [] { return Extension::config("nameConstraints", "critical,excluded;URI:.velkor.test"); })},
        // Attribute values compare without regard to ASCII case and inner spaces.
        RuleCase{"ExcludedSubject", "name-constraints.excluded", 0,
                 added(&Spec::intermediate, nameConstraints({}, [] {
                           // The leaf's subject carries O=Velkor Rules from kLeafName, which this
                           // subtree matches.
                           std::vector<Subtree> t;
                           t.push_back(subtree(directoryName(dn({{"O", "VELKOR   rules"}}))));
                           return t;
                       }())),
                 added(&Spec::intermediate, nameConstraints({}, [] {
                           // Velkor Other differs in more than case and spacing, so nothing is
                           // excluded.
                           std::vector<Subtree> t;
                           t.push_back(subtree(directoryName(dn({{"O", "Velkor Other"}}))));
                           return t;
                       }())),
                 "subject"},
        RuleCase{"WildcardBeyondPermitted", "name-constraints.not-permitted", 0,
                 leafNamesUnder({San::dns("*.velkor.test")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;DNS:www.velkor.test"); }),
                 leafNamesUnder({San::dns("*.velkor.test")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;DNS:velkor.test"); }),
                 "*.velkor.test"},
        RuleCase{"Ipv6OutsideIpv4Permitted", "name-constraints.not-permitted", 0,
                 leafNamesUnder({San::dns("www.velkor.test"), San::ip("::1")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;IP:127.0.0.0/255.0.0.0"); }),
                 leafNamesUnder({San::dns("www.velkor.test"), San::ip("127.0.0.1")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;IP:127.0.0.0/255.0.0.0"); }),
                 "::1"},
        RuleCase{"SubjectOutsidePermittedDirectory", "name-constraints.not-permitted", 0,
                 added(&Spec::intermediate, nameConstraints([] {
                           std::vector<Subtree> t;
                           t.push_back(subtree(directoryName(dn({{"O", "Velkor Rules"}, {"CN", "api.velkor.test"}}))));
                           return t;
                       }())),
                 added(&Spec::intermediate, nameConstraints([] {
                           // Permitting only O=Velkor Rules admits the leaf's subject, whose first
                           // attribute it is.
                           std::vector<Subtree> t;
                           t.push_back(subtree(directoryName(dn({{"O", "Velkor Rules"}}))));
                           return t;
                       }()))},
        RuleCase{"OtherNameUnderOtherNameConstraints", "name-constraints.unsupported", 0,
                 [](Spec& s) {
                     // The leaf gets an otherName of the constrained type. The rule reports that
                     // it cannot judge such a name.
                     s.leaf.sans = {San::dns("www.velkor.test"), San::otherName("1.3.6.1.4.1.311.20.2.3", "x")};
                     std::vector<Subtree> t;
                     t.push_back(subtree(otherName()));
                     s.intermediate.extraExtensions.push_back(nameConstraints(std::move(t)));
                 },
                 [](Spec& s) {
                     // The same constraint with no otherName in the leaf leaves nothing it cannot
                     // judge.
                     std::vector<Subtree> t;
                     t.push_back(subtree(otherName()));
                     s.intermediate.extraExtensions.push_back(nameConstraints(std::move(t)));
                 },
                 "other name"},
        RuleCase{"UriWithoutHost", "name-constraints.unsupported", 0,
                 leafNamesUnder({San::dns("www.velkor.test"), San::uri("urn:isbn:0451450523")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;URI:.velkor.test"); }),
                 leafNamesUnder({San::dns("www.velkor.test"), San::uri("https://www.velkor.test/")},
                                [] { return Extension::config("nameConstraints", "critical,permitted;URI:.velkor.test"); })},
        // A peer's names times subtrees are bounded, and the bound is told.
        RuleCase{"TooManyComparisons", "name-constraints.unsupported", 0, crowdedConstraints(1025),
                 crowdedConstraints(1000), "comparisons"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Strict, EachRule,
    ::testing::Values(
        RuleCase{"Ed25519Key", "key.type", 0, [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Ed25519); },
                 [](Spec& s) { s.leafKey = leafKeyOf(KeyType::EcP384); }, "Ed25519"},
        RuleCase{"RsaPssKey", "key.type", 0, [](Spec& s) { s.leafKey = leafKeyOf(KeyType::RsaPss2048); },
                 [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Rsa2048); }, "RSASSA-PSS"},
        RuleCase{"Rsa2052", "key.rsa-size-not-multiple-of-8", 0, [](Spec& s) { s.leafKey = rsaKey(2052); },
                 [](Spec& s) { s.leafKey = leafKeyOf(KeyType::Rsa2048); }, "2052 bits"},
        RuleCase{"EcdsaSha224", "signature.algorithm", 0, [](Spec& s) { s.leaf.digest = "SHA224"; },
                 [](Spec& s) { s.leaf.digest = "SHA512"; }, "ecdsa-with-SHA224"},
        RuleCase{"PssMaskHashDiffers", "signature.algorithm", 0,
                 [](Spec& s) {
                     // The mask digest alone is set to SHA1, so it differs from the signature
                     // digest, and the rule reports "MGF1 with SHA1".
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                     s.leaf.pssMaskDigest = "SHA1";
                 },
                 [](Spec& s) {
                     // SHA384 set as the main digest is accepted here. Only a mask digest that
                     // differs is told.
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                     s.leaf.digest = "SHA384";
                 },
                 "MGF1 with SHA1"},
        RuleCase{"PssSaltShort", "signature.algorithm", 0,
                 [](Spec& s) {
                     // A 20-octet salt is told as too short. The neighbour's 32 octets pass with
                     // the same key and PSS setting.
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                     s.leaf.pssSaltLength = 20;
                 },
                 [](Spec& s) {
                     s.intermediateKey = intermediateKeyOf(KeyType::Rsa2048);
                     s.leaf.rsaPss = true;
                     s.leaf.pssSaltLength = 32;
                 },
                 "salt of 20 octets"},
        RuleCase{"OuterAlgorithmDiffers", "signature.mismatch", 0,
                 [](Spec& s) { s.leaf.outerSignatureAlgorithm = "ecdsa-with-SHA384"; },
                 [](Spec& s) { s.leaf.outerSignatureAlgorithm = "ecdsa-with-SHA256"; },
                 "ecdsa-with-SHA256 inside, ecdsa-with-SHA384 outside"},
        RuleCase{"LeafWithoutEku", "leaf.eku.missing", 0,
                 [](Spec& s) { s.leaf.omitExtensions.push_back("extendedKeyUsage"); }, leafEku("serverAuth")},
        RuleCase{"LeafAnyEku", "leaf.eku.any", 0, leafEku("serverAuth,anyExtendedKeyUsage"), leafEku("serverAuth")},
        RuleCase{"LeafEkuCritical", "leaf.eku.critical", 0, leafEku("critical,serverAuth"), leafEku("serverAuth")},
        RuleCase{"RootWithEku", "root.eku.present", 2,
                 added(&Spec::root, Extension::config("extendedKeyUsage", "serverAuth")),
                 added(&Spec::intermediate, Extension::config("extendedKeyUsage", "serverAuth")), "serverAuth"},
        RuleCase{"TwoCommonNames", "leaf.common-name.multiple", 0,
                 [](Spec& s) { s.leaf.subject = dn({{"CN", "www.velkor.test"}, {"CN", "velkor.test"}}); },
                 [](Spec& s) { s.leaf.subject = dn({{"CN", "velkor.test"}}); }},
        RuleCase{"CommonNameNotInSan", "leaf.common-name.not-in-san", 0,
                 [](Spec& s) { s.leaf.subject = dn({{"CN", "mail.velkor.test"}}); },
                 [](Spec& s) { s.leaf.subject = dn({{"O", "Velkor Rules"}}); }, "mail.velkor.test"},
        RuleCase{"IntermediateWithoutAki", "aki.missing", 1,
                 [](Spec& s) { s.intermediate.omitExtensions.push_back("authorityKeyIdentifier"); },
                 [](Spec& s) { s.root.omitExtensions.push_back("authorityKeyIdentifier"); }},
        RuleCase{"AkiByIssuerAndSerialOnly", "aki.missing", 0,
                 replaced(&Spec::leaf, "authorityKeyIdentifier",
                          Extension::config("authorityKeyIdentifier", "issuer:always")),
                 replaced(&Spec::leaf, "authorityKeyIdentifier",
                          Extension::config("authorityKeyIdentifier", "keyid:always,issuer:always"))},
        RuleCase{"AkiCritical", "key-identifier.critical", 0,
                 replaced(&Spec::leaf, "authorityKeyIdentifier",
                          Extension::config("authorityKeyIdentifier", "critical,keyid:always")),
                 replaced(&Spec::leaf, "authorityKeyIdentifier", Extension::config("authorityKeyIdentifier", "keyid:always")),
                 "authorityKeyIdentifier"},
        RuleCase{"SkiCritical", "key-identifier.critical", 1,
                 replaced(&Spec::intermediate, "subjectKeyIdentifier",
                          Extension::config("subjectKeyIdentifier", "critical,hash")),
                 replaced(&Spec::intermediate, "subjectKeyIdentifier", Extension::config("subjectKeyIdentifier", "hash")),
                 "subjectKeyIdentifier"},
        RuleCase{"IntermediateWithoutSki", "ski.missing", 1,
                 [](Spec& s) { s.intermediate.omitExtensions.push_back("subjectKeyIdentifier"); },
                 [](Spec& s) { s.leaf.omitExtensions.push_back("subjectKeyIdentifier"); }},
        RuleCase{"RootAkiWithIssuerAndSerial", "root.aki.not-key-identifier-only", 2,
                 replaced(&Spec::root, "authorityKeyIdentifier",
                          Extension::config("authorityKeyIdentifier", "keyid:always,issuer:always")),
                 replaced(&Spec::root, "authorityKeyIdentifier", Extension::config("authorityKeyIdentifier", "keyid:always")),
                 "authorityCertIssuer"},
        // Real roots have serial zero (Go Daddy, Starfield): only the
        // certificates whose signature is relied on must not.
        RuleCase{"IntermediateSerialZeroNotRootSerialZero", "serial.not-positive", 1,
                 [](Spec& s) { s.intermediate.serial = Serial::bytes({}); },
                 [](Spec& s) { s.root.serial = Serial::bytes({}); }},
        RuleCase{"NegativeSerial", "serial.not-positive", 0, [](Spec& s) { s.leaf.serial = Serial::bytes({0x05}, true); },
                 [](Spec& s) { s.leaf.serial = Serial::bytes({0x05}); }},
        // 20 octets of magnitude with the top bit set need a 21st for the sign.
        RuleCase{"Serial21Octets", "serial.too-long", 0,
                 [](Spec& s) { s.leaf.serial = Serial::bytes(std::vector<unsigned char>(20, 0x80)); },
                 [](Spec& s) { s.leaf.serial = Serial::bytes(std::vector<unsigned char>(20, 0x7f)); }, "21 octets"},
        RuleCase{"IntermediateWithoutBasicConstraints", "ca.basic-constraints.missing", 1,
                 [](Spec& s) { s.intermediate.omitExtensions.push_back("basicConstraints"); },
                 [](Spec& s) { s.leaf.omitExtensions.push_back("basicConstraints"); }},
        RuleCase{"RootBasicConstraintsNotCritical", "ca.basic-constraints.not-critical", 2,
                 replaced(&Spec::root, "basicConstraints", Extension::config("basicConstraints", "CA:TRUE")),
                 replaced(&Spec::leaf, "basicConstraints", Extension::config("basicConstraints", "CA:FALSE"))},
        RuleCase{"PathLengthInLeaf", "basic-constraints.path-length-not-ca", 0,
                 replaced(&Spec::leaf, "basicConstraints", Extension::config("basicConstraints", "critical,CA:FALSE,pathlen:0")),
                 replaced(&Spec::leaf, "basicConstraints", Extension::config("basicConstraints", "critical,CA:FALSE"))},
        RuleCase{"PathLengthWithoutKeyCertSign", "basic-constraints.path-length-not-ca", 1,
                 replaced(&Spec::intermediate, "keyUsage", Extension::config("keyUsage", "critical,cRLSign")),
                 replaced(&Spec::intermediate, "keyUsage", Extension::config("keyUsage", "critical,keyCertSign"))},
        RuleCase{"IntermediateWithoutKeyUsage", "ca.key-usage.missing", 1,
                 [](Spec& s) { s.intermediate.omitExtensions.push_back("keyUsage"); },
                 [](Spec& s) { s.leaf.omitExtensions.push_back("keyUsage"); }},
        RuleCase{"Version1Leaf", "version.not-v3", 0, [](Spec& s) { s.leaf.v3 = false; }, nothing, "version 1"},
        RuleCase{"EmptyIssuer", "issuer.empty", 0,
                 [](Spec& s) {
                     // An empty issuer is not enough: issuerFromSigner false keeps the signer's
                     // subject from being filled in as the issuer.
                     s.leaf.issuer = {};
                     s.leaf.issuerFromSigner = false;
                 },
                 nothing},
        RuleCase{"CaWithEmptySubject", "ca.subject.empty", 1, [](Spec& s) { s.intermediate.subject = {}; },
                 [](Spec& s) {
                     // An empty subject on a non-CA certificate does not break ca.subject.empty.
                     // The critical SAN keeps san.criticality quiet for a leaf without a subject.
                     s.leaf.subject = {};
                     s.leaf.sansCritical = true;
                 }},
        RuleCase{"EmptySan", "san.empty", 0,
                 [](Spec& s) {
                     // Clearing sans keeps the factory from writing its own subjectAltName, so the
                     // leaf carries only this raw value, which the rule reads as a SAN without
                     // names.
                     s.leaf.sans = {};
                     s.leaf.extraExtensions.push_back(Extension::raw("subjectAltName", bytes({0x30, 0x00})));
                 },
                 [](Spec& s) {
                     // The same hand-encoded path with one DNS name, so the two cases differ only
                     // in content.
                     s.leaf.sans = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::raw("subjectAltName", generalNamesDer([] {
                                            std::vector<GeneralNamePtr> names;
                                            names.push_back(ia5Name(GEN_DNS, "www.velkor.test"));
                                            return names;
                                        }())));
                 }},
        RuleCase{"CriticalSanBesideSubject", "san.criticality", 0, [](Spec& s) { s.leaf.sansCritical = true; },
                 [](Spec& s) {
                     // A critical SAN is told only beside a non-empty subject. With the subject
                     // emptied it is what the rule asks for.
                     s.leaf.sansCritical = true;
                     s.leaf.subject = {};
                 }},
        RuleCase{"SanNotCriticalWithoutSubject", "san.criticality", 0, [](Spec& s) { s.leaf.subject = {}; },
                 [](Spec& s) {
                     // The reverse pair: an empty subject with a non-critical SAN is told, and
                     // with a critical one it is not.
                     s.leaf.subject = {};
                     s.leaf.sansCritical = true;
                 }},
        RuleCase{"UnderscoreInDnsName", "san.dns.invalid", 0,
                 leafSans({San::dns("www.velkor.test"), San::dns("_acme.velkor.test")}),
                 leafSans({San::dns("www.velkor.test"), San::dns("acme.velkor.test")}), "_acme.velkor.test"},
        RuleCase{"IpOfFiveOctets", "san.ip.invalid-length", 0,
                 [](Spec& s) {
                     // The address octets are encoded by hand through generalNamesDer, so their
                     // number can be wrong. Here there are five, which the found text names.
                     s.leaf.sans = {};
                     std::vector<GeneralNamePtr> names;
                     names.push_back(ia5Name(GEN_DNS, "www.velkor.test"));
                     names.push_back(octetName({127, 0, 0, 1, 0}));
                     s.leaf.extraExtensions.push_back(Extension::raw("subjectAltName", generalNamesDer(std::move(names))));
                 },
                 [](Spec& s) {
                     // The same encoding path with four octets, so the length is the only
                     // difference.
                     s.leaf.sans = {};
                     std::vector<GeneralNamePtr> names;
                     names.push_back(ia5Name(GEN_DNS, "www.velkor.test"));
                     names.push_back(octetName({127, 0, 0, 1}));
                     s.leaf.extraExtensions.push_back(Extension::raw("subjectAltName", generalNamesDer(std::move(names))));
                 },
                 "5 octets"},
        RuleCase{"NameConstraintsInLeaf", "name-constraints.in-leaf", 0,
                 added(&Spec::leaf, Extension::config("nameConstraints", "critical,permitted;DNS:velkor.test")),
                 added(&Spec::intermediate, Extension::config("nameConstraints", "critical,permitted;DNS:velkor.test"))},
        RuleCase{"EmptyNameConstraints", "name-constraints.malformed", 1,
                 added(&Spec::intermediate, Extension::raw("nameConstraints", bytes({0x30, 0x00}), true)),
                 added(&Spec::intermediate, Extension::config("nameConstraints", "critical,excluded;DNS:bad.test")),
                 "no subtree"},
        RuleCase{"NameConstraintsWithEmptyList", "name-constraints.malformed", 1,
                 added(&Spec::intermediate,
                       Extension::raw("nameConstraints", nameConstraintsDer({}, {}, true), true)),
                 added(&Spec::intermediate, Extension::config("nameConstraints", "critical,excluded;DNS:bad.test")),
                 "empty list"},
        RuleCase{"SubtreeWithMinimum", "name-constraints.malformed", 1,
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           // A minimum of 1 is encoded and told. The neighbour's 0 is left out by
                           // subtreeStack, so its subtree has no minimum at all.
                           std::vector<Subtree> t;
                           t.push_back(subtree(ia5Name(GEN_DNS, "velkor.test"), 1));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           std::vector<Subtree> t;
                           t.push_back(subtree(ia5Name(GEN_DNS, "velkor.test"), 0));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 "minimum"},
        RuleCase{"AddressRangeOfFiveOctets", "name-constraints.malformed", 1,
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           // Five octets fit neither an IPv4 range (8) nor an IPv6 range (32).
                           std::vector<Subtree> t;
                           t.push_back(subtree(octetName({10, 0, 0, 0, 255})));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           std::vector<Subtree> t;
                           t.push_back(subtree(octetName(ipv4Range(10, 0, 0, 0, 8))));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 "5 octets"},
        RuleCase{"AddressMaskWithHoles", "name-constraints.malformed", 1,
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           std::vector<Subtree> t;
                           t.push_back(subtree(octetName({10, 0, 0, 0, 255, 0, 255, 0})));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 added(&Spec::intermediate, Extension::raw("nameConstraints", [] {
                           std::vector<Subtree> t;
                           t.push_back(subtree(octetName(ipv4Range(10, 0, 0, 0, 12))));
                           return nameConstraintsDer(std::move(t), {});
                       }(), true)),
                 "not contiguous"},
        RuleCase{"DnsSubtreeNotAName", "name-constraints.malformed", 1,
                 added(&Spec::intermediate, Extension::config("nameConstraints", "critical,permitted;DNS:bad_name.test")),
                 added(&Spec::intermediate, Extension::config("nameConstraints", "critical,permitted;DNS:.good-name.test")),
                 "bad_name.test"},
        RuleCase{"PolicyConstraintsNotCritical", "policy-constraints.not-critical", 1,
                 added(&Spec::intermediate, Extension::config("policyConstraints", "inhibitPolicyMapping:0")),
                 added(&Spec::intermediate, Extension::config("policyConstraints", "critical,inhibitPolicyMapping:0"))},
        RuleCase{"InhibitAnyPolicyNotCritical", "inhibit-any-policy.not-critical", 1,
                 added(&Spec::intermediate, Extension::config("inhibitAnyPolicy", "0")),
                 added(&Spec::intermediate, Extension::config("inhibitAnyPolicy", "critical,0"))},
        RuleCase{"AiaCritical", "aia.critical", 0,
                 [](Spec& s) {
                     // The factory's OCSP entry is dropped, so the leaf carries only this AIA.
                     // Otherwise the extension would appear twice.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::config("authorityInfoAccess", "critical,OCSP;URI:http://ocsp.velkor.test/"));
                 },
                 [](Spec& s) {
                     // The same AIA without the critical flag is the nearest form that passes.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::config("authorityInfoAccess", "OCSP;URI:http://ocsp.velkor.test/"));
                 }},
        RuleCase{"AiaEmpty", "aia.malformed", 0,
                 [](Spec& s) {
                     // The AIA is replaced by raw bytes that hold no access description.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(Extension::raw("authorityInfoAccess", bytes({0x30, 0x00})));
                 },
                 [](Spec& s) {
                     // The hand-built AIA with one URI entry shows that the manual encoding itself
                     // passes.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::raw("authorityInfoAccess", aiaWithLocation(uriLocation("http://o.test/"))));
                 },
                 "no access description"},
        RuleCase{"AiaOcspLocationNotUri", "aia.malformed", 0,
                 [](Spec& s) {
                     // The OCSP location is a DNS name rather than a URI, through the same
                     // hand-built encoding as the neighbour.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::raw("authorityInfoAccess", aiaWithLocation(dnsLocation("ocsp.velkor.test"))));
                 },
                 [](Spec& s) {
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(
                         Extension::raw("authorityInfoAccess", aiaWithLocation(uriLocation("http://ocsp.velkor.test/"))));
                 },
                 "not a URI"},
        RuleCase{"AiaNotDecoding", "aia.malformed", 0,
                 [](Spec& s) {
                     // Raw bytes that do not decode as an AIA. The neighbour is the well-formed
                     // leaf with the factory's OCSP entry.
                     s.leaf.ocspUrls = {};
                     s.leaf.extraExtensions.push_back(Extension::raw("authorityInfoAccess", bytes({0x04, 0x00})));
                 },
                 nothing, "does not decode"},
        RuleCase{"KeyUsageNotABitString", "extension.undecodable", 0,
                 replaced(&Spec::leaf, "keyUsage", Extension::raw("keyUsage", bytes({0x04, 0x01, 0x80}), true)),
                 replaced(&Spec::leaf, "keyUsage", Extension::raw("keyUsage", bytes({0x03, 0x02, 0x07, 0x80}), true)),
                 "keyUsage"},
        RuleCase{"EkuWithTrailingBytes", "extension.undecodable", 0,
                 replaced(&Spec::leaf, "extendedKeyUsage",
                          Extension::raw("extendedKeyUsage",
                                         bytes({0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, 0x00}))),
                 replaced(&Spec::leaf, "extendedKeyUsage",
                          Extension::raw("extendedKeyUsage",
                                         bytes({0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}))),
                 "extendedKeyUsage"},
        RuleCase{"SubjectKeyIdTwice", "extension.duplicate", 0,
                 added(&Spec::leaf, Extension::config("subjectKeyIdentifier", "hash")),
                 replaced(&Spec::leaf, "subjectKeyIdentifier", Extension::config("subjectKeyIdentifier", "hash")),
                 "subjectKeyIdentifier"},
        RuleCase{"GeneralizedTimeBefore2050", "validity.encoding", 0,
                 [](Spec& s) { s.leaf.notAfter = CertTime::generalizedTime("20490101000000Z"); },
                 [](Spec& s) { s.leaf.notAfter = CertTime::utcTime("490101000000Z"); }, "20490101000000Z"},
        RuleCase{"FractionOfASecond", "validity.encoding", 2,
                 [](Spec& s) { s.root.notAfter = CertTime::generalizedTime("20510101000000.5Z"); },
                 [](Spec& s) { s.root.notAfter = CertTime::generalizedTime("20510101000000Z"); }},
        RuleCase{"UtcTimeWithOffset", "validity.encoding", 1,
                 [](Spec& s) { s.intermediate.notAfter = CertTime::utcTime("300101000000+0100"); },
                 [](Spec& s) { s.intermediate.notAfter = CertTime::utcTime("300101000000Z"); }}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Findings, EachRule,
    ::testing::Values(
        // A lifetime counts both ends: 398 days end one second before notBefore + 398 days.
        RuleCase{"OneSecondOver398Days", "leaf.lifetime.too-long", 0,
                 [](Spec& s) {
                     // 398 * 86400 = 34,387,200 seconds between the two ends. Counting both ends,
                     // that is 34,387,201 seconds, one more than 398 days, so it is told.
                     s.leaf.notBefore = CertTime::at(k2021);
                     s.leaf.notAfter = CertTime::at(k2021 + 398 * kDay);
                 },
                 [](Spec& s) {
                     // One second less gives a difference of 34,387,199, which counted inclusively
                     // is exactly 398 days.
                     s.leaf.notBefore = CertTime::at(k2021);
                     s.leaf.notAfter = CertTime::at(k2021 + 398 * kDay - 1);
                 },
                 "at most 398 days for one issued on 2021-01-01"},
        RuleCase{"LeafWithoutRevocationPointer", "revocation.no-pointer", 0, [](Spec& s) { s.leaf.ocspUrls = {}; },
                 [](Spec& s) {
                     // The neighbour also has no OCSP URL but lives from one day back to five days
                     // ahead. That this is not told shows the rule spares such a short-lived leaf.
                     s.leaf.ocspUrls = {};
                     s.leaf.notBefore = CertTime::fromNowDays(-1);
                     s.leaf.notAfter = CertTime::fromNowDays(5);
                 }},
        RuleCase{"IntermediateWithoutRevocationPointer", "revocation.no-pointer", 1,
                 [](Spec& s) { s.intermediate.crlDistributionPoints = {}; },
                 [](Spec& s) { s.root.crlDistributionPoints = {}; }}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- whole chains

TEST(Profiles, AWellFormedChainPassesBothAndHasNoFinding) {
    // Both key types are run, so neither the EC nor the RSA signatures nor their key sizes trip a
    // rule.
    for (const KeyType type : {KeyType::EcP256, KeyType::Rsa2048}) {
        Spec spec = wellFormed();
        spec.rootKey = rootKeyOf(type);
        spec.intermediateKey = intermediateKeyOf(type);
        spec.leafKey = leafKeyOf(type);
        // Roots signed with SHA-1 are common and harmless.
        spec.root.digest = "SHA1";
        // A SHA-1 root in an anchored path must leave all three lists empty. The empty well-formed
        // chain is what every case's neighbour is measured against.
        const Judged judged = judge(build(spec));
        EXPECT_TRUE(judged.browser.empty()) << listed(judged.browser);
        EXPECT_TRUE(judged.strict.empty()) << listed(judged.strict);
        EXPECT_TRUE(judged.findings.empty()) << listed(judged.findings);
    }
}

// The DSA leaf key and the missing SAN each break a browser rule. The library profile still
// reports nothing, while the browser profile over the same path does.
TEST(Profiles, TheLibraryProfileHasNoRulesOfItsOwn) {
    Spec spec = wellFormed();
    spec.leafKey = leafKeyOf(KeyType::Dsa2048);
    spec.leaf.sans = {};
    const Chain chain = build(spec);
    EXPECT_TRUE(checkProfile(TrustProfile::Library, chain.path(), true, RuleContext{}).empty());
    EXPECT_FALSE(checkProfile(TrustProfile::Browser, chain.path(), true, RuleContext{}).empty());
}

// An RSA-1024 key, a SHA-1 signature and a wildcard on a public suffix give at least three browser
// violations. Each must also appear in the strict list.
TEST(Profiles, EveryBrowserViolationIsAStrictOne) {
    Spec spec = wellFormed();
    spec.leafKey = leafKeyOf(KeyType::Rsa1024);
    spec.leaf.digest = "SHA1";
    spec.leaf.sans = {San::dns("*.co.uk")};
    spec.leaf.subject = dn({{"CN", "*.co.uk"}});
    const Judged judged = judge(build(spec));
    ASSERT_GE(judged.browser.size(), 3u) << listed(judged.browser);
    for (const RuleViolation& violation : judged.browser)
        EXPECT_NE(find(judged.strict, violation.rule), nullptr) << violation.rule;
    // The table's order: the weakest key is the first reason.
    EXPECT_EQ(judged.browser.front().rule, "key.rsa-too-small");
}

// A certificate trusted as it is: the leaf is its own anchor, and its own
// signature is not relied on.
TEST(Profiles, ALeafThatIsItsOwnAnchor) {
    // Made with its own key and no issuer, so the single certificate signs itself and forms a
    // one-element path.
    CertProfile profile = wellFormed().leaf;
    profile.digest = "SHA1";
    const EvpPkeyPtr key = leafKeyOf(KeyType::EcP256);
    const X509Ptr leaf = testpki::makeCertificate(profile, key.get());
    const std::vector<X509*> path{leaf.get()};
    // Anchored, the leaf's own SHA-1 signature is not relied on, so signature.weak-hash is not
    // told.
    const auto anchored = checkProfile(TrustProfile::Strict, path, true, RuleContext{});
    EXPECT_EQ(find(anchored, "signature.weak-hash"), nullptr) << listed(anchored);
    EXPECT_TRUE(find(checkFindings(path, true, RuleContext{}), "revocation.no-pointer") == nullptr);
    // The same path without an anchor makes that signature count, and the weak hash is told.
    const auto alone = checkProfile(TrustProfile::Strict, path, false, RuleContext{});
    EXPECT_NE(find(alone, "signature.weak-hash"), nullptr) << listed(alone);
}

// A peer's names reach the texts escaped, and cut short when long.
TEST(Profiles, TextsEscapeWhatThePeerWrote) {
    // The intermediate's CN starts with an escape sequence and runs over 200 characters. Dropping
    // its subject key identifier makes ski.missing name it in the violation text.
    Spec spec = wellFormed();
    // Longer than a common name may be: stored as UTF8String, as a peer may.
    spec.intermediate.subject = {{testpki::Attribute{"CN", "Evil\x1b[2J" + std::string(200, 'x'), V_ASN1_UTF8STRING}}};
    spec.intermediate.omitExtensions.push_back("subjectKeyIdentifier");
    spec.leaf.sans = {San::dns("www.velkor.test"), San::dns("bad\x1b[31m.velkor.test")};
    const Judged judged = judge(build(spec));
    const RuleViolation* ski = find(judged.strict, "ski.missing");
    ASSERT_NE(ski, nullptr) << listed(judged.strict);
    // The raw ESC byte must appear neither in the text nor in the subject. The text shows it as
    // \1B instead.
    EXPECT_EQ(ski->text.find('\x1b'), std::string::npos);
    EXPECT_NE(ski->text.find("intermediate 1 (CN=Evil\\1B[2J"), std::string::npos) << ski->text;
    // Despite the 200-character CN, the whole text stays under 150 characters, so the name is cut
    // short.
    EXPECT_LT(ski->text.size(), 150u) << ski->text;
    EXPECT_EQ(ski->subject.find('\x1b'), std::string::npos);
    const RuleViolation* dns = find(judged.strict, "san.dns.invalid");
    ASSERT_NE(dns, nullptr);
    // The SAN's escape byte appears in found as the four characters \1B.
    EXPECT_EQ(dns->found, "bad\\1B[31m.velkor.test");
}

// Hostile input: null certificates and empty paths are judged as nothing,
// and the library's error queue is left empty.
TEST(Profiles, NothingToJudge) {
    // An empty path, a path holding one null certificate and a path of two nulls each give an
    // empty result, with or without an anchor.
    EXPECT_TRUE(checkProfile(TrustProfile::Strict, {}, true, RuleContext{}).empty());
    EXPECT_TRUE(checkProfile(TrustProfile::Strict, {nullptr}, true, RuleContext{}).empty());
    EXPECT_TRUE(checkFindings({nullptr, nullptr}, false, RuleContext{}).empty());
    Spec spec = wellFormed();
    // A keyUsage value that does not decode makes the rules hit a failing parse. ERR_peek_error
    // returns 0 only when no error is left queued.
    spec.leaf.extraExtensions.push_back(Extension::raw("keyUsage", bytes({0x04, 0x00})));
    judge(build(spec));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------- written forms

struct CommonNameCase {
    const char* name;
    std::string commonName;
    std::vector<San> sans;
    bool matches;
};

void PrintTo(const CommonNameCase& c, std::ostream* os) { *os << c.name; }

class CommonNameForms : public ::testing::TestWithParam<CommonNameCase> {};

// The common name must be one of the entries as written: DNS names without
// regard to ASCII case, addresses only in their canonical text.
TEST_P(CommonNameForms, MatchOnlyAsTheEntryIsWritten) {
    // Only the CN and the SANs change. The rest is the well-formed leaf, so any
    // leaf.common-name.not-in-san verdict comes from how the two are written.
    const CommonNameCase& c = GetParam();
    Spec spec = wellFormed();
    spec.leaf.subject = dn({{"CN", c.commonName}});
    spec.leaf.sans = c.sans;
    const Judged judged = judge(build(spec));
    EXPECT_EQ(find(judged.strict, "leaf.common-name.not-in-san") == nullptr, c.matches) << listed(judged.strict);
}

// Addresses compare in canonical text. 1:0:0:2:0:0:0:3 shortens its longest zero run, giving
// 1:0:0:2::3, which matches. 1:0:0:2:0:0:3:4 has two runs of equal length and shortens the first,
// giving 1::2:0:0:3:4, so the CN that shortened the second run does not match. Upper-case hex,
// leading zeros and an unshortened run never match. A mapped IPv4 address matches in both forms
// the cases list.
INSTANTIATE_TEST_SUITE_P(
    Rfc5952, CommonNameForms,
    ::testing::Values(CommonNameCase{"SameName", "www.velkor.test", {San::dns("www.velkor.test")}, true},
                      CommonNameCase{"OtherCase", "WWW.Velkor.TEST", {San::dns("www.velkor.test")}, true},
                      CommonNameCase{"OtherName", "api.velkor.test", {San::dns("www.velkor.test")}, false},
                      CommonNameCase{"ULabelAgainstALabel", "b\xc3\xbc" "cher.velkor.test",
                                     {San::dns("xn--bcher-kva.velkor.test")}, false},
                      CommonNameCase{"ALabel", "xn--bcher-kva.velkor.test", {San::dns("xn--bcher-kva.velkor.test")}, true},
                      CommonNameCase{"Ipv4", "127.0.0.1", {San::ip("127.0.0.1")}, true},
                      CommonNameCase{"Ipv4Hex", "0x7F000001", {San::ip("127.0.0.1")}, false},
                      CommonNameCase{"Ipv4LeadingZeros", "127.000.000.001", {San::ip("127.0.0.1")}, false},
                      CommonNameCase{"Ipv4AsNumber", "2130706433", {San::ip("127.0.0.1")}, false},
                      CommonNameCase{"Ipv6", "2001:db8::1", {San::ip("2001:db8::1")}, true},
                      CommonNameCase{"Ipv6UpperCase", "2001:DB8::1", {San::ip("2001:db8::1")}, false},
                      CommonNameCase{"Ipv6Uncompressed", "2001:db8:0:0:0:0:0:1", {San::ip("2001:db8::1")}, false},
                      CommonNameCase{"Ipv6LongestRunShortened", "1:0:0:2::3", {San::ip("1:0:0:2:0:0:0:3")}, true},
                      CommonNameCase{"Ipv6FirstRunShortened", "1:0:0:2::3:4", {San::ip("1::2:0:0:3:4")}, false},
                      CommonNameCase{"Ipv6SingleZeroKept", "1:0:2:3:4:5:6:7", {San::ip("1:0:2:3:4:5:6:7")}, true},
                      CommonNameCase{"Loopback6", "::1", {San::ip("::1")}, true},
                      CommonNameCase{"MappedDotted", "::ffff:127.0.0.1", {San::ip("::ffff:127.0.0.1")}, true},
                      CommonNameCase{"MappedHex", "::ffff:7f00:1", {San::ip("::ffff:127.0.0.1")}, true},
                      CommonNameCase{"MappedUpperCase", "::FFFF:127.0.0.1", {San::ip("::ffff:127.0.0.1")}, false},
                      CommonNameCase{"AddressAgainstDnsName", "127.0.0.1", {San::dns("localhost")}, false}),
    [](const ::testing::TestParamInfo<CommonNameCase>& info) { return std::string(info.param.name); });

// A label may have at most 63 octets, so 63 a's pass and 64 fail. The last case has 120 + 1 + 120
// + 1 + 12 = 254 octets, too long for a name. A wildcard passes only as the whole leftmost label,
// and never alone or before an empty rest.
TEST(HostNameSyntax, PreferredNameSyntax) {
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"www.velkor.test", true},
        {"*.velkor.test", true},
        {"xn--bcher-kva.velkor.test", true},
        {"123.velkor.test", true},
        {"a-b.velkor.test", true},
        {label63 + ".test", true},
        {label63 + "a.test", false},
        {"_acme.velkor.test", false},
        {"-lead.velkor.test", false},
        {"trail-.velkor.test", false},
        {"a..velkor.test", false},
        {"www.velkor.test.", false},
        {".velkor.test", false},
        {"w*.velkor.test", false},
        {"www.*.velkor.test", false},
        {"*.*.velkor.test", false},
        {"*", false},
        {"*.", false},
        {"", false},
        {"b\xc3\xbc" "cher.test", false},
        {std::string("nul\0.test", 9), false},
        {std::string(120, 'a') + "." + std::string(120, 'b') + "." + std::string(12, 'c'), false},  // 254 octets
    };
    for (const Case& c : cases) EXPECT_EQ(isPreferredHostName(c.name, true), c.valid) << c.name;
    // The same wildcard name, now rejected because wildcards are not allowed.
    EXPECT_FALSE(isPreferredHostName("*.velkor.test", false));
}

// ---------------------------------------------------------------- name-constraint subtrees

using nameconstraints::Coverage;

TEST(NameConstraintSubtrees, DnsNamesAndTheNamesAWildcardCovers) {
    struct Case {
        const char* name;
        const char* subtree;
        Coverage expected;
    } cases[] = {
        {"www.velkor.test", "velkor.test", Coverage::All},
        {"velkor.test", "velkor.test", Coverage::All},
        {"VELKOR.test.", "velkor.TEST", Coverage::All},
        {"notvelkor.test", "velkor.test", Coverage::None},
        {"velkor.test", ".velkor.test", Coverage::None},
        {"www.velkor.test", ".velkor.test", Coverage::All},
        {"anything.example", "", Coverage::All},
        // "*.velkor.test" stands for every "<label>.velkor.test".
        {"*.velkor.test", "velkor.test", Coverage::All},
        {"*.velkor.test", ".velkor.test", Coverage::All},
        {"*.velkor.test", "www.velkor.test", Coverage::Some},
        {"*.velkor.test", "a.b.velkor.test", Coverage::None},
        {"*.velkor.test", ".www.velkor.test", Coverage::None},
        {"*.www.velkor.test", "velkor.test", Coverage::All},
        {"*.velkor.test", "other.test", Coverage::None},
        {"*.test", "velkor.test", Coverage::Some},
        {"*", "test", Coverage::Some},
        {"*", "velkor.test", Coverage::None},
        // A wildcard that is not a whole label is a name like others.
        {"w*.velkor.test", "www.velkor.test", Coverage::None},
    };
    // Runs every case, naming the name and subtree in each failure.
    for (const Case& c : cases)
        EXPECT_EQ(nameconstraints::dnsName(c.name, c.subtree), c.expected) << c.name << " in " << c.subtree;
}

// An email subtree that is a full address must match exactly. A bare domain must equal the
// mailbox's host, ignoring case. A leading dot admits only hosts below it. An address without @
// cannot be judged and gives nullopt.
TEST(NameConstraintSubtrees, EmailAddressesAndUris) {
    EXPECT_EQ(nameconstraints::email("ops@velkor.test", "ops@velkor.test"), Coverage::All);
    EXPECT_EQ(nameconstraints::email("dev@velkor.test", "ops@velkor.test"), Coverage::None);
    EXPECT_EQ(nameconstraints::email("ops@VELKOR.test", "velkor.test"), Coverage::All);
    EXPECT_EQ(nameconstraints::email("ops@mail.velkor.test", "velkor.test"), Coverage::None);
    EXPECT_EQ(nameconstraints::email("ops@mail.velkor.test", ".velkor.test"), Coverage::All);
    EXPECT_EQ(nameconstraints::email("no-at-sign", "velkor.test"), std::nullopt);

    // uriHost drops the scheme, user info, port, path, query and fragment, and lowers the case of
    // the host. URIs without an authority, with an empty host, or whose host is an address literal
    // give nullopt.
    EXPECT_EQ(nameconstraints::uriHost("https://user:pw@Api.Velkor.test:8443/path?q#f"), "api.velkor.test");
    EXPECT_EQ(nameconstraints::uriHost("ldap://ldap.velkor.test"), "ldap.velkor.test");
    EXPECT_EQ(nameconstraints::uriHost("urn:isbn:0451450523"), std::nullopt);
    EXPECT_EQ(nameconstraints::uriHost("https://[::1]/"), std::nullopt);
    EXPECT_EQ(nameconstraints::uriHost("https://127.0.0.1/"), std::nullopt);
    EXPECT_EQ(nameconstraints::uriHost("https:///path"), std::nullopt);
    EXPECT_EQ(nameconstraints::uri("https://velkor.test/", "velkor.test"), Coverage::All);
    EXPECT_EQ(nameconstraints::uri("https://www.velkor.test/", "velkor.test"), Coverage::None);
    EXPECT_EQ(nameconstraints::uri("https://www.velkor.test/", ".velkor.test"), Coverage::All);
}

// A range is the address followed by a mask of the same length: 8 octets for IPv4, 32 for IPv6.
// documentation is 2001:db8:: with its first four mask octets set, a /32.
TEST(NameConstraintSubtrees, AddressesWithinTheirMask) {
    const std::vector<unsigned char> ten = ipv4Range(10, 0, 0, 0, 8);
    const unsigned char inside[] = {10, 200, 1, 2};
    const unsigned char outside[] = {11, 0, 0, 1};
    const unsigned char six[16] = {0x20, 0x01, 0x0d, 0xb8};
    std::vector<unsigned char> documentation(32, 0);
    documentation[0] = 0x20, documentation[1] = 0x01, documentation[2] = 0x0d, documentation[3] = 0xb8;
    for (int i = 16; i < 20; ++i) documentation[static_cast<std::size_t>(i)] = 0xff;
    EXPECT_EQ(nameconstraints::ipAddress(inside, 4, ten.data(), ten.size()), Coverage::All);
    EXPECT_EQ(nameconstraints::ipAddress(outside, 4, ten.data(), ten.size()), Coverage::None);
    // An IPv6 address against an IPv4 range is outside it rather than undecidable. Its first four
    // octets equal the documentation range, and the rest lies under clear mask bits.
    EXPECT_EQ(nameconstraints::ipAddress(six, 16, ten.data(), ten.size()), Coverage::None);
    EXPECT_EQ(nameconstraints::ipAddress(six, 16, documentation.data(), documentation.size()), Coverage::All);
    // An address of 3 octets or a range of 7 fits no family, so the comparison gives nullopt.
    EXPECT_EQ(nameconstraints::ipAddress(inside, 3, ten.data(), ten.size()), std::nullopt);
    EXPECT_EQ(nameconstraints::ipAddress(inside, 4, ten.data(), 7), std::nullopt);

    // A well-formed range has 8 or 32 octets and a mask whose set bits all come first. The holes
    // mask and the 5-octet length both fail that.
    EXPECT_TRUE(nameconstraints::isWellFormedAddressRange(ten.data(), ten.size()));
    EXPECT_TRUE(nameconstraints::isWellFormedAddressRange(documentation.data(), documentation.size()));
    const unsigned char holes[] = {10, 0, 0, 0, 255, 0, 255, 0};
    EXPECT_FALSE(nameconstraints::isWellFormedAddressRange(holes, sizeof holes));
    EXPECT_FALSE(nameconstraints::isWellFormedAddressRange(ten.data(), 5));
}

// ---------------------------------------------------------------- the documentation

#ifdef VELKOR_PROFILES_DOC
// The page that lists the rules lists each of them, with its source.
TEST(ProfilesDocumentation, ListsEveryRuleWithItsSource) {
    // Runs only when the build defines the page's path. Each rule id must appear as a table row "|
    // `id` |", and the source must sit on that same line, up to the next newline.
    std::ifstream in(VELKOR_PROFILES_DOC);
    ASSERT_TRUE(in) << VELKOR_PROFILES_DOC;
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    for (const RuleDefinition& rule : profileRules()) {
        const std::string row = "| `" + std::string(rule.id) + "` |";
        const std::size_t at = page.find(row);
        ASSERT_NE(at, std::string::npos) << rule.id << " is not in the table";
        const std::string line = page.substr(at, page.find('\n', at) - at);
        EXPECT_NE(line.find(rule.source), std::string::npos) << line;
    }
}
#endif

}  // namespace
