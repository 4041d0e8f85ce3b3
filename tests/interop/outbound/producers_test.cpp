// A Binkley-style outbound as real programs leave it: crashmail tossing with a packer (bundles behind
// flow lines of each flavour, a point directory, another zone's directory, a crash netmail packet) and
// binkd's "-P" poll. Our scan queues each with the flags its name gives, and the destinations and
// flavours equal what crashmail's own crashlistout lists for the same directories.
#include "tests/interop/binkp/binkd_peer.h"

#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/outbound/scan.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "tests/interop/peer_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// The three classes of flavour a file can have in our queue.
std::string flavour_class(const std::string& crashlistout_type) {
    if (crashlistout_type == "Crash" || crashlistout_type == "Immediate") return "at once";
    if (crashlistout_type == "Hold") return "held";
    return "plain"; // Normal, Direct
}

struct Listed {
    std::string type, address, flow;
    int files;
};

// crashlistout's rows: "Crash    2:5020/3          19-Dec-26 07:58     0M/1   139c0003.clo".
std::vector<Listed> crashlistout(const std::string& dir, int zone) {
    std::string out = run("crashlistout DIRECTORY '" + dir + "' ZONE " + std::to_string(zone) + " 2>&1");
    std::vector<Listed> rows;
    std::regex row(R"(^(Normal|Crash|Hold|Direct|Immediate)\s+(\S+)\s+.*\s(\d+)M/(\d+)\s+(\S+)\s*$)");
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::smatch m;
        std::string line = out.substr(at, end - at);
        if (std::regex_match(line, m, row)) rows.push_back({m[1], m[2], m[5], std::stoi(m[4])});
        at = end + 1;
    }
    return rows;
}

struct Producers : ::testing::Test {
    BinkdPeer binkd; // its outbound is the one crashmail writes
    std::string t, outb, ours;

    void SetUp() override {
        t = binkd.dir;
        outb = t + "/outb";
        for (const char* d : {"/cm/inb", "/cm/tmp", "/cm/netmail", "/cm/bad", "/cm/echo", "/ours/queue", "/ours/work",
                              "/ours/tmp"})
            fs::create_directories(t + d);
        std::ofstream(t + "/cm.prefs")
            << "SYSOP \"Test Sysop\"\nLOGFILE \"" << t << "/cm/log\"\nLOGLEVEL 6\n"
            << "DUPEFILE \"" << t << "/cm/dupes\" 200\nDEFAULTZONE 2\n"
            << "INBOUND \"" << t << "/cm/inb\"\nOUTBOUND \"" << outb << "\"\nTEMPDIR \"" << t << "/cm/tmp\"\n"
            << "CREATEPKTDIR \"" << t << "/cm/tmp\"\nPACKETDIR \"" << outb << "\"\nSTATSFILE \"" << t << "/cm/stats\"\n"
            << "PACKER \"ZIP\" \"zip -j %a %f\" \"unzip -j %a\" \"PK\"\n"
            << "AKA 2:5020/1\nDOMAIN \"fidonet\"\n"
            << "NODE 2:5020/2 \"ZIP\" \"\"\n"
            << "NODE 2:5020/3 \"ZIP\" \"\" CRASH\n"
            << "NODE 2:5020/4 \"\" \"\" HOLD\n"
            << "NODE 2:5020/5 \"ZIP\" \"\" DIRECT\n"
            << "NODE 2:5020/2.7 \"ZIP\" \"\"\n"
            << "NODE 1:100/1 \"\" \"\"\n"
            << "NODE 2:5020/9 \"\" \"\"\n"
            << "ROUTE \"2:5020/6\" \"2:5020/6\" 2:5020/1\nCHANGE * 2:5020/6 Crash\n"
            << "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" << t << "/cm/netmail\"\n"
            << "AREA \"BAD\" 2:5020/1 MSG \"" << t << "/cm/bad\"\n"
            << "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" << t << "/cm/echo\"\n"
            << "EXPORT 2:5020/2 2:5020/3 2:5020/4 2:5020/5 2:5020/2.7 1:100/1 2:5020/9\n";
        ours = t + "/ours/";
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(ours.c_str());
        g_config.set_queue_dir((ours + "queue/").c_str());
        g_config.set_work_dir((ours + "work/").c_str());
        g_config.set_temp_dir((ours + "tmp/").c_str());
        g_config.set_outbound_dir((outb + "/").c_str());
        g_config.set_mailer_kind(MAILER_BINKLEY);
        // Crash mail at once, hold mail held: each flavour shows in the file flags.
        g_config.set_flavour_flags(FLAVOUR_SEND_CRASH | FLAVOUR_CRASH_AT_ONCE);
        g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
        address_set_tables(g_config.akas, {}, {});
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_mask(0);
        free_node_table();
        queue_ids_reset();
        // The flush frees the flow lists the scan hangs on the entries.
        static QueueHooks hooks{};
        hooks.mailer_list_free = outbound_mailer_list_free_hook;
        queue_set_hooks(&hooks);
    }
    void TearDown() override {
        queue_flush();
        queue_set_hooks(nullptr);
        address_set_tables({}, {}, {});
        g_config.akas.clear();
    }
    int crashmail(const char* what) {
        return std::system(("crashmail SETTINGS " + t + "/cm.prefs " + what + " >" + t + "/cm/out.txt 2>&1").c_str());
    }
    void crashwrite(const std::string& args) {
        std::ofstream(t + "/text") << "Hello\n";
        ASSERT_EQ(std::system(("crashwrite DIR " + t + "/cm/inb TEXT " + t + "/text " + args + " >/dev/null 2>&1").c_str()), 0);
    }
};

