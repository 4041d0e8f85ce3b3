// RFC 822 and MIME header routines.
#include "mail/mime/rfc822.h"

#include "mail/mime/codecs.h"

#include <cstring>
#include <strings.h>

namespace {

// Printable characters that a Q word still spells as escapes. "=", "?" and "_" have to be here,
// because inside such a word they start an escape, delimit the parts and stand for a space.
const char q_specials[] = "=?()<>@,;:\"[]/_";
// The address delimiters, with tab and line ends: a folded header must not glue words to an address.
const char address_delimiters[] = "<>{}[]\"(),;:@ \t\r\n";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_delimiter(char c) {
    return c == '\0' || strchr(address_delimiters, c) != nullptr;
}

// Returns -1 for anything but a hexadecimal digit, NUL included; callers test the sign before they
// shift the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needs_encoding(unsigned char c) {
    return c >= 0x80 || c < 0x20 || c == 0x7F;
}

// ASCII only and independent of the locale, so bytes of 0x80 or more pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// The address around the "@" at position at of text[from, to): [start, end), or start == end.
void address_around(const std::string& text, size_t from, size_t to, size_t at, size_t* start, size_t* end) {
    // "@" is itself a delimiter, so both walks stop at a neighbouring one: "a@b@c" with at = 1
    // gives [0, 3), which is "a@b".
    size_t s = at, e = at + 1;
    while (s > from && !is_delimiter(text[s - 1])) s--;
    while (e < to && !is_delimiter(text[e])) e++;
    // Both sides need at least one character; "@nobody" and "nobody@" give the empty range.
    if (s == at || e == at + 1) {
        *start = *end = at;
        return;
    }
    *start = s;
    *end = e;
}

} // namespace

size_t rfc2047_q_encode_text(const char* source, size_t length, std::string& destination) {
    static const char hex[] = "0123456789abcdef";
    size_t before = destination.size();
    for (size_t i = 0; i < length && source[i]; i++) {
        // Unsigned, since a negative char shifted right would index before the start of hex.
        unsigned char c = uint8_t(source[i]);
        if (c == ' ') {
            destination += '_';
        } else if (c > 0x20 && c < 0x7F && !strchr(q_specials, c)) {
            destination += char(c);
        } else {
            // For 0xE9 the high half is 14 and the low half 9, so "=e9" is appended.
            destination += '=';
            destination += hex[c >> 4];
            destination += hex[c & 15];
        }
    }
    return destination.size() - before;
}

void rfc2047_encode_header(std::string& source, std::string& destination, const CharsetTranslation* from,
                           const CharsetTranslation* to, bool angle) {
    size_t n = strnlen(source.c_str(), source.size());
    bool encode = false;
    for (size_t i = 0; i < n && !encode; i++) encode = needs_encoding(uint8_t(source[i]));
    if (!encode) {
        destination.append(source, 0, n);
        return;
    }
    // Bytes [0, end) go into the encoded word and [end, n) are appended raw. With a six-byte name,
    // one space and "<", the bracket is at 7 and end becomes 6, so the raw tail begins with the
    // space.
    size_t end = n;
    size_t bracket = angle ? source.find('<') : std::string::npos;
    if (bracket != std::string::npos && bracket < n) {
        end = bracket;
        while (end > 0 && is_space(source[end - 1])) end--;
        // The rest goes out as it stands, so it must hold no control byte.
        for (size_t i = end; i < n; i++)
            if (needs_encoding(uint8_t(source[i])) && uint8_t(source[i]) < 0x80) end = n;
    }
    destination += "=?";
    destination += to ? to->second_name : "";
    destination += "?q?";
    // Translation comes first, because the escapes must spell bytes of the charset named just
    // before: 0x94 in CP850 becomes 0xF6 in ISO-8859-1 and goes out as "=f6".
    translate_charset(source.data(), end, from, to);
    rfc2047_q_encode_text(source.data(), end, destination);
    destination += "?=";
    destination.append(source, end, n - end);
}

