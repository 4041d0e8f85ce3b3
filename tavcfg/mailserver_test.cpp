// The mail server editor and the mail user editor on the memory console.
#include "tavcfg/mailserver.h"
#include "tavcfg/server_test_util.h"
#include "tavcfg/servers.h"

#include "core/config/mailserver.h"
#include "core/config/mailusers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sys/stat.h>

namespace {

// Feeds scripted keys to the mail server and mail user editors and checks the files they leave. A
// fixture test fills cfg and file, stores them with write_home where files should exist
// beforehand, queues its key strokes, runs edit_mail_server and loads the result with read_back.
// Keys have to be queued before the editor is called, since the editor takes its input from that
// queue, and save() goes last because its keys leave the outermost screen. The schedule test alone
// needs no console: it calls the parser and the formatter directly.
TEST(RetrySchedule, EachEntryAtLeastTenMinutesAndAllAtLeast7000) {
    // "10 20" sums to 30 and fails the total with 297. "5 7000" has a good total, but its 5 is
    // refused first with 296. The empty text sums to 0, so it gets 297, and a word that is no
    // number counts as a bad value, 296. 10 + 6990 is exactly 7000 and passes.
    const struct {
        const char* typed;
        int refused;
        std::vector<uint16_t> minutes;
    } cases[] = {
        {.typed = "10 20", .refused = 297, .minutes = {}},
        {.typed = "5 7000", .refused = 296, .minutes = {}},
        {.typed = "7000", .refused = 0, .minutes = {7000}},
        {.typed = " 10  6990 ", .refused = 0, .minutes = {10, 6990}},
        {.typed = "", .refused = 297, .minutes = {}},
        {.typed = "7000 x", .refused = 296, .minutes = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Filled beforehand, so that a refused parse that cleared or changed the vector would be
        // noticed.
        std::vector<uint16_t> got = {1, 2};
        EXPECT_EQ(parse_retry_schedule(c.typed, &got), c.refused);
        if (!c.refused) {
            EXPECT_EQ(got, c.minutes);
        } else {
            EXPECT_EQ(got, (std::vector<uint16_t>{1, 2})) << "a refused text leaves the schedule";
        }
    }
    // The 24 defaults sum to 7120, above the 7000 minimum, so their formatted text must parse
    // again without a refusal.
    std::vector<uint16_t> defaults(default_retry_minutes, default_retry_minutes + 24);
    EXPECT_EQ(std::accumulate(defaults.begin(), defaults.end(), 0), 7120);
    std::vector<uint16_t> back;
    EXPECT_EQ(parse_retry_schedule(format_retry_schedule(defaults).c_str(), &back), 0);
    EXPECT_EQ(back, defaults);
}

class MailEditor : public ServerEditorTest {
  protected:
    MailServerConfig cfg;
    MailUserFile file;
    void SetUp() override {
        ServerEditorTest::SetUp();
        mail_server_defaults(&cfg, 100);
    }
    // The reference points into file.users; the tests finish with it before they add another user.
    MailUserText& add_user(const char* name, uint8_t type) {
        MailUserText u;
        u.name = name;
        u.head.set_user_type(type);
        u.head.set_mailbox_id(mail_user_mailbox_id(name));
        file.users.push_back(std::move(u));
        return file.users.back();
    }
    // The number of users goes into the configuration file, where read_back finds it. With no
    // users no user file is written.
    void write_home() {
        ASSERT_EQ(save_mail_server_config(cfg, uint16_t(file.users.size())), 1);
        if (!file.users.empty()) {
            ASSERT_EQ(save_mail_users_file(&file), 1);
        }
    }
    // The configuration is loaded first because its POP3 part holds the user count that the second
    // load needs.
    void read_back() {
        ASSERT_EQ(load_mail_server_config(&cfg), 1);
        ASSERT_EQ(load_mail_users_file(cfg.pop3.user_count(), &file), 1);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const MailUserText& u : file.users) n.push_back(u.name);
        return n;
    }
    // Screen 45 item 4, the user list.
    static void open_users() { keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER}); }
    // Esc leaves the screen, then 'y' and Enter answer the question that follows. This just queues
    // keys; nothing is saved until the editor runs.
    static void save() { keys({KEY_ESC, 'y', KEY_ENTER}); }
};

