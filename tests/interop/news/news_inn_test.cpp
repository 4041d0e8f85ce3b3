// The news tasks against a throwaway INN: articles posted with nntplib imported from two groups, each
// gated once also by two tasks that share the listings; queued articles posted by NNTP (a duplicate
// leaves the queue) and written as UUCP jobs and ".bag" batches, plain and compressed, that INN's
// rnews takes with every article in its overview.
#include "mail/news/news.h"
#include "tests/interop/news/inn_peer.h"

#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "mail/gateway/gate.h"
#include "mail/gateway/gateway.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

// Runs the news import and export tasks against a live INN and checks both sides: what the tasks
// report and what INN holds. For imports, record_gate takes the place of the real gate and
// collects its calls in g_gated, under g_lock because two threads import at once. NewsInn writes a
// gateway configuration and loads it back; NewsExportInn adds the queueing of articles. A test
// must start INN before it calls gateway(), which copies the server's port into the configuration.
std::mutex g_lock;
std::vector<std::string> g_gated; // "entry subject"
int record_gate(const char*, int entry, NewsArticleInfo* info, bool* refused) {
    std::lock_guard<std::mutex> held(g_lock);
    g_gated.push_back(std::to_string(entry) + " " + info->subject);
    *refused = false;
    return 0;
}

std::string article(const std::string& group, const std::string& subject) {
    return "From: Poster <p@example.net>\nNewsgroups: " + group + "\nSubject: " + subject + "\nMessage-ID: <" +
           subject + "@example.net>\nDate: Sat, 19 Dec 2026 10:00:00 +0000\n\nText of " + subject +
           ".\n..and a line with dots\n";
}

struct NewsInn : QueueHome {
    InnPeer inn;
    GatewayRef cfg;
    std::string out;

    void SetUp() override {
        QueueHome::SetUp();
        out = home + "/out/";
        std::filesystem::create_directories(out);
        unload_gateway_config();
        news_poll_begin();
        news_set_gate_function(record_gate);
        g_gated.clear();
    }
    void TearDown() override {
        news_poll_begin();
        // Takes record_gate out again, so that nothing run after this fixture reaches it.
        news_set_gate_function(nullptr);
        cfg.reset();
        unload_gateway_config();
        QueueHome::TearDown();
    }
    // Makes one server of the given type with one entry per group, and leaves the loaded
    // configuration in cfg.
    void gateway(int type, const std::vector<std::string>& groups, int compression = 0) {
        GatewayConfig c;
        c.set_gateway_flags(0x20);
        c.akas.push_back({0, 2, 5020, 999, 0});
        c.servers.push_back(std::make_unique<NewsServer>());
        NewsServer* s = c.servers[0].get();
        s->set_source_type(uint32_t(type));
        s->set_compression(uint32_t(compression));
        s->set_host("inn");
        s->set_nntp_hosts(inn.hosts().c_str());
        s->set_nntp_timeout(30);
        if (type == NEWS_UUCP) {
            s->set_uucp_directory(out.c_str());
            s->set_uucp_system("innsys");
            s->set_uucp_naming(1);
        }
        if (type == NEWS_BAG) s->set_bag_output(out.c_str());
        for (const std::string& g : groups) {
            auto e = std::make_unique<GatewayEntry>();
            e->set_type_byte(GATEWAY_NEWS_AREA);
            e->lines[4] = "AREA." + g;
            e->area = std::make_unique<NewsArea>();
            e->area->line1 = g;
            e->area->state.set_mail_entry_id(0xFFFF);
            c.entries.push_back(std::move(e));
        }
        ASSERT_EQ(save_gateway_config(&c), 1);
        // Without the unload, gateway_config() could hand back a configuration loaded earlier
        // instead of the one just saved.
        unload_gateway_config();
        cfg = gateway_config();
        for (auto& e : cfg->entries) {
            // Set on the loaded entries, since those in c go away when this method returns.
            e->area->node = node_for_news_area(e.get());
            e->area->node->set_poll_mark(1);
        }
    }
    // Both ends are included: 31 to 40 writes ten files and posts S31 to S40.
    std::vector<std::string> post(const std::string& group, int from, int to) {
        std::vector<std::string> files;
        for (int n = from; n <= to; n++) {
            files.push_back(home + "/post" + std::to_string(n));
            write_text(files.back(), article(group, "S" + std::to_string(n)));
        }
        EXPECT_EQ(0, inn.post(files));
        return files;
    }
};

