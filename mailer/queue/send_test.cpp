/*
 * Sends queued files from a scratch queue and checks both what came out and what stayed behind.
 * Each test queues files, picks an entry, sends it through callbacks and ends it, then looks at
 * the received bytes, the after-send deletes and marks, the entry's done flag and its .tq and .rq
 * files. DirectorySink plays the transport, and send_pass runs the usual order of pick, send and
 * end. Some tests walk an entry by hand with the single calls instead, since the walk mode or the
 * state between steps matters there. Hooks and node settings are shared by the whole process, so a
 * test sets them before it picks.
 */
#include "mailer/queue/send.h"

#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"

#include "core/crypto/cipher.h"
#include "core/os/util.h"

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

namespace {

// A transport that writes what it is sent into a directory: one file per part ("name" or "name.N"),
// refusing the opens of some names, failing the writes of others, and noting every notice.
struct DirectorySink {
    std::string dir;
    // Matched in different ways: refuse holds whole send names, looked up before a part number is
    // added, while fail_write is compared with the name of the part being written and with its
    // stem.
    std::set<std::string> refuse, fail_write;
    std::set<std::string> hold; // closed with SEND_HELD: their data go with the next file's
    // What close returns, so 1 is SEND_FAILED. A nonzero value goes before hold: a name in both is
    // reported with this status, not as SEND_HELD.
    int close_status = 0;
    std::vector<int> notices;
    // One length for each open that was not refused, in the order of the opens. This is how a test
    // sees the way a file was split.
    std::vector<uint32_t> part_lengths;
    FILE* current = nullptr;
    std::string current_name;
    void (*on_write)(DirectorySink*) = nullptr;
    std::string shrink; // a path cut to 10 bytes at the first write

    // The refusal comes before anything is created or noted, so a refused file leaves neither an
    // output file nor a part length. Only files of two or more parts get a number added, counted
    // from 0: a four-part big.bin arrives as big.bin.0 to big.bin.3, a whole one as big.bin.
    static int open(void*, QueueRecord* s, void* arg) {
        DirectorySink* d = static_cast<DirectorySink*>(arg);
        std::string name = s->send_name;
        if (d->refuse.count(name)) return 1;
        if (s->part_count() >= 2) name += "." + std::to_string(s->current_part);
        d->current_name = name;
        d->current = fopen((d->dir + name).c_str(), "wb");
        d->part_lengths.push_back(s->current_part_length);
        return d->current ? 0 : 1;
    }
    static int write(const void* data, size_t n, void* arg) {
        DirectorySink* d = static_cast<DirectorySink*>(arg);
        // Clearing the path makes the cut happen once, at the first block, when the sender has
        // already begun the file and taken its size.
        if (!d->shrink.empty()) {
            truncate(d->shrink.c_str(), 10);
            d->shrink.clear();
        }
        // The stem ends at the first dot, or is the whole name when there is none. For the part
        // big.bin.2 the names compared are "big.bin.2", which fails that part alone, and "big",
        // which fails every part; "big.bin" would match neither.
        std::string base = d->current_name.substr(0, d->current_name.find('.'));
        if (d->fail_write.count(d->current_name) || d->fail_write.count(base)) return 1;
        return fwrite(data, 1, n, d->current) == n ? 0 : 1;
    }
    // Closes the output before deciding the result, so the bytes are on disk whatever is returned.
    // A held file is therefore in the directory too, and a test has to look at the queue, not the
    // sink, to learn how it was counted.
    static int close(void*, QueueRecord* s, void* arg) {
        DirectorySink* d = static_cast<DirectorySink*>(arg);
        if (d->current) fclose(d->current);
        d->current = nullptr;
        if (d->close_status == 0 && d->hold.count(s->send_name)) return SEND_HELD;
        return d->close_status;
    }
    // Also closes the output, since a part that broke off can be reported while its file is still
    // open. Both this and close set the pointer to null, so it does not matter which of them comes
    // first or whether both do.
    static void notice(int kind, QueueRecord*, void* arg) {
        DirectorySink* d = static_cast<DirectorySink*>(arg);
        if (d->current) fclose(d->current);
        d->current = nullptr;
        d->notices.push_back(kind);
    }
    // The order follows the fields of SendCallbacks, with the sink itself as the argument given
    // back to each callback. The result points at this sink, which must outlive the send.
    SendCallbacks callbacks() { return {open, write, close, notice, this}; }
};

// Sets up a queue home with a sink directory inside it and the send mark on each node in the table
// at that time. Nodes a test adds later, or that come with an address outside the table, need
// their mark set by the test.
struct Sending : QueueHome {
    FtnAddress alpha{0, 2, 5020, 1, 0};
    DirectorySink sink;
    void SetUp() override {
        QueueHome::SetUp();
        sink.dir = home + "/sink/";
        std::filesystem::create_directories(sink.dir);
        for (NodeRecord& n : g_nodes.nodes)
            n.set_send_mark(true);
    }
    void TearDown() override {
        queue_merge_table_free();
        QueueHome::TearDown();
    }
    // Picks the entry of the address, sends it and ends it: the outcome.
    QueueEntry* last = nullptr; // the entry of the last pass
    // Runs one whole pass over the address's entry. It returns -1 when no entry could be picked,
    // which is different from OUTCOME_NOTHING (0), where an entry was picked but no file in it
    // went. The entry is ended with the outcome of its own send, and last keeps its old value when
    // nothing was picked.
    int send_pass(const FtnAddress* a) {
        QueueEntry* e = nullptr;
        if (!queue_next_entry(PICK_BY_ADDRESS, &e, a)) return -1;
        last = e;
        SendCallbacks cb = sink.callbacks();
        int outcome = queue_send_entry(e, nullptr, 0, &cb, nullptr);
        queue_entry_done(e, outcome);
        return outcome;
    }
    bool in_sink(const std::string& name) { return exists(sink.dir + name); }
};

// Covers each place where a file can fail: at the open, in a write, at the close, and before any
// of them because the file has gone. A refusal gives NOTICE_REFUSED, the others
// NOTICE_PART_FAILED. One bad file among two gives OUTCOME_SOME_FAILED, a bad file alone
// OUTCOME_ALL_FAILED.
TEST_F(Sending, OutcomesThroughADirectorySink) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::set<std::string> refuse, fail_write;
        int close_status;
        int outcome;
        std::vector<int> notices;
    };
    const Case cases[] = {
        {.name = "all sent", .files = {"a1", "a2"}, .refuse = {}, .fail_write = {}, .close_status = 0,
         .outcome = OUTCOME_ALL_SENT, .notices = {}},
        {.name = "open refused", .files = {"b1"}, .refuse = {"b1"}, .fail_write = {}, .close_status = 0,
         .outcome = OUTCOME_ALL_FAILED, .notices = {NOTICE_REFUSED}},
        {.name = "write failed", .files = {"c1", "c2"}, .refuse = {}, .fail_write = {"c2"}, .close_status = 0,
         .outcome = OUTCOME_SOME_FAILED, .notices = {NOTICE_PART_FAILED}},
        {.name = "close reports failure", .files = {"d1"}, .refuse = {}, .fail_write = {}, .close_status = 1,
         .outcome = OUTCOME_ALL_FAILED, .notices = {NOTICE_PART_FAILED}},
        {.name = "missing file", .files = {"e1"}, .refuse = {}, .fail_write = {}, .close_status = 0,
         .outcome = OUTCOME_ALL_FAILED, .notices = {NOTICE_PART_FAILED}},
    };
    uint16_t number = 10;
    for (const Case& k : cases) {
        // A new node number for each case keeps the entries apart, so files left queued by a
        // failed case cannot be picked up by the next one.
        FtnAddress a{0, 2, 5020, number++, 0};
        for (const std::string& f : k.files)
            queue_files(&a, make_file(f).c_str(), nullptr, QC_ADDRESS);
        // Removed only after queuing, so the entry still names a file that is no longer there when
        // the send reaches it.
        if (std::string(k.name) == "missing file") std::filesystem::remove(home + "/e1");
        queue_entry_get(&a, 0)->node->set_send_mark(true);
        sink.refuse = k.refuse;
        sink.fail_write = k.fail_write;
        sink.close_status = k.close_status;
        sink.notices.clear();
        EXPECT_EQ(send_pass(&a), k.outcome) << k.name;
        EXPECT_EQ(sink.notices, k.notices) << k.name;
    }
    // An entry that is done is not picked again; one whose only file is held sends nothing.
    FtnAddress a{0, 2, 5020, 10, 0};
    // Node 10 belonged to the first case, where both files went, so nothing is left to pick. A
    // node from one of the failed cases would still have its entry.
    EXPECT_EQ(send_pass(&a), -1);
    FtnAddress h{0, 2, 5020, 30, 0};
    queue_files(&h, make_file("held").c_str(), nullptr, QC_ADDRESS | QC_HELD);
    queue_entry_get(&h, 0)->node->set_send_mark(true);
    EXPECT_EQ(send_pass(&h), OUTCOME_NOTHING);
    // Combining depends on what came before: the first result alone gives all sent or all failed,
    // and a later result of the other sort turns either into some failed. SEND_ABORTED counts as a
    // failure here.
    EXPECT_EQ(queue_combine_outcome(OUTCOME_NOTHING, SEND_OK), OUTCOME_ALL_SENT);
    EXPECT_EQ(queue_combine_outcome(OUTCOME_ALL_SENT, SEND_FAILED), OUTCOME_SOME_FAILED);
    EXPECT_EQ(queue_combine_outcome(OUTCOME_ALL_FAILED, SEND_OK), OUTCOME_SOME_FAILED);
    EXPECT_EQ(queue_combine_outcome(OUTCOME_NOTHING, SEND_ABORTED), OUTCOME_ALL_FAILED);
}

