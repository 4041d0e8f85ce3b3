// Option words of the command line and of internal events.
#include "control/options.h"

#include "run/config_view.h"
#include "run/control_socket.h"
#include "control/events.h"
#include "control/options_words.h"
#include "run/runstate.h"
#include "control/dialup.h"
#include "control/mainprog.h"
#include "control/standins.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/listserv.h"
#include "mailer/ftp/ftpd_users.h"
#include "mailer/outbound/route.h"
#include "mailer/tavfix/tavfix.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/history.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "core/os/wildcard.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Turns option words into run state in two passes. parse_early_options handles help pages, the
// profile and the control pipe; apply_options gathers the words of the command line or of an event
// into an Apply, whose run sends signed words through the word table to a handler and unsigned
// ones to the current f/s selection. Handlers mark nodes and collect account bits, and sum_up
// folds these into the caller's poll mask, action_word and the configuration. Both passes share
// the word table and a message table loaded at first use.
MessageTable option_table;
bool option_table_loaded = false;

bool is_help_word(const char* w) {
    return w[0] == '-' && w[1] == '?';
}
// Needs at least one character after the sign, all of them f or s: "-fs" and "-S" pass, "-" and
// "-fx" do not. The sign itself is left to the caller.
bool has_fs_letters(const char* w) {
    const char* after = w + 1;
    bool only = *after != 0;
    for (const char* p = after; *p; p++)
        only &= strchr("fsFS", *p) != nullptr;
    return only;
}

// "-mai": the list upkeep waits for the file queue (the queue's start-up recovery would drop its mail).
std::atomic<bool> list_maintenance_requested{false};

bool in_early_pass = false;

// What the early pass does with a word: keep the help page it names pending (a page number), keep the page
// pending so far, show the general page at once, or nothing of its own (0).
enum : int { EARLY_KEEP = -1, EARLY_HELP = -2 };
int early_help_page(const char* letters); // from the word table

// Dial-up passwords overwritten in argv after the first pass over the command line: every reload applies the
// same words again and must still see the password, not the x's.
struct MaskedWord {
    // Compared as a pointer, so an equal word elsewhere on the line is not taken for the password.
    const char* at;
    std::string original;
};
std::vector<MaskedWord> masked_words;

// The saved text is given back only while the word is still the run of x's left by the masking:
// same address, same length, nothing but x. Any other text found there is returned as it is.
std::string command_line_word(const char* w) {
    for (const MaskedWord& m : masked_words)
        if (m.at == w && strlen(w) == m.original.size() && strspn(w, "x") == m.original.size())
            return m.original;
    return w;
}

void mask_dialup_password(int argc, char** argv) {
    for (int i = 1; i + 3 < argc; i++) {
        // The pattern is a three-character "du" word and three unsigned words after it, the third
        // being the password. The loop bound keeps argv[i + 3] inside the array.
        if (!(has_sign(argv[i]) && lower_prefix(argv[i] + 1, "du") && strlen(argv[i]) == 3)) continue;
        if (has_sign(argv[i + 1]) || has_sign(argv[i + 2]) || has_sign(argv[i + 3])) continue;
        char* password = argv[i + 3];
        // Must come before the erase and the memset: on a second pass argv already holds x's, and
        // only the saved entry still knows the password.
        std::string original = command_line_word(password);
        masked_words.erase(std::remove_if(masked_words.begin(), masked_words.end(),
                                          [&](const MaskedWord& m) { return m.at == password; }),
                           masked_words.end());
        masked_words.push_back({password, original});
        // The length stays the same, which command_line_word relies on to recognise the masked
        // word.
        memset(password, 'x', strlen(password));
    }
}

} // namespace

// A failed load leaves option_table_loaded false, so the next call tries the language file again.
const char* option_message(int n) {
    if (!option_table_loaded) {
        // The early pass runs on the main thread before anything else: a missing or damaged language
        // file ends the program there, as at start-up. Later first uses (an event's words) only log.
        std::vector<uint32_t> dropped;
        LangError why = LANG_OK;
        if (in_early_pass) {
            lang_require_section(0, &option_table, &dropped);
            option_table_loaded = true;
        } else {
            option_table_loaded = lang_load_section(0, &option_table, &why, &dropped) != 0;
        }
        log_language_load(0, option_table_loaded, why, dropped);
    }
    return lang_message(&option_table, 0, uint32_t(n));
}

