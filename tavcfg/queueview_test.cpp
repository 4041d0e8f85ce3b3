// The file-queue viewer over a queue directory typed byte for byte: index records and an ".rq" chain
// with a sent file (its data stored behind it), a text record and a file to send.
#include "tavcfg/queueview.h"
#include "tavcfg/test_console.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests the viewer on real files in a queue directory that SetUp fills for each test. index_hex
// and chain_10 spell out the index and one chain as bytes; the fixture writes them, adds two nodes
// and an e-mail entry, and the tests call the viewer's functions directly or drive queue_viewer
// with prepared keys. Results are checked on the texts shown, on the counts and on the files read
// back. The offsets and lengths in the literals depend on each other, so a changed record moves
// the ones behind it.
std::vector<uint8_t> bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole file, so a test can overwrite what SetUp wrote.
void put(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Hexadecimal digits; blanks and line ends between them are ignored.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c)) digits.push_back(c);
    // Two digits make one byte in the order written, so numbers stand with their low byte first:
    // "1C000000" is 28. A single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Lets the literals be built from parts. The first operand is taken by value and extended, so the
// caller's own list does not change.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The closing zero byte is included, because the names and texts in the records end with one:
// "note" gives 5 bytes.
std::vector<uint8_t> text(const char* t) {
    return std::vector<uint8_t>(t, t + strlen(t) + 1);
}

// The fixed present time of the tests. The deadlines in index_hex are computed from it, so a
// change here means computing those bytes again.
const uint32_t NOW = 0x60000000;

// Index records: own offset, flags, id, files queued, files acknowledged, time sent, deadline, node id.
// Deadlines: NOW + 200 minutes (0x60002EE0), NOW + 5000 minutes (0x600493E0).
const char* const index_hex =
    "00000000 01000000 10000000 0200 0100 0000005F E02E0060 02100000" // Beta, two files
    "1C000000 01000000 11000000 0100 0000 0000005E E0930460 01100000" // Alpha
    "38000000 01000000 10000000 0300 0000 00000060 00000000 01100000" // id 0x10 again: left out
    "54000000 08000000 12000000 0100 0000 00000060 00000000 01100000" // finished
    "70000000 01000000 13000000 0000 0000 00000060 00000000 01100000" // no files queued
    "8C000000 03000000 14000000 0100 0000 00000061 00000000 00000000"; // an e-mail destination

// The chain of entry 0x10: a sent file "../x" (SENT and CLOSED, size 5, file id 11223344, CRC
// AABBCCDD, one part) with "HELLO" stored behind it, a text record, a file to send "/tmp/y" of 7 bytes.
std::vector<uint8_t> chain_10() {
    // The two bytes after the offsets hold the type in the low 4 bits and the length above them:
    // 4303 is 0x0343, so type 3 and length 0x34, which is 52. Header 10, body 52 and data 5 put
    // the next record at 67, or 0x43.
    std::vector<uint8_t> sent = hex("43000000 00000000 4303"                // next 0x43, own 0, type 3 length 52
                                    "28000000 00000000000000000000000000000000 05000000 44332211 DDCCBBAA"
                                    "0000 0000 00000000 01 0100 00000000") +
                                text("../x") + hex("48454C4C4F"); // HELLO
    // 9200 is type 2 with length 9: four bytes, then "note" with its zero. 67 + 10 + 9 is 86, the
    // 0x56 of the next offset.
    std::vector<uint8_t> note = hex("56000000 43000000 9200 00000000") + text("note");
    // B702 is type 7 with length 43: 36 fixed bytes and the 7 of "/tmp/y". A next offset of 0 ends
    // the chain.
    std::vector<uint8_t> to_send = hex("00000000 56000000 B702 00000000 0000 0000 00000000 07000000 00000000"
                                       "00000000000000000000000000000000") +
                                   text("/tmp/y");
    return sent + note + to_send;
}

