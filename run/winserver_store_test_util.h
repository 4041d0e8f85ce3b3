// The stand-in WinServer store for tests: a root with a directory of mixed-case names and a link that
// points out of it, and the store bound as tavw binds it.
#pragma once

#include "run/winserver.h"
#include "run/winserver_store.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

inline time_t fake_now = 1000;

// A store root with a directory of mixed-case names, and a link that points out of it.
struct StoreRoot {
    TempDir top_dir, outside_dir;
    std::string top = top_dir.path, outside = outside_dir.path;
    StoreRoot() {
        std::filesystem::create_directories(top + "/Sem");
        write_text(top + "/Sem/PxObMail.DAT", "\x01\x02\x03");
        write_text(outside + "/secret", "s");
        std::filesystem::create_directory_symlink(outside, top + "/out");
    }
};

// The store installed as tavw installs it, WinServer in use, the calling thread logged in.
inline void bind_store(const std::string& top) {
    setenv(WINSERVER_STORE_VARIABLE, top.c_str(), 1);
    g_config.set_mailer_kind(13);
    g_config.set_use_winserver(1);
    winserver_set_clock([] { return fake_now; });
    winserver_set_backend(winserver_store_backend());
}

inline void unbind_store() {
    winserver_disconnect_if_used();
    winserver_unload();
    winserver_set_backend(nullptr);
    winserver_set_clock(nullptr);
    unsetenv(WINSERVER_STORE_VARIABLE);
}

// A home with a log file to look into; the store is let go at the end.
struct StoreHome : ::testing::Test {
    TempDir home_dir;
    std::string home = home_dir.path;
    void SetUp() override {
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        fake_now = 1000;
    }
    void TearDown() override {
        unbind_store();
        log_close();
        log_set_file(nullptr);
    }
    std::string log_text() {
        log_close();
        return read_text(home + "/main.log");
    }
};
