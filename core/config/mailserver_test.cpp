// "mail.tav" and "mailuser.tav": golden images typed from the record tables, read field by field, and
// reproduced by the writers; short, damaged and hostile files; the defaults of a new file.
#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/mailserver.h"
#include "core/config/mailusers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <sys/stat.h>

namespace {

// A file image typed by hand: numbers and texts at stated offsets, or appended.
struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t n = 0) : b(n, 0) {}
    // Stores the low byte first, the order of numbers in both files: 7979 (0x1F2B) becomes 2B 1F.
    // It writes over bytes that exist already, so the image must reach at least to at + 1.
    void u16(size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
    void u32(size_t at, uint32_t v) {
        // Least significant byte first: 0xDEADBEEF is laid down as EF BE AD DE. Writing byte by
        // byte keeps the image the same whatever the byte order of the machine that runs the test.
        for (int i = 0; i < 4; i++)
            b[at + i] = uint8_t(v >> (8 * i));
    }
    // The closing NUL is not copied. In a zero-filled record the bytes behind the text are 0
    // already, so a text shorter than its field still ends properly.
    void text(size_t at, const char* s) { memcpy(&b[at], s, strlen(s)); }
    // Grows the image by two zero bytes first, because u16 writes into existing bytes. The offset
    // is returned so that a caller can come back and patch the field.
    size_t add16(uint32_t v) {
        size_t at = b.size();
        b.resize(at + 2);
        u16(at, v);
        return at;
    }
    // The returned offset is what the chains of "mailuser.tav" are made of: a link is added as 0
    // here and overwritten with u32 once the place of its target is known.
    size_t add32(uint32_t v) {
        size_t at = b.size();
        b.resize(at + 4);
        u32(at, v);
        return at;
    }
    void add8(uint8_t v) { b.push_back(v); }
    // A text and its end: a NUL, or a line feed.
    void line(const char* s, bool lf = false) {
        // Unlike text(), this appends and writes an end byte even for an empty string, so an empty
        // text still takes up one byte and keeps its place in the sequence.
        b.insert(b.end(), s, s + strlen(s));
        b.push_back(lf ? '\n' : 0);
    }
};

// The 24 values all differ, so a lost or swapped entry shows in the comparison. 7000 is 0x1B58 and
// needs both bytes, which a reader taking just the low one would get wrong.
const uint16_t fixture_retry[24] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 7000};

// A whole "mail.tav", every offset the one of the tables (record start + field offset).
std::vector<uint8_t> mail_fixture() {
    // The four fixed records end at 2899: 8 bytes for finger, 310 for POP3, 1603 for the store and
    // 978 for SMTP. Starting from zeros leaves every field not set below at 0.
    Bytes f(2899);
    // FingerSettings at 0
    f.u32(0, 0x11111111);
    f.u16(4, 7979);
    f.u16(6, 0x1F);
    // Pop3ServerSettings at 8
    f.u32(8, 0x22222222);
    f.u16(12, 1110);
    f.u16(14, 5);
    f.u16(16, 7);
    f.u16(18, 8);
    f.u16(20, 0x8300);
    f.text(22, "/var/log/pop3.log");
    f.u16(278, 64);
    f.b[280] = 0x03;
    f.b[281] = 0xAB; // reserved: kept as it is
    // MailStoreSettings at 318
    f.u32(318, 0x33333333);
    f.text(322, "/srv/mail/box/");
    f.text(578, "/srv/mail/users/");
    f.text(834, "/srv/uucp/");
    f.text(1090, "/srv/mail/numbered/");
    f.text(1346, "/srv/ka9q/out/");
    f.text(1602, "/srv/mail/files/");
    // The three running numbers follow each other from 1858, which is 1540 bytes into the store
    // record that begins at 318. The test below computes the same place from the header's
    // constants.
    f.u32(1858, 1000);
    f.u32(1862, 2000);
    f.u32(1866, 3000);
    f.b[1870] = 1;
    f.text(1871, "corvane");
    // SmtpServerSettings at 1921
    f.u32(1921, 0x44444444);
    f.u16(1925, 2525);
    f.u16(1927, 3);
    f.u16(1929, 9);
    f.u16(1931, 8);
    f.b[1933] = 0xDD; // relay 1, smart host, storage kind 3, list-server flag, sender-domain check
    f.text(1934, "/srv/mail/spool/");
    f.text(2190, "relay.example.net");
    // The counts 2, 1 and 2 at 2446, 2452 and 2458 share out the five texts that follow the
    // schedule. Nothing in the file separates one list from the next, so counts and texts must be
    // changed together.
    f.u16(2446, 2);
    f.u32(2448, 0xDEADBEEF); // a pointer of the original: meaningless, kept
    f.u16(2452, 1);
    f.u16(2458, 2);
    f.text(2464, "lists");
    f.u16(2544, 0x3F00);
    f.text(2546, "/var/log/smtp.log");
    f.b[2802] = 3;
    f.u16(2803, 128);
    // The length of the schedule, which must equal the size of fixture_retry: the numbers are
    // appended bare, and the texts behind them are found only if exactly 24 are read.
    f.u16(2842, 24);
    f.u16(2844, 45);
    f.u16(2850, 301);
    f.u16(2852, 302);
    f.u16(2854, 121);
    f.u16(2856, 601);
    // Seven bits set, matching the seven yes-or-no options that the test below expects to read as
    // 1, from the DNSBL check to the line ends of the log.
    f.b[2858] = 0x7F;
    f.text(2859, "dnsbl.example.test");
    // The variable part starts here, at 2899, in a fixed order: listen addresses, schedule, relay
    // patterns, local domains, DNS servers. The pieces carry no tags, so moving one of these lines
    // changes what the reader takes it for.
    f.line("127.0.0.1, 10.0.0.1");
    for (uint16_t m : fixture_retry)
        f.add16(m);
    f.line("*.example.net");
    f.line("192.168.*");
    f.line("example.com");
    f.line("example.org");
    f.line("127.0.0.53");
    return f.b;
}

