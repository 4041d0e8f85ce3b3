// Test support shared by every test binary: a throwaway directory, small file helpers, and a fixture
// that puts the process-wide state of the core layers back between tests.
#pragma once

#include "core/os/casepath.h"
#include "core/os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <system_error>

// A fresh directory under the temporary directory, removed with everything in it at the end; with
// keep_after_failure (interop tests) it stays when the running test failed, to be looked at.
struct TempDir {
    std::string path;
    bool keep_after_failure = false;
    explicit TempDir(const char* base = "/tmp") {
        std::string t = std::string(base) + "/corvane-test-XXXXXX";
        path = mkdtemp(t.data()) ? t : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (path.empty() || (keep_after_failure && ::testing::Test::HasFailure())) return;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The run state of the core layers that one test may leave changed for the next: the clock, the
// cached directory listings, the yield level. Tests that move any of them derive from this.
class RunStateTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        clock_set_source(nullptr);
        path_cache_clear();
        yield_level_set(0);
    }
    TempDir dir;
};
