// FTP server sessions command by command on an in-memory control connection, with the data
// connections on in-memory pairs too: log-in, the faults around it, the commands and transfers.
#include "core/config/config.h"
#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "mailer/ftp/ftpd_greeting.h"
#include "mailer/ftp/ftpd_session.h"
#include "mailer/ftp/ftpd_texts.h"
#include "core/lang/compiler/compiler.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr uint32_t client_ip = 0x7f000001;

// Builds a user with the directory set 1 that SetUp defines, the home "/pub/" and a single rights
// entry for that directory. The password is kept for FTP_CLASS_DIGEST alone; for another class the
// argument is dropped.
FtpUserText make_user(const char* name, uint8_t user_class, const char* password, uint8_t rights,
                      uint16_t number, bool may_delete = false) {
    FtpUserText u;
    FtpUserRecord& r = u.record;
    r.set_name(name);
    r.set_home("/pub/");
    r.set_user_class(user_class);
    r.set_dir_set(1);
    r.set_user_number(number);
    r.set_may_delete(may_delete);
    if (user_class == FTP_CLASS_DIGEST) {
        Md5Context md5;
        md5_init(&md5);
        // The digest is taken over the characters of the password without the closing NUL, so
        // "secret" hashes six bytes.
        md5_update(&md5, password, strlen(password));
        md5_final(r.password(), &md5);
    }
    FtpDirEntry e;
    e.set_path("/pub/");
    e.set_rights(rights);
    u.entries.push_back(e);
    return u;
}

// The other ends of the data connections the session opened.
NetConnection* client_data = nullptr;
// What the session asked test_connect for, in order. NoBounce relies on it staying empty until a
// transfer starts, and TearDown clears it because it outlives the fixture.
std::vector<std::pair<uint32_t, uint16_t>> connects;

// Opens no socket: it marks the listener as present so that test_accept will answer, and gives a
// fixed port. 50000 is 195 * 256 + 80, which is why PASV shows "195,80" at the end of its address.
int test_listen(FtpSession* s, uint32_t* address, uint16_t* port) {
    s->listener = 1;
    *address = client_ip;
    *port = 50000;
    return 1;
}
// Makes a connected pair, hands the server's end to the session and keeps the other in
// client_data, closing the one left from an earlier transfer. The tests touch client_data after
// the 150 reply or after the thread was joined, so the pair has to exist before 150 goes out.
NetConnection* test_pair() {
    NetConnection *server = nullptr, *client = nullptr;
    // The connection holds 1 MiB. Small files go through without a reader, while the 3 MiB of
    // write_big fill it and leave the transfer waiting until the test reads.
    net_memory_pair(&server, &client, 1 << 20);
    net_close(&client_data);
    client_data = client;
    return server;
}
// Fails with null once the listener is closed, as the real operation would, so a session that
// accepts without a preceding PASV or EPSV gets no connection.
NetConnection* test_accept(FtpSession* s) {
    return s->listener >= 0 ? test_pair() : nullptr;
}
// Notes the address before making the pair. It does no check of its own: refusing foreign hosts
// and low ports must have happened when PORT or EPRT was handled.
NetConnection* test_connect(FtpSession*, uint32_t address, uint16_t port) {
    connects.push_back({address, port});
    return test_pair();
}
// -1 is the value a new FtpSession starts with and the one test_accept takes as no listener.
void test_close_listener(FtpSession* s) {
    s->listener = -1;
}
// Filled by position, so the order must stay that of FtpDataOps: listen, accept, connect,
// close_listener.
const FtpDataOps memory_data_ops = {test_listen, test_accept, test_connect, test_close_listener};

// A clock the tests move: the wall clock (the time limit) and the monotonic one (idle times, rate
// limits) shifted together, the monotonic one also held still when frozen.
std::atomic<int64_t> clock_shift{0};
// 0 lets the monotonic clock run; any other value is the reading in nanoseconds at which it
// stands. Atomic, like clock_shift, because the session's threads read the clock while the test
// sets it.
std::atomic<int64_t> frozen_at{0};
// The real monotonic time, neither shifted nor held. Tests store it in frozen_at to stop the clock
// at the present moment.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// The wall clock takes the shift but not the freeze, so it goes on with real time even in a test
// that holds the monotonic clock still.
int64_t moved_wall() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clock_shift;
}
// The shift is added to a frozen reading too, so move_clock still steps a held clock forward.
// frozen_at is read twice here, so it must not go back to 0 while a session runs; the tests set it
// before start().
int64_t moved_monotonic() {
    return (frozen_at ? frozen_at.load() : steady_ns()) + clock_shift;
}
const ClockSource moved_clock = {moved_wall, moved_monotonic};
// Moves both clocks at once by whole seconds: 61 adds 61,000,000,000 nanoseconds. A running
// session sees the jump the next time it reads the time.
void move_clock(int64_t seconds) {
    clock_shift += seconds * 1000000000;
}

// Held by bob and by anonymous alike, so when anonymous is refused DELE the cause is the missing
// may-delete and not these rights.
const uint8_t all_rights = FTP_RIGHT_READ | FTP_RIGHT_WRITE | FTP_RIGHT_ENTER | FTP_RIGHT_LIST | FTP_RIGHT_DELETE |
                           FTP_RIGHT_RMDIR;

