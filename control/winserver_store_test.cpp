// The stand-in WinServer store: "wc:\" paths mapped under its root and kept inside it, bound only when
// its root is set, and reached through the file layer and the directory search; the WinServer mailer's
// queue files scanned, marked and patched there, and the lock of byte 0 held by another process.
#include "control/winserver_store.h"

#include "control/winserver.h"
#include "core/file/file.h"
#include "core/os/os.h"
#include "mailer/outbound/pxqueue.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"

#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

time_t fake_now = 1000;

// A store root with a directory of mixed-case names, and a link that points out of it.
struct StoreRoot {
    std::string top, outside;
    StoreRoot() {
        char t[] = "/tmp/corvane-wcstore-XXXXXX";
        top = mkdtemp(t);
        char o[] = "/tmp/corvane-wcoutside-XXXXXX";
        outside = mkdtemp(o);
        std::filesystem::create_directories(top + "/Sem");
        write_bytes(top + "/Sem/PxObMail.DAT", {1, 2, 3});
        write_bytes(outside + "/secret", {'s'});
        std::filesystem::create_directory_symlink(outside, top + "/out");
    }
    ~StoreRoot() {
        std::filesystem::remove_all(top);
        std::filesystem::remove_all(outside);
    }
};

// The store installed as tavw installs it, WinServer in use, the calling thread logged in.
void bind_store(const std::string& top) {
    setenv(WINSERVER_STORE_VARIABLE, top.c_str(), 1);
    g_config.set_mailer_kind(13);
    g_config.set_use_winserver(1);
    winserver_set_clock([] { return fake_now; });
    winserver_set_backend(winserver_store_backend());
}

void unbind_store() {
    winserver_disconnect_if_used();
    winserver_unload();
    winserver_set_backend(nullptr);
    winserver_set_clock(nullptr);
    unsetenv(WINSERVER_STORE_VARIABLE);
}

TEST(WinServerStorePaths, MappedUnderTheRootAndKeptInside) {
    StoreRoot root;
    std::string top = std::filesystem::canonical(root.top);
    struct Row {
        const char* path;
        bool for_creation;
        const char* expected; // under the root; null: refused
    } rows[] = {
        {.path = "wc:\\sem\\pxobmail.dat", .for_creation = false, .expected = "/Sem/PxObMail.DAT"},
        {.path = "WC:\\SEM\\new.dat", .for_creation = true, .expected = "/Sem/new.dat"},
        {.path = "wc:\\sem/pxobmail.dat", .for_creation = false, .expected = "/Sem/PxObMail.DAT"},
        {.path = "wc:\\\\sem\\.\\pxobmail.dat", .for_creation = false, .expected = "/Sem/PxObMail.DAT"},
        {.path = "wc:\\", .for_creation = false, .expected = ""},
        {.path = "wc:\\..\\etc\\passwd", .for_creation = false, .expected = nullptr},
        {.path = "wc:\\sem\\..\\..\\x", .for_creation = true, .expected = nullptr},
        {.path = "wc:\\c:\\x", .for_creation = true, .expected = nullptr},
        {.path = "wc:\\out\\secret", .for_creation = false, .expected = nullptr},
        {.path = "wc:\\out\\", .for_creation = false, .expected = nullptr},
        {.path = "wc:\\out", .for_creation = false, .expected = nullptr},
        {.path = "wc:/sem/pxobmail.dat", .for_creation = false, .expected = nullptr},
        {.path = "/etc/passwd", .for_creation = false, .expected = nullptr},
    };
    for (const Row& row : rows) {
        std::string out;
        bool ok = winserver_store_path(top, row.path, row.for_creation, &out);
        EXPECT_EQ(ok, row.expected != nullptr) << row.path;
        if (ok && row.expected) {
            EXPECT_EQ(out, top + row.expected) << row.path;
        }
    }
}

