// The news tasks on files and on the scripted NNTP server: batches gated and put back (rest files
// compared byte for byte), bad batches left alone, compressed jobs unpacked with a bound and without
// a shell, SOUP areas lines, the high-water mark that passes only what was gated, and the export of
// queued articles by every source type with the cut-back of a failed article.
#include "mail/news/news.h"
#include "mail/news/nntp_test_util.h"

#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/console/console_test_util.h"
#include "core/console/progress.h"
#include "core/lang/lang.h"
#include "core/net/socket.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mail/mime/codecs.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"
#include "run/runstate.h"

#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <thread>
#include <zlib.h>

namespace {

// One call of the gate function. The record is made before the result is looked up, so articles
// that the scripted gateway keeps or refuses are listed too; a list of subjects in a test means
// "offered to the gateway", not "accepted by it".
struct Gated {
    int entry;
    std::string subject;
};
// Held by record_gate over the append and the lookup. The fixture and the tests read or clear
// g_gated without it, so they may do so only while no import is running.
std::mutex g_gated_lock;
std::vector<Gated> g_gated;
// The gating results by subject (default 0: gated).
std::map<std::string, int> g_results;

// Stands in for the gateway: it notes the call and answers with the code the test put under the
// article's subject. The path is ignored here; capture_gate reads the file first and then passes
// the call on. Results must be set before the import starts, and a subject that is not in the map
// counts as gated.
int record_gate(const char*, int entry, NewsArticleInfo* info, bool* refused) {
    std::lock_guard<std::mutex> held(g_gated_lock);
    g_gated.push_back({entry, info->subject});
    auto it = g_results.find(info->subject);
    int rc = it == g_results.end() ? 0 : it->second;
    // -1 stands for 1 from a refusing rule list of kind 0; a plain 1 is a mail that could not be written.
    *refused = rc == -1;
    // The -1 exists only in g_results. The caller sees 1 in both cases and can tell them apart by
    // the refused flag alone: set, the article is done with; clear, it has to stay in its batch.
    return rc == -1 ? 1 : rc;
}

// Builds an article with bare LF line ends. The group goes in as given, so "fido.other,fido.test"
// makes a cross-post. An empty subject leaves the Subject line out altogether and uses "none" in
// the Message-ID. The extra text lands in the middle of the header, so it must be whole header
// lines, each with its newline.
std::string article(const std::string& group, const std::string& subject, const std::string& extra = "") {
    std::string a = "From: Poster <p@example.net>\nNewsgroups: " + group + "\n";
    if (!subject.empty()) a += "Subject: " + subject + "\n";
    return a + extra + "Message-ID: <" + (subject.empty() ? "none" : subject) + "@example.net>\n\nText of " +
           subject + ".\n";
}
// The length counts the article's bytes and not the "#!" line itself, and the next article follows
// with nothing between. The article with the subject "One" in fido.test has 108 bytes, so its
// batch starts with "#! rnews 108".
std::string rnews(const std::string& a) {
    return "#! rnews " + std::to_string(a.size()) + "\n" + a;
}
// The other framing: four length bytes, most significant first, then the article with no end mark.
// An article of 108 bytes starts with 00 00 00 6C.
std::string soup_binary(const std::string& a) {
    std::string s(4, '\0');
    soup_length_put(reinterpret_cast<uint8_t*>(s.data()), uint32_t(a.size()));
    return s + a;
}

// Fixture with a spool directory, a saved gateway configuration and the recording gate function.
// Tests that walk a table call SetUp and TearDown themselves for each case, inside the pair that
// the test framework already makes. Both therefore have to work when called twice in a row: SetUp
// follows SetUp at the first case, and TearDown follows TearDown after the last.
struct News : QueueHome {
    std::string spool;
    GatewayRef cfg;

