/*
 * Checks that a configuration written by general_image_build has its settings at fixed bytes,
 * reads back unchanged through parse_general_config, and is refused with code 255 when it or its
 * home is damaged. The image tests work purely in memory on local static records. The load tests
 * build a home on disk, damage or adjust its files, point the loader at it with config_set_home
 * and call load_configuration_checked, which fills the global g_config. The home, g_config and the
 * environment variables belong to the whole process, so a test sets what it depends on before it
 * loads. The last tests cover directory checks, the undoing of a failed home and the size limits
 * on configuration files.
 */
#include "core/config/config_internal.h"
#include "core/config/config_test_util.h"
#include "core/config/events.h"
#include "core/crypto/cipher.h"
#include "core/ftn/address.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works on a copy of the first GENERAL_CONFIG_SIZE bytes, so the image can still be compared in
// its scrambled form afterwards. The image must be at least that long. The check on cipher_init is
// an EXPECT because gtest's ASSERT macros only work in functions that return void.
std::vector<uint8_t> descramble_record(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> r(image.begin(), image.begin() + GENERAL_CONFIG_SIZE);
    StreamCipher c;
    EXPECT_EQ(cipher_init(&c, CIPHER_SCRAMBLER, config_scrambler_key()), 1);
    cipher_decrypt(&c, r.data(), r.size());
    cipher_free(&c);
    return r;
}

// Pins the file layout byte by byte: any offset that is not listed in a put call has to be zero. A
// new default in general_config_defaults therefore fails here until its bytes are added.
TEST(GeneralImage, DefaultRecordGolden) {
    static GeneralConfig cfg;
    general_config_defaults(&cfg);
    // The defaults take the creation time from the clock, so a fixed value replaces it to make the
    // image the same on each run.
    cfg.set_created_time(0x11223344);
    std::vector<uint8_t> image;
    general_image_build(&cfg, 0xCAFEF00D, &image);
    // The defaults hold one all-zero address in akas while the count is 0, and the padded command
    // lists have slots but a count of 0. Neither may add a byte to the image.
    ASSERT_EQ(image.size(), 3237u); // no tables: the record alone
    std::vector<uint8_t> expect(3237, 0);
    auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            expect[at++] = b;
    };
    put(0, {0x1A, 0x02, 0x00});                                            // version 2.26, beta 0
    // The stamp passed to general_image_build, 0xCAFEF00D, with its low byte first.
    put(269, {0x0D, 0xF0, 0xFE, 0xCA});                                    // save stamp
    put(844, {23, 0});                                                     // 0x34C
    put(851, {5});                                                         // 0x353
    // The default resend limit of 2, moved up to bit 2, gives the byte 8.
    put(853, {2 << 2});                                                    // 0x355 bits 2-4
    // The editing level of 3 in the top two bits: 3 << 6 is 0xC0.
    put(1367, {0xC0});                                                     // 0x557 bits 6-7
    put(1400, {3, 0, 7, 7, 7, 14, 9, 3, 15, 1, 31, 23, 27, 121, 176, 95}); // 0x578 colours
    // 57600 is 0xE100, so the low byte is 0x00 and the next one 0xE1.
    put(1428, {0x00, 0xE1, 0x00, 0x00});                                   // 0x594 = 57600
    put(1552, {2});                                                        // 0x610 yield level
    // The default mask 0xA00000FF, low byte first. Byte 1559 is the third of these four, bits 16
    // to 23 of the mask, and is zero here.
    put(1557, {0xFF, 0x00, 0x00, 0xA0});                                   // 0x615 log mask
    put(1561, {0x44, 0x33, 0x22, 0x11});                                   // 0x619 creation time
    std::vector<uint8_t> plain = descramble_record(image);
    for (size_t i = 0; i < expect.size(); i++)
        ASSERT_EQ(plain[i], expect[i]) << "offset " << i;
    EXPECT_NE(std::vector<uint8_t>(image.begin(), image.begin() + 3237), plain)
        << "the file holds it scrambled";
    EXPECT_EQ(cfg.version(), 0x021A) << "the record in memory stays plain";
}

