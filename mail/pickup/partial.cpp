// The partial-transfer store: control files, segment files, the join with its checks, receipts, and
// the periodic pass.
//
// Write order, so that a crash loses nothing that was marked: a segment file is synced under a
// temporary name and renamed into place before the control file marks it; the control file is
// replaced whole (temp, fsync, rename); a join first checks that every segment file is there, marks
// the control file as joining, writes the result under a temporary name in its target directory,
// syncs it and only then gives it its name and removes the control file and the segments. A
// control file still marked as joining is found by the next store or pass: while the temporary
// result is there the join is done again from the segments, else it had finished and only the
// clean-up is left.
#include "mail/pickup/partial.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/crypto/crc32.h"
#include "core/crypto/md5.h"
#include "core/file/safe_name.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/util.h"
#include "mailer/queue/manifests.h"
#include "mailer/queue/received.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

CF_TABLE_DEFINE(partial_head_table, PARTIAL_HEAD_FIELDS, PARTIAL_HEAD_SIZE)

namespace {

enum : uint64_t { NAMING_LOCK = uint64_t(1) << 32 };
enum : int { JOINING = 1 };

std::string queue_directory() {
    return path_with_separator(g_config.queue_dir());
}

uint32_t id_hash(const std::string& id) {
    return crc32_update(id.data(), id.size(), 0xFFFFFFFFu);
}

uint32_t now() {
    return uint32_t(clock_now());
}

// A byte-range lock of "partial.lck": the byte of a hash for one control name, one byte above them
// for the naming of "r" controls. Open-file-description locks: two handles of one process conflict
// as two processes do.
struct StoreLock {
    BufferedFile* file = nullptr;
    uint64_t at;
    explicit StoreLock(uint64_t offset) : at(offset) {
        std::string path = queue_directory() + "partial.lck";
        file = file_open(path.c_str(), "+e");
        if (file && file_lock_range_wait(file, at, 1) != 0) {
            file_close(file);
            file = nullptr;
        }
        if (!file) log_write(LOG_ERROR, main_message(401), path.c_str());
    }
    ~StoreLock() {
        if (!file) return;
        file_unlock_range(file, at, 1);
        file_close(file);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

std::string control_path(const std::string& name) {
    return queue_directory() + name + ".ptl";
}

std::string segment_path(const std::string& name, unsigned index) {
    return queue_directory() + name + "." + std::to_string(index);
}

int read_control_file(const std::string& path, PartialTransfer* t) {
    std::vector<uint8_t> image;
    if (!file_read_all(path.c_str(), &image)) return 0;
    return partial_control_parse(image.data(), image.size(), t);
}

int write_control_file(const std::string& name, PartialTransfer& t) {
    std::vector<uint8_t> image = partial_control_image(t);
    std::string temp = queue_directory() + name + ".tvp";
    return file_replace_contents(control_path(name).c_str(), temp.c_str(), image.data(), image.size());
}

// The configured node of a node id; null for 0 or an id no node has.
NodeRecord* node_by_id(uint32_t id) {
    if (!id) return nullptr;
    for (NodeRecord& n : g_nodes.nodes)
        if (n.node_id() == id && !n.temporary()) return &n;
    return nullptr;
}

bool digits_only(const char* p) {
    if (!*p) return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Removes a transfer: its control file, its numeric segment files, a result kept aside and its own
// temporary files. Nothing else of the name: queue files "%lx.tq", ".rq" and ".mft" share these
// names, and a joined "*.in" belongs to the pickup.
void remove_transfer(const std::string& name, bool keep_bad = false) {
    std::string dir = queue_directory();
    std::vector<std::string> doomed;
    FindRecord found;
    std::string pattern = dir + name + ".*";
    if (find_first(pattern.c_str(), 0xA0, &found) == 0) {
        do {
            const char* n = found.name;
            if (strncasecmp(n, name.c_str(), name.size()) != 0 || n[name.size()] != '.') continue;
            const char* ext = n + name.size() + 1;
            if (digits_only(ext) || (!keep_bad && !strcasecmp(ext, "bad")) || !strcasecmp(ext, "tvp"))
                doomed.push_back(dir + n);
        } while (find_next(&found) == 0);
        find_close(&found);
    }
    for (const std::string& p : doomed)
        file_delete(p.c_str());
    file_delete(control_path(name).c_str()); // last: while it stands the transfer is known
}

std::string join_directory(const PartialTransfer& t) {
    if (t.name.empty()) return queue_directory();
    return path_with_separator(received_destination(node_by_id(t.head.node_id())));
}

std::string join_temp(const std::string& name, const PartialTransfer& t) {
    return join_directory(t) + name + ".tvj";
}

bool complete(const PartialTransfer& t) {
    if (!t.head.total() || t.map.size() != t.head.total()) return false;
    return std::all_of(t.map.begin(), t.map.end(), [](uint8_t m) { return m != 0; });
}

// Copies the rest of the source into a new synced file at path: true when all arrived.
bool copy_synced(BufferedFile* in, const std::string& path) {
    BufferedFile* out = file_open(path.c_str(), "wcCs");
    if (!out) return false;
    uint8_t buffer[8192];
    bool ok = true;
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, in)) > 0)
        if (file_write(buffer, 1, n, out) != n) {
            ok = false;
            break;
        }
    if (file_sync(out) != 0) ok = false;
    if (file_close(out) != 0) ok = false;
    return ok;
}

void join(const std::string& name, PartialTransfer& t);

// A control file marked as joining: the join had not finished while its temporary result stands.
// 1 when the transfer is gone afterwards.
int resume_join(const std::string& name, PartialTransfer& t) {
    std::string temp = join_temp(name, t);
    if (path_exists(file_sys_path(temp.c_str()))) {
        file_delete(temp.c_str());
        t.head.set_join_state(0);
        if (!write_control_file(name, t)) return 0;
        if (complete(t)) join(name, t);
        return !path_exists(file_sys_path(control_path(name).c_str()));
    }
    remove_transfer(name);
    return 1;
}

void join(const std::string& name, PartialTransfer& t) {
    // A segment file that is missing (a crash, a hand that deleted it) is asked for again: no join
    // with a hole.
    bool hole = false;
    for (unsigned i = 0; i < t.map.size(); i++)
        if (!path_exists(file_sys_path(segment_path(name, i).c_str()))) {
            log_write(LOG_ERROR, main_message(731), name.c_str(), i + 1);
            t.map[i] = 0;
            t.head.set_received(t.head.received() ? t.head.received() - 1 : 0);
            hole = true;
        }
    if (hole) {
        t.head.set_next_request(now());
        write_control_file(name, t);
        return;
    }
    log_write(LOG_STEP, "%s", main_message(394));
    NodeRecord* node = node_by_id(t.head.node_id());
    if (!t.name.empty()) {
        std::string sender;
        if (node && !node->addresses.empty()) {
            char text[FTN_ADDRESS_TEXT];
            format_address(text, &node->addresses[0]);
            sender = text;
        } else if (t.unknown_sender) {
            NodeMailSettings mail{t.sender_mail};
            sender = std::string(mail.address(), strnlen(mail.address(), mail.address_size));
        }
        log_write(LOG_FILES, main_message(395), sender.c_str(), t.name.c_str());
    }
    // The temporary result exists before the mark: a marked control file without it has finished.
    std::string temp = join_temp(name, t);
    BufferedFile* out = file_open(temp.c_str(), "wcCs");
    if (!out || file_sync(out) != 0) {
        if (out) file_close(out);
        log_write(LOG_ERROR, main_message(401), temp.c_str());
        return;
    }
    t.head.set_join_state(JOINING);
    if (!write_control_file(name, t)) {
        file_close(out);
        file_delete(temp.c_str());
        return;
    }

    TransferContext c;
    c.node = node;
    if (node && node->loaded(SUB_PASSWORD)) c.md5_password = node->passwords.texts[NODE_PASSWORD_SESSION];
    Md5Context md5;
    transfer_md5_start(&c, &md5);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t size = 0;
    bool ok = true;
    for (unsigned i = 0; ok && i < t.map.size(); i++) {
        BufferedFile* in = file_open(segment_path(name, i).c_str(), "rCs");
        if (!in) {
            ok = false;
            break;
        }
        uint8_t buffer[8192];
        size_t n;
        while ((n = file_read(buffer, 1, sizeof buffer, in)) > 0) {
            crc = crc32_update(buffer, n, crc);
            md5_update(&md5, buffer, n);
            size += n;
            if (file_write(buffer, 1, n, out) != n) {
                ok = false;
                break;
            }
        }
        file_close(in);
    }
    if (file_sync(out) != 0) ok = false;
    if (file_close(out) != 0) ok = false;
    uint8_t digest[16];
    md5_final(digest, &md5);
    if (!ok) {
        // Left as it is: the next pass finds the mark and the temporary result and joins again.
        log_write(LOG_ERROR, main_message(401), temp.c_str());
        return;
    }

    bool crc_bad = t.head.has_crc() && t.head.crc() != crc;
    bool md5_bad = t.head.has_md5() && memcmp(t.head.md5(), digest, 16) != 0;
    if (crc_bad) log_write(LOG_ERROR, "%s", main_message(396));
    if (md5_bad) log_write(LOG_ERROR, "%s", main_message(397));
    std::string control = control_path(name);
    if (crc_bad || md5_bad) {
        // Nothing damaged is handed on: the result is kept aside and the sender asked again.
        std::string bad = queue_directory() + name + ".bad";
        file_replace(temp.c_str(), bad.c_str());
        log_write(LOG_ERROR, main_message(732), bad.c_str());
        partial_send_receipt(control.c_str(), t, RECEIPT_NEGATIVE);
        remove_transfer(name, true);
        return;
    }
    std::string target = t.name.empty() ? queue_directory() + name + ".in"
                                        : join_directory(t) + file_safe_name_from(t.name, "noname");
    bool named = false;
    if (t.name.empty()) {
        // A joined mail keeps the ".in" the pickup looks for, whatever name it counts on to.
        for (int n = 0; n < 1000 && !named; n++) {
            if (n) target = queue_directory() + name + "-" + std::to_string(n) + ".in";
            named = file_rename(temp.c_str(), target.c_str());
            if (!named && !path_exists(file_sys_path(target.c_str()))) break;
        }
    } else {
        named = file_rename_unique(temp.c_str(), target);
    }
    if (!named) {
        log_write(LOG_ERROR, main_message(401), target.c_str());
        return;
    }
    if (t.head.style() == RECEIPT_TRANS && t.head.has_crc()) partial_send_receipt(control.c_str(), t, RECEIPT_POSITIVE);
    // The control file goes with the segments; a crash before that finds no temporary result and
    // only cleans up.
    remove_transfer(name);
    if (t.name.empty()) return;
    c.name = path_base_name(target.c_str());
    c.path = target;
    c.size = uint32_t(size);
    c.crc = crc;
    memcpy(c.md5, digest, 16);
    c.transport_id = t.id;
    c.flags = uint8_t(t.head.style());
    handle_received_file(&c, RECEIVED_UNPACK_AND_COUNT);
}

int find_control(const std::string& id, std::string* name, bool* clash) {
    char text[32];
    snprintf(text, sizeof text, "%x", id_hash(id));
    *clash = false;
    PartialTransfer t;
    if (path_exists(file_sys_path(control_path(text).c_str()))) {
        if (read_control_file(control_path(text), &t) && t.id == id) {
            *name = text;
            return 1;
        }
        *clash = true;
    }
    // A clash of hashes: the "r" controls, found again by their ids.
    long highest = 0;
    std::vector<std::string> names;
    FindRecord found;
    std::string pattern = queue_directory() + "r*.ptl";
    if (find_first(pattern.c_str(), 0xA0, &found) == 0) {
        do
            names.push_back(found.name);
        while (find_next(&found) == 0);
        find_close(&found);
    }
    for (const std::string& n : names) {
        std::string base = n.substr(0, n.size() - 4);
        long number = strtol(base.c_str() + 1, nullptr, 10);
        highest = std::max(highest, number);
        PartialTransfer r;
        if (read_control_file(queue_directory() + n, &r) && r.id == id) {
            *name = base;
            return 1;
        }
    }
    if (*clash) {
        snprintf(text, sizeof text, "r%7li", highest + 1);
        *name = text;
    } else {
        *name = text;
    }
    return 0;
}

int store_locked(TransferContext* c, BufferedFile* file, const std::string& id, bool made_id) {
    std::string name;
    bool clash = false;
    bool found = find_control(id, &name, &clash);
    // A new "r" control is named and created under the naming lock, so two clashes never share one.
    std::unique_ptr<StoreLock> naming;
    if (!found && clash) {
        naming = std::make_unique<StoreLock>(NAMING_LOCK);
        found = find_control(id, &name, &clash);
    }
    PartialTransfer t;
    uint32_t part = c->part, total = c->parts;
    NodeRecord* node = c->node;
    uint32_t retry = node ? node->partial_retry_hours() * 3600u : 0;
    if (found && !read_control_file(control_path(name), &t)) {
        log_write(LOG_ERROR, main_message(401), control_path(name).c_str());
        found = false;
        t = PartialTransfer{};
    }
    if (found && t.head.join_state() == JOINING && resume_join(name, t)) {
        found = false;
        t = PartialTransfer{};
    }
    if (found && t.head.total() && part > t.head.total()) {
        log_write(LOG_ERROR, main_message(733), part, unsigned(t.head.total()), id.c_str());
        return 0;
    }
    if (!found) {
        t.id = id;
        t.head.set_next_request(now() + retry);
        uint32_t hours = g_config.partial_expiry_hours();
        bool temporary = !node || node->temporary();
        if (hours && (temporary || node->receipt_mode() == 0 || g_config.partial_expiry_all()))
            t.head.set_expiry(now() + hours * 3600u);
        t.head.set_node_id(node && !node->temporary() ? node->node_id() : 0);
        t.head.set_style(c->flags & TC_STYLE);
        t.head.set_id_from_crc(made_id);
        if (node && node->temporary()) {
            t.unknown_sender = true;
            memcpy(t.sender_name, node->name.data(), std::min(node->name.size(), size_t(PARTIAL_SENDER_NAME - 1)));
            if (node->send.bytes.size() >= PARTIAL_SENDER_MAIL)
                memcpy(t.sender_mail, node->send.bytes.data(), PARTIAL_SENDER_MAIL);
        }
    } else {
        t.head.set_next_request(now() + retry);
    }
    if (t.name.empty() && !c->name.empty()) t.name = c->name.substr(0, 255);
    if (!t.head.total() && total) t.head.set_total(total);
    size_t length = std::max<size_t>({t.map.size(), t.head.total(), part});
    t.map.resize(length, 0);
    if (c->flags & TC_HAS_CRC) {
        t.head.set_has_crc(1);
        t.head.set_crc(c->expected_crc);
    }
    if (c->flags & TC_HAS_MD5) {
        t.head.set_has_md5(1);
        memcpy(t.head.md5(), c->md5, 16);
    }

    // The segment file first, synced and in place; only then its mark.
    std::string temp;
    if (make_temp_name(temp, queue_directory().c_str()) < 0) {
        log_write(LOG_ERROR, main_message(401), queue_directory().c_str());
        return -1;
    }
    bool copied = false;
    if (file) {
        copied = copy_synced(file, temp);
    } else if (BufferedFile* in = file_open(c->path.c_str(), "rCs")) {
        copied = copy_synced(in, temp);
        file_close(in);
    }
    if (!copied || !file_replace(temp.c_str(), segment_path(name, part - 1).c_str())) {
        file_delete(temp.c_str());
        log_write(LOG_ERROR, main_message(401), segment_path(name, part - 1).c_str());
        return -1;
    }
    if (!t.map[part - 1]) {
        t.map[part - 1] = 1;
        t.head.set_received(t.head.received() + 1);
    }
    if (!write_control_file(name, t)) {
        log_write(LOG_ERROR, main_message(401), control_path(name).c_str());
        return -1;
    }
    naming.reset();
    if (!file) file_delete(c->path.c_str());
    if (t.head.total())
        log_write(LOG_STEP, main_message(392), int(part), int(t.head.total()));
    else
        log_write(LOG_STEP, main_message(393), int(part));
    if (complete(t)) join(name, t);
    return 1;
}

} // namespace

