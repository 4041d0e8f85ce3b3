/*
 * Runs the gateway's conversion, entry matching, sent marks and queue hand-off against hand-built
 * packets and stored messages in a temporary directory. The Gate fixture sets the process-wide
 * configuration and a GatewayConfig of its own. Its convert and one helpers write a packet, scan
 * it and pass what the scan yields through gateway_build_mail with a fixed clock. GateQueue puts
 * recording functions in place of the queue's own, so tests can inspect the records and files
 * handed over. Because the configuration, language, queue and pending marks outlive a test, tests
 * put back or clear what later ones would trip over.
 */
#include "mail/gateway/gate.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/lang/lang.h"
#include "mailer/packet/packet.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "mail/gateway/queued_mail_test_util.h"
#include "mailer/queue/records.h"

namespace {

// The defaults form a message that entry 0 of the fixture converts: private netmail from node
// 2:5020/7 to the gateway AKA 2:5020/999, with an Internet address as the to-name. A test changes
// just the fields it is about. Text lines end in CR, as in FTN messages, and control lines begin
// with byte 1.
struct PacketMsg {
    std::string to = "john@example.com", from = "Ivan Petrov", subject = "Hello";
    std::string date = "19 Dec 26  12:00:00";
    uint16_t orig_net = 5020, orig_node = 7, dest_net = 5020, dest_node = 999;
    uint16_t attribute = ATTR_PRIVATE;
    std::string text = "Body line\r";
};

// A type-2 packet from 2:5020/7 to the gateway AKA 2:5020/999, its messages written byte by byte.
void write_packet(const std::string& path, const std::vector<PacketMsg>& msgs,
                  const char* password = nullptr) {
    BufferedFile* f = file_open(path.c_str(), "w+bc");
    FtnAddress o{0, 2, 5020, 7, 0}, d{0, 2, 5020, 999, 0};
    pkt_write_header(f, PKT_TYPE2PLUS, &o, &d, password);
    for (const PacketMsg& m : msgs) {
        PackedMessageHeader h{};
        h.set_type(2);
        h.set_orig_node(m.orig_node);
        h.set_dest_node(m.dest_node);
        h.set_orig_net(m.orig_net);
        h.set_dest_net(m.dest_net);
        h.set_attribute(m.attribute);
        // The date field of a packed header is 20 bytes. The zeroed buffer and the limit of 19
        // leave a NUL at the end however long the test's date is; "19 Dec 26  12:00:00" is exactly
        // 19 characters.
        uint8_t date[20] = {};
        memcpy(date, m.date.data(), std::min<size_t>(19, m.date.size()));
        h.set_date(date);
        file_write(h.bytes, 1, sizeof h.bytes, f);
        // The strings follow the header in the order to, from, subject, text. Writing size plus
        // one sends the NUL with them, and that NUL is what separates one string from the next in
        // the packet.
        for (const std::string* s : {&m.to, &m.from, &m.subject, &m.text})
            file_write(s->c_str(), 1, s->size() + 1, f);
    }
    // Two zero bytes stand where the type word of a further message would be, which ends the
    // packet.
    file_write("\0\0", 1, 2, f);
    file_close(f);
}

HeaderListEntry header_item(const char* text, unsigned action) {
    HeaderListEntry e;
    e.text = text;
    e.set_action(action);
    return e;
}

struct Built {
    int result;
    GatewayMail mail;
};

// The value of the first field of that name (unfolded), or "(none)".
std::string field(const std::string& text, const std::string& name) {
    // Without a blank line find gives npos and substr takes the whole text, so a text that is all
    // header is searched as well.
    size_t end = text.find("\n\n");
    // The added leading LF lets the first header line match a search for LF plus name, and the
    // trailing LF gives the last line an end to find. The comparison is case-sensitive: "BCC" does
    // not find "Bcc".
    std::string head = "\n" + text.substr(0, end) + "\n";
    size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    // Skips the LF, the name, the colon and the blank: three characters besides the name.
    at += name.size() + 3;
    std::string v;
    while (true) {
        size_t e = head.find('\n', at);
        v += head.substr(at, e - at);
        // A line starting with a blank or tab continues the value. The LF is dropped and the blank
        // kept, so a subject folded as "a", LF, " b" comes back as "a b".
        if (e + 1 < head.size() && (head[e + 1] == ' ' || head[e + 1] == '\t')) {
            at = e + 1;
            continue;
        }
        return v;
    }
}

// Everything after the first blank line. A text without one and a text with an empty body both
// give an empty string.
std::string body_of(const std::string& text) {
    size_t end = text.find("\n\n");
    return end == std::string::npos ? "" : text.substr(end + 2);
}

// Counts header lines by name and colon without asking for the blank that field wants, so an empty
// field counts too. The body is cut off first, and the case of the name matters.
int count_fields(const std::string& text, const std::string& name) {
    std::string head = "\n" + text.substr(0, text.find("\n\n"));
    int n = 0;
    for (size_t at = head.find("\n" + name + ":"); at != std::string::npos;
         at = head.find("\n" + name + ":", at + 1))
        n++;
    return n;
}

// Base of the tests. Entry 0 is a netmail entry and entry 1 an echomail entry for TEST.AREA; tests
// that add entries rely on these two coming first, since gateway_build_mail is given the index
// from 0 while the matching functions answer with the number from 1.
struct Gate : ::testing::Test {
    TempDir dir;
    GatewayConfig cfg;
    // Fixed so that generated Message-IDs, which contain this number, and the news date, which may
    // not lie after it, can be compared with constant strings.
    const time_t now = 1797681600; // 19 Dec 2026 12:00:00 UTC
    std::string saved_tz;

    void SetUp() override {
        if (const char* tz = getenv("TZ")) saved_tz = tz;
        // Berlin is one hour ahead of UTC in winter and two in summer, and the expected dates
        // count on both. tzset is needed for the C library to take up the changed variable;
        // TearDown restores it the same way, with an empty saved value meaning that TZ is to be
        // unset.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        config_set_home(dir.path.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        // This domain is why Message-IDs in the tests end in ".fidonet". An origin without a
        // domain gets "fidonet.org" instead, which MessageIdForms checks. The tables have to be
        // handed to the address code after g_config is filled.
        DomainEntry fido{};
        fido.bytes[0] = 2;
        memcpy(fido.bytes + 2, "fidonet", 7);
        g_config.domains = {fido};
        address_set_tables(g_config.akas, {}, g_config.domains);
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("gate.example");
        g_config.set_work_dir((dir.path + "/").c_str());
        // Lets netmail entries convert now. EntryDecision sets it to 0 and the same message then
        // matches with a negative number.
        g_config.set_accounts_sent(1);
        ftn_settings().keep_scanned_packets = false;

        cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
        cfg.set_gateway_flags(0x20);
        cfg.set_line_width(30);
        // Stands in for characters that cannot be used in a sender's local part: "Ivan Petrov"
        // becomes Ivan_Petrov, and a name ending in byte E9 gets one underscore for it.
        cfg.set_replacement_char('_');
        // A message addressed to this name takes its recipients from the To, CC and BCC lines at
        // the top of its text, so many tests use "Gate" as the to-name.
        cfg.set_gateway_user("Gate");
        // Prefixes of the header lines a message's text may open with, with the action for them.
        // HostileNamesAndLines expects Content- and MIME- lines from a message to give way to the
        // gateway's own, while Reply-To is carried over; RecipientsFromTheText expects BCC to add
        // a recipient without leaving a field.
        cfg.headers2 = {header_item("To:", 2),      header_item("CC:", 1),   header_item("BCC:", 1),
                        header_item("Content-", 2), header_item("MIME-", 2), header_item("Reply-To:", 1),
                        header_item("", 0)};
        add_entry(1, "", "", "");
        add_entry(3, "", "", "TEST.AREA");
    }
    void TearDown() override {
        // The list of waiting marks is shared by the whole process. A mark left over would make a
        // later test's message at the same place look as if its copy were still queued.
        gateway_pending_clear();
        g_config.accounts.clear();
        g_config.set_accounts_sent(0);
        g_config.set_news_send_marked(0);
        address_set_tables({}, {}, {});
        if (saved_tz.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_tz.c_str(), 1);
        tzset();
    }
    // Appends an entry for node 2:5020/7 with the first account and returns it for further
    // settings. The vector holds unique_ptrs, so the returned reference stays good when later
    // calls make the vector grow; EntryDecision keeps several of them at once.
    GatewayEntry& add_entry(unsigned type, const char* description, const char* name, const char* area) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(type);
        e->set_account_mask(1);
        FtnAddress node{0, 2, 5020, 7, 0};
        address_store(e->node_address(), &node);
        e->lines[0] = description;
        e->lines[1] = name;
        e->lines[4] = area;
        cfg.entries.push_back(std::move(e));
        return *cfg.entries.back();
    }

