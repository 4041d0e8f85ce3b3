// Archives made in the test by Debian's archivers: recognition, the header walk and unpacking through
// the configured commands give what lsar (unar), an independent lister, says is inside; a hostile zip
// (a "../../" member and a symlink member) changes nothing outside the private directory.
#include "mailer/freq/archive.h"

#include "mailer/freq/freq_test_util.h"

#include <algorithm>
#include <strings.h>
#include <cstdio>
#include <vector>

namespace {

// The tests make small archives of packets with command-line tools, or take ready ones from the
// fixtures, and compare what the archive functions report with what lsar lists. For unpacking, a
// test first sets the command for the archive type, copies the archive into the inbound directory
// and calls archive_unpack; the names handed to the dispatch hook collect in the fixture's
// dispatched list. Names are sorted before lists are compared, so member order does not matter.
// The last test goes the other way and packs files named in a list.
const std::string fixtures = CORVANE_SOURCE_DIR "/mailer/freq/testdata/";

// On CI a missing tool is recorded as a failure, so a test cannot drop out there unnoticed; the
// result is still false and the caller skips as elsewhere.
bool have(const char* tool) {
    std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (system(probe.c_str()) == 0) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << tool << " is not installed";
    return false;
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, not in
// a helper that gives a value.
#define NEED(tool)                                                                                           \
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed"

int sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str());
}

// The member names lsar lists, sorted (its first line names the archive and its format).
std::vector<std::string> lsar_names(const std::string& archive) {
    std::vector<std::string> names;
    FILE* p = popen(("lsar '" + archive + "' 2>/dev/null").c_str(), "r");
    if (!p) return names;
    char line[1024];
    bool first = true;
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (first) {
            first = false;
            continue;
        }
        if (!s.empty()) names.push_back(s);
    }
    pclose(p);
    std::sort(names.begin(), names.end());
    return names;
}

// The dispatch hook is a plain function without a context argument, so record reaches the running
// test through the static current. SetUp must therefore set current before it installs the hook.
struct ArchiveTools : FreqHome {
    std::string src;
    std::vector<std::string> dispatched;
    static ArchiveTools* current;
    static void record(const char*, const char* name, NodeRecord*) { current->dispatched.push_back(name); }

    void SetUp() override {
        FreqHome::SetUp();
        src = home / "src/";
        mkdir(src.c_str(), 0755);
        write_text(src + "0000abcd.pkt", std::string(3000, 'p'));
        write_text(src + "00001234.pkt", "second packet");
        current = this;
        archive_set_dispatch(record);
    }
    void TearDown() override {
        // The hook goes first, because current still points at this fixture, which is about to be
        // destroyed.
        archive_set_dispatch(nullptr);
        FreqHome::TearDown();
    }
    std::vector<std::string> sorted_dispatched() {
        std::vector<std::string> d = dispatched;
        std::sort(d.begin(), d.end());
        return d;
    }
};
ArchiveTools* ArchiveTools::current = nullptr;

struct MadeArchive {
    const char* tool;
    const char* file;
    const char* make; // run in the source directory; %s is the archive
    int type;
};

// Recognition uses the whole table; the header walk and unpacking tests take just its zip and arj
// rows.
const MadeArchive made[] = {
    {.tool = "zip", .file = "a.zip", .make = "zip -q %s 0000abcd.pkt 00001234.pkt", .type = ARCHIVE_ZIP},
    {.tool = "7z",
     .file = "b.zip",
     .make = "7z a -tzip -bd -y %s 0000abcd.pkt 00001234.pkt",
     .type = ARCHIVE_ZIP},
    {.tool = "arj", .file = "c.arj", .make = "arj a -y %s 0000abcd.pkt 00001234.pkt", .type = ARCHIVE_ARJ},
    {.tool = "gzip", .file = "d.gz", .make = "gzip -c 0000abcd.pkt > %s", .type = ARCHIVE_GZIP},
    {.tool = "compress", .file = "e.z", .make = "compress -c 0000abcd.pkt > %s", .type = ARCHIVE_COMPRESS},
    // Named against its kind: the bytes decide.
    {.tool = "zip", .file = "f.arj", .make = "zip -q %s 0000abcd.pkt", .type = ARCHIVE_ZIP},
};

// Puts the quoted archive path in place of the first %s, which the command must contain, or
// replace throws. Changing to the source directory first keeps the member names bare. The path is
// returned even when the tool failed, so the caller has to notice a missing archive.
std::string make_archive(const MadeArchive& m, const std::string& src, const std::string& out) {
    std::string command = m.make;
    command.replace(command.find("%s"), 2, "'" + out + "'");
    sh("cd '" + src + "' && " + command);
    return out;
}

