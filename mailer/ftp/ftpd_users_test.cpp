// FTP users: look-up by class, passwords, sessions, counters under threads, write-back into a file
// that may have been replaced, and the daily expiry at midnight.
#include "run/runstate.h"
#include "run/daily.h"
#include "core/config/config.h"
#include "core/crypto/cipher.h"
#include "core/crypto/md5.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// One row of test input for a user record. The defaults describe an ordinary digest-class user
// whose home and directory set match the single set SetUp saves, so a row names only what makes
// its user special. Rows use designated initialisers, which must follow the order of the fields
// here.
struct UserRow {
    const char* name;
    uint8_t user_class = FTP_CLASS_DIGEST;
    const char* password = "";
    const char* home = "/pub/";
    // Set 1 is the one set that exists in the test configuration; another number stands for a
    // missing set unless the user has full access.
    uint16_t dir_set = 1;
    // 0 means the account never expires, not that it has run out.
    uint16_t days_left = 0;
    bool disabled = false;
    bool no_fallback = false;
    bool full_access = false;
    uint8_t max_sessions = 0;
    uint32_t files_up = 0;
};

// Builds the record and its one directory entry as they would be put on file. The password is
// stored in the form its class needs: a digest, or enciphered bytes. For the open and e-mail
// classes neither branch runs, so a password given in the row would be ignored.
FtpUserText make_user(const UserRow& s, uint16_t number) {
    FtpUserText u;
    FtpUserRecord& r = u.record;
    r.set_name(s.name);
    r.set_home(s.home);
    r.set_user_class(s.user_class);
    r.set_dir_set(s.dir_set);
    r.set_days_left(s.days_left);
    r.set_disabled(s.disabled);
    r.set_no_fallback(s.no_fallback);
    r.set_full_access(s.full_access);
    r.set_max_sessions(s.max_sessions);
    r.set_user_number(number);
    r.set_files_up(s.files_up);
    if (s.user_class == FTP_CLASS_DIGEST) {
        Md5Context md5;
        md5_init(&md5);
        md5_update(&md5, s.password, strlen(s.password));
        md5_final(r.password(), &md5);
    } else if (s.user_class == FTP_CLASS_ENCIPHERED) {
        // The bytes are copied without the terminating NUL and enciphered in place. The key comes
        // from the user's name, so name and stored password belong together: changing one without
        // the other would break the password check.
        size_t n = strlen(s.password);
        memcpy(r.password(), s.password, n);
        StreamCipher c;
        EXPECT_EQ(cipher_init(&c, CIPHER_SCRAMBLER, ftp_class1_key(s.name).c_str()), 1);
        cipher_encrypt(&c, r.password(), n);
        cipher_free(&c);
    }
    FtpDirEntry e;
    e.set_path("/pub/");
    e.set_rights(FTP_RIGHT_LIST | FTP_RIGHT_READ);
    u.entries.push_back(e);
    return u;
}

// The order matters to the tests. Index 1 must stay "anonymous", because a test disables it by
// that position, and Bob must stay first for the test that moves him to the end. User numbers are
// the index plus 1, so Bob is 1 and Guest is 11.
const UserRow standard_users[] = {
    {.name = "Bob", .password = "secret", .days_left = 3, .max_sessions = 2, .files_up = 5},
    {.name = "anonymous", .user_class = FTP_CLASS_EMAIL, .files_up = 9},
    {.name = "Off", .password = "x", .disabled = true},
    {.name = "Locked", .password = "x", .disabled = true, .no_fallback = true},
    {.name = "Root", .user_class = FTP_CLASS_OPEN, .home = "/", .dir_set = 99, .full_access = true},
    {.name = "Old", .user_class = FTP_CLASS_ENCIPHERED, .password = "opensesame"},
    {.name = "Lost", .dir_set = 7},
    {.name = "Homeless", .home = "/nowhere/"},
    {.name = "Day", .days_left = 1},
    {.name = "Never", .days_left = 0},
    {.name = "Guest", .user_class = FTP_CLASS_OPEN, .days_left = 1},
};

