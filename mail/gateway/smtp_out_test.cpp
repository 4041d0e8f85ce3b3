// A gated mail handed to the SMTP client: its envelope and its text as the server receives them.
#include "mail/gateway/smtp_out.h"

#include "core/lang/lang.h"
#include "mail/smtp/smtp_test_util.h"

#include <gtest/gtest.h>

namespace {

// Runs the hand-off against a scripted server over an in-memory connection pair and compares the
// result and the bytes received. hand_off opens a session, sends one mail and returns both; the
// tests vary the mail from sample() and the list of replies. The replies have to stand in the
// order in which the client waits for them.
void quiet(uint32_t, const char*, ...) {}

struct Exchange {
    int result;
    std::string received;
};

Exchange hand_off(const SmtpMail& mail, std::vector<std::string> replies) {
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    net_start(1, 1, 0, nullptr);
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    smtp_stub_ends = {a};
    smtp_stub_connects = 0;
    SmtpStub server;
    server.start(b, std::move(replies));
    SmtpClientSession session;
    session.connect = smtp_stub_connect;
    session.log = quiet;
    session.options.command_seconds = session.options.end_seconds = 2;
    // The mail goes out only over a session that opened, so a refused greeting also ends as result
    // 0.
    int r = smtpc_open(&session, "mx.example", mail.helo.c_str(), "", "") == SMTPC_OK && smtp_send_mail(&session, mail);
    // received is read after the join, when the server side has finished filling it.
    net_close(&session.conn);
    server.join();
    return {r, server.received};
}

SmtpMail sample() {
    // The text has a dot at the start of a middle line and a lone dot as its last line, without a
    // final line end.
    return {.helo = "gate.example",
            .sender = "ivan@gate.example",
            .recipients = {"a@x.example", "b@y.example"},
            .text = "Subject: t\n\n.leading dot\nplain\n."};
}

TEST(SmtpOut, EnvelopeAndStuffedText) {
    // One reply each for the connection, EHLO, RSET, MAIL FROM, both RCPT TO, DATA and the final
    // dot: eight in all.
    Exchange r = hand_off(sample(), {"220 hi\r\n", "250-x\r\n250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                     "250 ok\r\n", "354 go\r\n", "250 queued\r\n"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.received,
              "EHLO gate.example\r\nRSET\r\nMAIL FROM:<ivan@gate.example>\r\nRCPT TO:<a@x.example>\r\n"
              "RCPT TO:<b@y.example>\r\nDATA\r\nSubject: t\r\n\r\n..leading dot\r\nplain\r\n..\r\n.\r\n");
    EXPECT_EQ(smtp_data_text("a\r\nb"), "a\r\nb\r\n");
    EXPECT_EQ(smtp_data_text(""), "");
}

TEST(SmtpOut, RefusalsKeepTheMail) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
    } cases[] = {
        {"a recipient refused", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "550 no\r\n"}},
        {"the text refused",
         {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
          "554 no\r\n"}},
        {"no greeting", {"554 go away\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hand_off(sample(), c.replies).result, 0);
    }
}

TEST(SmtpOut, UnsafeAddressesNeverSent) {
    SmtpMail injected = sample(), bracket = sample();
    // Sent as it stands, this sender would close the bracket of MAIL FROM and add a RCPT TO
    // command.
    injected.sender = "a@b>\r\nRCPT TO:<c@d";
    bracket.recipients = {"x@y.example> NOTIFY=NEVER"};
    for (const SmtpMail& m : {injected, bracket}) {
        Exchange r = hand_off(m, {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n"});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.received, "EHLO gate.example\r\n");
    }
}

} // namespace
