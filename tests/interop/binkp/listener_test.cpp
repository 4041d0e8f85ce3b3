// The binkp listener and the calling side against binkd on 127.0.0.1: binkd calls our listener (files
// into the secure inbound only with a matching password), a port change and a reload reopen the
// listener, a reload during a session loses nothing; our call to binkd answering sends and receives.
#include "tests/interop/binkp/binkd_peer.h"

#include "run/runstate.h"
#include "run/tasks.h"
#include "run/winserver_fake.h"
#include "core/os/os.h"
#include "mailer/queue/queue.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"
#include "mailer/binkp/binkp_test_util.h"
#include "mailer/binkp/listener.h"
#include "mailer/binkp/sessions.h"
#include "mailer/binkp/tasks.h"
#include "mailer/binkp/record.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"
#include "core/os/util.h"
#include "tests/support/support.h"
#include "mailer/queue/received.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>

namespace {

bool need_binkd() {
    if (binkd_path()) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << "binkd is not installed";
    return false;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t v = uint32_t(seed) * 2654435761u + 7;
    for (char& c : s) {
        v = v * 1103515245 + 12345;
        c = char(v >> 16);
    }
    return s;
}

bool wait_until(int ms, const std::function<bool()>& done) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        poll(nullptr, 0, 20);
    }
    return done();
}

// A home of ours: directories, the main configuration's fields a session reads, the binkd node.
struct Home : ::testing::Test {
    TempDir tmp;
    std::string home = tmp.path, inbound, secure;
    std::thread listener;
    std::vector<FtnAddress> akas;

    void SetUp() override {
        inbound = home + "/in/";
        secure = home + "/secure/";
        for (const char* d : {"/in", "/secure", "/tmp", "/queue", "/work"})
            std::filesystem::create_directories(home + d);
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(home.c_str());
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir(secure.c_str());
        g_config.set_temp_dir((home + "/tmp/").c_str());
        g_config.set_queue_dir((home + "/queue/").c_str());
        g_config.set_work_dir((home + "/work/").c_str());
        g_config.set_system_name("Corvane test");
        g_config.set_sysop_name("Tester");
        g_config.set_dupe_check(1);
        g_config.set_record_keep_days(2);
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        address_set_tables(g_config.akas, {}, {});
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        free_node_table();
        NodeRecord n;
        FtnAddress a[1] = {{0, 2, 5020, 2, 0}};
        node_set_identity(&n, a, 1, "binkd");
        n.set_node_id(0x2002);
        g_nodes.nodes.push_back(n);
        net_set_timeouts(1000, 2000);
        stop_request = 0;
        binkp_stop_flag = 0;
        queue_set_hooks(nullptr);
    }
    void TearDown() override {
        stop_listener();
        if (HasFailure()) fprintf(stderr, "%s\n", log_text().c_str());
        log_close();
        log_set_file(nullptr);
        free_node_table();
    }

    void set_password(const char* password) {
        node_set_passwords(&g_nodes.nodes[0], 0, "", "", password, "");
    }
    void write_server_tav(int port, const char* addresses = "127.0.0.1", int timeout = 20) {
        ServerConfig head;
        head.set_binkp_on(1);
        BinkpListenerConfig b;
        b.set_port(uint32_t(port));
        b.set_block_size(4096);
        b.set_timeout_seconds(uint32_t(timeout));
        b.set_history_file((home + "/binkp.his").c_str());
        std::string image(reinterpret_cast<char*>(head.bytes), SERVER_HEAD_SIZE);
        image.append(reinterpret_cast<char*>(b.bytes), BINKP_LISTENER_SIZE);
        image += std::string(addresses) + "\r\n";
        spit(home + "/server.tav", image);
    }
    void start_listener(int port, int timeout = 20) {
        write_server_tav(port, "127.0.0.1", timeout);
        listener = std::thread([] { binkp_server_thread(nullptr); });
        ASSERT_TRUE(wait_until(5000, [port] { return binkp_listening_port() == port; }));
    }
    void stop_listener() {
        if (!listener.joinable()) return;
        binkp_stop_flag = 1;
        control_notify(); // the idle listener sleeps until told
        listener.join();
        EXPECT_EQ(binkp_sessions_wait_idle(20000), 1);
    }
    std::string log_text() {
        log_close();
        return slurp(home + "/main.log");
    }
};

struct Files {
    std::vector<std::string> names = {"0000fe01.pkt", "big.bin", "b3.tic"};
    std::vector<std::string> data;
    explicit Files(int seed = 4)
        : data{pattern(777, seed), pattern(2 * 1024 * 1024 + 3, seed + 1), pattern(1, seed + 2)} {}
    void queue(BinkdPeer* b) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < names.size(); i++)
            paths.push_back(b->file(names[i], data[i]));
        b->queue(paths);
    }
    void expect_in(const std::string& dir) const {
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_TRUE(slurp(dir + names[i]) == data[i])
                << dir << names[i] << ": " << slurp(dir + names[i]).size();
    }
};

