// Window stack on the memory console: placement, visibility, groups, text escapes, padding, frames.
#include "core/console/console_test_util.h"

#include <cstring>

namespace {

using MemoryWindows = MemoryConsole;

// Runs the window stack against a console held in memory and checks three things side by side: the
// list order, the cells in each window's buffer and what reached the screen. Window corners and
// cursor positions are 1-based, while the console_memory and screen_text helpers count rows and
// columns from 0, so many expectations are one less than the numbers passed in. Table-driven tests
// name the failing case through SCOPED_TRACE.
struct Create {
    uint32_t flags;
    uint8_t group;
};

struct PlacementCase {
    const char* name;
    std::vector<Create> creates;
    std::vector<int> order; // indexes into creates from the top down; -1 the background
};

// The windows of a case share the same corners, so only the links tell them apart and the check is
// on the list, not on the screen.
TEST_F(MemoryWindows, PlacementInTheStack) {
    const PlacementCase cases[] = {
        {"first window goes above the background", {{0, 1}}, {0, -1}},
        {"on top covers the others", {{0, 1}, {WINDOW_CREATE_ON_TOP, 2}}, {1, 0, -1}},
        {"same group as the top goes directly below it",
         {{WINDOW_CREATE_ON_TOP, 1}, {WINDOW_CREATE_ON_TOP, 1}, {0, 1}},
         {1, 2, 0, -1}},
        {"another group goes directly above the background",
         {{WINDOW_CREATE_ON_TOP, 1}, {WINDOW_CREATE_ON_TOP, 1}, {0, 2}},
         {1, 0, 2, -1}},
        {"group 0 with only the background becomes the top", {{0, 0}}, {0, -1}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ConsoleWindow*> made;
        for (const Create& k : c.creates)
            made.push_back(window_create(5, 5, 10, 20, 0, k.flags, k.group));
        std::vector<ConsoleWindow*> want;
        for (int i : c.order)
            want.push_back(i < 0 ? window_background() : made[(size_t)i]);
        EXPECT_EQ(stack_order(), want);
        for (ConsoleWindow* w : made)
            window_close(w);
        // Closing must leave just the background, which is also the state the next case starts
        // from.
        EXPECT_EQ(stack_order(), std::vector<ConsoleWindow*>{window_background()});
    }
}

// Snapshots all rows, covers them with a full-screen window and closes it again. The text of the
// covered window must come back from its own cells, as nothing writes it a second time.
TEST_F(MemoryWindows, OnTopCoversAllAndClosingRedrawsWhatItCovered) {
    ConsoleWindow* a = window_create(3, 3, 10, 30, 0, 0, 1);
    window_goto_abs(a, 2, 2);
    window_puts(a, "under", 0);
    window_flush(a);
    std::vector<std::string> before;
    for (int r = 0; r < CONSOLE_ROWS; r++)
        before.push_back(console_memory_row(r));

    ConsoleWindow* cover = window_create(1, 1, 25, 80, 0, WINDOW_CREATE_ON_TOP, 7);
    EXPECT_TRUE(a->flags & WINDOW_HIDDEN);
    EXPECT_TRUE(window_background()->flags & WINDOW_HIDDEN);
    EXPECT_EQ(console_memory_char(0, 0), 0xC9);
    EXPECT_EQ(console_memory_char(24, 79), 0xBC);

    window_close(cover);
    EXPECT_FALSE(a->flags & WINDOW_HIDDEN);
    for (int r = 0; r < CONSOLE_ROWS; r++)
        EXPECT_EQ(console_memory_row(r), before[(size_t)r]) << "row " << r;
}

// The second window spans rows 4 to 10 and columns 4 to 30, so it encloses the first one
// completely.
TEST_F(MemoryWindows, HiddenWindowFlushesNothingUntilItShowsAgain) {
    ConsoleWindow* a = window_create(5, 5, 8, 20, 0, 0, 1);
    ConsoleWindow* b = window_create(4, 4, 10, 30, 0, WINDOW_CREATE_ON_TOP, 2);
    ASSERT_TRUE(a->flags & WINDOW_HIDDEN);
    // The write count is compared as well as the row, since a flush that sent unchanged cells
    // would leave the row looking the same.
    long writes = console_memory_span_writes();
    std::string row = console_memory_row(5);
    window_goto_abs(a, 2, 2);
    window_puts(a, "secret", 0);
    window_flush(a);
    EXPECT_EQ(console_memory_span_writes(), writes);
    EXPECT_EQ(console_memory_row(5), row);

    window_group_to_front(a);
    EXPECT_EQ(window_top(), a);
    EXPECT_FALSE(a->flags & WINDOW_HIDDEN);
    // The text written while hidden appears without another flush call, because raising the window
    // redraws it whole.
    EXPECT_EQ(screen_text(5, 5, 6), "secret");
    // Only the cells of b outside a still show.
    EXPECT_EQ(console_memory_char(3, 3), 0xC9);
    EXPECT_EQ(console_memory_char(4, 4), 0xC9);
    window_close(b);
}

TEST_F(MemoryWindows, PartlyCoveredWindowShowsOnlyItsFreeCells) {
    ConsoleWindow* a = window_create(2, 2, 6, 20, 0, 0, 1);
    window_create(2, 10, 6, 30, 0, WINDOW_CREATE_ON_TOP, 2);
    window_goto_abs(a, 3, 2);
    window_puts(a, "abcdefghijklmnopq", 0);
    window_flush(a);
    // The text starts at screen column 2, counted from 0, and the upper window begins at column 9,
    // so columns 2 to 8 show seven letters.
    EXPECT_EQ(screen_text(3, 2, 7), "abcdefg");
    EXPECT_EQ(console_memory_char(3, 9), 0xBA); // the frame of the window above stays
    // Column 8 of the window lies at screen column 1 + 8 = 9, the first one covered; column 7 is
    // the last free one.
    EXPECT_EQ(a->visibility[2 * a->width + 8], 0);
    EXPECT_EQ(a->visibility[2 * a->width + 7], 1);
}

TEST_F(MemoryWindows, RaisingAGroupBringsAllItsWindows) {
    ConsoleWindow* status = window_create(2, 1, 10, 80, 0x3B00, WINDOW_CREATE_ON_TOP, 1);
    ConsoleWindow* pane = window_create(3, 2, 5, 20, 0, WINDOW_CREATE_ON_TOP, 1);
    ConsoleWindow* server = window_create(4, 10, 12, 70, 0, WINDOW_CREATE_ON_TOP, 2);
    EXPECT_EQ(top_window_in_group(2), 1);
    // The stack is server, pane, status, background before this call. Pane is moved to the top
    // first and status after it, which gives status, pane, server, background.
    window_group_to_front(status);
    EXPECT_EQ(window_top(), status);
    EXPECT_EQ(top_window_in_group(1), 1);
    std::vector<ConsoleWindow*> order = stack_order();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[1], pane);
    EXPECT_EQ(order[2], server);
    // The server window reaches down to row 12, while the raised status window ends at row 10.
    EXPECT_FALSE(server->flags & WINDOW_HIDDEN); // its lower rows still show
    // Raising the window of the group already on top moves only that window.
    window_group_to_front(pane);
    order = stack_order();
    EXPECT_EQ(order[0], pane);
    EXPECT_EQ(order[1], status);
    // The background is never raised.
    window_group_to_front(window_background());
    EXPECT_EQ(stack_order(), order);
    EXPECT_EQ(stack_order().back(), window_background());
}

struct TextCase {
    const char* name;
    const char* text;
    int width;
    uint8_t window_flags;
    const char* chars;          // expected characters from the cursor on
    std::vector<uint8_t> attrs; // expected attributes, one per character
    uint8_t attribute_after;    // the window's attribute after the call
};

// A backquote followed by an attribute byte switches the attribute, and two backquotes return to
// the one before. Width 0 neither pads nor cuts; another width counts an escape as one position,
// so width 4 with one escape and "ab" fills three cells.
TEST_F(MemoryWindows, TextEscapesAndPadding) {
    const uint8_t W = 0x07; // the window's attribute before the call
    // Some strings are split after a hex escape because a following "a" or "b" would be read as
    // another hex digit of it.
    const TextCase cases[] = {
        {"escape, then two backquotes go back",
         "`\x1Fone``two",
         0,
         0,
         "onetwo",
         {0x1F, 0x1F, 0x1F, W, W, W},
         W},
        {"two backquotes at the start change nothing", "``ab", 0, 0, "ab", {W, W}, W},
        {"backquote tilde does nothing", "a`~b", 0, 0, "ab", {W, W}, W},
        {"escape stays for further text", "`\x4Ex", 0, 0, "x", {0x4E}, 0x4E},
        {"width pads with blanks", "abc", 10, 0, "abc       ", {W, W, W, W, W, W, W, W, W, W}, W},
        {"width cuts", "abcdef", 3, 0, "abc", {W, W, W}, W},
        {"an escape counts once in the width",
         "`\x1F"
         "ab",
         4,
         0,
         "ab ",
         {0x1F, 0x1F, 0x1F},
         0x1F},
        {"a final backquote ends the text", "ab`", 4, 0, "ab  ", {W, W, W, W}, W},
        {"literal window prints the byte after a backquote",
         "`\x1F"
         "a",
         0,
         WINDOW_LITERAL,
         "\x1F"
         "a",
         {W, W},
         W},
    };
    ConsoleWindow* w = window_create(2, 2, 6, 30, 0, WINDOW_CREATE_ON_TOP, 1);
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed cells make the check after the text meaningful: a cell that is still 0 was not
        // written, whereas a blank would be 0x20.
        memset(w->cells, 0, (size_t)w->width * w->height * 2);
        // Swaps only the literal bit and keeps the window's other flags, since one window serves
        // all the cases.
        w->flags = (uint8_t)((w->flags & ~WINDOW_LITERAL) | c.window_flags);
        w->attribute = W;
        window_goto_abs(w, 2, 2);
        int start = w->cursor;
        window_puts(w, c.text, c.width);
        size_t n = strlen(c.chars);
        EXPECT_EQ(w->cursor - start, (int)n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(w->cells[2 * (start + i)], (uint8_t)c.chars[i]) << "cell " << i;
            EXPECT_EQ(w->cells[2 * (start + i) + 1], c.attrs[i]) << "cell " << i;
        }
        EXPECT_EQ(w->cells[2 * (start + n)], 0) << "nothing written past the text";
        EXPECT_EQ(w->attribute, c.attribute_after);
    }
}

