// Shared by the mime tests: a throwaway home directory and oracle programs.
#pragma once

#include "core/config/config.h"
#include "tests/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// as_home: the directory also becomes the home that codepage.dat is read from.
struct TempHome : TempDir {
    explicit TempHome(bool as_home = true) {
        if (as_home) config_set_home(path.c_str());
    }
};

inline void write_bytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A peer that is missing skips the test, except under CI where it fails.
#define REQUIRE_PROGRAM(name)                                                     \
    do {                                                                          \
        if (!have_program(name)) {                                                \
            if (getenv("CI") && std::string(getenv("CI")) == "true")              \
                FAIL() << name << " is missing (see scripts/packages.txt)";        \
            GTEST_SKIP() << name << " is not installed";                          \
        }                                                                         \
    } while (0)
