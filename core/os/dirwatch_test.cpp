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

// The count moves with a change made just before the call, whether the watch's thread has woken yet
// or not.
TEST(DirWatch, ChangeBeforeTheCallIsCounted) {
    TempDir temp;
    Wake wake;
    DirWatch* watch = dir_watch_start(temp.path.c_str(), &wake);
    ASSERT_NE(watch, nullptr);
    for (int i = 0; i < 50; i++) {
        uint64_t before = dir_watch_changes(watch);
        std::string name = temp / ("f" + std::to_string(i));
        FILE* f = fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        EXPECT_GT(dir_watch_changes(watch), before) << i;
    }
    dir_watch_stop(watch);
}