void rfc2047_decode(std::string& text, CharsetTranslation* scratch, const CharsetTranslation* target) {
    std::string out;
    out.reserve(text.size());
    bool after_word = false; // the last token was an encoded word
    size_t word_end = 0;     // out's length after that word
    size_t r = 0, n = text.size();
    // A word has the form =?charset?letter?text?=, where q1 is the "?" behind the charset and q3
    // the closing "?=". An incomplete word fails the first test, so its "=" is copied as plain
    // text and the scan goes on with the next character.
    while (r < n) {
        size_t q1, q3;
        if (text.compare(r, 2, "=?") != 0 || (q1 = text.find('?', r + 2)) == std::string::npos || q1 + 2 >= n ||
            text[q1 + 2] != '?' || (q3 = text.find("?=", q1 + 3)) == std::string::npos) {
            char c = text[r++];
            out += c;
            // White space leaves after_word set, since it may prove to be the gap between two
            // words; any other character means that the gap stays.
            if (!is_space(c)) after_word = false;
            continue;
        }
        char letter = text[q1 + 1];
        if (letter != 'b' && letter != 'B' && letter != 'q' && letter != 'Q') {
            // Copied through its closing "?=" in one go, so nothing inside it is scanned as a word
            // of its own.
            out.append(text, r, q3 + 2 - r);
            after_word = false;
            r = q3 + 2;
            continue;
        }
        if (after_word) out.resize(word_end); // adjacent words join without the white space between
        std::string charset = text.substr(r + 2, q1 - r - 2);
        // Consecutive words in one charset, compared without regard to case, load it once. The old
        // contents are freed before another set is loaded.
        if (scratch && !(scratch->table_count && strcasecmp(scratch->second_name, charset.c_str()) == 0)) {
            free_charset(scratch);
            load_charset(CHARSET_BY_MIME_NAME_MAP, 0, charset.c_str(), scratch);
        }
        std::string bytes;
        size_t next = q3 + 2;
        bool whole = true;
        if (letter == 'b' || letter == 'B') {
            const char* start = text.c_str() + q1 + 3;
            const char* cursor = start;
            // Four characters give three bytes, and q3 - q1 is three more than the length of the
            // text. For the eight characters "IE1laWVy" that makes 11 * 3 / 4 + 4 = 12 bytes of
            // room for 6 decoded ones.
            std::vector<uint8_t> buffer((q3 - q1) * 3 / 4 + 4);
            uint8_t* o = buffer.data();
            base64_decode(&cursor, &o);
            bytes.assign(reinterpret_cast<char*>(buffer.data()), size_t(o - buffer.data()));
            // base64_decode is not told where the word ends, so the place where it stopped is
            // compared with q3. In "QUJD!?=" it stops at "!", and the scan resumes there.
            if (*cursor != '?' || size_t(cursor - text.c_str()) != q3) {
                // Not a clean word: what was decoded stays, the rest is plain text.
                whole = false;
                next = size_t(cursor - text.c_str());
            }
        } else {
            for (size_t i = q1 + 3; i < q3; i++) {
                int h, l;
                // Both digits must lie before q3, otherwise the "=" is copied. An escape bypasses
                // the "_" rule, so "=5F" gives a real underscore while a bare "_" gives a space.
                if (text[i] == '=' && i + 2 < q3 && (h = hex_value(text[i + 1])) >= 0 &&
                    (l = hex_value(text[i + 2])) >= 0) {
                    bytes += char(h << 4 | l);
                    i += 2;
                } else {
                    bytes += text[i] == '_' ? ' ' : text[i];
                }
            }
        }
        translate_charset(bytes.data(), bytes.size(), scratch, target);
        out += bytes;
        r = next;
        after_word = whole;
        word_end = out.size();
    }
    text = out;
}

// The result points into line and lives no longer than it. Names are looked for only behind a ";",
// so the main value is not taken for a parameter.
const char* mime_find_param(const char* line, const char* name) {
    const char* p = strchr(line, ':');
    if (!p || !name || !*name) return nullptr;
    size_t length = strlen(name);
    p++;
    for (;;) {
        bool quoted = false;
        // Finds the next ";" outside quotes. Within quotes a backslash takes the next character
        // with it, so \" does not close the string; an unclosed quote runs to the NUL and gives
        // null.
        while (*p && (quoted || *p != ';')) {
            if (*p == '"') quoted = !quoted;
            else if (quoted && *p == '\\' && p[1]) p++;
            p++;
        }
        if (!*p) return nullptr;
        p++;
        while (is_space(*p)) p++;
        if (strncasecmp(p, name, length) != 0) continue;
        const char* t = p + length;
        while (is_space(*t)) t++;
        // Rejects a longer name with the same beginning: "charsetx=bad" matches all seven letters
        // of "charset" and fails at the "x".
        if (*t != '=') continue;
        t++;
        while (is_space(*t)) t++;
        return t;
    }
}

std::string mime_read_value(const char* value, size_t max) {
    std::string out;
    // Lets callers pass on the result of mime_find_param without testing it.
    if (!value) return out;
    if (*value == '"') {
        for (const char* p = value + 1; *p && *p != '"' && out.size() < max; p++) out += *p;
        return out;
    }
    // Space and "=" do not stop the value, so "a b=c;d" gives "a b=c"; CR and LF do, so a line end
    // stays out.
    for (const char* p = value; *p && !strchr("]()<>@,;:\\/\"[\r\n", *p) && out.size() < max; p++) out += *p;
    return out;
}

