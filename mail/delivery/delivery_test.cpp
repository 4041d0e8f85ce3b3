// The delivery service on a fixture home: local, forwarded and remote recipients, one SMTP transaction
// per host against a fake server on the in-memory pair, refusals, the retry schedule, returned mail,
// loops, quotas and program users.
#include "mail/delivery/delivery.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/os/wake.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/store/store.h"
#include "mail/users/users.h"
#include "run/runstate.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

// ---- a movable clock
std::atomic<int64_t> now_seconds{1700000000};
// Wall and monotonic time come from the same counter, so adding 60 to now_seconds makes a retry
// due at once without a sleep. The counter is atomic because the runner test reads it from a
// second thread.
int64_t test_wall() {
    return now_seconds.load() * 1000000000;
}
int64_t test_monotonic() {
    return now_seconds.load() * 1000000000;
}
const ClockSource test_clock{test_wall, test_monotonic};

// ---- MX answers by domain
struct MxAnswer {
    // Follows dns_resolve: a positive number of hosts, or one of the DNS_ codes.
    int result;
    std::vector<std::string> hosts;
};
// Guards mx_answers and hosts, which the test, the delivery code and the server threads use at the
// same time.
std::mutex fake_lock;
std::map<std::string, MxAnswer> mx_answers;
int fake_mx(const char* domain, const char*, std::vector<std::string>* hosts) {
    std::lock_guard<std::mutex> hold(fake_lock);
    auto it = mx_answers.find(domain);
    // An unlisted domain counts as a failed lookup, which is a different answer from
    // DNS_NO_SUCH_NAME, the code for a domain that does not exist.
    if (it == mx_answers.end()) return DNS_NO_ANSWER;
    *hosts = it->second.hosts;
    return it->second.result;
}

// ---- fake SMTP servers by host: the RCPT replies by address (250 by default); a host not listed is down
struct FakeHost {
    std::map<std::string, std::string> rcpt; // address -> reply line
    std::string received;                    // every line the client sent
    int connections = 0;
};
// Server threads keep pointers to the entries. A std::map leaves its entries where they are when
// others are added, but clearing it is allowed only after the threads are joined.
std::map<std::string, FakeHost> hosts;
std::vector<std::thread> server_threads;

// Plays the server side of one connection on its own thread: it gathers bytes into lines, records
// each line and answers it. A single deadline covers the whole conversation, so a client that
// stops talking cannot hold the thread for good.
void serve(NetConnection* end, FakeHost* host) {
    Deadline limit = deadline_make(1000);
    auto say = [&](const std::string& line) {
        std::string l = line + "\r\n";
        net_send_all(end, l.data(), l.size(), limit);
    };
    say("220 fake ESMTP");
    std::string buffer;
    bool data = false;
    for (;;) {
        char b[8192];
        long n = net_recv(end, b, sizeof b, limit);
        if (n <= 0) break;
        buffer.append(b, size_t(n));
        size_t e;
        // A read may bring part of a line or several lines, so only what ends in CR LF is taken
        // and the rest stays in buffer for the next read.
        while ((e = buffer.find("\r\n")) != std::string::npos) {
            std::string line = buffer.substr(0, e);
            buffer.erase(0, e + 2);
            {
                std::lock_guard<std::mutex> hold(fake_lock);
                // Recorded before the reply is sent, so a client that has its answer can count on
                // the line being there. The CR LF becomes a plain LF, which is why the tests look
                // for "\nDATA\n".
                host->received += line + "\n";
            }
            // After DATA the lines are text and not commands until a single dot. Doubled dots are
            // not undone, so received shows the text as it was sent.
            if (data) {
                if (line == ".") {
                    data = false;
                    say("250 queued");
                }
                continue;
            }
            std::string upper = line.substr(0, 8);
            for (char& c : upper)
                c = char(toupper((unsigned char)c));
            if (upper.rfind("EHLO", 0) == 0 || upper.rfind("HELO", 0) == 0) say("250 fake");
            else if (upper.rfind("MAIL", 0) == 0 || upper.rfind("RSET", 0) == 0 || upper.rfind("NOOP", 0) == 0)
                say("250 ok");
            else if (upper.rfind("RCPT", 0) == 0) {
                std::string a = line.substr(line.find('<') + 1);
                a = a.substr(0, a.find('>'));
                std::lock_guard<std::mutex> hold(fake_lock);
                auto it = host->rcpt.find(a);
                say(it == host->rcpt.end() ? "250 ok" : it->second);
            } else if (upper.rfind("DATA", 0) == 0) {
                say("354 go on");
                data = true;
            } else if (upper.rfind("QUIT", 0) == 0) {
                say("221 bye");
                // This leaves only the loop over lines; the connection is closed once the next
                // net_recv brings nothing more.
                break;
            } else
                say("500 what");
        }
    }
    net_close(&end);
}

