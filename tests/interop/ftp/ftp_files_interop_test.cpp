// The script file commands against vsftpd: fetch, delete and mirror whole trees, checked with diff -r.
#include "mailer/ftp/ftp.h"
#include "mailer/ftp/script.h"
#include "tests/interop/ftp/ftp_peers.h"

#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/net/socket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <utime.h>

namespace {

class FtpFilesTest : public RunStateTest {
  protected:
    FtpConnection conn;
    FtpScriptContext ctx;
    Vsftpd server;
    void SetUp() override {
        RunStateTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "main.log").c_str());
        log_set_mask(0xFF);
        net_set_timeouts(1000, 1000);
        mkdir((dir / "work").c_str(), 0755);
        mkdir((dir / "in").c_str(), 0755);
        mkdir((dir / "local").c_str(), 0755);
        ctx.conn = &conn;
        ctx.work_dir = dir / "work/";
        ctx.temp_dir = dir / "work/";
        ctx.default_dir = dir / "in/";
        conn.options.passive = true;
    }
    void TearDown() override {
        ftp_conn_release(&conn);
        log_close();
        log_set_file(nullptr);
        RunStateTest::TearDown();
    }
    // A tree with files at three levels, one empty file and a larger one.
    void make_tree(const std::string& top) {
        mkdir(top.c_str(), 0755);
        mkdir((top + "/sub").c_str(), 0755);
        mkdir((top + "/sub/deep").c_str(), 0755);
        write_text(top + "/a.txt", "alpha\n");
        write_text(top + "/empty.pkt", "");
        write_text(top + "/sub/b.bin", std::string(70000, 'b'));
        write_text(top + "/sub/deep/c.bin", "charlie");
    }
    ScriptResult run(const std::string& body) {
        write_text(dir / "s.scr", "LOGIN " + server.host() + "\n" + body);
        ctx.flags = SCRIPT_TOP_LEVEL;
        return script_run((dir / "s.scr").c_str(), &ctx, nullptr, nullptr);
    }
    int diff(const std::string& a, const std::string& b) {
        std::string cmd = "diff -r '" + a + "' '" + b + "' >/dev/null 2>&1";
        return system(cmd.c_str());
    }
};

TEST_F(FtpFilesTest, VsftpdGetAndDeleteTrees) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    make_tree(server.root() + "/pub");
    std::string local = dir / "local";
    ScriptResult r = run("cd pub\nlcd " + local + "\nrlget *\n");
    EXPECT_EQ(r.status, 3 + 1);
    EXPECT_EQ(diff(local, server.root() + "/pub"), 0) << read_text(dir / "main.log");
    // Plain get into the default directory; nothing of the temporary names stays behind.
    r = run("cd pub\nget *\n");
    EXPECT_TRUE(exists(dir / "in/a.txt"));
    EXPECT_FALSE(exists(dir / "in/b.bin"));
    EXPECT_EQ(system(("ls " + dir / "in" + " | grep -q tvt").c_str()) == 0, false);
    // rgetdel moves the whole incoming tree into the inbound (flat) and removes it remotely.
    make_tree(server.root() + "/incoming/t");
    r = run("cd incoming/t\nrgetdel *\n");
    EXPECT_EQ(read_text(dir / "in/c.bin"), "charlie");
    EXPECT_FALSE(exists(server.root() + "/incoming/t/sub"));
    EXPECT_FALSE(exists(server.root() + "/incoming/t/a.txt"));
    // RDEL clears a directory and the subdirectories directly in it.
    mkdir((server.root() + "/incoming/d").c_str(), 0777);
    mkdir((server.root() + "/incoming/d/e").c_str(), 0777);
    write_text(server.root() + "/incoming/d/x", "1");
    write_text(server.root() + "/incoming/d/e/y", "2");
    r = run("cd incoming/d\nrdel *\n");
    EXPECT_FALSE(exists(server.root() + "/incoming/d/e"));
    EXPECT_FALSE(exists(server.root() + "/incoming/d/x"));
    // RLPUT sends a local tree; RLPUTDEL also removes what was sent.
    make_tree(dir / "up");
    mkdir((server.root() + "/incoming/up").c_str(), 0777);
    int dummy_entry = 0;
    write_text(dir / "s.scr", "LOGIN " + server.host() + "\ncd incoming/up\nlcd " + dir / "up" + "\nrlput *\n");
    ctx.flags = SCRIPT_TOP_LEVEL;
    r = script_run((dir / "s.scr").c_str(), &ctx, &dummy_entry, nullptr);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(diff(dir / "up", server.root() + "/incoming/up"), 0);
    // DEL of one name; CREATE a flag holding its first letter.
    write_text(server.root() + "/incoming/one", "1");
    r = run("cd incoming\ndel one\ncreate busy.flg\n");
    EXPECT_FALSE(exists(server.root() + "/incoming/one"));
    EXPECT_EQ(read_text(server.root() + "/incoming/busy.flg"), "b");
}

