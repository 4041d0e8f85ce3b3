// Peers: glibc's iconv program, coreutils base64, sharutils uuencode/uudecode, uudeview/uuenview,
// mpack and Python's base64, email and quopri modules. Each runs on files in a throwaway directory.
#include "mail/mime/charset.h"
#include "mail/mime/codec_test_util.h"
#include "mail/mime/rfc822.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Two lower-case digits a byte, high half first, so 0xE4 gives "e4". This must stay the form that
// Python's bytes.hex() prints, because the two are compared as text.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// Empty lines are kept, so "a\n\nb" gives three entries. The header tests rely on this: an empty
// answer from Python must still take its place, or the later answers would shift.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Everything after the first line that starts with prefix.
std::string after_line(const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    // A missing prefix gives an empty string, as does a prefix on a last line without a newline.
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return end == std::string::npos ? "" : text.substr(end + 1);
}

// The generated file against glibc's iconv program: every byte of every ordered pair of sets.
TEST(GeneratedCodepage, MatchesIconv) {
    REQUIRE_PROGRAM("iconv");
    config_set_home(CORVANE_BINARY_DIR "/bin");
    std::vector<CharsetTranslation> maps, tables;
    // Loads each set twice, as a map and as tables, until an index is refused, so the number of
    // sets is not fixed here. Both vectors grow together, and the same position means the same set
    // in each.
    for (int i = 0;; i++) {
        CharsetTranslation m, t;
        if (!load_charset(CHARSET_BY_INDEX_MAP, i, nullptr, &m)) break;
        ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, i, nullptr, &t));
        maps.push_back(m);
        tables.push_back(t);
    }
    // 13 is the length of the list of names below; more sets than that are welcome.
    ASSERT_GE(maps.size(), 13u);
    const char* wanted[] = {"CP437", "CP850", "CP852", "CP866", "CP1250", "CP1251", "CP1252",
                            "KOI8-R", "KOI8-U", "LATIN-1", "LATIN-2", "ISO-8859-5", "LATIN-9"};
    for (const char* name : wanted) {
        CharsetTranslation r;
        EXPECT_EQ(1, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, name, &r)) << name;
        EXPECT_EQ(CHARSET_ASCII_LOW, r.flags & CHARSET_ASCII_LOW) << name;
    }
    TempHome scratch;
    // Each byte stands on a line of its own, so a dropped byte can be told from its neighbours.
    // The newline can't be written that way and is left out, which makes 255 lines.
    std::string input;
    for (int b = 0; b < 256; b++)
        if (b != '\n') input += char(b), input += '\n';
    write_bytes(scratch / "bytes", input);
    for (size_t a = 0; a < maps.size(); a++) {
        for (size_t b = 0; b < maps.size(); b++) {
            // A set is not translated into itself; only pairs of different sets are compared.
            if (a == b) continue;
            std::string from = maps[a].second_name, to = tables[b].second_name;
            // -c drops what iconv refuses, so a refused byte leaves its line empty.
            std::string out = run_capture("iconv -c -f " + from + " -t " + to + " " + scratch / "bytes" + " 2>/dev/null");
            std::vector<std::string> lines;
            size_t start = 0;
            for (size_t i = 0; i < out.size(); i++)
                if (out[i] == '\n') lines.push_back(out.substr(start, i - start)), start = i + 1;
            // A different count would pair bytes with the wrong lines, so the test stops here.
            ASSERT_EQ(255u, lines.size()) << from << " -> " << to;
            uint8_t table[256];
            charset_translation_table(&maps[a], &tables[b], table);
            int line = 0;
            for (int byte = 0; byte < 256; byte++) {
                // The newline has no line in iconv's output, so it is checked by itself and line
                // does not advance. Byte 9 uses lines[9], byte 10 uses none, and byte 11 uses
                // lines[10].
                if (byte == '\n') {
                    EXPECT_EQ('\n', table[byte]);
                    continue;
                }
                const std::string& want = lines[line++];
                ASSERT_LE(want.size(), 1u) << from << " -> " << to << " byte " << byte;
                // An empty line means that iconv found no counterpart, and there our table must
                // hold '*'.
                uint8_t expected = want.empty() ? '*' : uint8_t(want[0]);
                EXPECT_EQ(expected, table[byte]) << from << " -> " << to << " byte " << byte;
            }
        }
    }
}

