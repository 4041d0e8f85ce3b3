// The field lists of the configuration records: every table holds together, and every record's
// accessors put their values at the offsets of the file formats (golden images written out by hand).
#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/dialup.h"
#include "core/config/events.h"
#include "core/config/gateway.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/record/record_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(RecordTables, EveryFieldInsideItsRecordInFileOrder) {
    // Only tables listed in config_field_tables are checked, so a new table has to be entered
    // there to be covered.
    for (size_t t = 0; t < config_field_table_count; t++)
        expect_table_sound(*config_field_tables[t]);
}

TEST(RecordTables, SizesOfTheFileRecords) {
    // The sizes are plain numbers because the accessors work at fixed offsets in the files, so a
    // record that grew or shrank would shift what is read after it. Types with their own byte
    // array are measured with sizeof; types that are views of someone else's bytes give a size
    // constant instead.
    struct {
        const char* record;
        size_t size, expect;
    } rows[] = {
        {.record = "GeneralConfig", .size = sizeof GeneralConfig::bytes, .expect = 3237},
        {.record = "MailAccount", .size = sizeof MailAccount::bytes, .expect = 406},
        {.record = "queue.no", .size = sizeof QueueNumberFile::bytes, .expect = 6},
        {.record = "nodes.tav head", .size = sizeof NodesFileHeader::bytes, .expect = 9},
        {.record = "NodeRecord slot", .size = sizeof NodeSlot::bytes, .expect = 56},
        {.record = "TransferStats", .size = sizeof TransferStats::bytes, .expect = 32},
        {.record = "NodePackingRecord", .size = sizeof NodePackingRecord::bytes, .expect = 88},
        {.record = "GatewayConfig head", .size = sizeof GatewayHead::bytes, .expect = 70},
        {.record = "header-list entry", .size = sizeof HeaderListEntry::bytes, .expect = 5},
        {.record = "GatewayEntry", .size = sizeof GatewayEntryRecord::bytes, .expect = 37},
        {.record = "GatewayOverride", .size = sizeof GatewayOverrideRecord::bytes, .expect = 59},
        {.record = "NewsServer", .size = sizeof NewsServer::bytes, .expect = 593},
        {.record = "MailingList", .size = sizeof MailingListRecord::bytes, .expect = 54},
        {.record = "ListMember", .size = sizeof ListMemberRecord::bytes, .expect = 25},
        {.record = "news state", .size = sizeof NewsAreaState::bytes, .expect = 8},
        {.record = "ServerConfig", .size = sizeof ServerConfig::bytes, .expect = 81},
        {.record = "binkp listener block", .size = sizeof BinkpListenerConfig::bytes, .expect = 249},
        {.record = "ftpserv.tav head", .size = sizeof FtpServerConfig::bytes, .expect = 1034},
        {.record = "EventRecord", .size = sizeof EventRecord::bytes, .expect = 356},
        {.record = "NodeMailPollSettings", .size = NodeMailPollSettings::size, .expect = 10},
        {.record = "NodeMailSettings", .size = NodeMailSettings::size, .expect = 161},
        {.record = "NodeFtpSettings", .size = NodeFtpSettings::size, .expect = 463},
        {.record = "NodeBinkpSettings", .size = NodeBinkpSettings::size, .expect = 115},
        {.record = "ArchiverEntry", .size = ArchiverEntry::size, .expect = 85},
        {.record = "DialupConfig", .size = sizeof DialupConfig::bytes, .expect = 771},
        {.record = "FingerSettings", .size = sizeof FingerSettings::bytes, .expect = 8},
        {.record = "Pop3ServerSettings", .size = sizeof Pop3ServerSettings::bytes, .expect = 310},
        {.record = "MailStoreSettings", .size = sizeof MailStoreSettings::bytes, .expect = 1603},
        {.record = "SmtpServerSettings", .size = sizeof SmtpServerSettings::bytes, .expect = 978},
        {.record = "MailUser head", .size = sizeof MailUserHead::bytes, .expect = 13},
        {.record = "MailboxIndexEntry", .size = sizeof MailboxIndexEntry::bytes, .expect = 17},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.size, r.expect) << r.record;
}

