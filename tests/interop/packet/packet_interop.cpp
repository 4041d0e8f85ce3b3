// Our packets tossed by crashmail (its own throwaway configuration), and crashwrite's packets read by
// our scanner.
#include "mailer/packet/packet.h"
#include "mailer/packet/packet_test_util.h"
#include "peer_util.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

struct Tosser {
    TempDir t;
    std::string prefs = t / "crashmail.prefs";
    Tosser() {
        for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/testecho"})
            mkdir((t / d).c_str(), 0700);
        std::string T = t.path;
        write_text(prefs, "SYSOP \"Test Sysop\"\n"
                          "LOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\n"
                          "DUPEFILE \"" + T + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
                          "INBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T + "/outb\"\nTEMPDIR \"" + T + "/tmp\"\n"
                          "CREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T + "/outb\"\n"
                          "STATSFILE \"" + T + "/crashmail.stats\"\nCHECKPKTDEST\n"
                          "AKA 2:5020/1\nDOMAIN \"fidonet\"\n"
                          "NODE 2:5020/2 \"\" \"PKTPW\"\nNODE 2:5020/2.7 \"\" \"PKTPW\"\n"
                          "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + T + "/msg/netmail\"\n"
                          "AREA \"BAD\" 2:5020/1 MSG \"" + T + "/msg/bad\"\n"
                          "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" + T + "/msg/testecho\"\n"
                          "EXPORT 2:5020/2 2:5020/2.7\n"
                          "ROUTE \"2:5020/2.7\" \"2:5020/2.7\" 2:5020/1\n");
    }
    int toss() { return std::system(("crashmail SETTINGS " + prefs + " TOSS >" + t.path + "/out.txt 2>&1").c_str()); }
    std::string log() { return read_text(t / "crashmail.log"); }
    std::vector<std::string> files(const char* sub) {
        std::vector<std::string> names;
        DIR* d = opendir((t / sub).c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (d) closedir(d);
        return names;
    }
};

// The ".msg" crashmail wrote, read by our reader: header, kludges and text.
struct Stored {
    FtnMessage m{};
    std::string text;
};
Stored read_stored(const std::string& path) {
    Stored s;
    BufferedFile* f = file_open(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return s;
    EXPECT_EQ(msg_read_header(f, &s.m, FORM_MSG), 1);
    file_seek(f, 0, 0);
    s.text.assign(size_t(file_size(f)), 0);
    file_read(s.text.data(), 1, s.text.size(), f);
    file_close(f);
    return s;
}

std::vector<TestMessage> netmail_and_echo(const FtnAddress& from) {
    std::vector<TestMessage> m(2);
    m[0].from = "Point User";
    m[0].to = "Test Sysop";
    m[0].subject = "Netmail subject";
    m[0].origin = from;
    m[0].destination = FtnAddress{1, 2, 5020, 1, 0};
    m[0].attributes = ATTR_PRIVATE | WRITE_PID;
    m[0].text = "Netmail body line\r";
    m[1].from = "Point User";
    m[1].to = "All";
    m[1].subject = "Echo subject";
    m[1].origin = from;
    m[1].destination = FtnAddress{1, 2, 5020, 1, 0};
    m[1].attributes = WRITE_ECHO;
    m[1].area = "TEST.ECHO";
    m[1].text = "Echo body\r--- test\r * Origin: test (2:5020/2)\rSEEN-BY: 5020/1 2\r\001PATH: 5020/2\r";
    return m;
}

class Crashmail : public testing::Test {
  protected:
    void SetUp() override {
        set_test_tables();
        ftn_settings().headers_carry_zone_point = true;
    }
};

TEST_F(Crashmail, TossesOurType2AndType2PlusPackets) {
    REQUIRE_PEER("crashmail");
    struct Case {
        const char* name;
        int kind;
        FtnAddress from;
    } cases[] = {
        {.name = "type 2 from a node", .kind = PKT_TYPE2, .from = {1, 2, 5020, 2, 0}},
        {.name = "type 2+ from a point", .kind = PKT_TYPE2PLUS, .from = {1, 2, 5020, 2, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tosser tosser;
        build_packet(tosser.t / "inb/00000001.pkt", c.kind, netmail_and_echo(c.from), "PKTPW", true, c.from,
                     FtnAddress{1, 2, 5020, 1, 0});
        tosser.toss();
        std::string log = tosser.log();
        EXPECT_NE(log.find("Tossing 00000001.pkt"), std::string::npos) << log;
        EXPECT_EQ(log.find("bad"), std::string::npos) << log;
        EXPECT_EQ(log.find("not to me"), std::string::npos) << log;
        EXPECT_TRUE(tosser.files("inb").empty()) << log;
        EXPECT_TRUE(tosser.files("msg/bad").empty()) << log;

        std::vector<std::string> netmail = tosser.files("msg/netmail");
        netmail.erase(std::remove(netmail.begin(), netmail.end(), "1.msg"), netmail.end()); // a high-water mark
        ASSERT_EQ(netmail.size(), 1u) << log;
        Stored s = read_stored(tosser.t / ("msg/netmail/" + netmail[0]));
        EXPECT_EQ(s.m.header.from(), "Point User");
        EXPECT_EQ(s.m.header.to(), "Test Sysop");
        EXPECT_EQ(s.m.header.subject(), "Netmail subject");
        EXPECT_EQ(s.m.origin.zone, 2);
        EXPECT_EQ(s.m.origin.net, 5020);
        EXPECT_EQ(s.m.origin.node, 2);
        EXPECT_EQ(s.m.origin.point, c.from.point);
        EXPECT_EQ(s.m.destination.node, 1);
        EXPECT_TRUE(s.m.attributes & ATTR_PRIVATE);
        EXPECT_NE(s.text.find("\001INTL 2:5020/1 2:5020/2\r"), std::string::npos);
        EXPECT_EQ(s.text.find("\001FMPT 7\r") != std::string::npos, c.from.point == 7);
        EXPECT_NE(s.text.find(c.from.point ? "\001MSGID: 2:5020/2.7 " : "\001MSGID: 2:5020/2 "), std::string::npos);
        EXPECT_NE(s.text.find("Netmail body line"), std::string::npos);
        msg_release(&s.m);

        // The same folder walked as a netmail folder.
        ftn_settings().netmail_dir = tosser.t / "msg/netmail/";
        NetmailIterator* it = nullptr;
        FtnMessage walked{};
        int found = 0;
        while (netmail_next(&walked, 1, &it))
            if (walked.header.subject() == "Netmail subject") {
                ++found;
                EXPECT_EQ(walked.origin.point, c.from.point);
                EXPECT_GT(walked.text_length, 0u);
            }
        EXPECT_EQ(found, 1);

        std::vector<std::string> echo = tosser.files("msg/testecho");
        echo.erase(std::remove(echo.begin(), echo.end(), "1.msg"), echo.end());
        ASSERT_EQ(echo.size(), 1u) << log;
        Stored e = read_stored(tosser.t / ("msg/testecho/" + echo[0]));
        EXPECT_EQ(e.m.header.subject(), "Echo subject");
        EXPECT_NE(e.text.find("Echo body"), std::string::npos);
        msg_release(&e.m);
    }
}

// A netmail we wrote into a MSG folder, exported by crashmail's scan into a packet that our scanner
// reads back: crashmail as an independent reader of our "*.msg" files.
TEST_F(Crashmail, ScansANetmailWeWrote) {
    REQUIRE_PEER("crashmail");
    Tosser tosser;
    ftn_settings().netmail_dir = tosser.t / "msg/netmail/";
    netmail_reset_numbering();
    // crashmail keeps its high-water mark in 1.msg: our message goes above it.
    write_text(tosser.t / "msg/netmail/lastread", std::string("\001\000", 2));
    uint32_t number = 0;
    BufferedFile* f = netmail_create_next(&number);
    EXPECT_EQ(number, 2u);
    ASSERT_NE(f, nullptr);
    uint32_t attributes = ATTR_PRIVATE | ATTR_LOCAL;
    FtnAddress from{1, 2, 5020, 1, 0}, to{1, 2, 5020, 2, 7};
    ASSERT_EQ(msg_write_header(FORM_MSG, f, "Test Sysop", "Point User", &attributes, "Written by us", nullptr, &from,
                               &to, nullptr),
              1);
    const char body[] = "A reply from the sysop\r";
    file_write(body, 1, sizeof body, f);
    file_close(f);
    std::system(("crashmail SETTINGS " + tosser.prefs + " SCAN >" + tosser.t.path + "/out.txt 2>&1").c_str());
    std::string log = tosser.log();
    // Unpacked netmail for a point lands as a ".out" packet in the point's folder of the outbound.
    std::string packet;
    if (FILE* p = popen(("find " + tosser.t / "outb" + " -type f -name '*.?ut'").c_str(), "r")) {
        char line[512];
        if (fgets(line, sizeof line, p)) packet = std::string(line, strcspn(line, "\n"));
        pclose(p);
    }
    ASSERT_FALSE(packet.empty()) << log;
    // Our scanner tells packets by their contents; the name only matters for ".p2k".
    std::string named = tosser.t / "00000001.pkt";
    ASSERT_EQ(rename(packet.c_str(), named.c_str()), 0);
    packet = named;
    struct Found {
        int count = 0;
        std::string subject, from, to;
        FtnAddress origin{}, destination{};
    } found;
    pkt_scan_messages(
        packet.c_str(),
        [](FtnMessage* m, const FtnAddress*, void* cookie) {
            Found* f = static_cast<Found*>(cookie);
            ++f->count;
            f->subject = m->header.subject();
            f->from = m->header.from();
            f->to = m->header.to();
            f->origin = m->origin;
            f->destination = m->destination;
            return 0;
        },
        0, &found);
    ASSERT_EQ(found.count, 1) << log;
    EXPECT_EQ(found.subject, "Written by us");
    EXPECT_EQ(found.from, "Test Sysop");
    EXPECT_EQ(found.to, "Point User");
    EXPECT_EQ(found.destination.point, 7); // our TOPT kludge
    EXPECT_EQ(found.destination.node, 2);
    EXPECT_EQ(found.origin.node, 1);
}

struct Scanned {
    std::vector<FtnMessage> messages;
    std::vector<FtnAddress> packet_origins;
    std::vector<std::string> texts;
};

int keep_and_record(FtnMessage* m, const FtnAddress* origin, void* cookie) {
    Scanned* s = static_cast<Scanned*>(cookie);
    FtnMessage copy = *m;
    copy.area = m->area ? strdup(m->area) : nullptr;
    s->messages.push_back(copy);
    s->packet_origins.push_back(*origin);
    std::string text(m->text_length, 0);
    file_read(text.data(), 1, text.size(), m->file);
    s->texts.push_back(text);
    return 0;
}

TEST_F(Crashmail, CrashwritePacketsAreScanned) {
    REQUIRE_PEER("crashwrite");
    TempDir t;
    write_text(t / "text.txt", "Line one\nLine two\n");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* area;
    } cases[] = {
        {.name = "netmail", .extra = {}, .area = nullptr},
        {.name = "echomail", .extra = {"AREA", "TEST.ECHO"}, .area = "TEST.ECHO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = t / c.name;
        mkdir(out.c_str(), 0700);
        std::string command = "crashwrite DIR " + out +
                              " FROMNAME 'Point User' FROMADDR 2:5020/2.7 TONAME 'Test Sysop' TOADDR 2:5020/1"
                              " SUBJECT 'From crashwrite' TEXT " + (t / "text.txt") + " PASSWORD PKTPW";
        for (const std::string& e : c.extra) command += " " + e;
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
        DIR* d = opendir(out.c_str());
        std::string name;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') name = e->d_name;
        closedir(d);
        ASSERT_FALSE(name.empty());
        std::string path = out + "/" + name;
        std::string before = read_text(path);
        ASSERT_GE(before.size(), 58u);
        EXPECT_EQ(pkt_kind(path.c_str(), reinterpret_cast<const uint8_t*>(before.data()), before.size()),
                  PKT_TYPE2PLUS);
        Scanned s;
        pkt_scan_messages(path.c_str(), keep_and_record, 0, &s);
        ASSERT_EQ(s.messages.size(), 1u);
        const FtnMessage& m = s.messages[0];
        EXPECT_EQ(m.header.from(), "Point User");
        EXPECT_EQ(m.header.to(), "Test Sysop");
        EXPECT_EQ(m.header.subject(), "From crashwrite");
        EXPECT_STREQ(m.packet_password, "PKTPW");
        EXPECT_EQ(s.packet_origins[0].zone, 2);
        EXPECT_EQ(s.packet_origins[0].node, 2);
        EXPECT_EQ(s.packet_origins[0].point, 7);
        EXPECT_EQ(m.origin.point, 7);
        EXPECT_EQ(m.destination.node, 1);
        EXPECT_STREQ(m.area, c.area);
        EXPECT_NE(s.texts[0].find("Line one"), std::string::npos);
        EXPECT_EQ(s.texts[0].back(), '\0');
        EXPECT_EQ(read_text(path), before); // all kept: untouched
        free(m.area);
    }
}

} // namespace