// Runs a real ftpd_session_run on its own thread and talks to it from the test's thread over an
// in-memory control connection. The settings below are copied into the session by start(), so
// changing them later does not reach a session that already runs. Users and server settings go
// through the saved files, so a change to users counts after save_users().
struct FtpdSessionTest : RunStateTest {
    FtpServerFile server;
    // The test's end of the control connection. The session owns the other end and closes it when
    // it finishes, which the tests see as NET_CLOSED.
    NetConnection* client = nullptr;
    // Owned by the test, not by the thread that works on it, so it may be deleted only after that
    // thread was joined.
    FtpSession* session = nullptr;
    std::thread thread;
    // Bytes received but not yet handed out by reply(), such as a second reply that came in the
    // same read. It has to be emptied between sessions, or the rest of the old one would be taken
    // for the next greeting.
    std::string pending;
    std::string greeting; // the greeting as received, its continuation lines included
    // 0 leaves the five idle minutes that SetUp writes into the server file.
    uint32_t idle_seconds = 0;
    uint32_t login_seconds = 0;
    // Failed log-ins are counted by address across connections, so tests that fail on purpose many
    // times choose an address of their own.
    uint32_t address = client_ip;
    const std::atomic<uint32_t>* stop = nullptr;
    // With -1 the session has no row in the server window; the window tests set a real slot before
    // start().
    int slot = -1; // display slot of the session

    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin"); // the home has no tav.dat of its own
        std::filesystem::create_directory(dir / "pub");
        // The mount below names this variable in angle brackets, which leads "/pub/" to the "pub"
        // directory of this test's own temporary directory.
        setenv("CORVANE_TEST_FTPD", dir.path.c_str(), 1);
        server.head.set_revision(1000);
        // The third wrong password ends a session with 421; the first two get 530.
        server.head.set_failed_logins(3);
        server.head.set_idle_minutes(5);
        // Five for each of the three classes, which add up to the 15 that $usersmax$ shows in the
        // greeting test.
        server.head.set_known_limit(5);
        server.head.set_email_limit(5);
        server.head.set_unknown_limit(5);
        FtpDirSetText set;
        // The number make_user gives every user as directory set; without a set of that number
        // they would have no mounts.
        set.head.set_set_number(1);
        set.head.set_name("public");
        set.mounts.push_back(FtpMountText{"<CORVANE_TEST_FTPD>/pub/", "/pub/"});
        server.sets.push_back(set);
        // The order counts: bob() returns entry 0, and the store test changes entry 1, the reader.
        users = {
            make_user("bob", FTP_CLASS_DIGEST, "secret", all_rights, 1),
            make_user("reader", FTP_CLASS_DIGEST, "pw", FTP_RIGHT_READ | FTP_RIGHT_LIST | FTP_RIGHT_ENTER, 2),
            make_user("anonymous", FTP_CLASS_EMAIL, "", all_rights, 3),
        };
        save_users();
        // The shift and the freeze are globals that keep their values between tests, so both are
        // reset here before any session of this test can read the moved clock.
        clock_shift = 0;
        frozen_at = 0;
        clock_set_source(&moved_clock);
    }
    std::vector<FtpUserText> users;
    // Writes the server file and the users, then loads the server's head again. A failed ASSERT in
    // here leaves this function alone; the calling test goes on with the failure recorded.
    void save_users() {
        ASSERT_EQ(save_ftp_server_files(&server, users), 1);
        ASSERT_EQ(ftpd_load_server_head(), 1);
    }
    // A reference into the list in memory. A session sees a change to it only after save_users().
    FtpUserRecord& bob() { return users[0].record; }
    // Ends the running session (its thread) so that another can start.
    void finish() {
        // Closing the client's end comes first: it makes a session that still waits for commands
        // end, so that the join returns.
        net_close(&client);
        // A test may have joined the thread already, and joining twice is an error, hence the
        // check. The session object is deleted after this, since the thread works on it to its
        // end.
        if (thread.joinable()) thread.join();
        net_close(&client_data);
        delete session;
        session = nullptr;
        pending.clear();
    }
    // Waits up to 300 hundredths of a second for the connection to close. A byte that still
    // arrives makes this false, so expected replies must be read first, and true also says that
    // the session sent nothing more before closing.
    bool control_closed() {
        char b;
        return net_recv(client, &b, 1, deadline_make(300)) == NET_CLOSED;
    }
    void TearDown() override {
        net_close(&client);
        if (thread.joinable()) thread.join();
        net_close(&client_data);
        // The list is global, so addresses from this test would otherwise count in the next one.
        connects.clear();
        delete session;
        // Checked after the join, when the session has run its log-out: a user still in the list
        // means some way out of the session skipped releasing it.
        EXPECT_EQ(ftpd_server.in_use, nullptr) << "the session released its user";
        RunStateTest::TearDown();
    }
    // Makes the session, copies the fixture's settings into it and starts its thread. The fields
    // are filled before the thread exists, so they need no lock.
    void start(std::vector<std::string> ip_lines = {}, uint8_t flags = 0) {
        session = new FtpSession;
        NetConnection* server_end = nullptr;
        net_memory_pair(&server_end, &client);
        session->control = server_end;
        session->client_address = address;
        session->local_address = client_ip;
        session->data_ops = &memory_data_ops;
        // A hundredth of a second in place of the default second, since many tests give wrong
        // passwords.
        session->failed_pass_delay_ms = 10;
        session->ip_lines = ip_lines;
        session->server_flags = flags;
        session->idle_seconds = idle_seconds;
        session->login_seconds = login_seconds;
        session->stop = stop;
        session->display_slot = slot;
        thread = std::thread([this] { ftpd_session_run(session); });
        // Waiting for the greeting puts the session past its opening: what a test reads or changes
        // in it next, such as its window or the password delay, is no longer racing with the
        // start.
        greeting = reply();
        // Looks at the last line only, as a greeting file may put continuation lines before it.
        // Without a line break rfind gives npos, and npos + 1 wraps to 0, so a one-line greeting
        // is compared from its beginning.
        EXPECT_EQ(greeting.substr(greeting.rfind('\n') + 1, 24), "220 Corvane 2.26 (Win32)") << greeting;
    }
    // The next reply, its continuation lines included.
    std::string reply() {
        std::string text;
        for (;;) {
            size_t end;
            // Reads on until a whole line is there; a line may arrive in pieces, and one read may
            // bring several lines.
            while ((end = pending.find("\r\n")) == std::string::npos) {
                char buffer[4096];
                long n = net_recv(client, buffer, sizeof buffer, deadline_make(500));
                // On a time-out or a closed connection the caller gets what has come so far, the
                // empty string when nothing did. The time-limit test takes that empty string as
                // the end of the replies.
                if (n <= 0) return text + pending;
                pending.append(buffer, size_t(n));
            }
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            // Continuation lines are joined with a bare LF, so expected texts in the tests are
            // written with "\n" and not CR LF.
            text += text.empty() ? line : "\n" + line;
            // A digit first and a blank in the fourth place mark the last line: "226 Transfer
            // complete." ends the reply, "226-Your ratios:" does not.
            if (line.size() >= 4 && isdigit((unsigned char)line[0]) && line[3] == ' ') return text;
        }
    }
    // Returns the next reply on the connection, which need not belong to this command. While a
    // transfer runs its own reply can come first: ABOR gives the 426 of the transfer here, and its
    // 226 has to be fetched with reply().
    std::string send(const std::string& line) {
        std::string l = line + "\r\n";
        EXPECT_EQ(net_send_all(client, l.data(), l.size(), deadline_make(100)), 0);
        return reply();
    }
    // Gives the empty string when no reply came, so a silent session shows as a mismatch with the
    // expected code.
    std::string code(const std::string& line) {
        return send(line).substr(0, 3);
    }
    // Each step must succeed, but a failed ASSERT leaves just this function, and the test
    // continues without a log-in.
    void login(const char* user = "bob", const char* pass = "secret") {
        ASSERT_EQ(code(std::string("USER ") + user), "331");
        ASSERT_EQ(code(std::string("PASS ") + pass), "230");
    }
    std::string pub(const std::string& name) { return dir.path + "/pub/" + name; }
    // Reads until the session closes its end or nothing comes for five seconds. It drains a
    // waiting download, which is what lets a large transfer finish.
    std::string read_data() {
        std::string out;
        char buffer[4096];
        long n;
        while ((n = net_recv(client_data, buffer, sizeof buffer, deadline_make(500))) > 0)
            out.append(buffer, size_t(n));
        return out;
    }
    // What arrives on the data connection until it pauses for a tenth of a second (waiting at most
    // the given hundredths for the first byte), at most most bytes.
    std::string read_waiting(int32_t hundredths = 20, size_t most = SIZE_MAX) {
        std::string out;
        char buffer[65536];
        long n;
        // The size of each read is cut to what is still wanted, so at most bytes are taken and the
        // rest stays in the connection, holding the transfer back.
        while (out.size() < most &&
               (n = net_recv(client_data, buffer, std::min(sizeof buffer, most - out.size()),
                             deadline_make(out.empty() ? hundredths : 10))) > 0)
            out.append(buffer, size_t(n));
        return out;
    }
    // The bytes a running transfer has moved, as STAT tells them; asked again (the transfer thread
    // may not have got that far yet) until there are at least least.
    uint64_t moved(uint64_t least = 0) {
        uint64_t n = 0;
        // Up to 300 questions with 10 ms between them. When the count stays too low the last one
        // is returned, and the caller's own check reports it.
        for (int i = 0; i < 300; i++) {
            std::string stat = send("STAT");
            EXPECT_EQ(stat.rfind("213 Transfer in progress: ", 0), 0u) << stat;
            // 26 is the length of "213 Transfer in progress: ", so the number starts right behind
            // it.
            n = strtoull(stat.c_str() + 26, nullptr, 10);
            if (n >= least) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return n;
    }
    // A file larger than the data connection holds, so its download waits for the client.
    std::string write_big(const char* name, size_t size = 3 << 20) {
        std::string data(size, 0);
        // The second term makes neighbouring blocks differ: 7 * i alone repeats every 256 bytes,
        // but with it byte 0 is 0 and byte 4096 is 1. A block that is lost, doubled or swapped
        // with its neighbour therefore changes the data compared.
        for (size_t i = 0; i < size; i++)
            data[i] = char((i * 7 + i / 4096) & 255);
        write_file(name, data);
        return data;
    }
    void write_file(const char* name, const std::string& text) {
        // Binary, so line ends reach the disk as given. The unnamed stream closes at the end of
        // the statement, and the file is complete before the session is asked for it.
        std::ofstream(pub(name), std::ios::binary) << text;
    }
    // A file that does not exist gives the empty string, the same as an empty one; tests that care
    // about the difference ask std::filesystem::exists.
    std::string file_text(const char* name) {
        std::ifstream in(pub(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// One session runs through the rows, so each depends on those before it: the USER that follows a
// refused PASS is needed for the next PASS to count as an attempt, and PWD turns from 530 to 257
// with the log-in.
TEST_F(FtpdSessionTest, LoginTable) {
    start();
    struct {
        const char* line;
        const char* code;
    } rows[] = {
        {"PASS secret", "530"}, // no USER yet
        {"PWD", "530"},         // nothing before log-in
        {"USER", "501"},
        {"USER bob", "331"},
        {"PASS", "501"},        // no attempt counted
        {"USER bob", "331"},    // USER twice
        {"PASS wrong", "530"},
        {"USER bob", "331"},
        {"PASS secret", "230"},
        {"USER bob", "503"},
        {"PWD", "257"},
        {"QUIT", "221"},
    };
    for (auto& row : rows)
        EXPECT_EQ(code(row.line), row.code) << row.line;
}

TEST_F(FtpdSessionTest, FailedPasswordLimitEndsTheSession) {
    start();
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(code("USER bob"), "331");
        EXPECT_EQ(code("PASS bad" + std::to_string(i)), i < 3 ? "530" : "421");
    }
    // The client has closed nothing, so the join returns because the session ended itself after
    // its 421.
    thread.join();
    char b;
    EXPECT_EQ(net_recv(client, &b, 1, deadline_make(50)), NET_CLOSED);
}

// A name that is no user (nor one in another case) is refused like a wrong password: the same
// reply after the same wait, counted the same way.
TEST_F(FtpdSessionTest, EveryRefusalWaitsAlike) {
    struct Case {
        const char* user;
        const char* pass;
    };
    const Case cases[] = {
        {.user = "bob", .pass = "wrong"},
        {.user = "nobody", .pass = "secret"},
        {.user = "Bob", .pass = "secret"},
    };
    const uint32_t delay_ms = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        address = 0x0a000001 + uint32_t(&c - cases); // a count of its own for each
        start();
        // Changed while the thread runs, yet before the first PASS is sent, which is when the
        // delay matters. 200 ms stands out clearly from an answer given without a wait.
        session->failed_pass_delay_ms = delay_ms;
        std::string replies[3];
        for (int i = 0; i < 3; i++) {
            // USER answers 331 for an unknown name as well, so this reply does not tell whether
            // the user exists.
            EXPECT_EQ(code(std::string("USER ") + c.user), "331");
            // The real clock and not the moved one: the test measures how long the client actually
            // waits.
            auto begun = std::chrono::steady_clock::now();
            replies[i] = send(std::string("PASS ") + c.pass);
            auto waited = std::chrono::steady_clock::now() - begun;
            EXPECT_GE(waited, std::chrono::milliseconds(delay_ms)) << i;
        }
        EXPECT_EQ(replies[0], "530 Login incorrect.");
        EXPECT_EQ(replies[1], replies[0]);
        EXPECT_EQ(replies[2].substr(0, 3), "421") << "the third failure ends the session";
        EXPECT_TRUE(control_closed());
        finish();
    }
}

// Bytes that make no whole line keep nothing alive: the idle time runs from the last whole command.
// Whole commands that never log in are cut by the log-in deadline.
TEST_F(FtpdSessionTest, TricklingClientsAreCut) {
    idle_seconds = 5;
    start();
    login();
    // Three bytes, each followed by two seconds, make six seconds since the last whole command,
    // against an idle time of five.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(net_send_all(client, "N", 1, deadline_make(100)), 0);
        move_clock(2);
    }
    EXPECT_TRUE(control_closed()) << "one byte every two seconds outlived an idle time of five";
    finish();

    login_seconds = 3;
    start();
    EXPECT_EQ(code("NOOP"), "530");
    // Each NOOP restarts the idle time of five seconds, and no gap here exceeds two. The close
    // after 2 + 2 = 4 seconds can thus come from the log-in deadline of three.
    move_clock(2);
    EXPECT_EQ(code("NOOP"), "530");
    move_clock(2);
    EXPECT_TRUE(control_closed()) << "four seconds without a log-in";
    finish();

    start();
    login();
    // Four seconds lie past the log-in deadline of three and within the idle time of five, so
    // surviving them shows that the log-in ended the deadline.
    move_clock(4);
    EXPECT_EQ(code("NOOP"), "200") << "a logged-in session has only its idle time";
}

// Atomic because the hooks add to them on the session's thread while the test reads them.
std::atomic<int> store_logins{0}, store_logouts{0};

// A user whose directory set has a mount in the WinServer store logs the session's thread in there,
// and out again when the user leaves (REIN or the session's end); other users do neither.
TEST_F(FtpdSessionTest, AStoreMountLogsTheThreadInForTheUser) {
    FtpDirSetText store_set;
    store_set.head.set_set_number(2);
    store_set.head.set_name("store");
    store_set.mounts.push_back(FtpMountText{"<CORVANE_TEST_FTPD>/pub/", "/pub/"});
    store_set.mounts.push_back(FtpMountText{"wc:\\files\\", "/wc/"});
    server.sets.push_back(store_set);
    users[1].record.set_dir_set(2);
    save_users();
    store_logins = store_logouts = 0;
    // The lambdas capture nothing, as the hooks are plain function pointers. The log-in hook
    // counts its call and returns 1, the comparison being true from the first call on.
    const FtpdHooks hooks{.store_login = [] { return int(++store_logins > 0); },
                          .store_logout = [] { store_logouts++; }};
    ftpd_set_hooks(&hooks);
    start();
    login();
    EXPECT_EQ(store_logins, 0) << "no store mount";
    EXPECT_EQ(code("REIN"), "220");
    login("reader", "pw");
    EXPECT_EQ(store_logins, 1);
    EXPECT_EQ(code("REIN"), "220");
    EXPECT_EQ(store_logouts, 1);
    login("reader", "pw");
    EXPECT_EQ(code("QUIT"), "221");
    // The final store log-out may come after the 221 reply, so the counts are compared once the
    // thread has ended.
    thread.join();
    EXPECT_EQ(store_logins, 2);
    EXPECT_EQ(store_logouts, 2) << "out again at the session's end";
    // The hooks are shared by the whole program, so they are taken out before the next test.
    ftpd_set_hooks(nullptr);
}

// A refused address gets the same answer for the right password as for a wrong one.
TEST_F(FtpdSessionTest, RefusedAddressLearnsNothingAboutPasswords) {
    start({"127.*"});
    ASSERT_EQ(code("USER bob"), "331");
    std::string wrong = send("PASS nope");
    ASSERT_EQ(code("USER bob"), "331");
    std::string right = send("PASS secret");
    EXPECT_EQ(wrong, right);
    EXPECT_EQ(right.substr(0, 3), "530");
}

// Wrong passwords from one address over many connections: then even the right one is refused.
TEST_F(FtpdSessionTest, AddressWithManyFailuresIsRefusedForAWhile) {
    address = 0x0a090909; // its own address: the count outlives the connection
    // Each connection allows three failures before its 421, so four of them bring up to twelve
    // from this one address.
    for (int connection = 0; connection < 4; connection++) {
        start();
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(code("USER bob"), "331");
            std::string r = code("PASS bad");
            if (r == "421") break;
        }
        thread.join();
        net_close(&client);
        delete session;
        session = nullptr;
        pending.clear();
    }
    // The new session starts with no failures of its own; a refusal of the right password must
    // come from the count kept for the address.
    start();
    ASSERT_EQ(code("USER bob"), "331");
    EXPECT_EQ(code("PASS secret"), "530");
}

