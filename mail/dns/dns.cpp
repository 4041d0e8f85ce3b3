// The MX resolver. Everything read from a reply is checked against the received length first.
#include "mail/dns/dns.h"

#include "core/net/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <ctime>

namespace {

// Finds the mail exchangers of a domain: a query is built, sent over TCP and then, if that gives
// no usable reply, over UDP. The reply is parsed into records, and its MX records become a list of
// hosts sorted by preference. Without MX records, the servers named in the authority section are
// asked in turn, by recursion between resolve_at and resolve_reply. One Resolution travels through
// that recursion, and its query budget together with the depth limit makes it end. Numbers in a
// message are read high byte first, except the id.
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    // The casts come before the shifts, because a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t random_id() {
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != sizeof id) {
        // getrandom cannot fail for two bytes once the pool is up; keep a fallback that still varies
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        id = uint16_t(t.tv_nsec ^ (t.tv_nsec >> 16));
    }
    return id;
}

bool label_byte_ok(uint8_t c) {
    // Refuses control characters, space, DEL, comma and colon; bytes from 0x80 up pass. A colon in
    // a server name would be mistaken for the start of the port that is appended to it.
    return c > 0x20 && c != 0x7F && c != ',' && c != ':';
}

// ---- parsing

int parse_record(const uint8_t* reply, size_t length, size_t* at, DnsRecord* r) {
    memset(r, 0, sizeof *r);
    if (!dns_decode_name(reply, length, at, r->owner)) return 0;
    // The subtraction cannot wrap, since a decoded name leaves the position at or before the end.
    // The ten bytes are type, class, time to live and data length.
    if (length - *at < 10) return 0;
    const uint8_t* p = reply + *at;
    r->type = get16(p);
    r->rclass = get16(p + 2);
    r->ttl = get32(p + 4);
    r->data_length = get16(p + 8);
    *at += 10;
    if (length - *at < r->data_length) return 0;
    // The position moves past the data before the type is looked at, so the next record is found
    // even when this type is not decoded.
    size_t data = *at, end = *at + r->data_length;
    *at = end;
    switch (r->type) {
    case DNS_TYPE_A:
        if (r->data_length != 4) return 0;
        memcpy(r->address, reply + data, 4);
        return 1;
    case DNS_TYPE_MX: {
        // Two bytes of preference and at least one byte of name, the root's single zero.
        if (r->data_length < 3) return 0;
        r->preference = get16(reply + data);
        size_t name = data + 2;
        // the exchanger's own bytes lie inside the record data; a pointer may lead before it
        return dns_decode_name(reply, end, &name, r->target) && name == end;
    }
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME: {
        if (r->data_length < 1) return 0;
        size_t name = data;
        // The name must fill the record data exactly; left-over bytes make the record invalid.
        return dns_decode_name(reply, end, &name, r->target) && name == end;
    }
    default:
        return 1;
    }
}

// ---- resolving

struct Resolution {
    const char* name;
    // May be null when the caller wants only the count or the status.
    char*** list;
    int local_count;
    const char* const* local_names;
    DnsQueryFunction query;
    std::string port; // ":port" of the configured server, kept for the servers it refers to
    // Shared by the whole recursion and not restored on return, so it bounds the total number of
    // queries even when replies name many servers.
    int queries_left;
};

int resolve_reply(Resolution* r, const uint8_t* reply, size_t length, int depth);

int resolve_at(Resolution* r, const char* server, int depth) {
    if (depth > DNS_MAX_DEPTH || r->queries_left <= 0) return DNS_NO_MX;
    r->queries_left--;
    // Stands as the result if the query function returns null without setting a status.
    int status = DNS_NO_ANSWER;
    size_t length = 0;
    uint8_t* reply = r->query(r->name, DNS_TYPE_MX, server, &status, &length);
    if (!reply) return status;
    int rc = resolve_reply(r, reply, length, depth);
    // The query function hands over a malloc'ed reply; it can go here because the host list holds
    // copies.
    free(reply);
    return rc;
}

bool is_local(const Resolution* r, const char* host) {
    for (int i = 0; i < r->local_count; i++)
        if (r->local_names[i] && strcasecmp(r->local_names[i], host) == 0) return true;
    return false;
}

char* copy_text(const char* text) {
    // Allocated with malloc because dns_free_list releases the entries with free.
    size_t n = strlen(text) + 1;
    char* c = static_cast<char*>(malloc(n));
    if (c) memcpy(c, text, n);
    return c;
}

