// A scripted NNTP server on the in-memory pair: the greeting, then one reply per command line. After
// a reply beginning "340" the lines up to "." are an article (kept as they came, dots and all) and
// the next reply answers its end. "CLOSE" in place of a reply closes the connection there. For the client's and the news tasks' tests.
#pragma once

#include "core/net/connection.h"

#include <string>
#include <thread>
#include <vector>

struct NntpStub {
    NetConnection* end = nullptr;
    std::vector<std::string> replies; // whole texts with CR LF; "CLOSE" closes instead
    std::vector<std::string> received; // command lines without CR LF
    std::vector<std::string> articles; // posted articles: their lines with LF, dots as sent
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
    ~NntpStub() { join(); }

    void run() {
        Deadline limit = deadline_make(1000);
        size_t next = 0;
        bool in_article = false;
        std::string article;
        auto reply = [&] {
            if (next >= replies.size()) return false;
            const std::string& r = replies[next++];
            if (r == "CLOSE") {
                net_close(&end);
                return false;
            }
            net_send_all(end, r.data(), r.size(), limit);
            if (r.compare(0, 3, "340") == 0) {
                in_article = true;
                article.clear();
            }
            return true;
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
                std::string line = buffer.substr(0, e);
                buffer.erase(0, e + 2);
                if (in_article) {
                    if (line != ".") {
                        article += line + "\n";
                        continue;
                    }
                    in_article = false;
                    articles.push_back(article);
                } else {
                    received.push_back(line);
                }
                if (!reply()) return;
            }
        }
    }
};

inline std::vector<NetConnection*> nntp_stub_ends;
inline int nntp_stub_connects = 0;
inline NetConnection* nntp_stub_connect(const char*, uint16_t, void*, int*) {
    if (size_t(nntp_stub_connects) >= nntp_stub_ends.size()) return nullptr;
    return nntp_stub_ends[size_t(nntp_stub_connects++)];
}
