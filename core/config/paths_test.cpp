/*
 * Checks path expansion, the quarter-hour mask test, the cutting of the home directory and the
 * packed fields of the main record. The expansion and mask tests are tables of inputs with
 * expected results, each run through one loop, so a new case is a new row. Environment variables
 * and the home directory belong to the whole process, and the tests set them without restoring the
 * earlier values.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Byte 0 is 2 for the two letter pairs after it, C to E and D to F, each stored as from and to.
DriveMapProfile profile_d_to_f() {
    DriveMapProfile p{};
    p.bytes[0] = 2;
    p.bytes[1] = 'C';
    p.bytes[2] = 'E';
    p.bytes[3] = 'D';
    p.bytes[4] = 'F';
    return p;
}

struct ExpandCase {
    const char* in;
    const char* out; // null: refused, path unchanged
    size_t size;
};

TEST(ExpandPath, Cases) {
    setenv("CORVANE_T_TMP", "/var/tmp", 1);
    setenv("CORVANE_T_LONG", std::string(70, 'x').c_str(), 1);
    unsetenv("CORVANE_T_UNSET");
    DriveMapProfile p = profile_d_to_f();
    const ExpandCase cases[] = {
        {"d:/mail/in/", "F:/mail/in/", 80},           // drive map, lower-case letter
        {"c:\\tav\\", "E:/tav/", 80},                 // first matching pair, "\" to "/"
        {"x:\\other\\", "x:/other/", 80},             // no pair for the letter
        {"<CORVANE_T_TMP>\\x\\", "/var/tmp/x/", 80},  // variable then separators
        {"a<b", "ab", 80},                            // unmatched "<" dropped
        {"/a/<CORVANE_T_UNSET>/b/", "/a//b/", 80},    // undefined variable: nothing
        {"<>/z", "/z", 80},                           // empty name
        {"/<CORVANE_T_LONG>/", "", 0},                // 72 characters fit in 80 ...
        {"/base/dir/<CORVANE_T_LONG>/", nullptr, 80}, // ... 81 do not
        {"/exactly/", "/exactly/", 10},               // 9 characters and the NUL
        {"/exactly/", nullptr, 9},
        {"", "", 80},
        {"WC:\\<CORVANE_T_UNSET>sem\\", "WC:\\sem\\", 80}, // a WinServer path keeps its backslashes
        {"wc:/sem/", "wc:/sem/", 80},                         // ... which "wc:/" is not
    };
    for (const ExpandCase& c : cases) {
        // The buffer is larger than the sizes passed, so a refusal comes from the size argument
        // and not from the real room.
        char buf[200];
        strcpy(buf, c.in);
        // Size 0 marks the row whose result is judged by its length alone; the call itself still
        // gets 80.
        size_t size = c.size ? c.size : 80;
        int ok = expand_path_with(buf, size, &p);
        if (c.out == nullptr) {
            EXPECT_EQ(ok, 0) << c.in;
            EXPECT_STREQ(buf, c.in) << "a refused path stays as it was";
        } else if (c.size == 0) {
            EXPECT_EQ(ok, 1) << c.in;
            EXPECT_EQ(strlen(buf), 72u);
        } else {
            EXPECT_EQ(ok, 1) << c.in;
            EXPECT_STREQ(buf, c.out) << c.in;
        }
    }
}

TEST(ExpandPath, NoProfileKeepsDriveLetter) {
    char buf[80] = "d:\\x\\";
    EXPECT_EQ(expand_path_with(buf, sizeof buf, nullptr), 1);
    EXPECT_STREQ(buf, "d:/x/");
}

TEST(QuarterHourWindow, Cases) {
    // The mask has one bit per quarter hour, at hour * 4 + minute / 15: 1:00 gives 4, bit 4 of
    // byte 0, and 23:45 gives 95, bit 7 of byte 11. The row with no bit set expects 1, so an empty
    // mask sets no limit.
    uint8_t zero[12] = {}, full[12], bit0[12] = {}, bit4[12] = {}, last[12] = {};
    memset(full, 0xFF, sizeof full);
    bit0[0] = 0x01;
    bit4[0] = 0x10;
    last[11] = 0x80;
    struct {
        const uint8_t* mask;
        int hour, minute, expect;
    } cases[] = {
        {zero, 13, 7, 1},  {full, 3, 59, 1},  {bit0, 0, 0, 1},   {bit0, 0, 14, 1}, {bit0, 0, 15, 0},
        {bit0, 1, 0, 0},   {bit4, 1, 0, 1},   {bit4, 1, 14, 1},  {bit4, 0, 59, 0}, {bit4, 1, 15, 0},
        {last, 23, 45, 1}, {last, 23, 44, 0}, {last, 11, 45, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(in_quarter_hour_window_at(c.mask, c.hour, c.minute), c.expect) << c.hour << ":" << c.minute;
}

TEST(HomeDirectory, CutAtLastSlash) {
    config_set_home_from_program("/opt/tav/bin/tavw");
    EXPECT_STREQ(config_home_dir(), "/opt/tav/bin");
    config_set_home_from_program("tavw");
    EXPECT_STREQ(config_home_dir(), ".");
    config_set_home_from_program("./tavw");
    EXPECT_STREQ(config_home_dir(), ".");
    // The slash at position 0 is kept, or the home would become an empty text; the join below then
    // adds no second slash.
    config_set_home_from_program("/tavw");
    EXPECT_STREQ(config_home_dir(), "/");
    char path[32];
    EXPECT_EQ(config_home_path(path, sizeof path, "general.tav"), 1);
    EXPECT_STREQ(path, "/general.tav");
}

TEST(GeneralConfigFields, AccessorsAndAliases) {
    static GeneralConfig cfg{};
    EXPECT_EQ(sizeof cfg.bytes, 3237u);
    cfg.set_log_mask(0xA00000FF);
    EXPECT_EQ(cfg.console_on(), 1u);    // mask bit 31 is byte 1560 bit 7
    EXPECT_EQ(cfg.log_to_stdout(), 1u); // mask bit 29 is byte 1560 bit 5
    cfg.set_mailer_kind(17);
    cfg.set_text_history(1);
    // Kind 17 sits one bit up as 0x22, and the text history flag is bit 0, together 0x23.
    EXPECT_EQ(cfg.bytes[1532], 0x23);
    EXPECT_EQ(cfg.set_sysop_name(std::string(39, 's').c_str()), 1);
    EXPECT_EQ(cfg.set_sysop_name(std::string(40, 's').c_str()), 0);
    cfg.set_list_count(CMD_LIST_G, 70);
    cfg.set_editing_level(3);
    // 70 needs seven bits and the count has six, so 6 is left; level 3 fills the two bits above,
    // and the byte reads 0xC6.
    EXPECT_EQ(cfg.list_count(CMD_LIST_G), 70u & 63);
    EXPECT_EQ(cfg.bytes[1367], 0xC0 | (70 & 63));
    const ConfigField* f = config_field(general_config_table, "flag_dir");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->offset, 598);
    EXPECT_EQ(f->a, 80);
}

} // namespace
