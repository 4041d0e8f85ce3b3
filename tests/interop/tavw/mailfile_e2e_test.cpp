// Files by e-mail between two tavw homes on loopback. A sends its queued files in a send phase (tavw
// -s): after its POP3 log-in to dovecot, through postfix (CRAM-MD5 through dovecot's SASL) into the
// maildir of bob@mail.test; B polls that mailbox with its pickup (tavw -f m) and decodes every mail into
// its inbound. Python's email package reads every mail without defects; every file arrives byte for
// byte, split parts and segments put together, in every style and every alphabet; two joined files, a
// text notice and a receipt go too; B's netmail packet is tossed by crashmail. (The 86-symbol alphabet
// goes in the ALLFIX style: the plain and Ftn styles carry it with no line a reader could start at, and
// the configuration editor offers it there not at all.)
#include "tests/interop/mail/mail_peers.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const char* const tavw_program = TAVW_PROGRAM;
const char* const mkhome_program = TAVMKHOME_PROGRAM;
const char* const home_program = E2E_HOME_PROGRAM;
const char* const tav_dat = TAV_DAT;

// All 256 byte values, then a pseudo-random tail.
std::string sample(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        s[i] = char(i < 256 ? i : x >> 16);
    }
    return s;
}

int shell(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A default home with the helper's settings on top.
bool make_home(const std::string& home, const std::string& settings) {
    std::filesystem::create_directories(home);
    return shell(std::string(mkhome_program) + " " + home + " >" + home + ".mkhome 2>&1") == 0 &&
           shell("cp -n " + std::string(tav_dat) + " " + home + "/tav.dat") == 0 &&
           shell("ln -sf " + std::string(tavw_program) + " " + home + "/tavw") == 0 &&
           shell(std::string(home_program) + " " + settings) == 0;
}

std::string directory_text(const std::string& dir) {
    std::string text;
    if (std::filesystem::exists(dir))
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            text += e.path().string() + "\n";
    return text;
}

std::string logs_of(const std::string& home) {
    std::string text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home))
        if (e.path().extension() == ".log") text += "== " + e.path().string() + "\n" + read_text(e.path().string());
    return text;
}

// crashmail with a throwaway configuration whose AKAs are B's.
struct Tosser {
    TempDir t;
    std::string prefs = t / "crashmail.prefs";
    Tosser() {
        for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/dupes"})
            mkdir((t / d).c_str(), 0700);
        std::string T = t.path;
        write_text(prefs, "SYSOP \"Bob Sysop\"\nLOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\n"
                          "DUPEFILE \"" + T + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
                          "INBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T + "/outb\"\nTEMPDIR \"" + T + "/tmp\"\n"
                          "CREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T + "/outb\"\n"
                          "STATSFILE \"" + T + "/crashmail.stats\"\n"
                          "AKA 2:5020/10\nAKA 2:5020/11\nAKA 2:5020/12\nAKA 2:5020/13\nAKA 2:5020/14\n"
                          "AKA 2:5020/15\nAKA 2:5020/16\nAKA 2:5020/17\nDOMAIN \"fidonet\"\n"
                          "NETMAIL \"NETMAIL\" 2:5020/10 MSG \"" + T + "/msg/netmail\"\n"
                          "AREA \"BAD\" 2:5020/10 MSG \"" + T + "/msg/bad\"\n"
                          "AREA \"DEFAULT\" 2:5020/10 MSG \"" + T + "/msg/dupes\"\n");
    }
    void toss() { shell("crashmail SETTINGS " + prefs + " TOSS >" + t.path + "/out.txt 2>&1"); }
    std::string log() { return read_text(t / "crashmail.log") + read_text(t / "out.txt"); }
    std::vector<std::string> messages(const char* sub) {
        std::vector<std::string> texts;
        for (const auto& e : std::filesystem::directory_iterator(t / sub))
            if (e.path().filename() != "1.msg") texts.push_back(read_text(e.path().string()));
        return texts;
    }
};

// One queued file: the node it goes to, its name and bytes, how it is queued.
struct File {
    uint16_t node;
    std::string name;
    std::string data;
    std::string kind; // "" a file from a flow file; "join", "notice", "receipt", "file" queued by the helper
};