TEST(RecordImages, CommandListCountsInTheMainRecord) {
    // Each count shares its byte with other bits, so a row names the byte and how many of its low
    // bits are the count: 5 for list A, 6 for the rest.
    struct {
        const char* list;
        int index;
        size_t count_at;
        unsigned bits;
    } rows[] = {
        {.list = "A", .index = CMD_LIST_A, .count_at = 1361, .bits = 5},
        {.list = "B", .index = CMD_LIST_B, .count_at = 1546, .bits = 6},
        {.list = "C", .index = CMD_LIST_C, .count_at = 1547, .bits = 6},
        {.list = "pack", .index = CMD_LIST_PACK, .count_at = 1550, .bits = 6},
        {.list = "D", .index = CMD_LIST_D, .count_at = 1366, .bits = 6},
        {.list = "E", .index = CMD_LIST_E, .count_at = 1548, .bits = 6},
        {.list = "F", .index = CMD_LIST_F, .count_at = 1549, .bits = 6},
        {.list = "unpack", .index = CMD_LIST_UNPACK, .count_at = 1551, .bits = 6},
        {.list = "G", .index = CMD_LIST_G, .count_at = 1367, .bits = 6},
    };
    for (const auto& r : rows) {
        static GeneralConfig cfg;
        // The record is static and keeps the previous row's writes, so it is filled with ones
        // again each round. Ones rather than zeros make a bit that is cleared by mistake visible.
        memset(cfg.bytes, 0xFF, sizeof cfg.bytes);
        cfg.set_list_count(r.index, 0);
        // For list A the mask is 0x1F: count 0 leaves 0xE0 in byte 1361 and count 1 makes it 0xE1.
        // The six-bit lists give 0xC0 and 0xC1.
        uint8_t mask = uint8_t((1u << r.bits) - 1);
        // The whole record is compared, so a count written to a neighbouring byte is caught as
        // well.
        for (size_t i = 0; i < GENERAL_CONFIG_SIZE; i++)
            EXPECT_EQ(cfg.bytes[i], i == r.count_at ? uint8_t(~mask) : 0xFF) << r.list << " offset " << i;
        cfg.set_list_count(r.index, 1);
        EXPECT_EQ(cfg.list_count(r.index), 1u) << r.list;
        EXPECT_EQ(cfg.bytes[r.count_at], uint8_t(~mask | 1)) << r.list << ": the upper bits are kept";
    }
}

TEST(RecordImages, MailAccountAndQueueNumber) {
    static MailAccount a{};
    a.set_name("acct");
    a.set_from_user("user");
    a.set_domain("example.org");
    a.set_server("pop.example");
    a.set_second_pop3_pass(1);
    a.set_pop3_before_send(1);
    a.set_pop3_logged_in(1);
    a.set_transport_type(3);
    a.set_polled(1);
    a.set_has_line1(1);
    a.set_use_bits(0x22);
    a.set_runs_last(1);
    a.set_has_line2(1);
    a.set_address_style(2);
    a.set_rule_list_count(4);
    // Offsets 400 to 404 hold packed flags and small numbers. The use bits 0x22, for instance,
    // share byte 403 with bit 7, which gives 0xA2.
    expect_image(a.bytes, 406,
                 {{0, "acct"},
                  {40, "user"},
                  {80, "example.org"},
                  {140, "pop.example"},
                  {400, {0x1C}},
                  {402, {0x53, 0xA2, 0x05, 4}}});
    // This field was not set; a non-zero value here would mean that a setter above had spilled
    // into its bits.
    EXPECT_EQ(a.group_sender(), 0u);

    QueueNumberFile q;
    // Numbers are stored low byte first, so 0x01020304 becomes 4, 3, 2, 1.
    q.set_queue_number(0x01020304);
    q.set_run_state(9);
    q.set_saved_run_bits(5);
    expect_image(q.bytes, 6, {{0, {4, 3, 2, 1, 9, 5}}});

    uint8_t entry[85] = {};
    // The entry is a view: its setters write straight into the 85 bytes of the array, which must
    // outlive it. The name has bytes 80 to 83, so three characters and a NUL reach right up to the
    // list mark at 84.
    ArchiverEntry e{entry};
    e.set_command("zip -k@9Dj");
    e.set_name("zip");
    e.set_list_mark('<');
    expect_image(entry, 85, {{0, "zip -k@9Dj"}, {80, "zip"}, {84, {'<'}}});
}

