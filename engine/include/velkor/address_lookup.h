#pragma once

// Looking a server's name up once, to check each of its addresses in turn.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "velkor/check_diagnosis.h"

/// Most addresses of one name that are checked one by one: a name with
/// thousands of addresses must not mean thousands of checks.
constexpr std::size_t kMaxAddressesChecked = 64;

struct AddressLookup {
    std::vector<std::string> addresses;  // in digits, in the resolver's order; at most the cap
    std::size_t found = 0;               // how many the lookup gave
    std::size_t cap = kMaxAddressesChecked;
    CheckFailure failure;                // stage NameLookup (or Input) when the lookup failed

    bool succeeded() const { return failure.stage == FailureStage::None; }
};

/// Looks `host` up as a check would (an address is its own only address),
/// within `timeout`; a set `cancelled` ends the wait early.
AddressLookup lookUpAddresses(const std::string& host, int port, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancelled = nullptr);
