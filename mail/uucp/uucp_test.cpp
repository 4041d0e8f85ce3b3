/*
 * Pins down the names, texts and directory scans of the spool from the outside, with literal
 * expected strings. The first tests take names for given numbers and the search for a free one;
 * the next ones take recipients, the texts built from those names, and the way back from a remote
 * data name to a local one. The scan tests write execute files into a temporary directory and
 * collect what the scan accepts. Tests that fill a directory empty the path cache afterwards,
 * before the search or scan looks at it.
 */
#include "mail/uucp/uucp.h"

#include "core/os/casepath.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One system name serves both as the source of job names and as the peer a U line must name. The
// default is longer than six characters on purpose, so the names must come out cut to "gatewa".
// The slash is added because the spool expects its directory to end with one.
UucpSpool spool_of(const std::string& dir, int scheme, const char* system = "gatewayhost") {
    UucpSpool s;
    s.directory = dir + "/";
    s.job_system = system;
    s.peer_system = system;
    s.grade = 'M';
    s.scheme = uint8_t(scheme);
    return s;
}

// Scheme 2 writes the four hex digits as letters only: 0 to 9 become G to P, while A to F stay. So
// 0x0019 gives G, G, H, P and the name MRGGHP, and 0xAB09 gives ABGP. The last case shows that
// only the low 16 bits count: 0x1FFFF is named like 0xFFFF. No directory is needed, as "/nowhere"
// shows.
TEST(UucpNames, SchemesFromTheExamples) {
    struct Case {
        int scheme;
        uint32_t n;
        const char *command, *data, *execute, *job_id;
    } cases[] = {
        {.scheme = 1, .n = 0x1A, .command = "C.gatewaMr001a", .data = "D.gatewaMr001a", .execute = "X.gatewaMr001a",
         .job_id = "Mr001a"},
        {.scheme = 0, .n = 0x1A, .command = "0MR001A.cmd", .data = "0MR001A.dat", .execute = "0MR001A.xqt",
         .job_id = "MR001A.cmd"},
        {.scheme = 2, .n = 0x19, .command = "MRGGHP.cmd", .data = "MRGGHP.dat", .execute = "MRGGHP.xqt",
         .job_id = "MRGGHP.cmd"},
        {.scheme = 2, .n = 0xAB09, .command = "MRABGP.cmd", .data = "MRABGP.dat", .execute = "MRABGP.xqt",
         .job_id = "MRABGP.cmd"},
        {.scheme = 1, .n = 0x1FFFF, .command = "C.gatewaMrffff", .data = "D.gatewaMrffff", .execute = "X.gatewaMrffff",
         .job_id = "Mrffff"},
    };
    for (const Case& c : cases) {
        UucpSpool s = spool_of("/nowhere", c.scheme);
        UucpJobNames names;
        ASSERT_EQ(1, uucp_names_for(&s, c.n, &names));
        EXPECT_EQ(c.command, names.command) << c.scheme;
        EXPECT_EQ(c.data, names.data);
        EXPECT_EQ(c.execute, names.execute);
        EXPECT_EQ(c.job_id, names.job_id);
    }
    // A scheme without names has to make the search give up at once too, since no number could
    // ever be found free for it.
    UucpSpool none = spool_of("/nowhere", 3);
    UucpJobNames names;
    EXPECT_EQ(0, uucp_names_for(&none, 1, &names));
    uint32_t counter = 0;
    EXPECT_EQ(0, uucp_job_name(&none, &names, &counter));
}

TEST(UucpNames, SearchSkipsTakenNumbersWhateverTheCase) {
    TempDir dir;
    struct Case {
        int scheme;
        std::vector<std::string> present;
        uint32_t start, expected;
    } cases[] = {
        // A data file alone moves all three names on.
        {.scheme = 0, .present = {"0MR001A.dat"}, .start = 0x1A, .expected = 0x1B},
        {.scheme = 0, .present = {"0mr001a.XQT", "0MR001B.cmd"}, .start = 0x1A, .expected = 0x1C},
        // The kind letter of the pattern is lower case; the file on disk is upper case.
        {.scheme = 1, .present = {"C.gatewaMr001a"}, .start = 0x1A, .expected = 0x1B},
        {.scheme = 1, .present = {"d.GATEWAmR001A", "X.gatewaMr001b"}, .start = 0x1A, .expected = 0x1C},
        {.scheme = 2, .present = {"MRGGHP.dat"}, .start = 0x19, .expected = 0x1A},
        // The counter wraps at 16 bits.
        {.scheme = 1, .present = {"C.gatewaMrffff"}, .start = 0xFFFF, .expected = 0},
    };
    for (const Case& c : cases) {
        TempDir d;
        for (const std::string& name : c.present)
            write_text(d / name, "x");
        // The files were made after earlier cases had looked up names, so cached lookups are
        // dropped before the search; a stale entry could make a taken number look free.
        path_cache_clear();
        UucpSpool s = spool_of(d.path, c.scheme);
        UucpJobNames names;
        uint32_t counter = c.start;
        ASSERT_EQ(1, uucp_job_name(&s, &names, &counter)) << c.scheme;
        EXPECT_EQ(c.expected, counter) << c.scheme << " " << c.present[0];
        // The names are built a second time straight from the expected number, which proves that
        // the names handed out belong to the number left in the counter and not to the one before
        // or after it.
        UucpJobNames direct;
        uucp_names_for(&s, c.expected, &direct);
        EXPECT_EQ(direct.command, names.command);
    }
}

