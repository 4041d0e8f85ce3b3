#include "mail/mime/charset.h"
#include "mail/mime/test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Block {
    const char* first;
    const char* second;
    const char* display;
    uint8_t flags;
    std::vector<std::pair<int, uint16_t>> codes; // map changes from the identity
    std::vector<uint8_t> keys;                    // one per table, key 0 first
    std::vector<std::pair<int, uint8_t>> bytes;   // (256 * table + low, byte) changes from the identity
};

void put_name(std::string& s, size_t at, const char* name) {
    memcpy(&s[at], name, std::min<size_t>(strlen(name), 20));
}

std::string block_image(const Block& b) {
    size_t n = b.keys.size();
    std::string s(CODEPAGE_HEAD_SIZE + 257 * n, '\0');
    put_name(s, CODEPAGE_FIRST_NAME, b.first);
    put_name(s, CODEPAGE_SECOND_NAME, b.second);
    put_name(s, CODEPAGE_DISPLAY_NAME, b.display);
    s[CODEPAGE_TABLE_COUNT] = char(n);
    s[CODEPAGE_FLAGS] = char(b.flags);
    for (int i = 0; i < 256; i++) {
        uint16_t code = uint16_t(i);
        for (auto& [byte, c] : b.codes)
            if (byte == i) code = c;
        s[CODEPAGE_MAP + 2 * i] = char(code & 0xFF);
        s[CODEPAGE_MAP + 2 * i + 1] = char(code >> 8);
    }
    for (size_t i = 0; i < n; i++) {
        s[CODEPAGE_KEYS + i] = char(b.keys[i]);
        for (int low = 0; low < 256; low++) s[CODEPAGE_KEYS + n + 256 * i + low] = char(low);
    }
    for (auto& [at, byte] : b.bytes) s[CODEPAGE_KEYS + n + at] = char(byte);
    return s;
}

void put_u32(std::string& s, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) s[at + i] = char(x >> (8 * i));
}

// Set A: lower half passes; 0x80 is U+0101 (key 1), 0x81 U+0205 (a key no table has), 0x82 U+00E9.
// Set B: lower half goes through the map ('A' -> 'a'); U+00E9 is 0x90, U+0101 is 0x91 (table key 1).
std::string two_blocks() {
    Block a{"TESTA", "test-a", "Test set A", 1, {{0x41, 0x42}, {0x80, 0x0101}, {0x81, 0x0205}, {0x82, 0xE9}}, {0}, {}};
    Block b{"TESTB-WITH-20-CHARS!", "test-b", "Test set B", 0, {{0x41, 0x61}}, {0, 1}, {{0xE9, 0x90}, {256 + 0x01, 0x91}}};
    std::string file(12, '\0');
    std::string ia = block_image(a), ib = block_image(b);
    put_u32(file, 0, 12);
    put_u32(file, 4, uint32_t(12 + ia.size()));
    return file + ia + ib;
}

TEST(Codepage, BlockLayout) {
    EXPECT_EQ(0u, CODEPAGE_FIRST_NAME);
    EXPECT_EQ(20u, CODEPAGE_SECOND_NAME);
    EXPECT_EQ(40u, CODEPAGE_DISPLAY_NAME);
    EXPECT_EQ(60u, CODEPAGE_TABLE_COUNT);
    EXPECT_EQ(61u, CODEPAGE_FLAGS);
    EXPECT_EQ(62u, CODEPAGE_MAP);
    EXPECT_EQ(574u, CODEPAGE_KEYS);
    Block b{"F", "M", "D", 1, {{0x80, 0x0123}}, {0, 1}, {{256 + 0x23, 0xAB}}};
    std::string s = block_image(b);
    EXPECT_EQ(574u + 2 * 257, s.size());
    EXPECT_EQ("F", s.substr(0, 1));
    EXPECT_EQ(std::string(19, '\0'), s.substr(1, 19));
    EXPECT_EQ('M', s[20]);
    EXPECT_EQ('D', s[40]);
    EXPECT_EQ(2, s[60]);
    EXPECT_EQ(1, s[61]);
    EXPECT_EQ(0x23, s[62 + 2 * 0x80]);
    EXPECT_EQ(0x01, s[62 + 2 * 0x80 + 1]);
    EXPECT_EQ(1, s[575]);
    EXPECT_EQ(char(0xAB), s[576 + 256 + 0x23]);
}

// The head of the file the build makes: its first block is CP437.
TEST(Codepage, GeneratedFileHead) {
    std::string f = read_bytes(CORVANE_BINARY_DIR "/bin/codepage.dat");
    ASSERT_GT(f.size(), 56u + 574);
    auto u32 = [&](size_t at) { return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 |
                                       uint32_t(uint8_t(f[at + 2])) << 16 | uint32_t(uint8_t(f[at + 3])) << 24; };
    auto u16 = [&](size_t at) { return unsigned(uint8_t(f[at])) | unsigned(uint8_t(f[at + 1])) << 8; };
    EXPECT_EQ(56u, u32(0)); // 13 offsets and the 0 that ends them
    EXPECT_EQ(0u, u32(52));
    EXPECT_EQ(std::string("CP437\0", 6), f.substr(56, 6));
    EXPECT_EQ(std::string("ibm437\0", 7), f.substr(56 + 20, 7));
    EXPECT_EQ(std::string("IBM PC (437)\0", 13), f.substr(56 + 40, 13));
    EXPECT_EQ(1, f[56 + 61]);
    EXPECT_EQ(0x41u, u16(56 + 62 + 2 * 0x41));
    EXPECT_EQ(0x00C7u, u16(56 + 62 + 2 * 0x80)); // C with cedilla
    EXPECT_EQ(0x2591u, u16(56 + 62 + 2 * 0xB0)); // light shade
    unsigned n = uint8_t(f[56 + 60]);
    EXPECT_EQ(0, f[56 + 574]); // the key of table 0
    EXPECT_EQ(char(0x80), f[56 + 574 + n + 0xC7]); // table 0: U+00C7 is 0x80
    EXPECT_EQ(u32(4), 56u + 574 + 257 * n);
}

