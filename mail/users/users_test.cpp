// The user index: address classes, the users' locks, the write-back after a POP3 session, the
// mailbox indexes and the list of lists.
#include "mail/users/users.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace {

// Makes one record in memory. The mailbox id is worked out from the name alone, so both users
// called "info" get the same id. A list gets its MailingList here because SetUp sets list options
// through that pointer.
MailUserText user(const char* name, uint8_t type, const char* data1 = "", const char* data2 = "") {
    MailUserText u;
    u.name = name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = data1;
    u.data2 = data2;
    if (type == MAIL_USER_LIST) u.list = std::make_unique<MailingList>();
    return u;
}

// A home with every kind of user, two local domains and the list server "listserv".
class MailUsers : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        MailUserFile f;
        // Differs from the stamp the fixed clock gives, so the POP3 test can see the first four
        // bytes of the file change.
        f.stamp = 1000;
        auto add = [&](MailUserText u) { f.users.push_back(std::move(u)); };
        // The order of these calls is part of the tests: a user's place is the index they expect.
        // A new user belongs at the end, and the count of 18 checked after loading has to follow.
        add(user("postmaster", MAIL_USER_MAILBOX, "pw"));              // 0
        add(user("listserv", MAIL_USER_MAILBOX, "pw"));                // 1
        add(user("info", MAIL_USER_MAILBOX, "pw"));                    // 2
        add(user("info", MAIL_USER_PROGRAM, "/usr/bin/true"));         // 3
        add(user("pm", MAIL_USER_ALIAS, "postmaster"));                // 4
        add(user("boss", MAIL_USER_ALIAS, "pm"));                      // 5
        add(user("loop1", MAIL_USER_ALIAS, "loop2"));                  // 6
        add(user("loop2", MAIL_USER_ALIAS, "loop1"));                  // 7
        add(user("fwd", MAIL_USER_FORWARD, "someone@example.net"));    // 8
        add(user("news", MAIL_USER_LIST));                             // 9
        add(user("*@relay.test", MAIL_USER_RELAY, "mx.relay.test"));   // 10
        add(user("*@any.test", MAIL_USER_RELAY, "mx.any.test"));       // 11
        add(user("dom", MAIL_USER_DOMAIN, "pw", "Example.COM"));       // 12
        add(user("sub", MAIL_USER_DOMAIN, "pw", "sub.test"));          // 13
        add(user("*@spam.test", MAIL_USER_REFUSED));                   // 14
        add(user("bad@*", MAIL_USER_REFUSED));                         // 15
        add(user("prog", MAIL_USER_PROGRAM, "/usr/bin/true"));         // 16
        add(user("hidden", MAIL_USER_LIST));                           // 17
        // For a list the second text is its description. List 9 keeps its default options and is
        // printed in the list of lists, while the bit 0x02 keeps list 17 out of it.
        f.users[9].second = "The news list";
        f.users[17].second = "Not shown";
        f.users[17].list->set_list_options(0x02);
        // These bits separate users that are otherwise of one kind: relay 11 from relay 10, domain
        // 13 from domain 12, and refused pattern 14 from pattern 15.
        f.users[11].head.set_any_client(1);
        f.users[13].head.set_subdomains(1);
        f.users[14].head.set_refuse_sender(1);
        // The offsets are collected only after the save, which lays the records out in the file.
        // The POP3 test patches its expected image at offsets[2].
        ASSERT_EQ(save_mail_users_file(&f), 1);
        offsets.clear();
        for (const MailUserText& u : f.users)
            offsets.push_back(u.offset);
        auto smtp = std::make_shared<SmtpSnapshot>();
        smtp_settings_defaults(&smtp->record, 1);
        // The second domain is stored in mixed case and looked up as "example.org", so a
        // comparison that minds case would fail the address table.
        smtp->local_domains = {"local.test", "Example.org"};
        mail_settings_put_smtp(smtp);
        auto store = std::make_shared<MailStoreSettings>();
        store->set_index_dir((dir.path + "/").c_str());
        mail_settings_put_store(store);
        // load_mail_users keeps an index that is already loaded, so one left by earlier code has
        // to go first, or the new file would not be read.
        free_mail_users();
        ASSERT_EQ(load_mail_users(100), 18);
        // A locking open tries three times, this far apart. With the normal 2000 ms each busy open
        // in the tests would take seconds.
        mail_users_set_lock_wait(50);
    }
    void TearDown() override {
        // The index, the settings and the lock wait are shared by the whole process, so each is
        // put back here for the tests that run afterwards.
        free_mail_users();
        mail_settings_put_smtp(nullptr);
        mail_settings_put_store(nullptr);
        mail_users_set_lock_wait(2000);
        config_set_home("");
        RunStateTest::TearDown();
    }
    std::vector<uint32_t> offsets;
};

