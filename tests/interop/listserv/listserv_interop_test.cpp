// Every kind of spool pair the list server writes, read back by Python's email package; and a posting
// with lines of dots sent as the delivery service sends a spool text (as it stands, then ".") through
// the SMTP client into postfix's smtp-sink, arriving whole.
#include "mail/listserv/listserv_internal.h"
#include "mail/listserv/listserv_test_util.h"

#include "core/net/socket.h"
#include "mail/smtp/smtp.h"
#include "tests/interop/peer_util.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Fixture for both tests. The base SetUp runs first, then the callback given to set_up() adjusts
// two lists in the configuration: entry 1 takes postings and administrator commands and has one
// plain and one digest member, entry 2 has a moderator. The tests rely on these settings: the
// command mail below, for example, must carry the same administrator name and password as extra[0]
// and extra[1].
struct ListInterop : ListFixture {
    void SetUp() override {
        ListFixture::SetUp();
        set_up([&](GatewayConfig& g) {
            MailingList& l = *g.entries[1]->list;
            l.set_list_options(LIST_ACCEPTS_POSTINGS | LIST_NEW_MAY_POST | LIST_NEW_RECEIVE | LIST_SET_REPLY_TO);
            l.set_list_options2(LIST2_OPEN_SUBSCRIPTION | LIST2_POSTER_BY_ENVELOPE | LIST2_ADMIN_COMMANDS);
            l.set_has_extra(1);
            l.extra[0] = "admin@lists.test";
            l.extra[1] = "pw";
            l.lines[LIST_TEXT_OWNER] = "owner@lists.test";
            l.set_reconfirm_days(10);
            l.set_digest_schedule(0x7F);
            l.members = {member("ann@a.test", MEMBER_MAY_POST | MEMBER_RECEIVES, 1),
                         member("dig@d.test", MEMBER_RECEIVES | MEMBER_DIGEST, 1)};
            // The flags go in as one whole value, so the two set by member() are named again
            // beside the 3 placed at MEMBER_REQUESTS_SHIFT. With a last confirmation of 1 and a
            // re-confirmation setting of 10, this member is long overdue at the time handed to the
            // daily run.
            l.members[1].set_member_flags(uint8_t(MEMBER_RECEIVES | MEMBER_DIGEST | (3 << MEMBER_REQUESTS_SHIFT)));
            l.members[1].set_last_confirmed(1);
            g.entries[2]->list->lines[LIST_TEXT_MODERATOR] = "mod@lists.test";
            g.entries[2]->list->set_list_options(LIST_ACCEPTS_POSTINGS | LIST_NON_MEMBERS_POST);
        });
    }
    // Each line tries a different dot case: a lone dot, two dots, and a dot at index 511 of a
    // 600-character line. A sender that handled the text in pieces of 511 bytes would find that
    // last dot at the start of a piece and must not take it for the start of a line.
    std::string long_body() {
        std::string long_line(600, 'x');
        long_line[511] = '.';
        return ".\n..\n" + long_line + "\nend\n";
    }
};

TEST_F(ListInterop, EverySpoolPairParsesWithoutDefects) {
    REQUIRE_AVAILABLE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    std::vector<uint32_t> all;
    // Moves the queued ids into all. The queue is emptied each time, so an id is not counted again
    // by the next call.
    auto take = [&] {
        for (uint32_t id : collected().queued)
            all.push_back(id);
        collected().queued.clear();
    };
    // Reply with the request of a subscription; reply, welcome and owner notice of an addition.
    for (const std::string& r : {std::string("Subject: subscribe news\n\n"),
                                 std::string("From: admin@lists.test\n\npassword pw\nadd p@p.test to news\nusers news\n")})
        for (const SpoolPair& p : request(r[0] == 'S' ? "new@n.test" : "admin@lists.test", r))
            all.push_back(p.id);
    // A posting, a rejection, a moderator's copy, a digest; a re-confirmation request and a notice.
    post("ann@a.test", "From: ann@a.test\nSubject: dots\nDate: Sat, 19 Dec 2026 10:00:00 +0000\n\n" + long_body());
    post("eve@e.test", "From: eve@e.test\nSubject: hi\n\nbody\n");
    take();
    {
        // This posting goes straight to the distribution function because it is meant for entry 2,
        // the list with the moderator. Its whole body is a single dot, and the opened file stays
        // ours to close.
        std::string path = home / "p.txt";
        write_text(path, "From: ann@a.test\nSubject: s\n\n.\n");
        BufferedFile* f = file_open(path.c_str(), "rb");
        listserv_distribute_post("ann@a.test", cfg.entries[2]->list.get(), f, spool.c_str(), "lists.test",
                                 test_next_id, test_queue, nullptr, 0);
        file_close(f);
    }
    take();
    EXPECT_EQ(listserv_send_digest(news(), spool.c_str(), "lists.test", test_next_id, test_queue), 0);
    take();
    // A fixed time in place of the clock makes the outcome the same on every run.
    listserv_daily_members(news(), spool.c_str(), "listserv", "lists.test", test_next_id, test_queue,
                           time_t(1797600000));
    take();
    // A lower bound on the pairs gathered: without it, a step that queued nothing would go
    // unnoticed, since the script checks just the paths it is given.
    ASSERT_GE(all.size(), 11u);
    std::string args;
    for (uint32_t id : all)
        args += " " + spool_text_path(spool.c_str(), id, "msg");
    std::string out = home / "check.out";
    // Both conditions are needed: exit status 0 shows that the script ran to its end, and the
    // exact output shows that it had nothing to report.
    ASSERT_EQ(std::system(("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/interop/listserv/check_pairs.py" + args +
                           " > " + out)
                              .c_str()),
              0);
    EXPECT_EQ(read_text(out), "ok\n");
}

