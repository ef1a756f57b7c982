#pragma once

// A server that starts TLS on request: its plaintext dialogue, run once the
// TCP stream to it is ready, told to the diagnosis.

#include <chrono>
#include <optional>
#include <string>

#include "net/network_wait.h"
#include "velkor/check_diagnosis.h"
#include "velkor/starttls_protocol.h"

/// Runs the dialogue of `protocol` on the connected socket `fd`, addressing
/// the server as `host`, and puts its transcript and time into `diagnosis`.
/// Returns the failure (stage Protocol) when TLS cannot start; `bound` names
/// the wait limit that ran out, if it does.
std::optional<CheckFailure> upgradeToTls(StartTls protocol, int fd, const std::string& host,
                                         const netwait::WaitLimit& limit, std::chrono::milliseconds bound,
                                         CheckDiagnosis& diagnosis);
