// File helpers: existence tests, deletion by pattern, temporary names, copies.
#include "core/file/file.h"
#include "tests/support/support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the file helpers on real files in temporary directories. WindowsFlags fills one with mostly
// upper-case names, which the existence and deletion tests ask for in another case. The
// temporary-name tests compute what they expect from the current sequence value, because the
// counter is shared by the whole process, and one of them lets two forked children compete for
// names. The last test checks the exit code of a child whose copy runs into a file size limit.
struct WindowsFlags : TempDir {
    WindowsFlags() {
        write_text(*this / "GENERAL.TAV", "config");
        write_text(*this / "TAVEXIT.NOW", "");
        write_text(*this / "EVENTB.NOW", "");
        write_text(*this / "00000001.WE0", "bundle");
        mkdir((*this / "Queue").c_str(), 0755);
        write_text(*this / "Queue/1A.TQ", "");
    }
};

TEST(UtilExists, FlagsDirectoriesAndPatterns) {
    WindowsFlags dir;
    EXPECT_EQ(file_exists((dir / "tavexit.now").c_str()), 1);
    EXPECT_EQ(file_exists((dir / "general.tav").c_str()), 1);
    EXPECT_EQ(file_exists((dir / "00000001.we0").c_str()), 1);
    // The "?" stands for the B of EVENTB.NOW.
    EXPECT_EQ(file_exists((dir / "event?.now").c_str()), 1);
    EXPECT_EQ(file_exists((dir / "tavsleep.now").c_str()), 0);
    // Both parts differ in case from the disk, where the file is Queue/1A.TQ.
    EXPECT_EQ(file_exists((dir / "queue/*.tq").c_str()), 1);
    EXPECT_EQ(file_exists((dir / "queue/*.rq").c_str()), 0);
    // A directory counts as existing, with or without a trailing slash.
    EXPECT_EQ(file_exists(dir.path.c_str()), 1);
    EXPECT_EQ(file_exists((dir.path + "/").c_str()), 1);
    EXPECT_EQ(file_exists((dir / "missing/x").c_str()), 0);

    // The string form hands back the expanded path.
    setenv("CORVANE_UTIL_TEST_DIR", dir.path.c_str(), 1);
    std::string p = "<CORVANE_UTIL_TEST_DIR>\\Queue\\*.tq";
    EXPECT_EQ(file_exists(p), 1);
    // Only the variable and the separators change; the pattern does not become the name of the
    // match.
    EXPECT_EQ(p, dir / "Queue/*.tq");
}

TEST(UtilDelete, EachMatchByItsRealName) {
    WindowsFlags dir;
    mkdir((dir / "SUB.NOW").c_str(), 0755); // a directory is not deleted
    EXPECT_EQ(delete_files_matching("%s/tavexit.now", dir.path.c_str()), 1);
    EXPECT_FALSE(exists(dir / "TAVEXIT.NOW"));
    // TAVEXIT.NOW is gone already, so EVENTB.NOW and the directory SUB.NOW match, and only the
    // file is counted.
    EXPECT_EQ(delete_files_matching("%s/*.now", dir.path.c_str()), 1);
    EXPECT_FALSE(exists(dir / "EVENTB.NOW"));
    EXPECT_TRUE(exists(dir / "SUB.NOW"));
    EXPECT_EQ(delete_files_matching("%s\\QUEUE\\*.tq", dir.path.c_str()), 1);
    EXPECT_FALSE(exists(dir / "Queue/1A.TQ"));
    EXPECT_EQ(delete_files_matching("%s/nothing*", dir.path.c_str()), 0);
    EXPECT_TRUE(exists(dir / "GENERAL.TAV"));
}

