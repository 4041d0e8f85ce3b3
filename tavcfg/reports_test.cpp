// The node reports and the manual: golden texts of three nodes (one never used), with LF and CR LF, the
// totals from the summed volumes, the reset read back from nodes.tav, masked secrets and the mode of a
// file that shows them; the manual's pages, headings, wrapping and includes.
#include "tavcfg/manual.h"
#include "tavcfg/reports.h"
#include "tavcfg/tavcfg.h"

#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/node_transport.h"
#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the report writers against three hand-made nodes and the manual builder against small
// texts whose pages can be counted by hand. The report tests share one fixture: it fixes clock and
// time zone, saves the nodes through the real configuration code, reads them back and works in a
// temporary directory, so each test sees stored data and leaves its files there. The manual tests
// need no fixture; they feed strings to manual_build, which fetches included topics through
// read_topic. That function returns the shared text `included`, so a test that includes topic 7
// sets it first.
int64_t report_now = 0;
int64_t report_wall() {
    return report_now;
}
int64_t report_monotonic() {
    return 0;
}
const ClockSource report_clock = {report_wall, report_monotonic};

const uint32_t DAY = 86400;
const uint32_t T0 = 1700000000; // Tue Nov 14 2023, 22:13 UTC

// Builds a node wholly in memory. The three times are seconds since 1970, and 0 stands for never.
// The pages filled here are flagged PAGE_LOADED by hand, since nothing has read them from a file.
NodeRecord make_node(const char* name, uint16_t node_number, uint32_t created, uint32_t received, uint32_t sent,
                     uint32_t in_files, uint32_t in_volume, uint32_t out_files, uint32_t out_volume) {
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, node_number, 0}};
    node_set_identity(&n, a, 1, name);
    n.set_node_id(0x1000u + node_number);
    n.set_kinds(NODE_KIND_BINKP, NODE_KIND_BINKP);
    // The settings view works directly on these bytes, so they get their full size, zeroed, before
    // the view is made. The send page is copied only after the setters have run, which gives both
    // directions the same settings.
    n.poll.bytes.assign(NodeBinkpSettings::size, 0);
    NodeBinkpSettings b{n.poll.bytes.data()};
    b.set_hosts("hub.example.org:24554");
    b.set_domain("fidonet");
    b.set_timeout_seconds(60);
    b.set_block_size(4096);
    n.send.bytes = n.poll.bytes;
    n.pages[SUB_POLL].flags = n.pages[SUB_SEND].flags = PAGE_LOADED;
    n.stats.set_created(created);
    n.stats.set_last_received(received);
    n.stats.set_last_sent(sent);
    n.stats.set_received_files(in_files);
    n.stats.set_received_volume(in_volume);
    n.stats.set_sent_files(out_files);
    n.stats.set_sent_volume(out_volume);
    n.pages[SUB_STATS].flags = PAGE_LOADED;
    return n;
}

struct Reports : ::testing::Test {
    TestHome home;
    TempDir cwd;
    char saved[4096] = {};
    // The order matters: clock and home are set before the configuration is loaded, the nodes are
    // saved before reload() reads them back, and the old directory is noted before the change to
    // the temporary one.
    void SetUp() override {
        // T0 is 22:13 UTC, so a zone two hours or more to the east would already show November 15.
        // With the zone fixed, the golden dates hold on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // The wall clock counts nanoseconds, hence the widening to 64 bits before the
        // multiplication. Thirty days after November 14 make December 14, 2023, the date in the
        // report titles.
        report_now = int64_t(T0 + 30 * DAY) * 1000000000LL;
        clock_set_source(&report_clock);
        config_set_home(home.path.c_str());
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        free_node_table();
        g_nodes.nodes.push_back(make_node("hub", 2, T0, T0 + DAY, T0 + 2 * DAY, 3, 48, 5, 48));
        g_nodes.nodes.push_back(make_node("never", 3, 0, 0, 0, 0, 0, 0, 0));
        g_nodes.nodes.push_back(make_node("point", 4, T0 + 3 * DAY, T0 + 4 * DAY, 0, 1, 48, 2, 48));
        g_nodes.nodes[0].passwords.texts[NODE_PASSWORD_SESSION] = "secret";
        g_nodes.nodes[0].pages[SUB_PASSWORD].flags = PAGE_LOADED;
        g_config.set_node_count(3);
        ASSERT_EQ(save_general_config(), 1);
        reload();
        ASSERT_TRUE(getcwd(saved, sizeof saved));
        ASSERT_EQ(chdir(cwd.path.c_str()), 0);
        show_secrets = 1;
    }
    // The members home and cwd are destroyed after this runs, so the process steps out of the
    // temporary directory first. The clock, the tables and show_secrets are global and would
    // otherwise leak into the next test.
    void TearDown() override {
        EXPECT_EQ(chdir(saved), 0);
        clock_set_source(nullptr);
        free_node_table();
        free_general_config();
        show_secrets = 0;
    }
    // Drops everything in memory and loads it again, so that what follows comes from the files. A
    // failed ASSERT here ends only this helper, not the test that called it.
    void reload() {
        free_node_table();
        free_general_config();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        ASSERT_EQ(g_nodes.nodes.size(), 3u);
    }
    std::string file(const char* name) {
        std::vector<uint8_t> b = read_bytes(cwd / name);
        return std::string(b.begin(), b.end());
    }
};

