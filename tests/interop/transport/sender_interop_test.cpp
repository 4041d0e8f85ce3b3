// Files by e-mail end to end: the send task hands queued files to postfix (SMTP with CRAM-MD5 through
// dovecot's SASL, after a POP3 log-in to dovecot), postfix delivers them into maildirs, and our POP3
// client fetches every mail from dovecot's POP3 server. Python's email package reads each one without
// defects; base64, uudecode and uudeview (our own decoders for the 86- and 85-symbol alphabets) give
// every file back byte for byte, split parts joined and segments put together.
#include "mail/sender/sender.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "mail/mime/codecs.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"
#include "mail/transport/mailfile.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queueing.h"
#include "tests/interop/mail/mail_peers.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

const char* const python = "/usr/bin/python3";

std::string check_script() {
    return std::string(CORVANE_SOURCE_DIR) + "/tests/interop/transport/check_mails.py";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// All 256 byte values, then a pseudo-random tail.
std::string sample(size_t size, uint32_t seed = 12345) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        s[i] = char(i < 256 ? i : x >> 16);
    }
    return s;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    size_t a = text.find(from);
    if (a == std::string::npos) return "";
    a += from.size();
    size_t b = text.find(to, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

std::string header_value(const std::string& mail, const std::string& name) {
    std::smatch m;
    std::string head = mail.substr(0, mail.find("\n\n"));
    if (std::regex_search(head, m, std::regex("(^|\n)" + name + ": ([^\n]*)", std::regex::icase))) return m[2];
    return "";
}

size_t count_lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// One destination: a node of its own, delivering to its own maildir.
struct Case {
    const char* user;
    int protocol;
    int alphabet;
    uint32_t limit;
    std::vector<size_t> sizes;
};

struct FilesByMail : QueueHome {
    PostfixPeer postfix;
    MaildirPop3 pop3;
    std::vector<std::string> users;
    void* kept = nullptr;
    std::map<std::string, std::string> data; // queued file name -> its bytes
    std::string log;

    void TearDown() override {
        smtpc_task_cleanup(kept);
        kept = nullptr;
        g_config.accounts.clear();
        QueueHome::TearDown();
    }

    bool start(const std::vector<std::string>& maildirs) {
        users = maildirs;
        // Entries point at their nodes: the table must not move while nodes are added.
        g_nodes.nodes.reserve(g_nodes.nodes.size() + 64);
        if (!postfix.start("sender", "smtp-secret", maildirs)) return false;
        if (!pop3.start(postfix.dir / "mail", maildirs, "pop-secret")) return false;
        g_config.accounts.assign(1, MailAccount{});
        MailAccount& a = g_config.accounts[0];
        a.set_transport_type(0);
        a.set_from_user("tav");
        a.set_domain("example.org");
        a.set_pop3_before_send(1);
        MailAccountTransport t = mail_account_transport(&a);
        t.set_smtp_hosts(("127.0.0.1:" + std::to_string(postfix.port)).c_str());
        t.set_login_user("sender");
        t.set_login_password("smtp-secret");
        t.set_pop3_hosts(pop3.hosts().c_str());
        t.set_pop3_user(maildirs[0].c_str());
        t.set_pop3_password("pop-secret");
        g_config.set_sysop_name("Ann Sysop");
        return true;
    }
    // A node of the given settings, its entry with the files queued.
    QueueEntry* queue_case(const Case& c, uint16_t number, uint32_t extra_flags = 0) {
        g_nodes.nodes.push_back(queue_test_node(c.user, number, NODE_KIND_MAIL, 0x2000u + number));
        NodeRecord& node = g_nodes.nodes.back();
        node.send.bytes.assign(NodeMailSettings::size, 0);
        NodeMailSettings m = *node.send.mail_send();
        m.set_address((std::string(c.user) + "@mail.test").c_str());
        m.set_subject_tag(c.user);
        m.set_account_mask(1);
        m.set_style(uint32_t(c.protocol));
        m.set_encoding(c.alphabet == CODEC_RADIX85 ? 3u : uint32_t(c.alphabet));
        m.set_wide_alphabet(c.alphabet == CODEC_RADIX85);
        m.set_part_limit(c.limit);
        node.set_send_mark(1);
        FtnAddress address{0, 2, 5020, number, 0};
        QueueEntry* e = nullptr;
        int i = 0;
        for (size_t size : c.sizes) {
            std::string name = std::string(c.user) + "-" + std::to_string(i++) + ".bin";
            data[name] = sample(size, uint32_t(size) + number);
            std::string path = home + "/files/" + name;
            std::filesystem::create_directories(home + "/files");
            write_bytes(path, std::vector<uint8_t>(data[name].begin(), data[name].end()));
            QueueEntry* got = queue_files(&address, path.c_str(), nullptr, QC_ADDRESS | extra_flags);
            if (!e) e = got;
        }
        return e;
    }
    // Waits until postfix has delivered every mail our client handed over (each DATA that it took).
    bool delivered() {
        std::string ours = read_text(home + "/main.log");
        size_t taken = count_lines_with(ours, "S DATA");
        for (int rounds = 0; rounds < 600; rounds++) {
            if (count_lines_with(read_text(postfix.maillog()), "status=sent") >= taken) return true;
            mail_wait_for_text(postfix.maillog(), "\x01never", 100);
        }
        return false;
    }
    // Every mail of the user's maildir through our POP3 client, LF line ends.
    std::vector<std::string> fetch(const std::string& user) {
        std::vector<std::string> mails;
        Pop3ClientSession s;
        pop3c_options_from_config(&s.options);
        Pop3Account account;
        account.hosts = pop3.hosts();
        account.user = user;
        account.password = "pop-secret";
        if (pop3c_login(&s, &account) != 0) return mails;
        int n = pop3c_stat(&s, nullptr);
        for (int i = 1; i <= n; i++) {
            std::string path = home + "/fetched.tmp";
            BufferedFile* f = file_open(path.c_str(), "wcbCs");
            int rc = pop3c_retr(&s, i, f);
            file_close(f);
            if (rc != 0) break;
            std::string text = read_text(path), lf;
            lf.reserve(text.size());
            for (size_t k = 0; k < text.size(); k++)
                if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) lf += text[k];
            mails.push_back(lf);
        }
        pop3c_quit(&s);
        return mails;
    }
    std::string keep(const std::string& name, const std::string& text) {
        std::string path = home + "/" + name;
        write_text(path, text);
        return path;
    }
    std::string python_check(const std::vector<std::string>& paths, const char* mode = "check") {
        std::string cmd = std::string(python) + " " + check_script() + " " + mode;
        for (const std::string& p : paths)
            cmd += " " + p;
        return run(cmd);
    }
    // Our decoders of the two radix alphabets, from the first line after the marker.
    std::string radix(const std::string& text, int alphabet) {
        std::string in = keep("radix.in", text), out = home + "/radix.out";
        BufferedFile* i = file_open(in.c_str(), "rbCs");
        BufferedFile* o = file_open(out.c_str(), "wcbCs");
        char line[PART_LINE_MAX + 1] = "";
        PartChecks checks;
        decode_allfix_part(line, i, o, alphabet, &checks, nullptr, nullptr);
        file_close(i);
        file_close(o);
        return read_text(out);
    }
    // The bytes one mail (or one whole joined mail) carries.
    std::string decode(const std::string& mail, int protocol, int alphabet, const std::string& name) {
        std::string body;
        if (protocol == 3) body = between(mail, "ALLFIX_FILE_PART_BEGIN: " + between(mail, "ALLFIX_FILE_PART_BEGIN: ", "\n") + "\n", "ALLFIX_FILE_PART_END");
        if (protocol == 4) body = between(mail, "Trans-File-Part-Begin\n", "Trans-File-Part-End");
        if (alphabet == CODEC_BASE64) {
            if (protocol <= 2) body = between(mail, "filename=\"" + name + "\"\n\n", "\n--=_");
            return run("base64 -d " + keep("body.b64", body));
        }
        if (alphabet == CODEC_UU || alphabet == CODEC_XX) {
            std::string text = protocol <= 2 ? mail
                                             : "begin 644 " + name + "\n" + body + (alphabet == CODEC_UU ? "`\nend\n" : "+\nend\n");
            std::string in = keep("body.uu", text);
            std::filesystem::remove_all(home + "/uu");
            std::filesystem::create_directories(home + "/uu");
            if (alphabet == CODEC_UU)
                std::system(("uudecode -o " + home + "/uu/out " + in).c_str());
            else
                std::system(("cd " + home + "/uu && uudeview -i -q -p " + home + "/uu/ " + in + " >/dev/null 2>&1 && mv " +
                             home + "/uu/" + name + " " + home + "/uu/out").c_str());
            return read_text(home + "/uu/out");
        }
        if (protocol <= 2) {
            // After the header (under "Ftn-" after its last block), or after the 85-symbol marker line.
            body = mail.substr(mail.find("\n\n") + 2);
            if (protocol == 1) body = body.substr(body.find('\n', body.find("Ftn-Seg-ID: ")) + 1);
            if (alphabet == CODEC_RADIX85) body = body.substr(body.find("Tav encoding: " + name + "\n") + 15 + name.size());
        }
        return radix(body, alphabet);
    }
};

