// The tavcfg.dat compiler: source parser, checks, encoder and the decode-back.
#include "core/lang/compiler/cfgdat_compiler.h"
#include "core/lang/compiler/compiler.h"
#include "core/lang/lang.h"
#include "core/record/image.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// ---- tokens ----

enum TokenKind { T_END, T_NUMBER, T_TEXT, T_WORD, T_OPEN, T_CLOSE, T_CHAR, T_ARGS };

// The default kind is T_END, so a token the lexer has only reset already means the end of the
// source. number is set for T_NUMBER and T_CHAR; text is set for T_TEXT, T_WORD and T_ARGS.
struct Token {
    TokenKind kind = T_END;
    long number = 0;
    std::string text;
    int line = 0;
};

// Returns 0 to 15, or -1 for any other character, which is how the \x escape finds the end of its
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Cuts the source into tokens on request. It keeps a reference to the source string, so that
// string must live as long as the lexer does. line follows the newlines passed so far and gives
// the position in error messages.
struct Lexer {
    const std::string& s;
    std::string path;
    size_t pos = 0;
    int line = 1;
    std::string error;

    // Keeps the first error and ignores later ones, so the message names the cause and not what
    // followed from it. It returns false so that callers can write return fail(...).
    bool fail(const std::string& why) {
        if (error.empty()) error = path + ":" + std::to_string(line) + ": " + why;
        return false;
    }

    // Called with pos just past the backslash; appends one byte and leaves pos behind the escape.
    // value stays -1 for an unknown letter, and that becomes the error below.
    bool escape(std::string* out) {
        if (pos >= s.size()) return fail("escape at end of file");
        char e = s[pos++];
        int value = -1;
        switch (e) {
        case 'n': value = '\n'; break;
        case 'r': value = '\r'; break;
        case 't': value = '\t'; break;
        case 'a': value = '\a'; break;
        case 'b': value = '\b'; break;
        case 'f': value = '\f'; break;
        case 'v': value = '\v'; break;
        case '\\': value = '\\'; break;
        case '"': value = '"'; break;
        case '\'': value = '\''; break;
        case '?': value = '?'; break;
        case 'x': {
            int digits = 0;
            value = 0;
            // At most two digits are taken, so "\x7fa" is the byte 0x7f followed by the letter a;
            // C itself would read on. No digit at all is an error.
            while (digits < 2 && pos < s.size() && hex_digit(s[pos]) >= 0)
                value = value * 16 + hex_digit(s[pos++]), digits++;
            if (!digits) value = -1;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                value = e - '0';
                // Up to three octal digits: \101 is 65. Three digits can reach \777 = 511, which
                // does not fit a byte and is refused.
                for (int d = 1; d < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; d++)
                    value = value * 8 + (s[pos++] - '0');
                if (value > 255) value = -1;
            }
        }
        if (value < 0) return fail(std::string("bad escape \\") + e);
        // The message block separates its texts by NUL bytes, so one inside a text would split it
        // and shift the number of every later message.
        if (value == 0) return fail("a text cannot hold a NUL byte");
        out->push_back((char)value);
        return true;
    }

    // Produces the next token. It returns true at the end of the source as well, with kind T_END;
    // false is kept for text that cannot be read as a token, and then error is set.
    bool next(Token* t) {
        *t = Token{};
        for (;;) {
            if (pos >= s.size()) {
                t->line = line;
                return true;
            }
            char c = s[pos];
            if (c == '\n') {
                line++;
                pos++;
            } else if (isspace((unsigned char)c)) {
                pos++;
            } else if (c == '#') {
                // Stops in front of the newline and leaves it to the loop, which counts the line.
                while (pos < s.size() && s[pos] != '\n')
                    pos++;
            } else {
                break;
            }
        }
        t->line = line;
        char c = s[pos];
        if (c == '(' || c == ')') {
            t->kind = c == '(' ? T_OPEN : T_CLOSE;
            pos++;
            return true;
        }
        if (c == '"') {
            pos++;
            t->kind = T_TEXT;
            for (;;) {
                // A text may not run over a line end, so a forgotten quote is reported on its own
                // line. Longer messages are written as several texts in a row, which the parser
                // joins.
                if (pos >= s.size() || s[pos] == '\n') return fail("text not closed on its line");
                char ch = s[pos++];
                if (ch == '"') return true;
                if (ch != '\\') {
                    t->text.push_back(ch);
                } else if (!escape(&t->text)) {
                    return false;
                }
            }
        }
        if (c == '\'') {
            pos++;
            std::string ch;
            if (pos < s.size() && s[pos] == '\\') {
                pos++;
                if (!escape(&ch)) return false;
            } else if (pos < s.size()) {
                ch.push_back(s[pos++]);
            }
            // Exactly one byte between the quotes: '' and 'ab' are both refused.
            if (ch.size() != 1 || pos >= s.size() || s[pos] != '\'') return fail("bad character literal");
            pos++;
            t->kind = T_CHAR;
            // Through unsigned char, so bytes from 0x80 up give 128 to 255 and not negative
            // numbers.
            t->number = (unsigned char)ch[0];
            return true;
        }
        if (c == '@') {
            pos++;
            // Takes the rest of the line as one raw token, up to a comment or the newline. The
            // argument words are split by the parser, since they need not be valid tokens here.
            size_t end = pos;
            while (end < s.size() && s[end] != '\n' && s[end] != '#')
                end++;
            t->kind = T_ARGS;
            t->text = s.substr(pos, end - pos);
            pos = end;
            return true;
        }
        // A minus sign belongs to a number only when a digit follows it directly; otherwise it
        // falls through to the unexpected-character error.
        if (isdigit((unsigned char)c) || (c == '-' && pos + 1 < s.size() && isdigit((unsigned char)s[pos + 1]))) {
            size_t start = pos;
            if (c == '-') pos++;
            int base = 10;
            if (s.compare(pos, 2, "0x") == 0 || s.compare(pos, 2, "0X") == 0) base = 16, pos += 2;
            // Hexadecimal digits count only after a 0x prefix, so "12ab" is the number 12 followed
            // by the word "ab".
            while (pos < s.size() && isxdigit((unsigned char)s[pos]) && (base == 16 || isdigit((unsigned char)s[pos])))
                pos++;
            std::string digits = s.substr(start, pos - start);
            // The limit counts characters, with sign and prefix included, and keeps very long
            // digit strings away from strtol. Narrower ranges are checked where the number is
            // used.
            if (digits.size() > 12) return fail("number too large");
            t->kind = T_NUMBER;
            // Base 0 lets strtol follow the prefix: 0x1F is 31, and a leading 0 means octal, so
            // 010 is 8.
            t->number = strtol(digits.c_str(), nullptr, 0);
            return true;
        }
        if (isalpha((unsigned char)c) || c == '_') {
            size_t start = pos;
            while (pos < s.size() && (isalnum((unsigned char)s[pos]) || s[pos] == '_'))
                pos++;
            t->kind = T_WORD;
            t->text = s.substr(start, pos - start);
            return true;
        }
        return fail(std::string("unexpected character '") + c + "'");
    }
};