TEST_F(Home, BinkdCallsOurListenerSecureOnlyWithTheMatchingPassword) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    struct Case {
        const char* what;
        const char* ours;  // our password for binkd's node
        const char* binkd; // binkd's password for us
        bool secure;
    } cases[] = {
        {.what = "matching password", .ours = "secret", .binkd = "secret", .secure = true},
        {.what = "no password", .ours = "", .binkd = "-", .secure = false},
    };
    int port = free_port();
    start_listener(port);
    int seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_password(c.ours);
        BinkdPeer binkd;
        Files files(seed += 10); // else the second round would be duplicates
        binkd.configure("", port, c.binkd);
        files.queue(&binkd);
        binkd.call_once();
        EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
        ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
        files.expect_in(c.secure ? secure : inbound);
        for (const std::string& n : files.names)
            EXPECT_FALSE(std::filesystem::exists(home + (c.secure ? "/in/" : "/secure/") + n)) << n;
        std::filesystem::remove_all(secure);
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(secure);
        std::filesystem::create_directories(inbound);
    }
    std::string log = log_text();
    EXPECT_EQ(log.find("secret"), std::string::npos) << "a password in the log";
    EXPECT_NE(log.find("The caller proved its password."), std::string::npos) << log;
    EXPECT_NE(log.find("Call from 127.0.0.1"), std::string::npos) << log;
    // Every received file is on the duplicate list.
    EXPECT_TRUE(std::filesystem::exists(home + "/queue/dupe.q"));
}

TEST_F(Home, PortChangeAndReloadReopenTheListener) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    int first = free_port();
    start_listener(first);
    int second = free_port();
    while (second == first)
        second = free_port();
    write_server_tav(second);
    binkp_server_thread(nullptr); // a second start asks the running listener to reload
    ASSERT_TRUE(wait_until(5000, [second] { return binkp_listening_port() == second; }));
    EXPECT_LT(loopback_connect(first, 0), 0) << "the old port still listens";
    set_password("secret");
    BinkdPeer binkd;
    Files files;
    binkd.configure("", second, "secret");
    files.queue(&binkd);
    binkd.call_once();
    EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
    ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
    files.expect_in(secure);
}

TEST_F(Home, ReloadDuringSessionsLosesNothing) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    int port = free_port();
    start_listener(port);
    set_password("secret");
    std::vector<std::unique_ptr<BinkdPeer>> peers;
    Files files;
    files.data[1] = pattern(8 * 1024 * 1024, 9);
    // Three binkd, each its own node address, calling at once.
    for (uint16_t i = 0; i < 3; i++) {
        std::string own = "2:5020/" + std::to_string(10 + i);
        NodeRecord n;
        FtnAddress a[1] = {{0, 2, 5020, uint16_t(10 + i), 0}};
        node_set_identity(&n, a, 1, own.c_str());
        node_set_passwords(&n, 0, "", "", "secret", "");
        g_nodes.nodes.push_back(n);
        peers.push_back(std::make_unique<BinkdPeer>());
        peers.back()->configure("", port, "secret", 0, own.c_str());
        Files f = files;
        for (std::string& name : f.names)
            name = std::to_string(i) + name;
        f.queue(peers.back().get());
    }
    for (auto& p : peers)
        p->call_once();
    ASSERT_TRUE(wait_until(10000, [] { return binkp_answering_count() > 0; }));
    for (int i = 0; i < 5; i++) {
        write_server_tav(port);
        binkp_server_thread(nullptr);
        poll(nullptr, 0, 30);
    }
    for (auto& p : peers)
        EXPECT_EQ(p->wait(60000), 0) << p->log();
    ASSERT_TRUE(wait_until(10000, [] { return binkp_answering_count() == 0; }));
    for (int i = 0; i < 3; i++)
        for (size_t k = 0; k < files.names.size(); k++)
            EXPECT_TRUE(slurp(secure + std::to_string(i) + files.names[k]) == files.data[k])
                << i << files.names[k];
    EXPECT_EQ(binkp_listening_port(), port);
}

// Our call to binkd answering: our files go out through the send hooks, binkd's come back.
struct PathSend {
    static inline std::vector<std::string> paths;
    static inline std::vector<int> results;
    static BinkpSendSource source_for(NodeRecord*, QueueEntry*, void** state) {
        BinkpPathSource* s = binkp_path_source_new(paths);
        *state = s;
        return binkp_path_source(s);
    }
    static void source_free(void* state, const BinkpResult*) {
        BinkpPathSource* s = static_cast<BinkpPathSource*>(state);
        results = binkp_path_source_results(s);
        binkp_path_source_free(s);
    }
};

