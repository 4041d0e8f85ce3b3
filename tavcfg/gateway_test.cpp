// The gateway editor and its entry editor: defaults, the AKA and header rules, ids, the accept checks
// and the template, and a run of the editor on the memory console with tavcfg.dat's own screens.
#include "tavcfg/gateway.h"
#include "tavcfg/gwentry.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/test_console.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/file/file.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace {

// Every source in name order, as the build numbers the screens' own texts.
std::string lang_sources() {
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(std::string(CORVANE_SOURCE_DIR) + "/lang/tavcfg"))
        if (f.path().extension() == ".txt") files.push_back(f.path());
    // Directory iteration order is unspecified, so without the sort the texts could be numbered
    // differently from one machine to the next.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        // The added newline keeps a source whose last line has no line end from running into the
        // first line of the next one.
        all += s.str() + "\n";
    }
    return all;
}

// Value initialisation clears whatever is not set here, so two addresses made from the same
// numbers compare alike. Leaving out point gives the node itself, point 0.
FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    FtnAddress a{};
    a.zone = zone, a.net = net, a.node = node, a.point = point;
    return a;
}

// A bare entry for the renumbering tests: it skips gateway_entry_new, so no kind-specific defaults
// are set. The pointer is moved into GatewayConfig::entries, which then owns it.
std::unique_ptr<GatewayEntry> entry_on(unsigned aka, unsigned type = 0) {
    auto e = std::make_unique<GatewayEntry>();
    e->set_aka_index(aka);
    e->set_type(type);
    return e;
}

TEST(GatewayEditor, DefaultsWithoutAFile) {
    GatewayConfig cfg;
    // A leftover byte in the head, so that the test covers a configuration that was not blank: the
    // defaults must clear the head first, not just fill in their own fields.
    cfg.bytes[0] = 7;
    gateway_set_defaults(&cfg);
    gateway_header_defaults(&cfg.headers1, 0);
    gateway_header_defaults(&cfg.headers2, 1);
    EXPECT_EQ(cfg.aka_count(), 0u);
    EXPECT_STREQ(cfg.gateway_user(), "UUCP");
    // The width is stored less 45, which lets it fit a small byte value: 80 columns is stored as
    // 35, the 0x23 seen in the written head further down.
    EXPECT_EQ(cfg.line_width() + 45, 80u);
    EXPECT_EQ(cfg.replacement_char(), '_');
    EXPECT_EQ(cfg.gateway_flags(), 0x1Cu) << "bits 2, 3 and 4";
    EXPECT_EQ(cfg.gateway_flags2(), 0x09u) << "bits 0 and 3";
    ASSERT_EQ(cfg.headers1.size(), 9u);
    ASSERT_EQ(cfg.headers2.size(), 6u);
    // The default items have a fixed order of their own, not the sorted one: "From:" is third,
    // after "Message-Id:" and "To:". Tests that index into the lists depend on it.
    EXPECT_EQ(cfg.headers1[2].text, "From:");
    EXPECT_EQ(cfg.headers1[2].action(), 1u);
    EXPECT_EQ(cfg.headers1.back().text, "") << "the catch-all closes list A";
    EXPECT_EQ(cfg.headers1.back().action(), 2u);
    EXPECT_EQ(cfg.headers2[3].text, "Subject:");
    EXPECT_EQ(cfg.headers2[3].action(), 1u);
    EXPECT_EQ(cfg.headers2.back().action(), 0u);
    // A list that has items keeps them.
    std::vector<HeaderListEntry> one(1);
    one[0].text = "X-Own:";
    gateway_header_defaults(&one, 0);
    EXPECT_EQ(one.size(), 1u);
}

