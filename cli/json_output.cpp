/*
 * Writes check results and certificate files as JSON through JsonWriter. Every text from a peer or
 * a file goes through writeText, so control and bidirectional characters come out escaped.
 * checkResultJson writes one result. A result swept over all addresses goes to sweepJson instead,
 * which writes the summary and then calls checkResultJson for each address, without a schema
 * version. diagnosisJson writes the engine's CheckDiagnosis as nested objects in a fixed key
 * order. writeFileJson hands a file's document to a callback in pieces, one certificate at a time.
 * The keys written here are the ones continuity.cpp reads back: diagnosis.chain.presented,
 * certificates[].validTo, addresses and address.
 */
#include "json_output.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "address_sweep.h"
#include "certificate_record.h"
#include "json_writer.h"
#include "velkor/address_lookup.h"
#include "velkor/certificate_facts.h"
#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"
#include "velkor/display_text.h"
#include "velkor/text_utf8.h"

namespace {

// Printable ASCII is its own display form: most texts need no escaped copy.
bool displaysAsIs(const std::string& value, bool keepLineBreaks) {
    // Any byte outside 0x20..0x7e fails the test, so DEL, an escape and every byte of a multi-byte
    // UTF-8 character all send the text through escapeForDisplay. With keepLineBreaks, '\n' alone
    // is let through.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7e) && !(keepLineBreaks && byte == '\n')) return false;
    }
    return true;
}

// Strings hold the texts as every other output shows them: a peer's control
// and bidirectional characters escaped (docs/json.md), so that printing the
// document, or a value taken from it, to a terminal is safe.
void writeText(JsonWriter& w, const std::string& value, bool keepLineBreaks = false) {
    if (displaysAsIs(value, keepLineBreaks))
        w.value(value);
    else
        w.value(escapeForDisplay(value, keepLineBreaks));
}

// Empty texts are written as "", unlike textOrNull.
void text(JsonWriter& w, std::string_view key, const std::string& value) {
    w.key(key);
    writeText(w, value);
}

// An empty value is written as null, so readers can tell "not set" from a value. continuity.cpp's
// text() reads null back as empty.
void textOrNull(JsonWriter& w, std::string_view key, const std::string& value) {
    w.key(key);
    if (value.empty())
        w.value(nullptr);
    else
        writeText(w, value);
}

void texts(JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
    w.key(key).beginArray();
    for (const std::string& value : values) writeText(w, value);
    w.endArray();
}

void numbers(JsonWriter& w, std::string_view key, const std::vector<int>& values) {
    w.key(key).beginArray();
    for (const int value : values) w.value(value);
    w.endArray();
}

// Trace entries keep their own line breaks.
void traceLines(JsonWriter& w, const std::vector<std::string>& entries) {
    w.key("trace").beginArray();
    // Trace entries keep their line breaks, so a multi-line handshake message stays one entry.
    for (const std::string& entry : entries) writeText(w, entry, true);
    w.endArray();
}

// Each enumerator returns inside the switch. The return after it is only reached for a value
// outside the enumeration. The other name functions below follow the same pattern.
const char* stageName(FailureStage stage) {
    switch (stage) {
    case FailureStage::None: return "none";
    case FailureStage::Input: return "input";
    case FailureStage::NameLookup: return "nameLookup";
    case FailureStage::Connect: return "connect";
    case FailureStage::Proxy: return "proxy";
    case FailureStage::Protocol: return "protocol";
    case FailureStage::TlsHandshake: return "tlsHandshake";
    case FailureStage::CertificateChain: return "certificateChain";
    case FailureStage::Internal: return "internal";
    }
    return "internal";
}

const char* hostMatchName(HostMatch match) {
    switch (match) {
    case HostMatch::NotChecked: return "notChecked";
    case HostMatch::Matches: return "matches";
    case HostMatch::DoesNotMatch: return "doesNotMatch";
    }
    return "notChecked";
}

const char* alternativeNameKind(AlternativeName::Kind kind) {
    switch (kind) {
    case AlternativeName::Kind::Dns: return "dns";
    case AlternativeName::Kind::IpAddress: return "ipAddress";
    case AlternativeName::Kind::Email: return "email";
    case AlternativeName::Kind::Uri: return "uri";
    case AlternativeName::Kind::DirectoryName: return "directoryName";
    case AlternativeName::Kind::OtherName: return "otherName";
    case AlternativeName::Kind::RegisteredId: return "registeredId";
    case AlternativeName::Kind::X400Address: return "x400Address";
    case AlternativeName::Kind::EdiPartyName: return "ediPartyName";
    }
    return "otherName";
}

