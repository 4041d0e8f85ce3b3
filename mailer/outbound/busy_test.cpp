#include "mailer/outbound/busy.h"

#include "core/crypto/crc32.h"
#include "mailer/outbound/outbound_test_util.h"

#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct BusyFlags : OutboundHome {
    NodeRecord node;
    CriticalSection lock;
    void SetUp() override {
        OutboundHome::SetUp();
        FtnAddress a[2] = {{0, 2, 5020, 1, 0}, {0, 2, 5020, 1, 5}};
        node_set_identity(&node, a, 2, "Alpha");
        node.lock = &lock;
    }
    void TearDown() override {
        node.lock = nullptr;
        OutboundHome::TearDown();
    }
};

std::string crc_hex(const char* text) {
    char b[16];
    snprintf(b, sizeof b, "%08x", unsigned(crc32_update(text, strlen(text), 0xFFFFFFFF)));
    return b;
}

TEST_F(BusyFlags, NamesByMailerKind) {
    struct Case {
        unsigned kind;
        FtnAddress address;
        std::string own, any; // relative to the semaphore (s:) or outbound (o:) directory
    };
    uint8_t im[8] = {2, 0, 0x9c, 0x13, 1, 0, 0, 0};
    char imcrc[16];
    snprintf(imcrc, sizeof imcrc, "%08x", unsigned(crc32_update(im, 8, 0xFFFFFFFF)));
    std::string c = crc_hex("2:5020/1");
    const Case cases[] = {
        {.kind = 14, .address = {0, 2, 5020, 1, 0}, .own = "s:" + c + ".'01", .any = "s:" + c + ".'*"},
        {.kind = 0, .address = {0, 2, 5020, 1, 0}, .own = "s:" + c + ".'01", .any = "s:" + c + ".'*"},
        {.kind = 5, .address = {0, 2, 5020, 1, 0}, .own = "s:" + c + ".`01", .any = "s:" + c + ".`*"},
        {.kind = 1, .address = {0, 2, 5020, 1, 5}, .own = "o:139c0001.pnt/00000005.bsy",
         .any = "o:139c0001.pnt/00000005.bsy"},
        {.kind = 1, .address = {0, 2, 5020, 1, 0}, .own = "o:139c0001.bsy", .any = "o:139c0001.bsy"},
        // Another zone without its directory beside the outbound: no flag.
        {.kind = 1, .address = {0, 1, 100, 2, 0}, .own = "", .any = ""},
        {.kind = 9, .address = {0, 1, 100, 2, 0}, .own = "x:out.001/00640002.bsy", .any = "x:out.001/00640002.bsy"},
        {.kind = 10, .address = {0, 1, 100, 2, 0}, .own = "o:zone0001/00640002.bsy",
         .any = "o:zone0001/00640002.bsy"},
        {.kind = 3, .address = {0, 2, 5020, 1, 0},
         .own = std::string("s:X") + std::string(imcrc, 7) + "." + imcrc[7] + "01",
         .any = std::string("s:X") + std::string(imcrc, 7) + "." + imcrc[7] + "*"},
        {.kind = 4, .address = {0, 2, 5020, 1, 0}, .own = "s:" + c + ".01\x92", .any = "s:" + c + ".*"},
        {.kind = 8, .address = {0, 2, 5020, 1, 0}, .own = "s:" + crc_hex("2:5020/1").substr(0) + ".bsy",
         .any = "s:" + c + ".*"},
        {.kind = 2, .address = {0, 2, 5020, 1, 0}, .own = "", .any = ""},
    };
    auto expand = [&](const std::string& s) -> std::string {
        if (s.empty()) return s;
        if (s[0] == 's') return sem + s.substr(2);
        if (s[0] == 'o') return out + s.substr(2);
        return home + "/" + s.substr(2);
    };
    for (const Case& k : cases) {
        g_config.set_mailer_kind(k.kind);
        EXPECT_EQ(busy_flag_name(&k.address, 1), expand(k.own)) << "kind " << k.kind;
        EXPECT_EQ(busy_flag_name(&k.address, -1), expand(k.any)) << "kind " << k.kind;
    }
    // Kind 8 writes the CRC without leading zeros: an address whose CRC starts with 0 shows it.
    g_config.set_mailer_kind(1);
    std::filesystem::create_directories(home + "/fidonet.001");
    FtnAddress other{0, 1, 100, 2, 0};
    EXPECT_EQ(busy_flag_name(&other, 1), home + "/fidonet.001/00640002.bsy");
}