struct CodepageTest : ::testing::Test {
    TempHome home;
    void SetUp() override { write_bytes(home / "codepage.dat", two_blocks()); }
};

TEST_F(CodepageTest, LoadFillsNamesByHowItWasFound) {
    CharsetTranslation r;
    ASSERT_EQ(1, load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "TEST-B", &r));
    EXPECT_STREQ("", r.first_name);
    EXPECT_STREQ("TEST-B", r.second_name);
    EXPECT_EQ(1, r.index);
    EXPECT_EQ(2, r.table_count);
    EXPECT_EQ(CHARSET_HAS_MAP, r.flags);

    ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, 0, nullptr, &r));
    EXPECT_STREQ("TESTA", r.first_name);
    EXPECT_STREQ("test-a", r.second_name);
    EXPECT_EQ(CHARSET_ASCII_LOW | CHARSET_HAS_TABLES, r.flags);
    EXPECT_TRUE(r.map.empty());

    // A first name that fills all 20 bytes, no NUL after it.
    ASSERT_EQ(1, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "testb-with-20-chars!", &r));
    EXPECT_EQ(1, r.index);
    EXPECT_EQ(0, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "TESTB-WITH-20-CHARS!X", &r));
    EXPECT_EQ(0, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "TESTB", &r));
    EXPECT_EQ(0, r.table_count);
    EXPECT_EQ(0, load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "TESTA", &r)); // a first name is no MIME name
    EXPECT_EQ(0, load_charset(CHARSET_BY_INDEX_MAP, 2, nullptr, &r));
}

TEST_F(CodepageTest, Translation) {
    CharsetTranslation a, b, a_tables, b_map;
    ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_MAP, 0, nullptr, &a));
    ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, 1, nullptr, &b));
    ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, 0, nullptr, &a_tables));
    ASSERT_EQ(1, load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "test-b", &b_map));

    // Table 0, a keyed table, a key no table has; 'A' passes because A's lower half is ASCII.
    std::string text = "A\x80\x81\x82";
    translate_charset(text.data(), text.size(), &a, &b);
    EXPECT_EQ("A\x91*\x90", text);

    // B's lower half goes through its map.
    text = "AB";
    translate_charset(text.data(), text.size(), &b_map, &a_tables);
    EXPECT_EQ("aB", text);

    // Same block: nothing changes, though one record holds the map and the other the tables.
    text = "A\x80";
    translate_charset(text.data(), text.size(), &a, &a_tables);
    EXPECT_EQ("A\x80", text);
    // A source without its map or a target without tables changes nothing either.
    translate_charset(text.data(), text.size(), &a_tables, &b);
    translate_charset(text.data(), text.size(), &a, &b_map);
    EXPECT_EQ("A\x80", text);

    free_charset(&b);
    EXPECT_EQ(0, b.table_count);
    EXPECT_EQ(0, b.flags & (CHARSET_HAS_MAP | CHARSET_HAS_TABLES));
    translate_charset(text.data(), text.size(), &a, &b);
    EXPECT_EQ("A\x80", text);
}

TEST(Codepage, MissingFileLoadsNothing) {
    TempHome home;
    CharsetTranslation a, b;
    EXPECT_EQ(0, load_charset(CHARSET_BY_INDEX_MAP, 0, nullptr, &a));
    EXPECT_EQ(0, load_charset(CHARSET_BY_INDEX_TABLES, 0, nullptr, &b));
    EXPECT_EQ(0, a.table_count);
    std::string text = "\x80\x81";
    translate_charset(text.data(), text.size(), &a, &b);
    EXPECT_EQ("\x80\x81", text);
}

TEST(Codepage, DamagedFilesAreRefused) {
    std::string good = two_blocks();
    auto with = [&](size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    std::string past_end = good;
    put_u32(past_end, 4, uint32_t(good.size() - 100));
    std::string far = good;
    put_u32(far, 4, 0xFFFFFFF0u);
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {.name = "cut inside the second block's tables", .file = good.substr(0, good.size() - 1)},
        {.name = "cut inside the second block's head", .file = good.substr(0, 12 + 574 + 257 + 100)},
        {.name = "cut inside the offset table", .file = good.substr(0, 6)},
        {.name = "offset leaves the tables outside", .file = past_end},
        {.name = "offset far past the end", .file = far},
        {.name = "table count 0", .file = with(12 + 574 + 257 + 60, 0)},
        {.name = "table count larger than the file", .file = with(12 + 574 + 257 + 60, char(200))},
    };
    for (const Case& c : cases) {
        TempHome home;
        write_bytes(home / "codepage.dat", c.file);
        CharsetTranslation r;
        EXPECT_EQ(0, load_charset(CHARSET_BY_INDEX_TABLES, 1, nullptr, &r)) << c.name;
        EXPECT_EQ(0, r.table_count) << c.name;
    }
    // A 0 entry ends the table: what follows it is not looked at.
    TempHome home;
    std::string s = good;
    put_u32(s, 0, 0);
    write_bytes(home / "codepage.dat", s);
    CharsetTranslation r;
    EXPECT_EQ(0, load_charset(CHARSET_BY_INDEX_MAP, 1, nullptr, &r));
    EXPECT_EQ(0, load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "test-b", &r));
}

} // namespace
