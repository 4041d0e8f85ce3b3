// Directory-link pieces between two temporary directories standing for the two sides.
#include "mailer/dirlink/dirlink.h"

#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/lang/lang.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Exercises the directory link against real files in two temporary directories: link is the one
// shared with the other side, inbound the one received files are copied to. The tests play the
// other side themselves by writing, ageing, renaming or removing files between calls, or from a
// second thread while a copy or a wait runs. Results are judged by return codes and by what is
// left on disk, since a refused or failed transfer must leave neither a partial file nor a damaged
// one of the other side. Both directories are made anew in SetUp before a fixture test runs.
struct DirLink : RunStateTest {
    std::string link, inbound;
    void SetUp() override {
        // The base part has to run first, because both paths are built on the inherited dir.
        RunStateTest::SetUp();
        // The trailing slash is kept, so that link + name is a complete path throughout the tests.
        link = dir / "link/";
        inbound = dir / "in/";
        std::filesystem::create_directory(link);
        std::filesystem::create_directory(inbound);
    }
    // Hidden names are listed too, as the iterator leaves out only "." and "..", so a forgotten
    // partial file shows up in a comparison. The order of iteration is unspecified, hence the
    // sort.
    std::vector<std::string> names(const std::string& d) {
        std::vector<std::string> n;
        for (auto& e : std::filesystem::directory_iterator(d))
            n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    // Sets access and modification time to the current time less the given seconds, so that stale
    // and settle ages can be tested without waiting. It must come after the last write to the
    // file, which would set the time back to now.
    static void age(const std::string& path, int seconds) {
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= seconds;
        tv[1] = tv[0];
        utimes(path.c_str(), tv);
    }
};

TEST(DirLinkNames, SentUnderTheBaseNameOnly) {
    struct {
        const char* queued;
        // Empty stands for a refused name.
        const char* sent;
    } rows[] = {
        {"a/b/c.pkt", "c.pkt"},
        {"..\\..\\x.tic", "x.tic"},
        {"plain", "plain"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"dir/..", ""},
    };
    // Both separators count: "..\\..\\x.tic" is cut after its last backslash and gives "x.tic",
    // while "dir/.." leaves "..", which is refused like an empty rest.
    for (auto& r : rows)
        EXPECT_EQ(dirlink_sent_name(r.queued), r.sent) << r.queued;
}

TEST_F(DirLink, SentFileAppearsOnlyWhenComplete) {
    DirLinkTarget t;
    ASSERT_EQ(dirlink_target_open(&t, link.c_str(), "/queue/files/0000abcd.su0"), 0);
    ASSERT_EQ(dirlink_target_write(&t, "hello ", 6), 0);
    // Between open and close the directory holds exactly one entry, the partial one; the final
    // name must not be visible yet, or the other side could pick up half a file.
    std::vector<std::string> during = names(link);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(dirlink_is_partial_name(during[0].c_str())) << during[0];
    ASSERT_EQ(dirlink_target_write(&t, "world", 5), 0);
    ASSERT_EQ(dirlink_target_close(&t), 0);
    EXPECT_EQ(names(link), std::vector<std::string>{"0000abcd.su0"});
    EXPECT_EQ(read_text(link + "0000abcd.su0"), "hello world");
    // Both writes count, 6 + 5 bytes.
    EXPECT_EQ(t.bytes, 11u);
}

TEST_F(DirLink, ATakenNameIsNeverOverwritten) {
    write_text(link + "x.pkt", "theirs");
    DirLinkTarget t;
    EXPECT_EQ(dirlink_target_open(&t, link.c_str(), "x.pkt"), 1) << "refused: the file stays queued";
    // x.pkt exists only in lower case, so an exact lookup on a case-sensitive file system would
    // miss it; the check has to compare without regard to case.
    EXPECT_EQ(dirlink_target_open(&t, link.c_str(), "X.PKT"), 1) << "a case variant is taken too";
    // The other side makes the name while the file is written.
    ASSERT_EQ(dirlink_target_open(&t, link.c_str(), "y.pkt"), 0);
    ASSERT_EQ(dirlink_target_write(&t, "ours", 4), 0);
    // The name was free at open, so that check cannot help here. Close itself has to move the file
    // without replacing, and on failure remove its own written file.
    write_text(link + "y.pkt", "theirs");
    EXPECT_EQ(dirlink_target_close(&t), 1);
    EXPECT_EQ(read_text(link + "y.pkt"), "theirs");
    EXPECT_EQ(read_text(link + "x.pkt"), "theirs");
    EXPECT_EQ(names(link), (std::vector<std::string>{"x.pkt", "y.pkt"})) << "nothing of ours left";
}

TEST_F(DirLink, AbortRemovesOnlyWhatWasWritten) {
    DirLinkTarget t;
    ASSERT_EQ(dirlink_target_open(&t, link.c_str(), "z.pkt"), 0);
    ASSERT_EQ(dirlink_target_write(&t, "part", 4), 0);
    dirlink_target_abort(&t);
    // The name z.pkt was never made, so removing the partial file leaves the directory empty.
    EXPECT_TRUE(names(link).empty());
    dirlink_target_abort(&t); // after a refused open, or twice: nothing
}

TEST_F(DirLink, CopyInKeepsChecksAndMakesTakenNamesUnique) {
    std::string data(20000, 'x');
    // Gives binary data with every byte value: 7 is odd, so i * 7 modulo 256 runs through all 256
    // values before repeating (i = 37 gives 259, stored as 3). Zero bytes and line ends would
    // expose any text handling in the copy.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    write_text(link + "a.pkt", data);
    // Occupies the inbound name, so the copy has to store under another one and report it in
    // stored.
    write_text(inbound + "a.pkt", "already here");
    DirLinkCopyResult r;
    // The settle time is left at its default 0, otherwise a file written a moment ago would be
    // skipped.
    ASSERT_EQ(dirlink_copy_in((link + "a.pkt").c_str(), inbound.c_str(), &r, nullptr), DIRLINK_COPIED);
    EXPECT_NE(r.stored, inbound + "a.pkt");
    EXPECT_EQ(read_text(r.stored), data);
    EXPECT_EQ(read_text(inbound + "a.pkt"), "already here");
    EXPECT_EQ(r.bytes, data.size());
    // The running value is compared without a final inversion, which is the form the result keeps.
    EXPECT_EQ(r.crc, crc32_update(data.data(), data.size(), CRC32_START));
    uint8_t md5[16];
    // No md5_start was given, so the result must equal a plain MD5 of the data.
    Md5Context c;
    md5_init(&c);
    md5_update(&c, data.data(), data.size());
    md5_final(md5, &c);
    EXPECT_EQ(memcmp(md5, r.md5, 16), 0);
    EXPECT_TRUE(exists(link + "a.pkt")) << "the source goes only when the file is done";
    // The call that keeps the source must come first, as the same call with default options
    // removes it.
    dirlink_source_done((link + "a.pkt").c_str(), r.source, DirLinkOptions{.keep_sources = true});
    EXPECT_TRUE(exists(link + "a.pkt"));
    dirlink_source_done((link + "a.pkt").c_str(), r.source, DirLinkOptions{});
    EXPECT_FALSE(exists(link + "a.pkt"));
}

// The source is removed only while its name holds the file that was copied: a file the other side
// renamed over it, or wrote again in place, during the copy is the next poll's, not lost unseen.
TEST_F(DirLink, SourceIsRemovedOnlyWhileItIsTheFileTaken) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and get the path
        // as their argument.
        void (*meanwhile)(const std::string& source);
        bool removed;
        const char* left; // what stands at the name afterwards
    };
    const Case cases[] = {
        {.name = "unchanged", .meanwhile = [](const std::string&) {}, .removed = true, .left = nullptr},
        {.name = "renamed over",
         .meanwhile =
             [](const std::string& source) {
                 // Writing aside and renaming puts a different file at the same name, so the path
                 // alone cannot tell that the copied file is gone.
                 write_text(source + ".new", "the new version");
                 std::filesystem::rename(source + ".new", source);
             },
         .removed = false,
         .left = "the new version"},
        {.name = "written again in place",
         .meanwhile = [](const std::string& source) { write_text(source, "longer than before"); },
         .removed = false,
         .left = "longer than before"},
        {.name = "gone", .meanwhile = [](const std::string& source) { unlink(source.c_str()); }, .removed = false,
         .left = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = link + "a.pkt";
        write_text(source, "the copied one");
        // Puts the copied file's time a minute back, so a rewrite surely gives a different
        // modification time whatever the clock's resolution. The size differs as well: 14 bytes
        // copied, 18 after the rewrite in place.
        age(source, 60);
        DirLinkCopyResult r;
        ASSERT_EQ(dirlink_copy_in(source.c_str(), inbound.c_str(), &r, nullptr), DIRLINK_COPIED);
        EXPECT_EQ(read_text(r.stored), "the copied one");
        c.meanwhile(source);
        // A source that has already gone counts as not removed and gives 0, the same as one that
        // was replaced.
        EXPECT_EQ(dirlink_source_done(source.c_str(), r.source, DirLinkOptions{}), c.removed ? 1 : 0);
        if (c.left)
            EXPECT_EQ(read_text(source), c.left);
        else
            EXPECT_FALSE(exists(source));
        EXPECT_EQ(names(link), c.left ? std::vector<std::string>{"a.pkt"} : std::vector<std::string>{})
            << "nothing left aside";
        // Frees both names for the next case; removing a name that no longer exists is no error
        // here.
        std::filesystem::remove(r.stored);
        std::filesystem::remove(source);
    }
}