void alternativeNameJson(JsonWriter& w, const AlternativeName& name) {
    w.beginObject().key("kind").value(alternativeNameKind(name.kind));
    text(w, "value", name.value);
    w.endObject();
}

// What the records of the pages do not say: every alternative name, the key, the signature.
void addFacts(JsonWriter& w, const CertificateFacts& facts) {
    w.key("alternativeNames").beginArray();
    for (const AlternativeName& name : facts.alternativeNames) alternativeNameJson(w, name);
    w.endArray();
    text(w, "keyType", facts.keyType);
    text(w, "keyCurve", facts.keyCurve);
    w.key("keyBits").value(facts.keyBits);
    text(w, "signature", facts.signatureAlgorithm);
}

// A share in percent rounded down to a tenth, as the text shows it; null for none.
void percentJson(JsonWriter& w, std::string_view key, const std::optional<double>& percent) {
    // Floor of percent*10, divided by 10. For example 37.96 gives 379.6, then 379, then 37.9. The
    // 1e-9 keeps a value computed just below a tenth, such as 12.2999999, from losing that tenth
    // and printing 12.2.
    w.key(key);
    if (percent)
        w.value(std::floor(*percent * 10 + 1e-9) / 10);
    else
        w.value(nullptr);
}

void chainCertificateJson(JsonWriter& w, const ChainCertificate& cert) {
    w.beginObject();
    text(w, "subject", cert.subject);
    text(w, "issuer", cert.issuer);
    text(w, "sha256", cert.sha256);
    text(w, "sha1", cert.sha1);
    text(w, "spkiSha256", cert.spkiSha256);
    text(w, "notBefore", cert.notBefore);
    text(w, "notAfter", cert.notAfter);
    w.key("lifetimeSeconds").value(cert.lifetimeSeconds);
    // Whole days, at 86400 seconds each: 7776000 seconds gives 90.
    w.key("lifetimeDays").value(cert.lifetimeSeconds / 86400);
    percentJson(w, "lifetimeLeftPercent", lifetimeLeftPercent(cert));
    w.key("daysLeft").value(cert.daysLeft);
    w.key("expired").value(cert.expired);
    w.key("notYetValid").value(cert.notYetValid);
    w.key("selfSigned").value(cert.selfSigned);
    w.key("isCa").value(cert.isCa);
    w.key("presentedIndex").value(cert.presentedIndex);
    w.key("fetched").value(cert.fetched);
    addFacts(w, cert.facts);
    w.endObject();
}

void chainCertificatesJson(JsonWriter& w, std::string_view key, const std::vector<ChainCertificate>& chain) {
    w.key(key).beginArray();
    for (const ChainCertificate& cert : chain) chainCertificateJson(w, cert);
    w.endArray();
}

void ocspAnswerJson(JsonWriter& w, std::string_view key, const OcspAnswer& answer) {
    w.key(key).beginObject();
    w.key("present").value(answer.present);
    text(w, "status", answer.status);
    text(w, "revocationTime", answer.revocationTime);
    text(w, "revocationReason", answer.revocationReason);
    w.key("signerVerified").value(answer.signerVerified);
    text(w, "problem", answer.problem);
    text(w, "thisUpdate", answer.thisUpdate);
    text(w, "nextUpdate", answer.nextUpdate);
    w.key("clockSkewSeconds").value(answer.clockSkewSeconds);
    w.endObject();
}

void deltaJson(JsonWriter& w, const DeltaCrlAnswer& delta) {
    w.key("delta");
    // No URL and no problem means no delta list was involved, written as null rather than an
    // object of empty fields.
    if (delta.url.empty() && delta.problem.empty()) {
        w.value(nullptr);
        return;
    }
    w.beginObject();
    text(w, "url", delta.url);
    w.key("used").value(delta.used);
    text(w, "listed", delta.listed);
    text(w, "crlNumber", delta.crlNumber);
    text(w, "thisUpdate", delta.thisUpdate);
    text(w, "nextUpdate", delta.nextUpdate);
    w.key("clockSkewSeconds").value(delta.clockSkewSeconds);
    w.key("elapsedMs").value(delta.elapsedMs);
    text(w, "cache", delta.cache);
    text(w, "problem", delta.problem);
    w.endObject();
}

