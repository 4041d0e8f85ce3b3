/*
 * Checks the header reader and the rule matcher on real files: a header text is written into a
 * temporary home, opened and handed to read_header_list. The fields come back newest first, so
 * fields_of turns them round and copies them into plain values that can be compared and printed.
 * The reader tests cover folding, field kinds, both size caps, memory use and random damage, and
 * several also look at what the file still holds after the header. The matcher test gets its lists
 * the same way and runs a table of rule chains through match_rules.
 */
#include "mail/mime/header_list.h"
#include "mail/mime/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Holds its own strings, so it compares by content and outlives the list it was copied from.
struct Field {
    std::string name, value;
    uint8_t kind;
    bool operator==(const Field& o) const { return name == o.name && value == o.value && kind == o.kind; }
};

// GoogleTest finds this operator through the argument's namespace and prints failed comparisons
// with it.
std::ostream& operator<<(std::ostream& os, const Field& f) {
    return os << "{" << f.name << "|" << f.value << "|" << int(f.kind) << "}";
}

// The fields in header order (the list is newest first).
std::vector<Field> fields_of(const HeaderList& list) {
    std::vector<Field> out;
    for (const HeaderField* f = list.first; f; f = f->next)
        out.insert(out.begin(), Field{f->name, f->value, f->kind});
    return out;
}

// Reads a header from a file holding text; rest gets what the file holds after the header.
struct ReadResult {
    std::vector<Field> fields;
    bool cut;
    std::string rest;
};

ReadResult read_text(const std::string& text) {
    TempHome home(false);
    write_bytes(home / "h", text);
    BufferedFile* f = file_open((home / "h").c_str(), "rb");
    EXPECT_NE(f, nullptr);
    HeaderList list = read_header_list(f);
    // The fields are copied out here because list frees its nodes when the function returns. The
    // header must be read before the loop below, since rest is whatever follows the position the
    // reader left.
    ReadResult r{fields_of(list), list.cut, ""};
    int c;
    while ((c = file_getc(f)) >= 0)
        r.rest += char(c);
    file_close(f);
    return r;
}

