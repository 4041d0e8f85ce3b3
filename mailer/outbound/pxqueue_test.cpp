// The WinServer queue files: fixtures typed from the record tables, the in-use mark of the accept hook
// and its clean-up, the done mark after sending, a reused record left alone, the lock of byte 0 held
// by another process, and bounded fuzz runs.
#include "mailer/outbound/pxqueue.h"

#include "core/file/file.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/send.h"

#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Checks the queue-file code against byte images built from literal offsets instead of PxRecord,
// so that a wrong offset there can't hide in the fixtures. PxHome adds the semaphore and file
// directories to QueueHome, finds entries by node number and applies an entry's after-send actions
// without a mailer session. A typical test writes the queue files, scans, accepts the entry,
// applies the actions and cleans the list, comparing the file's bytes between the steps.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Low byte first: 0x4800 is stored as 00 48 00 00.
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A PxMailRecord typed at its offsets: name 5, address 17, flags 29, marker 131.
std::vector<uint8_t> mail_record(const std::string& name, uint16_t node, uint32_t flags, uint16_t marker = 0x1234) {
    std::vector<uint8_t> r(133, 0);
    // A name of 12 characters such as "0000ffff.mo0" fills the field and leaves no terminating
    // zero, which mail_name has to cope with.
    memcpy(r.data() + 5, name.data(), std::min<size_t>(name.size(), 12));
    put16(r, 17, 2);
    put16(r, 19, 5020);
    put16(r, 21, node);
    put32(r, 29, flags);
    put16(r, 131, marker);
    return r;
}
// A PxAttachRecord typed at its offsets: address 4, flags 12, paths 24, task 280, tag 282, marker 378.
std::vector<uint8_t> attach_record(const std::string& paths, uint16_t node, uint32_t flags, const std::string& tag, uint16_t task = 0) {
    std::vector<uint8_t> r(380, 0);
    put16(r, 4, 2);
    put16(r, 6, 5020);
    put16(r, 8, node);
    put32(r, 12, flags);
    // The length has one byte and the copy below has no bound, so callers must keep paths within
    // 255 bytes.
    r[24] = uint8_t(paths.size());
    memcpy(r.data() + 25, paths.data(), paths.size());
    put16(r, 280, task);
    r[282] = uint8_t(tag.size());
    memcpy(r.data() + 283, tag.data(), tag.size());
    put16(r, 378, 0x1234);
    return r;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct PxHome : QueueHome {
    std::string sem, files;
    FtnAddress own{0, 2, 5020, 100, 0};
    // Chains loaded by records(). The pointers it returns lead into them, so they are freed only
    // in TearDown.
    std::vector<QueueRecord*> loaded;

    void SetUp() override {
        QueueHome::SetUp();
        sem = home + "/sem/";
        files = home + "/f/";
        std::filesystem::create_directories(sem);
        std::filesystem::create_directories(files);
        g_config.set_semaphore_dir(sem.c_str());
        g_config.set_second_mailer_dir(files.c_str());
        g_config.set_task_number(7);
        g_config.akas = {own};
        address_set_tables(g_config.akas, {}, {});
        // The wait is a global that outlives a test, and the lock test shortens it to 30.
        pxqueue_set_lock_wait(6000);
    }
    void TearDown() override {
        // The items are freed while the entries can still be walked, before QueueHome::TearDown
        // runs. Clearing mailer_list leaves no pointer to freed items.
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            pxqueue_list_free(e->mailer_list);
            e->mailer_list = nullptr;
        }
        for (QueueRecord* r : loaded) queue_chain_free(r);
        g_config.akas.clear();
        QueueHome::TearDown();
    }
    std::string file(const std::string& name) {
        std::string p = files + name;
        write_bytes(p, {'d', 'a', 't', 'a'});
        return p;
    }
    // Loads the entry's "tq" file afresh at each call, so it shows the state on disk at that
    // moment, without dead records.
    std::vector<QueueRecord*> records(QueueEntry* e) {
        std::vector<QueueRecord*> v;
        loaded.push_back(queue_chain_load(queue_file_name(e->id, "tq").c_str()));
        for (QueueRecord* r = loaded.back(); r; r = r->next)
            if (r->type() != QREC_DEAD) v.push_back(r);
        return v;
    }
    std::vector<QueueRecord*> files_of(QueueEntry* e) {
        std::vector<QueueRecord*> v;
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_FILE_TO_SEND) v.push_back(r);
        return v;
    }
    // Plays the part of a finished session: the entry's action records are carried out though
    // nothing was sent.
    void apply_actions(QueueEntry* e) {
        for (QueueRecord* r : records(e))
            if (r->type() == QREC_ACTION) queue_apply_action(r);
    }
    // Compares only the node number of the entry's first address, so each destination in a test
    // needs a different one. Null when there is no such entry.
    QueueEntry* entry_of(uint16_t node) {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            if (e->node && e->node->addresses[0].node == node) return e;
        return nullptr;
    }
};

