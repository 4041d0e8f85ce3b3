// The four mailbox stores: the stored form of a spool text, the files each kind makes, the 17-byte
// index entries, the reading side, and what a failure leaves behind.
#include "mail/store/store.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/os/util.h"
#include "mail/users/users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

const time_t STORED = 1700000000; // Tue Nov 14 22:13:20 2023 UTC

// The wall clock in nanoseconds. The cast widens before the multiplication: 1700000000 *
// 1000000000 is 1.7e18, which fits in int64_t but in nothing narrower.
int64_t stored_wall() {
    return int64_t(STORED) * 1000000000;
}
int64_t zero_monotonic() {
    return 0;
}
const ClockSource fixed_clock{stored_wall, zero_monotonic};

// A spool text in SMTP form with the cases the stored form must get right: a dot-stuffed line, a
// lone CR inside a line, a body line that begins "From ".
const char SPOOL[] = "Received: from x\r\n  by y\r\nSubject: Hi\r\n\r\nline one\r\n..dots\r\nlone\rCR\r\nFrom here\r\n";

// The stored form of SPOOL up to its last body line, with the message number of X-UIDL.
std::string head(const std::string& number) {
    // The body's last line is left out because the kinds store it differently, so callers append
    // "From here\n" or ">From here\n\n" themselves. The lone CR of SPOOL counts as a line end
    // here, which is why "lone" and "CR" stand on two lines. The number is decimal, unlike the
    // hexadecimal file names.
    return "From alice@remote.test  Tue Nov 14 22:13:20 2023\n"
           "Received: from x\n  by y\nSubject: Hi\n"
           "Return-Path: <alice@remote.test>\nX-Rcpt: bob@local.test\nX-UIDL: 1700000000." +
           number + "\n\nline one\n.dots\nlone\nCR\n";
}

// Fixes recipient and time so that a case varies only by text, kind, sender and number. The length
// comes from strlen, so a text with a NUL byte would be cut short at it.
std::string image(const char* text, int kind, uint32_t* size, const char* sender = "alice@remote.test",
                  uint32_t number = 26) {
    return mailbox_message_image(sender, "bob@local.test", reinterpret_cast<const uint8_t*>(text), strlen(text),
                                 STORED, number, kind, size);
}

