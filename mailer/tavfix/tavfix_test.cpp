/*
 * Drives TavFix through tavfix_request and tavfix_command with netmails built in memory, and
 * checks the node records, their change flags and the netmails that come back. The fixture
 * installs a mailer that copies finished netmails into a vector, and it rebuilds the global node
 * list before each test. Expected replies are put together from the loaded language messages, so
 * the wording may change without breaking a test. Nodes, configuration, mailer and day counts are
 * global state, so setup has to reset them and teardown has to detach them.
 */
#include "mailer/tavfix/tavfix.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The only address put in the AKA table, so a request counts as ours only when it is sent here.
const FtnAddress OWN{0, 2, 280, 100, 0};
const FtnAddress MAIL_NODE{0, 2, 280, 1, 0};
const FtnAddress BINKP_NODE{0, 2, 280, 2, 0};
const FtnAddress OPEN_NODE{0, 2, 280, 3, 0};
const FtnAddress FTP_NODE{0, 2, 280, 4, 0};
// Belongs to no node in the list. It serves as an unknown sender and also as a destination that is
// not ours.
const FtnAddress STRANGER{0, 2, 280, 99, 0};
const FtnAddress OWN_AKAS[] = {OWN};

// Netmails in the order they were written. Tests with several requests clear it in between, or
// read back(), because reply() returns the first match.
std::vector<TavFixNetmail> written;
// Runs inside the mailer call, while the command is still in progress, so a test can look at the
// state at that moment. An empty std::function throws when called, hence the check before use.
std::function<void()> on_write;

int collect(void*, const TavFixNetmail* mail) {
    written.push_back(*mail);
    if (on_write) on_write();
    return 1;
}

bool has_tavfix(const NodeRecord& n) {
    return n.loaded(SUB_PASSWORD) && !n.passwords.texts[NODE_PASSWORD_TAVFIX].empty();
}

// A null password leaves the password page unloaded, which is a different state from a loaded page
// with an empty password. Both occur in the tests.
NodeRecord make_node(const char* name, FtnAddress address, unsigned kind, const char* tavfix_password) {
    NodeRecord n;
    node_set_identity(&n, &address, 1, name);
    n.set_kinds(kind, kind);
    // Settings views such as NodeMailSettings work directly on these bytes, so the buffers need
    // their full size for the kind before a setter is used.
    n.send.bytes.assign(node_send_record_size(kind), 0);
    n.poll.bytes.assign(node_poll_record_size(kind), 0);
    n.pages[SUB_SEND].flags = n.pages[SUB_POLL].flags = PAGE_LOADED;
    if (tavfix_password) {
        node_set_passwords(&n, 0, "pkt", "", "session", tavfix_password);
        n.pages[SUB_PASSWORD].flags = PAGE_LOADED;
    }
    return n;
}

// The nodes are addressed by index: 0 mail, 1 binkp, 2 the node without a password, 3 FTP. A new
// node belongs at the end, or the accessors and the lock test point at the wrong one.
struct TavFixTest : ::testing::Test {
    TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are initialised in
    // declaration order.
    std::string home = dir.path;
    MessageTable texts;

