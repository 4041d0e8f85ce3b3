// Names as a Windows system wrote them, found and created without regard to case.
#include "core/file/file.h"
#include "core/file/file_internal.h"
#include "tests/support/support.h"

#include <cctype>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A configuration and outbound copied from a Windows system.
struct WindowsFixture : TempDir {
    WindowsFixture() {
        write_text(*this / "GENERAL.TAV", "config");
        write_text(*this / "TAVEXIT.NOW", "");
        write_text(*this / "00000001.WE0", "bundle");
        mkdir((*this / "Inbound").c_str(), 0755);
        write_text(*this / "Inbound/X.PKT", "packet");
    }
};

TEST(CasePaths, ExistingNamesAreFoundThroughAnyCase) {
    WindowsFixture dir;
    const std::pair<std::string, std::string> cases[] = {
        {"general.tav", "GENERAL.TAV"},
        {"General.Tav", "GENERAL.TAV"},
        {"tavexit.now", "TAVEXIT.NOW"},
        {"00000001.we0", "00000001.WE0"},
        {"inbound/x.pkt", "Inbound/X.PKT"},
        {"INBOUND\\x.PKT", "Inbound/X.PKT"},
        {"nothing.here", "nothing.here"},
        {"INBOUND/new.pkt", "Inbound/new.pkt"}, // a missing name keeps its spelling, the directory is found
    };
    for (const auto& [asked, real] : cases)
        EXPECT_EQ(file_sys_path((dir / asked).c_str()), dir / real) << asked;
    EXPECT_EQ(file_sys_path("a\\b\\c"), "a/b/c");
}

