// velkor-cli: the engine's check for scripts, monitoring and many hosts.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "certificate_record.h"
#include "check_result.h"
#include "continuity.h"
#include "file_mode.h"
#include "input_file.h"
#include "json_output.h"
#include "monitoring.h"
#include "open_files.h"
#include "options.h"
#include "os/console_io.h"
#include "os/socket_io.h"
#include "output_stream.h"
#include "runner.h"
#include "targets.h"
#include "text_output.h"
#include "velkor/ct_log_list.h"
#include "velkor/debug_log.h"
#include "velkor/display_text.h"
#include "velkor/ssl_checker.h"
#ifdef VELKOR_EXPORTER
#include "exporter.h"
#endif

namespace {

constexpr const char* kProgram = "velkor-cli";
constexpr int kAllSucceeded = 0;
constexpr int kSomethingFailed = 1;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;
// The published CT log list is about 100 KiB; a file many times that is something else.
constexpr std::size_t kMaxCtLogListFileBytes = 8u << 20;
// An earlier --json run over many targets may be large; one far larger is no result of ours.
constexpr std::size_t kMaxPreviousFileBytes = 256u << 20;

bool useColor(ColorMode mode) {
    if (mode != ColorMode::Auto) return mode == ColorMode::Always;
    const char* noColor = std::getenv("NO_COLOR");
    return os::isTerminal(kStandardOutput) && (!noColor || !*noColor);
}

// Writes results in the chosen format, whatever they are results of.
class ResultWriter {
public:
    ResultWriter(Console& console, const Options& options, bool labelPem)
        : m_console(console), m_format(options.format), m_labelPem(labelPem) {
        m_style.color = useColor(options.color);
        m_style.trace = options.trace;
    }

    bool begin() { return m_format != OutputFormat::Json || m_console.out(jsonDocumentStart()); }
    bool end() { return m_format != OutputFormat::Json || m_console.out((m_written ? "\n" : "") + jsonDocumentEnd()); }

    // False once standard output has gone.
    bool write(const std::string& text, const CheckResult& result, const std::string& pem, const std::string& label,
               const std::string& failure) {
        // Outside the text output a failure also goes to standard error, for the person watching.
        if (!failure.empty() && m_format != OutputFormat::Text) m_console.err(failure);
        std::string json;
        switch (m_format) {
        case OutputFormat::Text: return m_console.out(text);
        case OutputFormat::Json:
            json = m_written++ ? ",\n" : "";
            appendCheckResultJson(json, result, false);
            return m_console.out(json);
        case OutputFormat::JsonLines:
            appendCheckResultJson(json, result, true);
            json += '\n';
            return m_console.out(json);
        case OutputFormat::Pem:
            if (pem.empty()) return true;
            return m_console.out((m_labelPem ? "# " + label + "\n" : std::string()) + pem);
        }
        return true;
    }

    // One certificate file, written in pieces as its certificates are read,
    // so that a bundle of any size is never held formatted. False once
    // standard output has gone.
    bool writeFile(const CertificateFile& file) {
        const std::string name = displayText(file.path);
        if (!file.ok() && m_format != OutputFormat::Text) m_console.err(name + ": " + file.error);
        std::string buffer;
        const auto out = [&](const std::string& piece) {
            buffer += piece;
            if (buffer.size() < kOutputChunk) return true;
            const bool written = m_console.out(buffer);
            buffer.clear();
            return written;
        };
        bool open = true;
        switch (m_format) {
        case OutputFormat::Text: open = writeFileText(file, m_style, out); break;
        case OutputFormat::Json: open = out(m_written++ ? ",\n" : "") && writeFileJson(file, false, out); break;
        case OutputFormat::JsonLines: open = writeFileJson(file, true, out) && out("\n"); break;
        case OutputFormat::Pem:
            open = out(m_labelPem && file.count > 0 ? "# " + name + "\n" : std::string());
            forEachCertificate(file, [&](X509* cert) {
                open = open && out(pemText(cert));
                return open;
            });
            break;
        }
        return open && (buffer.empty() || m_console.out(buffer));
    }

    const TextStyle& style() const { return m_style; }

private:
    // Output goes out in pieces of about this size: few writes, little held.
    static constexpr std::size_t kOutputChunk = 64 * 1024;

