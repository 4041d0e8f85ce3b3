// The servers menu, the binkp listener's form and the finger form on the memory console.
#include "tavcfg/server_test_util.h"
#include "tavcfg/servers.h"

#include "core/config/mailserver.h"
#include "core/config/servers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Drives the servers menu, the listener form and the finger form with queued keys and checks the
// files they leave in the throwaway home. All keys of a run, down to the Esc that leaves the last
// screen, are queued before the editor is called, because the call returns only when its form is
// left. Files and captured screens carry over between the runs inside one test, so the order of
// the runs matters.
class ServersMenu : public ServerEditorTest {};

// The menu's items: 1 FTP, 2 FTP setup, 3 POP3, 4 SMTP, 5 mail setup, 6 finger, 7 finger setup, 8 ident,
// 9 ident user id, 10 binkp, 11 binkp setup.

TEST_F(ServersMenu, WithoutTheFileLeavingMakesNoneAndASwitchMakesTheHead) {
    keys({KEY_ESC});
    edit_servers();
    EXPECT_FALSE(has("server.tav")) << "nothing switched on: no file";
    EXPECT_GT(shown("binkp listener setup"), 0);

    // Enter on item 1 flips bit 1 (0x02) and the cursor stays there, so nine steps down reach item
    // 10, which flips bit 2 (0x04): together 0x06.
    keys({KEY_ENTER}); // FTP on
    down(9);
    keys({KEY_ENTER, KEY_ESC}); // binkp on
    edit_servers();
    ASSERT_EQ(file("server.tav").size(), 81u);
    EXPECT_EQ(uint8_t(file("server.tav")[0]), 0x06);
}

TEST_F(ServersMenu, SwitchesAndIdentUser) {
    const struct {
        int item;
        uint8_t bit;
    } cases[] = {{1, 0x02}, {3, 0x08}, {4, 0x10}, {6, 0x20}, {8, 0x01}, {10, 0x04}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // Without the deletion the switches would add up: the 0x02 of the first case would make
        // the second one 0x0A instead of 0x08.
        unlink((dir / "server.tav").c_str());
        down(c.item - 1);
        keys({KEY_ENTER, KEY_ESC});
        edit_servers();
        ASSERT_EQ(file("server.tav").size(), 81u);
        EXPECT_EQ(uint8_t(file("server.tav")[0]), c.bit);
    }
    unlink((dir / "server.tav").c_str());
    down(8);
    // The first Enter opens the ident screen from item 9, the second its text field; the Enter
    // after the name takes it and Esc leaves the menu.
    keys({KEY_ENTER, KEY_ENTER});
    type("nobody");
    keys({KEY_ENTER, KEY_ESC});
    edit_servers();
    ServerFile s;
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_STREQ(s.head.ident_user(), "nobody");
    EXPECT_FALSE(s.binkp_on_file);
}

