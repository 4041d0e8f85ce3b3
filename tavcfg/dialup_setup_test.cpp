// The dial-up screen over wdialup.tav and the identity screen, on the memory console.
#include "tavcfg/system_test_util.h"

#include "core/config/dialup.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Queues keystrokes first, then runs the dial-up or identity editor, which reads them as if typed,
// and checks what ends up in g_config, in the stored record and on the captured screens. The
// fixture points the peers directory and the pppd program at test values through environment
// variables, so results do not depend on the machine's own dial-up set-up. Key queues end with
// Esc, the key that leaves the screen.
class Dialup : public SystemScreenTest {
  protected:
    void SetUp() override {
        SystemScreenTest::SetUp();
        mkdir((dir / "peers").c_str(), 0755);
        setenv("TAV_PPP_PEERS_DIR", (dir / "peers").c_str(), 1);
        setenv("TAV_PPPD", "/bin/true", 1); // a pppd program to find: dial-up can be switched on
    }
    void TearDown() override {
        unsetenv("TAV_PPP_PEERS_DIR");
        unsetenv("TAV_PPPD");
        // Set by a single test, but removed here so that it cannot reach later tests in the same
        // process, even when that test stops at a failed assertion.
        unsetenv("TAV_DIALUP");
        SystemScreenTest::TearDown();
    }
    // Reads the record back through the loader, so a test sees what the editor stored and not what
    // it held in memory.
    DialupConfig saved() {
        DialupConfig dc;
        EXPECT_EQ(load_dialup_config(&dc), 1);
        return dc;
    }
};

TEST_F(Dialup, FirstRunMakesTheRecordWithAutomaticDialling) {
    keys({KEY_ESC});
    edit_dialup();
    struct stat st;
    ASSERT_EQ(stat((dir / "wdialup.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 771);
    // The mask drops the file type bits of st_mode. The record can hold a password, so only its
    // owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(dir / "wdialup.tav"), std::string(771, '\0'));
    EXPECT_EQ(g_config.auto_dial(), 1u);
    EXPECT_EQ(g_config.auto_hangup(), 1u);
    EXPECT_EQ(config_changed, 1);
}

TEST_F(Dialup, TimeoutsStoredAsSecondsLessSixty) {
    struct Case {
        const char* typed;
        uint8_t stored;
    };
    // 90 is stored as 90 - 60 = 30. Anything up to 60 becomes 0 instead of wrapping, and 315 - 60
    // = 255 is the most a uint8_t holds, so 999 is cut to it.
    const Case cases[] = {{"90", 30}, {"60", 0}, {"20", 0}, {"315", 255}, {"999", 255}};
    for (const Case& c : cases) {
        // The field still shows the previous case's value, at most three digits long, so three
        // backspaces empty it.
        keys({KEY_ENTER, KEY_BACKSPACE, KEY_BACKSPACE, KEY_BACKSPACE});
        text(c.typed);
        keys({KEY_ENTER, KEY_ESC});
        edit_dialup();
        EXPECT_EQ(g_config.connect_timeout_extra(), c.stored) << c.typed;
    }
    EXPECT_EQ(timeout_store(90), 30);
    keys({KEY_ESC});
    g_config.set_connect_timeout_extra(30);
    edit_dialup();
    EXPECT_GT(shown("90"), 0) << "shown as seconds again";
}

TEST_F(Dialup, EmptyEntrySwitchesDialupOff) {
    g_config.set_dial_up(1);
    keys({KEY_ESC});
    edit_dialup();
    EXPECT_EQ(g_config.dial_up(), 0u);
}

TEST_F(Dialup, PeersAreThePhonebook) {
    write_text(dir / "peers/isp", "noauth\n");
    write_text(dir / "peers/.hidden", "x\n");
    mkdir((dir / "peers/sub").c_str(), 0755);
    g_config.set_dial_up(1);
    // Item 11 chooses the connection.
    for (int i = 0; i < 10; i++) keys({KEY_DOWN});
    // The first Enter opens the list, the second takes its only entry, and Esc leaves the screen.
    keys({KEY_ENTER, KEY_ENTER, KEY_ESC});
    edit_dialup();
    EXPECT_STREQ(saved().entry(), "isp");
    EXPECT_EQ(g_config.dial_up(), 1u) << "a connection is named";
    EXPECT_EQ(shown(".hidden"), 0);
    EXPECT_EQ(shown("sub"), 0);
}

TEST_F(Dialup, NoPeersMessage126AndNoPppdKeepsDialupOff) {
    for (int i = 0; i < 10; i++) keys({KEY_DOWN});
    keys({KEY_ENTER, ' ', KEY_ESC});
    edit_dialup();
    EXPECT_GT(shown("There are no dial-up connections"), 0);
    setenv("TAV_DIALUP", "none", 1);
    g_config.set_dial_up(1);
    DialupConfig dc;
    // With a connection named, the rule that an empty entry switches dial-up off cannot be what
    // produces the result below.
    dc.set_entry("isp");
    ASSERT_TRUE(save_dialup_config(dc));
    // Item 3 switches dial-up: refused without a provider.
    keys({KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC});
    edit_dialup();
    EXPECT_EQ(g_config.dial_up(), 0u);
}

TEST_F(Dialup, PasswordShownOnlyWithSecrets) {
    DialupConfig dc;
    dc.set_password("hunter2");
    dc.set_entry("isp");
    ASSERT_TRUE(save_dialup_config(dc));
    show_secrets = 0;
    keys({KEY_ESC});
    edit_dialup();
    EXPECT_EQ(shown("hunter2"), 0);
    EXPECT_GT(shown("********"), 0);
    show_secrets = 1;
    keys({KEY_ESC});
    edit_dialup();
    EXPECT_GT(shown("hunter2"), 0);
    // Showing the password masked must not write the asterisks back into the record.
    EXPECT_STREQ(saved().password(), "hunter2");
}

class Identity : public SystemScreenTest {};

TEST_F(Identity, PasswordStoredInLowerCaseAndLevelSteps) {
    show_secrets = 1;
    // Item 5 the password, item 6 the level (3 steps round to 0).
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    text("SeCrEt");
    // Enter ends the password field, Down moves to item 6, and Enter there steps the level once
    // from 3.
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ESC});
    g_config.set_editing_level(3);
    edit_system_identity();
    EXPECT_STREQ(g_config.config_password(), "secret");
    EXPECT_EQ(g_config.editing_level(), 0u);
    EXPECT_EQ(config_changed, 1);
}

TEST_F(Identity, TextsTyped) {
    keys({KEY_ENTER});
    text("Jane Sysop");
    // Each such group closes one field, moves down and opens the next.
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER});
    text("Test BBS");
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER});
    text("Loopback");
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER});
    text("CM,IBN");
    keys({KEY_ENTER, KEY_ESC});
    edit_system_identity();
    EXPECT_STREQ(g_config.sysop_name(), "Jane Sysop");
    EXPECT_STREQ(g_config.system_name(), "Test BBS");
    EXPECT_STREQ(g_config.location(), "Loopback");
    EXPECT_STREQ(g_config.nodelist_flags(), "CM,IBN");
}

} // namespace
