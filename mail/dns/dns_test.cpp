// The resolver on replies typed byte for byte: the query's wire form, the decoding of every field,
// the order of exchangers, referrals, and replies made to harm the decoder.
#include "mail/dns/dns.h"

#include "core/net/socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the query

TEST(DnsQuery, WireFormOfMxQuestions) {
    // The ids are chosen to show the byte order: 0x1234 goes out as 34 12 and 0x00ff as ff 00. The
    // final dot of "a.b.example." adds no byte of its own, and the capital of "X" goes out
    // unchanged.
    struct Case {
        const char* name;
        uint16_t id;
        Bytes bytes;
    } cases[] = {
        {.name = "remote.test",
         .id = 0x1234,
         .bytes = {0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                   6, 'r', 'e', 'm', 'o', 't', 'e', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01}},
        {.name = "a.b.example.",
         .id = 0x00ff,
         .bytes = {0xff, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                   1, 'a', 1, 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0x00, 0x0f, 0x00, 0x01}},
        {.name = "X", .id = 0x8001, .bytes = {0x01, 0x80, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'X', 0, 0, 15, 0, 1}},
    };
    for (const Case& c : cases) {
        // Room for the longest query: 12 header bytes, 255 for a name of 253 characters, 4 for
        // type and class, 271 in all.
        uint8_t out[300];
        size_t n = dns_build_query(c.name, DNS_TYPE_MX, c.id, out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.name;
    }
}

TEST(DnsQuery, NamesThatCannotBeAskedAreRefused) {
    std::string label63(63, 'a'), label64(64, 'a');
    std::string long_name; // 4 labels of 63 and one of 1: 254 characters
    for (int i = 0; i < 4; i++)
        long_name += label63 + ".";
    long_name += "b";
    // The cut falls inside the fourth label: three labels of 63 with their dots make 192
    // characters, and 61 more make 253. So the name ends in a letter and keeps to both limits.
    std::string longest = long_name.substr(0, 253);
    // Each limit is tried by itself: label64 + ".x" is short but has one label too long, while
    // long_name has no label over 63 and fails on its total. The last entry has 254 characters and
    // still passes, as the final dot is not counted.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"", false},           {".", false},          {"a..b", false},         {".a", false},
        {label63 + ".x", true}, {label64 + ".x", false}, {long_name, false},    {longest, true},
        {longest + ".", true},
    };
    for (const Case& c : cases) {
        uint8_t out[300];
        size_t n = dns_build_query(c.name.c_str(), DNS_TYPE_MX, 1, out, sizeof out);
        EXPECT_EQ(n != 0, c.ok) << c.name.size() << " " << c.name.substr(0, 20);
    }
    // The query for remote.test needs 29 bytes (12 + 13 + 4), so 20 hold the header and part of
    // the name. The builder must return 0 here, not a shortened query.
    uint8_t small[20];
    EXPECT_EQ(dns_build_query("remote.test", DNS_TYPE_MX, 1, small, sizeof small), 0u);
}