// The transfer settings of the FTP and directory-link transports, each at its byte and bit, and
// clear of the log switches that share byte 1559 with them through the log mask.
TEST(GeneralImage, TransferSettingsAtTheirBytes) {
    // One setter with the byte it must change. The setters are captureless lambdas, which convert
    // to plain function pointers.
    struct Case {
        const char* name;
        void (*set)(GeneralConfig*);
        size_t offset;
        uint8_t byte;
    };
    const Case cases[] = {
        {.name = "stale hours", .set = [](GeneralConfig* c) { c->set_stale_flag_hours(7); }, .offset = 846, .byte = 7},
        {.name = "wait minutes", .set = [](GeneralConfig* c) { c->set_flag_wait_minutes(9); }, .offset = 851, .byte = 9},
        {.name = "passive FTP", .set = [](GeneralConfig* c) { c->set_ftp_passive(1); }, .offset = 1559, .byte = 0x01},
        {.name = "resume", .set = [](GeneralConfig* c) { c->set_resume_fetches(1); }, .offset = 1559, .byte = 0x02},
        {.name = "keep sources", .set = [](GeneralConfig* c) { c->set_keep_fetched_sources(1); }, .offset = 1559,
         .byte = 0x04},
        {.name = "fetch limit", .set = [](GeneralConfig* c) { c->set_fetch_size_limit_kb(0x1234); }, .offset = 183,
         .byte = 0x34},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        static GeneralConfig cfg;
        // The record is static and keeps the bytes of the previous row, so it is cleared before
        // each setter runs. Otherwise the count of non-zero bytes below would add up over the
        // rows.
        memset(cfg.bytes, 0, sizeof cfg.bytes);
        t.set(&cfg);
        EXPECT_EQ(cfg.bytes[t.offset], t.byte);
        size_t set = 0;
        for (uint8_t b : cfg.bytes)
            set += b != 0;
        // Each value fits in one byte except the fetch limit: 0x1234 leaves 0x34 at offset 183 and
        // 0x12 in a second byte, so two bytes are non-zero.
        EXPECT_EQ(set, t.offset == 183 ? 2u : 1u) << "no other byte touched";
    }
    static GeneralConfig cfg;
    memset(cfg.bytes, 0, sizeof cfg.bytes);
    cfg.set_ftp_passive(1);
    cfg.set_resume_fetches(1);
    cfg.set_keep_fetched_sources(1);
    // Bits 22 to 25, 27 to 29 and 31 of the mask. The three transfer settings are bits 0 to 2 of
    // byte 1559, which are bits 16 to 18 of the mask word, so they must not show up among these.
    const uint32_t log_switches = 0xFu << 22 | 0x7u << 27 | 1u << 31;
    EXPECT_EQ(cfg.log_mask() & log_switches, 0u);
    EXPECT_EQ(cfg.log_mask(), 0x7u << 16);
}

// Builds an account that uses the variable-length parts of the format: one rule list with two
// rules and, when lines is true, two extra text lines. The has_line flags must agree with the
// strings, because the writer goes by the flags and puts line2 only when line1 is flagged as well.
MailAccount account(const char* name, const char* from, bool lines) {
    MailAccount a{};
    a.set_name(name);
    a.set_from_user(from);
    a.set_transport_flags(0x13);
    a.set_has_line1(lines);
    a.set_has_line2(lines);
    a.set_policy(0x05);
    if (lines) {
        a.line1 = "X-Header-Name";
        a.line2 = "second line";
    }
    RuleList l;
    l.set_kind(2);
    // A value other than zero, so that the round trip can tell whether this byte was really
    // stored.
    l.set_list_options(0x01);
    l.line = "kind two text";
    l.rules.push_back(make_match_rule(0x03, "X-Mailer", "*bot*"));
    l.rules.push_back(make_match_rule(0x02, "subject pattern"));
    a.rules.push_back(l);
    return a;
}

