// The queue runner: checks the directories, rebuilds the retry list from the spool directory, starts a
// delivery thread per due message in the free slots, and every 300 seconds the intake threads.
#include "mail/delivery/delivery.h"

#include "core/file/file.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/os/wake.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/store/store.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <arpa/inet.h>
#include <atomic>
#include <ifaddrs.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

// Keeps a fixed set of slots filled with due mail until a stop is asked for. The main loop takes a
// due entry from the delivery queue, copies it into an idle slot and starts a thread, which
// delivers the message and then removes the entry or releases it with a new attempt time. Atomic
// flags in the slots and for the intakes say who is still working, and worker threads signal the
// delivery wake after clearing theirs. At the end the loop waits for those flags before it empties
// the queue.
DeliveryOptions delivery_options();

namespace {

const uint32_t INTAKE_SECONDS = 300;

// The busy flag decides who may touch the entry: the main loop fills it while the flag is false,
// and the worker copies it while the flag is true. Threads keep the slot's address, so a slot must
// not move or be freed while busy.
struct Slot {
    std::atomic<bool> busy{false};
    SpoolRetryEntry entry;
};

// 0 is idle, 1 is running. The index is the number passed to start_intake, and the shutdown wait
// reads the same flags.
std::atomic<int> intake_running[3];

struct IntakeStart {
    int which;
    void (*routine)(void*);
};

void intake_wrapper(void* argument) {
    std::unique_ptr<IntakeStart> start(static_cast<IntakeStart*>(argument));
    start->routine(nullptr);
    // Cleared before the notification, so that a waiter woken by it already finds the intake idle.
    intake_running[start->which] = 0;
    wake_notify(delivery_wake());
}

// Each intake thread runs alone: a new one starts only when the last has ended.
void start_intake(int which, void (*routine)(void*)) {
    int idle = 0;
    // Test and set are one atomic step, so two callers cannot both find the intake idle.
    if (!intake_running[which].compare_exchange_strong(idle, 1)) return;
    if (!thread_start(intake_wrapper, 256 * 1024, new IntakeStart{which, routine})) intake_running[which] = 0;
}

bool ending() {
    return stop_request != 0 || delivery_state != SERVER_RUNNING;
}

// The queue as the spool directory holds it: every envelope with its text, by its plain hex id.
void rebuild_queue(const char* spool_dir) {
    std::string dir = path_with_separator(spool_dir);
    FindRecord r;
    std::vector<uint32_t> ids;
    for (int more = find_first((dir + "*.dlv").c_str(), 0xA7, &r); more == 0; more = find_next(&r)) {
        uint32_t id = spool_id_from_name(r.name, "dlv");
        // An id of 0 is taken as no usable name, and an envelope whose text file is absent is not
        // tracked.
        if (id && file_exists(spool_pair_path(spool_dir, id, "msg").c_str())) ids.push_back(id);
    }
    find_close(&r);
    for (uint32_t id : ids)
        delivery_state_track(id);
}

void delivery_thread(void* argument) {
    Slot* slot = static_cast<Slot*>(argument);
    SpoolRetryEntry e = slot->entry;
    // The delivery updates the local copy of the failure count and the next attempt, and the
    // release hands both back to the queue.
    if (deliver_spool_message(e.id, &e.failures, &e.next_attempt)) delivery_queue_remove(e.id);
    else delivery_queue_release(e.id, e.next_attempt, e.failures);
    // Must follow the queue update: once the slots are idle, the shutdown clears the queue and
    // frees them. From here on the slot may belong to another message, so it is not touched again.
    slot->busy = false;
    wake_notify(delivery_wake());
}

bool check_directories(const SmtpSnapshot& smtp, const MailStoreSettings& store) {
    if (!check_spool_directory(smtp.record.spool_dir(), delivery_message(20))) return false;
    if (!check_spool_directory(store.index_dir(), delivery_message(21))) return false;
    // Besides the spool and index directories, only those the chosen storage kind uses are
    // checked; a kind not listed needs no more.
    switch (smtp.record.storage_kind()) {
    case STORE_USER_DIR: return check_spool_directory(store.user_dir(), delivery_message(22));
    case STORE_UUCP_JOB: return check_spool_directory(store.uucp_spool(), delivery_message(23));
    case STORE_MAILBOX_FILE: return check_spool_directory(store.mailbox_dir(), delivery_message(24));
    case STORE_NUMBERED:
        return check_spool_directory(store.numbered_dir(), delivery_message(25)) &&
               check_spool_directory(store.ka9q_outgoing(), delivery_message(26));
    default: return true;
    }
}

// Waits until the next due attempt, a notification of the queue or of the controller, at most a second.
void wait_a_while(int queue_fd, int control_fd) {
    uint32_t next = delivery_queue_next_attempt();
    int64_t now = clock_now();
    int ms = 1000;
    // A next attempt of 0 leaves the full second. With the clock at 1000, an attempt at 1000 gives
    // no wait, while one at 1001 still gives 1000 ms.
    if (next && int64_t(next) <= now) ms = 0;
    struct pollfd fds[2] = {{queue_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    // With a descriptor absent, poll cannot watch both sources, so the wait falls back to the
    // delivery wake and the stop condition.
    if (queue_fd < 0 || control_fd < 0) {
        wake_wait_for(delivery_wake(), ms, [] { return ending(); });
        return;
    }
    poll(fds, 2, ms);
    // Both are drained whichever woke the poll; a notification left behind would make the next
    // poll return at once.
    wake_descriptor_drain(queue_fd);
    wake_descriptor_drain(control_fd);
}

// IPv4 only, in host byte order, so that the top byte can be compared by a shift. A failed lookup
// gives an empty list, which the caller treats as a host that is not ours.
std::vector<uint32_t> addresses_of(const char* host) {
    std::vector<uint32_t> out;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        out.push_back(ntohl(a.s_addr));
        return out;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
    for (struct addrinfo* p = list; p; p = p->ai_next)
        out.push_back(ntohl(reinterpret_cast<struct sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
    freeaddrinfo(list);
    return out;
}

} // namespace

// Our own SMTP server at that address and port: the addresses it listens on, or, when it listens on all,
// this host's interface addresses and the whole loopback network.
int delivery_host_is_ours(const char* host, uint16_t port) {
    DeliveryOptions o = delivery_options();
    // A function set in the options decides alone; the settings are then not looked at.
    if (o.host_is_ours) return o.host_is_ours(host, port);
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    if (!smtp || smtp->record.port() != port) return 0;
    std::vector<uint32_t> ours;
    // Stays true unless the listen list yields a readable, nonzero address. An empty list
    // therefore counts as listening everywhere.
    bool all = true;
    for (size_t at = 0; at < smtp->listen.size();) {
        size_t end = smtp->listen.find(',', at);
        std::string a = smtp->listen.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!a.empty() && a.front() == ' ')
            a.erase(0, 1);
        while (!a.empty() && a.back() == ' ')
            a.pop_back();
        struct in_addr in;
        if (!a.empty() && inet_pton(AF_INET, a.c_str(), &in) == 1 && in.s_addr != 0) {
            ours.push_back(ntohl(in.s_addr));
            all = false;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (all) {
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (struct ifaddrs* p = list; p; p = p->ifa_next)
                if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET)
                    ours.push_back(ntohl(reinterpret_cast<struct sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
            freeifaddrs(list);
        }
    }
    for (uint32_t a : addresses_of(host)) {
        if (all && (a >> 24) == 127) return 1;
        for (uint32_t o : ours)
            if (a == o) return 1;
    }
    return 0;
}

void deliver_message_thread(void* slot) {
    delivery_thread(slot);
}

void mail_delivery_thread(void*) {
    // Marked running by the controller before the start: a stop asked for in between stands.
    uint8_t stopped = SERVER_STOPPED;
    delivery_state.compare_exchange_strong(stopped, SERVER_RUNNING);
    delivery_texts_reload();
    std::shared_ptr<const SmtpSnapshot> smtp = mail_smtp_settings();
    std::shared_ptr<const MailStoreSettings> store = mail_store_settings();
    // The order matters: the snapshots are tested for null before they are dereferenced. Both are
    // held for the whole run, so the loop works with the settings found at the start.
    bool fit = smtp && store && check_directories(*smtp, *store);
    if (fit && smtp->local_domains.empty()) {
        smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(35));
        fit = false;
    }
    // Without a smart host for everything, MX lookups are needed, and those need a DNS server.
    if (fit && !smtp->record.smart_host_only() && smtp->dns_servers.empty()) {
        smtp_log(SMTP_LOG_FAILURE, "%s", delivery_message(36));
        fit = false;
    }
    if (!fit) {
        delivery_state = SERVER_STOPPED;
        control_notify();
        return;
    }
    smtp_log(SMTP_LOG_REFUSED, "%s", delivery_message(27));
    log_write(LOG_MAJOR, "%s", delivery_message(27));
    std::vector<std::unique_ptr<Slot>> slots;
    // A configured thread count of 0 still gives one slot, or nothing would ever be delivered.
    for (unsigned i = 0; i < std::max(1u, smtp->delivery_threads); i++)
        slots.push_back(std::make_unique<Slot>());
    if (delivery_queue_size() == 0) rebuild_queue(smtp->record.spool_dir());
    int queue_fd = wake_descriptor_open(delivery_wake());
    int control_fd = wake_descriptor_open(control_wake());
    // The first intake one second after the start.
    time_t last_intake = clock_now() - INTAKE_SECONDS + 1;
    while (!ending()) {
        time_t now = clock_now();
        // The start value lies 299 seconds back, so one second later the difference reaches 300.
        // The second test catches a clock set back, which would otherwise hold up the intakes
        // until it had caught up.
        if (now - last_intake >= time_t(INTAKE_SECONDS) || now < last_intake) {
            last_intake = now;
            expire_unreachable_hosts();
            if (store->ka9q_outgoing()[0]) start_intake(0, wrk_intake_thread);
            if (store->uucp_spool()[0]) start_intake(1, uucp_intake_thread);
            if (smtp->record.spool_dir()[0]) start_intake(2, redelivery_thread);
        }
        for (auto& slot : slots) {
            if (slot->busy) continue;
            SpoolRetryEntry e;
            // False means nothing more is due, so the remaining idle slots need no look.
            if (!delivery_queue_take_due(uint32_t(now), &e)) break;
            slot->entry = e;
            slot->busy = true;
            // The entry was already taken from the queue, so a failed start has to give it back
            // unchanged, and the round ends there.
            if (!thread_start(deliver_message_thread, 256 * 1024, slot.get())) {
                slot->busy = false;
                delivery_queue_release(e.id, e.next_attempt, e.failures);
                break;
            }
        }
        wait_a_while(queue_fd, control_fd);
    }
    smtp_log(SMTP_LOG_REFUSED, "%s", delivery_message(28));
    auto idle = [&] {
        for (auto& slot : slots)
            if (slot->busy) return false;
        for (auto& running : intake_running)
            if (running) return false;
        return true;
    };
    // Deliveries in progress are not cut short. The 100 ms limit only makes the flags be looked at
    // again; the loop ends when no slot and no intake is running.
    while (!wake_wait_for(delivery_wake(), 100, idle)) {
    }
    if (queue_fd >= 0) wake_descriptor_close(delivery_wake(), queue_fd);
    if (control_fd >= 0) wake_descriptor_close(control_wake(), control_fd);
    delivery_queue_clear();
    clear_unreachable_hosts();
    smtp_log(SMTP_LOG_REFUSED, "%s", delivery_message(29));
    log_write(LOG_MAJOR, "%s", delivery_message(29));
    // Set last, so that whoever sees the stopped state finds the queue and the unreachable hosts
    // already cleared.
    delivery_state = SERVER_STOPPED;
    control_notify();
}
