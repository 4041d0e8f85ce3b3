// The one shared gateway configuration: loaded on demand, checked once at load, dropped when the
// configuration may have changed; and the queries and the effective configuration of an entry.
#include "core/log/log.h"
#include "mail/gateway/gateway.h"
#include "mail/gateway/to_ftn.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Guards loading and unloading only. `current_raw` answers "is one loaded" without the lock; both
// change together under it.
std::mutex gateway_lock;
GatewayRef current;
std::atomic<GatewayConfig*> current_raw{nullptr};

std::atomic<uint64_t> loads{0}, frees{0}, states_written{0};

void check_replacement(uint8_t* c, const char* where) {
    if (!gateway_replacement_unfit(*c)) return;
    log_write(
        LOG_ERROR,
        "gateway.tav: the replacement character 0x%02X of %s cannot stand in an address; \"_\" is used.", *c,
        where);
    *c = '_';
}

// Why a subdomain cannot stand in an address (RFC 5321: labels of letters, digits and inner hyphens,
// at most 63 each, the whole domain at most 255), or null when it can.
const char* subdomain_fault(const std::string& sub, size_t beside) {
    if (sub.empty()) return nullptr;
    if (sub.size() + beside > 255) return "is too long";
    size_t label = 0;
    for (size_t i = 0; i <= sub.size(); i++) {
        char c = i < sub.size() ? sub[i] : '.';
        if (c == '.') {
            if (label == 0) return "has an empty label";
            if (label > 63) return "has a label longer than 63";
            if (sub[i - 1] == '-' || sub[i - label] == '-') return "has a label that begins or ends with \"-\"";
            label = 0;
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '-') {
            label++;
        } else {
            return "holds a character no domain has";
        }
    }
    return nullptr;
}

// What of a text from the file goes into the log: 40 characters, nothing that moves the terminal.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 40))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return text.size() > 40 ? out + "..." : out;
}

// Entries told about already: the gateway configuration is loaded afresh after every scan pass.
std::mutex told_lock;
std::set<std::string> told;

void check_entries(GatewayConfig& cfg) {
    size_t accounts = g_config.accounts.size();
    for (size_t i = 0; i < cfg.entries.size(); i++) {
        GatewayEntry& e = *cfg.entries[i];
        const char* name = e.lines[1].c_str();
        if (e.aka_index() >= cfg.akas.size()) {
            log_write(LOG_ERROR, "gateway.tav: entry %zu (%s) names AKA %u of %zu; the entry is not used.",
                      i + 1, name, e.aka_index() + 1u, cfg.akas.size());
            e.usable = false;
        }
        uint32_t mask = e.account_mask();
        // A news area's addresses take the news suffix or its mail entry's account, not its own.
        if (mask == 0 && e.type() != GATEWAY_NEWS_AREA) {
            log_write(LOG_MAJOR,
                      "gateway.tav: entry %zu (%s) has no mail account; its addresses have no domain.", i + 1,
                      name);
        } else if ((mask & (accounts >= 32 ? 0xFFFFFFFFu : (1u << accounts) - 1)) != mask) {
            log_write(LOG_ERROR,
                      "gateway.tav: entry %zu (%s) names a mail account past the %zu configured; "
                      "the entry is not used.",
                      i + 1, name, accounts);
            e.usable = false;
        }
        // The subdomain becomes part of every address of the entry (MAIL FROM among them): a server
        // refuses a bad one, and the mail would be tried again on every run.
        const MailAccount* account = e.usable ? gateway_entry_account(e) : nullptr;
        size_t beside = (account ? strlen(account->domain()) + 1 : 0) + ((e.type() & 0x0F) == 4 ? 30 : 0);
        if (const char* fault = subdomain_fault(e.lines[2], beside)) {
            e.usable = false;
            std::lock_guard<std::mutex> hold(told_lock);
            if (told.insert(e.lines[1] + '\n' + e.lines[2]).second)
                log_write(LOG_ERROR, "gateway.tav: the subdomain \"%s\" of entry %zu (%s) %s; the entry is not used.",
                          shown(e.lines[2]).c_str(), i + 1, shown(e.lines[1]).c_str(), fault);
        }
        if (e.override_block) {
            uint8_t* settings = e.override_block->head_settings();
            check_replacement(settings + (GatewayHead::replacement_char_at - GatewayHead::line_width_at),
                              name);
        }
    }
}

void release(GatewayConfig* cfg) {
    int written = free_gateway_config(cfg);
    states_written += uint64_t(written);
    frees++;
    delete cfg;
}

} // namespace

