// Mailer setup: environment defaults, the flag directory's move, the archiver lists against the nodes'
// choices and the drive setup.
#include "tavcfg/system_test_util.h"

#include "core/config/nodes.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

class MailerSetup : public SystemScreenTest {
  protected:
    void TearDown() override {
        for (const char* v : {"DB", "BINKLEY", "FD"}) unsetenv(v);
        SystemScreenTest::TearDown();
    }
};

TEST_F(MailerSetup, EnvironmentDefaults) {
    setenv("DB", "/x/db", 1);
    setenv("BINKLEY", "/x/bt", 1);
    mailer_outbound_default();
    EXPECT_STREQ(g_config.outbound_dir(), "/x/db/QUEUE");
    g_config.set_outbound_dir("");
    unsetenv("DB");
    mailer_outbound_default();
    EXPECT_STREQ(g_config.outbound_dir(), "/x/bt/OUTBOUND");
    g_config.set_outbound_dir("/kept/");
    mailer_outbound_default();
    EXPECT_STREQ(g_config.outbound_dir(), "/kept/");

    setenv("FD", "/x/fd/", 1);
    mailer_type_defaults(0);
    EXPECT_STREQ(g_config.netmail_dir(), "/x/fd/NETMAIL");
    EXPECT_STREQ(g_config.inbound_dir(), "/x/fd/INBOUND");
    setenv("DB", "/x/db", 1);
    mailer_type_defaults(2);
    EXPECT_STREQ(g_config.inbound_dir(), "/x/fd/INBOUND") << "a folder set stays";
}

TEST_F(MailerSetup, OutboundDefaultOnScreen37) {
    setenv("DB", "/x/db", 1);
    keys({KEY_ESC});
    edit_mailer_type();
    EXPECT_STREQ(g_config.outbound_dir(), "/x/db/QUEUE");
}

TEST_F(MailerSetup, FlagDirectoryMovesOnlyOntoAFreeDirectory) {
    mkdir((dir / "old").c_str(), 0755);
    mkdir((dir / "held").c_str(), 0755);
    mkdir((dir / "free").c_str(), 0755);
    ASSERT_EQ(busy_flag_take((dir / "old/").c_str()), 1);
    OwnedFlag other;
    ASSERT_EQ(flag_create(&other, (dir / "held/tavbusy.0").c_str(), FLAG_HOLD, "tavw 1"), 1);
    g_config.set_flag_dir((dir / "old/").c_str());
    g_config.set_log_file("/kept/log");
    // Item 5 typed over with the held directory: message 150, nothing moved, the edits kept.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    for (int i = 0; i < 80; i++) keys({KEY_BACKSPACE});
    text((dir / "held/").c_str());
    keys({KEY_ENTER, ' ', KEY_ESC});
    edit_directories();
    EXPECT_GT(shown("The configuration is in use by tavw 1"), 0);
    EXPECT_STREQ(g_config.flag_dir(), (dir / "old/").c_str());
    EXPECT_TRUE(exists(dir / "old/tavbusy.0"));
    EXPECT_EQ(read_text(dir / "held/tavbusy.0"), "tavw 1");
    EXPECT_STREQ(g_config.log_file(), "/kept/log");
    // A free directory: the flag is there, the old one gone.
    EXPECT_EQ(move_flag_directory((dir / "free/").c_str()), 1);
    EXPECT_TRUE(exists(dir / "free/tavbusy.0"));
    EXPECT_FALSE(exists(dir / "old/tavbusy.0"));
    busy_flag_release();
    EXPECT_FALSE(exists(dir / "free/tavbusy.0"));
    flag_remove(&other);
}

TEST_F(MailerSetup, DeletingAnArchiverMovesTheNodesChoices) {
    ASSERT_EQ(make_default_home(dir.path.c_str(), CORVANE_BINARY_DIR "/bin/tav.dat"), 1);
    config_set_home(dir.path.c_str());
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    const uint8_t choices[3] = {1, 2, 3};
    for (int i = 0; i < 3; i++) {
        NodeRecord node;
        FtnAddress address{0, 2, 5020, (uint16_t)(10 + i), 0};
        node_set_identity(&node, &address, 1, ("node" + std::to_string(i)).c_str());
        node.set_has_packing(1);
        node.packing.bytes[NodePackingRecord::pack_command_at] = choices[i];
        node.pages[SUB_PACKING].flags |= PAGE_LOADED;
        g_nodes.nodes.push_back(node);
    }
    ASSERT_EQ(save_general_config(), 1);
    free_general_config();
    free_node_table();
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    // The second of three archivers of the pack table goes: its node loses the choice, the third's moves.
    EXPECT_EQ(archiver_renumber_nodes(3, 1), 2);
    close_nodes_file();
    free_general_config();
    free_node_table();
    ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
    ASSERT_EQ(g_nodes.nodes.size(), 3u);
    std::vector<int> got;
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_EQ(page_node_record88(i, 1), 1);
        got.push_back(g_nodes.nodes[i].packing.pack_command());
    }
    EXPECT_EQ(got, (std::vector<int>{1, 0, 2}));
    close_nodes_file();
    free_node_table();
}

TEST_F(MailerSetup, RepeatedDriveLetterIsRefused) {
    // Drive setup item 1: D: twice is refused with message 135; the second is then dropped.
    keys({KEY_ENTER});
    text("d");
    keys({KEY_ENTER});
    text("/mnt/d");
    // The list stands on its new-entry line after an insert.
    keys({KEY_ENTER, KEY_ENTER});
    text("D");
    keys({KEY_ENTER});
    text("/mnt/e");
    keys({KEY_ENTER, KEY_ESC, ' ', KEY_DOWN, KEY_DELETE, KEY_ESC, KEY_ESC});
    edit_drive_setup();
    EXPECT_GT(shown("A drive letter is given twice"), 0);
    ASSERT_EQ(g_config.list_count(CMD_LIST_A), 1u);
    EXPECT_EQ(g_config.lists[CMD_LIST_A].entry(0)[0], 'D');
    EXPECT_STREQ(reinterpret_cast<const char*>(g_config.lists[CMD_LIST_A].entry(0) + 1), "/mnt/d");
}