// Takes the two meanings of the list in turn. With the flag an unlisted address is refused and a
// listed one admitted; without it a listed address is refused, and an empty list refuses nobody.
TEST_F(FtpdSessionTest, AllowListAdmitsOnlyListedAddresses) {
    EXPECT_EQ(ftpd_address_refused({"10.*"}, FTP_SERVER_ALLOW_LISTED, client_ip), 1);
    EXPECT_EQ(ftpd_address_refused({"127.0.0.?"}, FTP_SERVER_ALLOW_LISTED, client_ip), 0);
    EXPECT_EQ(ftpd_address_refused({"127.0.0.?"}, 0, client_ip), 1);
    EXPECT_EQ(ftpd_address_refused({}, 0, client_ip), 0);
}

// Goes through the replies to well-formed, unsupported and malformed parameters: "STRU R" is known
// but not offered and gets 504, while "STRU" without a value gets 501. RNTO answers 503 because no
// RNFR came before it, and ABOR with no transfer running still succeeds.
TEST_F(FtpdSessionTest, ParameterCommands) {
    start();
    login();
    struct {
        const char* line;
        const char* code;
    } rows[] = {
        {"TYPE I", "200"}, {"TYPE A", "200"}, {"TYPE AN", "200"}, {"TYPE A N", "504"}, {"TYPE L 8", "504"},
        {"TYPE X", "501"}, {"TYPE", "501"},   {"STRU F", "200"},  {"STRU R", "504"},   {"STRU", "501"},
        {"MODE S", "200"}, {"MODE B", "504"}, {"MODE Z", "501"},  {"REST 12a", "501"}, {"REST 100", "350"},
        {"NOOP", "200"},   {"ALLO 5", "202"}, {"SYST", "215"},    {"FEAT", "211"},     {"HELP", "214"},
        {"XYZZY", "500"},  {"", "500"},       {"DELE", "501"},    {"MKD", "501"},      {"RNTO", "501"},
        {"RNTO x", "503"}, {"PORT", "501"},   {"EPRT", "501"},    {"RETR", "501"},     {"STOR", "501"},
        {"ABOR", "226"},
    };
    for (auto& row : rows)
        EXPECT_EQ(code(row.line), row.code) << row.line;
    EXPECT_EQ(send("SYST").substr(0, 8), "215 UNIX");
    std::string feat = send("FEAT");
    EXPECT_NE(feat.find(" REST STREAM"), std::string::npos);
    // MLSD must not appear in the feature list; clients choose their listing command by it.
    EXPECT_EQ(feat.find("MLSD"), std::string::npos);
}

TEST_F(FtpdSessionTest, DirectoriesAndFiles) {
    start();
    login();
    EXPECT_EQ(send("PWD"), "257 \"/pub\" is the current directory.");
    EXPECT_EQ(code("MKD new"), "257");
    EXPECT_TRUE(std::filesystem::is_directory(pub("new")));
    EXPECT_EQ(code("CWD new"), "250");
    EXPECT_EQ(send("PWD"), "257 \"/pub/new\" is the current directory.");
    // The current directory is /pub/new at this point, so removing /pub/ would pull the ground
    // from under the session.
    EXPECT_EQ(code("RMD /pub/"), "550") << "a directory above the current one";
    EXPECT_EQ(code("CDUP"), "250");
    EXPECT_EQ(code("CWD nowhere"), "550");
    write_file("a.txt", "hello");
    EXPECT_EQ(send("SIZE a.txt"), "213 5");
    EXPECT_EQ(code("MDTM a.txt"), "213");
    EXPECT_EQ(code("RNFR a.txt"), "350");
    // A refused RNTO uses up the RNFR before it. That is why the next line gets 503 and the rename
    // starts over with a new RNFR.
    EXPECT_EQ(code("RNTO b*.txt"), "553") << "no wildcard in the new name";
    EXPECT_EQ(code("RNTO b.txt"), "503") << "the pending RNFR was dropped";
    EXPECT_EQ(code("RNFR a.txt"), "350");
    EXPECT_EQ(code("RNTO b.txt"), "250");
    EXPECT_TRUE(std::filesystem::exists(pub("b.txt")));
    EXPECT_EQ(code("DELE b.txt"), "250");
    EXPECT_FALSE(std::filesystem::exists(pub("b.txt")));
    // "new" is a directory: DELE refuses it and RMD on the next line takes it.
    EXPECT_EQ(code("DELE new"), "550");
    EXPECT_EQ(code("RMD new"), "250");
    EXPECT_EQ(code("RMD /pub/"), "550") << "a mount's own directory stays";
}

// The secret lies one level above the mounted directory, where a single step up would reach it.
// The paths try plain dots, backslashes, percent codes and doubled dots.
TEST_F(FtpdSessionTest, TraversalNeverLeavesTheMounts) {
    write_file("in.txt", "x");
    std::ofstream(dir / "secret.txt") << "outside";
    start();
    login();
    for (const char* path : {"../secret.txt", "/pub/../secret.txt", "..\\secret.txt", "/../secret.txt",
                             "/pub/%2e%2e/secret.txt", "....//secret.txt"}) {
        // Which refusal comes may differ from path to path, so the test rules out the success
        // codes: 213 would give the size of the file and 350 would accept it for renaming.
        EXPECT_NE(code(std::string("SIZE ") + path), "213") << path;
        EXPECT_NE(code(std::string("RNFR ") + path), "350") << path;
    }
    EXPECT_EQ(code("MKD ../escape"), "550");
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
    EXPECT_EQ(code("DELE ../secret.txt"), "550");
    EXPECT_TRUE(std::filesystem::exists(dir / "secret.txt"));
    // A link inside the mount to a file outside it is never written through.
    std::filesystem::create_symlink(dir / "secret.txt", pub("out.txt"));
    // Asked for first so that the 553 below is about the link; without a data connection the
    // refusal could have another cause.
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR out.txt"), "553");
    EXPECT_EQ(code("APPE out.txt"), "553");
    std::ifstream in(dir / "secret.txt");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "outside");
}

