/*
 * Checks the header routines against tables of literal input and expected output. The tests for
 * encoded words use a fixture that loads CP850 and ISO-8859-1 and converts between the two; the
 * other tests need no charset. Many of the routines rewrite their argument, so the table loops
 * first copy the input into a local string and name the row by its untouched original when a check
 * fails.
 */
#include "mail/mime/rfc822.h"
#include "mail/mime/test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The generated codepage.dat of the build, so that the Latin sets are at hand.
struct HeaderTest : ::testing::Test {
    // cp850 and latin1_map are loaded by name, the two others by the index that those loads
    // deliver, so SetUp has to keep this order. Encoding goes from cp850 to latin1_tables;
    // decoding ends in cp850_tables.
    CharsetTranslation cp850, latin1_tables, latin1_map, cp850_tables;
    void SetUp() override {
        config_set_home(CORVANE_BINARY_DIR "/bin");
        // A failed load ends SetUp at once, and the test body is then not run with a half-filled
        // fixture.
        ASSERT_EQ(1, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "CP850", &cp850));
        ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, cp850.index, nullptr, &cp850_tables));
        ASSERT_EQ(1, load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "iso-8859-1", &latin1_map));
        ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, latin1_map.index, nullptr, &latin1_tables));
    }
};

TEST_F(HeaderTest, EncodeHeader) {
    // "Jörg <j@example.org>" in CP850 (o with diaeresis is 0x94 there).
    struct Case {
        const char* name;
        std::string source;
        bool angle;
        std::string encoded;
    } cases[] = {
        {.name = "name only with the angle flag", .source = "J\x94rg M <j@example.org>", .angle = true,
         .encoded = "=?iso-8859-1?q?J=f6rg_M?= <j@example.org>"},
        {.name = "whole text without it", .source = "J\x94rg <j@example.org>", .angle = false,
         .encoded = "=?iso-8859-1?q?J=f6rg_=3cj=40example.org=3e?="},
        {.name = "ASCII with specials stays", .source = "A (b) \"c\" <d@e>", .angle = true, .encoded = "A (b) \"c\" <d@e>"},
        {.name = "a line feed is encoded", .source = "Evil\r\nBcc: x@y", .angle = false,
         .encoded = "=?iso-8859-1?q?Evil=0d=0aBcc=3a_x=40y?="},
        {.name = "a control byte in the address pulls it in", .source = "J\x94rg <a\nb@c>", .angle = true,
         .encoded = "=?iso-8859-1?q?J=f6rg_=3ca=0ab=40c=3e?="},
        {.name = "DEL is encoded", .source = "a\x7f", .angle = false, .encoded = "=?iso-8859-1?q?a=7f?="},
    };
    for (const Case& c : cases) {
        // The "To: " already in out shows that the routine appends and does not replace.
        std::string source = c.source, out = "To: ";
        rfc2047_encode_header(source, out, &cp850, &latin1_tables, c.angle);
        EXPECT_EQ("To: " + c.encoded, out) << c.name;
    }
    std::string q;
    // The limit of 10 exceeds the text, so the NUL ends it: "a", "_" and "b" count one each, "=3d"
    // and "=e9" three each, which makes 9.
    EXPECT_EQ(9u, rfc2047_q_encode_text("a b=\xe9", 10, q));
    EXPECT_EQ("a_b=3d=e9", q);
    q.clear();
    EXPECT_EQ(1u, rfc2047_q_encode_text("abc", 1, q)); // no more than the length
    // The NUL comes first, so nothing is appended although the length allows four characters.
    EXPECT_EQ(0u, rfc2047_q_encode_text("\0abc", 4, q));
}

TEST_F(HeaderTest, DecodeWords) {
    // In the first row 0xF6 becomes 0x94 in CP850 and the space between the words is dropped; the
    // space in the result comes from the Base64 text, which decodes to " Meier". In the second row
    // the charset names differ in case only.
    struct Case {
        const char* text;
        const char* decoded;
    } cases[] = {
        {.text = "=?iso-8859-1?q?J=F6rg?= =?iso-8859-1?b?IE1laWVy?=", .decoded = "J\x94rg Meier"},
        {.text = "=?iso-8859-1?q?a?=  \t =?ISO-8859-1?Q?b?=", .decoded = "ab"},
        {.text = "=?iso-8859-1?q?a?= b", .decoded = "a b"},
        {.text = "x =?iso-8859-1?q?a_b?= y", .decoded = "x a b y"},
        {.text = "=?iso-8859-1?q?a", .decoded = "=?iso-8859-1?q?a"},
        {.text = "=?iso-8859-1?x?abc?= d", .decoded = "=?iso-8859-1?x?abc?= d"},
        {.text = "=? plain", .decoded = "=? plain"},
        {.text = "=?unknown-set?q?=E9?=", .decoded = "\xe9"},        // no such set: bytes untranslated
        {.text = "=?iso-8859-1?q?=4=GZ=?=", .decoded = "=4=GZ="},    // broken escapes copied
        {.text = "=?iso-8859-1?b?QUJD!?= z", .decoded = "ABC!?= z"}, // B text not ending at "?"
    };
    // One scratch serves all rows, so a row starts with whatever charset the row before it left
    // there.
    CharsetTranslation scratch;
    for (const Case& c : cases) {
        std::string text = c.text;
        rfc2047_decode(text, &scratch, &cp850_tables);
        EXPECT_EQ(c.decoded, text) << c.text;
    }
}

