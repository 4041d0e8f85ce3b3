// Rename, replace, move-or-copy and file times.
#include "core/file/file.h"
#include "tests/support/support.h"
#include "core/os/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(FileRename, NeverReplacesAnExistingTarget) {
    TempDir dir;
    write_text(dir / "a", "first");
    write_text(dir / "b", "second");
    EXPECT_EQ(file_rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(read_text(dir / "a"), "first");
    EXPECT_EQ(read_text(dir / "b"), "second");

    // A case variant of the target is taken as well.
    write_text(dir / "C.PKT", "third");
    EXPECT_EQ(file_rename((dir / "a").c_str(), (dir / "c.pkt").c_str()), 0);
    EXPECT_EQ(read_text(dir / "C.PKT"), "third");
    EXPECT_FALSE(exists(dir / "c.pkt"));

    EXPECT_EQ(file_rename((dir / "a").c_str(), (dir / "d").c_str()), 1);
    EXPECT_EQ(read_text(dir / "d"), "first");
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(file_rename((dir / "missing").c_str(), (dir / "e").c_str()), 0);

    // Only the spelling changes: allowed, as on Windows.
    EXPECT_EQ(file_rename((dir / "d").c_str(), (dir / "D").c_str()), 1);
    EXPECT_EQ(read_text(dir / "D"), "first");
    // The source is found through another case, with backslashes.
    EXPECT_EQ(file_rename((dir.path + "\\c.pkt").c_str(), (dir / "f").c_str()), 1);
    EXPECT_EQ(read_text(dir / "f"), "third");
}

TEST(FileReplace, RewritesThroughATemporaryFile) {
    TempDir dir;
    write_text(dir / "EVENTS.TAV", "old");
    const char data[] = "new contents";
    EXPECT_EQ(file_replace_contents((dir / "events.tav").c_str(), (dir / "events.tmp").c_str(), data, 12), 1);
    EXPECT_EQ(read_text(dir / "EVENTS.TAV"), "new contents");
    EXPECT_FALSE(exists(dir / "events.tmp"));
    EXPECT_FALSE(exists(dir / "events.tav"));
    // A temporary file that cannot be made leaves the old file alone.
    EXPECT_EQ(file_replace_contents((dir / "EVENTS.TAV").c_str(), (dir / "no/dir.tmp").c_str(), data, 3), 0);
    EXPECT_EQ(read_text(dir / "EVENTS.TAV"), "new contents");
    // A secret file stays private through the rewrite.
    EXPECT_EQ(file_replace_contents((dir / "nodes.tav").c_str(), (dir / "nodes.tmp").c_str(), data, 3), 1);
    struct stat st;
    ASSERT_EQ(stat((dir / "nodes.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileMoveOrCopy, CopiesAcrossFileSystemsUnderAFreeName) {
    TempDir dir;
    write_text(dir / "x.pkt", "payload");
    std::string dest = dir / "y.pkt";
    EXPECT_EQ(file_move_or_copy((dir / "x.pkt").c_str(), dest), 1);
    EXPECT_EQ(read_text(dest), "payload");

    // The rename is refused because the target exists: the copy takes a free name (a packet name for
    // a packet).
    write_text(dir / "x.pkt", "second");
    dest = dir / "y.pkt";
    EXPECT_EQ(file_move_or_copy((dir / "x.pkt").c_str(), dest), 1);
    EXPECT_EQ(dest, dir / "00000000.pkt");
    EXPECT_EQ(read_text(dest), "second");
    EXPECT_EQ(read_text(dir / "y.pkt"), "payload");
    EXPECT_FALSE(exists(dir / "x.pkt"));

    // Across file systems when /dev/shm is one of its own.
    struct stat a, b;
    if (stat("/dev/shm", &b) == 0 && stat(dir.path.c_str(), &a) == 0 && a.st_dev != b.st_dev) {
        std::string far = "/dev/shm/corvane-move-" + std::to_string(getpid());
        write_text(far, "far away");
        dest = dir / "far";
        EXPECT_EQ(file_move_or_copy(far.c_str(), dest), 1);
        EXPECT_EQ(read_text(dest), "far away");
        EXPECT_FALSE(exists(far));
        // The name taken: the synced copy counts on, and no temporary file stays behind.
        write_text(far, "again");
        dest = dir / "y.pkt";
        EXPECT_EQ(file_move_or_copy(far.c_str(), dest), 1);
        EXPECT_EQ(dest, dir / "00000001.pkt");
        EXPECT_EQ(read_text(dest), "again");
        EXPECT_EQ(read_text(dir / "y.pkt"), "payload");
        EXPECT_FALSE(file_exists((dir / "*.tvt").c_str()));
    }

    // A source that is not there: nothing happens.
    dest = dir / "z";
    EXPECT_EQ(file_move_or_copy((dir / "nothing").c_str(), dest), 0);
    EXPECT_FALSE(exists(dir / "z"));
}

TEST(FileRenameUnique, CountsOnInsteadOfReplacing) {
    TempDir dir;
    write_text(dir / "a", "first");
    write_text(dir / "b", "second");
    std::string one = dir / "in.pkt", two = dir / "in.pkt";
    EXPECT_EQ(file_rename_unique((dir / "a").c_str(), one), 1);
    EXPECT_EQ(file_rename_unique((dir / "b").c_str(), two), 1);
    EXPECT_NE(one, two);
    EXPECT_EQ(read_text(one), "first");
    EXPECT_EQ(read_text(two), "second");
    std::string none = dir / "x";
    EXPECT_EQ(file_rename_unique((dir / "missing").c_str(), none), 0);
}

TEST(FileTimes, DosTimeRoundTripsThroughTheDirectorySearch) {
    TempDir dir;
    write_text(dir / "x", "");
    // 1 January 2002 12:00:00 local time.
    EXPECT_EQ(file_set_dos_time((dir / "x").c_str(), 0x2C21, 0x6000), 1);
    FindRecord r;
    ASSERT_EQ(find_first((dir / "x").c_str(), FIND_ALL, &r), 0);
    EXPECT_EQ(r.dos_date, 0x2C21);
    EXPECT_EQ(r.dos_time, 0x6000);
    find_close(&r);

    time_t t = dos_to_time(0x2B9F, 0xBF7D);
    EXPECT_EQ(file_set_time((dir / "X").c_str(), t), 1); // found through another case
    struct stat st;
    ASSERT_EQ(stat((dir / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, t);
    // Zero changes nothing.
    EXPECT_EQ(file_set_time((dir / "x").c_str(), 0), 1);
    EXPECT_EQ(file_set_dos_time((dir / "x").c_str(), 0, 0), 1);
    ASSERT_EQ(stat((dir / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, t);
    EXPECT_EQ(file_set_time((dir / "missing").c_str(), t), 0);
}

} // namespace
