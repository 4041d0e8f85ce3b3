// Mails of the e-mail file transport read by independent programs: Python's email package (every mail
// without defects, message/partial parts joined into the enclosed mail), coreutils base64, sharutils
// uudecode and uudeview, each giving the file back byte for byte.
#include "mail/transport/mailfile_test_util.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/interop/peer_util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const char* const python = "/usr/bin/python3";

std::string script() {
    return std::string(CORVANE_SOURCE_DIR) + "/tests/interop/transport/check_mails.py";
}

// Only standard output is collected, and the exit status is dropped: a command that cannot start
// or that fails shows up as empty or short output, so callers must check the content. The output
// may be binary, since it is appended by length.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The bytes are taken as unsigned, so that both halves index 0 to 15 even from 0x80 up; 0xab gives
// "ab". The lower-case digits match what Python's hex() prints.
std::string hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : data)
        h += digits[c >> 4], h += digits[c & 15];
    return h;
}

// Bytes that every alphabet must carry: all 256 values, then a pseudo-random tail.
std::string sample(size_t size) {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        // The state advances during the first 256 bytes too, and the seed is fixed, so sample(10)
        // is the start of sample(1000) and each run gets the same data. The tail takes bits 16 to
        // 23, because the low bits of such a generator repeat after short periods.
        x = x * 1103515245 + 12345;
        s += char(i < 256 ? i : x >> 16);
    }
    return s;
}

// The end marker is searched for only after the start marker. A missing marker gives "", the same
// as an empty stretch, so the comparison of the decoded data has to catch it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    size_t a = text.find(from);
    if (a == std::string::npos) return "";
    a += from.size();
    size_t b = text.find(to, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

class MailFileInterop : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        // Being in SetUp, this applies to each test of the class, also to those that do not run
        // Python themselves.
        REQUIRE_AVAILABLE(access(python, X_OK) == 0, python);
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
    }
    // Builds a mail in a single part. The id is dropped afterwards; a test that needs one id
    // across several headers calls header() itself.
    std::string mail(MailFileFixture& f, const std::string& data) {
        std::string id;
        return f.header(id) + f.encoded(data) + f.trailer();
    }
};

struct Case {
    int protocol;
    int alphabet;
};
// Protocol 1 is listed with three alphabets, the others with all five, which makes 23 pairs.
const Case every_style[] = {
    {0, CODEC_BASE64}, {0, CODEC_UU}, {0, CODEC_XX}, {0, CODEC_RADIX86}, {0, CODEC_RADIX85},
    {1, CODEC_BASE64}, {1, CODEC_UU}, {1, CODEC_RADIX85},
    {2, CODEC_BASE64}, {2, CODEC_UU}, {2, CODEC_XX}, {2, CODEC_RADIX86}, {2, CODEC_RADIX85},
    {3, CODEC_BASE64}, {3, CODEC_UU}, {3, CODEC_XX}, {3, CODEC_RADIX86}, {3, CODEC_RADIX85},
    {4, CODEC_BASE64}, {4, CODEC_UU}, {4, CODEC_XX}, {4, CODEC_RADIX86}, {4, CODEC_RADIX85},
};

