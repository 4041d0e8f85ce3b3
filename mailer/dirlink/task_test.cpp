// The send task from a queue home into a link directory, through the queue's send driver.
#include "mailer/dirlink/task.h"

#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "mailer/queue/dupes.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/received.h"

#include <array>
#include <sys/time.h>

namespace {

// Runs the directory link's send and receive tasks against real files and checks what lies in the
// directories, the queue, the log and the window afterwards. The fixtures build on one another:
// this one makes a node with a send record and a link directory, DirLinkReceiving adds a poll
// record and an inbound, DirLinkWindows adds a console held in memory. Send and poll records name
// the same link directory, so a file sent by one call can be fetched back by the next. The other
// side is played by writing, ageing and removing files there directly.
struct DirLinkSending : QueueHome {
    FtnAddress delta{0, 2, 5020, 4, 0};
    std::string link;
    NodeRecord* node = nullptr;
    void SetUp() override {
        // The base set-up has to come first: the link directory and the history file are placed
        // under its home.
        QueueHome::SetUp();
        link = home + "/link/";
        std::filesystem::create_directories(link);
        g_config.set_send_history_file((home + "/send.his").c_str());
        g_nodes.nodes.push_back(queue_test_node("Delta", 4, NODE_KIND_DIRLINK, 0x1004));
        // Taken after the push, since growing the list may move its elements; a test that adds
        // another node has to fetch this pointer again.
        node = &g_nodes.nodes.back();
        // Marks the send page as loaded, so that the task works with the record set up here in
        // memory.
        node->pages[SUB_SEND].flags = PAGE_LOADED;
        // s is a local view whose setters write into the node's own record. The tests change
        // settings through such views and store nothing back.
        NodeDirLinkSend s = *node->send.dirlink_send();
        s.set_directory(link.c_str());
        s.set_honour_busy(1);
        // A pattern, so any .bsy file in the link directory counts as the other side's busy flag.
        s.set_busy_flag((link + "*.bsy").c_str());
        // A normal run picks entries by their mark, and a busy other side clears it, so tests that
        // send again set it again first.
        node->set_send_mark(true);
    }
    void TearDown() override {
        queue_merge_table_free();
        QueueHome::TearDown();
    }
    // Queues a new file with this content to delta. The entry from a first call is enough to send
    // files queued after it as well, as the first test shows.
    QueueEntry* queue(const std::string& name, const std::string& content) {
        std::string p = make_file(name);
        write_bytes(p, std::vector<uint8_t>(content.begin(), content.end()));
        return queue_files(&delta, p.c_str(), nullptr, QC_ADDRESS);
    }
    std::string text(const std::string& path) {
        std::vector<uint8_t> b = read_bytes(path);
        return std::string(b.begin(), b.end());
    }
    // Moves both the access and the modification time back from now, so a test can make a file or
    // flag old without waiting.
    static void age(const std::string& path, int seconds) {
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= seconds;
        tv[1] = tv[0];
        utimes(path.c_str(), tv);
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (auto& e : std::filesystem::directory_iterator(link))
            n.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(DirLinkSending, QueuedFilesArriveInTheLinkDirectory) {
    QueueEntry* e = queue("one.pkt", "first");
    queue("two.tic", "second!");
    ASSERT_TRUE(e);
    // 5 bytes of "first" and 7 of "second!" make 12: one call sends both queued files although it
    // is given just the first entry.
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false), 12u);
    EXPECT_EQ(names(), (std::vector<std::string>{"one.pkt", "two.tic"}));
    EXPECT_EQ(text(link + "one.pkt"), "first");
    EXPECT_EQ(text(link + "two.tic"), "second!");
    EXPECT_TRUE(exists(home + "/send.his")) << "the session goes into the history of sent sessions";
}

TEST_F(DirLinkSending, ANameStillThereKeepsTheFileQueued) {
    write_bytes(link + "one.pkt", {'o', 'l', 'd'});
    QueueEntry* e = queue("one.pkt", "new");
    // The name is taken in the link directory, so the send fails without counting a byte and the
    // entry stays in the queue. The second run below uses the same entry pointer and sends the 3
    // bytes of "new".
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false), 0u);
    EXPECT_EQ(text(link + "one.pkt"), "old") << "never overwritten";
    EXPECT_EQ(names(), std::vector<std::string>{"one.pkt"}) << "nothing half-written left";
    // The other side took its file: the next task sends ours.
    std::filesystem::remove(link + "one.pkt");
    node->set_send_mark(true);
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false), 3u);
    EXPECT_EQ(text(link + "one.pkt"), "new") << log_text();
}

