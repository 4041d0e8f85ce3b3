/*
 * Checks the "nodes.tav" code from both ends: nodes are built in memory, turned into a file image,
 * and then either compared byte by byte, parsed back, or damaged on purpose to see the parser
 * refuse them. The image tests need no files, but they share the global g_config, whose stamp and
 * node count must be set to match the image before a parse. The tests on the NodesHome fixture
 * work on real files in a temporary home and go through g_nodes, so there a change is marked,
 * saved with save_nodes and then looked up in the file or after a reload. One further test covers
 * the temporary e-mail node, which is filled from the general configuration alone.
 */
#include "core/config/config_internal.h"
#include "core/config/config_test_util.h"
#include "core/config/nodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

// Builds a node with two addresses that differ only in the point, and with zeroed poll and
// patterned send records sized by kind. A kind whose record size is 0 gets no record and its page
// stays unmarked.
NodeRecord make_node(const char* name, uint16_t node_number, unsigned poll_kind, unsigned send_kind) {
    NodeRecord n;
    FtnAddress a[2] = {{0, 2, 5020, node_number, 0}, {0, 2, 5020, node_number, 1}};
    node_set_identity(&n, a, 2, name);
    n.set_kinds(poll_kind, send_kind);
    n.set_partial_retry_hours(12);
    n.set_node_id(0x01020304u + node_number);
    if (size_t s = node_poll_record_size(poll_kind)) {
        n.poll.bytes.assign(s, 0);
        // Besides the change bit this sets PAGE_LOADED, which the image writer relies on to know
        // that the sub-record is in memory. It also raises g_nodes.changed, although the node is
        // not in the table.
        n.mark_changed(SUB_POLL);
    }
    if (size_t s = node_send_record_size(send_kind)) {
        n.send.bytes.assign(s, 0);
        // The fill depends on position and node number, so a record shifted by a byte or taken
        // from the other node shows up in a comparison. Byte 1 of node 1, for instance, is 1 * 7 +
        // 1 = 8.
        for (size_t i = 0; i < s; i++)
            n.send.bytes[i] = uint8_t(i * 7 + node_number);
        n.mark_changed(SUB_SEND);
    }
    return n;
}

// Two nodes: a binkp node with passwords, statistics, second string and packing record, and an
// e-mail/FTP node with rules and script lines.
std::vector<NodeRecord> two_nodes() {
    std::vector<NodeRecord> v;
    NodeRecord a = make_node("Alpha", 1, NODE_KIND_BINKP, NODE_KIND_BINKP);
    EXPECT_EQ(node_set_passwords(&a, 0x03, "pkt", "key", "sess", "fix"), 1);
    for (int i = 0; i < 32; i++)
        a.stats.bytes[i] = uint8_t(0xA0 + i);
    a.mark_changed(SUB_STATS);
    a.second = "/send/dir/";
    a.mark_changed(SUB_STRING);
    // The record exists on file only while this slot bit is set, so the bit goes with the bytes
    // filled in below.
    a.set_has_packing(true);
    for (int i = 0; i < 88; i++)
        a.packing.bytes[i] = uint8_t(i);
    a.mark_changed(SUB_PACKING);
    v.push_back(a);
    NodeRecord b = make_node("Beta", 2, NODE_KIND_MAIL, NODE_KIND_FTP);
    b.poll.rules.push_back(make_match_rule(0x03, "X-Mailer", "tav*"));
    b.poll.rules.push_back(make_match_rule(0x00, "*@example.org"));
    // The view holds a pointer into b.send.bytes, so the setters below change the record itself.
    // It must not outlive a resize of that vector.
    NodeFtpSettings ftp = *b.send.ftp();
    // The 30-byte field still holds the fill pattern; clearing it leaves zeros behind the 10
    // characters copied in next.
    memset(ftp.password(), 0, ftp.password_size);
    memcpy(ftp.password(), "ftp-secret", 10);
    // The flag byte is cleared first because custom_script is bit 3 of that same byte; the other
    // order would wipe the bit again.
    ftp.set_ftp_flags(0);
    ftp.set_custom_script(1);
    // The count shares byte 143 with the first character of remote_dir; it is read as a count only
    // while custom_script is set. Two lines make 2 * 160 = 320 script bytes after the record.
    ftp.set_script_count(2);
    b.send.script.assign(2 * NODE_SCRIPT_LINE, 's');
    v.push_back(b);
    return v;
}

