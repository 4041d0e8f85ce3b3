// The screen engine on the memory console, over a tavcfg.dat compiled from test screens.
#include "tavcfg/cfglang.h"
#include "tavcfg/screen.h"
#include "tavcfg/test_console.h"
#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "core/lang/compiler/cfgdat_compiler.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

const char* const test_screens = R"(
message 1 "Yes"
message 2 "No"
help 1 "h"
screen 1
  var I shown2
  var I shown3
  title "Hidden"
  window 3 10 12 50
  help 1
  item 2 3 10 "One"
  item 3 3 10 "Two" show shown2
  item 4 3 10 "Three" show shown3
  item 5 3 10 "Four" value 5 20 10 "v4"
  item 6 3 10 "Five"
end
screen 2
  var B level
  var s name
  var F check
  title "Fields"
  window 3 10 12 70
  help 1
  item 2 3 10 "Level" value 2 20 5 level action (edit width 5 max 5 filter (class 2) init level number 1 255)
  item 3 3 10 "Name" value 3 20 30 name action (edit width 30 max 30 filter none init name validate (call check) name)
  item 4 3 10 "Store" value 4 20 30 name action (edit width 30 max 30 filter none init name store name)
end
screen 3
  var i plain
  var F fn
  var P recs
  var F line
  var I count
  title "Calls"
  window 3 10 12 70
  help 1
  item 2 3 10 "Not a fn" action (call plain)
  item 3 3 10 "Fn" action (call fn)
  item 4 3 10 "Choice" action (choice count none (call fn) (call fn))
  item 5 3 10 "List" value 5 20 12 (list recs line 8 count 3)
  hotkey 'x' result 9
end
)";

class Screens : public CfgConsoleTest {
  protected:
    const char* source() const override { return test_screens; }
};

TEST_F(Screens, HiddenItemsMoveLaterRowsUpAndShrinkTheWindow) {
    int32_t two = 0, three = 0;
    ScreenVars vars = {sv_int_ref(&two), sv_int_ref(&three)};
    ScreenDescriptor d;
    keys({KEY_ENTER}); // item 1 has no action: its number comes back, the window stays
    // Both variables are 0, so items 2 and 3 fail their show conditions while items 1, 4 and 5
    // keep their numbers. Hiding closes the gap on screen but never renumbers.
    ASSERT_EQ(screen_run(1, &d, vars), 1);
    ASSERT_NE(d.window, nullptr);
    // Two hidden rows shrink the window from rows 3-12 to rows 4-11, split evenly between top and
    // bottom.
    EXPECT_EQ(d.window->top, 4) << "one row off the top";
    EXPECT_EQ(d.window->top + d.window->height - 1, 11) << "one row off the bottom";
    // Item n is bit n-1 of the mask, so items 2 and 3 give 0x2 + 0x4 = 0x6.
    EXPECT_EQ(d.hidden_mask, 0x6u);
    // "Four" was on window row 5: two rows up, at window row 3 = screen row 6; its value with it.
    EXPECT_NE(row(6).find("Four"), std::string::npos) << row(6);
    EXPECT_NE(row(6).find("v4"), std::string::npos);
    // Screen columns count from 1 and string positions from 0: window column 3 is screen column 10
    // + 3 - 1 = 12, found at position 11.
    EXPECT_EQ(row(6).find("Four"), 11u) << "column 3 of a window at column 10";
    // Down from item 1 skips the hidden items.
    keys({KEY_DOWN, KEY_ENTER});
    EXPECT_EQ(screen_run(1, &d, vars), 4);
    keys({KEY_ESC});
    EXPECT_EQ(screen_run(1, &d, vars), 0);
    EXPECT_EQ(d.window, nullptr);
    EXPECT_EQ(d.flags & SCREEN_LOADED, 0);
}

