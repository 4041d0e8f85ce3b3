// Our SMTP server and delivery service beside postfix (its own instance) on the path a user's mail
// takes: `smtp-source -d -s 10 -m 2000 -l 4096` into the server, then delivered by the queue into a
// local user's mailbox file (ours: storage kind 3; postfix: its virtual delivery agent into an mbox),
// and, in a second round, relayed to smtp-sink as the smart host (postfix: its relayhost). Each figure is
// mails per second from the first connection until the last mail is delivered; both sync every file
// they write. The ratio ours/postfix is printed for both rounds (aim at least 0.5), also without the
// 5-second wait before a queued mail's first attempt.
#include "mail/delivery/delivery.h"

#include "bench/bench_util.h"
#include "core/config/config.h"
#include "core/config/mailserver.h"
#include "core/net/socket.h"
#include "mail/smtpd/smtpd.h"
#include "mail/store/queue.h"
#include "mail/users/users.h"
#include "run/runstate.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const int MAILS = 2000;
std::atomic<uint8_t> session_state{0};

// Accepts on 127.0.0.1:port and runs one session thread per connection until stopped.
struct OurServer {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<const SmtpSnapshot> settings;
    bool start(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd, 128)) return false;
        thread = std::thread([this] {
            for (;;) {
                sockaddr_in peer{};
                socklen_t n = sizeof peer;
                int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([this, c, peer] {
                    SmtpdSession s;
                    s.conn = net_connection_from_socket(c);
                    s.address = ntohl(peer.sin_addr.s_addr);
                    s.settings = settings.get();
                    s.state_byte = &session_state;
                    smtpd_session_run(&s);
                }).detach();
            }
        });
        return true;
    }
    void stop() {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

bool source(int port, const char* recipient) {
    std::string command = "/usr/sbin/smtp-source -d -s 10 -m " + std::to_string(MAILS) +
                          " -l 4096 -f bench@remote.test -t " + recipient + " 127.0.0.1:" + std::to_string(port) +
                          " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

int count_lines(const std::string& path, const std::string& what) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) n++;
    return n;
}

// Waits (up to a minute past the last sign of progress) until done() reaches MAILS; the seconds from t0.
template <class Done> double until_all(double t0, Done done) {
    int last = -1;
    double moved = bench_now_seconds();
    for (;;) {
        int n = done();
        if (n >= MAILS) return bench_now_seconds() - t0;
        if (n != last) {
            last = n;
            moved = bench_now_seconds();
        }
        if (bench_now_seconds() - moved > 60) return 0;
        poll(nullptr, 0, 20);
    }
}

pid_t start_sink(int port, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string where = "127.0.0.1:" + std::to_string(port);
        if (geteuid() == 0)
            execl("/usr/sbin/smtp-sink", "smtp-sink", "-u", "nobody", where.c_str(), "100", (char*)nullptr);
        else
            execl("/usr/sbin/smtp-sink", "smtp-sink", where.c_str(), "100", (char*)nullptr);
        _exit(127);
    }
    (void)dir;
    return bench_listening(port) ? pid : -1;
}

