/*
 * Tests how changes to a list's members reach the files on disk, and what the daily job and the
 * digest schedule make of those members. A test fills a configuration or builds a file byte by
 * byte, makes its changes through the list server's functions and mostly loads the file again, so
 * that the checks rest on what was stored. Two tests also read the member chain with a separate
 * Python reader, so a mistake shared by the writer and the loader still shows. The time tests
 * share wall_now, which has to be set before a call that reads the clock.
 */
#include "mail/listserv/listserv_internal.h"
#include "mail/listserv/listserv_test_util.h"

#include "core/config/mailusers.h"

#include <cstdlib>
#include <thread>

namespace {

void le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s.push_back(char(v >> (8 * i)));
}

// The chain as a small walker in Python reads it: "address:flags" per member, then the count.
std::string python_walk(const std::string& path, uint32_t record) {
    // A member starts with the offset of the next one and has its flags at byte 24, then a name
    // and an address that each end in a zero byte. Offset 0 ends the chain. The set of seen
    // offsets stops a chain that loops, and the limit on the length bounds the walk, since a
    // member takes more than 25 bytes.
    std::string script = R"(import struct,sys
d=open(sys.argv[1],'rb').read(); r=int(sys.argv[2])
first,count=struct.unpack_from('<IH',d,r)
out=[];at=first;seen=set()
while at and at not in seen and len(out)<=len(d)//25:
    seen.add(at); nxt=struct.unpack_from('<I',d,at)[0]; flags=d[at+24]
    name_end=d.index(b'\0',at+25); addr_end=d.index(b'\0',name_end+1)
    out.append(d[name_end+1:addr_end].decode()+':'+str(flags)); at=nxt
print(','.join(out)+';'+str(count))
)";
    std::string py = path + ".py";
    write_text(py, script);
    std::string out = path + ".out";
    std::string cmd = "/usr/bin/python3 " + py + " " + path + " " + std::to_string(record) + " > " + out;
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::string r = read_text(out);
    while (!r.empty() && r.back() == '\n')
        r.pop_back();
    return r;
}

struct Members : ListFixture {};

// The file is laid out by hand: an entry of 32 bytes, the list record of 54 bytes at 32, seven
// zero bytes, then the members at 93 and 130. The size checks between the steps matter because the
// stored offsets are literal numbers; a text of another length would make them point into the
// middle of a record.
TEST_F(Members, GoldenChainOfALocalListAfterTwoAddsAndTwoRemoves) {
    std::string f;
    le32(f, 0x11111111);
    le32(f, 0);
    le32(f, 0);
    le32(f, 0);
    f.push_back(char(MAIL_USER_LIST << 2));
    f += std::string("talk\0Talk list\0", 15);
    ASSERT_EQ(f.size(), 32u);
    std::string list(54, '\0');
    list[0] = 93; // first member
    list[4] = 2;  // member count
    f += list + std::string(7, '\0');
    ASSERT_EQ(f.size(), 93u);
    std::string m(25, '\0');
    // 130 is 93 plus the 25 fixed bytes plus 12 for the texts. It fits in the lowest byte, so the
    // other three stay zero.
    m[0] = char(130); // next member
    m[24] = MEMBER_RECEIVES;
    f += m + std::string("\0ann@a.test\0", 12);
    ASSERT_EQ(f.size(), 130u);
    m[0] = 0;
    f += m + std::string("\0bob@b.test\0", 12);
    write_text(home / "mailuser.tav", f);

    MailUserFile users;
    ASSERT_EQ(load_mail_users_file(10, &users), 1);
    ASSERT_EQ(users.users.size(), 1u);
    MailingList* l = users.users[0].list.get();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->record_offset, 32u);
    EXPECT_EQ(listserv_list_name(l), "talk");
    EXPECT_EQ(listserv_list_description(l), "Talk list");
    ASSERT_EQ(l->members.size(), 2u);

    clock_set_source(nullptr);
    MailingListMember c = member("cat@c.test", MEMBER_RECEIVES), d = member("dan@d.test", MEMBER_MAY_POST);
    // The last argument is 1 to add, 0 to remove and 2 to rewrite. A result of 1 means done, 2
    // that the address was there already.
    EXPECT_EQ(listserv_update_member(l, &c, 1), 1);
    EXPECT_EQ(listserv_update_member(l, &d, 1), 1);
    EXPECT_EQ(listserv_update_member(l, &c, 1), 2) << "an address of the chain is not added twice";
    // With the head of the chain gone, the list record itself must point to the next member, bob
    // at 130. Removing a later member changes the next field of the one before it instead.
    EXPECT_EQ(listserv_update_member(l, &l->members[0], 0), 1); // ann, the first
    MailingListMember again = member("CAT@c.test", 0);
    EXPECT_EQ(listserv_update_member(l, &again, 0), 1) << "found by its address without regard to case";
    EXPECT_EQ(l->members.size(), 2u) << "the array in memory stays for the callers that walk it";

    EXPECT_EQ(python_walk(home / "mailuser.tav", 32), "bob@b.test:2,dan@d.test:1;2");
    std::string after = read_text(home / "mailuser.tav");
    EXPECT_NE(after.substr(0, 4), f.substr(0, 4)) << "the stamp tells the mail server of the change";
    EXPECT_EQ(after.substr(4, 93 - 4 - 54 - 7), f.substr(4, 93 - 4 - 54 - 7));
    ASSERT_EQ(load_mail_users_file(10, &users), 1);
    l = users.users[0].list.get();
    ASSERT_EQ(l->members.size(), 2u);
    EXPECT_EQ(l->members[0].text2, "bob@b.test");
    EXPECT_EQ(l->members[1].text2, "dan@d.test");
    EXPECT_EQ(l->member_count(), 2u);

    // A rewrite keeps the next field of the file, not the one of a member read before the changes.
    MailingListMember stale = l->members[0];
    // This offset lies outside the file: if the rewrite stored it, the walk below would fail.
    stale.set_next_member(0x7777);
    stale.set_member_flags(MEMBER_RECEIVES | MEMBER_DIGEST);
    EXPECT_EQ(listserv_update_member(l, &stale, 2), 1);
    EXPECT_EQ(python_walk(home / "mailuser.tav", 32), "bob@b.test:66,dan@d.test:1;2");
}

