// Our binkp against binkd on 127.0.0.1: our caller to binkd answering, binkd calling our answering
// side; plain passwords and CRAM-MD5, NR mode, a wrong password, three files each way.
#include "tests/interop/binkp/binkd_peer.h"

#include "core/crypto/crc32.h"
#include "mailer/binkp/binkp.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node) {
    return FtnAddress{0, zone, net, node, 0};
}

// Without binkd the tests skip. When the environment variable CI is exactly "true", a failure is
// recorded as well, so a build machine lacking binkd does not pass unnoticed.
bool need_binkd() {
    if (binkd_path()) return true;
    if (getenv("CI") && std::string(getenv("CI")) == "true") ADD_FAILURE() << "binkd is not installed";
    return false;
}

// Repeatable filler: the same seed gives the same bytes, and a shorter string is a prefix of a
// longer one. The arithmetic wraps at 32 bits, and each byte comes from bits 16 to 23 because the
// low bits of such a generator repeat after short cycles.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t v = uint32_t(seed) * 2654435761u + 7;
    for (char& c : s) {
        v = v * 1103515245 + 12345;
        c = char(v >> 16);
    }
    return s;
}

// Our end of a session: a temporary directory, three files to send and the source and sink built
// on them. names and data run in parallel by index, and tmp has to stay declared before dir, which
// is initialised from it.
struct Ours {
    TempDir tmp;
    std::string dir = tmp.path;
    std::vector<std::string> names = {"with space.txt", "big.bin", "c.pkt"};
    // The big file is 3145745 bytes, 17 more than 3 MB, so it does not end on an even block
    // boundary.
    std::vector<std::string> data = {pattern(1234, 1), pattern(3 * 1024 * 1024 + 17, 2), pattern(40000, 3)};
    BinkpPathSource* source = nullptr;
    BinkpDirSink* sink_state = nullptr;
    BinkpSendSource src;
    BinkpReceiveSink sink;
    BinkpResult result;

    Ours() {
        // spit does not create directories, so these have to exist before the files are written.
        for (const char* d : {"/out", "/work", "/in", "/secure"})
            mkdir((dir + d).c_str(), 0700);
        std::vector<std::string> paths;
        for (size_t i = 0; i < names.size(); i++) {
            paths.push_back(dir + "/out/" + names[i]);
            spit(paths.back(), data[i]);
        }
        // src is built on source and sink on sink_state. The two pointers own the state, so they
        // are freed only in the destructor, after the session and after the results have been
        // read.
        source = binkp_path_source_new(paths);
        src = binkp_path_source(source);
        sink_state = binkp_dir_sink_new((dir + "/work").c_str(), (dir + "/in").c_str(), (dir + "/secure").c_str());
        sink = binkp_dir_sink(sink_state);
    }
    ~Ours() {
        binkp_path_source_free(source);
        binkp_dir_sink_free(sink_state);
    }
};

// The files binkd sends, with seeds other than those in Ours so that no content is the same on
// both sides. The last one is a single byte, the smallest size that still differs from a missing
// file when read with slurp.
struct PeerFiles {
    std::vector<std::string> names = {"from binkd.txt", "b2.bin", "b3.tic"};
    std::vector<std::string> data = {pattern(777, 4), pattern(2 * 1024 * 1024 + 3, 5), pattern(1, 6)};
    void queue(BinkdPeer* b) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < names.size(); i++)
            paths.push_back(b->file(names[i], data[i]));
        // The default flow file 139c0001.flo is the address of our node in hex: 0x139c is net 5020
        // and 0001 is node 1.
        b->queue(paths);
    }
};

// Stands in for the node list. Only 2:5020/2 is known; for another address lookup returns 0 and
// leaves info untouched. The settings keep a plain pointer to this object, so it has to live until
// the session ends.
struct NodeLookup {
    std::string password;
    static int lookup(void* c, const FtnAddress* a, BinkpNodeInfo* info) {
        FtnAddress n = addr(2, 5020, 2);
        if (compare_address(a, &n) != 0) return 0;
        info->known = true;
        info->password = static_cast<NodeLookup*>(c)->password;
        return 1;
    }
};

