// The delivery channels: every file of every file-writing type byte for byte under a fixed clock,
// the line path (line ends, dot doubling, the part buffer and lines longer than it), refused
// addresses, names taken exclusively, the SMTP types behind a POP3 log-in, and mails cut off by a
// kill that leave nothing announced.
#include "mail/transport/delivery.h"
#include "mail/transport/mailfile_test_util.h"

#include "core/lang/lang.h"
#include "core/os/casepath.h"
#include "mail/pop3/pop3_test_util.h"
#include "mail/smtp/account_fields.h"
#include "mail/smtp/smtp_test_util.h"
#include "mail/uucp/uucp.h"
#include "mailer/packet/message.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <csignal>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The second line starts with a dot, so types 0, 11 and 12 must write "..dot line" and the others
// leave it alone; the empty third line shows that a line without text still gets its line end.
const std::vector<std::string> body = {"First line", ".dot line", "", "last"};

int mail_count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A directory iterator gives names in no fixed order, so they are sorted before a test compares
// them with a list. Temporary files are listed too, which is how the tests notice leftovers.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds one sender, account and node for a test, and one channel that plays a whole send task:
// each deliver() is one mail, while mail_delivery_end_task ends the task. Files the channel keeps
// open between mails (packet, SOUP file, OUT.MBX) therefore carry over from one deliver() to the
// next.
class Delivery : public RunStateTest {
  protected:
    MailFileFixture f{MAILFILE_PLAIN, CODEC_BASE64, 123};
    MailChannel channel;
    std::string out;
    std::string header_path;
    std::vector<std::string> further_text = {"cc@other.example"};
    // A list of pointers ended by null, filled in SetUp from further_text. The strings must not be
    // changed or moved afterwards, because the sender keeps reading through these pointers.
    std::vector<const char*> further = {nullptr};

    static void SetUpTestSuite() {
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
    }
    // The base set-up comes first, since the paths below are built on dir. The out path keeps its
    // trailing slash, so the tests can append a file name to it directly.
    void SetUp() override {
        RunStateTest::SetUp();
        clock_set_source(&mailfile_test_clock);
        support_log_clear();
        channel.log = support_log_record;
        out = dir / "out/";
        mkdir(out.c_str(), 0755);
        header_path = dir / "header.txt";
        write_text(header_path, "Message-ID: <x>\nSubject: Hello there\nTo: files@remote.example\n\n");
        further = {further_text[0].c_str(), nullptr};
        f.sender.further = further.data();
    }
    // Several tests have ended the task themselves by now, so mail_delivery_end_task has to accept
    // a channel that is already ended. The hooks are global and are taken back so that the next
    // test starts without a server.
    void TearDown() override {
        mail_delivery_end_task(&channel);
        mail_delivery_set_hooks(nullptr);
        RunStateTest::TearDown();
        clock_set_source(&mailfile_test_clock);
    }
    // The returned object works on the account's own bytes: a value set through a temporary, as in
    // fields().set_directory(...), is still there when the delivery reads the account.
    MailAccountTransport fields() { return mail_account_transport(&f.account); }
    void type(int t) { f.account.set_transport_type(uint32_t(t)); }

    // Passes a fixed size of 123 whatever lines follow, so an expected 123 in an index or envelope
    // is this argument and not a count of the text. The header file is closed right after the
    // call, so the subject has to be taken from it during the open.
    int open() {
        BufferedFile* h = file_open(header_path.c_str(), "rbCs");
        int rc = mail_open_delivery(&f.sender, &f.file, 123, h, &channel);
        file_close(h);
        return rc;
    }
    // One mail through open, the lines and the finish: 0, or the step that failed (its result + 10).
    int deliver(const std::vector<std::string>& lines = body) {
        // With the 10 added, 11 means that the server refused every recipient and 12 that the open
        // failed. A mail that stops at a later step stays open in the channel until the next open
        // or the end of the task.
        int rc = open();
        if (rc != 0) return 10 + rc;
        char buffer[MAILFILE_PART_BUFFER];
        long used = 0;
        for (const std::string& l : lines)
            if ((used = mailfile_put_line(&channel, buffer, l.c_str(), used, channel.type)) < 0) return 20;
        // The finish is not given the buffer, so lines still queued must be flushed here or they
        // would be missing from the mail. A good flush leaves 0 bytes used.
        if (mailfile_put_line(&channel, buffer, nullptr, used, channel.type) != 0) return 21;
        return mailfile_finish_part(&f.sender, &channel) ? 30 : 0;
    }
};