int resolve_reply(Resolution* r, const uint8_t* reply, size_t length, int depth) {
    DnsReply parsed;
    if (!dns_parse_reply(reply, length, &parsed)) return DNS_NO_ANSWER;
    // Not only an authoritative server may say that a domain does not exist: the configured server
    // is a recursive one, which never sets the bit.
    if (parsed.rcode == 3) return DNS_NO_SUCH_NAME;
    if (parsed.rcode == 2) return DNS_SERVER_FAILURE;
    if (parsed.rcode != 0) return DNS_OTHER_ERROR;

    std::vector<const DnsRecord*> mx;
    for (const DnsRecord& a : parsed.answers)
        if (a.type == DNS_TYPE_MX) mx.push_back(&a);
    if (!mx.empty()) {
        // Stable, so exchangers of equal preference keep the order of the reply.
        std::stable_sort(mx.begin(), mx.end(),
                         [](const DnsRecord* a, const DnsRecord* b) { return a->preference < b->preference; });
        std::vector<std::string> hosts;
        for (const DnsRecord* m : mx) {
            // Hosts sorted after one of our own names are dropped, since mail given to them could
            // come back here. With 10 for a, 20 for us and 30 for b, only a remains; if we come
            // first, the result is DNS_LOCAL_BEST.
            if (is_local(r, m->target)) {
                if (hosts.empty()) return DNS_LOCAL_BEST;
                break;
            }
            std::string host = m->target;
            // An address sent along in the additional section replaces the name and saves a later
            // lookup; the first match is used.
            for (const DnsRecord& a : parsed.additional)
                if (a.type == DNS_TYPE_A && strcasecmp(a.owner, m->target) == 0) {
                    char dotted[16];
                    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a.address[0], a.address[1], a.address[2],
                             a.address[3]);
                    host = dotted;
                    break;
                }
            hosts.push_back(host);
        }
        if (r->list) {
            char** out = static_cast<char**>(calloc(hosts.size(), sizeof(char*)));
            if (!out) return DNS_NO_ANSWER;
            for (size_t i = 0; i < hosts.size(); i++)
                if (!(out[i] = copy_text(hosts[i].c_str()))) {
                    // Only the first i entries were filled, so just those are freed with the
                    // array.
                    dns_free_list(out, int(i));
                    return DNS_NO_ANSWER;
                }
            *r->list = out;
        }
        return int(hosts.size());
    }

    for (const DnsRecord& a : parsed.authority) {
        if (a.type != DNS_TYPE_NS && a.type != DNS_TYPE_CNAME) continue;
        std::string server = std::string(a.target) + r->port;
        int rc = resolve_at(r, server.c_str(), depth + 1);
        // A host count or a clear statement that the name does not exist ends the search; after
        // other results the next server is tried.
        if (rc == DNS_NO_SUCH_NAME || rc > 0) return rc;
    }
    return DNS_NO_MX;
}

// The ":port" part of a server text, or empty.
std::string port_of(const char* server) {
    // A server text of "ns1:5353" gives ":5353"; a null server or one without a colon gives an
    // empty text.
    const char* colon = server ? strchr(server, ':') : nullptr;
    return colon ? std::string(colon) : std::string();
}

// ---- asking

// The TCP form: the reply, or null. *cut is set when the server took the connection but its answer
// was cut or answered another question.
uint8_t* ask_tcp(const uint8_t* query, size_t query_length, const char* server, uint16_t id, const char* name,
                 uint16_t type, bool* cut, size_t* length) {
    int fd = sock_connect(server, 53, nullptr);
    if (fd < 0) return nullptr;
    NetConnection* conn = net_connection_from_socket(fd);
    if (!conn) return nullptr;
    *cut = true;
    // One deadline covers sending and receiving together, so a server that trickles bytes cannot
    // stretch the exchange.
    Deadline deadline = deadline_make(int32_t(net_idle_timeout()));
    // Over TCP a DNS message is preceded by its length in two bytes, high byte first: 300 goes out
    // as 1 and 44. The same array then takes the length of the reply.
    uint8_t prefix[2] = {uint8_t(query_length >> 8), uint8_t(query_length)};
    uint8_t* reply = nullptr;
    if (net_send_all(conn, prefix, 2, deadline) == 0 && net_send_all(conn, query, query_length, deadline) == 0 &&
        net_recv_exact(conn, prefix, 2, deadline) == 2) {
        size_t n = get16(prefix);
        reply = static_cast<uint8_t*>(malloc(n ? n : 1));
        // An empty message is dropped just like a short one or one that does not match the
        // question, and *cut then stays set.
        if (reply && (n == 0 || net_recv_exact(conn, reply, n, deadline) != long(n) ||
                      !dns_reply_answers(reply, n, id, name, type))) {
            free(reply);
            reply = nullptr;
        }
        if (reply) {
            *cut = false;
            *length = n;
        }
    }
    net_close(&conn);
    return reply;
}

