// The pickup task with a recording dispatch: what leaves the stores, the "*.in" pass, and the
// collection packet with its name, its end and its recovery after a kill.
#include "mail/pickup/task.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/config/mailusers.h"
#include "core/config/rules.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "mail/pop3/pop3_test_util.h"
#include "mail/smtp/account_fields.h"
#include "mail/store/store.h"
#include "mail/users/users.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives pickup_run_account and pickup_recover_packets against real files in a test directory and
// judges them mainly by what lies in the store, queue, inbound and work directories afterwards.
// The dispatch hook decides how the messages fare: recording follows orders written in the message
// text, showing reads the task window, and the last test leaves the hook out so the real
// processing runs against a scripted POP3 server. The fixture points the global configuration at
// its own directories before a test and resets the hooks after it. The variables here are filled
// by the hooks and read by the tests.
std::vector<std::string> offered;
int arrivals = 0;
// -1 says that no recovery ran, which differs from a recovery that moved nothing and returned 0.
int recovered_meanwhile = -1;
// Each message holds "#<result>" and optionally "N<count>": that many netmails go into the packet;
// "K" writes half a message and kills the process; "{recover}" runs the start-up recovery of another run.
int recording(PickupContext* c, BufferedFile* file, uint32_t, int) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    offered.push_back(text);
    // A capital N or K anywhere in the text is taken as an order, so a test message must not hold
    // these letters otherwise.
    size_t at = text.find('N');
    if (at != std::string::npos && c->packet) {
        // One digit is read: "N2" gives '2' - '0' = 2 netmails. "N0" writes none but still sets
        // flag bit 0 below, which has a packet with nothing but its header published.
        int count = text[at + 1] - '0';
        for (int i = 0; i < count; i++) {
            // A type 2 packed message: 34 bytes of fixed fields, of which the low byte of the type
            // is set to 2 and the rest stays zero, then the receiver, the sender, the subject and
            // the text, each with its closing zero. For "one N1 #1" the text is "Text of one N1
            // #1", by which the tests find it again in the packet.
            std::string m(34, '\0');
            m[0] = 2;
            m += "Sysop";
            m += '\0';
            m += "Gate";
            m += '\0';
            m += "Hello";
            m += '\0';
            m += "Text of " + text.substr(0, text.find('\n')) + "\r";
            m += '\0';
            file_write(m.data(), 1, m.size(), c->packet);
        }
        c->flags |= 1;
    }
    if (text.find("{recover}") != std::string::npos) recovered_meanwhile = pickup_recover_packets();
    if (text.find('K') != std::string::npos && c->packet) {
        // A fixed part and the start of a name without its closing zero, so it does not make a
        // whole message. The flush hands the bytes to the system before the kill; SIGKILL leaves
        // no chance to write out what is still buffered in the process.
        std::string half(34, '\0');
        half[0] = 2;
        half += "Half";
        file_write(half.data(), 1, half.size(), c->packet);
        file_flush(c->packet);
        kill(getpid(), SIGKILL);
    }
    if (text.find("#-1") != std::string::npos) return -1;
    if (text.find("#1") != std::string::npos) return 1;
    return 0;
}
const PickupHooks hooks = {.dispatch = recording};
const PickupTaskHooks task_hooks = {.files_arrived = [] { arrivals++; }};

