// Loading tavcfg.dat's messages: the three fixed failures, and the program's own texts for what a file
// lacks or holds in a form that does not take the program's arguments.
#include "tavcfg/cfglang.h"

#include "core/lang/compiler/cfgdat_compiler.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Runs the loader on small images compiled from message source and written to a temporary
// directory. The fixture makes that directory current, because the loader looks there first, and
// returns to the old one afterwards. It resets the loader before and after a test, since the
// loaded messages are global and would otherwise carry over. The tests then compare the failure
// text and code, or the messages handed out.
class CfgLang : public ::testing::Test {
  protected:
    TempDir dir;
    char saved[4096] = {};
    void SetUp() override {
        ASSERT_TRUE(getcwd(saved, sizeof saved));
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        cfglang_reset();
    }
    void TearDown() override {
        cfglang_reset();
        EXPECT_EQ(chdir(saved), 0);
    }
    std::vector<uint8_t> compile(const std::string& source) {
        CfgdatSource src;
        std::string why;
        std::vector<uint8_t> image;
        // The build is skipped when parsing fails, so the text in why belongs to the step that
        // went wrong. EXPECT does not stop the test; the image is returned either way.
        EXPECT_TRUE(cfgdat_parse_source("t.txt", source, &src, &why) && cfgdat_build(src, &image, &why)) << why;
        return image;
    }
    void put(const std::vector<uint8_t>& image) { write_text(dir / "tavcfg.dat", std::string(image.begin(), image.end())); }
};

TEST_F(CfgLang, TheThreeFailures) {
    std::vector<uint8_t> good = compile("message 1 \"Ja\"\n");
    struct Case {
        const char* name;
        int change_at; // -1: no file
        const char* text;
    };
    const Case cases[] = {
        {.name = "no file", .change_at = -1,
         .text = "tavcfg.dat not found!\ntavcfg.dat non-trouv\xc3\xa9!\ntavcfg.dat nicht gefunden!\n"},
        {.name = "version 4", .change_at = 140,
         .text = "Incorrect tavcfg.dat file version!\nMauvaise version du fichier tavcfg.dat!\n"
                 "Falsche Version des tavcfg.dat!\n"},
        {.name = "a byte after 140", .change_at = 150,
         .text = "Tavcfg.dat damaged!\nLe fichier tavcfg.dat a \xc3\xa9t\xc3\xa9 endommag\xc3\xa9!\n"
                 "Die Datei tavcfg.dat ist besch\xc3\xa4" "digt!\n"},
    };
    for (const Case& c : cases) {
        // Clears the file of the previous case, so that a case without a change finds none.
        unlink("tavcfg.dat");
        if (c.change_at >= 0) {
            // A fresh copy for each case keeps the changed bytes from adding up.
            std::vector<uint8_t> bad = good;
            bad[(size_t)c.change_at] ^= 1; // 5 becomes 4 at 140
            put(bad);
        }
        // With messages still marked as loaded, the next call would return 0 without looking at
        // the file.
        cfglang_reset();
        testing::internal::CaptureStderr();
        int code = cfglang_load_messages_checked();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.name;
        EXPECT_EQ(code, 255) << c.name;
    }
}

TEST_F(CfgLang, OwnTextsForWhatTheFileLacksOrHoldsWrongly) {
    // 150 takes two texts where the program passes one; 311 is not in the file; 1 is the file's own.
    put(compile("message 1 \"Ja\"\nmessage 150 \"Held by %s and %s\" @ s s\nmessage 294 \"%n\" @raw\n"));
    ASSERT_EQ(cfglang_load_messages_checked(), 0);
    EXPECT_STREQ(cfg_message(1), "Ja");
    EXPECT_STREQ(cfg_message(150), "The configuration is in use by %s:");
    EXPECT_NE(std::string(cfg_message(311)), "");
    // The image was built with a bare "%n" in it, so it is the load that has to keep this text
    // out.
    EXPECT_EQ(std::string(cfg_message(294)).find("%n"), std::string::npos) << "a conversion the program never allows";
    // 4000 lies past the built-in texts as well as the loaded table, which leaves the empty
    // string.
    EXPECT_STREQ(cfg_message(4000), "") << "a number nobody has";
}

} // namespace