// Takes the place of the socket layer. A host missing from hosts gives null and so counts as down;
// for the others a memory pair is made, with one end returned to the client and the other served
// by a new thread.
NetConnection* fake_connect(const char* host, uint16_t, void*, int*) {
    std::lock_guard<std::mutex> hold(fake_lock);
    auto it = hosts.find(host);
    if (it == hosts.end()) return nullptr;
    it->second.connections++;
    NetConnection *client = nullptr, *server = nullptr;
    net_memory_pair(&client, &server);
    server_threads.emplace_back(serve, server, &it->second);
    return client;
}

// Returns a copy made under the lock. The lookup adds a name that is missing, and fake_connect
// would then find that host up, so ask only for listed ones.
std::string host_received(const char* host) {
    std::lock_guard<std::mutex> hold(fake_lock);
    return hosts[host].received;
}

// Counts without overlap, moving on by the length of what after each hit; what must not be empty,
// or the search would not advance.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// data1 depends on the type: the address to forward to, the command line of a program, or for a
// mailbox just the default.
MailUserText user(const char* name, uint8_t type, const char* data1 = "pw") {
    MailUserText u;
    u.name = name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = data1;
    return u;
}

// In the form a spool text has: CR LF lines with leading dots already doubled. The dot line shows
// whether sending doubles it once more.
const char TEXT[] = "Subject: test\r\n\r\nbody line\r\n..dot line\r\n";

