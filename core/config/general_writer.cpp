// Writing "general.tav", the defaults of a new configuration and the default home.
#include "core/config/writer.h"
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/config/servers.h"
#include "core/crypto/cipher.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Counts wall-clock time in steps of 10 ms and keeps the low 32 bits, which wrap after about 497
// days. Stamps are therefore good for telling whether two files belong to the same save, not for
// telling which one is newer.
uint32_t config_save_stamp_now() {
    return uint32_t(clock_wall_ns() / 10000000);
}

// Resets a configuration completely: the tables are released first, then the record is zeroed, so
// a setting without a setter call here starts as 0. The values end up in the file, so a change
// here changes the image of a new configuration.
void general_config_defaults(GeneralConfig* cfg) {
    free_general_tables(cfg);
    memset(cfg->bytes, 0, GENERAL_CONFIG_SIZE);
    cfg->set_version(CONFIG_VERSION);
    cfg->set_beta(CONFIG_BETA);
    cfg->set_created_time(uint32_t(clock_now()));
    cfg->set_setting_844(23);
    cfg->set_editing_level(3);
    // Bits 0 to 7, 29 and 31. Bits 16 to 18 of the same word hold the transfer settings for
    // passive FTP, resuming and keeping sources, which therefore start switched off.
    cfg->set_log_mask(0xA00000FF);
    static const uint8_t colours[16] = {3, 0, 7, 7, 7, 14, 9, 3, 15, 1, 31, 23, 27, 121, 176, 95};
    memcpy(cfg->colours(), colours, sizeof colours);
    cfg->set_flag_wait_minutes(5);
    cfg->set_resend_limit(2);
    cfg->set_freq_speed(57600);
    cfg->set_yield_level(2);
    for (int list = 0; list < CMD_LISTS; list++) {
        CommandList& l = cfg->lists[list];
        l.entry_size = uint16_t(command_list_entry_size(list));
        l.count = 0;
        // Padded lists get their minimum number of zeroed slots although the count is 0, so code
        // can index them before any entry is counted. The other lists start without storage.
        l.data.assign(command_list_padded(list) ? COMMAND_LIST_MIN * l.entry_size : 0, 0);
    }
    // One zero address stands in while there is no AKA. The count in the record stays 0, which is
    // how general_image_build tells it from an address to write.
    cfg->akas.assign(1, FtnAddress{});
}

namespace {
// A row of a default table. Only the first character of mark is used; default_archiver_list turns
// an empty mark into a space.
struct ArchiverDefault {
    const char* command;
    const char* name;
    const char* mark;
};
// The packers of Debian: ZIP and ARJ as the pack table of a new home has them (both read a list file),
// LZH by jlha-utils' lha, ARC by arc, GZ by gzip; RAR, UC2 and SQZ have no free packer and stay empty.
const ArchiverDefault debian_archivers[8] = {
    {"7z a -tzip -bd -y", "ZIP", "@"}, {"arj a -e -y", "ARJ", "!"}, {"", "RAR", ""}, {"", "UC2", ""},
    {"lha a", "LZH", ""},              {"", "SQZ", ""},             {"arc a", "ARC", ""}, {"gzip", "GZ", ""},
};
const ArchiverDefault debian_list_d[4] = {
    {"zip -j", "zip", ""}, {"lha a", "lha", ""}, {"gzip", "GZ", ""}, {"compress", "Z", ""}};
} // namespace

// Replaces one of the lists B, C, PACK or D, chosen by kind 1 to 4, and returns the number of
// counted entries. Any other kind changes nothing and returns 0, so the -1 at index 0 is not used
// as an index.
unsigned default_archiver_list(GeneralConfig* cfg, int kind) {
    static const int lists[5] = {-1, CMD_LIST_B, CMD_LIST_C, CMD_LIST_PACK, CMD_LIST_D};
    if (kind < 1 || kind > 4) return 0;
    CommandList& l = cfg->lists[lists[kind]];
    l.entry_size = ArchiverEntry::size;
    const ArchiverDefault* table = kind == 4 ? debian_list_d : debian_archivers;
    size_t n = kind == 4 ? 4 : 8;
    l.data.assign(n * ArchiverEntry::size, 0);
    for (size_t i = 0; i < n; i++) {
        ArchiverEntry e{l.entry(unsigned(i))};
        e.set_command(table[i].command);
        e.set_name(table[i].name);
        e.set_list_mark(uint8_t(*table[i].mark ? *table[i].mark : ' '));
    }
    // Fewer entries are counted than filled in: 7 of 8, or 2 of 4 for list D. The rest exist in
    // memory only, since general_image_build writes as many as the record counts. For D that means
    // zip and lha are saved, gzip and compress are not.
    unsigned count = kind == 4 ? 2 : 7;
    l.count = uint16_t(count);
    // The count is held twice, in the list and in the record. The writer goes by the one in the
    // record, so both must be set together.
    cfg->set_list_count(lists[kind], count);
    return count;
}