TEST(ReadHeaderList, FieldsAsTheyAreJoined) {
    // With its name the line has 1508 characters, while one read gives at most 511, so it arrives
    // in three pieces. The first two have no line end, which keeps previous_complete false and
    // stops the next piece from starting a new field.
    const std::string long_value(1500, 'x');
    // The folded case shows the joining rule: a continuation line keeps only the last of its
    // leading blanks, so "\tb" adds a tab and b, "  c" adds one blank and c, and the value is
    // "a\tb c". A line of blanks alone is a continuation too and does not end the header: it
    // shrinks to one blank and leaves "a ".
    struct Case {
        const char* name;
        std::string text;
        std::vector<Field> want;
        std::string rest = "";
    } cases[] = {
        {.name = "no blank after the colon",
         .text = "Subject:hello\n\nbody",
         .want = {{"Subject:", "hello", HEADER_SUBJECT}},
         .rest = "body"},
        {.name = "three blanks after the colon",
         .text = "Subject:   hello\r\n\r\nbody",
         .want = {{"Subject:", "hello", HEADER_SUBJECT}},
         .rest = "body"},
        {.name = "folded over three lines: a tab, then two blanks",
         .text = "To: a\r\n\tb\r\n  c\r\nFrom: x\r\n\r\n",
         .want = {{"To:", "a\tb c", HEADER_TO_CC}, {"From:", "x", HEADER_FROM}}},
        {.name = "first line empty", .text = "\r\nSubject: no\r\n", .want = {}, .rest = "Subject: no\r\n"},
        {.name = "no empty line at the end keeps the last field",
         .text = "From: a@b\nSubject: last",
         .want = {{"From:", "a@b", HEADER_FROM}, {"Subject:", "last", HEADER_SUBJECT}}},
        {.name = "kludge mark",
         .text = "\x01MSGID: 2:5020/1 1234abcd\r\n\x01PID: x\r\n\r\n",
         .want = {{"MSGID:", "2:5020/1 1234abcd", HEADER_OTHER}, {"PID:", "x", HEADER_OTHER}}},
        {.name = "kinds without regard to case",
         .text = "TO: a\ncc: b\nFROM: c\nsubject: d\nReply-To: e\nX-Cc: f\n\n",
         .want = {{"TO:", "a", HEADER_TO_CC},
                  {"cc:", "b", HEADER_TO_CC},
                  {"FROM:", "c", HEADER_FROM},
                  {"subject:", "d", HEADER_SUBJECT},
                  {"Reply-To:", "e", HEADER_OTHER},
                  {"X-Cc:", "f", HEADER_OTHER}}},
        {.name = "a word without a colon, and one alone",
         .text = "Word value here\nLonely\n\n",
         .want = {{"Word", "value here", HEADER_OTHER}, {"Lonely", "", HEADER_OTHER}}},
        {.name = "empty value", .text = "Subject:\n\n", .want = {{"Subject:", "", HEADER_SUBJECT}}},
        {.name = "a line longer than one read is one line",
         .text = "X-Long: " + long_value + "\nX-Next: y\n\n",
         .want = {{"X-Long:", long_value, HEADER_OTHER}, {"X-Next:", "y", HEADER_OTHER}}},
        {.name = "white space only after a fold",
         .text = "X-A: a\n \t \nX-B: b\n\n",
         .want = {{"X-A:", "a ", HEADER_OTHER}, {"X-B:", "b", HEADER_OTHER}}},
        {.name = "empty file", .text = "", .want = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = read_text(c.text);
        EXPECT_EQ(r.fields, c.want);
        EXPECT_EQ(r.rest, c.rest);
        EXPECT_FALSE(r.cut);
    }
}

TEST(ReadHeaderList, LowercaseAndFree) {
    TempHome home(false);
    // Only A to Z are lowered, byte by byte, so the bytes of Ä must come through unchanged.
    write_bytes(home / "h", "Subject: MiXeD Ä\nX-Y: ABC\n\n");
    BufferedFile* f = file_open((home / "h").c_str(), "rb");
    HeaderList list = read_header_list(f);
    file_close(f);
    lowercase_header_list(list);
    std::vector<Field> want = {{"subject:", "mixed Ä", HEADER_SUBJECT}, {"x-y:", "abc", HEADER_OTHER}};
    EXPECT_EQ(fields_of(list), want);
    // The move empties the source, so just one of the two destructors has nodes to free. In the
    // same way the explicit free below leaves a null first pointer, and the destructor after it
    // finds nothing.
    HeaderList moved = std::move(list);
    EXPECT_EQ(list.first, nullptr);
    free_header_list(moved);
    EXPECT_EQ(moved.first, nullptr);
}

// A field keeps at most HEADER_FIELD_MAX bytes; the fields after it are still read, and the file
// stands after the header.
TEST(ReadHeaderList, OversizedFieldIsCutAndTheRestRead) {
    // 2000 pieces of 60 letters, each followed by a fold, make about 122,000 bytes, well past the
    // 65,536 kept of one field.
    std::string text = "X-Big: ";
    for (int i = 0; i < 2000; i++)
        text += std::string(60, 'a' + i % 26) + "\n\t";
    text += "end\nSubject: after\n\nbody";
    ReadResult r = read_text(text);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].name, "X-Big:");
    // The cap counts the gathered text, including the blank after the colon that make_field then
    // drops: 6 bytes of name, 1 blank and 65,529 bytes of value make 65,536.
    EXPECT_EQ(r.fields[0].name.size() + r.fields[0].value.size() + 1, HEADER_FIELD_MAX);
    EXPECT_EQ(r.fields[1], (Field{"Subject:", "after", HEADER_SUBJECT}));
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.rest, "body");
}