TEST_F(BusyFlags, FreshAndStaleFlags) {
    g_config.set_mailer_kind(1);
    std::string flag = out + "139c0001.bsy";
    struct Case {
        long age;
        int taken;
        bool left;
    };
    const Case cases[] = {
        {.age = 13 * 3600, .taken = 1, .left = true},  // stale: removed, then ours
        {.age = 11 * 3600, .taken = 0, .left = true},  // fresh: refused, left alone
        {.age = -3600, .taken = 0, .left = true},      // a write time ahead of our clock counts as fresh
    };
    for (const Case& k : cases) {
        write_file(flag, "binkd 4242\n");
        set_age(flag, k.age);
        EXPECT_EQ(busy_flags_take(&node), k.taken) << k.age;
        EXPECT_EQ(std::filesystem::exists(flag), k.left);
        if (k.taken) {
            EXPECT_EQ(node.busy_count(), 1u);
            EXPECT_TRUE(std::filesystem::exists(out + "139c0001.pnt/00000005.bsy"));
            busy_flags_release(&node);
            EXPECT_FALSE(std::filesystem::exists(flag));
        } else {
            EXPECT_EQ(node.busy_count(), 0u);
            // Nothing of ours stays behind for the addresses before the busy one.
            EXPECT_FALSE(std::filesystem::exists(out + "139c0001.pnt/00000005.bsy"));
        }
        std::filesystem::remove(flag);
    }
    EXPECT_NE(log_text().find("2:5020/1 is busy"), std::string::npos);
}

TEST_F(BusyFlags, SecondAddressBusyRemovesTheFirstFlag) {
    g_config.set_mailer_kind(14);
    FtnAddress point{0, 2, 5020, 1, 5};
    std::string theirs = busy_flag_name(&point, 2); // task 2 of the other mailer
    write_file(theirs);
    EXPECT_EQ(busy_flags_take(&node), 0);
    EXPECT_FALSE(std::filesystem::exists(busy_flag_name(&node.addresses[0], 1)));
    EXPECT_TRUE(std::filesystem::exists(theirs));
    EXPECT_EQ(address_is_busy(&point), 1);
    EXPECT_EQ(address_is_busy(&node.addresses[0]), 0);
}

TEST_F(BusyFlags, NestedTakesShareTheFlags) {
    g_config.set_mailer_kind(14);
    std::string own = busy_flag_name(&node.addresses[0], 1);
    ASSERT_EQ(busy_flags_take(&node), 1);
    ASSERT_EQ(busy_flags_take(&node), 1);
    EXPECT_EQ(node.busy_count(), 2u);
    busy_flags_release(&node);
    EXPECT_TRUE(std::filesystem::exists(own));
    busy_flags_release(&node);
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_EQ(node.busy_count(), 0u);
    // Without a semaphore directory nothing is made and everything is free.
    g_config.set_semaphore_dir("");
    EXPECT_EQ(busy_flags_take(&node), 1);
    EXPECT_FALSE(std::filesystem::exists(own));
}

TEST_F(BusyFlags, OwnFlagsAreNeverAdoptedNorRemovedWhenReplaced) {
    g_config.set_mailer_kind(1);
    FtnAddress a = node.addresses[0];
    std::string flag = out + "139c0001.bsy";
    write_file(flag, "binkd\n");
    EXPECT_EQ(busy_flag_create(&a), 0);
    busy_flag_remove(&a); // not ours: stays
    EXPECT_TRUE(std::filesystem::exists(flag));
    std::filesystem::remove(flag);
    ASSERT_EQ(busy_flag_create(&a), 1);
    // Someone removed ours and made their own under the name: our remove leaves theirs.
    std::filesystem::remove(flag);
    write_file(flag, "binkd\n");
    busy_flag_remove(&a);
    EXPECT_TRUE(std::filesystem::exists(flag));
}

