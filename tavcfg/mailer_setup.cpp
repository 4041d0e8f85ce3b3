// Mailer setup (screen 4): directories and flag files, the other mailer's type, folders and semaphores,
// the file-request settings, the archiver and decompressor lists and the drive setup.
#include "tavcfg/accounts.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/edutil.h"
#include "tavcfg/reclist.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"
#include "core/console/widgets.h"
#include "mail/smtp/account_fields.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Runs the mailer setup screens and writes what is chosen into the global configuration. Most
// editors follow one pattern: build the screen's variables from g_config, run the screen, store
// the numeric copies, act on the positive result and show the screen again until the result is
// zero or less. Path fields are handed over as the configuration's own buffers, while numbers and
// switches go through locals or setters. The command lists are edited as rows or in place and then
// written back with their counts. Deleting an archiver also corrects the choices stored in the
// node records, which refer to entries by position.
const int ARCHIVERS_MAX = 63;
const int DRIVES_MAX = 26;
const int PROFILES_MAX = 14;
const int PAIRS_MAX = 25;
const int DECOMPRESSOR_SLOTS = 11;
const int MAILER_TYPES = 18;
const int TYPE_WINSERVER = 13; // compared as 0x1A, twice the number
const int TYPE_APX = 17;       // 0x22
const int TYPE_NO_FOLDER = 7;  // 0x0E

// Both tables are indexed by the kind 1 to 4 from the choice screen. Slot 0 holds -1, which is no
// list, so callers must reject other kinds before they look here.
const int archiver_lists[5] = {-1, CMD_LIST_B, CMD_LIST_C, CMD_LIST_PACK, CMD_LIST_D};
const int decompressor_lists[5] = {-1, CMD_LIST_E, CMD_LIST_F, CMD_LIST_UNPACK, CMD_LIST_G};

ScreenVar flag(uint32_t v) {
    return sv_int(v ? 1 : 0);
}

ScreenVar path_field(char* buffer) {
    return sv_text(buffer, CONFIG_PATH_SIZE);
}

ScreenVar directory_check() {
    // The screen hands the field's address over as a plain word, so it is cast back to the text
    // buffer. The result of validate_directory goes back to the screen unchanged.
    return sv_call([](ScreenWord text, ScreenWord, ScreenWord) {
        return (ScreenWord)validate_directory(reinterpret_cast<char*>(text), CONFIG_PATH_SIZE);
    });
}

// A directory already entered is never replaced; only an empty field takes a default from the
// environment.
void fill_if_empty(char* field, const char* variable, const char* sub) {
    if (!field[0]) default_dir_from_env(field, CONFIG_PATH_SIZE, variable, sub);
}

// Records of a command list as rows the list editor can move.
struct ArchiverRow {
    uint8_t bytes[ArchiverEntry::size];
};
struct DriveRow {
    // The raw bytes of one entry, so rows are copied to and from the list with memcpy and the
    // accessors work on the same layout.
    uint8_t bytes[DRIVE_PATH_SIZE];
    DRIVE_PATH_FIELDS(CF_ACCESSOR)
};

// The node's choice of list kind 1-4 in its packing record.
uint8_t* node_choice(NodePackingRecord* p, int kind) {
    static const size_t at[5] = {0, NodePackingRecord::archiver_b_at, NodePackingRecord::archiver_c_at,
                                 NodePackingRecord::pack_command_at, NodePackingRecord::archiver_d_at};
    // A kind outside 1 to 4 is taken as 3, the pack command, so the table is never read past its
    // end.
    return p->bytes + at[kind >= 1 && kind <= 4 ? kind : 3];
}

// Each call starts with a fresh SystemScreen and runs the screen once; nothing about the screen's
// state is kept for the next call.
int run_sub_screen(int n, const ScreenVars& vars) {
    SystemScreen s;
    return screen_run(n, &s.d, vars);
}

} // namespace

void mailer_outbound_default() {
    char* out = g_config.outbound_dir_buffer();
    if (out[0]) return;
    // BINKLEY is consulted only when the DB variable gave no directory. An outbound directory that
    // is already set returns above, so neither can overwrite it.
    if (!default_dir_from_env(out, CONFIG_PATH_SIZE, "DB", "QUEUE"))
        default_dir_from_env(out, CONFIG_PATH_SIZE, "BINKLEY", "OUTBOUND");
}

// Only types 0 and 2 have defaults here. Because just the empty fields are filled, trying several
// types in turn keeps the directories the first one supplied.
void mailer_type_defaults(int type) {
    GeneralConfig& c = g_config;
    if (type == 0) {
        fill_if_empty(c.netmail_dir_buffer(), "FD", "NETMAIL");
        fill_if_empty(c.inbound_dir_buffer(), "FD", "INBOUND");
    } else if (type == 2) {
        fill_if_empty(c.inbound_dir_buffer(), "DB", "FILES");
    }
}

int move_flag_directory(const char* new_dir) {
    return busy_flag_move(new_dir);
}