    // Every message of the packet through the converter with that entry.
    std::vector<Built> convert(const std::vector<PacketMsg>& msgs, size_t entry) {
        std::string path = dir / "test.pkt";
        write_packet(path, msgs);
        // The scan takes a plain function pointer, so its lambda cannot capture. The fixture, the
        // entry index and the result list travel through the cookie instead.
        struct Ctx {
            Gate* self;
            size_t entry;
            std::vector<Built> out;
        } ctx{this, entry, {}};
        pkt_scan_messages(
            path.c_str(),
            [](FtnMessage* m, const FtnAddress*, void* cookie) {
                Ctx* c = static_cast<Ctx*>(cookie);
                Built b;
                // The conversion runs inside the callback, while the scanner's message is at hand,
                // and the finished mail is moved into the list. Returning 0 leaves the message in
                // its packet whatever the conversion decided.
                b.result = gateway_build_mail(m, c->self->cfg, c->entry, c->self->now, &b.mail);
                c->out.push_back(std::move(b));
                return 0;
            },
            1, &ctx);
        return ctx.out;
    }
    // Converts a single message, by default with the netmail entry. If the scan yields nothing the
    // expectation fails, and an empty result is returned so that the vector is not indexed out of
    // range.
    Built one(const PacketMsg& m, size_t entry = 0) {
        std::vector<Built> b = convert({m}, entry);
        EXPECT_EQ(b.size(), 1u);
        return b.empty() ? Built{} : std::move(b[0]);
    }
};

