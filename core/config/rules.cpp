// Reading and writing rule lists.
#include "core/config/rules.h"

#include <algorithm>

void match_rule_finish(MatchRule* rule) {
    // The text ends inside its 50 bytes even when the file's did not.
    cfg_terminate_texts(match_rule_table, rule->bytes);
    if (rule->field() == 3) {
        size_t name = strnlen(rule->text(), MatchRule::text_size);
        // A name of 7 characters puts the pattern at 8, just past the NUL. A name of 49 would give
        // 50, so the offset stops at 49, the closing NUL, and the pattern reads as empty.
        rule->set_pattern_offset(uint32_t(std::min<size_t>(name + 1, MatchRule::text_size - 1)));
    } else {
        rule->set_pattern_offset(0);
    }
}

MatchRule make_match_rule(uint8_t flags, const char* name_or_pattern, const char* pattern) {
    MatchRule r{};
    r.set_flags(flags);
    char* text = r.text_buffer();
    size_t room = MatchRule::text_size - 1;
    size_t n = std::min(strlen(name_or_pattern), room);
    memcpy(text, name_or_pattern, n);
    // The NUL between the name and the pattern comes from the zeroed rule. With 49 usable bytes, a
    // name of 10 leaves 38 for the pattern; one of 48 or more leaves none and the pattern is
    // dropped.
    if (r.field() == 3 && pattern && n + 1 < room) {
        size_t p = std::min(strlen(pattern), room - n - 1);
        memcpy(text + n + 1, pattern, p);
    }
    match_rule_finish(&r);
    return r;
}

bool read_rules(ConfigReader& in, std::vector<MatchRule>* rules, unsigned count) {
    rules->assign(count, MatchRule{});
    for (MatchRule& r : *rules) {
        if (!in.take(r.bytes, MATCH_RULE_FILE_SIZE)) return false;
        match_rule_finish(&r);
    }
    return true;
}

bool read_rule_lists(ConfigReader& in, std::vector<RuleList>* lists, unsigned count) {
    lists->assign(count, RuleList{});
    for (RuleList& l : *lists) {
        if (!in.take(l.bytes, RULE_LIST_HEAD_SIZE)) return false;
        if (l.kind() == 2) l.line = in.line();
        if (!read_rules(in, &l.rules, l.stated_count())) return false;
    }
    // Catches a failure in reading the line of a last list that states no rules, which no take
    // reports.
    return !in.failed;
}

void write_rules(ConfigWriter& out, const std::vector<MatchRule>& rules) {
    for (const MatchRule& r : rules)
        out.put(r.bytes, MATCH_RULE_FILE_SIZE);
}

size_t rule_list_count(const std::vector<RuleList>& lists) {
    return std::min<size_t>(lists.size(), RULE_LISTS_MAX);
}

void write_rule_lists(ConfigWriter& out, const std::vector<RuleList>& lists, size_t count) {
    for (size_t k = 0; k < count && k < lists.size(); k++) {
        const RuleList& l = lists[k];
        // A copy takes the corrected count, so the caller's list stays as it is: 40 rules are
        // stated as 31, and the loop below writes exactly 31.
        RuleListHead head = l;
        head.set_stated_count(uint32_t(std::min<size_t>(l.rules.size(), RULE_LIST_MAX_RULES)));
        out.put(head.bytes, RULE_LIST_HEAD_SIZE);
        if (l.kind() == 2) out.line(l.line);
        for (size_t i = 0; i < head.stated_count(); i++)
            out.put(l.rules[i].bytes, MATCH_RULE_FILE_SIZE);
    }
}