// Sets up the pack and unpack lists of a new home. The packers simply follow one another, while
// the unpackers sit at the index of their archiver type, which leaves gaps.
void default_archiver_tables(GeneralConfig* cfg) {
    static const ArchiverDefault packers[] = {{"7z a -tzip -bd -y", "zip", "@"}, {"arj a -e -y", "arj", "!"}};
    CommandList& pack = cfg->lists[CMD_LIST_PACK];
    pack.entry_size = ArchiverEntry::size;
    pack.data.assign(sizeof packers / sizeof packers[0] * ArchiverEntry::size, 0);
    for (size_t i = 0; i < sizeof packers / sizeof packers[0]; i++) {
        ArchiverEntry e{pack.entry(unsigned(i))};
        e.set_command(packers[i].command);
        e.set_name(packers[i].name);
        e.set_list_mark(uint8_t(*packers[i].mark));
    }
    pack.count = uint16_t(sizeof packers / sizeof packers[0]);
    cfg->set_list_count(CMD_LIST_PACK, pack.count);

    // By archiver type: the command (char[80]) and its style byte at 80.
    struct Unpacker {
        unsigned type;
        const char* command;
        uint8_t style;
    };
    static const Unpacker unpackers[] = {
        {1, "unzip -o -qq", 9},  // Zip: unzip ARC * -dDIR
        {2, "arj e -y", 6},      // ARJ: arj e -y ARC DIR *
        {3, "unar -q -f -D", 1}, // ARC, RAR, LHArc, Zoo: unar in the destination
        {4, "unar -q -f -D", 1},
        {6, "unar -q -f -D", 1},
        {7, "unar -q -f -D", 1},
    };
    CommandList& unpack = cfg->lists[CMD_LIST_UNPACK];
    unpack.entry_size = uint16_t(command_list_entry_size(CMD_LIST_UNPACK));
    // Zeroed first, so a type without an unpacker, such as 0 or 5, keeps an empty command. A type
    // added to the table must be below COMMAND_LIST_MIN.
    unpack.data.assign(COMMAND_LIST_MIN * unpack.entry_size, 0);
    for (const Unpacker& u : unpackers) {
        uint8_t* e = unpack.entry(u.type);
        cfg_set_text(e, CONFIG_PATH_SIZE, u.command);
        e[CONFIG_PATH_SIZE] = u.style;
    }
    // The whole list is counted, gaps included. Counting just the six unpackers would cut off
    // types 6 and 7 when the file is written.
    unpack.count = COMMAND_LIST_MIN;
    cfg->set_list_count(CMD_LIST_UNPACK, COMMAND_LIST_MIN);
}

namespace {
const char freq_help_text[] =
    "File requests\r\n"
    "\r\n"
    "Ask for a file by its name; \"*\" and \"?\" may stand for parts of it. FILES.LST, where this\r\n"
    "system has one, lists what it offers. A protected file needs its password after the name:\r\n"
    "\r\n"
    "    SECRET.ZIP !password\r\n"
    "\r\n"
    "To get a file only when it is newer than the copy you have, add its time:\r\n"
    "\r\n"
    "    FILES.LST +98:12:31:00:00:00\r\n"
    "\r\n"
    "Names with a directory part are not answered.\r\n";

// A table longer than its count field can state is written only as far as the field counts, or the
// reader would take the rest for the tables that follow.
size_t table_count(size_t size, size_t most, const char* what) {
    if (size <= most) return size;
    // For example, 16 drive-map profiles with a limit of 15 log 1 as not written and return 15.
    // The table in memory is not shortened.
    log_write(LOG_ERROR, "general.tav holds at most %zu %s; %zu are not written.", most, what, size - most);
    return most;
}
} // namespace

