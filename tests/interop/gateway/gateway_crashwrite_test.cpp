// FTN mail written by crashwrite, gated by our packet scan and conversion, and read back by
// independent programs: Python's email package (default policy, no defects allowed), iconv for the
// CP866 text and munpack for the attached file.
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "mail/gateway/gate.h"
#include "mailer/packet/packet.h"
#include "tests/interop/peer_util.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JSON text of a string as Python's json.dumps(ensure_ascii=False) writes it.
std::string js(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += char(c);
    }
    return out + "\"";
}

HeaderListEntry header_item(const char* text, unsigned action) {
    HeaderListEntry e;
    e.text = text;
    e.set_action(action);
    return e;
}

struct Case {
    const char* name;
    std::vector<std::string> args;             // crashwrite's, after DIR
    std::string text;                          // the TEXT file
    std::map<std::string, std::string> expect; // findings of check_mail.py, as JSON texts
    std::vector<std::string> recipients;
    bool cp866 = false; // the text must read as iconv -f cp866 gives it
};

struct GatewayCrashwrite : ::testing::Test {
    TempDir tmp;
    fs::path dir = tmp.path;
    GatewayConfig cfg;

    void SetUp() override {
        REQUIRE_PEER("crashwrite");
        REQUIRE_PEER("python3");
        REQUIRE_PEER("iconv");
        REQUIRE_PEER("munpack");
        tmp.keep_after_failure = true;
        for (const char* d : {"home", "in", "mail"})
            fs::create_directories(dir / d);
        fs::copy_file(CORVANE_BINARY_DIR "/bin/codepage.dat", dir / "home" / "codepage.dat");
        config_set_home((dir / "home").c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        DomainEntry fido{};
        fido.bytes[0] = 2;
        memcpy(fido.bytes + 2, "fidonet", 7);
        g_config.domains = {fido};
        address_set_tables(g_config.akas, {}, g_config.domains);
        g_config.accounts.assign(1, MailAccount{});
        g_config.accounts[0].set_domain("gate.example");
        g_config.set_work_dir((dir / "home/").c_str());
        g_config.set_accounts_sent(1);

        cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
        cfg.set_gateway_flags(0x20 | 0x80 | 0x10 | 1); // on, translation, attaches as parts, QP for 8-bit
        cfg.set_internet_out_charset(7);               // KOI8-R
        cfg.set_ftn_out_charset(0);                    // CP437 without a CHRS kludge
        cfg.set_line_width(30);
        cfg.set_replacement_char('_');
        cfg.set_gateway_user("Gate");
        cfg.headers2 = {header_item("To:", 2), header_item("CC:", 1), header_item("BCC:", 1),
                        header_item("", 0)};
        add_entry(1, "", 0x02, "");
        add_entry(3, "", 0, "TEST.AREA");
        add_entry(3, "SECRET", 0, "LOCKED");
    }
    void TearDown() override {
        g_config.accounts.clear();
        g_config.set_accounts_sent(0);
        address_set_tables({}, {}, {});
    }
    void add_entry(unsigned type, const char* password, unsigned flags, const char* area) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(type);
        e->set_entry_flags(flags);
        e->set_account_mask(1);
        e->set_packet_password(password);
        FtnAddress node{0, 2, 5020, 7, 0};
        address_store(e->node_address(), &node);
        e->lines[4] = area;
        cfg.entries.push_back(std::move(e));
    }

    // crashwrite's packet in the inbound; returns its path.
    fs::path crashwrite(const std::vector<std::string>& args, const std::string& text) {
        for (const auto& e : fs::directory_iterator(dir / "in"))
            if (e.path().extension() == ".pkt") fs::remove(e.path());
        std::ofstream(dir / "text.txt", std::ios::binary) << text;
        std::string command = "cd '" + (dir / "in").string() +
                              "' && crashwrite DIR . FROMADDR 2:5020/7 TOADDR 2:5020/999 "
                              "PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 TEXT '" +
                              (dir / "text.txt").string() + "'";
        for (const std::string& a : args)
            command += " '" + a + "'";
        command += " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        for (const auto& e : fs::directory_iterator(dir / "in"))
            if (e.path().extension() == ".pkt") return e.path();
        ADD_FAILURE() << "crashwrite wrote no packet";
        return {};
    }

    struct Gated {
        GatewayConfig* cfg;
        std::vector<int> decisions;
        std::vector<GatewayMail> mails;
    };