// Gives g_config the stamp and node count that the parser compares with the header of the image. A
// parse may overwrite the count, so tests set both again before the next one.
void set_stamp(uint32_t stamp, unsigned count) {
    g_config.set_save_stamp(stamp);
    g_config.set_node_count(count);
}

// Pins the file format to literal offsets, so that a change which reader and writer share, and
// which a round trip would therefore miss, still fails here.
TEST(NodesImage, GoldenLayoutOfTwoNodes) {
    std::vector<NodeRecord> nodes = two_nodes();
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 0x55667788, &img), 1);
    const uint8_t* b = img.data();
    EXPECT_EQ(cfg_get16(b), 0x021A);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(cfg_get16(b + 3), 2);
    EXPECT_EQ(cfg_get32(b + 5), 0x55667788u);
    // Node 1: slot at 9, offsets at 65, two addresses at 89, "Alpha\0" at 109, the second string at 115.
    EXPECT_EQ(cfg_get32(b + 9), 9u) << "own offset";
    // The poll kind sits in bits 3 to 5 and the send kind in bits 0 to 2, so binkp both ways gives
    // 4 << 3 | 4 = 0x24.
    EXPECT_EQ(b[9 + 4], NODE_KIND_BINKP << 3 | NODE_KIND_BINKP);
    EXPECT_EQ(b[9 + 22], 2);
    EXPECT_EQ(cfg_get32(b + 9 + 23), 0x01020305u);
    EXPECT_EQ(b[9 + 7] & 0x10, 0x10) << "has a packing record";
    for (int i : {14, 18, 27, 31, 36, 40, 44})
        EXPECT_EQ(cfg_get32(b + 9 + i), 0u) << "pointer slot " << i;
    EXPECT_EQ(cfg_get16(b + 89 + 2), 2);    // zone
    EXPECT_EQ(cfg_get16(b + 89 + 4), 5020); // net
    EXPECT_EQ(cfg_get16(b + 99 + 8), 1);    // second address point
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 109), "Alpha");
    uint32_t off[6];
    // The offset list is indexed by NodeSub, which is not the order of the data: on file come
    // string, passwords, statistics, poll, send and packing, as the running position below follows
    // them.
    for (int i = 0; i < 6; i++)
        off[i] = cfg_get32(b + 65 + 4 * i);
    EXPECT_EQ(off[SUB_STRING], 115u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 115), "/send/dir/");
    // The string starts at 115 and takes 10 characters and a zero byte, which leads to 126.
    size_t at = 126;
    EXPECT_EQ(off[SUB_PASSWORD], at);
    EXPECT_EQ(b[at], 0x03);
    // The length byte counts the four texts with a 0x01 after each one, 17 here; it does not count
    // itself or the flags byte before it.
    EXPECT_EQ(b[at + 1], 3 + 1 + 3 + 1 + 4 + 1 + 3 + 1);
    std::vector<uint8_t> secret(b + at + 2, b + at + 2 + 17);
    // Descrambling needs the same name and first address as the writer had, since the key is made
    // from them.
    scramble_node_secret(secret.data(), &nodes[0], 0, secret.size());
    // The literal is split before "fix" because f is a hex digit and would otherwise be taken into
    // the \x01 escape.
    EXPECT_EQ(std::string(secret.begin(), secret.end()), "pkt\x01key\x01sess\x01"
                                                         "fix\x01");
    EXPECT_NE(memcmp(b + at + 2, "pkt", 3), 0) << "scrambled on file";
    at += 2 + 17;
    EXPECT_EQ(off[SUB_STATS], at);
    EXPECT_EQ(b[at], 0xA0);
    at += 32;
    EXPECT_EQ(off[SUB_POLL], at);
    at += 115;
    EXPECT_EQ(off[SUB_SEND], at);
    EXPECT_EQ(b[at + 1], 1 * 7 + 1);
    at += 115;
    EXPECT_EQ(off[SUB_PACKING], at);
    EXPECT_EQ(b[at + 87], 87);
    at += 88;
    // Node 2 follows directly.
    EXPECT_EQ(cfg_get32(b + at), at);
    uint32_t off2[6];
    for (int i = 0; i < 6; i++)
        off2[i] = cfg_get32(b + at + 56 + 4 * i);
    // Node 2 was given no string, passwords or statistics, and an absent sub-record has offset 0
    // and takes no room on file.
    EXPECT_EQ(off2[SUB_STRING], 0u);
    EXPECT_EQ(off2[SUB_PASSWORD], 0u);
    EXPECT_EQ(off2[SUB_STATS], 0u);
    // Slot, offset list, two 10-byte addresses and "Beta" with its zero byte come first: 495 + 105
    // = 600.
    size_t poll = at + 56 + 24 + 20 + 5;
    EXPECT_EQ(off2[SUB_POLL], poll);
    EXPECT_EQ(b[poll], 2) << "rule count of the e-mail poll record";
    EXPECT_EQ(b[poll + 10], 0x03) << "first rule follows the 10-byte record";
    // Each rule takes 51 bytes on file, so the send record starts at 600 + 10 + 102 = 712.
    size_t send = poll + 10 + 2 * 51;
    EXPECT_EQ(off2[SUB_SEND], send);
    EXPECT_NE(memcmp(b + send + 100, "ftp-secret", 10), 0) << "FTP password scrambled";
    EXPECT_EQ(b[send + 463], 's') << "script lines follow the record";
    EXPECT_EQ(img.size(), send + 463 + 320);
}

