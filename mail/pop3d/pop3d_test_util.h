// A session of the POP3 server on the in-memory pair, with a home of mail users, the four store
// directories and the POP3 log; messages are stored as local delivery stores them.
#pragma once

#include "core/config/config.h"
#include "core/net/socket.h"
#include "mail/pop3d/pop3d.h"
#include "mail/store/maildrop.h"
#include "mail/users/users.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Gives the POP3 tests a temporary mail home and a live session to talk to. SetUp writes five
// users and the store and POP3 settings, and mailbox adds messages together with their index.
// After that, start runs pop3d_session_run on a second thread over an in-memory connection, and
// say, line and body play the client. The session thread uses members of the fixture, so finish
// has to join it before these are reused or torn down.
inline MailUserText pop3d_test_user(const char* name, uint8_t type, const char* password = "") {
    MailUserText u;
    u.name = name;
    u.second = std::string("Full ") + name;
    u.head.set_user_type(type);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = password;
    if (type == MAIL_USER_LIST) u.list = std::make_unique<MailingList>();
    return u;
}

// What a client receives of a stored text (without its "From " line): CR LF line ends, dots stuffed.
inline std::string pop3d_wire(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // line_start still describes the character before, so only a dot that opens a line is
        // doubled: "a\n.b\n" becomes "a\r\n..b\r\n".
        if (line_start && c == '.') out += '.';
        if (c == '\n') out += '\r';
        out += c;
        line_start = c == '\n';
    }
    return out;
}

// The POP3 size of a stored text: its bytes with two for every line end.
inline uint32_t pop3d_size(const std::string& text) {
    // Doubled dots are not counted, so this can be less than the length of pop3d_wire: ".\n" has
    // size 3 but takes 4 bytes on the wire.
    return uint32_t(text.size() + size_t(std::count(text.begin(), text.end(), '\n')));
}

class Pop3dTest : public RunStateTest {
  protected:
    void SetUp() override {
        RunStateTest::SetUp();
        // The home must be set before the users file is saved and loaded, as neither call is given
        // a path.
        config_set_home(dir.path.c_str());
        for (const char* d : {"index", "users", "uucp", "numbered", "mbox"})
            ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
        MailUserFile f;
        f.stamp = 1000;
        f.users.push_back(pop3d_test_user("alice", MAIL_USER_MAILBOX, "Secret-1"));
        f.users.push_back(pop3d_test_user("off", MAIL_USER_MAILBOX, "offpw"));
        f.users.back().head.set_login_off(1);
        f.users.push_back(pop3d_test_user("dom", MAIL_USER_DOMAIN, "dompw"));
        f.users.back().data2 = "example.com";
        f.users.push_back(pop3d_test_user("team", MAIL_USER_LIST, "teampw"));
        f.users.push_back(pop3d_test_user("al", MAIL_USER_ALIAS, "alice"));
        // Index 0 is alice because she was added first; a user put in before her would get this
        // setting instead.
        f.users[0].keep_days = 30;
        ASSERT_EQ(save_mail_users_file(&f), 1);
        store = std::make_shared<MailStoreSettings>();
        store->set_index_dir((dir / "index/").c_str());
        store->set_user_dir((dir / "users/").c_str());
        store->set_uucp_spool((dir / "uucp/").c_str());
        store->set_numbered_dir((dir / "numbered/").c_str());
        store->set_mailbox_dir((dir / "mbox/").c_str());
        store->set_uucp_system("corvane");
        store->set_uucp_scheme(1);
        mail_settings_put_store(store);
        settings = std::make_shared<Pop3Snapshot>();
        pop3_settings_defaults(&settings->record, 1);
        settings->record.set_log_file(log_path().c_str());
        // 0x7F00 is the sum of the seven level bits from 0x100 to 0x4000, so every kind of line
        // reaches the log.
        settings->record.set_log_mask(0x7F00);
        settings->record.set_max_sessions(5);
        mail_settings_put_pop3(settings);
        // Drops users left in memory, so that the load takes the file just saved.
        free_mail_users();
        load_mail_users(100);
        mail_users_set_lock_wait(50);
    }
    void TearDown() override {
        // Comes first because the session thread still uses the settings and users that are taken
        // away below.
        finish();
        free_mail_users();
        mail_settings_put_pop3(nullptr);
        mail_settings_put_store(nullptr);
        mail_users_set_lock_wait(2000);
        config_set_home("");
        RunStateTest::TearDown();
    }
    std::string log_path() const { return dir / "pop3.log"; }
    std::string index_path(const char* user) const {
        char name[32];
        snprintf(name, sizeof name, "%x.box", mail_user_mailbox_id(user));
        return dir / "index/" + name;
    }
    std::vector<MailboxIndexEntry> index_of(const char* user) const {
        std::string image = read_text(index_path(user));
        std::vector<MailboxIndexEntry> out;
        parse_mailbox_index(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &out);
        return out;
    }
    // The texts into the user's mailbox file (kind 3) as local delivery appends them, with the index.
    void mailbox(const char* user, const std::vector<std::string>& texts) {
        std::string file;
        std::vector<MailboxIndexEntry> entries;
        for (size_t i = 0; i < texts.size(); i++) {
            MailboxIndexEntry e;
            e.set_storage_kind(3);
            e.set_unread(1);
            // The position is that of the "From " line, taken before the message is added. With
            // "Subject: a\n\nx\n" as the first text, 51 bytes of "From " line, 14 of text and the
            // blank line's 1 put the second message at 66.
            e.set_position(uint32_t(file.size()));
            e.set_stored(1700000000 + uint32_t(i));
            e.set_message_number(uint32_t(500 + i));
            // Counts the text alone, without the "From " line and the newline that parts the
            // messages: the 14 bytes above with 3 line ends give 17.
            e.set_size(pop3d_size(texts[i]));
            file += "From sender" + std::to_string(i) + "@example.org  Sat Dec 19 12:00:00 2026\n" + texts[i] + "\n";
            entries.push_back(e);
        }
        write_text(dir / "mbox/" + user, file);
        write_index(user, entries);
    }
    void write_index(const char* user, const std::vector<MailboxIndexEntry>& entries) {
        std::vector<uint8_t> image;
        mailbox_index_image_build(entries, &image);
        write_text(index_path(user), std::string(image.begin(), image.end()));
    }