TEST_F(Sending, FailedFileKeepsItsActionsForTheNextPass) {
    std::string a = make_file("A.zip", 300), b = make_file("B.zip", 200);
    std::string mark_a = make_file("mark-a"), mark_b = make_file("mark-b");
    QueueEntry* e = queue_files(&alpha, a.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    // An action belongs to the file queued just before it, so the order of these calls matters:
    // file A, its action, file B, its action. Adding both actions at the end would tie them both
    // to B.
    queue_add_action_record(e, QACTION_DELETE, mark_a.c_str());
    queue_files(&alpha, b.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    queue_add_action_record(e, QACTION_DELETE, mark_b.c_str());
    sink.fail_write = {"A.zip"};
    EXPECT_EQ(send_pass(&alpha), OUTCOME_SOME_FAILED);
    EXPECT_TRUE(exists(mark_a));
    EXPECT_TRUE(exists(a));
    EXPECT_FALSE(exists(mark_b));
    EXPECT_FALSE(exists(b)); // its use count released: deleted after sending
    EXPECT_EQ(read_bytes(sink.dir + "B.zip").size(), 200u);
    // B is finished but A still waits, so the entry must stay open; ending it here would lose A
    // together with its two deletes.
    EXPECT_FALSE(e->flags & QE_DONE);
    // The next pass sends only A.
    sink.fail_write.clear();
    // Taken out of the sink so that finding it after the second pass could only mean it was sent
    // again.
    std::filesystem::remove(sink.dir + "B.zip");
    EXPECT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
    EXPECT_TRUE(in_sink("A.zip"));
    EXPECT_FALSE(in_sink("B.zip"));
    EXPECT_FALSE(exists(mark_a));
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(e->flags & QE_DONE);
    EXPECT_FALSE(exists(queue_file("1.tq")));
}

// A file the transport holds for the next file's mail (a join) shares that file's result: it is
// marked, released and its after-send actions run only when that file went; failed with it, or when
// no file follows, it stays queued with its actions.
TEST_F(Sending, HeldFileSharesTheResultOfTheFileThatCarriesIt) {
    // With b1 held and b2 failing, b1 takes the failure of b2 and both stay, while b3 goes on its
    // own, which gives some failed. With c1 and c2 both held, the failure of c3 counts for all
    // three, so all failed. A held d2 with no file after it counts as failed although its own
    // write and close went well.
    struct Case {
        const char* name;
        std::vector<std::string> files; // each with a delete-after-send and an action deleting its mark
        std::set<std::string> hold, fail_write;
        int outcome;
        std::vector<std::string> kept; // files (and their marks) still there afterwards
    } cases[] = {
        {.name = "carried and sent", .files = {"a1", "a2", "a3"}, .hold = {"a1"}, .fail_write = {},
         .outcome = OUTCOME_ALL_SENT, .kept = {}},
        {.name = "the carrier fails", .files = {"b1", "b2", "b3"}, .hold = {"b1"}, .fail_write = {"b2"},
         .outcome = OUTCOME_SOME_FAILED, .kept = {"b1", "b2"}},
        {.name = "two held, carrier fails", .files = {"c1", "c2", "c3"}, .hold = {"c1", "c2"}, .fail_write = {"c3"},
         .outcome = OUTCOME_ALL_FAILED, .kept = {"c1", "c2", "c3"}},
        {.name = "nothing after the held file", .files = {"d1", "d2"}, .hold = {"d2"}, .fail_write = {},
         .outcome = OUTCOME_SOME_FAILED, .kept = {"d2"}},
    };
    uint16_t number = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtnAddress a{0, 2, 5020, number++, 0};
        QueueEntry* e = nullptr;
        for (const std::string& f : c.files) {
            e = queue_files(&a, make_file(f).c_str(), nullptr, QC_ADDRESS | QC_DELETE);
            // Two traces for each file: the file itself, removed by its delete after sending, and
            // a mark removed by its action. Both must go or both must stay, as a file kept without
            // its action would lose that action at the next send.
            queue_add_action_record(e, QACTION_DELETE, make_file(f + ".mark").c_str());
        }
        e->node->set_send_mark(true);
        sink.hold = c.hold;
        sink.fail_write = c.fail_write;
        EXPECT_EQ(send_pass(&a), c.outcome);
        for (const std::string& f : c.files) {
            bool kept = std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end();
            EXPECT_EQ(exists(home + "/" + f), kept) << f;
            EXPECT_EQ(exists(home + "/" + f + ".mark"), kept) << f;
        }
        // The entry is done exactly when no file was kept; one waiting file is enough to keep it
        // open.
        EXPECT_EQ((e->flags & QE_DONE) != 0, c.kept.empty());
        if (c.kept.empty()) continue;
        // The next pass sends what was kept.
        sink.hold.clear();
        sink.fail_write.clear();
        EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT);
        for (const std::string& f : c.files)
            EXPECT_FALSE(exists(home + "/" + f)) << f;
    }
}

