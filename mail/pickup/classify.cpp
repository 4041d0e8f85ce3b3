// The header pass, the account rules, the sender search and the scan of the first body lines.
#include "mail/pickup/classify.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "mail/mime/rfc822.h"
#include "mail/pickup/pickup.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// Fills one classification record from a message file in a single run. The header fields are
// walked first and give the texts and most kind bits; the same list, completed from the binary FTN
// header if there is one, then feeds the account rules and, when none matches, the search through
// the nodes. The first body lines come last, because one of their tests depends on what the
// subject said. Kind and decision bits are only added, never cleared.
enum : int { BODY_LINES = 7, BODY_LINE_MAX = 511 };

bool begins_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

void lower_in_place(char* p) {
    // Only ASCII letters change, whatever the locale: 'B' (66) becomes 'b' (98), and bytes of
    // other character sets stay as they are.
    for (; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p + 32);
}

std::string lowered(const char* p) {
    std::string s(p);
    lower_in_place(s.data());
    return s;
}

// "%x-%x" of two non-zero hexadecimal numbers, as the ALLFIX lines carry them.
bool allfix_numbers(const char* p) {
    char* end;
    while (*p == ' ' || *p == '\t')
        p++;
    // strtoul would itself skip blanks and take a sign, so a digit is demanded before each number.
    // "1a-2f" gives 26 and 47 and passes; "0-5" fails on the zero.
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long a = strtoul(p, &end, 16);
    if (*end != '-' || !isxdigit(static_cast<unsigned char>(end[1]))) return false;
    unsigned long b = strtoul(end + 1, &end, 16);
    return a != 0 && b != 0;
}

// The configured header name ends with or without its colon; the field's name has one.
bool is_recipient_field(const char* name, const std::string& configured) {
    // Comparing zero characters finds equality, so an empty setting would match every field.
    if (configured.empty()) return false;
    return strncasecmp(name, configured.c_str(), configured.size()) == 0;
}

// Name and value share one block: for "to:" the name takes bytes 0 to 3 with its terminator and
// the value starts at 4. If memory runs out the list stays as it was.
void add_field(HeaderList& list, const char* name, const std::string& value) {
    size_t n = strlen(name);
    char* block = static_cast<char*>(malloc(n + 1 + value.size() + 1));
    HeaderField* f = static_cast<HeaderField*>(malloc(sizeof(HeaderField)));
    if (!block || !f) {
        free(block);
        free(f);
        return;
    }
    memcpy(block, name, n + 1);
    memcpy(block + n + 1, value.c_str(), value.size() + 1);
    f->name = block;
    f->value = block + n + 1;
    f->kind = header_field_kind(name);
    f->next = list.first; // newest first: it counts as the last field
    list.first = f;
}

// A null name accepts any field of the kind; a name is needed where one kind covers several
// fields, as with To and Cc.
bool has_kind(const HeaderList& list, uint8_t kind, const char* name) {
    for (const HeaderField* f = list.first; f; f = f->next)
        if (f->kind == kind && (!name || strcasecmp(f->name, name) == 0)) return true;
    return false;
}

// Returns the first mail node in list order whose rules match. Nodes without rules, or whose poll
// record cannot be loaded, are passed over.
NodeRecord* find_sender(const HeaderList& list, int subject_flag) {
    for (NodeRecord& node : g_nodes.nodes) {
        if (node.poll_kind() != NODE_KIND_MAIL) continue;
        std::unique_lock<CriticalSection> hold;
        // Held while the record is loaded and its rules are matched, and released at the end of
        // each turn, so the caller gets the node unlocked.
        if (node.lock) hold = std::unique_lock<CriticalSection>(*node.lock);
        if (!node.loaded(SUB_POLL) && !load_node_poll_record(&node)) continue;
        const std::vector<MatchRule>& rules = node.poll.rules;
        if (rules.empty()) continue;
        if (match_rules(rules.size(), rules.data(), list.first, subject_flag)) return &node;
    }
    return nullptr;
}

} // namespace

int address_list_holds(const char* text, const char* address) {
    if (!text || !address || !*address) return 0;
    std::string copy(text);
    for (char* a : rfc822_all_addresses(copy))
        if (strcasecmp(a, address) == 0) return 1;
    return 0;
}