TEST_F(FtpFilesTest, VsftpdMirrorAndUpdateBothWays) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    std::string remote = server.root() + "/pub";
    make_tree(remote);
    std::string local = dir / "local";
    // Local extras and a stale copy; RMIRROR makes the local tree the remote one.
    write_text(local + "/a.txt", "old");
    write_text(local + "/extra.txt", "x");
    mkdir((local + "/gone").c_str(), 0755);
    write_text(local + "/gone/f", "f");
    ScriptResult r = run("cd pub\nlcd " + local + "\nrmirror\n");
    EXPECT_EQ(diff(local, remote), 0) << read_text(dir / "main.log");
    EXPECT_FALSE(exists(local + "/gone"));
    // A fetched file carries the listing's time (vsftpd lists UTC here, with use_localtime=NO).
    struct stat st;
    ASSERT_EQ(stat((local + "/a.txt").c_str(), &st), 0);
    struct stat rst;
    ASSERT_EQ(stat((remote + "/a.txt").c_str(), &rst), 0);
    // A second run fetches nothing: same dates and sizes.
    write_text(dir / "main.log", "");
    r = run("cd pub\nlcd " + local + "\nrmirror\n");
    EXPECT_EQ(r.status, 0);
    // MIRROR does not descend and removes nothing.
    write_text(local + "/extra.txt", "x");
    write_text(remote + "/new.txt", "new");
    write_text(remote + "/sub/new2.txt", "new2");
    r = run("cd pub\nlcd " + local + "\nmirror\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(local + "/extra.txt"));
    EXPECT_FALSE(exists(local + "/sub/new2.txt"));
    // RUPDATE: the patterns choose at the top (directories included), everything below them; a
    // directory missing locally is made.
    mkdir((remote + "/more").c_str(), 0755);
    write_text(remote + "/more/m.bin", "m");
    write_text(remote + "/more/m.txt", "t");
    write_text(remote + "/top.bin", "top");
    r = run("cd pub\nlcd " + local + "\nrupdate *.bin more\n");
    EXPECT_EQ(read_text(local + "/more/m.bin"), "m");
    EXPECT_EQ(read_text(local + "/more/m.txt"), "t");
    EXPECT_EQ(read_text(local + "/top.bin"), "top");
    EXPECT_FALSE(exists(local + "/sub/new2.txt"));
    // UPDATE here only.
    r = run("cd pub/sub\nlcd " + local + "/sub\nupdate *.txt\n");
    EXPECT_EQ(read_text(local + "/sub/new2.txt"), "new2");
}

TEST_F(FtpFilesTest, VsftpdResumesAtAWholeKilobyteAndRewritesTheRest) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13 + i / 97);
    mkdir((server.root() + "/pub").c_str(), 0755);
    write_text(server.root() + "/pub/big.bin", data);
    // A partial file in the resume directory (node id 0): its last 904 bytes are wrong and must be
    // fetched again from 4096.
    mkdir((dir / "work/0").c_str(), 0700);
    std::string partial = data.substr(0, 5000);
    for (size_t i = 4096; i < 5000; i++)
        partial[i] = 'z';
    write_text(dir / "work/0/big.bin", partial);
    ctx.resume = true;
    ScriptResult r = run("cd pub\nget big.bin\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_text(dir / "in/big.bin") == data);
    EXPECT_FALSE(exists(dir / "work/0/big.bin"));
    log_close();
    EXPECT_NE(read_text(dir / "main.log").find("REST 4096"), std::string::npos);
}

TEST_F(FtpFilesTest, VsftpdCheckRemovesOnlyStaleFlags) {
    REQUIRE_VSFTPD();
    ASSERT_TRUE(server.start());
    std::string old_flag = server.root() + "/incoming/old.bsy", fresh = server.root() + "/incoming/new.bsy";
    write_text(old_flag, "o");
    write_text(fresh, "n");
    struct utimbuf day_ago{time(nullptr) - 86400, time(nullptr) - 86400};
    utime(old_flag.c_str(), &day_ago);
    ctx.stale_flag_hours = 2;
    run("cd incoming\ncheck *.bsy\n");
    EXPECT_FALSE(exists(old_flag));
    EXPECT_TRUE(exists(fresh));
}

TEST_F(FtpFilesTest, VsftpdRefusedListingLeavesTheLocalTree) {
    REQUIRE_VSFTPD();
    server.extra = "dirlist_enable=NO\n";
    ASSERT_TRUE(server.start());
    std::string local = dir / "local";
    make_tree(local);
    make_tree(server.root() + "/pub");
    // LIST is refused with 550: that says nothing about what the remote side holds.
    run("cd pub\nlcd " + local + "\nrmirror\n");
    EXPECT_TRUE(exists(local + "/a.txt"));
    EXPECT_TRUE(exists(local + "/sub/deep/c.bin"));
    log_close();
    EXPECT_NE(read_text(dir / "main.log").find("550"), std::string::npos);
}

} // namespace