void revocationJson(JsonWriter& w, const RevocationReport& report) {
    w.key("revocation").beginObject();
    w.key("checked").value(report.checked);
    text(w, "notAskedReason", report.notAskedReason);
    w.key("certificates").beginArray();
    for (const CertificateRevocation& cert : report.certificates) {
        w.beginObject();
        w.key("depth").value(cert.depth);
        text(w, "subject", cert.subject);
        text(w, "serialNumber", cert.serialNumber);
        text(w, "status", cert.status);
        w.key("notRequired").value(cert.notRequired);
        text(w, "notRequiredReason", cert.notRequiredReason);
        w.key("answers").beginArray();
        for (const RevocationAnswer& a : cert.answers) {
            w.beginObject();
            text(w, "source", a.source);
            text(w, "url", a.url);
            text(w, "status", a.status);
            w.key("verified").value(a.verified);
            text(w, "revocationTime", a.revocationTime);
            text(w, "revocationReason", a.revocationReason);
            text(w, "thisUpdate", a.thisUpdate);
            text(w, "nextUpdate", a.nextUpdate);
            w.key("elapsedMs").value(a.elapsedMs);
            text(w, "cache", a.cache);
            text(w, "problem", a.problem);
            w.key("clockSkewSeconds").value(a.clockSkewSeconds);
            text(w, "crlNumber", a.crlNumber);
            deltaJson(w, a.delta);
            w.endObject();
        }
        w.endArray().endObject();
    }
    w.endArray();
    w.key("mustStaple").value(report.mustStaple);
    text(w, "mustStapleProblem", report.mustStapleProblem);
    w.endObject();
}

const char* sctSourceKey(SctSource source) {
    switch (source) {
    case SctSource::Embedded: return "embedded";
    case SctSource::TlsExtension: return "tlsExtension";
    case SctSource::StapledOcsp: return "stapledOcsp";
    }
    return "embedded";
}

const char* sctSignatureKey(SctSignature signature) {
    switch (signature) {
    case SctSignature::Verified: return "verified";
    case SctSignature::Invalid: return "invalid";
    case SctSignature::UnknownLog: return "unknownLog";
    case SctSignature::NotChecked: return "notChecked";
    }
    return "notChecked";
}

void transparencyJson(JsonWriter& w, const CertificateTransparency& t) {
    w.key("transparency").beginObject();
    w.key("checked").value(t.checked);
    w.key("requested").value(t.requested);
    w.key("timestamps").beginArray();
    for (const SignedTimestamp& sct : t.timestamps) {
        w.beginObject();
        w.key("source").value(sctSourceKey(sct.source));
        w.key("version").value(sct.version);
        text(w, "logId", sct.logId);
        textOrNull(w, "logName", sct.logName);
        textOrNull(w, "logOperator", sct.logOperator);
        w.key("logState").value(ctLogStateName(sct.logState));
        textOrNull(w, "logStateSince", sct.logStateSince);
        w.key("timestampMs").value(sct.timestampMs);
        text(w, "timestamp", sct.timestamp);
        text(w, "signatureAlgorithm", sct.signatureAlgorithm);
        w.key("signature").value(sctSignatureKey(sct.signature));
        text(w, "problem", sct.problem);
        // An SCT counts only when the policy was evaluated and it has no notCounted reason.
        w.key("counted").value(sct.notCounted.empty() && t.policy.evaluated);
        text(w, "notCounted", sct.notCounted);
        w.endObject();
    }
    w.endArray();
    texts(w, "problems", t.problems);
    const CtLogListUse& list = t.logList;
    w.key("logList").beginObject();
    w.key("used").value(list.used);
    textOrNull(w, "source", list.source);
    textOrNull(w, "obtained", list.obtained);
    textOrNull(w, "version", list.version);
    textOrNull(w, "published", list.published);
    w.key("ageSeconds");
    // A negative age stands for an unknown age and is written as null.
    if (list.ageSeconds >= 0)
        w.value(list.ageSeconds);
    else
        w.value(nullptr);
    textOrNull(w, "signature", list.signature);
    w.key("logs").value(list.logs);
    text(w, "problem", list.problem);
    w.endObject();
    const CtPolicyResult& policy = t.policy;
    w.key("policy").beginObject();
    w.key("evaluated").value(policy.evaluated);
    w.key("met").value(policy.met);
    text(w, "text", policy.text);
    w.key("requiredLogs").value(policy.requiredLogs);
    w.key("embeddedLogs").value(policy.embeddedLogs);
    w.key("embeddedOperators").value(policy.embeddedOperators);
    w.key("embeddedCurrentLog").value(policy.embeddedCurrentLog);
    w.key("deliveredLogs").value(policy.deliveredLogs);
    w.key("deliveredOperators").value(policy.deliveredOperators);
    w.endObject();
    w.endObject();
}

