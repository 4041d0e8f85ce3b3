// The mail-server controller against its stand-in servers: which servers pause, restart or stop for
// which change, the daily jobs it registers, the user index reloads; and the two daily jobs.
#include "mail/servers/servers.h"

#include "run/runstate.h"
#include "run/daily.h"
#include "core/config/config.h"
#include "core/crypto/crc32.h"
#include "core/log/log.h"
#include "core/os/wake.h"
#include "mail/servers/standins.h"
#include "core/net/socket.h"
#include "tests/support/ports.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Controller : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        event_mode = 1;
        stop_request = 0;
        clear_daily_callbacks();
        // Set before the first pass, since the controller picks a routine only when it starts a
        // thread.
        mail_servers_set_smtp_listener(smtp_listener_standin);
        mail_servers_set_pop3_listener(pop3_listener_standin);
        mail_servers_set_finger_responder(finger_listener_standin);
        mail_servers_set_delivery_service(delivery_service_standin);
        mail_server_defaults(&cfg, 100);
        cfg.local_domains = {"local.test"};
        store_mail();
        users.stamp = 500;
        users.users.resize(1);
        mail_user_postmaster(&users.users[0], "pw");
        ASSERT_EQ(save_mail_users_file(&users), 1);
        // Drops calls left over from before, so that a test counts only its own.
        mail_standin_calls_take();
    }
    void TearDown() override {
        stop_mail_servers();
        mail_servers_set_smtp_listener(nullptr);
        mail_servers_set_pop3_listener(nullptr);
        mail_servers_set_finger_responder(nullptr);
        mail_servers_set_delivery_service(nullptr);
        clear_daily_callbacks();
        event_mode = 0;
        mail_standin_calls_take();
        config_set_home("");
        RunStateTest::TearDown();
    }
    // Raises no stamp: a test that wants its edit noticed must do that itself. A failed ASSERT
    // here leaves only this helper, and the test goes on.
    void store_mail() { ASSERT_EQ(save_mail_server_config(cfg, uint16_t(users.users.size() + 1)), 1); }
    // Runs the pass on the calling thread. Pauses and ends have happened when it returns, but a
    // newly started server may record its start a little later, so tests wait for that through
    // calls().
    static void pass(uint32_t mask) { mail_servers_configure(reinterpret_cast<void*>(uintptr_t(mask))); }

    // The stand-ins' calls, once at least n have come (or 10 s have gone), and what came in 200 ms more.
    static std::vector<std::string> calls(size_t n) {
        std::vector<std::string> got;
        auto take = [&] {
            for (std::string& c : mail_standin_calls_take())
                got.push_back(std::move(c));
        };
        wake_wait_for(control_wake(), 10000, [&] {
            take();
            return got.size() >= n;
        });
        // Catches events that should not have come. It ends early when one more than n arrives, as
        // the comparison then fails anyway.
        wake_wait_for(control_wake(), 200, [&] {
            take();
            return got.size() > n;
        });
        // The servers run on threads of their own and record in varying order, so expected lists
        // are written in alphabetical order.
        std::sort(got.begin(), got.end());
        return got;
    }

    MailServerConfig cfg;
    MailUserFile users;
};

// Names the stamp a row raises before its pass; THREADS raises the SMTP stamp and also changes the
// number of delivery threads.
enum Change { NONE, USERS, FINGER, STORE, SMTP, THREADS };

