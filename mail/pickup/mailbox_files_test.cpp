// The readers of other mail programs' mailbox files over typed fixtures: the dispatch is scripted per
// message (consume, keep, stop), and every rebuilt store must equal the expected fixture byte for byte.
#include "mail/pickup/pickup.h"

#include "core/lang/lang.h"
#include "mail/smtp/account_fields.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the scripted dispatch saw, and what it answers: the result of the first marker a message
// holds ("#1", "#0", "#-1"); 0 without one.
std::vector<std::string> offered;
// The whole argument of each call, in step with offered until a test clears one of them alone.
std::vector<int> whole_flags;

// Reads from where the file stands, without rewinding, so comparing offered with a full message
// also checks that it was handed over at its start. "#-1" wins over "#1" when a message has both,
// wherever they stand.
int scripted(PickupContext*, BufferedFile* file, uint32_t, int whole) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    offered.push_back(text);
    whole_flags.push_back(whole);
    if (text.find("#-1") != std::string::npos) return -1;
    if (text.find("#1") != std::string::npos) return 1;
    return 0;
}
const PickupHooks scripted_hooks = {.dispatch = scripted};

// The braces build the string from a list of characters, so zero bytes stay in it: le16(4) is the
// two bytes 04 00.
std::string le16(unsigned v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
// The length before a binary SOUP message: be32(100) is 00 00 00 64.
std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

// Gives each test an empty store directory and a separate one for temporary files, so that names()
// and temporaries() can tell a leftover beside the store from a message copy that was not dropped.
struct MailboxFiles : RunStateTest {
    std::string store;
    MailAccount account{};
    PickupContext context;

    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        store = dir.path + "/store/";
        mkdir(store.c_str(), 0700);
        mkdir((dir.path + "/tmp").c_str(), 0700);
        config_set_home(dir.path.c_str());
        g_config.set_temp_dir((dir.path + "/tmp/").c_str());
        g_config.set_keep_fetched_mail(0);
        account.set_from_user("bob");
        account.set_domain("example.org");
        context.account = &account;
        // The two lists are globals and outlive a test, so they are emptied before each one.
        offered.clear();
        whole_flags.clear();
        pickup_set_hooks(&scripted_hooks);
        // A lock that is wrongly held fails a test after 2 seconds instead of the default 30.
        pickup_set_mbox_lock_wait(2);
    }
    void TearDown() override {
        // The hooks and the keep setting are global as well; they are put back so that later tests
        // do not meet the scripted dispatch.
        pickup_set_hooks(nullptr);
        g_config.set_keep_fetched_mail(0);
        RunStateTest::TearDown();
    }
    // Points the account at a store: the path goes into the transport's host field. The ASSERT
    // ends this helper alone, not the test that calls it.
    void use(int type, const std::string& where) {
        account.set_transport_type(uint32_t(type));
        MailAccountTransport t = mail_account_transport(&account);
        ASSERT_EQ(t.set_smtp_hosts(where.c_str()), 1);
    }
    // The names in the store, sorted.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (DIR* d = opendir(store.c_str())) {
            // Names with a leading dot are skipped, which leaves out "." and "..".
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> temporaries() {
        std::vector<std::string> out;
        if (DIR* d = opendir((dir.path + "/tmp").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};

// ---- Unix mailbox

const std::string long_line = std::string(5000, 'x') + "\n";
// "From inside" follows a line that is not empty, so it must stay in the body.
const std::string mbox_a = "From a@x Mon Jan  1 00:00:00 2024\nSubject: a #1\n\nbody a\nFrom inside is body\n\n";
// CR LF lines, a line of 5001 bytes that does not fit the reader's 4096 byte piece, and a "From "
// in the middle of a line: none of them may end the message.
const std::string mbox_b = "From b@x Mon Jan  1 00:00:00 2024\r\nSubject: b\r\n\r\n" + long_line +
                           std::string(1023, 'y') + "From x after 1023\n\n";
const std::string mbox_c = "From c@x Mon Jan  1 00:00:00 2024\nSubject: c #1\n\nc\n\n";
const std::string mbox_d = "From d@x Mon Jan  1 00:00:00 2024\nSubject: d #-1\n\nd\n\n";
// Has no closing empty line, so only the end of the file finishes it. It is marked "#1" and would
// be consumed if it were offered after the stop in mbox_d.
const std::string mbox_e = "From e@x Mon Jan  1 00:00:00 2024\nSubject: e #1\n\nlast, no empty line\n";

// a and c are consumed, b is kept and d stops the run, so b, d and the unread e must remain, in
// that order.
TEST_F(MailboxFiles, UnixMailboxKeepsWhatIsNotConsumedInPlaceWithOwnerAndMode) {
    std::string mbox = store + "bob";
    write_text(mbox, mbox_a + mbox_b + mbox_c + mbox_d + mbox_e);
    // An unusual mode, so that finding it afterwards shows it was carried over to the rebuilt
    // file.
    chmod(mbox.c_str(), 0620);
    use(12, mbox);
    pickup_unix_mbox(&context);
    ASSERT_EQ(offered.size(), 4u) << "the stop leaves the last message unread";
    EXPECT_EQ(offered[0], mbox_a);
    EXPECT_EQ(offered[1], mbox_b) << "long lines and a late \"From \" stay inside the message";
    EXPECT_EQ(offered[3], mbox_d);
    EXPECT_EQ(whole_flags[0], 1);
    EXPECT_EQ(read_text(mbox), mbox_b + mbox_d + mbox_e);
    struct stat st;
    ASSERT_EQ(stat(mbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(names(), std::vector<std::string>{"bob"}) << "no lock or remainder left behind";
    EXPECT_TRUE(temporaries().empty());
}

// The same mailbox is read twice. With the keep setting on, the dispatch answers 1 for both
// messages and yet the file must not change; with it off, both leave and an empty mailbox file
// remains.
TEST_F(MailboxFiles, UnixMailboxLastMessageWithoutEmptyLineAndKeepOption) {
    std::string mbox = store + "bob";
    write_text(mbox, mbox_c + mbox_e);
    use(12, mbox);
    g_config.set_keep_fetched_mail(1);
    pickup_unix_mbox(&context);
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_EQ(read_text(mbox), mbox_c + mbox_e) << "keep: nothing leaves";
    g_config.set_keep_fetched_mail(0);
    offered.clear();
    pickup_unix_mbox(&context);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[1], mbox_e);
    EXPECT_EQ(read_text(mbox), "");
}

// Tries the two locks one at a time. The wait of 0 makes each call a single attempt, so the
// refusals come at once.
TEST_F(MailboxFiles, UnixMailboxLockedByAnotherProgramIsLeftAlone) {
    std::string mbox = store + "bob";
    write_text(mbox, mbox_c);
    use(12, mbox);
    pickup_set_mbox_lock_wait(0);
    write_text(mbox + ".lock", "");
    pickup_unix_mbox(&context);
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(exists(mbox + ".lock")) << "another's lock is not ours to remove";
    // Removed so that the fcntl lock alone can refuse the next call.
    unlink((mbox + ".lock").c_str());
    // An fcntl lock of another open file keeps us out as well.
    int fd = open(mbox.c_str(), O_RDWR);
    // An open file description lock conflicts between two opens within one process, so the test
    // can play the other program itself; a classic F_SETLK lock would not.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    pickup_unix_mbox(&context);
    EXPECT_TRUE(offered.empty());
    EXPECT_FALSE(exists(mbox + ".lock")) << "the dotlock is let go when the fcntl lock is refused";
    // Closing the descriptor gives up its lock, and the same call now goes through.
    close(fd);
    pickup_unix_mbox(&context);
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_EQ(read_text(mbox), "");
}

// ---- mail.dlu

TEST_F(MailboxFiles, DluSpoolUnstuffsDotsAndWritesKeptMessagesBackAsTheyStood) {
    // m1 is consumed, m2 kept, m3 stops and m4 is never offered. m2 has CR LF, a doubled dot and a
    // line of 5001 bytes, so writing it back from the offered copy instead of the spool would
    // show.
    const std::string m1 = "Subject: one #1\n\n..dotted\n.\n";
    const std::string m2 = "Subject: two\r\n\r\n..x\r\n" + long_line + ".\r\n";
    const std::string m3 = "Subject: three #-1\n\nz\n.\n";
    const std::string m4 = "Subject: four #1\n\nnever offered\n.\n";
    write_text(store + "mail.dlu", m1 + m2 + m3 + m4);
    use(10, store);
    pickup_dlu_spool(&context);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[0], "Subject: one #1\n\n.dotted\n");
    EXPECT_EQ(offered[1], "Subject: two\r\n\r\n.x\r\n" + long_line);
    // m2 and m3 are written back one by one, m4 comes with the copy of the rest.
    EXPECT_EQ(read_text(store + "mail.dlu"), m2 + m3 + m4);
    EXPECT_EQ(names(), std::vector<std::string>{"mail.dlu"});
    EXPECT_TRUE(temporaries().empty());
}

// A missing spool must not be created, and one whose only message is kept by the setting must stay
// as it is.
TEST_F(MailboxFiles, DluSpoolMissingOrUntouched) {
    use(10, store);
    pickup_dlu_spool(&context);
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(names().empty());
    write_text(store + "mail.dlu", "Subject: kept\n\nx\n.\n");
    g_config.set_keep_fetched_mail(1);
    write_text(store + "mail.dlu", "Subject: #1\n\nx\n.\n");
    pickup_dlu_spool(&context);
    EXPECT_EQ(read_text(store + "mail.dlu"), "Subject: #1\n\nx\n.\n");
    EXPECT_EQ(names(), std::vector<std::string>{"mail.dlu"});
}

// ---- SOUP

TEST_F(MailboxFiles, SoupPacketRebuildsEmailAreasAndKeepsTheOthers) {
    // m2 follows m1 without an empty line, which is enough to split them in layout m.
    const std::string m1 = "From a\nSubject: a #1\n\nx\n", m2 = "From b\nSubject: b\n\ny\n";
    const std::string b1 = "Subject: bin one #1\n\n1\n", b2 = "Subject: bin two #1\n\n22\n";
    const std::string cut = "Subject: cut #1\n\nshort";
    // A1 is text, N1 not email, B1 and C1 binary, with "Email" checking that case does not matter.
    // "../x" is no plain name, and the format of I1 has no n as its second letter. This leaves two
    // messages each from A1 and B1 and one from C1, five in all.
    write_text(store + "areas", "A1\temail\tmn\r\nN1\tcomp.lang\tun\nB1\tEmail\tbn\n"
                                "C1\temail\tBn\n../x\temail\tmn\nI1\temail\tmi\n");
    write_text(store + "A1.msg", m1 + m2);
    write_text(store + "N1.msg", "news");
    write_text(store + "B1.msg", be32(uint32_t(b1.size())) + b1 + be32(uint32_t(b2.size())) + b2);
    // The length says 100 but only 22 bytes follow.
    write_text(store + "C1.msg", be32(100) + cut);
    write_text(store + "I1.msg", "From i\n\n#1\n");
    use(5, store);
    pickup_soup_packet(&context);
    ASSERT_EQ(offered.size(), 5u);
    EXPECT_EQ(offered[0], m1);
    EXPECT_EQ(offered[1], m2);
    EXPECT_EQ(offered[4], cut) << "a binary message cut short goes as far as it goes";
    // The lines of B1 and C1 are gone because all their messages were taken. The line of A1 stays,
    // with its CR LF, since m2 was kept.
    EXPECT_EQ(read_text(store + "areas"), "A1\temail\tmn\r\nN1\tcomp.lang\tun\n../x\temail\tmn\nI1\temail\tmi\n");
    EXPECT_EQ(read_text(store + "A1.msg"), m2);
    EXPECT_EQ(read_text(store + "N1.msg"), "news");
    EXPECT_EQ(read_text(store + "I1.msg"), "From i\n\n#1\n") << "an area with an index is left";
    EXPECT_EQ(names(), (std::vector<std::string>{"A1.msg", "I1.msg", "N1.msg", "areas"}));
    EXPECT_TRUE(temporaries().empty());
}

// The second message of A1 and the one in A2 are marked "#1", so offering either after the stop
// would change a file and the count.
TEST_F(MailboxFiles, SoupStopCopiesTheRestAndLaterAreasStay) {
    const std::string m1 = "From a\n\n#-1\n", m2 = "From b\n\n#1\n";
    write_text(store + "areas", "A1\temail\tmn\nA2\temail\tmn\n");
    write_text(store + "A1.msg", m1 + m2);
    write_text(store + "A2.msg", m2);
    use(5, store);
    pickup_soup_packet(&context);
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_EQ(read_text(store + "A1.msg"), m1 + m2);
    EXPECT_EQ(read_text(store + "A2.msg"), m2);
    EXPECT_EQ(read_text(store + "areas"), "A1\temail\tmn\nA2\temail\tmn\n");
}

// in.mbx is written too because the reader gives up early without it; here it has to get as far as
// the empty table.
TEST_F(MailboxFiles, EmptyStoresProcessNothing) {
    use(5, store);
    write_text(store + "areas", "");
    pickup_soup_packet(&context);
    use(6, store);
    write_text(store + "folder.bag", "");
    pickup_folder_index(&context);
    use(9, store);
    write_text(store + "in.toc", "");
    write_text(store + "in.mbx", "");
    pickup_eudora_mailbox(&context);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"areas", "folder.bag", "in.mbx", "in.toc"}));
    EXPECT_EQ(read_text(store + "areas"), "");
}