TEST_F(FtpdSessionTest, RightsAndClassesRefuse) {
    write_file("a.txt", "x");
    start();
    // The reader may read, list and enter, but neither write nor delete.
    login("reader", "pw");
    EXPECT_EQ(code("MKD x"), "550");
    EXPECT_EQ(code("DELE a.txt"), "550");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR up.bin"), "553");
    EXPECT_EQ(code("REIN"), "220");
    // An anonymous user without may-delete gets no DELE, whatever the rights say.
    login("anonymous", "me@example.org");
    EXPECT_EQ(code("DELE a.txt"), "550");
    EXPECT_TRUE(std::filesystem::exists(pub("a.txt")));
}

// PORT and EPRT only to the client's own address and to ports of 1024 and above.
TEST_F(FtpdSessionTest, NoBounce) {
    start();
    login();
    struct {
        const char* line;
        const char* code;
    } rows[] = {
        {"PORT 127,0,0,1,0,21", "500"},   {"PORT 10,0,0,6,4,1", "500"},      {"PORT 127,0,0,1,4,1", "200"},
        {"PORT 127,0,0,1,300,1", "501"},  {"PORT 1,2,3", "501"},             {"EPRT |1|10.0.0.6|2000|", "500"},
        {"EPRT |1|127.0.0.1|80|", "500"}, {"EPRT |1|127.0.0.1|2000|", "200"}, {"EPRT |2|::1|2000|", "522"},
    };
    for (auto& row : rows)
        EXPECT_EQ(code(row.line), row.code) << row.line;
    // An accepted PORT or EPRT is merely remembered; the connection is made when a transfer needs
    // it.
    EXPECT_TRUE(connects.empty()) << "nothing was connected to";
}

TEST_F(FtpdSessionTest, EpsvAllRefusesTheOthers) {
    start();
    login();
    EXPECT_EQ(send("EPSV"), "229 Entering Extended Passive Mode (|||50000|)");
    EXPECT_EQ(send("PASV"), "227 Entering Passive Mode (127,0,0,1,195,80)");
    EXPECT_EQ(code("EPSV 2"), "522");
    // From here on the session refuses the other ways of asking for a data connection with 503,
    // whether their parameters are right or not.
    EXPECT_EQ(code("EPSV ALL"), "229");
    for (const char* line : {"PASV", "PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|2000|"})
        EXPECT_EQ(code(line), "503") << line;
}

