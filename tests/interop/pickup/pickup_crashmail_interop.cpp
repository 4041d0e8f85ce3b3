// Two pickup tasks collecting netmail at the same time leave two packets, and crashmail tosses every
// message of both.
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "mail/pickup/task.h"
#include "mail/smtp/account_fields.h"
#include "peer_util.h"
#include "tests/support/support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Every offered message becomes one netmail to 2:5020/1 with its first line as the text.
int netmail_of(PickupContext* c, BufferedFile* file, uint32_t, int) {
    char line[256] = {};
    file_read_line(line, file);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The 34 bytes are the fixed head of a packed message, filled by offset: type, nodes, nets,
    // attribute, a cost left at zero, then the date in a 20-byte field at 14. The date text has 19
    // characters, so byte 33 stays zero and ends it.
    std::string m(34, '\0');
    // Stores the low byte first whatever the host's byte order: 5020 is 0x139C and goes in as 9C
    // 13.
    auto put16 = [&m](size_t at, unsigned v) {
        m[at] = char(v & 0xFF);
        m[at + 1] = char(v >> 8);
    };
    put16(0, 2);
    put16(2, 999);  // origin node
    put16(4, 1);    // destination node
    put16(6, 5020); // origin net
    put16(8, 5020); // destination net
    put16(10, 1);   // private
    memcpy(&m[14], "01 Jan 24  00:00:00", 19);
    // The names follow in the order to, from, subject, each ended by its own NUL. The NUL is
    // appended as a character because one inside a string literal would cut the std::string short.
    m += std::string("Test Sysop") + '\0' + "Gate" + '\0' + "Fetched" + '\0';
    // The packed header has no zone fields, so the INTL line carries the zones, destination before
    // origin.
    m += "\001INTL 2:5020/1 2:5020/999\r" + text + "\r";
    m += '\0';
    // A missing packet or a short write returns 0, so a message that did not reach the packet is
    // not reported as taken.
    if (!c->packet || file_write(m.data(), 1, m.size(), c->packet) != m.size()) return 0;
    c->flags |= 1;
    return 1;
}
const PickupHooks hooks = {.dispatch = netmail_of};

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs two accounts in two threads over separate stores of 20 messages each, then lets crashmail
// toss the shared inbound. The packet count shows that the tasks did not write into one packet,
// and the search at the end shows that each of the 40 texts arrived.
TEST(PickupCrashmail, TwoTasksLeaveTwoPacketsThatTossWhole) {
    REQUIRE_PEER("crashmail");
    TempDir t;
    std::string T = t.path;
    for (const char* d : {"in", "work", "q", "tmp", "a", "b", "outb", "ctmp", "msg", "msg/netmail", "msg/bad"})
        mkdir((t / d).c_str(), 0700);
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    config_set_home(T.c_str());
    g_config.set_temp_dir((T + "/tmp/").c_str());
    g_config.set_queue_dir((T + "/q/").c_str());
    // Both inbound settings name the same directory, so the packets show up in one listing
    // whichever of the two the pickup uses.
    g_config.set_inbound_dir((T + "/in/").c_str());
    g_config.set_secure_inbound_dir((T + "/in/").c_str());
    g_config.set_work_dir((T + "/work/").c_str());
    g_config.set_collect_fetched_netmail(1);
    g_config.set_mail_settings_1368(1); // type 2+
    // This address and the gate below must agree with the header that netmail_of writes and with
    // AKA and NODE in crashmail's settings: 2:5020/1 receives, 2:5020/999 sends.
    g_config.akas = {{0, 2, 5020, 1, 0}};
    FtnAddress gate{0, 2, 5020, 999, 0};
    address_store(g_config.mail_address(), &gate);
    g_config.accounts.assign(2, MailAccount{});
    for (int i = 0; i < 2; i++) {
        g_config.accounts[size_t(i)].set_transport_type(7);
        std::string store = T + (i ? "/b/" : "/a/");
        // For this transport the host field holds a directory path. Each account has its own, so
        // the tasks compete only for the inbound and not for the messages.
        ASSERT_EQ(mail_account_transport(&g_config.accounts[size_t(i)]).set_smtp_hosts(store.c_str()), 1);
        for (int n = 0; n < 20; n++) write_text(store + std::to_string(n) + ".pop", "mail " + std::to_string(i) + "-" + std::to_string(n) + "\n");
    }
    // The hooks are set before either thread starts and cleared only after both joins, so the
    // table does not change under a running pass.
    pickup_set_hooks(&hooks);
    std::thread one([] { pickup_run_account(0, nullptr, 0); });
    std::thread two([] { pickup_run_account(1, nullptr, 0); });
    one.join();
    two.join();
    pickup_set_hooks(nullptr);
    std::vector<std::string> packets = listing(T + "/in");
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(listing(T + "/a").empty());
    EXPECT_TRUE(listing(T + "/b").empty());

    std::string prefs = T + "/crashmail.prefs";
    // DUPEMODE and LOOPMODE send rejected messages to the BAD area instead of dropping them, so
    // the check that msg/bad is empty would reveal them.
    write_text(prefs, "SYSOP \"Test Sysop\"\nLOGFILE \"" + T + "/crashmail.log\"\nLOGLEVEL 6\n"
                      "DUPEFILE \"" + T + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\nDEFAULTZONE 2\n"
                      "INBOUND \"" + T + "/in\"\nOUTBOUND \"" + T + "/outb\"\nTEMPDIR \"" + T + "/ctmp\"\n"
                      "CREATEPKTDIR \"" + T + "/ctmp\"\nPACKETDIR \"" + T + "/outb\"\n"
                      "STATSFILE \"" + T + "/crashmail.stats\"\n"
                      "AKA 2:5020/1\nDOMAIN \"fidonet\"\nNODE 2:5020/999 \"\" \"\"\n"
                      "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + T + "/msg/netmail\"\n"
                      "AREA \"BAD\" 2:5020/1 MSG \"" + T + "/msg/bad\"\n");
    std::system(("crashmail SETTINGS " + prefs + " TOSS >" + T + "/out.txt 2>&1").c_str());
    std::string log = read_text(T + "/crashmail.log");
    EXPECT_TRUE(listing(T + "/in").empty()) << log;
    EXPECT_TRUE(listing(T + "/msg/bad").empty()) << log;
    std::string all;
    for (const std::string& m : listing(T + "/msg/netmail")) all += read_text(T + "/msg/netmail/" + m);
    for (int i = 0; i < 2; i++)
        for (int n = 0; n < 20; n++) {
            // The closing CR keeps numbers apart: without it "mail 0-1" would also be found in
            // "mail 0-10" and a lost message could go unnoticed.
            std::string want = "mail " + std::to_string(i) + "-" + std::to_string(n) + "\r";
            EXPECT_NE(all.find(want), std::string::npos) << want << log;
        }
    g_config.accounts.clear();
}

} // namespace