// Fills the tables of a configuration, writes it and compares what the parser returns. Since the
// tables follow one another in the image without gaps, an error in the length of one would also
// spoil those behind it.
TEST(GeneralImage, WriteThenReadGivesEveryFieldBack) {
    static GeneralConfig cfg, back;
    general_config_defaults(&cfg);
    cfg.set_sysop_name("Sysop Name");
    cfg.set_system_name("Test System");
    cfg.set_flag_dir("/tmp/flags/");
    cfg.set_mailer_kind(9);
    cfg.set_group_mask(0x80000001);
    // One account with the text lines and one without, in this order, so the second is found only
    // if the parser reads exactly the lines that the first account's flags announce.
    cfg.accounts.push_back(account("first", "user@a", true));
    cfg.accounts.push_back(account("second", "user@b", false));
    cfg.akas = {FtnAddress{0, 2, 5020, 1, 0}, FtnAddress{0, 2, 5020, 1, 7}};
    ZoneAkaEntry z{{2, 0, 1}};
    cfg.zone_map = {z};
    DomainEntry d{};
    d.bytes[0] = 2;
    memcpy(d.bytes + 2, "fidonet", 7);
    cfg.domains = {d};
    DriveMapProfile p{};
    p.bytes[0] = 1;
    p.bytes[1] = 'D';
    p.bytes[2] = 'F';
    memcpy(p.bytes + 51, "home", 4);
    cfg.drive_maps = {p};
    // Kinds 1 to 4 fill the lists B, C, PACK and D. Their tables hold more entries than they
    // count, for instance four against two for D, and only the counted ones go into the image.
    for (int kind = 1; kind <= 4; kind++)
        default_archiver_list(&cfg, kind);
    // Two counted entries in a list that the defaults padded to 11 slots. The file gets two, and
    // the parser has to pad the list to 11 again.
    cfg.set_list_count(CMD_LIST_UNPACK, 2);
    cfg.lists[CMD_LIST_UNPACK].entry(1)[0] = 'u';
    std::vector<uint8_t> image;
    general_image_build(&cfg, 77, &image);
    ASSERT_EQ(parse_general_config(image.data(), image.size(), &back), 0);
    // The whole record can be compared because general_image_build stores the version, the stamp
    // and the table counts in cfg itself before it copies the record.
    EXPECT_EQ(memcmp(cfg.bytes, back.bytes, GENERAL_CONFIG_SIZE), 0);
    ASSERT_EQ(back.accounts.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(memcmp(back.accounts[i].bytes, cfg.accounts[i].bytes, MAIL_ACCOUNT_FILE_SIZE), 0);
        EXPECT_EQ(back.accounts[i].line1, cfg.accounts[i].line1);
        EXPECT_EQ(back.accounts[i].line2, cfg.accounts[i].line2);
        ASSERT_EQ(back.accounts[i].rules.size(), 1u);
        EXPECT_EQ(back.accounts[i].rules[0].line, "kind two text");
        EXPECT_EQ(back.accounts[i].rules[0].list_options(), 0x01) << "second head byte kept";
        ASSERT_EQ(back.accounts[i].rules[0].rules.size(), 2u);
        EXPECT_STREQ(back.accounts[i].rules[0].rules[0].pattern(), "*bot*");
    }
    ASSERT_EQ(back.akas.size(), 2u);
    EXPECT_EQ(back.akas[1].point, 7);
    EXPECT_EQ(back.zone_map[0].aka_index(), 1);
    EXPECT_STREQ(back.domains[0].name(), "fidonet");
    EXPECT_STREQ(back.drive_maps[0].name(), "home");
    for (int list = 0; list < CMD_LISTS; list++) {
        EXPECT_EQ(back.list_count(list), cfg.list_count(list)) << list;
        // Only the counted entries are compared, since the slots beyond them are not in the file.
        size_t n = size_t(cfg.list_count(list)) * command_list_entry_size(list);
        if (n) {
            EXPECT_EQ(memcmp(back.lists[list].data.data(), cfg.lists[list].data.data(), n), 0) << list;
        }
    }
    EXPECT_EQ(back.list_count(CMD_LIST_D), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.lists[CMD_LIST_D].entry(0))), "zip -j");
    EXPECT_EQ(back.lists[CMD_LIST_G].slots(), 11u) << "padded lists always have 11 entries";
    EXPECT_EQ(back.lists[CMD_LIST_UNPACK].entry(1)[0], 'u');
    EXPECT_EQ(back.lists[CMD_LIST_UNPACK].slots(), 11u);
}