// Encodes random data with our encoders and has other programs decode it. base64 is read by
// coreutils and Python, uuencoding by uudecode and uudeview, and xxencoding by uudeview.
TEST(CodecPeers, OurLinesDecodedByPeers) {
    REQUIRE_PROGRAM("base64");
    REQUIRE_PROGRAM("uudecode");
    REQUIRE_PROGRAM("uudeview");
    REQUIRE_PROGRAM("python3");
    std::mt19937 rng(11);
    // The sizes sit at the edges of the formats: nothing, incomplete groups of three bytes, and a
    // full uuencoded line of 45 bytes with the step past it. 9180 is 45 * 204, so it ends on a
    // full line, while 10000 does not.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(45), size_t(46), size_t(9180), size_t(10000)}) {
        TempHome dir;
        std::string data = random_bytes(rng, n);
        write_bytes(dir / "b64", encode_body(data, CODEC_BASE64));
        EXPECT_TRUE(data == run_capture("base64 -d " + dir / "b64")) << n;
        EXPECT_EQ(hex(data), run_capture("python3 -c 'import base64,sys; print(base64.b64decode(open(sys.argv[1],\"rb\").read()).hex(), end=\"\")' " +
                                         dir / "b64"))
            << n;
        // Empty data is tried with base64 alone.
        if (n == 0) continue;
        // encode_body gives just the data lines, so the begin line, the zero-length line and the
        // end line are added here.
        write_bytes(dir / "uu", "begin 644 data\n" + encode_body(data, CODEC_UU) + "`\nend\n");
        EXPECT_EQ(0, std::system(("uudecode -o " + dir / "fromuu " + dir / "uu").c_str())) << n;
        EXPECT_TRUE(data == read_bytes(dir / "fromuu")) << n;
        // The zero-length line before "end" is the character for 0 in each alphabet: a backquote
        // in uuencoding and a plus sign in xxencoding.
        for (auto [code, name, trailer] : {std::tuple{CODEC_UU, "uu2", "`\nend\n"}, std::tuple{CODEC_XX, "xx", "+\nend\n"}}) {
            TempHome out;
            // uudeview looks for data in mail: a header makes it look at small files too.
            write_bytes(dir / name, std::string("Subject: data\n\nbegin 644 ") + name + ".bin\n" + encode_body(data, code) + trailer);
            // The exit status of uudeview is not looked at; the comparison of the decoded file
            // decides. It writes to a directory of its own, under the name given in the begin
            // line.
            std::system(("uudeview -i -q -p " + out.path + "/ " + dir / name + " >/dev/null 2>&1").c_str());
            EXPECT_TRUE(data == read_bytes(out / (std::string(name) + ".bin"))) << name << " " << n;
        }
    }
}

