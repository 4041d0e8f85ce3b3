// Which gateway entry takes an FTN message, the scan of the packets queued for the gateway's AKAs,
// and the sent mark that lands on a gated message once its copy has left.
#include "mail/gateway/gate.h"

#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/wildcard.h"
#include "mailer/packet/packet.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/records.h"

#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>
#include <tuple>

namespace {

std::string address_with_domain(const FtnAddress& a) {
    char b[FTN_ADDRESS_TEXT];
    return format_address_domain(b, &a);
}

// Compares the four numbers only, so two addresses that differ just in their domain count as the
// same.
bool same_address(const FtnAddress& a, const FtnAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// The part after the last slash; a path without one comes back whole, and null gives an empty
// string.
std::string base_name(const char* path) {
    const char* p = path ? strrchr(path, '/') : nullptr;
    return p ? p + 1 : path ? path : "";
}

// Controls in a name shown in the log become blanks.
std::string loggable(std::string s) {
    // The reference changes the string in place. Without the cast, a signed char of 0x80 or above
    // would be negative, pass as below 0x20 and be blanked.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

} // namespace

// ---- entry decision

int match_gateway_entry_in(const GatewayConfig& cfg, FtnMessage* m, const FtnAddress* node, int always) {
    // Held mail of our own stays held, unless held mail is to go (general.tav byte 1553 bit 5).
    if ((m->attributes & ATTR_HOLD) && is_own_aka(&m->origin) && !g_config.held_mail_goes()) return 0;
    bool echo = (m->flags & MSGF_ECHO) != 0;
    bool from_packet = (m->flags & MSGF_PACKET) != 0;
    // Only netmail of the system's own addresses when the gateway is told so: no relay for strangers.
    if (!echo && cfg.own_akas_only() && !is_own_aka(&m->origin)) return 0;
    // A nonzero `always` opens the way for the mail entries only; a news area still depends on
    // sends_news.
    bool sends_mail = g_config.accounts_sent() || always;
    bool sends_news = g_config.news_send_marked();
    // The first entry that matches decides, even when it refuses, and later ones are not tried.
    // The entry at index 2 yields 3 when it takes the message and -3 when it may not go now, which
    // leaves 0 for no match.
    for (size_t i = 0; i < cfg.entries.size(); i++) {
        const GatewayEntry& e = *cfg.entries[i];
        if (!e.usable || (e.entry_flags() & 0x80)) continue;
        // The range check has to come first, since the index is used on akas right after it.
        if (e.aka_index() >= cfg.akas.size() || !same_address(cfg.akas[e.aka_index()], m->destination))
            continue;
        bool sender_ok = true;
        // The password may fill all 8 bytes with no terminator, hence strnlen. An empty one lets
        // every sender in; a set one can be met only by a message from a packet, and a wrong one
        // turns the result negative instead of passing to the next entry.
        std::string password(e.packet_password(), strnlen(e.packet_password(), 8));
        if (!password.empty())
            sender_ok = from_packet && strncasecmp(password.c_str(), m->packet_password, 8) == 0 &&
                        strnlen(m->packet_password, 8) == password.size();
        int type = int(e.type());
        bool matched = false;
        // This type is bound to no single node: lines[5] holds patterns separated by blanks, and
        // both the origin and the delivering node must fit one, though not necessarily the same
        // one.
        if (type == 4) {
            std::string origin = address_with_domain(m->origin);
            std::string sender = address_with_domain(*node);
            bool hit_origin = false, hit_node = false;
            const std::string& patterns = e.lines[5];
            size_t at = 0;
            while (at < patterns.size()) {
                size_t end = patterns.find(' ', at);
                if (end == std::string::npos) end = patterns.size();
                std::string p = patterns.substr(at, end - at);
                at = end + 1;
                // Two blanks in a row give an empty piece: "a  b" splits into "a", "" and "b", and
                // the middle one is passed over.
                if (p.empty()) continue;
                if (wildcard_match(origin.c_str(), p.c_str())) hit_origin = true;
                if (wildcard_match(sender.c_str(), p.c_str())) hit_node = true;
            }
            matched = hit_origin && hit_node;
        } else {
            FtnAddress entry_node = address_load(e.node_address());
            if (!same_address(entry_node, *node)) continue;
            if (type == 2 || type == 3 || type == GATEWAY_MAILING_LIST || type == GATEWAY_NEWS_AREA) {
                // Echomail matches only when it came in a packet; the area name is compared
                // without regard to case.
                matched = echo && from_packet && m->area && strcasecmp(m->area, e.lines[4].c_str()) == 0;
            } else if (type == 0 || type == 1) {
                matched = !echo;
                // With this flag a type 0 entry takes netmail only from the writer named in
                // lines[1], compared without case over at most 36 characters.
                if (matched && type == 0 && (e.entry_flags() & 0x04))
                    matched = strncasecmp(m->header.from().c_str(), e.lines[1].c_str(), 36) == 0;
            }
        }
        if (!matched) continue;
        bool now_ok;
        // News needs both the general switch and the send mark on the node of the entry's own
        // area.
        if (type == GATEWAY_NEWS_AREA)
            now_ok = sends_news && e.area && e.area->node && e.area->node->send_mark();
        else
            now_ok = sends_mail;
        return sender_ok && now_ok ? int(i) + 1 : -(int(i) + 1);
    }
    return 0;
}

int match_gateway_entry(FtnMessage* message, const FtnAddress* node, int always) {
    // The reference keeps this configuration alive through the match, even if it is unloaded
    // meanwhile.
    GatewayRef cfg = gateway_config();
    if (!cfg) return 0;
    return match_gateway_entry_in(*cfg, message, node, always);
}

// Answers 1 when the gateway keeps the message, gated or waiting, and 0 when no entry matches or
// the conversion returns 0, so that the caller may treat it as ordinary netmail.
int gateway_take_netmail(FtnMessage* m, const char*, int not_sending_accounts) {
    // Its copy waits in the queue already: it stays in the folder until the mark.
    GatewayRef cfg = gateway_config();
    if (!cfg) return 0;
    if (gateway_pending_has(gateway_mark_of(m, (cfg->gateway_flags() & 0x08) != 0))) return 1;
    // No delivering node is known here, so the origin stands in for it; a type 4 entry then needs
    // just one pattern that fits.
    int decision = match_gateway_entry_in(*cfg, m, &m->origin, not_sending_accounts);
    if (decision == 0) return 0;
    // Meant for the gateway but not now: it waits in the folder, never routed into FTN instead.
    if (decision < 0) return 1;
    return ftn_message_to_rfc822(m, decision) != 0 ? 1 : 0;
}

// ---- marks and the copies waiting in the queue

GatewayMark gateway_mark_of(const FtnMessage* m, bool delete_stored) {
    GatewayMark mark;
    if (m->flags & MSGF_PACKET) {
        mark.path = m->packet_path ? m->packet_path : "";
        mark.offset = m->kept_start;
        // The packed header is rebuilt from the message's fields because gateway_apply_mark
        // compares it with the bytes in the packet. A field left out here would make that
        // comparison fail.
        PackedMessageHeader h{};
        h.set_type(2);
        h.set_orig_node(m->header.orig_node());
        h.set_dest_node(m->header.dest_node());
        h.set_orig_net(m->header.orig_net());
        h.set_dest_net(m->header.dest_net());
        h.set_attribute(m->header.attribute());
        h.set_cost(m->header.cost());
        memcpy(h.date_field(), m->header.date_bytes(), PackedMessageHeader::date_field_size);
        mark.header.assign(h.bytes, h.bytes + PackedMessageHeader::SIZE);
        mark.to = m->header.to();
        mark.from = m->header.from();
        mark.subject = m->header.subject();
    } else {
        mark.stored = true;
        // With this set, gateway_apply_mark deletes the message file instead of setting its sent
        // bit.
        mark.delete_stored = delete_stored;
        mark.path = ftn_settings().netmail_dir + std::to_string(m->number) + ".msg";
        // The header up to its attribute, which the mark sets.
        mark.header.assign(m->header.bytes, m->header.bytes + MessageHeader::attribute_at);
    }
    return mark;
}

int gateway_apply_mark(const GatewayMark& mark) {
    BufferedFile* f = file_open(mark.path.c_str(), "r+b");
    if (!f) {
        log_write(LOG_ERROR, "Gateway: %s is gone; the sent mark is not written", mark.path.c_str());
        return 0;
    }
    // The place is checked again before any write, as the file may have been changed or replaced
    // since the mark was made.
    bool same = false;
    uint32_t attribute_at = 0;
    if (mark.stored) {
        uint8_t h[MessageHeader::SIZE];
        const size_t attribute = MessageHeader::attribute_at;
        same = file_read(h, 1, sizeof h, f) == sizeof h && mark.header.size() == attribute &&
               memcmp(h, mark.header.data(), attribute) == 0;
        attribute_at = attribute;
    } else {
        uint8_t h[PackedMessageHeader::SIZE];
        same = file_seek(f, mark.offset, 0) >= 0 && file_read(h, 1, sizeof h, f) == sizeof h &&
               mark.header.size() == sizeof h;
        // The attribute may carry the sent bit already; the rest must match byte for byte.
        if (same) {
            const size_t at = PackedMessageHeader::attribute_at, after = at + 2;
            same = memcmp(h, mark.header.data(), at) == 0 &&
                   memcmp(h + after, mark.header.data() + after, sizeof h - after) == 0;
        }
        // The names follow the header in the packet as zero-terminated strings in the order to,
        // from, subject, so the read goes on where the header ended. "Al", "Bo" and "Hi" make 9
        // bytes.
        std::string names = mark.to + std::string(1, '\0') + mark.from + std::string(1, '\0') + mark.subject +
                            std::string(1, '\0');
        std::string got(names.size(), '\1');
        if (same) same = file_read(got.data(), 1, got.size(), f) == got.size() && got == names;
        attribute_at = mark.offset + PackedMessageHeader::attribute_at;
    }
    if (!same) {
        file_close(f);
        log_write(LOG_ERROR, "Gateway: the message at %s:%u changed; the sent mark is not written",
                  mark.path.c_str(), mark.offset);
        return 0;
    }
    if (mark.stored && mark.delete_stored) {
        // Closed before the deletion; with the file gone there is no attribute left to write.
        file_close(f);
        return file_delete(mark.path.c_str()) ? 1 : 0;
    }
    uint8_t a[2];
    int ok = file_seek(f, attribute_at, 0) >= 0 && file_read(a, 1, 2, f) == 2;
    if (ok) {
        // Only the sent bit is added and the other attribute bits stay, so marking a message twice
        // does no harm. The read moved the position by two bytes, hence the second seek.
        cfg_put16(a, cfg_get16(a) | ATTR_SENT);
        ok = file_seek(f, attribute_at, 0) >= 0 && file_write(a, 1, 2, f) == 2 && file_sync(f) == 0;
    }
    // The close comes first in the expression so that it happens after a failure too; a failed
    // close also counts as a mark not written.
    ok = file_close(f) == 0 && ok;
    return ok ? 1 : 0;
}

// ---- the packet scan

int gateway_packet_message_callback(FtnMessage* m, const FtnAddress* origin, void*) {
    // 1 tells the scan that this message is done with, 0 that it stays in the packet.
    if (m->attributes & ATTR_SENT) return 1;
    // A copy waiting in the queue: this message is gated already and stays until its mark.
    if (gateway_pending_has(gateway_mark_of(m, false))) return 0;
    int decision = match_gateway_entry(m, origin, 0);
    // Only a result of 2 releases the message; after any other it stays in the packet. A negative
    // decision falls through to 0 without a log line, and a later scan meets the message again.
    if (decision > 0) return ftn_message_to_rfc822(m, decision) == 2 ? 1 : 0;
    if (decision == 0) {
        std::string packet = base_name(m->packet_path);
        if (m->flags & MSGF_ECHO)
            log_write(LOG_DETAIL, main_message(636), m->number, packet.c_str(),
                      loggable(m->area ? m->area : "").c_str(), loggable(m->header.from()).c_str());
        else
            log_write(LOG_DETAIL, main_message(637), m->number, packet.c_str(),
                      loggable(m->header.from()).c_str(), loggable(m->header.to()).c_str());
    }
    return 0;
}

void scan_gateway_packets() {
    GatewayRef cfg = gateway_config();
    if (!cfg || cfg->entries.empty()) return;
    // Held over the whole walk of the queue; the early return above comes before it and so has
    // nothing to release.
    queue_lock();
    for (const FtnAddress& aka : cfg->akas) {
        for (QueueEntry* e = queue_first_entry(); e; e = e->next) {
            // Only the first address of the entry's node is compared.
            if (!e->node || e->node->addresses.empty() || !same_address(e->node->addresses[0], aka)) continue;
            std::string tq = queue_file_name(e->id, "tq");
            QueueRecord* chain = queue_chain_load(tq.c_str());
            if (!chain) continue;
            // Carries the outcome of a packet to the action records behind it in the chain, so the
            // order of the records matters.
            bool all_taken = false;
            for (QueueRecord* r = chain; r; r = r->next) {
                if (r->type() == QREC_ACTION && all_taken && r->path) {
                    // That packet will never be sent: its after-send actions are due now.
                    if (r->action() & QACTION_DELETE) file_delete(r->path);
                    continue;
                }
                if (r->type() != QREC_FILE_TO_SEND || !r->path) continue;
                uint32_t flags = r->file_flags();
                if (flags & (QF_HELD | QF_CONTROL)) continue;
                // The name it is sent under goes before the name on disk: a file stored as "x.tmp"
                // but sent as "x.pkt" is scanned even without the packet flag.
                const char* name = r->send_name ? r->send_name : r->path;
                if (!(flags & QF_PACKET) && !wildcard_match(base_name(name).c_str(), "*.pkt")) continue;
                pkt_scan_messages(r->path, gateway_packet_message_callback, 1, nullptr);
                // A packet file that no longer exists after the scan had all its messages taken.
                // When scanned packets are kept this remains false, and the actions behind it are
                // not carried out.
                all_taken = !file_exists(r->path) && !ftn_settings().keep_scanned_packets;
            }
            queue_chain_free(chain);
            // Set once the chain has been walked, even if messages stayed in a packet; an entry
            // whose chain did not load is left as it was.
            e->flags |= QE_DONE;
        }
    }
    queue_unlock();
    gateway_articles_free();
}