// Prepares screens, configuration, nodes and queue files for each test. source() hands out a
// pointer into sources, so that string is filled before the base class's SetUp and not changed
// afterwards. The directories are made after it.
class QueueViewer : public CfgConsoleTest {
  protected:
    std::string sources;
    std::string queue_dir, inbound;
    const char* source() const override { return sources.c_str(); }
    void SetUp() override {
        // Every source in name order, as the build numbers the screens' own texts.
        std::vector<std::filesystem::path> files;
        for (const auto& f : std::filesystem::directory_iterator(std::string(CORVANE_SOURCE_DIR) + "/lang/tavcfg"))
            if (f.path().extension() == ".txt") files.push_back(f.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream s;
            s << in.rdbuf();
            sources += s.str() + "\n";
        }
        CfgConsoleTest::SetUp();
        queue_dir = dir / "queue/";
        inbound = dir / "in/";
        std::filesystem::create_directories(queue_dir);
        std::filesystem::create_directories(inbound);
        // The configuration and the node table are global and outlive a test, so both are emptied
        // before this test's values go in.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(dir.path.c_str());
        g_config.set_queue_dir(queue_dir.c_str());
        g_config.set_inbound_dir(inbound.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        free_node_table();
        // The ids are those in index_hex: 02100000 is 0x1002, Beta. The index names Beta first,
        // but its address sorts behind Alpha's, so the order of the lines shows that the sort was
        // done.
        for (auto [name, number, id] : {std::tuple{"Alpha", 1, 0x1001}, std::tuple{"Beta", 2, 0x1002}}) {
            NodeRecord n;
            FtnAddress a[1] = {{0, 2, 5020, uint16_t(number), 0}};
            node_set_identity(&n, a, 1, name);
            n.set_node_id((uint32_t)id);
            g_nodes.nodes.push_back(n);
        }
        // Six records of 28 bytes, each beginning with its own offset: 0, 0x1C, 0x38 and so on.
        put(queue_dir + "queue.idx", hex(index_hex));
        put(queue_dir + "10.rq", chain_10());
        // Entry 0x11 gets the same chain, so that the deletion test has a file to see removed.
        put(queue_dir + "11.rq", chain_10());
        // The e-mail destination: a type-4 record of a 40-byte name and the 161-byte mail settings.
        std::vector<uint8_t> body(201, 0);
        memcpy(body.data(), "Joe", 3);
        // The address begins 3 bytes into the settings, which follow the 40 bytes of the name.
        memcpy(body.data() + 40 + 3, "joe@example.org", 15);
        // 940C is 0x0C94, type 4 with length 201. Both offsets are 0: a chain of one record at the
        // start of its file.
        put(queue_dir + "14.rq", hex("00000000 00000000 940C") + body);
    }
    void TearDown() override {
        // The node table is global, so it is emptied for whatever test comes next.
        free_node_table();
        CfgConsoleTest::TearDown();
    }
    // Goes through the index file instead of records made in memory, so the reading is covered
    // too.
    std::vector<QueueViewEntry> build() {
        std::vector<QueueIndexRecord> records;
        EXPECT_EQ(queue_idx_read_all(&records), 1);
        return queue_view_build(records);
    }
};

TEST_F(QueueViewer, DeadlinesInMinutesHoursAndDays) {
    struct Case {
        uint32_t deadline;
        const char* shown;
    };
    // The limits themselves stay in the smaller unit: 90 minutes and 48 hours are shown as such.
    // Beyond them the rest is cut off, so 200 minutes are 3 hours, and a deadline in the past
    // keeps its minus sign.
    const Case cases[] = {
        {.deadline = 0, .shown = "no deadline"},
        {.deadline = NOW + 30 * 60, .shown = " 30 min"},
        {.deadline = NOW + 90 * 60, .shown = " 90 min"},
        {.deadline = NOW + 200 * 60, .shown = "  3 hours"},
        {.deadline = NOW + 48 * 3600, .shown = " 48 hours"},
        {.deadline = NOW + 5000 * 60, .shown = "  3 days"},
        {.deadline = NOW - 200 * 60, .shown = " -3 hours"},
    };
    for (const Case& c : cases) EXPECT_EQ(queue_deadline_text(c.deadline, NOW), c.shown) << c.deadline;
}

TEST_F(QueueViewer, OneLinePerWaitingEntrySortedByNode) {
    std::vector<QueueViewEntry> entries = build();
    ASSERT_EQ(entries.size(), 3u) << "the second record of id 0x10, the finished one and the empty one are not listed";
    EXPECT_EQ(entries[0].index.id(), 0x11u) << "2:5020/1 before 2:5020/2";
    EXPECT_EQ(entries[1].index.id(), 0x10u);
    EXPECT_EQ(entries[1].index.queued(), 2u) << "the first record of an id stays";
    EXPECT_EQ(entries[2].index.id(), 0x14u) << "destinations without a node last";
    // The destination fills a column of 59: "Alpha (2:5020/1)" has 16 characters, so 43 blanks
    // follow. One blank separates it from the deadline, which is itself padded to 9.
    EXPECT_EQ(queue_view_line(entries[0], NOW),
              std::string("Alpha (2:5020/1)") + std::string(59 - 16, ' ') + "   3 days  OS---");
    EXPECT_EQ(queue_view_line(entries[1], NOW),
              std::string("Beta (2:5020/2)") + std::string(59 - 15, ' ') + "   3 hours OS---");
    // "no deadline" is longer than its 9 columns and is not cut. The flags value 3 gives S and R.
    EXPECT_EQ(queue_view_line(entries[2], NOW),
              std::string("joe@example.org") + std::string(59 - 15, ' ') + " no deadline OSR--");
}

TEST_F(QueueViewer, TheChainReadsAsTyped) {
    // Checks the typed bytes themselves. The tests that rewrite this chain rely on it being read
    // this way.
    QueueRecord* chain = queue_chain_load((queue_dir + "10.rq").c_str());
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr);
    ASSERT_NE(chain->next->next, nullptr);
    EXPECT_EQ(chain->type(), QREC_SENT_FILE);
    EXPECT_STREQ(chain->send_name, "../x");
    EXPECT_EQ(chain->sent_size(), 5u);
    EXPECT_EQ(chain->file_id(), 0x11223344u);
    EXPECT_EQ(chain->sent_crc(), 0xAABBCCDDu);
    EXPECT_EQ(chain->next->type(), QREC_TEXT);
    EXPECT_STREQ(chain->next->text, "note");
    EXPECT_EQ(chain->next->next->type(), QREC_FILE_TO_SEND);
    EXPECT_STREQ(chain->next->next->path, "/tmp/y");
    EXPECT_EQ(chain->next->next->file_size(), 7u);
    queue_chain_free(chain);
}

