// The dispatch as a table from the message and the settings to the decision: what is logged, whether
// the decoder gets it, and the result the reader acts on. The decoder is a double; the real
// classification runs.
#include "mail/pickup/dispatch.h"

#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/pickup/classify.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"
#include "run/runstate.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The tests read decoded as the number of calls made to the double and set decode_answer to choose
// what it returns. SetUp resets both.
int decoded = 0, decode_answer = 1;
std::string decoded_text;
// Reads from the current position to the end, so it sees the whole message only because the
// dispatch rewinds the file before the call.
int decoder(BufferedFile* f, IncomingClassification*) {
    decoded++;
    decoded_text.clear();
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        decoded_text.append(buffer, n);
    return decode_answer;
}

// NOT_POLLED sets neither the poll mark nor the never-polled flag, which selects the second of the
// two refusal texts.
enum NodeSetup { NO_NODE, POLLED, NOT_POLLED, NEVER_POLLED };

// Runs the dispatch against the second of two accounts, so that the account's mask bit is 2 and
// differs from its index 1. Each test writes a message file, calls process_incoming_email, then
// checks the result, the number of decoder calls and often the log.
struct Dispatch : RunStateTest {
    std::string log_path, spool;
    PickupContext context;

    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        // The tests look for words of the logged messages, so the texts must be loaded before the
        // first dispatch.
        lang_load_main();
        config_set_home(dir.path.c_str());
        g_config.set_temp_dir((dir.path + "/").c_str());
        g_config.set_work_dir((dir.path + "/").c_str());
        spool = dir.path + "/spool/";
        mkdir(spool.c_str(), 0700);
        g_config.accounts.assign(2, MailAccount{});
        for (MailAccount& a : g_config.accounts) {
            a.set_from_user("bob");
            a.set_domain("example.org");
        }
        // The context points into the vector; assigning or growing g_config.accounts after this
        // would leave the pointer dangling.
        context.account = &g_config.accounts[1];
        log_path = dir.path + "/main.log";
        log_set_file(log_path.c_str());
        log_set_mask(0xFF);
        dispatch_set_decoder(decoder);
        decoded = 0;
        decode_answer = 1;
    }
    void TearDown() override {
        // Null puts the real decoder back, so the double does not stay installed for other tests
        // in the same program.
        dispatch_set_decoder(nullptr);
        log_close();
        log_set_file(nullptr);
        g_nodes.nodes.clear();
        g_config.accounts.clear();
        action_word = 0;
        RunStateTest::TearDown();
    }
    // Closing the log first makes sure its lines are in the file. The file is then removed and set
    // again, so each call returns only what was logged since the call before, and a match cannot
    // come from an earlier case.
    std::string logged() {
        log_close();
        std::string text = read_text(log_path);
        std::remove(log_path.c_str());
        log_set_file(log_path.c_str());
        return text;
    }
    void add_node(NodeSetup setup) {
        if (setup == NO_NODE) return;
        NodeRecord node;
        node.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
        node.poll.bytes.assign(10, 0);
        node.poll.rules.push_back(make_match_rule(0x08 | 0x40, "node@fido.example"));
        // The poll settings are filled in directly in memory, so the page is marked as loaded.
        node.pages[SUB_POLL].flags = PAGE_LOADED;
        // The log shows this address as 2:5020/1, which the first case looks for.
        FtnAddress a{0, 2, 5020, 1, 0};
        node_set_identity(&node, &a, 1, "Peer Node");
        node.set_poll_mark(setup == POLLED);
        node.set_never_polled(setup == NEVER_POLLED);
        g_nodes.nodes.push_back(node);
    }
};