TEST_F(Home, OurCallSendsAndReceivesInOneSession) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    set_password("secret");
    BinkdPeer binkd;
    Files theirs;
    binkd.configure("", free_port(), "secret");
    theirs.queue(&binkd);
    binkd.start_server();
    std::vector<std::string> names = {"ours1.pkt", "ours2.bin"};
    std::vector<std::string> data = {pattern(5000, 11), pattern(300000, 12)};
    PathSend::paths.clear();
    for (size_t i = 0; i < names.size(); i++) {
        PathSend::paths.push_back(home + "/" + names[i]);
        spit(PathSend::paths.back(), data[i]);
    }
    const BinkpHooks hooks{.source_for = PathSend::source_for, .source_free = PathSend::source_free};
    binkp_set_hooks(&hooks);
    std::vector<uint8_t> record(NodeBinkpSettings::size, 0);
    NodeBinkpSettings settings{record.data()};
    // The first host does not answer; the second is tried on its own port.
    std::string hosts =
        "127.0.0.2:" + std::to_string(free_port()) + ", 127.0.0.1:" + std::to_string(binkd.port);
    settings.set_hosts(hosts.c_str());
    ASSERT_TRUE(wait_until(5000, [&] {
        int fd = loopback_connect(binkd.port, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    BinkpResult result;
    binkp_stop_flag = 1; // no listener runs: calls go out all the same
    EXPECT_EQ(binkp_call(nullptr, settings, "secret", &g_nodes.nodes[0], nullptr, &result), 1);
    binkp_set_hooks(nullptr);
    binkd.stop();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.authenticated);
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_TRUE(slurp(binkd.dir + "/inb/" + names[i]) == data[i]) << names[i];
    for (int r : PathSend::results)
        EXPECT_EQ(r, 1);
    theirs.expect_in(secure);
    EXPECT_TRUE(g_nodes.nodes[0].called_this_cycle());
}

// Files in our queue for binkd's node go out in the session, whoever called; each is deleted once
// it went (queued with "delete after sending"), and the entry is done.
// Queued files go out in both kinds of session; a held file only when the remote calls to pick it up,
// and after our call it waits in its entry for that.
TEST_F(Home, QueuedFilesGoOutInAnsweredAndPlacedSessions) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    set_password("secret");
    g_nodes.nodes[0].set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes[0].send.bytes.assign(NodeBinkpSettings::size, 0);
    queue_ids_reset();
    struct Case {
        const char* what;
        bool we_call;
    } cases[] = {{.what = "binkd calls us", .we_call = false}, {.what = "we call binkd", .we_call = true}};
    int port = free_port();
    start_listener(port);
    int seed = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names = {"q1.bin", "q2.pkt"};
        std::vector<std::string> data = {pattern(12345, seed++), pattern(700000, seed++)};
        std::filesystem::create_directories(home + "/out");
        FtnAddress to = g_nodes.nodes[0].addresses[0];
        QueueEntry* entry = nullptr;
        // After the first file an after-send action deletes another file: done once that file went.
        std::string other = home + "/out/other.tmp";
        spit(other, "x");
        for (size_t i = 0; i < names.size(); i++) {
            std::string p = home + "/out/" + names[i];
            spit(p, data[i]);
            entry = queue_files(&to, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
            ASSERT_NE(entry, nullptr);
            if (i == 0) queue_add_action_record(entry, QACTION_DELETE, other.c_str());
        }
        // Held for the remote's pickup: its own call takes it, ours leaves it.
        std::string held_data = pattern(3000, seed++);
        std::string held = home + "/out/held.pkt";
        spit(held, held_data);
        ASSERT_NE(queue_files(&to, held.c_str(), nullptr, QC_ADDRESS | QC_DELETE | QC_HELD), nullptr);
        BinkdPeer binkd;
        binkd.configure("", port, "secret");
        if (c.we_call) {
            binkd.start_server();
            ASSERT_TRUE(wait_until(5000, [&] {
                int fd = loopback_connect(binkd.port, 0);
                if (fd >= 0) close(fd);
                return fd >= 0;
            }));
            NodeBinkpSettings record{g_nodes.nodes[0].send.bytes.data()};
            record.set_hosts(("127.0.0.1:" + std::to_string(binkd.port)).c_str());
            g_nodes.nodes[0].set_send_mark(1);
            TaskItem task;
            void* argument = entry;
            binkp_send_thread(new ThreadStartRecord{&argument, nullptr, nullptr, &task, nullptr});
            EXPECT_EQ(task.state.load(), TASK_FINISHED);
            binkd.stop();
        } else {
            binkd.call_once();
            EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
            ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
        }
        for (size_t i = 0; i < names.size(); i++) {
            EXPECT_TRUE(slurp(binkd.dir + "/inb/" + names[i]) == data[i]) << names[i];
            EXPECT_FALSE(std::filesystem::exists(home + "/out/" + names[i]))
                << names[i] << " kept after sending";
        }
        EXPECT_FALSE(std::filesystem::exists(other)) << "the action after the first file";
        EXPECT_EQ(slurp(binkd.dir + "/inb/held.pkt") == held_data, !c.we_call) << "held file picked up";
        EXPECT_EQ(std::filesystem::exists(held), c.we_call) << "held file kept";
        if (c.we_call) {
            // The entry waits with the held file for binkd's own call, which takes only that file.
            EXPECT_FALSE(entry->flags & QE_DONE);
            EXPECT_TRUE(std::filesystem::exists(queue_file_name(entry->id, "tq")));
            for (const std::string& n : names) std::filesystem::remove(binkd.dir + "/inb/" + n);
            binkd.call_once();
            EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
            ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
            EXPECT_TRUE(slurp(binkd.dir + "/inb/held.pkt") == held_data) << "held file picked up later";
            EXPECT_FALSE(std::filesystem::exists(held)) << "held file deleted after its pickup";
            for (const std::string& n : names)
                EXPECT_FALSE(std::filesystem::exists(binkd.dir + "/inb/" + n)) << n << " sent twice";
        }
        EXPECT_TRUE(entry->flags & QE_DONE);
        EXPECT_FALSE(std::filesystem::exists(queue_file_name(entry->id, "tq")));
        queue_flush();
    }
}

// Beside the WinServer system: files queued from its store go out when binkd calls us and when we call
// binkd, read from the store and deleted there, each session's thread logged in for its work and out
// after it.
TEST_F(Home, QueuedStoreFilesGoOutWithTheSessionThreadLoggedIn) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    set_password("secret");
    g_nodes.nodes[0].set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes[0].send.bytes.assign(NodeBinkpSettings::size, 0);
    queue_ids_reset();
    std::string store = home + "/store";
    std::filesystem::create_directories(store + "/Out");
    WinServerFake::install(store);
    struct Case {
        const char* what;
        bool we_call;
    } cases[] = {{.what = "binkd calls us", .we_call = false}, {.what = "we call binkd", .we_call = true}};
    int port = free_port();
    start_listener(port);
    int seed = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = c.we_call ? "called.bin" : "answer.bin";
        std::string data = pattern(150001, seed++);
        spit(store + "/Out/" + name, data);
        FtnAddress to = g_nodes.nodes[0].addresses[0];
        ASSERT_EQ(winserver_connect_if_used(1), 1);
        QueueEntry* entry = queue_files(&to, ("wc:\\out\\" + name).c_str(), nullptr, QC_ADDRESS | QC_DELETE);
        winserver_disconnect_if_used();
        ASSERT_NE(entry, nullptr);
        WinServerThreadCounts before = WinServerFake::others();
        BinkdPeer binkd;
        binkd.configure("", port, "secret");
        if (c.we_call) {
            binkd.start_server();
            ASSERT_TRUE(wait_until(5000, [&] {
                int fd = loopback_connect(binkd.port, 0);
                if (fd >= 0) close(fd);
                return fd >= 0;
            }));
            NodeBinkpSettings record{g_nodes.nodes[0].send.bytes.data()};
            record.set_hosts(("127.0.0.1:" + std::to_string(binkd.port)).c_str());
            g_nodes.nodes[0].set_send_mark(1);
            TaskItem task;
            void* argument = entry;
            ThreadStartRecord* start = new ThreadStartRecord{&argument, nullptr, nullptr, &task, nullptr};
            std::thread(binkp_send_thread, start).join();
            EXPECT_EQ(task.state.load(), TASK_FINISHED);
            binkd.stop();
        } else {
            binkd.call_once();
            EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
            ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
        }
        EXPECT_TRUE(slurp(binkd.dir + "/inb/" + name) == data) << name;
        EXPECT_FALSE(std::filesystem::exists(store + "/Out/" + name)) << "deleted in the store after sending";
        EXPECT_TRUE(entry->flags & QE_DONE);
        WinServerThreadCounts after = WinServerFake::others();
        EXPECT_EQ(after.logins - before.logins, 1);
        EXPECT_EQ(after.logouts - before.logouts, 1);
        EXPECT_GT(after.calls, before.calls);
        EXPECT_EQ(after.refused, 0) << "a store call from a thread not logged in";
        queue_flush();
    }
    stop_listener();
    WinServerFake::remove();
}

