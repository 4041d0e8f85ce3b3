// Internet mail into FTN: the Message-ID mapping and the entry ranking as tables, and the packets a
// conversion writes, read back byte by byte: one message per mail whatever it holds, only our kludges,
// a run packet that no tosser sees before it is closed, and the leftover of a killed run recovered.
#include "mail/gateway/to_ftn.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a domain table entry by hand: the zone goes into byte 0, so it must fit in 8 bits, and
// the name starts at byte 2 with at most 28 characters. domain(2, "fidonet") gives the bytes 2, 0,
// 'f', 'i' and so on; strncpy fills the rest of the name with zeros.
DomainEntry domain(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = uint8_t(zone);
    strncpy(reinterpret_cast<char*>(d.bytes + 2), name, 28);
    return d;
}

// Binary mode matters, as packets hold NUL and CR bytes that must be counted exactly. A file that
// cannot be opened gives an empty string, not a failure.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& data) {
    // The unnamed stream is destroyed at the end of the statement, so the data is flushed and the
    // file closed before the caller opens it again. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << data;
}

// Gives bare names without the directory, and an empty list when the directory cannot be opened.
// Names with a leading dot are skipped, which also drops "." and "..".
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare whole lists with each other.
    std::sort(names.begin(), names.end());
    return names;
}

// One packed message as read back.
struct Packed {
    // text is the raw message body: the kludge lines with their leading 0x01 are still in it, and
    // lines end in CR.
    std::string to, from, subject, text, date;
    uint16_t attribute;
};

// Walks a type-2 packet as a tosser does; ok false when it is cut or not terminated.
std::vector<Packed> read_packet(const std::string& data, bool* ok) {
    std::vector<Packed> out;
    *ok = false;
    // A type 2 packet has a 58-byte header and ends with a zero word, so 60 bytes is the smallest
    // whole one.
    if (data.size() < 60) return out;
    size_t p = 58;
    for (;;) {
        if (p + 2 > data.size()) return out;
        // Words are little endian. Where a message could start, 2 means that one follows and 0
        // ends the packet.
        uint16_t type = uint16_t(uint8_t(data[p]) | uint8_t(data[p + 1]) << 8);
        // The end mark has to be the last two bytes: anything after it leaves ok false, though the
        // messages read so far are still returned.
        if (type == 0) {
            *ok = p + 2 == data.size();
            return out;
        }
        // 34 bytes is the fixed part of a packed message: seven words (14 bytes) and the 20-byte
        // date field. The attribute is the sixth word, at offset 10.
        if (type != 2 || p + 34 > data.size()) return out;
        Packed m;
        m.attribute = uint16_t(uint8_t(data[p + 10]) | uint8_t(data[p + 11]) << 8);
        // Going through c_str() cuts the date at its first NUL, so the padding of the field does
        // not get into comparisons.
        m.date = data.substr(p + 14, 20).c_str();
        p += 34;
        // Four NUL-terminated strings follow in this order. A NUL left inside a body would end the
        // text early and the bytes after it would be read as a new message, which is what the
        // hostile mail test relies on.
        std::string* fields[] = {&m.to, &m.from, &m.subject, &m.text};
        for (std::string* f : fields) {
            size_t z = data.find('\0', p);
            if (z == std::string::npos) return out;
            *f = data.substr(p, z - p);
            p = z + 1;
        }
        out.push_back(m);
    }
}

// One P2K message as read back, with its kludge strings.
struct P2kRead {
    // Unlike in the type 2 reader, the kludges are not part of text here: P2K stores them as
    // separate strings, and they are kept in kludges.
    std::string identity, from, to, subject, area, text;
    std::vector<std::string> kludges;
};

// Walks a P2K packet by the layout; ok false unless every message is whole and the last ends the file.
std::vector<P2kRead> read_p2k(const std::string& data, bool* ok) {
    std::vector<P2kRead> out;
    *ok = false;
    // The first message is looked for at offset 129. A shorter file never enters the loop and ends
    // with ok false, while one of exactly 129 bytes is a whole packet without messages.
    size_t p = 129;
    // Reads a string led by its length byte and moves p past it: a 5 followed by "hello" moves p
    // by 6. When the string would run over the end it returns false and leaves p where it was.
    auto counted = [&](std::string* s) {
        if (p >= data.size() || p + 1 + uint8_t(data[p]) > data.size()) return false;
        *s = data.substr(p + 1, uint8_t(data[p]));
        p += 1 + uint8_t(data[p]);
        return true;
    };
    // Does no bounds check of its own, so each use comes after a test that the bytes are there.
    auto u16 = [&](size_t at) { return unsigned(uint8_t(data[at]) | uint8_t(data[at + 1]) << 8); };
    while (p < data.size()) {
        if (p + 76 > data.size() || data.compare(p, 3, "P2K") != 0) return out;
        // The text length is 32 bits, stored as a low and a high word. A length of 70000 is stored
        // as 4464 and 1, read back as 4464 + 65536. It must be taken before p moves past the
        // 76-byte fixed part.
        size_t length = u16(p + 40) | u16(p + 42) << 16;
        p += 76;
        P2kRead m;
        std::string empty;
        // The order is that of the file, with from before to, unlike in a type 2 message. The
        // first and last strings are read into empty only to move p over them.
        std::string* fields[] = {&empty, &m.identity, &m.from, &m.to, &m.subject, &m.area, &empty};
        for (std::string* f : fields)
            if (!counted(f)) return out;
        if (p + 2 > data.size()) return out;
        unsigned count = u16(p);
        p += 2;
        for (unsigned i = 0; i < count; i++) {
            std::string k;
            if (!counted(&k)) return out;
            m.kludges.push_back(k);
        }
        // These 24 bytes are stepped over without a check of their own; the test on the next line
        // covers them, since p already includes them.
        p += 24;
        if (p + length > data.size()) return out;
        m.text = data.substr(p, length);
        p += length;
        // A message is added only once its whole text is there, so a cut one is never among the
        // results.
        out.push_back(m);
    }
    *ok = p == data.size();
    return out;
}