// Walks the choices the way repeated key presses would and reads the flag byte back after each
// store, so the step, the store and the decoding are checked against one another.
TEST(GatewayEditor, EnableChoiceNeverGivesOwnOnlyWithoutEnabled) {
    uint8_t s[GATEWAY_SETTINGS_SIZE] = {};
    // Counts by choice value, 0 to 3, so slot 2 exists and can be shown to stay empty.
    int seen[4] = {};
    int choice = gateway_enable_choice(s);
    // Six steps go twice round a cycle of three choices, which also proves that the last one leads
    // back to the first.
    for (int i = 0; i < 6; i++) {
        choice = gateway_enable_next(choice);
        gateway_enable_store(s, choice);
        // The count goes by the choice decoded from the stored byte, not by the variable, so a
        // store that lost or mixed up a bit would show up here.
        seen[gateway_enable_choice(s)]++;
        EXPECT_FALSE((s[GatewaySettings::gateway_flags_at] & 0x40) && !(s[GatewaySettings::gateway_flags_at] & 0x20)) << "own addresses only, gateway off";
    }
    EXPECT_EQ(seen[2], 0);
    // The product is above zero just when none of the three counts is zero; two visits to each
    // give 8.
    EXPECT_GT(seen[0] * seen[1] * seen[3], 0) << "0, 1 and 3 in turn";
    // A stored bit 6 alone shows as 2 and steps to off.
    s[GatewaySettings::gateway_flags_at] = 0x40;
    EXPECT_EQ(gateway_enable_choice(s), 2);
    EXPECT_EQ(gateway_enable_next(2), 0);
}

TEST(GatewayEditor, HeaderItemsSortWithTheCatchAllLast) {
    std::vector<HeaderListEntry> list(4);
    list[0].text = "";
    list[1].text = "to:";
    list[2].text = "From:";
    list[3].text = "Bcc:";
    // Plain string order would put the empty text first. The comparison sends it from index 0 to
    // the end, since a catch-all ahead of the named headers would match before they are looked at.
    std::stable_sort(list.begin(), list.end(), compare_header_items);
    EXPECT_EQ(list[0].text, "Bcc:");
    EXPECT_EQ(list[1].text, "From:");
    EXPECT_EQ(list[2].text, "to:");
    EXPECT_EQ(list[3].text, "");
}

// Neither call touches cfg.akas: they renumber the entries and the caller changes the list. The
// entries start on AKAs 0, 1, 1, become 1, 2, 2 after the insertion at 0, and end on 0, 1, 1 after
// AKA 1 is deleted.
TEST(GatewayEditor, AkaInsertAndDeleteRenumberTheEntries) {
    GatewayConfig cfg;
    cfg.akas = {addr(2, 5020, 1), addr(2, 5020, 2)};
    cfg.entries.push_back(entry_on(0));
    cfg.entries.push_back(entry_on(1));
    cfg.entries.push_back(entry_on(1));
    // A new AKA at the front: every entry moves up.
    gateway_aka_inserted(&cfg, 0);
    EXPECT_EQ(cfg.entries[0]->aka_index(), 1u);
    EXPECT_EQ(cfg.entries[1]->aka_index(), 2u);
    // The list catches up with the renumbering, giving nodes 9, 1, 2. Until this is done the
    // entries' indexes point one too far.
    cfg.akas.insert(cfg.akas.begin(), addr(2, 5020, 9));
    // Deleting AKA 1 moves its entry to AKA 0 and the later ones down.
    ASSERT_EQ(delete_gateway_aka(&cfg, 1), 1);
    // The address is erased after the call has returned 1. On 0 the list has to stay as it is,
    // because the entries still refer to it.
    cfg.akas.erase(cfg.akas.begin() + 1);
    EXPECT_EQ(cfg.entries[0]->aka_index(), 0u);
    EXPECT_EQ(cfg.entries[1]->aka_index(), 1u);
    EXPECT_EQ(cfg.entries[2]->aka_index(), 1u);
    // An AKA no entry uses (nor a later one) just goes.
    cfg.akas.push_back(addr(2, 5020, 3));
    EXPECT_EQ(delete_gateway_aka(&cfg, 2), 1);
    cfg.akas.pop_back();
}