// Builds a whole mail service in a temporary home: users, store and SMTP settings, fake DNS and
// fake servers. The tests write a pair into the spool with queue(), run one attempt with
// deliver(), then look at the mailboxes, the envelope left over and the returned messages.
class Delivery : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        // Set back each time, since the tests move the clock forward.
        now_seconds = 1700000000;
        clock_set_source(&test_clock);
        config_set_home(dir.path.c_str());
        // The blank in the name is deliberate work for the program test, where a path split at
        // blanks would show.
        spool = dir / "spool dir";
        for (const std::string& d : {spool, dir / "mbox", dir / "index"})
            std::filesystem::create_directory(d);
        MailUserFile f;
        f.stamp = 1;
        f.users.push_back(user("postmaster", MAIL_USER_MAILBOX));
        f.users.push_back(user("bob", MAIL_USER_MAILBOX));
        f.users.push_back(user("carol", MAIL_USER_MAILBOX));
        f.users.push_back(user("full", MAIL_USER_MAILBOX));
        // The quota belongs to the user just added, so this line has to stay right behind it.
        f.users.back().quota_kb = 100;
        // These two forward to each other, so following them never reaches a mailbox.
        f.users.push_back(user("fwda", MAIL_USER_FORWARD, "fwdb@local.test"));
        f.users.push_back(user("fwdb", MAIL_USER_FORWARD, "fwda@local.test"));
        f.users.push_back(user("away", MAIL_USER_FORWARD, "bob@remote.test"));
        program = dir / "prog.sh";
        f.users.push_back(user("prog", MAIL_USER_PROGRAM, (program + " %msg% --envelope=%dlv%").c_str()));
        ASSERT_EQ(save_mail_users_file(&f), 1);
        auto store = std::make_shared<MailStoreSettings>();
        store->set_index_dir((dir / "index").c_str());
        store->set_mailbox_dir((dir / "mbox").c_str());
        mail_settings_put_store(store);
        auto smtp = std::make_shared<SmtpSnapshot>();
        smtp_settings_defaults(&smtp->record, 1);
        smtp->record.set_storage_kind(STORE_MAILBOX_FILE);
        // Sends remote mail by the MX hosts of each domain instead of through a smart host, so the
        // fake answers below decide the way.
        smtp->record.set_smart_host_only(0);
        smtp->record.set_spool_dir(spool.c_str());
        smtp->local_domains = {"local.test"};
        smtp->dns_servers = {"ns.test"};
        smtp->retry_minutes = {1, 2}; // two steps: three attempts in all
        mail_settings_put_smtp(smtp);
        free_mail_users();
        // The eight users written above. The old list is freed first so that this one comes from
        // the new file.
        ASSERT_EQ(load_mail_users(100), 8);
        mail_users_set_lock_wait(50);
        DeliveryOptions o;
        o.mx = fake_mx;
        o.connect = fake_connect;
        o.client.greeting_seconds = 5;
        o.client.command_seconds = 5;
        o.client.end_seconds = 5;
        o.program_seconds = 5;
        // The address that loop.test's MX points to; treating it as this host makes that domain a
        // mail loop.
        o.host_is_ours = [](const char* host, uint16_t) { return strcmp(host, "10.9.9.9") == 0 ? 1 : 0; };
        delivery_set_options(&o);
        delivery_state = SERVER_RUNNING;
        {
            std::lock_guard<std::mutex> hold(fake_lock);
            // r.test leads to a server that is up. The host of remote.test has no entry in hosts
            // and is therefore down, loop.test leads back here, and nowhere.test does not exist.
            mx_answers = {{"remote.test", {1, {"mx.remote.test"}}},
                          {"r.test", {1, {"mx.r.test"}}},
                          {"loop.test", {1, {"10.9.9.9"}}},
                          {"nowhere.test", {DNS_NO_SUCH_NAME, {}}}};
            hosts.clear();
            hosts["mx.r.test"] = FakeHost{};
        }
        clear_unreachable_hosts();
    }
    void TearDown() override {
        // The server threads use hosts and fake_lock, so they are joined first; the next SetUp
        // clears hosts.
        for (std::thread& t : server_threads)
            t.join();
        server_threads.clear();
        delivery_queue_clear();
        delivery_state = SERVER_STOPPED;
        delivery_set_options(nullptr);
        clear_unreachable_hosts();
        free_mail_users();
        mail_settings_put_smtp(nullptr);
        mail_settings_put_store(nullptr);
        mail_users_set_lock_wait(2000);
        config_set_home("");
        RunStateTest::TearDown();
    }
    // Writes the pair directly: the text, and an envelope with the sender on its first line and
    // one recipient on each further line. An empty sender gives an empty first line, the null
    // sender. Nothing is put on the runner's list, so the test itself has to call deliver().
    uint32_t queue(const std::string& sender, const std::vector<std::string>& to, const std::string& text = TEXT) {
        uint32_t id = spool_unique_id(spool.c_str());
        std::string envelope = sender + "\n";
        for (const std::string& r : to)
            envelope += r + "\n";
        write_text(spool_pair_path(spool.c_str(), id, "msg"), text);
        write_text(spool_pair_path(spool.c_str(), id, "dlv"), envelope);
        return id;
    }
    // failures and next_attempt carry over from one call to the next, as they must for the
    // attempts on one message. A test that starts another message sets failures to 0 first.
    int deliver(uint32_t id) { return deliver_spool_message(id, &failures, &next_attempt); }
    std::string envelope(uint32_t id) { return read_text(spool_pair_path(spool.c_str(), id, "dlv")); }
    // The retry record "sts" must be gone too, not just the pair itself.
    bool pair_gone(uint32_t id) {
        for (const char* e : {"msg", "dlv", "sts"})
            if (exists(spool_pair_path(spool.c_str(), id, e))) return false;
        return true;
    }
    // The returned messages in the spool: their texts, by the recipient of their envelope.
    std::vector<std::pair<std::string, std::string>> returns() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : std::filesystem::directory_iterator(spool)) {
            std::string name = e.path().filename();
            if (name.size() < 5 || name.substr(name.size() - 4) != ".dlv") continue;
            std::string env = read_text(e.path());
            // A returned message has the null sender, so its envelope starts with a line end. A
            // message queued by a test with an empty sender would match as well while it is still
            // in the spool.
            if (env.empty() || env[0] != '\n') continue;
            std::string text = read_text(e.path().string().substr(0, e.path().string().size() - 4) + ".msg");
            out.push_back({env.substr(1), text});
        }
        return out;
    }
    // Each stored message has one X-UIDL line, so counting those counts the messages in the
    // mailbox file.
    int messages_of(const char* name) { return count_of(read_text(dir / ("mbox/" + std::string(name))), "\nX-UIDL: "); }
    std::string spool, program;
    uint16_t failures = 0;
    uint32_t next_attempt = 0;
};