// ---- without binkd

// A quarter-hour mask with every bit but the one of the clock's now.
std::vector<uint8_t> all_but_now() {
    struct tm t;
    clock_local_time(&t);
    int bit = t.tm_hour * 4 + t.tm_min / 15;
    std::vector<uint8_t> mask(12, 0xFF);
    mask[size_t(bit / 8)] = uint8_t(~(1u << (bit % 8)));
    return mask;
}

int64_t fixed_noon() {
    struct tm t;
    clock_local_time(&t);
    t.tm_hour = 12;
    t.tm_min = 7;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return int64_t(mktime(&t)) * 1000000000LL;
}
int64_t noon_ns = 0;
int64_t noon() {
    return noon_ns;
}
int64_t steady() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(Home, SendTaskOutsideTheOnlineWindowClearsTheSendMark) {
    noon_ns = fixed_noon();
    ClockSource clock{noon, steady};
    clock_set_source(&clock);
    struct Case {
        const char* what;
        std::vector<uint8_t> window;
        bool called;
    } cases[] = {
        {.what = "now excluded", .window = all_but_now(), .called = false},
        {.what = "all clear", .window = std::vector<uint8_t>(12, 0), .called = true},
        {.what = "all set", .window = std::vector<uint8_t>(12, 0xFF), .called = true},
    };
    int dead = free_port(); // nobody listens there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeRecord& n = g_nodes.nodes[0];
        n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
        n.send.bytes.assign(NodeBinkpSettings::size, 0);
        NodeBinkpSettings record{n.send.bytes.data()};
        record.set_hosts(("127.0.0.1:" + std::to_string(dead)).c_str());
        memcpy(record.online_window(), c.window.data(), 12);
        n.set_send_mark(1);
        n.set_called_this_cycle(0);
        QueueEntry entry;
        entry.node = &n;
        std::vector<QueueEntry*> done;
        static std::vector<QueueEntry*>* finished;
        finished = &done;
        const BinkpHooks hooks{.next_entry = [](QueueEntry* e) { return e; },
                               .entry_done = [](QueueEntry* e, int outcome) {
                                   EXPECT_EQ(outcome, 1);
                                   finished->push_back(e);
                               }};
        binkp_set_hooks(&hooks);
        TaskItem task;
        void* argument = &entry;
        ThreadStartRecord* start = new ThreadStartRecord{&argument, nullptr, nullptr, &task, nullptr};
        binkp_send_thread(start);
        binkp_set_hooks(nullptr);
        EXPECT_EQ(task.state.load(), TASK_FINISHED);
        EXPECT_EQ(bool(n.called_this_cycle()), c.called);
        if (c.called) {
            EXPECT_EQ(done.size(), 1u) << "a failed call ends the entry with outcome 1";
        } else {
            EXPECT_FALSE(n.send_mark());
            EXPECT_TRUE(done.empty());
        }
    }
    clock_set_source(nullptr);
    EXPECT_NE(log_text().find("Outside the online window of 127.0.0.1:"), std::string::npos);
}