TEST(UtilTempNames, SkipTakenNamesAndClaimTheFile) {
    TempDir dir;
    // next_sequence returns the value before its increment, so n is the number the next caller
    // will draw.
    uint32_t n = next_sequence() + 1;
    char name[32];
    for (uint32_t i : {n, n + 1}) {
        snprintf(name, sizeof name, "%x.tvt", i);
        write_text(dir / name, "taken");
    }
    std::string temp;
    // The call draws n and n + 1, finds both taken, and claims n + 2.
    EXPECT_EQ(make_temp_name(temp, (dir.path + "/").c_str()), int64_t(n + 2));
    snprintf(name, sizeof name, "%x.tvt", n + 2);
    EXPECT_EQ(temp, dir / name);
    EXPECT_TRUE(exists(temp)); // created, so nobody else gets it
    // Exactly three numbers were used above. This draw takes the fourth and leaves the counter at
    // n + 4.
    EXPECT_EQ(next_sequence(), n + 3);

    // A case variant is taken too.
    snprintf(name, sizeof name, "%X.TVT", n + 14); // upper-case hex digits and extension
    write_text(dir / name, "");
    // Ten draws, n + 4 to n + 13, bring the counter to n + 14, the number whose upper-case name is
    // taken; the call below must pass over it to n + 15.
    for (uint32_t i = n + 4; i < n + 14; i++)
        next_sequence();
    EXPECT_EQ(make_temp_name(temp, (dir.path + "/").c_str()), int64_t(n + 15));

    // A directory that does not exist ends the search at once.
    EXPECT_EQ(make_temp_name(temp, (dir.path + "/missing/").c_str()), -1);
}

TEST(UtilTempNames, TwoProcessesNeverGetTheSameName) {
    TempDir dir;
    const int per_child = 40;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t kids[2];
    // Both children start from the same counter value, as two tavw processes would.
    for (pid_t& kid : kids) {
        // fork copies the counter, so both children try the same names in the same order and only
        // the exclusive creation keeps them apart.
        kid = fork();
        if (kid == 0) {
            for (int i = 0; i < per_child; i++) {
                std::string temp;
                // _exit skips destructors and the test framework's own ending, which belong to the
                // parent.
                if (make_temp_name(temp, (dir.path + "/").c_str()) < 0) _exit(1);
                std::string line = temp + "\n";
                // One write for the whole line: a pipe keeps writes of up to PIPE_BUF bytes in one
                // piece, so lines from the two children do not mix.
                if (write(out[1], line.data(), line.size()) != ssize_t(line.size())) _exit(2);
            }
            _exit(0);
        }
    }
    // The parent's copy of the write end must go first, or the read loop would never see the end
    // of the pipe.
    close(out[1]);
    std::string all;
    char buf[4096];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0)
        all.append(buf, size_t(r));
    close(out[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    for (pid_t kid : kids) {
        int status;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> names;
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1, lines++)
        names.insert(all.substr(at, nl - at));
    EXPECT_EQ(lines, size_t(2 * per_child));
    // The set drops duplicates, so equal counts mean that all 80 names differ.
    EXPECT_EQ(names.size(), lines);
}

TEST(UtilFiles, ReadLineDupCreateEmptyAndCopy) {
    TempDir dir;
    write_text(dir / "in", "first\r\nsecond");
    BufferedFile* f = file_open((dir / "in").c_str(), "rb");
    char* line = file_read_line_dup(f);
    // The carriage return is gone although the mode is "rb", while the newline stays. The last
    // line below has none to keep.
    EXPECT_STREQ(line, "first\n");
    free(line);
    line = file_read_line_dup(f);
    EXPECT_STREQ(line, "second");
    free(line);
    line = file_read_line_dup(f);
    EXPECT_STREQ(line, "");
    free(line);
    file_close(f);

    // "in" still has its text here, so this checks that an existing file is emptied.
    EXPECT_EQ(file_create_empty((dir / "in").c_str()), 1);
    EXPECT_EQ(read_text(dir / "in"), "");
    EXPECT_EQ(file_create_empty((dir / "new").c_str()), 1);
    EXPECT_TRUE(exists(dir / "new"));
    EXPECT_EQ(file_create_empty((dir / "missing/x").c_str()), 0);

    // Large enough that each half of 10000 bytes needs two pieces, 8192 and 1808.
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13);
    write_text(dir / "src", data);
    BufferedFile* src = file_open((dir / "src").c_str(), "rb");
    BufferedFile* dst = file_open((dir / "dst").c_str(), "wcb");
    EXPECT_EQ(file_copy_n(src, dst, 10000), 1);
    // The source must stand right after the copied bytes, because file_copy_rest goes on from
    // there.
    EXPECT_EQ(file_tell(src), 10000);
    file_close(dst);
    EXPECT_EQ(read_text(dir / "dst"), data.substr(0, 10000));
    dst = file_open((dir / "rest").c_str(), "wcb");
    EXPECT_EQ(file_copy_rest(src, dst), 1);
    file_close(dst);
    EXPECT_EQ(read_text(dir / "rest"), data.substr(10000));
    // More than there is: stops at the end.
    file_seek(src, 0, 0);
    dst = file_open((dir / "all").c_str(), "wc");
    // Asks for 1048576 bytes where there are 20000, and still gets 1.
    EXPECT_EQ(file_copy_n(src, dst, 1u << 20), 1);
    file_close(dst);
    EXPECT_EQ(read_text(dir / "all"), data);
    file_close(src);
}