// One recipient can be served and the other cannot. The envelope must lose bob as soon as his copy
// is stored, or the retry would deliver it again.
TEST_F(Delivery, LocalCopyOnceWhileTheRemoteHostIsDown) {
    uint32_t id = queue("alice@far.test", {"bob@local.test", "x@remote.test"});
    EXPECT_EQ(deliver(id), 0);
    EXPECT_EQ(messages_of("bob"), 1);
    EXPECT_EQ(envelope(id), "alice@far.test\nx@remote.test\n");
    EXPECT_EQ(failures, 1);
    // The first step of the schedule is 1 minute, hence 60 seconds.
    EXPECT_EQ(next_attempt, uint32_t(now_seconds + 60));
    uint32_t at = 0;
    uint16_t n = 0;
    // The time and the count must also be in the spool's retry record and not only in the
    // variables passed in.
    EXPECT_EQ(spool_retry_read(spool.c_str(), id, &at, &n), 1);
    EXPECT_EQ(at, next_attempt);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(host_is_unreachable("mx.remote.test"));
    // The next attempt: the host is skipped while marked, and bob gets no second copy.
    now_seconds += 60;
    EXPECT_EQ(deliver(id), 0);
    EXPECT_EQ(messages_of("bob"), 1);
    EXPECT_EQ(envelope(id), "alice@far.test\nx@remote.test\n");
}

// A local recipient stands between those of r.test, so they must be gathered by host and not by
// their order in the envelope: one connection, one MAIL, three RCPT and one DATA.
TEST_F(Delivery, RecipientsOfOneHostGoInOneTransaction) {
    uint32_t id = queue("alice@far.test", {"a@r.test", "bob@local.test", "b@r.test", "c@r.test"});
    EXPECT_EQ(deliver(id), 1);
    EXPECT_TRUE(pair_gone(id));
    std::string got = host_received("mx.r.test");
    EXPECT_EQ(count_of(got, "MAIL FROM:<alice@far.test>"), 1) << got;
    EXPECT_EQ(count_of(got, "RCPT TO:"), 3) << got;
    EXPECT_EQ(count_of(got, "\nDATA\n"), 1) << got;
    // The text as it stands, dot line and all.
    EXPECT_NE(got.find("body line\n..dot line\n.\n"), std::string::npos) << got;
    EXPECT_EQ(hosts["mx.r.test"].connections, 1);
    EXPECT_EQ(messages_of("bob"), 1);
}

