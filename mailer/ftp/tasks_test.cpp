// The scripts the FTP tasks write for a node.
#include "mailer/ftp/tasks.h"

#include "core/config/config.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

struct ScriptCase {
    const char* name;
    uint8_t flags = 0;
    const char* remote_dir = "";
    bool send = false;
    uint32_t stale = 0;
    std::vector<std::string> custom = {};
    const char* expected;
};

TEST(FtpTaskScript, GeneratedAndCustom) {
    const ScriptCase cases[] = {
        {.name = "every flag clear, poll", .expected = "get *\n"},
        {.name = "send with a remote directory", .remote_dir = "in", .send = true, .expected = "cd in\nput\n"},
        {.name = "remote flag, wait, stale age",
         .flags = 0x03,
         .send = true,
         .stale = 2,
         .expected = "cd base\ncheck their.bsy\nif exist their.bsy\nwait their.bsy\nendif\nput\n"},
        {.name = "remote flag quits without stale age",
         .flags = 0x01,
         .expected = "cd base\nif exist their.bsy\nquit\nendif\nget *\n"},
        {.name = "own flag around the transfer",
         .flags = 0x04,
         .remote_dir = "out",
         .expected = "cd base\ncreate my.bsy\ncd out\nget *\ncd base\ndel my.bsy\n"},
        {.name = "custom lines in order, remote directory unused",
         .flags = 0x08,
         .custom = {"login h", "lcd /x", "get a"},
         .expected = "login h\nlcd /x\nget a\n"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        NodeTransportRecord side;
        side.bytes.assign(NodeFtpSettings::size, 0);
        auto s = side.ftp();
        ASSERT_TRUE(s);
        s->set_ftp_flags(c.flags);
        s->set_flag_dir("base");
        s->set_remote_flag("their.bsy");
        s->set_own_flag("my.bsy");
        if (c.custom.empty()) {
            s->set_remote_dir(c.remote_dir);
        } else {
            s->set_script_count(uint32_t(c.custom.size()));
            for (auto& l : c.custom) {
                std::vector<uint8_t> line(160, 0);
                memcpy(line.data(), l.data(), l.size());
                side.script.insert(side.script.end(), line.begin(), line.end());
            }
        }
        EXPECT_EQ(ftp_task_script(side, c.send, c.stale), c.expected);
    }
}

} // namespace

namespace {

TEST(FtpTaskScript, NamedScriptRunsWithoutLogInOrQueue) {
    TempDir dir;
    write_text(dir / "job.scr", "RUN touch " + dir / "made" + "\n");
    FtpScriptContext options;
    options.work_dir = dir.path + "/";
    options.temp_dir = dir.path + "/";
    options.default_dir = dir.path + "/";
    FtpConnection* conn = nullptr;
    ftp_run_script_task((dir / "job.scr").c_str(), &conn, nullptr, options);
    EXPECT_TRUE(exists(dir / "made"));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->control, nullptr);
    delete conn;
}

} // namespace

namespace {

// The tasks read the transfer settings from the general configuration, each from its own field.
TEST(FtpTaskOptions, FromTheGeneralConfiguration) {
    uint8_t saved[GENERAL_CONFIG_SIZE];
    memcpy(saved, g_config.bytes, sizeof saved);
    g_config.set_stale_flag_hours(3);
    g_config.set_flag_wait_minutes(20);
    g_config.set_fetch_size_limit_kb(512);
    g_config.set_resume_fetches(1);
    g_config.set_keep_fetched_sources(0);
    g_config.set_keep_sent_files(1);
    FtpScriptContext o = ftp_task_options_from_config();
    EXPECT_EQ(o.stale_flag_hours, 3u);
    EXPECT_EQ(o.flag_wait_minutes, 20u);
    EXPECT_EQ(o.max_fetch_kb, 512u);
    EXPECT_TRUE(o.resume);
    EXPECT_FALSE(o.keep_remote);
    EXPECT_TRUE(o.keep_local);
    g_config.set_resume_fetches(0);
    g_config.set_keep_fetched_sources(1);
    g_config.set_keep_sent_files(0);
    o = ftp_task_options_from_config();
    EXPECT_FALSE(o.resume);
    EXPECT_TRUE(o.keep_remote);
    EXPECT_FALSE(o.keep_local);
    memcpy(g_config.bytes, saved, sizeof saved);
}

} // namespace
