// A crashwrite netmail gated by the packet scan's callback, queued as the gateway queues it, and sent
// by the files-by-e-mail sender through the entry's account into aiosmtpd: while the sink is down the
// scan runs again (with and without a flush between) and still one copy arrives; once it is taken, the
// message is marked and the next scan takes it out of its packet.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/queued_mail_test_util.h"
#include "mail/sender/sender.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"
#include "tests/interop/peer_util.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The interpreter that has aiosmtpd (Debian's python3-aiosmtpd), or empty.
std::string aiosmtpd_python() {
    for (const char* p : {"/usr/bin/python3", "python3"})
        if (std::system((std::string(p) + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0) return p;
    return "";
}

// The queue's entries for e-mail destinations that hold a gated mail.
std::vector<QueueEntry*> mail_entries() {
    std::vector<QueueEntry*> out;
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        QueuedMail mail;
        if (e->node && e->node->send_kind() == NODE_KIND_MAIL && queued_mail_of_entry(e, &mail)) out.push_back(e);
    }
    queue_unlock();
    return out;
}

// The send task's work for every such entry; the number of mails the server took.
int send_mail_entries() {
    int done = 0;
    for (QueueEntry* e : mail_entries()) {
        mailfile_send_entries(e, nullptr, 0, nullptr);
        if (e->flags & QE_DONE) done++;
    }
    return done;
}

struct GatewaySmtp : ::testing::Test {
    TempDir tmp;
    fs::path dir = tmp.path;
    std::string python;
    int port = 0;
    Peer* server = nullptr;

    void SetUp() override {
        REQUIRE_PEER("crashwrite");
        python = aiosmtpd_python();
        REQUIRE_AVAILABLE(!python.empty(), "python3-aiosmtpd");
        tmp.keep_after_failure = true;
        for (const char* d : {"home", "in", "sink"})
            fs::create_directories(dir / d);
        config_set_home((dir / "home").c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        DomainEntry fido{};
        fido.bytes[0] = 2;
        memcpy(fido.bytes + 2, "fidonet", 7);
        g_config.domains = {fido};
        address_set_tables(g_config.akas, {}, g_config.domains);
        // The entry's account: SMTP (type 0) to the sink, which takes the port only when started.
        port = peer_free_port();
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("gate.example");
        g_config.accounts[0].set_server(("127.0.0.1:" + std::to_string(port)).c_str());
        g_config.set_work_dir((dir / "home/").c_str());
        g_config.set_temp_dir((dir / "home/").c_str());
        g_config.set_queue_dir((dir / "home/").c_str());
        g_config.set_send_history_file((dir / "home/send.his").c_str());
        g_config.set_accounts_sent(1);

        GatewayConfig cfg;
        cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
        cfg.set_gateway_flags(0x20);
        cfg.set_line_width(30);
        cfg.set_replacement_char('_');
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(1);
        e->set_account_mask(1);
        FtnAddress node{0, 2, 5020, 7, 0};
        address_store(e->node_address(), &node);
        cfg.entries.push_back(std::move(e));
        unload_gateway_config();
        ASSERT_EQ(save_gateway_config(&cfg), 1);
        gateway_set_queue_ops(nullptr);
    }
    void TearDown() override {
        delete server;
        gateway_pending_clear();
        queue_flush();
        queue_merge_table_free();
        unload_gateway_config();
        g_config.accounts.clear();
        g_config.set_accounts_sent(0);
        address_set_tables({}, {}, {});
    }

    void start_sink() {
        server = new Peer({python, CORVANE_SOURCE_DIR "/tests/interop/gateway/smtp_sink.py", (dir / "sink").string(),
                           std::to_string(port)});
        ASSERT_TRUE(peer_wait_listening(port, 10000));
    }

    fs::path crashwrite() {
        std::ofstream(dir / "text.txt") << "Hello through the gateway.\n";
        std::string command =
            "cd '" + (dir / "in").string() +
            "' && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/7 TONAME john@example.com "
            "TOADDR 2:5020/999 SUBJECT 'Once only' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 TEXT '" +
            (dir / "text.txt").string() + "' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        for (const auto& e : fs::directory_iterator(dir / "in"))
            if (e.path().extension() == ".pkt") return e.path();
        return {};
    }

    static void scan(const fs::path& packet) {
        pkt_scan_messages(packet.c_str(), gateway_packet_message_callback, 1, nullptr);
    }

    std::vector<fs::path> received() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir / "sink"))
            if (e.path().extension() == ".eml") out.push_back(e.path());
        return out;
    }
};

