// The outgoing mail spool sent through the SMTP client to aiosmtpd (tests/interop/gateway/smtp_sink.py)
// on a free port: each mail recorded as it stood in its ".txt", to every recipient of its envelope.
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/console/console.h"
#include "core/console/progress.h"
#include "mail/transport/spool.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

// One path serves both the module check and the server processes, so the interpreter that was
// checked is the one that runs.
const char* const python = "/usr/bin/python3";

// SetUp starts the sink as a process of its own and points the single account at its port. A test
// then writes ".wrk" and ".txt" files into spool, calls mail_spool_send, and judges the result by
// what the sink left in stored, what remains in spool, and the log.
class SpoolSend : public RunStateTest {
  protected:
    Peer* sink = nullptr;
    int port = 0;
    std::string spool, stored;
    void SetUp() override {
        RunStateTest::SetUp();
        // The interpreter exits with a status other than 0 when the import fails, so 0 means that
        // the module is there.
        REQUIRE_AVAILABLE(std::system((std::string(python) + " -c 'import aiosmtpd' 2>/dev/null").c_str()) == 0,
                          "python3-aiosmtpd");
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "tav.log").c_str());
        log_set_mask(0xFF);
        // spool ends in a slash because file names are appended to it directly; stored has none,
        // and its users add their own.
        spool = dir / "out/";
        stored = dir / "sink";
        mkdir(spool.c_str(), 0700);
        mkdir(stored.c_str(), 0700);
        port = peer_free_port();
        sink = new Peer({python, std::string(CORVANE_SOURCE_DIR) + "/tests/interop/gateway/smtp_sink.py", stored,
                         std::to_string(port), "8192"});
        // The sink starts on its own time, so no mail may go before its ready file shows. A
        // failure here is fatal: gtest then leaves out the test body but still runs TearDown.
        ASSERT_TRUE(mail_wait_for_text(stored + "/ready", "", 10000));
        // The configuration is shared by the whole process, so values from an earlier test are
        // cleared first. The accounts are a separate list and are replaced below.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.set_send_mail_dir(spool.c_str());
        // The value is a mask of accounts: 1 has only bit 0 set, which selects accounts[0].
        g_config.set_mail_out_accounts(1);
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_from_user("tav");
        g_config.accounts[0].set_domain("example.org");
        g_config.accounts[0].set_server(("127.0.0.1:" + std::to_string(port)).c_str());
    }
    void TearDown() override {
        // The pointer is still null when SetUp stopped before starting the sink, and deleting null
        // does nothing.
        delete sink;
        log_set_file(nullptr);
        g_config.accounts.clear();
        RunStateTest::TearDown();
    }
    // The log is closed before it is read, so that no line is left in a buffer. A test may send
    // again and call this a second time, so it relies on logging going on after the close.
    std::string log_text() {
        log_close();
        return read_text(dir / "tav.log");
    }
    // Only ".eml" files count as mails, since the ready file and the ".env" envelopes lie in the
    // same directory.
    int stored_count() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(stored))
            n += e.path().extension() == ".eml";
        return n;
    }
};

