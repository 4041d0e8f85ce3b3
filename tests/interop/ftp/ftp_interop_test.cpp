/*
 * Drives the FTP client and the script runner against live vsftpd and pyftpdlib processes on the
 * loopback address, and judges them by the bytes on both disks, the client's return codes and its
 * log. Each test starts its own server, puts files straight into the server's root and works
 * through the fixture's one connection, which must be logged in before a helper lists, fetches or
 * uploads. The log is closed before it is read, so its checks stand after the transfers they
 * cover.
 */
#include "mailer/ftp/ftp.h"
#include "mailer/ftp/script.h"
#include "tests/interop/ftp/ftp_peers.h"

#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

namespace {

// Byte i is i * 7 + i / 251 cut to eight bits. The product alone repeats every 256 bytes and the
// quotient breaks that: byte 0 is 0, byte 256 is 1792 + 1, which leaves 1. A block written at the
// wrong offset is thus likely to show.
std::string pattern_bytes(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 7 + i / 251) & 0xff);
    return s;
}

class FtpPeerTest : public RunStateTest {
  protected:
    FtpConnection conn;
    void SetUp() override {
        RunStateTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        net_set_timeouts(1000, 1000);
    }
    void TearDown() override {
        // May run on a connection the test has already released, or after a refused log-in. It
        // goes before log_close so that the release can still log.
        ftp_conn_release(&conn);
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    std::string log_text() {
        log_close();
        return read_text(dir / "main.log");
    }
    // Fetches name into the local file path; the result of the client.
    int get(const std::string& name, const std::string& path) {
        BufferedFile* f = file_open(path.c_str(), "c+b");
        if (!f) return -100;
        int rc = ftp_get_to_file(&conn, name.c_str(), f);
        // Callers read the file by its path afterwards, so it is closed before returning; buffered
        // bytes could be missing otherwise.
        file_close(f);
        return rc;
    }
    int put(const std::string& path, const std::string& name) {
        BufferedFile* f = file_open(path.c_str(), "rb");
        if (!f) return -100;
        int rc = ftp_put_from_file(&conn, name.c_str(), f, file_size(f));
        file_close(f);
        return rc;
    }
    std::vector<std::string> nlst() {
        mkdir((dir / "work").c_str(), 0755);
        std::string path = dir / "work/nlst";
        BufferedFile* f = file_open(path.c_str(), "c+b");
        std::vector<std::string> names;
        EXPECT_EQ(ftp_list(&conn, f, true), 0);
        file_seek(f, 0, 0);
        char line[600];
        while (file_read_line_trimmed(line, 513, f))
            names.emplace_back(line);
        file_close(f);
        // Servers list in an order of their own; sorted, the names compare with a literal vector.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FtpPeerTest, VsftpdLogInListGetPutInBothModes) {
    REQUIRE_VSFTPD();
    Vsftpd server;
    ASSERT_TRUE(server.start("Corvane test server\nsecond line of the banner\nthird line\n"));
    std::string body = pattern_bytes(300000);
    write_text(server.root() + "/pub.bin", body);
    write_text(server.root() + "/small.txt", "hello");
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        conn.options.passive = passive;
        ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "anonymous", "x"), 0);
        EXPECT_EQ((conn.data_mode & FTP_MODE_ACTIVE) != 0, !passive);
        // The uploads below go into incoming, so the top level shows the same three names on both
        // passes.
        EXPECT_EQ(nlst(), (std::vector<std::string>{"incoming", "pub.bin", "small.txt"}));
        {
            // LIST in vsftpd's Unix form, read by the line parser.
            std::string path = dir / "list";
            BufferedFile* f = file_open(path.c_str(), "c+b");
            EXPECT_EQ(ftp_list(&conn, f, false), 0);
            file_close(f);
            // Lines the parser rejects are skipped without a failure, so this flag is what catches
            // a listing where pub.bin was not understood.
            bool seen = false;
            std::string text = read_text(path);
            for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
                MirrorRecord r;
                if (ftp_parse_list_line(text.substr(at, end - at).c_str(), 0, &r, time(nullptr)) &&
                    std::string(r.name()) == "pub.bin") {
                    seen = true;
                    EXPECT_EQ(r.file_size(), body.size());
                }
            }
            EXPECT_TRUE(seen) << text;
        }
        std::string got = dir / "got.bin";
        EXPECT_EQ(get("pub.bin", got), 0);
        EXPECT_EQ(read_text(got), body);
        EXPECT_EQ(ftp_size(&conn, "pub.bin"), int64_t(body.size()));
        EXPECT_EQ(ftp_cwd(&conn, "incoming"), 0);
        std::string up = passive ? "up-passive.bin" : "up-active.bin";
        EXPECT_EQ(put(got, up), 0);
        EXPECT_EQ(read_text(server.root() + "/incoming/" + up), body);
        std::string pwd;
        EXPECT_TRUE(ftp_pwd(&conn, &pwd));
        // Only the last nine characters count, since a server without chroot reports the real path
        // in front of them. The size test comes first because size() - 9 would wrap on a shorter
        // string.
        EXPECT_TRUE(pwd.size() >= 9 && pwd.compare(pwd.size() - 9, 9, "/incoming") == 0) << pwd;
        EXPECT_EQ(ftp_cwd(&conn, "/"), 0);
        EXPECT_EQ(ftp_cwd(&conn, "nothere"), FTP_REFUSED);
        // The switch was never spent: every transfer went in the mode asked for.
        EXPECT_EQ(conn.upload_flags & FTP_UPLOAD_SWITCHED, 0);
        // Without the release the active pass would log in to the same host over a live session
        // and take the REIN path instead.
        ftp_conn_release(&conn);
    }
    std::string log = log_text();
    // R marks a received line and S a sent one. The banner's first line is logged and its second
    // must be absent; PORT comes from the active pass, PASV from the passive one.
    EXPECT_NE(log.find("R 220-"), std::string::npos);
    EXPECT_EQ(log.find("second line of the banner"), std::string::npos);
    EXPECT_NE(log.find("S PORT 127,0,0,1,"), std::string::npos);
    EXPECT_NE(log.find("S PASV"), std::string::npos);
}