std::string hex_tail(const std::string& s) {
    char b[64];
    snprintf(b, sizeof b, "%zu bytes", s.size());
    return b;
}

// Every file size under the plain style in base64, the large ones split into message/partial parts;
// a second destination in XX under "X-FIDS-": the whole send phase over one SMTP connection.
TEST_F(FilesByMail, EverySizeArrivesWholeOverOneConnection) {
    REQUIRE_AVAILABLE(geteuid() == 0, "the superuser (postfix)");
    REQUIRE_AVAILABLE(access(python, X_OK) == 0, python);
    REQUIRE_PEER("uudeview");
    REQUIRE_AVAILABLE(start({"sizes", "fids"}), "postfix, dovecot and dovecot-pop3d");
    const Case sizes{"sizes", MAILFILE_PLAIN, CODEC_BASE64, 100000, {0, 1, 45, 9180, 9181, 1000000, 20000000}};
    const Case fids{"fids", MAILFILE_FIDS, CODEC_XX, 0, {9181}};
    QueueEntry* a = queue_case(sizes, 10);
    QueueEntry* b = queue_case(fids, 11);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(mailfile_send_entries(a, nullptr, 0, &kept), 1);
    ASSERT_EQ(mailfile_send_entries(b, nullptr, 0, &kept), 1);
    EXPECT_TRUE(a->flags & QE_DONE) << read_text(home + "/main.log");
    EXPECT_TRUE(b->flags & QE_DONE);
    ASSERT_TRUE(delivered()) << read_text(postfix.maillog());
    std::string maillog = read_text(postfix.maillog());
    // Beside the start-up probes of each port (closed right after connecting): one SMTP connection.
    EXPECT_EQ(count_lines_with(maillog, "]: connect from") - count_lines_with(maillog, "lost connection after CONNECT"),
              1u)
        << "one SMTP connection for the phase\n" << maillog;
    EXPECT_EQ(count_lines_with(read_text(pop3.dir / "dovecot.log"), "Login: user=<sizes>"), 1u)
        << "the POP3 log-in before sending";

    std::vector<std::string> mails = fetch("sizes");
    // 20 MB: 444445 lines and the trailer under a limit of 100000 lines make five parts.
    ASSERT_EQ(mails.size(), 6u + 5u);
    std::map<std::string, std::vector<std::string>> parts; // by the partial id, in part order
    std::vector<std::string> whole;
    for (const std::string& m : mails) {
        if (header_value(m, "Content-Type").find("message/partial") != std::string::npos)
            parts[between(m, "id=\"", "\"")].push_back(m);
        else
            whole.push_back(m);
    }
    ASSERT_EQ(whole.size(), 6u);
    ASSERT_EQ(parts.size(), 1u);
    std::vector<std::string> paths;
    for (size_t i = 0; i < whole.size(); i++)
        paths.push_back(keep("whole" + std::to_string(i) + ".eml", whole[i]));
    std::string out = python_check(paths);
    EXPECT_EQ(count_lines_with(out, " ok\n"), whole.size()) << out;
    for (const std::string& m : whole) {
        std::string name = between(m, "filename=\"", "\"");
        ASSERT_TRUE(data.count(name)) << name;
        EXPECT_TRUE(decode(m, MAILFILE_PLAIN, CODEC_BASE64, name) == data[name]) << name;
    }
    // The parts, in the order of their numbers, join into the enclosed mail.
    std::vector<std::string>& p = parts.begin()->second;
    std::sort(p.begin(), p.end(), [](const std::string& x, const std::string& y) {
        return std::stoi(between(x, "number=", ";")) < std::stoi(between(y, "number=", ";"));
    });
    std::vector<std::string> part_paths;
    for (size_t i = 0; i < p.size(); i++) {
        EXPECT_NE(p[i].find("total=5"), std::string::npos);
        part_paths.push_back(keep("part" + std::to_string(i), p[i]));
    }
    out = python_check(part_paths, "partial");
    EXPECT_EQ(count_lines_with(out, " ok\n"), 5u) << out;
    std::vector<std::string> join = {home + "/joined.eml"};
    join.insert(join.end(), part_paths.begin(), part_paths.end());
    std::system((std::string(python) + " " + check_script() + " join " + join[0] + " " + part_paths[0] + " " +
                 part_paths[1] + " " + part_paths[2] + " " + part_paths[3] + " " + part_paths[4] + " >" + home +
                 "/join.out")
                    .c_str());
    out = read_text(home + "/join.out");
    EXPECT_EQ(out.substr(0, out.find('\n')), join[0] + " ok");
    std::string joined = read_text(join[0]);
    EXPECT_TRUE(decode(joined, MAILFILE_PLAIN, CODEC_BASE64, "sizes-6.bin") == data["sizes-6.bin"])
        << hex_tail(decode(joined, MAILFILE_PLAIN, CODEC_BASE64, "sizes-6.bin"));

    mails = fetch("fids");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(python_check({keep("fids.eml", mails[0])}), home + "/fids.eml ok\n");
    EXPECT_EQ(header_value(mails[0], "X-FIDS-File-Name"), "fids-0.bin");
    EXPECT_TRUE(decode(mails[0], MAILFILE_FIDS, CODEC_XX, "fids-0.bin") == data["fids-0.bin"]);
}