TEST_F(DirLinkSending, BusyFlagsOfTheOtherSide) {
    QueueEntry* e = queue("one.pkt", "data");
    write_bytes(link + "their.bsy", {});
    age(link + "their.bsy", 3600);
    // One hour old against a limit of two: the flag still counts, so nothing is sent and the mark
    // is cleared. At three hours it is past the limit, gets removed, and the 4 bytes go out.
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{.stale_hours = 2}, false), 0u);
    EXPECT_FALSE(node->send_mark()) << "skipped for this cycle";
    EXPECT_EQ(names(), std::vector<std::string>{"their.bsy"});

    age(link + "their.bsy", 3 * 3600);
    node->set_send_mark(true);
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{.stale_hours = 2}, false), 4u);
    EXPECT_EQ(names(), std::vector<std::string>{"one.pkt"}) << "the stale flag removed, the file sent";
}

TEST(DirLinkOptionsFromConfig, TheTransferSettings) {
    uint8_t saved[GENERAL_CONFIG_SIZE];
    // g_config is shared by the whole test program, so its bytes are put back at the end. The
    // checks between are EXPECTs, which carry on after a failure, so the restoring line is still
    // reached.
    memcpy(saved, g_config.bytes, sizeof saved);
    g_config.set_stale_flag_hours(6);
    g_config.set_flag_wait_minutes(15);
    g_config.set_keep_fetched_sources(1);
    DirLinkOptions o = dirlink_options_from_config();
    EXPECT_EQ(o.stale_hours, 6u);
    EXPECT_EQ(o.wait_minutes, 15u);
    EXPECT_TRUE(o.keep_sources);
    g_config.set_keep_fetched_sources(0);
    EXPECT_FALSE(dirlink_options_from_config().keep_sources);
    memcpy(g_config.bytes, saved, sizeof saved);
}

// The receive task: the node's files come from its inbound directory into the local inbound.
struct DirLinkReceiving : DirLinkSending {
    std::string inbound;
    void SetUp() override {
        DirLinkSending::SetUp();
        inbound = home + "/in/";
        std::filesystem::create_directories(inbound);
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_poll_history_file((home + "/poll.his").c_str());
        // Sized for the node's kind and filled with zeros, so settings not made below, such as the
        // own flag and the wait, start at zero.
        node->poll.bytes.assign(node_poll_record_size(NODE_KIND_DIRLINK), 0);
        node->pages[SUB_POLL].flags = PAGE_LOADED;
        NodeDirLinkPoll p = *node->poll.dirlink_poll();
        // The same directory the send record names, which lets one test send a file and then poll
        // it back.
        p.set_directory(link.c_str());
        p.set_honour_busy(1);
        p.set_busy_flag((link + "*.bsy").c_str());
    }
};

TEST_F(DirLinkReceiving, FilesComeIntoTheInboundAndLeaveTheLink) {
    write_bytes(link + "a.pkt", {'a', 'b', 'c'});
    write_bytes(link + "b.tic", {'x'});
    // 3 bytes and 1 byte make 4. The second poll, with keep_sources, also returns what it copied
    // but leaves c.pkt in the link directory.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), 4u) << log_text();
    EXPECT_EQ(text(inbound + "a.pkt"), "abc");
    EXPECT_EQ(text(inbound + "b.tic"), "x");
    EXPECT_TRUE(names().empty()) << "the sources are taken";
    EXPECT_TRUE(exists(home + "/poll.his")) << "the session goes into the history of polled sessions";

    write_bytes(link + "c.pkt", {'c'});
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.keep_sources = true}), 1u);
    EXPECT_EQ(names(), std::vector<std::string>{"c.pkt"}) << "kept when asked";
}

