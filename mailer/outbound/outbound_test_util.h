// A throwaway home for the outbound's tests: semaphore and outbound directories, own AKA 2:5020/100,
// the main messages, a log file to look into.
#pragma once

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <utime.h>

// Gives a test an outbound of its own in a temporary directory and a configuration rebuilt from
// nothing, so tests don't see each other's global state. SetUp creates the directories before it
// points g_config, the address tables and the log at them, and TearDown closes the log and empties
// the tables again. A test then lays out files with write_file and set_age, and reads the outcome
// through log_text.
struct OutboundHome : ::testing::Test {
    TempDir home_dir;
    std::string home = home_dir.path, sem, out;
    FtnAddress own{0, 2, 5020, 100, 0};

    void SetUp() override {
        sem = home + "/sem/";
        out = home + "/out/";
        std::filesystem::create_directories(sem);
        std::filesystem::create_directories(out);
        // The wipe covers only the raw bytes; domains and akas are separate members and are reset
        // by themselves.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        g_config.domains.clear();
        g_config.akas = {own};
        config_set_home(home.c_str());
        g_config.set_semaphore_dir(sem.c_str());
        g_config.set_outbound_dir(out.c_str());
        g_config.set_task_number(1);
        address_set_tables(g_config.akas, {}, {});
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
    }

    void TearDown() override {
        log_close();
        log_set_file(nullptr);
        address_set_tables({}, {}, {});
        g_config.akas.clear();
        g_config.domains.clear();
    }

    std::string log_text() {
        log_close();
        // If no log file was written, the result is an empty string.
        std::ifstream f(home + "/main.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void write_file(const std::string& path, const std::string& text = "") {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Sets the write time relative to now.
    static void set_age(const std::string& path, long seconds) {
        struct utimbuf u;
        // Positive seconds lie in the past: 3600 makes the file an hour old.
        u.actime = u.modtime = time(nullptr) - seconds;
        utime(path.c_str(), &u);
    }
};
