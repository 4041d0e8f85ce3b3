// The colour schemes: the grid's steps, ".csf" files and both scheme screens on the memory console.
#include "tavcfg/system_test_util.h"

#include <cstring>

namespace {

// Drives the grid, the file functions and both colour editors on a console in memory, then
// compares g_config and the files written. A test queues its keys before it calls an editor,
// because the call returns only when those keys have led out of every screen. The key sequences
// therefore depend on the order of the items on the screens. Files are written under plain names
// and read back through dir, so the fixture's directory has to be the current one.
class Colours : public SystemScreenTest {};

TEST(ColourGrid, Steps) {
    struct Case {
        uint8_t from;
        uint32_t key;
        uint8_t want;
    };
    // The first four cases cross an edge of the byte: 0x05 - 0x10 is -0x0B, stored as 0xF5. Enter
    // is no step and leaves the value alone.
    const Case cases[] = {{0x05, KEY_UP, 0xF5},   {0xF5, KEY_DOWN, 0x05}, {0x00, KEY_LEFT, 0xFF},
                          {0xFF, KEY_RIGHT, 0x00}, {0x1E, KEY_RIGHT, 0x1F}, {0x1E, KEY_ENTER, 0x1E}};
    for (const Case& c : cases) EXPECT_EQ(colour_step(c.from, c.key), c.want) << (int)c.from << " " << c.key;
}

TEST_F(Colours, PickColourEnterTakesEscKeeps) {
    keys({KEY_UP, KEY_ENTER});
    EXPECT_EQ(pick_colour(0x05), 0xF5);
    // Up and Right have moved to 0xF6 by the time Esc drops the choice.
    keys({KEY_UP, KEY_RIGHT, KEY_ESC});
    EXPECT_EQ(pick_colour(0x05), 0x05);
}

TEST_F(Colours, FileNames) {
    EXPECT_EQ(csf_file_name("blue"), "blue.csf");
    EXPECT_EQ(csf_file_name("Blue.CSF"), "Blue.CSF");
    // 251 characters and the four of the ending make exactly 255, the longest name accepted.
    EXPECT_EQ(csf_file_name(std::string(251, 'a').c_str()), std::string(251, 'a') + ".csf");
    EXPECT_EQ(csf_file_name(std::string(252, 'a').c_str()), "") << "the ending would pass 255 characters";
}

TEST_F(Colours, SavedFilesAreTheGoldenImages) {
    uint8_t scheme[SCHEME_SIZE];
    // The bytes run from 0x10 to 0x26, all different, so a shifted or swapped byte would show.
    for (int i = 0; i < SCHEME_SIZE; i++) scheme[i] = (uint8_t)(0x10 + i);
    ASSERT_TRUE(csf_save("a.csf", CSF_CONFIG, scheme, SCHEME_SIZE));
    std::string want = std::string(1, '\x01') + std::string((const char*)scheme, SCHEME_SIZE);
    EXPECT_EQ(read_text(dir / "a.csf"), want);
    ASSERT_TRUE(csf_save("m.csf", CSF_MAILER, builtin_mailer_scheme, MAILER_SCHEME_SIZE));
    // The length is given because the third byte is zero and would otherwise end the string there.
    EXPECT_EQ(read_text(dir / "m.csf"),
              std::string("\x02\x03\x00\x07\x07\x07\x0E\x09\x03\x0F\x01\x1F\x17\x1B\x79\xB0\x5F", 17));

    uint8_t back[SCHEME_SIZE] = {};
    EXPECT_EQ(csf_load("a.csf", CSF_CONFIG, back, SCHEME_SIZE), 1);
    EXPECT_EQ(memcmp(back, scheme, SCHEME_SIZE), 0);
    EXPECT_EQ(csf_load("m.csf", CSF_CONFIG, back, SCHEME_SIZE), -1) << "the other kind";
    // The right kind, but two colour bytes where 23 are needed.
    write_text(dir / "short.csf", std::string("\x01\x10\x11", 3));
    uint8_t untouched[SCHEME_SIZE];
    memcpy(untouched, back, SCHEME_SIZE);
    EXPECT_EQ(csf_load("short.csf", CSF_CONFIG, back, SCHEME_SIZE), -2);
    EXPECT_EQ(memcmp(back, untouched, SCHEME_SIZE), 0) << "a short file changes nothing";
    EXPECT_EQ(csf_load("none.csf", CSF_CONFIG, back, SCHEME_SIZE), 0);
}

TEST_F(Colours, SaveDialogAppendsTheEnding) {
    // Item 3 opens the file screen only while the custom scheme is active; with another it would
    // copy that scheme.
    g_config.set_colour_scheme(SCHEME_CUSTOM);
    memcpy(g_config.custom_scheme(), builtin_schemes[SCHEME_FASTECHO].bytes, SCHEME_SIZE);
    // Item 3 on screen 11 opens screen 12; its item 1 saves.
    keys({KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ENTER});
    text("mine");
    // Enter takes the name, the first Esc leaves screen 12 and the second screen 11.
    keys({KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_config_colours();
    std::string file = read_text(dir / "mine.csf");
    // One kind byte and 23 scheme bytes.
    ASSERT_EQ(file.size(), 24u);
    EXPECT_EQ(file[0], 1);
    EXPECT_EQ(memcmp(file.data() + 1, builtin_schemes[SCHEME_FASTECHO].bytes, SCHEME_SIZE), 0);
}

TEST_F(Colours, MailerFileRefusedOnTheConfigScreen) {
    g_config.set_colour_scheme(SCHEME_CUSTOM);
    memcpy(g_config.custom_scheme(), builtin_schemes[SCHEME_ORIGINAL].bytes, SCHEME_SIZE);
    // The one file in the directory, so the first Enter in the list picks it.
    ASSERT_TRUE(csf_save("tavw.csf", CSF_MAILER, builtin_mailer_scheme, MAILER_SCHEME_SIZE));
    // Screen 12 item 2 loads: the file chosen, message 69, a key, the list again left with Esc.
    keys({KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ENTER, ' ', KEY_ESC, KEY_ESC, KEY_ESC});
    edit_config_colours();
    EXPECT_GT(shown("holds the other program's colours"), 0);
    EXPECT_EQ(memcmp(g_config.custom_scheme(), builtin_schemes[SCHEME_ORIGINAL].bytes, SCHEME_SIZE), 0);
}

TEST_F(Colours, NextSchemeAndCopyIntoCustom) {
    g_config.set_colour_scheme(SCHEME_ORIGINAL);
    // Item 2 twice: Lightning; item 3 copies it into the custom scheme.
    keys({KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC});
    edit_config_colours();
    // Copying does not select the custom scheme: the active one is still Lightning, two steps
    // after Original.
    EXPECT_EQ(g_config.colour_scheme(), (uint32_t)SCHEME_LIGHTNING);
    EXPECT_EQ(memcmp(g_config.custom_scheme(), builtin_schemes[SCHEME_LIGHTNING].bytes, SCHEME_SIZE), 0);
    EXPECT_EQ(config_changed, 1);
}

TEST_F(Colours, LeavingMailerScreenOnOriginalStoresTheBuiltInScheme) {
    // 0x42 does not occur in the built-in scheme, so any byte left over would be noticed.
    memset(g_config.colours(), 0x42, MAILER_SCHEME_SIZE);
    g_config.set_mailer_scheme(1);
    // Item 2 switches to "Original", Esc leaves.
    keys({KEY_DOWN, KEY_ENTER, KEY_ESC});
    edit_mailer_colours();
    EXPECT_EQ(memcmp(g_config.colours(), builtin_mailer_scheme, MAILER_SCHEME_SIZE), 0);
    EXPECT_EQ(g_config.mailer_scheme(), 0u);
}

TEST_F(Colours, MailerCustomColourPicked) {
    memcpy(g_config.colours(), builtin_mailer_scheme, MAILER_SCHEME_SIZE);
    g_config.set_mailer_scheme(1);
    // Item 4 is the first colour: Up in the grid, Enter takes it.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_UP, KEY_ENTER, KEY_ESC});
    edit_mailer_colours();
    // The first colour is 0x03, and one row up from the top row wraps to 0xF3.
    EXPECT_EQ(g_config.colours()[0], 0xF3);
    EXPECT_EQ(g_config.mailer_scheme(), 1u);
}

} // namespace