    void SetUp() override {
        QueueHome::SetUp();
        spool = home + "/spool/";
        std::filesystem::create_directories(spool);
        unload_gateway_config();
        news_poll_begin();
        news_set_gate_function(record_gate);
        // TearDown does not put the bound back, so this undoes the 100000 bytes that the test of
        // the oversized batch sets.
        news_set_unpack_limit(0);
        g_gated.clear();
        g_results.clear();
    }
    // The hooks into the news code are process-wide and would stay for the next test, so they are
    // taken out here. The test's own reference to the configuration is dropped before the
    // configuration is unloaded, and the base fixture goes last, the reverse of SetUp.
    void TearDown() override {
        news_poll_begin();
        news_set_gate_function(nullptr);
        news_set_connect_function(nullptr);
        cfg.reset();
        unload_gateway_config();
        QueueHome::TearDown();
    }
    // A gateway with one news server of the type and one area per group, each marked for polling.
    void gateway(int type, const std::vector<std::string>& groups, const std::function<void(NewsServer*)>& set = {}) {
        // The configuration is saved and then loaded again, so a test works on what came back from
        // the file and not on the objects built here. Whatever the callback sets on the server has
        // to survive that trip. The order of the groups is the order of the entries: the first
        // group is entries[0], the one that import() and the export tests use.
        GatewayConfig out;
        out.set_gateway_flags(0x20);
        out.akas.push_back({0, 2, 5020, 999, 0});
        out.servers.push_back(std::make_unique<NewsServer>());
        NewsServer* s = out.servers[0].get();
        s->set_source_type(uint32_t(type));
        s->set_host("news.example.net");
        if (set) set(s);
        for (const std::string& g : groups) {
            auto e = std::make_unique<GatewayEntry>();
            e->set_type_byte(GATEWAY_NEWS_AREA);
            e->lines[4] = "AREA." + g;
            e->area = std::make_unique<NewsArea>();
            e->area->line1 = g;
            e->area->state.set_mail_entry_id(0xFFFF);
            out.entries.push_back(std::move(e));
        }
        // A fatal check in a helper returns from the helper only. If the save fails, the test goes
        // on with cfg as it was before the call.
        ASSERT_EQ(save_gateway_config(&out), 1);
        unload_gateway_config();
        cfg = gateway_config();
        // Nodes and poll marks belong to the loaded entries, so they can be set only after the
        // configuration has been read back.
        for (auto& e : cfg->entries) {
            e->area->node = node_for_news_area(e.get());
            e->area->node->set_poll_mark(1);
        }
    }
    // Starts at the first area, but the batches are those of its server: articles for the other
    // areas are gated in the same call. The result counts gatings, so a cross-post to two areas
    // adds two. A session passed in stays with the caller, who quits and deletes it.
    int import(NntpSession** session = nullptr) {
        NntpSession* none = nullptr;
        return news_import_server(cfg->entries[0].get(), session ? session : &none, nullptr);
    }
    std::vector<std::string> subjects() {
        std::vector<std::string> s;
        for (const Gated& g : g_gated)
            s.push_back(g.subject);
        return s;
    }
    // The order of a directory walk is unspecified, so the names are sorted to be compared as a
    // list. The order is by byte value, which puts capitals first: "D.gatewaMr0001",
    // "X.gatewaMr0001", and "0002.msg" before "areas".
    std::vector<std::string> files(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- import from batches

TEST_F(News, BagBatchesKeepWhatNoAreaTook) {
    // Three articles find an area and make four gatings: One and Two once each, Both in two areas.
    // The second article kept is addressed to fido.test but has no Subject line, and that alone
    // keeps it in the batch. The file b.BAG shows that the mask matches without regard to case,
    // while notes.txt is not touched.
    gateway(NEWS_BAG, {"fido.test", "fido.other"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
    const std::string kept1 = article("alt.elsewhere", "Elsewhere"), kept2 = article("fido.test", "");
    write_text(spool + "a.bag", rnews(article("fido.test", "One")) + rnews(kept1) + "stray line\n" +
                                    rnews(article("fido.other,fido.test", "Both")) + rnews(kept2));
    write_text(spool + "b.BAG", rnews(article("fido.other", "Two")));
    write_text(spool + "notes.txt", "not a batch");
    EXPECT_EQ(4, import());
    EXPECT_EQ((std::vector<std::string>{"One", "Both", "Both", "Two"}), subjects());
    // The articles for no area, and the line between, stay in their batch; the batch gated whole is gone.
    EXPECT_EQ(rnews(kept1) + "stray line\n" + rnews(kept2), read_text(spool + "a.bag"));
    EXPECT_EQ((std::vector<std::string>{"a.bag", "notes.txt"}), files(spool));
    // Reading the counter with exchange also clears it, so the four gatings do not carry over into
    // a later test.
    EXPECT_EQ(4u, news_counter.exchange(0));
}

TEST_F(News, BadBatchLengthsLeaveTheBatchAsItWas) {
    // Each batch promises a length that cannot be met: below zero, beyond the end of the file, or
    // not a number. In the last one a sound article comes first and then 500 bytes are announced
    // where 5 follow. The whole file must stay byte for byte, including the sound article in
    // front.
    struct Case {
        const char* name;
        std::string batch;
    } cases[] = {
        {.name = "negative", .batch = "#! rnews -5\n" + article("fido.test", "X")},
        {.name = "past the end", .batch = "#! rnews 99999\n" + article("fido.test", "X")},
        {.name = "no number", .batch = "#! rnews many\n" + article("fido.test", "X")},
        {.name = "cut after a good one", .batch = rnews(article("fido.test", "Good")) + "#! rnews 500\nshort"},
    };
    for (const Case& c : cases) {
        SetUp();
        gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
        write_text(spool + "x.bag", c.batch);
        import();
        EXPECT_EQ(c.batch, read_text(spool + "x.bag")) << c.name;
        EXPECT_EQ((std::vector<std::string>{"x.bag"}), files(spool)) << c.name << ": no rest file left";
        EXPECT_NE(std::string::npos, log_text().find("x.bag stays: it is damaged")) << c.name;
        // An empty list passes as well. Whether the sound article was offered before the damage
        // was met is left open; what must not appear is an X or a part of "short".
        for (const std::string& s : subjects())
            EXPECT_EQ("Good", s) << c.name << ": nothing read past the end";
        TearDown();
    }
}

TEST_F(News, AHeaderWithoutItsEmptyLineEndsWithItsArticle) {
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
    // No Newsgroups and no empty line: the next article's header is not read as this one's.
    const std::string headless = "From: p@example.net\nSubject: Headless\n";
    write_text(spool + "x.bag", rnews(headless) + rnews(article("fido.test", "Next")));
    // Only Next counts. If the header were read on past its 39 bytes, it would meet the Newsgroups
    // line of the article behind it, and Headless would be gated to fido.test instead of staying
    // in the batch.
    EXPECT_EQ(1, import());
    EXPECT_EQ((std::vector<std::string>{"Next"}), subjects());
    EXPECT_EQ(rnews(headless), read_text(spool + "x.bag"));
}

TEST_F(News, KeptGatingLeavesTheArticleInItsBatch) {
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
    g_results["Later"] = 2;      // kept by a rule list
    g_results["Unwritten"] = 1;  // the inbound could not take it: kept
    g_results["Refused"] = 4;    // refused for good by a rule list
    g_results["Dropped"] = -1;   // refused for good by a rule list of kind 0
    const std::string later = article("fido.test", "Later"), unwritten = article("fido.test", "Unwritten");
    write_text(spool + "x.bag", rnews(article("fido.test", "Now")) + rnews(later) + rnews(unwritten) +
                                    rnews(article("fido.test", "Refused")) + rnews(article("fido.test", "Dropped")));
    // Five articles are offered and one is counted. Later and Unwritten go back into the batch in
    // their old order, while Refused and Dropped leave it without being counted. Dropped and
    // Unwritten both return 1, so a reader that ignored the refused flag would get one of the two
    // wrong.
    EXPECT_EQ(1, import());
    EXPECT_EQ(rnews(later) + rnews(unwritten), read_text(spool + "x.bag"));
}

TEST_F(News, EchoesOfFtnMessagesAreNotGatedBack) {
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
    std::string ours = "From: a@b\nNewsgroups: fido.test\nSubject: Ours\nMessage-ID: <1a2b3c4d@f100.n5020.z2.fidonet.org>\n\nx\n";
    write_text(spool + "x.bag", rnews(ours) + rnews(article("fido.test", "Theirs")));
    // The first article is addressed to a known area and would be gated but for its Message-ID. It
    // is sorted out before the gate function is called, which is why its subject is not in the
    // list either.
    EXPECT_EQ(1, import());
    EXPECT_EQ((std::vector<std::string>{"Theirs"}), subjects());
    EXPECT_FALSE(exists(spool + "x.bag")) << "the echo is done with, not kept";

    // The identifiers that must pass as foreign each resemble an FTN one in part: "fido" inside
    // another domain, or a label like f100 in front of it. An article without a Message-ID counts
    // as foreign too, so it is gated and not dropped.
    struct Case {
        const char* id;
        bool ftn;
    } cases[] = {
        {.id = "<1a2b3c4d@f100.n5020.z2.fidonet.org>", .ftn = true},
        {.id = "<1a2b3c4d@p3.f100.n5020.z2.fidonet.org>", .ftn = true},
        {.id = "<NOMSGID_2=3A5020=2F100_261201_100000_1234abcd@fidonet.org>", .ftn = true},
        {.id = "<MSGID_2=3A5020=2F7_12345678@fidonet.org>", .ftn = true},
        {.id = "<2.5020.7.0.tavgate.1767261600.3@fidonet.org>", .ftn = true},
        {.id = "<art1@example.net>", .ftn = false},
        {.id = "<abc@fido.example.net>", .ftn = false},
        {.id = "<abc@f100.example.net>", .ftn = false},
        {.id = "", .ftn = false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ftn, news_message_id_from_ftn(c.id)) << c.id;
}

// Adds a UUCP server whose job directory is the spool, together with the unpack commands that
// compressed jobs need. The base SetUp has to come first because it makes the spool and clears the
// old configuration.
struct UucpNews : News {
    void SetUp() override {
        News::SetUp();
        gateway(NEWS_UUCP, {"fido.test"}, [&](NewsServer* s) {
            s->set_uucp_directory(spool.c_str());
            s->set_uucp_system("gatewa");
            s->set_uucp_peer("gatewa");
            s->set_uucp_naming(1);
        });
        // Eleven entries of 81 bytes make 891 bytes, so index 10 is the last valid one, and a
        // command has room for 80 characters before its terminating zero. The zero fill leaves
        // entries 0 to 8 as empty strings.
        g_config.lists[CMD_LIST_UNPACK].entry_size = 81;
        g_config.lists[CMD_LIST_UNPACK].data.assign(81 * 11, 0);
        strcpy(reinterpret_cast<char*>(g_config.lists[CMD_LIST_UNPACK].entry(9)), "gzip -dc");
        strcpy(reinterpret_cast<char*>(g_config.lists[CMD_LIST_UNPACK].entry(10)), "uncompress -c");
    }
    void TearDown() override {
        // g_config is shared by the whole process, so the commands are taken out before the next
        // test can find them.
        g_config.lists[CMD_LIST_UNPACK].data.clear();
        News::TearDown();
    }
    // Writes one job as a pair of files. The X file names the data file in its F line and the
    // command in its C line; the D file holds the batch. With n as "r0001" the pair is
    // X.gatewaMr0001 and D.gatewaMr0001.
    void job(const std::string& n, const std::string& data) {
        write_text(spool + "X.gatewaM" + n, "U uucp gatewa\nF D.gatewaM" + n + "\nC rnews\n");
        write_text(spool + "D.gatewaM" + n, data);
    }
    // The data packed by the program (gzip -c, compress -c).
    std::string packed(const char* program, const std::string& data) {
        // Both files are overwritten by each call, so the result is read back at once. The paths
        // stand in single quotes for the shell, which means that the home directory's name must
        // not contain one.
        write_text(home + "/plain", data);
        std::string command = std::string(program) + " -c < '" + home + "/plain' > '" + home + "/packed'";
        EXPECT_EQ(0, std::system(command.c_str()));
        return read_text(home + "/packed");
    }
};

TEST_F(UucpNews, PlainAndCompressedJobsAndSingleArticles) {
    // ncompress (scripts/packages.txt) makes and reads "#! cunbatch" jobs.
    if (std::system("command -v compress >/dev/null 2>&1") != 0) {
        // A missing program skips the test on a developer's machine but fails it where CI is
        // "true"; otherwise a build server could pass for good without ever having tried a "#!
        // cunbatch" job.
        const char* ci = getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "compress is missing (see scripts/packages.txt)";
        GTEST_SKIP() << "compress is not installed";
    }
    const std::string kept = article("alt.elsewhere", "Kept");
    job("r0001", rnews(article("fido.test", "Plain")) + rnews(kept));
    job("r0002", "#! gunbatch\n" + packed("gzip", rnews(article("fido.test", "Gzipped"))));
    job("r0003", "#! cunbatch\n" + packed("compress", rnews(article("fido.test", "Compressed"))));
    // This data file has no "#!" line at all, so the whole file is taken as a single article.
    job("r0004", article("fido.test", "Single"));
    // The jobs are taken in the order of their names, which fixes the order of the subjects. Five
    // articles come in; the one for no area is not counted, and its job keeps both the X file and
    // a data file cut down to that article.
    EXPECT_EQ(4, import());
    EXPECT_EQ((std::vector<std::string>{"Plain", "Gzipped", "Compressed", "Single"}), subjects());
    // The job with a kept article runs again with its rest; the others are gone.
    EXPECT_EQ(rnews(kept), read_text(spool + "D.gatewaMr0001"));
    EXPECT_EQ((std::vector<std::string>{"D.gatewaMr0001", "X.gatewaMr0001"}), files(spool));
}

TEST_F(UucpNews, HostileJobsRunNothingAndBombsStopAtTheBound) {
    // A data-file name with shell characters is refused; nothing runs.
    std::string marker = spool + "pwned";
    // To a shell the semicolon would end one command and ${IFS} would become a blank, making a
    // second command out of the rest of the name. The data file does exist under that name and
    // holds a sound batch, so the job is not passed over merely for want of its file.
    write_text(spool + "X.gatewaMr0001", "U uucp gatewa\nF D.x;touch${IFS}pwned\nC rnews\n");
    write_text(spool + "D.x;touch${IFS}pwned", "#! gunbatch\n" + packed("gzip", rnews(article("fido.test", "Evil"))));
    // A batch that unpacks to far more than the bound stays as it came.
    news_set_unpack_limit(100000);
    // Two million equal characters pack to a small file but unpack to about twenty times the bound
    // of 100000. The size that arrives says nothing about the size to come, so the limit has to be
    // applied while unpacking.
    std::string bomb = "#! gunbatch\n" + packed("gzip", rnews(article("fido.test", "Bomb", "X-Pad: " + std::string(2000000, 'a') + "\n")));
    job("r0002", bomb);
    import();
    // Both jobs carry an article for a known area. An empty list therefore shows that neither was
    // read, not even the start of the one that ran into the bound.
    EXPECT_TRUE(subjects().empty());
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(bomb, read_text(spool + "D.gatewaMr0002"));
    EXPECT_NE(std::string::npos, log_text().find("D.gatewaMr0002 stays: it unpacks to more than 100000 bytes"))
        << log_text();
    std::vector<std::string> left = files(spool);
    // Four files are the X and D files of the two jobs, both left in place.
    EXPECT_EQ(4u, left.size()) << testing::PrintToString(left) << ": no temporary file left beside the jobs";
    EXPECT_TRUE(files(work_dir).empty());
}

TEST_F(News, SoupAreasLinesAndMessageFiles) {
    gateway(NEWS_SOUP, {"fido.test"}, [&](NewsServer* s) { s->set_soup_directory(spool.c_str()); });
    const std::string kept = article("alt.elsewhere", "Kept");
    // Each line has a file prefix, an area name and a format, separated by tabs. The formats
    // differ in framing: the message file for "un" is written with rnews lines, the one for "Bn"
    // with binary lengths. The prefix becomes part of a file name, so "../x" would lead out of the
    // directory.
    write_text(spool + "areas", "0001\tfido.test\tun\n0002\tfido.test\tBn\n0003\tEmail\tmn\n0004\t../x\tun\n");
    write_text(spool + "0001.msg", rnews(article("fido.test", "Text")));
    write_text(spool + "0001.idx", "index");
    write_text(spool + "0002.msg", soup_binary(article("fido.test", "Binary")) + soup_binary(kept));
    write_text(spool + "0003.msg", "mail stays");
    EXPECT_EQ(2, import());
    EXPECT_EQ((std::vector<std::string>{"Text", "Binary"}), subjects());
    // The mail area and the area whose prefix is no plain name are copied as they were; the message file
    // with a kept article keeps it, and its line.
    EXPECT_EQ("0002\tfido.test\tBn\n0003\tEmail\tmn\n0004\t../x\tun\n", read_text(spool + "areas"));
    EXPECT_EQ(soup_binary(kept), read_text(spool + "0002.msg"));
    EXPECT_EQ("mail stays", read_text(spool + "0003.msg"));
    // Once each article of 0001.msg is gated, its areas line, the message file and the index
    // 0001.idx go together. 0002.msg stays because of one article, without the one that was gated.
    EXPECT_EQ((std::vector<std::string>{"0002.msg", "0003.msg", "areas"}), files(spool));
}

// The article files the gateway is handed, in order.
std::vector<std::string> g_article_texts;
// The file has to be read during the call, since the task removes it afterwards: the test of the
// header rules finds the work directory empty. The list is not locked, so this function serves one
// import at a time.
int capture_gate(const char* path, int entry, NewsArticleInfo* info, bool* refused) {
    g_article_texts.push_back(read_text(path));
    return record_gate(path, entry, info, refused);
}

// 45 bytes become 60 characters. As 45 is a multiple of 3, padding can occur on the last line
// only, and the lines together form one valid text. The buffer has room to spare (68 for a full
// line, 8 for a single byte) and starts out as zeros, so the string made from it always ends.
std::string base64_of(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 45) {
        std::string chunk = data.substr(i, 45);
        std::vector<char> text(chunk.size() / 3 * 4 + 8);
        base64_encode(chunk.data(), chunk.size(), text.data());
        out += std::string(text.data()) + "\n";
    }
    return out;
}

// The program's message is used as the format here, so this is only for messages that take exactly
// one string. The result is cut at 255 characters.
std::string message_with(int number, const char* name) {
    char b[256];
    snprintf(b, sizeof b, main_message(number), name);
    return b;
}

TEST_F(News, ArticlesReachTheGatewayDecodedByTheAttachmentMode) {
    const std::string head = "From: Poster <p@example.net>\nNewsgroups: fido.test\nSubject: S\nMIME-Version: 1.0\n";
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. The 12 bytes and the 100 that follow make 112, which base64_of spreads over three
    // lines.
    const std::string bytes = std::string("\x00\x01\xff binary\r\n", 12) + std::string(100, 'z');
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"xx\"\n\n--xx\nContent-Type: text/plain\n\n"
                              "See the file.\n--xx\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
                              "Content-Transfer-Encoding: base64\n\n" +
                              base64_of(bytes) + "--xx--\n";
    // Header lines keep their newline in the expected files, while lines of the body end in a
    // carriage return. The Content-Transfer-Encoding line disappears once the body is decoded,
    // also when it is folded over two lines. The attachment modes differ in what is left of the
    // file: mode 0 stores it in the inbound and names it in message 254; modes 1 and 2 store
    // nothing and put message 608 in the text.
    struct Case {
        const char* name;
        int mode;
        std::string article; // after the common head
        std::string text;    // the article file after the head
        std::map<std::string, std::string> stored;
    } cases[] = {
        {.name = "base64 text",
         .mode = 1,
         .article = "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: base64\n\n" +
                    base64_of("Hello from base64.\nSecond line.\n"),
         .text = "Content-Type: text/plain; charset=us-ascii\n\nHello from base64.\rSecond line.\r",
         .stored = {}},
        {.name = "quoted-printable",
         .mode = 1,
         .article = "Content-Transfer-Encoding:\n quoted-printable\n\nsoft=\nbreak =3D x\n",
         .text = "\nsoftbreak = x\r",
         .stored = {}},
        {.name = "attachment, mode 1",
         .mode = 1,
         .article = mixed,
         .text = "Content-Type: multipart/mixed; boundary=\"xx\"\n\nSee the file.\r" + message_with(608, "data.bin") + "\r",
         .stored = {}},
        {.name = "attachment, mode 2",
         .mode = 2,
         .article = mixed,
         .text = "Content-Type: multipart/mixed; boundary=\"xx\"\n\nSee the file.\r" + message_with(608, "data.bin") + "\r",
         .stored = {}},
        {.name = "attachment, mode 0",
         .mode = 0,
         .article = mixed,
         .text = "Content-Type: multipart/mixed; boundary=\"xx\"\n\nSee the file.\r" + message_with(254, "data.bin") + "\r",
         .stored = {{"data.bin", bytes}}},
        {.name = "header only",
         .mode = 1,
         .article = "Content-Type: text/plain",
         .text = "Content-Type: text/plain\n\n",
         .stored = {}},
        // A segment of a split article is read as the message it holds: nothing waits for the rest.
        {.name = "message/partial",
         .mode = 1,
         .article = "Content-Type: message/partial; id=\"abc@x\"; number=1; total=2\n\nInner: part\n\nFirst half.\n",
         .text = "Content-Type: message/partial; id=\"abc@x\"; number=1; total=2\n\nInner: part\r\rFirst half.\r",
         .stored = {}},
    };
    for (const Case& c : cases) {
        SetUp();
        // Must follow SetUp, which puts record_gate back in place.
        news_set_gate_function(capture_gate);
        g_article_texts.clear();
        std::string inbound = home + "/in/";
        std::filesystem::remove_all(inbound);
        std::filesystem::create_directories(inbound);
        g_config.set_inbound_dir(inbound.c_str());
        gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
        // Set on the loaded configuration and not saved. It has to come after gateway(), which
        // replaces cfg.
        cfg->entries[0]->set_attachment_mode(uint32_t(c.mode));
        // A plain article after it: the decoder reads no further than its own article.
        write_text(spool + "a.bag", rnews(head + c.article) + rnews(article("fido.test", "Next")));
        EXPECT_EQ(2, import()) << c.name;
        ASSERT_EQ(2u, g_article_texts.size()) << c.name;
        EXPECT_EQ(head + c.text, g_article_texts[0]) << c.name;
        EXPECT_EQ(article("fido.test", "Next").substr(0, article("fido.test", "Next").find("\n\n") + 2) + "Text of Next.\r",
                  g_article_texts[1])
            << c.name;
        // The whole inbound is compared as names with contents, so a file stored by mistake fails
        // the case just as a missing or altered one does.
        std::map<std::string, std::string> stored;
        for (const auto& e : std::filesystem::directory_iterator(inbound))
            stored[e.path().filename().string()] = read_text(e.path().string());
        EXPECT_EQ(c.stored, stored) << c.name;
        EXPECT_EQ((std::vector<std::string>{}), files(spool)) << c.name;
        TearDown();
    }
}

// The areas file held by the packer: the import tries again a period later, and the abort key
// ends the wait. The key hook stands in for the packer: it lets go of the file at the first wait.
std::string g_soup_dir;
int g_key_reads = 0;
// Replaces "areas" on the first key read and does nothing on later ones. The new link is made
// under another name and renamed over the old one, so there is no moment without an areas file,
// which an import could take for an empty spool. Renaming replaces the link itself, not the
// directory behind it. The result 0 means that no key was pressed.
int release_areas_key(void*) {
    if (g_key_reads++ == 0) {
        std::filesystem::create_symlink(g_soup_dir + "areas.real", g_soup_dir + "areas.new");
        std::filesystem::rename(g_soup_dir + "areas.new", g_soup_dir + "areas");
    }
    return 0;
}
// Reports the abort key at each read and never lets go of the file, so the wait can end only by
// the key. The count shows that the key was really asked for.
int abort_key(void*) {
    g_key_reads++;
    return NET_ABORT_KEY;
}
// The server's other tasks (its export, its other areas) go on while one waits for the file.
NewsServer* g_waiting_server = nullptr;
bool g_lock_free_in_wait = false;
// The lock is tried from a second thread, because a thread that already holds a standard mutex may
// not try it again and the answer would mean nothing. The join makes the flag safe to read
// afterwards. The count is still 0 at this point; release_areas_key raises it, so the probe runs
// once.
int lock_probe_key(void* window) {
    if (g_key_reads == 0) {
        std::thread other([] {
            if (g_waiting_server->lock.try_lock()) {
                g_lock_free_in_wait = true;
                g_waiting_server->lock.unlock();
            }
        });
        other.join();
    }
    return release_areas_key(window);
}

TEST_F(News, SoupAreasFileHeldByThePacker) {
    struct Case {
        const char* name;
        int (*key)(void*);
        int imported;
        bool lock_free = false;
    } cases[] = {
        {.name = "let go after the first try", .key = release_areas_key, .imported = 1},
        {.name = "the server's lock is free during the wait", .key = lock_probe_key, .imported = 1, .lock_free = true},
        {.name = "Alt+T ends the wait", .key = abort_key, .imported = 0},
    };
    for (const Case& c : cases) {
        SetUp();
        gateway(NEWS_SOUP, {"fido.test"}, [&](NewsServer* s) { s->set_soup_directory(spool.c_str()); });
        g_soup_dir = spool;
        g_key_reads = 0;
        // Taken from the configuration of this case. The server of the last case went with its
        // TearDown, so the pointer has to be set again each time.
        g_waiting_server = cfg->entries[0]->area->server;
        g_lock_free_in_wait = false;
        // Held: "areas" names a directory, which does not open as a file.
        std::filesystem::create_directories(spool + "held");
        std::filesystem::create_directory_symlink(spool + "held", spool + "areas");
        write_text(spool + "areas.real", "0001\tfido.test\tun\n");
        write_text(spool + "0001.msg", rnews(article("fido.test", "Text")));
        // The hooks are local to this pass of the loop, so they are unset again before it ends.
        // The shortened retry period is put back with them, since both settings are process-wide.
        NetHooks hooks;
        hooks.key = c.key;
        net_set_hooks(&hooks);
        news_set_retry_period(20);
        // The key is read from the task's window.
        window_settings() = WindowSettings{};
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        window_system_init();
        void* slot = nullptr;
        NntpSession* none = nullptr;
        EXPECT_EQ(c.imported, news_import_server(cfg->entries[0].get(), &none, news_import_window(&slot, 1)))
            << c.name;
        windows_close_all();
        console_shutdown();
        console_use_backend(CONSOLE_BACKEND_AUTO);
        EXPECT_LE(1, g_key_reads) << c.name << ": the first try failed and the wait watched the key";
        if (c.lock_free) {
            EXPECT_TRUE(g_lock_free_in_wait) << c.name;
        }
        net_set_hooks(nullptr);
        news_set_retry_period(0);
        // Aborted, everything stays for the next poll.
        if (c.imported == 0) {
            // The article had a known area and would have been gated, so an unchanged message file
            // shows that the abort came before anything was taken from it.
            EXPECT_EQ(rnews(article("fido.test", "Text")), read_text(spool + "0001.msg"));
        }
        TearDown();
    }
}

TEST_F(News, ImportWindowShowsTheServerTheAreaAndTheArticle) {
    window_settings() = WindowSettings{};
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_input((spool + "*.bag").c_str()); });
    g_results["Kept"] = 2;
    void* slot = nullptr;
    ConsoleWindow* w = news_import_window(&slot, 1);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(w, news_import_window(&slot, 1)) << "the slot keeps its window";
    // Rows are counted from 1 here, as on the screen, and from 0 by window_row. Trailing blanks
    // are cut; for a blank row the search finds nothing, the added 1 wraps that result to 0, and
    // the row comes out as an empty string.
    auto row = [&](int r) {
        std::string text = window_row(w, r - 1);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    write_text(spool + "a.bag", rnews(article("fido.test", "Gated")));
    NntpSession* none = nullptr;
    EXPECT_EQ(1, news_import_server(cfg->entries[0].get(), &none, w));
    EXPECT_NE(std::string::npos, row(2).find("Server:  " + spool + "*.bag")) << row(2);
    EXPECT_NE(std::string::npos, row(3).find("Area:    fido.test")) << row(3);
    EXPECT_NE(std::string::npos, row(5).find("From:    Poster <p@example.net>")) << row(5);
    EXPECT_NE(std::string::npos, row(6).find("Subject: Gated")) << row(6);
    // The separators run across the window between the two pairs of rows.
    for (int r : {4, 7})
        EXPECT_EQ(std::string::npos, window_row(w, r - 1).substr(2, 76).find(' ')) << "row " << r;
    // A kept article clears the area it was not gated to; a shorter value leaves nothing of the last.
    news_poll_begin();
    write_text(spool + "b.bag", rnews(article("fido.test", "Kept")));
    EXPECT_EQ(0, news_import_server(cfg->entries[0].get(), &none, w));
    EXPECT_NE(std::string::npos, row(3).find("Area:")) << row(3);
    EXPECT_EQ(std::string::npos, row(3).find("fido.test")) << row(3);
    EXPECT_NE(std::string::npos, row(6).find("Subject: Kept")) << row(6);
    // "Kept" is one character shorter than "Gated". Written over it without clearing the rest of
    // the field, it would read "Keptd".
    EXPECT_EQ(std::string::npos, row(6).find("Keptd")) << row(6);
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

TEST(SoupOrder, LengthsMostSignificantByteFirst) {
    uint8_t b[4];
    // Writing and reading back would also agree if both used the wrong order, so the first and the
    // last byte are checked on their own.
    soup_length_put(b, 0x01020304);
    EXPECT_EQ(0x01, b[0]);
    EXPECT_EQ(0x04, b[3]);
    EXPECT_EQ(0x01020304u, soup_length_get(b));
}

// ---- import from NNTP

std::list<NntpStub> g_stubs;
// Starts a scripted server on one end of a memory connection and leaves the other end for the stub
// connect function to hand out. The script holds the server's replies in order, beginning with the
// greeting, which answers no command. The stubs sit in a list because its elements do not move
// when more are added, so the reference returned stays valid until g_stubs is cleared.
NntpStub& stub_server(std::vector<std::string> script) {
    NetConnection *client = nullptr, *end = nullptr;
    net_memory_pair(&client, &end);
    nntp_stub_ends.push_back(client);
    g_stubs.emplace_back();
    g_stubs.back().start(end, std::move(script));
    return g_stubs.back();
}

// Adds an NNTP server that is reached through the stub connect function. A test sets up its script
// with stub_server after SetUp, because SetUp clears the connections left waiting.
struct NntpNews : News {
    NntpSession* session = nullptr;
    void SetUp() override {
        News::SetUp();
        nntp_stub_ends.clear();
        nntp_stub_connects = 0;
        news_set_connect_function(nntp_stub_connect);
        gateway(NEWS_NNTP, {"fido.test"}, [](NewsServer* s) { s->set_nntp_timeout(30); });
    }
    // The session quits while the stub at its far end still exists. Setting the pointer to null
    // matters in tests that call TearDown per case: the framework's own call follows, and would
    // otherwise delete the session twice. Several tests have already quit the session themselves
    // to read the stub's log, so nntp_quit is called a second time on those.
    void TearDown() override {
        if (session) {
            nntp_quit(session);
            delete session;
        }
        session = nullptr;
        g_stubs.clear();
        News::TearDown();
    }
    // The status line and the closing dot end in CRLF, but the article keeps its bare newlines. It
    // ends with one, so the dot stands at the start of a line, where it marks the end.
    static std::string fetched(int n, const std::string& subject) {
        std::string a = article("fido.test", subject);
        return "220 " + std::to_string(n) + " <" + subject + "@example.net> article\r\n" + a + ".\r\n";
    }
    // Tab-separated fields: number, subject, author, date, Message-ID, references (empty here),
    // bytes and lines. Numbers and subjects have to agree with the fetched() replies of the same
    // script.
    static std::string overview(std::vector<std::pair<int, std::string>> articles) {
        std::string o = "224 Overview information follows\r\n";
        for (auto& [n, s] : articles)
            o += std::to_string(n) + "\t" + s + "\tPoster <p@example.net>\tdate\t<" + s + "@example.net>\t\t10\t1\r\n";
        return o + ".\r\n";
    }
    // The field is unsigned, but the mark may be negative; the cast brings back the sign of a
    // stored -20.
    int32_t mark() { return int32_t(cfg->entries[0]->area->state.high_water()); }
};

TEST_F(NntpNews, TheMarkPassesOnlyWhatWasGated) {
    // With A2 kept, A1 moves the mark to 1, A2 is offered and stops the listing, and A3 is never
    // asked for. The next poll starts again at A2. If the mark went past a kept article, that
    // article would be lost. The subjects listed are those offered, so the kept one is among them.
    struct Case {
        int32_t mark;
        const char* kept;        // the subject whose gating keeps it, or none
        uint8_t options;         // area option bit 0: keep the mark
        int32_t mark_after;
        std::vector<std::string> gated;
    } cases[] = {
        {.mark = 0, .kept = nullptr, .options = 0, .mark_after = 3, .gated = {"A1", "A2", "A3"}},
        // A kept article ends the listing for this poll with the mark just before it.
        {.mark = 0, .kept = "A2", .options = 0, .mark_after = 1, .gated = {"A1", "A2"}},
        {.mark = 0, .kept = "A1", .options = 0, .mark_after = 0, .gated = {"A1"}},
        {.mark = 0, .kept = nullptr, .options = 1, .mark_after = 0, .gated = {"A1", "A2", "A3"}},
    };
    for (const Case& c : cases) {
        SetUp();
        cfg->entries[0]->area->state.set_high_water(uint32_t(c.mark));
        cfg->entries[0]->area->state.set_area_options(c.options);
        if (c.kept) g_results[c.kept] = 2;
        NntpStub& s = stub_server({"200 ready\r\n", "200 posting ok\r\n", "211 3 1 3 fido.test\r\n",
                                   overview({{1, "A1"}, {2, "A2"}, {3, "A3"}}), fetched(1, "A1"), fetched(2, "A2"),
                                   fetched(3, "A3"), "205 bye\r\n"});
        import(&session);
        EXPECT_EQ(c.gated, subjects()) << c.mark_after;
        EXPECT_EQ(c.mark_after, mark()) << (c.kept ? c.kept : "none");
        // The area counts as changed only if its mark moved. In the case with the option bit,
        // three articles are gated and the flag still stays clear.
        EXPECT_EQ(c.mark_after != c.mark, cfg->entries[0]->area->changed);
        // Quitting ends the conversation, and join waits for the stub's thread; the commands it
        // received are read only after that. The greeting answers nothing, so the reply at index 3
        // of the script belongs to received[2].
        nntp_quit(session);
        s.join();
        EXPECT_EQ("XOVER 1-3", s.received[2]);
        TearDown();
    }
}

TEST_F(NntpNews, NegativeMarkListsTheLastArticlesThenHoldsTheLast) {
    // A negative mark asks for a distance back from the group's last article: 100 - 20 = 80. Both
    // ends are included, so 80 to 100 makes 21 articles. Afterwards the mark is 100, a plain
    // position, and the next poll does not go back again.
    cfg->entries[0]->area->state.set_high_water(uint32_t(-20));
    std::vector<std::string> script = {"200 ready\r\n", "200 posting ok\r\n", "211 100 1 100 fido.test\r\n"};
    std::vector<std::pair<int, std::string>> listed;
    for (int n = 80; n <= 100; n++)
        listed.push_back({n, "N" + std::to_string(n)});
    script.push_back(overview(listed));
    for (int n = 80; n <= 100; n++)
        script.push_back(fetched(n, "N" + std::to_string(n)));
    script.push_back("205 bye\r\n");
    NntpStub& s = stub_server(script);
    EXPECT_EQ(21, import(&session));
    EXPECT_EQ(100, mark());
    nntp_quit(session);
    s.join();
    EXPECT_EQ("XOVER 80-100", s.received[2]);
}

TEST_F(NntpNews, MissingArticlesArePassedAndLostSessionsKeepTheRest) {
    // The replies answer the three fetches in turn. Article 1 is reported as gone, so the mark
    // passes it, or it would be asked for at each poll. Article 2 is gated. At "CLOSE" the
    // connection ends instead of delivering article 3, which leaves the mark at 2.
    NntpStub& s = stub_server({"200 ready\r\n", "200 posting ok\r\n", "211 3 1 3 fido.test\r\n",
                               overview({{1, "A1"}, {2, "A2"}, {3, "A3"}}), "430 No such article\r\n",
                               fetched(2, "A2"), "CLOSE"});
    EXPECT_EQ(1, import(&session));
    EXPECT_EQ(2, mark()) << "1 is gone from the server, 2 was gated, 3 comes again";
    s.join();
}

TEST_F(NntpNews, RulesRefuseOnTheHeaderBeforeTheBodyIsFetched) {
    auto spam_list = [] {
        RuleList l;
        l.set_kind(0);
        l.rules.push_back(make_match_rule(2, "Spam"));
        return l;
    };
    // Without rules an article is fetched whole. With a rule list in force the header comes alone
    // first, and the body follows only if the header passes: HEAD 1 shows Spam, so there is no
    // BODY 1. In the last case the template replaces the global list with an empty one, no rule is
    // left, and the fetch goes back to ARTICLE.
    struct Case {
        const char* name;
        bool global, in_template, replaces;
        std::vector<std::string> fetches; // the commands after XOVER
        std::vector<std::string> gated;
    } cases[] = {
        {.name = "no rules",
         .global = false,
         .in_template = false,
         .replaces = false,
         .fetches = {"ARTICLE 1", "ARTICLE 2"},
         .gated = {"Spam", "Good"}},
        {.name = "global rules",
         .global = true,
         .in_template = false,
         .replaces = false,
         .fetches = {"HEAD 1", "HEAD 2", "BODY 2"},
         .gated = {"Good"}},
        {.name = "template rules",
         .global = false,
         .in_template = true,
         .replaces = false,
         .fetches = {"HEAD 1", "HEAD 2", "BODY 2"},
         .gated = {"Good"}},
        {.name = "template replaces the global ones with none",
         .global = true,
         .in_template = false,
         .replaces = true,
         .fetches = {"ARTICLE 1", "ARTICLE 2"},
         .gated = {"Spam", "Good"}},
    };
    // Keeps the newline of the last header line but leaves out the empty line after it, because a
    // HEAD reply carries the header only. The import has to supply the separator when it joins the
    // two parts.
    auto head_of = [](int n, const std::string& subject) {
        std::string a = article("fido.test", subject);
        return "221 " + std::to_string(n) + " <" + subject + "@example.net> head\r\n" + a.substr(0, a.find("\n\n") + 1) +
               ".\r\n";
    };
    auto body_of = [](int n, const std::string& subject) {
        return "222 " + std::to_string(n) + " <" + subject + "@example.net> body\r\nText of " + subject + ".\r\n.\r\n";
    };
    for (const Case& c : cases) {
        SetUp();
        news_set_gate_function(capture_gate);
        g_article_texts.clear();
        GatewayEntry* e = cfg->entries[0].get();
        if (c.global) cfg->rules1.push_back(spam_list());
        if (c.in_template || c.replaces) {
            e->override_block = std::make_unique<GatewayOverride>();
            e->set_has_override(1);
            if (c.in_template) e->override_block->rules1.push_back(spam_list());
            e->override_block->set_replaces_rules_a(c.replaces);
        }
        std::vector<std::string> script = {"200 ready\r\n", "200 posting ok\r\n", "211 2 1 2 fido.test\r\n",
                                           overview({{1, "Spam"}, {2, "Good"}})};
        // The stub sends its replies in order, so the script has to foresee the kind of fetch. An
        // import that chose the other way would receive replies to commands it did not send.
        if (c.fetches[0] == "ARTICLE 1") {
            script.push_back(fetched(1, "Spam"));
            script.push_back(fetched(2, "Good"));
        } else {
            script.push_back(head_of(1, "Spam"));
            script.push_back(head_of(2, "Good"));
            script.push_back(body_of(2, "Good"));
        }
        script.push_back("205 bye\r\n");
        NntpStub& s = stub_server(script);
        EXPECT_EQ(int(c.gated.size()), import(&session)) << c.name;
        EXPECT_EQ(c.gated, subjects()) << c.name;
        // A refused article is done with: the mark passes it.
        EXPECT_EQ(2, mark()) << c.name;
        nntp_quit(session);
        s.join();
        // Cuts off the three commands up to and including XOVER, and the closing one at the end.
        // In the cases with rules seven commands come in and three remain.
        std::vector<std::string> fetches(s.received.begin() + 3, s.received.end() - 1);
        EXPECT_EQ(c.fetches, fetches) << c.name;
        // Header and body fetched apart make the same article file as one fetch.
        std::string good = article("fido.test", "Good");
        EXPECT_EQ(good.substr(0, good.find("\n\n") + 1), g_article_texts.back().substr(0, good.find("\n\n") + 1))
            << c.name;
        EXPECT_NE(std::string::npos, g_article_texts.back().find("\nText of Good.\r")) << c.name;
        // The task's article files and the listing go with it.
        EXPECT_EQ(std::vector<std::string>{}, files(work_dir)) << c.name;
        EXPECT_EQ(std::vector<std::string>{}, files(temp_dir)) << c.name;
        TearDown();
    }
}

// ---- export

struct Export : News {
    // Works like the NNTP import fixture's session, except that the connect function is not set by
    // SetUp: a test that needs a connection makes the session itself. For the other source types
    // the pointer stays null and TearDown skips it.
    NntpSession* session = nullptr;
    void SetUp() override {
        News::SetUp();
        // Needed when a table test calls SetUp again: the entry belongs to the queue of the case
        // before and must not receive another article.
        entry = nullptr;
        session = nullptr;
    }
    void TearDown() override {
        if (session) {
            nntp_quit(session);
            delete session;
        }
        session = nullptr;
        g_stubs.clear();
        News::TearDown();
    }
    // An article queued for the first area, as the gateway queues it.
    QueueEntry* entry = nullptr;
    // The first call makes the queue entry and later ones add their file to it, so articles queued
    // in a row are sent as one task. Setting entry to null in between makes the next article start
    // an entry of its own. The files lie in the work directory under made-up names.
    QueueEntry* queue_article(const std::string& text) {
        std::string path;
        make_temp_name(path, work_dir.c_str());
        write_text(path, text);
        if (!entry) entry = queue_entry_for_news(cfg->entries[0].get());
        return queue_files(entry, path.c_str(), nullptr, GATE_QUEUE_TEXT);
    }
    int send(QueueEntry* e) { return news_export_entries(e, &session, nullptr); }
};

TEST_F(Export, BagAndUucpBatchesOfTheQueuedArticles) {
    const std::string a1 = article("fido.test", "One"), a2 = article("fido.test", "Two");
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_output(spool.c_str()); });
    QueueEntry* e = queue_article(a1);
    queue_article(a2);
    // Both articles belong to one entry, so they share one bag. The Path line is added on export
    // and counts in the length: the first article has 108 bytes when queued and is announced with
    // 127.
    EXPECT_EQ(2, send(e));
    std::vector<std::string> bags = files(spool);
    ASSERT_EQ(1u, bags.size());
    EXPECT_EQ(rnews("Path: not-for-mail\n" + a1) + rnews("Path: not-for-mail\n" + a2), read_text(spool + bags[0]));
}

TEST_F(Export, TheWindowShowsEachFileBetweenItsSeparators) {
    window_settings() = WindowSettings{};
    console_use_backend(CONSOLE_BACKEND_MEMORY);
    ASSERT_EQ(console_init("test"), 1);
    window_system_init();
    // Progress display is a process-wide switch and is turned off again at the end of the test;
    // without it the box with bar and scale would have nothing to show.
    progress_enable(1);
    gateway(NEWS_BAG, {"fido.test"}, [&](NewsServer* s) { s->set_bag_output(spool.c_str()); });
    void* slot = nullptr;
    ConsoleWindow* w = news_export_window(&slot, 2);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(w, news_export_window(&slot, 2));
    QueueEntry* e = queue_article(article("fido.test", "One"));
    EXPECT_EQ(1, news_export_entries(e, &session, w));
    // Separators of 78 in rows 4 and 8; the progress box (bar and scale) in rows 5 to 7.
    for (int r : {4, 8}) {
        std::string row = window_row(w, r - 1);
        EXPECT_EQ(std::string::npos, row.substr(1, 78).find(' ')) << "row " << r << ": " << row;
    }
    // These two calls take the index from 0, unlike the loop above: 5 and 6 are the sixth and
    // seventh rows, the lower part of the box.
    EXPECT_NE(std::string::npos, window_row(w, 5).find("B/s")) << window_row(w, 5);
    EXPECT_NE(std::string::npos, window_row(w, 6).find("100")) << window_row(w, 6);
    progress_enable(0);
    windows_close_all();
    console_shutdown();
    console_use_backend(CONSOLE_BACKEND_AUTO);
}

TEST_F(Export, NntpEndCodesDecideWhatLeavesTheQueue) {
    // Being sent and leaving the queue are separate outcomes. After a 441 the number behind it
    // decides: 437 and 435 are final, so the file goes without being counted. A 441 without such a
    // number, or a 440, leaves the file in place for a later attempt.
    struct Case {
        const char* reply;
        int sent;
        bool leaves; // the article file goes with its entry
    } cases[] = {
        {.reply = "240 Article received\r\n", .sent = 1, .leaves = true},
        // Refused for good, or there already: off the queue, not counted.
        {.reply = "441 437 Unwanted newsgroup\r\n", .sent = 0, .leaves = true},
        {.reply = "441 435 Duplicate\r\n", .sent = 0, .leaves = true},
        {.reply = "441 Posting failed\r\n", .sent = 0, .leaves = false},
        {.reply = "440 Posting not allowed\r\n", .sent = 0, .leaves = false},
    };
    for (const Case& c : cases) {
        SetUp();
        nntp_stub_ends.clear();
        nntp_stub_connects = 0;
        gateway(NEWS_NNTP, {"fido.test"}, [](NewsServer* s) { s->set_nntp_timeout(30); });
        std::string text = article("fido.test", "Post") + ".dot line\n";
        QueueEntry* e = queue_article(text);
        std::string path;
        // The queued article is the one file in the work directory, so the loop ends with its
        // path. It has to be noted before sending, which may remove the file.
        for (const auto& f : std::filesystem::directory_iterator(work_dir)) path = f.path().string();
        // The 340 lets the article through in each case, so the reply under test always comes
        // after the text. That is why the stub holds one article even when posting is refused with
        // a 440.
        NntpStub& s = stub_server({"200 ready\r\n", "200 posting ok\r\n", "340 go ahead\r\n", c.reply, "205 bye\r\n"});
        session = new NntpSession;
        session->connect = nntp_stub_connect;
        EXPECT_EQ(c.sent, send(e)) << c.reply;
        EXPECT_EQ(!c.leaves, exists(path)) << c.reply;
        nntp_quit(session);
        s.join();
        ASSERT_EQ(1u, s.articles.size());
        // A line that starts with a dot is sent with a second one, because a lone dot ends the
        // article. The stub keeps the text as it came over the line, so the doubled dot is visible
        // here.
        EXPECT_NE(std::string::npos, s.articles[0].find("\n..dot line\n")) << "dot stuffed";
        TearDown();
    }
}

TEST_F(Export, TwoSoupTasksWriteTwoRepliesLines) {
    gateway(NEWS_SOUP, {"fido.test"}, [&](NewsServer* s) { s->set_soup_directory(spool.c_str()); });
    const std::string a1 = article("fido.test", "One"), a2 = article("fido.test", "Two");
    QueueEntry* first = queue_article(a1);
    EXPECT_EQ(1, send(first));
    // Makes queue_article open a new entry. The second export then runs as a task of its own and
    // has to find the number 0 taken by the first.
    entry = nullptr;
    QueueEntry* second = queue_article(a2);
    EXPECT_EQ(1, send(second));
    // The second task adds its line and takes the next number; writing the file anew would lose
    // the reply that is still waiting. The message files hold the articles as queued, with no Path
    // line in front as in a bag.
    EXPECT_EQ("0\tnews\tBn\n1\tnews\tBn\n", read_text(spool + "replies"));
    EXPECT_EQ(soup_binary(a1), read_text(spool + "0.msg"));
    EXPECT_EQ(soup_binary(a2), read_text(spool + "1.msg"));
}

TEST_F(Export, FailedArticleCutsTheJobBackAndTheNextStartsANewOne) {
    gateway(NEWS_UUCP, {"fido.test"}, [&](NewsServer* s) {
        s->set_uucp_directory(spool.c_str());
        s->set_uucp_system("gatewa");
        s->set_uucp_naming(1);
    });
    const std::string a1 = article("fido.test", "One"), a3 = article("fido.test", "Three");
    QueueEntry* e = queue_article(a1);
    queue_article(article("fido.test", "Two"));
    queue_article(a3);
    // The second article's file is gone by the time it is sent.
    std::vector<std::string> texts;
    // The made-up file names do not tell which article is which, so the second one is found by its
    // subject.
    for (const auto& f : std::filesystem::directory_iterator(work_dir)) texts.push_back(f.path().string());
    std::sort(texts.begin(), texts.end());
    ASSERT_EQ(3u, texts.size());
    std::string second;
    for (const std::string& t : texts)
        if (read_text(t).find("Subject: Two") != std::string::npos) second = t;
    std::filesystem::remove(second);
    // One goes into the first job. Two fails, and the job is cut back to the end of One, so that
    // no half-written article is left in it. Three then opens a second job. Two articles count as
    // sent.
    EXPECT_EQ(2, send(e));
    std::vector<std::string> data, execute;
    for (const std::string& name : files(spool)) {
        if (name.rfind("D.", 0) == 0) data.push_back(read_text(spool + name));
        if (name.rfind("X.", 0) == 0) execute.push_back(read_text(spool + name));
    }
    ASSERT_EQ(2u, data.size()) << "a new job after the failed article";
    // Sorted by content, since the job names are not checked here. The comparison is decided by
    // the length in the first line: 127 for One and 133 for Three, whose name is two characters
    // longer and occurs three times.
    std::sort(data.begin(), data.end());
    const std::string path = "Path: not-for-mail\n";
    EXPECT_EQ((std::vector<std::string>{rnews(path + a1), rnews(path + a3)}), data);
    ASSERT_EQ(2u, execute.size());
    EXPECT_NE(std::string::npos, execute[0].find("\nC rnews\n"));
}

} // namespace
