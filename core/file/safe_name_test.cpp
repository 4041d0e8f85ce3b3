// The safe-name rule for outside file names.
#include "core/file/safe_name.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SafeName, NamesThatWouldLeaveTheDirectoryOrHideAreRefused) {
    // Exactly SAFE_NAME_MAX bytes, the boundary itself: this name is accepted at the end of the
    // test, and refused with one byte more.
    const std::string longest(SAFE_NAME_MAX, 'a');
    // The last four are not valid UTF-8: \xe9 opens a longer sequence that never follows, \xc0\xaf
    // is an overlong form of "/", \xed\xa0\x80 encodes the surrogate U+D800, and \xf4\x90\x80\x80
    // is U+110000, one past the last code point.
    const char* bad[] = {"", ".", "..", "../x", "..\\x", "a/b", "a\\b", "/etc/passwd", "C:x", "C:\\x",
                         ".profile", "..a", "x..y", "-rf", "a\tb", "a\rb", "a\nb", "a\x7f", "a*b", "a?b",
                         "a\"b", "a<b", "a>b", "a|b", "caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* name : bad)
        EXPECT_FALSE(file_name_is_safe(name)) << name;
    EXPECT_FALSE(file_name_is_safe(nullptr));
    EXPECT_FALSE(file_name_is_safe((longest + "b").c_str()));
    const char* good[] = {"a", "x.pkt", "FILES.LST", "name with blanks", "a-b_c+d~e#f$g%h&i(j)k@l[m]n{o}p=q,r;s'",
                          "caf\xc3\xa9.txt", "\xe2\x82\xac.zip", "\xf0\x9f\x98\x80"};
    for (const char* name : good)
        EXPECT_TRUE(file_name_is_safe(name)) << name;
    EXPECT_TRUE(file_name_is_safe(longest.c_str()));
}

TEST(SafeName, WildcardsOnlyWhenAsked) {
    EXPECT_TRUE(file_name_is_safe("*.ZIP", SAFE_NAME_WILDCARDS));
    EXPECT_TRUE(file_name_is_safe("nodelist.?01", SAFE_NAME_WILDCARDS));
    EXPECT_FALSE(file_name_is_safe("../*", SAFE_NAME_WILDCARDS));
    EXPECT_FALSE(file_name_is_safe("*.ZIP"));
}

TEST(SafeName, MailNamesKeepTheirLastPartOrFallBack) {
    struct Case {
        // Held as std::string so that a NUL can stand inside: the length 10 given below covers
        // "x.txt", the NUL and ".exe", where a plain literal would end at "x.txt" and count as a
        // good name.
        std::string given;
        const char* expected;
    } cases[] = {
        {.given = "report.zip", .expected = "report.zip"},
        {.given = "../../x", .expected = "x"},
        {.given = "/etc/x", .expected = "x"},
        {.given = "dir\\x", .expected = "dir-x"},
        {.given = "..\\x", .expected = "fallback"},   // "..-x": a leading dot
        {.given = "C:\\x", .expected = "fallback"},   // "C:-x": a drive colon
        {.given = "\\x", .expected = "fallback"},     // "-x": an option
        {.given = "a/", .expected = "fallback"},
        {.given = "  padded.txt  ", .expected = "padded.txt"},
        {.given = "x.txt\r", .expected = "fallback"},
        {.given = std::string("x.txt\0.exe", 10), .expected = "fallback"},
        {.given = ".hidden", .expected = "fallback"},
        {.given = std::string(4000, 'n'), .expected = "fallback"},
        {.given = "", .expected = "fallback"},
        {.given = "a*.txt", .expected = "fallback"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_safe_name_from(c.given, "fallback"), c.expected) << c.given;
    // The cast picks the const char* overload, which has to take null; the table goes through the
    // std::string one.
    EXPECT_EQ(file_safe_name_from(static_cast<const char*>(nullptr), "attached.a"), "attached.a");
}

} // namespace
