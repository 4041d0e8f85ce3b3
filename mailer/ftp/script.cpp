/*
 * Runs an FTP script: each command line is read one ahead, has its variables filled in, passes the
 * skip state and is carried out by dispatch. One Run holds the state of one script file, and the
 * block commands work by changing its skip state or by seeking back in the file. A nested script
 * gets a Run of its own and shares the context, with its connection, local directory and flags.
 * Failing commands mostly leave a code in the result, and the loop ends after the line that set
 * ended. The listing and matching helpers at the end serve the other script commands too.
 */
#include "mailer/ftp/script.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/file/file.h"
#include "core/ftn/address.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/wildcard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

constexpr size_t LINE_SIZE = 160; // 159 characters and the NUL
constexpr int IF_DEPTH_MAX = 10;
constexpr size_t VARIABLES_MAX = 255;

// What the loop does with the next lines. SKIP_FALSE_IF can end at an ELSE or ENDIF of its level;
// SKIP_TO_ENDIF passes over ELSE, because a branch of that IF has run already. SEARCH_LABEL reads
// from the top for the target of a GOTO.
enum SkipState { RUNNING = 0, SKIP_FALSE_IF = 1, SKIP_TO_ENDIF = 2, SKIP_TO_END = 3, SEARCH_LABEL = 4 };

// A running loop. The names are collected once when it starts, so files that its body adds or
// removes do not change the list. next is the index after the current name, and the body position
// is where END seeks back to.
struct ForFrame {
    PatternLists lists;
    bool local = false;
    std::string variable;
    std::vector<std::string> names; // the listing (FOR) or the directory's files (LFOR)
    size_t next = 0;
    int64_t body_position = 0;
    uint32_t body_line = 0;
};

// A label with the IF and FOR depth at its line, which a GOTO needs in order to restore the
// nesting there.
struct LabelEntry {
    std::string name;
    int64_t position;
    uint32_t line;
    int if_depth;
    size_t for_depth;
};

// The state of one script file while it runs. ctx, entry and node belong to the caller; file is
// closed and opened again around a nested script.
struct Run {
    FtpScriptContext* ctx;
    void* entry;
    NodeRecord* node;
    std::string name;
    bool top;
    BufferedFile* file = nullptr;
    char line[LINE_SIZE] = {};
    char next[LINE_SIZE] = {};
    bool has_next = false;
    int64_t line_position = 0, next_position = 0;
    uint32_t line_number = 0, next_number = 0, counter = 0;
    std::string location;
    std::vector<std::pair<std::string, std::string>> variables;
    int32_t errorlevel = 0;
    int if_depth = 0;
    // Indexed by if_depth, which starts at 1 inside the first IF. It holds 1 when the condition of
    // that level was false, which tells ELSE whether an earlier branch has run.
    uint8_t if_false[IF_DEPTH_MAX + 2] = {};
    SkipState skip = RUNNING;
    int skip_depth = 0;
    std::vector<ForFrame> fors;
    std::vector<LabelEntry> labels;
    std::string search;
    std::string user, password;
    bool has_user = false, has_password = false;
    ScriptResult result;
    bool ended = false;
};

// Compares a prefix without regard to case and asks for no end of word, so in dispatch a longer
// keyword has to be tested before a shorter one that begins it, as "cdlist" before "cd".
bool starts_with(const char* text, const char* word) {
    return strncasecmp(text, word, strlen(word)) == 0;
}

void log_message(uint32_t level, int message, ...) {
    va_list args;
    va_start(args, message);
    log_vwrite(level, main_message(uint32_t(message)), args);
    va_end(args);
}

