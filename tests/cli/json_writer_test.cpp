// The streaming JSON writer against the library that wrote velkor-cli's JSON
// before it: the same values must give the same bytes, so that scripts which
// compare or hash the output see no change.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_writer.h"

namespace {

using Json = nlohmann::ordered_json;

std::string libraryText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string writtenString(const std::string& value) {
    std::string out;
    JsonWriter(out).value(value);
    return out;
}

TEST(JsonWriter, StringsAreEscapedAsTheLibraryEscapesThem) {
    const std::string cases[] = {
        "",
        "plain ASCII, nothing to do",
        "quote \" and backslash \\ and slash /",
        std::string("every C0 control: \x01\x02\x03\x04\x05\x06\x07\b\t\n\x0b\f\r\x0e\x0f\x10\x1f end"),
        std::string("a NUL \0 inside", 15),
        "DEL \x7f stays raw",
        "UTF-8: \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x92 \xe2\x80\xae",
        "lone continuation \x80 byte",
        "cut sequence \xe6\x97",
        "overlong \xc0\xaf slash",
        "surrogate \xed\xa0\x80 half",
        "above U+10FFFF \xf4\x90\x80\x80",
        "invalid lead \xff at the end \xc3",
    };
    for (const std::string& value : cases) EXPECT_EQ(writtenString(value), libraryText(value)) << value;
}

TEST(JsonWriter, NestingNumbersAndNullAsTheLibraryWritesThem) {
    std::string out;
    JsonWriter w(out);
    w.beginObject();
    w.key("empty object").beginObject().endObject();
    w.key("empty array").beginArray().endArray();
    w.key("list").beginArray().value(1).value("two").value(nullptr).value(false).beginObject().key("k").value(true);
    w.endObject().beginArray().endArray().endArray();
    w.key("int").value(-42);
    w.key("int64").value(std::numeric_limits<std::int64_t>::min());
    w.key("size").value(std::numeric_limits<std::size_t>::max());
    w.key("shares").beginArray().value(0.0).value(33.3).value(100.0).value(0.1).value(-2.5).value(1e-7).value(1e21);
    w.endArray();
    w.endObject();

    Json expected = Json::object();
    expected["empty object"] = Json::object();
    expected["empty array"] = Json::array();
    expected["list"] = Json::array({1, "two", nullptr, false, Json{{"k", true}}, Json::array()});
    expected["int"] = -42;
    expected["int64"] = std::numeric_limits<std::int64_t>::min();
    expected["size"] = std::numeric_limits<std::size_t>::max();
    expected["shares"] = Json::array({0.0, 33.3, 100.0, 0.1, -2.5, 1e-7, 1e21});
    EXPECT_EQ(out, libraryText(expected));
}

TEST(JsonWriter, PiecesTakenOutKeepTheSeparators) {
    // The file output empties its buffer after each certificate.
    std::string piece;
    std::string whole;
    JsonWriter w(piece);
    w.beginObject().key("certificates").beginArray();
    for (int i = 0; i < 3; ++i) {
        whole += piece;
        piece.clear();
        w.beginObject().key("n").value(i).endObject();
    }
    w.endArray().endObject();
    whole += piece;
    EXPECT_EQ(whole, R"({"certificates":[{"n":0},{"n":1},{"n":2}]})");
}

}  // namespace