TEST(NodesImage, WriteThenReadGivesEveryFieldBack) {
    std::vector<NodeRecord> nodes = two_nodes();
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 42, &img), 1);
    set_stamp(42, 2);
    NodeTable t;
    // Stamp and count agree with the image, so the count question does not come up and stdin is
    // not read.
    ASSERT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 0);
    ASSERT_EQ(t.nodes.size(), 2u);
    const NodeRecord &a = t.nodes[0], &b = t.nodes[1];
    // Covers bytes 4 to 10, the kinds, flags and hours. The own offset before them and the busy
    // count and pointer slots after them are left out of the comparison.
    EXPECT_EQ(memcmp(a.bytes + 4, nodes[0].bytes + 4, 7), 0);
    EXPECT_EQ(a.node_id(), nodes[0].node_id());
    EXPECT_EQ(a.name, "Alpha");
    EXPECT_EQ(a.second, "/send/dir/");
    ASSERT_EQ(a.addresses.size(), 2u);
    EXPECT_EQ(a.addresses[1].point, 1);
    EXPECT_EQ(a.passwords.flags, 0x03);
    EXPECT_EQ(a.passwords.texts[NODE_PASSWORD_PACKET], "pkt");
    EXPECT_EQ(a.passwords.texts[NODE_PASSWORD_SESSION_KEY], "key");
    EXPECT_EQ(a.passwords.texts[NODE_PASSWORD_SESSION], "sess");
    EXPECT_EQ(a.passwords.texts[NODE_PASSWORD_TAVFIX], "fix");
    EXPECT_EQ(memcmp(a.stats.bytes, nodes[0].stats.bytes, 32), 0);
    EXPECT_EQ(a.send.bytes, nodes[0].send.bytes);
    EXPECT_FALSE(a.loaded(SUB_PACKING)) << "the packing record is paged on demand";
    EXPECT_EQ(b.poll.rules.size(), 2u);
    EXPECT_STREQ(b.poll.rules[0].pattern(), "tav*");
    // "X-Mailer" has 8 characters and a terminator, so the pattern behind it starts at 9.
    EXPECT_EQ(b.poll.rules[0].pattern_offset(), 9);
    EXPECT_EQ(b.send.bytes, nodes[1].send.bytes) << "FTP password plain again in memory";
    EXPECT_EQ(b.send.script, nodes[1].send.script);
    EXPECT_EQ(g_config.node_count(), 2u);
}