TEST(MailServerFile, GoldenImageReadFieldByFieldAndWrittenBack) {
    // The image uses ports and limits that differ from the defaults, such as 7979 for 79 and 2525
    // for 25, so a field that was left at its default cannot pass as one that was read.
    std::vector<uint8_t> image = mail_fixture();
    MailServerConfig c;
    ASSERT_EQ(parse_mail_server_config(image.data(), image.size(), &c), 1);
    EXPECT_EQ(c.records_on_file, 4);
    EXPECT_FALSE(c.tail_damaged);
    EXPECT_EQ(c.finger.stamp(), 0x11111111u);
    EXPECT_EQ(c.finger.port(), 7979);
    EXPECT_EQ(c.finger.reply_options(), 0x1F);

    EXPECT_EQ(c.pop3.stamp(), 0x22222222u);
    EXPECT_EQ(c.pop3.port(), 1110);
    EXPECT_EQ(c.pop3.idle_minutes(), 5);
    EXPECT_EQ(c.pop3.max_sessions(), 7);
    EXPECT_EQ(c.pop3.user_count(), 8);
    EXPECT_EQ(c.pop3.log_mask(), 0x8300);
    EXPECT_EQ(c.pop3.log_password_as_x(), 1u);
    EXPECT_STREQ(c.pop3.log_file(), "/var/log/pop3.log");
    EXPECT_EQ(c.pop3.log_trim_kb(), 64);
    EXPECT_EQ(c.pop3.reverse_lookup(), 1u);
    EXPECT_EQ(c.pop3.log_crlf(), 1u);

    EXPECT_EQ(c.store.stamp(), 0x33333333u);
    EXPECT_STREQ(c.store.index_dir(), "/srv/mail/box/");
    EXPECT_STREQ(c.store.user_dir(), "/srv/mail/users/");
    EXPECT_STREQ(c.store.uucp_spool(), "/srv/uucp/");
    EXPECT_STREQ(c.store.numbered_dir(), "/srv/mail/numbered/");
    EXPECT_STREQ(c.store.ka9q_outgoing(), "/srv/ka9q/out/");
    EXPECT_STREQ(c.store.mailbox_dir(), "/srv/mail/files/");
    EXPECT_EQ(c.store.numbered_next(), 1000u);
    EXPECT_EQ(c.store.user_next(), 2000u);
    EXPECT_EQ(c.store.uucp_next(), 3000u);
    EXPECT_EQ(c.store.uucp_scheme(), 1);
    EXPECT_STREQ(c.store.uucp_system(), "corvane");
    // The running numbers are written back in place at this file offset.
    EXPECT_EQ(FINGER_SETTINGS_SIZE + POP3_SETTINGS_SIZE + MailStoreSettings::numbered_next_at, 1858u);

    const SmtpServerSettings& s = c.smtp;
    EXPECT_EQ(s.stamp(), 0x44444444u);
    EXPECT_EQ(s.port(), 2525);
    EXPECT_EQ(s.idle_minutes(), 3);
    EXPECT_EQ(s.max_sessions(), 9);
    EXPECT_EQ(s.relay_permission(), RELAY_MATCHING);
    EXPECT_EQ(s.smart_host_only(), 1u);
    EXPECT_EQ(s.storage_kind(), 3u);
    EXPECT_EQ(s.listserv_flag(), 1u);
    EXPECT_EQ(s.check_sender_domain(), 1u);
    EXPECT_STREQ(s.spool_dir(), "/srv/mail/spool/");
    EXPECT_STREQ(s.smart_host(), "relay.example.net");
    EXPECT_STREQ(s.listserv_name(), "lists");
    EXPECT_EQ(s.log_mask(), 0x3F00);
    EXPECT_STREQ(s.log_file(), "/var/log/smtp.log");
    EXPECT_EQ(s.delivery_threads_less_one(), 3);
    EXPECT_EQ(s.log_trim_kb(), 128);
    EXPECT_EQ(s.retry_count(), 24);
    EXPECT_EQ(s.host_skip_minutes(), 45);
    EXPECT_EQ(s.timeout_mail(), 301);
    EXPECT_EQ(s.timeout_rcpt(), 302);
    EXPECT_EQ(s.timeout_data(), 121);
    EXPECT_EQ(s.timeout_end(), 601);
    EXPECT_EQ(s.dnsbl_check(), 1u);
    EXPECT_EQ(s.answer_vrfy(), 1u);
    EXPECT_EQ(s.answer_expn(), 1u);
    EXPECT_EQ(s.reverse_lookup(), 1u);
    EXPECT_EQ(s.relay_needs_auth(), 1u);
    EXPECT_EQ(s.auth_needs_relay_permission(), 1u);
    EXPECT_EQ(s.log_crlf(), 1u);
    EXPECT_STREQ(s.dnsbl_zone(), "dnsbl.example.test");

    EXPECT_EQ(c.listen, "127.0.0.1, 10.0.0.1");
    EXPECT_EQ(c.retry_minutes, std::vector<uint16_t>(fixture_retry, fixture_retry + 24));
    EXPECT_EQ(c.relay_patterns, (std::vector<std::string>{"*.example.net", "192.168.*"}));
    EXPECT_EQ(c.local_domains, (std::vector<std::string>{"example.com", "example.org"}));
    EXPECT_EQ(c.dns_servers, (std::vector<std::string>{"127.0.0.53"}));

    std::vector<uint8_t> written;
    // The number of users is handed to the writer separately. It has to be 8 here because the
    // image holds 8 at offsets 18 and 1931, the user counts of the two servers.
    mail_server_image_build(c, 8, &written);
    // Comparing whole images also covers what no accessor above looks at: the reserved byte 0xAB
    // at 281 and the meaningless pointer at 2448 must survive reading and writing unchanged.
    EXPECT_EQ(written, image);
}