TEST(MimeParams, FindReadNormalise) {
    // Holds two traps before the real parameter: a longer name that begins with "charset", and
    // ";charset=no" inside a quoted value. The real one has other capitals and spaces around its
    // "=".
    const char* line = "Content-Type: text/plain; charsetx=bad; name=\"a;charset=no\"; CharSet = \"utf-8\"";
    const char* v = mime_find_param(line, "charset");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ("utf-8", mime_read_value(v, 40));
    EXPECT_EQ("a;charset=no", mime_read_value(mime_find_param(line, "NAME"), 40));
    EXPECT_EQ(nullptr, mime_find_param(line, "boundary"));
    EXPECT_EQ(nullptr, mime_find_param("no colon; charset=x", "charset"));
    EXPECT_EQ("a b=c", mime_read_value("a b=c;d", 40));
    EXPECT_EQ("abc", mime_read_value("abcdef", 3));
    EXPECT_EQ("x", mime_read_value("x\r\n", 40));
    EXPECT_EQ("", mime_read_value("", 40));

    // The first row keeps two spaces before ";", because the dropped comment stood between two
    // separate runs of white space. In the third row the escaped ")" does not close the comment,
    // and the nested pair raises the depth to 2 and back to 1 before the last ")" ends it.
    struct Case {
        const char* line;
        const char* normal;
    } cases[] = {
        {.line = "Content-Type: Text/PLAIN (a comment) ; CharSet=ISO-8859-1",
         .normal = "Content-Type: text/plain  ; charset=ISO-8859-1"},
        {.line = "Content-Type: multipart/Mixed; Boundary=\"A;B (C)\"", .normal = "Content-Type: multipart/mixed; boundary=\"A;B (C)\""},
        {.line = "Content-Type:  TEXT/x(a \\) (nested) b)  ;\t  X=Y (c)", .normal = "Content-Type: text/x ; x=Y "},
        {.line = "Content-Type: a; b=\"open", .normal = "Content-Type: a; b=\"open"},
        {.line = "Content-Type: a (unclosed", .normal = "Content-Type: a "},
    };
    for (const Case& c : cases) {
        std::string s = c.line;
        mime_normalise_header(s);
        EXPECT_EQ(c.normal, s) << c.line;
    }
}

TEST(Addresses, AllAndFirst) {
    // "@nobody" and "nobody@" each lack one side and are passed over, but the search goes on
    // behind them and still finds "x@y".
    std::string text = "Jo Doe <jo@example.org>, bare@example.net (a comment), @nobody, nobody@, x@y";
    std::vector<char*> found = rfc822_all_addresses(text);
    ASSERT_EQ(3u, found.size());
    EXPECT_STREQ("jo@example.org", found[0]);
    EXPECT_STREQ("bare@example.net", found[1]);
    EXPECT_STREQ("x@y", found[2]);

    std::string many;
    // 300 addresses exceed the limit of 256, so the last one returned is number 255, counted from
    // zero.
    for (int i = 0; i < 300; i++) {
        many += "u";
        many += std::to_string(i);
        many += "@h, ";
    }
    found = rfc822_all_addresses(many);
    ASSERT_EQ(256u, found.size());
    EXPECT_STREQ("u255@h", found[255]);
    std::string none = "no address here";
    EXPECT_TRUE(rfc822_all_addresses(none).empty());
    // The tab of the fold has to end the walk to the left, or the "a" of the line before would
    // join the address.
    std::string folded = "a\r\n\tb@c";
    found = rfc822_all_addresses(folded);
    ASSERT_EQ(1u, found.size());
    EXPECT_STREQ("b@c", found[0]);

    // The third row has an "@" with nothing behind it in a comment, then two whole addresses, of
    // which the first wins.
    struct Case {
        const char* text;
        const char* first;
    } cases[] = {
        {.text = "Jo Doe <jo@example.org>", .first = "jo@example.org"},
        {.text = "no at sign at all", .first = ""},
        {.text = "\"Jo\" (x@) <jo@a.b> y@z", .first = "jo@a.b"},
        {.text = "", .first = ""},
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        rfc822_first_address(s);
        EXPECT_EQ(c.first, s) << c.text;
    }
}

TEST(QuotedPrintable, Lines) {
    struct Case {
        // A std::string and not a char pointer, because the last row carries a NUL in the middle
        // and gives its length of 6 explicitly.
        std::string line;
        std::string decoded;
    } cases[] = {
        {.line = "caf=E9=\r", .decoded = "caf\xe9"},
        {.line = "50=% off", .decoded = "50"},
        {.line = "soft=", .decoded = "soft"},
        {.line = "end=A", .decoded = "end"},
        {.line = "=GZ rest", .decoded = ""},
        {.line = "a=3Db=3d", .decoded = "a=b="},
        {.line = "plain", .decoded = "plain"},
        {.line = std::string("nul=\0A", 6), .decoded = "nul"},
    };
    for (const Case& c : cases) {
        std::string s = c.line;
        // qp_decode changes s here, so the check of the returned length must come before the check
        // of the text.
        EXPECT_EQ(c.decoded.size(), qp_decode(s)) << c.line;
        EXPECT_EQ(c.decoded, s) << c.line;
    }
    EXPECT_TRUE(qp_first_escape_valid("no escape"));
    EXPECT_TRUE(qp_first_escape_valid("a=E9"));
    // "G" is no hexadecimal digit, yet a letter is enough for this check; the table above shows
    // that qp_decode ends the line at such an escape.
    EXPECT_TRUE(qp_first_escape_valid("a=Gz"));
    EXPECT_FALSE(qp_first_escape_valid("a="));
    EXPECT_FALSE(qp_first_escape_valid("a=%20"));
}

} // namespace
