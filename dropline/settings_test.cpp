// The INI file and the command line over it, as one table.
#include "dropline/settings.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

// Each case runs the whole path: write the INI file, read it, lay the words over it, compare. For
// "/S:5", "/h:1", "/M:2" the sum is 3600 + 120 + 5 = 3725, whatever the order of the words.
// "Update=x" reads as 0 and is raised to 1. The huge hours saturate, are clamped to the maximum,
// multiplied by 3600, and the sum is clamped again.
TEST(DroplineSettings, IniAndCommandLine) {
    struct Case {
        const char* what;
        const char* ini; // null: no file
        // Without the program's name, which the loop puts in front.
        std::vector<const char*> words;
        int64_t total;
        int exit_when_done;
        int update;
    } cases[] = {
        {.what = "no file, no words: drop at once",
         .ini = nullptr,
         .words = {},
         .total = 0,
         .exit_when_done = 1,
         .update = 1},
        {.what = "the file's keys in any case",
         .ini = "; comment\n[settings]\n timetotal = 120 \nEXITWHENDONE=0\nUpdate=5\n",
         .words = {},
         .total = 120,
         .exit_when_done = 0,
         .update = 5},
        {.what = "/M:90 whatever TimeTotal says",
         .ini = "[Settings]\nTimeTotal=7\n",
         .words = {"/M:90"},
         .total = 5400,
         .exit_when_done = 1,
         .update = 1},
        {.what = "/m:90 the same",
         .ini = "[Settings]\nTimeTotal=7\n",
         .words = {"/m:90"},
         .total = 5400,
         .exit_when_done = 1,
         .update = 1},
        {.what = "hours, minutes and seconds added up",
         .ini = nullptr,
         .words = {"/S:5", "/h:1", "/M:2"},
         .total = 3725,
         .exit_when_done = 1,
         .update = 1},
        {.what = "upper case before lower",
         .ini = nullptr,
         .words = {"/s:9", "/S:2"},
         .total = 2,
         .exit_when_done = 1,
         .update = 1},
        {.what = " /E overrides ExitWhenDone",
         .ini = "[Settings]\nExitWhenDone=0\nTimeTotal=60\n",
         .words = {"/E"},
         .total = 60,
         .exit_when_done = 1,
         .update = 1},
        {.what = "/E needs the blank before it",
         .ini = "[Settings]\nExitWhenDone=0\n",
         .words = {"x/E"},
         .total = 0,
         .exit_when_done = 0,
         .update = 1},
        {.what = "an integer is its leading digits; a key in another section does not count",
         .ini = "[Other]\nUpdate=9\n[Settings]\nTimeTotal=30s\nUpdate=x\n",
         .words = {},
         .total = 30,
         .exit_when_done = 1,
         .update = 1},
        {.what = "overflowing hours are clamped",
         .ini = nullptr,
         .words = {"/H:99999999999999999999", "/M:1"},
         .total = DROPLINE_TOTAL_MAX,
         .exit_when_done = 1,
         .update = 1},
        {.what = "a negative part counts as 0",
         .ini = nullptr,
         .words = {"/M:-5", "/S:3"},
         .total = 3,
         .exit_when_done = 1,
         .update = 1},
        {.what = "an update of 0 would never pause",
         .ini = "[Settings]\nTimeTotal=9\nUpdate=0\n",
         .words = {},
         .total = 9,
         .exit_when_done = 1,
         .update = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop, so each case has a directory of its own and a null ini really
        // means no file.
        TempDir dir;
        std::string program = dir / "dropline";
        // The name comes from the same function as for the read below, so both use one path.
        if (c.ini) write_text(dropline_ini_name(program.c_str()), c.ini);
        DroplineSettings s;
        dropline_read_ini(dropline_ini_name(program.c_str()).c_str(), &s);
        // argv[0] must be there, because dropline_command_line starts at index 1 and would
        // otherwise lose the first word.
        std::vector<const char*> argv = {program.c_str()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        dropline_apply_command_line(dropline_command_line(int(argv.size()), argv.data()), &s);
        EXPECT_EQ(s.time_total, c.total);
        EXPECT_EQ(s.exit_when_done, c.exit_when_done);
        EXPECT_EQ(s.update, c.update);
    }
}

// Reads the same path twice, first without a file and then with one, to show the defaults and then
// the file's texts replacing them in the same settings.
TEST(DroplineSettings, StringsCutAndDefaults) {
    TempDir dir;
    std::string ini = dir / "dropline.ini";
    DroplineSettings s;
    dropline_read_ini(ini.c_str(), &s);
    EXPECT_EQ(s.connected_to, "Connected to");
    EXPECT_EQ(s.disconnect, "Dis&connect");
    // The quotes must go and the blank inside them stay; the 50 letters are over the limit of
    // DROPLINE_TEXT_MAX.
    write_text(ini, "[Strings]\nConnected to=\"Verbunden mit\"\nDisconnect=" + std::string(50, 'x') + "\n");
    dropline_read_ini(ini.c_str(), &s);
    EXPECT_EQ(s.connected_to, "Verbunden mit");
    EXPECT_EQ(s.disconnect, std::string(39, 'x'));
    // The suffix is appended to the full path; no extension is replaced.
    EXPECT_EQ(dropline_ini_name("/usr/local/bin/dropline"), "/usr/local/bin/dropline.ini");
}

// Checks the arithmetic on made-up clock values, so no test has to wait.
TEST(DroplineSettings, RemainingTimeAndItsForm) {
    // One second in nanoseconds, the unit of the clock arguments; the total and the result are in
    // seconds.
    const int64_t s = 1000000000;
    EXPECT_EQ(dropline_format_time(3725), "01:02:05");
    EXPECT_EQ(dropline_format_time(0), "00:00:00");
    EXPECT_EQ(dropline_format_time(-4), "00:00:00");
    // 360000 / 3600 = 100: hours are not wrapped into days or cut to two digits.
    EXPECT_EQ(dropline_format_time(360000), "100:00:00");
    EXPECT_EQ(dropline_remaining(5 * s, 10, 5 * s), 10);
    // One nanosecond short of a full second still counts as nothing gone.
    EXPECT_EQ(dropline_remaining(5 * s, 10, 5 * s + s - 1), 10) << "whole seconds gone";
    // 11 seconds gone of 10 give -1; only the formatting raises negative values to 0.
    EXPECT_EQ(dropline_remaining(5 * s, 10, 16 * s), -1);
}

} // namespace