TEST_F(MailerSetup, UnknownProfileNameMessage228) {
    DriveMapProfile p{};
    memcpy(p.bytes + DriveMapProfile::name_at, "HOME", 4);
    g_config.drive_maps = {p};
    g_config.set_drive_map_count(1);
    g_config.set_drive_map_selected(0);
    // Screen 42 item 2, screen 73 item 1: a name that no profile has.
    keys({KEY_DOWN, KEY_ENTER, KEY_ENTER});
    for (int i = 0; i < 10; i++) keys({KEY_BACKSPACE});
    text("NOPE");
    keys({KEY_ENTER, ' ', KEY_ESC, KEY_ESC});
    edit_drive_setup();
    EXPECT_GT(shown("No drive-map profile is named \"NOPE\""), 0);
    EXPECT_EQ(g_config.drive_map_selected(), 0u);
}

// Accounts for the mail in and out screen: 0 an FTN gateway, 1 POP3/SMTP for bob, 2 a Unix mailbox for
// alice, 3 POP3/SMTP for BOB@EXAMPLE.test; all polled, 0 and 1 also send.
class MailInOut : public MailerSetup {
  protected:
    void SetUp() override {
        MailerSetup::SetUp();
        const struct {
            const char* name;
            const char* user;
            const char* domain;
            unsigned type;
            bool sends;
        } accounts[] = {
            {.name = "gate", .user = "gw", .domain = "x.test", .type = 2, .sends = true},
            {.name = "bobpop", .user = "bob", .domain = "example.test", .type = 0, .sends = true},
            {.name = "alicebox", .user = "alice", .domain = "example.test", .type = 12, .sends = false},
            {.name = "bob2", .user = "BOB", .domain = "EXAMPLE.test", .type = 0, .sends = false},
        };
        for (const auto& a : accounts) {
            MailAccount m{};
            m.set_name(a.name);
            m.set_from_user(a.user);
            m.set_domain(a.domain);
            m.set_transport_type(a.type);
            m.set_polled(1);
            m.set_group_sender(a.sends ? 1 : 0);
            g_config.accounts.push_back(m);
        }
        g_config.set_account_count((uint8_t)g_config.accounts.size());
    }
};

TEST_F(MailInOut, MailOutTakesOnlyAPop3OrMailboxAccount) {
    g_config.set_sends_mail(1);
    // Item 2: the gateway account first (refused, message 131), then bob's.
    keys({KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_ESC, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_mail_accounts_inout();
    EXPECT_GT(shown("Mail out needs"), 0);
    EXPECT_EQ(g_config.mail_out_accounts(), 0x2u);
    EXPECT_EQ(g_config.sends_mail(), 1u);
    EXPECT_GT(shown("bobpop"), 0) << "the form names the chosen account";

    // After a refusal Esc on the unmarked list keeps the earlier choice.
    keys({KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_ESC, KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_mail_accounts_inout();
    EXPECT_EQ(g_config.mail_out_accounts(), 0x2u);
}

TEST_F(MailInOut, MailInAccountsShareOneUserAndDomain) {
    // Item 4: bob and alice (refused, message 130), then alice unmarked and BOB@EXAMPLE.test added.
    down(3);
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_ENTER});
    keys({KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_mail_accounts_inout();
    EXPECT_GT(shown("Every mail-in"), 0);
    EXPECT_EQ(g_config.mail_in_accounts(), 0xAu);
}

TEST_F(MailInOut, LeavingClearsUnusedDirectionsAndRefusesTwoUsers) {
    g_config.set_sends_mail(1);
    g_config.set_fetches_mail(1);
    keys({KEY_ESC});
    edit_mail_accounts_inout();
    EXPECT_EQ(g_config.sends_mail(), 0u) << "no mail-out account";
    EXPECT_EQ(g_config.fetches_mail(), 0u) << "no mail-in account";

    // Out as bob, in for alice: leaving is refused (message 132) until mail in is switched off (item 3).
    g_config.set_sends_mail(1);
    g_config.set_fetches_mail(1);
    g_config.set_mail_out_accounts(0x2);
    g_config.set_mail_in_accounts(0x4);
    keys({KEY_ESC, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC});
    edit_mail_accounts_inout();
    EXPECT_GT(shown("mail-out account's"), 0);
    EXPECT_EQ(g_config.fetches_mail(), 0u);
    EXPECT_EQ(g_config.sends_mail(), 1u);
    EXPECT_EQ(g_config.mail_in_accounts(), 0x4u);
}

TEST_F(MailInOut, RequestScreensChooseTheDefaultMasks) {
    // Screen 40 item 12 (1351): the gateway and bob's account; item 13 (1355): alice's.
    down(11);
    keys({KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER,
          KEY_ESC, KEY_ESC});
    edit_request_setup();
    EXPECT_EQ(g_config.group_mask(), 0x3u);
    EXPECT_EQ(g_config.group_mask2(), 0x4u);
    // Screen 87 item 6 (1355): alice's unmarked.
    g_config.set_freq_external(1);
    down(5);
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_ESC});
    edit_request_setup();
    EXPECT_EQ(g_config.group_mask2(), 0x0u);
    EXPECT_EQ(g_config.group_mask(), 0x3u);
}

} // namespace
