// The MIME body parser: file parts of every encoding come out byte-identical under safe names, text
// parts become the text, and hostile structure stays bounded.
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The head and body preamble of the own transport for base64 (protocol 0), as the format writes them.
std::string own_base64_mail(const std::string& name, const std::string& data, const std::string& text = "") {
    // The text argument goes between the blank line that ends the head and the first boundary, so
    // it is a preamble and no part of its own. The name is written twice, as name and as filename,
    // without escaping, so a name with a quote in it would break the quoting.
    return "Message-ID: <1.2.3.tav@example.org>\n"
           "Date: Sat, 19 Dec 2026 17:00:00  +0000\n"
           "Mime-Version: 1.0\n"
           "X-Mailer: Corvane 2.26\n"
           "To: node@example.net\n"
           "From: \"Sysop\" <fido@example.org>\n"
           "Subject: files\n"
           "Content-Type: multipart/mixed; boundary=\"=_100.200.300_=\"\n"
           "\n" +
           text + "--=_100.200.300_=\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\nContent-Transfer-Encoding: Base64\nContent-Disposition: attachment; filename=\"" + name +
           "\"\n\n" + base64_lines(data) + "\n--=_100.200.300_=--\n\n";
}

// Here the preamble has to come out as text, and the stored file leaves a line of its own in the
// text. Text lines end with CR, not LF, which is why the searches look for "\r".
TEST_F(DecodeHome, Base64FilePartIsStoredByteIdentical) {
    std::string data = binary_bytes(5000);
    std::string text = parse(own_base64_mail("report.zip", data, "Hello there\n"));
    auto files = received();
    // ASSERT, not EXPECT: the index on the next line would add an empty entry for a missing name
    // and report a confusing difference in content.
    ASSERT_EQ(files.count("report.zip"), 1u);
    EXPECT_EQ(files["report.zip"], data);
    EXPECT_NE(text.find("Hello there\r"), std::string::npos);
    EXPECT_NE(text.find("[File report.zip attached]\r"), std::string::npos);
}

// In the quoted-printable case "=3D" becomes "=", the "=" at the line end joins "b" and "c", the
// line end kept after "c" is written as CR LF, and the last one goes to the boundary: "a=bc\r\nd".
// The 8bit case keeps its bare LF.
TEST_F(DecodeHome, EveryTransferEncodingOfAFilePart) {
    std::string data = binary_bytes(700, 3);
    std::string printable = "line one\nline two=3D\nlast";
    struct Case {
        const char* encoding;
        std::string body;
        std::string expected;
    } cases[] = {
        {.encoding = "base64", .body = base64_lines(data), .expected = data},
        // The part is read through the line reader: its last line end belongs to the boundary.
        {.encoding = "8bit", .body = "raw one\nraw two\n", .expected = "raw one\nraw two"},
        {.encoding = "quoted-printable", .body = "a=3Db=\nc\nd\n", .expected = "a=bc\r\nd"},
        {.encoding = "x-uue", .body = "begin 644 x.bin\n" + uu_lines(data), .expected = data},
        {.encoding = "x-xxe", .body = "begin 644 x.bin\n" + uu_lines(data, true), .expected = data},
    };
    for (const Case& c : cases) {
        // The cases share the name x.bin, so a file left from the case before would add to the
        // count and could be compared in place of the new one.
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        std::string mail = std::string("Content-Type: multipart/mixed; boundary=b1\n\n--b1\n") +
                           "Content-Type: application/octet-stream; name=x.bin\nContent-Transfer-Encoding: " +
                           c.encoding + "\n\n" + c.body + "--b1--\n";
        parse(mail);
        auto files = received();
        // For the uu and xx bodies the count also shows that the name on the begin line and the
        // name in the part's header give one file together, not two.
        ASSERT_EQ(files.size(), 1u) << c.encoding;
        EXPECT_EQ(files.begin()->second, c.expected) << c.encoding;
    }
}

