// Returns to the sender: the reply's text, its queue records, and the senders that get none.
#include "mail/pickup/dispatch.h"

#include "mail/pickup/classify.h"
#include "mail/smtp/account_fields.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>

namespace {

// Keeps its defaults when nothing was queued. With several entries the last one read overwrites
// the text, flags and envelope, so tests check entries as well.
struct Returned {
    std::string text;             // the reply queued
    uint32_t flags = 0;           // its file flags
    std::vector<std::string> envelope; // the three texts of its type-8 record
    size_t entries = 0;           // queue entries with a .tq
};

struct Returns : QueueHome {
    PickupContext context;
    void SetUp() override {
        QueueHome::SetUp();
        g_config.accounts.assign(1, MailAccount{});
        MailAccount& a = g_config.accounts[0];
        a.set_from_user("bob");
        a.set_domain("example.org");
        // Shows up in a reply only once a test sets transport type 1.
        mail_account_transport(&a).set_uucp_system("mysys");
        context.account = &a;
    }
    void TearDown() override {
        QueueHome::TearDown();
        // The configuration is global, so the accounts are emptied lest they reach the next test.
        g_config.accounts.clear();
    }
    // Classifies the mail and returns it; what the queue holds afterwards.
    Returned run(const std::string& mail, IncomingClassification* c, const RuleList* rule = nullptr) {
        std::string path = home + "/mail";
        write_text(path, mail);
        BufferedFile* f = file_open(path.c_str(), "rb");
        c->context = &context;
        classify_incoming_email(f, c, "bob@example.org");
        // Set after the classification, so that the test's rule replaces whatever was chosen
        // there.
        if (rule) c->rule = rule;
        return_email_to_sender(c, f, &g_config.accounts[0]);
        file_close(f);
        Returned r;
        DIR* d = opendir(queue_dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            // The length check comes first because size() - 3 would wrap for "." and substr would
            // throw. A bare ".tq" is left out too.
            if (name.size() < 4 || name.substr(name.size() - 3) != ".tq") continue;
            r.entries++;
            // The name is appended directly, so queue_dir has to end with a separator.
            QueueRecord* first = queue_chain_load((queue_dir + name).c_str());
            for (QueueRecord* q = first; q; q = q->next) {
                if (q->type() == QREC_FILE_TO_SEND && q->path) {
                    // The reply is read through the path in its record, which also proves that the
                    // queued file is still there.
                    r.text = read_text(q->path);
                    r.flags = q->file_flags();
                }
                if (q->type() == QREC_THREE_STRINGS)
                    r.envelope = {q->strings[0], q->strings[1], q->strings[2]};
            }
            queue_chain_free(first);
        }
        if (d) closedir(d);
        return r;
    }
};

TEST_F(Returns, TheReplyCarriesTheWholeMessage) {
    // Long enough to show a reader that splits lines at a buffer of about a thousand bytes.
    const std::string long_line(1500, 'L');
    const std::string mail = "From: Petr <petr@example.net>\nTo: bob@example.org\nSubject: hello\n\nfirst\n" +
                             long_line + "\nlast\n";
    IncomingClassification c;
    Returned r = run(mail, &c);
    ASSERT_EQ(r.entries, 1u);
    EXPECT_EQ(c.result & RESULT_KEEP, 0);
    EXPECT_EQ(r.envelope, (std::vector<std::string>{"bob", "example.org", "petr@example.net"}));
    // rfind with position 0 matches only at the start, so no UUCP line may come before the header
    // for this account.
    EXPECT_EQ(r.text.rfind("From: Corvane <bob@example.org>\nTo: petr@example.net\n", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("\nAuto-Submitted: auto-replied\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.text, std::regex("\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                     "\\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\n")))
        << r.text;
    EXPECT_NE(r.text.find("Content-Type: message/rfc822\n\n" + mail), std::string::npos) << "whole lines, as they came";
    std::smatch m;
    // The boundary changes with each reply, so it is taken from the header and then looked for in
    // the closing line.
    ASSERT_TRUE(std::regex_search(r.text, m, std::regex("boundary=\"(=_\\d+\\.\\d+\\.\\d+_=)\"")));
    EXPECT_NE(r.text.find("\n--" + m[1].str() + "--\n"), std::string::npos);
    // Only these two flags are checked; the others may change without failing the test.
    EXPECT_EQ(r.flags & (QF_DELETE | QF_PLAIN), uint32_t(QF_DELETE | QF_PLAIN));
}

TEST_F(Returns, UucpAccountBeginsWithTheFromLine) {
    g_config.accounts[0].set_transport_type(1);
    IncomingClassification c;
    Returned r = run("From: petr@example.net\nSubject: x\n\nbody\n", &c);
    EXPECT_EQ(r.text.rfind("From bob@example.org remote mysys\nFrom: Corvane <bob@example.org>\n", 0), 0u) << r.text;
}

// A mailbox hands the message with its "From " envelope line: the returned message is the mail alone.
TEST_F(Returns, EnvelopeLineOfAMailboxLeftOut) {
    g_config.accounts[0].set_transport_type(12);
    // The last body line begins with "From " as an envelope does, and has to survive because it is
    // not the first line.
    const std::string mail = "From: petr@example.net\nSubject: x\n\nbody\nFrom here on\n";
    IncomingClassification c;
    Returned r = run("From petr@example.net Sat Dec 19 10:00:00 2026\n" + mail, &c);
    // The "--" is the start of the closing boundary, so the match also proves that nothing was
    // added or lost at the end of the mail.
    EXPECT_NE(r.text.find("Content-Type: message/rfc822\n\n" + mail + "--"), std::string::npos) << r.text;
}

TEST_F(Returns, ShortReturnAndExplanationOfTheRule) {
    write_text(home + "/why.txt", "Not here.\n");
    RuleList rule;
    rule.set_kind(2);
    rule.line = home + "/why.txt";
    // Bit 0 asks for the short return.
    rule.set_list_options(1);
    std::string body;
    for (int i = 1; i <= 15; i++)
        body += "line " + std::to_string(i) + "\n";
    IncomingClassification c;
    Returned r = run("From: petr@example.net\nSubject: x\n\n" + body + "\nafter " + body, &c, &rule);
    EXPECT_NE(r.text.find("Content-Type: text/plain\n\nNot here.\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("line 9\n"), std::string::npos);
    EXPECT_EQ(r.text.find("line 10\n"), std::string::npos) << "nine lines after each empty line";
    EXPECT_NE(r.text.find("\nafter line 1\n"), std::string::npos);
}

TEST_F(Returns, NoneToDaemonsAutomaticOrBulkMail) {
    struct Case {
        const char* name;
        std::string mail;
    } cases[] = {
        {.name = "mailer daemon", .mail = "From: MAILER-DAEMON@example.net\nSubject: x\n\nb\n"},
        {.name = "auto-submitted", .mail = "From: a@example.net\nAuto-Submitted: auto-replied\n\nb\n"},
        {.name = "auto-generated", .mail = "From: a@example.net\nAuto-Submitted: Auto-Generated\n\nb\n"},
        {.name = "bulk", .mail = "From: a@example.net\nPrecedence: bulk\n\nb\n"},
        {.name = "list", .mail = "From: a@example.net\nPrecedence: list\n\nb\n"},
        {.name = "junk", .mail = "From: a@example.net\nPrecedence: junk\n\nb\n"},
        {.name = "null sender", .mail = "Return-Path: <>\nFrom: a@example.net\n\nb\n"},
        {.name = "no sender", .mail = "Subject: x\n\nb\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IncomingClassification c;
        Returned r = run(k.mail, &c);
        EXPECT_EQ(r.entries, 0u);
        EXPECT_EQ(c.result & RESULT_KEEP, 0) << "counts as consumed";
    }
    // This one comes last because its reply stays in the queue and would be counted by every later
    // run.
    IncomingClassification c;
    EXPECT_EQ(run("From: a@example.net\nAuto-Submitted: no\n\nb\n", &c).entries, 1u) << "\"no\" is a person's mail";
}

// Accounts 1 to 3 form the group, with x and y as unlike neighbours on both sides that must stay
// out of it.
TEST_F(Returns, ReplyAccountMaskOfAGroup) {
    g_config.accounts.assign(5, MailAccount{});
    const char* users[] = {"x", "bob", "bob", "bob", "y"};
    for (int i = 0; i < 5; i++) {
        g_config.accounts[size_t(i)].set_from_user(users[i]);
        g_config.accounts[size_t(i)].set_domain("example.org");
    }
    EXPECT_EQ(reply_account_mask(&g_config.accounts[2]), 0u) << "none of the group sends";
    g_config.accounts[3].set_group_sender(1);
    // Account 1 does not send itself; the walk forward over its group finds 3.
    EXPECT_EQ(reply_account_mask(&g_config.accounts[1]), 1u << 3);
    EXPECT_EQ(reply_account_mask(&g_config.accounts[3]), 1u << 3);
    EXPECT_EQ(reply_account_mask(&g_config.accounts[4]), 0u);
    g_config.accounts[1].set_group_sender(1);
    // Accounts 1 and 3 both send now, and the search from the start of the group meets 1 first.
    EXPECT_EQ(reply_account_mask(&g_config.accounts[2]), 1u << 1);
}

} // namespace