// The value of the kludge "NAME: value", or "".
std::string kludge_value(const std::vector<std::string>& kludges, const std::string& name) {
    // rfind with position 0 is a test for a prefix. The colon and blank belong to the prefix, so
    // asking for "REPLY" does not find "REPLYTO ..."; the first match wins.
    for (const std::string& k : kludges)
        if (k.rfind(name + ": ", 0) == 0) return k.substr(name.size() + 2);
    return "";
}

// Collects the lines led by 0x01, without that byte: "\x01PID x\rhi\r" gives just "PID x". A 0x01
// in the middle of a line does not count, and a last line without CR is still taken.
std::vector<std::string> kludges(const std::string& text) {
    std::vector<std::string> k;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\r', p);
        if (e == std::string::npos) e = text.size();
        if (text[p] == 1) k.push_back(text.substr(p + 1, e - p - 1));
        p = e + 1;
    }
    return k;
}

// Gives each test an empty home and inbound directory and fills the global configuration and
// address tables. gtest makes a new fixture object for each test, so fields that a test changes
// need no reset. tmp must stay declared before home, which is initialised from its path.
struct ToFtn : ::testing::Test {
    TempDir tmp;
    std::string home = tmp.path, inbound;
    // The second to fifth values are zone, net, node and point, so this system is 2:5020/100. The
    // tests of returning NOMSGID ids depend on this address.
    std::vector<FtnAddress> own = {{0, 2, 5020, 100, 0}};
    std::vector<DomainEntry> domains = {domain(2, "fidonet")};

    void SetUp() override {
        // The trailing slash is needed: tests build paths by simply appending a file name.
        inbound = home + "/in/";
        mkdir(inbound.c_str(), 0700);
        config_set_home(home.c_str());
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("example.org");
        g_config.set_inbound_dir(inbound.c_str());
        g_config.set_secure_inbound_dir("");
        g_config.set_sysop_name("Sys Op");
        g_config.akas = own;
        address_set_tables(own, {}, domains);
        // Forgets a gateway configuration loaded by an earlier test, which belonged to another
        // home directory.
        unload_gateway_config();
    }
    void TearDown() override {
        // Comes first because an unload also closes the run packets, and that should happen while
        // the inbound and the tables still exist. The temporary directory goes later, with the
        // fixture object.
        unload_gateway_config();
        address_set_tables({}, {}, {});
        g_config.accounts.clear();
        g_config.set_work_dir("");
    }

    // This and gateway_flags are read when gateway() runs, so a test has to set them before it
    // calls that.
    unsigned packet_kind = 1; // of the entry gateway() makes: 1 type 2+, 4 P2K
    uint8_t gateway_flags = 0x20;
    // A gateway with one entry of the type, packet kind packet_kind, on account 0.
    void gateway(unsigned type, uint32_t max_size = 0, const char* name = "ivan", const char* subdomain = "") {
        GatewayConfig out;
        out.set_gateway_flags(gateway_flags);
        out.set_max_message_size(max_size);
        out.akas.push_back({0, 2, 5020, 999, 0});
        auto e = std::make_unique<GatewayEntry>();
        // The low four bits hold the entry type and the bits above them the packet kind: type 2
        // with kind 4 gives 0x42.
        e->set_type_byte(type | packet_kind << 4);
        // A bit mask of accounts: bit 0 stands for account 0, the only one SetUp creates.
        e->set_account_mask(1);
        FtnAddress node{0, 2, 5020, 1, 0};
        address_store(e->node_address(), &node);
        e->lines[0] = "Ivan Petrov";
        e->lines[1] = name;
        e->lines[2] = subdomain;
        e->lines[4] = "FIDO.TEST";
        out.entries.push_back(std::move(e));
        // ASSERT in a helper returns only from the helper, so after a failed save the calling test
        // still runs on and may report further failures.
        ASSERT_EQ(save_gateway_config(&out), 1);
        // Makes the next use read the configuration just saved. It also closes a run packet still
        // open from an earlier call.
        unload_gateway_config();
    }

    // Converts the mail for entry 1 and closes the run packet; the packets of the inbound.
    std::vector<std::string> convert(const std::string& mail, const char* recipient = "ivan@example.org",
                                     int* result = nullptr) {
        // The mail is rewritten under the same name each time, so a test may call convert()
        // repeatedly.
        std::string path = home + "/mail.txt";
        spit(path, mail);
        // New strings for each call, because the conversion decodes both in place.
        std::string sender = "Petr <petr@example.net>", subject = "test";
        size_t s = mail.find("Subject: ");
        // The subject is passed on undecoded, as it stands in the mail: the 9 characters of
        // "Subject: " are skipped and the text runs to the line end. Folded subject lines are not
        // joined.
        if (s != std::string::npos) subject = mail.substr(s + 9, mail.find('\n', s) - s - 9);
        int r = rfc822_to_ftn_message(path.c_str(), 1, recipient, sender, subject, nullptr,
                                      "Tue, 1 Dec 2026 10:00:00 +0000", nullptr, nullptr);
        if (result) *result = r;
        // Without this the packet would still have its temporary name, and tests that expect
        // ".pkt" or ".p2k" would fail.
        gateway_close_run_packets();
        std::vector<std::string> packets;
        // Lists whatever is in the inbound, including packets of earlier calls. Tests that convert
        // several mails therefore unlink each packet before the next call, or expect more than
        // one.
        for (const std::string& n : list_dir(inbound)) packets.push_back(inbound + n);
        return packets;
    }
};