TEST(GeneralImage, TablesLongerThanTheirCountsAreCut) {
    // The count fields are one byte (drive maps: four bits). What they cannot state is not written,
    // so the tables after it are read from their own place.
    struct Case {
        const char* what;
        void (*fill)(GeneralConfig*);
        // Takes the number of entries that the parser read back for the table under test.
        size_t (*loaded)(const GeneralConfig&);
        size_t expect;
    };
    const Case cases[] = {
        {"16 drive-map profiles", [](GeneralConfig* c) { c->drive_maps.assign(16, DriveMapProfile{}); },
         [](const GeneralConfig& c) { return c.drive_maps.size(); }, 15},
        {"256 domains", [](GeneralConfig* c) { c->domains.assign(256, DomainEntry{}); },
         [](const GeneralConfig& c) { return c.domains.size(); }, 255},
        {"256 own addresses",
         [](GeneralConfig* c) {
             c->akas.assign(256, FtnAddress{0, 2, 5020, 1, 0});
         },
         [](const GeneralConfig& c) { return c.akas.size(); }, 255},
        {"256 rule lists of an account",
         [](GeneralConfig* c) { c->accounts.assign(1, MailAccount{}), c->accounts[0].rules.resize(256); },
         [](const GeneralConfig& c) { return c.accounts[0].rules.size(); }, 255},
    };
    for (const Case& c : cases) {
        static GeneralConfig cfg, back;
        // cfg is reused for each row, so the defaults are restored before one table is overfilled.
        general_config_defaults(&cfg);
        // Gives list D known contents. The command lists come last in the image, so D serves as a
        // marker behind the table that is too long.
        default_archiver_list(&cfg, 4);
        c.fill(&cfg);
        std::vector<uint8_t> image;
        general_image_build(&cfg, 3, &image);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_general_config(image.data(), image.size(), &back), 0) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.loaded(back), c.expect) << c.what;
        // If surplus entries had been written, the parser would take their bytes for the tables
        // that follow, and this command would not be found in its place.
        EXPECT_STREQ(reinterpret_cast<const char*>(back.lists[CMD_LIST_D].entry(0)), "zip -j") << c.what;
    }
}

// Writer and parser both get their key from config_scrambler_key, which has to follow the
// environment variable at each call. A key remembered from the first call would let the first
// parse below succeed.
TEST(GeneralImage, KeySettingIsShared) {
    load_messages();
    static GeneralConfig cfg, back;
    general_config_defaults(&cfg);
    std::vector<uint8_t> image;
    general_image_build(&cfg, 1, &image);
    setenv(CONFIG_KEY_VARIABLE, "another key of ours", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_general_config(image.data(), image.size(), &back), 255) << "written under another key";
    testing::internal::GetCapturedStderr();
    // Built again after the variable changed, so the image and the parser use the same key once
    // more.
    general_image_build(&cfg, 1, &image);
    EXPECT_EQ(parse_general_config(image.data(), image.size(), &back), 0);
    // The variable is process-wide; left set, it would change the key for the tests that run after
    // this one.
    unsetenv(CONFIG_KEY_VARIABLE);
}

// --- Load failures of a home ---

struct FailureCase {
    const char* what;
    // Gets the path of an intact home and breaks one thing in it before the load.
    void (*damage)(const std::string& home);
    const char* expect_text; // on standard error
    bool expect_path;        // the damaged directory's path is named
};

// Changes settings in an existing general.tav by parsing it, applying patch and writing it back.
// The ASSERT ends only this helper, not the test that called it.
void patch_general(const std::string& home, void (*patch)(GeneralConfig*)) {
    std::vector<uint8_t> data = read_bytes(home + "/general.tav");
    static GeneralConfig cfg;
    ASSERT_EQ(parse_general_config(data.data(), data.size(), &cfg), 0);
    patch(&cfg);
    std::vector<uint8_t> image;
    // The old stamp is kept because nodes.tav carries the same one; a new stamp would make the
    // load fail with a stamp mismatch.
    general_image_build(&cfg, cfg.save_stamp(), &image);
    write_bytes(home + "/general.tav", image);
}

