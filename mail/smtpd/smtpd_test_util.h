// A session of the SMTP server on the in-memory pair, with a home of mail users, a spool directory,
// the SMTP log, a fixed wall clock and fake DNS answers.
#pragma once

#include "core/config/config.h"
#include "core/net/socket.h"
#include "mail/smtpd/smtpd.h"
#include "mail/users/users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// 2026-12-19 14:00:00 UTC on the wall; the monotonic clock runs as it does, so time-outs still pass.
inline int64_t smtpd_test_wall() {
    // The cast comes first so that the product is worked out in 64 bits; the value never advances,
    // so everything a test writes bears the same time.
    return int64_t(1797688800) * 1000000000;
}
inline int64_t smtpd_test_monotonic() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// ---- fake DNS

struct FakeAnswer {
    uint16_t type;
    uint32_t address = 0;  // A, host order
    std::string target;    // MX
};
// An rcode of 0 with an empty answer list is a name that exists without records of that type. 0xFF
// is no DNS code but the mark for a server that stays silent.
struct FakeZone {
    uint8_t rcode = 0;
    std::vector<FakeAnswer> answers;
};
// Name (lower case) and type to the answer; a question not listed gets NXDOMAIN.
inline std::map<std::pair<std::string, uint16_t>, FakeZone>& fake_dns() {
    // One map for the whole process, emptied by SetUp. It has no lock and the session's thread
    // reads it, so entries go in before start().
    static std::map<std::pair<std::string, uint16_t>, FakeZone> zones;
    return zones;
}
// Each question in the order asked, as "server name type", with the name spelled as the caller
// gave it: "ns1.test Example.org 1".
inline std::vector<std::string>& fake_dns_asked() {
    static std::vector<std::string> asked;
    return asked;
}

// Writes the DNS wire form, a length byte before each label and a zero at the end: "mx.any.test"
// becomes 2 mx 3 any 4 test 0, 13 bytes. Labels must keep to the 63 octets DNS allows, as the
// length is not checked here.
inline void dns_put_name(std::vector<uint8_t>* out, const std::string& name) {
    size_t from = 0;
    while (from < name.size()) {
        size_t dot = name.find('.', from);
        if (dot == std::string::npos) dot = name.size();
        out->push_back(uint8_t(dot - from));
        out->insert(out->end(), name.begin() + long(from), name.begin() + long(dot));
        from = dot + 1;
    }
    out->push_back(0);
}