// Settings for our node 2:5020/1 with 2:5020/2 as the peer. A calling test gives the password
// here; an answering one passes an empty string and leaves the password to the lookup.
BinkpSettings our_settings(bool calling, const std::string& password, NodeLookup* lookup) {
    BinkpSettings s;
    s.timeout_seconds = 20;
    s.own = {addr(2, 5020, 1)};
    s.system = "Corvane test";
    s.sysop = "Tester";
    s.location = "loopback";
    s.flags = "BINKP";
    s.calling = calling;
    s.node = {addr(2, 5020, 2)};
    s.password = password;
    s.lookup = NodeLookup::lookup;
    s.lookup_context = lookup;
    return s;
}

// Compares both directions byte for byte. slurp gives an empty string for a missing file, and none
// of the files is empty, so a lost file fails too. Call it once binkd has ended, or it may still
// be writing.
void expect_all_arrived(const Ours& ours, const BinkdPeer& binkd, const PeerFiles& peer, const char* our_in,
                        const char* binkd_in) {
    for (size_t i = 0; i < ours.names.size(); i++)
        EXPECT_EQ(slurp(binkd.dir + binkd_in + ours.names[i]), ours.data[i]) << ours.names[i];
    for (size_t i = 0; i < peer.names.size(); i++)
        EXPECT_EQ(slurp(ours.dir + our_in + peer.names[i]), peer.data[i]) << peer.names[i];
    // 1 is the result of a file that was sent completely.
    for (int r : binkp_path_source_results(ours.source))
        EXPECT_EQ(r, 1);
}

struct Case {
    const char* what;
    std::string binkd_options; // command line of binkd
    std::string node_options;  // binkd's node line
    bool nr;                   // our caller asks for NR
};

// The option -m makes binkd use the plain password, and without it the session uses CRAM-MD5. For
// NR both ends are set: -nr on binkd's node line, and nr in our settings when we call.
const Case cases[] = {
    {.what = "CRAM-MD5", .binkd_options = "", .node_options = "", .nr = false},
    {.what = "plain password", .binkd_options = "-m", .node_options = "", .nr = false},
    {.what = "NR", .binkd_options = "", .node_options = "-nr", .nr = true},
};

TEST(Binkd, OurCallerToBinkdAnswering) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BinkdPeer binkd;
        Ours ours;
        PeerFiles peer;
        // binkd only answers here, so the port given for our node merely fills the configuration;
        // nothing listens on it.
        binkd.configure(c.node_options, free_port(), "secret");
        peer.queue(&binkd);
        // An empty option has to become an empty list, since an empty string would reach binkd as
        // an argument of its own.
        binkd.start_server(c.binkd_options.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.binkd_options});
        int fd = loopback_connect(binkd.port, 5000);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"secret"};
        BinkpSettings s = our_settings(true, "secret", &lookup);
        s.nr_asked = c.nr;
        binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
        EXPECT_TRUE(ours.result.ok) << ours.result.error;
        EXPECT_TRUE(ours.result.authenticated);
        // Stopping binkd first means its files and its log are complete when they are read.
        binkd.stop();
        expect_all_arrived(ours, binkd, peer, "/secure/", "/inb/");
        EXPECT_NE(binkd.log().find("pwd protected"), std::string::npos) << binkd.log();
        // Compares two truth values: the log has to mention MD5 in every case except the one with
        // -m, where it must not.
        EXPECT_EQ(binkd.log().find("(MD5)") != std::string::npos, c.binkd_options != "-m") << binkd.log();
        // Sent and received as binkd counts them, three files each way.
        EXPECT_NE(binkd.log().find("OK, S/R: 3/3"), std::string::npos) << binkd.log();
    }
}

