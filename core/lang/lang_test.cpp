/*
 * Decodes language-file images built by hand or by lang_encode and compares the texts, then runs
 * the loader on files in the build directory and in temporary homes. Hand-made images pin down the
 * byte layout and the error codes, while random and mutated ones cover round trips and damaged
 * input. The home directory is shared by the whole process, so a test that points it elsewhere
 * sets it back to the build's bin directory at its end. Several tests need the tav.dat built
 * there.
 */
#include "core/lang/compiler/compiler.h"
#include "core/lang/lang.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace {

// A whole file whose twelve sections all point at one section image.
std::vector<uint8_t> one_section_file(const std::vector<int>& symbols, const std::vector<uint8_t>& section) {
    // The header is 32 presence bytes and 12 offsets of 4 bytes, 80 in all, so the section image
    // starts right behind it.
    std::vector<uint8_t> file(80, 0);
    // Byte value n sets bit n counted from the top: 'a' is 97, which is byte 12 and mask 0x40.
    for (int v : symbols)
        file[v / 8] |= (uint8_t)(0x80 >> (v % 8));
    // 80 fits in the lowest byte of a little-endian offset; the other three stay 0.
    for (int s = 0; s < 12; s++)
        file[32 + 4 * s] = 80;
    file.insert(file.end(), section.begin(), section.end());
    return file;
}

struct Decoded {
    bool ok;
    LangError error;
    std::vector<std::string> texts;
};

// The texts are copied before the table is freed. After a failed decode the table is still empty,
// so texts is empty and freeing it does nothing.
Decoded decode(const std::vector<uint8_t>& file, int section) {
    MessageTable table;
    Decoded d{};
    d.ok = lang_decode_image(file.data(), (uint32_t)file.size(), section, &table, &d.error) != 0;
    for (uint32_t i = 0; i < table.count; i++)
        d.texts.push_back(table.entries[i]);
    lang_free_section(&table);
    return d;
}

// A file that cannot be opened gives an empty string; the tests that read the built tav.dat check
// for that before using it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns an empty list when the directory cannot be opened, which the caller must treat as a
// failure, or its comparison would check nothing. The order is whatever readdir gives.
std::vector<std::string> lang_sources() {
    std::vector<std::string> files;
    std::string dir = std::string(CORVANE_SOURCE_DIR) + "/lang";
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    return files;
}

} // namespace

// Worked by hand: symbols NUL and 'a' (width 2), text "aaa\0". Codes 1 ('a'), 2 (the next free code:
// "aa"), then the width grows to 3 because next free 3 + 1 reaches 4, and 0 (NUL) is read with 3 bits:
// 01 10 000 -> 0x60. Final next free code 4.
const std::vector<uint8_t> golden_section = {0, 0, 0, 4, 4, 0, 0, 0, 0x60};

TEST(LangDecode, HandComputedGoldenSection) {
    Decoded d = decode(one_section_file({0, 'a'}, golden_section), LANG_MAIN);
    ASSERT_TRUE(d.ok) << lang_error_text(d.error);
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_EQ(d.texts[0], "aaa");
}

// The presence bits cover all sections together, so the eleven empty ones still count two symbols.
TEST(LangDecode, EncoderWritesTheGoldenSection) {
    std::string sections[12];
    sections[LANG_MAIN] = std::string("aaa") + '\0';
    std::vector<uint8_t> image = lang_encode(sections);
    std::vector<uint8_t> expected_head(80, 0);
    expected_head[0] = 0x80;  // byte value 0
    expected_head[12] = 0x40; // byte value 'a' (97)
    // Each empty section is just its 8-byte head, so the offsets go up by 8 and section 11 starts
    // at 80 + 88 = 168, which still fits in one byte.
    for (int s = 0; s < 12; s++)
        expected_head[32 + 4 * s] = (uint8_t)(80 + 8 * s);
    ASSERT_EQ(image.size(), 80u + 11 * 8 + golden_section.size());
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 80), expected_head);
    // An empty section: length 0, count = the two symbols, no codes.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 80, image.begin() + 88),
              (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 168, image.end()), golden_section);
}