TEST_F(Gate, NetmailToAnAddress) {
    PacketMsg m;
    // TZUTC 0300 has to win over the zone of the process: the date ends in +0300 although Berlin
    // would give +0100. The three control lines must not turn up in the body.
    m.text = "\001MSGID: 2:5020/7 1a2b3c4d\r\001TZUTC: 0300\r\001PID: x\rFirst line\rSecond line\r";
    Built b = one(m);
    ASSERT_EQ(b.result, 1);
    const std::string& t = b.mail.text;
    EXPECT_EQ(field(t, "From"), "\"Ivan Petrov\" <Ivan_Petrov@gate.example>");
    EXPECT_EQ(field(t, "To"), "john@example.com");
    EXPECT_EQ(field(t, "Subject"), "Hello");
    EXPECT_EQ(field(t, "Message-ID"), "<1a2b3c4d@f7.n5020.z2.fidonet>");
    EXPECT_EQ(field(t, "Date"), "Sat, 19 Dec 2026 12:00:00 +0300");
    EXPECT_EQ(field(t, "X-Fido-From"), "Ivan Petrov, 2:5020/7");
    EXPECT_EQ(field(t, "Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(field(t, "Content-Transfer-Encoding"), "(none)"); // 7bit is not written
    EXPECT_EQ(field(t, "Received").find("from 2:5020/7 (user Ivan Petrov) by gateway"), 0u);
    EXPECT_EQ(body_of(t), "First line\nSecond line\n");
    // The envelope sender is the address inside the angle brackets of From, without the display
    // name.
    EXPECT_EQ(b.mail.envelope_sender, "Ivan_Petrov@gate.example");
    EXPECT_EQ(b.mail.recipients, std::vector<std::string>{"john@example.com"});
    EXPECT_TRUE(b.mail.has_msgid);
}

TEST_F(Gate, DateZoneFromTzutcOnlyWhenInRange) {
    // Returns the last five characters of the Date field, which are the zone.
    auto zone_of = [&](const std::string& kludge) {
        PacketMsg m;
        m.text = kludge + "Text\r";
        Built b = one(m);
        std::string date = field(b.mail.text, "Date");
        return date.size() >= 5 ? date.substr(date.size() - 5) : date;
    };
    // The zone used without a TZUTC line, taken from a conversion instead of being written out.
    // Kludges out of range must fall back to it: +9999 and 1500 have too many hours, 0160 has
    // sixty minutes, while +1400 still counts.
    std::string local = zone_of("");
    const struct {
        const char* kludge;
        std::string zone;
    } cases[] = {
        {.kludge = "\001TZUTC: 0300\r", .zone = "+0300"},
        {.kludge = "\001TZUTC: -0530\r", .zone = "-0530"},
        {.kludge = "\001TZUTC: +1400\r", .zone = "+1400"},
        {.kludge = "\001TZUTC: +9999\r", .zone = local},
        {.kludge = "\001TZUTC: 1500\r", .zone = local},
        {.kludge = "\001TZUTC: 0160\r", .zone = local},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zone_of(c.kludge), c.zone) << c.kludge;
}

// Whether the text is searched for recipients depends on the to-name: the gateway user and
// "corvane" qualify, an ordinary name such as "Sysop" does not, even with a To line present.
// Recipients come out in the order To, CC, BCC. A refused address drops out alone, so the last
// case still goes to the CC address.
TEST_F(Gate, RecipientsFromTheText) {
    struct Case {
        const char* name;
        std::string to_name;
        std::string text;
        int result;
        std::vector<std::string> recipients;
    } cases[] = {
        {.name = "gateway user with To, CC and BCC",
         .to_name = "Gate",
         .text =
             "To: John <john@example.com>\rCC: a@b.example, Bee <c@d.example>\rBCC: hidden@e.example\r\rHi\r",
         .result = 1,
         .recipients = {"john@example.com", "a@b.example", "c@d.example", "hidden@e.example"}},
        {.name = "Corvane as to-name",
         .to_name = "corvane",
         .text = "To: x@y.example\r\rHi\r",
         .result = 1,
         .recipients = {"x@y.example"}},
        {.name = "an ordinary to-name",
         .to_name = "Sysop",
         .text = "To: x@y.example\r\rHi\r",
         .result = 0,
         .recipients = {}},
        {.name = "gateway user without To", .to_name = "Gate", .text = "Hi\r", .result = 0, .recipients = {}},
        {.name = "recipients led by - are refused",
         .to_name = "Gate",
         .text = "To: -oQ/tmp/x@y.example\rCC: ok@z.example\r\rHi\r",
         .result = 1,
         .recipients = {"ok@z.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketMsg m;
        m.to = c.to_name;
        m.text = c.text;
        Built b = one(m);
        EXPECT_EQ(b.result, c.result);
        EXPECT_EQ(b.mail.recipients, c.recipients);
        if (b.result == 1) {
            // BCC recipients belong in the envelope but must not be readable in the mail. The body
            // check shows that the address lines and the blank line after them were cut from the
            // text.
            EXPECT_EQ(count_fields(b.mail.text, "BCC"), 0);
            EXPECT_EQ(body_of(b.mail.text), "Hi\n");
        }
    }
    // Removal of messages that name nobody, when the configuration says so.
    cfg.set_gateway_flags2(0x04);
    PacketMsg m;
    m.to = "Gate";
    EXPECT_EQ(one(m).result, 2);
}

TEST_F(Gate, BareRecipients) {
    struct Case {
        const char* text;
        const char* bare;
    } cases[] = {
        {"john@example.com", "john@example.com"}, {"John Smith <john@example.com>", "john@example.com"},
        {" \"Q\" <q@x.example> ", "q@x.example"}, {"-f@evil.example", ""},
        {"a@b.example\r\nRCPT TO:<c@d>", ""},     {"no address", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gateway_bare_recipient(c.text), c.bare) << c.text;
    // "@x.example" is 10 characters, so 244 letters before it make exactly 254, the longest
    // address accepted. The next check adds one letter and expects an empty result.
    std::string longest = std::string(254 - 10, 'a') + "@x.example";
    EXPECT_EQ(gateway_bare_recipient(longest), longest);
    EXPECT_EQ(gateway_bare_recipient("a" + longest), "") << "over 254 characters";
}

// Control characters in names and subjects must not open header lines of their own. CR, LF and
// byte 1 each become a blank, so "Hi", LF, "X-Injected: 1", byte 1 stays a single Subject with a
// blank at its end. In the local part the same characters, and also the colon, blank, at sign,
// dot, quote and backslash, become underscores.
TEST_F(Gate, HostileNamesAndLines) {
    PacketMsg m;
    m.from = "Eve\r\nBcc: victim@x.example \"q\\";
    m.subject = "Hi\nX-Injected: 1\001";
    m.text = "Content-Type: multipart/mixed; boundary=x\rContent-Transfer-Encoding: base64\r"
             "MIME-Version: 2.0\rReply-To: r@x.example\r\rText\r";
    Built b = one(m);
    ASSERT_EQ(b.result, 1);
    const std::string& t = b.mail.text;
    EXPECT_EQ(count_fields(t, "X-Injected"), 0);
    EXPECT_EQ(count_fields(t, "Bcc"), 0);
    EXPECT_EQ(field(t, "Subject"), "Hi X-Injected: 1 ");
    // The display name is quoted with its quote and backslash escaped; the envelope is built apart.
    EXPECT_EQ(field(t, "From"),
              "\"Eve  Bcc: victim@x.example \\\"q\\\\\" <Eve__Bcc__victim_x_example__q_@gate.example>");
    EXPECT_EQ(b.mail.envelope_sender, "Eve__Bcc__victim_x_example__q_@gate.example");
    // The gateway keeps its own MIME fields.
    EXPECT_EQ(field(t, "Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(field(t, "MIME-Version"), "1.0");
    EXPECT_EQ(count_fields(t, "Content-Type"), 1);
    // The message asked for base64, but its body is plain ASCII and goes out as 7bit, for which
    // the gateway writes no such field. A count of 0 therefore shows that the message's own line
    // was dropped.
    EXPECT_EQ(count_fields(t, "Content-Transfer-Encoding"), 0);
    EXPECT_EQ(field(t, "Reply-To"), "r@x.example");
    for (char c : t.substr(0, t.find("\n\n")))
        EXPECT_FALSE(c == '\r' || c == 1 || c == 0);
}

// A display name with bytes above 127 is written as an encoded word, labelled with the set that
// the CHRS line names or with unknown-8bit when there is none. The address part is not encoded;
// there the byte becomes the replacement character.
TEST_F(Gate, EightBitNamesNameTheirCharset) {
    struct Case {
        const char* name;
        std::string text;
        std::string from;
    } cases[] = {
        {.name = "no set known", .text = "Hi\r", .from = "=?unknown-8bit?q?Ren=e9?= <Ren_@gate.example>"},
        {.name = "CHRS names a Latin set",
         .text = "\001CHRS: LATIN-1 2\rHi\r",
         .from = "=?iso-8859-1?q?Ren=e9?= <Ren_@gate.example>"},
        {.name = "CHRS Cyrillic",
         .text = "\001CHRS: Cyrillic\rHi\r",
         .from = "=?iso-8859-5?q?Ren=e9?= <Ren_@gate.example>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketMsg m;
        m.from = "Ren\xe9";
        m.text = c.text;
        Built b = one(m);
        ASSERT_EQ(b.result, 1);
        EXPECT_EQ(field(b.mail.text, "From"), c.from);
    }
}

// Each text runs twice through the echomail entry: to "All", which yields no recipient and gives
// 0, and to the gateway user with a To line added. A bare "---" ends the text just when tear and
// origin lines close it; followed by more text it stays in the body.
TEST_F(Gate, EchomailBody) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
    } cases[] = {
        {.name = "tear and origin cut",
         .text = "AREA:TEST.AREA\r\001MSGID: 2:5020/7 1\rHello\r--- Ed 1\r * Origin: Here (2:5020/7)\r"
                 "SEEN-BY: 5020/1 7\r\001PATH: 5020/7\r",
         .body = "Hello\n"},
        {.name = "tear line with text after it",
         .text = "AREA:TEST.AREA\rHello\r---\rmore\r",
         .body = "Hello\n---\nmore\n"},
        {.name = "origin then SEEN-BY without tear",
         .text = "AREA:TEST.AREA\rHello\r * Origin: x\rSEEN-BY: 1/1\r",
         .body = "Hello\n"},
        {.name = "long line broken at a blank",
         .text = "AREA:TEST.AREA\r" + std::string(70, 'a') + " " + std::string(20, 'b') + "\r",
         .body = std::string(70, 'a') + " \n" + std::string(20, 'b') + "\n"},
        {.name = "long line without blanks loses nothing",
         .text = "AREA:TEST.AREA\r" + std::string(100, 'c'),
         .body = std::string(75, 'c') + "\n" + std::string(25, 'c') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketMsg m;
        m.to = "All";
        m.text = c.text;
        Built b = one(m, 1);
        ASSERT_EQ(b.result, 0); // no recipient: an echo-to-mail entry needs one in the text
        m.to = "Gate";
        m.text = c.text;
        // The To line goes in after the AREA line, which must remain the first line of an echomail
        // text. The second CR of the inserted string makes the blank line that ends the address
        // lines.
        size_t area_end = m.text.find('\r') + 1;
        m.text.insert(area_end, "To: list@x.example\r\r");
        b = one(m, 1);
        ASSERT_EQ(b.result, 1);
        // Long lines are cut at 75 characters or at a blank before that. 70 letters, a blank and
        // 20 letters break after the blank, which stays at the end of the first line; 100 letters
        // without a blank split into 75 and 25. The last line gets its LF even when the text ends
        // without a CR.
        EXPECT_EQ(body_of(b.mail.text), c.body);
        EXPECT_EQ(field(b.mail.text, "X-Fido-To"), "Gate");
    }
}

TEST_F(Gate, RuleListsDecide) {
    auto list = [](unsigned kind, MatchRule rule) {
        RuleList l;
        l.set_kind(kind);
        l.rules = {rule};
        return l;
    };
    // Field 2 (subject) as a substring; the header list is lower-cased before the rules run.
    MatchRule spam = make_match_rule(2 | (1 << 3), "buy now");
    // Field 3 is the header list. The pattern is in lower case because the list is lowered before
    // comparing; it holds for the default message, whose X-Fido-From names 2:5020/7.
    MatchRule fido_from = make_match_rule(3 | (1 << 3), "x-fido-from:", "2:5020/7");
    struct Case {
        const char* name;
        std::vector<RuleList> lists;
        std::string subject;
        int result;
    } cases[] = {
        {.name = "no rule holds", .lists = {list(0, spam)}, .subject = "Hello", .result = 1},
        {.name = "kind 0 removes", .lists = {list(0, spam)}, .subject = "BUY NOW cheap", .result = 2},
        {.name = "kind 1 leaves", .lists = {list(1, fido_from)}, .subject = "Hello", .result = 0},
        {.name = "kind 2 leaves the message when its return cannot be written",
         .lists = {list(2, spam)},
         .subject = "buy now",
         .result = 0},
        {.name = "first list that holds decides",
         .lists = {list(3, spam), list(1, spam), list(0, spam)},
         .subject = "buy now",
         .result = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.rules2 = c.lists;
        // The count is stored apart from the vector, so both have to change together, here and
        // when they are cleared.
        cfg.set_rule_list_count_b(uint32_t(c.lists.size()));
        PacketMsg m;
        m.subject = c.subject;
        EXPECT_EQ(one(m).result, c.result);
    }
    cfg.rules2.clear();
    cfg.set_rule_list_count_b(0);
}

TEST_F(Gate, QuotedPrintable) {
    struct Case {
        // The long case shows the limit: 75 letters and the soft break "=" fill 76 characters, and
        // the other 5 letters move to the next line. A blank or tab at the end of a line is
        // written as an escape because mail systems may strip it.
        std::string line, out;
    } cases[] = {
        {"plain", "plain"},
        {"a=b", "a=3Db"},
        {"trailing blank ", "trailing blank=20"},
        {"trailing tab\t", "trailing tab=09"},
        {"\xe9t\xe9", "=E9t=E9"},
        {std::string(80, 'x'), std::string(75, 'x') + "=\n" + std::string(5, 'x')},
    };
    for (const Case& c : cases) {
        std::string out = qp_encode_line(c.line);
        EXPECT_EQ(out, c.out);
        size_t at = 0;
        // Walks the output line by line, the last one without an LF included. Setting the end to
        // the size makes the next start lie past it, which ends the loop.
        while (at <= out.size()) {
            size_t e = out.find('\n', at);
            if (e == std::string::npos) e = out.size();
            EXPECT_LE(e - at, 76u);
            at = e + 1;
        }
    }
    // Value 1 selects quoted-printable. With 0 the same text with byte E9 goes out as 8bit, and
    // that is written as a field, unlike 7bit.
    cfg.set_transfer_encoding(1);
    PacketMsg m;
    m.text = "caf\xe9 \r";
    Built b = one(m);
    EXPECT_EQ(field(b.mail.text, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(body_of(b.mail.text), "caf=E9=20\n");
    cfg.set_transfer_encoding(0);
    b = one(m);
    EXPECT_EQ(field(b.mail.text, "Content-Transfer-Encoding"), "8bit");
}

TEST_F(Gate, HeaderLinesFolded) {
    std::string words;
    for (int i = 0; i < 300; i++)
        words += " word" + std::to_string(i);
    // A value without a single blank cannot be folded at one, so it tests the hard limit of 998
    // bytes per line, while the 300 short words test the fold after 78.
    std::string solid = "X-Long: " + std::string(3000, 'z');
    for (const std::string& line : {"Subject:" + words, solid}) {
        std::string out = fold_header_line(line);
        size_t at = 0, longest = 0;
        std::string joined;
        while (at <= out.size()) {
            size_t e = out.find('\n', at);
            if (e == std::string::npos) e = out.size();
            longest = std::max(longest, e - at);
            if (at > 0) {
                // A continuation line has to begin with a blank, or a reader would take it for a
                // new header field.
                EXPECT_EQ(out[at], ' ');
            }
            at = e + 1;
        }
        EXPECT_LE(longest, 998u);
    }
    std::string out = fold_header_line("Subject:" + words);
    EXPECT_NE(out.find('\n'), std::string::npos);
    for (size_t at = 0, e; (e = out.find('\n', at)) != std::string::npos; at = e + 1)
        EXPECT_LE(e - at, 78u);
}

// The MSGID must hold a blank and a hexadecimal serial after it: "xyz" and "abcd" without a blank
// both give an empty id. In the form chosen by flags2 = 1, characters that do not fit are written
// in hex, so "2:5020/7 1" becomes "MSGID_2=3a5020=2f7_1".
TEST_F(Gate, MessageIdForms) {
    FtnMessage m{};
    // Domain 1 is the first entry of the domain table, "fidonet", and the point is 3.
    m.origin = {1, 2, 5020, 7, 3};
    m.header.set_from("A");
    m.header.set_to("B");
    m.header.set_subject("C");
    m.header.set_date("19 Dec 26  12:00:00");
    struct Case {
        const char* name;
        const char* msgid;
        uint8_t flags2;
        std::string id;
    } cases[] = {
        {.name = "serial form with point",
         .msgid = "2:5020/7.3 abcd1234",
         .flags2 = 0,
         .id = "<abcd1234@p3.f7.n5020.z2.fidonet>"},
        {.name = "carried Internet id",
         .msgid = "<x.y@host.example> 1f",
         .flags2 = 0,
         .id = "<x.y@host.example>"},
        {.name = "no serial", .msgid = "2:5020/7 xyz", .flags2 = 0, .id = ""},
        {.name = "no blank", .msgid = "abcd", .flags2 = 0, .id = ""},
        {.name = "Q form in zone 2",
         .msgid = "2:5020/7 1",
         .flags2 = 1,
         .id = "<MSGID_2=3a5020=2f7_1@fidonet.org>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(msgid_to_message_id(c.msgid, &m, now, c.flags2, "@gate.example"), c.id) << c.name;
    // Without a MSGID the id is generated from the origin's numbers and the clock. The suffix
    // comes last; with the closing bracket it is 14 characters, which the next check cuts off to
    // compare.
    std::string generated = msgid_to_message_id(nullptr, &m, now, 0, "@gate.example");
    EXPECT_EQ(generated.find("<2.5020.7.3.tavgate.1797681600."), 0u);
    EXPECT_EQ(generated.substr(generated.size() - 14), "@gate.example>");
    std::string nomsgid = msgid_to_message_id(nullptr, &m, now, 1, "");
    EXPECT_EQ(nomsgid.find("<NOMSGID_2=3a5020=2f7.3_261219_120000__"), 0u) << nomsgid;
    m.origin.domain = 0;
    // The MSGID text names no point, yet the id has p3, so the node part comes from the message's
    // origin. With domain 0 the id ends in fidonet.org.
    EXPECT_EQ(msgid_to_message_id("2:5020/7 1", &m, now, 0, ""), "<1@p3.f7.n5020.z2.fidonet.org>");
}

// The zone is the one in force at the message's date, not at the time of the run: +0100 in
// December, +0200 in July. Two-digit years split between centuries, 99 being 1999 and 26 being
// 2026. A news date after the clock is replaced by the clock, 12:00 UTC, written as 13:00 in
// Berlin.
TEST_F(Gate, DatesInTheirOwnZone) {
    struct Case {
        const char* ftn;
        bool news;
        std::string rfc;
    } cases[] = {
        {"19 Dec 26  12:00:00", false, "Sat, 19 Dec 2026 12:00:00 +0100"},
        {"01 Jul 26  08:30:05", false, "Wed, 01 Jul 2026 08:30:05 +0200"}, // summer time
        {"01 jul 99  08:30:05", false, "Thu, 01 Jul 1999 08:30:05 +0200"},
        {"garbage date text", false, "garbage date text +0100"},
        {"01 Jan 27  00:00:00", true, "Sat, 19 Dec 2026 13:00:00 +0100"}, // news: never in the future
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftn_date_to_rfc822(c.ftn, c.news, now), c.rfc) << c.ftn;
}

TEST_F(Gate, EntryDecision) {
    // The added entries get the indexes 2, 3 and 4, so the table expects 3 for the news area, 4
    // for the password entry and 5 for the domain gateway. A negative number names an entry that
    // matches but may not convert now. Area names and passwords compare without regard to case.
    auto& news = add_entry(GATEWAY_NEWS_AREA, "", "", "NEWS.AREA");
    news.area = std::make_unique<NewsArea>();
    auto& passworded = add_entry(3, "", "", "LOCKED");
    passworded.set_packet_password("SECRET");
    auto& domain_gw = add_entry(4, "", "", "");
    FtnAddress other{0, 2, 5020, 55, 0};
    address_store(domain_gw.node_address(), &other);
    // Patterns of addresses behind the domain gateway. In the table's last case the origin
    // 2:5030/1 matches the second pattern and the node 2:5020/55 the first.
    domain_gw.lines[5] = "2:5020/55* 2:5030/*";
    FtnAddress node7{0, 2, 5020, 7, 0};

    struct Case {
        const char* name;
        FtnAddress origin, destination, node;
        const char* area;
        uint8_t flags;
        const char* password;
        int expected;
    } cases[] = {
        {.name = "netmail",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = nullptr,
         .flags = MSGF_PACKET,
         .password = "",
         .expected = 1},
        {.name = "another AKA",
         .origin = node7,
         .destination = {0, 2, 5020, 998, 0},
         .node = node7,
         .area = nullptr,
         .flags = MSGF_PACKET,
         .password = "",
         .expected = 0},
        {.name = "echomail",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = "test.area",
         .flags = MSGF_PACKET | MSGF_ECHO,
         .password = "",
         .expected = 2},
        {.name = "echomail from the netmail folder",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = "TEST.AREA",
         .flags = MSGF_ECHO,
         .password = "",
         .expected = 0},
        {.name = "news area, no news this run",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = "NEWS.AREA",
         .flags = MSGF_PACKET | MSGF_ECHO,
         .password = "",
         .expected = -3},
        {.name = "password missing",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = "LOCKED",
         .flags = MSGF_PACKET | MSGF_ECHO,
         .password = "",
         .expected = -4},
        {.name = "password given",
         .origin = node7,
         .destination = {0, 2, 5020, 999, 0},
         .node = node7,
         .area = "LOCKED",
         .flags = MSGF_PACKET | MSGF_ECHO,
         .password = "secret",
         .expected = 4},
        {.name = "domain gateway: origin and node match",
         .origin = {0, 2, 5030, 1, 0},
         .destination = {0, 2, 5020, 999, 0},
         .node = other,
         .area = nullptr,
         .flags = MSGF_PACKET,
         .password = "",
         .expected = 5},
    };
    // Netmail from 5030/1 through 5020/55: entry 0 wants node 5020/7, so the domain gateway decides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtnMessage m{};
        m.origin = c.origin;
        m.destination = c.destination;
        m.flags = c.flags;
        // The field is a plain char pointer, while the table holds string literals. The cast is
        // sound as long as matching does not write to the area name.
        m.area = const_cast<char*>(c.area);
        strncpy(m.packet_password, c.password, 8);
        EXPECT_EQ(match_gateway_entry_in(cfg, &m, &c.node, 0), c.expected);
    }
    FtnMessage m{};
    m.origin = {0, 2, 5020, 1, 0};
    m.destination = {0, 2, 5020, 999, 0};
    m.flags = MSGF_PACKET;
    FtnAddress one_pattern_node{0, 2, 5020, 1, 0};
    // One pattern may match both the origin and the node; one that matches only the origin is not enough.
    domain_gw.lines[5] = "2:5020/1*";
    address_store(domain_gw.node_address(), &one_pattern_node);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &one_pattern_node, 0), 5);
    // The first pattern still covers the origin 2:5020/1, but the node is now 2:5040/1, which
    // neither pattern covers, so the entry no longer matches.
    domain_gw.lines[5] = "2:5020/1* 2:9999/*";
    FtnAddress stranger{0, 2, 5040, 1, 0};
    address_store(domain_gw.node_address(), &stranger);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &stranger, 0), 0);
    // The run sends no mail: a netmail matches but waits.
    g_config.set_accounts_sent(0);
    FtnAddress n7 = node7;
    m.origin = node7;
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &n7, 0), -1);
    // The last argument overrides the setting that no mail is sent in this run, and turns -1 into
    // 1 for the same message.
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &n7, 1), 1);
    // Own addresses only: netmail from a stranger is not gated.
    cfg.set_own_akas_only(1);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &n7, 1), 0);
    m.origin = g_config.akas[0];
    FtnAddress own = g_config.akas[0];
    // Entry 0 was made for node 2:5020/7. It has to be given our own address before a message of
    // our own can match at all.
    address_store(cfg.entries[0]->node_address(), &own);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &own, 1), 1);
    // Held netmail of our own stays held unless held mail is to go; a stranger's hold bit is no hold.
    m.attributes = ATTR_HOLD;
    g_config.set_held_mail_goes(0);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &own, 1), 0);
    g_config.set_held_mail_goes(1);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &own, 1), 1);
    g_config.set_held_mail_goes(0);
    cfg.set_own_akas_only(0);
    // The hold bit is still set from the steps above. As the origin is no longer one of our AKAs,
    // the bit is ignored and the message converts although held mail does not go.
    m.origin = node7;
    address_store(cfg.entries[0]->node_address(), &n7);
    EXPECT_EQ(match_gateway_entry_in(cfg, &m, &n7, 1), 1);
    m.attributes = 0;
    m.area = nullptr;
}

