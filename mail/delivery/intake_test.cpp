// The intake threads on fixture spools: UUCP rmail jobs named in the UUCP package's ways, KA9Q pairs and
// parked pairs, each becoming a queued spool pair; and the sender qualification of bang paths.
#include "mail/delivery/delivery.h"

#include "core/config/config.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"
#include "run/runstate.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

TEST(SenderQualification, BangPathsAndPlainNames) {
    struct Case {
        const char* address;
        bool uucp;
        const char* want;
    } cases[] = {
        {.address = "gate!bob", .uucp = true, .want = "bob@gate.example.org"},
        {.address = "example!bob", .uucp = true, .want = "bob@example.org"},  // the first label of ours
        {.address = "EXAMPLE!bob", .uucp = true, .want = "bob@example.org"},
        {.address = "example.org!bob", .uucp = true, .want = "bob@example.org"},
        {.address = "exam!bob", .uucp = true, .want = "bob@exam.example.org"}, // a prefix, not a label
        {.address = "bob", .uucp = true, .want = "bob@example.org"},
        {.address = "bob@far.test", .uucp = true, .want = "bob@far.test"},
        {.address = "a!b@far.test", .uucp = false, .want = "a!b@far.test"},   // KA9Q: "@" wins
        {.address = "gate!bob", .uucp = false, .want = "bob@gate.example.org"},
        {.address = "bob", .uucp = false, .want = "bob"},
    };
    // The address is printed on failure because the rows share one EXPECT line.
    for (const Case& c : cases)
        EXPECT_EQ(qualify_sender(c.address, c.uucp, "example.org"), c.want) << c.address;
}

// Spool text is stored ready for SMTP: CR LF line ends and one extra dot before a line that starts
// with a dot, so "..x" becomes "...x". A CR already there is not doubled, and a last line without
// an end gains one.
TEST(SpoolText, LinesBecomeCrLfWithDotsDoubled) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {".\n..x\n", "..\r\n...x\r\n"},
        {"no end", "no end\r\n"},
        {"cr lf\r\n", "cr lf\r\n"},
        {std::string(600, 'y') + "\n", std::string(600, 'y') + "\r\n"}, // long lines stay whole
    };
    for (const Case& c : cases)
        EXPECT_EQ(spool_text_from_lines(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
}

// Holds three separate directories for the spool, the UUCP jobs and the KA9Q jobs, and publishes
// settings that point at them. The queue, the settings and delivery_state are shared by the whole
// process, so TearDown has to put each of them back.
class Intake : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        config_set_home(dir.path.c_str());
        spool = dir / "spool";
        uucp = dir / "uucp";
        ka9q = dir / "ka9q";
        // The directories must exist before a test writes its first job file into them.
        for (const std::string& d : {spool, uucp, ka9q})
            std::filesystem::create_directory(d);
        auto smtp = std::make_shared<SmtpSnapshot>();
        smtp->record.set_spool_dir(spool.c_str());
        smtp->local_domains = {"example.org"};
        mail_settings_put_smtp(smtp);
        auto store = std::make_shared<MailStoreSettings>();
        store->set_uucp_spool(uucp.c_str());
        store->set_uucp_scheme(1);
        store->set_ka9q_outgoing(ka9q.c_str());
        mail_settings_put_store(store);
        // The server state is set last, once the settings are in place. Delivery treats any other
        // state as an order to stop.
        delivery_state = SERVER_RUNNING;
    }
    void TearDown() override {
        // Entries left here would turn up in pairs() of the next test, whose spool directory is
        // another one.
        delivery_queue_clear();
        delivery_state = SERVER_STOPPED;
        mail_settings_put_smtp(nullptr);
        mail_settings_put_store(nullptr);
        config_set_home("");
        RunStateTest::TearDown();
    }
    // The queued pairs: envelope and text by id, in the order of the queue (oldest first).
    std::vector<std::pair<std::string, std::string>> pairs() {
        std::vector<std::pair<std::string, std::string>> out;
        std::vector<SpoolRetryEntry> q = delivery_queue_snapshot();
        // The snapshot comes newest first; reversed, p[0] is the job that was taken in first.
        std::reverse(q.begin(), q.end());
        for (const SpoolRetryEntry& e : q)
            out.push_back({read_text(spool_pair_path(spool.c_str(), e.id, "dlv")),
                           read_text(spool_pair_path(spool.c_str(), e.id, "msg"))});
        return out;
    }
    std::string spool, uucp, ka9q;
};

