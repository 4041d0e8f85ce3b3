// FTN packet headers and the packet scanner. The rewrite never leaves the packet missing: the copy
// is written beside the packet, synced and renamed over it while the packet is still locked, and the
// packet is deleted only when no message and no unread byte is left in it.
#include "mailer/packet/packet.h"

#include "core/config/config.h"
#include "core/os/os.h"
#include "core/os/version.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const PRODUCT_NAME = CORVANE_PRODUCT_VERSION;

void put_domain(uint8_t* field, size_t width, uint16_t index) {
    memset(field, 0, width);
    if (index >= 1 && index <= g_config.domains.size()) {
        const DomainEntry& d = g_config.domains[index - 1];
        memcpy(field, d.name(), std::min<size_t>(d.name_length(), 8));
    }
}

// The first 8 characters of the domain's name, terminated.
const char* domain_text(uint16_t index, char out[9]) {
    put_domain(reinterpret_cast<uint8_t*>(out), 8, index);
    out[8] = 0;
    return out;
}

size_t domain_length(uint16_t index) {
    return index >= 1 && index <= g_config.domains.size() ? g_config.domains[index - 1].name_length() : 0;
}

uint16_t lookup_domain(const uint8_t* field, uint16_t zone) {
    char name[9];
    memcpy(name, field, 8);
    name[8] = 0;
    return name[0] ? uint16_t(find_domain_index(name, zone)) : 0;
}

// Copies the bytes [from, to) of in to out: 1, or 0 when a read came short or a write failed.
int copy_range(BufferedFile* in, BufferedFile* out, int64_t from, int64_t to) {
    if (to <= from) return 1;
    if (file_seek(in, from, 0) < 0) return 0;
    char buffer[8192];
    while (from < to) {
        size_t want = size_t(std::min<int64_t>(to - from, sizeof buffer));
        size_t n = file_read(buffer, 1, want, in);
        if (n != want || file_write(buffer, 1, n, out) != n) return 0;
        from += int64_t(n);
    }
    return 1;
}

// Position just after the first NUL from the current position, or -1 when the file ends first.
int64_t end_after_nul(BufferedFile* in) {
    int64_t at = file_tell(in);
    char buffer[1024];
    for (;;) {
        size_t n = file_read(buffer, 1, sizeof buffer, in);
        if (n == 0) return -1;
        if (const void* nul = memchr(buffer, 0, n)) return at + (static_cast<const char*>(nul) - buffer) + 1;
        at += int64_t(n);
    }
}

// A new file beside the packet, created exclusively: its path, or empty.
std::string create_copy_beside(const char* path, BufferedFile** out) {
    static std::atomic<uint32_t> counter{0};
    for (int tries = 0; tries < 1000; ++tries) {
        char name[64];
        snprintf(name, sizeof name, ".%x-%x.tmp", unsigned(getpid()), unsigned(counter++));
        std::string copy = std::string(path) + name;
        *out = file_open(copy.c_str(), "wnb8192");
        if (*out) return copy;
        if (errno != EEXIST) break;
    }
    return std::string();
}

} // namespace

CF_TABLE_DEFINE(packet_header_table, PACKET_HEADER_FIELDS, PacketHeader::SIZE)
CF_TABLE_DEFINE(p2k_packet_header_table, P2K_PACKET_HEADER_FIELDS, P2kPacketHeader::SIZE)