// Adds cat and dan, then removes bob and cat, so that ann must end up linked straight to dan. The
// entries behind the list show that the changes disturb neither their data nor the place where
// their state is written back.
TEST_F(Members, GatewayListChangesSurviveAReloadAndTheNewsStateWriteBack) {
    set_up([](GatewayConfig& g) {
        g.entries[1]->list->members = {member("ann@a.test", MEMBER_RECEIVES), member("bob@b.test", MEMBER_RECEIVES)};
        auto area = entry(GATEWAY_NEWS_AREA, "area", "An area");
        area->area = std::make_unique<NewsArea>();
        area->area->line1 = "comp.test";
        g.entries.push_back(std::move(area));
        g.entries[2]->list->members = {member("zed@z.test", MEMBER_RECEIVES)};
    });
    uint32_t record = news()->record_offset;
    MailingListMember c = member("cat@c.test", MEMBER_RECEIVES), d = member("dan@d.test", MEMBER_RECEIVES);
    ASSERT_EQ(listserv_update_member(news(), &c, 1), 1);
    ASSERT_EQ(listserv_update_member(news(), &d, 1), 1);
    ASSERT_EQ(listserv_update_member(news(), &news()->members[1], 0), 1); // bob
    ASSERT_EQ(listserv_update_member(news(), &c, 0), 1);
    EXPECT_EQ(python_walk(home / "gateway.tav", record), "ann@a.test:2,dan@d.test:2;2");

    // The news state of the configuration read before the changes is still written back.
    cfg.entries[3]->area->state.set_high_water(4242);
    cfg.entries[3]->area->changed = true;
    EXPECT_EQ(free_gateway_config(&cfg), 1);
    reload();
    EXPECT_EQ(cfg.entries[3]->area->state.high_water(), 4242u);
    ASSERT_EQ(news()->members.size(), 2u) << "the appended members lie at the end of the file";
    EXPECT_EQ(news()->members[1].text2, "dan@d.test");
    EXPECT_EQ(cfg.entries[2]->list->members.size(), 1u) << "the entries after the list still load";
    EXPECT_EQ(cfg.entries[2]->list->members[0].text2, "zed@z.test");
}

