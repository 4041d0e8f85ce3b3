// A scripted SMTP server on the in-memory pair, and the connect step that hands its client end to a
// session: for the client's tests and for those of the programs that send through it.
#pragma once

#include "core/net/connection.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

// Replies in order: the greeting first, then one per command line (a text after DATA counts once, at
// its dot line). An empty reply sends nothing; "CLOSE" closes the connection.
struct SmtpStub {
    NetConnection* end = nullptr;
    std::vector<std::string> replies;
    std::string received;
    std::thread thread;
    // Called when a mail's text has come in whole, before its reply goes out.
    std::function<void()> at_text_end;
    // Called with each command line before its reply goes out.
    std::function<void(const std::string&)> at_command;

    void start(NetConnection* server_end, std::vector<std::string> script) {
        end = server_end;
        replies = std::move(script);
        thread = std::thread([this] { run(); });
    }
    void join() {
        if (thread.joinable()) thread.join();
        net_close(&end);
    }
    ~SmtpStub() { join(); }

    void run() {
        Deadline limit = deadline_make(1000);
        size_t next = 0;
        // false once the script says to close (right after the reply before "CLOSE")
        auto reply = [&] {
            if (next >= replies.size()) return true;
            const std::string& r = replies[next++];
            if (r == "CLOSE") return false;
            if (!r.empty()) net_send_all(end, r.data(), r.size(), limit);
            return !(next < replies.size() && replies[next] == "CLOSE");
        };
        if (!reply()) return;
        std::string buffer;
        bool in_data = false;
        for (;;) {
            char b[8192];
            long n = net_recv(end, b, sizeof b, limit);
            if (n <= 0) return;
            buffer.append(b, size_t(n));
            size_t e;
            while ((e = buffer.find("\r\n")) != std::string::npos) {
                std::string line = buffer.substr(0, e + 2);
                buffer.erase(0, e + 2);
                received += line;
                if (in_data) {
                    if (line != ".\r\n") continue;
                    in_data = false;
                    if (at_text_end) at_text_end();
                } else {
                    if (at_command) at_command(line);
                    if (line == "DATA\r\n" && next < replies.size() && replies[next].rfind("354", 0) == 0) in_data = true;
                }
                if (!reply()) return;
            }
        }
    }
};

// The connect step of the sessions under test: the client ends made ready by the test, in turn.
inline std::vector<NetConnection*> smtp_stub_ends;
inline int smtp_stub_connects = 0;
inline NetConnection* smtp_stub_connect(const char*, uint16_t, void*, int*) {
    if (size_t(smtp_stub_connects) >= smtp_stub_ends.size()) return nullptr;
    return smtp_stub_ends[size_t(smtp_stub_connects++)];
}