// The own flag in the link directory is the task's, never a received file; while another poller
// holds it, this one takes nothing: one poller of a link at a time.
TEST_F(DirLinkReceiving, OwnFlagMakesOnePollerAtATimeAndIsNeverTaken) {
    NodeDirLinkPoll p = *node->poll.dirlink_poll();
    p.set_own_flag_on(1);
    // The name does not match the busy pattern *.bsy, so it is the own flag, not the check of the
    // other side, that stops the task below.
    p.set_own_flag((link + "poll.flg").c_str());
    write_bytes(link + "a.pkt", {'a'});
    DirLinkSide side;
    dirlink_side_from_poll(p, &side);
    OwnedFlag other;
    // Plays the other poller. The flag is taken with the same settings the task will read, so the
    // task's own attempt finds it held and returns 0 before it lists a file.
    ASSERT_EQ(dirlink_own_flag_take(side, DirLinkOptions{}, &other), 1);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.pkt", "poll.flg"})) << "nothing taken meanwhile";
    dirlink_own_flag_drop(&other);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), 1u) << log_text();
    EXPECT_EQ(text(inbound + "a.pkt"), "a");
    EXPECT_FALSE(exists(inbound + "poll.flg")) << "the own flag is no received file";
    EXPECT_TRUE(names().empty()) << "and it is gone with the task";
}

// A file written a moment ago is left for a later poll where no busy flag of the other side guards
// the link; where one does, its writer holds the flag and the file is taken at once.
TEST_F(DirLinkReceiving, YoungFilesWaitOnlyWhereNoBusyFlagGuards) {
    write_bytes(link + "a.pkt", {'a'});
    NodeDirLinkPoll p = *node->poll.dirlink_poll();
    p.set_honour_busy(0);
    // With honour_busy off, the ten seconds apply: a file written just now is left, and the same
    // file set back by eleven seconds is taken.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.settle_seconds = 10}), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"a.pkt"});
    age(link + "a.pkt", 11);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.settle_seconds = 10}), 1u);
    write_bytes(link + "b.pkt", {'b'});
    // The busy pattern from the set-up is still there, so turning honour_busy on again makes
    // dirlink_next_file use a settle time of 0, and the fresh b.pkt is taken at once.
    p.set_honour_busy(1);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.settle_seconds = 10}), 1u);
    EXPECT_EQ(text(inbound + "b.pkt"), "b");
}

TEST_F(DirLinkReceiving, AYoungBusyFlagStopsAStaleOneIsRemoved) {
    write_bytes(link + "a.pkt", {'a'});
    write_bytes(link + "their.bsy", {});
    age(link + "their.bsy", 3600);
    // One hour is under the limit of two, so both the file and the flag stay. At three hours the
    // flag is removed before the poll, which is why the directory ends up empty and not with the
    // flag left in it.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.stale_hours = 2}), 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.pkt", "their.bsy"}));
    age(link + "their.bsy", 3 * 3600);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{.stale_hours = 2}), 1u);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(text(inbound + "a.pkt"), "a");
}