void mime_normalise_header(std::string& line) {
    enum { NAME, TYPE, PARAM, VALUE };
    std::string out;
    out.reserve(line.size());
    int state = NAME;
    size_t n = line.size();
    for (size_t i = 0; i < n; i++) {
        char c = line[i];
        if (is_space(c)) {
            while (i + 1 < n && is_space(line[i + 1])) i++;
            out += line[i]; // a run of white space collapses to its last character
            continue;
        }
        if (state == NAME) {
            out += c;
            if (c == ':') state = TYPE;
            continue;
        }
        if (c == '(') {
            // A comment is dropped whole, nested ones included; a backslash escapes the next character.
            int depth = 1;
            for (i++; i < n && depth; i++) {
                if (line[i] == '\\') i++;
                else if (line[i] == '(') depth++;
                else if (line[i] == ')') depth--;
            }
            // The loop stopped one past the closing ")", and the outer i++ is still to come.
            i--;
            continue;
        }
        if (c == '"') {
            // The string is copied without touching the state, so a ";" or "=" inside it separates
            // nothing. When the closing quote is missing, i is set to the last index and the rest
            // of the line is taken.
            size_t start = i++;
            for (; i < n && line[i] != '"'; i++)
                if (line[i] == '\\' && i + 1 < n) i++;
            if (i >= n) i = n - 1;
            out.append(line, start, i - start + 1);
            continue;
        }
        // In "; CharSet=ISO-8859-1" the ";" leads to PARAM, where the name is lower-cased, and "="
        // leads to VALUE, where case is kept until the next ";". A further "=" within the value
        // changes nothing.
        if (state == TYPE && c == ';') state = PARAM;
        else if (state == PARAM && c == '=') state = VALUE;
        else if (state == VALUE && c == ';') state = PARAM;
        out += state == VALUE || c == '=' ? c : lower(c);
    }
    line = out;
}

// The pointers hold only while text is neither resized nor destroyed. A second call on the same
// text sees no further than the first NUL written here.
std::vector<char*> rfc822_all_addresses(std::string& text) {
    std::vector<char*> found;
    size_t n = strnlen(text.c_str(), text.size());
    size_t pos = 0;
    while (pos < n && found.size() < RFC822_MAX_ADDRESSES) {
        size_t at = text.find('@', pos);
        if (at == std::string::npos || at >= n) break;
        size_t start, end;
        address_around(text, pos, n, at, &start, &end);
        if (start == end) {
            pos = at + 1;
            continue;
        }
        found.push_back(&text[start]);
        // An address that reaches n already has a NUL behind it.
        if (end < n) text[end] = '\0';
        pos = end + 1;
    }
    return found;
}

void rfc822_first_address(std::string& text) {
    size_t n = strnlen(text.c_str(), text.size());
    size_t i = 0;
    while (i < n) {
        while (i < n && is_space(text[i])) i++;
        size_t token_end = i;
        while (token_end < n && !is_space(text[token_end])) token_end++;
        for (size_t at = text.find('@', i); at != std::string::npos && at < token_end; at = text.find('@', at + 1)) {
            size_t start, end;
            address_around(text, i, token_end, at, &start, &end);
            if (start == end) continue;
            text = text.substr(start, end - start);
            return;
        }
        i = token_end;
    }
    text.clear();
}

// Looser than qp_decode: any letter passes, so "a=Gz" is true although decoding stops there. An
// "=" at the end meets the NUL and gives false.
bool qp_first_escape_valid(const char* text) {
    const char* p = strchr(text, '=');
    if (!p) return true;
    char c = p[1];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

size_t qp_decode(std::string& text) {
    // Reading and writing share the buffer; w cannot overtake r, since an escape reads three
    // characters and writes one.
    size_t w = 0, n = text.size();
    for (size_t r = 0; r < n; r++) {
        char c = text[r];
        if (c != '=') {
            text[w++] = c;
            continue;
        }
        // A digit past the end counts as -1, like a wrong one, so "end=A" is cut to "end".
        int h = r + 1 < n ? hex_value(text[r + 1]) : -1;
        int l = r + 2 < n ? hex_value(text[r + 2]) : -1;
        if (h < 0 || l < 0) break; // a soft line break or a broken escape ends the line
        text[w++] = char(h << 4 | l);
        r += 2;
    }
    text.resize(w);
    return w;
}
