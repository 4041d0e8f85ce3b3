// The files-by-e-mail task over a throwaway queue home: the files of an e-mail node's entries go as
// mails into a KA9Q-style directory (each mail a numbered ".txt", its envelope a ".wrk") or through a
// scripted SMTP server on the in-memory pair.
#include "mail/sender/sender.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/console/console.h"
#include "core/console/progress.h"
#include "core/console/widgets.h"
#include "mail/smtp/account_fields.h"
#include "mail/smtp/smtp_test_util.h"
#include "mail/transport/delivery.h"
#include "mail/transport/mailfile.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace {

std::vector<std::string> files_in(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(e.path().string());
    }
    // KA9Q numbers: shorter names first, then in order
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

int mail_count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

struct MailSend : QueueHome {
    std::string sink;
    NodeRecord* node = nullptr;
    FtnAddress address{0, 2, 5020, 3, 0};
    void* kept = nullptr;

    void SetUp() override {
        QueueHome::SetUp();
        sink = home + "/sink/";
        std::filesystem::create_directories(sink);
        g_config.set_send_history_file((home + "/send.his").c_str());
        g_config.accounts.assign(1, MailAccount{});
        MailAccount& a = g_config.accounts[0];
        a.set_transport_type(4);
        a.set_from_user("tav");
        a.set_domain("example.org");
        mail_account_transport(&a).set_mailbox_dir(sink.c_str());
        node = &g_nodes.nodes[2];
        node->send.bytes.assign(NodeMailSettings::size, 0);
        NodeMailSettings m = settings();
        m.set_address("files@remote.example");
        m.set_subject_tag("TAG");
        m.set_account_mask(1);
        m.set_encoding(1); // UU
        node->set_send_mark(1);
    }
    void TearDown() override {
        smtpc_task_cleanup(kept);
        kept = nullptr;
        mailfile_set_seams(nullptr);
        g_config.accounts.clear();
        QueueHome::TearDown();
    }
    NodeMailSettings settings() { return *node->send.mail_send(); }

    QueueEntry* queue(const std::string& name, const std::string& data, uint32_t flags = QC_ADDRESS) {
        std::string p = home + "/files/" + name;
        std::filesystem::create_directories(home + "/files");
        write_bytes(p, std::vector<uint8_t>(data.begin(), data.end()));
        return queue_files(&address, p.c_str(), nullptr, flags);
    }
    std::vector<std::string> mails() {
        std::vector<std::string> m;
        for (const std::string& p : files_in(sink, ".txt"))
            m.push_back(text_of(p));
        return m;
    }
    bool temporaries_left() {
        return !files_in(temp_dir, ".tvt").empty() || !files_in(work_dir, ".tvt").empty();
    }
};

std::string uu_line(const std::string& bytes) {
    std::string out(1, char(32 + bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0) << 8 |
                     uint32_t(i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0);
        for (int k = 3; k >= 0; k--) {
            uint32_t d = v >> (6 * k) & 63;
            out += d ? char(32 + d) : '`';
        }
    }
    return out;
}

// The Part's edge cases of one task, each against the directory sink.
TEST_F(MailSend, EdgeCasesOfOneTask) {
    struct Case {
        const char* name;
        uint32_t mask;
        uint32_t limit;
        size_t size;      // of the one file (UU: 45 bytes a line, three trailer lines)
        size_t mails;     // expected
        bool history;     // a history record written
    } cases[] = {
        {.name = "empty account mask", .mask = 0, .limit = 0, .size = 90, .mails = 0, .history = false},
        {.name = "text fits the part limit exactly", .mask = 1, .limit = 5, .size = 90, .mails = 1, .history = true},
        {.name = "one line over the limit", .mask = 1, .limit = 4, .size = 90, .mails = 2, .history = true},
        {.name = "no part limit", .mask = 1, .limit = 0, .size = 9181, .mails = 1, .history = true},
        {.name = "empty file", .mask = 1, .limit = 0, .size = 0, .mails = 1, .history = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sink);
        std::filesystem::create_directories(sink);
        std::filesystem::remove(home + "/send.his");
        settings().set_account_mask(c.mask);
        settings().set_part_limit(c.limit);
        std::string data;
        for (size_t i = 0; i < c.size; i++)
            data += char('A' + i % 26);
        QueueEntry* e = queue("report.zip", data);
        ASSERT_NE(e, nullptr);
        mailfile_send_entries(e, nullptr, 0, &kept);
        std::vector<std::string> got = mails();
        EXPECT_EQ(got.size(), c.mails);
        EXPECT_EQ(std::filesystem::exists(home + "/send.his"), c.history);
        EXPECT_FALSE(temporaries_left());
        if (c.mails == 1) {
            const std::string& mail = got[0];
            EXPECT_NE(mail.find("\nbegin 644 report.zip\n"), std::string::npos) << mail;
            if (c.size >= 45) {
                EXPECT_NE(mail.find("\n" + uu_line(data.substr(0, 45)) + "\n"), std::string::npos);
            }
            EXPECT_NE(mail.find("`\nend\n"), std::string::npos);
        }
        if (c.mails == 2) {
            EXPECT_NE(got[0].find("total=2"), std::string::npos) << got[0];
            EXPECT_NE(got[1].find("number=2; total=2"), std::string::npos) << got[1];
        }
        // Not sent: the entry keeps its file for a later run.
        EXPECT_EQ((e->flags & QE_DONE) != 0, c.mails > 0);
        queue_flush();
        queue_merge_table_free();
    }
}