TEST(CasePaths, OpenCreateAndDeleteUseTheRealName) {
    WindowsFixture dir;
    BufferedFile* f = file_open((dir / "general.tav").c_str(), "rb");
    ASSERT_TRUE(f);
    char buf[16];
    ASSERT_TRUE(file_read_line(buf, f));
    EXPECT_STREQ(buf, "config");
    file_close(f);

    // "c" and "e" open the existing variant: there stays one file whatever the spelling.
    f = file_open((dir / "General.tav").c_str(), "wc");
    ASSERT_TRUE(f);
    file_printf(f, "new");
    EXPECT_EQ(file_close(f), 0);
    EXPECT_EQ(read_text(dir / "GENERAL.TAV"), "new");
    EXPECT_FALSE(exists(dir / "General.tav"));

    // "n" refuses a name whose case variant exists.
    errno = 0;
    EXPECT_EQ(file_open((dir / "tavexit.now").c_str(), "wn"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(file_name_taken((dir / "tavexit.now").c_str()), 1);

    // "u" moves on from a bundle whose name is taken in another case.
    std::string bundle = dir / "00000001.we0";
    f = file_open(bundle, "wu");
    ASSERT_TRUE(f);
    file_close(f);
    EXPECT_EQ(bundle, dir / "00000001.we1");
    EXPECT_EQ(read_text(dir / "00000001.WE0"), "bundle");

    // Each name is deleted through its lower-case spelling, by the real name.
    for (const char* real : {"GENERAL.TAV", "TAVEXIT.NOW", "00000001.WE0"}) {
        std::string lower = real;
        for (char& c : lower)
            c = char(tolower(c));
        EXPECT_EQ(file_delete((dir / lower).c_str()), 1) << real;
        EXPECT_FALSE(exists(dir / real)) << real;
        EXPECT_EQ(file_delete((dir / lower).c_str()), 0) << real;
        EXPECT_EQ(file_name_taken((dir / lower).c_str()), 0) << real;
    }
}

TEST(CasePaths, ListingCacheSeesNewEntries) {
    TempDir dir;
    EXPECT_EQ(file_sys_path((dir / "flag.now").c_str()), dir / "flag.now");
    write_text(dir / "FLAG.NOW", "");
    // The directory changed since its listing was read.
    EXPECT_EQ(file_sys_path((dir / "flag.now").c_str()), dir / "FLAG.NOW");
    unlink((dir / "FLAG.NOW").c_str());
    write_text(dir / "Flag.Now", "");
    EXPECT_EQ(file_sys_path((dir / "flag.now").c_str()), dir / "Flag.Now");
}

// The cached listing follows renames in and out, and a directory made again under the same path.
TEST(CasePaths, ListingCacheFollowsRenamesAndNewDirectories) {
    TempDir dir;
    mkdir((dir / "out").c_str(), 0755);
    write_text(dir / "out/A.FLO", "");
    EXPECT_EQ(file_sys_path((dir / "out/a.flo").c_str()), dir / "out/A.FLO");
    ASSERT_EQ(rename((dir / "out/A.FLO").c_str(), (dir / "B.FLO").c_str()), 0);
    EXPECT_EQ(file_sys_path((dir / "out/a.flo").c_str()), dir / "out/a.flo");
    ASSERT_EQ(rename((dir / "B.FLO").c_str(), (dir / "out/C.FLO").c_str()), 0);
    EXPECT_EQ(file_sys_path((dir / "out/c.flo").c_str()), dir / "out/C.FLO");
    unlink((dir / "out/C.FLO").c_str());
    rmdir((dir / "out").c_str());
    mkdir((dir / "out").c_str(), 0755);
    write_text(dir / "out/D.FLO", "");
    EXPECT_EQ(file_sys_path((dir / "out/c.flo").c_str()), dir / "out/c.flo");
    EXPECT_EQ(file_sys_path((dir / "out/d.flo").c_str()), dir / "out/D.FLO");
}

// A forked child looking names up must not read the parent's change reports.
TEST(CasePaths, AForkedChildLeavesTheParentsChangeReports) {
    TempDir dir;
    EXPECT_EQ(file_sys_path((dir / "a.flo").c_str()), dir / "a.flo");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's creation below happens while the child keeps looking.
        for (int i = 0; i < 200; i++) {
            file_sys_path((dir / "a.flo").c_str());
            if (access((dir / "A.FLO").c_str(), F_OK) == 0) {
                file_sys_path((dir / "a.flo").c_str());
                _exit(0);
            }
            usleep(5000);
        }
        _exit(1);
    }
    write_text(dir / "A.FLO", "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(file_sys_path((dir / "a.flo").c_str()), dir / "A.FLO");
}

TEST(CasePaths, PatternSearchInTheCachedListing) {
    TempDir dir;
    write_text(dir / "1A.TQ", "");
    mkdir((dir / "2b.rq").c_str(), 0755);
    const struct {
        const char* pattern;
        int found;
    } cases[] = {
        {.pattern = "1a.?q", .found = 1},
        {.pattern = "2B.?Q", .found = 1}, // directories count
        {.pattern = "1a.?", .found = 0},
        {.pattern = "1.?q", .found = 0},
        {.pattern = "*.tq", .found = 1},
        {.pattern = "3.?q", .found = 0},
    };
    for (const auto& c : cases) EXPECT_EQ(path_dir_holds_match(dir.path.c_str(), c.pattern), c.found) << c.pattern;
    write_text(dir / "3.XQ", "");
    EXPECT_EQ(path_dir_holds_match(dir.path.c_str(), "3.?q"), 1);
    EXPECT_EQ(path_dir_holds_match((dir / "none").c_str(), "*"), 0);
}

TEST(CasePaths, TwoVariantsPreferByteOrder) {
    TempDir dir;
    write_text(dir / "b.TXT", "");
    write_text(dir / "B.txt", "");
    EXPECT_EQ(file_sys_path((dir / "b.txt").c_str()), dir / "B.txt");
    EXPECT_EQ(file_sys_path((dir / "b.TXT").c_str()), dir / "b.TXT"); // the exact spelling wins
}

} // namespace