// ---- PMMail and MR/2 indexes

TEST_F(MailboxFiles, FolderIndexesNameTheirMessageFiles) {
    // In the fixtures a literal is split after \xDE where a hex digit could follow: in "\xDEa" the
    // a would be read as part of the escape.
    struct Case {
        const char* name;
        int type;
        const char* index;
        std::string lines; // of the index
        std::string expected; // the rebuilt index
        std::vector<std::string> left; // files of the store afterwards
    } cases[] = {
        {.name = "PMMail",
         .type = 6,
         .index = "folder.bag",
         .lines = "1\xDE" "a\xDE" "one.msg\xDE" "x\r\n2\xDE" "two.msg\xDE" "y\r\n3\xDE../x\xDE" "z\r\n4\xDE" "four.msg\xDE\n",
         .expected = "2\xDE" "two.msg\xDE" "y\r\n3\xDE../x\xDE" "z\r\n",
         .left = {"folder.bag", "two.msg"}},
        {.name = "MR/2",
         .type = 8,
         .index = "mr2i.ndx",
         .lines = "  one msg rest\r\ntwo msg\n.. x y\nfour msg\r\n",
         .expected = "two msg\r\n.. x y\r\n",
         .left = {"mr2i.ndx", "two.msg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the files of the case before are removed; otherwise
        // names() would find folder.bag in the MR/2 case.
        std::system(("rm -rf '" + store + "'* '" + dir.path + "/x.'*").c_str());
        offered.clear();
        write_text(store + c.index, c.lines);
        write_text(store + "one.msg", "Subject: one #1\n\n");
        write_text(store + "two.msg", "Subject: two\n\n");
        write_text(store + "four.msg", "Subject: four #1\n\n");
        // Files beside the store with a "#1" in them: a reader that followed "../x" out of the
        // store would consume and delete one.
        write_text(dir.path + "/x.y", "#1 outside the store");
        write_text(dir.path + "/x", "#1 outside the store");
        use(c.type, store);
        pickup_folder_index(&context);
        EXPECT_EQ(offered.size(), 3u);
        // Kept lines come back with CR LF, also "two msg", which had a bare line feed.
        EXPECT_EQ(read_text(store + c.index), c.expected);
        EXPECT_EQ(names(), c.left);
        EXPECT_TRUE(exists(dir.path + "/x"));
        EXPECT_TRUE(exists(dir.path + "/x.y"));
    }
}

// The line that stops is kept, and the third comes back as raw bytes with its bare line feed,
// which shows it was copied and not rewritten.
TEST_F(MailboxFiles, FolderIndexStopCopiesTheRestOfTheIndex) {
    write_text(store + "folder.bag", "1\xDE" "one.msg\xDE\r\n2\xDE" "two.msg\xDE\r\n3\xDE" "three.msg\xDE\n");
    write_text(store + "one.msg", "#1");
    write_text(store + "two.msg", "#-1");
    write_text(store + "three.msg", "#1");
    use(6, store);
    pickup_folder_index(&context);
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_EQ(read_text(store + "folder.bag"), "2\xDE" "two.msg\xDE\r\n3\xDE" "three.msg\xDE\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder.bag", "three.msg", "two.msg"}));
}