TEST(NodesImage, NoMoreAddressesWrittenThanTheSlotCounts) {
    std::vector<NodeRecord> nodes = {make_node("Many", 1, 0, 0), make_node("Next", 2, 0, 0)};
    // Fills the vector past node_set_identity. The slot counts addresses in one byte, where 256
    // would wrap to 0; the writer has to limit the count and the addresses alike, or the reader
    // would look for the name among the addresses.
    nodes[0].addresses.assign(256, FtnAddress{0, 2, 5020, 1, 0});
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 11, &img), 1);
    set_stamp(11, 2);
    NodeTable t;
    ASSERT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 0);
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(t.nodes[0].addresses.size(), 255u);
    EXPECT_EQ(t.nodes[0].name, "Many");
    EXPECT_EQ(t.nodes[1].name, "Next");
}

TEST(NodesImage, PasswordsThatCannotBeStoredAreRefused) {
    NodeRecord n;
    // A 0x01 inside a text could not be told from the separator that ends it. The literal is split
    // because b is a hex digit and would join the escape.
    EXPECT_EQ(node_set_passwords(&n, 0,
                                 "a\x01"
                                 "b",
                                 "", "", ""),
              0);
    std::string long_text(200, 'x');
    // One byte too long: 200 + 52 characters and four separators make 256, while the length byte
    // ends at 255.
    EXPECT_EQ(node_set_passwords(&n, 0, long_text.c_str(),
                                 "1234567890123456789012345678901234567890123456789012", "", ""),
              0);
    // The same long text fits with a shorter key: 200 + 2 + 4 = 206.
    EXPECT_EQ(node_set_passwords(&n, 0, long_text.c_str(), "ok", "", ""), 1);
}

TEST(NodesImage, ChainWithDeadRecordsLoadsEveryLaterNode) {
    std::vector<NodeRecord> nodes = {make_node("One", 1, 0, NODE_KIND_BINKP), make_node("Two", 2, 0, 0),
                                     make_node("Three", 3, NODE_KIND_DIRLINK, 0), make_node("Four", 4, 0, 0)};
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 7, &img), 1);
    uint32_t slot2 = nodes[1].own_offset(), slot3 = nodes[2].own_offset(), slot4 = nodes[3].own_offset();
    // Node Two moved to the end (its old slot forwards), node Three deleted (a stub that continues).
    NodeRecord moved = make_node("Two moved", 2, 0, 0);
    // Taken before the append, because the new slot starts where the image ended and the
    // forwarding slot has to name that place.
    uint32_t end = uint32_t(img.size());
    ASSERT_EQ(nodes_image_append(&img, &moved), 1);
    // The reader takes the node at end and then goes on at slot3, so the moved node keeps its
    // place in the list. A move leaves the header count at 4.
    nodes_image_relink(&img, slot2, 0, end, slot3);
    // A jump of 0 stands for no node, so reading goes straight on to slot4, and the count drops to
    // 3.
    nodes_image_relink(&img, slot3, -1, 0, slot4);
    set_stamp(7, 3);
    NodeTable t;
    ASSERT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 0);
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.nodes[0].name, "One");
    EXPECT_EQ(t.nodes[1].name, "Two moved");
    EXPECT_EQ(t.nodes[2].name, "Four");
    // A stub {0, 0, 0} ends the list.
    std::vector<uint8_t> cut = img;
    // Own offset 0 makes the slot a stub; with no node to jump to and no slot to go on at, the
    // list ends here. The header still says 3, yet the load succeeds and g_config takes the 2
    // nodes found.
    cfg_put32(cut.data() + slot4, 0);
    cfg_put32(cut.data() + slot4 + 4, 0);
    cfg_put32(cut.data() + slot4 + 8, 0);
    set_stamp(7, 3);
    ASSERT_EQ(parse_node_table(cut.data(), cut.size(), &t, stdin), 0);
    EXPECT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(g_config.node_count(), 2u);
}

