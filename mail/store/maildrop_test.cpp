// The maildrop commit over real store directories: kind-3 compaction by byte ranges, the removal of
// the files of kinds 0-2, the index rewrite, and a commit killed at each of its steps.
#include "mail/store/maildrop.h"

#include "mail/store/store.h"

#include "core/file/file.h"
#include "mail/users/users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A message as local delivery stores it in a mailbox file: the "From " line, the text, the separator.
// Whole, in one read (the mailboxes here reach 100 MB).
std::string slurp(const std::string& path) {
    std::string out;
    file_read_all(path.c_str(), &out);
    return out;
}

std::string stored(const std::string& sender, const std::string& text) {
    return "From " + sender + "  Sat Dec 19 12:00:00 2026\n" + text + "\n";
}

// The fixture gives each test its own store settings and directories and one user, alice.
// mailbox() writes a mailbox file and an index that agree, a test marks entries and commits, and
// expect_consistent() then reads both files back from disk, not from memory.
class Maildrop : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        for (const char* d : {"index", "users", "uucp", "numbered", "mbox"})
            ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
        auto store = std::make_shared<MailStoreSettings>();
        store->set_index_dir((dir / "index/").c_str());
        store->set_user_dir((dir / "users").c_str());
        store->set_uucp_spool((dir / "uucp/").c_str());
        store->set_numbered_dir((dir / "numbered/").c_str());
        store->set_mailbox_dir((dir / "mbox").c_str());
        store->set_uucp_system("corvane");
        // Under scheme 1 uucp_data_name keeps the whole data name of a job; under another scheme
        // it would drop the last two characters.
        store->set_uucp_scheme(1);
        mail_settings_put_store(store);
        user.user.name = "alice";
        // The index file is named by this id in hexadecimal, hence the abc.box, abc.tvt and
        // abc.bxn looked for below.
        user.user.head.set_mailbox_id(0xabc);
    }
    void TearDown() override {
        maildrop_set_commit_hook(nullptr);
        mail_settings_put_store(nullptr);
        RunStateTest::TearDown();
    }
    std::string index_file() const { return dir / "index/abc.box"; }
    std::string mailbox_file() const { return dir / "mbox/alice"; }
    std::vector<MailboxIndexEntry> index_on_file() const {
        std::string image = slurp(index_file());
        std::vector<MailboxIndexEntry> out;
        parse_mailbox_index(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &out);
        return out;
    }
    // A mailbox of the given texts with its index; the entries are left in entries.
    void mailbox(const std::vector<std::string>& texts) {
        std::string file;
        entries.clear();
        for (size_t i = 0; i < texts.size(); i++) {
            MailboxIndexEntry e;
            e.set_storage_kind(3);
            e.set_unread(1);
            e.set_position(uint32_t(file.size()));
            e.set_stored(1700000000 + uint32_t(i));
            e.set_message_number(uint32_t(100 + i));
            e.set_size(uint32_t(texts[i].size()));
            file += stored("s" + std::to_string(i) + "@example.org", texts[i]);
            entries.push_back(e);
        }
        write_text(mailbox_file(), file);
        write_index();
    }
    void write_index() {
        std::vector<uint8_t> image;
        mailbox_index_image_build(entries, &image);
        write_text(index_file(), std::string(image.begin(), image.end()));
    }
    // Every entry of the index on file points at its own message in the mailbox on file.
    void expect_consistent(const std::vector<std::string>& texts) {
        std::vector<MailboxIndexEntry> now = index_on_file();
        std::string file = slurp(mailbox_file());
        ASSERT_EQ(now.size(), texts.size());
        std::vector<uint64_t> start, end;
        maildrop_mailbox_ranges(now.data(), int(now.size()), file.size(), &start, &end);
        for (size_t i = 0; i < now.size(); i++) {
            std::string range = file.substr(size_t(start[i]), size_t(end[i] - start[i]));
            // The sender line is cut off at its first newline and the rest must equal the text
            // plus the separator, so a byte lost or doubled at either end of a range fails.
            EXPECT_EQ(range.substr(range.find('\n') + 1), texts[i] + "\n") << "entry " << i;
        }
    }
    MailUserRecord user;
    std::vector<MailboxIndexEntry> entries;
};