// The rows build on each other and cannot be reordered: each pass starts from the servers and
// stamps the row before left. The four threads set in one row, for instance, still show when
// everything is switched on again. Mask 7 is all three servers, 3 leaves out finger, 1 is POP3
// alone and 4 finger alone.
TEST_F(Controller, PausesRestartsAndStopsByMaskAndStamps) {
    struct Row {
        const char* what;
        uint32_t mask;
        Change change;
        std::vector<std::string> events;
        int daily;
    } rows[] = {
        {.what = "first pass",
         .mask = 7,
         .change = NONE,
         .events = {"delivery start threads=1", "finger start", "pop3 start", "smtp start"},
         .daily = 4},
        {.what = "nothing changed", .mask = 7, .change = NONE, .events = {}, .daily = 4},
        {.what = "mailuser.tav",
         .mask = 7,
         .change = USERS,
         .events = {"delivery end", "delivery start threads=1", "finger pause", "pop3 pause", "smtp pause"},
         .daily = 4},
        {.what = "finger record", .mask = 7, .change = FINGER, .events = {"finger pause"}, .daily = 4},
        {.what = "store record",
         .mask = 7,
         .change = STORE,
         .events = {"delivery end", "delivery start threads=1", "pop3 pause", "smtp pause"},
         .daily = 4},
        {.what = "SMTP record",
         .mask = 7,
         .change = SMTP,
         .events = {"delivery end", "delivery start threads=1", "smtp pause"},
         .daily = 4},
        {.what = "four delivery threads",
         .mask = 7,
         .change = THREADS,
         .events = {"delivery end", "delivery start threads=4", "smtp pause"},
         .daily = 4},
        {.what = "finger off", .mask = 3, .change = NONE, .events = {"finger end"}, .daily = 4},
        {.what = "SMTP off", .mask = 1, .change = NONE, .events = {"delivery end", "smtp end"}, .daily = 2},
        {.what = "all on again",
         .mask = 7,
         .change = NONE,
         .events = {"delivery start threads=4", "finger start", "smtp start"},
         .daily = 4},
        {.what = "finger alone stops all",
         .mask = 4,
         .change = NONE,
         .events = {"delivery end", "finger end", "pop3 end", "smtp end"},
         .daily = 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        switch (r.change) {
        case USERS:
            users.stamp++;
            ASSERT_EQ(save_mail_users_file(&users), 1);
            break;
        case FINGER: cfg.finger.set_stamp(cfg.finger.stamp() + 1); break;
        case STORE: cfg.store.set_stamp(cfg.store.stamp() + 1); break;
        case SMTP: cfg.smtp.set_stamp(cfg.smtp.stamp() + 1); break;
        case THREADS:
            cfg.smtp.set_stamp(cfg.smtp.stamp() + 1);
            cfg.smtp.set_delivery_threads_less_one(3);
            break;
        default: break;
        }
        // Saved for every row, even when nothing changed. The row without events thus shows that
        // the controller goes by the stamps, not by the file having been written.
        store_mail();
        pass(r.mask);
        EXPECT_EQ(calls(r.events.size()), r.events);
        // Four jobs with POP3 and SMTP on, two with POP3 alone, none after a full stop. The number
        // stays four over repeated passes, so registering a job again does not add it twice.
        EXPECT_EQ(daily_callback_count(), r.daily);
    }
    // The last row asked for finger alone, which goes through stop_mail_servers, so the settings
    // and the user index are gone as well.
    EXPECT_EQ(pop3_state, SERVER_STOPPED);
    EXPECT_EQ(smtp_state, SERVER_STOPPED);
    EXPECT_EQ(delivery_state, SERVER_STOPPED);
    EXPECT_EQ(finger_state, SERVER_STOPPED);
    EXPECT_EQ(mail_smtp_settings(), nullptr);
    EXPECT_FALSE(mail_users_loaded());
}

// Follows one SMTP server through five passes: a first load, users edited under the old stamp, the
// same users under a new stamp, an unreadable "mailuser.tav", and no "mail.tav".
TEST_F(Controller, SettingsReachTheServersAndTheIndexReloadsOnlyOnAStampChange) {
    pass(MAIL_SERVER_SMTP);
    EXPECT_EQ(calls(2).size(), 2u);
    // Held to the end of the test, to show that later passes put new snapshots in place and leave
    // this one untouched.
    std::shared_ptr<const SmtpSnapshot> s = mail_smtp_settings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->local_domains, cfg.local_domains);
    EXPECT_EQ(mail_dns_servers(), std::vector<std::string>{});
    EXPECT_EQ(mail_user_count(), 1);
    EXPECT_EQ(resolve_local_address("postmaster@local.test"), MAIL_CLASS_USER);

    // A second user, but the same stamp: the index stays as it was.
    users.users.resize(2);
    mail_user_postmaster(&users.users[1], "pw");
    users.users[1].name = "info";
    ASSERT_EQ(save_mail_users_file(&users), 1);
    cfg.dns_servers = {"127.0.0.53"};
    // Without a new stamp the added DNS server would not be taken over.
    cfg.smtp.set_stamp(cfg.smtp.stamp() + 1);
    store_mail();
    pass(MAIL_SERVER_SMTP);
    // Takes the listener's pause and the delivery service's end and new start off the list, so
    // that they do not count towards the next check.
    calls(3);
    EXPECT_EQ(mail_user_count(), 1);
    EXPECT_EQ(mail_dns_servers(), cfg.dns_servers);
    // The reader that held the old settings still has them whole.
    EXPECT_TRUE(s->dns_servers.empty());
    users.stamp++;
    ASSERT_EQ(save_mail_users_file(&users), 1);
    pass(MAIL_SERVER_SMTP);
    calls(3);
    EXPECT_EQ(mail_user_count(), 2);

    // mailuser.tav unreadable while mail.tav reads: the users loaded stay.
    std::filesystem::remove(dir / "mailuser.tav");
    // A directory in the file's place makes reading the stamp fail without depending on the access
    // rights of whoever runs the test.
    std::filesystem::create_directory(dir / "mailuser.tav");
    pass(MAIL_SERVER_SMTP);
    EXPECT_EQ(calls(0), std::vector<std::string>{});
    EXPECT_EQ(mail_user_count(), 2);

    // mail.tav gone: everything stops.
    std::filesystem::remove(dir / "mail.tav");
    pass(MAIL_SERVER_SMTP | MAIL_SERVER_POP3);
    // POP3 was in the mask too but had never started, so only the two SMTP parts have anything to
    // end.
    EXPECT_EQ(calls(2), (std::vector<std::string>{"delivery end", "smtp end"}));
    EXPECT_EQ(daily_callback_count(), 0);

    // The published snapshot is const, so the freeing is tried on a copy. The record with its port
    // must survive it.
    SmtpSnapshot copy = *s;
    free_smtp_settings(&copy);
    EXPECT_TRUE(copy.local_domains.empty() && copy.retry_minutes.empty() && copy.listen.empty());
    EXPECT_EQ(copy.record.port(), 25);
}