TEST(NodesImage, SlotElsewhereThanItsOwnOffsetIsRefused) {
    // A node with no transport and no packing record whose statistics block was appended at the end:
    // the next slot is not where the reader's position says. Refused, not read as garbage.
    std::vector<NodeRecord> nodes = {make_node("One", 1, 0, 0), make_node("Two", 2, 0, 0)};
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 9, &img), 1);
    uint32_t stats = uint32_t(img.size());
    img.insert(img.end(), 32, 0x11);
    // The offset list follows the 56-byte slot, so the statistics entry of node One lies at 9 + 56
    // + 4 * SUB_STATS.
    cfg_put32(img.data() + 9 + 56 + 4 * SUB_STATS, stats);
    set_stamp(9, 2);
    load_messages();
    NodeTable t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 255);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read nodes.tav"), std::string::npos);
    // An offset past the end of the file is refused the same way.
    img.resize(stats);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 255);
    testing::internal::GetCapturedStderr();
}

TEST(NodesImage, CountQuestionWithoutTerminalTakesTheFileCount) {
    std::vector<NodeRecord> nodes = {make_node("One", 1, 0, 0), make_node("Two", 2, 0, 0)};
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 5, &img), 1);
    // The main configuration claims 7 nodes and the file 2, which is what raises the question.
    set_stamp(5, 7);
    FILE* in = tmpfile(); // not a terminal, and at its end
    NodeTable t;
    ASSERT_EQ(parse_node_table(img.data(), img.size(), &t, in), 0);
    fclose(in);
    EXPECT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(g_config.node_count(), 2u);
}

// Gives each test a home directory with the two nodes saved and loaded again, so that g_nodes has
// file offsets, locks and a known file identity, which nodes built in memory lack.
class NodesHome : public testing::Test {
  protected:
    TestHome test_home;
    // Initialised from test_home, so it has to stay declared after it.
    std::string home = test_home.path;
    void SetUp() override {
        config_set_home(home.c_str());
        g_nodes.nodes = two_nodes();
        ASSERT_EQ(save_general_config(), 1);
        // Drops the nodes built in memory, so what the tests see next comes from the file.
        free_node_table();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        ASSERT_EQ(g_nodes.nodes.size(), 2u);
    }
    void TearDown() override { free_general_config(); }
};

