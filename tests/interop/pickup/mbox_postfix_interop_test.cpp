// The Unix mailbox reader against postfix's local delivery (its own configuration and queue, started
// by the test; mailbox_delivery_lock fcntl and dotlock, as Debian sets it): smtp-source sends 2,000
// mails to one mailbox while pickups run, and every mail is consumed exactly once, none lost, with
// the mailbox's owner and mode kept; a delivery that comes while a pickup holds the mailbox waits on
// our dotlock.
#include "mail/pickup/pickup.h"

#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

// postfix delivering mail for "nobody@mail.test" into <dir>/mail/nobody with its local(8) agent.
struct PostfixLocal {
    TempDir dir;
    int port = 0;
    pid_t master = -1;
    std::string mailbox() const { return dir / "mail/nobody"; }
    std::string maillog() const { return dir / "maillog"; }
    // Writes a complete private configuration, starts postfix on it and waits until its SMTP port
    // answers. It returns false for a missing program or account, for a user other than root and
    // for a failed start alike; the tests hand the result to REQUIRE_AVAILABLE, which then skips,
    // or fails under CI=true.
    bool start() {
        if (!mail_program({"/usr/sbin/postfix"}) || !mail_program({"/usr/sbin/smtp-source"}) || geteuid() != 0)
            return false;
        struct passwd* pf = getpwnam("postfix");
        if (!pf) return false;
        uid_t postfix_uid = pf->pw_uid;
        gid_t postfix_gid = pf->pw_gid;
        struct passwd* nobody = getpwnam("nobody"); // the same static record: postfix's ids are copied
        if (!nobody) return false;
        port = peer_free_port();
        const std::string d = dir.path;
        // Postfix's daemons run under other accounts and must be able to pass through this
        // directory to reach their files.
        chmod(d.c_str(), 0755);
        for (const char* sub : {"etc", "spool", "data", "mail"})
            mkdir((dir / sub).c_str(), 0755);
        chmod((dir / "mail").c_str(), 01777); // local(8) makes its dotlock as the recipient
        if (chown((dir / "data").c_str(), postfix_uid, postfix_gid) != 0) return false;
        // The mailbox is there before the first delivery, with an owner and an unusual mode of its
        // own. The first test checks both at the end, so a mailbox made anew with default rights
        // would be noticed.
        write_text(mailbox(), "");
        if (chown(mailbox().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
        chmod(mailbox().c_str(), 0620);
        // The retry times are kept to 1 and 2 seconds so that a delivery put off because of our
        // lock is tried again within the 3 seconds the dotlock test allows. Up to four deliveries
        // to the mailbox may run at once, which makes them compete for it with each other and with
        // the pickups.
        write_text(dir / "etc/main.cf",
                   "compatibility_level = 3.6\nqueue_directory = " + d + "/spool\ndata_directory = " + d +
                       "/data\ncommand_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
                       "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\nmail_owner = postfix\n"
                       "setgid_group = postdrop\nmyhostname = mail.test\nmydomain = test\nmyorigin = mail.test\n"
                       "mydestination = mail.test\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
                       "mynetworks = 127.0.0.0/8\nmaillog_file_prefixes = " + d + "\nmaillog_file = " + d +
                       "/maillog\nalias_maps =\nalias_database =\nlocal_recipient_maps =\nbiff = no\n"
                       "mail_spool_directory = " + d + "/mail\nmailbox_delivery_lock = fcntl, dotlock\n"
                       "home_mailbox =\nmailbox_command =\nforward_path =\nallow_mail_to_commands =\n"
                       "queue_run_delay = 1s\nminimal_backoff_time = 1s\nmaximal_backoff_time = 2s\n"
                       "local_destination_concurrency_limit = 4\nsmtpd_tls_security_level = none\n");
        // The "n" in the unprivileged column of local lets it run as root and take on the
        // recipient's identity. postlog is needed because maillog_file is set: the log the tests
        // read is written through it.
        write_text(dir / "etc/master.cf",
                   "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
                   "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\n"
                   "qmgr unix n - n 300 1 qmgr\nrewrite unix - - n - - trivial-rewrite\n"
                   "bounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\ntrace unix - - n - 0 bounce\n"
                   "verify unix - - n - 1 verify\nflush unix n - n 1000 0 flush\n"
                   "proxymap unix - - n - - proxymap\nerror unix - - n - - error\nretry unix - - n - - error\n"
                   "discard unix - - n - - discard\nlocal unix - n n - - local\n"
                   "anvil unix - - n - 1 anvil\nscache unix - - n - 1 scache\n"
                   "postlog unix-dgram n - n - 1 postlogd\n");
        std::string command = "postfix -c '" + d + "/etc' start >'" + d + "/start.out' 2>&1";
        if (std::system(command.c_str()) != 0) {
            return false;
        }
        master = atoi(read_text(dir / "spool/pid/master.pid").c_str());
        // A running master does not yet mean an open port, so both are checked. atoi gives 0 for
        // text without a number, which counts as not started.
        return master > 0 && peer_wait_listening(port, 5000);
    }
    // The number of mails postfix delivered (its log's "status=sent" lines).
    int delivered() const { return mail_count(read_text(maillog()), "status=sent"); }
    void stop() {
        if (master > 0) {
            // The master is not our child, since "postfix start" put it in the background, so
            // waitpid cannot wait for it. A pidfd becomes readable when the process ends; it is
            // opened before the signal so that it cannot refer to a later process with the same
            // pid. Without a pidfd the signal is sent and nothing is waited for.
            int pidfd = int(syscall(SYS_pidfd_open, master, 0));
            kill(master, SIGTERM);
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                poll(&p, 1, 10000);
                close(pidfd);
            }
            master = -1;
        }
    }
    // Runs before the members are destroyed, so postfix is told to stop while its directory still
    // exists.
    ~PostfixLocal() { stop(); }
};

// Waits up to ms for the file to change (inotify on it); false when nothing changed.
bool wait_for_change(const std::string& path, int ms) {
    // The watch is new on each call, so a change made just before it goes unseen and the call
    // lasts the full ms; the same happens while the file does not exist. Callers therefore loop
    // with short waits and check the log themselves.
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
    pollfd p{fd, POLLIN, 0};
    bool changed = poll(&p, 1, ms) > 0;
    close(fd);
    return changed;
}

// The hook is a plain function that cannot carry a fixture's state, so what consume records has to
// live at file level and be reset for each test.
std::mutex seen_lock;
// A multiset keeps an id that comes twice, which lets the test tell a repeated mail from a lost
// one.
std::multiset<std::string> seen_ids;
// When set, it runs once, inside the next consume call and so in the middle of a pickup.
std::function<void()> during_pickup;

// Consumes every mail, noting its queue id (each delivery's own "Received: ... id X" line).
int consume(PickupContext*, BufferedFile* f, uint32_t, int) {
    std::string text;
    char buffer[8192];
    size_t n;
    file_seek(f, 0, 0);
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    // Finds the Received line of this server first, then the id after it: in "... with SMTP id
    // ABC123\n" the match of " id " plus 4 points at "A", and the id ends at the line break. A
    // mail without such a line is noted as "?", which the first test checks for.
    size_t at = text.find("by mail.test (Postfix) with ");
    at = at == std::string::npos ? at : text.find(" id ", at);
    std::string id = at == std::string::npos ? "?" : text.substr(at + 4, text.find_first_of(" \n;", at + 4) - at - 4);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        seen_ids.insert(id);
    }
    if (during_pickup) {
        // Copied and cleared before the call, so the function stays alive while it runs and
        // another mail does not start it again.
        auto f2 = during_pickup;
        during_pickup = nullptr;
        f2();
    }
    return 1;
}
const PickupHooks hooks = {.dispatch = consume};