// Region columns 3 to 12 are indexes 2 to 11 of a window row, and window_goto counts from the
// region's corner. The carriage return at the third column therefore keeps "01", blanks the other
// eight and lets the X start the next row.
TEST_F(MemoryWindows, CarriageReturnBlanksToTheRegionEnd) {
    ConsoleWindow* w = window_create(2, 2, 8, 20, 0, WINDOW_CREATE_ON_TOP, 1);
    window_set_region(w, 2, 3, 6, 12); // 10 columns
    window_goto(w, 1, 1);
    window_puts(w, "0123456789", 0);
    window_goto(w, 1, 3);
    window_puts(w, "\rX", 0);
    EXPECT_EQ(window_row(w, 1).substr(2, 10), "01        ");
    EXPECT_EQ(window_row(w, 1)[12], ' '); // the region's end stays
    EXPECT_EQ(window_row(w, 2).substr(2, 1), "X");
    // LF goes to the region's left column on the next row.
    window_goto(w, 3, 5);
    // The cursor was on the region's third row, so the Y lands in window row 4, counted from 0, at
    // the region's left edge.
    window_puts(w, "\nY", 0);
    EXPECT_EQ(window_row(w, 4)[2], 'Y');
}

TEST_F(MemoryWindows, NoWriteLeavesTheCellBuffer) {
    ConsoleWindow* w = window_create(24, 77, 25, 80, 0, WINDOW_CREATE_ON_TOP, 1); // 2x4 cells
    std::string long_text(600, 'x');
    // Row 2, column 2 is cell 5 of 8, so three of the 600 characters fit, and the cursor stops at
    // 8, one past the last cell.
    window_goto_abs(w, 2, 2);
    window_puts(w, long_text.c_str(), 0);
    EXPECT_EQ(w->cursor, 8);
    window_puts(w, "\r\n\r\nmore", 300);
    window_put_repeat(w, 'y', 1000);
    window_goto(w, 40, 40);
    window_puts(w, "far", 0);
    // A row of -3 lies above the window; the write that follows must not land in front of the
    // buffer.
    window_goto_abs(w, -3, 2);
    window_put_char_tracked(w, 'z');
    window_set_region(w, -5, -5, 99, 99);
    window_scroll_up(w);
    window_printf(w, "%s", long_text.c_str());
    window_flush(w);
    // Screen column 77 is the window's second column, so this is cell 5, where the first x was
    // written.
    EXPECT_EQ(console_memory_char(24, 77), 'x');
}

