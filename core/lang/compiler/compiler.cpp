// Source parser, format checker and LZW encoder of the language-file compiler.
#include "core/lang/compiler/compiler.h"
#include "core/lang/lang.h"
#include "core/lang/lang_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace {

// The read position in one source text. It holds a reference, so the content must outlive it. peek
// gives 0 at the end, which matches no token or digit test, so the scanning loops need no bounds
// check of their own. Whoever steps over a line end must also raise line.
struct Cursor {
    const std::string& s;
    size_t pos;
    int line;
    bool at_end() const { return pos >= s.size(); }
    char peek() const { return pos < s.size() ? s[pos] : 0; }
};

// Joins argument classes with single spaces, the form in which lang_check_catalogue compares them
// as whole strings.
void add_class(std::string* signature, const char* cls) {
    if (!signature->empty()) signature->push_back(' ');
    signature->append(cls);
}

std::string where(const std::string& path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

// Gives -1 for anything but a hex digit, including the 0 that peek returns at the end. The
// unsigned char cast is needed because tolower is undefined for other negative values.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads a quoted text at the cursor (on the opening quote) with C escapes into out.
bool read_quoted(Cursor& c, std::string* out, std::string* why) {
    c.pos++;
    for (;;) {
        // The line end is left unread, so c.line still names the line of the open quote in the
        // error.
        if (c.at_end() || c.peek() == '\n') {
            *why = "text not closed on its line";
            return false;
        }
        char ch = c.s[c.pos++];
        if (ch == '"') return true;
        if (ch != '\\') {
            out->push_back(ch);
            continue;
        }
        if (c.at_end()) {
            *why = "escape at end of file";
            return false;
        }
        char e = c.s[c.pos++];
        // Stays -1 for an unknown or malformed escape, which is refused after the switch.
        int value = -1;
        switch (e) {
        case 'n':
            value = '\n';
            break;
        case 'r':
            value = '\r';
            break;
        case 't':
            value = '\t';
            break;
        case 'a':
            value = '\a';
            break;
        case 'b':
            value = '\b';
            break;
        case 'f':
            value = '\f';
            break;
        case 'v':
            value = '\v';
            break;
        case '\\':
            value = '\\';
            break;
        case '"':
            value = '"';
            break;
        case '\'':
            value = '\'';
            break;
        case '?':
            value = '?';
            break;
        case 'x': {
            value = 0;
            int digits = 0;
            // Takes two digits at most, unlike C, where a hex escape runs on: \x41B is "A"
            // followed by "B".
            while (digits < 2 && hex_value(c.peek()) >= 0)
                value = value * 16 + hex_value(c.s[c.pos++]), digits++;
            if (digits == 0) value = -1;
            break;
        }
        default:
            // One to three octal digits: \101 goes 1, 8, 65 and gives "A". \400 would be 256,
            // which does not fit a byte, and is refused.
            if (e >= '0' && e <= '7') {
                value = e - '0';
                for (int digits = 1; digits < 3 && c.peek() >= '0' && c.peek() <= '7'; digits++)
                    value = value * 8 + (c.s[c.pos++] - '0');
                if (value > 255) value = -1;
            }
        }
        if (value < 0) {
            *why = std::string("bad escape \\") + e;
            return false;
        }
        // NUL ends each text in the section bytes, so one inside a text would split it and shift
        // the number of every later message.
        if (value == 0) {
            *why = "a text cannot hold a NUL byte";
            return false;
        }
        out->push_back((char)value);
    }
}

} // namespace

