// Reading and writing rule lists.
#include "core/config/rules.h"

#include <algorithm>

void match_rule_finish(MatchRule* rule) {
    rule->bytes[MATCH_RULE_TEXT] = 0; // the text ends inside its 50 bytes even when the file's did not
    if ((rule->bytes[0] & 3) == 3) {
        size_t name = strnlen(reinterpret_cast<const char*>(rule->bytes + 1), MATCH_RULE_TEXT);
        rule->bytes[51] = uint8_t(std::min<size_t>(name + 1, MATCH_RULE_TEXT - 1));
    } else {
        rule->bytes[51] = 0;
    }
}

MatchRule make_match_rule(uint8_t flags, const char* name_or_pattern, const char* pattern) {
    MatchRule r{};
    r.bytes[0] = flags;
    char* text = reinterpret_cast<char*>(r.bytes + 1);
    size_t room = MATCH_RULE_TEXT - 1;
    size_t n = std::min(strlen(name_or_pattern), room);
    memcpy(text, name_or_pattern, n);
    if ((flags & 3) == 3 && pattern && n + 1 < room) {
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
        if (!in.take(l.head, RULE_LIST_HEAD_SIZE)) return false;
        if (l.kind() == 2) l.line = in.line();
        if (!read_rules(in, &l.rules, l.stated_count())) return false;
    }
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
        size_t n = std::min<size_t>(l.rules.size(), RULE_LIST_MAX_RULES);
        out.u8((l.head[0] & 7) | n << 3);
        out.u8(l.head[1]);
        if (l.kind() == 2) out.line(l.line);
        for (size_t i = 0; i < n; i++)
            out.put(l.rules[i].bytes, MATCH_RULE_FILE_SIZE);
    }
}