TEST_F(Home, HostListTriesEachHostOnItsOwnPort) {
    // A listener of ours stands in for the node: the first host has nobody on the default port.
    int port = 0;
    int fd = loopback_listen(&port);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(NodeBinkpSettings::size, 0);
    NodeBinkpSettings record{bytes.data()};
    std::string hosts = "127.0.0.2, 127.0.0.1:" + std::to_string(port);
    record.set_hosts(hosts.c_str());
    std::atomic<bool> accepted{false};
    std::thread peer([&] {
        int c = loopback_accept(fd, 10000);
        accepted = c >= 0;
        if (c >= 0) close(c); // no binkp: the session ends at once
    });
    BinkpResult result;
    EXPECT_EQ(binkp_call(nullptr, record, "-", &g_nodes.nodes[0], nullptr, &result), 1);
    peer.join();
    close(fd);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(result.ok);
    // No host to try at all.
    record.set_hosts("");
    EXPECT_EQ(binkp_call(nullptr, record, "-", &g_nodes.nodes[0], nullptr, &result), 0);
    EXPECT_NE(log_text().find("No host to call in ."), std::string::npos);
}

TEST_F(Home, AReconnectingCallerIsClosedBeforeAnyFrame) {
    int port = free_port();
    start_listener(port);
    // The accept guard lets a peer through 21 times in a row within its window; then it refuses.
    int refused = 0;
    for (int i = 0; i < 30; i++) {
        int c = loopback_connect(port, 2000);
        ASSERT_GE(c, 0);
        pollfd p{c, POLLIN, 0};
        char byte;
        // An answered call sends its M_NUL frames at once; a refused one is closed without a byte.
        if (poll(&p, 1, 2000) == 1 && recv(c, &byte, 1, 0) == 0) refused++;
        close(c);
    }
    EXPECT_GT(refused, 0);
    ASSERT_TRUE(wait_until(10000, [] { return binkp_answering_count() == 0; }));
}

// ---- hostile and careless callers

