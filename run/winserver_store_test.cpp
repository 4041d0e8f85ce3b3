// The stand-in WinServer store: "wc:\" paths mapped under its root and kept inside it, bound only when
// its root is set, and reached through the file layer and the directory search.
#include "run/winserver_store.h"

#include "run/winserver.h"
#include "run/winserver_store_test_util.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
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

} // namespace
