#include "mailer/binkp/queue_source.h"

#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include <algorithm>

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

// Files from a flow file go out without waiting for their M_GOT; each line is marked, and a "^" file
// deleted, when that file's own acknowledgement comes, in whatever order, and never before. A line
// whose file was never acknowledged stays as it was.
TEST_F(QueueSource, FlowLinesAreMarkedAtTheirOwnAcknowledgement) {
    const FtnAddress remote = g_nodes.nodes[0].addresses[0];
    std::vector<std::string> paths;
    std::string flow;
    for (int i = 0; i < 5; i++) {
        paths.push_back(make_file("f" + std::to_string(i) + ".pkt", 100 + size_t(i)));
        flow += (i % 2 ? "^" : "") + paths.back() + "\n";
    }
    std::string flow_path = home + "/00000001.flo";
    write_bytes(flow_path, std::vector<uint8_t>(flow.begin(), flow.end()));
    QueueEntry* e = nullptr;
    uint32_t offset = 0;
    for (int i = 0; i < 5; i++) {
        uint32_t flags = (i % 2 ? uint32_t(QC_DELETE) : 0u) | QC_KEEP_TQ_OPEN | (e ? QC_ENTRY : QC_ADDRESS);
        const void* dest = e ? static_cast<const void*>(e) : static_cast<const void*>(&remote);
        e = queue_files(dest, paths[size_t(i)].c_str(), nullptr, flags);
        ASSERT_NE(e, nullptr);
        std::string line = flow.substr(offset, flow.find('\n', offset) - offset);
        queue_add_action_record(e, QACTION_MARK_SENT, flow_path.c_str(), offset, line.data(), uint32_t(line.size()));
        offset += uint32_t(line.size()) + 1;
    }
    queue_entry_close_tq(e);
    auto marks = [&] {
        std::vector<uint8_t> b = read_bytes(flow_path);
        std::string m;
        for (size_t at = 0; at < b.size(); at = size_t(std::find(b.begin() + long(at), b.end(), '\n') - b.begin()) + 1)
            m += b[at] == '~' ? '~' : '.';
        return m;
    };

    BinkpQueueSource* q = binkp_queue_source_new(nullptr, true);
    BinkpSendSource s = binkp_queue_source(q);
    std::vector<BinkpOutFile> announced(5);
    for (BinkpOutFile& f : announced) {
        ASSERT_EQ(s.next(s.context, &remote, 1, &f), 1);
        ASSERT_EQ(s.open(s.context, &f), 1);
        s.close(s.context, &f);
    }
    BinkpOutFile none;
    EXPECT_EQ(s.next(s.context, &remote, 1, &none), 0);
    EXPECT_EQ(marks(), ".....") << "nothing is marked before its acknowledgement";
    EXPECT_TRUE(exists(paths[1]));

    struct Step {
        size_t file;
        int sent;
        const char* marks;
        bool deleted1, deleted3;
    } steps[] = {
        {.file = 3, .sent = 1, .marks = "...~.", .deleted1 = false, .deleted3 = true},
        {.file = 0, .sent = 1, .marks = "~..~.", .deleted1 = false, .deleted3 = true},
        {.file = 4, .sent = 0, .marks = "~..~.", .deleted1 = false, .deleted3 = true},
        {.file = 1, .sent = 1, .marks = "~~.~.", .deleted1 = true, .deleted3 = true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.file);
        s.done(s.context, &announced[st.file], st.sent);
        EXPECT_EQ(marks(), st.marks);
        EXPECT_EQ(!exists(paths[1]), st.deleted1);
        EXPECT_EQ(!exists(paths[3]), st.deleted3);
    }
    // The session ends with file 2 unacknowledged: its line stays, and the entry keeps it and the
    // skipped one for the next call.
    binkp_queue_source_end(q);
    EXPECT_EQ(marks(), "~~.~.");
    EXPECT_TRUE(exists(paths[2]));
    EXPECT_FALSE(e->flags & QE_DONE);
}

} // namespace