[[noreturn]] void show_option_help(int page) {
    if (page == 2) fputs(CORVANE_PRODUCT_VERSION "\n", stdout);
    // The version goes to stdout and the page to stderr, so stdout is flushed first to keep them
    // in order.
    fflush(stdout);
    const char* text = option_message(page);
    bool paging = isatty(0) && isatty(2);
    int lines = 0;
    for (const char* p = text; *p; p++) {
        fputc(*p, stderr);
        if (*p == '\n' && paging && ++lines % 20 == 0) {
            const char* prompt = option_message(20);
            fputs(prompt, stderr);
            fflush(stderr);
            char c;
            // An error ends the page early; end of input returns 0 and the text goes on without
            // waiting.
            if (read(0, &c, 1) < 0) break;
            for (size_t i = 0; i < strlen(prompt); i++)
                fputs("\b \b", stderr);
        }
    }
    fflush(stderr);
    exit(0);
}

void report_option_error(int event_index, const char* format, ...) {
    char text[257];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // In event mode this returns, so callers must leave their own state in order after it.
    // Otherwise the program ends below and nothing after the call runs.
    if (event_mode) {
        log_write(LOG_ERROR, "%s", text);
        return;
    }
    // Index 255 stands for the command line, which has no event letter to show.
    if (event_index != 255 && event_index < g_events.count())
        log_stderr("%s%c.\n", option_message(23), g_events.records[event_index].letter());
    log_stderr("%s\n", text);
    exit(0);
}

// Walks the words once and remembers the help page of the latest word that has one, so "-p -?"
// shows page 6 and "-?" alone page 2. Words without a sign are passed over, since the
// configuration they select from is not needed here.
void parse_early_options(int argc, char** argv, const char** profile) {
    in_early_pass = true;
    int pending = 0;
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        if (!has_sign(w)) continue;
        // The next word is taken as the profile even when it has a sign, except "-?", which shows
        // page 5. The result points into argv and is no copy; stepping i keeps the profile from
        // being read as an option.
        if (strcmp(w, "-map") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s\n", option_message(21));
                exit(0);
            }
            if (is_help_word(argv[i + 1])) show_option_help(5);
            *profile = argv[++i];
            continue;
        }
        // Tested before the word table, which has no entry beginning with a minus and would report
        // the word as unknown.
        if (w[0] == '-' && w[1] == '-') {
            if (!open_control_pipe()) {
                // The run ends as it must without its service, but not without a word: "--help"
                // and the like end here too.
                const char* why = strerror(errno);
                char path[512];
                if (!control_socket_path(path, sizeof path)) snprintf(path, sizeof path, "%s", control_socket_dir());
                fprintf(stderr,
                        "%s: a word that begins with -- runs tavw under its service, whose control socket %s "
                        "cannot be opened (%s); tavw ends. \"tavw -?\" lists the options.\n",
                        w, path, why);
                exit(0);
            }
            continue;
        }
        if (is_help_word(w)) show_option_help(pending ? pending : 2);
        const char* l = w + 1;
        int page;
        // The f/s words have no table entry. Any f decides, so "-fs" keeps page 4 and "-s" page 3.
        // "-mai" is compared before the table because the m entry there carries EARLY_HELP.
        if (has_fs_letters(w))
            page = strchr(l, 'f') || strchr(l, 'F') ? 4 : 3;
        else if (strcmp(w, "-mai") == 0)
            page = 18;
        else
            page = early_help_page(l);
        // A result of 0 ends the run here: with a page pending that page is shown, otherwise the
        // word is named and the general page follows.
        if (page > 0)
            pending = page;
        else if (page == EARLY_HELP)
            show_option_help(2);
        else if (page == EARLY_KEEP)
            continue;
        else if (pending)
            show_option_help(pending);
        else {
            // Message 33 serves as plain text here: its last two characters are cut and the word
            // is printed straight behind it.
            std::string m = option_message(33);
            if (m.size() >= 2) m.resize(m.size() - 2);
            log_stderr("%s%s\n", m.c_str(), w);
            show_option_help(2);
        }
    }
    in_early_pass = false;
}