std::vector<uint8_t> partial_control_image(PartialTransfer& t) {
    t.head.set_id_length(uint32_t(t.id.size()));
    t.head.set_map_length(uint32_t(t.map.size()));
    t.head.set_name_length(uint32_t(t.name.size()));
    std::vector<uint8_t> image(t.head.bytes, t.head.bytes + PARTIAL_HEAD_SIZE);
    image.insert(image.end(), t.id.begin(), t.id.end());
    image.insert(image.end(), t.map.begin(), t.map.end());
    image.insert(image.end(), t.name.begin(), t.name.end());
    if (t.unknown_sender) {
        image.insert(image.end(), t.sender_name, t.sender_name + PARTIAL_SENDER_NAME);
        image.insert(image.end(), t.sender_mail, t.sender_mail + PARTIAL_SENDER_MAIL);
    }
    return image;
}

int partial_control_parse(const uint8_t* data, size_t size, PartialTransfer* t) {
    *t = PartialTransfer{};
    if (size < PARTIAL_HEAD_SIZE) return 0;
    memcpy(t->head.bytes, data, PARTIAL_HEAD_SIZE);
    size_t at = PARTIAL_HEAD_SIZE;
    size_t texts = size_t(t->head.id_length()) + t->head.map_length() + t->head.name_length();
    if (size - at < texts) return 0;
    t->id.assign(reinterpret_cast<const char*>(data + at), t->head.id_length());
    at += t->head.id_length();
    t->map.assign(data + at, data + at + t->head.map_length());
    at += t->head.map_length();
    t->name.assign(reinterpret_cast<const char*>(data + at), t->head.name_length());
    at += t->head.name_length();
    if (size - at == PARTIAL_SENDER_NAME + PARTIAL_SENDER_MAIL) {
        t->unknown_sender = true;
        memcpy(t->sender_name, data + at, PARTIAL_SENDER_NAME);
        memcpy(t->sender_mail, data + at + PARTIAL_SENDER_NAME, PARTIAL_SENDER_MAIL);
    } else if (size != at) {
        return 0;
    }
    return 1;
}