// Writes a version and beta straight into the file. This cannot go through patch_general, because
// general_image_build sets both to the current values. Only the leading record is unscrambled and
// scrambled again; the bytes behind it stay as they are.
void write_version(const std::string& home, uint16_t version, uint8_t beta) {
    std::vector<uint8_t> data = read_bytes(home + "/general.tav");
    StreamCipher c;
    cipher_init(&c, CIPHER_SCRAMBLER, config_scrambler_key());
    cipher_decrypt(&c, data.data(), GENERAL_CONFIG_SIZE);
    cipher_free(&c);
    cfg_put16(data.data(), version);
    data[2] = beta;
    // The cipher is set up anew because encryption has to start from the same state as the
    // decryption above, not from where that one stopped.
    cipher_init(&c, CIPHER_SCRAMBLER, config_scrambler_key());
    cipher_encrypt(&c, data.data(), GENERAL_CONFIG_SIZE);
    cipher_free(&c);
    write_bytes(home + "/general.tav", data);
}

// Each row damages one thing in a home that would otherwise load, and checks both the return code
// and the message on standard error, so that a failure for some other reason does not pass.
TEST(LoadConfiguration, FailuresEndWithCode255) {
    load_messages();
    const FailureCase cases[] = {
        {"missing general.tav", [](const std::string& h) { unlink((h + "/general.tav").c_str()); },
         "Cannot open general.tav", false},
        {"short general.tav",
         [](const std::string& h) {
             std::vector<uint8_t> d = read_bytes(h + "/general.tav");
             // Shorter than the 3237 bytes of the record alone.
             d.resize(3000);
             write_bytes(h + "/general.tav", d);
         },
         "Cannot open general.tav", false},
        {"version 2.25", [](const std::string& h) { write_version(h, 0x0219, 0); }, "version 2.25, beta 0",
         false},
        {"beta 1", [](const std::string& h) { write_version(h, 0x021A, 1); }, "version 2.26, beta 1", false},
        {"missing queue directory", [](const std::string& h) { rmdir((h + "/queue").c_str()); },
         "Check the queue directory", true},
        {"missing inbound", [](const std::string& h) { rmdir((h + "/in").c_str()); },
         "Check the inbound directory", true},
        {"missing nodes.tav", [](const std::string& h) { unlink((h + "/nodes.tav").c_str()); },
         "Cannot read nodes.tav", false},
        {"stamp mismatch",
         [](const std::string& h) {
             std::vector<uint8_t> d = read_bytes(h + "/nodes.tav");
             // Flips one bit within the stamp of nodes.tav, so it differs from the one in
             // general.tav while the length of the file stays right.
             d[5] ^= 1;
             write_bytes(h + "/nodes.tav", d);
         },
         "different save stamps", false},
    };
    for (const FailureCase& c : cases) {
        // A new home for each row, so the damage of one row is not met by the next.
        TestHome test_home;
        std::string home = test_home.path;
        c.damage(home);
        config_set_home(home.c_str());
        testing::internal::CaptureStderr();
        int code = load_configuration_checked(nullptr, (home + "/tavw").c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 255) << c.what;
        EXPECT_NE(err.find(c.expect_text), std::string::npos) << c.what << ": " << err;
        if (c.expect_path) {
            EXPECT_NE(err.find("Directory not found: " + home), std::string::npos) << err;
        }
    }
}

// The first argument of the loader names a drive-map profile. The home itself is intact, so the
// unknown name is what makes the load fail.
TEST(LoadConfiguration, UnknownDriveMapProfile) {
    TestHome test_home;
    std::string home = test_home.path;
    config_set_home(home.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_configuration_checked("nosuch", nullptr), 255);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No drive-map profile is named nosuch."), std::string::npos) << err;
}