TEST_F(Gate, AttachedFilesConfined) {
    std::string in = dir / "in/";
    mkdir(in.c_str(), 0755);
    write_text(in + "good.zip", "zip");
    write_text(dir / "canary", "secret");
    symlink((dir / "canary").c_str(), (in + "link.txt").c_str());
    mkdir((in + "sub").c_str(), 0755);
    // Seven names, of which one may be sent. The others are a path upwards, an absolute path, a
    // name with a backslash, a symlink, a directory and a file that does not exist.
    std::string subject = "good.zip ../canary " + dir.path + "/canary a\\b link.txt sub missing.txt";
    EXPECT_EQ(gateway_attach_paths(subject, in, false), std::vector<std::string>{in + "good.zip"});
    // A local message may name any regular file.
    EXPECT_EQ(gateway_attach_paths(dir.path + "/canary", in, true), std::vector<std::string>{dir / "canary"});
    EXPECT_EQ(read_text(dir / "canary"), "secret");
}

TEST_F(Gate, MultipartAttachment) {
    cfg.set_mime_attachments(1);
    cfg.entries[0]->set_entry_flags(0x02);
    // The length is given because the first byte is zero and would end a plain C string. The bytes
    // 00 01 02 are "AAEC" in base64, which is looked for below.
    write_text(dir / "data.bin", std::string("\x00\x01\x02 binary\xff", 11));
    PacketMsg m;
    m.attribute = ATTR_PRIVATE | ATTR_FILE;
    m.subject = "data.bin";
    // Shaped like a boundary line. Quoted-printable writes each equals sign as "=3D", so the line
    // can no longer be mistaken for one.
    m.text = "See --=_1.gate.tav_=\r";
    Built b = one(m);
    ASSERT_EQ(b.result, 1);
    ASSERT_TRUE(b.mail.multipart);
    // gateway_build_mail leaves only the text part. The files and the closing boundary are added
    // by this call, so it must come before the whole text is checked.
    ASSERT_EQ(gateway_finish_multipart(&b.mail), 1);
    const std::string& t = b.mail.text;
    std::string type = field(t, "Content-Type");
    EXPECT_EQ(type.find("multipart/mixed; boundary=\"=_"), 0u);
    EXPECT_EQ(t.find("--" + b.mail.boundary),
              t.rfind("--" + b.mail.boundary + "\n", t.size()) == std::string::npos
                  ? std::string::npos
                  : t.find("--" + b.mail.boundary));
    // The text part is quoted-printable, so the body line cannot stand as a boundary.
    EXPECT_NE(t.find("See --=3D_1.gate.tav_=3D\n"), std::string::npos);
    EXPECT_NE(t.find("filename=\"data.bin\""), std::string::npos);
    EXPECT_NE(t.find("AAEC"), std::string::npos);
    // The closing line is the boundary with two hyphens on each side and an LF, five characters
    // more than the boundary itself.
    EXPECT_EQ(t.substr(t.size() - b.mail.boundary.size() - 5), "--" + b.mail.boundary + "--\n");
    // Two mails never share a boundary.
    Built again = one(m);
    // Message and clock are the same in both conversions, so the boundary cannot depend on those
    // alone.
    EXPECT_NE(again.mail.boundary, b.mail.boundary);
    // An entry that does not gate attaches sends the text alone.
    cfg.entries[0]->set_entry_flags(0);
    Built plain = one(m);
    EXPECT_FALSE(plain.mail.multipart);
    EXPECT_TRUE(plain.mail.attaches.empty());
}

