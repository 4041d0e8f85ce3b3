// Our answering side against the Python peer (binkp_peer.py): CRYPT with both ciphers, CRC and MD5
// mismatches, malformed frames, and a second protected address without its password.
#include "tests/interop/binkp/binkd_peer.h"

#include "mailer/binkp/binkp.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

// Runs a Python script in a child process as the caller, answers its connections with
// binkp_session, and judges both the script's exit status and our own session results. run_peer
// carries the whole exchange: it listens on a loopback port, starts the script with that port and
// a scenario name, and gathers one BinkpResult for each accepted connection. Nodes supplies
// passwords and cipher settings through the session's lookup callback, while NineOnly is a mail
// source with something for a single address.
FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node) {
    return FtnAddress{0, zone, net, node, 0};
}

bool have_python_peer() {
    // The shell's status is zero only if the interpreter starts and the import succeeds, so a
    // missing python3 and a missing module give the same answer.
    bool ok = system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
    // ADD_FAILURE records a failure without returning, so callers still reach their GTEST_SKIP,
    // but with CI set to "true" the test counts as failed instead of skipped.
    if (!ok && getenv("CI") && std::string(getenv("CI")) == "true")
        ADD_FAILURE() << "python3 with python3-cryptography is needed";
    return ok;
}

struct Nodes {
    bool encrypt = false;
    uint8_t type = 0;
    // Returns 1 with info filled for 5020/1 and 5020/9, and 0 for other addresses. The two
    // passwords differ, so proving "pw" says nothing about 5020/9; the cipher fields are set for
    // 5020/1 alone.
    static int lookup(void* c, const FtnAddress* a, BinkpNodeInfo* info) {
        Nodes* n = static_cast<Nodes*>(c);
        FtnAddress one = addr(2, 5020, 1), nine = addr(2, 5020, 9);
        if (compare_address(a, &one) == 0) {
            info->known = true;
            info->password = "pw";
            info->encrypt = n->encrypt;
            info->cipher_type = n->type;
            info->key = "secretkey";
            return 1;
        }
        if (compare_address(a, &nine) == 0) {
            info->known = true;
            info->password = "other";
            return 1;
        }
        return 0;
    }
};

// Mail queued for 2:5020/9 only.
struct NineOnly {
    // Offers the same name on each call whose address list includes 5020/9. It keeps no state, and
    // a null f gives 0.
    static int next(void*, const FtnAddress* remote, size_t count, BinkpOutFile* f) {
        FtnAddress nine = addr(2, 5020, 9);
        for (size_t i = 0; i < count; i++)
            if (compare_address(&remote[i], &nine) == 0 && f) {
                f->name = "for-nine.pkt";
                return 1;
            }
        return 0;
    }
    static int open(void*, BinkpOutFile*) { return 0; }
    static void done(void*, BinkpOutFile*, int) {}
};

struct PeerRun {
    // Stays -1 if the script had to be killed or ended on a signal.
    int status = -1;
    std::string output;
    std::vector<BinkpResult> results;
};

// Answers every call of the peer until it exits.
PeerRun run_peer(const std::string& scenario, Nodes* nodes, BinkpSendSource* src, const std::string& expected = "") {
    PeerRun run;
    TempDir tmp;
    const std::string& dir = tmp.path;
    BinkpDirSink* sink_state = binkp_dir_sink_new((dir + "/work").c_str(), (dir + "/in").c_str(),
                                                  (dir + "/secure").c_str());
    mkdir((dir + "/in").c_str(), 0700);
    mkdir((dir + "/secure").c_str(), 0700);
    BinkpReceiveSink sink = binkp_dir_sink(sink_state);
    int port = 0;
    // The listener must exist before the fork, because the child gets the port as an argument and
    // may connect at once.
    int listener = loopback_listen(&port);
    std::string out = dir + "/out.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both output streams go to the file, so a failed expectation can print what the script
        // said.
        dup2(fd, 1);
        dup2(fd, 2);
        std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/interop/binkp/binkp_peer.py";
        std::string p = std::to_string(port);
        execlp("python3", "python3", script.c_str(), p.c_str(), scenario.c_str(), expected.c_str(), (char*)nullptr);
        // Reached only when exec fails. _exit keeps the child from running the test program's exit
        // handlers, and the parent sees 127 as the status.
        _exit(127);
    }
    BinkpSettings s;
    s.timeout_seconds = 10;
    s.own = {addr(2, 5020, 2)};
    s.system = "ours";
    s.lookup = Nodes::lookup;
    s.lookup_context = nodes;
    // Only polls without a connection count towards the limit: 600 of them at 100 ms make 60000.
    // Time spent inside a session is not added.
    for (int waited = 0; waited < 60000;) {
        int fd = loopback_accept(listener, 100);
        if (fd >= 0) {
            BinkpResult r;
            // Sessions run one after another on this thread, so a further connection waits at the
            // listener until this call returns.
            binkp_session(net_connection_from_socket(fd), &s, src, &sink, &r);
            run.results.push_back(r);
        } else {
            waited += 100;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The child is reaped here, so its pid may be reused; -1 keeps the kill below from
            // reaching another process.
            pid = -1;
            break;
        }
    }
    // The limit ran out with the script still alive: kill it, then wait so that no zombie remains.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(listener);
    // Read once the child is gone and before TempDir goes out of scope.
    run.output = slurp(out);
    binkp_dir_sink_free(sink_state);
    return run;
}