// Runs the real tavmkhome program and loads its result, which ties make_default_home and the
// loader together: directories, file modes, archiver tables, the help file and queue.no.
TEST(LoadConfiguration, DefaultHomeFromOneCommandLoads) {
    TempDir temp;
    std::string home = temp.path;
    // Leak detection is turned off for the child because a leak report would change its exit code,
    // which must be 0 below.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(CORVANE_BINARY_DIR) + "/bin/tavmkhome " +
                      home + "/h > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string h = home + "/h";
    struct stat st;
    ASSERT_EQ(stat((h + "/tav.dat").c_str(), &st), 0) << "tav.dat copied from beside the program";
    for (const char* secret : {"/general.tav", "/nodes.tav"}) {
        ASSERT_EQ(stat((h + secret).c_str(), &st), 0);
        // The mask leaves the nine permission bits: read and write for the owner and nothing for
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
    }
    config_set_home(h.c_str());
    unsetenv("TEMP");
    unsetenv("TMP");
    EXPECT_EQ(load_configuration_checked(nullptr, (h + "/tavw").c_str()), 0);
    EXPECT_EQ(g_config.yield_level(), 2u);
    EXPECT_EQ(g_config.node_count(), 0u);
    FtnAddress none{};
    // akas can still hold a zero address while the count is 0. The lookup must not match it, or an
    // empty address would pass as one of the system's own.
    ASSERT_EQ(g_config.aka_count(), 0u);
    EXPECT_EQ(is_own_aka(&none), 0) << "the zeroed stand-in for no AKA is no own address";
    EXPECT_EQ(std::string(g_config.queue_dir()), h + "/queue/");
    EXPECT_EQ(g_config.lists[CMD_LIST_E].slots(), 11u);
    // Working archivers: packers that read a list file, unpackers by archiver type; the request help.
    ASSERT_EQ(g_config.list_count(CMD_LIST_PACK), 2u);
    ArchiverEntry packer{g_config.lists[CMD_LIST_PACK].entry(0)};
    EXPECT_EQ(std::string(packer.command()), "7z a -tzip -bd -y");
    EXPECT_EQ(packer.list_mark(), '@');
    // The unpack list is indexed by archiver type, so entry 1 is the command for type 1. Its style
    // byte follows the 80 bytes of command text.
    const uint8_t* zip = g_config.lists[CMD_LIST_UNPACK].entry(1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zip)), "unzip -o -qq");
    EXPECT_EQ(zip[80], 9);
    EXPECT_EQ(std::string(g_config.freq_help_file()), h + "/freqhelp.txt");
    EXPECT_EQ(stat((h + "/freqhelp.txt").c_str(), &st), 0);
    // queue.no goes with the queue directory and comes back at the next load.
    g_config.set_queue_number(0x1234567);
    g_config.set_run_state(9);
    g_config.set_saved_run_bits(5);
    save_queue_number();
    EXPECT_EQ(read_bytes(h + "/queue/queue.no").size(), 6u);
    // Drops the loaded configuration so the checks below do not simply see the values set above.
    free_general_config();
    EXPECT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    EXPECT_EQ(g_config.queue_number(), 0x1234567u);
    EXPECT_EQ(g_config.run_state(), 9u);
    EXPECT_EQ(g_config.saved_run_bits(), 5u);
    free_general_config();
}

// Loads with no home set yet, as tavw starts: the home is the program's directory when it holds
// general.tav.
[[noreturn]] void load_beside_program(const std::string& home) {
    int code = load_configuration_checked(nullptr, (home + "/tavw").c_str());
    // Both conditions count: the load must succeed, and the home it settled on must be the
    // program's directory. The result is worked out before the directory is removed.
    bool beside = code == 0 && std::string(config_home_dir()) == home;
    // The child made its own directory (it ran the test again) and ends without its destructors.
    std::error_code ignored;
    // home is the "h" directory inside the temporary one, so its parent is what has to go.
    std::filesystem::remove_all(std::filesystem::path(home).parent_path(), ignored);
    _exit(beside ? 0 : 1);
}

