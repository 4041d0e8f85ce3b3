// Our news import beside suck, each taking the same 1,000 articles of one group from the same INN in
// the same run: ours fetches and gates them into FTN run packets, suck fetches them into one rnews
// batch. The figure is our articles per second divided by suck's (aim at least 0.8), the best of three
// runs each.
#include "mail/news/news.h"

#include "core/config/config.h"
#include "core/config/gateway.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"

#include "bench/bench_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int ARTICLES = 1000;
const char* const GROUP = "fido.bench";

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// One rnews batch of the articles, about 1.5 KB each.
std::string batch() {
    std::string b;
    for (int n = 1; n <= ARTICLES; n++) {
        std::string a = "Path: bench!not-for-mail\nFrom: Poster <poster@example.net>\nNewsgroups: " + std::string(GROUP) +
                        "\nSubject: Article " + std::to_string(n) + "\nMessage-ID: <bench" + std::to_string(n) +
                        "@example.net>\nDate: Sat, 19 Dec 2026 10:00:00 +0000\n\n";
        for (int line = 0; line < 20; line++)
            a += "Line " + std::to_string(line) + " of article " + std::to_string(n) + ", some text to fill it out.\n";
        b += "#! rnews " + std::to_string(a.size()) + "\n" + a;
    }
    return b;
}

bool wait_for_file(const std::string& path, pid_t owner) {
    for (int i = 0; i < 600; i++) {
        if (access(path.c_str(), F_OK) == 0) return true;
        int status;
        if (waitpid(owner, &status, WNOHANG) == owner) return false;
        poll(nullptr, 0, 50);
    }
    return false;
}

// Articles per second of our import into FTN packets, or 0 when not every article came.
double ours(const std::string& home, int port) {
    std::string inbound = home + "/inbound/", work = home + "/work/", temp = home + "/tmp/";
    for (const std::string& d : {inbound, work, temp})
        std::filesystem::create_directories(d);
    config_set_home(home.c_str());
    g_config.set_inbound_dir(inbound.c_str());
    g_config.set_secure_inbound_dir(inbound.c_str());
    g_config.set_work_dir(work.c_str());
    g_config.set_temp_dir(temp.c_str());
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}};
    lang_set_home(CORVANE_BINARY_DIR "/bin");
    lang_load_main();
    log_set_file((home + "/main.log").c_str());
    log_set_mask(0);

    GatewayConfig c;
    c.set_gateway_flags(0x20);
    c.set_line_width(70);
    c.akas.push_back({0, 2, 5020, 999, 0});
    c.servers.push_back(std::make_unique<NewsServer>());
    NewsServer* s = c.servers[0].get();
    s->set_host("inn");
    std::string hosts = "127.0.0.1:" + std::to_string(port);
    s->set_nntp_hosts(hosts.c_str());
    s->set_nntp_timeout(30);
    auto e = std::make_unique<GatewayEntry>();
    e->set_type_byte(GATEWAY_NEWS_AREA | 2u << 4);
    FtnAddress node{0, 2, 5020, 1, 0};
    address_store(e->node_address(), &node);
    e->set_attachment_mode(1);
    e->lines[4] = "FIDO.BENCH";
    e->area = std::make_unique<NewsArea>();
    e->area->line1 = GROUP;
    e->area->state.set_mail_entry_id(0xFFFF);
    c.entries.push_back(std::move(e));
    if (save_gateway_config(&c) != 1) return 0;
    unload_gateway_config();
    GatewayRef cfg = gateway_config();
    if (!cfg) return 0;
    cfg->entries[0]->area->node = node_for_news_area(cfg->entries[0].get());
    cfg->entries[0]->area->node->set_poll_mark(1);
    news_poll_begin();

    NntpSession* session = nullptr;
    double t0 = bench_now_seconds();
    int gated = news_import_server(cfg->entries[0].get(), &session, nullptr);
    gateway_close_run_packets();
    double t = bench_now_seconds() - t0;
    nntp_quit(session);
    delete session;
    news_poll_begin();
    cfg.reset();
    unload_gateway_config();
    if (gated != ARTICLES) {
        fprintf(stderr, "ours gated %d of %d\n", gated, ARTICLES);
        return 0;
    }
    return ARTICLES / t;
}

// Articles per second of suck into an rnews batch, or 0 when it failed.
double theirs(const std::string& home, int port) {
    std::string data = home + "/data", temp = home + "/tmp", msgs = home + "/msgs";
    for (const std::string& d : {data, temp, msgs})
        std::filesystem::create_directories(d);
    write_file(data + "/sucknewsrc", std::string(GROUP) + " 0\n");
    double t0 = bench_now_seconds();
    pid_t pid = bench_start({"suck", "127.0.0.1", "-N", std::to_string(port), "-dd", data, "-dt", temp, "-dm", msgs,
                             "-br", home + "/batch", "-M", "-q", "-c"},
                            true, true);
    int rc = bench_wait_exit(pid);
    double t = bench_now_seconds() - t0;
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(home + "/batch", ec);
    if (rc != 0 || ec || size < uintmax_t(ARTICLES) * 1000) {
        fprintf(stderr, "suck ended with %d, batch of %ju bytes\n", rc, ec ? 0 : size);
        return 0;
    }
    return ARTICLES / t;
}

} // namespace

int main() {
    if (access("/usr/lib/news/bin/innd", X_OK) != 0 || system("command -v suck >/dev/null") != 0) {
        printf("news import / suck: skipped (inn2 or suck missing)\n");
        return 0;
    }
    char pattern[] = "/tmp/news_bench.XXXXXX";
    std::string base = mkdtemp(pattern);
    chmod(base.c_str(), 0755);
    std::string inn = base + "/inn";
    mkdir(inn.c_str(), 0755);
    int port = bench_free_port();
    std::string script = CORVANE_SOURCE_DIR "/tests/interop/news/inn_peer.py";
    pid_t server = bench_start({"/usr/bin/python3", script, "serve", inn, std::to_string(port), GROUP}, true, true);
    double mine = 0, suck = 0;
    if (wait_for_file(inn + "/ready", server)) {
        write_file(base + "/batch", batch());
        std::string feed = "/usr/bin/python3 '" + script + "' rnews '" + inn + "' '" + base + "/batch'";
        if (system(feed.c_str()) == 0) {
            // Each reads the group from its start, three times in turn; the best of each counts (the
            // machine's other load comes and goes). suck first, so that both meet a warm spool.
            for (int round = 0; round < 3; round++) {
                std::string r = std::to_string(round);
                suck = std::max(suck, theirs(base + "/suck" + r, port));
                mine = std::max(mine, ours(base + "/ours" + r, port));
            }
        } else {
            fprintf(stderr, "rnews refused the batch\n");
        }
    } else {
        fprintf(stderr, "innd did not come up\n");
    }
    kill(server, SIGTERM);
    bench_wait_exit(server);
    std::filesystem::remove_all(base);
    printf("news import: %.0f articles/s, suck: %.0f articles/s\n", mine, suck);
    printf("news import / suck: %.2f (aim at least 0.8)\n", suck > 0 ? mine / suck : 0.0);
    return 0;
}