// The job names are built from the first six letters of the system name, the grade M, an "r" and
// the entry's id 0x1A2B in hex. No dot is doubled, as this type does not speak SMTP.
TEST_F(Delivery, UucpJob) {
    type(1);
    MailAccountTransport t = fields();
    t.set_directory(out.c_str());
    t.set_uucp_system("gatewayhost");
    t.set_uucp_peer("gatewayhost");
    t.set_uucp_grade('M');
    t.set_uucp_scheme(1);
    ASSERT_EQ(0, deliver());
    EXPECT_EQ((std::vector<std::string>{"C.gatewaMr1a2b", "D.gatewaMr1a2b", "X.gatewaMr1a2b"}), names_in(out));
    EXPECT_EQ("From tav@example.org Sat Dec 19 13:05:09 2026 +000 remote gatewayhost\n"
              "First line\n.dot line\n\nlast\n",
              read_text(out + "D.gatewaMr1a2b"));
    // The command file tells the UUCP program to send the data file and then the execution file.
    // It is what starts the job, so it may appear only when both others are complete.
    EXPECT_EQ("S D.gatewaMr1a2b D.gatewaMr1a2b uucp - D.gatewaMr1a2b 0666\n"
              "S X.gatewaMr1a2b X.gatewaMr1a2b uucp - X.gatewaMr1a2b 0666\n",
              read_text(out + "C.gatewaMr1a2b"));
    EXPECT_EQ("# Corvane 2.26\nU tav gatewayhost\nZ\nF D.gatewaMr1a2b\nI D.gatewaMr1a2b\n"
              "C rmail files@remote.example cc@other.example\n",
              read_text(out + "X.gatewaMr1a2b"));
    // The next job takes the next number even from the same entry.
    path_cache_clear();
    ASSERT_EQ(0, deliver());
    EXPECT_TRUE(exists(out + "C.gatewaMr1a2c"));
}

// Recipients become arguments of rmail on another machine, where a leading "-" would be read as an
// option and ";" or a backquote could reach a shell. Such a mail fails at the open (10 + 2 = 12)
// and must leave no file at all.
TEST_F(Delivery, UucpRefusesRecipientsThatWouldBeOptionsOrShellText) {
    type(1);
    MailAccountTransport t = fields();
    t.set_directory(out.c_str());
    t.set_uucp_system("gatewayhost");
    t.set_uucp_scheme(0);
    for (const char* bad : {"-oQ/tmp/x@example.com", "a;rm -rf@example.com", "`id`@example.com"}) {
        f.sender.to_address = bad;
        EXPECT_EQ(12, deliver()) << bad;
        EXPECT_TRUE(names_in(out).empty()) << bad;
    }
    EXPECT_NE(std::string::npos, support_log_text().find("recipient address")) << support_log_text();
}

// The name field of a stored FTN message has 36 bytes including its closing zero, so 35 characters
// fit. The 20-character address goes into the field; the 36-character one is replaced by "UUCP"
// and moves to a "To:" line at the start of the text.
TEST_F(Delivery, StoredFtnMessageToUucpForLongAddresses) {
    type(2);
    ftn_settings().netmail_dir = out;
    // Numbering is kept outside the channel, so without the reset an earlier test could make the
    // first message something other than 1.msg.
    netmail_reset_numbering();
    MailAccountTransport t = fields();
    FtnAddress gateway{0, 2, 5020, 2, 0};
    address_store(t.gateway_address(), &gateway);
    t.set_attribute_crash(1);
    struct Case {
        const char* to;
        const char* to_name;
        const char* text_start;
    } cases[] = {
        {.to = "files@remote.example", .to_name = "files@remote.example", .text_start = "First line\r"},
        // 36 characters: the gateway gets it as a line of the text.
        {.to = "abcdefghijklmnopqrstuvwx@example.com", .to_name = "UUCP",
         .text_start = "To: abcdefghijklmnopqrstuvwx@example.com\rFirst line\r"},
    };
    int number = 0;
    for (const Case& c : cases) {
        f.sender.to_address = c.to;
        ASSERT_EQ(0, deliver()) << support_log_text();
        number++;
        BufferedFile* m = file_open((out + std::to_string(number) + ".msg").c_str(), "rbCs");
        ASSERT_NE(nullptr, m);
        FtnMessage message{};
        ASSERT_EQ(1, msg_read_header(m, &message, FORM_MSG));
        EXPECT_EQ("tav", message.header.from());
        EXPECT_EQ(c.to_name, message.header.to());
        EXPECT_EQ("TAG", message.header.subject());
        // 0x0001 private + 0x0002 crash + 0x0100 local = 0x0103. Only crash comes from the account
        // field set above.
        EXPECT_EQ(0x0103, message.header.attribute()) << "private, local and crash";
        EXPECT_EQ(2, message.header.dest_node());
        // Reads from the end of the header to the end of the file, so the comparison also shows
        // that nothing follows the last CR.
        std::string text(size_t(file_size(m)) - message.text_start, '\0');
        file_seek(m, message.text_start, SEEK_SET);
        file_read(text.data(), 1, text.size(), m);
        file_close(m);
        msg_release(&message);
        EXPECT_EQ(std::string(c.text_start) + ".dot line\r\rlast\r", text) << c.to;
    }
}