// Puts made-up archiver lists into the global configuration and asks for the compression that
// follows a given one.
TEST(GatewayEditor, CompressionsWithoutTheirArchiverAreSkipped) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, uint8_t>> archivers; // name, list-file mark
        int from, next;
    };
    // The cases also pin down how an archiver is matched: "GZ" and "gz" both count, a list mark of
    // zero or a blank is accepted, and '@' rules the archiver out. With just "Z" present, stepping
    // from 0 passes over 1 and lands on 2.
    const Case cases[] = {
        {.name = "none configured: always none", .archivers = {}, .from = 0, .next = 0},
        {.name = "gz only: gzip, then none", .archivers = {{"GZ", 0}}, .from = 0, .next = 1},
        {.name = "gz only: after gzip none", .archivers = {{"gz", 0}}, .from = 1, .next = 0},
        {.name = "z only: compress", .archivers = {{"Z", ' '}}, .from = 0, .next = 2},
        {.name = "both: gzip then compress", .archivers = {{"gz", 0}, {"z", 0}}, .from = 1, .next = 2},
        {.name = "gz with a list-file mark does not count", .archivers = {{"gz", '@'}}, .from = 0, .next = 0},
    };
    // g_config is shared by the whole test program, so the list is put back after the loop.
    CommandList saved = g_config.lists[CMD_LIST_B];
    for (const Case& c : cases) {
        CommandList& l = g_config.lists[CMD_LIST_B];
        l.entry_size = ArchiverEntry::size;
        // Room for one zeroed entry more than is counted, so the buffer is not empty even in the
        // case without archivers. The count set below leaves the spare one out.
        l.data.assign(ArchiverEntry::size * (c.archivers.size() + 1), 0);
        l.count = uint16_t(c.archivers.size());
        for (size_t i = 0; i < c.archivers.size(); i++) {
            // ArchiverEntry works on the bytes inside the list, so these setters fill the list
            // itself and nothing has to be copied back.
            ArchiverEntry a{l.entry((unsigned)i)};
            a.set_name(c.archivers[i].first);
            a.set_list_mark(c.archivers[i].second);
        }
        EXPECT_EQ(news_compression_next(c.from), c.next) << c.name;
    }
    g_config.lists[CMD_LIST_B] = saved;
}

// Fixture for tests that drive the editor by keys. It points the program's home at the test's own
// directory, so gateway.tav is looked for and written there, and starts from a global
// configuration with one own address, 2:5020/1, and no mail accounts.
class GatewayScreens : public CfgConsoleTest {
  protected:
    // Held as a member because source() hands out a pointer into it, which has to stay valid as
    // long as the console uses the texts.
    std::string sources = lang_sources();
    const char* source() const override { return sources.c_str(); }
    void SetUp() override {
        CfgConsoleTest::SetUp();
        config_set_home(dir.path.c_str());
        // Earlier tests may have left values in the global head. The vectors beside it are not
        // part of these bytes and are reset separately.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.akas = {addr(2, 5020, 1)};
        g_config.accounts.clear();
    }
    void TearDown() override {
        g_config.akas.clear();
        CfgConsoleTest::TearDown();
    }
};

// With a single AKA there is no other one to take over its entries, so the deletion is refused as
// long as one of them uses it.
TEST_F(GatewayScreens, TheOnlyAkaInUseCannotBeDeleted) {
    capture_screens();
    GatewayConfig cfg;
    cfg.akas = {addr(2, 5020, 7)};
    cfg.entries.push_back(entry_on(0));
    // Keys are queued before the call, because the message waits for one and the call does not
    // return until it is dismissed.
    keys({KEY_ENTER});
    EXPECT_EQ(delete_gateway_aka(&cfg, 0), 0);
    EXPECT_EQ(shown("only AKA"), 1) << "message 330";
    EXPECT_EQ(cfg.entries[0]->aka_index(), 0u);
}

TEST_F(GatewayScreens, OwnAddressesAndUnfitReplacementsAreRefused) {
    capture_screens();
    EXPECT_EQ(gateway_aka_refusal(addr(2, 5020, 1)), 119);
    // The whole address is compared, point included: 2:5020/1.3 is not the system's own 2:5020/1
    // and may be a gateway AKA.
    EXPECT_EQ(gateway_aka_refusal(addr(2, 5020, 1, 3)), 0);
    struct Case {
        const char* typed;
        int refused;
    };
    // Besides blanks and the empty text, characters with a meaning in mail addresses, such as '@'
    // and '<', are refused: put in place of another character they would change how the address is
    // read.
    const Case cases[] = {{"_", 0}, {"-", 0}, {" ", 1}, {"", 1}, {"@", 1}, {"\t", 1}, {"<", 1}};
    for (const Case& c : cases) {
        keys({KEY_ENTER});
        // The contract is zero or not zero, so both sides are reduced to that and no particular
        // refusal value is relied on.
        EXPECT_EQ(check_replacement_char(c.typed) != 0, c.refused != 0) << "\"" << c.typed << "\"";
    }
}

