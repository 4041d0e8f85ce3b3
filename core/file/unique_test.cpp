// Free names of mode "u" and DOS-safe names.
#include "core/file/file.h"
#include "core/file/test_util.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

const char ALPHA[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char* const DAYS[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

void touch_all(const TempDir& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        write_text(dir / n, "");
}

// Opens dir/name with "wu" and returns the name part that was created.
std::string open_unique(const TempDir& dir, const std::string& name) {
    std::string path = dir / name;
    BufferedFile* f = file_open(path, "wu");
    if (!f) return "(failed)";
    file_close(f);
    return path.substr(dir.path.size() + 1);
}

TEST(UniqueNames, MailBundleSequence) {
    TempDir dir;
    write_text(dir / "00000001.we3", "");
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000001.we0");

    // 00000001.we0 to .wez, then .su0 to .saz, then the number starts at 0.
    std::vector<std::string> we;
    for (int i = 0; i < 36; i++)
        we.push_back(std::string("00000001.we") + ALPHA[i]);
    touch_all(dir, we);
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000001.su0");

    std::vector<std::string> days;
    for (const char* day : DAYS)
        for (int i = 0; i < 36; i++)
            days.push_back(std::string("00000001.") + day + ALPHA[i]);
    touch_all(dir, days);
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000000.su0");
    // 00000000.su0 is tried again when its third character is counted.
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000000.su1");

    std::vector<std::string> zero;
    for (const char* day : DAYS)
        for (int i = 0; i < 36; i++)
            zero.push_back(std::string("00000000.") + day + ALPHA[i]);
    touch_all(dir, zero);
    // Every name of 00000000 and 00000001 is taken: the number moves on to 00000002.
    EXPECT_EQ(open_unique(dir, "00000001.we3"), "00000002.su0");
}

TEST(UniqueNames, OrdinaryNamesGrowBase36) {
    TempDir dir;
    write_text(dir / "file.txt", "");
    EXPECT_EQ(open_unique(dir, "file.txt"), "file.tx0");
    for (int i = 1; i < 36; i++)
        write_text(dir / (std::string("file.tx") + ALPHA[i]), "");
    EXPECT_EQ(open_unique(dir, "file.txt"), "file.t10");
    for (int i = 36; i < 1296; i++)
        write_text(dir / (std::string("file.t") + ALPHA[i / 36] + ALPHA[i % 36]), "");
    EXPECT_EQ(open_unique(dir, "file.txt"), "file.100");

    write_text(dir / "name", "");
    EXPECT_EQ(open_unique(dir, "name"), "name.0");
    for (int i = 1; i < 36; i++)
        write_text(dir / (std::string("name.") + ALPHA[i]), "");
    EXPECT_EQ(open_unique(dir, "name"), "name.10");

    // A digit at the working point is where the count starts.
    write_text(dir / "a.pk5", "");
    EXPECT_EQ(open_unique(dir, "a.pk5"), "a.pk6");
}

TEST(UniqueNames, AfterEveryCountedNameComesInboundFil) {
    TempDir dir;
    // x, x.0 to x.z, x.10 to x.zz, x.100 to x.zzz: 46657 names.
    std::vector<std::string> names = {"x"};
    for (int i = 0; i < 46656; i++) {
        std::string n = "x.";
        if (i >= 1296) n += ALPHA[i / 1296];
        if (i >= 36) n += ALPHA[i / 36 % 36];
        n += ALPHA[i % 36];
        names.push_back(n);
    }
    for (const std::string& n : names) {
        int fd = open((dir / n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << n;
        close(fd);
    }
    EXPECT_EQ(open_unique(dir, "x"), "inbound.fil");
    EXPECT_EQ(open_unique(dir, "x"), "inbound.fi0");
}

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
    std::string path = dir / "missing/00000001.we0";
    errno = 0;
    EXPECT_EQ(file_open(path, "wu"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path, dir / "missing/00000001.we0");

    // The char* form cannot hand back the name and refuses "u".
    EXPECT_EQ(file_open((dir / "x").c_str(), "wu"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(UniqueNames, CaseVariantCountsAsTaken) {
    TempDir dir;
    write_text(dir / "00000001.WE0", "windows");
    EXPECT_EQ(open_unique(dir, "00000001.we0"), "00000001.we1");
    EXPECT_EQ(read_text(dir / "00000001.WE0"), "windows");
}

TEST(DosSafeName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"long:name*file.text", "long_nam.tex"},
        {"x.tar.gz", "x.gz"},
        {"/in/abcdefghijk.pkt", "/in/abcdefgh.pkt"},
        {"c:\\in\\a<b>c.tic", "c:\\in\\a_b_c.tic"},
        {"/in/name", "/in/name"},
        {"/in/.hidden", "/in/.hidden"},
    };
    for (const auto& [in, out] : cases) {
        std::string p = in;
        make_dos_safe_name(p);
        EXPECT_EQ(p, out) << in;
    }
}

} // namespace