TEST_F(Screens, LinksWrapAroundAndHomeEnd) {
    int32_t two = 1, three = 1;
    ScreenVars vars = {sv_int_ref(&two), sv_int_ref(&three)};
    ScreenDescriptor d;
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        int result;
    };
    const Case cases[] = {
        {.name = "Up on item 1 reaches the last", .keys = {KEY_UP, KEY_ENTER}, .result = 5},
        {.name = "Down on the last reaches item 1", .keys = {KEY_END, KEY_DOWN, KEY_ENTER}, .result = 1},
        {.name = "End goes to the last", .keys = {KEY_END, KEY_ENTER}, .result = 5},
        {.name = "Home goes to item 1", .keys = {KEY_DOWN, KEY_DOWN, KEY_HOME, KEY_ENTER}, .result = 1},
        {.name = "a key that matches nothing is ignored", .keys = {'z', KEY_DOWN, KEY_ENTER}, .result = 2},
    };
    for (const Case& c : cases) {
        // Without this, each case would start on the item where the previous one ended. Clearing
        // the loaded flag makes the next run read the screen again, which puts the current item
        // back to 1. The window stays open across the cases.
        d.flags &= (uint16_t)~(SCREEN_LOADED | SCREEN_REDRAW_ALL); // a fresh load at item 1
        for (uint32_t k : c.keys)
            keys({k});
        EXPECT_EQ(screen_run(1, &d, vars), c.result) << c.name;
    }
    // A run that returns an item number leaves the window open, so Esc is needed to close it and
    // empty the descriptor.
    keys({KEY_ESC});
    EXPECT_EQ(screen_run(1, &d, vars), 0);
}

// The field of item 1 accepts 1 to 255. A typed 0 is raised to 1 and 999 is lowered to 255, which
// also keeps the result within the byte behind the variable.
TEST_F(Screens, NumberFieldsClampToTheirBounds) {
    struct Case {
        const char* typed;
        uint8_t stored;
    };
    const Case cases[] = {{"0", 1}, {"999", 255}, {"42", 42}};
    for (const Case& c : cases) {
        uint8_t level = 7;
        char name[8] = "";
        // Item 1 uses neither the name nor the callback, but the list must still match all three
        // letters of the screen or the run is refused.
        ScreenVars vars = {sv_byte(&level), sv_text(name, sizeof name), sv_call([](ScreenWord, ScreenWord, ScreenWord) {
                               return (ScreenWord)0;
                           })};
        ScreenDescriptor d;
        keys({KEY_ENTER});
        // The field opens holding the current level, "7". Five backspaces match its maximum of
        // five characters, so they empty it whatever it held, and only the typed digits remain.
        for (int i = 0; i < 5; i++)
            keys({KEY_BACKSPACE});
        console_memory_push_text(c.typed);
        // The first key accepts the field and stores the number; the second leaves the screen,
        // which is why the run returns 0.
        keys({KEY_ENTER, KEY_ESC});
        EXPECT_EQ(screen_run(2, &d, vars), 0);
        EXPECT_EQ(level, c.stored) << c.typed;
    }
}

TEST_F(Screens, ARefusedValidationReopensTheFieldWithoutAKey) {
    uint8_t level = 1;
    char name[8] = "";
    std::vector<std::string> seen;
    ScreenVars vars = {sv_byte(&level), sv_text(name, sizeof name),
                       sv_call([&](ScreenWord text, ScreenWord, ScreenWord) {
                           // The text is copied into a string at once, because the pointer leads
                           // to a buffer that the next edit writes over.
                           seen.push_back((const char*)text);
                           // A nonzero result refuses the text and zero accepts it. The size is 1
                           // only during the first call, so "bad" is refused and "ok" passes.
                           return (ScreenWord)(seen.size() == 1); // the first text is refused
                       })};
    char area[64] = "";
    ScreenDescriptor d;
    d.work_area = area;
    d.work_size = sizeof area;
    keys({KEY_DOWN, KEY_ENTER});
    console_memory_push_text("bad");
    keys({KEY_ENTER});
    // The refusal ends the run with the item's number instead of asking again by itself. The
    // caller can then react to the text and call again, and the re-edit flag carries the wish to
    // reopen the field into that call.
    EXPECT_EQ(screen_run(2, &d, vars), 2);
    EXPECT_TRUE(d.flags & SCREEN_REEDIT);
    EXPECT_STREQ(name, "") << "a refused text is not stored";
    EXPECT_STREQ(area, "bad") << "the caller finds the text in the work area";
    // The next call opens the field at once: the typed text goes into it, no Enter on the item first.
    console_memory_push_text("ok");
    keys({KEY_ENTER, KEY_ESC});
    EXPECT_EQ(screen_run(2, &d, vars), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "bad");
    EXPECT_EQ(seen[1], "ok");
    EXPECT_STREQ(name, "ok");
}

