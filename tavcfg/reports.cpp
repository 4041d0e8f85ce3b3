// The node reports. Every caption and line format is a checked message of tavcfg.dat; the few column
// formats that are the program's own are literal here.
#include "tavcfg/reports.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/nodes.h"
#include "tavcfg/tavcfg.h"

#include "core/config/config.h"
#include "core/config/node_transport.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/os/os.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Builds three text reports over g_nodes.nodes and writes them to dates.txt, stats.txt and
// nodelist.txt. Each write function prints a progress message, has its text function build the
// whole report as one string and hands that to write_report, returning 1 when written and 0 on
// failure. The text functions run load_node_all on each node before reading it, and the node list
// adds method_lines, which chooses lines by transport kind. These numbers select messages through
// cfg_message, so they must match the message file, and ranges used as a base plus an index must
// stay consecutive.
enum : uint32_t {
    MSG_YES = 1,
    MSG_NO = 2,
    MSG_NEVER_SENT = 13,
    MSG_NEVER_POLLED = 14,
    MSG_BLOWFISH = 15,
    MSG_SCRAMBLER = 16,
    MSG_RECEIPT_MODE_2 = 17,
    MSG_STYLE = 110,
    MSG_STATS_PROGRESS = 153,
    MSG_STATS_FAILED = 154,
    MSG_STATS_TITLE = 155,
    MSG_STATS_HEAD_1 = 156,
    MSG_STATS_HEAD_2 = 157,
    MSG_STATS_NEVER = 158,
    MSG_STATS_TOTAL = 159,
    MSG_DATES_PROGRESS = 160,
    MSG_DATES_FAILED = 161,
    MSG_DATES_TITLE = 162,
    MSG_DATES_HEAD_1 = 163,
    MSG_DATES_HEAD_2 = 164,
    MSG_DATES_NEVER = 165,
    MSG_METHOD = 166, // + kind
    MSG_LIST_PROGRESS = 171,
    MSG_LIST_FAILED = 172,
    MSG_LIST_NODE = 173,
    MSG_LIST_SESSION = 174,
    MSG_NONE = 175,
    MSG_NO_ENCRYPTION = 176,
    MSG_LIST_RECEIPTS = 177,
    MSG_LIST_POLL = 178,
    MSG_LIST_MAIL_POLL = 179,
    MSG_TEXTS_NEVER = 180,
    MSG_TEXTS_SOME = 181,
    MSG_TEXTS_ALWAYS = 182,
    MSG_LIST_RULE = 183,
    MSG_CHAIN_OR = 184,
    MSG_CHAIN_AND = 185,
    MSG_DIR_1 = 186,
    MSG_DIR_2 = 187,
    MSG_DIR_3 = 188,
    MSG_DIR_4 = 189,
    MSG_LIST_FTP_POLL = 190,
    MSG_FTP_SCRIPT = 191,
    MSG_FTP_TEXTS = 192,
    MSG_LIST_BINKP = 193,
    MSG_LIST_SEND = 194,
    MSG_LIST_OPTIONS = 195,
    MSG_LIST_MAIL_SEND = 196,
    MSG_PART_BYTES = 197,
    MSG_PART_LINES = 198,
    MSG_PART_UNIT = 199,
    MSG_LIST_FTP_SEND = 200,
    MSG_RECEIPT_MODE_3 = 215,
    MSG_ENCODING = 220, // + bits 1-2
    MSG_ENCODING_85 = 224,
};

