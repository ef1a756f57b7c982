/*
 * Scans received bytes for the next complete XML tag in one forward pass. Markup starting '<?' or
 * '<!' is skipped; otherwise a tag runs to the first '>' outside a quoted value. An unfinished tag
 * or unfinished skipped markup yields nothing, so the caller can read more and scan again.
 */
#include "net/starttls/xml_scan.h"

namespace starttls {

std::optional<XmlTag> nextXmlTag(const std::string& text, std::size_t pos) {
    for (;;) {
        const std::size_t open = text.find('<', pos);
        if (open == std::string::npos || open + 1 >= text.size()) return std::nullopt;
        const char next = text[open + 1];
        if (next == '?' || next == '!') {
            // '<?' ends at "?>", a comment at "-->", and any other '<!' at the next '>'.
            const std::string close = next == '?' ? "?>" : text.compare(open, 4, "<!--") == 0 ? "-->" : ">";
            const std::size_t end = text.find(close, open + 2);
            if (end == std::string::npos) return std::nullopt;
            pos = end + close.size();
            continue;
        }
        char quote = 0;
        std::size_t i = open + 1;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (i >= text.size()) return std::nullopt;
        XmlTag tag;
        tag.end = i + 1;
        tag.text = text.substr(open, tag.end - open);
        std::size_t nameStart = open + 1;
        if (next == '/') {
            tag.kind = XmlTag::Kind::Close;
            ++nameStart;
        } else if (i > open + 1 && text[i - 1] == '/') {
            tag.kind = XmlTag::Kind::Empty;
        }
        std::size_t nameEnd = text.find_first_of(" \t\r\n/>", nameStart);
        if (nameEnd == std::string::npos || nameEnd > i) nameEnd = i;
        std::string name = text.substr(nameStart, nameEnd - nameStart);
        const std::size_t colon = name.find(':');
        tag.name = colon == std::string::npos ? name : name.substr(colon + 1);
        return tag;
    }
}

}  // namespace starttls
