// tavcfg_editors SCENARIO LOG [ARGS]: the record-list editor, the directory check and the help viewer on
// the terminal over a tavcfg.dat of test texts made in the current directory. What the callbacks saw and
// the results go to LOG. Scenarios: list (records 1-3, at most 4), keep (inserting while the edit says
// 2), copy, sort (records 3 1 2), dir PATH..., help.
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/help.h"
#include "tavcfg/reclist.h"
#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "core/lang/compiler/cfgdat_compiler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The result is spliced into help 5 behind its own lines. Each string brings its leading blank, so
// " \"filler 0\"" to " \"filler 39\"" stay apart from one another and from what stands before
// them.
std::string filler() {
    std::string s;
    for (int i = 0; i < 40; i++) s += " \"filler " + std::to_string(i) + "\"";
    return s;
}

// The raw string is closed and opened again around filler(), which therefore has to be defined
// above it. The closing "40 6" of help 5 stands in the order of its marked words: %%Index%% for
// help 40, %%Six%% for help 6.
const std::string source = R"(
message 1 "Yes"
message 2 "No"
message 143 "M143 not made"
message 144 "%s: make it?" @ s
message 145 "M145 a file"
message 146 "M146 no further"
message 147 "Help title"
help 5 "{base}Top" "^^One" "line a" "^^Two hidden" "line b" "^^Three" "%%Index%% and %%Six%%" "^^Four")" +
                           filler() + R"( "40 6"
help 6 "Six %%again%%" "6"
help 37 "Help on help" ""
help 40 "The index" ""
)";

// The text is null or a heap string the record owns. run_list() gives it to free(), so whatever
// sets it must allocate with strdup() or malloc(). An id of 0 means that no number has been drawn
// yet.
struct Rec {
    int id = 0;
    char* text = nullptr;
};

FILE* log_file;

// Takes its count from the editor's result rather than from the vector, which must hold at least n
// records. A record without text is printed as "-".
void log_list(const std::vector<Rec>& recs, int n) {
    fprintf(log_file, "final n=%d:", n);
    for (int i = 0; i < n; i++) fprintf(log_file, " %d/%s", recs[(size_t)i].id, recs[(size_t)i].text ? recs[(size_t)i].text : "-");
    fprintf(log_file, "\n");
}

int run_list(const std::string& scenario) {
    std::vector<Rec> recs;
    // The sort scenario starts out of order, so that the final list shows whether the editor used
    // cb.less.
    std::vector<int> ids = scenario == "sort" ? std::vector<int>{3, 1, 2} : std::vector<int>{1, 2, 3};
    if (scenario == "keep") ids.clear();
    for (int id : ids) recs.push_back(Rec{id, strdup(("t" + std::to_string(id)).c_str())});
    // New records get 101, 102 and so on, which the log cannot confuse with the starting ids 1 to
    // 3.
    int next = 100;
    RecordListCallbacks<Rec> cb;
    cb.format = [](const Rec* r) {
        return r ? "rec " + std::to_string(r->id) + " " + (r->text ? r->text : "") : std::string("<new entry>");
    };
    // Keep (1), Drop (0) or Esc (2: kept, every line again); the copy scenario marks the text.
    cb.edit = [&](ConsoleWindow*, int row, Rec* r) {
        // Logged before a number is drawn, so a new record shows up here as id=0.
        fprintf(log_file, "edit id=%d row=%d\n", r->id, row);
        // Counts over all calls of the callback, so two questions about the same record still
        // differ on the screen.
        static int edits = 0;
        int a = ask_choice("Keep", "Drop", "Edit record %d (%d)", r->id, ++edits);
        if (r->id == 0) r->id = ++next;
        // Turns "t1" into "X1" in place. If a copy shared its string with the record it came from,
        // the mark would show in both.
        if (scenario == "copy" && r->text) r->text[0] = 'X';
        return a == 1 ? 1 : a == 0 ? 0 : 2;
    };
    // Duplicates the string, because sharing the pointer would free it twice at the end. The id is
    // not copied: a fresh record still at 0 gets its own number in cb.edit.
    cb.copy = [](Rec* fresh, const Rec* from) { fresh->text = from->text ? strdup(from->text) : nullptr; };
    cb.less = [](const Rec& a, const Rec& b) { return a.id < b.id; };
    uint32_t flags = RECLIST_FORMAT | RECLIST_EDIT | RECLIST_COPY;
    if (scenario == "keep") flags |= RECLIST_KEEP_INSERT;
    if (scenario == "sort") flags |= RECLIST_SORT;
    ConsoleWindow* w = open_window(3, 14, 10, 50, "Records");
    if (!w) return 1;
    window_set_region(w, 2, 2, 13, 40);
    int n = edit_record_list(w, &recs, (int)recs.size(), 4, flags, cb);
    log_list(recs, n);
    // Goes over the whole vector, not just the first n records; free() accepts the null text of a
    // record that never had one.
    for (Rec& r : recs) free(r.text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "Usage: tavcfg_editors SCENARIO LOG [ARGS]\n");
        return 2;
    }
    CfgdatSource src;
    std::vector<uint8_t> image;
    std::string why;
    if (!cfgdat_parse_source("editors.txt", source, &src, &why) || !cfgdat_build(src, &image, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    FILE* dat = fopen("tavcfg.dat", "wb");
    // fclose() is checked too, since buffered bytes may fail to reach the disk only then. The file
    // has to be complete before the messages are loaded.
    if (!dat || fwrite(image.data(), 1, image.size(), dat) != image.size() || fclose(dat) != 0) return 1;
    if (cfglang_load_messages_checked() != 0) return 1;
    log_file = fopen(argv[2], "w");
    if (!log_file) return 1;
    // Line buffering lets a watcher follow the log while the screens are still open, and keeps the
    // finished lines if the program is killed.
    setvbuf(log_file, nullptr, _IOLBF, 0);
    scheme_set(&builtin_schemes[SCHEME_ORIGINAL]);
    scheme_apply_to_console(1);
    cfg_console_hooks_install();
    if (!console_init("tavcfg editors")) return 1;
    window_system_init();
    console_cursor(1);
    std::string scenario = argv[1];
    int rc = 0;
    if (scenario == "dir") {
        for (int i = 3; i < argc; i++) {
            char path[256];
            // The check gets a writable copy of at most 255 characters, and the log shows the text
            // as the call left it.
            snprintf(path, sizeof path, "%s", argv[i]);
            int r = validate_directory(path, sizeof path);
            fprintf(log_file, "dir r=%d text=[%s]\n", r, path);
        }
    } else if (scenario == "help") {
        int r = help_open(5, 3, 0x2);
        fprintf(log_file, "help r=%d\n", r);
    } else {
        // Also takes any scenario name not known above, which then behaves like "list".
        rc = run_list(scenario);
    }
    fprintf(log_file, "end\n");
    windows_close_all();
    console_shutdown();
    fclose(log_file);
    return rc;
}
