/*
 * Tests what happens to a posting from its arrival to the spool: who may post, which headers the
 * list sets, how the body is copied, where loops stop, and what goes to the moderator, the archive
 * and the digest. A test configures the list, hands in a text and then checks both the result code
 * and the pairs of text and envelope left in the spool. Taking the pairs also clears them for the
 * next check, so a step that leaves them unread would disturb the one after it.
 */
#include "mail/listserv/listserv_internal.h"
#include "mail/listserv/listserv_test_util.h"

namespace {

struct Posts : ListFixture {
    void list(uint8_t options, uint8_t options2, std::function<void(MailingList&)> more = nullptr) {
        set_up([&](GatewayConfig& g) {
            MailingList& l = *g.entries[1]->list;
            l.set_list_options(options);
            l.set_list_options2(options2);
            // An accepted posting from ann goes to ann and bob: dig receives digests only, and
            // quiet may post but receives nothing. Bob's own posting goes to ann alone, because
            // bob wants no own copy. Dig is also the member without the right to post. The hook
            // runs last, so it can replace these members.
            l.members = {member("ann@a.test", MEMBER_MAY_POST | MEMBER_RECEIVES),
                         member("bob@b.test", MEMBER_RECEIVES | MEMBER_NO_OWN_COPY | MEMBER_MAY_POST),
                         member("dig@d.test", MEMBER_RECEIVES | MEMBER_DIGEST),
                         member("quiet@q.test", MEMBER_MAY_POST)};
            if (more) more(l);
        });
    }
    // Keeps the line end of the last header line and cuts before the empty line, so a test can
    // compare the whole header, order included.
    static std::string header_of(const SpoolPair& p) { return p.text.substr(0, p.text.find("\r\n\r\n") + 2); }
};

const uint8_t OPEN = LIST_ACCEPTS_POSTINGS;
const uint8_t BY_BOTH = LIST2_POSTER_BY_ENVELOPE | LIST2_POSTER_BY_FROM;

TEST_F(Posts, WhoMayPost) {
    struct Case {
        const char* name;
        uint8_t options;
        const char* sender;
        const char* from;
        int result;
        std::vector<std::string> recipients; // of the one pair written
        const char* text = "";               // in the rejection
    } cases[] = {
        {.name = "member", .options = OPEN, .sender = "ann@a.test", .from = "ann@a.test", .result = 0,
         .recipients = {"ann@a.test", "bob@b.test"}},
        {.name = "member by From only", .options = OPEN, .sender = "bounce-123@a.test", .from = "Ann <ann@a.test>",
         .result = 0, .recipients = {"ann@a.test", "bob@b.test"}},
        {.name = "no copy of own posting", .options = OPEN, .sender = "bob@b.test", .from = "bob@b.test", .result = 0,
         .recipients = {"ann@a.test"}},
        {.name = "non-member", .options = OPEN, .sender = "eve@e.test", .from = "eve@e.test", .result = 2,
         .recipients = {"eve@e.test"}, .text = "Only members may post to news."},
        {.name = "member without posting right", .options = OPEN, .sender = "dig@d.test", .from = "dig@d.test",
         .result = 2, .recipients = {"dig@d.test"}, .text = "You may not post to news."},
        {.name = "closed list", .options = LIST_NON_MEMBERS_POST, .sender = "ann@a.test", .from = "ann@a.test",
         .result = 2, .recipients = {"ann@a.test"}, .text = "news takes no postings."},
        {.name = "open to everybody", .options = OPEN | LIST_NON_MEMBERS_POST, .sender = "eve@e.test",
         .from = "eve@e.test", .result = 0, .recipients = {"ann@a.test", "bob@b.test"}},
    };
    // The list is set up anew for each case, because an accepted posting changes the member's
    // record.
    for (const Case& c : cases) {
        list(c.options, BY_BOTH);
        int r = post(c.sender, std::string("From: ") + c.from + "\nSubject: hello\n\nbody\n");
        EXPECT_EQ(r, c.result) << c.name;
        std::vector<SpoolPair> ps = pairs();
        ASSERT_EQ(ps.size(), 1u) << c.name;
        EXPECT_EQ(ps[0].recipients, c.recipients) << c.name;
        if (c.result == 2) {
            EXPECT_EQ(ps[0].sender, "") << c.name << ": a rejection goes with an empty envelope sender";
            EXPECT_TRUE(ps[0].has(c.text)) << c.name << "\n" << ps[0].text;
            EXPECT_TRUE(ps[0].has("Content-Type: message/rfc822\r\n\r\nFrom: ")) << c.name;
            EXPECT_TRUE(ps[0].has("\r\nAuto-Submitted: auto-replied\r\n")) << c.name;
        } else {
            // No error address is configured here, so the list's own address is the envelope
            // sender.
            EXPECT_EQ(ps[0].sender, "news@lists.test") << c.name;
        }
    }
}

TEST_F(Posts, NonMemberRejectionAlsoToTheOwnerButNeverToMachines) {
    list(OPEN, BY_BOTH, [](MailingList& l) { l.lines[LIST_TEXT_OWNER] = "owner@lists.test"; });
    EXPECT_EQ(post("eve@e.test", "From: eve@e.test\n\nhi\n"), 2);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].recipients, (std::vector<std::string>{"eve@e.test", "owner@lists.test"}));
    // The first two texts are known as automatic by a header line, the third by its address. They
    // are posted with a null sender because an empty one would take them for delivery reports
    // before any right is tested. The result is still 2, and the owner gets nothing either.
    for (const char* text : {"From: eve@e.test\nAuto-Submitted: auto-replied\n\nhi\n",
                             "From: eve@e.test\nPrecedence: bulk\n\nhi\n", "From: MAILER-DAEMON@e.test\n\nhi\n"}) {
        EXPECT_EQ(post(nullptr, text), 2) << text;
        EXPECT_TRUE(pairs().empty()) << text;
    }
}

