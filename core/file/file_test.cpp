// Open modes, buffered reading and writing, lines, pieces, bits, positioning.
#include "core/file/file.h"
#include "tests/support/support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct ModeCase {
    const char* mode;
    bool exists_before; // "old" is there before the open
    bool opens;
    bool buffered;
    uint32_t buffer_size;
    bool can_read;
    bool can_write;
    bool truncated; // the old content is gone
    bool at_end;    // positioned at the end after opening
    bool dsync;
};

const ModeCase mode_cases[] = {
    // mode      exists opens  buf    size  read   write  trunc  end    dsync
    {"r", true, true, false, 0, true, false, false, false, false},
    {"r", false, false, false, 0, false, false, false, false, false},
    {"rbCs", true, true, true, 4096, true, false, false, false, false},
    {"rbCss", true, true, true, 4096, true, false, false, false, false}, // trailing "s" takes nothing
    {"rbCS", true, true, true, 4096, true, false, false, false, false},  // "S" after "C" is ignored
    {"rbCb", true, true, true, 4096, true, false, false, false, false},  // "b" after "C" is the hint
    {"rb512Css", true, true, true, 512, true, false, false, false, false},
    {"rbCssb", true, true, true, 4096, true, false, false, false, false}, // share nothing
    {"w", true, true, false, 0, false, true, false, false, false},
    {"wcbCs", true, true, true, 4096, false, true, true, false, false},
    {"wcbCs", false, true, true, 4096, false, true, false, false, false},
    {"c+bCs", true, true, true, 4096, true, true, true, false, false},
    {"+bCs", true, true, true, 4096, true, true, false, false, false},
    {"+bCs", false, false, false, 0, false, false, false, false, false},
    {"ea+bCs", true, true, true, 4096, true, true, false, true, false},
    {"ea+bCs", false, true, true, 4096, true, true, false, true, false},
    {"wn", true, false, false, 0, false, false, false, false, false},
    {"wn", false, true, false, 0, false, true, false, false, false},
    {"wC!", true, true, false, 0, false, true, false, false, true},
    {"aebsb", true, true, true, 4096, false, true, false, true, false}, // "a" alone appends
    {"rnc", true, true, false, 0, true, false, true, false, false},     // the last creation letter wins
    {"wb0", true, true, true, 4096, false, true, false, false, false},
};

TEST(FileOpen, ModeTable) {
    for (const ModeCase& c : mode_cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.exists_before ? " on an existing file" : " on a missing file"));
        TempDir dir;
        std::string path = dir / "old";
        if (c.exists_before) write_text(path, "0123456789");
        BufferedFile* f = file_open(path.c_str(), c.mode);
        ASSERT_EQ(f != nullptr, c.opens);
        if (!f) continue;
        EXPECT_EQ((f->flags & FILE_BUFFERED) != 0, c.buffered);
        if (c.buffered) {
            EXPECT_EQ(f->size, c.buffer_size);
        }
        int acc = fcntl(f->handle, F_GETFL);
        EXPECT_EQ((acc & O_ACCMODE) != O_WRONLY, c.can_read);
        EXPECT_EQ((acc & O_ACCMODE) != O_RDONLY, c.can_write);
        EXPECT_EQ((acc & O_DSYNC) == O_DSYNC, c.dsync);
        EXPECT_EQ(fcntl(f->handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        int64_t size = c.exists_before && !c.truncated ? 10 : 0;
        EXPECT_EQ(file_size(f), size);
        EXPECT_EQ(file_tell(f), c.at_end ? size : 0);
        EXPECT_EQ(file_close(f), 0);
    }
}

TEST(FileOpen, AppendWithoutAccessLetterAlwaysWritesAtTheEnd) {
    TempDir dir;
    std::string path = dir / "x.flo";
    write_text(path, "^a\n");
    BufferedFile* f = file_open(path.c_str(), "aebsb");
    ASSERT_TRUE(f);
    // Another program appends meanwhile; our line still lands after it.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "^b\n", 3), 3);
    close(fd);
    EXPECT_EQ(file_printf(f, "^c\n"), 1);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_EQ(read_text(path), "^a\n^b\n^c\n");
}

TEST(FileOpen, SecretFilesAreCreatedPrivate) {
    TempDir dir;
    for (const char* name : {"general.tav", "NODES.TAV", "other.tav"}) {
        BufferedFile* f = file_open((dir / name).c_str(), "wc");
        ASSERT_TRUE(f);
        file_close(f);
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        bool secret = strcmp(name, "other.tav") != 0;
        EXPECT_EQ((st.st_mode & 0777) == 0600, secret) << name;
    }
}

