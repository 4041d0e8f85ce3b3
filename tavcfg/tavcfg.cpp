// The configuration program's start, main menu and end.
#include "tavcfg/tavcfg.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/gateway.h"
#include "tavcfg/queueview.h"
#include "tavcfg/screen.h"
#include "tavcfg/servers.h"
#include "tavcfg/standins.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"
#include "core/console/widgets.h"
#include "core/crypto/crc32.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "core/os/version.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Starts the configuration program, runs its main menu and settles what happens to the edits at
// the end. tavcfg_main finds the home, reads enough of general.tav to learn the flag directory,
// takes the busy flag, and only then fills a new home or loads the full configuration. Unless a
// report or the usage text was asked for, it copies the files to ".ns", draws the desktop and
// loops over the menu until the edits are saved or dropped. Editors report through config_changed,
// and snapshot_names decides which files are copied, restored and deleted. Once the flag is held,
// an exit must also release it.
uint8_t config_changed = 0;
uint8_t show_secrets = 0;
uint8_t input_mode = 0;

namespace {

// The flag this process owns: taking fills it, moving replaces it, and releasing removes the file
// through it.
OwnedFlag busy_flag;
// Base names without extension. config_snapshot_join appends to them during the run, so a later
// restore or delete covers the joined files too.
std::vector<std::string> snapshot_names = {"general", "nodes", "wdialup"};

} // namespace

// Each argument is copied before it is wiped, so the option parser still sees the password:
// "-pSecret" stays whole in the result while argv keeps "-p" followed by six NULs. A lone "-" has
// a NUL as its second character and is never written to.
std::vector<std::string> tavcfg_take_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        args.emplace_back(argv[i]);
        // The password leaves the process's command line at once.
        if (i > 0 && (argv[i][0] == '-' || argv[i][0] == '/') && tolower((unsigned char)argv[i][1]) == 'p')
            memset(argv[i] + 2, 0, strlen(argv[i] + 2));
    }
    return args;
}

// Later options override earlier ones, so "-m /o" ends with the original scheme. An unknown letter
// sets usage and stops the parse at once, leaving what was set before it. The password must
// already be loaded, which is why the caller parses only after the configuration is read.
void tavcfg_parse_options(const std::vector<std::string>& args, const char* password, TavcfgOptions* o) {
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" or "/" has no letter to look at and is skipped like a plain word.
        if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
        char third = a.size() > 2 ? (char)tolower((unsigned char)a[2]) : 0;
        switch (tolower((unsigned char)a[1])) {
        case 'd':
            if (third == 'a') o->dates = true;
            if (third == 'o') o->manual = true;
            break;
        case 'm':
            o->scheme = SCHEME_MONOCHROME;
            break;
        case 'o':
            o->scheme = SCHEME_ORIGINAL;
            break;
        case 'n':
            o->nodelist = true;
            break;
        case 'p':
            // With a null or empty password, a bare "-p" matches.
            if (strcasecmp(a.c_str() + 2, password ? password : "") == 0) o->secrets = true;
            break;
        case 'q':
            o->queue = true;
            break;
        case 'r':
            o->input_mode = third == 'c' ? 1 : 2;
            break;
        case 's':
            o->stats = true;
            // Looks ahead without consuming the word: in "-s R" the "R" sets the reset and is then
            // skipped as a plain word, while in "-s -n" the next argument starts with "-" and is
            // handled as its own option.
            if (i + 1 < args.size() && tolower((unsigned char)args[i + 1][0]) == 'r') o->stats_reset = true;
            break;
        default:
            o->usage = true;
            return;
        }
    }
}