// postfix with one smtpd on port: local.test delivered into mbox files by its virtual agent, anything
// else relayed to the sink. Empty when it cannot start (it runs only as the superuser).
std::string start_postfix(const std::string& d, int port, int sink_port) {
    if (geteuid() != 0 || !getpwnam("postfix")) {
        fprintf(stderr, "postfix runs only as the superuser, with its user\n");
        return "";
    }
    for (const char* sub : {"", "/etc", "/spool", "/data", "/mail"})
        std::filesystem::create_directories(d + sub);
    chmod(d.c_str(), 0755);
    chmod((d + "/mail").c_str(), 0777);
    if (chown((d + "/data").c_str(), getpwnam("postfix")->pw_uid, getpwnam("postfix")->pw_gid) != 0) return "";
    write(d + "/etc/vmailbox", "alice@local.test alice\n");
    write(d + "/etc/main.cf",
          "compatibility_level = 3.6\nqueue_directory = " + d + "/spool\ndata_directory = " + d +
              "/data\ncommand_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
              "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\nmail_owner = postfix\n"
              "setgid_group = postdrop\nmyhostname = bench.test\nmydestination =\n"
              "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n"
              "relayhost = [127.0.0.1]:" + std::to_string(sink_port) + "\nmaillog_file = " + d +
              "/maillog\nmaillog_file_prefixes = " + d +
              "\nvirtual_mailbox_domains = local.test\nvirtual_mailbox_base = " + d +
              "/mail\nvirtual_mailbox_maps = texthash:" + d +
              "/etc/vmailbox\nvirtual_uid_maps = static:65534\nvirtual_gid_maps = static:65534\n"
              "virtual_mailbox_limit = 0\nalias_maps =\nalias_database =\nbiff = no\n"
              "smtpd_client_connection_rate_limit = 0\nsmtpd_tls_security_level = none\n"
              "smtp_tls_security_level = none\n");
    write(d + "/etc/master.cf",
          "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
          "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\nqmgr unix n - n 300 1 qmgr\n"
          "rewrite unix - - n - - trivial-rewrite\nbounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\n"
          "trace unix - - n - 0 bounce\nverify unix - - n - 1 verify\nflush unix n - n 1000 0 flush\n"
          "proxymap unix - - n - - proxymap\nsmtp unix - - n - - smtp\nrelay unix - - n - - smtp\n"
          "error unix - - n - - error\nretry unix - - n - - error\ndiscard unix - - n - - discard\n"
          "virtual unix - n n - - virtual\nanvil unix - - n - 1 anvil\n"
          "scache unix - - n - 1 scache\npostlog unix-dgram n - n - 1 postlogd\n");
    std::string command = "/usr/sbin/postfix -c '" + d + "/etc' start >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !bench_listening(port)) {
        fprintf(stderr, "postfix did not start: %s\n", command.c_str());
        return "";
    }
    return d;
}

void stop_postfix(const std::string& d) {
    std::string command = "/usr/sbin/postfix -c '" + d + "/etc' stop >/dev/null 2>&1";
    std::system(command.c_str());
}

MailUserText mailbox_user(const char* name) {
    MailUserText u;
    u.name = name;
    u.head.set_user_type(MAIL_USER_MAILBOX);
    u.head.set_mailbox_id(mail_user_mailbox_id(name));
    u.data1 = "pw";
    return u;
}

} // namespace