TEST(MailServerFile, ShortDamagedAndLineEndedFiles) {
    std::vector<uint8_t> full = mail_fixture();
    // The finger editor alone saved it: the other records get their defaults, stamps 0.
    MailServerConfig c;
    // The first 8 bytes are exactly the finger record, so the cut falls on a record boundary and
    // one record counts as being on file.
    ASSERT_EQ(parse_mail_server_config(full.data(), 8, &c), 1);
    EXPECT_EQ(c.records_on_file, 1);
    EXPECT_EQ(c.finger.port(), 7979);
    EXPECT_EQ(c.pop3.port(), 110);
    EXPECT_EQ(c.pop3.stamp(), 0u);
    EXPECT_EQ(c.smtp.port(), 25);
    EXPECT_EQ(c.smtp.stamp(), 0u);
    EXPECT_EQ(c.retry_minutes.size(), 24u);
    EXPECT_TRUE(c.local_domains.empty());
    // Cut inside the store record: two records.
    ASSERT_EQ(parse_mail_server_config(full.data(), 1000, &c), 1);
    EXPECT_EQ(c.records_on_file, 2);
    EXPECT_EQ(c.pop3.port(), 1110);
    // Offset 1000 lies inside the store record (318 to 1921). The index directory stands at 322,
    // before the cut, yet it reads as empty: a record that is not there in full is not used in
    // part. It also shows that values from the previous parse into c are gone.
    EXPECT_STREQ(c.store.index_dir(), "");
    EXPECT_EQ(parse_mail_server_config(full.data(), 0, &c), 0);

    // Counts after the records that the file cannot hold: the lists go, the schedule is the default.
    std::vector<uint8_t> bad = full;
    // Sets the schedule count to 0x7FFF, that is 32767 entries or 65534 bytes, far more than the
    // few hundred bytes that follow the records.
    bad[2842] = 0xFF, bad[2843] = 0x7F;
    ASSERT_EQ(parse_mail_server_config(bad.data(), bad.size(), &c), 1);
    EXPECT_TRUE(c.tail_damaged);
    EXPECT_EQ(c.retry_minutes, std::vector<uint16_t>(default_retry_minutes, default_retry_minutes + 24));
    EXPECT_TRUE(c.dns_servers.empty());
    // Starts again from the good image, so that the DNS count is the one thing wrong and the
    // schedule count set above cannot cause the result.
    bad = full;
    bad[2452] = 200; // 200 DNS servers where one is
    ASSERT_EQ(parse_mail_server_config(bad.data(), bad.size(), &c), 1);
    EXPECT_TRUE(c.tail_damaged);
    // The local domains stand before the DNS servers in the file and could have been read, but one
    // impossible count drops the lists together.
    EXPECT_TRUE(c.local_domains.empty());
    // Cut in the last text: what is there is the text.
    ASSERT_EQ(parse_mail_server_config(full.data(), full.size() - 3, &c), 1);
    // The three bytes cut are the closing NUL and the digits 3 and 5, which leaves "127.0.0." as
    // the last text. The end of the file ends a text as a NUL does, so this is not damage.
    EXPECT_FALSE(c.tail_damaged);
    EXPECT_EQ(c.dns_servers, (std::vector<std::string>{"127.0.0."}));
    // Ended by the records, but counting a schedule: damaged.
    ASSERT_EQ(parse_mail_server_config(full.data(), 2899, &c), 1);
    // The records end at 2899 while the count at 2842 still asks for 24 entries. A file may end
    // inside its last text, but not before numbers it has announced.
    EXPECT_TRUE(c.tail_damaged);

    // Texts ended by line ends (CR LF, LF, CR) read as the NUL-ended ones do.
    std::vector<uint8_t> lf(full.begin(), full.begin() + 2899);
    // CR LF has to count as one end. If the LF were left over, the schedule right behind it would
    // be read one byte off.
    const char* tail_text = "127.0.0.1, 10.0.0.1\r\n";
    lf.insert(lf.end(), tail_text, tail_text + strlen(tail_text));
    // The schedule stays binary in this variant too. Its third entry is 13, whose low byte equals
    // a carriage return, so the reader must take the numbers by count and not look for line ends
    // among them.
    for (uint16_t m : fixture_retry)
        lf.push_back(uint8_t(m)), lf.push_back(uint8_t(m >> 8));
    // LF and a lone CR are mixed on purpose: the CR after "192.168.*" is followed by a letter, so
    // it must end the text without an LF.
    const char* lists = "*.example.net\n192.168.*\rexample.com\nexample.org\n127.0.0.53\n";
    lf.insert(lf.end(), lists, lists + strlen(lists));
    MailServerConfig l;
    ASSERT_EQ(parse_mail_server_config(lf.data(), lf.size(), &l), 1);
    ASSERT_EQ(parse_mail_server_config(full.data(), full.size(), &c), 1);
    EXPECT_FALSE(l.tail_damaged);
    EXPECT_EQ(l.listen, c.listen);
    EXPECT_EQ(l.retry_minutes, c.retry_minutes);
    EXPECT_EQ(l.relay_patterns, c.relay_patterns);
    EXPECT_EQ(l.local_domains, c.local_domains);
    EXPECT_EQ(l.dns_servers, c.dns_servers);
}