// Header and text lines longer than any piece the copy reads go as one line each.
TEST_F(MailSend, LongLinesArriveUnbroken) {
    std::string cc(300 - 4, 'c');
    cc.replace(cc.size() - 12, 12, "@cc.example"); // a 300-character "CC: " line
    cc = cc.substr(0, 296);
    std::string long_header = "X-Long: " + std::string(992, 'h');
    std::string dotted = std::string(199, 'b') + ".after the cut";
    std::string complete = "From: a@b.example\nTo: files@remote.example\n" + long_header +
                           "\nSubject: whole\n\n" + dotted + "\n.starts with a dot\n";
    QueueEntry* e = queue("notice.txt", complete, QC_ADDRESS | QC_PASSED | QC_PLAIN);
    ASSERT_NE(e, nullptr);
    queue_add_text_record(e, cc.c_str());
    mailfile_send_entries(e, nullptr, 0, &kept);
    std::vector<std::string> got = mails();
    ASSERT_EQ(got.size(), 1u);
    // A complete mail goes as it stands: no header of ours, every line whole.
    EXPECT_EQ(got[0], complete);
    std::vector<std::string> envelopes = files_in(sink, ".wrk");
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_NE(text_of(envelopes[0]).find("\n" + cc + "\n"), std::string::npos);

    // An encoded file's CC line of 300 characters.
    queue_flush();
    queue_merge_table_free();
    std::filesystem::remove_all(sink);
    std::filesystem::create_directories(sink);
    e = queue("data.bin", "payload");
    ASSERT_NE(e, nullptr);
    queue_add_text_record(e, cc.c_str());
    mailfile_send_entries(e, nullptr, 0, &kept);
    got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\nCC: " + cc + "\n"), std::string::npos) << got[0];
}

// Two files, the first to be joined with the next: one mail under the second file's header, holding
// both texts.
TEST_F(MailSend, JoinedFilesGoAsOneMail) {
    QueueEntry* e = queue("first.bin", std::string(45, 'x'), QC_ADDRESS | QC_JOIN);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(queue("second.bin", std::string(45, 'y')), e);
    mailfile_send_entries(e, nullptr, 0, &kept);
    std::vector<std::string> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("begin 644 second.bin"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("first.bin"), std::string::npos);
    EXPECT_NE(got[0].find("\n" + uu_line(std::string(45, 'x')) + "\n"), std::string::npos);
    EXPECT_NE(got[0].find("\n" + uu_line(std::string(45, 'y')) + "\n"), std::string::npos);
    EXPECT_FALSE(temporaries_left());
}