// The path fields are edited in the configuration's own buffers, so they need no storing
// afterwards. The history count goes through a local and is written back before the result is
// tested, so the pass that leaves the screen stores it too.
int edit_directories() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    SystemScreen s;
    for (;;) {
        uint16_t history = c.history_keep();
        ScreenVars v = {sv_text(c.log_file_buffer(), CONFIG_PATH_SIZE),
                        path_field(c.temp_dir_buffer()),
                        path_field(c.queue_dir_buffer()),
                        path_field(c.work_dir_buffer()),
                        path_field(c.flag_dir_buffer()),
                        path_field(c.files_arrived_flag_buffer()),
                        flag(!c.transx_mail()),
                        path_field(c.mail_arrived_flag_buffer()),
                        flag(c.between_bat()),
                        flag(c.always_between()),
                        path_field(c.poll_history_file_buffer()),
                        path_field(c.send_history_file_buffer()),
                        sv_u16(&history),
                        directory_check(),
                        flag(c.text_history())};
        int r = screen_run(3, &s.d, v);
        c.set_history_keep(history);
        if (r <= 0) break;
        if (r == 5) {
            char dir[CONFIG_PATH_SIZE];
            snprintf(dir, sizeof dir, "%.79s", s.area);
            // A refused or empty directory sends the user back into the field. An unchanged one
            // does nothing, and a new one is stored only after move_flag_directory reports
            // success, so the setting does not name a directory the move failed for.
            if (validate_directory(dir, sizeof dir) != 0 || !dir[0]) {
                s.d.flags |= SCREEN_REEDIT;
            } else if (strcmp(dir, c.flag_dir()) != 0 && move_flag_directory(dir)) {
                c.set_flag_dir(dir);
            }
        } else if (r == 8) {
            c.set_text_history(!c.text_history());
        } else if (r == 12) {
            c.set_between_bat(!c.between_bat());
        } else if (r == 13) {
            c.set_always_between(!c.always_between());
        }
    }
    // The second switch has no meaning without the first. It is cleared only on leaving, so
    // switching the first off and on again within one visit keeps the second.
    if (!c.between_bat()) c.set_always_between(0);
    return 0;
}

int edit_mailer_semaphores() {
    GeneralConfig& c = g_config;
    // The type numbers are compared doubled here: 0x1C is type 14, 0x06 type 3, 0x20 type 16, 0x0A
    // type 5 and 0x08 type 4.
    int kind = (int)c.mailer_kind() * 2;
    bool named = kind == 0 || kind == 0x1C || kind == 0x06 || kind == 0x20 || kind == 0x0A || kind == 0x08;
    // The screen needs addresses for these two numbers, so it edits locals. Both are written back
    // whatever way the screen was left.
    uint8_t style = c.task_number();
    uint16_t interval = c.rescan_interval();
    run_sub_screen(86, {flag(named), sv_byte(&style), path_field(c.renumber_semaphore_buffer()),
                        path_field(c.scan_semaphore_buffer()), path_field(c.in_session_semaphore_buffer()),
                        path_field(c.rescan_semaphore_buffer()), sv_u16(&interval)});
    c.set_task_number(style);
    c.set_rescan_interval(interval);
    return 0;
}

int edit_mailer_type() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    mailer_outbound_default();
    int type = (int)c.mailer_kind();
    // One number stands for a switch and a two-bit setting: 0 is off, and 1 to 4 are the bit
    // values 0 to 3 with the switch on. Low bits of 2 with collecting on give 3.
    int four = c.collect_fetched_netmail() ? 1 + (c.mail_settings_1368() & 3) : 0;
    // This type does not start with the setting off: 0 becomes 1, which is stored on leaving as
    // collecting on with both low bits clear.
    if (type == TYPE_APX && four == 0) four = 1;
    SystemScreen s;
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    for (;;) {
        // Read again in each pass, since the type list below may have changed it; the variant, the
        // name and the main folder all follow from it.
        type = (int)c.mailer_kind();
        bool winserver = type == TYPE_WINSERVER;
        // Type 13 gives 0, type 17 gives 3, type 7 or an empty semaphore directory gives 2, and
        // any other type with a directory gives 1. The order matters: types 13 and 17 are settled
        // before the directory is looked at.
        int variant = winserver ? 0 : type == TYPE_APX ? 3 : (type == TYPE_NO_FOLDER || !c.semaphore_dir()[0]) ? 2 : 1;
        // A stored type of 18 or more has no name in the list, so the name of type 0 is shown; the
        // stored number itself is left alone.
        std::string name = cfg_message(332 + (type < MAILER_TYPES ? type : 0));
        // For type 13 the main folder is the tic directory, for the others the semaphore
        // directory. Result 9 below writes through the same pointer, so the text goes where the
        // screen took it from.
        char* main_folder = winserver ? c.tic_dir_buffer() : c.semaphore_dir_buffer();
        ScreenVars v = {sv_string(&name),
                        path_field(c.netmail_dir_buffer()),
                        directory_check(),
                        flag(c.setting_1523_bit0()),
                        sv_int(four),
                        path_field(c.nodelist_dir_buffer()),
                        sv_int(variant),
                        path_field(c.inbound_dir_buffer()),
                        path_field(c.secure_inbound_dir_buffer()),
                        path_field(main_folder),
                        path_field(c.outbound_dir_buffer()),
                        flag(c.setting_1343_bit0()),
                        path_field(c.second_mailer_dir_buffer()),
                        flag(c.use_winserver()),
                        flag(c.editing_level() == 0),
                        flag(winserver),
                        cb(edit_mailer_semaphores)};
        int r = screen_run(37, &s.d, v);
        if (r <= 0) break;
        if (r == 1) {
            std::vector<const char*> items;
            for (int i = 0; i < MAILER_TYPES; i++) items.push_back(cfg_message(332 + i));
            // The list counts from 1, so the second entry comes back as 2 and is stored as type 1.
            // Zero or less means nothing was chosen and leaves the type as it is.
            int chosen = pick_list(items.data(), MAILER_TYPES, 3, 30, 18, 0, type);
            if (chosen > 0) {
                c.set_mailer_kind((uint32_t)(chosen - 1));
                mailer_type_defaults(chosen - 1);
            }
        } else if (r == 3) {
            c.set_setting_1523_bit0(!c.setting_1523_bit0());
        } else if (r == 4) {
            // Steps through 0, 1, 2, 3, 4 and back to 0. The value stays in the local until the
            // screen is left.
            four = (four + 1) % 5;
        } else if (r == 5) {
            c.set_setting_1343_bit0(!c.setting_1343_bit0());
        } else if (r == 9) {
            char dir[CONFIG_PATH_SIZE];
            snprintf(dir, sizeof dir, "%.79s", s.area);
            if (validate_directory(dir, sizeof dir) != 0)
                s.d.flags |= SCREEN_REEDIT;
            else
                cfg_set_text(reinterpret_cast<uint8_t*>(main_folder), CONFIG_PATH_SIZE, dir);
        } else if (r == 13) {
            c.set_use_winserver(!c.use_winserver());
        }
    }
    // Done on leaving and not when the type is picked, so passing through type 7 in the list and
    // going on to another type does not lose the directory.
    if ((int)c.mailer_kind() == TYPE_NO_FOLDER) c.semaphore_dir_buffer()[0] = 0;
    c.set_collect_fetched_netmail(four != 0);
    // The reverse of the unpacking at the top: 3 stores the bit value 2 and keeps the bits above
    // it. With 0 only the switch is cleared and the two bits keep their last value.
    if (four) c.set_mail_settings_1368((uint32_t)((c.mail_settings_1368() & ~3u) | (uint32_t)(four - 1)));
    return 0;
}