TEST(MailServerFile, DefaultsOfANewFile) {
    MailServerConfig c;
    // The stamp given here must reach the records of all four parts, unlike a short file, whose
    // missing records get their defaults with stamp 0.
    mail_server_defaults(&c, 0x12345678);
    struct {
        const char* field;
        uint32_t got, want;
    } rows[] = {
        {.field = "finger stamp", .got = c.finger.stamp(), .want = 0x12345678},
        {.field = "finger port", .got = c.finger.port(), .want = 79},
        {.field = "finger options", .got = c.finger.reply_options(), .want = 0x0F},
        {.field = "pop3 stamp", .got = c.pop3.stamp(), .want = 0x12345678},
        {.field = "pop3 port", .got = c.pop3.port(), .want = 110},
        {.field = "pop3 idle", .got = c.pop3.idle_minutes(), .want = 10},
        {.field = "pop3 sessions", .got = c.pop3.max_sessions(), .want = 25},
        {.field = "store stamp", .got = c.store.stamp(), .want = 0x12345678},
        {.field = "smtp stamp", .got = c.smtp.stamp(), .want = 0x12345678},
        {.field = "smtp port", .got = c.smtp.port(), .want = 25},
        {.field = "smtp idle", .got = c.smtp.idle_minutes(), .want = 10},
        {.field = "smtp sessions", .got = c.smtp.max_sessions(), .want = 50},
        {.field = "smtp flags", .got = c.smtp.flags(), .want = 0x04},
        {.field = "host skip", .got = c.smtp.host_skip_minutes(), .want = 60},
        {.field = "after MAIL", .got = c.smtp.timeout_mail(), .want = 300},
        {.field = "after RCPT", .got = c.smtp.timeout_rcpt(), .want = 300},
        {.field = "after DATA", .got = c.smtp.timeout_data(), .want = 120},
        {.field = "after the text", .got = c.smtp.timeout_end(), .want = 600},
        {.field = "smtp options", .got = c.smtp.options(), .want = 0},
        {.field = "schedule entries", .got = uint32_t(c.retry_minutes.size()), .want = 24},
        {.field = "schedule minutes",
         .got = uint32_t(std::accumulate(c.retry_minutes.begin(), c.retry_minutes.end(), 0)),
         .want = 7120},
    };
    // One loop checks every row, so the field's name is added to the message to tell which one
    // failed. The schedule is tested by its length and its sum: 24 entries that add up to 7120
    // minutes.
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want) << r.field;
    EXPECT_STREQ(c.smtp.listserv_name(), "listserv");
    EXPECT_STREQ(c.smtp.dnsbl_zone(), ""); // no public list named; the check is off
    // Bytes 0 to 3 are the stamp, checked in the table. Everything after it must be 0, so a new
    // store record has empty directories and running numbers of 0.
    for (size_t i = 4; i < MAIL_STORE_SIZE; i++)
        ASSERT_EQ(c.store.bytes[i], 0) << i;

    // Written and read back: the same file again.
    std::vector<uint8_t> image, again;
    mail_server_image_build(c, 1, &image);
    MailServerConfig r;
    ASSERT_EQ(parse_mail_server_config(image.data(), image.size(), &r), 1);
    EXPECT_FALSE(r.tail_damaged);
    // Building from the parsed copy r, not from c, makes the check cover the reader as well: a
    // default it dropped or altered would show as a difference between the two images.
    mail_server_image_build(r, 1, &again);
    EXPECT_EQ(again, image);
}

// ---- mailuser.tav ----

