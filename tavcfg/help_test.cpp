// The help viewer: the text scanner and link parser, and the viewer on the memory console over test
// topics.
#include "tavcfg/help.h"
#include "tavcfg/screen.h"
#include "tavcfg/test_console.h"

#include <random>

namespace {

// Checks the help scanner on its own and the viewer as a whole. The HelpScan tests pass marked-up
// strings to help_scan and compare the resulting lines, links and item line. The HelpViewer tests
// run over the small topic set below: they queue keys or mouse clicks first, because help_open
// returns only once the viewer is left, and then search the captured screens. A test that opens
// the viewer twice clears the captures in between, so that indexes start from 0 again.
std::string filler(int from, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += " \"filler " + std::to_string(from + i) + "\"";
    return s;
}

// Topic 5: sections One to Four (Two belongs to a hidden item), then enough lines that item 3 can open
// at the top. Topic 6 links to itself; 37 and 40 are help on help and the index.
const std::string topics = R"(
message 1 "Yes"
message 2 "No"
message 146 "M146 no further"
message 147 "Help title"
help 5 "{base}Top" "^^One" "line a" "^^Two hidden" "line b" "^^Three" "%%Index%% and %%Six%%" "^^Four")" +
                           filler(0, 40) + R"( "40 6,2"
help 6 "Six %%again%%" "second line" "6"
help 37 "Help on help %%six%%" "6"
help 40 "The index" ""
screen 1
  title "S"
  window 3 10 8 40
  help 5
  item 2 3 10 "One"
  item 3 3 10 "Two"
  item 4 3 10 "Three"
end
)";

// A capture holds 81 characters per row, 80 cells and one more, so row 2 starts at offset 81. Row
// 1 is the window's title row and row 2 the first line of text.
class HelpViewer : public CfgConsoleTest {
  protected:
    const char* source() const override { return topics.c_str(); }
    void SetUp() override {
        CfgConsoleTest::SetUp();
        capture_screens();
    }
    // Screen row r (1-based) of capture i.
    static std::string shot_row(size_t i, int r) { return shots()[i].substr((size_t)(r - 1) * 81, 80); }
};

