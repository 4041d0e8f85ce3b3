// The netmail folder packed into per-entry packets of the work directory, remote control answered,
// gated mail handed on, file attaches queued; loose packets of the other mailer's outbound queued with
// the files their messages attach.
#include "mailer/outbound/scan.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/version.h"
#include "core/os/wildcard.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/tavfix/tavfix.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

NetmailScanSettings& netmail_scan_settings() {
    static NetmailScanSettings s;
    return s;
}

namespace {

const uint32_t MSG_NODE_UNKNOWN = 388;
const uint32_t MSG_LOCKED = 390;
const uint32_t MSG_NO_PACKETS = 391;
const uint32_t MSG_ATTACH_REFUSED = 599;

// Attribute-word bits beyond the stored attribute (FLAGS kludge words).
const uint32_t AW_KFS = 0x10000, AW_TFS = 0x20000, AW_LOCKED = 0x40000, AW_DIRECT = 0x100000, AW_IMMEDIATE = 0x800000;

// Where the messages of a type-2 family packet end: the offset of its 00 00 terminator, or the size
// when it has none. Walks the messages, since a message whose subject and text are both empty also
// ends in two NULs.
size_t packet_messages_end(const std::vector<uint8_t>& p) {
    size_t at = PacketHeader::SIZE;
    while (at + 2 <= p.size()) {
        uint16_t type = cfg_get16(p.data() + at);
        if (type == 0) return at;
        if (type != 2 || at + PackedMessageHeader::SIZE > p.size()) return p.size();
        at += PackedMessageHeader::SIZE;
        for (int s = 0; s < 4; s++) {
            const void* nul = memchr(p.data() + at, 0, p.size() - at);
            if (!nul) return p.size();
            at = static_cast<const uint8_t*>(nul) - p.data() + 1;
        }
    }
    return p.size();
}

bool read_file(const std::string& path, std::vector<uint8_t>* out, uint64_t most = UINT64_MAX) {
    BufferedFile* f = file_open(path.c_str(), "rbCs");
    if (!f) return false;
    int64_t size = file_size(f);
    out->resize(size > 0 ? size_t(std::min<uint64_t>(uint64_t(size), most)) : 0);
    out->resize(out->empty() ? 0 : file_read(out->data(), 1, out->size(), f));
    file_close(f);
    return true;
}

// Cuts a terminator an earlier pass appended, so that messages added now are not hidden behind it.
void reopen_cut_terminator(const std::string& path) {
    std::vector<uint8_t> data;
    if (!read_file(path, &data) || data.size() <= PacketHeader::SIZE) return;
    size_t end = packet_messages_end(data);
    if (end < data.size()) truncate(path.c_str(), off_t(end));
}

// Origin and attributes are whatever the writer put there: only our own folder's local mail may
// name any file.
bool is_local(const FtnMessage* m, bool own_folder) {
    return own_folder && (m->header.attribute() & ATTR_LOCAL);
}

// A name another system asked us to send: only a bare name, found in the directory for bare names.
bool bare_name_allowed(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find(':') == std::string::npos && name.find("..") == std::string::npos;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') at++;
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// The attached files of a message: local mail of our own netmail folder names any file; packets and
// mail from elsewhere only bare names of the directory for bare names. The names are blanked in the
// list file after sending when all of them were taken.
QueueEntry* queue_attaches(const FtnMessage* m, bool own_folder, const void* dest, uint32_t flags,
                           const char* list_file, uint32_t list_offset) {
    std::string subject = m->header.subject();
    if (is_local(m, own_folder))
        return queue_files(dest, subject.c_str(), nullptr, flags | QC_LIST, list_file, list_offset);
    std::vector<std::string> allowed;
    for (const std::string& w : words(subject)) {
        if (bare_name_allowed(w) && queue_bare_name_dir()) {
            allowed.push_back(w);
            continue;
        }
        char from[FTN_ADDRESS_TEXT];
        log_write(LOG_ERROR, main_message(MSG_ATTACH_REFUSED), w.c_str(), format_address(from, &m->origin));
    }
    if (allowed.empty()) return nullptr;
    if (allowed.size() == words(subject).size())
        return queue_files(dest, subject.c_str(), nullptr, flags | QC_LIST, list_file, list_offset);
    QueueEntry* entry = nullptr;
    for (const std::string& w : allowed) {
        uint32_t f = flags;
        if (entry) f = (f & ~QC_ADDRESS) | QC_ENTRY;
        QueueEntry* e = queue_files(entry ? static_cast<const void*>(entry) : dest, queue_bare_name_path(w.c_str()).c_str(),
                                    nullptr, f);
        if (e) entry = e;
    }
    return entry;
}

int attach_callback(FtnMessage* m, const FtnAddress*, void* cookie) {
    if (m->header.attribute() & ATTR_SENT) return 1;
    if (!(m->header.attribute() & ATTR_FILE)) return 0;
    const FtnAddress* dest = static_cast<const FtnAddress*>(cookie);
    uint32_t flags = QC_ADDRESS | (m->attributes & AW_KFS ? uint32_t(QC_DELETE) : 0u) | (m->attributes & AW_TFS ? uint32_t(QC_TRUNCATE) : 0u);
    // Where the subject will stand in the packet the scan leaves (messages taken out before this one
    // move it up).
    uint32_t offset = m->kept_start + PackedMessageHeader::SIZE + uint32_t(m->header.to().size()) + 1 +
                      uint32_t(m->header.from().size()) + 1;
    queue_attaches(m, false, dest, flags, m->packet_path, offset);
    return 0;
}

NodeRecord* node_of(const QueueEntry* e) {
    return e ? e->node : nullptr;
}

} // namespace

std::string entry_packet_path(const QueueEntry* e, bool held, bool p2k) {
    char name[32];
    snprintf(name, sizeof name, "%lx.%s", static_cast<unsigned long>(held ? e->id : e->serial), p2k ? "p2k" : "pkt");
    return path_join(g_config.work_dir(), name);
}

QueueEntry* msg_pack_into_outbound(FtnMessage* m, const char* folder, uint32_t flavour) {
    bool hold = flavour & QC_HELD;
    bool at_once = !hold && (flavour & QC_AT_ONCE);
    char name[24];
    snprintf(name, sizeof name, "%lu.msg", static_cast<unsigned long>(m->number));
    std::string source_path = path_join(folder, name);
    BufferedFile* source = file_open(source_path.c_str(), "rbCs");
    if (!source) return nullptr;
    bool no_route = (m->attributes & AW_DIRECT) && is_own_aka(&m->origin);
    QueueEntry* entry = queue_entry_get(&m->destination, no_route ? QUEUE_GET_NO_ROUTE : 0);
    if (!entry) {
        file_close(source);
        return nullptr;
    }
    NodeRecord* node = node_of(entry);
    int kind = node ? int(node->packet_kind()) : PKT_TYPE2;
    std::string path = entry_packet_path(entry, hold, kind == PKT_P2K);
    if (kind != PKT_P2K) reopen_cut_terminator(path);
    BufferedFile* packet = file_open(path.c_str(), "ea+bCs");
    if (!packet) {
        file_close(source);
        return nullptr;
    }
    bool ok = true;
    if (file_size(packet) == 0) {
        const FtnAddress* to = node && !node->addresses.empty() ? &node->addresses[0] : &m->destination;
        FtnAddress dest = *to;
        const char* password = nullptr;
        if (node && (entry->flags & QE_CONFIGURED) && node->loaded(SUB_PASSWORD) &&
            !node->passwords.texts[NODE_PASSWORD_PACKET].empty())
            password = node->passwords.texts[NODE_PASSWORD_PACKET].c_str();
        ok = pkt_write_header(packet, kind, select_aka_for(&dest), &dest, password) && file_flush(packet) == 0;
        if (ok)
            queue_files(entry, path.c_str(), nullptr,
                        0x6822 | (hold ? uint32_t(QC_HELD) : 0u) | (at_once ? uint32_t(QC_AT_ONCE) : 0u));
    } else if (at_once) {
        // Mail to go at once joins the open packet: the packet goes at once now.
        queue_file_at_once(entry, path.c_str());
    }
    if (ok && kind == PKT_P2K) {
        ok = p2k_write_message_header(m, packet, nullptr) && file_seek(source, MessageHeader::SIZE, 0) >= 0 &&
             msg_copy_body(source, packet, FORM_P2K, 1);
    } else if (ok) {
        ok = pkt_write_packed_header(m, packet);
        // An address taken from the MSGID is no INTL line: the packet needs one to carry the zones.
        if (ok && !(m->flags & MSGF_INTL_LINE))
            ok = file_printf(packet, "\001INTL %u:%u/%u %u:%u/%u\r", unsigned(m->destination.zone), unsigned(m->destination.net),
                             unsigned(m->destination.node), unsigned(m->origin.zone), unsigned(m->origin.net),
                             unsigned(m->origin.node));
        ok = ok && file_seek(source, MessageHeader::SIZE, 0) >= 0 && msg_copy_body(source, packet, FORM_PACKED, 1);
    }
    file_close(source);
    ok = file_close(packet) == 0 && ok;
    return ok ? entry : nullptr;
}

void pkt_close_entry_packets(QueueEntry* e) {
    if (!e || !(e->flags & QE_HAS_TQ)) return;
    for (bool held : {true, false}) {
        std::string path = entry_packet_path(e, held, false);
        std::vector<uint8_t> data;
        if (!read_file(path, &data) || data.size() < PacketHeader::SIZE) continue;
        if (packet_messages_end(data) < data.size()) continue; // already ended
        BufferedFile* f = file_open(path.c_str(), "aw");
        if (!f) continue;
        uint8_t zero[2] = {0, 0};
        file_write(zero, 1, 2, f);
        file_close(f);
    }
}

BufferedFile* work_message_create(std::string* path, uint32_t* number) {
    std::string work = path_with_separator(g_config.work_dir());
    for (uint32_t n = 1; n < 1000; n++) {
        *path = work + std::to_string(n) + ".msg";
        if (BufferedFile* f = file_open(path->c_str(), "n+bCs")) {
            *number = n;
            return f;
        }
    }
    return nullptr;
}

QueueEntry* netmail_file_request(const char* names, const FtnAddress* address, uint32_t flavour) {
    QueueEntry* entry = queue_entry_get(address, QUEUE_GET_NO_ROUTE);
    if (!entry) return nullptr;
    std::string path;
    uint32_t number = 0;
    BufferedFile* f = work_message_create(&path, &number);
    if (!f) return nullptr;
    const char* to = entry->node && !entry->node->name.empty() ? entry->node->name.c_str() : "Sysop";
    uint32_t attributes = ATTR_PRIVATE | ATTR_KILL | ATTR_FREQ | AW_DIRECT;
    bool ok = msg_write_header(FORM_MSG, f, CORVANE_PRODUCT, to, &attributes, names, nullptr, select_aka_for(address), address,
                               nullptr) &&
              file_putc(0, f) == 0;
    FtnMessage m{};
    ok = ok && file_flush(f) == 0 && file_seek(f, 0, 0) >= 0 && msg_read_header(f, &m, FORM_MSG);
    file_close(f);
    QueueEntry* packed = nullptr;
    if (ok) {
        m.destination = *address;
        m.number = number;
        m.attributes |= AW_DIRECT;
        packed = msg_pack_into_outbound(&m, path_with_separator(g_config.work_dir()).c_str(), flavour & (QC_HELD | QC_AT_ONCE));
    }
    msg_release(&m);
    file_delete(path.c_str());
    return packed;
}

void outbound_pack_packets(const char* pattern) {
    bool qqq = strcasecmp(pattern, "*.qqq") == 0;
    std::string dir = path_with_separator(qqq ? g_config.netmail_dir() : g_config.outbound_dir());
    if (dir.empty()) return;
    queue_set_bare_name_dir(qqq ? g_config.netmail_dir() : g_config.second_mailer_dir());
    std::vector<std::string> names;
    FindRecord r;
    if (find_first((dir + pattern).c_str(), FIND_FILES, &r) == 0) {
        do names.push_back(r.name);
        while (find_next(&r) == 0);
        find_close(&r);
    }
    int found = 0;
    time_t now = time(nullptr);
    for (const std::string& n : names) {
        std::string path = dir + n;
        struct stat st;
        // A packet its writer is still filling waits for the next pass.
        if (stat(path.c_str(), &st) != 0 || (st.st_mtime > now - OUTBOUND_SETTLE_SECONDS && st.st_mtime <= now + 5)) continue;
        std::vector<uint8_t> head;
        BufferedFile* f = file_open(path.c_str(), "rbCs");
        if (!f) continue;
        head.resize(PacketHeader::SIZE);
        size_t got = file_read(head.data(), 1, head.size(), f);
        file_close(f);
        if (got < PacketHeader::SIZE || cfg_get16(head.data() + PacketHeader::packet_type_at) != 2) continue;
        int kind = pkt_kind(path.c_str(), head.data(), got);
        if (kind == PKT_NONE || kind == PKT_P2K) continue;
        found++;
        PacketHeader h;
        memcpy(h.bytes, head.data(), PacketHeader::SIZE);
        FtnAddress origin{}, dest{};
        pkt_header_addresses(&h, kind, &origin, &dest);
        pkt_scan_messages(path.c_str(), attach_callback, ftn_settings().keep_scanned_packets, &dest);
        queue_files(&dest, path.c_str(), nullptr, QC_ADDRESS | QC_DELETE | (qqq ? uint32_t(QC_PACKET) : 0u));
    }
    queue_clear_bare_name_dir();
    if (!found && mailer_kind() == MAILER_PACKETS) log_write(LOG_ERROR, "%s", main_message(MSG_NO_PACKETS));
}

namespace {

// One walk over the folder: the held messages only, or all others.
void netmail_scan_folder(const std::string& folder, bool held_only) {
    const NetmailScanSettings& s = netmail_scan_settings();
    uint8_t rule = g_config.flavour_flags();
    NetmailIterator* it = nullptr;
    FtnMessage m{};
    unsigned count = 0;
    while (netmail_next(&m, 1, &it)) {
        if (++count % 10 == 0) yield_sleep(1, 2);
        char name[24];
        snprintf(name, sizeof name, "%lu.msg", static_cast<unsigned long>(m.number));
        std::string path = folder + name;
        const MessageHeader original = m.header;
        uint16_t stored = m.header.attribute();
        uint32_t attr = m.attributes;

        if (!held_only && g_config.tavfix_on() && strcasecmp(m.header.to().c_str(), "TavFix") == 0 &&
            is_own_aka(&m.destination) && !(stored & ATTR_RECEIVED)) {
            // The text is cut where a packet's request would be: no command list needs more.
            std::vector<uint8_t> data;
            if (!read_file(path, &data, uint64_t(m.text_start) + TAVFIX_TEXT_MAX)) continue;
            std::string to = m.header.to(), subject = m.header.subject();
            size_t start = m.text_start < data.size() ? m.text_start : data.size();
            TavFixRequest req{to.c_str(), m.origin, m.destination, subject.c_str(),
                              reinterpret_cast<const char*>(data.data() + start), data.size() - start};
            int remove = tavfix_request(&req);
            // Only the header changes: written in place, never a truncate.
            MessageHeader h = original;
            h.set_attribute(stored | ATTR_RECEIVED);
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t w = pwrite(fd, h.bytes, MessageHeader::SIZE, 0);
                (void)w;
                close(fd);
            }
            if (remove) file_delete(path.c_str());
            continue;
        }
        if (is_own_aka(&m.destination)) continue;

        uint32_t flavour = 0;
        if (attr & AW_LOCKED) {
            log_write(LOG_DETAIL, main_message(MSG_LOCKED), unsigned(m.number));
            flavour = QC_NO_RECORD;
        } else if (stored & (ATTR_SENT | ATTR_RECEIVED)) {
            continue;
        } else if ((attr & ATTR_FREQ) && !s.file_requests_allowed) {
            continue;
        } else if ((attr & ATTR_HOLD) && !s.ignore_hold) {
            flavour = QC_HELD;
        } else if (attr & (ATTR_CRASH | AW_IMMEDIATE)) {
            if (!(rule & FLAVOUR_SEND_CRASH))
                flavour = QC_HELD;
            else if (rule & FLAVOUR_CRASH_AT_ONCE)
                flavour = QC_AT_ONCE;
        }
        if (attr & ATTR_FREQ) m.attributes = attr = attr | AW_DIRECT;
        if ((attr & AW_DIRECT) && is_own_aka(&m.origin)) flavour |= QC_NO_ROUTE;
        if (((flavour & QC_HELD) != 0) != held_only) continue;

        bool sending_accounts = g_config.accounts_sent();
        const OutboundHooks& h = outbound_hooks();
        bool offer = sending_accounts || (flavour == QC_AT_ONCE && h.gateway_accepts_address &&
                                          h.gateway_accepts_address(&m.destination));
        if (offer && h.gateway_take_netmail && h.gateway_take_netmail(&m, path.c_str(), sending_accounts ? 0 : 1)) continue;

        QueueEntry* entry = nullptr;
        bool packed = false;
        if (!((m.flags & MSGF_EMPTY) && s.skip_empty && !(attr & ATTR_FREQ))) {
            m.attributes &= ~uint32_t(0x0304);
            m.header.set_attribute(stored & ~0x0306);
            entry = msg_pack_into_outbound(&m, folder.c_str(), flavour & (QC_HELD | QC_AT_ONCE));
            if (!entry) continue;
            packed = true;
        }
        if (attr & ATTR_FILE) {
            m.header = original;
            uint32_t flags = flavour | QC_KEEP_TQ_OPEN | (attr & AW_KFS ? uint32_t(QC_DELETE) : 0u) | (attr & AW_TFS ? uint32_t(QC_TRUNCATE) : 0u) |
                             (packed ? uint32_t(QC_ENTRY) : uint32_t(QC_ADDRESS));
            const void* dest = packed ? static_cast<const void*>(entry) : static_cast<const void*>(&m.destination);
            QueueEntry* e = queue_attaches(&m, true, dest, flags, path.c_str(), 72);
            if (e) entry = e;
        }
        if (!entry) continue;
        if (stored & (ATTR_KILL | ATTR_TRANSIT)) {
            queue_add_action_record(entry, uint8_t(QACTION_DELETE | QACTION_CLOSE_TQ), path.c_str());
        } else {
            MessageHeader h = original;
            h.set_attribute(stored | ATTR_SENT);
            queue_add_action_record(entry, uint8_t(QACTION_WRITE | QACTION_CLOSE_TQ), path.c_str(), 0, h.bytes, MessageHeader::SIZE);
        }
    }
    (void)MSG_NODE_UNKNOWN;
}

} // namespace

void netmail_scan() {
    std::string folder = g_config.netmail_dir();
    if (folder.empty()) return;
    folder = path_with_separator(folder);
    queue_set_bare_name_dir(g_config.inbound_dir());
    // Held mail is packed after all other mail: an after-send action belongs to the file record it
    // follows, so the mark of a message in the normal packet must not come to stand behind the held
    // packet, which this call does not send (the message would be packed and sent again each pass).
    for (int held_pass = 0; held_pass < 2; held_pass++)
        netmail_scan_folder(folder, held_pass == 1);
    queue_clear_bare_name_dir();
}