// Eight questions to a UDP server of this test: each from a port and with an id of its own, and each
// answer taken (no TCP server listens, so UDP is asked).
TEST(DnsQuery, EveryQuestionHasARandomIdAndPort) {
    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back
    // for the server text. The bind comes before the first question, so a datagram sent before the
    // thread runs waits in the socket's queue.
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t n = sizeof at;
    getsockname(server, reinterpret_cast<sockaddr*>(&at), &n);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    std::set<uint16_t> ids, ports;
    // The thread fills ids and ports by reference and without a lock. The test body may read them
    // only after the join.
    std::thread answering([&] {
        for (int i = 0; i < 8; i++) {
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t got = recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 12) return;
            // The low byte of the id comes first on the wire, as dns_build_query writes it.
            // Reading it the other way would swap the bytes and spoil the distance measured below.
            ids.insert(uint16_t(query[0] | query[1] << 8));
            ports.insert(ntohs(from.sin_port));
            // The query is sent back with its own id and question and just the response bit added,
            // which is what dns_reply_answers asks for. 0x81 also keeps the recursion bit of the
            // query.
            query[2] = 0x81; // a response, with nothing in it
            query[3] = 0x80;
            sendto(server, query, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    });
    net_set_timeouts(200, 200);
    int answered = 0;
    for (int i = 0; i < 8; i++) {
        int status = 0;
        size_t length = 0;
        uint8_t* reply = dns_query("remote.test", DNS_TYPE_MX, address.c_str(), &status, &length);
        // Replies are counted, not checked one by one, so a lost answer shows in the total while
        // the loop still asks all eight questions. free accepts the null of a failed query.
        answered += reply != nullptr;
        free(reply);
    }
    // The join comes first: the thread may still be using the socket, and its writes to the two
    // sets are complete for this thread only after it.
    answering.join();
    close(server);
    EXPECT_EQ(answered, 8);
    // A counter or the next free port would make a run of eight neighbours at most.
    ASSERT_FALSE(ids.empty());
    // Both sets must hold something before rbegin and begin are dereferenced below, hence ASSERT
    // and not EXPECT.
    ASSERT_FALSE(ports.empty());
    // A set is sorted, so last minus first is the spread. Eight values in a row, such as 100 to
    // 107, spread over 7 and fail; eight random 16-bit values almost surely lie further apart.
    EXPECT_GT(*ids.rbegin() - *ids.begin(), 8) << "ids that follow no counter";
    EXPECT_GT(*ports.rbegin() - *ports.begin(), 8) << "ports that follow no counter";
}

// A question of 253 characters makes a query of 271 bytes: its TCP length is a true 2-byte number.
TEST(DnsQuery, TcpLengthTakesBothBytes) {
    // The socket listens before the thread starts, so the kernel completes a connection even when
    // accept4 has not been reached yet. Otherwise the resolver could be refused and turn to UDP,
    // where nothing answers.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t n = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &n);
    std::string name;
    // Three labels of 62 with their dots give 189 characters, and "ddd...d.test" adds 59 + 5 = 64,
    // together 253. On the wire the name takes 255 bytes: a length byte for each of the five
    // labels replaces the four dots, and a zero byte ends it.
    for (int i = 0; i < 3; i++)
        name += std::string(62, char('a' + i)) + ".";
    name += std::string(59, 'd') + ".test";
    ASSERT_EQ(name.size(), 253u);
    uint8_t prefix[2] = {};
    size_t body = 0;
    std::thread answering([&] {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<uint8_t> query(600);
        // TCP keeps no message boundaries, so MSG_WAITALL waits for both prefix bytes, and below
        // for the whole body, even if they arrive in pieces.
        if (recv(c, prefix, 2, MSG_WAITALL) == 2) {
            // The length prefix has its high byte first, unlike the id: 1 and 15 give 1 * 256 + 15
            // = 271.
            body = size_t(prefix[0] << 8 | prefix[1]);
            if (recv(c, query.data(), body, MSG_WAITALL) == ssize_t(body)) {
                query[2] = 0x81;
                query[3] = 0x80;
                // The same prefix serves for the answer, because the query goes back at its own
                // length with two bytes changed. MSG_NOSIGNAL turns a connection closed by the
                // other end into an error of send; without it SIGPIPE would end the test program.
                send(c, prefix, 2, MSG_NOSIGNAL);
                send(c, query.data(), body, MSG_NOSIGNAL);
            }
        }
        close(c);
    });
    net_set_timeouts(200, 200);
    int status = 0;
    size_t length = 0;
    std::string server = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    uint8_t* reply = dns_query(name.c_str(), DNS_TYPE_MX, server.c_str(), &status, &length);
    // prefix and body are written by the thread, so they are read only after this join.
    answering.join();
    close(listener);
    // A length cut to one byte would arrive as 0 and 15. The high byte of 1 is what a short
    // question could not show.
    EXPECT_EQ(prefix[0], 1);
    EXPECT_EQ(prefix[1], 271 - 256);
    EXPECT_EQ(body, 271u);
    ASSERT_NE(reply, nullptr) << "the TCP answer taken";
    EXPECT_EQ(length, 271u);
    free(reply);
}

// ---- replies typed from the record layout

// MX remote.test: mx2 (20) listed before mx1 (10), both A records in the additional section, names
// compressed against the question and against the exchangers' own labels.
const Bytes two_mx = {
    0x34, 0x12, 0x85, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, // header
    6, 'r', 'e', 'm', 'o', 't', 'e', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01, // question at 12
    0xc0, 0x0c, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x08, // answer at 29
    0x00, 0x14, 3, 'm', 'x', '2', 0xc0, 0x0c,                               // mx2 label at 43
    0xc0, 0x0c, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x08, // answer at 49
    0x00, 0x0a, 3, 'm', 'x', '1', 0xc0, 0x0c,                               // mx1 label at 63
    0xc0, 0x3f, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04, 127, 0, 0, 2, // A mx1
    0xc0, 0x2b, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04, 127, 0, 0, 3, // A mx2
};

// The same question referred to ns1.remote.test (glue in the additional section).
const Bytes referral = {
    0x34, 0x12, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, //
    6, 'r', 'e', 'm', 'o', 't', 'e', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01, //
    0xc0, 0x0c, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x51, 0x80, 0x00, 0x06, 3, 'n', 's', '1', 0xc0, 0x0c, // NS
    0xc0, 0x29, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x51, 0x80, 0x00, 0x04, 10, 1, 2, 3, // A ns1 (label at 41)
};

// MX alias.test: a CNAME to real.test, whose MX owner points into the CNAME's data.
const Bytes cname = {
    0x00, 0x07, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, //
    5, 'a', 'l', 'i', 'a', 's', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01, // question at 12
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x07, // CNAME at 28
    4, 'r', 'e', 'a', 'l', 0xc0, 0x12,                                      // real + "test" at 18; at 40
    0xc0, 0x28, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x09, //
    0x00, 0x05, 4, 'm', 'a', 'i', 'l', 0xc0, 0x28,
};

// Parsing keeps the records in wire order, so mx2 with 20 stays before mx1 with 10; sorting
// belongs to the resolve step. Flags 0x85 are response, authoritative and recursion desired.
TEST(DnsReply, TwoExchangersDecodedFieldByField) {
    DnsReply r;
    ASSERT_EQ(dns_parse_reply(two_mx.data(), two_mx.size(), &r), 1);
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_EQ(r.flags, 0x85);
    EXPECT_EQ(r.rcode, 0);
    EXPECT_STREQ(r.question, "remote.test");
    EXPECT_EQ(r.question_type, DNS_TYPE_MX);
    EXPECT_EQ(r.question_class, DNS_CLASS_IN);
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_TRUE(r.authority.empty());
    ASSERT_EQ(r.additional.size(), 2u);
    // The entries hold references into r, so r must stay alive and its vectors unchanged while the
    // table is used. The length is that of the wire data: 8 for an MX is 2 bytes of preference, 4
    // for the label "mx2" and 2 for the pointer. For A records the unused preference and target
    // are expected as 0 and "".
    struct Want {
        const DnsRecord& got;
        const char* owner;
        uint16_t type;
        uint16_t length;
        uint32_t preference;
        const char* target;
        uint8_t last;
    } wants[] = {
        {r.answers[0], "remote.test", DNS_TYPE_MX, 8, 20, "mx2.remote.test", 0},
        {r.answers[1], "remote.test", DNS_TYPE_MX, 8, 10, "mx1.remote.test", 0},
        {r.additional[0], "mx1.remote.test", DNS_TYPE_A, 4, 0, "", 2},
        {r.additional[1], "mx2.remote.test", DNS_TYPE_A, 4, 0, "", 3},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.owner);
        EXPECT_STREQ(w.got.owner, w.owner);
        EXPECT_EQ(w.got.type, w.type);
        EXPECT_EQ(w.got.rclass, DNS_CLASS_IN);
        EXPECT_EQ(w.got.ttl, 3600u);
        EXPECT_EQ(w.got.data_length, w.length);
        EXPECT_EQ(w.got.preference, w.preference);
        EXPECT_STREQ(w.got.target, w.target);
        if (w.type == DNS_TYPE_A) {
            EXPECT_EQ(w.got.address[0], 127);
            EXPECT_EQ(w.got.address[3], w.last);
        }
    }
}