int pkt_write_header(BufferedFile* file, int kind, const FtnAddress* origin, const FtnAddress* destination,
                     const char* password) {
    FtnAddress o = origin ? *origin : FtnAddress{}, d = destination ? *destination : FtnAddress{};
    char pw[8] = {};
    if (password) memcpy(pw, password, strnlen(password, 8));
    if (kind == PKT_P2K) {
        P2kPacketHeader p{};
        memcpy(p.bytes, "P2K", 3);
        p.set_lengths();
        char name[9];
        p.set_address(P2kPacketHeader::origin_at, o, domain_text(o.domain, name), domain_length(o.domain));
        p.set_address(P2kPacketHeader::destination_at, d, domain_text(d.domain, name), domain_length(d.domain));
        p.set_password(pw, strnlen(pw, 8));
        p.set_product(PRODUCT_NAME);
        return file_write(p.bytes, 1, sizeof p.bytes, file) == sizeof p.bytes;
    }
    PacketHeader h{};
    h.set_orig_node(o.node);
    h.set_dest_node(d.node);
    if (kind == PKT_TYPE22) {
        h.set_year(o.point);
        h.set_month(d.point);
        h.set_baud(2);
    } else {
        time_t now = clock_now();
        struct tm tm;
        localtime_r(&now, &tm);
        h.set_year(uint32_t(tm.tm_year + 1900));
        h.set_month(uint32_t(tm.tm_mon));
        h.set_day(uint32_t(tm.tm_mday));
        h.set_hour(uint32_t(tm.tm_hour));
        h.set_minute(uint32_t(tm.tm_min));
        h.set_second(uint32_t(tm.tm_sec));
    }
    h.set_packet_type(2);
    h.set_orig_net(o.net);
    h.set_dest_net(d.net);
    h.set_product(0xFE, 2, kind == PKT_TYPE2PLUS ? 26 : 0);
    memcpy(h.password(), pw, h.password_size);
    h.set_orig_zone(o.zone);
    h.set_dest_zone(d.zone);
    if (kind == PKT_TYPE2PLUS) {
        h.set_capability_swapped(0x0100);
        h.set_capability(0x0001);
        h.set_orig_zone_plus(o.zone);
        h.set_dest_zone_plus(d.zone);
        h.set_orig_point_plus(o.point);
        h.set_dest_point_plus(d.point);
    } else if (kind == PKT_TYPE22) {
        if (o.domain) put_domain(h.orig_domain_22(), 8, o.domain);
        if (d.domain) put_domain(h.dest_domain_22(), 8, d.domain);
    }
    return file_write(h.bytes, 1, sizeof h.bytes, file) == sizeof h.bytes;
}

int pkt_kind(const char* path, const uint8_t* bytes, size_t length) {
    size_t n = path ? strlen(path) : 0;
    if (n >= 4 && strcasecmp(path + n - 4, ".p2k") == 0)
        return length >= 3 && strncasecmp(reinterpret_cast<const char*>(bytes), "P2K", 3) == 0 ? PKT_P2K : PKT_NONE;
    if (length < PacketHeader::SIZE) return PKT_NONE;
    const PacketHeader* h = reinterpret_cast<const PacketHeader*>(bytes);
    if (h->packet_type() != 2) return PKT_NONE;
    if (h->sub_version() == 2) return PKT_TYPE22;
    uint16_t swapped = uint16_t(h->capability_swapped() >> 8 | h->capability_swapped() << 8);
    if (h->capability() == swapped && (h->capability() & 1)) return PKT_TYPE2PLUS;
    return PKT_TYPE2;
}

void pkt_header_addresses(const PacketHeader* h, int kind, FtnAddress* origin, FtnAddress* destination) {
    FtnAddress o{}, d{};
    o.node = h->orig_node();
    d.node = h->dest_node();
    o.net = h->orig_net();
    d.net = h->dest_net();
    if (kind == PKT_TYPE22) {
        o.point = h->orig_point_22();
        d.point = h->dest_point_22();
        o.zone = h->orig_zone();
        d.zone = h->dest_zone();
        o.domain = lookup_domain(h->orig_domain_22(), o.zone);
        d.domain = lookup_domain(h->dest_domain_22(), d.zone);
    } else if (kind == PKT_TYPE2PLUS) {
        o.zone = h->orig_zone_plus();
        d.zone = h->dest_zone_plus();
        o.point = h->orig_point_plus();
        d.point = h->dest_point_plus();
    } else {
        o.zone = h->orig_zone();
        d.zone = h->dest_zone();
    }
    fill_address_domain(&o);
    fill_address_domain(&d);
    *origin = o;
    *destination = d;
}