class MboxPostfix : public RunStateTest {
  protected:
    PostfixLocal postfix;
    MailAccount account{};
    PickupContext context;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
        mkdir((dir.path + "/tmp").c_str(), 0700);
        g_config.set_temp_dir((dir.path + "/tmp/").c_str());
        g_config.set_keep_fetched_mail(0);
        // The ids outlast a test, so those of the one before must go or the counts would be wrong.
        seen_ids.clear();
        pickup_set_hooks(&hooks);
        pickup_set_mbox_lock_wait(30);
    }
    void TearDown() override {
        pickup_set_hooks(nullptr);
        // The function may hold references to a test's local variables, so it must not be left
        // over when no mail came to run it.
        during_pickup = nullptr;
        RunStateTest::TearDown();
    }
};

TEST_F(MboxPostfix, EveryMailConsumedOnceWhilePostfixDelivers) {
    REQUIRE_AVAILABLE(postfix.start(), "postfix with smtp-source, run as the superuser");
    account.set_transport_type(12);
    MailAccountTransport t = mail_account_transport(&account);
    // The mailbox path is handed over in the account's SMTP hosts field; the pickup gets it from
    // nowhere else in this test.
    ASSERT_EQ(t.set_smtp_hosts(postfix.mailbox().c_str()), 1);
    context.account = &account;
    const int total = 2000;
    // Set by the sending thread and read by the loop below, hence atomic.
    std::atomic<bool> sent{false};
    std::thread source([&] {
        std::string command = "smtp-source -c -s 8 -m " + std::to_string(total) +
                              " -l 4096 -f sender@example.net -t nobody@mail.test 127.0.0.1:" +
                              std::to_string(postfix.port) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        sent = true;
    });
    // Pickups run while the mails come; at the end until postfix delivered them all.
    int pickups = 0;
    // deadline_make(0) serves as the present time. The limit ends the loop when mails go missing,
    // so the test fails on its counts instead of running on.
    Deadline end = deadline_make(24000);
    while ((!sent || postfix.delivered() < total) && deadline_make(0) < end) {
        pickup_unix_mbox(&context);
        pickups++;
        wait_for_change(postfix.maillog(), 100);
    }
    source.join();
    // Takes the mails that were delivered after the last pickup of the loop had looked.
    pickup_unix_mbox(&context);
    EXPECT_EQ(postfix.delivered(), total);
    // The two sizes belong together: with one mail lost and another consumed twice there would
    // still be 2,000 ids, but only 1,999 different ones.
    EXPECT_EQ(seen_ids.size(), size_t(total));
    EXPECT_EQ(std::set<std::string>(seen_ids.begin(), seen_ids.end()).size(), size_t(total)) << "a mail twice";
    EXPECT_EQ(seen_ids.count("?"), 0u);
    EXPECT_EQ(read_text(postfix.mailbox()), "");
    struct stat st;
    ASSERT_EQ(stat(postfix.mailbox().c_str(), &st), 0);
    struct passwd* nobody = getpwnam("nobody");
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_GT(pickups, 1);
}