// Every type, a list of three members, the chain out of file order when scrambled, texts ended by a
// mix of NULs and line feeds when mixed. In order and NUL-ended it is what the writer makes.
std::vector<uint8_t> users_fixture(bool scrambled, bool mixed) {
    Bytes f;
    // The stamp fills bytes 0 to 3, which puts the first user at offset 4. The reader starts there
    // without a link, so postmaster has to be written first in either order.
    f.add32(0x5EED0001);
    // Appends the 13 bytes each user starts with: the link to the next user, last login, mailbox
    // id and flags. The link is 0 for now. The returned offset is both the user's position and
    // that of its link, as the link comes first.
    auto head = [&](uint32_t last, uint32_t id, uint8_t flags) {
        size_t at = f.add32(0);
        f.add32(last);
        f.add32(id);
        f.add8(flags);
        return at;
    };
    auto lf = [&](bool want) { return mixed && want; };
    // Offsets are kept by place in the chain, not by place in the file. This is what lets the
    // linking loop at the end work the same for both orders.
    size_t at[8];
    // Each user is written by its own function, so the order of the calls alone decides the order
    // in the file while the contents stay the same.
    auto postmaster = [&] {
        at[0] = head(0x5F000000, 0x01020304, 0x00);
        f.line("postmaster");
        f.line("Mail administrator", lf(true));
        // Mailbox and domain users have two binary numbers, the days to keep and the quota,
        // between their second text and their password. They are fixed in size and have no end
        // byte.
        f.add16(30);
        f.add32(1024);
        f.line("pw1");
        f.line("/home/pm/.plan", lf(true));
    };
    auto alias = [&] {
        at[1] = head(0, 0, 0x04);
        f.line("pm", lf(true));
        f.line("");
        f.line("postmaster");
    };
    auto forward = [&] {
        at[2] = head(0, 0, 0x08);
        f.line("fwd");
        f.line("");
        f.line("someone@example.net", lf(true));
    };
    size_t first_member = 0, member_next[3] = {};
    // A member is 25 fixed bytes, six numbers and a flag byte, followed by two texts. The bases
    // 100, 200, 300 and 400 plus i make the numbers tell which field and which member they came
    // from.
    auto member = [&](int i, const char* name, const char* address) {
        size_t m = f.add32(0);
        f.add32(100 + i);        // code
        f.add32(200 + i);        // expiry
        f.add32(300 + i);        // subscribed
        f.add32(0);              // last post
        f.add32(400 + i);        // last confirmed
        // The shift binds before the OR, giving 0x03, 0x07 and 0x0B for the three members, so each
        // has flags of its own.
        f.add8(uint8_t(0x03 | i << 2));
        f.line(name, lf(i == 1));
        f.line(address);
        member_next[i] = m;
        return m;
    };
    auto list = [&] {
        at[3] = head(0, 0x0A0B0C0D, 0x0C);
        f.line("news");
        f.line("The news list", lf(true));
        // The list record's own offset is needed twice: to set its fields, and because its first
        // four bytes are the link to the first member.
        size_t rec = f.b.size();
        f.b.resize(rec + 54, 0);
        f.u16(rec + 4, 3);
        f.u32(rec + 10, 0xCAFEF00D); // a pointer of the original
        f.u16(rec + 30, 30);
        f.u16(rec + 38, 7);
        f.b[rec + 52] = 0x20;
        // This bit announces two more texts after the seven that each list has. Without it the
        // reader would stop at "/srv/epi.txt" and has_extra() would be 0.
        f.b[rec + 53] = 0x10; // the administrator's lines follow
        first_member = rec;
        // Seven fixed texts and then the administrator's two. The empty third one must stay, since
        // texts are told apart by position alone. In a mixed image the four that start with a
        // slash end in a line feed.
        for (const char* t : {"errors@example.com", "owner@example.com", "", "/srv/welcome.txt", "/srv/arch/",
                              "/srv/pro.txt", "/srv/epi.txt", "admin@example.com", "adminpw"})
            f.line(t, lf(t[0] == '/'));
        size_t a = member(0, "Ann", "ann@example.net");
        size_t b, c;
        // When scrambled, the third member lies before the second in the file, so a reader that
        // went by position instead of by link would return Cy before Bob.
        if (scrambled) {
            c = member(2, "", "cy@example.net");
            b = member(1, "Bob", "bob@example.net");
        } else {
            b = member(1, "Bob", "bob@example.net");
            c = member(2, "", "cy@example.net");
        }
        // Links are set once all three offsets are known: record to Ann, Ann to Bob, Bob to the
        // third. The third keeps its 0, which ends the chain.
        f.u32(first_member, uint32_t(a));
        f.u32(a, uint32_t(b));
        f.u32(b, uint32_t(c));
    };
    auto relay = [&] {
        at[4] = head(0, 0, 0x30);
        f.line("*@relay.test");
        f.line("");
        f.line("mx.relay.test");
    };
    auto program = [&] {
        at[5] = head(0, 0, 0x14);
        f.line("cmd");
        f.line("");
        f.line("/usr/bin/true", lf(true));
    };
    auto domain = [&] {
        // The type sits in bits 2 to 4 of the flags: 0x58 shifted right by 2 is 0x16, and its low
        // three bits give type 6. The remaining 0x40 is the subdomain flag. In the same way 0x30
        // is type 4 with the any-client flag.
        at[6] = head(0, 0x0D0E0F10, 0x58);
        f.line("dom");
        f.line("Domain box");
        f.add16(0);
        f.add32(0);
        f.line("pw2");
        f.line("Example.COM", lf(true));
    };
    auto refused = [&] {
        // 0x9C is type 7 with the refuse-sender flag 0x80. This type has nothing after its two
        // common texts, so the reader must not look for more.
        at[7] = head(0, 0, 0x9C);
        f.line("*@spam.test");
        f.line("");
    };
    // The scrambled file order is users 0, 2, 1, 3, 7, 6, 4, 5 of the chain, so links run
    // backwards as well as forwards.
    if (scrambled) {
        postmaster(), forward(), alias(), list(), refused(), domain(), relay(), program();
    } else {
        postmaster(), alias(), forward(), list(), relay(), program(), domain(), refused();
    }
    // Seven links join eight users. The last one, at[7], keeps the 0 from head() as the end of the
    // chain.
    for (int i = 0; i < 7; i++)
        f.u32(at[i], uint32_t(at[i + 1]));
    (void)member_next;
    return f.b;
}