// Each used node has a volume of 48 in either direction, shown as 1 KB. The totals come from the
// sum 96 and show 3, where adding up the rounded cells 1 + 0 + 1 would give 2.
const char* const stats_golden =
    "Traffic of the nodes, Thursday, December 14, 2023\n"
    "===========================================================================\n"
    "Node               |   Files |  KB out |   Files |   KB in | Counted since\n"
    "                   |     out |         |      in |         |\n"
    "===========================================================================\n"
    "  2:5020/2.0@      |       5 |       1 |       3 |       1 | 11/14/2023\n"
    "  2:5020/3.0@      |       0 |       0 |       0 |       0 | never\n"
    "  2:5020/4.0@      |       2 |       1 |       1 |       1 | 11/17/2023\n"
    "---------------------------------------------------------------------------\n"
    "             Total |       7 |       3 |       4 |       3\n";

TEST_F(Reports, StatsWithTotalsFromTheSummedVolumes) {
    std::string text = stats_report_text(0);
    // The address column is right-aligned in 18 cells.
    std::string golden = stats_golden;
    for (const char* a : {"2:5020/2.0", "2:5020/3.0", "2:5020/4.0"}) {
        std::string padded = std::string(18 - strlen(a), ' ') + a;
        // The search text is 19 characters long and 18 are replaced, so the blank before the bar
        // stays. "2:5020/2.0" has 10 characters and gets 8 blanks in front.
        golden.replace(golden.find(std::string("  ") + a + "@      "), 18, padded);
    }
    EXPECT_EQ(text, golden);
    g_config.set_crlf_lines(0);
    ASSERT_EQ(write_stats_report(0), 1);
    EXPECT_EQ(file("stats.txt"), golden);
    // The setting is changed in memory only, and the same file is written again. The second
    // comparison therefore also shows that the longer text replaces the first one completely.
    g_config.set_crlf_lines(1);
    ASSERT_EQ(write_stats_report(0), 1);
    std::string crlf;
    for (char c : golden) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(file("stats.txt"), crlf);
}

TEST_F(Reports, DatesOfThreeNodesOneNeverUsed) {
    std::string text = dates_report_text();
    EXPECT_NE(text.find("Last transfers of the nodes, Thursday, December 14, 2023\n"), std::string::npos);
    // The columns are last received, last sent and counted since. For node 2 these are one day,
    // two days and no days after T0. Node 4 has received but never sent, so a single row can mix
    // dates with "never".
    EXPECT_NE(text.find("        2:5020/2.0 | 11/15/2023 | 11/16/2023 | 11/14/2023\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        2:5020/3.0 |      never |      never |      never\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        2:5020/4.0 | 11/18/2023 |      never | 11/17/2023\n"), std::string::npos) << text;
    ASSERT_EQ(write_dates_report(), 1);
    EXPECT_EQ(file("dates.txt"), text);
}