// ---- parser ----

const std::set<std::string> screen_words = {"var",  "title", "window", "help",  "text",   "item",   "hotkey",
                                            "end",  "show",  "enable", "links", "value",  "action", "none",
                                            "msg",  "choice", "call",  "format", "class", "list",   "edit"};

// Recursive descent with one token of lookahead. tok is the token not yet used: each parsing
// function expects it at the first token of its construct and leaves it just behind the last one.
// Results go straight into the CfgdatSource, so after a failure it holds whatever was read up to
// that point.
struct Parser {
    Lexer lex;
    CfgdatSource* src;
    Token tok;
    bool ok = true;

    // The lexer refers to content without copying it, so the caller's string must outlive the
    // parser.
    Parser(const std::string& path, const std::string& content, CfgdatSource* s) : lex{content, path, 0, 1, {}}, src(s) {}

    std::string where() const { return lex.path + ":" + std::to_string(tok.line); }
    // Like the lexer's fail, it keeps an earlier message. It also clears ok, which ends the loops
    // that test it.
    bool fail(const std::string& why) {
        if (lex.error.empty()) lex.error = where() + ": " + why;
        return ok = false;
    }
    bool advance() { return lex.next(&tok) ? true : (ok = false); }
    bool is_word(const char* w) const { return tok.kind == T_WORD && tok.text == w; }
    // Requires a number token, hands over its value and steps on. The range is left to the caller
    // because each field has its own.
    bool number(long* out, const char* what) {
        if (tok.kind != T_NUMBER) return fail(std::string("expected ") + what);
        *out = tok.number;
        return advance();
    }
    bool word(const char* w) {
        if (!is_word(w)) return fail(std::string("expected \"") + w + "\"");
        return advance();
    }

    // Gives a text written inside a screen its own message number, or the number it already has
    // when the same text was used before. New numbers come from next_inline, which moves up by one
    // each time.
    uint16_t inline_text(const std::string& text) {
        auto found = src->inline_texts.find(text);
        if (found != src->inline_texts.end()) return found->second;
        uint32_t n = src->next_inline++;
        if (n >= src->messages.size()) src->messages.resize(n + 1);
        // Taken after the resize, which may move the messages and would leave an earlier reference
        // dangling.
        CfgdatMessage& m = src->messages[n];
        m.present = true;
        m.text = text;
        m.where = where();
        src->inline_texts.emplace(text, (uint16_t)n);
        return (uint16_t)n;
    }

    // Reads one expression into *e, calling itself for the nodes inside parentheses. The node is
    // reset first, so a clause that is given twice keeps its last expression and nothing of the
    // earlier one.
    bool expression(CfgdatScreen* screen, ScreenExpression* e) {
        *e = ScreenExpression{};
        if (tok.kind == T_TEXT || tok.kind == T_NUMBER) {
            // A number stands for the text of its digits (its value is that number).
            e->kind = SX_LITERAL;
            // Numbers are turned into decimal text first, so 16 and 0x10 share the message "16".
            e->message = inline_text(tok.kind == T_TEXT ? tok.text : std::to_string(tok.number));
            return advance();
        }
        if (tok.kind == T_WORD) {
            // Tested before the variables, and it leaves the node at SX_EMPTY. The name cannot be
            // hidden by a variable, since the var clause refuses it.
            if (tok.text == "none") return advance();
            // Only variables declared so far are found, so a var line must come before its first
            // use. The position in names is the index written to the file.
            for (size_t i = 0; i < screen->names.size(); i++)
                if (screen->names[i] == tok.text) {
                    e->kind = SX_VARIABLE;
                    e->variable = (uint8_t)i;
                    return advance();
                }
            return fail("no variable \"" + tok.text + "\" in this screen");
        }
        if (tok.kind != T_OPEN) return fail("expected an expression");
        if (!advance()) return false;
        if (tok.kind != T_WORD) return fail("expected an expression kind after \"(\"");
        std::string kind = tok.text;
        if (!advance()) return false;
        if (kind == "msg") {
            long n;
            if (!number(&n, "a message number")) return false;
            if (n < 1 || n > CFGDAT_MESSAGES_MAX) return fail("message numbers run from 1 to 4095");
            e->kind = SX_LITERAL;
            e->message = (uint16_t)n;
            // Whether the message exists is checked by cfgdat_build, because its text may come
            // later in the source.
            src->message_refs.emplace_back((uint32_t)n, where());
        } else if (kind == "class") {
            long n;
            if (!number(&n, "a class number")) return false;
            if (n < 0 || n > 4) return fail("character classes are 0 to 4");
            e->kind = SX_LITERAL;
            e->char_class = (int8_t)n;
        } else if (kind == "choice" || kind == "call" || kind == "format") {
            e->kind = kind == "choice" ? SX_CHOICE : kind == "call" ? SX_CALL : SX_FORMAT;
            // Every node up to the closing parenthesis belongs to the list. An unclosed one ends
            // at T_END, where expression() fails. The reference to nodes.back() holds during the
            // call because the recursion adds to the new node's own list and not to this one.
            while (ok && tok.kind != T_CLOSE) {
                e->nodes.emplace_back();
                if (!expression(screen, &e->nodes.back())) return false;
            }
            // The counts include the leading node, which is the chooser, the function or the text:
            // a call with three arguments has 4 nodes, a format with four has 5.
            size_t n = e->nodes.size();
            if (e->kind == SX_CHOICE && n < 2) return fail("a choice needs a chooser and an alternative");
            if (e->kind == SX_CALL && (n < 1 || n > 4)) return fail("a call takes a function and at most three arguments");
            if (e->kind == SX_FORMAT && (n < 1 || n > 5)) return fail("a format takes its text and at most four arguments");
            // Remembers which messages serve as screen formats. cfgdat_build compares those with
            // the nodes of their screens and does not demand an "@" list from them. Character
            // classes carry no message number and are left out.
            if (e->kind == SX_FORMAT && e->nodes[0].kind == SX_LITERAL && e->nodes[0].char_class < 0)
                format_messages.insert(e->nodes[0].message);
        } else if (kind == "list") {
            e->kind = SX_LIST;
            e->nodes.resize(4);
            // Order in the source and in the file: base, line function, record size, record count.
            for (ScreenExpression& n : e->nodes)
                if (!expression(screen, &n)) return false;
            long lines;
            if (!number(&lines, "the number of lines")) return false;
            // The count of lines has 5 bits in the file.
            if (lines < 0 || lines > 31) return fail("a list shows at most 31 lines");
            e->lines = (uint8_t)lines;
        } else if (kind == "edit") {
            e->kind = SX_EDIT;
            // All four places exist whatever the mode is, so the code that follows can address
            // them by number: 0 filter, 1 initial text, 2 validator, 3 target. The encoder refuses
            // an edit field with another count.
            e->nodes.resize(4);
            if (is_word("flag")) {
                e->field_flag = 1;
                if (!advance()) return false;
            }
            long width, length;
            if (!word("width") || !number(&width, "the visible width") || !word("max") ||
                !number(&length, "the longest text"))
                return false;
            // 63 and 1023 are the largest values of the 6-bit width and the 10-bit length.
            if (width < 0 || width > 63) return fail("an edit field is at most 63 cells wide");
            if (length < 0 || length > 1023) return fail("an edit field holds at most 1023 characters");
            e->width = (uint8_t)width;
            e->max_length = (uint16_t)length;
            if (!word("filter") || !expression(screen, &e->nodes[0]) || !word("init") ||
                !expression(screen, &e->nodes[1]))
                return false;
            if (is_word("store") || is_word("return")) {
                // Both modes are followed by a target expression; they differ in the mode number
                // alone.
                e->mode = is_word("store") ? EDIT_STORE : EDIT_RETURN;
                if (!advance() || !expression(screen, &e->nodes[3])) return false;
            } else if (is_word("validate")) {
                e->mode = EDIT_VALIDATE;
                if (!advance() || !expression(screen, &e->nodes[2]) || !expression(screen, &e->nodes[3])) return false;
                if (e->nodes[2].kind == SX_CALL) {
                    // At this point the list holds the function and its own arguments. The work
                    // area is still to be added, so 3 nodes here become 4, the most a call may
                    // have.
                    if (e->nodes[2].nodes.size() > 3)
                        return fail("a validation call takes at most two arguments besides the text");
                    // Puts the marker for the work area straight behind the function, as the
                    // reader does when it loads such a field. It is not written to the file:
                    // Encoder::list passes over nodes with work_area set.
                    ScreenExpression area;
                    area.kind = SX_LITERAL;
                    area.work_area = 1;
                    e->nodes[2].nodes.insert(e->nodes[2].nodes.begin() + 1, area);
                }
            } else if (is_word("number")) {
                e->mode = EDIT_NUMBER;
                long low, high;
                if (!advance() || !number(&low, "the minimum") || !number(&high, "the maximum")) return false;
                // The long form of a bound has 20 bits, and 0xFFFFF is the largest value it can
                // hold. Negative bounds have no form in the file.
                if (low < 0 || high < 0 || low > 0xFFFFF || high > 0xFFFFF)
                    return fail("number bounds run from 0 to 1048575");
                e->minimum = (int32_t)low;
                e->maximum = (int32_t)high;
                // A number field has no target of its own, so the variable named here is also the
                // one that receives the number.
                if (e->nodes[1].kind != SX_VARIABLE) return fail("a number field's initial text names its variable");
                // The index is in range because expression() takes it from names, and the var
                // clause adds to names and letters together.
                char letter = screen->definition.letters[e->nodes[1].variable];
                if (!strchr("BCILUcil", letter))
                    return fail(std::string("a number field cannot store into a \"") + letter + "\" variable");
            } else {
                return fail("expected store, return, validate or number");
            }
        } else {
            return fail("unknown expression kind \"" + kind + "\"");
        }
        // Each expression kind above stops in front of its closing parenthesis, so this one check
        // serves them all.
        if (tok.kind != T_CLOSE) return fail("expected \")\"");
        return advance();
    }

