// A node of transport kind 3 against vsftpd: its generated scripts poll the node's directory and
// send its queued files, and the queue records end as sent.
#include "mailer/ftp/tasks.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/received.h"
#include "mailer/queue/send.h"
#include "tests/interop/ftp/ftp_peers.h"

#include "core/config/config.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/net/socket.h"

#include <csignal>
#include <filesystem>

namespace {

// Config, node table, queue and log are process-wide, so SetUp rebuilds them in a fresh directory
// and TearDown closes or frees what the next test must not inherit. One node serves both
// directions: its poll side and its send side each hold FTP settings, filled by configure.
struct FtpTaskPeer : ::testing::Test {
    TempDir dir;
    std::string home, work_dir, temp_dir;
    Vsftpd server;
    FtnAddress address{0, 2, 5020, 77, 0};
    NodeRecord* node = nullptr;
    void SetUp() override {
        home = dir.path;
        work_dir = home + "/work/";
        temp_dir = home + "/tmp/";
        for (const char* d : {"/queue", "/work", "/tmp", "/in", "/out"})
            std::filesystem::create_directories(home + d);
        // Cleared first, so that no setting of an earlier test survives; the setters below fill in
        // just what these tests use.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(home.c_str());
        g_config.set_queue_dir((home + "/queue/").c_str());
        g_config.set_temp_dir(temp_dir.c_str());
        g_config.set_work_dir(work_dir.c_str());
        g_config.set_inbound_dir((home + "/in/").c_str());
        address_set_tables({}, {}, {});
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        free_node_table();
        queue_set_hooks(nullptr);
        queue_set_test_hook(nullptr);
        queue_ids_reset();
        signal(SIGPIPE, SIG_IGN);
        net_set_timeouts(1000, 1000);
        // Room is reserved before the node is added, since node points into this vector and would
        // dangle if it had to grow.
        g_nodes.nodes.reserve(4);
        g_nodes.nodes.emplace_back();
        node = &g_nodes.nodes.back();
        FtnAddress a[1] = {address};
        node_set_identity(node, a, 1, "Ftp");
        node->set_kinds(NODE_KIND_FTP, NODE_KIND_FTP);
        node->set_node_id(0x1077);
        // Both sides get a full-size block of zeros, because configure writes its fields into it
        // through ftp().
        node->poll.bytes.assign(NodeFtpSettings::size, 0);
        node->send.bytes.assign(NodeFtpSettings::size, 0);
    }
    void TearDown() override {
        // On a failure the log is closed before it is read, and its first 4000 characters are
        // printed.
        if (HasFailure()) {
            log_close();
            printf("%s", read_text(home + "/main.log").substr(0, 4000).c_str());
        }
        // The flush goes first, while the log and the node table are still there.
        queue_flush();
        queue_merge_table_free();
        log_close();
        log_set_file(nullptr);
        free_node_table();
    }
    std::string make_file(const std::string& name, size_t size) {
        std::string p = home + "/" + name;
        write_text(p, std::string(size, 'x'));
        return p;
    }
    // Call it after server.start(), since host() contains the port chosen there. The flag
    // directory is incoming whichever directory the transfer uses, so a test plants or looks for
    // both flags in that one place.
    void configure(NodeTransportRecord& side, const char* remote_dir, uint8_t flags) {
        auto s = side.ftp();
        s->set_host(server.host().c_str());
        s->set_user("anonymous");
        s->set_remote_dir(remote_dir);
        s->set_ftp_flags(flags);
        // vsftpd without root rights does not chroot: directories are the real ones.
        s->set_flag_dir((server.root() + "/incoming").c_str());
        s->set_remote_flag("their.bsy");
        s->set_own_flag("our.bsy");
    }
    // The connection stays unset here because the task calls take it as an argument of their own.
    FtpScriptContext options() {
        FtpScriptContext o;
        o.work_dir = work_dir;
        o.temp_dir = temp_dir;
        return o;
    }
};

TEST_F(FtpTaskPeer, GeneratedScriptsPollAndSend) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    mkdir((server.root() + "/node").c_str(), 0755);
    write_text(server.root() + "/node/0000ffff.pkt", "packet");
    write_text(server.root() + "/node/mail.mo0", "bundle");
    configure(node->poll, (server.root() + "/node").c_str(), 0);
    configure(node->send, (server.root() + "/incoming").c_str(), 0x05); // remote busy flag checked, own flag made and removed
    g_config.set_poll_history_file((home + "/polled.his").c_str());
    g_config.set_send_history_file((home + "/sent.his").c_str());
    // Starts as null and goes by address into each task call, so a connection made by one is there
    // for the next. What is left at the end belongs to the test, which releases and deletes it.
    FtpConnection* conn = nullptr;
    ftp_receive_node(node, &conn, nullptr, options());
    EXPECT_EQ(read_text(home + "/in/0000ffff.pkt"), "packet");
    EXPECT_EQ(read_text(home + "/in/mail.mo0"), "bundle");
    // The poll is in the poll history: the node, and what came in.
    auto last_record = [](const std::string& path) {
        // Records have a fixed size and the newest stands last, so the tail of the file is taken.
        // A file shorter than one record leaves r as constructed.
        std::string data = read_text(path);
        HistoryRecord r;
        if (data.size() >= HISTORY_RECORD_SIZE)
            memcpy(r.bytes, data.data() + data.size() - HISTORY_RECORD_SIZE, HISTORY_RECORD_SIZE);
        return r;
    };
    HistoryRecord polled = last_record(home + "/polled.his");
    EXPECT_EQ(polled.marker(), 1);
    EXPECT_EQ(polled.net(), 5020);
    EXPECT_EQ(polled.node(), 77);
    EXPECT_EQ(std::string(polled.name(), polled.name_length()), "Ftp");
    // "packet" and "bundle" are six bytes each, 6 + 6 = 12.
    EXPECT_EQ(polled.received(), 12u) << "the two files' bytes";