// With the "threadsafe" style gtest starts the test program again for the child, which runs this
// test from its beginning up to EXPECT_EXIT. The child thus has its own temporary directory and
// its own home, and no config_set_home from an earlier test.
TEST(LoadConfigurationDeathTest, HomeBesideTheProgramWithGeneralTavInAnyCase) {
    // A fresh process, where no home is known yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir temp;
    std::string root = temp.path;
    std::string h = root + "/h";
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(CORVANE_BINARY_DIR) + "/bin/tavmkhome " +
                      h + " > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Only the upper-case name is left, so the program's directory counts as a home only if the
    // search ignores case.
    ASSERT_EQ(rename((h + "/general.tav").c_str(), (h + "/GENERAL.TAV").c_str()), 0);
    unsetenv("TEMP");
    unsetenv("TMP");
    // Exit code 0 stands for success here, as load_beside_program turns its result into the code.
    EXPECT_EXIT(load_beside_program(h), testing::ExitedWithCode(0), "");
}

TEST(LoadConfiguration, TemporaryDirectoryFromEnvironment) {
    TestHome test_home;
    std::string home = test_home.path;
    std::string tmp = home + "/tmp";
    static GeneralConfig* cfg = &g_config;
    // The environment is consulted only when the configured directory is empty, so the one in the
    // test home is cleared first.
    patch_general(home, [](GeneralConfig* c) { c->set_temp_dir(""); });
    config_set_home(home.c_str());
    // The value is a list: "<home>/tmp;/other" has to give "<home>/tmp/".
    setenv("TEMP", (tmp + ";/other").c_str(), 1);
    EXPECT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    EXPECT_EQ(std::string(cfg->temp_dir()), tmp + "/") << "cut at ';' and given its separator";
    unsetenv("TEMP");
    unsetenv("TMP");
    // The first load left a directory in g_config, so it is freed before the case without
    // variables.
    free_general_config();
    EXPECT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    EXPECT_STREQ(cfg->temp_dir(), "") << "neither set: stays empty and is not checked";
    free_general_config();
}

// save_empty_events reports success without touching a file that is already there, whichever case
// its name has, and creates an empty one only when neither spelling exists.
TEST(DefaultHome, EventsKeptUnderAnyCase) {
    TempDir temp;
    std::string home = temp.path;
    config_set_home(home.c_str());
    for (const char* name : {"events.tav", "EVENTS.TAV"}) {
        write_bytes(home + "/" + name, {1, 2, 3});
        EXPECT_EQ(save_empty_events(), 1) << name;
        EXPECT_EQ(read_bytes(home + "/" + name), (std::vector<uint8_t>{1, 2, 3})) << name;
        // Removed so that the next round meets one spelling alone, and the step after the loop
        // meets none.
        unlink((home + "/" + name).c_str());
    }
    EXPECT_EQ(save_empty_events(), 1);
    EXPECT_EQ(read_bytes(home + "/events.tav").size(), 0u);
    struct stat st;
    EXPECT_EQ(stat((home + "/events.tav").c_str(), &st), 0) << "made when missing";
}

// The check applies to names that end in a separator; an empty name and a name without a separator
// pass with 0. The paths are writable arrays because a directory found under another case has its
// real spelling written back into the caller's buffer.
TEST(CheckDirectory, Cases) {
    TempDir temp;
    std::string home = temp.path;
    char ok[80], missing[80], file_only[80], empty[80] = "", no_slash[80];
    snprintf(ok, sizeof ok, "%s/", home.c_str());
    snprintf(missing, sizeof missing, "%s/nope/", home.c_str());
    snprintf(no_slash, sizeof no_slash, "%s/nope", home.c_str());
    write_bytes(home + "/plain", {1});
    snprintf(file_only, sizeof file_only, "%s/plain/", home.c_str());
    char other_case[80];
    mkdir((home + "/Inbound").c_str(), 0755);
    snprintf(other_case, sizeof other_case, "%s/INBOUND/", home.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_directory_checked(ok, "x"), 0);
    EXPECT_EQ(check_directory_checked(other_case, "x"), 0) << "found as the file layer finds it";
    EXPECT_EQ(std::string(other_case), home + "/Inbound/") << "and given its real spelling";
    EXPECT_EQ(check_directory_checked(empty, nullptr), 0);
    EXPECT_EQ(check_directory_checked(no_slash, "x"), 0) << "a name without a separator is not checked";
    EXPECT_EQ(check_directory_checked(missing, nullptr), 255);
    EXPECT_EQ(check_directory_checked(file_only, "x"), 255) << "a file is no directory";
    testing::internal::GetCapturedStderr();
}

} // namespace