    // Message numbers seen as the first node of a format, from all screens of this source.
    std::set<uint16_t> format_messages;

    // Checks 0 to most with both ends included. most is the largest value the field's bits can
    // hold or a limit set by the clause.
    bool small(long v, long most, const char* what) {
        if (v < 0 || v > most) return fail(std::string(what) + " must be 0 to " + std::to_string(most));
        return true;
    }

    // Reads the optional clauses behind an item's label, in whatever order they come. The first
    // word it does not know ends the item and is left in tok for screen_body. A clause given again
    // replaces the earlier one.
    bool item_clauses(CfgdatScreen* screen, ScreenItem* item, ScreenValueCell* cell) {
        for (;;) {
            if (is_word("show")) {
                item->tag = 1;
                if (!advance() || !expression(screen, &item->show)) return false;
            } else if (is_word("enable")) {
                if (!advance() || !expression(screen, &item->enable)) return false;
            } else if (is_word("links")) {
                // Only the 6-bit range is tested here. Links may point to items further down, so
                // screen_body compares them with the item count once the screen is complete.
                long l[4];
                if (!advance()) return false;
                for (long& v : l)
                    if (!number(&v, "a link") || !small(v, 63, "a link")) return false;
                item->own_links = 1;
                item->up = (uint8_t)l[0], item->down = (uint8_t)l[1], item->left = (uint8_t)l[2], item->right = (uint8_t)l[3];
            } else if (is_word("value")) {
                long row, column, width;
                if (!advance() || !number(&row, "the value's row") || !small(row, 31, "a value row")) return false;
                // Row 0 means that no value is shown, and then nothing may follow it: "value 0" is
                // complete, while "value 3" needs a column, a width and an expression.
                if (row) {
                    if (!number(&column, "the value's column") || !small(column, 127, "a value column") ||
                        !number(&width, "the value's width") || !small(width, 127, "a value width") ||
                        !expression(screen, &cell->display))
                        return false;
                    cell->column = (uint8_t)column;
                    cell->width = (uint8_t)width;
                }
                cell->row = (uint8_t)row;
            } else if (is_word("action")) {
                if (!advance() || !expression(screen, &cell->action)) return false;
            } else {
                return true;
            }
        }
    }

