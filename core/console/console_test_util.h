// Shared set-up of the console tests: the memory back end with a fresh window stack.
#pragma once

#include "core/console/console.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class MemoryConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        window_settings() = WindowSettings{};
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
    }
    void TearDown() override {
        windows_close_all();
        console_shutdown();
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_AUTO);
    }
};

// The stack from the top down.
inline std::vector<ConsoleWindow*> stack_order() {
    std::vector<ConsoleWindow*> order;
    for (ConsoleWindow* w = window_top(); w; w = w->below)
        order.push_back(w);
    return order;
}

// Columns [from, from + n) of a screen row as the memory console shows them (0-based).
inline std::string screen_text(int row, int from, int n) {
    return console_memory_row(row).substr(from, n);
}

inline std::string window_row(const ConsoleWindow* w, int row) {
    std::string s;
    for (int c = 0; c < w->width; c++)
        s += (char)w->cells[2 * (row * w->width + c)];
    return s;
}

inline void push_keys(const std::vector<uint32_t>& codes) {
    for (uint32_t code : codes) {
        if (code > 0xFF)
            console_memory_push_key(KEY_EXTENDED, code >> 8);
        else
            console_memory_push_key(0, code);
    }
}