    void SetUp() override {
        config_set_home(home.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        // A fatal failure here makes the test framework skip the test body, while TearDown still
        // runs.
        ASSERT_TRUE(lang_load_section(10, &texts));
        address_set_tables(OWN_AKAS, {}, {});
        g_config.set_remove_tavfix_requests(1);

        g_nodes.nodes.clear();
        g_nodes.nodes.push_back(make_node("Mail Sysop", MAIL_NODE, NODE_KIND_MAIL, "Secret"));
        g_nodes.nodes.push_back(make_node("Binkp Sysop", BINKP_NODE, NODE_KIND_BINKP, "Pw2"));
        g_nodes.nodes.push_back(make_node("Open Sysop", OPEN_NODE, NODE_KIND_MAIL, nullptr));
        g_nodes.nodes.push_back(make_node("Ftp Sysop", FTP_NODE, NODE_KIND_FTP, "Pw4"));
        // The locks are held by pointer, so their addresses stay valid while this vector grows and
        // the nodes can keep raw pointers to them.
        g_nodes.locks.clear();
        for (NodeRecord& n : g_nodes.nodes) {
            g_nodes.locks.push_back(std::make_unique<CriticalSection>());
            n.lock = g_nodes.locks.back().get();
        }
        // The starting state the mail tests rely on. Encoding stays at the zero from make_node,
        // which the status test expects to be shown as "SEAT" with "MIME (Base64)".
        NodeMailSettings m{mail_node().send.bytes.data()};
        m.set_address("old@example.org");
        m.set_style(MAIL_PROTOCOL_FTN);
        m.set_subject_tag("FTN mail");
        // A bit mask: 2 is bit 1, so the node uses g_config.accounts[1], the one the status test
        // fills in.
        m.set_account_mask(2);
        NodeRecord& mail = mail_node();
        mail.poll.rules.push_back(make_match_rule(0x00, "first@example.org"));
        mail.poll.rules.push_back(make_match_rule(0x00, "second@example.org"));
        // The poll record keeps its own rule count beside the vector. Both have to be changed
        // together.
        mail.poll.mail_poll()->set_rule_count(2);
        NodeBinkpSettings{binkp_node().send.bytes.data()}.set_hosts("binkp.example.org");
        // Drops the marks left by the building steps, so that a PAGE_CHANGED seen later comes from
        // a command.
        for (NodeRecord& n : g_nodes.nodes)
            for (NodePage& p : n.pages)
                p.flags &= ~PAGE_CHANGED;
        written.clear();
        on_write = nullptr;
        // The counts last for the whole process and go by sender. Without the reset, wrong
        // passwords in one test would use up the three refusals of the same address in the next.
        tavfix_reset_counts();
        tavfix_set_mailer(TavFixMailer{collect, nullptr});
    }
    // Nodes are cleared before the locks because they hold raw pointers to them.
    void TearDown() override {
        tavfix_set_mailer(TavFixMailer{});
        lang_free_section(&texts);
        address_set_tables({}, {}, {});
        g_nodes.nodes.clear();
        g_nodes.locks.clear();
        g_config.accounts.clear();
    }

    NodeRecord& mail_node() { return g_nodes.nodes[0]; }
    NodeRecord& binkp_node() { return g_nodes.nodes[1]; }
    NodeRecord& open_node() { return g_nodes.nodes[2]; }
    // A view on the node's bytes, not a copy: setters change the node, and a view taken earlier
    // sees what a command writes into the same buffer.
    NodeMailSettings mail() { return NodeMailSettings{mail_node().send.bytes.data()}; }
    std::string m(int n) { return lang_message(&texts, 10, uint32_t(n)); }
    // For messages that are printf formats with one string argument. The result is cut at 511
    // characters.
    std::string mf(int n, const char* arg) {
        char out[512];
        snprintf(out, sizeof out, m(n).c_str(), arg);
        return out;
    }

    // Sends a request; the reply's text ("" when no reply was written) and the request's result.
    int request(FtnAddress from, const char* subject, const std::string& text, const char* to = "TavFix",
                FtnAddress at = OWN) {
        // The length is passed separately, so a zero byte inside the text does not shorten the
        // request. The mangled requests depend on that.
        TavFixRequest r{to, from, at, subject, text.c_str(), text.size()};
        return tavfix_request(&r);
    }
    // Picks the reply by its subject, message 48, because status and help netmails land in the
    // same vector under other subjects. The pointer is good only until written changes.
    const TavFixNetmail* reply() {
        for (const TavFixNetmail& w : written)
            if (w.subject == m(48)) return &w;
        return nullptr;
    }
    // The marker keeps "no reply" apart from a reply with an empty text, which is what commands
    // without an answer produce.
    std::string reply_text() { return reply() ? reply()->text : std::string("<no reply>"); }
};

TEST_F(TavFixTest, RequestsAreRecognisedByNameAndOwnAka) {
    EXPECT_EQ(request(MAIL_NODE, "Secret", "%PAUSE\r", "Someone"), 0);
    EXPECT_EQ(request(MAIL_NODE, "Secret", "%PAUSE\r", "TavFix", STRANGER), 0);
    EXPECT_TRUE(written.empty());
    EXPECT_FALSE(mail_node().news_or_paused());

    // With the switch off the request is still carried out. The result 0 then only means that the
    // message stays where it is.
    g_config.set_remove_tavfix_requests(0);
    EXPECT_EQ(request(MAIL_NODE, "Secret", "%PAUSE\r", "tavfix"), 0);
    EXPECT_TRUE(mail_node().news_or_paused());
    g_config.set_remove_tavfix_requests(1);
    // A request without command lines is still a request and still gets a reply.
    EXPECT_EQ(request(MAIL_NODE, "Secret", ""), 1);

    // One reply each for the two requests that were recognised. The two before them wrote nothing.
    ASSERT_EQ(written.size(), 2u);
    const TavFixNetmail& r = written[0];
    EXPECT_EQ(r.to_name, "Mail Sysop");
    EXPECT_EQ(r.attributes, 0x0101);
    // The reply swaps the request's addresses: it comes from the AKA that was written to and goes
    // to the sender. compare_address gives 0 for equal addresses.
    EXPECT_EQ(compare_address(&r.origin, &OWN), 0);
    EXPECT_EQ(compare_address(&r.destination, &MAIL_NODE), 0);
    EXPECT_EQ(r.subject, m(48));
}

TEST_F(TavFixTest, UnknownNodeGetsNoReply) {
    // The result is 1 although no node matches: name and destination decide whether it is a TavFix
    // request, not the sender.
    EXPECT_EQ(request(STRANGER, "x", "%STATUS\r"), 1);
    EXPECT_TRUE(written.empty());
}

TEST_F(TavFixTest, WrongPasswordGetsOnlyTheRefusal) {
    // The refusal covers the whole request. Even %STATUS, which a node without a password may use,
    // gives no netmail here.
    request(MAIL_NODE, "Wrong", "%PAUSE\r%EMAIL new@example.org\r%STATUS\r");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(reply_text(), m(50));
    EXPECT_FALSE(mail_node().news_or_paused());
    EXPECT_STREQ(mail().address(), "old@example.org");
}

// The origin is whatever a packet claims: what one request, or one claimed sender in a day, can make
// us write stays small.
TEST_F(TavFixTest, RequestsCannotMultiplyOurMail) {
    std::string log = home + "/main.log";
    log_set_file(log.c_str());
    log_set_mask(0xFF);
    auto count_of = [&](const std::string& subject) {
        size_t n = 0;
        for (const TavFixNetmail& w : written) n += w.subject == subject;
        return n;
    };
    std::string many;
    // Even lines ask for help and odd ones for the status, 4096 of each, in mixed case so that
    // repeats are recognised whatever their spelling.
    for (int i = 0; i < 8192; i++) many += i % 2 ? "%status\r" : "%HELP\r";
    // Without this file %HELP writes no netmail, and the count below would be 2 instead of 3.
    std::ofstream(home + "/tavfix.txt", std::ios::binary) << "Commands\r";
    request(OPEN_NODE, "", many);
    EXPECT_EQ(written.size(), 3u) << "one status, one help, one reply";
    written.clear();
    for (int i = 0; i < 300; i++)
        request(MAIL_NODE, "Wrong", "%PAUSE\r");
    EXPECT_EQ(count_of(m(48)), size_t(TAVFIX_REFUSALS_PER_DAY));
    written.clear();
    // Commands beyond the day's number are not executed: the last pause stays undone.
    std::string toggles;
    // With 100 commands, number 0 pauses and number 99 resumes, so the node ends up running. The
    // appended %PAUSE is the 101st and would show if it were executed.
    for (unsigned i = 0; i < TAVFIX_COMMANDS_PER_DAY; i++) toggles += i % 2 ? "%RESUME\r" : "%PAUSE\r";
    request(MAIL_NODE, "Secret", toggles + "%PAUSE\r");
    EXPECT_FALSE(mail_node().news_or_paused());
    // A new request on the same day does not bring a new allowance.
    request(MAIL_NODE, "Secret", "%PAUSE\r");
    EXPECT_FALSE(mail_node().news_or_paused());
    // The log is closed before it is read, and the file name is taken back so that later tests do
    // not write into this test's directory.
    log_close();
    log_set_file(nullptr);
    std::string text = read_text(log);
    // Once a day for each sender: the 8192 lines of the first request hit the cap as well.
    const struct {
        const char* line;
        size_t times;
    } logged[] = {{"more than 3 times today", 1}, {"more than 100 commands today", 2}};
    // The command limit is logged twice because two senders reach it: the open node with its 8192
    // lines and the mail node with the toggles. The mail node goes over it in two requests but is
    // logged once.
    for (const auto& l : logged) {
        size_t n = 0;
        for (size_t at = text.find(l.line); at != std::string::npos; at = text.find(l.line, at + 1)) n++;
        EXPECT_EQ(n, l.times) << l.line;
    }
    // Another sender has its own day.
    request(BINKP_NODE, "Pw2", "%PAUSE\r");
    EXPECT_TRUE(binkp_node().news_or_paused());
}

TEST_F(TavFixTest, PasswordInOtherCaseIsAccepted) {
    request(MAIL_NODE, "sEcReT", "%PAUSE\r");
    EXPECT_TRUE(mail_node().news_or_paused());
    // A pause shows in slot_changed, whereas new addresses, hosts and passwords are checked
    // through the PAGE_CHANGED flag of their page.
    EXPECT_TRUE(mail_node().slot_changed());
}

TEST_F(TavFixTest, PauseThenResumeInOneRequest) {
    request(MAIL_NODE, "Secret", "%PAUSE\r%RESUME\r");
    EXPECT_FALSE(mail_node().news_or_paused());
    // The node counts as changed even though the two commands cancel each other out. The whole
    // reply is message 6, so %PAUSE adds no text of its own.
    EXPECT_TRUE(mail_node().slot_changed());
    EXPECT_EQ(reply_text(), m(6));
}

TEST_F(TavFixTest, LineEndsAndPrefixes) {
    // CR, LF and CR LF all end lines; "%pausenow" is the pause command; text lines are ignored.
    request(MAIL_NODE, "Secret", "Hello\n%pausenow\r\n%SUBJECT  Tagged\n\x01MSGID: 2:280/1 1\r");
    EXPECT_TRUE(mail_node().news_or_paused());
    // The two blanks after %SUBJECT are skipped and do not become part of the tag.
    EXPECT_STREQ(mail().subject_tag(), "Tagged");
    EXPECT_EQ(reply_text(), mf(46, "Tagged"));
}

TEST_F(TavFixTest, EmailSetsTheAddressAndAppendsAFromRule) {
    // Neither line has an effect: the first lacks the blank between command and address, and the
    // second differs from the present address only in case.
    request(MAIL_NODE, "Secret", "%emailnew@example.org\r%EMAIL OLD@example.org\r");
    EXPECT_STREQ(mail().address(), "old@example.org");
    EXPECT_FALSE(mail_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    EXPECT_EQ(reply_text(), "");

    written.clear();
    // 67 characters long: it fits the node's address field but not the text of a match rule, which
    // keeps the first 49.
    const std::string address = "a.very.long.mailbox.name.that.goes.on@and-a-long-domain.example.org";
    request(MAIL_NODE, "Secret", "%EMAIL " + address + "\r");
    EXPECT_EQ(mail().address(), address);
    EXPECT_TRUE(mail_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    EXPECT_TRUE(mail_node().pages[SUB_POLL].flags & PAGE_CHANGED);
    const std::vector<MatchRule>& rules = mail_node().poll.rules;
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(mail_node().poll.mail_poll()->rule_count(), 3u);
    // The new rule joins the group of the rule that was last: rule 1 now chains to the next one,
    // while rule 0 stays as it was.
    EXPECT_EQ(rules[0].chaining(), 0u);
    EXPECT_EQ(rules[1].chaining(), 1u);
    EXPECT_EQ(rules[2].flags(), 0x48); // From, substring, closes its group
    EXPECT_EQ(std::string(rules[2].text()), address.substr(0, 49));
    // The reply quotes the full address, not the shortened text of the rule.
    EXPECT_EQ(reply_text(), mf(28, address.c_str()));
}

TEST_F(TavFixTest, EmailWithAFullRuleListSetsOnlyTheAddress) {
    NodeRecord& n = mail_node();
    // 250 rules is the limit. The address is still set then, but no rule is added and the poll
    // page stays unmarked.
    n.poll.rules.assign(250, make_match_rule(0x00, "x@example.org"));
    n.poll.mail_poll()->set_rule_count(250);
    request(MAIL_NODE, "Secret", "%EMAIL new@example.org\r");
    EXPECT_STREQ(mail().address(), "new@example.org");
    EXPECT_EQ(n.poll.rules.size(), 250u);
    EXPECT_FALSE(n.pages[SUB_POLL].flags & PAGE_CHANGED);
}

// One row gives the mail settings before a command, the command line, and the settings, reply and
// change mark expected after it.
struct MailFormatCase {
    const char* label;
    // As the rows use them, protocols are 0 none, 1 SEAT, 2 FIDS, 3 ALLFIX and 4 TransX. Encodings
    // are 0 MIME, 1 UUENCODE, 2 XXencode, and 3 for TransX or, with own set, for Tav.
    unsigned protocol, encoding;
    bool own;
    const char* line;
    unsigned want_protocol, want_encoding;
    bool want_own;
    const char* want_subject; // the tag starts as "FTN mail"
    const char* prefix;       // "%TRANSPORT: " or "%ENCODING: "
    int reply;                // message number, -1 none
    // Whether the send page must be marked. A command can succeed without a mark: SEAT for a node
    // already on SEAT with MIME is confirmed with message 29 but changes nothing.
    bool marked;
};

TEST_F(TavFixTest, TransportAndEncodingWords) {
    const char* T = "%TRANSPORT: ";
    const char* E = "%ENCODING: ";
    // A new transport replaces an encoding it cannot carry. SEAT keeps MIME but turns XXencode (2)
    // into UUENCODE (1). ALLFIX and FIDS go to 1 here, and ALLFIX also clears own. NONE turns
    // TransX's 3 into 1 but keeps 3 when own is set. TransX forces 3 and empties the subject tag.
    // An encoding that does not fit the transport is refused with a message and leaves the
    // settings alone.
    const MailFormatCase cases[] = {
        {.label = "transx",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%transport transx",
         .want_protocol = 4,
         .want_encoding = 3,
         .want_own = false,
         .want_subject = "",
         .prefix = T,
         .reply = 30,
         .marked = true},
        {.label = "SEAT from XX",
         .protocol = 0,
         .encoding = 2,
         .own = false,
         .line = "%TRANSPORT SEAT",
         .want_protocol = 1,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 29,
         .marked = true},
        {.label = "SEAT keeps MIME",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%TRANSPORT SEAT",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 29,
         .marked = false},
        {.label = "ALLFIX",
         .protocol = 0,
         .encoding = 0,
         .own = true,
         .line = "%TRANSPORT allfix",
         .want_protocol = 3,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 31,
         .marked = true},
        {.label = "FIDS",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%TRANSPORT fids",
         .want_protocol = 2,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 32,
         .marked = true},
        {.label = "NONE from TransX",
         .protocol = 4,
         .encoding = 3,
         .own = false,
         .line = "%TRANSPORT none",
         .want_protocol = 0,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 33,
         .marked = true},
        {.label = "NONE keeps the own encoding",
         .protocol = 1,
         .encoding = 3,
         .own = true,
         .line = "%TRANSPORT NONE",
         .want_protocol = 0,
         .want_encoding = 3,
         .want_own = true,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 33,
         .marked = true},
        {.label = "unknown transport",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%TRANSPORT pigeon",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = T,
         .reply = 34,
         .marked = false},
        {.label = "XXencode for SEAT",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING XXencode",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 39,
         .marked = false},
        {.label = "XXencode for plain",
         .protocol = 0,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING xxencode",
         .want_protocol = 0,
         .want_encoding = 2,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 40,
         .marked = true},
        {.label = "MIME for FIDS",
         .protocol = 2,
         .encoding = 1,
         .own = false,
         .line = "%ENCODING MIME",
         .want_protocol = 2,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 37,
         .marked = false},
        {.label = "Base64 for SEAT",
         .protocol = 1,
         .encoding = 1,
         .own = false,
         .line = "%ENCODING base64",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 38,
         .marked = true},
        {.label = "UUENCODE for TransX",
         .protocol = 4,
         .encoding = 3,
         .own = false,
         .line = "%ENCODING UUENCODE",
         .want_protocol = 4,
         .want_encoding = 3,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 35,
         .marked = false},
        {.label = "UUENCODE clears the own encoding",
         .protocol = 0,
         .encoding = 1,
         .own = true,
         .line = "%ENCODING UUENCODE",
         .want_protocol = 0,
         .want_encoding = 1,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 36,
         .marked = true},
        {.label = "TransX without TransX",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING TransX",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 41,
         .marked = false},
        {.label = "Tav for plain",
         .protocol = 0,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING tav",
         .want_protocol = 0,
         .want_encoding = 3,
         .want_own = true,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 53,
         .marked = true},
        {.label = "Tav for SEAT",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING Tav",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = 52,
         .marked = false},
        {.label = "unknown encoding",
         .protocol = 1,
         .encoding = 0,
         .own = false,
         .line = "%ENCODING rot13",
         .want_protocol = 1,
         .want_encoding = 0,
         .want_own = false,
         .want_subject = "FTN mail",
         .prefix = E,
         .reply = -1,
         .marked = false},
    };
    for (const MailFormatCase& c : cases) {
        SCOPED_TRACE(c.label);
        NodeMailSettings s = mail();
        s.set_style(c.protocol);
        s.set_encoding(c.encoding);
        s.set_wide_alphabet(c.own);
        // Set again for each row because the TransX row empties the tag.
        s.set_subject_tag("FTN mail");
        mail_node().pages[SUB_SEND].flags &= ~PAGE_CHANGED;
        written.clear();
        // Every row costs the mail node one command of its 100 a day, which the table stays well
        // below.
        request(MAIL_NODE, "Secret", std::string(c.line) + "\r");
        EXPECT_EQ(s.style(), c.want_protocol);
        EXPECT_EQ(s.encoding(), c.want_encoding);
        EXPECT_EQ(bool(s.wide_alphabet()), c.want_own);
        EXPECT_STREQ(s.subject_tag(), c.want_subject);
        // The prefix is expected even for an unknown encoding, where -1 means that nothing follows
        // it. Message 34 is a format that takes the unknown word.
        std::string reply_wanted = c.prefix;
        if (c.reply == 34)
            reply_wanted += mf(34, "pigeon");
        else if (c.reply >= 0)
            reply_wanted += m(c.reply);
        EXPECT_EQ(reply_text(), reply_wanted);
        EXPECT_EQ(bool(mail_node().pages[SUB_SEND].flags & PAGE_CHANGED), c.marked);
    }
}

TEST_F(TavFixTest, CommandsThatDoNotFitTheTransportDoNothing) {
    // These commands need a mail node. On a binkp node they are passed over without an error text,
    // so the reply exists but is empty.
    request(BINKP_NODE, "Pw2", "%SUBJECT New\r%EMAIL x@example.org\r%TRANSPORT SEAT\r");
    EXPECT_FALSE(binkp_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    EXPECT_EQ(reply_text(), "");

    written.clear();
    request(MAIL_NODE, "Secret", "%SITE ftp.example.org\r");
    EXPECT_FALSE(mail_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    EXPECT_EQ(reply_text(), "");
}

TEST_F(TavFixTest, SiteSetsTheHostOfABinkpNode) {
    // The same host in another case is no change, so the page stays unmarked.
    request(BINKP_NODE, "Pw2", "%SITE BINKP.example.org\r");
    EXPECT_FALSE(binkp_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    request(BINKP_NODE, "Pw2", "%SITE new.example.org:24555\r");
    EXPECT_STREQ(NodeBinkpSettings{binkp_node().send.bytes.data()}.hosts(), "new.example.org:24555");
    EXPECT_TRUE(binkp_node().pages[SUB_SEND].flags & PAGE_CHANGED);
    // Uses back() because the first request wrote a reply too, and reply() would find that one.
    EXPECT_EQ(written.back().text, mf(45, "new.example.org:24555"));
}

TEST_F(TavFixTest, SiteSetsTheHostOfAnFtpNode) {
    NodeRecord& ftp = g_nodes.nodes[3];
    request(FTP_NODE, "Pw4", "%SITE ftp.example.org\r");
    EXPECT_STREQ(ftp.send.ftp()->host(), "ftp.example.org");
    EXPECT_TRUE(ftp.pages[SUB_SEND].flags & PAGE_CHANGED);
    EXPECT_EQ(written.back().text, mf(45, "ftp.example.org"));
}

TEST_F(TavFixTest, PasswordChangeAndRemoval) {
    request(MAIL_NODE, "Secret", "%PASSWORD NewPw\r");
    EXPECT_EQ(mail_node().passwords.texts[NODE_PASSWORD_TAVFIX], "NewPw");
    // The passwords share one page, so setting one must leave the others as they were.
    EXPECT_EQ(mail_node().passwords.texts[NODE_PASSWORD_SESSION], "session");
    EXPECT_TRUE(mail_node().pages[SUB_PASSWORD].flags & PAGE_CHANGED);
    EXPECT_EQ(reply_text(), m(44));

    written.clear();
    // The new password applies from the next request on: the old one now gets the refusal.
    request(MAIL_NODE, "Secret", "%PAUSE\r");
    EXPECT_EQ(reply_text(), m(50));
    EXPECT_FALSE(mail_node().news_or_paused());

    written.clear();
    // A %PASSWORD with nothing after it removes the password.
    request(MAIL_NODE, "newpw", "%PASSWORD \r");
    EXPECT_EQ(mail_node().passwords.texts[NODE_PASSWORD_TAVFIX], "");
    // Without a password the request needs none, but it may only ask for status and help.
    written.clear();
    request(MAIL_NODE, "", "%PAUSE\r%STATUS\r");
    EXPECT_FALSE(mail_node().news_or_paused());
    EXPECT_EQ(reply_text(), mf(58, "%PAUSE"));
    // The status netmail goes out while the commands run, and the reply follows when they are
    // done.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].subject, m(7));
}

TEST_F(TavFixTest, NodeWithoutPasswordCannotRedirectItsMail) {
    NodeRecord& n = open_node();
    // Writing through the view does not mark the page, so the PAGE_CHANGED check below still shows
    // what the commands did.
    NodeMailSettings{n.send.bytes.data()}.set_address("open@example.org");
    request(OPEN_NODE, "", "%EMAIL thief@example.org\r%PASSWORD mine\r%SITE evil.example.org\r");
    EXPECT_STREQ(NodeMailSettings{n.send.bytes.data()}.address(), "open@example.org");
    EXPECT_FALSE(n.loaded(SUB_PASSWORD));
    EXPECT_FALSE(n.pages[SUB_SEND].flags & PAGE_CHANGED);
    // Each refused line adds its own message 58, in request order, with the command word but not
    // its argument.
    EXPECT_EQ(reply_text(), mf(58, "%EMAIL") + mf(58, "%PASSWORD") + mf(58, "%SITE"));
}

TEST_F(TavFixTest, StatusNetmail) {
    // Account 0 stays empty. The status has to name account 1, which the node's mask selects.
    g_config.accounts.assign(2, MailAccount{});
    g_config.accounts[1].set_from_user("fido");
    g_config.accounts[1].set_domain("gate.example.org");
    mail_node().set_tracks_receipts(1);
    mail_node().set_receipt_hours(12);
    // With a null reply the command stands alone, so the status is the only netmail written.
    tavfix_command("%STATUS", &mail_node(), nullptr);
    ASSERT_EQ(written.size(), 1u);
    const TavFixNetmail& s = written[0];
    EXPECT_EQ(s.attributes, 0x0181);
    EXPECT_EQ(s.subject, m(7));
    EXPECT_EQ(s.to_name, "Mail Sysop");
    EXPECT_EQ(compare_address(&s.destination, &MAIL_NODE), 0);
    EXPECT_EQ(compare_address(&s.origin, &OWN), 0);
    char head[512], line[512];
    snprintf(head, sizeof head, m(8).c_str(), m(18).c_str(), "2:280/1", m(9).c_str());
    snprintf(line, sizeof line, m(15).c_str(), "old@example.org", "fido", "gate.example.org", "SEAT",
             "MIME (Base64)");
    std::string want = std::string(head) + m(13) + line + mf(16, m(17).c_str()) + mf(22, m(18).c_str());
    char tracking[256];
    // The precision cuts the labels to 20 characters. 12 is the number of receipt hours set above.
    snprintf(tracking, sizeof tracking, "%-.20s   : %i %s\r%-.20s   : %s\r", m(25).c_str(), 12, m(23).c_str(),
             m(24).c_str(), m(17).c_str());
    EXPECT_EQ(s.text, want + tracking);
    EXPECT_EQ(s.text.find("Secret"), std::string::npos);
}

TEST_F(TavFixTest, StatusOfABinkpNode) {
    tavfix_command("%status", &binkp_node(), nullptr);
    ASSERT_EQ(written.size(), 1u);
    char head[512];
    snprintf(head, sizeof head, m(8).c_str(), m(18).c_str(), "2:280/2", m(9).c_str());
    // A binkp node's status ends after the host line, without the account and receipt lines of a
    // mail node.
    EXPECT_EQ(written[0].text, std::string(head) + m(13) + mf(27, "binkp.example.org"));
}

TEST_F(TavFixTest, HelpNetmailCopiesTheHelpFile) {
    tavfix_command("%HELP", &open_node(), nullptr);
    EXPECT_TRUE(written.empty()); // no help file
    // Written in binary mode so that the CR line ends reach the netmail unchanged.
    std::ofstream(home + "/tavfix.txt", std::ios::binary) << "Commands:\r%STATUS\r%HELP\r";
    tavfix_command("%HELP", &open_node(), nullptr);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, "Commands:\r%STATUS\r%HELP\r");
    EXPECT_EQ(written[0].to_name, "Open Sysop");
}

TEST_F(TavFixTest, PasswordsNeverReachTheLog) {
    std::string log = home + "/main.log";
    log_set_file(log.c_str());
    log_set_mask(0xFF);
    request(MAIL_NODE, "Guessed", "%PAUSE\r");
    request(MAIL_NODE, "Secret", "%PASSWORD Brandnew\r");
    log_close();
    log_set_file(nullptr);
    std::string text = read_text(log);
    // The masked command must be present, otherwise an empty log would pass the search for secrets
    // below.
    EXPECT_NE(text.find("%PASSWORD ********"), std::string::npos) << text;
    for (const char* secret : {"Guessed", "Secret", "Brandnew"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(TavFixTest, CommandsRunUnderTheNodeLock) {
    bool locked_elsewhere = false;
    on_write = [&] {
        // The attempt needs a second thread: a recursive lock would let its owner in again, so
        // trying from the same thread would prove nothing.
        std::thread other([&] {
            locked_elsewhere = g_nodes.locks[0]->try_lock();
            if (locked_elsewhere) g_nodes.locks[0]->unlock();
        });
        // Joining before the mailer returns makes the attempt happen while the command is still
        // running.
        other.join();
    };
    tavfix_command("%STATUS", &mail_node(), nullptr);
    // Also proves that the callback ran. Without a netmail, locked_elsewhere would stay false and
    // the last check would pass for nothing.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(locked_elsewhere);
}

} // namespace

namespace {

// Mangled requests: the node stays consistent and nothing reads outside the text (the sanitizers
// watch). The node has a password, so every command runs.
TEST_F(TavFixTest, MangledRequests) {
    // Commands, arguments and line ends as loose parts, so that random joins give missing, doubled
    // and overlong arguments. The zero byte needs an explicit length, as a plain literal would end
    // before it.
    const std::string pieces[] = {"%PAUSE",
                                  "%RESUME",
                                  "%EMAIL ",
                                  "%TRANSPORT ",
                                  "%ENCODING ",
                                  "%SITE ",
                                  "%SUBJECT",
                                  "%PASSWORD ",
                                  "%STATUS",
                                  "x@y",
                                  "TransX",
                                  "Tav",
                                  "\r",
                                  "\n",
                                  "\r\n",
                                  " ",
                                  std::string(300, 'a'),
                                  std::string(1, '\0')};
    // The fixed seed gives the same requests in every run, so a failure can be repeated.
    std::mt19937 rng(127);
    for (int round = 0; round < 500; round++) {
        std::string text;
        for (int i = 0, n = int(rng() % 12); i < n; i++)
            text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        written.clear();
        // Uses the password the node has now, since an earlier round may have changed it.
        request(MAIL_NODE, mail_node().passwords.texts[NODE_PASSWORD_TAVFIX].c_str(), text);
        // A round may have removed the password. It is put back because a node without one may
        // only ask for status and help.
        if (!has_tavfix(mail_node())) node_set_passwords(&mail_node(), 0, "", "", "", "Secret");
        ASSERT_EQ(mail_node().send.bytes.size(), NodeMailSettings::size);
        // Checks that the text still ends inside its field, 100 bytes for the address and 50 for
        // the tag, even after the 300-character piece.
        ASSERT_LT(strnlen(mail().address(), 100), 100u);
        ASSERT_LT(strnlen(mail().subject_tag(), 50), 50u);
        ASSERT_LE(mail_node().poll.rules.size(), 250u);
        ASSERT_EQ(mail_node().poll.mail_poll()->rule_count(), mail_node().poll.rules.size());
    }
}

} // namespace