TEST_F(NodesHome, ChangedRecordsAreWrittenBackAndReloadTheSame) {
    NodeRecord& b = g_nodes.nodes[1];
    // Node Beta has no password block on file, so there is no place to write one into and
    // save_nodes must rewrite the whole file.
    ASSERT_EQ(node_set_passwords(&b, 0, "newpkt", "", "session", ""), 1); // new password block
    for (int i = 0; i < 32; i++)
        b.stats.bytes[i] = uint8_t(i); // statistics block without an offset
    b.mark_changed(SUB_STATS);
    g_nodes.nodes[0].set_remote_flags(0x05);
    g_nodes.nodes[0].mark_slot_changed();
    g_nodes.changed = 1;
    std::vector<uint8_t> before = read_bytes(home + "/nodes.tav");
    save_nodes();
    std::vector<uint8_t> after = read_bytes(home + "/nodes.tav");
    EXPECT_NE(before, after);
    struct stat st;
    ASSERT_EQ(stat((home + "/nodes.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((home + "/nodes.tmp").c_str(), &st), 0) << "no temporary file left";
    // A copy, because free_general_config empties the table. It is taken after the save so that it
    // holds the offsets of the rewritten file.
    std::vector<NodeRecord> saved = g_nodes.nodes;
    free_general_config();
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    ASSERT_EQ(g_nodes.nodes.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const NodeRecord &x = g_nodes.nodes[i], &y = saved[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(memcmp(x.bytes, y.bytes, 11), 0) << i;
        EXPECT_EQ(x.own_offset(), y.own_offset()) << "offsets in memory follow the rewritten file";
        EXPECT_EQ(memcmp(x.stats.bytes, y.stats.bytes, 32), 0);
        for (int k = 0; k < NODE_PASSWORD_TEXTS; k++)
            EXPECT_EQ(x.passwords.texts[k], y.passwords.texts[k]);
        EXPECT_EQ(x.poll.rules.size(), y.poll.rules.size());
        EXPECT_EQ(x.send.bytes, y.send.bytes);
    }
    EXPECT_EQ(g_nodes.nodes[0].remote_flags(), 0x05);
    EXPECT_EQ(g_nodes.nodes[1].passwords.texts[NODE_PASSWORD_SESSION], "session");
    // This test did not page the packing record in before the save, so the rewrite had to fetch it
    // from the old file itself.
    ASSERT_EQ(page_node_record88(0, 1), 1);
    EXPECT_EQ(g_nodes.nodes[0].packing.bytes[87], 87) << "the packing record survived the rewrite";
}

TEST_F(NodesHome, InPlaceWriteOfStatisticsAndPackingRecord) {
    NodeRecord& a = g_nodes.nodes[0];
    a.stats.bytes[0] = 0x5A;
    a.mark_changed(SUB_STATS);
    g_nodes.changed = 1;
    size_t size = read_bytes(home + "/nodes.tav").size();
    save_nodes();
    std::vector<uint8_t> after = read_bytes(home + "/nodes.tav");
    EXPECT_EQ(after.size(), size) << "same-size records are written in place";
    EXPECT_EQ(after[a.pages[SUB_STATS].offset], 0x5A);
    ASSERT_EQ(page_node_record88(0, 1), 1);
    a.packing.bytes[3] = 0xEE;
    a.mark_changed(SUB_PACKING);
    // Mode 0 writes the changed record at its offset and releases it, without a call of
    // save_nodes.
    ASSERT_EQ(page_node_record88(0, 0), 1);
    EXPECT_FALSE(a.loaded(SUB_PACKING));
    EXPECT_EQ(read_bytes(home + "/nodes.tav")[a.pages[SUB_PACKING].offset + 3], 0xEE);
}

TEST_F(NodesHome, PagingFromTwoThreadsAtOnce) {
    // Both threads page records through the one shared handle; the nodes-file lock keeps each
    // read's seek and transfer together.
    NodeRecord& a = g_nodes.nodes[0];
    NodeRecord& b = g_nodes.nodes[1];
    uint8_t expect_packing[88], expect_stats[32];
    ASSERT_EQ(page_node_record88(0, 1), 1);
    memcpy(expect_packing, a.packing.bytes, 88);
    memcpy(expect_stats, a.stats.bytes, 32);
    std::atomic<int> bad{0};
    std::thread t1([&] {
        for (int i = 0; i < 300; i++) {
            // Clearing the flags makes the next call read the file again; with PAGE_LOADED still
            // set there would be no need to touch the shared handle.
            a.pages[SUB_PACKING].flags = 0;
            if (page_node_record88(0, 1) != 1 || memcmp(a.packing.bytes, expect_packing, 88) != 0) bad++;
        }
    });
    std::thread t2([&] {
        for (int i = 0; i < 300; i++) {
            // load_node_send_record expects its caller to hold the node's lock; it takes the file
            // lock itself. The guard ends with each pass.
            std::lock_guard<CriticalSection> node(*b.lock);
            b.pages[SUB_SEND].flags = 0;
            std::vector<uint8_t> before = b.send.bytes;
            // This is the FTP record, so a reload also has to descramble the password and bring
            // back the same plain bytes.
            if (load_node_send_record(&b) != 1 || b.send.bytes != before) bad++;
        }
    });
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(memcmp(a.stats.bytes, expect_stats, 32), 0);
}

// Checks how the general settings end up in the records of the default e-mail node.
TEST(TemporaryNodes, DefaultEmailNode) {
    static GeneralConfig& cfg = g_config;
    general_config_defaults(&cfg);
    // More accounts than the 32 bits of the mask, so the loop over them has to stop at the mask's
    // width.
    cfg.accounts.resize(40);
    cfg.accounts[3].set_policy(0x01);
    cfg.set_group_mask(0x80000001);
    cfg.set_mail_part_size(60000);
    cfg.set_default_encoding(1);
    cfg.set_partial_retry_hours(6);
    cfg.set_default_node_receipts(1);
    NodeRecord n;
    init_default_node(&n);
    EXPECT_EQ(n.poll_kind(), NODE_KIND_MAIL);
    EXPECT_EQ(n.send_kind(), NODE_KIND_MAIL);
    // The group mask 0x80000001 plus bit 3 for account 3, whose policy is set, gives 0x80000009.
    EXPECT_EQ(cfg_get32(n.poll.bytes.data() + 6), 0x80000009u) << "accounts past 32 are never shifted in";
    EXPECT_EQ(n.send.bytes.size(), 161u);
    // Default encoding 1 is stored in bits 1 and 2 of the format byte, which makes 1 << 1 = 2.
    EXPECT_EQ(n.send.bytes[0], 0x02);
    EXPECT_EQ(cfg_get32(n.send.bytes.data() + 153), 60000u);
    EXPECT_TRUE(n.temporary());
    EXPECT_EQ(n.bytes[9], 6);
    EXPECT_EQ(n.bytes[5] & 1, 1);
    free_general_tables(&cfg);
}

} // namespace

namespace {

// Sub-records that share bytes with other data would be corrupted by the first statistics write-back:
// refused at load.
TEST(NodesImage, OverlappingRecordsAreRefused) {
    load_messages();
    std::vector<NodeRecord> nodes = {make_node("One", 1, 0, NODE_KIND_BINKP), make_node("Two", 2, 0, 0)};
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 9, &img), 1);
    uint32_t slot1 = nodes[0].own_offset(), slot2 = nodes[1].own_offset();
    uint32_t send1 = cfg_get32(img.data() + slot1 + 56 + 4 * SUB_SEND);
    ASSERT_NE(send1, 0u);
    // Places for the 32 statistics bytes that lie inside the file, so a check against the file
    // size alone would let them pass.
    struct {
        const char* name;
        uint32_t stats; // where node One's statistics are said to be
    } rows[] = {
        {.name = "into its own slot", .stats = slot1 + 8},
        {.name = "into its own page table", .stats = slot1 + 56},
        {.name = "into its send record", .stats = send1 + 4},
        {.name = "into the next node's slot", .stats = slot2},
        {.name = "into the header", .stats = 2},
    };
    for (const auto& r : rows) {
        // A fresh copy per row, so that only one wrong offset is present at a time.
        std::vector<uint8_t> bad = img;
        cfg_put32(bad.data() + slot1 + 56 + 4 * SUB_STATS, r.stats);
        set_stamp(9, 2);
        NodeTable t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_node_table(bad.data(), bad.size(), &t, stdin), 255) << r.name;
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(t.nodes.empty()) << r.name;
    }
    set_stamp(9, 2);
    NodeTable t;
    // The untouched image must load, which shows that the rows above fail because of the changed
    // offset.
    EXPECT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 0) << "the file as written loads";
}

