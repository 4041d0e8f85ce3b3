// Header lists: reading, lower-casing, freeing, and the match rules over them.
#include "mail/mime/header_list.h"

#include "core/os/wildcard.h"

#include <cstdlib>
#include <cstring>

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

bool same_text_nocase(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The field being gathered: one growing block; appends past the field's cap are dropped.
struct Accumulator {
    char* text = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    // false when the bytes (or some of them) did not fit the cap or the memory.
    bool append(const char* p, size_t n) {
        bool whole = true;
        if (used + n > HEADER_FIELD_MAX) {
            n = HEADER_FIELD_MAX - used;
            whole = false;
        }
        if (used + n + 1 > capacity) {
            size_t grown = capacity + HEADER_GROW_STEP;
            while (used + n + 1 > grown)
                grown += HEADER_GROW_STEP;
            char* t = static_cast<char*>(realloc(text, grown));
            if (!t) return false;
            text = t;
            capacity = grown;
        }
        memcpy(text + used, p, n);
        used += n;
        text[used] = 0;
        return whole;
    }
    void drop() {
        free(text);
        text = nullptr;
        used = capacity = 0;
    }
};

// Turns the gathered text into a node: the name up to and with its colon, a NUL, the value. One block
// holds both; the name is moved, never cut, so a colon followed directly by the value keeps it.
HeaderField* make_field(const Accumulator& acc) {
    const char* t = acc.text;
    size_t n = acc.used;
    size_t name_end = 0;
    while (name_end < n && t[name_end] != ':' && !is_blank(t[name_end]))
        name_end++;
    if (name_end < n && t[name_end] == ':') name_end++; // the colon stays with the name
    size_t value = name_end;
    while (value < n && is_blank(t[value]))
        value++;
    char* block = static_cast<char*>(malloc(name_end + 1 + (n - value) + 1));
    HeaderField* field = static_cast<HeaderField*>(malloc(sizeof(HeaderField)));
    if (!block || !field) {
        free(block);
        free(field);
        return nullptr;
    }
    memcpy(block, t, name_end);
    block[name_end] = 0;
    memcpy(block + name_end + 1, t + value, n - value);
    block[name_end + 1 + (n - value)] = 0;
    field->name = block;
    field->value = block + name_end + 1;
    field->kind = header_field_kind(block);
    field->next = nullptr;
    return field;
}

bool hits(const MatchRule& rule, const HeaderField* f, int subject_flag) {
    unsigned selector = rule.field();
    if (selector == 3) {
        if (!same_text_nocase(f->name, rule.header_name())) return false;
    } else if (f->kind != selector) {
        return false;
    }
    bool hit = false;
    switch (rule.comparison()) {
    case 0:
        hit = wildcard_match(f->value, rule.pattern()) != 0;
        break;
    case 1:
        hit = strstr(f->value, rule.pattern()) != nullptr;
        break;
    case 2:
        hit = true;
        break;
    default:
        break;
    }
    return hit || (selector == HEADER_SUBJECT && subject_flag);
}

} // namespace

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
    if (this != &other) {
        free_header_list(*this);
        first = other.first;
        cut = other.cut;
        other.first = nullptr;
    }
    return *this;
}

HeaderList::~HeaderList() {
    free_header_list(*this);
}

uint8_t header_field_kind(const char* name) {
    if (same_text_nocase(name, "from:")) return HEADER_FROM;
    if (same_text_nocase(name, "to:") || same_text_nocase(name, "cc:")) return HEADER_TO_CC;
    if (same_text_nocase(name, "subject:")) return HEADER_SUBJECT;
    return HEADER_OTHER;
}

HeaderList read_header_list(BufferedFile* file) {
    HeaderList list;
    Accumulator acc;
    size_t total = 0; // bytes of the fields kept so far
    bool previous_complete = true;
    char line[HEADER_LINE_MAX + 1] = {};
    auto finish_field = [&] {
        if (!acc.text) return;
        if (HeaderField* f = make_field(acc)) {
            f->next = list.first;
            list.first = f;
            total += acc.used;
        }
        acc.drop();
    };
    while (file_read_line(line, file)) {
        char* p = line[0] == 0x01 ? line + 1 : line;
        size_t n = strlen(p);
        bool complete = false;
        while (n && (p[n - 1] == '\r' || p[n - 1] == '\n')) {
            p[--n] = 0;
            complete = true;
        }
        bool continuation = is_blank(p[0]);
        if (!continuation && previous_complete) {
            finish_field();
            if (n == 0) return list;
        }
        if (continuation) {
            // One white-space character joins the lines: the last of the run.
            while (is_blank(p[1])) {
                p++;
                n--;
            }
        }
        previous_complete = complete;
        if (total + acc.used >= HEADER_TOTAL_MAX) {
            list.cut = true; // read on to the end of the header, keep nothing more
            continue;
        }
        if (total + acc.used + n > HEADER_TOTAL_MAX) {
            n = HEADER_TOTAL_MAX - total - acc.used;
            list.cut = true;
        }
        if (!acc.append(p, n)) list.cut = true;
    }
    // A header cut off by the end of the file keeps its last field: a message without a body
    // must not slip past a rule.
    finish_field();
    return list;
}

void lowercase_header_list(HeaderList& list) {
    for (HeaderField* f = list.first; f; f = f->next) {
        for (char* c = f->name; *c; c++)
            *c = lower(*c);
        for (char* c = f->value; *c; c++)
            *c = lower(*c);
    }
}

void free_header_list(HeaderList& list) {
    HeaderField* f = list.first;
    list.first = nullptr;
    while (f) {
        HeaderField* next = f->next;
        free(f->name);
        free(f);
        f = next;
    }
}

int match_rules(size_t count, const MatchRule* rules, const HeaderField* list, int subject_flag) {
    size_t i = 0;
    while (i < count) {
        const MatchRule& rule = rules[i];
        bool hit = false;
        for (const HeaderField* f = list; f && !hit; f = f->next)
            hit = hits(rule, f, subject_flag);
        bool holds = hit != (rule.negate() != 0);
        if (holds) {
            while (rules[i].chaining() == 1 && i + 1 < count) // the rest of the OR group
                i++;
            if (rules[i].chaining() == 2) return 1;
            i++;
        } else if (rule.chaining() == 1 && i + 1 < count) {
            i++; // the next alternative of the group
        } else {
            // The group failed; a last rule that says "or with the next" has no next to try.
            return 0;
        }
    }
    return 1;
}