// A 5xx reply to RCPT finishes the recipient with a returned message, while a 4xx reply leaves it
// in the envelope and counts a failure. In both cases the other recipient of the same host must
// get the message exactly once.
TEST_F(Delivery, PermanentRefusalReturnsAtOnceTemporaryOneIsRetried) {
    struct Case {
        const char* reply;
        int result;
        bool returned;
        uint16_t failures;
    } cases[] = {
        {.reply = "554 5.7.1 Relay access denied", .result = 1, .returned = true, .failures = 0},
        {.reply = "550 no such user", .result = 1, .returned = true, .failures = 0},
        {.reply = "451 try later", .result = 0, .returned = false, .failures = 1},
        {.reply = "452 full", .result = 0, .returned = false, .failures = 1},
    };
    // The other recipient of the host goes in a transaction of its own after a temporary refusal.
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(fake_lock);
            hosts["mx.r.test"].rcpt["no@r.test"] = c.reply;
        }
        failures = 0;
        uint32_t id = queue("alice@far.test", {"no@r.test", "yes@r.test"});
        EXPECT_EQ(deliver(id), c.result) << c.reply;
        EXPECT_EQ(failures, c.failures) << c.reply;
        auto r = returns();
        ASSERT_EQ(r.size(), c.returned ? 1u : 0u) << c.reply;
        if (c.returned) {
            EXPECT_EQ(r[0].first, "alice@far.test\n");
            EXPECT_NE(r[0].second.find("The address you sent it to (no@r.test) was rejected at the server."),
                      std::string::npos);
            EXPECT_NE(r[0].second.find(std::string("Message: ") + c.reply), std::string::npos);
        } else {
            EXPECT_EQ(envelope(id), "alice@far.test\nno@r.test\n") << c.reply;
        }
        EXPECT_EQ(count_of(host_received("mx.r.test"), "RCPT TO:<yes@r.test>"), 1) << c.reply;
        EXPECT_EQ(count_of(host_received("mx.r.test"), "\nDATA\n"), 1) << c.reply;
        // The returned message is itself a pair in the spool, and returns() would count it again
        // in the next case.
        for (const auto& e : std::filesystem::directory_iterator(spool))
            std::filesystem::remove(e.path());
        std::lock_guard<std::mutex> hold(fake_lock);
        // The counts above cover one case only, so the record starts empty for the next.
        hosts["mx.r.test"].received.clear();
    }
}

// With steps of 1 and 2 minutes the attempts fall at 0, 60 and 180 seconds, and the third failure
// ends the schedule. The message is then removed either way, but with the null sender there is
// nobody to return it to.
TEST_F(Delivery, ScheduleRunsOutIntoAReturnUnlessTheSenderIsNull) {
    struct Case {
        const char* sender;
        size_t returned;
    } cases[] = {{.sender = "alice@far.test", .returned = 1}, {.sender = "", .returned = 0}};
    for (const Case& c : cases) {
        failures = 0;
        clear_unreachable_hosts();
        uint32_t id = queue(c.sender, {"x@remote.test"});
        EXPECT_EQ(deliver(id), 0);
        now_seconds += 60;
        // The failed attempt marked the host, and a marked host is skipped. Clearing the mark
        // makes this attempt really try to connect.
        clear_unreachable_hosts();
        EXPECT_EQ(deliver(id), 0);
        EXPECT_EQ(failures, 2);
        EXPECT_EQ(next_attempt, uint32_t(now_seconds + 120));
        now_seconds += 120;
        clear_unreachable_hosts();
        EXPECT_EQ(deliver(id), 1) << c.sender;
        EXPECT_TRUE(pair_gone(id));
        auto r = returns();
        ASSERT_EQ(r.size(), c.returned);
        if (c.returned) {
            // The text speaks of 5 days although only 180 seconds have passed on the test clock.
            EXPECT_NE(r[0].second.find("The destination host x@remote.test was unreachable after 5 days of trying."),
                      std::string::npos);
        }
        for (const auto& e : std::filesystem::directory_iterator(spool))
            std::filesystem::remove(e.path());
    }
}

