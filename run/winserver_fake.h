// For tests: the stand-in store with every log-in and log-out counted per thread, and every file call
// that a thread makes without being logged in refused and counted, as the library would refuse it.
#pragma once

#include "run/winserver.h"
#include "run/winserver_store.h"
#include "core/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct WinServerThreadCounts {
    int logins = 0, logouts = 0;
    int refused = 0; // file calls made while not logged in
    int calls = 0;   // file calls made while logged in
};

struct WinServerFake {
    static inline std::mutex lock;
    static inline std::map<std::thread::id, WinServerThreadCounts> threads;
    static inline thread_local bool logged_in = false;
    static inline bool fail_login = false;

    static WinServerThreadCounts& mine() { return threads[std::this_thread::get_id()]; }
    // Counts a file call; false (errno set) when this thread is not logged in.
    static bool allowed() {
        std::lock_guard<std::mutex> l(lock);
        if (!logged_in) {
            mine().refused++;
            errno = EACCES;
            return false;
        }
        mine().calls++;
        return true;
    }
    static const WinServerBackend* store() { return winserver_store_backend(); }

    static inline const WinServerBackend backend = {
        [] { return store()->load(); },
        [] { store()->unload(); },
        [](const char* s) { return store()->server_connect(s); },
        [] { return store()->create_context(); },
        [] { return store()->delete_context(); },
        [] {
            if (fail_login) return 0;
            std::lock_guard<std::mutex> l(lock);
            mine().logins++;
            logged_in = true;
            return store()->login_system();
        },
        [] {
            std::lock_guard<std::mutex> l(lock);
            mine().logouts++;
            logged_in = false;
            return store()->logout_user();
        },
        [](const char* p, uint32_t a, uint32_t s, uint32_t d) {
            return allowed() ? store()->create_file(p, a, s, d) : -1;
        },
        [](int h, void* b, uint32_t n, uint32_t* got) { return store()->read_file(h, b, n, got); },
        [](int h) { return store()->close_handle(h); },
        [](const char* p) { return allowed() ? store()->delete_file(p) : 0; },
        [](const char* p, WinServerFindData* d) -> void* {
            return allowed() ? store()->find_first_file(p, d) : nullptr;
        },
        [](void* s, WinServerFindData* d) { return store()->find_next_file(s, d); },
        [](void* s) { return store()->find_close(s); },
        [](int h, int64_t o, int w) { return store()->set_file_pointer(h, o, w); },
    };

    // Installs the fake over the store rooted at root and turns WinServer access on in g_config.
    static void install(const std::string& root) {
        setenv(WINSERVER_STORE_VARIABLE, root.c_str(), 1);
        {
            std::lock_guard<std::mutex> l(lock);
            threads.clear();
        }
        fail_login = false;
        logged_in = false;
        g_config.set_mailer_kind(13);
        g_config.set_use_winserver(1);
        winserver_set_backend(&backend);
    }
    static void remove() {
        winserver_unload();
        winserver_set_backend(nullptr);
        unsetenv(WINSERVER_STORE_VARIABLE);
        g_config.set_mailer_kind(0);
        g_config.set_use_winserver(0);
    }
    // The counts of every thread but the caller's (the threads a test started).
    static WinServerThreadCounts others() {
        std::lock_guard<std::mutex> l(lock);
        WinServerThreadCounts sum;
        for (auto& [id, c] : threads) {
            if (id == std::this_thread::get_id()) continue;
            sum.logins += c.logins;
            sum.logouts += c.logouts;
            sum.refused += c.refused;
            sum.calls += c.calls;
        }
        return sum;
    }
    static WinServerThreadCounts own() {
        std::lock_guard<std::mutex> l(lock);
        return mine();
    }
};