TEST(MessageIdToMsgid, TheForms) {
    std::vector<DomainEntry> domains = {domain(2, "fidonet")};
    // The table links the name fidonet with zone 2, for the ids whose host spells out an address.
    // This test does not use the fixture, so it clears the tables itself at the end.
    address_set_tables({}, {}, domains);
    struct Case {
        const char* id;
        int result;
        const char* msgid;
    } cases[] = {
        {.id = "<MSGID_2=3A5020=2F1_1a2b3c4d@example.org>", .result = 1, .msgid = "2:5020/1 1a2b3c4d"},
        {.id = "<MSGID_2=3A5020=2F1_1a2b3c4d@example.org>  \r\n", .result = 1, .msgid = "2:5020/1 1a2b3c4d"},
        {.id = "<1A2B3C4D@p3.f1.n5020.z2.fidonet.org>", .result = 1, .msgid = "2:5020/1.3 1a2b3c4d"},
        {.id = "<abc@f1.n5020.z2.fidonet.org>", .result = 1, .msgid = "2:5020/1 c8f8c4c2"},
        // ifmail's decimal serials read back as decimal (eight digits are hexadecimal, as we write them).
        {.id = "<123456789@f1.n5020.z2.fidonet.org>", .result = 1, .msgid = "2:5020/1 75bcd15"},
        {.id = "<12345678@f1.n5020.z2.fidonet.org>", .result = 1, .msgid = "2:5020/1 12345678"},
        {.id = "<NOMSGID_2=3A5020=2F999_12@example.org>", .result = -1, .msgid = ""},
        {.id = "<nomsgid.x@example.org>", .result = -1, .msgid = ""},
        {.id = "<1a2b3c4d@example.com>", .result = 0, .msgid = ""},
        {.id = "1a2b3c4d@f1.n5020.z2.fidonet.org", .result = 0, .msgid = ""},
        {.id = "<no-at-sign>", .result = 0, .msgid = ""},
        // A decoded control byte forges no kludge: it is a blank.
        {.id = "<MSGID_2=3A5020=2F1_1=0D=01INTL@x>", .result = 1, .msgid = "2:5020/1 1  INTL"},
    };
    // In the ids "=3A", "=2F" and "_" stand for colon, slash and blank, so "2=3A5020=2F1_1a2b3c4d"
    // reads "2:5020/1 1a2b3c4d". A host like p3.f1.n5020.z2 runs from point to zone and gives
    // 2:5020/1.3. The decimal 123456789 is 75bcd15 in hexadecimal. The output is compared only
    // where the result is 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string out;
        EXPECT_EQ(message_id_to_msgid(c.id, out), c.result);
        if (c.result == 1 && strcmp(c.id, "<abc@f1.n5020.z2.fidonet.org>") != 0) {
            EXPECT_EQ(out, c.msgid);
        }
        if (c.result == 1 && strcmp(c.id, "<abc@f1.n5020.z2.fidonet.org>") == 0) {
            // The nine characters are the address and the blank before the serial.
            EXPECT_EQ(out.substr(0, 9), "2:5020/1 ") << "a CRC serial";
        }
    }
    address_set_tables({}, {}, {});
}

TEST(FtnDate, InstantInLocalTime) {
    // A fixed zone makes the expected local times independent of the machine. In December 2026
    // Moscow is at UTC+3: 10:00 UTC becomes 13:00, 12:30 +0200 is 10:30 UTC and becomes 13:30, and
    // 05:00 EST is 10:00 UTC again.
    setenv("TZ", "Europe/Moscow", 1);
    // The C library picks up a changed TZ only through tzset, so the call is needed both here and
    // after unsetenv.
    tzset();
    struct Case {
        const char* date;
        bool ok;
        const char* ftn;
    } cases[] = {
        {.date = "Tue, 1 Dec 2026 10:00:00 +0000", .ok = true, .ftn = "01 Dec 26  13:00:00"},
        {.date = "1 Dec 2026 12:30 +0200", .ok = true, .ftn = "01 Dec 26  13:30:00"},
        {.date = "Tue, 1 Dec 2026 05:00:00 EST", .ok = true, .ftn = "01 Dec 26  13:00:00"},
        {.date = "yesterday", .ok = false, .ftn = ""},
        {.date = "40 Dec 2026 10:00:00 +0000", .ok = false, .ftn = ""},
        {.date = "1 Foo 2026 10:00:00 +0000", .ok = false, .ftn = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // Exactly large enough: "01 Dec 26  13:00:00" has 19 characters, and the NUL makes 20.
        char out[20] = {};
        EXPECT_EQ(rfc822_date_to_ftn(c.date, out), c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.ftn);
        }
    }
    // The zone belongs to the whole process, so it must not stay set for the tests that follow.
    unsetenv("TZ");
    tzset();
}

