// Reading and writing "gateway.tav", and the write-back of the news state.
#include "core/config/gateway.h"
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/log/log.h"

namespace {

int64_t mtime_ns(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void read_header_lists(ConfigReader& in, std::vector<HeaderListEntry>* a, unsigned na,
                       std::vector<HeaderListEntry>* b, unsigned nb) {
    a->assign(na, HeaderListEntry{});
    b->assign(nb, HeaderListEntry{});
    for (HeaderListEntry& e : *a)
        in.take(e.bytes, HEADER_ENTRY_SIZE);
    for (HeaderListEntry& e : *b)
        in.take(e.bytes, HEADER_ENTRY_SIZE);
    for (HeaderListEntry& e : *a)
        e.text = in.line();
    for (HeaderListEntry& e : *b)
        e.text = in.line();
}

// Counts of the file are one or two bytes; what does not fit a count is not written, or the reader
// would take the rest for what follows.
size_t count_of(size_t size, size_t most) {
    if (size > most)
        log_write(LOG_ERROR, "gateway.tav: %zu items do not fit a count of at most %zu.", size, most);
    return size < most ? size : most;
}

void write_header_lists(ConfigWriter& w, const std::vector<HeaderListEntry>& a, size_t na,
                        const std::vector<HeaderListEntry>& b, size_t nb) {
    for (size_t i = 0; i < na; i++)
        w.put(a[i].bytes, HEADER_ENTRY_SIZE);
    for (size_t i = 0; i < nb; i++)
        w.put(b[i].bytes, HEADER_ENTRY_SIZE);
    for (size_t i = 0; i < na; i++)
        w.line(a[i].text);
    for (size_t i = 0; i < nb; i++)
        w.line(b[i].text);
}

void read_override(ConfigReader& in, GatewayOverride* o) {
    in.take(o->bytes, GATEWAY_OVERRIDE_SIZE);
    o->line1 = in.line();
    o->line2 = in.line();
    read_header_lists(in, &o->headers1, o->bytes[3], &o->headers2, o->bytes[4]);
    read_rule_lists(in, &o->rules1, o->bytes[0]);
    read_rule_lists(in, &o->rules2, o->bytes[1]);
    read_rules(in, &o->rules, o->bytes[56]);
}

bool read_mailing_list(ConfigReader& in, GatewayEntry* entry) {
    auto list = std::make_unique<MailingList>();
    in.take(list->bytes, MAILING_LIST_SIZE);
    for (std::string& l : list->lines)
        l = in.line();
    if (list->has_extra())
        for (std::string& l : list->extra)
            l = in.line();
    uint32_t next = cfg_get32(list->bytes);
    list->members.resize(list->member_count());
    for (MailingListMember& m : list->members) {
        if (!in.seek(next)) return false;
        in.take(m.bytes, LIST_MEMBER_SIZE);
        m.text1 = in.line();
        m.text2 = in.line();
        next = cfg_get32(m.bytes);
    }
    list->entry = entry;
    entry->list = std::move(list);
    return !in.failed;
}

void read_news_area(ConfigReader& in, GatewayConfig* cfg, GatewayEntry* entry) {
    auto area = std::make_unique<NewsArea>();
    area->state_offset = uint32_t(in.pos);
    in.take(area->state, NEWS_STATE_SIZE);
    area->line1 = in.line();
    area->line2 = in.line();
    unsigned server = area->state[4];
    if (server < cfg->servers.size()) area->server = cfg->servers[server].get();
    entry->area = std::move(area);
}

void release(GatewayConfig* cfg) {
    for (auto& e : cfg->entries)
        if (e->area && e->area->node) {
            delete e->area->node;
            e->area->node = nullptr;
        }
    GatewayConfig empty_head;
    memcpy(cfg->bytes, empty_head.bytes, sizeof cfg->bytes);
    cfg->line1.clear();
    cfg->line2.clear();
    cfg->akas.clear();
    cfg->headers1.clear();
    cfg->headers2.clear();
    cfg->rules1.clear();
    cfg->rules2.clear();
    cfg->servers.clear();
    cfg->entries.clear();
    cfg->loaded = false;
}

} // namespace

int parse_gateway_config(const uint8_t* data, size_t size, GatewayConfig* cfg) {
    release(cfg);
    ConfigReader in(data, size);
    in.take(cfg->bytes, GATEWAY_HEAD_SIZE);
    cfg->line1 = in.line();
    cfg->line2 = in.line();
    uint8_t a[FTN_ADDRESS_BYTES];
    for (unsigned i = 0; i < cfg->aka_count() && !in.failed; i++) {
        in.take(a, sizeof a);
        cfg->akas.push_back(address_load(a));
    }
    read_header_lists(in, &cfg->headers1, cfg->bytes[8], &cfg->headers2, cfg->bytes[9]);
    read_rule_lists(in, &cfg->rules1, cfg->bytes[4]);
    read_rule_lists(in, &cfg->rules2, cfg->bytes[5]);
    for (unsigned i = 0; i < cfg->bytes[6] && !in.failed; i++) {
        auto server = std::make_unique<NewsServer>();
        in.take(server->bytes, NEWS_SERVER_SIZE);
        cfg->servers.push_back(std::move(server));
    }
    for (unsigned i = 0; i < cfg->entry_count() && !in.failed; i++) {
        auto entry = std::make_unique<GatewayEntry>();
        in.take(entry->bytes, GATEWAY_ENTRY_SIZE);
        for (std::string& l : entry->lines)
            l = in.line();
        if (entry->has_override()) {
            entry->override_block = std::make_unique<GatewayOverride>();
            read_override(in, entry->override_block.get());
        }
        if (entry->type() == GATEWAY_MAILING_LIST && !read_mailing_list(in, entry.get())) break;
        if (entry->type() == GATEWAY_NEWS_AREA) read_news_area(in, cfg, entry.get());
        uint32_t next = cfg_get32(entry->bytes);
        cfg->entries.push_back(std::move(entry));
        if (i + 1 < cfg->entry_count()) in.seek(next);
    }
    if (in.failed) {
        log_write(LOG_ERROR,
                  "gateway.tav does not hold together (a count or an offset points past its end).");
        release(cfg);
        return 0;
    }
    cfg->loaded = true;
    return 1;
}

int load_gateway_config_from(const char* path, GatewayConfig* cfg) {
    std::vector<uint8_t> data;
    struct stat st;
    if (!config_load_file_stat(path, &data, &st)) return 0;
    if (!parse_gateway_config(data.data(), data.size(), cfg)) return 0;
    cfg->file_dev = st.st_dev;
    cfg->file_ino = st.st_ino;
    cfg->file_size = st.st_size;
    cfg->file_mtime_ns = mtime_ns(st);
    return 1;
}

int load_gateway_config(GatewayConfig* cfg) {
    char path[600];
    return config_home_path(path, sizeof path, "gateway.tav") && load_gateway_config_from(path, cfg);
}

int free_gateway_config(GatewayConfig* cfg) {
    int written = 0;
    BufferedFile* fd = nullptr;
    bool refused = false;
    char path[600];
    for (auto& e : cfg->entries) {
        if (!e->area || !e->area->changed || refused) continue;
        if (!fd) {
            struct stat st;
            if (!cfg->loaded || !config_home_path(path, sizeof path, "gateway.tav") ||
                stat(file_sys_path(path).c_str(), &st) != 0 || st.st_dev != cfg->file_dev ||
                st.st_ino != cfg->file_ino || st.st_size != cfg->file_size ||
                mtime_ns(st) != cfg->file_mtime_ns) {
                log_write(LOG_ERROR, "gateway.tav changed since it was read; the news state is not written.");
                refused = true;
                continue;
            }
            fd = file_open(path, "wbCs"); // open existing, in place: never truncated
            if (!fd) {
                log_write(LOG_ERROR, "Cannot open %s to write the news state.", path);
                refused = true;
                continue;
            }
        }
        if (config_write_at(fd, e->area->state_offset, e->area->state, NEWS_STATE_SIZE)) {
            written++;
            e->area->changed = false;
        } else {
            log_write(LOG_ERROR, "Cannot write the news state into %s.", path);
        }
    }
    if (fd) file_close(fd);
    release(cfg);
    return written;
}

void gateway_image_build(const GatewayConfig& cfg, std::vector<uint8_t>* image) {
    ConfigWriter w;
    uint8_t head[GATEWAY_HEAD_SIZE];
    memcpy(head, cfg.bytes, sizeof head);
    size_t akas = count_of(cfg.akas.size(), 0xFFFF), entries = count_of(cfg.entries.size(), 0xFFFF);
    size_t rules1 = rule_list_count(cfg.rules1), rules2 = rule_list_count(cfg.rules2);
    size_t servers = count_of(cfg.servers.size(), 255);
    size_t headers1 = count_of(cfg.headers1.size(), 255), headers2 = count_of(cfg.headers2.size(), 255);
    cfg_put16(head, uint32_t(akas));
    cfg_put16(head + 2, uint32_t(entries));
    head[4] = uint8_t(rules1);
    head[5] = uint8_t(rules2);
    head[6] = uint8_t(servers);
    head[8] = uint8_t(headers1);
    head[9] = uint8_t(headers2);
    w.put(head, sizeof head);
    w.line(cfg.line1);
    w.line(cfg.line2);
    uint8_t a[FTN_ADDRESS_BYTES];
    for (size_t i = 0; i < akas; i++) {
        address_store(a, &cfg.akas[i]);
        w.put(a, sizeof a);
    }
    write_header_lists(w, cfg.headers1, headers1, cfg.headers2, headers2);
    write_rule_lists(w, cfg.rules1, rules1);
    write_rule_lists(w, cfg.rules2, rules2);
    for (size_t i = 0; i < servers; i++)
        w.put(cfg.servers[i]->bytes, NEWS_SERVER_SIZE);
    // An entry whose type asks for a block the reader will read gets an empty one when it has none.
    const GatewayOverride no_override;
    const MailingList no_list;
    const NewsArea no_area;
    for (size_t k = 0; k < entries; k++) {
        const GatewayEntry& e = *cfg.entries[k];
        size_t start = w.pos();
        w.put(e.bytes, GATEWAY_ENTRY_SIZE);
        for (const std::string& l : e.lines)
            w.line(l);
        if (e.has_override()) {
            const GatewayOverride& o = e.override_block ? *e.override_block : no_override;
            size_t o_rules1 = rule_list_count(o.rules1), o_rules2 = rule_list_count(o.rules2);
            size_t o_headers1 = count_of(o.headers1.size(), 255),
                   o_headers2 = count_of(o.headers2.size(), 255);
            size_t o_rules = count_of(o.rules.size(), 255);
            uint8_t ob[GATEWAY_OVERRIDE_SIZE];
            memcpy(ob, o.bytes, sizeof ob);
            ob[0] = uint8_t(o_rules1);
            ob[1] = uint8_t(o_rules2);
            ob[3] = uint8_t(o_headers1);
            ob[4] = uint8_t(o_headers2);
            ob[56] = uint8_t(o_rules);
            w.put(ob, sizeof ob);
            w.line(o.line1);
            w.line(o.line2);
            write_header_lists(w, o.headers1, o_headers1, o.headers2, o_headers2);
            write_rule_lists(w, o.rules1, o_rules1);
            write_rule_lists(w, o.rules2, o_rules2);
            write_rules(w, std::vector<MatchRule>(o.rules.begin(), o.rules.begin() + o_rules));
        }
        if (e.type() == GATEWAY_MAILING_LIST) {
            const MailingList& l = e.list ? *e.list : no_list;
            size_t members = count_of(l.members.size(), 0xFFFF);
            size_t at = w.pos();
            uint8_t lb[MAILING_LIST_SIZE];
            memcpy(lb, l.bytes, sizeof lb);
            cfg_put32(lb, 0);
            cfg_put16(lb + 4, uint32_t(members));
            w.put(lb, sizeof lb);
            for (const std::string& s : l.lines)
                w.line(s);
            if (l.has_extra())
                for (const std::string& s : l.extra)
                    w.line(s);
            size_t link = at; // the field that points at the next member
            for (size_t i = 0; i < members; i++) {
                const MailingListMember& m = l.members[i];
                w.patch32(link, uint32_t(w.pos()));
                link = w.pos();
                uint8_t mb[LIST_MEMBER_SIZE];
                memcpy(mb, m.bytes, sizeof mb);
                cfg_put32(mb, 0);
                w.put(mb, sizeof mb);
                w.line(m.text1);
                w.line(m.text2);
            }
        }
        if (e.type() == GATEWAY_NEWS_AREA) {
            const NewsArea& area = e.area ? *e.area : no_area;
            w.put(area.state, NEWS_STATE_SIZE);
            w.line(area.line1);
            w.line(area.line2);
        }
        w.patch32(start, uint32_t(w.pos()));
    }
    image->swap(w.data);
}

int save_gateway_config(GatewayConfig* cfg) {
    std::vector<uint8_t> image;
    gateway_image_build(*cfg, &image);
    char path[600], temp[600];
    int ok = config_home_path(path, sizeof path, "gateway.tav") &&
             config_home_path(temp, sizeof temp, "gateway.tmp") &&
             config_replace_file(path, temp, image.data(), image.size(), true);
    release(cfg);
    return ok;
}