// One thread adds 40 members while the main thread stores the state of a news area 40 times, both
// in the same file. If either side wrote back old bytes over the other's change, the members,
// their count or the high water would be wrong at the end.
TEST_F(Members, MemberChangesRacingTheWriteBackLoseNothing) {
    set_up([](GatewayConfig& g) {
        auto area = entry(GATEWAY_NEWS_AREA, "area", "An area");
        area->area = std::make_unique<NewsArea>();
        area->area->line1 = "comp.test";
        g.entries.push_back(std::move(area));
    });
    const int rounds = 40;
    std::thread members([&] {
        // Each side loads a configuration of its own, so the two meet in the file and share no
        // objects. A failing ASSERT here only leaves the lambda, and the thread can still be
        // joined.
        GatewayConfig own;
        ASSERT_EQ(load_gateway_config(&own), 1);
        for (int i = 0; i < rounds; i++) {
            MailingListMember m = member(("m" + std::to_string(i) + "@x.test").c_str(), MEMBER_RECEIVES);
            EXPECT_EQ(listserv_update_member(own.entries[1]->list.get(), &m, 1), 1);
        }
        free_gateway_config(&own);
    });
    for (int i = 1; i <= rounds; i++) {
        GatewayConfig g;
        ASSERT_EQ(load_gateway_config(&g), 1);
        g.entries[3]->area->state.set_high_water(uint32_t(i));
        g.entries[3]->area->changed = true;
        EXPECT_EQ(free_gateway_config(&g), 1) << i;
    }
    members.join();
    reload();
    EXPECT_EQ(news()->members.size(), size_t(rounds));
    EXPECT_EQ(news()->member_count(), rounds);
    EXPECT_EQ(cfg.entries[3]->area->state.high_water(), uint32_t(rounds));
}

// The clock that the tests move by hand, in seconds. Both functions return nanoseconds, and both
// jump together when it is set.
int64_t wall_now = 0;
int64_t test_wall() { return wall_now * 1000000000; }
int64_t test_mono() { return wall_now * 1000000000; }
const ClockSource test_clock = {test_wall, test_mono};

TEST_F(Members, DailyRemindersNoticeAndRemoval) {
    const uint32_t day = 86400, start = 1797600000;
    for (bool remove : {false, true}) {
        set_up([&](GatewayConfig& g) {
            MailingList& l = *g.entries[1]->list;
            l.set_reconfirm_days(30);
            l.set_list_options2(remove ? LIST2_REMOVE_UNCONFIRMED : 0);
            l.lines[LIST_TEXT_OWNER] = "owner@lists.test";
            // With an interval of 30 days, due is 31 days old on day 0 and is asked at once. Fresh
            // is 29 days old then; on day 1 it is exactly 30, which is not yet over the interval,
            // and on day 2 it is 31.
            l.members = {member("due@a.test", MEMBER_MAY_POST | MEMBER_RECEIVES, start - 31 * day),
                         member("fresh@a.test", MEMBER_MAY_POST | MEMBER_RECEIVES, start - 29 * day)};
        });
        clock_set_source(&test_clock);
        std::vector<std::string> mails;
        for (int d = 0; d < 12; d++) {
            wall_now = start + int64_t(d) * day;
            // Each day starts from the file again, so the number of requests already sent counts
            // only if the run of the day before stored it.
            reload();
            listserv_daily_members(news(), spool.c_str(), "listserv", "lists.test", test_next_id, test_queue,
                                   time_t(wall_now));
            for (const SpoolPair& p : pairs())
                mails.push_back(std::to_string(d) + " " + p.recipients[0] +
                                (p.has("confirm news ") ? " request" : " notice"));
        }
        // Day 0 the request; a reminder each time the code's 48 hours have run out (its expiry moves on
        // from the old one: days 3 and 5); on day 7 the notice to the member and to the owner. The member
        // whose interval ends a day later is first asked on day 2.
        std::vector<std::string> expect = {"0 due@a.test request",  "2 fresh@a.test request",   "3 due@a.test request",
                                           "5 due@a.test request",  "5 fresh@a.test request",   "7 due@a.test notice",
                                           "7 owner@lists.test notice", "7 fresh@a.test request",
                                           "9 fresh@a.test notice", "9 owner@lists.test notice"};
        EXPECT_EQ(mails, expect) << remove;
        reload();
        if (remove) {
            EXPECT_TRUE(news()->members.empty());
        } else {
            ASSERT_EQ(news()->members.size(), 2u);
            // Three requests and the final notice bring the count to 4. Comparing the whole flags
            // byte also proves that the other bits were cleared.
            EXPECT_EQ(news()->members[0].member_flags(), 4u << MEMBER_REQUESTS_SHIFT) << "no posting, no mail";
        }
    }
}