// The other direction: each peer encodes the same random file, the lines around the data are cut
// off, and decode_body must give back the data together with its CRC.
TEST(CodecPeers, PeerOutputDecodedByUs) {
    REQUIRE_PROGRAM("uuencode");
    REQUIRE_PROGRAM("uuenview");
    REQUIRE_PROGRAM("mpack");
    std::mt19937 rng(12);
    // One to three bytes give each possible length of the last group, and 44 and 45 lie just below
    // and at a full uuencoded line.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(44), size_t(45), size_t(1000), size_t(20000)}) {
        TempHome dir;
        std::string data = random_bytes(rng, n);
        write_bytes(dir / "f", data);
        // The uuenview command appears twice with the same output, decoded once as CODEC_XX and
        // once as CODEC_OPEN; both must give the original data.
        struct Peer {
            std::string command;
            std::string begin; // the line before the data
            int code;
        } peers[] = {
            {.command = "uuencode " + dir / "f" + " f", .begin = "begin ", .code = CODEC_UU},
            {.command = "uuencode -m " + dir / "f" + " f", .begin = "begin-base64 ", .code = CODEC_BASE64},
            {.command = "cd " + dir.path + " && uuenview -x f", .begin = "begin ", .code = CODEC_XX},
            {.command = "cd " + dir.path + " && uuenview -x f", .begin = "begin ", .code = CODEC_OPEN},
            {.command = "mpack -s test -o " + dir / "mime" + " " + dir / "f" + " && cat " + dir / "mime",
             .begin = "Content-MD5: ", .code = CODEC_BASE64},
        };
        for (const Peer& p : peers) {
            std::string body = after_line(run_capture(p.command), p.begin);
            // Content-MD5 is the last header line that mpack writes, so what follows begins with
            // the newline of the empty line, and one character is cut off.
            if (p.code == CODEC_BASE64 && p.begin == "Content-MD5: ") body = body.substr(1); // the blank line
            Decoded d = decode_body(body, p.code);
            EXPECT_EQ(1, d.result) << p.command;
            EXPECT_TRUE(data == d.data) << p.command << " " << n << ": " << hex(d.data.substr(0, 8));
            // The decoder's CRC is compared with one computed over the original data, not over its
            // own output.
            EXPECT_EQ(crc32_update(data.data(), data.size(), CRC32_START), d.crc) << p.command;
        }
    }
}

// Header routines against Python's email package on a generated corpus. Debian's interpreter (the
// package scripts/packages.txt installs), never whichever python3 comes first on PATH: the email
// package's readings differ between releases.
const char DEBIAN_PYTHON[] = "/usr/bin/python3";

// Lets a test define a Python function one(b), which takes the bytes of an entry and returns one
// line of text. The answers come back in the order of the corpus, so want[i] belongs to corpus[i].
struct PythonHeaders : ::testing::Test {
    void SetUp() override {
        REQUIRE_PROGRAM(DEBIAN_PYTHON);
        config_set_home(CORVANE_BINARY_DIR "/bin");
    }
    // Runs a Python body over the lines of the corpus (each given in hex); returns its output lines.
    std::vector<std::string> python(const std::string& body, const std::vector<std::string>& corpus) {
        TempHome dir(false);
        std::string in;
        // Hex keeps bytes above 0x7F and blanks intact on their way through the file, with one
        // entry to a line.
        for (const std::string& c : corpus) in += hex(c) + "\n";
        write_bytes(dir / "corpus", in);
        write_bytes(dir / "run.py", "import sys\n" + body +
                                        "\nfor line in open(sys.argv[1]):\n    print(one(bytes.fromhex(line.strip())))\n");
        return lines_of(run_capture(std::string(DEBIAN_PYTHON) + " " + dir / "run.py " + dir / "corpus"));
    }
};