// Gives each test its own directory holding a saved server configuration and user file, with the
// server head loaded from it. Tests then act through sessions and compare the records in memory
// with those on_file reads from disk.
struct FtpUsers : RunStateTest {
    FtpServerFile server;
    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        // The directory must really exist: a path is mapped only when stat finds its real
        // counterpart, so without it the home "/pub/" would not resolve.
        std::filesystem::create_directory(dir / "pub");
        // Must be set before save, which loads the configuration and with it expands the mount
        // path.
        setenv("CORVANE_TEST_FTP", dir.path.c_str(), 1);
        // A known starting value, so that a test can make the loaded head differ from what a
        // session noted at its look-up.
        server.head.set_revision(1000);
        FtpDirSetText set;
        set.head.set_set_number(1);
        set.head.set_name("public");
        // Expanded once when the set is loaded.
        set.mounts.push_back(FtpMountText{"<CORVANE_TEST_FTP>/pub/", "/pub/"});
        server.sets.push_back(set);
        save(std::vector<UserRow>(std::begin(standard_users), std::end(standard_users)));
    }
    void TearDown() override {
        // A record left in this process-wide list would be found by the next test's look-up in
        // place of the one on file.
        EXPECT_EQ(ftpd_server.in_use, nullptr) << "every session released its user";
        // Hooks are process-wide too; a hold left in place would make the expiry do nothing in
        // later tests.
        ftpd_set_hooks(nullptr);
        RunStateTest::TearDown();
    }
    // Writes the users with numbers from 1 upwards and loads the head again. The reload keeps the
    // user count in step with the file, which on_file relies on.
    void save(const std::vector<UserRow>& rows_given) {
        std::vector<FtpUserText> users;
        for (size_t i = 0; i < rows_given.size(); i++)
            users.push_back(make_user(rows_given[i], uint16_t(i + 1)));
        ASSERT_EQ(save_ftp_server_files(&server, users), 1);
        ASSERT_EQ(ftpd_load_server_head(), 1);
    }
    // The record of that name as it is on file.
    FtpUserRecord on_file(const char* name) {
        // Reads the file itself, not the records in use, so it shows only what has been written
        // back. The records lie one after another from the start of the file, and names match with
        // case.
        std::ifstream in(dir / "ftpuser.tav", std::ios::binary);
        FtpUserRecord r;
        for (unsigned i = 0; i < ftpd_server.head.user_count(); i++) {
            in.read(reinterpret_cast<char*>(r.bytes), FTP_USER_RECORD_SIZE);
            if (!strcmp(r.name(), name)) return r;
        }
        // ADD_FAILURE is used because FAIL returns without a value and so cannot stand in a
        // function that returns a record.
        ADD_FAILURE() << name << " not on file";
        return FtpUserRecord{};
    }
};

// Each row is looked up in a fresh session, and with no other session open the names are matched
// against the file alone.
TEST_F(FtpUsers, LookUpByName) {
    struct {
        const char* typed;
        const char* found; // null: no user
    } rows[] = {
        {"Bob", "Bob"},        {"bob", nullptr}, // the file is matched with case
        {"Off", "anonymous"},                    // disabled: falls back
        {"Locked", nullptr},                     // disabled without fallback
        {"Root", "Root"},                        // full access needs no directory set
        {"Lost", nullptr},                       // its directory set is missing
        {"Homeless", nullptr},                   // its home does not resolve
        {"nobody", nullptr},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.typed);
        FtpdSession s;
        EXPECT_EQ(ftpd_lookup_user(row.typed, &s), row.found ? 1 : 0);
        if (row.found) {
            ASSERT_TRUE(s.user);
            EXPECT_STREQ(s.user->record.name(), row.found);
            ASSERT_TRUE(s.current);
            // Homes are written with a trailing "/" because mapping adds one to directories: the
            // path /pub comes back as "/pub/", and the top as "/".
            EXPECT_STREQ(s.current->virt, s.user->record.home());
        } else {
            EXPECT_EQ(s.user, nullptr);
            EXPECT_EQ(s.mounts, nullptr);
        }
        // Also runs after a failed look-up, so releasing a session that has no user must do no
        // harm.
        ftpd_release_user(&s);
    }
    FtpdSession root;
    ASSERT_EQ(ftpd_lookup_user("Root", &root), 1);
    ASSERT_EQ(root.mounts->mounts.size(), 1u);
    // Root names directory set 99, which does not exist; full access gives a single mount of the
    // whole file system instead.
    EXPECT_EQ(root.mounts->mounts[0].real, "/");
    EXPECT_EQ(root.mounts->mounts[0].virt, "/");
    ftpd_release_user(&root);
    FtpdSession bob;
    ASSERT_EQ(ftpd_lookup_user("Bob", &bob), 1);
    EXPECT_EQ(bob.mounts->mounts[0].real, dir.path + "/pub/") << "the mount's real path expanded at load";
    ftpd_release_user(&bob);
}

