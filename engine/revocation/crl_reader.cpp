/*
 * Splits a DER CRL into views of its parts without verifying anything, turns PEM input into DER,
 * and looks up a serial number among the revoked entries. readCrlOutline walks the outer SEQUENCE
 * and then the signed part with readTlv and expect, keeping string_views into the caller's bytes,
 * so those bytes must outlive the outline. findCrlEntry later walks the entries those views mark.
 * Every malformation ends in a CrlProblem carrying its reason.
 */
#include "revocation/crl_reader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "velkor/openssl_handles.h"

namespace {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kExtensionsWrapper = 0xA0;  // [0] EXPLICIT, constructed

[[noreturn]] void problem(const std::string& why) { throw CrlProblem(why); }

struct Tlv {
    unsigned char tag = 0;
    std::string_view whole;
    std::string_view content;
};

// Reads one definite-length TLV with a single-byte tag from the front of `in`.
bool readTlv(std::string_view& in, Tlv& out) {
    if (in.size() < 2) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    if ((bytes[0] & 0x1f) == 0x1f) return false;  // no tag of ours needs the long form
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        // No indefinite lengths in DER; four bytes reach 4 GiB, far above any cap.
        if (count == 0 || count > 4 || in.size() < 2 + count) return false;
        length = 0;
        // Big-endian length bytes: 30 82 01 00 gives count 2, length 0x0100 = 256 and header 4.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
        header += count;
    }
    // Compared against what remains after the header, so header + length cannot overflow; the
    // earlier checks keep header within `in`.
    if (length > in.size() - header) return false;
    out.tag = bytes[0];
    out.whole = in.substr(0, header + length);
    out.content = in.substr(header, length);
    in.remove_prefix(header + length);
    return true;
}

// The throwing form of readTlv, with `what` naming the field where reading stopped.
Tlv expect(std::string_view& in, unsigned char tag, const char* what) {
    Tlv tlv;
    if (!readTlv(in, tlv)) problem(std::string("the CRL is cut short or malformed at its ") + what);
    if (tlv.tag != tag) problem(std::string("the CRL's ") + what + " is not where it belongs");
    return tlv;
}

bool isTime(unsigned char tag) { return tag == kUtcTime || tag == kGeneralizedTime; }

// Optional fields are told apart by their tag alone, without consuming anything.
bool peekTag(std::string_view in, unsigned char& tag) {
    if (in.empty()) return false;
    tag = static_cast<unsigned char>(in.front());
    return true;
}

}  // namespace

CrlOutline readCrlOutline(std::string_view der) {
    CrlOutline crl;
    std::string_view rest = der;
    Tlv list;
    if (!readTlv(rest, list) || list.tag != kSequence) {
        // A SEQUENCE whose well-formed length runs past the bytes: a CRL that stopped arriving.
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        // An outer SEQUENCE with a long-form length of one to four bytes that readTlv still
        // refused most likely ran past the bytes received, so it is reported as truncation rather
        // than as something that is not a CRL.
        if (der.size() >= 4 && bytes[0] == kSequence && (bytes[1] & 0x80) && (bytes[1] & 0x7f) >= 1 &&
            (bytes[1] & 0x7f) <= 4)
            problem("the CRL is cut short: " + std::to_string(der.size()) + " bytes arrived, fewer than it announces");
        problem("the answer is not a CRL (neither DER nor PEM)");
    }
    // Trailing bytes are refused, so the CRL read is exactly the CRL that was signed.
    if (!rest.empty()) problem("the CRL is followed by other bytes");

    std::string_view outer = list.content;
    const Tlv tbs = expect(outer, kSequence, "signed part");
    crl.tbs = tbs.whole;
    crl.signatureAlgorithm = expect(outer, kSequence, "signature algorithm").whole;
    crl.signature = expect(outer, kBitString, "signature").whole;
    if (!outer.empty()) problem("the CRL holds more than a CRL");

    std::string_view in = tbs.content;
    unsigned char tag = 0;
    // The version is absent in a v1 CRL; when present, its content must be the single byte 01,
    // which is v2.
    if (peekTag(in, tag) && tag == kInteger) {
        const Tlv version = expect(in, kInteger, "version");
        if (version.content != std::string_view("\x01", 1)) problem("the CRL is of an unknown version");
    }
    crl.innerSignatureAlgorithm = expect(in, kSequence, "signature algorithm").whole;
    crl.issuer = expect(in, kSequence, "issuer").whole;
    Tlv thisUpdate;
    if (!readTlv(in, thisUpdate) || !isTime(thisUpdate.tag)) problem("the CRL's thisUpdate is malformed");
    crl.thisUpdate = thisUpdate.whole;
    // A time right after thisUpdate can only be nextUpdate, since the entries are a SEQUENCE and
    // the extensions are tagged 0xA0.
    if (peekTag(in, tag) && isTime(tag)) {
        Tlv nextUpdate;
        if (!readTlv(in, nextUpdate)) problem("the CRL's nextUpdate is malformed");
        crl.nextUpdate = nextUpdate.whole;
    }
    // Only the content is kept, so findCrlEntry walks the entries one after another; without a
    // list it stays empty and no serial is found.
    if (peekTag(in, tag) && tag == kSequence) crl.revokedEntries = expect(in, kSequence, "list of entries").content;
    if (peekTag(in, tag) && tag == kExtensionsWrapper) {
        std::string_view wrapped = expect(in, kExtensionsWrapper, "extensions").content;
        crl.extensions = expect(wrapped, kSequence, "extensions").whole;
        if (!wrapped.empty()) problem("the CRL's extensions are malformed");
    }
    if (!in.empty()) problem("the CRL's signed part holds unknown fields");
    return crl;
}