int main() {
    char t[] = "/tmp/corvane-delivery-bench-XXXXXX";
    std::string dir = mkdtemp(t) ? t : "/tmp";
    chmod(dir.c_str(), 0755); // postfix's daemons run as its user
    config_set_home(dir.c_str());
    for (const char* d : {"/spool", "/boxes", "/mbox"})
        std::filesystem::create_directories(dir + d);
    MailUserFile users;
    users.stamp = 1;
    users.users.push_back(mailbox_user("postmaster"));
    users.users.push_back(mailbox_user("alice"));
    save_mail_users_file(&users);
    int sink_port = bench_free_port();
    pid_t sink = start_sink(sink_port, dir);
    if (sink < 0) {
        fprintf(stderr, "smtp-sink did not start\n");
        return 1;
    }

    // postfix first, both rounds.
    double postfix[2] = {0, 0};
    int pf_port = bench_free_port();
    std::string pf = start_postfix(dir + "/postfix", pf_port, sink_port);
    if (!pf.empty()) {
        const char* to[2] = {"alice@local.test", "x@remote.test"};
        for (int i = 0; i < 2; i++) {
            int before = count_lines(pf + "/maillog", "status=sent");
            double t0 = bench_now_seconds();
            if (source(pf_port, to[i]))
                postfix[i] = until_all(t0, [&] { return count_lines(pf + "/maillog", "status=sent") - before; });
        }
        stop_postfix(pf);
    }

    // Ours: the server's sessions and the delivery service, every file synced.
    auto settings = std::make_shared<SmtpSnapshot>();
    smtp_settings_defaults(&settings->record, 1);
    settings->record.set_spool_dir((dir + "/spool/").c_str());
    settings->record.set_max_sessions(100);
    settings->record.set_relay_permission(3);
    settings->record.set_storage_kind(3);
    settings->record.set_smart_host(("127.0.0.1:" + std::to_string(sink_port)).c_str());
    settings->record.set_smart_host_only(1);
    settings->local_domains = {"local.test"};
    settings->retry_minutes = {1};
    settings->delivery_threads = 8;
    mail_settings_put_smtp(settings);
    auto store = std::make_shared<MailStoreSettings>();
    store->set_index_dir((dir + "/boxes/").c_str());
    store->set_mailbox_dir((dir + "/mbox/").c_str());
    mail_settings_put_store(store);
    load_mail_users(10);
    double ours[2] = {0, 0};
    delivery_state = SERVER_STOPPED;
    std::thread runner([] {
        delivery_state = SERVER_RUNNING;
        mail_delivery_thread(nullptr);
    });
    while (delivery_state != SERVER_RUNNING)
        poll(nullptr, 0, 10);
    OurServer server;
    server.settings = settings;
    int port = bench_free_port();
    if (!server.start(port)) return 1;
    MailUserRecord* alice = open_mail_user("alice", MAIL_USER_READ);
    const char* to[2] = {"alice@local.test", "x@remote.test"};
    for (int i = 0; i < 2; i++) {
        double t0 = bench_now_seconds();
        int queued_before = 0;
        std::vector<MailboxIndexEntry> e;
        if (i == 0) queued_before = read_mailbox_index(alice, &e);
        if (!source(port, to[i])) continue;
        if (i == 0) {
            ours[i] = until_all(t0, [&] { return read_mailbox_index(alice, &e) - queued_before; });
        } else {
            // Relayed mails leave the spool once the sink said 250.
            ours[i] = until_all(t0, [&] {
                int left = 0;
                for (const auto& f : std::filesystem::directory_iterator(dir + "/spool"))
                    left += f.path().extension() == ".dlv";
                return left == 0 && delivery_queue_size() == 0 ? MAILS : MAILS - left - 1;
            });
        }
    }
    release_mail_user(alice);
    server.stop();
    delivery_state = SERVER_STOP_REQUESTED;
    control_notify();
    runner.join();
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);
    std::filesystem::remove_all(dir);

    auto rate = [](double seconds) { return seconds > 0 ? MAILS / seconds : 0.0; };
    // Every queued mail waits 5 seconds for its first attempt, as the service is specified; the second
    // figure leaves that one wait out (the last mail's, which the whole run waits for).
    auto rate_less_wait = [](double seconds) { return seconds > 5 ? MAILS / (seconds - 5) : 0.0; };
    const char* what[2] = {"into a local mailbox file", "relayed to smtp-sink"};
    for (int i = 0; i < 2; i++) {
        printf("SMTP server and delivery, %d mails of 4 KB %s: postfix %.0f mails/s, ours %.0f mails/s (%.0f without "
               "the first attempt's 5 s wait)\n",
               MAILS, what[i], rate(postfix[i]), rate(ours[i]), rate_less_wait(ours[i]));
        if (postfix[i] > 0)
            printf("ratio ours/postfix %s: %.2f, %.2f without the 5 s wait (aim >= 0.5)\n", what[i],
                   rate(ours[i]) / rate(postfix[i]), rate_less_wait(ours[i]) / rate(postfix[i]));
        else
            printf("postfix could not run (it needs the superuser): no ratio\n");
    }
    return ours[0] > 0 && ours[1] > 0 ? 0 : 1;
}