// Reads the file in one pass, one token a turn, with section and entry as the only state between
// tokens. The catalogue is filled as it goes, so after a failure it holds the entries read so far.
int lang_parse_source(const std::string& path, const std::string& content, LangCatalogue* catalogue,
                      std::string* error) {
    Cursor c{content, 0, 1};
    int section = -1;
    // Points into the section's vector, which resize may move. That is harmless because the number
    // branch, the one place that resizes, sets entry again before it is used.
    LangEntry* entry = nullptr;
    std::string why;
    auto bad = [&](const std::string& text) {
        *error = where(path, c.line) + text;
        return 0;
    };
    while (!c.at_end()) {
        char ch = c.peek();
        // Must come before the isspace test, which also accepts a line end and would lose the line
        // count.
        if (ch == '\n') {
            c.line++;
            c.pos++;
        } else if (isspace((unsigned char)ch)) {
            c.pos++;
        } else if (ch == '#') {
            while (!c.at_end() && c.peek() != '\n')
                c.pos++;
        } else if (content.compare(c.pos, 7, "section") == 0) {
            c.pos += 7;
            while (c.peek() == ' ' || c.peek() == '\t')
                c.pos++;
            size_t digits = c.pos;
            while (isdigit((unsigned char)c.peek()))
                c.pos++;
            if (digits == c.pos || section >= 0) return bad("expected one \"section N\" line");
            section = atoi(content.c_str() + digits);
            if (section < 0 || section >= 12) return bad("section must be 0 to 11");
            if (!catalogue->files[section].empty())
                return bad("section " + std::to_string(section) + " already given in " +
                           catalogue->files[section]);
            // The stored path marks the section as taken and later names the file in the checker's
            // messages.
            catalogue->files[section] = path;
        } else if (isdigit((unsigned char)ch)) {
            if (section < 0) return bad("\"section N\" must come first");
            size_t digits = c.pos;
            while (isdigit((unsigned char)c.peek()))
                c.pos++;
            // Six digits keep n at 999999 or less, which also bounds the resize below.
            if (c.pos - digits > 6) return bad("message number too large");
            size_t n = (size_t)atol(content.c_str() + digits);
            std::vector<LangEntry>& list = catalogue->sections[section];
            // Numbers may come in any order. Starting with message 3 makes four entries, of which
            // 0 to 2 stay absent until they are given.
            if (n >= list.size()) list.resize(n + 1);
            if (list[n].present)
                return bad("message " + std::to_string(n) + " already given at line " +
                           std::to_string(list[n].line));
            entry = &list[n];
            entry->present = true;
            entry->line = c.line;
            while (c.peek() == ' ' || c.peek() == '\t')
                c.pos++;
            // The quote is only checked here; the next turn of the loop reads the text.
            if (c.peek() != '"') return bad("expected a quoted text after the number");
        } else if (ch == '"') {
            if (!entry) return bad("text without a message number");
            // read_quoted appends, so several quoted texts after one number join into one message,
            // across lines too.
            if (!read_quoted(c, &entry->text, &why)) return bad(why);
        } else if (ch == '@') {
            if (!entry) return bad("\"@\" without a message");
            c.pos++;
            size_t end = c.pos;
            while (end < content.size() && content[end] != '\n' && content[end] != '#')
                end++;
            std::string arg_list = content.substr(c.pos, end - c.pos);
            c.pos = end;
            size_t a = arg_list.find_first_not_of(" \t"), b = arg_list.find_last_not_of(" \t");
            arg_list = a == std::string::npos ? "" : arg_list.substr(a, b - a + 1);
            if (arg_list == "raw") {
                entry->raw = true;
                continue;
            }
            // Each word is a conversion as written in the text, without its "%" ("c", "i", "lu", "s").
            std::string word;
            // Runs one step past the end so that the last word is closed like one followed by a
            // space.
            for (size_t i = 0; i <= arg_list.size(); i++) {
                if (i < arg_list.size() && arg_list[i] != ' ' && arg_list[i] != '\t') {
                    word.push_back(arg_list[i]);
                    continue;
                }
                if (word.empty()) continue;
                // Words go through the same lang_format_signature as the texts, so "u" and "x"
                // count as the same class. A result with a space means the word takes more than
                // one argument, as "*d" does, and is refused: the source must write "* d".
                std::string cls;
                if (word == "*")
                    cls = "int";
                else if (!lang_format_signature("%" + word, &cls, &why) || cls.find(' ') != std::string::npos)
                    return bad("bad argument \"" + word + "\" after \"@\"");
                add_class(&entry->signature, cls.c_str());
                word.clear();
            }
            if (entry->signature.empty()) return bad("\"@\" needs argument words or \"raw\"");
        } else {
            return bad(std::string("unexpected character '") + ch + "'");
        }
    }
    if (section < 0) {
        *error = path + ": no \"section N\" line";
        return 0;
    }
    return 1;
}

