#include "mailer/binkp/queue_source.h"

#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

namespace {

struct QueueSource : QueueHome {
    // Runs a source the way a session does, every file going at once: the names it offered.
    std::vector<std::string> drain(BinkpQueueSource* q, const FtnAddress* remote) {
        BinkpSendSource s = binkp_queue_source(q);
        std::vector<std::string> names;
        BinkpOutFile f;
        while (s.next(s.context, remote, 1, &f)) {
            names.push_back(f.name);
            std::vector<char> buffer(size_t(f.size) + 1);
            EXPECT_EQ(s.open(s.context, &f), 1) << f.name;
            EXPECT_EQ(s.read(s.context, &f, 0, buffer.data(), buffer.size()), long(f.size)) << f.name;
            s.close(s.context, &f);
            s.done(s.context, &f, 1);
        }
        binkp_queue_source_end(q);
        return names;
    }
};

// Our call leaves the held file in its entry and does not take the entry a second time (which would
// lose the marks of what went); the node's own call then takes the held file alone.
TEST_F(QueueSource, HeldFileWaitsForTheRemotesCall) {
    NodeRecord& alpha = g_nodes.nodes[0];
    alpha.set_send_mark(true);
    const FtnAddress remote = alpha.addresses[0];
    QueueEntry* e = queue_files(&remote, make_file("a.txt", 500).c_str(), nullptr, QC_ADDRESS);
    ASSERT_EQ(queue_files(&remote, make_file("held.pkt", 300).c_str(), nullptr, QC_ADDRESS | QC_HELD), e);
    QueueEntry* task = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS, &task, &remote), 1);
    ASSERT_EQ(task, e);

    EXPECT_EQ(drain(binkp_queue_source_new(task), &remote), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(e->flags & QE_DONE);
    EXPECT_TRUE(exists(queue_file_name(e->id, "tq")));

    EXPECT_EQ(drain(binkp_queue_source_new(nullptr, true), &remote), std::vector<std::string>{"held.pkt"});
    EXPECT_TRUE(e->flags & QE_DONE);
    EXPECT_FALSE(exists(queue_file_name(e->id, "tq")));
}

} // namespace
