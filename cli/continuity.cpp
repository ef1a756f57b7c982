/*
 * Reads the server certificates an earlier run recorded and compares one with the current check's.
 * parse accepts a whole --json document, and falls back to --jsonl lines when the bytes are not
 * one JSON value. Each result goes through addResult, which descends into per-address checks and
 * stores what leafOf extracts in a map keyed by host, port and connection address. find looks a
 * leaf up by the same key. recordedLeaf puts the current diagnosis into the same shape, with the
 * issuer escaped as the JSON output writes it. compareLeaves then sets the flags and the one-line
 * summary.
 */
#include "continuity.h"

#include <nlohmann/json.hpp>

#include "velkor/display_text.h"

namespace {

using Json = nlohmann::json;

// A missing member and one that is not a string both read as empty, which the callers take to mean
// "not recorded".
std::string text(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member `name` of an object when it is of the kind `is` accepts; null otherwise.
const Json* member(const Json* object, const char* name, bool (Json::*is)() const noexcept) {
    // A null `object` gives null, so calls chain: member(member(&r, "diagnosis", ...), "chain",
    // ...) is null as soon as either step is missing or of the wrong kind.
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(name);
    return found != object->end() && ((*found).*is)() ? &*found : nullptr;
}

// Entry `index` of an array when it is an object; null otherwise.
const Json* entry(const Json* array, std::size_t index) {
    // The size is checked before indexing, so a short or missing array gives null rather than
    // reading past its end.
    return array && array->size() > index && (*array)[index].is_object() ? &(*array)[index] : nullptr;
}

// Entry 0 of the diagnosis's presented chain is the server certificate. Entry 1 of the chain as
// built is its issuer.
std::optional<RecordedLeaf> leafOf(const Json& result) {
    RecordedLeaf leaf;
    // The diagnosis's chain says most; the window's records at least the fingerprint.
    const Json* chain = member(member(&result, "diagnosis", &Json::is_object), "chain", &Json::is_object);
    if (const Json* presented = entry(member(chain, "presented", &Json::is_array), 0)) {
        leaf.sha256 = text(*presented, "sha256");
        leaf.spkiSha256 = text(*presented, "spkiSha256");
        leaf.notAfter = text(*presented, "notAfter");
        leaf.issuer = text(*presented, "issuer");
    }
    if (const Json* issuer = entry(member(chain, "built", &Json::is_array), 1))
        leaf.issuerSpkiSha256 = text(*issuer, "spkiSha256");
    // Fallback to the window's record under "certificates", which names the expiry "validTo". It
    // has no key digests, so spkiSha256 stays empty and a later comparison leaves keyKept unset.
    if (leaf.sha256.empty()) {
        if (const Json* first = entry(member(&result, "certificates", &Json::is_array), 0)) {
            leaf.sha256 = text(*first, "sha256");
            leaf.issuer = text(*first, "issuer");
            leaf.notAfter = text(*first, "validTo");
        }
    }
    // A result without any fingerprint is not stored, so find gives null for it and the comparison
    // reports no earlier result.
    if (leaf.sha256.empty()) return std::nullopt;
    return leaf;
}

// A result that is not an object is an error. A result without a host or an integer port, such as
// a target that could not be parsed (written with host null), is skipped silently.
void addResult(const Json& result, std::map<std::tuple<std::string, int, std::string>, RecordedLeaf>& leaves) {
    if (!result.is_object()) throw PreviousResultsError("a result is not a JSON object");
    // A name checked at every address: each address's check is a result of its own.
    const auto addresses = result.find("addresses");
    if (addresses != result.end() && addresses->is_array()) {
        // Each address's check carries its own "address" field, so the per-address results land
        // under distinct keys.
        for (const Json& check : *addresses) addResult(check, leaves);
        return;
    }
    const auto port = result.find("port");
    const std::string host = text(result, "host");
    if (host.empty() || port == result.end() || !port->is_number_integer()) return;
    if (std::optional<RecordedLeaf> leaf = leafOf(result))
        leaves.emplace(std::make_tuple(host, port->get<int>(), text(result, "address")), std::move(*leaf));
}

}  // namespace

// Json::parse with exceptions off returns a discarded value instead of throwing. Several --jsonl
// lines are not one JSON value, so they reach the line loop below. A single --jsonl line parses
// whole and is taken by the "target" branch.
PreviousResults PreviousResults::parse(const std::string& bytes) {
    PreviousResults previous;
    const Json document = Json::parse(bytes, nullptr, false);
    if (!document.is_discarded()) {
        if (!document.is_object()) throw PreviousResultsError("it is JSON, but not a velkor-cli result");
        const auto results = document.find("results");
        if (results != document.end() && results->is_array()) {
            for (const Json& result : *results) addResult(result, previous.m_leaves);
        } else if (document.contains("target")) {
            addResult(document, previous.m_leaves);
        } else {
            throw PreviousResultsError("it is JSON, but not a velkor-cli result");
        }
        return previous;
    }
    // --jsonl: one result per line.
    std::size_t start = 0;
    // Blank lines are counted too, so the number in the error message is the line's number in the
    // file.
    int number = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const Json result = Json::parse(line, nullptr, false);
        if (result.is_discarded())
            throw PreviousResultsError("line " + std::to_string(number) + " is not JSON (neither --json nor --jsonl output)");
        addResult(result, previous.m_leaves);
    }
    return previous;
}