TEST(DnsReply, ReferralAndCnameDecoded) {
    DnsReply r;
    ASSERT_EQ(dns_parse_reply(referral.data(), referral.size(), &r), 1);
    EXPECT_TRUE(r.answers.empty());
    ASSERT_EQ(r.authority.size(), 1u);
    EXPECT_STREQ(r.authority[0].owner, "remote.test");
    EXPECT_EQ(r.authority[0].type, DNS_TYPE_NS);
    // The four TTL bytes 00 01 51 80 are 0x15180, or 86400 seconds. It needs more than 16 bits, so
    // a TTL read as two bytes would fail here.
    EXPECT_EQ(r.authority[0].ttl, 86400u);
    EXPECT_EQ(r.authority[0].data_length, 6);
    EXPECT_STREQ(r.authority[0].target, "ns1.remote.test");
    ASSERT_EQ(r.additional.size(), 1u);
    EXPECT_STREQ(r.additional[0].owner, "ns1.remote.test");
    EXPECT_EQ(r.additional[0].address[0], 10);

    ASSERT_EQ(dns_parse_reply(cname.data(), cname.size(), &r), 1);
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[0].type, DNS_TYPE_CNAME);
    EXPECT_STREQ(r.answers[0].owner, "alias.test");
    EXPECT_EQ(r.answers[0].ttl, 60u);
    EXPECT_STREQ(r.answers[0].target, "real.test");
    EXPECT_STREQ(r.answers[1].owner, "real.test");
    EXPECT_EQ(r.answers[1].preference, 5u);
    EXPECT_STREQ(r.answers[1].target, "mail.real.test");
}