TEST_F(MailFileInterop, PythonReadsEveryMailWithoutDefects) {
    std::string files;
    int count = 0;
    // The counter both names the file and gives the number of result lines expected at the end.
    auto keep = [&](const std::string& text) {
        std::string path = dir / ("m" + std::to_string(count++) + ".eml");
        write_text(path, text);
        files += " " + path;
    };
    // Size 0 covers a mail with no data at all. The 23 pairs in two sizes give 46 mails; the four
    // packet mails and the one with the quoted name below bring the count to 51.
    for (const Case& c : every_style)
        for (size_t size : {size_t(0), size_t(1000)}) {
            MailFileFixture f(c.protocol, c.alphabet, uint32_t(size));
            keep(mail(f, sample(size)));
        }
    for (int protocol : {1, 4})
        for (uint32_t flags : {uint32_t(QF_PLAIN), uint32_t(QF_PLAIN | QF_MAIL_PACKET)}) {
            MailFileFixture f(protocol, CODEC_OPEN);
            f.set_flags(flags);
            std::string id;
            keep(f.header(id) + "FA 1234ABCD\r\nend\r\n");
        }
    // A quoted name and further recipients stay well-formed.
    MailFileFixture q(MAILFILE_PLAIN, CODEC_BASE64, 10, "a \"b\" \\c.bin");
    // The list ends with a null pointer, and the array has to live until mail() has built the
    // header from it.
    const char* cc[] = {"second@example.net", nullptr};
    q.sender.further = cc;
    keep(mail(q, sample(10)));
    std::string out = run(std::string(python) + " " + script() + " check" + files);
    // The script answers with one line for each mail. The count is needed beside the search for
    // "defects", which would also succeed on empty output if the script did not run.
    EXPECT_EQ(count, int(std::count(out.begin(), out.end(), '\n'))) << out;
    EXPECT_EQ(std::string::npos, out.find("defects")) << out;
}

TEST_F(MailFileInterop, Base64BodiesDecodeWithCoreutils) {
    REQUIRE_PEER("base64");
    std::string data = sample(5000);
    for (const Case& c : every_style) {
        if (c.alphabet != CODEC_BASE64) continue;
        MailFileFixture f(c.protocol, c.alphabet, uint32_t(data.size()));
        std::string m = mail(f, data);
        // Up to protocol 2 the body lies between the blank line after the file name and the next
        // MIME boundary; protocols 3 and 4 have marker lines of their own around it.
        std::string body = c.protocol <= 2 ? between(m, "filename=\"report.zip\"\n\n", "\n--=_")
                           : c.protocol == 3 ? between(m, "ALLFIX_FILE_PART_BEGIN: 1/1\n", "ALLFIX_FILE_PART_END")
                                             : between(m, "Trans-File-Part-Begin\n", "Trans-File-Part-End");
        write_text(dir / "body.b64", body);
        std::string decoded = run("base64 -d " + dir / "body.b64");
        EXPECT_EQ(hex(data), hex(decoded)) << "protocol " << c.protocol;
    }
    // Python takes the attachment out of the MIME structure itself.
    MailFileFixture f(MAILFILE_FTN, CODEC_BASE64, uint32_t(data.size()));
    write_text(dir / "ftn.eml", mail(f, data));
    std::string out = run(std::string(python) + " -c 'import email,email.policy,sys\n"
                          "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
                          "print(next(m.iter_attachments()).get_content().hex())' " + dir / "ftn.eml");
    // print() adds the newline. The whole output is compared, so any extra text fails too.
    EXPECT_EQ(hex(data) + "\n", out);
}

TEST_F(MailFileInterop, UuBodiesDecodeWithUudecodeAndXxWithUudeview) {
    REQUIRE_PEER("uudecode");
    REQUIRE_PEER("uudeview");
    std::string data = sample(3000);
    for (const Case& c : every_style) {
        if (c.alphabet != CODEC_UU && c.alphabet != CODEC_XX) continue;
        SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.alphabet));
        MailFileFixture f(c.protocol, c.alphabet, uint32_t(data.size()));
        std::string m = mail(f, data);
        // ALLFIX_ and Trans- carry the lines without "begin" and "end": the test puts them around.
        if (c.protocol == 3)
            m = "begin 644 report.zip\n" + between(m, "ALLFIX_FILE_PART_BEGIN: 1/1\n", "ALLFIX_FILE_PART_END") +
                (c.alphabet == CODEC_UU ? "`\nend\n" : "+\nend\n");
        // The line before "end" is the empty data line, whose length 0 is written with the zero
        // digit of the alphabet: "`" in UU, "+" in XX.
        if (c.protocol == 4)
            m = "begin 644 report.zip\n" + between(m, "Trans-File-Part-Begin\n", "Trans-File-Part-End") +
                (c.alphabet == CODEC_UU ? "`\nend\n" : "+\nend\n");
        // Each round expects the same bytes, so a file left from the round before would hide a
        // decoder that wrote nothing.
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        write_text(dir / "mail.txt", m);
        // uudecode is told the output name, while uudeview takes it from the "begin" line and gets
        // only a directory; that name must therefore be report.zip.
        if (c.alphabet == CODEC_UU)
            std::system(("uudecode -o " + dir / "out/report.zip " + dir / "mail.txt").c_str());
        else
            std::system(("uudeview -i -q -p " + dir / "out/ " + dir / "mail.txt >/dev/null 2>&1").c_str());
        EXPECT_EQ(hex(data), hex(read_text(dir / "out/report.zip")));
    }
}