TEST_F(NewsInn, TwoTasksShareTheListingsAndGateEachArticleOnce) {
    REQUIRE_INN();
    ASSERT_TRUE(inn.start("fido.test,fido.other"));
    post("fido.test", 1, 30);
    post("fido.other", 31, 40);
    gateway(NEWS_NNTP, {"fido.test", "fido.other"});
    NntpSession* sessions[2] = {};
    int gated[2] = {};
    // Both threads start from the first entry, yet articles of the second group are expected too:
    // one call serves all groups of the server. Each thread writes only its own slots, which are
    // read after the joins.
    std::thread a([&] { gated[0] = news_import_server(cfg->entries[0].get(), &sessions[0], nullptr); });
    std::thread b([&] { gated[1] = news_import_server(cfg->entries[0].get(), &sessions[1], nullptr); });
    a.join();
    b.join();
    // How the articles divide between the tasks depends on timing; only the sum is fixed.
    EXPECT_EQ(40, gated[0] + gated[1]);
    // The threads record in no fixed order; sorting puts equal records side by side, where
    // adjacent_find can see them.
    std::sort(g_gated.begin(), g_gated.end());
    EXPECT_EQ(40u, g_gated.size());
    EXPECT_EQ(g_gated.end(), std::adjacent_find(g_gated.begin(), g_gated.end())) << "an article gated twice";
    for (const std::string& g : g_gated) {
        // For "2 S31" the number starts two places after the blank, so n is 31 and the entry must
        // be 2. Entries count from 1 here.
        int n = std::stoi(g.substr(g.find(" S") + 2));
        EXPECT_EQ(n <= 30 ? "1" : "2", g.substr(0, 1)) << g;
    }
    EXPECT_EQ(30u, cfg->entries[0]->area->state.high_water());
    // INN numbers articles within each group, so S31 to S40 are 1 to 10 in this one and the mark
    // is 10, not 40.
    EXPECT_EQ(10u, cfg->entries[1]->area->state.high_water());
    for (NntpSession* s : sessions) {
        nntp_quit(s);
        delete s;
    }
    // The next poll finds nothing new.
    news_poll_begin();
    g_gated.clear();
    NntpSession* again = nullptr;
    // With the marks at 30 and 10, a new poll has nothing left to gate.
    EXPECT_EQ(0, news_import_server(cfg->entries[0].get(), &again, nullptr));
    nntp_quit(again);
    delete again;
}

struct NewsExportInn : NewsInn {
    QueueEntry* entry = nullptr;
    void queue_article(const std::string& text) {
        std::string path;
        make_temp_name(path, work_dir.c_str());
        write_text(path, text);
        // The first article makes the queue entry and later ones join it. A test sets entry to
        // null to begin a new one.
        if (!entry) entry = queue_entry_for_news(cfg->entries[0].get());
        ASSERT_TRUE(queue_files(entry, path.c_str(), nullptr, GATE_QUEUE_TEXT));
    }
};

TEST_F(NewsExportInn, PostedArticlesAsInnStoresThemAndDuplicatesLeaveTheQueue) {
    REQUIRE_INN();
    ASSERT_TRUE(inn.start("fido.test"));
    gateway(NEWS_NNTP, {"fido.test"});
    queue_article(article("fido.test", "P1"));
    queue_article(article("fido.test", "P2"));
    NntpSession* session = nullptr;
    EXPECT_EQ(2, news_export_entries(entry, &session, nullptr));
    nntp_quit(session);
    delete session;
    std::string stored = inn.article("<P1@example.net>");
    // A leading dot is doubled on the wire and the server removes one. Had the sender not doubled
    // it, the line would come back as ".and a line".
    EXPECT_NE(std::string::npos, stored.find("\n\nText of P1.\n..and a line with dots\n")) << stored;
    // Queued again: INN has them; they leave the queue all the same.
    entry = nullptr;
    queue_article(article("fido.test", "P1"));
    session = nullptr;
    // A duplicate is not counted as sent, hence 0.
    EXPECT_EQ(0, news_export_entries(entry, &session, nullptr));
    nntp_quit(session);
    delete session;
    EXPECT_NE(std::string::npos, log_text().find("The news server has the article already: 441 435")) << log_text();
    queue_lock();
    bool left = false;
    // A finished entry may still be in the list, so only a news entry without QE_DONE counts as
    // left. The queue stays locked for the walk.
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        left = left || (e->node && e->node->send_kind() == NODE_KIND_NEWS && !(e->flags & QE_DONE));
    queue_unlock();
    EXPECT_FALSE(left);
}

