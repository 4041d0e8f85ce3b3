// The purge of a deleted node's records from "queue.idx": only that node's records and .rq files go,
// a kill inside it leaves the index whole, and a second process writing the index meanwhile loses no
// record (the lock across processes).
#include "mailer/queue/queue_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An index record written into a new slot, as queueing with a receipt copy makes it, and its .rq.
uint32_t add_record(uint32_t id, NodeRecord* node) {
    QueueEntry e;
    e.id = id;
    e.node = node;
    bool tracked = node->tracks_receipts();
    node->set_tracks_receipts(true);
    queue_idx_create(&e);
    node->set_tracks_receipts(tracked);
    bool slot = e.index && e.index->has_slot;
    queue_idx_free(e.index);
    write_bytes(queue_file_name(id, "rq"), std::vector<uint8_t>(40, uint8_t(id)));
    return slot ? id : 0;
}

std::vector<uint32_t> ids_in_index() {
    std::vector<QueueIndexRecord> all;
    std::vector<uint32_t> ids;
    if (queue_idx_read_all(&all))
        for (const QueueIndexRecord& r : all) ids.push_back(r.id());
    return ids;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using Purge = QueueHome;

TEST_F(Purge, OnlyTheNodesRecordsAndRqFilesGo) {
    NodeRecord& alpha = g_nodes.nodes[0];
    NodeRecord& beta = g_nodes.nodes[1];
    add_record(0x50, &alpha);
    add_record(0x51, &beta);
    add_record(0x52, &alpha);
    add_record(0x53, &beta);
    std::vector<uint8_t> beta_rq = read_bytes(queue_file_name(0x51, "rq"));
    EXPECT_EQ(queue_idx_purge_node(alpha.node_id()), 1);
    EXPECT_EQ(ids_in_index(), (std::vector<uint32_t>{0x51, 0x53}));
    EXPECT_FALSE(exists(queue_file_name(0x50, "rq")));
    EXPECT_FALSE(exists(queue_file_name(0x52, "rq")));
    EXPECT_EQ(read_bytes(queue_file_name(0x51, "rq")), beta_rq);
    EXPECT_EQ(read_bytes(queue_file("queue.idx")).size(), 2 * QUEUE_INDEX_RECORD_SIZE);
    // Nothing of a node without records, and no index at all, is no failure.
    EXPECT_EQ(queue_idx_purge_node(0x7777), 1);
    std::remove(queue_file("queue.idx").c_str());
    EXPECT_EQ(queue_idx_purge_node(beta.node_id()), 1);
}

TEST_F(Purge, ARewriteFindsItsRecordAfterAnotherProcessCompacted) {
    NodeRecord& alpha = g_nodes.nodes[0];
    NodeRecord& beta = g_nodes.nodes[1];
    add_record(0x60, &alpha);
    QueueEntry e;
    e.id = 0x61;
    e.node = &beta;
    beta.set_tracks_receipts(true);
    queue_idx_create(&e);
    ASSERT_EQ(e.index->own_offset(), QUEUE_INDEX_RECORD_SIZE);
    // The purge of alpha moves beta's record to the front: the rewrite goes there, not past the end.
    ASSERT_EQ(queue_idx_purge_node(alpha.node_id()), 1);
    e.index->set_confirmed(3);
    EXPECT_EQ(queue_idx_rewrite(e.index), 1);
    EXPECT_EQ(e.index->own_offset(), 0u);
    std::vector<QueueIndexRecord> all;
    ASSERT_EQ(queue_idx_read_all(&all), 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id(), 0x61u);
    EXPECT_EQ(all[0].confirmed(), 3u);
    queue_idx_free(e.index);
}

void kill_at_compaction(QueueTestPoint point) {
    if (point == QUEUE_POINT_COMPACT_WRITTEN) kill(getpid(), SIGKILL);
}

TEST_F(Purge, AKillInsideThePurgeLeavesTheIndexWhole) {
    NodeRecord& alpha = g_nodes.nodes[0];
    for (uint32_t id = 0x70; id < 0x76; id++) add_record(id, id % 2 ? &g_nodes.nodes[1] : &alpha);
    std::vector<uint8_t> before = read_bytes(queue_file("queue.idx"));
    log_close();
    pid_t pid = fork();
    if (pid == 0) {
        queue_set_test_hook(kill_at_compaction);
        queue_idx_purge_node(alpha.node_id());
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The old index, with alpha's records marked finished but all of them there, and every .rq.
    std::vector<uint8_t> after = read_bytes(queue_file("queue.idx"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(ids_in_index(), (std::vector<uint32_t>{0x70, 0x71, 0x72, 0x73, 0x74, 0x75}));
    for (uint32_t id = 0x70; id < 0x76; id++) EXPECT_TRUE(exists(queue_file_name(id, "rq"))) << id;
    // Run again to its end: the new index.
    EXPECT_EQ(queue_idx_purge_node(alpha.node_id()), 1);
    EXPECT_EQ(ids_in_index(), (std::vector<uint32_t>{0x71, 0x73, 0x75}));
}

TEST_F(Purge, AProcessWritingTheIndexMeanwhileLosesNoRecord) {
    NodeRecord& alpha = g_nodes.nodes[0];
    NodeRecord& beta = g_nodes.nodes[1];
    for (uint32_t id = 0x100; id < 0x110; id++) add_record(id, &alpha);
    log_close();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        int made = 0;
        for (uint32_t id = 0x200; id < 0x240; id++) made += add_record(id, &beta) != 0;
        _exit(made == 0x40 ? 0 : 1);
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    // Purges of alpha, each adding one more of its records, while the child appends beta's.
    for (uint32_t id = 0x300; id < 0x320; id++) {
        add_record(id, &alpha);
        EXPECT_EQ(queue_idx_purge_node(alpha.node_id()), 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(queue_idx_purge_node(alpha.node_id()), 1);
    std::vector<uint32_t> ids = ids_in_index();
    std::vector<uint32_t> expected;
    for (uint32_t id = 0x200; id < 0x240; id++) expected.push_back(id);
    EXPECT_EQ(ids, expected) << "every record of the other process is there, in its order";
    EXPECT_EQ(read_bytes(queue_file("queue.idx")).size() % QUEUE_INDEX_RECORD_SIZE, 0u);
}

} // namespace
