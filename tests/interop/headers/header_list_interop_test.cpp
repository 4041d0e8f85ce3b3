// Peer: Python's email.parser with the compat32 policy. Headers generated with folds of tabs and
// blanks, no blank after the colon, FTN kludge lines, long fields and no closing empty line must give
// the same names and values, up to our join of folded lines by one white-space character.
#include "mail/mime/header_list.h"
#include "mail/mime/test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
        out += digits[c >> 4], out += digits[c & 15];
    return out;
}

struct Sample {
    std::string ours;   // as this system reads it (kludge marks included)
    std::string python; // the same without the kludge marks, which Python does not know
};

Sample generate(std::mt19937& rng) {
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    auto word = [&](size_t n) {
        std::string w;
        for (size_t i = 0; i < n; i++)
            w += char(pick(6) ? 'a' + pick(26) : 'A' + pick(26));
        return w;
    };
    const char* names[] = {"From", "To", "Cc", "Subject", "Reply-To", "MSGID", "X-Mailer", "Message-ID"};
    Sample s;
    const char* eol = pick(2) ? "\n" : "\r\n";
    unsigned fields = 1 + pick(8);
    for (unsigned f = 0; f < fields; f++) {
        std::string line;
        std::string name = pick(5) ? names[pick(8)] : "X-" + word(1 + pick(10));
        const char* after[] = {"", " ", "   ", "\t", " \t"};
        line = name + ":" + after[pick(5)];
        unsigned words = pick(5);
        for (unsigned w = 0; w < words; w++) {
            if (w) line += ' ';
            line += pick(12) ? word(1 + pick(12)) : word(600 + pick(2400));
        }
        if (pick(6) == 0) line += "  "; // white space before the fold
        line += eol;
        for (unsigned fold = pick(4); fold; fold--) {
            const char* runs[] = {" ", "\t", "  ", "\t ", " \t\t"};
            line += runs[pick(5)];
            line += pick(10) ? word(1 + pick(20)) : word(700 + pick(1500));
            line += eol;
        }
        s.python += line;
        s.ours += (pick(6) == 0 ? "\x01" : "") + line;
    }
    if (pick(5)) {
        std::string end = std::string(eol) + "body text" + eol;
        s.ours += end;
        s.python += end;
    } else { // no closing empty line: the last field ends the file
        while (!s.ours.empty() && (s.ours.back() == '\n' || s.ours.back() == '\r'))
            s.ours.pop_back();
        while (!s.python.empty() && (s.python.back() == '\n' || s.python.back() == '\r'))
            s.python.pop_back();
    }
    return s;
}

TEST(HeaderListAgainstPython, SameNamesAndValues) {
    REQUIRE_PROGRAM("python3");
    std::mt19937 rng(822);
    std::vector<Sample> corpus;
    for (int i = 0; i < 300; i++)
        corpus.push_back(generate(rng));
    TempHome dir(false);
    std::string in;
    for (const Sample& s : corpus)
        in += hex(s.python) + "\n";
    write_bytes(dir / "corpus", in);
    write_bytes(dir / "run.py", R"(import re, sys
from email import policy
from email.parser import BytesParser
fold = re.compile(r'\r?\n[ \t]*([ \t])')
for line in open(sys.argv[1]):
    msg = BytesParser(policy=policy.compat32).parsebytes(bytes.fromhex(line.strip()), headersonly=True)
    out = []
    for name, value in msg.items():
        # Our join: a folded line's run of white space becomes its last character.
        value = fold.sub(lambda m: m.group(1), str(value)).lstrip(' \t')
        out.append((name + ':').encode().hex() + '=' + value.encode().hex())
    print(','.join(out))
)");
    std::istringstream want(run_capture("python3 " + dir / "run.py " + dir / "corpus"));
    size_t compared = 0, total_fields = 0;
    for (const Sample& s : corpus) {
        std::string expected;
        ASSERT_TRUE(std::getline(want, expected)) << "Python gave fewer lines";
        write_bytes(dir / "h", s.ours);
        BufferedFile* f = file_open((dir / "h").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        HeaderList list = read_header_list(f);
        file_close(f);
        std::vector<std::string> fields;
        for (const HeaderField* h = list.first; h; h = h->next)
            fields.insert(fields.begin(), hex(h->name) + "=" + hex(h->value));
        std::string got;
        for (size_t i = 0; i < fields.size(); i++)
            got += (i ? "," : "") + fields[i];
        EXPECT_EQ(got, expected) << s.ours;
        total_fields += fields.size();
        compared++;
    }
    EXPECT_EQ(compared, corpus.size());
    EXPECT_GT(total_fields, 2 * corpus.size()); // the corpus is not empty on either side
}

} // namespace
