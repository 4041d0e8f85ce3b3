// The option words: their effects on the run state and the configuration, and their exits.
#include "control/options.h"

#include "control/events.h"
#include "control/runstate.h"
#include "control/services.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs apply_options over the words as a command line.
int apply_words(std::vector<std::string> words, uint32_t* mask = nullptr) {
    static std::vector<std::string> keep;
    keep = words;
    keep.insert(keep.begin(), "tavw");
    std::vector<char*> argv;
    for (std::string& w : keep)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    uint32_t m = 0;
    return apply_options(int(keep.size()), argv.data(), mask ? mask : &m, 255);
}

void early(std::vector<std::string> words, const char** profile) {
    static std::vector<std::string> keep;
    keep = words;
    keep.insert(keep.begin(), "tavw");
    std::vector<char*> argv;
    for (std::string& w : keep)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_early_options(int(keep.size()), argv.data(), profile);
}

class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.accounts.clear();
        process_locks_setup();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        char dir[] = "/tmp/tavw_options_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        config_set_home(home.c_str());
        g_config.set_flag_dir((home + "/").c_str());
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + home;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string home;
};

} // namespace

TEST_F(Options, SettingsWords) {
    struct Row {
        std::vector<std::string> words;
        bool (*check)();
        const char* what;
    } rows[] = {
        {{"-p", "2"}, [] { return g_config.yield_level() == 2; }, "yield level"},
        {{"-p", "7"}, [] { return g_config.yield_level() == 3; }, "yield level masked to 0-3"},
        {{"-t"}, [] { return log_trim_request.load() == 1; }, "trim request"},
        {{"-ashort"}, [] { return log_trim_request.load() == 1; }, "other a-word acts as t"},
        {{"+b"}, [] { return g_config.between_bat() == 1; }, "BETWEEN.BAT on"},
        {{"+autod"}, [] { return g_config.auto_dial() == 1; }, "automatic dialling on"},
        {{"+autoh"}, [] { return g_config.auto_hangup() == 1; }, "automatic hang-up on"},
        {{"-du"}, [] { return g_config.dial_up() == 0; }, "dial-up off"},
        {{"+du", "entry", "user"},
         [] {
             return g_config.dial_up() == 1 && strcmp(dialup_record() + DIALUP_ENTRY, "entry") == 0 &&
                    strcmp(dialup_record() + DIALUP_USER, "user") == 0;
         },
         "dial-up entry and user"},
        {{"-r", "one", "two"},
         [] {
             return scheduler_scripts && strcmp(scheduler_scripts[0], "one") == 0 &&
                    strcmp(scheduler_scripts[1], "two") == 0 && !scheduler_scripts[2] &&
                    (action_word & ACTION_SEND);
         },
         "FTP scripts"},
    };
    for (Row& row : rows) {
        memset(g_config.bytes + 1500, 0, 100);
        g_config.set_dial_up(1);
        reset_run_state();
        EXPECT_EQ(apply_words(row.words), 1) << row.what;
        EXPECT_TRUE(row.check()) << row.what;
    }
    g_config.set_between_bat(1);
    apply_words({"-b"});
    EXPECT_EQ(g_config.between_bat(), 0u);
    g_config.set_auto_dial(1);
    apply_words({"-autod"});
    EXPECT_EQ(g_config.auto_dial(), 0u);
}

TEST_F(Options, NoWordsSelectsEverythingAndTheMailSide) {
    g_config.set_sends_mail(1);
    g_config.set_fetches_mail(1);
    reset_run_state();
    EXPECT_EQ(apply_words({}), 1);
    EXPECT_TRUE(action_word & ACTION_MAIL_POLL);
    EXPECT_TRUE(action_word & ACTION_MAIL_SEND);
    reset_run_state();
    g_config.set_mail_side_off(1);
    apply_words({});
    EXPECT_FALSE(action_word & (ACTION_MAIL_POLL | ACTION_MAIL_SEND));
}