TEST_F(GatewayScreens, WithoutAFileTheDefaultsShowAndAreSavedPrivately) {
    capture_screens();
    // The options screen, then Esc and "Yes" to the save question.
    keys({KEY_ESC, KEY_ENTER});
    edit_gateway();
    EXPECT_GE(shown("UUCP"), 1);
    EXPECT_GE(shown("80"), 1);
    // Becomes true once one of the captured screens holds the save question.
    bool catch_all = false;
    for (const std::string& s : shots()) catch_all = catch_all || s.find("Keep the changes?") != std::string::npos;
    EXPECT_TRUE(catch_all) << "the save question";
    std::string path = dir / "gateway.tav";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds NNTP passwords";
    GatewayConfig back;
    ASSERT_EQ(load_gateway_config_from(path.c_str(), &back), 1);
    EXPECT_STREQ(back.gateway_user(), "UUCP");
    EXPECT_EQ(back.line_width(), 35u);
    EXPECT_EQ(back.replacement_char(), '_');
    EXPECT_EQ(back.headers1.size(), 9u);
    EXPECT_EQ(back.headers2.size(), 6u);
    // Zero entries were saved, which other editors can tell from the -1 that stands for no save in
    // this run.
    EXPECT_EQ(gateway_saved_entry_count, 0);
    free_gateway_config(&back);
}

TEST_F(GatewayScreens, EntriesNeedAnAccountOrANewsServer) {
    capture_screens();
    // Down to "Gateway entries" (item 14), Enter, the two messages, Esc, then "No" to the question.
    keys({KEY_END, KEY_UP, KEY_ENTER, KEY_ENTER, KEY_ENTER, KEY_ESC, KEY_RIGHT, KEY_ENTER});
    edit_gateway();
    EXPECT_GE(shown("No mail account can be used here."), 1);
    EXPECT_GE(shown("or a news server first"), 1);
    EXPECT_FALSE(file_exists((dir / "gateway.tav").c_str())) << "left without writing";
}

// A server's source can be changed after fields were filled in. What was typed for NNTP has to
// survive the detour through UUCP, and what was typed for UUCP must not reach the file.
TEST_F(GatewayScreens, ANewsServerKeepsTheBlockOfItsFinalType) {
    capture_screens();
    // The arrow counts follow the rows of the form. Counting from the host, the source is 2 down,
    // the user 4 and the password 5, so three Ups lead from password to source. Under UUCP the
    // system name sits in the user's row, again 2 below the source. A row added to the form shifts
    // these counts.
    keys({
        // "News servers" (the last item), a new server: host, user and password of the NNTP block.
        KEY_END, KEY_ENTER, KEY_INSERT, KEY_ENTER, 'n', 'e', 'w', 's', KEY_ENTER,
        KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, 'u', '1', KEY_ENTER,
        KEY_DOWN, KEY_ENTER, 'p', 'w', KEY_ENTER,
        // Source stepped to UUCP, a system name there, then back to NNTP.
        KEY_UP, KEY_UP, KEY_UP, KEY_ENTER, KEY_ENTER,
        KEY_DOWN, KEY_DOWN, KEY_ENTER, 's', 'y', 's', KEY_ENTER,
        KEY_UP, KEY_UP, KEY_ENTER, KEY_ENTER,
        // Form, list and options closed; "Yes" to the save question.
        KEY_ESC, KEY_ESC, KEY_ESC, KEY_ENTER,
    });
    edit_gateway();
    GatewayConfig back;
    // Checked on the file read back, not on the editor's memory, since the unused block is dropped
    // in writing.
    ASSERT_EQ(load_gateway_config_from((dir / "gateway.tav").c_str(), &back), 1);
    ASSERT_EQ(back.servers.size(), 1u);
    const NewsServer& s = *back.servers[0];
    EXPECT_STREQ(s.host(), "news");
    EXPECT_EQ(s.source_type(), 0u);
    EXPECT_STREQ(s.nntp_user(), "u1");
    EXPECT_STREQ(s.nntp_password(), "pw");
    EXPECT_EQ(s.nntp_timeout(), 120u) << "the default time-out";
    EXPECT_STREQ(s.uucp_system(), "") << "the UUCP block is not written for an NNTP server";
    EXPECT_EQ(s.uucp_grade(), 0u);
    free_gateway_config(&back);
}

