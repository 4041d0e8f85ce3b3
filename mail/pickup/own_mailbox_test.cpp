// The own-mailbox reader over a real mail store: each stored message offered without its "From " line,
// messages of a mailbox file told apart, the consumed ones gone after the maildrop commit; without the
// mail users loaded nothing is read.
#include "mail/pickup/pickup.h"

#include "core/config/mailusers.h"
#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "mail/store/store.h"
#include "mail/users/users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Stores messages for the user bob in a temporary mail store, runs pickup_own_mailbox and checks
// what reaches the dispatch hook. SetUp writes the user file and the store settings but does not
// load the users; each test decides that itself. scripted() records the whole text in offered and
// answers 1, so the reader marks the message deleted and commits. Settings, users and hooks are
// process-wide, and TearDown clears them.
std::vector<std::string> offered;
int scripted(PickupContext*, BufferedFile* f, uint32_t, int whole) {
    // pickup_own_mailbox passes 1 here for every message.
    EXPECT_EQ(whole, 1);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    offered.push_back(text);
    return 1;
}
const PickupHooks hooks = {.dispatch = scripted};

MailUserText user(const char* name) {
    MailUserText u;
    u.name = name;
    u.head.set_user_type(MAIL_USER_MAILBOX);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = "pw";
    return u;
}

struct OwnMailbox : RunStateTest {
    MailAccount account{};
    PickupContext context;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
        g_config.set_work_dir((dir.path + "/").c_str());
        g_config.set_temp_dir((dir.path + "/").c_str());
        MailUserFile f;
        f.stamp = 1;
        f.users.push_back(user("bob"));
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_EQ(save_mail_users_file(&f), 1);
        for (const char* d : {"index", "users", "mbox"})
            std::filesystem::create_directory(dir / d);
        auto store = std::make_shared<MailStoreSettings>();
        store->set_index_dir((dir / "index").c_str());
        store->set_user_dir((dir / "users/").c_str());
        store->set_mailbox_dir((dir / "mbox").c_str());
        store->set_user_next(1);
        mail_settings_put_store(store);
        auto smtp = std::make_shared<SmtpSnapshot>();
        smtp->local_domains = {"local.test"};
        mail_settings_put_smtp(smtp);
        account.set_transport_type(11);
        // The reader takes the name of the mailbox user from this field, so it must match the user
        // saved above.
        mail_account_transport(&account).set_smtp_hosts("bob");
        context.account = &account;
        offered.clear();
        pickup_set_hooks(&hooks);
    }
    void TearDown() override {
        pickup_set_hooks(nullptr);
        free_mail_users();
        mail_settings_put_store(nullptr);
        mail_settings_put_smtp(nullptr);
        RunStateTest::TearDown();
    }
    void store(int kind, const char* text) {
        MailUserRecord* bob = open_mail_user("bob", MAIL_USER_LOCK);
        ASSERT_NE(bob, nullptr);
        ASSERT_EQ(mailbox_store_message(bob, kind, "alice@remote.test", "bob@local.test",
                                        reinterpret_cast<const uint8_t*>(text), strlen(text)),
                  1);
        // The reader opens the same user with MAIL_USER_LOCK, so the record must be released
        // before it runs.
        release_mail_user(bob);
    }
};

TEST_F(OwnMailbox, EveryStoredMessageIsOffered) {
    free_mail_users();
    ASSERT_EQ(load_mail_users(10), 1);
    store(STORE_USER_DIR, "Subject: one\r\n\r\nfirst\r\n");
    store(STORE_MAILBOX_FILE, "Subject: two\r\n\r\nsecond\r\n");
    // "From inside" follows an empty line, just where copy_message would take a "From " line for
    // the start of the next message and stop. The test expects ">From inside"; copy_message writes
    // lines as it read them, so the ">" is already in the text it reads.
    store(STORE_MAILBOX_FILE, "Subject: three\r\n\r\nFrom inside\r\nthird\r\n");
    pickup_own_mailbox(&context);
    ASSERT_EQ(offered.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const std::string& m : offered)
        EXPECT_NE(m.rfind("From ", 0), 0u) << "offered as POP3 hands it, without the mbox line: " << m;
    // The text was stored with CRLF line ends and is expected back with a bare LF.
    EXPECT_EQ(offered[0].rfind("Subject: one\n", 0), 0u) << offered[0];
    EXPECT_NE(offered[1].find("\nsecond\n"), std::string::npos);
    EXPECT_EQ(offered[1].find("three"), std::string::npos) << "one message of the mailbox file only";
    EXPECT_NE(offered[2].find(">From inside\nthird\n"), std::string::npos) << offered[2];
    // The commit took them out of the store: nothing is offered again.
    offered.clear();
    pickup_own_mailbox(&context);
    EXPECT_TRUE(offered.empty());
    // is_empty throws for a missing path, so the user's directory itself must outlast the commit;
    // only the message file in it goes.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "users/bob"));
}

TEST_F(OwnMailbox, NothingWithoutTheMailUsers) {
    // With no users loaded the reader logs an error and returns before it opens the user or the
    // index.
    free_mail_users();
    pickup_own_mailbox(&context);
    EXPECT_TRUE(offered.empty());
}

} // namespace