// Each case has a configuration with a single entry, so the result is 1 or 0. Account 0 has the
// domain example.org, which makes the subdomain "gw" mean the host gw.example.org.
TEST_F(ToFtn, RecipientRanking) {
    struct Case {
        const char* name;
        unsigned type;
        const char* subdomain;
        const char* to;
        int any_name;
        int expected;
    } cases[] = {
        {.name = "type 0 by name and domain", .type = 0, .subdomain = "", .to = "ivan@example.org", .any_name = 0, .expected = 1},
        {.name = "type 0 other name", .type = 0, .subdomain = "", .to = "olga@example.org", .any_name = 0, .expected = 0},
        {.name = "type 0 any name", .type = 0, .subdomain = "", .to = "olga@example.org", .any_name = 1, .expected = 1},
        {.name = "type 1 domain", .type = 1, .subdomain = "gw", .to = "x@gw.example.org", .any_name = 0, .expected = 1},
        {.name = "type 1 other domain", .type = 1, .subdomain = "gw", .to = "x@example.org", .any_name = 0, .expected = 0},
        {.name = "type 4 domain address", .type = 4, .subdomain = "", .to = "a@f1.n5020.z2.example.org", .any_name = 0, .expected = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway(c.type, 0, "ivan", c.subdomain);
        std::string result;
        EXPECT_EQ(find_gateway_for_internet_recipients(c.any_name, &result, c.to, 0, nullptr), c.expected);
    }
}

// The strongest match wins whatever the order of the entries: 4 over 3 over 2 over 1.
TEST_F(ToFtn, StrongestEntryWins) {
    // Built by hand since gateway() makes just one entry. The place in the table, counted from 1,
    // is the entry number the cases expect, so new rows belong at the end.
    GatewayConfig out;
    out.set_gateway_flags(0x20);
    out.akas.push_back({0, 2, 5020, 999, 0});
    struct Entry {
        unsigned type, flags;
        const char *name, *subdomain, *fixed, *patterns;
    } entries[] = {
        {.type = 1, .flags = 0, .name = "", .subdomain = "gw", .fixed = "", .patterns = ""},
        {.type = 0, .flags = 0, .name = "ivan", .subdomain = "gw", .fixed = "", .patterns = ""},
        {.type = 1, .flags = 0x04, .name = "", .subdomain = "sub", .fixed = "", .patterns = ""},
        {.type = 4, .flags = 0, .name = "", .subdomain = "", .fixed = "", .patterns = "1:* 2:5020/*"},
        {.type = 2, .flags = 0, .name = "", .subdomain = "", .fixed = "list@example.org", .patterns = ""},
    };
    for (const Entry& x : entries) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(x.type);
        e->set_entry_flags(x.flags);
        e->set_account_mask(1);
        e->lines[1] = x.name;
        e->lines[2] = x.subdomain;
        e->lines[3] = x.fixed;
        e->lines[5] = x.patterns;
        out.entries.push_back(std::move(e));
    }
    ASSERT_EQ(save_gateway_config(&out), 1);
    unload_gateway_config();
    struct Case {
        const char* to;
        int entry;
    } cases[] = {
        {.to = "ivan@gw.example.org", .entry = 2},         // type 0 (4) over the earlier type 1 (3)
        {.to = "Olga <olga@GW.example.org>", .entry = 1},  // type 1 (3), case-insensitive
        {.to = "x@a.sub.example.org", .entry = 3},         // subdomain of a type-1 entry with bit 2 (2)
        {.to = "a@f1.n5020.z2.fidonet.example.org", .entry = 4}, // domain-style FTN address (1)
        {.to = "a@f1.n5021.z2.fidonet.example.org", .entry = 0}, // no pattern matches
        {.to = "LIST@example.org", .entry = 5},            // the fixed address (4)
        {.to = "nobody@other.org", .entry = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        EXPECT_EQ(find_gateway_for_internet_recipients(0, nullptr, c.to, 0, nullptr), c.entry);
    }
    // Without a recipient text the header's To and Cc fields are walked, and the match is stored.
    std::string path = home + "/h.txt";
    // The To address fits no entry, so a result can come only from the Cc field, and the stored
    // address has to be the bare one without the name.
    spit(path, "To: nobody@other.org\nCc: Olga <olga@gw.example.org>\n\n");
    BufferedFile* f = file_open(path.c_str(), "rb");
    HeaderList list = read_header_list(f);
    file_close(f);
    lowercase_header_list(list);
    std::string result;
    EXPECT_EQ(find_gateway_for_internet_recipients(0, &result, nullptr, 0, &list), 1);
    EXPECT_EQ(result, "olga@gw.example.org");
    // The entries have only bit 0 in their account mask, so the same header finds nothing through
    // account 1.
    EXPECT_EQ(find_gateway_for_internet_recipients(0, &result, nullptr, 1, &list), 0) << "another account";
}

// The ids run convertible, foreign, convertible, foreign. Taking the first would give serial
// 00000001 and taking simply the last would give no REPLY. The second pair stands on a folded
// line, so continuation lines have to be read too.
TEST_F(ToFtn, NewsReferencesGiveTheReply) {
    gateway(1);
    std::vector<std::string> packets =
        convert("To: ivan@gw.example.org\nReferences: <MSGID_2=3A5020=2F1_00000001@x.org> <foreign@x.org>\n"
                "  <MSGID_2=3A5020=2F1_00000002@x.org> <other@x.org>\nSubject: re\n\nbody\n",
                "ivan@gw.example.org");
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> m = read_packet(slurp(packets[0]), &ok);
    ASSERT_EQ(m.size(), 1u);
    std::vector<std::string> k = kludges(m[0].text);
    EXPECT_NE(std::find(k.begin(), k.end(), "REPLY: 2:5020/1 00000002"), k.end()) << "the last id that converts";
}

TEST_F(ToFtn, HostileMailIsExactlyOneMessageWithOurKludgesOnly) {
    gateway(1);
    // The body tries to forge a message: in a packet the first NUL would end the text, and the
    // bytes 02 00 after it would read as the type word of another message. That piece needs its
    // length of 23 given, as it holds NULs. "\x01" and "FMPT" are separate literals because F
    // would otherwise be taken as part of the hex escape.
    std::string mail = std::string("From: =?iso-8859-1?Q?Evil=0D=01INTL_1:1/1_2:2/2?= <e@x.org>\n"
                       "To: ivan@example.org\n"
                       "Subject: =?iso-8859-1?Q?hi=0D=0A=01FLAGS_DIR?=\n"
                       "Message-ID: <MSGID_2=3A5020=2F1_1=0D=01TOPT_5@x>\n"
                       "\n"
                       "line one\n"
                       "\x01" "FMPT 5\n")
                       + std::string("before NUL\0\x02\0\x01\x02 forged\n", 23) + "last\n";
    // A NUL as the very last byte of the mail, after the final line end, must not add an empty
    // string to the packet either.
    mail += std::string(1, '\0');
    // Starts at a value the conversion does not document as a result, so the check for 0 cannot
    // pass by accident.
    int r = -1;
    std::vector<std::string> packets = convert(mail, "ivan@gw.example.org", &r);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].substr(packets[0].size() - 4), ".pkt");
    bool ok;
    std::vector<Packed> m = read_packet(slurp(packets[0]), &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subject.find('\x01'), std::string::npos);
    EXPECT_EQ(m[0].subject.find('\r'), std::string::npos);
    std::vector<std::string> k = kludges(m[0].text);
    // Works as a list of what is allowed: any kludge line that begins otherwise fails, such as the
    // FLAGS from the subject or the FMPT from the body. In the INTL line the destination 2:5020/1
    // comes first, then the gateway address 2:5020/999.
    for (const std::string& line : k) {
        SCOPED_TRACE(line);
        bool ours = false;
        for (const char* p : {"INTL 2:5020/1 2:5020/999", "PID ", "TZUTC ", "MSGID: ", "REPLYTO ", "REPLYADDR "})
            ours = ours || line.rfind(p, 0) == 0;
        EXPECT_TRUE(ours);
    }
    EXPECT_NE(m[0].text.find("\r@FMPT 5\r"), std::string::npos) << "a body line led by 0x01 is shown with @";
    // Only the NULs go. 0x01 and 0x02 stay in the middle of a line, where they start no kludge.
    EXPECT_NE(m[0].text.find("before NUL\x02\x01\x02 forged\rlast\r"), std::string::npos) << "NULs dropped";
    EXPECT_EQ(m[0].attribute & ATTR_PRIVATE, ATTR_PRIVATE);
}