uint8_t* ask_udp(const uint8_t* query, size_t query_length, const char* server, uint16_t id, const char* name,
                 uint16_t type, size_t* length) {
    struct sockaddr_in to;
    int fd = sock_udp_open(server, 53, &to);
    if (fd < 0) return nullptr;
    uint8_t* reply = nullptr;
    if (sock_sendto(fd, &to, query, query_length) == long(query_length)) {
        // Fixed before the loop, so that datagrams passed over do not extend the wait.
        Deadline deadline = deadline_make(int32_t(net_idle_timeout()));
        uint8_t buffer[DNS_UDP_SIZE];
        for (;;) {
            struct sockaddr_in from;
            long n = sock_recvfrom_deadline(fd, buffer, sizeof buffer, &from, deadline);
            if (n < 0) break;
            // Anyone may send a datagram to our port: only the server's answer to our question counts.
            if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port ||
                !dns_reply_answers(buffer, size_t(n), id, name, type))
                continue;
            // The size is at least 12 here, because dns_reply_answers refuses anything shorter
            // than a header.
            reply = static_cast<uint8_t*>(malloc(size_t(n)));
            if (reply) {
                memcpy(reply, buffer, size_t(n));
                *length = size_t(n);
            }
            break;
        }
    }
    sock_close(&fd);
    return reply;
}

} // namespace

// Returns the number of bytes written, or 0 when the name is null, empty, too long or malformed,
// or the buffer is too small. One final dot is accepted and left out.
size_t dns_build_query(const char* name, uint16_t type, uint16_t id, uint8_t* out, size_t room) {
    if (!name) return 0;
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.') length--;
    // A name takes two bytes more than its text: "a.bc" has four characters and becomes 1 a 2 b c
    // 0, six bytes. The header adds 12, type and class 4.
    if (length == 0 || length > DNS_MAX_NAME || room < 12 + length + 2 + 4) return 0;
    uint8_t* p = out;
    // The id goes out low byte first, and the reply functions read it the same way, so the echoed
    // value matches. The third byte asks for recursion, and the sixth says there is one question.
    const uint8_t header[12] = {uint8_t(id), uint8_t(id >> 8), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(p, header, 12);
    p += 12;
    size_t start = 0;
    while (start <= length) {
        const char* dot = static_cast<const char*>(memchr(name + start, '.', length - start));
        size_t end = dot ? size_t(dot - name) : length;
        size_t label = end - start;
        // Two dots in a row give an empty label, which would end the name early on the wire, so
        // the whole name is refused.
        if (label == 0 || label > DNS_MAX_LABEL) return 0;
        *p++ = uint8_t(label);
        memcpy(p, name + start, label);
        p += label;
        start = end + 1;
    }
    *p++ = 0;
    *p++ = uint8_t(type >> 8);
    *p++ = uint8_t(type);
    *p++ = 0;
    *p++ = DNS_CLASS_IN;
    return size_t(p - out);
}

// Writes the name as dotted text into out, which needs DNS_MAX_DECODED + 1 bytes; the root gives
// an empty text. On success *position lies just behind the name as it stands in the record,
// wherever pointers led. On failure neither *position nor out may be relied on.
int dns_decode_name(const uint8_t* reply, size_t length, size_t* position, char* out) {
    size_t at = *position, written = 0;
    bool jumped = false;
    int jumps = 0;
    out[0] = 0;
    for (;;) {
        if (at >= length) return 0;
        uint8_t b = reply[at];
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= length) return 0;
            // The lower 14 bits are an offset from the start of the message: 0xC0 0x0C leads to
            // byte 12, the first one after the header.
            size_t target = size_t(b & 0x3F) << 8 | reply[at + 1];
            // Only backwards: a pointer to itself or further on could loop.
            if (target >= at || ++jumps > DNS_MAX_JUMPS) return 0;
            // Only the first pointer sets the position, since what follows it is read elsewhere in
            // the message.
            if (!jumped) *position = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if (b & 0xC0) return 0; // label kinds no server sends
        if (b == 0) {
            if (!jumped) *position = at + 1;
            out[written] = 0;
            return 1;
        }
        if (at + 1 + b > length) return 0;
        // The separating dot counts towards the limit, which leaves room for the closing zero.
        if (written + (written ? 1 : 0) + b > DNS_MAX_DECODED) return 0;
        if (written) out[written++] = '.';
        for (size_t i = 0; i < b; i++) {
            uint8_t c = reply[at + 1 + i];
            if (!label_byte_ok(c)) return 0;
            out[written++] = char(c);
        }
        at += 1 + b;
    }
}