// ---- the sent mark

TEST_F(Gate, MarkLandsOnTheKeptMessage) {
    // Taking a message out makes the scanner rewrite the packet, and the messages behind it move
    // up. The first one takes 34 + 17 + 12 + 6 + 11 = 80 bytes, so the second ends up 80 bytes
    // earlier than it was read. The mark must hold the place after the rewrite and can be applied
    // only once the scan is over.
    std::string path = dir / "mark.pkt";
    PacketMsg a, b, c;
    a.subject = "first", b.subject = "second", c.subject = "third";
    b.text = "Second body\r";
    write_packet(path, {a, b, c});
    // The first is taken, the second gated (its mark recorded), the third kept.
    struct Ctx {
        GatewayMark mark;
    } ctx;
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* m, const FtnAddress*, void* cookie) {
            if (m->number == 1) return 1;
            if (m->number == 2) static_cast<Ctx*>(cookie)->mark = gateway_mark_of(m, false);
            return 0;
        },
        0, &ctx);
    ASSERT_EQ(gateway_apply_mark(ctx.mark), 1);
    std::vector<std::pair<std::string, uint32_t>> seen;
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* m, const FtnAddress*, void* cookie) {
            static_cast<std::vector<std::pair<std::string, uint32_t>>*>(cookie)->push_back(
                {m->header.subject(), m->attributes & ATTR_SENT});
            return 0;
        },
        0, &seen);
    std::vector<std::pair<std::string, uint32_t>> expected = {{"second", ATTR_SENT}, {"third", 0}};
    EXPECT_EQ(seen, expected);
}