// Mixes encoded words, broken ones and plain text into 400 random headers, adds a few fixed ones,
// and expects rfc2047_decode to give the same bytes as Python's decode_header.
TEST_F(PythonHeaders, Rfc2047DecodeAgainstDecodeHeader) {
    std::mt19937 rng(2047);
    // Gives 0 to n - 1 from a generator with a fixed seed, so pick(4) is true three times in four.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Fixed cases: the blank between two encoded words, openers without an end, an unknown
    // encoding letter, a word stuck to its neighbours and an empty word. The last literal is in
    // two pieces so that its two question marks and equals sign do not form a trigraph.
    std::vector<std::string> corpus = {"=?iso-8859-1?q?a?= =?iso-8859-1?q?b?=", "=? plain", "=?iso-8859-1?q?open",
                                       "=?iso-8859-1?x?abc?= d", "x=?iso-8859-1?q?a?=y", "=?iso-8859-1?q?" "?="};
    for (int i = 0; i < 400; i++) {
        std::string h;
        int words = 1 + pick(6);
        for (int w = 0; w < words; w++) {
            // One or two blanks between words, spaces two times in three and tabs otherwise.
            if (w) h += std::string(1 + pick(2), pick(3) ? ' ' : '\t');
            std::string bytes;
            // One to eight bytes, about three quarters of them letters and the rest from 0xA0 to
            // 0xFF, so 0x80 to 0x9F never occur in the data.
            for (int k = pick(8); k >= 0; k--) bytes += char(pick(4) ? 'a' + pick(26) : 0xA0 + pick(96));
            switch (pick(6)) {
            case 0:
            case 1: { // Q word
                std::string q;
                rfc2047_q_encode_text(bytes.c_str(), bytes.size(), q);
                h += std::string("=?") + (pick(2) ? "iso-8859-1" : "ISO-8859-1") + "?" + (pick(2) ? "q" : "Q") + "?" + q + "?=";
                break;
            }
            case 2: { // B word
                // The buffer is larger than base64 needs: 8 bytes become 12 characters and get 24
                // places. It starts out filled with zeros, and c_str() below cuts it at the first
                // one left.
                std::string b(bytes.size() * 2 + 8, '\0');
                base64_encode(bytes.data(), bytes.size(), b.data());
                h += "=?iso-8859-1?" + std::string(pick(2) ? "b" : "B") + "?" + b.c_str() + "?=";
                break;
            }
            case 3: // malformed: no end, a foreign letter, a bare opener
                h += pick(3) == 0 ? "=?iso-8859-1?q?" + std::string(1, char('a' + pick(26)))
                     : pick(2)    ? "=?iso-8859-1?z?abc?="
                                  : "=?";
                break;
            default: { // a plain word
                std::string plain;
                for (int k = pick(8); k >= 0; k--) plain += char('a' + pick(26));
                h += plain;
            }
            }
        }
        corpus.push_back(h);
    }
    // decode_header gives parts as bytes or as text depending on the input. Both are brought to
    // Latin-1 bytes and joined before being turned into hex.
    std::vector<std::string> want = python(R"(
from email.header import decode_header
def one(b):
    out = b''
    for part, charset in decode_header(b.decode('latin-1')):
        out += part if isinstance(part, bytes) else part.encode('latin-1')
    return out.hex()
)", corpus);
    // If the script stops early there are fewer lines than entries, and want[i] must not be read
    // past its end.
    ASSERT_EQ(corpus.size(), want.size());
    CharsetTranslation scratch, latin1;
    // The first call finds the set by name, and the second uses the index it found to load the
    // tables form into the same variable.
    ASSERT_EQ(1, load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "LATIN-1", &latin1));
    ASSERT_EQ(1, load_charset(CHARSET_BY_INDEX_TABLES, latin1.index, nullptr, &latin1));
    for (size_t i = 0; i < corpus.size(); i++) {
        // Decoding changes the string in place, so it works on a copy and corpus[i] stays whole
        // for the failure message.
        std::string text = corpus[i];
        rfc2047_decode(text, &scratch, &latin1);
        EXPECT_EQ(want[i], hex(text)) << corpus[i];
    }
}

