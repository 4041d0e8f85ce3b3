// Crashes at chosen points: a forked child does queue work and is killed with SIGKILL by the test
// hook at the point; the parent then looks at what is on disk, runs the recovery and goes on.
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QueueTestPoint kill_point;
int kill_after = 0; // the n-th time the point is passed (from 1)

void kill_at_point(QueueTestPoint point) {
    if (point == kill_point && --kill_after == 0) kill(getpid(), SIGKILL);
}

// Runs work in a child that is killed at the n-th pass of point. True when it died by SIGKILL there.
bool run_killed_at(QueueTestPoint point, int n, const std::function<void()>& work) {
    log_close(); // nothing buffered is written twice
    pid_t pid = fork();
    if (pid == 0) {
        kill_point = point;
        kill_after = n;
        queue_set_test_hook(kill_at_point);
        work();
        _exit(0); // the point was never reached
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

FtnAddress alpha_address() {
    return FtnAddress{0, 2, 5020, 1, 0};
}

std::vector<std::string> chain_paths(const std::string& path) {
    std::vector<std::string> v;
    QueueRecord* chain = queue_chain_load(path.c_str());
    for (QueueRecord* r = chain; r; r = r->next)
        v.push_back(r->path ? r->path : "");
    queue_chain_free(chain);
    return v;
}

// What a restart does before queueing anything: "queue.no" read afresh, the recovery.
void restart() {
    g_config.set_queue_number(0);
    load_queue_number();
    queue_ids_reset();
    queue_startup_recovery();
}

using Crash = QueueHome;

TEST_F(Crash, KilledMidAppendLosesNoEarlierRecordAndTheChainGoesOn) {
    g_nodes.nodes[0].set_tracks_receipts(true);
    g_config.set_queue_number(0x40);
    std::vector<std::string> files;
    for (int i = 0; i < 4; i++)
        files.push_back(make_file("out/f" + std::to_string(i) + ".pkt"));
    // Each file appends to the .rq and then to the .tq: the 7th append is the 4th file's .rq record.
    ASSERT_TRUE(run_killed_at(QUEUE_POINT_APPENDED, 7, [&] {
        FtnAddress a = alpha_address();
        QueueEntry* e = queue_entry_get(&a, 0);
        for (const std::string& f : files)
            queue_with_receipt_copy(e, f);
    }));
    std::string rq = queue_file_name(0x40, "rq");
    EXPECT_EQ(chain_paths(rq), (std::vector<std::string>{files[0], files[1], files[2]}))
        << "the unlinked record is not reached";
    std::vector<QueueIndexRecord> idx;
    ASSERT_EQ(queue_idx_read_all(&idx), 1);
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx[0].id(), 0x40u);
    EXPECT_EQ(idx[0].queued(), 3);

    restart();
    EXPECT_FALSE(exists(queue_file_name(0x40, "tq")));
    // A torn write on top of the unlinked record, then the next append: linked behind the third.
    std::vector<uint8_t> b = read_bytes(rq);
    append(b, hex("0102030405"));
    write_bytes(rq, b);
    BufferedFile* f = file_open(rq.c_str(), "+bCs");
    QueueRecordHeader last;
    ASSERT_EQ(queue_chain_last_header(f, &last), 1);
    std::vector<uint8_t> body = queue_body_file_to_send(0, 0, 0, 0, 1, "/next", nullptr);
    ASSERT_EQ(queue_record_append(&last, f, QREC_FILE_TO_SEND, body.data(), body.size(), true), 1);
    file_close(f);
    EXPECT_EQ(chain_paths(rq), (std::vector<std::string>{files[0], files[1], files[2], "/next"}));
    EXPECT_GT(queue_new_id(), 0x40u);
}

// Temporary files (our own packets and archives) queued without a receipt copy: a kill at any step of a
// flush leaves none behind once the restart's recovery has run, and no chain that names one; the other
// program's file stays.
TEST_F(Crash, KilledAtAnyStepOfAFlushLeavesNoTemporaryFileBehind) {
    for (int step = 1; step <= 4; step++) {
        SCOPED_TRACE(step);
        std::string temp1 = make_file("tmp/a" + std::to_string(step) + ".pkt"),
                    temp2 = make_file("tmp/b" + std::to_string(step) + ".zip"),
                    foreign = make_file("out/f" + std::to_string(step) + ".zip");
        ASSERT_TRUE(run_killed_at(QUEUE_POINT_FLUSH_STEP, step, [&] {
            FtnAddress a = alpha_address(), b{0, 2, 5020, 2, 0};
            queue_files(&a, temp1.c_str(), nullptr, QC_ADDRESS | QC_DELETE | QC_TEMPORARY);
            queue_files(&a, foreign.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
            queue_files(&b, temp2.c_str(), nullptr, QC_ADDRESS | QC_DELETE | QC_TEMPORARY);
            queue_flush();
        }));
        restart();
        EXPECT_FALSE(exists(temp1));
        EXPECT_FALSE(exists(temp2));
        EXPECT_TRUE(exists(foreign));
        EXPECT_FALSE(exists(queue_file("rescan.q")));
        for (const auto& f : std::filesystem::directory_iterator(queue_dir))
            EXPECT_NE(f.path().extension(), ".tq") << f.path();
    }
}

TEST_F(Crash, KilledBetweenTheCompactionsWriteAndRenameLeavesTheOldIndexWhole) {
    g_nodes.nodes[0].set_tracks_receipts(true);
    g_config.set_queue_number(0x10);
    FtnAddress a = alpha_address();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; i++) {
        QueueEntry* e = queue_entry_get(&a, 0);
        queue_with_receipt_copy(e, make_file("out/c" + std::to_string(i)));
        if (i % 2) e->index->add_flags(QI_FINISHED); // two of them are done with
        queue_idx_rewrite(e->index);
        ids.push_back(e->id);
        e->flags |= QE_TAKEN;
    }
    queue_flush();
    std::vector<uint8_t> before = read_bytes(queue_dir + "queue.idx");
    ASSERT_EQ(before.size(), 4u * QUEUE_INDEX_RECORD_SIZE);
    ASSERT_TRUE(run_killed_at(QUEUE_POINT_COMPACT_WRITTEN, 1, [] { queue_idx_compact(); }));
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx"), before) << "old, whole";
    for (uint32_t id : ids)
        EXPECT_TRUE(exists(queue_file_name(id, "rq"))) << "no receipt copy goes before the new index stands";

    restart();
    queue_idx_compact();
    std::vector<QueueIndexRecord> idx;
    ASSERT_EQ(queue_idx_read_all(&idx), 1);
    ASSERT_EQ(idx.size(), 2u) << "new, whole";
    EXPECT_EQ(idx[0].id(), ids[0]);
    EXPECT_EQ(idx[1].id(), ids[2]);
    EXPECT_EQ(idx[1].own_offset(), 28u);
    EXPECT_FALSE(idx[0].flags() & QI_THIS_RUN);
    EXPECT_FALSE(exists(queue_file_name(ids[1], "rq")));
    EXPECT_TRUE(exists(queue_file_name(ids[2], "rq")));
}

TEST_F(Crash, KilledAfterAnIdWasHandedOutNewIdsAreAboveEveryOldOne) {
    g_nodes.nodes[0].set_tracks_receipts(true);
    g_config.set_queue_number(0x100);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Twenty destinations, each with a file and a receipt copy; killed while the 21st id is handed out.
    ASSERT_TRUE(run_killed_at(QUEUE_POINT_ID_HANDED_OUT, 21, [&] {
        close(fds[0]);
        for (int i = 0;; i++) {
            FtnAddress far = {0, 1, 200, uint16_t(i + 1), 0};
            QueueEntry* e = queue_entry_get(&far, 0);
            e->node->set_tracks_receipts(true);
            queue_with_receipt_copy(e, make_file("ids/" + std::to_string(i)));
            if (write(fds[1], &e->id, sizeof e->id) != sizeof e->id) _exit(1);
        }
    }));
    close(fds[1]);
    std::vector<uint32_t> old_ids;
    uint32_t id;
    while (read(fds[0], &id, sizeof id) == sizeof id)
        old_ids.push_back(id);
    close(fds[0]);
    ASSERT_EQ(old_ids.size(), 20u);
    const uint32_t being_handed_out = old_ids.back() + 1;

    restart();
    std::vector<QueueIndexRecord> idx;
    ASSERT_EQ(queue_idx_read_all(&idx), 1);
    ASSERT_EQ(idx.size(), 20u) << "every receipt copy queued before the kill is there";
    for (size_t k = 0; k < idx.size(); k++) {
        EXPECT_EQ(idx[k].id(), old_ids[k]);
        EXPECT_EQ(chain_paths(queue_file_name(old_ids[k], "rq")).size(), 1u);
    }
    for (int i = 0; i < 5; i++)
        EXPECT_GT(queue_new_id(), being_handed_out);
}

} // namespace