TEST_F(Dispatch, DecisionsInTheirOrder) {
    // The defaults let a case name only the settings that differ. Designated initialisers must
    // follow the order of the members, so a new member also fixes the place where the cases have
    // to name it.
    struct Case {
        const char* name;
        std::string mail;
        NodeSetup node = NO_NODE;
        uint32_t policy = 0;
        // With -1 no rule is added. The cases use 1 for a rule that leaves the message and 0 for
        // one that deletes it, and both are logged as rule 1 because the log counts from one.
        int rule = -1; // account rule kind matching "rule@"
        bool freq_by_mail = false, plain_as_freq = false, transx_decode = false, transx_forward = false;
        // A result of 1 does not mean that the message was decoded: the delete rule gives 1
        // without a call to the decoder, which is why decoded is checked separately.
        int result;
        const char* log; // a piece of the log line
        bool decoded;
    } cases[] = {
        {.name = "known node polled in this run",
         .mail = "From: node@fido.example\nSubject: x\n\nFtn-Something\n",
         .node = POLLED,
         .result = 1,
         .log = "SEAT mail from Peer Node (2:5020/1)",
         .decoded = true},
        {.name = "known node not marked",
         .mail = "From: node@fido.example\nSubject: x\n\nbody\n",
         .node = NOT_POLLED,
         .result = 0,
         .log = "not polled in this run",
         .decoded = false},
        {.name = "known node never polled",
         .mail = "From: node@fido.example\nSubject: x\n\nbody\n",
         .node = NEVER_POLLED,
         .result = 0,
         .log = "never polled",
         .decoded = false},
        {.name = "Fido2Int allowed by the policy",
         .mail = "From: a@b.example\nX-Mailer: Fidonet 2 Internet\nSubject: x\n\nbody\n",
         .policy = 0x02,
         .result = 1,
         .log = "Fido2Int mail from a@b.example",
         .decoded = true},
        {.name = "Fido2Int without the policy",
         .mail = "From: a@b.example\nX-Mailer: Fidonet 2 Internet\nSubject: x\n\nbody\n",
         .result = 0,
         .log = "the sender is unknown",
         .decoded = false},
        {.name = "own transport",
         .mail = "From: a@b.example\nX-Mailer: Corvane 2.26\nSubject: x\n\nbody\n",
         .policy = 0x04,
         .result = 1,
         .log = "Corvane mail from",
         .decoded = true},
        {.name = "FIDS",
         .mail = "From: a@b.example\nX-FIDS-Name: f\nSubject: x\n\nbody\n",
         .policy = 0x08,
         .result = 1,
         .log = "FIDS mail from",
         .decoded = true},
        {.name = "file request by mail",
         .mail = "From: a@b.example\nSubject: FREQ\n\nfile.zip\n",
         .freq_by_mail = true,
         .result = 1,
         .log = "a file request from a@b.example",
         .decoded = true},
        {.name = "SEAT",
         .mail = "From: a@b.example\nSubject: x\n\nFtn-Foo: 1\n",
         .policy = 0x20,
         .result = 1,
         .log = "SEAT mail from",
         .decoded = true},
        {.name = "a style beats a rule",
         .mail = "From: rule@b.example\nSubject: x\n\nFtn-Foo: 1\n",
         .policy = 0x20,
         .rule = 1,
         .result = 1,
         .log = "SEAT mail from",
         .decoded = true},
        {.name = "leave rule",
         .mail = "From: rule@b.example\nSubject: x\n\nbody\n",
         .rule = 1,
         .result = 0,
         .log = "left in its mailbox (rule 1)",
         .decoded = false},
        {.name = "delete rule",
         .mail = "From: rule@b.example\nSubject: x\n\nbody\n",
         .rule = 0,
         .result = 1,
         .log = "deleted unread (rule 1)",
         .decoded = false},
        {.name = "plain mail as a file request",
         .mail = "From: a@b.example\nTo: bob@example.org\nSubject: x\n\nbody\n",
         .freq_by_mail = true,
         .plain_as_freq = true,
         .result = 1,
         .log = "a file request from",
         .decoded = true},
        {.name = "TransX decoded here for unknown senders",
         .mail = "From: a@b.example\nSubject: Transport x\n\nTrans-Id: 1\n",
         .policy = 0x40,
         .transx_decode = true,
         .result = 1,
         .log = "TransX mail from a@b.example",
         .decoded = true},
        {.name = "TransX not decoded and not forwarded",
         .mail = "From: a@b.example\nSubject: Transport x\n\nTrans-Id: 1\n",
         .policy = 0x40,
         .result = 0,
         .log = "the sender is unknown",
         .decoded = false},
        {.name = "TransX decoding on without the policy goes on to the next checks",
         .mail = "From: a@b.example\nSubject: Transport x\n\nTrans-Id: 1\nFtn-Foo: 1\n",
         .policy = 0x20,
         .transx_decode = true,
         .result = 1,
         .log = "SEAT mail from",
         .decoded = true},
        {.name = "unknown sender",
         .mail = "From: a@b.example\nSubject: x\n\nbody\n",
         .result = 0,
         .log = "Mail 7 from a@b.example is not taken",
         .decoded = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node of an earlier case has to go first, or its poll rule could still claim a later
        // message.
        g_nodes.nodes.clear();
        add_node(c.node);
        MailAccount& account = g_config.accounts[1];
        account.set_policy(c.policy);
        account.rules.clear();
        if (c.rule >= 0) {
            RuleList r;
            r.set_kind(uint32_t(c.rule));
            r.rules.push_back(make_match_rule(0x08 | 0x40, "rule@"));
            account.rules.push_back(r);
        }
        // Each setting is written in every round, including those that are off, so nothing carries
        // over from the case before.
        g_config.set_freq_by_mail(c.freq_by_mail);
        // The mask 2 selects account 1, the account in the context; 0 selects none.
        g_config.set_freq_sender_accounts(c.freq_by_mail ? 2 : 0);
        g_config.set_freq_plain_mail_accounts(c.plain_as_freq ? 2 : 0);
        g_config.set_transx_mail(c.transx_decode);
        g_config.set_transx_forward(c.transx_forward);
        std::string path = dir.path + "/m";
        write_text(path, c.mail);
        BufferedFile* f = file_open(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        decoded = 0;
        // The number 7 turns up in the log line the last case expects. The last argument, 1, says
        // that the file is complete, so no fetch is tried and opening it for reading is enough.
        EXPECT_EQ(process_incoming_email(&context, f, 7, 1), c.result);
        file_close(f);
        EXPECT_EQ(decoded, c.decoded ? 1 : 0);
        std::string log = logged();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(Dispatch, DecoderAnswersBecomeResults) {
    // Policy bit 0x02 together with the X-Mailer line of the messages gets them taken, so the
    // result depends on the decoder's answer alone.
    g_config.accounts[1].set_policy(0x02);
    struct Case {
        // Answer 0 leaves the keep bit untouched, and it is clear for this message, so the result
        // is 1 just as for answer 1. Answer 2 sets the bit and gives 0.
        int answer, result;
    } cases[] = {{.answer = 0, .result = 1}, {.answer = 1, .result = 1}, {.answer = 2, .result = 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string path = dir.path + "/m";
        write_text(path, "From: a@b.example\nX-Mailer: Fidonet 2 Internet\n\nbody\n");
        BufferedFile* f = file_open(path.c_str(), "rb");
        decode_answer = c.answer;
        EXPECT_EQ(process_incoming_email(&context, f, 1, 1), c.result);
        file_close(f);
    }
}

TEST_F(Dispatch, SizeLimitAtAndOneKilobyteAbove) {
    g_config.accounts[1].set_policy(0x02);
    g_config.set_mail_size_limit_kb(4);
    const std::string head = "From: a@b.example\nX-Mailer: Fidonet 2 Internet\n\n";
    struct Case {
        size_t size;
        // The limit works in whole kilobytes: 5 * 1024 - 1 bytes divide down to 4, which is not
        // above the limit of 4, and one byte more gives 5 and is refused.
        int result;
    } cases[] = {{.size = 4 * 1024, .result = 1}, {.size = 5 * 1024 - 1, .result = 1}, {.size = 5 * 1024, .result = 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir.path + "/m";
        // The header counts towards the size, so the filling is shortened by its length to make
        // the file exactly c.size bytes long.
        write_text(path, head + std::string(c.size - head.size(), 'x'));
        BufferedFile* f = file_open(path.c_str(), "rb");
        decoded = 0;
        EXPECT_EQ(process_incoming_email(&context, f, 1, 1), c.result);
        // The decoder runs once for a message that is taken and not at all for one that is
        // refused, so the count equals the result.
        EXPECT_EQ(decoded, c.result);
        file_close(f);
        if (!c.result) {
            EXPECT_NE(logged().find("larger than the limit"), std::string::npos);
        }
    }
    // The limit is global; 0 turns it off again for later tests.
    g_config.set_mail_size_limit_kb(0);
}

TEST_F(Dispatch, OnlyTheHeadIsHeldByLISTsSizeAndNeverFetched) {
    // A POP3 head over the limit by the size LIST gave: kept without a RETR (the session has no
    // connection, so any fetch would fail and stop the pass).
    MailAccount& account = g_config.accounts[1];
    account.set_policy(0x02);
    g_config.set_mail_size_limit_kb(10);
    Pop3ClientSession session;
    // The head in the file is far below the limit, so only the size in the session, 11 KB against
    // 10, can cause the refusal.
    session.message_size = 11 * 1024;
    context.current = &session;
    std::string path = dir.path + "/m";
    write_text(path, "From: a@b.example\nX-Mailer: Fidonet 2 Internet\n\nbody\n");
    // Opened for writing too, because the fetch in the second half truncates the file and writes
    // the message into it.
    BufferedFile* f = file_open(path.c_str(), "r+b");
    EXPECT_EQ(process_incoming_email(&context, f, 3, 0), 0);
    EXPECT_EQ(decoded, 0);
    // Under the limit the rest is fetched; a lost connection stops the pass.
    session.message_size = 9 * 1024;
    EXPECT_EQ(process_incoming_email(&context, f, 3, 0), -1);
    EXPECT_NE(logged().find("Message 3 could not be fetched"), std::string::npos);
    file_close(f);
    // The session is local to the test while the context belongs to the fixture, so the pointer is
    // cleared before the session ends.
    context.current = nullptr;
    g_config.set_mail_size_limit_kb(0);
}

TEST_F(Dispatch, TransxForwardedToTheIncomingSpool) {
    MailAccount& account = g_config.accounts[1];
    g_config.set_transx_forward(1);
    // Mask 2 is the bit of account 1. Forwarding takes both this bit and the switch above, and it
    // needs local decoding to be off.
    g_config.set_transx_forward_accounts(2);
    g_config.set_fetch_mail_dir(spool.c_str());
    g_config.set_spool_user("carol");
    std::string path = dir.path + "/m";
    const std::string mail = "From: a@b.example\nSubject: Transport x\n\nTrans-Id: 1\n";
    write_text(path, mail);
    BufferedFile* f = file_open(path.c_str(), "rb");
    EXPECT_EQ(process_incoming_email(&context, f, 1, 1), 1);
    file_close(f);
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(read_text(spool + "0.txt"), mail);
    EXPECT_EQ(read_text(spool + "0.wrk"), "From: a@b.example\nTo: carol@example.org\n");
    (void)account;
    g_config.set_transx_forward(0);
}

} // namespace
