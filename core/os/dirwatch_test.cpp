// The directory watch: a file made in the directory notifies the wake.
#include "core/os/dirwatch.h"

#include "core/os/wake.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

TEST(DirWatch, ChangesInTheDirectoryNotifyTheWake) {
    TempDir temp;
    const char* dir = temp.path.c_str();
    std::string flag = temp / "tavexit.now";
    Wake wake;
    uint64_t seen = 0;
    DirWatch* watch = dir_watch_start(dir, &wake);
    ASSERT_NE(watch, nullptr);
    // The change ends a wait that would otherwise last a minute.
    FILE* f = fopen(flag.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(wake_wait_notified(&wake, 60000, &seen), 1);
    EXPECT_GE(dir_watch_changes(watch), 1u);
    dir_watch_stop(watch);
    EXPECT_EQ(dir_watch_start((temp / "missing").c_str(), &wake), nullptr);
}
