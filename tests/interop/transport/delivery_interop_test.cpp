// The delivery channels against the programs that take their files up: crashmail tosses the packets
// of type 3, Python's mailbox module splits Eudora's OUT.MBX, and postfix (SASL through dovecot)
// takes the SMTP types, type 0 after one log-in to dovecot's POP3 server per cycle; the own-spool type
// writes its pairs as the SMTP server's sessions do, with the server's own ids and clean-up.
#include "mail/transport/delivery.h"
#include "mail/transport/mailfile_test_util.h"

#include "core/lang/lang.h"
#include "core/os/casepath.h"
#include "mail/smtp/account_fields.h"
#include "mail/smtpd/smtpd.h"
#include "mailer/packet/message.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// One sending task with its account, its channel and a scratch directory. Members are destroyed
// after the destructor's body, so the task is ended while the directory still exists.
struct Channel {
    MailFileFixture f{MAILFILE_PLAIN, CODEC_BASE64, 123};
    MailChannel channel;
    TempDir dir;
    // The blank line closes the header. deliver() opens this file afresh for each message.
    Channel() { write_text(dir / "header.txt", "Subject: Hello there\n\n"); }
    ~Channel() {
        // Tests that inspect the result end the task themselves first, so this is often the second
        // call on the same channel. It still matters when a failed ASSERT leaves a test early.
        mail_delivery_end_task(&channel);
        clock_set_source(nullptr);
    }
    // Setters on the returned object must act on f.account, as one test calls them on a temporary.
    // The tests choose the transport type first and ask for the fields afterwards.
    MailAccountTransport fields() { return mail_account_transport(&f.account); }
    // Sends one message and returns 0, or a number that names the failed step: 10 plus the code
    // for opening, 20 for a line, 21 for the end of the text, 30 for finishing. The channel stays
    // open between calls, so several messages can go through one task.
    int deliver(const std::vector<std::string>& lines) {
        BufferedFile* h = file_open((dir / "header.txt").c_str(), "rbCs");
        int rc = mail_open_delivery(&f.sender, &f.file, 123, h, &channel);
        // Closed before the result is looked at, so a failed opening does not leak the handle.
        file_close(h);
        if (rc != 0) return 10 + rc;
        char buffer[MAILFILE_PART_BUFFER];
        // The fill level of the buffer, handed from call to call; a negative value reports an
        // error.
        long used = 0;
        for (const std::string& l : lines)
            if ((used = mailfile_put_line(&channel, buffer, l.c_str(), used, channel.type)) < 0) return 20;
        // A null line stands for the end of the text, so that what is left in the buffer goes out.
        if (mailfile_put_line(&channel, buffer, nullptr, used, channel.type) != 0) return 21;
        return mailfile_finish_part(&f.sender, &channel) ? 30 : 0;
    }
};

class Channels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
};

// Sorted, because readdir() gives no fixed order and the tests compare whole lists. Names with a
// leading dot are left out, "." and ".." among them. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Channels, CrashmailTossesTheGatewayPackets) {
    REQUIRE_PEER("crashmail");
    for (int kind : {0, 1}) { // type 2 and 2+ (crashmail 1.7 does not toss 2.2 packets with domains)
        Channel c;
        TempDir t;
        // "msg" has to come before its subdirectories, since mkdir() makes one level at a time.
        for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/dupes"})
            mkdir((t / d).c_str(), 0700);
        std::string T = t.path;
        write_text(t / "crashmail.prefs",
                   "SYSOP \"Test Sysop\"\nLOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + T +
                       "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\nINBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T +
                       "/outb\"\nTEMPDIR \"" + T + "/tmp\"\nCREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T +
                       "/outb\"\nSTATSFILE \"" + T + "/crashmail.stats\"\nCHECKPKTDEST\nAKA 2:5020/2\n"
                       "DOMAIN \"fidonet\"\nNODE 2:5020/1 \"\" \"\"\nNETMAIL \"NETMAIL\" 2:5020/2 MSG \"" + T +
                       "/msg/netmail\"\nAREA \"BAD\" 2:5020/2 MSG \"" + T + "/msg/bad\"\nAREA \"DEFAULT\" 2:5020/2 MSG \"" +
                       T + "/msg/dupes\"\n");
        c.f.account.set_transport_type(3);
        MailAccountTransport a = c.fields();
        a.set_directory((t / "inb/").c_str());
        a.set_packet_kind(uint32_t(kind));
        // The same address as the AKA in the preferences: with CHECKPKTDEST on, crashmail looks at
        // whom a packet is for.
        FtnAddress gateway{0, 2, 5020, 2, 0};
        address_store(a.gateway_address(), &gateway);
        // The dot line must arrive without a second dot, as this is not SMTP, and the byte E4 must
        // pass unchanged.
        ASSERT_EQ(0, c.deliver({"First line", ".dot line", "\xE4 8-bit"})) << kind;
        // 48 characters, more than the 35 that fit the name field of an FTN message. The name
        // becomes "UUCP" and the address moves into a "To:" line at the top of the text.
        c.f.sender.to_address = "abcdefghijklmnopqrstuvwxyz0123456789@example.com"; // to "UUCP"
        ASSERT_EQ(0, c.deliver({"second"})) << kind;
        mail_delivery_end_task(&c.channel);
        std::vector<std::string> inbound = files_in(t / "inb");
        // Both messages share one packet, because the task was not ended between them.
        ASSERT_EQ(1u, inbound.size());
        EXPECT_EQ(".pkt", inbound[0].substr(inbound[0].size() - 4));
        std::system(("crashmail SETTINGS " + t / "crashmail.prefs" + " TOSS >" + T + "/out.txt 2>&1").c_str());
        std::string log = read_text(t / "crashmail.log");
        EXPECT_TRUE(files_in(t / "msg/bad").empty()) << log;
        // The messages lie in separate files; joining them spares the checks from knowing which is
        // which.
        std::string all;
        for (const std::string& n : files_in(t / "msg/netmail"))
            all += read_text(t / ("msg/netmail/" + n));
        // FTN text ends its lines with a carriage return alone.
        EXPECT_NE(std::string::npos, all.find("First line\r.dot line\r\xE4 8-bit\r")) << log;
        EXPECT_NE(std::string::npos, all.find("files@remote.example"));
        EXPECT_NE(std::string::npos, all.find("UUCP"));
        EXPECT_NE(std::string::npos, all.find("To: abcdefghijklmnopqrstuvwxyz0123456789@example.com\rsecond\r"));
    }
}