// printf into a string; the formats are messages whose conversions the loader has checked.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Each call yields at most 2047 characters, as vsnprintf cuts the rest; long reports are therefore
// built by appending many small results.
std::string format(const char* fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

const char* yes_no(unsigned bit) {
    return cfg_message(bit ? MSG_YES : MSG_NO);
}

// An empty secret shows the "none" message even when secrets are hidden. Others become eight
// asterisks whatever their length, so the mask does not reveal it.
std::string secret(const std::string& text) {
    if (text.empty()) return cfg_message(MSG_NONE);
    return show_secrets ? text : "********";
}

// The time is shown in the local time zone. The result must fit in 100 bytes with its terminator,
// because strftime leaves the buffer undefined otherwise.
std::string date_text(uint32_t when, const char* pattern) {
    time_t t = (time_t)when;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[100];
    strftime(text, sizeof text, pattern, &tm);
    return text;
}

std::string today() {
    struct tm tm;
    clock_local_time(&tm);
    char text[100];
    strftime(text, sizeof text, "%A, %B %d, %Y", &tm);
    return text;
}

// A node without addresses gives an empty string, which the column formats pad to full width.
std::string first_address(const NodeRecord& node) {
    return node.addresses.empty() ? "" : address_text_domain(&node.addresses[0]);
}

// Writes the text with the line ends the main record asks for (nodelist.txt always LF), mode 0600 when
// it shows secrets. The failure message on standard error, 0, when it cannot be written.
int write_report(const char* name, const std::string& text, bool crlf, bool secrets, uint32_t failed) {
    std::string out;
    for (char c : text) {
        // Expects bare LF in the text: a line that already ended in CR LF would get a second CR.
        if (c == '\n' && crlf) out += '\r';
        out += c;
    }
    // The temporary file sits beside the report, for example dates.txt.tmp.
    std::string temp = std::string(name) + ".tmp";
    if (!file_replace_contents(name, temp.c_str(), out.data(), out.size(), secrets ? 0600 : 0644)) {
        fprintf(stderr, "%s\n", cfg_message(failed));
        return 0;
    }
    return 1;
}

// Reads a fixed-width text field of n bytes that may fill its width without a terminator. A field
// reaching past the end of the data gives an empty string.
std::string text_field(const std::vector<uint8_t>& b, size_t at, size_t n) {
    if (b.size() < at + n) return "";
    return std::string(reinterpret_cast<const char*>(b.data() + at), strnlen(reinterpret_cast<const char*>(b.data() + at), n));
}

// The record is taken by value, so the padding below does not alter the node's own bytes.
void dirlink_lines(std::string& out, std::vector<uint8_t> b, bool send) {
    // A send record has one more byte after the flags at 80, so its later texts start at 82 and
    // 162 instead of 81 and 161.
    size_t shift = send ? 1 : 0;
    // 242 is the end of the last text in a send record, 162 + 80; padding to it keeps text_field
    // in range for both layouts.
    b.resize(242, 0);
    uint8_t flags = b[80];
    out += format(cfg_message(MSG_DIR_1), text_field(b, 0, 80).c_str(), yes_no(flags & 1));
    // The second text is shown only when bit 0 is set, the third only when bit 2 is; their yes or
    // no lines follow the same flags.
    if (flags & 1) out += format(cfg_message(MSG_DIR_2), yes_no(flags & 2), text_field(b, 81 + shift, 80).c_str());
    out += format(cfg_message(MSG_DIR_3), yes_no(flags & 4));
    if (flags & 4) out += format(cfg_message(MSG_DIR_4), text_field(b, 161 + shift, 80).c_str());
}

void binkp_line(std::string& out, std::vector<uint8_t> b) {
    // NodeBinkpSettings reads straight from this buffer, so it has to reach full size before the
    // pointer is taken and must not be resized afterwards.
    b.resize(NodeBinkpSettings::size, 0);
    NodeBinkpSettings k{b.data()};
    out += format(cfg_message(MSG_LIST_BINKP), k.hosts(), format_time_windows(200, k.online_window()).c_str(),
                  (int)k.timeout_seconds(), (int)k.block_size(), k.domain());
}

void ftp_line(std::string& out, std::vector<uint8_t> b, bool send) {
    b.resize(NodeFtpSettings::size, 0);
    NodeFtpSettings f{b.data()};
    // The password field is 30 bytes and may lack a terminator, so its length is bounded here
    // before secret decides whether to show it.
    std::string password(reinterpret_cast<const char*>(f.password()), strnlen(reinterpret_cast<const char*>(f.password()), 30));
    std::string windows = format_time_windows(200, f.online_window());
    const char* script = cfg_message(f.custom_script() ? MSG_FTP_SCRIPT : MSG_FTP_TEXTS);
    // The two messages take the same first five arguments; the poll form has a sixth, the yes or
    // no of flag bit 0.
    if (send)
        out += format(cfg_message(MSG_LIST_FTP_SEND), f.host(), f.user(), secret(password).c_str(), windows.c_str(), script);
    else
        out += format(cfg_message(MSG_LIST_FTP_POLL), f.host(), f.user(), secret(password).c_str(), windows.c_str(), script,
                      yes_no(f.ftp_flags() & 1));
}

void mail_poll_lines(std::string& out, const NodeTransportRecord& r) {
    std::vector<uint8_t> b = r.bytes;
    b.resize(NodeMailPollSettings::size, 0);
    uint8_t options = b[5];
    // Bit 0 wins over the others: options 1, 3 or 7 give "never", 2, 4 or 6 give "some", and with
    // all three bits clear it is "always".
    uint32_t word = options & 1 ? MSG_TEXTS_NEVER : options & 6 ? MSG_TEXTS_SOME : MSG_TEXTS_ALWAYS;
    out += format(cfg_message(MSG_LIST_MAIL_POLL), cfg_message(word));
    for (const MatchRule& rule : r.rules) {
        // Chaining 0 prints the "and" word and 1 the "or" word; other values print nothing after
        // the pattern.
        unsigned chain = rule.chaining();
        out += format(cfg_message(MSG_LIST_RULE), cfg_message(93 + rule.field()), rule.pattern(),
                      chain == 0 ? cfg_message(MSG_CHAIN_AND) : chain == 1 ? cfg_message(MSG_CHAIN_OR) : "");
    }
}

void mail_send_lines(std::string& out, std::vector<uint8_t> b) {
    b.resize(NodeMailSettings::size, 0);
    NodeMailSettings m{b.data()};
    // The wide alphabet overrides the encoding number and has its own message, 224, directly after
    // the range that starts at 220.
    uint32_t encoding = m.wide_alphabet() ? MSG_ENCODING_85 : MSG_ENCODING + m.encoding();
    // The remainder keeps the choice within the five style messages, 110 to 114; style 2 gives
    // 112.
    out += format(cfg_message(MSG_LIST_MAIL_SEND), m.address(), m.subject_tag(), cfg_message(MSG_STYLE + m.style() % 5),
                  cfg_message(encoding));
    unsigned style = m.style();
    // The part limit is captioned in bytes for styles 1, 3 and 4 and in lines for the others.
    bool bytes = style == 1 || style == 3 || style == 4;
    // The caption is cut or padded to 19 columns so that the colon lines up whatever the message's
    // length.
    out += format("  %-19.19s  : %li %s\n", cfg_message(bytes ? MSG_PART_BYTES : MSG_PART_LINES), (long)m.part_limit(),
                  cfg_message(MSG_PART_UNIT));
}

// The method lines of one side; a record that cannot be read shows "none".
void method_lines(std::string& out, NodeRecord& node, bool send) {
    unsigned kind = send ? node.send_kind() : node.poll_kind();
    NodeTransportRecord& r = send ? node.send : node.poll;
    size_t size = send ? node_send_record_size(kind) : node_poll_record_size(kind);
    // A kind with record size 0 has no settings to show, so it adds no lines.
    if (!size) return;
    // Tested before the switch because the helpers pad short data with zeros and would print blank
    // settings as if they had been read.
    if (r.bytes.size() < size) {
        out += format("    %s\n", cfg_message(MSG_NONE));
        return;
    }
    switch (kind) {
    case NODE_KIND_DIRLINK:
        dirlink_lines(out, r.bytes, send);
        break;
    case NODE_KIND_MAIL:
        send ? mail_send_lines(out, r.bytes) : mail_poll_lines(out, r);
        break;
    case NODE_KIND_FTP:
        ftp_line(out, r.bytes, send);
        break;
    case NODE_KIND_BINKP:
        binkp_line(out, r.bytes);
        break;
    default:
        break;
    }
}

std::string rule(char c, int n) {
    return std::string((size_t)n, c) + "\n";
}

} // namespace

