// A throwaway INN for the news tests (inn_peer.py): started on 127.0.0.1 and a free port with its own
// configuration in a temporary directory, stopped by its pid at the end of the test.
#pragma once

#include "tests/interop/peer_util.h"
#include "tests/support/support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <vector>

#define REQUIRE_INN()                                                                                      \
    do {                                                                                                   \
        REQUIRE_AVAILABLE(access("/usr/lib/news/bin/innd", X_OK) == 0, "inn2");                            \
        REQUIRE_AVAILABLE(std::system("/usr/bin/python3 -c 'import nntplib' >/dev/null 2>&1") == 0,      \
                          "python3's nntplib");                                                            \
    } while (0)

struct InnPeer {
    TempDir home;
    std::string dir; // INN's own, under home (innd runs as news and must reach it)
    int port = 0;
    std::unique_ptr<Peer> server;

    InnPeer() {
        home.keep_after_failure = true;
        std::filesystem::permissions(home.path, std::filesystem::perms(0755));
        dir = home / "inn";
        std::filesystem::create_directory(dir);
    }
    ~InnPeer() { server.reset(); }

    static std::string script() { return CORVANE_SOURCE_DIR "/tests/interop/news/inn_peer.py"; }

    // Starts innd with the groups (comma-separated) and waits until it accepts: true when it does.
    bool start(const std::string& groups) {
        port = peer_free_port();
        server = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/python3", script(), "serve", dir, std::to_string(port), groups});
        // The helper touches "ready" once innd accepts; wait for it on inotify, at most 30 s.
        int fd = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
        bool ready = false;
        for (int rounds = 0; rounds < 300 && !(ready = exists(dir + "/ready")); rounds++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                if (read(fd, buffer, sizeof buffer) < 0) break;
            }
            int status = 0;
            if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
                server->pid = -1;
                break;
            }
        }
        close(fd);
        return ready;
    }
    std::string hosts() const { return "127.0.0.1:" + std::to_string(port); }
    // Runs the helper with the mode and arguments; its output, and its exit code in *rc.
    std::string run(const std::string& mode, const std::vector<std::string>& args, int* rc = nullptr) {
        std::string command = "/usr/bin/python3 '" + script() + "' " + mode + " '" + dir + "'";
        for (const std::string& a : args)
            command += " '" + a + "'";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        size_t n;
        while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        int status = p ? pclose(p) : -1;
        if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }
    int post(const std::vector<std::string>& files) {
        std::vector<std::string> args = {std::to_string(port)};
        args.insert(args.end(), files.begin(), files.end());
        int rc = 0;
        run("post", args, &rc);
        return rc;
    }
    int rnews(const std::string& batch) {
        int rc = 0;
        run("rnews", {batch}, &rc);
        return rc;
    }
    std::string xover(const std::string& group) { return run("xover", {std::to_string(port), group}); }
    std::string article(const std::string& id) { return run("article", {std::to_string(port), id}); }
};