// Holds the one expected result for all four variants of the image: neither the order in the file
// nor the kind of text end may change what is read.
void expect_fixture_users(const MailUserFile& m) {
    EXPECT_EQ(m.stamp, 0x5EED0001u);
    EXPECT_FALSE(m.damaged);
    // A wrong number of users has to stop the function here, because the checks below index the
    // vector up to 7.
    ASSERT_EQ(m.users.size(), 8u);
    struct Row {
        const char* name;
        uint8_t type;
        const char* second;
        const char* data1;
        const char* data2;
    } rows[] = {
        {.name = "postmaster", .type = 0, .second = "Mail administrator", .data1 = "pw1", .data2 = "/home/pm/.plan"},
        {.name = "pm", .type = 1, .second = "", .data1 = "postmaster", .data2 = ""},
        {.name = "fwd", .type = 2, .second = "", .data1 = "someone@example.net", .data2 = ""},
        {.name = "news", .type = 3, .second = "The news list", .data1 = "", .data2 = ""},
        {.name = "*@relay.test", .type = 4, .second = "", .data1 = "mx.relay.test", .data2 = ""},
        {.name = "cmd", .type = 5, .second = "", .data1 = "/usr/bin/true", .data2 = ""},
        {.name = "dom", .type = 6, .second = "Domain box", .data1 = "pw2", .data2 = "Example.COM"},
        {.name = "*@spam.test", .type = 7, .second = "", .data1 = "", .data2 = ""},
    };
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(rows[i].name);
        const MailUserText& u = m.users[i];
        EXPECT_EQ(u.name, rows[i].name);
        EXPECT_EQ(u.head.user_type(), rows[i].type);
        EXPECT_EQ(u.second, rows[i].second);
        EXPECT_EQ(u.data1, rows[i].data1);
        EXPECT_EQ(u.data2, rows[i].data2);
        // A list object belongs to type 3 and to no other; the writer and the checks below rely on
        // finding it there.
        EXPECT_EQ(bool(u.list), rows[i].type == 3);
    }
    EXPECT_EQ(m.users[0].head.last_login(), 0x5F000000u);
    EXPECT_EQ(m.users[0].head.mailbox_id(), 0x01020304u);
    EXPECT_EQ(m.users[0].keep_days, 30);
    EXPECT_EQ(m.users[0].quota_kb, 1024u);
    EXPECT_EQ(m.users[4].head.any_client(), 1u);
    EXPECT_EQ(m.users[6].head.subdomains(), 1u);
    EXPECT_EQ(m.users[6].head.mailbox_id(), 0x0D0E0F10u);
    EXPECT_EQ(m.users[7].head.refuse_sender(), 1u);
    const MailingList& l = *m.users[3].list;
    EXPECT_EQ(m.users[3].head.mailbox_id(), 0x0A0B0C0Du);
    EXPECT_EQ(l.member_count(), 3);
    EXPECT_EQ(l.reconfirm_days(), 30);
    EXPECT_EQ(l.digest_issue(), 7);
    EXPECT_EQ(l.list_options(), 0x20);
    EXPECT_EQ(l.has_extra(), 1u);
    EXPECT_EQ(l.lines[0], "errors@example.com");
    EXPECT_EQ(l.lines[3], "/srv/welcome.txt");
    EXPECT_EQ(l.lines[6], "/srv/epi.txt");
    EXPECT_EQ(l.extra[0], "admin@example.com");
    EXPECT_EQ(l.extra[1], "adminpw");
    ASSERT_EQ(l.members.size(), 3u);
    const char* names[] = {"Ann", "Bob", ""};
    const char* addresses[] = {"ann@example.net", "bob@example.net", "cy@example.net"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(l.members[i].text1, names[i]);
        EXPECT_EQ(l.members[i].text2, addresses[i]);
        EXPECT_EQ(l.members[i].confirm_code(), uint32_t(100 + i));
        EXPECT_EQ(l.members[i].last_confirmed(), uint32_t(400 + i));
        EXPECT_EQ(l.members[i].member_flags(), 0x03 | i << 2);
    }
}

TEST(MailUserFile, GoldenImagesInAndOutOfOrderReadFieldByField) {
    // Covers the four combinations, and the trace names the one at work when a check inside
    // expect_fixture_users fails.
    for (bool scrambled : {false, true})
        for (bool mixed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "scrambled " << scrambled << " mixed " << mixed);
            std::vector<uint8_t> image = users_fixture(scrambled, mixed);
            MailUserFile m;
            ASSERT_EQ(parse_mail_users(image.data(), image.size(), 100, &m), 1);
            expect_fixture_users(m);
        }
    // The in-order, NUL-ended one is what the writer makes of it.
    std::vector<uint8_t> image = users_fixture(false, false);
    MailUserFile m;
    ASSERT_EQ(parse_mail_users(image.data(), image.size(), 100, &m), 1);
    std::vector<uint8_t> written;
    mail_users_image_build(&m, &written);
    EXPECT_EQ(written, image);
    // The writer also updates the users in memory: the first one now carries the offset it has in
    // the new image, right after the four-byte stamp.
    EXPECT_EQ(m.users[0].offset, 4u);
    // And the scrambled one comes out in order.
    std::vector<uint8_t> scrambled = users_fixture(true, true);
    ASSERT_EQ(parse_mail_users(scrambled.data(), scrambled.size(), 100, &m), 1);
    // The scrambled image also had mixed text ends, so matching the tidy image shows that the
    // writer both follows the chain's order and ends each text with a NUL.
    mail_users_image_build(&m, &written);
    EXPECT_EQ(written, image);
}