// Prints one row per node: the first address cut to 18 columns, then the dates last received, last
// sent and created.
std::string dates_report_text() {
    std::string out = format(cfg_message(MSG_DATES_TITLE), today().c_str());
    out += rule('=', 65) + cfg_message(MSG_DATES_HEAD_1) + cfg_message(MSG_DATES_HEAD_2) + rule('=', 65);
    for (NodeRecord& node : g_nodes.nodes) {
        load_node_all(&node);
        const TransferStats& s = node.stats;
        // A stamp of 0 means no date and prints the "never" message instead of the 1970 epoch. A
        // date such as 03/09/2024 fills the 10-column field exactly.
        auto when = [](uint32_t t) { return t ? date_text(t, "%m/%d/%Y") : std::string(cfg_message(MSG_DATES_NEVER)); };
        out += format("%18.18s ", first_address(node).c_str());
        out += format("| %10s ", when(s.last_received()).c_str());
        out += format("| %10s ", when(s.last_sent()).c_str());
        out += format("| %10s\n", when(s.created()).c_str());
    }
    return out;
}

// Prints a row of counters per node and a total row. With reset non-zero it also clears each
// node's counters in memory once their row is made; storing them is left to the caller.
std::string stats_report_text(int reset) {
    std::string out = format(cfg_message(MSG_STATS_TITLE), today().c_str());
    out += rule('=', 75) + cfg_message(MSG_STATS_HEAD_1) + cfg_message(MSG_STATS_HEAD_2) + rule('=', 75);
    uint64_t sent_files = 0, sent_volume = 0, received_files = 0, received_volume = 0;
    for (NodeRecord& node : g_nodes.nodes) {
        load_node_all(&node);
        TransferStats& s = node.stats;
        out += format("%18.18s | %7li | %7i | %7i | %7i | ", first_address(node).c_str(), (long)s.sent_files(),
                      (int)(s.sent_volume() >> 5), (int)s.received_files(), (int)(s.received_volume() >> 5));
        out += format("%s\n", s.created() ? date_text(s.created(), "%m/%d/%Y").c_str() : cfg_message(MSG_STATS_NEVER));
        sent_files += s.sent_files();
        // The totals add the unshifted volumes, so the last row can exceed the sum of the rows
        // above: two volumes of 48 show as 1 and 1, but their total of 96 shows as 3.
        sent_volume += s.sent_volume();
        received_files += s.received_files();
        received_volume += s.received_volume();
        // Must follow the row and the totals, since s refers to the node's own counters. Nodes
        // whose statistics page has offset 0 are neither reset nor marked.
        if (reset && node.pages[SUB_STATS].offset) {
            reset_node_statistics(&s);
            node.mark_changed(SUB_STATS);
        }
    }
    out += rule('-', 75);
    out += format(" %17.17s | %7li | %7i | %7i | %7i\n", cfg_message(MSG_STATS_TOTAL), (long)sent_files,
                  (int)(sent_volume >> 5), (int)received_files, (int)(received_volume >> 5));
    return out;
}

