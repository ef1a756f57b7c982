// XMPP client and server streams: the stream header, the server's features,
// then <starttls/> and its <proceed/> (RFC 6120, 5.4).
#include "net/starttls/dialogue.h"
#include "net/starttls/xml_scan.h"

namespace starttls {

namespace {

const char* const kTlsNamespace = "urn:ietf:params:xml:ns:xmpp-tls";

// Quotes a host for an attribute value; a checked host holds no quote, but
// nothing of it may end the attribute either.
std::string attributeValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'') out += "&apos;";
        else if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

class XmppDialogue : public Dialogue {
public:
    explicit XmppDialogue(bool serverToServer) : m_serverToServer(serverToServer) {}

    void upgrade(Conversation& talk) const override {
        const std::string header =
            std::string("<?xml version='1.0'?><stream:stream xmlns='") +
            (m_serverToServer ? "jabber:server' xmlns:db='jabber:server:dialback" : "jabber:client") +
            "' xmlns:stream='http://etherx.jabber.org/streams' to='" + attributeValue(talk.serverName()) +
            "' version='1.0'>";
        talk.send(header, header);

        // The server's stream header comes first, then its features.
        XmlTag tag = nextTag(talk, true);
        if (tag.name != "stream" || tag.kind != XmlTag::Kind::Open) talk.notThisProtocol(tag.text);
        bool offered = false;
        tag = nextTag(talk);
        if (tag.name == "error") streamError(talk);
        if (tag.name != "features") talk.fail("The server sent no stream features (it answered: " + quotedForDisplay(tag.text) + ")");
        if (tag.kind == XmlTag::Kind::Open) {
            for (int depth = 1; depth > 0;) {
                tag = nextTag(talk);
                if (tag.name == "starttls") offered = true;
                if (tag.kind == XmlTag::Kind::Open) ++depth;
                if (tag.kind == XmlTag::Kind::Close) --depth;
            }
        }
        if (!offered) talk.fail("The server does not offer STARTTLS (its stream features do not list it)");

        const std::string request = std::string("<starttls xmlns='") + kTlsNamespace + "'/>";
        talk.send(request, request);
        tag = nextTag(talk);
        if (tag.name == "proceed") {
            // A <proceed> that is not empty still closes before TLS.
            if (tag.kind == XmlTag::Kind::Open) tag = nextTag(talk);
            talk.expectSilence();
            return;
        }
        if (tag.name == "failure") talk.refused("STARTTLS", tag.text);
        if (tag.name == "error") streamError(talk);
        talk.fail("The server's answer to STARTTLS is neither proceed nor failure (it answered: " + quotedForDisplay(tag.text) + ")");
    }

private:
    // Each tag is recorded as it is read; the transcript shows the stream as sent.
    static XmlTag nextTag(Conversation& talk, bool opening = false) {
        for (;;) {
            const std::string& bytes = talk.pending();
            if (looksLikeTlsRecord(bytes))
                talk.fail("The server sent TLS bytes before any go-ahead to start TLS (XMPP dialogue)");
            // Before the stream header there is only white space; a server of
            // another protocol shows itself here.
            const std::size_t first = bytes.find_first_not_of(" \t\r\n");
            if (opening && first != std::string::npos && bytes[first] != '<') {
                talk.record(true, bytes.substr(first));
                talk.notThisProtocol(bytes.substr(first));
            }
            if (std::optional<XmlTag> tag = nextXmlTag(bytes, 0)) {
                talk.record(true, tag->text);
                talk.consume(tag->end);
                return *tag;
            }
            // A tag not complete yet: read on, within the conversation's limits.
            talk.readMore();
        }
    }

    // <stream:error><host-unknown .../>...</stream:error>: the condition names the reason.
    [[noreturn]] static void streamError(Conversation& talk) {
        const XmlTag condition = nextTag(talk);
        talk.fail("The server ended the stream with the error " + quotedForDisplay(condition.name));
    }

    bool m_serverToServer;
};

}  // namespace

std::unique_ptr<Dialogue> makeXmppDialogue(bool serverToServer) { return std::make_unique<XmppDialogue>(serverToServer); }

}  // namespace starttls