    // Reads the clauses of one screen up to "end". Mostly they may come in any order, but
    // variables must precede their use and items are numbered as they appear, from 1.
    bool screen_body(CfgdatScreen* screen) {
        ScreenDefinition& d = screen->definition;
        bool window = false;
        while (ok) {
            if (tok.kind == T_END) return fail("screen without \"end\"");
            if (tok.kind != T_WORD) return fail("expected a screen clause");
            std::string w = tok.text;
            if (!advance()) return false;
            // The word has been stepped over already, so tok stands at whatever follows the
            // screen.
            if (w == "end") break;
            if (w == "var") {
                if (tok.kind != T_WORD || tok.text.size() != 1 || !isalpha((unsigned char)tok.text[0]))
                    return fail("expected a type letter");
                char letter = tok.text[0];
                if (!advance()) return false;
                // Clause words are barred as variable names, since a name like "show" after an
                // expression could not be told from the next clause.
                if (tok.kind != T_WORD || screen_words.count(tok.text)) return fail("expected a variable name");
                for (const std::string& n : screen->names)
                    if (n == tok.text) return fail("variable \"" + n + "\" given twice");
                // The letter count and the variable index are both stored in 5 bits.
                if (d.letters.size() >= 31) return fail("a screen has at most 31 variables");
                d.letters.push_back(letter);
                screen->names.push_back(tok.text);
                if (!advance()) return false;
            } else if (w == "title") {
                if (!expression(screen, &d.title)) return false;
            } else if (w == "window") {
                long t, l, b, r;
                if (!number(&t, "the top row") || !number(&l, "the left column") || !number(&b, "the bottom row") ||
                    !number(&r, "the right column"))
                    return false;
                // The limits follow the bit widths: 5 bits for the rows, 6 for the left column, 7
                // for the right one. Whether top lies above bottom is not compared.
                if (!small(t, 31, "the top row") || !small(l, 63, "the left column") ||
                    !small(b, 31, "the bottom row") || !small(r, 127, "the right column"))
                    return false;
                d.top = (uint8_t)t, d.left = (uint8_t)l, d.bottom = (uint8_t)b, d.right = (uint8_t)r;
                window = true;
            } else if (w == "help") {
                // A plain number is a topic here and not an inline text as it would be in
                // expression(). Anything else is read as an expression that yields the topic.
                if (tok.kind == T_NUMBER) {
                    long n;
                    if (!number(&n, "a help topic") || !small(n, 511, "a help topic")) return false;
                    d.help_is_expression = 0;
                    d.help_topic = (uint16_t)n;
                    // The topic may be defined later in the source, so its existence is checked in
                    // cfgdat_build.
                    src->help_refs.emplace_back((uint32_t)n, where());
                } else {
                    d.help_is_expression = 1;
                    if (!expression(screen, &d.help)) return false;
                }
            } else if (w == "text") {
                long row, column, colour;
                ScreenStatic t;
                if (!number(&row, "a row") || !number(&column, "a column") || !number(&colour, "a colour index"))
                    return false;
                // Row 0 marks the end of the static texts in the file and cannot be used for one
                // of them.
                if (row < 1 || row > 31) return fail("a static text's row must be 1 to 31");
                if (!small(column, 63, "a static text's column") || !small(colour, 31, "a colour index")) return false;
                t.row = (uint8_t)row, t.column = (uint8_t)column, t.colour = (uint8_t)colour;
                if (!expression(screen, &t.text)) return false;
                d.statics.push_back(std::move(t));
                if (d.statics.size() > 255) return fail("too many static texts");
            } else if (w == "item") {
                long row, column, width;
                ScreenItem item;
                ScreenValueCell cell;
                if (!number(&row, "a row") || !small(row, 31, "an item's row") || !number(&column, "a column") ||
                    !small(column, 127, "an item's column") || !number(&width, "a width") ||
                    !small(width, 127, "an item's width"))
                    return false;
                item.row = (uint8_t)row, item.column = (uint8_t)column, item.width = (uint8_t)width;
                if (!expression(screen, &item.label) || !item_clauses(screen, &item, &cell)) return false;
                // Links have 6 bits, so 63 is the highest item number they can name.
                if (d.items.size() >= 63) return fail("a screen has at most 63 items");
                // Item and cell are added as a pair, with an empty cell when no value or action
                // was given. The encoder walks both lists by the same index and refuses lists of
                // different lengths.
                d.items.push_back(std::move(item));
                d.cells.push_back(std::move(cell));
            } else if (w == "hotkey") {
                ScreenHotkey k;
                // Four ways to name a key: a character, a plain number, "ext N" for an extended
                // scan code, and F1 to F10.
                long code = -1;
                if (tok.kind == T_CHAR || tok.kind == T_NUMBER) {
                    code = tok.number;
                } else if (is_word("ext")) {
                    k.flags = HOTKEY_EXTENDED;
                    if (!advance()) return false;
                    if (tok.kind != T_NUMBER) return fail("expected a scan code");
                    code = tok.number;
                } else if (tok.kind == T_WORD && tok.text.size() >= 2 && tok.text[0] == 'F' &&
                           atoi(tok.text.c_str() + 1) >= 1 && atoi(tok.text.c_str() + 1) <= 10) {
                    k.flags = HOTKEY_EXTENDED;
                    // The scan codes of F1 to F10 run from 0x3B to 0x44, so F10 gives 0x3A + 10 =
                    // 0x44.
                    code = 0x3A + atoi(tok.text.c_str() + 1);
                } else {
                    return fail("expected a key: 'c', a number, ext N or F1-F10");
                }
                // tok still holds the key here, whichever form was used, and advance() steps past
                // it once the code is known to fit a byte.
                if (!small(code, 255, "a key code") || !advance()) return false;
                k.code = (uint8_t)code;
                if (is_word("result")) {
                    long r;
                    if (!advance() || !number(&r, "a result") || !small(r, 63, "a hotkey's result")) return false;
                    k.result = (uint8_t)r;
                } else if (is_word("do")) {
                    // Added with |= so that an extended key keeps its other flag.
                    k.flags |= HOTKEY_EXPRESSION;
                    if (!advance() || !expression(screen, &k.expression)) return false;
                } else {
                    return fail("expected \"result N\" or \"do EXPR\"");
                }
                d.hotkeys.push_back(std::move(k));
                if (d.hotkeys.size() > 255) return fail("too many hotkeys");
            } else {
                return fail("unknown screen clause \"" + w + "\"");
            }
        }
        if (!window) return fail("a screen needs its window");
        for (size_t i = 0; i < d.items.size(); i++) {
            const ScreenItem& it = d.items[i];
            // Item numbers in links start at 1, and 0 is accepted too. With a single item, "links
            // 2 0 0 0" is refused because 2 is more than 1.
            if (it.own_links && (it.up > d.items.size() || it.down > d.items.size() || it.left > d.items.size() ||
                                 it.right > d.items.size()))
                return fail("item " + std::to_string(i + 1) + " links past the last item");
        }
        return ok;
    }

    // Help markup: {c N} a colour escape, {base} the base colour, {bullet} a bullet; a piece is a line.
    bool help_line(const std::string& piece, std::string* out) {
        // "{c 5}Hi{base}" becomes a backquote, byte 5, "Hi", a backquote, a tab and the closing
        // 0x7f. Text outside braces is copied as it stands.
        for (size_t i = 0; i < piece.size(); i++) {
            if (piece[i] != '{') {
                out->push_back(piece[i]);
                continue;
            }
            size_t close = piece.find('}', i);
            if (close == std::string::npos) return fail("\"{\" without \"}\" in a help text");
            std::string mark = piece.substr(i + 1, close - i - 1);
            if (mark == "base") {
                *out += "`\t";
            } else if (mark == "bullet") {
                out->push_back('\x07');
            } else if (mark.size() > 2 && mark.compare(0, 2, "c ") == 0) {
                // Base 0 accepts decimal and 0x forms. Zero is refused along with values above a
                // byte; text that is not a number also reads as 0 and ends in the same error.
                long code = strtol(mark.c_str() + 2, nullptr, 0);
                if (code < 1 || code > 255) return fail("a colour code must be 1 to 255");
                out->push_back('`');
                out->push_back((char)code);
            } else {
                return fail("unknown help markup {" + mark + "}");
            }
            // Continues at the closing brace, and the loop's own increment then passes it.
            i = close;
        }
        // Each piece ends with this byte, so an empty text in the source still produces a line.
        out->push_back('\x7f');
        return true;
    }