// write_home is not called here, so the editor starts without either file and has to supply the
// defaults and the postmaster itself.
TEST_F(MailEditor, WithoutFilesTheDefaultsAndAPostmasterWithoutPasswordAreSaved) {
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    EXPECT_EQ(cfg.pop3.port(), 110u);
    EXPECT_EQ(cfg.smtp.port(), 25u);
    EXPECT_EQ(cfg.finger.port(), 79u);
    EXPECT_STREQ(cfg.smtp.listserv_name(), "listserv");
    EXPECT_STREQ(cfg.smtp.dnsbl_zone(), "") << "no public blocking list is chosen";
    EXPECT_EQ(cfg.retry_minutes.size(), 24u);
    ASSERT_EQ(file.users.size(), 1u);
    const MailUserText& p = file.users[0];
    EXPECT_EQ(p.name, "postmaster");
    EXPECT_EQ(p.data1, "") << "no built-in password";
    // The empty password and the disabled log-in belong together: without the flag the account
    // would be open with no password.
    EXPECT_EQ(p.head.login_off(), 1u) << "its log-in is refused until one is set";
    EXPECT_EQ(p.head.mailbox_id(), mail_user_mailbox_id("postmaster"));
    EXPECT_EQ(cfg.pop3.user_count(), 1u);
    EXPECT_EQ(cfg.smtp.user_count(), 1u);
    struct stat st;
    ASSERT_EQ(stat((dir / "mailuser.tav").c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode; what remains must be read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "mail.tav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rows follow (stored + presses) mod 3: three presses from 0 return to 0, and a stored 3
// becomes 1 after one press, so stepping cannot reach 3.
TEST_F(MailEditor, RelayPermissionCyclesWithoutTheOpenRelay) {
    const struct {
        uint8_t stored;
        int presses;
        uint8_t saved;
    } cases[] = {{0, 1, 1}, {0, 2, 2}, {0, 3, 0}, {3, 1, 1}};
    add_user("postmaster", MAIL_USER_MAILBOX);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.stored) << " pressed " << c.presses);
        // cfg still holds what the previous round read back; this field is set anew and both files
        // are rewritten before the editor runs.
        cfg.smtp.set_relay_permission(c.stored);
        write_home();
        keys({KEY_DOWN, KEY_ENTER}); // the SMTP form
        // Eleven steps down from item 1 reach item 12.
        down(11);
        for (int i = 0; i < c.presses; i++) keys({KEY_ENTER});
        keys({KEY_ESC});
        save();
        edit_mail_server(0, 0, 0);
        read_back();
        EXPECT_EQ(cfg.smtp.relay_permission(), c.saved);
    }
}

// The thread count is stored less one: the file starts with 4, meaning five threads, and a typed 1
// comes back as 0.
TEST_F(MailEditor, DeliveryThreadsAndTheRetrySchedule) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    cfg.smtp.set_delivery_threads_less_one(4);
    write_home();
    // SMTP form item 8, the delivery form: threads typed as 1; the schedule "10 20" refused, then "7000".
    keys({KEY_DOWN, KEY_ENTER});
    down(7);
    keys({KEY_ENTER, KEY_ENTER});
    type("1");
    keys({KEY_ENTER});
    down(8);
    keys({KEY_ENTER});
    type("10 20");
    // The blank dismisses the refusal. The schedule field is then open again, so "7000" is typed
    // without another Enter to start it.
    keys({KEY_ENTER, ' '});
    type("7000");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    EXPECT_GT(shown("at least 7000 minutes"), 0);
    read_back();
    EXPECT_EQ(cfg.smtp.delivery_threads_less_one(), 0u) << "one thread is stored as 0";
    EXPECT_EQ(cfg.retry_minutes, (std::vector<uint16_t>{7000}));
}