// A loopback connection from an address of its own (all of 127.0.0.0/8 is this machine): -1 on failure.
int connect_from(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A caller written frame by frame.
struct ScriptCaller {
    ScriptPeer peer;
    uint8_t challenge[64] = {};
    size_t challenge_length = 0;

    bool connect(int port, const char* from = "127.0.0.1") {
        int fd = connect_from(from, port);
        if (fd >= 0) peer.conn = net_connection_from_socket(fd);
        return peer.conn != nullptr;
    }
    // The listener's handshake up to its M_ADR, the challenge kept; then our lines and addresses.
    bool hello(const std::string& adr) {
        for (;;) {
            ScriptPeer::Frame f = peer.recv();
            if (f.command == -2) return false;
            size_t at = f.text.find("CRAM-MD5-");
            if (f.command == M_NUL && at != std::string::npos)
                challenge_length = binkp_cram_challenge(f.text.c_str() + at + 9, challenge);
            if (f.command == M_ADR) break;
        }
        peer.send(M_NUL, "OPT MB");
        peer.send(M_NUL, "VER script binkp/1.1");
        peer.send(M_ADR, adr);
        return true;
    }
    void password(const char* text) {
        peer.send(M_PWD, challenge_length ? binkp_cram_response(challenge, challenge_length, text) : text);
    }
    ~ScriptCaller() {
        if (peer.conn) net_close(&peer.conn);
    }
};

// Two sessions of one node at once: the second is refused as busy, the first goes on undisturbed.
TEST_F(Home, TheSameNodeTwiceGetsTheBusyRefusal) {
    int port = free_port();
    start_listener(port);
    set_password("");
    ScriptCaller first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.hello(" 2:5020/2@fidonet"));
    first.password("-");
    ASSERT_EQ(first.peer.until(M_OK).command, M_OK);
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.hello(" 2:5020/2@fidonet"));
    second.password("-");
    std::vector<ScriptPeer::Frame> seen;
    ScriptPeer::Frame refused = second.peer.until(M_ERR, &seen);
    EXPECT_EQ(refused.command, M_ERR);
    EXPECT_EQ(refused.text, main_message(572));
    for (const ScriptPeer::Frame& f : seen)
        EXPECT_NE(f.command, M_OK);
    net_close(&second.peer.conn);
    // The first still ends its batch normally.
    EXPECT_EQ(first.peer.until(M_EOB).command, M_EOB);
    first.peer.send(M_EOB, "");
    EXPECT_EQ(first.peer.recv().command, -2) << "the session ends";
    ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
    // A later session of the node is answered again.
    ScriptCaller third;
    ASSERT_TRUE(third.connect(port));
    ASSERT_TRUE(third.hello(" 2:5020/2@fidonet"));
    third.password("-");
    EXPECT_EQ(third.peer.until(M_OK).command, M_OK);
}

// Wrong passwords: each refusal waits; past the limit the address has no password checked, the right
// one refused as well, while another address is not affected.
TEST_F(Home, WrongPasswordsWaitAndAreCountedPerAddress) {
    int port = free_port();
    start_listener(port);
    set_password("secret");
    // Five protected nodes, so five guesses can run at once (one node's sessions are one at a time).
    for (uint16_t i = 0; i < 5; i++) {
        NodeRecord n;
        FtnAddress a[1] = {{0, 2, 5020, uint16_t(30 + i), 0}};
        node_set_identity(&n, a, 1, "guessed");
        node_set_passwords(&n, 0, "", "", "secret", "");
        g_nodes.nodes.push_back(n);
    }
    auto attempt = [port](const char* from, int node, const char* password, int* command,
                          std::chrono::steady_clock::duration* took) {
        ScriptCaller c;
        if (!c.connect(port, from) || !c.hello(" 2:5020/" + std::to_string(node) + "@fidonet")) return;
        auto start = std::chrono::steady_clock::now();
        c.password(password);
        ScriptPeer::Frame f;
        do
            f = c.peer.recv();
        while (f.command != M_OK && f.command != M_ERR && f.command != -2);
        *command = f.command;
        *took = std::chrono::steady_clock::now() - start;
    };
    // Ten guesses from one address, five at a time.
    for (int wave = 0; wave < 2; wave++) {
        int commands[5] = {-2, -2, -2, -2, -2};
        std::chrono::steady_clock::duration took[5] = {};
        std::vector<std::thread> callers;
        for (int i = 0; i < 5; i++)
            callers.emplace_back(attempt, "127.0.0.9", 30 + i, "guess", &commands[i], &took[i]);
        for (std::thread& t : callers)
            t.join();
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(commands[i], M_ERR) << wave << "/" << i;
            EXPECT_GE(took[i], std::chrono::milliseconds(900)) << "answered at once";
        }
        // Counted once each session has ended.
        ASSERT_TRUE(wait_until(10000, [] { return binkp_answering_count() == 0; }));
    }
    int command = -2;
    std::chrono::steady_clock::duration took{};
    attempt("127.0.0.9", 2, "secret", &command, &took);
    EXPECT_EQ(command, M_ERR) << "the guessing address has no password checked";
    attempt("127.0.0.1", 2, "secret", &command, &took);
    EXPECT_EQ(command, M_OK) << "another address";
    ASSERT_TRUE(wait_until(10000, [] { return binkp_answering_count() == 0; }));
}

