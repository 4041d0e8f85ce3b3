// The NNTP client against a scripted server on the in-memory pair: the greeting and MODE READER, the
// checked log-in with the password hidden, listings from the mark with the XHDR fallback, fetches,
// posting with its end codes, and replies longer than the buffer.
#include "mail/news/nntp.h"
#include "mail/news/nntp_test_util.h"

#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>

namespace {

// Runs the client against stubs that play a list of replies over an in-memory connection, and
// checks result codes, the commands the stub received, the files written and the log. The
// fixture's peer queues a client end for nntp_stub_connect and starts a stub on the other end;
// connected also takes the session through its greeting. Table-driven tests call SetUp again for
// each case, because a session connects only once. received closes the client's end and joins the
// stub, so it comes last in a case, when the session is no longer needed.
const char* const transit = "200 news.example.net InterNetNews server INN 2.7.1 ready (transit mode)\r\n";
const char* const reader = "200 news.example.net InterNetNews NNRP server INN 2.7.1 ready (posting ok)\r\n";

// The stubs are in a std::list because peer hands out references, and adding another stub must not
// move the earlier ones.
struct NntpClient : ::testing::Test {
    NntpSession session;
    NewsServer server;
    std::list<NntpStub> stubs;
    TempDir dir;

    // The message texts are loaded once for the suite. Tests that search the log for words such as
    // "no reply" depend on them.
    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    // Called by the framework and again inside the case loops, so it first closes what the
    // previous case left open. The new session has no window, so replies are awaited without
    // polling for Alt+T.
    void SetUp() override {
        support_log_clear();
        net_close(&session.conn);
        session = NntpSession{};
        session.log = support_log_record;
        session.connect = nntp_stub_connect;
        // Ends below nntp_stub_connects were handed to a session, which closes them itself; the
        // ones from that index on were not taken and are closed here.
        for (size_t i = size_t(nntp_stub_connects); i < nntp_stub_ends.size(); i++)
            net_close(&nntp_stub_ends[i]);
        nntp_stub_ends.clear();
        nntp_stub_connects = 0;
        // Zeroed fields mean an empty user name, so nntp_connect skips the log-in unless a test
        // sets one.
        memset(server.bytes, 0, sizeof server.bytes);
        server.set_nntp_hosts("news.example.net");
        // 30 seconds is the lowest value nntp_server_timeout lets through, so a stub that fails to
        // answer holds a test as briefly as the client allows.
        server.set_nntp_timeout(30);
    }
    // The connections are closed before the stubs are destroyed, so that a stub still reading
    // meets the end of its stream.
    void TearDown() override {
        net_close(&session.conn);
        for (size_t i = size_t(nntp_stub_connects); i < nntp_stub_ends.size(); i++)
            net_close(&nntp_stub_ends[i]);
        nntp_stub_ends.clear();
        stubs.clear();
    }
    // Ends are queued in the order of the calls. A test that expects no connection can still queue
    // one, and the loops above close it.
    NntpStub& peer(std::vector<std::string> script) {
        NetConnection *client = nullptr, *end = nullptr;
        net_memory_pair(&client, &end);
        nntp_stub_ends.push_back(client);
        stubs.emplace_back();
        stubs.back().start(end, std::move(script));
        return stubs.back();
    }
    // The client's end is closed before the join, since a stub still waiting for a command would
    // otherwise keep the join waiting. After the join the stub's records can be read without a
    // race.
    std::vector<std::string> received(NntpStub& stub) {
        net_close(&session.conn);
        stub.join();
        return stub.received;
    }
    // Connected to a reader that allows posting, with these replies after MODE READER.
    NntpStub& connected(std::vector<std::string> script) {
        script.insert(script.begin(), {transit, reader});
        NntpStub& s = peer(std::move(script));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(1, nntp_connect(&session, &server));
        return s;
    }
    // Returns the file's text and passes the call's result through rc. The file is closed before
    // it is read back, so buffered output is included.
    std::string into_file(const std::function<int(BufferedFile*)>& call, int* rc) {
        std::string path = dir / "out";
        BufferedFile* f = file_open(path.c_str(), "+cbCs");
        *rc = call(f);
        file_close(f);
        return read_text(path);
    }
};

// The result 1 or 0 tells whether posting is allowed. A null mode_reply marks a greeting outside
// the 2xx class, after which the client must hang up without sending MODE READER.
TEST_F(NntpClient, GreetingModeReaderAndPostingAllowed) {
    struct Case {
        const char* greeting;
        const char* mode_reply;
        int result;
    } cases[] = {
        // INN greets a local client in transit mode; its reader says whether posting is allowed.
        {.greeting = transit, .mode_reply = reader, .result = 1},
        {.greeting = transit, .mode_reply = "201 NNRP server ready (no posting)\r\n", .result = 0},
        // A server without MODE READER is read as it greeted.
        {.greeting = "200 ready\r\n", .mode_reply = "500 What?\r\n", .result = 1},
        {.greeting = "201 ready, no posting\r\n", .mode_reply = "500 What?\r\n", .result = 0},
        {.greeting = "400 service discontinued\r\n", .mode_reply = nullptr, .result = NNTP_LOST},
        {.greeting = "502 access denied\r\n", .mode_reply = nullptr, .result = NNTP_LOST},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::string> script = {c.greeting};
        if (c.mode_reply) script.push_back(c.mode_reply);
        NntpStub& s = peer(script);
        EXPECT_EQ(c.result, nntp_connect(&session, &server)) << c.greeting;
        if (c.result == 0) {
            // No posting: POST sends nothing.
            EXPECT_EQ(NNTP_NO_POSTING, nntp_post(&session));
        }
        // The exact list of commands also proves the check above: a POST sent in spite of the
        // missing permission would appear after MODE READER.
        std::vector<std::string> sent = received(s);
        EXPECT_EQ(c.mode_reply ? std::vector<std::string>{"MODE READER"} : std::vector<std::string>{}, sent)
            << c.greeting;
    }
}

// Covers a password accepted, a password refused, a user name accepted alone, and two refusals of
// the user name. In the last three cases the password must not be sent.
TEST_F(NntpClient, LogInIsCheckedAndThePasswordNeverLogged) {
    struct Case {
        const char* user_reply;
        const char* pass_reply;
        int result;
        bool pass_sent;
    } cases[] = {
        {.user_reply = "381 PASS required\r\n", .pass_reply = "281 Authentication succeeded\r\n", .result = 1,
         .pass_sent = true},
        {.user_reply = "381 PASS required\r\n", .pass_reply = "481 Authentication failed\r\n",
         .result = NNTP_LOST, .pass_sent = true},
        {.user_reply = "281 Authentication succeeded\r\n", .pass_reply = nullptr, .result = 1, .pass_sent = false},
        {.user_reply = "482 Authentication commands issued out of sequence\r\n", .pass_reply = nullptr,
         .result = NNTP_LOST, .pass_sent = false},
        {.user_reply = "502 Command unavailable\r\n", .pass_reply = nullptr, .result = NNTP_LOST,
         .pass_sent = false},
    };
    for (const Case& c : cases) {
        SetUp();
        server.set_nntp_user("fido");
        server.set_nntp_password("s3cret-pw");
        std::vector<std::string> script = {transit, reader, c.user_reply};
        if (c.pass_reply) script.push_back(c.pass_reply);
        // Answers the QUIT that follows in the cases where it is read. After a refused log-in the
        // client sends QUIT and closes without waiting for this line.
        script.push_back("205 bye\r\n");
        NntpStub& s = peer(script);
        EXPECT_EQ(c.result, nntp_connect(&session, &server)) << c.user_reply;
        std::vector<std::string> sent = received(s);
        // Fatal, because sent[1] is read next. The first entry is MODE READER, the second the user
        // name.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ("AUTHINFO USER fido", sent[1]);
        // One comparison serves both directions: after a refused user name sent[2] is QUIT, which
        // makes the right side false as pass_sent expects.
        EXPECT_EQ(c.pass_sent, sent.size() > 2 && sent[2] == "AUTHINFO PASS s3cret-pw") << c.user_reply;
        // Only the start of the password is searched for, so a log line holding it cut short would
        // be found too.
        EXPECT_EQ(std::string::npos, support_log_text().find("s3cret")) << support_log_text();
        if (c.pass_sent) {
            EXPECT_NE(std::string::npos, support_log_text().find("S AUTHINFO PASS ********")) << support_log_text();
        }
        if (c.result == NNTP_LOST) {
            EXPECT_NE(std::string::npos, support_log_text().find("the log-in was refused")) << support_log_text();
            EXPECT_EQ(nullptr, session.conn);
        }
    }
}

TEST_F(NntpClient, OneConnectionPerSessionLife) {
    NntpStub& s = connected({"205 bye\r\n"});
    // The same host (any case) reuses the connection.
    server.set_nntp_hosts("NEWS.example.net");
    // Reuse gives 0 although the first connect gave 1, and the connection count shows that no
    // second one was made.
    EXPECT_EQ(0, nntp_connect(&session, &server));
    EXPECT_EQ(1, nntp_stub_connects);
    nntp_quit(&session);
    EXPECT_EQ((std::vector<std::string>{"MODE READER", "QUIT"}), received(s));
    // Once closed, the session does not connect again, to any host.
    peer({transit, reader});
    server.set_nntp_hosts("other.example.net");
    // A stub is ready for this attempt, so the failure comes from the session's NNTP_ATTEMPTED
    // flag and not from a missing server. The count stays at 1.
    EXPECT_EQ(NNTP_LOST, nntp_connect(&session, &server));
    EXPECT_EQ(1, nntp_stub_connects);
    EXPECT_EQ(NNTP_LOST, nntp_group(&session, "fido.test"));
}

// The group reply reads count, first, last. With mark 40 and last 100 the range is 41-100; with
// mark -20 it starts at 100 - 20 = 80; with mark 5 and first 51 the first existing article wins.
TEST_F(NntpClient, ListingStartsAboveTheMark) {
    struct Case {
        int32_t mark;
        const char* group_reply;
        const char* command; // null: nothing listed
        int32_t mark_after;
    } cases[] = {
        {.mark = 0, .group_reply = "211 100 1 100 fido.test\r\n", .command = "XOVER 1-100", .mark_after = 0},
        {.mark = 40, .group_reply = "211 100 1 100 fido.test\r\n", .command = "XOVER 41-100", .mark_after = 40},
        // The articles from the last number minus N onward.
        {.mark = -20, .group_reply = "211 100 1 100 fido.test\r\n", .command = "XOVER 80-100", .mark_after = -20},
        // Expired articles are not asked for.
        {.mark = 5, .group_reply = "211 50 51 100 fido.test\r\n", .command = "XOVER 51-100", .mark_after = 5},
        // Nothing new.
        {.mark = 100, .group_reply = "211 100 1 100 fido.test\r\n", .command = nullptr, .mark_after = 100},
        // A renumbered group: the mark comes down to its end and nothing is fetched.
        {.mark = 500, .group_reply = "211 100 1 100 fido.test\r\n", .command = nullptr, .mark_after = 100},
        // An empty group under a negative mark holds its end.
        {.mark = -20, .group_reply = "211 0 101 100 fido.test\r\n", .command = nullptr, .mark_after = 100},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::string> script = {c.group_reply};
        // The body has one line whatever the range, so the expected result is 1: nntp_overview
        // returns the lines it received, not the width of the range.
        if (c.command) script.push_back("224 Overview information follows\r\n7\tSubject\tFrom\tDate\t<a@b>\r\n.\r\n");
        NntpStub& s = connected(script);
        int32_t mark = c.mark;
        int rc = 0;
        std::string listing =
            into_file([&](BufferedFile* f) { return nntp_overview(&session, f, "fido.test", &mark); }, &rc);
        EXPECT_EQ(c.command ? 1 : 0, rc) << c.mark << " " << c.group_reply;
        // After a listing the mark is the same as before. It changes only in the cases of the
        // renumbered and the empty group, both of which end at 100.
        EXPECT_EQ(c.mark_after, mark) << c.mark << " " << c.group_reply;
        std::vector<std::string> sent = received(s);
        std::vector<std::string> want = {"MODE READER", "GROUP fido.test"};
        if (c.command) want.push_back(c.command);
        EXPECT_EQ(want, sent) << c.mark;
        if (c.command) {
            EXPECT_EQ("7\tSubject\tFrom\tDate\t<a@b>\r\n", listing);
        }
    }
}

// Only 500 leads to the second command. The fallback's two lines give the result 2, while 420
// gives 0 because an empty selection is not an error.
TEST_F(NntpClient, ListingRefusalsAndTheXhdrFallback) {
    struct Case {
        std::vector<std::string> replies; // after GROUP's
        int result;
        std::vector<std::string> commands; // after GROUP
    } cases[] = {
        // INN takes the field name without a colon only.
        {.replies = {"500 What?\r\n", "221 Subject fields follow\r\n3 Hello\r\n4 Again\r\n.\r\n"},
         .result = 2,
         .commands = {"XOVER 1-10", "XHDR Subject 1-10"}},
        {.replies = {"500 What?\r\n", "501 Syntax error\r\n"}, .result = NNTP_UNEXPECTED,
         .commands = {"XOVER 1-10", "XHDR Subject 1-10"}},
        {.replies = {"502 No permission\r\n"}, .result = NNTP_NO_PERMISSION, .commands = {"XOVER 1-10"}},
        {.replies = {"420 No article(s) selected\r\n"}, .result = 0, .commands = {"XOVER 1-10"}},
        {.replies = {"480 Authentication required\r\n"}, .result = NNTP_UNEXPECTED, .commands = {"XOVER 1-10"}},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::string> script = {"211 10 1 10 fido.test\r\n"};
        // The case's replies come after the one for GROUP, and the stub plays them in order, so
        // the second answers XHDR when the client sends it.
        script.insert(script.end(), c.replies.begin(), c.replies.end());
        NntpStub& s = connected(script);
        int32_t mark = 0;
        int rc = 0;
        into_file([&](BufferedFile* f) { return nntp_overview(&session, f, "fido.test", &mark); }, &rc);
        EXPECT_EQ(c.result, rc) << c.replies[0];
        std::vector<std::string> want = {"MODE READER", "GROUP fido.test"};
        want.insert(want.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(want, received(s));
    }
    // An unknown group.
    SetUp();
    NntpStub& s = connected({"411 No such group fido.none\r\n"});
    int32_t mark = 0;
    int rc = 0;
    into_file([&](BufferedFile* f) { return nntp_overview(&session, f, "fido.none", &mark); }, &rc);
    // 411 to GROUP ends the call before any listing is asked for, and nntp_overview passes the
    // code of nntp_group through.
    EXPECT_EQ(NNTP_NO_GROUP, rc);
    received(s);
}

// The body "..dot" must arrive as ".dot", and the line with the single dot must end it without
// being stored. The refusals carry no body, so their file has to stay empty.
TEST_F(NntpClient, FetchUndoesDotsAndTellsMissingArticles) {
    struct Case {
        int part;
        const char* reply;
        int result;
        const char* command;
        const char* file;
    } cases[] = {
        {.part = 0, .reply = "220 7 <a@b> article\r\nSubject: x\r\n\r\n..dot\r\nend\r\n.\r\n", .result = 0,
         .command = "ARTICLE 7", .file = "Subject: x\r\n\r\n.dot\r\nend\r\n"},
        {.part = 1, .reply = "221 7 <a@b> head\r\nSubject: x\r\n.\r\n", .result = 0, .command = "HEAD 7",
         .file = "Subject: x\r\n"},
        {.part = 2, .reply = "222 7 <a@b> body\r\nbody\r\n.\r\n", .result = 0, .command = "BODY 7",
         .file = "body\r\n"},
        {.part = 0, .reply = "423 No such article number\r\n", .result = NNTP_NO_ARTICLE, .command = "ARTICLE 7",
         .file = ""},
        {.part = 0, .reply = "430 No such article\r\n", .result = NNTP_NO_ARTICLE, .command = "ARTICLE 7",
         .file = ""},
        {.part = 0, .reply = "412 No newsgroup selected\r\n", .result = NNTP_UNEXPECTED, .command = "ARTICLE 7",
         .file = ""},
    };
    for (const Case& c : cases) {
        SetUp();
        NntpStub& s = connected({c.reply});
        int rc = 0;
        std::string got = into_file([&](BufferedFile* f) { return nntp_fetch(&session, f, c.part, "7"); }, &rc);
        EXPECT_EQ(c.result, rc) << c.reply;
        EXPECT_EQ(c.file, got) << c.reply;
        // No GROUP is sent: nntp_fetch does not select a group itself and leaves that to its
        // caller.
        EXPECT_EQ((std::vector<std::string>{"MODE READER", c.command}), received(s));
    }
}

// Each reply answers the end of the article. For 441 the second number decides, and "4370" checks
// that a longer number starting with 437 is not taken for it. The entry "CLOSE" has the stub drop
// the connection instead of answering.
TEST_F(NntpClient, PostEndCodes) {
    struct Case {
        const char* reply;
        int result;
    } cases[] = {
        {.reply = "240 Article received <a@b>\r\n", .result = NNTP_OK},
        {.reply = "441 437 Unwanted newsgroup \"fido.test\"\r\n", .result = NNTP_REJECTED},
        // INN's answer to an article it has already.
        {.reply = "441 435 Duplicate\r\n", .result = NNTP_DUPLICATE},
        {.reply = "441 Posting failed\r\n", .result = NNTP_POST_FAILED},
        {.reply = "441 4370 Not the code\r\n", .result = NNTP_POST_FAILED},
        {.reply = "440 Posting not permitted\r\n", .result = NNTP_NO_POSTING},
        {.reply = "500 What?\r\n", .result = NNTP_UNEXPECTED},
        {.reply = "CLOSE", .result = NNTP_LOST},
    };
    for (const Case& c : cases) {
        SetUp();
        NntpStub& s = connected({"340 Ok, recommended message-ID <a@b>\r\n", c.reply});
        ASSERT_EQ(0, nntp_post(&session));
        const char body[] = "Subject: x\r\n\r\n..dot\r\n";
        // The size without the terminator is sent. The text ends in a line feed, so nntp_post_end
        // has to choose the short end line.
        EXPECT_EQ(0, nntp_send_raw(&session, body, sizeof body - 1));
        EXPECT_EQ(c.result, nntp_post_end(&session)) << c.reply;
        // Called for its join: s.articles is complete only when the stub has finished.
        received(s);
        ASSERT_EQ(1u, s.articles.size());
        // The article ended its line: the end line comes alone, with no empty line before it.
        EXPECT_EQ("Subject: x\n\n..dot\n", s.articles[0]);
    }
}

TEST_F(NntpClient, OverlongReplyIsCutAndItsRestDropped) {
    // The text is 20 + 6000 = 6020 characters. The session keeps 4095 of them and drops the
    // remaining 1925, far below the 64 KB at which the client gives up.
    std::string long_reply = "211 3 1 3 fido.test " + std::string(6000, 'x') + "\r\n";
    NntpStub& s = connected({long_reply, "211 3 1 3 fido.other\r\n"});
    EXPECT_EQ(0, nntp_group(&session, "fido.test"));
    EXPECT_EQ(NNTP_LINE_SIZE - 1, strlen(session.line));
    // The next reply is the next line, not the rest of the long one.
    EXPECT_EQ(0, nntp_group(&session, "fido.other"));
    EXPECT_STREQ("211 3 1 3 fido.other", session.line);
    received(s);
}

// The stub closes instead of answering GROUP. Later calls must fail at once; nntp_post gives
// NNTP_LOST and not NNTP_NO_POSTING because the posting flag from the greeting outlives the
// socket.
TEST_F(NntpClient, LostConnectionClosesTheSession) {
    NntpStub& s = connected({"CLOSE"});
    EXPECT_EQ(NNTP_LOST, nntp_group(&session, "fido.test"));
    EXPECT_EQ(nullptr, session.conn);
    EXPECT_EQ(NNTP_LOST, nntp_post(&session));
    EXPECT_EQ(NNTP_LOST, nntp_send_raw(&session, "x", 1));
    // The text joins three parts made by log_failure: the prefix message, the host the session
    // connected to, and the reason.
    EXPECT_NE(std::string::npos, support_log_text().find("News server news.example.net: no reply")) << support_log_text();
    received(s);
}

} // namespace