// Each case is final at the first attempt: the message is finished and comes back with its own
// reason. The forward loop is reported as an unknown address, naming the one the sender wrote and
// not the one where the loop was noticed.
TEST_F(Delivery, LoopsAndPathsThatLeadNowhereAreReturned) {
    std::string received;
    // Exactly DELIVERY_MAX_RECEIVED lines, the lowest number that counts as a loop; the end of the
    // test tries 29.
    for (int i = 0; i < 30; i++)
        received += "Received: from hop" + std::to_string(i) + "\r\n";
    struct Case {
        const char* name;
        std::string recipient;
        std::string text;
        const char* reason;
    } cases[] = {
        {.name = "forward loop", .recipient = "fwda@local.test", .text = TEXT,
         .reason = "The address you sent it to (fwda@local.test) does not exist."},
        {.name = "30 Received lines", .recipient = "bob@local.test", .text = received + TEXT,
         .reason = "It has passed through 30 mail servers"},
        {.name = "MX at our own address", .recipient = "x@loop.test", .text = TEXT,
         .reason = "The mailer could not determine a path to the recipient."},
        {.name = "no such domain", .recipient = "x@nowhere.test", .text = TEXT,
         .reason = "The address you sent it to (x@nowhere.test) does not exist."},
        {.name = "no such local user", .recipient = "nobody@local.test", .text = TEXT,
         .reason = "The address you sent it to (nobody@local.test) does not exist."},
    };
    for (const Case& c : cases) {
        uint32_t id = queue("alice@far.test", {c.recipient}, c.text);
        EXPECT_EQ(deliver(id), 1) << c.name;
        EXPECT_TRUE(pair_gone(id)) << c.name;
        auto r = returns();
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_NE(r[0].second.find(c.reason), std::string::npos) << c.name << "\n" << r[0].second;
        for (const auto& e : std::filesystem::directory_iterator(spool))
            std::filesystem::remove(e.path());
    }
    // Of the five cases only the one with 30 Received lines was for bob, and it must not have left
    // a copy on its way back.
    EXPECT_EQ(messages_of("bob"), 0);
    // One line fewer is no loop.
    uint32_t id = queue("alice@far.test", {"bob@local.test"}, received.substr(received.find('\n') + 1) + TEXT);
    EXPECT_EQ(deliver(id), 1);
    EXPECT_EQ(messages_of("bob"), 1);
}

TEST_F(Delivery, ForwardToARemoteAddressGoesOut) {
    {
        std::lock_guard<std::mutex> hold(fake_lock);
        // Points remote.test at the server that is up, since its usual host is down.
        mx_answers["remote.test"] = {1, {"mx.r.test"}};
    }
    uint32_t id = queue("alice@far.test", {"away@local.test"});
    EXPECT_EQ(deliver(id), 1);
    // The server must see the address forwarded to, not the local user name that stood in the
    // envelope.
    EXPECT_NE(host_received("mx.r.test").find("RCPT TO:<bob@remote.test>"), std::string::npos);
}

