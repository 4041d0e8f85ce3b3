// A flow file line we write is sent by binkd to a second binkd; binkd then deletes the "^" file and
// the emptied flow file. A poll made by "binkd -P" queues nothing here and stays binkd's.
#include "tests/interop/binkp/binkd_peer.h"

#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool have_binkd() {
    if (binkd_path()) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << "binkd is not installed";
    return false;
}

struct FlowWithBinkd : ::testing::Test {
    BinkdPeer sender, receiver;

    void SetUp() override {
        if (!have_binkd()) GTEST_SKIP() << "binkd is not installed";
        receiver.configure("", 0, "pw", 0, "2:5020/1", "2:5020/2");
        sender.configure("", receiver.port, "pw");
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.akas = {FtnAddress{0, 2, 5020, 2, 0}};
        address_set_tables(g_config.akas, {}, {});
        g_config.set_mailer_kind(MAILER_BINKLEY);
        g_config.set_outbound_dir((sender.dir + "/outb/").c_str());
        config_set_home(sender.dir.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    void TearDown() override {
        sender.stop();
        receiver.stop();
        address_set_tables({}, {}, {});
        g_config.akas.clear();
    }
};

TEST_F(FlowWithBinkd, OurFlowLineIsSentAndCleanedByBinkd) {
    std::string file = sender.file("report one.txt", "the attached file\n");
    FtnAddress to{0, 2, 5020, 1, 0};
    ASSERT_EQ(flow_attach(file.c_str(), &to), 1);
    std::string flow = sender.dir + "/outb/139c0001.flo";
    ASSERT_EQ(slurp(flow), "^" + file + "\n");
    receiver.start_server();
    poll(nullptr, 0, 300);
    sender.call_once({}, "2:5020/1@fidonet");
    sender.wait(30000);
    std::string got;
    for (int waited = 0; waited < 5000 && got.empty(); waited += 50) {
        got = slurp(receiver.dir + "/inb/report one.txt");
        if (got.empty()) poll(nullptr, 0, 50);
    }
    EXPECT_EQ(got, "the attached file\n") << sender.log() << receiver.log();
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the ^ file is deleted after sending";
    EXPECT_NE(access(flow.c_str(), F_OK), 0) << "the emptied flow file is deleted";
}

TEST_F(FlowWithBinkd, PollFlowFileOfBinkdQueuesNothing) {
    // "-P" writes an empty poll flow file (binkd 1.1a: the direct flavour) and calls; nobody answers,
    // so the poll stays.
    sender.call_once({}, "2:5020/1@fidonet");
    sender.wait(30000);
    std::string poll_flow;
    for (const char* f : {"/outb/139c0001.ilo", "/outb/139c0001.dlo", "/outb/139c0001.clo", "/outb/139c0001.flo"})
        if (access((sender.dir + f).c_str(), F_OK) == 0) poll_flow = sender.dir + f;
    if (poll_flow.empty()) GTEST_SKIP() << "binkd left no poll flow file: " << sender.log();
    flow_scan_outbound();
    EXPECT_EQ(queue_first_entry(), nullptr);
    EXPECT_EQ(access(poll_flow.c_str(), F_OK), 0);
}

} // namespace
