/*
 * Drives the FTP client through whole sessions and checks its result codes, the commands it sends,
 * the files it writes and its log. Most tests run over a scripted fake: a rule pairs a command
 * prefix with a control reply and optional data, and the fake records what it was sent. Tests
 * first set options and rules, then log in, then call one operation, because the data mode is
 * settled at the log-in. Parsing of names and listing lines and the record layout are tested
 * without a connection. The last test uses real sockets and a small server thread to check the
 * order of dialling and connecting.
 */
#include "mailer/ftp/ftp.h"
#include "mailer/ftp/ftp_test_util.h"
#include "mailer/ftp/script.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Unlike a fixture that logs in by itself, this one leaves the log-in to the test, so that
// greeting, options and replies can be changed before it. Passive mode is preset; tests of active
// mode switch it off before login().
class FtpFake : public RunStateTest {
  protected:
    FakeFtp fake;
    FtpConnection conn;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        fake.rules = fake_basic_rules();
        fake_current() = &fake;
        conn.net = &fake_net;
        conn.options.passive = true;
    }
    void TearDown() override {
        ftp_conn_release(&conn);
        net_close(&fake.data_server);
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    // Puts the rule in front, where it takes precedence over the basic rules and over earlier ones
    // for the same command. A test can thus change a reply halfway by adding another rule.
    void rule(const std::string& prefix, const std::string& reply, const std::string& data = "") {
        fake.rules.insert(fake.rules.begin(), {prefix, reply, data});
    }
    // Closes the log before reading it, so call it after the last action whose log lines matter.
    std::string log_text() {
        log_close();
        return read_text(dir / "main.log");
    }
    int login() { return ftp_connect_login(&conn, "ftp.example", "bob", "secret"); }
};

