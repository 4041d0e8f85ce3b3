/*
 * Runs receive_dot_body over a connection in memory: server sends the wire bytes, the reader on
 * client takes them, and the file written is compared with the expected text. Where a body is
 * complete, the next reply is then read through the same reader, which shows that the bytes behind
 * the end line were neither lost nor written to the file. Other tests cover the time-out, a file
 * that takes no data, the callbacks and the freeing of a linked list.
 */
#include "mail/mime/dot_body.h"

#include "core/console/progress.h"
#include "core/file/file.h"
#include "core/net/connection.h"
#include "core/net/socket.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// A body with every kind of line: doubled dots, a dot alone on no line, a dot inside, an empty line, a
// line of dots, and the reply that follows it.
const std::string body = "line one\r\n..dotted\r\n.x\r\nplain . inside\r\n\r\n...\r\n.\r\n";
// The first dot of a line is dropped even when no second one follows, so ".x" becomes "x" and
// "..." becomes "..". The end line itself is not written.
const std::string unstuffed = "line one\r\n.dotted\r\nx\r\nplain . inside\r\n\r\n..\r\n";
const std::string next_reply = "+OK next\r\n";

class DotBodyTest : public RunStateTest {
  protected:
    NetConnection* client = nullptr;
    NetConnection* server = nullptr;
    NetLineReader reader{};
    void SetUp() override {
        RunStateTest::SetUp();
        net_memory_pair(&client, &server);
        net_line_reader_init(&reader, client);
    }
    void TearDown() override {
        net_close(&client);
        net_close(&server);
        RunStateTest::TearDown();
    }
    // Replaces the pair made by SetUp. The reader has to be set up again because it still refers
    // to the closed connection.
    void pair_with_capacity(size_t capacity) {
        net_close(&client);
        net_close(&server);
        net_memory_pair(&client, &server, capacity);
        net_line_reader_init(&reader, client);
    }
    // Puts the first bytes into the reader, as if they came with the reply line.
    void preload(const std::string& bytes) {
        // The bytes must fit into reader.buffer; the longest preload here is the whole body, 50
        // bytes.
        memcpy(reader.buffer, bytes.data(), bytes.size());
        reader.start = 0;
        reader.end = bytes.size();
    }
    void send(const std::string& bytes) {
        // Deadlines count in units of 10 ms, so this allows five seconds.
        ASSERT_EQ(0, net_send_all(server, bytes.data(), bytes.size(), deadline_make(500)));
    }
    // Without an idle callback a single wait may last the whole time-out. The file is closed
    // before returning, so the caller can read back all that was written.
    int receive(const std::string& path, size_t buffer_size = 4096, uint32_t timeout = 5) {
        BufferedFile* out = file_open(path.c_str(), "wcbCs");
        std::vector<char> buffer(buffer_size);
        int r = receive_dot_body(&reader, out, buffer.data(), buffer.size(), timeout, nullptr, nullptr, nullptr);
        file_close(out);
        return r;
    }
    std::string next_line() {
        char line[256];
        long n = net_read_line(&reader, line, sizeof line, deadline_make(100));
        // A negative result becomes text such as "<-2>", so a table of cases can expect an error
        // in the same field as a line.
        return n >= 0 ? std::string(line, size_t(n)) : "<" + std::to_string(n) + ">";
    }
};

// At k = 48 the first chunk ends behind the final dot, so the state has to survive into the next
// chunk. At 49 it ends behind the CR, and the LF is fetched by a read of its own. At 50 the whole
// body is preloaded and just the next reply is sent.
TEST_F(DotBodyTest, SplitAtEveryOffsetBetweenTwoChunks) {
    std::string wire = body + next_reply;
    for (size_t k = 0; k <= body.size(); k++) {
        SCOPED_TRACE(k);
        // Starts the round with a new connection and an empty reader, so nothing is left over from
        // the previous split. The calls stay paired with the framework's own SetUp before and
        // TearDown after the test.
        TearDown();
        SetUp();
        preload(wire.substr(0, k));
        send(wire.substr(k));
        EXPECT_EQ(DOT_OK, receive(dir / "body"));
        EXPECT_EQ(unstuffed, read_text(dir / "body"));
        EXPECT_EQ("+OK next", next_line()) << "what followed the end line is the next reply";
    }
}

TEST_F(DotBodyTest, EveryByteItsOwnChunk) {
    for (size_t buffer_size : {size_t(1), size_t(2), size_t(3)}) {
        SCOPED_TRACE(buffer_size);
        // The connection holds one byte at a time, so the sender blocks until it is read and needs
        // a thread of its own. The body is long enough to pass the pause after every tenth chunk
        // several times.
        pair_with_capacity(1);
        std::thread sender([this] { send(body + next_reply); });
        EXPECT_EQ(DOT_OK, receive(dir / "body", buffer_size));
        EXPECT_EQ("+OK next", next_line()); // the sender waits for it to be read
        sender.join();
        EXPECT_EQ(unstuffed, read_text(dir / "body"));
    }
}

