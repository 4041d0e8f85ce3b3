// The server editors on the memory console over the program's own tavcfg.dat (compiled from lang/tavcfg
// in name order, as the build does), with a throwaway home.
#pragma once

#include "tavcfg/test_console.h"

#include "core/config/config.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

class ServerEditorTest : public CfgConsoleTest {
  protected:
    const char* source() const override {
        static std::string all;
        if (all.empty()) {
            std::vector<std::string> files;
            for (const auto& e : std::filesystem::directory_iterator(CORVANE_SOURCE_DIR "/lang/tavcfg"))
                if (e.path().extension() == ".txt") files.push_back(e.path().string());
            std::sort(files.begin(), files.end());
            for (const std::string& f : files) all += read_text(f) + "\n";
        }
        return all.c_str();
    }
    void SetUp() override {
        CfgConsoleTest::SetUp();
        config_set_home(dir.path.c_str());
        g_config = GeneralConfig{};
        capture_screens();
    }
    // Types a text (printable characters).
    static void type(const std::string& text) {
        for (char c : text) console_memory_push_key(0, (unsigned char)c);
    }
    // Down n times.
    static void down(int n) {
        for (int i = 0; i < n; i++) keys({KEY_DOWN});
    }
    std::string file(const char* name) const { return read_text(dir / name); }
    bool has(const char* name) const { return exists(dir / name); }
};