// One duplicate rule for every transport: the list keys on the MD5 of the data alone, so a file
// that came from the node by binkp (whose sender announces only that MD5) is known when the link
// brings it again, and the other way round, though the link's sums start with the session password.
TEST_F(DirLinkReceiving, TheSameFileByBinkpAndByTheLinkIsADuplicate) {
    g_config.set_dupe_check(1);
    // Gives the node a session password, so that the link's md5 differs from the plain digest
    // below. The duplicate can then be recognised only through the digest of the data alone.
    node->passwords.texts[NODE_PASSWORD_SESSION] = "secret";
    node->pages[SUB_PASSWORD].flags = PAGE_LOADED;
    const std::string data = "the same bundle, twice";
    uint8_t plain[16];
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, data.data(), data.size());
    md5_final(plain, &md5);
    uint32_t crc = crc32_update(data.data(), data.size(), CRC32_START);
    // What the binkp dispatcher hands on for a received file.
    auto by_binkp = [&](const char* stored) {
        std::string path = inbound + stored;
        write_bytes(path, std::vector<uint8_t>(data.begin(), data.end()));
        TransferContext c;
        c.node = node;
        c.name = "same.zip";
        c.path = path;
        c.size = uint32_t(data.size());
        c.crc = crc;
        // Both digests get the same value here, as a binkp sender announces no other; on the link
        // the two differ.
        memcpy(c.md5, plain, 16);
        memcpy(c.content_md5, plain, 16);
        c.content_md5_known = true;
        return handle_received_file(&c, RECEIVED_UNPACK_AND_COUNT);
    };

    ASSERT_EQ(by_binkp("same.zip"), 1);
    // The same name and data now arrive over the link, after binkp has put them into the duplicate
    // list.
    write_bytes(link + "same.zip", std::vector<uint8_t>(data.begin(), data.end()));
    auto in_inbound = [&] {
        size_t n = 0;
        // Counts the regular files; is_regular_file gives a bool, which adds 0 or 1.
        for (auto& e : std::filesystem::directory_iterator(inbound))
            n += e.is_regular_file();
        return n;
    };
    // The full size comes back although the file is then dropped: dirlink_next_file counts the
    // bytes once they are copied, before the pass looks for duplicates.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), data.size()) << log_text();
    EXPECT_EQ(in_inbound(), 1u) << "the link's copy is dropped as a duplicate";
    EXPECT_NE(log_text().find("Duplicate same.zip"), std::string::npos);

    // Empties the duplicate list and the inbound, so the other direction starts from nothing: the
    // link brings the file first and binkp second.
    std::filesystem::remove(queue_file("dupe.q"));
    std::filesystem::remove(inbound + "same.zip");
    write_bytes(link + "same.zip", std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), data.size());
    EXPECT_EQ(in_inbound(), 1u);
    // binkp asks at M_FILE with what the sender announced, then the dispatcher asks again.
    EXPECT_EQ(dupe_check(crc, plain, "same.zip", node->node_id()), 1);
    // Stored under another name so that it can't overwrite the link's copy, while the announced
    // name stays same.zip. 0 means it was dropped, where 1 above meant accepted.
    EXPECT_EQ(by_binkp("same.zi1"), 0);
    EXPECT_FALSE(exists(inbound + "same.zi1"));
}

} // namespace

namespace {

// A node with a link key: what is sent lies enciphered in the link directory, and what is taken from
// there arrives plain, in either mode of the key, across many blocks of the sender.
TEST_F(DirLinkReceiving, EncipheredOnTheWayPlainOnArrival) {
    // Both cases carry bit 0x01, which the last part of the test leaves out to send in clear; 0x02
    // on top of it selects the other mode.
    struct Case {
        const char* name;
        uint8_t flags;
    };
    const Case cases[] = {
        {.name = "Blowfish", .flags = 0x01},
        {.name = "own scrambler", .flags = 0x03},
    };
    // 30013 is no multiple of 8 (5 bytes are left over), so the end of the file does not fill a
    // whole cipher block. The check that the sent size equals the plain size shows that the tail
    // is not padded.
    std::string plain(30013, 0);
    // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 36, since 256 * 131 adds nothing modulo 256 and 256 / 7 is 36. Blocks put in the wrong
    // place would therefore show.
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = char((i * 131 + i / 7) & 0xFF);
    std::string second = plain.substr(0, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(node_set_passwords(node, c.flags, "", "link key", "", ""), 1);
        node->set_send_mark(true);
        // The flags go into the name, giving data1.pkt and data3.pkt, so the second case does not
        // meet the inbound files of the first.
        std::string name = std::string("data") + char('0' + c.flags) + ".pkt";
        std::string next = std::string("next") + char('0' + c.flags) + ".pkt";
        QueueEntry* e = queue(name, plain);
        ASSERT_TRUE(e);
        queue(next, second);
        ASSERT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false), plain.size() + second.size()) << log_text();
        std::string sent = text(link + name);
        EXPECT_EQ(sent.size(), plain.size());
        EXPECT_NE(sent, plain) << "enciphered in the link directory";
        // Both files in one pass: the cipher starts afresh for each.
        EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), plain.size() + second.size()) << log_text();
        EXPECT_EQ(text(inbound + name), plain) << "deciphered on the way in";
        EXPECT_EQ(text(inbound + next), second);
        EXPECT_TRUE(names().empty());
    }
    // Without the encryption bit the key is not used: the file goes and comes as it is.
    ASSERT_EQ(node_set_passwords(node, 0x00, "", "link key", "", ""), 1);
    node->set_send_mark(true);
    QueueEntry* e = queue("clear.pkt", plain);
    ASSERT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false), plain.size());
    EXPECT_EQ(text(link + "clear.pkt"), plain);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), plain.size());
    EXPECT_EQ(text(inbound + "clear.pkt"), plain);
}

} // namespace