TEST_F(QueueViewer, TakeOutLandsInTheInboundAndLeavesTheChain) {
    // Occupies the name that "../x" comes down to, so that the copy has to take another.
    put(inbound + "x", text("OLD"));
    QueueRecord* chain = queue_chain_load((queue_dir + "10.rq").c_str());
    std::vector<QueueRecord*> records;
    for (QueueRecord* r = chain; r; r = r->next) records.push_back(r);
    std::vector<QueueIndexRecord> all;
    ASSERT_EQ(queue_idx_read_all(&all), 1);
    QueueIndexRecord index = all[0];
    // Record 1, the text, is not a file and is not listed. It goes with the sent file before it,
    // which the expected bytes below show.
    std::vector<QueueViewFile> files = {{.record = 0, .take_out = true, .deleted = false},
                                        {.record = 2, .take_out = false, .deleted = false}};
    std::vector<std::string> failures;
    ASSERT_EQ(queue_view_rewrite(0x10, records, files, &index, inbound.c_str(), &failures), 1);
    EXPECT_TRUE(failures.empty());
    queue_chain_free(chain);
    EXPECT_EQ(bytes_of(inbound + "x"), text("OLD")) << "a file of that name stays as it was";
    int copies = 0;
    for (const auto& f : std::filesystem::directory_iterator(inbound)) {
        // The name the copy gets is not fixed here, just that there is exactly one beside "x".
        if (f.path().filename() == "x") continue;
        EXPECT_EQ(bytes_of(f.path()), hex("48454C4C4F")) << f.path();
        copies++;
    }
    EXPECT_EQ(copies, 1) << "the data under a free name, in the inbound and nowhere above it";
    // This is where "../x" would have landed if the directory part had been kept.
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    // The index record started with 2 files and 1 acknowledged. The sent file has CLOSED set, so
    // both counts drop by one.
    EXPECT_EQ(index.queued(), 1u);
    EXPECT_EQ(index.confirmed(), 0u) << "the taken-out file was counted as acknowledged";
    // The file to send alone, at offset 0, the last of its chain.
    std::vector<uint8_t> want = hex("00000000 00000000 B702 00000000 0000 0000 00000000 07000000 00000000"
                                    "00000000000000000000000000000000") +
                                text("/tmp/y");
    EXPECT_EQ(bytes_of(queue_dir + "10.rq"), want);
    EXPECT_FALSE(std::filesystem::exists(queue_dir + "10.tmp"));
}