// Tries at most twice. The second attempt happens only after a stale flag was removed, and if
// another program takes the flag in between, that attempt fails too and the new holder is
// reported.
int busy_flag_take(const char* flag_dir) {
    std::string path = std::string(flag_dir) + "tavbusy.0";
    std::string owner = "tavcfg " + std::to_string(getpid());
    for (int attempt = 0; attempt < 2; attempt++) {
        if (flag_create(&busy_flag, path.c_str(), FLAG_HOLD, owner.c_str())) return 1;
        // Only an existing flag is worth examining for staleness; a missing directory or denied
        // permission ends here with the system's reason.
        if (errno != EEXIST) {
            fprintf(stderr, "Cannot create %s: %s.\n", path.c_str(), strerror(errno));
            return 0;
        }
        // Left by a program that has ended (nobody holds its lock): no longer anyone's.
        if (attempt == 0 && flag_remove_if_stale(file_sys_path(path.c_str()).c_str(), FLAG_STALE_UNLOCKED, 0))
            continue;
        break;
    }
    // The holder may leave between the failed attempt and this read, or the flag may carry no
    // text; message 2004 then stands in for the name.
    std::string holder = flag_text(path.c_str());
    printf(cfg_message(150), holder.empty() ? cfg_message(2004) : holder.c_str());
    printf("\n%s\n%s\n", path.c_str(), cfg_message(311));
    fflush(stdout);
    return 0;
}

void busy_flag_release() {
    flag_remove(&busy_flag);
}

int busy_flag_move(const char* new_dir) {
    char dir[CONFIG_PATH_SIZE + 200];
    snprintf(dir, sizeof dir, "%s", new_dir);
    expand_path(dir, sizeof dir);
    std::string path = std::string(dir) + "tavbusy.0";
    std::string owner = "tavcfg " + std::to_string(getpid());
    // A separate local, because busy_flag must keep describing the old file until that one has
    // been removed.
    OwnedFlag moved;
    if (!flag_create(&moved, path.c_str(), FLAG_HOLD, owner.c_str())) {
        std::string holder = flag_text(path.c_str());
        message_box_wait_key(cfg_message(150), holder.empty() ? cfg_message(2004) : holder.c_str());
        return 0;
    }
    // The old flag goes only once the new one is held, so there is no moment without a flag. The
    // order of these two lines matters as well: assigning first would lose the handle to the old
    // file.
    flag_remove(&busy_flag);
    busy_flag = moved;
    return 1;
}

// A file is read whole into memory, written to NAME.ns~ and then put in place, in both directions.
// A name that cannot be loaded is skipped, so a restore leaves a file without a ".ns" copy as it
// is. Files are replaced one at a time, not as a set.
void copy_config_set(const char* from_ext, const char* to_ext) {
    const char* hook = getenv("CORVANE_TEST_RESTORE_HOOK");
    bool restoring = strcmp(to_ext, "tav") == 0;
    int copied = 0;
    for (const std::string& name : snapshot_names) {
        char from[600], to[600], temp[600];
        std::string a = std::string(name) + "." + from_ext, b = std::string(name) + "." + to_ext;
        std::string t = std::string(name) + ".ns~";
        if (!config_home_path(from, sizeof from, a.c_str()) || !config_home_path(to, sizeof to, b.c_str()) ||
            !config_home_path(temp, sizeof temp, t.c_str()))
            continue;
        std::vector<uint8_t> data;
        if (config_load_file(from, &data) != 1) continue;
        // Tests stop a restore between two files here.
        if (restoring && copied && hook && *hook) run_command(RUN_WAIT, hook);
        if (file_replace_contents(to, temp, data.data(), data.size(), 0600)) copied++;
    }
}

// The early return for a known name is essential: copying again after the first rewrite would put
// edited contents into the snapshot. The name is added even when its file does not exist yet; no
// ".ns" is made then, and a restore skips it.
void config_snapshot_join(const char* name) {
    for (const std::string& n : snapshot_names)
        if (n == name) return;
    snapshot_names.push_back(name);
    char from[600], to[600], temp[600];
    std::string a = std::string(name) + ".tav", b = std::string(name) + ".ns", t = std::string(name) + ".ns~";
    std::vector<uint8_t> data;
    if (config_home_path(from, sizeof from, a.c_str()) && config_home_path(to, sizeof to, b.c_str()) &&
        config_home_path(temp, sizeof temp, t.c_str()) && config_load_file(from, &data) == 1)
        file_replace_contents(to, temp, data.data(), data.size(), 0600);
}