TEST(LangDecode, CodeWidthStartsAtBitLengthOfSymbolCount) {
    // 256 symbols: the first code takes 9 bits. Text "\x01\0": codes 1 and 0, 9 bits each.
    std::vector<int> all;
    for (int v = 0; v < 256; v++)
        all.push_back(v);
    // The bits 000000001 000000000 fill the bytes 0x00 0x80 and two bits of the last one. The
    // count bytes 0, 1, 0, 0 are 256 in little-endian order, the lowest value accepted with 256
    // symbols.
    Decoded d = decode(one_section_file(all, {0, 0, 0, 2, 0, 1, 0, 0, 0x00, 0x80, 0x00}), 3);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_EQ(d.texts[0], "\x01");
}

TEST(LangDecode, EmptyTextsAreEntriesOfTheirOwn) {
    std::string sections[12];
    // The length is given because a string built from the literal alone would end at the first
    // NUL. It is 4 bytes for "one", 1 for the empty text and 6 for "three".
    sections[0] = std::string("one\0\0three\0", 11);
    Decoded d = decode(lang_encode(sections), 0);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.texts, (std::vector<std::string>{"one", "", "three"}));
    // The helper frees its table, so the image is decoded again to look texts up by number.
    MessageTable table;
    std::vector<uint8_t> image = lang_encode(sections);
    ASSERT_TRUE(lang_decode_image(image.data(), (uint32_t)image.size(), 0, &table, nullptr));
    EXPECT_STREQ(lang_message(&table, 0, 2), "three");
    EXPECT_STREQ(lang_message(&table, 0, 3), "[0.3]"); // beyond the table
    lang_free_section(&table);
}

TEST(LangDecode, RandomSectionsRoundTrip) {
    // A fixed seed gives the same sections on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // The small alphabet holds only NUL and 'x', which makes long repeats. The large one draws
    // about three bytes in four from 16 values and the rest from all 256.
    for (int alphabet : {2, 256}) {
        for (int round = 0; round < 20; round++) {
            std::string sections[12];
            for (int s = 0; s < 12; s++) {
                // The first ten rounds stay below 64 bytes and may draw a length of 0; the later
                // ones reach 5999 bytes, so the code width grows many times.
                size_t length = rng() % (round < 10 ? 64 : 6000);
                for (size_t i = 0; i < length; i++) {
                    // Runs and repeats exercise long strings and the next-free-code case.
                    int v =
                        alphabet == 2 ? (rng() % 5 == 0 ? 0 : 'x') : (int)(rng() % (rng() % 4 ? 16 : 256));
                    sections[s].push_back((char)v);
                }
                sections[s].push_back(0);
            }
            // Presence bits are shared by the file, so putting every byte value into one section
            // gives all twelve 256 initial symbols and a first code of 9 bits.
            if (alphabet == 256)
                for (int v = 0; v < 256; v++)
                    sections[5].push_back((char)v);
            std::vector<uint8_t> image = lang_encode(sections);
            for (int s = 0; s < 12; s++) {
                MessageTable table;
                LangError error;
                ASSERT_TRUE(lang_decode_image(image.data(), (uint32_t)image.size(), s, &table, &error))
                    << lang_error_text(error);
                // Compares the raw bytes rather than the entries: section 5 can end with values 1
                // to 255 after its last NUL, and those form no entry.
                EXPECT_EQ(std::string(table.text, table.length), sections[s]) << "section " << s;
                lang_free_section(&table);
            }
        }
    }
}

