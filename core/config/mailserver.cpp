// Reading, writing and the defaults of "mail.tav".
#include "core/config/mailserver.h"

#include "core/config/config_internal.h"

#include <cstring>

// Turns the mail server settings into a file image and back, and supplies the values used when the
// file is absent or short. Loading goes from the capped file read to the parser, which starts from
// the defaults, overwrites them with each complete record, then reads the variable part as sized
// by the counts in the SMTP record. Saving runs the other way: the image builder derives those
// counts from the arrays, and the result replaces the old file through a temporary one. Parser and
// builder must keep the same record and list order.
const uint16_t default_retry_minutes[24] = {10,  30, 30, 60,   60,  120, 840, 1440, 10,  60,  1440, 10,
                                            60, 1440, 10, 60, 180, 180, 180, 180,  180, 180, 180,  180};

void finger_settings_defaults(FingerSettings* r, uint32_t stamp) {
    *r = FingerSettings{};
    r->set_stamp(stamp);
    r->set_port(79);
    r->set_reply_options(0x0F);
}

void pop3_settings_defaults(Pop3ServerSettings* r, uint32_t stamp) {
    *r = Pop3ServerSettings{};
    r->set_stamp(stamp);
    r->set_port(110);
    r->set_idle_minutes(10);
    r->set_max_sessions(25);
    r->set_user_count(1);
}

// Only the stamp is set; the zeroed record leaves every directory text empty and the running
// numbers at 0.
void mail_store_defaults(MailStoreSettings* r, uint32_t stamp) {
    *r = MailStoreSettings{};
    r->set_stamp(stamp);
}

void smtp_settings_defaults(SmtpServerSettings* r, uint32_t stamp) {
    *r = SmtpServerSettings{};
    r->set_stamp(stamp);
    r->set_port(25);
    r->set_idle_minutes(10);
    r->set_max_sessions(50);
    r->set_user_count(1);
    // Sets bit 2 of the zeroed flags byte, giving 0x04: relay permission stays RELAY_NOBODY and
    // the storage kind 0.
    r->set_smart_host_only(1);
    r->set_listserv_name("listserv");
    // Must equal the length of default_retry_minutes, which mail_server_defaults puts in the
    // array; this function fills the record alone.
    r->set_retry_count(24);
    r->set_host_skip_minutes(60);
    r->set_timeout_mail(300);
    r->set_timeout_rcpt(300);
    r->set_timeout_data(120);
    r->set_timeout_end(600);
}

void mail_server_defaults(MailServerConfig* cfg, uint32_t stamp) {
    *cfg = MailServerConfig{};
    finger_settings_defaults(&cfg->finger, stamp);
    pop3_settings_defaults(&cfg->pop3, stamp);
    mail_store_defaults(&cfg->store, stamp);
    smtp_settings_defaults(&cfg->smtp, stamp);
    cfg->retry_minutes.assign(default_retry_minutes, default_retry_minutes + 24);
}

namespace {

// Reads count texts; none when the bytes left cannot hold them (each takes one byte at least).
bool read_texts(ConfigReader& in, unsigned count, std::vector<std::string>* out) {
    out->clear();
    if (count > in.size - in.pos) return false;
    for (unsigned i = 0; i < count && !in.failed; i++)
        out->push_back(in.text());
    return !in.failed;
}

// Needs the SMTP record already parsed and the reader just behind it, since the counts come from
// that record.
bool read_tail(ConfigReader& in, MailServerConfig* out) {
    const SmtpServerSettings& s = out->smtp;
    if (in.pos == in.size) {
        // Nothing after the records: whole only when nothing is counted there.
        return s.retry_count() == 0 && s.relay_pattern_count() == 0 && s.local_domain_count() == 0 &&
               s.dns_server_count() == 0;
    }
    out->listen = in.text();
    unsigned n = s.retry_count();
    // Each entry takes two bytes: 24 entries need 48, and with 47 left the limit is 23, so the
    // tail is refused before anything is appended.
    if (n > (in.size - in.pos) / 2) return false;
    for (unsigned i = 0; i < n; i++)
        out->retry_minutes.push_back(in.u16());
    return read_texts(in, s.relay_pattern_count(), &out->relay_patterns) &&
           read_texts(in, s.local_domain_count(), &out->local_domains) &&
           read_texts(in, s.dns_server_count(), &out->dns_servers);
}

} // namespace