TEST(RecordImages, NodeSlotAndHeader) {
    NodeSlot n;
    n.set_own_offset(0x11223344);
    // Both kinds go in through one call and share byte 4: send kind 4 in the low three bits, poll
    // kind 2 in the next three and the receipts flag as bit 6, so 4 + 16 + 64 = 0x54.
    n.set_kinds(2, 4);
    n.set_tracks_receipts(1);
    n.set_receipt_mode(2);
    n.set_is_protected(1);
    n.set_resend_on_timeout(1);
    n.set_send_mark(1);
    n.set_poll_mark(1);
    n.set_news_or_paused(1);
    n.set_packet_kind(3);
    // The counter sits above the two bits of the packet kind: 0x2A shifted by two is 0xA8, plus 3
    // makes 0xAB in byte 6.
    n.set_bundle_counter(0x2A);
    n.set_bundle_weekday(5);
    n.set_called_this_cycle(1);
    n.set_has_packing(1);
    n.set_never_polled(1);
    n.set_accepts_status(1);
    n.set_send_at_once(1);
    n.set_partial_retry_hours(6);
    n.set_receipt_hours(48);
    n.set_busy_count(3);
    n.set_address_count(2);
    n.set_node_id(0xA1B2C3D4);
    expect_image(n.bytes, 56,
                 {{0, {0x44, 0x33, 0x22, 0x11, 0x54, 0xDE, 0xAB, 0x5D, 0x05, 6, 48, 3}},
                  {22, {2, 0xD4, 0xC3, 0xB2, 0xA1}}});
    EXPECT_EQ(n.poll_kind(), 2u);
    EXPECT_EQ(n.send_kind(), 4u);
    n.clear_run_marks();
    // The send and poll marks are bits 4 and 6, together 0x50. Clearing them turns 0xDE into 0x8E,
    // and the other settings in the byte survive.
    EXPECT_EQ(n.bytes[5], 0xDE & ~0x50);
    // The pointer slots that the reader clears and the writer writes as 0.
    NodeSlot p;
    // Each slot gets its own repeated digit, so two exchanged offsets show up in the image.
    p.set_name_slot(0x01010101);
    p.set_addresses_slot(0x02020202);
    p.set_lock_slot(0x03030303);
    p.set_word_31(0x04040404);
    p.set_poll_slot(0x05050505);
    p.set_send_slot(0x06060606);
    p.set_password_slot(0x07070707);
    expect_image(p.bytes, 56,
                 {{14, {1, 1, 1, 1, 2, 2, 2, 2}},
                  {27, {3, 3, 3, 3, 4, 4, 4, 4}},
                  {36, {5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7}}});
    // A forwarding stub.
    NodeSlot stub;
    // A stub uses bytes 4 to 11 for its two forwarding values, the same bytes that hold the kinds,
    // marks and counters of a normal slot. A reader must know which of the two it has before it
    // trusts either set of accessors.
    stub.set_forward_to(0x100);
    stub.set_forward_next(0x200);
    expect_image(stub.bytes, 56, {{4, {0x00, 0x01, 0, 0, 0x00, 0x02, 0, 0}}});

    NodesFileHeader h;
    h.set_version(0x021A);
    h.set_beta(1);
    h.set_node_count(3);
    h.set_save_stamp(0x01020304);
    expect_image(h.bytes, 9, {{0, {0x1A, 0x02, 1, 3, 0, 4, 3, 2, 1}}});
}

