/*
 * These tests run the gateway's list handling from a converted mail or a daily pass down to the
 * queue, whose operations are replaced by stubs that record what they are given. The fixture saves
 * a small gateway configuration, and the code under test loads it from there. Queued texts are
 * captured in memory, while envelopes are read back from the record file of the single queue
 * entry. Reading the envelopes empties that file, so each check sees just the records added since
 * the one before. The daily pass runs on a clock that the test sets by hand.
 */
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"
#include "mail/gateway/to_ftn.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <sys/stat.h>

namespace {

// What the stub queue operations saw. The fixture owns it and starts each test with a fresh one.
struct Queued {
    std::vector<std::string> destinations; // first recipient of each mail record
    std::vector<std::pair<std::string, uint32_t>> files;
    std::vector<std::string> texts; // the queued text as it stood when queued
    // The one entry that takes all mail here; its id in hex, 55, names the record file that
    // records() reads.
    QueueEntry entry;
    std::recursive_mutex lock;
    // When set, entry_for_mail answers null, which stands for a queue that takes no mail.
    bool refuse = false;
};
// The stub lambdas capture nothing, so they reach the running fixture's record through this
// pointer.
Queued* g_queued = nullptr;

// A gateway with the list server "listserv" (entry 1), the list "news" (entry 2) and the hidden list
// "staff" (entry 3), on account 0 of the domain gate.example; the work and queue folders in home.
struct GatewayLists : RunStateTest {
    TempDir home;
    std::string work;
    Queued queued;

    void SetUp() override {
        RunStateTest::SetUp();
        // The daily pass takes the weekday from local time; with the zone fixed to UTC the dates
        // in the tests hold on any machine.
        setenv("TZ", "UTC0", 1);
        tzset();
        config_set_home(home.path.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        work = home / "work/";
        mkdir(work.c_str(), 0700);
        g_config.set_work_dir(work.c_str());
        g_config.set_queue_dir((home.path + "/").c_str());
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("gate.example");
        queued.entry.id = 0x55;
        queued.entry.append_lock = &queued.lock;
        write_text(home / "55.tq", "");
        g_queued = &queued;
        GatewayQueueOps ops{};
        ops.entry_for_mail = [](const uint8_t* record) -> QueueEntry* {
            if (g_queued->refuse) return nullptr;
            // Reads the recipient address back from the raw record that gateway_mail_record
            // filled, so the layout of the settings is tested too.
            g_queued->destinations.push_back(
                reinterpret_cast<const char*>(record + MailDestinationBody::settings_at + 3));
            return &g_queued->entry;
        };
        ops.entry_for_news = [](GatewayEntry*) -> QueueEntry* { return nullptr; };
        ops.queue_files = [](const void*, const char* path, const char*, uint32_t flags, const char*,
                             uint32_t) -> QueueEntry* {
            g_queued->files.push_back({path, flags});
            // The text is read at once, because a later step may change or delete the file.
            g_queued->texts.push_back(read_text(path));
            return &g_queued->entry;
        };
        gateway_set_queue_ops(&ops);
        configure([](GatewayConfig&) {});
    }
    void TearDown() override {
        // The stubs go before the pointer they use is cleared, so none can run with a null
        // g_queued.
        gateway_set_queue_ops(nullptr);
        g_queued = nullptr;
        unload_gateway_config();
        g_config.accounts.clear();
        g_config.set_work_dir("");
        unsetenv("TZ");
        tzset();
        RunStateTest::TearDown();
    }

    // Builds the standard configuration, lets change edit it, and saves it. In g.entries the index
    // is one less than the entry number given to convert: index 0 is the server, 1 is "news" and 2
    // is "staff".
    template <class F> void configure(F change) {
        GatewayConfig g;
        g.set_gateway_flags(0x20);
        g.akas = {FtnAddress{0, 2, 5020, 999, 0}};
        auto entry = [](uint8_t type, const char* name, const char* description) {
            auto e = std::make_unique<GatewayEntry>();
            e->set_type_byte(type);
            e->set_account_mask(1);
            e->lines[0] = description;
            e->lines[1] = name;
            return e;
        };
        g.entries.push_back(entry(GATEWAY_LIST_SERVER, "listserv", "List server"));
        for (const char* name : {"news", "staff"}) {
            auto e = entry(GATEWAY_MAILING_LIST, name, name[0] == 'n' ? "News list" : "Staff");
            e->list = std::make_unique<MailingList>();
            e->list->set_list_options(LIST_ACCEPTS_POSTINGS | LIST_NEW_RECEIVE | LIST_NEW_MAY_POST |
                                      (name[0] == 's' ? LIST_HIDDEN : 0));
            e->list->set_list_options2(LIST2_OPEN_SUBSCRIPTION | LIST2_POSTER_BY_ENVELOPE);
            for (const char* a : {"ann@a.test", "bob@b.test"}) {
                MailingListMember m;
                m.text2 = a;
                m.set_member_flags(MEMBER_MAY_POST | MEMBER_RECEIVES);
                // This is 18 Dec 2026 13:20 UTC, less than three days before the Monday on which
                // DailyPass starts, so with an interval of 30 days a member left at this value is
                // not due in that week.
                m.set_last_confirmed(1797600000);
                e->list->members.push_back(m);
            }
            g.entries.push_back(std::move(e));
        }
        change(g);
        // The loaded copy is dropped, so that the next gateway_config() reads what is saved here.
        unload_gateway_config();
        // A failed ASSERT leaves just this function; the calling test goes on.
        ASSERT_EQ(save_gateway_config(&g), 1);
    }

    // Feeds a mail through the Internet-to-gateway conversion for the given entry number. The
    // sender is passed apart from the From line, as an envelope would give it.
    int convert(int entry, const std::string& mail, const char* sender) {
        std::string path = home / "mail.txt";
        write_text(path, mail);
        std::string from = sender, subject = "test";
        return rfc822_to_ftn_message(path.c_str(), entry, nullptr, from, subject, nullptr,
                                     "Sat, 19 Dec 2026 10:00:00 +0000", nullptr, nullptr);
    }

    // The queue's records of the entry: "sender local|domain|first", then the further recipients.
    std::vector<std::string> records() {
        std::vector<std::string> seen;
        QueueRecord* chain = queue_chain_load((home / "55.tq").c_str());
        for (QueueRecord* r = chain; r; r = r->next) {
            if (r->type() == QREC_THREE_STRINGS)
                seen.push_back(std::string(r->strings[0]) + "|" + r->strings[1] + "|" + r->strings[2]);
            if (r->type() == QREC_TEXT) seen.push_back(r->text);
        }
        queue_chain_free(chain);
        // Emptying the file makes each call return just the records appended since the last one.
        write_text(home / "55.tq", "");
        return seen;
    }
    int work_holds(const char* extension) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(work))
            n += e.path().extension() == extension;
        return n;
    }
};

