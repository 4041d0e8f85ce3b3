// Internet mail gated into the inbound and tossed by crashmail (its own throwaway configuration): the
// expected number of messages, nothing bad, and per case the tossed names, subject, attributes and
// kludge lines against a block written by hand.
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"
#include "mail/gateway/to_ftn.h"
#include "mail/mime/charset.h"
#include "mail/pickup/pickup.h"
#include "run/runstate.h"
#include "core/lang/lang.h"
#include "mailer/packet/packet_test_util.h"
#include "peer_util.h"

#include <algorithm>
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns whatever the command writes to stdout. A popen failure gives an empty string and the
// exit status is dropped, so a caller that cares must look at the text itself.
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
        pclose(p);
    }
    return out;
}

// A throwaway crashmail installation under one temporary directory. The gateway writes its packets
// into inb, toss() runs crashmail over them, and the tests judge the result by the message files
// and the log.
struct Tosser {
    TempDir t;
    std::string prefs = t / "crashmail.prefs";
    Tosser() {
        // Parents come before children in this list because mkdir creates one level at a time: msg
        // must exist before msg/netmail.
        for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/dupes", "msg/testecho"})
            mkdir((t / d).c_str(), 0700);
        std::string T = t.path;
        // The addresses mirror the ones gateway() configures: crashmail is 2:5020/1 and its only
        // link, with an empty password, is the gateway at 2:5020/999. Changing either side alone
        // breaks the match between packet and tosser.
        write_text(prefs, "SYSOP \"Test Sysop\"\n"
                          "LOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\n"
                          "DUPEFILE \"" + T + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
                          "INBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T + "/outb\"\nTEMPDIR \"" + T + "/tmp\"\n"
                          "CREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T + "/outb\"\n"
                          "STATSFILE \"" + T + "/crashmail.stats\"\nCHECKPKTDEST\n"
                          "AKA 2:5020/1\nDOMAIN \"fidonet\"\n"
                          "NODE 2:5020/999 \"\" \"\"\n"
                          "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + T + "/msg/netmail\"\n"
                          "AREA \"BAD\" 2:5020/1 MSG \"" + T + "/msg/bad\"\n"
                          "AREA \"DEFAULT\" 2:5020/1 MSG \"" + T + "/msg/dupes\"\n"
                          "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" + T + "/msg/testecho\"\n"
                          "EXPORT 2:5020/999\n");
    }
    // The exit status is not looked at; success shows in the message directories, and the log goes
    // into the failure messages of the tests.
    void toss() {
        std::system(("crashmail SETTINGS " + prefs + " TOSS >" + t.path + "/out.txt 2>&1").c_str());
    }
    std::string log() { return read_text(t / "crashmail.log"); }
    // Gives the full paths of the messages in one area in the order of their numbers. 1.msg is
    // left out because by the *.msg convention it holds an area's high water mark, not mail. A
    // directory that cannot be opened gives an empty list.
    std::vector<std::string> messages(const char* sub) {
        std::vector<std::string> names;
        DIR* d = opendir((t / sub).c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' && strcmp(e->d_name, "1.msg") != 0) names.push_back(t / sub + "/" + e->d_name);
        if (d) closedir(d);
        // Compares the numbers after the last slash, since plain string order would put 10.msg
        // before 2.msg. Tests that pick messages by index rely on this order being the order of
        // tossing.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return atoi(a.c_str() + a.rfind('/') + 1) < atoi(b.c_str() + b.rfind('/') + 1);
        });
        return names;
    }
};

// One message file as crashmail wrote it: the parsed header, the raw text with its CR line ends,
// and the kludge lines picked out of that text.
struct Tossed {
    FtnMessage m{};
    std::string text;
    std::vector<std::string> kludges; // without their 0x01, TZUTC and MSGID serials as written
};