void pathJson(JsonWriter& w, const std::vector<std::string>& subjects, const std::vector<std::string>& sha256) {
    w.key("path").beginArray();
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        w.beginObject();
        text(w, "subject", subjects[i]);
        // Subjects drive the loop. When sha256 is shorter, the remaining entries get an empty
        // fingerprint.
        text(w, "sha256", i < sha256.size() ? sha256[i] : std::string());
        w.endObject();
    }
    w.endArray();
}

void violationsJson(JsonWriter& w, std::string_view key, const std::vector<RuleViolation>& violations) {
    w.key(key).beginArray();
    for (const RuleViolation& v : violations) {
        w.beginObject();
        text(w, "id", v.rule);
        text(w, "text", v.text);
        text(w, "source", v.source);
        w.key("depth").value(v.depth);
        text(w, "subject", v.subject);
        text(w, "found", v.found);
        w.endObject();
    }
    w.endArray();
}

void profileAnswerJson(JsonWriter& w, std::string_view key, const ProfileAnswer& a) {
    w.key(key).beginObject();
    w.key("judged").value(a.judged);
    w.key("trusted").value(a.trusted);
    text(w, "reason", a.reason);
    w.key("libraryCode").value(a.libraryCode);
    w.key("errorDepth").value(a.errorDepth);
    pathJson(w, a.pathSubjects, a.pathSha256);
    w.key("otherPath").value(a.otherPath);
    violationsJson(w, "rules", a.violations);
    w.key("refused").beginArray();
    for (const RefusedPath& path : a.refused) {
        w.beginObject();
        pathJson(w, path.subjects, path.sha256);
        text(w, "reason", path.reason);
        w.endObject();
    }
    w.endArray();
    w.key("refusedNotKept").value(a.refusedNotKept);
    w.key("pathsTried").value(a.pathsTried);
    w.key("signatureChecks").value(a.signatureChecks);
    textOrNull(w, "searchStopped", a.searchStopped);
    w.endObject();
}

void judgementJson(JsonWriter& w, const TrustJudgement& j) {
    w.key("judgement");
    // A check that obtained no chain judged none.
    if (!j.library.judged) {
        w.value(nullptr);
        return;
    }
    w.beginObject();
    w.key("profile").value(trustProfileName(j.selected));
    textOrNull(w, "at", j.at);
    profileAnswerJson(w, "library", j.library);
    profileAnswerJson(w, "browser", j.browser);
    profileAnswerJson(w, "strict", j.strict);
    violationsJson(w, "findings", j.findings);
    w.endObject();
}

void routeJson(JsonWriter& w, const ConnectionRoute& r) {
    w.key("route").beginObject();
    textOrNull(w, "lookedUp", r.lookedUp);
    texts(w, "addresses", r.addresses);
    w.key("addressCount").value(r.addressCount);
    w.key("addressCap").value(r.addressCap);
    textOrNull(w, "connectTo", r.connectTo);
    w.key("attempts").beginArray();
    for (const AddressAttempt& a : r.attempts) {
        w.beginObject();
        text(w, "address", a.address);
        w.key("port").value(a.port);
        w.key("connected").value(a.connected);
        text(w, "outcome", a.outcome);
        w.key("startedMs").value(a.startedMs);
        w.endObject();
    }
    w.endArray();
    textOrNull(w, "usedAddress", r.usedAddress);
    w.key("usedPort").value(r.usedPort);
    textOrNull(w, "proxy", r.proxy);
    textOrNull(w, "proxySource", r.proxySource);
    w.key("proxyAuthentication").value(r.proxyAuthentication);
    textOrNull(w, "proxyAnswer", r.proxyAnswer);
    textOrNull(w, "noProxyEntry", r.noProxyEntry);
    w.endObject();
}

