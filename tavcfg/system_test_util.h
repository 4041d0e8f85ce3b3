// The system screens on the memory console over the program's own tavcfg.dat, in a throwaway home
// that is also the current directory, with a default main record.
#pragma once

#include "tavcfg/cfglang.h"
#include "tavcfg/test_console.h"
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

class SystemScreenTest : public CfgConsoleTest {
  protected:
    const char* source() const override { return nullptr; }
    void SetUp() override {
        config_set_home(dir.path.c_str());
        CfgConsoleTest::SetUp();
        general_config_defaults(&g_config);
        config_changed = 0;
        capture_screens();
    }
    void TearDown() override {
        CfgConsoleTest::TearDown();
        free_general_tables(&g_config);
    }
    static void text(const char* t) { console_memory_push_text(t); }
    // Down n times.
    static void down(int n) {
        for (int i = 0; i < n; i++) keys({KEY_DOWN});
    }
};