std::atomic<int64_t> fake_monotonic{0};
int64_t jumping_monotonic() {
    // The controller's wait reads the clock once at its start, say 31 s, and again after its first
    // one-second slice, then 62 s. The difference of 31 passes the 30-second limit, so the message
    // comes after about one real second.
    return fake_monotonic += int64_t(31) * 1000000000; // every look finds half a minute gone
}
int64_t real_wall() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Processor time of the whole process, so the controller thread's share is counted as well.
double cpu_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A pass is made to wait for a pause that nobody answers. The test watches it stay blocked,
// measures the processor time, then releases it and reads the log.
TEST_F(Controller, AServerThatNeverPausesIsWaitedForWithoutSpinningAndSaidOnce) {
    std::string log = dir / "tavw.log";
    log_set_file(log.c_str());
    log_set_mask(0xFF);
    // Static because the clock source is handed over by address, and TearDown's stop may still
    // read the clock after the test body has returned.
    static const ClockSource clock{real_wall, jumping_monotonic};
    clock_set_source(&clock);
    // Only the state is set; no thread stands behind it. No POP3 settings exist yet, so the pass
    // sees a change and asks for the pause.
    pop3_state = SERVER_RUNNING; // a listener that never answers
    std::atomic<bool> done{false};
    // On a thread of its own, because the pass blocks until the state changes below.
    std::thread controller([&] {
        pass(MAIL_SERVER_POP3);
        done = true;
        control_notify();
    });
    double before = cpu_seconds();
    // In these 2.5 seconds the controller's slices run out twice, enough for a second message if
    // it were not held back.
    EXPECT_FALSE(wake_wait_for(control_wake(), 2500, [&] { return done.load(); }));
    double used = cpu_seconds() - before;
    EXPECT_LT(used, 0.25) << "the controller's wait took the processor";
    pop3_state = SERVER_STOPPED;
    control_notify();
    // The thread uses done by reference, so it must be finished before the test goes on to its
    // end.
    controller.join();
    EXPECT_EQ(calls(1), std::vector<std::string>{"pop3 start"});
    log_close();
    std::string text = read_text(log);
    size_t first = text.find("has not answered");
    EXPECT_NE(first, std::string::npos);
    // Searching on from just behind the first hit shows that the message was written only once.
    EXPECT_EQ(text.find("has not answered", first + 1), std::string::npos);
    log_set_file(nullptr);
}

// ---- daily jobs ----

int64_t noon_wall() {
    // The same second as now in the daily-job tests, so ages given in days come out exact.
    return int64_t(1700000000) * 1000000000; // a Tuesday
}
int64_t zero_monotonic() {
    // Time that stands still keeps the controller's 30-second message from coming up.
    return 0;
}

