// Bounded fuzzing of everything that reads what strangers send: mutated inputs must neither crash nor
// read or write outside their buffers (the sanitizer build catches that), and outputs stay in bounds.
#include "mail/mime/codec_test_util.h"
#include "mail/mime/rfc822.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test seeds its own Mutator with a fixed number, so a failing input comes up again on the
// next run. mutate takes its text by value and stacks one to four edits on it, which leaves the
// caller's seed text whole for later rounds.
struct Mutator {
    std::mt19937 rng;
    explicit Mutator(unsigned seed) : rng(seed) {}
    // The result runs from 0 to n - 1. n must be above zero, since a remainder by zero is
    // undefined; mutate therefore tests for an empty string before it picks a position.
    int pick(int n) { return int(rng() % unsigned(n)); }
    std::string mutate(std::string s) {
        // The list holds a NUL of its own, so its length is taken with sizeof, less one for the
        // closing NUL; strlen would miss the characters behind the inner one.
        static const char interesting[] = "=?:;\"()<>@\\-+`' \t\r\n\0_ABab09";
        for (int k = 1 + pick(4); k > 0; k--) {
            size_t at = s.empty() ? 0 : size_t(pick(int(s.size())));
            switch (pick(6)) {
            case 0: if (!s.empty()) s[at] = char(rng()); break;
            case 1: s.insert(at, 1, interesting[pick(sizeof interesting - 1)]); break;
            case 2: if (!s.empty()) s.erase(at, size_t(pick(8))); break;
            case 3: s.resize(at); break;
            case 4: s.insert(at, std::string(size_t(pick(1500)), interesting[pick(sizeof interesting - 1)])); break;
            default: if (!s.empty()) s.insert(at, s.substr(size_t(pick(int(s.size()))), size_t(pick(64)))); break;
            }
        }
        return s;
    }
};

