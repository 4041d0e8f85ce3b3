// Loading "general.tav": the scrambled main record, the mail accounts and the tables, the version
// check, the temporary directory, the drive-map profile and the directory checks; "queue.no".
#include "core/config/config_internal.h"
#include "core/config/events.h"
#include "core/config/nodes.h"
#include "core/crypto/cipher.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The built-in key; both programs read the same setting to replace it.
const char default_scrambler_key[] = "Corvane 2.26 - the configuration scrambler key.";
// sizeof counts the ending NUL, hence the minus 1. An edit that changes the length stops the
// build, as files scrambled with the old text could no longer be read.
static_assert(sizeof default_scrambler_key - 1 == 47);

// The high byte is the major number and the low byte the minor one, so 0x0205 prints as 2.05. The
// exit code is returned, not acted on, so that load_configuration_checked() can hand it to its
// caller.
int version_message(const GeneralConfig& cfg) {
    fprintf(stderr, "This configuration is for version %u.%02u, beta %u.\n", cfg.version() >> 8,
            cfg.version() & 0xFF, cfg.beta());
    fprintf(stderr, "These executables are for version " CORVANE_VERSION "\n"
                    "Please run the upgrade program included in this archive\n"
                    "to update your config files.\n");
    return CONFIG_EXIT_FATAL;
}

// The cipher is the one that has just run over the main record, and its state carries on from
// account to account. Accounts must therefore be read in file order, with none skipped. A short
// read returns early and is reported by the single in.failed check in parse_general_config().
void read_account(ConfigReader& in, StreamCipher* cipher, MailAccount* a) {
    if (!in.take(a->bytes, MAIL_ACCOUNT_FILE_SIZE)) return;
    // The first MAIL_ACCOUNT_PLAIN bytes are stored unscrambled and must not go through the
    // cipher.
    cipher_decrypt(cipher, a->bytes + MAIL_ACCOUNT_PLAIN, MAIL_ACCOUNT_FILE_SIZE - MAIL_ACCOUNT_PLAIN);
    a->name_buffer()[MailAccount::name_size - 1] = 0;
    read_rule_lists(in, &a->rules, a->rule_list_count());
    if (a->has_line1()) {
        a->line1 = in.line();
        // The second text is looked for only behind a first one; its flag alone reads nothing.
        if (a->has_line2()) a->line2 = in.line();
    }
}

// Entries are set to their defaults first, so a table cut short still has count elements.
template <class T> void read_table(ConfigReader& in, std::vector<T>* table, unsigned count) {
    table->assign(count, T{});
    for (T& e : *table)
        in.take(e.bytes, sizeof e.bytes);
}

// The file holds just the counted entries, but a padded list gets at least COMMAND_LIST_MIN slots
// in memory. With a count of 0 it has that many zeroed slots and takes nothing from the reader.
void read_list(ConfigReader& in, GeneralConfig* cfg, int list) {
    CommandList& l = cfg->lists[list];
    l.entry_size = uint16_t(command_list_entry_size(list));
    l.count = uint16_t(cfg->list_count(list));
    unsigned slots = l.count;
    if (command_list_padded(list) && slots < COMMAND_LIST_MIN) slots = COMMAND_LIST_MIN;
    l.data.assign(size_t(slots) * l.entry_size, 0);
    in.take(l.data.data(), size_t(l.count) * l.entry_size);
}

} // namespace

// An empty variable counts as unset. The result may point into the environment, so it should be
// used at once and not kept across a change of the environment.
const char* config_scrambler_key() {
    const char* key = getenv(CONFIG_KEY_VARIABLE);
    return key && *key ? key : default_scrambler_key;
}

// Returns the exit code so that a caller can write "return config_fail(...)". The finished text
// goes to the log as an argument, so a percent sign in a path is not taken as a format. Text past
// 2047 characters is cut.
int config_fail(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_stderr("%s", text); // configured paths reach the terminal without their control characters
    return CONFIG_EXIT_FATAL;
}

