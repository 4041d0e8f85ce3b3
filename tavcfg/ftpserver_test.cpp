// The FTP server editor and the FTP user editor on the memory console.
#include "tavcfg/ftpserver.h"
#include "tavcfg/server_test_util.h"
#include "tavcfg/servers.h"
#include "tavcfg/tavcfg.h"

#include "core/config/ftpusers.h"
#include "core/config/nodes.h"
#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// Runs the FTP server editor and its user editor from scripted keys and checks what they save.
// Most of the fixture's tests write a server file and a user file, queue the keys, call
// edit_ftp_server and load both files again. The whole script has to be queued before that call,
// because it returns only when the editor has been left. The server and users members are the
// input of write_home as well as the result of read_back, so a test's expectations always read the
// files' content, not the editor's memory. Key counts depend on the order of the screens' items.
TEST(FtpVirtualPath, NormalisedFirstThenEveryPartChecked) {
    const struct {
        const char* typed;
        const char* stored; // null: refused
    } cases[] = {
        {.typed = "\\pub\\files", .stored = "/pub/files/"},
        {.typed = "/pub/", .stored = "/pub/"},
        {.typed = "/pub/../etc", .stored = nullptr},
        {.typed = "/pub/..", .stored = nullptr},
        {.typed = "../x", .stored = nullptr},
        {.typed = "/./pub", .stored = nullptr},
        {.typed = "/pub/.", .stored = nullptr},
        {.typed = "/pub/..x/", .stored = "/pub/..x/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string p = c.typed;
        EXPECT_EQ(ftp_virtual_path_normalise(&p), c.stored != nullptr);
        if (c.stored) {
            EXPECT_EQ(p, c.stored);
        }
    }
}

// Holds one server file and its users in memory. SetUp makes srv/files on disk, so that with the
// mount of add_set the virtual path /pub/files is a real directory.
class FtpEditor : public ServerEditorTest {
  protected:
    FtpServerFile server;
    std::vector<FtpUserText> users;
    void SetUp() override {
        ServerEditorTest::SetUp();
        mkdir((dir / "srv").c_str(), 0755);
        mkdir((dir / "srv/files").c_str(), 0755);
        ftp_server_defaults(&server.head);
        // The node list is a global that outlives a test, so it is emptied here and again in
        // TearDown.
        g_nodes.nodes.clear();
        show_secrets = 1;
    }
    void TearDown() override {
        g_nodes.nodes.clear();
        ServerEditorTest::TearDown();
    }
    void add_set(const char* name, uint16_t number) {
        FtpDirSetText s;
        s.head.set_name(name);
        s.head.set_set_number(number);
        // Both paths are given in their stored form, with the "/" at the end, because this goes
        // straight to the file and not through the editor's checks.
        s.mounts.push_back(FtpMountText{dir / "srv/", "/pub/"});
        server.sets.push_back(s);
    }
    // The reference points into the users vector. A further add_user may move the elements, so
    // finish with one user before adding the next.
    FtpUserText& add_user(const char* name, uint8_t user_class, uint16_t number) {
        FtpUserText u;
        u.record.set_name(name);
        u.record.set_user_class(user_class);
        u.record.set_user_number(number);
        // The user gets the first set, or 0 when there is none; call add_set before add_user.
        u.record.set_dir_set(server.sets.empty() ? 0 : server.sets[0].head.set_number());
        users.push_back(u);
        return users.back();
    }
    // A failed ASSERT leaves only this helper. The calling test goes on, so later failures may
    // merely follow from this one.
    void write_home() { ASSERT_EQ(save_ftp_server_files(&server, users), 1); }
    void read_back() {
        ASSERT_EQ(load_ftp_server_file(&server), 1);
        FtpUsersIdentity id;
        // Emptied before the count is looked at: with a count of 0 no user file is loaded, and the
        // old users would otherwise remain.
        users.clear();
        if (server.head.user_count()) {
            ASSERT_EQ(load_ftp_users_file(server.head.user_count(), &users, &id), 1);
        }
    }
    // Server screen items: 10 directory sets, 11 users. Opens the users and the first user.
    static void open_users() {
        // Ten steps from item 1 reach item 11. The Enter opens only the list; a test that wants
        // the first user's form sends one more Enter.
        down(10);
        keys({KEY_ENTER});
    }
    // Leaves the user's form and the user list.
    static void save_and_leave() { keys({KEY_ESC, KEY_ESC}); }
};

TEST_F(FtpEditor, UsersNeedASetAndSavingWithoutUsersDeletesTheUserFile) {
    write_home();
    write_text(dir / "ftpuser.tav", "left over");
    open_users();
    // The space closes the message about the missing set, then Esc leaves the server screen and
    // "y" with Enter agrees to save.
    keys({(uint32_t)' ', KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    EXPECT_GT(shown("Make a directory set first"), 0);
    EXPECT_FALSE(has("ftpuser.tav"));
    read_back();
    EXPECT_GT(server.head.revision(), 0u);
}

TEST_F(FtpEditor, RevisionAlwaysGrows) {
    server.head.set_revision(0xF0000000); // a save "in the future": the clock was set back since
    write_home();
    // Nothing is edited here; the save alone has to raise the revision. With the stored value
    // ahead of the clock, the new one is the old one plus 1.
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    read_back();
    EXPECT_EQ(server.head.revision(), 0xF0000001u);
}

TEST_F(FtpEditor, DirectorySetsAreMadeAndCopiedWithNumberedNames) {
    // A new set through the list: name typed, one mount of a local directory and a virtual path.
    down(9);
    keys({KEY_ENTER, KEY_ENTER, KEY_ENTER});
    type("pub");
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER}); // the name, then the mounts
    type(dir / "srv");
    keys({KEY_ENTER});
    // Typed with backslashes and no end slash on purpose; the file must hold /pub/files/.
    type("\\pub\\files");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC}); // the mount kept, the next one dropped, the mount list left
    keys({KEY_ESC, KEY_ESC});            // the set's form, the set list
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    read_back();
    ASSERT_EQ(server.sets.size(), 1u);
    EXPECT_STREQ(server.sets[0].head.name(), "pub");
    EXPECT_EQ(server.sets[0].head.set_number(), 1u);
    ASSERT_EQ(server.sets[0].mounts.size(), 1u);
    EXPECT_EQ(server.sets[0].mounts[0].real, dir / "srv/");
    EXPECT_EQ(server.sets[0].mounts[0].virt, "/pub/files/");

    // pub copied twice, a 20-character name once.
    add_set("abcdefghijklmnopqrs", 5);
    write_home();
    down(9);
    // The long name is expected on the first line and pub on the second. Down and two "c" copy pub
    // twice, Home and "c" copy the long name once.
    keys({KEY_ENTER, KEY_DOWN, 'c', 'c', KEY_HOME, 'c', KEY_ESC, KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    read_back();
    std::vector<std::string> names;
    std::vector<unsigned> numbers;
    for (const FtpDirSetText& s : server.sets) {
        names.push_back(s.head.name());
        numbers.push_back(s.head.set_number());
    }
    // A copy stands directly below its source, so the later pub2 comes before pub1. The long name
    // is cut to 15 characters before its digit, which makes 16 in all.
    EXPECT_EQ(names, (std::vector<std::string>{"abcdefghijklmnopqrs", "abcdefghijklmno1", "pub", "pub2", "pub1"}));
    // std::unique finds only equal neighbours, hence the sorted copy.
    std::vector<unsigned> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "every set its own number";
    EXPECT_EQ(server.sets[4].mounts.size(), 1u) << "a copy has the mounts";
}

TEST_F(FtpEditor, BadVirtualPathsAreRefused) {
    add_set("pub", 1);
    write_home();
    // The set's form, its mount list, the mount's virtual path typed as "/pub/.." then "/ok".
    down(9);
    // Opens the set list, the set's form, its mounts (one item down) and then the only mount.
    keys({KEY_ENTER, KEY_ENTER, KEY_DOWN, KEY_ENTER, KEY_ENTER});
    keys({KEY_END}); // keep the local directory as it is, then Enter
    keys({KEY_ENTER});
    type("/pub/..");
    // Enter offers the bad path and is refused; the space closes the message and the field opens
    // again for the next text.
    keys({KEY_ENTER, (uint32_t)' '});
    type("/ok");
    keys({KEY_ENTER, KEY_ESC, KEY_ESC, KEY_ESC, KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    EXPECT_GT(shown("may not hold"), 0);
    read_back();
    // Still one mount: the existing one was changed and the refused path left nothing behind.
    ASSERT_EQ(server.sets[0].mounts.size(), 1u);
    EXPECT_EQ(server.sets[0].mounts[0].virt, "/ok/");
}

TEST_F(FtpEditor, ClassCyclesAndTenAsterisksKeepTheDigest) {
    add_set("pub", 1);
    FtpUserText& digest = add_user("carol", FTP_CLASS_DIGEST, 1);
    uint8_t stored[40] = {1, 2, 3};
    // Filled in before dave is added, since that call may move the users and leave this reference
    // dangling.
    memcpy(digest.record.password(), stored, 40);
    add_user("dave", FTP_CLASS_ENCIPHERED, 2);
    write_home();
    // One, two and three presses take carol to 2, 3 and 0, and one press takes dave to 2. No case
    // arrives at class 1 by stepping.
    const struct {
        int user;    // line in the list (sorted: carol, dave)
        int presses; // of the class item
        unsigned cls;
    } cases[] = {{.user = 0, .presses = 1, .cls = 2}, {.user = 0, .presses = 2, .cls = 3},
                 {.user = 0, .presses = 3, .cls = 0}, {.user = 1, .presses = 1, .cls = 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << " " << c.presses);
        open_users();
        down(c.user);
        keys({KEY_ENTER});
        down(2);
        for (int i = 0; i < c.presses; i++) keys({KEY_ENTER});
        // Back to item 4 and the password typed as ten asterisks.
        if (c.cls == 0) {
            keys({KEY_DOWN, KEY_ENTER});
            // Ten asterisks stand for a password left as it is. Taken literally they would replace
            // the stored bytes, which the comparison below would show.
            type("**********");
            keys({KEY_ENTER});
        }
        save_and_leave();
        keys({KEY_ESC, 'y', KEY_ENTER});
        edit_ftp_server(0, 0, 0);
        read_back();
        EXPECT_EQ(users[(size_t)c.user].record.user_class(), c.cls);
        if (c.cls == 0) {
            EXPECT_EQ(memcmp(users[0].record.password(), stored, 40), 0) << "the digest kept";
        }
        // The file now holds this case's result, so class and password are put back and written
        // again before the next case starts.
        users[(size_t)c.user].record.set_user_class(c.user == 0 ? FTP_CLASS_DIGEST : FTP_CLASS_ENCIPHERED);
        memcpy(users[0].record.password(), stored, 40);
        write_home();
    }
}

TEST_F(FtpEditor, NewUserGetsTheDigestOfItsPasswordAndDuplicatesAreRefused) {
    add_set("pub", 1);
    add_user("anonymous", FTP_CLASS_EMAIL, 1);
    write_home();
    open_users();
    keys({KEY_END, KEY_ENTER, KEY_ENTER}); // the new-entry line, then its name
    // Differs from the existing user only in case, which must count as the same name.
    type("Anonymous");
    keys({KEY_ENTER, (uint32_t)' '}); // refused: message 50, the field opens again
    type("erin");
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    type("s3cret");
    keys({KEY_ENTER});
    save_and_leave();
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    EXPECT_GT(shown("Another user has that name"), 0);
    read_back();
    // Guards users[1] below. The order of the list puts anonymous first, so the new user is the
    // second.
    ASSERT_EQ(users.size(), 2u);
    const FtpUserRecord& r = users[1].record;
    EXPECT_STREQ(r.name(), "erin");
    EXPECT_EQ(r.user_class(), FTP_CLASS_DIGEST);
    uint8_t want[16];
    Md5Context md5;
    md5_init(&md5);
    // The 6 characters are hashed without a closing zero. Only the first 16 bytes of the password
    // field are compared, the length of an MD5 digest.
    md5_update(&md5, "s3cret", 6);
    md5_final(want, &md5);
    EXPECT_EQ(memcmp(r.password(), want, 16), 0);
    EXPECT_EQ(r.dir_set(), 1u);
    EXPECT_EQ(r.user_number(), 2u) << "raised past the number in use";
    struct stat st;
    ASSERT_EQ(stat((dir / "ftpuser.tav").c_str(), &st), 0);
    // The user file holds password data, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FtpEditor, StartDirectoryMustBeginWithASlashAndLieInTheSet) {
    add_set("pub", 1);
    add_user("carol", FTP_CLASS_DIGEST, 1);
    write_home();
    open_users();
    keys({KEY_ENTER});
    down(6);
    keys({KEY_ENTER});
    // Three tries: "pub" lacks the slash, "/elsewhere" is under no mount of the set, and
    // "/pub/files" lies in the mount /pub/ and is taken.
    type("pub");
    keys({KEY_ENTER, (uint32_t)' '});
    type("/elsewhere");
    keys({KEY_ENTER, (uint32_t)' '});
    type("/pub/files");
    keys({KEY_ENTER});
    save_and_leave();
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    EXPECT_GT(shown("A start directory is a virtual path"), 0);
    EXPECT_GT(shown("outside every mount"), 0);
    read_back();
    EXPECT_STREQ(users[0].record.home(), "/pub/files");
}

TEST_F(FtpEditor, PathEntriesResolveTheirDirectoryAndAWildcardGetsBit7) {
    add_set("pub", 1);
    add_user("carol", FTP_CLASS_DIGEST, 1);
    write_home();
    open_users();
    keys({KEY_ENTER});
    down(7);
    keys({KEY_ENTER}); // the path list: empty, so it starts on a new entry
    type("/pub/files");
    keys({KEY_ENTER, KEY_ENTER, KEY_ESC}); // Read, then leave the rights
    type("/pub/*.txt");
    // Three steps down reach the fourth right, bit 3 or 0x08. With bit 7 for the wildcard this
    // gives the 0x88 expected below.
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ESC}); // List
    keys({KEY_ESC, KEY_ESC});                                           // leave the list
    save_and_leave();
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    read_back();
    ASSERT_EQ(users[0].entries.size(), 2u);
    // Typed second but expected first: "*" sorts before "f".
    EXPECT_STREQ(users[0].entries[0].path(), "/pub/*.txt");
    EXPECT_EQ(users[0].entries[0].rights(), 0x88u);
    EXPECT_STREQ(users[0].entries[1].path(), "/pub/files/") << "a directory gets its \"/\"";
    EXPECT_EQ(users[0].entries[1].rights(), 0x01u);
}

TEST_F(FtpEditor, ALinkedNodeSetsTheFlagOfTheHead) {
    NodeRecord n;
    n.set_node_id(77);
    n.set_poll_kind(1);
    n.name = "Link node";
    g_nodes.nodes.push_back(n);
    add_set("pub", 1);
    add_user("carol", FTP_CLASS_DIGEST, 1);
    write_home();
    open_users();
    keys({KEY_ENTER});
    down(4);
    keys({KEY_ENTER, KEY_DOWN, KEY_ENTER});
    save_and_leave();
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    read_back();
    EXPECT_EQ(users[0].record.node_linked(), 1u);
    EXPECT_EQ(users[0].record.node_id(), 77u);
    EXPECT_EQ(server.head.links_ftn_nodes(), 1u);
    // Looks at the raw byte as well, so the flag's place in the file is fixed apart from the
    // accessor.
    std::string head = file("ftpserv.tav");
    EXPECT_EQ(uint8_t(head[524]) & 0x80, 0x80);
}

TEST_F(FtpEditor, ClassOnePasswordsThatAcceptAPrefixAreRefused) {
    add_set("pub", 1);
    add_user("carol", FTP_CLASS_ENCIPHERED, 1);
    write_home();
    // A password whose enciphered form holds a 0: "carolpa." for this user, or the first one found.
    std::string bad;
    // Tries "carolpa." first, then pw1, pw2 and so on, until the enciphered form has a zero byte
    // in it.
    for (int i = 0; i < 100000 && bad.empty(); i++) {
        std::string candidate = i == 0 ? "carolpa." : "pw" + std::to_string(i);
        uint8_t text[40] = {};
        memcpy(text, candidate.data(), candidate.size());
        StreamCipher cipher;
        // Set up afresh for each candidate, because a stream cipher's state moves on with every
        // byte it enciphers.
        ASSERT_TRUE(cipher_init(&cipher, CIPHER_SCRAMBLER, ftp_class1_key("carol").c_str()));
        cipher_encrypt(&cipher, text, candidate.size());
        cipher_free(&cipher);
        // Searches only the candidate's own length; the rest of the buffer is zero anyway and
        // would always match.
        if (memchr(text, 0, candidate.size())) bad = candidate;
    }
    ASSERT_FALSE(bad.empty());
    open_users();
    keys({KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER});
    type(bad);
    keys({KEY_ENTER, (uint32_t)' '});
    type("good one");
    keys({KEY_ENTER});
    save_and_leave();
    keys({KEY_ESC, 'y', KEY_ENTER});
    edit_ftp_server(0, 0, 0);
    EXPECT_GT(shown("would accept a shorter password"), 0);
    read_back();
    uint8_t text[40] = {};
    memcpy(text, "good one", 8);
    StreamCipher cipher;
    ASSERT_TRUE(cipher_init(&cipher, CIPHER_SCRAMBLER, ftp_class1_key("carol").c_str()));
    // Only 8 bytes are enciphered. The other 32 stay zero, and the comparison of all 40 checks
    // them too.
    cipher_encrypt(&cipher, text, 8);
    cipher_free(&cipher);
    EXPECT_EQ(memcmp(users[0].record.password(), text, 40), 0);
}

TEST_F(FtpEditor, CountersTavwWroteMeanwhileAreKeptUnlessOverwritten) {
    add_set("pub", 1);
    add_user("carol", FTP_CLASS_DIGEST, 1);
    write_home();
    const struct {
        int answer; // 'y' keep tavw's counters, 'n' overwrite them
        uint32_t kb_down;
    } cases[] = {{.answer = 'y', .kb_down = 500}, {.answer = 'n', .kb_down = 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(char(c.answer));
        // The editor's first key read is the moment tavw writes its counter in place.
        static std::string path;
        path = dir / "ftpuser.tav";
        static ConsoleHooks h;
        // Starts from the hooks in force and replaces only the record hook. The variables are
        // static because a lambda without captures can reach nothing else of this function.
        h = console_hooks();
        static bool written;
        // Reset by assignment: a static's initialiser would run only once, and the second case
        // needs its own write.
        written = false;
        h.record = [](int, const KeyEvent*, const MouseEvent*) {
            if (written) return;
            written = true;
            std::string f = read_text(path);
            // Low byte first: 0xF4 is 244, and 0x01 in the next byte adds 256, which makes 500.
            f[355] = (char)0xF4, f[356] = 0x01; // kb_down 500
            FILE* out = fopen(path.c_str(), "r+b");
            fwrite(f.data(), 1, f.size(), out);
            fclose(out);
        };
        console_set_hooks(&h);
        // After the "y" to saving comes a second question about the counters, answered by the
        // case's key.
        keys({KEY_ESC, 'y', KEY_ENTER, (uint32_t)c.answer, KEY_ENTER});
        edit_ftp_server(0, 0, 0);
        read_back();
        EXPECT_EQ(users[0].record.kb_down(), c.kb_down);
        users[0].record.set_kb_down(0);
        write_home();
    }
}

} // namespace
