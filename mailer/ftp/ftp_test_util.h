// A scripted FTP server behind a NetConnection: every command line sent is recorded and answered from
// a table of (command prefix, reply) rules; data connections are in-memory pairs filled with the
// listing or file the rules name. Used by the client and script tests.
#pragma once

#include "mailer/ftp/ftp.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

struct FakeFtp {
    struct Rule {
        std::string prefix; // command start, compared without case
        std::string reply;  // whole reply text with CR LF
        std::string data;   // bytes the data connection carries for this command
    };
    std::vector<Rule> rules;
    std::vector<std::string> commands;
    std::string pending; // reply bytes not yet read
    std::string line;
    std::string next_data;
    std::string stored; // bytes uploaded over the last data connection
    NetConnection* data_server = nullptr;
    uint32_t connect_address = 0;
    uint16_t connect_port = 0;
    bool refuse_data = false;
    uint32_t data_peer = 0x7f000001; // where data connections seem to come from (host order)
    size_t trickle = 0;              // > 0: each receive on a data connection gives at most this many bytes

    const Rule* find(const std::string& command) const {
        const Rule* best = nullptr;
        for (const Rule& r : rules)
            if (strncasecmp(command.c_str(), r.prefix.c_str(), r.prefix.size()) == 0 &&
                (!best || r.prefix.size() > best->prefix.size()))
                best = &r;
        return best;
    }
    void on_line(const std::string& command) {
        commands.push_back(command);
        const Rule* r = find(command);
        pending += r ? r->reply : std::string("500 unknown\r\n");
        if (r && !r->data.empty()) {
            // Fill the data connection made before (PASV) with what the command sends.
            if (data_server) {
                net_send_all(data_server, r->data.data(), r->data.size(), deadline_make(100));
                net_close(&data_server);
            }
        }
    }
};

struct FakeControl {
    NetConnection base;
    FakeFtp* fake;
};

inline FakeFtp*& fake_current() {
    static FakeFtp* f = nullptr;
    return f;
}

inline long fake_send(NetConnection* c, const void* data, size_t length, Deadline) {
    FakeFtp* f = reinterpret_cast<FakeControl*>(c)->fake;
    const char* p = static_cast<const char*>(data);
    for (size_t i = 0; i < length; i++) {
        if (p[i] == '\n') {
            if (!f->line.empty() && f->line.back() == '\r') f->line.pop_back();
            f->on_line(f->line);
            f->line.clear();
        } else {
            f->line.push_back(p[i]);
        }
    }
    return long(length);
}
inline long fake_recv(NetConnection* c, void* buffer, size_t length, Deadline) {
    FakeFtp* f = reinterpret_cast<FakeControl*>(c)->fake;
    if (f->pending.empty()) return NET_CLOSED;
    size_t n = std::min(length, f->pending.size());
    memcpy(buffer, f->pending.data(), n);
    f->pending.erase(0, n);
    return long(n);
}
inline int fake_wait(NetConnection*, int events, Deadline) {
    return events;
}
inline void fake_wake(NetConnection*) {}
inline void fake_close(NetConnection* c) {
    delete reinterpret_cast<FakeControl*>(c);
}
inline const NetConnectionOps fake_ops = {fake_send, fake_recv, fake_wait, fake_wake, fake_close};

inline NetConnection* fake_connect(const char*, void*) {
    FakeFtp* f = fake_current();
    f->pending += f->find("")->reply; // the greeting: the rule with the empty prefix
    auto* c = new FakeControl{{&fake_ops}, f};
    return &c->base;
}
// A data connection that hands out its bytes in small pieces, as a slow network does.
struct TrickleData {
    NetConnection base;
    NetConnection* inner;
    size_t piece;
};
inline long trickle_send(NetConnection* c, const void* d, size_t n, Deadline t) {
    return net_send(reinterpret_cast<TrickleData*>(c)->inner, d, n, t);
}
inline long trickle_recv(NetConnection* c, void* b, size_t n, Deadline t) {
    TrickleData* x = reinterpret_cast<TrickleData*>(c);
    return net_recv(x->inner, b, std::min(n, x->piece), t);
}
inline int trickle_wait(NetConnection* c, int e, Deadline t) {
    return net_wait(reinterpret_cast<TrickleData*>(c)->inner, e, t);
}
inline void trickle_wake(NetConnection* c) {
    net_wake(reinterpret_cast<TrickleData*>(c)->inner);
}
inline void trickle_close(NetConnection* c) {
    TrickleData* x = reinterpret_cast<TrickleData*>(c);
    net_close(&x->inner);
    delete x;
}
inline const NetConnectionOps trickle_ops = {trickle_send, trickle_recv, trickle_wait, trickle_wake,
                                             trickle_close};

inline NetConnection* fake_connect_data(uint32_t address, uint16_t port, void*) {
    FakeFtp* f = fake_current();
    f->connect_address = address;
    f->connect_port = port;
    if (f->refuse_data) return nullptr;
    NetConnection* client = nullptr;
    net_close(&f->data_server);
    net_memory_pair(&client, &f->data_server, 1 << 20);
    if (f->trickle) return &(new TrickleData{{&trickle_ops}, client, f->trickle})->base;
    return client;
}
inline int fake_listen(NetConnection*, uint32_t* address, uint16_t* port) {
    *address = htonl(0x7f000001);
    *port = htons(40000);
    return 7;
}
inline NetConnection* fake_accept(int* listener, void* window) {
    *listener = -1;
    return fake_connect_data(0, 0, window);
}
inline void fake_close_listener(int* listener) {
    *listener = -1;
}
inline uint32_t fake_peer(NetConnection* c) {
    return c->ops == &fake_ops ? htonl(0x7f000001) : htonl(fake_current()->data_peer);
}
inline const FtpNetOps fake_net = {fake_connect, fake_connect_data,   fake_listen,
                                   fake_accept,  fake_close_listener, fake_peer};

// The rules of a plain anonymous server in passive mode.
inline std::vector<FakeFtp::Rule> fake_basic_rules() {
    return {
        {"", "220 ready\r\n", ""},   {"USER", "331 password\r\n", ""},
        {"PASS", "230 in\r\n", ""},  {"MODE", "200 ok\r\n", ""},
        {"TYPE", "200 ok\r\n", ""},  {"PASV", "227 Entering Passive Mode (10,9,8,7,117,48)\r\n", ""},
        {"CWD", "250 ok\r\n", ""},   {"CWD missing", "550 no\r\n", ""},
        {"QUIT", "221 bye\r\n", ""},
    };
}