class DailyJobs : public Controller {};

// Three mailboxes with known ages are written as index files, the job runs once, and the files are
// read back. The pass beforehand is needed only to load the store settings and the users the job
// works from.
TEST_F(DailyJobs, ExpiryMarksOnlyWhatIsOlderThanTheKeepDays) {
    static const ClockSource clock{noon_wall, zero_monotonic};
    clock_set_source(&clock);
    const uint32_t now = 1700000000, day = 86400;
    users.users.resize(3);
    mail_user_postmaster(&users.users[0], "pw");
    users.users[0].keep_days = 10;
    mail_user_postmaster(&users.users[1], "pw");
    users.users[1].name = "forever"; // keep days 0
    // The id is made from the name and names the index file, so it has to be set again after the
    // name has changed.
    users.users[1].head.set_mailbox_id(mail_user_mailbox_id("forever"));
    mail_user_postmaster(&users.users[2], "pw");
    users.users[2].name = "dom";
    users.users[2].head.set_user_type(MAIL_USER_DOMAIN);
    users.users[2].head.set_mailbox_id(mail_user_mailbox_id("dom"));
    users.users[2].keep_days = 1;
    users.users[2].data2 = "example.com";
    ASSERT_EQ(save_mail_users_file(&users), 1);
    cfg.store.set_index_dir((dir.path + "/").c_str());
    store_mail();
    // Writes one mailbox index from a list of ages. Messages are numbered from 1 in list order, so
    // {20, 5, 10, 11, 30} gives message 4 an age of 11 days.
    auto index_file = [&](const char* user, std::vector<uint32_t> ages_days) {
        std::vector<MailboxIndexEntry> e(ages_days.size());
        for (size_t i = 0; i < e.size(); i++) {
            e[i].set_stored(now - ages_days[i] * day);
            e[i].set_message_number(uint32_t(i + 1));
        }
        e.back().set_deleted(1); // marked before: not marked again
        std::vector<uint8_t> image;
        mailbox_index_image_build(e, &image);
        char name[32];
        snprintf(name, sizeof name, "%x.box", mail_user_mailbox_id(user));
        write_text(dir / name, std::string(image.begin(), image.end()));
    };
    index_file("postmaster", {20, 5, 10, 11, 30});
    index_file("forever", {400, 500});
    index_file("dom", {3, 0, 2});
    pass(MAIL_SERVER_POP3);
    EXPECT_EQ(calls(1), std::vector<std::string>{"pop3 start"});
    expire_user_mailboxes(nullptr);
    // postmaster: 20 and 11 days old go (10 exactly is not more), with the one marked before; forever
    // keeps everything.
    auto kept = [&](const char* user) {
        char name[32];
        snprintf(name, sizeof name, "%x.box", mail_user_mailbox_id(user));
        std::string image = read_text(dir / name);
        std::vector<MailboxIndexEntry> e;
        parse_mailbox_index(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &e);
        std::vector<uint32_t> numbers;
        for (const MailboxIndexEntry& m : e)
            numbers.push_back(m.message_number() | (m.deleted() ? 0x100u : 0u));
        return numbers;
    };
    EXPECT_EQ(kept("postmaster"), (std::vector<uint32_t>{2, 3}));
    // With one day to keep, the message of 3 days goes, today's stays, and the one of 2 days was
    // already marked.
    EXPECT_EQ(kept("dom"), (std::vector<uint32_t>{2}));
    EXPECT_EQ(kept("forever"), (std::vector<uint32_t>{1, 0x102})) << "nothing to expire: not rewritten";
}