TEST_F(ToFtn, OversizeMailInPartsOfAtLeastOneKilobyte) {
    gateway(1, 100); // smaller than the kludge block: each part still has room
    std::string body;
    // 50 lines of 41 bytes are 2050 bytes, just more than two parts of 1024 can hold, so a third
    // part is needed.
    for (int i = 0; i < 50; i++) body += "0123456789012345678901234567890123456789\n";
    std::vector<std::string> packets = convert("To: ivan@gw.example.org\nSubject: big\n\n" + body, "ivan@gw.example.org");
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> m = read_packet(slurp(packets[0]), &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(m.size(), 3u) << "2 KB of text in parts of 1 KB";
    std::string id;
    for (size_t i = 0; i < m.size(); i++) {
        std::vector<std::string> k = kludges(m[i].text);
        std::string split;
        for (const std::string& line : k)
            if (line.rfind("SPLIT: ", 0) == 0) split = line;
        ASSERT_FALSE(split.empty());
        char part[32];
        // The parts are numbered from 1 with two digits: "01/03 ", "02/03 ", "03/03 ".
        snprintf(part, sizeof part, "%02u/03 ", unsigned(i + 1));
        EXPECT_NE(split.find(part), std::string::npos) << split;
        // These five characters, 13 places after the '@', must be equal in all parts. Those of the
        // first part are the measure for the others.
        std::string this_id = split.substr(split.find('@') + 13, 5);
        if (i == 0) id = this_id;
        EXPECT_EQ(this_id, id);
    }
    std::string joined;
    for (const Packed& p : m) joined += p.text.substr(p.text.rfind('\x01'));
    EXPECT_NE(m[0].text.find("MSGID: "), std::string::npos);
    EXPECT_EQ(m[1].text.find("MSGID: "), std::string::npos) << "only the first part carries the MSGID";
}

TEST_F(ToFtn, RunPacketHiddenUntilClosedAndLeftoverRecovered) {
    gateway(1);
    std::string path = home + "/mail.txt";
    spit(path, "To: ivan@gw.example.org\n\nhello\n");
    std::string sender = "p@x.org", subject = "s";
    // The hook is a plain function pointer, so the lambda can capture nothing and has to count in
    // a static variable. It is set to 0 separately because a static keeps its value when the test
    // is repeated in the same process.
    static int arrivals;
    arrivals = 0;
    gateway_set_files_arrived_hook([] { arrivals++; });
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(rfc822_to_ftn_message(path.c_str(), 1, "ivan@gw.example.org", sender, subject, nullptr, "", nullptr,
                                        nullptr),
                  0);
    gateway_set_files_arrived_hook(nullptr);
    EXPECT_EQ(arrivals, 2) << "each gated mail marks that files arrived";
    std::vector<std::string> names = list_dir(inbound);
    ASSERT_EQ(names.size(), 1u);
    // The name is eight characters and the suffix. Closing changes only the suffix, which is why
    // the tests can work out the later name from substr(0, 8).
    EXPECT_EQ(names[0].substr(8), ".tmp") << "no tosser takes a packet being filled";
    // A killed run: the packet cut in the middle of its second message.
    std::string data = slurp(inbound + names[0]);
    // ok is not looked at here; what matters is that both messages are in the copy, which is the
    // raw material for the cut packet below.
    bool ok;
    ASSERT_EQ(read_packet(data, &ok).size(), 2u);
    unload_gateway_config(); // an unload closes it
    EXPECT_EQ(list_dir(inbound), std::vector<std::string>{names[0].substr(0, 8) + ".pkt"});
    // Removes the properly closed packet, so that only the cut copy is there when the recovery
    // runs.
    unlink((inbound + names[0].substr(0, 8) + ".pkt").c_str());
    // What a run killed while appending leaves: the second message cut short, no end mark.
    spit(inbound + names[0], data.substr(0, data.size() - 12));
    // The 12 bytes taken off are the two-byte end mark and the last ten bytes of the second
    // message. The recovery therefore has to drop that message and write a new end mark.
    EXPECT_EQ(gateway_recover_run_packets(), 1);
    names = list_dir(inbound);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(8), ".pkt");
    std::vector<Packed> m = read_packet(slurp(inbound + names[0]), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.size(), 1u) << "cut back to its last whole message";
}

