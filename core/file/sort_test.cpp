// The record sort: in memory, in runs merged back, stable on equal keys, tail left alone.
#include "core/file/sort.h"

#include "core/file/file.h"
#include "tests/support/support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Does not divide SORT_BUFFER_MAX: 1886 records take 499790 bytes and 210 stay unused, so the run
// size has to be rounded down to whole records.
constexpr size_t kRecord = 265;

// Key in bytes 0-3 (big-endian, so memcmp orders), the original position in bytes 4-7.
int compare_key(const void* a, const void* b) {
    // Leaves the position bytes out, so records with the same key compare equal and a lost order
    // between them shows up only in the full byte comparison.
    return memcmp(a, b, 4);
}

// The fixed seed gives the same records on every run. A key_range of 0 must skip the modulo, which
// would divide by zero.
std::vector<uint8_t> make_records(size_t count, uint32_t key_range, uint32_t seed) {
    std::vector<uint8_t> data(count * kRecord);
    std::mt19937 random(seed);
    for (size_t i = 0; i < count; i++) {
        uint8_t* r = data.data() + i * kRecord;
        uint32_t key = key_range ? random() % key_range : 0;
        for (int b = 0; b < 4; b++) {
            r[b] = uint8_t(key >> (24 - 8 * b));
            r[4 + b] = uint8_t(i >> (24 - 8 * b));
        }
        // The filler depends on the record index, so bytes mixed in from a neighbouring record are
        // noticed.
        for (size_t b = 8; b < kRecord; b++)
            r[b] = uint8_t(i * 7 + b);
    }
    return data;
}

// Names beginning with a dot are skipped, which leaves "." and ".." out of the count.
size_t entries(const std::string& dir) {
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

struct SortCase {
    const char* name;
    size_t records;
    uint32_t key_range; // 0: every key equal
    size_t buffer = SORT_BUFFER_MAX;
    size_t tail = 0; // bytes of a partial record at the end
};

TEST(RecordSort, TableOfFiles) {
    // The small buffers force uneven runs: 95 records at 10 per run make ten runs, the last of 5;
    // 40 at 7 make six, the last of 5; 30 at 8 make four, the last of 6, with the 100 tail bytes
    // outside them all.
    const SortCase cases[] = {
        {.name = "empty file", .records = 0, .key_range = 10},
        {.name = "one record", .records = 1, .key_range = 10},
        {.name = "exactly one buffer", .records = SORT_BUFFER_MAX / kRecord, .key_range = 1000000},
        {.name = "two runs of 1886 and 1114", .records = 3000, .key_range = 1000000},
        {.name = "many runs", .records = 95, .key_range = 50, .buffer = 10 * kRecord},
        {.name = "equal keys across runs keep their order", .records = 40, .key_range = 0, .buffer = 7 * kRecord},
        {.name = "few keys across runs", .records = 200, .key_range = 3, .buffer = 16 * kRecord},
        {.name = "trailing partial record stays", .records = 30, .key_range = 9, .buffer = 8 * kRecord, .tail = 100},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string work = dir / "work/";
        mkdir(work.c_str(), 0700);
        std::vector<uint8_t> data = make_records(c.records, c.key_range, 17);
        for (size_t i = 0; i < c.tail; i++)
            data.push_back(uint8_t(0xA0 + i));
        std::string path = dir / "list";
        BufferedFile* f = file_open(path.c_str(), "c+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(file_write(data.data(), 1, data.size(), f), data.size());
        EXPECT_EQ(sort_record_file(f, kRecord, compare_key, work.c_str(), c.buffer), 1);
        file_close(f);
        std::string text = read_text(path);
        std::vector<uint8_t> got(text.begin(), text.end());
        ASSERT_EQ(got.size(), data.size());
        std::vector<std::vector<uint8_t>> expected;
        for (size_t i = 0; i < c.records; i++)
            expected.emplace_back(data.begin() + i * kRecord, data.begin() + (i + 1) * kRecord);
        // The reference is one stable sort over all records in memory, with no runs, so a mistake
        // at a run boundary cannot appear on both sides.
        std::stable_sort(expected.begin(), expected.end(),
                         [](auto& a, auto& b) { return compare_key(a.data(), b.data()) < 0; });
        for (size_t i = 0; i < c.records; i++)
            ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), got.begin() + i * kRecord)) << i;
        EXPECT_TRUE(std::equal(data.end() - c.tail, data.end(), got.end() - c.tail));
        EXPECT_EQ(entries(work), 0u) << "run files left behind";
    }
}

TEST(RecordSort, RunFilesThatCannotBeMadeFailWithTheFileUntouched) {
    TempDir dir;
    std::vector<uint8_t> data = make_records(50, 100, 3);
    std::string path = dir / "list";
    BufferedFile* f = file_open(path.c_str(), "c+b");
    ASSERT_EQ(file_write(data.data(), 1, data.size(), f), data.size());
    std::string missing = dir / "no/such/dir/";
    // The small buffer matters: 50 records at 10 per run need run files, while the default buffer
    // would hold them all and never touch the missing directory.
    EXPECT_EQ(sort_record_file(f, kRecord, compare_key, missing.c_str(), 10 * kRecord), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), std::string(data.begin(), data.end()));
}

} // namespace
