/*
 * Checks the SMTP form of spool texts by writing them to temporary files and comparing the bytes
 * read back. Small helpers run a text through the writer or a copier, and a model of the receiving
 * server undoes the stuffing, so long lines are judged by what would arrive. The date tests switch
 * the time zone of the whole process and put it back afterwards. The last tests build a returned
 * message in the order the code needs: start it, write the explanation and the separator, then
 * copy the original with the closing, which also closes the file.
 */
#include "mail/listserv/spool_text.h"

#include "core/file/file.h"
#include "tests/support/support.h"

#include <cstdlib>
#include <ctime>

namespace {

// The file is closed before it is read back, so that no output is still waiting in its buffer.
std::string through_writer(const std::string& text) {
    TempDir dir;
    std::string path = dir / "t";
    BufferedFile* f = file_open(path.c_str(), "wcb");
    EXPECT_TRUE(f);
    EXPECT_EQ(spool_text_write(f, text), 1);
    file_close(f);
    return read_text(path);
}

std::string copied(const std::string& source, int form, bool plain) {
    TempDir dir;
    write_text(dir / "in", source);
    BufferedFile* in = file_open((dir / "in").c_str(), "rb");
    BufferedFile* out = file_open((dir / "out").c_str(), "wcb");
    EXPECT_TRUE(in && out);
    EXPECT_EQ(plain ? spool_text_copy_plain(in, out, form) : spool_text_copy(in, out, form), 1);
    file_close(in);
    file_close(out);
    return read_text(dir / "out");
}

// What a receiving SMTP server makes of a DATA text: the lines up to "." with one leading dot dropped;
// the rest (had a line "." come early) would be read as commands.
struct Unstuffed {
    std::string text;
    std::string after_end;
};
// Splits at CR LF and nowhere else, so a bare LF stays inside its line and does not hide a wrong
// line end.
Unstuffed smtp_receive(const std::string& data) {
    Unstuffed r;
    size_t at = 0;
    while (at < data.size()) {
        size_t e = data.find("\r\n", at);
        // Without a further CR LF the rest counts as the last line, and the step of 2 below then
        // moves past the end and stops the loop.
        if (e == std::string::npos) e = data.size();
        std::string line = data.substr(at, e - at);
        at = e + 2;
        if (line == ".") {
            // The position can lie beyond the end here, and substr would throw for that.
            r.after_end = at < data.size() ? data.substr(at) : "";
            return r;
        }
        // Comes after the test for the end, so a line ".." becomes the text "." and does not stop
        // the reading.
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        r.text += line + "\n";
    }
    return r;
}

TEST(SpoolText, LinesInSmtpForm) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {.name = "LF ends", .in = "a\nb\n", .out = "a\r\nb\r\n"},
        {.name = "CR LF kept", .in = "a\r\nb\r\n", .out = "a\r\nb\r\n"},
        {.name = "last line without end", .in = "a\nb", .out = "a\r\nb\r\n"},
        {.name = "a lone dot", .in = ".\n", .out = "..\r\n"},
        {.name = "two dots", .in = "..\r\n", .out = "...\r\n"},
        {.name = "dot text", .in = ".a\nb.\n", .out = "..a\r\nb.\r\n"},
        {.name = "dot as the last line", .in = "x\n.", .out = "x\r\n..\r\n"},
        {.name = "lone CR is text", .in = "a\rb\n", .out = "a\rb\r\n"},
        {.name = "CR at the end", .in = "a\r", .out = "a\r\n"},
        {.name = "CR then dot", .in = "\r.\n", .out = "\r.\r\n"},
        {.name = "empty lines", .in = "\n\r\n", .out = "\r\n\r\n"},
        {.name = "nothing", .in = "", .out = ""},
    };
    // In "\r.\n" the CR is held until the dot shows that it was text; the CR is then the first
    // character of the line, so the dot is not doubled. In "a\r" no character follows, and the CR
    // is taken as the line end.
    for (const Case& c : cases)
        EXPECT_EQ(through_writer(c.in), c.out) << c.name;
}