// Sorted because readdir promises no order, so the tests can compare whole lists. Names with a
// leading dot are left out, "." and ".." among them, and a directory that cannot be opened gives
// an empty list.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct PickupTask : RunStateTest {
    std::string store, queue, in, work;

    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        store = dir / "store/";
        queue = dir / "q/";
        in = dir / "in/";
        work = dir / "work/";
        for (const std::string& d : {store, queue, in, work, dir / "tmp/"}) mkdir(d.c_str(), 0700);
        config_set_home(dir.path.c_str());
        g_config.set_temp_dir((dir / "tmp/").c_str());
        g_config.set_queue_dir(queue.c_str());
        g_config.set_inbound_dir(in.c_str());
        // Both inbound settings lead to one directory, so a test need not care which of the two
        // the task chooses unless it sets its own.
        g_config.set_secure_inbound_dir(in.c_str());
        g_config.set_work_dir(work.c_str());
        g_config.set_keep_fetched_mail(0);
        g_config.set_collect_fetched_netmail(0);
        g_config.set_mail_settings_1368(0);
        g_config.akas = {{0, 2, 5020, 100, 0}};
        g_config.accounts.assign(1, MailAccount{});
        use(7);
        offered.clear();
        arrivals = 0;
        pickup_set_hooks(&hooks);
        pickup_set_task_hooks(&task_hooks);
    }
    void TearDown() override {
        // The hooks and the configuration are global to the process, so what a test leaves set
        // would reach the next one.
        pickup_set_hooks(nullptr);
        pickup_set_task_hooks(nullptr);
        g_config.accounts.clear();
        g_config.set_keep_fetched_mail(0);
        g_config.set_collect_fetched_netmail(0);
        free_mail_users();
        mail_settings_put_store(nullptr);
        RunStateTest::TearDown();
    }
    void use(unsigned type) {
        g_config.accounts[0].set_transport_type(type);
        // The store's path goes into the SMTP host field, which is where pickup_store_path reads
        // it.
        MailAccountTransport t = mail_account_transport(&g_config.accounts[0]);
        ASSERT_EQ(t.set_smtp_hosts(store.c_str()), 1);
    }
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        for (const std::string& n : listing(in))
            if (n.size() > 4 && (n.substr(n.size() - 4) == ".pkt" || n.substr(n.size() - 4) == ".p2k")) out.push_back(n);
        return out;
    }
};

// The files are offered in the order a, b, c: result 1 deletes a.pop, 0 leaves b.pop, and -1 from
// c.pop ends the pass before d.pop. That makes three offers in both cases; the keep option changes
// what is deleted, not what is dispatched.
TEST_F(PickupTask, DirectoryResultsDeleteKeepAndStop) {
    struct Case {
        const char* name;
        bool keep_option;
        std::vector<std::string> left;
        size_t offered;
    } cases[] = {
        {.name = "results", .keep_option = false, .left = {"b.pop", "c.pop", "d.pop", "e.txt"}, .offered = 3},
        {.name = "keep option", .keep_option = true, .left = {"a.pop", "b.pop", "c.pop", "d.pop", "e.txt"},
         .offered = 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string& f : listing(store)) unlink((store + f).c_str());
        write_text(store + "a.pop", "a #1\n");
        write_text(store + "b.pop", "b #0\n");
        write_text(store + "c.pop", "c #-1\n");
        write_text(store + "d.pop", "d #1\n"); // after the stop: not offered
        write_text(store + "e.txt", "e #1\n"); // not of the pattern
        offered.clear();
        g_config.set_keep_fetched_mail(k.keep_option);
        ASSERT_EQ(pickup_run_account(0, nullptr, 0), 1);
        EXPECT_EQ(listing(store), k.left);
        EXPECT_EQ(offered.size(), k.offered);
    }
    EXPECT_EQ(pickup_run_account(5, nullptr, 0), 0); // no such account
}

// Type 7 reads the store and then the queue, which makes two offers. Types 13 and 15 lie past the
// end of the reader table, so x.pop is never offered and the joined message is the one offer. The
// queue pass comes last, which is why offered.back() is the joined message for each type.
TEST_F(PickupTask, JoinedMessagesAreTakenWhateverTheType) {
    for (unsigned type : {7u, 13u, 15u}) {
        SCOPED_TRACE(type);
        use(type);
        offered.clear();
        write_text(queue + "1a2b.in", "joined #1\n");
        write_text(queue + "1a2b.tq", "queue file\n");
        write_text(store + "x.pop", "pop #0\n");
        pickup_run_account(0, nullptr, 0);
        EXPECT_EQ(listing(queue), std::vector<std::string>{"1a2b.tq"});
        EXPECT_EQ(offered.back(), "joined #1\n");
        EXPECT_EQ(offered.size(), type == 7 ? 2u : 1u);
    }
}