// Reads lines until one whose first character after blanks is a letter: at most 159 characters from
// that letter. Every line read counts; other lines are comments.
bool read_command_line(Run* r, char* out, int64_t* position, uint32_t* number) {
    char buffer[LINE_SIZE + 1];
    for (;;) {
        // Taken before the read, so that seeking to this position reads the same line again.
        int64_t at = file_tell(r->file);
        if (!file_read_line(buffer, LINE_SIZE, r->file)) return false;
        r->counter++;
        size_t n = strlen(buffer);
        while (n && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'))
            buffer[--n] = 0;
        const char* p = buffer;
        while (*p == ' ' || *p == '\t')
            p++;
        // A label begins with a letter too and gets through; a line such as "# note" or "; note"
        // is passed over but counted.
        if (!isalpha(uint8_t(*p))) continue;
        size_t length = strnlen(p, LINE_SIZE - 1);
        memcpy(out, p, length);
        out[length] = 0;
        *position = at;
        *number = r->counter;
        return true;
    }
}

// One line is always held ahead, because an "except" line belongs to the command in front of it
// and parse_patterns must see it before that command runs.
void read_ahead(Run* r) {
    r->has_next = read_command_line(r, r->next, &r->next_position, &r->next_number);
}

void seek_to(Run* r, int64_t position, uint32_t line) {
    file_seek(r->file, position, 0);
    r->counter = line ? line - 1 : 0;
    r->has_next = false;
}

// The pointer leads into the variable list and holds until a variable is set.
const char* variable(Run* r, const std::string& name) {
    for (auto& v : r->variables)
        if (strcasecmp(v.first.c_str(), name.c_str()) == 0) return v.second.c_str();
    return nullptr;
}

void set_variable(Run* r, const std::string& name, const std::string& value) {
    for (auto& v : r->variables)
        if (strcasecmp(v.first.c_str(), name.c_str()) == 0) {
            v.second = value;
            return;
        }
    // An existing name is overwritten in place; once there are 255 variables, a further name is
    // dropped without a message.
    if (r->variables.size() < VARIABLES_MAX) r->variables.emplace_back(name, value);
}

// "%%" becomes "%", "%name" the variable or the built-in value; false when the result does not fit in
// a line (a cut name could stand for another file).
bool substitute(Run* r, const char* in, std::string* out) {
    out->clear();
    struct tm now {};
    clock_local_time(&now);
    for (const char* p = in; *p;) {
        if (*p != '%') {
            out->push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            out->push_back('%');
            p += 2;
            continue;
        }
        const char* q = p + 1;
        // The name is the longest run of letters and digits: "%file.txt" looks up "file" and keeps
        // ".txt", while "%1st" looks up "1st" and not "1".
        while (isalnum(uint8_t(*q)))
            q++;
        std::string name(p + 1, size_t(q - p - 1));
        // The script's own variables come first, so one named "hour" hides the built-in value.
        const char* value = name.empty() ? nullptr : variable(r, name);
        char number[24];
        if (!value && !name.empty()) {
            // Counts from 1 for Sunday to 7 for Saturday, since tm_wday starts at 0.
            if (strcasecmp(name.c_str(), "wday") == 0)
                snprintf(number, sizeof number, "%i", now.tm_wday + 1);
            else if (strcasecmp(name.c_str(), "mday") == 0)
                snprintf(number, sizeof number, "%i", now.tm_mday);
            else if (strcasecmp(name.c_str(), "hour") == 0)
                snprintf(number, sizeof number, "%i", now.tm_hour);
            else if (strcasecmp(name.c_str(), "min") == 0)
                snprintf(number, sizeof number, "%i", now.tm_min);
            else if (strcasecmp(name.c_str(), "status") == 0)
                snprintf(number, sizeof number, "%i", r->result.status);
            else
                number[0] = 0;
            if (number[0]) value = number;
        }
        // An unknown name stays as written: "50%" and "%nothing" come out unchanged.
        if (value)
            out->append(value);
        else {
            out->push_back('%');
            out->append(name);
        }
        p = q;
    }
    return out->size() < LINE_SIZE;
}

// Splits at blanks and tabs only; quotation marks have no meaning, so a name with a blank becomes
// two words.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p) break;
        const char* q = p;
        while (*q && *q != ' ' && *q != '\t')
            q++;
        words.emplace_back(p, size_t(q - p));
        p = q;
    }
    return words;
}

// The patterns after the keyword (and after skip further words); an "except" line read ahead is
// consumed. 1, or 0 when there is no pattern.
int parse_patterns(Run* r, const char* line, size_t skip, PatternLists* lists) {
    std::vector<std::string> words = split_words(line);
    lists->patterns.clear();
    lists->excepts.clear();
    if (!words.empty() &&
        (strcasecmp(words[0].c_str(), "MIRROR") == 0 || strcasecmp(words[0].c_str(), "RMIRROR") == 0)) {
        lists->patterns.push_back("*");
    } else {
        // Word 0 is the keyword. For "IF EXIST *.zip" skip is 1 and the patterns start at word 2;
        // for "FOR f in *.zip *.arc" skip is 2 and they start at word 3.
        for (size_t i = 1 + skip; i < words.size(); i++)
            lists->patterns.push_back(words[i]);
    }
    // The line is taken as it was read, before substitution. It is used up even when the command
    // has no patterns, so it does not come back as a command of its own.
    if (r->has_next && starts_with(r->next, "except ")) {
        std::vector<std::string> except = split_words(r->next);
        lists->excepts.assign(except.begin() + 1, except.end());
        read_ahead(r);
    }
    return lists->patterns.empty() ? 0 : 1;
}

