/*
 * Parses the --shard I/N option and decides which shard each target belongs to. The target's text
 * is hashed with 64-bit FNV-1a and taken modulo N. parseShard validates the option once, and
 * inShard is then asked for each target. The answer depends only on the target's own text, with
 * surrounding blanks removed.
 */
#include "shard.h"

#include <algorithm>

namespace {

// FNV-1a's 64-bit parameters (Fowler, Noll, Vo): small, fast, and the same
// on every platform, so the split needs no library to agree on.
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Yields nothing for empty text, a sign, blanks or more than seven digits, so stoull can neither
// throw nor overflow; parseShard then applies the real range checks.
std::optional<std::uint64_t> number(const std::string& text) {
    // Up to seven digits: the bound is checked after.
    if (text.empty() || text.size() > 7 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(text);
}

}  // namespace

std::optional<Shard> parseShard(const std::string& text, std::string& problem) {
    const std::size_t slash = text.find('/');
    const std::optional<std::uint64_t> index = slash == std::string::npos ? std::nullopt : number(text.substr(0, slash));
    const std::optional<std::uint64_t> count = slash == std::string::npos ? std::nullopt : number(text.substr(slash + 1));
    if (!index || !count) {
        problem = "is not I/N (shard I of N, I counted from 0)";
        return std::nullopt;
    }
    if (*count < 1 || *count > kMaxShards) {
        problem = "has N outside 1 to " + std::to_string(kMaxShards);
        return std::nullopt;
    }
    if (*index >= *count) {
        problem = "has I outside 0 to N-1 (shards are counted from 0)";
        return std::nullopt;
    }
    return Shard{*index, *count};
}

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

bool inShard(const Shard& shard, std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Blanks are dropped first so a padded line and a bare one land in the same shard.
    return fnv1a64(text) % shard.count == shard.index;
}
