#include "json_output.h"

#include <cmath>

#include "address_sweep.h"
#include "certificate_record.h"
#include "velkor/address_lookup.h"
#include "velkor/display_text.h"
#include "velkor/text_utf8.h"

namespace {

// Strings hold the texts as every other output shows them: a peer's control
// and bidirectional characters escaped (docs/json.md), so that printing the
// document, or a value taken from it, to a terminal is safe.
Json text(const std::string& value) { return escapeForDisplay(value); }

Json texts(const std::vector<std::string>& values) {
    Json list = Json::array();
    for (const std::string& value : values) list.push_back(text(value));
    return list;
}

// Trace entries keep their own line breaks.
Json traceLines(const std::vector<std::string>& entries) {
    Json list = Json::array();
    for (const std::string& entry : entries) list.push_back(escapeForDisplay(entry, true));
    return list;
}

Json textOrNull(const std::string& value) { return value.empty() ? Json(nullptr) : text(value); }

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

Json alternativeNameJson(const AlternativeName& name) {
    return Json{{"kind", alternativeNameKind(name.kind)}, {"value", text(name.value)}};
}

// What the records of the pages do not say: every alternative name, the key, the signature.
void addFacts(Json& object, const CertificateFacts& facts) {
    Json names = Json::array();
    for (const AlternativeName& name : facts.alternativeNames) names.push_back(alternativeNameJson(name));
    object["alternativeNames"] = std::move(names);
    object["keyType"] = text(facts.keyType);
    object["keyCurve"] = text(facts.keyCurve);
    object["keyBits"] = facts.keyBits;
    object["signature"] = text(facts.signatureAlgorithm);
}

// A share in percent rounded down to a tenth, as the text shows it; null for none.
Json percentJson(const std::optional<double>& percent) {
    if (!percent) return nullptr;
    return std::floor(*percent * 10 + 1e-9) / 10;
}

Json chainCertificateJson(const ChainCertificate& cert) {
    Json object{{"subject", text(cert.subject)},
                {"issuer", text(cert.issuer)},
                {"sha256", text(cert.sha256)},
                {"sha1", text(cert.sha1)},
                {"spkiSha256", text(cert.spkiSha256)},
                {"notBefore", text(cert.notBefore)},
                {"notAfter", text(cert.notAfter)},
                {"lifetimeSeconds", cert.lifetimeSeconds},
                {"lifetimeDays", cert.lifetimeSeconds / 86400},
                {"lifetimeLeftPercent", percentJson(lifetimeLeftPercent(cert))},
                {"daysLeft", cert.daysLeft},
                {"expired", cert.expired},
                {"notYetValid", cert.notYetValid},
                {"selfSigned", cert.selfSigned},
                {"isCa", cert.isCa},
                {"presentedIndex", cert.presentedIndex},
                {"fetched", cert.fetched}};
    addFacts(object, cert.facts);
    return object;
}

Json chainCertificatesJson(const std::vector<ChainCertificate>& chain) {
    Json list = Json::array();
    for (const ChainCertificate& cert : chain) list.push_back(chainCertificateJson(cert));
    return list;
}

Json ocspAnswerJson(const OcspAnswer& answer) {
    return Json{{"present", answer.present},
                {"status", text(answer.status)},
                {"revocationTime", text(answer.revocationTime)},
                {"revocationReason", text(answer.revocationReason)},
                {"signerVerified", answer.signerVerified},
                {"problem", text(answer.problem)},
                {"thisUpdate", text(answer.thisUpdate)},
                {"nextUpdate", text(answer.nextUpdate)},
                {"clockSkewSeconds", answer.clockSkewSeconds}};
}

Json deltaJson(const DeltaCrlAnswer& delta) {
    if (delta.url.empty() && delta.problem.empty()) return nullptr;
    return Json{{"url", text(delta.url)},
                {"used", delta.used},
                {"listed", text(delta.listed)},
                {"crlNumber", text(delta.crlNumber)},
                {"thisUpdate", text(delta.thisUpdate)},
                {"nextUpdate", text(delta.nextUpdate)},
                {"clockSkewSeconds", delta.clockSkewSeconds},
                {"elapsedMs", delta.elapsedMs},
                {"cache", text(delta.cache)},
                {"problem", text(delta.problem)}};
}

Json revocationJson(const RevocationReport& report) {
    Json certificates = Json::array();
    for (const CertificateRevocation& cert : report.certificates) {
        Json answers = Json::array();
        for (const RevocationAnswer& a : cert.answers)
            answers.push_back(Json{{"source", text(a.source)},
                                   {"url", text(a.url)},
                                   {"status", text(a.status)},
                                   {"verified", a.verified},
                                   {"revocationTime", text(a.revocationTime)},
                                   {"revocationReason", text(a.revocationReason)},
                                   {"thisUpdate", text(a.thisUpdate)},
                                   {"nextUpdate", text(a.nextUpdate)},
                                   {"elapsedMs", a.elapsedMs},
                                   {"cache", text(a.cache)},
                                   {"problem", text(a.problem)},
                                   {"clockSkewSeconds", a.clockSkewSeconds},
                                   {"crlNumber", text(a.crlNumber)},
                                   {"delta", deltaJson(a.delta)}});
        certificates.push_back(Json{{"depth", cert.depth},
                                    {"subject", text(cert.subject)},
                                    {"serialNumber", text(cert.serialNumber)},
                                    {"status", text(cert.status)},
                                    {"notRequired", cert.notRequired},
                                    {"notRequiredReason", text(cert.notRequiredReason)},
                                    {"answers", answers}});
    }
    return Json{{"checked", report.checked},
                {"notAskedReason", text(report.notAskedReason)},
                {"certificates", certificates},
                {"mustStaple", report.mustStaple},
                {"mustStapleProblem", text(report.mustStapleProblem)}};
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

Json transparencyJson(const CertificateTransparency& t) {
    Json timestamps = Json::array();
    for (const SignedTimestamp& sct : t.timestamps)
        timestamps.push_back(Json{{"source", sctSourceKey(sct.source)},
                                  {"version", sct.version},
                                  {"logId", text(sct.logId)},
                                  {"logName", textOrNull(sct.logName)},
                                  {"logOperator", textOrNull(sct.logOperator)},
                                  {"logState", ctLogStateName(sct.logState)},
                                  {"logStateSince", textOrNull(sct.logStateSince)},
                                  {"timestampMs", sct.timestampMs},
                                  {"timestamp", text(sct.timestamp)},
                                  {"signatureAlgorithm", text(sct.signatureAlgorithm)},
                                  {"signature", sctSignatureKey(sct.signature)},
                                  {"problem", text(sct.problem)},
                                  {"counted", sct.notCounted.empty() && t.policy.evaluated},
                                  {"notCounted", text(sct.notCounted)}});
    const CtLogListUse& list = t.logList;
    const CtPolicyResult& policy = t.policy;
    return Json{{"checked", t.checked},
                {"requested", t.requested},
                {"timestamps", timestamps},
                {"problems", texts(t.problems)},
                {"logList",
                 {{"used", list.used},
                  {"source", textOrNull(list.source)},
                  {"obtained", textOrNull(list.obtained)},
                  {"version", textOrNull(list.version)},
                  {"published", textOrNull(list.published)},
                  {"ageSeconds", list.ageSeconds >= 0 ? Json(list.ageSeconds) : Json(nullptr)},
                  {"signature", textOrNull(list.signature)},
                  {"logs", list.logs},
                  {"problem", text(list.problem)}}},
                {"policy",
                 {{"evaluated", policy.evaluated},
                  {"met", policy.met},
                  {"text", text(policy.text)},
                  {"requiredLogs", policy.requiredLogs},
                  {"embeddedLogs", policy.embeddedLogs},
                  {"embeddedOperators", policy.embeddedOperators},
                  {"embeddedCurrentLog", policy.embeddedCurrentLog},
                  {"deliveredLogs", policy.deliveredLogs},
                  {"deliveredOperators", policy.deliveredOperators}}}};
}

Json pathJson(const std::vector<std::string>& subjects, const std::vector<std::string>& sha256) {
    Json path = Json::array();
    for (std::size_t i = 0; i < subjects.size(); ++i)
        path.push_back(Json{{"subject", text(subjects[i])}, {"sha256", text(i < sha256.size() ? sha256[i] : "")}});
    return path;
}

Json violationsJson(const std::vector<RuleViolation>& violations) {
    Json list = Json::array();
    for (const RuleViolation& v : violations)
        list.push_back(Json{{"id", text(v.rule)},
                            {"text", text(v.text)},
                            {"source", text(v.source)},
                            {"depth", v.depth},
                            {"subject", text(v.subject)},
                            {"found", text(v.found)}});
    return list;
}

Json profileAnswerJson(const ProfileAnswer& a) {
    Json refused = Json::array();
    for (const RefusedPath& path : a.refused)
        refused.push_back(Json{{"path", pathJson(path.subjects, path.sha256)}, {"reason", text(path.reason)}});
    return Json{{"judged", a.judged},
                {"trusted", a.trusted},
                {"reason", text(a.reason)},
                {"libraryCode", a.libraryCode},
                {"errorDepth", a.errorDepth},
                {"path", pathJson(a.pathSubjects, a.pathSha256)},
                {"otherPath", a.otherPath},
                {"rules", violationsJson(a.violations)},
                {"refused", refused},
                {"refusedNotKept", a.refusedNotKept},
                {"pathsTried", a.pathsTried},
                {"signatureChecks", a.signatureChecks},
                {"searchStopped", textOrNull(a.searchStopped)}};
}

Json judgementJson(const TrustJudgement& j) {
    // A check that obtained no chain judged none.
    if (!j.library.judged) return nullptr;
    return Json{{"profile", trustProfileName(j.selected)},
                {"at", textOrNull(j.at)},
                {"library", profileAnswerJson(j.library)},
                {"browser", profileAnswerJson(j.browser)},
                {"strict", profileAnswerJson(j.strict)},
                {"findings", violationsJson(j.findings)}};
}

Json routeJson(const ConnectionRoute& r) {
    Json attempts = Json::array();
    for (const AddressAttempt& a : r.attempts)
        attempts.push_back(Json{{"address", text(a.address)},
                                {"port", a.port},
                                {"connected", a.connected},
                                {"outcome", text(a.outcome)},
                                {"startedMs", a.startedMs}});
    return Json{{"lookedUp", textOrNull(r.lookedUp)},
                {"addresses", texts(r.addresses)},
                {"addressCount", r.addressCount},
                {"addressCap", r.addressCap},
                {"connectTo", textOrNull(r.connectTo)},
                {"attempts", attempts},
                {"usedAddress", textOrNull(r.usedAddress)},
                {"usedPort", r.usedPort},
                {"proxy", textOrNull(r.proxy)},
                {"proxySource", textOrNull(r.proxySource)},
                {"proxyAuthentication", r.proxyAuthentication},
                {"proxyAnswer", textOrNull(r.proxyAnswer)},
                {"noProxyEntry", textOrNull(r.noProxyEntry)}};
}

}  // namespace

Json certificateJson(const CertificateInfo& cert, const std::string& sha256, const CertificateFacts* facts) {
    Json object{{"subject", text(cert.subject)},
                {"issuer", text(cert.issuer)},
                {"serialNumber", text(cert.serialNumber)},
                {"validFrom", text(cert.validFrom)},
                {"validTo", text(cert.validTo)},
                {"remainingValidity", text(cert.remainingValidity)},
                {"signatureAlgorithm", text(cert.signatureAlgorithm)},
                {"publicKeyAlgorithm", text(cert.publicKeyAlgorithm)},
                {"publicKeyBits", cert.publicKeyBits},
                {"thumbprint", text(cert.thumbprint)},
                {"subjectAltNames", texts(cert.subjectAltNames)},
                {"ocspChecked", cert.ocspChecked},
                {"ocspStatus", text(cert.ocspStatus)},
                {"ocspResponderUrl", text(cert.ocspResponderUrl)},
                {"ocspResponseTime", text(cert.ocspResponseTime)},
                {"sha256", text(sha256)}};
    if (facts) addFacts(object, *facts);
    return object;
}

Json diagnosisJson(const CheckDiagnosis& d) {
    Json failure = nullptr;
    if (!d.succeeded()) failure = Json{{"stage", stageName(d.failure.stage)}, {"reason", text(d.failure.reason)}};
    Json dialogue = nullptr;
    if (!d.dialogue.protocol.empty()) {
        Json lines = Json::array();
        for (const DialogueLine& line : d.dialogue.lines)
            lines.push_back(Json{
                {"from", line.fromServer ? "server" : "client"}, {"text", text(line.text)}, {"atMs", line.atMs}});
        dialogue = Json{
            {"protocol", text(d.dialogue.protocol)}, {"lines", lines}, {"linesNotKept", d.dialogue.linesNotKept}};
    }
    Json fewestDays = nullptr;
    if (d.validity.fewestDaysLeft) fewestDays = *d.validity.fewestDaysLeft;
    return Json{
        {"verdict", text(diagnosisVerdict(d))},
        {"failure", failure},
        {"trust",
         {{"code", d.trust.code},
          {"text", text(d.trust.text)},
          {"errorDepth", d.trust.errorDepth},
          {"trusted", d.trust.trusted},
          {"trustedAfterFetch", d.trust.trustedAfterFetch},
          {"fetchedFrom", text(d.trust.fetchedFrom)},
          {"fetchFailure", text(d.trust.fetchFailure)}}},
        {"judgement", judgementJson(d.judgement)},
        {"hostName",
         {{"result", hostMatchName(d.hostName.result)},
          {"checkedName", text(d.hostName.checkedName)},
          {"isAddress", d.hostName.isAddress},
          {"matchedBy", d.hostName.result == HostMatch::Matches ? alternativeNameJson(d.hostName.matchedBy)
                                                                : Json(nullptr)},
          {"reason", text(d.hostName.reason)}}},
        {"validity",
         {{"leafExpired", d.validity.leafExpired},
          {"leafNotYetValid", d.validity.leafNotYetValid},
          {"anyExpired", d.validity.anyExpired},
          {"anyNotYetValid", d.validity.anyNotYetValid},
          {"fewestDaysLeft", fewestDays},
          {"fewestDaysSubject", text(d.validity.fewestDaysSubject)},
          {"unusedExpired", d.validity.unusedExpired},
          {"leafLifetimeLeftPercent", percentJson(d.validity.leafLifetimeLeftPercent)}}},
        {"chain",
         {{"presented", chainCertificatesJson(d.chain.presented)},
          {"built", chainCertificatesJson(d.chain.built)},
          {"missingIntermediate", d.chain.missingIntermediate},
          {"missingIssuerOf", text(d.chain.missingIssuerOf)},
          {"wrongOrder", d.chain.wrongOrder},
          {"unused", d.chain.unused},
          {"repeated", d.chain.repeated},
          {"rootSent", d.chain.rootSent}}},
        {"connection",
         {{"protocol", text(d.connection.protocol)},
          {"cipher", text(d.connection.cipher)},
          {"group", text(d.connection.group)},
          {"signatureAlgorithm", text(d.connection.signatureAlgorithm)},
          {"signatureScheme", text(d.connection.signatureScheme)},
          {"address", text(d.connection.address)},
          {"port", d.connection.port}}},
        {"clientCertificateRequired", d.clientCertificateRequired},
        {"route", routeJson(d.route)},
        {"dialogue", dialogue},
        {"staplingRequested", d.staplingRequested},
        {"stapled", ocspAnswerJson(d.stapled)},
        {"queried", ocspAnswerJson(d.queried)},
        {"ocspResponder", text(d.ocspResponder)},
        {"timings",
         {{"lookupMs", d.timings.lookupMs},
          {"connectMs", d.timings.connectMs},
          {"tunnelMs", d.timings.tunnelMs},
          {"dialogueMs", d.timings.dialogueMs},
          {"handshakeMs", d.timings.handshakeMs},
          {"ocspMs", d.timings.ocspMs},
          {"revocationMs", d.timings.revocationMs},
          {"totalMs", d.timings.totalMs}}},
        {"revocation", revocationJson(d.revocation)},
        {"transparency", transparencyJson(d.transparency)},
        {"file", text(d.file)}};
}

namespace {

Json optionalBool(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

Json continuityJson(const Continuity& c) {
    return Json{{"found", c.found},
                {"renewed", c.renewed},
                {"keyKept", optionalBool(c.keyKept)},
                {"issuerChanged", optionalBool(c.issuerChanged)},
                {"previousSha256", textOrNull(c.previousSha256)},
                {"previousNotAfter", textOrNull(c.previousNotAfter)},
                {"previousIssuer", textOrNull(c.previousIssuer)},
                {"summary", text(c.summary)}};
}

// A name checked at each of its addresses: the summary, then each address's result.
Json sweepJson(const CheckResult& name) {
    const bool named = name.input.error.empty();
    const SweepSummary summary = summariseSweep(name);
    Json chains = Json::array();
    for (const ChainGroup& group : summary.chains)
        chains.push_back(Json{{"leafSha256", text(group.leafSha256)}, {"addresses", texts(group.addresses)}});
    Json failed = Json::array();
    for (const auto& failure : summary.failed)
        failed.push_back(Json{{"address", text(failure.first)}, {"error", text(failure.second)}});
    Json checks = Json::array();
    for (const CheckResult& check : name.addressChecks) checks.push_back(checkResultJson(check));
    return Json{{"target", text(name.input.text)},
                {"origin", textOrNull(name.input.origin)},
                {"id", textOrNull(name.input.id)},
                {"host", named ? text(name.input.target.host) : Json(nullptr)},
                {"port", named ? Json(name.input.target.port) : Json(nullptr)},
                {"ok", name.ok},
                {"error", name.ok ? Json(nullptr) : text(name.error)},
                {"allAddresses",
                 {{"found", summary.found},
                  {"checked", summary.checked},
                  {"cap", kMaxAddressesChecked},
                  {"sameChain", summary.sameChain() && summary.failed.empty() && !summary.chains.empty()},
                  {"chains", chains},
                  {"failed", failed}}},
                {"addresses", checks}};
}

}  // namespace

Json checkResultJson(const CheckResult& result) {
    if (result.swept) return sweepJson(result);
    const bool named = result.input.error.empty();
    Json certificates = Json::array();
    const std::vector<ChainCertificate>& presented = result.diagnosis.chain.presented;
    for (std::size_t i = 0; i < result.chain.certificates.size(); ++i)
        certificates.push_back(certificateJson(result.chain.certificates[i],
                                               i < result.sha256.size() ? result.sha256[i] : std::string(),
                                               i < presented.size() ? &presented[i].facts : nullptr));
    Json json{{"target", text(result.input.text)},
              {"origin", textOrNull(result.input.origin)},
              {"id", textOrNull(result.input.id)},
              {"host", named ? text(result.input.target.host) : Json(nullptr)},
              {"port", named ? Json(result.input.target.port) : Json(nullptr)},
              {"address", textOrNull(result.address)},
              {"ok", result.ok},
              {"error", result.ok ? Json(nullptr) : text(result.error)},
              {"hasChain", result.chain.hasChain},
              {"isTrusted", result.chain.isTrusted},
              {"certificates", certificates},
              {"trace", traceLines(result.trace)},
              {"diagnosis", diagnosisJson(result.diagnosis)}};
    if (result.continuity) json["continuity"] = continuityJson(*result.continuity);
    return json;
}

bool writeFileJson(const CertificateFile& file, bool withSchemaVersion,
                   const std::function<bool(const std::string&)>& out) {
    Json head = Json::object();
    if (withSchemaVersion) head["schemaVersion"] = kJsonSchemaVersion;
    head["file"] = text(file.path);
    head["ok"] = file.ok();
    head["error"] = textOrNull(file.error);
    head["isTrusted"] = file.diagnosis ? Json(isTrusted(*file.diagnosis)) : Json(nullptr);
    head["certificates"] = Json::array();
    // The object up to its empty list, which the certificates then fill.
    std::string start = jsonText(head);
    start.resize(start.size() - 2);  // "]}"
    bool open = out(start);
    bool first = true;
    forEachCertificate(file, [&](X509* cert) {
        const CertificateRecord record = certificateRecord(cert);
        const CertificateFacts facts = certificateFacts(cert);
        open = out((first ? "" : ",") + jsonText(certificateJson(record.info, record.sha256, &facts)));
        first = false;
        return open;
    });
    const Json diagnosis = file.diagnosis ? diagnosisJson(*file.diagnosis) : Json(nullptr);
    return open && out("],\"diagnosis\":" + jsonText(diagnosis) + "}");
}

std::string jsonText(const Json& value) {
    // Strings were made valid above; replacing stays as a last guard.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string jsonDocumentStart() {
    return "{\"schemaVersion\":" + std::to_string(kJsonSchemaVersion) + ",\"results\":[\n";
}

std::string jsonDocumentEnd() { return "]}\n"; }
