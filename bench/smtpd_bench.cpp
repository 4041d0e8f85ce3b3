// Our SMTP server beside postfix's smtpd (its own instance, mail for the domain discarded after the
// queue), each taking `smtp-source -d -s 10 -m 2000 -l 4096` in the same run. The figures are
// accepted mails per second and ours divided by postfix's, with our pairs synced to the disk before the
// 250 (as tavw runs) and without (aim at least 0.8 with the sync).
#include "mail/smtpd/smtpd.h"

#include "bench/bench_util.h"
#include "core/config/config.h"
#include "core/net/socket.h"
#include "mail/users/users.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Measures how long one smtp-source load takes against a private postfix instance and then against
// the in-process server, once with the sync and once without. main builds a temporary home with
// one mail user and a settings snapshot, runs and stops postfix, then starts a new OurServer on
// its own port for each of the two passes. source_seconds gives elapsed seconds, and 0 stands for
// a failed run all the way to the printed rates. The snapshot must be complete before a server
// starts, because the session threads read it through a plain pointer.
const int MAILS = 2000;
// Sessions get a pointer to this byte, so it has static storage and outlives the detached threads
// that use it.
std::atomic<uint8_t> running{0};

// Accepts on 127.0.0.1:port and runs one session thread per connection until stopped.
struct OurServer {
    int fd = -1;
    bool sync = true;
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
        // listen runs only after bind returned 0. A failure of either returns before the accept
        // thread exists, so there is nothing to join.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd, 128)) return false;
        // The thread works through this, so the object must stay where it is until stop() has
        // joined the thread.
        thread = std::thread([this] {
            for (;;) {
                sockaddr_in peer{};
                socklen_t n = sizeof peer;
                int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
                // This is the loop's only way out: stop() shuts the listening socket down, and the
                // waiting accept4 then returns an error.
                if (c < 0) return;
                // The descriptor and peer address are captured by value, because the loop goes on
                // to the next connection while this session runs.
                std::thread([this, c, peer] {
                    SmtpdSession s;
                    s.conn = net_connection_from_socket(c);
                    s.address = ntohl(peer.sin_addr.s_addr);
                    // The session holds no share of the snapshot; the shared_ptr in main keeps it
                    // alive.
                    s.settings = settings.get();
                    s.state_byte = &running;
                    s.sync = sync;
                    smtpd_session_run(&s);
                }).detach();
            }
        });
        return true;
    }
    void stop() {
        // The shutdown has to come first: on Linux close() alone does not wake a thread blocked in
        // accept4, and the join would then wait forever.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

// Seconds smtp-source took for the mails, 0 when it failed.
double source_seconds(int port) {
    std::string command = "/usr/sbin/smtp-source -d -s 10 -m " + std::to_string(MAILS) +
                          " -l 4096 -f bench@remote.test -t alice@local.test 127.0.0.1:" + std::to_string(port) +
                          " >/dev/null 2>&1";
    // The time includes starting the shell and smtp-source, which weighs on both servers alike.
    double t0 = bench_now_seconds();
    int rc = std::system(command.c_str());
    double t = bench_now_seconds() - t0;
    // Any other status, such as the shell's when the program is absent, becomes 0, so a quick
    // failure cannot pass for a fast run.
    return rc == 0 ? t : 0;
}

// The temporary stream is closed at the end of its statement, so the file is written out before
// the path is returned.
std::string write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
}

