/*
 * Takes one thread through no directory, a set one and both ways of clearing it, checking the
 * getter and the path builder on the way. The steps share the thread's state, so their order
 * matters.
 */
#include "mailer/queue/bare_names.h"

#include <gtest/gtest.h>

#include <thread>

TEST(BareNameDir, SetClearAndPerThread) {
    EXPECT_EQ(queue_bare_name_dir(), nullptr);
    EXPECT_EQ(queue_bare_name_path("a.pkt"), "a.pkt");
    queue_set_bare_name_dir("/var/spool/out");
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {.name = "a.pkt", .want = "/var/spool/out/a.pkt"},
        {.name = "sub/a.pkt", .want = "sub/a.pkt"},
        {.name = "/abs/a.pkt", .want = "/abs/a.pkt"},
        {.name = "c:\\in\\a.pkt", .want = "c:\\in\\a.pkt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queue_bare_name_path(c.name), c.want) << c.name;
    std::string seen = "unset";
    std::thread([&] { seen = queue_bare_name_dir() ? queue_bare_name_dir() : "none"; }).join();
    EXPECT_EQ(seen, "none"); // another thread's queueing never sees this thread's directory
    // The slash is not doubled here, while "/var/spool/out" above, given without one, gets it
    // added.
    queue_set_bare_name_dir("/in/");
    EXPECT_EQ(queue_bare_name_path("b"), "/in/b");
    queue_clear_bare_name_dir();
    EXPECT_EQ(queue_bare_name_dir(), nullptr);
    queue_set_bare_name_dir("");
    EXPECT_EQ(queue_bare_name_dir(), nullptr);
}