TEST_F(Posts, HeadersSetByTheList) {
    list(OPEN | LIST_SET_REPLY_TO | LIST_SET_FROM, BY_BOTH);
    EXPECT_EQ(post("ann@a.test", "From: Ann <ann@a.test>\nReply-To: elsewhere@a.test\nSubject: long\n thread\n"
                                 "X-Other: 1\n\nbody\n"),
              0);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    std::string h = header_of(ps[0]);
    // Comparing the whole header shows that From and Reply-To were replaced where they stood, that
    // the folded Subject kept its second line, and that the unknown field passed unchanged.
    EXPECT_EQ(h, "From: \"News list\" <news@lists.test>\r\nReply-To: news@lists.test\r\nSubject: long\r\n thread\r\n"
                 "X-Other: 1\r\nMailing-list: news\r\n");
    // Without a Reply-To line the list's own comes after the last line, before its Mailing-list line.
    list(OPEN | LIST_SET_REPLY_TO | LIST_SET_SENDER, BY_BOTH);
    post("ann@a.test", "From: ann@a.test\n\nbody\n");
    ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(header_of(ps[0]), "From: ann@a.test\r\nReply-To: news@lists.test\r\n"
                                "Sender: \"News list\" <news@lists.test>\r\nMailing-list: news\r\n");
}

TEST_F(Posts, BodyArrivesWholeAfterUnstuffing) {
    list(OPEN, BY_BOTH, [&](MailingList& l) {
        l.lines[LIST_TEXT_PROLOGUE] = home / "pro.txt";
        l.lines[LIST_TEXT_EPILOGUE] = home / "epi.txt";
    });
    write_text(home / "pro.txt", ".prologue\n");
    write_text(home / "epi.txt", ".\n-- \nepilogue");
    std::string long_line(600, 'x');
    // This dot stands inside a line, after 511 characters. A copier that reads long lines in
    // pieces of that size would find it at the start of a piece and must not double it. The dot
    // before the 3000 characters does start a line and has to be doubled.
    long_line[511] = '.';
    std::string body = ".\n..\n" + long_line + "\n." + std::string(3000, 'y') + "\n";
    // The same body is handed in once as plain text and once as stored SMTP text with its dots
    // doubled already; both must arrive alike, so the second may not be doubled again.
    for (uint32_t form : {0u, uint32_t(LISTSERV_POST_SMTP_FORM)}) {
        std::string text = "From: ann@a.test\nSubject: dots\n\n" + body;
        if (form) {
            // A stored SMTP text: CR LF and stuffed, as the SMTP server keeps it.
            text = "From: ann@a.test\r\nSubject: dots\r\n\r\n..\r\n...\r\n" + long_line + "\r\n.." +
                   std::string(3000, 'y') + "\r\n";
        }
        EXPECT_EQ(post("ann@a.test", text, form), 0);
        std::vector<SpoolPair> ps = pairs();
        ASSERT_EQ(ps.size(), 1u);
        std::string got = ps[0].unstuffed();
        // The epilogue file has no final line end, yet the text sent must have one.
        std::string want_body = ".prologue\n" + body + ".\n-- \nepilogue\n";
        EXPECT_EQ(got.substr(got.find("\n\n") + 2), want_body) << form;
        EXPECT_EQ(ps[0].text.find("\r\n.\r\n"), std::string::npos) << "no line ends the DATA early";
    }
}