// All four numbers are written back before the result is tested, so the pass that leaves the
// screen stores them as well. Results 1 and 4 only flip their switches, and the next pass shows
// the new state.
int edit_request_settings41() {
    GeneralConfig& c = g_config;
    SystemScreen s;
    for (;;) {
        uint8_t nodes = c.freq_files_limit_nodes(), others = c.freq_files_limit_others();
        uint16_t kb = c.freq_kb_limit(), field2205 = c.freq_setting_2205();
        ScreenVars v = {flag(c.freq_per_day_nodes()), sv_byte(&nodes), sv_u16(&kb), flag(c.freq_per_day_others()),
                        sv_byte(&others), sv_u16(&field2205)};
        int r = screen_run(41, &s.d, v);
        c.set_freq_files_limit_nodes(nodes);
        c.set_freq_files_limit_others(others);
        c.set_freq_kb_limit(kb);
        c.set_freq_setting_2205(field2205);
        if (r <= 0) break;
        if (r == 1) c.set_freq_per_day_nodes(!c.freq_per_day_nodes());
        if (r == 4) c.set_freq_per_day_others(!c.freq_per_day_others());
    }
    return 0;
}

namespace {

const int MSG_MAIL_IN_ONE_USER = 130;
const int MSG_MAIL_OUT_TYPE = 131;
const int MSG_MAIL_OUT_USER = 132;

bool mail_out_type(const MailAccount* a) {
    // No account counts as unsuitable, so callers can pass the result of a mask lookup without
    // testing it first.
    return a && (a->transport_type() == 0 || a->transport_type() == 12);
}

bool same_user(const MailAccount* a, const MailAccount* b) {
    // Both parts are compared without regard to case, so names that differ only in capitals are
    // one user.
    return !strcasecmp(a->from_user(), b->from_user()) && !strcasecmp(a->domain(), b->domain());
}

// The accounts of mask that do not share the user and domain of its first one: 0 when all do.
uint32_t mail_in_strangers(uint32_t mask) {
    const MailAccount* first = first_account_of_mask(mask);
    uint32_t out = 0;
    for (unsigned i = 0; first && i < 32; i++) {
        // Each set bit is looked up as a mask of its own to get exactly that account. With
        // accounts 0, 1 and 3 chosen and only 3 in another domain, the mask 1011 in binary gives
        // 1000. Bits without an account are skipped, and an empty mask gives 0.
        const MailAccount* a = (mask >> i & 1) ? first_account_of_mask(1u << i) : nullptr;
        if (a && !same_user(a, first)) out |= 1u << i;
    }
    return out;
}

void choose_mail_out_account() {
    GeneralConfig& c = g_config;
    bool offered = false;
    // Looks through all 32 possible accounts first. If none could be accepted, the list would
    // refuse every choice, so the message is shown once and the old choice stays.
    for (unsigned i = 0; i < 32; i++) offered |= mail_out_type(first_account_of_mask(1u << i));
    if (!offered) {
        message_box_wait_key("%s", cfg_message(MSG_MAIL_OUT_TYPE));
        return;
    }
    uint32_t mask = c.mail_out_accounts();
    // Always the list, so a lone account of another type cannot be taken again and again; after a
    // refusal the list starts unmarked, so Esc leaves it with the old choice.
    for (;;) {
        uint32_t m = choose_accounts(0, 1, mask, CHOOSE_SINGLE | CHOOSE_WITH_USER | CHOOSE_ALWAYS_LIST);
        if (!m) return;
        if (mail_out_type(first_account_of_mask(m))) {
            c.set_mail_out_accounts(m);
            return;
        }
        message_box_wait_key("%s", cfg_message(MSG_MAIL_OUT_TYPE));
        mask = 0;
    }
}

void choose_mail_in_accounts() {
    GeneralConfig& c = g_config;
    uint32_t mask = c.mail_in_accounts();
    for (;;) {
        // The refused selection goes back in as the starting marks, so the user can correct it and
        // need not begin again. An empty selection has no strangers and is accepted, which is how
        // all accounts are removed.
        mask = choose_accounts(1, 0, mask, CHOOSE_WITH_USER);
        if (!mail_in_strangers(mask)) break;
        message_box_wait_key("%s", cfg_message(MSG_MAIL_IN_ONE_USER));
    }
    c.set_mail_in_accounts(mask);
}

} // namespace