TEST(RecordImages, NodeSubRecords) {
    TransferStats s;
    // Eight four-byte fields fill the 32 bytes, and each gets its own position as value, so a
    // swapped pair of accessors is noticed.
    s.set_created(1);
    s.set_last_received(2);
    s.set_kept_8(3);
    s.set_last_sent(4);
    s.set_received_files(5);
    s.set_received_volume(6);
    s.set_sent_files(7);
    s.set_sent_volume(8);
    expect_image(s.bytes, 32,
                 {{0, {1}}, {4, {2}}, {8, {3}}, {12, {4}}, {16, {5}}, {20, {6}}, {24, {7}}, {28, {8}}});

    NodePackingRecord p;
    p.set_archive_counter(0x0102);
    p.set_pack_command(3);
    p.set_archive_limit_kb(0x0405);
    p.set_name_template("out/arc#.zip");
    expect_image(p.bytes, 88, {{0, {0x02, 0x01}}, {4, {3, 0, 0x05, 0x04}}, {8, "out/arc#.zip"}});

    // A view is offered only when the record is long enough for it. It points into the byte
    // vector, so the vector is sized first and must not be reallocated while the view is in use.
    NodeTransportRecord poll;
    EXPECT_FALSE(poll.mail_poll()) << "no view of a record shorter than its layout";
    poll.bytes.assign(10, 0);
    NodeMailPollSettings mp = *poll.mail_poll();
    mp.set_rule_count(2);
    mp.set_options(0x0F);
    mp.set_account_mask(0x80000001);
    expect_image(poll.bytes.data(), 10, {{0, {2}}, {5, {0x0F, 0x01, 0, 0, 0x80}}});

    NodeTransportRecord send;
    send.bytes.assign(161, 0);
    NodeMailSettings ms = *send.mail_send();
    ms.set_encoding(1);
    ms.set_style(2);
    ms.set_features(0x0B);
    ms.set_address("node@example.org");
    ms.set_subject_tag("[tag]");
    ms.set_part_limit(60000);
    ms.set_account_mask(5);
    expect_image(send.bytes.data(), 161,
                 {{0, {0x12, 0x0B}}, {3, "node@example.org"}, {103, "[tag]"}, {153, {0x60, 0xEA, 0, 0, 5}}});

    NodeTransportRecord ftp;
    ftp.bytes.assign(463, 0);
    NodeFtpSettings f = *ftp.ftp();
    f.set_host("ftp.example");
    f.set_user("user");
    // The password field is handed out as raw bytes instead of being set as text, so the copy
    // brings no NUL; the zero-filled record supplies what follows.
    memcpy(f.password(), "secret", 6);
    // Index 11 is offset 141 in the image, which places the start of the window at 130.
    f.online_window()[11] = 0x80;
    f.set_custom_script(1);
    f.set_script_count(2);
    f.set_script_every_phase(1);
    f.set_remote_flag("busy.flg");
    f.set_own_flag("mine.flg");
    f.set_flag_dir("/flags/");
    expect_image(ftp.bytes.data(), 463,
                 {{0, "ftp.example"},
                  {60, "user"},
                  {100, {'s', 'e', 'c', 'r', 'e', 't'}},
                  {141, {0x80, 0x08, 2}},
                  {148, {1}},
                  {223, "busy.flg"},
                  {303, "mine.flg"},
                  {383, "/flags/"}});
    // The directory text begins on the byte that held the script count and overwrites it, so this
    // comes after the image check. Comparing 4 bytes takes in the NUL.
    f.set_remote_dir("in/");
    EXPECT_EQ(memcmp(ftp.bytes.data() + 143, "in/", 4), 0) << "the remote directory shares byte 143";
}