TEST(ReadHeaderList, WholeHeaderIsCapped) {
    std::string text;
    // 40 fields of about 40,000 bytes make 1.6 million, past the cap of 1,048,576. The first 26
    // fit whole with 1,040,172 bytes, the next keeps the 8,404 that are left, and the others are
    // read and dropped.
    for (int i = 0; i < 40; i++)
        text += "X-F" + std::to_string(i) + ": " + std::string(40000, 'v') + "\n";
    text += "\nbody";
    ReadResult r = read_text(text);
    size_t kept = 0;
    for (const Field& f : r.fields)
        kept += f.name.size() + 1 + f.value.size();
    EXPECT_TRUE(r.cut);
    EXPECT_LE(kept, HEADER_TOTAL_MAX + r.fields.size());
    // The margin is wider than one field, so the check does not depend on whether the field that
    // crosses the cap is kept in part or dropped whole.
    EXPECT_GT(kept, HEADER_TOTAL_MAX - 50000);
    EXPECT_EQ(r.fields.front().name, "X-F0:");
    EXPECT_EQ(r.rest, "body");
}

// Peak resident memory in kB, from the VmHWM line that Linux keeps for the process; atol starts
// behind the six characters of the label and stops at the unit. Where the line is missing the
// result is -1, which the caller's ASSERT_GT turns into a failure.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// A 10 MB folded field is read in a buffer that stops growing at the field's cap.
TEST(ReadHeaderList, TenMegabyteFieldInBoundedMemory) {
    TempHome home(false);
    {
        std::ofstream out(home / "h", std::ios::binary);
        out << "X-Huge: start\n";
        // Each fold takes 100 bytes in the file, so 100,000 of them make the 10 MB.
        std::string fold = "\t" + std::string(98, 'z') + "\n";
        for (int i = 0; i < 100000; i++)
            out << fold;
        out << "Subject: still here\n\nbody";
    }
    { std::ofstream("/proc/self/clear_refs") << "5"; } // the peak starts again from here
    // Taken after the reset: a higher peak left by an earlier test would otherwise hide the growth
    // measured here.
    long before = peak_rss_kb();
    BufferedFile* f = file_open((home / "h").c_str(), "rb");
    HeaderList list = read_header_list(f);
    file_close(f);
    long after = peak_rss_kb();
    ASSERT_GT(before, 0);
    // The limit of 8 MB lies below the 9.9 MB of the joined field, so a reader that gathered the
    // whole field before cutting it would fail.
    EXPECT_LT(after - before, 8 * 1024) << "peak grew by " << (after - before) << " KB";
    std::vector<Field> fields = fields_of(list);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name.size() + fields[0].value.size() + 1, HEADER_FIELD_MAX);
    EXPECT_EQ(fields[1].value, "still here");
    EXPECT_TRUE(list.cut);
}