// A held file goes in the first mail of a split file that carries it: a later part of that file
// failing leaves the held one sent (its actions run), not queued to go a second time.
TEST_F(Sending, HeldFileCarriedByTheFirstPartOfASplitFile) {
    NodeRecord& gamma = g_nodes.nodes[2];
    // Nothing is written back from this local settings object, yet the limit takes effect in the
    // send below, so its setters must reach the node's own data. A plain copy here would leave the
    // file in one part.
    NodeMailSettings m = *gamma.send.mail_send();
    m.set_style(1);
    m.set_part_limit(30000);
    FtnAddress a = gamma.addresses[0];
    QueueEntry* e = queue_files(&a, make_file("note").c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    queue_add_action_record(e, QACTION_DELETE, make_file("note.mark").c_str());
    std::string big = make_file("big.bin", 100000);
    queue_files(&a, big.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    sink.hold = {"note"};
    // 100000 bytes with a limit of 30000 make parts 0 to 3, so this fails the third. The note went
    // with part 0, which had already gone by then; the later failure belongs to big.bin alone.
    sink.fail_write = {"big.bin.2"};
    EXPECT_EQ(send_pass(&a), OUTCOME_SOME_FAILED);
    EXPECT_FALSE(exists(home + "/note"));
    EXPECT_FALSE(exists(home + "/note.mark"));
    EXPECT_TRUE(exists(big));
    // The next pass has only the split file to send.
    sink.hold.clear();
    sink.fail_write.clear();
    // The sink still has the note from the first pass; without removing it, the check that it is
    // not sent twice would prove nothing.
    std::filesystem::remove(sink.dir + "note");
    EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT);
    EXPECT_FALSE(in_sink("note"));
    EXPECT_FALSE(exists(big));
}

// A file can change in either direction while it is read. If it shrinks, the recorded length can't
// be delivered and the file fails. If it grows, the recorded length goes out, but deleting the
// file would lose the bytes added, so it is kept.
TEST_F(Sending, FileChangedDuringTheSendIsNeitherDeletedNorLost) {
    // 30000 bytes are more than three blocks of SEND_BLOCK (9180), so much of the file is still to
    // come when the sink cuts it to 10 bytes at the first write.
    std::string a = make_file("shrinks.zip", 30000);
    queue_files(&alpha, a.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    sink.shrink = a;
    EXPECT_EQ(send_pass(&alpha), OUTCOME_ALL_FAILED);
    EXPECT_TRUE(exists(a));
    // Grown after the send began: sent as recorded, but not deleted, and sent again next time.
    std::string b = make_file("grows.zip", 20000);
    FtnAddress beta{0, 2, 5020, 2, 0};
    queue_files(&beta, b.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    // Appends four bytes to the source file at the first write and then clears the path, so that
    // later blocks do not make it grow further.
    struct Grow {
        static int write(const void*, size_t, void* arg) {
            std::string* p = static_cast<std::string*>(arg);
            if (!p->empty()) {
                FILE* f = fopen(p->c_str(), "ab");
                fputs("more", f);
                fclose(f);
                p->clear();
            }
            return 0;
        }
    };
    std::string grow = b;
    // Only write is given: the send has to manage with open, close and notice null, and takes a
    // missing open as leave to go on and a missing close as success.
    SendCallbacks cb{nullptr, Grow::write, nullptr, nullptr, &grow};
    QueueEntry* e = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS, &e, &beta), 1);
    EXPECT_EQ(queue_send_entry(e, nullptr, 0, &cb, nullptr), OUTCOME_ALL_SENT);
    queue_entry_done(e, OUTCOME_SOME_FAILED);
    EXPECT_TRUE(exists(b));
    // The delete after sending is still on the action list, so it has not been used up by this
    // send and a later one can carry it out.
    EXPECT_EQ(action_list_find(b.c_str(), USE_DELETE), 1);
}

// The queue's records hold 32 bits of a size: a (sparse) file of 4 GiB and more goes whole, once, and
// is deleted after sending rather than judged changed and sent again on every run.
TEST_F(Sending, FileOfFourGibAndMoreIsSentWholeOnce) {
    // Ten bytes above 4 GiB leaves just 10 in the low 32 bits. Code that trusted the 32-bit size
    // would send 10 bytes, or compare 10 with the real size and take the file as changed.
    const uint64_t big = (uint64_t(4) << 30) + 10;
    std::string a = home + "/big.zip";
    {
        int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way gives it its full length without writing the data,
        // which reads back as zeros and needs hardly any disk space where the file system supports
        // holes.
        ASSERT_EQ(ftruncate(fd, off_t(big)), 0);
        close(fd);
    }
    queue_files(&alpha, a.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    // Counts bytes and opens instead of storing them, so the sink does not need 4 GiB of disk. The
    // total is 64 bits wide, as a 32-bit one would wrap round to 10 and hide the very error looked
    // for.
    struct Count {
        uint64_t bytes = 0;
        int opens = 0;
        static int open(void*, QueueRecord*, void* arg) {
            static_cast<Count*>(arg)->opens++;
            return 0;
        }
        static int write(const void*, size_t n, void* arg) {
            static_cast<Count*>(arg)->bytes += n;
            return 0;
        }
    } count;
    SendCallbacks cb{Count::open, Count::write, nullptr, nullptr, &count};
    QueueEntry* e = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS, &e, &alpha), 1);
    int outcome = queue_send_entry(e, nullptr, 0, &cb, nullptr);
    queue_entry_done(e, outcome);
    EXPECT_EQ(outcome, OUTCOME_ALL_SENT);
    EXPECT_EQ(count.bytes, big);
    // One open together with the full byte count shows that the file went as a single part in a
    // single go, not as several sends that add up to the same total.
    EXPECT_EQ(count.opens, 1);
    EXPECT_FALSE(exists(a)) << "judged changed: kept for another send";
    e = nullptr;
    EXPECT_EQ(queue_next_entry(PICK_BY_ADDRESS, &e, &alpha), 0) << "nothing left to send";
}

