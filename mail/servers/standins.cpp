// The listeners and the delivery service of the controller's tests: they serve nobody but keep the
// controller's protocol; each call is noted.
#include "mail/servers/standins.h"

#include "run/runstate.h"
#include "core/log/log.h"
#include "core/os/wake.h"
#include "mail/users/users.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex calls_lock;
std::vector<std::string> calls;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> hold(calls_lock);
        calls.push_back(text);
    }
    control_notify();
}

bool ending(const std::atomic<uint8_t>& state) {
    return stop_request != 0 || state == SERVER_STOP_REQUESTED;
}

// A listener: runs until told to end; on a pause request it pauses, and on resume reads its settings again.
template <class Read> void listener(const char* name, std::atomic<uint8_t>& state, std::atomic<uint8_t>& pause,
                                    Read read_settings) {
    uint8_t stopped = SERVER_STOPPED; // marked running by the controller; a stop asked for since stands
    state.compare_exchange_strong(stopped, SERVER_RUNNING);
    note("%s start", name);
    log_write(LOG_MAJOR, "The %s stand-in runs (it serves nobody yet).", name);
    read_settings();
    for (;;) {
        while (!wake_wait_for(control_wake(), 1000,
                              [&] { return ending(state) || pause == SERVER_PAUSE_REQUESTED; })) {
        }
        if (ending(state)) break;
        note("%s pause", name);
        pause = SERVER_PAUSED;
        control_notify();
        // Paused until the byte leaves 2: a pass that asks again at once finds it at 1 and gets its pause.
        while (!wake_wait_for(control_wake(), 1000, [&] { return ending(state) || pause != SERVER_PAUSED; })) {
        }
        if (ending(state)) break;
        read_settings();
    }
    note("%s end", name);
    log_write(LOG_MAJOR, "The %s stand-in has ended.", name);
    pause = SERVER_NOT_PAUSED;
    state = SERVER_STOPPED;
    control_notify();
}

} // namespace

void finger_listener_standin(void*) {
    std::shared_ptr<const FingerSnapshot> settings;
    listener("finger", finger_state, finger_pause, [&] { settings = mail_finger_settings(); });
}

void pop3_listener_standin(void*) {
    std::shared_ptr<const Pop3Snapshot> settings;
    listener("pop3", pop3_state, pop3_pause, [&] { settings = mail_pop3_settings(); });
}

void smtp_listener_standin(void*) {
    std::shared_ptr<const SmtpSnapshot> settings;
    listener("smtp", smtp_state, smtp_pause, [&] { settings = mail_smtp_settings(); });
}

void delivery_service_standin(void*) {
    // Marked running by the controller before the start: a stop asked for in between stands.
    uint8_t stopped = SERVER_STOPPED;
    delivery_state.compare_exchange_strong(stopped, SERVER_RUNNING);
    std::shared_ptr<const SmtpSnapshot> settings = mail_smtp_settings();
    note("delivery start threads=%u", settings ? settings->delivery_threads : 0);
    log_write(LOG_MAJOR, "The delivery stand-in runs (it delivers nothing yet).");
    while (!wake_wait_for(control_wake(), 1000, [] { return ending(delivery_state); })) {
    }
    note("delivery end");
    log_write(LOG_MAJOR, "The delivery stand-in has ended.");
    delivery_state = SERVER_STOPPED;
    control_notify();
}

void queue_spool_callback(uint32_t id, MailingList*, void*) {
    note("queue_spool_callback %u", id);
}

std::vector<std::string> mail_standin_calls_take() {
    std::lock_guard<std::mutex> hold(calls_lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}