// The same cases with the roles exchanged. Our settings do not ask for NR here; it comes from
// binkd's node line, and its log is checked for it.
TEST(Binkd, BinkdCallingOurAnswering) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BinkdPeer binkd;
        Ours ours;
        PeerFiles peer;
        int port = 0;
        // The listener is opened before binkd starts, because its port goes into the configuration
        // and the call may come before we reach accept.
        int listener = loopback_listen(&port);
        ASSERT_GE(listener, 0);
        binkd.configure(c.node_options, port, "secret");
        peer.queue(&binkd);
        std::vector<std::string> extra;
        if (!c.binkd_options.empty()) extra.push_back(c.binkd_options);
        // This only starts the process; its exit status comes from wait() further down.
        binkd.call_once(extra);
        int fd = loopback_accept(listener, 10000);
        close(listener);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"secret"};
        BinkpSettings s = our_settings(false, "", &lookup);
        binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
        EXPECT_TRUE(ours.result.ok) << ours.result.error;
        EXPECT_TRUE(ours.result.authenticated);
        // wait() also makes sure that binkd has finished writing before the files are compared. It
        // gives -1 if binkd had to be killed after 20 seconds.
        EXPECT_EQ(binkd.wait(20000), 0) << binkd.log();
        expect_all_arrived(ours, binkd, peer, "/secure/", "/inb/");
        if (c.nr) {
            EXPECT_NE(binkd.log().find("NR mode"), std::string::npos) << binkd.log();
        }
        EXPECT_NE(binkd.log().find("OK, S/R: 3/3"), std::string::npos) << binkd.log();
    }
}

// Each half has its own scope, so the first binkd is stopped and its directory removed before the
// second one starts.
TEST(Binkd, WrongPasswordIsRefusedOnBothSides) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    {
        SCOPED_TRACE("our caller with a wrong password");
        BinkdPeer binkd;
        Ours ours;
        PeerFiles peer;
        binkd.configure("", free_port(), "secret");
        peer.queue(&binkd);
        binkd.start_server();
        int fd = loopback_connect(binkd.port, 5000);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"wrong"};
        BinkpSettings s = our_settings(true, "wrong", &lookup);
        binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
        EXPECT_FALSE(ours.result.ok);
        binkd.stop();
        // An empty string means missing or empty. One file per direction is enough, as c.pkt and
        // b3.tic both have content and would show up if the transfer had gone ahead.
        EXPECT_EQ(slurp(binkd.dir + "/inb/c.pkt"), "");
        EXPECT_EQ(slurp(ours.dir + "/secure/b3.tic"), "");
        // The ordinary inbound is checked too: a refused caller must not have its files filed
        // there instead.
        EXPECT_EQ(slurp(ours.dir + "/in/b3.tic"), "");
    }
    {
        SCOPED_TRACE("binkd calling with a wrong password");
        BinkdPeer binkd;
        Ours ours;
        PeerFiles peer;
        int port = 0;
        int listener = loopback_listen(&port);
        // Here binkd offers "wrong" while our lookup below expects "secret".
        binkd.configure("", port, "wrong");
        peer.queue(&binkd);
        binkd.call_once();
        int fd = loopback_accept(listener, 10000);
        close(listener);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"secret"};
        BinkpSettings s = our_settings(false, "", &lookup);
        binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
        EXPECT_FALSE(ours.result.ok);
        // The exit status does not matter here; the wait lets binkd end before the directories are
        // read.
        binkd.wait(20000);
        EXPECT_EQ(slurp(ours.dir + "/secure/b3.tic"), "");
        EXPECT_EQ(slurp(ours.dir + "/in/b3.tic"), "");
        EXPECT_EQ(slurp(binkd.dir + "/inb/c.pkt"), "");
        EXPECT_EQ(slurp(binkd.dir + "/inbu/c.pkt"), "");
    }
}