namespace {

// The tasks on a task line while the console screen is on: the window in the line's slot.
struct DirLinkWindows : DirLinkReceiving {
    // Keeps the task window between calls, as a task line would. It starts null, so the first task
    // makes the window.
    void* slot = nullptr;
    void SetUp() override {
        DirLinkReceiving::SetUp();
        // Default settings, so that no earlier test affects the layout the rows are checked
        // against. The backend has to be chosen before console_init starts it.
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
    }
    void TearDown() override {
        // Windows are closed while the console is still up, and the backend goes back to automatic
        // for the tests that follow.
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        DirLinkReceiving::TearDown();
    }
    // Null until a task has filled the slot, so row() may be called only after that.
    ConsoleWindow* window() { return static_cast<ConsoleWindow*>(slot); }
    // Row r of the window (1-based, frame included), from column 3 on.
    std::string row(int r) {
        std::string s;
        // A cell takes two bytes, of which the first is the character. c counts from 0 and stops
        // before the right frame, so a row has width - 3 characters: the 77 expected below belong
        // to a window 80 wide. Blanks at the end are cut.
        for (int c = 2; c < window()->width - 1; c++)
            s += char(window()->cells[2 * ((r - 1) * window()->width + c)]);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    static std::string label(uint32_t n, const std::string& value) {
        return std::string(main_message(n)) + " " + value;
    }
    // The key constants carry their code above the low byte, so it is shifted down and queued
    // after the KEY_EXTENDED marker.
    void push(uint32_t scan) { console_memory_push_key(KEY_EXTENDED, scan >> 8); }
    // Follows the below pointers from the top window down. The background window is counted too.
    static size_t stack_count() {
        size_t n = 0;
        for (ConsoleWindow* w = window_top(); w; w = w->below)
            n++;
        return n;
    }
};

TEST_F(DirLinkWindows, LabelsAndFillInsInTheirRows) {
    // title and directory are message numbers; receiving and sending use different texts for both
    // rows, while the own flag rows share theirs.
    struct Case {
        const char* name;
        bool receiving;
        bool own_flag;
        uint32_t title, directory;
    } cases[] = {
        {.name = "receive, no own flag",
         .receiving = true,
         .own_flag = false,
         .title = 108,
         .directory = 110},
        {.name = "send with an own flag",
         .receiving = false,
         .own_flag = true,
         .title = 109,
         .directory = 111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Placed outside the link directory, so the own flag is not among the files there.
        std::string own = home + "/mine.bsy";
        if (c.receiving) {
            NodeDirLinkPoll p = *node->poll.dirlink_poll();
            p.set_own_flag_on(c.own_flag);
            p.set_own_flag(own.c_str());
            write_bytes(link + "a.pkt", {'a'});
            EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}, &slot, 4), 1u);
        } else {
            NodeDirLinkSend s = *node->send.dirlink_send();
            s.set_own_flag_on(c.own_flag);
            s.set_own_flag(own.c_str());
            EXPECT_EQ(dirlink_send_entry(queue("b.pkt", "bb"), DirLinkOptions{}, false, &slot, 4), 2u);
        }
        ASSERT_TRUE(window()) << "the slot keeps the window";
        EXPECT_EQ(window()->top, 2);
        EXPECT_EQ(window()->height, 17);
        EXPECT_EQ(window()->hotkey, '5');
        EXPECT_EQ(window()->group, 1);
        EXPECT_EQ(row(2), label(c.title, "2:5020/4"));
        EXPECT_EQ(row(3), std::string(77, char(0xC4)));
        EXPECT_EQ(row(4), label(c.directory, link));
        EXPECT_EQ(row(5), label(112, c.own_flag ? "on" : "off"));
        // With the own flag off the path is not shown, even though the record holds one: just the
        // label is left in the row.
        EXPECT_EQ(row(6), c.own_flag ? label(113, own) : std::string(main_message(113)));
        EXPECT_EQ(row(7), std::string(77, char(0xC4)));
        // The slot has to be cleared along with the window, or the next task would take the closed
        // window for one it can use again.
        window_close(window());
        slot = nullptr;
    }
}