// Builds 300 address lists, well-formed and broken, and compares the addresses found, joined with
// single spaces, with those from Python's getaddresses.
TEST_F(PythonHeaders, AllAddressesAgainstGetaddresses) {
    std::mt19937 rng(822);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // One to six characters from the given set.
    auto word = [&](const char* set) {
        std::string w;
        for (int k = pick(6); k >= 0; k--) w += set[pick(int(strlen(set)))];
        return w;
    };
    const char* local = "abcdefxyz0123456789.+-_";
    const char* domain = "abcdefghijklmnop";
    std::vector<std::string> corpus;
    for (int i = 0; i < 300; i++) {
        std::string h;
        int n = 1 + pick(5);
        for (int k = 0; k < n; k++) {
            // One time in five the separator holds two commas, which leaves an empty entry that
            // must not count as an address.
            if (k) h += pick(5) ? ", " : " ,, ";
            // The "x" before the @ keeps the local part from ending in a dot or another sign, so
            // this part of the address is not what makes an entry malformed.
            std::string addr = word(local + 0) + "x@" + word(domain) + "." + word(domain);
            std::string name = word("ABCabc") + (pick(2) ? std::string(" ") + word("DEFdef") : std::string());
            switch (pick(10)) {
            case 0: h += addr; break;
            case 1: h += name + " <" + addr + ">"; break;
            // The comma inside the quotes belongs to the name and must not split the entry.
            case 2: h += "\"" + name + ", " + name + "\" <" + addr + ">"; break;
            case 3: h += addr + " (" + name + ")"; break;
            case 4: h += "<" + addr + ">"; break;
            // Malformed: an unclosed bracket or comment (last entry only), a stray ">", no domain, "<>".
            case 5: h += k == n - 1 ? name + " <" + addr : addr; break;
            case 6: h += k == n - 1 ? addr + " (" + name : addr; break;
            case 7: h += addr + ">"; break;
            case 8: h += word(local) + "@, " + addr; break;
            default: h += "<>, " + addr; break;
            }
            // One time in six an entry is followed by a semicolon and another address, but never
            // after the last entry.
            if (k + 1 < n && pick(6) == 0) h += ";" + word(local) + "y@" + word(domain); // ";" between
        }
        corpus.push_back(h);
    }
    std::vector<std::string> want = python(R"(
from email.utils import getaddresses
def lax(fields):
    # The reference is the lax reading, which takes what it can of a malformed list; releases with
    # the strict parser (Debian 12's 3.11 has it) give up on the whole field by default.
    try:
        return getaddresses(fields, strict=False)
    except TypeError:
        return getaddresses(fields)
def one(b):
    # Only what has both a local part and a domain counts as an address.
    return ' '.join(a for n, a in lax([b.decode('latin-1')]) if '@' in a.strip('@'))
)", corpus);
    ASSERT_EQ(corpus.size(), want.size());
    for (size_t i = 0; i < corpus.size(); i++) {
        std::string text = corpus[i], got;
        for (char* a : rfc822_all_addresses(text)) got += (got.empty() ? "" : " ") + std::string(a);
        EXPECT_EQ(want[i], got) << corpus[i];
    }
}

// Decodes 500 random lines of quoted-printable text and expects the same bytes as Python's quopri
// module.
TEST_F(PythonHeaders, QuotedPrintableAgainstQuopri) {
    std::mt19937 rng(2045);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    std::vector<std::string> corpus;
    for (int i = 0; i < 500; i++) {
        std::string line;
        // Up to 75 pieces, each an escape or a single character; none at all gives an empty line.
        for (int k = pick(76); k > 0; k--) {
            if (pick(4) == 0) {
                char esc[4];
                // An equals sign, two hex digits and the closing zero fill the four bytes exactly.
                // Both upper-case and lower-case digits are tried.
                snprintf(esc, sizeof esc, pick(2) ? "=%02X" : "=%02x", pick(256));
                line += esc;
            } else {
                char c;
                // Draws again on '=', which would start an escape by accident; the range is 0x21
                // to 0x7E.
                do c = char(0x21 + pick(94)); while (c == '=');
                line += pick(8) ? c : ' ';
            }
        }
        if (!line.empty() && line.back() == ' ') line += 'e'; // no trailing blanks: quopri strips them
        // Added after the check for a trailing blank, so the character before the '=' is never a
        // space.
        if (pick(3) == 0) line += '=';                         // a soft line break
        corpus.push_back(line);
    }
    std::vector<std::string> want = python("import quopri\ndef one(b):\n    return quopri.decodestring(b).hex()\n", corpus);
    ASSERT_EQ(corpus.size(), want.size());
    for (size_t i = 0; i < corpus.size(); i++) {
        std::string text = corpus[i];
        qp_decode(text);
        EXPECT_EQ(want[i], hex(text)) << corpus[i];
    }
}

} // namespace