// Returns 0 on success and an exit code otherwise, the reverse of parse_gateway_config(), which
// gives 1 for success. data stays scrambled: the record is decrypted in its copy, the accounts in
// theirs. After a failure cfg may be partly filled.
int parse_general_config(const uint8_t* data, size_t size, GeneralConfig* cfg) {
    free_general_tables(cfg);
    if (size < GENERAL_CONFIG_SIZE) return config_fail("%s", main_message(538));
    memcpy(cfg->bytes, data, GENERAL_CONFIG_SIZE);
    StreamCipher cipher;
    if (!cipher_init(&cipher, CIPHER_SCRAMBLER, config_scrambler_key()))
        return config_fail("%s", main_message(538));
    cipher_decrypt(&cipher, cfg->bytes, GENERAL_CONFIG_SIZE);
    // Checked before anything else is read, since the layout of the rest depends on the version. A
    // record decrypted with the wrong key will nearly always end here too.
    if (cfg->version() != CONFIG_VERSION || cfg->beta() != CONFIG_BETA) {
        cipher_free(&cipher);
        return version_message(*cfg);
    }
    cfg_terminate_texts(general_config_table, cfg->bytes); // every text ends inside its width

    // The reader covers the whole file and skips the main record, so its positions are file
    // offsets.
    ConfigReader in(data, size);
    in.seek(GENERAL_CONFIG_SIZE);
    // Accounts beyond the limit are still loaded; they must be, because the tables follow them in
    // the file.
    unsigned accounts = cfg->account_count();
    if (accounts > MAIL_ACCOUNTS_MAX)
        log_write(LOG_ERROR, "general.tav holds %u mail accounts; only the first %u can be chosen by mask.",
                  accounts, unsigned(MAIL_ACCOUNTS_MAX));
    cfg->accounts.resize(accounts);
    for (MailAccount& a : cfg->accounts)
        read_account(in, &cipher, &a);
    // Nothing after the accounts is scrambled, so the cipher can go before the tables are read.
    cipher_free(&cipher);

    std::vector<uint8_t> aka_bytes(size_t(cfg->aka_count()) * FTN_ADDRESS_BYTES);
    in.take(aka_bytes.data(), aka_bytes.size());
    cfg->akas.clear();
    for (size_t i = 0; i < cfg->aka_count(); i++)
        cfg->akas.push_back(address_load(&aka_bytes[i * 10]));
    // akas has at least one element from here on, while aka_count() stays 0. apply_tables() relies
    // on that difference.
    if (cfg->akas.empty()) cfg->akas.push_back(FtnAddress{});
    read_table(in, &cfg->zone_map, cfg->zone_map_count());
    read_table(in, &cfg->domains, cfg->domain_count());
    read_table(in, &cfg->drive_maps, cfg->drive_map_count());
    for (int list = 0; list < CMD_LISTS; list++)
        read_list(in, cfg, list);
    // One check covers all the reads above, so none of them needs its own.
    if (in.failed) return config_fail("%s", main_message(538));
    return 0;
}

// The main record in cfg->bytes stays, with its counts. After this call those counts no longer
// match the tables.
void free_general_tables(GeneralConfig* cfg) {
    cfg->accounts.clear();
    cfg->akas.clear();
    cfg->zone_map.clear();
    cfg->domains.clear();
    cfg->drive_maps.clear();
    for (CommandList& l : cfg->lists)
        l = CommandList{};
}

// Expands path in place, so the buffer must hold CONFIG_PATH_SIZE bytes. A path without a final
// '/' is taken as a file name and accepted without a look at the disk. With no message an empty
// path is accepted at once. A path that does not fit after expansion is reported like a missing
// directory.
int check_directory_checked(char* path, const char* message) {
    if (!message && !*path) return 0;
    bool fits = expand_path(path, CONFIG_PATH_SIZE);
    size_t n = strlen(path);
    if (fits) {
        if (n == 0 || path[n - 1] != '/') return 0;
        struct stat st;
        // The final slash is taken off for the lookup, "/var/spool/" becoming "/var/spool", but a
        // lone "/" is kept.
        std::string dir(path, n > 1 ? n - 1 : n);
        std::string real = file_sys_path(dir.c_str());
        // The name found on disk may differ in case. It is copied over only at equal length, which
        // leaves the slash and the NUL behind it in place.
        if (stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Names joined to the directory later then reach it whatever they are handed to.
            if (real.size() == dir.size()) memcpy(path, real.data(), real.size());
            return 0;
        }
    }
    config_fail("%s%s\n", main_message(539), path);
    if (message) config_fail("%s%s%s", main_message(540), message, main_message(541));
    return CONFIG_EXIT_FATAL;
}

void check_directory(char* path, const char* message) {
    if (int code = check_directory_checked(path, message)) exit(code);
}