TEST_F(Reports, TheResetIsReadBackAsZerosAndTodaysDate) {
    ASSERT_EQ(write_stats_report(1), 1);
    // Without this reload the text would be built from the nodes still in memory and would not
    // show that the reset reached the disk.
    reload();
    std::string text = stats_report_text(0);
    EXPECT_NE(text.find("        2:5020/2.0 |       0 |       0 |       0 |       0 | 12/14/2023\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("             Total |       0 |       0 |       0 |       0\n"), std::string::npos) << text;
    load_node_all(&g_nodes.nodes[0]);
    EXPECT_EQ(g_nodes.nodes[0].stats.last_received(), T0 + DAY) << "the last transfer dates stay";
}

TEST_F(Reports, SecretsAreMaskedUnlessShownAndAFileWithThemIs0600) {
    // The masked report is written first, the open one second to the same name. The mode 0600 must
    // therefore hold for a report whose file already exists with 0644, not just for a new one.
    show_secrets = 0;
    ASSERT_EQ(write_nodelist_report(), 1);
    std::string masked = file("nodelist.txt");
    EXPECT_EQ(masked.find("secret"), std::string::npos);
    EXPECT_NE(masked.find("session password: ********"), std::string::npos) << masked;
    EXPECT_NE(masked.find("    binkp hub.example.org:24554, online 0:00-24:00, time-out 60 s, block 4096, domain fidonet\n"),
              std::string::npos)
        << masked;
    struct stat st;
    ASSERT_EQ(stat((cwd / "nodelist.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    show_secrets = 1;
    ASSERT_EQ(write_nodelist_report(), 1);
    EXPECT_NE(file("nodelist.txt").find("session password: secret"), std::string::npos);
    ASSERT_EQ(stat((cwd / "nodelist.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Reports, AReportThatCannotBeWrittenFails) {
    ASSERT_EQ(mkdir((cwd / "dates.txt").c_str(), 0755), 0); // a directory where the file should go
    EXPECT_EQ(write_dates_report(), 0);
}

// --- The manual ---

std::string text_of(std::initializer_list<const char*> lines) {
    // Ends each line with the byte 0x7f, which is the line separator of the manual's source texts.
    // The last line gets one as well.
    std::string t;
    for (const char* l : lines) t += std::string(l) + "\x7f";
    return t;
}

std::string included;
bool read_topic(uint32_t n, std::string* text) {
    // Only topic 7 exists. Any other number reports failure and leaves *text untouched.
    if (n != 7) return false;
    *text = included;
    return true;
}

// Pages as the lines between form feeds, without the CRs.
std::vector<std::vector<std::string>> pages_of(const std::string& doc) {
    std::vector<std::vector<std::string>> pages(1);
    std::string line;
    for (char c : doc) {
        if (c == '\r') continue;
        if (c == '\f') {
            // The footer is followed directly by the form feed, without a line end, so the pending
            // line is added here or the page would lose its footer. A pending line at the very end
            // of the text, with neither mark after it, is dropped.
            if (!line.empty()) pages.back().push_back(line);
            line.clear();
            pages.emplace_back();
        } else if (c == '\n') {
            pages.back().push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // A document that ends in a form feed has opened one page too many, and that empty page is
    // removed. An empty document gives no pages at all.
    if (pages.back().empty()) pages.pop_back();
    return pages;
}

TEST(Manual, RomanNumbersUpToNinetyNineThenDecimal) {
    struct Case {
        int n;
        bool decimal;
        const char* text;
    } cases[] = {{.n = 12, .decimal = false, .text = "xii"}, {.n = 12, .decimal = true, .text = "12"},
                 {.n = 49, .decimal = false, .text = "xlix"}, {.n = 99, .decimal = false, .text = "xcix"},
                 {.n = 100, .decimal = false, .text = "100"}};
    for (const Case& c : cases) EXPECT_EQ(manual_page_number(c.n, c.decimal), c.text) << c.n;
}

// Two sets of eight settings: the first shapes the contents pages, the second the body pages. The
// golden text shows their marks, "C", "c", decimal numbers and "=" against "B", "R", "p", roman
// numbers and "-".
const char* const layout_lines[] = {"C", "", "c", "decimal", "=", "0", "20", "14",
                                    "B", "R", "p", "roman", "-", "0", "20", "14"};

std::string master(std::initializer_list<const char*> body) {
    std::string t;
    for (const char* l : layout_lines) t += std::string(l) + "\x7f";
    for (const char* l : body) t += std::string(l) + "\x7f";
    return t + "\x7f"; // the link targets
}

TEST(Manual, GoldenSmallManual) {
    // The included topic includes itself again in its third line, so the golden text also proves
    // that the inner include adds nothing.
    included = text_of({"`\tA title that goes", "included text", "@@I 7 0", ""});
    std::string doc = manual_build(master({"@@! One", "alpha beta gamma delta", "epsilon",
                                           "long line wrapped here ok", "", "@@I 7 0", "@@! Two"}),
                                   read_topic);
    // "alpha beta gamma delta" has 22 characters for 20 cells, so "delta" is carried to "epsilon".
    // The joined line fits and ends there, although "long" would still have fitted: a carried
    // piece joins one following line, not a whole paragraph.
    const char* golden =
        // The contents: one page, decimal; entries end at the width.
        "\r\nC\r\n====================\r\n\r\n"
        "\r\n"
        "Chapter 1: One ... 1\r\n"
        "\r\n"
        "Chapter 2: Two ... 3\r\n"
        "\r\n\r\n\r\n\r\n"
        "\r\n====================\r\nc                  1\f"
        // Body page i: the heading centred by its parts (13 of 20 cells), the carried piece joined to
        // the next line, the last piece carried; the page is full before the paragraph's end.
        "\r\nB                  R\r\n--------------------\r\n\r\n"
        "\r\n"
        "   Chapter 1: One\r\n"
        "\r\n"
        "alpha beta gamma\r\n"
        "delta epsilon\r\n"
        "long line wrapped\r\n"
        "here ok\r\n"
        "\r\n"
        "\r\n--------------------\r\np                  i\f"
        // Page ii: the paragraph's end, the include (its title line and the cycle gone).
        "\r\nB                  R\r\n--------------------\r\n\r\n"
        "\r\n"
        "included text\r\n"
        "\r\n\r\n\r\n\r\n\r\n\r\n"
        "\r\n--------------------\r\np                 ii\f"
        // Page iii: the second chapter on a page of its own.
        "\r\nB                  R\r\n--------------------\r\n\r\n"
        "\r\n"
        "   Chapter 2: Two\r\n"
        "\r\n"
        "\r\n\r\n\r\n\r\n\r\n"
        "\r\n--------------------\r\np                iii\f";
    EXPECT_EQ(doc, golden);
}

TEST(Manual, PagesHeadingsAndLongWords) {
    // Level-1 headings under an opening "@@$": one that would fall in the last six lines moves on.
    std::vector<std::string> body = {"@@$ Top", "line 1", "line 2", "line 3", "@@! Sub"};
    // Sixty short lines are enough to push the body past its twelfth page, whose number is checked
    // below.
    for (int i = 0; i < 60; i++) body.push_back("filler " + std::to_string(i));
    body.push_back("averyveryverylongwordwithoutablank and more");
    std::string t;
    // The text is put together by hand here because master() takes an initializer list, and this
    // body is a vector filled at run time.
    for (const char* l : layout_lines) t += std::string(l) + "\x7f";
    for (const std::string& l : body) t += l + "\x7f";
    t += "\x7f";
    std::vector<std::vector<std::string>> pages = pages_of(manual_build(t, read_topic));
    // This is an ASSERT because pages[12] is read next; with fewer pages that access would be out
    // of range.
    ASSERT_GE(pages.size(), 13u);
    // Contents page, then body pages; the twelfth body page is numbered xii.
    EXPECT_EQ(pages[12].back(), "p                xii");
    // "Sub" would come at body line 10 of 14 (header 4, blank, heading, blank, 3 lines): a new page.
    bool sub_on_first = false;
    for (const std::string& l : pages[1]) sub_on_first = sub_on_first || l.find("1.1: Sub") != std::string::npos;
    EXPECT_FALSE(sub_on_first);
    bool sub_on_second = false;
    for (const std::string& l : pages[2]) sub_on_second = sub_on_second || l.find("1.1: Sub") != std::string::npos;
    EXPECT_TRUE(sub_on_second);
    // The long word is broken at the width.
    bool broken = false;
    for (const auto& p : pages)
        for (const std::string& l : p) broken = broken || l == "averyveryverylongwor";
    EXPECT_TRUE(broken);
}

TEST(Manual, AnIncludeCycleEndsAndHeadingsDeeperThanTenAreClamped) {
    // Twelve "@@+" ask for more than ten levels. The heading is expected as nine zeros and a 1,
    // and a second pass through the topic would have to number the same heading with a 2.
    included = text_of({"@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+", "@@+",
                        "@@! Deep", "@@I 7 0", ""});
    std::string doc = manual_build(master({"@@I 7 0"}), read_topic);
    EXPECT_NE(doc.find("0.0.0.0.0.0.0.0.0.1:"), std::string::npos) << "ten levels at most";
    EXPECT_EQ(doc.find("0.0.0.0.0.0.0.0.0.2"), std::string::npos) << "the text is not rendered again by its own include";
}

} // namespace