// The greeting is complete only at "220 " with a blank; the lines with "220-" merely continue it.
// Just its first line is logged. The password goes to the server as it is but is masked in the
// log.
TEST_F(FtpFake, LogInReadsAMultiLineGreetingAndMasksThePassword) {
    rule("", "220-Welcome\r\n220-second line\r\n220 ready\r\n");
    ASSERT_EQ(login(), 0);
    // The code of the last reply, the one to TYPE I, not that of the greeting.
    EXPECT_EQ(conn.last_code, 200);
    EXPECT_EQ(fake.commands, (std::vector<std::string>{"USER bob", "PASS secret", "MODE S", "TYPE I"}));
    std::string log = log_text();
    EXPECT_NE(log.find("R 220-Welcome"), std::string::npos);
    EXPECT_EQ(log.find("second line"), std::string::npos);
    EXPECT_NE(log.find("S PASS xxxxxx"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A 230 after USER completes the log-in without a password. Each outcome other than success must
// also close the control connection, so a caller never holds a session that is half logged in.
TEST_F(FtpFake, LogInResults) {
    struct Case {
        const char* user_reply;
        const char* pass_reply;
        int result;
        bool open;
    } cases[] = {
        {.user_reply = "230 in\r\n", .pass_reply = "", .result = 0, .open = true},
        {.user_reply = "331 pw\r\n", .pass_reply = "530 no\r\n", .result = 1, .open = false},
        {.user_reply = "332 account\r\n", .pass_reply = "", .result = 2, .open = false},
        {.user_reply = "530 no\r\n", .pass_reply = "", .result = FTP_LOGIN_REFUSED, .open = false},
        {.user_reply = "331 pw\r\n", .pass_reply = "332 acct\r\n", .result = 2, .open = false},
    };
    for (const Case& c : cases) {
        FtpConnection fresh;
        fresh.net = &fake_net;
        fake.rules = fake_basic_rules();
        rule("USER", c.user_reply);
        // An empty pass_reply leaves the basic rule for PASS in place; those cases are decided by
        // the reply to USER.
        if (*c.pass_reply) rule("PASS", c.pass_reply);
        EXPECT_EQ(ftp_connect_login(&fresh, "h", "u", "p"), c.result) << c.user_reply << c.pass_reply;
        EXPECT_EQ(fresh.control != nullptr, c.open);
        ftp_conn_release(&fresh);
    }
}

TEST_F(FtpFake, EmptyHostDoesNothingAndAReplyThatNeverEndsTimesOut) {
    EXPECT_EQ(ftp_connect_login(&conn, "", "u", "p"), 0);
    EXPECT_TRUE(fake.commands.empty());
    ASSERT_EQ(login(), 0);
    // "200-" opens a multi-line reply that only a line starting with "200 " would end, and the
    // last text even lacks its line end. The client has to give up by time-out.
    rule("NOOP", "200-part\r\nno end");
    // In hundredths of a second, so 50 ms instead of the default minute.
    conn.options.reply_timeout = 5;
    EXPECT_EQ(ftp_quote(&conn, "NOOP"), FTP_CONNECTION);
    // After a time-out the replies could no longer be matched to commands, so the control
    // connection is dropped.
    EXPECT_EQ(conn.control, nullptr);
}

// A log-in on an open session first tries REIN. With 220 the same connection goes on; with another
// answer the client says QUIT and starts a new session with USER.
TEST_F(FtpFake, ReinReusesTheSessionOnlyOn220) {
    ASSERT_EQ(login(), 0);
    rule("REIN", "220 again\r\n");
    NetConnection* first = conn.control;
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(conn.control, first);
    rule("REIN", "502 REIN not implemented.\r\n");
    // Cleared so that the indexes below count from the third log-in.
    fake.commands.clear();
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(fake.commands[0], "REIN");
    EXPECT_EQ(fake.commands[1], "QUIT");
    EXPECT_EQ(fake.commands[2], "USER bob");
}

TEST_F(FtpFake, PassiveDataGoesToTheControlPeerWhateverTheReplyNames) {
    ASSERT_EQ(login(), 0);
    rule("NLST", "150 here\r\n", "a\r\nb\r\n");
    rule("NLST", "150 here\r\n", "a\r\nb\r\n");
    std::string path = dir / "list";
    BufferedFile* f = file_open(path.c_str(), "c+b");
    ASSERT_TRUE(f);
    fake.pending.clear();
    // The data connection is filled when NLST arrives; the final reply follows.
    fake.rules.insert(fake.rules.begin(), {"NLST", "150 here\r\n226 done\r\n", "a\r\nb\r\n"});
    EXPECT_EQ(ftp_list(&conn, f, true), 0);
    file_close(f);
    // The listing arrives with CR LF and is stored with LF alone.
    EXPECT_EQ(read_text(path), "a\nb\n");
    EXPECT_EQ(fake.connect_address, htonl(0x7f000001)); // not 10.9.8.7
    // The last two numbers of the PASV reply are the high and low byte of the port: 117 * 256 + 48
    // = 30000. The port is taken from the reply, the address is not.
    EXPECT_EQ(fake.connect_port, htons(117 * 256 + 48));
}

TEST_F(FtpFake, PasvNumbersOutOfRangeAreRefused) {
    ASSERT_EQ(login(), 0);
    // Each of the six numbers is one byte of the address or port, so 999 cannot be valid and must
    // not be cut down to fit.
    rule("PASV", "227 Entering Passive Mode (10,9,8,7,999,48)\r\n");
    rule("PORT", "500 no\r\n");
    BufferedFile* f = file_open((dir / "l").c_str(), "c+b");
    EXPECT_EQ(ftp_list(&conn, f, true), FTP_DATA); // passive failed, switch to active, PORT refused
    file_close(f);
}

// The refused PORT uses up the one switch of the session, and the fetch then succeeds in passive
// mode. When passive fails as well, the client must not swing back to active but reports FTP_DATA.
TEST_F(FtpFake, PortRefusedSwitchesToPassiveOnceForTheSession) {
    conn.options.passive = false;
    ASSERT_EQ(login(), 0);
    rule("PORT", "500 no\r\n");
    rule("RETR", "150 go\r\n226 ok\r\n", "xyz");
    BufferedFile* f = file_open((dir / "r").c_str(), "c+b");
    EXPECT_EQ(ftp_get_to_file(&conn, "r", f), 0);
    EXPECT_EQ(conn.data_mode & FTP_MODE_ACTIVE, 0);
    fake.refuse_data = true;
    EXPECT_EQ(ftp_get_to_file(&conn, "r", f), FTP_DATA);
    file_close(f);
    // The second fetch failed before any data came, so the file still holds the result of the
    // first.
    EXPECT_EQ(read_text(dir / "r"), "xyz");
}

// The passive option of the general configuration chooses the first data connection of a session.
TEST_F(FtpFake, ThePassiveOptionChoosesTheDataConnection) {
    struct Case {
        bool passive;
        const char* first;
    };
    const Case cases[] = {{.passive = true, .first = "PASV"}, {.passive = false, .first = "PORT"}};
    bool saved = g_config.ftp_passive();
    rule("REIN", "220 ready\r\n"); // the second case logs in again on the same session
    rule("PORT", "200 ok\r\n");
    // A refused RETR is enough, as only the command that prepares the data connection matters
    // here.
    rule("RETR", "550 no such file\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        g_config.set_ftp_passive(c.passive);
        // Set to the opposite first, so that the test passes only if ftp_options_from_config
        // really writes the option.
        conn.options.passive = !c.passive;
        ftp_options_from_config(&conn.options);
        ASSERT_EQ(login(), 0);
        fake.commands.clear();
        ftp_retr(&conn, "r", 0);
        ASSERT_EQ(fake.commands.size(), 2u);
        // Four letters are compared because PORT carries its address as an argument.
        EXPECT_EQ(fake.commands[0].substr(0, 4), c.first);
        EXPECT_EQ(fake.commands[1], "RETR r");
    }
    // The configuration is global and outlives the test, so the old value is put back.
    g_config.set_ftp_passive(saved);
}

TEST_F(FtpFake, AnActiveDataConnectionFromAThirdHostIsRefused) {
    conn.options.passive = false;
    ASSERT_EQ(login(), 0);
    fake.data_peer = 0x0a010101;
    rule("PORT", "200 ok\r\n");
    rule("RETR", "150 go\r\n226 ok\r\n", "injected");
    std::string path = dir / "r";
    BufferedFile* f = file_open(path.c_str(), "c+b");
    EXPECT_EQ(ftp_get_to_file(&conn, "r", f), FTP_DATA);
    file_close(f);
    EXPECT_EQ(read_text(path), "");
}

// The first RETR runs over a passive connection, the second over an active one after PORT. The
// second 425 ends the attempt with FTP_DATA; without the limit of one switch the client could
// alternate forever.
TEST_F(FtpFake, RetrAnswered425RetriesOnceInTheOtherMode) {
    ASSERT_EQ(login(), 0);
    rule("RETR", "425 no data\r\n");
    BufferedFile* f = file_open((dir / "r").c_str(), "c+b");
    EXPECT_EQ(ftp_retr(&conn, "x", 0), FTP_DATA);
    file_close(f);
    int retr = 0, port = 0;
    for (auto& c : fake.commands) {
        // rfind with position 0 looks only at the start of the text, so this counts commands
        // beginning with RETR.
        retr += c.rfind("RETR", 0) == 0;
        port += c.rfind("PORT", 0) == 0;
    }
    EXPECT_EQ(retr, 2);
    EXPECT_EQ(port, 1);
}

TEST_F(FtpFake, AFetchCutsTheOldTailAndARefusedRestartStartsOver) {
    ASSERT_EQ(login(), 0);
    std::string path = dir / "f";
    // Much longer than the three bytes to come: if the file were not cut after them, the old tail
    // would remain.
    write_text(path, std::string(10000, 'o'));
    rule("RETR", "150 go\r\n226 ok\r\n", "new");
    BufferedFile* f = file_open(path.c_str(), "e+b");
    EXPECT_EQ(ftp_get_to_file(&conn, "f", f), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), "new");

    write_text(path, "0123456789");
    rule("REST", "502 no restarts\r\n");
    rule("RETR", "150 go\r\n226 ok\r\n", "ABCDEF");
    f = file_open(path.c_str(), "e+b");
    // REST is refused, so the server sends the whole file. Writing it at offset 4 would give
    // "0123ABCDEF"; the client goes back to the start and cuts the old ten bytes to six.
    EXPECT_EQ(ftp_get_to_file_from(&conn, "f", f, 4), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), "ABCDEF");

    write_text(path, "0123456789");
    rule("REST", "350 ok\r\n");
    rule("RETR", "150 go\r\n226 ok\r\n", "xy");
    f = file_open(path.c_str(), "e+b");
    // With REST accepted the first four bytes stay, "xy" follows them, and the old "6789" is cut
    // off.
    EXPECT_EQ(ftp_get_to_file_from(&conn, "f", f, 4), 1 - 1);
    file_close(f);
    EXPECT_EQ(read_text(path), "0123xy");
}

// A short receive must not be taken for the end of the data. As 1000 is no multiple of 26, a lost
// or repeated piece would shift the alphabet and show in the comparison.
TEST_F(FtpFake, ALargeFetchArrivingInSmallPiecesIsWhole) {
    ASSERT_EQ(login(), 0);
    std::string body(50000, 'z');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = char('a' + i % 26);
    rule("RETR", "150 go\r\n226 ok\r\n", body);
    fake.trickle = 1000; // every receive shorter than a block
    std::string path = dir / "big";
    BufferedFile* f = file_open(path.c_str(), "c+b");
    EXPECT_EQ(ftp_get_to_file(&conn, "big", f), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), body);
}