    // Top level of the source: messages, help texts and screens in any order and number, until the
    // end of the text. References between them are settled later, in cfgdat_build.
    bool parse() {
        if (!advance()) return false;
        while (ok && tok.kind != T_END) {
            if (is_word("message")) {
                long n;
                if (!advance() || !number(&n, "a message number")) return false;
                // Numbers from next_inline up are reserved for texts written inside screens. The
                // limit moves up as those are handed out, but each number they took is marked
                // present and is caught by the check for duplicates.
                if (n < 1 || n >= (long)src->next_inline) return fail("message numbers run from 1 to 2999");
                // Numbers that are skipped leave entries with present false and an empty text.
                if ((size_t)n >= src->messages.size()) src->messages.resize(n + 1);
                CfgdatMessage& m = src->messages[n];
                if (m.present) return fail("message " + std::to_string(n) + " already given at " + m.where);
                m.present = true;
                m.where = where();
                if (tok.kind != T_TEXT) return fail("expected the message's text");
                // Texts in a row are joined without anything between them.
                while (tok.kind == T_TEXT) {
                    m.text += tok.text;
                    if (!advance()) return false;
                }
                if (tok.kind == T_ARGS) {
                    std::string args = tok.text;
                    if (!advance()) return false;
                    size_t a = args.find_first_not_of(" \t"), b = args.find_last_not_of(" \t");
                    args = a == std::string::npos ? "" : args.substr(a, b - a + 1);
                    // The word "raw" takes the message out of the argument check.
                    if (args == "raw") {
                        m.raw = true;
                        continue;
                    }
                    std::string word, why;
                    // Runs one step past the last character, so the final word is closed in the
                    // same way as one followed by a blank. Runs of blanks leave word empty and are
                    // skipped.
                    for (size_t i = 0; i <= args.size(); i++) {
                        if (i < args.size() && args[i] != ' ' && args[i] != '\t') {
                            word.push_back(args[i]);
                            continue;
                        }
                        if (word.empty()) continue;
                        std::string cls;
                        // Each word is a printf conversion without its percent sign: "s" is looked
                        // up as "%s" and gives the class str. A star stands for the int that a
                        // width or precision given as an argument takes. A word whose signature
                        // contains a blank, and so names more than one argument, is refused.
                        if (word == "*")
                            cls = "int";
                        else if (!lang_format_signature("%" + word, &cls, &why) || cls.find(' ') != std::string::npos)
                            return fail("bad argument \"" + word + "\" after \"@\"");
                        if (!m.signature.empty()) m.signature += ' ';
                        m.signature += cls;
                        word.clear();
                    }
                    // An "@" with nothing behind it is refused, as it would look the same as a
                    // message without arguments.
                    if (m.signature.empty()) return fail("\"@\" needs argument words or \"raw\"");
                }
            } else if (is_word("help")) {
                long n;
                if (!advance() || !number(&n, "a help topic") || !small(n, 4095, "a help topic")) return false;
                // Both lists grow together. help_present is needed because an empty help text and
                // a number never given would otherwise look alike.
                if ((size_t)n >= src->helps.size()) src->helps.resize(n + 1), src->help_present.resize(n + 1);
                if (src->help_present[n]) return fail("help " + std::to_string(n) + " given twice");
                src->help_present[n] = true;
                // Each text token is one line of the help topic; unlike message texts they are not
                // joined into one line.
                while (tok.kind == T_TEXT) {
                    if (!help_line(tok.text, &src->helps[n]) || !advance()) return false;
                }
                if (src->helps[n].size() > CFGDAT_HELP_BYTES) return fail("a help text holds at most 32767 bytes");
            } else if (is_word("screen")) {
                long n;
                if (!advance() || !number(&n, "a screen number") || !small(n, 4095, "a screen number")) return false;
                if ((size_t)n >= src->screens.size()) src->screens.resize(n + 1);
                // The reference stays good during screen_body, which adds to the messages and the
                // reference lists but leaves the list of screens alone.
                CfgdatScreen& s = src->screens[n];
                if (s.present) return fail("screen " + std::to_string(n) + " already given at " + s.where);
                s.present = true;
                s.where = where();
                if (!screen_body(&s)) return false;
            } else {
                return fail("expected message, help or screen");
            }
        }
        // Handed over at the end of a complete parse; cfgdat_parse_source reads the copy and marks
        // those messages.
        for (uint16_t f : format_messages)
            src_format_messages.insert(f);
        return ok;
    }
    std::set<uint16_t> src_format_messages;
};

// ---- encoder ----

