// Our POP3 server beside dovecot's (Debian's dovecot-pop3d, an instance of its own over an mbox),
// both serving the same 2,000 messages of 4 KB that local delivery stored, each retrieved by one
// Python poplib client in the same run. The figures are messages per second and the server's CPU
// seconds (from /proc), and ours against dovecot's: aim at least 0.9 of its rate and at most 1.5 times
// its CPU per message.
#include "mail/pop3d/pop3d.h"

#include "bench/bench_util.h"
#include "run/runstate.h"
#include "core/config/config.h"
#include "core/os/wake.h"
#include "mail/store/store.h"
#include "mail/users/users.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const int MESSAGES = 2000;

// utime + stime (+ the children waited for) of a process, in seconds.
double cpu_seconds(pid_t pid, bool children) {
    // When the process is gone the file does not open, the text stays empty and the result is 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name may contain spaces and parentheses, so fields are counted from the last
    // closing one.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields from the state on: utime and stime are fields 14 and 15, cutime and cstime 16 and 17.
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t sp = text.find(' ', at);
        // For the last field sp is npos; substr cuts the length to what is left, and the loop ends
        // on the next line.
        f.push_back(text.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (f.size() < 15) return 0;
    double ticks = double(sysconf(_SC_CLK_TCK));
    // f[0] is the state, field 3, so field n is f[n - 3]: utime is f[11] and cutime f[13].
    double t = (atof(f[11].c_str()) + atof(f[12].c_str())) / ticks;
    if (children) t += (atof(f[13].c_str()) + atof(f[14].c_str())) / ticks;
    return t;
}

// Every process of the tree under pid.
double tree_cpu_seconds(pid_t pid) {
    // A process's child times cover only children it has waited for, while the recursion adds
    // those still alive, so no process is counted twice.
    double t = cpu_seconds(pid, true);
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child)
        t += tree_cpu_seconds(child);
    return t;
}

// One poplib client: log in, RETR every message, QUIT; the seconds it took (negative on failure).
double fetch_seconds(const std::string& dir, int port, const char* user, const char* password, int expect) {
    std::string script = dir + "/fetch.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts. Its clock covers the RETR loop alone, without login and QUIT. A
    // wrong message count makes sys.exit return status 1, which the caller sees as a failure.
    std::ofstream(script) << "import poplib, sys, time\n"
                             "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
                             "p.user(sys.argv[2]); p.pass_(sys.argv[3])\n"
                             "n = p.stat()[0]\n"
                             "if n != int(sys.argv[4]): sys.exit('%d messages' % n)\n"
                             "t = time.monotonic()\n"
                             "for i in range(1, n + 1): p.retr(i)\n"
                             "t = time.monotonic() - t\n"
                             "p.quit()\n"
                             "print(t)\n";
    std::string command = "/usr/bin/python3 " + script + " " + std::to_string(port) + " " + user + " " + password +
                          " " + std::to_string(expect);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char line[64] = "";
    bool got = fgets(line, sizeof line, p) != nullptr;
    int rc = pclose(p);
    // A time counts only if the script also ended with status 0, so a failure in QUIT discards the
    // run.
    return got && rc == 0 ? atof(line) : -1;
}

// Headers plus as many whole lines as fit in 4096 bytes. For message 0 that is 110 bytes of
// headers and 49 lines of 81, 4079 in all; one more line would make 4160.
std::string message_text(int i) {
    std::string t = "From: Sender " + std::to_string(i) + " <sender@example.org>\r\nTo: bench@local.test\r\n"
                    "Subject: message " + std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                    "@example.org>\r\n\r\n";
    std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    while (t.size() + line.size() <= 4096)
        t += line;
    return t;
}

// Negative seconds mean that the server was not measured; main takes only positive values as a
// result.
struct Result {
    double seconds = -1, cpu = 0;
};

// Sets up one user, delivers the messages into its mailbox and then runs our server on a thread of
// this process. Any failure on the way returns the untouched Result, with seconds at -1.
Result ours(const std::string& dir, int port) {
    Result r;
    config_set_home(dir.c_str());
    for (const char* d : {"/boxes", "/mbox"})
        mkdir((dir + d).c_str(), 0700);
    MailUserFile users;
    users.stamp = 1;
    MailUserText u;
    u.name = "bench";
    u.head.set_user_type(MAIL_USER_MAILBOX);
    u.head.set_mailbox_id(mail_user_mailbox_id("bench"));
    // The same password is passed to fetch_seconds below.
    u.data1 = "benchpw";
    users.users.push_back(std::move(u));
    if (!save_mail_users_file(&users)) return r;
    auto store = std::make_shared<MailStoreSettings>();
    // The defaults go in first, so that the directories set after them stand; the same order holds
    // for the POP3 record and its port.
    mail_store_defaults(store.get(), 1);
    store->set_index_dir((dir + "/boxes/").c_str());
    store->set_mailbox_dir((dir + "/mbox/").c_str());
    mail_settings_put_store(store);
    auto settings = std::make_shared<Pop3Snapshot>();
    pop3_settings_defaults(&settings->record, 1);
    settings->record.set_port(uint16_t(port));
    settings->listen = "127.0.0.1";
    mail_settings_put_pop3(settings);
    // The user must be saved and loaded before open_mail_user can find it by name.
    load_mail_users(10);
    MailUserRecord* user = open_mail_user("bench", MAIL_USER_LOCK);
    if (!user) return r;
    for (int i = 0; i < MESSAGES; i++) {
        std::string t = message_text(i);
        // Messages pass through local delivery, and anything but 1 ends the run: a short mailbox
        // would fail the client's count anyway.
        if (mailbox_store_message(user, STORE_MAILBOX_FILE, "sender@example.org", "bench@local.test",
                                  reinterpret_cast<const uint8_t*>(t.data()), t.size()) != 1)
            return r;
    }
    // The lock is held over all deliveries and given up before the server starts, so the client's
    // session does not meet it.
    release_mail_user(user);
    stop_request = 0;
    // Both variables are set before the thread starts, so the listener does not see an old stop
    // request or state.
    pop3_state = SERVER_RUNNING;
    std::thread listener(pop3_server_listener, nullptr);
    if (bench_listening(port) && fetch_seconds(dir, port, "bench", "benchpw", MESSAGES) >= 0) { // warm
        // The server runs in this process, so its own CPU time is read. Children are left out
        // because the Python client, reaped by pclose, would otherwise count as server time.
        double cpu = cpu_seconds(getpid(), false);
        r.seconds = fetch_seconds(dir, port, "bench", "benchpw", MESSAGES);
        r.cpu = cpu_seconds(getpid(), false) - cpu;
    }
    // The state changes before the notification, so that a woken listener finds the stop request.
    // The join must follow, as destroying a joinable std::thread ends the program.
    pop3_state = SERVER_STOP_REQUESTED;
    control_notify();
    listener.join();
    return r;
}

