/*
 * Checks that counting a file raises the process-wide counters and, for an index in the node
 * table, that node's statistics block. The Stats fixture works on two nodes held in memory, so
 * their blocks start out new; StatsOnFile first saves and reloads a configuration, so its block
 * has a place on file to be loaded from. Both work on the global g_nodes, so each fixture empties
 * the table before filling it and frees it afterwards. The remaining cases cover concurrent
 * counting and the history record made from a node.
 */
#include "core/config/config_test_util.h"
#include "core/config/stats.h"
#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The address is zone 2, net 5020, the given node number and point 0.
NodeRecord node_named(const char* name, uint16_t number) {
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, number, 0}};
    node_set_identity(&n, a, 1, name);
    return n;
}

struct Stats : ::testing::Test {
    // The counters belong to the process and the tests compare absolute values, so what an earlier
    // test counted must be cleared here.
    void SetUp() override {
        free_node_table();
        g_nodes.nodes.push_back(node_named("Alpha", 1));
        g_nodes.nodes.push_back(node_named("Beta", 2));
        g_nodes.changed = 0;
        sent_files = sent_bytes = received_files = received_bytes = 0;
    }
    void TearDown() override { free_node_table(); }
    TransferStats& block(int i) { return g_nodes.nodes[size_t(i)].stats; }
};

TEST_F(Stats, NodeWithoutBlockOnFileGetsOneNewBlockForAllItsFiles) {
    stats_sent(100, 1);
    // Each file is rounded down by itself: 3 + 0 units, where the sum of 131 bytes would give 4.
    stats_sent(31, 1);
    stats_received(64, 1);
    const TransferStats& s = block(1);
    EXPECT_EQ(s.sent_files(), 2u);
    EXPECT_EQ(s.sent_volume(), 3u) << "100 / 32 + 31 / 32";
    EXPECT_EQ(s.received_files(), 1u);
    EXPECT_EQ(s.received_volume(), 2u);
    EXPECT_NE(s.last_sent(), 0u);
    EXPECT_NE(s.last_received(), 0u);
    EXPECT_TRUE(g_nodes.nodes[1].loaded(SUB_STATS));
    EXPECT_TRUE(g_nodes.nodes[1].pages[SUB_STATS].flags & PAGE_CHANGED);
    EXPECT_EQ(g_nodes.changed.load(), 1);
    EXPECT_FALSE(g_nodes.nodes[0].loaded(SUB_STATS)) << "another node is not touched";
    EXPECT_EQ(sent_files.load(), 2u);
    EXPECT_EQ(sent_bytes.load(), 131u);
    EXPECT_EQ(received_files.load(), 1u);
    EXPECT_EQ(received_bytes.load(), 64u);
}

int64_t fixed_ns() {
    // The cast comes first because the product does not fit 32 bits. The seconds are 0x36DFE41D,
    // found low byte first in the expected block below.
    return int64_t(920642589) * 1000000000;
}

