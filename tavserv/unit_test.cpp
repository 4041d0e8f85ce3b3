// The unit file for a home: values that must survive the unit reader's quoting and specifiers, and the
// values it cannot carry.
#include "tavserv/unit.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests build unit text from a table of paths and write one unit for a real directory, then
// read settings back by key. line_of searches for a newline, the key and an equals sign, so
// "RuntimeDirectory" does not match the RuntimeDirectoryMode line, and a missing key gives an
// empty string. The table covers escaping and refusals; the writer test covers the step from the
// home's owner to the User line.
std::string line_of(const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    // Steps over the newline, the key and the equals sign: for "User" that is 4 + 2 = 6
    // characters.
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

TEST(ServiceUnit, ValuesQuotedAndEscaped) {
    struct Case {
        const char* what;
        const char* program;
        const char* home;
        int made;
        // The two settings are escaped differently: ExecStart is quoted and doubles both "%" and
        // "$", while WorkingDirectory stays bare and doubles "%" alone, so "/srv/my fido/50%"
        // keeps its blank and ends in "50%%".
        const char* exec_start;
        const char* working_directory;
    } cases[] = {
        {.what = "plain",
         .program = "/usr/bin/tavserv",
         .home = "/srv/fido",
         .made = 1,
         .exec_start = "\"/usr/bin/tavserv\"",
         .working_directory = "/srv/fido"},
        {.what = "blank, percent, dollar, quote and backslash",
         .program = "/opt/my tav/100%/$x/\"q\\tavserv",
         .home = "/srv/my fido/50%",
         .made = 1,
         .exec_start = "\"/opt/my tav/100%%/$$x/\\\"q\\\\tavserv\"",
         .working_directory = "/srv/my fido/50%%"},
        {.what = "newline in the home",
         .program = "/usr/bin/tavserv",
         .home = "/srv/a\nUser=root",
         .made = 0,
         .exec_start = "",
         .working_directory = ""},
        {.what = "newline in the program",
         .program = "/usr/bin/tav\nserv",
         .home = "/srv/fido",
         .made = 0,
         .exec_start = "",
         .working_directory = ""},
        {.what = "relative program",
         .program = "tavserv",
         .home = "/srv/fido",
         .made = 0,
         .exec_start = "",
         .working_directory = ""},
        {.what = "relative home",
         .program = "/usr/bin/tavserv",
         .home = "fido",
         .made = 0,
         .exec_start = "",
         .working_directory = ""},
        {.what = "home ending in a blank",
         .program = "/usr/bin/tavserv",
         .home = "/srv/fido ",
         .made = 0,
         .exec_start = "",
         .working_directory = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // A wrong result ends the whole test here, so the checks below never look for settings in
        // text that was not made.
        ASSERT_EQ(service_unit_text(c.program, c.home, "fido", &text), c.made);
        if (!c.made) continue;
        EXPECT_EQ(line_of(text, "ExecStart"), c.exec_start);
        EXPECT_EQ(line_of(text, "WorkingDirectory"), c.working_directory);
        EXPECT_EQ(line_of(text, "User"), "fido");
        EXPECT_EQ(line_of(text, "Type"), "notify");
        EXPECT_EQ(line_of(text, "KillMode"), "mixed");
        EXPECT_EQ(line_of(text, "RuntimeDirectory"), "tav");
        EXPECT_EQ(line_of(text, "RuntimeDirectoryMode"), "0700");
        EXPECT_EQ(line_of(text, "AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
    }
}

// The writer runs the service as the home's owner, never as root.
TEST(ServiceUnit, WriterTakesTheHomesOwner) {
    TempDir dir;
    std::string home = dir / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    std::string unit = dir / TAVSERV_UNIT_FILE_NAME;
    struct passwd* nobody = getpwnam("nobody");
    // A directory made by root belongs to uid 0, which the writer must refuse before it touches
    // the unit path. Handing the home to nobody then lets the root run go on to the same checks as
    // an ordinary user's run.
    if (getuid() == 0) {
        EXPECT_EQ(service_unit_write(unit.c_str(), "/usr/bin/tavserv", home.c_str()), 0) << "a home of root";
        EXPECT_FALSE(exists(unit));
        if (!nobody) GTEST_SKIP() << "no user nobody to own the home";
        ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(service_unit_write(unit.c_str(), "/usr/bin/tavserv", home.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    // The expected name comes from the owner on disk, so it holds both for nobody and for the user
    // running the test.
    EXPECT_EQ(line_of(read_text(unit), "User"), getpwuid(st.st_uid)->pw_name);
    EXPECT_EQ(service_unit_write(unit.c_str(), "/usr/bin/tavserv", (dir / "missing").c_str()), 0);
}

} // namespace
