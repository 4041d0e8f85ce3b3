/*
 * Feeds request mails to the list server's command handling and checks both the mails it queues
 * and the member entries it leaves on file. The list news is prepared with one member, an
 * administrator address and a password, and the tests walk subscription, confirmation,
 * administration, digest and leaving from there. A password counts only within the request that
 * carries it, while changes to the members stay on file for the following requests of the same
 * test. The order of lines in a body, of requests and of table rows therefore matters.
 */
#include "mail/listserv/listserv_internal.h"
#include "mail/listserv/listserv_test_util.h"

#include <regex>
#include <set>

namespace {

// Options of "news" used by most cases: open subscription, new members post and receive.
void open_list(GatewayConfig& g) {
    MailingList& l = *g.entries[1]->list;
    l.set_list_options(LIST_NEW_MAY_POST | LIST_NEW_RECEIVE | LIST_ACCEPTS_POSTINGS);
    l.set_list_options2(LIST2_OPEN_SUBSCRIPTION | LIST2_ADMIN_COMMANDS | LIST2_POSTER_BY_ENVELOPE);
    l.set_has_extra(1);
    l.extra[0] = "admin@lists.test";
    l.extra[1] = "Secret";
    // With an owner set, a confirmed or added member produces one more mail, the owner's notice,
    // which the mail counts in the tests include.
    l.lines[LIST_TEXT_OWNER] = "owner@lists.test";
    // The digest cases rely on news having a digest; the list other has none and is answered with
    // "other has no digest."
    l.set_digest_schedule(0x02);
    // The only member at the start, so one subscription makes the count 2, and this member's
    // leaving makes it 0.
    l.members.push_back(ListFixture::member("old@a.test", MEMBER_MAY_POST | MEMBER_RECEIVES));
}

struct Commands : ListFixture {
    void SetUp() override {
        ListFixture::SetUp();
        set_up(open_list);
    }
    // Picks the server's reply out of the queued mails by its X-Listserv header, since a request
    // can also yield a welcome or an owner's notice and the reply need not come first. Returns
    // null when there is none. The pointer refers into the caller's vector, so it is good only
    // until that vector is assigned again.
    const SpoolPair* reply_in(const std::vector<SpoolPair>& ps) {
        for (const SpoolPair& p : ps)
            if (p.has("\r\nX-Listserv: listserv@lists.test\r\n")) return &p;
        return nullptr;
    }
    // Reads the code from the confirm line that the mail asks the recipient to send back: "confirm
    // news 12345" gives 12345. 0 means no such line was found, which cannot be mistaken for a code
    // because codes are never 0.
    static uint32_t code_in(const std::string& text) {
        std::smatch m;
        std::regex re("confirm news ([0-9]+)");
        return std::regex_search(text, m, re) ? uint32_t(std::stoul(m[1])) : 0;
    }
    // Looks the address up, ignoring case, after a reload, so the tests see what was written to
    // the file and not what is left in memory. The result points into the member array of news;
    // fetch it again after a further request.
    const MailingListMember* on_file(const char* address) {
        reload();
        for (const MailingListMember& m : news()->members)
            if (strcasecmp(m.text2.c_str(), address) == 0) return &m;
        return nullptr;
    }
};

TEST_F(Commands, SelfSubscriptionWaitsForTheAddressToConfirm) {
    std::vector<SpoolPair> ps = request("new@b.test", "From: New <new@b.test>\nSubject: hello\n\nsubscribe news\n");
    ASSERT_EQ(ps.size(), 1u) << "one mail, to the address itself: the reply with the request";
    const SpoolPair& reply = ps[0];
    EXPECT_EQ(reply.sender, "listserv@lists.test");
    EXPECT_EQ(reply.recipients, std::vector<std::string>{"new@b.test"});
    EXPECT_TRUE(reply.has("\r\nAuto-Submitted: auto-replied\r\n"));
    // The subject is read as a command line ahead of the body, so it is echoed first, although
    // "hello" is no command.
    EXPECT_TRUE(reply.has("\r\n\r\n>> hello\r\n>> subscribe news\r\n")) << reply.text;
    uint32_t code = code_in(reply.text);
    ASSERT_NE(code, 0u);
    const MailingListMember* m = on_file("new@b.test");
    ASSERT_TRUE(m);
    // 1 << 2 is 0x04: one unanswered request in the counter bits, with the post and receive bits
    // clear.
    EXPECT_EQ(m->member_flags(), 1u << MEMBER_REQUESTS_SHIFT) << "neither posts nor receives yet";
    EXPECT_EQ(m->confirm_code(), code);
    // A zero time of confirmation is part of what marks an entry as pending, together with the
    // code and the missing post and receive flags.
    EXPECT_EQ(m->last_confirmed(), 0u);
    // The pending entry is counted already: the initial member and this one.
    EXPECT_EQ(news()->member_count(), 2u);

    // A wrong code changes nothing; the right one makes a member with the list's flags for new members.
    ps = request("new@b.test", "From: new@b.test\n\nconfirm news " + std::to_string(code ^ 1) + "\n");
    // Flipping the lowest bit gives a number that is certain to differ from the right code. The
    // attempt must leave the code valid, as the next request uses it.
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_TRUE(ps[0].has(format_message(338, "news")));
    EXPECT_EQ(on_file("new@b.test")->member_flags(), 1u << MEMBER_REQUESTS_SHIFT);
    ps = request("new@b.test", "From: new@b.test\n\nconfirm news " + std::to_string(code) + "\n");
    ASSERT_EQ(ps.size(), 2u) << "the reply and the owner's notice";
    m = on_file("new@b.test");
    // The whole flag byte is compared, so this also shows that the count of unanswered requests
    // went back to 0.
    EXPECT_EQ(m->member_flags(), MEMBER_MAY_POST | MEMBER_RECEIVES);
    EXPECT_NE(m->last_confirmed(), 0u);
    // The owner's notice is queued before the reply, hence index 0 for the notice and 1 for the
    // reply.
    EXPECT_EQ(ps[0].recipients, std::vector<std::string>{"owner@lists.test"});
    EXPECT_TRUE(ps[1].has("Confirmed: you are a member of news."));
}

// The envelope sender and the From address differ here. The entry and the request for confirmation
// go to the From address, and the envelope sender gets no mail.
TEST_F(Commands, AForgedSubscriptionSendsTheVictimOnlyTheRequest) {
    std::vector<SpoolPair> ps =
        request("attacker@evil.test", "From: victim@c.test\nSubject: subscribe news\n\nsubscribe news\n");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].recipients, std::vector<std::string>{"victim@c.test"});
    // Two subscribe lines (subject and body) gave one entry and one code.
    reload();
    // Entries are counted one by one, as a lookup would stop at the first and miss a duplicate.
    int n = 0;
    for (const MailingListMember& m : news()->members)
        n += m.text2 == "victim@c.test";
    EXPECT_EQ(n, 1);
    EXPECT_EQ(news()->member_count(), 2u);
    EXPECT_TRUE(ps[0].has(format_message(342, "news")));
    // A posting from the victim's address is not distributed before the confirmation.
    int r = post("victim@c.test", "From: victim@c.test\nSubject: x\n\nhi\n");
    // 2 stands for rejected or sent to the moderator: the address is on file, but its entry has no
    // MEMBER_MAY_POST yet.
    EXPECT_EQ(r, 2);
}