// Another program's packet or bundle that was written to after our scan queued it goes out as it is
// now, but is kept for a later send rather than deleted or cut: what it got meanwhile may not be
// whole. Our own packets grow after queuing by design and go as usual.
TEST_F(Sending, ForeignFileWrittenToAfterQueuingIsSentButKept) {
    enum Change { NONE, APPEND, REWRITE_SAME_SIZE };
    struct Case {
        const char* name;
        // The flags tell a foreign file from one of our own: QC_TEMPORARY with QC_REFRESH makes it
        // ours, and its growth is then expected. The same four added bytes keep a foreign packet
        // of 100 bytes at 104, but let our own be deleted.
        uint32_t flags;
        Change change;
        bool kept;
        size_t size_after; // when kept
    };
    const Case cases[] = {
        {.name = "foreign untouched", .flags = QC_DELETE, .change = NONE, .kept = false, .size_after = 0},
        {.name = "foreign appended to", .flags = QC_DELETE, .change = APPEND, .kept = true, .size_after = 104},
        {.name = "foreign rewritten, same size", .flags = QC_DELETE, .change = REWRITE_SAME_SIZE, .kept = true,
         .size_after = 100},
        {.name = "foreign bundle to cut, appended to", .flags = QC_TRUNCATE, .change = APPEND, .kept = true,
         .size_after = 104},
        {.name = "our own packet grown", .flags = QC_DELETE | QC_TEMPORARY | QC_REFRESH, .change = APPEND,
         .kept = false, .size_after = 0},
    };
    uint16_t number = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtnAddress a{0, 2, 5020, number, 0};
        // The number moves on here, after the address has used it, so that the packet name and the
        // node number of a case agree.
        std::string p = make_file("out/" + std::to_string(number++) + ".pkt", 100);
        queue_files(&a, p.c_str(), nullptr, QC_ADDRESS | c.flags);
        queue_entry_get(&a, 0)->node->set_send_mark(true);
        if (c.change == APPEND) {
            FILE* f = fopen(p.c_str(), "ab");
            fputs("more", f);
            fclose(f);
        } else if (c.change == REWRITE_SAME_SIZE) {
            write_bytes(p, std::vector<uint8_t>(100, 'y'));
            // The size is still 100, so only the time can show the rewrite. A rewrite right after
            // queuing could fall within the same clock second, so the time is set a minute back;
            // an older time counts as a change just as a newer one would.
            struct timespec t[2] = {{.tv_sec = time(nullptr) - 60, .tv_nsec = 0}, {.tv_sec = time(nullptr) - 60, .tv_nsec = 0}};
            utimensat(AT_FDCWD, p.c_str(), t, 0);
        }
        EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT);
        std::string sent = sink.dir + std::filesystem::path(p).filename().string();
        // The sink gets the content as it is at the send in all cases, 104 bytes after an append,
        // whether or not the source is kept afterwards.
        EXPECT_EQ(read_bytes(sent).size(), c.change == APPEND ? 104u : 100u) << "sent as it is at the send";
        if (!c.kept) {
            if (c.flags & QC_TRUNCATE)
                EXPECT_EQ(std::filesystem::file_size(p), 0u);
            else
                EXPECT_FALSE(exists(p));
            continue;
        }
        ASSERT_TRUE(exists(p));
        EXPECT_EQ(std::filesystem::file_size(p), c.size_after);
    }
    EXPECT_NE(log_text().find("changed since it was queued; it is kept"), std::string::npos);
}

TEST_F(Sending, SplitsForMailNodes) {
    struct Case {
        uint32_t size, limit, parts, part_length;
    };
    // A limit of 50 for 3000000 bytes would need 60000 parts, so it is doubled once to 100, which
    // gives exactly the permitted 30000. One byte more needs 30001 parts at 100, so it is doubled
    // again to 200, giving 15001 with a last part of one byte. A limit of 0 means no splitting.
    const Case cases[] = {
        {.size = 100000, .limit = 30000, .parts = 4, .part_length = 30000},
        {.size = 100000, .limit = 0, .parts = 1, .part_length = 100000},
        {.size = 100000, .limit = 100000, .parts = 1, .part_length = 100000},
        {.size = 3000000, .limit = 50, .parts = 30000, .part_length = 100},
        {.size = 3000001, .limit = 50, .parts = 15001, .part_length = 200},
    };
    for (const Case& k : cases) {
        // The length goes in as the node's limit and comes back as the length really used, so it
        // must be set afresh for each case.
        uint32_t length = k.limit;
        EXPECT_EQ(queue_split_parts(k.size, &length), k.parts) << k.size << "/" << k.limit;
        EXPECT_EQ(length, k.part_length) << k.size << "/" << k.limit;
    }
    // 100000 bytes to an e-mail node with a part length of 30000: four parts, the last of 10000.
    NodeRecord& gamma = g_nodes.nodes[2];
    NodeMailSettings m = *gamma.send.mail_send();
    m.set_style(1);
    m.set_part_limit(30000);
    std::string p = make_file("big.bin", 100000);
    FtnAddress a = gamma.addresses[0];
    queue_files(&a, p.c_str(), nullptr, QC_ADDRESS);
    EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT);
    // The last part has only the remainder, 100000 - 3 * 30000 = 10000. The sum of the received
    // parts is checked as well, since right lengths at the open do not show that all bytes were
    // written.
    EXPECT_EQ(sink.part_lengths, (std::vector<uint32_t>{30000, 30000, 30000, 10000}));
    size_t total = 0;
    for (int i = 0; i < 4; i++)
        total += read_bytes(sink.dir + "big.bin." + std::to_string(i)).size();
    EXPECT_EQ(total, 100000u);
}

