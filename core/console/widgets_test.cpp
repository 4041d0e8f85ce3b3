// Key delivery and the widgets on the memory console, driven by injected keys.
#include "core/console/console_test_util.h"
#include "core/console/widgets.h"

#include <cstring>
#include <functional>

namespace {

using Widgets = MemoryConsole;

// A key reader stand-in that first looks at the screen, then hands out one key. It lets a test see a
// widget while it waits.
std::function<void()> on_read;
KeyEvent playback_key;
// Returns 0, no key, when nothing is set up. The function is taken out and cleared before it runs,
// so it looks at the screen once and the next read finds no key.
int play_once(KeyEvent* key, MouseEvent*) {
    if (!on_read) return 0;
    std::function<void()> look = on_read;
    on_read = nullptr;
    look();
    *key = playback_key;
    return 1;
}

void look_while_waiting(std::function<void()> look, uint32_t then_key) {
    on_read = std::move(look);
    // Values above 0xFF carry the scan code of an extended key in the high byte: 0x1400 becomes
    // the extended flag with code 0x14. Anything else is a plain character.
    playback_key = then_key > 0xFF ? KeyEvent{KEY_EXTENDED, then_key >> 8} : KeyEvent{0, then_key};
    // The other hooks stay empty, so mouse reporting and help are off while such a test runs.
    ConsoleHooks hooks{};
    hooks.play = play_once;
    console_set_hooks(&hooks);
}

// ---------------------------------------------------------------------------------------------------
// Key delivery

TEST_F(Widgets, HotkeyOfAnotherGroupRaisesItAndGivesNoKey) {
    ConsoleWindow* status = window_create(2, 1, 10, 80, KEY_F1, WINDOW_CREATE_ON_TOP, 1);
    ConsoleWindow* server = window_create(4, 5, 12, 60, 0, WINDOW_CREATE_ON_TOP, 2);
    push_keys({KEY_F1});
    KeyEvent key{};
    // The hotkey is used up by raising the status window, so even a waiting read returns 0 instead
    // of going on to the next key.
    EXPECT_EQ(window_get_key(server, &key, nullptr, GETKEY_WAIT), 0);
    EXPECT_EQ(window_top(), status);
    // A window that forbids switching gets the hotkey as a key.
    ConsoleWindow* box = window_create(7, 20, 10, 60, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_HOTKEYS, 50);
    push_keys({KEY_F1});
    EXPECT_EQ(window_get_key(box, &key, nullptr, GETKEY_WAIT), 1);
    EXPECT_EQ(key_code(key), (uint32_t)KEY_F1);
    EXPECT_EQ(window_top(), box);
}

TEST_F(Widgets, OnlyTheTopInputWindowGetsKeys) {
    ConsoleWindow* lower = window_create(2, 2, 10, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    ConsoleWindow* reader = window_create(3, 3, 11, 41, 0, WINDOW_CREATE_ON_TOP, 1);
    // Lies on top but takes no input, so the top window and the top input window are two different
    // ones here.
    ConsoleWindow* log = window_create(15, 1, 25, 80, 0, WINDOW_CREATE_ON_TOP | WINDOW_CREATE_NO_INPUT, 99);
    EXPECT_EQ(window_top(), log);
    EXPECT_EQ(window_top_input(), reader);
    push_keys({'a'});
    KeyEvent key{};
    // A window that is not the top input window, or a null one, gets 0 at once, and the key stays
    // queued for the right reader.
    EXPECT_EQ(window_get_key(lower, &key, nullptr, GETKEY_WAIT), 0);
    EXPECT_EQ(window_get_key(nullptr, &key, nullptr, GETKEY_WAIT), 0);
    EXPECT_EQ(console_input_open(), 1); // the key is still there
    // A foreign bit set beforehand shows that the flags are changed and not overwritten: after 'a'
    // they are still 0x80, after Alt+T they are 0x81.
    key.flags = 0x80;
    EXPECT_EQ(window_get_key(reader, &key, nullptr, GETKEY_WAIT), 1);
    EXPECT_EQ(key.code, (uint32_t)'a');
    EXPECT_EQ(key.flags, 0x80); // the reader touches only the extended bit
    push_keys({KEY_ALT_T});
    EXPECT_EQ(window_get_key(reader, &key, nullptr, 0), 1);
    EXPECT_EQ(key.flags, 0x81);
    EXPECT_EQ(key.code, 0x14u);
    // Nothing left: even a waiting read comes back.
    EXPECT_EQ(window_get_key(reader, &key, nullptr, GETKEY_WAIT), 0);
}

TEST_F(Widgets, KeyReadingFlushesAndPlacesTheCursor) {
    ConsoleWindow* w = window_create(5, 10, 12, 50, 0, WINDOW_CREATE_ON_TOP, 1);
    // Row 3, column 4 of a window at row 5, column 10 is row 6, column 12 of the screen counted
    // from 0. After two characters the cursor belongs at column 14.
    window_goto_abs(w, 3, 4);
    window_puts(w, "ab", 0);
    KeyEvent key{};
    window_get_key(w, &key, nullptr, GETKEY_CURSOR);
    EXPECT_EQ(screen_text(6, 12, 2), "ab");
    EXPECT_EQ(console_memory_cursor_row(), 6);
    EXPECT_EQ(console_memory_cursor_column(), 14);
    window_puts(w, "cd", 0);
    // Without the flush the new cells stay in the window's buffer and the screen still shows
    // blanks there.
    window_get_key(w, &key, nullptr, GETKEY_NO_FLUSH);
    EXPECT_EQ(screen_text(6, 14, 2), "  ");
}

TEST_F(Widgets, MouseEventsNeedTheHook) {
    ConsoleWindow* w = window_create(5, 10, 12, 50, 0, WINDOW_CREATE_ON_TOP, 1);
    // The mouse event is queued ahead of the key, so getting 'k' proves the event was dropped and
    // not merely delayed.
    console_memory_push_mouse(12, 6, 1);
    push_keys({'k'});
    KeyEvent key{};
    MouseEvent mouse{};
    EXPECT_EQ(window_get_key(w, &key, &mouse, GETKEY_WAIT), 1); // skipped without the hook
    EXPECT_EQ(key.code, (uint32_t)'k');
    ConsoleHooks hooks{};
    hooks.report_mouse = 1;
    console_set_hooks(&hooks);
    console_memory_push_mouse(12, 6, 1);
    // The result tells the kind of event: 1 is a key, 2 a mouse event, 0 nothing.
    EXPECT_EQ(window_get_key(w, &key, &mouse, GETKEY_WAIT), 2);
    EXPECT_EQ(mouse.column, 12);
    EXPECT_EQ(mouse.row, 6);
    EXPECT_EQ(mouse.button, 1);
}

// ---------------------------------------------------------------------------------------------------
// Message box

TEST_F(Widgets, MessageBoxIsCentredAndWaits) {
    std::string text(40, 'm');
    std::string row7, row8, row9;
    // The box is gone by the time the call returns, so its rows have to be copied while it waits
    // for the key.
    look_while_waiting(
        [&] {
            row7 = console_memory_row(6);
            row8 = console_memory_row(7);
            row9 = console_memory_row(8);
        },
        'x');
    message_box_wait_key("%s", text.c_str());
    // The box is 45 columns wide for a text of 40, and (80 - 45) / 2 gives 17 as its left column
    // counted from 0. The right corner is then at 17 + 44 = 61.
    EXPECT_EQ((uint8_t)row7[17], 0xC9); // columns 18 to 62
    EXPECT_EQ((uint8_t)row7[61], 0xBB);
    EXPECT_EQ((uint8_t)row7[62], ' ');
    EXPECT_EQ(row8.substr(19, 40), text);
    EXPECT_EQ(row9.substr(32, 12), "Whack a key.");
    EXPECT_EQ(console_memory_char(6, 17), ' '); // closed again
    EXPECT_EQ(window_top(), window_background());
}

TEST_F(Widgets, MessageBoxWithALongTextStaysOnTheScreen) {
    std::string text(120, 'L');
    std::string row7, row8;
    look_while_waiting(
        [&] {
            row7 = console_memory_row(6);
            row8 = console_memory_row(7);
        },
        'x');
    message_box_wait_key("%s", text.c_str());
    EXPECT_EQ((uint8_t)row7[0], 0xC9);
    // A box of 79 columns is the widest seen here: the frame stands at 0 and 78, and between them
    // 76 of the 120 characters are shown from column 2 on.
    EXPECT_EQ((uint8_t)row7[78], 0xBB);
    EXPECT_EQ(row8.substr(2, 76), std::string(76, 'L'));
    EXPECT_EQ((uint8_t)row8[78], 0xBA);
}

TEST_F(Widgets, MessageBoxWithoutKeysDoesNotWait) {
    // Nothing is queued and no play hook is set, so the read inside the box comes back empty and
    // the box closes.
    message_box_wait_key("nobody reads this");
    EXPECT_EQ(window_top(), window_background());
}

// ---------------------------------------------------------------------------------------------------
// List box

struct ListCase {
    const char* name;
    int count;
    uint32_t flags;
    // Where the list starts: selected counts from 1, first from 0. Item n is therefore in a view
    // of ten rows when n is above first and at most first + 10.
    int selected, first;
    // Typed in this order. When they run out before one of them ends the list, the list ends as
    // Esc.
    std::vector<uint32_t> keys;
    // The state the list must leave behind, in the same counting as the starting values.
    int want_selected, want_first;
    uint32_t want_key;
    std::vector<int> unselectable; // 1-based items that begin with 0x01
};

// The text of an unselectable item is replaced altogether by the single byte 0x01. Its number must
// lie between 1 and count, since it is used as an index unchecked.
std::vector<std::string> make_items(int count, const std::vector<int>& unselectable) {
    std::vector<std::string> items;
    for (int i = 1; i <= count; i++)
        items.push_back("item " + std::to_string(i));
    for (int i : unselectable)
        items[(size_t)i - 1].assign(1, '\x01');
    return items;
}

// All cases share one window whose region has ten rows, so three, five or fewer items fit at once
// while twelve or thirty scroll. Short lists wrap around at the ends and long ones stop there.
TEST_F(Widgets, ListBoxMovesAndSelects) {
    // With 30 items the view can start at 20 at most. Page Down from item 20 aims at 30; if that
    // is unselectable it settles on 29, with the view at 20. End with the same item barred also
    // picks 29, but sets the view to 29 - 10 = 19. A start at view 25 goes back by 5 to 20 and
    // takes the selection along, from 27 to 22. Selection 20 under view 0 brings up the page that
    // begins at 10.
    const ListCase cases[] = {
        {.name = "down from the last wraps when all fit",
         .count = 3,
         .flags = 0,
         .selected = 3,
         .first = 0,
         .keys = {KEY_DOWN, KEY_ENTER},
         .want_selected = 1,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "up from the first wraps when all fit",
         .count = 3,
         .flags = 0,
         .selected = 1,
         .first = 0,
         .keys = {KEY_UP, KEY_ENTER},
         .want_selected = 3,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "down stays on the last of a long list",
         .count = 30,
         .flags = 0,
         .selected = 30,
         .first = 20,
         .keys = {KEY_DOWN, KEY_ENTER},
         .want_selected = 30,
         .want_first = 20,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "up stays on the first of a long list",
         .count = 30,
         .flags = 0,
         .selected = 1,
         .first = 0,
         .keys = {KEY_UP, KEY_ENTER},
         .want_selected = 1,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "down scrolls the view",
         .count = 30,
         .flags = 0,
         .selected = 10,
         .first = 0,
         .keys = {KEY_DOWN, KEY_ESC},
         .want_selected = 11,
         .want_first = 1,
         .want_key = KEY_ESC,
         .unselectable = {}},
        {.name = "page down moves selection and view",
         .count = 30,
         .flags = 0,
         .selected = 1,
         .first = 0,
         .keys = {KEY_PGDN, KEY_ENTER},
         .want_selected = 11,
         .want_first = 10,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "page down stops at the end",
         .count = 30,
         .flags = 0,
         .selected = 15,
         .first = 10,
         .keys = {KEY_PGDN, KEY_PGDN, KEY_ENTER},
         .want_selected = 30,
         .want_first = 20,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "page up",
         .count = 30,
         .flags = 0,
         .selected = 25,
         .first = 20,
         .keys = {KEY_PGUP, KEY_ENTER},
         .want_selected = 15,
         .want_first = 10,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "page keys do nothing when all fit",
         .count = 3,
         .flags = 0,
         .selected = 2,
         .first = 0,
         .keys = {KEY_PGDN, KEY_PGUP, KEY_ENTER},
         .want_selected = 2,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "page down backs up to a selectable item",
         .count = 30,
         .flags = 0,
         .selected = 20,
         .first = 10,
         .keys = {KEY_PGDN, KEY_ENTER},
         .want_selected = 29,
         .want_first = 20,
         .want_key = KEY_ENTER,
         .unselectable = {25, 30}},
        {.name = "home",
         .count = 30,
         .flags = 0,
         .selected = 25,
         .first = 20,
         .keys = {KEY_HOME, KEY_ENTER},
         .want_selected = 1,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "end goes to the last selectable item",
         .count = 30,
         .flags = 0,
         .selected = 1,
         .first = 0,
         .keys = {KEY_END, KEY_ENTER},
         .want_selected = 29,
         .want_first = 19,
         .want_key = KEY_ENTER,
         .unselectable = {30}},
        {.name = "cursor keys pass over unselectable items",
         .count = 5,
         .flags = 0,
         .selected = 1,
         .first = 0,
         .keys = {KEY_DOWN, KEY_ENTER},
         .want_selected = 4,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {2, 3}},
        {.name = "nothing moves from an unselectable item",
         .count = 5,
         .flags = 0,
         .selected = 2,
         .first = 0,
         .keys = {KEY_DOWN, KEY_UP, KEY_ENTER},
         .want_selected = 2,
         .want_first = 0,
         .want_key = KEY_ENTER,
         .unselectable = {2}},
        {.name = "view only moves the view",
         .count = 30,
         .flags = LIST_VIEW_ONLY,
         .selected = 5,
         .first = 0,
         .keys = {KEY_DOWN, KEY_DOWN, KEY_UP, KEY_ESC},
         .want_selected = 5,
         .want_first = 1,
         .want_key = KEY_ESC,
         .unselectable = {}},
        {.name = "view only stops at the end",
         .count = 12,
         .flags = LIST_VIEW_ONLY,
         .selected = 1,
         .first = 1,
         .keys = {KEY_DOWN, KEY_DOWN, KEY_ESC},
         .want_selected = 1,
         .want_first = 2,
         .want_key = KEY_ESC,
         .unselectable = {}},
        {.name = "every move ends the list",
         .count = 30,
         .flags = LIST_END_ON_MOVE,
         .selected = 3,
         .first = 0,
         .keys = {KEY_DOWN},
         .want_selected = 4,
         .want_first = 0,
         .want_key = KEY_DOWN,
         .unselectable = {}},
        {.name = "a move that moves nothing does not end it",
         .count = 30,
         .flags = LIST_END_ON_MOVE,
         .selected = 1,
         .first = 0,
         .keys = {KEY_UP, KEY_ESC},
         .want_selected = 1,
         .want_first = 0,
         .want_key = KEY_ESC,
         .unselectable = {}},
        {.name = "any other key ends the list",
         .count = 30,
         .flags = 0,
         .selected = 4,
         .first = 0,
         .keys = {'x'},
         .want_selected = 4,
         .want_first = 0,
         .want_key = 'x',
         .unselectable = {}},
        {.name = "a selection beyond the view moves the view to its page",
         .count = 30,
         .flags = 0,
         .selected = 20,
         .first = 0,
         .keys = {KEY_ENTER},
         .want_selected = 20,
         .want_first = 10,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "a view past the end moves back with the selection",
         .count = 30,
         .flags = 0,
         .selected = 27,
         .first = 25,
         .keys = {KEY_ENTER},
         .want_selected = 22,
         .want_first = 20,
         .want_key = KEY_ENTER,
         .unselectable = {}},
        {.name = "no keys left ends as Esc",
         .count = 30,
         .flags = 0,
         .selected = 4,
         .first = 0,
         .keys = {},
         .want_selected = 4,
         .want_first = 0,
         .want_key = KEY_ESC,
         .unselectable = {}},
    };
    ConsoleWindow* w = window_create(3, 10, 14, 50, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 11, 30); // 10 rows
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items = make_items(c.count, c.unselectable);
        // These pointers refer to the strings in items, which must stay alive and unchanged until
        // the list has returned.
        std::vector<const char*> texts;
        for (const std::string& s : items)
            texts.push_back(s.c_str());
        push_keys(c.keys);
        // Both input and output: the list starts from these values and leaves the final ones here,
        // also when it ends with Esc.
        ListBoxState state{c.selected, c.first};
        KeyEvent end = list_box_select(w, c.flags | LIST_ARRAY, c.count, &state, nullptr, texts.data());
        EXPECT_EQ(state.selected, c.want_selected);
        EXPECT_EQ(state.first, c.want_first);
        EXPECT_EQ(key_code(end), c.want_key);
        // A key left over would be read by the next case and spoil it.
        EXPECT_EQ(console_input_open(), 0) << "every key was used";
        // Columns 3 to 30 are 28 cells. The next case draws in the same region, so a changed width
        // would carry over.
        EXPECT_EQ(w->inner_width, 28) << "the region is restored";
    }
}

TEST_F(Widgets, ListBoxDrawing) {
    ConsoleWindow* w = window_create(3, 10, 9, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 6, 20); // 5 rows, buffer columns 2-19
    // The literal of the second item is split because "\x03B" would be read as one hexadecimal
    // escape. The byte 3 after the separator makes its second field skip three columns.
    const char* items[] = {"alpha",
                           "beta\x1b\x03"
                           "B",
                           "gamma",
                           "delta",
                           "epsilon",
                           "zeta",
                           "eta",
                           "theta"};
    int highlighted = 0;
    // The highlight callback is a plain function pointer, so the lambda cannot capture anything
    // and reaches the local variable through this static pointer.
    static int* seen;
    seen = &highlighted;
    std::vector<std::string> rows;
    uint8_t highlight_row_attr = 0, normal_row_attr = 0, marker = 0, marker_attr = 0;
    // The colours must be read while the list waits: Enter redraws the chosen item, so its
    // highlight is no longer there after the return.
    look_while_waiting(
        [&] {
            for (int r = 0; r < w->height; r++)
                rows.push_back(window_row(w, r));
            // A cell is a character byte followed by its attribute byte, hence twice the cell
            // index plus 1. Row 2 holds item 2, and its text begins in column 4, behind the two
            // marker cells.
            highlight_row_attr = w->cells[2 * (2 * w->width + 4) + 1];
            normal_row_attr = w->cells[2 * (1 * w->width + 4) + 1];
            marker = w->cells[2 * (2 * w->width + 2)];
            marker_attr = w->cells[2 * (2 * w->width + 2) + 1];
        },
        KEY_ENTER);
    ListBoxState state{2, 0};
    // Eight items in a region of five rows, so the scroll bar is drawn as well.
    KeyEvent end = list_box_select(
        w, LIST_ARRAY | LIST_MARKERS, 8, &state, [](int s) { *seen = s; }, items);
    EXPECT_EQ(key_code(end), (uint32_t)KEY_ENTER);
    EXPECT_EQ(highlighted, 2);
    ASSERT_EQ(rows.size(), 7u);
    // Marker column, then the fields; the second field skips three columns.
    EXPECT_EQ(rows[1].substr(2, 19), "  alpha            ");
    // The marker and a blank, "beta", three skipped columns, "B", then blanks to the end of the
    // region and one cell beyond.
    EXPECT_EQ(rows[2].substr(2, 19), std::string("\x10 beta   B         "));
    EXPECT_EQ(marker, 0x10);
    EXPECT_EQ(marker_attr, 0x02);
    EXPECT_EQ(highlight_row_attr, 0x0A);
    EXPECT_EQ(normal_row_attr, 0x07);
    // The bar takes the second column past the region: track and thumb at (2 - 1) * 5 / 8 = 0.
    EXPECT_EQ((uint8_t)rows[1][21], 0xFE);
    EXPECT_EQ((uint8_t)rows[2][21], 0xB0);
    EXPECT_EQ((uint8_t)rows[5][21], 0xB0);
    // The column between the region and the bar stays blank.
    EXPECT_EQ(rows[1][20], ' ');
    // Enter draws the chosen item in the marker colour.
    EXPECT_EQ(w->cells[2 * (2 * w->width + 4) + 1], 0x02);
}

TEST_F(Widgets, ListBoxRowsShowOnlyTheirOwnItem) {
    ConsoleWindow* w = window_create(3, 10, 9, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 3, 20); // 2 rows
    // Scrolling puts the second item where the first was; the columns it skips must not keep the
    // first item's text.
    push_keys({KEY_DOWN, KEY_DOWN, KEY_ESC});
    // Starting at item 1 with two rows, the first Down only moves the bar to item 2; the second
    // reaches item 3 and moves the view on by one.
    ListBoxState state{1, 0};
    list_box_select(w, 0, 3, &state, nullptr, "longer text", "a\x1b\x05X", "b");
    EXPECT_EQ(state.first, 1);
    // Window row 2 is screen row 3 counted from 0, and the region's left edge is screen column 11.
    // The five blanks are the skipped columns, where the letters of "longer text" stood before.
    EXPECT_EQ(screen_text(3, 11, 12), "a     X     ");
    // A skipped column must also lose the highlight the row had earlier, not just its text.
    EXPECT_EQ(console_memory_attr(3, 13), 0x07);
}

TEST_F(Widgets, ListBoxScrollBarStaysInsideTheWindow) {
    // A region that already reaches the right edge of the window, as the history viewer's does.
    ConsoleWindow* w = window_create(15, 1, 25, 80, 0, WINDOW_CREATE_ON_TOP, 1);
    // All 80 columns belong to the region, which leaves no room for a bar beside it.
    window_set_region(w, 1, 1, 11, 80);
    std::vector<std::string> items;
    for (int i = 0; i < 40; i++)
        items.push_back(std::string(100, (char)('a' + i % 26)));
    std::vector<const char*> texts;
    for (const std::string& s : items)
        texts.push_back(s.c_str());
    push_keys({KEY_END, KEY_ESC});
    ListBoxState state{1, 0};
    list_box_select(w, LIST_ARRAY, (int)texts.size(), &state, nullptr, texts.data());
    EXPECT_EQ(state.selected, 40);
    for (int r = 0; r < 11; r++) {
        EXPECT_NE(window_row(w, r)[78], ' ') << "item text gives up the column, row " << r;
        // The bar takes the window's last column, index 79, and the text ends at 78.
        uint8_t bar = (uint8_t)window_row(w, r)[79];
        EXPECT_TRUE(bar == 0xB0 || bar == 0xFE) << "row " << r;
    }
    // End selects item 40, and the thumb is at (40 - 1) * 11 / 40 = 10, the last of the eleven
    // rows.
    EXPECT_EQ((uint8_t)window_row(w, 10)[79], 0xFE);
    // Row 10 of a window that starts at row 15 is the last row of the screen, so this is the
    // screen's bottom right cell.
    EXPECT_EQ(console_memory_char(24, 79), 0xFE);
}

TEST_F(Widgets, ListBoxDisplayOnlyReturnsAtOnce) {
    ConsoleWindow* w = window_create(3, 10, 9, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 6, 20);
    push_keys({KEY_DOWN});
    // Item 2 is selected, yet the checks below want it in the normal attribute: a list that is
    // only displayed has no highlight.
    ListBoxState state{2, 0};
    list_box_select(w, LIST_DISPLAY_ONLY, 3, &state, nullptr, "one", "two", "three");
    EXPECT_EQ(console_input_open(), 1); // the key was not taken
    EXPECT_EQ(screen_text(4, 11, 3), "two");
    EXPECT_EQ(console_memory_attr(4, 11), 0x07);
    // Null items drop out of the count.
    KeyEvent k{};
    // Takes the Down key left over from the first list without waiting, so that the second one
    // starts with its own keys.
    console_read_key(0, &k, nullptr);
    push_keys({KEY_END, KEY_ENTER});
    // The count of 4 includes the null. Three items remain, so End stops at 3.
    list_box_select(w, 0, 4, &state, nullptr, "one", nullptr, "two", "three");
    EXPECT_EQ(state.selected, 3);
}

TEST_F(Widgets, ListBoxMouseAndHelp) {
    ConsoleWindow* w = window_create(3, 10, 9, 40, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 6, 20);
    // Static because the help hook is a captureless lambda; it is set to zero below since it keeps
    // its value when the test is run again.
    static int help_calls;
    help_calls = 0;
    ConsoleHooks hooks{};
    hooks.report_mouse = 1;
    hooks.help = [](ConsoleWindow*) { help_calls++; };
    console_set_hooks(&hooks);
    // Item 3 lies on screen row 3 + 1 + 2 = 6, text from column 10 + 2 = 12.
    console_memory_push_mouse(13, 6, 1);
    console_memory_push_mouse(13, 6, 0); // release: nothing
    // F1 as a raw extended key. Without LIST_F1_ENDS it calls the help hook and the list keeps
    // running, so the click queued after it is still handled.
    console_memory_push_key(KEY_EXTENDED, 0x3B);
    console_memory_push_mouse(13, 6, 1); // the selected one: Enter
    // The selection starts at 1, so the first click only moves it to item 3. The second press
    // finds item 3 already selected and ends the list.
    ListBoxState state{1, 0};
    KeyEvent end = list_box_select(w, 0, 3, &state, nullptr, "one", "two", "three");
    EXPECT_EQ(state.selected, 3);
    EXPECT_EQ(key_code(end), (uint32_t)KEY_ENTER);
    EXPECT_EQ(help_calls, 1);
    push_keys({KEY_F1});
    end = list_box_select(w, LIST_F1_ENDS, 3, &state, nullptr, "one", "two", "three");
    EXPECT_EQ(key_code(end), (uint32_t)KEY_F1);
    // Still 1: with LIST_F1_ENDS the key is returned to the caller and the help hook is not
    // called.
    EXPECT_EQ(help_calls, 1);
}

// ---------------------------------------------------------------------------------------------------
// Line editor

struct EditCase {
    const char* name;
    const char* initial;
    // The buffer needs one byte more than this for the terminating zero.
    int max_length;
    const char* filter;
    uint8_t flags;
    std::vector<uint32_t> keys;
    int want_result;
    // What the caller's buffer must hold afterwards. After Esc, or when the keys run out, that is
    // the initial text, whatever was typed.
    const char* want_text;
};

TEST_F(Widgets, LineEditorKeys) {
    // Editing starts behind the last character in insert mode: on "abc", Backspace leaves "ab",
    // and Left followed by X gives "abXc". Home, Insert, X, Y overwrites instead and gives "XYc".
    // With INPUT_REPLACE only the first accepted printable key clears the field: 'a' is refused by
    // the digit filter, so '7' still replaces "123", while a cursor key first gives up the
    // replacing and X is appended.
    const EditCase cases[] = {
        {.name = "caret blank refuses blanks",
         .initial = "",
         .max_length = 20,
         .filter = "^ ",
         .flags = 0,
         .keys = {'a', ' ', 'b', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "ab"},
        {.name = "digits only",
         .initial = "",
         .max_length = 20,
         .filter = "0123456789",
         .flags = 0,
         .keys = {'1', 'a', '2', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "12"},
        {.name = "filter is case-blind",
         .initial = "",
         .max_length = 20,
         .filter = "abc",
         .flags = 0,
         .keys = {'A', 'd', 'c', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "Ac"},
        {.name = "Esc is never filtered and keeps the text",
         .initial = "5",
         .max_length = 20,
         .filter = "0123456789",
         .flags = 0,
         .keys = {'7', KEY_ESC},
         .want_result = KEY_ESC,
         .want_text = "5"},
        {.name = "first printable key replaces",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = INPUT_REPLACE,
         .keys = {'x', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "x"},
        {.name = "a refused key does not count as the first",
         .initial = "123",
         .max_length = 20,
         .filter = "0123456789",
         .flags = INPUT_REPLACE,
         .keys = {'a', '7', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "7"},
        {.name = "a cursor key first keeps the text",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = INPUT_REPLACE,
         .keys = {KEY_RIGHT, 'x', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "abcx"},
        {.name = "backspace",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {KEY_BACKSPACE, KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "ab"},
        {.name = "home and delete",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {KEY_HOME, KEY_DELETE, KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "bc"},
        {.name = "left then insert",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {KEY_LEFT, 'X', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "abXc"},
        {.name = "insert key switches to overwrite",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {KEY_HOME, KEY_INSERT, 'X', 'Y', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "XYc"},
        {.name = "0x7F empties the field",
         .initial = "abc",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {0x7F, 'z', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "z"},
        {.name = "nothing past the maximum length",
         .initial = "ab",
         .max_length = 3,
         .filter = nullptr,
         .flags = 0,
         .keys = {'c', 'd', 'e', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "abc"},
        {.name = "end and backspace at the start",
         .initial = "ab",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {KEY_HOME, KEY_BACKSPACE, KEY_END, 'c', KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "abc"},
        {.name = "other extended keys do nothing",
         .initial = "ab",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {0x3F00, KEY_UP, KEY_ENTER},
         .want_result = KEY_ENTER,
         .want_text = "ab"},
        {.name = "no keys left ends as Esc",
         .initial = "ab",
         .max_length = 20,
         .filter = nullptr,
         .flags = 0,
         .keys = {'c'},
         .want_result = KEY_ESC,
         .want_text = "ab"},
    };
    ConsoleWindow* w = window_create(5, 5, 9, 60, 0, WINDOW_CREATE_ON_TOP, 1);
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        char text[64];
        snprintf(text, sizeof text, "%s", c.initial);
        // The field begins at the window's cursor, which the previous case has moved, so it is
        // placed anew each time.
        window_goto_abs(w, 2, 3);
        InputField field{text, c.max_length, 10, c.filter, c.flags, w};
        push_keys(c.keys);
        EXPECT_EQ(edit_input_line(&field), c.want_result);
        EXPECT_STREQ(text, c.want_text);
        // Each case must use up all its keys, or the rest would be typed into the next field.
        EXPECT_EQ(console_input_open(), 0);
        // The cursor is hidden again however the editor ended, by Enter, by Esc or for lack of
        // keys.
        EXPECT_EQ(console_memory_cursor_visible(), 0);
    }
}

TEST_F(Widgets, LineEditorShowsTheEndOfALongText) {
    ConsoleWindow* w = window_create(5, 5, 9, 60, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_attr(w, 0x1F);
    // Sixteen characters for a field of ten cells, with a maximum of 30, so text is hidden on the
    // left and there is still room on the right.
    char text[64] = "0123456789abcdef";
    std::string during;
    uint8_t attr = 0;
    look_while_waiting(
        [&] {
            // Column 5 is index 4, so the field covers 4 to 13 and the arrows lie just outside it,
            // at 3 and 14: twelve cells in all. The last nine characters are shown, and the tenth
            // cell, where the cursor waits, holds the filler.
            during = window_row(w, 1).substr(3, 12);
            attr = w->cells[2 * (w->width + 4) + 1];
        },
        KEY_ENTER);
    window_goto_abs(w, 2, 5);
    InputField field{text, 30, 10, nullptr, 0, w};
    EXPECT_EQ(edit_input_line(&field), KEY_ENTER);
    // Arrow left: text hidden on the left; arrow right: room for more than is shown.
    EXPECT_EQ(during, std::string("\x11") + "789abcdef\xFA\x10");
    EXPECT_EQ(attr, 0x71);
    // On leaving, the field is drawn from the start of the text again and both arrows are wiped
    // out.
    EXPECT_EQ(window_row(w, 1).substr(3, 12), " 0123456789 ");
    // The editor draws in 0x71 meanwhile but gives the window its own attribute back.
    EXPECT_EQ(w->attribute, 0x1F);
}

TEST_F(Widgets, LineEditorHiddenInput) {
    ConsoleWindow* w = window_create(5, 5, 9, 60, 0, WINDOW_CREATE_ON_TOP, 1);
    // Without graphic characters the unused cells are filled with dots instead of 0xFA.
    window_settings().graphic_frames = 0;
    char text[16] = "pw";
    window_goto_abs(w, 2, 3);
    InputField field{text, 8, 8, nullptr, INPUT_HIDDEN, w};
    push_keys({'x', KEY_ENTER});
    EXPECT_EQ(edit_input_line(&field), KEY_ENTER);
    // The stars are only for show; the buffer receives the real characters.
    EXPECT_STREQ(text, "pwx");
    EXPECT_EQ(window_row(w, 1).substr(2, 8), "***.....");
    // Window row 2, column 3 is screen row 5, column 6 counted from 0. The screen is checked as
    // well as the buffer, so the final drawing must have been flushed.
    EXPECT_EQ(screen_text(5, 6, 8), "***.....");
}

} // namespace

namespace {

using TaskWindows = MemoryConsole;

TEST_F(TaskWindows, PlaceHotkeyGroupAndSeparators) {
    struct Case {
        const char* name;
        uint8_t graphic;
        uint8_t line_char;
    } cases[] = {{"line-drawing separators", 1, 0xC4}, {"ASCII separators", 0, '-'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_settings().graphic_frames = c.graphic;
        const int rows[] = {3, 7, 11};
        ConsoleWindow* w = task_window_create(2, rows, 3);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->top, 2);
        EXPECT_EQ(w->left, 1);
        EXPECT_EQ(w->height, 17);
        EXPECT_EQ(w->width, 80);
        EXPECT_EQ(w->hotkey, '3') << "the digit 1 plus the line number";
        EXPECT_EQ(w->group, 1);
        for (int row : {3, 7, 11}) {
            std::string r = window_row(w, row - 1);
            // Index 1 to 78 is columns 2 to 79; the frame cells at both ends are left out of the
            // comparison.
            EXPECT_EQ(r.substr(1, 78), std::string(78, char(c.line_char))) << "row " << row;
        }
        // Index 3 is row 4, which was not asked for, so a separator drawn one row too low would be
        // noticed here.
        EXPECT_EQ(window_row(w, 3).substr(1, 78), std::string(78, ' '));
        // The screen shows it: row 3 of the window is screen row 4.
        EXPECT_EQ(console_memory_char(3, 1), c.line_char);
        window_close(w);
    }
}

TEST_F(TaskWindows, RaisedOnlyOverItsOwnGroup) {
    // Without separators the row list may be null, as the count is 0.
    ConsoleWindow* first = task_window_create(0, nullptr, 0);
    ASSERT_EQ(window_top(), first);
    ConsoleWindow* second = task_window_create(1, nullptr, 0);
    EXPECT_EQ(window_top(), second) << "the top window is of group 1: the new one goes on top";
    ConsoleWindow* other = window_create(5, 5, 10, 40, 0, WINDOW_CREATE_ON_TOP, 2);
    ConsoleWindow* third = task_window_create(2, nullptr, 0);
    EXPECT_EQ(window_top(), other) << "another group on top stays there";
    // The window is made all the same, but it is hidden behind the group on top and not raised.
    EXPECT_TRUE(third->flags & WINDOW_HIDDEN);
    for (ConsoleWindow* w : {first, second, other, third})
        window_close(w);
}

TEST_F(TaskWindows, TextAtIsPaddedCutAndLiteral) {
    ConsoleWindow* w = task_window_create(0, nullptr, 0);
    // Cut to four characters: the fifth cell must still be blank. Row 2, column 3 of this window
    // is row 2, column 2 of the screen counted from 0.
    window_text_at(w, 2, 3, "abcdef", 4, 0x1E);
    // Width 0 writes the whole text. The backquote and the byte 0x1F take a cell each, where
    // window_puts would have changed the colour.
    window_text_at(w, 3, 3, "x`\x1Fy", 0, 0x07);
    window_text_at(w, 4, 3, "zzzzzz", 0, 0x07);
    // Two characters and three blanks cover five of the six z, and the last one stays.
    window_text_at(w, 4, 3, "ab", 5, 0x07);
    window_flush(w);
    EXPECT_EQ(screen_text(2, 2, 5), "abcd ");
    EXPECT_EQ(console_memory_attr(2, 2), 0x1E);
    EXPECT_EQ(screen_text(3, 2, 4), "x`\x1Fy") << "a backquote is shown, not taken as a colour";
    EXPECT_EQ(screen_text(4, 2, 6), "ab   z") << "padded to the width, no further";
    window_close(w);
}

} // namespace