TEST_F(Producers, QueuedFlavoursEqualWhatCrashlistoutLists) {
    REQUIRE_PEER("crashmail");
    REQUIRE_PEER("zip");
    REQUIRE_AVAILABLE(binkd_path(), "binkd");
    // An echomail for every downlink, and a netmail that crashmail routes crash and unpacked.
    crashwrite("FROMNAME 'A B' FROMADDR 2:5020/9 TONAME All TOADDR 2:5020/1 SUBJECT Echo AREA TEST.ECHO");
    poll(nullptr, 0, 1100); // crashwrite names its packets by the second
    crashwrite("FROMNAME 'A B' FROMADDR 2:5020/9 TONAME 'C D' TOADDR 2:5020/6 PKTTOADDR 2:5020/1 SUBJECT Net");
    ASSERT_EQ(crashmail("TOSS"), 0) << slurp(t + "/cm/out.txt");
    // binkd's poll of 2:5020/8, whose call nobody answers.
    binkd.configure("", free_port(), "pw", 0, "2:5020/1", "2:5020/8");
    binkd.call_once({}, "2:5020/8@fidonet");
    binkd.wait(30000);

    // Every file was written a moment ago: aged, so that the scan takes them now.
    auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string& d : {outb, outb + ".001"}) {
        ASSERT_TRUE(fs::is_directory(d)) << d << slurp(t + "/cm/out.txt");
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(d)) fs::last_write_time(e.path(), an_hour_ago);
    }
    std::vector<Listed> listed = crashlistout(outb, 2);
    for (const Listed& l : crashlistout(outb + ".001", 1)) listed.push_back(l);

    flow_scan_outbound();

    std::set<std::pair<std::string, std::string>> queued, expected;
    std::map<std::string, std::vector<uint32_t>> flags_of; // file flags per destination
    for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
        char a[FTN_ADDRESS_TEXT] = "";
        ASSERT_TRUE(e->node && !e->node->addresses.empty());
        format_address(a, &e->node->addresses[0]);
        QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
        for (QueueRecord* r = chain; r; r = r->next) {
            if (r->type() != QREC_FILE_TO_SEND) continue;
            uint32_t f = r->file_flags();
            flags_of[a].push_back(f);
            queued.insert({a, f & QF_AT_ONCE ? "at once" : f & QF_HELD ? "held" : "plain"});
        }
        queue_chain_free(chain);
    }
    bool poll_listed = false;
    for (const Listed& l : listed) {
        if (l.files == 0) {
            // A poll: nothing to send; it stays binkd's, as its flow file does.
            EXPECT_EQ(l.address, "2:5020/8");
            EXPECT_EQ(l.type, "Direct") << "binkd's poll flavour";
            EXPECT_FALSE(flags_of.count(l.address));
            EXPECT_TRUE(fs::exists(outb + "/" + l.flow));
            poll_listed = true;
            continue;
        }
        expected.insert({l.address, flavour_class(l.type)});
    }
    EXPECT_TRUE(poll_listed);
    EXPECT_EQ(expected.size(), 7u) << "four downlinks, a point, another zone and the crash netmail";
    EXPECT_EQ(queued, expected);

    // The flags the names and flow lines give: "^" lines are deleted after sending, a netmail packet
    // is a packet deleted after sending.
    for (const auto& [address, flags] : flags_of)
        for (uint32_t f : flags) {
            EXPECT_TRUE(f & QF_DELETE) << address;
            EXPECT_EQ((f & QF_PACKET) != 0, address == "2:5020/6") << address;
        }
}

} // namespace