TEST(LangDecode, MalformedDataFailsCleanly) {
    std::vector<int> two = {0, 'a'};
    // The codes start 2 bits wide with next free code 2. 0xC0 begins with code 3, which is above
    // it; 0x80 begins with code 2 before there is a string to extend. 0x60 yields four bytes and
    // then has one bit left, too few for a 3-bit code when the length says 9. With length 2, its
    // second code "aa" no longer fits after 'a'.
    struct Case {
        const char* what;
        // Four length bytes, most significant first, four count bytes, least significant first,
        // then the codes.
        std::vector<uint8_t> section;
        LangError error;
    } cases[] = {
        {"code above the next free code", {0, 0, 0, 4, 4, 0, 0, 0, 0xC0}, LANG_DAMAGED},
        {"first code is the next free code", {0, 0, 0, 4, 4, 0, 0, 0, 0x80}, LANG_DAMAGED},
        {"stream ends before the length", {0, 0, 0, 9, 9, 0, 0, 0, 0x60}, LANG_DAMAGED},
        {"string longer than what remains", {0, 0, 0, 2, 4, 0, 0, 0, 0x60}, LANG_DAMAGED},
        {"dictionary bound too small", {0, 0, 0, 4, 2, 0, 0, 0, 0x60}, LANG_OVERFLOW},
        {"absurd length", {0x7F, 0, 0, 0, 4, 0, 0, 0, 0x60}, LANG_DAMAGED},
        {"absurd code count", {0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x60}, LANG_DAMAGED},
        {"count below the symbols", {0, 0, 0, 4, 1, 0, 0, 0, 0x60}, LANG_DAMAGED},
        {"section header cut short", {0, 0, 0}, LANG_DAMAGED},
    };
    // All offsets in these files are equal, so the section number asked for makes no difference.
    for (const Case& c : cases) {
        Decoded d = decode(one_section_file(two, c.section), 2);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
    }
    std::vector<uint8_t> file = one_section_file(two, golden_section);
    // The offset becomes 240, while the file has only 80 + 9 = 89 bytes.
    file[32 + 4 * 7] = 0xF0; // offset beyond the file
    EXPECT_EQ(decode(file, 7).error, LANG_DAMAGED);
    // 40 bytes hold all the presence bits but not the offsets, so the header size check must
    // refuse the file before an offset is read.
    EXPECT_EQ(decode(std::vector<uint8_t>(file.begin(), file.begin() + 40), 0).error, LANG_DAMAGED);
}

// Applies one to four random edits to the built file and decodes a random section. Either result
// is accepted, since an edit may hit another section or still give valid codes; what counts is
// that decoding ends and that the entries stay within the text.
TEST(LangDecode, MutatedLanguageFileNeverCrashes) {
    std::string built = read_file(std::string(CORVANE_BINARY_DIR) + "/bin/tav.dat");
    ASSERT_GT(built.size(), 80u);
    std::mt19937 rng(777);
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> file(built.begin(), built.end());
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % file.size();
            switch (rng() % 4) {
            case 0:
                file[at] ^= (uint8_t)(1u << (rng() % 8));
                break;
            case 1:
                file[at] = (uint8_t)rng();
                break;
            case 2:
                // Keeps at least one byte, so the next edit's remainder is never taken by zero.
                file.resize(at + 1);
                break;
            default:
                // Everything behind the new byte moves by one, so offsets to later sections no
                // longer point at their heads.
                file.insert(file.begin() + (long)at, (uint8_t)rng());
            }
        }
        int section = (int)(rng() % 12);
        MessageTable table;
        if (lang_decode_image(file.data(), (uint32_t)file.size(), section, &table, nullptr)) {
            loaded++;
            // An entry that ran past its section's text could be longer than the whole text.
            for (uint32_t i = 0; i < table.count; i++)
                ASSERT_LE(strlen(table.entries[i]), table.length);
            lang_free_section(&table);
        }
    }
    SUCCEED() << loaded << " mutated files still decoded";
}

TEST(LangFile, CatalogueDecodesBackToItsSources) {
    std::vector<std::string> files = lang_sources();
    ASSERT_FALSE(files.empty());
    LangCatalogue catalogue;
    std::string error;
    // All sources go into one catalogue, which is complete only after the last of them; only then
    // is it checked and compared.
    for (const std::string& path : files)
        ASSERT_TRUE(lang_parse_source(path, read_file(path), &catalogue, &error)) << error;
    ASSERT_TRUE(lang_check_catalogue(catalogue, &error)) << error;

    lang_set_home(CORVANE_BINARY_DIR "/bin");
    for (int s = 0; s < 12; s++) {
        MessageTable table;
        // This path also runs the check of the conversions, so the built texts must agree with the
        // compiled list of signatures too.
        ASSERT_TRUE(lang_load_section(s, &table)) << "section " << s;
        const std::vector<LangEntry>& entries = catalogue.sections[s];
        ASSERT_EQ(table.count, entries.size()) << "section " << s;
        for (size_t n = 0; n < entries.size(); n++)
            EXPECT_EQ(table.entries[n], entries[n].text) << s << "." << n;
        lang_free_section(&table);
    }
    // The main table is loaded once per process, so the home must already point to the built file
    // here.
    lang_load_main();
    EXPECT_STREQ(main_message(44), "Evt");
    // A skipped number inside the table is an empty text; only a number beyond the table gets the
    // bracketed fallback on the next line.
    EXPECT_STREQ(main_message(543), ""); // a gap
    EXPECT_STREQ(main_message(100000), "[11.100000]");
}