namespace {

// Skips n counted strings; false at the end.
bool skip_counted(BufferedFile* f, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        int length = file_getc(f);
        if (length < 0 || file_seek(f, file_tell(f) + length, 0) < 0) return false;
    }
    return true;
}

// The end of the whole P2K message at the file's position, or -1.
int64_t p2k_message_end(BufferedFile* f, int64_t size) {
    P2kMessageHeader h;
    if (file_read(h.bytes, 1, sizeof h.bytes, f) != sizeof h.bytes || memcmp(h.bytes, "P2K", 3) != 0) return -1;
    uint8_t count[2];
    if (!skip_counted(f, 7) || file_read(count, 1, 2, f) != 2 || !skip_counted(f, cfg_get16(count))) return -1;
    // The writer's entries: the origin twice, then the destination.
    uint8_t entries[24];
    if (h.origin_entries() != 2 || h.destination_entries() != 1 || file_read(entries, 1, 24, f) != 24) return -1;
    if (memcmp(entries, h.origin_field(), 8) != 0 || memcmp(entries + 8, h.origin_field(), 8) != 0 ||
        memcmp(entries + 16, h.destination_field(), 8) != 0)
        return -1;
    int64_t end = file_tell(f) + int64_t(h.text_length());
    if (end > size) return -1;
    // What follows is the end, or (a prefix of) the next message's signature.
    uint8_t next[3];
    if (file_seek(f, end, 0) < 0) return -1;
    size_t n = file_read(next, 1, 3, f);
    if (n > 0 && memcmp(next, "P2K", n) != 0) return -1;
    return end;
}

} // namespace

int64_t pkt_whole_messages_end(BufferedFile* f, int kind) {
    int64_t end = kind == PKT_P2K ? int64_t(P2kPacketHeader::SIZE) : int64_t(PacketHeader::SIZE);
    int64_t size = file_size(f);
    if (file_seek(f, end, 0) < 0) return end;
    for (;;) {
        if (kind == PKT_P2K) {
            int64_t next = p2k_message_end(f, size);
            if (next < 0) return end;
            end = next;
            file_seek(f, end, 0);
            continue;
        }
        uint8_t head[PackedMessageHeader::SIZE];
        if (file_read(head, 1, sizeof head, f) != sizeof head || cfg_get16(head) != 2) return end;
        // to, from, subject and text: four NUL-ended strings.
        for (int field = 0; field < 4; field++) {
            int c;
            while ((c = file_getc(f)) > 0) {
            }
            if (c < 0) return end;
        }
        end = file_tell(f);
    }
}

