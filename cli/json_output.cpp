#include "json_output.h"

#include "certificate_record.h"
#include "velkor/display_text.h"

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

Json chainCertificateJson(const ChainCertificate& cert) {
    return Json{{"subject", text(cert.subject)},
                {"issuer", text(cert.issuer)},
                {"sha256", text(cert.sha256)},
                {"sha1", text(cert.sha1)},
                {"notAfter", text(cert.notAfter)},
                {"daysLeft", cert.daysLeft},
                {"expired", cert.expired},
                {"notYetValid", cert.notYetValid},
                {"selfSigned", cert.selfSigned},
                {"isCa", cert.isCa},
                {"presentedIndex", cert.presentedIndex},
                {"fetched", cert.fetched}};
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
                {"problem", text(answer.problem)}};
}

}  // namespace

Json certificateJson(const CertificateInfo& cert, const std::string& sha256) {
    return Json{{"subject", text(cert.subject)},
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
}

Json diagnosisJson(const CheckDiagnosis& d) {
    Json failure = nullptr;
    if (!d.succeeded()) failure = Json{{"stage", stageName(d.failure.stage)}, {"reason", text(d.failure.reason)}};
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
        {"hostName",
         {{"result", hostMatchName(d.hostName.result)},
          {"checkedName", text(d.hostName.checkedName)},
          {"isAddress", d.hostName.isAddress}}},
        {"validity",
         {{"leafExpired", d.validity.leafExpired},
          {"leafNotYetValid", d.validity.leafNotYetValid},
          {"anyExpired", d.validity.anyExpired},
          {"anyNotYetValid", d.validity.anyNotYetValid},
          {"fewestDaysLeft", fewestDays},
          {"fewestDaysSubject", text(d.validity.fewestDaysSubject)}}},
        {"chain",
         {{"presented", chainCertificatesJson(d.chain.presented)},
          {"built", chainCertificatesJson(d.chain.built)},
          {"missingIntermediate", d.chain.missingIntermediate},
          {"missingIssuerOf", text(d.chain.missingIssuerOf)},
          {"wrongOrder", d.chain.wrongOrder},
          {"unused", d.chain.unused},
          {"rootSent", d.chain.rootSent}}},
        {"connection",
         {{"protocol", text(d.connection.protocol)},
          {"cipher", text(d.connection.cipher)},
          {"group", text(d.connection.group)},
          {"signatureAlgorithm", text(d.connection.signatureAlgorithm)},
          {"address", text(d.connection.address)},
          {"port", d.connection.port}}},
        {"clientCertificateRequired", d.clientCertificateRequired},
        {"staplingRequested", d.staplingRequested},
        {"stapled", ocspAnswerJson(d.stapled)},
        {"queried", ocspAnswerJson(d.queried)},
        {"ocspResponder", text(d.ocspResponder)},
        {"timings",
         {{"lookupMs", d.timings.lookupMs},
          {"connectMs", d.timings.connectMs},
          {"handshakeMs", d.timings.handshakeMs},
          {"ocspMs", d.timings.ocspMs},
          {"totalMs", d.timings.totalMs}}}};
}

Json checkResultJson(const CheckResult& result) {
    const bool named = result.input.error.empty();
    Json certificates = Json::array();
    for (std::size_t i = 0; i < result.chain.certificates.size(); ++i)
        certificates.push_back(certificateJson(result.chain.certificates[i],
                                               i < result.sha256.size() ? result.sha256[i] : std::string()));
    return Json{{"target", text(result.input.text)},
                {"origin", textOrNull(result.input.origin)},
                {"host", named ? text(result.input.target.host) : Json(nullptr)},
                {"port", named ? Json(result.input.target.port) : Json(nullptr)},
                {"ok", result.ok},
                {"error", result.ok ? Json(nullptr) : text(result.error)},
                {"hasChain", result.chain.hasChain},
                {"isTrusted", result.chain.isTrusted},
                {"certificates", certificates},
                {"trace", traceLines(result.trace)},
                {"diagnosis", diagnosisJson(result.diagnosis)}};
}

bool writeFileJson(const CertificateFile& file, bool withSchemaVersion,
                   const std::function<bool(const std::string&)>& out) {
    Json head = Json::object();
    if (withSchemaVersion) head["schemaVersion"] = kJsonSchemaVersion;
    head["file"] = text(file.path);
    head["ok"] = file.ok();
    head["error"] = textOrNull(file.error);
    head["certificates"] = Json::array();
    // The object up to its empty list, which the certificates then fill.
    std::string start = jsonText(head);
    start.resize(start.size() - 2);  // "]}"
    bool open = out(start);
    bool first = true;
    forEachCertificate(file, [&](X509* cert) {
        const CertificateRecord record = certificateRecord(cert);
        open = out((first ? "" : ",") + jsonText(certificateJson(record.info, record.sha256)));
        first = false;
        return open;
    });
    return open && out("]}");
}

std::string jsonText(const Json& value) {
    // Strings were made valid above; replacing stays as a last guard.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string jsonDocumentStart() {
    return "{\"schemaVersion\":" + std::to_string(kJsonSchemaVersion) + ",\"results\":[\n";
}

std::string jsonDocumentEnd() { return "]}\n"; }