// Every style in every alphabet, with a part limit: the plain and "X-FIDS-" styles split a text into
// parts, the others cut the file into segments that travel as mails of their own.
TEST_F(FilesByMail, EveryStyleAndAlphabetWithItsPartLimit) {
    REQUIRE_AVAILABLE(geteuid() == 0, "the superuser (postfix)");
    REQUIRE_AVAILABLE(access(python, X_OK) == 0, python);
    REQUIRE_PEER("uudeview");
    REQUIRE_PEER("uudecode");
    std::vector<Case> cases;
    std::vector<std::string> names;
    const int alphabets[] = {CODEC_BASE64, CODEC_UU, CODEC_XX, CODEC_RADIX86, CODEC_RADIX85};
    static std::vector<std::string> user_names;
    user_names.clear();
    for (int protocol = 0; protocol <= 4; protocol++)
        for (int alphabet : alphabets)
            user_names.push_back("p" + std::to_string(protocol) + "a" + std::to_string(alphabet));
    size_t u = 0;
    for (int protocol = 0; protocol <= 4; protocol++)
        for (int alphabet : alphabets) {
            // Lines for the splitting styles (about 100 lines of text: three parts), bytes for the others.
            uint32_t limit = protocol == 0 || protocol == 2 ? 40 : 4000;
            cases.push_back(Case{user_names[u].c_str(), protocol, alphabet, limit, {9181}});
            names.push_back(user_names[u++]);
        }
    REQUIRE_AVAILABLE(start(names), "postfix, dovecot and dovecot-pop3d");
    uint16_t number = 20;
    for (const Case& c : cases) {
        QueueEntry* e = queue_case(c, number++);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(mailfile_send_entries(e, nullptr, 0, &kept), 1);
        EXPECT_TRUE(e->flags & QE_DONE) << c.user << read_text(home + "/main.log");
    }
    ASSERT_TRUE(delivered()) << read_text(postfix.maillog());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        std::string name = std::string(c.user) + "-0.bin";
        std::vector<std::string> mails = fetch(c.user);
        ASSERT_GE(mails.size(), 3u);
        std::vector<std::string> paths;
        for (size_t i = 0; i < mails.size(); i++)
            paths.push_back(keep(std::string(c.user) + "-" + std::to_string(i), mails[i]));
        std::string got;
        if (c.protocol == 0 || c.protocol == 2) {
            std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) {
                std::string a = read_text(x), b = read_text(y);
                return std::stoi(between(a, "number=", ";")) < std::stoi(between(b, "number=", ";"));
            });
            std::string out = python_check(paths, "partial");
            EXPECT_EQ(count_lines_with(out, " ok\n"), paths.size()) << out;
            std::string cmd = std::string(python) + " " + check_script() + " join " + home + "/joined.eml";
            for (const std::string& p : paths)
                cmd += " " + p;
            out = run(cmd);
            EXPECT_EQ(out.substr(0, out.find('\n')), home + "/joined.eml ok");
            got = decode(read_text(home + "/joined.eml"), c.protocol, c.alphabet, name);
        } else {
            std::string out = python_check(paths);
            EXPECT_EQ(count_lines_with(out, " ok\n"), paths.size()) << out;
            // Segments in the order of their numbers.
            auto segment = [&](const std::string& m) {
                if (c.protocol == 1) return std::stoi(between(m, "Ftn-Seg: ", "-"));
                if (c.protocol == 3) return std::stoi(between(m, "ALLFIX_FILE_PART_BEGIN: ", "/"));
                return std::stoi(between(m, "Trans-File-Part: ", "\n"));
            };
            std::sort(mails.begin(), mails.end(),
                      [&](const std::string& x, const std::string& y) { return segment(x) < segment(y); });
            for (const std::string& m : mails)
                got += decode(m, c.protocol, c.alphabet, name);
        }
        EXPECT_TRUE(got == data[name]) << hex_tail(got);
    }
}

} // namespace