void pkt_scan_messages(const char* path, PacketCallback callback, int keep, void* cookie) {
    // A write lock over the whole packet keeps a second scanner out, so no message is handed out twice.
    BufferedFile* in = file_open(path, "r+bCs");
    if (in && file_lock_range(in, 0, uint64_t(1) << 62) != 0) {
        file_close(in);
        return;
    }
    if (!in) in = file_open(path, "rbCs");
    if (!in) return;
    // A scanner that opened the packet just before another one replaced it holds the old file: it
    // must not hand out that file's messages again.
    struct stat held, named;
    if (fstat(in->handle, &held) != 0 || stat(file_sys_path(path).c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        file_close(in);
        return;
    }
    uint8_t head[P2kPacketHeader::SIZE] = {};
    size_t got = file_read(head, 1, sizeof head, in);
    int kind = pkt_kind(path, head, got);
    int64_t size = file_size(in);
    int64_t header_length = PacketHeader::SIZE;
    if (kind == PKT_P2K) {
        header_length = got >= 5 ? reinterpret_cast<const P2kPacketHeader*>(head)->header_length() : 0;
        if (header_length < 5 || header_length > size) kind = PKT_NONE;
    }
    if (kind == PKT_NONE) { // no packet: it stays exactly as it is
        file_close(in);
        return;
    }
    BufferedFile* out = nullptr;
    std::string copy = create_copy_beside(path, &out);
    if (copy.empty()) {
        file_close(in);
        return;
    }
    int ok = copy_range(in, out, 0, header_length);

    FtnMessage m{};
    m.packet_path = path;
    FtnAddress packet_origin{}, packet_destination{};
    if (kind == PKT_P2K) {
        const P2kPacketHeader* p = reinterpret_cast<const P2kPacketHeader*>(head);
        memcpy(m.packet_password, p->password(), p->password_length());
    } else {
        memcpy(m.packet_password, reinterpret_cast<const PacketHeader*>(head)->password(), 8);
        pkt_header_addresses(reinterpret_cast<const PacketHeader*>(head), kind, &packet_origin, &packet_destination);
    }

    int64_t position = header_length, copied_to = header_length;
    bool kept = false, taken = false;
    uint32_t number = 0;
    while (ok) {
        if (file_seek(in, position, 0) < 0) break;
        m.file = in;
        m.message_start = uint32_t(position);
        int read = kind == PKT_P2K ? p2k_read_message_header(in, &m) : msg_read_header(in, &m, FORM_PACKED);
        if (!read) break;
        int64_t end;
        if (kind == PKT_P2K) {
            end = int64_t(m.text_start) + m.text_length;
        } else {
            if (file_seek(in, m.body_start, 0) < 0 || (end = end_after_nul(in)) < 0) break; // cut short
            m.text_length = uint32_t(end - m.text_start);
            if (m.origin.zone == 0) m.origin.zone = packet_origin.zone;
            if (m.origin.point == 0) m.origin.point = packet_origin.point;
            if (m.destination.zone == 0) m.destination.zone = packet_destination.zone;
            if ((m.flags & MSGF_ECHO) && m.destination.point == 0) m.destination.point = packet_destination.point;
        }
        m.flags |= MSGF_PACKET;
        m.number = ++number;
        fill_address_domain(&m.origin);
        fill_address_domain(&m.destination);
        // A kept message moves up over the ones taken before it, unless the packet stays as it is.
        m.kept_start = keep && ftn_settings().keep_scanned_packets ? uint32_t(position) : uint32_t(file_tell(out));
        file_seek(in, m.text_start, 0);
        int took = callback(&m, kind == PKT_P2K ? &m.origin : &packet_origin, cookie);
        if (took) {
            taken = true;
        } else {
            ok = copy_range(in, out, copied_to, end);
            kept = true;
        }
        copied_to = position = end;
        msg_release(&m);
    }
    msg_release(&m);
    // The terminator and whatever follows it (or the unreadable rest) stay as they are.
    int64_t rest = size - copied_to;
    bool leftover = rest > 0;
    if (kind != PKT_P2K && rest == 2) {
        uint8_t end[2] = {1, 1};
        file_seek(in, copied_to, 0);
        leftover = !(file_read(end, 1, 2, in) == 2 && end[0] == 0 && end[1] == 0);
    }
    if (ok) ok = copy_range(in, out, copied_to, size);

    bool unchanged = !taken || !ok || (keep && ftn_settings().keep_scanned_packets);
    if (unchanged || (!kept && !leftover)) {
        file_close(out);
        unlink(copy.c_str());
        if (!unchanged) file_delete(path);
        file_close(in);
        return;
    }
    // The copy replaces the packet in one step, while the packet is still held.
    ok = file_sync(out) == 0;
    ok = file_close(out) == 0 && ok;
    if (!ok || !file_replace(copy.c_str(), path)) unlink(copy.c_str());
    file_close(in);
}