TEST_F(NewsExportInn, UucpAndBagBatchesPassRnews) {
    REQUIRE_INN();
    ASSERT_TRUE(inn.start("fido.test"));
    struct Case {
        int type, compression;
        const char* first_line; // of the batch INN reads
    } cases[] = {
        {.type = NEWS_BAG, .compression = 0, .first_line = "#! rnews "},
        {.type = NEWS_UUCP, .compression = 0, .first_line = "#! rnews "},
        {.type = NEWS_UUCP, .compression = 1, .first_line = "#! gunbatch"},
    };
    // One pack record of 85 bytes, with the command at offset 0 and its type at 80, for the
    // compressed case.
    g_config.lists[CMD_LIST_PACK].entry_size = 85;
    g_config.lists[CMD_LIST_PACK].count = 1;
    g_config.lists[CMD_LIST_PACK].data.assign(85, 0);
    strcpy(reinterpret_cast<char*>(g_config.lists[CMD_LIST_PACK].entry(0)), "gzip -c");
    strcpy(reinterpret_cast<char*>(g_config.lists[CMD_LIST_PACK].entry(0) + 80), "GZ");
    // Runs on across the cases, giving B1 to B9; a repeated Message-ID would be a duplicate to
    // INN.
    int n = 0;
    for (const Case& c : cases) {
        // Emptied so that the search below finds only this case's files.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        // The old entry came from the previous configuration, so it is dropped before gateway()
        // loads the next.
        entry = nullptr;
        cfg.reset();
        gateway(c.type, {"fido.test"}, c.compression);
        std::vector<std::string> subjects;
        for (int i = 0; i < 3; i++) {
            subjects.push_back("B" + std::to_string(++n));
            queue_article(article("fido.test", subjects.back()));
        }
        NntpSession* session = nullptr;
        EXPECT_EQ(3, news_export_entries(entry, &session, nullptr));
        std::string batch;
        for (const auto& f : std::filesystem::directory_iterator(out)) {
            std::string name = f.path().filename().string();
            // A bag is taken whatever its name. A UUCP job has a "D." file with the batch and an
            // "X." file naming the command to run, which must be rnews.
            if (c.type == NEWS_BAG || name.rfind("D.", 0) == 0) batch = f.path().string();
            if (name.rfind("X.", 0) == 0) {
                EXPECT_NE(std::string::npos, read_text(f.path()).find("\nC rnews\n"));
            }
        }
        ASSERT_FALSE(batch.empty());
        // rfind with position 0 can match only at the start, so this tests the batch's first
        // bytes.
        EXPECT_EQ(0u, read_text(batch).rfind(c.first_line, 0)) << batch;
        // Opens the directory and the batch to other users, as INN's programs may not run under
        // the test's own.
        std::filesystem::permissions(out, std::filesystem::perms(0755));
        std::filesystem::permissions(batch, std::filesystem::perms(0644));
        EXPECT_EQ(0, inn.rnews(batch));
        std::string listed;
        // The articles may reach the overview some time after rnews ends, so the listing is
        // fetched up to 100 times, 50 ms apart, until all three show.
        for (int tries = 0; tries < 100; tries++) {
            listed = inn.xover("fido.test");
            bool all = true;
            for (const std::string& s : subjects)
                all = all && listed.find("<" + s + "@example.net>") != std::string::npos;
            if (all) break;
            poll(nullptr, 0, 50);
        }
        for (const std::string& s : subjects)
            EXPECT_NE(std::string::npos, listed.find("<" + s + "@example.net>")) << s << "\n" << listed;
    }
    // g_config is global, so the pack command must not stay behind for other tests.
    g_config.lists[CMD_LIST_PACK].data.clear();
    g_config.lists[CMD_LIST_PACK].count = 0;
}

} // namespace