namespace {

// State of one apply_options call.
struct Apply {
    int event_index;
    uint32_t* poll_mask;
    std::vector<uint32_t> node_accounts; // one per node, plus the all-accounts slot at the end
    uint32_t send_accounts = 0;
    // Below, result turns 0 only when an address pattern matches no node, and that stops the word
    // loop in run.
    int selection = 0; // 0 nothing asked, 2 something asked
    int result = 1;
    // With neither flag set at the end, run selects everything. Handlers such as word_yield set
    // neither, so "-p2" alone still polls and sends all.
    bool fs_given = false, other_given = false;
    uint32_t dirs = 0; // directions of the current f/s option
    // Tells finish_fs whether a selection word followed the f/s option.
    bool dirs_used = false;
    std::vector<std::string> words;
    // Index of the word being handled; handlers move it forward over the arguments they take.
    size_t at = 0;

    // Valid only once run has sized the vector; the extra slot means it exists even with no node
    // configured.
    uint32_t& all_accounts() { return node_accounts.back(); }

    // A message without "%s" is passed as an argument, not as the format, so a percent sign in it
    // is printed and not interpreted.
    void error(int message, const char* word) {
        const char* text = option_message(message);
        if (strstr(text, "%s"))
            report_option_error(event_index, text, word);
        else
            report_option_error(event_index, "%s", text);
    }

    // At most one branch runs. With both directions asked and mail fetched, only the poll bit is
    // raised; run raises both itself when no option chose anything.
    void mail_side() {
        if (g_config.mail_side_off()) return;
        if ((dirs & SELECT_POLL) && g_config.fetches_mail()) {
            action_word |= ACTION_MAIL_POLL;
            *poll_mask |= g_config.mail_in_accounts();
        } else if ((dirs & SELECT_SEND) && g_config.sends_mail()) {
            action_word |= ACTION_MAIL_SEND;
        }
    }

    // These bits belong to no single node, so polling puts them in the extra slot and sending in
    // send_accounts. sum_up later turns them into account marks 0x1 and 0x2.
    void all_in_use_accounts() {
        if (dirs & SELECT_POLL) all_accounts() |= mailbox_in_use_mask;
        if (dirs & SELECT_SEND) {
            send_accounts |= mailbox_in_use_mask;
            g_config.set_account_marks(g_config.account_marks() | 0x4);
        }
    }

    void select_everything() {
        // Everything of a direction includes what no node stands for (the queue, the outbound scan), so the
        // phase runs even when no node is configured.
        if (dirs & SELECT_POLL) action_word |= ACTION_POLL;
        if (dirs & SELECT_SEND) action_word |= ACTION_SEND;
        mark_nodes_by_kind(KINDS_ALL, dirs, -1, true, 0);
        if (gateway_news_server_count()) mark_news_areas(nullptr, nullptr, true);
        // Runs after the marking above, so a node that refused its poll mark adds no accounts to
        // the mask.
        if (dirs & SELECT_POLL)
            for (int i = 0; i < config_node_count(); i++)
                if (config_node_poll_kind(i) == 2 && config_node(i)->poll_mark())
                    node_accounts[size_t(i)] = config_node_poll_accounts(i);
        all_in_use_accounts();
    }