// The finished send leaves an .rq file that holds the data as they went out. Each round changes
// the record at its head by hand, inserts an entry with the same id and sends that: the data then
// come from the copy, not from doc.zip.
TEST_F(Sending, ResendFromTheReceiptCopyAndItsLimit) {
    // A receipt-tracking node: the first send builds the .rq with the data as sent.
    NodeRecord& alpha_node = g_nodes.nodes[0];
    alpha_node.set_tracks_receipts(true);
    alpha_node.set_receipt_hours(1);
    std::string p = make_file("doc.zip", 20000);
    queue_files(&alpha, p.c_str(), nullptr, QC_ADDRESS);
    ASSERT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
    QueueEntry* e = last;
    std::string rq = queue_file_name(e->id, "rq");
    ASSERT_TRUE(exists(rq));
    std::vector<uint8_t> sent = read_bytes(sink.dir + "doc.zip");
    ASSERT_EQ(sent.size(), 20000u);

    // The resend: an entry without .tq reads the copy; the limit gives it up when sent too often.
    g_config.set_resend_limit(1);
    struct Case {
        uint8_t sends;
        bool resent;
    };
    // Both rounds work on the same .rq with a resend limit of 1. A count of 1 is still within it:
    // the file goes and the count becomes 2. A count of 3 is over it: nothing is sent, the count
    // stays 3 and the record is closed.
    for (Case k : {Case{1, true}, Case{3, false}}) {
        QueueRecord* chain = queue_chain_load(rq.c_str());
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->type(), QREC_SENT_FILE);
        // The resend flag asks for the file again, and the closed flag has to be cleared, as it
        // marks a record that has been given up or finished.
        chain->set_file_flags((chain->file_flags() | QF_RESEND) & ~QF_CLOSED);
        chain->set_u8(SentFileBody::sends_at, k.sends);
        BufferedFile* f = file_open(rq.c_str(), "+bCs");
        ASSERT_EQ(queue_record_rewrite(chain, f), 1);
        file_close(f);
        queue_chain_free(chain);
        // The id is what ties the new entry to the existing .rq. The first send finished its
        // entry, so there is no .tq that could supply files and the copy is the only source.
        QueueEntry t;
        t.node = &alpha_node;
        t.flags = QE_CONFIGURED;
        t.id = e->id;
        QueueEntry* r = queue_entry_insert(&t);
        std::filesystem::remove(sink.dir + "doc.zip");
        QueueEntry* c = nullptr;
        // The assignment gives back c itself, so its address can be passed at once. PICK_AT_CURSOR
        // takes the entry the cursor stands on, where the other picks search, and needs no key.
        ASSERT_EQ(queue_next_entry(PICK_AT_CURSOR, &(c = r), nullptr), 1);
        SendCallbacks cb = sink.callbacks();
        int outcome = queue_send_entry(c, nullptr, 0, &cb, nullptr);
        EXPECT_EQ(in_sink("doc.zip"), k.resent) << int(k.sends);
        if (k.resent) {
            EXPECT_EQ(read_bytes(sink.dir + "doc.zip"), sent);
        }
        EXPECT_EQ(outcome, k.resent ? OUTCOME_ALL_SENT : OUTCOME_NOTHING);
        if (!k.resent) {
            // A file given up is counted as confirmed in the index, so that the entry does not go
            // on waiting for a receipt.
            EXPECT_EQ(c->index->confirmed(), 1u);
        }
        queue_entry_done(c, outcome);
        chain = queue_chain_load(rq.c_str());
        EXPECT_EQ(bool(chain->file_flags() & QF_CLOSED), !k.resent);
        EXPECT_EQ(chain->send_count(), k.resent ? k.sends + 1 : k.sends);
        queue_chain_free(chain);
    }
}

// A copy cut short can't be sent whole any more. The walk has to notice this before a transport is
// opened, return no file and close the record, or each later run would try the same broken copy
// again.
TEST_F(Sending, TornReceiptCopyIsGivenUpOnce) {
    NodeRecord& alpha_node = g_nodes.nodes[0];
    alpha_node.set_tracks_receipts(true);
    std::string p = make_file("torn.zip", 20000);
    queue_files(&alpha, p.c_str(), nullptr, QC_ADDRESS);
    ASSERT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
    QueueEntry* e = last;
    std::string rq = queue_file_name(e->id, "rq");
    // Cuts 5000 bytes off the end. The record at the head stays readable and still promises 20000
    // bytes, so only a comparison with what is really there shows the loss.
    std::filesystem::resize_file(rq, std::filesystem::file_size(rq) - 5000);
    QueueRecord* chain = queue_chain_load(rq.c_str());
    chain->set_file_flags(chain->file_flags() | QF_RESEND);
    BufferedFile* f = file_open(rq.c_str(), "+bCs");
    queue_record_rewrite(chain, f);
    file_close(f);
    queue_chain_free(chain);
    QueueEntry t;
    t.node = &alpha_node;
    t.flags = QE_CONFIGURED;
    t.id = e->id;
    QueueEntry* c = queue_entry_insert(&t);
    ASSERT_EQ(queue_next_entry(PICK_AT_CURSOR, &c, nullptr), 1);
    // The walk is called directly, as the decision falls there: null means that the torn file was
    // passed over and that nothing else follows it.
    EXPECT_EQ(queue_next_file(c, 0, nullptr), nullptr);
    queue_entry_done(c, OUTCOME_NOTHING);
    chain = queue_chain_load(rq.c_str());
    EXPECT_TRUE(chain->file_flags() & QF_CLOSED);
    queue_chain_free(chain);
}

// Hook answer that mail is to be held. It concerns packets and bundles, known by their names, and
// leaves other files alone.
int holding_mail() {
    return 1;
}

// Three reasons to pass a file over: the hold-mail hook, the file's own held flag and the caller's
// patterns. Files passed over do not count in the outcome, which is why all sent is expected
// although some stay queued.
TEST_F(Sending, HoldsAndPatterns) {
    std::string pkt = make_file("0000abcd.pkt"), bundle = make_file("00010002.mo0"), other = make_file("doc.txt");
    for (const std::string& p : {pkt, bundle, other})
        queue_files(&alpha, p.c_str(), nullptr, QC_ADDRESS);
    std::string held = make_file("held.txt");
    queue_files(&alpha, held.c_str(), nullptr, QC_ADDRESS | QC_HELD);
    QueueHooks h{};
    h.holds_mail = holding_mail;
    queue_set_hooks(&h);
    EXPECT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
    EXPECT_TRUE(in_sink("doc.txt"));
    EXPECT_FALSE(in_sink("0000abcd.pkt"));
    EXPECT_FALSE(in_sink("00010002.mo0"));
    EXPECT_FALSE(in_sink("held.txt"));
    // Patterns: only the names that match.
    queue_set_hooks(nullptr);
    FtnAddress beta{0, 2, 5020, 2, 0};
    for (const std::string& p : {pkt, other})
        queue_files(&beta, p.c_str(), nullptr, QC_ADDRESS);
    std::filesystem::remove_all(sink.dir);
    std::filesystem::create_directories(sink.dir);
    // The list ends with a null pointer. The exclude list beside it is null altogether, which
    // means that nothing is excluded.
    const char* include[] = {"*.pkt", nullptr};
    SendPatterns pat{include, nullptr};
    QueueEntry* e = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS, &e, &beta), 1);
    SendCallbacks cb = sink.callbacks();
    EXPECT_EQ(queue_send_entry(e, nullptr, 0, &cb, &pat), OUTCOME_ALL_SENT);
    queue_entry_done(e, OUTCOME_ALL_SENT);
    EXPECT_TRUE(in_sink("0000abcd.pkt"));
    EXPECT_FALSE(in_sink("doc.txt"));
}

// Hook answer that this is a send-at-once run: only files queued with QC_AT_ONCE go, the rest wait
// for an ordinary run.
int running_at_once() {
    return 1;
}