// Reads the header through the program's own reader, then takes everything after the fixed-size
// header as text. A file that cannot be opened is recorded as a failure and yields an empty
// Tossed, because gtest's ASSERT macros cannot be used in a function that returns a value.
Tossed read_tossed(const std::string& path) {
    Tossed s;
    BufferedFile* f = file_open(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return s;
    EXPECT_EQ(msg_read_header(f, &s.m, FORM_MSG), 1);
    file_seek(f, MessageHeader::SIZE, 0);
    s.text.assign(size_t(file_size(f)) - MessageHeader::SIZE, 0);
    file_read(s.text.data(), 1, s.text.size(), f);
    file_close(f);
    size_t p = 0;
    while (p < s.text.size()) {
        size_t e = s.text.find('\r', p);
        // The last line may lack a CR; it then runs to the end of the text, and p = e + 1 ends the
        // loop.
        if (e == std::string::npos) e = s.text.size();
        // A kludge is a line whose first byte is 0x01. The byte is cut off and the CR left out, so
        // 0x01 "PID x" CR is stored as "PID x". A 0x01 further along a line does not count.
        if (s.text[p] == 1) s.kludges.push_back(s.text.substr(p + 1, e - p - 1));
        p = e + 1;
    }
    return s;
}

// The usual course of a test: gateway() saves a configuration, gate() turns a mail into a packet
// in crashmail's inbound, toss() runs crashmail, and read_tossed() reads back what arrived. gtest
// builds a new fixture for each test, so the directories start empty.
class GatedToCrashmail : public testing::Test {
  protected:
    Tosser tosser;
    TempDir home;
    void SetUp() override {
        set_test_tables();
        ftn_settings().headers_carry_zone_point = true;
        config_set_home(home.path.c_str());
        g_config.accounts.assign(1, MailAccount{});
        // The domain completes the gateway's host name to gw.example.org, the address the tests
        // mail to, and is also the domain in the In-Reply-To that must turn into a REPLY kludge.
        g_config.accounts[0].set_domain("example.org");
        // The gateway's inbound is the very directory crashmail tosses from, so no copying step is
        // needed between the two.
        g_config.set_inbound_dir((tosser.t / "inb").c_str());
        g_config.set_secure_inbound_dir("");
        g_config.set_sysop_name("Test Sysop");
        unload_gateway_config();
    }
    void TearDown() override {
        unload_gateway_config();
        g_config.accounts.clear();
    }
    // Saves a gateway with a single entry. Type 1 is used for the netmail tests and type 2 for the
    // echomail test; max_size matters where a mail is to be split, and a negative ftn_charset
    // leaves the character set out.
    void gateway(unsigned type, uint32_t max_size = 0, int ftn_charset = -1) {
        GatewayConfig out;
        // Bit 0x80 goes together with the character set: 0xA0 is 0x20 plus 0x80, set just when an
        // index follows.
        out.set_gateway_flags(ftn_charset >= 0 ? 0xA0 : 0x20);
        if (ftn_charset >= 0) out.set_ftn_in_charset(uint32_t(ftn_charset));
        out.set_max_message_size(max_size);
        out.set_gateway_user("UUCP");
        out.akas.push_back({0, 2, 5020, 999, 0});
        auto e = std::make_unique<GatewayEntry>();
        // The low bits hold the type and bit 4 is added to it, so type 1 is stored as 0x11 and
        // type 2 as 0x12.
        e->set_type_byte(type | 1u << 4);
        e->set_account_mask(1);
        FtnAddress node{0, 2, 5020, 1, 0};
        address_store(e->node_address(), &node);
        e->lines[0] = "Ivan Petrov";
        e->lines[1] = "ivan";
        e->lines[2] = "gw";
        e->lines[4] = "TEST.ECHO";
        e->lines[7] = "Test gateway";
        // Ownership of the entry moves into the configuration here; e is null afterwards, so every
        // field has to be set before this.
        out.entries.push_back(std::move(e));
        ASSERT_EQ(save_gateway_config(&out), 1);
        // Drops what is loaded, so that the next gateway_config() works from the configuration
        // just saved.
        unload_gateway_config();
    }
    // Gates one mail and returns the gateway's result, which the tests expect to be 0. Sender and
    // subject are passed raw, with encoded words still in place, so decoding is left to the code
    // under test.
    int gate(const std::string& mail, const char* recipient) {
        std::string path = home / "mail.txt";
        write_text(path, mail);
        std::string sender, subject;
        for (const char* name : {"From: ", "Subject: "}) {
            // The leading line feed ties the match to the start of a line, so "Reply-To: " or text
            // within a value is not taken for the header. A value ends at the next line feed, so
            // folded headers are not supported.
            size_t s = mail.find(std::string("\n") + name);
            std::string v = s == std::string::npos ? "" : mail.substr(s + 1 + strlen(name));
            v = v.substr(0, v.find('\n'));
            (name[0] == 'F' ? sender : subject) = v;
        }
        if (mail.rfind("From: ", 0) == 0) sender = mail.substr(6, mail.find('\n') - 6);
        int r = rfc822_to_ftn_message(path.c_str(), 1, recipient, sender, subject, nullptr,
                                      "Tue, 1 Dec 2026 10:00:00 +0000", nullptr, nullptr);
        // A run packet stays out of a tosser's sight until it is closed; without this call the
        // toss that follows would find nothing.
        gateway_close_run_packets();
        return r;
    }
};

// The kludges as golden lines: the TZUTC value and generated serials are masked.
std::vector<std::string> masked(const std::vector<std::string>& kludges) {
    std::vector<std::string> out;
    for (std::string k : kludges) {
        // The offset depends on the time zone of the machine running the test.
        if (k.rfind("TZUTC ", 0) == 0) k = "TZUTC *";
        if (k.rfind("Via ", 0) == 0) continue; // crashmail's own
        // Keeps the part number and the plus signs and masks what precedes them: "01/03
        // +++++++++++" is 5 + 1 + 11 = 17 characters.
        if (k.rfind("SPLIT: ", 0) == 0) k = "SPLIT: * " + k.substr(k.size() - 17);
        out.push_back(k);
    }
    return out;
}

TEST_F(GatedToCrashmail, NetmailWithReplyKludgesAndHostileFields) {
    REQUIRE_PEER("crashmail");
    gateway(1);
    // "\x01" stands in a literal of its own because F is a hex digit and would be taken into the
    // escape. The body's second piece needs the explicit length 23, as it contains NULs at which a
    // plain C string would end: 10 characters of "before NUL", 5 control bytes, 7 of " forged" and
    // the line feed.
    std::string mail = std::string("From: =?iso-8859-1?Q?Evil=0D=01INTL_1:1/1_2:2/2?= <e@x.org>\n"
                                   "Reply-To: Replies <replies@x.org>\n"
                                   "To: ivan@gw.example.org\n"
                                   "Subject: =?iso-8859-1?Q?hi=0D=0A=01FLAGS_DIR?=\n"
                                   "Message-ID: <MSGID_2=3A5020=2F7_1a2b3c4d@x.org>\n"
                                   "In-Reply-To: <MSGID_2=3A5020=2F1_00000042@example.org>\n"
                                   "\n"
                                   "line one\n"
                                   "\x01" "FMPT 5\n") +
                       std::string("before NUL\0\x02\0\x01\x02 forged\n", 23) + "last\n";
    ASSERT_EQ(gate(mail, "ivan@gw.example.org"), 0);
    tosser.toss();
    std::string log = tosser.log();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << log;
    std::vector<std::string> tossed = tosser.messages("msg/netmail");
    ASSERT_EQ(tossed.size(), 1u) << log;
    Tossed t = read_tossed(tossed[0]);
    // Each decoded control character becomes one space. CR and 0x01 give the two spaces in the
    // name, CR, LF and 0x01 the three in the subject, so neither field can start a kludge line.
    EXPECT_EQ(t.m.header.from(), "Evil  INTL 1:1/1 2:2/2");
    EXPECT_EQ(t.m.header.to(), "ivan");
    EXPECT_EQ(t.m.header.subject(), "hi   FLAGS DIR");
    EXPECT_EQ(t.m.header.attribute() & ATTR_PRIVATE, ATTR_PRIVATE);
    // The whole list is compared, so an extra kludge fails as well as a missing one. The MSGID is
    // recovered from the Message-ID: =3A is a colon, =2F a slash and the underscore a space, which
    // turns MSGID_2=3A5020=2F7_1a2b3c4d into "MSGID 2:5020/7 1a2b3c4d". REPLYADDR comes from
    // Reply-To and REPLYALSO from From.
    EXPECT_EQ(masked(t.kludges), (std::vector<std::string>{
                                     "INTL 2:5020/1 2:5020/999",
                                     "PID Corvane 2.26",
                                     "TZUTC *",
                                     "MSGID: 2:5020/7 1a2b3c4d",
                                     "REPLYTO 2:5020/999 UUCP",
                                     "REPLYADDR replies@x.org",
                                     "REPLYALSO e@x.org",
                                     "REPLY: 2:5020/1 00000042",
                                 }));
    // A 0x01 at the start of a body line is replaced by @, which keeps the line as readable text
    // and stops a tosser from obeying it.
    EXPECT_NE(t.text.find("\r@FMPT 5\r"), std::string::npos);
    // The two NULs are removed, as a NUL ends the text of a packed message and would cut off the
    // rest. The 0x01 in mid-line stays, since it does not begin a line there.
    EXPECT_NE(t.text.find("before NUL\x02\x01\x02 forged\rlast\r"), std::string::npos);
}

// A netmail refused by a rule list of kind 2 goes back to its sender in a packet of its own; crashmail
// tosses it into the sender's netmail area, the original's kludges quoted as text, ten lines of it.
TEST_F(GatedToCrashmail, ReturnReachesTheSendersNetmailArea) {
    REQUIRE_PEER("crashmail");
    gateway(1);
    // The reference is held to the end of the test because ctx below keeps a bare pointer to the
    // same configuration.
    GatewayRef cfg = gateway_config();
    ASSERT_TRUE(cfg);
    RuleList refuse;
    refuse.set_kind(2);
    refuse.set_list_options(0x01);
    refuse.line = home / "refused.txt";
    write_text(refuse.line, "Mail to this address is not gated.\n");
    TestMessage m;
    m.from = "Petr Sender";
    m.to = "john@example.com";
    m.subject = "Hello";
    m.origin = {0, 2, 5020, 1, 0};
    m.destination = {0, 2, 5020, 999, 0};
    m.text = "\001INTL 2:5020/999 2:5020/1\r\001MSGID: 2:5020/1 1234abcd\r";
    // Fourteen lines, so that the limit of ten quoted lines really cuts something off.
    for (int i = 1; i <= 14; i++)
        m.text += "line " + std::to_string(i) + "\r";
    std::string path = home / "refused.pkt";
    build_packet(path, PKT_TYPE2PLUS, {m}, nullptr, true, FtnAddress{0, 2, 5020, 1, 0}, FtnAddress{0, 2, 5020, 999, 0});
    // The scan takes a plain function pointer, so the lambda cannot capture and reaches its data
    // through the cookie. The result starts at 0, which makes the later check for 1 fail if the
    // callback never runs.
    struct Ctx {
        const GatewayConfig* cfg;
        const RuleList* rules;
        int result = 0;
    } ctx{cfg.get(), &refuse};
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* msg, const FtnAddress*, void* cookie) {
            Ctx* c = static_cast<Ctx*>(cookie);
            c->result = return_netmail_to_sender(msg, *c->cfg, *c->cfg->entries[0], c->rules);
            return 0;
        },
        0, &ctx);
    ASSERT_EQ(ctx.result, 1);
    // No run packet has to be closed first, unlike after gate(): the return is already complete in
    // its own packet.
    tosser.toss();
    std::string log = tosser.log();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << log;
    std::vector<std::string> tossed = tosser.messages("msg/netmail");
    ASSERT_EQ(tossed.size(), 1u) << log;
    Tossed t = read_tossed(tossed[0]);
    EXPECT_EQ(t.m.header.from(), "Corvane");
    EXPECT_EQ(t.m.header.to(), "Petr Sender");
    EXPECT_EQ(t.m.header.subject(), main_message(264));
    std::vector<std::string> k = masked(t.kludges);
    // Exactly one live INTL: a second would mean the original's kludge had passed through as a
    // control line and could send the return to the wrong address.
    EXPECT_EQ(std::count_if(k.begin(), k.end(), [](const std::string& x) { return x.rfind("INTL ", 0) == 0; }), 1);
    EXPECT_NE(std::find(k.begin(), k.end(), "INTL 2:5020/1 2:5020/999"), k.end()) << "the return's own";
    EXPECT_EQ(std::find(k.begin(), k.end(), "MSGID: 2:5020/1 1234abcd"), k.end());
    EXPECT_NE(t.text.find("Mail to this address is not gated.\r"), std::string::npos);
    EXPECT_NE(t.text.find("\r@INTL 2:5020/999 2:5020/1\r@MSGID: 2:5020/1 1234abcd\rline 1\r"), std::string::npos)
        << t.text;
    EXPECT_NE(t.text.find("line 10\r"), std::string::npos);
    EXPECT_EQ(t.text.find("line 11"), std::string::npos);
}