TEST_F(BusyFlags, StartRemovesOnlyOwnLeftovers) {
    g_config.set_mailer_kind(14);
    FtnAddress a = node.addresses[0];
    std::string ours = busy_flag_name(&a, 1), theirs = busy_flag_name(&a, 2);
    write_file(ours);
    write_file(theirs);
    EXPECT_EQ(busy_flags_remove_own_stale(), 1);
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_TRUE(std::filesystem::exists(theirs));

    g_config.set_mailer_kind(1);
    // A child that has ended stands for an earlier run of ours.
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    write_file(out + "139c0001.bsy", "corvane " + std::to_string(child) + "\n");
    write_file(out + "139c0002.bsy", "4242\n");                                   // binkd's
    write_file(out + "139c0003.bsy", "corvane " + std::to_string(getpid()) + "\n"); // alive
    write_file(out + "139c0001.pnt/00000005.bsy", "corvane " + std::to_string(child) + "\n");
    EXPECT_EQ(busy_flags_remove_own_stale(), 2);
    EXPECT_FALSE(std::filesystem::exists(out + "139c0001.bsy"));
    EXPECT_FALSE(std::filesystem::exists(out + "139c0001.pnt/00000005.bsy"));
    EXPECT_TRUE(std::filesystem::exists(out + "139c0002.bsy"));
    EXPECT_TRUE(std::filesystem::exists(out + "139c0003.bsy"));
}

// A FIFO named like a busy flag is passed over at start, not read (which would wait for a writer).
TEST_F(BusyFlags, FifoNamedLikeAFlagHoldsNothing) {
    g_config.set_mailer_kind(1);
    ASSERT_EQ(mkfifo((out + "139c0004.bsy").c_str(), 0644), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        _exit(busy_flags_remove_own_stale() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(out + "139c0004.bsy"));
}

// Two processes taking and releasing one node's flags many times never hold them at once: each
// holder makes a marker with exclusive creation, which fails if the other holds it too.
TEST_F(BusyFlags, TwoProcessesNeverHoldTogether) {
    g_config.set_mailer_kind(1);
    std::string marker = home + "/holder";
    auto worker = [&](int rounds) {
        int held = 0;
        for (int i = 0; i < rounds; i++) {
            if (!busy_flags_take(&node)) continue;
            int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0) _exit(2);
            close(fd);
            unlink(marker.c_str());
            busy_flags_release(&node);
            held++;
        }
        return held;
    };
    pid_t child = fork();
    if (child == 0) _exit(worker(2000) > 0 ? 0 : 3);
    int held = worker(2000);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(held, 0);
    EXPECT_FALSE(std::filesystem::exists(out + "139c0001.bsy"));
}

TEST_F(OutboundHome, InSessionSemaphoreFollowsTheUsers) {
    g_config.set_mailer_kind(14);
    std::string insess = sem + "fdinsess.1";
    ASSERT_EQ(outbound_enter(0), 1);
    ASSERT_EQ(outbound_enter(0), 1);
    EXPECT_TRUE(std::filesystem::exists(insess));
    outbound_leave();
    EXPECT_TRUE(std::filesystem::exists(insess));
    outbound_leave();
    EXPECT_FALSE(std::filesystem::exists(insess));
    // The other mailer packs its queue: a caller that asks is refused and the count stays.
    write_file(sem + "fdqpack.001");
    EXPECT_EQ(outbound_enter(1), 0);
    EXPECT_EQ(outbound_users(), 0);
    EXPECT_EQ(outbound_enter(0), 1);
    EXPECT_EQ(outbound_users(), 1);
    outbound_leave();
    // Kind 5 makes a directory.
    g_config.set_mailer_kind(5);
    ASSERT_EQ(outbound_enter(0), 1);
    EXPECT_TRUE(std::filesystem::is_directory(sem + "T-$$-1"));
    outbound_leave();
    EXPECT_FALSE(std::filesystem::exists(sem + "T-$$-1"));
}

TEST_F(OutboundHome, SemaphoreNamesAndTemplates) {
    g_config.set_mailer_kind(14);
    g_config.set_task_number(3);
    g_config.set_in_session_semaphore("busy#.flg");
    EXPECT_EQ(insession_name(3), sem + "busy3.flg");
    g_config.set_in_session_semaphore("100%#.flg");
    EXPECT_EQ(insession_name(3), sem + "100%3.flg");
    g_config.set_in_session_semaphore("");
    EXPECT_EQ(insession_name(3), sem + "fdinsess.3");
    EXPECT_EQ(rescan_flag_name(), sem + "fdrescan.now");
    EXPECT_EQ(renumber_flag_name(), sem + "fdrenum.*");
    EXPECT_EQ(scan_flag_name(), sem + "fdscan.3");
    g_config.set_scan_semaphore((home + "/elsewhere/scan#.%d").c_str());
    EXPECT_EQ(scan_flag_name(), home + "/elsewhere/scan3.%d");
    g_config.set_mailer_kind(1);
    EXPECT_EQ(rescan_flag_name(), sem + "btrescan.0");
    EXPECT_EQ(renumber_flag_name(), "");
    g_config.set_semaphore_dir("");
    EXPECT_EQ(rescan_flag_name(), "");
}