// The left corner stays at 70 and the right one is cut from 120 to 80, which leaves 80 - 70 + 1 =
// 11 columns.
TEST_F(MemoryWindows, CornersOutsideTheScreenAreClipped) {
    ConsoleWindow* w = window_create(-3, 70, 40, 120, 0, WINDOW_CREATE_ON_TOP, 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->top, 1);
    EXPECT_EQ(w->left, 70);
    EXPECT_EQ(w->height, 25);
    EXPECT_EQ(w->width, 11);
    // Starting at row 30 is below the screen: the bottom is clipped to 25, which is less than the
    // top, so no window is made. The next call has its bottom above its top from the outset.
    EXPECT_EQ(window_create(30, 1, 40, 10, 0, 0, 1), nullptr);
    EXPECT_EQ(window_create(5, 10, 4, 20, 0, 0, 1), nullptr);
}

struct FrameCase {
    const char* name;
    uint8_t graphic, style;
    int height, width;
    std::vector<std::string> rows;
};

// The settings are read while the window is created, so they have to be set before each
// window_create. The style has no effect in the plain character case.
TEST_F(MemoryWindows, Frames) {
    const FrameCase cases[] = {
        {"plain characters", 0, 0, 3, 3, {"+-+", "| |", "+-+"}},
        {"double lines", 1, 0, 3, 4, {"\xC9\xCD\xCD\xBB", "\xBA  \xBA", "\xC8\xCD\xCD\xBC"}},
        {"single lines", 1, 1, 4, 3, {"\xDA\xC4\xBF", "\xB3 \xB3", "\xB3 \xB3", "\xC0\xC4\xD9"}},
        {"two by two", 1, 0, 2, 2, {"\xC9\xBB", "\xC8\xBC"}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        window_settings().graphic_frames = c.graphic;
        window_settings().frame_style = c.style;
        window_settings().frame_foreground = 0x0E;
        window_settings().frame_background = 0x01;
        ConsoleWindow* w =
            window_create(5, 10, 5 + c.height - 1, 10 + c.width - 1, 0, WINDOW_CREATE_ON_TOP, 3);
        // Compares the window's own cells with the screen, so a wrong frame can be told from a
        // wrong flush.
        for (int r = 0; r < c.height; r++) {
            EXPECT_EQ(window_row(w, r), c.rows[(size_t)r]);
            EXPECT_EQ(screen_text(4 + r, 9, c.width), c.rows[(size_t)r]);
            EXPECT_EQ(console_memory_attr(4 + r, 9), 0x1E);
        }
        EXPECT_EQ(w->attribute, 0x1E);
        window_close(w);
    }
}

TEST_F(MemoryWindows, ScrollUpMovesTheRegionAndKeepsTheLastRow) {
    ConsoleWindow* w = window_create(10, 1, 15, 80, 0, WINDOW_CREATE_NO_INPUT, 99);
    window_set_region(w, 2, 3, 5, 78);
    for (int i = 1; i <= 4; i++) {
        window_goto(w, i, 1);
        window_printf(w, "line %d", i);
    }
    window_flush(w);
    window_goto(w, 2, 2);
    int cursor = w->cursor;
    window_scroll_up(w);
    EXPECT_EQ(w->cursor, cursor);
    // There is no flush between the scroll and this check, so scrolling has to reach the screen by
    // itself.
    EXPECT_EQ(screen_text(10, 2, 6), "line 2");
    EXPECT_EQ(screen_text(12, 2, 6), "line 4");
    EXPECT_EQ(screen_text(13, 2, 6), "line 4");
    EXPECT_EQ(console_memory_char(10, 0), 0xBA); // the frame did not move
}

TEST_F(MemoryWindows, ShadowScreenAndCursor) {
    ShadowScreen* s = console_shadow();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rows, 25);
    EXPECT_EQ(s->columns, 80);
    EXPECT_STREQ(console_memory_title(), "test");
    console_set_cursor(4, 7);
    EXPECT_EQ(console_memory_cursor_row(), 4);
    EXPECT_EQ(console_memory_cursor_column(), 7);
    // 2 stores the cursor position and 3 returns to it, so the cursor is back on row 4 after the
    // move to 0, 0.
    console_cursor(2);
    console_set_cursor(0, 0);
    console_cursor(3);
    EXPECT_EQ(console_memory_cursor_row(), 4);
    console_cursor(1);
    EXPECT_EQ(console_memory_cursor_visible(), 0);
    EXPECT_EQ(s->cursor_visible, 0);
    // 4 shows the console's cursor again but does not touch the shadow screen's flag, which stays
    // at 0 from the call with 1.
    console_cursor(4);
    EXPECT_EQ(console_memory_cursor_visible(), 1);
    EXPECT_EQ(s->cursor_visible, 0);

    // The current attribute colours the cleared cells from column 70 to 79; the cell before them
    // and the next row keep 0x07.
    console_set_attr(0x4F);
    console_set_cursor(3, 70);
    console_clear_to_eol();
    EXPECT_EQ(console_memory_attr(3, 70), 0x4F);
    EXPECT_EQ(console_memory_attr(3, 79), 0x4F);
    EXPECT_EQ(console_memory_attr(3, 69), 0x07);
    EXPECT_EQ(console_memory_attr(4, 0), 0x07);
}