// 99 KB are held of the 100 allowed, and a message of a little over 2 KB goes beyond that. With a
// sender it is returned; with the null sender there is nowhere to return it, so it is stored in
// spite of the quota.
TEST_F(Delivery, QuotaReturnsToTheSenderButTheNullSenderIsStored) {
    MailUserRecord* full = open_mail_user("full", MAIL_USER_LOCK);
    ASSERT_NE(full, nullptr);
    MailboxIndexEntry held;
    held.set_storage_kind(STORE_MAILBOX_FILE);
    // Only an index entry is added and no text, so the mailbox is nearly full on paper while
    // messages_of still gives 0.
    held.set_size(99 * 1024);
    ASSERT_EQ(mailbox_index_append(full, held), 1);
    // The delivery needs this user too, so the lock must be given back before it.
    release_mail_user(full);
    std::string big = "Subject: big\r\n\r\n" + std::string(2048, 'x') + "\r\n";
    uint32_t id = queue("alice@far.test", {"full@local.test"}, big);
    EXPECT_EQ(deliver(id), 1);
    EXPECT_EQ(messages_of("full"), 0);
    auto r = returns();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].second.find("Your message would cause full to exceed their mailbox quota."), std::string::npos);
    id = queue("", {"full@local.test"}, big);
    EXPECT_EQ(deliver(id), 1);
    EXPECT_EQ(messages_of("full"), 1);
    // Still the one from the first message: the second delivery made none.
    EXPECT_EQ(returns().size(), 1u);
}

// Exit 0 is the only result that counts as delivered. Other codes, and a program stopped for
// running too long, leave the recipient in the envelope for a later attempt.
TEST_F(Delivery, ProgramUsersGetWholePathsAndOnlyExitZeroDelivers) {
    struct Case {
        const char* name;
        const char* script;
        int result;
    } cases[] = {
        {.name = "exit 0", .script = "exit 0", .result = 1},
        {.name = "exit 75", .script = "exit 75", .result = 0},
        {.name = "exit 1", .script = "exit 1", .result = 0},
        {.name = "hangs", .script = "sleep 30", .result = 0},
    };
    DeliveryOptions o;
    // Stops the "hangs" case after one second instead of the fixture's five. These options replace
    // the fixture's as a whole, fake DNS and connections included, so the test must keep to local
    // recipients.
    o.program_seconds = 1;
    delivery_set_options(&o);
    for (const Case& c : cases) {
        std::string out = dir / "args";
        // Removed so that arguments noted by an earlier case cannot pass for those of this one.
        std::filesystem::remove(out);
        // The script notes its arguments, one to a line, before it exits or sleeps, so they can be
        // checked in the hanging case as well.
        write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n" + c.script + "\n");
        chmod(program.c_str(), 0755);
        failures = 0;
        uint32_t id = queue("alice@far.test", {"prog@local.test"});
        EXPECT_EQ(deliver(id), c.result) << c.name;
        // Two lines exactly: the blank in the spool directory's name must not split a path, and
        // %dlv% is replaced inside a longer argument too.
        EXPECT_EQ(read_text(out), spool_pair_path(spool.c_str(), id, "msg") + "\n--envelope=" +
                                      spool_pair_path(spool.c_str(), id, "dlv") + "\n")
            << c.name;
        if (c.result == 0) {
            EXPECT_EQ(envelope(id), "alice@far.test\nprog@local.test\n") << c.name;
        }
    }
}

// An envelope without its text. The wait is the last step of the schedule, 2 minutes, and no
// failure is counted, so this does not use up the attempts.
TEST_F(Delivery, UnreadableMessageWaitsForTheLastScheduleStep) {
    uint32_t id = spool_unique_id(spool.c_str());
    write_text(spool_pair_path(spool.c_str(), id, "dlv"), "a@b.test\nbob@local.test\n");
    EXPECT_EQ(deliver(id), 0);
    EXPECT_EQ(next_attempt, uint32_t(now_seconds + 120));
    EXPECT_EQ(failures, 0);
}