// Both mails go into one packet, because the channel keeps it open from the first deliver() on.
// Finishing a mail does not publish it; only the end of the task closes the packet and gives it
// the .pkt name.
TEST_F(Delivery, PacketFilledUnderATemporaryNameAndNamedAtTheEnd) {
    type(3);
    MailAccountTransport t = fields();
    t.set_directory(out.c_str());
    FtnAddress gateway{0, 2, 5020, 2, 0};
    address_store(t.gateway_address(), &gateway);
    ASSERT_EQ(0, deliver());
    ASSERT_EQ(0, deliver());
    std::vector<std::string> during = names_in(out);
    ASSERT_EQ(1u, during.size());
    EXPECT_NE(std::string::npos, during[0].find(".tvt")) << "no mailer sees the packet yet";
    mail_delivery_end_task(&channel);
    std::vector<std::string> after = names_in(out);
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(".pkt", after[0].substr(after[0].size() - 4));
    std::string packet = read_text(out + after[0]);
    // The length is given because a plain literal would end at its first zero. One zero closes the
    // text of the last message and the two-byte zero after it closes the packet.
    EXPECT_EQ(std::string("\0\0\0", 3), packet.substr(packet.size() - 3)) << "last message end, packet end";
    EXPECT_EQ(2, mail_count_of(packet, "First line\r.dot line\r\rlast\r"));
}

// The sequence file holds the last number used. Counting starts after it and passes over numbers
// whose files exist, and the number finally taken is written back.
TEST_F(Delivery, Ka9qPairFromTheSequenceFile) {
    type(4);
    fields().set_mailbox_dir(out.c_str());
    // The largest number of eight digits: the next one would need a ninth, so it wraps to 0 and
    // the pair becomes 0.wrk and 0.txt.
    write_text(out + "sequence.seq", "99999999\n");
    ASSERT_EQ(0, deliver());
    EXPECT_EQ("0\n", read_text(out + "sequence.seq"));
    EXPECT_EQ("remote.example\ntav@example.org\nfiles@remote.example\ncc@other.example\n", read_text(out + "0.wrk"));
    EXPECT_EQ("First line\n.dot line\n\nlast\n", read_text(out + "0.txt"));
    // Taken numbers are passed over; without a sequence file the entry's id starts the search.
    write_text(out + "1.wrk", "x");
    path_cache_clear();
    ASSERT_EQ(0, deliver());
    EXPECT_TRUE(exists(out + "2.txt"));
    EXPECT_EQ("2\n", read_text(out + "sequence.seq"));
    // Without the file the search starts at the entry's id, 0x1A2B = 4096 + 2560 + 32 + 11 = 6699.
    unlink((out + "sequence.seq").c_str());
    ASSERT_EQ(0, deliver());
    EXPECT_TRUE(exists(out + "6699.wrk")) << "0x1A2B";
}

// The first two envelope parts form the sender (user and host), the third is the recipient, whose
// domain also becomes the host line of the .wrk file. They count only for a node with id 0; the
// further recipients are added in both cases.
TEST_F(Delivery, PrivateNodeTakesTheEntrysEnvelope) {
    type(4);
    fields().set_mailbox_dir(out.c_str());
    f.sender.envelope[0] = "returned";
    f.sender.envelope[1] = "origin.example";
    f.sender.envelope[2] = "reply@back.example";
    f.node.set_node_id(7);
    ASSERT_EQ(0, deliver());
    EXPECT_EQ("remote.example\ntav@example.org\nfiles@remote.example\ncc@other.example\n", read_text(out + "6699.wrk"))
        << "a configured node keeps its own";
    // The second mail gets 6700 because 6699 is taken by the first and there is no sequence file
    // to count from.
    f.node.set_node_id(0);
    ASSERT_EQ(0, deliver());
    EXPECT_EQ("back.example\nreturned@origin.example\nreply@back.example\ncc@other.example\n",
              read_text(out + "6700.wrk"));
    EXPECT_STREQ("reply@back.example", f.settings().address());
}

// The first mail is opened and never finished. The next open must remove its files before it looks
// for a number, otherwise 6699 would still seem taken and the new pair would become 6700.
TEST_F(Delivery, UnfinishedMailIsDroppedByTheNextOpen) {
    type(4);
    fields().set_mailbox_dir(out.c_str());
    ASSERT_EQ(0, open());
    char buffer[MAILFILE_PART_BUFFER];
    // These 15 bytes, the text and its LF, stay in the local buffer and never reach a file, as
    // nothing flushes them.
    EXPECT_GT(mailfile_put_line(&channel, buffer, "never finished", 0, 4), 0);
    ASSERT_EQ(0, deliver());
    EXPECT_EQ((std::vector<std::string>{"6699.txt", "6699.wrk"}), names_in(out)) << "the first one's number is free again";
}