// Four jobs lie in the spool during one pass: two must be queued and two must stay. This also
// shows that a refused job does not stop the pass for the others.
TEST_F(Intake, UucpJobsBecomePairs) {
    // Job 1: two recipients on the rmail line (the first one counts), a dot line and a long line.
    write_text(uucp + "/C.gatewaM0001", "S D.gatewaB0001 D.gatewaB0001 uucp - D.gatewaB0001 0666\n"
                                        "S X.gatewaX0001 X.gatewaX0001 uucp - X.gatewaX0001 0666\n");
    write_text(uucp + "/D.gatewaB0001", "From gate!alice Sat Dec 19 10:00:00 2026 remote from gate\n"
                                        "Subject: one\n\n.\n" + std::string(600, 'z') + "\n");
    // The command names bob and carol, but the envelope expected below holds only bob.
    write_text(uucp + "/X.gatewaX0001", "U uucp gate\nF D.gatewaB0001\nI D.gatewaB0001\nC rmail bob@example.org carol@example.org\n");
    // Job 2: an execute file with another command beside rmail keeps a copy with that command.
    write_text(uucp + "/C.gatewaM0002", "S D.gatewaB0002 D.gatewaB0002 uucp - D.gatewaB0002 0666\n"
                                        "S X.gatewaX0002 X.gatewaX0002 uucp - X.gatewaX0002 0666\n");
    write_text(uucp + "/D.gatewaB0002", "From dave Sat Dec 19 10:00:00 2026\nSubject: two\n\nhi\n");
    // The rmail command is followed by one the intake does not carry out, so this file cannot
    // simply be deleted after the mail is queued.
    write_text(uucp + "/X.gatewaX0002", "U uucp gate\nI D.gatewaB0002\nC rmail eve@far.test\nC uptime\n");
    // Job 3: a source outside the spool is refused and nothing is read or deleted through it.
    write_text(dir / "x", "From evil x\n\nstolen\n");
    // The job directory is dir/uucp, so "../x" leads to the file x written above.
    write_text(uucp + "/C.gatewaM0003", "S ../x D.gatewaB0003 uucp - ../x 0666\n"
                                        "S X.gatewaX0003 X.gatewaX0003 uucp - X.gatewaX0003 0666\n");
    write_text(uucp + "/X.gatewaX0003", "U uucp gate\nI D.gatewaB0003\nC rmail bob@example.org\n");
    // Job 4: no "From " line: the job stays as it is.
    write_text(uucp + "/C.gatewaM0004", "S D.gatewaB0004 D.gatewaB0004 uucp - D.gatewaB0004 0666\n"
                                        "S X.gatewaX0004 X.gatewaX0004 uucp - X.gatewaX0004 0666\n");
    write_text(uucp + "/D.gatewaB0004", "Subject: four\n\nno from line\n");
    write_text(uucp + "/X.gatewaX0004", "U uucp gate\nI D.gatewaB0004\nC rmail bob@example.org\n");

    // The result counts the jobs queued, here jobs 1 and 2, not the jobs seen.
    EXPECT_EQ(uucp_intake_pass(), 2);
    auto p = pairs();
    // ASSERT ends the test here on a wrong count, since the lines below index p[0] and p[1].
    ASSERT_EQ(p.size(), 2u);
    // An envelope is the sender on the first line and then one recipient on each line, the form
    // deliver_spool_message reads.
    EXPECT_EQ(p[0].first, "alice@gate.example.org\nbob@example.org\n");
    // The "From " line has gone into the envelope and is no longer part of the text.
    EXPECT_EQ(p[0].second, "Subject: one\r\n\r\n..\r\n" + std::string(600, 'z') + "\r\n");
    EXPECT_EQ(p[1].first, "dave@example.org\neve@far.test\n");
    // The execute file of job 2 is not in this list, because it survives with its rmail line taken
    // out.
    for (const char* gone : {"C.gatewaM0001", "D.gatewaB0001", "X.gatewaX0001", "C.gatewaM0002", "D.gatewaB0002"})
        EXPECT_FALSE(exists(uucp + "/" + gone)) << gone;
    EXPECT_EQ(read_text(uucp + "/X.gatewaX0002"), "U uucp gate\nI D.gatewaB0002\nC uptime\n");
    // Both the content and the existence of the outside file are checked, as a job's source is
    // normally deleted once it is queued.
    EXPECT_EQ(read_text(dir / "x"), "From evil x\n\nstolen\n");
    for (const char* kept : {"C.gatewaM0003", "X.gatewaX0003", "C.gatewaM0004", "D.gatewaB0004", "X.gatewaX0004"})
        EXPECT_TRUE(exists(uucp + "/" + kept)) << kept;
    // No work file is left in the spool directory.
    for (const auto& e : std::filesystem::directory_iterator(spool))
        EXPECT_EQ(e.path().extension() == ".tvt", false) << e.path();
}