TEST(GatewayEntries, IdsAreTheLowestFreeAndCopiesTakeOne) {
    std::vector<GatewayEntry*> list;
    GatewayEntry* a = gateway_entry_new(0, list);
    list.push_back(a);
    // The entry is already in the list when its id is sought, and is passed along so that its own
    // current id does not count as taken.
    a->set_entry_id(gateway_free_entry_id(list, a));
    GatewayEntry* b = gateway_entry_new(3, list);
    list.push_back(b);
    b->set_entry_id(gateway_free_entry_id(list, b));
    EXPECT_EQ(a->entry_id(), 0u);
    EXPECT_EQ(b->entry_id(), 1u);
    // Moves the first entry off id 0. With 5 and 1 in use the copy gets 0: gaps are filled rather
    // than counting on from the highest id.
    a->set_entry_id(5);
    GatewayEntry* c = gateway_entry_copy(*b);
    list.push_back(c);
    c->set_entry_id(gateway_free_entry_id(list, c));
    EXPECT_EQ(c->entry_id(), 0u) << "the lowest id no other entry uses";
    // The list holds plain pointers and owns nothing, so the test deletes the entries itself.
    for (GatewayEntry* e : list) delete e;
}

// Some defaults depend on the entries that already exist, which is why gateway_entry_new takes the
// list: the same kind is made twice here, before and after a list-server address is present.
TEST(GatewayEntries, NewEntriesHaveTheirDefaults) {
    std::vector<GatewayEntry*> list;
    std::unique_ptr<GatewayEntry> area(gateway_entry_new(GATEWAY_NEWS_AREA, list));
    EXPECT_EQ(area->attachment_mode(), 1u);
    EXPECT_EQ(area->entry_flags(), 0x02u);
    EXPECT_EQ(area->packet_kind(), 2u) << "an area never has packet kind 0";
    ASSERT_TRUE(area->area);
    // 0xFFFF stands for no mail entry. Zero could not, as it is a valid entry id.
    EXPECT_EQ(area->area->state.mail_entry_id(), 0xFFFFu);
    std::unique_ptr<GatewayEntry> list1(gateway_entry_new(GATEWAY_MAILING_LIST, list));
    EXPECT_EQ(list1->list->list_options2(), 0x04u) << "no list-server address: closed subscription";
    std::unique_ptr<GatewayEntry> server(gateway_entry_new(GATEWAY_LIST_SERVER, list));
    // The list borrows the pointer; server keeps ownership and frees the entry at the end of the
    // test.
    list.push_back(server.get());
    std::unique_ptr<GatewayEntry> list2(gateway_entry_new(GATEWAY_MAILING_LIST, list));
    // 0x0D is 0x04 plus bits 0 and 3: the list server's presence changes the second options from
    // 0x04 to this.
    EXPECT_EQ(list2->list->list_options2(), 0x0Du);
    EXPECT_EQ(list2->list->list_options(), 0xE4u);
}

TEST(GatewayEntries, DeletingAnEntryFreesTheAreasThatNameIt) {
    std::vector<GatewayEntry*> list;
    GatewayEntry* mail = gateway_entry_new(0, list);
    mail->set_entry_id(4);
    GatewayEntry* area = gateway_entry_new(GATEWAY_NEWS_AREA, list);
    area->area->state.set_mail_entry_id(4);
    area->set_entry_id(0);
    list = {mail, area};
    // Called while the entry still exists, because its id, 4, is what the areas are searched for.
    // It just undoes the references; deleting the entry stays with the caller. Skipping it would
    // leave the area naming an id that a later entry may be given.
    gateway_entry_forget(list, mail);
    EXPECT_EQ(area->area->state.mail_entry_id(), 0xFFFFu);
    delete mail;
    delete area;
}

// An account that is blank but for byte 402, whose bit 0x10 means polled and bit 0x20 sending.
MailAccount account(uint8_t transport) {
    MailAccount a{};
    memset(a.bytes, 0, sizeof a.bytes);
    a.bytes[402] = transport;
    return a;
}