TEST(MailboxImage, StoredFormOfASpoolText) {
    struct Case {
        const char* name;
        const char* text;
        int kind;
        const char* sender;
        std::string want;
        // Counted from the line after "From ", with two bytes for every line end. For "A: b" with
        // body "end" that is 6 + 17 + 24 + 23 + 2 + 5 = 77. Quoting a body line adds one byte,
        // hence 161 against 160, while the empty line that closes a kind 3 message is not counted.
        uint32_t size;
    } cases[] = {
        {.name = "kinds 0 to 2 keep a From line of the body",
         .text = SPOOL,
         .kind = STORE_USER_DIR,
         .sender = "alice@remote.test",
         .want = head("26") + "From here\n",
         .size = 160},
        {.name = "kind 3 quotes it and ends with an empty line",
         .text = SPOOL,
         .kind = STORE_MAILBOX_FILE,
         .sender = "alice@remote.test",
         .want = head("26") + ">From here\n\n",
         .size = 161},
        {.name = "a header without a body gets the lines at its end",
         .text = "Subject: x\r\n",
         .kind = STORE_NUMBERED,
         .sender = "alice@remote.test",
         .want = "From alice@remote.test  Tue Nov 14 22:13:20 2023\nSubject: x\n"
                 "Return-Path: <alice@remote.test>\nX-Rcpt: bob@local.test\nX-UIDL: 1700000000.26\n\n",
         .size = 95},
        {.name = "a last line without its end gets one",
         .text = "A: b\r\n\r\nend",
         .kind = STORE_USER_DIR,
         .sender = "",
         .want = "From   Tue Nov 14 22:13:20 2023\nA: b\nReturn-Path: <>\nX-Rcpt: bob@local.test\n"
                 "X-UIDL: 1700000000.26\n\nend\n",
         .size = 77},
    };
    for (const Case& c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(image(c.text, c.kind, &size, c.sender), c.want) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
}

MailUserText user(const char* name, uint8_t type) {
    MailUserText u;
    u.name = name;
    // The mailbox id is derived from the name, and index_bytes() derives it again in the same way
    // to find the user's index file.
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = "pw";
    return u;
}

class MailboxStore : public RunStateTest {
  protected:
    // Builds a complete mail setup in the test's own directory: user file, empty store
    // directories, settings with known running numbers, then the loaded users. Local time is set
    // to UTC because head() spells the date of the "From " line in UTC; tzset makes the C library
    // take up the changed TZ.
    void SetUp() override {
        RunStateTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        clock_set_source(&fixed_clock);
        config_set_home(dir.path.c_str());
        MailUserFile f;
        f.stamp = 1;
        // Two of the names could lead out of a store directory. They are loaded like the others,
        // as the count of 4 below demands, so refusing them is left to the store itself.
        for (const char* name : {"bob", "carol", "../evil", "a/b"})
            f.users.push_back(user(name, MAIL_USER_MAILBOX));
        ASSERT_EQ(save_mail_users_file(&f), 1);
        for (const char* d : {"index", "users", "uucp", "numbered", "mbox"})
            std::filesystem::create_directory(dir / d);
        auto store = std::make_shared<MailStoreSettings>();
        // Some of the directories are given with a closing slash and some without, so the paths
        // the tests expect hold only if the store copes with both forms.
        store->set_index_dir((dir / "index").c_str());
        store->set_user_dir((dir / "users/").c_str());
        store->set_uucp_spool((dir / "uucp").c_str());
        store->set_numbered_dir((dir / "numbered/").c_str());
        store->set_mailbox_dir((dir / "mbox").c_str());
        // The tests' file names and X-UIDL numbers follow from these starts: 0x1a gives "1a.msg"
        // and 26, 0x1b gives "0MR001B" and 27, and 5 gives "5.txt" and 5. Changing one means
        // changing the expected texts too.
        store->set_user_next(0x1a);
        store->set_numbered_next(5);
        store->set_uucp_next(0x1b);
        store->set_uucp_system("corvan");
        mail_settings_put_store(store);
        auto smtp = std::make_shared<SmtpSnapshot>();
        smtp->local_domains = {"local.test"};
        mail_settings_put_smtp(smtp);
        free_mail_users();
        ASSERT_EQ(load_mail_users(100), 4);
        // Bob stays locked until TearDown, because storing a message requires the user's lock to
        // be held by the caller.
        bob = open_mail_user("bob", MAIL_USER_LOCK);
        ASSERT_NE(bob, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so bob may still be
        // null. He is released before the user table he came from is freed.
        if (bob) release_mail_user(bob);
        free_mail_users();
        mail_settings_put_store(nullptr);
        mail_settings_put_smtp(nullptr);
        config_set_home("");
        unsetenv("TZ");
        tzset();
        RunStateTest::TearDown();
    }
    // Stores for bob and passes the raw result on: 1, 0 or -1. last_failure is written only when
    // the result is not 1 and is not cleared by a later success, so it is meaningful only right
    // after a failed call.
    int store(int kind, const char* text = SPOOL, MailboxIndexEntry* entry = nullptr, const char* recipient =
                                                                                          "bob@local.test") {
        StoreFailure why;
        int r = mailbox_store_message(bob, kind, "alice@remote.test", recipient,
                                      reinterpret_cast<const uint8_t*>(text), strlen(text), entry, &why);
        if (r != 1) last_failure = std::to_string(why.message) + " " + why.path;
        return r;
    }
    std::string index_bytes() {
        char name[32];
        snprintf(name, sizeof name, "index/%x.box", mail_user_mailbox_id("bob"));
        return read_text(dir / name);
    }
    // Reads at most n bytes from where the entry's message opens, and trims the string to what
    // really came. The reading does not stop at the message's end, so for a mailbox file a large n
    // runs on into the messages behind it. The entry is passed by pointer because opening may mark
    // it deleted.
    std::string read_open(MailboxIndexEntry* e, size_t n) {
        BufferedFile* f = maildrop_open_message(bob, e);
        if (!f) return "(none)";
        std::string s(n, '\0');
        s.resize(file_read(s.data(), 1, n, f));
        file_close(f);
        return s;
    }
    MailUserRecord* bob = nullptr;
    std::string last_failure;
};

// The expected 17 bytes of an index entry, put together by hand so that the tests pin the layout
// on disk: one flag byte, then four 32-bit values, lowest byte first. A size of 160 becomes A0 00
// 00 00, and STORED, 0x6553F100, becomes 00 F1 53 65. In the flags the storage kind starts at bit
// 1: kinds 0 to 3 appear as 0x10, 0x12, 0x14 and 0x16.
std::string entry_image(uint8_t flags, uint32_t size, uint32_t position, uint32_t stored, uint32_t number) {
    std::string s(1, char(flags));
    for (uint32_t v : {size, position, stored, number})
        for (int i = 0; i < 4; i++)
            s += char((v >> (8 * i)) & 0xFF);
    return s;
}

TEST_F(MailboxStore, EachKindWritesItsFilesAndIndexEntry) {
    struct Case {
        int kind;
        std::vector<std::pair<std::string, std::string>> files;
        std::string entry;
    } cases[] = {
        {.kind = STORE_USER_DIR,
         .files = {{"users/bob/1a.msg", head("26") + "From here\n"}},
         .entry = entry_image(0x10, 160, 0x1a, uint32_t(STORED), 0x1a)},
        {.kind = STORE_UUCP_JOB,
         .files = {{"uucp/0MR001B.d", head("27") + "From here\n"},
                   {"uucp/0MR001B.cmd", "# Corvane 2.26\nU uucp local.test\nZ\nF D.local.MR001B\n"
                                        "I D.local.MR001B\nC rmail bob@local.test\n"}},
         .entry = entry_image(0x12, 160, 0x1b, uint32_t(STORED), 0x1b)},
        {.kind = STORE_NUMBERED,
         .files = {{"numbered/5.txt", head("5") + "From here\n"},
                   {"numbered/5.wrk", "To: bob@local.test\nFrom: alice@remote.test\n"}},
         .entry = entry_image(0x14, 159, 5, uint32_t(STORED), 5)},
    };
    // Grows with each case, since all three kinds append to the same index of bob; the comparison
    // thus also shows that earlier entries stay untouched.
    std::string index;
    for (const Case& c : cases) {
        MailboxIndexEntry e;
        ASSERT_EQ(store(c.kind, SPOOL, &e), 1) << c.kind << " " << last_failure;
        for (const auto& [name, text] : c.files)
            EXPECT_EQ(read_text(dir / name), text) << name;
        index += c.entry;
        EXPECT_EQ(index_bytes(), index) << c.kind;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes), 17), c.entry) << c.kind;
        // The longest of these messages is 197 bytes, 49 of them the "From " line, so asking for
        // 200 reads it whole and would also show stray bytes behind it.
        EXPECT_EQ(read_open(&e, 200), head(c.kind == STORE_USER_DIR ? "26" : c.kind == STORE_NUMBERED ? "5" : "27") +
                                          "From here\n")
            << c.kind;
    }
    // The running numbers went on past the ones used.
    std::shared_ptr<const MailStoreSettings> s = mail_store_settings();
    EXPECT_EQ(s->user_next(), 0x1bu);
    EXPECT_EQ(s->numbered_next(), 6u);
    EXPECT_EQ(s->uucp_next(), 0x1cu);
}