TEST_F(ArchiveTools, RecognisedByTheirBytes) {
    for (const MadeArchive& m : made) {
        if (!have(m.tool)) continue;
        std::string out = make_archive(m, src, home / m.file);
        ASSERT_TRUE(exists(out)) << m.make;
        EXPECT_EQ(archive_detect_path(out.c_str()), m.type) << m.file;
    }
}

TEST_F(ArchiveTools, HeaderWalkAgreesWithLsar) {
    NEED("lsar");
    std::vector<std::string> archives;
    for (const MadeArchive& m : made)
        if ((m.type == ARCHIVE_ZIP || m.type == ARCHIVE_ARJ) && have(m.tool))
            archives.push_back(make_archive(m, src, home / m.file));
    for (const char* f : {"one.arc", "one.lzh", "one.rar"})
        archives.push_back(fixtures + f);
    for (const std::string& a : archives) {
        std::vector<std::string> names;
        // The type comes from detection, not from the table, so a wrongly recognised archive shows
        // up here too.
        archive_list_members(a.c_str(), archive_detect_path(a.c_str()), &names);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, lsar_names(a)) << a;
        // Without this, two readers that both found nothing would count as agreeing.
        EXPECT_FALSE(names.empty()) << a;
    }
}

struct Unpacker {
    const char* tool;
    int type;
    const char* command;
    uint8_t style;
};

// Working settings for Debian's archivers, as the default home writes them.
const Unpacker unpackers[] = {
    {.tool = "unzip", .type = ARCHIVE_ZIP, .command = "unzip -o -qq", .style = 9},
    {.tool = "arj", .type = ARCHIVE_ARJ, .command = "arj e -y", .style = 6},
    {.tool = "unar", .type = ARCHIVE_ARC, .command = "unar -q -f -D", .style = 1},
    {.tool = "unar", .type = ARCHIVE_RAR, .command = "unar -q -f -D", .style = 1},
    // lhasa's lha would do too, but it writes the names of MS-DOS archives in lower case.
    {.tool = "unar", .type = ARCHIVE_LHARC, .command = "unar -q -f -D", .style = 1},
};

TEST_F(ArchiveTools, UnpackingGivesWhatLsarLists) {
    NEED("lsar");
    struct Case {
        std::string archive;
        int type;
    };
    std::vector<Case> cases;
    for (const MadeArchive& m : made)
        if ((m.type == ARCHIVE_ZIP || m.type == ARCHIVE_ARJ) && have(m.tool))
            cases.push_back({make_archive(m, src, home / m.file), m.type});
    cases.push_back({fixtures + "one.arc", ARCHIVE_ARC});
    cases.push_back({fixtures + "one.rar", ARCHIVE_RAR});
    cases.push_back({fixtures + "one.lzh", ARCHIVE_LHARC});
    for (const Unpacker& u : unpackers)
        if (have(u.tool)) set_command(CMD_LIST_UNPACK, unsigned(u.type), u.command, u.style);
    for (const Case& c : cases) {
        // Works on a copy, since a successful unpack removes the bundle and the fixtures must
        // stay. Archives of one type share a name, hence the overwriting.
        std::string received = inbound + "bundle." + std::to_string(c.type);
        std::filesystem::copy_file(c.archive, received, std::filesystem::copy_options::overwrite_existing);
        // The hook only appends: without this, a second two-packet archive would show four names.
        dispatched.clear();
        int n = archive_unpack(received.c_str(), inbound.c_str(), c.type, nullptr);
        std::vector<std::string> expect = lsar_names(c.archive);
        EXPECT_EQ(n, int(expect.size())) << c.archive;
        EXPECT_EQ(sorted_dispatched(), expect) << c.archive;
        EXPECT_FALSE(exists(received)) << c.archive;
        for (const std::string& name : expect) {
            // The hook leaves the unpacked files in place, and the made archives share member
            // names, so they are cleared before the next case.
            std::filesystem::remove(inbound + name);
        }
    }
}