// postfix with one smtpd on port, the domain local.test taken and its mail discarded by the queue
// manager. Empty when it cannot start (postfix runs only as the superuser).
std::string start_postfix(const std::string& d, int port) {
    // The account check also covers the chown below, which uses getpwnam's result without testing
    // it.
    if (geteuid() != 0 || !getpwnam("postfix")) {
        fprintf(stderr, "postfix runs only as the superuser, with its user\n");
        return "";
    }
    // The empty entry stands for the instance directory itself.
    for (const char* sub : {"", "/etc", "/spool", "/data"})
        std::filesystem::create_directories(d + sub);
    chmod(d.c_str(), 0755);
    // postfix wants its data directory owned by the mail_owner account.
    if (chown((d + "/data").c_str(), getpwnam("postfix")->pw_uid, getpwnam("postfix")->pw_gid) != 0) return "";
    // An empty local_recipient_maps turns off the recipient check, so alice needs no account on
    // the machine, and local_transport sends her mail to the discard service.
    write(d + "/etc/main.cf",
          "compatibility_level = 3.6\nqueue_directory = " + d + "/spool\ndata_directory = " + d +
              "/data\ncommand_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
              "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\nmail_owner = postfix\n"
              "setgid_group = postdrop\nmyhostname = bench.test\nmydestination = local.test\n"
              "local_transport = discard\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
              "mynetworks = 127.0.0.0/8\nmaillog_file = " + d + "/maillog\nmaillog_file_prefixes = " + d +
              "\nlocal_recipient_maps =\nalias_maps =\nalias_database =\nbiff = no\n"
              "smtpd_client_connection_rate_limit = 0\nsmtpd_tls_security_level = none\n");
    // The first row is the only one listening on the network. The chroot column is n in every row,
    // so the spool needs no copies of system files.
    write(d + "/etc/master.cf",
          "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
          "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\nqmgr unix n - n 300 1 qmgr\n"
          "rewrite unix - - n - - trivial-rewrite\nbounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\n"
          "trace unix - - n - 0 bounce\nverify unix - - n - 1 verify\nflush unix n - n 1000 0 flush\n"
          "proxymap unix - - n - - proxymap\nsmtp unix - - n - - smtp\nerror unix - - n - - error\n"
          "retry unix - - n - - error\ndiscard unix - - n - - discard\nanvil unix - - n - 1 anvil\n"
          "scache unix - - n - 1 scache\npostlog unix-dgram n - n - 1 postlogd\n");
    std::string command = "/usr/sbin/postfix -c '" + d + "/etc' start >/dev/null 2>&1";
    // A zero status from the start command is not enough; the port must answer too before the load
    // begins.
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

} // namespace

int main() {
    char t[] = "/tmp/corvane-smtpd-bench-XXXXXX";
    std::string dir = mkdtemp(t) ? t : "/tmp";
    chmod(dir.c_str(), 0755); // postfix's daemons run as its user
    config_set_home(dir.c_str());
    std::filesystem::create_directories(dir + "/spool");
    MailUserFile users;
    users.stamp = 1;
    users.users.resize(1);
    mail_user_postmaster(&users.users[0], "pw");
    users.users[0].name = "alice";
    save_mail_users_file(&users);
    auto settings = std::make_shared<SmtpSnapshot>();
    smtp_settings_defaults(&settings->record, 1);
    settings->record.set_spool_dir((dir + "/spool/").c_str());
    // Well above the ten parallel sessions that smtp-source opens with -s 10.
    settings->record.set_max_sessions(100);
    settings->local_domains = {"local.test"};
    mail_settings_put_smtp(settings);
    load_mail_users(10);

    int pf_port = bench_free_port();
    std::string pf = start_postfix(dir + "/postfix", pf_port);
    // Without postfix the run goes on with 0 here, and only the ratio is left out at the end.
    double postfix = pf.empty() ? 0 : source_seconds(pf_port);
    if (!pf.empty()) stop_postfix(pf);

    double ours[2] = {0, 0}; // synced, not synced
    for (int i = 0; i < 2; i++) {
        OurServer server;
        server.sync = i == 0;
        server.settings = settings;
        int port = bench_free_port();
        if (!server.start(port)) return 1;
        ours[i] = source_seconds(port);
        server.stop();
        // The second pass must begin with an empty spool as the first did, or leftover mail could
        // skew the comparison.
        std::filesystem::remove_all(dir + "/spool");
        std::filesystem::create_directories(dir + "/spool");
    }
    std::filesystem::remove_all(dir);
    // For example 2000 mails in 4 seconds give 500, while a failed run's 0 seconds give 0 instead
    // of a division by zero.
    auto rate = [](double seconds) { return seconds > 0 ? MAILS / seconds : 0.0; };
    printf("SMTP server, smtp-source -d -s 10 -m %d -l 4096: postfix %.0f mails/s, ours %.0f mails/s with the sync, "
           "%.0f without\n",
           MAILS, rate(postfix), rate(ours[0]), rate(ours[1]));
    if (postfix > 0)
        printf("ratio ours/postfix: %.2f with the sync (aim >= 0.8), %.2f without\n", rate(ours[0]) / rate(postfix),
               rate(ours[1]) / rate(postfix));
    else
        printf("postfix could not run (it needs the superuser): no ratio\n");
    // A missing postfix does not fail the run; only our own two passes decide the exit status.
    return ours[0] > 0 && ours[1] > 0 ? 0 : 1;
}