// The parser goes down into the inner multipart, takes both of its parts, and finds the outer
// boundary again after "--inner--". What follows the closing outer boundary is dropped.
TEST_F(DecodeHome, NestedMultipartsAndNamelessParts) {
    std::string data = "payload";
    std::string mail = "Content-Type: multipart/mixed; boundary=outer\n\n"
                       "preamble\n"
                       "--outer\nContent-Type: text/plain\n\nfirst text\n"
                       "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
                       "--inner\nContent-Type: text/plain\n\ninner text\n"
                       "--inner\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                       base64_lines(data) + "--inner--\n"
                                            "--outer--\nepilogue\n";
    std::string text = parse(mail);
    auto files = received();
    // A file part with neither name nor filename is stored under the default name "attached.a".
    ASSERT_EQ(files.count("attached.a"), 1u);
    EXPECT_EQ(files["attached.a"], data);
    EXPECT_NE(text.find("first text\r"), std::string::npos);
    EXPECT_NE(text.find("inner text\r"), std::string::npos);
    EXPECT_EQ(text.find("epilogue"), std::string::npos);
    // A second nameless part does not overwrite the first.
    parse(mail);
    EXPECT_EQ(received().size(), 2u);
}

// Encoded blocks inside plain text are taken out as files, whether the text is the whole mail or a
// part of a multipart. The text around a block stays text, so "after" must still be there.
TEST_F(DecodeHome, TextPartBlocks) {
    std::string data = binary_bytes(300, 11);
    // The 64 characters of the xx alphabet in the order of their values: "+" is 0, "-" is 1, "0"
    // is 2. The mail carries them as two lines of 32 below a "table" line and ahead of the begin
    // line.
    std::string table = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string radix = encoded_lines(home, data, CODEC_RADIX85);
    struct Case {
        const char* label;
        std::string body;
        const char* name;
    } cases[] = {
        {.label = "uu", .body = "see below\nbegin 644 uu.bin\n" + uu_lines(data) + "after\n", .name = "uu.bin"},
        {.label = "xx table", .body = "table\n" + table.substr(0, 32) + "\n" + table.substr(32) + "\nbegin 644 xx.bin\n" +
                                      uu_lines(data, true) + "after\n",
         .name = "xx.bin"},
        {.label = "tav", .body = "Tav encoding: tav.bin\n" + radix + "after\n", .name = "tav.bin"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        for (bool in_multipart : {false, true}) {
            // The part after "--zz" has an empty head, so it has no Content-Type and is read as
            // text by default.
            std::string mail = in_multipart ? "Content-Type: multipart/mixed; boundary=zz\n\n--zz\n\n" + c.body + "--zz--\n"
                                            : "Subject: x\n\n" + c.body;
            std::string text = parse(mail);
            auto files = received();
            ASSERT_EQ(files.count(c.name), 1u) << c.label << " " << in_multipart;
            EXPECT_EQ(files[c.name], data) << c.label;
            EXPECT_NE(text.find("after\r"), std::string::npos) << c.label << " " << in_multipart;
            // Without this the second pass would find the file of the first under the expected
            // name, and its checks would pass even if nothing had been decoded. The path is joined
            // without a separator, so inbound has to end with a slash.
            std::filesystem::remove(inbound + c.name);
        }
    }
}

// The space before the soft break is kept and the break itself vanishes, giving "and more" on one
// line. The hard break after "more" becomes CR.
TEST_F(DecodeHome, QuotedPrintableTextJoinsSoftBreaks) {
    std::string text = parse("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                             "caf=C3=A9 and =\nmore\nnext\n");
    EXPECT_NE(text.find("caf\xc3\xa9 and more\rnext\r"), std::string::npos);
}

// Percent codes are decoded and converted to UTF-8 first, so iso-8859-1 %E9 becomes the bytes C3
// A9. Only then is the name made safe: "..%2F..%2Fx" shows its slashes after decoding and is cut
// to "x". A decoded NUL makes the name fall back to "attached.a" and does not shorten it to "a".
// Numbered pieces are joined in order, and piece 2, which has no final star, is taken literally.
TEST_F(DecodeHome, Rfc2231NamesAreDecodedBeforeTheRule) {
    struct Case {
        const char* disposition;
        const char* expected;
    } cases[] = {
        {.disposition = "attachment; filename*=utf-8''%E2%82%AC%20rates.txt", .expected = "\xe2\x82\xac rates.txt"},
        {.disposition = "attachment; filename*=iso-8859-1''caf%E9.txt", .expected = "caf\xc3\xa9.txt"},
        {.disposition = "attachment; filename*0*=utf-8''long%C3%A9; filename*1*=%C3%A9name; filename*2=.zip",
         .expected = "long\xc3\xa9\xc3\xa9name.zip"},
        {.disposition = "attachment; filename*=utf-8''..%2F..%2Fx", .expected = "x"},
        {.disposition = "attachment; filename*=utf-8''a%00.exe", .expected = "attached.a"},
        {.disposition = "attachment; filename=\"plain.txt\"", .expected = "plain.txt"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        // The Content-Type carries no name here, so the stored name can come only from the
        // disposition.
        parse(std::string("Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: application/octet-stream\n"
                          "Content-Disposition: ") +
              c.disposition + "\nContent-Transfer-Encoding: base64\n\n" + base64_lines("x") + "--q--\n");
        auto files = received();
        ASSERT_EQ(files.size(), 1u) << c.disposition;
        EXPECT_EQ(files.begin()->first, c.expected) << c.disposition;
    }
}

// ---- hostile mail

TEST_F(DecodeHome, HostileNamesLandInTheInboundUnderSafeNames) {
    const char* names[] = {"../../x", "/etc/x", "..\\x", "C:\\x", "a\rb", ".hidden", "-rf"};
    std::string long_name(4000, 'n');
    std::vector<std::string> all(std::begin(names), std::end(names));
    all.push_back(long_name);
    for (const std::string& name : all) {
        // Each name is sent by two routes, as the name of a MIME part and on a begin line in plain
        // text, because both lead to a file in the inbound.
        parse(own_base64_mail(name, "data"));
        parse("Subject: x\n\nbegin 644 " + name + "\n" + uu_lines("data"));
    }
    // Nothing outside the inbound, nothing hidden in it.
    EXPECT_FALSE(exists(home + "/x"));
    EXPECT_FALSE(exists("/etc/x.corvane-test"));
    for (const auto& [name, content] : received()) {
        EXPECT_NE(name[0], '.') << name;
        EXPECT_NE(name[0], '-') << name;
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(content, "data") << name;
    }
    // Eight names by two routes make 16 files. Several names shrink to the same safe one, such as
    // "x", so this holds only if a later file gets a new name and does not overwrite the earlier
    // one.
    EXPECT_EQ(received().size(), 2 * all.size());
}

TEST_F(DecodeHome, DeepNestingIsReadOverWithALogLine) {
    std::string mail = "Content-Type: multipart/mixed; boundary=b0\n\n";
    const int depth = 10000;
    // Round i opens a part of boundary b(i-1) that is itself a multipart with boundary b(i), so
    // each level lies inside the one before. The file sits in the innermost, 10000 levels down.
    for (int i = 1; i < depth; i++)
        mail += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n";
    mail += "--b" + std::to_string(depth - 1) + "\nContent-Type: application/octet-stream; name=deep.bin\n\nx\n";
    for (int i = depth - 1; i >= 0; i--)
        mail += "--b" + std::to_string(i) + "--\n";
    mail += "--b0--\n";
    parse(mail);
    // The file lies beyond the depth limit, so it must be missing, and the log line shows that it
    // was passed over on purpose.
    EXPECT_EQ(received().count("deep.bin"), 0u);
    EXPECT_NE(log_text().find("deep; deeper parts are read over"), std::string::npos);
}

TEST_F(DecodeHome, BoundariesThatDoNotHold) {
    std::string data = binary_bytes(200, 5);
    // The long case uses 71 characters because MIME allows a boundary of at most 70. In the empty
    // and long cases the inner head with name=e is then mere text, so no file may appear.
    struct Case {
        const char* label;
        std::string mail;
        size_t files;
    } cases[] = {
        // No closing boundary: the part ends with the mail.
        {.label = "unclosed",
         .mail = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream; name=u.bin\n"
                 "Content-Transfer-Encoding: base64\n\n" + base64_lines(data),
         .files = 1},
        // An empty or overlong boundary makes the part text.
        {.label = "empty", .mail = "Content-Type: multipart/mixed; boundary=\"\"\n\n--\nContent-Type: x/y; name=e\n\nz\n", .files = 0},
        {.label = "long",
         .mail = "Content-Type: multipart/mixed; boundary=" + std::string(71, 'l') + "\n\n--" + std::string(71, 'l') +
                 "\nContent-Type: x/y; name=e\n\nz\n",
         .files = 0},
        // A boundary text inside a line is no boundary.
        {.label = "mid-line",
         .mail = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream; name=m.bin\n\n"
                 "text --b inside\n--b--\n",
         .files = 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        parse(c.mail);
        EXPECT_EQ(received().size(), c.files) << c.label;
    }
    // A boundary inside a base64 body ends the part there: what came before is kept whole.
    std::filesystem::remove_all(inbound);
    std::filesystem::create_directories(inbound);
    std::string body = base64_lines(data);
    // A line holds 60 base64 characters and its LF, 61 in all. Sixty characters are 15 groups of 3
    // bytes, which gives the 45 bytes expected below.
    std::string cut = body.substr(0, 61); // one whole line
    parse("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream; name=c.bin\n"
          "Content-Transfer-Encoding: base64\n\n" + cut + "--b\n" + body.substr(61) + "--b--\n");
    EXPECT_EQ(received()["c.bin"], data.substr(0, 45));
    // The lines after the boundary were a part of their own, without a name.
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(DecodeHome, TruncatedBlocksAndLongLines) {
    std::string data = binary_bytes(400, 9);
    std::string b64 = base64_lines(data);
    std::string uu = uu_lines(data);
    // A base64 part cut in the middle of a group keeps the whole groups.
    parse("Content-Type: application/octet-stream; name=t.bin\nContent-Transfer-Encoding: base64\n\n" + b64.substr(0, 66));
    // The 66 characters are a full line of 61 and 5 more: 45 bytes, then one whole group of 3
    // bytes, and a single character left over that is dropped.
    EXPECT_EQ(received()["t.bin"], data.substr(0, 48));
    // A uu block without its end: nothing half-decoded stays.
    parse("Subject: x\n\nbegin 644 cut.bin\n" + uu.substr(0, 200));
    // In uu, 400 bytes need at least 536 characters, so the first 200 cannot reach the end of the
    // block. Unlike the base64 part above, the file is given up as a whole.
    EXPECT_EQ(received().count("cut.bin"), 0u);
    // A base64 group broken across lines of any length.
    std::string odd;
    std::string flat;
    for (char ch : b64)
        if (ch != '\n') flat.push_back(ch);
    // Lines of 7 characters do not fit groups of 4: the first holds one group and three characters
    // of the next. The decoder has to carry the open group over the line end.
    for (size_t i = 0; i < flat.size(); i += 7)
        odd += flat.substr(i, 7) + "\n";
    parse("Content-Type: application/octet-stream; name=odd.bin\nContent-Transfer-Encoding: base64\n\n" + odd);
    EXPECT_EQ(received()["odd.bin"], data);
    // A line longer than the buffer is continued, never taken for a begin line or a boundary.
    std::string filler(PART_LINE_MAX - 3, 'f');
    std::string text = parse("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + filler + "--b\nnot a boundary\n" +
                             filler.substr(0, PART_LINE_MAX - 1) + "begin 644 no.bin\n" + uu + "--b--\n");
    // The begin text stands behind the filler on the same line, so it must not open a block. The
    // line "not a boundary" still being in the text shows that "--b" after the filler did not end
    // the part.
    EXPECT_EQ(received().count("no.bin"), 0u);
    EXPECT_NE(text.find("not a boundary\r"), std::string::npos);
}

TEST_F(DecodeHome, HugeHeaderLineIsCapped) {
    // The subject is 50 MiB on one line. The rest of such a line has to be skipped up to its LF,
    // or the Content-Type after it would be lost and no after.bin stored.
    std::string mail = "Subject: " + std::string(50u << 20, 'h') + "\nContent-Type: application/octet-stream; name=after.bin\n\nx\n";
    MailDecodeState s = state();
    s.run_flags |= RUN_NO_HEADERS;
    parse(mail, s);
    // The final LF is kept here because the part ends with the mail and no boundary follows to
    // claim it.
    EXPECT_EQ(received()["after.bin"], "x\n");
}

TEST_F(DecodeHome, Base64TextThatHoldsItselfIsReadOnce) {
    // A base64 text part whose text is its own base64 part: decoded once, read as text, no recursion.
    std::string inner = "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" + base64_lines("hi\n");
    std::string mail = "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" + base64_lines(inner);
    std::string text = parse(mail);
    // The inner head appears as a line of text, which shows that the decoded result was not parsed
    // as a mail again.
    EXPECT_NE(text.find("Content-Transfer-Encoding: base64\r"), std::string::npos);
}

TEST_F(DecodeHome, KludgeMarksAndNulsDoNotReachTheText) {
    static const char mail[] = "Subject: x\n\n\x01MSGID: forged\nok\0hidden\nnext\n";
    // The length is passed because the mail holds a NUL, and a string built from the pointer alone
    // would end at "ok". The 1 taken off is the literal's own closing NUL.
    std::string text = parse(std::string(mail, sizeof mail - 1));
    EXPECT_EQ(text.find('\x01'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // The mark \x01 at the start of a line makes it a kludge line. It is replaced by "@", so the
    // line stays readable but no longer counts as control data.
    EXPECT_NE(text.find("@MSGID: forged\r"), std::string::npos);
}

} // namespace