int edit_mail_accounts_inout() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    SystemScreen s;
    for (;;) {
        // The names are built again in every pass, because the choosers below may have changed the
        // masks. The buffers are only for display and are not stored.
        char out_names[36], in_names[36];
        snprintf(out_names, sizeof out_names, "%s", account_mask_text(sizeof out_names, c.mail_out_accounts()).c_str());
        snprintf(in_names, sizeof in_names, "%s", account_mask_text(sizeof in_names, c.mail_in_accounts()).c_str());
        ScreenVars v = {flag(c.sends_mail()),
                        sv_text(out_names, sizeof out_names),
                        flag(c.fetches_mail()),
                        sv_text(in_names, sizeof in_names),
                        path_field(c.fetch_mail_dir_buffer()),
                        directory_check(),
                        path_field(c.send_mail_dir_buffer()),
                        sv_text(c.spool_user_buffer(), GeneralConfig::spool_user_size)};
        int r = screen_run(39, &s.d, v);
        if (r == 1) c.set_sends_mail(!c.sends_mail());
        if (r == 2) choose_mail_out_account();
        if (r == 3) c.set_fetches_mail(!c.fetches_mail());
        if (r == 4) choose_mail_in_accounts();
        // Everything below runs only when the user leaves the screen; a handled item goes straight
        // round to show its new state.
        if (r > 0) continue;
        // A direction without an account is switched off first, so the comparison of users below
        // applies only when both directions can really be used.
        if (!c.mail_out_accounts()) c.set_sends_mail(0);
        if (!c.mail_in_accounts()) c.set_fetches_mail(0);
        // Both ways on: mail goes out as the user it is fetched for.
        const MailAccount* out = first_account_of_mask(c.mail_out_accounts());
        const MailAccount* in = first_account_of_mask(c.mail_in_accounts());
        if (c.sends_mail() && c.fetches_mail() && out && in && !same_user(out, in)) {
            message_box_wait_key("%s", cfg_message(MSG_MAIL_OUT_USER));
            // Leaving is refused until the users agree, one direction is switched off or an
            // account is removed.
            continue;
        }
        break;
    }
    return 0;
}

namespace {

// The default masks of systems without a node record: 1351 the accounts whose senders may request files,
// 1355 those whose plain mail counts as a request. Both are accounts mail comes in through.
void choose_default_masks(int which) {
    GeneralConfig& c = g_config;
    // The callers turn the screen's result into 0 for group_mask or 1 for group_mask2. The
    // selection is stored as it comes back, an empty one included.
    uint32_t mask = which ? c.group_mask2() : c.group_mask();
    mask = choose_accounts(1, 0, mask, 0);
    if (which) c.set_group_mask2(mask);
    else c.set_group_mask(mask);
}

} // namespace

int edit_request_setup() {
    config_changed = 1;
    GeneralConfig& c = g_config;
    // Systems without a node record that are reached through an FTN gateway account get UU-encoded mail.
    if (!c.default_encoding()) {
        // Bit i of a mask stands for account i, so the search stops at 32 accounts. One account
        // that is chosen in either mask, has transport type 2 or 3 and no internet headers is
        // enough.
        uint32_t masks = c.group_mask() | c.group_mask2();
        for (size_t i = 0; i < c.accounts.size() && i < 32; i++) {
            const MailAccount& a = c.accounts[i];
            if ((masks >> i & 1) && (a.transport_type() == 2 || a.transport_type() == 3) &&
                mail_account_transport(&a).no_internet_headers()) {
                // Looked at once per visit, before the loop. Switching the encoding off on the
                // screen therefore holds for this visit, but the next one sets it again while such
                // an account is still chosen.
                c.set_default_encoding(1);
                break;
            }
        }
    }
    SystemScreen s;
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    for (;;) {
        // Signed copies, because the screen takes the address of a 32-bit number. The external
        // screen edits both, the internal one only the part size, and each stores just what it
        // showed.
        int32_t part = (int32_t)c.mail_part_size(), speed = (int32_t)c.freq_speed();
        char masks[2][43];
        snprintf(masks[0], sizeof masks[0], "%s", account_mask_text(sizeof masks[0], c.group_mask()).c_str());
        snprintf(masks[1], sizeof masks[1], "%s", account_mask_text(sizeof masks[1], c.group_mask2()).c_str());
        int r;
        // One loop serves two screens, 40 for requests answered here and 87 for an external
        // program. Result 1 switches between them and clears SCREEN_LOADED, since the same
        // SystemScreen is used for both.
        if (!c.freq_external()) {
            ScreenVars v = {flag(c.editing_level() == 0),
                            path_field(c.freq_public_aliases_buffer()),
                            directory_check(),
                            path_field(c.freq_protected_aliases_buffer()),
                            path_field(c.freq_public_dirs_buffer()),
                            path_field(c.freq_protected_dirs_buffer()),
                            path_field(c.freq_limits_file_buffer()),
                            path_field(c.freq_help_file_buffer()),
                            flag(c.freq_delete_answered()),
                            flag(c.freq_all_matches()),
                            flag(c.freq_by_mail()),
                            sv_text(masks[0], sizeof masks[0]),
                            sv_text(masks[1], sizeof masks[1]),
                            flag(c.default_encoding()),
                            sv_long_ref(&part),
                            cb(edit_request_settings41),
                            flag(c.freq_mail_at_once())};
            r = screen_run(40, &s.d, v);
            c.set_mail_part_size((uint32_t)part);
            if (r <= 0) break;
            if (r == 1) {
                c.set_freq_external(1);
                s.d.flags &= (uint16_t)~SCREEN_LOADED; // the other screen
            }
            if (r == 8) c.set_freq_delete_answered(!c.freq_delete_answered());
            if (r == 9) c.set_freq_all_matches(!c.freq_all_matches());
            if (r == 11) c.set_freq_by_mail(!c.freq_by_mail());
            // Items 12 and 13 become 0 and 1 for the mask chooser. The external screen has the
            // same two masks at 5 and 6, so the offsets differ.
            if (r == 12 || r == 13) choose_default_masks(r - 12);
            if (r == 14) c.set_default_encoding(!c.default_encoding());
            if (r == 16) c.set_freq_mail_at_once(!c.freq_mail_at_once());
        } else {
            ScreenVars v = {sv_text(c.freq_command_buffer(), GeneralConfig::freq_command_size),
                            sv_long_ref(&speed),
                            flag(c.freq_by_mail()),
                            flag(c.editing_level() == 0),
                            sv_text(masks[0], sizeof masks[0]),
                            sv_text(masks[1], sizeof masks[1]),
                            flag(c.default_encoding()),
                            sv_long_ref(&part),
                            flag(c.freq_mail_at_once())};
            r = screen_run(87, &s.d, v);
            c.set_mail_part_size((uint32_t)part);
            c.set_freq_speed((uint32_t)speed);
            if (r <= 0) break;
            if (r == 1) {
                c.set_freq_external(0);
                s.d.flags &= (uint16_t)~SCREEN_LOADED;
            }
            if (r == 4) c.set_freq_by_mail(!c.freq_by_mail());
            if (r == 5 || r == 6) choose_default_masks(r - 5);
            if (r == 7) c.set_default_encoding(!c.default_encoding());
            if (r == 9) c.set_freq_mail_at_once(!c.freq_mail_at_once());
        }
    }
    return 0;
}