TEST_F(Commands, ConfirmationCodesNeitherRepeatNorFollowFromThePath) {
    std::set<uint32_t> codes;
    for (int i = 0; i < 3000; i++) {
        uint32_t c = listserv_new_code();
        EXPECT_NE(c, 0u);
        // Codes lie between 1 and 2^31 - 1.
        EXPECT_LT(c, 0x80000000u);
        codes.insert(c);
    }
    // 3000 codes form about 4.5 million pairs, so with 2^31 values about 0.002 repeats are
    // expected. The bound still tolerates four, which keeps the test from failing by chance.
    EXPECT_GT(codes.size(), 2995u) << "31 random bits: a repeat among 3000 is rare";
    // The same address subscribed twice from scratch gets unrelated codes.
    request("x@d.test", "\nsubscribe news\n");
    uint32_t first = on_file("x@d.test")->confirm_code();
    // The pending entry has to go first, so that the second subscription starts without an entry
    // or an old code. These texts begin with an empty line, meaning no header, so the address
    // comes from the envelope sender.
    request("x@d.test", "\nunsubscribe news\n");
    request("x@d.test", "\nsubscribe news\n");
    EXPECT_NE(on_file("x@d.test")->confirm_code(), first);
}

// "help" normally earns one reply, so a count of 0 is due to the header or sender of that row. The
// mixed-case rows show that header values are compared without regard to case. An empty sender
// suppresses the reply even with a usable From line, whereas a null sender means that the envelope
// sender is unknown.
TEST_F(Commands, MachinesGetNoReply) {
    struct Case {
        const char* name;
        const char* sender;
        std::string text;
        size_t replies;
    } cases[] = {
        {.name = "auto-replied", .sender = "v@e.test", .text = "Auto-Submitted: auto-replied\n\nhelp\n", .replies = 0},
        {.name = "auto-generated", .sender = "v@e.test", .text = "Auto-Submitted: Auto-Generated\n\nhelp\n", .replies = 0},
        {.name = "auto-submitted no", .sender = "v@e.test", .text = "Auto-Submitted: no\n\nhelp\n", .replies = 1},
        {.name = "bulk", .sender = "v@e.test", .text = "Precedence: bulk\n\nhelp\n", .replies = 0},
        {.name = "junk", .sender = "v@e.test", .text = "Precedence: JUNK\n\nhelp\n", .replies = 0},
        {.name = "list", .sender = "v@e.test", .text = "Precedence: list\n\nhelp\n", .replies = 0},
        {.name = "first-class", .sender = "v@e.test", .text = "Precedence: first-class\n\nhelp\n", .replies = 1},
        {.name = "null sender", .sender = "", .text = "From: v@e.test\n\nhelp\n", .replies = 0},
        {.name = "mailer-daemon", .sender = "MAILER-DAEMON@e.test", .text = "\nhelp\n", .replies = 0},
        {.name = "mailer-daemon From", .sender = nullptr, .text = "From: Mailer-Daemon@e.test\n\nhelp\n", .replies = 0},
        {.name = "no address at all", .sender = nullptr, .text = "Subject: help\n\nhelp\n", .replies = 0},
        {.name = "a list's mail", .sender = "v@e.test", .text = "Mailing-list: other\n\nhelp\n", .replies = 0},
        {.name = "our own reply", .sender = "v@e.test", .text = "X-Listserv: ListServ@Lists.Test\n\nhelp\n", .replies = 0},
        {.name = "another server's reply", .sender = "v@e.test", .text = "X-Listserv: listserv@elsewhere.test\n\nhelp\n",
         .replies = 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(c.sender, c.text).size(), c.replies) << c.name;
}

TEST_F(Commands, WordsArgumentsAndEchoes) {
    // The second line is a lone dot, which would end the mail in SMTP; the reply must carry it as
    // "..".
    write_text(home / "listserv.txt", "Send commands.\n.\n");
    // The reply must contain all strings of expect and none of absent. The rows also fix how words
    // are matched: "listing" runs the list command, while a bare "subscribe" is only echoed,
    // without a complaint about an unknown list.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expect;
        std::vector<std::string> absent = {};
    } cases[] = {
        {.name = "list is a prefix", .body = "listing please\n", .expect = {">> listing please\r\n", "news: News list\r\n",
                                                                         "other: Other list\r\n"}},
        {.name = "index", .body = "INDEX\n", .expect = {"news: News list\r\n"}},
        {.name = "subscribe needs its blank", .body = "subscribe\n", .expect = {">> subscribe\r\n"},
         .absent = {"\r\nThere is no list"}},
        {.name = "get subscribes", .body = "GET news\n", .expect = {"confirm news "}},
        {.name = "unknown list", .body = "join nosuch\n", .expect = {"There is no list nosuch to subscribe to."}},
        {.name = "help, its dot stuffed", .body = "help\n", .expect = {"Send commands.\r\n..\r\n"}},
        {.name = "password hidden", .body = "password Secret\n", .expect = {">> password ********\r\n", "Password noted."},
         .absent = {"Secret"}},
        {.name = "a line of a dot", .body = ".\n", .expect = {">> .\r\n"}},
        {.name = "leave, not a member", .body = "leave news\n", .expect = {"You are not a member of news."}},
        {.name = "unjoin", .body = "Unjoin news\n", .expect = {"You are not a member of news."}},
        {.name = "drop", .body = "drop nosuch\n", .expect = {"There is no list nosuch to leave."}},
        {.name = "remove", .body = "REMOVE news\n", .expect = {"You are not a member of news."}},
        {.name = "add for oneself", .body = "add news\n", .expect = {"confirm news "}},
        {.name = "subscribe with to", .body = "subscribe x@y.test to news\n", .expect = {"Not permitted."}},
        {.name = "confirm without code", .body = "confirm news\n", .expect = {"confirm LIST CODE"}},
        {.name = "no digest member", .body = "digest news\n", .expect = {"You are not a member of news."}},
        {.name = "digest of a list without", .body = "digest other\n", .expect = {"other has no digest."}},
    };
    for (const Case& c : cases) {
        // The empty subject adds no command of its own, so the reply reflects the body alone.
        std::vector<SpoolPair> ps = request("someone@f.test", "Subject: \n\n" + c.body);
        const SpoolPair* r = reply_in(ps);
        ASSERT_TRUE(r) << c.name;
        for (const std::string& e : c.expect)
            EXPECT_TRUE(r->has(e)) << c.name << ": " << e << "\n" << r->text;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(r->has(a)) << c.name << ": " << a;
        // Rows such as "GET news" and "add news" leave a pending entry. Without this removal,
        // later rows that expect "You are not a member of news." would find one.
        request("someone@f.test", "\nunsubscribe news\n");
    }
}