// A port taken by another listener between the look-up and binkd's bind: binkd is started on another.
TEST(Binkd, PeerMovesOffAPortTakenMeanwhile) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    BinkdPeer binkd;
    binkd.configure("", free_port(), "secret");
    int taken = binkd.port;
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening puts this socket into /proc/net/tcp as the listener on the port, so the check in
    // start_server meets one that does not belong to binkd.
    ASSERT_EQ(listen(other, 4), 0);
    // The first attempt cannot get the port, so start_server writes a new one into the
    // configuration and starts binkd again, at most five times in all.
    binkd.start_server();
    EXPECT_NE(binkd.port, taken);
    EXPECT_TRUE(peer_listens_on(binkd.pid, binkd.port));
    // The port has to stay taken until both checks are done.
    close(other);
}

// Plants a partial file in our work directory before the session. A matching one is to be
// continued, a stale one thrown away, and in both rounds the complete b2.bin has to arrive.
TEST(Binkd, ResumeAfterAPartialAndNoMergeOfAStaleOne) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale partial" : "matching partial");
        BinkdPeer binkd;
        Ours ours;
        PeerFiles peer;
        binkd.configure("", free_port(), "secret");
        peer.queue(&binkd);
        // A partial of b2.bin from an earlier session: the right first bytes with the right size and
        // time, or other bytes of an older file with the same name.
        std::string path = binkd.dir + "/files/b2.bin";
        // The modification time is needed because a partial is matched by size and time.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The matching partial is the true first 100000 bytes; the stale one is 5000 bytes from
        // another seed, which would show in the final comparison if they were kept.
        std::string held = stale ? pattern(5000, 99) : peer.data[1].substr(0, 100000);
        // The remote's own directory: the raw CRC-32 register of "2:5020/2" in hex.
        char sub[16];
        // The 8 is the length of "2:5020/2". The hex is written without leading zeros, and the
        // directory name has to match exactly for the partial to be found.
        snprintf(sub, sizeof sub, "%x", crc32_update("2:5020/2", 8, CRC32_START));
        std::string work = ours.dir + "/work/" + sub;
        mkdir(work.c_str(), 0700);
        spit(work + "/b2.bin.dt", held);
        // The .dt file holds the data and the .hr file the size and time, here 2097155 and the
        // modification time. The stale header has the right size and differs only by being 1000
        // seconds older, so the time alone has to give it away.
        spit(work + "/b2.bin.hr", std::to_string(peer.data[1].size()) + " " +
                                               std::to_string(stale ? st.st_mtime - 1000 : st.st_mtime) + "\n");
        binkd.start_server();
        int fd = loopback_connect(binkd.port, 5000);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"secret"};
        BinkpSettings s = our_settings(true, "secret", &lookup);
        binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
        EXPECT_TRUE(ours.result.ok) << ours.result.error;
        binkd.stop();
        EXPECT_EQ(slurp(ours.dir + "/secure/b2.bin"), peer.data[1]);
        // A resume moves fewer bytes than the whole file.
        if (!stale) {
            // The three files hold 777 + 2097155 + 1 = 2097933 bytes, one more than this bound of
            // 2097932, so a full transfer cannot pass. Continuing at 100000 leaves about 1997933.
            EXPECT_LT(ours.result.bytes_received, int64_t(peer.data[0].size() + peer.data[1].size()));
        }
    }
}

// Ends our first session once this much went out, so binkd keeps a partial.
int abort_after_megabyte(void* context) {
    return static_cast<BinkpResult*>(context)->bytes_sent > 1024 * 1024;
}