TEST_F(MailUsers, AddressClasses) {
    struct {
        const char* address;
        int cls, index;
    } rows[] = {
        {.address = "postmaster", .cls = MAIL_CLASS_USER, .index = 0},
        {.address = "Postmaster@LOCAL.test", .cls = MAIL_CLASS_USER, .index = 0},
        {.address = "postmaster@foreign.test", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "nobody@local.test", .cls = MAIL_CLASS_NO_USER, .index = -1},
        {.address = "ListServ@example.org", .cls = MAIL_CLASS_LISTSERV, .index = -1}, // beats the user
        {.address = "info@local.test", .cls = MAIL_CLASS_USER, .index = 2},           // the first of two
        {.address = "pm@local.test", .cls = MAIL_CLASS_USER, .index = 0},
        {.address = "boss@local.test", .cls = MAIL_CLASS_USER, .index = 0}, // an alias of an alias
        {.address = "loop1@local.test", .cls = MAIL_CLASS_NO_USER, .index = -1}, // a cycle stops
        {.address = "fwd@example.org", .cls = MAIL_CLASS_FORWARD, .index = 8},
        {.address = "news@local.test", .cls = MAIL_CLASS_USER, .index = 9},
        {.address = "prog@local.test", .cls = MAIL_CLASS_USER, .index = 16},
        {.address = "x@relay.test", .cls = MAIL_CLASS_RELAY, .index = 10},
        {.address = "x@any.test", .cls = MAIL_CLASS_RELAY_ANY, .index = 11},
        {.address = "x@example.com", .cls = MAIL_CLASS_DOMAIN, .index = 12},
        {.address = "X@EXAMPLE.Com", .cls = MAIL_CLASS_DOMAIN, .index = 12},
        {.address = "x@a.example.com", .cls = MAIL_CLASS_NO_USER, .index = 12}, // no subdomain option
        {.address = "x@sub.test", .cls = MAIL_CLASS_DOMAIN, .index = 13},
        {.address = "x@deep.a.sub.test", .cls = MAIL_CLASS_DOMAIN, .index = 13},
        // Domains that only begin with or end in the letters of a domain mailbox's are not its.
        {.address = "x@example.com.evil.test", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@example.community", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@myexample.com", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@a.example.com.evil.test", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@evilsub.test", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@sub.test.evil", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1},
        {.address = "x@spam.test", .cls = MAIL_CLASS_NOT_LOCAL, .index = -1}, // refused ones never match
    };
    for (const auto& r : rows) {
        // 99 is neither a valid place nor -1, so a row that expects -1 also proves that the
        // function wrote to the index itself.
        int index = 99;
        EXPECT_EQ(resolve_local_address(r.address, &index), r.cls) << r.address;
        EXPECT_EQ(index, r.index) << r.address;
    }
    // The index pointer may be left out when only the class is wanted.
    EXPECT_EQ(resolve_local_address("fwd@local.test"), MAIL_CLASS_FORWARD);

    // The second argument picks the set of patterns. With 1 only those with the refuse-sender bit
    // count, here "*@spam.test"; with 0 only those without it, here "bad@*". Each address is
    // therefore refused in one role and passed in the other.
    EXPECT_EQ(match_refused_address("a@spam.test", 1), 1);
    EXPECT_EQ(match_refused_address("a@spam.test", 0), 0);
    EXPECT_EQ(match_refused_address("bad@x.test", 0), 1);
    EXPECT_EQ(match_refused_address("bad@x.test", 1), 0);
    EXPECT_EQ(match_refused_address("good@x.test", 0), 0);
}

// User 2 and user 3 are both called "info". While another thread holds user 2, a locking open has
// to fail instead of falling through to the program at place 3, which would hand the caller a
// different kind of user.
TEST_F(MailUsers, ALockedUserIsBusyNeverTheNextOfItsName) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    // The lock is recursive, so a second open on the same thread would succeed. Only another
    // thread can make the user busy.
    std::thread holder([&] {
        MailUserRecord* r = open_mail_user("info", MAIL_USER_LOCK);
        std::unique_lock<std::mutex> hold(m);
        held = r != nullptr;
        cv.notify_all();
        cv.wait(hold, [&] { return done; });
        // Released on the thread that opened it, because a mutex may be unlocked only by its
        // owner.
        release_mail_user(r);
    });
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return held; });
    }
    // A full address and a name in other capitals both lead to user 2, and both locking modes give
    // up after their tries.
    EXPECT_EQ(open_mail_user("info@local.test", MAIL_USER_LOCK), nullptr);
    EXPECT_EQ(open_mail_user("INFO", MAIL_USER_POP3), nullptr);
    // Reading without the lock still gives the first one.
    MailUserRecord* r = open_mail_user("info", MAIL_USER_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->user.head.user_type(), MAIL_USER_MAILBOX);
    release_mail_user(r);
    {
        // The flag changes under the mutex, so the holder cannot miss the wake-up between testing
        // it and going to sleep.
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_all();
    // After the join the holder has released user 2, so the next open cannot meet its lock.
    holder.join();
    r = open_mail_user("info", MAIL_USER_LOCK);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->user.head.user_type(), MAIL_USER_MAILBOX);
    EXPECT_EQ(r->index, 2);
    release_mail_user(r);

    // An alias opens the user it names; a cycle of aliases opens nothing.
    r = open_mail_user("boss", MAIL_USER_LOCK);
    ASSERT_NE(r, nullptr);
    // "boss" names "pm", which names "postmaster": places 5, 4 and 0. The record returned is that
    // of the last one.
    EXPECT_EQ(r->user.name, "postmaster");
    release_mail_user(r);
    EXPECT_EQ(open_mail_user("loop1", MAIL_USER_LOCK), nullptr);
    EXPECT_EQ(open_mail_user("nobody", MAIL_USER_READ), nullptr);
    EXPECT_EQ(open_mail_user("*@spam.test", MAIL_USER_READ), nullptr);
    // Every lock taken above was given back.
    for (int i : {0, 2, 4, 5, 6, 7}) {
        auto e = mail_user_entry(i);
        ASSERT_TRUE(e->lock.try_lock()) << i;
        e->lock.unlock();
    }
}