// Both mails share one message file, so REPLIES is held back until the task ends; a reader that
// found it earlier would take a file that is still growing.
TEST_F(Delivery, SoupReplyPacketAnnouncedAtTheEndOfTheTask) {
    type(5);
    fields().set_directory(out.c_str());
    ASSERT_EQ(0, deliver());
    ASSERT_EQ(0, deliver({"second"}));
    EXPECT_FALSE(exists(out + "REPLIES"));
    mail_delivery_end_task(&channel);
    // Each mail starts with its byte count, which is written before any text. This is why the size
    // has to be known at the open.
    EXPECT_EQ("#! rnews 123\nFirst line\n.dot line\n\nlast\n#! rnews 123\nsecond\n", read_text(out + "1a2b.msg"));
    EXPECT_EQ("1A2B mail u\r\n", read_text(out + "REPLIES"));
}

// The message takes the entry's id plus one, 0x1A2C. Its FOLDER.BAG line repeats the name in
// upper-case hex while the file on disk is in lower case, and gives the size in whole K: 123 bytes
// become 0K.
TEST_F(Delivery, PmmailFolderLineAfterItsMessage) {
    type(6);
    fields().set_mailbox_dir(out.c_str());
    ASSERT_EQ(0, deliver());
    EXPECT_EQ("First line\r\n.dot line\r\n\r\nlast\r\n", read_text(out + "1a2c.msg"));
    // The literal is cut after each \xDE because a hex escape swallows every hex digit that
    // follows: "\xDE26" would be read as one escape and not as a separator and the year.
    EXPECT_EQ("1\xDE"
              "1\xDE"
              "26-12-19\xDE"
              "13:05:09\xDE"
              "Hello there\xDE"
              "files@remote.example\xDE"
              "Remote BBS\xDE"
              "tav@example.org\xDE"
              "Ann Sysop\xDE"
              "0K\xDE"
              "1A2C.msg\xDE\r\n",
              read_text(out + "FOLDER.BAG"));
}

// The file is named by the clock plus one second in upper-case hex. It shows up under that name
// only at the finish, when the coded fields and the text are both in it.
TEST_F(Delivery, PostOutboxFileWithItsFieldCodes) {
    type(7);
    fields().set_mailbox_dir(out.c_str());
    ASSERT_EQ(0, deliver());
    char name[32];
    snprintf(name, sizeof name, "%lX.POP", (unsigned long)(MAILFILE_TEST_TIME + 1));
    EXPECT_EQ((std::vector<std::string>{name}), names_in(out));
    // The breaks after \x01 and \x0B are needed, since the "f" of files and the "A" of Ann are hex
    // digits and would be drawn into the escape.
    EXPECT_EQ(std::string("\x05\x01"
                          "files@remote.example\x0D\x07\x05\x0B"
                          "Ann Sysop <tav@example.org>\r\n\x05\x31"
                          "Ann Sysop <tav@example.org>\r\n\x05\x0F"
                          "Hello there\r\n\r\n") +
                  "First line\r\n.dot line\r\n\r\nlast\r\n",
              read_text(out + name));
    // The next one takes the next free number.
    ASSERT_EQ(0, deliver());
    // The clock stands still in the tests, so plus one is taken by the first mail and the search
    // moves on to plus two.
    snprintf(name, sizeof name, "%lX.POP", (unsigned long)(MAILFILE_TEST_TIME + 2));
    EXPECT_TRUE(exists(out + name));
}

// The .out file is named by the clock plus one in lower-case hex, and the index line goes to
// MR2I.OUT after it.
TEST_F(Delivery, Mr2OutFileAndIndexColumns) {
    type(8);
    fields().set_directory(out.c_str());
    ASSERT_EQ(0, deliver());
    char name[32];
    snprintf(name, sizeof name, "%lx", (unsigned long)(MAILFILE_TEST_TIME + 1));
    EXPECT_EQ("First line\r\n.dot line\r\n\r\nlast\r\n", read_text(out + name + ".out"));
    // The name is right-aligned to end at column 35: eight hex digits get 27 spaces before them.
    // The \x01 bytes part the text fields, and the time is given without seconds.
    EXPECT_EQ(std::string(35 - strlen(name), ' ') + name + " OUT           123 26/12/19 13:05" +
                  std::string(16, ' ') + "tav@example.org\x01Hello there\x01\x01" + "files@remote.example\r\n",
              read_text(out + "MR2I.OUT"));
}