TEST_F(GatedToCrashmail, EchomailWithOriginAndAnOversizeMailInParts) {
    REQUIRE_PEER("crashmail");
    gateway(2, 2000);
    ASSERT_EQ(gate("From: Petr <petr@example.net>\nSubject: news\nMessage-ID: <x1@example.net>\n\nhello\n",
                   "ivan@gw.example.org"),
              0);
    std::string big = "From: Petr <petr@example.net>\nSubject: big\nMessage-ID: <x2@example.net>\n\n";
    // 120 lines of 41 bytes make 4920 bytes, more than twice the limit of 2000 and less than three
    // times, hence three parts.
    for (int i = 0; i < 120; i++) big += "0123456789012345678901234567890123456789\n";
    ASSERT_EQ(gate(big, "ivan@gw.example.org"), 0);
    tosser.toss();
    std::string log = tosser.log();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << log;
    std::vector<std::string> tossed = tosser.messages("msg/testecho");
    // One short message and three parts of the large one. The short one was gated first, so it has
    // the lowest number and is tossed[0].
    ASSERT_EQ(tossed.size(), 4u) << log;
    Tossed first = read_tossed(tossed[0]);
    EXPECT_EQ(first.m.header.to(), main_message(208)) << "the language file's name for all readers";
    EXPECT_EQ(first.m.header.from(), "Petr");
    EXPECT_EQ(first.m.header.subject(), "news");
    EXPECT_NE(first.text.find("\r--- Corvane 2.26\r * Origin: Test gateway (2:5020/999)\r"), std::string::npos)
        << first.text;
    std::string id;
    for (int i = 1; i <= 3; i++) {
        Tossed part = read_tossed(tossed[size_t(i)]);
        std::vector<std::string> k = masked(part.kludges);
        char want[40];
        // Has the shape masked() leaves behind: "SPLIT: * " and the last 17 characters, for
        // example "SPLIT: * 02/03 +++++++++++" for the second part.
        snprintf(want, sizeof want, "SPLIT: * %02d/03 +++++++++++", i);
        EXPECT_NE(std::find(k.begin(), k.end(), want), k.end()) << want;
        bool has_msgid = false;
        for (const std::string& line : k) has_msgid = has_msgid || line.rfind("MSGID: ", 0) == 0;
        // Just the first part carries a MSGID; the others are tied to it by their SPLIT lines.
        EXPECT_EQ(has_msgid, i == 1);
    }
}

