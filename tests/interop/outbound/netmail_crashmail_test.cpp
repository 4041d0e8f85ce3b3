// Netmail of our folder packed by the netmail scan and tossed by crashmail with its fields intact;
// packets crashmail's scan leaves in its Binkley-style outbound queued by our scan.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/outbound/scan.h"
#include "mailer/packet/message.h"
#include "mailer/queue/queue.h"
#include "tests/interop/peer_util.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct CrashmailPeer : ::testing::Test {
    TempDir tmp;
    std::string t = tmp.path, ours;

    void SetUp() override {
        for (const char* d : {"/inb", "/outb", "/tmp", "/msg/netmail", "/msg/bad", "/ours/queue", "/ours/work",
                              "/ours/tmp", "/ours/netmail", "/ours/in"})
            std::filesystem::create_directories(t + d);
        std::ofstream(t + "/crashmail.prefs")
            << "SYSOP \"Test Sysop\"\nLOGFILE \"" << t << "/crashmail.log\"\nLOGLEVEL 6\n"
            << "DUPEFILE \"" << t << "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
            << "INBOUND \"" << t << "/inb\"\nOUTBOUND \"" << t << "/outb\"\nTEMPDIR \"" << t << "/tmp\"\n"
            << "CREATEPKTDIR \"" << t << "/tmp\"\nPACKETDIR \"" << t << "/outb\"\n"
            << "STATSFILE \"" << t << "/crashmail.stats\"\nCHECKPKTDEST\nAKA 2:5020/1\nDOMAIN \"fidonet\"\n"
            << "NODE 2:5020/2 \"\" \"PKTPW\"\n"
            << "ROUTE \"2:5020/2\" \"2:5020/2\" 2:5020/1\n"
            << "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" << t << "/msg/netmail\"\n"
            << "AREA \"BAD\" 2:5020/1 MSG \"" << t << "/msg/bad\"\n";
        ours = t + "/ours/";
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(ours.c_str());
        g_config.set_queue_dir((ours + "queue/").c_str());
        g_config.set_work_dir((ours + "work/").c_str());
        g_config.set_temp_dir((ours + "tmp/").c_str());
        g_config.set_netmail_dir((ours + "netmail/").c_str());
        g_config.set_inbound_dir((ours + "in/").c_str());
        g_config.set_mailer_kind(MAILER_BINKLEY);
        g_config.akas = {FtnAddress{0, 2, 5020, 2, 0}};
        address_set_tables(g_config.akas, {}, {});
        ftn_settings_from_config();
        ftn_settings().headers_carry_zone_point = true;
        netmail_reset_numbering();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_mask(0);
        free_node_table();
        NodeRecord n;
        FtnAddress a{0, 2, 5020, 1, 0};
        node_set_identity(&n, &a, 1, "Crashmail");
        n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
        n.set_node_id(0x2001);
        node_set_passwords(&n, 0, "PKTPW", "", "", "");
        g_nodes.nodes.push_back(n);
        queue_ids_reset();
    }
    void TearDown() override {
        queue_flush();
        free_node_table();
        address_set_tables({}, {}, {});
        g_config.akas.clear();
    }
    int crashmail(const char* what) {
        return std::system(("crashmail SETTINGS " + t + "/crashmail.prefs " + what + " >" + t + "/out.txt 2>&1").c_str());
    }
};

TEST_F(CrashmailPeer, OurPackedNetmailIsTossedWithItsFields) {
    REQUIRE_PEER("crashmail");
    struct Case {
        const char* name;
        uint32_t attributes;
        uint8_t rule;
        bool held_packet;
    };
    const Case cases[] = {
        {.name = "normal", .attributes = ATTR_PRIVATE | ATTR_LOCAL, .rule = 0, .held_packet = false},
        {.name = "crash", .attributes = ATTR_PRIVATE | ATTR_LOCAL | ATTR_CRASH, .rule = FLAVOUR_SEND_CRASH, .held_packet = false},
        {.name = "hold", .attributes = ATTR_PRIVATE | ATTR_LOCAL | ATTR_HOLD, .rule = 0, .held_packet = true},
    };
    int tossed = 0;
    for (const Case& c : cases) {
        g_config.set_flavour_flags(c.rule);
        uint32_t number = 0;
        BufferedFile* f = netmail_create_next(&number);
        ASSERT_NE(f, nullptr);
        FtnAddress from{0, 2, 5020, 2, 0}, to{0, 2, 5020, 1, 0};
        uint32_t attributes = c.attributes;
        std::string subject = std::string("Packed ") + c.name;
        ASSERT_EQ(msg_write_header(FORM_MSG, f, "Our Sysop", "Test Sysop", &attributes, subject.c_str(), nullptr, &from, &to,
                                   nullptr),
                  1);
        const char body[] = "Hello crashmail\r";
        file_write(body, 1, sizeof body, f);
        file_close(f);
        netmail_scan();
        QueueEntry* e = queue_first_entry();
        ASSERT_NE(e, nullptr) << c.name;
        pkt_close_entry_packets(e);
        std::string packet = entry_packet_path(e, c.held_packet, false);
        ASSERT_TRUE(std::filesystem::exists(packet)) << c.name;
        char name[16];
        snprintf(name, sizeof name, "%08x.pkt", unsigned(++tossed));
        std::filesystem::copy_file(packet, t + "/inb/" + name);
        crashmail("TOSS");
        std::string log = read_all(t + "/crashmail.log");
        EXPECT_EQ(log.find("Bad messages:      1"), std::string::npos) << c.name << log;
        EXPECT_NE(log.find("Imported messages:      1"), std::string::npos) << c.name << log;
        EXPECT_TRUE(names_in(t + "/inb").empty()) << c.name << log;
        bool found = false;
        for (const std::string& m : names_in(t + "/msg/netmail")) {
            std::string stored = read_all(t + "/msg/netmail/" + m);
            if (stored.size() < MessageHeader::SIZE) continue;
            MessageHeader h;
            memcpy(h.bytes, stored.data(), MessageHeader::SIZE);
            if (h.subject() != subject) continue;
            found = true;
            EXPECT_EQ(h.from(), "Our Sysop");
            EXPECT_EQ(h.to(), "Test Sysop");
            EXPECT_EQ(h.orig_node(), 2u);
            EXPECT_EQ(h.dest_node(), 1u);
            EXPECT_NE(stored.find("INTL 2:5020/1 2:5020/2"), std::string::npos) << c.name;
            EXPECT_NE(stored.find("MSGID: 2:5020/2"), std::string::npos) << c.name;
            EXPECT_NE(stored.find("Hello crashmail"), std::string::npos) << c.name;
        }
        EXPECT_TRUE(found) << c.name << log;
        queue_flush();
        std::filesystem::remove(ours + "netmail/" + std::to_string(number) + ".msg");
    }
}

