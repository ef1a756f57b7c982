/*
 * Runs the plaintext dialogue that asks a server to start TLS, then copies its transcript, the
 * count of lines not kept and its elapsed time into the diagnosis before looking at the outcome.
 * The diagnosis is filled whether the upgrade succeeds or fails, so a refused upgrade still shows
 * what was said.
 */
#include "check/plaintext_upgrade.h"

#include <cerrno>

#include "check/check_failure.h"
#include "net/starttls/dialogue.h"
#include "velkor/debug_log.h"

std::optional<CheckFailure> upgradeToTls(StartTls protocol, int fd, const std::string& host,
                                         const netwait::WaitLimit& limit, std::chrono::milliseconds bound,
                                         CheckDiagnosis& diagnosis) {
    const std::string name = startTlsDisplayName(protocol);
    debugLog("SSLChecker: Starting the " + name + " dialogue...");
    starttls::Outcome outcome = starttls::runDialogue(protocol, fd, host, limit);
    diagnosis.dialogue.protocol = name;
    // Cleared first so that a repeated call replaces an earlier transcript instead of appending to
    // it.
    diagnosis.dialogue.lines.clear();
    for (starttls::TranscriptLine& line : outcome.transcript)
        diagnosis.dialogue.lines.push_back(DialogueLine{line.fromServer, std::move(line.text), line.atMs});
    diagnosis.dialogue.linesNotKept = outcome.linesNotKept;
    diagnosis.timings.dialogueMs = outcome.elapsedMs;
    if (outcome.upgraded) {
        debugLog("SSLChecker: The server agreed to start TLS");
        return std::nullopt;
    }
    std::string reason = outcome.failure;
    // A timeout prefixes the wait that ran out, and a cancel replaces the library's text entirely.
    if (outcome.systemError == ETIMEDOUT) reason = noAnswerWithin(bound) + " " + outcome.failure;
    if (outcome.systemError == ECANCELED) reason = "Cancelled";
    debugLog("SSLChecker: The " + name + " dialogue failed: " + reason);
    return CheckFailure{FailureStage::Protocol, reason};
}