TEST_F(Intake, KaJobsAndParkedPairs) {
    // The work file holds the host, the sender and then the recipients, one to a line. The text
    // lies beside it under the same number.
    write_text(ka9q + "/12.wrk", "host\ngate!alice\nbob@example.org\ncarol@far.test\n");
    write_text(ka9q + "/12.txt", "Subject: k\n\n.hidden\n");
    write_text(ka9q + "/13.wrk", "host\nalice\nbob@example.org\n"); // no text yet: waits
    // Job 13 is left out of the count and its work file stays, so a later pass can take it when
    // its text arrives.
    EXPECT_EQ(wrk_intake_pass(), 1);
    EXPECT_FALSE(exists(ka9q + "/12.wrk"));
    EXPECT_FALSE(exists(ka9q + "/12.txt"));
    EXPECT_TRUE(exists(ka9q + "/13.wrk"));
    auto p = pairs();
    ASSERT_EQ(p.size(), 1u);
    // Both recipients of the job share one queued pair; it is not split by recipient.
    EXPECT_EQ(p[0].first, "alice@gate.example.org\nbob@example.org\ncarol@far.test\n");
    EXPECT_EQ(p[0].second, "Subject: k\r\n\r\n..hidden\r\n");

    // The queue is emptied so that the count after redelivery_pass covers the parked pairs alone.
    delivery_queue_clear();
    write_text(spool + "/r1a.dlv", "a@b.test\nbob@example.org\n");
    // A parked text already has CR LF line ends and must come out unchanged, with no second CR
    // added.
    write_text(spool + "/r1a.msg", "Subject: parked\r\n\r\nx\r\n");
    write_text(spool + "/r2b.dlv", "a@b.test\nbob@example.org\n"); // its text is missing
    EXPECT_EQ(redelivery_pass(), 1);
    EXPECT_FALSE(exists(spool + "/r1a.dlv"));
    EXPECT_FALSE(exists(spool + "/r1a.msg"));
    EXPECT_TRUE(exists(spool + "/r2b.dlv"));
    p = pairs();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].first, "a@b.test\nbob@example.org\n");
    EXPECT_EQ(p[0].second, "Subject: parked\r\n\r\nx\r\n");
}

// Covers what rmail_to_queue takes as a sender line: two blanks before the name are accepted, but
// a missing name, a control byte in the name or a line without "From " gives -1.
TEST_F(Intake, RmailSenders) {
    struct Case {
        const char* first_line;
        int result;
    } cases[] = {
        {.first_line = "From alice Sat Dec 19", .result = 0},
        {.first_line = "From  alice", .result = 0},
        {.first_line = "Subject: no from line", .result = -1},
        {.first_line = "From ", .result = -1},
        {.first_line = "From a\x01z Sat", .result = -1},
    };
    const char* to[] = {"bob@example.org"};
    for (const Case& c : cases) {
        // The same file is written anew for each row, so no row depends on what the call before
        // did with it.
        write_text(dir / "data", std::string(c.first_line) + "\nSubject: s\n\nbody\n");
        EXPECT_EQ(rmail_to_queue((dir / "data").c_str(), to, 1), c.result) << c.first_line;
    }
}

} // namespace