TEST_F(MboxPostfix, DeliveryWaitsOnOurDotlock) {
    REQUIRE_AVAILABLE(postfix.start(), "postfix with smtp-source, run as the superuser");
    account.set_transport_type(12);
    MailAccountTransport t = mail_account_transport(&account);
    ASSERT_EQ(t.set_smtp_hosts(postfix.mailbox().c_str()), 1);
    context.account = &account;
    // Returns when smtp-source is done, which means postfix has accepted the mails, not that they
    // are in the mailbox; the log has to be watched for that.
    auto send = [&](int n) {
        std::string command = "smtp-source -c -m " + std::to_string(n) + " -f sender@example.net -t nobody@mail.test 127.0.0.1:" +
                              std::to_string(postfix.port) + " >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    ASSERT_EQ(send(1), 0);
    ASSERT_TRUE(mail_wait_for_text(postfix.maillog(), "status=sent", 20000));
    // While the pickup holds the mailbox, another mail comes: postfix finds our dotlock and defers.
    during_pickup = [&] {
        EXPECT_EQ(send(1), 0);
        // Postfix names the lock file in the log when it puts the delivery off. This wait runs
        // inside the pickup, so the mailbox stays locked until the line is there or the time is
        // up.
        EXPECT_TRUE(mail_wait_for_text(postfix.maillog(), "nobody.lock", 30000)) << read_text(postfix.maillog());
        EXPECT_EQ(postfix.delivered(), 1);
    };
    pickup_unix_mbox(&context);
    // The second mail was still in postfix's queue, so this pickup must have seen only the first.
    EXPECT_EQ(seen_ids.size(), 1u);
    // Once we let go it is delivered on the next try.
    Deadline end = deadline_make(3000);
    while (postfix.delivered() < 2 && deadline_make(0) < end)
        wait_for_change(postfix.maillog(), 200);
    EXPECT_EQ(postfix.delivered(), 2);
    pickup_unix_mbox(&context);
    EXPECT_EQ(seen_ids.size(), 2u);
    EXPECT_EQ(read_text(postfix.mailbox()), "");
}

} // namespace