// Derives the argument classes from each text and compares them, in order, with those stated after
// "@". "%s has %i files" gives "str int", so "@ s i" passes and "@ i s" does not. A text without
// "@" has an empty signature and must take no arguments.
int lang_check_catalogue(const LangCatalogue& catalogue, std::string* error) {
    for (int s = 0; s < 12; s++) {
        const std::vector<LangEntry>& list = catalogue.sections[s];
        for (size_t n = 0; n < list.size(); n++) {
            const LangEntry& e = list[n];
            if (!e.present || e.raw) continue;
            std::string found, why;
            std::string at = where(catalogue.files[s], e.line) + "message " + std::to_string(n) + ": ";
            if (!lang_format_signature(e.text, &found, &why)) {
                *error = at + why;
                return 0;
            }
            if (found != e.signature) {
                *error = at + "the text takes (" + found + ") but the callers pass (" + e.signature + ")";
                return 0;
            }
        }
    }
    return 1;
}

// A message's number is its position, so an absent entry must still add its lone NUL. With only
// message 1 = "a" the bytes are NUL, "a", NUL.
std::string lang_section_bytes(const std::vector<LangEntry>& entries) {
    std::string bytes;
    for (const LangEntry& e : entries) {
        bytes += e.text;
        bytes.push_back(0);
    }
    return bytes;
}

// used == 8 means that the last byte is full or none is started, so a new zero byte is added
// first. In a new writer put(5, 3) sets 0x80 and 0x20, giving 0xA0 with used at 3. Bits left over
// in the last byte stay zero.
void LangBitWriter::put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        if ((value >> i) & 1) out.back() |= (uint8_t)(0x80 >> used);
        used++;
    }
}

namespace {
// The number of bits needed to write v: 2 for 3, 3 for 4. Zero is handled apart because
// __builtin_clz is undefined for it.
uint32_t width_of(uint32_t v) {
    return v ? 32 - (uint32_t)__builtin_clz(v) : 0;
}
} // namespace

// Finds the codes first, then writes them at their widths. With a = 0, b = 1 and two symbols,
// "abab" gives codes 0, 1, 2: the first two take 2 bits, then next_free is 3 and the last takes 3
// bits. The result is 4. An empty text writes nothing and returns symbols.
uint32_t lang_lzw_put_codes(const std::string& text, const int index_of[256], uint32_t symbols,
                            LangBitWriter& bits) {
    uint32_t length = (uint32_t)text.size();
    std::vector<uint32_t> codes;
    if (length > 0) {
        std::unordered_map<uint64_t, uint32_t> dictionary;
        dictionary.reserve(length);
        uint32_t next = symbols;
        uint32_t w = (uint32_t)index_of[(uint8_t)text[0]];
        for (uint32_t i = 1; i < length; i++) {
            // Every byte of text must have a symbol, as a -1 here would become a huge code.
            // lang_encode ensures this by collecting the bytes of all sections first.
            uint32_t c = (uint32_t)index_of[(uint8_t)text[i]];
            // The code of the matched run in the high bits and the next byte in the low eight
            // identify the longer run uniquely.
            uint64_t key = (uint64_t)w << 8 | (uint8_t)text[i];
            auto found = dictionary.find(key);
            if (found != dictionary.end()) {
                w = found->second;
                continue;
            }
            codes.push_back(w);
            dictionary.emplace(key, next++);
            w = c;
        }
        // The loop writes a code only when a match breaks, so the last match is still pending
        // here.
        codes.push_back(w);
    }
    uint32_t next_free = symbols, width = width_of(symbols);
    for (size_t k = 0; k < codes.size(); k++) {
        bits.put(codes[k], width);
        if (k > 0) next_free++;
        // Runs after code k is written, so the new width applies from code k + 1. Nothing widens
        // after the last code.
        if (k + 1 < codes.size() && next_free + 1 >= (1u << width)) width++;
    }
    return next_free;
}

