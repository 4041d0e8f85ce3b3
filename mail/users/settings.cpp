// The settings snapshots of the mail servers.
#include "mail/users/users.h"

#include <mutex>

namespace {

// Guards the pointers only; what they point at never changes.
std::mutex settings_lock;
// Each pointer is null until its first put, so readers have to check what they get.
std::shared_ptr<const FingerSnapshot> finger;
std::shared_ptr<const Pop3Snapshot> pop3;
std::shared_ptr<const SmtpSnapshot> smtp;
std::shared_ptr<const MailStoreSettings> store;
std::string previous_listen;

// Takes the pointer by reference so that the copy is made under the lock. The caller's copy keeps
// its snapshot alive, unchanged, even after a later put.
template <class T> std::shared_ptr<const T> get(const std::shared_ptr<const T>& p) {
    std::lock_guard<std::mutex> hold(settings_lock);
    return p;
}

template <class T> void put(std::shared_ptr<const T>& p, std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old;
    {
        std::lock_guard<std::mutex> hold(settings_lock);
        // The swap leaves p empty, so the assignment below destroys nothing while the lock is
        // held.
        old.swap(p);
        p = std::move(v);
    }
    // The old one goes outside the lock: a reader may still hold it.
}

} // namespace

std::shared_ptr<const FingerSnapshot> mail_finger_settings() {
    return get(finger);
}
std::shared_ptr<const Pop3Snapshot> mail_pop3_settings() {
    return get(pop3);
}
std::shared_ptr<const SmtpSnapshot> mail_smtp_settings() {
    return get(smtp);
}
std::shared_ptr<const MailStoreSettings> mail_store_settings() {
    return get(store);
}

// Returned by value: unlike the snapshots, this string is overwritten in place, so a reference
// would be read outside the lock.
std::string mail_previous_listen() {
    std::lock_guard<std::mutex> hold(settings_lock);
    return previous_listen;
}

// Works on one snapshot throughout; the list is empty while no SMTP settings have been put.
std::vector<std::string> mail_dns_servers() {
    std::shared_ptr<const SmtpSnapshot> s = mail_smtp_settings();
    return s ? s->dns_servers : std::vector<std::string>{};
}

void mail_settings_put_finger(std::shared_ptr<const FingerSnapshot> s) {
    put(finger, std::move(s));
}
void mail_settings_put_pop3(std::shared_ptr<const Pop3Snapshot> s) {
    put(pop3, std::move(s));
}
void mail_settings_put_smtp(std::shared_ptr<const SmtpSnapshot> s) {
    put(smtp, std::move(s));
}
void mail_settings_put_store(std::shared_ptr<const MailStoreSettings> s) {
    put(store, std::move(s));
}

void mail_settings_put_previous_listen(const std::string& listen) {
    std::lock_guard<std::mutex> hold(settings_lock);
    previous_listen = listen;
}