TEST_F(MailboxStore, MailboxFileAppendsAndOpensAtEachFromLine) {
    MailboxIndexEntry first, second;
    ASSERT_EQ(store(STORE_MAILBOX_FILE, SPOOL, &first), 1);
    ASSERT_EQ(store(STORE_MAILBOX_FILE, "S: 2\r\n\r\nsecond\r\n", &second), 1);
    // The message number is taken from the returned entry, so the test does not depend on which
    // running number the mailbox file kind draws from.
    std::string one = head(std::to_string(first.message_number())) + ">From here\n\n";
    std::string two = "From alice@remote.test  Tue Nov 14 22:13:20 2023\nS: 2\nReturn-Path: <alice@remote.test>\n"
                      "X-Rcpt: bob@local.test\nX-UIDL: 1700000000." +
                      std::to_string(second.message_number()) + "\n\nsecond\n\n";
    EXPECT_EQ(read_text(dir / "mbox/bob"), one + two);
    // What POP3 sends: the lines after the "From " line up to the separating empty line, as CR LF lines.
    auto pop3 = [](const std::string& stored) {
        // Cuts the "From " line, then the LF of the separating empty line, and adds one byte per
        // remaining LF for its CR. "From x\nab\n\n" becomes "ab\n", 3 bytes and one LF, so 4.
        std::string sent = stored.substr(stored.find('\n') + 1);
        sent.pop_back();
        return uint32_t(sent.size() + size_t(std::count(sent.begin(), sent.end(), '\n')));
    };
    // For this kind the position is a byte offset in the mailbox file: 0 for the first message and
    // the length of the first for the second.
    EXPECT_EQ(index_bytes(), entry_image(0x16, pop3(one), 0, uint32_t(STORED), first.message_number()) +
                                 entry_image(0x16, pop3(two), uint32_t(one.size()), uint32_t(STORED),
                                             second.message_number()));
    EXPECT_EQ(read_open(&second, 5), "From ");
    // Reading far past the message's length gives exactly this text only because it is the last
    // one in the file.
    EXPECT_EQ(read_open(&second, 1000), two);
    EXPECT_FALSE(exists(dir / "mbox/bob.lock"));
    struct stat st;
    ASSERT_EQ(stat((dir / "mbox/bob").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MailboxStore, NumberedStoreSkipsTakenNumbersWhateverTheirExtension) {
    write_text(dir / "numbered/5.txt", "old");
    // Number 6 counts as taken although "6.txt" itself would be free, so the message goes to 7 and
    // the running number moves on to 8.
    write_text(dir / "numbered/6.XYZ", "old");
    MailboxIndexEntry e;
    ASSERT_EQ(store(STORE_NUMBERED, SPOOL, &e), 1);
    EXPECT_EQ(e.position(), 7u);
    EXPECT_EQ(read_text(dir / "numbered/5.txt"), "old");
    EXPECT_TRUE(exists(dir / "numbered/7.txt"));
    EXPECT_TRUE(exists(dir / "numbered/7.wrk"));
    EXPECT_EQ(mail_store_settings()->numbered_next(), 8u);
}

TEST_F(MailboxStore, UserDirectoryIsMadeAndAnOldMessageNeverAppendedTo) {
    // After a crash the running number repeats: the old message stays, the new one takes the next name.
    std::filesystem::create_directory(dir / "users/bob");
    // Carries the number that SetUp left as the next one, so the store's first choice of name
    // collides and it has to move on to 0x1b.
    write_text(dir / "users/bob/1a.msg", "old message\n");
    MailboxIndexEntry e;
    ASSERT_EQ(store(STORE_USER_DIR, SPOOL, &e), 1);
    EXPECT_EQ(read_text(dir / "users/bob/1a.msg"), "old message\n");
    EXPECT_EQ(e.position(), 0x1bu);
    EXPECT_TRUE(exists(dir / "users/bob/1b.msg"));
}

// The result must be -1 and not 0, since 0 means the delivery may be tried again later. User names
// matter where they become part of a path. Recipients matter for the UUCP job, whose "C rmail"
// line carries them as a command argument: a semicolon, a leading dash, a space or a quote could
// change what that line means.
TEST_F(MailboxStore, UnsafeNamesAndRecipientsAreRefusedForGood) {
    struct Case {
        const char* user;
        int kind;
        const char* recipient;
    } cases[] = {
        {.user = "../evil", .kind = STORE_USER_DIR, .recipient = "x@local.test"},
        {.user = "../evil", .kind = STORE_MAILBOX_FILE, .recipient = "x@local.test"},
        {.user = "a/b", .kind = STORE_MAILBOX_FILE, .recipient = "x@local.test"},
        {.user = "bob", .kind = STORE_UUCP_JOB, .recipient = "a;b@local.test"},
        {.user = "bob", .kind = STORE_UUCP_JOB, .recipient = "-oQ/tmp@local.test"},
        {.user = "bob", .kind = STORE_UUCP_JOB, .recipient = "a b@local.test"},
        {.user = "bob", .kind = STORE_UUCP_JOB, .recipient = "\"a\"@local.test"},
    };
    for (const Case& c : cases) {
        // For the bob rows this opens a user whose lock SetUp already holds on the same thread, so
        // a second open must succeed there; each open is paired with its own release.
        MailUserRecord* u = open_mail_user(c.user, MAIL_USER_LOCK);
        ASSERT_NE(u, nullptr) << c.user;
        EXPECT_EQ(mailbox_store_message(u, c.kind, "a@b.test", c.recipient, reinterpret_cast<const uint8_t*>(SPOOL),
                                        strlen(SPOOL)),
                  -1)
            << c.user << " " << c.recipient;
        release_mail_user(u);
    }
    // A refusal must come before anything is made, so not even a user directory or an empty
    // mailbox file may exist afterwards.
    for (const char* d : {"users", "uucp", "mbox", "index"})
        EXPECT_TRUE(std::filesystem::is_empty(dir / d)) << d;
    // Both "users/../evil" and "mbox/../evil" would end up at this path.
    EXPECT_FALSE(exists(dir / "evil"));
}

TEST_F(MailboxStore, ReadingSide) {
    MailboxIndexEntry e;
    ASSERT_EQ(store(STORE_USER_DIR, SPOOL, &e), 1);
    MailboxIndexEntry deleted = e;
    deleted.set_deleted(1);
    EXPECT_EQ(maildrop_open_message(bob, &deleted), nullptr);
    MailboxIndexEntry kind5 = e;
    // The message file still exists here; an unknown kind opens nothing, but it does not count as
    // a missing message, so the entry is not marked deleted.
    kind5.set_storage_kind(5);
    EXPECT_EQ(maildrop_open_message(bob, &kind5), nullptr);
    EXPECT_FALSE(kind5.deleted());
    // A message file gone since is marked deleted.
    std::filesystem::remove(dir / "users/bob/1a.msg");
    EXPECT_EQ(maildrop_open_message(bob, &e), nullptr);
    EXPECT_TRUE(e.deleted());
    // A position past the end of the mailbox file opens nothing.
    MailboxIndexEntry m;
    ASSERT_EQ(store(STORE_MAILBOX_FILE, SPOOL, &m), 1);
    // The mailbox file exists and only the offset is wrong, so the entry must keep its undeleted
    // state, unlike the missing file above.
    m.set_position(100000);
    EXPECT_EQ(maildrop_open_message(bob, &m), nullptr);
    EXPECT_FALSE(m.deleted());
    // The files a commit deletes.
    MailboxIndexEntry j;
    ASSERT_EQ(store(STORE_UUCP_JOB, SPOOL, &j), 1);
    std::vector<std::string> paths;
    // The order matters to the checks below: data file first, then command file. The third path,
    // the side file, is only checked for existence.
    ASSERT_EQ(maildrop_message_files(bob, j, &paths), 3);
    EXPECT_EQ(path_base_name(paths[0].c_str()), std::string("0MR001B.d"));
    EXPECT_EQ(path_base_name(paths[1].c_str()), std::string("0MR001B.cmd"));
    for (const std::string& p : paths)
        EXPECT_TRUE(exists(p)) << p;
    EXPECT_EQ(maildrop_message_files(bob, m, &paths), 0);
}

TEST_F(MailboxStore, AppendAfterATornIndexEntryStartsOnAWholeEntry) {
    MailboxIndexEntry e;
    ASSERT_EQ(store(STORE_USER_DIR, SPOOL, &e), 1);
    char name[32];
    snprintf(name, sizeof name, "index/%x.box", mail_user_mailbox_id("bob"));
    // Leaves 17 + 9 = 26 bytes. The next append must cut back to 17 and end at 34, two whole
    // entries. Appended at 26 instead, the new entry would be read out of step, its first 8 bytes
    // joined to the 9 torn ones.
    write_text(dir / name, index_bytes() + std::string(9, '\x01'));
    MailboxIndexEntry f;
    ASSERT_EQ(store(STORE_USER_DIR, SPOOL, &f), 1);
    std::vector<MailboxIndexEntry> entries;
    ASSERT_EQ(read_mailbox_index(bob, &entries), 2);
    EXPECT_EQ(entries[0].position(), 0x1au);
    EXPECT_EQ(entries[1].position(), 0x1bu);
}

TEST_F(MailboxStore, FailedIndexLeavesNoMessage) {
    // The index cannot be written: nothing of the message stays in any kind.
    std::filesystem::remove_all(dir / "index");
    // With a plain file in place of the directory, no index path below it can be opened. That is a
    // failure that may pass, so the expected result is 0 and not -1.
    write_text(dir / "index", "not a directory");
    for (int kind : {STORE_USER_DIR, STORE_UUCP_JOB, STORE_NUMBERED, STORE_MAILBOX_FILE})
        EXPECT_EQ(store(kind), 0) << kind;
    // The user's directory itself may stay; is_empty would throw if it did not exist.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "users/bob"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "uucp"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "numbered"));
    EXPECT_EQ(read_text(dir / "mbox/bob"), "");
}

TEST_F(MailboxStore, MailboxWaitsForAnotherDeliverersLocks) {
    ASSERT_EQ(store(STORE_MAILBOX_FILE), 1);
    struct Case {
        const char* name;
        bool dotlock, fcntl_lock;
    } cases[] = {
        {.name = "dotlock", .dotlock = true, .fcntl_lock = false},
        {.name = "fcntl", .dotlock = false, .fcntl_lock = true},
    };
    for (const Case& c : cases) {
        // Read before the lock is taken, because closing any descriptor of a file drops the
        // classic locks the process holds on it.
        std::string before = read_text(dir / "mbox/bob");
        int fd = open((dir / "mbox/bob").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Zeroed start and length mean the whole file, including whatever is appended later.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (c.fcntl_lock) {
            ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0); // a classic lock, as postfix takes
        }
        // Process 1 is always running, so this dotlock has a living holder and the store has to
        // wait for it.
        if (c.dotlock) write_text(dir / "mbox/bob.lock", "1\n");
        std::atomic<bool> released{false};
        std::thread other([&] {
            // While the other holds its lock the mailbox must not change.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_EQ(read_text(dir / "mbox/bob"), before) << c.name;
            // Set before the dotlock is removed, so a store that waited for that removal finds it
            // true on return.
            released = true;
            if (c.dotlock) unlink((dir / "mbox/bob.lock").c_str());
            close(fd);
        });
        // These checks must not be ASSERTs: returning before the join would destroy a running
        // std::thread, which ends the whole program.
        EXPECT_EQ(store(STORE_MAILBOX_FILE), 1) << c.name;
        EXPECT_TRUE(released) << c.name;
        other.join();
        EXPECT_GT(read_text(dir / "mbox/bob").size(), before.size()) << c.name;
    }
    // A dotlock its holder left long ago is taken over.
    write_text(dir / "mbox/bob.lock", "1\n");
    // Sets access and modification time to 1000 seconds before the fixed clock. The holder named
    // in the file is still process 1, so age alone must decide here.
    struct timespec old[2] = {{STORED - 1000, 0}, {STORED - 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "mbox/bob.lock").c_str(), old, 0), 0);
    EXPECT_EQ(store(STORE_MAILBOX_FILE), 1);
    EXPECT_FALSE(exists(dir / "mbox/bob.lock"));
    // So is a fresh one whose holder has ended.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Waiting reaps the child, so its process id no longer exists; as a zombie it would still seem
    // alive. The lock file written next is new, which leaves the ended holder as the only reason
    // to take it over.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    write_text(dir / "mbox/bob.lock", std::to_string(gone) + "\n");
    EXPECT_EQ(store(STORE_MAILBOX_FILE), 1);
    EXPECT_FALSE(exists(dir / "mbox/bob.lock"));
}

TEST_F(MailboxStore, FullDiskCutsTheMailboxBackAndTheProcessGoesOn) {
    ASSERT_EQ(store(STORE_MAILBOX_FILE), 1);
    std::string before = read_text(dir / "mbox/bob");
    std::string big = "S: big\r\n\r\n" + std::string(20000, 'x') + "\r\n";
    // The size limit is set in a child because it applies to the whole process and a lowered hard
    // limit cannot normally be raised again.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which kills the process by default; ignored, it
        // turns into a failed write that the store can handle.
        signal(SIGXFSZ, SIG_IGN);
        // Leaves room for 4096 more bytes while the message needs over 20000, so the append fails
        // partway and there is a partial message to cut off. The small index file stays far below
        // the limit.
        struct rlimit limit = {rlim_t(before.size() + 4096), rlim_t(before.size() + 4096)};
        setrlimit(RLIMIT_FSIZE, &limit);
        int r = store(STORE_MAILBOX_FILE, big.c_str());
        // Tells the results apart in the exit status: 0 for the expected result 0, 11 if the
        // message was stored, 9 if it was refused for good.
        _exit(r == 0 ? 0 : 10 + r);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(dir / "mbox/bob"), before);
    std::vector<MailboxIndexEntry> entries;
    EXPECT_EQ(read_mailbox_index(bob, &entries), 1);
}

} // namespace

