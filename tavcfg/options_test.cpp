// The system option screens and the service installer on the memory console.
#include "tavcfg/service.h"
#include "tavcfg/system_test_util.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

// Adds nothing to the base but the suite name, and is itself the base of the Service fixture
// below.
class Options : public SystemScreenTest {};

TEST_F(Options, TaskLimitsAreClampedToTheirField) {
    struct Case {
        const char* name;
        TaskLimit limit;
        long typed;
        int stored; // the nibble or byte
        int shown;
    };
    const Case cases[] = {
        {.name = "16 fills a nibble", .limit = LIMIT_POLL_DIRLINK, .typed = 16, .stored = 15, .shown = 16},
        {.name = "1 stores 0", .limit = LIMIT_POLL_DIRLINK, .typed = 1, .stored = 0, .shown = 1},
        {.name = "17 is 16", .limit = LIMIT_POLL_DIRLINK, .typed = 17, .stored = 15, .shown = 16},
        {.name = "0 is 1", .limit = LIMIT_SEND_BINKP, .typed = 0, .stored = 0, .shown = 1},
        {.name = "a total of 256", .limit = LIMIT_POLL_TOTAL, .typed = 256, .stored = 255, .shown = 256},
        {.name = "a total past 256", .limit = LIMIT_SEND_TOTAL, .typed = 300, .stored = 255, .shown = 256},
        {.name = "news sends in the high nibble", .limit = LIMIT_SEND_NEWS, .typed = 9, .stored = 8, .shown = 9},
    };
    for (const Case& c : cases) {
        uint8_t* limits = g_config.thread_limits();
        // Fills both nibbles of each byte with 1010, so a write that strays into the neighbouring
        // nibble shows up.
        memset(limits, 0xAA, 6);
        memset(g_config.thread_limits2(), 0xAA, 2);
        task_limit_set(c.limit, c.typed);
        EXPECT_EQ(task_limit_get(c.limit), c.shown) << c.name;
        // The other nibble of the byte is left as it was.
        if (c.limit == LIMIT_POLL_DIRLINK) {
            // With 16 typed the byte must go from 0xAA to 0xFA: the high nibble takes 15 and the
            // low one keeps its fill.
            EXPECT_EQ(limits[1] >> 4, c.stored) << c.name;
            EXPECT_EQ(limits[1] & 0x0F, 0x0A) << c.name;
        }
        if (c.limit == LIMIT_SEND_BINKP) {
            EXPECT_EQ(limits[3], 0xA0 | c.stored) << c.name;
        }
        if (c.limit == LIMIT_POLL_TOTAL) {
            EXPECT_EQ(limits[2], c.stored) << c.name;
        }
        if (c.limit == LIMIT_SEND_TOTAL) {
            EXPECT_EQ(limits[5], c.stored) << c.name;
        }
        if (c.limit == LIMIT_SEND_NEWS) {
            // 9 is stored as 8 in the high nibble, so the byte must read 0x8A.
            EXPECT_EQ(g_config.thread_limits2()[0], (c.stored << 4) | 0x0A) << c.name;
        }
    }
}

TEST_F(Options, TypedLimitOnScreen9) {
    // Item 2, directory-link polls: the field's old text cleared, 16 typed.
    keys({KEY_DOWN, KEY_ENTER, KEY_BACKSPACE, KEY_BACKSPACE});
    text("16");
    keys({KEY_ENTER, KEY_DOWN, KEY_ESC});
    edit_task_limits();
    // The byte holds one less than the typed 16, while the getter and the last screen must both
    // show 16.
    EXPECT_EQ(g_config.thread_limits()[1] >> 4, 15);
    EXPECT_EQ(task_limit_get(LIMIT_POLL_DIRLINK), 16);
    ASSERT_FALSE(shots().empty());
    EXPECT_NE(shots().back().find("Dir links     16"), std::string::npos) << shots().back();
    EXPECT_EQ(config_changed, 1);
}

TEST_F(Options, TransxHelpOnceAndMailSwitchesOff) {
    g_config.set_sends_mail(1);
    g_config.set_fetches_mail(1);
    // Item 16 is five up from the first; on, off and on again, then Esc.
    keys({KEY_UP, KEY_UP, KEY_UP, KEY_UP, KEY_UP, KEY_ENTER, KEY_ESC, KEY_ENTER, KEY_ENTER, KEY_ESC});
    edit_system_options();
    EXPECT_EQ(g_config.transx_mail(), 1u);
    EXPECT_EQ(g_config.transx_help_shown(), 1u);
    // Both were 1 at the start. They must still be 0 after the off and on again, as switching
    // TransX off does not restore them.
    EXPECT_EQ(g_config.sends_mail(), 0u);
    EXPECT_EQ(g_config.fetches_mail(), 0u);
    EXPECT_EQ(shown("neither sends nor fetches"), 1) << "the help is shown the first time only";
}

TEST_F(Options, CrashChoiceAndYieldLevel) {
    g_config.set_yield_level(3);
    // Item 6 (yield) once, item 8 (crash mail) twice: sent at once.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_DOWN, KEY_DOWN, KEY_ENTER, KEY_ENTER,
          KEY_ESC});
    edit_system_options();
    // Level 3 is the last, so one step wraps to 0.
    EXPECT_EQ(g_config.yield_level(), 0u);
    // Two steps take the choice from held to sent at once, which sets both flags. They are written
    // only when the screen is left, so the closing Esc is part of the test.
    EXPECT_EQ(g_config.crash_mail_sent(), 1u);
    EXPECT_EQ(g_config.send_at_once(), 1u);
}