// Runs the list upkeep twice on a list of six members, each in a different state of
// reconfirmation: first with the member who never answers kept, then with the option that removes
// him.
TEST_F(DailyJobs, ListUpkeepAsksRemindsAndDigests) {
    static const ClockSource clock{noon_wall, zero_monotonic};
    clock_set_source(&clock);
    const uint32_t now = 1700000000, day = 86400;
    std::string spool = dir / "spool/";
    mkdir(spool.c_str(), 0700);
    cfg.smtp.set_spool_dir(spool.c_str());
    cfg.local_domains = {"lists.test", "other.test"};
    store_mail();
    users.users.resize(2);
    MailUserText& l = users.users[1];
    l.name = "news";
    l.second = "News list";
    l.head.set_user_type(MAIL_USER_LIST);
    l.list = std::make_unique<MailingList>();
    l.list->set_reconfirm_days(7);
    struct tm t;
    time_t tt = now;
    localtime_r(&tt, &t);
    // One bit per weekday, counted from Sunday as bit 0. It is worked out in local time from the
    // faked date, so the digest is due today in whatever time zone the test runs.
    l.list->set_digest_schedule(uint8_t(1u << t.tm_wday));
    l.list->set_digest_issue(9);
    struct {
        const char* address;
        unsigned reminders;
        uint32_t last_confirmed, expiry;
    } members[] = {
        {.address = "old@x", .reminders = 0, .last_confirmed = now - 8 * day, .expiry = 0},
        {.address = "recent@x", .reminders = 0, .last_confirmed = now - 6 * day, .expiry = 0},
        {.address = "again@x", .reminders = 2, .last_confirmed = 0, .expiry = now - 1},
        {.address = "waiting@x", .reminders = 1, .last_confirmed = 0, .expiry = now + day},
        {.address = "gone@x", .reminders = 3, .last_confirmed = 0, .expiry = now - 1},
        {.address = "done@x", .reminders = 4, .last_confirmed = 0, .expiry = now - 1},
    };
    for (const auto& m : members) {
        MailingListMember e;
        e.text2 = m.address;
        // The two low bits are the subscription, the reminder count sits above them. again@x
        // starts as 3 + 2*4 = 11 and is expected at 15 after one more request; gone@x goes from 15
        // to 16, its count at four and both low bits cleared.
        e.set_member_flags(uint8_t(0x03 | m.reminders << 2));
        e.set_last_confirmed(m.last_confirmed);
        e.set_confirm_expiry(m.expiry);
        l.list->members.push_back(e);
    }
    // A digest collected since the last one.
    uint32_t crc = crc32_update("news", 4, 0xFFFFFFFF);
    char base[16];
    snprintf(base, sizeof base, "%x", crc);
    write_text(spool + base + ".dig", "\n\n====================\n\nSubject: hi\n\n\nbody\n");
    ASSERT_EQ(save_mail_users_file(&users), 1);
    pass(MAIL_SERVER_SMTP);
    calls(2);
    // Called directly rather than through the daily schedule; the pass above has loaded the spool
    // directory and the users it needs.
    run_user_list_maintenance(nullptr);
    // The requests, the notice and no digest (no member takes it): each pair handed to the delivery.
    std::vector<std::string> got = calls(3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> mailed;
    for (const std::string& c : got) {
        ASSERT_EQ(c.rfind("queue_spool_callback ", 0), 0u) << c;
        // The prefix is 21 characters long, and the number behind it is decimal, while the
        // envelope's file name has it in hexadecimal.
        uint32_t id = uint32_t(std::stoul(c.substr(21)));
        char name[32];
        snprintf(name, sizeof name, "%x.dlv", id);
        std::string envelope = read_text(spool + name);
        // The first line is the sender, in the first of the two local domains; what remains after
        // it is the recipient.
        EXPECT_EQ(envelope.rfind("listserv@lists.test\n", 0), 0u) << envelope;
        mailed.push_back(envelope.substr(envelope.find('\n') + 1));
    }
    std::sort(mailed.begin(), mailed.end());
    EXPECT_EQ(mailed, (std::vector<std::string>{"again@x\n", "gone@x\n", "old@x\n"}));
    EXPECT_FALSE(exists(spool + base + ".dig")) << "the digest was made";
    MailUserFile back;
    // Read back from disk, because the job's changes to the members have to outlast the loaded
    // index.
    ASSERT_EQ(load_mail_users_file(10, &back), 1);
    ASSERT_EQ(back.users.size(), 2u);
    std::vector<std::string> flags;
    for (const MailingListMember& m : back.users[1].list->members)
        flags.push_back(m.text2 + "=" + std::to_string(m.member_flags()));
    // gone@x is kept without its two subscription bits; the others count one more request.
    EXPECT_EQ(flags, (std::vector<std::string>{"old@x=7", "recent@x=3", "again@x=15", "waiting@x=7", "gone@x=16",
                                               "done@x=19"}));
    EXPECT_EQ(back.users[1].list->digest_issue(), 10u);

    // With the removal option the member goes; no digest on another weekday.
    l.list->set_list_options2(0x02);
    l.list->set_digest_schedule(uint8_t(1u << ((t.tm_wday + 1) % 7)));
    // The test's own copy still has the six members as they were at first, so saving it makes
    // gone@x due for the notice again. The new stamp makes the pass load that copy.
    users.stamp++;
    ASSERT_EQ(save_mail_users_file(&users), 1);
    write_text(spool + base + ".dig", "\n\nkept\n");
    pass(MAIL_SERVER_SMTP);
    calls(3);
    run_user_list_maintenance(nullptr);
    calls(3);
    ASSERT_EQ(load_mail_users_file(10, &back), 1);
    for (const MailingListMember& m : back.users[1].list->members)
        EXPECT_NE(m.text2, "gone@x");
    // Six members less gone@x; done@x stays.
    EXPECT_EQ(back.users[1].list->members.size(), 5u);
    EXPECT_TRUE(exists(spool + base + ".dig"));
}

} // namespace

