// The queue screen's copies of the file queue: entries not busy, their counts, and an entry's files.
#include "control/queue_view.h"

#include "mailer/queue/queue_test_util.h"

namespace {

struct QueueView : QueueHome {};

TEST_F(QueueView, EntriesAndTheirFilesAreCopied) {
    // The addresses differ in one number only, 1 against 2, which is enough to give two separate
    // entries.
    FtnAddress alpha{0, 2, 5020, 1, 0}, beta{0, 2, 5020, 2, 0};
    QueueEntry* a = queue_entry_get(&alpha, 0);
    QueueEntry* b = queue_entry_get(&beta, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> packet =
        queue_body_file_to_send(QF_MAIL_PACKET | QF_DELETE, 0, 0, 0, 5, "/out/a.pkt", nullptr);
    std::vector<uint8_t> text = queue_body_file_to_send(QF_HELD, 0, 0, 0, 7, "/files/readme.txt", nullptr);
    ASSERT_EQ(queue_tq_append(a, QREC_FILE_TO_SEND, packet.data(), packet.size()), 1);
    ASSERT_EQ(queue_tq_append(a, QREC_FILE_TO_SEND, text.data(), text.size()), 1);
    // The view reads an entry's chain back from its file when no index record has it loaded, so
    // the appends are finished first.
    queue_entry_close_tq(a);

    std::vector<QueueScreenEntry> entries;
    queue_view_entries(&entries);
    ASSERT_EQ(entries.size(), 2u);
    // List order is not assumed: one entry is matched by id, and with exactly two the other must
    // be b.
    const QueueScreenEntry* ea = entries[0].id == a->id ? &entries[0] : &entries[1];
    const QueueScreenEntry* eb = ea == &entries[0] ? &entries[1] : &entries[0];
    EXPECT_EQ(ea->node, a->node);
    EXPECT_TRUE(ea->flags & QE_HAS_TQ);
    // Both appended records are of the counted type, and the held one counts too because flags are
    // not looked at.
    EXPECT_EQ(ea->counts[0], 2) << "files to send in a copy of its chain";
    EXPECT_EQ(ea->counts[1], 0);
    EXPECT_EQ(eb->counts[0], 0);

    std::vector<QueueScreenFile> files;
    ASSERT_EQ(queue_view_files(a->id, &files), 1);
    ASSERT_EQ(files.size(), 2u);
    // Files come out in chain order, so the packet appended first is files[0].
    EXPECT_EQ(files[0].type, QREC_FILE_TO_SEND);
    EXPECT_EQ(files[0].text, "/out/a.pkt");
    EXPECT_EQ(files[0].flags, uint32_t(QF_MAIL_PACKET | QF_DELETE));
    EXPECT_EQ(files[1].text, "/files/readme.txt");

    // An entry that became busy is neither listed nor opened.
    queue_lock();
    // Set under the lock the view reads flags under, and released before the view takes that lock
    // itself.
    a->flags |= QE_BUSY;
    queue_unlock();
    queue_view_entries(&entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, b->id);
    EXPECT_EQ(queue_view_files(a->id, &files), 0);
    EXPECT_EQ(queue_view_files(0xFFFFFFF0u, &files), 0) << "gone";
    queue_lock();
    a->flags &= uint16_t(~QE_BUSY);
    queue_unlock();
}

} // namespace