TEST(LangFile, MissingFileFailsWithoutEndingTheProgram) {
    lang_set_home("/nonexistent-corvane-home");
    MessageTable table;
    LangError error = LANG_OK;
    EXPECT_FALSE(lang_load_section(3, &table, &error));
    EXPECT_EQ(error, LANG_MISSING);
    // The failed load must not have touched the table.
    EXPECT_EQ(table.entries, nullptr);
    lang_set_home(CORVANE_BINARY_DIR "/bin");
}

TEST(LangFileDeathTest, MissingFileEndsTheProgramAtStartUp) {
    // In this style the child process runs the test binary afresh up to this test instead of going
    // on from a plain fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the home set there does not reach the other tests. The
    // expected message is a regular expression matched against standard error, hence the escaped
    // brackets.
    EXPECT_EXIT(
        {
            lang_set_home("/nonexistent-corvane-home");
            MessageTable table;
            lang_require_section(LANG_MAIN, &table);
        },
        testing::ExitedWithCode(255), "Couldn't open Tav's language file! \\(tav.dat\\)");
}

TEST(LangFile, FailedReloadKeepsTheOldTable) {
    std::string sections[12];
    sections[11] = std::string("kept\0", 5);
    std::vector<uint8_t> image = lang_encode(sections);
    MessageTable table;
    ASSERT_TRUE(lang_decode_image(image.data(), (uint32_t)image.size(), 11, &table, nullptr));
    // The encoder writes section 11 last, so cutting one byte from the image takes away part of
    // its codes.
    image.resize(image.size() - 1);
    // Decodes into the table that already holds "kept"; a decoder that freed or filled it before
    // failing would show in the next lookup.
    EXPECT_FALSE(lang_decode_image(image.data(), (uint32_t)image.size(), 11, &table, nullptr));
    EXPECT_STREQ(lang_message(&table, 11, 0), "kept");
    lang_free_section(&table);
}

TEST(LangFile, TextsThatDoNotFitTheirCallersAreDropped) {
    // A foreign tav.dat: 11.51 takes a string in our catalogue, 11.480 a char and three ints; 11.2 is no
    // message of ours and must take nothing; 0.2 (a help page) is printed as it stands.
    std::string sections[12];
    // 481 entries make 480 the last number; those not set below are empty texts and pass the
    // check.
    std::vector<std::string> main(481);
    main[2] = "stray %s";
    main[51] = "to %i";
    main[480] = "%c in %i:%02i:%02i";
    for (const std::string& t : main)
        sections[11] += t + '\0';
    // Two empty texts come first, so the page is number 2: 2 + 21 + 1 = 24 bytes.
    sections[0] = std::string("\0\0page with 100% and %s\0", 24);
    std::vector<uint8_t> image = lang_encode(sections);
    TempDir dir;
    std::string path = dir / "tav.dat";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    lang_set_home(dir.path.c_str());
    MessageTable table, options;
    // Dropped texts do not make a load fail, so both sections must load.
    ASSERT_TRUE(lang_load_section(11, &table));
    ASSERT_TRUE(lang_load_section(0, &options));
    EXPECT_STREQ(lang_message(&table, 11, 2), "[11.2]");
    EXPECT_STREQ(lang_message(&table, 11, 51), "[11.51]");
    EXPECT_STREQ(lang_message(&table, 11, 480), "%c in %i:%02i:%02i");
    // Its lone percent sign and its %s would fail the check; the text survives because its
    // signature in the list is null.
    EXPECT_STREQ(lang_message(&options, 0, 2), "page with 100% and %s");
    lang_free_section(&table);
    lang_free_section(&options);
    lang_set_home(CORVANE_BINARY_DIR "/bin");
}

TEST(LangFile, FoundUnderAnotherCaseOfItsName) {
    // Homes copied from the Windows system hold "TAV.DAT"; the file layer finds it as "tav.dat".
    std::string built = read_file(std::string(CORVANE_BINARY_DIR) + "/bin/tav.dat");
    ASSERT_FALSE(built.empty());
    TempDir dir;
    std::string path = dir / "TAV.DAT";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(built.data(), 1, built.size(), f);
    fclose(f);
    lang_set_home(dir.path.c_str());
    MessageTable table;
    LangError why = LANG_OK;
    EXPECT_TRUE(lang_load_section(11, &table, &why)) << lang_error_text(why);
    EXPECT_GT(table.count, 469u);
    lang_free_section(&table);
    lang_set_home(CORVANE_BINARY_DIR "/bin");
}