// Packed for the gateway (account type 3): the mails of each file, and of each segment of a split one,
// go as messages into a packet that is attached for the gateway before that part counts; crashmail
// tosses the packets, and they hold every mail, each segment one message.
TEST_F(FilesByMail, PacketsAttachedForTheGatewayHoldEveryMail) {
    REQUIRE_PEER("crashmail");
    g_nodes.nodes.reserve(g_nodes.nodes.size() + 4);
    std::string outb = home + "/outb/", packets = home + "/packets/";
    std::filesystem::create_directories(outb);
    std::filesystem::create_directories(packets);
    g_config.set_mailer_kind(MAILER_BINKLEY);
    g_config.set_outbound_dir(outb.c_str());
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    address_set_tables(g_config.akas, {}, {});
    g_config.set_sysop_name("Ann Sysop");
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(3);
    a.set_from_user("tav");
    a.set_domain("example.org");
    MailAccountTransport t = mail_account_transport(&a);
    t.set_directory(packets.c_str());
    t.set_packet_kind(1); // 2+: crashmail 1.7 does not toss 2.2 packets with domains
    FtnAddress gateway{0, 2, 5020, 2, 0};
    address_store(t.gateway_address(), &gateway);
    const Case packed{"packed", MAILFILE_ALLFIX, CODEC_UU, 4000, {9181, 100}};
    QueueEntry* e = queue_case(packed, 30);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(mailfile_send_entries(e, nullptr, 0, &kept), 1);
    EXPECT_TRUE(e->flags & QE_DONE) << read_text(home + "/main.log");
    // One packet for each of the three segments and one for the small file, all attached for the gateway.
    std::string flow = read_text(outb + "139c0002.flo");
    std::vector<std::string> attached;
    for (size_t at = 0, end; (end = flow.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = flow.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~')) line = line.substr(1);
        if (!line.empty()) attached.push_back(line);
    }
    ASSERT_EQ(attached.size(), 4u) << flow << read_text(home + "/main.log");

    TempDir c;
    for (const char* d : {"inb", "outb", "tmp", "msg", "msg/netmail", "msg/bad", "msg/dupes"})
        mkdir((c / d).c_str(), 0700);
    const std::string T = c.path;
    write_text(c / "crashmail.prefs",
               "SYSOP \"Gate Sysop\"\nLOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + T +
                   "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\nINBOUND \"" + T + "/inb\"\nOUTBOUND \"" + T +
                   "/outb\"\nTEMPDIR \"" + T + "/tmp\"\nCREATEPKTDIR \"" + T + "/tmp\"\nPACKETDIR \"" + T +
                   "/outb\"\nSTATSFILE \"" + T + "/crashmail.stats\"\nCHECKPKTDEST\nAKA 2:5020/2\n"
                   "DOMAIN \"fidonet\"\nNODE 2:5020/1 \"\" \"\"\nNETMAIL \"NETMAIL\" 2:5020/2 MSG \"" + T +
                   "/msg/netmail\"\nAREA \"BAD\" 2:5020/2 MSG \"" + T + "/msg/bad\"\nAREA \"DEFAULT\" 2:5020/2 MSG \"" +
                   T + "/msg/dupes\"\n");
    for (const std::string& p : attached) {
        ASSERT_TRUE(exists(p)) << p;
        std::filesystem::copy_file(p, c / ("inb/" + std::filesystem::path(p).filename().string()));
    }
    std::system(("crashmail SETTINGS " + c / "crashmail.prefs" + " TOSS >" + T + "/out.txt 2>&1").c_str());
    std::string log = read_text(c / "crashmail.log");
    EXPECT_TRUE(std::filesystem::is_empty(c / "msg/bad")) << log;
    // Three segments of the first file, one mail of the second: each a message, none lost.
    std::map<std::string, int> segments;
    for (const auto& m : std::filesystem::directory_iterator(c / "msg/netmail")) {
        if (m.path().filename() == "1.msg") continue;
        std::string text = read_text(m.path().string());
        std::string name = between(text, "ALLFIX_FILE_NAME: ", "\r");
        if (name.empty()) name = between(text, "ALLFIX_FILE_NAME:", "\r");
        segments[name]++;
        EXPECT_NE(text.find("ALLFIX_FILE_PART_END"), std::string::npos) << "whole: " << name;
    }
    EXPECT_EQ(segments, (std::map<std::string, int>{{"packed-0.bin", 3}, {"packed-1.bin", 1}})) << log;
}