// Direction 0 is both ways, 1 FTN to Internet, 2 Internet to FTN. An account that is not polled
// brings nothing in, so 0x20 narrows 0 to 1; one that does not send narrows 0 to 2. When both fail
// the direction reads 0 again, so the verdict has to be looked at, not the direction alone.
TEST(GatewayEntries, AcceptChecks) {
    struct Case {
        const char* name;
        unsigned type;
        uint16_t zone;
        const char* entry_name;
        int account; // -1 none, else byte 402
        unsigned direction;
        int verdict;
        unsigned direction_after;
        std::vector<int> messages;
    };
    const Case cases[] = {
        {.name = "type 0 without zone", .type = 0, .zone = 0, .entry_name = "x", .account = 0x30, .direction = 0,
         .verdict = ENTRY_NO_ZONE, .direction_after = 0, .messages = {}},
        {.name = "type 0 without name", .type = 0, .zone = 2, .entry_name = "", .account = 0x30, .direction = 0,
         .verdict = ENTRY_NO_NAME, .direction_after = 0, .messages = {}},
        {.name = "type 4 needs no zone", .type = 4, .zone = 0, .entry_name = "", .account = 0x30, .direction = 0,
         .verdict = ENTRY_ACCEPTED, .direction_after = 0, .messages = {}},
        {.name = "no account", .type = 1, .zone = 2, .entry_name = "", .account = -1, .direction = 0,
         .verdict = ENTRY_NO_ACCOUNT, .direction_after = 0, .messages = {}},
        {.name = "not polled: FTN to Internet only", .type = 1, .zone = 2, .entry_name = "", .account = 0x20,
         .direction = 0, .verdict = ENTRY_ACCEPTED, .direction_after = 1, .messages = {299, 300}},
        {.name = "not sending: Internet to FTN only", .type = 1, .zone = 2, .entry_name = "", .account = 0x10,
         .direction = 0, .verdict = ENTRY_ACCEPTED, .direction_after = 2, .messages = {301, 302}},
        {.name = "neither: both cleared", .type = 1, .zone = 2, .entry_name = "", .account = 0x00, .direction = 0,
         .verdict = ENTRY_NEITHER_WAY, .direction_after = 0, .messages = {299, 300, 301, 302}},
    };
    for (const Case& c : cases) {
        GatewayEntry e;
        e.set_type(c.type);
        e.set_direction(c.direction);
        // The zone decides whether there is an address at all: net and node are filled in even in
        // the cases that are refused for having no zone.
        FtnAddress a = addr(c.zone, 5020, 1);
        address_store(e.bytes + GatewayEntryRecord::node_address_at, &a);
        e.lines[1] = c.entry_name;
        MailAccount acc = account(uint8_t(c.account < 0 ? 0 : c.account));
        // The check hands its message numbers to this vector, which lets the test compare them,
        // order included, without a console.
        std::vector<int> shown;
        EXPECT_EQ(gateway_entry_accept(&e, c.account < 0 ? nullptr : &acc, &shown), c.verdict) << c.name;
        EXPECT_EQ(e.direction(), c.direction_after) << c.name;
        EXPECT_EQ(shown, c.messages) << c.name;
    }
}

TEST(GatewayEntries, ATemplateEqualToTheGatewayIsNotKept) {
    GatewayConfig cfg;
    gateway_set_defaults(&cfg);
    gateway_header_defaults(&cfg.headers1, 0);
    gateway_header_defaults(&cfg.headers2, 1);
    GatewayOverride t;
    gateway_template_from(cfg, &t);
    EXPECT_FALSE(gateway_template_differs(cfg, t));
    // The enable bits are the gateway's: they make no difference.
    t.head_settings()[GatewaySettings::gateway_flags_at] ^= 0x60;
    EXPECT_FALSE(gateway_template_differs(cfg, t));
    struct Case {
        const char* name;
        void (*change)(GatewayOverride*);
    };
    // One change per case, so that each compared part is shown to count by itself. The header
    // action is a real change because the first default item, "Message-Id:", has action 2, not 0.
    // The added header item is blank, so the number of items matters as well.
    const Case cases[] = {
        {"line width", [](GatewayOverride* o) { o->head_settings()[GatewaySettings::line_width_at]++; }},
        {"footer", [](GatewayOverride* o) { o->line1 = "footer.txt"; }},
        {"rule mode", [](GatewayOverride* o) { o->set_rule_mode(1); }},
        {"keeps rule list A", [](GatewayOverride* o) { o->set_replaces_rules_a(0); }},
        {"a header action", [](GatewayOverride* o) { o->headers1[0].set_action(0); }},
        {"a header item more", [](GatewayOverride* o) { o->headers2.push_back(HeaderListEntry{}); }},
    };
    for (const Case& c : cases) {
        // Made afresh for each case; otherwise the first change would make all later ones look
        // different too.
        GatewayOverride changed;
        gateway_template_from(cfg, &changed);
        c.change(&changed);
        EXPECT_TRUE(gateway_template_differs(cfg, changed)) << c.name;
    }
}

