// The option words: their effects on the run state and the configuration, and their exits.
#include "control/options.h"

#include "run/config_view.h"
#include "control/dialup.h"
#include "control/events.h"
#include "run/runstate.h"
#include "core/config/config.h"
#include "core/config/config_test_util.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/outbound/route.h"
#include "mailer/tavfix/tavfix.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A command line "tavw WORDS..." whose strings live until the next call (the options keep pointers).
std::vector<char*> command_line(std::vector<std::string>* keep, std::vector<std::string> words) {
    *keep = std::move(words);
    keep->insert(keep->begin(), "tavw");
    std::vector<char*> argv;
    for (std::string& w : *keep)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs apply_options over the words as a command line.
int apply_words(std::vector<std::string> words, uint32_t* mask = nullptr) {
    static std::vector<std::string> keep;
    std::vector<char*> argv = command_line(&keep, std::move(words));
    uint32_t m = 0;
    return apply_options(int(keep.size()), argv.data(), mask ? mask : &m, 255);
}

void early(std::vector<std::string> words, const char** profile) {
    static std::vector<std::string> keep;
    std::vector<char*> argv = command_line(&keep, std::move(words));
    parse_early_options(int(keep.size()), argv.data(), profile);
}

class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.accounts.clear();
        process_locks_setup();
        config_set_home(home.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin"); // the home has no tav.dat of its own
        g_config.set_flag_dir((home + "/").c_str());
    }
    TempDir home_dir;
    std::string home = home_dir.path;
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
    // An internal event whose words ask for event mode again is a bad word of that event.
    g_config.set_flag_dir((home + "/").c_str());
    process_locks_setup();
    EventList list;
    list.records.assign(2, EventRecord{});
    list.records[0].set_letter('A');
    snprintf(list.records[0].command(), EVENT_COMMAND_SIZE, "-f -da");
    std::vector<uint8_t> image = events_to_image(list);
    FILE* f = fopen((home + "/events.tav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    fclose(f);
    EXPECT_EXIT(apply_words({"-da"}), ::testing::ExitedWithCode(0), "Event mode is on already");
    free_events();
}

TEST_F(Options, BadWordsEndTheRunWithTheirMessage) {
    EXPECT_EXIT(apply_words({"-x"}), ::testing::ExitedWithCode(0), "Unknown option -x");
    EXPECT_EXIT(apply_words({"word"}), ::testing::ExitedWithCode(0), "Word without an option: word");
    EXPECT_EXIT(apply_words({"-r"}), ::testing::ExitedWithCode(0), "FTP scripts");
    EXPECT_EXIT(apply_words({"+du", "a", "b", "c", "d"}), ::testing::ExitedWithCode(0), "Too many words");
    EXPECT_EXIT(apply_words({"-f", "e", "nobody"}), ::testing::ExitedWithCode(0),
                "No mail account is named nobody");
    EXPECT_EXIT(apply_words({"-f", "2:5020/*"}), ::testing::ExitedWithCode(0), "No configured node matches");
    EXPECT_EXIT(apply_words({"-s", "S", "usenet"}), ::testing::ExitedWithCode(0),
                "No news server is named usenet");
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

// The help page that "-?" after a word shows: each word's own, found through the word table.
TEST_F(Options, EarlyPassHelpPageOfEachWord) {
    struct Row {
        std::vector<std::string> words;
        const char* page; // a pattern of the page's text
    } rows[] = {
        {.words = {"-h"}, .page = "TavFix help request"},
        {.words = {"-N"}, .page = "TavFix status request"},
        {.words = {"-p3"}, .page = "yield level 0-3"},
        {.words = {"-t"}, .page = "trim the main log"},
        {.words = {"+b"}, .page = "not run BETWEEN.BAT"},
        {.words = {"-e"}, .page = "route as the event"},
        {.words = {"-r"}, .page = "FTP scripts of these names"},
        {.words = {"+DU"}, .page = "dial up through"},
        {.words = {"-autodial"}, .page = "dial automatically"},
        {.words = {"+autoh"}, .page = "hang up automatically"},
        {.words = {"-t", "-a"}, .page = "trim the main log"}, // "-a" keeps the page pending
        {.words = {"-t", "-i"}, .page = "trim the main log"}, // no page of its own: the pending one
        {.words = {"-mo"}, .page = "Usage: tavw"},            // "m" other than "-mai": the general page
        {.words = {"-t", "-d"}, .page = "Usage: tavw"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> words = row.words;
        words.push_back("-?");
        const char* profile = nullptr;
        EXPECT_EXIT(early(words, &profile), ::testing::ExitedWithCode(0), row.page) << words[0];
    }
}

TEST_F(Options, DialUpPasswordLeavesTheCommandLineButNotTheRun) {
    std::string words[] = {"tavw", "+du", "entry", "user", "secret", "-t"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data(), words[5].data(), nullptr};
    // The first load and a reload apply the same command line: both give the password to the dial-up record.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        memset(dialup_record(), 0, DIALUP_RECORD_SIZE);
        uint32_t mask = 0;
        EXPECT_EQ(apply_options(6, argv, &mask, 255), 1);
        EXPECT_STREQ(dialup_record() + DIALUP_PASSWORD, "secret");
        EXPECT_STREQ(argv[4], "xxxxxx");
        EXPECT_STREQ(argv[5], "-t");
    }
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

// ---- A home with nodes and mail accounts, written by the configuration writers ----

namespace {

// The netmails the remote-control requests made, as "<request> <node name>": the help netmail
// carries the home's help text, the status netmail anything else.
const char help_text[] = "The help of the test home.\r";
std::vector<std::string> remote_requests;

int record_netmail(void*, const TavFixNetmail* mail) {
    remote_requests.push_back((mail->text == help_text ? "%HELP " : "%STATUS ") + mail->to_name);
    return 1;
}

struct FixtureNode {
    const char* name;
    FtnAddress address;
    unsigned kind; // the same for both directions
    uint32_t accounts;
    bool never_polled;
    bool passed_over_by_requests; // both remote-request bits set
};

// 0-1 binkp, 2 FTP, 3 directory link, 4-5 e-mail with the accounts "work" (bit 0) and "spare" (bit 1),
// 6 binkp that is never polled and takes no remote-control requests.
const FixtureNode fixture_nodes[] = {
    {"B1", {0, 2, 5020, 1, 0}, NODE_KIND_BINKP, 0, false, false},
    {"B12", {0, 2, 5020, 12, 0}, NODE_KIND_BINKP, 0, false, false},
    {"F100", {0, 2, 5020, 100, 0}, NODE_KIND_FTP, 0, false, false},
    {"D5", {0, 2, 5021, 5, 0}, NODE_KIND_DIRLINK, 0, false, false},
    {"M200", {0, 2, 5020, 200, 0}, NODE_KIND_MAIL, 0x1, false, false},
    {"M201", {0, 2, 5021, 201, 0}, NODE_KIND_MAIL, 0x2, false, false},
    {"Never", {0, 2, 5022, 1, 0}, NODE_KIND_BINKP, 0, true, true},
};

NodeRecord fixture_node(const FixtureNode& f) {
    NodeRecord n;
    node_set_identity(&n, &f.address, 1, f.name);
    n.set_kinds(f.kind, f.kind);
    n.set_never_polled(f.never_polled);
    n.set_accepts_status(f.passed_over_by_requests);
    n.set_accepts_help(f.passed_over_by_requests);
    n.poll.bytes.assign(node_poll_record_size(f.kind), 0);
    n.send.bytes.assign(node_send_record_size(f.kind), 0);
    if (f.kind == NODE_KIND_MAIL) {
        n.poll.mail_poll()->set_account_mask(f.accounts);
        n.send.mail_send()->set_account_mask(f.accounts);
    }
    n.mark_changed(SUB_POLL);
    n.mark_changed(SUB_SEND);
    return n;
}

MailAccount fixture_account(const char* name, uint8_t use_bits) {
    MailAccount a{};
    a.set_name(name);
    a.set_polled(1);
    a.set_policy(use_bits);
    return a;
}

// The nodes that carry a mark of this run (NodeSlot::poll_mark, NodeSlot::send_mark).
std::vector<int> marked(uint32_t (NodeSlot::*mark)() const) {
    std::vector<int> v;
    for (int i = 0; i < config_node_count(); i++)
        if ((config_node(i)->*mark)()) v.push_back(i);
    return v;
}

// A bad word ends the run with exit code 0, which would pass for success: while a home test runs, an
// exit fails the test binary instead.
std::atomic<bool> exit_is_a_failure{false};
void fail_on_exit() {
    if (!exit_is_a_failure) return;
    fputs("the option words ended the run\n", stderr);
    _exit(1);
}

class OptionsHome : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool registered = atexit(fail_on_exit) == 0;
        ASSERT_TRUE(registered);
        exit_is_a_failure = true;
        config_set_home(home.c_str());
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        // "work" is in use (an own use bit), "spare" is not.
        g_config.accounts = {fixture_account("work", 0x01), fixture_account("spare", 0)};
        g_nodes.nodes.clear();
        for (const FixtureNode& f : fixture_nodes)
            g_nodes.nodes.push_back(fixture_node(f));
        ASSERT_EQ(save_general_config(), 1);
        free_general_config();
        ASSERT_EQ(load_configuration_checked(nullptr, nullptr), 0);
        ASSERT_EQ(config_node_count(), 7);
        ASSERT_EQ(g_config.accounts.size(), 2u);
        process_locks_setup();
        compute_mailbox_mask();
        ASSERT_EQ(mailbox_in_use_mask.load(), 0x1u);
        remote_requests.clear();
        write_text(home + "/tavfix.txt", help_text);
        tavfix_set_mailer(TavFixMailer{.write = record_netmail});
        route_set_current_event(0);
    }
    void TearDown() override {
        tavfix_set_mailer(TavFixMailer{});
        route_set_current_event(0);
        exit_is_a_failure = false;
        event_mode = 0;
        free_events();
        free_general_config();
    }
    TestHome test_home;
    std::string home = test_home.path;
};

} // namespace

TEST_F(OptionsHome, SelectionWordsMarkNodesAndAccounts) {
    struct Row {
        std::vector<std::string> words;
        std::vector<int> polled, sent;
        uint32_t action, poll_mask, account_marks; // account_marks: 1433 bits 2 (polled), 3 (sent), 4 (all)
    } rows[] = {
        {{"-f", "2:5020/*", "-s", "2:5020/12"}, {0, 1, 2, 4}, {1}, ACTION_POLL | ACTION_SEND, 0x1, 0},
        // Words act in their order: the exclusion takes back what the kind word marked.
        {{"-f", "b", "x2:5020/1?"}, {0}, {}, ACTION_POLL, 0, 0},
        // An e-mail node excluded by address adds no accounts to the poll mask.
        {{"-f", "2:502?/20?", "x2:5020/200"}, {5}, {}, ACTION_POLL, 0x2, 0},
        {{"-s", "-f"}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}, ACTION_POLL | ACTION_SEND, 0x3, 0x7},
        {{"-f", "e", "work"}, {4}, {}, ACTION_POLL, 0x1, 0x1},
        {{"-f", "eWORK"}, {4}, {}, ACTION_POLL, 0x1, 0x1},
        {{"-f", "e", "work", "xe", "work"}, {}, {}, ACTION_POLL, 0, 0},
        // An account that nothing uses marks its nodes but joins no account mask.
        {{"-s", "e", "spare"}, {}, {5}, ACTION_SEND, 0, 0},
        {{"-fs", "d", "f"}, {2, 3}, {2, 3}, ACTION_POLL | ACTION_SEND, 0, 0},
        // A group word in capitals selects groups as in lower case (no news areas without the gateway).
        {{"-f", "G", "comp.*"}, {}, {}, 0, 0, 0},
    };
    for (const Row& row : rows) {
        std::string what;
        for (const std::string& w : row.words)
            what += w + " ";
        SCOPED_TRACE(what);
        reset_run_state();
        config_clear_cycle_marks();
        uint32_t mask = 0;
        EXPECT_EQ(apply_words(row.words, &mask), 1);
        EXPECT_EQ(marked(&NodeSlot::poll_mark), row.polled);
        EXPECT_EQ(marked(&NodeSlot::send_mark), row.sent);
        EXPECT_EQ(action_word.load(), row.action);
        EXPECT_EQ(mask, row.poll_mask);
        EXPECT_EQ(g_config.account_marks(), row.account_marks);
    }
}

TEST_F(OptionsHome, RemoteRequestsGoToMatchingNodesThatTakeThem) {
    struct Row {
        std::vector<std::string> words;
        std::vector<std::string> requests;
    } rows[] = {
        {{"-h", "2:502?/1"}, {"%HELP B1"}}, // node Never refuses both requests
        {{"-n", "2:502?/1", "2:5021/*"}, {"%STATUS B1", "%STATUS D5", "%STATUS M201"}},
    };
    for (const Row& row : rows) {
        remote_requests.clear();
        reset_run_state();
        config_clear_cycle_marks();
        EXPECT_EQ(apply_words(row.words), 1);
        EXPECT_EQ(remote_requests, row.requests);
        // A request is not a selection: nothing is polled or sent by default.
        EXPECT_TRUE(marked(&NodeSlot::poll_mark).empty());
        EXPECT_EQ(action_word.load(), 0u);
    }
    // An event's words ask for nothing outside event mode.
    remote_requests.clear();
    g_events.records.assign(2, EventRecord{});
    snprintf(g_events.records[0].command(), EVENT_COMMAND_SIZE, "-h 2:5020/1");
    uint32_t mask = 0;
    EXPECT_EQ(apply_options(0, nullptr, &mask, 0), 1);
    EXPECT_TRUE(remote_requests.empty());
    event_mode = 1;
    EXPECT_EQ(apply_options(0, nullptr, &mask, 0), 1);
    EXPECT_EQ(remote_requests, std::vector<std::string>{"%HELP B1"});
}

TEST_F(OptionsHome, EventLetterRoutesOnlyOutsideEventMode) {
    EXPECT_EQ(apply_words({"-e", "B"}), 1);
    EXPECT_EQ(route_current_event(), 'B');
    EXPECT_EQ(apply_words({"-eC"}), 1);
    EXPECT_EQ(route_current_event(), 'C');
    route_set_current_event(0);
    event_mode = 1;
    // In event mode the option is passed over; its letter is a stray word, logged, and the words go on.
    EXPECT_EQ(apply_words({"-e", "B", "-t"}), 1);
    EXPECT_EQ(route_current_event(), 0);
    EXPECT_EQ(log_trim_request.load(), 1u);
}

TEST_F(OptionsHome, GatewayEntriesPutTheirAccountsInUse) {
    EXPECT_FALSE(config_gateway_has_reconfirming_list()); // no gateway.tav
    GatewayConfig gateway;
    auto e = std::make_unique<GatewayEntry>();
    e->set_type(GATEWAY_MAILING_LIST);
    e->set_account_mask(0x2); // "spare"
    e->list = std::make_unique<MailingList>();
    e->list->set_reconfirm_days(30);
    gateway.entries.push_back(std::move(e));
    ASSERT_EQ(save_gateway_config(&gateway), 1);
    compute_mailbox_mask();
    EXPECT_EQ(mailbox_in_use_mask.load(), 0x3u);
    EXPECT_TRUE(config_gateway_has_reconfirming_list());
    // Now that "spare" is in use, its word joins the send-account mask.
    reset_run_state();
    EXPECT_EQ(apply_words({"-s", "e", "spare"}), 1);
    EXPECT_EQ(g_config.account_marks(), 0x2u);
}
