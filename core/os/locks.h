// The table of process-wide locks: one recursive lock per shared thing, named by the index names of
// the program that uses them. Made on first use (main touches it before starting threads) and
// deliberately leaked: destroying a mutex at exit while a detached thread holds it is undefined.
#pragma once

#include <mutex>

constexpr int PROCESS_LOCK_TABLE_SIZE = 32;

inline std::recursive_mutex* process_locks() {
    static std::recursive_mutex* table = new std::recursive_mutex[PROCESS_LOCK_TABLE_SIZE];
    return table;
}

inline std::recursive_mutex& process_lock(int index) {
    return process_locks()[index];
}

// Scoped hold of one process lock: `ProcessLockGuard g(LOCK_ROUTE);`
class ProcessLockGuard {
  public:
    explicit ProcessLockGuard(int index) : lock_(process_lock(index)) { lock_.lock(); }
    ~ProcessLockGuard() { lock_.unlock(); }
    ProcessLockGuard(const ProcessLockGuard&) = delete;
    ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;

  private:
    std::recursive_mutex& lock_;
};