    // Starts a session and reads its greeting.
    std::string start(uint32_t running = 1) {
        // Ends an earlier session first, so one test can start several. The thread has to be
        // joined before session is overwritten and before a new thread is assigned, which would
        // otherwise end the program.
        finish();
        net_memory_pair(&client, &server_end, 1 << 20);
        net_line_reader_init(&reader, client);
        // Replaces everything left from the last run. A test that wants other values changes
        // options before it calls start.
        session = options;
        session.conn = server_end;
        session.address = 0x7F000001;
        session.settings = settings.get();
        session.state_byte = &state_byte;
        session.running_sessions = running;
        session.host = "pop.example.org";
        thread = std::thread([this] { pop3d_session_run(&session); });
        return line();
    }
    std::string line() {
        char text[4096];
        long n = net_read_line(&reader, text, sizeof text, deadline_make(1000));
        // A timeout, a closed connection and an empty line all come back as "".
        return n < 0 ? "" : std::string(text, size_t(n));
    }
    // A multi-line answer after its first line, up to the "." line, with CR LF ends, undone dots left.
    std::string body() {
        std::string out;
        char text[65536];
        for (;;) {
            long n = net_read_line(&reader, text, sizeof text, deadline_make(1000));
            // The mark makes a comparison fail visibly when the answer breaks off, and keeps what
            // had come until then.
            if (n < 0) return out + "<closed>";
            if (n == 1 && text[0] == '.') return out;
            out.append(text, size_t(n));
            out += "\r\n";
        }
    }
    void send(const std::string& bytes) {
        // ASSERT_EQ returns from this function only; the calling test goes on after a failure.
        ASSERT_EQ(net_send_all(client, bytes.data(), bytes.size(), deadline_make(1000)), 0);
    }
    std::string say(const std::string& text) {
        send(text + "\r\n");
        return line();
    }
    // Built from the program's own texts, so the tests hold whatever the wording of a reply is.
    std::string ok(uint32_t n) { return std::string("+OK ") + pop3d_reply_text(n); }
    std::string err(uint32_t n) { return std::string("-ERR ") + pop3d_reply_text(n); }
    void log_in(const char* user = "alice", const char* password = "Secret-1") {
        ASSERT_EQ(say(std::string("USER ") + user), ok(5));
        ASSERT_EQ(say(std::string("PASS ") + password), ok(9));
    }
    void finish() {
        // Closing the client's end lets a session that is waiting for a command end. Joining first
        // could wait for its whole idle time.
        if (client) net_close(&client);
        if (thread.joinable()) thread.join();
    }
    // Waits for the session's end after the client's last words.
    void wait_end() {
        // Leaves the client open, so its last replies can still be read. Use it only when the
        // session ends by itself, as after QUIT.
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<Pop3Snapshot> settings;
    std::shared_ptr<MailStoreSettings> store;
    std::atomic<uint8_t> state_byte{0};
    NetConnection* client = nullptr;
    NetConnection* server_end = nullptr;
    NetLineReader reader{};
    Pop3dSession options = quick();
    Pop3dSession session;
    static Pop3dSession quick() {
        Pop3dSession s;
        // A refused log-in waits 10 ms here in place of the default 1000, which keeps the failure
        // tests short.
        s.failure_delay_ms = 10;
        return s;
    }
    std::thread thread;
};