// A file joined with the next goes in that file's mail and counts only when the server takes it:
// until then (a kill) and after a refusal or a cut both files stay queued with their after-send
// actions undone; the next send takes both in one mail.
TEST_F(MailSend, JoinedFileCountsOnlyWithTheMailThatCarriesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> script; // after EHLO, MAIL, RCPT and DATA
        bool taken;
    } cases[] = {
        {.name = "the mail is taken", .script = {"250 taken\r\n", "250 ok\r\n", "221 bye\r\n"}, .taken = true},
        {.name = "the mail is refused at its end", .script = {"554 no\r\n", "250 ok\r\n", "221 bye\r\n"}, .taken = false},
        {.name = "the connection is cut inside the text", .script = {"CLOSE"}, .taken = false},
    };
    MailAccount& a = g_config.accounts[0];
    static const MailFileTaskSeams seam = {smtp_stub_connect, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sink);
        std::filesystem::create_directories(sink);
        a.set_transport_type(0);
        mail_account_transport(&a).set_smtp_hosts("smtp.test");
        mailfile_set_seams(&seam);
        std::string first = home + "/files/first.bin", second = home + "/files/second.bin";
        std::string marker = home + "/files/first.done"; // deleted by the first file's after-send action
        QueueEntry* e = queue("first.bin", std::string(300, 'x'), QC_ADDRESS | QC_JOIN | QC_DELETE);
        ASSERT_NE(e, nullptr);
        write_bytes(marker, {'1'});
        queue_add_action_record(e, QACTION_DELETE, marker.c_str());
        ASSERT_EQ(queue("second.bin", std::string(300, 'y'), QC_ADDRESS | QC_DELETE), e);
        NetConnection* client = nullptr;
        NetConnection* server = nullptr;
        net_memory_pair(&client, &server);
        smtp_stub_ends = {client};
        smtp_stub_connects = 0;
        SmtpStub stub;
        std::vector<std::string> script = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                           "354 go\r\n"};
        script.insert(script.end(), c.script.begin(), c.script.end());
        // Whole at the server, not yet taken: what a kill now leaves behind.
        bool queued_at_text_end = false;
        stub.at_text_end = [&] {
            queued_at_text_end = std::filesystem::exists(first) && std::filesystem::exists(second) &&
                                 std::filesystem::exists(marker);
        };
        stub.start(server, script);
        bool cut = c.script.size() == 1;
        // The cut connection's end closes as soon as its script ends.
        std::thread closer([&] {
            if (cut) stub.join();
        });
        mailfile_send_entries(e, nullptr, 0, &kept);
        smtpc_task_cleanup(kept);
        kept = nullptr;
        closer.join();
        stub.join();
        EXPECT_EQ(mail_count(stub.received, "DATA\r\n"), 1);
        if (!cut) {
            EXPECT_NE(stub.received.find("begin 644 second.bin"), std::string::npos);
            EXPECT_TRUE(queued_at_text_end);
        }
        EXPECT_EQ((e->flags & QE_DONE) != 0, c.taken);
        for (const std::string& p : {first, second, marker})
            EXPECT_EQ(std::filesystem::exists(p), !c.taken) << p;
        EXPECT_FALSE(temporaries_left());
        if (!c.taken) {
            // The next send takes both, in one mail, and only then their actions run.
            mailfile_set_seams(nullptr);
            a.set_transport_type(4);
            mail_account_transport(&a).set_mailbox_dir(sink.c_str());
            mailfile_send_entries(e, nullptr, 0, &kept);
            std::vector<std::string> got = mails();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got[0].find("\n" + uu_line(std::string(45, 'x')) + "\n"), std::string::npos);
            EXPECT_NE(got[0].find("\n" + uu_line(std::string(45, 'y')) + "\n"), std::string::npos);
            EXPECT_NE(e->flags & QE_DONE, 0);
            for (const std::string& p : {first, second, marker})
                EXPECT_FALSE(std::filesystem::exists(p)) << p;
        }
        queue_flush();
        queue_merge_table_free();
    }
}

// A join asked for by an entry's last file has no mail to go in: the file stays queued.
TEST_F(MailSend, JoinWithNothingAfterItStaysQueued) {
    QueueEntry* e = queue("alone.bin", std::string(45, 'x'), QC_ADDRESS | QC_JOIN | QC_DELETE);
    ASSERT_NE(e, nullptr);
    mailfile_send_entries(e, nullptr, 0, &kept);
    EXPECT_TRUE(mails().empty());
    EXPECT_EQ(e->flags & QE_DONE, 0);
    EXPECT_TRUE(std::filesystem::exists(home + "/files/alone.bin"));
    EXPECT_FALSE(temporaries_left());
    queue_flush();
}

// Packed for the gateway: a packet that cannot be attached takes its mails with it; the files stay
// queued and no packet is left behind to leave later.
TEST_F(MailSend, FailedPacketAttachLeavesTheFilesQueued) {
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(3);
    MailAccountTransport t = mail_account_transport(&a);
    t.set_directory(sink.c_str());
    FtnAddress gateway{0, 2, 5020, 2, 0};
    address_store(t.gateway_address(), &gateway);
    QueueEntry* e = queue("packed.bin", "payload"); // no outbound is configured: nothing can be attached
    ASSERT_NE(e, nullptr);
    mailfile_send_entries(e, nullptr, 0, &kept);
    EXPECT_EQ(e->flags & QE_DONE, 0);
    EXPECT_TRUE(std::filesystem::is_empty(sink));
    EXPECT_TRUE(std::filesystem::exists(home + "/files/packed.bin"));
    EXPECT_FALSE(temporaries_left());
    queue_flush();
}

