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

} // namespace