int parse_mail_server_config(const uint8_t* data, size_t size, MailServerConfig* out) {
    mail_server_defaults(out, 0);
    // read_tail appends to the schedule, so the default entries must go first or they would
    // precede those of the file.
    out->retry_minutes.clear();
    if (size == 0) return 0;
    ConfigReader in(data, size);
    struct {
        uint8_t* bytes;
        size_t size;
        const ConfigFieldTable* table;
    } records[] = {
        {.bytes = out->finger.bytes, .size = FINGER_SETTINGS_SIZE, .table = &finger_settings_table},
        {.bytes = out->pop3.bytes, .size = POP3_SETTINGS_SIZE, .table = &pop3_settings_table},
        {.bytes = out->store.bytes, .size = MAIL_STORE_SIZE, .table = &mail_store_table},
        {.bytes = out->smtp.bytes, .size = SMTP_SETTINGS_SIZE, .table = &smtp_settings_table},
    };
    out->records_on_file = 0;
    for (const auto& r : records) {
        // A partly present record is ignored whole, as are all after it: 318 bytes give finger and
        // POP3 (8 + 310), 317 give finger alone.
        if (size - in.pos < r.size) break;
        in.take(r.bytes, r.size);
        cfg_terminate_texts(*r.table, r.bytes);
        out->records_on_file++;
    }
    if (out->records_on_file < 4) {
        // The SMTP record is the default one: so is its schedule, and no list is counted.
        out->retry_minutes.assign(default_retry_minutes, default_retry_minutes + 24);
        return 1;
    }
    if (!read_tail(in, out)) {
        // The records and the listen line stay as read, and the result is still 1; callers learn
        // of the loss from this flag. The SMTP counts keep their file values until the builder
        // recomputes them.
        out->tail_damaged = true;
        out->retry_minutes.assign(default_retry_minutes, default_retry_minutes + 24);
        out->relay_patterns.clear();
        out->local_domains.clear();
        out->dns_servers.clear();
    }
    return 1;
}

// A missing or refused file still leaves usable defaults in out; when the path cannot be built,
// out is not touched.
int load_mail_server_config(MailServerConfig* out) {
    char path[600];
    std::vector<uint8_t> data;
    if (!config_home_path(path, sizeof path, "mail.tav")) return 0;
    int rc = config_load_file_limited(path, &data, SERVER_FILE_MAX);
    if (rc <= 0) {
        mail_server_defaults(out, 0);
        return rc;
    }
    return parse_mail_server_config(data.data(), data.size(), out);
}

void mail_server_image_build(const MailServerConfig& cfg, uint16_t user_count, std::vector<uint8_t>* image) {
    // The counts are set in copies, so the caller's configuration keeps its own values.
    Pop3ServerSettings pop3 = cfg.pop3;
    SmtpServerSettings smtp = cfg.smtp;
    pop3.set_user_count(user_count);
    smtp.set_user_count(user_count);
    // Counts are u16: what does not fit is not written, or the reader would take it for what follows.
    auto count = [](size_t n) { return n < 0xFFFF ? n : size_t(0xFFFF); };
    // The capped sizes drive both the stored counts and the loops below, so the two agree: of
    // 70000 patterns, 65535 are counted and written.
    size_t retries = count(cfg.retry_minutes.size()), patterns = count(cfg.relay_patterns.size()),
           domains = count(cfg.local_domains.size()), servers = count(cfg.dns_servers.size());
    smtp.set_retry_count(uint32_t(retries));
    smtp.set_relay_pattern_count(uint32_t(patterns));
    smtp.set_local_domain_count(uint32_t(domains));
    smtp.set_dns_server_count(uint32_t(servers));
    ConfigWriter w;
    w.put(cfg.finger.bytes, FINGER_SETTINGS_SIZE);
    w.put(pop3.bytes, POP3_SETTINGS_SIZE);
    w.put(cfg.store.bytes, MAIL_STORE_SIZE);
    w.put(smtp.bytes, SMTP_SETTINGS_SIZE);
    w.line(cfg.listen);
    for (size_t i = 0; i < retries; i++)
        w.u16(cfg.retry_minutes[i]);
    for (size_t i = 0; i < patterns; i++)
        w.line(cfg.relay_patterns[i]);
    for (size_t i = 0; i < domains; i++)
        w.line(cfg.local_domains[i]);
    for (size_t i = 0; i < servers; i++)
        w.line(cfg.dns_servers[i]);
    image->swap(w.data);
}

int save_mail_server_config(const MailServerConfig& cfg, uint16_t user_count) {
    std::vector<uint8_t> image;
    mail_server_image_build(cfg, user_count, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "mail.tav") && config_home_path(temp, sizeof temp, "mail.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), false);
}