    Console& m_console;
    OutputFormat m_format;
    bool m_labelPem;
    TextStyle m_style;
    std::size_t m_written = 0;
};

int runFiles(Console& console, const Options& options) {
    ResultWriter writer(console, options, options.certificateFiles.size() > 1);
    bool failed = false;
    bool open = writer.begin();
    // What was written stays a whole document, whatever ends the run.
    struct DocumentEnd {
        ResultWriter& writer;
        bool& open;
        ~DocumentEnd() {
            try {
                if (open) writer.end();
            } catch (...) {
                // Nothing more can be written.
            }
        }
    } documentEnd{writer, open};
    for (const std::string& path : options.certificateFiles) {
        if (!open) break;
        // PEM output is the certificates alone: no chain to judge.
        const CertificateFile file =
            readCertificateFile(path, options.format != OutputFormat::Pem, options.host, options.trust);
        failed = failed || !file.ok();
        open = writer.writeFile(file);
    }
    return failed ? kSomethingFailed : kAllSucceeded;
}

// The whole of a file the user named, at most `cap` bytes; throws saying what went wrong.
std::string readNamedFile(const std::string& path, std::size_t cap, const char* what) {
    InputFile input(path);
    std::string bytes;
    bool complete = false;
    if (!input.error().empty() || !input.read(bytes, cap + 1, complete))
        throw std::runtime_error(std::string(what) + " " + displayText(path) + ": " + input.error());
    if (bytes.size() > cap)
        throw std::runtime_error(std::string(what) + " " + displayText(path) + " is larger than " +
                                 std::to_string(cap >> 10) + " KiB");
    return bytes;
}

// The CT log list the checks judge SCTs against. A list the user's own files
// name must be usable; a download that fails leaves the checks without one,
// and each result says why.
LoadedCtLogList ctLogListFor(Console& console, const Options& options) {
    if (options.ctLogList.empty()) return {};
    // A signature or a key is a few KiB at most.
    constexpr std::size_t kSmallFileCap = 64 * 1024;
    CtLogListRequest request;
    if (isDownloadUrl(options.ctLogList)) {
        request.url = options.ctLogList;
    } else {
        request.fileName = displayText(options.ctLogList);
        request.fileBytes = readNamedFile(options.ctLogList, kMaxCtLogListFileBytes, "the CT log list");
    }
    if (!options.ctLogListKey.empty()) {
        request.keyName = displayText(options.ctLogListKey);
        request.keyPem = readNamedFile(options.ctLogListKey, kSmallFileCap, "the CT log list's key");
    }
    if (isDownloadUrl(options.ctLogListSignature)) {
        request.signatureUrl = options.ctLogListSignature;
    } else if (!options.ctLogListSignature.empty()) {
        request.signatureName = displayText(options.ctLogListSignature);
        request.signatureBytes = readNamedFile(options.ctLogListSignature, kSmallFileCap, "the CT log list's signature");
    }
    if (options.revocation.diskCache) request.cacheDirectory = SSLChecker::defaultCacheDirectory();
    if (options.timeout) request.timeout = *options.timeout;
    request.proxy = options.proxy;
    LoadedCtLogList loaded = loadCtLogList(request);
    if (!loaded.problem.empty() && !request.fileName.empty()) throw std::runtime_error(escapeForDisplay(loaded.problem));
    if (!loaded.problem.empty()) console.err(std::string(kProgram) + ": " + escapeForDisplay(loaded.problem));
    if (!loaded.warning.empty()) console.err(std::string(kProgram) + ": " + escapeForDisplay(loaded.warning));
    return loaded;
}

// With --previous: what each check's server certificate is to the earlier one.
void compareWithPrevious(const PreviousResults& previous, CheckResult& result) {
    for (CheckResult& check : result.addressChecks) compareWithPrevious(previous, check);
    if (result.swept || !result.ok) return;
    const RecordedLeaf current = recordedLeaf(result.diagnosis);
    if (current.sha256.empty()) return;
    result.continuity = compareLeaves(
        previous.find(escapeForDisplay(result.input.target.host), result.input.target.port, escapeForDisplay(result.address)),
        current);
}

int runTargets(Console& console, const Options& options) {
    const bool monitoring = options.monitoring.enabled();
    // Read before any check, so that a file that cannot be used stops the run at once.
    const LoadedCtLogList ctLogs = ctLogListFor(console, options);
    std::optional<PreviousResults> previous;
    if (!options.previous.empty()) {
        try {
            previous = PreviousResults::parse(readNamedFile(options.previous, kMaxPreviousFileBytes, "the earlier result"));
        } catch (const PreviousResultsError& e) {
            throw std::runtime_error("the earlier result " + displayText(options.previous) + ": " + e.what());
        }
    }
    std::mutex problemsMutex;
    std::vector<std::string> problems;
    auto reader = std::make_unique<TargetReader>(options.targets, options.inputFiles, options.port,
                                                 [&](const std::string& problem) {
                                                     console.err(std::string(kProgram) + ": " + problem);
                                                     std::lock_guard<std::mutex> lock(problemsMutex);
                                                     problems.push_back(problem);
                                                 });
    if (options.shard) reader->setShard(*options.shard);

    ResultWriter writer(console, options, options.targets.size() + options.inputFiles.size() > 1 ||
                                              !options.inputFiles.empty());
    MonitoringReport report(options.monitoring);
    bool failed = false;
    const auto emitOne = [&](const CheckResult& result) {
        failed = failed || !result.ok;
        if (monitoring) {
            report.add(assess(result, options.monitoring));
            return true;
        }
        std::string pem;
        if (options.format == OutputFormat::Pem) {
            for (const X509Handle& cert : result.handles) pem += pemText(cert.get());
            // Each address's chain, labelled with its address.
            for (const CheckResult& check : result.addressChecks) {
                if (check.handles.empty()) continue;
                pem += "# " + check.label() + "\n";
                for (const X509Handle& cert : check.handles) pem += pemText(cert.get());
            }
        }
        const std::string failure = result.ok ? "" : result.displayName() + ": " + escapeForDisplay(result.error);
        return writer.write(options.format == OutputFormat::Text ? checkResultText(result, writer.style()) : "",
                            result, pem, result.label(), failure);
    };
    const auto emit = [&](CheckResult&& result) {
        try {
            if (previous) compareWithPrevious(*previous, result);
            return emitOne(result);
        } catch (const std::bad_alloc&) {
            // Too little memory left to show the whole result: the check fails
            // with that reason, and the batch goes on.
            CheckResult outOfMemory;
            outOfMemory.input = std::move(result.input);
            result = CheckResult{};
            outOfMemory.error = "Out of memory";
            outOfMemory.diagnosis.failure = CheckFailure{FailureStage::Internal, outOfMemory.error};
            return emitOne(outOfMemory);
        }
    };

    // On a terminal, with more than one target, say how far the run is.
    ProgressSink progress;
    if (os::isTerminal(kStandardError) && !options.verbose)
        progress = [&console](std::size_t handed, std::size_t known, bool allKnown) {
            if (known < 2 && allKnown) return;
            if (handed == known && allKnown)
                console.clearProgress();
            else
                console.progress(std::string(kProgram) + ": " + std::to_string(handed) + " of " +
                                 std::to_string(known) + (allKnown ? "" : "+") + " checked");
        };

    RunSettings settings;
    settings.jobs = options.jobs;
    if (options.jobs > 1) {
        const JobsAllowed allowed = jobsWithinOpenFileLimit(options.jobs);
        if (allowed.jobs < options.jobs)
            console.err(std::string(kProgram) + ": -j " + std::to_string(options.jobs) + " lowered to " +
                        std::to_string(allowed.jobs) + ": the process may open only " +
                        std::to_string(allowed.limit) + " files at once (ulimit -n)");
        settings.jobs = allowed.jobs;
    }
    settings.check.timeout = options.timeout;
    settings.check.proxy = options.proxy;
    if (!options.connectTo.empty()) settings.check.connectTo = ConnectTo{options.connectTo, options.connectPort};
    settings.allAddresses = options.allAddresses;
    settings.check.startTls = options.startTls;
    settings.check.revocation = options.revocation;
    settings.check.ctLogs = ctLogs.list;
    settings.check.ctLogsProblem = ctLogs.problem;
    settings.check.trust = options.trust;
    settings.completionOrder = options.format == OutputFormat::JsonLines;
    settings.fewerJobs = [&console](int jobs, int error) {
        console.err(std::string(kProgram) + ": running " + std::to_string(jobs) + (jobs == 1 ? " check" : " checks") +
                    " at once: the system would not start more threads (" + systemErrorText(error) + ")");
    };

    // The trust anchors load once, before any other thread starts: the load is
    // most of a local check's work, and it runs faster in a process of one thread.
    SSLChecker::preloadTrustAnchors();
    const bool begun = writer.begin();
    try {
        if (begun) runChecks(std::move(reader), settings, emit, progress);
    } catch (...) {
        // What was written stays a whole document.
        console.clearProgress();
        if (begun) writer.end();
        throw;
    }
    console.clearProgress();
    if (begun) writer.end();

    std::lock_guard<std::mutex> lock(problemsMutex);
    if (monitoring) {
        for (const std::string& problem : problems) report.addProblem(problem);
        console.out(report.text());
        return static_cast<int>(report.state());
    }
    return failed || !problems.empty() ? kSomethingFailed : kAllSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`velkor-cli ... | head`) ends the output, not the program.
    os::ignoreBrokenPipe();

