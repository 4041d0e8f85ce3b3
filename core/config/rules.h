// Rule lists: match rules over RFC 822 header fields kept by the mail accounts, the gateway and the
// e-mail poll records of nodes. Reading and writing only; evaluation is the mail side's.
#pragma once

#include "core/record/image.h"
#include "core/record/record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum : size_t {
    MATCH_RULE_FILE_SIZE = 51,
    RULE_LIST_HEAD_SIZE = 2,
    RULE_LIST_MAX_RULES = 31,
    RULE_LISTS_MAX = 255, // every owner counts its lists in one byte
};

// 51 bytes on file: u8 flags, char[50] text (for field 3 the header name, NUL, the pattern). In
// memory one more byte: the pattern's offset in the text.
#define MATCH_RULE_FIELDS(X)                                                                                 \
    X(flags, 0, U8, 0, 0)                                                                                    \
    X(field, 0, BITS, 0, 2) /* 0 from, 1 to and cc, 2 subject, 3 a named header field */                     \
    X(negate, 0, BITS, 2, 1)                                                                                 \
    X(comparison, 0, BITS, 3, 2)                                                                             \
    X(chaining, 0, BITS, 5, 2)                                                                               \
    X(text, 1, TEXT, 50, 0)                                                                                  \
    X(pattern_offset, 51, U8, 0, 0) /* in memory only */

struct MatchRule {
    uint8_t bytes[MATCH_RULE_FILE_SIZE + 1];

    MATCH_RULE_FIELDS(CF_ACCESSOR)

    const char* pattern() const { return text() + pattern_offset(); }
    const char* header_name() const { return field() == 3 ? text() : ""; }
};

// Builds a rule (the text is cut to fit; for field 3 the name and the pattern are stored apart).
MatchRule make_match_rule(uint8_t flags, const char* name_or_pattern, const char* pattern = nullptr);
// Sets the pattern offset from the text and makes the text end in a NUL inside its 50 bytes.
void match_rule_finish(MatchRule* rule);

// The head of a rule list: the list kind and its number of rules, and an option byte kept as read.
// Kind 2 carries one text line.
#define RULE_LIST_HEAD_FIELDS(X)                                                                             \
    X(kind, 0, BITS, 0, 3)                                                                                   \
    X(stated_count, 0, BITS, 3, 5)                                                                           \
    X(list_options, 1, U8, 0, 0)

struct RuleListHead {
    uint8_t bytes[RULE_LIST_HEAD_SIZE] = {0, 0};
    RULE_LIST_HEAD_FIELDS(CF_ACCESSOR)
};

struct RuleList : RuleListHead {
    std::string line;
    std::vector<MatchRule> rules;
};

extern const ConfigFieldTable match_rule_table;
extern const ConfigFieldTable rule_list_head_table;

// Reads count lists in sequence; false when the image ended early (the reader is then failed).
bool read_rule_lists(ConfigReader& in, std::vector<RuleList>* lists, unsigned count);
// Reads count 51-byte rules into 52-byte slots (rule arrays without a list head).
bool read_rules(ConfigReader& in, std::vector<MatchRule>* rules, unsigned count);
// Writes the first count lists (the number the owner's count byte states): head, for kind 2 the
// line with its NUL, the rules as 51 bytes each. The head's count bits are set from the rule array,
// which holds at most 31 rules.
void write_rule_lists(ConfigWriter& out, const std::vector<RuleList>& lists, size_t count);
// The number of lists an owner can state: at most RULE_LISTS_MAX.
size_t rule_list_count(const std::vector<RuleList>& lists);
void write_rules(ConfigWriter& out, const std::vector<MatchRule>& rules);