    std::string file = make_file("out/report.txt", 3000);
    queue_files(&address, file.c_str(), nullptr, QC_ADDRESS);
    node->set_send_mark(true);
    QueueEntry* e = queue_entry_get(&address, 0); // the task's entry, as the task list hands it over
    EXPECT_EQ(ftp_send_entry(e, node, &conn, nullptr, options()), OUTCOME_ALL_SENT);
    EXPECT_TRUE(read_text(server.root() + "/incoming/report.txt") == std::string(3000, 'x'));
    // The flag bits ask for our own flag during the transfer; it has to be gone once the file is
    // sent.
    EXPECT_FALSE(exists(server.root() + "/incoming/our.bsy"));
    EXPECT_TRUE(e->flags & QE_DONE);
    HistoryRecord sent = last_record(home + "/sent.his");
    EXPECT_EQ(sent.node(), 77);
    EXPECT_EQ(sent.sent(), 3000u);

    // The remote side is busy: the script quits, nothing is sent and the files stay queued.
    write_text(server.root() + "/incoming/their.bsy", "t");
    std::string second = make_file("out/second.txt", 10);
    FtnAddress other = address;
    queue_files(&address, second.c_str(), nullptr, QC_ADDRESS);
    node->set_send_mark(true);
    e = queue_entry_get(&other, 0);
    EXPECT_EQ(ftp_send_entry(e, node, &conn, nullptr, options()), OUTCOME_ALL_FAILED);
    EXPECT_FALSE(exists(server.root() + "/incoming/second.txt"));
    EXPECT_TRUE(exists(second));
    if (conn) {
        ftp_conn_release(conn);
        delete conn;
    }
}

// Kept at namespace scope because the hook below captures nothing. It outlives a test, hence the
// clear at the start.
std::vector<std::string> reports;

// A node that tracks receipts: the send puts a manifest ahead of the file; a poll of the same
// directory reads it, checks the file against it and answers with a receipt report, which applied
// at the sender confirms its copy of the sent file.
TEST_F(FtpTaskPeer, ASendPutsItsManifestAndThePollAnswersWithAReceipt) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    reports.clear();
    QueueHooks hooks{};
    hooks.manifest_write = manifest_write;
    // Only notes the path and returns 1; the test then reads the report from that path and applies
    // it itself.
    hooks.receipts.queue_report = [](const char* path, NodeRecord*, QueueEntry*, uint32_t) {
        reports.push_back(path);
        return 1;
    };
    queue_set_hooks(&hooks);
    node->set_tracks_receipts(1);
    node->set_receipt_mode(1);
    std::string incoming = server.root() + "/incoming";
    // Both sides use the same remote directory, so the poll finds what the send has just put
    // there. Flags of 0 leave out the busy files of the test above.
    configure(node->send, incoming.c_str(), 0);
    configure(node->poll, incoming.c_str(), 0);
    std::string file = make_file("out/receipted.zip", 5000);
    queue_files(&address, file.c_str(), nullptr, QC_ADDRESS);
    node->set_send_mark(true);
    QueueEntry* e = queue_entry_get(&address, 0);
    // The id ties manifest and receipt together. For 0x1a2b the manifest is 1a2b.mft, lower case
    // without padding, while the receipt carries id=00001A2B, upper case and eight digits wide.
    uint32_t id = e->id;
    FtpConnection* conn = nullptr;
    EXPECT_EQ(ftp_send_entry(e, node, &conn, nullptr, options()), OUTCOME_ALL_SENT);
    char name[32];
    snprintf(name, sizeof name, "%lx.mft", static_cast<unsigned long>(id));
    std::string mft = read_text(incoming + "/" + name);
    EXPECT_EQ(mft.substr(0, 9), "Manifest\n") << mft;
    EXPECT_NE(mft.find("name=receipted.zip\n"), std::string::npos) << mft;
    EXPECT_FALSE(exists(temp_dir + name)) << "the local manifest is deleted once it went";

    g_config.set_inbound_dir((home + "/in/").c_str());
    ftp_receive_node(node, &conn, nullptr, options());
    EXPECT_EQ(read_text(home + "/in/receipted.zip"), std::string(5000, 'x'));
    EXPECT_FALSE(exists(home + "/in/" + name)) << "the manifest was read, not kept";
    // Has to stop the test on an empty list, since reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u);
    std::string report = read_text(reports[0]);
    EXPECT_EQ(report.substr(0, 13), "Qorv receipt\n") << report;
    char id_text[16];
    snprintf(id_text, sizeof id_text, "id=%08lX", static_cast<unsigned long>(id));
    EXPECT_NE(report.find(id_text), std::string::npos) << report;
    EXPECT_NE(report.find(" Ack\n"), std::string::npos) << report;
    // Back at the sender: the copy of the file is confirmed.
    EXPECT_EQ(receipt_report_read(reports[0].c_str(), node), 1);
    log_close();
    EXPECT_NE(read_text(home + "/main.log").find("(+)"), std::string::npos);
    queue_set_hooks(nullptr);
    if (conn) {
        ftp_conn_release(conn);
        delete conn;
    }
}

} // namespace
