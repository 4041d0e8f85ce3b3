// Fixture mails through the classification: the kind and decision bits and the texts each gives.
#include "mail/pickup/classify.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "mail/pickup/pickup.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Runs short mails through classify_incoming_email and checks the result. Each test starts with
// one default account, remote control on and no nodes, sets what it needs on account() or g_nodes,
// and only then calls run(), because classification reads that state during the call. g_config and
// g_nodes are shared by the whole process, so TearDown clears what the tests put there.
struct Classify : ::testing::Test {
    TempDir tmp;
    PickupContext context;

    void SetUp() override {
        g_config.accounts.assign(1, MailAccount{});
        g_config.set_tavfix_on(1);
        // Points into the accounts vector. A test may change this account but must not add
        // accounts, since growth could move the element and leave the pointer dangling.
        context.account = &g_config.accounts[0];
        g_nodes.nodes.clear();
    }
    void TearDown() override {
        g_config.accounts.clear();
        g_config.set_tavfix_on(0);
        g_nodes.nodes.clear();
    }
    MailAccount& account() { return g_config.accounts[0]; }

    // Classifies the text as a message file of the polled account.
    void run(const std::string& text, IncomingClassification* c, const char* own = "bob@example.test") {
        // Each call in a test uses the same path, so a test holds one mail file at a time.
        std::string path = tmp / "msg";
        write_text(path, text);
        BufferedFile* f = file_open(path.c_str(), "rb");
        // A fatal assertion in a helper leaves only the helper: the test goes on with a
        // classification that was never filled.
        ASSERT_NE(f, nullptr);
        // Must come before the call, since the polled account is reached through this context.
        c->context = &context;
        classify_incoming_email(f, c, own);
        file_close(f);
    }
};

