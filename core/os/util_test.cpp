// Text helpers of the OS layer.
#include "core/os/util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(UtilText, BaseNameTokenizeAndSpaces) {
    EXPECT_STREQ(path_base_name("a\\b/c.pkt"), "b/c.pkt");
    EXPECT_STREQ(path_base_name("a/b.pkt"), "b.pkt");
    EXPECT_STREQ(path_base_name("name"), "name");

    // An array, not a literal, because the tokeniser writes NULs into the text.
    char text[] = "  a  b ";
    char* save = nullptr;
    EXPECT_STREQ(text_tokenize(text, " ", &save), "a");
    EXPECT_STREQ(text_tokenize(nullptr, " ", &save), "b");
    EXPECT_EQ(text_tokenize(nullptr, " ", &save), nullptr);
    // Asking again after the end must give null again, not read past the text.
    EXPECT_EQ(text_tokenize(nullptr, " ", &save), nullptr);
    // New text restarts the same save pointer; the delimiters are a set, and the run ";;"
    // separates only once.
    char other[] = "x,y;;z";
    EXPECT_STREQ(text_tokenize(other, ",;", &save), "x");
    EXPECT_STREQ(text_tokenize(nullptr, ",;", &save), "y");
    EXPECT_STREQ(text_tokenize(nullptr, ",;", &save), "z");
    EXPECT_EQ(text_tokenize(nullptr, ",;", &save), nullptr);
    // Neither text nor a saved position: null comes back before anything is dereferenced.
    char* none = nullptr;
    EXPECT_EQ(text_tokenize(nullptr, " ", &none), nullptr);

    EXPECT_STREQ(skip_space(" \t\r\n\v\fword x"), "word x");
    EXPECT_STREQ(skip_to_space("word\tx"), "\tx");
    EXPECT_STREQ(skip_to_space("word"), "");
}

TEST(UtilText, MailBundleNames) {
    for (const char* yes : {"00ff1234.mo1", "x.fr0", "x.mod", "X.WE0", "/out/1234abcd.sa9"})
        EXPECT_EQ(is_arcmail_bundle_name(yes), 1) << yes;
    // "x.mx1" fails on its second letter alone, "x.mo" lacks the third character and "mo1" has no
    // dot.
    for (const char* no : {"x.zz1", "x.mx1", "x.mo", "x.pkt", "mo1"})
        EXPECT_EQ(is_arcmail_bundle_name(no), 0) << no;
}

} // namespace