    Gated gate(const fs::path& packet) {
        Gated g{&cfg, {}, {}};
        pkt_scan_messages(
            packet.c_str(),
            [](FtnMessage* m, const FtnAddress* origin, void* cookie) {
                Gated* g = static_cast<Gated*>(cookie);
                int d = match_gateway_entry_in(*g->cfg, m, origin, 0);
                g->decisions.push_back(d);
                if (d > 0) {
                    GatewayMail mail;
                    if (gateway_build_mail(m, *g->cfg, size_t(d - 1), time(nullptr), &mail) == 1 &&
                        gateway_finish_multipart(&mail))
                        g->mails.push_back(std::move(mail));
                }
                return 0;
            },
            1, &g);
        return g;
    }

    std::map<std::string, std::string> check(const std::string& text, const std::string& name) {
        fs::path mail = dir / "mail" / name;
        std::ofstream(mail, std::ios::binary) << text;
        std::string command =
            "python3 '" CORVANE_SOURCE_DIR "/tests/interop/gateway/check_mail.py' '" + mail.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::map<std::string, std::string> out;
        std::istringstream in(slurp(mail.string() + ".out"));
        std::string line;
        while (std::getline(in, line)) {
            size_t tab = line.find('\t');
            if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return out;
    }
};

TEST_F(GatewayCrashwrite, MailsReadBackByPython) {
    std::string cp866 = "\xaf\xe0\xa8\xa2\xa5\xe2, \xac\xa8\xe0!"; // "привет, мир!"
    std::vector<Case> cases = {
        {.name = "netmail to an address",
         .args = {"FROMNAME", "Ivan Petrov", "TONAME", "john@example.com", "SUBJECT", "Plain hello"},
         .text = "First line\nSecond line\n",
         .expect = {{"defects", js("")},
                    {"From", js("Ivan Petrov <Ivan_Petrov@gate.example>")},
                    {"To", js("john@example.com")},
                    {"Subject", js("Plain hello")},
                    {"text", js("First line\nSecond line\n")},
                    {"type", js("text/plain")}},
         .recipients = {"john@example.com"}},
        {.name = "gateway user with To, CC and BCC",
         .args = {"FROMNAME", "Ivan Petrov", "TONAME", "Gate", "SUBJECT", "Via lines"},
         .text = "To: John Smith <john@example.com>\nCC: a@b.example\nBCC: hidden@c.example\n\nHi\n",
         .expect = {{"defects", js("")},
                    {"To", js("John Smith <john@example.com>")},
                    {"Cc", js("a@b.example")},
                    {"text", js("Hi\n")}},
         .recipients = {"john@example.com", "a@b.example", "hidden@c.example"}},
        {.name = "echomail with tear and origin",
         .args = {"FROMNAME", "Ivan Petrov", "TONAME", "Gate", "SUBJECT", "Echo", "AREA", "TEST.AREA",
                  "ORIGIN", "Somewhere"},
         .text = "To: list@x.example\n\nEcho body\n",
         .expect = {{"defects", js("")}, {"To", js("list@x.example")}, {"text", js("Echo body\n")}},
         .recipients = {"list@x.example"}},
        {.name = "CHRS CP866, TZUTC and REPLY",
         .args = {"FROMNAME", "Ivan Petrov", "TONAME", "john@example.com", "SUBJECT", "Cyrillic"},
         .text = "\001CHRS: CP866 2\n\001TZUTC: 0300\n\001REPLY: 2:5020/1 abcd1234\n" + cp866 + "\n",
         .expect = {{"defects", js("")}, {"In-Reply-To", js("<abcd1234@f1.n5020.z2.fidonet>")}},
         .recipients = {"john@example.com"},
         .cp866 = true},
        {.name = "packet password",
         .args = {"FROMNAME", "Ivan Petrov", "TONAME", "Gate", "SUBJECT", "Locked", "AREA", "LOCKED",
                  "PASSWORD", "SECRET"},
         .text = "To: locked@x.example\n\nBehind a password\n",
         .expect = {{"defects", js("")}, {"text", js("Behind a password\n")}},
         .recipients = {"locked@x.example"}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Gated g = gate(crashwrite(c.args, c.text));
        ASSERT_EQ(g.mails.size(), 1u);
        const GatewayMail& mail = g.mails[0];
        EXPECT_EQ(mail.recipients, c.recipients);
        std::map<std::string, std::string> found = check(mail.text, "mail" + std::to_string(i));
        for (const auto& [key, value] : c.expect)
            EXPECT_EQ(found[key], value) << key;
        EXPECT_EQ(found["names"].find("Bcc"), std::string::npos);
        // crashwrite gave a MSGID: its serial names the Message-ID.
        EXPECT_NE(found["Message-ID"].find("@f7.n5020.z2.fidonet>"), std::string::npos)
            << found["Message-ID"];
        if (c.cp866) {
            std::ofstream(dir / "cp866.txt", std::ios::binary) << cp866 << "\n";
            std::string command = "iconv -f cp866 -t utf-8 '" + (dir / "cp866.txt").string() + "' > '" +
                                  (dir / "utf8.txt").string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            EXPECT_EQ(found["text"], js(slurp(dir / "utf8.txt")));
            EXPECT_NE(mail.text.find("+0300\n"), std::string::npos);
        }
    }
    // The same packet without the password: the entry matches but leaves it.
    Gated g = gate(crashwrite({"FROMNAME", "Ivan", "TONAME", "Gate", "SUBJECT", "x", "AREA", "LOCKED"},
                              "To: locked@x.example\n\nx\n"));
    EXPECT_EQ(g.decisions, std::vector<int>{-3});
    EXPECT_TRUE(g.mails.empty());
}

TEST_F(GatewayCrashwrite, AttachmentUnpackedByMunpack) {
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += char(i * 7 % 256);
    std::ofstream(dir / "in" / "data.bin", std::ios::binary) << data;
    Gated g = gate(crashwrite(
        {"FROMNAME", "Ivan Petrov", "TONAME", "john@example.com", "SUBJECT", "data.bin", "FILEATTACH"},
        "The file.\n"));
    ASSERT_EQ(g.mails.size(), 1u);
    ASSERT_TRUE(g.mails[0].multipart);
    std::map<std::string, std::string> found = check(g.mails[0].text, "attach");
    EXPECT_EQ(found["defects"], js(""));
    EXPECT_EQ(found["type"], js("multipart/mixed"));
    EXPECT_EQ(found["text"], js("The file.\n"));
    fs::create_directories(dir / "unpacked");
    std::string command = "cd '" + (dir / "unpacked").string() + "' && munpack -q '" +
                          (dir / "mail" / "attach").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(dir / "unpacked" / "data.bin"), data);
    // The file stays where it was: the gateway only read it.
    EXPECT_EQ(slurp(dir / "in" / "data.bin"), data);
}

TEST_F(GatewayCrashwrite, HostileCorpus) {
    std::ofstream(dir / "in" / "good.bin", std::ios::binary) << "good bytes";
    std::ofstream(dir / "canary", std::ios::binary) << "canary";
    fs::create_symlink(dir / "canary", dir / "in" / "link.bin");
    Gated g =
        gate(crashwrite({"FROMNAME", "Eve \"Q\" \\\r\nBcc: x@y.example", "TONAME", "-oQ@example.com",
                         "SUBJECT", "good.bin ../canary /etc/passwd a\\b link.bin\r\nX-Bad: 1", "FILEATTACH"},
                        "--=_1.gate.tav_=\nContent-Type: text/html\n\nEnd\n"));
    // A recipient led by "-" is refused: nothing to send.
    EXPECT_TRUE(g.mails.empty());
    g = gate(crashwrite({"FROMNAME", "Eve \"Q\" \\\r\nBcc: x@y.example", "TONAME", "john@example.com",
                         "SUBJECT", "good.bin ../canary /etc/passwd a\\b link.bin\r\nX-Bad: 1", "FILEATTACH"},
                        "--=_1.gate.tav_=\nContent-Type: text/html\n\nEnd\n"));
    ASSERT_EQ(g.mails.size(), 1u);
    EXPECT_EQ(g.mails[0].attaches, std::vector<std::string>{(dir / "in" / "good.bin").string()});
    std::map<std::string, std::string> found = check(g.mails[0].text, "hostile");
    EXPECT_EQ(found["defects"], js(""));
    EXPECT_EQ(found["type"], js("multipart/mixed"));
    EXPECT_EQ(found["names"],
              js("Received From To Subject Message-ID Date X-Mailer X-Fido-From MIME-Version Content-Type"));
    EXPECT_EQ(found["attachments"], js("good.bin:Z29vZCBieXRlcw=="));
    EXPECT_EQ(found["text"], js("--=_1.gate.tav_=\nContent-Type: text/html\n\nEnd\n"));
    EXPECT_EQ(slurp(dir / "canary"), "canary");
    EXPECT_TRUE(fs::exists(dir / "in" / "link.bin"));
}

} // namespace