TEST_F(Stats, BlockBytesAsTheTableLaysThemOut) {
    ClockSource fixed = {fixed_ns, fixed_ns};
    clock_set_source(&fixed);
    stats_sent(100, 0);
    stats_received(64, 0);
    stats_received(95, 0);
    // The source is a local of this test, so it is taken out before the test ends.
    clock_set_source(nullptr);
    // kept, last received, kept, last sent, files received, volume received, files sent, volume sent
    const uint8_t expected[TRANSFER_STATS_SIZE] = {
        0x00, 0x00, 0x00, 0x00, 0x1D, 0xE4, 0xDF, 0x36, 0x00, 0x00, 0x00, 0x00, 0x1D, 0xE4, 0xDF, 0x36,
        0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(memcmp(g_nodes.nodes[0].stats.bytes, expected, TRANSFER_STATS_SIZE), 0);
}

TEST_F(Stats, IndexOutsideTheTableCountsOnlyTheProcessCounters) {
    // With two nodes, 2 is the first index past the end.
    for (int index : {-1, 2, 1000})
        stats_sent(10, index);
    stats_received(5, -1);
    EXPECT_EQ(sent_files.load(), 3u);
    EXPECT_EQ(sent_bytes.load(), 30u);
    EXPECT_EQ(received_files.load(), 1u);
    EXPECT_EQ(g_nodes.changed.load(), 0);
    EXPECT_EQ(stats_block(-1), 0);
    EXPECT_EQ(stats_block(2), 0);
}

TEST_F(Stats, ABlockThatCannotBeReadIsNotReplacedByZeros) {
    config_set_home("/nonexistent-corvane-home");
    // A non-zero offset makes stats_block load instead of starting from zeros. The load fails, so
    // count returns before it touches the block or g_nodes.changed; the process counter has gone
    // up by then.
    g_nodes.nodes[0].pages[SUB_STATS].offset = 4000; // on file, but there is no file
    stats_sent(100, 0);
    EXPECT_EQ(sent_files.load(), 1u);
    EXPECT_FALSE(g_nodes.nodes[0].pages[SUB_STATS].flags & PAGE_CHANGED);
    EXPECT_EQ(g_nodes.changed.load(), 0);
}

TEST_F(Stats, EightThreadsCountingAtOnceLoseNothing) {
    const int THREADS = 8, FILES = 2000;
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < FILES; i++) {
                // Both directions on both nodes and outside the table, so that the sent and received
                // sides meet on one block, including its first making.
                if ((i + t) % 2)
                    stats_sent(64, i % 3 - 1);
                else
                    stats_received(96, i % 3 - 1);
            }
        });
    // The block fields are read without a lock below, so the threads must have ended.
    for (std::thread& th : threads)
        th.join();
    uint32_t sent_node0 = 0, received_node0 = 0, node1 = 0, sent_total = 0;
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < FILES; i++) {
            // The same rules as in the threads, replayed on one thread. For each i four threads
            // send and four receive, so 8000 of the 16000 files are sent; node 0 gets the 667
            // values of i with i % 3 == 1, which makes 2668 files each way.
            bool sent = (i + t) % 2;
            sent_total += sent;
            if (i % 3 - 1 == 0) (sent ? sent_node0 : received_node0)++;
            if (i % 3 - 1 == 1) node1++;
        }
    EXPECT_EQ(sent_files.load(), sent_total);
    EXPECT_EQ(received_files.load(), uint32_t(THREADS * FILES) - sent_total);
    EXPECT_EQ(sent_bytes.load(), sent_total * 64);
    EXPECT_EQ(block(0).sent_files(), sent_node0);
    EXPECT_EQ(block(0).received_files(), received_node0);
    // 64 and 96 bytes are whole units, 2 and 3, so no remainder is dropped.
    EXPECT_EQ(block(0).sent_volume(), sent_node0 * 2);
    EXPECT_EQ(block(0).received_volume(), received_node0 * 3);
    EXPECT_EQ(block(1).sent_files() + block(1).received_files(), node1);
}

TEST_F(Stats, HistoryRecordOfANode) {
    NodeRecord n = node_named("A system name that is longer than thirty characters", 7);
    n.addresses[0].point = 3;
    HistoryRecord r;
    history_record_fill(&r, 9, &n);
    EXPECT_EQ(r.zone(), 2);
    EXPECT_EQ(r.net(), 5020);
    EXPECT_EQ(r.node(), 7);
    EXPECT_EQ(r.point(), 3);
    EXPECT_EQ(r.name_length(), 30);
    EXPECT_EQ(std::string(r.name(), 30), "A system name that is longer t");
    EXPECT_EQ(r.marker(), 1);
    EXPECT_EQ(r.kind(), 9);
    NodeRecord none;
    // r still holds zone 2 from the first call, so a zero here shows that the record is started
    // afresh.
    history_record_fill(&r, 4, &none);
    EXPECT_EQ(r.zone(), 0) << "a node without addresses";
    history_record_fill(&r, 4, nullptr);
    EXPECT_EQ(r.name_length(), 0);
}

struct StatsOnFile : ::testing::Test {
    TestHome test_home;
    // Initialised from test_home, so it must be declared after it.
    std::string home = test_home.path;
    void SetUp() override {
        config_set_home(home.c_str());
        free_node_table();
        g_nodes.nodes.push_back(node_named("Alpha", 1));
        TransferStats& s = g_nodes.nodes[0].stats;
        s.set_sent_files(40);
        s.set_sent_volume(1000);
        // The fields were set directly, without stats_block, so the block has to be marked for the
        // save by hand.
        g_nodes.nodes[0].mark_changed(SUB_STATS);
        ASSERT_EQ(save_general_config(), 1);
        free_node_table();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        ASSERT_EQ(g_nodes.nodes.size(), 1u);
    }
    void TearDown() override {
        free_general_config();
    }
};

TEST_F(StatsOnFile, BlockNotInMemoryIsLoadedAndCountsGoOnFromTheFile) {
    NodeRecord& n = g_nodes.nodes[0];
    ASSERT_NE(n.pages[SUB_STATS].offset, 0u);
    // Clearing the flags makes the block count as not loaded while its offset stays. With the copy
    // in memory zeroed as well, 41 files and 1000 + 320 / 32 units can come only from the file.
    n.pages[SUB_STATS].flags = 0; // as if paged out
    n.stats = TransferStats{};
    stats_sent(320, 0);
    const TransferStats& s = n.stats;
    EXPECT_EQ(s.sent_files(), 41u);
    EXPECT_EQ(s.sent_volume(), 1010u);
    save_nodes();
    free_general_config();
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    EXPECT_EQ(g_nodes.nodes[0].stats.sent_files(), 41u) << "written back by save_nodes";
}

} // namespace