TEST_F(Channels, PythonSplitsEudorasMailbox) {
    std::string python = mail_python_with("mailbox");
    REQUIRE_AVAILABLE(!python.empty(), "python3 with its mailbox module");
    Channel c;
    std::string eudora = c.dir / "eudora/";
    mkdir(eudora.c_str(), 0755);
    write_text(eudora + "OUT.TOC", std::string(104, '\0'));
    write_text(eudora + "OUT.MBX", "");
    // The mailbox files have just been made without the path look-up knowing, so cached answers
    // about their names must go.
    path_cache_clear();
    c.f.account.set_transport_type(9);
    c.fields().set_directory(eudora.c_str());
    ASSERT_EQ(0, c.deliver({"From: tav@example.org", "Subject: one", "", "body of one", "end one"}));
    ASSERT_EQ(0, c.deliver({"From: tav@example.org", "Subject: two", "", "end two"}));
    mail_delivery_end_task(&c.channel);
    // repr() prints the line ends as visible \r\n, so the comparison below also covers them.
    write_text(c.dir / "split.py", "import mailbox,sys\nfor m in mailbox.mbox(sys.argv[1]):\n"
                                   "  print(m['Subject'], repr(m.get_payload()))\n");
    std::string out;
    if (FILE* p = popen((python + " " + c.dir / "split.py " + eudora + "OUT.MBX").c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
    }
    // Two messages in the order of delivery, each body ending where it should. The "From:" header
    // does not start a new message; only a line beginning with "From " and a blank does.
    EXPECT_EQ("one 'body of one\\r\\nend one\\r\\n'\ntwo 'end two\\r\\n'\n", out);
}

TEST_F(Channels, SmtpTypesThroughPostfixAfterOnePop3LogIn) {
    if (geteuid() != 0) GTEST_SKIP() << "postfix runs only as the superuser";
    PostfixPeer postfix;
    REQUIRE_AVAILABLE(postfix.start("sender", "smtp-secret"), "postfix and dovecot");
    // Lives outside both blocks, so that its log can be counted again after the type 12 delivery.
    DovecotPop3 pop3;
    REQUIRE_AVAILABLE(pop3.start({"Subject: waiting\n\nx\n"}, "u", "pop-secret"), "dovecot-pop3d");
    std::string smtp_host = "127.0.0.1:" + std::to_string(postfix.port);
    {
        Channel c;
        c.f.sender.to_address = "a@mail.test";
        c.f.account.set_transport_type(0);
        MailAccountTransport t = c.fields();
        t.set_smtp_hosts(smtp_host.c_str());
        t.set_login_user("sender");
        t.set_login_password("smtp-secret");
        t.set_pop3_hosts(pop3.hosts().c_str());
        t.set_pop3_user("u");
        t.set_pop3_password("pop-secret");
        c.f.account.set_pop3_before_send(1);
        ASSERT_EQ(0, c.deliver({"Subject: first", "", "type 0 one", ".dot"})) << read_text(postfix.maillog());
        // Goes through the same task as the first message, so no second POP3 log-in may happen.
        ASSERT_EQ(0, c.deliver({"Subject: second", "", "type 0 two"}));
        mail_delivery_end_task(&c.channel);
        // Dovecot's log process writes the line a little after the log-in has been answered.
        EXPECT_TRUE(mail_wait_for_text(pop3.dir / "dovecot.log", "Login: user=<u>", 10000)) << pop3.log();
        // Counted after the wait above, as an earlier look could find no line at all. One line for
        // two messages shows that the log-in was not repeated.
        EXPECT_EQ(1, mail_count(pop3.log(), "Login: user=<u>")) << pop3.log();
    }
    {
        Channel c;
        c.f.sender.to_address = "a@mail.test";
        c.f.account.set_transport_type(12);
        MailAccountTransport t = c.fields();
        // Type 12 is given its server and log-in in the second set of fields, and no POP3
        // settings.
        t.set_second_host(smtp_host.c_str());
        t.set_second_user("sender");
        t.set_second_password("smtp-secret");
        ASSERT_EQ(0, c.deliver({"Subject: third", "", "type 12"}));
    }
    // postfix delivers the three in any order.
    for (const char* text : {"type 0 one\n.dot\n", "type 0 two\n", "type 12\n"})
        ASSERT_TRUE(mail_wait_for_text(postfix.mailbox("a.mbox"), text, 20000)) << text << read_text(postfix.maillog());
    EXPECT_EQ(1, mail_count(pop3.log(), "Login: user=<u>")) << "type 12 logs in to nothing";
}

// The own spool with the SMTP server's functions: its ids, its pair names, and its start-up clean-up,
// which must keep our finished pairs and take away what a killed writer left.
std::string g_spool;
// Filled by the last hook; this is how the test learns the id its message was stored under.
std::vector<uint32_t> g_tracked;
// None of the lambdas captures anything, so what they share with the test is kept in the globals
// g_spool and g_tracked.
const MailDeliveryHooks server_spool_hooks = {
    [] { return 1; },
    [] { return g_spool; },
    spool_unique_id,
    [](uint32_t id) { g_tracked.push_back(id); },
};

TEST_F(Channels, OwnSpoolPairsAsTheServerWritesThem) {
    Channel c;
    g_spool = c.dir / "spool/";
    mkdir(g_spool.c_str(), 0755);
    // The list is global and would still hold ids if the test were repeated in the same process.
    g_tracked.clear();
    mail_delivery_set_hooks(&server_spool_hooks);
    c.f.account.set_transport_type(11);
    c.f.sender.to_address = "local@mail.test";
    ASSERT_EQ(0, c.deliver({"Subject: own", "", ".dot", "text"}));
    ASSERT_EQ(1u, g_tracked.size());
    uint32_t id = g_tracked[0];
    EXPECT_EQ("tav@example.org\nlocal@mail.test\n", read_text(spool_pair_path(g_spool.c_str(), id, "dlv")));
    // The text is stored in SMTP form: lines end in CR LF and a leading dot is doubled, so ".dot"
    // becomes "..dot".
    EXPECT_EQ("Subject: own\r\n\r\n..dot\r\ntext\r\n", read_text(spool_pair_path(g_spool.c_str(), id, "msg")));
    // A writer killed in the middle of a text.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BufferedFile* h = file_open((c.dir / "header.txt").c_str(), "rbCs");
        // _exit() keeps the child from running the parent's destructors and the rest of the test
        // program.
        if (mail_open_delivery(&c.f.sender, &c.f.file, 123, h, &c.channel) != 0) _exit(3);
        char buffer[MAILFILE_PART_BUFFER];
        mailfile_put_line(&c.channel, buffer, "half a text", 0, 11);
        // SIGKILL cannot be caught, so no clean-up code runs and the half-written files stay
        // behind. The exit below is reached only if the signal could not be raised.
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Tells death by a signal from the exit codes 3 and 4, which would mean that the child never
    // got that far.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(4u, files_in(g_spool).size()) << "ours, and the killed writer's envelope in progress and text";
    // Another process made the new files, so this one's cached directory contents may be out of
    // date.
    path_cache_clear();
    // Counts messages, not files: the result is 1, although the four files go down to two.
    EXPECT_EQ(1, spool_remove_unfinished(g_spool.c_str()));
    char dlv[32], msg[32];
    // The names are the id in lower-case hexadecimal without padding, so 0x1a2b gives "1a2b.dlv".
    // With equal ids "dlv" sorts before "msg", which matches the order of files_in().
    snprintf(dlv, sizeof dlv, "%lx.dlv", (unsigned long)id);
    snprintf(msg, sizeof msg, "%lx.msg", (unsigned long)id);
    EXPECT_EQ((std::vector<std::string>{dlv, msg}), files_in(g_spool));
    // The hooks hold for the whole process and would otherwise stay in force for later tests.
    mail_delivery_set_hooks(nullptr);
}

} // namespace