TEST_F(Maildrop, Kind3KeepsEveryOtherMessageByteForByteAtItsNewPosition) {
    // One text has a line that begins with "From ": a commit that looked for message borders in
    // the text, and not in the index positions, could cut there.
    const std::vector<std::string> texts = {
        "Subject: one\n\nbody 1\n", "Subject: two\n\nFrom inside the body\n.\n", "Subject: three\n\n\n\n",
        "Subject: four\n\nlast\n"};
    struct Case {
        const char* what;
        std::vector<int> deleted;
    } cases[] = {
        {.what = "nothing", .deleted = {}},
        {.what = "the first", .deleted = {0}},
        {.what = "the middle two", .deleted = {1, 2}},
        {.what = "the last", .deleted = {3}},
        {.what = "all", .deleted = {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mailbox(texts);
        std::vector<std::string> kept;
        for (size_t i = 0; i < texts.size(); i++) {
            bool gone = std::find(c.deleted.begin(), c.deleted.end(), int(i)) != c.deleted.end();
            if (gone) entries[i].set_deleted(1);
            else kept.push_back(texts[i]);
        }
        char reply[MAILDROP_REPLY_SIZE] = "untouched";
        EXPECT_EQ(maildrop_commit(int(entries.size()), entries.data(), &user, reply), 1);
        EXPECT_STREQ(reply, "untouched");
        expect_consistent(kept);
        std::vector<MailboxIndexEntry> now = index_on_file();
        // i walks the caller's entries and k the rewritten index, which has no deleted ones: with
        // 1 and 2 deleted, entries 0 and 3 are compared with now[0] and now[1].
        for (size_t i = 0, k = 0; i < entries.size(); i++)
            if (!entries[i].deleted()) {
                EXPECT_EQ(now[k].message_number(), entries[i].message_number());
                EXPECT_EQ(now[k++].position(), entries[i].position()) << "the caller's entries move too";
            }
        EXPECT_FALSE(exists(dir / "mbox/abc.tvt"));
        EXPECT_FALSE(exists(dir / "index/abc.bxn"));
    }
}

TEST_F(Maildrop, OnlyAClearedUnreadBitStillRewritesTheIndex) {
    mailbox({"Subject: a\n\nx\n", "Subject: b\n\ny\n"});
    std::string before = slurp(mailbox_file());
    entries[1].set_unread(0);
    EXPECT_EQ(maildrop_commit(2, entries.data(), &user, nullptr), 1);
    std::vector<MailboxIndexEntry> now = index_on_file();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].unread(), 1u);
    EXPECT_EQ(now[1].unread(), 0u);
    EXPECT_EQ(slurp(mailbox_file()), before);
}