TEST(MailUserFile, LimitsAndDamagedChains) {
    std::vector<uint8_t> image = users_fixture(true, false);
    MailUserFile m;
    ASSERT_EQ(parse_mail_users(image.data(), image.size(), 3, &m), 1);
    EXPECT_EQ(m.users.size(), 3u);
    // Stopping at the limit is reported apart from damage: three of the eight users are returned
    // and the chain itself was sound.
    EXPECT_TRUE(m.over_limit);
    EXPECT_FALSE(m.damaged);

    // The second user's next field pointing back at the first: read once, then stop.
    MailUserFile ok;
    // The intact image is parsed first to learn the offsets of the users and the list, which the
    // cases below need to find the links they overwrite.
    ASSERT_EQ(parse_mail_users(image.data(), image.size(), 100, &ok), 1);
    std::vector<uint8_t> loop = image;
    // The link is the first field of a user, so writing at the user's offset replaces it. 4 is the
    // first user's offset, which makes a loop of two.
    cfg_put32(&loop[ok.users[1].offset], 4);
    ASSERT_EQ(parse_mail_users(loop.data(), loop.size(), 100, &m), 1);
    EXPECT_TRUE(m.damaged);
    // The second user stays in the result: the user itself was read whole, and it is the link
    // leading on from it that is bad.
    EXPECT_EQ(m.users.size(), 2u);
    // Past the end of the file.
    cfg_put32(&loop[ok.users[1].offset], uint32_t(loop.size() + 10));
    ASSERT_EQ(parse_mail_users(loop.data(), loop.size(), 100, &m), 1);
    EXPECT_TRUE(m.damaged);
    EXPECT_EQ(m.users.size(), 2u);
    // A member chain that points back at a member: the members before the loop stay.
    std::vector<uint8_t> members = image;
    uint32_t list_at = ok.users[3].list->record_offset;
    // The first four bytes of the list record give the first member, and the first four of that
    // member give the second. Setting the second's link back to the first cuts off the third.
    uint32_t first = cfg_get32(&members[list_at]);
    uint32_t second = cfg_get32(&members[first]);
    cfg_put32(&members[second], first);
    ASSERT_EQ(parse_mail_users(members.data(), members.size(), 100, &m), 1);
    // A broken member chain marks the whole file as damaged, but the list user is still returned
    // with the two members that were reached.
    EXPECT_TRUE(m.damaged);
    ASSERT_GE(m.users.size(), 4u);
    EXPECT_EQ(m.users[3].list->members.size(), 2u);
    // One user read alone at its offset, as the servers read a user's full record.
    MailUserText one;
    ASSERT_EQ(parse_mail_user_at(image.data(), image.size(), ok.users[3].offset, &one), 1);
    EXPECT_EQ(one.name, "news");
    EXPECT_EQ(one.list->members.size(), 3u);
    EXPECT_EQ(one.list->record_offset, ok.users[3].list->record_offset);
    // An offset equal to the size is one past the last byte, and offset 2 lies inside the stamp.
    // Neither can be the start of a user, so both are refused without reading.
    EXPECT_EQ(parse_mail_user_at(image.data(), image.size(), uint32_t(image.size()), &one), 0);
    EXPECT_EQ(parse_mail_user_at(image.data(), image.size(), 2, &one), 0);
    // Only the stamp: no users; less than the stamp: nothing.
    ASSERT_EQ(parse_mail_users(image.data(), 4, 100, &m), 1);
    EXPECT_TRUE(m.users.empty());
    EXPECT_EQ(parse_mail_users(image.data(), 3, 100, &m), 0);
}

// Random damage to both files: never a crash, a hang or a read outside the image (the sanitizers watch).
TEST(MailFiles, BoundedMutationRun) {
    // The fixed seed makes each run produce the same images, so a failing round can be repeated.
    std::mt19937 rng(45);
    // Even rounds damage the mail image and odd rounds the users image, but both parsers get each
    // result. So each also meets a file of the wrong kind.
    std::vector<uint8_t> seeds[] = {mail_fixture(), users_fixture(true, true)};
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> img = seeds[round % 2];
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % img.size();
            // Besides odd bytes and cuts, the default case writes a number between 0 and size + 7.
            // Many of these are valid offsets, so they lead chains to wrong places inside the
            // image, where random bytes would mostly point far outside.
            switch (rng() % 4) {
            case 0: img[at] = uint8_t(rng()); break;
            case 1: img[at] = 0xFF; break;
            case 2: img.resize(at); break;
            default: cfg_put32(&img[at > img.size() - 4 ? img.size() - 4 : at], uint32_t(rng() % (img.size() + 8)));
            }
            // The edits stop once the image is under 8 bytes. An empty image would make the
            // remainder above divide by zero, and one under 4 bytes would make img.size() - 4 wrap
            // around.
            if (img.size() < 8) break;
        }
        std::vector<uint8_t> copy(img.begin(), img.end()); // exactly sized, so a read past it is seen
        MailServerConfig c;
        parse_mail_server_config(copy.data(), copy.size(), &c);
        MailUserFile m;
        parse_mail_users(copy.data(), copy.size(), 1000, &m);
        EXPECT_LE(m.users.size(), copy.size() / MAIL_USER_HEAD_SIZE + 1);
    }
}