TEST_F(Gate, MarkRefusedWhenThePlaceChanged) {
    std::string path = dir / "mark.pkt";
    PacketMsg a, b;
    a.subject = "first", b.subject = "second";
    write_packet(path, {a, b});
    std::vector<GatewayMark> marks;
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* m, const FtnAddress*, void* cookie) {
            static_cast<std::vector<GatewayMark>*>(cookie)->push_back(gateway_mark_of(m, false));
            return 0;
        },
        0, &marks);
    ASSERT_EQ(marks.size(), 2u);
    // The packet was rewritten in between: the second message now stands where the first stood.
    write_packet(path, {b});
    std::string rewritten = read_text(path);
    EXPECT_EQ(gateway_apply_mark(marks[0]), 0);
    EXPECT_EQ(read_text(path), rewritten);
    // The mark of the message that does stand there is written, and nothing else changes. (The image
    // is taken after the rewrite: the packet header carries the time it was written.)
    write_packet(path, {a, b});
    std::string before = read_text(path);
    ASSERT_EQ(gateway_apply_mark(marks[1]), 1);
    std::string after = read_text(path);
    ASSERT_EQ(after.size(), before.size());
    // The attribute word follows five 16-bit words (type, two nodes, two nets), hence offset 10.
    // The sent bit lies in its low byte, so a single byte of the packet may differ.
    size_t attr = marks[1].offset + 10;
    for (size_t i = 0; i < after.size(); i++)
        if (i != attr) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    EXPECT_EQ(uint8_t(after[attr]), uint8_t(before[attr]) | ATTR_SENT);
}

TEST_F(Gate, RefusedNetmailGoesBackToItsSender) {
    std::string folder = dir / "netmail/";
    mkdir(folder.c_str(), 0755);
    ftn_settings().netmail_dir = folder;
    write_text(dir / "why.txt", "This gateway takes no advertising.\n");
    // A list of kind 2 sends the message back with a reason. Its line field names the file with
    // the reason, and the rule looks for "buy now" in the subject. Result 2 lets the original go,
    // since its return has been written to the netmail folder.
    RuleList refuse;
    refuse.set_kind(2);
    refuse.set_list_options(0x01); // ten lines
    refuse.line = dir / "why.txt";
    refuse.rules = {make_match_rule(2 | (1 << 3), "buy now")};
    cfg.rules2 = {refuse};
    cfg.set_rule_list_count_b(1);
    PacketMsg m;
    m.subject = "Buy now";
    m.text = "\001INTL 2:5020/999 2:5020/7\r\001MSGID: 2:5020/7 1234abcd\r";
    for (int i = 1; i <= 15; i++)
        m.text += "line " + std::to_string(i) + "\r";
    EXPECT_EQ(one(m).result, 2);
    std::string path = folder + "1.msg";
    ASSERT_TRUE(exists(path));
    std::string msg = read_text(path);
    // A ".msg" file opens with a fixed header; the text follows directly after it.
    MessageHeader h{};
    memcpy(h.bytes, msg.data(), sizeof h.bytes);
    EXPECT_EQ(h.from(), "Corvane");
    EXPECT_EQ(h.to(), "Ivan Petrov");
    EXPECT_EQ(h.subject(), main_message(264));
    std::string text = msg.substr(sizeof h.bytes);
    EXPECT_NE(text.find("This gateway takes no advertising.\r"), std::string::npos);
    EXPECT_NE(text.find("\r========\r\r"), std::string::npos);
    EXPECT_NE(text.find("\r@INTL 2:5020/999 2:5020/7\r@MSGID: 2:5020/7 1234abcd\rline 1\r"), std::string::npos)
        << "the original's kludges quoted, never taken as kludges";
    EXPECT_NE(text.find("line 10\r"), std::string::npos);
    EXPECT_EQ(text.find("line 11"), std::string::npos);
    size_t own_intl = text.find("\001INTL ");
    EXPECT_EQ(text.find("\001INTL ", own_intl + 1), std::string::npos) << "one INTL: the return's own";
    EXPECT_EQ(text.find("\001MSGID"), std::string::npos) << "the return carries no MSGID";
    // A return refused in its turn is not returned again.
    m.from = "Corvane";
    EXPECT_EQ(one(m).result, 2);
    EXPECT_FALSE(exists(folder + "2.msg"));
    cfg.rules2.clear();
    cfg.set_rule_list_count_b(0);
    // The folder setting belongs to the process, not the fixture. Left in place it would let the
    // kind 2 case of RuleListsDecide write a return.
    ftn_settings().netmail_dir.clear();
}

TEST_F(Gate, StoredMessageMark) {
    std::string folder = dir / "netmail/";
    mkdir(folder.c_str(), 0755);
    ftn_settings().netmail_dir = folder;
    MessageHeader h{};
    h.set_from("Ivan");
    h.set_to("john@example.com");
    h.set_subject("s");
    h.set_attribute(ATTR_PRIVATE | ATTR_LOCAL);
    std::string image(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes);
    write_text(folder + "5.msg", image + "text\r");
    FtnMessage m{};
    m.header = h;
    // The number and the netmail folder together give the file name, 5.msg.
    m.number = 5;
    GatewayMark mark = gateway_mark_of(&m, false);
    ASSERT_EQ(gateway_apply_mark(mark), 1);
    std::string back = read_text(folder + "5.msg");
    // The attribute word lies at offset 186 with its low byte first. The sent bit goes into that
    // byte; the local bit is in the high byte at 187 and must come through unchanged.
    EXPECT_EQ(uint8_t(back[186]), uint8_t(ATTR_PRIVATE | ATTR_SENT));
    EXPECT_EQ(uint8_t(back[187]), uint8_t(ATTR_LOCAL >> 8));
    // Another message under that number: untouched.
    h.set_subject("other");
    write_text(folder + "5.msg", std::string(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes));
    EXPECT_EQ(gateway_apply_mark(mark), 0);
    EXPECT_EQ(uint8_t(read_text(folder + "5.msg")[186]), uint8_t(ATTR_PRIVATE));
    GatewayMark kill = gateway_mark_of(&m, true);
    // Deleting compares the header just as marking does, so the original image is put back first.
    write_text(folder + "5.msg", image);
    EXPECT_EQ(gateway_apply_mark(kill), 1);
    EXPECT_FALSE(exists(folder + "5.msg"));
    ftn_settings().netmail_dir.clear();
}

// ---- into the queue

struct QueueCalls {
    std::vector<std::vector<uint8_t>> mail_records;
    std::vector<std::pair<std::string, uint32_t>> files;
    // Stands for whichever queue entry is asked for. Its append lock points to the mutex below, so
    // both have to live as long as the hooks are installed.
    QueueEntry entry;
    std::recursive_mutex lock;
};
// The queue hooks are plain function pointers and have no cookie, so they reach the running test's
// records through this global. It is set just for the duration of a GateQueue test.
QueueCalls* g_calls = nullptr;

struct GateQueue : Gate {
    QueueCalls calls;
    void SetUp() override {
        Gate::SetUp();
        g_config.set_queue_dir((dir.path + "/").c_str());
        calls.entry.id = 0x77;
        calls.entry.append_lock = &calls.lock;
        // Queue files are named after the entry id in hex: id 0x77 has its records in 77.tq. The
        // file starts out empty and the tests read back what the hand-off added.
        write_text(dir / "77.tq", "");
        g_calls = &calls;
        GatewayQueueOps ops{};
        ops.entry_for_mail = [](const uint8_t* record) {
            // Copies the bytes of the record, since the pointer is merely lent for the call.
            g_calls->mail_records.emplace_back(record, record + MailDestinationBody::FIXED);
            return &g_calls->entry;
        };
        ops.entry_for_news = [](GatewayEntry*) { return &g_calls->entry; };
        ops.queue_files = [](const void*, const char* paths, const char*, uint32_t flags, const char*,
                             uint32_t) {
            g_calls->files.push_back({paths, flags});
            return &g_calls->entry;
        };
        gateway_set_queue_ops(&ops);
    }
    void TearDown() override {
        // The queue's own functions go back in before g_calls is cleared, so no hook can run with
        // a null pointer.
        gateway_set_queue_ops(nullptr);
        g_calls = nullptr;
        Gate::TearDown();
    }
};