struct Encoder {
    LangBitWriter bits;
    std::string error;
    // Writes value in width bits, highest first, or refuses it when it needs more: 64 in 6 bits
    // fails with the text of what. Fixed bits that must fit pass an empty text. The test for 32
    // avoids a shift by the full word size. As the result is a bool, fields can be chained with &&
    // and writing stops at the first that fails.
    bool put(uint32_t value, uint32_t width, const char* what) {
        if (width < 32 && value >= (1u << width)) {
            if (error.empty()) error = std::string(what) + " " + std::to_string(value) + " does not fit " +
                                       std::to_string(width) + " bits";
            return false;
        }
        bits.put(value, width);
        return true;
    }
    // Writes 255 as a 0 bit and 8 bits, and 256 as a 1 bit and 20 bits. For a negative bound it
    // hands put() a value one too large for 20 bits, which fails and records the error.
    bool bound(int32_t v) {
        if (v < 0) return put(1u << 20, 20, "a number bound");
        if (v <= 255) return put(0, 1, "") && put((uint32_t)v, 8, "a number bound");
        return put(1, 1, "") && put((uint32_t)v, 20, "a number bound");
    }
    // Writes the nodes one after another and then the end kind, since no count is stored. The work
    // area marker is left out because the reader puts it back.
    bool list(const std::vector<ScreenExpression>& nodes) {
        for (const ScreenExpression& n : nodes)
            if (!n.work_area && !expr(n)) return false;
        // Kind 8 less 2 is 6, so a list ends with the bits 0 110.
        return put(0, 1, "") && put(SX_END - 2, 3, "");
    }
    // The first bits select the form: 10 a literal, 11 a variable, and 0 with three more bits for
    // the rest, where 000 is an empty node and other values are the kind less 2. Changing a width
    // or the order here must go together with the reader, as the stream holds no markers to find
    // the place again.
    bool expr(const ScreenExpression& e) {
        switch (e.kind) {
        case SX_EMPTY:
            return put(0, 4, "");
        case SX_LITERAL:
            // A character class is a literal in memory but has its own kind in the file, with the
            // class in 5 bits where a literal has a 12-bit message number.
            if (e.char_class >= 0) return put(0, 1, "") && put(SX_CLASS - 2, 3, "") && put((uint32_t)e.char_class, 5, "a class");
            return put(2, 2, "") && put(e.message, 12, "a message number");
        case SX_VARIABLE:
            return put(3, 2, "") && put(e.variable, 5, "a variable index");
        case SX_CHOICE:
        case SX_CALL:
        case SX_FORMAT:
            return put(0, 1, "") && put(e.kind - 2u, 3, "") && list(e.nodes);
        case SX_EDIT: {
            // Returns false without a message of its own; cfgdat_encode_screen then reports that a
            // field does not fit.
            if (e.nodes.size() != 4) return false;
            bool ok = put(0, 1, "") && put(SX_EDIT - 2, 3, "") && put(e.field_flag, 1, "a field flag") &&
                      put(e.width, 6, "an edit width") && put(e.max_length, 10, "an edit length") &&
                      expr(e.nodes[0]) && expr(e.nodes[1]) && put(e.mode, 2, "an edit mode");
            // The mode decides what follows: a validator and a target for validation, two bounds
            // for a number, the target alone for the others.
            if (ok && e.mode == EDIT_VALIDATE) ok = expr(e.nodes[2]);
            if (ok && e.mode == EDIT_NUMBER) ok = bound(e.minimum) && bound(e.maximum);
            if (ok && e.mode != EDIT_NUMBER) ok = expr(e.nodes[3]);
            return ok;
        }
        case SX_LIST: {
            if (e.nodes.size() != 4) return false;
            bool ok = put(0, 1, "") && put(SX_LIST - 2, 3, "");
            for (const ScreenExpression& n : e.nodes)
                ok = ok && expr(n);
            return ok && put(e.lines, 5, "a list's lines");
        }
        default:
            error = "an expression of kind " + std::to_string(e.kind) + " cannot be written";
            return false;
        }
    }
};

uint32_t letter_value(char c) {
    if (c >= 'a' && c <= 'z') return (uint32_t)(c - 'a');
    if (c >= 'A' && c <= 'Z') return (uint32_t)(c - 'A' + 26);
    return 64; // refused by the width check
}

} // namespace

// Writes one screen as a bit stream of its own, replacing what *out held. ok runs through all the
// steps, so once a field is refused nothing more is written. On failure *out may contain part of a
// stream and *error says why.
int cfgdat_encode_screen(const ScreenDefinition& d, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    Encoder w{{*out}, {}};
    bool ok = w.put((uint32_t)d.letters.size(), 5, "the letter count");
    for (char c : d.letters)
        ok = ok && w.put(letter_value(c), 6, "a type letter");
    ok = ok && w.expr(d.title) && w.put(d.top, 5, "the top row") && w.put(d.left, 6, "the left column") &&
         w.put(d.bottom, 5, "the bottom row") && w.put(d.right, 7, "the right column") &&
         w.put(d.help_is_expression, 1, "");
    // The flag bit just written tells the reader which of the two forms comes here: an expression
    // or a 9-bit topic.
    ok = ok && (d.help_is_expression ? w.expr(d.help) : w.put(d.help_topic, 9, "a help topic"));
    for (const ScreenStatic& t : d.statics) {
        // Row 0 would be read as the end of the list, and everything behind it would be taken for
        // items.
        if (!t.row) w.error = "a static text on row 0";
        ok = ok && t.row && w.put(t.row, 5, "a row") && w.put(t.column, 6, "a static column") &&
             w.put(t.colour, 5, "a colour index") && w.expr(t.text);
    }
    // Row 0 closes the static texts.
    ok = ok && w.put(0, 5, "");
    if (d.items.size() != d.cells.size()) {
        *error = "items and value cells differ";
        return 0;
    }
    for (size_t i = 0; ok && i < d.items.size(); i++) {
        const ScreenItem& it = d.items[i];
        const ScreenValueCell& c = d.cells[i];
        bool show = it.tag == 1;
        // The tag is also what separates an item from the end of the list, so it is written as 1,
        // 2 or 3 and not as 0. Tag 1 is followed by the show condition; a tag other than 1 and 3
        // goes out as 2.
        ok = w.put(show ? 1 : (it.tag == 3 ? 3 : 2), 2, "") && (!show || w.expr(it.show)) &&
             w.put(it.row, 5, "an item row") && w.put(it.column, 7, "an item column") &&
             w.put(it.width, 7, "an item width") && w.expr(it.label);
        // An empty condition costs a single 0 bit, so "enable none" gives the same bytes as no
        // enable clause.
        bool enable = it.enable.kind != SX_EMPTY;
        ok = ok && w.put(enable, 1, "") && (!enable || w.expr(it.enable)) && w.put(it.own_links, 1, "");
        // Without own links nothing is stored, even if the four fields hold values; those are the
        // reader's defaults and can be worked out again.
        if (ok && it.own_links)
            ok = w.put(it.up, 6, "a link") && w.put(it.down, 6, "a link") && w.put(it.left, 6, "a link") &&
                 w.put(it.right, 6, "a link");
        ok = ok && w.put(c.row, 5, "a value row");
        // Row 0 says that there is no value, and the reader then expects the action next.
        if (ok && c.row) ok = w.put(c.column, 7, "a value column") && w.put(c.width, 7, "a value width") && w.expr(c.display);
        ok = ok && w.expr(c.action);
    }
    // Tag 0 ends the items.
    ok = ok && w.put(0, 2, "");
    for (const ScreenHotkey& k : d.hotkeys) {
        bool expression = k.flags & HOTKEY_EXPRESSION;
        // Each hotkey begins with a 1 bit, and the single 0 bit after the loop ends the list. The
        // expression flag selects between an expression and a 6-bit result, so a hotkey carries
        // one of them.
        ok = ok && w.put(1, 1, "") && w.put(k.flags & HOTKEY_EXTENDED ? 1 : 0, 1, "") && w.put(k.code, 8, "a key") &&
             w.put(expression, 1, "") && (expression ? w.expr(k.expression) : w.put(k.result, 6, "a hotkey result"));
    }
    ok = ok && w.put(0, 1, "");
    if (!ok) *error = w.error.empty() ? "a field does not fit" : w.error;
    return ok ? 1 : 0;
}