// The second open with the same exclusive mode is expected to fail even within one process, so the
// handle held here stands for another task. The task skips the file without a dispatch, and the
// file must still be there.
TEST_F(PickupTask, AFileHeldByAnotherTaskIsPassedOver) {
    write_text(queue + "held.in", "held #1\n");
    BufferedFile* other = file_open((queue + "held.in").c_str(), "rbCssb");
    ASSERT_NE(other, nullptr);
    pickup_run_account(0, nullptr, 0);
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(exists(queue + "held.in"));
    file_close(other);
}

// A packet is opened for each run, and flag bit 0 decides what becomes of it. Without netmail it
// is deleted again; "N2" gives a type 2+ packet with two messages; "N0" sets the flag without
// writing, so the P2K packet is its header alone.
TEST_F(PickupTask, CollectionPacketOnlyWithNetmail) {
    struct Case {
        const char* name;
        unsigned kind; // bits 0-1 of byte 1368
        const char* message;
        size_t packets;
        bool terminated = false;
    } cases[] = {
        {.name = "no netmail", .kind = 1, .message = "x #1\n", .packets = 0},
        {.name = "type 2+", .kind = 1, .message = "x N2 #1\n", .packets = 1, .terminated = true},
        {.name = "p2k", .kind = 3, .message = "x N0 #1\n", .packets = 1, .terminated = false},
    };
    g_config.set_collect_fetched_netmail(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string& f : listing(in)) unlink((in + f).c_str());
        arrivals = 0;
        g_config.set_mail_settings_1368(k.kind);
        write_text(store + "m.pop", k.message);
        pickup_run_account(0, nullptr, 0);
        std::vector<std::string> got = packets();
        ASSERT_EQ(got.size(), k.packets);
        EXPECT_TRUE(listing(work).empty()); // nothing left behind
        EXPECT_EQ(arrivals, k.packets ? 1 : 0);
        if (!k.packets) continue;
        std::string image = read_text(in + got[0]);
        EXPECT_EQ(got[0].substr(got[0].size() - 3), k.kind == 3 ? "p2k" : "pkt");
        // A message ends in "\r" and one zero, so two zeros at the end show that the end mark was
        // added. The P2K packet gets no mark, and here the same test must come out false.
        EXPECT_EQ(image.size() >= 2 && image.compare(image.size() - 2, 2, std::string(2, '\0')) == 0,
                  k.terminated);
    }
}

// Either the option bit or one of the mailer kinds 26 and 27 sends the packet to the secure
// inbound. The two directories differ here, so one packet in the one and none in the other shows
// the choice.
TEST_F(PickupTask, ConvertedMailGoesToTheSecureInboundWhenAsked) {
    std::string secure = dir / "secure/";
    mkdir(secure.c_str(), 0700);
    g_config.set_secure_inbound_dir(secure.c_str());
    g_config.set_collect_fetched_netmail(1);
    g_config.set_mail_settings_1368(1);
    struct Case {
        const char* name;
        bool option;
        unsigned mailer;
        bool secure;
    } cases[] = {
        {.name = "plain", .option = false, .mailer = 1, .secure = false},
        {.name = "option", .option = true, .mailer = 1, .secure = true},
        {.name = "WinServer mailer", .option = false, .mailer = 26, .secure = true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const std::string& d : {in, secure})
            for (const std::string& f : listing(d)) unlink((d + f).c_str());
        g_config.set_setting_1343_bit0(k.option);
        g_config.set_mailer_kind(k.mailer);
        write_text(store + "m.pop", "m N1 #1\n");
        pickup_run_account(0, nullptr, 0);
        EXPECT_EQ(listing(secure).size(), k.secure ? 1u : 0u);
        EXPECT_EQ(listing(in).size(), k.secure ? 0u : 1u);
    }
    // TearDown does not touch these two, so they are put back here.
    g_config.set_setting_1343_bit0(0);
    g_config.set_mailer_kind(0);
}