TEST_F(Options, ServiceStateNames) {
    struct Case {
        const char* text;
        int state;
    };
    // Some names contain others: "inactive" holds "active" and "deactivating" holds "activating",
    // so a plain substring search would mix the states up. A trailing newline must make no
    // difference, and a failed unit counts as stopped.
    const Case cases[] = {{"active\n", SERVICE_STATE_RUNNING},     {"activating", SERVICE_STATE_STARTING},
                          {"deactivating\n", SERVICE_STATE_STOPPING}, {"inactive\n", SERVICE_STATE_STOPPED},
                          {"failed", SERVICE_STATE_STOPPED},         {"", SERVICE_STATE_UNKNOWN}};
    for (const Case& c : cases) EXPECT_EQ(service_state_from_text(c.text), c.state) << c.text;
}

// A stand-in systemctl on PATH that logs its arguments and keeps the unit's state.
class Service : public Options {
  protected:
    std::string saved_path;
    void SetUp() override {
        Options::SetUp();
        const char* p = getenv("PATH");
        saved_path = p ? p : "";
        mkdir((dir / "bin").c_str(), 0755);
        mkdir((dir / "run").c_str(), 0755);
        // Every call is appended to the calls file before it is handled. A show prints the state
        // file, or "inactive" while there is none; enable and stop rewrite it. Other commands,
        // disable and daemon-reload among them, are only logged, since "disable" does not match
        // the enable pattern.
        write_text(dir / "bin/systemctl",
                   "#!/bin/sh\n"
                   "echo \"$*\" >>'" + dir / "calls" + "'\n"
                   "case \"$*\" in\n"
                   "  *show*) cat '" + dir / "state" + "' 2>/dev/null || echo inactive ;;\n"
                   "  *enable*) echo active >'" + dir / "state" + "' ;;\n"
                   "  *stop*) echo inactive >'" + dir / "state" + "' ;;\n"
                   "esac\n");
        chmod((dir / "bin/systemctl").c_str(), 0755);
        setenv("PATH", (dir / "bin" + ":" + saved_path).c_str(), 1);
        setenv("TAV_SYSTEMD_RUN_DIR", (dir / "run").c_str(), 1);
        setenv("TAV_SYSTEMD_UNIT_DIR", (dir / "units").c_str(), 1);
        // The unit runs as the home's owner, never as root.
        if (geteuid() == 0) {
            // Run as root, the test gives the home directory to another user, so that the
            // installer finds an owner other than root. The test below checks that the unit has no
            // User=root.
            ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
        }
    }
    void TearDown() override {
        // The environment belongs to the whole test process, so it is put back before later tests
        // run.
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("TAV_SYSTEMD_RUN_DIR");
        unsetenv("TAV_SYSTEMD_UNIT_DIR");
        Options::TearDown();
    }
};

// Walks item 13 through both directions and compares the complete log of systemctl calls, so an
// extra, missing or reordered call fails the test.
TEST_F(Service, InstallRemoveInstallThroughScreen8) {
    // Item 13 is up from the first: install, remove, install, then Esc.
    keys({KEY_UP, KEY_ENTER, KEY_ENTER, KEY_ENTER, KEY_ESC});
    edit_nt_service();
    // Without root the installer must address the user's own service manager in each call.
    std::string user = geteuid() == 0 ? "" : "--user ";
    // Installing is a reload, an enable and a state query; removing is a stop, a disable and a
    // reload. No query comes before the first install or after the removal, because
    // edit_nt_service asks for the state only when the service is installed.
    std::string want = user + "daemon-reload\n" + user + "enable --now Corvane.service\n" + user +
                       "show -p ActiveState --value Corvane.service\n" + user + "stop Corvane.service\n" + user +
                       "disable Corvane.service\n" + user + "daemon-reload\n" + user + "daemon-reload\n" + user +
                       "enable --now Corvane.service\n" + user + "show -p ActiveState --value Corvane.service\n";
    EXPECT_EQ(read_text(dir / "calls"), want);
    std::string unit = read_text(dir / "units/Corvane.service");
    EXPECT_NE(unit.find("ExecStart=\"" + dir.path + "/tavserv\""), std::string::npos) << unit;
    EXPECT_NE(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("User=root"), std::string::npos) << unit;
    EXPECT_GT(shown("running"), 0);
    EXPECT_GT(shown("Remove the service"), 0);
}

// With the run directory missing, opening the service manager must fail.
TEST_F(Service, WithoutSystemdMessage312) {
    setenv("TAV_SYSTEMD_RUN_DIR", (dir / "missing").c_str(), 1);
    // The space answers the message box; Up and Enter then try item 13, which must do nothing.
    keys({' ', KEY_UP, KEY_ENTER, KEY_ESC});
    edit_nt_service();
    EXPECT_GT(shown("No service manager runs here"), 0);
    EXPECT_FALSE(exists(dir / "calls")) << "systemctl is never started";
    EXPECT_GT(shown("not installed"), 0);
}

} // namespace