    // The news areas of the shared gateway configuration, all of them, those of the news server of that
    // name, or those whose newsgroup matches the pattern; an area's node is made when it has none. false
    // when no news server has the name.
    bool news_touched = false;
    bool mark_news_areas(const char* server_name, const char* pattern, bool on) {
        // Set even when no area matches, so that sum_up works the news flags out again.
        news_touched = true;
        GatewayRef cfg = gateway_config();
        // A server is named by the name it is shown with, else by its host.
        auto named = [server_name](const NewsServer* s) {
            // strnlen keeps the read inside the field when a name fills it without a closing zero.
            std::string name(s->display_name(), strnlen(s->display_name(), s->display_name_size));
            if (name.empty()) name.assign(s->host(), strnlen(s->host(), s->host_size));
            return s && strcasecmp(name.c_str(), server_name) == 0;
        };
        // Servers are searched apart from the areas, so a server that has no area yet still counts
        // as found.
        bool server_found = false;
        for (const auto& s : cfg->servers)
            if (server_name && named(s.get())) server_found = true;
        for (auto& e : cfg->entries) {
            NewsArea* area = e->area.get();
            if (e->type() != GATEWAY_NEWS_AREA || !area) continue;
            if (server_name && (!area->server || !named(area->server))) continue;
            if (pattern && !wildcard_match(area->line1.c_str(), pattern)) continue;
            // Held over the test for a node and its making, so two holders of this lock cannot
            // each make one. An area that refuses a direction keeps its mark there unchanged,
            // whether on is true or false.
            std::lock_guard<CriticalSection> g(e->lock);
            if (!area->node) area->node = node_for_news_area(e.get());
            if ((dirs & SELECT_POLL) && !e->area_never_polled()) area->node->set_poll_mark(on);
            if ((dirs & SELECT_SEND) && !e->area_never_sent()) area->node->set_send_mark(on);
        }
        return !server_name || server_found;
    }

    void account_word(const char* name, bool on) {
        int found = -1;
        for (size_t i = 0; i < g_config.accounts.size() && found < 0; i++)
            if (strcasecmp(g_config.accounts[i].name(), name) == 0) found = int(i);
        if (found < 0) return error(25, name);
        // The bit is the account's position in the list: the third account, index 2, has bit 0x4.
        uint32_t bit = 1u << found;
        mark_nodes_by_kind(KINDS_MAIL, dirs, -1, on, bit);
        if (dirs & SELECT_POLL) {
            for (int i = 0; i < config_node_count(); i++)
                if (config_node_poll_kind(i) == 2 && (config_node_poll_accounts(i) & bit)) {
                    // Only this account's bit changes and those from earlier words stay: 0x5 with
                    // bit 0x4 taken off leaves 0x1.
                    if (on)
                        node_accounts[size_t(i)] |= bit;
                    else
                        node_accounts[size_t(i)] &= ~bit;
                }
            // The shared slot is kept in step too, so "xe" with a name after "m" takes out an
            // account that "m" had just added.
            if (mailbox_in_use_mask & bit) {
                if (on)
                    all_accounts() |= bit;
                else
                    all_accounts() &= ~bit;
            }
            if (g_config.accounts[size_t(found)].use_bits()) action_word |= ACTION_POLL;
        }
        if ((dirs & SELECT_SEND) && (mailbox_in_use_mask & bit)) {
            if (on)
                send_accounts |= bit;
            else
                send_accounts &= ~bit;
        }
    }

    // A node counts once however many of its addresses match, and it counts as found even when
    // mark_node refuses to mark it.
    bool address_word(const char* pattern, bool on) {
        bool any = false;
        for (int i = 0; i < config_node_count(); i++) {
            bool match = false;
            for (int k = 0; k < config_node_address_count(i) && !match; k++) {
                char text[64];
                config_node_address_text(i, k, text, sizeof text);
                match = wildcard_match(text, pattern);
            }
            if (!match) continue;
            any = true;
            mark_node(i, dirs, on, 0);
            // Replaces the node's bits instead of adding to them: on gives all its own poll
            // accounts, off drops those chosen by earlier words.
            if ((dirs & SELECT_POLL) && config_node_poll_kind(i) == 2)
                node_accounts[size_t(i)] = on ? config_node_poll_accounts(i) : 0;
        }
        if (!any) {
            // Outside event mode the program ends in this call. In event mode it returns, and the
            // 0 set next makes run stop and return 0.
            error(26, pattern);
            result = 0;
        }
        return any;
    }