TEST_F(Screens, AnEditStoresAtMostCapacityLessOne) {
    uint8_t level = 1;
    char name[8] = "";
    char guard[8] = "GUARD";
    ScreenVars vars = {sv_byte(&level), sv_text(name, sizeof name),
                       sv_call([](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)0; })};
    ScreenDescriptor d;
    keys({KEY_DOWN, KEY_DOWN, KEY_ENTER});
    console_memory_push_text("abcdefghijkl");
    keys({KEY_ENTER, KEY_ESC});
    EXPECT_EQ(screen_run(2, &d, vars), 0);
    // The field takes up to 30 characters but the variable has room for 8 bytes, so the 12 typed
    // letters are cut to 7 plus the terminating NUL.
    EXPECT_STREQ(name, "abcdefg");
    EXPECT_STREQ(guard, "GUARD");
}

TEST_F(Screens, MouseSelectsThenActsAndTheCloseBoxIsEsc) {
    int32_t two = 1, three = 1;
    ScreenVars vars = {sv_int_ref(&two), sv_int_ref(&three)};
    ScreenDescriptor d;
    // Window rows 3-12, columns 10-50: item 3 at window row 4, column 3 = screen row 6, column 12.
    console_memory_push_mouse(13, 6, 1);
    console_memory_push_mouse(13, 6, 0); // a release does nothing
    console_memory_push_mouse(13, 6, 1);
    EXPECT_EQ(screen_run(1, &d, vars), 3);
    EXPECT_EQ(d.current, 3);
    // The close box's mark at window row 1, column 4.
    console_memory_push_mouse(13, 3, 1);
    EXPECT_EQ(screen_run(1, &d, vars), 0);
    EXPECT_EQ(d.window, nullptr);
}

TEST_F(Screens, WrongLettersAreRefused) {
    ScreenDescriptor d;
    keys({' '}); // the message box's key
    int32_t n = 0;
    EXPECT_EQ(screen_run(1, &d, {sv_int(1)}), -1);
    // The length is right this time, but the second letter is i where the screen wants I, so a
    // value cannot stand in for a reference.
    EXPECT_EQ(screen_run(1, &d, {sv_int_ref(&n), sv_int(1)}), -1);
    EXPECT_EQ(d.window, nullptr);
    EXPECT_EQ(d.flags & SCREEN_LOADED, 0);
    EXPECT_EQ(screen_run(9, &d, {}), -1) << "no screen 9";
}

