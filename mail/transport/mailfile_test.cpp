/*
 * Checks the text a file becomes when it is mailed: header, trailer, part count and the flags that
 * choose between forms. A test builds a MailFileFixture, changes a few fields of its records, has
 * it write through the mailfile functions into a temporary file and compares the result with a
 * golden file or a short fragment. A fixed clock and counters make ids and dates repeat exactly.
 * These, the settings and the time zone are process-wide, so a test's own changes to them must
 * follow the fixture's construction.
 */
#include "mail/transport/mailfile_test_util.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

std::string golden(const std::string& name) {
    return read_text(std::string(CORVANE_SOURCE_DIR) + "/mail/transport/golden/" + name);
}

// The search goes on behind the inserted text, so a replacement holding the pattern is not
// replaced again. The pattern must not be empty: it would match at every step without end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Points the configuration home and the log into the run directory, so that tests can place files
// such as header.txt there and read back what was logged. Language texts come from the build tree.
class MailFileTest : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
        log_set_file((dir / "tav.log").c_str());
        log_set_mask(0xFF);
    }
    void TearDown() override {
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    // Closes the log before reading it, so call this after the code under test has logged.
    std::string log_text() {
        log_close();
        return read_text(dir / "tav.log");
    }
};

// The Trans-Envelope value the header must carry: over the short name, with the subject tag as the
// transfer password.
std::string trans_check(const char* name, uint32_t size) {
    // These values repeat what MailFileFixture puts into its records; a change there needs the
    // same change here.
    TransferCheckInput in{};
    in.password = "TAG";
    in.node_name = "Remote BBS";
    in.own_name = "Ann Sysop";
    in.node_address = "2:5020/99";
    in.own_address = "2:5020/1";
    in.file_name = name;
    in.file_size = size;
    in.file_date = "19 Dec 26  13:05:09";
    // Both halves stand one second past the fixed clock: 13:05:10, and 6B268106 hex is 1797685510.
    // This is the first id after transfer_id_reset, which the fixture's constructor calls.
    in.transfer_id = "20261219130510-6B268106@example.org";
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", transfer_check_compute(in));
    return hex;
}