    // The rest of the word after its letter, or the next word.
    std::string argument(const std::string& w, size_t skip) {
        // With a skip of 2, "-p2" gives "2" and "-p 2" takes the next word, moving at so that run
        // does not read it again. A signed word is never taken; the result is then empty.
        if (w.size() > skip) return w.substr(skip);
        if (at + 1 < words.size() && !has_sign(words[at + 1].c_str())) return words[++at];
        return "";
    }

    bool selection_word(const std::string& w) {
        // Set before the word is checked, so even a bad word keeps finish_fs from selecting
        // everything.
        dirs_used = true;
        char c = char(tolower(uint8_t(w[0])));
        bool on = true;
        std::string rest = w;
        // After x only e may stand in either case; "xG..." and "xS..." are address patterns. Without the x,
        // g and s are taken in either case like the other letters.
        if (w[0] == 'x' && w.size() > 1 && (tolower(uint8_t(w[1])) == 'e' || w[1] == 'g' || w[1] == 's')) {
            on = false;
            rest = w.substr(1);
            c = char(tolower(uint8_t(rest[0])));
        } else if (w[0] == 'x') {
            return address_word(w.c_str() + 1, false);
        }
        // A word beginning with 1 to 9 is an address pattern as a whole; one beginning with 0
        // falls through to error 27.
        if (c >= '1' && c <= '9') return address_word(w.c_str(), true);
        switch (c) {
        case 'b':
            mark_nodes_by_kind(KINDS_BINKP, dirs, -1, true, 0);
            break;
        case 'd':
            mark_nodes_by_kind(KINDS_DIRLINK, dirs, -1, true, 0);
            break;
        case 'f':
            mark_nodes_by_kind(KINDS_FTP, dirs, -1, true, 0);
            break;
        case 'm':
            mark_nodes_by_kind(KINDS_MAIL, dirs, -1, true, 0);
            all_in_use_accounts();
            mail_side();
            break;
        case 't':
            mail_side();
            break;
        case 'e':
            account_word(argument(rest, 1).c_str(), on);
            break;
        case 'a':
            // Only the small letter is taken, although c was lowered. The comma reports the error
            // first and then returns.
            if (w[0] != 'a') return error(27, w.c_str()), true;
            all_in_use_accounts();
            // all_in_use_accounts sets 0x4 only when sending is asked; here it is set for polling
            // too.
            g_config.set_account_marks(g_config.account_marks() | 0x4);
            break;
        case 'n':
            mark_news_areas(nullptr, nullptr, on);
            break;
        case 's': {
            std::string name = argument(rest, 1);
            if (!mark_news_areas(name.c_str(), nullptr, on)) error(35, name.c_str()); // no such news server
            break;
        }
        case 'g': {
            std::string pattern = argument(rest, 1);
            mark_news_areas(nullptr, pattern.c_str(), on);
            break;
        }
        default:
            error(27, w.c_str());
            break;
        }
        return true;
    }

    // Runs before each signed word and once after the last. In "-f -s d" the -f has no selection
    // word and so polls everything, while -s sends to directory links only. Clearing dirs makes a
    // bare word after some other option error 34.
    void finish_fs() {
        if (dirs && !dirs_used) select_everything();
        dirs = 0;
    }

    void event_mode_word(bool service) {
        other_given = true;
        // An event's words only ever run with event mode on or starting; taking the word there would start
        // the trial run of the events again from inside itself, without end.
        if (event_mode || event_index != 255) return error(30, "");
        const char* flags = g_config.flag_dir();
        // The flag directory must begin with a slash or backslash, or have a colon as its second
        // character.
        if (!(flags[0] == '/' || flags[0] == '\\' || flags[1] == ':')) return error(29, flags);
        if (service) service_flag = 1;
        load_events();
        // A trial run of the events' words while event_mode is still off: a bad word ends the
        // program now, with the event's letter, instead of being logged when the event runs. The
        // masks gathered here are dropped.
        for (int i = 0; i < g_events.scheduled(); i++)
            if (!(g_events.records[i].flags() & EVF_PROGRAM)) {
                uint32_t mask = 0;
                apply_options(0, nullptr, &mask, i);
            }
        // Each event's words start from a clean state when the event runs.
        reset_run_state();
        config_clear_node_marks();
        // Turned on only after the trial run, because report_option_error would otherwise log and
        // carry on.
        event_mode = 1;
        // A following word that begins with i asks for the service, as the two-minus word does.
        if (at + 1 < words.size() && tolower(uint8_t(words[at + 1][0])) == 'i') {
            at++;
            service_flag = 1;
        }
    }