// Has Python's email package read the returned message, so boundaries, headers and the attached
// original are judged by a parser that is not part of this program. Where the interpreter is
// missing the test is skipped.
TEST_F(Delivery, ReturnedMailParsesAsMultipartWithTheOriginal) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    uint32_t id = queue("alice@far.test", {"nobody@local.test"});
    ASSERT_EQ(deliver(id), 1);
    auto r = returns();
    ASSERT_EQ(r.size(), 1u);
    std::string path = dir / "returned.eml";
    write_text(path, r[0].second);
    std::string script = dir / "check.py";
    write_text(script, "import email, sys\n"
                       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                       "assert m.get_content_type() == 'multipart/mixed', m.get_content_type()\n"
                       "parts = m.get_payload()\n"
                       "assert parts[0].get_content_type() == 'text/plain'\n"
                       "assert 'does not exist' in parts[0].get_payload()\n"
                       "assert parts[1].get_content_type() == 'message/rfc822'\n"
                       "inner = parts[1].get_payload()[0]\n"
                       "assert inner['Subject'] == 'test', inner['Subject']\n"
                       "assert m['Subject'] == 'Returned message'\n"
                       "assert m['To'] == 'alice@far.test'\n");
    EXPECT_EQ(system(("/usr/bin/python3 '" + script + "' '" + path + "'").c_str()), 0);
}

// 0 stands for "not an id", so "0.dlv" is refused as well. Eight hex digits are the most that fit
// in 32 bits, a leading "r" marks a parked pair, and something after the extension, as in
// "1a.dlv.tmp", rules a name out.
TEST(SpoolIds, OnlyPlainHexNamesAreIds) {
    struct Case {
        const char* name;
        uint32_t id;
    } cases[] = {{"1a.dlv", 0x1a}, {"FFFFFFFF.dlv", 0xFFFFFFFF}, {"r1a.dlv", 0}, {"1a.msg", 0},
                 {"0.dlv", 0},     {"123456789.dlv", 0},         {".dlv", 0},   {"1a.dlv.tmp", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(spool_id_from_name(c.name, "dlv"), c.id) << c.name;
}

} // namespace

namespace {

// The queue runner: the retry list rebuilt from the spool directory (plain hex ids only), each due
// message delivered in a slot, and the end when the controller asks for it.
TEST_F(Delivery, RunnerRebuildsTheQueueDeliversAndEnds) {
    // The settings in force are shared and const, so a changed copy is put in their place.
    auto smtp = std::make_shared<SmtpSnapshot>(*mail_smtp_settings());
    smtp->delivery_threads = 2;
    mail_settings_put_smtp(smtp);
    uint32_t a = queue("alice@far.test", {"bob@local.test"});
    uint32_t b = queue("alice@far.test", {"carol@local.test"});
    write_text(spool + "/r1a.dlv", "x@y.test\nbob@local.test\n"); // parked: not an id, and no text
    // Plays the controller's part: the state is stopped until the new thread marks it running and
    // enters the service.
    delivery_state = SERVER_STOPPED;
    std::thread runner([] {
        delivery_state = SERVER_RUNNING;
        mail_delivery_thread(nullptr);
    });
    // Two and not three: the parked pair must not be taken into the list.
    ASSERT_TRUE(wake_wait_for(delivery_wake(), 10000, [] { return delivery_queue_size() == 2; }));
    // New entries wait five seconds for their first attempt, on the clock the service reads.
    for (const SpoolRetryEntry& e : delivery_queue_snapshot())
        EXPECT_EQ(e.next_attempt, uint32_t(now_seconds + 5));
    now_seconds += 5;
    // The test clock moves without the waiting runner noticing, so it has to be woken to look at
    // the time again.
    wake_notify(delivery_wake());
    EXPECT_TRUE(wake_wait_for(delivery_wake(), 10000, [] { return delivery_queue_size() == 0; }));
    EXPECT_TRUE(pair_gone(a));
    EXPECT_TRUE(pair_gone(b));
    EXPECT_EQ(messages_of("bob"), 1);
    EXPECT_EQ(messages_of("carol"), 1);
    EXPECT_TRUE(exists(spool + "/r1a.dlv"));
    // The request is set before the notification, so that a runner woken by it finds the request.
    // The join then makes sure that the runner has ended before its final state is read.
    delivery_state = SERVER_STOP_REQUESTED;
    control_notify();
    runner.join();
    EXPECT_EQ(delivery_state, SERVER_STOPPED);
}

} // namespace