namespace {

// One section: length (most significant byte first), code count, codes. The widths follow the
// decoder: it adds no entry for the first code and widens when next free + 1 reaches 2^width.
void encode_section(const std::string& text, const int index_of[256], uint32_t symbols,
                    std::vector<uint8_t>& out) {
    uint32_t length = (uint32_t)text.size();
    // An offset, not a pointer: the bit writer grows out and may move its data, so the head is
    // located afresh for each use.
    size_t head_at = out.size();
    out.resize(out.size() + LangSectionHead::SIZE);
    // A length of 300 is stored as the bytes 0, 0, 1, 44.
    for (int i = 0; i < 4; i++)
        LangSectionHead{out.data() + head_at}.length_msb_first()[i] = (uint8_t)(length >> (8 * (3 - i)));
    // A new writer starts on a new byte, so each section begins at a whole byte offset.
    LangBitWriter bits{out};
    uint32_t next_free = lang_lzw_put_codes(text, index_of, symbols, bits);
    // Known only once the codes are written, so this field of the head is filled last.
    LangSectionHead{out.data() + head_at}.set_code_count(next_free);
}

} // namespace

// Builds one symbol set from the bytes used in any section, then encodes the sections in order
// with that shared numbering. A byte missing from the set would have no code.
std::vector<uint8_t> lang_encode(const std::string sections[12]) {
    bool present[256] = {};
    for (int s = 0; s < 12; s++)
        for (unsigned char ch : sections[s])
            present[ch] = true;
    std::vector<uint8_t> out(LangFileHeader::SIZE, 0);
    int index_of[256];
    uint32_t symbols = 0;
    // Symbols are numbered in rising byte order, so the bitmap alone is enough to rebuild the
    // numbering. Byte 65 sets bit 0x40 of bitmap byte 8.
    for (int v = 0; v < 256; v++) {
        index_of[v] = present[v] ? (int)symbols++ : -1;
        if (present[v]) LangFileHeader{out.data()}.symbol_bits()[v / 8] |= (uint8_t)(0x80 >> (v % 8));
    }
    for (int s = 0; s < 12; s++) {
        // Must be taken before encode_section appends, while the size of out is still the
        // section's start.
        LangFileHeader{out.data()}.set_section_offset(s, (uint32_t)out.size());
        encode_section(sections[s], index_of, symbols, out);
    }
    return out;
}

namespace {

// A C string literal of the bytes; every byte outside printable ASCII as three octal digits, so
// that no escape runs into the character after it.
std::string c_literal(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out.push_back(char(c));
        } else {
            char octal[8];
            // "?" is also written this way, as \077, so that two of them cannot start a trigraph.
            // An escape takes four characters and a NUL, which fit the buffer.
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
    }
    return out + "\"";
}

} // namespace

// Writes one literal a message, which the C++ compiler joins into one array for the section, and
// collects the table rows alongside. Section numbers outside 0 to 11 are skipped.
std::string lang_builtin_source(const LangCatalogue& catalogue, const std::vector<int>& sections,
                                const std::string& name) {
    std::string out = "// Made by tavlang from lang/*.txt: the program's own texts of some sections.\n"
                      "#include \"core/lang/lang.h\"\n\n";
    // The extern declaration is needed because a const array at namespace scope is otherwise local
    // to its file in C++.
    std::string table = "extern const LangBuiltin " + name + "[];\nconst LangBuiltin " + name + "[] = {\n";
    for (int s : sections) {
        if (s < 0 || s >= 12) continue;
        std::string id = "section_" + std::to_string(s);
        out += "static const char " + id + "[] =\n";
        const std::vector<LangEntry>& entries = catalogue.sections[s];
        // A section without entries still needs a literal to be valid C++; its length comes out as
        // 0.
        if (entries.empty()) out += "    \"\"";
        for (size_t n = 0; n < entries.size(); n++)
            out += "    " + c_literal(entries[n].text + std::string(1, '\0')) + (n + 1 < entries.size() ? "\n" : "");
        out += ";\n";
        // Each text carries its own NUL, so the one the C++ compiler adds at the end of the array
        // is taken off the length.
        table += "    {" + std::to_string(s) + ", " + id + ", sizeof " + id + " - 1},\n";
    }
    return out + "\n" + table + "    {-1, nullptr, 0},\n};\n";
}