namespace {

// TMP is used only if TEMP is not set; a TEMP that is set but empty ends the search. Of a list the
// first part counts: "/tmp;/var/tmp" gives "/tmp/". This must run before check_directories(),
// which then tests the result as a directory.
void default_temp_dir(GeneralConfig* cfg) {
    if (*cfg->temp_dir()) return;
    const char* value = getenv("TEMP");
    if (!value) value = getenv("TMP");
    if (!value) return;
    std::string dir(value, strcspn(value, ";"));
    if (dir.empty()) return;
    cfg->set_temp_dir(path_with_separator(dir).c_str()); // a value too long for the field leaves it empty
}

// Without a name the selection stays as loaded. An unknown name ends the start.
int select_drive_map(GeneralConfig* cfg, const char* name) {
    if (!name) return 0;
    for (size_t i = 0; i < cfg->drive_maps.size(); i++) {
        // A name may fill its field without a NUL, so the copy has one byte more. Case is ignored
        // and the first match wins.
        char profile[DriveMapProfile::name_size + 1] = {};
        memcpy(profile, cfg->drive_maps[i].name(), DriveMapProfile::name_size);
        if (strcasecmp(profile, name) == 0) {
            cfg->set_drive_map_selected(unsigned(i));
            return 0;
        }
    }
    return config_fail("%s%s%s", main_message(515), name, main_message(516));
}

struct DirCheck {
    char* path;
    int message; // main message number, 0 none
};

// Stops at the first failure, so one bad directory is reported per start.
int check_all(const std::vector<DirCheck>& checks) {
    for (const DirCheck& c : checks)
        if (int code = check_directory_checked(c.path, c.message ? main_message(c.message) : nullptr))
            return code;
    return 0;
}

// Works directly on the buffers in cfg, so the paths are left expanded for later use. The mailer
// kind decides which outbound directories are needed as well; kinds outside the switch need none.
int check_directories(GeneralConfig* cfg) {
    if (!*cfg->secure_inbound_dir()) cfg->set_secure_inbound_dir(cfg->inbound_dir());
    unsigned kind = cfg->mailer_kind();
    int code = check_all({
        {cfg->temp_dir_buffer(), 517},
        {cfg->netmail_dir_buffer(), kind == 17 ? 569 : 518},
        {cfg->inbound_dir_buffer(), 519},
        {cfg->secure_inbound_dir_buffer(), 0},
        {cfg->log_file_buffer(), 0},
        {cfg->queue_dir_buffer(), 520},
        {cfg->flag_dir_buffer(), 0},
        {cfg->work_dir_buffer(), 521},
        {cfg->files_arrived_flag_buffer(), 0},
        {cfg->mail_arrived_flag_buffer(), 0},
        {cfg->semaphore_dir_buffer(), 0},
    });
    if (code) return code;
    // Expanded but not checked, so a missing nodelist directory does not stop the start.
    expand_path(cfg->nodelist_dir_buffer(), CONFIG_PATH_SIZE);
    char* out = cfg->outbound_dir_buffer();
    char* second = cfg->second_mailer_dir_buffer();
    switch (kind) {
    case 1:
    case 9:
        code = check_all({{out, 522}});
        break;
    case 2:
        code = check_all({{out, 523}});
        break;
    case 5:
        code = check_all({{out, 524}});
        break;
    case 6:
        code = check_all({{out, 525}});
        break;
    case 10:
        code = check_all({{out, 526}});
        break;
    case 11:
        code = check_all({{out, 532}});
        break;
    case 12:
        code = check_all({{out, 527}, {second, 528}});
        break;
    case 13:
        // The inbound directory was expanded and checked above, so the default takes over the
        // finished path.
        if (!*cfg->tic_dir()) cfg->set_tic_dir(cfg->inbound_dir());
        code = check_all({{out, 527}, {second, 530}, {cfg->tic_dir_buffer(), 531}});
        break;
    case 14:
        code = check_all({{out, 529}});
        break;
    case 15:
        code = check_all({{out, 533}, {second, 530}});
        break;
    default:
        break;
    }
    if (code || cfg->mail_side_off()) return code;
    if (cfg->sends_mail()) code = check_all({{cfg->send_mail_dir_buffer(), 534}});
    // Testing code first keeps a failure of the send directory from being overwritten.
    if (!code && cfg->fetches_mail()) code = check_all({{cfg->fetch_mail_dir_buffer(), 535}});
    return code;
}

void apply_tables(GeneralConfig* cfg) {
    // Only the counted AKAs: the zeroed stand-in for "none" must not count as an own address.
    size_t own = std::min<size_t>(cfg->aka_count(), cfg->akas.size());
    // With aka_count() 0 and the one zeroed element in akas, own is 0 and the span is empty. The
    // tables are set before the domains are filled in, as fill_address_domain() is given nothing
    // but the address.
    address_set_tables(std::span<const FtnAddress>(cfg->akas.data(), own), cfg->zone_map, cfg->domains);
    if (cfg->domains.empty()) return;
    for (FtnAddress& a : cfg->akas)
        fill_address_domain(&a);
    // This address is kept as bytes in the main record, so it has to be unpacked, filled in and
    // packed again.
    FtnAddress mail = address_load(cfg->mail_address());
    fill_address_domain(&mail);
    address_store(cfg->mail_address(), &mail);
}

// Every configuration file of the home, before any is read: a device, a FIFO or a file past what its
// format can hold ends the start with a message, at once.
int check_file_kinds() {
    static const struct {
        const char* name;
        size_t most;
    } files[] = {
        {"general.tav", GENERAL_FILE_MAX}, {"nodes.tav", NODES_FILE_MAX},   {"events.tav", EVENTS_FILE_MAX},
        {"gateway.tav", GATEWAY_FILE_MAX}, {"server.tav", SERVER_FILE_MAX}, {"ftpserv.tav", SERVER_FILE_MAX},
    };
    for (const auto& f : files) {
        char path[600];
        if (config_home_path(path, sizeof path, f.name) && config_check_file(path, f.most) < 0)
            return CONFIG_EXIT_FATAL;
    }
    return 0;
}

} // namespace