const RecordedLeaf* PreviousResults::find(const std::string& host, int port, const std::string& address) const {
    const auto found = m_leaves.find(std::make_tuple(host, port, address));
    return found == m_leaves.end() ? nullptr : &found->second;
}

RecordedLeaf recordedLeaf(const CheckDiagnosis& d) {
    RecordedLeaf leaf;
    if (d.chain.presented.empty()) return leaf;
    const ChainCertificate& presented = d.chain.presented.front();
    leaf.sha256 = presented.sha256;
    leaf.spkiSha256 = presented.spkiSha256;
    leaf.notAfter = presented.notAfter;
    leaf.issuer = escapeForDisplay(presented.issuer);
    if (d.chain.built.size() > 1) leaf.issuerSpkiSha256 = d.chain.built[1].spkiSha256;
    return leaf;
}

// renewed compares fingerprints only. keyKept is set only when both sides recorded a key digest.
// The issuer counts as changed when its name differs, or when both issuer keys are known and
// differ. Example: the same issuer name "CN=R3" with a different issuer key gives issuerChanged
// true and ", issuer key changed".
Continuity compareLeaves(const RecordedLeaf* previous, const RecordedLeaf& current) {
    Continuity continuity;
    if (!previous) {
        continuity.summary = "no earlier result with a chain for this target";
        return continuity;
    }
    continuity.found = true;
    continuity.previousSha256 = previous->sha256;
    continuity.previousNotAfter = previous->notAfter;
    continuity.previousIssuer = previous->issuer;
    continuity.renewed = previous->sha256 != current.sha256;
    if (!previous->spkiSha256.empty() && !current.spkiSha256.empty())
        continuity.keyKept = previous->spkiSha256 == current.spkiSha256;
    const bool keysKnown = !previous->issuerSpkiSha256.empty() && !current.issuerSpkiSha256.empty();
    continuity.issuerChanged =
        previous->issuer != current.issuer || (keysKnown && previous->issuerSpkiSha256 != current.issuerSpkiSha256);
    // The key and issuer flags are set even for the same certificate, for the JSON output.
    if (!continuity.renewed) {
        continuity.summary = "the same certificate as in the earlier result";
        return continuity;
    }
    continuity.summary = "renewed (the earlier one valid until " + previous->notAfter + ")";
    if (!continuity.keyKept) continuity.summary += ", the earlier key not recorded";
    else continuity.summary += *continuity.keyKept ? ", same key" : ", new key";
    // issuerChanged was always assigned above, so it holds a value here. A full summary reads, for
    // example: "renewed (the earlier one valid until X), same key, same issuer".
    if (*continuity.issuerChanged)
        continuity.summary += previous->issuer != current.issuer ? ", issuer changed (was " + previous->issuer + ")"
                                                                 : ", issuer key changed";
    else
        continuity.summary += ", same issuer";
    return continuity;
}