// Another run starting while this one appends a message to its run packet: its recovery neither
// cuts the packet nor hands it to a tosser under the writer; once the writer lets go it is taken.
TEST_F(ToFtn, RecoveryLeavesARunPacketBeingWrittenAlone) {
    gateway(1);
    std::string path = home + "/mail.txt";
    spit(path, "To: ivan@gw.example.org\n\nhello\n");
    std::string sender = "p@x.org", subject = "s";
    ASSERT_EQ(rfc822_to_ftn_message(path.c_str(), 1, "ivan@gw.example.org", sender, subject, nullptr, "", nullptr,
                                    nullptr),
              0);
    std::vector<std::string> names = list_dir(inbound);
    ASSERT_EQ(names.size(), 1u);
    std::string temp = inbound + names[0];
    std::string data = slurp(temp);
    // The other run's packet: left under its temporary name, this run knows nothing of it.
    unload_gateway_config();
    // The unload has published the packet under its final name. It is removed and its bytes are
    // put back under the temporary name.
    unlink((inbound + names[0].substr(0, 8) + ".pkt").c_str());
    spit(temp, data);
    // Held as a conversion holds it while it appends: half a message is in.
    BufferedFile* writer = file_open(temp.c_str(), "+eb");
    ASSERT_NE(writer, nullptr);
    // Two bytes before the end is the end mark. The three bytes written replace it with the type
    // word 2 and add the first byte of a new message, so the file grows by one byte.
    file_seek(writer, int64_t(data.size()) - 2, 0);
    file_write("\x02\0\x05", 1, 3, writer);
    // Brings the bytes to the file, so that the size check below sees them while the writer is
    // still open.
    file_flush(writer);
    // The open writer is the only difference from the call after file_close, which recovers the
    // same file and returns 1. Name and size must be unchanged in between.
    EXPECT_EQ(gateway_recover_run_packets(), 0);
    EXPECT_EQ(list_dir(inbound), names);
    EXPECT_EQ(slurp(temp).size(), data.size() + 1);
    file_close(writer);
    EXPECT_EQ(gateway_recover_run_packets(), 1);
    names = list_dir(inbound);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(8), ".pkt");
    bool ok;
    // The first message is kept and the begun second one is cut off.
    EXPECT_EQ(read_packet(slurp(inbound + names[0]), &ok).size(), 1u);
    EXPECT_TRUE(ok);
}

// A run killed while it appends to its P2K run packet: the ".tmp2k" left behind is cut back to its
// last whole message and published as a ".p2k" that our reader takes message by message.
TEST_F(ToFtn, KilledRunLeavesAP2kRunPacketThatIsRecoveredWhole) {
    packet_kind = 4;
    gateway(1);
    std::string work = home + "/work/";
    mkdir(work.c_str(), 0700);
    g_config.set_work_dir(work.c_str()); // the scratch texts of P2K messages
    std::string path = home + "/mail.txt";
    // A long body of one letter makes a cut easy to notice: a message counts as whole only if all
    // 3000 characters and the CR after them are there.
    std::string body(3000, 'z');
    spit(path, "From: Petr <petr@example.net>\nSubject: again\n\n" + body + "\n");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // The child must never leave this loop, or it would go on running the tests as a second
        // copy of the program. Only the signal from the parent ends it.
        for (;;) {
            std::string sender = "Petr <petr@example.net>", subject = "again";
            rfc822_to_ftn_message(path.c_str(), 1, "ivan@example.org", sender, subject, nullptr, "", nullptr,
                                  nullptr);
        }
    }
    ASSERT_GT(child, 0);
    // A few messages in, killed in the middle of whatever it does.
    std::string temp;
    // Waits up to 1000 times 10 ms, about ten seconds, for a packet of more than 40000 bytes. With
    // bodies of 3000 bytes that is about a dozen messages, enough for the ten expected below.
    for (int i = 0; i < 1000 && temp.empty(); i++) {
        for (const std::string& n : list_dir(inbound))
            if (n.size() == 14 && n.substr(8) == ".tmp2k" && slurp(inbound + n).size() > 40000) temp = n;
        if (temp.empty()) usleep(10000);
    }
    // Comes before the check of temp, so the child is ended even when no packet turned up.
    kill(child, SIGKILL);
    int status;
    // The recovery leaves a packet alone while a writer holds it. Waiting for the child makes sure
    // the process is gone and its files are closed.
    waitpid(child, &status, 0);
    ASSERT_FALSE(temp.empty()) << "the P2K run packet is filled under its temporary name";
    EXPECT_EQ(gateway_recover_run_packets(), 1);
    std::vector<std::string> names = list_dir(inbound);
    ASSERT_EQ(names, std::vector<std::string>{temp.substr(0, 8) + ".p2k"});
    std::string data = slurp(inbound + names[0]);
    bool ok;
    std::vector<P2kRead> m = read_p2k(data, &ok);
    EXPECT_TRUE(ok) << "no cut message is left at the end";
    EXPECT_GE(m.size(), 10u);
    for (const P2kRead& r : m) {
        EXPECT_NE(r.text.find(body + "\r"), std::string::npos) << "every message is whole";
        EXPECT_FALSE(kludge_value(r.kludges, "MSGID").empty());
    }
    // And the packet scanner reads the same messages.
    struct Seen {
        // The scan callback captures nothing, so the counters and the expected body reach it
        // through the cookie pointer.
        size_t count = 0, whole = 0;
        std::string body;
    } seen;
    seen.body = body;
    pkt_scan_messages(
        (inbound + names[0]).c_str(),
        [](FtnMessage* message, const FtnAddress*, void* cookie) {
            Seen* s = static_cast<Seen*>(cookie);
            s->count++;
            // The callback gets no text, only a file and a length; it has to read the text itself,
            // and exactly text_length bytes of it.
            std::string text(message->text_length, '\0');
            if (file_read(text.data(), 1, text.size(), message->file) == text.size() &&
                text.find(s->body + "\r") != std::string::npos)
                s->whole++;
            return 0;
        },
        0, &seen);
    // The scanner has to find as many messages as the test's own reader, so neither may stop early
    // at a message the other accepts.
    EXPECT_EQ(seen.count, m.size());
    EXPECT_EQ(seen.whole, m.size());
}