TEST(RecordImages, GatewayBlocks) {
    GatewayHead h;
    h.set_aka_count(0x0102);
    h.set_entry_count(3);
    h.set_rule_list_count_a(4);
    h.set_rule_list_count_b(5);
    h.set_server_count(6);
    h.set_line_width(7);
    h.set_header_count_a(8);
    h.set_header_count_b(9);
    h.set_replacement_char('_');
    h.set_max_message_size(0x00100000);
    h.set_gateway_user("gate");
    // Encoding 2 shares byte 55 with the two flags set next, 0x20 and 0x40 between them, which
    // gives 0x62.
    h.set_transfer_encoding(2);
    h.set_gateway_on(1);
    h.set_own_akas_only(1);
    h.set_internet_out_charset(1);
    h.set_ftn_out_charset(2);
    h.set_ftn_in_charset(3);
    h.set_internet_in_charset(4);
    h.set_gateway_flags2(0x0F);
    expect_image(h.bytes, 70,
                 {{0, {0x02, 0x01, 3, 0, 4, 5, 6, 7, 8, 9, '_', 0, 0, 0x10, 0}},
                  {15, "gate"},
                  {55, {0x62, 1, 2, 3, 4, 0x0F}}});

    HeaderListEntry le;
    le.set_setting(0x0A);
    expect_image(le.bytes, 5, {{4, {0x0A}}});
    EXPECT_EQ(le.action(), 2u);

    GatewayEntryRecord e;
    e.set_next_entry(0x1000);
    e.set_aka_index(2);
    // Type 7 fills the low bits of byte 5 and packet kind 4 the bits from 4 up, so the byte is
    // 0x47. Likewise the override flag and attachment mode 2 share byte 7: 1 + 4 = 0x05.
    e.set_type(7);
    e.set_packet_kind(4);
    e.set_area_never_polled(1);
    e.set_area_never_sent(1);
    e.set_has_override(1);
    e.set_attachment_mode(2);
    e.set_packet_password("pw");
    e.node_address()[2] = 2; // zone 2
    e.set_account_mask(0x10);
    e.set_destination(0x20);
    e.set_entry_id(0x1234);
    expect_image(e.bytes, 37,
                 {{0, {0x00, 0x10, 0, 0, 2, 0x47, 0xC0, 0x05}},
                  {8, "pw"},
                  {19, {2}},
                  {27, {0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x34, 0x12}}});

    GatewayOverrideRecord o;
    o.set_rule_list_count_a(1);
    o.set_rule_list_count_b(2);
    o.set_header_count_a(3);
    o.set_header_count_b(4);
    o.set_rule_count(5);
    expect_image(o.bytes, 59, {{0, {1, 2, 0, 3, 4}}, {56, {5}}});

    MailingListRecord l;
    l.set_first_member(0x300);
    l.set_member_count(3);
    l.set_reconfirm_days(30);
    l.set_digest_issue(7);
    l.set_list_options(0x21);
    l.set_has_extra(1);
    expect_image(l.bytes, 54,
                 {{0, {0x00, 0x03, 0, 0, 3, 0}}, {30, {30, 0}}, {38, {7, 0}}, {52, {0x21, 0x10}}});

    ListMemberRecord m;
    m.set_next_member(1);
    m.set_confirm_code(2);
    m.set_confirm_expiry(3);
    m.set_subscribed(4);
    m.set_last_post(5);
    m.set_last_confirmed(6);
    m.set_member_flags(0x43);
    expect_image(m.bytes, 25, {{0, {1}}, {4, {2}}, {8, {3}}, {12, {4}}, {16, {5}}, {20, {6}}, {24, {0x43}}});

    NewsAreaState st;
    // A negative mark is kept as its unsigned pattern: -10 is 0xFFFFFFF6, stored as F6 FF FF FF.
    st.set_high_water(uint32_t(-10));
    st.set_server_index(1);
    st.set_mail_entry_id(0xFFFF);
    st.set_area_options(1);
    expect_image(st.bytes, 8, {{0, {0xF6, 0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 1}}});

    static NewsServer server;
    server.set_source_type(2);
    server.set_compression(1);
    server.set_host("news");
    // The type block starts at 81, so index 511 is offset 592, the last byte of the record.
    server.type_block()[511] = 0x77;
    expect_image(server.bytes, 593, {{0, {0x12}}, {1, "news"}, {592, {0x77}}});

    // The type blocks as the gateway editor lays them out.
    static NewsServer nntp, uucp, bag;
    // The bytes from 81 on mean something different for each source type: hosts and login for
    // news, directory and system names for UUCP, or the two bag paths. The source type therefore
    // has to be known before the block is read; this server leaves it at 0.
    nntp.set_display_name("Usenet");
    nntp.set_nntp_hosts("news.example.net:1119");
    nntp.set_nntp_user("fido");
    nntp.set_nntp_password("pw");
    nntp.set_nntp_timeout(300);
    expect_image(nntp.bytes, 593,
                 {{21, "Usenet"}, {81, "news.example.net:1119"}, {141, "fido"}, {181, "pw"}, {221, {0x2C, 0x01}}});
    uucp.set_source_type(2);
    uucp.set_uucp_directory("/var/spool/uucp/");
    uucp.set_uucp_system("gatewa");
    uucp.set_uucp_peer("fidogate");
    uucp.set_uucp_grade('N');
    uucp.set_uucp_naming(2);
    expect_image(uucp.bytes, 593,
                 {{0, {0x02}}, {81, "/var/spool/uucp/"}, {161, "gatewa"}, {201, "fidogate"}, {261, {'N', 0x02}}});
    bag.set_source_type(3);
    bag.set_bag_input("/news/in/*.bag");
    // The input path has 256 bytes, from 81 up to 337, where the output path begins.
    bag.set_bag_output("/news/out");
    expect_image(bag.bytes, 593, {{0, {0x03}}, {81, "/news/in/*.bag"}, {337, "/news/out"}});
}