TEST(PxRecords, SizesAndAttachImage) {
    EXPECT_EQ(size_t(PxRecord::MAIL_SIZE), 133u);
    EXPECT_EQ(size_t(PxRecord::ATTACH_SIZE), 380u);
}

TEST_F(PxHome, RecordsQueuedAndMarkedInUseDoneAndCleaned) {
    std::string bundle = file("0000ffff.mo0");
    std::string tic = file("x.tic"), zip = file("x.zip");
    std::string mailf = sem + "pxobmail.dat", attf = sem + "pxattach.dat";
    // The records stand at offsets 0, 133, 266 and 399. Only the first queues a file: 0x4000 is
    // TRUNCATE, so its bundle is to be truncated after sending.
    std::vector<uint8_t> mail = cat({mail_record("0000ffff.mo0", 1, 0x4000),
                                     mail_record("0000ffff.mo0", 1, 0x800),     // done
                                     mail_record("0000ffff.mo0", 1, 0, 0x4321), // foreign marker
                                     mail_record("0000ffff.mo0", 3, 0x40)});    // in use elsewhere
    // 0x01 is HOLD, and the one record names two files.
    std::vector<uint8_t> att = attach_record(tic + " " + zip, 2, 0x01, "TIC");
    write_bytes(mailf, mail);
    write_bytes(attf, att);
    pxqueue_scan();

    QueueEntry* e1 = entry_of(1);
    ASSERT_NE(e1, nullptr);
    std::vector<QueueRecord*> f1 = files_of(e1);
    ASSERT_EQ(f1.size(), 1u);
    EXPECT_EQ(std::string(f1[0]->path), bundle);
    EXPECT_TRUE(f1[0]->file_flags() & QF_TRUNCATE);
    EXPECT_NE(entry_of(3), nullptr) << "a record in use elsewhere makes its destination's entry";
    if (QueueEntry* e3 = entry_of(3)) {
        EXPECT_TRUE(files_of(e3).empty());
    }

    QueueEntry* e2 = entry_of(2);
    ASSERT_NE(e2, nullptr);
    EXPECT_FALSE(e2->flags & QE_SENDABLE) << "held";
    std::vector<QueueRecord*> f2 = files_of(e2);
    ASSERT_EQ(f2.size(), 2u);
    EXPECT_TRUE(f2[0]->file_flags() & QF_DELETE) << "a TIC processor's .tic goes after sending";
    EXPECT_FALSE(f2[1]->file_flags() & (QF_DELETE | QF_TRUNCATE));

    // The accept hook marks the record in use; a second task is refused.
    ASSERT_EQ(pxqueue_entry_accept(e1->mailer_list), 1);
    // 0x4000 as scanned plus IN_USE 0x40.
    EXPECT_EQ(get32(read_bytes(mailf), 29), 0x4040u);
    EXPECT_EQ(pxqueue_entry_accept(e1->mailer_list), 0);
    // Not sent: the clean-up takes the mark away and keeps the item.
    pxqueue_list_clean(&e1->mailer_list);
    // Comparing the whole file also shows that the other three records were not touched.
    EXPECT_EQ(read_bytes(mailf), mail);
    ASSERT_NE(e1->mailer_list, nullptr);

    // Sent: the record as read, deleted and done; the clean-up then drops the item.
    ASSERT_EQ(pxqueue_entry_accept(e1->mailer_list), 1);
    apply_actions(e1);
    std::vector<uint8_t> want = mail;
    put32(want, 0, 0xFFFFFFFF);
    // 0x4000 | 0x800. IN_USE is absent although the record carried it, because the new image was
    // made from the flags as scanned.
    put32(want, 29, 0x4800);
    EXPECT_EQ(read_bytes(mailf), want);
    // DONE is set now, so the item goes and no byte of the file changes.
    pxqueue_list_clean(&e1->mailer_list);
    EXPECT_EQ(read_bytes(mailf), want);
    EXPECT_EQ(e1->mailer_list, nullptr);

    // This entry was never accepted; the after-send mark does not depend on IN_USE.
    apply_actions(e2);
    std::vector<uint8_t> att_want = att;
    put32(att_want, 0, 0xFFFFFFFF);
    // HOLD 0x01 | DONE 0x800.
    put32(att_want, 12, 0x801);
    EXPECT_EQ(read_bytes(attf), att_want);
}