// Nodes store a list choice counted from 1, with 0 for none, while index counts from 0. After
// deleting index 2, a choice of 3 becomes 0, 4 becomes 3 and 2 stays. Returns how many nodes were
// changed.
int archiver_renumber_nodes(int kind, int index) {
    int changed = 0;
    for (unsigned n = 0; n < g_nodes.nodes.size(); n++) {
        NodeRecord& node = g_nodes.nodes[n];
        // A node without packing data, or one whose record cannot be paged in, is passed over.
        // Every successful call with 1 is matched by one with 0 at the end of the turn.
        if (!node.has_packing() || !page_node_record88(n, 1)) continue;
        uint8_t& choice = *node_choice(&node.packing, kind);
        if (choice && choice >= index + 1) {
            choice = choice == index + 1 ? 0 : (uint8_t)(choice - 1);
            // Only a node whose choice really moved is marked, and this happens before its record
            // is paged out.
            node.mark_changed(SUB_PACKING);
            changed++;
        }
        page_node_record88(n, 0);
    }
    return changed;
}

namespace {

// 1 when a node chose entry index of the list.
bool archiver_in_use(int kind, int index) {
    bool used = false;
    for (unsigned n = 0; n < g_nodes.nodes.size() && !used; n++) {
        NodeRecord& node = g_nodes.nodes[n];
        if (!node.has_packing() || !page_node_record88(n, 1)) continue;
        // The choice is read between the two paging calls and only the answer is kept, so nothing
        // refers to the record afterwards. The loop ends at the first node that uses the entry.
        used = *node_choice(&node.packing, kind) == index + 1;
        page_node_record88(n, 0);
    }
    return used;
}

std::string archiver_line(const ArchiverRow* r) {
    if (!r) return "";
    // The entry type wants writable bytes, hence the cast; this function only reads them.
    ArchiverEntry e{const_cast<uint8_t*>(r->bytes)};
    char line[120];
    // The widths put the name at column 1, the command at 3 + 2 + 1 = 6 and the mark at 6 + 60 + 5
    // = 71. archiver_edit opens its fields at these columns, so both must change together.
    snprintf(line, sizeof line, "%-3.3s  %-60.60s     %c", e.name(), e.command(), e.list_mark() ? e.list_mark() : ' ');
    return line;
}

int row_input(ConsoleWindow* w, int row, int column, char* text, int max, int width) {
    // The old text is blanked first, one cell wider than the field, so that nothing of the
    // formatted line shows behind the input.
    window_text_at(w, w->inner_top + row, w->inner_left + column, "", width + 1, scheme_byte(SCHEME_EDITOR));
    window_goto(w, row, column);
    InputField field{text, max, width, nullptr, 0, w};
    return edit_input_line(&field);
}

// Asks for the name, the command and the mark in turn, and each confirmed part is stored at once.
// Leaving a field early, or confirming an empty one, returns 1 only if that part of the entry
// already had a value, so a new row left at the name gives 0.
int archiver_edit(ConsoleWindow* w, int row, ArchiverRow* r) {
    ArchiverEntry e{r->bytes};
    char name[4], command[80], mark[2];
    snprintf(name, sizeof name, "%s", e.name());
    if (row_input(w, row, 1, name, 3, 3) != KEY_ENTER || !name[0]) return e.name()[0] ? 1 : 0;
    e.set_name(name);
    snprintf(command, sizeof command, "%s", e.command());
    if (row_input(w, row, 6, command, 79, 60) != KEY_ENTER || !command[0]) return e.command()[0] ? 1 : 0;
    e.set_command(command);
    // A blank mark is shown as an empty field and stored as a space again, so confirming it
    // unchanged does not alter its meaning.
    mark[0] = (char)(e.list_mark() && e.list_mark() != ' ' ? e.list_mark() : 0);
    mark[1] = 0;
    if (row_input(w, row, 71, mark, 1, 1) == KEY_ENTER) e.set_list_mark((uint8_t)(mark[0] ? mark[0] : ' '));
    return 1;
}

void edit_archiver_list(int kind) {
    GeneralConfig& c = g_config;
    CommandList& list = c.lists[archiver_lists[kind]];
    // An empty list is filled with the defaults before it is copied, so the user never starts from
    // nothing, even after deleting every entry on an earlier visit.
    if (c.list_count(archiver_lists[kind]) == 0) default_archiver_list(&c, kind);
    std::vector<ArchiverRow> rows;
    // The stated count can be larger than the data holds; the smaller of the two keeps the copying
    // within the list's slots.
    unsigned count = std::min(c.list_count(archiver_lists[kind]), list.slots());
    for (unsigned i = 0; i < count; i++) {
        ArchiverRow r;
        memcpy(r.bytes, list.entry(i), ArchiverEntry::size);
        rows.push_back(r);
    }
    ConsoleWindow* w = open_window(6, 22, 1, 79, cfg_message(230 + kind - 1));
    if (!w) return;
    window_close_box(w);
    window_text_at(w, 2, 2, cfg_message(278), w->width - 2, w->attribute);
    std::string rule(75, g_config.ascii_frames() ? '-' : (char)0xC4);
    window_text_at(w, 3, 2, rule.c_str(), w->width - 2, w->attribute);
    window_set_region(w, 4, 2, w->height - 1, w->width - 1);
    help_context = {6, 0, 0};
    RecordListCallbacks<ArchiverRow> cb;
    cb.format = archiver_line;
    cb.edit = archiver_edit;
    // Both live as long as this list is open. The question about entries in use is asked once, and
    // its answer then holds for each further deletion of such an entry.
    bool asked = false, consent = false;
    cb.confirm_delete = [&](int index, const ArchiverRow*) {
        if (archiver_in_use(kind, index)) {
            if (!asked) {
                consent = ask_choice(cfg_message(1), cfg_message(2), "%s", cfg_message(134)) == 1;
                asked = true;
            }
            if (!consent) return 0;
        }
        // Needed even when no node uses the entry itself, because choices of later entries must
        // move down by one with the list.
        archiver_renumber_nodes(kind, index);
        return 1;
    };
    int n = edit_record_list(w, &rows, (int)count, ARCHIVERS_MAX, RECLIST_FORMAT | RECLIST_EDIT | RECLIST_CONFIRM, cb);
    window_close(w);
    list.entry_size = ArchiverEntry::size;
    // The data is rebuilt to exactly n entries, so slots of deleted rows do not linger. The count
    // is kept in two places, in the list and in the configuration, and both are set.
    list.data.assign((size_t)n * ArchiverEntry::size, 0);
    for (int i = 0; i < n; i++) memcpy(list.entry((unsigned)i), rows[(size_t)i].bytes, ArchiverEntry::size);
    list.count = (uint16_t)n;
    c.set_list_count(archiver_lists[kind], (unsigned)n);
}

// The unpacking defaults by slot: Debian's programs for the archive types, as a new home has them.
void decompressor_defaults(CommandList* list, unsigned from) {
    // A temporary configuration is filled with the defaults just to copy its unpacking list, then
    // its tables are freed. Entries below from keep what the user has. The target's entry_size
    // must be set beforehand, as it is the number of bytes copied.
    GeneralConfig defaults;
    general_config_defaults(&defaults);
    default_archiver_tables(&defaults);
    const CommandList& d = defaults.lists[CMD_LIST_UNPACK];
    for (unsigned i = from; i < (unsigned)DECOMPRESSOR_SLOTS && i < d.slots(); i++)
        memcpy(list->entry(i), d.entry(i), list->entry_size);
    free_general_tables(&defaults);
}

const char* mode_name(int mode) {
    // Mode 0 has a message of its own; the others are numbered from 2100, so mode 3 takes message
    // 2103.
    return mode == 0 ? cfg_message(238) : cfg_message((uint32_t)(2100 + mode));
}

void edit_decompressor_list(int kind) {
    GeneralConfig& c = g_config;
    int which = decompressor_lists[kind];
    CommandList& list = c.lists[which];
    // Set before the size is looked at, because the resize below and the copying of defaults both
    // count in entries of this size.
    list.entry_size = (uint16_t)command_list_entry_size(which);
    if (list.slots() < (unsigned)DECOMPRESSOR_SLOTS) list.data.resize((size_t)DECOMPRESSOR_SLOTS * list.entry_size, 0);
    unsigned count = std::min(c.list_count(which), (unsigned)DECOMPRESSOR_SLOTS);
    // Slots from count on get defaults: a list with 5 entries keeps slots 0 to 4 and has 5 to 10
    // filled in. This comes before the window, so the list box always has eleven entries to show.
    decompressor_defaults(&list, count);
    char title[200];
    snprintf(title, sizeof title, cfg_message(133), cfg_message((uint32_t)(234 + kind - 1)));
    ConsoleWindow* w = open_window(6, 22, 2, 78, title);
    if (!w) return;
    window_close_box(w);
    char heads[200];
    snprintf(heads, sizeof heads, "%s  %s", cfg_message(239), cfg_message(240));
    window_text_at(w, 2, 2, heads, w->width - 2, w->attribute);
    window_text_at(w, 3, 2, cfg_message(241), w->width - 2, w->attribute);
    std::string rule(73, g_config.ascii_frames() ? '-' : (char)0xC4);
    window_text_at(w, 4, 2, rule.c_str(), w->width - 2, w->attribute);
    window_set_region(w, 5, 2, w->height - 1, w->width - 1);
    help_context = {7, 0, 0};
    ListBoxState state{1, 0};
    // Kind 3, the unpacking list, offers ten modes, the other kinds six.
    int modes = kind == 3 ? 10 : 6;
    for (;;) {
        std::vector<std::string> lines;
        for (int i = 0; i < DECOMPRESSOR_SLOTS; i++) {
            const uint8_t* e = list.entry((unsigned)i);
            char line[120];
            snprintf(line, sizeof line, "%-50.50s  %-13.13s", reinterpret_cast<const char*>(e),
                     i < 9 ? mode_name(e[CONFIG_PATH_SIZE] < 10 ? e[CONFIG_PATH_SIZE] : 0) : "");
            lines.push_back(line);
        }
        std::vector<const char*> items;
        // The pointers are taken only after all lines are in place, because a growing vector may
        // move its strings.
        for (const std::string& l : lines) items.push_back(l.c_str());
        KeyEvent key = list_box_select(w, 0x13 | LIST_ARRAY, DECOMPRESSOR_SLOTS, &state, nullptr, items.data());
        uint32_t code = key_code(key);
        if (code == KEY_ESC) break;
        if (code != KEY_ENTER) continue;
        int slot = state.selected - 1;
        uint8_t* e = list.entry((unsigned)slot);
        char command[80];
        snprintf(command, sizeof command, "%s", reinterpret_cast<const char*>(e));
        // Both numbers count list lines, so the difference is the line's place in the visible
        // part, where the input field is opened.
        int row = state.selected - state.first;
        // Any key other than Enter leaves the command and the mode as they were. An empty command
        // confirmed with Enter is stored, which clears the slot.
        if (row_input(w, row, 1, command, 79, 50) != KEY_ENTER) continue;
        cfg_set_text(e, CONFIG_PATH_SIZE, command);
        if (slot < 9) {
            std::vector<const char*> names;
            for (int m = 0; m < modes; m++) names.push_back(mode_name(m));
            // A stored mode this kind does not offer starts the list at the first one. It is
            // replaced only if the user actually picks something.
            int chosen = pick_list(names.data(), modes, 8, 40, 0, 0, e[CONFIG_PATH_SIZE] < modes ? e[CONFIG_PATH_SIZE] : 0);
            if (chosen > 0) e[CONFIG_PATH_SIZE] = (uint8_t)(chosen - 1);
        }
    }
    window_close(w);
    // The list is stored as full whatever was edited, so the defaults filled in above become real
    // entries and are not filled in again next time.
    list.count = DECOMPRESSOR_SLOTS;
    c.set_list_count(which, DECOMPRESSOR_SLOTS);
}

std::string drive_line(const DriveRow* r) {
    if (!r) return "";
    char line[120];
    // The letter, colon and two spaces take four columns, so the path starts at column 5, where
    // drive_edit opens its field.
    snprintf(line, sizeof line, "%c:  %-33.33s", r->letter() ? r->letter() : ' ', r->path());
    return line;
}

int drive_edit(ConsoleWindow* w, int row, DriveRow* r) {
    char letter[2] = {(char)r->letter(), 0};
    // Only a letter will do. Anything else ends the edit with the row untouched, and the result
    // tells whether it held a drive before.
    if (row_input(w, row, 1, letter, 1, 1) != KEY_ENTER || !isalpha((unsigned char)letter[0])) return r->letter() ? 1 : 0;
    char path[DriveRow::path_size];
    snprintf(path, sizeof path, "%s", r->path());
    for (;;) {
        if (row_input(w, row, 5, path, 79, 33) != KEY_ENTER || !path[0]) return r->letter() && r->path()[0] ? 1 : 0;
        if (validate_file_path(path, 0) == 0) break;
    }
    // Letter and path are stored together after both were accepted, so leaving the path field does
    // not change the letter alone. Upper case makes c and C the same drive in the check for
    // repeats.
    r->set_letter((uint8_t)toupper((unsigned char)letter[0]));
    r->set_path(path);
    return 1;
}

// A letter given twice: 1 (message 135 shown).
bool drive_letters_repeat(const std::vector<DriveRow>& rows, int count) {
    // Compares every pair of rows and stops at the first match, so the message appears once
    // however many letters repeat.
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (rows[(size_t)i].letter() == rows[(size_t)j].letter()) {
                message_box_wait_key("%s", cfg_message(135));
                return true;
            }
    return false;
}

int edit_drive_paths() {
    GeneralConfig& c = g_config;
    CommandList& list = c.lists[CMD_LIST_A];
    list.entry_size = DRIVE_PATH_SIZE;
    std::vector<DriveRow> rows;
    // Limits the copying to entries the data really holds.
    unsigned count = std::min(c.list_count(CMD_LIST_A), list.slots());
    for (unsigned i = 0; i < count; i++) {
        DriveRow r;
        memcpy(r.bytes, list.entry(i), DRIVE_PATH_SIZE);
        rows.push_back(r);
    }
    ConsoleWindow* w = open_window(5, 20, 18, 62, cfg_message(298));
    if (!w) return 0;
    window_close_box(w);
    window_set_region(w, 2, 2, w->height - 1, w->width - 1);
    help_context = {86, 0, 0};
    RecordListCallbacks<DriveRow> cb;
    cb.format = drive_line;
    cb.edit = drive_edit;
    int n = (int)count;
    do {
        help_context = {86, 0, 0};
        // An empty list opens with a new row at once. n carries over between passes, so a list
        // that was sent back is edited on as it stands.
        n = edit_record_list(w, &rows, n, DRIVES_MAX,
                             RECLIST_FORMAT | RECLIST_EDIT | (n == 0 ? (uint32_t)RECLIST_START_INSERT : 0u), cb);
    } while (drive_letters_repeat(rows, n) && console_input_open());
    window_close(w);
    list.data.assign((size_t)n * DRIVE_PATH_SIZE, 0);
    for (int i = 0; i < n; i++) memcpy(list.entry((unsigned)i), rows[(size_t)i].bytes, DRIVE_PATH_SIZE);
    list.count = (uint16_t)n;
    c.set_list_count(CMD_LIST_A, (unsigned)n);
    return 0;
}

std::string profile_name(const DriveMapProfile& p) {
    // The name field holds up to nine characters and need not end in a zero byte, so its length is
    // bounded here.
    return std::string(p.name(), strnlen(p.name(), 9));
}

// Writes the form that pairs_from_text reads: C to D and E to F give "CD EF".
std::string pairs_text(const DriveMapProfile& p) {
    std::string t;
    for (unsigned i = 0; i < p.pair_count(); i++) {
        if (!t.empty()) t += ' ';
        t += (char)p.source(i);
        t += (char)p.replacement(i);
    }
    return t;
}

// "CD EF": pairs of letters, taken in upper case; at most 25.
void pairs_from_text(DriveMapProfile* p, const char* text) {
    memset(p->pairs(), 0, DriveMapProfile::pairs_size);
    unsigned n = 0;
    // Anything that is not a letter is skipped between pairs but not inside one. "cd, ef g" gives
    // CD and EF and ends at the lone g; "c:d" ends at once with no pair.
    for (const char* s = text; *s && n < (unsigned)PAIRS_MAX;) {
        while (*s && !isalpha((unsigned char)*s)) s++;
        // This also catches the end of the text: after trailing spaces s[0] is the zero byte, and
        // s[1] is not read.
        if (!s[0] || !isalpha((unsigned char)s[1])) break;
        p->pairs()[2 * n] = (uint8_t)toupper((unsigned char)s[0]);
        p->pairs()[2 * n + 1] = (uint8_t)toupper((unsigned char)s[1]);
        n++;
        s += 2;
    }
    // The number is stored with the pairs, and the clearing above leaves no remains of a longer
    // earlier list behind it.
    p->set_stated_pairs(n);
}

int profile_edit(ConsoleWindow*, int, DriveMapProfile* p) {
    DriveMapProfile copy = *p;
    // Nine name characters and the zero byte fit exactly, and 25 pairs with their spaces take 50 +
    // 24 = 74 characters.
    char name[10], pairs[80];
    snprintf(name, sizeof name, "%s", profile_name(copy).c_str());
    snprintf(pairs, sizeof pairs, "%s", pairs_text(copy).c_str());
    int r = run_sub_screen(74, {sv_text(name, sizeof name), sv_text(pairs, sizeof pairs)});
    (void)r;
    // The screen's result is not used; the name decides. Without one the profile stays as it was,
    // and the return value tells whether it had a name before.
    if (!name[0]) return p->name()[0] ? 1 : 0;
    // Cleared over its full size first, so a shorter name leaves nothing of the old one behind it.
    memset(copy.bytes + DriveMapProfile::name_at, 0, DriveMapProfile::name_size);
    memcpy(copy.bytes + DriveMapProfile::name_at, name, strlen(name));
    pairs_from_text(&copy, pairs);
    *p = copy;
    return 1;
}

int edit_drive_profiles() {
    GeneralConfig& c = g_config;
    SystemScreen s;
    for (;;) {
        unsigned count = std::min<unsigned>(c.drive_map_count(), (unsigned)c.drive_maps.size());
        unsigned selected = c.drive_map_selected();
        // A selection past the last profile shows an empty name, which also covers the case of no
        // profiles at all.
        std::string name = selected < count ? profile_name(c.drive_maps[selected]) : "";
        int r = screen_run(73, &s.d, {sv_string(&name), sv_int((int32_t)count)});
        if (r <= 0) break;
        if (r == 1) {
            bool found = false;
            for (unsigned i = 0; i < count && !found; i++)
                if (strcasecmp(profile_name(c.drive_maps[i]).c_str(), s.area) == 0) {
                    c.set_drive_map_selected(i);
                    found = true;
                }
            if (!found) message_box_wait_key(cfg_message(228), s.area);
        } else if (r == 2) {
            ConsoleWindow* w = open_window(6, 20, 24, 56, cfg_message(290));
            if (!w) continue;
            window_close_box(w);
            window_set_region(w, 2, 2, w->height - 1, w->width - 1);
            RecordListCallbacks<DriveMapProfile> cb;
            cb.format = [](const DriveMapProfile* p) {
                return p ? profile_name(*p) + "  " + pairs_text(*p) : std::string();
            };
            cb.edit = profile_edit;
            // Unlike the archivers and drives, the profiles are edited directly in the
            // configuration's vector, so nothing has to be copied back.
            int n = edit_record_list(w, &c.drive_maps, (int)count, PROFILES_MAX,
                                     RECLIST_FORMAT | RECLIST_EDIT | (count == 0 ? (uint32_t)RECLIST_START_INSERT : 0u), cb);
            window_close(w);
            c.drive_maps.resize((size_t)n);
            c.set_drive_map_count((uint32_t)n);
            // After deletions the selection may lie past the end; it then falls back to the first
            // profile. With n at 0 it is always reset.
            if (c.drive_map_selected() >= (unsigned)n) c.set_drive_map_selected(0);
        }
    }
    return 0;
}

} // namespace