void certificateJson(JsonWriter& w, const CertificateInfo& cert, const std::string& sha256,
                     const CertificateFacts* facts) {
    w.beginObject();
    text(w, "subject", cert.subject);
    text(w, "issuer", cert.issuer);
    text(w, "serialNumber", cert.serialNumber);
    text(w, "validFrom", cert.validFrom);
    text(w, "validTo", cert.validTo);
    text(w, "remainingValidity", cert.remainingValidity);
    text(w, "signatureAlgorithm", cert.signatureAlgorithm);
    text(w, "publicKeyAlgorithm", cert.publicKeyAlgorithm);
    w.key("publicKeyBits").value(cert.publicKeyBits);
    text(w, "thumbprint", cert.thumbprint);
    texts(w, "subjectAltNames", cert.subjectAltNames);
    w.key("ocspChecked").value(cert.ocspChecked);
    text(w, "ocspStatus", cert.ocspStatus);
    text(w, "ocspResponderUrl", cert.ocspResponderUrl);
    text(w, "ocspResponseTime", cert.ocspResponseTime);
    text(w, "sha256", sha256);
    if (facts) addFacts(w, *facts);
    w.endObject();
}

void diagnosisJson(JsonWriter& w, const CheckDiagnosis& d) {
    w.beginObject();
    text(w, "verdict", diagnosisVerdict(d));
    w.key("failure");
    if (d.succeeded()) {
        w.value(nullptr);
    } else {
        w.beginObject().key("stage").value(stageName(d.failure.stage));
        text(w, "reason", d.failure.reason);
        w.endObject();
    }
    w.key("trust").beginObject();
    w.key("code").value(d.trust.code);
    text(w, "text", d.trust.text);
    w.key("errorDepth").value(d.trust.errorDepth);
    w.key("trusted").value(d.trust.trusted);
    w.key("trustedAfterFetch").value(d.trust.trustedAfterFetch);
    text(w, "fetchedFrom", d.trust.fetchedFrom);
    text(w, "fetchFailure", d.trust.fetchFailure);
    w.endObject();
    judgementJson(w, d.judgement);
    w.key("hostName").beginObject();
    w.key("result").value(hostMatchName(d.hostName.result));
    text(w, "checkedName", d.hostName.checkedName);
    w.key("isAddress").value(d.hostName.isAddress);
    w.key("matchedBy");
    // matchedBy is written as an object only on a match. Every other result gives null.
    if (d.hostName.result == HostMatch::Matches)
        alternativeNameJson(w, d.hostName.matchedBy);
    else
        w.value(nullptr);
    text(w, "reason", d.hostName.reason);
    w.endObject();
    w.key("validity").beginObject();
    w.key("leafExpired").value(d.validity.leafExpired);
    w.key("leafNotYetValid").value(d.validity.leafNotYetValid);
    w.key("anyExpired").value(d.validity.anyExpired);
    w.key("anyNotYetValid").value(d.validity.anyNotYetValid);
    w.key("fewestDaysLeft");
    if (d.validity.fewestDaysLeft)
        w.value(*d.validity.fewestDaysLeft);
    else
        w.value(nullptr);
    text(w, "fewestDaysSubject", d.validity.fewestDaysSubject);
    numbers(w, "unusedExpired", d.validity.unusedExpired);
    percentJson(w, "leafLifetimeLeftPercent", d.validity.leafLifetimeLeftPercent);
    w.endObject();
    w.key("chain").beginObject();
    chainCertificatesJson(w, "presented", d.chain.presented);
    chainCertificatesJson(w, "built", d.chain.built);
    w.key("missingIntermediate").value(d.chain.missingIntermediate);
    text(w, "missingIssuerOf", d.chain.missingIssuerOf);
    w.key("wrongOrder").value(d.chain.wrongOrder);
    numbers(w, "unused", d.chain.unused);
    numbers(w, "repeated", d.chain.repeated);
    w.key("rootSent").value(d.chain.rootSent);
    w.endObject();
    w.key("connection").beginObject();
    text(w, "protocol", d.connection.protocol);
    text(w, "cipher", d.connection.cipher);
    text(w, "group", d.connection.group);
    text(w, "signatureAlgorithm", d.connection.signatureAlgorithm);
    text(w, "signatureScheme", d.connection.signatureScheme);
    text(w, "address", d.connection.address);
    w.key("port").value(d.connection.port);
    w.endObject();
    w.key("clientCertificateRequired").value(d.clientCertificateRequired);
    routeJson(w, d.route);
    w.key("dialogue");
    // An empty protocol means no plain-text dialogue took place, and "dialogue" is null.
    if (d.dialogue.protocol.empty()) {
        w.value(nullptr);
    } else {
        w.beginObject();
        text(w, "protocol", d.dialogue.protocol);
        w.key("lines").beginArray();
        for (const DialogueLine& line : d.dialogue.lines) {
            w.beginObject().key("from").value(line.fromServer ? "server" : "client");
            text(w, "text", line.text);
            w.key("atMs").value(line.atMs);
            w.endObject();
        }
        w.endArray();
        w.key("linesNotKept").value(d.dialogue.linesNotKept);
        w.endObject();
    }
    w.key("staplingRequested").value(d.staplingRequested);
    ocspAnswerJson(w, "stapled", d.stapled);
    ocspAnswerJson(w, "queried", d.queried);
    text(w, "ocspResponder", d.ocspResponder);
    w.key("timings").beginObject();
    w.key("lookupMs").value(d.timings.lookupMs);
    w.key("connectMs").value(d.timings.connectMs);
    w.key("tunnelMs").value(d.timings.tunnelMs);
    w.key("dialogueMs").value(d.timings.dialogueMs);
    w.key("handshakeMs").value(d.timings.handshakeMs);
    w.key("ocspMs").value(d.timings.ocspMs);
    w.key("revocationMs").value(d.timings.revocationMs);
    w.key("totalMs").value(d.timings.totalMs);
    w.endObject();
    revocationJson(w, d.revocation);
    transparencyJson(w, d.transparency);
    text(w, "file", d.file);
    w.endObject();
}