// Adds to *src without clearing it, so several sources can be parsed into one set, and they may
// refer to each other's messages and help topics. Numbers must be unique across all of them. On
// failure *src keeps the part already read and is not fit to build from.
int cfgdat_parse_source(const std::string& path, const std::string& content, CfgdatSource* src,
                        std::string* error) {
    Parser p(path, content, src);
    if (!p.parse()) {
        *error = p.lex.error.empty() ? path + ": cannot be read" : p.lex.error;
        return 0;
    }
    // Makes room for the number if needed and marks it as a screen format. The entry stays not
    // present when no text was given, and the added reference makes cfgdat_build report it.
    for (uint16_t f : p.src_format_messages) {
        if (f >= src->messages.size()) src->messages.resize(f + 1);
        src->messages[f].screen_format = true;
        src->message_refs.emplace_back(f, path);
    }
    return 1;
}

namespace {

// Grows the vector first and then writes into the two new bytes, because cfg_put16 fills memory
// that must already exist.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 2);
    cfg_put16(out.data() + out.size() - 2, v);
}
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    cfg_put32(out.data() + at, v);
}

// Symbols of a set of texts: index_of and the 256-bit map.
uint32_t symbols_of(const std::vector<const std::string*>& texts, int index_of[256], uint8_t map[32]) {
    // Numbers the byte values in use in ascending order. Encoder and reader agree on the numbers
    // because the map lists the values in that same order, so no table needs to be stored.
    bool present[256] = {};
    for (const std::string* t : texts)
        for (unsigned char c : *t)
            present[c] = true;
    uint32_t n = 0;
    memset(map, 0, 32);
    for (int v = 0; v < 256; v++) {
        index_of[v] = present[v] ? (int)n++ : -1;
        if (present[v]) map[v / 8] |= (uint8_t)(0x80 >> (v % 8));
    }
    return n;
}

// The text of a literal while the file is still being built, taken from the source. The pointer
// refers into src and holds as long as its messages are not changed. An unknown number gives an
// empty text and not null.
const char* message_lookup(const ScreenExpression& literal, void* context) {
    const CfgdatSource* src = (const CfgdatSource*)context;
    if (literal.char_class >= 0) return cfgdat_class_text(literal.char_class);
    return literal.message < src->messages.size() ? src->messages[literal.message].text.c_str() : "";
}

// All texts from number 1 on, each with its terminator. The number of a message is its position,
// so numbers not given must still add an empty text: messages 1 "A" and 3 "B" give A, NUL, NUL, B,
// NUL.
std::string message_bytes(const CfgdatSource& src) {
    std::string bytes;
    for (size_t n = 1; n < src.messages.size(); n++) {
        bytes += src.messages[n].text;
        bytes.push_back(0);
    }
    return bytes;
}

} // namespace

// Turns a parsed source into the file in three stages: checks on the source, encoding, and reading
// the result back with the same readers the program uses. Each failure returns 0 with *error set
// and leaves *image as it was.
int cfgdat_build(const CfgdatSource& src, std::vector<uint8_t>* image, std::string* error) {
    // References.
    for (const auto& [n, at] : src.message_refs)
        if (n >= src.messages.size() || !src.messages[n].present) {
            *error = at + ": message " + std::to_string(n) + " is not given";
            return 0;
        }
    // The size is tested first, since a topic past the end of the list has no entry in
    // help_present either.
    for (const auto& [n, at] : src.help_refs)
        if (n >= src.helps.size() || !src.help_present[n]) {
            *error = at + ": help topic " + std::to_string(n) + " is not given";
            return 0;
        }
    // Messages against what the program passes; screen formats against their screens.
    for (size_t n = 1; n < src.messages.size(); n++) {
        const CfgdatMessage& m = src.messages[n];
        // Skips numbers not given, messages marked raw and screen formats without an "@" list,
        // which are compared with their screens below. A screen format that does have a list has
        // to pass both checks.
        if (!m.present || m.raw || (m.screen_format && m.signature.empty())) continue;
        std::string found, why;
        if (!lang_format_signature(m.text, &found, &why)) {
            *error = m.where + ": message " + std::to_string(n) + ": " + why;
            return 0;
        }
        // The classes must agree in number and order: "%i of %s" with "@ i i" gives "int str"
        // against "int int" and is refused. A text without conversions matches a message without a
        // list.
        if (found != m.signature) {
            *error = m.where + ": message " + std::to_string(n) + ": the text takes (" + found +
                     ") but the program passes (" + m.signature + ")";
            return 0;
        }
    }
    for (size_t n = 0; n < src.screens.size(); n++) {
        const CfgdatScreen& s = src.screens[n];
        std::string why;
        if (s.present && !cfgdat_screen_formats_fit(s.definition, message_lookup, (void*)&src, &why)) {
            *error = s.where + ": screen " + std::to_string(n) + ": " + why;
            return 0;
        }
    }
    // The highest number plus one, which counts the unused entry 0; with no messages at all it is
    // still 1. It has to fit 12 bits, so the last usable number is 4094.
    uint32_t m = (uint32_t)(src.messages.size() > 1 ? src.messages.size() : 1);
    if (m > CFGDAT_MESSAGES_MAX) {
        *error = "more messages than 12 bits can count (the last number is 4094)";
        return 0;
    }
    std::string messages = message_bytes(src);
    // The decoded size is stored in 16 bits, and it includes the terminators and the empty texts
    // of numbers not given.
    if (messages.size() > CFGDAT_MESSAGE_BYTES) {
        *error = "the messages take " + std::to_string(messages.size()) + " bytes; the block holds 65535";
        return 0;
    }

    std::vector<uint8_t> out(CFGDAT_HELP_TABLE_AT, 0);
    static const char banner[] = "Corvane tavcfg.dat\r\n\x1a";
    // Written without the literal's closing NUL. The readers start at offset 136, so this text has
    // no effect on them.
    memcpy(out.data(), banner, sizeof banner - 1);
    out[CFGDAT_VERSION_AT] = CFGDAT_VERSION;
    size_t helps = src.helps.size(), screens = src.screens.size();
    // The help offsets and the index are laid out before the blocks because their sizes are known
    // now. They start as 0, which stays in place for topics and screens that do not exist, and are
    // filled in as each block is appended.
    out.resize(out.size() + 4 * helps);
    size_t index = out.size();
    set32(out, CFGDAT_INDEX_AT, (uint32_t)index);
    out.resize(out.size() + 4 + 4 * screens);

    // Message block.
    set32(out, index, (uint32_t)out.size());
    put16(out, (uint32_t)messages.size());
    {
        int index_of[256];
        uint8_t map[32];
        uint32_t symbols = symbols_of({&messages}, index_of, map);
        LangBitWriter bits{out};
        // The same count that the decode-back below compares with table.count.
        bits.put(m, 12);
        for (uint8_t b : map)
            bits.put(b, 8);
        uint32_t codes = lang_lzw_put_codes(messages, index_of, symbols, bits);
        // The reader's dictionary for this block has a fixed size, so the limit is on the codes
        // and not on the bytes. Varied text reaches it first, repetitive text runs into the 65535
        // bytes instead.
        if (codes > CFGDAT_MESSAGE_CODES) {
            *error = "the messages need " + std::to_string(codes) + " codes; the block has room for 16000";
            return 0;
        }
    }
    // Help texts over one map.
    {
        // The file has room for a single help map, so the symbols are collected over all topics
        // before the first is encoded. Topics not given are empty strings and add no symbols.
        std::vector<const std::string*> texts;
        for (const std::string& h : src.helps)
            texts.push_back(&h);
        int index_of[256];
        uint8_t map[32];
        uint32_t symbols = symbols_of(texts, index_of, map);
        memcpy(out.data() + CFGDAT_HELP_MAP_AT, map, 32);
        for (size_t n = 0; n < helps; n++) {
            if (!src.help_present[n]) continue;
            set32(out, CFGDAT_HELP_TABLE_AT + 4 * n, (uint32_t)out.size());
            put16(out, (uint32_t)src.helps[n].size());
            // The dictionary size precedes the codes but is the result of writing them. Its place
            // is kept as an index, since the vector may move its storage while the codes are
            // added.
            size_t count_at = out.size();
            put16(out, 0);
            LangBitWriter bits{out};
            uint32_t codes = lang_lzw_put_codes(src.helps[n], index_of, symbols, bits);
            // The dictionary size of a help record is a 16-bit field.
            if (codes > 0xFFFF) {
                *error = "help topic " + std::to_string(n) + " needs more than 65535 codes";
                return 0;
            }
            cfg_put16(out.data() + count_at, codes);
        }
    }
    for (size_t n = 0; n < screens; n++) {
        const CfgdatScreen& s = src.screens[n];
        if (!s.present) continue;
        // Encoded into a vector of its own because cfgdat_encode_screen clears its output.
        // Appending it afterwards starts each screen on a byte boundary, as the byte offsets in
        // the index require.
        std::vector<uint8_t> bits;
        std::string why;
        if (!cfgdat_encode_screen(s.definition, &bits, &why)) {
            *error = s.where + ": screen " + std::to_string(n) + ": " + why;
            return 0;
        }
        set32(out, index + 4 + 4 * n, (uint32_t)out.size());
        out.insert(out.end(), bits.begin(), bits.end());
    }
    // Must follow the last change to the file, since it covers all bytes from 141 on, the offsets
    // included. The field itself lies before that range.
    set32(out, CFGDAT_CRC_AT, cfgdat_crc(out.data(), out.size()));

    // Decode everything back.
    if (cfgdat_check(out.data(), out.size()) != CFGDAT_GOOD) {
        *error = "the file does not pass its own check";
        return 0;
    }
    MessageTable table;
    LangError why;
    // The count is compared as well, so the loop over the entries below cannot run past the table.
    if (!cfgdat_decode_messages(out.data(), out.size(), &table, &why) || table.count != m) {
        *error = std::string("the messages do not decode: ") + lang_error_text(why);
        lang_free_section(&table);
        return 0;
    }
    // Entry 0 holds no message and is left out. The table is freed on each way out, the error
    // paths included.
    for (uint32_t n = 1; n < m; n++)
        if (!table.entries[n] || src.messages[n].text != table.entries[n]) {
            *error = "message " + std::to_string(n) + " decodes to another text";
            lang_free_section(&table);
            return 0;
        }
    lang_free_section(&table);
    for (size_t n = 0; n < helps; n++) {
        std::string text;
        if (src.help_present[n] && (!cfgdat_decode_help(out.data(), out.size(), (uint32_t)n, &text) || text != src.helps[n])) {
            *error = "help topic " + std::to_string(n) + " decodes to another text";
            return 0;
        }
    }
    // Screens are compared by encoding both sides again and not field by field. The two
    // definitions may differ in memory, because the reader fills in default links that the source
    // does not have, but without own links the encoder leaves those out and the bytes must be
    // equal.
    for (size_t n = 0; n < screens; n++) {
        if (!src.screens[n].present) continue;
        ScreenDefinition back;
        std::vector<uint8_t> a, b;
        std::string w;
        if (!cfgdat_parse_screen(out.data(), out.size(), (uint32_t)n, &back) ||
            !cfgdat_encode_screen(back, &a, &w) || !cfgdat_encode_screen(src.screens[n].definition, &b, &w) || a != b) {
            *error = "screen " + std::to_string(n) + " reads back differently";
            return 0;
        }
    }
    // The caller's image changes here and nowhere earlier, after every check has passed.
    image->swap(out);
    return 1;
}