// Builds a real reply packet rather than a parsed result, so the code under test does its own
// parsing. The question is recorded before the look-up, so unanswered ones count too.
inline uint8_t* fake_dns_query(const char* name, uint16_t type, const char* server, int* status, size_t* length) {
    fake_dns_asked().push_back(std::string(server) + " " + name + " " + std::to_string(type));
    std::string key = name;
    for (char& c : key)
        c = char(tolower(static_cast<unsigned char>(c)));
    auto it = fake_dns().find({key, type});
    FakeZone zone = it == fake_dns().end() ? FakeZone{3, {}} : it->second;
    // Tested before the packet is built, since or-ing 0xFF into the flags byte would lose the mark
    // in an ordinary-looking header.
    if (zone.rcode == 0xFF) { // no answer at all
        *status = DNS_NO_ANSWER;
        *length = 0;
        return nullptr;
    }
    // Header: a fixed id, the response and recursion flags with the rcode in the low four bits
    // (NXDOMAIN gives 0x83), one question, and the answer count. Only the count's low byte is
    // filled, so a zone holds at most 255 answers.
    std::vector<uint8_t> r = {0x12, 0x34, 0x81, uint8_t(0x80 | zone.rcode), 0, 1, 0, uint8_t(zone.answers.size()),
                              0, 0, 0, 0};
    dns_put_name(&r, name);
    r.insert(r.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
    for (const FakeAnswer& a : zone.answers) {
        // The owner name is written out in full, without a compression pointer.
        dns_put_name(&r, name);
        r.insert(r.end(), {uint8_t(a.type >> 8), uint8_t(a.type), 0, 1, 0, 0, 1, 0});
        std::vector<uint8_t> data;
        if (a.type == DNS_TYPE_A) {
            data = {uint8_t(a.address >> 24), uint8_t(a.address >> 16), uint8_t(a.address >> 8), uint8_t(a.address)};
        } else {
            // Every type but A is laid out as an MX record: preference 10, then the target. Equal
            // preferences leave the records without a ranking.
            data = {0, 10};
            dns_put_name(&data, a.target);
        }
        // The length stands before the data in the packet, which is why the data is gathered in
        // its own vector first.
        r.push_back(uint8_t(data.size() >> 8));
        r.push_back(uint8_t(data.size()));
        r.insert(r.end(), data.begin(), data.end());
    }
    // The block comes from malloc and passes to the caller, who has to free it.
    uint8_t* out = static_cast<uint8_t*>(malloc(r.size()));
    memcpy(out, r.data(), r.size());
    *length = r.size();
    *status = 0;
    return out;
}

// Names of a client's address, and the addresses of names, for the look-ups.
inline std::map<uint32_t, std::vector<std::string>>& fake_ptr() {
    static std::map<uint32_t, std::vector<std::string>> m;
    return m;
}
inline std::map<std::string, std::vector<uint32_t>>& fake_a() {
    static std::map<std::string, std::vector<uint32_t>> m;
    return m;
}
// An address not listed gives no names and returns 0; the look-up by index also adds an empty
// entry for it.
inline int fake_reverse(uint32_t address, std::vector<std::string>* names) {
    *names = fake_ptr()[address];
    return int(names->size());
}
// The name must match in case as well, unlike in fake_dns_query, which lowers it first.
inline int fake_forward(const char* name, std::vector<uint32_t>* addresses) {
    *addresses = fake_a()[name];
    return int(addresses->size());
}
inline const SmtpdLookups fake_lookups = {fake_reverse, fake_forward, fake_dns_query};

// ---- users and settings

inline MailUserText smtpd_test_user(const char* name, uint8_t type, const char* data1 = "") {
    MailUserText u;
    u.name = name;
    u.second = std::string("Full ") + name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = data1;
    // A list user starts with an empty member list, which the caller fills; for other types the
    // pointer is not set here.
    if (type == MAIL_USER_LIST) u.list = std::make_unique<MailingList>();
    return u;
}

// The session runs on its own thread while the test plays the client: start() connects and returns
// the greeting, say() and code() exchange one command for one reply, finish() hangs up and waits
// for the thread.
class SmtpdTest : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        // Static, because the clock source is handed over by pointer and has to outlive SetUp.
        static const ClockSource clock = {smtpd_test_wall, smtpd_test_monotonic};
        clock_set_source(&clock);
        config_set_home(dir.path.c_str());
        mkdir((dir.path + "/spool").c_str(), 0700);
        MailUserFile f;
        f.stamp = 1000;
        f.users.push_back(smtpd_test_user("postmaster", MAIL_USER_MAILBOX, "secret"));
        f.users.push_back(smtpd_test_user("alice", MAIL_USER_MAILBOX, "alicepw"));
        f.users.push_back(smtpd_test_user("off", MAIL_USER_MAILBOX, "offpw"));
        // back() is the user pushed just before, so each such line must stay directly behind its
        // push.
        f.users.back().head.set_login_off(1);
        f.users.push_back(smtpd_test_user("team", MAIL_USER_LIST));
        for (const char* m : {"a@x.test", "b@y.test"}) {
            MailingListMember member;
            member.text2 = m;
            f.users.back().list->members.push_back(member);
        }
        f.users.push_back(smtpd_test_user("fwd", MAIL_USER_FORWARD, "someone@else.test"));
        f.users.push_back(smtpd_test_user("*@relay.test", MAIL_USER_RELAY, "mx.relay.test"));
        f.users.push_back(smtpd_test_user("*@any.test", MAIL_USER_RELAY, "mx.any.test"));
        f.users.back().head.set_any_client(1);
        f.users.push_back(smtpd_test_user("*@spam.test", MAIL_USER_REFUSED));
        f.users.back().head.set_refuse_sender(1);
        f.users.push_back(smtpd_test_user("blocked@*", MAIL_USER_REFUSED));
        f.users.push_back(smtpd_test_user("pm", MAIL_USER_ALIAS, "postmaster"));
        ASSERT_EQ(save_mail_users_file(&f), 1);
        settings = std::make_shared<SmtpSnapshot>();
        smtp_settings_defaults(&settings->record, 1);
        settings->record.set_spool_dir(spool().c_str());
        settings->record.set_log_file(log_path().c_str());
        settings->record.set_log_mask(0xFFFF);
        settings->record.set_max_sessions(5);
        settings->record.set_relay_permission(RELAY_MATCHING);
        settings->relay_patterns = {"*.trusted.test", "10.1.*"};
        settings->local_domains = {"example.org", "other.example"};
        settings->dns_servers = {"ns1.test", "ns2.test"};
        put_settings();
        fake_dns().clear();
        fake_dns_asked().clear();
        fake_ptr().clear();
        fake_a().clear();
    }
    void TearDown() override {
        // Comes first: the session's thread uses the settings, the users and the clock until it is
        // joined.
        finish();
        free_mail_users();
        mail_settings_put_smtp(nullptr);
        config_set_home("");
        unsetenv("TZ");
        tzset();
        RunStateTest::TearDown();
    }
    void put_settings() {
        mail_settings_put_smtp(settings);
        // The users are dropped and read again from the saved file, so changes to a loaded record
        // do not last past this call.
        free_mail_users();
        load_mail_users(100);
    }
    std::string spool() const { return dir.path + "/spool/"; }
    std::string log_path() const { return dir.path + "/smtp.log"; }

    // Starts a session from the client address (host order) and reads its greeting.
    std::string start(uint32_t address = 0x0A010203, uint32_t running = 1) {
        put_settings();
        net_memory_pair(&client, &server_end, 1 << 20);
        net_line_reader_init(&reader, client);
        // Starts from a fresh copy, so nothing of an earlier session stays. The fields assigned
        // below override whatever options held; others, such as max_text, come from the test.
        session = options;
        session.conn = server_end;
        session.address = address;
        session.settings = settings.get();
        session.lookups = &fake_lookups;
        session.state_byte = &state_byte;
        session.running_sessions = running;
        // An earlier session must have been ended with finish(), as assigning to a thread that is
        // still joinable terminates the program.
        thread = std::thread([this] { smtpd_session_run(&session); });
        return reply();
    }
    // The reply's lines joined by "\n"; "" when the session closed.
    std::string reply() {
        std::string out;
        char line[4096];
        for (;;) {
            // The second is allowed for each line, not for the whole reply.
            long n = net_read_line(&reader, line, sizeof line, deadline_make(1000));
            if (n < 0) return out;
            if (!out.empty()) out += "\n";
            out += line;
            // A hyphen after the code means more lines follow: "250-SIZE" reads on, "250 OK" ends
            // the reply. The length test keeps a short line from being judged by a byte left over
            // from the line before.
            if (n < 4 || line[3] != '-') return out;
        }
    }
    void send(const std::string& bytes) { ASSERT_EQ(net_send_all(client, bytes.data(), bytes.size(), deadline_make(1000)), 0); }
    std::string say(const std::string& line) {
        send(line + "\r\n");
        return reply();
    }
    // The first three characters of the reply.
    std::string code(const std::string& line) { return say(line).substr(0, 3); }
    void finish() {
        // Closing the client's end lets a session waiting for a command see the end of the
        // connection; joining first would wait on it. The session closes its own end.
        if (client) net_close(&client);
        if (thread.joinable()) thread.join();
    }
    // The files of the spool directory, name to bytes.
    std::map<std::string, std::string> spool_files() {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(spool()))
            out[e.path().filename().string()] = read_text(e.path().string());
        return out;
    }

    std::shared_ptr<SmtpSnapshot> settings;
    std::atomic<uint8_t> state_byte{0};
    NetConnection* client = nullptr;
    NetConnection* server_end = nullptr;
    NetLineReader reader{};
    SmtpdSession options = quick(); // what a test sets before start
    // Written by the session's thread, so a test reads its fields after finish().
    SmtpdSession session;
    static SmtpdSession quick() {
        SmtpdSession s;
        // Shortens the pause after a failed AUTH from the default 1000 ms, which would slow the
        // tests.
        s.auth_failure_delay_ms = 10;
        return s;
    }
    std::thread thread;
};
