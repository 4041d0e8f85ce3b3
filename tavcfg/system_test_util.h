// The system screens on the memory console over the program's own tavcfg.dat, in a throwaway home
// that is also the current directory, with a default main record.
#pragma once

#include "tavcfg/cfglang.h"
#include "tavcfg/sysedit.h"
#include "tavcfg/tavcfg.h"
#include "tavcfg/widgets.h"

#include "core/config/config.h"
#include "core/config/writer.h"
#include "core/console/console.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

class SystemScreenTest : public ::testing::Test {
  protected:
    TempDir dir;
    char saved[4096] = {};
    void SetUp() override {
        std::string image = read_text(CORVANE_BINARY_DIR "/bin/tavcfg.dat");
        ASSERT_FALSE(image.empty());
        write_text(dir / "tavcfg.dat", image);
        ASSERT_TRUE(getcwd(saved, sizeof saved));
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        config_set_home(dir.path.c_str());
        cfglang_reset();
        ASSERT_EQ(cfglang_load_messages_checked(), 0);
        general_config_defaults(&g_config);
        config_changed = 0;
        window_settings() = WindowSettings{};
        scheme_set(&builtin_schemes[SCHEME_ORIGINAL]);
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        cfg_console_hooks_install();
        capture_screens();
    }
    void TearDown() override {
        windows_close_all();
        console_shutdown();
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_AUTO);
        cfglang_reset();
        free_general_tables(&g_config);
        if (*saved) {
            EXPECT_EQ(chdir(saved), 0);
        }
    }
    // The whole screen as it stood when each key was read.
    static std::vector<std::string>& shots() {
        static std::vector<std::string> list;
        return list;
    }
    static void capture_screens() {
        static ConsoleHooks h;
        h = console_hooks();
        h.record = [](int, const KeyEvent*, const MouseEvent*) {
            std::string all;
            for (int r = 0; r < CONSOLE_ROWS; r++) all += console_memory_row(r) + "\n";
            shots().push_back(all);
        };
        shots().clear();
        console_set_hooks(&h);
    }
    static int shown(const std::string& text) {
        int n = 0;
        for (const std::string& s : shots()) n += s.find(text) != std::string::npos;
        return n;
    }
    static void keys(std::initializer_list<uint32_t> codes) {
        for (uint32_t code : codes)
            console_memory_push_key(code > 0xFF ? KEY_EXTENDED : 0, code > 0xFF ? code >> 8 : code);
    }
    static void text(const char* t) { console_memory_push_text(t); }
    // Down n times.
    static void down(int n) {
        for (int i = 0; i < n; i++) keys({KEY_DOWN});
    }
};