TEST_F(GatewaySmtp, OneCopyArrivesAndTheMessageIsMarked) {
    fs::path packet = crashwrite();
    ASSERT_FALSE(packet.empty());

    // The sink is down: the mail waits in the queue, and a second scan makes no second copy.
    scan(packet);
    ASSERT_EQ(mail_entries().size(), 1u);
    EXPECT_EQ(send_mail_entries(), 0);
    scan(packet);
    EXPECT_EQ(mail_entries().size(), 1u);
    // A flush drops the waiting copy: the next scan gates the message afresh.
    queue_flush();
    EXPECT_EQ(mail_entries().size(), 0u);
    scan(packet);
    EXPECT_EQ(mail_entries().size(), 1u);
    ASSERT_TRUE(fs::exists(packet));

    start_sink();
    ASSERT_EQ(send_mail_entries(), 1);
    delete server;
    server = nullptr;

    std::vector<fs::path> mails = received();
    ASSERT_EQ(mails.size(), 1u);
    fs::path env = mails[0];
    env.replace_extension(".env");
    EXPECT_EQ(slurp(env), "from Ivan_Petrov@gate.example\nrcpt john@example.com\n");
    std::string text = slurp(mails[0]);
    EXPECT_NE(text.find("Subject: Once only\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nHello through the gateway.\r\n"), std::string::npos);

    // Marked sent: the next scan takes it out of its packet, which was all the packet held, and
    // queues nothing.
    scan(packet);
    EXPECT_FALSE(fs::exists(packet));
    EXPECT_EQ(send_mail_entries(), 0);
    EXPECT_EQ(received().size(), 1u);
}

// crashmail's settings: this system as 2:5020/999 taking netmail from 2:5020/7 into a *.msg folder.
void write_crashmail_prefs(const fs::path& file, const fs::path& base) {
    for (const char* d : {"inb", "outb", "tmp", "bad", "net"})
        fs::create_directories(base / d);
    std::ofstream out(file);
    out << "SYSOP \"Test Sysop\"\nLOGFILE \"" << (base / "log").string() << "\"\nLOGLEVEL 5\n"
        << "DUPEFILE \"" << (base / "dupes").string() << "\" 200\nDEFAULTZONE 2\n"
        << "INBOUND \"" << (base / "inb").string() << "\"\nOUTBOUND \"" << (base / "outb").string() << "\"\n"
        << "TEMPDIR \"" << (base / "tmp").string() << "\"\nCREATEPKTDIR \"" << (base / "tmp").string()
        << "\"\n"
        << "PACKETDIR \"" << (base / "outb").string() << "\"\nSTATSFILE \"" << (base / "stats").string()
        << "\"\n"
        << "AKA 2:5020/999.0\nNODE 2:5020/7.0 \"\" \"\"\n"
        << "NETMAIL \"NETMAIL\" 2:5020/999.0 MSG \"" << (base / "net").string() << "\"\n"
        << "AREA \"BAD\" 2:5020/999.0 MSG \"" << (base / "bad").string() << "\"\n";
}