TEST_F(Options, EventModeNeedsAnAbsoluteFlagDirectory) {
    EXPECT_EQ(apply_words({"-da"}), 1);
    EXPECT_EQ(event_mode.load(), 1);
    EXPECT_EQ(service_flag.load(), 0);
    process_locks_setup();
    apply_words({"-da", "i"});
    EXPECT_EQ(service_flag.load(), 1);
    service_flag = 0;
    process_locks_setup();
    g_config.set_flag_dir("flags/");
    EXPECT_EXIT(apply_words({"-da"}), ::testing::ExitedWithCode(0), "not an absolute path");
}

TEST_F(Options, BadWordsEndTheRunWithTheirMessage) {
    EXPECT_EXIT(apply_words({"-x"}), ::testing::ExitedWithCode(0), "Unknown option -x");
    EXPECT_EXIT(apply_words({"word"}), ::testing::ExitedWithCode(0), "Word without an option: word");
    EXPECT_EXIT(apply_words({"-r"}), ::testing::ExitedWithCode(0), "FTP scripts");
    EXPECT_EXIT(apply_words({"+du", "a", "b", "c", "d"}), ::testing::ExitedWithCode(0), "Too many words");
    EXPECT_EXIT(apply_words({"-f", "e", "nobody"}), ::testing::ExitedWithCode(0),
                "No mail account is named nobody");
    EXPECT_EXIT(apply_words({"-f", "2:5020/*"}), ::testing::ExitedWithCode(0), "No configured node matches");
}

TEST_F(Options, InEventModeBadWordsAreLoggedAndTheWordsGoOn) {
    event_mode = 1;
    reset_run_state();
    EXPECT_EQ(apply_words({"-x", "-t"}), 1);
    EXPECT_EQ(log_trim_request.load(), 1u);
    // An address that matches nothing ends the call with 0: the event does not run.
    EXPECT_EQ(apply_words({"-f", "9:9/9", "-t"}), 0);
    event_mode = 0;
}

TEST_F(Options, EarlyPass) {
    const char* profile = nullptr;
    early({"-map", "laptop", "-f"}, &profile);
    ASSERT_NE(profile, nullptr);
    EXPECT_STREQ(profile, "laptop");
    EXPECT_EXIT(early({"-map"}, &profile), ::testing::ExitedWithCode(0), "drive-map profile");
    EXPECT_EXIT(early({"-?"}, &profile), ::testing::ExitedWithCode(0), "Usage: tavw");
    EXPECT_EXIT(early({"-f", "-?"}, &profile), ::testing::ExitedWithCode(0), "-f \\[words\\]: poll");
    EXPECT_EXIT(early({"-s", "-?"}, &profile), ::testing::ExitedWithCode(0), "-s \\[words\\]: send");
    EXPECT_EXIT(early({"-da", "-?"}, &profile), ::testing::ExitedWithCode(0), "event mode");
    EXPECT_EXIT(early({"-mai", "-?"}, &profile), ::testing::ExitedWithCode(0), "maintenance");
    EXPECT_EXIT(early({"-map", "-?"}, &profile), ::testing::ExitedWithCode(0),
                "drive-map profile of that name");
    EXPECT_EXIT(early({"-x"}, &profile), ::testing::ExitedWithCode(0), "Unknown option -x");
    EXPECT_EXIT(early({"-dz"}, &profile), ::testing::ExitedWithCode(0), "Usage: tavw");
    early({"-autod", "-alpha", "-da", "-du", "-mai"}, &profile); // all accepted
}

TEST(OptionSecrets, DialUpPasswordIsMasked) {
    char out[200];
    options_mask_secrets("-f b +du entry user secret -t", out, sizeof out);
    EXPECT_STREQ(out, "-f b +du entry user xxxxxx -t");
    options_mask_secrets("+du entry user", out, sizeof out);
    EXPECT_STREQ(out, "+du entry user");
    options_mask_secrets("-dump x y z", out, sizeof out);
    EXPECT_STREQ(out, "-dump x y z");
}
