// A scripted POP3 server on the in-memory pair, and the connect step that hands its client ends to a
// session in turn: for the client's tests and for those of the channels that log in before SMTP.
#pragma once

#include "core/net/connection.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

// Replies in order: the greeting first, then one per command line. A reply holds its whole text (a
// multi-line one with its dot line); an empty reply sends nothing; "CLOSE" closes the connection.
struct Pop3Stub {
    NetConnection* end = nullptr;
    std::vector<std::string> replies;
    std::vector<std::string> received; // the command lines, without CR LF
    std::function<void(size_t)> after_reply; // called with each reply's index once it went out
    std::thread thread;

    void start(NetConnection* server_end, std::vector<std::string> script) {
        end = server_end;
        replies = std::move(script);
        thread = std::thread([this] { run(); });
    }
    void join() {
        if (thread.joinable()) thread.join();
        net_close(&end);
    }
    ~Pop3Stub() { join(); }

    void run() {
        Deadline limit = deadline_make(1000);
        size_t next = 0;
        auto reply = [&] {
            if (next >= replies.size()) return false;
            const std::string& r = replies[next++];
            if (r == "CLOSE") return false;
            if (!r.empty()) net_send_all(end, r.data(), r.size(), limit);
            if (after_reply) after_reply(next - 1);
            return !(next < replies.size() && replies[next] == "CLOSE");
        };
        if (!reply()) return;
        std::string buffer;
        for (;;) {
            char b[4096];
            long n = net_recv(end, b, sizeof b, limit);
            if (n <= 0) return;
            buffer.append(b, size_t(n));
            size_t e;
            while ((e = buffer.find("\r\n")) != std::string::npos) {
                received.push_back(buffer.substr(0, e));
                buffer.erase(0, e + 2);
                if (!reply()) return;
            }
        }
    }
};

inline std::vector<NetConnection*> pop3_stub_ends;
inline int pop3_stub_connects = 0;
inline NetConnection* pop3_stub_connect(const char*, uint16_t, void*, int*) {
    if (size_t(pop3_stub_connects) >= pop3_stub_ends.size()) return nullptr;
    return pop3_stub_ends[size_t(pop3_stub_connects++)];
}
