#pragma once

// The JSON output. Field names are the records' own (docs/json.md); every
// string is escaped with escapeForDisplay first, as the engine's are bytes
// from the peer.

#include <functional>
#include <string>

#include "check_result.h"
#include "file_mode.h"

/// Raised whenever a field changes meaning or goes away.
constexpr int kJsonSchemaVersion = 3;

/// One target as one line of compact JSON, without a line break, appended to
/// `out`: target, origin, host, port, ok, error, hasChain, isTrusted,
/// certificates (every field of the record under its own name, "sha256" and
/// the facts the pages leave out), trace, diagnosis; with schemaVersion first
/// when asked for.
void appendCheckResultJson(std::string& out, const CheckResult& result, bool withSchemaVersion);
/// One file, handed to `out` piece by piece as its certificates are read:
/// file, ok, error, certificates; with schemaVersion first when asked for.
/// False once `out` refused a piece.
bool writeFileJson(const CertificateFile& file, bool withSchemaVersion,
                   const std::function<bool(const std::string&)>& out);

/// The start and end of the --json document, between which the results go
/// separated by ",\n": written piece by piece, so a long run is never held whole.
std::string jsonDocumentStart();
std::string jsonDocumentEnd();