// 250 callers that send a byte a second from ten addresses: each address has its share of the
// sessions, the rest are closed at once, and binkd calling meanwhile completes its session within the
// time-out.
TEST_F(Home, TricklingCallersLeaveRoomForARealCaller) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    int port = free_port();
    start_listener(port, 10);
    set_password("secret");
    std::vector<int> tricklers;
    for (int i = 0; i < 250; i++) {
        std::string from = "127.0.0." + std::to_string(2 + i % 10);
        int fd = connect_from(from.c_str(), port);
        ASSERT_GE(fd, 0) << i;
        // The head of a 64-byte M_NUL whose bytes then come one a second.
        send(fd, "\x80\x40\x00", 3, MSG_NOSIGNAL);
        tricklers.push_back(fd);
    }
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread trickle([&] {
        std::unique_lock<std::mutex> g(m);
        while (!cv.wait_for(g, std::chrono::seconds(1), [&] { return stop; }))
            for (int fd : tricklers)
                send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    EXPECT_LE(binkp_answering_count(), 10 * 8);
    BinkdPeer binkd;
    Files files(90);
    binkd.configure("", port, "secret");
    files.queue(&binkd);
    auto start = std::chrono::steady_clock::now();
    binkd.call_once();
    EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    trickle.join();
    for (int fd : tricklers)
        close(fd);
    ASSERT_TRUE(wait_until(15000, [] { return binkp_answering_count() == 0; }));
    files.expect_in(secure);
}

// An anonymous caller claims an address nobody protects and leaves the first bytes of a report.zip of
// its own; binkd, whose address list starts with that address, then calls with the right password and
// sends its report.zip of the same size and time: the secure inbound holds binkd's file byte for byte.
TEST_F(Home, AnAnonymousPartialIsNotResumedByTheProtectedNode) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    int port = free_port();
    start_listener(port);
    set_password("secret");
    BinkdPeer binkd;
    std::string data = pattern(200000, 77);
    std::string path = binkd.file("report.zip", data);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    {
        ScriptCaller anonymous;
        ASSERT_TRUE(anonymous.connect(port));
        ASSERT_TRUE(anonymous.hello(" 2:5020/7@fidonet"));
        anonymous.password("-");
        ASSERT_EQ(anonymous.peer.until(M_OK).command, M_OK);
        anonymous.peer.send(M_FILE, "report.zip " + std::to_string(data.size()) + " " +
                                        std::to_string(st.st_mtime) + " 0");
        anonymous.peer.send(BINKP_DATA, std::string(4000, 'E'));
        // Gone without a word once the data are in: what we were sent is read, so nothing is lost.
        shutdown(net_connection_fd(anonymous.peer.conn), SHUT_WR);
        while (anonymous.peer.recv().command != -2) {
        }
    }
    ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
    binkd.configure("", port, "secret", 0, "2:5020/7@fidonet 2:5020/2");
    binkd.queue({path});
    binkd.call_once();
    EXPECT_EQ(binkd.wait(30000), 0) << binkd.log();
    ASSERT_TRUE(wait_until(5000, [] { return binkp_answering_count() == 0; }));
    EXPECT_TRUE(slurp(secure + "report.zip") == data) << slurp(secure + "report.zip").substr(0, 8);
}