TEST(SpoolText, LongLinesAreNeverSplit) {
    // A line whose 512th byte is "." was cut there by a 511-character copier: the piece "." ended DATA.
    std::string long_line(600, 'x');
    long_line[511] = '.';
    std::string dotted = "." + std::string(5000, 'y');
    // Mixes LF with CR LF and leaves the last line open, so the plain source needs each repair the
    // writer makes.
    std::string text = "Subject: t\n\n.\n..\n" + long_line + "\n" + dotted + "\n.\r\nend";
    for (int form : {0, 1}) {
        std::string source = text;
        // The same lines as they would lie in a spool: "." is stored as ".." and ".." as "...".
        // Both sources must therefore reach the receiver as the same text.
        if (form == SPOOL_SOURCE_SMTP) source = "Subject: t\r\n\r\n..\r\n...\r\n" + long_line + "\r\n." + dotted +
                                                "\r\n..\r\nend\r\n";
        std::string out = copied(source, form, false);
        // Adds the closing "." line that ends the DATA. Anything left in after_end would mean that
        // an earlier line was taken for it.
        Unstuffed r = smtp_receive(out + ".\r\n");
        EXPECT_EQ(r.after_end, "") << form;
        EXPECT_EQ(r.text, "Subject: t\n\n.\n..\n" + long_line + "\n" + dotted + "\n.\nend\n") << form;
        // The text has an empty line after the subject. With CR LF a CR stands between the two
        // LFs, so "\n\n" would show an empty line ended by LF alone.
        EXPECT_EQ(out.find("\n\n"), std::string::npos) << "every line end is CR LF";
    }
}

TEST(SpoolText, CopiesOfEachForm) {
    struct Case {
        const char* name;
        int form;
        bool plain;
        std::string in, out;
    } cases[] = {
        {.name = "plain to SMTP", .form = SPOOL_SOURCE_PLAIN, .plain = false, .in = ".a\n", .out = "..a\r\n"},
        {.name = "SMTP to SMTP keeps the stuffing",
         .form = SPOOL_SOURCE_SMTP, .plain = false, .in = "..a\r\nb\r\n", .out = "..a\r\nb\r\n"},
        {.name = "SMTP source with an unstuffed dot",
         .form = SPOOL_SOURCE_SMTP, .plain = false, .in = ".a\r\n", .out = "a\r\n"},
        {.name = "SMTP to the archive", .form = SPOOL_SOURCE_SMTP, .plain = true, .in = "..a\r\n...\r\nb\r\n",
         .out = ".a\n..\nb\n"},
        {.name = "plain to the archive", .form = SPOOL_SOURCE_PLAIN, .plain = true, .in = ".a\r\nb", .out = ".a\nb\n"},
    };
    // "..a" from an SMTP source loses one dot on reading and gets one back on writing, so it stays
    // as it is. ".a" loses its dot and then starts with "a", which needs none.
    for (const Case& c : cases)
        EXPECT_EQ(copied(c.in, c.form, c.plain), c.out) << c.name;
}

// TZ belongs to the whole process, so it is saved before each test and restored after it;
// otherwise later tests would run in the zone of the last case.
class SpoolDates : public RunStateTest {
  protected:
    std::string saved_tz;
    // Tells an unset TZ from an empty one, which saved_tz alone cannot do.
    bool had_tz = false;
    void SetUp() override {
        RunStateTest::SetUp();
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        // Copied into a string because a later setenv may invalidate the pointer from getenv.
        if (tz) saved_tz = tz;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own zone data, which must be read again once the variable is
        // back.
        tzset();
        RunStateTest::TearDown();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ again by itself, so the change is made known
        // here.
        tzset();
    }
};

// The sign in a TZ string counts west of UTC, opposite to the one in a mail date: "CET-1" is one
// hour east and prints +0100. "<-0330>3:30" lies west, so 06:00 becomes 02:30 with -0330.
TEST_F(SpoolDates, Rfc5322Zones) {
    struct Case {
        const char* tz;
        time_t t;
        const char* text;
    } cases[] = {
        {.tz = "UTC0", .t = 1797660000, .text = "Sat, 19 Dec 2026 06:00:00 +0000"},
        {.tz = "CET-1", .t = 1797660000, .text = "Sat, 19 Dec 2026 07:00:00 +0100"},
        {.tz = "<-0330>3:30", .t = 1797660000, .text = "Sat, 19 Dec 2026 02:30:00 -0330"},
        {.tz = "<+0545>-5:45", .t = 0, .text = "Thu, 01 Jan 1970 05:45:00 +0545"},
    };
    for (const Case& c : cases) {
        zone(c.tz);
        EXPECT_EQ(spool_date_text(c.t), c.text) << c.tz;
    }
}

// Nanoseconds since 1970. The cast comes before the product so that it is computed in 64 bits,
// where about 1.8e18 fits.
int64_t fixed_wall() { return int64_t(1797660000) * 1000000000; }
int64_t fixed_mono() { return 0; }
const ClockSource fixed_clock = {fixed_wall, fixed_mono};

TEST_F(SpoolDates, DateAndMessageIdLines) {
    zone("UTC0");
    clock_set_source(&fixed_clock);
    TempDir dir;
    BufferedFile* f = file_open((dir / "m").c_str(), "wcb");
    ASSERT_TRUE(f);
    EXPECT_EQ(write_date_and_message_id(f, 0x1f, "@lists.test"), 1);
    file_close(f);
    // The write ran in this same thread, so the masked thread id is the same. The id 0x1f appears
    // as decimal 31 in the expected line.
    std::string tid = std::to_string(gettid() & 0x3FF);
    EXPECT_EQ(read_text(dir / "m"), "Date: Sat, 19 Dec 2026 06:00:00 +0000\r\nMessage-Id: <1797660000.31." + tid +
                                        ".tavsmtp@lists.test>\r\n");
}