TEST(DnsReply, AnswersOnlyItsOwnQuestion) {
    EXPECT_EQ(dns_reply_answers(two_mx.data(), two_mx.size(), 0x1234, "remote.test", DNS_TYPE_MX), 1);
    // Both the case and the final dot differ from the question in the reply, and it must still
    // count as the same name.
    EXPECT_EQ(dns_reply_answers(two_mx.data(), two_mx.size(), 0x1234, "REMOTE.Test.", DNS_TYPE_MX), 1);
    EXPECT_EQ(dns_reply_answers(two_mx.data(), two_mx.size(), 0x1235, "remote.test", DNS_TYPE_MX), 0);
    EXPECT_EQ(dns_reply_answers(two_mx.data(), two_mx.size(), 0x1234, "other.test", DNS_TYPE_MX), 0);
    EXPECT_EQ(dns_reply_answers(two_mx.data(), two_mx.size(), 0x1234, "remote.test", DNS_TYPE_A), 0);
    Bytes query = two_mx;
    // Clearing the top bit turns flags 0x85 into 0x05. Id, name, type and class still match, so
    // the refusal can come only from the missing response bit.
    query[2] &= 0x7f; // a query, not a response
    EXPECT_EQ(dns_reply_answers(query.data(), query.size(), 0x1234, "remote.test", DNS_TYPE_MX), 0);
}