// Our send task calls binkd's host, but what answers there presents other addresses: the queued file
// stays queued in its entry and on disk, nothing reaches the answerer.
TEST_F(Home, QueuedFilesStayQueuedWhenTheAnswererIsAnotherNode) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    set_password("secret");
    g_nodes.nodes[0].set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes[0].send.bytes.assign(NodeBinkpSettings::size, 0);
    queue_ids_reset();
    std::filesystem::create_directories(home + "/out");
    std::string path = home + "/out/q.pkt", data = pattern(9000, 61);
    spit(path, data);
    FtnAddress to = g_nodes.nodes[0].addresses[0];
    QueueEntry* entry = queue_files(&to, path.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    ASSERT_NE(entry, nullptr);
    BinkdPeer binkd;
    binkd.configure("", free_port(), "secret", 0, "2:5099/9");
    binkd.start_server();
    ASSERT_TRUE(wait_until(5000, [&] {
        int fd = loopback_connect(binkd.port, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    NodeBinkpSettings record{g_nodes.nodes[0].send.bytes.data()};
    record.set_hosts(("127.0.0.1:" + std::to_string(binkd.port)).c_str());
    g_nodes.nodes[0].set_send_mark(1);
    TaskItem task;
    void* argument = entry;
    binkp_send_thread(new ThreadStartRecord{&argument, nullptr, nullptr, &task, nullptr});
    EXPECT_EQ(task.state.load(), TASK_FINISHED);
    binkd.stop();
    EXPECT_FALSE(std::filesystem::exists(binkd.dir + "/inb/q.pkt"));
    EXPECT_FALSE(std::filesystem::exists(binkd.dir + "/inbu/q.pkt"));
    EXPECT_TRUE(slurp(path) == data) << "the file stays";
    EXPECT_FALSE(entry->flags & QE_DONE);
    EXPECT_TRUE(std::filesystem::exists(queue_file_name(entry->id, "tq")));
    EXPECT_NE(log_text().find("presents no address of the called node"), std::string::npos);
    queue_flush();
}

} // namespace

namespace {

// A relay between our call and binkd that the test cuts: both sides are closed once the cut says so.
struct CuttableRelay {
    int listener = -1, port = 0;
    std::atomic<bool> cut{false};
    std::thread thread;
    void start(int target) {
        listener = loopback_listen(&port);
        thread = std::thread([this, target] {
            int a = loopback_accept(listener, 10000);
            int b = a >= 0 ? loopback_connect(target, 5000) : -1;
            char buffer[65536];
            while (a >= 0 && b >= 0 && !cut) {
                pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                bool closed = false;
                for (int i = 0; i < 2 && !closed; i++) {
                    if (!p[i].revents) continue;
                    ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    for (ssize_t done = 0; done < n;) {
                        ssize_t w = write(p[1 - i].fd, buffer + done, size_t(n - done));
                        if (w <= 0) {
                            closed = true;
                            break;
                        }
                        done += w;
                    }
                }
                if (closed) break;
            }
            if (a >= 0) close(a);
            if (b >= 0) close(b);
        });
    }
    ~CuttableRelay() {
        cut = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

} // namespace

// Files of one flow file go out without waiting for each M_GOT; a session cut after about 1,000 of them
// leaves exactly the lines whose files were not acknowledged unmarked (and those files in place), and
// the next call sends only those.
TEST_F(Home, ACutSessionLeavesTheUnacknowledgedFlowLinesForTheNextCall) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    const int count = 2000;
    set_password("secret");
    g_nodes.nodes[0].set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    g_nodes.nodes[0].send.bytes.assign(NodeBinkpSettings::size, 0);
    queue_ids_reset();
    std::string outbound = home + "/outbound/";
    std::filesystem::create_directories(outbound);
    g_config.set_outbound_dir(outbound.c_str());
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_output_flags(uint8_t(g_config.output_flags() | 0x04)); // the flow file stays to be read
    std::string files = home + "/files/";
    std::filesystem::create_directories(files);
    std::string flow_text;
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%05d.bin", i);
        paths.push_back(files + name);
        spit(paths.back(), pattern(4096, i));
        flow_text += "^" + paths.back() + "\n";
    }
    std::string flow = outbound + "139c0002.flo";
    spit(flow, flow_text);
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    for (const std::string& p : paths)
        utimensat(AT_FDCWD, p.c_str(), old, 0);
    utimensat(AT_FDCWD, flow.c_str(), old, 0);

    BinkdPeer binkd;
    binkd.configure("", free_port(), "secret");
    binkd.start_server();
    ASSERT_TRUE(wait_until(5000, [&] {
        int fd = loopback_connect(binkd.port, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    auto in_binkd = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(binkd.dir + "/inb"))
            n += e.path().filename().string()[0] == 'f';
        return n;
    };
    auto marks = [&] {
        std::string t = slurp(flow);
        std::vector<bool> m;
        for (size_t at = 0; at < t.size(); at = t.find('\n', at) + 1) {
            m.push_back(t[at] == '~');
            if (t.find('\n', at) == std::string::npos) break;
        }
        return m;
    };
    binkp_stop_flag = 1; // no listener runs: calls go out all the same
    std::vector<uint8_t> record(NodeBinkpSettings::size, 0);
    NodeBinkpSettings settings{record.data()};
    BinkpResult first;
    {
        CuttableRelay relay;
        relay.start(binkd.port);
        settings.set_hosts(("127.0.0.1:" + std::to_string(relay.port)).c_str());
        std::thread cutter([&] {
            wait_until(120000, [&] { return in_binkd() >= 1000; });
            relay.cut = true;
        });
        flow_scan_outbound();
        QueueEntry* cursor = nullptr;
        ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &cursor, &g_nodes.nodes[0].addresses[0]), 1);
        binkp_call(nullptr, settings, "secret", &g_nodes.nodes[0], cursor, &first);
        relay.cut = true;
        cutter.join();
    }
    EXPECT_FALSE(first.ok) << "the session was cut";
    std::vector<bool> m = marks();
    ASSERT_EQ(m.size(), size_t(count));
    int marked = int(std::count(m.begin(), m.end(), true));
    EXPECT_GE(marked, 500);
    EXPECT_LT(marked, count);
    for (int i = 0; i < count; i++) {
        // A marked line's file went and was acknowledged: deleted here, whole at binkd.
        EXPECT_EQ(!exists(paths[size_t(i)]), bool(m[size_t(i)])) << i;
        if (m[size_t(i)]) {
            EXPECT_EQ(slurp(binkd.dir + "/inb/" + path_base_name(paths[size_t(i)].c_str())).size(), 4096u) << i;
        }
    }

    // The next call takes only what was left: the queue flushed and the outbound scanned again, as a
    // cycle does before its scan.
    settings.set_hosts(("127.0.0.1:" + std::to_string(binkd.port)).c_str());
    queue_flush();
    flow_scan_outbound();
    QueueEntry* cursor = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &cursor, &g_nodes.nodes[0].addresses[0]), 1);
    BinkpResult second;
    binkp_call(nullptr, settings, "secret", &g_nodes.nodes[0], cursor, &second);
    binkd.stop();
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.files_sent, count - marked);
    m = marks();
    EXPECT_EQ(std::count(m.begin(), m.end(), true), count) << "every line marked once";
    EXPECT_EQ(slurp(flow).find("~~"), std::string::npos);
    for (const std::string& p : paths)
        EXPECT_FALSE(exists(p)) << p;
}