// The file has one bare LF and one CR LF line, so that the three downloads differ: as stored,
// converted for type A, and from an offset.
TEST_F(FtpdSessionTest, DownloadBinaryAsciiAndResume) {
    write_file("t.txt", "one\ntwo\r\n");
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(send("RETR t.txt").substr(0, 3), "150");
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_EQ(read_data(), "one\ntwo\r\n");
    EXPECT_EQ(code("TYPE A"), "200");
    // The port is 4 * 256 + 1 = 1025, the value checked below in what test_connect recorded.
    EXPECT_EQ(code("PORT 127,0,0,1,4,1"), "200");
    EXPECT_EQ(code("RETR t.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(read_data(), "one\r\ntwo\r\r\n") << "LF becomes CR LF, an existing CR stays";
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].second, 1025);
    EXPECT_EQ(code("TYPE I"), "200");
    // In binary type the offset counts stored bytes: 4 skips "one\n", and the download starts at
    // "two".
    EXPECT_EQ(code("REST 4"), "350");
    EXPECT_EQ(code("EPSV"), "229");
    EXPECT_EQ(code("RETR t.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(read_data(), "two\r\n");
    // The missing file is reported before the missing data connection, since neither RETR here was
    // preceded by PASV or PORT. The second one names a real file and so gets as far as 425.
    EXPECT_EQ(code("RETR nothing"), "550");
    EXPECT_EQ(code("RETR t.txt"), "425") << "no data connection was asked for";
}

// No TYPE is sent at first, so the first upload shows that a session starts in ASCII type: CR LF
// is stored as LF.
TEST_F(FtpdSessionTest, UploadAsciiSplitPairsAndAppend) {
    start();
    login();
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR up.txt"), "150");
    // The CR LF pair split between two sends is still one line end.
    ASSERT_EQ(net_send_all(client_data, "a\r", 2, deadline_make(100)), 0);
    ASSERT_EQ(net_send_all(client_data, "\nb\r\n", 4, deadline_make(100)), 0);
    // Closing the data connection is how the client marks the end of an upload; the 226 follows
    // from it.
    net_close(&client_data);
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_EQ(file_text("up.txt"), "a\nb\n");
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("APPE up.txt"), "150");
    ASSERT_EQ(net_send_all(client_data, "\r\n", 2, deadline_make(100)), 0);
    net_close(&client_data);
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(file_text("up.txt"), "a\nb\n\r\n");
    // Offset 2 of "a\nb\n\r\n" is the "b". XY replaces "b\n", and the CR LF after it stays, which
    // gives "a\nXY\r\n".
    EXPECT_EQ(code("REST 2"), "350");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR up.txt"), "150");
    ASSERT_EQ(net_send_all(client_data, "XY", 2, deadline_make(100)), 0);
    net_close(&client_data);
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(file_text("up.txt"), "a\nXY\r\n") << "resumed at the offset, the rest kept";
    // STOU without a name counts up to the first free number. The first round leaves an empty
    // file, which is enough to occupy 00000000.FTP for the second.
    for (const char* want : {"00000000.FTP", "00000001.FTP"}) {
        EXPECT_EQ(code("PASV"), "227");
        EXPECT_EQ(code("STOU"), "150");
        net_close(&client_data);
        EXPECT_EQ(reply().substr(0, 3), "226");
        EXPECT_TRUE(std::filesystem::exists(pub(want))) << want;
    }
}

// STOU never writes over a file: taken names, given or made, are passed over.
TEST_F(FtpdSessionTest, StouPicksAFreeName) {
    write_file("00000000.FTP", "kept");
    write_file("taken.txt", "kept too");
    start();
    login();
    struct {
        const char* line;
        const char* reply;
    } rows[] = {
        {"STOU", "150 FILE : 00000001.FTP"},
        {"STOU taken.txt", "150 FILE : 00000002.FTP"},
        {"STOU fresh.txt", "150 FILE : fresh.txt"},
    };
    for (auto& row : rows) {
        EXPECT_EQ(code("PASV"), "227");
        EXPECT_EQ(send(row.line), row.reply);
        ASSERT_EQ(net_send_all(client_data, "new", 3, deadline_make(100)), 0);
        net_close(&client_data);
        EXPECT_EQ(reply(), "226 Transfer complete.");
    }
    EXPECT_EQ(file_text("00000000.FTP"), "kept");
    EXPECT_EQ(file_text("taken.txt"), "kept too");
    EXPECT_EQ(file_text("fresh.txt"), "new");
}

TEST_F(FtpdSessionTest, Listings) {
    write_file("a.zip", "12345");
    write_file("b.txt", "1");
    std::filesystem::create_directory(pub("sub"));
    start();
    login();
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("NLST"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    std::string names = read_data();
    for (const char* n : {"a.zip\r\n", "b.txt\r\n", "sub\r\n"})
        EXPECT_NE(names.find(n), std::string::npos) << n;
    // A line "." or ".." would both end in a dot before the CR LF, so one search covers the two.
    EXPECT_EQ(names.find(".\r\n"), std::string::npos);
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("LIST *.zip"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    std::string list = read_data();
    // The pattern leaves a.zip as the one entry, so the listing must begin with the mode of a
    // plain file.
    EXPECT_EQ(list.rfind("-rw", 0), 0u) << list;
    EXPECT_NE(list.find("          5 "), std::string::npos) << list;
    EXPECT_NE(list.find(" a.zip\r\n"), std::string::npos);
    EXPECT_EQ(list.find("b.txt"), std::string::npos);
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("LIST b.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    list = read_data();
    EXPECT_NE(list.find(" b.txt\r\n"), std::string::npos);
    EXPECT_EQ(list.find("a.zip"), std::string::npos) << "a single file lists exactly that file";
    // The text after LIST is taken as a name and not as options, and no file is called "-la".
    EXPECT_EQ(code("LIST -la"), "550");
}

// A link that leads out of the mount is refused by RETR; listings, STAT and SIZE leave it out too
// (it showed the size and date of what it led to). A link within the mount is listed as any file.
TEST_F(FtpdSessionTest, LinksOutOfTheMountAreNotListed) {
    write_file("a.zip", "12345");
    write_text(dir / "outside.txt", "not served");
    std::filesystem::create_directory(dir / "outdir");
    std::filesystem::create_symlink(dir / "outside.txt", pub("leak.txt"));
    std::filesystem::create_symlink(dir / "outdir", pub("leakdir"));
    std::filesystem::create_symlink(pub("missing"), pub("dangling"));
    std::filesystem::create_symlink(pub("a.zip"), pub("alias.zip"));
    start();
    login();
    for (const char* command : {"LIST", "NLST"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(code("PASV"), "227");
        EXPECT_EQ(code(command), "150");
        EXPECT_EQ(reply().substr(0, 3), "226");
        std::string list = read_data();
        // "a.zip" is no part of "alias.zip", so the two searches really look for two entries.
        EXPECT_NE(list.find("alias.zip"), std::string::npos) << list;
        EXPECT_NE(list.find("a.zip"), std::string::npos) << list;
        for (const char* hidden : {"leak.txt", "leakdir", "dangling"})
            EXPECT_EQ(list.find(hidden), std::string::npos) << hidden << "\n" << list;
    }
    EXPECT_EQ(code("STAT leak.txt"), "550");
    EXPECT_EQ(code("STAT leakdir"), "550");
    EXPECT_EQ(code("SIZE leak.txt"), "550");
    // The size is that of the file the link leads to, the five bytes of a.zip.
    EXPECT_EQ(send("SIZE alias.zip"), "213 5");
    EXPECT_EQ(code("RETR leak.txt"), "550");
}

// Lets a real second pass instead of moving the clock, and sends nothing after the greeting. The
// session must end on its own, and close without a reply for the read below to see NET_CLOSED at
// once.
TEST_F(FtpdSessionTest, IdleTimeOutEndsTheSession) {
    idle_seconds = 1;
    start();
    thread.join();
    char b;
    EXPECT_EQ(net_recv(client, &b, 1, deadline_make(50)), NET_CLOSED);
}

TEST_F(FtpdSessionTest, StopFlagEndsTheSession) {
    std::atomic<uint32_t> stop{0};
    // The local flag hides the member of the same name, hence this->. The session keeps a pointer
    // to the local, so the thread has to be joined before the test returns.
    this->stop = &stop;
    start();
    login();
    stop = 1;
    EXPECT_EQ(reply().substr(0, 3), "421");
    thread.join();
}

// A line over 511 characters is dropped up to its LF and answered once with 500: no tail of it runs
// as a command of its own (before the log-in it would run as USER, after it as anything).
TEST_F(FtpdSessionTest, OverlongLineIsRefusedWhole) {
    struct Case {
        const char* name;
        bool logged_in;
        std::string line;
        const char* code;
    };
    // With "NOOP " in front this makes 5 + 506 = 511 characters, the longest line allowed. In the
    // first two cases the text after it would thus start exactly where a reader that cuts at the
    // limit would begin a new line.
    const std::string pad(506, 'a');
    const Case cases[] = {
        {.name = "tail as a command", .logged_in = true, .line = "NOOP " + pad + "DELE keep.txt", .code = "500"},
        {.name = "tail as USER", .logged_in = false, .line = "NOOP " + pad + "USER bob", .code = "500"},
        {.name = "long user name", .logged_in = false, .line = "USER " + std::string(600, 'x'), .code = "500"},
        {.name = "many buffers long", .logged_in = true, .line = "DELE " + std::string(5000, 'k'), .code = "500"},
        {.name = "511 characters", .logged_in = true, .line = "NOOP " + pad, .code = "200"},
        {.name = "512 characters", .logged_in = true, .line = "NOOP " + pad + "b", .code = "500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("keep.txt", "x");
        start();
        if (c.logged_in) login();
        EXPECT_EQ(code(c.line), c.code);
        // The reply read here must be the one to this NOOP; a second 500, or a reply to the tail,
        // would turn up in its place.
        EXPECT_EQ(code("NOOP"), c.logged_in ? "200" : "530") << "one reply for the long line";
        EXPECT_EQ(file_text("keep.txt"), "x");
        if (!c.logged_in) {
            // Had the tail "USER bob" been carried out, the right password would now log in.
            EXPECT_EQ(code("PASS secret"), "530") << "no USER came of it";
        }
        finish();
    }
}

TEST_F(FtpdSessionTest, NulInALineIsRefusedWhole) {
    start();
    login();
    write_file("keep.txt", "x");
    // The length is given because a string made from the bare literal would stop at the NUL and
    // send a valid "DELE keep.txt". 24 takes in the 23 characters written and the literal's
    // closing NUL.
    EXPECT_EQ(code(std::string("DELE keep.txt\0/../other", 24)), "501");
    EXPECT_EQ(file_text("keep.txt"), "x");
    EXPECT_EQ(code("RNFR /pub/"), "550") << "a mount's own directory is not renamed";
}

// The greeting and welcome files: each line a continuation line of its reply, variables filled in.
TEST_F(FtpdSessionTest, GreetingAndWelcomeVariables) {
    write_text(dir / "greeting.txt", "From $IP$: $users$ of $usersmax$, [$user$], $5 and $nothing$.\nsecond line\n");
    write_text(dir / "welcome.txt", "Hi $user$, $class$ of $classmax$; known $known$/$knownmax$.\n");
    // Set in the loaded head and not in the file, so no save is needed, and the session started
    // below finds it there.
    ftpd_server.head.set_greeting_file((dir / "greeting.txt").c_str());
    ftpd_server.head.set_welcome_file((dir / "welcome.txt").c_str());
    start();
    EXPECT_EQ(greeting.substr(0, greeting.rfind('\n')),
              "220- From 127.0.0.1: 0 of 15, [$user$], $5 and $nothing$.\n220- second line");
    ASSERT_EQ(code("USER bob"), "331");
    EXPECT_EQ(send("PASS secret"), "230- Hi bob, 1 of 5; known 1/5.\n230 User logged in.");
    EXPECT_EQ(code("REIN"), "220");
    // The count is already down when the 220 of REIN arrives, so it can be read without ending the
    // session.
    EXPECT_EQ(ftpd_class_sessions(FTPD_CLASS_KNOWN), 0u) << "REIN counts the log-in down";
    ASSERT_EQ(code("USER anonymous"), "331");
    EXPECT_EQ(send("PASS me@example.org").substr(0, 44), "230- Hi anonymous (me@example.org), 1 of 5; ");
}

// A class limit of 0 admits nobody of that class; the others log in.
TEST_F(FtpdSessionTest, ClassLimits) {
    ftpd_server.head.set_email_limit(0);
    start();
    login();
    EXPECT_EQ(ftpd_class_sessions(FTPD_CLASS_KNOWN), 1u);
    EXPECT_EQ(code("REIN"), "220");
    ASSERT_EQ(code("USER anonymous"), "331");
    EXPECT_EQ(code("PASS me@example.org"), "530");
    // The client has neither sent QUIT nor closed its end, so the session has to finish by itself
    // after the refusal.
    thread.join();
    EXPECT_EQ(ftpd_class_sessions(FTPD_CLASS_EMAIL), 0u);
}

// Log-flag bit 9 names the client by its reverse look-up, when one finds a name.
TEST_F(FtpdSessionTest, ReverseLookUpNamesTheClient) {
    std::string log = dir / "ftp.log";
    ftpd_server.head.set_ftp_log(log.c_str());
    char host[256] = "";
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(client_ip);
    // The test makes the same look-up to know what to expect. NI_NAMEREQD makes it fail where the
    // address has no name, and then the plain address is expected with either flag value.
    bool named = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
    for (uint32_t flags : {0x02u, 0x202u}) {
        std::filesystem::remove(log);
        ftpd_server.head.set_log_flags(flags);
        start();
        EXPECT_EQ(code("QUIT"), "221");
        // Joined first, so the session is done writing when the log is read.
        thread.join();
        std::string want = flags & 0x200 && named ? std::string(host) + " (127.0.0.1)" : "127.0.0.1";
        EXPECT_NE(read_text(log).find("Connection from " + want + "\n"), std::string::npos) << read_text(log);
        net_close(&client);
        delete session;
        session = nullptr;
        pending.clear();
    }
}

// Log-flag bits 3, 4, 5 and 8: log-ins, MKD and RMD, renames and reply lines, each only when set.
TEST_F(FtpdSessionTest, LogFlagsChooseTheLines) {
    struct {
        uint32_t flags;
        std::vector<const char*> present, absent;
    } rows[] = {
        {.flags = 0x02, .present = {}, .absent = {"bob logged in", "Directory", "Renamed", "257 "}},
        {.flags = 0x02 | 0x08, .present = {"bob logged in at", "bob logged out at"}, .absent = {"Directory", "Renamed"}},
        {.flags = 0x02 | 0x10, .present = {"Directory made: /pub/d", "Directory removed: "}, .absent = {"Renamed"}},
        {.flags = 0x02 | 0x20, .present = {"Renamed ", "/pub/a.txt to "}, .absent = {"Directory", "257 "}},
        {.flags = 0x02 | 0x100, .present = {"257 \"/pub/d\" created.", "221 Goodbye."}, .absent = {"bob logged in"}},
    };
    for (const auto& row : rows) {
        std::string log = dir / "ftp.log";
        // The rows share one log path, so the lines of the previous row must go before the absent
        // texts can be checked.
        std::filesystem::remove(log);
        ftpd_server.head.set_log_flags(row.flags);
        ftpd_server.head.set_ftp_log(log.c_str());
        write_file("a.txt", "x");
        start();
        login();
        EXPECT_EQ(code("MKD d"), "257");
        EXPECT_EQ(code("RMD d"), "250");
        EXPECT_EQ(code("RNFR a.txt"), "350");
        EXPECT_EQ(code("RNTO b.txt"), "250");
        EXPECT_EQ(code("QUIT"), "221");
        thread.join();
        // The rename left b.txt behind; removed here so that the next row renames onto a free name
        // again.
        std::filesystem::remove(pub("b.txt"));
        std::string text = exists(log) ? read_text(log) : "";
        for (const char* p : row.present)
            EXPECT_NE(text.find(p), std::string::npos) << row.flags << ": " << p << "\n" << text;
        for (const char* a : row.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << row.flags << ": " << a << "\n" << text;
        net_close(&client);
        delete session;
        session = nullptr;
        pending.clear();
    }
}

// Command lines logged never show a password; the transfer log's fields cannot split its line.
TEST_F(FtpdSessionTest, LogsHoldNoPasswordAndOneLinePerLogin) {
    std::string ftp_log = dir / "ftp.log", transfers = dir / "transfer.log";
    ftpd_server.head.set_log_flags(0x01 | 0x02 | 0x40 | 0x80);
    ftpd_server.head.set_ftp_log(ftp_log.c_str());
    ftpd_server.head.set_transfer_log(transfers.c_str());
    ftpd_server.head.set_name_ring_size(2);
    // The semicolon separates fields in the transfer log. The name must appear there as "a_b.txt",
    // as must the comma and semicolon in the mail address given as a password.
    write_file("a;b.txt", "x");
    start();
    ASSERT_EQ(code("USER bob"), "331");
    EXPECT_EQ(code("PASS wrongpass"), "530");
    login();
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR a;b.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(code("REIN"), "220");
    ASSERT_EQ(code("USER anonymous"), "331");
    EXPECT_EQ(code("PASS me,x;y@example.org"), "230");
    EXPECT_EQ(code("QUIT"), "221");
    thread.join();
    std::string log = read_text(ftp_log);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("wrongpass"), std::string::npos);
    EXPECT_NE(log.find("PASS xxxxxx\n"), std::string::npos) << log;
    EXPECT_NE(log.find("USER bob"), std::string::npos);
    std::string lines = read_text(transfers);
    // One line for each completed log-in, bob's ended by REIN and the anonymous one by QUIT; the
    // failed PASS adds none.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    std::string first = lines.substr(0, lines.find('\n'));
    EXPECT_EQ(first.rfind("bob,-,127.0.0.1,", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 15), ";;/pub/a_b.txt;") << first;
    std::string second = lines.substr(lines.find('\n') + 1);
    EXPECT_EQ(second.rfind("anonymous,me_x_y@example.org,127.0.0.1,", 0), 0u) << second;
}

// While a download waits for the client, the control connection is served: NOOP and STAT are
// answered, a second transfer is refused, and ABOR ends the download with 426 before its own 226.
TEST_F(FtpdSessionTest, CommandsDuringADownloadAndAbort) {
    write_big("big.bin");
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR big.bin"), "150");
    EXPECT_EQ(code("NOOP"), "200");
    std::string stat = send("STAT");
    EXPECT_EQ(stat.rfind("213 ", 0), 0u) << stat;
    EXPECT_NE(stat.find(" of 3145728 "), std::string::npos) << stat;
    for (const char* line : {"PASV", "EPSV", "PORT 127,0,0,1,4,1", "RETR big.bin", "STOR x", "LIST"})
        EXPECT_EQ(code(line), "425") << line;
    // The bytes before ABOR are the Telnet interrupt and data mark that clients send ahead of it,
    // and the session must skip them. The literal is split because the "A" would otherwise be read
    // as another hex digit of \xf2.
    EXPECT_EQ(send("\xff\xf4\xff\xf2" "ABOR"), "426 Transfer aborted on request.");
    EXPECT_EQ(reply(), "226 ABOR command successful.");
    EXPECT_LT(read_data().size(), size_t(3 << 20));
    EXPECT_EQ(send("STAT").rfind("211-", 0), 0u) << "no transfer runs any more";
    // A new transfer after the abort shows that the abort request and the old data connection were
    // cleared away.
    EXPECT_EQ(code("PASV"), "227");
    write_file("small.txt", "small");
    EXPECT_EQ(code("RETR small.txt"), "150");
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_EQ(read_data(), "small");
}

TEST_F(FtpdSessionTest, AbortDuringAnUploadCountsNothing) {
    start();
    login();
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR part.bin"), "150");
    ASSERT_EQ(net_send_all(client_data, "12345", 5, deadline_make(100)), 0);
    // Waits until the five bytes are counted. An ABOR sent sooner could overtake them, and the
    // file would then not hold what is expected below.
    EXPECT_EQ(moved(5), 5u);
    EXPECT_EQ(send("ABOR"), "426 Transfer aborted.");
    EXPECT_EQ(reply(), "226 ABOR command successful.");
    // What arrived before the abort stays on the disk, while the upload is not added to the user's
    // count.
    EXPECT_EQ(file_text("part.bin"), "12345");
    ASSERT_NE(session->base.user, nullptr);
    EXPECT_EQ(session->base.user->record.files_up(), 0u);
}

// QUIT is answered at once; the download still completes, and only then does the connection close.
TEST_F(FtpdSessionTest, QuitDuringADownloadLetsItComplete) {
    std::string data = write_big("big.bin");
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR big.bin"), "150");
    // The 221 comes before the transfer's 226, the reverse of the order in which the work ends;
    // the close is the last thing to happen.
    EXPECT_EQ(send("QUIT"), "221 Goodbye.");
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(read_data() == data) << "the download is whole";
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_TRUE(control_closed());
}

TEST_F(FtpdSessionTest, RatiosRefuseDownloads) {
    write_file("ten.bin", std::string(10 * 1024, 'x'));
    struct Case {
        const char* what;
        uint16_t file_up = 0, file_down = 0;
        uint32_t files_up = 0, files_down = 0;
        uint16_t byte_up = 0, byte_down = 0;
        uint32_t kb_up = 0, kb_down = 0;
        const char* code;
    } cases[] = {
        {.what = "no ratio", .code = "150"},
        {.what = "1:3, third file", .file_up = 1, .file_down = 3, .files_up = 1, .files_down = 2, .code = "150"},
        {.what = "1:3, fourth file", .file_up = 1, .file_down = 3, .files_up = 1, .files_down = 3, .code = "550"},
        {.what = "nothing uploaded", .file_up = 1, .file_down = 3, .code = "550"},
        {.what = "bytes within", .byte_up = 1, .byte_down = 1, .kb_up = 10, .code = "150"},
        {.what = "bytes beyond", .byte_up = 1, .byte_down = 1, .kb_up = 10, .kb_down = 1, .code = "550"},
        {.what = "products beyond 32 bits",
         .byte_up = 65535,
         .byte_down = 65535,
         .kb_up = 4000000000u,
         .kb_down = 3999999990u,
         .code = "150"},
    };
    // At 1:3 one upload allows three downloads: with two done the third passes, with three done
    // the fourth is refused. For bytes the file itself counts: 10 KB up at 1:1 lets the 10 KB file
    // through, but with 1 KB already down 1 + 10 exceeds 10. The last case just fits, 3999999990 +
    // 10 = 4000000000, with products that need 64 bits.
    for (const Case& c : cases) {
        FtpUserRecord& r = bob();
        r.set_file_ratio_up(c.file_up);
        r.set_file_ratio_down(c.file_down);
        r.set_files_up(c.files_up);
        r.set_files_down(c.files_down);
        r.set_byte_ratio_up(c.byte_up);
        r.set_byte_ratio_down(c.byte_down);
        r.set_kb_up(c.kb_up);
        r.set_kb_down(c.kb_down);
        // Every field is set and saved in each round, because a download counted in the previous
        // case would otherwise carry over.
        save_users();
        start();
        login();
        EXPECT_EQ(code("PASV"), "227");
        EXPECT_EQ(code("RETR ten.bin"), c.code) << c.what;
        // The 10 KB fit in the data connection, so the download completes without the test reading
        // it.
        if (!strcmp(c.code, "150")) {
            EXPECT_EQ(reply().substr(0, 3), "226") << c.what;
        }
        EXPECT_EQ(code("QUIT"), "221");
        finish();
    }
}

// After a transfer the minutes left and the ratios come as 226- lines before the final 226; STAT
// shows the account's limits.
TEST_F(FtpdSessionTest, QuotaLinesAndStatus) {
    FtpUserRecord& r = bob();
    r.set_session_minutes(30);
    r.set_file_ratio_up(1);
    r.set_file_ratio_down(3);
    r.set_files_up(1);
    r.set_byte_ratio_up(1);
    r.set_byte_ratio_down(2);
    r.set_kb_up(100);
    r.set_max_sessions(2);
    r.set_days_left(9);
    r.set_upload_rate(80);
    r.set_download_rate(40);
    save_users();
    write_file("one.bin", std::string(2048, 'x'));
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR one.bin"), "150");
    EXPECT_EQ(reply(), "226-Minutes left in this session: 30.\n"
                       "226-Your ratios:\n"
                       "226-  files: 1 uploaded, 1 downloaded, 2 more allowed.\n"
                       "226-  KB: 100 uploaded, 2 downloaded, 198 more allowed.\n"
                       "226 Transfer complete.");
    EXPECT_EQ(send("STAT"), "211-Corvane 2.26 FTP server status:\n"
                            "211-Logged in as bob from 127.0.0.1, type BINARY.\n"
                            "211-Sessions of this account at once: at most 2, now 1.\n"
                            "211-Minutes left in this session: 30.\n"
                            "211-Days left before this account expires: 9.\n"
                            "211-Byte ratio 2:1 (download:upload): 100 KB uploaded, 198 KB more allowed.\n"
                            "211-File ratio 3:1 (download:upload): 1 files uploaded, 2 more allowed.\n"
                            "211-Upload rate limit: 10240 bytes per second.\n"
                            "211-Download rate limit: 5120 bytes per second.\n"
                            "211 End of status.");
    // With a name STAT describes that file on the control connection, without a data connection; a
    // wildcard is refused.
    EXPECT_EQ(send("STAT one.bin").substr(0, 4), "213-");
    EXPECT_EQ(code("STAT *.bin"), "550");
    EXPECT_EQ(code("STAT none.bin"), "550");
}

TEST_F(FtpdSessionTest, RateWaitKeepsToTheLimit) {
    // A limit of 10 is 1280 bytes per second. 2560 bytes are due at 2000 ms, so after 500 ms the
    // wait is 1500 ms and after 2000 ms it is 0. In the last row 2^40 bytes at 65535 * 128 per
    // second are due at 131074000 ms, less the 1000 elapsed.
    struct Case {
        uint64_t bytes, elapsed_ms;
        uint32_t limit;
        uint64_t wait_ms;
    } cases[] = {
        {.bytes = 1 << 20, .elapsed_ms = 0, .limit = 0, .wait_ms = 0},   // no limit
        {.bytes = 1280, .elapsed_ms = 0, .limit = 10, .wait_ms = 0},     // the first second's worth at once
        {.bytes = 1281, .elapsed_ms = 0, .limit = 10, .wait_ms = 1000},  // beyond it: wait for its second
        {.bytes = 2560, .elapsed_ms = 500, .limit = 10, .wait_ms = 1500},
        {.bytes = 2560, .elapsed_ms = 2000, .limit = 10, .wait_ms = 0},
        {.bytes = 12800, .elapsed_ms = 9000, .limit = 10, .wait_ms = 1000},
        {.bytes = 1ull << 40, .elapsed_ms = 1000, .limit = 65535, .wait_ms = 131073000}, // 64-bit products
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftpd_rate_wait_ms(c.bytes, c.elapsed_ms, c.limit), c.wait_ms) << c.bytes << " " << c.elapsed_ms;
}

// With the clock standing still a rate-limited download moves a second's worth (and at most one
// piece more); each second the clock moves lets another second's worth through.
TEST_F(FtpdSessionTest, RateLimitHoldsTheDownload) {
    bob().set_download_rate(8); // 1024 bytes per second
    save_users();
    write_file("slow.bin", std::string(8192, 'x'));
    // Frozen before the session starts, so that the transfer begins and stays at one instant until
    // move_clock is called.
    frozen_at = steady_ns();
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR slow.bin"), "150");
    size_t first = read_waiting().size();
    EXPECT_GE(first, 1024u);
    EXPECT_LE(first, 1024u + 128);
    EXPECT_EQ(read_waiting(30), "") << "nothing more while the clock stands";
    move_clock(2);
    size_t more = first;
    // What the two seconds release may come in several pieces with pauses between them, so reading
    // goes on until at least a second's worth more is there.
    while (more < 2048) {
        std::string got = read_waiting(300);
        if (got.empty()) break;
        more += got.size();
    }
    EXPECT_GE(more, 2048u);
    // Two seconds after the start three seconds' worth may have passed, 3 * 1024 = 3072, and one
    // piece of 128 more.
    EXPECT_LE(more, 3072u + 128);
    // Ten more seconds are worth 10240 bytes, more than what is left of the 8192, so the rest
    // comes through to the end.
    move_clock(10);
    EXPECT_EQ(more + read_data().size(), 8192u);
    EXPECT_EQ(reply(), "226 Transfer complete.");
}

TEST_F(FtpdSessionTest, RateLimitHoldsTheUpload) {
    bob().set_upload_rate(8);
    save_users();
    frozen_at = steady_ns();
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR slow.bin"), "150");
    std::string data(8192, 'y');
    // The whole upload fits in the connection, so the send succeeds at once, and the slow part is
    // the session's reading, which the limit governs.
    ASSERT_EQ(net_send_all(client_data, data.data(), data.size(), deadline_make(100)), 0);
    EXPECT_GE(moved(1024), 1024u);
    // A real pause gives the transfer thread time to read on if it were to ignore the limit;
    // without it the next check could pass merely by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(moved(), 1024u + 128) << "a second's worth while the clock stands";
    move_clock(10);
    // Closed right after the clock was moved: what is still in the connection must be read and
    // stored before the end of the file counts.
    net_close(&client_data);
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_EQ(file_text("slow.bin"), data);
}

// The user's minutes: the session ends with 421; a running transfer finishes first unless the
// user's time limit also ends transfers.
TEST_F(FtpdSessionTest, TimeLimit) {
    std::string data = write_big("big.bin");
    struct Case {
        const char* what;
        bool ends_transfers = false, transfer = false;
        const char* before_close; // replies after the clock moved, before the control connection closes
    } cases[] = {
        {.what = "no transfer", .before_close = "421 Time limit of this session reached."},
        {.what = "transfer finishes",
         .transfer = true,
         .before_close = "226-Minutes left in this session: 0.\n226 Transfer complete.\n"
                         "421 Time limit of this session reached."},
        {.what = "transfer cut",
         .ends_transfers = true,
         .transfer = true,
         .before_close = "426 Transfer aborted on request.\n421 Time limit of this session reached."},
    };
    for (const Case& c : cases) {
        bob().set_session_minutes(1);
        bob().set_limit_ends_transfers(c.ends_transfers);
        save_users();
        start();
        login();
        EXPECT_EQ(code("TYPE I"), "200");
        if (c.transfer) {
            EXPECT_EQ(code("PASV"), "227");
            EXPECT_EQ(code("RETR big.bin"), "150");
        }
        move_clock(61);
        if (c.transfer && !c.ends_transfers) {
            // The limit has passed, yet commands are still answered, because this user's transfers
            // may finish.
            EXPECT_EQ(code("NOOP"), "200") << "the session waits for the transfer";
            EXPECT_TRUE(read_data() == data) << c.what;
        }
        std::string replies;
        // Gathers the replies until none comes, which happens when the session has closed the
        // connection. This checks their order and that nothing else was sent.
        for (std::string r; !(r = reply()).empty();)
            replies += (replies.empty() ? "" : "\n") + r;
        EXPECT_EQ(replies, c.before_close) << c.what;
        EXPECT_TRUE(control_closed()) << c.what;
        finish();
        // Reset after finish(), when no session is left that could see the clock jump backwards.
        clock_shift = 0;
    }
}

// The idle time does not run while a transfer moves data, and starts again when it has ended.
TEST_F(FtpdSessionTest, IdleTimeWaitsForTheTransfer) {
    idle_seconds = 2;
    std::string data = write_big("big.bin", 3 << 20);
    frozen_at = steady_ns();
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR big.bin"), "150");
    std::string got;
    while (got.size() < data.size()) {
        // Each round takes at most 512 KiB, so the 3 MiB need at least six rounds and six seconds,
        // well over the idle time of two. No single step reaches that limit, since data moves
        // between the steps.
        move_clock(1);
        std::string piece = read_waiting(300, 512 * 1024);
        if (piece.empty()) break;
        got += piece;
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(reply(), "226 Transfer complete.");
    // Without a fresh start of the idle time at the transfer's end the session would be gone by
    // now.
    EXPECT_EQ(code("NOOP"), "200") << "seconds of the transfer were not idle time";
    // Three seconds with no transfer running pass the limit of two.
    move_clock(3);
    EXPECT_TRUE(control_closed());
}

} // namespace

namespace {

std::string built_tav_dat() {
    std::ifstream in(CORVANE_BINARY_DIR "/bin/tav.dat", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The program's own copy of the server's texts is the one tav.dat is made from.
TEST(FtpdTexts, OwnCopyIsTheBuiltLanguageFile) {
    std::string image = built_tav_dat();
    ASSERT_FALSE(image.empty());
    for (int section : {3, 4}) {
        SCOPED_TRACE(section);
        // The table ends with an entry of negative section. The assertion after the search fails
        // there instead of comparing the end entry.
        const LangBuiltin* own = ftpd_builtin_texts;
        while (own->section >= 0 && own->section != section)
            own++;
        ASSERT_EQ(own->section, section);
        MessageTable table;
        ASSERT_TRUE(lang_decode_image(reinterpret_cast<const uint8_t*>(image.data()), uint32_t(image.size()),
                                      section, &table, nullptr));
        // Both strings are built with their lengths, because a section holds many texts separated
        // by NUL and would otherwise be compared up to the first one.
        EXPECT_EQ(std::string(own->bytes, own->length), std::string(table.text, table.length));
        lang_free_section(&table);
    }
}

// A tav.dat made without the server's sections: every reply still carries its code and text.
TEST_F(FtpdSessionTest, RepliesWithoutTheirSectionInTavDat) {
    // Every section but the last stays empty, among them 3 and 4, which hold the server's texts.
    std::string sections[12];
    // The length 5 keeps the closing NUL as part of the section's text.
    sections[11] = std::string("main\0", 5);
    std::vector<uint8_t> image = lang_encode(sections);
    TempDir lang;
    std::ofstream(lang / "tav.dat", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                             std::streamsize(image.size()));
    lang_set_home(lang.path.c_str());
    // The texts have to be loaded again after the language directory changed, both here and when
    // it is set back at the end, so that later tests do not run on this reduced file.
    ftpd_texts_reload();
    start();
    EXPECT_EQ(greeting, "220 Corvane 2.26 (Win32) ready.");
    EXPECT_EQ(send("USER bob"), "331 Password required.");
    EXPECT_EQ(send("PASS secret"), "230 User logged in.");
    EXPECT_EQ(send("FEAT").substr(0, 13), "211-Features:");
    EXPECT_EQ(send("NOOP"), "200 Command okay.");
    EXPECT_EQ(send("QUIT"), "221 Goodbye.");
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    ftpd_texts_reload();
}

} // namespace

namespace {

// An upload logs its start and its end; a download logs only what log-flag bit 2 asks for.
TEST_F(FtpdSessionTest, UploadStartAndEndAreLogged) {
    std::string log = dir / "ftp.log";
    ftpd_server.head.set_ftp_log(log.c_str());
    ftpd_server.head.set_log_flags(0x02);
    start();
    login();
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR up.txt"), "150");
    ASSERT_EQ(net_send_all(client_data, "abc", 3, deadline_make(100)), 0);
    net_close(&client_data);
    EXPECT_EQ(reply(), "226 Transfer complete.");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR up.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(code("QUIT"), "221");
    thread.join();
    std::string text = read_text(log);
    // The first search includes the line end, so it cannot find the closing line, which goes on
    // with " ended." after the same name.
    size_t start_at = text.find(") Receiving up.txt\n"), end_at = text.find(") Receiving up.txt ended.\n");
    EXPECT_NE(start_at, std::string::npos) << text;
    EXPECT_NE(end_at, std::string::npos) << text;
    EXPECT_LT(start_at, end_at);
    EXPECT_EQ(text.find("Sent "), std::string::npos) << "bit 2 is clear";
}

// The session's own window on the memory console: the client, the log-in, the directories, the
// masked echo, the totals of the connection, and Alt+T ending the session.
struct FtpdSessionWindowTest : FtpdSessionTest {
    void SetUp() override {
        // The fixture's own set-up comes first; the slot is set last, and start() passes it to the
        // session.
        FtpdSessionTest::SetUp();
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        slot = 2;
    }
    void TearDown() override {
        // Ends the session before anything of the screen is taken down, since its thread draws in
        // the window until then.
        FtpdSessionTest::TearDown();
        progress_enable(0);
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
    }
    // Window row r is screen row r + 1, the memory console's row r.
    static std::string row(int r) { return console_memory_row(r); }
    // Until the row holds the text (a transfer thread draws it), at most a second.
    static bool row_shows(int r, const std::string& text) {
        // A hundred looks 10 ms apart. Needed where another thread draws the row and no reply
        // tells that it has done so.
        for (int i = 0; i < 100; i++) {
            if (row(r).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(FtpdSessionWindowTest, RowsKeysAndTotals) {
    write_file("d.txt", std::string(3000, 'd'));
    std::filesystem::create_directory(dir / "pub/sub");
    start();
    // Can be read here because start() has waited for the greeting, and the session opens its
    // window before that.
    ConsoleWindow* w = session->window;
    ASSERT_TRUE(w);
    // The slot is 2, so '1' + 2 gives the key '3'.
    EXPECT_EQ(w->hotkey, '3') << "the digit 1 plus the slot";
    EXPECT_EQ(w->group, 3);
    EXPECT_EQ(row(2).substr(2, 26), "Connection from 127.0.0.1 ") << row(2);
    for (int r : {4, 7, 10, 14})
        EXPECT_EQ(row(r).substr(1, 78), std::string(78, char(0xC4))) << "separator in row " << r;
    EXPECT_EQ(row(8).substr(2, 11), "Files up: 0") << row(8);
    EXPECT_EQ(row(8).substr(39, 8), "KB up: 0") << row(8);
    EXPECT_EQ(row(9).substr(2, 13), "Files down: 0") << row(9);
    EXPECT_EQ(row(9).substr(39, 10), "KB down: 0") << row(9);
    login();
    EXPECT_EQ(row(2).substr(2, 18), "bob (127.0.0.1)   ") << row(2);
    EXPECT_EQ(row(3).substr(2, 13), "Logged in at ") << row(3);
    EXPECT_EQ(row(5).substr(2, 17), "Directory: /pub/ ") << row(5);
    EXPECT_NE(row(6).find("Real path: " + dir.path + "/pub/"), std::string::npos) << row(6);
    EXPECT_EQ(row(15).substr(1, 12), "USER bob    ") << row(15);
    EXPECT_EQ(row(16).substr(1, 12), "PASS xxxxxx ") << "the password never on the screen";
    EXPECT_EQ(code("CWD sub"), "250");
    EXPECT_EQ(row(5).substr(2, 21), "Directory: /pub/sub/ ") << row(5);
    EXPECT_EQ(code("CDUP"), "250");
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR d.txt"), "150");
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(read_data().size(), 3000u);
    EXPECT_EQ(row(9).substr(2, 13), "Files down: 1") << row(9);
    // 3000 bytes are shown as 2 KB, the part of a kilobyte being dropped. The big file adds 3072
    // KB, which makes the 3074 further down.
    EXPECT_EQ(row(9).substr(39, 10), "KB down: 2") << row(9);
    // A download larger than the data connection holds waits for the client: its progress line shows.
    progress_enable(1);
    write_big("big.bin");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR big.bin"), "150");
    // Waits until at least a byte has moved, so that the transfer has begun before its progress
    // row is read.
    moved(1);
    EXPECT_EQ(row(11).substr(4, 35), "Sending /pub/big.bin, 3145728 bytes") << row(11);
    EXPECT_EQ(row(12)[8], char(0xB3)) << "the bar's frame, the total being known";
    EXPECT_EQ(row(12)[59], char(0xB3));
    EXPECT_EQ(read_data().size(), 3145728u);
    EXPECT_EQ(reply().substr(0, 3), "226");
    progress_enable(0);
    EXPECT_EQ(row(9).substr(2, 13), "Files down: 2") << row(9);
    EXPECT_EQ(row(9).substr(39, 13), "KB down: 3074") << row(9);
    // An upload has no size: its title alone.
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("STOR u.bin"), "150");
    ASSERT_EQ(net_send_all(client_data, "x", 1, deadline_make(100)), 0);
    // The upload stays open as its end has not been sent, so the title remains on the screen while
    // the test waits for it.
    EXPECT_TRUE(row_shows(11, "Receiving u.bin")) << row(11);
    net_close(&client_data);
    EXPECT_EQ(reply().substr(0, 3), "226");
    EXPECT_EQ(row(8).substr(2, 11), "Files up: 1") << row(8);
    EXPECT_EQ(row(11).substr(1, 78), std::string(78, ' ')) << "the transfer's rows are cleared at its end";
    // Alt+T in the window ends the session.
    console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
    EXPECT_EQ(reply().substr(0, 3), "421");
    thread.join();
    EXPECT_TRUE(control_closed());
    EXPECT_EQ(session->window, nullptr) << "closed with the session";
}

// After REIN the window shows the connection again, without the user, the log-in time or a directory.
TEST_F(FtpdSessionWindowTest, ReinForgetsTheUser) {
    start();
    login();
    ASSERT_EQ(row(2).substr(2, 4), "bob ") << row(2);
    EXPECT_EQ(code("REIN"), "220");
    // The new text must also overwrite the old one to its end, so the next line looks for any rest
    // of the name in the row.
    EXPECT_EQ(row(2).substr(2, 26), "Connection from 127.0.0.1 ") << row(2);
    EXPECT_EQ(row(2).find("bob"), std::string::npos) << row(2);
    EXPECT_EQ(row(3).substr(1, 78), std::string(78, ' ')) << row(3);
    // "Directory:" has 10 characters and 67 blanks follow, which covers the 77 columns checked and
    // leaves no room for a remainder of the path.
    EXPECT_EQ(row(5).substr(2, 77), "Directory:" + std::string(67, ' ')) << row(5);
    EXPECT_EQ(row(6).find(dir.path), std::string::npos) << row(6);
    login("reader", "pw");
    EXPECT_EQ(row(2).substr(2, 7), "reader ") << row(2);
}

// QUIT during a download: the window says the session ends with the transfer, which completes.
TEST_F(FtpdSessionWindowTest, QuitDuringADownload) {
    write_big("big.bin");
    start();
    login();
    EXPECT_EQ(code("TYPE I"), "200");
    EXPECT_EQ(code("PASV"), "227");
    EXPECT_EQ(code("RETR big.bin"), "150");
    moved(1);
    EXPECT_EQ(code("QUIT"), "221");
    // The notice may be drawn after the 221 has been sent, so the row is watched for a while. The
    // transfer cannot end meanwhile, as nobody reads its data yet.
    EXPECT_TRUE(row_shows(16, "Closing when the transfer has ended.")) << row(16);
    EXPECT_EQ(read_data().size(), 3145728u);
    EXPECT_EQ(reply().substr(0, 3), "226");
    thread.join();
}

} // namespace

namespace {

// Clients read a reply up to its line "NNN text": every reply of the program's own table is one with
// the same code on each line, and the lines sent ahead of another reply (the status head and lines,
// the copy notice before 230, the quota lines before 226) are all "NNN-" lines.
TEST(FtpdTexts, EveryOwnReplyIsWellFormed) {
    const LangBuiltin* own = ftpd_builtin_texts;
    while (own->section != 4)
        own++;
    // Numbers of the texts that are sent ahead of another reply. Their last line must carry a "-"
    // too, or a client would take it for the end of the reply.
    const std::set<uint32_t> continuation = {8, 21, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83};
    uint32_t n = 0, checked = 0;
    // The texts lie one after another, each closed by a NUL. n counts the empty ones as well, so
    // it stays the number by which a reply is known; a skipped text still passes through the step.
    for (uint32_t at = 0; at < own->length; at += uint32_t(strlen(own->bytes + at)) + 1, n++) {
        std::string text = own->bytes + at;
        if (text.empty() || n == 14) continue; // 14: the end of the greeting line
        SCOPED_TRACE("reply " + std::to_string(n) + ": " + text);
        std::vector<std::string> lines;
        for (size_t from = 0;;) {
            size_t end = text.find("\r\n", from);
            // For the last line end is npos, and substr then takes everything to the end of the
            // text.
            lines.push_back(text.substr(from, end == std::string::npos ? end : end - from));
            if (end == std::string::npos) break;
            from = end + 2;
        }
        std::string code = text.substr(0, 3);
        ASSERT_TRUE(code.size() == 3 && isdigit((unsigned char)code[0]) && isdigit((unsigned char)code[1]) &&
                    isdigit((unsigned char)code[2]));
        for (size_t i = 0; i < lines.size(); i++) {
            bool last = i + 1 == lines.size();
            // Lines inside may be other text (FEAT's features, the listing line of STAT with a name), as
            // long as none begins with a digit and so could pass for a final line.
            if (!last && i > 0 && lines[i].compare(0, 4, code + "-") != 0) {
                EXPECT_FALSE(isdigit((unsigned char)lines[i][0])) << lines[i];
                continue;
            }
            // The blank belongs to the last line alone. "211-Features:" opens a longer reply and
            // needs the "-", while a one-line reply is its own last line and needs the blank.
            char mark = last && !continuation.count(n) ? ' ' : '-';
            EXPECT_EQ(lines[i].substr(0, 4), code + mark) << lines[i];
        }
        checked++;
    }
    // Guards against a table that is empty or cut short, with which the loop would find nothing to
    // object to.
    EXPECT_GT(checked, 80u);
}

} // namespace