void optionalBool(JsonWriter& w, std::string_view key, const std::optional<bool>& value) {
    w.key(key);
    if (value)
        w.value(*value);
    else
        w.value(nullptr);
}

void continuityJson(JsonWriter& w, const Continuity& c) {
    w.key("continuity").beginObject();
    w.key("found").value(c.found);
    w.key("renewed").value(c.renewed);
    optionalBool(w, "keyKept", c.keyKept);
    optionalBool(w, "issuerChanged", c.issuerChanged);
    textOrNull(w, "previousSha256", c.previousSha256);
    textOrNull(w, "previousNotAfter", c.previousNotAfter);
    textOrNull(w, "previousIssuer", c.previousIssuer);
    text(w, "summary", c.summary);
    w.endObject();
}

// The target's own fields, which a name checked at each address shares.
void targetFields(JsonWriter& w, const CheckResult& result) {
    // A target whose input failed to parse has an error, so host and port are null. continuity.cpp
    // skips such results.
    const bool named = result.input.error.empty();
    text(w, "target", result.input.text);
    textOrNull(w, "origin", result.input.origin);
    textOrNull(w, "id", result.input.id);
    w.key("host");
    if (named)
        writeText(w, result.input.target.host);
    else
        w.value(nullptr);
    w.key("port");
    if (named)
        w.value(result.input.target.port);
    else
        w.value(nullptr);
}

void errorField(JsonWriter& w, const CheckResult& result) {
    w.key("error");
    if (result.ok)
        w.value(nullptr);
    else
        writeText(w, result.error);
}

// Declared ahead because sweepJson and checkResultJson call each other.
void checkResultJson(JsonWriter& w, const CheckResult& result, bool withSchemaVersion);