TEST_F(OutboundHome, RescanDue) {
    g_config.set_mailer_kind(14);
    outbound_set_last_scan_time(time(nullptr));
    // Interval 0: only the watched files count.
    EXPECT_EQ(outbound_rescan_due(0), 0);
    write_file(out + "filqueue.fd");
    set_age(out + "filqueue.fd", -0);
    outbound_set_last_scan_time(time(nullptr) - 10);
    set_age(out + "filqueue.fd", 5);
    EXPECT_EQ(outbound_rescan_due(0), 1);
    outbound_set_last_scan_time(time(nullptr));
    set_age(out + "filqueue.fd", 5);
    EXPECT_EQ(outbound_rescan_due(0), 0);
    // A watched file with a time ahead of the clock does not make every pass rescan.
    set_age(out + "filqueue.fd", -3600);
    EXPECT_EQ(outbound_rescan_due(0), 0);
    std::filesystem::remove(out + "filqueue.fd"); // from here on only the interval and the flag count
    g_config.set_rescan_interval(60);
    outbound_set_last_scan_time(time(nullptr) - 61);
    EXPECT_EQ(outbound_rescan_due(0), 1);
    EXPECT_EQ(outbound_rescan_due(1), 0);
    // The rescan flag touched after a send phase: made, and the last scan time is now.
    outbound_rescan_flag_touch();
    EXPECT_TRUE(std::filesystem::exists(sem + "fdrescan.now"));
    EXPECT_EQ(outbound_rescan_due(0), 0);
    write_file(sem + "fdrenum.001");
    EXPECT_EQ(outbound_renumbering(), 1);
    scan_flag_create();
    EXPECT_TRUE(std::filesystem::exists(sem + "fdscan.1"));
    scan_flag_remove();
    EXPECT_FALSE(std::filesystem::exists(sem + "fdscan.1"));
}

// Blocks until the calendar second that time() reads has changed (it may lag the fine clock a little).
void wait_next_second() {
    time_t start = time(nullptr);
    while (time(nullptr) == start) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        poll(nullptr, 0, int((1000000000 - t.tv_nsec) / 1000000) + 5);
    }
}

// A tosser that writes its flow file and touches the rescan flag while a pass runs, in the same
// second as the pass ends, still brings a rescan: the pass counts as seen only what changed before
// the second it began in. (A flag counts once its second is over.)
TEST_F(OutboundHome, RescanFlagTouchedDuringAPassIsNotLost) {
    g_config.set_mailer_kind(1);
    std::string flag = sem + "btrescan.0";
    write_file(flag);
    wait_next_second();
    outbound_scan_started();
    outbound_scan_finished();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 0) << "changed before the pass began";
    outbound_scan_started();
    write_file(flag);
    outbound_scan_finished();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 1) << "changed while the pass ran";

    // Our own touch after a send phase is no request; the other mailer's touch a moment later, in the
    // same second, is.
    outbound_scan_started();
    outbound_scan_finished();
    outbound_rescan_flag_touch();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 0) << "our own touch";
    outbound_rescan_flag_touch();
    write_file(flag);
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 1) << "the other mailer's touch after ours";

    // The other mailer's touch between the pass and our own touch is not overwritten by ours.
    outbound_scan_started();
    outbound_scan_finished();
    write_file(flag);
    outbound_rescan_flag_touch();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 1) << "the other mailer's touch before ours";
    EXPECT_EQ(outbound_rescan_due(1), 1) << "also for the send phase's own check";
    outbound_scan_started();
    outbound_scan_finished();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 0) << "a pass that started since took the request";
}

// A change first looked at within its own second (too early to count) still brings a rescan when the
// next look comes seconds later, as it does after a cycle.
TEST_F(OutboundHome, RescanFlagLookedAtLateIsNotLost) {
    g_config.set_mailer_kind(1);
    std::string flag = sem + "btrescan.0";
    write_file(flag);
    wait_next_second();
    outbound_scan_started();
    outbound_scan_finished();
    wait_next_second();
    EXPECT_EQ(outbound_rescan_due(0), 0);
    wait_next_second();
    write_file(flag);
    int first = outbound_rescan_due(0); // in the change's own second, as a rule: 0
    for (int i = 0; i < 3; i++)
        wait_next_second();
    EXPECT_EQ(first || outbound_rescan_due(0), 1);
}

} // namespace
