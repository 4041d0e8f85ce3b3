// A small resolver for the mail exchangers of a domain: one MX question to a configured server
// (TCP first, UDP when TCP fails or its answer is cut), the answer decoded with name compression,
// the exchangers in order of preference with their addresses from the additional section, and
// name-server referrals followed a few levels down. Replies come from the network and are checked
// byte for byte: a reply that does not hold together is no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint16_t { DNS_TYPE_A = 1, DNS_TYPE_NS = 2, DNS_TYPE_CNAME = 5, DNS_TYPE_SOA = 6, DNS_TYPE_MX = 15 };
enum : uint16_t { DNS_CLASS_IN = 1 };

// Results of dns_resolve besides n > 0, the number of exchangers.
enum {
    DNS_NO_MX = 0,              // no MX record
    DNS_SERVER_FAILURE = -1,    // RCODE 2, or a TCP answer was cut and UDP gave nothing
    DNS_NO_SUCH_NAME = -2,      // RCODE 3: the domain does not exist
    DNS_OTHER_ERROR = -3,       // another RCODE
    DNS_LOCAL_BEST = -4,        // one of the local names is the best exchanger
    DNS_NO_ANSWER = -5,         // no answer from the server, or one that does not hold together
};

enum {
    DNS_MAX_NAME = 253,     // characters of a name we ask for, without a final dot
    DNS_MAX_LABEL = 63,
    DNS_MAX_DECODED = 255,  // characters of a decoded name
    DNS_MAX_JUMPS = 64,     // compression pointers followed in one name
    DNS_MAX_DEPTH = 5,      // deepest referral level asked (levels 0 to 5)
    DNS_MAX_QUERIES = 20,   // queries of one resolution, referrals included
    DNS_UDP_SIZE = 512,
};

// The query for name as the wire carries it (without the TCP length): 12 header bytes with the id
// low byte first, the flags 0x01 0x00 (recursion desired), one question; then the labels, the type
// and class IN. Its length, or 0 when the name has an empty label, a label over 63 characters, is
// over 253 characters, or the room is too small. One final dot is allowed.
size_t dns_build_query(const char* name, uint16_t type, uint16_t id, uint8_t* out, size_t room);

// Decodes the name at *position of the reply into out (room for DNS_MAX_DECODED characters and the
// NUL), labels joined by "."; compression pointers are followed only backwards, at most
// DNS_MAX_JUMPS times. *position moves past the name (after its zero byte or its first pointer).
// 1, or 0 for a bad name (past the end, a loop, a forward pointer, an unknown label kind, a name
// too long, or a label byte that is a control character, a blank, "," or ":" which a host text
// would take for a separator).
int dns_decode_name(const uint8_t* reply, size_t length, size_t* position, char* out);

struct DnsRecord {
    char owner[DNS_MAX_DECODED + 1];
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    uint16_t data_length;
    uint8_t address[4];                 // A
    uint32_t preference;                // MX
    char target[DNS_MAX_DECODED + 1];   // NS and CNAME: the target; MX: the exchanger
};

struct DnsReply {
    uint16_t id;
    uint8_t flags;  // byte 2: 0x80 a response, 0x04 authoritative, 0x02 truncated
    uint8_t rcode;  // low 4 bits of byte 3
    char question[DNS_MAX_DECODED + 1];
    uint16_t question_type;
    uint16_t question_class;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authority;
    std::vector<DnsRecord> additional;
};

// Parses a whole reply: 1, or 0 when any part of it runs past the received length, a record's data
// does not fit its type, or a name is bad. The first question is kept (none: an empty question).
int dns_parse_reply(const uint8_t* reply, size_t length, DnsReply* out);

// 1 when the reply answers the query: a response with the same id and one question of the same name
// (without regard to case), type and class IN.
int dns_reply_answers(const uint8_t* reply, size_t length, uint16_t id, const char* name, uint16_t type);

// Asks server (a name or dotted address, ":port" for another port than 53) one question with a
// random id: over TCP first (length first, 2 bytes), over UDP (at most 512 bytes, from a random port)
// when no TCP connection can be made or its answer is cut or does not answer the question; a
// datagram is taken only from the server's address and port and only when it answers the question.
// The reply (malloc'd, the caller frees it) with its length, or null; *status is -5, or -1 once a
// TCP answer was cut.
uint8_t* dns_query(const char* name, uint16_t type, const char* server, int* status, size_t* length);

// What asks the questions of a resolution: dns_query, or a stand-in of a test.
using DnsQueryFunction = uint8_t* (*)(const char* name, uint16_t type, const char* server, int* status,
                                      size_t* length);

// The exchangers of name, asking server. With list, *list gets the n results (malloc'd texts in an
// malloc'd array: dotted addresses where the additional section gave one, else names), to be freed
// with dns_free_list; nothing is stored for results <= 0. local_names (local_count of them) are this
// host's names. Callers pass depth 0. Referrals to a name server keep the port of server.
int dns_resolve(const char* name, const char* server, char*** list, int local_count,
                const char* const* local_names, int depth);
// The same with the questions asked through query, and the first reply already at hand (reply and
// length, from server): what dns_resolve does after its first question.
int dns_resolve_reply(const uint8_t* reply, size_t length, const char* name, const char* server, char*** list,
                      int local_count, const char* const* local_names, DnsQueryFunction query);
void dns_free_list(char** list, int count);
