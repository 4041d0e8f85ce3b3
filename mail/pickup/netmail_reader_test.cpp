// The gateway netmail reader over a netmail folder: split parts joined in order whatever their numbers,
// kludge lines too short to hold a group, and which messages are the account's at all.
#include "mail/pickup/pickup.h"

#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "mailer/packet/message.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

// Runs pickup_gateway_netmail over real message files in a temporary folder and watches what it
// hands to the dispatch hook. SetUp installs scripted() as that hook; it records each text in
// offered and returns answer. A test writes its files with write_msg, sets answer, runs the
// reader, then compares offered with the files left in the folder. Both globals outlive a test, so
// SetUp resets them.
std::vector<std::string> offered;
int answer = 1;
int scripted(PickupContext*, BufferedFile* f, uint32_t, int) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    // Every call adds an entry, an empty one when nothing follows the header, so offered.size()
    // counts the messages handed over.
    offered.push_back(text.size() > MessageHeader::SIZE ? text.substr(MessageHeader::SIZE) : "");
    return answer;
}
const PickupHooks hooks = {.dispatch = scripted};

// The gateway is 2:5020/999 and the stranger 2:5020/7: they differ in the node number alone, so
// that number decides the "from another node" case.
const FtnAddress own = {0, 2, 5020, 100, 0}, gateway = {0, 2, 5020, 999, 0}, stranger = {0, 2, 5020, 7, 0};

// "\x01SPLIT: <date> @net/node" padded to character 40, then the group, a blank and "part/total".
std::string split_line(const char* key, const char* numbers) {
    std::string t = "SPLIT: 19 Dec 26 18:00:00 @5020/999";
    // The text has 35 characters, so five blanks are added and the group starts at index 40, or 41
    // counting the leading \x01. A group of another length moves only the numbers behind it.
    t.resize(40, ' ');
    return "\x01" + t + key + " " + numbers + " +++++++++++\r";
}

struct NetmailReader : RunStateTest {
    MailAccount account{};
    PickupContext context;
    std::string folder;
    std::vector<FtnAddress> akas{own}; // the tables keep a view of it
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        config_set_home(dir.path.c_str());
        g_config.set_temp_dir((dir.path + "/").c_str());
        g_config.set_keep_fetched_mail(0);
        folder = dir.path + "/netmail/";
        mkdir(folder.c_str(), 0700);
        ftn_settings().netmail_dir = folder;
        ftn_settings().headers_carry_zone_point = true;
        netmail_reset_numbering();
        address_set_tables(akas, {}, {});
        account.set_transport_type(2);
        account.set_from_user("bob");
        address_store(mail_account_transport(&account).gateway_address(), &gateway);
        context.account = &account;
        offered.clear();
        answer = 1;
        pickup_set_hooks(&hooks);
    }
    void TearDown() override {
        pickup_set_hooks(nullptr);
        // The tables view akas, a member of this fixture, so they are emptied before it is
        // destroyed.
        address_set_tables({}, {}, {});
        netmail_reset_numbering();
        RunStateTest::TearDown();
    }
    uint32_t write_msg(const std::string& text, const char* to = "Bob", const FtnAddress& from = gateway,
                       uint32_t attributes = 0x0001) {
        uint32_t n = 0;
        BufferedFile* f = netmail_create_next(&n);
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function
        // returning uint32_t cannot do.
        EXPECT_NE(f, nullptr);
        msg_write_header(FORM_MSG, f, "Gate", to, &attributes, "Mail", "19 Dec 26  18:00:00", &from, &own, nullptr);
        file_write(text.data(), 1, text.size() + 1, f); // with its NUL
        file_close(f);
        return n;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        // readdir gives no fixed order. The sort is by text, so "10.msg" would come before
        // "2.msg".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(NetmailReader, SplitPartsOutOfOrderBecomeOneNetmail) {
    // Part 2 becomes 1.msg, part 1 becomes 2.msg and part 3 becomes 3.msg, so file order alone
    // would join them wrongly.
    write_msg(split_line("12345", "02/03") + "\x01MSGID: 2:5020/999 2\rsecond part\r---\r\x01Via x\r");
    write_msg(split_line("12345", "01/03") + "first part\r--- \r---\r * Origin: gate (2:5020/999)\r");
    write_msg(split_line("12345", "03/03") + "third part\r");
    // Not consumed, the joined netmail stays in the folder as 4.msg, where its stored form can be
    // compared with the offered text.
    answer = 0;
    pickup_gateway_netmail(&context);
    ASSERT_EQ(offered.size(), 1u);
    const std::string& text = offered[0];
    size_t a = text.find("first part\r"), b = text.find("second part\r"), c = text.find("third part\r");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(text.find(split_line("12345", "00/03")), std::string::npos) << "the group's mark is gone";
    EXPECT_EQ(text.find("MSGID: 2:5020/999 2"), std::string::npos) << "later parts' kludges stay out";
    EXPECT_EQ(text.find("Origin"), std::string::npos) << "offered up to the tear line";
    EXPECT_EQ(names(), std::vector<std::string>{"4.msg"}) << "the joined netmail, kept; its parts gone";
    std::string joined = read_text(folder + "4.msg");
    // The first part holds both "--- " and "---"; the expected text has the plain "---" right
    // after the third part, so the moved block starts there and not at the line with the blank.
    EXPECT_NE(joined.find("third part\r---\r * Origin: gate (2:5020/999)\r"), std::string::npos)
        << "the first part's tear line block at the end";
    answer = 1;
    offered.clear();
    pickup_gateway_netmail(&context);
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_TRUE(names().empty());
}

