#pragma once

// --shard I/N: machines that share one target list each check their own part
// of it, with no coordination. A target belongs to shard
// FNV-1a-64(target as written) mod N, so that every machine, reading the same
// list in any order, agrees on where each target goes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Shard `index` of `count`, counted from 0 (a Kubernetes Indexed Job's
/// completion index).
struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

/// The most shards a list is split into.
constexpr std::uint64_t kMaxShards = 1000000;

/// Reads "I/N" (0 <= I < N <= kMaxShards); nothing, with `problem` set, for anything else.
std::optional<Shard> parseShard(const std::string& text, std::string& problem);

/// FNV-1a, 64 bits, of the bytes of `text`.
std::uint64_t fnv1a64(std::string_view text);

/// Whether the target written as `text` (blanks around it removed) falls in `shard`.
bool inShard(const Shard& shard, std::string_view text);