TEST(MailUserFile, SavedPrivateWithThePostmasterAndReadBack) {
    TestHome home;
    // The load and save functions take no path and build it from this home, so it has to be set
    // before the first of them is called.
    config_set_home(home.path.c_str());
    MailUserFile f;
    f.stamp = 77;
    f.users.resize(1);
    mail_user_postmaster(&f.users[0], "setting-pw");
    EXPECT_EQ(f.users[0].head.mailbox_id(), mail_user_mailbox_id("postmaster"));
    EXPECT_EQ(f.users[0].head.login_off(), 0u);
    ASSERT_EQ(save_mail_users_file(&f), 1);
    struct stat st;
    ASSERT_EQ(stat((home.path + "/mailuser.tav").c_str(), &st), 0);
    // The mask leaves out the file type that stat reports in the same field. The file holds
    // passwords, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    MailUserFile r;
    ASSERT_EQ(load_mail_users_file(10, &r), 1);
    ASSERT_EQ(r.users.size(), 1u);
    EXPECT_EQ(r.users[0].name, "postmaster");
    EXPECT_EQ(r.users[0].second, "Mail administrator");
    EXPECT_EQ(r.users[0].data1, "setting-pw");
    // No password set: the postmaster cannot log in until one is.
    MailUserText nopw;
    mail_user_postmaster(&nopw, nullptr);
    EXPECT_EQ(nopw.head.login_off(), 1u);
    // No users: nothing written, the file stays.
    MailUserFile none;
    // An empty user list is refused before a path is even built, so it cannot replace the file
    // saved above, as the load after it confirms.
    EXPECT_EQ(save_mail_users_file(&none), 0);
    EXPECT_EQ(load_mail_users_file(10, &r), 1);

    MailServerConfig c;
    mail_server_defaults(&c, 5);
    c.dns_servers = {"127.0.0.1"};
    // The 1 is the number of users to record in "mail.tav"; it comes back below as the POP3
    // server's user count.
    ASSERT_EQ(save_mail_server_config(c, 1), 1);
    MailServerConfig back;
    ASSERT_EQ(load_mail_server_config(&back), 1);
    EXPECT_EQ(back.dns_servers, c.dns_servers);
    EXPECT_EQ(back.pop3.user_count(), 1);
    config_set_home("");
}

TEST(MailFiles, WrittenAsAPairOrNotAtAll) {
    TestHome home;
    config_set_home(home.path.c_str());
    MailServerConfig c;
    mail_server_defaults(&c, 5);
    MailUserFile f;
    f.users.resize(1);
    mail_user_postmaster(&f.users[0], "pw");
    // An empty identity stands for no earlier file. There is none in this home, so although
    // carrying over is asked for, there are no logins to carry.
    ConfigFileIdentity none;
    ASSERT_EQ(save_mail_server_pair(c, &f, none, true), 1);
    std::string mail_before = read_text(home.path + "/mail.tav"), users_before = read_text(home.path + "/mailuser.tav");
    MailServerConfig back;
    ASSERT_EQ(load_mail_server_config(&back), 1);
    EXPECT_EQ(back.pop3.user_count(), 1u);
    EXPECT_EQ(back.smtp.user_count(), 1u);
    ConfigFileIdentity loaded;
    MailUserFile r;
    ASSERT_EQ(load_mail_users_locked(10, &r, &loaded), 1);
    EXPECT_TRUE(loaded.present);
    EXPECT_EQ(config_home_file_identity("mailuser.tav"), loaded);
    // mailuser.tav cannot be written: mail.tav is not replaced either.
    ASSERT_EQ(mkdir((home.path + "/mailuser.tmp").c_str(), 0755), 0);
    // The entry inside keeps the directory from being removed like a leftover empty one, so the
    // temporary name stays blocked for writing.
    ASSERT_EQ(mkdir((home.path + "/mailuser.tmp/x").c_str(), 0755), 0);
    // Both files get a change, a new port and a second user, so that replacing either of them
    // would show in the comparison with the texts saved before.
    c.smtp.set_port(2525);
    f.users.push_back(MailUserText{});
    f.users[1].name = "second";
    // The temporary file for "mail.tav" is written first and succeeds; the one for the users then
    // fails. The function must remove the first again and return 0 before anything is replaced.
    EXPECT_EQ(save_mail_server_pair(c, &f, loaded, true), 0);
    EXPECT_EQ(read_text(home.path + "/mail.tav"), mail_before);
    EXPECT_EQ(read_text(home.path + "/mailuser.tav"), users_before);
    struct stat st;
    EXPECT_NE(stat((home.path + "/mail.tmp").c_str(), &st), 0) << "no temporary file left";
    config_set_home("");
}

TEST(MailboxIndex, ThreeEntriesAndATornOne) {
    // Three entries of 17 bytes and 5 bytes of a fourth, 56 in all. The first parse is given just
    // 51 of them, the second the whole.
    Bytes f(3 * 17 + 5);
    for (int i = 0; i < 3; i++) {
        size_t at = size_t(i) * 17;
        // The conditional takes everything after the colon as its other value: entry 1 gets 0x01,
        // deleted, and the others 0x10 | 6 = 0x16, unread with storage kind 3 in the bits from 1
        // upwards.
        f.b[at] = uint8_t(i == 1 ? 0x01 : 0x10 | 3 << 1);
        f.u32(at + 1, 1000 + i);
        f.u32(at + 5, 20 + i);
        f.u32(at + 9, 0x60000000 + i);
        f.u32(at + 13, 30 + i);
    }
    std::vector<MailboxIndexEntry> e;
    bool torn = false;
    EXPECT_EQ(parse_mailbox_index(f.b.data(), 51, &e, &torn), 3u);
    EXPECT_FALSE(torn);
    EXPECT_EQ(e[0].unread(), 1u);
    EXPECT_EQ(e[0].storage_kind(), 3u);
    EXPECT_EQ(e[1].deleted(), 1u);
    EXPECT_EQ(e[2].size(), 1002u);
    EXPECT_EQ(e[2].position(), 22u);
    EXPECT_EQ(e[2].stored(), 0x60000002u);
    EXPECT_EQ(e[2].message_number(), 32u);
    std::vector<uint8_t> back;
    mailbox_index_image_build(e, &back);
    EXPECT_EQ(back, std::vector<uint8_t>(f.b.begin(), f.b.begin() + 51));
    // 56 bytes make three entries with 5 left over. The whole entries are still returned, and the
    // torn flag alone reports the rest.
    EXPECT_EQ(parse_mailbox_index(f.b.data(), f.b.size(), &e, &torn), 3u);
    EXPECT_TRUE(torn);
}

} // namespace