// A name checked at each of its addresses: the summary, then each address's result.
void sweepJson(JsonWriter& w, const CheckResult& name, bool withSchemaVersion) {
    // The summary is computed once and feeds all the allAddresses fields.
    const SweepSummary summary = summariseSweep(name);
    w.beginObject();
    if (withSchemaVersion) w.key("schemaVersion").value(kJsonSchemaVersion);
    targetFields(w, name);
    w.key("ok").value(name.ok);
    errorField(w, name);
    w.key("allAddresses").beginObject();
    w.key("found").value(summary.found);
    w.key("checked").value(summary.checked);
    w.key("cap").value(kMaxAddressesChecked);
    // True only when all checked addresses served one chain, none failed, and at least one chain
    // was obtained. Two addresses with the same leaf and a third that failed give false.
    w.key("sameChain").value(summary.sameChain() && summary.failed.empty() && !summary.chains.empty());
    w.key("chains").beginArray();
    for (const ChainGroup& group : summary.chains) {
        w.beginObject();
        text(w, "leafSha256", group.leafSha256);
        texts(w, "addresses", group.addresses);
        w.endObject();
    }
    w.endArray();
    w.key("failed").beginArray();
    for (const auto& failure : summary.failed) {
        w.beginObject();
        text(w, "address", failure.first);
        text(w, "error", failure.second);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.key("addresses").beginArray();
    // Nested results omit schemaVersion; only the outermost object carries it. Each nested result
    // has its own "address".
    for (const CheckResult& check : name.addressChecks) checkResultJson(w, check, false);
    w.endArray();
    w.endObject();
}

void checkResultJson(JsonWriter& w, const CheckResult& result, bool withSchemaVersion) {
    if (result.swept) {
        sweepJson(w, result, withSchemaVersion);
        return;
    }
    w.beginObject();
    if (withSchemaVersion) w.key("schemaVersion").value(kJsonSchemaVersion);
    targetFields(w, result);
    // Null when the connection went to the name's own address.
    textOrNull(w, "address", result.address);
    w.key("ok").value(result.ok);
    errorField(w, result);
    w.key("hasChain").value(result.chain.hasChain);
    w.key("isTrusted").value(result.chain.isTrusted);
    w.key("certificates").beginArray();
    // Window records, fingerprints and facts are paired by index. When sha256 or the presented
    // chain is shorter, a certificate gets an empty fingerprint and no facts.
    const std::vector<ChainCertificate>& presented = result.diagnosis.chain.presented;
    static const std::string kNone;
    for (std::size_t i = 0; i < result.chain.certificates.size(); ++i)
        certificateJson(w, result.chain.certificates[i], i < result.sha256.size() ? result.sha256[i] : kNone,
                        i < presented.size() ? &presented[i].facts : nullptr);
    w.endArray();
    traceLines(w, result.trace);
    w.key("diagnosis");
    diagnosisJson(w, result.diagnosis);
    // The continuity object appears only when a comparison was made, that is with --previous.
    if (result.continuity) continuityJson(w, *result.continuity);
    w.endObject();
}

}  // namespace

// Appends to `out` without clearing it, so results can be collected into one string.
void appendCheckResultJson(std::string& out, const CheckResult& result, bool withSchemaVersion) {
    JsonWriter w(out);
    checkResultJson(w, result, withSchemaVersion);
}

// The document goes out in parts: the head up to the opening of the certificates array, one part
// per certificate, then the tail. piece is cleared before each part while w keeps writing into it,
// so each call of out receives only the text written since the previous call. Only one certificate
// is held at a time.
bool writeFileJson(const CertificateFile& file, bool withSchemaVersion,
                   const std::function<bool(const std::string&)>& out) {
    std::string piece;
    JsonWriter w(piece);
    w.beginObject();
    if (withSchemaVersion) w.key("schemaVersion").value(kJsonSchemaVersion);
    text(w, "file", file.path);
    w.key("ok").value(file.ok());
    textOrNull(w, "error", file.error);
    w.key("isTrusted");
    if (file.diagnosis)
        w.value(isTrusted(*file.diagnosis));
    else
        w.value(nullptr);
    w.key("certificates").beginArray();
    // The visitor returns what out returned, so a false from out stops the scan early.
    bool open = out(piece);
    forEachCertificate(file, [&](X509* cert) {
        const CertificateRecord record = certificateRecord(cert);
        const CertificateFacts facts = certificateFacts(cert);
        piece.clear();
        certificateJson(w, record.info, record.sha256, &facts);
        open = out(piece);
        return open;
    });
    piece.clear();
    w.endArray();
    w.key("diagnosis");
    if (file.diagnosis)
        diagnosisJson(w, *file.diagnosis);
    else
        w.value(nullptr);
    w.endObject();
    // After a failed out, the tail is not sent and the result is false.
    return open && out(piece);
}

std::string jsonDocumentStart() {
    // Opens the --json document: the schema version once, then the "results" array, which
    // PreviousResults::parse looks for.
    return "{\"schemaVersion\":" + std::to_string(kJsonSchemaVersion) + ",\"results\":[\n";
}

// Closes the results array and the document, ending with a line break.
std::string jsonDocumentEnd() { return "]}\n"; }