TEST_F(FtpFake, AnUploadShorterThanAnnouncedFails) {
    ASSERT_EQ(login(), 0);
    rule("ALLO", "202 not needed\r\n");
    rule("STOR", "150 go\r\n226 ok\r\n");
    std::string path = dir / "up";
    write_text(path, "12345");
    BufferedFile* f = file_open(path.c_str(), "rb");
    // Ten bytes are announced but the file has five. The upload has to fail, although the server
    // would answer 226 and report the short file as complete.
    EXPECT_EQ(ftp_put_from_file(&conn, "up", f, 10), FTP_DATA);
    // The failed attempt has read the file to its end, so the next one needs it rewound.
    file_seek(f, 0, 0);
    fake.commands.clear();
    EXPECT_EQ(ftp_put_from_file(&conn, "up", f, 5), 0);
    file_close(f);
    // The reply 202 to the first ALLO switches ALLO off for the rest of the session.
    for (auto& c : fake.commands)
        EXPECT_NE(c.rfind("ALLO", 0), 0u) << "ALLO after 202";
}

TEST_F(FtpFake, StouRefusedFallsBackToStorForTheSession) {
    ASSERT_EQ(login(), 0);
    rule("STOU", "500 what\r\n");
    rule("STOR", "150 go\r\n226 ok\r\n");
    rule("ALLO", "200 fine\r\n");
    EXPECT_EQ(ftp_stou(&conn, "n", 1), 0);
    // ftp_stou only opens the transfer. This call ends it and takes the final 226, which would
    // otherwise be read as the reply to the next command.
    EXPECT_EQ(ftp_data_finish(&conn), 0);
    fake.commands.clear();
    EXPECT_EQ(ftp_stou(&conn, "n", 1), 0);
    EXPECT_EQ(fake.commands.back(), "STOR n");
    EXPECT_EQ(fake.commands.front(), "ALLO 1"); // 200 keeps ALLO
}