    // ---- the option words, one handler each (see the word table below) ----

    void word_service(const std::string&) { event_mode_word(true); }
    void word_event_mode(const std::string&) { event_mode_word(false); }

    void word_dial_up(const std::string& w) {
        bool plus = w[0] == '+';
        g_config.set_dial_up(plus);
        if (!plus) return;
        char* record = dialup_record();
        const int fields[3] = {DIALUP_ENTRY, DIALUP_USER, DIALUP_PASSWORD};
        // Takes entry, user and password in that order; fields not given keep their old text. The
        // fourth round exists only to report a word too many.
        for (int k = 0; k < 4 && at + 1 < words.size() && !has_sign(words[at + 1].c_str()); k++) {
            at++;
            if (k == 3) return error(32, words[at].c_str());
            // Each field has 256 bytes: at most 255 characters and the closing zero.
            snprintf(record + fields[k], 256, "%.255s", words[at].c_str());
        }
    }

    void word_auto_dial(const std::string& w) { g_config.set_auto_dial(w[0] == '+'); }
    void word_auto_hangup(const std::string& w) { g_config.set_auto_hangup(w[0] == '+'); }

    void word_directions(const std::string& w) {
        fs_given = true;
        dirs = 0;
        // has_fs_letters has already passed the word, so any letter that is not f is s. "-fs"
        // gives 0x001 | 0x100 = 0x101.
        for (const char* p = w.c_str() + 1; *p; p++)
            dirs |= tolower(uint8_t(*p)) == 'f' ? SELECT_POLL : SELECT_SEND;
        dirs_used = false;
        selection = 2;
    }

    void word_remote_request(const std::string& w) {
        other_given = true;
        bool help = tolower(uint8_t(w[1])) == 'h';
        while (at + 1 < words.size() && !has_sign(words[at + 1].c_str())) {
            const std::string& pattern = words[++at];
            // In the trial run of the events the patterns are still consumed, but no request is
            // made.
            if (!(event_mode || event_index == 255)) continue;
            for (int i = 0; i < config_node_count(); i++) {
                // A node with the request's bit set is passed over.
                if (help ? config_node(i)->accepts_help() : config_node(i)->accepts_status()) continue;
                for (int k = 0; k < config_node_address_count(i); k++) {
                    char text[64];
                    config_node_address_text(i, k, text, sizeof text);
                    if (wildcard_match(text, pattern.c_str())) {
                        tavfix_command(help ? "%HELP" : "%STATUS", config_node(i), nullptr);
                        // One request per node and pattern, even when several of the node's
                        // addresses match.
                        break;
                    }
                }
            }
        }
    }

    void word_yield(const std::string& w) {
        std::string n = argument(w, 2);
        // Keeps the two low bits, so the level is 0 to 3: "-p6" gives 2, and a missing number
        // gives 0.
        g_config.set_yield_level(uint32_t(atoi(n.c_str())) & 3);
        yield_level_set(g_config.yield_level());
    }

    void word_trim_log(const std::string&) { log_trim_request = 1; }
    void word_between(const std::string& w) { g_config.set_between_bat(w[0] == '+'); }

    void word_event_letter(const std::string& w) {
        if (event_mode) return;
        std::string letter = argument(w, 2);
        if (!letter.empty()) route_set_current_event(letter[0]);
    }

    void word_scripts(const std::string&) {
        other_given = true;
        // The names are copied because words goes away with this Apply, while scheduler_scripts
        // stays.
        std::vector<char*> names;
        while (at + 1 < words.size() && !has_sign(words[at + 1].c_str()))
            names.push_back(strdup(words[++at].c_str()));
        if (names.empty()) return error(28, "");
        size_t old = 0;
        // Names from earlier words are kept. The list ends with a null pointer, so 2 old and 3 new
        // names need 6 slots.
        while (scheduler_scripts && scheduler_scripts[old])
            old++;
        char** list =
            static_cast<char**>(realloc(scheduler_scripts, (old + names.size() + 1) * sizeof(char*)));
        for (size_t k = 0; k < names.size(); k++)
            list[old + k] = names[k];
        list[old + names.size()] = nullptr;
        scheduler_scripts = list;
        action_word |= ACTION_SEND;
    }