namespace {

// A home whose paths do not fit the configuration's 79 characters: said so, and nothing of it left.
TEST(DefaultHome, TooLongHomeSaysSoAndLeavesNothing) {
    TempDir temp;
    // With 67 characters the directories still fit, the longest being "/netmail/" at 67 + 9 = 76,
    // and the failure comes at "/freqhelp.txt" with 67 + 13 = 80. Several directories then have to
    // be undone. With 100 characters even "/in/" does not fit, and only the home itself has been
    // made.
    for (size_t total : {size_t(67), size_t(100)}) {
        std::string home = temp.path + "/";
        home += std::string(total - home.size(), 'h');
        ASSERT_EQ(home.size(), total);
        testing::internal::CaptureStderr();
        EXPECT_EQ(make_default_home(home.c_str(), nullptr), 0) << total;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("too long"), std::string::npos) << total << ": " << said;
        struct stat st;
        EXPECT_NE(stat(home.c_str(), &st), 0) << total << ": the home it made is removed";
    }
}

} // namespace

namespace {

// A configured path reaches the terminal as text: its control characters become "?", as in log lines.
TEST(CheckDirectory, ControlCharactersOfAPathNeverReachTheTerminal) {
    // The final separator makes this a name that is checked, so the message with the path is
    // printed.
    char path[80] = "/nowhere/\x1b[2J\x07/";
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_directory_checked(path, nullptr), 255);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
    // Just the escape and bell characters are replaced; the printable "[2J" between them stays.
    EXPECT_NE(said.find("/nowhere/?[2J?/"), std::string::npos) << said;
}

// Configuration files are opened without blocking and read only when their format could hold them.
TEST(ConfigFiles, DevicesFifosAndHugeFilesAreRefusedAtOnce) {
    TempDir temp;
    // Three files that could stall a plain reader: a FIFO that nobody writes to, a link to a
    // device that never ends, and a file of 3 GiB that takes up hardly any disk space.
    std::string fifo = temp / "general.tav", sparse = temp / "nodes.tav", zero = temp / "events.tav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 3 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0);
    close(fd);
    write_bytes(temp / "small.tav", {1, 2, 3});
    struct {
        std::string path;
        // The limit is inclusive: small.tav has 3 bytes and loads with a limit of 3, but is
        // refused with 2.
        size_t most;
        // The result of the load: 1 for read, 0 for missing, -1 for refused.
        int want;
        size_t size;
    } rows[] = {
        {.path = fifo, .most = GENERAL_FILE_MAX, .want = -1, .size = 0},
        {.path = zero, .most = EVENTS_FILE_MAX, .want = -1, .size = 0},
        {.path = sparse, .most = NODES_FILE_MAX, .want = -1, .size = 0},
        {.path = temp / "small.tav", .most = 3, .want = 1, .size = 3},
        {.path = temp / "small.tav", .most = 2, .want = -1, .size = 0},
        {.path = temp / "missing.tav", .most = 10, .want = 0, .size = 0},
    };
    for (const auto& r : rows) {
        // Starts with one byte so that a size of 0 afterwards proves the loader emptied the
        // buffer, also when it refused the file or found none.
        std::vector<uint8_t> data{9};
        testing::internal::CaptureStderr();
        EXPECT_EQ(config_load_file_limited(r.path.c_str(), &data, r.most), r.want) << r.path;
        // The check alone treats a missing file as acceptable and returns 1, where the load
        // returns 0; the other results agree.
        EXPECT_EQ(config_check_file(r.path.c_str(), r.most), r.want == 0 ? 1 : r.want) << r.path;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(data.size(), r.size) << r.path;
        if (r.want < 0) {
            EXPECT_NE(said.find(r.path), std::string::npos) << said;
        }
    }
}

} // namespace
