// The trace entries that each kind of library event gives.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "velkor/openssl_handles.h"
#include "velkor/ssl_checker.h"

namespace {

struct EventCase {
    const char* name;
    int where;
    int ret;
    std::optional<std::string> entry;  // nullopt: no entry
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class TraceEntries : public ::testing::TestWithParam<EventCase> {};

// A fresh client connection reports the state "before SSL initialization".
TEST_P(TraceEntries, OneEventGivesItsEntry) {
    const EventCase& c = GetParam();
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    const SslPtr ssl(SSL_new(ctx.get()));
    ASSERT_TRUE(ssl);
    SSLChecker checker;
    SSL_set_ex_data(ssl.get(), 0, &checker);

    sslInfoCallback(ssl.get(), c.where, c.ret);
    if (c.entry) {
        EXPECT_EQ(checker.sslTrace(), std::vector<std::string>{*c.entry});
    } else {
        EXPECT_TRUE(checker.sslTrace().empty());
    }
}

constexpr int kFatalHandshakeFailure = (2 << 8) | 40;
constexpr int kWarningCloseNotify = (1 << 8) | 0;

INSTANTIATE_TEST_SUITE_P(
    Events, TraceEntries,
    ::testing::Values(
        EventCase{"ConnectLoop", SSL_CB_CONNECT_LOOP, 1, "SSL state: before SSL initialization"},
        EventCase{"ReadAlert", SSL_CB_READ_ALERT, kFatalHandshakeFailure,
                  "SSL alert: fatal: handshake failure"},
        EventCase{"WriteAlertLooksTheSame", SSL_CB_WRITE_ALERT, kFatalHandshakeFailure,
                  "SSL alert: fatal: handshake failure"},
        EventCase{"WarningAlert", SSL_CB_READ_ALERT, kWarningCloseNotify, "SSL alert: warning: close notify"},
        EventCase{"ExitWithZero", SSL_CB_CONNECT_EXIT, 0, "SSL error: before SSL initialization"},
        EventCase{"ExitWithNegative", SSL_CB_CONNECT_EXIT, -1,
                  "SSL error: before SSL initialization (retry needed)"},
        EventCase{"ExitWithSuccess", SSL_CB_CONNECT_EXIT, 1, std::nullopt},
        EventCase{"HandshakeStart", SSL_CB_HANDSHAKE_START, 1, "SSL handshake started"},
        EventCase{"LoopWinsOverExit", SSL_CB_LOOP | SSL_CB_EXIT, -1, "SSL state: before SSL initialization"},
        EventCase{"AlertWinsOverExit", SSL_CB_ALERT | SSL_CB_EXIT, kFatalHandshakeFailure,
                  "SSL alert: fatal: handshake failure"},
        EventCase{"SuccessfulExitHidesHandshakeDone", SSL_CB_EXIT | SSL_CB_HANDSHAKE_DONE, 1, std::nullopt},
        EventCase{"ReadBitAlone", SSL_CB_READ, 1, std::nullopt}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(TraceEntries, CompletedHandshakeIsOneEntryOfThreeLines) {
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    const SslPtr ssl(SSL_new(ctx.get()));
    SSLChecker checker;
    SSL_set_ex_data(ssl.get(), 0, &checker);
    sslInfoCallback(ssl.get(), SSL_CB_HANDSHAKE_DONE, 1);
    ASSERT_EQ(checker.sslTrace().size(), 1u);
    EXPECT_EQ(checker.sslTrace()[0], std::string("SSL handshake completed\nProtocol version: ") +
                                         SSL_get_version(ssl.get()) + "\nCipher suite: (NONE)");
}

TEST(TraceEntries, EventsAppendInOrder) {
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    const SslPtr ssl(SSL_new(ctx.get()));
    SSLChecker checker;
    SSL_set_ex_data(ssl.get(), 0, &checker);
    sslInfoCallback(ssl.get(), SSL_CB_HANDSHAKE_START, 1);
    sslInfoCallback(ssl.get(), SSL_CB_CONNECT_LOOP, 1);
    sslInfoCallback(ssl.get(), SSL_CB_CONNECT_EXIT, -1);
    EXPECT_EQ(checker.sslTrace(),
              (std::vector<std::string>{"SSL handshake started", "SSL state: before SSL initialization",
                                        "SSL error: before SSL initialization (retry needed)"}));
}

// A connection that carries no checker is not traced, and nothing crashes.
TEST(TraceEntries, ConnectionWithoutCheckerRecordsNothing) {
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    const SslPtr traced(SSL_new(ctx.get()));
    const SslPtr untraced(SSL_new(ctx.get()));
    SSLChecker checker;
    SSL_set_ex_data(traced.get(), 0, &checker);
    for (int where : {SSL_CB_CONNECT_LOOP, SSL_CB_READ_ALERT, SSL_CB_CONNECT_EXIT, SSL_CB_HANDSHAKE_DONE})
        sslInfoCallback(untraced.get(), where, -1);
    EXPECT_TRUE(checker.sslTrace().empty());
}

}  // namespace