// The keyword length is cut to the length of the line, so a line shorter than its keyword gives an
// empty text and no read past the end.
const char* argument(const char* line, size_t keyword) {
    const char* p = line + std::min(keyword, strlen(line));
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Sets the flag and no more: the loop in script_run sees it after the current line, so a caller
// that must do nothing further has to return itself.
void end_run(Run* r) {
    r->ended = true;
}

// The context's directories, else the general configuration's.
std::string temp_dir(FtpScriptContext* ctx) {
    return ctx->temp_dir.empty() ? std::string(g_config.temp_dir()) : ctx->temp_dir;
}
std::string work_dir(FtpScriptContext* ctx) {
    return ctx->work_dir.empty() ? std::string(g_config.work_dir()) : ctx->work_dir;
}

// Fetches a listing through a temporary file in dir and adds its lines to names. file_failed tells
// a local file problem from a refusal by the server, since both return a negative code; in either
// case no names are added.
int list_into(FtpScriptContext* ctx, const std::string& dir, bool names_only, std::vector<std::string>* names,
              bool* file_failed) {
    std::string path;
    *file_failed = false;
    if (make_temp_name(path, dir.c_str()) < 0) {
        *file_failed = true;
        return -1;
    }
    BufferedFile* f = file_open(path, "c+b");
    if (!f) {
        file_delete(path.c_str());
        *file_failed = true;
        return -1;
    }
    int rc = ftp_list(ctx->conn, f, names_only);
    if (rc >= 0) {
        file_seek(f, 0, 0);
        char buffer[520];
        while (file_read_line_trimmed(buffer, 513, f))
            names->emplace_back(buffer);
    }
    file_close(f);
    file_delete(path.c_str());
    return rc;
}

// cdlist and the listing after cd: each line of LIST logged at level.
void log_listing(Run* r, uint32_t level) {
    std::vector<std::string> lines;
    bool file_failed = false;
    int rc = list_into(r->ctx, temp_dir(r->ctx), false, &lines, &file_failed);
    if (file_failed)
        log_message(LOG_ERROR, 159);
    else if (rc < 0)
        log_message(LOG_ERROR, 160);
    for (auto& l : lines)
        log_message(level, 178, l.c_str());
}

std::string local_dir(Run* r) {
    return r->ctx->local_dir.empty() ? r->ctx->default_dir : r->ctx->local_dir;
}

std::vector<std::string> local_files(Run* r, bool with_dirs) {
    std::vector<std::string> names;
    FindRecord record;
    // The "*" is appended directly, so the local directory has to end with its separator.
    std::string pattern = local_dir(r) + "*";
    uint16_t mask = uint16_t(0x01 | 0x02 | 0x04 | 0x20 | (with_dirs ? 0x10 : 0));
    if (find_first(pattern.c_str(), mask, &record) == 0) {
        do {
            if (!with_dirs && (record.attributes & 0x10)) continue;
            names.emplace_back(record.name);
        } while (find_next(&record) == 0);
        find_close(&record);
    }
    return names;
}

// next moves on before the name is tested, so a name is offered once at most. On a match the loop
// variable is set and the caller has to run the body; false means that the names are used up.
bool for_advance(Run* r, ForFrame* frame) {
    while (frame->next < frame->names.size()) {
        const std::string& name = frame->names[frame->next++];
        if (name == "." || name == "..") continue;
        if (script_match(name.c_str(), frame->lists)) {
            set_variable(r, frame->variable, name);
            return true;
        }
    }
    return false;
}

void do_for(Run* r, const char* line, bool local) {
    PatternLists lists;
    std::vector<std::string> words = split_words(line);
    if (!parse_patterns(r, line, 2, &lists)) {
        log_message(LOG_ERROR, 179, line, r->location.c_str());
        r->skip = SKIP_TO_END;
        return;
    }
    // substitute ends a name at the first character that is no letter or digit, so a variable with
    // "%" in its name could not be read back.
    if (strchr(words[1].c_str(), '%')) {
        log_message(LOG_ERROR, 180, r->location.c_str());
        r->skip = SKIP_TO_END;
        return;
    }
    ForFrame frame;
    frame.lists = lists;
    frame.local = local;
    frame.variable = words[1];
    // The first line of the body has been read ahead already, after a possible "except" line was
    // used up, so its saved position counts and not that of the file.
    frame.body_position = r->has_next ? r->next_position : file_tell(r->file);
    frame.body_line = r->has_next ? r->next_number : r->counter + 1;
    if (local) {
        frame.names = local_files(r, false);
    } else {
        bool file_failed = false;
        list_into(r->ctx, work_dir(r->ctx), true, &frame.names, &file_failed);
        if (file_failed) log_message(LOG_ERROR, 158);
    }
    // Without a matching name the frame is not pushed and the body is skipped up to END, so that
    // END is not run for a loop that does not exist.
    if (!for_advance(r, &frame)) {
        r->skip = SKIP_TO_END;
        return;
    }
    r->fors.push_back(std::move(frame));
}

void do_end(Run* r) {
    if (r->fors.empty()) {
        log_message(LOG_ERROR, 181, r->location.c_str());
        return;
    }
    ForFrame& frame = r->fors.back();
    // When a further name matches, the variable holds it already and the body is read again from
    // the file; otherwise the loop ends and the line after END follows.
    if (for_advance(r, &frame)) {
        seek_to(r, frame.body_position, frame.body_line);
        return;
    }
    r->fors.pop_back();
}

// Conditions of IF and ELSE IF; cond follows "IF" and blanks.
void do_if(Run* r, char* line) {
    if (r->if_depth >= IF_DEPTH_MAX) {
        log_message(LOG_ERROR, 184, r->location.c_str());
        end_run(r);
        return;
    }
    const char* cond = argument(line, 2);
    static const char* const kinds[] = {"EXIST ", "NOTEXIST ", "LEXIST ", "LNOTEXIST ", "ERRORLEVEL "};
    int kind = 5;
    for (int i = 0; i < 5; i++)
        if (starts_with(cond, kinds[i])) {
            kind = i;
            break;
        }
    bool truth = false;
    if (kind < 4) {
        PatternLists lists;
        // The patterns follow the condition word.
        std::string text = std::string("IF ") + cond;
        if (!parse_patterns(r, text.c_str(), 1, &lists)) {
            log_message(LOG_ERROR, 182, "IF", r->location.c_str());
            return;
        }
        r->if_depth++;
        if (kind < 2) {
            // A failed listing returns -1 and counts as not found, so EXIST is then false and
            // NOTEXIST true.
            truth = script_remote_exists(r->ctx, lists) == 1;
        } else {
            for (auto& name : local_files(r, true))
                if (script_match(name.c_str(), lists)) {
                    truth = true;
                    break;
                }
        }
        if (kind == 1 || kind == 3) truth = !truth;
    } else {
        char left_number[24];
        const char* expr = cond;
        // ERRORLEVEL supplies the left operand itself, so its expression starts at the operator,
        // as in "ERRORLEVEL >= 1".
        if (kind == 4) {
            expr = argument(cond, strlen(kinds[4]));
            snprintf(left_number, sizeof left_number, "%li", long(r->errorlevel));
        }
        const char* op = strpbrk(expr, "=<>!");
        if (!op) {
            log_message(LOG_ERROR, 185, r->location.c_str());
            end_run(r);
            return;
        }
        // Blanks end the left operand; the operator runs to the next blank.
        const char* left_end = expr;
        // For "3 >= 5" the left operand ends at the first blank and is "3", the operator is ">="
        // and the right side "5". In "3>=5" the end is pushed past the operator, which is reported
        // as an error; so is an empty left operand, as left by a variable with no value.
        while (*left_end && *left_end != ' ' && left_end < op)
            left_end++;
        if (left_end == op)
            while (*left_end && *left_end != ' ')
                left_end++;
        std::string left = kind == 4 ? std::string(left_number) : std::string(expr, size_t(left_end - expr));
        if (kind != 4 && left_end > op) op = nullptr; // no blank between the left operand and the operator
        if (!op) {
            // The left operand swallowed the operator: compared as a text with no operator.
            log_message(LOG_ERROR, 185, r->location.c_str());
            end_run(r);
            return;
        }
        const char* op_end = op;
        while (*op_end && *op_end != ' ')
            op_end++;
        std::string oper(op, size_t(op_end - op));
        std::string right = argument(op_end, 0);
        while (!right.empty() && right.back() == ' ')
            right.pop_back();
        // The level is opened before the operator is known to be valid, so the error branches
        // below take it back.
        r->if_depth++;
        if (script_is_number(left.c_str()) && script_is_number(right.c_str())) {
            long a = strtol(left.c_str(), nullptr, 10), b = strtol(right.c_str(), nullptr, 10);
            // The operators of two characters are compared first, because the last two branches
            // look at the first character alone.
            if (oper == "==")
                truth = a == b;
            else if (oper == "!=")
                truth = a != b;
            else if (oper == ">=" || oper == "=>")
                truth = a >= b;
            else if (oper == "<=" || oper == "=<")
                truth = a <= b;
            else if (oper[0] == '<')
                truth = a < b;
            else if (oper[0] == '>')
                truth = a > b;
            else {
                r->if_depth--;
                log_message(LOG_ERROR, 185, r->location.c_str());
                end_run(r);
                return;
            }
        } else if (oper == "==" || oper == "!=") {
            // Texts can be compared for equality only, without regard to case. For "abc != ABC"
            // the texts are equal but the operator is not "==", so the two sides differ and the
            // condition is false.
            truth = (strcasecmp(left.c_str(), right.c_str()) == 0) == (oper == "==");
        } else {
            r->if_depth--;
            log_message(LOG_ERROR, 185, r->location.c_str());
            end_run(r);
            return;
        }
    }
    // Kept for an ELSE of this level. A false condition also notes the level, so that the ELSE and
    // ENDIF of an inner IF are not taken for its own.
    r->if_false[r->if_depth] = truth ? 0 : 1;
    if (!truth) {
        r->skip = SKIP_FALSE_IF;
        r->skip_depth = r->if_depth;
    }
}

void do_goto(Run* r, const char* label) {
    if (!*label) {
        log_message(LOG_ERROR, 198, r->location.c_str());
        return;
    }
    for (auto& l : r->labels)
        if (strcasecmp(l.name.c_str(), label) == 0) {
            // A label inside a loop needs the frame of that loop. Once the loop has ended the
            // frame is gone and cannot be rebuilt, so the jump ends the run.
            if (r->fors.size() < l.for_depth) {
                log_message(LOG_ERROR, 199, r->location.c_str());
                end_run(r);
                return;
            }
            seek_to(r, l.position, l.line);
            // The nesting goes back to that of the label, and loops entered after it are dropped.
            // The label line itself is read again, and remember_label ignores the repetition.
            r->if_depth = l.if_depth;
            r->fors.resize(l.for_depth);
            return;
        }
    // Not yet seen: search from the top, counting IF and ENDIF so the depth is right at the label.
    r->search = label;
    r->skip = SEARCH_LABEL;
    r->if_depth = 0;
    seek_to(r, 0, 1);
}

void remember_label(Run* r, const std::string& name) {
    // The first line with a name wins; a later label of the same name is ignored.
    for (auto& l : r->labels)
        if (strcasecmp(l.name.c_str(), name.c_str()) == 0) return;
    r->labels.push_back({name, r->line_position, r->line_number, r->if_depth, r->fors.size()});
}

// RUN: the command line is split into words before substitution, each word substituted on its own,
// and the program started from those words without a shell: names from the server stay one argument
// each and are never read by a command interpreter.
void do_run(Run* r, const char* raw) {
    const char* text = argument(raw, 3);
    std::vector<std::string> words;
    for (auto& w : split_words(text)) {
        std::string value;
        // With file set to "a b.zip", "RUN unpack %file" gives two words, the second being "a
        // b.zip". Substituting the whole line first would give three.
        substitute(r, w.c_str(), &value);
        words.push_back(value);
    }
    // "> NUL": the output goes to the null device, as it does anyway.
    if (words.size() >= 2 && words[words.size() - 2] == ">" && strcasecmp(words.back().c_str(), "NUL") == 0)
        words.resize(words.size() - 2);
    if (words.empty()) {
        log_message(LOG_ERROR, 182, "RUN", r->location.c_str());
        return;
    }
    std::string pattern;
    // The pointers lead into words, which must not change any more; the pattern gets one "%s" per
    // word.
    std::vector<const char*> values;
    for (auto& w : words) {
        pattern += pattern.empty() ? "%s" : " %s";
        values.push_back(w.c_str());
    }
    log_flush();
    int code = run_command_words(RUN_WAIT, pattern.c_str(), values.data(), values.size());
    // The exit code goes to both places: %status reads the one, IF ERRORLEVEL the other.
    r->result.status = code;
    r->errorlevel = code;
    log_message(LOG_DETAIL, 183, code);
}

void do_subscript(Run* r, const char* text) {
    char path[1024];
    snprintf(path, sizeof path, "%s", argument(text, 7));
    file_expand_path(path, sizeof path);
    // The line read ahead stays in r->next, so the position saved is the one behind it, and
    // reading goes on there after the nested script.
    int64_t position = file_tell(r->file);
    uint32_t counter = r->counter;
    file_close(r->file);
    r->file = nullptr;
    uint8_t top = r->ctx->flags & SCRIPT_TOP_LEVEL;
    // Without the flag script_run splits off the arguments and leaves the local directory as it
    // is. The old value is put back afterwards, so the outer script is again what it was.
    r->ctx->flags &= uint8_t(~SCRIPT_TOP_LEVEL);
    ScriptResult sub;
    // A script that calls itself would otherwise recurse without end.
    if (r->ctx->nesting >= SCRIPT_NESTING_MAX) {
        log_message(LOG_ERROR, 662, r->location.c_str(), int(SCRIPT_NESTING_MAX));
        sub.status = SCRIPT_TOO_DEEP;
    } else {
        r->ctx->nesting++;
        sub = script_run(path, r->ctx, r->entry, r->node);
        r->ctx->nesting--;
    }
    r->ctx->flags |= top;
    r->file = file_open(r->name.c_str(), "rbCssw");
    if (!r->file) {
        end_run(r);
        return;
    }
    file_seek(r->file, position, 0);
    r->counter = counter;
    // Joined with AND: a bit stays set only when the outcome of the nested put has it as well.
    if (sub.put_ran) r->result.queue_outcome &= sub.queue_outcome;
    // QUIT ends the calling scripts one after the other, and so does a negative status. A missing
    // script file is logged and the caller goes on; a status of zero or more becomes the
    // ERRORLEVEL.
    if (sub.status == SCRIPT_QUIT) {
        r->result.status = SCRIPT_QUIT;
        end_run(r);
    } else if (sub.status == SCRIPT_NO_FILE) {
        log_message(LOG_ERROR, 176, r->location.c_str());
    } else if (sub.status < 0) {
        r->result.status = sub.status;
        end_run(r);
    } else {
        r->result.status = sub.status;
        r->errorlevel = sub.status;
    }
}

// The line scrolls into the task window; a password is never shown. Characters go one by one, so a
// backquote in a line is no colour escape.
void show_line(void* window, const char* line) {
    if (!window) return;
    ConsoleWindow* w = static_cast<ConsoleWindow*>(window);
    // Compared as a prefix and without regard to case, so "pass" and "Password" are masked as
    // well.
    const char* text = starts_with(line, "PASS") ? "PASS xxxxxxxxxx" : line;
    window_scroll_up(w);
    window_goto(w, 9, 1);
    int n = 0;
    for (; text[n] && n < 75; n++)
        window_put_char_tracked(w, uint8_t(text[n]));
    if (n < 75) window_put_repeat(w, ' ', 75 - n);
    window_flush(w);
}

// LOGIN without PASS: the first mail account's address, else the sysop's name.
std::string default_password(FtpScriptContext* ctx) {
    if (!ctx->default_password.empty()) return ctx->default_password;
    if (!g_config.accounts.empty())
        return std::string(g_config.accounts[0].from_user()) + "@" + g_config.accounts[0].domain();
    return g_config.sysop_name();
}

void do_login(Run* r, const char* host_text) {
    if (!*host_text) {
        log_message(LOG_ERROR, 200, r->location.c_str());
        r->result.status = -1;
        end_run(r);
        return;
    }
    std::string host = host_text;
    // For a node without addresses its own name is the host, and the one in the script is ignored.
    if (r->node && r->node->addresses.empty() && !r->node->name.empty()) host = r->node->name;
    std::string password = r->has_password ? r->password : default_password(r->ctx);
    log_message(LOG_CONSOLE | LOG_DETAIL, 201, host.c_str());
    // A failed login does not end the run: the code is left in the status, where the script can
    // test it with %status.
    r->result.status = ftp_connect_login(r->ctx->conn, host.c_str(),
                                         r->has_user ? r->user.c_str() : "anonymous", password.c_str());
}

// One command line of state 0, by the command table in its order.
void dispatch(Run* r, char* line, const char* raw) {
    FtpScriptContext* ctx = r->ctx;
    const char* loc = r->location.c_str();
    PatternLists lists;
    auto is = [line](const char* word) { return strcasecmp(line, word) == 0; };
    // Stores the code as the status and ends the run when it is negative; a count or zero lets the
    // script go on.
    auto fail_189 = [r, loc](int rc) {
        r->result.status = rc;
        if (rc < 0) {
            log_message(LOG_ERROR, 189, loc, rc);
            end_run(r);
        }
    };
    if (starts_with(line, "script ")) {
        do_subscript(r, line);
    } else if (starts_with(line, "cdlist") || starts_with(line, "cd")) {
        bool list = starts_with(line, "cdlist");
        const char* dir = argument(line, list ? 6 : 2);
        int rc = ftp_cwd(ctx->conn, dir);
        r->result.status = rc;
        // cd resets the ERRORLEVEL even when it fails; cdlist leaves it alone.
        if (!list) r->errorlevel = 0;
        if (rc != 0) {
            log_message(LOG_ERROR, 177, loc, dir);
            end_run(r);
            return;
        }
        if (list)
            log_listing(r, LOG_STEP);
        else if (ctx->log_listing_after_cd)
            log_listing(r, LOG_DETAIL);
    } else if (starts_with(line, "FOR ") || starts_with(line, "LFOR ")) {
        do_for(r, line, starts_with(line, "LFOR "));
    } else if (is("END")) {
        do_end(r);
    } else if (starts_with(line, "RUN")) {
        // RUN gets the line from before substitution, because it fills in the variables word by
        // word.
        do_run(r, raw);
    } else if (starts_with(line, "CHECK")) {
        if (!parse_patterns(r, line, 0, &lists))
            log_message(LOG_ERROR, 182, line, loc);
        else
            r->result.status = script_check_flags(ctx, lists);
    } else if (starts_with(line, "IF ")) {
        do_if(r, line);
    } else if (is("ENDIF")) {
        if (r->if_depth == 0)
            log_message(LOG_ERROR, 186, loc);
        else
            r->if_depth--;
    } else if (is("ELSE") || (starts_with(line, "ELSE ") && starts_with(argument(line, 4), "IF "))) {
        // A line that is reached here runs, so an ELSE means that the branch above it is finished
        // and the rest up to ENDIF is skipped. If the condition was false, the branch running is
        // already that of an ELSE, and a second one is an error.
        if (r->if_depth == 0) {
            log_message(LOG_ERROR, 187, loc);
        } else if (r->if_false[r->if_depth]) {
            log_message(LOG_ERROR, 188, loc);
            end_run(r);
        } else {
            r->skip = SKIP_TO_ENDIF;
            r->skip_depth = r->if_depth;
        }
    } else if (starts_with(line, "CREATE")) {
        const char* name = argument(line, 6);
        if (!*name) {
            log_message(LOG_ERROR, 182, "CREATE", loc);
            end_run(r);
            return;
        }
        fail_189(script_create(ctx, name, r->node));
    } else if (starts_with(line, "RDEL") || starts_with(line, "DEL")) {
        if (!parse_patterns(r, line, 0, &lists))
            log_message(LOG_ERROR, 182, line, loc);
        else
            fail_189(script_delete(ctx, &lists, starts_with(line, "RDEL") ? 1 : 0));
    } else if (starts_with(line, "get") || starts_with(line, "lget") || starts_with(line, "rget") ||
               starts_with(line, "rlget")) {
        // "rlget" is recursive with mode 1, "rget" recursive with mode 0, "lget" mode 1 alone. A
        // keyword of more than five letters adds 2 to the mode.
        std::string keyword = split_words(line)[0];
        bool recursive = tolower(uint8_t(keyword[0])) == 'r';
        const char* rest = keyword.c_str() + (recursive ? 1 : 0);
        int mode = tolower(uint8_t(rest[0])) == 'l' ? 1 : 0;
        if (keyword.size() > 5) mode |= 2;
        if (!parse_patterns(r, line, 0, &lists)) {
            log_message(LOG_ERROR, 182, line, loc);
            end_run(r);
            return;
        }
        fail_189(script_get(ctx, &lists, r->node, recursive ? 1 : 0, mode));
    } else if (starts_with(line, "MKDIR")) {
        const char* dir = argument(line, 5);
        if (!*dir) {
            log_message(LOG_ERROR, 182, "MKDIR", loc);
            end_run(r);
            return;
        }
        fail_189(ftp_mkd(ctx->conn, dir));
    } else if (starts_with(line, "put")) {
        if (!r->entry) {
            log_message(LOG_ERROR, 190, loc);
            return;
        }
        if (!parse_patterns(r, line, 0, &lists)) lists.patterns.push_back("*");
        r->result.status = script_put(ctx, lists, r->entry, r->node, &r->result);
        // Tells a calling script that queue_outcome holds a result and is to be merged into its
        // own.
        r->result.put_ran = 1;
    } else if (starts_with(line, "quit")) {
        r->result.status = SCRIPT_QUIT;
        end_run(r);
    } else if (starts_with(line, "return")) {
        const char* n = argument(line, 6);
        if (*n) {
            long value = strtol(n, nullptr, 10);
            // A negative number is refused, because the calling script would take it for a failure
            // or a special code. Without a number the status of the last command is returned.
            if (value < 0)
                log_message(LOG_ERROR, 191, loc);
            else
                r->result.status = int32_t(value);
        }
        end_run(r);
    } else if (starts_with(line, "rmdir ")) {
        fail_189(ftp_rmd(ctx->conn, line + 6));
    } else if (starts_with(line, "LPUT") || starts_with(line, "RLPUT")) {
        if (!r->entry) {
            log_message(LOG_ERROR, 190, loc);
            return;
        }
        // Letters after the keyword, more than four for LPUT or five for RLPUT, ask for the local
        // files to be removed after the upload.
        std::string keyword = split_words(line)[0];
        bool recursive = starts_with(line, "RLPUT");
        if (!parse_patterns(r, line, 0, &lists)) {
            log_message(LOG_ERROR, 182, line, loc);
            return;
        }
        fail_189(script_lput(ctx, &lists, r->entry, loc, recursive ? 1 : 0,
                             keyword.size() > (recursive ? 5u : 4u)));
    } else if (starts_with(line, "LDEL") || starts_with(line, "RLDEL")) {
        if (!parse_patterns(r, line, 0, &lists))
            log_message(LOG_ERROR, 182, line, loc);
        else
            script_ldel(ctx, &lists, loc, starts_with(line, "RLDEL"));
    } else if (starts_with(line, "lcd")) {
        const char* dir = argument(line, 3);
        if (!script_lcd(ctx, dir)) {
            log_message(LOG_ERROR, 192, loc);
            log_message(LOG_ERROR, 193, dir);
            end_run(r);
        }
    } else if (starts_with(line, "quote ")) {
        const char* text = argument(line, 6);
        if (!*text)
            log_message(LOG_ERROR, 182, "QUOTE", loc);
        else
            ftp_quote(ctx->conn, text);
    } else if (starts_with(line, "WAIT ") || starts_with(line, "LWAIT ")) {
        bool local = starts_with(line, "LWAIT ");
        if (!parse_patterns(r, line, 0, &lists)) {
            log_message(LOG_ERROR, 182, line, loc);
            return;
        }
        if ((local ? script_lwait(ctx, lists) : script_wait(ctx, lists, loc)) < 0) end_run(r);
    } else if (starts_with(line, "MIRROR") || starts_with(line, "RMIRROR")) {
        bool recursive = starts_with(line, "RMIRROR");
        // "MIRROR 42" reads the size from column 42; without a number atoi gives 0, and
        // script_mirror finds the column itself.
        int column = atoi(argument(line, recursive ? 7 : 6));
        // Called for the "except" line that may follow; the patterns it sets are replaced next.
        parse_patterns(r, line, 0, &lists);
        // Every name but the excepted ones; RMIRROR walks down with a negative direction.
        lists.patterns.assign(1, "*");
        r->result.status = script_mirror(r->node, ctx, column, &lists, recursive ? -1 : 0);
    } else if (starts_with(line, "UPDATE") || starts_with(line, "RUPDATE")) {
        if (!parse_patterns(r, line, 0, &lists))
            log_message(LOG_ERROR, 182, line, loc);
        else
            r->result.status = script_update(r->node, ctx, lists, starts_with(line, "RUPDATE"));
    } else if (starts_with(line, "GOTO")) {
        do_goto(r, argument(line, 4));
    } else if (starts_with(line, "USER")) {
        // USER and PASS are only kept here and take effect at the next LOGIN.
        r->user = argument(line, 4);
        r->has_user = !r->user.empty();
    } else if (starts_with(line, "LOGIN")) {
        do_login(r, argument(line, 5));
    } else if (is("LOGOUT")) {
        ftp_quit(ctx->conn);
    } else if (starts_with(line, "PASS")) {
        r->password = argument(line, 4);
        r->has_password = !r->password.empty();
    } else if (line[0] && line[strlen(line) - 1] == ':') {
        // Labels are tested last, so one that begins with a keyword matched by its prefix, such as
        // "getall:", is run as that command. The colon is cut off before the name is stored.
        line[strlen(line) - 1] = 0;
        remember_label(r, line);
    }
}

// A skip state looks at the line only. True when the line is to be dispatched after all.
bool skipping(Run* r, char* line) {
    // The line that ends a skip state is used up here and not dispatched; only RUNNING returns
    // true.
    switch (r->skip) {
    case SEARCH_LABEL: {
        size_t n = r->search.size();
        // The colon must follow the name directly, so a search for "end" does not stop at
        // "ending:".
        if (strncasecmp(line, r->search.c_str(), n) == 0 && line[n] == ':') {
            r->skip = RUNNING;
            r->search.clear();
            line[n] = 0;
            remember_label(r, line);
        } else if (starts_with(line, "IF ")) {
            r->if_depth++;
        } else if (strcasecmp(line, "ENDIF") == 0 && r->if_depth > 0) {
            r->if_depth--;
        }
        return false;
    }
    case SKIP_TO_END:
        if (strcasecmp(line, "END") == 0) r->skip = RUNNING;
        return false;
    case SKIP_FALSE_IF:
        if (r->if_depth == r->skip_depth && starts_with(line, "ELSE")) {
            r->skip = RUNNING;
            if (line[4] == ' ' && starts_with(argument(line, 4), "IF ")) {
                // The ELSE IF replaces the IF on the same level: do_if raises the depth again.
                // "ELSE IF 1 == 2" is moved down to "IF 1 == 2" with memmove, as the two texts
                // overlap.
                r->if_depth--;
                memmove(line, argument(line, 4), strlen(argument(line, 4)) + 1);
                do_if(r, line);
            }
            return false;
        }
        [[fallthrough]];
    case SKIP_TO_ENDIF:
        if (strcasecmp(line, "ENDIF") == 0) {
            r->if_depth--;
            // With skip_depth 1 an inner IF raises the depth to 2 and its ENDIF lowers it to 1,
            // which is not below 1, so skipping goes on; the own ENDIF gives 0 and ends it.
            if (r->if_depth < r->skip_depth) r->skip = RUNNING;
        } else if (starts_with(line, "IF ")) {
            r->if_depth++;
        }
        return false;
    case RUNNING:
        break;
    }
    return true;
}

} // namespace

