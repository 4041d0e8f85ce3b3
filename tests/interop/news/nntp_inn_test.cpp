// The NNTP client against a throwaway INN: the transit-mode greeting turned into a reader by MODE
// READER, GROUP and XOVER from the mark, ARTICLE, HEAD and BODY, and a POST whose dot lines come back
// from INN as they were written.
#include "mail/news/nntp.h"
#include "tests/interop/news/inn_peer.h"

#include "core/config/gateway.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/net/socket.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>

namespace {

std::string article_text(int n, const char* group) {
    return "From: Poster " + std::to_string(n) + " <poster@example.net>\nNewsgroups: " + group +
           "\nSubject: Article " + std::to_string(n) + "\nMessage-ID: <art" + std::to_string(n) +
           "@example.net>\n\nBody of article " + std::to_string(n) + ".\n";
}

TEST(NntpInn, ReadsAndPostsThroughTheReader) {
    REQUIRE_INN();
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    InnPeer inn;
    ASSERT_TRUE(inn.start("fido.test,fido.other")) << read_text(inn.dir + "/log/innd.out");
    std::vector<std::string> files;
    for (int n = 1; n <= 3; n++) {
        files.push_back(inn.home / ("a" + std::to_string(n)));
        write_text(files.back(), article_text(n, "fido.test"));
    }
    ASSERT_EQ(0, inn.post(files));

    NewsServer server;
    server.set_nntp_hosts(inn.hosts().c_str());
    server.set_nntp_timeout(30);
    NntpSession session;
    session.log = support_log_record;
    // INN greets a local client in transit mode; MODE READER hands it to the reader, which allows posting.
    ASSERT_EQ(1, nntp_connect(&session, &server)) << support_log_text();
    EXPECT_NE(std::string::npos, support_log_text().find("(transit mode)")) << support_log_text();

    std::string listing = inn.home / "listing";
    BufferedFile* f = file_open(listing.c_str(), "+cbCs");
    int32_t mark = 1;
    EXPECT_EQ(2, nntp_overview(&session, f, "fido.test", &mark)) << support_log_text();
    file_close(f);
    std::string lines = read_text(listing);
    EXPECT_EQ(0u, lines.find("2\tArticle 2\t")) << lines;
    EXPECT_NE(std::string::npos, lines.find("\n3\tArticle 3\t")) << lines;

    struct Case {
        int part;
        bool head, body;
    } cases[] = {{.part = 0, .head = true, .body = true},
                 {.part = 1, .head = true, .body = false},
                 {.part = 2, .head = false, .body = true}};
    for (const Case& c : cases) {
        std::string path = inn.home / "fetched";
        BufferedFile* out = file_open(path.c_str(), "+cbCs");
        EXPECT_EQ(0, nntp_fetch(&session, out, c.part, "2"));
        file_close(out);
        std::string got = read_text(path);
        EXPECT_EQ(c.head, got.find("Subject: Article 2") != std::string::npos) << got;
        EXPECT_EQ(c.body, got.find("Body of article 2.") != std::string::npos) << got;
    }
    std::string path = inn.home / "missing";
    BufferedFile* out = file_open(path.c_str(), "+cbCs");
    EXPECT_EQ(NNTP_NO_ARTICLE, nntp_fetch(&session, out, 0, "99"));
    file_close(out);
    EXPECT_EQ(NNTP_NO_GROUP, nntp_group(&session, "fido.none"));

    // A POST with lines that begin with a dot: INN stores them as they were written.
    const std::string body = ".starts with a dot\n..two dots\n.\nend\n";
    std::string posted = "From: Gate <gate@example.net>\nNewsgroups: fido.other\nSubject: Dots\n"
                         "Message-ID: <dots@example.net>\n\n" + body;
    ASSERT_EQ(0, nntp_post(&session));
    std::string wire;
    for (size_t i = 0; i < posted.size(); i++) {
        if ((i == 0 || posted[i - 1] == '\n') && posted[i] == '.') wire += '.';
        if (posted[i] == '\n') wire += '\r';
        wire += posted[i];
    }
    ASSERT_EQ(0, nntp_send_raw(&session, wire.data(), wire.size()));
    EXPECT_EQ(0, nntp_post_end(&session)) << support_log_text();
    // The same article again is a duplicate.
    ASSERT_EQ(0, nntp_post(&session));
    ASSERT_EQ(0, nntp_send_raw(&session, wire.data(), wire.size()));
    EXPECT_EQ(NNTP_DUPLICATE, nntp_post_end(&session)) << support_log_text();
    nntp_quit(&session);
    std::string stored = inn.article("<dots@example.net>");
    size_t blank = stored.find("\n\n");
    ASSERT_NE(std::string::npos, blank) << stored;
    EXPECT_EQ(body, stored.substr(blank + 2)) << stored;
}

} // namespace