TEST_F(PxHome, ReusedRecordIsLeftAlone) {
    file("0000ffff.mo0");
    std::string mailf = sem + "pxobmail.dat";
    write_bytes(mailf, mail_record("0000ffff.mo0", 1, 0));
    // Needed although it is empty: pxqueue_list_clean does nothing unless both files open.
    write_bytes(sem + "pxattach.dat", {});
    pxqueue_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr);
    // The WinServer system reuses the place for another destination's bundle.
    std::vector<uint8_t> theirs = mail_record("0000eeee.tu1", 4, 0x20);
    write_bytes(mailf, theirs);
    // Name, node and flags now differ from the image as read; the name and node are what give the
    // change away, since flags are not compared.
    EXPECT_EQ(pxqueue_entry_accept(e->mailer_list), 0);
    // The queued action still holds the image of the old record, so it must not write over the new
    // one.
    apply_actions(e);
    pxqueue_list_clean(&e->mailer_list);
    EXPECT_EQ(read_bytes(mailf), theirs);
    EXPECT_EQ(e->mailer_list, nullptr) << "the item of a record no longer ours is dropped";
    EXPECT_NE(log_text().find("left alone"), std::string::npos);
}

TEST_F(PxHome, AttachWritesTheRecord) {
    std::string a = file("a.zip");
    FtnAddress to{0, 2, 5020, 1, 0};
    ASSERT_EQ(pxqueue_attach(a.c_str(), &to), 1);
    // 0x120 is ATTACH_WRITTEN, and 7 is the task number from SetUp.
    EXPECT_EQ(read_bytes(sem + "pxattach.dat"), attach_record(a, 1, 0x120, "TAV", 7));
    g_config.set_use_winserver(1);
    // With the option on, the same call goes to the other file name.
    ASSERT_EQ(pxqueue_attach(a.c_str(), &to), 1);
    EXPECT_TRUE(exists(sem + "pxobfat.dat"));
    g_config.set_use_winserver(0);
}

TEST_F(PxHome, LockHeldByAnotherProcessTimesOut) {
    std::string mailf = sem + "pxobmail.dat";
    file("0000ffff.mo0");
    write_bytes(mailf, mail_record("0000ffff.mo0", 1, 0));
    // Through ready the child reports that it holds the lock; through release the parent lets it
    // end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(mailf.c_str(), O_RDWR);
        // Zeroed as a whole because F_OFD_SETLK requires l_pid to be 0.
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = 0;
        l.l_len = 1;
        char c = fcntl(fd, F_OFD_SETLK, &l) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // Leaves without running destructors or exit handlers, so the child does not clean up the
        // parent's test directory.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // 30 hundredths, so the scan gives up after about 0.3 seconds.
    pxqueue_set_lock_wait(30);
    pxqueue_scan();
    (void)!write(release[1], "x", 1);
    // Once the child has ended its descriptor is closed and the lock is gone, which the second
    // scan relies on.
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    EXPECT_EQ(queue_first_entry(), nullptr);
    EXPECT_NE(log_text().find("pxobmail.dat stayed locked"), std::string::npos);
    // Free again: the next pass takes it.
    pxqueue_scan();
    EXPECT_NE(queue_first_entry(), nullptr);
}

// Bounded fuzz runs; the scan only reads the two lists (the accept hook writes the marks).
TEST_F(PxHome, ParsersSurviveRandomAndMutatedFiles) {
    // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
    std::mt19937 rng(13);
    std::string z = file("a.zip");
    std::vector<uint8_t> mail = mail_record("a.zip", 1, 0), att = attach_record(z + " " + z, 2, 0, "TIC");
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> m = mail, a = att;
        for (int i = 0; i < 8; i++) {
            m[rng() % m.size()] = uint8_t(rng());
            a[rng() % a.size()] = uint8_t(rng());
        }
        if (round % 3 == 0) {
            // Both length bytes claim 255. The path field really has that room, but the tag has
            // three bytes, so counted() must cut it to 3.
            a[24] = a[282] = 0xFF;
            // Fills all 12 bytes of the name, leaving no zero to stop at.
            std::fill(m.begin() + 5, m.begin() + 17, 'x');
        }
        // Cuts the file to between 0 and 133 bytes; anything under 133 holds no whole record.
        if (round % 4 == 0) m.resize(rng() % (m.size() + 1));
        write_bytes(sem + "pxobmail.dat", m);
        write_bytes(sem + "pxattach.dat", a);
        pxqueue_scan();
        ASSERT_EQ(read_bytes(sem + "pxobmail.dat"), m) << "round " << round;
        ASSERT_EQ(read_bytes(sem + "pxattach.dat"), a) << "round " << round;
        // Entries stay queued from round to round, so items of earlier rounds also meet records
        // that have since been rewritten. These calls may change the files, hence the comparison
        // comes first.
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            pxqueue_entry_accept(e->mailer_list);
            pxqueue_list_clean(&e->mailer_list);
        }
    }
}

} // namespace