const HeaderField* classify_incoming_email(BufferedFile* file, IncomingClassification* c, const char* own_address) {
    const MailAccount* account = c->context ? c->context->account : nullptr;
    if (own_address && !*own_address) own_address = nullptr;
    file_seek(file, 0, 0);
    unsigned type = account ? account->transport_type() : 0;
    if (type == 2 || type == 3) {
        // On success the file stands just behind the binary header, where the text header is then
        // read. After a short read it goes back to the start and the same bytes are read as text.
        if (file_read(c->ftn_header.bytes, 1, MessageHeader::SIZE, file) == MessageHeader::SIZE)
            c->kind |= CLASS_FTN_HEADER;
        else
            file_seek(file, 0, 0);
    }
    c->headers = read_header_list(file);
    int64_t body_at = file_tell(file);

    // The list keeps the newest field first; the pass goes in the order of the header.
    std::vector<HeaderField*> fields;
    for (HeaderField* f = c->headers.first; f; f = f->next)
        fields.push_back(f);
    bool transx_subject = false;
    bool header_option = account && account->has_line1();
    // A recipient set by the caller wins over the account's header option.
    bool recipient_set = !c->recipient.empty();
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        HeaderField* f = *it;
        switch (f->kind) {
        case HEADER_TO_CC:
            // The text is copied before the field is lowered, so c->to keeps its case while the
            // rules later see the value in lower case.
            if (f->name[0] == 't' || f->name[0] == 'T') c->to = f->value;
            lower_in_place(f->value);
            // Bare addresses compared whole: "xbob@example.test" is not "bob@example.test".
            if (own_address && address_list_holds(f->value, own_address)) c->decision |= DECIDE_ADDRESSED;
            break;
        case HEADER_FROM:
            c->from = f->value;
            break;
        case HEADER_SUBJECT: {
            c->subject = f->value;
            const char* s = f->value;
            if (begins_nocase(s, "ftn mail transport")) {
                c->kind |= CLASS_SEAT;
            } else if (begins_nocase(s, "receipt") || begins_nocase(s, "transport")) {
                // Only a hint: CLASS_TRANSX also needs a "Trans-" line in the body.
                transx_subject = true;
            } else if (g_config.tavfix_on() && begins_nocase(s, "tavfix") && (s[6] == 0 || s[6] == ' ')) {
                c->decision |= DECIDE_TAVFIX;
            } else {
                std::string t(s);
                // Trailing blanks are dropped and the rest must be the whole word: "FREQ " counts,
                // "freq list" does not.
                while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
                    t.pop_back();
                if (strcasecmp(t.c_str(), "freq") == 0) c->kind |= CLASS_FREQ;
            }
            break;
        }
        default:
            if (strcasecmp(f->name, "x-mailer:") == 0) {
                std::string v = lowered(f->value);
                if (v.find("fidonet 2 internet") != std::string::npos)
                    c->kind |= CLASS_FIDO2INT;
                else if (v.find("corvane") != std::string::npos && v.find("gateway") == std::string::npos)
                    c->kind |= CLASS_OWN;
            } else if (strcasecmp(f->name, "reply-to:") == 0) {
                c->reply_address = f->value;
            } else if (strcasecmp(f->name, "date:") == 0) {
                c->date = f->value;
            } else if (strcasecmp(f->name, "replyaddr") == 0 || strcasecmp(f->name, "replyaddr:") == 0) {
                // Fills only an empty address, while Reply-To overwrites, so a non-empty Reply-To
                // wins in either order.
                if (c->reply_address.empty()) c->reply_address = f->value;
            }
            if (begins_nocase(f->name, "x-fids")) c->kind |= CLASS_FIDS;
            break;
        }
        // Tried on each field whatever its kind, until one yields an address.
        if (header_option && !recipient_set && is_recipient_field(f->name, account->line1)) {
            std::string value = lowered(f->value);
            bool found = true;
            if (account->has_line2()) {
                std::string pattern = lowered(account->line2.c_str());
                size_t at = pattern.empty() ? 0 : value.find(pattern);
                if (at == std::string::npos)
                    found = false;
                else
                    value.erase(0, at);
            }
            if (found) {
                // The address is cut out of a copy, because the recipient keeps the whole
                // remaining text. Without an "@" the search goes on with the next field.
                std::string first = value;
                rfc822_first_address(first);
                if (first.find('@') != std::string::npos) {
                    c->recipient = value;
                    recipient_set = true;
                    if (own_address && address_list_holds(value.c_str(), own_address))
                        c->decision |= DECIDE_ADDRESSED;
                }
            }
        }
    }

    if (c->kind & CLASS_FTN_HEADER) {
        if (!has_kind(c->headers, HEADER_SUBJECT, nullptr)) add_field(c->headers, "subject:", c->ftn_header.subject());
        // Asked for by name, since a Cc alone must not keep the To from being added. These fields
        // come after the pass above, so they serve the rules and the sender search.
        if (!has_kind(c->headers, HEADER_TO_CC, "to:")) add_field(c->headers, "to:", c->ftn_header.to());
        if (!has_kind(c->headers, HEADER_FROM, nullptr)) add_field(c->headers, "from:", c->ftn_header.from());
    }

    // The account's rules from the last: when two match, the later one decides.
    if (account) {
        for (size_t i = account->rules.size(); i-- > 0;) {
            const RuleList& rule = account->rules[i];
            if (!match_rules(rule.rules.size(), rule.rules.data(), c->headers.first, 0)) continue;
            switch (rule.kind()) {
            case 0:
                c->decision |= DECIDE_DELETE;
                break;
            case 1:
                c->decision |= DECIDE_LEAVE;
                break;
            case 2:
                c->decision |= DECIDE_RETURN;
                break;
            default:
                break;
            }
            // Recorded for a rule of any kind, even one that sets no decision bit, and that alone
            // skips the sender search. The pointer leads into the account's rules and is good only
            // while they stay in place.
            c->rule = &rule;
            c->rule_index = int32_t(i);
            break;
        }
    }
    if (!c->rule) c->sender = find_sender(c->headers, c->decision & DECIDE_TAVFIX);

    // Back to the position noted right after the header was read; empty lines count toward the
    // seven too.
    file_seek(file, body_at, 0);
    char line[BODY_LINE_MAX + 1];
    for (int n = 0; n < BODY_LINES && file_read_line(line, file); n++) {
        size_t length = strlen(line);
        if (transx_subject && begins_nocase(line, "Trans-")) {
            c->kind |= CLASS_TRANSX;
        } else if ((begins_nocase(line, "ALLFIX_MSG_ID:") || begins_nocase(line, "ALLFIX_ACK:") ||
                    begins_nocase(line, "ALLFIX_ERR:")) &&
                   length > 15) {
            if (allfix_numbers(line + 15)) c->kind |= CLASS_ALLFIX;
        } else if (begins_nocase(line, "Ftn-")) {
            c->kind |= CLASS_SEAT;
        }
    }

    // From serves only when neither reply field gave anything; the text is then cut to its first
    // address.
    if (c->reply_address.empty()) c->reply_address = c->from;
    rfc822_first_address(c->reply_address);
    // Read only now, because an added field becomes the new head of the list.
    return c->headers.first;
}
