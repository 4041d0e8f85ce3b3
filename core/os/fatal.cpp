// Fatal signals: one handler for the process runs the modules' hooks (terminal restore, log write-out,
// crash report), then hands the signal to whoever had it before.
#include "core/os/os.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace {

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int FATAL_SIGNAL_COUNT = sizeof fatal_signals / sizeof fatal_signals[0];
constexpr int CRASH_SIGNAL_COUNT = 5; // the first five; the rest are the stop signals

uint32_t set_of(int index) {
    return index < CRASH_SIGNAL_COUNT ? FATAL_CRASH_SIGNALS : FATAL_STOP_SIGNALS;
}

// The handler only reads these; add and remove change them under setup_lock.
struct HookSlot {
    std::atomic<FatalSignalHook> hook{nullptr};
    std::atomic<uint32_t> sets{0};
    std::atomic<uint32_t> order{0}; // the newest hook runs first, as chained handlers did
    std::atomic<uint32_t> ran{0};   // bit per signal index: a hook runs once per signal
};
HookSlot slots[FATAL_HOOK_MAX];
std::atomic<uint32_t> next_order{1};
std::atomic<bool> default_end{false};
thread_local FatalSignalContext current_context{nullptr, nullptr};
thread_local bool context_set = false;

struct sigaction previous[FATAL_SIGNAL_COUNT];
std::atomic<bool> installed[FATAL_SIGNAL_COUNT];

std::mutex& setup_lock() {
    static std::mutex* lock = new std::mutex; // lives as long as the process
    return *lock;
}

int index_of(int sig) {
    for (int i = 0; i < FATAL_SIGNAL_COUNT; i++)
        if (fatal_signals[i] == sig) return i;
    return -1;
}

void run_hooks(int sig, int index) {
    uint32_t below = UINT32_MAX;
    for (;;) {
        int pick = -1;
        uint32_t best = 0;
        for (int i = 0; i < FATAL_HOOK_MAX; i++) {
            uint32_t order = slots[i].order.load();
            if (order < below && order > best && (slots[i].sets.load() & set_of(index))) {
                best = order;
                pick = i;
            }
        }
        if (pick < 0) return;
        below = best;
        FatalSignalHook hook = slots[pick].hook.load();
        uint32_t bit = 1u << index;
        if (hook && !(slots[pick].ran.fetch_or(bit) & bit)) hook(sig);
    }
}

void on_fatal_signal(int sig, siginfo_t* info, void* ucontext) {
    int saved = errno;
    int index = index_of(sig);
    if (index < 0) return;
    current_context = {info, ucontext};
    context_set = true;
    run_hooks(sig, index);
    context_set = false;
    // Hand the signal back to whoever had it before (the default action, a crash reporter).
    if (default_end && index < CRASH_SIGNAL_COUNT) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    } else {
        sigaction(sig, &previous[index], nullptr);
    }
    installed[index] = false;
    bool fault =
        (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) && info && info->si_code > 0;
    if (!fault) raise(sig); // a fault repeats by itself when the handler returns
    errno = saved;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_fatal_signal;
}

uint32_t wanted_sets() {
    uint32_t sets = 0;
    for (HookSlot& slot : slots)
        if (slot.hook.load()) sets |= slot.sets.load();
    return sets;
}

// Takes over the wanted signals not held yet; a signal the program ignores stays ignored.
void install_wanted() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    uint32_t sets = wanted_sets();
    for (int i = 0; i < FATAL_SIGNAL_COUNT; i++) {
        if (installed[i] || !(sets & set_of(i))) continue;
        struct sigaction old;
        if (sigaction(fatal_signals[i], nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        if (is_ours(old)) { // still ours from before; the saved previous one stands
            installed[i] = true;
            continue;
        }
        previous[i] = old;
        installed[i] = sigaction(fatal_signals[i], &sa, nullptr) == 0;
    }
}

// Gives back the signals no hook wants any more; someone who took one over after us keeps it.
void remove_unwanted() {
    uint32_t sets = wanted_sets();
    for (int i = 0; i < FATAL_SIGNAL_COUNT; i++) {
        if (!installed[i] || (sets & set_of(i))) continue;
        struct sigaction now;
        if (sigaction(fatal_signals[i], nullptr, &now) == 0 && is_ours(now))
            sigaction(fatal_signals[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

} // namespace

int fatal_signal_hook_add(FatalSignalHook hook, uint32_t sets) {
    if (!hook || !sets) return 0;
    std::lock_guard<std::mutex> hold(setup_lock());
    HookSlot* slot = nullptr;
    for (HookSlot& s : slots)
        if (s.hook.load() == hook) slot = &s;
    for (HookSlot& s : slots)
        if (!slot && !s.hook.load()) slot = &s;
    if (!slot) return 0;
    slot->sets = 0;
    slot->ran = 0;
    slot->hook = hook;
    slot->order = next_order++;
    slot->sets = sets;
    install_wanted();
    return 1;
}

const FatalSignalContext* fatal_signal_context() {
    return context_set ? &current_context : nullptr;
}

void fatal_signal_default_end(bool on) {
    default_end = on;
}

void fatal_signal_hook_remove(FatalSignalHook hook) {
    std::lock_guard<std::mutex> hold(setup_lock());
    for (HookSlot& s : slots) {
        if (!hook || s.hook.load() != hook) continue;
        s.sets = 0;
        s.order = 0;
        s.hook = nullptr;
    }
    remove_unwanted();
}