TEST(GatewayEntries, LinesByType) {
    std::vector<GatewayEntry*> none;
    std::unique_ptr<GatewayEntry> e(gateway_entry_new(2, none));
    e->lines[4] = "FIDO.TEST";
    e->lines[3] = "list@example.org";
    e->set_direction(1);
    EXPECT_EQ(format_gateway_entry(e.get()), "FIDO.TEST -> list@example.org");
    e->lines[4] = std::string(60, 'A');
    // Uncut, the line would have 60 + 4 + 16 = 80 characters; it is shortened to the 46 that a
    // list row takes.
    EXPECT_EQ(format_gateway_entry(e.get()).size(), 46u);
    std::unique_ptr<GatewayEntry> area(gateway_entry_new(GATEWAY_NEWS_AREA, none));
    area->lines[4] = "LOCAL";
    area->area->line1 = "fido.local";
    // A newsgroup area shows its group from the area block, not from lines[3]. No direction was
    // set, so the arrow points both ways.
    EXPECT_EQ(format_gateway_entry(area.get()), "LOCAL <-> fido.local");
}

// Hexadecimal digits; blanks between them are ignored.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c)) digits.push_back(c);
    // Two digits make a byte, in the order written: "9C13" gives 0x9C, 0x13. A single digit left
    // at the end is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> texts(std::initializer_list<const char*> list) {
    std::vector<uint8_t> out;
    // The length plus one takes the terminating zero along, so an empty text still adds one byte.
    for (const char* t : list) out.insert(out.end(), t, t + strlen(t) + 1);
    return out;
}

// Builds the expected file by hand and compares it byte for byte, so a change in field order,
// width or byte order is caught even if the loader was changed to match.
TEST_F(GatewayScreens, ASmallConfigurationIsWrittenInItsOrder) {
    GatewayConfig cfg;
    gateway_set_defaults(&cfg);
    gateway_header_defaults(&cfg.headers1, 0);
    gateway_header_defaults(&cfg.headers2, 1);
    cfg.akas = {addr(2, 5020, 10)};
    std::vector<GatewayEntry*> none;
    auto* e = gateway_entry_new(1, none);
    e->set_entry_id(0);
    FtnAddress node = addr(2, 5020, 1);
    address_store(e->bytes + GatewayEntryRecord::node_address_at, &node);
    e->set_account_mask(1);
    // The configuration takes ownership of the entry here, so it is not deleted in the test.
    cfg.entries.emplace_back(e);
    ASSERT_EQ(save_gateway_config(&cfg), 1);
    // The head: one AKA, one entry, no rule lists, no servers, width 35, nine and six header items,
    // "_", no size limit, "UUCP", flags 0x1C, the four sets, second flags 0x09.
    std::vector<uint8_t> want = hex("0100 0100 00 00 00 23 09 06 5F 00000000");
    // The user name fills a fixed 40 bytes, padded with zeros, unlike the texts after the head,
    // which end at their terminator.
    std::vector<uint8_t> user(40, 0);
    memcpy(user.data(), "UUCP", 4);
    want.insert(want.end(), user.begin(), user.end());
    for (uint8_t b : hex("1C 00000000 09 000000000000000000")) want.push_back(b);
    for (uint8_t b : texts({"", ""})) want.push_back(b); // footer file, news address suffix
    // After two zero bytes come zone, net, node and point, two bytes each: 9C13 is 0x139C, 5020,
    // and 0A00 is node 10.
    for (uint8_t b : hex("0000 0200 9C13 0A00 0000")) want.push_back(b); // the AKA 2:5020/10
    // Each header item has a fixed part of five bytes with the action last. These parts come first
    // for both lists, nine and then six; the texts follow in the same order, each list ending with
    // the empty catch-all.
    for (const char* items : {"0000000002 0000000002 0000000001 0000000000 0000000002 0000000002 0000000000"
                              "0000000000 0000000002",
                              "0000000002 0000000002 0000000002 0000000001 0000000002 0000000000"})
        for (uint8_t b : hex(items)) want.push_back(b);
    for (uint8_t b : texts({"Message-Id:", "To:", "From:", "Subject:", "CC:", "Received:", "References:", "Path:", "",
                            "Message-Id:", "To:", "From:", "Subject:", "CC:", ""}))
        want.push_back(b);
    // The entry: its next offset is the end of the file, AKA 0, type 1, gate attaches, attachment
    // mode 1, no password, node 2:5020/1, account 0, id 0, eight empty texts.
    size_t entry_at = want.size();
    for (uint8_t b : hex("00000000 00 01 02 02 000000000000000000 0000 0200 9C13 0100 0000 01000000 00000000 0000"))
        want.push_back(b);
    for (uint8_t b : texts({"", "", "", "", "", "", "", ""})) want.push_back(b);
    uint32_t end = (uint32_t)want.size();
    // Overwrites the four placeholder bytes, low byte first: an end of 302 (0x12E), for instance,
    // is stored as 2E 01 00 00.
    for (int i = 0; i < 4; i++) want[entry_at + (size_t)i] = uint8_t(end >> (8 * i));
    std::ifstream in(dir / "gateway.tav", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, want);
    GatewayConfig back;
    ASSERT_EQ(load_gateway_config_from((dir / "gateway.tav").c_str(), &back), 1) << "tavw's loader reads it";
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0]->type(), 1u);
    free_gateway_config(&back);
}