TEST_F(GatedToCrashmail, CyrillicMailTranslatedIntoCp866) {
    REQUIRE_PEER("crashmail");
    REQUIRE_PEER("iconv");
    // The translation tables have to be in the home directory before load_charset is called.
    write_text(home / "codepage.dat", read_text(CORVANE_BINARY_DIR "/bin/codepage.dat"));
    CharsetTranslation cp866;
    ASSERT_EQ(load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "CP866", &cp866), 1);
    // The index found by load_charset is what the configuration stores, so the set must be loaded
    // before the gateway is saved.
    gateway(1, 0, cp866.index);
    // "Privet, mir" and the alphabet's capitals, in each Internet set.
    const char* utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80 "
                       "\xd0\x90\xd0\x91\xd0\x92\xd0\xaf\xd1\x8f\n";
    write_text(home / "utf8.txt", utf8);
    for (const char* set : {"koi8-r", "iso-8859-5"}) {
        SCOPED_TRACE(set);
        std::string body = run_output("iconv -f utf-8 -t " + std::string(set) + " " + home / "utf8.txt");
        write_text(home / "body.txt", body);
        // The expected bytes come from iconv, run on the same body the mail carries, so the
        // program's tables are checked against an independent converter.
        std::string expected = run_output("iconv -f " + std::string(set) + " -t cp866 " + home / "body.txt");
        ASSERT_FALSE(expected.empty());
        std::string mail = "From: Petr <petr@example.net>\nSubject: cyr\nMIME-Version: 1.0\n"
                           "Content-Type: text/plain; charset=" + std::string(set) + "\n\n" + body;
        ASSERT_EQ(gate(mail, "ivan@gw.example.org"), 0);
        tosser.toss();
        std::vector<std::string> tossed = tosser.messages("msg/netmail");
        ASSERT_EQ(tossed.size(), 1u) << tosser.log();
        Tossed t = read_tossed(tossed[0]);
        std::vector<std::string> k = masked(t.kludges);
        EXPECT_NE(std::find(k.begin(), k.end(), "CHRS: CP866 2"), k.end());
        // The line feed that ends the one-line body is a CR in the tossed text. The check for an
        // empty string above also keeps back() valid.
        expected.back() = '\r';
        EXPECT_NE(t.text.find(expected), std::string::npos);
        // Removes the message so that the next character set again finds exactly one in the area.
        unlink(tossed[0].c_str());
    }
}