// Two sessions send the same file. The first is cut off after a megabyte, and the second has to
// complete what binkd kept.
TEST(Binkd, BinkdResumesAPartialWeLeft) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    BinkdPeer binkd;
    Ours ours;
    binkd.configure("", free_port(), "secret");
    binkd.start_server();
    NodeLookup lookup{"secret"};
    BinkpSettings s = our_settings(true, "secret", &lookup);
    // Only the big file, so the cut falls inside it.
    BinkpPathSource* big = binkp_path_source_new({ours.dir + "/out/big.bin"});
    BinkpSendSource src = binkp_path_source(big);
    BinkpResult first;
    s.abort = abort_after_megabyte;
    // The callback reads bytes_sent from this object, so it has to be the same result that is
    // passed to the session below.
    s.abort_context = &first;
    int fd = loopback_connect(binkd.port, 5000);
    ASSERT_GE(fd, 0);
    binkp_session(net_connection_from_socket(fd), &s, &src, &ours.sink, &first);
    EXPECT_FALSE(first.ok);
    // 0 means the file was offered but not completed, so it stays queued; a file that was never
    // announced would give -1.
    EXPECT_EQ(binkp_path_source_results(big)[0], 0);
    binkp_path_source_free(big);

    // binkd notices the cut and keeps what it has; the next session asks for the rest with M_GET.
    for (int i = 0; i < 250 && binkd.log().find("closed") == std::string::npos &&
                    binkd.log().find("done (") == std::string::npos;
         i++)
        poll(nullptr, 0, 20);
    // A new source offers the file afresh, without the result of the first session.
    big = binkp_path_source_new({ours.dir + "/out/big.bin"});
    src = binkp_path_source(big);
    // abort_context still points to first, whose bytes_sent is already over the limit, so leaving
    // the callback set would end the second session too.
    s.abort = nullptr;
    BinkpResult second;
    fd = loopback_connect(binkd.port, 5000);
    ASSERT_GE(fd, 0);
    binkp_session(net_connection_from_socket(fd), &s, &src, &ours.sink, &second);
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(binkp_path_source_results(big)[0], 1);
    binkp_path_source_free(big);
    binkd.stop();
    // The 3145745 bytes have to be whole although they arrived in two sessions.
    EXPECT_EQ(slurp(binkd.dir + "/inb/big.bin"), ours.data[1]);
    // Without NR the data from 0 may be on its way before the M_GET arrives, so the byte count proves
    // nothing; binkd's log shows the resume.
    EXPECT_NE(binkd.log().find("send message GET big.bin"), std::string::npos) << binkd.log();
}

// binkd answers as another system than the node we call: no password goes to it and no file.
TEST(Binkd, AnAnswererThatIsNotTheCalledNodeIsRefused) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    BinkdPeer binkd;
    Ours ours;
    // The 0 leaves binkd's block size at its default; the last argument makes it present itself as
    // 2:5099/9.
    binkd.configure("", free_port(), "secret", 0, "2:5099/9");
    binkd.start_server();
    int fd = loopback_connect(binkd.port, 5000);
    ASSERT_GE(fd, 0);
    NodeLookup lookup{"secret"};
    BinkpSettings s = our_settings(true, "secret", &lookup); // calling 2:5020/2
    binkp_session(net_connection_from_socket(fd), &s, &ours.src, &ours.sink, &ours.result);
    binkd.stop();
    EXPECT_FALSE(ours.result.ok);
    EXPECT_FALSE(ours.result.authenticated);
    for (int r : binkp_path_source_results(ours.source))
        EXPECT_EQ(r, -1) << "never announced: every file stays queued";
    // Looks for the files themselves, since even an empty one in either inbound would mean that
    // something had been accepted.
    for (const std::string& n : ours.names) {
        EXPECT_NE(access((binkd.dir + "/inb/" + n).c_str(), F_OK), 0) << n;
        EXPECT_NE(access((binkd.dir + "/inbu/" + n).c_str(), F_OK), 0) << n;
    }
    // binkd writes these words for a session with an accepted password, as the first test expects,
    // so here they must be absent.
    EXPECT_EQ(binkd.log().find("pwd protected"), std::string::npos) << binkd.log();
}

// A file cut short while it goes to binkd: it stays queued, binkd gets the next file at once.
struct CutWhileSent {
    // The wrapped source has a context of its own, so each forwarded call has to pass
    // inner.context and not the wrapper that came in as c.
    BinkpSendSource inner;
    std::string path;
    int reads = 0;