    void word_maintenance(const std::string& w) {
        other_given = true;
        // "-mai" and "-map" share one table entry and are told apart here. In event mode "-mai"
        // does no upkeep.
        if (lower_prefix(w.c_str() + 1, "mai") && !event_mode) {
            trim_history_file(g_config.poll_history_file(), g_config.history_keep());
            trim_history_file(g_config.send_history_file(), g_config.history_keep());
            list_maintenance_requested = true;
            ftpd_daily_account_expiry(nullptr);
            return;
        }
        // "-map PROFILE" was taken early.
        if (!lower_prefix(w.c_str() + 1, "mai") && at + 1 < words.size()) at++;
    }

    void word_ignored(const std::string&) {}
    void word_unknown(const std::string& w) { error(33, w.c_str()); }

    void option_word(const std::string& w);

    // Adds to the caller's poll mask and never clears bits in it. Runs after the last word, since
    // later words can still take accounts and marks away.
    void sum_up() {
        for (int i = 0; i < config_node_count(); i++)
            *poll_mask |= node_accounts[size_t(i)];
        *poll_mask |= all_accounts();
        if (all_accounts()) {
            g_config.set_account_marks(g_config.account_marks() | 0x1);
            action_word |= ACTION_POLL;
        }
        if (send_accounts) {
            g_config.set_account_marks(g_config.account_marks() | 0x2);
            action_word |= ACTION_SEND;
        }
        // News: polled and sent as some area's node is marked.
        if (news_touched) {
            GatewayRef cfg = gateway_config();
            // Only 0x04 and 0x08 are worked out anew from the marks: flags of 0x0D start as 0x01
            // and become 0x05 when some area is marked for polling alone.
            uint32_t flags = g_config.news_flags() & ~0x0Cu;
            for (const auto& e : cfg->entries)
                if (e->area && e->area->node) {
                    if (e->area->node->poll_mark()) flags |= 0x04;
                    if (e->area->node->send_mark()) flags |= 0x08;
                }
            g_config.set_news_flags(flags);
            if (flags & 0x04) action_word |= ACTION_POLL;
            if (flags & 0x08) action_word |= ACTION_SEND;
        }
        // Comes last because it reads the flags just set: the gateway configuration stays loaded
        // while news is polled or sent, or accounts are marked for sending.
        if (!(g_config.news_flags() & 0x0C) && !(g_config.account_marks() & 0x2)) unload_gateway_config();
    }

