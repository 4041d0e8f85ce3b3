// The queue and the WinServer mailer's queue files in the stand-in WinServer store: a delete after
// sending, the queue files scanned, marked and patched there, and the lock of byte 0 held by another
// process.
#include "mailer/outbound/pxqueue.h"

#include "run/winserver_store_test_util.h"
#include "core/file/file.h"
#include "core/os/os.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A delete after sending counts as done only when the store says the name is gone: an unbound
// store knows nothing, and its file must not be reported deleted.
TEST_F(StoreHome, ANameIsGoneOnlyWhenTheStoreSaysSo) {
    StoreRoot root;
    write_bytes(root.top + "/Sem/x.zip", {'z'});
    QueueRecord r;
    r.header.set_type_length(QREC_ACTION, 0);
    r.body = queue_body_action(QACTION_DELETE, 0, "wc:\\sem\\x.zip", nullptr, 0);
    r.header.set_type_length(QREC_ACTION, r.body.size());
    queue_record_parse(&r);
    ASSERT_NE(r.path, nullptr);
    EXPECT_EQ(file_name_absent("wc:\\sem\\x.zip"), 0);
    EXPECT_EQ(file_name_absent("wc:\\sem\\none.zip"), 0) << "unbound: nobody answered";
    queue_apply_action(&r);
    EXPECT_NE(log_text(), "") << "the failed delete is logged";
    EXPECT_TRUE(std::filesystem::exists(root.top + "/Sem/x.zip"));

    bind_store(root.top);
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    EXPECT_EQ(file_name_absent("wc:\\sem\\none.zip"), 1);
    EXPECT_EQ(file_name_absent("wc:\\nodir\\none.zip"), 1);
    EXPECT_EQ(file_name_absent("wc:\\sem\\x.zip"), 0);
    queue_apply_action(&r);
    EXPECT_FALSE(std::filesystem::exists(root.top + "/Sem/x.zip"));
}

// The WinServer mailer's queue files in a "wc:\" semaphore directory, the bundles beside them in the
// store's tree and in a local directory.
struct PxStoreHome : QueueHome {
    StoreRoot root;
    std::string files;
    void SetUp() override {
        QueueHome::SetUp();
        files = home + "/f/";
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(root.top + "/Sem/Files");
        std::filesystem::remove(root.top + "/Sem/PxObMail.DAT");
        fake_now = 1000;
        bind_store(root.top);
        g_config.set_semaphore_dir("wc:\\sem");
        g_config.set_second_mailer_dir(files.c_str());
        g_config.set_task_number(7);
        g_config.akas = {FtnAddress{0, 2, 5020, 100, 0}};
        address_set_tables(g_config.akas, {}, {});
        pxqueue_set_lock_wait(6000);
        ASSERT_EQ(winserver_connect_if_used(1), 1);
    }
    void TearDown() override {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            pxqueue_list_free(e->mailer_list);
            e->mailer_list = nullptr;
        }
        g_config.akas.clear();
        unbind_store();
        QueueHome::TearDown();
    }
    std::string mail_file() const { return root.top + "/Sem/pxobmail.dat"; }
    QueueEntry* entry_of(uint16_t node) {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next)
            if (e->node && e->node->addresses[0].node == node) return e;
        return nullptr;
    }
};

// A PxMailRecord typed at its offsets: name 5, address 17, flags 29, marker 131.
std::vector<uint8_t> mail_record(const std::string& name, uint16_t node, uint32_t flags) {
    std::vector<uint8_t> r(133, 0);
    memcpy(r.data() + 5, name.data(), std::min<size_t>(name.size(), 12));
    r[17] = 2;
    r[19] = 5020 & 0xFF;
    r[20] = 5020 >> 8;
    r[21] = uint8_t(node);
    for (int i = 0; i < 4; i++) r[29 + i] = uint8_t(flags >> (8 * i));
    r[131] = 0x34;
    r[132] = 0x12;
    return r;
}

uint32_t flags_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST_F(PxStoreHome, ScanMarksAndPatchesTheQueueFilesInTheStore) {
    write_bytes(files + "0000ffff.mo0", {'d', 'a', 't', 'a'});
    write_bytes(root.top + "/Sem/Files/x.zip", {'z'});
    std::vector<uint8_t> mail = mail_record("0000ffff.mo0", 1, 0x4000); // cut after sending
    write_bytes(mail_file(), mail);
    // The attach file of the access option, its path itself in the store.
    std::vector<uint8_t> att(380, 0);
    att[4] = 2;
    att[6] = 5020 & 0xFF;
    att[7] = 5020 >> 8;
    att[8] = 2;
    att[12] = 0x20; // delete after sending
    std::string path = "wc:\\sem\\files\\x.zip";
    att[24] = uint8_t(path.size());
    memcpy(att.data() + 25, path.data(), path.size());
    att[378] = 0x34;
    att[379] = 0x12;
    write_bytes(root.top + "/Sem/pxobfat.dat", att);

    pxqueue_scan();
    QueueEntry* e = entry_of(1);
    ASSERT_NE(e, nullptr) << log_text();
    QueueEntry* e2 = entry_of(2);
    ASSERT_NE(e2, nullptr) << log_text();
    QueueRecord* chain = queue_chain_load(queue_file_name(e2->id, "tq").c_str());
    std::vector<std::string> queued;
    for (QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_FILE_TO_SEND) queued.push_back(r->path);
    queue_chain_free(chain);
    EXPECT_EQ(queued, std::vector<std::string>{path}) << "found by the store's search, its name kept";
    // Sent, the file is released and deleted in the store: its use count knew it there.
    action_list_release(path.c_str(), USE_DELETE);
    EXPECT_FALSE(std::filesystem::exists(root.top + "/Sem/Files/x.zip"));
    EXPECT_EQ(log_text().find("changed since it was queued"), std::string::npos);

    // The in-use mark is written into the store's file, and the after-send patch follows it there.
    ASSERT_EQ(pxqueue_entry_accept(e->mailer_list), 1);
    EXPECT_EQ(flags_at(read_bytes(mail_file()), 29), 0x4040u);
    chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
    for (QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_ACTION) {
            EXPECT_TRUE(is_winserver_path(r->path)) << r->path;
            queue_apply_action(r);
        }
    queue_chain_free(chain);
    std::vector<uint8_t> want = mail;
    for (int i = 0; i < 4; i++) want[i] = 0xFF;
    want[30] = 0x48; // the record as read, done: our in-use mark goes with it
    EXPECT_EQ(read_bytes(mail_file()), want);
    pxqueue_list_clean(&e->mailer_list);
    EXPECT_EQ(flags_at(read_bytes(mail_file()), 29), 0x4800u);
    EXPECT_EQ(e->mailer_list, nullptr);
}

TEST_F(PxStoreHome, LockHeldByAnotherProcessTimesOut) {
    write_bytes(files + "0000ffff.mo0", {'d'});
    write_bytes(mail_file(), mail_record("0000ffff.mo0", 1, 0));
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(mail_file().c_str(), O_RDWR);
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = 0;
        l.l_len = 1;
        char c = fcntl(fd, F_OFD_SETLK, &l) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    pxqueue_set_lock_wait(30);
    pxqueue_scan();
    (void)!write(release[1], "x", 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
    EXPECT_EQ(queue_first_entry(), nullptr);
    std::string text = log_text();
    EXPECT_NE(text.find("wc:\\sem\\pxobmail.dat stayed locked for 60 seconds"), std::string::npos) << text;
    // Free again: the next pass takes it.
    pxqueue_scan();
    EXPECT_NE(queue_first_entry(), nullptr);
}

} // namespace
