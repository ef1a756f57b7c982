/*
 * Builds and judges the result for a name checked at each of its addresses. startSweep makes the
 * parent result with one empty child per address. The caller runs and fills those children, then
 * finishSweep sets the parent's verdict. summariseSweep groups the children by the chain they
 * served, and the two text functions render that summary.
 */
#include "address_sweep.h"

namespace {

// plural(1, "address", "addresses") gives "1 address"; a count of 3 gives "3 addresses".
std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// {"a", "b"} gives "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace

CheckResult startSweep(const TargetInput& input, const AddressLookup& lookup) {
    CheckResult name;
    name.input = input;
    name.swept = true;
    name.addressesFound = lookup.found;
    // On a lookup failure the error is set, and children are still made for whatever addresses the
    // lookup holds.
    if (!lookup.succeeded()) {
        name.error = lookup.failure.reason;
        name.diagnosis.failure = lookup.failure;
    }
    name.addressChecks.resize(lookup.addresses.size());
    for (std::size_t i = 0; i < lookup.addresses.size(); ++i) {
        name.addressChecks[i].input = input;
        name.addressChecks[i].address = lookup.addresses[i];
    }
    return name;
}

void finishSweep(CheckResult& name) {
    // An error already set, by a failed lookup, keeps the verdict as it is.
    if (!name.error.empty()) return;
    std::size_t failed = 0;
    for (const CheckResult& check : name.addressChecks) failed += check.ok ? 0 : 1;
    // A name with no addresses is not ok, even though its error stays empty. With 1 of 3 failing,
    // the error is "1 of 3 addresses failed".
    name.ok = failed == 0 && !name.addressChecks.empty();
    if (failed > 0)
        name.error = std::to_string(failed) + " of " + plural(name.addressChecks.size(), "address", "addresses") +
                     " failed";
    if (!name.ok) name.diagnosis.failure = CheckFailure{FailureStage::Connect, name.error};
}

SweepSummary summariseSweep(const CheckResult& name) {
    SweepSummary summary;
    summary.found = name.addressesFound;
    summary.checked = name.addressChecks.size();
    std::vector<std::vector<std::string>> chains;  // the SHA-256 list of each group's chain
    for (const CheckResult& check : name.addressChecks) {
        if (!check.ok) {
            summary.failed.emplace_back(check.address, check.error);
            continue;
        }
        // Groups are matched on the whole SHA-256 list, not on the leaf alone, by a linear search.
        // Groups keep the order of first appearance.
        std::size_t group = 0;
        while (group < chains.size() && chains[group] != check.sha256) ++group;
        if (group == chains.size()) {
            chains.push_back(check.sha256);
            // The leaf hash is the list's first entry; an empty list gives an empty leaf hash.
            summary.chains.push_back({check.sha256.empty() ? std::string() : check.sha256.front(), {}});
        }
        summary.chains[group].addresses.push_back(check.address);
    }
    return summary;
}

std::string sweepSummaryLine(const SweepSummary& summary) {
    std::string line = plural(summary.found, "address", "addresses");
    if (summary.checked < summary.found)
        line += " (" + std::to_string(summary.checked) + " checked, at most " + std::to_string(kMaxAddressesChecked) +
                " are)";
    // "Served" counts the addresses that answered, that is, checked minus failed.
    const std::size_t served = summary.checked - summary.failed.size();
    // Example with 2 checked, both answering with one chain: ", same chain at all 2 that
    // answered". With only one answering: ", one chain".
    if (summary.chains.size() == 1)
        line += served == 1 ? ", one chain" : ", same chain at all " + std::to_string(served) + " that answered";
    else if (summary.chains.size() > 1)
        line += ", " + std::to_string(summary.chains.size()) + " different chains";
    if (!summary.failed.empty()) line += ", " + std::to_string(summary.failed.size()) + " failed";
    return line;
}

std::string sweepSummaryText(const SweepSummary& summary) {
    std::string text = "Addresses: " + sweepSummaryLine(summary) + "\n";
    const bool differ = summary.chains.size() > 1;
    // The label names each chain only when there is more than one to tell apart.
    for (const ChainGroup& group : summary.chains)
        text += std::string(differ ? "  chain with leaf SHA-256 " : "  leaf SHA-256 ") + group.leafSha256 + ": " +
                joined(group.addresses) + "\n";
    for (const auto& failure : summary.failed) text += "  failed: " + failure.first + ": " + failure.second + "\n";
    return text;
}