int partial_read_control(PartialTransfer* t, BufferedFile* file) {
    std::vector<uint8_t> image;
    file_seek(file, 0, 0);
    uint8_t buffer[8192];
    size_t n;
    while ((n = file_read(buffer, 1, sizeof buffer, file)) > 0)
        image.insert(image.end(), buffer, buffer + n);
    return partial_control_parse(image.data(), image.size(), t);
}

int partial_find_control(const std::string& id, std::string* name) {
    bool clash;
    return find_control(id, name, &clash);
}

int partial_store_segment(TransferContext* c, BufferedFile* file) {
    if (!*g_config.queue_dir()) {
        log_write(LOG_ERROR, main_message(401), "partial.lck");
        return -1;
    }
    if (c->part < 1 || c->part > PARTIAL_SEGMENTS_MAX || c->parts > PARTIAL_SEGMENTS_MAX ||
        (c->parts && c->part > c->parts)) {
        log_write(LOG_ERROR, main_message(733), unsigned(c->part), unsigned(c->parts), c->transport_id.c_str());
        return 0;
    }
    std::string id = c->transport_id;
    bool made = id.empty();
    if (made) {
        char text[16];
        snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(c->expected_crc));
        id = text + c->name;
    }
    if (id.size() > 0xFFFF) id.resize(0xFFFF);
    StoreLock lock(id_hash(id));
    return store_locked(c, file, id, made);
}