TEST_F(Maildrop, TheNewMailboxKeepsTheModeOfTheOld) {
    mailbox({"Subject: a\n\nx\n", "Subject: b\n\ny\n"});
    // The mode differs from the 0600 that store_mailbox_file creates a mailbox with, so a
    // replacement made with that default would be noticed.
    ASSERT_EQ(chmod(mailbox_file().c_str(), 0640), 0);
    entries[0].set_deleted(1);
    EXPECT_EQ(maildrop_commit(2, entries.data(), &user, nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(mailbox_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Maildrop, AHundredMegabyteMailboxLosesOneMessageAndNothingElse) {
    std::vector<std::string> bodies(10), texts;
    // Each line is 1 + 99 + 1 = 101 bytes, so a body is 101,000 bytes and a thousand messages come
    // to about 101 MB. Neighbouring bodies differ in the digit, so a range shifted by one message
    // cannot match.
    for (int d = 0; d < 10; d++)
        for (int k = 0; k < 1000; k++)
            bodies[size_t(d)] += std::to_string(d) + std::string(99, 'x') + "\n";
    for (int i = 0; i < 1000; i++)
        texts.push_back("Subject: " + std::to_string(i) + "\n\n" + bodies[size_t(i % 10)]);
    mailbox(texts);
    entries[500].set_deleted(1);
    EXPECT_EQ(maildrop_commit(int(entries.size()), entries.data(), &user, nullptr), 1);
    texts.erase(texts.begin() + 500);
    expect_consistent(texts);
}

TEST_F(Maildrop, FilesOfKindsZeroToTwoGoAndAFileThatStaysKeepsItsEntry) {
    // For kinds 0 to 2 the position is no offset but the number the file name is made of: 0x1a
    // gives 1a.msg for kind 0, and 10 gives 10.txt and 10.wrk for kind 2.
    auto entry = [](int kind, uint32_t n) {
        MailboxIndexEntry e;
        e.set_storage_kind(uint32_t(kind));
        e.set_position(n);
        e.set_message_number(n);
        return e;
    };
    ASSERT_EQ(mkdir((dir / "users/alice").c_str(), 0700), 0);
    entries = {entry(0, 0x1a), entry(0, 0x1b), entry(1, 7), entry(2, 10), entry(0, 0x2c)};
    // Every file of each message where the store puts it.
    for (size_t i = 0; i < 4; i++) {
        std::vector<std::string> files;
        // Entry 2 has no side file, so maildrop_message_files works out its names from the job
        // number.
        ASSERT_GT(maildrop_message_files(&user, entries[i], &files), 0) << i;
        for (const std::string& f : files)
            write_text(f, "m");
    }
    // maildrop_message_files names only the .txt and .wrk of a number, so the loss of this file
    // shows that the commit removes by number.
    write_text(dir / "numbered/10.extra", "another file of number 10");
    write_text(dir / "numbered/1.txt", "another number");
    // A directory in the message's place cannot be removed as a file.
    ASSERT_EQ(mkdir((dir / "users/alice/2c.msg").c_str(), 0700), 0);
    write_text(dir / "users/alice/2c.msg/x", "");
    for (size_t i : {0, 2, 3, 4})
        entries[i].set_deleted(1);
    char reply[MAILDROP_REPLY_SIZE] = "";
    // One file that cannot be removed makes the result 0, yet the other marked messages still go
    // and the index is still rewritten.
    EXPECT_EQ(maildrop_commit(int(entries.size()), entries.data(), &user, reply), 0);
    EXPECT_EQ(std::string(reply).substr(0, 5), "-ERR ");
    EXPECT_GT(strlen(reply), 5u);
    for (size_t i : {0, 2, 3}) {
        std::vector<std::string> files;
        maildrop_message_files(&user, entries[i], &files);
        for (const std::string& f : files)
            EXPECT_FALSE(exists(f)) << f;
    }
    EXPECT_TRUE(exists(dir / "users/alice/1b.msg"));
    EXPECT_FALSE(exists(dir / "numbered/10.extra")) << "every file of the number";
    EXPECT_TRUE(exists(dir / "numbered/1.txt"));
    // The commit takes the mark back from the message it could not remove, so that message keeps
    // its index entry as now[1].
    EXPECT_EQ(entries[4].deleted(), 0u);
    std::vector<MailboxIndexEntry> now = index_on_file();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].position(), 0x1bu);
    EXPECT_EQ(now[1].position(), 0x2cu);
}

// The commit runs in a child that kills itself at the step; what it leaves, once recovered, is the old
// mailbox with the old index or the new one with the new index.
int kill_at = 0;
// SIGKILL cannot be caught, so the child gets no chance to flush or clean up and the files stay as
// the step left them. kill_at is set before the fork and the child inherits it.
void kill_hook(int step) {
    if (step == kill_at) raise(SIGKILL);
}

TEST_F(Maildrop, ACommitKilledAtAnyStepLeavesTheOldOrTheNewMaildropWhole) {
    const std::vector<std::string> texts = {"Subject: a\n\none\n", "Subject: b\n\ntwo\n", "Subject: c\n\nthree\n"};
    struct Case {
        int step;
        bool new_state;
    } cases[] = {
        {.step = 1, .new_state = false},
        {.step = 2, .new_state = false},
        {.step = 3, .new_state = true},
        {.step = 4, .new_state = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        mailbox(texts);
        // The middle message goes, so the third must move from 126 to 63. An index from one state
        // beside a mailbox from the other would then not match either list of texts.
        entries[1].set_deleted(1);
        kill_at = c.step;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            maildrop_set_commit_hook(kill_hook);
            maildrop_commit(int(entries.size()), entries.data(), &user, nullptr);
            // Reached only if no step killed the child; _exit keeps it from running the rest of
            // the tests, and the WIFSIGNALED check then fails in the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // After a kill at step 1 or 2 the three old messages must be back; after one at step 3 or
        // 4 only the two kept ones may remain.
        maildrop_recover(&user);
        if (c.new_state) expect_consistent({texts[0], texts[2]});
        else expect_consistent(texts);
        EXPECT_FALSE(exists(dir / "mbox/abc.tvt"));
        EXPECT_FALSE(exists(dir / "index/abc.bxn"));
    }
}

} // namespace