// The order of the look-ups is the point: "bob" succeeds only because the session before it
// already put Bob in the list of users in use.
TEST_F(FtpUsers, KnownRecordsAreSharedWhileInUse) {
    FtpdSession a, b, c, d;
    ASSERT_EQ(ftpd_lookup_user("Bob", &a), 1);
    ASSERT_EQ(ftpd_lookup_user("bob", &b), 1) << "found in the list of users in use, without case";
    EXPECT_EQ(a.user, b.user);
    ASSERT_EQ(ftpd_lookup_user("anonymous", &c), 1);
    ASSERT_EQ(ftpd_lookup_user("anonymous", &d), 1);
    EXPECT_NE(c.user, d.user) << "e-mail class records are private";
    // The record on file says 9, so a private copy must have had its counters cleared at the
    // look-up.
    EXPECT_EQ(c.user->record.files_up(), 0u) << "their counters start from zero";
    for (FtpdSession* s : {&a, &b, &c, &d})
        ftpd_release_user(s);
    FtpdSession e;
    // The last release took Bob off the list, which leaves only the file, and that is matched with
    // case.
    EXPECT_EQ(ftpd_lookup_user("bob", &e), 0) << "not found once nobody uses Bob";
}

TEST_F(FtpUsers, DisabledAnonymousGivesNoFallback) {
    std::vector<UserRow> rows_given(std::begin(standard_users), std::end(standard_users));
    // Index 1 is "anonymous", the account that disabled users fall back to.
    rows_given[1].disabled = true;
    save(rows_given);
    FtpdSession s;
    EXPECT_EQ(ftpd_lookup_user("Off", &s), 0);
    EXPECT_EQ(ftpd_lookup_user("anonymous", &s), 0);
}

TEST_F(FtpUsers, MissingFileMeansNoUser) {
    // The head is already loaded at this point, so it is the look-up that has to cope with the
    // missing file.
    std::filesystem::remove(dir / "ftpuser.tav");
    FtpdSession s;
    EXPECT_EQ(ftpd_lookup_user("Bob", &s), 0);
}

// Covers each class. The digest and enciphered classes need the exact password, so one letter too
// few or too many fails; the e-mail class accepts "a@b" but not "ab"; the open class accepts any
// argument, even an empty one.
TEST_F(FtpUsers, PasswordsByClass) {
    struct {
        const char* user;
        const char* argument;
        int expect;
    } rows[] = {
        {"Bob", "secret", 1},      {"Bob", "Secret", 0},    {"Bob", "", 0},
        {"Old", "opensesame", 1},  {"Old", "opensesam", 0}, {"Old", "", 0},
        {"Old", "opensesamex", 0}, {"anonymous", "a@b", 1}, {"anonymous", "ab", 0},
        {"Root", "", 1},           {"Root", "anything", 1},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + row.argument);
        FtpdSession s;
        ASSERT_EQ(ftpd_lookup_user(row.user, &s), 1);
        EXPECT_EQ(ftpd_check_password(s.user, row.argument), row.expect);
        ftpd_release_user(&s);
    }
}

// Bob's limit is 2. All four sessions hold his record, but only admission takes a place: the first
// two get in and the third is refused until the first is released.
TEST_F(FtpUsers, OnlyAdmittedSessionsCountAgainstTheLimit) {
    FtpdSession s[4];
    for (FtpdSession& x : s)
        ASSERT_EQ(ftpd_lookup_user("Bob", &x), 1) << "USER alone takes no place";
    EXPECT_EQ(s[0].user->sessions, 0);
    EXPECT_EQ(ftpd_admit_user(&s[0]), 1);
    EXPECT_EQ(ftpd_admit_user(&s[1]), 1);
    EXPECT_EQ(ftpd_admit_user(&s[2]), 0) << "two at once";
    ftpd_release_user(&s[0]);
    EXPECT_EQ(ftpd_admit_user(&s[2]), 1) << "a released place is free again";
    // Releases s[0] a second time and s[3], which was never admitted; neither may upset the
    // counts.
    for (FtpdSession& x : s)
        ftpd_release_user(&x);
}