// Replies built to harm the decoder: each is no answer (-5), never a crash or a read past it.
TEST(DnsReply, HostileRepliesAreNoAnswer) {
    // The header announces one question and one answer. With the 17 bytes of the question the tail
    // starts at offset 29, which is why the pointer to itself below is written as 0xc0, 29.
    const Bytes head = {0x34, 0x12, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    const Bytes question = {6, 'r', 'e', 'm', 'o', 't', 'e', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
    auto reply = [&](Bytes tail, Bytes h = {}) {
        Bytes r = h.empty() ? head : h;
        r.insert(r.end(), question.begin(), question.end());
        r.insert(r.end(), tail.begin(), tail.end());
        return r;
    };
    // Five labels of 63, each allowed alone, decode to 5 * 63 + 4 = 319 characters. No records are
    // announced, so the question name itself has to be what fails.
    Bytes long_name = {0x34, 0x12, 0x81, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < 5; i++) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.insert(long_name.end(), {0, 0, 15, 0, 1});
    // A chain of backward pointers, kept in the data of a record of a type without meaning here; the
    // next record's owner starts at its end: within the jump limit it parses, beyond it not.
    auto chain = [&](int pointers) {
        // The first record has type 0x63, and its data holds the chain, 2 bytes for each pointer.
        // The length is a single byte here, which allows at most 127 pointers; the largest chain
        // used has 69 and takes 138 bytes.
        Bytes b = reply({0xc0, 0x0c, 0x00, 0x63, 0x00, 0x01, 0, 0, 0, 0, 0, uint8_t(2 * pointers)});
        b[7] = 2;
        b.insert(b.end(), {0xc0, 0x0c});
        // Each new pointer aims at the one just before it, and the first aims at the question name
        // at 12. All of them point backwards, so the direction rule cannot refuse the chain and
        // the jump count has to.
        for (int i = 1; i < pointers; i++) {
            size_t at = b.size() - 2;
            b.insert(b.end(), {uint8_t(0xc0 | at >> 8), uint8_t(at)});
        }
        // The owner of the second record is one more pointer, so decoding it takes pointers + 1
        // jumps. With 63 pointers that is exactly the 64 allowed, with 69 it is 70.
        size_t last = b.size() - 2;
        b.insert(b.end(), {uint8_t(0xc0 | last >> 8), uint8_t(last), 0, 15, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0});
        return b;
    };
    Bytes near_limit = chain(DNS_MAX_JUMPS - 1), jumps = chain(DNS_MAX_JUMPS + 5);
    DnsReply ok;
    // The chain within the limit must parse first. This shows that the records are well formed, so
    // the longer chain is refused for its jumps and not for a mistake in how it is built.
    ASSERT_EQ(dns_parse_reply(near_limit.data(), near_limit.size(), &ok), 1);
    EXPECT_STREQ(ok.answers[1].owner, "remote.test");
    // Some entries stay inside the reply yet break an inner bound: in "an exchanger beyond its
    // record data" the length is 4, while preference and name take 7 bytes that are all present. A
    // decoder that checked just the end of the reply would accept it.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"a pointer to itself", reply({0xc0, 29, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"a pointer forwards", reply({0xc0, 40, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"a pointer past the end", reply({0xff, 0xff, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"more jumps than allowed", jumps},
        {"a record past the end", reply({})},
        {"record data past the end", reply({0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 0, 0, 9, 0, 1, 0})},
        {"a cut record head", reply({0xc0, 0x0c, 0, 15, 0})},
        {"an A record of five bytes", reply({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})},
        {"an exchanger beyond its record data",
         reply({0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 0, 0, 4, 0, 1, 3, 'm', 'x', '1', 0})},
        {"a name over 255 characters", long_name},
        {"a label kind no server sends", reply({0x40, 0, 15, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"a blank in an exchanger", reply({0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1, 3, 'm', ' ', 'x', 0})},
        {"a colon in an exchanger", reply({0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1, 3, 'm', ':', '1', 0})},
        {"a header cut short", Bytes(head.begin(), head.begin() + 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // an exact heap copy, so that a read past the reply is caught by the sanitizer
        uint8_t* copy = static_cast<uint8_t*>(malloc(c.bytes.size()));
        memcpy(copy, c.bytes.data(), c.bytes.size());
        DnsReply r;
        EXPECT_EQ(dns_parse_reply(copy, c.bytes.size(), &r), 0);
        char** list = nullptr;
        // The query function is null on purpose: a reply that does not parse must end the
        // resolution before a question is asked, as a call through the null pointer would crash.
        EXPECT_EQ(dns_resolve_reply(copy, c.bytes.size(), "remote.test", "10.0.0.1", &list, 0, nullptr, nullptr),
                  DNS_NO_ANSWER);
        EXPECT_EQ(list, nullptr);
        free(copy);
    }
}

// ---- resolutions with the questions answered from a table

struct Server {
    // Both an empty reply and a server absent from the table make table_query return null, but an
    // entry can set its own status.
    Bytes reply; // empty: no answer
    int status = DNS_NO_ANSWER;
};
// The key is the server text exactly as the resolver passes it, port included, so
// "ns1.remote.test" and "ns1.remote.test:5353" are different servers. Each test fills the table
// anew.
std::map<std::string, Server> g_servers;
std::vector<std::string> g_asked;

uint8_t* table_query(const char* name, uint16_t type, const char* server, int* status, size_t* length) {
    EXPECT_EQ(type, DNS_TYPE_MX);
    // The question is recorded before the lookup, so those to unknown servers count too. The
    // limits on depth and number of queries are checked with this list.
    g_asked.push_back(std::string(server) + " " + name);
    auto it = g_servers.find(server);
    *status = it == g_servers.end() ? DNS_NO_ANSWER : it->second.status;
    if (it == g_servers.end() || it->second.reply.empty()) return nullptr;
    *length = it->second.reply.size();
    // The caller of a query function frees the reply, as with dns_query, so the table's bytes are
    // copied to malloc'd memory and never handed out themselves.
    uint8_t* copy = static_cast<uint8_t*>(malloc(*length));
    memcpy(copy, it->second.reply.data(), *length);
    return copy;
}

struct Resolved {
    int result;
    std::vector<std::string> hosts;
};

// Runs a resolution whose first reply is given, so g_asked afterwards holds just the questions
// that follow from referrals. With no locals the count is 0 and the array is not to be read.
Resolved resolve(const Bytes& reply, std::vector<const char*> locals = {}, const char* server = "10.0.0.1") {
    g_asked.clear();
    char** list = nullptr;
    Resolved r;
    r.result = dns_resolve_reply(reply.data(), reply.size(), "remote.test", server, &list, int(locals.size()),
                                 locals.data(), table_query);
    // A result of 0 or below is a status, not a count, so the loop does not run and list, still
    // null, is not touched.
    for (int i = 0; i < r.result; i++)
        r.hosts.push_back(list[i]);
    // The hosts were copied into strings above, so the list can go now. The count is clamped to 0
    // because a negative status is no number of entries.
    dns_free_list(list, r.result > 0 ? r.result : 0);
    return r;
}

// Only the low 4 bits of byte 3 are replaced: 0x80 with code 3 becomes 0x83. The answer records
// stay in the reply, so these cases also show that an error code wins over the exchangers listed
// with it.
Bytes with_rcode(Bytes b, uint8_t flags, uint8_t rcode) {
    b[2] = flags;
    b[3] = uint8_t((b[3] & 0xf0) | rcode);
    return b;
}

// The two-exchanger reply without its additional section.
Bytes without_additional() {
    // The second answer ends at 69 (49 + 12 bytes of record head + 8 of data). The additional
    // count must drop to 0 as well, or the parser would look for two records past the end and
    // refuse the reply.
    Bytes b(two_mx.begin(), two_mx.begin() + 69);
    b[11] = 0;
    return b;
}

TEST(DnsResolve, ExchangersInOrderOfPreference) {
    // The local cases depend on order: mx1 is best, so naming it local gives DNS_LOCAL_BEST, while
    // a local mx2 is just left out and mx1 remains. The CNAME reply asks about alias.test although
    // the resolution is for remote.test; matching the question is the work of dns_reply_answers,
    // not of this step.
    struct Case {
        const char* what;
        Bytes reply;
        std::vector<const char*> locals;
        int result;
        std::vector<std::string> hosts;
    } cases[] = {
        {"10 before 20, addresses from the additional section", two_mx, {}, 2, {"127.0.0.2", "127.0.0.3"}},
        {"names without additional records", without_additional(), {}, 2, {"mx1.remote.test", "mx2.remote.test"}},
        {"a local best exchanger", two_mx, {"other.host", "MX1.remote.test"}, DNS_LOCAL_BEST, {}},
        {"a local second exchanger", two_mx, {"mx2.remote.test"}, 1, {"127.0.0.2"}},
        {"NXDOMAIN without the authoritative bit", with_rcode(two_mx, 0x81, 3), {}, DNS_NO_SUCH_NAME, {}},
        {"NXDOMAIN with it", with_rcode(two_mx, 0x85, 3), {}, DNS_NO_SUCH_NAME, {}},
        {"server failure", with_rcode(two_mx, 0x81, 2), {}, DNS_SERVER_FAILURE, {}},
        {"refused", with_rcode(two_mx, 0x81, 5), {}, DNS_OTHER_ERROR, {}},
        {"a CNAME and the MX of its target", cname, {}, 1, {"mail.real.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_servers.clear();
        Resolved r = resolve(c.reply, c.locals);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.hosts, c.hosts);
        // These results all come from the reply in hand; a question asked here would mean that an
        // answer or error was taken for a referral.
        EXPECT_TRUE(g_asked.empty());
    }
}

TEST(DnsResolve, NoExchangerIsZero) {
    // The first 29 bytes are the header and the question. The answer and additional counts are
    // cleared to match, since a reply announcing missing records would give -5 instead of 0.
    Bytes none(two_mx.begin(), two_mx.begin() + 29);
    none[7] = 0;
    none[11] = 0;
    g_servers.clear();
    EXPECT_EQ(resolve(none).result, DNS_NO_MX);
}

TEST(DnsResolve, ReferralsAskTheNameServerOnTheConfiguredPort) {
    g_servers = {{"ns1.remote.test:5353", {two_mx}}};
    Resolved r = resolve(referral, {}, "10.0.0.1:5353");
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.hosts, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    // The name server is asked by its name with the port added, although the referral also carries
    // its address 10.1.2.3. The table key above has to be written the same way.
    EXPECT_EQ(g_asked, (std::vector<std::string>{"ns1.remote.test:5353 remote.test"}));

    // A referred server that knows nothing gives 0; one that says the name does not exist gives -2.
    g_servers = {{"ns1.remote.test", {}}};
    // The failed question itself reports -5, but the resolution gives 0: silence from a referred
    // server counts as no exchanger found, unlike a bad first reply.
    EXPECT_EQ(resolve(referral).result, DNS_NO_MX);
    g_servers = {{"ns1.remote.test", {with_rcode(two_mx, 0x81, 3)}}};
    EXPECT_EQ(resolve(referral).result, DNS_NO_SUCH_NAME);
}

// A server referring to itself for ever: six levels are asked (the first reply is level 0), then 0.
TEST(DnsResolve, ReferralChainEndsAtTheDepthLimit) {
    Bytes self = referral;
    g_servers = {{"ns1.remote.test", {self}}};
    EXPECT_EQ(resolve(self).result, DNS_NO_MX);
    // Level 0 is the reply handed in, so the questions belong to levels 1 to 5: five in all, the
    // value of DNS_MAX_DEPTH.
    EXPECT_EQ(g_asked.size(), size_t(DNS_MAX_DEPTH));
}

// Every level names five name servers: without a limit 5^6 questions; with it at most 20.
TEST(DnsResolve, FanOutIsCappedPerResolution) {
    Bytes wide = {0x34, 0x12, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, //
                  6, 'r', 'e', 'm', 'o', 't', 'e', 4, 't', 'e', 's', 't', 0, 0x00, 0x0f, 0x00, 0x01};
    g_servers.clear();
    for (char n = '1'; n <= '5'; n++) {
        // Each NS record takes 18 bytes, 12 of head and 6 of data: the label "ns1" to "ns5" and a
        // pointer to remote.test. The authority count in the header is 5 and must agree with the
        // number of rounds.
        wide.insert(wide.end(), {0xc0, 0x0c, 0x00, 0x02, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x06, 3, 'n', 's',
                                 uint8_t(n), 0xc0, 0x0c});
        g_servers[std::string("ns") + n + ".remote.test"] = {};
    }
    // The replies are stored after the loop because wide is complete only then. Stored earlier,
    // the first servers would hold a reply announcing five records and carrying fewer.
    for (auto& s : g_servers)
        s.second.reply = wide;
    EXPECT_EQ(resolve(wide).result, DNS_NO_MX);
    // 19 and not 20: the first reply was not asked through table_query but still counts as one
    // query of the resolution.
    EXPECT_EQ(g_asked.size(), size_t(DNS_MAX_QUERIES - 1));
}

// ---- bounded mutation of raw replies (the sanitizer build catches reads and writes out of bounds)

TEST(DnsFuzz, MutatedRepliesNeitherCrashNorLeaveTheirBuffers) {
    // The fixed seed makes each run produce the same mutations, so a failing round can be
    // repeated.
    std::mt19937 rng(46);
    std::vector<Bytes> seeds = {two_mx, referral, cname, without_additional()};
    // n must not be 0, as it is the divisor. For this reason a reply cut to nothing gets one byte
    // back before the next mutation picks a position.
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // mx1 is the best exchanger in the seeds made from two_mx, so the path for a local best host
    // is reached as well as the ordinary ones.
    const char* locals[] = {"mx1.remote.test"};
    for (int i = 0; i < 4000; i++) {
        Bytes b = seeds[pick(seeds.size())];
        // One to four changes are laid on top of each other, so a damaged length can meet a
        // damaged pointer in one reply.
        for (int k = 1 + int(pick(4)); k > 0; k--) {
            size_t at = pick(b.size());
            switch (pick(5)) {
            case 0: b[at] = uint8_t(rng()); break;
            case 1: b[at] = uint8_t(0xc0 | pick(4)); break; // a pointer
            case 2: b.resize(at); break;
            // An inserted byte shifts all that follows, so pointers and lengths behind it no
            // longer fit. Values from 0 to 79 include valid label lengths as well as some above
            // 63.
            case 3: b.insert(b.begin() + long(at), uint8_t(pick(80))); break;
            default: b[at] ^= uint8_t(1 << pick(8)); break;
            }
            if (b.empty()) b.push_back(0);
        }
        // referrals get the mutated reply again, so deeper levels see it too
        g_servers.clear();
        for (const char* s : {"ns1.remote.test", "10.0.0.1"})
            g_servers[s] = {b};
        uint8_t* copy = static_cast<uint8_t*>(malloc(b.size()));
        memcpy(copy, b.data(), b.size());
        char** list = nullptr;
        int rc = dns_resolve_reply(copy, b.size(), "remote.test", "10.0.0.1", &list, 1, locals, table_query);
        ASSERT_GE(rc, DNS_NO_ANSWER);
        // The answer count of a reply is a 16-bit field, so more than 65535 exchangers cannot come
        // out of one.
        ASSERT_LE(rc, 65535);
        ASSERT_LE(g_asked.size(), size_t(DNS_MAX_QUERIES));
        // table_query goes on appending and this test does not use resolve(), which would clear
        // the list. Without this line the next round's count would include the questions of this
        // one.
        g_asked.clear();
        for (int j = 0; j < rc; j++)
            ASSERT_LE(strlen(list[j]), size_t(DNS_MAX_DECODED));
        dns_free_list(list, rc > 0 ? rc : 0);
        free(copy);
    }
}

} // namespace
