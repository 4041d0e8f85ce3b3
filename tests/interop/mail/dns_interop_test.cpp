// The MX resolver against real servers: dnsmasq and unbound with throwaway zones, and a Python
// responder that cuts its TCP answers, forges datagrams, refers for ever or breaks the format.
#include "mail/dns/dns.h"

#include "core/net/socket.h"
#include "tests/interop/mail/mail_peers.h"

#include <gtest/gtest.h>

namespace {

// What one lookup gave, in a form the tests can compare: result is either the number of hosts or
// one of the DNS_ codes, and hosts holds copies that outlive the resolver's own list.
struct Resolved {
    int result;
    std::vector<std::string> hosts;
};

// Runs dns_resolve() against one server and turns its C list into strings. A result of zero or
// less leaves hosts empty, because the copying loop then makes no round.
Resolved resolve(const char* name, const std::string& server, std::vector<const char*> locals = {}) {
    char** list = nullptr;
    Resolved r;
    r.result = dns_resolve(name, server.c_str(), &list, int(locals.size()), locals.data(), 0);
    for (int i = 0; i < r.result; i++)
        r.hosts.push_back(list[i]);
    // The list is freed only after its strings were copied. A code in place of a count is passed
    // on as zero entries.
    dns_free_list(list, r.result > 0 ? r.result : 0);
    return r;
}

struct DnsInterop : ::testing::Test {
    void SetUp() override { net_set_timeouts(300, 300); }
};

TEST_F(DnsInterop, Dnsmasq) {
    REQUIRE_AVAILABLE(mail_program({"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}), "dnsmasq (dnsmasq-base)");
    Dnsmasq d;
    // Every exchanger has its own loopback address, so the addresses that come back tell which
    // exchangers were chosen and in what order.
    ASSERT_TRUE(d.start({"--mx-host=remote.test,mx1.remote.test,10", "--mx-host=remote.test,mx2.remote.test,20",
                         "--host-record=mx1.remote.test,127.0.0.2", "--host-record=mx2.remote.test,127.0.0.3",
                         "--host-record=noemx.test,127.0.0.4", "--mx-host=self.test,mail.self.test,10",
                         "--mx-host=self.test,backup.self.test,20", "--host-record=mail.self.test,127.0.0.5",
                         "--host-record=backup.self.test,127.0.0.6"}));
    // The two self.test cases show how local names cut the list. With the preference 10 host
    // local, written here in other letter case, nothing better is left and the result is
    // DNS_LOCAL_BEST. With the preference 20 host local, only the one at 10 remains, so the result
    // is 1.
    struct Case {
        const char* what;
        const char* name;
        std::vector<const char*> locals;
        int result;
        std::vector<std::string> hosts;
    } cases[] = {
        {"10 before 20 (dnsmasq lists 20 first), addresses from the additional section", "remote.test", {}, 2,
         {"127.0.0.2", "127.0.0.3"}},
        {"only an A record", "noemx.test", {}, DNS_NO_MX, {}},
        {"a local best exchanger", "self.test", {"MAIL.self.test"}, DNS_LOCAL_BEST, {}},
        {"a local second exchanger", "self.test", {"backup.self.test"}, 1, {"127.0.0.5"}},
        {"no such domain (no authoritative bit)", "nope.test", {}, DNS_NO_SUCH_NAME, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Resolved r = resolve(c.name, d.server(), c.locals);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.hosts, c.hosts);
    }
    // The reply as it came, over TCP: dnsmasq sets no authoritative bit on NXDOMAIN.
    int status = 0;
    size_t length = 0;
    // The reply is a buffer that the caller releases with free().
    uint8_t* reply = dns_query("nope.test", DNS_TYPE_MX, d.server().c_str(), &status, &length);
    ASSERT_NE(reply, nullptr);
    DnsReply parsed;
    ASSERT_EQ(dns_parse_reply(reply, length, &parsed), 1);
    // Response code 3 is NXDOMAIN. The flag tested next is the authoritative-answer bit, which is
    // 0x04 in the first of the header's two flag bytes.
    EXPECT_EQ(parsed.rcode, 3);
    EXPECT_EQ(parsed.flags & 0x04, 0);
    free(reply);
}

TEST_F(DnsInterop, Unbound) {
    REQUIRE_AVAILABLE(mail_program({"/usr/sbin/unbound"}), "unbound");
    Unbound u;
    ASSERT_TRUE(u.start({"remote.test. IN MX 10 mx1.remote.test.", "mx1.remote.test. IN A 127.0.0.2"}));
    EXPECT_EQ(resolve("nope.test", u.server()).result, DNS_NO_SUCH_NAME);
    Resolved r = resolve("remote.test", u.server());
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.hosts.size(), 1u);
}

// Runs the Python responder in one chosen mode. The script gets the port, the mode and the path of
// its count file, and ReadyPeer adds the ready descriptor behind them, so the order of the
// arguments matters.
struct Responder {
    TempDir dir;
    int port = 0;
    ReadyPeer peer;
    bool start(const std::string& python, const char* mode) {
        port = peer_free_port();
        return peer.start({python, CORVANE_SOURCE_DIR "/tests/interop/mail/dns_responder.py", std::to_string(port),
                           mode, dir / "count"});
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
    // The transports of the questions received so far, one line each, such as "tcp" and then "udp"
    // when a second attempt was made.
    std::string asked() const { return read_text(dir / "count"); }
};

TEST_F(DnsInterop, MisbehavingServer) {
    std::string python = mail_python_with("dnslib");
    REQUIRE_AVAILABLE(!python.empty(), "python3-dnslib");
    // The asked column pins the resolver's retries as well as its answer. A cut connection leads
    // to a second question over UDP, while a reply that arrives but is malformed ends the lookup
    // after a single question over TCP.
    struct Case {
        const char* mode;
        int result;
        std::vector<std::string> hosts;
        std::string asked;
    } cases[] = {
        // TCP closed before the length: the same question over UDP
        {"tcp-cut", 1, {"127.0.0.2"}, "tcp\nudp\n"},
        // forged datagrams (a wrong id from the server, the right one from another port) come first
        {"spoof", 1, {"127.0.0.2"}, "tcp\nudp\n"},
        // referred to itself at every level: six questions, then nothing
        {"referral", DNS_NO_MX, {}, "tcp\ntcp\ntcp\ntcp\ntcp\ntcp\n"},
        {"loop", DNS_NO_ANSWER, {}, "tcp\n"},
        {"past-end", DNS_NO_ANSWER, {}, "tcp\n"},
        {"records-past-end", DNS_NO_ANSWER, {}, "tcp\n"},
        {"long-name", DNS_NO_ANSWER, {}, "tcp\n"},
    };
    // A new responder for each case brings a new directory, so the count file holds the questions
    // of that case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Responder r;
        ASSERT_TRUE(r.start(python, c.mode));
        Resolved got = resolve("remote.test", r.server());
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.hosts, c.hosts);
        EXPECT_EQ(r.asked(), c.asked);
    }
}

} // namespace