// A file our own call passes over stays queued in its entry for the send that takes it (the node's
// call, which ignores holds; an ordinary run after a send-at-once run); what went stays sent.
TEST_F(Sending, FilesLeftByAHoldWaitForTheSendThatTakesThem) {
    struct Case {
        const char* name;
        uint32_t left_flags;        // queue flags of the file left
        int (*holds_mail)();        // the event's hold-mail byte
        int (*at_once_run)();       // the first send is a send-at-once run
        bool receipts;              // the node keeps a receipt copy
        int later_walk;             // the walk mode of the send that takes it
    };
    const Case cases[] = {
        {.name = "held flag", .left_flags = QC_HELD, .holds_mail = nullptr, .at_once_run = nullptr,
         .receipts = false, .later_walk = WALK_IGNORE_HOLDS},
        {.name = "held flag, receipt copy", .left_flags = QC_HELD, .holds_mail = nullptr, .at_once_run = nullptr,
         .receipts = true, .later_walk = WALK_IGNORE_HOLDS},
        {.name = "event holds mail", .left_flags = 0, .holds_mail = holding_mail, .at_once_run = nullptr,
         .receipts = false, .later_walk = WALK_IGNORE_HOLDS},
        {.name = "send-at-once run", .left_flags = 0, .holds_mail = nullptr, .at_once_run = running_at_once,
         .receipts = false, .later_walk = 0},
    };
    uint16_t number = 40;
    // Entries point into the node table: it must not move while nodes are added.
    g_nodes.nodes.reserve(g_nodes.nodes.size() + std::size(cases));
    for (const Case& k : cases) {
        FtnAddress a{0, 2, 5020, number++, 0};
        // The node goes into the table before anything is queued for its address, so that the
        // entry refers to this record and sees its receipt setting.
        g_nodes.nodes.push_back(queue_test_node("Delta", a.node, NODE_KIND_BINKP, 0x2000u + a.node));
        NodeRecord& node = g_nodes.nodes.back();
        node.set_send_mark(true);
        node.set_tracks_receipts(k.receipts);
        node.set_receipt_hours(1);
        std::string tag = std::to_string(a.node);
        std::string sent = make_file("sent" + tag + ".txt", 300), left = make_file("left" + tag + ".pkt", 200);
        std::string mark_sent = make_file("mark-sent" + tag), mark_left = make_file("mark-left" + tag);
        // The at-once flag matters only in the last case, where it lets this file through while
        // the other, queued without it, is left. In the other cases the hold decides.
        QueueEntry* e = queue_files(&a, sent.c_str(), nullptr, QC_ADDRESS | QC_AT_ONCE);
        queue_add_action_record(e, QACTION_DELETE, mark_sent.c_str());
        // Both files must share one entry; with two entries the test could not show that an entry
        // stays open for a file left in it.
        ASSERT_EQ(queue_files(&a, left.c_str(), nullptr, QC_ADDRESS | k.left_flags), e) << k.name;
        queue_add_action_record(e, QACTION_DELETE, mark_left.c_str());
        std::filesystem::remove_all(sink.dir);
        std::filesystem::create_directories(sink.dir);

        QueueHooks h{};
        h.holds_mail = k.holds_mail;
        h.send_at_once_run = k.at_once_run;
        queue_set_hooks(&h);
        EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT) << k.name;
        ASSERT_EQ(last, e) << k.name;
        EXPECT_TRUE(in_sink(path_base_name(sent.c_str()))) << k.name;
        EXPECT_FALSE(exists(mark_sent)) << k.name;
        EXPECT_FALSE(in_sink(path_base_name(left.c_str()))) << k.name;
        EXPECT_TRUE(exists(mark_left)) << k.name;
        // All files tried went, so the outcome alone would look finished. The entry must also take
        // into account the file passed over, and so keeps both its open state and its .tq.
        EXPECT_FALSE(e->flags & QE_DONE) << k.name;
        EXPECT_TRUE(exists(queue_file_name(e->id, "tq"))) << k.name;

        // The send that takes it finds the same entry and sends only the file left.
        queue_set_hooks(nullptr);
        std::filesystem::remove(sink.dir + path_base_name(sent.c_str()));
        QueueEntry* c = nullptr;
        ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &c, &a), 1) << k.name;
        EXPECT_EQ(c, e) << k.name;
        SendCallbacks cb = sink.callbacks();
        int outcome = OUTCOME_NOTHING;
        // The driver written out by hand, as the walk mode has to be chosen: fetch a file, send
        // it, combine its result, mark it. Marking comes before the next fetch, so that the walk
        // has settled one file and its actions before it moves on. The entry is ended only after
        // the walk gives null.
        while (QueueRecord* item = queue_next_file(c, k.later_walk, nullptr)) {
            int result = queue_send_file(item, c, nullptr, 0, &cb);
            outcome = queue_combine_outcome(outcome, result);
            queue_mark_file(item, c, result);
        }
        queue_entry_done(c, outcome);
        EXPECT_EQ(outcome, OUTCOME_ALL_SENT) << k.name;
        EXPECT_TRUE(in_sink(path_base_name(left.c_str()))) << k.name;
        EXPECT_FALSE(in_sink(path_base_name(sent.c_str()))) << k.name;
        EXPECT_FALSE(exists(mark_left)) << k.name;
        EXPECT_TRUE(e->flags & QE_DONE) << k.name;
        EXPECT_FALSE(exists(queue_file_name(e->id, "tq"))) << k.name;
        if (k.receipts) {
            // The copy made by the first send went on: each file in it once, and the receipt wait begun.
            std::vector<std::string> names;
            QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "rq").c_str());
            for (QueueRecord* r = chain; r; r = r->next)
                if (r->type() == QREC_SENT_FILE) names.push_back(r->send_name ? r->send_name : "");
            queue_chain_free(chain);
            // The first send already put its file into the copy and the second adds to it.
            // Starting the copy anew would lose the first name, and walking the whole entry again
            // would list it twice.
            EXPECT_EQ(names, (std::vector<std::string>{std::string(path_base_name(sent.c_str())), std::string(path_base_name(left.c_str()))}));
            EXPECT_TRUE(e->index->flags() & QI_WAITING);
        }
    }
}