TEST_F(DirLinkWindows, AKeptWindowIsUsedAgain) {
    write_bytes(link + "a.pkt", {'a'});
    dirlink_receive_node(node, DirLinkOptions{}, &slot, 0);
    void* first = slot;
    write_bytes(link + "b.pkt", {'b'});
    // Something for the next task to clear: its row has to be empty once the second call has
    // returned.
    window_text_at(window(), 12, 3, "left by the last task", 0, 7);
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}, &slot, 0), 1u);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(row(12), "") << "a new task does not show what the last one left";
    EXPECT_EQ(stack_count(), 2u) << "the background and the one task window";
}

TEST_F(DirLinkWindows, ABusyOtherSideIsShownInRowEight) {
    write_bytes(link + "their.bsy", {});
    // Without wait_busy the check ends at once. The text in row 8 shows that the window is set up
    // before the check, and stays readable after the task has returned.
    EXPECT_EQ(dirlink_send_entry(queue("b.pkt", "bb"), DirLinkOptions{}, false, &slot, 0), 0u);
    EXPECT_EQ(row(8), main_message(117));
    EXPECT_FALSE(node->send_mark());
}

TEST_F(DirLinkWindows, AltTEndsTheWaitForTheBusyFlag) {
    for (bool receiving : {true, false}) {
        SCOPED_TRACE(receiving ? "receiving" : "sending");
        write_bytes(link + "their.bsy", {});
        write_bytes(link + "a.pkt", {'a'});
        if (receiving) {
            NodeDirLinkPoll p = *node->poll.dirlink_poll();
            p.set_wait_busy(1);
        } else {
            NodeDirLinkSend s = *node->send.dirlink_send();
            s.set_wait_busy(1);
        }
        // No time limit: only the key ends the wait.
        push(KEY_ALT_T);
        uint64_t moved = receiving
                             ? dirlink_receive_node(node, DirLinkOptions{}, &slot, 0)
                             : dirlink_send_entry(queue("b.pkt", "bb"), DirLinkOptions{}, false, &slot, 0);
        EXPECT_EQ(moved, 0u);
        char waiting[300];
        // Message 115 is a format that takes the path of the flag being waited for; a long path is
        // why the comparison is cut to 76 characters.
        snprintf(waiting, sizeof waiting, main_message(115), (link + "their.bsy").c_str());
        EXPECT_EQ(row(8), std::string(waiting).substr(0, 76)) << "cut to the window";
        EXPECT_TRUE(exists(link + "their.bsy"));
        EXPECT_TRUE(exists(link + "a.pkt")) << "nothing taken";
        EXPECT_FALSE(exists(inbound + "a.pkt"));
        EXPECT_NE(log_text().find(main_message(120)), std::string::npos);
        // Clears the link directory for the second round, which would otherwise begin with the
        // files of the first.
        std::filesystem::remove(link + "their.bsy");
        std::filesystem::remove(link + "a.pkt");
        window_close(window());
        slot = nullptr;
    }
}

TEST_F(DirLinkWindows, KeysDuringTheCopy) {
    write_bytes(link + "a.pkt", {'a'});
    write_bytes(link + "b.pkt", {'b'});
    // Alt+S: the file being copied is left where it is, the next one is taken.
    push(KEY_ALT_S);
    // Which of the two files comes first depends on the directory's order, so the test finds the
    // skipped one by looking at what is left. Either way one file of 1 byte arrives.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}, &slot, 0), 1u);
    EXPECT_EQ(names().size(), 1u) << "the skipped file stays in the link directory";
    std::string left = names()[0];
    EXPECT_FALSE(exists(inbound + left)) << "and nothing of it is in the inbound";
    EXPECT_TRUE(exists(inbound + (left == "a.pkt" ? "b.pkt" : "a.pkt")));

    // Alt+T: the copy stops and nothing further is taken.
    write_bytes(link + "c.pkt", {'c'});
    push(KEY_ALT_T);
    // The link directory now holds the skipped file and c.pkt. Stopping ends the pass at the first
    // copy, so the result is 0 whichever of them came first, and both stay.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}, &slot, 0), 0u);
    EXPECT_EQ(names().size(), 2u);
    EXPECT_FALSE(exists(inbound + left));
    EXPECT_FALSE(exists(inbound + "c.pkt"));
}