// dovecot with its own configuration over a copy of our mailbox file; needs the superuser.
Result dovecot(const std::string& dir, int port, const std::string& mailbox) {
    Result r;
    struct passwd* pw = getpwnam("nobody");
    if (geteuid() != 0 || !pw || access("/usr/sbin/dovecot", X_OK) != 0) {
        fprintf(stderr, "dovecot runs only as the superuser, with its users\n");
        return r;
    }
    std::string d = dir + "/dovecot";
    // The empty name creates the parent directory before the others.
    for (const char* s : {"", "/run", "/mail", "/home"})
        mkdir((d + s).c_str(), 0755);
    std::filesystem::copy_file(mailbox, d + "/mail/inbox");
    // The mail user is nobody: dovecot serves no mail as root.
    for (const char* s : {"/mail", "/mail/inbox", "/home"})
        if (chown((d + s).c_str(), pw->pw_uid, pw->pw_gid) != 0) return r;
    std::ofstream(d + "/passwd") << "bench:{PLAIN}benchpw\n";
    // The stream closes with this statement, so dovecot finds the whole file. INBOX points at the
    // copied mbox, and uid and gid are those the copy was given to.
    std::ofstream(d + "/dovecot.conf")
        << "base_dir = " << d << "/run\nstate_dir = " << d << "/run\nlog_path = " << d << "/dovecot.log\n"
        << "protocols = pop3\nlisten = 127.0.0.1\nssl = no\ndisable_plaintext_auth = no\n"
        << "auth_mechanisms = plain\nmail_location = mbox:" << d << "/mail:INBOX=" << d << "/mail/inbox\n"
        << "pop3_uidl_format = %08Xu%08Xv\n"
        << "passdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n}\n"
        << "userdb {\n  driver = static\n  args = uid=" << pw->pw_uid << " gid=" << pw->pw_gid << " home=" << d
        << "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
        << "    port = " << port << "\n  }\n}\nservice anvil {\n  chroot =\n}\n";
    pid_t pid = bench_start({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, true, true);
    if (bench_listening(port) && fetch_seconds(dir, port, "bench", "benchpw", MESSAGES) >= 0) { // its indexes
        // dovecot spreads its work over several processes, so the whole tree under the master is
        // read before and after the measured fetch.
        double cpu = tree_cpu_seconds(pid);
        r.seconds = fetch_seconds(dir, port, "bench", "benchpw", MESSAGES);
        // The session's process is reaped by the master soon after QUIT.
        poll(nullptr, 0, 500);
        r.cpu = tree_cpu_seconds(pid) - cpu;
    } else {
        std::ifstream log(d + "/dovecot.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        // Prints at most the last 2000 bytes: a log of 5000 is shown from byte 3000.
        fprintf(stderr, "dovecot did not serve; its log:\n%s\n", text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
    }
    kill(pid, SIGTERM);
    bench_wait_exit(pid);
    return r;
}

} // namespace

int main() {
    char templ[] = "/tmp/pop3d-bench-XXXXXX";
    std::string dir = mkdtemp(templ);
    // mkdtemp leaves the directory open to its owner only, but dovecot's mail process runs as
    // nobody and has to pass through it.
    chmod(dir.c_str(), 0755);
    // ours() must run first: it writes the mbox/bench file that dovecot() copies, so both serve
    // the same messages.
    Result mine = ours(dir, bench_free_port());
    Result theirs = dovecot(dir, bench_free_port(), dir + "/mbox/bench");
    // 2000 messages in 0.5 seconds give 4000 per second; the -1 of a failed run gives 0.
    auto rate = [](const Result& r) { return r.seconds > 0 ? MESSAGES / r.seconds : 0.0; };
    printf("POP3 server, %d messages of 4 KB by one poplib client: dovecot %.0f messages/s, %.3f CPU s; "
           "ours %.0f messages/s, %.3f CPU s\n",
           MESSAGES, rate(theirs), theirs.cpu, rate(mine), mine.cpu);
    // With both times positive, rate(theirs) cannot be 0. Both served the same number of messages,
    // so the ratio of CPU totals is also the ratio per message.
    if (theirs.seconds > 0 && mine.seconds > 0)
        printf("ratio ours/dovecot: rate %.2f (aim >= 0.9), CPU per message %.2f (aim <= 1.5)\n",
               rate(mine) / rate(theirs), theirs.cpu > 0 ? mine.cpu / theirs.cpu : 0.0);
    else
        printf("no ratio: %s could not serve\n", mine.seconds > 0 ? "dovecot" : "ours");
    std::filesystem::remove_all(dir);
    return 0;
}
