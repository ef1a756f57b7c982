// --shard I/N splits a target list among machines that share nothing but
// the list; id= on a list line travels with its target into the result.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_factory.h"
#include "cli_process.h"

namespace {

using clitest::runCli;
using Json = nlohmann::json;

// The documented split, written out here as a user's own script would:
// FNV-1a 64 of the target as written, modulo N.
std::uint64_t documentedHash(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

TEST(Shards, DocumentedHashHasTheStandardValues) {
    // FNV-1a's published test vectors.
    EXPECT_EQ(documentedHash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(documentedHash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(documentedHash("foobar"), 0x85944171f73967e8ULL);
}

// Port 0 is refused before any connection: each target's result is its error, at once.
TEST(Shards, ThreeShardsCoverAListExactlyOnce) {
    testpki::TempDir dir;
    std::string list = "# the fleet\n\n";
    std::vector<std::string> targets;
    for (int i = 0; i < 300; ++i) {
        const std::string target = "host-" + std::to_string(i) + ".example:0";
        targets.push_back(target);
        // Some lines carry an id and blanks: the target alone decides the shard.
        list += i % 7 == 0 ? "  " + target + "  id=node-" + std::to_string(i) + "\n" : target + "\n";
    }
    testpki::writeFile(dir.file("targets.txt"), list);

    std::map<std::string, int> seen;
    for (int shard = 0; shard < 3; ++shard) {
        SCOPED_TRACE(shard);
        const clitest::CliRun run = runCli({"--jsonl", "--shard", std::to_string(shard) + "/3", "-i", dir.file("targets.txt")});
        EXPECT_EQ(run.exitCode, 1) << run.err;  // each target's port is refused
        int inShard = 0;
        for (const std::string& line : clitest::lines(run.out)) {
            const Json result = Json::parse(line);
            std::string target = result.at("target").get<std::string>();
            target = target.substr(target.find_first_not_of(' '));
            target = target.substr(0, target.find(' '));
            EXPECT_EQ(documentedHash(target) % 3, static_cast<std::uint64_t>(shard)) << target;
            ++seen[target];
            ++inShard;
        }
        // FNV-1a spreads 300 names evenly enough that no shard is far off a third.
        EXPECT_GT(inShard, 60);
    }
    EXPECT_EQ(seen.size(), targets.size());
    for (const std::string& target : targets) EXPECT_EQ(seen[target], 1) << target;
}

TEST(Shards, ApplyToTheCommandLinesTargetsToo) {
    std::vector<std::string> mine;
    std::vector<std::string> args = {"--jsonl", "--shard", "1/2"};
    for (int i = 0; i < 20; ++i) {
        const std::string target = "cmd-" + std::to_string(i) + ".example:0";
        args.push_back(target);
        if (documentedHash(target) % 2 == 1) mine.push_back(target);
    }
    const clitest::CliRun run = runCli(args);
    std::vector<std::string> checked;
    for (const std::string& line : clitest::lines(run.out)) checked.push_back(Json::parse(line).at("target").get<std::string>());
    EXPECT_EQ(checked, mine);
}

TEST(Shards, RefuseWhatIsNoShard) {
    for (const std::string shard : {"3/3", "0/0", "1", "a/b", "1/2/3", "-1/3", "0/1000001", "/3", " 1/3"}) {
        SCOPED_TRACE(shard);
        const clitest::CliRun run = runCli({"--shard", shard, "example.org"});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("--shard"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const clitest::CliRun files = runCli({"--shard", "0/2", "--file", "chain.pem"});
    EXPECT_EQ(files.exitCode, 2);
}

struct IdCase {
    const char* name;
    std::string line;
    const char* id;     // the result's id, or null
    std::string error;  // the result's error, when the line is refused
};

class ListIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(ListIds, AreEchoedOrRefused) {
    const IdCase& c = GetParam();
    clitest::CliOptions options;
    options.input = c.line + "\n";
    const clitest::CliRun json = runCli({"--jsonl", "-i", "-"}, options);
    const Json result = Json::parse(json.out);
    if (c.id)
        EXPECT_EQ(result.at("id"), c.id);
    else
        EXPECT_TRUE(result.at("id").is_null());
    EXPECT_EQ(result.at("error").get<std::string>(), c.error);
    // The text output names the line with its id.
    const clitest::CliRun text = runCli({"-i", "-"}, options);
    if (c.id) {
        EXPECT_NE(text.out.find(std::string("id=") + c.id), std::string::npos) << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListIds,
    ::testing::Values(
        IdCase{"Plain", "a.example:0 id=web-01", "web-01", "not a valid port (a port is a number from 1 to 65535)"},
        IdCase{"WithConnectTo", "a.example:0 connect-to=192.0.2.1 id=db/7", "db/7",
               "not a valid port (a port is a number from 1 to 65535)"},
        IdCase{"BeforeConnectTo", "a.example:0 id=x\t connect-to=192.0.2.1:8443", "x",
               "not a valid port (a port is a number from 1 to 65535)"},
        IdCase{"None", "a.example:0", nullptr, "not a valid port (a port is a number from 1 to 65535)"},
        IdCase{"EmptyId", "a.example id=", nullptr, "id= names no id"},
        IdCase{"TwoIds", "a.example id=a id=b", "a", "id= given twice"},
        IdCase{"TwoConnectTos", "a.example connect-to=192.0.2.1 connect-to=192.0.2.2", nullptr, "connect-to= given twice"},
        IdCase{"UnknownField", "a.example name=x", nullptr,
               "unexpected text after the target (only connect-to=ADDRESS[:PORT] and id=ID may follow)"},
        IdCase{"LongId", "a.example id=" + std::string(257, 'i'), nullptr, "id= longer than 256 bytes"}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

}  // namespace