// ---- Eudora

std::string toc_head(unsigned count) {
    std::string h(104, '\0');
    for (int i = 0; i < 72; i++)
        h[size_t(i)] = char('A' + i % 26);
    h.replace(102, 2, le16(count));
    return h;
}
// The mark fills the 210 bytes the reader does not interpret and shows that they move together
// with their own entry.
std::string toc_entry(uint32_t offset, uint32_t length, char mark) {
    return le32(offset) + le32(length) + std::string(210, mark);
}

// The messages have 22, 25 and 28 bytes before the fourth, so they start at 0, 22, 47 and 75.
// Without the second, m3 moves to 22 and m4 to 50, and the count falls from 4 to 3. m4 was not
// offered but needs its new offset too.
TEST_F(MailboxFiles, EudoraDropsConsumedEntriesAndMovesTheOthers) {
    const std::string m1 = "Subject: one\r\n\r\nkept\r\n", m2 = "Subject: two #1\r\n\r\ngone\r\n";
    const std::string m3 = "Subject: three #-1\r\n\r\nstop\r\n", m4 = "Subject: four #1\r\n\r\nunread\r\n";
    uint32_t o2 = uint32_t(m1.size()), o3 = o2 + uint32_t(m2.size()), o4 = o3 + uint32_t(m3.size());
    write_text(store + "in.mbx", m1 + m2 + m3 + m4);
    write_text(store + "in.toc", toc_head(4) + toc_entry(0, o2, '1') + toc_entry(o2, uint32_t(m2.size()), '2') +
                                     toc_entry(o3, uint32_t(m3.size()), '3') + toc_entry(o4, uint32_t(m4.size()), '4'));
    use(9, store);
    pickup_eudora_mailbox(&context);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[1], m2);
    EXPECT_EQ(read_text(store + "in.mbx"), m1 + m3 + m4);
    EXPECT_EQ(read_text(store + "in.toc"), toc_head(3) + toc_entry(0, o2, '1') + toc_entry(o2, uint32_t(m3.size()), '3') +
                                               toc_entry(o2 + uint32_t(m3.size()), uint32_t(m4.size()), '4'));
    EXPECT_EQ(names(), (std::vector<std::string>{"in.mbx", "in.toc"}));
    EXPECT_TRUE(temporaries().empty());
}

// The entry claims 500 bytes where the mailbox has 18. The dispatch answers 1, yet the entry does
// not count as consumed, so neither file is replaced.
TEST_F(MailboxFiles, EudoraEntryPastTheMailboxIsKept) {
    const std::string m1 = "Subject: #1\r\n\r\ncut";
    write_text(store + "in.mbx", m1);
    std::string toc = toc_head(1) + toc_entry(0, 500, 'e');
    write_text(store + "in.toc", toc);
    use(9, store);
    pickup_eudora_mailbox(&context);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(read_text(store + "in.toc"), toc);
    EXPECT_EQ(read_text(store + "in.mbx"), m1);
}

} // namespace