// The window created here covers columns 0 to 9 of the first row and with them the title, which
// must reappear from the background's cells once the window is closed.
TEST_F(MemoryWindows, BackgroundFillsTheScreenBelowEverything) {
    ConsoleWindow* back = window_background();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->height, 25);
    EXPECT_EQ(back->width, 80);
    EXPECT_EQ(back->group, 0);
    EXPECT_EQ(back->cells[1], 7);
    window_goto_abs(back, 1, 3);
    window_puts(back, "title", 0);
    window_flush(back);
    EXPECT_EQ(screen_text(0, 2, 5), "title");
    ConsoleWindow* w = window_create(1, 1, 3, 10, 0, 0, 1);
    EXPECT_EQ(stack_order().back(), back);
    window_close(w);
    EXPECT_EQ(screen_text(0, 2, 5), "title");
}

TEST_F(MemoryWindows, ShutdownBlanksTheConsole) {
    ConsoleWindow* w = window_create(1, 1, 3, 10, 0, 0, 1);
    (void)w;
    EXPECT_EQ(console_memory_char(0, 0), 0xC9);
    // Closing the windows does not repaint, so the blank screen checked below comes from
    // console_shutdown.
    windows_close_all();
    console_shutdown();
    EXPECT_EQ(console_memory_char(0, 0), ' ');
    EXPECT_EQ(console_memory_attr(0, 0), 7);
    EXPECT_EQ(console_memory_cursor_row(), 0);
    EXPECT_EQ(console_memory_cursor_visible(), 1);
    EXPECT_EQ(console_active(), 0);
    // Starts the console again and builds a new background, the old one having been freed with the
    // rest of the stack.
    ASSERT_EQ(console_init("again"), 1);
    window_system_init();
}

} // namespace