TEST(HelpScan, MarkupSectionsAndLinks) {
    // The expected colour bytes come from the scheme, so it has to be set before any of them is
    // computed.
    scheme_set(&builtin_schemes[SCHEME_ORIGINAL]);
    struct Case {
        const char* name;
        std::string text;
        uint32_t hidden;
        int item;
        int graphic;
        std::vector<std::string> lines;
        int item_line;
        std::vector<uint32_t> link_topics;
    };
    // The escape that find_links writes in place of an opening "%%".
    std::string o6 = std::string("`") + (char)scheme_byte(6);
    const Case cases[] = {
        {.name = "hidden second section, later sections keep their numbers",
         .text = "^^a\x7f" "A\x7f^^b\x7f" "B\x7f^^c\x7f" "C\x7f\x7f",
         .hidden = 2, .item = 3, .graphic = 1,
         .lines = {"`~a", "A", "`~c", "C", " "}, .item_line = 2, .link_topics = {}},
        {.name = "a hidden section ends at a $$ line",
         .text = "x\x7f^^a\x7f" "A\x7f$$ manual only\x7fy\x7f\x7f", .hidden = 1, .item = 0, .graphic = 1,
         .lines = {"x", "y", " "}, .item_line = -1, .link_topics = {}},
        {.name = "a hidden last section stops before the target line",
         .text = "x\x7f^^a\x7f" "A\x7f" "40\x7f", .hidden = 1, .item = 1, .graphic = 1,
         .lines = {"x", " "}, .item_line = -1, .link_topics = {}},
        {.name = "@@ lines dropped, bullets in ASCII",
         .text = "@@dropped\x7f\x07 b\x7fkeep@@gone\x7f\x7f", .hidden = 0, .item = 0, .graphic = 0,
         .lines = {"o b", "keep", " "}, .item_line = -1, .link_topics = {}},
        {.name = "links and their targets",
         .text = "%%a%% %%b%%\x7f%%c%%\x7f" "40 6,2;9\x7f", .hidden = 0, .item = 0, .graphic = 1,
         .lines = {o6 + "a`` " + o6 + "b``", o6 + "c``", " "}, .item_line = -1, .link_topics = {40, 6, 9}},
        {.name = "a short target list leaves the rest without a link",
         .text = "%%a%% %%b%%\x7f" "40\x7f", .hidden = 0, .item = 0, .graphic = 1,
         .lines = {o6 + "a`` " + o6 + "b``", " "}, .item_line = -1, .link_topics = {40}},
        {.name = "a malformed target line gives no links",
         .text = "%%a%%\x7fx40\x7f", .hidden = 0, .item = 0, .graphic = 1,
         .lines = {o6 + "a``", " "}, .item_line = -1, .link_topics = {}},
        {.name = "an unclosed link is none",
         .text = "%%a\x7f" "40\x7f", .hidden = 0, .item = 0, .graphic = 1,
         .lines = {o6 + "a", " "}, .item_line = -1, .link_topics = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelpPage page;
        help_scan(c.text, c.hidden, c.item, c.graphic, &page);
        // Each expected list ends in " ", which is what the target line is replaced with.
        EXPECT_EQ(page.lines, c.lines);
        EXPECT_EQ(page.item_line, c.item_line);
        std::vector<uint32_t> topics;
        for (const HelpLink& l : page.links) topics.push_back(l.topic);
        EXPECT_EQ(topics, c.link_topics);
    }
    // Link geometry: escapes take no cell.
    HelpPage page;
    help_scan("`\x0Fx %%ab%%\x7f" "40,3\x7f", 0, 0, 1, &page);
    ASSERT_EQ(page.links.size(), 1u);
    EXPECT_EQ(page.links[0].start, 2);
    EXPECT_EQ(page.links[0].end, 3);
    EXPECT_EQ(page.links[0].target_line, 3);
    EXPECT_EQ((uint8_t)page.lines[0][1], scheme_byte(19)) << "colour code 0x0F";
    // The base colour.
    help_scan("`\tbase\x7f\x7f", 0, 0, 1, &page);
    EXPECT_EQ((uint8_t)page.lines[0][1], scheme_byte(21));
}

TEST(HelpScan, AtMost127Links) {
    std::string text, targets;
    // More links and targets than the limit, so neither list running short can be what stops at
    // 127.
    for (int i = 0; i < 200; i++) text += "%%l%%", targets += "40 ";
    HelpPage page;
    help_scan(text + "\x7f" + targets + "\x7f", 0, 0, 1, &page);
    EXPECT_EQ(page.links.size(), 127u);
}

TEST(HelpScan, RandomMutationsDoNotCrash) {
    const std::string seed_text = "`\t^^a\x7f%%l%% `\x0E\x07 x@@y\x7f^^b\x7f$$\x7f%%m%%`q``\x7f" "40,2 6,1\x7f";
    const char alphabet[] = {'^', '%', '@', '$', '`', '\x7f', '\x07', ',', '1', '9', ' ', '\t', '~', 'q', '\x0E'};
    // A fixed seed repeats the same mutations on each run, so a failing round can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; round++) {
        std::string t = seed_text;
        int edits = 1 + (int)(rng() % 8);
        for (int e = 0; e < edits; e++) {
            // The position may be one past the end, which only the insertion can use; the other
            // two edits test for it.
            size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
            char c = alphabet[rng() % sizeof alphabet];
            switch (rng() % 3) {
            case 0:
                t.insert(t.begin() + (long)at, c);
                break;
            case 1:
                if (at < t.size()) t.erase(at, 1 + rng() % 3);
                break;
            default:
                if (at < t.size()) t[at] = c;
            }
        }
        HelpPage page;
        help_scan(t, (uint32_t)rng(), (int)(rng() % 5), (int)(rng() % 2), &page);
        ASSERT_FALSE(page.lines.empty());
        // visit indexes its lines with line and colour without checking them, so help_scan has to
        // keep both in range.
        for (const HelpLink& l : page.links) {
            ASSERT_LT((size_t)l.line, page.lines.size());
            ASSERT_LT((size_t)l.colour, page.lines[(size_t)l.line].size());
        }
        // Compared as int, because item_line may be -1.
        ASSERT_LT(page.item_line, (int)page.lines.size());
    }
}

TEST_F(HelpViewer, OpensAtTheItemWithTheHiddenSectionGone) {
    keys({KEY_ESC});
    EXPECT_EQ(help_open(5, 3, 0x2), 1);
    ASSERT_EQ(shots().size(), 1u);
    EXPECT_NE(shot_row(0, 1).find("Help title"), std::string::npos) << shot_row(0, 1);
    EXPECT_NE(shot_row(0, 2).find("Three"), std::string::npos) << shot_row(0, 2);
    EXPECT_EQ(shown("Two hidden"), 0);
    EXPECT_FALSE(help_viewer_open());
    // Item 2 hidden or not: sections after it keep their numbers; opened on item 1 the page is full.
    shots().clear();
    keys({KEY_ESC});
    help_open(5, 1, 0);
    EXPECT_NE(shot_row(0, 2).find("One"), std::string::npos) << shot_row(0, 2);
    // Opened at "One" on row 2, "line a" follows on row 3 and the section that is no longer hidden
    // on row 4.
    EXPECT_NE(shot_row(0, 4).find("Two hidden"), std::string::npos);
}