// Nanoseconds since the epoch: 0x61000000 seconds times 10^9. The cast comes before the
// multiplication because the product, about 1.6 * 10^18, needs 64 bits.
int64_t fixed_wall() {
    return int64_t(0x61000000) * 1000000000;
}
int64_t fixed_monotonic() {
    return 1;
}

TEST_F(MailUsers, ReleaseAfterAPop3SessionWritesStampAndHeadOnly) {
    static const ClockSource clock{fixed_wall, fixed_monotonic};
    clock_set_source(&clock);
    std::string path = dir / "mailuser.tav";
    std::string before = read_text(path);
    MailUserRecord* r = open_mail_user("info", MAIL_USER_LOCK);
    ASSERT_NE(r, nullptr);
    // Changes the record in memory only. A release after mode MAIL_USER_LOCK drops it, whereas the
    // same change after MAIL_USER_POP3 is written below.
    r->user.head.set_last_login(0x12345678);
    release_mail_user(r);
    EXPECT_EQ(read_text(path), before); // no POP3 session: nothing written

    r = open_mail_user("info", MAIL_USER_POP3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->user.head.held(), 1u);
    r->user.head.set_last_login(0x12345678);
    // Read meanwhile without the lock (as a failed second log-in does): its release writes nothing and
    // leaves the session's write-back in place.
    MailUserRecord* peek = open_mail_user("info", MAIL_USER_READ);
    ASSERT_NE(peek, nullptr);
    // A value unlike the session's, so that a write by the wrong release would show in the file.
    peek->user.head.set_last_login(0x0BADF00D);
    release_mail_user(peek);
    EXPECT_EQ(read_text(path), before);
    release_mail_user(r);
    std::string after = read_text(path);
    ASSERT_EQ(after.size(), before.size());
    // The expected file is the old one with eight bytes replaced: the stamp at the start and the
    // log-in time four bytes into user 2's record. Comparing whole files catches a stray write
    // anywhere else.
    std::string want = before;
    // Both values are stored low byte first, so 0x61000000 becomes 00 00 00 61. memcpy with a
    // fixed length is used because the bytes include zeros, at which a string copy would stop.
    memcpy(&want[0], "\x00\x00\x00\x61", 4);
    memcpy(&want[offsets[2] + 4], "\x78\x56\x34\x12", 4);
    EXPECT_EQ(after, want);
}

