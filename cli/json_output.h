#pragma once

// The JSON output. Field names are the records' own (docs/json.md); every
// string is escaped with escapeForDisplay first, as the engine's are bytes
// from the peer.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "check_result.h"
#include "file_mode.h"
#include "velkor/certificate_facts.h"
#include "velkor/certificate_info.h"
#include "velkor/check_diagnosis.h"

using Json = nlohmann::ordered_json;

/// Raised whenever a field changes meaning or goes away.
constexpr int kJsonSchemaVersion = 3;

/// Every field of the record under its own name, plus "sha256" and, when
/// given, the facts the pages leave out.
Json certificateJson(const CertificateInfo& cert, const std::string& sha256, const CertificateFacts* facts = nullptr);
Json diagnosisJson(const CheckDiagnosis& diagnosis);
/// One target: target, origin, host, port, ok, error, hasChain, isTrusted,
/// certificates, trace, diagnosis.
Json checkResultJson(const CheckResult& result);
/// One file, handed to `out` piece by piece as its certificates are read:
/// file, ok, error, certificates; with schemaVersion first when asked for.
/// False once `out` refused a piece.
bool writeFileJson(const CertificateFile& file, bool withSchemaVersion,
                   const std::function<bool(const std::string&)>& out);

/// Compact text of one value, without a line break.
std::string jsonText(const Json& value);

/// The start and end of the --json document, between which the results go
/// separated by ",\n": written piece by piece, so a long run is never held whole.
std::string jsonDocumentStart();
std::string jsonDocumentEnd();