TEST_F(Classify, HeaderSetsGiveTheirBits) {
    struct Case {
        const char* name;
        const char* text;
        // A row that names no kind or decision expects none, which is how the near misses are
        // written.
        uint8_t kind = 0;
        uint8_t decision = 0;
    } cases[] = {
        {.name = "freq in capitals with blanks", .text = "Subject: FREQ   \n\n", .kind = CLASS_FREQ},
        {.name = "freq and another word", .text = "Subject: freq files\n\n"},
        {.name = "own mailer", .text = "X-Mailer: Corvane 2.26\n\n", .kind = CLASS_OWN},
        {.name = "own gateway's mail", .text = "X-Mailer: Corvane gateway (2.26)\n\n"},
        {.name = "fido2int", .text = "X-MAILER: FidoNet 2 Internet v1\n\n", .kind = CLASS_FIDO2INT},
        {.name = "seat subject", .text = "Subject: FTN Mail Transport\n\n", .kind = CLASS_SEAT},
        {.name = "seat body line", .text = "Subject: x\n\nFtn-File: a.pkt\n", .kind = CLASS_SEAT},
        {.name = "fids", .text = "X-FIDS-Version: 1\n\n", .kind = CLASS_FIDS},
        {.name = "transx", .text = "Subject: Transport\n\nhello\nTrans-Id: 1\n", .kind = CLASS_TRANSX},
        {.name = "transx line without its subject", .text = "Subject: other\n\nTrans-Id: 1\n"},
        {.name = "allfix", .text = "Subject: x\n\nALLFIX_MSG_ID: 1a2b-3c4d\n", .kind = CLASS_ALLFIX},
        {.name = "allfix ack", .text = "\nALLFIX_ACK:    ff-1\n", .kind = CLASS_ALLFIX},
        {.name = "allfix zero", .text = "\nALLFIX_MSG_ID: 0-3c4d\n"},
        {.name = "allfix short line", .text = "\nALLFIX_ACK:\n"},
        {.name = "allfix past seven lines", .text = "\n1\n2\n3\n4\n5\n6\n7\nALLFIX_MSG_ID: 1-2\n"},
        {.name = "tavfix", .text = "Subject: TavFix\n\n", .decision = DECIDE_TAVFIX},
        {.name = "tavfix with words", .text = "Subject: tavfix pass\n\n", .decision = DECIDE_TAVFIX},
        {.name = "tavfix glued", .text = "Subject: tavfixes\n\n"},
        {.name = "addressed", .text = "To: Bob <BOB@Example.Test>\n\n", .decision = DECIDE_ADDRESSED},
        {.name = "addressed by cc", .text = "To: a@b.c\nCc: x@y.z, bob@example.test\n\n",
         .decision = DECIDE_ADDRESSED},
        {.name = "a longer address holding ours", .text = "To: xbob@example.test\n\n"},
        {.name = "ours as a prefix", .text = "To: bob@example.test.org\n\n"},
        {.name = "no header", .text = "\nbody\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new object for each row, so that bits and texts of one mail cannot carry over to the
        // next.
        IncomingClassification c;
        run(k.text, &c);
        EXPECT_EQ(c.kind, k.kind);
        EXPECT_EQ(c.decision, k.decision);
    }
}

TEST_F(Classify, RemoteControlOnlyWhenAllowed) {
    // Overrides SetUp. The same subject gives DECIDE_TAVFIX in the table above, so the setting
    // alone makes the difference.
    g_config.set_tavfix_on(0);
    IncomingClassification c;
    run("Subject: tavfix\n\n", &c);
    EXPECT_EQ(c.decision, 0);
}

// The reply address is reduced to the bare address while From keeps its name and quotes. Reply-To
// wins over an earlier REPLYADDR, which wins over From. Of two To lines the later one stays, and a
// Cc line leaves the To text empty.
TEST_F(Classify, TextsOfTheHeader) {
    struct Case {
        const char* name;
        const char* text;
        const char* to;
        const char* from;
        const char* reply;
        const char* subject;
        const char* date;
    } cases[] = {
        {.name = "reply-to first",
         .text = "From: A <a@x.y>\nREPLYADDR b@x.y\nReply-To: \"C\" <c@x.y>\nTo: T <t@x.y>\nTo: U <u@x.y>\n"
                 "Subject: Hi There\nDate: Mon, 1 Jan 2024\n\n",
         .to = "U <u@x.y>",
         .from = "A <a@x.y>",
         .reply = "c@x.y",
         .subject = "Hi There",
         .date = "Mon, 1 Jan 2024"},
        {.name = "replyaddr kludge",
         .text = "From: A <a@x.y>\n\x01REPLYADDR b@x.y\n\n",
         .to = "",
         .from = "A <a@x.y>",
         .reply = "b@x.y",
         .subject = "",
         .date = ""},
        {.name = "from alone",
         .text = "From: \"A, B\" <a@x.y>\nCc: c@x.y\n\n",
         .to = "",
         .from = "\"A, B\" <a@x.y>",
         .reply = "a@x.y",
         .subject = "",
         .date = ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IncomingClassification c;
        run(k.text, &c);
        EXPECT_EQ(c.to, k.to);
        EXPECT_EQ(c.from, k.from);
        EXPECT_EQ(c.reply_address, k.reply);
        EXPECT_EQ(c.subject, k.subject);
        EXPECT_EQ(c.date, k.date);
    }
}

TEST_F(Classify, RecipientHeader) {
    struct Case {
        const char* name;
        const char* pattern = nullptr; // the pattern option is off
        const char* text;
        const char* recipient;
        uint8_t decision = 0;
    } cases[] = {
        {.name = "ours", .text = "X-Envelope-To: Bob@Example.test\n\n", .recipient = "bob@example.test",
         .decision = DECIDE_ADDRESSED},
        {.name = "no at sign selects nothing", .text = "X-Envelope-To: bob\n\n", .recipient = ""},
        {.name = "another's", .text = "X-Envelope-To: ann@example.test\n\n", .recipient = "ann@example.test"},
        {.name = "first one counts", .text = "X-Envelope-To: ann@e.t\nX-Envelope-To: bob@example.test\n\n",
         .recipient = "ann@e.t"},
        {.name = "pattern", .pattern = "for ", .text = "X-Envelope-To: by host for bob@example.test\n\n",
         .recipient = "for bob@example.test", .decision = DECIDE_ADDRESSED},
        {.name = "pattern missing", .pattern = "for ", .text = "X-Envelope-To: bob@example.test\n\n",
         .recipient = ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The account outlives the row, so both options are set anew each time and no row depends
        // on the one before.
        account().set_has_line1(1);
        account().line1 = "x-envelope-to";
        account().set_has_line2(k.pattern != nullptr);
        // The flag set above, not the empty text, says that the pattern is off.
        account().line2 = k.pattern ? k.pattern : "";
        IncomingClassification c;
        run(k.text, &c);
        EXPECT_EQ(c.recipient, k.recipient);
        EXPECT_EQ(c.decision, k.decision);
    }
}

TEST_F(Classify, PresetRecipientStays) {
    account().set_has_line1(1);
    account().line1 = "x-envelope-to";
    IncomingClassification c;
    c.recipient = "rmail@host";
    run("X-Envelope-To: bob@example.test\n\n", &c);
    EXPECT_EQ(c.recipient, "rmail@host");
}

RuleList rule_list(unsigned kind, const char* from_pattern) {
    RuleList r;
    r.set_kind(kind);
    r.rules.push_back(make_match_rule(0x08 | 0x40, from_pattern)); // From, substring, closes the list
    return r;
}

TEST_F(Classify, LaterRuleDecidesAndNoSenderIsSought) {
    account().rules = {rule_list(1, "spam"), rule_list(0, "spam"), rule_list(2, "nothing")};
    NodeRecord node;
    node.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    node.poll.bytes.assign(10, 0);
    // This node would match the same mail, so a null sender below shows that the search was
    // skipped, not that it found nothing.
    node.poll.rules.push_back(make_match_rule(0x08 | 0x40, "spam"));
    node.pages[SUB_POLL].flags = PAGE_LOADED;
    g_nodes.nodes.push_back(node);

    IncomingClassification c;
    run("From: spam@x.y\n\n", &c);
    EXPECT_EQ(c.decision, DECIDE_DELETE);
    EXPECT_EQ(c.rule_index, 1);
    // The result points into the account's own rules, so it is valid only while that vector stays
    // unchanged.
    EXPECT_EQ(c.rule, &account().rules[1]);
    EXPECT_EQ(c.sender, nullptr);

    IncomingClassification d;
    run("From: ham@x.y\n\n", &d);
    EXPECT_EQ(d.rule, nullptr);
    EXPECT_EQ(d.decision, 0);
}

TEST_F(Classify, SenderNodeByItsMatchRules) {
    auto add = [](const char* pattern, unsigned poll_kind) {
        NodeRecord node;
        node.set_kinds(poll_kind, NODE_KIND_MAIL);
        node.poll.bytes.assign(node_poll_record_size(poll_kind), 0);
        if (pattern) node.poll.rules.push_back(make_match_rule(0x08 | 0x40, pattern));
        node.pages[SUB_POLL].flags = PAGE_LOADED;
        // Stores a copy and may move the earlier nodes, so node addresses are taken only after the
        // last add.
        g_nodes.nodes.push_back(node);
    };
    add("peer@", NODE_KIND_DIRLINK); // not an e-mail node
    add(nullptr, NODE_KIND_MAIL);    // no rules: matches nothing
    add("other@", NODE_KIND_MAIL);
    add("peer@", NODE_KIND_MAIL);
    IncomingClassification c;
    run("From: peer@node.test\n\n", &c);
    // Node 0 has the same pattern but the wrong kind, so a search by pattern alone would stop
    // there instead of at index 3.
    EXPECT_EQ(c.sender, &g_nodes.nodes[3]);

    // The remote-control bit lets a subject rule hold on any subject.
    g_nodes.nodes.clear();
    NodeRecord node;
    node.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    node.poll.bytes.assign(10, 0);
    // The word "never" is in neither subject below, so the first mail can match only through its
    // remote-control decision. The second mail, without that decision, is the counter-check.
    node.poll.rules.push_back(make_match_rule(2 | 0x08 | 0x40, "never"));
    node.pages[SUB_POLL].flags = PAGE_LOADED;
    g_nodes.nodes.push_back(node);
    IncomingClassification t;
    run("Subject: tavfix\n\n", &t);
    EXPECT_EQ(t.sender, &g_nodes.nodes[0]);
    IncomingClassification u;
    run("Subject: hello\n\n", &u);
    EXPECT_EQ(u.sender, nullptr);
}

TEST_F(Classify, FtnHeaderOfGatewayFolders) {
    MessageHeader h{};
    h.set_from("Fido User");
    h.set_to("UUCP");
    h.set_subject("A subject");
    // The length is given because the header holds zero bytes, at which a string built from a
    // plain pointer would end.
    std::string image(reinterpret_cast<const char*>(h.bytes), MessageHeader::SIZE);
    struct Case {
        unsigned type;
        const char* header;
        uint8_t kind;
        const char* subject;
        const char* from;
    } cases[] = {
        {.type = 2, .header = "\n", .kind = CLASS_FTN_HEADER, .subject = "A subject", .from = "Fido User"},
        {.type = 3, .header = "Subject: Own\n\n", .kind = CLASS_FTN_HEADER, .subject = "Own", .from = "Fido User"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        account().set_transport_type(k.type);
        IncomingClassification c;
        run(image + k.header, &c);
        EXPECT_EQ(c.kind, k.kind);
        EXPECT_EQ(c.ftn_header.to(), "UUCP");
        std::string subject, to, from;
        // The list runs from newest to oldest and each hit overwrites the last, so the oldest
        // field of a kind remains, as in header_value of the decoder. Values from the FTN header
        // may fill gaps but must not displace the mail's own "Subject: Own".
        for (const HeaderField* f = c.headers.first; f; f = f->next) {
            if (f->kind == HEADER_SUBJECT) subject = f->value;
            if (f->kind == HEADER_TO_CC) to = f->value;
            if (f->kind == HEADER_FROM) from = f->value;
        }
        EXPECT_EQ(subject, k.subject);
        EXPECT_EQ(to, "UUCP");
        EXPECT_EQ(from, k.from);
    }
    // Type 0 reads the same bytes as the header itself.
    account().set_transport_type(0);
    IncomingClassification c;
    // This mail is only 12 bytes long with no FTN header in front, so skipping one would lose the
    // subject checked below.
    run("Subject: s\n\n", &c);
    EXPECT_EQ(c.kind & CLASS_FTN_HEADER, 0);
    EXPECT_EQ(c.subject, "s");
}

} // namespace