// The record was opened at an offset that is no longer right when it is released. Writing there
// blindly would damage another user's record, so the release has to find its user in the file as
// it now is.
TEST_F(MailUsers, ReleaseIntoAFileReplacedSinceFindsTheUser) {
    MailUserRecord* r = open_mail_user("info", MAIL_USER_POP3);
    ASSERT_NE(r, nullptr);
    r->user.head.set_last_login(0x12345678);
    // The configuration program saves meanwhile: a user in front, so every offset moves.
    MailUserFile f;
    ASSERT_EQ(load_mail_users_file(100, &f), 1);
    // One user in front moves "info" from place 2 to 3 and the program of the same name from 3 to
    // 4.
    f.users.insert(f.users.begin(), user("aaa", MAIL_USER_MAILBOX, "pw"));
    ASSERT_EQ(save_mail_users_file(&f), 1);
    std::string before = read_text(dir / "mailuser.tav");
    release_mail_user(r);
    MailUserFile back;
    ASSERT_EQ(load_mail_users_file(100, &back), 1);
    ASSERT_EQ(back.users.size(), 19u);
    EXPECT_EQ(back.users[3].name, "info");
    EXPECT_EQ(back.users[3].head.last_login(), 0x12345678u) << "written where the user is now";
    EXPECT_EQ(back.users[4].head.last_login(), 0u) << "not into the record that took its old place";
    std::string after = read_text(dir / "mailuser.tav");
    ASSERT_EQ(after.size(), before.size());
    // Starts after the four stamp bytes and takes as many bytes as the record's offset, so it ends
    // at offset + 4, exactly where the log-in time begins.
    EXPECT_EQ(after.substr(4, back.users[3].offset), before.substr(4, back.users[3].offset)) << "nothing before it";

    // A file that no longer holds the user gets nothing.
    r = open_mail_user("prog", MAIL_USER_POP3);
    ASSERT_NE(r, nullptr);
    r->user.head.set_last_login(0x11111111);
    // "prog" was at place 16 and moved to 17 with the insertion. The check guards the erase below
    // against removing another user.
    ASSERT_EQ(f.users[17].name, "prog");
    f.users.erase(f.users.begin() + 17);
    ASSERT_EQ(save_mail_users_file(&f), 1);
    // Read again after the second save, so the comparison shows only what the release does.
    before = read_text(dir / "mailuser.tav");
    release_mail_user(r);
    EXPECT_EQ(read_text(dir / "mailuser.tav"), before);
}

TEST_F(MailUsers, MailboxIndexes) {
    MailUserRecord* r = open_mail_user("postmaster", MAIL_USER_READ);
    ASSERT_NE(r, nullptr);
    std::vector<MailboxIndexEntry> e;
    EXPECT_EQ(read_mailbox_index(r, &e), 0); // none yet
    char name[32];
    // The file name is the mailbox id in lower-case hexadecimal without leading zeros, in the
    // index directory that SetUp put into the store settings.
    snprintf(name, sizeof name, "%x.box", mail_user_mailbox_id("postmaster"));
    std::vector<MailboxIndexEntry> three(3);
    for (int i = 0; i < 3; i++)
        three[size_t(i)].set_message_number(uint32_t(i + 1));
    std::vector<uint8_t> image;
    mailbox_index_image_build(three, &image);
    write_text(dir / name, std::string(image.begin(), image.end()));
    EXPECT_EQ(read_mailbox_index(r, &e), 3);
    EXPECT_EQ(e[2].message_number(), 3u);
    // A crash during an append: the torn entry goes, the mailbox stays readable.
    write_text(dir / name, std::string(image.begin(), image.end()) + std::string(9, '\x01'));
    EXPECT_EQ(read_mailbox_index(r, &e), 3);
    // An empty file counts as an empty mailbox, the same answer as for no file at all.
    write_text(dir / name, "");
    EXPECT_EQ(read_mailbox_index(r, &e), 0);
    // Present but unreadable.
    std::filesystem::remove(dir / name);
    // A directory under the file's name exists but cannot be read as an index. The answer -1 lets
    // a caller tell this from an empty mailbox.
    std::filesystem::create_directory(dir / name);
    EXPECT_EQ(read_mailbox_index(r, &e), -1);
    release_mail_user(r);
}

TEST_F(MailUsers, ListOfListsAndIndexLimits) {
    std::string out = dir / "lists.txt";
    BufferedFile* f = file_open(out.c_str(), "wcb");
    ASSERT_NE(f, nullptr);
    list_descriptions(f);
    // Closed before reading back, so that buffered text has reached the file.
    file_close(f);
    EXPECT_EQ(read_text(out), "news: The news list\n");

    // A loaded index stays until it is freed; the limit holds.
    EXPECT_EQ(load_mail_users(3), 18);
    EXPECT_EQ(free_mail_users(), 18);
    // After the free the limit takes effect: the file still has 18 users, but only the first 3
    // places are filled.
    EXPECT_EQ(load_mail_users(3), 3);
    free_mail_users();
    std::filesystem::remove(dir / "mailuser.tav");
    // A missing file gives an empty index that still counts as loaded. The local domains come from
    // the SMTP settings, so the address below is local without a user, not foreign.
    EXPECT_EQ(load_mail_users(100), 0);
    EXPECT_TRUE(mail_users_loaded());
    EXPECT_EQ(resolve_local_address("postmaster@local.test"), MAIL_CLASS_NO_USER);
}

} // namespace