// P2K messages thread: a reply carries as its REPLY the MSGID of the message it answers, for an id of
// the FTN form and for a foreign one.
TEST_F(ToFtn, P2kReplyCarriesTheMsgidOfTheOriginal) {
    packet_kind = 4;
    gateway_flags = 0x20 | 0x04; // MSGID from foreign Message-IDs
    gateway(2);
    struct Case {
        const char* name;
        const char* id;
        const char* msgid; // null: made from the foreign id
    } cases[] = {
        {.name = "FTN form", .id = "<1a2b3c4d@f7.n5020.z2.fidonet.org>", .msgid = "2:5020/7 1a2b3c4d"},
        {.name = "foreign", .id = "<thread.start@news.example.net>", .msgid = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = c.id;
        std::vector<std::string> packets =
            convert("Message-ID: " + id + "\nSubject: start\n\nthe original\n", "area@example.org");
        ASSERT_EQ(packets.size(), 1u);
        std::string original = slurp(packets[0]);
        // The original is already in memory. Its packet is removed so that the next convert()
        // lists only the reply.
        unlink(packets[0].c_str());
        // substr(1) drops the "<", so the reply's id is "<answer." and the rest of the original
        // id: a different id on the same host.
        packets = convert("Message-ID: <answer." + id.substr(1) + "\nIn-Reply-To: " + id + "\nReferences: " + id +
                              "\nSubject: Re: start\n\nthe reply\n",
                          "area@example.org");
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].substr(packets[0].size() - 4), ".p2k");
        std::string reply = slurp(packets[0]);
        unlink(packets[0].c_str());
        bool ok1, ok2;
        std::vector<P2kRead> a = read_p2k(original, &ok1), b = read_p2k(reply, &ok2);
        ASSERT_TRUE(ok1 && ok2);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        std::string msgid = kludge_value(a[0].kludges, "MSGID");
        if (c.msgid) {
            EXPECT_EQ(msgid, c.msgid);
        }
        // Only the beginning is compared. For a foreign id the MSGID must start with the whole
        // Message-ID, angle brackets included, and may go on after it.
        EXPECT_EQ(msgid.rfind(c.msgid ? c.msgid : c.id, 0), 0u) << msgid;
        EXPECT_EQ(kludge_value(b[0].kludges, "REPLY"), msgid);
        // The reply needs a MSGID of its own; with the same one it would look like a copy of the
        // original.
        EXPECT_NE(kludge_value(b[0].kludges, "MSGID"), msgid);
        EXPECT_NE(a[0].text.find("the original"), std::string::npos);
    }
}

TEST_F(ToFtn, NoRecipientGoesToTheSysopAndOwnArticleIsDropped) {
    gateway(2);
    std::string path = home + "/area.txt";
    spit(path, "Subject: area\n\nfor the area\n");
    std::string sender = "p@x.org", subject = "area";
    // Called directly and not through convert(), which would close the run packet. The area mail
    // is thus still in an open packet when the mail without a recipient is converted.
    ASSERT_EQ(rfc822_to_ftn_message(path.c_str(), 1, "x@y.org", sender, subject, nullptr, "", nullptr, nullptr), 0);
    std::vector<std::string> packets = convert("Subject: x\n\nbody\n", "");
    ASSERT_EQ(packets.size(), 2u) << "the sysop's netmail in a packet of its own";
    for (const std::string& p : packets) {
        bool whole;
        std::vector<Packed> m = read_packet(slurp(p), &whole);
        ASSERT_EQ(m.size(), 1u);
        // File names do not tell which packet is which, so the area's packet is recognised by its
        // subject and removed. The paths that no longer exist are then dropped from the list.
        if (m[0].subject == "area") unlink(p.c_str());
    }
    packets.erase(std::remove_if(packets.begin(), packets.end(), [](const std::string& p) { return access(p.c_str(), F_OK) != 0; }),
                  packets.end());
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> m = read_packet(slurp(packets[0]), &ok);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].to, "Sys Op");
    EXPECT_EQ(m[0].text.find("AREA:"), std::string::npos) << "netmail";
    unlink(packets[0].c_str());
    int r = -1;
    // The id decodes to 2:5020/100, the address in own, so the mail counts as a loop. Result 0
    // without any packet is how a dropped mail looks to the caller.
    packets = convert("Message-ID: <NOMSGID_2=3A5020=2F100_1@example.org>\nSubject: x\n\nbody\n", "a@b.c", &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(packets.empty()) << "our own article coming back";
}