// Each line of a flow file is marked "~" once its file went: a held line wherever it stands keeps
// only its own mark and delete back, the files after it are marked and deleted at once, and the later
// send of the held file does its own actions and none of the others again.
TEST_F(Sending, AHeldFileKeepsBackOnlyItsOwnAfterSendActions) {
    struct Case {
        const char* name;
        size_t held; // which of the three lines is held
    };
    const Case cases[] = {
        {.name = "held first", .held = 0},
        {.name = "held in the middle", .held = 1},
        {.name = "held last", .held = 2},
    };
    uint16_t number = 60;
    g_nodes.nodes.reserve(g_nodes.nodes.size() + std::size(cases));
    for (const Case& k : cases) {
        FtnAddress a{0, 2, 5020, number++, 0};
        g_nodes.nodes.push_back(queue_test_node("Echo", a.node, NODE_KIND_BINKP, 0x2000u + a.node));
        g_nodes.nodes.back().set_send_mark(true);
        std::string tag = std::to_string(a.node);
        std::vector<std::string> files, marks;
        std::string flow_text;
        for (int i = 0; i < 3; i++) {
            files.push_back(make_file("f" + tag + "-" + std::to_string(i) + ".txt"));
            marks.push_back(make_file("m" + tag + "-" + std::to_string(i)));
            flow_text += files.back() + "\n";
        }
        std::string flow = home + "/" + tag + ".flo";
        write_bytes(flow, std::vector<uint8_t>(flow_text.begin(), flow_text.end()));
        QueueEntry* e = nullptr;
        uint32_t offset = 0;
        for (size_t i = 0; i < 3; i++) {
            // The first file is queued by address and creates the entry, the next ones name that
            // entry directly. The flag tells queue_files which of the two the pointer is, so the
            // choice here and the one in the call must agree.
            uint32_t flags = (e ? QC_ENTRY : QC_ADDRESS) | (i == k.held ? uint32_t(QC_HELD) : 0u);
            // The cast gives both arms of the conditional a common type, as pointers to an entry
            // and to an address do not convert to each other.
            QueueEntry* got = queue_files(e ? static_cast<const void*>(e) : &a, files[i].c_str(), nullptr, flags);
            ASSERT_NE(got, nullptr) << k.name;
            e = got;
            // The action carries the start of the line and its text. All three paths have the same
            // length L, so the lines begin at 0, L + 1 and 2L + 2, the extra one being the
            // newline.
            queue_add_action_record(e, QACTION_MARK_SENT, flow.c_str(), offset, files[i].data(),
                                    uint32_t(files[i].size()));
            queue_add_action_record(e, QACTION_DELETE, marks[i].c_str());
            offset += uint32_t(files[i].size() + 1);
        }
        // Reads the flow file afresh at each call and gives one value for each line, true when its
        // first byte is "~". The newline at the end starts no fourth line, as no byte follows it.
        auto marked = [&] {
            std::vector<uint8_t> b = read_bytes(flow);
            std::vector<bool> m;
            bool line_start = true;
            for (uint8_t c : b) {
                if (line_start) m.push_back(c == '~');
                line_start = c == '\n';
            }
            return m;
        };
        std::vector<bool> all_but_held = {true, true, true};
        all_but_held[k.held] = false;

        EXPECT_EQ(send_pass(&a), OUTCOME_ALL_SENT) << k.name;
        EXPECT_FALSE(e->flags & QE_DONE) << k.name; // the held file waits for the node's call
        EXPECT_EQ(marked(), all_but_held) << k.name;
        // Only the mark of the held file may still be there. If the actions after it had waited as
        // well, the marks of later lines would also be left when the first or middle line is held.
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(exists(marks[i]), i == k.held) << k.name << " mark " << i;

        // The node's call takes the held file; the marks deleted before are back, and stay.
        for (size_t i = 0; i < 3; i++)
            if (i != k.held) make_file(path_base_name(marks[i].c_str()));
        std::filesystem::remove_all(sink.dir);
        std::filesystem::create_directories(sink.dir);
        QueueEntry* c = nullptr;
        ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &c, &a), 1) << k.name;
        ASSERT_EQ(c, e) << k.name;
        SendCallbacks cb = sink.callbacks();
        int outcome = OUTCOME_NOTHING;
        while (QueueRecord* item = queue_next_file(c, WALK_IGNORE_HOLDS, nullptr)) {
            int result = queue_send_file(item, c, nullptr, 0, &cb);
            outcome = queue_combine_outcome(outcome, result);
            queue_mark_file(item, c, result);
        }
        queue_entry_done(c, outcome);
        EXPECT_EQ(outcome, OUTCOME_ALL_SENT) << k.name;
        // The sink was emptied before this send, so the name found here can only come from it, and
        // it must be the held file.
        EXPECT_EQ(std::filesystem::directory_iterator(sink.dir)->path().filename().string(),
                  path_base_name(files[k.held].c_str()))
            << k.name;
        EXPECT_EQ(marked(), (std::vector<bool>{true, true, true})) << k.name;
        // The marks put back for the other two files must survive: if one were gone, its delete
        // would have been run a second time.
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(exists(marks[i]), i != k.held) << k.name << " mark " << i;
    }
}

// A pass that sends nothing must change nothing: the entry is not done, its .tq stays, and no
// receipt copy or receipt wait begins even though the node tracks receipts.
TEST_F(Sending, OnlyHeldFilesLeaveTheEntryAsItWas) {
    NodeRecord& alpha_node = g_nodes.nodes[0];
    alpha_node.set_tracks_receipts(true);
    std::string held = make_file("held.pkt", 100);
    QueueEntry* e = queue_files(&alpha, held.c_str(), nullptr, QC_ADDRESS | QC_HELD);
    EXPECT_EQ(send_pass(&alpha), OUTCOME_NOTHING);
    EXPECT_FALSE(e->flags & QE_DONE);
    EXPECT_TRUE(exists(queue_file_name(e->id, "tq")));
    EXPECT_FALSE(exists(queue_file_name(e->id, "rq"))); // no copy of nothing
    EXPECT_FALSE(e->index->flags() & QI_WAITING);
    // An ordinary send picks it again and again passes the held file over; no entry is ever made of it.
    EXPECT_EQ(send_pass(&alpha), OUTCOME_NOTHING);
    EXPECT_EQ(last, e);
    QueueEntry* c = nullptr;
    // The cursor starts on the entry itself, so the search goes on after it. Finding none shows
    // that passing the file over did not add a second entry for the same address.
    EXPECT_EQ(queue_next_entry(PICK_BY_ADDRESS | PICK_IGNORE_MARKS, &(c = e), &alpha), 0);
}

TEST_F(Sending, BundleAndPacketNames) {
    NodeRecord n;
    FtnAddress own{0, 2, 5020, 100, 0}, dest{0, 2, 5020, 1, 0};
    struct Case {
        int weekday, counter_before;
        std::string name;
        int counter_after;
    };
    // The first eight digits are own minus destination in hex, net before node: 5020 - 5020 = 0
    // and 100 - 1 = 99, or 63 hex. The last character is the counter in base 36, so 9 is followed
    // by A for 10, and Z for 35 wraps the counter to 0.
    const Case cases[] = {
        {.weekday = 1, .counter_before = 9, .name = "00000063.MO9", .counter_after = 10},
        {.weekday = 1, .counter_before = 10, .name = "00000063.MOA", .counter_after = 11},
        {.weekday = 1, .counter_before = 35, .name = "00000063.MOZ", .counter_after = 0},
        {.weekday = 1, .counter_before = 0, .name = "00000063.MO0", .counter_after = 1},
        // A new day starts again at 0 with its own letters.
        {.weekday = 2, .counter_before = 7, .name = "00000063.TU0", .counter_after = 1},
    };
    for (const Case& k : cases) {
        // The stored day is Monday for all cases. Those asked for on day 1 go on from the given
        // counter, while the one for day 2 drops its 7 and starts at 0.
        n.set_bundle_weekday(1);
        n.set_bundle_counter(unsigned(k.counter_before));
        EXPECT_EQ(queue_bundle_name(&own, &dest, &n, k.weekday), k.name);
        EXPECT_EQ(int(n.bundle_counter()), k.counter_after);
        // The changed counter must also flag the node's record as changed.
        EXPECT_TRUE(n.slot_changed());
    }
    FtnAddress below{0, 2, 5021, 101, 0};
    // Both differences are -1 here, and each is cut to 16 bits, which gives FFFF twice. The day
    // also differs from the one stored by the last case, so the counter starts at 0 again.
    EXPECT_EQ(queue_bundle_name(&own, &below, &n, 3), "FFFFFFFF.WE0");
    // Packets are named at send time, once: the next send names the file afresh.
    std::string pkt = make_file("out.tmp");
    QueueEntry* e = queue_files(&alpha, pkt.c_str(), nullptr, QC_ADDRESS | QC_PACKET);
    ASSERT_NE(e, nullptr);
    QueueEntry* c = nullptr;
    ASSERT_EQ(queue_next_entry(PICK_BY_ADDRESS, &c, &alpha), 1);
    QueueRecord* item = queue_next_file(c, 0, nullptr);
    ASSERT_NE(item, nullptr);
    std::string name = item->send_name;
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(8), ".pkt");
    // The generated name is on the sent-file record returned by the walk; the queued record behind
    // it still has none.
    EXPECT_EQ(c->walk_file->send_name, nullptr);
    queue_mark_file(item, c, SEND_FAILED);
    queue_entry_done(c, OUTCOME_ALL_FAILED);
}

} // namespace