// Builds the complete file in memory: the scrambled record, the accounts with their rule lists and
// lines, then addresses, zone map, domains, drive maps and command lists. The parser finds each
// table by the counts before it, so this order is the file format. The version, stamp and counts
// are also stored in cfg, which must happen before the record is copied.
void general_image_build(GeneralConfig* cfg, uint32_t stamp, std::vector<uint8_t>* image) {
    cfg->set_version(CONFIG_VERSION);
    cfg->set_beta(CONFIG_BETA);
    cfg->set_save_stamp(stamp);
    size_t accounts = table_count(cfg->accounts.size(), 255, "mail accounts");
    cfg->set_account_count(uint32_t(accounts));
    // Recognises the zero address left by general_config_defaults. This reads the count from the
    // record, so it has to come before set_aka_count below.
    bool placeholder = cfg->aka_count() == 0 && cfg->akas.size() == 1 && cfg->akas[0].zone == 0 &&
                       cfg->akas[0].net == 0 && cfg->akas[0].node == 0 && cfg->akas[0].point == 0;
    size_t akas = placeholder ? 0 : table_count(cfg->akas.size(), 255, "own addresses");
    size_t zones = table_count(cfg->zone_map.size(), 255, "zone-map entries");
    size_t domains = table_count(cfg->domains.size(), 255, "domains");
    size_t drive_maps = table_count(cfg->drive_maps.size(), 15, "drive-map profiles");
    cfg->set_aka_count(uint32_t(akas));
    cfg->set_zone_map_count(uint32_t(zones));
    cfg->set_domain_count(uint32_t(domains));
    cfg->set_drive_map_count(uint32_t(drive_maps));

    ConfigWriter w;
    StreamCipher cipher;
    // The same cipher runs on from the record through the accounts without a restart, so the order
    // of the encrypt calls is part of the format.
    bool scramble = cipher_init(&cipher, CIPHER_SCRAMBLER, config_scrambler_key());
    // Scrambling works in place, so it is done on a copy and cfg stays readable.
    uint8_t record[GENERAL_CONFIG_SIZE];
    memcpy(record, cfg->bytes, sizeof record);
    if (scramble) cipher_encrypt(&cipher, record, sizeof record);
    w.put(record, sizeof record);
    for (size_t i = 0; i < accounts; i++) {
        MailAccount& a = cfg->accounts[i];
        size_t lists = rule_list_count(a.rules);
        // Must precede the copy of the account's bytes, because the reader takes the number of
        // rule lists from them.
        a.set_rule_list_count(uint32_t(lists));
        uint8_t copy[MAIL_ACCOUNT_FILE_SIZE];
        memcpy(copy, a.bytes, sizeof copy);
        // The first MAIL_ACCOUNT_PLAIN bytes of an account stay unscrambled.
        if (scramble) cipher_encrypt(&cipher, copy + MAIL_ACCOUNT_PLAIN, sizeof copy - MAIL_ACCOUNT_PLAIN);
        w.put(copy, sizeof copy);
        write_rule_lists(w, a.rules, lists);
        // The second line depends on the first: an account flagged for line2 alone gets neither.
        if (a.has_line1()) {
            w.line(a.line1);
            if (a.has_line2()) w.line(a.line2);
        }
    }
    if (scramble) cipher_free(&cipher);
    uint8_t address[FTN_ADDRESS_BYTES];
    for (size_t i = 0; i < akas; i++) {
        address_store(address, &cfg->akas[i]);
        w.put(address, sizeof address);
    }
    for (size_t i = 0; i < zones; i++)
        w.put(cfg->zone_map[i].bytes, sizeof cfg->zone_map[i].bytes);
    for (size_t i = 0; i < domains; i++)
        w.put(cfg->domains[i].bytes, sizeof cfg->domains[i].bytes);
    for (size_t i = 0; i < drive_maps; i++)
        w.put(cfg->drive_maps[i].bytes, sizeof cfg->drive_maps[i].bytes);
    for (int list = 0; list < CMD_LISTS; list++) {
        const CommandList& l = cfg->lists[list];
        size_t size = command_list_entry_size(list);
        // Sized by the count in the record and zero-filled, so the file has the length the count
        // promises. A list with less data is filled up with zeros, one with more is cut, and one
        // whose entry size does not match is written as zeros.
        std::vector<uint8_t> entries(size_t(cfg->list_count(list)) * size, 0);
        size_t have = std::min(entries.size(), l.data.size());
        if (l.entry_size == size && have) memcpy(entries.data(), l.data.data(), have);
        w.put(entries.data(), entries.size());
    }
    image->swap(w.data);
}

