#pragma once

// --all-addresses: a name checked at each of its addresses, and what the
// checks say together: the same chain everywhere, or which addresses serve
// another one, and which failed.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "check_result.h"
#include "velkor/address_lookup.h"

/// Addresses that serve one and the same chain.
struct ChainGroup {
    std::string leafSha256;
    std::vector<std::string> addresses;
};

struct SweepSummary {
    std::size_t found = 0;    // addresses the name has
    std::size_t checked = 0;  // addresses checked (at most the cap)
    std::vector<ChainGroup> chains;                            // one per distinct chain, as first seen
    std::vector<std::pair<std::string, std::string>> failed;  // address and why

    bool sameChain() const { return chains.size() <= 1; }
};

/// The result that stands for `input`'s name once its lookup is done: failed
/// when the lookup failed, otherwise waiting for one check per address.
CheckResult startSweep(const TargetInput& input, const AddressLookup& lookup);

/// Sets the name's verdict once every address has its check: it succeeded
/// when every address did.
void finishSweep(CheckResult& name);

SweepSummary summariseSweep(const CheckResult& name);

/// "2 addresses, same chain at both" / "3 addresses, 2 different chains, 1 failed": one line.
std::string sweepSummaryLine(const SweepSummary& summary);

/// The summary as lines of text: the chains with their addresses, the failures.
std::string sweepSummaryText(const SweepSummary& summary);