int partial_send_receipt(const char*, const PartialTransfer& t, int kind) {
    NodeRecord* node = node_by_id(t.head.node_id());
    NodeRecord stand;
    if (node) {
        if (node->receipt_mode() == 0) return 0;
    } else {
        if (!g_config.partial_receipts_unknown() || !t.unknown_sender) return 0;
        uint8_t mail[PARTIAL_SENDER_MAIL];
        memcpy(mail, t.sender_mail, sizeof mail);
        if (NodeMailSettings{mail}.account_mask() == 0) return 0;
        init_default_node(&stand);
        stand.name.assign(reinterpret_cast<const char*>(t.sender_name), strnlen(reinterpret_cast<const char*>(t.sender_name), PARTIAL_SENDER_NAME));
        stand.send.bytes.assign(mail, mail + PARTIAL_SENDER_MAIL);
        node = &stand;
    }
    TransferContext c;
    c.node = node;
    c.name = t.name;
    c.transport_id = t.id;
    c.flags = uint8_t(t.head.style());
    int written = receipt_write(&c, kind);
    if (node == &stand) free_node_copy(&stand);
    return written;
}

void partial_cancel(const char* id) {
    std::string text = id ? id : "";
    StoreLock lock(id_hash(text));
    std::string name;
    if (!partial_find_control(text, &name)) return;
    PartialTransfer t;
    if (read_control_file(control_path(name), &t) && !t.name.empty())
        log_write(LOG_ERROR, main_message(398), t.name.c_str());
    else
        log_write(LOG_ERROR, main_message(399), text.c_str());
    log_write(LOG_ERROR, "%s", main_message(400));
    remove_transfer(name);
}