// Five jobs lie in the spool and two may go: 1 and 5. Job 2 lacks its text, 3 has a refused
// recipient and 4 an address that is too long; each must stay without stopping the jobs after it.
TEST_F(SpoolSend, PairsGoToEveryRecipientWhole) {
    // Dot lines that would end the data early, a header line of 2,000 bytes, LF and CR LF lines.
    std::string long_header = "References: " + std::string(1988, 'r');
    // SMTP ends the data at a line with a single dot, so the client has to double leading dots and
    // the server takes the extra one off. If a dot went out bare, QUIT and the RCPT line after it
    // would be read as commands; the comparison of text and envelope below would show it.
    std::string text = "From: local@pc.example\r\nTo: r1@example.net\r\n" + long_header +
                       "\r\nSubject: dots\r\n\r\n.\r\n..\r\n.x\r\nQUIT\r\n.\r\nRCPT TO:<evil@example.net>\r\nlast\r\n";
    // The first line is the host, the second the sender, and each line after that one recipient.
    write_text(spool + "1.wrk", "pc.example\nlocal@pc.example\nr1@example.net\nr2@example.net\nr3@example.net\n");
    write_text(spool + "1.txt", text);
    write_text(spool + "2.wrk", "pc.example\nlocal@pc.example\norphan@example.net\n"); // its text is not there
    write_text(spool + "3.wrk", "pc.example\nlocal@pc.example\nrefuse@example.net\n");
    write_text(spool + "3.txt", "Subject: refused\r\n\r\nx\r\n");
    // 300 bytes and the 12 of "@example.net" make 312, above the limit of 255 that the log line
    // names.
    std::string too_long = std::string(300, 'a') + "@example.net";
    write_text(spool + "4.wrk", "pc.example\nlocal@pc.example\n" + too_long + "\n");
    write_text(spool + "4.txt", "Subject: too long\r\n\r\nx\r\n");
    // A text written with LF lines, as the other program may: sent as CR LF lines.
    write_text(spool + "5.WRK", "pc.example\nlocal@pc.example\nr5@example.net\n");
    // The last line has no line end and must still arrive with CR LF, and "..dot" must keep both
    // of its dots. The names in capitals check that the spool is matched without regard to case.
    write_text(spool + "5.TXT", "Subject: lf lines\n\n..dot\nend");

    int sent_hook = 0;
    // The hook is a lambda without captures, which can reach a static variable but not the local
    // sent_hook.
    static int* counter;
    counter = &sent_hook;
    SpoolHooks h{};
    h.mail_sent = [] { ++*counter; };
    spool_set_hooks(&h);
    EXPECT_EQ(2, mail_spool_send(nullptr, 0));
    // h is a local passed by address, so the hooks are taken back before it goes out of scope, and
    // before the ASSERT below can leave the test early.
    spool_set_hooks(nullptr);
    EXPECT_EQ(2, sent_hook);

    ASSERT_EQ(2, stored_count());
    std::string first = read_text(stored + "/m001.eml"), second = read_text(stored + "/m002.eml");
    // The source text already has CR LF line ends, so it can be compared without any conversion.
    EXPECT_EQ(text, first) << "recorded byte for byte";
    EXPECT_EQ("from tav@example.org\nrcpt r1@example.net\nrcpt r2@example.net\nrcpt r3@example.net\n",
              read_text(stored + "/m001.env"));
    EXPECT_EQ("Subject: lf lines\r\n\r\n..dot\r\nend\r\n", second);
    EXPECT_EQ("from tav@example.org\nrcpt r5@example.net\n", read_text(stored + "/m002.env"));

    EXPECT_FALSE(exists(spool + "1.wrk") || exists(spool + "1.txt")) << "a sent pair is deleted";
    EXPECT_FALSE(exists(spool + "5.WRK") || exists(spool + "5.TXT"));
    EXPECT_EQ("pc.example\nlocal@pc.example\norphan@example.net\n", read_text(spool + "2.wrk")) << "the orphan stays";
    EXPECT_TRUE(exists(spool + "3.wrk") && exists(spool + "3.txt")) << "a refused recipient leaves its pair";
    EXPECT_TRUE(exists(spool + "4.wrk") && exists(spool + "4.txt")) << "a recipient too long is not cut";
    std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("longer than 255")) << log;
}

// The sink is running and the pair is complete, so only the account check can keep the mail back.
// Messages 508 and 507 tell an account of another type from an empty mask.
TEST_F(SpoolSend, AnotherAccountTypeStopsBeforeAnyFile) {
    write_text(spool + "1.wrk", "pc.example\nlocal@pc.example\nr1@example.net\n");
    write_text(spool + "1.txt", "Subject: x\r\n\r\nx\r\n");
    g_config.accounts[0].set_transport_type(1);
    EXPECT_EQ(0, mail_spool_send(nullptr, 0));
    EXPECT_TRUE(exists(spool + "1.wrk") && exists(spool + "1.txt"));
    EXPECT_EQ(0, stored_count());
    EXPECT_NE(std::string::npos, log_text().find(main_message(508)));
    // No account in the mask at all.
    g_config.set_mail_out_accounts(0);
    EXPECT_EQ(0, mail_spool_send(nullptr, 0));
    EXPECT_NE(std::string::npos, log_text().find(main_message(507)));
}

// With the screen on the task opens its window in the line slot, where it stays for the next task of
// the line: the labels, and the recipient and sender of the pair it sent last.
class SpoolSendOnScreen : public SpoolSend {
  protected:
    void SetUp() override {
        window_settings() = WindowSettings{};
        console_set_hooks(nullptr);
        // The memory backend needs no terminal and lets a test read the window's cells. It has to
        // be chosen before console_init.
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        SpoolSend::SetUp();
    }
    void TearDown() override {
        // The order is the reverse of SetUp: the sending side first, then the windows, then the
        // console that they are drawn on.
        SpoolSend::TearDown();
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
    }
    // Each character position takes two entries in cells, and the first holds the character. With
    // a width of 80, row 3 and column 5 give 2 * (3 * 80 + 5) = 490.
    static std::string row(const ConsoleWindow* w, int r) {
        std::string s;
        for (int c = 0; c < w->width; c++)
            s += char(w->cells[2 * (r * w->width + c)]);
        return s;
    }
};