// Without a busy flag of the other side, a file changed a moment ago may be one a writer paused in:
// it is left for a later poll; once it has kept still long enough it is taken.
TEST_F(DirLink, AYoungSourceWaitsForItsSettleTime) {
    std::string source = link + "growing.pkt";
    write_text(source, std::string(4000, 'g'));
    DirLinkCopyResult r;
    // The file is about 0 seconds old, less than the 10 asked for, so it is left before anything
    // is created in the inbound.
    EXPECT_EQ(dirlink_copy_in(source.c_str(), inbound.c_str(), &r, nullptr, nullptr, nullptr, 10), DIRLINK_SKIPPED);
    EXPECT_TRUE(names(inbound).empty()) << "nothing copied";
    EXPECT_TRUE(exists(source));
    // 11 seconds is past the limit of 10, and nothing else about the file changes, so only its age
    // decides the second call.
    age(source, 11);
    EXPECT_EQ(dirlink_copy_in(source.c_str(), inbound.c_str(), &r, nullptr, nullptr, nullptr, 10), DIRLINK_COPIED);
    EXPECT_EQ(read_text(r.stored), std::string(4000, 'g'));
}

TEST_F(DirLink, SymbolicLinksAndOtherKindsAreNotTaken) {
    write_text(dir / "private", "not for the inbound");
    // The link points to a regular file, so a check that followed it would accept it and copy a
    // file from outside the link directory.
    std::filesystem::create_symlink(dir / "private", link + "steal.pkt");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a copy
    // that opened it that way would hang the test.
    mkfifo((link + "pipe.pkt").c_str(), 0600);
    DirLinkCopyResult r;
    EXPECT_EQ(dirlink_copy_in((link + "steal.pkt").c_str(), inbound.c_str(), &r, nullptr), DIRLINK_SKIPPED);
    EXPECT_EQ(dirlink_copy_in((link + "pipe.pkt").c_str(), inbound.c_str(), &r, nullptr), DIRLINK_SKIPPED);
    EXPECT_TRUE(names(inbound).empty());
}