TEST_F(MailFileTest, EveryProtocolWithEveryAlphabetMatchesItsGoldenHeader) {
    struct Case {
        int protocol;
        int alphabet;
        const char* golden;
    } cases[] = {
        {.protocol = 0, .alphabet = CODEC_BASE64, .golden = "p0-base64.txt"},
        {.protocol = 0, .alphabet = CODEC_UU, .golden = "p0-uu.txt"},
        {.protocol = 0, .alphabet = CODEC_XX, .golden = "p0-uu.txt"}, // "begin 644" for both
        {.protocol = 0, .alphabet = CODEC_RADIX86, .golden = "p0-radix86.txt"},
        {.protocol = 0, .alphabet = CODEC_RADIX85, .golden = "p0-radix85.txt"},
        {.protocol = 1, .alphabet = CODEC_BASE64, .golden = "p1-base64.txt"},
        {.protocol = 1, .alphabet = CODEC_UU, .golden = "p1-uu.txt"},
        {.protocol = 1, .alphabet = CODEC_RADIX85, .golden = "p1-radix85.txt"},
        {.protocol = 2, .alphabet = CODEC_BASE64, .golden = "p2-base64.txt"},
        {.protocol = 2, .alphabet = CODEC_UU, .golden = "p2-uu.txt"},
        {.protocol = 2, .alphabet = CODEC_XX, .golden = "p2-uu.txt"},
        {.protocol = 2, .alphabet = CODEC_RADIX86, .golden = "p2-radix86.txt"},
        {.protocol = 2, .alphabet = CODEC_RADIX85, .golden = "p2-radix85.txt"},
        // ALLFIX_ bodies carry no MIME parts: base64 is declared as text too.
        {.protocol = 3, .alphabet = CODEC_BASE64, .golden = "p3.txt"},
        {.protocol = 3, .alphabet = CODEC_UU, .golden = "p3.txt"},
        {.protocol = 3, .alphabet = CODEC_XX, .golden = "p3.txt"},
        {.protocol = 3, .alphabet = CODEC_RADIX86, .golden = "p3.txt"},
        {.protocol = 3, .alphabet = CODEC_RADIX85, .golden = "p3.txt"},
        {.protocol = 4, .alphabet = CODEC_BASE64, .golden = "p4.txt"},
        {.protocol = 4, .alphabet = CODEC_UU, .golden = "p4.txt"},
        {.protocol = 4, .alphabet = CODEC_XX, .golden = "p4.txt"},
        {.protocol = 4, .alphabet = CODEC_RADIX86, .golden = "p4.txt"},
        {.protocol = 4, .alphabet = CODEC_RADIX85, .golden = "p4.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden + std::string(" alphabet ") + std::to_string(c.alphabet));
        // Protocol 4 gets a name with more than eight characters before the dot, which the header
        // must shorten: annual-report.zip becomes annual-r.zip.
        const char* name = c.protocol == MAILFILE_TRANS ? "annual-report.zip" : "report.zip";
        MailFileFixture f(c.protocol, c.alphabet, 100, name);
        if (c.protocol == MAILFILE_ALLFIX) f.entry.flags |= QE_HAS_TQ; // the id counts the segment then
        std::string expected = golden(c.golden);
        // The check is worked out here over the shortened name, so a header that used the long one
        // would fail.
        replace_all(expected, "@CHECK@", trans_check("annual-r.zip", 100));
        std::string id;
        int lines = 0;
        std::string h = f.header(id, 1, 1, &lines);
        EXPECT_EQ(expected, h);
        EXPECT_EQ(int(std::count(expected.begin(), expected.end(), '\n')), lines);
        // The id is the clock's seconds, the thread counter modulo 1024 (1031 gives 7), the
        // sequence 42, then the account's user and domain.
        EXPECT_EQ("1797685509.7.42.tav@example.org", id);
        EXPECT_STREQ(name, f.file.send_name) << "the long name is put back";
    }
    // The long Trans- name was shortened for the header, and said so.
    EXPECT_NE(std::string::npos, log_text().find("Mungeing annual-report.zip to annual-r.zip."));
}

// Under protocol 1 QF_MAIL_PACKET makes no difference to a notice; under protocol 4 it turns the
// notice into a receipt with a golden file of its own.
TEST_F(MailFileTest, NoticesReceiptsAndTheEmptyFile) {
    struct Case {
        int protocol;
        uint32_t flags;
        const char* golden;
    } cases[] = {
        {.protocol = 1, .flags = QF_PLAIN, .golden = "p1-notice.txt"},
        {.protocol = 1, .flags = QF_PLAIN | QF_MAIL_PACKET, .golden = "p1-notice.txt"},
        {.protocol = 4, .flags = QF_PLAIN, .golden = "p4-notice.txt"},
        {.protocol = 4, .flags = QF_PLAIN | QF_MAIL_PACKET, .golden = "p4-receipt.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        MailFileFixture f(c.protocol, CODEC_OPEN);
        f.set_flags(c.flags);
        std::string id;
        EXPECT_EQ(golden(c.golden), f.header(id));
        EXPECT_EQ("", f.trailer()) << "a notice has no trailer";
    }
    // An empty file under protocol 4: the end mark and the end lines follow the header at once.
    MailFileFixture f(MAILFILE_TRANS, CODEC_RADIX86, 0, "empty.dat");
    f.file.set_u32(SentFileBody::crc_at, 0xFFFFFFFF);
    f.file.part_crc = 0xFFFFFFFF;
    std::string expected = golden("p4-empty.txt");
    replace_all(expected, "@CHECK@", trans_check("empty.dat", 0));
    std::string id;
    std::string mail = f.header(id);
    // With no data the encoder is not called and this adds nothing, so all that follows the header
    // here comes from the trailer.
    mail += f.encoded("");
    mail += f.trailer();
    EXPECT_EQ(expected, mail);
}

TEST_F(MailFileTest, SplitIntoThreePartsWhenTheTextIsTwiceTheLimit) {
    MailFileFixture f(MAILFILE_PLAIN, CODEC_BASE64);
    EXPECT_EQ(3u, mailfile_part_count(MAILFILE_PLAIN, 8, 4));
    std::string id;
    // Parts count from 1. The string filled by the first call is passed on to the next two and
    // must keep its id.
    for (int part = 1; part <= 3; part++) {
        SCOPED_TRACE(part);
        EXPECT_EQ(golden("p0-split-" + std::to_string(part) + ".txt"), f.header(id, part, 3));
        EXPECT_EQ("1797685509.7.42.tav@example.org", id) << "one id for every part";
    }
    // An account that writes no Internet headers cannot split.
    MailFileFixture g(MAILFILE_PLAIN, CODEC_UU);
    g.account.set_transport_type(2);
    g.account.bytes[240] = 1;
    std::string none;
    // Starts at -1 because the fixture leaves it alone when it cannot make its temporary file; a 0
    // proves that the writer ran and wrote no lines.
    int lines = -1;
    EXPECT_EQ("", g.header(none, 1, 2, &lines));
    EXPECT_EQ(0, lines);
}

// Above a nonzero limit the count is the whole-number quotient plus one: 9/4 gives 2 + 1 = 3, 5/4
// gives 1 + 1 = 2. An even division gets the extra part too, so 8/4 gives 3, but a text no longer
// than the limit stays one mail.
TEST_F(MailFileTest, PartCountIsTheQuotientPlusOne) {
    struct Case {
        int protocol;
        uint32_t lines, limit, parts;
    } cases[] = {
        {.protocol = 0, .lines = 8, .limit = 4, .parts = 3},  // kept: peers count total so
        {.protocol = 0, .lines = 9, .limit = 4, .parts = 3},
        {.protocol = 0, .lines = 4, .limit = 4, .parts = 1},  // fits exactly: one mail
        {.protocol = 2, .lines = 5, .limit = 4, .parts = 2},
        {.protocol = 0, .lines = 100, .limit = 0, .parts = 1}, // no limit
        {.protocol = 1, .lines = 100, .limit = 4, .parts = 1}, // segments are files of their own
        {.protocol = 3, .lines = 100, .limit = 4, .parts = 1},
        {.protocol = 4, .lines = 100, .limit = 4, .parts = 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.parts, mailfile_part_count(c.protocol, c.lines, c.limit))
            << c.protocol << " " << c.lines << "/" << c.limit;
}

// The request alone must leave no trace: with features 2 and no password flags the header equals
// p1-uu.txt, the golden file of the ordinary protocol 1 case.
TEST_F(MailFileTest, FtnCryptOnlyWithSessionEncryption) {
    struct Case {
        uint8_t features, password_flags;
        const char* golden;
    } cases[] = {
        {.features = 2, .password_flags = 0, .golden = "p1-uu.txt"},          // asked for, no encryption
        {.features = 3, .password_flags = 3, .golden = "p1-auth-crypt.txt"},  // MD5 and the scrambler
    };
    for (const Case& c : cases) {
        MailFileFixture f(MAILFILE_FTN, CODEC_UU);
        f.settings().set_features(c.features);
        f.node.passwords.flags = c.password_flags;
        std::string id;
        EXPECT_EQ(golden(c.golden), f.header(id)) << c.golden;
    }
    MailFileFixture f(MAILFILE_FTN, CODEC_UU);
    f.settings().set_features(2);
    f.node.passwords.flags = 1;
    std::string id;
    EXPECT_NE(std::string::npos, f.header(id).find("\nFtn-Crypt: Blowfish\n"));
}

TEST_F(MailFileTest, AllfixPartCrcIsTheInvertedFtnCrc32) {
    // Reads the hexadecimal number after a header key. The 3 skips the line feed before the key
    // and the colon and space behind it. A missing key gives 0, which neither expectation below
    // accepts.
    auto value = [](const std::string& h, const std::string& key) {
        size_t at = h.find("\n" + key + ": ");
        return at == std::string::npos ? 0ul : strtoul(h.c_str() + at + key.size() + 3, nullptr, 16);
    };
    MailFileFixture ftn(MAILFILE_FTN, CODEC_UU), allfix(MAILFILE_ALLFIX, CODEC_UU);
    for (MailFileFixture* f : {&ftn, &allfix}) {
        f->file.set_u32(SentFileBody::crc_at, 0x1234ABCD); // an unsegmented file: the part is the file
        f->file.part_crc = 0x1234ABCD;
    }
    std::string a, b;
    unsigned long crc32 = value(ftn.header(a), "Ftn-Crc32");
    unsigned long part = value(allfix.header(b), "ALLFIX_FILE_PART_CRC");
    EXPECT_EQ(0x1234ABCDul, crc32);
    // Inverting 1234ABCD gives EDCB5432. Where unsigned long has 64 bits, ~ sets the upper half
    // too, so the mask cuts it off.
    EXPECT_EQ(~crc32 & 0xFFFFFFFFul, part);
}

TEST_F(MailFileTest, TemplateSectionsAndTheReceiptLines) {
    // The template is found through the configuration home, which SetUp set to this directory, and
    // must exist before the header is written. A line %name% opens a section and %% closes it; the
    // first line here belongs to none.
    write_text(dir / "header.txt", "Some line before\n%mime%\nMIME intro line\n%%\n%UU%\nThis mail carries a file.\n"
                                   "Decode it with uudecode.\n%%\n%XX%\nXX text\n");
    MailFileFixture f(MAILFILE_PLAIN, CODEC_UU);
    f.node.set_tracks_receipts(1);
    std::string id;
    EXPECT_EQ(golden("p0-uu-receipts-template.txt"), f.header(id));
    // The sections are by alphabet; the last one runs to the end of the file.
    MailFileFixture x(MAILFILE_FIDS, CODEC_XX);
    std::string id2;
    // The CRC line holds part_crc, 55667788, not the record's whole-file value AABBCCDD.
    EXPECT_NE(std::string::npos, x.header(id2).find("X-FIDS-File-CRC: 55667788\n\nXX text\n\nbegin 644 report.zip\n"));
    // Protocol 1 takes no template.
    MailFileFixture ftn(MAILFILE_FTN, CODEC_UU);
    std::string id3;
    // The alphabet is UU again, so the section would fit; the protocol alone keeps it out.
    EXPECT_EQ(std::string::npos, ftn.header(id3).find("This mail carries"));
}

TEST_F(MailFileTest, SegmentsNameTheirNumber) {
    MailFileFixture f(MAILFILE_FTN, CODEC_UU);
    f.file.set_u16(SentFileBody::parts_at, 3);
    // current_part counts from 0 and the header from 1, so this is written as 2-3.
    f.file.current_part = 1;
    std::string id;
    std::string h = f.header(id);
    // Both ids begin with the entry id 1A2B in eight digits and the file id 11223344. The file's
    // id then has M, the segment's id its number, here 2.
    EXPECT_NE(std::string::npos, h.find("\nFtn-File-ID: 00001A2B11223344M-tav@example.org\n"));
    EXPECT_NE(std::string::npos, h.find("\nFtn-Seg: 2-3\n"));
    EXPECT_NE(std::string::npos, h.find("\nFtn-Seg-ID: 00001A2B112233442-tav@example.org\n"));

    // Trans-: the file lines only with the first segment, the total only after the last.
    MailFileFixture t(MAILFILE_TRANS, CODEC_RADIX86);
    t.file.set_u16(SentFileBody::parts_at, 2);
    t.file.current_part = 1;
    t.file.current_part_length = 40;
    std::string tid;
    std::string th = t.header(tid);
    EXPECT_EQ(std::string::npos, th.find("Trans-File-Name:"));
    EXPECT_NE(std::string::npos, th.find("\nTrans-File-Part: 2\nTrans-File-Part-Size: 40\n"));
    // Part 1 of 2, counted from 0, is the last, so the total follows; with current_part back at 0
    // the end line stands alone.
    EXPECT_EQ("Trans-File-Part-End\nTrans-File-Part-Total: 2\n\n", t.trailer());
    t.file.current_part = 0;
    EXPECT_EQ("Trans-File-Part-End\n", t.trailer());
}

TEST_F(MailFileTest, TrailersByAlphabet) {
    struct Case {
        int protocol;
        int alphabet;
        // Zero and ten tell an empty file from one with data. Protocol 3 with UU writes the
        // zero-length line for the empty file and not for ten bytes, while protocol 0 with UU
        // writes it for ten bytes too.
        uint32_t size;
        // The base64 boundary is made of the clock's seconds and the counter values 42 and 99;
        // MIME requires the same boundary in the header.
        const char* trailer;
    } cases[] = {
        {.protocol = 0, .alphabet = CODEC_UU, .size = 10, .trailer = "`\nend\n\n"},
        {.protocol = 2, .alphabet = CODEC_XX, .size = 10, .trailer = "+\nend\n\n"},
        {.protocol = 1, .alphabet = CODEC_BASE64, .size = 10, .trailer = "\n--=_1797685509.42.99_=--\n\n"},
        {.protocol = 0, .alphabet = CODEC_RADIX85, .size = 0, .trailer = ":0\n"},
        {.protocol = 0, .alphabet = CODEC_RADIX85, .size = 10, .trailer = ""},
        {.protocol = 0, .alphabet = CODEC_RADIX86, .size = 0, .trailer = ""},
        {.protocol = 3, .alphabet = CODEC_UU, .size = 0, .trailer = "`\nALLFIX_FILE_PART_END\n\n"},
        {.protocol = 3, .alphabet = CODEC_UU, .size = 10, .trailer = "ALLFIX_FILE_PART_END\n\n"},
        {.protocol = 4, .alphabet = CODEC_RADIX86, .size = 10, .trailer = "Trans-File-Part-End\nTrans-File-Part-Total: 1\n\n"},
    };
    for (const Case& c : cases) {
        MailFileFixture f(c.protocol, c.alphabet, c.size);
        EXPECT_EQ(c.trailer, f.trailer()) << c.protocol << " " << c.alphabet << " " << c.size;
    }
}

TEST_F(MailFileTest, LineEndsInOutsideTextsAreRefused) {
    struct Case {
        const char* name;
        // Null keeps the fixture's own value, so each case spoils a single field.
        const char* to;
        const char* tag;
        const char* what;
    } cases[] = {
        {.name = "a\r\nBcc: victim@example.net", .to = nullptr, .tag = nullptr, .what = "file name"},
        {.name = "a\nb", .to = nullptr, .tag = nullptr, .what = "file name"},
        {.name = "ok.zip", .to = "x@example.net\nBcc: y@example.net", .tag = nullptr, .what = "To address"},
        {.name = "ok.zip", .to = nullptr, .tag = "T\rX", .what = "subject tag"},
    };
    for (const Case& c : cases) {
        // Each bad value is tried under all five protocols. A lone CR or LF must be refused just
        // like the pair.
        for (int protocol = 0; protocol <= 4; protocol++) {
            MailFileFixture f(protocol, CODEC_UU, 100, c.name);
            if (c.to) f.settings().set_address(c.to);
            if (c.tag) f.settings().set_subject_tag(c.tag);
            std::string id;
            int lines = -1;
            EXPECT_EQ("", f.header(id, 1, 1, &lines)) << c.what << " " << protocol;
            EXPECT_EQ(0, lines);
        }
    }
    EXPECT_NE(std::string::npos, log_text().find("holds a line end"));
}

TEST_F(MailFileTest, QuotedParametersEscapeQuoteAndBackslash) {
    // The name is say "hi"\.txt. Both quotes and the backslash get a backslash in front, since a
    // bare inner quote would end the parameter early.
    MailFileFixture f(MAILFILE_PLAIN, CODEC_BASE64, 100, "say \"hi\"\\.txt");
    std::string id;
    std::string h = f.header(id);
    EXPECT_NE(std::string::npos, h.find("; name=\"say \\\"hi\\\"\\\\.txt\"\n"));
    EXPECT_NE(std::string::npos, h.find("; filename=\"say \\\"hi\\\"\\\\.txt\"\n"));
}

TEST_F(MailFileTest, DateCarriesTheLocalOffset) {
    struct Case {
        // POSIX zone strings count west as positive, so CET-1 is one hour east: 13:05:09 UTC
        // becomes 14:05:09 +0100. The second zone checks minutes and a negative sign.
        const char* tz;
        const char* date;
    } cases[] = {
        {.tz = "CET-1", .date = "Date: Sat, 19 Dec 2026 14:05:09  +0100\n"},
        {.tz = "<-0330>3:30", .date = "Date: Sat, 19 Dec 2026 09:35:09  -0330\n"},
    };
    for (const Case& c : cases) {
        MailFileFixture f(MAILFILE_PLAIN, CODEC_UU);
        // Must follow the fixture, whose constructor sets UTC; tzset makes the C library take the
        // new value.
        setenv("TZ", c.tz, 1);
        tzset();
        std::string id;
        EXPECT_NE(std::string::npos, f.header(id).find(c.date)) << c.tz;
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(MailFileTest, MessageIdSequenceAndFurtherRecipients) {
    // Type 11 takes the last spool id instead of drawing one; the id is kept for the next part.
    MailFileFixture f(MAILFILE_PLAIN, CODEC_UU);
    f.account.set_transport_type(MAILFILE_TYPE_SPOOL_ID);
    // Takes the place where the drawn 42 stands in the other tests' ids.
    f.sender.sequence = 77;
    const char* cc[] = {"second@example.net", "third@example.net", nullptr};
    f.sender.further = cc;
    std::string id;
    std::string h = f.header(id);
    EXPECT_EQ("1797685509.7.77.tav@example.org", id);
    EXPECT_NE(std::string::npos, h.find("Content-Type: text/plain; charset=us-ascii\nCC: second@example.net\n"
                                        "CC: third@example.net\n\nbegin 644"));
    // FTN packet accounts: no Message-ID; with their no-header flag only the CC lines and the body's own.
    MailFileFixture p(MAILFILE_PLAIN, CODEC_UU);
    p.account.set_transport_type(3);
    std::string pid;
    EXPECT_EQ(0u, p.header(pid).find("Date: "));
    p.account.bytes[240] = 1;
    std::string qid;
    // What is left is the blank line ending an empty header block and the line that opens the UU
    // data. This sender has no further recipients, so no CC lines appear.
    EXPECT_EQ("\nbegin 644 report.zip\n", p.header(qid));
    EXPECT_EQ("", qid) << "no id without Internet headers";
}

TEST_F(MailFileTest, FileRecordFlags) {
    MailFileFixture f(MAILFILE_PLAIN, CODEC_UU);
    struct Case {
        uint32_t flags;
        // A receipt needs QF_PLAIN and QF_MAIL_PACKET together; the packet flag alone makes
        // neither a notice nor a receipt.
        bool notice, receipt, complete, join;
    } cases[] = {
        {.flags = 0, .notice = false, .receipt = false, .complete = false, .join = false},
        {.flags = QF_PLAIN, .notice = true, .receipt = false, .complete = false, .join = false},
        {.flags = QF_PLAIN | QF_MAIL_PACKET, .notice = true, .receipt = true, .complete = false, .join = false},
        {.flags = QF_MAIL_PACKET, .notice = false, .receipt = false, .complete = false, .join = false},
        {.flags = QF_CALLER | QF_PLAIN | QF_DELETE | QF_TEMPORARY, .notice = true, .receipt = false, .complete = true, .join = false},
        {.flags = QF_JOIN, .notice = false, .receipt = false, .complete = false, .join = true},
    };
    for (const Case& c : cases) {
        f.set_flags(c.flags);
        EXPECT_EQ(c.notice, mailfile_is_notice(&f.file)) << std::hex << c.flags;
        EXPECT_EQ(c.receipt, mailfile_is_receipt(&f.file)) << std::hex << c.flags;
        EXPECT_EQ(c.complete, mailfile_is_complete(&f.file)) << std::hex << c.flags;
        EXPECT_EQ(c.join, mailfile_joins_next(&f.file)) << std::hex << c.flags;
    }
    f.set_flags(0);
    // Encoding 3 stands for two alphabets, and the wide flag chooses: 1 gives RADIX85, 0 gives
    // RADIX86.
    f.settings().set_encoding(3);
    f.settings().set_wide_alphabet(1);
    EXPECT_EQ(CODEC_RADIX85, mailfile_alphabet(&f.entry, &f.file));
    f.settings().set_wide_alphabet(0);
    EXPECT_EQ(CODEC_RADIX86, mailfile_alphabet(&f.entry, &f.file));
    f.set_flags(QF_PLAIN);
    EXPECT_EQ(CODEC_OPEN, mailfile_alphabet(&f.entry, &f.file));
}

} // namespace