// lhasa's lha as the LHArc unpacker: it writes the names of MS-DOS archives in lower case, which the
// dispatcher's name tests (any case) do not mind.
TEST_F(ArchiveTools, LhasaUnpacksOurLharcFixture) {
    NEED("lha");
    NEED("lsar");
    set_command(CMD_LIST_UNPACK, ARCHIVE_LHARC, "lha xf", 1);
    std::string received = inbound + "bundle.lzh";
    std::filesystem::copy_file(fixtures + "one.lzh", received);
    ASSERT_EQ(archive_unpack(received.c_str(), inbound.c_str(), ARCHIVE_LHARC, nullptr), 1);
    std::vector<std::string> expect = lsar_names(fixtures + "one.lzh");
    ASSERT_EQ(dispatched.size(), expect.size());
    EXPECT_EQ(strcasecmp(dispatched[0].c_str(), expect[0].c_str()), 0) << dispatched[0];
    // Opened by the dispatched name, because the file on disk has lha's spelling, which may differ
    // in case from lsar's.
    EXPECT_EQ(read_text(inbound + dispatched[0]), "packet");
}

// A zip with a member "../../victim.req" and a symlink member pointing at the victim, written by
// Python's zipfile so that no archiver cleaned it up first.
TEST_F(ArchiveTools, HostileZipChangesNothingOutside) {
    NEED("unzip");
    NEED("python3");
    std::string victim = home / "victim.req";
    write_text(victim, "untouched");
    std::string zip = home / "evil.zip";
    // In a zip the upper 16 bits of external_attr hold the Unix mode when create_system is 3
    // (Unix). Mode 0o120777 marks a symlink, and the member's data is then the link's target, here
    // the victim's path. mail.pkt is an ordinary member that must still arrive.
    std::string py = "import zipfile\n"
                     "z = zipfile.ZipFile('" +
                     zip +
                     "', 'w')\n"
                     "z.writestr('../../victim.req', 'overwritten')\n"
                     "i = zipfile.ZipInfo('link.req')\n"
                     "i.external_attr = 0o120777 << 16\n"
                     "i.create_system = 3\n"
                     "z.writestr(i, '" +
                     victim +
                     "')\n"
                     "z.writestr('mail.pkt', 'packet')\n"
                     "z.close()\n";
    write_text(home / "mk.py", py);
    ASSERT_EQ(sh("python3 '" + (home / "mk.py") + "'"), 0);
    // Without -j, as an operator might configure it: unzip itself decides what the names become.
    for (uint8_t style : {uint8_t(9), uint8_t(1)}) {
        set_command(CMD_LIST_UNPACK, ARCHIVE_ZIP, "unzip -o -qq", style);
        std::string received = inbound + "evil.zip";
        std::filesystem::copy_file(zip, received, std::filesystem::copy_options::overwrite_existing);
        dispatched.clear();
        // The result is left open; the checks below judge by the files on disk and the names
        // dispatched.
        archive_unpack(received.c_str(), inbound.c_str(), ARCHIVE_ZIP, nullptr);
        EXPECT_EQ(read_text(victim), "untouched");
        for (auto& e : std::filesystem::recursive_directory_iterator(home.path)) {
            // symlink_status looks at the entry itself; status would follow a link and report its
            // target instead.
            EXPECT_FALSE(std::filesystem::is_symlink(e.symlink_status())) << e.path();
        }
        for (auto& e : std::filesystem::directory_iterator(inbound)) {
            EXPECT_FALSE(std::filesystem::is_directory(e.status())) << e.path(); // no private directory left
        }
        // The good packet must get through, so refusing the whole zip would not pass.
        EXPECT_TRUE(std::find(dispatched.begin(), dispatched.end(), "mail.pkt") != dispatched.end());
        EXPECT_TRUE(std::find(dispatched.begin(), dispatched.end(), "link.req") == dispatched.end());
        // Empties the inbound directory, so the second style does not find the first round's
        // files.
        for (auto& e : std::filesystem::directory_iterator(inbound))
            std::filesystem::remove(e.path());
    }
}

TEST_F(ArchiveTools, PackedWith7zThroughAListFile) {
    NEED("7z");
    NEED("lsar");
    set_command(CMD_LIST_PACK, 0, "7z a -tzip -bd -y", '@');
    write_text(home / "list.tvt", src + "0000abcd.pkt\n" + src + "00001234.pkt\n");
    std::string out = work_dir + "out.zip";
    ASSERT_EQ(archive_pack(0, out.c_str(), (home / "list.tvt").c_str()), 0);
    // The list gives full paths, but 7z stores just the file names. "00001234.pkt" sorts first
    // because digits come before letters.
    EXPECT_EQ(lsar_names(out), (std::vector<std::string>{"00001234.pkt", "0000abcd.pkt"}));
}

} // namespace