// A heap copy of exactly the text and its NUL, so reads past it are caught.
std::unique_ptr<char[]> exact(const std::string& s) {
    // A std::string may own more memory than its text needs, and a read past the end could land
    // there unnoticed. The copy goes by length, so NULs inside the text survive.
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

TEST(Fuzz, PartDecoders) {
    Mutator m(1);
    std::string data = random_bytes(m.rng, 400);
    std::vector<std::pair<int, std::string>> seeds = {
        {CODEC_BASE64, encode_body(data, CODEC_BASE64)},
        {CODEC_UU, encode_body(data, CODEC_UU) + "`\nend\n"},
        {CODEC_XX, encode_body(data, CODEC_XX) + "+\nend\n"},
        {CODEC_RADIX86, encode_body(data, CODEC_RADIX86)},
        {CODEC_RADIX85, encode_body(data, CODEC_RADIX85)},
    };
    std::string custom(xx_alphabet);
    std::reverse(custom.begin(), custom.end());
    for (int i = 0; i < 1500; i++) {
        auto& [code, body] = seeds[size_t(i) % seeds.size()];
        std::string input = m.mutate(body);
        // The first code is the one the body was encoded with; the others hand the same text to
        // decoding that need not match it.
        int codes[] = {code, CODEC_OPEN, CODEC_UU | CODEC_BLANK_ENDS};
        int use = codes[m.pick(3)];
        Decoded d = decode_body(input, use, m.pick(4) ? "" : "ALLFIX_", m.pick(2) ? custom.c_str() : nullptr);
        ASSERT_TRUE(d.result == 0 || d.result == 1);
        ASSERT_LE(d.data.size(), input.size()) << "code " << use;
    }
}

TEST(Fuzz, Base64Decode) {
    Mutator m(2);
    for (int i = 0; i < 20000; i++) {
        // The padding stands in the middle: QUJDRA== is ABCD, another full group follows, and the
        // short tail has a character outside the standard alphabet.
        std::string in = m.mutate("QUJDRA==QUJD-x");
        auto text = exact(in);
        // Four characters give three bytes; the extra byte covers rounding and keeps the buffer
        // non-empty for empty input. The unmutated 14 characters get 14 * 3 / 4 + 1 = 11 bytes.
        std::vector<uint8_t> out(in.size() * 3 / 4 + 1);
        const char* cursor = text.get();
        uint8_t* o = out.data();
        base64_decode(&cursor, &o);
        ASSERT_LE(cursor, text.get() + in.size());
        ASSERT_LE(o, out.data() + out.size());
    }
}

TEST(Fuzz, HeaderRoutines) {
    Mutator m(3);
    config_set_home(CORVANE_BINARY_DIR "/bin");
    CharsetTranslation scratch, target;
    load_charset(CHARSET_BY_INDEX_TABLES, 0, nullptr, &target);
    const char* seeds[] = {
        "=?koi8-r?q?=C1=C2?= =?iso-8859-1?b?QUJD?= x =?utf-8?q?a_b?=",
        "Content-Type: Multipart/Mixed (c \\) x); Boundary=\"a;b(\"; charset = \"x\"",
        "\"Jo\" <jo@a.b>, x@y (z@w), <@route:u@h>, ,, a@",
        "caf=E9=\r line =A",
    };
    for (int i = 0; i < 20000; i++) {
        std::string in = m.mutate(seeds[i % 4]);
        // Each routine that may edit its text gets a fresh copy, so the routines do not feed each
        // other and the bounds all refer to the same input.
        std::string a = in;
        rfc2047_decode(a, &scratch, &target);
        ASSERT_LE(a.size(), in.size());
        std::string b = in;
        mime_normalise_header(b);
        ASSERT_LE(b.size(), in.size());
        auto text = exact(in);
        const char* v = mime_find_param(text.get(), "charset");
        if (v) {
            ASSERT_GE(v, text.get());
            ASSERT_LE(v, text.get() + in.size());
            ASSERT_LE(mime_read_value(v, 40).size(), 40u);
        }
        std::string c = in;
        std::vector<char*> found = rfc822_all_addresses(c);
        ASSERT_LE(found.size(), size_t(RFC822_MAX_ADDRESSES));
        for (char* p : found) ASSERT_NE(nullptr, strchr(p, '@'));
        std::string d = in;
        rfc822_first_address(d);
        ASSERT_LE(d.size(), in.size());
        std::string q = in;
        ASSERT_LE(qp_decode(q), in.size());
        qp_first_escape_valid(text.get());
        std::string e = in, out;
        rfc2047_encode_header(e, out, &scratch, &target, m.pick(2));
        // A CR or LF in the output would end the header line and let the rest of the value pass as
        // a header of its own. The mutator can put both into the input.
        for (char ch : out) ASSERT_FALSE(ch == '\r' || ch == '\n') << out;
    }
    // The regression: an escape cut by the end of the text.
    std::string cut = "end=A";
    // The = has only one hex digit behind it where it needs two, so of the five characters just
    // "end" remains.
    EXPECT_EQ(3u, qp_decode(cut));
}

TEST(Fuzz, LoadCharsetOnMutatedFiles) {
    std::string good = read_bytes(CORVANE_BINARY_DIR "/bin/codepage.dat");
    ASSERT_GT(good.size(), 1000u);
    Mutator m(4);
    TempHome home;
    for (int i = 0; i < 300; i++) {
        std::string file = good;
        // One to six bytes are damaged, about half of them among the first 700. The generator
        // writes 14 four-byte offsets, so the first block starts at byte 56, well inside that
        // range.
        for (int k = 1 + m.pick(6); k > 0; k--) {
            // Aim at the offset table and the first block's head, where damage steers the reader.
            size_t at = size_t(m.pick(m.pick(2) ? 700 : int(file.size())));
            if (at < file.size()) file[at] = char(m.rng());
        }
        if (m.pick(4) == 0) file.resize(size_t(m.pick(int(file.size()))));
        write_bytes(home / "codepage.dat", file);
        CharsetTranslation a, b;
        // The generator writes 13 sets, so indexes 13 to 15 ask for sets beyond the last one.
        for (int index = 0; index < 16; index++) {
            if (load_charset(CHARSET_BY_INDEX_MAP, index, nullptr, &a)) {
                ASSERT_EQ(256u, a.map.size());
            }
            if (load_charset(CHARSET_BY_INDEX_TABLES, index, nullptr, &b)) {
                ASSERT_EQ(256u * b.table_count, b.tables.size());
            }
            std::string text(256, '\0');
            for (int c = 0; c < 256; c++) text[size_t(c)] = char(c);
            translate_charset(text.data(), text.size(), &a, &b);
        }
        load_charset(CHARSET_BY_MIME_NAME_MAP, 0, "koi8-r", &a);
        load_charset(CHARSET_BY_FTN_NAME_MAP, 0, "CP866", &a);
    }
}

} // namespace