TEST_F(SpoolSendOnScreen, WindowStaysInTheLineSlot) {
    write_text(spool + "1.wrk", "pc.example\nlocal@pc.example\nr1@example.net\n");
    write_text(spool + "1.txt", "Subject: x\r\n\r\nx\r\n");
    // The slot starts empty; the first send leaves its window there, and the second is given the
    // same slot.
    void* slot = nullptr;
    EXPECT_EQ(1, mail_spool_send(&slot, 1));
    ASSERT_NE(nullptr, slot);
    const ConsoleWindow* w = static_cast<const ConsoleWindow*>(slot);
    EXPECT_NE(std::string::npos, row(w, 1).find(main_message(509)));
    EXPECT_NE(std::string::npos, row(w, 3).find(std::string(main_message(510)) + " r1@example.net"));
    // The window shows the sender from the ".wrk" file, not the account's address that goes into
    // the envelope.
    EXPECT_NE(std::string::npos, row(w, 4).find(std::string(main_message(511)) + " local@pc.example"));
    // The next task of the line finds the window there and draws into it.
    write_text(spool + "2.wrk", "pc.example\nother@pc.example\nr2@example.net\n");
    write_text(spool + "2.txt", "Subject: y\r\n\r\ny\r\n");
    void* kept = slot;
    EXPECT_EQ(1, mail_spool_send(&slot, 1));
    // An equal pointer shows that the window was reused, which also keeps w good for the row read
    // next.
    EXPECT_EQ(kept, slot);
    EXPECT_NE(std::string::npos, row(w, 3).find("r2@example.net"));
}


// Alt+T while the text goes: message 146, the connection dropped at once (a command inside the data
// would be read as text), the pair left. The server takes the text slowly; the key is given once the
// text has begun to arrive.
TEST(SpoolSendAbort, InsideTheDataClosesTheConnection) {
    REQUIRE_AVAILABLE(access(python, X_OK) == 0, python);
    // This test has no fixture, so it prepares console, log and configuration itself and undoes
    // them at its end.
    TempDir dir;
    window_settings() = WindowSettings{};
    console_set_hooks(nullptr);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    log_set_file((dir / "tav.log").c_str());
    log_set_mask(0xFF);
    std::string spool = dir / "out/", server = dir / "server";
    mkdir(spool.c_str(), 0700);
    mkdir(server.c_str(), 0700);
    int port = peer_free_port();
    Peer stub({python, std::string(CORVANE_SOURCE_DIR) + "/tests/interop/transport/slow_smtp.py", server,
               std::to_string(port)});
    ASSERT_TRUE(mail_wait_for_text(server + "/ready", "", 10000));
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    g_config.set_send_mail_dir(spool.c_str());
    g_config.set_mail_out_accounts(1);
    g_config.accounts.assign(1, MailAccount{});
    g_config.accounts[0].set_from_user("tav");
    g_config.accounts[0].set_domain("example.org");
    g_config.accounts[0].set_server(("127.0.0.1:" + std::to_string(port)).c_str());
    write_text(spool + "1.wrk", "pc.example\nlocal@pc.example\nr1@example.net\n");
    std::string text = "Subject: long\r\n\r\n";
    // Lines of 49 bytes are added up to 8,000,000, about 163,000 lines, so that the transfer is
    // still going when the key arrives.
    while (text.size() < 8000000)
        text += "a line of the long text that the operator stops\r\n";
    write_text(spool + "1.txt", text);
    progress_enable(1);
    // mail_spool_send holds this thread until it ends, so the key must come from another one. If
    // the data file never shows, no key is pushed and the thread still ends, so join returns.
    std::thread operator_key([&] {
        if (mail_wait_for_text(server + "/data", "", 30000)) console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
    });
    void* slot = nullptr;
    EXPECT_EQ(0, mail_spool_send(&slot, 1));
    operator_key.join();
    // The server notices the close in its own time, so the test waits for its mark instead of
    // looking once.
    EXPECT_TRUE(mail_wait_for_text(server + "/closed", "", 10000)) << "the connection was closed";
    EXPECT_TRUE(exists(spool + "1.wrk") && exists(spool + "1.txt")) << "the pair stays";
    std::string commands = read_text(server + "/commands");
    // "DATA\n" has 5 bytes, so its last occurrence starts at size - 5 only if nothing follows it:
    // at 95 in a record of 100 bytes.
    EXPECT_EQ(commands.size() - 5, commands.rfind("DATA\n")) << "nothing after DATA: " << commands;
    log_close();
    EXPECT_NE(std::string::npos, read_text(dir / "tav.log").find(main_message(146)));
    // The checks after the send are EXPECTs, so a failed one still reaches this clean-up of
    // process-wide state.
    progress_enable(0);
    log_set_file(nullptr);
    g_config.accounts.clear();
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