TEST_F(Posts, LoopsAreBounded) {
    list(OPEN | LIST_NON_MEMBERS_POST, BY_BOTH);
    // Its own mail coming back (the list is a member of a list that is a member of it).
    EXPECT_EQ(post("other@lists.test", "From: ann@a.test\nMailing-list: other\nMailing-list: NEWS\n\nhi\n"), 0);
    EXPECT_TRUE(pairs().empty());
    // Two lists subscribed to each other: a posting goes round once and stops.
    set_up([](GatewayConfig& g) {
        for (int i : {1, 2}) {
            MailingList& l = *g.entries[size_t(i)]->list;
            l.set_list_options(OPEN | LIST_NON_MEMBERS_POST);
            l.set_list_options2(BY_BOTH);
            l.members = {member(i == 1 ? "other@lists.test" : "news@lists.test", MEMBER_RECEIVES | MEMBER_MAY_POST),
                         member("ann@a.test", MEMBER_RECEIVES)};
        }
    });
    // One delivery still to be made: the list that receives it, with the envelope sender and the
    // text as they were found in the spool.
    struct Hop {
        MailingList* list;
        std::string sender, text;
    };
    std::vector<Hop> todo = {{news(), "eve@e.test", "From: eve@e.test\nSubject: ping\n\nhi\n"}};
    int messages = 0;
    // The limit ends the test with a wrong count instead of running for ever if the loop check
    // fails.
    while (!todo.empty() && messages < 20) {
        Hop h = todo.back();
        todo.pop_back();
        std::string path = home / "hop.txt";
        write_text(path, h.text);
        BufferedFile* f = file_open(path.c_str(), "rb");
        listserv_distribute_post(h.sender.c_str(), h.list, f, spool.c_str(), "lists.test", test_next_id, test_queue,
                                 nullptr, LISTSERV_POST_SMTP_FORM);
        file_close(f);
        for (const SpoolPair& p : pairs()) {
            messages++;
            // A recipient that is one of the configured lists becomes a new hop, as if the mail
            // had been delivered to it. Ann matches no list, so her copy ends here.
            for (const std::string& r : p.recipients)
                for (auto& e : cfg.entries)
                    if (e->list && r == e->lines[1] + "@lists.test") todo.push_back({e->list.get(), p.sender, p.text});
        }
    }
    EXPECT_EQ(messages, 2) << "news to other and ann, other to ann and back to news, which drops it";
}

TEST_F(Posts, ModeratorGetsThePostingUnlessItIsTheModerators) {
    list(OPEN, BY_BOTH, [](MailingList& l) { l.lines[LIST_TEXT_MODERATOR] = "Mod@lists.test"; });
    EXPECT_EQ(post("ann@a.test", "From: ann@a.test\nSubject: s\n\nhi\n"), 2);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].sender, "");
    EXPECT_EQ(ps[0].recipients, std::vector<std::string>{"Mod@lists.test"});
    EXPECT_TRUE(ps[0].has("A posting to news from ann@a.test waits for your approval"));
    // The moderator is no member, so the list must be open to non-members, or the posting would be
    // refused before the moderator is considered. The address differs in case from the configured
    // one and must still match.
    list(OPEN | LIST_NON_MEMBERS_POST, BY_BOTH, [](MailingList& l) { l.lines[LIST_TEXT_MODERATOR] = "Mod@lists.test"; });
    EXPECT_EQ(post("mod@lists.test", "From: mod@lists.test\nSubject: s\n\nhi\n"), 0);
    ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].recipients, (std::vector<std::string>{"ann@a.test", "bob@b.test"}));
}

