#pragma once

// JSON text written as it is produced, without a document in memory: the
// results of a long run are each written once and never held as a tree. The
// text is byte for byte what nlohmann::json's compact dump gives for the same
// values (strings as UTF-8, controls as \b \f \n \r \t or \u00xx), so that
// output read by scripts does not change with the way it is made.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class JsonWriter {
public:
    /// Appends to `out`, which the caller may empty between pieces.
    explicit JsonWriter(std::string& out) : m_out(out) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    /// Names the next member of the open object. Names are the program's own
    /// identifiers and are written as they are.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(std::nullptr_t);
    JsonWriter& value(double number);
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
    JsonWriter& value(Integer number) {
        beforeValue();
        if constexpr (std::is_signed_v<Integer>)
            appendInteger(static_cast<long long>(number));
        else
            appendUnsigned(static_cast<unsigned long long>(number));
        return *this;
    }

private:
    void beforeValue();
    void appendInteger(long long number);
    void appendUnsigned(unsigned long long number);

    std::string& m_out;
    std::vector<bool> m_first;  // per open object or array: nothing written in it yet
    bool m_afterKey = false;
};

/// `text` as a JSON string, quotes included, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);