namespace {

// Writes bytes as a C string literal. A newline in a message becomes \012, so the output stays on
// one line until a NUL ends the message.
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
            // Three octal digits each time: an escape takes at most three, so a digit that follows
            // in the text cannot be drawn into it. NUL followed by "1" is written as \0001.
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
        // Closes the literal after each NUL and opens another on the next line, which puts one
        // message on a line. Adjacent literals are joined by the compiler, so the bytes do not
        // change.
        if (c == 0) out += "\"\n    \"";
    }
    return out + "\"";
}

} // namespace

// Produces a C++ source with the messages and their argument lists for building into the program.
// It uses src as it stands and makes none of the checks of cfgdat_build.
std::string cfgdat_builtin_source(const CfgdatSource& src) {
    std::string out = "// Made by tavdatc from lang/tavcfg/: the configuration program's own copy of its messages\n"
                      "// and what it passes to each.\n"
                      "#include \"core/lang/lang_internal.h\"\n\n"
                      "extern const char cfglang_builtin_bytes[];\nextern const uint32_t cfglang_builtin_length;\n"
                      "extern const LangSignature cfglang_signatures[];\nextern const size_t cfglang_signature_count;\n\n";
    // The same run of NUL-terminated texts that the message block holds, so both are numbered
    // alike.
    std::string bytes = message_bytes(src);
    out += "const char cfglang_builtin_bytes[] =\n    " + c_literal(bytes) + ";\n";
    // The literal adds one more NUL at the end of the array; this length does not count it.
    out += "const uint32_t cfglang_builtin_length = " + std::to_string(bytes.size()) + ";\n\n";
    out += "const LangSignature cfglang_signatures[] = {\n";
    size_t count = 0;
    for (size_t n = 1; n < src.messages.size(); n++) {
        const CfgdatMessage& m = src.messages[n];
        // A message without a fixed list gets nullptr: those marked raw, and screen formats whose
        // arguments are given by their screens.
        bool raw = m.raw || (m.screen_format && m.signature.empty());
        // Messages that take no arguments are left out, so having no entry means that the text
        // should hold no conversions.
        if (!m.present || (!raw && m.signature.empty())) continue;
        out += "    {0, " + std::to_string(n) + ", " + (raw ? std::string("nullptr") : "\"" + m.signature + "\"") + "},\n";
        count++;
    }
    // The closing entry is not part of the count, and it keeps the array from being empty when no
    // message takes arguments.
    out += "    {255, 0, nullptr},\n};\nconst size_t cfglang_signature_count = " + std::to_string(count) + ";\n";
    return out;
}