TEST_F(FtpPeerTest, VsftpdResumeMdtmReinAndAllo) {
    REQUIRE_VSFTPD();
    Vsftpd server;
    ASSERT_TRUE(server.start());
    std::string body = pattern_bytes(20000);
    write_text(server.root() + "/r.bin", body);
    std::filesystem::last_write_time(server.root() + "/r.bin",
                                     std::filesystem::file_time_type::clock::now()); // touched now
    conn.options.passive = true;
    ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "anonymous", "x"), 0);
    // A partial file with a wrong tail: the rest comes from offset 5000 and the old tail is gone.
    std::string path = dir / "r.bin";
    // The local file has 35000 bytes, the remote one 20000. Resuming at 5000 rewrites 15000 of
    // them; unless the file is then cut at 20000, the last 15000 '#' bytes stay and the comparison
    // fails.
    write_text(path, body.substr(0, 5000) + std::string(30000, '#'));
    BufferedFile* f = file_open(path.c_str(), "e+b");
    ASSERT_TRUE(f);
    EXPECT_EQ(ftp_get_to_file_from(&conn, "r.bin", f, 5000), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), body);
    // MDTM in UTC: within a minute of now.
    int64_t mdtm = ftp_mdtm(&conn, "r.bin");
    EXPECT_LT(std::llabs(mdtm - int64_t(time(nullptr))), 60);
    // ALLO answered 202: no second ALLO in the session.
    write_text(dir / "a", "abc");
    ASSERT_EQ(ftp_cwd(&conn, "incoming"), 0);
    EXPECT_EQ(put(dir / "a", "a1"), 0);
    EXPECT_EQ(conn.upload_flags & FTP_UPLOAD_ALLO, 0);
    // A second log-in to the same host: REIN gets 502, so the old session ends and a new one starts.
    ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "anonymous", "x"), 0);
    // The old session stood in incoming. Seeing the top level here shows that the new one starts
    // in the log-in directory and can carry data.
    EXPECT_EQ(nlst(), (std::vector<std::string>{"incoming", "r.bin"}));
    std::string log = log_text();
    EXPECT_NE(log.find("R 502"), std::string::npos);
    EXPECT_NE(log.find("S QUIT"), std::string::npos);
}

TEST_F(FtpPeerTest, VsftpdRunsAScript) {
    REQUIRE_VSFTPD();
    Vsftpd server;
    ASSERT_TRUE(server.start());
    write_text(server.root() + "/incoming/a.pkt", "1");
    write_text(server.root() + "/incoming/b.pkt", "2");
    write_text(server.root() + "/incoming/c.txt", "3");
    FtpScriptContext ctx;
    ctx.conn = &conn;
    ctx.work_dir = dir.path + "/";
    ctx.temp_dir = dir.path + "/";
    ctx.default_dir = dir.path + "/";
    ctx.flags = SCRIPT_TOP_LEVEL;
    conn.options.passive = true;
    // The loop deletes a.pkt and b.pkt through %f; sub is made, found by IF EXIST and removed.
    // NOTEXIST *.pkt holds only once both packets are gone, and return 7 then ends the script
    // ahead of quit, so status 7 vouches for loop and condition together.
    write_text(dir / "s.scr",
               "LOGIN " + server.host() +
                   "\ncd incoming\nFOR f x *.pkt\nquote DELE %f\nEND\nMKDIR sub\n"
                   "IF EXIST sub\nrmdir sub\nENDIF\nIF NOTEXIST *.pkt\nreturn 7\nENDIF\nquit\n");
    ScriptResult result = script_run((dir / "s.scr").c_str(), &ctx, nullptr, nullptr);
    EXPECT_EQ(result.status, 7);
    EXPECT_FALSE(exists(server.root() + "/incoming/a.pkt"));
    EXPECT_FALSE(exists(server.root() + "/incoming/b.pkt"));
    EXPECT_TRUE(exists(server.root() + "/incoming/c.txt"));
    EXPECT_FALSE(exists(server.root() + "/incoming/sub"));
}

