/*
 * Checks the binkp code from single frames up to whole sessions, then the node record, the
 * directory sink, the path source and the session window. Sessions run over an in-memory
 * connection pair: run_pair sets our caller against our answerer, while a ScriptPeer speaks one
 * side frame by frame, so that a test decides what arrives and when. A session blocks until it is
 * over, so one of two live sides gets its own thread. What a session leaves behind is read after
 * that thread is joined, or after a frame from it proves the step done.
 */
#include "mailer/binkp/binkp.h"
#include "mailer/binkp/binkp_test_util.h"

#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/log/log.h"
#include "run/winserver_fake.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    return FtnAddress{0, zone, net, node, point};
}

// The length is passed because frames hold NUL bytes: the command byte of M_NUL is itself 0, so a
// C string would end early.
std::string bytes(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The header is big-endian, with bit 15 for a command and the length in the other 15 bits. The
// command byte counts as payload: "OPT NR" has 6 bytes, so its header is 80 07. An empty M_OK
// still has length 1.
TEST(BinkpFrame, GoldenBytesAndLimits) {
    uint8_t buf[BINKP_MAX_PAYLOAD + 8];
    ASSERT_EQ(binkp_frame_build(buf, M_OK, "", 0, nullptr), 3u);
    EXPECT_EQ(bytes(buf, 3), std::string("\x80\x01\x04", 3));
    ASSERT_EQ(binkp_frame_build(buf, BINKP_DATA, "abc", 3, nullptr), 5u);
    // The literal is split because a hex escape takes every hex digit that follows; "\x03abc"
    // would be read as one oversized character.
    EXPECT_EQ(bytes(buf, 5), std::string("\x00\x03" "abc", 5));
    ASSERT_EQ(binkp_frame_build(buf, M_NUL, "OPT NR", 6, nullptr), 9u);
    EXPECT_EQ(bytes(buf, 9), std::string("\x80\x07\x00OPT NR", 9));
    // The largest frame keeps bit 15 for the command flag; one more byte does not fit.
    std::string big(BINKP_MAX_PAYLOAD, 'x');
    ASSERT_EQ(binkp_frame_build(buf, BINKP_DATA, big.data(), big.size(), nullptr), BINKP_MAX_PAYLOAD + 2);
    EXPECT_EQ(buf[0], 0x7F);
    EXPECT_EQ(buf[1], 0xFF);
    // The same text that just fitted as data is one too long for a command: 32767 bytes and the
    // command byte make 32768, which would need bit 15.
    EXPECT_EQ(binkp_frame_build(buf, M_NUL, big.data(), big.size(), nullptr), 0u);
}

// Zero means "not configured" and gives the default, while other small values are raised to the
// minimum and large ones lowered to the frame limit. The pair 32767 and 32768 holds the upper
// edge.
TEST(BinkpFrame, BlockSizeHeldWithinTheHeader) {
    struct Case {
        uint16_t configured, used;
    } cases[] = {
        {.configured = 0, .used = 4096},     {.configured = 1, .used = 128},
        {.configured = 4096, .used = 4096},  {.configured = 32767, .used = 32767},
        {.configured = 32768, .used = 32767}, {.configured = 65535, .used = 32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(binkp_block_size(c.configured), c.used) << c.configured;
}

// A backslash in a name must itself be escaped, as \5c, or the receiver would read it as the start
// of an escape. We write the form without the x but accept both.
TEST(BinkpName, EscapeUnescapeAndSafeNames) {
    char out[64];
    binkp_name_escape("my file.zip", out);
    EXPECT_STREQ(out, "my\\20file.zip");
    binkp_name_escape("a_b-c.(1)", out);
    EXPECT_STREQ(out, "a_b-c.(1)");
    binkp_name_escape("x\\y\xe9", out);
    EXPECT_STREQ(out, "x\\5cy\\e9");

    struct Case {
        const char* wire;
        const char* stored; // "" = refused
    } cases[] = {
        {.wire = "my\\20file.zip", .stored = "my file.zip"},
        {.wire = "with\\x20space.txt", .stored = "with space.txt"},
        {.wire = "\\41", .stored = "A"},
        {.wire = "..\\x5c..\\x5cevil", .stored = "evil"},
        {.wire = "../evil", .stored = "evil"},
        {.wire = "C:\\x5cevil", .stored = "evil"},
        {.wire = "\\x2e\\x2e", .stored = ""},
        {.wire = "a\\01b", .stored = ""},
        {.wire = "dir/", .stored = ""},
        {.wire = "\\zz", .stored = "zz"},
    };
    // Names are judged after unescaping, in that order, because separators and dots can arrive
    // escaped: "..\x5c..\x5cevil" turns into "..\..\evil", and only then does the last component
    // come out as "evil". In "\zz" no hex digits follow, so the backslash stays and acts as a
    // separator, leaving "zz".
    for (const Case& c : cases) {
        std::string s = c.wire;
        // Works in the string's own buffer, which suffices because an escape is never shorter than
        // the byte it stands for.
        binkp_name_unescape(s.data());
        EXPECT_EQ(binkp_safe_name(s.c_str()), c.stored) << c.wire;
    }
    // A NUL sent escaped ends the name there.
    std::string s = "a\\00b";
    binkp_name_unescape(s.data());
    EXPECT_STREQ(s.c_str(), "a");
}

TEST(BinkpCram, ChallengeAndResponse) {
    // RFC 2104 test vector 2.
    const char* data = "what do ya want for nothing?";
    // The password is the HMAC key and the challenge is the message; with the two exchanged the
    // digest would differ.
    EXPECT_EQ(binkp_cram_response(reinterpret_cast<const uint8_t*>(data), strlen(data), "Jefe"),
              "CRAM-MD5-750c783e6ab0b503eaa86e310a5db738");
    struct Case {
        const char* hex;
        size_t length;
    } cases[] = {
        {.hex = "0123456789abcdef0123456789ABCDEF", .length = 16},
        {.hex = "abcd", .length = 2},
        {.hex = "abc", .length = 0},
        {.hex = "", .length = 0},
        {.hex = "zz", .length = 0},
        {.hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                "00112233445566778899aabbccddeeff",
         .length = 64},
        {.hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                "00112233445566778899aabbccddeeff00",
         .length = 0},
    };
    // The buffer has exactly the 64 bytes the function may fill. The longest good case uses them
    // all, and the one with two more hex digits must give 0. An odd number of digits, an empty
    // string and non-hex letters count as malformed too.
    for (const Case& c : cases) {
        uint8_t b[64];
        EXPECT_EQ(binkp_cram_challenge(c.hex, b), c.length) << c.hex;
    }
}

// --- Sessions ---

struct NodeTable {
    std::vector<std::pair<FtnAddress, BinkpNodeInfo>> nodes;
    // The context carries the table, since the settings take a plain function pointer. The first
    // matching entry is copied out; without a match info stays as it was and 0 means the address
    // is not configured. The table must outlive the session that holds the pointer.
    static int lookup(void* c, const FtnAddress* a, BinkpNodeInfo* info) {
        for (auto& [n, i] : static_cast<NodeTable*>(c)->nodes)
            if (compare_address(&n, a) == 0) {
                *info = i;
                return 1;
            }
        return 0;
    }
};

BinkpNodeInfo node_info(const char* password, bool encrypt = false, uint8_t type = 0, const char* key = "") {
    BinkpNodeInfo i;
    i.known = true;
    i.password = password;
    i.encrypt = encrypt;
    i.cipher_type = type;
    i.key = key;
    return i;
}

// Answers as 2:5020/2, the node that calling() dials; the two helpers have to agree, as a caller
// refuses an answerer that does not present the called address. The table is held by pointer. Five
// seconds keep a session that hangs from stalling the whole run.
BinkpSettings answering(NodeTable* table) {
    BinkpSettings s;
    s.timeout_seconds = 5;
    s.own = {addr(2, 5020, 2)};
    s.system = "answer";
    s.lookup = NodeTable::lookup;
    s.lookup_context = table;
    return s;
}

// Calls from 2:5020/1, the address under which the tests enter the caller in the answerer's node
// table. A test that wants the password known to the answerer must add that entry itself.
BinkpSettings calling(const char* password) {
    BinkpSettings s;
    s.timeout_seconds = 5;
    s.own = {addr(2, 5020, 1)};
    s.system = "caller";
    s.calling = true;
    s.node = {addr(2, 5020, 2)};
    s.password = password;
    return s;
}

// The order of the members matters: s and r are made from src and sink, so those two must be
// declared, and thereby constructed, before them.
struct Side {
    MemorySource src;
    MemorySink sink;
    BinkpSendSource s;
    BinkpReceiveSink r;
    BinkpResult result;
    Side() : s(src.source()), r(sink.sink()) {}
};

// Our caller against our answerer over the in-memory pair.
void run_pair(const BinkpSettings& c, const BinkpSettings& a, Side* caller, Side* answerer, size_t capacity = 65536) {
    // Each session waits for frames from the other, so the answerer needs a thread of its own
    // while the caller runs in the test's. Both sessions close their own end, so nothing is closed
    // here. After the join the results of both sides can be read without a lock.
    NetConnection *x, *y;
    net_memory_pair(&x, &y, capacity);
    std::thread t([&] { binkp_session(y, &a, &answerer->s, &answerer->r, &answerer->result); });
    binkp_session(x, &c, &caller->s, &caller->r, &caller->result);
    t.join();
}

// Repeatable bytes that look random: the same seed gives the same content on every run, while
// different seeds make mixed-up or misplaced file parts visible in a comparison.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t v = uint32_t(seed) * 2654435761u + 1;
    for (char& c : s) {
        // With arithmetic modulo 2^32 the lowest bits of such a generator repeat after a few
        // steps, the very lowest merely alternating; therefore the byte is taken from bits 16 to
        // 23.
        v = v * 1103515245 + 12345;
        c = char(v >> 16);
    }
    return s;
}

// The block sizes span the range from the smallest allowed to the largest a frame carries, and the
// file lengths leave a short last block in several cases. The empty file has no data frame to
// complete it, yet it must still be received and acknowledged.
TEST(BinkpSession, FilesBothWaysWithCramAndTheOptions) {
    struct Case {
        const char* what;
        bool nr;
        uint16_t block;
        bool encrypt;
        uint8_t type;
    } cases[] = {
        {.what = "plain", .nr = false, .block = 4096, .encrypt = false, .type = 0},
        {.what = "NR, small blocks", .nr = true, .block = 128, .encrypt = false, .type = 0},
        {.what = "Blowfish", .nr = false, .block = 32767, .encrypt = true, .type = CIPHER_BLOWFISH_CFB64},
        {.what = "scrambler", .nr = true, .block = 4096, .encrypt = true, .type = CIPHER_SCRAMBLER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable table;
        // Each side learns the cipher and key from its own configuration: the answerer through the
        // node table, the caller from node_info. They must agree here, or the session would run in
        // clear and the crypt checks would fail.
        table.nodes.push_back({addr(2, 5020, 1), node_info("secret", c.encrypt, c.type, "k3y")});
        BinkpSettings cs = calling("secret"), as = answering(&table);
        cs.nr_asked = c.nr;
        cs.block_size = as.block_size = c.block;
        cs.node_info = node_info("secret", c.encrypt, c.type, "k3y");
        Side caller, answerer;
        caller.src.items = {{.name = "my file.zip", .data = pattern(100000, 1)},
                            {.name = "empty", .data = ""},
                            {.name = "b.pkt", .data = pattern(5000, 2)}};
        answerer.src.items = {{.name = "back.tic", .data = pattern(70001, 3)}};
        run_pair(cs, as, &caller, &answerer);
        EXPECT_TRUE(caller.result.ok) << caller.result.error;
        EXPECT_TRUE(answerer.result.ok) << answerer.result.error;
        EXPECT_TRUE(caller.result.authenticated) << caller.result.error << "/" << answerer.result.error;
        EXPECT_TRUE(answerer.result.authenticated);
        EXPECT_EQ(caller.result.crypt, c.encrypt);
        EXPECT_EQ(answerer.result.crypt, c.encrypt);
        // The count is asserted first because operator[] creates a missing entry: without it a
        // lost file named "empty" would compare equal to "". All three lie in the secure inbound
        // since the password was proved.
        ASSERT_EQ(answerer.sink.secure.size(), 3u);
        EXPECT_EQ(answerer.sink.secure["my file.zip"], caller.src.items[0].data);
        EXPECT_EQ(answerer.sink.secure["empty"], "");
        EXPECT_EQ(answerer.sink.secure["b.pkt"], caller.src.items[2].data);
        EXPECT_EQ(caller.sink.secure["back.tic"], answerer.src.items[0].data);
        for (auto& i : caller.src.items)
            EXPECT_EQ(i.result, 1) << i.name;
        EXPECT_EQ(answerer.src.items[0].result, 1);
    }
}

// Separates three things that are easily confused: whether the session goes on, whether it counts
// as authenticated and whether the password was the reason for a refusal. "-" is what a caller
// without a password sends. A password sent to a node that has none does no harm but proves
// nothing, so the file goes to the ordinary inbound.
TEST(BinkpSession, PasswordDecisions) {
    struct Case {
        const char* what;
        const char* configured; // "" = the node has none
        const char* sent;
        uint8_t policy;
        bool ok, authenticated;
        bool refuse_passwords = false; // the caller's address guessed too often
        uint32_t delay_ms = 0;
    } cases[] = {
        {.what = "right", .configured = "pw", .sent = "pw", .policy = 0, .ok = true, .authenticated = true},
        {.what = "wrong", .configured = "pw", .sent = "nope", .policy = 0, .ok = false, .authenticated = false},
        {.what = "right, from an address past its limit", .configured = "pw", .sent = "pw", .policy = 0,
         .ok = false, .authenticated = false, .refuse_passwords = true},
        {.what = "wrong, refused after the delay", .configured = "pw", .sent = "nope", .policy = 0, .ok = false,
         .authenticated = false, .delay_ms = 400},
        {.what = "unlisted, refused after the delay", .configured = "", .sent = "-", .policy = 1, .ok = false,
         .authenticated = false, .delay_ms = 400},
        {.what = "right, no delay", .configured = "pw", .sent = "pw", .policy = 0, .ok = true,
         .authenticated = true, .delay_ms = 5000},
        {.what = "none on either side", .configured = "", .sent = "-", .policy = 0, .ok = true,
         .authenticated = false},
        {.what = "unprotected node, caller sends one", .configured = "", .sent = "x", .policy = 0, .ok = true,
         .authenticated = false},
        {.what = "protected only", .configured = "", .sent = "-", .policy = 2, .ok = false,
         .authenticated = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable table;
        table.nodes.push_back({addr(2, 5020, 1), node_info(c.configured)});
        // Policy bit 0 admits listed callers only, so for that case the caller is taken out of the
        // table again. Bit 1 needs the entry to stay, with an empty password.
        if (c.policy & 1) table.nodes.clear();
        BinkpSettings cs = calling(c.sent), as = answering(&table);
        as.policy = c.policy;
        as.refuse_passwords = c.refuse_passwords;
        as.refuse_delay_ms = c.delay_ms;
        Side caller, answerer;
        caller.src.items = {{.name = "f", .data = "data"}};
        auto start = std::chrono::steady_clock::now();
        run_pair(cs, as, &caller, &answerer);
        auto took = std::chrono::steady_clock::now() - start;
        // A refusal may not come sooner than the configured delay, whereas a right password must
        // not be held up by it: the case with a delay of 5000 ms has to finish in less than that.
        // Cases without a delay get 5 seconds as a loose upper bound.
        if (!c.ok) EXPECT_GE(took, std::chrono::milliseconds(c.delay_ms)) << "the refusal waits";
        else EXPECT_LT(took, std::chrono::milliseconds(c.delay_ms ? c.delay_ms : 5000)) << "no wait when right";
        // Set only when the node has a password; a caller turned away by policy alone has not
        // guessed wrong and must not be counted as if it had.
        EXPECT_EQ(answerer.result.password_refused, !c.ok && c.configured[0]);
        EXPECT_EQ(caller.result.ok, c.ok) << caller.result.error;
        EXPECT_EQ(answerer.result.ok, c.ok) << answerer.result.error;
        EXPECT_EQ(answerer.result.authenticated, c.authenticated);
        // The two inbounds together hold the one file when the session was allowed and none
        // otherwise; the next check then says which of them got it.
        EXPECT_EQ(answerer.sink.secure.size() + answerer.sink.inbound.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(answerer.sink.secure.size(), c.authenticated ? 1u : 0u);
    }
}

// Encryption needs the wish on both sides and the same cipher. A disagreement is not an error: the
// session goes on in clear, with the password still proved and the file delivered whole. Both ends
// must reach the same verdict, since one enciphering alone would make every later frame
// unreadable.
TEST(BinkpSession, CryptOnlyWhenTheCipherNamesAgree) {
    struct Case {
        const char* what;
        bool caller_encrypt;
        uint8_t caller_type;
        bool node_encrypt;
        uint8_t node_type;
        bool crypt;
    } cases[] = {
        {.what = "both Blowfish", .caller_encrypt = true, .caller_type = 0, .node_encrypt = true, .node_type = 0,
         .crypt = true},
        {.what = "other cipher", .caller_encrypt = true, .caller_type = 1, .node_encrypt = true, .node_type = 0,
         .crypt = false},
        {.what = "node not encrypted", .caller_encrypt = true, .caller_type = 0, .node_encrypt = false,
         .node_type = 0, .crypt = false},
        {.what = "caller not encrypted", .caller_encrypt = false, .caller_type = 0, .node_encrypt = true,
         .node_type = 0, .crypt = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable table;
        table.nodes.push_back({addr(2, 5020, 1), node_info("pw", c.node_encrypt, c.node_type, "key")});
        BinkpSettings cs = calling("pw"), as = answering(&table);
        cs.node_info = node_info("pw", c.caller_encrypt, c.caller_type, "key");
        Side caller, answerer;
        caller.src.items = {{.name = "f", .data = pattern(9000, 4)}};
        run_pair(cs, as, &caller, &answerer);
        EXPECT_TRUE(caller.result.ok) << caller.result.error;
        EXPECT_TRUE(answerer.result.ok) << answerer.result.error;
        EXPECT_EQ(caller.result.crypt, c.crypt);
        EXPECT_EQ(answerer.result.crypt, c.crypt);
        EXPECT_EQ(answerer.sink.secure["f"], caller.src.items[0].data);
    }
}

// --- Against a scripted peer ---

// Our answerer in a thread; the test speaks for the caller.
struct Answerer {
    NodeTable table;
    BinkpSettings settings;
    Side side;
    ScriptPeer peer;
    std::thread thread;
    // Belongs to the session once started, which closes it; a test closes the peer's end only.
    NetConnection* ours = nullptr;
    uint8_t challenge[64] = {};
    size_t challenge_length = 0;

    // The settings keep a pointer to this object's own table, so an Answerer has to stay where it
    // was built and not be copied.
    Answerer() { settings = answering(&table); }
    // Settings, nodes and files must be complete before this call, because the session's thread
    // reads them from here on without a lock.
    void start() {
        net_memory_pair(&peer.conn, &ours);
        thread = std::thread([this] { binkp_session(ours, &settings, &side.s, &side.r, &side.result); });
    }
    // Reads the handshake up to M_ADR, keeping the challenge.
    void read_handshake() {
        for (;;) {
            ScriptPeer::Frame f = peer.recv();
            // A command of -2 means that no frame came. The assertion leaves this helper and so
            // ends the loop, but the calling test goes on to its next line.
            ASSERT_NE(f.command, -2);
            if (f.command == M_NUL && f.text.rfind("OPT ", 0) == 0) {
                size_t at = f.text.find("CRAM-MD5-");
                ASSERT_NE(at, std::string::npos);
                // The hex digits begin 9 characters after the start of the token, the length of
                // "CRAM-MD5-". The bytes are kept so that a test can answer the challenge with a
                // password of its choice.
                challenge_length = binkp_cram_challenge(f.text.c_str() + at + 9, challenge);
            }
            if (f.command == M_ADR) return;
        }
    }
    // The options go out before the address, as they must be known when the answerer decides.
    // Everything is sent before anything is read, which the buffered pair allows. On return the
    // challenge is stored and M_PWD may follow.
    void hello(const std::string& opt, const std::string& adr) {
        peer.send(M_NUL, opt);
        peer.send(M_NUL, "VER script binkp/1.1");
        peer.send(M_ADR, adr);
        read_handshake();
    }
    // The connection is closed first so that a session still waiting for a frame notices and
    // returns; joining first would wait for its time-out. Only after this may the results be read.
    void finish() {
        net_close(&peer.conn);
        thread.join();
    }
};

// One password is proved for a caller that presents three addresses. The response is made with
// "alpha", so 2:5020/1 stands, 2:5020/9 with its own password "beta" is dropped, and 2:5020/7,
// which has none, is kept.
TEST(BinkpScript, SecondProtectedAddressGetsNoMail) {
    Answerer a;
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("alpha")});
    a.table.nodes.push_back({addr(2, 5020, 9), node_info("beta")});
    a.table.nodes.push_back({addr(2, 5020, 7), node_info("")});
    a.side.src.items = {{.name = "mail.pkt", .data = "x"}};
    a.start();
    a.hello("OPT MB", " 2:5020/1@fidonet 2:5020/9@fidonet 2:5020/7@fidonet");
    a.peer.send(M_PWD, binkp_cram_response(a.challenge, a.challenge_length, "alpha"));
    ScriptPeer::Frame ok = a.peer.until(M_OK);
    EXPECT_EQ(ok.command, M_OK);
    ScriptPeer::Frame file = a.peer.until(M_FILE);
    EXPECT_EQ(file.command, M_FILE);
    a.finish();
    ASSERT_FALSE(a.side.src.asked_for.empty());
    // Only the proved address and the unprotected one are asked for mail.
    std::vector<FtnAddress> expected = {addr(2, 5020, 1), addr(2, 5020, 7)};
    ASSERT_EQ(a.side.src.asked_for[0].size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(compare_address(&a.side.src.asked_for[0][i], &expected[i]), 0);
}

// The remote's offer comes with its options, but the answer can come only at the password, when
// the answerer knows the node and its cipher. With another cipher on offer no echo may appear and
// the session stays in clear. The plain "pw" shows that a password without CRAM is accepted as
// well.
TEST(BinkpScript, CryptEchoComesAtThePasswordBeforeOk) {
    for (bool matching : {true, false}) {
        SCOPED_TRACE(matching);
        Answerer a;
        a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw", true, CIPHER_SCRAMBLER, "key")});
        a.start();
        a.hello(matching ? "OPT CRYPT-XSCODER" : "OPT CRYPT-BLOWFISH-CFB64", " 2:5020/1@fidonet");
        a.peer.send(M_PWD, "pw");
        std::vector<ScriptPeer::Frame> seen;
        EXPECT_EQ(a.peer.until(M_OK, &seen).command, M_OK);
        bool echoed = false;
        for (auto& f : seen)
            if (f.command == M_NUL && f.text == "OPT CRYPT-XSCODER") echoed = true;
        EXPECT_EQ(echoed, matching);
        // The switch is made after M_OK has been read, since that frame still came in clear. Each
        // direction has its own cipher state because a stream cipher moves on with each byte it
        // handles, and the two directions carry different amounts.
        if (matching) {
            cipher_init(&a.peer.tx, CIPHER_SCRAMBLER, "key");
            cipher_init(&a.peer.rx, CIPHER_SCRAMBLER, "key");
            a.peer.crypt = true;
        }
        // After M_OK both sides speak enciphered (or both in clear): the M_EOB must read back.
        EXPECT_EQ(a.peer.until(M_EOB).command, M_EOB);
        a.peer.send(M_EOB, "");
        // Joined before closing, unlike finish(): both M_EOB frames have been sent, so the session
        // must end normally by itself, and an early close could turn that into an error.
        a.thread.join();
        EXPECT_TRUE(a.side.result.ok) << a.side.result.error;
        EXPECT_EQ(a.side.result.crypt, matching);
        net_close(&a.peer.conn);
        if (matching) {
            cipher_free(&a.peer.tx);
            cipher_free(&a.peer.rx);
        }
    }
}

// Builds the tail of an M_FILE line: blank, CRC, blank, MD5. The register is inverted because the
// line carries the finished CRC-32, while the sources and sinks pass the raw register around. The
// CRC is printed without leading zeros.
std::string crc_md5(const std::string& data) {
    uint32_t crc = ~crc32_update(data.data(), data.size(), CRC32_START);
    Md5Context m;
    md5_init(&m);
    md5_update(&m, data.data(), data.size());
    uint8_t d[16];
    md5_final(d, &m);
    char hex[33];
    digest_to_hex(hex, d);
    char buf[64];
    snprintf(buf, sizeof buf, " %x %s", crc, hex);
    return buf;
}

// Both texts have 9 bytes, so the announced size is reached each time and only the sums can tell
// that something is wrong. The session survives the first two bad files with an M_SKIP each; the
// third gets M_ERR and ends it, and the good file received before stays in the inbound.
TEST(BinkpScript, ChecksumMismatchSkipsAndTheThirdBadFileEnds) {
    Answerer a;
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    a.start();
    a.hello("OPT CRC MD5", " 2:5020/1@fidonet");
    a.peer.send(M_PWD, "pw");
    ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
    std::string good = "good data", bad = "bad data!";
    a.peer.send(M_FILE, "ok.txt 9 1700000000 0" + crc_md5(good));
    a.peer.send(BINKP_DATA, good);
    EXPECT_EQ(a.peer.until(M_GOT).text, "ok.txt 9 1700000000");
    // A wrong CRC, then a right CRC with a wrong MD5: each skipped.
    std::string sums = crc_md5(good);
    // The search starts at 1 to pass the leading blank and so finds the one before the MD5; what
    // remains is a made-up CRC followed by the old MD5.
    std::string wrong_crc = " 1234abcd" + sums.substr(sums.find(' ', 1));
    a.peer.send(M_FILE, "a 9 1700000000 0" + wrong_crc);
    a.peer.send(BINKP_DATA, bad);
    EXPECT_EQ(a.peer.until(M_SKIP).text, "a 9 1700000000");
    std::string bad_sums = crc_md5(bad);
    // Cuts at the last blank and keeps the correct CRC of the bad text, so this file is caught by
    // the MD5 alone.
    std::string wrong_md5 = bad_sums.substr(0, bad_sums.rfind(' ')) + " 00000000000000000000000000000000";
    a.peer.send(M_FILE, "b 9 1700000000 0" + wrong_md5);
    a.peer.send(BINKP_DATA, bad);
    EXPECT_EQ(a.peer.until(M_SKIP).text, "b 9 1700000000");
    a.peer.send(M_FILE, "c 9 1700000000 0" + wrong_crc);
    a.peer.send(BINKP_DATA, bad);
    ScriptPeer::Frame err = a.peer.until(M_ERR);
    EXPECT_EQ(err.command, M_ERR);
    a.finish();
    EXPECT_FALSE(a.side.result.ok);
    EXPECT_EQ(a.side.sink.secure.size(), 1u);
    // A file that failed its sums is removed and not kept, or the next session would resume from
    // bad bytes.
    EXPECT_TRUE(a.side.sink.partials.empty());
}

// Each frame is sent after a proper login, so the refusal comes from reading the frame and not
// from the state of the handshake. "12x" begins with digits, which a lenient number parser would
// accept as 12.
TEST(BinkpScript, MalformedFramesAreRefused) {
    struct Case {
        const char* what;
        int command;
        std::string text;
    } cases[] = {
        {.what = "M_FILE without numbers", .command = M_FILE, .text = "name"},
        {.what = "M_FILE with a bad size", .command = M_FILE, .text = "name 12x 1700000000 0"},
        {.what = "M_FILE with an empty name", .command = M_FILE, .text = " "},
        {.what = "M_GOT without a name", .command = M_GOT, .text = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answerer a;
        a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
        a.start();
        a.hello("OPT MB", " 2:5020/1@fidonet");
        a.peer.send(M_PWD, "pw");
        ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
        a.peer.send(c.command, c.text);
        EXPECT_EQ(a.peer.until(M_ERR).command, M_ERR);
        a.finish();
        EXPECT_FALSE(a.side.result.ok);
    }
}

// Three address lists that end the session at M_ADR: the answerer's own address, a zone of 0, and
// 70 addresses where 64 are allowed. No password is sent, so the refusal has to come without one.
TEST(BinkpScript, OwnOrZeroAddressAndTooManyAddressesAreRefused) {
    std::string many;
    for (int i = 1; i <= 70; i++)
        many += " 2:5021/" + std::to_string(i);
    for (std::string adr : {std::string(" 2:5020/2@fidonet"), std::string(" 0:1/2"), many}) {
        Answerer a;
        a.start();
        a.peer.send(M_ADR, adr);
        EXPECT_EQ(a.peer.until(M_ERR).command, M_ERR);
        a.finish();
        EXPECT_FALSE(a.side.result.ok);
        EXPECT_LE(a.side.result.remote.size(), BINKP_MAX_REMOTE_AKAS);
    }
}

// Plays the busy check: every address can be taken except those with node 9, which count as held
// elsewhere.
int busy_elsewhere(void*, const FtnAddress* a) {
    return a->node != 9;
}

// Counts the flags given back. The session's thread changes it, so it is reset before the start
// and read after the join.
int released = 0;
void count_release(void*, const FtnAddress*) {
    released++;
}

TEST(BinkpScript, BusyAddressIsRefusedAndOwnFlagsAreReleased) {
    Answerer a;
    a.settings.busy_take = busy_elsewhere;
    a.settings.busy_release = count_release;
    released = 0;
    a.start();
    a.peer.send(M_ADR, " 2:5020/1@fidonet 2:5020/9@fidonet");
    ScriptPeer::Frame err = a.peer.until(M_ERR);
    EXPECT_EQ(err.command, M_ERR);
    a.finish();
    EXPECT_FALSE(a.side.result.ok);
    // The flag taken for 2:5020/1 is given back; none was taken for the busy one.
    EXPECT_EQ(released, 1);
}

// The sink reports how much it holds of exactly this file, and that decides the course. With 1000
// matching bytes the answerer asks by M_GET for offset 1000 and the sender announces the file
// again from there; with another time nothing is asked and the data begin at 0. The M_GOT names
// the file without an offset in both cases.
TEST(BinkpScript, ResumeOnlyTheSameFile) {
    struct Case {
        const char* what;
        int64_t partial_mtime;
        bool resumed;
    } cases[] = {
        {.what = "same name, size and time", .partial_mtime = 1700000000, .resumed = true},
        {.what = "stale partial of another file", .partial_mtime = 1600000000, .resumed = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = pattern(3000, 7);
        Answerer a;
        a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
        // The stale one holds other bytes: merging them would corrupt the file.
        a.side.sink.partials["r.bin"] = {.data = c.resumed ? data.substr(0, 1000) : pattern(1000, 8),
                                         .size = 3000, .mtime = c.partial_mtime};
        a.start();
        a.hello("OPT MB", " 2:5020/1@fidonet");
        a.peer.send(M_PWD, "pw");
        ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
        a.peer.send(M_FILE, "r.bin 3000 1700000000 0");
        if (c.resumed) {
            EXPECT_EQ(a.peer.until(M_GET).text, "r.bin 3000 1700000000 1000");
            a.peer.send(M_FILE, "r.bin 3000 1700000000 1000");
            a.peer.send(BINKP_DATA, data.substr(1000));
        } else {
            a.peer.send(BINKP_DATA, data);
        }
        EXPECT_EQ(a.peer.until(M_GOT).text, "r.bin 3000 1700000000");
        a.finish();
        EXPECT_EQ(a.side.sink.secure["r.bin"], data);
    }
}

// A sender that answers our M_GET of an earlier file breaks off the file it was sending, and may not
// come back to it by itself: that file is asked for again from what arrived of it.
TEST(BinkpScript, AFileBrokenOffForAnotherIsAskedForAgain) {
    std::string data = pattern(3000, 7);
    Answerer a;
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    a.side.sink.partials["r.bin"] = {.data = data.substr(0, 1000), .size = 3000, .mtime = 1700000000};
    a.start();
    a.hello("OPT MB", " 2:5020/1@fidonet");
    a.peer.send(M_PWD, "pw");
    ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
    // Our M_GET reaches the sender only after it went on to the next file, announced without its data.
    a.peer.send(M_FILE, "r.bin 3000 1700000000 0");
    EXPECT_EQ(a.peer.until(M_GET).text, "r.bin 3000 1700000000 1000");
    // These bytes start at offset 0, sent before the sender acted on the M_GET. The receiver must
    // drop them; appended to the 1000 bytes it holds, they would spoil the file.
    a.peer.send(BINKP_DATA, data);
    a.peer.send(M_FILE, "b.tic 5 1700000000 0");
    a.peer.send(BINKP_DATA, "ab");
    // The new announcement interrupts b.tic after 2 of its 5 bytes. The receiver keeps "ab", asks
    // for the rest with offset 2 and then takes the data that follow for r.bin, not for b.tic.
    a.peer.send(M_FILE, "r.bin 3000 1700000000 1000");
    EXPECT_EQ(a.peer.until(M_GET).text, "b.tic 5 1700000000 2");
    a.peer.send(BINKP_DATA, data.substr(1000));
    EXPECT_EQ(a.peer.until(M_GOT).text, "r.bin 3000 1700000000");
    a.peer.send(M_FILE, "b.tic 5 1700000000 2");
    a.peer.send(BINKP_DATA, "cde");
    EXPECT_EQ(a.peer.until(M_GOT).text, "b.tic 5 1700000000");
    a.finish();
    EXPECT_EQ(a.side.sink.secure["r.bin"], data);
    EXPECT_EQ(a.side.sink.secure["b.tic"], "abcde");
}

// Ends a pacing loop at once when the session does: the loop waits here with its period as the time-out.
struct Ended {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The flag is changed under the lock, so a waiter cannot miss it between its test and its
    // sleep; the wake-up comes after the lock is released, so the waiter need not wait for it
    // again.
    void set() {
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
    }
    // True as soon as the session has ended, false when the period passed first. The predicate
    // also covers an end that came before the call and wake-ups without a cause.
    bool wait(int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return done; });
    }
};

// A peer that keeps sending something, a byte of a frame that never completes or whole M_NUL lines
// without ever reaching M_OK, is ended by the time-out, calling and answering.
TEST(BinkpScript, TricklingPeersEndWithinTheTimeOut) {
    struct Case {
        const char* what;
        bool we_call;
        bool whole_frames;
    } cases[] = {
        {.what = "answering, bytes of one frame", .we_call = false, .whole_frames = false},
        {.what = "answering, M_NUL lines without a password", .we_call = false, .whole_frames = true},
        {.what = "calling, bytes of one frame", .we_call = true, .whole_frames = false},
        {.what = "calling, M_NUL lines without an address", .we_call = true, .whole_frames = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable table;
        BinkpSettings settings = c.we_call ? calling("pw") : answering(&table);
        settings.timeout_seconds = 1;
        Side side;
        ScriptPeer peer;
        NetConnection* ours;
        net_memory_pair(&peer.conn, &ours);
        Ended ended;
        auto start = std::chrono::steady_clock::now();
        std::thread t([&] {
            binkp_session(ours, &settings, &side.s, &side.r, &side.result);
            ended.set();
        });
        // A 64-byte M_NUL announced, then its bytes one by one; or whole lines. Every 200 ms for 6 s.
        if (!c.whole_frames) peer.send_raw(std::string("\x80\x40\x00", 3));
        // The loop would run for about 6 seconds, while the session's time-out is 1 second. If
        // each arriving byte or line started the time-out again, the session would last as long as
        // the loop and miss the 3-second limit checked below.
        for (int i = 0; i < 30 && !ended.wait(200); i++) {
            if (c.whole_frames) peer.send(M_NUL, "LOC still here");
            else peer.send_raw("x");
        }
        auto took = std::chrono::steady_clock::now() - start;
        t.join();
        net_close(&peer.conn);
        EXPECT_EQ(side.result.error, "timeout");
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
}

// M_NUL lines before the password: the log takes a bounded part, and a handshake past its size ends.
TEST(BinkpScript, HandshakeFloodIsLoggedWithinABudgetAndEnds) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    std::string log = dir + "/main.log";
    log_set_file(log.c_str());
    log_set_mask(0xFF);
    Answerer a;
    a.start();
    // Each line has 104 characters, so 1000 of them bring over 100,000 bytes; the log may take
    // less than 16384. The session must also break off by itself, as no address or password ever
    // follows.
    std::string line = "ZYZ " + std::string(100, 'n');
    for (int i = 0; i < 1000; i++)
        a.peer.send(M_NUL, line);
    EXPECT_EQ(a.peer.until(M_ERR).command, M_ERR);
    a.finish();
    // Closed before the size is taken, so that nothing is left unwritten; the file name is then
    // reset because the log is shared by all tests in this process.
    log_close();
    log_set_file(nullptr);
    EXPECT_FALSE(a.side.result.ok);
    EXPECT_LT(std::filesystem::file_size(log), 16384u);
}

// A password before any address has nothing to be checked against.
TEST(BinkpScript, PasswordBeforeTheAddressIsAProtocolError) {
    Answerer a;
    // The caller's node is listed without a password, so "-" would be right for it. The refusal
    // therefore rests on the order of the frames alone.
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("")});
    a.start();
    a.peer.send(M_NUL, "OPT MB");
    a.peer.send(M_PWD, "-");
    std::vector<ScriptPeer::Frame> seen;
    EXPECT_EQ(a.peer.until(M_ERR, &seen).command, M_ERR);
    for (const ScriptPeer::Frame& f : seen)
        EXPECT_NE(f.command, M_OK);
    a.finish();
    EXPECT_FALSE(a.side.result.ok);
    EXPECT_TRUE(a.side.result.remote.empty());
}

// An answerer that is not the node we called gets neither the password nor the node's files.
TEST(BinkpScript, AnswererWithoutTheCalledNodesAddressIsRefused) {
    struct Case {
        const char* what;
        const char* adr;
        bool refused;
    } cases[] = {
        {.what = "other addresses only", .adr = " 2:5099/9@fidonet 2:5099/10@fidonet", .refused = true},
        {.what = "the node among others", .adr = " 2:5099/9@fidonet 2:5020/2@fidonet", .refused = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptPeer peer;
        NetConnection* ours;
        net_memory_pair(&peer.conn, &ours);
        BinkpSettings cs = calling("secret");
        Side caller;
        caller.src.items = {{.name = "for-the-node.pkt", .data = "mail"}};
        std::thread t([&] { binkp_session(ours, &cs, &caller.s, &caller.r, &caller.result); });
        peer.send(M_NUL, "OPT MB"); // no CRAM: a password would go in the clear
        peer.send(M_ADR, c.adr);
        std::vector<ScriptPeer::Frame> seen;
        // All frames before the awaited one are kept in seen. In the refused case that list shows
        // that no password went out ahead of the M_ERR; otherwise M_PWD itself carries the plain
        // password, as no challenge was offered.
        ScriptPeer::Frame f = peer.until(c.refused ? M_ERR : M_PWD, &seen);
        if (c.refused) {
            EXPECT_EQ(f.command, M_ERR);
            for (const ScriptPeer::Frame& s : seen)
                EXPECT_NE(s.command, M_PWD) << s.text;
        } else {
            EXPECT_EQ(f.text, "secret");
        }
        net_close(&peer.conn);
        t.join();
        // Closing the peer ends the session early in both cases, even when the address was right.
        // The item's result stays at -1, the value of a file that was never settled.
        EXPECT_FALSE(caller.result.ok);
        EXPECT_EQ(caller.src.items[0].result, -1) << "the file stays queued, never announced";
        EXPECT_TRUE(caller.sink.secure.empty());
    }
}

// Files go one after another while the earlier ones wait for their M_GOT; each is settled by its own
// acknowledgement in the order they come; a file named like one still unacknowledged waits for it,
// and what was never acknowledged when the connection went counts as failed.
TEST(BinkpScript, FilesGoWithoutWaitingAndSettleInAcknowledgementOrder) {
    Answerer a;
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    a.side.src.items = {{.name = "a.pkt", .data = pattern(5000, 21)},
                        {.name = "b.pkt", .data = pattern(10, 22)},
                        {.name = "c.pkt", .data = pattern(7000, 23)},
                        {.name = "a.pkt", .data = pattern(30, 24)},
                        {.name = "d.pkt", .data = "d"}};
    a.start();
    a.hello("OPT MB", " 2:5020/1@fidonet");
    a.peer.send(M_PWD, "pw");
    ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
    std::vector<ScriptPeer::Frame> seen;
    // Only the beginning of the line is compared, up to the blank after the size, since time and
    // offset follow. The size matters here: it tells the two files named a.pkt apart.
    EXPECT_EQ(a.peer.until(M_FILE, &seen).text.rfind("a.pkt 5000 ", 0), 0u);
    EXPECT_EQ(a.peer.until(M_FILE, &seen).text.rfind("b.pkt 10 ", 0), 0u);
    EXPECT_EQ(a.peer.until(M_FILE, &seen).text.rfind("c.pkt 7000 ", 0), 0u);
    // The second a.pkt is held back until the first is acknowledged.
    ScriptPeer::Frame f = a.peer.until(M_FILE, &seen, 30);
    EXPECT_EQ(f.command, -2) << f.text;
    // The replies come in another order than the files went out, and one is a skip. A sender that
    // settled its oldest file at each reply would mark a.pkt as sent on the reply for c.pkt.
    a.peer.send(M_GOT, "c.pkt 7000 1700000000");
    a.peer.send(M_SKIP, "b.pkt 10 1700000000");
    a.peer.send(M_GOT, "a.pkt 5000 1700000000");
    EXPECT_EQ(a.peer.until(M_FILE, &seen).text.rfind("a.pkt 30 ", 0), 0u);
    EXPECT_EQ(a.peer.until(M_FILE, &seen).text.rfind("d.pkt 1 ", 0), 0u);
    a.peer.send(M_GOT, "d.pkt 1 1700000000");
    a.peer.until(M_EOB, &seen);
    a.finish();
    // Indexes into the source's items: c, b and the first a in the order of their replies, then d,
    // and last the second a.pkt (3), which got no reply before the close and so ends with 0.
    EXPECT_EQ(a.side.src.settled, (std::vector<size_t>{2, 1, 0, 4, 3}));
    const int results[] = {1, 0, 1, 0, 1};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(a.side.src.items[i].result, results[i]) << i;
}

// One pass over a received file: the data frames of one receive reach the file in one write, the
// sums are taken on the way (nothing is read back), and the file is whole in the inbound before the
// remote has its M_GOT. A file cut off mid-transfer is never handed on; its partial waits.
TEST(BinkpScript, ReceivedFileInOnePassWholeBeforeItsGot) {
    Answerer a;
    a.table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    a.start();
    a.hello("OPT MB", " 2:5020/1@fidonet");
    a.peer.send(M_PWD, "pw");
    ASSERT_EQ(a.peer.until(M_OK).command, M_OK);
    std::string data = pattern(12000, 31);
    std::string burst;
    // Collects frames in one string so that they can go out in a single send. The 3 extra bytes
    // make room for the header and the command byte; a data frame uses only two of them.
    auto frame = [&](int command, const std::string& payload) {
        std::vector<uint8_t> b(payload.size() + 3);
        size_t n = binkp_frame_build(b.data(), command, payload.data(), payload.size(), nullptr);
        burst.append(reinterpret_cast<char*>(b.data()), n);
    };
    frame(M_FILE, "w.bin 12000 1700000000 0");
    for (size_t at = 0; at < data.size(); at += 4000)
        frame(BINKP_DATA, data.substr(at, 4000));
    // One announcement and three data frames of 4000 bytes arrive together, and the sink must see
    // a single write of 12000.
    a.peer.send_raw(burst);
    EXPECT_EQ(a.peer.until(M_GOT).text, "w.bin 12000 1700000000");
    // Reading the sink while the session still runs is sound here: the file is finished before the
    // M_GOT is sent, and the test has just received that frame.
    EXPECT_EQ(a.side.sink.secure["w.bin"], data) << "in the inbound before the M_GOT";
    EXPECT_EQ(a.side.sink.writes, 1);
    uint8_t md5[16];
    Md5Context m;
    md5_init(&m);
    md5_update(&m, data.data(), data.size());
    md5_final(md5, &m);
    // The sink gets the raw CRC register, so it is compared without the inversion used for the
    // M_FILE line.
    EXPECT_EQ(a.side.sink.sums["w.bin"].first, crc32_update(data.data(), data.size(), CRC32_START));
    EXPECT_EQ(a.side.sink.sums["w.bin"].second, std::string(md5, md5 + 16));

    a.peer.send(M_FILE, "cut.bin 10000 1700000000 0");
    a.peer.send(BINKP_DATA, data.substr(0, 5000));
    a.peer.send(M_NUL, "a frame after the data, so they have arrived");
    a.finish();
    EXPECT_EQ(a.side.sink.secure.count("cut.bin"), 0u);
    EXPECT_EQ(a.side.sink.partials["cut.bin"].data, data.substr(0, 5000)) << "kept for a later session";
}

TEST(BinkpScript, ShortCramChallengeIsNotAnswered) {
    // Our caller against a scripted answerer offering a challenge of odd length.
    ScriptPeer peer;
    NetConnection* ours;
    net_memory_pair(&peer.conn, &ours);
    BinkpSettings cs = calling("secret");
    Side caller;
    std::thread t([&] { binkp_session(ours, &cs, &caller.s, &caller.r, &caller.result); });
    // Three hex digits do not make whole bytes. The caller must end with M_ERR and not fall back
    // to sending its password in clear, which the frames seen before the error confirm.
    peer.send(M_NUL, "OPT CRAM-MD5-abc");
    peer.send(M_ADR, " 2:5020/2@fidonet");
    std::vector<ScriptPeer::Frame> seen;
    ScriptPeer::Frame f = peer.until(M_ERR, &seen);
    EXPECT_EQ(f.command, M_ERR);
    for (auto& s : seen)
        EXPECT_NE(s.command, M_PWD);
    t.join();
    net_close(&peer.conn);
    EXPECT_FALSE(caller.result.ok);
}

// A file cut short while it is sent stays queued; the rest of the batch goes at once, without
// waiting for an acknowledgement that cannot come, and the receiver drops what it got of it.
TEST(BinkpSession, FileThatShrankEndsAsFailed) {
    struct Case {
        const char* what;
        std::vector<MemorySource::Item> items;
        std::vector<int> results;
    } cases[] = {
        {.what = "shrank before it was announced",
         .items = {{.name = "shrunk", .data = pattern(20000, 5), .shrink_to = 5000},
                   {.name = "next", .data = "after"},
                   {.name = "last", .data = pattern(9000, 6)}},
         .results = {0, 1, 1}},
        // The sums read it whole, and so does the first data block; then it is cut.
        {.what = "cut while sent, first of three",
         .items = {{.name = "shrunk", .data = pattern(20000, 5), .shrink_to = 5000, .whole_reads = 2},
                   {.name = "next", .data = "after"},
                   {.name = "last", .data = pattern(9000, 6)}},
         .results = {0, 1, 1}},
        {.what = "cut while sent, the last",
         .items = {{.name = "next", .data = "after"},
                   {.name = "shrunk", .data = pattern(20000, 5), .shrink_to = 5000, .whole_reads = 2}},
         .results = {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable table;
        table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
        BinkpSettings cs = calling("pw"), as = answering(&table);
        // The time-out is twice the 10 seconds allowed below, so a session that waits for an
        // acknowledgement until the time-out cannot pass by being merely slow. A failed file does
        // not fail the session: both sides must still end normally.
        cs.timeout_seconds = as.timeout_seconds = 20;
        Side caller, answerer;
        caller.src.items = c.items;
        auto start = std::chrono::steady_clock::now();
        run_pair(cs, as, &caller, &answerer);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no wait for the time-out";
        EXPECT_TRUE(caller.result.ok) << caller.result.error;
        EXPECT_TRUE(answerer.result.ok) << answerer.result.error;
        for (size_t i = 0; i < c.items.size(); i++) {
            EXPECT_EQ(caller.src.items[i].result, c.results[i]) << c.items[i].name;
            if (c.results[i] == 1) {
                EXPECT_EQ(answerer.sink.secure[c.items[i].name], c.items[i].data);
            }
        }
        // Asked with count because operator[] would create the entry; nothing of the broken file
        // may reach the inbound.
        EXPECT_EQ(answerer.sink.secure.count("shrunk"), 0u);
    }
}

// The receiver holds 20000 of the 50000 bytes of f1, so its request for the rest arrives while
// more files are queued behind it. With and without NR the sender has to go back for f1 and still
// deliver f2 and f3 whole. The partial carries the time the source announces, or it would not be
// resumed.
TEST(BinkpSession, ResumeOfTheFirstOfSeveralFiles) {
    for (bool nr : {false, true}) {
        SCOPED_TRACE(nr ? "NR" : "no NR");
        NodeTable table;
        table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
        BinkpSettings cs = calling("pw"), as = answering(&table);
        cs.nr_asked = nr;
        cs.timeout_seconds = as.timeout_seconds = 3;
        Side caller, answerer;
        caller.src.items = {{.name = "f1", .data = pattern(50000, 11)},
                            {.name = "f2", .data = pattern(3000, 12)},
                            {.name = "f3", .data = pattern(70000, 13)}};
        answerer.sink.partials["f1"] = {.data = caller.src.items[0].data.substr(0, 20000), .size = 50000,
                                        .mtime = 1700000000};
        run_pair(cs, as, &caller, &answerer);
        EXPECT_TRUE(caller.result.ok) << caller.result.error;
        EXPECT_TRUE(answerer.result.ok) << answerer.result.error;
        for (auto& i : caller.src.items)
            EXPECT_EQ(answerer.sink.secure[i.name], i.data) << i.name;
    }
}

// The other end is kept open but silent until the session is over; closing it earlier would end
// the session for another reason than the time-out.
TEST(BinkpSession, NotFoundPeerTimesOut) {
    NetConnection *x, *y;
    net_memory_pair(&x, &y);
    BinkpSettings cs = calling("pw");
    cs.timeout_seconds = 1;
    Side caller;
    binkp_session(x, &cs, &caller.s, &caller.r, &caller.result);
    EXPECT_FALSE(caller.result.ok);
    EXPECT_EQ(caller.result.error, "timeout");
    net_close(&y);
}

} // namespace

#include "mailer/binkp/record.h"

namespace {

// Fixes the byte layout of the node record, which must not move because stored records depend on
// it. The setters on r write through to image, as the comparison with image shows. Since the whole
// record is compared, a setter that touched a neighbouring byte would be noticed too.
TEST(BinkpRecord, GoldenImageAndSettings) {
    std::vector<uint8_t> image(NodeBinkpSettings::size);
    NodeBinkpSettings r = *cfg_view<NodeBinkpSettings>(image);
    EXPECT_TRUE(r.set_hosts("bbs.example.org:24554, 10.0.0.1"));
    EXPECT_TRUE(r.set_domain("fidonet"));
    r.set_timeout_seconds(90);
    r.set_block_size(0x8001);
    r.set_nr_asked(1);
    r.online_window()[0] = 0x81;
    uint8_t golden[NodeBinkpSettings::size] = {};
    memcpy(golden, "bbs.example.org:24554, 10.0.0.1", 31);
    golden[60] = 0x81;
    memcpy(golden + 72, "fidonet", 7);
    golden[100] = 90;
    // The block size is stored low byte first: 0x8001 becomes 01 at offset 101 and 80 at 102.
    golden[101] = 0x01;
    golden[102] = 0x80;
    golden[103] = 1;
    EXPECT_EQ(memcmp(image.data(), golden, sizeof golden), 0);
    EXPECT_EQ(node_binkp_table.size, 115u);
    BinkpSettings s;
    binkp_settings_from_node(r, &s);
    EXPECT_EQ(s.timeout_seconds, 90);
    EXPECT_TRUE(s.nr_asked);
    EXPECT_EQ(s.domain, "fidonet");
    // A block size beyond a frame is held to what the header carries when the session starts.
    EXPECT_EQ(binkp_block_size(s.block_size), 32767);

    BinkpListenerConfig l;
    l.set_timeout_seconds(0);
    l.set_block_size(8192);
    l.set_caller_policy(3);
    binkp_settings_from_listener(l, &s);
    EXPECT_EQ(s.timeout_seconds, 90);
    EXPECT_EQ(s.block_size, 8192);
    EXPECT_EQ(s.policy, 3);
}

} // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with real content also
// proves that the file exists.
std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Drives the sink directly, in the order a session would: remote, then open, write and one of
// keep, finish or remove for each file. After any of these three the handle is done with, and h is
// filled again by the next open.
TEST(BinkpDirSink, PartialsResumeOnlyTheSameFileAndFinishedFilesMove) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    mkdir((dir + "/in").c_str(), 0700);
    mkdir((dir + "/sec").c_str(), 0700);
    BinkpDirSink* d = binkp_dir_sink_new((dir + "/work").c_str(), (dir + "/in").c_str(), (dir + "/sec").c_str());
    BinkpReceiveSink s = binkp_dir_sink(d);
    FtnAddress remote = addr(2, 5020, 2);
    s.remote(s.context, &remote, 1, 1);
    char sub[16];
    // Recomputes the directory's name: the raw CRC register over the 8 characters "2:5020/2", in
    // lower-case hex without leading zeros. No "u" follows, as the remote was declared proved
    // above.
    snprintf(sub, sizeof sub, "%x", crc32_update("2:5020/2", 8, CRC32_START));
    std::string work = dir + "/work/" + sub;

    void* h = nullptr;
    ASSERT_EQ(s.open(s.context, "a b.txt", 10, 1700000000, &h), 0);
    EXPECT_EQ(s.write(s.context, h, "hello", 5), 5);
    s.keep(s.context, h);
    EXPECT_EQ(read_all(work + "/a b.txt.dt"), "hello");
    // Same name, size and time: resumed from what is held.
    ASSERT_EQ(s.open(s.context, "a b.txt", 10, 1700000000, &h), 5);
    char back[5];
    EXPECT_EQ(s.read(s.context, h, 0, back, 5), 5);
    EXPECT_EQ(s.write(s.context, h, "world", 5), 5);
    EXPECT_EQ(s.finish(s.context, h, 1), 1);
    EXPECT_EQ(read_all(dir + "/sec/a b.txt"), "helloworld");
    struct stat st;
    ASSERT_EQ(stat((dir + "/sec/a b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    // The record beside the partial must go along with it, or a later file of that name would meet
    // the size and time of one already delivered.
    EXPECT_NE(access((work + "/a b.txt.hr").c_str(), F_OK), 0);

    // Another time: a stale partial of another file is started again, never appended to.
    ASSERT_EQ(s.open(s.context, "x", 4, 1600000000, &h), 0);
    s.write(s.context, h, "old!", 4);
    s.keep(s.context, h);
    ASSERT_EQ(s.open(s.context, "x", 4, 1700000000, &h), 0);
    s.write(s.context, h, "new!", 4);
    // A name already in the inbound gets a free name; an absurd time leaves the arrival time.
    std::ofstream(dir + "/in/x") << "taken";
    EXPECT_EQ(s.finish(s.context, h, 0), 1);
    EXPECT_EQ(read_all(dir + "/in/x"), "taken");
    // The free name is the sink's choice, so the file is looked for by its content.
    EXPECT_EQ(system(("grep -l 'new!' " + dir + "/in/* >/dev/null").c_str()), 0);

    ASSERT_EQ(s.open(s.context, "gone", 4, -5, &h), 0);
    s.write(s.context, h, "data", 4);
    s.remove(s.context, h);
    EXPECT_NE(access((work + "/gone.dt").c_str(), F_OK), 0);
    EXPECT_NE(access((work + "/gone.hr").c_str(), F_OK), 0);
    ASSERT_EQ(s.open(s.context, "neg", 1, -5, &h), 0);
    s.write(s.context, h, "n", 1);
    time_t before = time(nullptr);
    // A time before 1970 is not given to the finished file; it keeps a time near the present, with
    // 5 seconds allowed for differences between clock and file system.
    EXPECT_EQ(s.finish(s.context, h, 1), 1);
    ASSERT_EQ(stat((dir + "/sec/neg").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before - 5);

    // The remote's directory goes when it is empty.
    binkp_dir_sink_free(d);
    EXPECT_NE(access(work.c_str(), F_OK), 0);
}

// What a user adds to the sink: the remote's addresses, the duplicate test, and every finished file
// with the sums the session handed over, so the dispatcher needs not read it again.
TEST(BinkpDirSink, HooksSeeTheRemoteTheDuplicateTestAndEveryFinishedFileWithItsSums) {
    TempDir tmp;
    mkdir((tmp / "in").c_str(), 0700);
    struct Seen {
        std::vector<FtnAddress> remote;
        // Starts at -1 so that a hook called with 0 can be told from one never called; size does
        // the same.
        int proved = -1;
        std::string duplicate_name;
        std::string path, name;
        int64_t size = -1;
        uint32_t crc = 0;
        uint8_t md5[16] = {};
    } seen;
    // The lambdas capture nothing, so they turn into the plain function pointers the struct holds;
    // all state goes through context. What the hooks are given is copied into seen, because the
    // checks run after the calls have returned.
    const BinkpDirSinkHooks hooks{
        .context = &seen,
        .on_remote =
            [](void* c, const FtnAddress* a, size_t n, int proved) {
                static_cast<Seen*>(c)->remote.assign(a, a + n);
                static_cast<Seen*>(c)->proved = proved;
            },
        .duplicate =
            [](void* c, const char* name, uint32_t crc, const uint8_t*) {
                static_cast<Seen*>(c)->duplicate_name = name;
                return crc == 0x1234 ? 1 : 0;
            },
        .on_received =
            [](void* c, const char* path, const char* name, int64_t size, uint32_t crc, const uint8_t* md5) {
                Seen* s = static_cast<Seen*>(c);
                s->path = path, s->name = name, s->size = size, s->crc = crc;
                memcpy(s->md5, md5, sizeof s->md5);
            },
    };
    // No secure inbound is given, which works here because the only file is finished with secure
    // 0.
    BinkpDirSink* d = binkp_dir_sink_new((tmp / "work").c_str(), (tmp / "in").c_str(), nullptr, &hooks);
    BinkpReceiveSink s = binkp_dir_sink(d);
    FtnAddress remote[2] = {addr(2, 5020, 2), addr(2, 5020, 3)};
    s.remote(s.context, remote, 2, 0);
    ASSERT_EQ(seen.remote.size(), 2u);
    EXPECT_EQ(compare_address(&seen.remote[1], &remote[1]), 0);
    EXPECT_EQ(seen.proved, 0);
    ASSERT_NE(s.is_duplicate, nullptr);
    uint8_t md5[16] = {1, 2, 3};
    EXPECT_EQ(s.is_duplicate(s.context, "a.zip", 0x1234, md5), 1);
    EXPECT_EQ(s.is_duplicate(s.context, "b.zip", 0x4321, md5), 0);
    EXPECT_EQ(seen.duplicate_name, "b.zip");

    void* h = nullptr;
    ASSERT_EQ(s.open(s.context, "c.txt", 5, 1700000000, &h), 0);
    EXPECT_EQ(s.write(s.context, h, "hello", 5), 5);
    // The sums have to be handed over before finish, since it is finish that reports the file with
    // them. The values are made up and differ from the real sums of "hello", which proves that the
    // sink passes them on and does not compute its own.
    s.sums(s.context, h, 0xCAFE, md5);
    EXPECT_EQ(s.finish(s.context, h, 0), 1);
    EXPECT_EQ(seen.path, tmp / "in/c.txt");
    EXPECT_EQ(seen.name, "c.txt");
    EXPECT_EQ(seen.size, 5);
    EXPECT_EQ(seen.crc, 0xCAFEu);
    EXPECT_EQ(memcmp(seen.md5, md5, 16), 0);
    binkp_dir_sink_free(d);

    // Without the hook the sink tests no duplicates.
    d = binkp_dir_sink_new((tmp / "work").c_str(), (tmp / "in").c_str(), nullptr);
    // A null member tells the session that there is no duplicate test at all, which differs from a
    // test that answers no.
    EXPECT_EQ(binkp_dir_sink(d).is_duplicate, nullptr);
    binkp_dir_sink_free(d);
}

// An anonymous caller claiming an address nobody protects leaves a partial of report.zip; the protected
// node that presents that address first sends its own report.zip of the same size and time: it arrives
// whole, with none of the caller's bytes.
TEST(BinkpDirSink, AProvedSessionNeverResumesAnUnprovedOnesPartial) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    mkdir((dir + "/in").c_str(), 0700);
    mkdir((dir + "/sec").c_str(), 0700);
    std::string work = dir + "/work", in = dir + "/in", sec = dir + "/sec";
    NodeTable table;
    table.nodes.push_back({addr(2, 5020, 1), node_info("secret")});
    BinkpSettings as = answering(&table);
    {
        BinkpDirSink* d = binkp_dir_sink_new(work.c_str(), in.c_str(), sec.c_str());
        BinkpReceiveSink sink = binkp_dir_sink(d);
        ScriptPeer peer;
        NetConnection* ours;
        net_memory_pair(&peer.conn, &ours);
        BinkpResult r;
        std::thread session([&] { binkp_session(ours, &as, nullptr, &sink, &r); });
        peer.send(M_NUL, "OPT MB");
        peer.send(M_ADR, " 2:5020/7@fidonet");
        peer.send(M_PWD, "-");
        EXPECT_EQ(peer.until(M_OK).command, M_OK);
        peer.send(M_FILE, "report.zip 3000 1700000000 0");
        peer.send(BINKP_DATA, std::string(1000, 'E'));
        // Only 1000 of 3000 bytes were sent, so the session keeps a partial of the letter E under
        // the announced size and time, just what a later resume would look for.
        net_close(&peer.conn);
        session.join();
        EXPECT_FALSE(r.authenticated);
        binkp_dir_sink_free(d);
    }
    std::string good = pattern(3000, 21);
    BinkpDirSink* d = binkp_dir_sink_new(work.c_str(), in.c_str(), sec.c_str());
    BinkpReceiveSink sink = binkp_dir_sink(d);
    BinkpSettings cs = calling("secret");
    // The unprotected address comes first on purpose: the sink names its directory after the
    // remote's first address, so both sessions would share one if proof did not count. The second
    // address is the one whose password is checked.
    cs.own = {addr(2, 5020, 7), addr(2, 5020, 1)};
    Side caller;
    caller.src.items = {{.name = "report.zip", .data = good}};
    NetConnection *x, *y;
    net_memory_pair(&x, &y);
    BinkpResult r;
    std::thread session([&] { binkp_session(y, &as, nullptr, &sink, &r); });
    binkp_session(x, &cs, &caller.s, &caller.r, &caller.result);
    session.join();
    binkp_dir_sink_free(d);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.authenticated);
    EXPECT_EQ(read_all(sec + "/report.zip"), good);
    // A resumed transfer would have brought only 2000 bytes; the full 3000 show that the file was
    // started from nothing.
    EXPECT_EQ(r.bytes_received, 3000);
}

// Paths of the WinServer store are opened in the store, and only while this thread is logged in;
// every path is named by its last part.
TEST(BinkpPathSource, StorePathsAreReadFromTheStore) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    std::filesystem::create_directories(dir + "/store/Out/Sub");
    std::string data = "queued in the store";
    std::ofstream(dir + "/store/Out/Sub/att.bin") << data;
    std::ofstream(dir + "/name.bin") << "local";
    WinServerFake::install(dir + "/store");
    // One path into the store and one local path go in together. The store path is written in
    // lower case with backslashes, though the directories are Out and Sub, and its last part still
    // becomes the name to send.
    BinkpPathSource* p = binkp_path_source_new({"wc:\\out\\sub\\att.bin", dir + "/name.bin"});
    BinkpSendSource s = binkp_path_source(p);
    BinkpOutFile f;
    // Naming a file does not open it, so next succeeds before any login; only open has to reach
    // the store.
    ASSERT_EQ(s.next(s.context, nullptr, 0, &f), 1);
    EXPECT_EQ(f.name, "att.bin");
    EXPECT_EQ(s.open(s.context, &f), 0) << "not logged in: the store is not reached";
    ASSERT_EQ(winserver_connect_if_used(1), 1);
    ASSERT_EQ(s.open(s.context, &f), 1);
    EXPECT_EQ(f.size, int64_t(data.size()));
    std::string back(data.size(), '\0');
    EXPECT_EQ(s.read(s.context, &f, 0, back.data(), back.size()), long(data.size()));
    EXPECT_EQ(back, data);
    s.close(s.context, &f);
    s.done(s.context, &f, 1);
    ASSERT_EQ(s.next(s.context, nullptr, 0, &f), 1);
    EXPECT_EQ(f.name, "name.bin");
    ASSERT_EQ(s.open(s.context, &f), 1);
    EXPECT_EQ(f.size, 5);
    s.close(s.context, &f);
    winserver_disconnect_if_used();
    // Read together with the check after the logout: the failed open before the login is not
    // counted as a refusal, whereas the one after it is.
    EXPECT_EQ(WinServerFake::own().refused, 0);
    binkp_path_source_free(p);
    p = binkp_path_source_new({"wc:\\out\\sub\\att.bin"});
    s = binkp_path_source(p);
    ASSERT_EQ(s.next(s.context, nullptr, 0, &f), 1);
    EXPECT_EQ(s.open(s.context, &f), 0) << "logged out: the store refuses";
    EXPECT_EQ(WinServerFake::own().refused, 1);
    s.done(s.context, &f, 1);
    // The result follows what done was told, even though the file was never opened; judging
    // success is left to the session.
    EXPECT_EQ(binkp_path_source_results(p)[0], 1);
    binkp_path_source_free(p);
    WinServerFake::remove();
}

} // namespace

#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/lang/lang.h"
#include "mailer/binkp/tasks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a session shows in its window's status region.
struct StatusLines {
    std::vector<std::string> lines;
    // Called from the thread of its session, without a lock. That is why each side in a pair gets
    // its own StatusLines and why the lines are read only after the session is over.
    static void add(void* c, const char* text) { static_cast<StatusLines*>(c)->lines.push_back(text); }
    bool has(const std::string& text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

TEST(BinkpSession, StatusLinesShowTheRemoteHandshakeAndTheTimeOut) {
    // Loads the message texts, so that the expected lines can be fetched by number and the test
    // does not depend on their wording.
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    NodeTable table;
    table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    BinkpSettings cs = calling("pw"), as = answering(&table);
    cs.system = "the_calling system";
    StatusLines caller_lines, answer_lines;
    cs.status = as.status = StatusLines::add;
    cs.status_context = &caller_lines;
    as.status_context = &answer_lines;
    Side caller, answerer;
    run_pair(cs, as, &caller, &answerer);
    EXPECT_TRUE(caller.result.ok) << caller.result.error;
    EXPECT_TRUE(caller_lines.has("SYS answer"));
    EXPECT_TRUE(answer_lines.has("SYS the calling system")) << "underscores shown as blanks";
    bool address_shown = false;
    // Searched as a part of a line, since the text around the address is not this test's concern.
    for (const std::string& l : answer_lines.lines)
        address_shown = address_shown || l.find("2:5020/1") != std::string::npos;
    EXPECT_TRUE(address_shown) << "the caller's M_ADR";

    NetConnection *x, *y;
    net_memory_pair(&x, &y);
    cs.timeout_seconds = 1;
    // Emptied so that the time-out line can only come from the second session, whose peer stays
    // silent.
    caller_lines.lines.clear();
    Side alone;
    binkp_session(x, &cs, &alone.s, &alone.r, &alone.result);
    EXPECT_TRUE(caller_lines.has(main_message(1)));
    net_close(&y);
}

// What a remote does wrong reaches the status region as well as the log.
TEST(BinkpScript, StrayDataAndARefusedAddressAreStatusLines) {
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    Answerer a;
    StatusLines lines;
    a.settings.status = StatusLines::add;
    a.settings.status_context = &lines;
    a.start();
    // Data before the address are reported but do not end the session: it goes on to read M_ADR,
    // and only that one is refused. Both messages therefore have to be present.
    a.peer.send(BINKP_DATA, "stray");
    a.peer.send(M_ADR, " 2:5020/2@fidonet"); // our own address
    EXPECT_EQ(a.peer.until(M_ERR).command, M_ERR);
    a.finish();
    EXPECT_TRUE(lines.has(main_message(14))) << "data during the handshake";
    EXPECT_TRUE(lines.has(main_message(7))) << "the session is refused";
}

// A session with a window: the file being received and the one being sent have their progress
// lines, receive above, send below.
TEST(BinkpSession, ProgressLinesInTheSessionWindow) {
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    window_settings() = WindowSettings{};
    // The memory backend lets the test read the drawn characters from the window's cells without a
    // terminal. Only the caller gets a window, so in.tic is the file it receives and out.pkt the
    // one it sends.
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    progress_enable(1);
    void* slot = nullptr;
    ConsoleWindow* w = binkp_session_window_open(&slot, 0);
    NodeTable table;
    table.nodes.push_back({addr(2, 5020, 1), node_info("pw")});
    BinkpSettings cs = calling("pw"), as = answering(&table);
    cs.window = w;
    cs.receive_row = 4;
    cs.send_row = 8;
    Side caller, answerer;
    caller.src.items = {{.name = "out.pkt", .data = pattern(20000, 4)}};
    answerer.src.items = {{.name = "in.tic", .data = pattern(30000, 5)}};
    run_pair(cs, as, &caller, &answerer);
    EXPECT_TRUE(caller.result.ok) << caller.result.error;
    // Reads n characters from a window row; row and column count from 1. Each position takes two
    // entries in cells, the character first. In a window 80 wide, row 4 and column 5 give 2 * (3 *
    // 80 + 4) = 488.
    auto row = [&](int r, int from, int n) {
        std::string t;
        for (int c = from - 1; c < from - 1 + n; c++)
            t += char(w->cells[2 * ((r - 1) * w->width + c)]);
        return t;
    };
    char title[200];
    snprintf(title, sizeof title, main_message(16), "in.tic", 30000ul);
    EXPECT_EQ(row(4, 5, int(strlen(title))), title);
    // Once the last byte is in, the bar must fill all fifty places; a session that stopped
    // updating early would leave some of them open.
    EXPECT_EQ(row(5, 10, 50), std::string(50, char(0xDB)));
    snprintf(title, sizeof title, main_message(4), "out.pkt", 20000ul);
    EXPECT_EQ(row(8, 5, int(strlen(title))), title);
    EXPECT_EQ(row(9, 10, 50), std::string(50, char(0xDB)));
    EXPECT_EQ(row(11, 2, 78), std::string(78, char(0xC4))) << "the separator stays";
    // Progress, windows and console are shared by the whole process, so they are taken down again
    // and the automatic choice of backend is restored for the tests that follow.
    progress_enable(0);
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

} // namespace