TEST(PythonPeer, CryptWithBothCiphers) {
    if (!have_python_peer()) GTEST_SKIP() << "python3-cryptography missing";
    struct Case {
        const char* scenario;
        uint8_t type;
    } cases[] = {
        {.scenario = "crypt-blowfish-cfb64", .type = CIPHER_BLOWFISH_CFB64},
        {.scenario = "crypt-xscoder", .type = CIPHER_SCRAMBLER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Nodes nodes{.encrypt = true, .type = c.type};
        TempDir dir;
        std::string path = dir / "ours.bin";
        std::string data;
        // The i / 256 term shifts each 256-byte block by one, since i * 7 alone repeats every 256
        // bytes: byte 0 is 0 and byte 256 is 1793 mod 256 = 1. A misplaced block therefore shows
        // up.
        for (int i = 0; i < 20000; i++)
            data.push_back(char(i * 7 + i / 256));
        spit(path, data);
        BinkpPathSource* ps = binkp_path_source_new({path});
        BinkpSendSource src = binkp_path_source(ps);
        // The path serves twice, as the file our side sends and as the script's last argument.
        PeerRun run = run_peer(c.scenario, &nodes, &src, path);
        EXPECT_EQ(run.status, 0) << run.output;
        ASSERT_FALSE(run.results.empty());
        EXPECT_TRUE(run.results[0].crypt);
        EXPECT_TRUE(run.results[0].authenticated);
        EXPECT_EQ(run.results[0].files_received, 1);
        EXPECT_EQ(binkp_path_source_results(ps)[0], 1);
        binkp_path_source_free(ps);
    }
}

TEST(PythonPeer, ChecksumMismatchesAndMalformedFrames) {
    if (!have_python_peer()) GTEST_SKIP() << "python3-cryptography missing";
    for (const char* scenario : {"checksums", "malformed"}) {
        SCOPED_TRACE(scenario);
        Nodes nodes;
        // The null source leaves our side with no mail to offer, and the default Nodes asks for no
        // encryption.
        PeerRun run = run_peer(scenario, &nodes, nullptr);
        EXPECT_EQ(run.status, 0) << run.output;
        ASSERT_FALSE(run.results.empty());
        // The script's zero status is not enough: each session must also be reported as failed on
        // our side.
        for (const BinkpResult& r : run.results)
            EXPECT_FALSE(r.ok);
    }
}

TEST(PythonPeer, SecondProtectedAddressGetsNoMail) {
    if (!have_python_peer()) GTEST_SKIP() << "python3-cryptography missing";
    Nodes nodes;
    BinkpSendSource src;
    src.next = NineOnly::next;
    src.open = NineOnly::open;
    src.done = NineOnly::done;
    PeerRun run = run_peer("second-aka", &nodes, &src);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.results.size(), 1u);
    // One remote address, node 1, may remain in the result; 5020/9 must not be listed beside it.
    ASSERT_EQ(run.results[0].remote.size(), 1u);
    EXPECT_EQ(run.results[0].remote[0].node, 1);
}

} // namespace