TEST_F(DirLink, KeysDuringTheCopy) {
    write_text(link + "k.pkt", "data");
    // Both passes can use the same source because neither key removes it. Skip gives up this file
    // only, stop is reported as a failure.
    for (int key : {DIRLINK_KEY_SKIP, DIRLINK_KEY_STOP}) {
        DirLinkWindow k;
        // Set before the call, so the copy meets the key however short the file is; no window is
        // needed.
        k.pressed = key;
        DirLinkCopyResult r;
        EXPECT_EQ(dirlink_copy_in((link + "k.pkt").c_str(), inbound.c_str(), &r, &k),
                  key == DIRLINK_KEY_SKIP ? DIRLINK_SKIPPED : DIRLINK_FAILED);
        EXPECT_TRUE(names(inbound).empty()) << "no partial target left";
        EXPECT_TRUE(exists(link + "k.pkt")) << "the source stays";
    }
}

// The other side is still writing: the copy notices the change and leaves the file for later.
TEST_F(DirLink, ASourceStillBeingWrittenIsNotTaken) {
    // The copy must still be running when the writer appends after 30 ms, which the 1 MiB size and
    // the pause per block provide. Were it finished sooner, it would rightly return DIRLINK_COPIED
    // and the test would fail.
    write_text(link + "grow.pkt", std::string(1 << 20, 'g'));
    yield_level_set(3); // 1 ms per block: the copy takes a while
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::ofstream(link + "grow.pkt", std::ios::app) << "more";
    });
    DirLinkCopyResult r;
    int got = dirlink_copy_in((link + "grow.pkt").c_str(), inbound.c_str(), &r, nullptr);
    // Joined before the checks, so the thread no longer touches the file or the fixture when they
    // run.
    writer.join();
    EXPECT_EQ(got, DIRLINK_FAILED);
    EXPECT_TRUE(names(inbound).empty());
    EXPECT_TRUE(exists(link + "grow.pkt"));
}

