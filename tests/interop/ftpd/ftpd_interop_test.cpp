// The FTP server's listener on 127.0.0.1 and a free port, driven by python3 ftplib and curl.
#include "core/config/config.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "mailer/ftp/ftpd_listener.h"
#include "mailer/ftp/ftpd_users.h"
#include "tests/interop/ftp/ftp_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

bool have(const char* program) {
    std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(probe.c_str()) == 0;
}

#define REQUIRE_PROGRAM(p)                                                                                   \
    do {                                                                                                     \
        if (!have(p)) {                                                                                      \
            const char* ci = getenv("CI");                                                                   \
            if (ci && std::string(ci) == "true") FAIL() << p << " is missing";                               \
            GTEST_SKIP() << p << " is not installed";                                                        \
        }                                                                                                    \
    } while (0)

class FtpdPeerTest : public RunStateTest {
  protected:
    std::atomic<uint32_t> stop{0};
    std::thread server;
    int port = 0;

    void SetUp() override {
        RunStateTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        config_set_home(dir.path.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        std::filesystem::create_directory(dir / "pub");
        write_text(dir / "outside.txt", "not served");
        setenv("CORVANE_TEST_FTPD", dir.path.c_str(), 1);
        port = peer_free_port();
        FtpServerFile file;
        file.head.set_revision(1);
        file.head.set_port(uint16_t(port));
        file.head.set_known_limit(20);
        file.head.set_email_limit(5);
        file.head.set_unknown_limit(5);
        file.head.set_failed_logins(3);
        file.head.set_idle_minutes(1);
        file.bind_line = "127.0.0.1";
        FtpDirSetText set;
        set.head.set_set_number(1);
        set.head.set_name("public");
        set.mounts.push_back(FtpMountText{"<CORVANE_TEST_FTPD>/pub/", "/pub/"});
        file.sets.push_back(set);
        FtpUserText bob;
        bob.record.set_name("bob");
        bob.record.set_home("/pub/");
        bob.record.set_user_class(FTP_CLASS_DIGEST);
        bob.record.set_dir_set(1);
        bob.record.set_user_number(1);
        Md5Context md5;
        md5_init(&md5);
        md5_update(&md5, "secret", 6);
        md5_final(bob.record.password(), &md5);
        FtpDirEntry e;
        e.set_path("/pub/");
        e.set_rights(FTP_RIGHT_READ | FTP_RIGHT_WRITE | FTP_RIGHT_ENTER | FTP_RIGHT_LIST | FTP_RIGHT_DELETE |
                     FTP_RIGHT_RMDIR);
        bob.entries.push_back(e);
        // One download per upload; one minute per session, the transfer finishing or cut.
        FtpUserText ratio = user("ratio", "pw", 2), timed = user("timed", "pw", 3), cut = user("cut", "pw", 4);
        ratio.record.set_file_ratio_up(1);
        ratio.record.set_file_ratio_down(1);
        timed.record.set_session_minutes(1);
        cut.record.set_session_minutes(1);
        cut.record.set_limit_ends_transfers(1);
        ASSERT_EQ(save_ftp_server_files(&file, {bob, ratio, timed, cut}), 1);
        server = std::thread([this] { EXPECT_EQ(ftpd_listener_run(&stop), 1); });
        ASSERT_TRUE(peer_wait_listening(port, 5000));
    }
    static FtpUserText user(const char* name, const char* password, uint16_t number) {
        FtpUserText u;
        u.record.set_name(name);
        u.record.set_home("/pub/");
        u.record.set_user_class(FTP_CLASS_DIGEST);
        u.record.set_dir_set(1);
        u.record.set_user_number(number);
        Md5Context md5;
        md5_init(&md5);
        md5_update(&md5, password, strlen(password));
        md5_final(u.record.password(), &md5);
        FtpDirEntry e;
        e.set_path("/pub/");
        e.set_rights(FTP_RIGHT_READ | FTP_RIGHT_WRITE | FTP_RIGHT_ENTER | FTP_RIGHT_LIST | FTP_RIGHT_DELETE);
        u.entries.push_back(e);
        return u;
    }
    void TearDown() override {
        stop = 1;
        if (server.joinable()) server.join();
        EXPECT_EQ(ftpd_session_count(), 0u);
        RunStateTest::TearDown();
    }
    int run(const std::string& command) {
        int rc = system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
};

TEST_F(FtpdPeerTest, PythonFtplibSession) {
    REQUIRE_PROGRAM("python3");
    EXPECT_EQ(run("python3 " CORVANE_SOURCE_DIR "/tests/interop/ftpd/ftplib_client.py " + std::to_string(port)), 0);
    EXPECT_FALSE(exists(dir / "pub/half.bin"));
    EXPECT_TRUE(exists(dir / "outside.txt"));
}

TEST_F(FtpdPeerTest, CurlUploadListDownload) {
    REQUIRE_PROGRAM("curl");
    std::string url = "ftp://bob:secret@127.0.0.1:" + std::to_string(port) + "/"; // relative to the home, /pub
    write_text(dir / "local.txt", "line one\nline two\n");
    EXPECT_EQ(run("curl -s -T " + dir / "local.txt" + " " + url + "up.txt"), 0);
    EXPECT_EQ(read_text(dir / "pub/up.txt"), "line one\nline two\n");
    EXPECT_EQ(run("curl -s -o " + dir / "back.txt" + " " + url + "up.txt"), 0);
    EXPECT_EQ(read_text(dir / "back.txt"), "line one\nline two\n");
    EXPECT_EQ(run("curl -s --ftp-port 127.0.0.1 -o " + dir / "active.txt" + " " + url + "up.txt"), 0);
    EXPECT_EQ(read_text(dir / "active.txt"), "line one\nline two\n");
    EXPECT_EQ(run("curl -s -l -o " + dir / "names.txt" + " " + url), 0);
    EXPECT_NE(read_text(dir / "names.txt").find("up.txt"), std::string::npos);
    EXPECT_NE(run("curl -s -o /dev/null ftp://bob:wrong@127.0.0.1:" + std::to_string(port) + "/pub/up.txt"), 0);
}

// A download larger than the socket buffers hold, so it waits for the client.
void write_big(const std::string& path) {
    std::string data(32 << 20, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char((i * 7 + i / 4096) & 255);
    write_text(path, data);
}

// The server's wall clock runs a minute per second (its deadlines keep the real pace).
int64_t started_ns = 0;
int64_t fast_wall() {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return started_ns + (now - started_ns) * 60;
}
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(FtpdPeerTest, PythonFtplibTransfersTheControlConnectionInterrupts) {
    REQUIRE_PROGRAM("python3");
    write_big(dir / "pub/big.bin");
    std::string script = "python3 " CORVANE_SOURCE_DIR "/tests/interop/ftpd/ftplib_transfers.py " + std::to_string(port);
    auto run_case = [&](const char* c) { return run(script + " " + c + " " + dir / "pub/big.bin"); };
    for (const char* c : {"abort", "quit", "ratio"})
        EXPECT_EQ(run_case(c), 0) << c;
    started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    static const ClockSource fast = {fast_wall, steady_ns};
    clock_set_source(&fast);
    for (const char* c : {"limit", "limit-transfer", "limit-cut"})
        EXPECT_EQ(run_case(c), 0) << c;
}

} // namespace
