// The pickup task with a recording dispatch: what leaves the stores, the "*.in" pass, and the
// collection packet with its name, its end and its recovery after a kill.
#include "mail/pickup/task.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "mailer/packet/packet.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> offered;
int arrivals = 0;
// Each message holds "#<result>" and optionally "N<count>": that many netmails go into the packet;
// "K" writes half a message and kills the process.
int recording(PickupContext* c, BufferedFile* file, uint32_t, int) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    offered.push_back(text);
    size_t at = text.find('N');
    if (at != std::string::npos && c->packet) {
        int count = text[at + 1] - '0';
        for (int i = 0; i < count; i++) {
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
    if (text.find('K') != std::string::npos && c->packet) {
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
        pickup_set_hooks(nullptr);
        pickup_set_task_hooks(nullptr);
        g_config.accounts.clear();
        g_config.set_keep_fetched_mail(0);
        g_config.set_collect_fetched_netmail(0);
        RunStateTest::TearDown();
    }
    void use(unsigned type) {
        g_config.accounts[0].set_transport_type(type);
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

TEST_F(PickupTask, AFileHeldByAnotherTaskIsPassedOver) {
    write_text(queue + "held.in", "held #1\n");
    BufferedFile* other = file_open((queue + "held.in").c_str(), "rbCssb");
    ASSERT_NE(other, nullptr);
    pickup_run_account(0, nullptr, 0);
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(exists(queue + "held.in"));
    file_close(other);
}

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
        EXPECT_EQ(image.size() >= 2 && image.compare(image.size() - 2, 2, std::string(2, '\0')) == 0,
                  k.terminated);
    }
}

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
    EXPECT_EQ(texts, 3u);
}

// The rows of the task window while each message is offered: the store on row 2, the message
// counter under its label on row 8, the file it comes from under its label on row 9.
struct Shown {
    std::string store, counter, file;
};
std::vector<Shown> shown;
int showing(PickupContext*, BufferedFile*, uint32_t, int) {
    auto at = [](int row, int from, int n) { return console_memory_row(row).substr(size_t(from), size_t(n)); };
    shown.push_back({at(2, 2, 75), at(8, 2, 25), at(9, 2, 68)});
    return 0;
}

TEST_F(PickupTask, ReaderRowsInTheTaskWindow) {
    const PickupHooks showing_hooks = {.dispatch = showing};
    pickup_set_hooks(&showing_hooks);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    auto pad = [](std::string s, size_t n) { return s.substr(0, n) + std::string(n - std::min(n, s.size()), ' '); };
    g_config.accounts[0].set_from_user("bob");
    g_config.accounts[0].set_domain("example.org");
    struct Case {
        const char* name;
        unsigned type;
        std::string store_field; // the account's store
        std::vector<std::pair<std::string, std::string>> files; // name in the store, contents
        std::string store;       // row 2
        std::vector<std::string> from; // row 9 for each message in turn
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : listing(store)) unlink((store + f).c_str());
        for (const auto& [name, text] : c.files) write_text(store + name, text);
        g_config.accounts[0].set_transport_type(c.type);
        ASSERT_EQ(mail_account_transport(&g_config.accounts[0]).set_smtp_hosts(c.store_field.c_str()), 1);
        shown.clear();
        void* slot = nullptr;
        ASSERT_EQ(pickup_run_account(0, &slot, 0), 1);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(shown.size(), c.from.size());
        for (size_t i = 0; i < shown.size(); i++) {
            EXPECT_EQ(shown[i].store, pad(c.store, 75));
            EXPECT_EQ(shown[i].counter, pad("Message", 20) + pad(std::to_string(i + 1), 5));
            EXPECT_EQ(shown[i].file, "File " + pad(c.from[i], 60) + std::string(3, ' '));
        }
        windows_close_all();
    }
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