TEST_F(GatewaySmtp, MarkAfterAnEarlierMessageWasTakenAndTheRestTossedIntact) {
    REQUIRE_PEER("crashmail");
    auto one_packet = [&](const char* to, const char* subject) {
        std::ofstream(dir / "text.txt") << "Text of " << subject << "\n";
        std::string command = "cd '" + (dir / "in").string() +
                              "' && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR " + "2:5020/7 TONAME '" +
                              to + "' TOADDR 2:5020/999 SUBJECT '" + subject +
                              "' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 TEXT '" +
                              (dir / "text.txt").string() + "' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string bytes;
        for (const auto& e : fs::directory_iterator(dir / "in"))
            if (e.path().extension() == ".pkt") {
                bytes = slurp(e.path());
                fs::remove(e.path());
            }
        return bytes;
    };
    // An earlier copy already marked sent, the message to gate, and one no entry takes.
    std::string earlier = one_packet("john@example.com", "Gated before");
    std::string gated = one_packet("john@example.com", "Gate me");
    std::string stays = one_packet("Sysop", "Stays here");
    ASSERT_FALSE(earlier.empty() || gated.empty() || stays.empty());
    auto body = [](const std::string& p) { return p.substr(58, p.size() - 60); };
    std::string first = body(earlier);
    first[10] = char(first[10] | ATTR_SENT);
    fs::path packet = dir / "in" / "mixed.pkt";
    std::ofstream(packet, std::ios::binary)
        << earlier.substr(0, 58) << first << body(gated) << body(stays) << std::string(2, '\0');

    scan(packet); // takes the earlier copy out, gates the second message
    ASSERT_EQ(mail_entries().size(), 1u);
    std::string rewritten = slurp(packet);
    EXPECT_EQ(rewritten, earlier.substr(0, 58) + body(gated) + body(stays) + std::string(2, '\0'));

    start_sink();
    ASSERT_EQ(send_mail_entries(), 1);
    ASSERT_EQ(received().size(), 1u);
    // The mark landed on the gated message at its new place; not one other byte changed.
    std::string marked = slurp(packet);
    ASSERT_EQ(marked.size(), rewritten.size());
    for (size_t i = 0; i < marked.size(); i++) {
        if (i == 58 + 10) {
            EXPECT_EQ(uint8_t(marked[i]), uint8_t(rewritten[i] | ATTR_SENT));
        } else {
            EXPECT_EQ(marked[i], rewritten[i]) << i;
        }
    }
    scan(packet); // the marked message leaves; the third stays
    EXPECT_EQ(slurp(packet), earlier.substr(0, 58) + body(stays) + std::string(2, '\0'));

    fs::path cm = dir / "crashmail";
    write_crashmail_prefs(dir / "cm.prefs", cm);
    fs::copy_file(packet, cm / "inb" / "0000abcd.pkt"); // crashmail tosses names of eight hex digits
    std::string toss = "crashmail SETTINGS '" + (dir / "cm.prefs").string() + "' TOSS >/dev/null";
    ASSERT_EQ(std::system(toss.c_str()), 0);
    int tossed = 0;
    for (const auto& e : fs::directory_iterator(cm / "net")) {
        if (e.path().extension() != ".msg") continue;
        std::string bytes = slurp(e.path());
        ASSERT_GE(bytes.size(), size_t(MessageHeader::SIZE));
        MessageHeader h;
        memcpy(h.bytes, bytes.data(), MessageHeader::SIZE);
        EXPECT_EQ(h.to(), "Sysop");
        EXPECT_EQ(h.subject(), "Stays here");
        EXPECT_NE(bytes.find("Text of Stays here\r"), std::string::npos);
        tossed++;
    }
    EXPECT_EQ(tossed, 1) << slurp(cm / "log");
}

// A process killed with SIGKILL after queueing (then nothing had left: one copy after the restart),
// and after the sink took the mail but before the mark (then the restart sends it again).
TEST_F(GatewaySmtp, KilledAndRestarted) {
    start_sink();
    for (int accepted_before_kill = 0; accepted_before_kill < 2; accepted_before_kill++) {
        SCOPED_TRACE(accepted_before_kill ? "killed after the acceptance" : "killed after queueing");
        for (const auto& e : fs::directory_iterator(dir / "sink"))
            fs::remove(e.path());
        std::ofstream(dir / "sink" / "ready").close();
        fs::path packet = crashwrite();
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            scan(packet);
            if (accepted_before_kill) {
                // The server takes the queued mail; the process dies before it can mark the message.
                QueuedMail mail;
                std::vector<QueueEntry*> entries = mail_entries();
                if (entries.empty() || !queued_mail_of_entry(entries[0], &mail)) _exit(1);
                std::string data;
                for (size_t at = 0, e; at < mail.text.size(); at = e + 1) {
                    e = mail.text.find('\n', at);
                    if (e == std::string::npos) e = mail.text.size();
                    data += mail.text.substr(at, e - at) + "\r\n";
                }
                size_t at = mail.sender.find('@');
                SmtpClientSession session;
                std::string host = "127.0.0.1:" + std::to_string(port);
                const char* none[] = {nullptr};
                if (smtpc_open(&session, host.c_str(), "gate.example", "", "") != SMTPC_OK ||
                    smtpc_envelope(&session, mail.sender.substr(0, at).c_str(), mail.sender.substr(at + 1).c_str(),
                                   mail.recipients[0].c_str(), none) != SMTPC_OK ||
                    smtpc_send_text(&session, data.data(), data.size()) != 0 || smtpc_end_data(&session) != SMTPC_OK)
                    _exit(1);
                smtpc_quit(&session);
            }
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The restart: recovery drops the dead run's queue and its temporary texts.
        queue_startup_recovery();
        for (const auto& e : fs::directory_iterator(dir / "home"))
            EXPECT_NE(e.path().extension(), ".tvt") << e.path();
        scan(packet);
        ASSERT_EQ(mail_entries().size(), 1u);
        ASSERT_EQ(send_mail_entries(), 1);
        EXPECT_EQ(received().size(), size_t(1 + accepted_before_kill));
        scan(packet);
        EXPECT_FALSE(fs::exists(packet));
        queue_flush();
    }
}

} // namespace