// Bytes after the text's NUL are no part of the message: a packed message forged there is not
// carried into the packet, so crashmail tosses exactly the one message of the .msg.
TEST_F(CrashmailPeer, BytesAfterTheTextsNulStayOutOfThePacket) {
    REQUIRE_PEER("crashmail");
    uint32_t number = 0;
    BufferedFile* f = netmail_create_next(&number);
    ASSERT_NE(f, nullptr);
    FtnAddress from{0, 2, 5020, 2, 0}, to{0, 2, 5020, 1, 0};
    uint32_t attributes = ATTR_PRIVATE | ATTR_LOCAL;
    ASSERT_EQ(msg_write_header(FORM_MSG, f, "Our Sysop", "Test Sysop", &attributes, "The real one", nullptr, &from, &to,
                               nullptr),
              1);
    const char body[] = "Hello crashmail\r";
    file_write(body, 1, sizeof body, f);
    // A forged packed message behind the NUL, as a packet would hold it.
    uint32_t forged_attributes = ATTR_PRIVATE;
    ASSERT_EQ(msg_write_header(FORM_PACKED, f, "Mallory", "Test Sysop", &forged_attributes, "Forged", nullptr, &from,
                               &to, nullptr),
              1);
    const char forged[] = "\001INTL 2:5020/1 2:5020/2\rNot from us\r";
    file_write(forged, 1, sizeof forged, f);
    file_close(f);
    netmail_scan();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    pkt_close_entry_packets(e);
    std::string packet = entry_packet_path(e, false, false);
    ASSERT_TRUE(std::filesystem::exists(packet));
    EXPECT_EQ(read_all(packet).find("Not from us"), std::string::npos);
    std::filesystem::copy_file(packet, t + "/inb/00000001.pkt");
    crashmail("TOSS");
    std::string log = read_all(t + "/crashmail.log");
    EXPECT_NE(log.find("Imported messages:      1"), std::string::npos) << log;
    int real = 0, fake = 0;
    for (const std::string& m : names_in(t + "/msg/netmail")) {
        std::string stored = read_all(t + "/msg/netmail/" + m);
        if (stored.size() < MessageHeader::SIZE) continue;
        MessageHeader h;
        memcpy(h.bytes, stored.data(), MessageHeader::SIZE);
        real += h.subject() == "The real one";
        fake += h.subject() == "Forged";
    }
    EXPECT_EQ(real, 1) << log;
    EXPECT_EQ(fake, 0) << log;
}

TEST_F(CrashmailPeer, PacketsOfCrashmailsScanAreQueued) {
    REQUIRE_PEER("crashmail");
    // crashmail (2:5020/1) exports a netmail to 2:5020/2 from its folder into its outbound.
    std::string path = t + "/msg/netmail/2.msg";
    std::ofstream(t + "/msg/netmail/lastread", std::ios::binary) << std::string("\001\000", 2);
    MessageHeader h{};
    h.set_from("Test Sysop");
    h.set_to("Our Sysop");
    h.set_subject("From crashmail");
    h.set_date("19 Dec 26  06:00:00");
    h.set_orig_net(5020);
    h.set_orig_node(1);
    h.set_dest_net(5020);
    h.set_dest_node(2);
    h.set_attribute(ATTR_PRIVATE | ATTR_LOCAL);
    std::string body = "\001INTL 2:5020/2 2:5020/1\rText\r";
    std::string data(reinterpret_cast<const char*>(h.bytes), MessageHeader::SIZE);
    data += body;
    data += '\0';
    std::ofstream(path, std::ios::binary) << data;
    crashmail("SCAN");
    std::string packet = t + "/outb/139c0002.out";
    ASSERT_TRUE(std::filesystem::exists(packet)) << read_all(t + "/crashmail.log");
    // Old enough for our scan to take it.
    std::filesystem::last_write_time(packet, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    g_config.set_outbound_dir((t + "/outb/").c_str());
    flow_scan_outbound();
    QueueEntry* e = queue_first_entry();
    ASSERT_NE(e, nullptr);
    char a[FTN_ADDRESS_TEXT];
    ASSERT_FALSE(e->node->addresses.empty());
    EXPECT_STREQ(format_address(a, &e->node->addresses[0]), "2:5020/2");
}

} // namespace