// The temporary text holds the file's data: no one else may open it, not even while it is written.
TEST_F(MailSend, TemporaryTextIsPrivate) {
    MailFileSender s;
    QueueEntry* e = queue("secret.bin", "secret");
    ASSERT_NE(e, nullptr);
    s.entry = e;
    QueueRecord file;
    file.header.set_type_length(QREC_SENT_FILE, SentFileBody::FIXED + 2);
    file.body.assign(SentFileBody::FIXED + 2, 0);
    file.set_u32(SentFileBody::size_at, 6);
    queue_record_parse(&file);
    for (uint32_t size : {6u, 2000000u}) {
        file.set_u32(SentFileBody::size_at, size);
        ASSERT_EQ(mailfile_prepare(nullptr, &file, &s), 0);
        struct stat st;
        ASSERT_EQ(stat(s.text_name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << size;
        EXPECT_EQ(s.text_name.rfind(size > 1000000 ? work_dir : temp_dir, 0), 0u) << s.text_name;
        mailfile_close_part(1, &file, &s);
        EXPECT_FALSE(temporaries_left());
    }
    queue_flush();
}

// The kept session: the files of an entry over one connection; a mail given up inside its text
// closes the session (the server drops the part it has), and the next file goes over a new one.
TEST_F(MailSend, SmtpSessionKeptAndClosedAfterAFailureInsideTheText) {
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    mail_account_transport(&a).set_smtp_hosts("smtp.test");
    static const MailFileTaskSeams seam = {smtp_stub_connect, nullptr};
    mailfile_set_seams(&seam);
    NetConnection* client1 = nullptr;
    NetConnection* server1 = nullptr;
    NetConnection* client2 = nullptr;
    NetConnection* server2 = nullptr;
    net_memory_pair(&client1, &server1);
    net_memory_pair(&client2, &server2);
    smtp_stub_ends = {client1, client2};
    smtp_stub_connects = 0;
    SmtpStub first, second;
    // The first file is cut off inside its text; the second and third go over the second connection.
    first.start(server1, {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "CLOSE"});
    second.start(server2, {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                           "250 taken\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 taken\r\n",
                           "250 ok\r\n", "221 bye\r\n"});
    QueueEntry* e = queue("one.bin", std::string(200000, '1'));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(queue("two.bin", std::string(100, '2')), e);
    ASSERT_EQ(queue("three.bin", std::string(100, '3')), e);
    // The first server's end is closed as soon as its script ends.
    std::thread closer([&] { first.join(); });
    mailfile_send_entries(e, nullptr, 0, &kept);
    closer.join();
    ASSERT_NE(kept, nullptr) << "the session stays in the kind slot";
    smtpc_task_cleanup(kept);
    kept = nullptr;
    second.join();
    EXPECT_EQ(smtp_stub_connects, 2);
    EXPECT_EQ(mail_count(second.received, "DATA\r\n"), 2);
    EXPECT_NE(second.received.find("begin 644 two.bin"), std::string::npos);
    EXPECT_NE(second.received.find("begin 644 three.bin"), std::string::npos);
    // one.bin was not taken: the entry keeps it.
    EXPECT_EQ(e->flags & QE_DONE, 0);
    EXPECT_FALSE(temporaries_left());
    queue_flush();
}

// A complete mail (the gateway's) that the server refuses, whatever the step, is not counted: the
// entry keeps it for a later run.
TEST_F(MailSend, RefusedCompleteMailStaysQueued) {
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    mail_account_transport(&a).set_smtp_hosts("smtp.test");
    static const MailFileTaskSeams seam = {smtp_stub_connect, nullptr};
    mailfile_set_seams(&seam);
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        bool data; // the text went
    } cases[] = {
        {.name = "the recipient refused",
         .replies = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "550 no\r\n", "250 ok\r\n", "221 bye\r\n"},
         .data = false},
        {.name = "the text refused",
         .replies = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 no\r\n",
                     "250 ok\r\n", "221 bye\r\n"},
         .data = true},
        {.name = "no greeting", .replies = {"554 go away\r\n", "221 bye\r\n"}, .data = false},
    };
    const std::string complete = "From: a@b.example\nTo: files@remote.example\nSubject: gated\n\n.dot\ntext\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetConnection* client = nullptr;
        NetConnection* server = nullptr;
        net_memory_pair(&client, &server);
        smtp_stub_ends = {client};
        smtp_stub_connects = 0;
        SmtpStub stub;
        stub.start(server, c.replies);
        QueueEntry* e = queue("gated.txt", complete, QC_ADDRESS | QC_PASSED | QC_PLAIN);
        ASSERT_NE(e, nullptr);
        mailfile_send_entries(e, nullptr, 0, nullptr);
        stub.join();
        EXPECT_EQ(smtp_stub_connects, 1);
        EXPECT_EQ(stub.received.find("..dot\r\n") != std::string::npos, c.data) << stub.received;
        EXPECT_EQ(e->flags & QE_DONE, 0);
        EXPECT_TRUE(std::filesystem::exists(home + "/files/gated.txt"));
        EXPECT_FALSE(temporaries_left());
        queue_flush();
        queue_merge_table_free();
    }
}