// Random names of every kind: no crash, and whatever is accepted lies under the root.
TEST(WinServerStorePaths, RandomPathsNeverLeaveTheRoot) {
    StoreRoot root;
    std::string top = std::filesystem::canonical(root.top);
    const char* names[] = {"\\", "/", "..", ".", "sem", "SEM", "out", "c:", "x", "\x01", "", "a.dat"};
    std::mt19937 rng(131);
    for (int round = 0; round < 3000; round++) {
        std::string p = "wc:\\";
        int n = int(rng() % 8);
        for (int i = 0; i < n; i++)
            p += names[rng() % (sizeof names / sizeof *names)];
        std::string out;
        if (winserver_store_path(top, p.c_str(), rng() % 2, &out)) {
            std::string real = std::filesystem::weakly_canonical(out);
            EXPECT_TRUE(real == top || real.rfind(top + "/", 0) == 0) << p << " -> " << real;
        }
    }
}

struct StoreHome : ::testing::Test {
    std::string home;
    void SetUp() override {
        char t[] = "/tmp/corvane-wchome-XXXXXX";
        home = mkdtemp(t);
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        fake_now = 1000;
    }
    void TearDown() override {
        unbind_store();
        log_close();
        log_set_file(nullptr);
        std::filesystem::remove_all(home);
    }
    std::string log_text() {
        log_close();
        std::vector<uint8_t> b = read_bytes(home + "/main.log");
        return std::string(b.begin(), b.end());
    }
};