TEST_F(GatewayLists, RequestAndPostingBecomeQueuedMail) {
    EXPECT_EQ(convert(1, "From: Petr <petr@example.net>\nSubject: help me\n\nlist\n", "Petr <petr@example.net>"), 0);
    ASSERT_EQ(queued.files.size(), 1u);
    EXPECT_EQ(queued.files[0].second, 0x2902Au) << "sent as the mail; its receipt copy keeps the text";
    EXPECT_EQ(queued.destinations, std::vector<std::string>{"petr@example.net"});
    EXPECT_EQ(records(), std::vector<std::string>{"listserv|gate.example|petr@example.net"});
    const std::string& reply = queued.texts[0];
    EXPECT_NE(reply.find("\nX-Listserv: listserv@gate.example\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\n>> list\nThe lists of this server:\nnews: News list\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("staff"), std::string::npos) << "a hidden list is not shown";
    EXPECT_EQ(reply.find('\r'), std::string::npos) << "the queue's channels make their own line ends";
    EXPECT_EQ(work_holds(".dlv"), 0);

    // A posting with lines that an SMTP server would take as the end of the text.
    std::string long_line(600, 'x');
    // The dot sits at index 511, inside the line and not at its start, and must come through
    // without being doubled or lost.
    long_line[511] = '.';
    std::string body = ".\n..\n" + long_line + "\n";
    EXPECT_EQ(convert(2, "From: ann@a.test\nSubject: dots\n\n" + body, "ann@a.test"), 0);
    ASSERT_EQ(queued.files.size(), 2u);
    // Ann gets her own posting as well: both members have MEMBER_RECEIVES, so the first is in the
    // envelope record and the second in a text record.
    EXPECT_EQ(records(), (std::vector<std::string>{"news|gate.example|ann@a.test", "bob@b.test"}));
    const std::string& post = queued.texts[1];
    EXPECT_EQ(post.substr(post.find("\n\n") + 2), body) << "the plain text: the channel doubles the dots";
    EXPECT_NE(post.find("\nMailing-list: news\n"), std::string::npos);
}

TEST_F(GatewayLists, RejectionsGoWithoutReturnPathAndFailuresLeaveNothing) {
    // Eve is not a member of "news", so what is queued is a rejection to her and not a posting to
    // the members.
    EXPECT_EQ(convert(2, "From: eve@e.test\nSubject: spam\n\nbuy\n", "eve@e.test"), 0);
    ASSERT_EQ(queued.files.size(), 1u);
    EXPECT_EQ(records(), std::vector<std::string>{"||eve@e.test"}) << "an empty envelope sender";
    // Counted before the refusal, so the check below proves that the refused mail added no file,
    // whatever was there already.
    int texts = work_holds(".msg"); // the queued one, which the queue deletes once sent
    queued.refuse = true;
    EXPECT_EQ(convert(1, "From: petr@example.net\n\nhelp\n", "petr@example.net"), 0);
    EXPECT_EQ(queued.files.size(), 1u);
    EXPECT_EQ(work_holds(".msg"), texts) << "no text stays orphaned";
    EXPECT_EQ(work_holds(".dlv"), 0);
}

// Seconds since the epoch; test_wall turns them into the nanoseconds that the clock source
// delivers.
int64_t wall_now = 0;
int64_t test_wall() { return wall_now * 1000000000; }
const ClockSource test_clock = {test_wall, test_wall};

TEST_F(GatewayLists, DailyPass) {
    const int64_t monday = 1797811200; // Mon 21 Dec 2026 00:00 UTC
    configure([](GatewayConfig& g) {
        MailingList& l = *g.entries[1]->list;
        l.set_reconfirm_days(30);
        // Bit 0 is Sunday, so 0x12 has bits 1 and 4 set.
        l.set_digest_schedule(0x12); // Monday and Thursday
        // Ann is 31 days past her last confirmation with an interval of 30, so she is due on the
        // first day; Bob takes the digests.
        l.members[0].set_last_confirmed(1797811200 - 31 * 86400);
        l.members[1].set_member_flags(MEMBER_RECEIVES | MEMBER_DIGEST);
    });
    clock_set_source(&test_clock);
    // Taken while the configuration is loaded, since the loop unloads it after each day; the plain
    // string stays valid.
    std::string base = listserv_digest_base(gateway_config()->entries[1]->list.get(), work.c_str());
    std::vector<std::string> log;
    for (int d = 0; d < 7; d++) {
        wall_now = monday + int64_t(d) * 86400;
        // Digest material is laid down every day, so that the schedule alone decides on which days
        // a digest goes out.
        write_text(base + ".dig", "\n\n====================\n\nSubject: hi\n\n\nbody\n");
        gateway_list_maintenance(nullptr);
        for (const std::string& t : queued.texts)
            log.push_back(std::to_string(d) + (t.find("confirm news ") != std::string::npos ? " request" : " digest"));
        queued.texts.clear();
        // Called for its side effect: it empties the record file before the next day.
        records();
        // The next day then starts from the configuration on disk, so the progress of a
        // confirmation has to survive a reload.
        unload_gateway_config();
    }
    // The request on Monday and a reminder each time its code ran out; digests on Monday and Thursday.
    EXPECT_EQ(log, (std::vector<std::string>{"0 request", "0 digest", "3 request", "3 digest", "5 request"}));

    // Without a list-server entry nothing is sent.
    configure([](GatewayConfig& g) {
        // With the server gone "news" moves from index 1 to 0. Its member is long overdue and 0x7F
        // covers all seven weekdays, so only the absent server can keep the pass quiet.
        g.entries.erase(g.entries.begin());
        g.entries[0]->list->set_reconfirm_days(30);
        g.entries[0]->list->members[0].set_last_confirmed(1);
        g.entries[0]->list->set_digest_schedule(0x7F);
    });
    write_text(base + ".dig", "x\n");
    gateway_list_maintenance(nullptr);
    EXPECT_TRUE(queued.texts.empty());
    EXPECT_TRUE(exists(base + ".dig"));
}

// Checks the conditions one at a time on a configuration built in memory; nothing is saved or
// loaded.
TEST_F(GatewayLists, WhichListsNeedTheDailyPass) {
    GatewayConfig g;
    EXPECT_FALSE(gateway_has_maintained_list(g));
    auto e = std::make_unique<GatewayEntry>();
    e->set_type_byte(GATEWAY_MAILING_LIST);
    e->list = std::make_unique<MailingList>();
    g.entries.push_back(std::move(e));
    EXPECT_FALSE(gateway_has_maintained_list(g)) << "an empty list without schedule";
    g.entries[0]->list->set_digest_schedule(0x02);
    EXPECT_TRUE(gateway_has_maintained_list(g)) << "digest-only lists get their digests";
    g.entries[0]->list->set_digest_schedule(0);
    // One member is enough, even with no digest schedule and no re-confirmation interval.
    g.entries[0]->list->members.resize(1);
    EXPECT_TRUE(gateway_has_maintained_list(g));
}

} // namespace