// Postmaster is written second on purpose and must come out first. The others end as alice, Bob; a
// plain byte comparison would put the capital B before the a.
TEST_F(MailEditor, PostmasterStaysFirstAndCannotBeDeleted) {
    add_user("alice", MAIL_USER_MAILBOX);
    add_user("postmaster", MAIL_USER_MAILBOX);
    add_user("Bob", MAIL_USER_MAILBOX);
    write_home();
    open_users();
    // 'd' falls on the first line of the list, which is the postmaster although the file has it
    // second; the blank dismisses the message.
    keys({'d', ' ', KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    EXPECT_GT(shown("The postmaster cannot be deleted"), 0);
    read_back();
    EXPECT_EQ(names(), (std::vector<std::string>{"postmaster", "alice", "Bob"}));
}

// "info1" is taken, so the copy of "info" becomes "info2". It stays directly after its source,
// ahead of "info1".
TEST_F(MailEditor, CopiesAreNumberedAndGetTheirOwnMailbox) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    add_user("info", MAIL_USER_MAILBOX);
    add_user("info1", MAIL_USER_MAILBOX);
    write_home();
    open_users();
    keys({KEY_DOWN, 'c', KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    ASSERT_EQ(names(), (std::vector<std::string>{"postmaster", "info", "info2", "info1"}));
    EXPECT_EQ(file.users[2].head.mailbox_id(), mail_user_mailbox_id("info2"));
    // A set drops duplicates, so it is as large as the user list just when no two users share a
    // mailbox id.
    std::set<uint32_t> ids;
    for (const MailUserText& u : file.users) ids.insert(u.head.mailbox_id());
    EXPECT_EQ(ids.size(), file.users.size());
}

// The id is derived from the name, and here "other" already holds the one for "carol". The new
// user must get that value plus 1.
TEST_F(MailEditor, NewMailboxWithTheSameIdAsAnotherIsRaised) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    // A user whose id is what "carol" would get.
    add_user("other", MAIL_USER_MAILBOX).head.set_mailbox_id(mail_user_mailbox_id("carol"));
    write_home();
    open_users();
    keys({KEY_END, KEY_ENTER, KEY_ENTER, KEY_ENTER}); // new entry, type mailbox, its name
    type("carol");
    // Enter ends the name, then two steps down and Enter open the password field.
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    type("pw");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    ASSERT_EQ(file.users.size(), 3u);
    EXPECT_EQ(file.users[2].name, "carol");
    EXPECT_EQ(file.users[2].data1, "pw");
    EXPECT_EQ(file.users[2].head.mailbox_id(), mail_user_mailbox_id("carol") + 1);
}

TEST_F(MailEditor, AliasToItselfIsRefusedAndABlankedNameAsks) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    add_user("sales", MAIL_USER_ALIAS).data1 = "postmaster";
    write_home();
    // The alias's target typed as its own name: refused on accept; then a real one.
    open_users();
    keys({KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_ENTER});
    type("sales");
    // Esc tries to accept the form and is refused, and the blank dismisses the message. One step
    // down reaches the target again, so the form resumes at its first item.
    keys({KEY_ENTER, KEY_ESC, ' ', KEY_DOWN, KEY_ENTER});
    type("nobody");
    keys({KEY_ENTER, ' ', KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    EXPECT_GT(shown("An alias cannot name itself"), 0);
    EXPECT_GT(shown("No user has that name"), 0);
    read_back();
    EXPECT_EQ(file.users[1].data1, "nobody") << "an unknown target is taken all the same";

    // The name blanked: the question, "No" shows the form again, "Yes" deletes.
    shots().clear();
    // The recorded screens of the first run are dropped, so the check below sees those of the
    // second run alone.
    open_users();
    // Five Deletes from the start of the field remove the five letters of "sales". The first Esc
    // is answered with "No" and returns to the form, the second with "Yes" and deletes the user;
    // the last Esc leaves the list.
    keys({KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_HOME, KEY_DELETE, KEY_DELETE, KEY_DELETE, KEY_DELETE, KEY_DELETE,
          KEY_ENTER, KEY_ESC, 'n', KEY_ENTER, KEY_ESC, 'y', KEY_ENTER, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    EXPECT_GT(shown("This user has no name. Delete it?"), 0);
    read_back();
    EXPECT_EQ(names(), (std::vector<std::string>{"postmaster"}));
}

TEST_F(MailEditor, ListWithoutDigestsClearsMemberBit6AndTheHeaderChoiceIsNeverZero) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    MailUserText& l = add_user("staff", MAIL_USER_LIST);
    l.list = std::make_unique<MailingList>();
    l.list->set_list_options(0x04); // Reply-To alone: header choice 1
    l.list->set_list_options2(0x04);
    for (const char* a : {"a@example.org", "b@example.org"}) {
        MailingListMember m;
        m.text2 = a;
        // 0x43 is bit 6 plus the two lowest bits. This list has no digest days, so saving must
        // take off 0x40 and leave 0x03.
        m.set_member_flags(0x43);
        l.list->members.push_back(m);
    }
    write_home();
    // List options (item 12): the header choice stepped seven times comes round to 1 again, never 0.
    open_users();
    keys({KEY_DOWN, KEY_ENTER});
    down(11);
    keys({KEY_ENTER});
    down(12);
    for (int i = 0; i < 6; i++) keys({KEY_ENTER});
    keys({KEY_ESC, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    ASSERT_TRUE(file.users[1].list);
    const MailingList& back = *file.users[1].list;
    EXPECT_EQ(back.list_options() & 0x1C, 0x04u | 0x08u | 0x10u) << "1 + 6 steps: 7, all three";
    ASSERT_EQ(back.members.size(), 2u);
    for (const MailingListMember& m : back.members) EXPECT_EQ(m.member_flags(), 0x03u);
    EXPECT_EQ(back.members[1].text2, "b@example.org");

}

TEST_F(MailEditor, ListOptionsSetTheBitsTheListServerReads) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    MailUserText& l = add_user("staff", MAIL_USER_LIST);
    l.list = std::make_unique<MailingList>();
    // The header choice is a sum: 1 for Reply-To (0x04), 2 for From (0x10), 4 for Sender (0x08).
    // Two steps from 2 pass 3, Reply-To and From, and end at 4, so 0x10 is replaced by 0x08.
    l.list->set_list_options(0x10);  // From alone: header choice 2
    // The poster choice works the same way: 2 is 0x08 alone, and one step makes it 3, 0x04 and
    // 0x08 together.
    l.list->set_list_options2(0x08); // recognised by the From header alone: choice 2
    write_home();
    // Item 2 (new members get digests), item 5 (hidden), item 10 (non-members may post), item 12
    // (remove who do not re-confirm), two steps of the header choice (13: From, then Reply-To and From,
    // then Sender) and one of the poster choice (14).
    open_users();
    keys({KEY_DOWN, KEY_ENTER});
    down(11);
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER});
    down(3);
    keys({KEY_ENTER});
    down(5);
    keys({KEY_ENTER});
    down(2);
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_ENTER});
    keys({KEY_ESC, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    ASSERT_TRUE(file.users[1].list);
    const MailingList& back = *file.users[1].list;
    EXPECT_EQ(back.list_options(), 0x08u | 0x02u | 0x01u) << "Sender; hidden; non-members";
    EXPECT_EQ(back.list_options2(), 0x20u | 0x02u | 0x04u | 0x08u) << "digests; removal; envelope and From";
}

TEST_F(MailEditor, DigestDaysAreChosenFromTheListForm) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    MailUserText& l = add_user("staff", MAIL_USER_LIST);
    l.list = std::make_unique<MailingList>();
    l.list->set_list_options(0x04);
    l.list->set_list_options2(0x04);
    write_home();
    // List options, item 1: Monday and Thursday from the weekday list.
    open_users();
    keys({KEY_DOWN, KEY_ENTER});
    down(11);
    // The second Enter opens the weekday list, which starts on Sunday: one step down is Monday,
    // three more are Thursday.
    keys({KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC});
    keys({KEY_ESC, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    read_back();
    ASSERT_TRUE(file.users[1].list);
    // Bit 0 is Sunday, so Monday (0x02) and Thursday (0x10) make 0x12.
    EXPECT_EQ(file.users[1].list->digest_schedule(), 0x12u);
    EXPECT_EQ(file.users[1].list->digest_days(), 0u);

    // Again: over to the days of the month (the list's last line), then the 1st and the 3rd.
    open_users();
    keys({KEY_DOWN, KEY_ENTER});
    down(11);
    keys({KEY_ENTER, KEY_ENTER});
    // Seven steps pass the weekdays and reach the eighth line.
    down(7);
    keys({KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC});
    keys({KEY_ESC, KEY_ESC, KEY_ESC});
    save();
    edit_mail_server(0, 0, 0);
    EXPECT_GT(shown("1, 3"), 0) << "the form shows the month days it keeps";
    read_back();
    // 0x80 marks days of the month and the weekday bits 0x12 stay beside it. In digest_days the
    // 1st is bit 0 and the 3rd bit 2, together 5.
    EXPECT_EQ(file.users[1].list->digest_schedule(), 0x92u);
    EXPECT_EQ(file.users[1].list->digest_days(), 0x5u);
}

TEST_F(MailEditor, LoginTimesTavwWroteMeanwhileAreKept) {
    add_user("postmaster", MAIL_USER_MAILBOX);
    add_user("carol", MAIL_USER_MAILBOX).data1 = "pw";
    write_home();
    // The hook lambda captures nothing, so what it uses is static. The values are assigned apart
    // from the declarations because a static initialiser would run just once, even if the test is
    // repeated.
    static std::string path;
    path = dir / "mailuser.tav";
    static uint32_t offset;
    MailUserFile on_disk;
    ASSERT_EQ(load_mail_users_file(2, &on_disk), 1);
    offset = on_disk.users[1].offset;
    // The first key read is when tavw writes carol's log-in time in place.
    static ConsoleHooks h;
    h = console_hooks();
    static bool written;
    written = false;
    h.record = [](int, const KeyEvent*, const MouseEvent*) {
        // The hook runs for later keys too; the write must happen once.
        if (written) return;
        written = true;
        FILE* f = fopen(path.c_str(), "r+b");
        fseek(f, offset + 4, SEEK_SET);
        // Little-endian 0x60000000, written four bytes into carol's record, where the log-in time
        // lies.
        const uint8_t t[4] = {0x00, 0x00, 0x00, 0x60};
        fwrite(t, 1, 4, f);
        fclose(f);
    };
    console_set_hooks(&h);
    keys({KEY_ESC, 'y', KEY_ENTER, 'y', KEY_ENTER});
    edit_mail_server(0, 0, 0);
    read_back();
    // The editor had loaded the users before this write; saving its own copy unchanged would put
    // the old time back.
    EXPECT_EQ(file.users[1].head.last_login(), 0x60000000u);
    EXPECT_GT(file.stamp, 0u);
}

} // namespace
