#include "mail/gateway/smtp_out.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A server that answers each command from its script and records what it got.
struct ScriptedServer {
    NetConnection* conn;
    std::vector<std::string>
        replies; // the greeting first, then one per command line (DATA's text counts once)
    std::string received;

    void run() {
        Deadline d = deadline_make(500);
        std::string buffer;
        size_t next = 0;
        auto reply = [&] {
            if (next < replies.size()) {
                const std::string& r = replies[next++];
                net_send_all(conn, r.data(), r.size(), d);
            }
        };
        reply();
        bool in_data = false;
        while (next < replies.size()) {
            char b[4096];
            long n = net_recv(conn, b, sizeof b, d);
            if (n <= 0) break;
            buffer.append(b, size_t(n));
            size_t e;
            while ((e = buffer.find("\r\n")) != std::string::npos) {
                std::string line = buffer.substr(0, e + 2);
                buffer.erase(0, e + 2);
                received += line;
                if (in_data) {
                    if (line == ".\r\n") {
                        in_data = false;
                        reply();
                    }
                    continue;
                }
                if (line == "DATA\r\n") in_data = true;
                reply();
            }
        }
    }
};

struct Exchange {
    int result;
    std::string received;
};

Exchange dialogue(const SmtpMail& mail, std::vector<std::string> replies) {
    NetConnection *a, *b;
    net_memory_pair(&a, &b);
    ScriptedServer server{b, std::move(replies), {}};
    std::thread t([&] { server.run(); });
    int r = smtp_send_mail(a, mail, 300, nullptr);
    net_close(&a);
    t.join();
    net_close(&b);
    return {r, server.received};
}

SmtpMail sample() {
    return {.helo = "gate.example",
            .sender = "ivan@gate.example",
            .recipients = {"a@x.example", "b@y.example"},
            .text = "Subject: t\n\n.leading dot\nplain\n."};
}

TEST(SmtpOut, WholeDialogue) {
    Exchange r = dialogue(sample(), {"220 hi\r\n", "250-x\r\n250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                     "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.received,
              "EHLO gate.example\r\nMAIL FROM:<ivan@gate.example>\r\nRCPT TO:<a@x.example>\r\n"
              "RCPT TO:<b@y.example>\r\nDATA\r\nSubject: t\r\n\r\n..leading dot\r\nplain\r\n..\r\n.\r\n"
              "QUIT\r\n");
}

TEST(SmtpOut, Refusals) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        int result;
        std::string ends_with;
    } cases[] = {
        {.name = "EHLO refused, HELO taken",
         .replies = {"220 hi\r\n", "502 no\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                     "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
         .result = 1,
         .ends_with = "QUIT\r\n"},
        {.name = "one recipient refused",
         .replies = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 no\r\n", "250 ok\r\n", "354 go\r\n",
                     "250 ok\r\n", "221 bye\r\n"},
         .result = 1,
         .ends_with = "QUIT\r\n"},
        {.name = "every recipient refused",
         .replies = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 no\r\n", "550 no\r\n"},
         .result = 0,
         .ends_with = "RCPT TO:<b@y.example>\r\n"},
        {.name = "text refused",
         .replies = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                     "554 no\r\n"},
         .result = 0,
         .ends_with = ".\r\n"},
        {.name = "no greeting", .replies = {"554 go away\r\n"}, .result = 0, .ends_with = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange r = dialogue(sample(), c.replies);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.received.size() >= c.ends_with.size() &&
                      r.received.compare(r.received.size() - c.ends_with.size(), c.ends_with.size(),
                                         c.ends_with) == 0,
                  true)
            << r.received;
    }
}

TEST(SmtpOut, UnsafeAddressesNeverSent) {
    SmtpMail dash = sample(), injected = sample(), blank = sample();
    dash.recipients = {"-oQ@x.example"};
    injected.sender = "a@b>\r\nRCPT TO:<c@d";
    blank.recipients = {"a b@c.example"};
    for (const SmtpMail& m : {dash, injected, blank}) {
        Exchange r = dialogue(m, {"220 hi\r\n"});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.received, "");
    }
}

} // namespace
