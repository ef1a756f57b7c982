/*
 * Resolves a host and port to a list of distinct numeric addresses within a timeout, honouring a
 * cancellation flag. Bad input, a timeout, a cancellation and any resolver error are each reported
 * as a CheckFailure at the input or name-lookup stage. Input is checked first, then a single
 * deadline-bound resolution runs through netwait. A last pass counts every distinct address but
 * keeps only as many as the lookup's cap.
 */
#include "velkor/address_lookup.h"

#include <cerrno>
#include <set>

#include <netdb.h>

#include <openssl/err.h>

#include "check/check_failure.h"
#include "net/network_wait.h"

AddressLookup lookUpAddresses(const std::string& host, int port, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancelled) {
    AddressLookup lookup;
    std::string name = host;
    // A bracketed IPv6 literal such as "[::1]" becomes "::1"; "[]" is too short to strip and stays
    // as it is.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // A name holding a NUL byte, or a port outside 1 to 65535, is refused before any lookup is
    // tried.
    if (name.find('\0') != std::string::npos || port < 1 || port > 65535) {
        lookup.failure = CheckFailure{FailureStage::Input, "Not a host and port that can be looked up"};
        return lookup;
    }
    const netwait::WaitLimit limit{netwait::deadlineAfter(timeout), cancelled};
    std::vector<netwait::ResolvedAddress> resolved;
    int lookupError = 0;
    const int error = netwait::resolveWithin(name, std::to_string(port), limit, resolved, &lookupError);
    // The resolver's outcome is already held in error and lookupError, so queued library errors
    // are dropped here.
    ERR_clear_error();  // the failure is told below; it must not reach a later check's lines
    if (error == ETIMEDOUT) {
        lookup.failure = CheckFailure{FailureStage::NameLookup, noAnswerWithin(timeout)};
        return lookup;
    }
    if (error == ECANCELED) {
        lookup.failure = CheckFailure{FailureStage::NameLookup, "Cancelled"};
        return lookup;
    }
    if (error != 0) {
        // An empty name is still looked up and is named as the local machine in the message.
        const std::string shown = name.empty() ? "(the local machine)" : name;
        // A name the resolver does not know gets a short "not found" text; every other resolver
        // error adds its own explanation.
        lookup.failure = CheckFailure{FailureStage::NameLookup,
                                      lookupError == EAI_NONAME || lookupError == EAI_NODATA
                                          ? "Name not found: " + shown
                                          : "Name lookup failed for " + shown + ": " +
                                                netwait::lookupErrorText(lookupError, error)};
        return lookup;
    }
    // One entry per address: a resolver may give one address for each socket type.
    std::set<std::string> seen;
    for (const netwait::ResolvedAddress& address : resolved) {
        std::string text = netwait::numericAddress(address);
        // Addresses that cannot be turned into text, and repeats of ones already seen, are
        // skipped.
        if (text.empty() || !seen.insert(text).second) continue;
        ++lookup.found;
        // found counts every distinct address while addresses keeps at most cap of them; e.g. 5
        // distinct addresses with a cap of 3 give found 5 and three kept.
        if (lookup.addresses.size() < lookup.cap) lookup.addresses.push_back(std::move(text));
    }
    return lookup;
}