// Runs the start in a fixed order and returns the first exit code that is not 0. Messages are
// loaded early because failures are worded with main_message(). The tables and the temporary
// directory come before the directory checks, and queue.no comes last because its path needs the
// expanded queue directory.
int load_configuration_checked(const char* drive_map_name, const char* program_path) {
    char path[600];
    if (!config_home_known()) {
        config_set_home_from_program(program_path);
        // If general.tav is not beside the program, the current directory becomes the home.
        if (!config_home_path(path, sizeof path, "general.tav") || !file_name_taken(path))
            config_set_home(".");
    }
    file_set_path_expander(expand_path);
    std::vector<uint32_t> dropped;
    lang_load_main(&dropped);
    log_language_load(LANG_MAIN, 1, LANG_OK, dropped);
    std::vector<uint8_t> data;
    if (int code = check_file_kinds()) return code;
    if (!config_home_path(path, sizeof path, "general.tav") ||
        config_load_file_limited(path, &data, GENERAL_FILE_MAX) <= 0)
        return config_fail("%s", main_message(538));
    GeneralConfig* cfg = &g_config;
    if (int code = parse_general_config(data.data(), data.size(), cfg)) return code;
    apply_tables(cfg);
    yield_level_set(cfg->yield_level());
    default_temp_dir(cfg);
    if (int code = select_drive_map(cfg, drive_map_name)) return code;
    if (int code = check_directories(cfg)) return code;
    config_apply_log();
    if (int code = load_node_table_checked()) return code;
    load_queue_number();
    return 0;
}

void load_configuration(const char* drive_map_name, const char* program_path) {
    if (int code = load_configuration_checked(drive_map_name, program_path)) exit(code);
}

void free_general_config() {
    free_node_table();
    free_general_tables(&g_config);
}

namespace {
// The name is joined without a separator, so queue_dir() must end in '/': "/spool/" gives
// "/spool/queue.no". A path that would be cut returns false.
bool queue_no_path(char* out, size_t size) {
    int n = snprintf(out, size, "%squeue.no", g_config.queue_dir());
    return n > 0 && size_t(n) < size;
}
} // namespace

void save_queue_number() {
    char path[200], temp[210];
    if (!queue_no_path(path, sizeof path)) return;
    // temp has room for the longest path, 199 characters, with ".tmp" and the NUL: 204 of 210
    // bytes.
    snprintf(temp, sizeof temp, "%s.tmp", path);
    QueueNumberFile file;
    file.set_queue_number(g_config.queue_number());
    file.set_run_state(g_config.run_state());
    file.set_saved_run_bits(g_config.saved_run_bits());
    if (!config_replace_file(path, temp, file.bytes, sizeof file.bytes, false))
        log_write(LOG_ERROR, "Cannot write %s.", path);
}

// If the file is missing or too short, the values from general.tav stay in force. Extra bytes at
// its end are ignored.
void load_queue_number() {
    char path[200];
    std::vector<uint8_t> b;
    if (!queue_no_path(path, sizeof path) || !config_load_file(path, &b) || b.size() < QUEUE_NO_SIZE) return;
    QueueNumberFile file;
    memcpy(file.bytes, b.data(), QUEUE_NO_SIZE);
    g_config.set_queue_number(file.queue_number());
    g_config.set_run_state(file.run_state());
    // Only the low three bits are taken over, so 0x0D becomes 5.
    g_config.set_saved_run_bits(file.saved_run_bits() & 7);
}
