// Sharing rules between handles and processes, byte-range locks, failed write-outs.
#include "core/file/file.h"
#include "tests/support/support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs fn in a child process and returns its exit code; -1 when no child could be made (a fork
// refused on a loaded machine must not read as the child's answer 0).
template <class Fn> int in_child(Fn fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(fn());
    int status = 0;
    pid_t w;
    do
        w = waitpid(pid, &status, 0);
    while (w < 0 && errno == EINTR);
    if (w != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Sharing, ExclusiveOpenKeepsOthersOut) {
    TempDir dir;
    std::string path = dir / "nodes.tav";
    write_text(path, "x");

    BufferedFile* reader = file_open(path.c_str(), "rb");
    ASSERT_TRUE(reader);
    errno = 0;
    EXPECT_EQ(file_open(path.c_str(), "rbCssb"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    // A refused "c" leaves the content alone.
    EXPECT_EQ(file_open(path.c_str(), "wcsb"), nullptr);
    EXPECT_EQ(read_text(path), "x");
    BufferedFile* second = file_open(path.c_str(), "r");
    EXPECT_TRUE(second);
    file_close(second);
    file_close(reader);

    BufferedFile* owner = file_open(path.c_str(), "+bsb");
    ASSERT_TRUE(owner);
    for (const char* mode : {"r", "w", "+bsw", "rsr", "rsc", "rsb", "wc", "cbCs", "rc"})
        EXPECT_EQ(file_open(path.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(read_text(path), "x") << "a refused \"c\" cuts nothing, with or without write access";
    // Also from another process.
    EXPECT_EQ(in_child([&] { return file_open(path.c_str(), "rb") ? 0 : 1; }), 1);
    EXPECT_EQ(in_child([&] { return file_open(path.c_str(), "rbsb") ? 0 : 1; }), 1);
    file_close(owner);
    EXPECT_EQ(in_child([&] { return file_open(path.c_str(), "rbsb") ? 0 : 1; }), 0);

    // A second process holding the file keeps our exclusive open out.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        BufferedFile* f = file_open(path.c_str(), "r");
        char c = f ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(done[0], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(file_open(path.c_str(), "rsb"), nullptr);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    waitpid(pid, nullptr, 0);
    BufferedFile* now = file_open(path.c_str(), "rsb");
    EXPECT_TRUE(now);
    file_close(now);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST(ByteRangeLocks, TwoHandlesOfOneProcessConflict) {
    TempDir dir;
    std::string path = dir / "queue.idx";
    write_text(path, std::string(100, 'x'));
    BufferedFile* a = file_open(path.c_str(), "+");
    BufferedFile* b = file_open(path.c_str(), "+");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(file_lock_range(a, 0, 10), 0);
    EXPECT_EQ(file_lock_range(b, 5, 10), -1);
    EXPECT_EQ(file_lock_range(b, 10, 5), 0);
    EXPECT_EQ(file_lock_range(a, 0, 10), 0); // the owner may lock again
    EXPECT_EQ(file_unlock_range(a, 0, 10), 0);
    EXPECT_EQ(file_lock_range(b, 5, 10), 0);
    EXPECT_EQ(in_child([&] {
                  BufferedFile* c = file_open(path.c_str(), "+");
                  return c && file_lock_range(c, 0, 6) == -1 && file_lock_range(c, 0, 5) == 0 ? 0 : 1;
              }),
              0);
    file_close(a);
    file_close(b);
    // Read-only handles take read locks, which do not keep each other out.
    BufferedFile* r1 = file_open(path.c_str(), "r");
    BufferedFile* r2 = file_open(path.c_str(), "r");
    EXPECT_EQ(file_lock_range(r1, 0, 10), 0);
    EXPECT_EQ(file_lock_range(r2, 0, 10), 0);
    BufferedFile* w = file_open(path.c_str(), "w");
    EXPECT_EQ(file_lock_range(w, 0, 10), -1);
    file_close(r1);
    file_close(r2);
    file_close(w);
}

size_t threads_running() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        n++;
    }
    return n;
}

// A file that may not grow past 4 KiB stands in for a full disk: the process's own size limit, set
// around the writes and put back. Done in this process, not in a forked child: a fork can fail on a
// loaded machine, and a lost child's status read as its answer. Nothing else may write meanwhile, so
// the test runs only while it is the process's one thread, and checks nothing inside the limit.
struct SizeLimit {
    struct rlimit old {};
    void (*old_handler)(int) = SIG_DFL;
    bool set = false;
    SizeLimit() {
        if (getrlimit(RLIMIT_FSIZE, &old) != 0) return;
        old_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, old.rlim_max};
        set = setrlimit(RLIMIT_FSIZE, &rl) == 0;
    }
    ~SizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

// 0: the failure showed at close; 1: write reported short too; 2: reported as success; 10, 11: the
// limit or the file could not be had.
int write_with_size_limit(const std::string& path, const char* mode, size_t bytes) {
    std::vector<char> data(bytes, 'x');
    SizeLimit limit;
    if (!limit.set) return 10;
    BufferedFile* f = file_open(path.c_str(), mode);
    if (!f) return 11;
    size_t n = file_write(data.data(), 1, data.size(), f);
    bool short_write = n < bytes;
    int closed = file_close(f);
    if (closed != 1) return 2;
    return short_write ? 1 : 0;
}

TEST(FullDisk, FailedWriteOutIsReportedAtClose) {
    ASSERT_EQ(threads_running(), 1u) << "another thread could meet the size limit";
    TempDir dir;
    // Buffered and small: the loss only shows when the buffer is written out at close.
    EXPECT_EQ(write_with_size_limit(dir / "a", "wcb8192", 6000), 0);
    // Larger than the buffer and unbuffered: the write itself comes back short as well.
    EXPECT_EQ(write_with_size_limit(dir / "b", "wcb", 100000), 1);
    EXPECT_EQ(write_with_size_limit(dir / "c", "wc", 100000), 1);
    // A flush that failed is reported, and so is the close after it.
    std::string line(3000, 'y');
    int first, flushed, second, flushed2, closed;
    {
        SizeLimit limit;
        ASSERT_TRUE(limit.set);
        BufferedFile* f = file_open((dir / "d").c_str(), "wcb");
        ASSERT_NE(f, nullptr);
        first = file_printf(f, "%s\n", line.c_str());
        flushed = file_flush(f);
        second = file_printf(f, "%s\n", line.c_str());
        flushed2 = file_flush(f);
        closed = file_close(f);
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(flushed, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(flushed2, -1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(std::filesystem::file_size(dir / "d"), 4096u);
}

} // namespace