// A CR behind the lone dot ends the body even without LF, and the "X" after it belongs to the next
// line. In " .\r\n" the dot is not the first character, so it ends nothing.
TEST_F(DotBodyTest, EndLinesAndFailures) {
    struct Case {
        const char* name;
        std::string wire;
        bool close_after;
        int result;
        std::string file;
        std::string rest; // the next line the reader gives
    } cases[] = {
        {.name = "dot alone", .wire = ".\r\n+OK\r\n", .close_after = false, .result = DOT_OK, .file = "", .rest = "+OK"},
        {.name = "dot LF", .wire = "a\n..b\n.\n+OK\r\n", .close_after = false, .result = DOT_OK, .file = "a\n.b\n", .rest = "+OK"},
        {.name = "dot CR then other", .wire = "a\r\n.\rX\r\n", .close_after = false, .result = DOT_OK, .file = "a\r\n", .rest = "X"},
        {.name = "closed early", .wire = "a\r\nb\r\n", .close_after = true, .result = DOT_RECEIVE_ERROR, .file = "a\r\nb\r\n", .rest = "<-2>"},
        {.name = "dot inside no end", .wire = "a.\r\n .\r\n", .close_after = true, .result = DOT_RECEIVE_ERROR, .file = "a.\r\n .\r\n", .rest = "<-2>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        send(c.wire);
        // Closing after the send leaves the bytes already sent readable, so they reach the file
        // before the error is returned.
        if (c.close_after) net_close(&server);
        EXPECT_EQ(c.result, receive(dir / "body"));
        EXPECT_EQ(c.file, read_text(dir / "body"));
        EXPECT_EQ(c.rest, next_line());
    }
}

TEST_F(DotBodyTest, QuietPeerTimesOut) {
    send("half a body\r\n");
    int64_t start = clock_monotonic_ns();
    EXPECT_EQ(DOT_TIMEOUT, receive(dir / "body", 4096, 1));
    int64_t waited = clock_monotonic_ns() - start;
    // Just a lower limit is tested, a tenth under the full second, so a slow machine does not fail
    // the test.
    EXPECT_GE(waited, 900000000);
    EXPECT_EQ("half a body\r\n", read_text(dir / "body"));
}

// /dev/full refuses writes as a full disk does. The receiver keeps the error, reads on to the end
// line and still reports the bytes to the callback: 44, the 50 of the body less three dots and the
// end line.
TEST_F(DotBodyTest, ShortWriteIsReportedAfterTheWholeBody) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    send(body + next_reply);
    BufferedFile* out = file_open("/dev/full", "we");
    ASSERT_NE(nullptr, out);
    char buffer[16];
    size_t counted = 0;
    int r = receive_dot_body(&reader, out, buffer, sizeof buffer, 5, nullptr,
                             [](void* a, size_t n) { *static_cast<size_t*>(a) += n; }, &counted);
    file_close(out);
    EXPECT_EQ(DOT_WRITE_ERROR, r);
    EXPECT_EQ(unstuffed.size(), counted);
    EXPECT_EQ("+OK next", next_line()) << "the body was read to its end";
}

// The callback runs while the connection is quiet, and its third answer must come back unchanged,
// long before the 30 seconds are over.
TEST_F(DotBodyTest, IdleCallbackEndsTheReceive) {
    struct Idle {
        int calls = 0;
    } idle;
    send("part of a body\r\n");
    BufferedFile* out = file_open((dir / "body").c_str(), "wcbCs");
    char buffer[64];
    int r = receive_dot_body(
        &reader, out, buffer, sizeof buffer, 30,
        [](void* a) {
            Idle* i = static_cast<Idle*>(a);
            return ++i->calls == 3 ? 77 : 0;
        },
        nullptr, &idle);
    file_close(out);
    EXPECT_EQ(77, r);
    EXPECT_EQ(3, idle.calls);
}

TEST_F(DotBodyTest, ProgressCallbacksCountInSixtyFourBits) {
    ProgressLine line;
    // 0xFFFFFFF0 + 0x20 passes 32 bits; a 32-bit count would wrap round to 0x10.
    line.done = 0xFFFFFFF0ull;
    DotBodyProgress p{nullptr, &line};
    dot_progress_bytes(&p, 0x20);
    EXPECT_EQ(0x100000010ull, line.done);
    progress_enable(0);
    EXPECT_EQ(0, dot_progress_idle(&p)) << "nothing to draw, no keys read";
}

// free_string_list needs nothing of an item but next. The destructor counts the deletions.
struct Item {
    uint32_t offset = 0;
    uint8_t file = 0;
    Item* next = nullptr;
    static int freed;
    ~Item() { freed++; }
};
int Item::freed = 0;

TEST(StringList, FreesEveryItem) {
    // The counter is static and outlives a test run, so it is set back before counting.
    Item::freed = 0;
    free_string_list<Item>(nullptr);
    EXPECT_EQ(0, Item::freed);
    Item* first = new Item;
    first->next = new Item;
    first->next->next = new Item;
    free_string_list(first);
    EXPECT_EQ(3, Item::freed);
}

} // namespace