// Each mail adds a separator line and its text to OUT.MBX and one 218-byte entry to OUT.TOC after
// the 104-byte header. The checks below cover every byte of an entry, so a change to one field or
// its padding shows here.
TEST_F(Delivery, EudoraMailboxAndTocEntries) {
    type(9);
    fields().set_directory(out.c_str());
    EXPECT_EQ(12, deliver()) << "no OUT.TOC: no Eudora here";
    write_text(out + "OUT.TOC", std::string(104, '\0'));
    write_text(out + "OUT.MBX", ""); // Eudora keeps both
    // The failed delivery looked for OUT.TOC before it existed; the cache is emptied so that no
    // earlier answer hides the files just written.
    path_cache_clear();
    ASSERT_EQ(0, deliver());
    ASSERT_EQ(0, deliver({"second"}));
    // The channel keeps OUT.MBX open for the whole task, so it has to be closed before its content
    // can be compared.
    mail_delivery_end_task(&channel);
    const std::string separator = "From ???@??? Sat Dec 19 13:05:09 2026\r\n";
    std::string first = separator + "First line\r\n.dot line\r\n\r\nlast\r\n";
    EXPECT_EQ(first + separator + "second\r\n", read_text(out + "OUT.MBX"));
    std::string toc = read_text(out + "OUT.TOC");
    ASSERT_EQ(104u + 2 * 218, toc.size());
    // Puts the little-endian values together byte by byte, so the test does not depend on the
    // host's byte order. The uint8_t casts keep bytes above 127 from turning negative.
    auto u16 = [&](size_t at) { return unsigned(uint8_t(toc[at])) | unsigned(uint8_t(toc[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(2u, u16(72));
    EXPECT_EQ(2u, u16(102));
    for (int i = 0; i < 2; i++) {
        size_t e = 104 + size_t(i) * 218;
        // An entry points at its own separator line: the first at 0, the second at 39 + 31 = 70,
        // the length of the first mail with its separator.
        EXPECT_EQ(i == 0 ? 0u : unsigned(first.size()), u32(e + 0));
        // The stored length is the size given to the open plus the separator, 123 + 39 = 162,
        // although the test writes only 31 bytes of text for the first mail.
        EXPECT_EQ(123u + separator.size(), u32(e + 4));
        EXPECT_EQ(uint32_t(MAILFILE_TEST_TIME), u32(e + 8));
        EXPECT_EQ(7u, u16(e + 12));
        EXPECT_EQ(432u, u16(e + 14));
        EXPECT_EQ(3u, u16(e + 16));
        // Text fields have a fixed width and are filled up with zeros, here 23 characters and 9
        // zeros for 32 bytes. Comparing the filler too would show bytes left over in the entry.
        EXPECT_EQ(std::string("01:05 PM 12/19/26 +0000") + std::string(9, '\0'), toc.substr(e + 18, 32));
        EXPECT_EQ(std::string("Remote BBS") + std::string(22, '\0'), toc.substr(e + 50, 32));
        EXPECT_EQ(std::string(32, '\0'), toc.substr(e + 82, 32));
        EXPECT_EQ(std::string("Hello there") + std::string(53, '\0'), toc.substr(e + 114, 64));
        EXPECT_EQ(std::string(8, '\xFF'), toc.substr(e + 178, 8));
        EXPECT_EQ(std::string(12, '\0'), toc.substr(e + 186, 12));
        EXPECT_EQ(1u, u32(e + 198));
        EXPECT_EQ(std::string(16, '\0'), toc.substr(e + 202, 16));
    }
}

// The number has two hex digits, so a directory holds at most 255 mails. A taken name is passed
// over and never replaced; when all are taken the mail fails.
TEST_F(Delivery, NettmailNamesTakenWithoutOverwriting) {
    type(10);
    fields().set_directory(out.c_str());
    write_text(out + "MAIL.$01", "someone else's");
    ASSERT_EQ(0, deliver());
    EXPECT_EQ("someone else's", read_text(out + "MAIL.$01"));
    EXPECT_EQ("files@remote.example/CC\ncc@other.example\nHello there\nFirst line\n.dot line\n\nlast\n",
              read_text(out + "MAIL.$02"));
    for (int n = 3; n <= 255; n++) {
        char name[16];
        snprintf(name, sizeof name, "MAIL.$%02X", n);
        write_text(out + name, "taken");
    }
    path_cache_clear();
    EXPECT_EQ(12, deliver());
    EXPECT_NE(std::string::npos, support_log_text().find("MAIL.$01 to MAIL.$FF")) << support_log_text();
    // The 255 files that were there and nothing more: the failed mail has not left its temporary
    // file behind.
    EXPECT_EQ(255u, names_in(out).size());
    EXPECT_EQ("someone else's", read_text(out + "MAIL.$01"));
}

// The own SMTP spool through the server's hooks.
std::string g_spool_dir;
// The hooks are plain function pointers, so their lambdas cannot capture anything and share their
// state with the test through these globals.
std::vector<uint32_t> g_tracked;
bool g_running = true;
const MailDeliveryHooks own_spool_hooks = {
    [] { return g_running ? 1 : 0; },
    [] { return g_spool_dir; },
    [](const char*) { return uint32_t(0x77); },
    [](uint32_t id) { g_tracked.push_back(id); },
};

// Goes through open, lines and finish by hand to look at the spool in between. The envelope waits
// as 77.env and becomes 77.dlv at the finish; after that the id is handed to the delivery service
// and left in the sender's sequence.
TEST_F(Delivery, OwnSpoolPairForTheDeliveryService) {
    type(11);
    EXPECT_EQ(12, deliver()) << "no server";
    EXPECT_NE(std::string::npos, support_log_text().find("SMTP server is not running"));
    g_spool_dir = out;
    g_tracked.clear();
    g_running = true;
    mail_delivery_set_hooks(&own_spool_hooks);
    ASSERT_EQ(0, open());
    EXPECT_TRUE(exists(out + "77.env"));
    EXPECT_FALSE(exists(out + "77.dlv")) << "the envelope comes when the text is whole";
    char buffer[MAILFILE_PART_BUFFER];
    long used = 0;
    for (const std::string& l : body)
        used = mailfile_put_line(&channel, buffer, l.c_str(), used, channel.type);
    mailfile_put_line(&channel, buffer, nullptr, used, channel.type);
    ASSERT_EQ(0, mailfile_finish_part(&f.sender, &channel));
    EXPECT_EQ("tav@example.org\nfiles@remote.example\ncc@other.example\n", read_text(out + "77.dlv"));
    EXPECT_EQ("First line\r\n..dot line\r\n\r\nlast\r\n", read_text(out + "77.msg"));
    EXPECT_FALSE(exists(out + "77.env"));
    EXPECT_EQ((std::vector<uint32_t>{0x77}), g_tracked);
    EXPECT_EQ(0x77u, f.sender.sequence);
    // Registered hooks alone are not enough: the server is asked again for each mail.
    g_running = false;
    EXPECT_EQ(12, deliver());
}

// An address with a CR or LF would add a line of its own to an envelope or index, and an empty one
// names nobody. Types 13 and 15 fit into the four type bits but have no delivery. None of these
// may leave a file.
TEST_F(Delivery, RefusedAddressesAndUnknownTypes) {
    struct Case {
        int type;
        const char* to;
        int rc;
    } cases[] = {
        {.type = 4, .to = "a@b.example\nX-Injected: 1", .rc = 12},
        {.type = 6, .to = "a@b.example\r", .rc = 12},
        {.type = 10, .to = "", .rc = 12},
        {.type = 13, .to = "a@b.example", .rc = 12},
        {.type = 15, .to = "a@b.example", .rc = 12},
    };
    for (const Case& c : cases) {
        type(c.type);
        // Both directory fields are set because the types differ in which of them they read.
        fields().set_directory(out.c_str());
        fields().set_mailbox_dir(out.c_str());
        f.sender.to_address = c.to;
        EXPECT_EQ(c.rc, deliver()) << c.type;
        EXPECT_TRUE(names_in(out).empty()) << c.type;
    }
}

TEST_F(Delivery, PartBufferGoesOutBeforeItOverflowsAndLongLinesPassWhole) {
    type(1);
    MailAccountTransport t = fields();
    t.set_directory(out.c_str());
    t.set_uucp_system("gatewayhost");
    t.set_uucp_scheme(1);
    std::string long_line(5000, 'x');
    std::string near(4085, 'y');
    // "a" and its LF make 2 bytes; 2 + 4085 = 4087 is within 4090, so near is queued and 4088 are
    // used; "b" brings it to 4090. The long line fits no buffer, so the queue must go out before
    // it to keep the order.
    ASSERT_EQ(0, deliver({"a", near, "b", long_line, "c"}));
    std::string data = read_text(out + "D.gatewaMr1a2b");
    EXPECT_EQ("a\n" + near + "\nb\n" + long_line + "\nc\n", data.substr(data.find('\n') + 1));
    // The buffer's own bookkeeping: a line that would pass 4090 sends what is queued first.
    char buffer[MAILFILE_PART_BUFFER];
    ASSERT_EQ(0, open());
    long used = mailfile_put_line(&channel, buffer, std::string(4000, 'z').c_str(), 0, 1);
    EXPECT_EQ(4001, used);
    // The check adds the line's length without its line end: 4001 + 89 = 4090 is just allowed. The
    // LF then makes 4091, which the 4096-byte buffer still holds.
    used = mailfile_put_line(&channel, buffer, std::string(89, 'w').c_str(), used, 1);
    EXPECT_EQ(4091, used) << "4000 + 89 stays within 4090";
    // 4091 + 1 is over the limit, so the buffer is written first and only "v" and its LF remain, 2
    // bytes.
    used = mailfile_put_line(&channel, buffer, "v", used, 1);
    EXPECT_EQ(2, used) << "the queued lines went out first";
    // With 4091 characters the line is too long even for an empty buffer. It is written directly
    // after the queued bytes, and nothing stays queued.
    EXPECT_EQ(0, mailfile_put_line(&channel, buffer, std::string(4091, 'u').c_str(), used, 1));
    mail_delivery_abandon(&channel);
}

// No mail is opened here: each line fits the buffer, so no file is needed, and the type comes from
// the argument and not from the channel. A lone dot is doubled because it would otherwise end the
// SMTP text.
TEST_F(Delivery, DotsAndLineEndsByType) {
    struct Case {
        int type;
        const char* line;
        const char* written;
    } cases[] = {
        {.type = 0, .line = ".x", .written = "..x\r\n"}, {.type = 1, .line = ".x", .written = ".x\n"},
        {.type = 2, .line = ".x", .written = ".x\r"},    {.type = 6, .line = ".x\n", .written = ".x\r\n"},
        {.type = 11, .line = ".", .written = "..\r\n"},  {.type = 12, .line = "x\r\n", .written = "x\r\n"},
        {.type = 13, .line = ".x", .written = ".x\n"},
    };
    for (const Case& c : cases) {
        char buffer[MAILFILE_PART_BUFFER];
        long used = mailfile_put_line(&channel, buffer, c.line, 0, c.type);
        EXPECT_EQ(c.written, std::string(buffer, size_t(used))) << c.type;
    }
}

// Types 0 and 12: SMTP, after one POP3 log-in per cycle when the account asks for it.
class SmtpDelivery : public Delivery {
  protected:
    // Lists, because their elements stay in place when more are added: the references that
    // smtp_server and pop3_server return remain valid.
    std::list<SmtpStub> smtp;
    std::list<Pop3Stub> pop3;
    void SetUp() override {
        Delivery::SetUp();
        smtp_stub_ends.clear();
        smtp_stub_connects = 0;
        pop3_stub_ends.clear();
        pop3_stub_connects = 0;
        channel.smtp_connect = smtp_stub_connect;
        channel.pop3_connect = pop3_stub_connect;
        net_set_timeouts(200, 200);
    }
    // The base ends the task first, which also ends a session the channel still holds. Client ends
    // that no connect has taken are closed next, and only then are the stubs destroyed.
    void TearDown() override {
        Delivery::TearDown();
        for (size_t i = size_t(smtp_stub_connects); i < smtp_stub_ends.size(); i++)
            net_close(&smtp_stub_ends[i]);
        for (size_t i = size_t(pop3_stub_connects); i < pop3_stub_ends.size(); i++)
            net_close(&pop3_stub_ends[i]);
        smtp.clear();
        pop3.clear();
    }
    // Joins a stub to the client by a pair of connections in memory. The client end is queued and
    // later connects take the ends in order, so servers must be set up in the order in which they
    // will be used.
    SmtpStub& smtp_server(std::vector<std::string> script) {
        NetConnection *client = nullptr, *end = nullptr;
        net_memory_pair(&client, &end);
        smtp_stub_ends.push_back(client);
        smtp.emplace_back();
        smtp.back().start(end, std::move(script));
        return smtp.back();
    }
    Pop3Stub& pop3_server(std::vector<std::string> script) {
        NetConnection *client = nullptr, *end = nullptr;
        net_memory_pair(&client, &end);
        pop3_stub_ends.push_back(client);
        pop3.emplace_back();
        pop3.back().start(end, std::move(script));
        return pop3.back();
    }
};

// The replies in order: greeting, EHLO, RSET, MAIL, two RCPT, DATA, the end of the text, RSET,
// QUIT. It fits exactly one mail with two recipients.
const std::vector<std::string> smtp_accepting = {"220 ready\r\n", "250 hi\r\n",   "250 ok\r\n",
                                                 "250 ok\r\n",    "250 ok\r\n",   "250 ok\r\n",
                                                 "354 go\r\n",    "250 queued\r\n", "250 ok\r\n",
                                                 "221 bye\r\n"};

TEST_F(SmtpDelivery, Pop3LogInOncePerCycleThenSmtp) {
    type(0);
    MailAccountTransport t = fields();
    t.set_smtp_hosts("smtp.example");
    t.set_login_user("");
    t.set_pop3_hosts("pop.example");
    t.set_pop3_user("tav");
    t.set_pop3_password("s3cret");
    f.account.set_pop3_before_send(1);
    Pop3Stub& p = pop3_server({"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK bye\r\n"});
    SmtpStub& s = smtp_server(smtp_accepting);
    ASSERT_EQ(0, deliver()) << support_log_text();
    // The mark is kept in the account and not in the channel, so it outlasts the end of the task.
    // The second mail needs a new SMTP connection but no second log-in.
    EXPECT_EQ(1u, f.account.pop3_logged_in());
    mail_delivery_end_task(&channel);
    // Both stubs are waited for before their records are read; until then the last commands could
    // still be missing.
    p.join();
    s.join();
    EXPECT_EQ((std::vector<std::string>{"USER tav", "PASS s3cret", "QUIT"}), p.received);
    EXPECT_EQ("EHLO example.org\r\nRSET\r\nMAIL FROM:<tav@example.org>\r\nRCPT TO:<files@remote.example>\r\n"
              "RCPT TO:<cc@other.example>\r\nDATA\r\nFirst line\r\n..dot line\r\n\r\nlast\r\n.\r\nRSET\r\nQUIT\r\n",
              s.received);
    EXPECT_EQ(std::string::npos, support_log_text().find("s3cret"));
    // Logged in this cycle already: straight to SMTP.
    SmtpStub& again = smtp_server(smtp_accepting);
    ASSERT_EQ(0, deliver());
    mail_delivery_end_task(&channel);
    again.join();
    EXPECT_EQ(1, pop3_stub_connects);
}

// The third reply refuses the password. The open then fails before any SMTP connect, so the test
// needs no SMTP server.
TEST_F(SmtpDelivery, FailedPop3LogInSendsNothing) {
    type(0);
    fields().set_smtp_hosts("smtp.example");
    fields().set_pop3_hosts("pop.example");
    fields().set_pop3_user("tav");
    fields().set_pop3_password("wrong");
    f.account.set_pop3_before_send(1);
    pop3_server({"+OK ready\r\n", "+OK\r\n", "-ERR no\r\n", "+OK\r\n"});
    EXPECT_EQ(12, deliver());
    EXPECT_EQ(0, smtp_stub_connects) << "no SMTP command before a good log-in";
}

TEST_F(SmtpDelivery, SecondServerAndRefusedRecipients) {
    type(12);
    fields().set_second_host("unix.example");
    SmtpStub& s = smtp_server({"220 ready\r\n", "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 no such user\r\n",
                               "250 ok\r\n", "221 bye\r\n"});
    // 10 + 1: a refusal by the server is told apart from a failure, which would give 12. No DATA
    // may follow, as nobody would get the text.
    EXPECT_EQ(11, deliver()) << "every recipient refused";
    mail_delivery_end_task(&channel);
    s.join();
    EXPECT_NE(std::string::npos, s.received.find("RCPT TO:<files@remote.example>"));
    EXPECT_EQ(std::string::npos, s.received.find("DATA"));
}

// The line has 5001 characters and bypasses the part buffer. Its leading dot must be doubled on
// that way too, and "a", still queued, must reach the server before it.
TEST_F(SmtpDelivery, LongLineGoesToTheServerWhole) {
    type(12);
    fields().set_second_host("unix.example");
    SmtpStub& s = smtp_server(smtp_accepting);
    std::string long_line = "." + std::string(5000, 'q');
    ASSERT_EQ(0, deliver({"a", long_line, "b"}));
    mail_delivery_end_task(&channel);
    s.join();
    EXPECT_NE(std::string::npos, s.received.find("DATA\r\na\r\n." + long_line + "\r\nb\r\n.\r\n"));
}

// A mail cut off by a kill leaves no file that announces it: the other programs see nothing.
TEST_F(Delivery, KilledWhileWritingLeavesNothingAnnounced) {
    // For each type, the parts of names by which another program would notice a mail. They must
    // not occur in the temporary names either, since the check looks for them anywhere in a name.
    struct Case {
        int type;
        std::vector<std::string> forbidden; // name parts that must not be there
    } cases[] = {
        {.type = 1, .forbidden = {"C.", "X."}},
        {.type = 4, .forbidden = {".wrk"}},
        {.type = 6, .forbidden = {"FOLDER.BAG"}},
        {.type = 7, .forbidden = {".POP"}},
        {.type = 8, .forbidden = {"MR2I.OUT"}},
        {.type = 10, .forbidden = {"MAIL.$"}},
    };
    for (const Case& c : cases) {
        std::string spool = dir / ("kill" + std::to_string(c.type) + "/");
        mkdir(spool.c_str(), 0755);
        type(c.type);
        MailAccountTransport t = fields();
        if (c.type == 4 || c.type == 6 || c.type == 7)
            t.set_mailbox_dir(spool.c_str());
        else
            t.set_directory(spool.c_str());
        if (c.type == 1) {
            t.set_uucp_system("gatewayhost");
            t.set_uucp_scheme(1);
        }
        // The mail is written in a child process, so the kill ends only the child; the parent's
        // channel has nothing open and can go on to the next type.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (open() != 0) _exit(3);
            char buffer[MAILFILE_PART_BUFFER];
            long used = 0;
            // Each line has 32 characters and its line end, so 2000 of them make more than 64000
            // bytes. Many full part buffers have gone out by the time of the kill, not just the
            // first.
            for (int i = 0; i < 2000; i++)
                used = mailfile_put_line(&channel, buffer, "a line of the mail being written", used, c.type);
            // SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay as
            // they were at that moment.
            raise(SIGKILL);
            _exit(4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child that failed to open the mail leaves with 3 by _exit and would be noticed here;
        // only the end by a signal counts.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.type << " " << status;
        std::vector<std::string> left = names_in(spool);
        EXPECT_FALSE(left.empty()) << c.type << ": the data was on its way";
        for (const std::string& name : left)
            for (const std::string& bad : c.forbidden)
                EXPECT_EQ(std::string::npos, name.find(bad)) << c.type << ": " << name;
    }
}

} // namespace