TEST_F(QueueViewer, AFileWithoutStoredDataStaysQueued) {
    std::vector<uint8_t> chain = chain_10();
    // The data cut away: the sent file's record ends the file, and the rest of the chain with it.
    chain.resize(62);
    // These are the low bytes of the next offset, 0x43 before; with 0 the chain ends at this
    // record. The 62 bytes left are header and body, while the take-out needs 67, so it must fail.
    chain[0] = chain[1] = 0;
    put(queue_dir + "10.rq", chain);
    QueueRecord* loaded = queue_chain_load((queue_dir + "10.rq").c_str());
    ASSERT_NE(loaded, nullptr);
    std::vector<QueueRecord*> records = {loaded};
    std::vector<QueueIndexRecord> all;
    ASSERT_EQ(queue_idx_read_all(&all), 1);
    QueueIndexRecord index = all[0];
    std::vector<std::string> failures;
    queue_view_rewrite(0x10, records, {{.record = 0, .take_out = true, .deleted = false}}, &index, inbound.c_str(),
                       &failures);
    queue_chain_free(loaded);
    EXPECT_EQ(failures.size(), 1u);
    // A failed take-out leaves the count alone, since the file is still in the chain.
    EXPECT_EQ(index.queued(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(inbound));
    QueueRecord* again = queue_chain_load((queue_dir + "10.rq").c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->type(), QREC_SENT_FILE) << "still queued";
    queue_chain_free(again);
}

TEST_F(QueueViewer, ADeletedFileTakesTheRecordsAfterItAlong) {
    QueueRecord* chain = queue_chain_load((queue_dir + "10.rq").c_str());
    std::vector<QueueRecord*> records;
    for (QueueRecord* r = chain; r; r = r->next) records.push_back(r);
    std::vector<QueueIndexRecord> all;
    queue_idx_read_all(&all);
    QueueIndexRecord index = all[0];
    std::vector<std::string> failures;
    // Deleting the last record takes nothing else along. The text record stands before it and
    // belongs to the sent file, so it has to stay.
    ASSERT_EQ(queue_view_rewrite(0x10, records,
                                 {{.record = 0, .take_out = false, .deleted = false},
                                  {.record = 2, .take_out = false, .deleted = true}},
                                 &index, inbound.c_str(), &failures),
              1);
    queue_chain_free(chain);
    // The sent file and its data stay; the file to send goes.
    std::vector<uint8_t> want = chain_10();
    // 67 bytes for the sent file with its data and 19 for the text record. The text record is now
    // the last, so the expected bytes give it a next offset of 0.
    want.resize(67 + 19);
    want[0] = 0x43;
    EXPECT_EQ(bytes_of(queue_dir + "10.rq"), hex("43000000") +
                                                 std::vector<uint8_t>(want.begin() + 4, want.begin() + 67) +
                                                 hex("00000000 43000000 9200 00000000") + text("note"));
}

TEST_F(QueueViewer, TheEndCompactsAndRemovesOrphansOnly) {
    // The contents are no chains at all: the clean-up goes by the hexadecimal file name and the
    // ids in the index, and does not open the files.
    put(queue_dir + "12.rq", text("finished"));
    put(queue_dir + "99.rq", text("orphan"));
    put(queue_dir + "notes.rq", text("not ours"));
    queue_view_finish();
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "10.rq"));
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "11.rq"));
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "14.rq"));
    EXPECT_FALSE(std::filesystem::exists(queue_dir + "12.rq")) << "its record was finished";
    EXPECT_FALSE(std::filesystem::exists(queue_dir + "99.rq")) << "no record names it";
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "notes.rq")) << "not a queue id";
    std::vector<QueueIndexRecord> after;
    ASSERT_EQ(queue_idx_read_all(&after), 1);
    // The compaction closes the gaps, so the own offset of each record must be its position times
    // 28.
    for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].own_offset(), 28 * i);
}