int dns_parse_reply(const uint8_t* reply, size_t length, DnsReply* out) {
    out->answers.clear();
    out->authority.clear();
    out->additional.clear();
    out->question[0] = 0;
    out->question_type = out->question_class = 0;
    if (!reply || length < 12) return 0;
    out->id = uint16_t(reply[0] | reply[1] << 8);
    out->flags = reply[2];
    out->rcode = reply[3] & 0x0F;
    uint16_t counts[4] = {get16(reply + 4), get16(reply + 6), get16(reply + 8), get16(reply + 10)};
    size_t at = 12;
    // The counts are the sender's claim; a count larger than the data runs into a failed decode
    // and ends the parse with 0.
    for (uint16_t q = 0; q < counts[0]; q++) {
        char name[DNS_MAX_DECODED + 1];
        if (!dns_decode_name(reply, length, &at, name) || length - at < 4) return 0;
        // Only the first question is kept, but later ones must still be stepped over to reach the
        // answers.
        if (q == 0) {
            memcpy(out->question, name, sizeof name);
            out->question_type = get16(reply + at);
            out->question_class = get16(reply + at + 2);
        }
        at += 4;
    }
    std::vector<DnsRecord>* sections[3] = {&out->answers, &out->authority, &out->additional};
    for (int s = 0; s < 3; s++)
        for (uint16_t i = 0; i < counts[s + 1]; i++) {
            DnsRecord r;
            // One bad record fails the whole reply, because the start of the next one is then
            // unknown. The lists may be partly filled at that point.
            if (!parse_record(reply, length, &at, &r)) return 0;
            sections[s]->push_back(r);
        }
    return 1;
}

int dns_reply_answers(const uint8_t* reply, size_t length, uint16_t id, const char* name, uint16_t type) {
    // Needs the response bit, our id and exactly one question before that question is compared
    // with the one asked.
    if (!reply || length < 12 || !(reply[2] & 0x80) || uint16_t(reply[0] | reply[1] << 8) != id ||
        get16(reply + 4) != 1)
        return 0;
    size_t at = 12;
    char asked[DNS_MAX_DECODED + 1];
    if (!dns_decode_name(reply, length, &at, asked) || length - at < 4) return 0;
    std::string want = name ? name : "";
    // Decoded names carry no final dot, so one in the wanted name would spoil the comparison.
    if (!want.empty() && want.back() == '.') want.pop_back();
    return strcasecmp(asked, want.c_str()) == 0 && get16(reply + at) == type &&
           get16(reply + at + 2) == DNS_CLASS_IN;
}

uint8_t* dns_query(const char* name, uint16_t type, const char* server, int* status, size_t* length) {
    *status = DNS_NO_ANSWER;
    *length = 0;
    // Sized for the longest name dns_build_query accepts, by the same sum it checks against.
    uint8_t query[12 + DNS_MAX_NAME + 2 + 4];
    uint16_t id = random_id();
    size_t n = dns_build_query(name, type, id, query, sizeof query);
    if (n == 0 || !server || !*server) return nullptr;
    bool cut = false;
    uint8_t* reply = ask_tcp(query, n, server, id, name, type, &cut, length);
    if (reply) return reply;
    // Set before UDP is tried, so if that fails too, the caller learns that the server was reached
    // but gave no usable answer. The status means nothing when a reply is returned.
    if (cut) *status = DNS_SERVER_FAILURE;
    return ask_udp(query, n, server, id, name, type, length);
}

int dns_resolve_reply(const uint8_t* reply, size_t length, const char* name, const char* server, char*** list,
                      int local_count, const char* const* local_names, DnsQueryFunction query) {
    // The reply passed in counts as one query already spent, hence one less in the budget.
    Resolution r{name, list, local_count, local_names, query ? query : dns_query, port_of(server),
                 DNS_MAX_QUERIES - 1};
    return resolve_reply(&r, reply, length, 0);
}

int dns_resolve(const char* name, const char* server, char*** list, int local_count,
                const char* const* local_names, int depth) {
    Resolution r{name, list, local_count, local_names, dns_query, port_of(server), DNS_MAX_QUERIES};
    return resolve_at(&r, server, depth);
}

// The count must be the one the resolver returned, as the array has no end mark.
void dns_free_list(char** list, int count) {
    if (!list) return;
    for (int i = 0; i < count; i++)
        free(list[i]);
    free(list);
}
