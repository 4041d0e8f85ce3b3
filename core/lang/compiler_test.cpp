/*
 * Feeds small language sources given as strings through the parser and the signature checker, and
 * compares the resulting texts, error messages and generated C++ source. Most cases go through one
 * helper, which runs both steps on a new catalogue and keeps the first error. Only the case of a
 * section given in two files calls the parser directly, because it needs a catalogue that lasts
 * over two calls. The LZW encoding is not exercised here.
 */
#include "core/lang/compiler/compiler.h"

#include <gtest/gtest.h>

namespace {

// ok covers both parsing and checking. The catalogue is kept after a failure as well, holding what
// was read up to then.
struct Parsed {
    bool ok;
    std::string error;
    LangCatalogue catalogue;
};

// The checker runs only after a successful parse, so error comes from the first step that failed.
// The path is fixed as "t.txt", which the expected messages begin with.
Parsed parse(const std::string& text) {
    Parsed p;
    p.ok = lang_parse_source("t.txt", text, &p.catalogue, &p.error) != 0;
    if (p.ok) p.ok = lang_check_catalogue(p.catalogue, &p.error) != 0;
    return p;
}

} // namespace

TEST(LangCompiler, EntriesEscapesAndGaps) {
    Parsed p = parse("# comment\nsection 2\n3 \"a\\tb\\\\\\\"\\x41\\101\"  # trailing\n"
                     "1 \"first\"\n    \" line\\n\"\n    \"more\"\n");
    ASSERT_TRUE(p.ok) << p.error;
    const std::vector<LangEntry>& e = p.catalogue.sections[2];
    // The highest number is 3, so the list has four entries; 0 and 2 are gaps with empty texts.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].text, "");
    EXPECT_EQ(e[1].text, "first line\nmore");
    EXPECT_EQ(e[2].text, "");
    // \x41 and \101 are the hex and octal forms of the same letter.
    EXPECT_EQ(e[3].text, "a\tb\\\"AA");
    // The length is given because the bytes contain NULs: 1 for the gap, 16 for message 1, 1 for
    // the gap and 8 for message 3 make 26.
    EXPECT_EQ(lang_section_bytes(e), std::string("\0first line\nmore\0\0a\tb\\\"AA\0", 26));
}

TEST(LangCompiler, SignatureTable) {
    struct Case {
        const char* entry;
        bool ok;
    } cases[] = {
        {"1 \"%s has %i files\" @ s i", true},
        {"1 \"%c in %i:%02i:%02i\" @ c i i i", true},
        {"1 \"%-8.8s|%5lu|%lx|%p|%%\" @ s lu lx p", true},
        {"1 \"%*d\" @ * d", true},
        {"1 \"%u\" @ x", true}, // same argument class
        {"1 \"100%% done\"", true},
        {"1 \"50% of %s\" @raw", true},
        {"1 \"%s\"", false},        // no "@": no arguments
        {"1 \"%s %s\" @ s", false}, // one argument too many
        {"1 \"%i\" @ s", false},    // wrong class
        {"1 \"%li\" @ i", false},   // wrong width
        {"1 \"%n\" @ i", false},    // never allowed
        {"1 \"%1$s\" @ s", false},  // positional
        {"1 \"%y\" @ s", false},    // unknown conversion
        {"1 \"%s\" @ q", false},    // bad signature word
        {"1 \"%s\" @", false},      // empty signature
    };
    // Section 11 is the highest allowed, so these cases also cover that limit. An entry may fail
    // in the parser, as with a bad word after "@", or in the checker; both count as not ok.
    for (const Case& c : cases) {
        Parsed p = parse(std::string("section 11\n") + c.entry + "\n");
        EXPECT_EQ(p.ok, c.ok) << c.entry << ": " << p.error;
    }
}

TEST(LangCompiler, SourceErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"section 1\n1 \"a\"\n1 \"b\"\n", "t.txt:3: message 1 already given at line 2"},
        {"1 \"a\"\n", "t.txt:1: \"section N\" must come first"},
        {"section 12\n", "t.txt:1: section must be 0 to 11"},
        {"section 1\n1 \"open\n", "t.txt:2: text not closed on its line"},
        {"section 1\n1 \"\\0\"\n", "t.txt:2: a text cannot hold a NUL byte"},
        {"section 1\n1 \"\\q\"\n", "t.txt:2: bad escape \\q"},
        {"section 1\n\"loose\"\n", "t.txt:2: text without a message number"},
        {"section 1\n1 \"%s\" @ i\n", "t.txt:2: message 1: the text takes (str) but the callers pass (int)"},
        {"# nothing\n", "t.txt: no \"section N\" line"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        // The whole message is compared, so a change of wording or of the line number in the
        // sources breaks this test.
        EXPECT_EQ(p.error, c.error) << c.text;
    }
    // Shared by both calls, since the second file is refused only if the first one's path is still
    // recorded.
    LangCatalogue catalogue;
    std::string error;
    ASSERT_TRUE(lang_parse_source("a.txt", "section 4\n", &catalogue, &error));
    EXPECT_FALSE(lang_parse_source("b.txt", "section 4\n", &catalogue, &error));
    EXPECT_EQ(error, "b.txt:1: section 4 already given in a.txt");
}

TEST(LangCompiler, BuiltinSourceKeepsEveryByte) {
    // Quotes, backslashes, line ends, a digit after a NUL and "??" (no trigraph) survive as C text.
    Parsed p = parse("section 4\n0 \"a\\\"b\\\\c\\r\\n??1\"\n2 \"\\xE9\"\n");
    ASSERT_TRUE(p.ok) << p.error;
    std::string source = lang_builtin_source(p.catalogue, {4, 7}, "own_texts");
    // The "?" before the digit comes out as \077 and then 1: three octal digits end the escape, so
    // the digit stays a character. Message 1 is absent and leaves only its NUL.
    EXPECT_NE(source.find("static const char section_4[] =\n"
                          "    \"a\\\"b\\\\c\\015\\012\\077\\0771\\000\"\n"
                          "    \"\\000\"\n"
                          "    \"\\351\\000\";\n"),
              std::string::npos)
        << source;
    // Section 7 was asked for but has no source, and still gets an array and a table row.
    EXPECT_NE(source.find("static const char section_7[] =\n    \"\";\n"), std::string::npos) << source;
    EXPECT_NE(source.find("const LangBuiltin own_texts[] = {\n"
                          "    {4, section_4, sizeof section_4 - 1},\n"
                          "    {7, section_7, sizeof section_7 - 1},\n"
                          "    {-1, nullptr, 0},\n};\n"),
              std::string::npos)
        << source;
}
