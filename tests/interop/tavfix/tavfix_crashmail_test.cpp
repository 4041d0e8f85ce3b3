// TavFix against crashmail: requests are written as netmail packets by crashwrite, taken from the
// packet by our scanner, and the replies in the netmail folder are exported by crashmail (reading the
// folder as a *.msg area) and tossed by a second crashmail as the requesting node.
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "mailer/tavfix/tavfix.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// OWN is our side and NODE the one sending requests. The same two addresses appear as text in the
// crashwrite command and in both crashmail settings, and they have to stay in step.
const FtnAddress OWN{0, 2, 280, 100, 0};
const FtnAddress NODE{0, 2, 280, 1, 0};
const FtnAddress OWN_AKAS[] = {OWN};

// Lets the shell search the PATH; its status is 0 only when the program is found.
bool have(const char* program) {
    std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, so a missing log does not stop a test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A crashmail configuration for one side: its AKA, the other side as its only node and route, and
// its netmail area (a *.msg folder).
void write_prefs(const fs::path& file, const fs::path& base, const char* aka, const char* other,
                 const fs::path& netmail) {
    for (const char* d : {"inb", "outb", "tmp", "bad"})
        fs::create_directories(base / d);
    std::ofstream out(file);
    // The route pattern covers all addresses, so netmail found by a scan is packed for the other
    // side.
    out << "SYSOP \"Test Sysop\"\nLOGFILE \"" << (base / "log").string() << "\"\nLOGLEVEL 5\n"
        << "DUPEFILE \"" << (base / "dupes").string() << "\" 200\nDEFAULTZONE 2\n"
        << "INBOUND \"" << (base / "inb").string() << "\"\nOUTBOUND \"" << (base / "outb").string() << "\"\n"
        << "TEMPDIR \"" << (base / "tmp").string() << "\"\nCREATEPKTDIR \"" << (base / "tmp").string()
        << "\"\n"
        << "PACKETDIR \"" << (base / "outb").string() << "\"\nSTATSFILE \"" << (base / "stats").string()
        << "\"\n"
        << "AKA " << aka << "\nNODE " << other << " \"\" \"\" PACKNETMAIL\n"
        << "ROUTE \"*:*/*.*\" \"" << other << "\" " << aka << "\n"
        << "NETMAIL \"NETMAIL\" " << aka << " MSG \"" << netmail.string() << "\"\n"
        << "AREA \"BAD\" " << aka << " MSG \"" << (base / "bad").string() << "\"\n";
}

struct Tossed {
    std::string to, subject, text;
};

struct CrashmailTavFix : ::testing::Test {
    TempDir tmp;
    fs::path dir = tmp.path;
    MessageTable texts;
    std::string logs; // crashmail's, shown when a check fails

    void SetUp() override {
        // A missing crashmail fails the test when CI is "true" and skips it elsewhere, so an
        // incomplete build machine is noticed.
        if (!have("crashwrite") || !have("crashmail")) {
            if (const char* ci = getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "crashmail is missing";
            GTEST_SKIP() << "crashmail is not installed";
        }
        for (const char* d : {"home", "net", "inbound"})
            fs::create_directories(dir / d);
        config_set_home((dir / "home").c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        ASSERT_TRUE(lang_load_section(10, &texts));
        address_set_tables(OWN_AKAS, {}, {});
        // With this option the scan removes an answered request, which the first test checks by
        // the packet being gone.
        g_config.set_remove_tavfix_requests(1);
        ftn_settings().netmail_dir = (dir / "net").string() + "/";
        // crashmail keeps 1.msg of a *.msg area for itself: our numbering starts after it.
        std::ofstream(dir / "net" / "lastread", std::ios::binary).write("\x01\x00", 2);
        // Numbering starts over only after the folder is set and its lastread holds 1, so the
        // first reply becomes 2.msg.
        netmail_reset_numbering();

        g_nodes.nodes.clear();
        g_nodes.locks.clear();
        NodeRecord n;
        node_set_identity(&n, &NODE, 1, "Mail Sysop");
        n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
        // The setting pages start without bytes. They must have their full size before set_address
        // below writes into them, and they are flagged as loaded because this record is built in
        // memory.
        n.send.bytes.assign(NodeMailSettings::size, 0);
        n.poll.bytes.assign(NodeMailPollSettings::size, 0);
        n.pages[SUB_SEND].flags = n.pages[SUB_POLL].flags = PAGE_LOADED;
        n.send.mail_send()->set_address("old@example.org");
        node_set_passwords(&n, 0, "", "", "", "Secret");
        // push_back stores a copy, so the lock is attached to the stored node and not to n. The
        // locks are held by pointer, which keeps their addresses fixed if the list grows.
        g_nodes.nodes.push_back(n);
        g_nodes.locks.push_back(std::make_unique<CriticalSection>());
        g_nodes.nodes[0].lock = g_nodes.locks[0].get();
        // Sends TavFix's answers to the netmail folder, where crashmail's scan picks them up.
        tavfix_set_mailer(tavfix_netmail_folder());
    }
    // Also runs when SetUp stopped early, as it does without crashmail.
    void TearDown() override {
        tavfix_set_mailer(TavFixMailer{});
        lang_free_section(&texts);
        address_set_tables({}, {}, {});
        g_nodes.nodes.clear();
        g_nodes.locks.clear();
    }

    std::string m(int n) { return lang_message(&texts, 10, uint32_t(n)); }

    // crashwrite's request packet in the inbound, the command lines given as a text file.
    fs::path write_request(const char* password, const std::string& commands) {
        // The temporary stream closes at the end of this statement, so the text is complete on
        // disk before crashwrite reads it.
        std::ofstream(dir / "request.txt") << commands;
        // The subject carries the password and the text the commands. The shell changes into the
        // inbound first, because the packet is written to the current directory.
        std::string command = "cd '" + (dir / "inbound").string() +
                              "' && crashwrite DIR . FROMNAME 'Mail Sysop' FROMADDR 2:280/1 TONAME TavFix "
                              "TOADDR 2:280/100 SUBJECT '" +
                              password + "' TEXT '" + (dir / "request.txt").string() +
                              "' PKTFROMADDR 2:280/1 PKTTOADDR 2:280/100 >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // The first .pkt found is returned, which is enough because each test writes one request.
        // Without one the test is marked as failed and gets an empty path.
        for (const auto& e : fs::directory_iterator(dir / "inbound"))
            if (e.path().extension() == ".pkt") return e.path();
        ADD_FAILURE() << "crashwrite wrote no packet";
        return {};
    }

    // Our netmail folder exported by crashmail as 2:280/100 and tossed by crashmail as 2:280/1.
    std::vector<Tossed> replies_as_tossed() {
        // Directory a belongs to our side and b to the node. Scanning packs the netmail into
        // a/outb, copying the packets to b/inb stands for the transfer, and tossing turns them
        // back into messages in b/net.
        fs::path a = dir / "us", b = dir / "node";
        fs::create_directories(b / "net");
        write_prefs(dir / "us.prefs", a, "2:280/100.0", "2:280/1.0", dir / "net");
        write_prefs(dir / "node.prefs", b, "2:280/1.0", "2:280/100.0", b / "net");
        std::string scan = "crashmail SETTINGS '" + (dir / "us.prefs").string() + "' SCAN >/dev/null";
        EXPECT_EQ(std::system(scan.c_str()), 0);
        for (const auto& e : fs::directory_iterator(a / "outb"))
            if (e.path().extension() == ".pkt") fs::copy_file(e.path(), b / "inb" / e.path().filename());
        std::string toss = "crashmail SETTINGS '" + (dir / "node.prefs").string() + "' TOSS >/dev/null";
        EXPECT_EQ(std::system(toss.c_str()), 0);
        // A directory is listed in no fixed order, and by name "10" would sort before "2". The
        // numeric key restores the order in which the messages were written, which the tests rely
        // on.
        std::map<unsigned, Tossed> by_number;
        for (const auto& e : fs::directory_iterator(b / "net")) {
            if (e.path().extension() != ".msg") continue;
            std::string bytes = read_file(e.path());
            if (bytes.size() < MessageHeader::SIZE) continue;
            MessageHeader h;
            memcpy(h.bytes, bytes.data(), MessageHeader::SIZE);
            std::string body = bytes.substr(MessageHeader::SIZE);
            // The text ends at its first NUL. strnlen also copes with a body that has none and
            // then keeps its full length.
            body.resize(strnlen(body.c_str(), body.size()));
            by_number[unsigned(atoi(e.path().stem().c_str()))] = Tossed{h.to(), h.subject(), body};
        }
        std::vector<Tossed> out;
        for (auto& [n, t] : by_number)
            out.push_back(t);
        logs = read_file(a / "log") + read_file(b / "log");
        return out;
    }

    // The text lines of a message without its kludge lines (those beginning with ^A).
    static std::string plain_lines(const std::string& text) {
        // Empty lines are kept, and a last line without CR gets one: "^APID x", CR, "Hello", CR,
        // "Bye" becomes "Hello", CR, "Bye", CR.
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\r', at);
            if (end == std::string::npos) end = text.size();
            if (text[at] != '\x01') out += text.substr(at, end - at) + "\r";
            at = end + 1;
        }
        return out;
    }
};

// Sends three commands in one request, with the password in another mix of case than the stored
// "Secret". The node record must show the new state at once, and both answers must survive export
// and toss.
TEST_F(CrashmailTavFix, CommandsApplyAndTheReplyTosses) {
    fs::path packet = write_request("sEcReT", "%PAUSE\n%EMAIL new@example.org\n%STATUS\n");
    pkt_scan_messages(packet.c_str(), tavfix_packet_message, 0, nullptr);
    NodeRecord& n = g_nodes.nodes[0];
    EXPECT_TRUE(n.news_or_paused());
    EXPECT_STREQ(n.send.mail_send()->address(), "new@example.org");
    EXPECT_FALSE(fs::exists(packet)); // the request was taken, nothing else was in it

    std::vector<Tossed> tossed = replies_as_tossed();
    ASSERT_EQ(tossed.size(), 2u) << logs; // the status first (written while the request ran), then the reply
    EXPECT_EQ(tossed[0].subject, m(7));
    EXPECT_EQ(tossed[0].to, "Mail Sysop");
    EXPECT_NE(tossed[0].text.find("new@example.org"), std::string::npos);
    // The status lists the node's settings but must not give away its password.
    EXPECT_EQ(tossed[0].text.find("Secret"), std::string::npos);
    EXPECT_EQ(tossed[1].subject, m(48));
    char line[256];
    // Text 28 is a format that takes the address. Only the start of the reply is compared, as the
    // answers to the other commands follow it.
    snprintf(line, sizeof line, m(28).c_str(), "new@example.org");
    EXPECT_EQ(plain_lines(tossed[1].text).substr(0, strlen(line)), line);
}

// With a wrong password neither command may touch the node. The single message tossed shows that
// no status or other answer went out, and its text must begin with the refusal, text 50.
TEST_F(CrashmailTavFix, WrongPasswordGetsOnlyTheRefusal) {
    fs::path packet = write_request("guess", "%PAUSE\n%EMAIL thief@example.org\n");
    pkt_scan_messages(packet.c_str(), tavfix_packet_message, 0, nullptr);
    NodeRecord& n = g_nodes.nodes[0];
    EXPECT_FALSE(n.news_or_paused());
    EXPECT_STREQ(n.send.mail_send()->address(), "old@example.org");
    std::vector<Tossed> tossed = replies_as_tossed();
    ASSERT_EQ(tossed.size(), 1u) << logs;
    EXPECT_EQ(tossed[0].subject, m(48));
    EXPECT_EQ(plain_lines(tossed[0].text).substr(0, m(50).size()), m(50));
}

} // namespace
