// Temporary homes for the configuration tests.
#pragma once

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/config/writer.h"
#include "core/lang/lang.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The main messages, for tests that look at the texts printed.
inline void load_messages() {
    lang_set_home((std::string(CORVANE_BINARY_DIR) + "/bin").c_str());
    lang_load_main();
}

// A default home made by the library's own maker in dir, tav.dat copied from the build.
inline void fill_test_home(const std::string& dir) {
    std::string lang = std::string(CORVANE_BINARY_DIR) + "/bin/tav.dat";
    EXPECT_EQ(make_default_home(dir.c_str(), lang.c_str()), 1);
}

// A default home in a throwaway directory.
struct TestHome : TempDir {
    TestHome() { fill_test_home(path); }
};