TEST(SpoolText, AddressSuffixAndPath) {
    EXPECT_EQ(spool_address_suffix("lists.test"), "@lists.test");
    EXPECT_EQ(spool_address_suffix("@a.test"), "@a.test");
    EXPECT_EQ(spool_address_suffix("!uucphost"), "!uucphost");
    EXPECT_EQ(spool_address_suffix("%relay"), "%relay");
    EXPECT_EQ(spool_address_suffix(""), "@");
    EXPECT_EQ(spool_text_path("/s", 0xab, "msg"), "/s/ab.msg");
    // The slash already at the end of the directory is not doubled.
    EXPECT_EQ(spool_text_path("/s/", 0xab, "dlv"), "/s/ab.dlv");
}

uint32_t next_id_value = 0x42;
// Hands out the same id on each call, so a test can know the file name beforehand and can also
// provoke a clash.
uint32_t fixed_id(const char*) { return next_id_value; }
uint32_t no_id(const char*) { return 0; }

TEST(MailReturn, OriginalAttachedWhole) {
    TempDir dir;
    // Holds a line "." that must be doubled and a dot inside a long line that must stay single.
    std::string original = "From: a@b.test\nSubject: hi\n\n.\nbody ." + std::string(700, 'z') + "\n";
    write_text(dir / "orig", original);
    next_id_value = 0x42;
    std::string separator, closing;
    BufferedFile* text = nullptr;
    uint32_t id = mail_return_with_original("a@b.test", "list", "lists.test", "Not delivered", &separator, &closing,
                                            &text, dir.path.c_str(), fixed_id);
    ASSERT_EQ(id, 0x42u);
    ASSERT_TRUE(text);
    // The explanation ends with CR LF before the separator, since a boundary counts only at the
    // start of a line.
    EXPECT_EQ(spool_text_printf(text, "Your mail to %s was refused.\r\n%s", "list", separator.c_str()), 1);
    BufferedFile* in = file_open((dir / "orig").c_str(), "rb");
    file_seek(in, 10, 0); // the copy starts at the beginning whatever the position
    // This call closes text, so the test closes only the source.
    EXPECT_EQ(mail_copy_with_trailer(in, text, closing, SPOOL_SOURCE_PLAIN), 1);
    file_close(in);

    std::string out = read_text(dir / "42.msg");
    size_t b = out.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    // The boundary contains the time and the thread, so it is read from the message and not
    // predicted. The 10 is the length of the searched text up to and including the quote.
    std::string boundary = out.substr(b + 10, out.find('"', b + 10) - b - 10);
    EXPECT_EQ(separator, "--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n");
    EXPECT_EQ(closing, "--" + boundary + "--");
    size_t head_end = out.find("\r\n\r\n");
    // Keeps the CR LF of the last header line; the body starts after the empty line, 4 characters
    // from the match.
    std::string head = out.substr(0, head_end + 2);
    EXPECT_NE(head.find("\r\nFrom: list@lists.test\r\nTo: a@b.test\r\nSubject: Not delivered\r\n"
                        "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"),
              std::string::npos)
        << head;
    std::string body = out.substr(head_end + 4);
    EXPECT_EQ(body, "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nYour mail to list was refused.\r\n--" +
                        boundary + "\r\nContent-Type: message/rfc822\r\n\r\nFrom: a@b.test\r\nSubject: hi\r\n\r\n..\r\n"
                        "body ." + std::string(700, 'z') + "\r\n--" + boundary + "--\r\n");
}

TEST(MailReturn, NoTextNoFile) {
    TempDir dir;
    std::string separator = "x", closing = "y";
    // Starts as a non-null value, so the check for null proves that the function cleared it. It is
    // not used as a file.
    BufferedFile* text = reinterpret_cast<BufferedFile*>(1);
    EXPECT_EQ(mail_return_with_original("a@b", "s", "d", "t", &separator, &closing, &text, dir.path.c_str(), no_id), 0u);
    EXPECT_EQ(text, nullptr);
    // An id whose text is there already (another writer's) is never written over.
    write_text(dir / "42.msg", "someone else's");
    // The id 0x42 leads to "42.msg", the file just written, so the open must fail.
    next_id_value = 0x42;
    EXPECT_EQ(mail_return_with_original("a@b", "s", "d", "t", &separator, &closing, &text, dir.path.c_str(), fixed_id),
              0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(read_text(dir / "42.msg"), "someone else's");
}

} // namespace