// Digits and signs in any order pass, and so does an empty text, which strtol reads as 0.
int script_is_number(const char* text) {
    for (const char* p = text; *p; p++)
        if (!isdigit(uint8_t(*p)) && *p != '-' && *p != '+') return 0;
    return 1;
}

// Without excepts a null pointer is passed in place of an empty list.
int script_match(const char* name, const PatternLists& lists) {
    std::vector<const char*> patterns, excepts;
    for (auto& p : lists.patterns)
        patterns.push_back(p.c_str());
    patterns.push_back(nullptr);
    for (auto& p : lists.excepts)
        excepts.push_back(p.c_str());
    excepts.push_back(nullptr);
    return match_pattern_lists(name, patterns.data(), lists.excepts.empty() ? nullptr : excepts.data());
}

// 2 means abort, 1 that Alt+S was pressed, 0 neither or no window. The command loop reacts to 2
// alone; put_open also uses 1, to give up the current file.
int script_poll_keys(void* window) {
    if (!window) return 0;
    int key = ftp_read_key(window);
    if (key == FTP_ABORT_KEY) {
        log_message(LOG_ERROR, 146);
        return 2;
    }
    return key == SCRIPT_KEY_ALT_S ? 1 : 0;
}

// 1 when a name matches, 0 when none does, -1 when the listing failed; callers should compare with
// 1, since -1 is true as well.
int script_remote_exists(FtpScriptContext* context, const PatternLists& lists) {
    std::vector<std::string> names;
    bool file_failed = false;
    int rc = list_into(context, temp_dir(context), true, &names, &file_failed);
    if (file_failed) {
        log_message(LOG_ERROR, 158);
        return -1;
    }
    if (rc < 0) return -1;
    for (auto& n : names)
        if (script_match(n.c_str(), lists)) return 1;
    return 0;
}