TEST_F(NetmailReader, IncompleteOrShortSplitsAreSingleMessages) {
    // This kludge ends long before index 40, where a group would start.
    write_msg("\x01SPLIT: short\rshort kludge\r");
    write_msg(split_line("777", "01/02") + "a part without its other\r");
    write_msg(split_line("88888", "01/1000") + "a total out of range\r");
    answer = 0;
    pickup_gateway_netmail(&context);
    EXPECT_EQ(offered.size(), 3u);
    // The extra parentheses keep the macro from splitting its arguments at the commas of the list.
    EXPECT_EQ(names(), (std::vector<std::string>{"1.msg", "2.msg", "3.msg"}));
}

TEST_F(NetmailReader, OnlyTheAccountsNetmail) {
    // Each rejected case changes one thing from an accepted message: the name, the sender, or one
    // more attribute bit (0x0009 is 0x0001 + 0x0008, 0x0021 is 0x0001 + 0x0020). "BOB" against the
    // account's "bob" shows that case does not matter.
    struct Case {
        const char* name;
        const char* to;
        FtnAddress from;
        uint32_t attributes;
        bool offered;
    } cases[] = {
        {.name = "for bob from the gateway", .to = "BOB", .from = gateway, .attributes = 0x0001, .offered = true},
        {.name = "for someone else", .to = "Alice", .from = gateway, .attributes = 0x0001, .offered = false},
        {.name = "from another node", .to = "Bob", .from = stranger, .attributes = 0x0001, .offered = false},
        {.name = "sent", .to = "Bob", .from = gateway, .attributes = 0x0009, .offered = false},
        {.name = "in transit", .to = "Bob", .from = gateway, .attributes = 0x0021, .offered = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f '" + folder + "'*").c_str());
        netmail_reset_numbering();
        offered.clear();
        write_msg("hello\r", c.to, c.from, c.attributes);
        pickup_gateway_netmail(&context);
        EXPECT_EQ(offered.size(), c.offered ? 1u : 0u);
        // With answer at 1 an offered message leaves the folder empty, while one that is passed
        // over must still be there.
        EXPECT_EQ(names().empty(), c.offered) << "consumed ones go";
    }
}

} // namespace
