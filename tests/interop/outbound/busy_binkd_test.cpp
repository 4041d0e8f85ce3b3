// Our busy flags against binkd in one Binkley-style outbound: binkd's flag of a node in session refuses
// our take; while we hold the node binkd does not call it; after our release it does.
#include "tests/interop/binkp/binkd_peer.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/outbound/busy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool need_binkd() {
    if (binkd_path()) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << "binkd is not installed";
    return false;
}

// One binkp command frame.
void send_command(int fd, uint8_t command, const std::string& text) {
    size_t n = text.size() + 1;
    std::string frame;
    frame += char(0x80 | (n >> 8));
    frame += char(n & 0xFF);
    frame += char(command);
    frame += text;
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) ADD_FAILURE() << "short write";
}

int calls(const std::string& log) {
    int n = 0;
    for (size_t at = 0; (at = log.find("call to 2:5020/1", at)) != std::string::npos; at++)
        n++;
    return n;
}

bool wait_for_file(const std::string& path, bool present, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if ((access(path.c_str(), F_OK) == 0) == present) return true;
        poll(nullptr, 0, 20);
    }
    return false;
}

struct BusyWithBinkd : ::testing::Test {
    BinkdPeer binkd;
    int listener = -1, our_port = 0;
    NodeRecord node;
    CriticalSection lock;
    std::string flag;

    void SetUp() override {
        if (!need_binkd()) GTEST_SKIP() << "binkd is not installed";
        listener = loopback_listen(&our_port);
        ASSERT_GE(listener, 0);
        binkd.configure("", our_port, "secret");
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.akas = {FtnAddress{0, 2, 5020, 2, 0}};
        address_set_tables(g_config.akas, {}, {});
        g_config.set_mailer_kind(1);
        g_config.set_outbound_dir((binkd.dir + "/outb/").c_str());
        g_config.set_semaphore_dir((binkd.dir + "/tmp/").c_str());
        g_config.set_task_number(1);
        config_set_home(binkd.dir.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((binkd.dir + "/main.log").c_str());
        log_set_mask(0xFF);
        FtnAddress a{0, 2, 5020, 1, 0};
        node_set_identity(&node, &a, 1, "ours");
        node.lock = &lock;
        flag = binkd.dir + "/outb/139c0001.bsy";
    }
    void TearDown() override {
        binkd.stop();
        if (listener >= 0) close(listener);
        node.lock = nullptr;
        log_close();
        log_set_file(nullptr);
        address_set_tables({}, {}, {});
        g_config.akas.clear();
    }
};

TEST_F(BusyWithBinkd, FlagsAreSharedBothWays) {
    // binkd calls the node; we give our address and then say nothing more, so the session stays open
    // with binkd's busy flag of the node made.
    binkd.call_once();
    int conn = loopback_accept(listener, 10000);
    ASSERT_GE(conn, 0) << binkd.log();
    send_command(conn, 0, "SYS ours");
    send_command(conn, 1, "2:5020/1@fidonet");
    ASSERT_TRUE(wait_for_file(flag, true, 5000)) << binkd.log();
    EXPECT_EQ(busy_flags_take(&node), 0);
    EXPECT_EQ(node.busy_count(), 0u);
    log_close();
    EXPECT_NE(slurp(binkd.dir + "/main.log").find("2:5020/1 is busy"), std::string::npos);
    close(conn);
    binkd.wait(30000);
    ASSERT_TRUE(wait_for_file(flag, false, 5000)) << binkd.log();

    // Ours now: binkd leaves the node alone.
    ASSERT_EQ(busy_flags_take(&node), 1);
    ASSERT_TRUE(wait_for_file(flag, true, 100));
    binkd.call_once();
    EXPECT_LT(loopback_accept(listener, 3000), 0) << binkd.log();
    binkd.stop();
    EXPECT_TRUE(wait_for_file(flag, true, 100)); // binkd did not take our flag
    EXPECT_EQ(calls(binkd.log()), 1) << binkd.log(); // it skipped the node: no call at all

    // Released: binkd calls again.
    busy_flags_release(&node);
    EXPECT_FALSE(wait_for_file(flag, true, 100));
    binkd.call_once();
    conn = loopback_accept(listener, 10000);
    EXPECT_GE(conn, 0) << binkd.log();
    if (conn >= 0) close(conn);
    binkd.wait(30000);
    EXPECT_EQ(calls(binkd.log()), 2);
}

} // namespace