std::string crlDerOf(std::string bytes) {
    // Input whose first byte is the SEQUENCE tag is returned unchanged as DER.
    if (!bytes.empty() && static_cast<unsigned char>(bytes.front()) == kSequence) return bytes;
    // PEM: the first "X509 CRL" block; its text around is allowed.
    if (bytes.find("-----BEGIN X509 CRL-----") == std::string::npos)
        problem("the answer is not a CRL (neither DER nor PEM)");
    const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    unsigned char* data = nullptr;
    long length = 0;
    char* name = nullptr;
    char* header = nullptr;
    int ok = 0;
    // Skips other PEM blocks before the CRL.
    while (bio && (ok = PEM_read_bio(bio.get(), &name, &header, &data, &length)) == 1) {
        const OpenSslStringPtr ownName(name), ownHeader(header);
        const OpenSslBytesPtr ownData(data);
        if (std::string_view(name) == "X509 CRL") {
            ERR_clear_error();
            return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        // Reset so the next read starts from null pointers instead of ones just freed.
        name = header = nullptr;
        data = nullptr;
    }
    // The reader's complaints about the text end here, not in the next check's diagnosis.
    ERR_clear_error();
    problem("the PEM text holds no readable CRL");
}

// Drops leading bytes that only repeat the sign: 00 7F and 7F compare equal, while 00 80 stays,
// because 80 alone would be negative. At least one byte is always kept.
std::string_view canonicalSerial(std::string_view content) {
    while (content.size() > 1) {
        const auto first = static_cast<unsigned char>(content[0]);
        const auto second = static_cast<unsigned char>(content[1]);
        const bool redundantZero = first == 0x00 && !(second & 0x80);
        const bool redundantOnes = first == 0xff && (second & 0x80);
        if (!redundantZero && !redundantOnes) break;
        content.remove_prefix(1);
    }
    return content;
}

CrlEntryLookup findCrlEntry(const CrlOutline& crl, std::string_view serialContent) {
    CrlEntryLookup lookup;
    const std::string_view wanted = canonicalSerial(serialContent);
    std::string_view entries = crl.revokedEntries;
    // Every entry is walked even after a match, so a malformed entry anywhere throws and
    // entriesWalked counts them all.
    while (!entries.empty()) {
        Tlv entry;
        if (!readTlv(entries, entry) || entry.tag != kSequence) problem("an entry of the CRL is malformed");
        ++lookup.entriesWalked;
        std::string_view fields = entry.content;
        Tlv serial;
        Tlv date;
        if (!readTlv(fields, serial) || serial.tag != kInteger || serial.content.empty() || !readTlv(fields, date) ||
            !isTime(date.tag))
            problem("an entry of the CRL is malformed");
        Tlv extensions;
        // An entry holds a serial, a date, and at most one extensions SEQUENCE, with nothing after
        // it.
        if (!fields.empty() && (!readTlv(fields, extensions) || extensions.tag != kSequence || !fields.empty()))
            problem("an entry of the CRL is malformed");
        // With duplicate serials the first entry decides; entryExtensions stays empty when that
        // entry has none.
        if (!lookup.listed && canonicalSerial(serial.content) == wanted) {
            lookup.listed = true;
            lookup.revocationDate = date.whole;
            lookup.entryExtensions = extensions.whole;
        }
    }
    return lookup;
}
