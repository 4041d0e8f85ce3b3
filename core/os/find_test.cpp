/*
 * Runs directory searches against a real temporary tree and a small in-memory store, and checks
 * which entries come out, in what order and with what attributes, size and stamp. A search has one
 * course: find_first clears and fills a FindRecord, find_next moves it on until it returns 1, and
 * find_close ends it, even after a failed start. The store is reached through a process-wide hook
 * table, attached for one test only because another expects none.
 */
#include "core/os/os.h"
#include "tests/support/support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const time_t STAMP = 1009886400; // 2002-01-01 12:00:00 UTC

// A directory holding one of each kind of entry the searches must tell apart.
class FindTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // DOS stamps are in local time, so the expected 12:00 stamp holds only with the zone
        // fixed.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_FALSE(temp.path.empty());
        root = temp.path;
        fs::create_directory(root + "/Sub");
        write("Sub/inner.pkt", "");
        fs::create_directory(root + "/.cache");
        write("file.txt", "hello");
        write("ro.TXT", "r");
        // Clearing every write bit marks the file read-only even for root, whose access check
        // would succeed.
        chmod((root + "/ro.TXT").c_str(), 0444);
        write(".hidden", "");
        write("UPPER.PKT", "12345678");
        write("noext", "");
        write("a[1].txt", "");
        // Neither a file nor a directory, so it shows as system; the search only stats it and
        // cannot block on it.
        ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
        // Following this link fails, but the link itself exists, so it stays listed, as system
        // with size 0.
        symlink("missing-target", (root + "/dangling").c_str());
        struct timespec times[2] = {{STAMP, 0}, {STAMP, 0}};
        // Comes after the write, which would otherwise leave the current time as the modification
        // time.
        utimensat(AT_FDCWD, (root + "/UPPER.PKT").c_str(), times, 0);
    }
    TempDir temp;

    void write(const char* name, const char* text) {
        FILE* f = fopen((root + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    std::vector<std::string> search(const std::string& pattern, uint16_t mask) {
        std::vector<std::string> names;
        FindRecord r;
        if (find_first(pattern.c_str(), mask, &r) == 0) {
            do
                names.push_back(r.name);
            while (find_next(&r) == 0);
        }
        // Needed on both paths: find_first clears the record before anything can fail, so there is
        // nothing stale to release.
        find_close(&r);
        // Sorted by bytes, so the expected lists put upper case before lower case; the order of
        // the search itself is tested separately.
        std::sort(names.begin(), names.end());
        return names;
    }

    uint32_t attributes(const char* name) {
        FindRecord r;
        uint32_t a = 0xFFFFFFFF;
        if (find_first((root + "/" + name).c_str(), FIND_ALL, &r) == 0) a = r.attributes;
        find_close(&r);
        return a;
    }

    std::string root;
};

using Names = std::vector<std::string>;

// An entry passes when it shares a bit with the mask, or when the mask holds all of 0xA7. So 0xA7
// still lists Sub (0x10) without the directory bit, while 0xA0 takes .hidden (0x22 & 0xA0 = 0x20)
// and leaves out .cache (0x12 & 0xA0 = 0).
TEST_F(FindTree, MasksSelectEntries) {
    struct Row {
        const char* pattern;
        uint16_t mask;
        Names expected;
    } rows[] = {
        {"*",
         0xB7,
         {".cache", ".hidden", "Sub", "UPPER.PKT", "a[1].txt", "dangling", "file.txt", "noext", "pipe",
          "ro.TXT"}},
        {"*.*",
         0xA7,
         {".cache", ".hidden", "Sub", "UPPER.PKT", "a[1].txt", "dangling", "file.txt", "noext", "pipe",
          "ro.TXT"}},
        {"*", 0xA0, {".hidden", "UPPER.PKT", "a[1].txt", "file.txt", "noext", "ro.TXT"}},
        {"*", 0x10, {".cache", "Sub"}},
        {"*", 0x02, {".cache", ".hidden"}},
        {"*", 0x01, {"ro.TXT"}},
        {"*", 0x04, {"dangling", "pipe"}},
        {"*.txt", 0xA0, {"a[1].txt", "file.txt", "ro.TXT"}},
        {"*.pkt", 0xA0, {"UPPER.PKT"}},
        {"upper.pkt", 0xA0, {"UPPER.PKT"}},
        {"????.*", 0xA0, {"a[1].txt", "file.txt"}},
        {"a[1].txt", 0xA0, {"a[1].txt"}},
        {"*[*", 0xB7, {"a[1].txt"}},
        {"sub", 0xA0, {}},
        {"sub", 0x10, {"Sub"}},
        {"*.zip", 0xB7, {}},
        // The directory part is found without regard to case, like every file name.
        {"SUB/*.PKT", 0xA0, {"inner.pkt"}},
        {"sub\\*", 0xB7, {"inner.pkt"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(search(root + "/" + row.pattern, row.mask), row.expected) << row.pattern << " " << row.mask;
}

// The bits add up: .cache is a directory (0x10) with a dot name (0x02), hence 0x12, and ro.TXT is
// an archive (0x20) that is read-only (0x01), hence 0x21.
TEST_F(FindTree, AttributesFromTheFileKind) {
    struct Row {
        const char* name;
        uint32_t attributes;
    } rows[] = {
        {"Sub", 0x10},     {".cache", 0x12}, {"file.txt", 0x20}, {"ro.TXT", 0x21},
        {".hidden", 0x22}, {"pipe", 0x04},   {"dangling", 0x04},
    };
    for (const Row& row : rows)
        EXPECT_EQ(attributes(row.name), row.attributes) << row.name;
}

TEST_F(FindTree, EntryCarriesSizeAndLocalDosStamp) {
    FindRecord r;
    ASSERT_EQ(find_first((root + "/UPPER.PKT").c_str(), FIND_FILES, &r), 0);
    EXPECT_STREQ(r.name, "UPPER.PKT");
    EXPECT_EQ(r.size, 8u);
    EXPECT_EQ(r.mtime, STAMP);
    EXPECT_EQ(r.dos_date, 0x2C21);
    EXPECT_EQ(r.dos_time, 0x6000);
    EXPECT_EQ(find_next(&r), 1);
    find_close(&r);
}

TEST_F(FindTree, BackslashesSeparateDirectories) {
    std::string pattern = root + "\\*.pkt";
    EXPECT_EQ(search(pattern, FIND_FILES), Names{"UPPER.PKT"});
}

TEST_F(FindTree, SearchesThatFindNothing) {
    FindRecord r;
    EXPECT_EQ(find_first((root + "/*.arc").c_str(), FIND_ALL, &r), 1);
    find_close(&r);
    EXPECT_EQ(find_first((root + "/missing/*").c_str(), FIND_ALL, &r), 1);
    find_close(&r);
    EXPECT_EQ(find_first("wc:\\files\\*", FIND_ALL, &r), 1); // no WinServer store attached
    find_close(&r);
    // The same record can be ended twice and start again.
    find_close(&r);
    EXPECT_EQ(find_first((root + "/noext").c_str(), FIND_FILES, &r), 0);
    find_close(&r);
}

// The order callers read is the Windows one, by the upper-cased name, whatever the file system keeps
// (tmpfs lists the newest first): names made in an order of their own come back sorted.
TEST(FindOrder, NamesComeSortedWithoutRegardToCase) {
    TempDir dir;
    for (const char* n : {"b.pkt", "_x.pkt", "C.PKT", "a.pkt", "Z.pkt", "10.pkt", "A.pkt", "ab.pkt", "2.pkt"})
        write_text(dir / n, n);
    std::vector<std::string> got;
    FindRecord r;
    for (int more = find_first((dir.path + "/*.pkt").c_str(), FIND_FILES, &r); more == 0; more = find_next(&r))
        got.push_back(r.name);
    find_close(&r);
    // Upper-casing puts _ (0x5F) after Z (0x5A); A.pkt and a.pkt tie and fall back to their bytes,
    // and 10 precedes 2 because characters are compared, not numbers.
    EXPECT_EQ(got, (Names{"10.pkt", "2.pkt", "A.pkt", "a.pkt", "ab.pkt", "b.pkt", "C.PKT", "Z.pkt", "_x.pkt"}));

    // A name removed while the search runs is not handed out; the entry it had is gone.
    ASSERT_EQ(find_first((dir.path + "/*").c_str(), FIND_FILES, &r), 0);
    EXPECT_STREQ(r.name, "10.pkt");
    // find_first has read all the names, so 2.pkt is still next in the list; the search finds it
    // gone when it stats it and moves on to A.pkt.
    ASSERT_EQ(unlink((dir / "2.pkt").c_str()), 0);
    ASSERT_EQ(find_next(&r), 0);
    EXPECT_STREQ(r.name, "A.pkt");
    find_close(&r);
}

// The pattern *.* is taken as *, so abc matches without a dot. In a?c.* the ? must take one
// character: with ac.pkt it takes the c, then the pattern's c meets the dot and there is no
// earlier star to fall back on. Brackets are plain characters.
TEST(DosNameMatch, Table) {
    struct Row {
        const char* name;
        const char* pattern;
        int expected;
    } rows[] = {
        {"ABC.PKT", "*.pkt", 1},
        {"abc.pkt", "*.PKT", 1},
        {"abc", "*.*", 1},
        {"abc", "*.pkt", 0},
        {"abc.pkt", "a?c.*", 1},
        {"ac.pkt", "a?c.*", 0},
        {"a[b]", "a[b]", 1},
        {"ab", "a[b]", 0},
        {"", "*", 1},
        {"x", "", 0},
        {"abc.tic", "*.t?c", 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(dos_name_match(row.name, row.pattern), row.expected) << row.name << " " << row.pattern;
}

} // namespace

namespace {

// A WinServer store of three entries: one with no attribute bits, a directory, a file.
struct StoreEntry {
    const char* name;
    uint32_t attributes;
};
// find_first gives its entry the normal attribute when it has none, which lets PLAIN.TXT pass the
// mask 0xA0.
const StoreEntry store[] = {{"PLAIN.TXT", 0}, {"DIR", 0x10}, {"FILE.ZIP", 0x20}};
int store_closed;

// Serves as the next hook, and as the first one through store_first. The handle holds the index of
// the next entry as a number, not a pointer; 0 means a filled record and 1 the end, as the search
// expects.
int store_fill(FindRecord* r) {
    size_t i = reinterpret_cast<size_t>(r->winserver_handle);
    if (i >= 3) return 1;
    snprintf(r->name, sizeof r->name, "%s", store[i].name);
    r->attributes = store[i].attributes;
    r->size = 10 * i;
    r->mtime = STAMP;
    r->winserver_handle = reinterpret_cast<void*>(i + 1);
    return 0;
}
int store_first(const char*, FindRecord* r) {
    r->winserver_handle = nullptr;
    return store_fill(r);
}
void store_close(FindRecord*) {
    ++store_closed;
}
const WinServerFindHooks store_hooks{store_first, store_fill, store_close};

TEST(WinServerSearch, GoesThroughTheHooksWithTheSameMasks) {
    setenv("TZ", "UTC", 1);
    tzset();
    find_set_winserver_hooks(&store_hooks);
    struct Row {
        uint16_t mask;
        std::vector<std::string> expected;
    } rows[] = {{0xB7, {"PLAIN.TXT", "DIR", "FILE.ZIP"}}, {0xA0, {"PLAIN.TXT", "FILE.ZIP"}}, {0x10, {"DIR"}}};
    for (const Row& row : rows) {
        std::vector<std::string> names;
        FindRecord r;
        if (find_first("WC:\\files\\*", row.mask, &r) == 0) {
            EXPECT_EQ(r.dos_date, 0x2C21);
            do
                names.push_back(r.name);
            while (find_next(&r) == 0);
        }
        // A search run to its end has already closed the store and cleared its open flag, so this
        // call does not reach the hook again; three searches therefore count three closes.
        find_close(&r);
        EXPECT_EQ(names, row.expected) << row.mask;
    }
    EXPECT_EQ(store_closed, 3);
    find_set_winserver_hooks(nullptr);
}

} // namespace