TEST_F(Members, ReconfirmingClearsTheReminders) {
    const uint32_t day = 86400, start = 1797600000;
    set_up([&](GatewayConfig& g) {
        g.entries[1]->list->set_reconfirm_days(10);
        g.entries[1]->list->members = {member("due@a.test", MEMBER_RECEIVES, start - 11 * day)};
    });
    clock_set_source(&test_clock);
    wall_now = start;
    listserv_daily_members(news(), spool.c_str(), "listserv", "lists.test", test_next_id, test_queue, time_t(wall_now));
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    std::string text = ps[0].text;
    size_t at = text.find("confirm news ");
    ASSERT_NE(at, std::string::npos);
    // The code starts 13 characters after the match, which is the length of the searched text, and
    // runs up to the end of the line.
    std::string code = text.substr(at + 13, text.find("\r\n", at) - at - 13);
    reload();
    ps = request("due@a.test", "\nconfirm news " + code + "\n");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_TRUE(ps[0].has("Confirmed: you are a member of news."));
    reload();
    EXPECT_EQ(news()->members[0].member_flags(), MEMBER_RECEIVES);
    EXPECT_EQ(news()->members[0].last_confirmed(), start);
    // Nothing more for the next ten days.
    for (int d = 1; d <= 10; d++) {
        // On the last round exactly 10 days have passed since the confirmation, which is still
        // within the interval.
        wall_now = start + int64_t(d) * day;
        listserv_daily_members(news(), spool.c_str(), "listserv", "lists.test", test_next_id, test_queue,
                               time_t(wall_now));
    }
    EXPECT_TRUE(pairs().empty());
}

TEST_F(Members, DigestDays) {
    MailingList l;
    struct tm t = {};
    struct Case {
        const char* name;
        // Bit n stands for tm_wday n with Sunday as 0, so 0x12 means Monday (bit 1) and Thursday
        // (bit 4). Bit 7 switches to the mask of month days, and the weekday bits then no longer
        // count.
        uint8_t schedule;
        // Bit n stands for day n + 1 of the month: 0x1 is day 1, and 0x40000000 is bit 30, so day
        // 31.
        uint32_t days;
        int wday, mday;
        bool due;
    } cases[] = {
        {.name = "Monday of Mon+Thu", .schedule = 0x12, .days = 0, .wday = 1, .mday = 7, .due = true},
        {.name = "Thursday of Mon+Thu", .schedule = 0x12, .days = 0, .wday = 4, .mday = 10, .due = true},
        {.name = "Sunday of Mon+Thu", .schedule = 0x12, .days = 0, .wday = 0, .mday = 6, .due = false},
        {.name = "Saturday of Mon+Thu", .schedule = 0x12, .days = 0, .wday = 6, .mday = 12, .due = false},
        {.name = "no digest", .schedule = 0, .days = 0xFFFFFFFF, .wday = 1, .mday = 1, .due = false},
        {.name = "day 1 of the mask", .schedule = 0x80, .days = 0x1, .wday = 3, .mday = 1, .due = true},
        {.name = "day 31 of the mask", .schedule = 0x80, .days = 0x40000000, .wday = 3, .mday = 31, .due = true},
        {.name = "day 2 not in the mask", .schedule = 0x80, .days = 0x1, .wday = 4, .mday = 2, .due = false},
        {.name = "the mask ignores weekdays", .schedule = 0xFF, .days = 0, .wday = 1, .mday = 5, .due = false},
    };
    for (const Case& c : cases) {
        l.set_digest_schedule(c.schedule);
        l.set_digest_days(c.days);
        t.tm_wday = c.wday;
        t.tm_mday = c.mday;
        EXPECT_EQ(listserv_digest_due(&l, t), c.due) << c.name;
    }
}

} // namespace
