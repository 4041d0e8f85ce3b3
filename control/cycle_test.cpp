// Between sessions: the arrival flag files and "BETWEEN.BAT".
#include "control/cycle.h"

#include "run/runstate.h"
#include "core/config/config.h"
#include "core/log/log.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

} // namespace

// Calls after_session_commands once for each row of a table, with the arrival marks and the two
// settings put in place beforehand, and judges it by the files it leaves. A flag file shows that
// an arrival was signalled, and a small script named BETWEEN.BAT writes between.runs when it is
// run.
TEST(AfterSessions, ArrivalFlagsAndBetweenBat) {
    TempDir dir;
    const std::string& home = dir.path;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The code looks for BETWEEN.BAT in the current directory, so the test moves into its own and
    // goes back at the end.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // BETWEEN.BAT in the current directory counts its runs.
    FILE* f = fopen("BETWEEN.BAT", "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho run >> between.runs\n", f);
    fclose(f);
    ASSERT_EQ(chmod("BETWEEN.BAT", 0755), 0);
    // Starts from an all-zero configuration, so only the settings made here and in the rows count.
    memset(g_config.bytes, 0, sizeof g_config.bytes);
    g_config.set_files_arrived_flag((home + "/files.flg").c_str());
    g_config.set_mail_arrived_flag((home + "/mail.flg").c_str());

    struct Row {
        const char* name;
        // What arrived, the caller's ask, the two settings.
        bool files = false, mail = false, ask = false, always = false, between = false;
        // What should follow.
        bool files_flag = false, mail_flag = false, ran = false;
    } rows[] = {
        {.name = "nothing arrived, always off", .ask = true, .between = true},
        {.name = "files arrived", .files = true, .between = true, .files_flag = true, .ran = true},
        {.name = "mail arrived", .mail = true, .between = true, .mail_flag = true, .ran = true},
        {.name = "asked, and always on", .ask = true, .always = true, .between = true, .ran = true},
        {.name = "always on but not asked", .always = true, .between = true},
        {.name = "BETWEEN.BAT switched off",
         .files = true,
         .mail = true,
         .ask = true,
         .always = true,
         .files_flag = true,
         .mail_flag = true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // What an earlier row left has to go, or an old file could pass for this row's result.
        unlink((home + "/files.flg").c_str());
        unlink((home + "/mail.flg").c_str());
        unlink("between.runs");
        files_arrived_flag = r.files;
        mail_arrived_count = r.mail ? 1 : 0;
        g_config.set_always_between(r.always);
        g_config.set_between_bat(r.between);
        after_session_commands(r.ask);
        EXPECT_EQ(exists(home + "/files.flg"), r.files_flag);
        EXPECT_EQ(exists(home + "/mail.flg"), r.mail_flag);
        EXPECT_EQ(exists("between.runs"), r.ran);
        // Both marks are cleared in every row, also when nothing was signalled or run.
        EXPECT_EQ(files_arrived_flag.load(), 0);
        EXPECT_EQ(mail_arrived_count.load(), 0u);
    }
    log_shutdown();
    ASSERT_EQ(chdir(old_cwd), 0);
}