// A process killed while it appends to a run packet: a toss in between sees no packet, and after the
// start-up recovery crashmail tosses a whole one.
TEST_F(GatedToCrashmail, KilledWhileAppendingLeavesNoPartialPacket) {
    REQUIRE_PEER("crashmail");
    gateway(1);
    std::string path = home / "mail.txt";
    std::string body(3000, 'z');
    write_text(path, "From: Petr <petr@example.net>\nSubject: again\n\n" + body + "\n");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // The child never leaves this loop, so it neither returns into gtest nor closes the run
        // packet; the kill always finds the packet unfinished.
        for (;;) {
            std::string sender = "Petr <petr@example.net>", subject = "again";
            rfc822_to_ftn_message(path.c_str(), 1, "ivan@gw.example.org", sender, subject, nullptr, "", nullptr,
                                  nullptr);
        }
    }
    // Must come before the kill: a failed fork gives -1, and kill(-1, SIGKILL) would hit every
    // process the user may signal.
    ASSERT_GT(child, 0);
    // Wait until a few messages are in, then kill it in the middle of whatever it is doing.
    std::string inb = tosser.t / "inb";
    // Polls every 10 ms, about four seconds at most. With bodies of 3000 bytes, 40000 bytes are
    // around a dozen messages, enough to lose a partial last one and still reach the ten required
    // below.
    for (int i = 0; i < 400; i++) {
        struct stat st {};
        bool big = false;
        if (DIR* d = opendir(inb.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && stat((inb + "/" + e->d_name).c_str(), &st) == 0 && st.st_size > 40000)
                    big = true;
            closedir(d);
        }
        if (big) break;
        usleep(10000);
    }
    kill(child, SIGKILL);
    int status;
    // Waits until the child is really gone, so nothing is still being written when the toss and
    // the recovery look at the packet.
    waitpid(child, &status, 0);
    tosser.toss();
    EXPECT_TRUE(tosser.messages("msg/netmail").empty()) << "a tosser in between takes nothing";
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << tosser.log();
    // One packet is recovered. Only from here on may crashmail see it, which is why the toss above
    // had to find nothing.
    EXPECT_EQ(gateway_recover_run_packets(), 1);
    tosser.toss();
    std::string log = tosser.log();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << log;
    std::vector<std::string> tossed = tosser.messages("msg/netmail");
    EXPECT_GE(tossed.size(), 10u) << log;
    for (const std::string& t : tossed) {
        Tossed m = read_tossed(t);
        EXPECT_NE(m.text.find(body + "\r"), std::string::npos) << "every tossed message is whole";
    }
}