TEST_F(Posts, DeliveryReportsArchiveAndNoReceivers) {
    list(OPEN, BY_BOTH);
    EXPECT_EQ(post("", "From: MAILER-DAEMON@x.test\n\nfailed\n"), 1) << "no error address";
    EXPECT_TRUE(pairs().empty());
    list(OPEN, BY_BOTH, [&](MailingList& l) { l.lines[LIST_TEXT_ERRORS] = "errors@lists.test"; });
    EXPECT_EQ(post("", "From: MAILER-DAEMON@x.test\n\n.\nfailed\n"), 0);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].sender, "");
    EXPECT_EQ(ps[0].recipients, std::vector<std::string>{"errors@lists.test"});
    // The report passes without a Mailing-list line or any other change by the list; only the line
    // ends and the doubled dot of the spool form are new.
    EXPECT_EQ(ps[0].text, "From: MAILER-DAEMON@x.test\r\n\r\n..\r\nfailed\r\n");

    // Nobody receives: no pair stays; the archive and the digest files are still written.
    list(OPEN | LIST_NON_MEMBERS_POST, BY_BOTH, [&](MailingList& l) {
        l.members.clear();
        l.lines[LIST_TEXT_ARCHIVE] = home / "arch";
        l.set_digest_schedule(0x7F);
    });
    // The archive's name depends on the month, and the test works it out from the system time
    // below, so a clock set by another test must not be in use.
    clock_set_source(nullptr);
    EXPECT_EQ(post("eve@e.test", "From: eve@e.test\r\nDate: Sat, 19 Dec 2026 10:00:00 +0000\r\nX-A: b\r\n\r\n..x\r\n",
                   LISTSERV_POST_SMTP_FORM),
              0);
    EXPECT_TRUE(pairs().empty());
    struct tm tm;
    time_t now = time(nullptr);
    localtime_r(&now, &tm);
    char tail[40];
    snprintf(tail, sizeof tail, "%i.%02i", tm.tm_year + 1900, tm.tm_mon + 1);
    EXPECT_EQ(read_text(home / ("arch" + std::string(tail))),
              "\n\n====================\n\nFrom: eve@e.test\nDate: Sat, 19 Dec 2026 10:00:00 +0000\nX-A: b\n\n.x\n");
    std::string base = listserv_digest_base(news(), spool.c_str());
    // The archive above holds the whole posting, but the digest keeps only chosen header fields,
    // so X-A is missing here. In both files the "..x" of the SMTP form is back to ".x".
    EXPECT_EQ(read_text(base + ".dig"),
              "\n\n====================\n\nFrom: eve@e.test\nDate: Sat, 19 Dec 2026 10:00:00 +0000\n\n\n.x\n");
    EXPECT_EQ(read_text(base + ".idx"), "  ---:  eve@e.test\n");
}

TEST_F(Posts, DigestGoesToDigestMembersOnly) {
    list(OPEN, BY_BOTH, [](MailingList& l) {
        l.set_digest_schedule(0x7F);
        l.set_digest_volume(3);
        l.set_digest_issue(41);
    });
    EXPECT_EQ(listserv_send_digest(news(), spool.c_str(), "lists.test", test_next_id, test_queue), 1);
    EXPECT_EQ(post("ann@a.test", "From: ann@a.test\nSubject: first\n\n.\n"), 0);
    EXPECT_EQ(post("bob@b.test", "From: bob@b.test\nSubject: second\n\nline\n"), 0);
    // Besides counting the two ordinary copies, this clears them away, so that the digest is the
    // only pair found later.
    EXPECT_EQ(pairs().size(), 2u);
    EXPECT_EQ(listserv_send_digest(news(), spool.c_str(), "lists.test", test_next_id, test_queue), 0);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].recipients, std::vector<std::string>{"dig@d.test"});
    std::string t = ps[0].unstuffed();
    EXPECT_NE(t.find("Subject: Digest of News list\n"), std::string::npos) << t;
    EXPECT_NE(t.find("News list digest, volume 3, issue 41, "), std::string::npos);
    EXPECT_NE(t.find("  first:  ann@a.test\n  second:  bob@b.test\n"), std::string::npos);
    EXPECT_NE(t.find("Subject: first\n\n\n.\n"), std::string::npos) << t;
    EXPECT_EQ(ps[0].text.find("\r\n.\r\n"), std::string::npos);
    std::string base = listserv_digest_base(news(), spool.c_str());
    EXPECT_FALSE(exists(base + ".dig"));
    EXPECT_FALSE(exists(base + ".idx"));
    EXPECT_FALSE(exists(base + ".pst"));
    // The number must come from the file: the list in memory was raised as well and would pass
    // even if nothing had been stored.
    reload();
    EXPECT_EQ(news()->digest_issue(), 42u) << "the issue number written into gateway.tav";
    EXPECT_EQ(listserv_send_digest(news(), spool.c_str(), "lists.test", test_next_id, test_queue), 1);
}

} // namespace