std::string nodelist_report_text() {
    std::string out = rule('-', 75);
    for (NodeRecord& node : g_nodes.nodes) {
        load_node_all(&node);
        const NodePasswordBlock& pw = node.passwords;
        out += format(cfg_message(MSG_LIST_NODE), node.name.c_str(), first_address(node).c_str());
        unsigned never_sent = node.news_or_paused(), never_polled = node.never_polled();
        // Both flags set give "no", one alone gives its own message, and neither gives "yes".
        uint32_t kind = never_sent && never_polled ? MSG_NO : never_sent ? MSG_NEVER_SENT : never_polled ? MSG_NEVER_POLLED : MSG_YES;
        // Flag bit 0 turns encryption on and bit 1 chooses between the two methods; bit 1 has no
        // effect while bit 0 is clear.
        std::string encryption = (pw.flags & 1) ? cfg_message((pw.flags & 2) ? MSG_SCRAMBLER : MSG_BLOWFISH)
                                                : cfg_message(MSG_NO_ENCRYPTION);
        out += format(cfg_message(MSG_LIST_SESSION), cfg_message(kind), yes_no(node.is_protected()),
                      secret(pw.texts[NODE_PASSWORD_PACKET]).c_str(), secret(pw.texts[NODE_PASSWORD_SESSION_KEY]).c_str(),
                      show_secrets ? encryption.c_str() : "********", secret(pw.texts[NODE_PASSWORD_SESSION]).c_str());
        // The four messages are not consecutive, 2, 1, 17 and 215, so the mode indexes a table
        // instead of being added to a base. The mode must be 0 to 3.
        static const uint32_t modes[4] = {MSG_NO, MSG_YES, MSG_RECEIPT_MODE_2, MSG_RECEIPT_MODE_3};
        out += format(cfg_message(MSG_LIST_RECEIPTS), cfg_message(modes[node.receipt_mode()]),
                      (int)node.partial_retry_hours(), yes_no(node.tracks_receipts()), (int)node.receipt_hours(),
                      yes_no(node.resend_on_timeout()));
        // The remainder keeps the number within the five method messages, 166 to 170, because 171
        // is already a progress message.
        out += format(cfg_message(MSG_LIST_POLL), cfg_message(MSG_METHOD + node.poll_kind() % 5), yes_no(node.unpack_received()));
        method_lines(out, node, false);
        out += format(cfg_message(MSG_LIST_SEND), cfg_message(MSG_METHOD + node.send_kind() % 5), yes_no(node.has_packing()));
        // The name template is printed only for nodes with packing; the line above already says
        // yes or no for the rest.
        if (node.has_packing()) out += format(cfg_message(MSG_LIST_OPTIONS), node.packing.name_template());
        method_lines(out, node, true);
        out += rule('-', 75);
    }
    return out;
}

