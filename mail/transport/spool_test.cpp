/*
 * Checks what adding a message to an incoming spool leaves on disk: a text "n.txt" and an envelope
 * "n.wrk" under one number. The fixture supplies the spool directory, an account and a log; the
 * tests hand over a message and then compare the return value, the file contents and the names in
 * the directory. They cover the choice of number, a refused sender, two threads adding at once,
 * and a child process killed in the middle of a copy.
 */
#include "mail/transport/spool.h"

#include "core/config/config.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class SpoolAddTest : public RunStateTest {
  protected:
    MailAccount account{};
    std::string spool;
    void SetUp() override {
        RunStateTest::SetUp();
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((dir / "tav.log").c_str());
        log_set_mask(0xFF);
        account.set_domain("example.org");
        spool = dir / "in/";
        mkdir(spool.c_str(), 0700);
    }
    void TearDown() override {
        log_set_file(nullptr);
        // The numbering test's hook writes through a pointer to that test's local counter, so it
        // must not stay set once the test is over.
        spool_set_hooks(nullptr);
        RunStateTest::TearDown();
    }
    int add(const std::string& text, const char* sender = "alice@example.net") {
        write_text(dir / "message", text);
        BufferedFile* f = file_open((dir / "message").c_str(), "rbCs");
        char* first = file_read_line_dup(f); // the file is handed over away from its start
        free(first);
        int r = mail_spool_add_to(spool.c_str(), "bob", f, sender, &account);
        file_close(f);
        return r;
    }
    std::set<std::string> names() {
        std::set<std::string> s;
        for (const auto& e : std::filesystem::directory_iterator(spool))
            s.insert(e.path().filename().string());
        return s;
    }
};

TEST_F(SpoolAddTest, PairTakesTheLowestFreeNumber) {
    struct Case {
        std::vector<std::string> present;
        std::string number;
    } cases[] = {
        {.present = {}, .number = "0"},
        {.present = {"1.txt", "1.wrk"}, .number = "0"},
        {.present = {"0.txt", "1.txt", "1.wrk"}, .number = "2"},
        {.present = {"0.WRK"}, .number = "1"},   // an envelope without its text still holds its number
        {.present = {"0.TXT"}, .number = "1"},   // names are found without regard to case
    };
    int hook_calls = 0;
    static int* counter;
    counter = &hook_calls;
    SpoolHooks h{};
    h.mail_arrived = [] { ++*counter; };
    spool_set_hooks(&h);
    for (const Case& c : cases) {
        std::filesystem::remove_all(spool);
        mkdir(spool.c_str(), 0700);
        path_cache_clear();
        for (const std::string& p : c.present)
            write_text(spool + p, "x");
        std::string text = "From: alice@example.net\nSubject: hi\n\nbody\n";
        ASSERT_EQ(0, add(text)) << c.number;
        // The whole text is expected although add() had already read its first line: the copy has
        // to begin at the start of the file.
        EXPECT_EQ(text, read_text(spool + c.number + ".txt")) << c.number;
        EXPECT_EQ("From: alice@example.net\nTo: bob@example.org\n", read_text(spool + c.number + ".wrk"));
        // The new pair is the sole addition: three files present before, as in the third case,
        // make five.
        EXPECT_EQ(c.present.size() + 2, names().size()) << "no temporary file left";
    }
    EXPECT_EQ(5, hook_calls);
}

TEST_F(SpoolAddTest, LineEndInTheSenderIsRefused) {
    // The sender becomes part of an envelope line, so a line end in it would begin another line.
    // Refusal returns 1 and leaves no file at all.
    for (const char* sender : {"a@b\nRCPT: evil", "a@b\r", "\n"}) {
        EXPECT_EQ(1, add("text\n", sender));
        EXPECT_TRUE(names().empty());
    }
    log_close();
    EXPECT_NE(std::string::npos, read_text(dir / "tav.log").find("incoming spool"));
}

TEST_F(SpoolAddTest, TwoWritersAtOnceGiveDistinctWholePairs) {
    const int per_thread = 100;
    auto writer = [&](int id) {
        for (int i = 0; i < per_thread; i++) {
            // Each message gets a file of its own; add() would have both threads overwrite the one
            // named "message".
            std::string path = dir / ("m" + std::to_string(id) + "-" + std::to_string(i));
            std::string text = "Subject: " + std::to_string(id) + "-" + std::to_string(i) + "\n\n" +
                               std::string(size_t(100 + 37 * i), char('a' + id));
            write_text(path, text);
            BufferedFile* f = file_open(path.c_str(), "rbCs");
            EXPECT_EQ(0, mail_spool_add_to(spool.c_str(), "bob", f, "alice@example.net", &account));
            file_close(f);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    std::set<std::string> seen;
    for (int n = 0; n < 2 * per_thread; n++) {
        std::string text = read_text(spool + std::to_string(n) + ".txt");
        ASSERT_EQ("From: alice@example.net\nTo: bob@example.org\n", read_text(spool + std::to_string(n) + ".wrk")) << n;
        size_t end = text.find('\n');
        ASSERT_NE(std::string::npos, end) << n;
        // "Subject: " is 9 characters long, and end + 2 skips the two line ends. Subject "1-42"
        // thus calls for 100 + 37 * 42 = 1654 letters "b"; a shorter text or a mixture of both
        // writers fails.
        std::string subject = text.substr(9, end - 9);
        int id = subject[0] - '0', i = std::stoi(subject.substr(2));
        EXPECT_EQ(std::string(size_t(100 + 37 * i), char('a' + id)), text.substr(end + 2)) << n << " is whole";
        seen.insert(subject);
    }
    EXPECT_EQ(size_t(2 * per_thread), seen.size());
    EXPECT_EQ(size_t(4 * per_thread), names().size());
}

TEST_F(SpoolAddTest, KillDuringTheCopyLeavesNoEnvelope) {
    // The child may write no file past 100,000 bytes: the system kills it (SIGXFSZ) in the middle of
    // copying a message ten times that size.
    std::string message = dir / "large";
    write_text(message, std::string(1000000, 'q'));
    // Empties the stdio buffers before the fork, so that the child inherits no pending output it
    // could write a second time.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        struct rlimit size = {100000, 100000}, core = {0, 0};
        setrlimit(RLIMIT_FSIZE, &size);
        setrlimit(RLIMIT_CORE, &core);
        BufferedFile* f = file_open(message.c_str(), "rbCs");
        mail_spool_add_to(spool.c_str(), "bob", f, "alice@example.net", &account);
        // Reached only if the limit did not stop the copy; the normal exit then fails the
        // WIFSIGNALED check in the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ran to its end";
    EXPECT_EQ(SIGXFSZ, WTERMSIG(status));
    // A cut-off text may stay behind under its number, but no envelope may name it: the envelope
    // has to come after the whole text.
    for (const std::string& n : names()) {
        EXPECT_EQ(std::string::npos, n.find(".wrk")) << n;
        EXPECT_EQ(std::string::npos, n.find(".tvt")) << n;
    }
    EXPECT_TRUE(exists(spool + "0.txt")) << "the copy had begun";
}

} // namespace