TEST_F(Screens, CallsOnlyCallbacksAndChoicesOnlyTheirNodes) {
    int calls = 0;
    int32_t count = 5;
    struct Rec {
        char text[8];
    };
    // The literals are split because B and D are hex digits and would otherwise be read as part of
    // the escape. In the text, the byte after 0x1b is the number of cells to skip.
    Rec recs[2] = {{"A\x1b\x05" "B"}, {"C\x1b\x7f" "D"}};
    int lines = 0;
    auto line = [&](ScreenWord record, ScreenWord out, ScreenWord) {
        lines++;
        strcpy((char*)out, ((const Rec*)record)->text);
        return (ScreenWord)0;
    };
    // Record size and count are parameters so that the same list can be built with figures that
    // disagree with the screen. The lambdas and the count variable refer to locals of the test, so
    // later changes to count reach lists already built.
    auto vars_with = [&](size_t size, size_t have) {
        return ScreenVars{sv_int(1234), sv_call([&](ScreenWord, ScreenWord, ScreenWord) {
                              calls++;
                              return (ScreenWord)0;
                          }),
                          sv_records(recs, size, have), sv_call(line), sv_int_ref(&count)};
    };
    ScreenVars vars = vars_with(sizeof(Rec), 2);
    count = 2;
    ScreenDescriptor d;
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, 'x'});
    count = 5; // the choice's chooser names no node
    EXPECT_EQ(screen_run(3, &d, vars), 9);
    EXPECT_EQ(calls, 0) << "a call of an integer calls nothing; a choice of no node does nothing";
    // The screen is still loaded with item 3 current, so Up lands on item 2, whose callback runs
    // once. Its result of 0 keeps the run going until the hotkey ends it.
    keys({KEY_UP, KEY_ENTER, 'x'});
    EXPECT_EQ(screen_run(3, &d, vars), 9);
    EXPECT_EQ(calls, 1);
    keys({KEY_ESC});
    EXPECT_EQ(screen_run(3, &d, vars), 0);

    // The list: two records of 8 bytes. "B" five cells after "A"; a skip past the cell writes nothing.
    count = 2;
    lines = 0;
    keys({'x'});
    EXPECT_EQ(screen_run(3, &d, vars), 9);
    EXPECT_EQ(lines, 2);
    int top = d.window->top, left = d.window->left;
    std::string first = row(top + 4), second = row(top + 5);
    // The list starts at window column 20, which is screen column left + 19 and string position
    // left + 18. Its first row, window row 5, is screen row top + 4.
    size_t at = (size_t)(left + 20 - 2);
    EXPECT_EQ(first.substr(at, 12), "A     B     ");
    EXPECT_EQ(second.substr(at, 12), "C           ");
    keys({KEY_ESC});
    EXPECT_EQ(screen_run(3, &d, vars), 0);

    // Records of another size, or more than the caller has: not walked.
    for (auto [size, have] : {std::pair<size_t, size_t>{16, 2}, {8, 1}}) {
        lines = 0;
        ScreenVars other = vars_with(size, have);
        keys({KEY_ESC});
        EXPECT_EQ(screen_run(3, &d, other), 0);
        EXPECT_EQ(lines, 0) << size << " " << have;
    }
}

TEST(ScreenEvaluation, RefusedForms) {
    ScreenVars vars = {sv_int(7)};
    ScreenExpression past;
    past.kind = SX_VARIABLE;
    past.variable = 3;
    EXPECT_EQ(expression_value(past, vars, nullptr), 0);
    EXPECT_EQ(expression_text(past, vars, nullptr), "");
    EXPECT_EQ(expression_word(past, vars, nullptr), 0);
    ScreenExpression call;
    call.kind = SX_CALL;
    call.nodes.push_back(ScreenExpression{});
    call.nodes[0].kind = SX_VARIABLE;
    EXPECT_EQ(expression_word(call, vars, nullptr), 0) << "an integer is never called";
    ScreenExpression own;
    own.kind = SX_VARIABLE;
    own.variable = 0;
    EXPECT_EQ(expression_text(own, vars, nullptr), "7");
    char text[4] = {'a', 'b', 'c', 'd'}; // no NUL within its capacity
    // The expression holds only an index, so it reads whatever list it is given. Reading must stop
    // at the capacity of 4, since no terminator follows the d.
    EXPECT_EQ(expression_text(own, {sv_text(text, sizeof text)}, nullptr), "abcd");
}

} // namespace