namespace {

int free_port() {
    return support_free_port();
}

// Until done() holds, tried again at every wake of the controller (at least every 100 ms), for at most
// 10 s. done() runs outside the wake's lock: it talks to servers, which notify the wake themselves.
template <class Done> bool eventually(Done done) {
    uint64_t seen = 0;
    // Relies on a monotonic clock that moves on: under the daily-job tests' clock, which stands at
    // 0, this limit would never be reached.
    int64_t end = clock_monotonic_ns() + int64_t(10) * 1000000000;
    while (!done()) {
        if (clock_monotonic_ns() >= end) return false;
        wake_wait_notified(control_wake(), 100, &seen);
    }
    return true;
}

// The greeting's first line from 127.0.0.1:port, "" when nothing answers.
std::string greeting(int port) {
    int fd = sock_connect("127.0.0.1", uint16_t(port), nullptr);
    if (fd < 0) return "";
    NetConnection* c = net_connection_from_socket(fd);
    NetLineReader r;
    net_line_reader_init(&r, c);
    char line[200] = {};
    // The deadline turns a port that accepts but says nothing into an empty answer instead of a
    // hang.
    long n = net_read_line(&r, line, sizeof line, deadline_make(1000));
    net_close(&c);
    return n > 0 ? line : "";
}

} // namespace