    static CutWhileSent* of(void* c) { return static_cast<CutWhileSent*>(c); }
    static int next(void* c, const FtnAddress* r, size_t n, BinkpOutFile* f) {
        return of(c)->inner.next(of(c)->inner.context, r, n, f);
    }
    static int open(void* c, BinkpOutFile* f) { return of(c)->inner.open(of(c)->inner.context, f); }
    static long read(void* c, BinkpOutFile* f, int64_t offset, void* buffer, size_t length) {
        CutWhileSent* w = of(c);
        // The read comes before the cut, so the first block is still intact. Only reads of cut.bin
        // are counted, and the file is shortened once, from 300000 to 5000 bytes.
        long n = w->inner.read(w->inner.context, f, offset, buffer, length);
        // The first block went; then another program cuts the file.
        if (f->name == "cut.bin" && ++w->reads == 1 && truncate(w->path.c_str(), 5000) != 0) return -1;
        return n;
    }
    static void close(void* c, BinkpOutFile* f) { of(c)->inner.close(of(c)->inner.context, f); }
    static void done(void* c, BinkpOutFile* f, int sent) { of(c)->inner.done(of(c)->inner.context, f, sent); }
    // The returned source points back to this object, so the wrapper has to stay in place until
    // the session is over.
    BinkpSendSource source() {
        BinkpSendSource s;
        s.context = this;
        s.next = next;
        s.open = open;
        s.read = read;
        s.close = close;
        s.done = done;
        return s;
    }
};

// With the cut file first, the next one has to follow it; with the cut file last, the session
// still has to end properly with nothing left to send.
TEST(Binkd, AFileCutWhileSentStaysQueuedAndTheBatchGoesOn) {
    if (!need_binkd()) GTEST_SKIP() << "binkd not installed";
    for (bool last : {false, true}) {
        SCOPED_TRACE(last ? "cut file last" : "cut file first");
        BinkdPeer binkd;
        Ours ours;
        binkd.configure("", free_port(), "secret");
        binkd.start_server();
        std::string cut = ours.dir + "/out/cut.bin", next = ours.dir + "/out/next.pkt";
        spit(cut, pattern(300000, 8));
        std::string next_data = pattern(7000, 9);
        spit(next, next_data);
        std::vector<std::string> paths = last ? std::vector<std::string>{next, cut} : std::vector<std::string>{cut, next};
        BinkpPathSource* p = binkp_path_source_new(paths);
        CutWhileSent w{binkp_path_source(p), cut};
        BinkpSendSource src = w.source();
        int fd = loopback_connect(binkd.port, 5000);
        ASSERT_GE(fd, 0);
        NodeLookup lookup{"secret"};
        BinkpSettings s = our_settings(true, "secret", &lookup);
        auto start = std::chrono::steady_clock::now();
        BinkpResult result;
        binkp_session(net_connection_from_socket(fd), &s, &src, &ours.sink, &result);
        // Both sides time out after 20 seconds, so ending within 10 shows that neither sat waiting
        // for the missing bytes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "waited for the time-out";
        binkd.stop();
        // One file that could not be finished does not make the session as a whole a failure.
        EXPECT_TRUE(result.ok) << result.error;
        std::vector<int> results = binkp_path_source_results(p);
        // Results follow the order of paths, so the cut file is at index 1 when it goes last and
        // at 0 otherwise.
        EXPECT_EQ(results[last ? 1 : 0], 0) << "the cut file stays queued";
        EXPECT_EQ(results[last ? 0 : 1], 1);
        EXPECT_EQ(slurp(binkd.dir + "/inb/next.pkt"), next_data);
        // The part that did go out must not turn up in the inbound as a finished file.
        EXPECT_NE(access((binkd.dir + "/inb/cut.bin").c_str(), F_OK), 0);
        binkp_path_source_free(p);
    }
}

} // namespace