// A whole file by its name as the layer finds it (a case variant too); a missing one leaves nothing.
TEST(UtilFiles, ReadAllAndOwnDescriptor) {
    TempDir dir;
    std::string data(9000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    write_text(dir / "Data.Bin", data);
    write_text(dir / "empty", "");
    // Old contents show that the result replaces what was there and is not added to it.
    std::string text = "left over";
    EXPECT_EQ(file_read_all((dir / "DATA.BIN").c_str(), &text), 1);
    EXPECT_EQ(text, data);
    std::vector<uint8_t> bytes = {1, 2};
    EXPECT_EQ(file_read_all((dir / "empty").c_str(), &bytes), 1);
    EXPECT_TRUE(bytes.empty());
    // Filled again so that the missing file has something to clear.
    bytes = {1, 2};
    EXPECT_EQ(file_read_all((dir / "missing").c_str(), &bytes), 0);
    EXPECT_TRUE(bytes.empty());

    // The descriptor outlives the layer's handle and is not passed on to programs we start.
    struct stat st;
    int fd = file_open_descriptor((dir / "data.bin").c_str(), "rCs", &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.st_size, 9000);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char head[3];
    // Reads bytes 1 to 3 through the duplicate, after the layer has closed its own handle.
    EXPECT_EQ(pread(fd, head, 3, 1), 3);
    EXPECT_EQ(std::string(head, 3), data.substr(1, 3));
    close(fd);
    EXPECT_EQ(file_open_descriptor((dir / "missing").c_str(), "rCs", nullptr), -1);
}

TEST(UtilPaths, SeparatorAndJoin) {
    struct Case {
        const char* dir;
        const char* with;
    } cases[] = {
        {.dir = "", .with = ""},
        {.dir = "/a", .with = "/a/"},
        {.dir = "/a/", .with = "/a/"},
        {.dir = "/", .with = "/"},
        {.dir = "c:\\in\\", .with = "c:\\in\\"},
        {.dir = "wc:\\out", .with = "wc:\\out\\"},
        {.dir = "WC:\\Out\\Sub", .with = "WC:\\Out\\Sub\\"},
    };
    // The cases show that an empty directory gets no separator, an existing one of either kind is
    // not doubled, and a "wc:" path in either case gets a backslash.
    for (const Case& c : cases) {
        EXPECT_EQ(path_with_separator(c.dir), c.with) << c.dir;
        EXPECT_EQ(path_join(c.dir, "x.pkt"), std::string(c.with) + "x.pkt") << c.dir;
    }
}

// The death test's child runs the test again with a directory of its own, and ends without its
// destructors: the directory goes when the child ends.
std::string child_dir;
void remove_child_dir() {
    // The overload with an error code does not throw on a file system error, which would end the
    // process if it happened in an exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(child_dir, ignored);
}

// Copies 100000 bytes into a file that may not grow past 4 KiB, then ends normally.
void copy_into_small_file(const TempDir& dir) {
    child_dir = dir.path;
    atexit(remove_child_dir);
    // By default this signal kills the process. Ignored, it lets the write past the limit fail
    // with an error, so that the copy itself sees the short write.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike, for each file this process writes. src was written in full
    // before.
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    BufferedFile* src = file_open((dir / "src").c_str(), "rb");
    BufferedFile* dst = file_open((dir / "dst").c_str(), "wc");
    file_copy_rest(src, dst);
    // Reached only if the copy returns. _exit runs no atexit handlers, so the directory is removed
    // by hand here; the handler serves the exit(255) of a failed copy.
    remove_child_dir();
    // Status 0 makes the test fail, as it expects 255.
    _exit(0);
}

TEST(UtilFilesDeathTest, ShortWriteWhileCopyingEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    write_text(dir / "src", std::string(100000, 'x'));
    // The empty pattern accepts whatever the child prints; only the exit code is checked.
    EXPECT_EXIT(copy_into_small_file(dir), testing::ExitedWithCode(255), "");
}

} // namespace