TEST_F(FtpFake, RepliesOfSimpleCommands) {
    ASSERT_EQ(login(), 0);
    // Inside the quoted path a doubled quote stands for a single one, so the name ends at the
    // first quote that is not doubled.
    rule("PWD", "257 \"/a \"\"b\"\"\" is here\r\n");
    std::string d;
    EXPECT_TRUE(ftp_pwd(&conn, &d));
    EXPECT_EQ(d, "/a \"b\"");
    rule("MDTM", "213 20240102030405\r\n");
    EXPECT_EQ(ftp_mdtm(&conn, "x"), 1704164645); // UTC
    rule("SIZE", "213 12345\r\n");
    EXPECT_EQ(ftp_size(&conn, "x"), 12345);
    rule("SIZE", "550 none\r\n");
    // SIZE accepts nothing but 213, so here 550 gives FTP_UNEXPECTED rather than the FTP_REFUSED
    // that other commands make of it.
    EXPECT_EQ(ftp_size(&conn, "x"), FTP_UNEXPECTED);
    rule("DELE", "450 busy\r\n");
    EXPECT_EQ(ftp_dele(&conn, "x"), FTP_REFUSED);
    rule("MKD", "502 no\r\n");
    EXPECT_EQ(ftp_mkd(&conn, "x"), FTP_NOT_RECOGNISED);
    EXPECT_EQ(ftp_cwd(&conn, "missing"), FTP_REFUSED);
    // 421 announces that the server is closing, so it counts as a failed connection whatever the
    // command was.
    rule("NOOP", "421 closing\r\n");
    EXPECT_EQ(ftp_quote(&conn, "NOOP"), FTP_CONNECTION);
    // A server closing in the middle of a multi-line reply.
    rule("NOOP", "211-status\r\n more\r\n421 going down\r\n");
    EXPECT_EQ(ftp_quote(&conn, "NOOP"), FTP_CONNECTION);
    EXPECT_EQ(conn.last_code, 421);
}

