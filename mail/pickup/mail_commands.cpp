// The commands of a file request by mail: "freq", "help", "quit", and the settings of the answer
// ("reply-to", "uuencode", "xxencode", "mime", "size").
#include "mail/pickup/decode.h"
#include "mail/pickup/decode_internal.h"

#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/freq/freq.h"
#include "mailer/queue/queueing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool word_is(const char* line, const char* word) {
    size_t n = strlen(word);
    return strncasecmp(line, word, n) == 0 && (line[n] == 0 || line[n] == ' ' || line[n] == '\t');
}

// The node the answer's settings are changed on: a copy of a configured node, so that its stored
// settings stay as they are; a temporary node itself.
NodeRecord* answer_node(MailDecodeState* s) {
    if (!s->sender) return nullptr;
    if (!(s->sender_flags & SENDER_CONFIGURED)) return s->sender;
    if (!s->answer_node) {
        s->answer_node = new NodeRecord(*s->sender);
        s->answer_node->lock = nullptr;
    }
    return s->answer_node;
}

} // namespace

int decode_queue_help(MailDecodeState* s, uint32_t flags) {
    if (s->no_auto_answer || !s->sender) {
        log_write(LOG_STEP, main_message(883), s->reply_address.c_str());
        return 0;
    }
    std::string path = s->home + "freqhelp.txt";
    NodeRecord* node = s->answer_node ? s->answer_node : s->sender;
    return receipt_queue_report(path.c_str(), node, nullptr, flags);
}

int handle_email_file_request(const char* line, MailDecodeState* s, int previous) {
    s->sender_flags |= SENDER_COMMAND_SEEN;
    if (previous < 0) return previous;
    while (*line == ' ' || *line == '\t')
        line++;
    if (strncasecmp(line, "freq ", 5) == 0 || strncasecmp(line, "freq:", 5) == 0) {
        const char* names = line + 5;
        while (*names == ' ' || *names == '\t')
            names++;
        if (!*names) return previous;
        s->sender_flags |= SENDER_FREQ_GIVEN;
        NodeRecord* node = s->answer_node ? s->answer_node : s->sender;
        if (!node) return previous;
        // A mail proves nothing about its sender: the protected lists are not given.
        freq_set_unproven_session(1);
        int r = freq_request_line(names, node);
        freq_set_unproven_session(0);
        return r;
    }
    if (word_is(line, "help")) {
        decode_queue_help(s, QC_PLAIN);
        return 1;
    }
    if (word_is(line, "quit")) return -1;
    if (strncasecmp(line, "reply-to ", 9) == 0) {
        std::string address = line + 9;
        while (!address.empty() && isspace(uint8_t(address.front())))
            address.erase(address.begin());
        while (!address.empty() && isspace(uint8_t(address.back())))
            address.pop_back();
        // Only a configured node may send its answer elsewhere: from anyone else it would send our
        // files to a third party.
        if (!(s->sender_flags & SENDER_CONFIGURED) || address.empty() || address.size() > 99 ||
            address.find('@') == std::string::npos || address.find_first_of(" \t,;<>\"") != std::string::npos) {
            log_write(LOG_ERROR, main_message(884), s->reply_address.c_str());
            return previous;
        }
        NodeRecord* node = answer_node(s);
        if (!node || !node->send.mail_send()) return previous;
        node->send.mail_send()->set_address(address.c_str());
        s->reply_to = address;
        return 2;
    }
    int encoding = word_is(line, "uuencode") ? 1 : word_is(line, "xxencode") ? 2 : word_is(line, "mime") ? 0 : -1;
    if (encoding >= 0) {
        NodeRecord* node = answer_node(s);
        if (!node || !node->send.mail_send()) return previous;
        node->send.mail_send()->set_encoding(unsigned(encoding));
        return 2;
    }
    if (strncasecmp(line, "size ", 5) == 0) {
        const char* p = line + 5;
        while (*p == ' ')
            p++;
        errno = 0;
        char* end;
        unsigned long long n = strtoull(p, &end, 10);
        if (end == p || errno == ERANGE || *p == '-') return 2;
        unsigned long long factor = 1;
        if (*end == 'k' || *end == 'K') factor = 1024;
        if (*end == 'm' || *end == 'M') factor = 1048576;
        // 0 and a size beyond 32 bits keep the default.
        if (n == 0 || n > 0xFFFFFFFFull / factor) return 2;
        NodeRecord* node = answer_node(s);
        if (!node || !node->send.mail_send()) return previous;
        node->send.mail_send()->set_part_limit(uint32_t(n * factor));
        return 2;
    }
    return previous;
}
