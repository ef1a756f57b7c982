#pragma once

// Just enough XML for an XMPP stream's opening: the tags, one at a time.

#include <cstddef>
#include <optional>
#include <string>

namespace starttls {

struct XmlTag {
    enum class Kind { Open, Close, Empty };  // <a>, </a>, <a/>
    Kind kind = Kind::Open;
    std::string name;       // the local name, without its prefix
    std::string text;       // the whole tag as sent
    std::size_t end = 0;    // just past the tag
};

/// The next tag at or after `pos`, skipping text, the XML declaration,
/// comments and processing instructions; nothing while the tag is not
/// complete. A '>' inside a quoted attribute value does not end a tag.
std::optional<XmlTag> nextXmlTag(const std::string& text, std::size_t pos);

}  // namespace starttls