TEST_F(FtpFake, NamesWithLineBreaksNeverReachTheServer) {
    ASSERT_EQ(login(), 0);
    size_t before = fake.commands.size();
    // The code is the same as for a failed connection, but nothing was sent and the session stays
    // usable, as the two checks below show.
    EXPECT_EQ(ftp_dele(&conn, "a\r\nDELE b"), FTP_CONNECTION);
    EXPECT_EQ(fake.commands.size(), before);
    EXPECT_NE(conn.control, nullptr);
}

// Refused are empty names, both kinds of slash, control characters such as a tab, and names that
// begin with two dots, even the harmless looking "..a".
TEST(FtpNames, SafeLocalNames) {
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", "x\ty", "..a"})
        EXPECT_FALSE(ftp_safe_local_name(bad)) << bad;
    for (const char* good : {"a", "x.pkt", "name with blanks"})
        EXPECT_TRUE(ftp_safe_local_name(good)) << good;
}

TEST(FtpListLine, ParsesUnixLines) {
    const char* old_tz = getenv("TZ");
    // Copied, because the pointer from getenv may become invalid when setenv changes the variable.
    std::string kept = old_tz ? old_tz : "";
    // Local time decides the year of a line that gives none, so the zone is fixed to make the
    // results the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t {};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 12;
    // The present for the parser: 1 January 2025, 12:00. A date without a year that would lie
    // ahead belongs to the year before, so Mar 5 and Dec 31 become 2024, while Jan 1 00:00 is
    // twelve hours past and stays in 2025.
    time_t jan1 = timegm(&t);
    struct Case {
        const char* line;
        int ok;
        uint32_t size;
        int year, month, day, hour, minute;
        const char* name;
    } cases[] = {
        {.line = "-rw-r--r--   1 ftp ftp   1234 Mar  5 10:20 file.zip",
         .ok = 1,
         .size = 1234,
         .year = 2024,
         .month = 3,
         .day = 5,
         .hour = 10,
         .minute = 20,
         .name = "file.zip"},
        {.line = "drwxr-xr-x   2 ftp ftp   4096 Dec 31 23:59 old",
         .ok = 1,
         .size = 4096,
         .year = 2024,
         .month = 12,
         .day = 31,
         .hour = 23,
         .minute = 59,
         .name = "old"},
        {.line = "-rw-r--r--   1 ftp ftp     10 Jun 10  1998 ancient",
         .ok = 1,
         .size = 10,
         .year = 1998,
         .month = 6,
         .day = 10,
         .hour = 0,
         .minute = 0,
         .name = "ancient"},
        {.line = "lrwxrwxrwx   1 ftp ftp      3 Jan  1 00:00 l -> t",
         .ok = 1,
         .size = 3,
         .year = 2025,
         .month = 1,
         .day = 1,
         .hour = 0,
         .minute = 0,
         .name = "l -> t"},
        {.line = "-rw-r--r--   1 ftp ftp   1234 Mar",
         .ok = 0,
         .size = 0,
         .year = 0,
         .month = 0,
         .day = 0,
         .hour = 0,
         .minute = 0,
         .name = ""},
        {.line = "total 12",
         .ok = 0,
         .size = 0,
         .year = 0,
         .month = 0,
         .day = 0,
         .hour = 0,
         .minute = 0,
         .name = ""},
    };
    for (const Case& c : cases) {
        MirrorRecord r;
        ASSERT_EQ(ftp_parse_list_line(c.line, 0, &r, jan1), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(r.file_size(), c.size);
        // Years since 1980 from bit 9, the month from bit 5, the day below: 5 March 2024 is 44 <<
        // 9 | 3 << 5 | 5 = 22629.
        EXPECT_EQ(r.dos_date(), (c.year - 1980) << 9 | c.month << 5 | c.day) << c.line;
        // Hours from bit 11 and minutes from bit 5, so 10:20 is 20480 + 640 = 21120. The low five
        // bits are for seconds, which a listing does not give.
        EXPECT_EQ(r.dos_time(), c.hour << 11 | c.minute << 5) << c.line;
        EXPECT_STREQ(r.name(), c.name);
    }
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (old_tz)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Pins the record byte by byte, because it is stored in files: numbers have their low byte first,
// the name starts at 8 and fills 256 bytes, and the directory flag is bit 0 of byte 264.
TEST(FtpRecords, MirrorRecordLayout) {
    EXPECT_EQ(MirrorRecord::size, 265u);
    EXPECT_EQ(mirror_record_table.size, 265u);
    MirrorRecord r;
    r.set_file_size(0x01020304);
    r.set_dos_date(0x5152);
    r.set_dos_time(0x6162);
    r.set_name("ab");
    r.set_is_directory(1);
    uint8_t golden[265] = {0x04, 0x03, 0x02, 0x01, 0x52, 0x51, 0x62, 0x61, 'a', 'b'};
    golden[264] = 1;
    EXPECT_EQ(memcmp(r.bytes, golden, 265), 0);
}


// The network started by a log-in dials on demand, once, before the connection to the server; a
// failed dial leaves the server unasked.
std::atomic<int> dials{0}, connects_at_dial{-1};
// Atomic, as the server thread counts here while the test thread reads.
std::atomic<int> accepted{0};
// At namespace scope because the dial hook is a lambda without captures and cannot reach variables
// of the test.
std::atomic<bool> dial_ok{true};

TEST_F(FtpFake, ALogInDialsOnDemandOnceBeforeItConnects) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The socket was bound to port 0, so the system chose a free port, which is read back here for
    // the host text.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    // A server that greets and says yes to everything, the password wanted after USER.
    std::thread server([listener] {
        // Serves a single connection. The log-in with the failed dial must therefore not connect,
        // or the second one would find nobody to answer.
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        accepted++;
        std::string in;
        auto say = [fd](const char* line) { (void)!write(fd, line, strlen(line)); };
        say("220 ready\r\n");
        char b[512];
        ssize_t got;
        while ((got = read(fd, b, sizeof b)) > 0) {
            in.append(b, size_t(got));
            size_t end;
            // A read may bring part of a command or several at once, so the text is collected and
            // only complete lines are answered.
            while ((end = in.find("\r\n")) != std::string::npos) {
                std::string cmd = in.substr(0, end);
                in.erase(0, end + 2);
                if (!strncasecmp(cmd.c_str(), "USER", 4)) say("331 password\r\n");
                else if (!strncasecmp(cmd.c_str(), "PASS", 4)) say("230 in\r\n");
                else if (!strncasecmp(cmd.c_str(), "QUIT", 4)) { say("221 bye\r\n"); close(fd); return; }
                else say("200 ok\r\n");
            }
        }
        close(fd);
    });
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // With the network already running, the log-in would have nothing to start and would not dial.
    net_stop(0, nullptr);
    g_config.set_dial_up(1);
    dials = 0;
    accepted = 0;
    const FtpHooks hooks{.dial = [] {
        dials++;
        // Notes how many connections existed at the moment of dialling; 0 proves that the dial
        // came first.
        connects_at_dial = accepted.load();
        return dial_ok.load() ? 1 : 0;
    }};
    ftp_set_hooks(&hooks);
    FtpConnection c; // over the socket layer
    dial_ok = false;
    EXPECT_EQ(ftp_connect_login(&c, host.c_str(), "bob", "secret"), FTP_CONNECTION) << "no line, no network";
    EXPECT_EQ(dials, 1);
    EXPECT_EQ(accepted, 0) << "the server was not asked";
    dial_ok = true;
    EXPECT_EQ(ftp_connect_login(&c, host.c_str(), "bob", "secret"), 0);
    // The count runs on from the failed attempt, so 2 means a single dial for this log-in.
    EXPECT_EQ(dials, 2);
    EXPECT_EQ(connects_at_dial, 0) << "dialled before the connection";
    EXPECT_EQ(accepted, 1);
    // QUIT lets the server thread return. With the connection still open, join would wait forever.
    ftp_quit(&c);
    ftp_conn_release(&c);
    server.join();
    close(listener);
    // The network runs now: a later log-in dials no more; without the option nobody dials at all.
    EXPECT_EQ(ftp_connect_login(&c, "", "u", "p"), 0);
    EXPECT_EQ(dials, 2);
    // Stopped again so that the next log-in has to start the network, this time with the dial-up
    // option off.
    net_stop(0, nullptr);
    g_config.set_dial_up(0);
    EXPECT_EQ(ftp_connect_login(&c, "", "u", "p"), 0);
    EXPECT_EQ(dials, 2);
    net_stop(0, nullptr);
    // Removes the hook, so that later tests do not dial through this one.
    ftp_set_hooks(nullptr);
}

} // namespace
