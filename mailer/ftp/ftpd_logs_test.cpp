// The transfer-log viewer's rows from fixture logs, its time stamps, and the daily trim of both logs.
#include "mailer/ftp/ftpd_logs.h"

#include "core/config/config.h"
#include "core/lang/lang.h"
#include "mailer/ftp/ftpd_users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks the log time stamps, the viewer's rows and name lists, and the daily trim against files
// written for the purpose. The helper here builds the expected times with mktime in local time, as
// the parser does, so the stamp checks hold in whatever time zone they run. The viewer and trim
// tests share a fixture that supplies the log path; the trim test also sets the global server
// configuration and must put it back.
time_t local(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// The two-digit year is checked on both sides of its special case: 99 is 1999, while 98 is 2098
// and 00 is 2000. A stamp without seconds, one with a trailing character and an empty text give
// -1.
TEST(FtpdLogTime, Stamps) {
    struct {
        const char* text;
        time_t want;
    } rows[] = {
        {"08:05:02 12/19/26", local(2026, 12, 19, 8, 5, 2)},
        {"23:59:59 12/31/99", local(1999, 12, 31, 23, 59, 59)},
        {"00:00:00 01/01/00", local(2000, 1, 1, 0, 0, 0)},
        {"00:00:00 01/01/98", local(2098, 1, 1, 0, 0, 0)},
        {"8:05 12/19/26", -1},
        {"08:05:02 12/19/26x", -1},
        {"", -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ftpd_parse_log_time(r.text), r.want) << r.text;
}

struct FtpdViewerTest : RunStateTest {
    std::string log;
    void SetUp() override {
        RunStateTest::SetUp();
        log = dir / "transfers.log";
    }
};

TEST_F(FtpdViewerTest, RowsOfTheLastSessions) {
    write_text(log, "old,-,10.0.0.1,07:00:00 12/19/26,07:00:10 12/19/26;;;\n"
                    "bob,-,127.0.0.1,08:00:00 12/19/26,08:02:05 12/19/26;/pub/a.txt,/pub/b.txt;/pub/c.txt;\n"
                    "short,line,only\n"
                    "anonymous,guest@example.org,192.168.1.20,09:00:00 12/19/26,09:00:07 12/19/26;;/pub/d.txt;\n");
    std::vector<FtpViewerRow> rows;
    // Of four lines the last three are read, and the one with three fields makes no row, which
    // leaves two.
    ASSERT_EQ(ftpd_transfer_log_rows(log.c_str(), 3, &rows), 1);
    ASSERT_EQ(rows.size(), 2u) << "the oldest line is past the count, the short one is left out";
    EXPECT_EQ(rows[0].text, "08:00:00 12/19/26   bob                               127.0.0.1        2:05");
    EXPECT_EQ(rows[1].text, "09:00:00 12/19/26   [guest@example.org]               192.168.1.20     0:07");
    EXPECT_EQ(ftpd_viewer_names(rows[0].uploads), (std::vector<std::string>{"/pub/a.txt", "/pub/b.txt"}));
    EXPECT_EQ(ftpd_viewer_names(rows[0].downloads), std::vector<std::string>{"/pub/c.txt"});
    EXPECT_TRUE(ftpd_viewer_names(rows[1].uploads).empty());

    // A count above the number of lines takes the whole file: four lines, less the short one. The
    // rows of the call before are cleared first.
    ASSERT_EQ(ftpd_transfer_log_rows(log.c_str(), 10, &rows), 1);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(ftpd_transfer_log_rows((dir / "missing.log").c_str(), 10, &rows), 0);
    EXPECT_EQ(ftpd_transfer_log_rows(log.c_str(), 0, &rows), 0) << "a count of 0 has no viewer";
}

TEST_F(FtpdViewerTest, LongFieldsAreCut) {
    std::string name(60, 'n'), file(100, 'f');
    // The address has 19 characters in a column of 16, which pushes the row to 19 + 1 + 33 + 1 +
    // 19 + 1 + 4 = 78 characters and so past the cut at 76.
    write_text(log, name + ",-,127.000.000.001.x.y,08:00:00 12/19/26,08:00:01 12/19/26;" + file + ";;\n");
    std::vector<FtpViewerRow> rows;
    ASSERT_EQ(ftpd_transfer_log_rows(log.c_str(), 5, &rows), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text.size(), 76u) << "a row is cut at 76 characters";
    EXPECT_EQ(rows[0].text.substr(20, 34), std::string(33, 'n') + " ");
    EXPECT_EQ(ftpd_viewer_names(rows[0].uploads), std::vector<std::string>{std::string(76, 'f')});
}

TEST_F(FtpdViewerTest, DailyTrimKeepsTheTails) {
    std::string ftp_log = dir / "ftpd.log";
    std::string line(99, 'x');
    std::string text;
    // Forty lines of 100 bytes make 4000 bytes, more than either limit set below, and the equal
    // lengths let a size divisible by 100 show that whole lines were kept.
    for (int i = 0; i < 40; i++)
        text += line + "\n";
    write_text(ftp_log, text);
    write_text(log, text);
    ftpd_server.head.set_ftp_log(ftp_log.c_str());
    ftpd_server.head.set_transfer_log(log.c_str());
    ftpd_server.head.set_ftp_log_keep_kb(1);
    ftpd_server.head.set_transfer_log_keep_kb(0);
    ftpd_daily_log_trim(nullptr);
    std::string kept = read_text(ftp_log);
    EXPECT_LE(kept.size(), 1024u);
    EXPECT_EQ(kept.size() % 100, 0u) << "cut at a line end";
    EXPECT_EQ(read_text(log), text) << "0 KB leaves the transfer log alone";
    ftpd_server.head.set_transfer_log_keep_kb(2);
    ftpd_daily_log_trim(nullptr);
    EXPECT_LE(read_text(log).size(), 2048u);
    // The configuration is global, so it is put back to its defaults for the tests that run after
    // this one.
    ftpd_server.head = FtpServerConfig{};
}

} // namespace