TEST_F(StoreHome, BindsOnlyWhenTheRootIsSetAndNothingFallsBackToLocalFiles) {
    StoreRoot root;
    bind_store(root.top);
    unsetenv(WINSERVER_STORE_VARIABLE);
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    EXPECT_NE(log_text().find("Couldn't load WCSRV.DLL"), std::string::npos);
    // Unbound, a "wc:\" path fails: no local file of any spelling is made for it.
    ASSERT_EQ(chdir(home.c_str()), 0);
    EXPECT_EQ(file_open("wc:\\sem\\x.dat", "c+"), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(file_create_empty("wc:\\sem\\x.dat"), 0);
    FindRecord r;
    EXPECT_EQ(find_first("wc:\\sem\\*", FIND_ALL, &r), 1);
    find_close(&r);
    EXPECT_FALSE(std::filesystem::exists(home + "/wc:"));

    // Set later, the store is bound at the next try after the 300 seconds.
    setenv(WINSERVER_STORE_VARIABLE, root.top.c_str(), 1);
    EXPECT_EQ(winserver_connect_if_used(1), 0);
    fake_now += 300;
    EXPECT_EQ(winserver_connect_if_used(1), 1);
    EXPECT_NE(winserver_backend(), nullptr);
}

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

// As the library does, the store answers only a thread that logged in, and only until it logs out.
TEST_F(StoreHome, AThreadNotLoggedInIsRefused) {
    StoreRoot root;
    bind_store(root.top);
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    ASSERT_TRUE(file_exists("wc:\\sem\\pxobmail.dat"));
    int refused_errno = 0;
    bool opened = true, found = true, deleted = true;
    std::thread other([&] {
        BufferedFile* f = file_open("wc:\\sem\\pxobmail.dat", "r");
        opened = f != nullptr;
        refused_errno = errno;
        if (f) file_close(f);
        FindRecord r;
        found = find_first("wc:\\sem\\*", FIND_ALL, &r) == 0;
        find_close(&r);
        deleted = file_delete("wc:\\sem\\pxobmail.dat") != 0;
    });
    other.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(refused_errno, EACCES);
    EXPECT_FALSE(found);
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(std::filesystem::exists(root.top + "/Sem/PxObMail.DAT"));
    winserver_disconnect_if_used();
    EXPECT_EQ(file_open("wc:\\sem\\pxobmail.dat", "r"), nullptr) << "logged out";
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    BufferedFile* f = file_open("wc:\\sem\\pxobmail.dat", "r");
    EXPECT_NE(f, nullptr);
    if (f) file_close(f);
}

TEST_F(StoreHome, FileLayerAndSearchReachTheStore) {
    StoreRoot root;
    bind_store(root.top);
    ASSERT_EQ(winserver_connect_if_used(1), 1);

    // Written, positioned and read back through the layer; the bytes land in the store's tree.
    BufferedFile* f = file_open("wc:\\SEM\\a.dat", "c+bCs");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->flags & FILE_WINSERVER);
    ASSERT_EQ(file_write("hello world", 1, 11, f), 11u);
    EXPECT_EQ(file_seek(f, 6, 0), 6);
    char got[6] = {};
    EXPECT_EQ(file_read(got, 1, 5, f), 5u);
    EXPECT_STREQ(got, "world");
    EXPECT_EQ(file_size(f), 11);
    EXPECT_EQ(file_close(f), 0);
    std::vector<uint8_t> bytes = read_bytes(root.top + "/Sem/a.dat");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");

    // "a" alone appends; lines come back through the buffer.
    f = file_open("wc:\\sem\\a.dat", "aebs");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_printf(f, "\nmore\n"), 1);
    file_close(f);
    f = file_open("wc:\\sem\\A.DAT", "rbCs");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(file_read_line_trimmed(line, f), nullptr);
    EXPECT_STREQ(line, "hello world");
    ASSERT_NE(file_read_line_trimmed(line, f), nullptr);
    EXPECT_STREQ(line, "more");
    // Sharing as on local files: no one else while it is open, not even for reading.
    BufferedFile* alone = file_open("wc:\\sem\\a.dat", "rbCssb");
    EXPECT_EQ(alone, nullptr);
    file_close(f);

    // New names: "n" refuses a taken one (in any case), "u" finds a free one and hands it back.
    EXPECT_EQ(file_open("wc:\\sem\\pxobmail.dat", "n"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    std::string unique = "wc:\\sem\\a.dat";
    f = file_open(unique, "uw");
    ASSERT_NE(f, nullptr);
    file_close(f);
    EXPECT_EQ(unique, "wc:\\sem\\a.da0");
    EXPECT_TRUE(std::filesystem::exists(root.top + "/Sem/a.da0"));

    // The search lists the store's directory with the usual masks and DOS names.
    std::vector<std::string> names;
    FindRecord r;
    for (int more = find_first("wc:\\sem\\*.DA?", FIND_FILES, &r); more == 0; more = find_next(&r))
        names.push_back(r.name);
    find_close(&r);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PxObMail.DAT", "a.da0", "a.dat"}));
    EXPECT_EQ(find_first("wc:\\*", FIND_DIRECTORIES, &r), 0);
    EXPECT_STREQ(r.name, "Sem");
    find_close(&r);
    EXPECT_EQ(find_first("wc:\\out\\*", FIND_ALL, &r), 1) << "a link out of the store is no way out";
    find_close(&r);

    EXPECT_EQ(file_create_empty("wc:\\sem\\a.da0"), 1);
    EXPECT_EQ(std::filesystem::file_size(root.top + "/Sem/a.da0"), 0u);
    EXPECT_EQ(file_create_empty("wc:\\sem\\missing.dat"), 0) << "a cut makes no file in the store";
    EXPECT_FALSE(std::filesystem::exists(root.top + "/Sem/missing.dat"));
    EXPECT_EQ(file_exists("wc:\\sem\\A.DAT"), 1);
    EXPECT_EQ(file_exists("wc:\\sem\\*.da0"), 1);
    EXPECT_EQ(file_name_taken("wc:\\sem\\nothing.dat"), 0);
    EXPECT_EQ(file_rename("wc:\\sem\\a.dat", "wc:\\sem\\b.dat"), 0) << "the store moves no files";
    std::string moved = home + "/copy.dat";
    EXPECT_EQ(file_move_or_copy("wc:\\sem\\a.dat", moved), 1) << "a move out of the store is copy and delete";
    EXPECT_FALSE(std::filesystem::exists(root.top + "/Sem/a.dat"));
    EXPECT_EQ(read_bytes(moved).size(), 17u);
    EXPECT_EQ(delete_files_matching("wc:\\sem\\*.da0"), 1);
    EXPECT_EQ(file_delete("wc:\\sem\\PXOBMAIL.DAT"), 1);
    EXPECT_EQ(file_delete("wc:\\out\\secret"), 0);
    EXPECT_TRUE(std::filesystem::exists(root.outside + "/secret"));
    EXPECT_TRUE(std::filesystem::is_empty(root.top + "/Sem"));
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