TEST_F(Commands, SubjectCommandRunsOnceAndHelpOnlyWithoutCommands) {
    std::vector<SpoolPair> ps = request("s@g.test", "Subject: index\n\n");
    ASSERT_EQ(ps.size(), 1u);
    size_t body = ps[0].text.find("\r\n\r\n");
    // The body starts 4 characters after the blank line's position, and ">> index" with its line
    // end is 10 characters long.
    EXPECT_EQ(ps[0].text.compare(body + 4, 10, ">> index\r\n"), 0) << ps[0].text;
    // Starting one character past the first echo means that a hit could only be a second one.
    EXPECT_EQ(ps[0].text.find(">> index", body + 5), std::string::npos);
    // No command: help with the flag (here the file is missing: text 351), nothing else without it.
    ps = request("s@g.test", "Subject: hi\n\nthanks\n", 1);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_TRUE(ps[0].has("No help text is available."));
    // The flag governs the help text only: a reply is still sent without it.
    ps = request("s@g.test", "Subject: hi\n\nthanks\n", 0);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_FALSE(ps[0].has("No help text"));
}

TEST_F(Commands, AdministratorCommandsNeedTheAddressAndTheExactPassword) {
    struct Case {
        const char* name;
        const char* from;
        std::string body;
        bool added;
    } cases[] = {
        {.name = "stranger", .from = "x@h.test", .body = "add p@h.test to news\n", .added = false},
        {.name = "admin without password", .from = "admin@lists.test", .body = "add p@h.test to news\n", .added = false},
        {.name = "password after the command", .from = "admin@lists.test",
         .body = "add p@h.test to news\npassword Secret\n", .added = false},
        {.name = "password in the wrong case", .from = "admin@lists.test",
         .body = "password secret\nadd p@h.test to news\n", .added = false},
        {.name = "stranger with the password", .from = "x@h.test", .body = "password Secret\nadd p@h.test to news\n",
         .added = false},
        {.name = "admin", .from = "ADMIN@lists.test", .body = "password Secret\nadd p@h.test to news\n", .added = true},
    };
    for (const Case& c : cases) {
        std::vector<SpoolPair> ps = request(c.from, std::string("From: ") + c.from + "\n\n" + c.body);
        const MailingListMember* m = on_file("p@h.test");
        EXPECT_EQ(m != nullptr, c.added) << c.name;
        const SpoolPair* r = reply_in(ps);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->has("Not permitted."), !c.added) << c.name;
        if (c.added) {
            // A member added by the administrator is active at once, with no confirmation request
            // counted.
            EXPECT_EQ(m->member_flags(), MEMBER_MAY_POST | MEMBER_RECEIVES);
            // The reply, a welcome to the new member, the owner's notice.
            ASSERT_EQ(ps.size(), 3u);
            bool welcomed = false;
            // The welcome is searched for by recipient and text, so its place among the three
            // mails does not matter.
            for (const SpoolPair& p : ps)
                welcomed = welcomed || (p.recipients == std::vector<std::string>{"p@h.test"} &&
                                        p.has("You have been added to the mailing list news."));
            EXPECT_TRUE(welcomed);
        }
    }
    // The administrator's member list and removal.
    std::vector<SpoolPair> ps =
        request("admin@lists.test", "\npassword Secret\nusers news\nremove p@h.test from news\n");
    // The password is sent again here because the one from the earlier request no longer counts.
    const SpoolPair* r = reply_in(ps);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has("Members of News list:\r\nold@a.test\r\n")) << r->text;
    EXPECT_TRUE(r->has("p@h.test has been removed from news."));
    EXPECT_FALSE(on_file("p@h.test"));
    ps = request("x@h.test", "\nusers news\n");
    EXPECT_TRUE(reply_in(ps)->has("Not permitted."));
    EXPECT_FALSE(reply_in(ps)->has("old@a.test"));
}

