// One echomail that crashwrite left in two areas of one news server, gated into one article naming
// both groups under the Message-ID of its MSGID. (tavw posting such an article to INN is
// tests/interop/tavw/tavw_news_export.sh.)
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "mail/gateway/gate.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/records.h"
#include "tests/interop/peer_util.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QueueEntry* g_live = nullptr;
std::vector<std::string> g_texts;

struct Scan {
    GatewayConfig* cfg;
    size_t entry;
    int result = -1;
};

TEST(GatewayCrossPost, EchomailOfTwoAreasIsOneArticleNamingBothGroups) {
    REQUIRE_PEER("crashwrite");
    TempDir tmp;
    tmp.keep_after_failure = true;
    fs::path dir = tmp.path;
    fs::create_directories(dir / "home");
    config_set_home((dir / "home").c_str());
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    DomainEntry fido{};
    fido.bytes[0] = 2;
    memcpy(fido.bytes + 2, "fidonet", 7);
    g_config.domains = {fido};
    address_set_tables(g_config.akas, {}, g_config.domains);
    g_config.accounts.assign(1, MailAccount{});
    g_config.accounts[0].set_domain("gate.example");
    g_config.set_work_dir((dir / "home/").c_str());
    g_config.set_queue_dir((dir / "home/").c_str());

    GatewayConfig cfg;
    cfg.akas = {FtnAddress{0, 2, 5020, 999, 0}};
    cfg.set_gateway_flags(0x20);
    cfg.set_line_width(70);
    cfg.set_replacement_char('_');
    cfg.servers.push_back(std::make_unique<NewsServer>());
    cfg.servers[0]->set_host("news.example");
    for (const char* group : {"fido.one", "fido.two"}) {
        auto e = std::make_unique<GatewayEntry>();
        e->set_type_byte(GATEWAY_NEWS_AREA);
        e->set_account_mask(1);
        FtnAddress node{0, 2, 5020, 7, 0};
        address_store(e->node_address(), &node);
        e->lines[4] = std::string("AREA.") + (group + 5);
        e->area = std::make_unique<NewsArea>();
        e->area->line1 = group;
        e->area->state.set_mail_entry_id(0xFFFF);
        e->area->server = cfg.servers[0].get();
        cfg.entries.push_back(std::move(e));
    }
    // The news area's destination is a live queue entry, so the second area joins the first article.
    FtnAddress a{0, 2, 5020, 999, 0};
    g_live = queue_entry_get(&a, 0);
    ASSERT_NE(g_live, nullptr);
    std::ofstream(queue_file_name(g_live->id, "tq")).close();
    GatewayQueueOps ops{};
    ops.entry_for_news = [](GatewayEntry*) { return g_live; };
    ops.queue_files = [](const void*, const char* paths, const char*, uint32_t, const char*, uint32_t) {
        g_texts.push_back(paths);
        return g_live;
    };
    gateway_set_queue_ops(&ops);

    std::ofstream(dir / "text.txt") << "\001MSGID: 2:5020/7 12345678\nOne text for two groups.\n";
    for (size_t i = 0; i < cfg.entries.size(); i++) {
        fs::path in = dir / ("in" + std::to_string(i));
        fs::create_directories(in);
        std::string command = "cd '" + in.string() +
                              "' && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/7 TONAME All "
                              "TOADDR 2:5020/999 SUBJECT 'Cross' AREA " +
                              cfg.entries[i]->lines[4] +
                              " NOMSGID PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 TEXT '" +
                              (dir / "text.txt").string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        for (const auto& f : fs::directory_iterator(in)) {
            Scan scan{&cfg, i};
            pkt_scan_messages(
                f.path().c_str(),
                [](FtnMessage* m, const FtnAddress*, void* cookie) {
                    Scan* s = static_cast<Scan*>(cookie);
                    GatewayMail mail;
                    EXPECT_EQ(gateway_build_mail(m, *s->cfg, s->entry, time(nullptr), &mail), 1);
                    mail.mark = gateway_mark_of(m, false);
                    s->result = gateway_queue_mail(&mail, m);
                    return 0;
                },
                1, &scan);
            EXPECT_EQ(scan.result, 1);
        }
    }
    // One article, naming both groups.
    ASSERT_EQ(g_texts.size(), 1u);
    std::string article = slurp(g_texts[0]);
    EXPECT_EQ(article.rfind("Newsgroups: fido.one,fido.two\n", 0), 0u) << article;

    EXPECT_NE(article.find("\nMessage-ID: <12345678@f7.n5020.z2.fidonet>\n"), std::string::npos) // zone 2's domain
        << article;

    gateway_set_queue_ops(nullptr);
    gateway_articles_free();
    gateway_pending_clear();
    queue_flush();
    g_config.accounts.clear();
    address_set_tables({}, {}, {});
}

} // namespace