// Damaged headers: random lines of the bytes that matter to the reader. Nothing may read or write
// out of bounds (the sanitizers watch), and every node must be whole.
TEST(ReadHeaderList, BoundedFuzzRun) {
    std::mt19937 rng(26);
    // Colon, tab, newline and the kludge mark appear twice and so come up twice as often as the
    // others. The NUL inside counts as well, since sizeof less one drops just the closing one. The
    // runs of up to 1199 L below outgrow a single 511-byte read.
    const char alphabet[] = "ab:: \t\t\r\n\n\x01\x01\0xyZ-";
    TempHome home(false);
    for (int round = 0; round < 400; round++) {
        std::string text;
        size_t n = rng() % 3000;
        for (size_t i = 0; i < n; i++) {
            if (rng() % 50 == 0)
                text += std::string(rng() % 1200, 'L');
            else
                text += alphabet[rng() % (sizeof alphabet - 1)];
        }
        write_bytes(home / "h", text);
        BufferedFile* f = file_open((home / "h").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        HeaderList list = read_header_list(f);
        file_close(f);
        size_t count = 0;
        for (const HeaderField* h = list.first; h; h = h->next, count++) {
            ASSERT_NE(h->name, nullptr);
            // make_field puts both texts into one block, the value right behind the name's NUL.
            // free_header_list relies on this and frees only name.
            EXPECT_EQ(h->value, h->name + strlen(h->name) + 1);
            EXPECT_EQ(h->kind, header_field_kind(h->name));
            EXPECT_LE(strlen(h->value), text.size());
        }
        EXPECT_LE(count, text.size() + 1);
        // Lower-casing walks every name and value to its NUL, so a missing terminator would show
        // up here as a read out of bounds.
        lowercase_header_list(list);
    }
}

// ---- match_rules ----

HeaderList header(const std::string& text) {
    // The list owns copies of its text and stays valid after the file is closed.
    TempHome home(false);
    write_bytes(home / "h", text);
    BufferedFile* f = file_open((home / "h").c_str(), "rb");
    HeaderList list = read_header_list(f);
    file_close(f);
    return list;
}

// The flag byte of a rule: the field in bits 0 and 1, negation in bit 2, the comparison in bits 3
// and 4, the chaining in bits 5 and 6. FROM | SUB | OR is 0 + 8 + 32 = 40. FROM, WILD and AND are
// zero, so a rule that names no chaining is joined to the next by AND. TO also covers Cc, as both
// share one kind.
enum : uint8_t {
    FROM = 0,
    TO = 1,
    SUBJ = 2,
    NAMED = 3,
    NEG = 0x04,
    WILD = 0 << 3,
    SUB = 1 << 3,
    ALWAYS = 2 << 3,
    NEVER = 3 << 3,
    AND = 0 << 5,
    OR = 1 << 5,
    DONE = 2 << 5,
};

// For a NAMED rule a is the header name, colon included, and b the pattern; for the other fields a
// is the pattern and b stays null.
MatchRule rule(uint8_t flags, const char* a, const char* b = nullptr) {
    return make_match_rule(flags, a, b);
}

TEST(MatchRules, TruthTable) {
    HeaderList h = header("From: Ivan Petrov <ivan@example.org>\nTo: list@example.org\n"
                          "Subject: Weekly Report\nX-Mailer: Tool 1.0\n\n");
    HeaderList bare = header("From: a@b\n\n"); // no subject, no To
    MatchRule from_hit = rule(FROM | SUB, "ivan@");
    MatchRule from_miss = rule(FROM | SUB, "olga@");
    MatchRule to_hit = rule(TO | WILD, "*@EXAMPLE.org");
    MatchRule c_hit = rule(NAMED | SUB, "x-mailer:", "Tool");
    MatchRule c_miss = rule(NAMED | SUB, "x-mailer:", "tool"); // substring keeps case
    // Two chains show how evaluation ends early. In "A|B (done), C" A fails, its OR moves on to B,
    // B holds, and its DONE returns 1 before C is looked at. In "A (done), C: A fails" the group
    // has no alternative left, so the result is 0 although C would hold. Negation applies to the
    // outcome over all fields, which is why a negated rule holds when its field is absent.
    struct Case {
        const char* name;
        std::vector<MatchRule> rules;
        const HeaderList* list;
        int subject_flag = 0;
        int want;
    } cases[] = {
        {.name = "empty list holds", .rules = {}, .list = &h, .want = 1},
        {.name = "substring hit", .rules = {from_hit}, .list = &h, .want = 1},
        {.name = "substring miss", .rules = {from_miss}, .list = &h, .want = 0},
        {.name = "substring keeps case", .rules = {c_miss}, .list = &h, .want = 0},
        {.name = "wildcard ignores case, whole value", .rules = {to_hit}, .list = &h, .want = 1},
        {.name = "wildcard must cover the whole value",
         .rules = {rule(TO | WILD, "list@")},
         .list = &h,
         .want = 0},
        {.name = "named field, name without regard to case",
         .rules = {rule(NAMED | SUB, "X-MAILER:", "Tool")},
         .list = &h,
         .want = 1},
        {.name = "named field absent", .rules = {rule(NAMED | ALWAYS, "x-none:", "")}, .list = &h, .want = 0},
        {.name = "always: a present field hits", .rules = {rule(SUBJ | ALWAYS, "")}, .list = &h, .want = 1},
        {.name = "always: no field, no hit", .rules = {rule(SUBJ | ALWAYS, "")}, .list = &bare, .want = 0},
        {.name = "never", .rules = {rule(FROM | NEVER, "")}, .list = &h, .want = 0},
        {.name = "never negated", .rules = {rule(FROM | NEVER | NEG, "")}, .list = &h, .want = 1},
        {.name = "negated rule on an absent field holds",
         .rules = {rule(TO | SUB | NEG, "x")},
         .list = &bare,
         .want = 1},
        {.name = "negated hit fails", .rules = {rule(FROM | SUB | NEG, "ivan")}, .list = &h, .want = 0},
        {.name = "subject flag: a miss on a present subject hits",
         .rules = {rule(SUBJ | SUB, "nothing like it")},
         .list = &h,
         .subject_flag = 1,
         .want = 1},
        {.name = "subject flag without a subject",
         .rules = {rule(SUBJ | SUB, "x")},
         .list = &bare,
         .subject_flag = 1,
         .want = 0},
        {.name = "subject flag does not touch other fields",
         .rules = {from_miss},
         .list = &h,
         .subject_flag = 1,
         .want = 0},
        // A (or), B (and), C: (A or B) and C.
        {.name = "A|B & C: A holds, C holds",
         .rules = {rule(FROM | SUB | OR, "ivan"), rule(TO | SUB, "zzz"), c_hit},
         .list = &h,
         .want = 1},
        {.name = "A|B & C: B holds, C holds",
         .rules = {rule(FROM | SUB | OR, "zzz"), rule(TO | SUB, "list"), c_hit},
         .list = &h,
         .want = 1},
        {.name = "A|B & C: neither",
         .rules = {rule(FROM | SUB | OR, "zzz"), rule(TO | SUB, "zzz"), c_hit},
         .list = &h,
         .want = 0},
        {.name = "A|B & C: C fails",
         .rules = {rule(FROM | SUB | OR, "ivan"), rule(TO | SUB, "zzz"), c_miss},
         .list = &h,
         .want = 0},
        {.name = "A (done), C: A holds, C fails",
         .rules = {rule(FROM | SUB | DONE, "ivan"), c_miss},
         .list = &h,
         .want = 1},
        {.name = "A (done), C: A fails",
         .rules = {rule(FROM | SUB | DONE, "zzz"), c_hit},
         .list = &h,
         .want = 0},
        {.name = "A|B (done), C: B holds ends it",
         .rules = {rule(FROM | SUB | OR, "zzz"), rule(TO | SUB | DONE, "list"), c_miss},
         .list = &h,
         .want = 1},
        {.name = "A & B: both", .rules = {from_hit, to_hit}, .list = &h, .want = 1},
        {.name = "A & B: second fails", .rules = {from_hit, from_miss}, .list = &h, .want = 0},
        {.name = "last rule says or, and fails",
         .rules = {rule(FROM | SUB | OR, "zzz")},
         .list = &h,
         .want = 0},
        {.name = "last rule says or, and holds",
         .rules = {rule(FROM | SUB | OR, "ivan")},
         .list = &h,
         .want = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty rule list data() may be null; with a count of 0 match_rules never reads it
        // and returns 1.
        EXPECT_EQ(match_rules(c.rules.size(), c.rules.data(), c.list->first, c.subject_flag), c.want);
    }
}

} // namespace