TEST_F(Commands, DigestAndUnsubscribeOfAMember) {
    // The lines run in order and see each other's effect: the first digest sets the flag, the
    // second finds it set, the first undigest clears it and the second finds it clear. All four
    // answers arrive in one reply.
    std::vector<SpoolPair> ps = request("old@a.test", "\ndigest news\ndigest news\nundigest news\nundigest news\n");
    const SpoolPair* r = reply_in(ps);
    ASSERT_TRUE(r);
    for (const char* t : {"You receive the digest of news from now on.", "You receive the digest of news already.",
                          "You receive the single postings of news again.", "You do not receive the digest of news."})
        EXPECT_TRUE(r->has(t)) << t;
    // The previous request ended with the digest switched off, so it is switched on again to check
    // the flag on file.
    ps = request("old@a.test", "\ndigest news\n");
    EXPECT_EQ(on_file("old@a.test")->member_flags() & MEMBER_DIGEST, MEMBER_DIGEST);
    ps = request("old@a.test", "\nunsubscribe news\n");
    EXPECT_TRUE(reply_in(ps)->has("You have left news."));
    // Leaving takes effect with the one request, without a code to confirm.
    EXPECT_FALSE(on_file("old@a.test"));
    EXPECT_EQ(news()->member_count(), 0u);
    EXPECT_GT(collected().released, 0);
}

} // namespace