// Every form of the entries opens with what the editor hands it (a screen whose letters differ from the
// caller's is refused with message 2001), and the kinds keep or drop their entry as they should.
TEST_F(GatewayScreens, EveryEntryFormOpensAndKeepsWhatIsComplete) {
    capture_screens();
    g_config.accounts.assign(1, MailAccount{});
    memset(g_config.accounts[0].bytes, 0, sizeof g_config.accounts[0].bytes);
    g_config.accounts[0].set_from_user("gate");
    g_config.accounts[0].set_domain("gate.example");
    g_config.accounts[0].bytes[402] = 0x30; // polled and sending
    // The number of accounts is kept apart from the vector, so both have to be set, and both reset
    // at the end.
    g_config.set_account_count(1);
    GatewayConfig cfg;
    gateway_set_defaults(&cfg);
    cfg.akas = {addr(2, 5020, 999)};
    cfg.servers.push_back(std::make_unique<NewsServer>());
    memcpy(cfg.servers[0]->bytes + NewsServer::host_at, "news", 4);
    // Insert offers the kinds with the first one selected. Up from there wraps to the last kind
    // and a second Up reaches the list-server address, while five Downs reach the mailing list.
    keys({
        // A newsgroup area (the last kind) left without a newsgroup: dropped.
        KEY_INSERT, KEY_UP, KEY_ENTER, KEY_ESC,
        // A mailing list: its settings and their member list, then kept, its name the account's user.
        KEY_INSERT, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_END, KEY_UP, KEY_ENTER,
        KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_ESC, KEY_ESC,
        // A list-server address: kept.
        KEY_INSERT, KEY_UP, KEY_UP, KEY_ENTER, KEY_ESC,
        // A name gateway for 2:5020/7.
        KEY_INSERT, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER,
        '2', ':', '5', '0', '2', '0', '/', '7', KEY_ENTER, KEY_ESC,
        // The list closes.
        KEY_ESC,
    });
    // The entry list is run directly on cfg, without the options screen around it, so no save
    // question comes up and the result is read from memory.
    edit_gateway_entries(&cfg);
    EXPECT_EQ(shown("does not fit"), 0);
    EXPECT_GE(shown("Echo area to newsgroup"), 1);
    EXPECT_GE(shown("Mailing list"), 1);
    EXPECT_GE(shown("List settings"), 1);
    EXPECT_GE(shown("Members"), 1) << "the mail user editor's member list";
    EXPECT_GE(shown("List-server address"), 1);
    ASSERT_EQ(cfg.entries.size(), 3u);
    std::vector<unsigned> types, ids;
    for (auto& e : cfg.entries) types.push_back(e->type()), ids.push_back(e->entry_id());
    // Types and ids are compared as sets: the order in which the editor leaves the entries is not
    // tested here.
    std::sort(types.begin(), types.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(types, (std::vector<unsigned>{0, 5, 6}));
    EXPECT_EQ(ids, (std::vector<unsigned>{0, 1, 2})) << "the dropped area's id was given again";
    for (auto& e : cfg.entries) {
        // No name was typed in the forms: it comes from the account's user, and mask 1 is bit 0,
        // the one account there is.
        EXPECT_EQ(e->lines[1], "gate") << e->type();
        EXPECT_EQ(e->account_mask(), 1u);
    }
    // TearDown clears the AKAs but not the accounts, so they are removed here for tests that do
    // not use this fixture.
    g_config.accounts.clear();
    g_config.set_account_count(0);
}

} // namespace
