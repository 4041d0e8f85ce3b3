// The POP3 reader against dovecot's POP3 server on an mbox (own configuration, passwd-file user with a
// clear password for USER/PASS and APOP, on 127.0.0.1 at a free port, stopped by pid): what is
// consumed leaves dovecot's mailbox, what is kept stays, the keep option sends no DELE, a large
// message goes through the work directory, one over the size limit is never fetched whole, a server
// that goes away mid-pass leaves the rest, and the second pass takes what came meanwhile.
#include "mail/pickup/pickup.h"

#include "core/config/rules.h"
#include "core/lang/lang.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// dovecot's POP3 server on one mbox inbox.
struct DovecotMbox {
    TempDir dir;
    Peer* dovecot = nullptr;
    int port = 0;
    std::string inbox() const { return dir / "home/inbox"; }
    // Each mail gets a "From " separator line in front and an empty line behind, the form in which
    // mbox tells messages apart. The same function builds the text that a test appends later.
    static std::string as_mbox(const std::vector<std::string>& mails) {
        std::string text;
        for (const std::string& m : mails)
            text += "From sender@example.net Mon Jan  1 00:00:00 2024\n" + m + "\n";
        return text;
    }
    // Returns false when a dovecot program is missing, a chown is refused or the port does not
    // answer within 10 seconds. The tests hand that result to REQUIRE_AVAILABLE.
    bool start(const std::vector<std::string>& mails) {
        if (!mail_program({"/usr/sbin/dovecot"}) || !mail_program({"/usr/lib/dovecot/pop3"})) return false;
        port = peer_free_port();
        const std::string d = dir.path;
        // The mailbox belongs to uid 65534, which must be able to pass through this directory to
        // reach home.
        chmod(d.c_str(), 0755);
        for (const char* sub : {"run", "state", "home", "home/mail"})
            mkdir((dir / sub).c_str(), 0755);
        write_text(inbox(), as_mbox(mails));
        // The owner has to match the uid and gid of the static userdb below, since the session
        // rewrites the inbox under that user. Giving files away needs privileges, so an ordinary
        // user's run ends here with false.
        for (const char* p : {"home", "home/mail", "home/inbox"})
            if (chown((dir / p).c_str(), 65534, 65534) != 0) return false;
        write_text(dir / "users", "u:{PLAIN}secret\n");
        // INBOX is the single file home/inbox, while other folders would go to home/mail. The log
        // goes to a file because the tests read the session's counters and process id from it.
        write_text(dir / "dovecot.conf",
                   "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                       "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                       "auth_mechanisms = plain apop\nauth_verbose = yes\n"
                       "mail_location = mbox:" + d + "/home/mail:INBOX=" + inbox() +
                       "\npassdb {\n  driver = passwd-file\n  args = " + d +
                       "/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                       "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                       std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n"
                       "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
        // With -F dovecot stays in the foreground, so the process that Peer starts is the server
        // itself and not a parent that exits at once.
        dovecot = new Peer({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"});
        return peer_wait_listening(port, 10000);
    }
    // May be called repeatedly: the pointer is cleared, and deleting null does nothing. The
    // destructor relies on this after a test has stopped the server itself.
    void stop() {
        delete dovecot;
        dovecot = nullptr;
    }
    // Ends the server with its running session at once: the session process is named at log-in.
    void kill_now() {
        // The last "mpid=" in the log belongs to the latest log-in, and the 5 skips that text to
        // reach the number. SIGKILL gives the session no chance to finish its work on the mbox.
        // Without a log-in only the server is stopped.
        std::string text = log();
        size_t at = text.rfind("mpid=");
        if (at != std::string::npos) kill(atoi(text.c_str() + at + 5), SIGKILL);
        stop();
    }
    std::string hosts() const { return "127.0.0.1:" + std::to_string(port); }
    std::string log() const { return read_text(dir / "dovecot.log"); }
    ~DovecotMbox() { stop(); }
};

// The hook table takes a plain function, which cannot capture a test's locals, so scripted
// forwards to this object. A test assigns it before its pass, and its captured references are good
// only while that test runs. The arguments are the context, the message file, the message number
// counted from 1, and whether the file holds the whole message; returning 1 takes the message.
std::function<int(PickupContext*, BufferedFile*, uint32_t, int)> script;
int scripted(PickupContext* c, BufferedFile* f, uint32_t n, int whole) {
    return script(c, f, n, whole);
}
const PickupHooks hooks = {.dispatch = scripted};

// The text with its line ends as LF (the client stores the server's CR LF lines as they came).
std::string slurp(BufferedFile* f) {
    // Reads from the start wherever the file stood and leaves it at the end, so a caller that
    // wants to write must seek again.
    file_seek(f, 0, 0);
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        for (size_t i = 0; i < n; i++)
            if (buffer[i] != '\r') text.push_back(buffer[i]);
    return text;
}

// Asks the kernel for the name behind the open descriptor. readlink adds no terminator, so the
// string is built from the returned length; a failure gives an empty string.
std::string path_of(BufferedFile* f) {
    char link[64], target[4096] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", f->handle);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// The test's mails still in the mbox (dovecot may keep a pseudo message of its own at the start).
int mails_left(const std::string& inbox) {
    // The leading line break ties each match to the start of a line, and the count goes by the
    // subjects the tests use, so a message of dovecot's own is not counted.
    std::string text = read_text(inbox);
    return mail_count(text, "\nSubject: mail ") + mail_count(text, "\nSubject: big") + mail_count(text, "\nSubject: late");
}

// What the dispatch does with a message it takes: the rest by RETR when only the head came.
std::string fetch_whole(PickupContext* c, BufferedFile* f, uint32_t n, int whole) {
    // When only the head came, the same session fetches the message again into the same file. The
    // file is emptied first, or the old head could remain in it. A failed RETR gives an empty
    // string.
    if (whole) return slurp(f);
    auto* session = static_cast<Pop3ClientSession*>(c->current);
    file_seek(f, 0, 0);
    file_truncate(f, 0);
    if (pop3c_retr(session, int(n), f) != POP3C_OK) return "";
    file_flush(f);
    return slurp(f);
}

std::vector<std::string> mails(int n, const char* marks) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        std::string m = "From: sender" + std::to_string(i) + "@example.net\nSubject: mail " + std::to_string(i) +
                        " " + std::string(1, marks[i]) + "\n\n";
        for (int l = 0; l < 20; l++)
            m += "line " + std::to_string(l) + " of mail " + std::to_string(i) + "\n";
        out.push_back(m);
    }
    return out;
}

// Gives each test its own directories, account and context with the scripted hook in place. The
// server does not start in SetUp, because each test first chooses its mails; start() then fills in
// the account.
class Pop3Pickup : public RunStateTest {
  protected:
    DovecotMbox server;
    MailAccount account{};
    PickupContext context;
    std::string work;

    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
        work = dir.path + "/work/";
        mkdir(work.c_str(), 0700);
        mkdir((dir.path + "/tmp").c_str(), 0700);
        g_config.set_temp_dir((dir.path + "/tmp/").c_str());
        g_config.set_work_dir(work.c_str());
        g_config.set_keep_fetched_mail(0);
        g_config.set_mail_size_limit_kb(0);
        context.account = &account;
        pickup_set_hooks(&hooks);
    }
    // The configuration and the hooks are global, so the keep option, the size limit and the hook
    // go back to neutral here for the next test.
    void TearDown() override {
        pickup_set_hooks(nullptr);
        g_config.set_keep_fetched_mail(0);
        g_config.set_mail_size_limit_kb(0);
        RunStateTest::TearDown();
    }
    // The account is filled in only after the server listens, since its host text contains the
    // port chosen there.
    bool start(const std::vector<std::string>& m, bool apop = false) {
        if (!server.start(m)) return false;
        MailAccountTransport t = mail_account_transport(&account);
        t.set_pop3_hosts(server.hosts().c_str());
        t.set_pop3_user("u");
        t.set_pop3_password("secret");
        t.set_pop3_apop(apop ? 1 : 0);
        return true;
    }
};

// Runs one pass for each way of logging in. The marks "10101" take mails 0, 2 and 4, so exactly
// the odd ones must still be in the mbox afterwards.
TEST_F(Pop3Pickup, ConsumedMessagesLeaveTheMailboxAndKeptOnesStay) {
    for (bool apop : {false, true}) {
        SCOPED_TRACE(apop ? "APOP" : "USER/PASS");
        DovecotMbox fresh; // a new server each round
        // After the swap the server works in the new directory and the old path goes to fresh, so
        // the second round does not meet the first round's log or mailbox.
        std::swap(server.dir.path, fresh.dir.path);
        server.stop();
        std::vector<std::string> m = mails(5, "10101");
        REQUIRE_AVAILABLE(start(m, apop), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
        std::vector<std::string> whole_texts;
        script = [&](PickupContext* c, BufferedFile* f, uint32_t n, int whole) {
            // The head must be read before fetch_whole, which may empty the file and fill it
            // again.
            std::string head = slurp(f);
            std::string text = fetch_whole(c, f, n, whole);
            whole_texts.push_back(text);
            EXPECT_NE(text.find("line 19 of mail " + std::to_string(n - 1)), std::string::npos) << text;
            return head.find("Subject: mail " + std::to_string(n - 1) + " 1\n") != std::string::npos ? 1 : 0;
        };
        pickup_pop3_account(&context);
        EXPECT_EQ(whole_texts.size(), 5u);
        // The mbox is read only after the stop, when no session is still writing to it.
        server.stop();
        std::string left = read_text(server.inbox());
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(left.find("Subject: mail " + std::to_string(i) + " ") != std::string::npos, i % 2 == 1)
                << i << server.log();
    }
}

// The script takes each message, so only the option can keep them. Dovecot's counters tell this
// from a deletion that failed: "del=0/3" means none of three messages was marked.
TEST_F(Pop3Pickup, KeepOptionSendsNoDele) {
    REQUIRE_AVAILABLE(start(mails(3, "111")), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    g_config.set_keep_fetched_mail(1);
    int offered = 0;
    script = [&](PickupContext*, BufferedFile*, uint32_t, int) {
        offered++;
        return 1;
    };
    pickup_pop3_account(&context);
    EXPECT_EQ(offered, 3);
    // The session writes its counters when it ends, which may come after the client has returned,
    // so the log is polled for up to 5 seconds.
    ASSERT_TRUE(mail_wait_for_text(server.dir / "dovecot.log", "del=", 5000));
    EXPECT_NE(server.log().find("del=0/3"), std::string::npos) << server.log();
    server.stop();
    EXPECT_EQ(mails_left(server.inbox()), 3);
}

// Puts one message of about 1.5 MB between two small ones and records the path of each file
// offered, to show that the storage is chosen per message.
TEST_F(Pop3Pickup, LargeMessageGoesThroughTheWorkDirectory) {
    std::vector<std::string> m = mails(2, "11");
    std::string big = "From: big@example.net\nSubject: big 1\n\n";
    while (big.size() < 1500000)
        big += std::string(99, 'b') + "\n";
    // Inserted at index 1, the big mail becomes message number 2 and its path lands in where[1].
    m.insert(m.begin() + 1, big);
    REQUIRE_AVAILABLE(start(m), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    std::vector<std::string> where;
    size_t big_size = 0;
    script = [&](PickupContext* c, BufferedFile* f, uint32_t n, int whole) {
        where.push_back(path_of(f));
        std::string text = fetch_whole(c, f, n, whole);
        if (n == 2) big_size = text.size();
        struct stat st;
        EXPECT_EQ(fstat(f->handle, &st), 0);
        // Both kinds of file must be readable by their owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy of someone's mail";
        return 1;
    };
    pickup_pop3_account(&context);
    ASSERT_EQ(where.size(), 3u);
    // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
    // path begins with the directory.
    EXPECT_EQ(where[0].rfind(dir.path + "/tmp/", 0), 0u) << where[0];
    EXPECT_EQ(where[1].rfind(work, 0), 0u) << where[1];
    // The sizes can be compared because slurp drops the CRs that the server adds to each line.
    EXPECT_EQ(big_size, big.size());
    // A directory iterator equal to the end iterator means that the work directory is empty: the
    // large file is gone after the pass.
    EXPECT_EQ(std::filesystem::directory_iterator(work), std::filesystem::directory_iterator());
    server.stop();
    EXPECT_EQ(mails_left(server.inbox()), 0) << server.log();
}

TEST_F(Pop3Pickup, OverTheSizeLimitIsNeverFetchedWhole) {
    // The real dispatch: a return rule takes mail from big@, and the limit keeps it.
    std::vector<std::string> m = mails(1, "0");
    std::string big = "From: big@example.net\nSubject: big\n\n";
    while (big.size() < 200000)
        big += std::string(99, 'b') + "\n";
    m.push_back(big);
    REQUIRE_AVAILABLE(start(m), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    RuleList rule;
    rule.set_kind(2);
    rule.rules.push_back(make_match_rule(0x48, "big@"));
    account.rules.push_back(rule);
    account.set_from_user("bob");
    account.set_domain("example.org");
    // The limit of 100 KB lies between the small mail and the big one of some 200000 bytes.
    g_config.set_mail_size_limit_kb(100);
    // Clears the scripted hook that SetUp installed, so that the program's own dispatch decides.
    pickup_set_hooks(nullptr);
    pickup_pop3_account(&context);
    ASSERT_TRUE(mail_wait_for_text(server.dir / "dovecot.log", "retr=", 5000));
    // The counter covers messages fetched by RETR and their bytes. Zero for both shows that
    // neither mail was fetched whole, even though a rule matches the big one.
    EXPECT_NE(server.log().find("retr=0/0"), std::string::npos) << server.log();
    server.stop();
    EXPECT_EQ(mails_left(server.inbox()), 2);
}

// The server dies while message 2 is being dispatched, so 3 and 4 must not be offered. POP3
// carries out deletions only after QUIT, so even message 1, already taken, stays in the mbox.
TEST_F(Pop3Pickup, ServerGoneMidPassLeavesTheRest) {
    REQUIRE_AVAILABLE(start(mails(4, "1111")), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    int offered = 0;
    script = [&](PickupContext*, BufferedFile*, uint32_t n, int) {
        offered++;
        if (n == 2) server.kill_now();
        return 1;
    };
    pickup_pop3_account(&context);
    EXPECT_EQ(offered, 2) << "the pass ends with the connection";
    EXPECT_EQ(mails_left(server.inbox()), 4) << "nothing is deleted without QUIT";
}

// Adds a mail during the first pass. A POP3 session keeps the message list it began with, so
// "late" can only come from a second session, which the account option asks for.
TEST_F(Pop3Pickup, SecondPassTakesWhatCameMeanwhile) {
    REQUIRE_AVAILABLE(start(mails(2, "11")), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    account.set_second_pop3_pass(1);
    std::vector<std::string> subjects;
    bool added = false;
    script = [&](PickupContext*, BufferedFile* f, uint32_t, int) {
        std::string text = slurp(f);
        size_t at = text.find("Subject: ");
        // The 9 is the length of "Subject: ", so "Subject: mail 0 1" is stored as "mail 0 1".
        subjects.push_back(text.substr(at + 9, text.find('\n', at) - at - 9));
        // The flag limits the append to the first message offered; otherwise each dispatch would
        // add another mail.
        if (!added) {
            // New mail arrives while the first pass runs, appended under the mailbox's fcntl lock.
            added = true;
            int fd = open(server.inbox().c_str(), O_WRONLY | O_APPEND);
            // Zeroed start and length mean the whole file. F_SETLKW waits for the lock instead of
            // failing, and closing the descriptor releases it.
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            // dovecot holds its read lock of the session's mbox for a while (some 10 s) before it lets
            // a writer in.
            EXPECT_EQ(fcntl(fd, F_SETLKW, &fl), 0);
            std::string more = DovecotMbox::as_mbox({"From: late@example.net\nSubject: late\n\nlate\n"});
            EXPECT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
            close(fd);
        }
        return 1;
    };
    pickup_pop3_account(&context);
    // The order matters as well: both old mails come first and the new one after them, each of
    // them once.
    EXPECT_EQ(subjects, (std::vector<std::string>{"mail 0 1", "mail 1 1", "late"}));
    server.stop();
    EXPECT_EQ(mails_left(server.inbox()), 0);
}

} // namespace