namespace {

// Killed in the middle of an append, the store leaves at most a tail that no index entry names; the
// next delivery cuts it off, so the mailbox is again the indexed messages and nothing else.
TEST_F(MailboxStore, KilledAppendLeavesTheMailboxWhole) {
    // About 589 KB per message, large enough to give the kill a fair chance of landing inside an
    // append.
    std::string big = "Subject: big\r\n\r\n";
    for (int i = 0; i < 20000; i++)
        big += "line " + std::to_string(i) + " of a long message\r\n";
    // Different delays hit different moments, even before the first append at 0. The mailbox is
    // not reset between rounds, so later ones check everything that earlier ones left.
    for (int delay_ms : {0, 1, 3, 7, 15}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                store(STORE_MAILBOX_FILE, big.c_str());
        }
        poll(nullptr, 0, delay_ms);
        kill(child, SIGKILL);
        int status = 0;
        // The child must be reaped before the next store: it may have died holding the dotlock,
        // and its locks on open files are gone once it has ended.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(store(STORE_MAILBOX_FILE, big.c_str()), 1) << last_failure;
        std::string box = read_text(dir / "mbox/bob");
        std::vector<MailboxIndexEntry> entries;
        ASSERT_GT(read_mailbox_index(bob, &entries), 0);
        // Walks the mailbox by the index: each entry must start exactly where the message before
        // it ended.
        size_t at = 0;
        for (const MailboxIndexEntry& e : entries) {
            ASSERT_EQ(e.position(), at) << delay_ms;
            // Time and number come from the entry, because how many messages the child stored
            // before its end differs from run to run.
            std::string want = mailbox_message_image("alice@remote.test", "bob@local.test",
                                                     reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                                                     time_t(e.stored()), e.message_number(), STORE_MAILBOX_FILE,
                                                     nullptr);
            ASSERT_EQ(box.compare(at, want.size(), want), 0) << delay_ms << " at " << at;
            at += want.size();
        }
        // Equality shows that no partial message is left behind the last indexed one.
        EXPECT_EQ(box.size(), at) << delay_ms;
    }
}

} // namespace
