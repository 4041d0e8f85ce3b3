// Packing with Debian's packers: 7z through a list file gives the archives the limit asks for, and
// crashmail, as the remote would, unpacks our bundle with unzip and tosses the packet inside.
#include "mailer/freq/pack.h"

#include "core/config/nodes.h"
#include "core/os/util.h"
#include "mailer/freq/freq_test_util.h"
#include "mailer/packet/packet_test_util.h"
#include "peer_util.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Runs lsar on the archive and returns its entry names, sorted so that a comparison does not
// depend on the order inside the archive. When popen fails or lsar prints nothing the list is
// empty, so the caller's comparison fails instead of the test crashing.
std::vector<std::string> listed(const std::string& archive) {
    std::vector<std::string> names;
    FILE* p = popen(("lsar '" + archive + "' 2>/dev/null").c_str(), "r");
    char line[1024];
    for (bool first = true; p && fgets(line, sizeof line, p); first = false) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // The first line of lsar's output is a heading and not an entry, so it is dropped. The
        // loop clears the flag only after a line has been handled.
        if (!first && !s.empty()) names.push_back(s);
    }
    if (p) pclose(p);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds one packer to the home that FreqHome prepares, so the base SetUp has to run first. The
// record names list entry 0 as command 1.
struct PackTools : FreqHome {
    NodePackingRecord record;
    void SetUp() override {
        FreqHome::SetUp();
        set_command(CMD_LIST_PACK, 0, "7z a -tzip -bd -y", '@');
        // This name also becomes the extension: the template "bundle#" has none, yet the archive
        // expected below is bundle1.zip.
        ArchiverEntry{g_config.lists[CMD_LIST_PACK].entry(0)}.set_name("zip");
        record.set_pack_command(1);
    }
};

// The limit counts the files' own sizes. 60 + 60 = 120 KB is over 100, so the second packet opens
// a new archive, and 60 + 30 = 90 KB still fits there. Runs of one letter compress to almost
// nothing, so a limit on compressed size would have put all three into one archive.
TEST_F(PackTools, LimitOf100KbWith60And60And30KbGivesTwoArchives) {
    REQUIRE_PEER("7z");
    REQUIRE_PEER("lsar");
    std::vector<PackFile> files;
    const struct {
        const char* name;
        size_t kb;
    } sizes[] = {{"00000001.pkt", 60}, {"00000002.pkt", 60}, {"00000003.pkt", 30}};
    for (auto& s : sizes) {
        std::string path = home / s.name;
        write_text(path, std::string(s.kb * 1024, 'x'));
        // With an empty send name the entry is expected under the file's own base name.
        files.push_back({.path = path, .send_name = "", .size = s.kb * 1024});
    }
    record.set_archive_limit_kb(100);
    record.set_name_template("bundle#");
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/2", &record, files, &archives), PACK_DONE);
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives[0], work_dir + "bundle1.zip");
    EXPECT_EQ(listed(archives[0]), std::vector<std::string>{"00000001.pkt"});
    EXPECT_EQ(listed(archives[1]), (std::vector<std::string>{"00000002.pkt", "00000003.pkt"}));
}

TEST_F(PackTools, CrashmailTossesOurBundle) {
    REQUIRE_PEER("7z");
    REQUIRE_PEER("crashmail");
    REQUIRE_PEER("unzip");
    set_test_tables();
    std::string t = home / "cm";
    // The empty string comes first, so that the parent directory exists before its subdirectories
    // are made.
    for (const char* d : {"", "/inb", "/outb", "/tmp", "/netmail", "/bad"})
        mkdir((t + d).c_str(), 0700);
    std::string prefs = t + "/crashmail.prefs";
    // crashmail plays 2:5020/1 and knows us as 2:5020/2. The packet password PKTPW and both
    // addresses have to agree with the packet built below.
    write_text(prefs, "SYSOP \"Test Sysop\"\nLOGFILE \"" + t +
                          "/crashmail.log\"\nLOGLEVEL 6\n"
                          "DUPEFILE \"" +
                          t +
                          "/dupes\" 200\nDEFAULTZONE 2\n"
                          "INBOUND \"" +
                          t + "/inb\"\nOUTBOUND \"" + t + "/outb\"\nTEMPDIR \"" + t +
                          "/tmp\"\n"
                          "CREATEPKTDIR \"" +
                          t + "/tmp\"\nPACKETDIR \"" + t +
                          "/outb\"\n"
                          "STATSFILE \"" +
                          t +
                          "/crashmail.stats\"\n"
                          "PACKER \"ZIP\" \"/usr/bin/zip -j %a %f\" \"/usr/bin/unzip -j %a\" \"PK\"\n"
                          "AKA 2:5020/1\nDOMAIN \"fidonet\"\nNODE 2:5020/2 \"ZIP\" \"PKTPW\"\n"
                          "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" +
                          t +
                          "/netmail\"\n"
                          "AREA \"BAD\" 2:5020/1 MSG \"" +
                          t + "/bad\"\n");
    // A packet queued under a temporary name goes into the bundle under its send name.
    std::vector<TestMessage> m(1);
    m[0].from = "Our Sysop";
    m[0].to = "Test Sysop";
    m[0].subject = "Packed netmail";
    m[0].origin = FtnAddress{1, 2, 5020, 2, 0};
    m[0].destination = FtnAddress{1, 2, 5020, 1, 0};
    m[0].text = "Inside our archive\r";
    std::string packet = home / "queued.tmp";
    build_packet(packet, PKT_TYPE2PLUS, m, "PKTPW", true, FtnAddress{1, 2, 5020, 2, 0},
                 FtnAddress{1, 2, 5020, 1, 0});
    struct stat st;
    // The size handed to pack_files is taken from the finished packet, so a packet that was not
    // written ends the test here.
    ASSERT_EQ(stat(packet.c_str(), &st), 0);
    // The extension is that of an FTN bundle for a Sunday, the kind of name a tosser looks for in
    // its inbound.
    record.set_name_template("0000####.su0");
    std::vector<std::string> archives;
    ASSERT_EQ(pack_files("2:5020/1", &record,
                         {{.path = packet, .send_name = "0badf00d.pkt", .size = uint64_t(st.st_size)}},
                         &archives),
              PACK_DONE);
    ASSERT_EQ(archives.size(), 1u);
    std::string bundle = t + "/inb/" + path_base_name(archives[0].c_str());
    std::filesystem::copy_file(archives[0], bundle);
    // The exit status is not looked at; the log, the inbound and the netmail directory decide the
    // result.
    system(("crashmail SETTINGS " + prefs + " TOSS >" + t + "/out.txt 2>&1").c_str());
    std::string log = read_text(t + "/crashmail.log");
    EXPECT_NE(log.find("0badf00d.pkt"), std::string::npos) << log;
    EXPECT_FALSE(exists(bundle)) << log;
    // The name crashmail gives the message file is not assumed, so each file in the directory is
    // searched for the text.
    bool found = false;
    for (auto& e : std::filesystem::directory_iterator(t + "/netmail"))
        if (read_text(e.path().string()).find("Inside our archive") != std::string::npos) found = true;
    EXPECT_TRUE(found) << log;
}

} // namespace