TEST_F(HelpViewer, IndexAndHelpOnHelpAreNotOpenedTwice) {
    // I opens the index; I there gives 146; B back; F1 opens help on help; F1 there gives 146.
    keys({'i', 'i', ' ', 'b', KEY_F1, KEY_F1, ' ', KEY_ESC});
    EXPECT_EQ(help_open(5, 1, 0), 1);
    EXPECT_EQ(shown("M146"), 2);
    EXPECT_GE(shown("The index"), 2);
    EXPECT_GE(shown("Help on help"), 2);
}

TEST_F(HelpViewer, TabWrapsToTheFirstVisibleLink) {
    // Two visible links on topic 5 opened on item 3: Tab twice comes back to the first (the index).
    keys({KEY_TAB, KEY_TAB, KEY_ENTER, KEY_ESC});
    help_open(5, 3, 0x2);
    // One capture per key, taken before the key is read, so the last one shows the page that Enter
    // led to.
    ASSERT_EQ(shots().size(), 4u);
    EXPECT_NE(shots()[3].find("The index"), std::string::npos);
    // Shift+Tab from the first goes to the last.
    shots().clear();
    keys({KEY_SHIFT_TAB, KEY_ENTER, KEY_ESC});
    help_open(5, 3, 0x2);
    ASSERT_EQ(shots().size(), 3u);
    EXPECT_NE(shots()[2].find("Six again"), std::string::npos);
}

TEST_F(HelpViewer, BackReturnsToTheSamePlace) {
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, 'b', KEY_ESC});
    help_open(5, 1, 0);
    ASSERT_EQ(shots().size(), 6u);
    std::string before = shots()[3], after = shots()[5];
    EXPECT_NE(shots()[4].find("The index"), std::string::npos);
    // Equal screens show that both the scroll position and the current link came back from the
    // history.
    EXPECT_EQ(before, after);
    EXPECT_EQ(before.find("Top"), std::string::npos) << "scrolled";
}

TEST_F(HelpViewer, DepthIsCappedAt255) {
    // Topic 6 links to itself, so 255 Enters fill levels 1 to 255 and the next one is refused. The
    // space answers the message, and a single Esc then leaves every level.
    for (int i = 0; i < 256; i++) keys({KEY_ENTER});
    keys({' ', KEY_ESC});
    help_open(6, 0, 0);
    EXPECT_EQ(shown("M146"), 1) << "the 256th link is refused";
    EXPECT_FALSE(help_viewer_open());
}

TEST_F(HelpViewer, CloseBoxActsAsEsc) {
    // Screen positions count from 1, so column 4 of row 1 is the hot spot at column 3, row 0 of
    // the window.
    console_memory_push_mouse(4, 1, 1);
    EXPECT_EQ(help_open(6, 0, 0), 1);
    EXPECT_FALSE(help_viewer_open());
    // The viewer's window must be gone, leaving the background on top.
    EXPECT_EQ(window_top(), window_background());
}

TEST_F(HelpViewer, ClickOnALinkMakesItCurrentThenFollows) {
    // Topic 37: "Help on help six": the link's cells at columns 3 + 13.
    console_memory_push_mouse(3 + 13 + 1, 2, 1);
    console_memory_push_mouse(3 + 13 + 1, 2, 1);
    keys({KEY_ESC});
    help_open(37, 0, 0);
    EXPECT_GE(shown("Six again"), 1);
}

TEST_F(HelpViewer, MissingTopicShowsTheFixedText) {
    keys({KEY_ESC});
    // The topic set has no 99, so visit falls back to fixed_page.
    help_open(99, 0, 0);
    EXPECT_EQ(shown("Tav couldn't find the language file tavcfg.dat"), 1);
}

TEST_F(HelpViewer, F1OnAScreenOpensItsTopicAtTheItem) {
    ScreenDescriptor d;
    // Two Downs reach the third item and F1 opens its help. The first Esc closes the viewer, the
    // second leaves the screen.
    keys({KEY_DOWN, KEY_DOWN, KEY_F1, KEY_ESC, KEY_ESC});
    EXPECT_EQ(screen_run(1, &d, {}), 0);
    ASSERT_EQ(shots().size(), 5u);
    // Capture 3 is the first one after F1, and offset 81 is its first text row.
    EXPECT_NE(shots()[3].substr(81, 80).find("Three"), std::string::npos) << shots()[3].substr(81, 80);
}

} // namespace