int write_dates_report() {
    fprintf(stderr, "%s\n", cfg_message(MSG_DATES_PROGRESS));
    return write_report("dates.txt", dates_report_text(), g_config.crlf_lines(), false, MSG_DATES_FAILED);
}

int write_stats_report(int reset) {
    fprintf(stderr, "%s\n", cfg_message(MSG_STATS_PROGRESS));
    // Has to run before the rewrite: it resets the counters and marks the nodes, and the rewrite
    // then stores that state. The returned text still holds the old counts.
    std::string text = stats_report_text(reset);
    // The counters go back in one replace of nodes.tav, made while tavcfg holds tavbusy.0: a tavw that
    // runs meanwhile finds a new file and leaves it alone.
    if (reset && !rewrite_nodes_file(g_config.save_stamp())) {
        fprintf(stderr, "%s\n", cfg_message(MSG_STATS_FAILED));
        return 0;
    }
    return write_report("stats.txt", text, g_config.crlf_lines(), false, MSG_STATS_FAILED);
}

int write_nodelist_report() {
    fprintf(stderr, "%s\n", cfg_message(MSG_LIST_PROGRESS));
    // Building the text first also runs load_node_all on each node, and the check below reads the
    // passwords and kinds of those nodes.
    std::string text = nodelist_report_text();
    // Passwords shown in clear make it a file of secrets.
    bool secrets = false;
    // With secrets masked the file keeps the ordinary mode, so the nodes need no check.
    if (show_secrets)
        for (const NodeRecord& n : g_nodes.nodes) {
            for (const std::string& t : n.passwords.texts) secrets = secrets || !t.empty();
            // An FTP node counts even if its password is empty, as that password lies in the
            // transport record and is not among the texts checked above.
            if (n.poll_kind() == NODE_KIND_FTP || n.send_kind() == NODE_KIND_FTP) secrets = true;
        }
    // Passes false for CR LF, so this report ignores the line-end setting that the other two
    // follow.
    return write_report("nodelist.txt", text, false, secrets, MSG_LIST_FAILED);
}