TEST_F(GateQueue, MailWithItsEnvelope) {
    std::string path = dir / "q.pkt";
    PacketMsg m;
    m.to = "Gate";
    m.text = "To: John <john@example.com>\rCC: a@b.example\rBCC: c@d.example\r\rHi\r";
    PacketMsg other;
    // A second message ahead of the gated one. It shows later that the mark goes to exactly one
    // message, the one in the second place.
    other.subject = "kept as it is";
    write_packet(path, {other, m});
    struct Ctx {
        GatewayConfig* cfg;
        time_t now;
        int result = -1;
    } ctx{&cfg, now};
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* msg, const FtnAddress*, void* cookie) {
            if (msg->number != 2) return 0;
            Ctx* c = static_cast<Ctx*>(cookie);
            GatewayMail mail;
            EXPECT_EQ(gateway_build_mail(msg, *c->cfg, 0, c->now, &mail), 1);
            // Recorded before queueing, because gateway_queue_mail files the mark under the entry
            // that takes the mail; gateway_marks_sent looks it up there.
            mail.mark = gateway_mark_of(msg, false);
            c->result = gateway_queue_mail(&mail, msg);
            return 0;
        },
        1, &ctx);
    ASSERT_EQ(ctx.result, 1);
    ASSERT_EQ(calls.mail_records.size(), 1u);
    EXPECT_STREQ(
        reinterpret_cast<const char*>(calls.mail_records[0].data() + MailDestinationBody::settings_at + 3),
        "john@example.com");
    ASSERT_EQ(calls.files.size(), 1u);
    EXPECT_EQ(calls.files[0].second, 0xB022u);
    std::string text = read_text(calls.files[0].first);
    EXPECT_NE(text.find("\nTo: John <john@example.com>\n"), std::string::npos);
    EXPECT_EQ(text.find("c@d.example"), std::string::npos);
    QueueRecord* chain = queue_chain_load((dir / "77.tq").c_str());
    ASSERT_NE(chain, nullptr);
    std::vector<std::string> seen;
    // The envelope is written as records of the entry's chain: one with the sender's local part,
    // its domain and the first recipient, then a text record for each further recipient. The BCC
    // address appears here and not in the mail.
    for (QueueRecord* r = chain; r; r = r->next) {
        if (r->type() == QREC_THREE_STRINGS)
            seen.push_back(std::string(r->strings[0]) + "|" + r->strings[1] + "|" + r->strings[2]);
        if (r->type() == QREC_TEXT) seen.push_back(r->text);
    }
    queue_chain_free(chain);
    std::vector<std::string> expected = {"Ivan_Petrov|gate.example|john@example.com", "a@b.example",
                                         "c@d.example"};
    EXPECT_EQ(seen, expected);
    // Nothing is marked until the sender reports the mail accepted; then exactly that message.
    std::string before = read_text(path);
    // An id that carries no mail of ours writes nothing. After the call with the right id the mark
    // is used up, so repeating it gives 0.
    EXPECT_EQ(gateway_marks_sent(0x78), 0);
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(gateway_marks_sent(0x77), 1);
    std::vector<std::pair<std::string, uint32_t>> marks;
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* msg, const FtnAddress*, void* cookie) {
            static_cast<std::vector<std::pair<std::string, uint32_t>>*>(cookie)->push_back(
                {msg->header.subject(), msg->attributes & ATTR_SENT});
            return 0;
        },
        1, &marks);
    std::vector<std::pair<std::string, uint32_t>> want = {{"kept as it is", 0}, {"Hello", ATTR_SENT}};
    EXPECT_EQ(marks, want);
    EXPECT_EQ(gateway_marks_sent(0x77), 0); // once
}

TEST_F(GateQueue, AttachedFilesOfTheirOwn) {
    // Bit 0x02 gates attached files; bit 0x01 sends them as files of their own, so the mail is not
    // multipart.
    cfg.entries[0]->set_entry_flags(0x03); // gate attaches, as files of their own
    write_text(dir / "a.zip", "A");
    write_text(dir / "b.zip", "B");
    std::string path = dir / "att.pkt";
    PacketMsg m;
    m.attribute = ATTR_PRIVATE | ATTR_FILE;
    m.subject = "a.zip b.zip";
    write_packet(path, {m});
    struct Ctx {
        GatewayConfig* cfg;
        time_t now;
        int result = -1;
        uint32_t subject_at = 0;
    } ctx{&cfg, now};
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* msg, const FtnAddress*, void* cookie) {
            Ctx* c = static_cast<Ctx*>(cookie);
            GatewayMail mail;
            EXPECT_EQ(gateway_build_mail(msg, *c->cfg, 0, c->now, &mail), 1);
            EXPECT_FALSE(mail.multipart);
            c->subject_at = mail.subject_offset;
            c->result = gateway_queue_mail(&mail, msg);
            return 0;
        },
        1, &ctx);
    ASSERT_EQ(ctx.result, 1);
    // The text, then each file killed after sending (a remote node's files are never left behind).
    ASSERT_EQ(calls.files.size(), 3u);
    EXPECT_EQ(calls.files[1], std::make_pair(dir / "a.zip", uint32_t(0x22)));
    EXPECT_EQ(calls.files[2], std::make_pair(dir / "b.zip", uint32_t(0x22)));
    // Each name becomes blanks in the subject once its file has gone.
    std::string packet = read_text(path);
    EXPECT_EQ(packet.substr(ctx.subject_at, 11), "a.zip b.zip");
    QueueRecord* chain = queue_chain_load((dir / "77.tq").c_str());
    std::vector<std::pair<uint32_t, std::string>> writes;
    // Collects the write actions stored with the entry. Both replace a name by as many blanks,
    // which keeps the length of the subject: "a.zip" is 5 characters, so the second name starts 6
    // after the first. The packet itself still shows both names at this point.
    for (QueueRecord* r = chain; r; r = r->next)
        if (r->type() == QREC_ACTION && r->action() == QACTION_WRITE)
            writes.push_back({r->action_offset(),
                              std::string(reinterpret_cast<const char*>(r->data), r->action_length())});
    queue_chain_free(chain);
    std::vector<std::pair<uint32_t, std::string>> expected = {{ctx.subject_at, "     "},
                                                              {ctx.subject_at + 6, "     "}};
    EXPECT_EQ(writes, expected);
}

TEST_F(GateQueue, CrossPostedArticle) {
    auto server = std::make_unique<NewsServer>();
    // The raw pointer stays valid after the unique_ptr moves into the configuration, which then
    // owns the server. Both areas point to it, and their articles may be joined into one.
    NewsServer* s = server.get();
    cfg.servers.push_back(std::move(server));
    for (const char* group : {"fido.one", "fido.two"}) {
        std::string area = std::string("AREA.") + group;
        GatewayEntry& e = add_entry(GATEWAY_NEWS_AREA, "", "", area.c_str());
        e.area = std::make_unique<NewsArea>();
        e.area->line1 = group;
        e.area->state.set_mail_entry_id(0xFFFF);
        e.area->server = s;
    }
    PacketMsg m;
    m.to = "All";
    m.text = "\001MSGID: 2:5020/7 12345678\rSame text\r";
    g_config.set_system_name("Corvane Test BBS");
    // The indexes 2 and 3 are the two areas just added. The system name must be set while
    // converting, as it becomes the Organization field, and is cleared again right after.
    std::vector<Built> one_area = convert({m}, 2), other_area = convert({m}, 3);
    g_config.set_system_name("");
    ASSERT_EQ(one_area[0].result, 1);
    ASSERT_EQ(other_area[0].result, 1);
    EXPECT_EQ(field(one_area[0].mail.text, "Newsgroups"), "fido.one");
    EXPECT_EQ(field(one_area[0].mail.text, "Organization"), "Corvane Test BBS");
    EXPECT_EQ(field(one_area[0].mail.text, "X-Comment-To"), "All");
    EXPECT_EQ(field(one_area[0].mail.text, "Received"), "(none)");
    // Not in the live queue: the second area makes an article of its own.
    EXPECT_EQ(gateway_queue_mail(&one_area[0].mail, nullptr), 1);
    EXPECT_EQ(gateway_queue_mail(&other_area[0].mail, nullptr), 1);
    EXPECT_EQ(calls.files.size(), 2u);
    gateway_articles_free();
    calls.files.clear();
    // A live entry: one article naming both groups, and both messages marked through it.
    FtnAddress a{0, 2, 5020, 999, 0};
    // A real entry of the queue. Giving its id to the recording entry makes lookups in the live
    // queue succeed while the hooks still collect the files, and its .tq file has to exist under
    // that id.
    QueueEntry* live = queue_entry_get(&a, 0);
    ASSERT_NE(live, nullptr);
    calls.entry.id = live->id;
    write_text(queue_file_name(live->id, "tq"), "");
    EXPECT_EQ(gateway_queue_mail(&one_area[0].mail, nullptr), 1);
    // No further file is queued. The second group is added to the Newsgroups field of the article
    // that is already waiting.
    EXPECT_EQ(gateway_queue_mail(&other_area[0].mail, nullptr), 1);
    ASSERT_EQ(calls.files.size(), 1u);
    EXPECT_EQ(field(read_text(calls.files[0].first), "Newsgroups"), "fido.one,fido.two");
    // The same group again is not named twice.
    EXPECT_EQ(gateway_queue_mail(&other_area[0].mail, nullptr), 1);
    EXPECT_EQ(field(read_text(calls.files[0].first), "Newsgroups"), "fido.one,fido.two");
    // The same MSGID under another subject: an article of its own with an id of its own.
    m.subject = "Another subject";
    std::string path = dir / "renew.pkt";
    write_packet(path, {m});
    struct Ctx {
        GatewayConfig* cfg;
        time_t now;
        std::string id, text_id;
    } ctx{&cfg, now, "", ""};
    pkt_scan_messages(
        path.c_str(),
        [](FtnMessage* msg, const FtnAddress*, void* cookie) {
            Ctx* c = static_cast<Ctx*>(cookie);
            GatewayMail mail;
            EXPECT_EQ(gateway_build_mail(msg, *c->cfg, 3, c->now, &mail), 1);
            EXPECT_EQ(gateway_queue_mail(&mail, msg), 1);
            c->id = mail.message_id;
            return 0;
        },
        1, &ctx);
    ASSERT_EQ(calls.files.size(), 2u);
    std::string renewed = field(read_text(calls.files[1].first), "Message-ID");
    EXPECT_EQ(renewed, ctx.id);
    EXPECT_NE(renewed, field(read_text(calls.files[0].first), "Message-ID"));
    EXPECT_EQ(renewed.find("<2.5020.7.0.tavgate."), 0u) << renewed;
    gateway_articles_free();
    gateway_pending_clear();
    queue_flush();
}