namespace {

// Refuses each entry offered, as a mailer that is already busy with the node would.
int refuse_all(QueueEntry*) {
    return 0;
}

// The receipt copy holds the bytes after enciphering, so a resend must pass them on as they are. A
// second run through the cipher would give bytes the other side cannot read with one deciphering.
TEST_F(Sending, EncipheredOnceAlsoWhenResentFromTheCopy) {
    NodeRecord& n = g_nodes.nodes[0];
    ASSERT_EQ(node_set_passwords(&n, 1, "", "session key", "", ""), 1);
    n.set_tracks_receipts(true);
    std::string p = make_file("secret.bin", 25000);
    std::vector<uint8_t> plain = read_bytes(p);
    queue_files(&alpha, p.c_str(), nullptr, QC_ADDRESS);
    ASSERT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
    std::vector<uint8_t> expected = plain;
    StreamCipher c{};
    ASSERT_EQ(cipher_init(&c, CIPHER_BLOWFISH_CFB64, "session key"), 1);
    // Enciphers the whole file in one call, while the send works in blocks. Blowfish works on 8
    // bytes at a time and SEND_BLOCK is 9180 = 1147 * 8 + 4, so the two agree only if the cipher's
    // state and its place within the 8 bytes carry over from block to block.
    cipher_encrypt(&c, expected.data(), expected.size());
    cipher_free(&c);
    EXPECT_EQ(read_bytes(sink.dir + "secret.bin"), expected);

    std::string rq = queue_file_name(last->id, "rq");
    QueueRecord* chain = queue_chain_load(rq.c_str());
    ASSERT_NE(chain, nullptr);
    chain->set_file_flags(chain->file_flags() | QF_RESEND);
    BufferedFile* f = file_open(rq.c_str(), "+bCs");
    queue_record_rewrite(chain, f);
    file_close(f);
    queue_chain_free(chain);
    QueueEntry t;
    t.node = &n;
    t.flags = QE_CONFIGURED;
    t.id = last->id;
    QueueEntry* e = queue_entry_insert(&t);
    std::filesystem::remove(sink.dir + "secret.bin");
    ASSERT_EQ(queue_next_entry(PICK_AT_CURSOR, &e, nullptr), 1);
    SendCallbacks cb = sink.callbacks();
    EXPECT_EQ(queue_send_entry(e, nullptr, 0, &cb, nullptr), OUTCOME_ALL_SENT);
    queue_entry_done(e, OUTCOME_ALL_SENT);
    EXPECT_EQ(read_bytes(sink.dir + "secret.bin"), expected);
}

// A refusal by the hook makes the pick return nothing and is logged, but must not use up the
// entry: the same address is sent in full once the hook is gone.
TEST_F(Sending, RefusedByTheOtherMailerIsLeftForLater) {
    queue_files(&alpha, make_file("x.zip").c_str(), nullptr, QC_ADDRESS);
    QueueHooks h{};
    h.accept_entry = refuse_all;
    queue_set_hooks(&h);
    QueueEntry* e = nullptr;
    EXPECT_EQ(queue_next_entry(PICK_BY_ADDRESS, &e, &alpha), 0);
    EXPECT_NE(log_text().find("2:5020/1 is busy with the other mailer"), std::string::npos);
    queue_set_hooks(nullptr);
    // Not taken: the next pick gets it.
    EXPECT_EQ(send_pass(&alpha), OUTCOME_ALL_SENT);
}

} // namespace

namespace {

// The same file queued for three mail nodes ends up in one entry flagged QE_MULTI. It goes through
// the transport once, and the log then names the first destination as sent and the others as also
// reached.
TEST_F(Sending, MultiDestinationEntryIsSentOnceForAll) {
    g_nodes.nodes.clear();
    // All nodes are added before the first file is queued. Entries point into this table, and a
    // push that makes it grow would move the nodes under them.
    for (uint16_t i = 1; i <= 3; i++) {
        NodeRecord n = queue_test_node("Mail", uint16_t(10 + i), NODE_KIND_MAIL, 0x2000 + i);
        n.set_send_mark(true);
        g_nodes.nodes.push_back(n);
    }
    std::string p = make_file("all.zip", 5000);
    for (uint16_t i = 1; i <= 3; i++) {
        FtnAddress a{0, 2, 5020, uint16_t(10 + i), 0};
        queue_files(&a, p.c_str(), nullptr, QC_ADDRESS | QC_DELETE);
    }
    QueueEntry* m = nullptr;
    // The merged entry is looked up by its flag, as the pointers returned while queuing need not
    // be the entry that the files ended in.
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        if (e->flags & QE_MULTI) m = e;
    ASSERT_NE(m, nullptr);
    QueueEntry* c = m;
    ASSERT_EQ(queue_next_entry(PICK_AT_CURSOR, &c, nullptr), 1);
    ASSERT_EQ(c, m);
    SendCallbacks cb = sink.callbacks();
    EXPECT_EQ(queue_send_entry(c, nullptr, 0, &cb, nullptr), OUTCOME_ALL_SENT);
    queue_entry_done(c, OUTCOME_ALL_SENT);
    EXPECT_EQ(read_bytes(sink.dir + "all.zip").size(), 5000u);
    EXPECT_FALSE(exists(p)); // the one use count: deleted once sent
    std::string log = log_text();
    EXPECT_NE(log.find("Sent to 2:5020/11: all.zip"), std::string::npos) << log;
    EXPECT_NE(log.find("Also to 2:5020/12: all.zip"), std::string::npos);
    EXPECT_NE(log.find("Also to 2:5020/13: all.zip"), std::string::npos);
}

} // namespace