TEST_F(PickupTask, TwoTasksNeverShareAPacketName) {
    g_config.set_collect_fetched_netmail(1);
    g_config.set_mail_settings_1368(1);
    // A packet already has the first name the task would choose: it counts on instead.
    for (int i = 0; i < 2; i++) {
        write_text(store + "m.pop", "m N1 #1\n");
        pickup_run_account(0, nullptr, 0);
    }
    std::vector<std::string> got = packets();
    EXPECT_EQ(got.size(), 2u);
    for (const std::string& p : got) EXPECT_NE(read_text(in + p).find("Text of m"), std::string::npos);
}

TEST_F(PickupTask, AKillLosesNoNetmailOfTheCollectionPacket) {
    g_config.set_collect_fetched_netmail(1);
    g_config.set_mail_settings_1368(1);
    write_text(store + "1.pop", "one N1 #1\n");
    write_text(store + "2.pop", "two N2 #1\n");
    write_text(store + "3.pop", "three K #1\n"); // dies while its netmail is half written
    write_text(store + "4.pop", "four N1 #1\n");
    // The kill must hit a process of its own, or the test program would die with it. What the
    // child keeps in memory, such as offered, is lost to the parent, so the outcome is judged by
    // the files and the exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pickup_run_account(0, nullptr, 0);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The consumed messages are gone; their netmail waits in the work directory.
    EXPECT_EQ(listing(store), (std::vector<std::string>{"3.pop", "4.pop"}));
    EXPECT_TRUE(packets().empty());
    // The restart moves it in, cut back to its whole messages and ended.
    EXPECT_EQ(pickup_recover_packets(), 1);
    EXPECT_TRUE(listing(work).empty());
    std::vector<std::string> got = packets();
    ASSERT_EQ(got.size(), 1u);
    std::string image = read_text(in + got[0]);
    EXPECT_NE(image.find("Text of one"), std::string::npos);
    EXPECT_EQ(image.find("Half"), std::string::npos);
    size_t first = image.find("Text of two"), second = image.find("Text of two", first + 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(image.compare(image.size() - 2, 2, std::string(2, '\0')), 0);
    size_t texts = 0;
    for (size_t at = image.find("Text of"); at != std::string::npos; at = image.find("Text of", at + 1)) texts++;
    // One from 1.pop and two from 2.pop: 1 + 2 = 3 whole messages, with nothing lost or doubled
    // and the half one cut away.
    EXPECT_EQ(texts, 3u);
}

// Another run starting while the task fills its collection packet: its recovery leaves the packet
// alone (neither cut, deleted nor moved in under the writer), and the task moves it in whole.
TEST_F(PickupTask, RecoveryLeavesAPacketBeingFilledAlone) {
    g_config.set_collect_fetched_netmail(1);
    g_config.set_mail_settings_1368(1);
    write_text(store + "1.pop", "a N1 #1\n");
    // recording writes the netmail of this message before it runs the recovery, so the packet
    // already holds both netmails when the recovery meets it.
    write_text(store + "2.pop", "b N1 {recover} #1\n");
    recovered_meanwhile = -1;
    pickup_run_account(0, nullptr, 0);
    EXPECT_EQ(recovered_meanwhile, 0);
    EXPECT_TRUE(listing(work).empty());
    std::vector<std::string> got = packets();
    ASSERT_EQ(got.size(), 1u);
    std::string image = read_text(in + got[0]);
    EXPECT_NE(image.find("Text of a"), std::string::npos);
    EXPECT_NE(image.find("Text of b"), std::string::npos);
}

// The rows of the task window while each message is offered: the store on row 2, the message
// counter under its label on row 8, the file it comes from under its label on row 9.
struct Shown {
    std::string store, counter, file;
};
std::vector<Shown> shown;
// The rows have to be read during the dispatch, since the task blanks them after the reader.
// Window column 3 is index 2 of the row; 25 covers the label of 20 and the counter of 5, and 68
// covers "File ", 60 characters of name and 3 blanks. The result 0 leaves the messages in their
// stores.
int showing(PickupContext*, BufferedFile*, uint32_t, int) {
    auto at = [](int row, int from, int n) { return console_memory_row(row).substr(size_t(from), size_t(n)); };
    shown.push_back({at(2, 2, 75), at(8, 2, 25), at(9, 2, 68)});
    return 0;
}

// Low byte first: 0x1234 gives 34 12, whatever the byte order of the machine.
std::string le16(unsigned v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// Runs one account through the readers, one transport type after another, and compares the three
// rows at each message with what the table expects. A case is a small store of one or two
// messages, laid out in files, built by its prepare function or both. Type 3 has no case of its
// own, as it shares its reader with type 2.
TEST_F(PickupTask, ReaderRowsInTheTaskWindow) {
    const PickupHooks showing_hooks = {.dispatch = showing, .pop3_connect = pop3_stub_connect};
    pickup_set_hooks(&showing_hooks);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    auto pad = [](std::string s, size_t n) { return s.substr(0, n) + std::string(n - std::min(n, s.size()), ' '); };
    g_config.accounts[0].set_from_user("bob");
    g_config.accounts[0].set_domain("example.org");
    MailAccountTransport t = mail_account_transport(&g_config.accounts[0]);
    // The stub is created in a prepare function but has to live until its join after the loop.
    std::list<Pop3Stub> pop3;
    const FtnAddress gateway = {0, 2, 5020, 999, 0};
    const std::string m1 = "Subject: one\r\n\r\n1\r\n", m2 = "Subject: two\r\n\r\n22\r\n";
    // The index is 104 bytes of head, with the count 2 in its last two, and two entries of 4 + 4 +
    // 210 = 218 bytes. An entry starts with the offset and the length of its message in in.mbx: 0
    // and 19 for the first, 19 and 20 for the second, since m1 is 19 bytes long and m2 is 20.
    const std::string toc = std::string(102, 'T') + le16(2) + le32(0) + le32(uint32_t(m1.size())) + std::string(210, 'e') +
                            le32(uint32_t(m1.size())) + le32(uint32_t(m2.size())) + std::string(210, 'e');
    struct Case {
        const char* name;
        unsigned type;
        std::string store_field; // the account's store
        std::vector<std::pair<std::string, std::string>> files = {}; // name in the store, contents
        std::function<void()> prepare = nullptr;
        std::string store;       // row 2
        std::vector<std::string> from; // row 9 for each message in turn; a final "*": any name after it
    } cases[] = {
        {.name = "Unix mailbox", .type = 12, .store_field = store + "bob",
         .files = {{"bob", "From a@x Sat Dec 19 10:00:00 2026\nSubject: 1\n\none\n\n"
                           "From a@x Sat Dec 19 10:01:00 2026\nSubject: 2\n\ntwo\n"}},
         .store = "Mailbox " + store + "bob", .from = {store + "bob", store + "bob"}},
        {.name = "KA9Q queue", .type = 4, .store_field = store,
         .files = {{"12.wrk", "From: a@x.net\nTo: bob@example.org\n"}, {"12.txt", "Subject: hi\n\nbody\n"}},
         .store = "KA9Q queue " + store, .from = {"12.txt"}},
        {.name = "*.pop directory", .type = 7, .store_field = store, .files = {{"a.pop", "a\n"}},
         .store = "Reading " + store, .from = {store + "a.pop"}},
        {.name = "UUCP spool", .type = 1, .store_field = store,
         .files = {{"X.job1", "U uucp gatehost\nF D.job1\nC rmail bob@example.org\n"}, {"D.job1", "Subject: hi\n\nbody\n"}},
         .prepare = [&] {
             t.set_uucp_system("mysys");
             t.set_uucp_peer("gatehost");
             t.set_uucp_scheme(1);
         },
         .store = "UUCP spool " + store, .from = {"D.job1"}},
        {.name = "SOUP packet", .type = 5, .store_field = store,
         .files = {{"areas", "A1\temail\tmn\n"}, {"A1.msg", "From a\nSubject: a\n\nx\nFrom b\nSubject: b\n\ny\n"}},
         .store = "SOUP packet " + store, .from = {store + "A1.msg", store + "A1.msg"}},
        {.name = "PMMail folder index", .type = 6, .store_field = store,
         .files = {{"folder.bag", "1\xDE" "one.msg\xDE\r\n2\xDE" "two.msg\xDE\r\n"}, {"one.msg", m1}, {"two.msg", m2}},
         .store = "Folder index " + store + "folder.bag", .from = {store + "one.msg", store + "two.msg"}},
        {.name = "MR/2 folder index", .type = 8, .store_field = store,
         .files = {{"mr2i.ndx", "one msg\r\ntwo msg\r\n"}, {"one.msg", m1}, {"two.msg", m2}},
         .store = "Folder index " + store + "mr2i.ndx", .from = {store + "one.msg", store + "two.msg"}},
        {.name = "Eudora mailbox", .type = 9, .store_field = store, .files = {{"in.mbx", m1 + m2}, {"in.toc", toc}},
         .store = "Eudora mailbox " + store, .from = {store + "in.mbx", store + "in.mbx"}},
        {.name = "mail.dlu", .type = 10, .store_field = store, .files = {{"mail.dlu", "Subject: one\n\n1\n.\nSubject: two\n\n2\n.\n"}},
         .store = "mail.dlu spool " + store + "mail.dlu", .from = {store + "mail.dlu", store + "mail.dlu"}},
        {.name = "gateway netmail", .type = 2, .store_field = "",
         .prepare = [&] {
             ftn_settings().netmail_dir = store;
             ftn_settings().headers_carry_zone_point = true;
             // The numbering starts over because the netmail folder has just changed; the expected
             // names 1.msg and 2.msg depend on it.
             netmail_reset_numbering();
             address_set_tables(g_config.akas, {}, {});
             address_store(t.gateway_address(), &gateway);
             for (const char* text : {"one\r", "two\r"}) {
                 uint32_t n = 0, attributes = 0x0001;
                 BufferedFile* f = netmail_create_next(&n);
                 ASSERT_NE(f, nullptr);
                 msg_write_header(FORM_MSG, f, "Gate", "Bob", &attributes, "Mail", "19 Dec 26  18:00:00", &gateway,
                                  &g_config.akas[0], nullptr);
                 file_write(text, 1, strlen(text) + 1, f);
                 file_close(f);
             }
         },
         .store = "Netmail of 2:5020/999", .from = {store + "1.msg", store + "2.msg"}},
        {.name = "own mailbox", .type = 11, .store_field = "bob",
         .prepare = [&] {
             MailUserFile f;
             f.stamp = 1;
             f.users.emplace_back();
             f.users[0].name = "bob";
             f.users[0].head.set_user_type(MAIL_USER_MAILBOX);
             f.users[0].head.set_mailbox_id(mail_user_mailbox_id("bob"));
             f.users[0].data1 = "pw";
             ASSERT_EQ(save_mail_users_file(&f), 1);
             for (const char* d : {"index", "users", "mbox"}) mkdir((dir / d).c_str(), 0700);
             auto settings = std::make_shared<MailStoreSettings>();
             settings->set_index_dir((dir / "index").c_str());
             settings->set_user_dir((dir / "users/").c_str());
             settings->set_mailbox_dir((dir / "mbox").c_str());
             settings->set_user_next(1);
             mail_settings_put_store(settings);
             // The user was saved to the file above; dropping the list in memory and loading it
             // again makes the record that open_mail_user finds come from there.
             free_mail_users();
             ASSERT_EQ(load_mail_users(10), 1);
             MailUserRecord* bob = open_mail_user("bob", MAIL_USER_LOCK);
             ASSERT_NE(bob, nullptr);
             for (const std::string& m : {m1, m2})
                 EXPECT_EQ(mailbox_store_message(bob, STORE_USER_DIR, "a@x.net", "bob@example.org",
                                                 reinterpret_cast<const uint8_t*>(m.data()), m.size()),
                           1);
             release_mail_user(bob);
         },
         .store = "Own mailbox bob", .from = {work + "*", work + "*"}},
        {.name = "POP3", .type = 0, .store_field = "smtp.example",
         .prepare = [&] {
             t.set_pop3_hosts("pop.example");
             t.set_pop3_user("bob");
             t.set_pop3_password("pw");
             // The pickup gets the client end through the connect hook, and the stub answers on
             // the other. The replies begin with the greeting, so nine of them stand against eight
             // commands; no DELE is among these, because showing returns 0.
             NetConnection *client = nullptr, *end = nullptr;
             net_memory_pair(&client, &end);
             pop3_stub_ends = {client};
             pop3_stub_connects = 0;
             pop3.emplace_back();
             pop3.back().start(end, {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 40\r\n", "+OK 1 20\r\n",
                                     "+OK\r\n" + m1 + ".\r\n", "+OK 2 20\r\n", "+OK\r\n" + m2 + ".\r\n", "+OK bye\r\n"});
         },
         .store = "Fetching mail from pop.example", .from = {dir / "tmp/*", dir / "tmp/*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : listing(store)) unlink((store + f).c_str());
        for (const auto& [name, text] : c.files) write_text(store + name, text);
        g_config.accounts[0].set_transport_type(c.type);
        ASSERT_EQ(t.set_smtp_hosts(c.store_field.c_str()), 1);
        if (c.prepare) c.prepare();
        shown.clear();
        // A null slot for each case makes the task create a new window, as windows_close_all ends
        // the last one.
        void* slot = nullptr;
        ASSERT_EQ(pickup_run_account(0, &slot, 0), 1);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(shown.size(), c.from.size());
        for (size_t i = 0; i < shown.size(); i++) {
            EXPECT_EQ(shown[i].store, pad(c.store, 75));
            EXPECT_EQ(shown[i].counter, pad("Message", 20) + pad(std::to_string(i + 1), 5));
            const std::string& from = c.from[i];
            if (from.back() == '*') {
                // The temporary name is not known beforehand, so the directory is compared and the
                // first blank must lie behind it: that leaves at least one character of file name.
                std::string name = shown[i].file.substr(5, 60);
                EXPECT_EQ(shown[i].file.substr(0, 5 + from.size() - 1), "File " + from.substr(0, from.size() - 1));
                EXPECT_GT(name.find(' '), from.size() - 1) << "a file name after the directory: " << shown[i].file;
            } else {
                EXPECT_EQ(shown[i].file, "File " + pad(from, 60) + std::string(3, ' '));
            }
        }
        windows_close_all();
    }
    address_set_tables({}, {}, {});
    netmail_reset_numbering();
    ftn_settings().netmail_dir.clear();
    ASSERT_EQ(pop3.size(), 1u);
    // Joined before the list is read, so that the stub has finished filling it.
    pop3.back().join();
    EXPECT_EQ(pop3.back().received, (std::vector<std::string>{"USER bob", "PASS pw", "STAT", "LIST 1", "TOP 1 7",
                                                               "LIST 2", "TOP 2 7", "QUIT"}));
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

// The key of the task window, as tavw's socket layer reads it while a reply is awaited.
int window_key(void* window) {
    KeyEvent key;
    if (window_get_key(static_cast<ConsoleWindow*>(window), &key, nullptr, 0) != 1) return 0;
    // Ordinary keys give 0, the same as no key, so nothing but extended keys can reach the socket
    // layer.
    return (key.flags & KEY_EXTENDED) ? int(key.code) : 0;
}

// Alt+S and Alt+T pressed while a POP3 pickup runs in its task window: every mail would be deleted
// unread by the account's rule; the key pressed while the second one's head comes skips that one,
// which stays on the server, or ends the pickup, leaving it and the rest there. Alt+T while the client
// awaits the head's reply drops the session: without QUIT the server keeps even the first.
TEST_F(PickupTask, AltSAndAltTDuringAPop3Pickup) {
    const PickupHooks real_dispatch = {.pop3_connect = pop3_stub_connect};
    pickup_set_hooks(&real_dispatch);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    std::string log_path = dir / "main.log";
    log_set_file(log_path.c_str());
    log_set_mask(0xFF);
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    a.set_from_user("bob");
    a.set_domain("example.org");
    MailAccountTransport t = mail_account_transport(&a);
    t.set_pop3_hosts("pop.example");
    t.set_pop3_user("bob");
    t.set_pop3_password("pw");
    RuleList rule;
    rule.set_kind(0); // delete unread
    // The address part occurs in the From line of the scripted heads, so the rule would delete
    // each message if no key came.
    rule.rules.push_back(make_match_rule(0x08 | 0x40, "gone@"));
    a.rules.assign(1, rule);
    struct Case {
        const char* name;
        uint32_t key;
        std::vector<int> deleted; // the DELEs sent
        int last;                 // the last message whose head was asked for
        const char* logged;
        bool awaiting = false;    // pressed while the client awaits the last head, which never comes
    } cases[] = {
        {.name = "Alt+S", .key = KEY_ALT_S >> 8, .deleted = {1, 3, 4}, .last = 4, .logged = "Message skipped with Alt+S"},
        {.name = "Alt+T", .key = KEY_ALT_T >> 8, .deleted = {1}, .last = 2, .logged = "Transfer stopped with Alt+T"},
        {.name = "Alt+T awaiting a reply", .key = KEY_ALT_T >> 8, .deleted = {1}, .last = 2, .logged = "stopped with Alt+T",
         .awaiting = true},
    };
    const NetHooks keys{.key = window_key};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The conversation: replies in the order of the commands the pickup should send.
        std::vector<std::string> commands = {"USER bob", "PASS pw", "STAT"};
        // One reply more than commands, because the greeting comes unasked: reply i answers
        // command i - 1.
        std::vector<std::string> replies = {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 4 400\r\n"};
        size_t press_after = 0;
        for (int n = 1; n <= c.last; n++) {
            commands.push_back("LIST " + std::to_string(n));
            replies.push_back("+OK " + std::to_string(n) + " 100\r\n");
            // For message 2 this is the LIST reply. Four opening replies and three for message 1
            // take the indexes 0 to 6, so it is 7, and the key is pressed before the TOP reply at
            // index 8. When the client is to wait in vain, the empty reply at 8 takes its place.
            if (n == 2) press_after = replies.size() - 1;
            commands.push_back("TOP " + std::to_string(n) + " 7");
            if (c.awaiting && n == c.last) {
                replies.push_back(""); // none: the key comes once the client awaits it
                press_after = replies.size() - 1;
                break;
            }
            replies.push_back("+OK\r\nFrom: gone@example.net\r\nSubject: mail " + std::to_string(n) + "\r\n\r\ntext\r\n.\r\n");
            if (std::find(c.deleted.begin(), c.deleted.end(), n) != c.deleted.end()) {
                commands.push_back("DELE " + std::to_string(n));
                replies.push_back("+OK\r\n");
            }
        }
        // The dropped session sends no QUIT, so the script ends with the unanswered TOP.
        if (!c.awaiting) {
            commands.push_back("QUIT");
            replies.push_back("+OK bye\r\n");
        }
        // The socket layer gets the key function in the awaiting case alone; in the others the key
        // stays queued until the dispatch looks for it.
        net_set_hooks(c.awaiting ? &keys : nullptr);
        NetConnection *client = nullptr, *end = nullptr;
        net_memory_pair(&client, &end);
        pop3_stub_ends = {client};
        pop3_stub_connects = 0;
        Pop3Stub server;
        // Pressed before the second head is sent: the dispatch finds it when that head is offered (or
        // the client, awaiting it).
        server.after_reply = [&](size_t i) {
            if (i == press_after) console_memory_push_key(KEY_EXTENDED, c.key);
        };
        server.start(end, replies);
        void* slot = nullptr;
        ASSERT_EQ(pickup_run_account(0, &slot, 0), 1);
        net_set_hooks(nullptr);
        server.join();
        EXPECT_EQ(server.received, commands);
        // Closed so that the log can be read complete; the file is then removed and set again,
        // which gives the next case a log of its own.
        log_close();
        std::string text = read_text(log_path);
        std::remove(log_path.c_str());
        log_set_file(log_path.c_str());
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        if (c.awaiting) {
            // The shorter text looked for above also occurs in "Transfer stopped with Alt+T", so
            // this second check tells the two sources apart.
            EXPECT_EQ(text.find("Transfer stopped"), std::string::npos) << "the client saw it first: " << text;
        }
        windows_close_all();
    }
    log_close();
    log_set_file(nullptr);
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