TEST_F(FtpUsers, CountersUnderThreadsAreWrittenBackAtTheLastRelease) {
    FtpdSession a, b;
    ASSERT_EQ(ftpd_lookup_user("Bob", &a), 1);
    ASSERT_EQ(ftpd_lookup_user("Bob", &b), 1);
    std::vector<std::thread> threads;
    // Even-numbered threads count uploads and odd ones downloads, 4 x 500 = 2000 of each at 3 KB,
    // so 6000 KB each way. The thread number is captured by value because the loop goes on
    // changing it.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++)
                ftpd_count_transfer(a.user, t % 2 == 0, 3);
        });
    for (std::thread& t : threads)
        t.join();
    ftpd_release_user(&a);
    EXPECT_EQ(on_file("Bob").files_up(), 5u) << "not written while a session holds the record";
    ftpd_release_user(&b);
    FtpUserRecord r = on_file("Bob");
    // The 5 uploads already on file are kept and the 2000 new ones added to them.
    EXPECT_EQ(r.files_up(), 5u + 2000);
    EXPECT_EQ(r.files_down(), 2000u);
    EXPECT_EQ(r.kb_up(), 6000u);
    EXPECT_EQ(r.kb_down(), 6000u);
}

// Sessions of one user come and go on many threads: every transfer lands on file exactly once,
// whichever session was the last to let go of the shared record.
TEST_F(FtpUsers, SessionsOnThreadsShareOneRecord) {
    std::vector<std::thread> threads;
    // Counts the look-ups that succeeded, which depends on timing, so the expected totals are
    // taken from it. It is atomic because all threads add to it.
    std::atomic<int> logins{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; i++) {
                FtpdSession s;
                if (!ftpd_lookup_user(i % 2 ? "Bob" : "bob", &s)) continue; // "bob" only while shared
                logins++;
                ftpd_count_transfer(s.user, true, 1);
                ftpd_release_user(&s);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Odd rounds ask for "Bob", which is on file and must succeed: 20 of 40 rounds in each of 8
    // threads, at least 160. Even rounds add to this only when another session holds Bob at that
    // moment.
    EXPECT_GE(logins.load(), 8 * 20);
    // A look-up that read the file before another session's last release had written it would lose
    // transfers, and the total would fall short.
    EXPECT_EQ(on_file("Bob").files_up(), 5u + uint32_t(logins.load()));
    EXPECT_EQ(on_file("Bob").kb_up(), uint32_t(logins.load()));
}

TEST_F(FtpUsers, NoWriteBackForOpenClassesOrAChangedRevisionButDuringTheNodeDataHold) {
    FtpdSession s;
    ASSERT_EQ(ftpd_lookup_user("anonymous", &s), 1);
    ftpd_count_transfer(s.user, true, 1);
    ftpd_release_user(&s);
    EXPECT_EQ(on_file("anonymous").files_up(), 9u);

    ASSERT_EQ(ftpd_lookup_user("Bob", &s), 1);
    ftpd_count_transfer(s.user, true, 1);
    // The session noted revision 1000 at its look-up, so at the release the two differ and its
    // counters are dropped.
    ftpd_server.head.set_revision(2000); // the configuration was reloaded meanwhile
    ftpd_release_user(&s);
    EXPECT_EQ(on_file("Bob").files_up(), 5u);
    ftpd_server.head.set_revision(1000);

    // While tavcfg holds the configuration the counters are written all the same: its save keeps them.
    const FtpdHooks held{.node_data_held = [] { return true; }};
    ftpd_set_hooks(&held);
    ASSERT_EQ(ftpd_lookup_user("Bob", &s), 1);
    ftpd_count_transfer(s.user, true, 1);
    ftpd_release_user(&s);
    // 5 on file plus this one transfer; the one dropped above does not come back.
    EXPECT_EQ(on_file("Bob").files_up(), 6u);
}

// The configuration program replaced "ftpuser.tav" (a new user first, Bob moved to the end) while
// Bob was logged in: the write-back finds Bob in the new file and leaves the record now at Bob's old
// place alone.
TEST_F(FtpUsers, WriteBackIntoAReplacedFileFindsTheRecordAgain) {
    FtpdSession s;
    ASSERT_EQ(ftpd_lookup_user("Bob", &s), 1);
    ftpd_count_transfer(s.user, false, 7);
    // Every user keeps its number; the new one gets a new number.
    std::vector<FtpUserText> users;
    // Number 50 lies outside the 1 to 11 of the standard users, so the newcomer cannot be taken
    // for one of them.
    users.push_back(make_user(UserRow{.name = "Newcomer", .password = "n"}, 50));
    size_t n = std::size(standard_users);
    // Runs through indexes 1 to 10 and then 0, so Bob moves from position 0 to position 11, behind
    // the newcomer and the other ten, and still has number 1.
    for (size_t i = 1; i <= n; i++)
        users.push_back(make_user(standard_users[i % n], uint16_t(i % n + 1)));
    FtpServerFile replaced = server;
    ASSERT_EQ(save_ftp_server_files(&replaced, users), 1);
    // The head has not been loaded again yet, so the revision in memory is still the one the
    // session noted and the write-back goes ahead.
    ftpd_release_user(&s);
    // The newcomer sits at position 0, Bob's old place, and would show the download if the write
    // had gone by position.
    EXPECT_EQ(on_file("Newcomer").files_down(), 0u);
    EXPECT_EQ(on_file("Newcomer").user_number(), 50u);
    // on_file reads as many records as the loaded head says; the new file has one more.
    ASSERT_EQ(ftpd_load_server_head(), 1);
    EXPECT_EQ(on_file("Bob").files_down(), 1u);
    EXPECT_EQ(on_file("Bob").kb_down(), 7u);
}

// The time both test clocks report. They are plain functions and cannot capture a local, so the
// test moves time by changing this variable.
int64_t clock_base_ns = 0;
int64_t test_wall() {
    return clock_base_ns;
}
int64_t test_mono() {
    return clock_base_ns;
}
const ClockSource test_clock = {test_wall, test_mono};

TEST_F(FtpUsers, ExpiryAtMidnight) {
    // 23:59:59 local time today.
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    // Lets mktime work out whether summer time applies at 23:59:59, which may differ from the
    // present moment on a day the clocks change.
    t.tm_isdst = -1;
    clock_base_ns = int64_t(mktime(&t)) * 1000000000;
    clock_set_source(&test_clock);
    auto mode = event_mode.load();
    event_mode = true; // daily callbacks are kept in event mode only
    clear_daily_callbacks();
    add_daily_callback(ftpd_daily_account_expiry, nullptr);

    FtpdSession bob, guest;
    ASSERT_EQ(ftpd_lookup_user("Bob", &bob), 1);
    ASSERT_EQ(ftpd_lookup_user("Guest", &guest), 1);
    // Taken before the clock moves; afterwards it would give the midnight of the following day.
    int64_t midnight = next_local_midnight(clock_now());
    // The scheduler's rule: the daily callbacks run once the clock reaches the next midnight.
    EXPECT_LT(clock_now(), midnight);
    // Two seconds on from 23:59:59 is 00:00:01, just past midnight.
    clock_base_ns += 2 * int64_t(1000000000);
    ASSERT_GE(clock_now(), midnight);
    run_daily_callbacks();
    clear_daily_callbacks();
    event_mode = mode;

    EXPECT_EQ(on_file("Day").days_left(), 0u);
    EXPECT_EQ(on_file("Day").disabled(), 1u) << "one day left: disabled by the run";
    EXPECT_EQ(on_file("Never").days_left(), 0u);
    EXPECT_EQ(on_file("Never").disabled(), 0u) << "no expiry";
    // For a known-class user in use the run changes the record in memory, from 3 to 2, and the
    // file follows at the last release.
    EXPECT_EQ(on_file("Bob").days_left(), 3u) << "Bob is counted in memory";
    EXPECT_EQ(bob.user->record.days_left(), 2u);
    EXPECT_EQ(guest.user->record.disabled(), 1u);
    ftpd_release_user(&guest);
    EXPECT_EQ(on_file("Guest").days_left(), 1u) << "an open-class user's day is not counted on file";
    EXPECT_EQ(on_file("Guest").disabled(), 0u);
    ftpd_release_user(&bob);
    EXPECT_EQ(on_file("Bob").days_left(), 2u) << "written at the release";

    FtpdSession day;
    // Day is now disabled but was saved without the no-fallback flag, so the look-up gives
    // "anonymous".
    ASSERT_EQ(ftpd_lookup_user("Day", &day), 1);
    EXPECT_STREQ(day.user->record.name(), "anonymous") << "an expired account falls back";
    ftpd_release_user(&day);
}

// Unlike the counters at a release, which are written even during the hold, the expiry leaves the
// file alone. The callback is called directly, so neither the clock nor event mode plays a part,
// and Day keeps its 1 day.
TEST_F(FtpUsers, ExpiryWaitsForTheNodeDataHold) {
    const FtpdHooks held{.node_data_held = [] { return true; }};
    ftpd_set_hooks(&held);
    ftpd_daily_account_expiry(nullptr);
    EXPECT_EQ(on_file("Day").days_left(), 1u);
}

} // namespace
