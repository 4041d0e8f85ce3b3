// Free names of mode "u" and DOS-safe names.
#include "core/file/file.h"
#include "tests/support/support.h"
#include "core/file/unique.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Empty files are enough: a name counts as taken because it exists, whatever it holds.
void touch_all(const TempDir& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        write_text(dir / n, "");
}

// Opens dir/name with "wu" and returns the name part that was created.
std::string open_unique(const TempDir& dir, const std::string& name) {
    // file_open writes the name it settled on back into path, so path must be a std::string
    // variable; the return below cuts off the directory and its separator.
    std::string path = dir / name;
    BufferedFile* f = file_open(path, "wu");
    if (!f) return "(failed)";
    file_close(f);
    return path.substr(dir.path.size() + 1);
}

// The name after the given number of steps from a taken name; null when the sequence ends there.
std::string after_steps(const char* start, int steps) {
    // The state and the path both carry over from call to call, since each step edits the name the
    // previous one left. No file is touched, so every name counts as taken.
    UniqueNameSequence q;
    std::string path = start;
    for (int i = 0; i < steps; i++)
        if (!unique_name_next(&q, path)) return "(none)";
    return path;
}

// Bundle rows: step 2 is count 0, so step 38 is count 36 and moves to "su", step 74 is count 72
// and "mo", and step 289 is count 287, "saz". Step 290 sets the number and resets the count to 0,
// which is why step 291 gives su0 again; from then on a new number comes every 289 steps, at 579
// and 868.
TEST(UniqueNames, SequenceTable) {
    struct Case {
        const char* name;
        const char* start;
        // Calls to unique_name_next. The first yields the DOS-safe form, so a count from 0 stands
        // at steps - 2: for "file.txt", step 38 is count 36, the first with two digits, and step
        // 1298 is count 1296, the first with three. The inbound round begins at step 46659 and
        // ends 46655 steps later, at 93314.
        int steps;
        const char* want;
    } cases[] = {
        {.name = "first the DOS-safe form",
         .start = "a very long name.text",
         .steps = 1,
         .want = "a very l.tex"},
        {.name = "then its count", .start = "a very long name.text", .steps = 2, .want = "a very l.te0"},
        {.name = "a bundle counts its third character from 0",
         .start = "00000001.we3",
         .steps = 2,
         .want = "00000001.we0"},
        {.name = "up to z", .start = "00000001.we3", .steps = 37, .want = "00000001.wez"},
        {.name = "then sunday", .start = "00000001.we3", .steps = 38, .want = "00000001.su0"},
        {.name = "then monday", .start = "00000001.we3", .steps = 74, .want = "00000001.mo0"},
        {.name = "saturday last", .start = "00000001.we3", .steps = 289, .want = "00000001.saz"},
        {.name = "then the number from 0", .start = "00000001.we3", .steps = 290, .want = "00000000.su0"},
        {.name = "whose su0 is tried again when counted",
         .start = "00000001.we3",
         .steps = 291,
         .want = "00000000.su0"},
        {.name = "and on", .start = "00000001.we3", .steps = 292, .want = "00000000.su1"},
        {.name = "the number after 00000000", .start = "00000001.we3", .steps = 579, .want = "00000001.su0"},
        {.name = "the number after 00000001", .start = "00000001.we3", .steps = 868, .want = "00000002.su0"},
        {.name = "an ordinary name at its third extension character",
         .start = "file.txt",
         .steps = 2,
         .want = "file.tx0"},
        {.name = "up to z", .start = "file.txt", .steps = 37, .want = "file.txz"},
        {.name = "two digits, one to the left", .start = "file.txt", .steps = 38, .want = "file.t10"},
        {.name = "three digits", .start = "file.txt", .steps = 1298, .want = "file.100"},
        {.name = "the last count", .start = "file.txt", .steps = 46657, .want = "file.zzz"},
        {.name = "then inbound.fil", .start = "file.txt", .steps = 46658, .want = "inbound.fil"},
        {.name = "counted once more", .start = "file.txt", .steps = 46659, .want = "inbound.fi0"},
        {.name = "the last of inbound", .start = "file.txt", .steps = 93314, .want = "inbound.zzz"},
        {.name = "and no more", .start = "file.txt", .steps = 93315, .want = "(none)"},
        {.name = "no extension gets one", .start = "name", .steps = 2, .want = "name.0"},
        {.name = "which widens rightwards", .start = "name", .steps = 38, .want = "name.10"},
        {.name = "a bare x", .start = "x", .steps = 46658, .want = "inbound.fil"},
        {.name = "a digit at the working point starts the count",
         .start = "a.pk5",
         .steps = 2,
         .want = "a.pk5"},
        {.name = "and is counted on", .start = "a.pk5", .steps = 3, .want = "a.pk6"},
        {.name = "a packet keeps a packet name", .start = "same.pkt", .steps = 2, .want = "00000000.pkt"},
        {.name = "counted in hex", .start = "same.pkt", .steps = 12, .want = "0000000a.pkt"},
        {.name = "from its own number on", .start = "0000abcd.pkt", .steps = 2, .want = "0000abce.pkt"},
        {.name = "in any case", .start = "0000ABCD.PKT", .steps = 3, .want = "0000abcf.pkt"},
        {.name = "after ffffffff comes 0", .start = "ffffffff.pkt", .steps = 2, .want = "00000000.pkt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(after_steps(c.start, c.steps), c.want)
            << c.name << " (" << c.start << ", " << c.steps << ")";
}

TEST(UniqueNames, TakenNamesAreSkipped) {
    TempDir dir;
    touch_all(dir, {"00000001.we3", "00000001.we0", "00000001.we2"});
    // The DOS-safe form is we3 itself, still taken; then we0 is taken and we1 is free.
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000001.we1");
    // A new open counts from 0 again, passing we0 to we3, of which we1 now comes from the call
    // before.
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000001.we4");
    EXPECT_TRUE(exists(dir / "00000001.we1"));
}

TEST(UniqueNames, SecondPacketOfANameGetsAFreePacketName) {
    TempDir dir;
    // "same" is not a hex number, so counting starts at 00000000, which is taken as well.
    touch_all(dir, {"same.pkt", "00000000.pkt"});
    EXPECT_EQ(open_unique(dir, "same.pkt"), "00000001.pkt");
    touch_all(dir, {"0000abcd.pkt"});
    EXPECT_EQ(open_unique(dir, "0000abcd.pkt"), "0000abce.pkt");
}

// The three opens depend on their order: each leaves its file behind and so takes the name from
// the next.
TEST(UniqueNames, LongerNamesNeverOverflowAndFreeNamesAreKept) {
    TempDir dir;
    // Free at once: the caller's name stays.
    EXPECT_EQ(open_unique(dir, "a very long name.text"), "a very long name.text");
    // Taken: the DOS-safe form is tried next, then counted.
    EXPECT_EQ(open_unique(dir, "a very long name.text"), "a very l.tex");
    EXPECT_EQ(open_unique(dir, "a very long name.text"), "a very l.te0");
}

TEST(UniqueNames, OtherErrorsEndAtOnce) {
    TempDir dir;
    // A bundle name on purpose: its sequence never runs out, so an open that took a missing
    // directory for a taken name would not come to an end.
    std::string path = dir / "missing/00000001.we0";
    errno = 0;
    EXPECT_EQ(file_open(path, "wu"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The path is unchanged, which shows that no further name was tried.
    EXPECT_EQ(path, dir / "missing/00000001.we0");

    // The char* form cannot hand back the name and refuses "u".
    EXPECT_EQ(file_open((dir / "x").c_str(), "wu"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(UniqueNames, CaseVariantCountsAsTaken) {
    TempDir dir;
    // Differs from the requested name only in case, yet has to block it, even where the file
    // system keeps the two apart.
    write_text(dir / "00000001.WE0", "windows");
    EXPECT_EQ(open_unique(dir, "00000001.we0"), "00000001.we1");
    EXPECT_EQ(read_text(dir / "00000001.WE0"), "windows");
}

TEST(DosSafeName, Table) {
    // The directory part stays as it is, drive colon included. In the name, refused characters
    // become "_", the stem is cut to 8 characters and the extension to 3; "x.tar.gz" keeps its
    // first and last parts, and a name that begins with its only dot is left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"long:name*file.text", "long_nam.tex"},
        {"x.tar.gz", "x.gz"},
        {"/in/abcdefghijk.pkt", "/in/abcdefgh.pkt"},
        {"c:\\in\\a<b>c.tic", "c:\\in\\a_b_c.tic"},
        {"/in/name", "/in/name"},
        {"/in/.hidden", "/in/.hidden"},
    };
    for (const auto& [in, out] : cases) {
        // A copy, because make_dos_safe_name edits its argument in place.
        std::string p = in;
        make_dos_safe_name(p);
        EXPECT_EQ(p, out) << in;
    }
}

} // namespace
