// RETR bodies from dovecot's POP3 server (DovecotPop3: own configuration, in the foreground on a free port,
// stopped by pid), received by hand through receive_dot_body, against Python's poplib.
#include "core/file/file.h"
#include "core/net/connection.h"
#include "core/net/socket.h"
#include "mail/mime/dot_body.h"
#include "tests/interop/mail/mail_peers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Connects once the server listens (dovecot cannot say when it does), within about 10 seconds.
int connect_when_listening(int port) {
    if (!peer_wait_listening(port, 10000)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() needs no branch of its own: connect then fails on -1, and the caller gets
    // -1 as for a refused connection.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// On the wire a line that begins with a dot gets one more, so "." travels as ".." and ".leading"
// as "..leading"; the receiver must take off exactly one. The dot inside "middle . dot" has to
// stay as it is. The second message ends in a dot without a newline, right before the end of the
// body.
const char* const messages[] = {
    "From: a@example.net\nSubject: dots\n\n.\n..\n...\n.leading\nmiddle . dot\n.\n\nlast line\n",
    "From: b@example.net\nSubject: ends with a dot line\n\ntext\n..\n.",
};

class DovecotBody : public ::testing::Test {
  protected:
    TempDir dir;
    DovecotPop3 server;
    bool start() {
        std::vector<std::string> mails(std::begin(messages), std::end(messages));
        // A large message as well, so the body crosses many chunks.
        std::string large = "From: c@example.net\nSubject: large\n\n";
        for (int i = 0; i < 20000; i++)
            large += (i % 3 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + " of the large body\n";
        // This makes it the third message, on which the count of 3 in the test relies.
        mails.push_back(large);
        return server.start(mails);
    }
};

TEST_F(DovecotBody, RetrBodiesMatchPoplib) {
    REQUIRE_AVAILABLE(start(), "dovecot with its POP3 server (dovecot-core, dovecot-pop3d)");
    REQUIRE_AVAILABLE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    int fd = connect_when_listening(server.port);
    ASSERT_GE(fd, 0) << server.log();
    NetConnection* conn = net_connection_from_socket(fd);
    ASSERT_NE(nullptr, conn);
    // Replies and bodies go through this one reader, so each read goes on where the last one
    // stopped.
    NetLineReader reader;
    net_line_reader_init(&reader, conn);
    char line[1024];
    // A failed read becomes "<error>", which has no "+OK" at position 0, so the check on that
    // reply fails.
    auto reply = [&]() {
        long n = net_read_line(&reader, line, sizeof line, deadline_make(1000));
        return n >= 0 ? std::string(line, size_t(n)) : std::string("<error>");
    };
    auto command = [&](const std::string& c) {
        std::string l = c + "\r\n";
        EXPECT_EQ(0, net_send_all(conn, l.data(), l.size(), deadline_make(1000)));
        return reply();
    };
    // A POP3 server speaks first. Were the greeting left unread, each later reply would be taken
    // for the answer to the wrong command.
    ASSERT_EQ(0u, reply().find("+OK")) << server.log();
    ASSERT_EQ(0u, command("USER u").find("+OK"));
    ASSERT_EQ(0u, command("PASS secret").find("+OK")) << server.log();
    const int count = 3;
    for (int i = 1; i <= count; i++) {
        ASSERT_EQ(0u, command("RETR " + std::to_string(i)).find("+OK"));
        BufferedFile* out = file_open((dir / ("ours" + std::to_string(i))).c_str(), "wcbCs");
        char buffer[4096];
        // command() has already consumed the status line of RETR, so the reader stands at the
        // first line of the body.
        EXPECT_EQ(DOT_OK, receive_dot_body(&reader, out, buffer, sizeof buffer, 10, nullptr, nullptr, nullptr));
        file_close(out);
    }
    EXPECT_EQ(0u, command("QUIT").find("+OK")) << "the next reply is read after the body";
    net_close(&conn);

    // poplib's lines, undoubled, put back together with CR LF.
    std::string py = "import poplib,sys\np=poplib.POP3('127.0.0.1'," + std::to_string(server.port) +
                     ")\np.user('u')\np.pass_('secret')\nfor i in range(1," + std::to_string(count + 1) +
                     "):\n  r,lines,o=p.retr(i)\n  open(sys.argv[1]+str(i),'wb').write(b''.join(l+b'\\r\\n' for l in lines))\np.quit()\n";
    write_text(dir / "get.py", py);
    // The script takes ".../theirs" as a prefix and appends the message number, which gives
    // theirs1 to theirs3. The space at the end of "get.py " separates the two arguments.
    ASSERT_EQ(0, std::system(("/usr/bin/python3 " + dir / "get.py " + dir / "theirs").c_str()));
    for (int i = 1; i <= count; i++) {
        std::string ours = read_text(dir / ("ours" + std::to_string(i)));
        // Without this check two empty files would count as a match.
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(read_text(dir / ("theirs" + std::to_string(i))), ours) << "message " << i;
    }
    // This check does not lean on poplib. The bodies are searched as one text, so it holds
    // whichever number the server gave the message with the dots.
    std::string all = read_text(dir / "ours1") + read_text(dir / "ours2") + read_text(dir / "ours3");
    EXPECT_NE(std::string::npos, all.find("\r\n\r\n.\r\n..\r\n...\r\n.leading\r\n")) << "the dot lines came through";
}

} // namespace