// The kinds rotate with n % 3, so each number is blocked by just one file, and a search that
// looked at fewer than all three kinds would find a free number. The start at 0x1234 makes the
// round pass 0xFFFF, wrap to 0 and stop where it began.
TEST(UucpNames, FullDirectoryFailsAfterOneRound) {
    TempDir dir;
    // Every number taken by one kind or another.
    for (uint32_t n = 0; n < 0x10000; n++) {
        char b[32];
        snprintf(b, sizeof b, "%c.gatewaMr%04x", "CDX"[n % 3], n);
        // An empty file is enough, since existence alone makes a number taken. Each descriptor is
        // closed at once, as 65536 open ones would exceed the usual process limit.
        int fd = open((dir / b).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    path_cache_clear();
    UucpSpool s = spool_of(dir.path, 1);
    UucpJobNames names;
    uint32_t counter = 0x1234;
    EXPECT_EQ(0, uucp_job_name(&s, &names, &counter));
    EXPECT_EQ(0x1234u, counter) << "the counter is left alone";
}

// The accepted address ends up on the "C rmail" line, where blanks separate recipients and a line
// break would begin another line of the execute file; hence the cases with a blank and with "\nC
// rnews". The last two checks hold the length limit from both sides, 254 and 255.
TEST(UucpRecipients, OnlySafeAddresses) {
    struct Case {
        const char* address;
        int ok;
    } cases[] = {
        {.address = "user@example.com", .ok = 1},
        {.address = "host!user", .ok = 1},
        {.address = "first.last+tag@sub-domain.example", .ok = 1},
        {.address = "user%relay@gw", .ok = 1},
        {.address = "-oQ/tmp/x@example.com", .ok = 0},
        {.address = "user@example.com;rm", .ok = 0},
        {.address = "a b@example.com", .ok = 0},
        {.address = "\"quoted\"@example.com", .ok = 0},
        {.address = "$(id)@example.com", .ok = 0},
        {.address = "`id`@example.com", .ok = 0},
        {.address = "user@example.com\nC rnews", .ok = 0},
        {.address = "", .ok = 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, uucp_recipient_acceptable(c.address)) << c.address;
    EXPECT_EQ(0, uucp_recipient_acceptable(std::string(255, 'a').c_str()));
    EXPECT_EQ(1, uucp_recipient_acceptable(std::string(254, 'a').c_str()));
}

// Under scheme 1 the local and remote names are the same, so scheme 0 is what tells them apart:
// the local file is 0MR001A.dat, while the remote name is "D.", "gatewa" and the first six
// characters of the job id MR001A.cmd. The execute file names the data by its remote name, because
// it is read on the other side.
TEST(UucpJobFiles, GoldenTexts) {
    UucpSpool s = spool_of("/nowhere", 1);
    UucpJobNames names;
    uucp_names_for(&s, 0x1A, &names);
    EXPECT_EQ("S D.gatewaMr001a D.gatewaMr001a uucp - D.gatewaMr001a 0666\n"
              "S X.gatewaMr001a X.gatewaMr001a uucp - X.gatewaMr001a 0666\n",
              uucp_command_file_text(&names, "gatewayhost"));
    EXPECT_EQ("# Corvane 2.26\nU fred gatewayhost\nZ\nF D.gatewaMr001a\nI D.gatewaMr001a\n"
              "C rmail a@example.com b@example.org\n",
              uucp_execute_file_text(&names, "fred", "gatewayhost", "rmail a@example.com b@example.org"));
    UucpSpool s0 = spool_of("/nowhere", 0);
    uucp_names_for(&s0, 0x1A, &names);
    EXPECT_EQ("S 0MR001A.dat D.gatewaMR001A uucp - 0MR001A.dat 0666\n"
              "S 0MR001A.xqt X.gatewaMR001A uucp - 0MR001A.xqt 0666\n",
              uucp_command_file_text(&names, "gatewayhost"));
    EXPECT_EQ("# Corvane 2.26\nU uucp gatewayhost\nZ\nF D.gatewaMR001A\nI D.gatewaMR001A\nC rnews\n",
              uucp_execute_file_text(&names, "uucp", "gatewayhost", "rnews"));
}

// The first character keeps the case that an 8.3 name loses. Counted from the right, each
// lower-case letter sets a bit, and the low five bits make one digit from 0-9 and A-V: in Mr001a
// the a gives 1 and the r gives 16, together 17, which is H. The system prefix is dropped whatever
// its case; a name of another system keeps its last seven characters, as sysAB12 shows, with 112
// reduced to 16, or G.
TEST(UucpLocalName, FromTheCaseBits) {
    struct Case {
        const char *remote, *system, *local;
    } cases[] = {
        {.remote = "D.gatewaMr001a", .system = "gatewa", .local = "HMr001a.D"},
        {.remote = "D.GATEWAMR001A", .system = "gatewa", .local = "0MR001A.D"},
        {.remote = "D.gatewaxyzab", .system = "gatewa", .local = "Vxyzab.D"},
        {.remote = "D.othersysAB12", .system = "gatewa", .local = "GsysAB12.D"},
        {.remote = "X.ab", .system = "", .local = "3ab.X"},
        {.remote = "D.x", .system = "peer", .local = "1x.D"},
        {.remote = "D.", .system = "peer", .local = ""},
        {.remote = "D", .system = "peer", .local = ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.local, uucp_local_data_name(c.remote, c.system)) << c.remote;
}

class UucpScanTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Runs one scan to its end and returns pairs of execute name and data name, in the order
    // found. The scan must have closed its search by itself when it returned 0, which the check on
    // open verifies.
    std::vector<std::pair<std::string, std::string>> scan(int scheme, int rmail) {
        path_cache_clear();
        UucpSpool s = spool_of(dir.path, scheme, "gatewa");
        UucpScan sc;
        std::vector<std::pair<std::string, std::string>> found;
        std::string data, execute;
        while (uucp_scan_execute_files(&s, &data, &execute, &sc, rmail))
            found.push_back({execute, data});
        EXPECT_FALSE(sc.open);
        return found;
    }
};

// Each rejected file differs from a good one in a single respect, so a failure points at the rule
// that was lost. The data files themselves are never written: the scan judges the execute file
// alone. Results are compared by position, so 0001 has to come before 0012.
TEST_F(UucpScanTest, FindsOurJobsAndPassesOverHostileOnes) {
    write_text(dir / "X.gatewaMr0001", "U uucp gatewa\nF D.gatewaMr0001\nI D.gatewaMr0001\nC rmail a@b.c\n");
    // Lower-case keywords, CR LF, several blanks after the keyword and an upper-case command must
    // all be accepted; being news, this job shows up only in the scan with rmail 0.
    write_text(dir / "x.gatewaNr0002", "u root GATEWA\r\nf   D.gatewaNr0002\r\nc RNEWS\r\n");
    write_text(dir / "X.gatewaMr0003", "U uucp othersys\nF D.gatewaMr0003\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0004", "U uucp gatewa\nF ../../etc/shadow\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0005", "U uucp gatewa\nF D.x/../../y\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0006", "U uucp gatewa\nF /etc/passwd\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0007", "U uucp gatewa\nF D.a\\..\\b\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0008",
               "U uucp gatewa\nF D.gatewaMr0008\n# " + std::string(300, 'x') + "\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0009", "U uucp gatewa\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0010", "U uucp gatewa\nF data\nC rmail a@b.c\n");
    write_text(dir / "X.gatewaMr0011", "U uucp gatewa\nI ../D.x\nC rmail a@b.c\n");
    // Taylor's uux names the input alone for a local job.
    write_text(dir / "X.gatewaX0012", "I D.0001\nU root gatewa\nC rmail user@example.com\n");
    // A directory whose name fits the search pattern must not be taken for an execute file.
    mkdir((dir / "X.directory").c_str(), 0755);
    auto mail = scan(1, 1);
    ASSERT_EQ(2u, mail.size());
    EXPECT_EQ("X.gatewaMr0001", mail[0].first);
    EXPECT_EQ("D.gatewaMr0001", mail[0].second);
    EXPECT_EQ("X.gatewaX0012", mail[1].first);
    EXPECT_EQ("D.0001", mail[1].second);
    auto news = scan(1, 0);
    ASSERT_EQ(1u, news.size());
    EXPECT_EQ("x.gatewaNr0002", news[0].first);
    EXPECT_EQ("D.gatewaNr0002", news[0].second);
}

// Under the DOS schemes the F line still holds the long remote name, so the scan has to translate
// it; under scheme 1 it came back unchanged.
TEST_F(UucpScanTest, DosSchemesMapTheDataName) {
    write_text(dir / "0MR001A.xqt", "U uucp gatewa\nF D.gatewaMr001a\nC rmail x@y.z\n");
    write_text(dir / "0MR001A.cmd", "U uucp gatewa\nF D.gatewaMr001b\nC rmail x@y.z\n"); // not "*.x*"
    auto found = scan(0, 1);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("0MR001A.xqt", found[0].first);
    EXPECT_EQ("HMr001a.D", found[0].second);
}

} // namespace