// With the progress display on, a file on its way has its progress line in rows 8-10.
TEST_F(DirLinkWindows, ProgressLinesOfBothDirections) {
    // A global switch, turned off again at the end so that later tests run without the display.
    progress_enable(1);
    write_bytes(link + "a.pkt", std::vector<uint8_t>(3000, 'a'));
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}, &slot, 0), 3000u);
    char title[200];
    snprintf(title, sizeof title, main_message(16), "a.pkt", 3000ul);
    // The title starts two characters into the row. In row 9 the bar takes 50 cells from the
    // eighth character on, all filled once 3000 of 3000 bytes are copied.
    EXPECT_EQ(row(8).substr(2), title);
    EXPECT_EQ(row(9).substr(7, 50), std::string(50, char(0xDB))) << "the bar is full at the end";

    // Uses the window the receive task left in the slot, so row 8 now has to show the title of the
    // send. Its format, message 443, takes message 442 as its first argument.
    EXPECT_EQ(dirlink_send_entry(queue("b.pkt", "bb"), DirLinkOptions{}, false, &slot, 0), 2u);
    snprintf(title, sizeof title, main_message(443), main_message(442), "b.pkt", 2ul);
    EXPECT_EQ(row(8).substr(2), title);
    progress_enable(0);
}

TEST_F(DirLinkWindows, AltTDuringASendKeepsTheFileQueued) {
    progress_enable(1);
    QueueEntry* e = queue("b.pkt", std::string(20000, 'b'));
    push(KEY_ALT_T);
    dirlink_send_entry(e, DirLinkOptions{}, false, &slot, 0);
    EXPECT_TRUE(names().empty()) << "nothing of it in the link directory";
    EXPECT_NE(log_text().find(main_message(146)), std::string::npos);
    progress_enable(0);
    // The second run returns 20000, the whole length: a stopped file is sent again from its start,
    // not from where it stopped.
    node->set_send_mark(true);
    EXPECT_EQ(dirlink_send_entry(e, DirLinkOptions{}, false, &slot, 0), 20000u) << "still queued";
    EXPECT_EQ(names(), std::vector<std::string>{"b.pkt"});
}

// The sums of a received file start with the node's session password, as the sender's do: the
// duplicate record holds the keyed digest, and the same data from a node without one is no duplicate.
// The link's sums start with the session password, but the duplicate list keys on the data alone:
// the same file again, once the password changed, is still known.
TEST_F(DirLinkReceiving, DuplicateListKeysOnTheDataWhateverThePassword) {
    g_config.set_dupe_check(1);
    const std::string data = "packet data";
    uint32_t crc = crc32_update(data.data(), data.size(), CRC32_START);
    // Digest of the password followed by the data. With an empty password it is the MD5 of the
    // data alone, the value the duplicate list uses.
    auto digest = [&](const std::string& password) {
        Md5Context m;
        md5_init(&m);
        md5_update(&m, password.data(), password.size());
        md5_update(&m, data.data(), data.size());
        std::array<uint8_t, 16> d;
        md5_final(d.data(), &m);
        return d;
    };
    ASSERT_EQ(node_set_passwords(node, 0x00, "", "", "sesame", ""), 1);
    write_bytes(link + "a.pkt", std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), data.size()) << log_text();
    // 1 means the list knows the file: it is found under the digest of the data alone, and not
    // under the one that starts with the password.
    EXPECT_EQ(dupe_check(crc, digest("").data(), "a.pkt", node->node_id()), 1);
    EXPECT_EQ(dupe_check(crc, digest("sesame").data(), "a.pkt", node->node_id()), 0);

    // Without the password the link's own sum for the same data changes. The inbound copy is
    // removed as well, so a file found there afterwards could only be the new one.
    ASSERT_EQ(node_set_passwords(node, 0x00, "", "", "", ""), 1);
    std::filesystem::remove(inbound + "a.pkt");
    write_bytes(link + "a.pkt", std::vector<uint8_t>(data.begin(), data.end()));
    // As in the binkp test, the bytes are counted when copied, so the full size comes back for a
    // file that is then dropped.
    EXPECT_EQ(dirlink_receive_node(node, DirLinkOptions{}), data.size());
    EXPECT_FALSE(exists(inbound + "a.pkt")) << "dropped as a duplicate";
    g_config.set_dupe_check(0);
}

} // namespace