TEST_F(ServersMenu, HeadWriteKeepsTheListenerAndIsOnlyMadeOnAChange) {
    ServerConfig head;
    head.set_binkp_on(1);
    ASSERT_EQ(save_server_config(head), 1) << "as tavmkhome makes it";
    BinkpListenerConfig b;
    binkp_listener_defaults(&b);
    b.set_port(24999);
    ASSERT_EQ(save_binkp_listener(b, "127.0.0.1"), 1);
    // The inode shows a write: a file replaced through a temporary one gets another inode, even
    // when its bytes are the same.
    struct stat before, after;
    ASSERT_EQ(stat((dir / "server.tav").c_str(), &before), 0);
    keys({KEY_ESC});
    edit_servers();
    ASSERT_EQ(stat((dir / "server.tav").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "unchanged: not written";

    keys({KEY_ENTER, KEY_ESC}); // FTP on
    edit_servers();
    ServerFile s;
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(s.head.switches(), 0x06u);
    EXPECT_EQ(s.binkp.port(), 24999u);
    EXPECT_EQ(s.listen, "127.0.0.1");
}

TEST_F(ServersMenu, ListenerFormSavesTheBlockBehindTheHead) {
    // Item 11 opens the form; its port is item 1.
    down(10);
    keys({KEY_ENTER, KEY_ENTER});
    type("24600");
    keys({KEY_ENTER, KEY_ESC});
    keys({'y', KEY_ENTER}); // save
    keys({KEY_ESC});        // the menu
    edit_servers();
    ServerFile s;
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(file("server.tav").size(), 81u + 249 + 1) << "head of zeros, the block, an empty line";
    EXPECT_EQ(s.head.switches(), 0u);
    EXPECT_EQ(s.binkp.port(), 24600u);
    EXPECT_EQ(s.binkp.block_size(), 4096u);
    EXPECT_EQ(s.binkp.timeout_seconds(), 60u);
}

TEST_F(ServersMenu, CallerPolicyCyclesAndAStoredThreeGoesToOne) {
    // Each Enter on item 4 takes (policy + 1) % 3, so 0 goes to 1, 2 and 0 again, and a stored 3
    // gives 4 % 3 = 1.
    const struct {
        uint8_t stored;
        int presses;
        uint8_t saved;
    } cases[] = {
        {.stored = 0, .presses = 1, .saved = 1}, {.stored = 0, .presses = 2, .saved = 2},
        {.stored = 0, .presses = 3, .saved = 0}, {.stored = 3, .presses = 1, .saved = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.stored) << " pressed " << c.presses);
        BinkpListenerConfig b;
        binkp_listener_defaults(&b);
        b.set_listener_flags(c.stored | 0x08); // bit 3 kept as read
        ASSERT_EQ(save_binkp_listener(b, ""), 1);
        down(3);
        for (int i = 0; i < c.presses; i++) keys({KEY_ENTER});
        keys({KEY_ESC});
        // Three presses from 0 end at 0 and leave at once; a 'y' and Enter queued then would be
        // left over for the form of the next case.
        if (c.saved != c.stored) keys({'y', KEY_ENTER}); // unchanged: no question
        edit_server_general(0, 0, 0);
        ServerFile s;
        ASSERT_EQ(load_server_file(&s), 1);
        EXPECT_EQ(s.binkp.caller_policy(), c.saved);
        // The policy is the low two bits: a stored 0x0B is saved as 0x09, and the mask leaves 0x08
        // of it.
        EXPECT_EQ(s.binkp.listener_flags() & 0xFC, 0x08u);
    }
}

TEST_F(ServersMenu, LeavingUnchangedAsksNothingAndAReplacedLineAsks) {
    BinkpListenerConfig b;
    binkp_listener_defaults(&b);
    ASSERT_EQ(save_binkp_listener(b, "127.0.0.1"), 1);
    keys({KEY_ESC});
    edit_server_general(0, 0, 0);
    EXPECT_EQ(shown("Keep the changes?"), 0);

    // The listen line (item 10) typed again as it was.
    down(9);
    keys({KEY_ENTER});
    type("127.0.0.1");
    // Esc leaves the form and 'n' answers the question with 0, so the stored line stays as it was
    // for the next run.
    keys({KEY_ENTER, KEY_ESC, 'n', KEY_ENTER});
    edit_server_general(0, 0, 0);
    EXPECT_GT(shown("Keep the changes?"), 0) << "an identical replacement line still asks";

    // Esc on the question returns to the form; its second Esc leaves; "No" writes nothing.
    down(9);
    keys({KEY_ENTER});
    type("10.1.1.1");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC, KEY_ESC, 'n', KEY_ENTER});
    edit_server_general(0, 0, 0);
    ServerFile s;
    ASSERT_EQ(load_server_file(&s), 1);
    EXPECT_EQ(s.listen, "127.0.0.1");
}

TEST_F(ServersMenu, ListenLineIsNotOfferedAboveTheFirstEditingLevel) {
    // Display condition A holds only at level 0, so level 1 hides the listen line. g_config is
    // global and outlives the test, hence the reset at the end.
    g_config.set_editing_level(1);
    keys({KEY_ESC});
    edit_server_general(0, 0, 0);
    EXPECT_EQ(shown("Listen addresses"), 0);
    g_config.set_editing_level(0);
}

TEST_F(ServersMenu, FingerFormMakesAnEightByteFileAndKeepsTheRest) {
    // Without mail.tav leaving asks; saving makes the record alone.
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_mail_server_head(0, 0, 0);
    EXPECT_GT(shown("Keep the changes?"), 0);
    std::string f = file("mail.tav");
    ASSERT_EQ(f.size(), 8u);
    FingerSettings r;
    memcpy(r.bytes, f.data(), 8);
    EXPECT_EQ(r.port(), 79u);
    EXPECT_EQ(r.reply_options(), 0x0Fu);
    EXPECT_GT(r.stamp(), 0u);
    struct stat st;
    ASSERT_EQ(stat((dir / "mail.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A whole mail.tav: bit 4 toggled (item 6), the other records untouched.
    MailServerConfig cfg;
    mail_server_defaults(&cfg, 1000);
    cfg.local_domains = {"example.org"};
    ASSERT_EQ(save_mail_server_config(cfg, 1), 1);
    std::string old = file("mail.tav");
    // Five steps down reach item 6, which flips bit 6 - 2 = 4: the default 0x0F becomes 0x1F.
    down(5);
    keys({KEY_ENTER, KEY_ESC, 'y', KEY_ENTER});
    edit_mail_server_head(0, 0, 0);
    std::string now = file("mail.tav");
    ASSERT_EQ(now.size(), old.size());
    // The first 8 bytes are left out because saving changes the options there and takes a new
    // stamp from the clock.
    EXPECT_EQ(now.substr(8), old.substr(8));
    memcpy(r.bytes, now.data(), 8);
    EXPECT_EQ(r.reply_options(), 0x1Fu);

    // Unchanged: nothing asked.
    shots().clear();
    keys({KEY_ESC});
    edit_mail_server_head(0, 0, 0);
    // Counts only screens captured since the clear; the two runs before it both showed the
    // question.
    EXPECT_EQ(shown("Keep the changes?"), 0);
}

} // namespace