TEST_F(FtpPeerTest, PyftpdlibPasswordLogInAndTransfers) {
    REQUIRE_PYFTPDLIB();
    Pyftpd server;
    ASSERT_TRUE(server.start(false));
    std::string body = pattern_bytes(70000);
    write_text(server.root() + "/f.bin", body);
    for (bool passive : {true, false}) {
        conn.options.passive = passive;
        ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "test", "secret"), 0);
        EXPECT_EQ(get("f.bin", dir / "f.bin"), 0);
        EXPECT_EQ(read_text(dir / "f.bin"), body);
        EXPECT_EQ(put(dir / "f.bin", passive ? "p.bin" : "a.bin"), 0);
        EXPECT_EQ(read_text(server.root() + (passive ? "/p.bin" : "/a.bin")), body);
        ftp_conn_release(&conn);
    }
    // pyftpdlib answers REIN with 230, not 220: the second log-in ends the session and connects anew.
    ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "test", "secret"), 0);
    // No release in between: the first session has to be open still for REIN to be tried.
    ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "test", "secret"), 0);
    EXPECT_NE(conn.control, nullptr);
    EXPECT_EQ(get("f.bin", dir / "again.bin"), 0);
    ftp_conn_release(&conn);
    // After the release the wrong password meets a fresh session. The refusal gives 1 and must
    // leave no control connection behind.
    EXPECT_EQ(ftp_connect_login(&conn, server.host().c_str(), "test", "wrong"), 1);
    EXPECT_EQ(conn.control, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("R 230 Ready for new user"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("log-in refused"), std::string::npos);
}

TEST_F(FtpPeerTest, HostilePyftpdlibChangesNothingOutsideTheTarget) {
    REQUIRE_PYFTPDLIB();
    Pyftpd server;
    ASSERT_TRUE(server.start(true));
    write_text(server.root() + "/good.txt", "good");
    write_text(server.root() + "/cut.bin", pattern_bytes(100000));
    write_text(server.root() + "/x", "outside");
    std::string target = dir / "target";
    mkdir(target.c_str(), 0755);
    // What the test directory holds besides our own log and work files.
    auto outside = [this, &target]() {
        std::set<std::string> names;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
            std::string path = e.path().string();
            std::string name = e.path().filename().string();
            // rfind from position 0 can match only at the start, so this is a prefix test: with
            // target /t/target it drops /t/target/good.txt and keeps /t/targets. The work names
            // are left out because nlst makes them between the two snapshots.
            if (name != "main.log" && name != "work" && name != "nlst" && path.rfind(target + "/", 0) != 0)
                names.insert(path);
        }
        return names;
    };
    std::set<std::string> before_parent = outside();
    conn.options.passive = true;
    ASSERT_EQ(ftp_connect_login(&conn, server.host().c_str(), "test", "secret"), 0);
    std::vector<std::string> names = nlst();
    ASSERT_EQ(names.size(), 7u);
    int fetched = 0, refused = 0, failed = 0;
    for (const std::string& name : names) {
        // get writes to whatever path it is handed, so the name is judged before it is joined to
        // the target.
        if (!ftp_safe_local_name(name.c_str())) {
            refused++;
            continue;
        }
        int rc = get(name, target + "/" + name);
        if (rc == 0)
            fetched++;
        else
            failed++;
    }
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(failed, 1); // the cut transfer is no success
    EXPECT_EQ(read_text(target + "/good.txt"), "good");
    // PASV named 192.0.2.7: the data went to the server all the same.
    EXPECT_NE(log_text().find("192,0,2,7"), std::string::npos);
    EXPECT_EQ(outside(), before_parent);
    // This path lies outside the test directory, where the snapshots cannot see it, so it needs
    // its own check.
    EXPECT_FALSE(exists("/tmp/corvane-abs"));
    // A refused restart: the whole file comes again and nothing of the old one stays.
    std::string path = target + "/good.txt";
    // The old text is longer than the remote file's four bytes and agrees with it only in the
    // first two. Writing the whole file at offset 2 would give "gogood", and keeping the old
    // length would leave some X behind.
    write_text(path, "goXXXXXXXXXXXXXXXX");
    BufferedFile* f = file_open(path.c_str(), "e+b");
    EXPECT_EQ(ftp_get_to_file_from(&conn, "good.txt", f, 2), 0);
    file_close(f);
    EXPECT_EQ(read_text(path), "good");
}

} // namespace