// A forwarding slot that resumes at itself gave one node over and over, as many as the count said.
TEST(NodesImage, ForwardingSlotThatResumesAtItselfIsRefused) {
    load_messages();
    std::vector<NodeRecord> nodes = {make_node("One", 1, 0, 0), make_node("Two", 2, 0, 0)};
    std::vector<uint8_t> img;
    ASSERT_EQ(nodes_image_build(&nodes, 0x021A, 0, 5, &img), 1);
    uint32_t slot1 = nodes[0].own_offset(), slot2 = nodes[1].own_offset();
    // Slot 1 now jumps to node Two and then resumes at slot 1, a loop without an end.
    nodes_image_relink(&img, slot1, 0, slot2, slot1);
    set_stamp(5, 0xFFFF);
    g_config.set_node_count(0xFFFF);
    // Header and configuration both claim 65535 nodes, so there is no count question and the count
    // cannot stop the loop early; the parser has to notice the repetition.
    cfg_put16(img.data() + NodesFileHeader::node_count_at, 0xFFFF);
    NodeTable t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_node_table(img.data(), img.size(), &t, stdin), 255);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.nodes.empty());
}

// nodes.tav replaced after the load (the configuration program writes a new file and renames it over
// the old one), or changed in place under another stamp: the write-back leaves that file as it is and
// drops this run's changes.
TEST_F(NodesHome, WriteBackOnlyIntoTheFileThatWasRead) {
    struct Case {
        const char* name;
        bool rewrite;  // a change that needs the whole file rewritten (a new password block)
        bool replace;  // a new file at the name (else the same file, its stamp changed in place)
    };
    const Case cases[] = {
        {.name = "statistics into a replaced file", .rewrite = false, .replace = true},
        {.name = "a rewrite over a replaced file", .rewrite = true, .replace = true},
        {.name = "statistics into a file of another stamp", .rewrite = false, .replace = false},
    };
    std::string path = home + "/nodes.tav";
    for (const Case& c : cases) {
        // Loading anew makes the file now at the name the table's own, before the case swaps or
        // alters it.
        free_general_config();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        std::vector<uint8_t> theirs = read_bytes(path);
        // Byte 5 is the first byte of the save stamp in the header; the rest of the file stays
        // valid.
        theirs[5] ^= 0x5A; // another program's stamp
        if (c.replace) {
            // The rename puts a different inode at the name, unlike the branch below, which
            // changes one byte of the same file.
            write_bytes(home + "/other.tmp", theirs);
            ASSERT_EQ(rename((home + "/other.tmp").c_str(), path.c_str()), 0);
        } else {
            FILE* f = fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseek(f, 5, SEEK_SET), 0);
            ASSERT_EQ(fputc(theirs[5], f), theirs[5]);
            fclose(f);
        }
        NodeRecord& a = g_nodes.nodes[0];
        a.stats.bytes[0] ^= 0xFF;
        a.mark_changed(SUB_STATS);
        if (c.rewrite) {
            // The texts with separators shrink from 17 bytes to 5 + 2 + 4 = 11, so the block no
            // longer fits its old place as it is and a rewrite is needed.
            ASSERT_EQ(node_set_passwords(&a, 0, "other", "", "pw", ""), 1);
        }
        g_nodes.changed = 1;
        save_nodes();
        EXPECT_EQ(read_bytes(path), theirs) << c.name;
        // The flag is cleared although nothing was written, so the dropped changes are not tried
        // again at the next save.
        EXPECT_EQ(g_nodes.changed, 0) << c.name;
        // Put the pair back as this run knows it for the next case.
        theirs[5] ^= 0x5A;
        write_bytes(path, theirs);
    }
}

// tavw's own rewrite makes the new file its own: a later change is written in place into it.
TEST_F(NodesHome, OwnRewriteKeepsTheFileItsOwn) {
    NodeRecord& b = g_nodes.nodes[1];
    ASSERT_EQ(node_set_passwords(&b, 0, "newpkt", "", "session", ""), 1);
    g_nodes.changed = 1;
    save_nodes();
    NodeRecord& a = g_nodes.nodes[0];
    // The rewrite moves records, so the offset read here must already be the one in the new file.
    ASSERT_TRUE(a.pages[SUB_STATS].offset);
    a.stats.bytes[0] = 0x77;
    a.mark_changed(SUB_STATS);
    g_nodes.changed = 1;
    save_nodes();
    EXPECT_EQ(read_bytes(home + "/nodes.tav")[a.pages[SUB_STATS].offset], 0x77);
}

} // namespace
