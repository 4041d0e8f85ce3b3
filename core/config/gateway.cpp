// Reading and writing "gateway.tav", and the write-back of the news state.
#include "core/config/gateway.h"
#include "core/config/config_internal.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/log/log.h"

#include <algorithm>
#include <cstring>

namespace {

// Folds both parts of the modification time into one number that can be stored and compared
// directly: 5 s and 20 ns give 5000000020.
int64_t mtime_ns(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The fixed records of both lists come first, then the texts of both, so the texts cannot be read
// until all the records have been taken. With na = 2 and nb = 1 that is 15 bytes of records
// followed by three lines. write_header_lists must keep the same order.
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
    // An overlong list is cut and logged rather than refused: 300 items against a limit of 255
    // give 255, and the last 45 are left out of the file.
    if (size > most)
        log_write(LOG_ERROR, "gateway.tav: %zu items do not fit a count of at most %zu.", size, most);
    return size < most ? size : most;
}

// na and nb are the counts already stored in the record, which may be smaller than the vectors;
// looping over size() instead would write items the reader does not expect.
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

// The bytes must be taken first, because every count used below is an accessor over them. The
// order of the blocks has to match write_override.
void read_override(ConfigReader& in, GatewayOverride* o) {
    in.take(o->bytes, GATEWAY_OVERRIDE_SIZE);
    o->line1 = in.line();
    o->line2 = in.line();
    read_header_lists(in, &o->headers1, o->header_count_a(), &o->headers2, o->header_count_b());
    read_rule_lists(in, &o->rules1, o->rule_list_count_a());
    read_rule_lists(in, &o->rules2, o->rule_list_count_b());
    read_rules(in, &o->rules, o->rule_count());
}

// Reads the record and its texts, follows the member chain by file offsets, then returns to the
// end of the texts. Returns false exactly when the reader has failed; the caller then drops the
// entry.
bool read_mailing_list(ConfigReader& in, GatewayEntry* entry) {
    auto list = std::make_unique<MailingList>();
    list->record_offset = uint32_t(in.pos);
    in.take(list->bytes, MAILING_LIST_SIZE);
    for (std::string& l : list->lines)
        l = in.line();
    if (list->has_extra())
        for (std::string& l : list->extra)
            l = in.line();
    // Members the list server appended lie at the end of the file: the entries go on after the texts.
    size_t after_texts = in.pos;
    uint32_t next = list->first_member();
    // Every member takes bytes of its own past the one before: a chain that points back, or a count
    // that the bytes left cannot hold, is damage (and would repeat one member without end).
    if (list->member_count() > (in.size - in.pos) / LIST_MEMBER_SIZE) return in.failed = true, false;
    list->members.resize(list->member_count());
    for (MailingListMember& m : list->members) {
        // Each link may point at or past the end of the member just read, so gaps are accepted and
        // the walk only moves forward. The first link is held against the end of the list's texts
        // in the same way.
        if (next < in.pos || !in.seek(next)) return in.failed = true, false;
        in.take(m.bytes, LIST_MEMBER_SIZE);
        m.text1 = in.line();
        m.text2 = in.line();
        next = m.next_member();
    }
    // Going back matters to the caller, which requires the next entry to lie at or past the
    // reader's position. Left behind an appended member, the reader would reject a valid next
    // entry that lies before it. Without members the position is already right.
    if (!in.failed && list->member_count() && !in.seek(after_texts)) in.failed = true;
    // The back pointer stays valid when the caller moves the entry into the configuration: only
    // the unique_ptr moves, not the entry it points to.
    list->entry = entry;
    entry->list = std::move(list);
    return !in.failed;
}

// Keeps the offset of the state record so that free_gateway_config can later overwrite just those
// bytes. The servers must have been read before, since the index is resolved here; an index past
// the last server leaves the server pointer null.
void read_news_area(ConfigReader& in, GatewayConfig* cfg, GatewayEntry* entry) {
    auto area = std::make_unique<NewsArea>();
    area->state_offset = uint32_t(in.pos);
    in.take(area->state.bytes, NEWS_STATE_SIZE);
    area->line1 = in.line();
    area->line2 = in.line();
    unsigned server = area->state.server_index();
    if (server < cfg->servers.size()) area->server = cfg->servers[server].get();
    entry->area = std::move(area);
}

// Empties the configuration for reuse. Nodes hang on raw pointers, so they have to be deleted
// before the entries that own them are cleared. Pointers taken earlier to servers, entries, lists
// or areas are invalid afterwards.
void release(GatewayConfig* cfg) {
    for (auto& e : cfg->entries)
        if (e->area && e->area->node) {
            delete e->area->node;
            e->area->node = nullptr;
        }
    // The cast limits the assignment to the head bytes; the other members are cleared one by one
    // below.
    static_cast<GatewayHead&>(*cfg) = GatewayHead{};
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

bool gateway_replacement_unfit(uint8_t c) {
    // The first test also catches NUL, which strchr would otherwise find as the terminator of its
    // string. Bytes from 0x80 up match none of the tests and so count as fit.
    return c <= ' ' || c == 0x7F || strchr("()<>@,;:\\\"[]%!", c);
}

// Reads head, lines, AKAs, header lists, rule lists, servers and then the entry chain, each block
// sized by counts from the head. Whatever the configuration held before is released first. On
// damage it is emptied again, so a caller gets either a complete configuration or an empty one.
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
    read_header_lists(in, &cfg->headers1, cfg->header_count_a(), &cfg->headers2, cfg->header_count_b());
    read_rule_lists(in, &cfg->rules1, cfg->rule_list_count_a());
    read_rule_lists(in, &cfg->rules2, cfg->rule_list_count_b());
    for (unsigned i = 0; i < cfg->server_count() && !in.failed; i++) {
        auto server = std::make_unique<NewsServer>();
        in.take(server->bytes, NEWS_SERVER_SIZE);
        cfg->servers.push_back(std::move(server));
    }
    // Rejects an impossible count before any entry is allocated: with 100 bytes left, at most two
    // 37-byte entries fit. The std::min keeps the unsigned subtraction from wrapping should the
    // position lie past the end.
    if (cfg->entry_count() > (in.size - std::min(in.pos, in.size)) / GATEWAY_ENTRY_SIZE) in.failed = true;
    for (unsigned i = 0; i < cfg->entry_count() && !in.failed; i++) {
        auto entry = std::make_unique<GatewayEntry>();
        in.take(entry->bytes, GATEWAY_ENTRY_SIZE);
        for (std::string& l : entry->lines)
            l = in.line();
        if (entry->has_override()) {
            entry->override_block = std::make_unique<GatewayOverride>();
            read_override(in, entry->override_block.get());
        }
        // The break leaves in.failed set, so the check after the loop discards everything read so
        // far.
        if (entry->type() == GATEWAY_MAILING_LIST && !read_mailing_list(in, entry.get())) break;
        if (entry->type() == GATEWAY_NEWS_AREA) read_news_area(in, cfg, entry.get());
        uint32_t next = entry->next_entry();
        cfg->entries.push_back(std::move(entry));
        // The next entry lies past this one, never at one read before.
        if (i + 1 < cfg->entry_count() && (next < in.pos || !in.seek(next))) in.failed = true;
    }
    if (in.failed) {
        release(cfg);
        return 0;
    }
    cfg->loaded = true;
    return 1;
}

int load_gateway_config_from(const char* path, GatewayConfig* cfg) {
    std::vector<uint8_t> data;
    struct stat st;
    if (config_load_file_limited(path, &data, GATEWAY_FILE_MAX, &st) <= 0) return 0;
    if (!parse_gateway_config(data.data(), data.size(), cfg)) {
        // Read several times per start: said once for each state of the file.
        static struct stat told = {};
        // A difference in any one of the four values counts as a new state of the file, so a
        // damaged file that is replaced by another damaged one is reported again.
        if (st.st_dev != told.st_dev || st.st_ino != told.st_ino || st.st_size != told.st_size ||
            mtime_ns(st) != mtime_ns(told)) {
            told = st;
            log_write(LOG_ERROR,
                      "gateway.tav does not hold together (a count or an offset points outside it).");
        }
        return 0;
    }
    // Recorded only after a successful parse. free_gateway_config compares device and inode with
    // these before it writes; it does not compare size and time.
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

// Writes the changed states, then releases the configuration whatever the outcome, so a state that
// could not be written is gone. The file is opened and locked at the first changed area and stays
// so for the rest; with nothing changed it is not touched.
int free_gateway_config(GatewayConfig* cfg) {
    int written = 0;
    BufferedFile* fd = nullptr;
    bool refused = false;
    char path[600];
    // A length of 2^62 from offset 0 covers any real file, including bytes appended later, and
    // still fits a signed 64-bit offset.
    const uint64_t whole_file = uint64_t(1) << 62;
    for (auto& e : cfg->entries) {
        if (!e->area || !e->area->changed || refused) continue;
        if (!fd) {
            // The list server patches members and digest issues in place, so size and time move; a file
            // put in place of the one read (another inode) is another file.
            struct stat st;
            // The order counts: the path must be built before stat uses it, and st is compared
            // only once stat has filled it.
            if (!cfg->loaded || !config_home_path(path, sizeof path, "gateway.tav") ||
                stat(file_sys_path(path).c_str(), &st) != 0 || st.st_dev != cfg->file_dev ||
                st.st_ino != cfg->file_ino) {
                log_write(LOG_ERROR, "gateway.tav changed since it was read; the news state is not written.");
                // One refusal holds for all remaining areas, so the error is logged once and not
                // per area.
                refused = true;
                continue;
            }
            fd = file_open(path, "+bCs"); // open existing, in place: never truncated
            if (!fd || file_lock_range_wait(fd, 0, whole_file) != 0) {
                log_write(LOG_ERROR, "Cannot open %s to write the news state.", path);
                if (fd) file_close(fd);
                fd = nullptr;
                refused = true;
                continue;
            }
        }
        // Written only where the area's record still stands as it was read.
        std::string expect = e->area->line1 + '\0' + e->area->line2 + '\0';
        std::string found(expect.size(), '\0');
        // The two texts directly behind the 8-byte state identify the record. Texts of 3 and 4
        // characters give 9 bytes to compare, both terminators included. A mismatch or short read
        // skips this area only; the others are still tried.
        if (file_seek(fd, int64_t(e->area->state_offset) + NEWS_STATE_SIZE, 0) < 0 ||
            file_read(found.data(), 1, found.size(), fd) != found.size() || found != expect) {
            log_write(LOG_ERROR, "The news state of %s is not written: its record in gateway.tav moved.",
                      e->area->line1.c_str());
            continue;
        }
        if (config_write_at(fd, e->area->state_offset, e->area->state.bytes, NEWS_STATE_SIZE)) {
            written++;
            e->area->changed = false;
        } else {
            log_write(LOG_ERROR, "Cannot write the news state into %s.", path);
        }
    }
    if (fd) {
        // Synced while the lock is still held, so another process waiting for the lock gets in
        // only after the sync call.
        file_sync(fd);
        file_unlock_range(fd, 0, whole_file);
        file_close(fd);
    }
    release(cfg);
    return written;
}

namespace {

// The writers of the blocks, in file order. Each states its counts through the same fields the
// reader takes them from, and writes no more items than they state.

GatewayHead write_head(ConfigWriter& w, const GatewayConfig& cfg) {
    // A copy of the head bytes alone: settings pass through unchanged, while the counts are
    // replaced by those of the vectors without touching the const configuration.
    GatewayHead head = cfg;
    head.set_aka_count(uint32_t(count_of(cfg.akas.size(), 0xFFFF)));
    head.set_entry_count(uint32_t(count_of(cfg.entries.size(), 0xFFFF)));
    head.set_rule_list_count_a(uint32_t(rule_list_count(cfg.rules1)));
    head.set_rule_list_count_b(uint32_t(rule_list_count(cfg.rules2)));
    head.set_server_count(uint32_t(count_of(cfg.servers.size(), 255)));
    head.set_header_count_a(uint32_t(count_of(cfg.headers1.size(), 255)));
    head.set_header_count_b(uint32_t(count_of(cfg.headers2.size(), 255)));
    w.put(head.bytes, GATEWAY_HEAD_SIZE);
    w.line(cfg.line1);
    w.line(cfg.line2);
    uint8_t a[FTN_ADDRESS_BYTES];
    // Loops here run to the count stored in the head, not to size(), so a list that was cut stays
    // consistent with its count.
    for (size_t i = 0; i < head.aka_count(); i++) {
        address_store(a, &cfg.akas[i]);
        w.put(a, sizeof a);
    }
    write_header_lists(w, cfg.headers1, head.header_count_a(), cfg.headers2, head.header_count_b());
    write_rule_lists(w, cfg.rules1, head.rule_list_count_a());
    write_rule_lists(w, cfg.rules2, head.rule_list_count_b());
    for (size_t i = 0; i < head.server_count(); i++)
        w.put(cfg.servers[i]->bytes, NEWS_SERVER_SIZE);
    // The caller needs the head for its entry count, which may be lower than the number of entries
    // held.
    return head;
}

void write_override(ConfigWriter& w, const GatewayOverride& o) {
    GatewayOverrideRecord record = o;
    record.set_rule_list_count_a(uint32_t(rule_list_count(o.rules1)));
    record.set_rule_list_count_b(uint32_t(rule_list_count(o.rules2)));
    record.set_header_count_a(uint32_t(count_of(o.headers1.size(), 255)));
    record.set_header_count_b(uint32_t(count_of(o.headers2.size(), 255)));
    record.set_rule_count(uint32_t(count_of(o.rules.size(), 255)));
    w.put(record.bytes, GATEWAY_OVERRIDE_SIZE);
    w.line(o.line1);
    w.line(o.line2);
    write_header_lists(w, o.headers1, record.header_count_a(), o.headers2, record.header_count_b());
    write_rule_lists(w, o.rules1, record.rule_list_count_a());
    write_rule_lists(w, o.rules2, record.rule_list_count_b());
    // write_rules gets a copy holding just the counted rules: of 300, the first 255.
    write_rules(w, std::vector<MatchRule>(o.rules.begin(), o.rules.begin() + record.rule_count()));
}

// The list, then its members as a chain: each member's offset goes into the link before it.
void write_mailing_list(ConfigWriter& w, const MailingList& l) {
    MailingListRecord record = l;
    // Stale offsets from an earlier file must not survive. An empty list keeps 0 here, which the
    // reader does not follow because the member count is 0 too.
    record.set_first_member(0);
    record.set_member_count(uint32_t(count_of(l.members.size(), 0xFFFF)));
    // Holds the position of the link still to be filled. With the record at 1000 and 100 bytes of
    // texts, the first member lands at 1154, and that goes into the list's link. If its own texts
    // take 15 bytes, the second lands at 1194, and that goes into the first member's link. The
    // last member keeps 0.
    size_t link = w.pos() + MailingListRecord::first_member_at;
    w.put(record.bytes, MAILING_LIST_SIZE);
    for (const std::string& s : l.lines)
        w.line(s);
    if (record.has_extra())
        for (const std::string& s : l.extra)
            w.line(s);
    for (size_t i = 0; i < record.member_count(); i++) {
        const MailingListMember& m = l.members[i];
        w.patch32(link, uint32_t(w.pos()));
        ListMemberRecord member = m;
        member.set_next_member(0);
        link = w.pos() + ListMemberRecord::next_member_at;
        w.put(member.bytes, LIST_MEMBER_SIZE);
        w.line(m.text1);
        w.line(m.text2);
    }
}

void write_news_area(ConfigWriter& w, const NewsArea& area) {
    w.put(area.state.bytes, NEWS_STATE_SIZE);
    w.line(area.line1);
    w.line(area.line2);
}

// An entry whose type asks for a block the reader will read gets an empty one when it has none.
void write_entry(ConfigWriter& w, const GatewayEntry& e) {
    size_t start = w.pos();
    w.put(e.bytes, GATEWAY_ENTRY_SIZE);
    for (const std::string& l : e.lines)
        w.line(l);
    static const GatewayOverride no_override;
    static const MailingList no_list;
    static const NewsArea no_area;
    if (e.has_override()) write_override(w, e.override_block ? *e.override_block : no_override);
    if (e.type() == GATEWAY_MAILING_LIST) write_mailing_list(w, e.list ? *e.list : no_list);
    if (e.type() == GATEWAY_NEWS_AREA) write_news_area(w, e.area ? *e.area : no_area);
    // Only now is the entry's length known, so the link is patched afterwards. It points just past
    // all the blocks, members included, which satisfies the reader's rule that the next entry lies
    // ahead.
    w.patch32(start + GatewayEntryRecord::next_entry_at, uint32_t(w.pos()));
}

} // namespace

// Builds the whole file in memory. The previous contents of the image are dropped, and every
// counted server and entry pointer must be non-null.
void gateway_image_build(const GatewayConfig& cfg, std::vector<uint8_t>* image) {
    ConfigWriter w;
    GatewayHead head = write_head(w, cfg);
    for (size_t k = 0; k < head.entry_count(); k++)
        write_entry(w, *cfg.entries[k]);
    image->swap(w.data);
}

// Builds the image first, then hands it to config_replace_file with a temporary name. The
// configuration is released on failure as well, so a caller that wants to go on using it has to
// load it again.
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

void copy_mailing_list(const MailingList& source, MailingList* copy, bool keep_archive) {
    memcpy(copy->bytes, source.bytes, MAILING_LIST_SIZE);
    for (size_t i = 0; i < MAILING_LIST_LINES; i++) copy->lines[i] = source.lines[i];
    if (!keep_archive) copy->lines[4].clear();
    copy->extra[0] = source.extra[0];
    copy->extra[1] = source.extra[1];
    copy->members = source.members;
    // The copy has no place on file yet, so the source's offset must not carry over. The copied
    // first-member link is likewise the source's; write_mailing_list sets it anew.
    copy->record_offset = 0;
}