TEST(TwoHomes, FilesByMailArriveInTheOtherHomesInboundWhole) {
    REQUIRE_AVAILABLE(geteuid() == 0, "the superuser (postfix)");
    REQUIRE_PEER("crashmail");
    PostfixPeer postfix;
    REQUIRE_AVAILABLE(postfix.start("sender", "smtp-secret", {"bob"}), "postfix and dovecot");
    MaildirPop3 pop3;
    REQUIRE_AVAILABLE(pop3.start(postfix.dir / "mail", {"bob"}, "pop-secret"), "dovecot-pop3d");
    TempDir work;
    std::string a = work / "a", b = work / "b", files_dir = work / "files";
    std::filesystem::create_directories(files_dir);

    std::vector<File> files;
    uint32_t seed = 1;
    // Every size under the plain style in base64 (the 1 MB file in two parts).
    for (size_t size : {0, 1, 45, 9180, 9181, 1000000, 20000000})
        files.push_back({10, "size" + std::to_string(size) + ".bin", sample(size, seed++), ""});
    // Every other style in its alphabet, cut into parts or segments.
    for (uint16_t node : {11, 12, 13, 14, 15, 16, 17})
        files.push_back({node, "style" + std::to_string(node) + ".bin", sample(9181, seed++), ""});
    // Two files in one mail, a text notice and a receipt.
    files.push_back({10, "joined1.bin", sample(3000, seed++), "join"});
    files.push_back({10, "joined2.bin", sample(2000, seed++), "file"});
    files.push_back({10, "notice.txt", "A notice for the other side.\nIts second line.\n", "notice"});
    files.push_back({10, "receipt.txt", "Receipt of the files sent earlier.\n", "receipt"});
    std::map<uint16_t, std::string> flows;
    std::string queued;
    for (const File& f : files) {
        std::string path = files_dir + "/" + f.name;
        write_text(path, f.data);
        if (f.kind.empty())
            flows[f.node] += path + "\n";
        else
            queued += " " + (f.kind == "file" ? "" : f.kind + ":") + path;
    }

    ASSERT_TRUE(make_home(a, "send " + a + " " + std::to_string(postfix.port) + " " + std::to_string(pop3.port) + queued));
    for (const auto& [node, text] : flows) {
        char name[32];
        snprintf(name, sizeof name, "/outb/%04x%04x.flo", 5020, unsigned(node));
        write_text(a + name, text);
    }
    ASSERT_EQ(shell("cd " + a + " && timeout 300 ./tavw -s >" + work.path + "/a.out 2>&1"), 0)
        << read_text(work / "a.out") << logs_of(a);
    std::string maillog;
    // Every mail postfix took is delivered before B polls.
    for (int rounds = 0; rounds < 600; rounds++) {
        maillog = read_text(postfix.maillog());
        if (mail_count(maillog, "status=sent") >= mail_count(maillog, ": message-id=")) break;
        mail_wait_for_text(postfix.maillog(), "\x01never", 100);
    }
    EXPECT_EQ(mail_count(maillog, "status=sent"), mail_count(maillog, ": message-id=")) << maillog;
    // Beside the start-up probes of each port (closed right after connecting): one SMTP connection.
    EXPECT_EQ(mail_count(maillog, "]: connect from") - mail_count(maillog, "lost connection after CONNECT"), 1)
        << maillog;
    EXPECT_NE(maillog.find("sasl_method=CRAM-MD5"), std::string::npos) << maillog;
    EXPECT_EQ(mail_count(read_text(pop3.dir / "dovecot.log"), "Login: user=<bob>"), 1) << "the POP3 log-in before sending";
    // Sent: A's queue keeps none of them.
    for (const auto& [node, text] : flows) {
        char name[32];
        snprintf(name, sizeof name, "/outb/%04x%04x.flo", 5020, unsigned(node));
        EXPECT_FALSE(exists(a + name)) << name << "\n" << logs_of(a);
    }

    // Python's email package finds no defects in any mail (a part of a split mail: in its own header).
    std::vector<std::string> whole_mails, partial_mails;
    for (const auto& e : std::filesystem::directory_iterator(postfix.dir / "mail/bob/new")) {
        std::string text = read_text(e.path().string());
        std::string head = text.substr(0, text.find("\n\n"));
        (head.find("Content-Type: message/partial") != std::string::npos ? partial_mails : whole_mails)
            .push_back(e.path().string());
    }
    EXPECT_GE(partial_mails.size(), 2u);
    for (auto [mode, paths] : {std::pair{"check", &whole_mails}, std::pair{"partial", &partial_mails}}) {
        std::string command = "/usr/bin/python3 " + std::string(CHECK_SCRIPT) + " " + mode;
        for (const std::string& p : *paths)
            command += " " + p;
        shell(command + " >" + work.path + "/python.out 2>&1");
        std::string out = read_text(work / "python.out");
        EXPECT_EQ(size_t(mail_count(out, " ok\n")), paths->size()) << out;
    }

    ASSERT_TRUE(make_home(b, "receive " + b + " " + std::to_string(pop3.port)));
    ASSERT_EQ(shell("cd " + b + " && timeout 300 ./tavw -f m >" + work.path + "/b.out 2>&1"), 0)
        << read_text(work / "b.out") << logs_of(b);
    std::string inbound = b + "/in";
    bool whole = true;
    std::string joined;
    for (const File& f : files) {
        if (f.kind == "notice" || f.kind == "receipt") continue;
        std::string got = inbound + "/" + f.name;
        // A joined file's text goes on in the next file's: both arrive as one file of the second name.
        if (f.kind == "join") {
            joined = f.data;
            EXPECT_FALSE(exists(got)) << f.name;
            continue;
        }
        std::string expected = joined + f.data;
        joined.clear();
        bool same = exists(got) && read_text(got) == expected;
        EXPECT_TRUE(same) << f.name << (exists(got) ? " changed" : " missing");
        whole &= same;
    }
    if (!whole) ADD_FAILURE() << directory_text(inbound) << logs_of(b);
    // Every mail was taken from the mailbox.
    EXPECT_EQ(directory_text(postfix.dir / "mail/bob/new") + directory_text(postfix.dir / "mail/bob/cur"), "")
        << logs_of(b);

    // B's netmail: the packet of the fetched mails, tossed by crashmail.
    Tosser tosser;
    int packets = 0;
    for (const auto& e : std::filesystem::directory_iterator(inbound))
        if (e.path().extension() == ".pkt") {
            std::filesystem::copy_file(e.path(), tosser.t / ("inb/" + e.path().filename().string()));
            packets++;
        }
    ASSERT_GE(packets, 1) << directory_text(inbound) << logs_of(b);
    tosser.toss();
    EXPECT_TRUE(tosser.messages("msg/bad").empty()) << tosser.log();
    std::vector<std::string> netmail = tosser.messages("msg/netmail");
    std::string all;
    for (const std::string& m : netmail)
        all += m;
    EXPECT_NE(all.find("A notice for the other side.\rIts second line.\r"), std::string::npos) << tosser.log() << all;
    EXPECT_NE(all.find("Receipt of the files sent earlier.\r"), std::string::npos) << tosser.log() << all;
}

} // namespace