int edit_archivers() {
    config_changed = 1;
    for (;;) {
        int kind = run_choice_screen();
        // Any result outside 1 to 4 leaves. The test also guards the tables of list numbers, which
        // have entries for these kinds only.
        if (kind < 1 || kind > 4) break;
        edit_archiver_list(kind);
    }
    return 0;
}

int edit_decompressors() {
    config_changed = 1;
    for (;;) {
        // The choice is asked again after each list, so several lists can be edited in one visit.
        int kind = run_choice_screen();
        if (kind < 1 || kind > 4) break;
        edit_decompressor_list(kind);
    }
    return 0;
}

int edit_drive_setup() {
    // Set on entry, so opening this screen counts as a change even if nothing is edited.
    config_changed = 1;
    SystemScreen s;
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    for (;;) {
        // The work is done by the two callbacks while the screen runs; the result only decides
        // whether to show it again.
        int r = screen_run(42, &s.d, {cb(edit_drive_paths), cb(edit_drive_profiles)});
        if (r <= 0) break;
    }
    return 0;
}

int edit_mailer_setup() {
    config_changed = 1;
    SystemScreen s;
    // Wraps a plain editor function as a screen call. The three words the screen passes are
    // ignored, and the editor's result is returned to it.
    auto cb = [](int (*f)()) { return sv_call([f](ScreenWord, ScreenWord, ScreenWord) { return (ScreenWord)f(); }); };
    for (;;) {
        // Built anew in each pass so that the last switch shows the current setting. The seven
        // editors before it are started by the screen through their callbacks.
        ScreenVars v = {cb(edit_directories), cb(edit_mailer_type), cb(edit_request_setup), cb(edit_archivers),
                        cb(edit_decompressors), cb(edit_drive_setup), cb(edit_mail_accounts_inout),
                        flag(!g_config.mail_side_off())};
        int r = screen_run(4, &s.d, v);
        if (r <= 0) break;
    }
    return 0;
}