TEST_F(ListInterop, PostingThroughSmtpSinkArrivesWhole) {
    REQUIRE_PEER("smtp-sink");
    std::string dumps = home / "dumps";
    // The umask can take bits away from mkdir's mode, so chmod sets them again. When the test runs
    // as root the sink works as nobody, which must be able to write here and to pass through the
    // home directory above.
    mkdir(dumps.c_str(), 0777);
    chmod(dumps.c_str(), 0777);
    chmod(home.path.c_str(), 0755);
    int port = peer_free_port();
    std::vector<std::string> args = {"smtp-sink"};
    // smtp-sink insists on a user to switch to when it is started as root.
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), {"-d", dumps + "/mail.", "127.0.0.1:" + std::to_string(port), "5"});
    Peer sink(args);
    ASSERT_TRUE(peer_wait_listening(port, 5000));

    std::string body = long_body();
    ASSERT_EQ(post("ann@a.test", "From: ann@a.test\nSubject: dots\n\n" + body), 0);
    std::vector<SpoolPair> ps = pairs();
    ASSERT_EQ(ps.size(), 1u);
    // Skipped when the state is already 1, so networking is not started a second time in the same
    // process.
    if (net_state() != 1) net_start(5, 5, 0, nullptr);
    SmtpClientSession session;
    session.options.greeting_seconds = 5;
    session.options.command_seconds = 5;
    session.options.end_seconds = 5;
    std::string host = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(smtpc_open(&session, host.c_str(), "lists.test", "", ""), SMTPC_OK);
    ASSERT_EQ(smtpc_envelope(&session, ps[0].sender.c_str(), "", ps[0].recipients[0].c_str(), nullptr), SMTPC_OK);
    // As the delivery service sends a spool text: unchanged, then ".".
    ASSERT_EQ(smtpc_send_text(&session, ps[0].text.data(), ps[0].text.size()), 0);
    EXPECT_EQ(smtpc_end_data(&session), SMTPC_OK);
    smtpc_quit(&session);

    std::string path;
    // The dump may appear a little after the client has quit. 200 rounds of 25 ms allow about 5
    // seconds, and the loop ends as soon as a file is there.
    for (int i = 0; i < 200 && path.empty(); i++) {
        for (const auto& e : fs::directory_iterator(dumps))
            path = e.path().string();
        if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The sink is stopped before its dump is read, so the file no longer changes.
    sink.stop();
    std::string dump = read_text(path);
    // smtp-sink writes the text with LF line ends and the doubled dots undone, then an empty line.
    size_t at = dump.find("\nFrom: ann@a.test\n");
    // The leading line feed ties the match to the start of a line, past whatever the sink wrote
    // ahead of the message; at + 1 then drops it. The first empty line after that ends the header,
    // and the body begins two characters further on.
    ASSERT_NE(at, std::string::npos) << dump;
    std::string plain = dump.substr(at + 1);
    plain = plain.substr(plain.find("\n\n") + 2);
    ASSERT_GE(plain.size(), body.size());
    // Beyond the body's own length nothing but line feeds may follow. Once that holds, the tail is
    // cut off so that the rest can be compared byte for byte.
    EXPECT_EQ(plain.find_first_not_of('\n', body.size()), std::string::npos);
    plain.resize(body.size());
    EXPECT_EQ(plain, body);
}

} // namespace