void partial_expire_and_retry() {
    if (!*g_config.queue_dir()) return; // no queue directory: nothing was stored
    std::vector<std::string> names;
    FindRecord found;
    std::string pattern = queue_directory() + "*.ptl";
    if (find_first(pattern.c_str(), 0xA0, &found) == 0) {
        do
            names.push_back(found.name);
        while (find_next(&found) == 0);
        find_close(&found);
    }
    for (const std::string& file : names) {
        std::string name = file.substr(0, file.size() - 4);
        std::string path = queue_directory() + file;
        PartialTransfer t;
        if (!read_control_file(path, &t)) {
            if (path_exists(file_sys_path(path.c_str()))) log_write(LOG_ERROR, main_message(401), path.c_str());
            continue;
        }
        StoreLock lock(id_hash(t.id));
        if (!read_control_file(path, &t)) continue; // gone meanwhile
        if (t.head.join_state() == JOINING && resume_join(name, t)) continue;
        if (complete(t)) {
            // All segments were marked but the join never ran: a crash between.
            join(name, t);
            if (!path_exists(file_sys_path(path.c_str()))) continue;
            if (!read_control_file(path, &t)) continue;
        }
        uint32_t at = now();
        if (t.head.expiry() && t.head.expiry() < at) {
            log_write(LOG_ERROR, main_message(402), path.c_str());
            remove_transfer(name);
            continue;
        }
        if (t.head.next_request() == PARTIAL_NEVER || t.head.next_request() > at) continue;
        unsigned limit = g_config.partial_rerequests();
        if (t.head.style() != RECEIPT_ALLFIX && !t.head.id_from_crc() && t.head.requests() <= limit &&
            partial_send_receipt(path.c_str(), t, RECEIPT_NEGATIVE)) {
            log_write(LOG_STEP, main_message(403), path.c_str());
            // Compared before it is stored: the count has three bits, so 7 + 1 would read as 0.
            unsigned count = t.head.requests() + 1;
            NodeRecord* node = node_by_id(t.head.node_id());
            if (count > limit) {
                t.head.set_requests(0);
                t.head.set_next_request(PARTIAL_NEVER);
            } else {
                t.head.set_requests(count);
                t.head.set_next_request(node ? at + node->partial_retry_hours() * 3600u : PARTIAL_NEVER);
            }
            write_control_file(name, t);
        }
    }
}