std::string script_work_dir(FtpScriptContext* context) {
    return work_dir(context);
}
std::string script_temp_dir(FtpScriptContext* context) {
    return temp_dir(context);
}
int script_list(FtpScriptContext* context, const std::string& dir, bool names_only, std::vector<std::string>* lines,
                bool* file_failed) {
    return list_into(context, dir, names_only, lines, file_failed);
}

ScriptResult script_run(const char* script, FtpScriptContext* context, void* entry, NodeRecord* node) {
    Run run;
    Run* r = &run;
    r->ctx = context;
    r->entry = entry;
    r->node = node;
    r->top = context->flags & SCRIPT_TOP_LEVEL;
    if (r->top) {
        r->name = script;
    } else {
        // A nested call "unpack.scr a b" opens unpack.scr and sets %1 to "a" and %2 to "b", up to
        // %99. A top-level name is taken whole, so it may contain blanks.
        std::vector<std::string> words = split_words(script);
        if (!words.empty()) r->name = words[0];
        for (size_t i = 1; i < words.size() && i <= 99; i++)
            set_variable(r, std::to_string(i), words[i]);
    }
    r->file = r->name.empty() ? nullptr : file_open(r->name.c_str(), "rbCssw");
    if (!r->file) {
        if (r->top)
            log_message(LOG_ERROR, 170);
        else
            log_message(LOG_ERROR, 168, r->name.c_str());
        r->result.status = SCRIPT_NO_FILE;
        return r->result;
    }
    if (!r->top) {
        log_message(LOG_DETAIL, 169, r->name.c_str());
    } else {
        char address[64] = "";
        if (node && !node->addresses.empty())
            format_address(address, &node->addresses[0]);
        else if (node)
            snprintf(address, sizeof address, "%s", node->name.c_str());
        if (address[0])
            log_message(LOG_DETAIL, 171, address);
        else
            log_message(LOG_DETAIL, 172);
        // A top-level script starts in the default directory; a nested one inherits the local
        // directory, and its lcd stays in force for the caller.
        context->local_dir.clear();
    }
    while (!r->ended) {
        if (script_poll_keys(context->window) == 2 || (context->flags & SCRIPT_ABORT)) break;
        // Needed at the start and after seek_to has dropped the line read ahead; otherwise the
        // line is here already.
        if (!r->has_next) read_ahead(r);
        if (!r->has_next) {
            // The search began at the top, so at the end of the file the label does not exist.
            if (r->skip == SEARCH_LABEL) log_message(LOG_ERROR, 173, r->search.c_str());
            break;
        }
        memcpy(r->line, r->next, LINE_SIZE);
        r->line_position = r->next_position;
        r->line_number = r->next_number;
        read_ahead(r);
        char location[300];
        if (r->top)
            snprintf(location, sizeof location, main_message(175), unsigned(r->line_number));
        else
            snprintf(location, sizeof location, main_message(174), unsigned(r->line_number), r->name.c_str());
        r->location = location;
        char raw[LINE_SIZE];
        // Kept for RUN, which needs the variables still unfilled.
        memcpy(raw, r->line, LINE_SIZE);
        if (!r->variables.empty() || strchr(r->line, '%')) {
            std::string out;
            if (!substitute(r, r->line, &out)) {
                // A cut line could name another file: it is not run.
                log_message(LOG_ERROR, 661, r->location.c_str());
                continue;
            }
            snprintf(r->line, LINE_SIZE, "%s", out.c_str());
        }
        if (!skipping(r, r->line)) continue;
        show_line(context->window, r->line);
        dispatch(r, r->line, raw);
    }
    // The file is null when it could not be opened again after a nested script.
    if (r->file) file_close(r->file);
    return r->result;
}