// Returns the first interpreter that can import aiosmtpd, or an empty string. The python3 found
// through PATH may lack the module while the system's own has it, hence two candidates.
std::string aiosmtpd_python() {
    for (const char* p : {"python3", "/usr/bin/python3"})
        if (std::system((std::string(p) + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0) return p;
    return "";
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port in a is still zero, which lets the kernel choose a free one; getsockname then reads
    // back which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A corpus made with Python's email package, sent with swaks into an aiosmtpd sink that stores the
// exact bytes; each stored mail fed to the incoming dispatch and tossed by crashmail.
TEST_F(GatedToCrashmail, CorpusThroughSwaksAndTheDispatch) {
    REQUIRE_PEER("crashmail");
    REQUIRE_PEER("swaks");
    REQUIRE_PEER("iconv");
    std::string python = aiosmtpd_python();
    REQUIRE_AVAILABLE(!python.empty(), "python3-aiosmtpd");
    write_text(home / "codepage.dat", read_text(CORVANE_BINARY_DIR "/bin/codepage.dat"));
    CharsetTranslation cp866;
    ASSERT_EQ(load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "CP866", &cp866), 1);
    gateway(1, 0, cp866.index);
    std::string corpus = home / "corpus", sink = home / "sink";
    mkdir(corpus.c_str(), 0700);
    mkdir(sink.c_str(), 0700);
    ASSERT_EQ(std::system((python + " " CORVANE_SOURCE_DIR "/tests/interop/gateway/make_corpus.py " + corpus).c_str()), 0);
    uint16_t port = free_port();
    Peer server({python, CORVANE_SOURCE_DIR "/tests/interop/gateway/smtp_sink.py", sink, std::to_string(port)});
    // The sink creates the file "ready" in its directory when it can be used. The wait is at most
    // 200 times 25 ms, five seconds, and the check after it tells a timeout from success.
    for (int i = 0; i < 200 && access((sink + "/ready").c_str(), F_OK) != 0; i++) usleep(25000);
    ASSERT_EQ(access((sink + "/ready").c_str(), F_OK), 0);
    int count = 0;
    // The corpus is numbered from 00 without gaps; the first missing number ends the loop, and
    // count is then the number of mails sent.
    for (;; count++) {
        char name[32];
        snprintf(name, sizeof name, "/%02d.eml", count);
        if (access((corpus + name).c_str(), F_OK) != 0) break;
        std::string cmd = "swaks --silent 2 --server 127.0.0.1:" + std::to_string(port) +
                          " --from petr@example.net --to ivan@gw.example.org --data - < " + corpus + name;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    server.stop();
    // Without a lower bound an empty corpus would pass, since the loops below would have nothing
    // to check.
    ASSERT_GE(count, 4);
    PickupContext context;
    context.account = &g_config.accounts[0];
    g_config.set_temp_dir((home.path + "/").c_str());
    action_word = ACTION_MAIL_POLL; // the gateway takes mail of unknown senders only in a mail poll
    // The sink numbers its files from 1 and the corpus from 0, so m001.eml is the stored form of
    // 00.eml.
    for (int i = 1; i <= count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/m%03d.eml", i);
        BufferedFile* f = file_open((sink + name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(process_incoming_email(&context, f, uint32_t(i), 1), 1) << name;
        file_close(f);
    }
    // action_word is global; resetting it keeps the mail-poll state from reaching later tests.
    action_word = 0;
    // This test does not go through gate(), so it has to close the run packets itself before the
    // toss.
    gateway_close_run_packets();
    tosser.toss();
    std::string log = tosser.log();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << log;
    std::vector<std::string> tossed = tosser.messages("msg/netmail");
    ASSERT_EQ(tossed.size(), size_t(count)) << log;
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        char name[32];
        snprintf(name, sizeof name, "/%02d.expect", i);
        // The first line of an .expect file is the subject and the rest is the body, both turned
        // from UTF-8 into the CP866 bytes that the tossed message should hold.
        std::string expect = run_output("iconv -f utf-8 -t cp866 " + corpus + name);
        std::string subject = expect.substr(0, expect.find('\n'));
        std::string body = expect.substr(subject.size() + 1);
        body.back() = '\r';
        // Mails were sent, dispatched and tossed in corpus order, so the numeric sort in
        // messages() makes index i match the .expect file of the same number.
        Tossed t = read_tossed(tossed[size_t(i)]);
        EXPECT_EQ(t.m.header.subject(), subject);
        EXPECT_EQ(t.m.header.from(), "Petr Ivanov");
        EXPECT_NE(t.text.find(body), std::string::npos) << t.text;
        std::vector<std::string> k = masked(t.kludges);
        EXPECT_NE(std::find(k.begin(), k.end(), "CHRS: CP866 2"), k.end());
    }
    // The mail with Reply-To and Sender: the reply kludges carry bare addresses.
    Tossed last = read_tossed(tossed.back());
    std::vector<std::string> k = masked(last.kludges);
    EXPECT_NE(std::find(k.begin(), k.end(), "REPLYADDR replies@example.net"), k.end());
    EXPECT_NE(std::find(k.begin(), k.end(), "REPLYALSO petr@example.net"), k.end());
}

} // namespace
