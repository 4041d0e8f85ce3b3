// tavw's dial-up: the record of "wdialup.tav", finding an open line, dialling with retries, and the hang-up
// of the line it made itself when the network stops.
#include "control/dialup.h"

#include "run/runstate.h"
#include "core/config/config.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/wake.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

std::recursive_mutex dialup_lock;
DialupConfig* record = nullptr;           // loaded on first need, freed by the release
const DialupProvider* provider = nullptr; // bound by the first connect, let go by the release
bool ours = false;                        // a line we made, or the entry's line found open
char ours_entry[257];

void take_as_ours(const char* entry) {
    ours = true;
    snprintf(ours_entry, sizeof ours_entry, "%.256s", entry);
}

} // namespace

char* dialup_record() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    if (!record) {
        record = new DialupConfig;
        load_dialup_config(record); // zeroed when there is none
    }
    return reinterpret_cast<char*>(record->bytes);
}

int dialup_read_config() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    if (record) return 1;
    auto* loaded = new DialupConfig;
    if (!load_dialup_config(loaded)) {
        delete loaded;
        return 0;
    }
    record = loaded;
    return 1;
}

int dialup_find_connection() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    DialupLine lines[3];
    int open = provider ? provider->enumerate(lines, 3) : 0;
    if (!dialup_read_config() || open == 0) return 0;
    for (int i = 0; i < open; i++)
        if (strcasecmp(lines[i].entry, record->entry()) == 0) {
            take_as_ours(lines[i].entry);
            return 1;
        }
    return record->any_connection() ? 2 : 0;
}

void dialup_disconnect() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    if (ours && provider) provider->hang_up(ours_entry);
    ours = false;
}

int dialup_connect() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    if (!provider) provider = dialup_provider_find();
    if (!provider) {
        log_write(LOG_ERROR, "%s", main_message(492));
        return 0;
    }
    if (!provider->enumerate || !provider->dial || !provider->hang_up || !provider->is_up) {
        log_write(LOG_ERROR, "%s", main_message(493));
        provider = nullptr;
        return 0;
    }
    if (dialup_find_connection() != 0) return 1;
    if (!g_config.auto_dial()) {
        log_write(LOG_ERROR, "%s", main_message(497));
        return 0;
    }
    if (!dialup_read_config()) return 0;
    log_write(LOG_CONSOLE, main_message(494), record->entry());
    // Counted here: the record's retries stay as loaded for the next network start.
    int left = record->retries() + 1;
    while (left > 0) {
        take_as_ours(record->entry());
        if (provider->dial(*record)) return 1;
        left--;
        log_write(LOG_CONSOLE, main_message(495), left);
        dialup_disconnect(); // whatever the failed dial left running
        if (left > 0)
            wake_wait_for(control_wake(), record->delay_seconds() * 1000, [] { return stop_request != 0; });
        if (stop_request) break;
    }
    log_write(LOG_ERROR, "%s", main_message(496));
    dialup_disconnect();
    return 0;
}

void dialup_release() {
    std::lock_guard<std::recursive_mutex> g(dialup_lock);
    if (g_config.auto_hangup() && ours) {
        log_write(LOG_DETAIL | LOG_CONSOLE, "%s", main_message(503));
        dialup_disconnect();
    }
    if (g_config.dial_up() && provider) provider = nullptr;
    ours = false; // without the automatic hang-up the line stays up and is no longer ours
    delete record;
    record = nullptr;
}