    // The help and the version are written whole by the console, which keeps
    // the error of a write that failed.
    std::ostringstream shown;
    // Paths and names as UTF-8, whatever the system's code page.
    std::vector<std::string> arguments = os::commandLineArguments(argc, argv);
    std::vector<char*> argumentPointers;
    for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);
    const CommandLine commandLine =
        parseCommandLine(static_cast<int>(arguments.size()), argumentPointers.data(), shown, std::cerr);
    if (!commandLine.options) {
        Console helpConsole;
        // The help or the version that could not be written is no success either.
        if (!shown.str().empty() && !helpConsole.out(shown.str())) {
            const int error = helpConsole.outError();
            if (error != EPIPE) std::cerr << kProgram << ": cannot write the output: " << systemErrorText(error) << "\n";
            return kSomethingFailed;
        }
        return commandLine.exitCode;
    }
    Options options = *commandLine.options;

    static Console console;
    if (options.verbose)
        setDebugLogSink([](const std::string& line) {
            const std::string& target = currentCheckName();
            console.err(target.empty() ? line : target + ": " + line);
        });

    if (options.serve) {
#ifdef VELKOR_EXPORTER
        return runExporter(console, options);
#else
        console.err(std::string(kProgram) + ": --serve is available only in the Linux build");
        return kUsageErrorExit;
#endif
    }

    const int failed = options.monitoring.enabled() ? static_cast<int>(PluginState::Unknown) : kSomethingFailed;
    int status = failed;
    // Anchors that cannot be read would judge every chain against nothing: the run stops before it begins.
    if (!options.caFile.empty()) {
        std::string problem;
        const std::string bytes = readTrustAnchorsFile(options.caFile, problem);
        if (problem.empty()) options.trust.anchors = trustAnchorsFrom(bytes, problem);
        if (!options.trust.anchors) {
            const std::string why = "--ca-file " + displayText(options.caFile) + ": " + problem;
            console.err(std::string(kProgram) + ": " + why);
            if (options.monitoring.enabled()) {
                MonitoringReport report(options.monitoring);
                report.addProblem(why);
                console.out(report.text());
            }
            return failed;
        }
    }
    try {
        status = options.certificateFiles.empty() ? runTargets(console, options) : runFiles(console, options);
    } catch (const std::exception& e) {
        // The library names running out of memory "std::bad_alloc": the cause in words.
        const std::string cause = dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
        console.err(std::string(kProgram) + ": " + cause);
        if (options.monitoring.enabled()) {
            MonitoringReport report(options.monitoring);
            report.addProblem("internal error: " + cause);
            console.out(report.text());
        }
    }
    // Output that could not be written ended the run: it did not do its job.
    if (const int error = console.outError()) {
        // A reader that has gone (`| head`) knows; anything else is said once.
        if (error != EPIPE) console.err(std::string(kProgram) + ": cannot write the output: " + systemErrorText(error));
        return failed;
    }
    return status;
}