// Must come after any restore, since the ".ns" files are its only source.
void delete_config_snapshot() {
    for (const std::string& name : snapshot_names) {
        char path[600];
        std::string n = std::string(name) + ".ns";
        if (config_home_path(path, sizeof path, n.c_str())) file_delete(path);
    }
}

namespace {

// The answers to the node-file questions, before the screen is on.
int ask_yes_no(uint32_t message) {
    fputs(cfg_message(message), stderr);
    fflush(stderr);
    // Keys, not lines: a terminal gives each key as it is typed.
    struct termios saved, keys;
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        keys = saved;
        keys.c_lflag &= (tcflag_t)~ICANON;
        // One byte is enough for read to return, and there is no timeout.
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
    int answer = 'n';
    for (unsigned char c; read(STDIN_FILENO, &c, 1) == 1;) {
        int lower = tolower(c);
        if (lower == 'y' || lower == 'n') {
            answer = lower;
            break;
        }
    }
    // Without this the shell would be left in key-by-key mode after the program ends.
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fputc('\n', stderr);
    return answer;
}
int count_differs() {
    return ask_yes_no(294);
}
int nodes_missing() {
    return ask_yes_no(295);
}
const ConfigHooks loader_hooks = {.count_differs = count_differs, .missing = nodes_missing};

// "/opt/x/tavcfg" gives "/opt/x", "/tavcfg" gives "/", and a bare "tavcfg" gives ".".
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The directory of the program file itself (its link's target), where the build puts the language files.
std::string program_dir(const char* argv0) {
    char real[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    if (n > 0) {
        real[n] = 0;
        return directory_of(real);
    }
    return directory_of(argv0);
}

bool exists(const std::string& path) {
    return file_name_taken(path.c_str());
}

// A home made from nothing: what tavmkhome makes, with the files from beside the program.
bool make_fresh_home(const std::string& home, const std::string& from) {
    std::string tav = from + "/tav.dat";
    return make_default_home(home.c_str(), exists(tav) ? tav.c_str() : nullptr) &&
           home_add_program_files(config_home_dir(), from.c_str());
}

void paint_desktop() {
    ConsoleWindow* bg = window_background();
    if (!bg) return;
    uint8_t fill = scheme_byte(scheme_graphic() ? SCHEME_FILL_GRAPHIC : SCHEME_FILL_ASCII);
    for (int row = 1; row <= bg->height; row++)
        window_text_at(bg, row, 1, std::string((size_t)bg->width, (char)fill).c_str(), bg->width,
                       scheme_byte(SCHEME_DESKTOP));
}

void paint_header() {
    ConsoleWindow* bg = window_background();
    if (!bg) return;
    WindowSettings& s = window_settings();
    // The window settings are shared, so the frame style is put back before returning.
    uint8_t saved_style = s.frame_style;
    s.frame_style = 1;
    window_set_attr(bg, scheme_byte(SCHEME_HEADER));
    window_draw_box(bg, 1, 1, 4, 80);
    window_set_region(bg, 2, 2, 3, 79);
    window_clear(bg);
    char header[400];
    snprintf(header, sizeof header, "%s " CORVANE_VERSION " `%c(Linux %s)``", cfg_message(4),
             (char)scheme_byte(SCHEME_DISABLED), cfg_message(5));
    window_goto(bg, 1, 1);
    window_puts(bg, header, 0);
    window_text_at(bg, 3, 2, cfg_message(7), 0, scheme_byte(SCHEME_HEADER));
    int length = (int)strlen(cfg_message(8));
    // Starts the text so that it ends at column 76: 20 characters start at column 57. Text of 75
    // characters or more starts at column 2.
    window_text_at(bg, 3, 1 + (76 - length > 1 ? 76 - length : 1), cfg_message(8), 0, scheme_byte(SCHEME_HEADER));
    // Gives the background its full area again; later drawing would otherwise stay confined to the
    // header's inner rows.
    window_set_region(bg, 1, 1, bg->height, bg->width);
    s.frame_style = saved_style;
    window_flush(bg);
}

// The descriptor lives outside the loop, so the menu's window and current item carry over from one
// pass to the next, and the window is closed once at the end. The callbacks are matched to the
// screen by position, so their order must not change on its own.
int run_menu() {
    ScreenDescriptor menu;
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    ScreenVars vars = {cb(edit_system_identity), cb(edit_system_options), cb(edit_mailer_setup),
                       cb(edit_ftn_addresses),   cb(edit_dialup),         cb(edit_email_accounts),
                       cb(edit_gateway),         cb(edit_transfer_options), cb(edit_options_screen6),
                       cb(edit_nodes),           cb(edit_servers),        cb(edit_events),
                       cb(queue_viewer),         cb(edit_options_screen13)};
    for (;;) {
        int r = screen_run(0, &menu, vars);
        // Item 15 leaves; so does a hotkey that gives 15 (Alt+X).
        if (r <= 0 || r == 15 || menu.current == 15) break;
    }
    if (menu.window) window_close(menu.window);
    return 0;
}

// option is -1 when the command line named no scheme, and the configured one is used. A custom
// scheme whose two fill bytes are both zero counts as unset and is first filled from the original
// scheme, in g_config itself. An index outside 0 to 3 that is not SCHEME_CUSTOM falls back to the
// original.
void choose_scheme(int option) {
    GeneralConfig& c = g_config;
    uint8_t* custom = c.custom_scheme();
    if (custom[SCHEME_FILL_GRAPHIC] == 0 && custom[SCHEME_FILL_ASCII] == 0)
        memcpy(custom, builtin_schemes[SCHEME_ORIGINAL].bytes, SCHEME_SIZE);
    int index = option >= 0 ? option : (int)c.colour_scheme();
    ColourScheme s;
    if (index == SCHEME_CUSTOM)
        memcpy(s.bytes, custom, SCHEME_SIZE);
    else
        s = builtin_schemes[index >= 0 && index < 4 ? index : SCHEME_ORIGINAL];
    scheme_set(&s);
}

int finish(int code) {
    busy_flag_release();
    return code;
}

} // namespace

int tavcfg_main(int argc, char** argv) {
    std::vector<std::string> args = tavcfg_take_arguments(argc, argv);
    crc32_init_table(CRC32_POLYNOMIAL);
    const char* argv0 = argc > 0 ? argv[0] : "tavcfg";
    // The home: the program's directory, or the current one when only it holds the configuration.
    config_set_home_from_program(argv0);
    std::string home = config_home_dir();
    // The current directory counts only when the program's own has no general.tav.
    if (!exists(home + "/general.tav") && exists("general.tav")) config_set_home(".");
    char real[PATH_MAX];
    // Turns a relative home such as "." into an absolute path, so it no longer depends on the
    // current directory.
    if (realpath(config_home_dir(), real)) config_set_home(real);
    home = config_home_dir();
    bool fresh = !exists(home + "/general.tav");
    std::string from = program_dir(argv0);
    file_set_path_expander(expand_path);

    // The flag directory first, read only: the busy flag comes before any file is made.
    std::string flag_dir;
    if (fresh) {
        flag_dir = home + "/flags/";
    } else {
        std::vector<uint8_t> data;
        if (config_load_file_limited((home + "/general.tav").c_str(), &data, GENERAL_FILE_MAX) != 1) {
            fprintf(stderr, "Cannot read %s/general.tav.\n", home.c_str());
            return CONFIG_EXIT_FATAL;
        }
        lang_load_main();
        if (int code = parse_general_config(data.data(), data.size(), &g_config)) return code;
        char dir[CONFIG_PATH_SIZE + 200];
        snprintf(dir, sizeof dir, "%s", g_config.flag_dir());
        expand_path(dir, sizeof dir);
        flag_dir = dir;
        // This parse served only to find the flag directory. The full load happens again under the
        // flag, when no other holder can be changing the files.
        free_general_tables(&g_config);
    }
    // A new home has no language files yet, but messages are needed before it is filled.
    if (fresh) cfglang_set_fallback_dir(from.c_str());
    if (int code = cfglang_load_messages_checked()) return code;
    if (fresh) mkdir(flag_dir.c_str(), 0755);
    // A plain return, unlike the later ones through finish, because no flag is held here.
    if (!busy_flag_take(flag_dir.c_str())) return CONFIG_EXIT_FATAL;
    if (fresh && !make_fresh_home(home, from)) return finish(CONFIG_EXIT_FATAL);

    // Set before the load, which may need to ask the node-file questions.
    config_set_hooks(&loader_hooks);
    if (int code = load_configuration_checked(nullptr, argv0)) return finish(code);
    struct rlimit files;
    // Raises the soft limit only within the hard one: 128 of 4096 becomes 200, 1024 stays, and a
    // hard limit of 100 leaves things unchanged.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 200 && files.rlim_max >= 200) {
        files.rlim_cur = 200;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    TavcfgOptions options;
    tavcfg_parse_options(args, g_config.config_password(), &options);
    show_secrets = g_config.config_password()[0] == 0 || options.secrets;
    input_mode = (uint8_t)options.input_mode;
    choose_scheme(options.scheme);
    if (options.usage) {
        fprintf(stderr, "%s " CORVANE_VERSION " %s\n%s", cfg_message(9), cfg_message(10), cfg_message(12));
        close_nodes_file();
        return finish(0);
    }
    if (options.reports()) {
        if (options.dates) write_dates_report();
        if (options.manual) write_manual();
        if (options.nodelist) write_nodelist_report();
        if (options.stats) write_stats_report(options.stats_reset);
        close_nodes_file();
        return finish(0);
    }
    const char* changed_hook = getenv("CORVANE_TEST_CONFIG_CHANGED");
    if (changed_hook && *changed_hook == '1') config_changed = 1; // tests: as if an editor had changed something

    // Taken before any editor can run; reports and usage have already returned and leave no
    // snapshot.
    copy_config_set("tav", "ns");
    scheme_apply_to_console(!g_config.ascii_frames());
    cfg_console_hooks_install();
    char title[200];
    snprintf(title, sizeof title, "%s " CORVANE_VERSION " %s", cfg_message(9), cfg_message(10));
    if (!console_init(title)) {
        fprintf(stderr, "%s needs a terminal.\n", cfg_message(9));
        delete_config_snapshot();
        close_nodes_file();
        return finish(CONFIG_EXIT_FATAL);
    }
    window_system_init();
    console_cursor(1);
    paint_desktop();
    paint_header();

    if (options.queue) {
        queue_viewer();
    } else {
        // Answer 1 saves and answer 0 restores. Any other answer goes back to the menu with the
        // edits still pending, unless the input has closed, when asking again would never end.
        for (;;) {
            run_menu();
            if (!config_changed) break;
            int answer = ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(3));
            if (answer == 1) {
                save_general_config();
                break;
            }
            if (answer == 0) {
                // The node file is closed before the restore replaces it on disk, so no open
                // handle refers to the replaced file.
                close_nodes_file();
                copy_config_set("ns", "tav");
                break;
            }
            if (!console_input_open()) break;
        }
    }
    close_nodes_file();
    // Done while the flag is still held; another tavcfg that took the flag earlier could have its
    // fresh snapshot deleted here.
    delete_config_snapshot();
    busy_flag_release();
    windows_close_all();
    console_shutdown();
    free_general_config();
    return 0;
}