void ensure_gateway_config() {
    if (current_raw.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(gateway_lock);
    if (current_raw.load(std::memory_order_relaxed)) return;
    GatewayConfig* cfg = new GatewayConfig;
    if (!load_gateway_config(cfg)) {
        // An empty gateway: no AKAs, no entries, switched off.
        static_cast<GatewayHead&>(*cfg) = GatewayHead{};
    } else {
        check_replacement(cfg->bytes + GatewayHead::replacement_char_at, "the gateway");
        check_entries(*cfg);
    }
    loads++;
    current = GatewayRef(cfg, release);
    current_raw.store(cfg, std::memory_order_release);
}

void unload_gateway_config() {
    gateway_close_run_packets(); // tossers take them now; the entries start new ones
    if (!current_raw.load(std::memory_order_acquire)) return;
    GatewayRef dropped;
    {
        std::lock_guard<std::mutex> hold(gateway_lock);
        dropped.swap(current);
        current_raw.store(nullptr, std::memory_order_release);
    }
    // dropped goes here; when nobody else holds it, it is freed outside the lock.
}

GatewayRef gateway_config() {
    for (;;) {
        ensure_gateway_config();
        std::lock_guard<std::mutex> hold(gateway_lock);
        if (current) return current;
        // Unloaded between the two steps: load again.
    }
}

int gateway_news_server_count() {
    return int(gateway_config()->servers.size());
}

int gateway_accepts_address(const FtnAddress* address) {
    GatewayRef cfg = gateway_config();
    if (!cfg->gateway_on()) return 0;
    return cfg->own_akas_only() ? is_own_aka(address) != 0 : 1;
}

int gateway_is_own_aka(const FtnAddress* address) {
    GatewayRef cfg = gateway_config();
    for (const FtnAddress& a : cfg->akas)
        if (address_compare(&a, address) == 0) return 1;
    return 0;
}

GatewayEntry* find_gateway_entry_by_id(const GatewayConfig& cfg, uint16_t id) {
    for (const auto& e : cfg.entries)
        if (e->entry_id() == id) return e.get();
    return nullptr;
}

int gateway_entry_attachment_mode(int number) {
    GatewayRef cfg = gateway_config();
    if (number < 1 || size_t(number) > cfg->entries.size()) return 0;
    return int(cfg->entries[size_t(number) - 1]->attachment_mode());
}

bool gateway_entry_takes_ftn(const GatewayEntry& entry) {
    return entry.usable && !(entry.direction() & 2);
}

bool gateway_entry_takes_internet(const GatewayEntry& entry) {
    return entry.usable && (!(entry.direction() & 1) || entry.type() == GATEWAY_MAILING_LIST);
}

const MailAccount* gateway_entry_account(const GatewayEntry& entry) {
    uint32_t mask = entry.account_mask();
    if (!mask) return nullptr;
    unsigned bit = unsigned(__builtin_ctz(mask));
    return bit < g_config.accounts.size() ? &g_config.accounts[bit] : nullptr;
}

void gateway_effective_head(GatewayEffective* out, const GatewayConfig& cfg) {
    *out = GatewayEffective{};
    memcpy(out->bytes, cfg.bytes, GATEWAY_HEAD_SIZE);
    out->footer_file = &cfg.line1;
    out->news_suffix = &cfg.line2;
    out->headers_a = &cfg.headers1;
    out->headers_b = &cfg.headers2;
    out->rules_a = &cfg.rules1;
    out->rules_b = &cfg.rules2;
}

void apply_entry_template(GatewayEffective* copy, const GatewayOverride& t) {
    memcpy(copy->bytes + GatewayHead::line_width_at, t.head_settings(),
           GatewayOverrideRecord::head_settings_size);
    copy->footer_file = &t.line1;
    copy->news_suffix = &t.line2;
    copy->headers_a = &t.headers1;
    copy->headers_b = &t.headers2;
    if (t.replaces_rules_a()) {
        copy->rules_a = &t.rules1;
        copy->set_rule_list_count_a(t.rule_list_count_a());
    }
    if (t.replaces_rules_b()) {
        copy->rules_b = &t.rules2;
        copy->set_rule_list_count_b(t.rule_list_count_b());
    }
    copy->entry_template = &t;
}

void gateway_effective_config(GatewayEffective* out, const GatewayConfig& cfg, const GatewayEntry& entry) {
    gateway_effective_head(out, cfg);
    if (entry.has_override() && entry.override_block) apply_entry_template(out, *entry.override_block);
}

GatewayLoadCounts gateway_load_counts() {
    return {loads.load(), frees.load(), states_written.load()};
}
