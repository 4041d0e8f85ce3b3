// The mail-server controller: one configuration pass per call, under the configuration lock.
#include "mail/servers/servers.h"

#include "run/runstate.h"
#include "run/daily.h"
#include "core/config/config.h"
#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "core/os/wildcard.h"
#include "mail/delivery/delivery.h"
#include "mail/pop3d/pop3d.h"
#include "mail/servers/standins.h"

#include <mutex>

namespace {

// Two configuration passes never overlap; the shutdown's stop waits for a running pass.
std::recursive_mutex config_lock;
// The stamp of "mailuser.tav" the index was loaded for.
bool users_stamp_known = false;
// Compared only while users_stamp_known is true. stop_mail_servers clears that flag and leaves
// this value as it is, so a stale number here does no harm. Both are read and written only under
// config_lock.
uint32_t users_stamp = 0;

// The routines that start_or_resume hands to thread_start. The setters at the end swap them; a
// swap counts from the next thread start, because a thread already running keeps the routine it
// was started with.
ThreadRoutine smtp_listener = smtp_server_listener;
ThreadRoutine pop3_listener = pop3_server_listener;
ThreadRoutine finger_responder = finger_server_thread;
ThreadRoutine delivery_service = mail_delivery_thread;

// The product is 30,000,000,000, beyond 32 bits, so the first factor is widened before the
// multiplication.
constexpr int64_t SLOW_SERVER_NS = int64_t(30) * 1000000000;

// Waits for a server's answer on the control wake, which every server notifies. A server that does not
// answer is waited for still, but said once after 30 seconds.
template <class Done> void wait_for_server(const char* what, Done done) {
    int64_t start = clock_monotonic_ns();
    bool told = false;
    // Waiting in slices of one second lets the loop look at the clock between them; one unbounded
    // wait could never report a silent server. The message comes at the first slice that ends 30
    // seconds or more after the start.
    while (!wake_wait_for(control_wake(), 1000, done)) {
        if (!told && clock_monotonic_ns() - start >= SLOW_SERVER_NS) {
            log_write(LOG_ERROR, "The %s has not answered the mail-server configuration for 30 seconds; still waiting.",
                      what);
            told = true;
        }
    }
}

// Pauses a running listener; it has paused, or ended, when this returns.
void pause_listener(const char* what, std::atomic<uint8_t>& state, std::atomic<uint8_t>& pause) {
    // A server that is not running has no thread to answer the request, so waiting for
    // SERVER_PAUSED would not end.
    if (state != SERVER_RUNNING) return;
    pause = SERVER_PAUSE_REQUESTED;
    control_notify();
    // The stopped state counts as an answer too: a listener may end on its own instead of pausing,
    // and then it never sets SERVER_PAUSED.
    wait_for_server(what, [&] { return pause == SERVER_PAUSED || state == SERVER_STOPPED; });
}

// Asks a server to end (unless the program's stop request already does) and waits until it has.
void stop_server(const char* what, std::atomic<uint8_t>& state) {
    // Without this return, SERVER_STOP_REQUESTED would overwrite SERVER_STOPPED with no thread
    // left to set it back, and the wait below would go on for ever.
    if (state == SERVER_STOPPED) return;
    if (!stop_request) state = SERVER_STOP_REQUESTED;
    control_notify();
    wait_for_server(what, [&] { return state == SERVER_STOPPED; });
}

// Starts a server thread unless it runs, else lets a paused one go on. The state is set before the
// thread starts, so that a pass right after this one does not start a second thread.
void start_or_resume(ThreadRoutine routine, std::atomic<uint8_t>& state, std::atomic<uint8_t>* pause) {
    if (state != SERVER_RUNNING) {
        // Cleared before the thread exists, so that a new listener does not find a pause request
        // or a pause left by the one before it.
        if (pause) *pause = SERVER_NOT_PAUSED;
        state = SERVER_RUNNING;
        // The routine is compared with the variables, not with the real functions, so a
        // replacement gets the same size as the routine it stands in for. If no thread starts, the
        // state goes back to stopped and the next pass tries again.
        if (!thread_start(routine, routine == finger_responder || routine == delivery_service ? 8192 : 32768,
                          nullptr))
            state = SERVER_STOPPED;
    } else if (pause) {
        *pause = SERVER_NOT_PAUSED;
    }
    // A paused listener has to be woken to see that its pause is over.
    control_notify();
}

void expand(char* field, size_t size) {
    expand_path(field, size);
}

// The stamp at the start of "mailuser.tav"; false when it cannot be read.
bool read_users_stamp(uint32_t* stamp) {
    char path[600];
    if (!config_home_path(path, sizeof path, "mailuser.tav")) return false;
    BufferedFile* f = file_open(path, "rCss");
    if (!f) return false;
    uint8_t b[4];
    // Only the first four bytes are needed to tell whether the index is out of date. A file
    // shorter than that counts as unreadable, and the caller's stamp then keeps its value.
    bool ok = file_read(b, 1, 4, f) == 4;
    file_close(f);
    if (ok) *stamp = cfg_get32(b);
    return ok;
}

// Relaying for everybody is an open relay: kept as stored, said at every pass.
void warn_open_relays(const SmtpServerSettings& smtp) {
    if (smtp.relay_permission() == RELAY_EVERYBODY)
        log_write(LOG_ERROR, "mail.tav lets everybody relay mail through this system (an open relay).");
    for (int i = 0; i < mail_user_count(); i++) {
        // The shared pointer keeps the entry alive while p points into its name.
        std::shared_ptr<MailUserIndexEntry> e = mail_user_entry(i);
        if (!e || e->type != MAIL_USER_RELAY || !e->option) continue;
        const char* p = e->name.c_str();
        // Three addresses of different shapes stand for every address. A pattern such as "*"
        // matches each of them, while "*@example.com" matches the first and fails at "x@y", so it
        // is not reported.
        if (wildcard_match("someone@example.com", p) && wildcard_match("x@y", p) &&
            wildcard_match("a.b@mail.example.org", p))
            log_write(LOG_ERROR,
                      "Mail user %s relays mail for every address from any client (an open relay).", p);
    }
}

// Runs under config_lock, taken by mail_servers_configure. It compares the stamps in "mail.tav"
// and "mailuser.tav" with what is loaded, pauses or stops the servers a difference concerns, puts
// the new settings, store and user index in place, and only then starts or resumes servers. That
// order keeps a server from going on with half-replaced settings.
void configure(uint32_t mask) {
    MailServerConfig file;
    // The finger bit alone keeps nothing running: mask 4 stops everything, just as a "mail.tav"
    // that does not load. stop_mail_servers takes config_lock a second time on this thread, which
    // is why the mutex is recursive.
    if (!(mask & (MAIL_SERVER_POP3 | MAIL_SERVER_SMTP)) || load_mail_server_config(&file) <= 0) {
        stop_mail_servers();
        return;
    }
    // The snapshots of the last pass, held for comparison. A null one means that server had no
    // settings, and counts as changed below.
    std::shared_ptr<const Pop3Snapshot> pop3 = mail_pop3_settings();
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    std::shared_ptr<const FingerSnapshot> finger = mail_finger_settings();
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    // Taken from the old snapshots before they are replaced: the first that exists of POP3, SMTP
    // and finger, else an empty text.
    mail_settings_put_previous_listen(pop3 ? pop3->listen : smtp ? smtp->listen : finger ? finger->listen : "");
    if (file.tail_damaged)
        log_write(LOG_ERROR, "mail.tav: the counts after the records point past its end; its lists are not read.");

    // The new records, paths expanded.
    expand(file.smtp.spool_dir_buffer(), SmtpServerSettings::spool_dir_size);
    expand(file.smtp.log_file_buffer(), SmtpServerSettings::log_file_size);
    expand(file.pop3.log_file_buffer(), Pop3ServerSettings::log_file_size);
    for (char* dir : {file.store.index_dir_buffer(), file.store.user_dir_buffer(), file.store.uucp_spool_buffer(),
                      file.store.numbered_dir_buffer(), file.store.ka9q_outgoing_buffer(),
                      file.store.mailbox_dir_buffer()})
        expand(dir, MailStoreSettings::index_dir_size);
    // Decided here for the POP3 and SMTP blocks, which pause for it; the new store is put in place
    // only after both.
    bool store_changed = !store || store->stamp() != file.store.stamp();

    uint32_t stamp = 0;
    bool stamp_read = read_users_stamp(&stamp);
    // Kept across passes so that a lasting failure is logged once. Two failed reads, a good one
    // and another failed one give two messages.
    static bool told = false;
    if (!stamp_read && !told) log_write(LOG_ERROR, "mailuser.tav cannot be read; the mail users loaded before stay.");
    told = !stamp_read;
    // An unreadable file is no change by itself. With no users loaded, a load is tried whatever
    // the stamp says.
    bool users_changed = (stamp_read && (!users_stamp_known || stamp != users_stamp)) || !mail_users_loaded();

    // A running server's settings are replaced only while it is paused; unchanged ones stay as they are.
    if (mask & MAIL_SERVER_POP3) {
        bool changed = users_changed || !pop3 || pop3->record.stamp() != file.pop3.stamp() || store_changed;
        if (changed) pause_listener("POP3 server", pop3_state, pop3_pause);
        // Settings are also put in place for a listener that is not running though its stamps are
        // unchanged, for example one that ended by itself; the call to start_or_resume below
        // starts it with them.
        if (changed || pop3_state != SERVER_RUNNING)
            mail_settings_put_pop3(std::make_shared<const Pop3Snapshot>(Pop3Snapshot{file.pop3, file.listen}));
    } else {
        // The server has ended before its settings are withdrawn.
        stop_server("POP3 server", pop3_state);
        mail_settings_put_pop3(nullptr);
    }

    if (mask & MAIL_SERVER_FINGER) {
        // The store is left out of this comparison, so a new store record does not pause the
        // finger responder.
        bool changed = users_changed || !finger || finger->record.stamp() != file.finger.stamp();
        if (changed) pause_listener("finger responder", finger_state, finger_pause);
        if (changed || finger_state != SERVER_RUNNING)
            mail_settings_put_finger(std::make_shared<const FingerSnapshot>(FingerSnapshot{file.finger, file.listen}));
    } else {
        stop_server("finger responder", finger_state);
        mail_settings_put_finger(nullptr);
    }

    if (mask & MAIL_SERVER_SMTP) {
        // One of the two is enough: the listener and the delivery service share one snapshot, so
        // whichever runs must be out of the way before it is replaced.
        bool running = smtp_state == SERVER_RUNNING || delivery_state == SERVER_RUNNING;
        bool changed = users_changed || !smtp || smtp->record.stamp() != file.smtp.stamp() || store_changed;
        if (running && changed) {
            // The delivery service starts again; the listener only pauses.
            if (delivery_state != SERVER_STOPPED) delivery_state = SERVER_STOP_REQUESTED;
            if (smtp_state != SERVER_STOPPED) smtp_pause = SERVER_PAUSE_REQUESTED;
            control_notify();
            wait_for_server("SMTP server or its delivery service", [] {
                return delivery_state == SERVER_STOPPED && (smtp_pause == SERVER_PAUSED || smtp_state == SERVER_STOPPED);
            });
        }
        if (changed || !running) {
            auto s = std::make_shared<SmtpSnapshot>();
            // The record is copied, since file.smtp is read again further down; the lists are
            // moved out, as nothing later in the pass uses them.
            s->record = file.smtp;
            s->listen = file.listen;
            s->retry_minutes = std::move(file.retry_minutes);
            s->relay_patterns = std::move(file.relay_patterns);
            s->local_domains = std::move(file.local_domains);
            s->dns_servers = std::move(file.dns_servers);
            // The record stores the number less one: 0 means one thread, 3 means four.
            s->delivery_threads = file.smtp.delivery_threads_less_one() + 1u;
            mail_settings_put_smtp(std::move(s));
        }
    } else {
        if (!stop_request) {
            if (smtp_state != SERVER_STOPPED) smtp_state = SERVER_STOP_REQUESTED;
            if (delivery_state != SERVER_STOPPED) delivery_state = SERVER_STOP_REQUESTED;
        }
        control_notify();
        wait_for_server("SMTP server or its delivery service",
                        [] { return smtp_state == SERVER_STOPPED && delivery_state == SERVER_STOPPED; });
        mail_settings_put_smtp(nullptr);
    }

    // Changed, the store's readers were paused or stopped above.
    if (store_changed) mail_settings_put_store(std::make_shared<const MailStoreSettings>(file.store));

    // By now the running servers are paused or stopped, because users_changed is part of each
    // comparison above. The index can therefore be emptied and filled again.
    if (users_changed) {
        free_mail_users();
        // Both records count the users; the POP3 one is the configuration program's own.
        unsigned limit = file.pop3.user_count() ? file.pop3.user_count() : file.smtp.user_count();
        load_mail_users(limit);
        // Stays false when the stamp could not be read, so the next readable stamp causes a reload
        // whatever its value.
        users_stamp_known = stamp_read;
        users_stamp = stamp;
    }
    // Comes after the reload, so that it judges the new index.
    if (mask & MAIL_SERVER_SMTP) warn_open_relays(file.smtp);

    if (mask & MAIL_SERVER_FINGER) start_or_resume(finger_responder, finger_state, &finger_pause);
    if (mask & MAIL_SERVER_POP3) {
        start_or_resume(pop3_listener, pop3_state, &pop3_pause);
        add_daily_callback(pop3_log_trim, nullptr);
    } else {
        remove_daily_callback(pop3_log_trim);
    }
    if (mask & MAIL_SERVER_SMTP) {
        start_or_resume(smtp_listener, smtp_state, &smtp_pause);
        // The delivery service knows no pause, hence the null; a changed configuration has ended
        // it above, and this starts it again.
        if (delivery_state != SERVER_RUNNING) start_or_resume(delivery_service, delivery_state, nullptr);
        add_daily_callback(run_user_list_maintenance, nullptr);
        add_daily_callback(smtp_log_trim, nullptr);
    } else {
        remove_daily_callback(run_user_list_maintenance);
        remove_daily_callback(smtp_log_trim);
    }
    // Registered for either mail server, since this point is reached only with POP3 or SMTP on.
    // Together with the POP3 trim and the two SMTP jobs that makes four callbacks, or two with
    // POP3 alone.
    add_daily_callback(expire_user_mailboxes, nullptr);
}

} // namespace