TEST(RecordImages, ServerFiles) {
    ServerConfig head;
    head.set_ident_on(1);
    head.set_binkp_on(1);
    head.set_finger_on(1);
    head.set_ident_user("tavw");
    expect_image(head.bytes, 81, {{0, {0x25}}, {1, "tavw"}});
    // The three switches give 0x25, bits 0, 2 and 5. The mail servers' mask is the part from bit 3
    // up, so the finger flag reads as 4 there.
    EXPECT_EQ(head.mail_servers(), 4u) << "finger only: bit 2 of the mail servers' mask";
    EXPECT_EQ(head.ftp_on() | head.pop3_on() | head.smtp_on(), 0u);

    std::vector<uint8_t> image;
    // No listener settings were given, yet the block is written with default values: port 24554
    // (0x5FEA), block size 4096 and 60 seconds. The block begins at 81, so its size field at 82
    // lands on 163.
    server_config_image(head, &image);
    ASSERT_EQ(image.size(), 81u + 249 + 1) << "head, binkp block, empty listen-address line";
    expect_image(image.data(), image.size(),
                 {{0, {0x25}}, {1, "tavw"}, {81, {0xEA, 0x5F}}, {163, {0x00, 0x10, 60}}});

    BinkpListenerConfig b;
    b.set_port(24554);
    b.set_domain("fidonet");
    b.set_block_size(4096);
    b.set_timeout_seconds(60);
    b.set_history_kind(9);
    b.set_history_file("binkp.his");
    b.set_history_trim(500);
    // Policy 2 takes the low bits and the reverse DNS flag is bit 2, so byte 248 becomes 2 + 4 =
    // 6.
    b.set_caller_policy(2);
    b.set_reverse_dns(1);
    expect_image(b.bytes, 249,
                 {{0, {0xEA, 0x5F}},
                  {2, "fidonet"},
                  {82, {0x00, 0x10, 60, 9}},
                  {86, "binkp.his"},
                  {246, {0xF4, 0x01, 0x06}}});

    static FtpServerConfig f;
    f.set_revision(0x01020304);
    f.set_port(21);
    f.set_dir_set_count(2);
    f.set_user_count(3);
    f.set_known_limit(20);
    f.set_email_limit(10);
    f.set_unknown_limit(5);
    f.set_failed_logins(3);
    f.set_idle_minutes(10);
    f.set_greeting_file("hello.txt");
    f.set_welcome_file("welcome.txt");
    f.set_name_ring_size(8);
    // The log flags span all 32 bits, so they are set before the link flag; the other order would
    // wipe bit 31.
    f.set_log_flags(0x3);
    f.set_links_ftn_nodes(1);
    f.set_transfer_log("xfer.log");
    f.set_ftp_log("ftp.log");
    f.set_viewer_sessions(4);
    f.set_transfer_log_keep_kb(64);
    f.set_ftp_log_keep_kb(32);
    f.set_ip_line_count(1);
    f.set_server_flags(0x09);
    expect_image(f.bytes, 1034,
                 {{0, {4, 3, 2, 1, 21, 0, 2, 0, 3, 0, 20, 0, 10, 0, 5, 0, 3, 0, 10, 0}},
                  {20, "hello.txt"},
                  {270, "welcome.txt"},
                  {520, {8, 0x03, 0, 0, 0x80}},
                  {525, "xfer.log"},
                  {775, "ftp.log"},
                  {1025, {4, 0, 64, 0, 32, 0, 1, 0, 0x09}}});
    EXPECT_EQ(f.log_flags(), 0x80000003u) << "the FTN-link flag is bit 31 of the log flags";
}