TEST(FileOpen, DirectoriesDoNotOpenAsFiles) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(file_open(dir.path.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

// What others may put where a file is expected opens as nothing, at once: a FIFO would block the
// open (or every read) for ever, a device reads without end.
TEST(FileOpen, FifosAndDevicesAreNoFiles) {
    TempDir dir;
    std::string fifo = dir / "139c0001.flo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a blocked open ends the child by SIGALRM
        int bad = 0;
        const char* modes[] = {"rb", "rbCs", "+b", "aebsb", "wb", "r"};
        for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++) {
            errno = 0;
            BufferedFile* f = file_open(fifo.c_str(), modes[i]);
            if (f || errno != ENXIO) bad |= 1 << i;
            if (f) file_close(f);
        }
        BufferedFile* zero = file_open("/dev/zero", "rb");
        if (zero) bad |= 0x40;
        BufferedFile* sink = file_open("/dev/null", "wb");
        if (!sink) bad |= 0x80; // written to only, a device serves
        if (sink) file_close(sink);
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: the modes that opened or failed otherwise";
}

TEST(FileOpen, WinServerPathsDoNotOpen) {
    EXPECT_EQ(file_open("wc:\\mail\\x.pkt", "r"), nullptr);
    EXPECT_EQ(file_open("WC:\\mail\\x.pkt", "wc"), nullptr);
}

// Reads the whole file line by line through a buffer of the given size.
std::vector<std::string> lines_of(const std::string& path, const char* mode, size_t n) {
    std::vector<std::string> out;
    BufferedFile* f = file_open(path.c_str(), mode);
    if (!f) return out;
    std::vector<char> buf(n + 1);
    while (file_read_line(buf.data(), buf.size(), f)) {
        out.emplace_back(buf.data());
    }
    file_close(f);
    return out;
}

TEST(FileLines, LineEndsAndPiecesBufferedAndUnbuffered) {
    TempDir dir;
    std::string path = dir / "lines.txt";
    write_text(path, std::string("one\r\ntwo\nthree\rfour") + '\0' + "five\r");
    // The NUL ends "four" (kept, so the C string shows no end), a final CR stays a CR.
    const std::vector<std::string> expect = {"one\n", "two\n", "three\r", "four", "five\r"};
    for (const char* mode : {"rb", "rb1", "rb2", "rb3", "r"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(lines_of(path, mode, 100), expect);
    }
    write_text(path, "abcdefghij\nxy");
    for (const char* mode : {"rb", "rb4", "r"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(lines_of(path, mode, 4), (std::vector<std::string>{"abcd", "efgh", "ij\n", "xy"}));
        // A line of exactly n characters leaves its end for the next call.
        EXPECT_EQ(lines_of(path, mode, 10), (std::vector<std::string>{"abcdefghij", "\n", "xy"}));
    }
}

TEST(FileLines, LineAsLongAsTheBufferStaysInsideIt) {
    TempDir dir;
    std::string path = dir / "x.txt";
    write_text(path, "abcdefgh\nxy");
    for (const char* mode : {"rb", "r"}) {
        SCOPED_TRACE(mode);
        BufferedFile* f = file_open(path.c_str(), mode);
        ASSERT_TRUE(f);
        // Eight characters and a line end into eight bytes: seven come, then the rest. Under ASan a
        // NUL written past the array fails here.
        char buf[8];
        ASSERT_TRUE(file_read_line(buf, f));
        EXPECT_STREQ(buf, "abcdefg");
        ASSERT_TRUE(file_read_line_trimmed(buf, f));
        EXPECT_STREQ(buf, "h");
        char one[1] = {'x'};
        EXPECT_EQ(file_read_line(one, f), nullptr);
        EXPECT_EQ(one[0], 0);
        ASSERT_TRUE(file_read_line(buf, f));
        EXPECT_STREQ(buf, "xy");
        file_close(f);
    }
}

TEST(FileLines, CrLfSplitAcrossBufferFills) {
    TempDir dir;
    std::string path = dir / "x.txt";
    write_text(path, "ab\r\ncd\r\n");
    // With a 3-byte buffer the CR ends the first fill and its LF begins the second.
    EXPECT_EQ(lines_of(path, "rb3", 100), (std::vector<std::string>{"ab\n", "cd\n"}));
}

TEST(FileLines, TrimmedAndEmptyFile) {
    TempDir dir;
    std::string path = dir / "x.txt";
    write_text(path, "a\r\n\n");
    BufferedFile* f = file_open(path.c_str(), "rb");
    char buf[16];
    ASSERT_TRUE(file_read_line_trimmed(buf, f));
    EXPECT_STREQ(buf, "a");
    ASSERT_TRUE(file_read_line_trimmed(buf, f));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(file_read_line_trimmed(buf, f), nullptr);
    file_close(f);
    write_text(path, "");
    f = file_open(path.c_str(), "rb");
    EXPECT_EQ(file_read_line(buf, f), nullptr);
    file_close(f);
}

TEST(FileUngetc, UnbufferedAndEndOfFileMark) {
    TempDir dir;
    std::string path = dir / "x.txt";
    write_text(path, "hello\n");
    BufferedFile* f = file_open(path.c_str(), "r");
    EXPECT_EQ(file_ungetc('x', f), -2);
    file_close(f);

    f = file_open(path.c_str(), "rb");
    char buf[16];
    EXPECT_EQ(file_ungetc(-1, f), -1);
    EXPECT_EQ(file_read_line(buf, f), nullptr);
    ASSERT_TRUE(file_read_line(buf, f));
    EXPECT_STREQ(buf, "hello\n");
    file_close(f);

    f = file_open(path.c_str(), "rb");
    EXPECT_EQ(file_getc(f), 'h');
    EXPECT_EQ(file_ungetc('J', f), 'J');
    EXPECT_EQ(file_tell(f), 0);
    ASSERT_TRUE(file_read_line(buf, f));
    EXPECT_STREQ(buf, "Jello\n");
    file_close(f);

    // Pushed back before anything was read: the byte in front of the buffer takes it.
    f = file_open(path.c_str(), "rb");
    file_ungetc('>', f);
    EXPECT_EQ(file_getc(f), '>');
    EXPECT_EQ(file_getc(f), 'h');
    file_close(f);
}

TEST(FileBits, MostSignificantFirst) {
    TempDir dir;
    std::string path = dir / "bits";
    write_text(path, "\xA5\x0F");
    for (const char* mode : {"rb", "rb1"}) {
        BufferedFile* f = file_open(path.c_str(), mode);
        EXPECT_EQ(file_read_bits(f, 4), 0xA);
        EXPECT_EQ(file_read_bits(f, 8), 0x50);
        EXPECT_EQ(file_read_bits(f, 4), 0xF);
        EXPECT_EQ(file_read_bits(f, 1), -1);
        file_close(f);
    }
    BufferedFile* f = file_open(path.c_str(), "rb");
    EXPECT_EQ(file_read_bits(f, 16), 0xA50F);
    file_close(f);
    f = file_open(path.c_str(), "r");
    EXPECT_EQ(file_read_bits(f, 4), 0);
    file_close(f);
}

TEST(FileSeek, InsideTheReadBufferReturnsZeroAndTellsTheTarget) {
    TempDir dir;
    std::string path = dir / "x";
    write_text(path, "0123456789");
    BufferedFile* f = file_open(path.c_str(), "+b");
    EXPECT_EQ(file_getc(f), '0');
    EXPECT_EQ(file_seek(f, 7, 0), 0);
    EXPECT_EQ(file_tell(f), 7);
    EXPECT_EQ(file_getc(f), '7');
    EXPECT_EQ(file_seek(f, -3, 1), 0);
    EXPECT_EQ(file_getc(f), '5');
    // A write after a seek inside the buffer lands at the target.
    EXPECT_EQ(file_seek(f, 2, 0), 0);
    EXPECT_EQ(file_putc('X', f), 'X');
    EXPECT_EQ(file_tell(f), 3);
    // Leaving the buffer moves the handle and reports the position.
    EXPECT_EQ(file_seek(f, 0, 2), 10);
    EXPECT_EQ(file_at_end(f), 1);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_EQ(read_text(path), "01X3456789");
}

TEST(FileReadWrite, LargeAndSmallItemsThroughTheBuffer) {
    TempDir dir;
    std::string path = dir / "data";
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + (i >> 8));
    BufferedFile* f = file_open(path.c_str(), "wcb512");
    // Pieces smaller than, equal to and larger than the buffer.
    size_t at = 0;
    for (size_t piece : {1, 100, 511, 512, 513, 5000, 3, 93360}) {
        ASSERT_EQ(file_write(data.data() + at, 1, piece, f), piece);
        at += piece;
    }
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(file_tell(f), int64_t(data.size()));
    EXPECT_EQ(file_close(f), 0);

    f = file_open(path.c_str(), "rb512");
    std::vector<uint8_t> back(data.size());
    at = 0;
    for (size_t piece : {7, 505, 512, 2000, 1, 96975}) {
        ASSERT_EQ(file_read(back.data() + at, 1, piece, f), piece);
        at += piece;
    }
    EXPECT_EQ(back, data);
    uint8_t more[4];
    EXPECT_EQ(file_read(more, 1, 4, f), 0u);
    EXPECT_EQ(file_at_end(f), 1);
    file_close(f);

    // Whole items only: 10 bytes hold three 3-byte items.
    write_text(path, "abcdefghij");
    f = file_open(path.c_str(), "rb4");
    char items[12];
    EXPECT_EQ(file_read(items, 3, 4, f), 3u);
    file_close(f);
}

TEST(FileReadWrite, ReadingAfterWritingKeepsTheWrittenData) {
    TempDir dir;
    std::string path = dir / "x";
    BufferedFile* f = file_open(path.c_str(), "c+b");
    file_printf(f, "hello");
    char c;
    EXPECT_EQ(file_read(&c, 1, 1, f), 0u); // at the end of what was written
    EXPECT_EQ(file_seek(f, 0, 0), 0);
    char buf[8] = {};
    EXPECT_EQ(file_read(buf, 1, 5, f), 5u);
    EXPECT_STREQ(buf, "hello");
    file_close(f);
}

TEST(FilePrintf, LongOutputIsWrittenWhole) {
    TempDir dir;
    std::string path = dir / "x";
    std::string longline(5000, 'x');
    BufferedFile* f = file_open(path.c_str(), "wcb");
    EXPECT_EQ(file_printf(f, "%s|%d\n", longline.c_str(), 42), 1);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_EQ(read_text(path), longline + "|42\n");
}

TEST(FileTruncate, CutsAnUnbufferedFile) {
    TempDir dir;
    std::string path = dir / "x";
    write_text(path, "0123456789");
    BufferedFile* f = file_open(path.c_str(), "+");
    EXPECT_EQ(file_truncate(f, 4), 0);
    EXPECT_EQ(file_size(f), 4);
    file_close(f);
    EXPECT_EQ(read_text(path), "0123");
}

} // namespace

namespace {

// A WinServer store whose reads come from memory: the handle is a descriptor of /dev/null, so a read
// or move that bypassed the hooks would see nothing.
struct FakeStore {
    std::string data = "first line\r\nsecond\n";
    int64_t position = 0;
    int opens = 0, closes = 0, removes = 0;
    int access = 0;
    char share = 0, creation = 0;
    std::string path;
} fake;

const WinServerFileHooks fake_hooks = {
    [](const char* path, int access, char share, char creation) {
        fake.opens++;
        fake.path = path;
        fake.access = access;
        fake.share = share;
        fake.creation = creation;
        return open("/dev/null", O_RDWR | O_CLOEXEC);
    },
    [](int, void* buffer, size_t size) -> long {
        size_t n = std::min(size, fake.data.size() - size_t(fake.position));
        memcpy(buffer, fake.data.data() + fake.position, n);
        fake.position += int64_t(n);
        return long(n);
    },
    [](int, int64_t offset, int whence) -> int64_t {
        fake.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? fake.position + offset : int64_t(fake.data.size()) + offset;
        return fake.position;
    },
    [](int handle) {
        fake.closes++;
        return close(handle);
    },
    [](const char*) { return ++fake.removes, 1; },
};

TEST(WinServerFiles, OpenReadSeekCloseAndDeleteGoThroughTheHooks) {
    fake = FakeStore{};
    EXPECT_EQ(file_open("wc:\\sem\\q.dat", "rbCs"), nullptr) << "no hooks: no store";
    EXPECT_EQ(errno, ENOSYS);
    file_set_winserver_hooks(&fake_hooks);

    BufferedFile* f = file_open("WC:\\sem\\q.dat", "rb8Cssb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fake.path, "WC:\\sem\\q.dat") << "the store's path as given, backslashes kept";
    EXPECT_EQ(fake.access, WINSERVER_READ);
    EXPECT_EQ(fake.share, 'b');
    EXPECT_EQ(fake.creation, 0);
    char line[64];
    ASSERT_NE(file_read_line(line, f), nullptr);
    EXPECT_STREQ(line, "first line\n");
    EXPECT_EQ(file_seek(f, -6, 2), 13);
    ASSERT_NE(file_read_line_trimmed(line, f), nullptr);
    EXPECT_STREQ(line, "econd");
    EXPECT_EQ(file_read_line(line, f), nullptr);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_EQ(fake.closes, 1);

    // "a" alone appends; "u" asks the store for a new name.
    f = file_open("wc:\\sem\\q.dat", "aebs");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fake.access, WINSERVER_WRITE | WINSERVER_APPEND);
    EXPECT_EQ(fake.creation, 'e');
    file_close(f);
    std::string name = "wc:\\sem\\q.dat";
    f = file_open(name, "uw");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fake.creation, 'n');
    file_close(f);

    EXPECT_EQ(file_delete("wc:\\sem\\q.dat"), 1);
    EXPECT_EQ(fake.removes, 1);
    EXPECT_EQ(file_rename("wc:\\sem\\q.dat", "wc:\\sem\\r.dat"), 0);
    file_set_winserver_hooks(nullptr);
}

} // namespace