TEST_F(GateQueue, NoSecondCopyWhileOneWaits) {
    FtnMessage m{};
    m.flags = MSGF_PACKET;
    // The path need not exist: the pending list compares the recorded place, header and strings
    // without opening the file.
    m.packet_path = "/x/y.pkt";
    m.kept_start = 58;
    m.header.set_subject("s");
    GatewayMark mark = gateway_mark_of(&m, false);
    FtnAddress a{0, 2, 5020, 999, 0};
    QueueEntry* live = queue_entry_get(&a, 0);
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(gateway_pending_has(mark));
    gateway_pending_add(mark, live->id);
    EXPECT_TRUE(gateway_pending_has(mark));
    // The same place holding another message is no copy of it.
    FtnMessage other = m;
    other.header.set_subject("t");
    EXPECT_FALSE(gateway_pending_has(gateway_mark_of(&other, false)));
    // A flush drops the entry: the next scan gates the message afresh.
    queue_flush();
    EXPECT_FALSE(gateway_pending_has(mark));
}

TEST_F(Gate, IntoTheRealQueue) {
    g_config.set_queue_dir((dir.path + "/").c_str());
    // Null selects the real queue functions. The test builds on Gate and not on GateQueue for the
    // same reason.
    gateway_set_queue_ops(nullptr);
    PacketMsg m;
    m.to = "Gate";
    m.text = "To: john@example.com\rCC: a@b.example\r\rHi\r";
    Built b = one(m);
    ASSERT_EQ(b.result, 1);
    ASSERT_EQ(gateway_queue_mail(&b.mail, nullptr), 1);
    int found = 0;
    std::string queued_text;
    // The list of entries is shared, so it stays locked while it is walked.
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        QueuedMail mail;
        if (queued_mail_of_entry(e, &mail)) {
            found++;
            queued_text = mail.text_path;
            EXPECT_EQ(mail.sender, "Ivan_Petrov@gate.example");
            // The records hold bare addresses, the To first, and match what the conversion
            // produced.
            EXPECT_EQ(mail.recipients, (std::vector<std::string>{"john@example.com", "a@b.example"}));
            EXPECT_EQ(mail.text, b.mail.text);
        }
    }
    queue_unlock();
    EXPECT_EQ(found, 1);
    gateway_pending_clear();
    queue_flush();
    // The text is a temporary file: the flush deletes it with the entry.
    EXPECT_TRUE(queued_text.size() > 4 && queued_text.substr(queued_text.size() - 4) == ".tvt");
    EXPECT_FALSE(exists(queued_text));
}

// The netmail folder scan's hand-over: a stored message for the gateway is gated once, stays in the
// folder while its copy waits, and is marked sent once the copy left; one for an entry that may not
// convert it now waits in the folder; one that is no gateway's goes back to the scan.
TEST_F(Gate, NetmailFolderHandOver) {
    g_config.set_queue_dir((dir.path + "/").c_str());
    gateway_set_queue_ops(nullptr);
    std::string folder = dir / "netmail/";
    mkdir(folder.c_str(), 0755);
    ftn_settings().netmail_dir = folder;
    // Writes a numbered ".msg" into the folder. ASSERT macros return without a value, which works
    // here because the lambda returns nothing. The text is 22 bytes including its CR, and the NUL
    // after it is written separately.
    auto store = [&](int number, const char* to, FtnAddress dest) {
        std::string path = folder + std::to_string(number) + ".msg";
        BufferedFile* f = file_open(path.c_str(), "wbc");
        ASSERT_NE(f, nullptr);
        FtnAddress origin{0, 2, 5020, 7, 0};
        uint32_t attr = ATTR_PRIVATE;
        ASSERT_EQ(msg_write_header(FORM_MSG, f, "Ivan Petrov", to, &attr, "Stored", nullptr, &origin, &dest,
                                   nullptr),
                  1);
        file_write("Hello from the folder\r", 1, 22, f);
        file_write("", 1, 1, f);
        file_close(f);
    };
    // One run of the folder scan, giving message numbers with the answers of the hand-over. They
    // are sorted because the order in which a folder lists its files is not fixed.
    auto pass = [&] {
        std::vector<std::pair<uint32_t, int>> out;
        NetmailIterator* it = nullptr;
        FtnMessage m{};
        while (netmail_next(&m, 1, &it)) {
            std::string path = folder + std::to_string(m.number) + ".msg";
            out.push_back({m.number, gateway_take_netmail(&m, path.c_str(), 0)});
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Counts just the entries that carry a mail, as the queue may hold others.
    auto mail_entries = [] {
        std::vector<QueueEntry*> out;
        queue_lock();
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            QueuedMail mail;
            if (queued_mail_of_entry(e, &mail)) out.push_back(e);
        }
        queue_unlock();
        return out;
    };
    store(1, "john@example.com", FtnAddress{0, 2, 5020, 999, 0});
    store(2, "Sysop", FtnAddress{0, 2, 5020, 3, 0}); // no gateway AKA: packed by the scan
    // A second AKA whose entry only takes packets with a password: a stored message waits in the folder.
    store(3, "john@example.com", FtnAddress{0, 2, 5020, 998, 0});
    cfg.akas.push_back(FtnAddress{0, 2, 5020, 998, 0});
    GatewayEntry& passworded = add_entry(1, "", "", "");
    passworded.set_aka_index(1);
    passworded.set_packet_password("SECRET");
    // gateway_take_netmail is given no configuration, so the fixture's one reaches it through the
    // saved file. A configuration still held from before must be dropped first.
    unload_gateway_config();
    ASSERT_EQ(save_gateway_config(&cfg), 1);

    using Results = std::vector<std::pair<uint32_t, int>>;
    // Message 1 is gated, 2 is for an address that is no gateway AKA, and 3 belongs to the entry
    // with a password, which a stored message cannot supply. Both 1 and 3 give 1, so the number of
    // mail entries is what tells gated from waiting.
    EXPECT_EQ(pass(), (Results{{1, 1}, {2, 0}, {3, 1}}));
    ASSERT_EQ(mail_entries().size(), 1u);
    // The copy waits: the message is the gateway's still, and no second copy is made.
    EXPECT_EQ(pass(), (Results{{1, 1}, {2, 0}, {3, 1}}));
    ASSERT_EQ(mail_entries().size(), 1u);
    // Accepted: the mark lands on the stored message, which the scan skips from now on.
    EXPECT_EQ(gateway_marks_sent(mail_entries()[0]->id), 1);
    EXPECT_EQ(read_text(folder + "1.msg")[186] & ATTR_SENT, ATTR_SENT);
    EXPECT_TRUE(exists(folder + "3.msg"));
    // Drops the queued entry, and the configuration and folder settings are cleared after it, so
    // that later tests start without them.
    queue_flush();
    unload_gateway_config();
    ftn_settings().netmail_dir.clear();
}

} // namespace