    int run() {
        // One slot per node and one more for all_accounts, sized before any handler can write to
        // them.
        node_accounts.assign(size_t(config_node_count()) + 1, 0);
        for (at = 0; at < words.size() && result; at++) {
            const std::string& w = words[at];
            if (has_sign(w.c_str())) {
                // The previous f/s option must be closed first, as the new word may set dirs
                // again.
                finish_fs();
                option_word(w);
            } else if (dirs) {
                selection_word(w);
            } else {
                error(34, w.c_str());
            }
        }
        // Leaves before sum_up, so the poll mask gets no account bits from these words, though
        // node marks already set remain.
        if (!result) return 0;
        finish_fs();
        if (!fs_given && !other_given) {
            if (event_index != 255 && g_config.editing_level() == 3) show_option_help(2);
            dirs = SELECT_POLL | SELECT_SEND;
            select_everything();
            if (!g_config.mail_side_off()) {
                if (g_config.fetches_mail()) action_word |= ACTION_MAIL_POLL;
                if (g_config.sends_mail()) action_word |= ACTION_MAIL_SEND;
            }
        }
        sum_up();
        return result;
    }
};

// The option words after their sign, first match first: a word takes the entry when it begins with the
// first `least` letters of `prefix`, in either case.
struct OptionWord {
    const char* prefix;
    int least;
    void (Apply::*handler)(const std::string& word);
    int early; // the help page the early pass keeps pending, or an EARLY_ code
};
// Order matters: "da" and "du" stand before "d", and "autod" and "autoh" before "a". Only the
// first least letters count, so "-autodial" is auto dial, while "-autox" falls to the "a" entry.
const OptionWord option_words[] = {
    {"da", 2, &Apply::word_event_mode, 17},
    {"du", 2, &Apply::word_dial_up, 10},
    {"d", 1, &Apply::word_unknown, EARLY_HELP},
    {"autod", 5, &Apply::word_auto_dial, 11},
    {"autoh", 5, &Apply::word_auto_hangup, 12},
    {"a", 1, &Apply::word_trim_log, EARLY_KEEP},
    {"h", 1, &Apply::word_remote_request, 15},
    {"n", 1, &Apply::word_remote_request, 14},
    {"p", 1, &Apply::word_yield, 6},
    {"t", 1, &Apply::word_trim_log, 7},
    {"b", 1, &Apply::word_between, 9},
    {"e", 1, &Apply::word_event_letter, 19},
    {"r", 1, &Apply::word_scripts, 16},
    {"mai", 1, &Apply::word_maintenance, EARLY_HELP}, // "-mai", and "-map PROFILE" taken early
    {"i", 1, &Apply::word_ignored, 0},
};

const OptionWord* find_option_word(const char* letters) {
    for (const OptionWord& o : option_words) {
        bool match = true;
        // Stops at the first difference, so a short word is not read past its closing zero: "a"
        // against "autod" ends at the second letter.
        for (int i = 0; i < o.least && match; i++)
            match = tolower(uint8_t(letters[i])) == o.prefix[i];
        if (match) return &o;
    }
    return nullptr;
}

int early_help_page(const char* letters) {
    const OptionWord* o = find_option_word(letters);
    return o ? o->early : 0;
}

// Handlers get the whole word with its sign, since several of them read + as on and - as off.
void Apply::option_word(const std::string& w) {
    const char* s = w.c_str();
    if (s[0] == '-' && s[1] == '-') return word_service(w);
    if (has_fs_letters(s)) return word_directions(w);
    const OptionWord* o = find_option_word(s + 1);
    if (!o) return word_unknown(w);
    (this->*o->handler)(w);
}

} // namespace

int apply_options(int argc, char** argv, uint32_t* poll_mask, int event_index) {
    Apply a;
    a.event_index = event_index;
    a.poll_mask = poll_mask;
    if (event_index != 255) {
        const char* line = g_events.records[size_t(event_index)].command();
        std::string word;
        for (const char* p = line;; p++) {
            // The closing zero counts as a separator, so the last word is kept too. Repeated
            // blanks give empty words, which are skipped, and words after the 159th are dropped.
            if (*p == ' ' || *p == '\t' || *p == 0) {
                if (!word.empty() && a.words.size() < 159) a.words.push_back(word);
                word.clear();
                if (!*p) break;
            } else {
                word += *p;
            }
        }
        config_clear_node_marks();
        // Clears 0x1 and 0x2, which sum_up sets again as needed; other bits stay, so 0x7 becomes
        // 0x4.
        g_config.set_account_marks(g_config.account_marks() & ~0x3u);
    } else {
        std::string all;
        for (int i = 1; i < argc; i++) {
            a.words.push_back(command_line_word(argv[i]));
            all += a.words.back();
            all += ' ';
        }
        char shown[1024];
        // The words hold the real password again after command_line_word, so the line must be
        // masked before it is logged.
        options_mask_secrets(all.c_str(), shown, sizeof shown);
        log_write(LOG_MAJOR, "%s%s", option_message(24), shown);
    }
    int r = a.run();
    // The dial-up password does not stay readable in the process's visible command line.
    if (event_index == 255) mask_dialup_password(argc, argv);
    return r;
}

bool take_list_maintenance_request() {
    // Reads and clears the flag in one atomic step, so two callers cannot both get the same
    // request.
    return list_maintenance_requested.exchange(false);
}
