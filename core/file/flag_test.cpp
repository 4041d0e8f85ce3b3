// Ownership flags: exclusive creation with case variants taken, removal of one's own flag only, the stale
// rules.
#include "core/file/flag.h"

#include "core/file/file_internal.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void age(const std::string& path, int seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

time_t mtime(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

} // namespace

TEST(OwnershipFlag, TakenFlagsAreNeverAdopted) {
    for (uint32_t options : {0u, uint32_t(FLAG_HOLD)}) {
        SCOPED_TRACE(options ? "held" : "plain");
        TempDir dir;
        OwnedFlag mine, theirs;
        ASSERT_EQ(flag_create(&mine, (dir / "tavbusy.0").c_str(), options), 1);
        EXPECT_EQ(flag_owned(&mine), 1);
        EXPECT_EQ(flag_create(&mine, (dir / "tavbusy.0").c_str(), options), 1); // already mine
        errno = 0;
        EXPECT_EQ(flag_create(&theirs, (dir / "tavbusy.0").c_str(), options), 0);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(flag_owned(&theirs), 0);
        // A name that differs only in case is taken too.
        write_text(dir / "TAVUP.1", "");
        path_cache_clear();
        EXPECT_EQ(flag_present((dir / "tavup.1").c_str()), 1);
        EXPECT_EQ(flag_create(&theirs, (dir / "tavup.1").c_str(), options), 0);
        EXPECT_EQ(flag_remove(&theirs), 0); // not theirs to remove
        EXPECT_TRUE(exists(dir / "TAVUP.1"));
        EXPECT_EQ(flag_remove(&mine), 1);
        EXPECT_FALSE(exists(dir / "tavbusy.0"));
        EXPECT_EQ(flag_owned(&mine), 0);
        EXPECT_FALSE(exists(dir / ("tavbusy.0.new." + std::to_string(getpid())))); // no private name left
    }
}

TEST(OwnershipFlag, OnlyTheFileMadeIsRemoved) {
    TempDir dir;
    OwnedFlag mine;
    ASSERT_EQ(flag_create(&mine, (dir / "tavbusy.0").c_str(), 0), 1);
    // Someone removed it and another program made its own under the same name.
    ASSERT_EQ(unlink((dir / "tavbusy.0").c_str()), 0);
    write_text(dir / "tavbusy.0", "other");
    EXPECT_EQ(flag_touch(&mine), 0);
    EXPECT_EQ(flag_remove(&mine), 0);
    EXPECT_EQ(read_text(dir / "tavbusy.0"), "other");
    EXPECT_EQ(flag_owned(&mine), 0);
}

TEST(OwnershipFlag, StaleRules) {
    TempDir dir;
    OwnedFlag live;
    ASSERT_EQ(flag_create(&live, (dir / "tavup.0").c_str(), FLAG_HOLD), 1);
    write_text(dir / "tavup.1", ""); // left by a run that crashed: nobody holds its lock
    EXPECT_EQ(flag_remove_if_stale((dir / "tavup.0").c_str(), FLAG_STALE_UNLOCKED, 0), 0);
    EXPECT_EQ(flag_remove_if_stale((dir / "tavup.1").c_str(), FLAG_STALE_UNLOCKED, 0), 1);
    EXPECT_FALSE(exists(dir / "tavup.1"));
    EXPECT_EQ(flag_remove_if_stale((dir / "tavup.9").c_str(), FLAG_STALE_UNLOCKED, 0), 0); // missing
    EXPECT_TRUE(exists(dir / "tavup.0"));

    // By age: a flag older than the limit goes, a touched one stays.
    write_text(dir / "node.bsy", "");
    age(dir / "node.bsy", 120);
    EXPECT_EQ(flag_remove_if_stale((dir / "node.bsy").c_str(), FLAG_STALE_OLDER, 300), 0);
    EXPECT_EQ(flag_remove_if_stale((dir / "node.bsy").c_str(), FLAG_STALE_OLDER, 60), 1);
    OwnedFlag touched;
    ASSERT_EQ(flag_create(&touched, (dir / "node.bsy").c_str(), 0), 1);
    age(dir / "node.bsy", 120);
    EXPECT_EQ(flag_touch(&touched), 1);
    EXPECT_GE(mtime(dir / "node.bsy"), time(nullptr) - 5);
    EXPECT_EQ(flag_remove_if_stale((dir / "node.bsy").c_str(), FLAG_STALE_OLDER, 60), 0);
    age(dir / "tavup.0", 120);
    EXPECT_EQ(flag_touch(&live), 1); // through the held descriptor
    EXPECT_GE(mtime(dir / "tavup.0"), time(nullptr) - 5);
    EXPECT_EQ(flag_remove(&touched), 1);
    EXPECT_EQ(flag_remove(&live), 1);
}

namespace {

std::string contents(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "(missing)";
    for (int c; (c = fgetc(f)) != EOF;)
        s += char(c);
    fclose(f);
    return s;
}

// "sleeping.tav" and the arrived flags: whoever can write the flag directory must not have this
// program cut or create files elsewhere through what they plant at the name.
TEST(SignalFlag, NeverFollowsOrCutsWhatStandsAtTheName) {
    TempDir dir;
    std::string target = dir / "precious", flag = dir / "sleeping.tav";
    FILE* f = fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);

    ASSERT_EQ(symlink(target.c_str(), flag.c_str()), 0);
    errno = 0;
    EXPECT_EQ(flag_signal(flag.c_str()), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(contents(target), "keep me");

    unlink(flag.c_str());
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), flag.c_str()), 0);
    EXPECT_EQ(flag_signal(flag.c_str()), 0) << "a dangling link makes no file where it points";
    EXPECT_NE(access((dir / "nowhere").c_str(), F_OK), 0);

    unlink(flag.c_str());
    ASSERT_EQ(mkfifo(flag.c_str(), 0644), 0);
    EXPECT_EQ(flag_signal(flag.c_str()), 0) << "a FIFO neither blocks nor counts";

    unlink(flag.c_str());
    ASSERT_EQ(link(target.c_str(), flag.c_str()), 0);
    EXPECT_EQ(flag_signal(flag.c_str()), 1);
    EXPECT_EQ(contents(target), "keep me") << "a regular file at the name is never cut";

    unlink(flag.c_str());
    EXPECT_EQ(flag_signal(flag.c_str()), 1);
    EXPECT_EQ(contents(flag), "");
}

} // namespace
