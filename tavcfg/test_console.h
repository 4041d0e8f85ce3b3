// A tavcfg.dat compiled from test sources in a throwaway current directory, and the memory console
// with the program's hooks, for the editor tests.
#pragma once

#include "tavcfg/cfglang.h"
#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "core/lang/compiler/cfgdat_compiler.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

class CfgConsoleTest : public ::testing::Test {
  protected:
    TempDir dir;
    char saved[4096] = {};
    // The sources of the test's tavcfg.dat; null takes the program's own, as built.
    virtual const char* source() const = 0;
    void SetUp() override {
        if (source()) {
            CfgdatSource src;
            std::string why;
            std::vector<uint8_t> image;
            ASSERT_TRUE(cfgdat_parse_source("test.txt", source(), &src, &why)) << why;
            ASSERT_TRUE(cfgdat_build(src, &image, &why)) << why;
            write_text(dir / "tavcfg.dat", std::string(image.begin(), image.end()));
        } else {
            std::string image = read_text(CORVANE_BINARY_DIR "/bin/tavcfg.dat");
            ASSERT_FALSE(image.empty());
            write_text(dir / "tavcfg.dat", image);
        }
        ASSERT_TRUE(getcwd(saved, sizeof saved));
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        cfglang_reset();
        ASSERT_EQ(cfglang_load_messages_checked(), 0);
        window_settings() = WindowSettings{};
        scheme_set(&builtin_schemes[SCHEME_ORIGINAL]);
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        cfg_console_hooks_install();
    }
    void TearDown() override {
        windows_close_all();
        console_shutdown();
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_AUTO);
        cfglang_reset();
        if (*saved) {
            EXPECT_EQ(chdir(saved), 0);
        }
    }
    // The whole screen as it stood when each key was read (the screen of every prompt and message box
    // that took a key).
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
    // How many captured screens showed the text.
    static int shown(const std::string& text) {
        int n = 0;
        for (const std::string& s : shots()) n += s.find(text) != std::string::npos;
        return n;
    }
    static void keys(std::initializer_list<uint32_t> codes) {
        for (uint32_t code : codes)
            console_memory_push_key(code > 0xFF ? KEY_EXTENDED : 0, code > 0xFF ? code >> 8 : code);
    }
    // A 1-based screen row.
    static std::string row(int r) { return console_memory_row(r - 1); }
    static bool screen_shows(const std::string& text) {
        for (int r = 0; r < CONSOLE_ROWS; r++)
            if (console_memory_row(r).find(text) != std::string::npos) return true;
        return false;
    }
};