TEST_F(MailFileInterop, PartialPartsJoinIntoTheEnclosedMail) {
    std::string data = sample(1000); // 23 lines of base64 and 3 of trailer: 26 = 2 x 13
    MailFileFixture f(MAILFILE_PLAIN, CODEC_BASE64, uint32_t(data.size()));
    std::string text = f.encoded(data) + f.trailer();
    uint32_t n = uint32_t(std::count(text.begin(), text.end(), '\n'));
    // The split below depends on this number: with an odd count, half of it would not divide the
    // text evenly.
    ASSERT_EQ(26u, n);
    uint32_t limit = n / 2;
    uint32_t parts = mailfile_part_count(MAILFILE_PLAIN, n, limit);
    ASSERT_EQ(3u, parts);
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline removes the newline and it is put back, so the lines joined together equal the text
    // again.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l + "\n");
    // The id is declared outside the loop because the parts of one message/partial mail must share
    // it.
    std::string id, files;
    for (uint32_t k = 1; k <= parts; k++) {
        std::string part = f.header(id, int(k), int(parts));
        for (uint32_t i = (k - 1) * limit; i < k * limit && i < lines.size(); i++)
            part += lines[i];
        write_text(dir / ("part" + std::to_string(k)), part);
        files += " " + dir / ("part" + std::to_string(k));
    }
    std::string out = run(std::string(python) + " " + script() + " partial" + files);
    EXPECT_EQ(3, int(std::count(out.begin(), out.end(), '\n'))) << out;
    EXPECT_EQ(std::string::npos, out.find("defects")) << out;
    out = run(std::string(python) + " " + script() + " join " + dir / "joined" + files);
    // The path operator merely puts the directory before the expected output, which is two lines:
    // the joined file with "ok", then the attachment in hex.
    EXPECT_EQ(dir / "joined ok\nattachment " + hex(data) + "\n", out);
    // The header is built with the id of the parts, so that it can equal the one enclosed in them.
    std::string whole_id = id;
    EXPECT_EQ(f.header(whole_id) + text, read_text(dir / "joined")) << "the enclosed header and every line";
}

TEST_F(MailFileInterop, RadixAlphabetsAgainstHandMadeVectors) {
    // No program outside reads them: the vectors come from the alphabets by hand. "Hi!" is the number
    // 0x486921, four base-86 digits least significant first; "Hi!!" is 0x21216948 (little-endian),
    // five base-85 digits.
    struct Vector {
        int alphabet;
        const char* data;
        const char* golden;
        // In "Z2nH" the digits of 0x486921 (4745505) are 25, 54, 39 and 7: 7 x 86 + 39 = 641, 641
        // x 86 + 54 = 55180, 55180 x 86 + 25 = 4745505.
        const char* body;
    } vectors[] = {
        {CODEC_RADIX86, "Hi!", "p0-radix86.txt", "Z2nH:0++\n"},
        {CODEC_RADIX85, "Hi!!", "p0-radix85.txt", ">B8J!:0\n"},
    };
    for (const Vector& v : vectors) {
        MailFileFixture f(MAILFILE_PLAIN, v.alphabet, uint32_t(strlen(v.data)));
        // The golden file holds the mail up to the encoded text, and v.body the rest including the
        // trailer, so the comparison covers the whole mail.
        std::string expected = read_text(std::string(CORVANE_SOURCE_DIR) + "/mail/transport/golden/" + v.golden) + v.body;
        EXPECT_EQ(expected, mail(f, v.data));
    }
}

} // namespace