TEST(ServerFiles, HeadsAreReadFromTheHome) {
    TempDir dir;
    const std::string& home = dir.path;
    config_set_home(home.c_str());
    ServerConfig head;
    FtpServerConfig ftp;
    EXPECT_EQ(load_server_head(&head), 0) << "no server.tav";
    EXPECT_EQ(load_ftp_server_head(&ftp), 0) << "no ftpserv.tav";
    head.set_ftp_on(1);
    head.set_ident_user("someone");
    ASSERT_EQ(save_server_config(head), 1);
    ServerConfig back;
    ASSERT_EQ(load_server_head(&back), 1);
    EXPECT_EQ(memcmp(back.bytes, head.bytes, SERVER_HEAD_SIZE), 0);
    // Filled with 0xFF so that a load that copied part of the file before refusing it would turn
    // the link flag on, which the check below would see.
    std::vector<uint8_t> short_head(FTP_SERVER_HEAD_SIZE - 1, 0xFF);
    write_bytes(home + "/ftpserv.tav", short_head);
    EXPECT_EQ(load_ftp_server_head(&ftp), 0) << "shorter than its head";
    EXPECT_EQ(ftp.links_ftn_nodes(), 0u) << "left as it was";
    // One byte more than the head: what follows the head in the file must not stop the load. The
    // log flags start at 521, so bit 7 of byte 524 is their bit 31, the link flag.
    std::vector<uint8_t> full(FTP_SERVER_HEAD_SIZE + 1, 0);
    full[524] = 0x80;
    write_bytes(home + "/FTPSERV.TAV", full);
    unlink((home + "/ftpserv.tav").c_str());
    ASSERT_EQ(load_ftp_server_head(&ftp), 1) << "found in any case";
    EXPECT_EQ(ftp.links_ftn_nodes(), 1u);
}

TEST(RecordImages, DialupConfig) {
    DialupConfig d;
    d.set_user("tav");
    d.set_password("pw");
    d.set_entry("isp");
    d.set_retries(2);
    d.set_delay_seconds(5);
    d.set_any_connection(1);
    // Three texts of 256 bytes each come first, so the three single-byte settings start at 768.
    expect_image(d.bytes, 771, {{0, "tav"}, {256, "pw"}, {512, "isp"}, {768, {2, 5, 1}}});
}

// The file holds a password in clear: only its owner may read it; a short file is not taken.
TEST(DialupFile, SavedPrivateAndReadBack) {
    TempDir dir;
    const std::string& home = dir.path;
    config_set_home(home.c_str());
    DialupConfig d;
    EXPECT_EQ(load_dialup_config(&d), 0) << "no wdialup.tav";
    d.set_entry("isp");
    d.set_password("secret");
    d.set_retries(3);
    ASSERT_EQ(save_dialup_config(d), 1);
    struct stat st;
    ASSERT_EQ(stat((home + "/wdialup.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 771);
    DialupConfig back;
    ASSERT_EQ(load_dialup_config(&back), 1);
    EXPECT_EQ(memcmp(back.bytes, d.bytes, DIALUP_CONFIG_SIZE), 0);
    // No byte is a NUL, so the user text would run on into the password unless the load ended it
    // at index 255.
    std::vector<uint8_t> unterminated(DIALUP_CONFIG_SIZE, 'A');
    write_bytes(home + "/wdialup.tav", unterminated);
    ASSERT_EQ(load_dialup_config(&back), 1);
    EXPECT_EQ(strlen(back.user()), 255u) << "texts end inside their fields";
    unterminated.resize(DIALUP_CONFIG_SIZE - 1);
    write_bytes(home + "/wdialup.tav", unterminated);
    EXPECT_EQ(load_dialup_config(&back), 0) << "shorter than the record";
}

} // namespace
