// Key input: one queue that the back ends fill, the key reader over it, and key delivery to the
// topmost window that takes input, with hotkeys switching window groups.
#include "core/console/console_internal.h"
#include "core/os/wake.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Never destroyed: the input thread may still push while the process runs its exit handlers.
struct KeyQueue {
    // Guards the records and both flags. It is not a std::mutex, which is why the signal is a
    // condition_variable_any.
    CriticalSection lock;
    std::condition_variable_any signal;
    std::deque<KeyRecord> records;
    bool open = false;
    // When false, a reader that asks to wait still returns at once on an empty queue.
    bool blocking = false;
};
// The local static is set up on first use, once even if two threads arrive together.
KeyQueue& kq() {
    static KeyQueue* queue = new KeyQueue;
    return *queue;
}

ConsoleHooks hooks;
std::atomic<bool> input_opened{false};
std::atomic<Wake*> key_wake{nullptr};

// Under the queue's lock; the wake's waiters never take that lock.
void notify_key_wake() {
    // Loaded once, so the pointer tested is the pointer used even if another thread swaps it in
    // between.
    if (Wake* w = key_wake.load()) wake_notify(w);
}

} // namespace

void key_queue_reset(int open, int blocking) {
    KeyQueue& q = kq();
    std::lock_guard<CriticalSection> hold(q.lock);
    q.records.clear();
    q.open = open;
    q.blocking = blocking;
    // Waiters check their condition again: after a reset with open 0 they give up instead of
    // sleeping on.
    q.signal.notify_all();
    notify_key_wake();
}

void key_queue_push(const KeyRecord& record) {
    KeyQueue& q = kq();
    std::lock_guard<CriticalSection> hold(q.lock);
    q.records.push_back(record);
    q.signal.notify_all();
    notify_key_wake();
}

// Records already queued stay, so readers drain them before they get 0.
void key_queue_close() {
    KeyQueue& q = kq();
    std::lock_guard<CriticalSection> hold(q.lock);
    q.open = false;
    q.signal.notify_all();
    notify_key_wake();
}

int key_queue_pop(KeyRecord* record, int wait) {
    KeyQueue& q = kq();
    std::unique_lock<CriticalSection> hold(q.lock);
    // The condition is checked again after each wake-up, because notify_all wakes every reader and
    // another may have taken the record.
    if (wait && q.blocking) q.signal.wait(hold, [&q] { return !q.records.empty() || !q.open; });
    if (q.records.empty()) return 0;
    *record = q.records.front();
    q.records.pop_front();
    return 1;
}

// A non-blocking queue counts as finished once it is empty. The list box relies on this to end
// with Esc instead of polling forever.
int key_queue_alive() {
    KeyQueue& q = kq();
    std::lock_guard<CriticalSection> hold(q.lock);
    if (!q.records.empty()) return 1;
    return q.open && q.blocking;
}

void console_set_key_wake(Wake* wake) {
    key_wake = wake;
}

int console_input_open() {
    return key_queue_alive();
}

void console_set_hooks(const ConsoleHooks* h) {
    hooks = h ? *h : ConsoleHooks{};
    console_mouse_reports(hooks.report_mouse);
}

const ConsoleHooks& console_hooks() {
    return hooks;
}

// Returns 1 for a key, 2 for a mouse event and 0 for nothing. A play hook is asked first; unless
// it answers 1 or 2, the queue is read.
int console_read_key(int wait, KeyEvent* key, MouseEvent* mouse) {
    // The flag is set even when no hook is installed, so input_open runs at most once per process
    // and only if it is there at the first read.
    if (!input_opened.exchange(true) && hooks.input_open) hooks.input_open();
    if (hooks.play) {
        KeyEvent k = *key;
        MouseEvent m{};
        int r = hooks.play(&k, &m);
        if (r == 1) {
            key->flags = (uint8_t)((key->flags & ~KEY_EXTENDED) | (k.flags & KEY_EXTENDED));
            key->code = k.code;
            return 1;
        }
        if (r == 2) {
            if (mouse) *mouse = m;
            return 2;
        }
    }
    KeyRecord rec;
    while (key_queue_pop(&rec, wait)) {
        if (rec.kind == 2) {
            if (!hooks.report_mouse) continue;
            if (mouse) *mouse = rec.mouse;
            if (hooks.record) hooks.record(2, key, &rec.mouse);
            return 2;
        }
        // Only the KEY_EXTENDED bit is replaced; the caller's other flag bits survive.
        key->flags = (uint8_t)((key->flags & ~KEY_EXTENDED) | (rec.key.flags & KEY_EXTENDED));
        key->code = rec.key.code;
        if (hooks.record) hooks.record(1, key, mouse);
        return 1;
    }
    return 0;
}

int window_get_key(ConsoleWindow* w, KeyEvent* key, MouseEvent* mouse, uint32_t flags) {
    // A window that is not on top returns before reading, so the key stays queued for the one that
    // is.
    if (!w || window_top_input() != w) return 0;
    if (!(flags & GETKEY_NO_FLUSH)) window_flush(w);
    if (flags & GETKEY_CURSOR) {
        // A cursor past the buffer is shown on the last cell: 2000 in an 80x25 window becomes
        // 1999, row 24, column 79. Top and left count from 1, hence the - 1.
        int cursor = w->cursor < w->height * w->width ? w->cursor : w->height * w->width - 1;
        console_set_cursor(w->top - 1 + cursor / w->width, w->left - 1 + cursor % w->width);
    }
    MouseEvent m{};
    if (!mouse) mouse = &m;
    int r = console_read_key(flags & GETKEY_WAIT, key, mouse);
    if (r == 2) {
        if (w->spare && hooks.hotspot_hit && hooks.hotspot_hit(w, mouse, key)) return 1;
        return 2;
    }
    if (r != 1 || (w->flags & WINDOW_NO_HOTKEYS)) return r;
    uint32_t code = key_code(*key);
    window_list_lock();
    // Searches from the top down and stops at the first match. The key is used up by the switch,
    // so the caller gets 0.
    for (ConsoleWindow* x = window_top(); x; x = x->below) {
        if (x->hotkey && x->hotkey == code) {
            window_group_to_front(x);
            window_list_unlock();
            return 0;
        }
    }
    window_list_unlock();
    return 1;
}