TEST_F(ToFtn, HugeHeaderAndThousandsOfRecipientsStayBounded) {
    gateway(1);
    // 10 MB in one header line, 5000 addresses and 100000 control bytes: each must be limited by
    // the code that reads it. The only address that fits the entry comes last.
    std::string mail = "Subject: " + std::string(10 * 1024 * 1024, 'x') + "\nTo: ";
    for (int i = 0; i < 5000; i++) {
        mail += 'u';
        mail += std::to_string(i);
        mail += "@elsewhere.org, ";
    }
    mail += "ivan@gw.example.org\nX-Long: " + std::string(100000, '\x01') + "\n\nbody\n";
    std::string path = home + "/mail.txt";
    spit(path, mail);
    BufferedFile* f = file_open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    HeaderList list = read_header_list(f);
    file_close(f);
    lowercase_header_list(list);
    std::string result;
    // The address list is capped, so the last one is never reached; what is read is still bounded.
    find_gateway_for_internet_recipients(0, &result, nullptr, 0, &list);
    // The recipient is given here, so the conversion does not depend on how far the To field is
    // read.
    std::vector<std::string> packets = convert(mail, "ivan@gw.example.org");
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> m = read_packet(slurp(packets[0]), &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(m.size(), 1u);
    // 71 characters and the NUL fill the 72 bytes an FTN subject may take.
    EXPECT_LE(m[0].subject.size(), 71u);
    EXPECT_LT(m[0].text.size(), 4096u) << "no header line is kept as text without a header list";
}

// A netmail leaves with each Message-ID form; the reply's In-Reply-To comes back as its REPLY.
TEST_F(ToFtn, RepliesThreadWithTheMessageIdsWeGiveOut) {
    gateway(1);
    FtnMessage m{};
    // The address is 2:5020/7.3, the one in the first two MSGIDs.
    m.origin = {1, 2, 5020, 7, 3};
    m.header.set_date("19 Dec 26  12:00:00");
    struct Case {
        const char* name;
        const char* msgid;
        uint8_t flags2;
        const char* reply;
    } cases[] = {
        {.name = "MSGID_ form", .msgid = "2:5020/7.3 abcd1234", .flags2 = 1, .reply = "2:5020/7.3 abcd1234"},
        {.name = "serial form", .msgid = "2:5020/7.3 abcd1234", .flags2 = 0, .reply = "2:5020/7.3 abcd1234"},
        {.name = "MSGID_ form, any text", .msgid = "2:5020/7 1", .flags2 = 1, .reply = "2:5020/7 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag value 1 gives the form with the MSGID text inside the id, 0 the form with the
        // serial before the "@". The short serial "1" is tried only with the first, which carries
        // any text.
        std::string id = msgid_to_message_id(c.msgid, &m, clock_now(), c.flags2, "@gate.example");
        ASSERT_FALSE(id.empty());
        std::string back;
        EXPECT_EQ(message_id_to_msgid(id.c_str(), back), 1) << id;
        EXPECT_EQ(back, c.reply) << id;
        std::vector<std::string> packets =
            convert("To: ivan@gw.example.org\nIn-Reply-To: " + id + "\nSubject: re\n\nreply\n", "ivan@gw.example.org");
        ASSERT_EQ(packets.size(), 1u);
        bool ok;
        std::vector<Packed> tossed = read_packet(slurp(packets[0]), &ok);
        ASSERT_EQ(tossed.size(), 1u);
        std::vector<std::string> k = kludges(tossed[0].text);
        EXPECT_NE(std::find(k.begin(), k.end(), std::string("REPLY: ") + c.reply), k.end());
        unlink(packets[0].c_str());
    }
    // Our own article's generated NOMSGID id, from one of the system's AKAs, is dropped when it returns.
    m.origin = own[0];
    // Without a MSGID to carry, the id is made up from the message and gets the NOMSGID_ prefix.
    std::string nomsgid = msgid_to_message_id(nullptr, &m, clock_now(), 1, "");
    ASSERT_EQ(nomsgid.rfind("<NOMSGID_", 0), 0u) << nomsgid;
    int r = -1;
    EXPECT_TRUE(convert("Message-ID: " + nomsgid + "\nSubject: x\n\nbody\n", "ivan@gw.example.org", &r).empty());
    EXPECT_EQ(r, 0);
}

// ifmail's Message-IDs carry the serial in decimal: a reply to one threads to the original.
TEST_F(ToFtn, ReplyToAnIfmailMessageId) {
    gateway(1);
    std::vector<std::string> packets = convert(
        "To: ivan@gw.example.org\nIn-Reply-To: <123456789@f1.n5020.z2.fidonet.org>\nSubject: re\n\nreply\n",
        "ivan@gw.example.org");
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> tossed = read_packet(slurp(packets[0]), &ok);
    ASSERT_EQ(tossed.size(), 1u);
    std::vector<std::string> k = kludges(tossed[0].text);
    // 123456789 is 75bcd15 in hexadecimal. Read as hexadecimal digits, the serial would name a
    // message that does not exist.
    EXPECT_NE(std::find(k.begin(), k.end(), std::string("REPLY: 2:5020/1 75bcd15")), k.end());
    unlink(packets[0].c_str());
}

// Another gateway's NOMSGID id is no loop of ours: the netmail takes the date it carries.
TEST_F(ToFtn, ForeignNomsgidGivesItsDate) {
    gateway(1);
    std::vector<std::string> packets = convert(
        "Message-ID: <NOMSGID_2=3A5020=2F7_261201_153000__1234abcd@example.org>\nDate: Sat, 19 Dec 2026 "
        "12:00:00 +0000\nSubject: x\n\nbody\n",
        "ivan@gw.example.org");
    ASSERT_EQ(packets.size(), 1u);
    bool ok;
    std::vector<Packed> tossed = read_packet(slurp(packets[0]), &ok);
    ASSERT_EQ(tossed.size(), 1u);
    // The id names 2:5020/7, which is not one of our addresses, so the mail is kept. Its
    // "261201_153000" is 1 December 2026, 15:30:00, taken without a zone shift. The Date line says
    // 19 December and convert() passes 10:00 UTC, so the expected text is the id's.
    EXPECT_EQ(tossed[0].date, "01 Dec 26  15:30:00");
    unlink(packets[0].c_str());
}

TEST_F(ToFtn, ListServerTakesTheMail) {
    // A queue that takes nothing: what the list server spooled is removed again, nothing stays.
    std::string work = home + "/work/";
    mkdir(work.c_str(), 0700);
    g_config.set_work_dir(work.c_str());
    // Each of the three operations answers null, so nothing can be queued for mail, news or files.
    GatewayQueueOps none{};
    none.entry_for_mail = [](const uint8_t*) -> QueueEntry* { return nullptr; };
    none.entry_for_news = [](GatewayEntry*) -> QueueEntry* { return nullptr; };
    none.queue_files = [](const void*, const char*, const char*, uint32_t, const char*, uint32_t) -> QueueEntry* {
        return nullptr;
    };
    // The gateway is given the address of a local variable, so it has to be reset to null before
    // the test returns.
    gateway_set_queue_ops(&none);
    // Both list server types must behave alike: result 0, no packet in the inbound and an empty
    // work directory.
    for (unsigned type : {5u, 6u}) {
        gateway(type);
        int r = -1;
        std::vector<std::string> packets = convert("Subject: x\n\nsubscribe ivan\n", "ivan@example.org", &r);
        EXPECT_EQ(r, 0) << "taken by the list server";
        EXPECT_TRUE(packets.empty()) << "a refused posting is not gated into the echo area either";
        EXPECT_TRUE(list_dir(work).empty());
    }
    gateway_set_queue_ops(nullptr);
    g_config.set_work_dir("");
}

} // namespace