// Alt+T inside a part: the mail is given up inside its text, the session closed (the server never
// sees the mail's end), and the next file goes whole over a new connection; the stopped file stays
// queued and goes whole in the next send.
TEST_F(MailSend, OperatorStopInsideAPartClosesTheSession) {
    window_settings() = WindowSettings{};
    console_set_hooks(nullptr);
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    progress_enable(1);
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    mail_account_transport(&a).set_smtp_hosts("smtp.test");
    static const MailFileTaskSeams seam = {smtp_stub_connect, nullptr};
    mailfile_set_seams(&seam);
    NetConnection* ends[6] = {};
    for (int i = 0; i < 3; i++)
        net_memory_pair(&ends[2 * i], &ends[2 * i + 1]);
    smtp_stub_ends = {ends[0], ends[2], ends[4]};
    smtp_stub_connects = 0;
    const std::vector<std::string> one_mail = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                               "354 go\r\n", "250 taken\r\n"};
    SmtpStub first, second, third;
    int first_ends = 0;
    // The key waits from the first mail's DATA on: the first look at the keys inside its text takes it.
    first.at_command = [](const std::string& line) {
        if (line == "DATA\r\n") console_memory_push_key(KEY_EXTENDED, KEY_ALT_T >> 8);
    };
    first.at_text_end = [&] { first_ends++; };
    first.start(ends[1], {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
    std::vector<std::string> script = one_mail;
    script.insert(script.end(), {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 taken\r\n", "250 ok\r\n",
                                 "221 bye\r\n"});
    second.start(ends[3], script);
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7 + i / 251);
    QueueEntry* e = queue("one.bin", big);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(queue("two.bin", std::string(100, '2')), e);
    ASSERT_EQ(queue("three.bin", std::string(100, '3')), e);
    void* slot = nullptr;
    mailfile_send_entries(e, &slot, 0, &kept);
    smtpc_task_cleanup(kept);
    kept = nullptr;
    first.join();
    second.join();
    EXPECT_EQ(first_ends, 0) << "the stopped mail never ended";
    EXPECT_NE(first.received.find("DATA\r\n"), std::string::npos) << "stopped inside the mail";
    EXPECT_EQ(smtp_stub_connects, 2);
    EXPECT_NE(second.received.find("begin 644 two.bin"), std::string::npos);
    EXPECT_NE(second.received.find("begin 644 three.bin"), std::string::npos);
    EXPECT_EQ(second.received.find("one.bin"), std::string::npos);
    EXPECT_EQ(e->flags & QE_DONE, 0);
    EXPECT_FALSE(temporaries_left());
    // The next send takes the stopped file, whole.
    std::vector<std::string> last = one_mail;
    last.insert(last.end(), {"250 ok\r\n", "221 bye\r\n"});
    third.start(ends[5], last);
    mailfile_send_entries(e, &slot, 0, &kept);
    smtpc_task_cleanup(kept);
    kept = nullptr;
    third.join();
    EXPECT_NE(e->flags & QE_DONE, 0);
    size_t at = third.received.find("begin 644 one.bin\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string lines;
    for (size_t i = 0; i + 45 <= big.size(); i += 45) // the full lines
        lines += uu_line(big.substr(i, 45)) + "\r\n";
    std::string got = third.received.substr(at + 19, lines.size());
    size_t differ = std::mismatch(got.begin(), got.end(), lines.begin()).first - got.begin();
    EXPECT_EQ(got, lines) << "the file went whole; differs at " << differ << ": " << got.substr(differ > 100 ? differ - 100 : 0, 200)
                          << "\n" << lines.substr(differ > 100 ? differ - 100 : 0, 200);
    progress_enable(0);
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
    queue_flush();
}

} // namespace