TEST_F(DirLink, BusyFlagsOfTheOtherSide) {
    DirLinkSide side;
    side.honour_busy = true;
    side.busy_flag = link + "*.bsy";
    // Two hours are 7200 seconds: the flag aged 3600 below is fresh, the one aged 10800 is stale.
    // wait_busy stays off, so a fresh flag gives 0 without waiting.
    DirLinkOptions options{.stale_hours = 2};
    EXPECT_EQ(dirlink_busy_check(side, options, true, "2:1/2", nullptr), 1) << "no flag";

    write_text(link + "young.bsy", "");
    age(link + "young.bsy", 3600);
    EXPECT_EQ(dirlink_busy_check(side, options, true, "2:1/2", nullptr), 0) << "a young flag stops the task";
    EXPECT_TRUE(exists(link + "young.bsy"));
    // The fresh flag has to go, or it would match the pattern and block the next check as well.
    std::filesystem::remove(link + "young.bsy");

    write_text(link + "old.bsy", "");
    age(link + "old.bsy", 3 * 3600);
    EXPECT_EQ(dirlink_busy_check(side, options, false, "2:1/2", nullptr), 1);
    EXPECT_FALSE(exists(link + "old.bsy")) << "a stale flag is removed";

    write_text(link + "kept.bsy", "");
    // Even 30 hours do not make a flag stale when stale_hours is 0.
    age(link + "kept.bsy", 30 * 3600);
    EXPECT_EQ(dirlink_busy_check(side, DirLinkOptions{}, false, "2:1/2", nullptr), 0)
        << "no stale age: never stale";
    std::filesystem::remove(link + "kept.bsy");

    side.honour_busy = false;
    write_text(link + "ignored.bsy", "");
    EXPECT_EQ(dirlink_busy_check(side, options, false, "2:1/2", nullptr), 1) << "not honoured";
}

TEST_F(DirLink, WaitingForTheBusyFlag) {
    DirLinkSide side;
    side.honour_busy = side.wait_busy = true;
    side.busy_flag = link + "their.bsy";
    // Made before the thread starts, so the thread cannot try to remove it too early.
    write_text(side.busy_flag, "");
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::filesystem::remove(side.busy_flag);
    });
    // wait_minutes is 0, so the wait has no limit: if the removal went unnoticed, this call would
    // hang instead of failing.
    EXPECT_EQ(dirlink_busy_check(side, DirLinkOptions{}, true, "2:1/2", nullptr), 1) << "gone in time";
    other.join();

    // No limit: only the operator's stop ends the wait.
    write_text(side.busy_flag, "");
    DirLinkWindow stop;
    std::thread key([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.pressed = DIRLINK_KEY_STOP;
    });
    // A stopped wait reports the side as busy and leaves the other side's flag in place.
    EXPECT_EQ(dirlink_busy_check(side, DirLinkOptions{}, false, "2:1/2", &stop), 0);
    key.join();
    EXPECT_TRUE(exists(side.busy_flag));
}

