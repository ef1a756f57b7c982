#pragma once

// velkor-cli's diagnosis of a server, to hold the window's Diagnosis page against.

#include <cstdio>
#include <regex>
#include <string>

/// A diagnosis without what differs from one check of the same server to the
/// next: the timings line, every step's milliseconds, the times a responder
/// stamps on each answer it makes, and the whole days left, which turn over
/// between two checks a second apart when the certificates were made on a
/// whole day's offset from now, as test certificates are, and so may the
/// share of the lifetime left.
inline std::string withoutTimings(const std::string& diagnosis) {
    std::string kept;
    std::size_t start = 0;
    while (start < diagnosis.size()) {
        std::size_t end = diagnosis.find('\n', start);
        if (end == std::string::npos) end = diagnosis.size();
        const std::string line = diagnosis.substr(start, end - start);
        static const std::regex milliseconds("[0-9]+ ms\\b");
        static const std::regex stamped("(issued|next update) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
        static const std::regex daysLeft("-?[0-9]+ days? left");
        static const std::regex shareLeft("[0-9.]+% of it left");
        if (line.rfind("Timings: ", 0) != 0) {
            std::string masked = std::regex_replace(line, milliseconds, "N ms");
            masked = std::regex_replace(masked, stamped, "$1 (time)");
            masked = std::regex_replace(masked, shareLeft, "N% of it left");
            kept += std::regex_replace(masked, daysLeft, "N days left") + "\n";
        }
        start = end + 1;
    }
    return kept;
}

/// Runs velkor-cli on `target` (the environment is the caller's) and returns
/// the diagnosis it prints, from its "Verdict: " line on; empty when it could
/// not be run or printed none. `printed` gets the whole output.
inline std::string velkorCliDiagnosis(const std::string& cliPath, const std::string& target, std::string& printed,
                                      int& status) {
    printed.clear();
    FILE* pipe = popen((cliPath + " --color=never " + target).c_str(), "r");
    if (!pipe) return {};
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
    status = pclose(pipe);
    const std::size_t verdict = printed.find("\nVerdict: ");
    if (verdict == std::string::npos) return {};
    std::string diagnosis = printed.substr(verdict + 1);
    while (diagnosis.size() > 1 && diagnosis.compare(diagnosis.size() - 2, 2, "\n\n") == 0) diagnosis.pop_back();
    return diagnosis;
}