TEST_F(QueueViewer, TheIndexStaysWhenItsTemporaryCannotBeWritten) {
    std::vector<uint8_t> before = bytes_of(queue_dir + "queue.idx");
    put(queue_dir + "12.rq", text("finished"));
    // A directory where the temporary would go: the write fails.
    std::filesystem::create_directories(queue_dir + "queueidx.tmp");
    // With the old index still in place, the second read finds id 0x12 again, so its .rq does not
    // count as an orphan.
    queue_view_finish();
    EXPECT_EQ(bytes_of(queue_dir + "queue.idx"), before);
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "12.rq")) << "the old index still names it";
}

TEST_F(QueueViewer, DeletingAnEntryFinishesItAndTheEndDropsIt) {
    capture_screens();
    // The first line (Alpha, id 0x11): Del, Yes; then Esc.
    keys({KEY_DELETE, KEY_ENTER, KEY_ESC});
    // The .rq goes as soon as the deletion is confirmed, while the index record is then just
    // marked finished. The compaction that follows the closing of the list drops it.
    queue_viewer();
    EXPECT_GE(shown("Alpha (2:5020/1)"), 1);
    EXPECT_GE(shown("Beta (2:5020/2)"), 1);
    EXPECT_FALSE(std::filesystem::exists(queue_dir + "11.rq"));
    std::vector<QueueIndexRecord> after;
    ASSERT_EQ(queue_idx_read_all(&after), 1);
    for (const QueueIndexRecord& r : after) EXPECT_NE(r.id(), 0x11u);
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "10.rq"));
}

TEST_F(QueueViewer, TheFormsOpenOnTheEntryAndItsFiles) {
    capture_screens();
    // Beta's line (the second), its form, its files, the first file's form; then out of each.
    keys({KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_ESC, KEY_ESC, KEY_ESC, KEY_ESC});
    // The four Esc keys lead back one level each: file form, file list, entry form, main list.
    queue_viewer();
    EXPECT_EQ(shown("does not fit"), 0);
    EXPECT_GE(shown("Receipts due"), 1);
    EXPECT_GE(shown("Files of the entry"), 1);
    EXPECT_GE(shown("Queued file"), 1);
    EXPECT_GE(shown("Entry 00000010: 2 files queued, 1 acknowledged"), 1);
    EXPECT_GE(shown("CRC-32 AABBCCDD, file id 11223344"), 1);
    // Looking through the forms leaves the changed mark unset, so edit_files does not rewrite the
    // chain.
    EXPECT_EQ(bytes_of(queue_dir + "10.rq"), chain_10()) << "nothing changed, nothing written";
}

// SIGKILL while the compaction's temporary is written and synced but not yet renamed: queue.idx is the
// old one, whole; the next viewer's end compacts it.
TEST_F(QueueViewer, AKillDuringTheCompactionLeavesTheOldIndex) {
    std::vector<uint8_t> before = bytes_of(queue_dir + "queue.idx");
    pid_t pid = fork();
    if (pid == 0) {
        // The hook is set in the child alone, so the parent's own call further down compacts
        // without being stopped.
        queue_set_test_hook([](QueueTestPoint p) {
            if (p == QUEUE_POINT_COMPACT_WRITTEN) kill(getpid(), SIGKILL);
        });
        queue_view_finish();
        // Reached if the hook did not fire. _exit keeps the child from going on with the test run,
        // and the parent then sees a normal exit and fails the check for the signal.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed at the point";
    EXPECT_EQ(bytes_of(queue_dir + "queue.idx"), before);
    // Orphans are deleted after the compaction, so a kill during it leaves the .rq files alone.
    EXPECT_TRUE(std::filesystem::exists(queue_dir + "10.rq"));
    queue_view_finish();
    std::vector<QueueIndexRecord> after;
    ASSERT_EQ(queue_idx_read_all(&after), 1);
    // There were six records before; at least the finished one must be gone now.
    EXPECT_LT(after.size(), before.size() / 28) << "compacted the next time";
    for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].own_offset(), 28 * i);
}

} // namespace