TEST_F(DirLink, OwnFlagIsMadeExclusivelyAndRemovedByItsOwner) {
    DirLinkSide side;
    side.own_flag_on = true;
    side.own_flag = link + "mine.bsy";
    OwnedFlag flag;
    ASSERT_EQ(dirlink_own_flag_take(side, DirLinkOptions{}, &flag), 1);
    EXPECT_TRUE(exists(side.own_flag));
    OwnedFlag second;
    // The flag names this very process, which is alive, so it is not stale even though the same
    // process asks again.
    EXPECT_EQ(dirlink_own_flag_take(side, DirLinkOptions{}, &second), 0) << "held by a poller that runs";
    // Dropping a flag that was not obtained must leave the file alone, since it belongs to the
    // first holder.
    dirlink_own_flag_drop(&second);
    EXPECT_TRUE(exists(side.own_flag));
    dirlink_own_flag_drop(&flag);
    EXPECT_FALSE(exists(side.own_flag));

    // A flag left behind: one of a task of this host that has gone is taken over; one of another host,
    // or of another program, only once it is older than the stale age.
    pid_t gone = fork();
    // The child leaves by _exit, so it runs no exit handlers and does not flush output buffers
    // copied from the test process.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // Reaping the child is what makes its process number vanish; an unreaped child still counts as
    // existing, and its flag would look held.
    waitpid(gone, nullptr, 0);
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
    gethostname(host, sizeof host - 1);
    struct Case {
        const char* name;
        std::string text;
        // Seconds; 0 leaves the flag as just written.
        int age;
        uint32_t stale_hours;
        int taken;
    };
    // With stale_hours 0 age can decide nothing, so the first three cases rest on the text: this
    // host and a process that has gone is taken over, the running parent process is not, and the
    // same dead number under another host's name proves nothing here. The last two have no text
    // and go by age against 7200 seconds: 3600 is refused, 10800 is taken.
    const Case cases[] = {
        {.name = "our crashed task", .text = "corvane " + std::string(host) + " " + std::to_string(gone) + "\n",
         .age = 0, .stale_hours = 0, .taken = 1},
        {.name = "a task of this host that runs",
         .text = "corvane " + std::string(host) + " " + std::to_string(getppid()) + "\n", .age = 0,
         .stale_hours = 0, .taken = 0},
        {.name = "another host", .text = "corvane elsewhere.example " + std::to_string(gone) + "\n", .age = 0,
         .stale_hours = 0, .taken = 0},
        {.name = "another program, fresh", .text = "", .age = 3600, .stale_hours = 2, .taken = 0},
        {.name = "another program, stale", .text = "", .age = 3 * 3600, .stale_hours = 2, .taken = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(side.own_flag, c.text);
        if (c.age) age(side.own_flag, c.age);
        OwnedFlag mine;
        EXPECT_EQ(dirlink_own_flag_take(side, DirLinkOptions{.stale_hours = c.stale_hours}, &mine), c.taken);
        // The flag object must agree with the return value, so that a later drop removes the file
        // only when it was taken.
        EXPECT_EQ(flag_owned(&mine), c.taken);
        dirlink_own_flag_drop(&mine);
        // After a refused take the file still stands and would spoil the next case.
        std::filesystem::remove(side.own_flag);
    }
}

TEST_F(DirLink, ListingByPhaseSkipsDirectoriesAndPartialFiles) {
    write_text(link + "a.mft", "");
    write_text(link + "b.rpt", "");
    write_text(link + "c.pkt", "");
    // Its name looks like a packet, so only the file type keeps it out of phase 2.
    std::filesystem::create_directory(link + "sub.pkt");
    DirLinkTarget t;
    ASSERT_EQ(dirlink_target_open(&t, link.c_str(), "d.pkt"), 0); // being written
    DirLinkListing l;
    l.directory = link;
    // Runs one phase to its end; the 0 that ends the loop also ends the search, so the next call
    // can start another phase on the same listing.
    auto phase = [&](int p) {
        std::vector<std::string> got;
        for (std::string n; dirlink_next_source(&l, p, &n);)
            got.push_back(n);
        std::sort(got.begin(), got.end());
        return got;
    };
    EXPECT_EQ(phase(0), std::vector<std::string>{"a.mft"});
    EXPECT_EQ(phase(1), std::vector<std::string>{"b.rpt"});
    // Phase 2 offers manifests and reports again because nothing was taken out of the directory in
    // between.
    EXPECT_EQ(phase(2), (std::vector<std::string>{"a.mft", "b.rpt", "c.pkt"}));
    dirlink_target_abort(&t);
    dirlink_listing_close(&l);

    // Flag files in the directory, the own one and the other side's, are never received.
    write_text(link + "mine.flg", "");
    // Upper case on purpose: the pattern "*.bsy" has to match it regardless of case.
    write_text(link + "THEIRS.BSY", "");
    DirLinkSide side;
    side.own_flag = link + "mine.flg";
    side.busy_flag = link + "*.bsy";
    dirlink_listing_flags(&l, side);
    EXPECT_EQ(phase(2), (std::vector<std::string>{"a.mft", "b.rpt", "c.pkt"}));
    // The name part "*.pkt" would hide c.pkt if the directory were not compared. THEIRS.BSY coming
    // back shows that a new call replaces the names noted before; mine.flg stays hidden as the own
    // flag is unchanged.
    side.busy_flag = dir / "elsewhere/*.pkt";
    dirlink_listing_flags(&l, side);
    EXPECT_EQ(phase(2), (std::vector<std::string>{"THEIRS.BSY", "a.mft", "b.rpt", "c.pkt"}))
        << "a pattern for another directory hides nothing here";
    dirlink_listing_close(&l);
}

// Pins the byte layout of the stored records. In the poll record the switches are at byte 80 and
// the two 80-byte names at 81 and 161, ending at 241; in the send record the names start at 82 and
// 162, ending at 242.
TEST(DirLinkRecords, FieldPlaces) {
    EXPECT_EQ(NodeDirLinkPoll::size, 241u);
    EXPECT_EQ(NodeDirLinkSend::size, 242u);
    EXPECT_EQ(NodeDirLinkPoll::busy_flag_at, 81u);
    EXPECT_EQ(NodeDirLinkPoll::own_flag_at, 161u);
    EXPECT_EQ(NodeDirLinkSend::busy_flag_at, 82u) << "one reserved byte moves the names";
    EXPECT_EQ(NodeDirLinkSend::own_flag_at, 162u);
    std::vector<uint8_t> bytes(242, 0);
    // The record is a view on the buffer: the setters write straight into bytes, which is why the
    // raw places can be checked.
    NodeDirLinkSend s{bytes.data()};
    s.set_directory("/out");
    s.set_wait_busy(1);
    s.set_own_flag_on(1);
    s.set_busy_flag("/out/*.bsy");
    s.set_own_flag("/out/me.bsy");
    // Two switches set give 0x02 + 0x04, with the lowest bit left clear.
    EXPECT_EQ(bytes[80], 0x06);
    EXPECT_EQ(bytes[81], 0);
    // 11 bytes are the 10 characters and the terminating zero.
    EXPECT_EQ(memcmp(&bytes[82], "/out/*.bsy", 11), 0);
    EXPECT_EQ(memcmp(&bytes[162], "/out/me.bsy", 12), 0);
    DirLinkSide side;
    dirlink_side_from_send(s, &side);
    // The record holds "/out"; the slash is added when the side is filled in.
    EXPECT_EQ(side.directory, "/out/");
    EXPECT_TRUE(side.wait_busy && side.own_flag_on && !side.honour_busy);
    EXPECT_EQ(side.own_flag, "/out/me.bsy");
}

} // namespace