// Saves nodes.tav and general.tav under one common stamp, which the loader compares. The node
// count goes into the record before the image is built. Returns 0 as soon as a step fails; when
// nodes.tav cannot be written, general.tav is not touched.
int save_general_config() {
    uint32_t stamp = config_save_stamp_now();
    // Nodes first: a pair left half-written shows as a stamp mismatch, with the old data kept.
    g_config.set_node_count(uint32_t(g_nodes.nodes.size()));
    if (!rewrite_nodes_file(stamp)) return 0;
    std::vector<uint8_t> image;
    general_image_build(&g_config, stamp, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "general.tav") &&
           config_home_path(temp, sizeof temp, "general.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), true);
}

int save_empty_events() {
    char path[600], temp[600];
    if (!config_home_path(path, sizeof path, "events.tav") ||
        !config_home_path(temp, sizeof temp, "events.tmp"))
        return 0;
    if (file_name_taken(path)) return 1; // also as "EVENTS.TAV", which the replace would overwrite
    return config_replace_file(path, temp, nullptr, 0, true);
}

namespace {

// A subdirectory and the setter that stores its full path. The setter returns 0 when the path does
// not fit its field.
struct HomeDir {
    const char* sub;
    int (GeneralConfig::*set)(const char*);
};

// What a run of the maker made, so that a run that fails leaves nothing of its own behind.
struct Made {
    std::vector<std::string> dirs, files;
    bool done = false;
    // Runs on each early return of make_default_home. Files go before directories and the newest
    // directory first, because rmdir removes only empty ones; a directory that holds something
    // else therefore stays.
    ~Made() {
        if (done) return;
        for (auto f = files.rbegin(); f != files.rend(); ++f)
            unlink(f->c_str());
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
            rmdir(d->c_str());
    }
};

bool make_dir(const std::string& path, Made* made) {
    if (mkdir(path.c_str(), 0755) == 0) {
        made->dirs.push_back(path);
        return true;
    }
    // An existing directory is accepted but not recorded, so undoing a failed run leaves it alone.
    // It also covers "in/" and "flags/", which the home's table lists twice.
    return errno == EEXIST;
}

} // namespace

// Creates the directories, help file and configuration files of a new home and fills g_config with
// its settings on the way. It can run on an existing directory. Returns 1 on success; on failure
// it prints the reason, returns 0 and lets Made remove what this run created. A null language_file
// skips the copy to tav.dat.
int make_default_home(const char* home, const char* language_file) {
    std::string base = home;
    // Trailing separators are dropped, but a lone "/" is kept.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    Made made;
    if (!make_dir(base, &made)) {
        fprintf(stderr, "Cannot create %s.\n", base.c_str());
        return 0;
    }
    // tavw runs with its home as the current directory: configured paths must not be relative.
    char resolved[PATH_MAX];
    // realpath needs the directory to exist, so it comes after make_dir.
    if (!realpath(base.c_str(), resolved)) {
        fprintf(stderr, "Cannot resolve %s.\n", base.c_str());
        return 0;
    }
    base = resolved;
    GeneralConfig* cfg = &g_config;
    general_config_defaults(cfg);
    const HomeDir dirs[] = {
        {"in/", &GeneralConfig::set_inbound_dir},      {"in/", &GeneralConfig::set_secure_inbound_dir},
        {"out/", &GeneralConfig::set_outbound_dir},    {"queue/", &GeneralConfig::set_queue_dir},
        {"tmp/", &GeneralConfig::set_temp_dir},        {"flags/", &GeneralConfig::set_flag_dir},
        {"work/", &GeneralConfig::set_work_dir},       {"netmail/", &GeneralConfig::set_netmail_dir},
        {"flags/", &GeneralConfig::set_semaphore_dir},
    };
    for (const HomeDir& d : dirs) {
        std::string path = path_join(base, d.sub);
        // The path is stored before the directory is made, so one that is too long is never
        // created.
        if (!(cfg->*d.set)(path.c_str())) {
            fprintf(stderr, "The home directory %s is too long for the configuration's paths.\n", home);
            return 0;
        }
        if (!make_dir(path, &made)) {
            fprintf(stderr, "Cannot create %s.\n", path.c_str());
            return 0;
        }
    }
    default_archiver_tables(cfg);
    std::string help = base + "/freqhelp.txt";
    if (!cfg->set_freq_help_file(help.c_str())) {
        fprintf(stderr, "The home directory %s is too long for the configuration's paths.\n", home);
        return 0;
    }
    struct stat help_stat;
    // A help file that is already there keeps its contents.
    if (stat(help.c_str(), &help_stat) != 0) {
        FILE* h = fopen(help.c_str(), "wb");
        // Recorded as soon as it is open, so a file that is only partly written is removed too.
        if (h) made.files.push_back(help);
        // The size is reduced by one to leave out the string's terminating zero.
        if (!h || fwrite(freq_help_text, 1, sizeof freq_help_text - 1, h) != sizeof freq_help_text - 1) {
            if (h) fclose(h);
            fprintf(stderr, "Cannot write %s.\n", help.c_str());
            return 0;
        }
        fclose(h);
    }
    std::string log = base + "/log/";
    if (!cfg->set_log_file((log + "tavw.log").c_str())) {
        fprintf(stderr, "The home directory %s is too long for the configuration's paths.\n", home);
        return 0;
    }
    if (!make_dir(log, &made)) {
        fprintf(stderr, "Cannot create %s.\n", log.c_str());
        return 0;
    }
    // The save functions find their files through config_home_path, so the home must be set before
    // they run.
    config_set_home(base.c_str());
    // Only names that do not exist yet are recorded, and this has to be done before the save
    // creates them. A file from an earlier home may be rewritten, but it is not deleted when the
    // run fails.
    for (const char* name : {"general.tav", "nodes.tav", "server.tav", "events.tav", "tav.dat"})
        if (access(path_join(base, name).c_str(), F_OK) != 0) made.files.push_back(path_join(base, name));
    // save_general_config writes whatever g_nodes holds, so it is emptied for a home without
    // nodes.
    free_node_table();
    if (!save_general_config() || !save_server_config(ServerConfig{}) || !save_empty_events()) {
        fprintf(stderr, "Cannot write the configuration files in %s.\n", base.c_str());
        return 0;
    }
    if (language_file) {
        std::vector<uint8_t> data;
        char path[600], temp[600];
        if (!config_load_file(language_file, &data) || !config_home_path(path, sizeof path, "tav.dat") ||
            !config_home_path(temp, sizeof temp, "tav.tmp") ||
            !config_replace_file(path, temp, data.data(), data.size(), false)) {
            fprintf(stderr, "Cannot copy %s.\n", language_file);
            return 0;
        }
    }
    // Set as the very last step; any return before it triggers the clean-up.
    made.done = true;
    return 1;
}

// Copies data files and links programs from program_dir into the home. What the home already has
// is kept, and a source that is missing is skipped without an error. Returns 0 only when a copy or
// link fails, and what was added before that stays.
int home_add_program_files(const char* home, const char* program_dir) {
    std::string base = home, from = program_dir;
    for (const char* name : {"tavcfg.dat", "tavfix.txt", "codepage.dat"}) {
        std::string source = path_join(from, name), target = path_join(base, name);
        std::vector<uint8_t> data;
        if (file_name_taken(target.c_str()) || config_load_file(source.c_str(), &data) != 1) continue;
        if (!config_replace_file(target.c_str(), (target + ".tmp").c_str(), data.data(), data.size(), false)) {
            fprintf(stderr, "Cannot copy %s.\n", source.c_str());
            return 0;
        }
    }
    for (const char* name : {"tavw", "tavcfg"}) {
        std::string source = path_join(from, name), target = path_join(base, name);
        char real[PATH_MAX];
        struct stat st;
        // lstat looks at the link itself, so a link whose target has gone still counts as present;
        // symlink would fail on that name.
        if (lstat(target.c_str(), &st) == 0 || !realpath(source.c_str(), real)) continue;
        // The link points to the resolved absolute path, so it still works when program_dir was
        // given as a relative one.
        if (symlink(real, target.c_str()) != 0) {
            fprintf(stderr, "Cannot link %s to %s: %s.\n", target.c_str(), real, strerror(errno));
            return 0;
        }
    }
    return 1;
}