TEST(LangFile, FifoOrDirectoryInPlaceOfTheFileFailsAtOnce) {
    // A FIFO would hold a blocking open until a writer came; the start must fail instead.
    TempDir dir;
    // With O_NONBLOCK a FIFO opens for reading at once even without a writer. The file type is
    // then refused, so the reason is damaged data and not a missing file.
    ASSERT_EQ(mkfifo((dir / "tav.dat").c_str(), 0600), 0);
    lang_set_home(dir.path.c_str());
    MessageTable table;
    LangError why = LANG_OK;
    EXPECT_FALSE(lang_load_section(11, &table, &why));
    EXPECT_EQ(why, LANG_DAMAGED);
    // The name must be free before a directory can take it.
    unlink((dir / "tav.dat").c_str());
    // A directory can be opened for reading as well, so it too is refused by its type.
    ASSERT_EQ(mkdir((dir / "tav.dat").c_str(), 0700), 0);
    EXPECT_FALSE(lang_load_section(11, &table, &why));
    EXPECT_EQ(why, LANG_DAMAGED);
    lang_set_home(CORVANE_BINARY_DIR "/bin");
}

namespace {

// The program's own copy of section 9 for the cases below: texts 0, 2 and 3 (1 skipped in the sources,
// so empty as in a file).
const char own_section_9[] = "own 0\0\0own 2\0own 3\0";
// The size leaves out the NUL the compiler adds to the literal, which would otherwise count as a
// fifth, empty text. The 19 bytes left hold texts at 0, 6, 7 and 13.
const LangBuiltin own_texts[] = {{9, own_section_9, sizeof own_section_9 - 1}, {-1, nullptr, 0}};

} // namespace

// Each case writes a file or none, loads section 9 with the own copy behind it and compares text
// by text. In the third case the file has five texts and the own copy four, so the merged table
// has five and number 4 can only come from the file.
TEST(LangFile, BuiltinTextsFillWhatTheFileLacks) {
    struct Case {
        const char* name;
        bool file = true;                  // a tav.dat in the home at all
        std::vector<std::string> section;  // its texts of section 9, none: no such section
        std::vector<const char*> expect;
    } cases[] = {
        {.name = "no tav.dat", .file = false, .section = {}, .expect = {"own 0", "", "own 2", "own 3"}},
        {.name = "a tav.dat without the section", .section = {}, .expect = {"own 0", "", "own 2", "own 3"}},
        // Texts 0 and 4 of section 9 take no arguments (4 is no format at all).
        {.name = "the file's texts first, its gaps filled",
         .section = {"file 0", "", "", "", "file 4"},
         .expect = {"file 0", "", "own 2", "own 3", "file 4"}},
        // A text taking arguments nobody passes is dropped by the check and the own one used.
        {.name = "a dropped text", .section = {"%s"}, .expect = {"own 0", "", "own 2", "own 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) {
            // A case without texts leaves section 9 at zero bytes, while section 11 keeps the file
            // from being empty.
            std::string sections[12];
            sections[11] = std::string("main\0", 5);
            for (const std::string& t : c.section)
                sections[9] += t + '\0';
            std::vector<uint8_t> image = lang_encode(sections);
            FILE* f = fopen((dir / "tav.dat").c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(image.data(), 1, image.size(), f);
            fclose(f);
        }
        lang_set_home(dir.path.c_str());
        MessageTable table;
        // Must succeed even without a file, because the own copy has this section.
        ASSERT_TRUE(lang_load_section_or_builtin(own_texts, 9, &table));
        for (size_t n = 0; n < c.expect.size(); n++)
            EXPECT_STREQ(lang_message(&table, 9, uint32_t(n)), c.expect[n]) << "text " << n;
        // Number 50 is beyond both sources, so merging must not have made an entry for it.
        EXPECT_STREQ(lang_message(&table, 9, 50), "[9.50]");
        lang_free_section(&table);
    }
    lang_set_home(CORVANE_BINARY_DIR "/bin");
}