// The real SMTP listener under the controller: it answers on its port, pauses for a changed record and
// comes back on the new port, and at its end writes the store's running numbers into "mail.tav".
TEST_F(Controller, SmtpListenerPausesReopensAndWritesTheRunningNumbers) {
    mail_servers_set_smtp_listener(nullptr);
    net_set_timeouts(500, 500);
    std::filesystem::create_directory(dir / "spool");
    int first = free_port(), second = free_port();
    cfg.smtp.set_port(uint16_t(first));
    cfg.smtp.set_spool_dir((dir / "spool/").c_str());
    cfg.listen = "127.0.0.1";
    store_mail();
    pass(MAIL_SERVER_SMTP);
    ASSERT_TRUE(eventually([&] { return greeting(first).substr(0, 4) == "220 "; }));
    EXPECT_EQ(greeting(first), "220 local.test ESMTP Corvane ready");

    cfg.smtp.set_port(uint16_t(second));
    // The stamp, not the new port, is what makes the controller pause the listener.
    cfg.smtp.set_stamp(cfg.smtp.stamp() + 1);
    store_mail();
    pass(MAIL_SERVER_SMTP);
    // The pass itself has lifted the pause before returning. Opening the new port is up to the
    // listener's thread, hence the repeated tries below.
    EXPECT_EQ(smtp_pause, SERVER_NOT_PAUSED);
    ASSERT_TRUE(eventually([&] { return greeting(second).substr(0, 4) == "220 "; }));
    EXPECT_EQ(greeting(first), "") << "the old port is closed";

    // Local delivery moved the running numbers on; the end of the listener writes them back.
    auto store = std::make_shared<MailStoreSettings>(*mail_store_settings());
    store->set_numbered_next(0x04030201);
    store->set_user_next(0x08070605);
    store->set_uucp_next(0x0C0B0A09);
    mail_settings_put_store(store);
    // The store settings are withdrawn only after the listener has ended, so its last act still
    // finds the numbers set above.
    stop_mail_servers();
    EXPECT_EQ(smtp_state, SERVER_STOPPED);
    std::string file = read_text(dir / "mail.tav");
    ASSERT_GT(file.size(), 1870u);
    // Three 32-bit numbers in a row, low byte first: 0x04030201 is stored as 01 02 03 04.
    EXPECT_EQ(file.substr(1858, 12), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
    // The byte right behind the three numbers. File offset 1870 matches byte 1552 of the store
    // record, so that record begins at offset 318.
    EXPECT_EQ(file.substr(1870, 1), std::string(1, char(cfg.store.bytes[1552]))) << "nothing after them changed";
}

// A configuration the listener cannot serve ends it with the reason as its status.
TEST_F(Controller, SmtpListenerEndsOnABadConfiguration) {
    process_locks_setup(); // the status texts
    mail_servers_set_smtp_listener(nullptr);
    // Never created, so the listener finds no spool directory when it starts.
    cfg.smtp.set_spool_dir((dir / "no-such-spool/").c_str());
    cfg.smtp.set_port(uint16_t(free_port()));
    store_mail();
    pass(MAIL_SERVER_SMTP);
    // The pass returns once the thread has started; the listener gives up by itself some time
    // later.
    ASSERT_TRUE(wake_wait_for(control_wake(), 10000, [] { return smtp_state == SERVER_STOPPED; }));
    char status[SERVER_STATUS_SIZE];
    server_status_get(STATUS_SMTP, status, sizeof status);
    EXPECT_NE(std::string(status).find("spool directory"), std::string::npos) << "[" << status << "]";
}

namespace {

// The whole answer of the finger responder on 127.0.0.1:port to one query.
std::string finger_query(int port, const char* query) {
    int fd = sock_connect("127.0.0.1", uint16_t(port), nullptr);
    if (fd < 0) return "";
    NetConnection* c = net_connection_from_socket(fd);
    net_send_all(c, query, strlen(query), deadline_make(1000));
    std::string out;
    char buffer[512];
    long n;
    // Reads until the responder closes the connection, or until an error or the deadline, so an
    // answer that arrives in pieces is put together whole.
    while ((n = net_recv(c, buffer, sizeof buffer, deadline_make(1000))) > 0)
        out.append(buffer, size_t(n));
    net_close(&c);
    return out;
}

} // namespace

// The real POP3 listener and finger responder under the controller: both answer, a changed record moves
// the POP3 listener to its new port and the finger responder to its new options, and the stop ends both.
TEST_F(Controller, Pop3ListenerAndFingerResponderPauseReopenAndStop) {
    mail_servers_set_pop3_listener(nullptr);
    mail_servers_set_finger_responder(nullptr);
    // Two ports for POP3, which moves, and one for finger, which keeps its port and changes only
    // its reply options.
    int first = free_port(), second = free_port(), finger = free_port();
    cfg.pop3.set_port(uint16_t(first));
    cfg.finger.set_port(uint16_t(finger));
    cfg.finger.set_reply_options(0x01);
    cfg.listen = "127.0.0.1";
    store_mail();
    pass(MAIL_SERVER_POP3 | MAIL_SERVER_FINGER);
    ASSERT_TRUE(eventually([&] { return greeting(first).substr(0, 4) == "+OK "; }));
    // The position of "<" equals the length of the fixed text, so the bracketed part must follow
    // directly after it.
    EXPECT_EQ(greeting(first).find("<"), std::string("+OK Corvane POP3 server ready ").size());
    ASSERT_TRUE(eventually([&] { return !finger_query(finger, "postmaster\r\n").empty(); }));
    EXPECT_EQ(finger_query(finger, "postmaster\r\n"), "Login: postmaster\r\n");

    cfg.pop3.set_port(uint16_t(second));
    cfg.pop3.set_stamp(cfg.pop3.stamp() + 1);
    // The added bit brings the name line into the answer; with 0x01 only the login line came.
    cfg.finger.set_reply_options(0x03);
    cfg.finger.set_stamp(cfg.finger.stamp() + 1);
    store_mail();
    pass(MAIL_SERVER_POP3 | MAIL_SERVER_FINGER);
    ASSERT_TRUE(eventually([&] { return greeting(second).substr(0, 4) == "+OK "; }));
    EXPECT_EQ(greeting(first), "") << "the old port is closed";
    EXPECT_EQ(finger_query(finger, "postmaster\r\n"), "Login: postmaster\r\nName: Mail administrator\r\n");

    stop_mail_servers();
    EXPECT_EQ(pop3_state, SERVER_STOPPED);
    EXPECT_EQ(finger_state, SERVER_STOPPED);
    // A stopped state is not proof enough: the port must no longer answer either.
    EXPECT_EQ(greeting(second), "");
}