void mail_servers_configure(void* server_mask) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    configure(uint32_t(reinterpret_cast<uintptr_t>(server_mask)));
}

int mail_servers_start_configure(uint32_t mask) {
    // The mask travels as the thread's argument, by value.
    return thread_start(mail_servers_configure, 8192, reinterpret_cast<void*>(uintptr_t(mask)));
}

// The daily jobs are unregistered first, then each server ends before its settings go, and the
// store and the user index go last, when no server is left to use them.
void stop_mail_servers() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    remove_daily_callback(pop3_log_trim);
    remove_daily_callback(smtp_log_trim);
    remove_daily_callback(run_user_list_maintenance);
    remove_daily_callback(expire_user_mailboxes);
    stop_server("POP3 server", pop3_state);
    mail_settings_put_pop3(nullptr);
    stop_server("finger responder", finger_state);
    mail_settings_put_finger(nullptr);
    if (smtp_state != SERVER_STOPPED || delivery_state != SERVER_STOPPED) {
        if (!stop_request) {
            if (smtp_state != SERVER_STOPPED) smtp_state = SERVER_STOP_REQUESTED;
            if (delivery_state != SERVER_STOPPED) delivery_state = SERVER_STOP_REQUESTED;
        }
        control_notify();
        wait_for_server("SMTP server or its delivery service",
                        [] { return smtp_state == SERVER_STOPPED && delivery_state == SERVER_STOPPED; });
    }
    mail_settings_put_smtp(nullptr);
    mail_settings_put_store(nullptr);
    free_mail_users();
    // Makes the next pass load the index again even if the file still carries the same stamp.
    users_stamp_known = false;
    mail_settings_put_previous_listen("");
}

void mail_servers_set_smtp_listener(void (*routine)(void*)) {
    smtp_listener = routine ? routine : smtp_server_listener;
}

void mail_servers_set_pop3_listener(void (*routine)(void*)) {
    pop3_listener = routine ? routine : pop3_server_listener;
}

void mail_servers_set_finger_responder(void (*routine)(void*)) {
    finger_responder = routine ? routine : finger_server_thread;
}

void mail_servers_set_delivery_service(void (*routine)(void*)) {
    delivery_service = routine ? routine : mail_delivery_thread;
}

// Needs a snapshot of the caller's own, such as a copy: the published ones are shared as const,
// and their readers rely on them staying whole.
void free_smtp_settings(SmtpSnapshot* record) {
    record->listen.clear();
    record->retry_minutes.clear();
    record->relay_patterns.clear();
    record->local_domains.clear();
    record->dns_servers.clear();
}
