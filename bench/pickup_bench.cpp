// Our POP3 pickup beside fetchmail, each consuming 2,000 mails of 4 KB from the same dovecot in the same
// run: ours through pickup_pop3_account (TOP, the rest by RETR as the dispatch fetches it, DELE),
// fetchmail into an mda. The figure is our mails per second divided by fetchmail's (1.0: as fast;
// aim at least 1.0).
#include "core/config/config.h"
#include "core/file/file.h"
#include "mail/pickup/pickup.h"
#include "mail/pop3/pop3c.h"
#include "mail/smtp/account_fields.h"

#include "bench/bench_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int MAILS = 2000;
// Counts the mails of one round: ours() sets it to 0, take() raises it, and ours() then compares
// it with MAILS.
int taken = 0;

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// What the dispatch does with mail it takes: the whole message by RETR into the same file.
int take(PickupContext* context, BufferedFile* file, uint32_t number, int whole) {
    // When whole is 0 the file holds only what TOP brought. It is rewound and emptied first, so
    // that RETR writes the complete message from the start with nothing left behind it.
    if (!whole) {
        file_seek(file, 0, 0);
        file_truncate(file, 0);
        if (pop3c_retr(static_cast<Pop3ClientSession*>(context->current), int(number), file) != 0) return -1;
    }
    // Reached only with the whole mail in the file; a failed RETR has returned -1 uncounted, which
    // makes the round's result 0.
    taken++;
    return 1;
}
const PickupHooks hooks = {.dispatch = take};

// The mails into the maildir's "new" under names of this round.
void fill(const std::string& d, const std::string& mail, const char* round) {
    // The numbers all have seven digits, so names sort in order of i, and the round's letter keeps
    // them apart from earlier rounds: i = 5 in round "a" gives 2000005.M5a.bench.
    for (int i = 0; i < MAILS; i++) {
        std::string path = d + "/mail/new/" + std::to_string(2000000 + i) + ".M" + std::to_string(i) + round + ".bench";
        write_file(path, mail);
        // The mails belong to uid 65534, the user dovecot's userdb names, so that its session can
        // delete them. Giving files away needs the superuser.
        if (chown(path.c_str(), 65534, 65534) != 0) return;
    }
}

// Mails per second of one pickup, or 0 unless exactly MAILS were taken, so a partial round never
// yields a rate.
double ours(const std::string& hosts) {
    MailAccount account{};
    MailAccountTransport t = mail_account_transport(&account);
    t.set_pop3_hosts(hosts.c_str());
    t.set_pop3_user("u");
    t.set_pop3_password("secret");
    PickupContext context;
    context.account = &account;
    taken = 0;
    double t0 = bench_now_seconds();
    pickup_pop3_account(&context);
    double t1 = bench_now_seconds();
    return taken == MAILS ? MAILS / (t1 - t0) : 0;
}

double fetchmail(int port, const std::string& d) {
    std::string rc = d + "/fetchmailrc";
    // "fetchall" takes mail already seen too, and "no keep" deletes it from the server, which
    // matches the DELE on our side. The mda discards its input.
    write_file(rc, "set no bouncemail\nset no syslog\npoll 127.0.0.1 service " + std::to_string(port) +
                       " protocol POP3 auth password\n  user \"u\" there with password \"secret\" is \"root\" here\n"
                       "  options fetchall no keep sslproto \"\" mda \"/bin/cat >/dev/null\"\n");
    // fetchmail refuses a control file that others can read.
    chmod(rc.c_str(), 0600);
    double t0 = bench_now_seconds();
    int rc_status = std::system(("FETCHMAILHOME=" + d + " /usr/bin/fetchmail -f " + rc + " -s --nodetach -i " + d +
                                 "/fetchids >/dev/null 2>&1").c_str());
    double t1 = bench_now_seconds();
    // fetchmail exits with a nonzero status when there was no mail or an error occurred, and
    // either counts as 0.
    return rc_status == 0 ? MAILS / (t1 - t0) : 0;
}

} // namespace

int main() {
    if (access("/usr/bin/fetchmail", X_OK) != 0) {
        fprintf(stderr, "fetchmail is not installed\n");
        return 1;
    }
    char dir_template[] = "/tmp/corvane-pickup-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string d = dir_template;
    // mkdtemp creates the directory with mode 0700; dovecot's processes under other users must be
    // able to pass through it.
    chmod(d.c_str(), 0755);
    for (const char* sub : {"run", "state", "home", "tmp", "mail", "mail/cur", "mail/new", "mail/tmp"})
        mkdir((d + "/" + sub).c_str(), 0755);
    for (const char* sub : {"mail", "mail/cur", "mail/new", "mail/tmp", "home"})
        if (chown((d + "/" + sub).c_str(), 65534, 65534) != 0) return 1;
    std::string mail = "From: bench@gate.example\nTo: u@pop.example\nSubject: bench\n\n";
    // The text starts at 59 bytes and grows by lines of 52 until it reaches 4016, ending at 4046.
    // A line added when the size is a multiple of 7 starts with a dot, first at 371 bytes, so the
    // server's dot-stuffing and the client's undoing of it are part of the work.
    while (mail.size() < 4096 - 80)
        mail += (mail.size() % 7 == 0 ? "." : "") + std::string("Lorem ipsum dolor sit amet, consectetur adipiscing.\n");
    int port = bench_free_port();
    write_file(d + "/users", "u:{PLAIN}secret\n");
    // The clients log in with a plain password over an unencrypted loopback connection, hence ssl
    // off and plaintext logins allowed. The port must be the one that bench_listening, hosts and
    // the fetchmailrc use.
    write_file(d + "/dovecot.conf",
               "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                   "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                   "mail_location = maildir:" + d + "/mail\npassdb {\n  driver = passwd-file\n  args = " + d +
                   "/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                   "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                   std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n"
                   "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
    // With -F dovecot stays in the foreground, so this pid is the master itself and the later
    // SIGTERM reaches it.
    pid_t dovecot = bench_start({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, true, true);
    if (!bench_listening(port)) {
        fprintf(stderr, "dovecot (dovecot-pop3d) did not start\n");
        return 1;
    }
    g_config.set_temp_dir((d + "/tmp/").c_str());
    g_config.set_work_dir((d + "/tmp/").c_str());
    // The hooks and the network settings must be in place before the first ours(), whose count
    // comes from take().
    pickup_set_hooks(&hooks);
    net_start(60, 60, 0, nullptr);
    std::string hosts = "127.0.0.1:" + std::to_string(port);
    // A first round that neither side counts: dovecot builds its index of the maildir.
    fill(d, mail, "w");
    ours(hosts);
    // Each round deletes the mails it reads, so the maildir is filled again before the next one.
    // Filling stays outside the timed spans.
    fill(d, mail, "a");
    double a = ours(hosts);
    fill(d, mail, "b");
    double b = fetchmail(port, d);
    // dovecot is stopped and waited for before its directory is removed, so it no longer writes
    // there.
    kill(dovecot, SIGTERM);
    bench_wait_exit(dovecot);
    std::filesystem::remove_all(d);
    printf("POP3 pickup from dovecot, %d mails of 4 KB consumed: ours %.0f mails/s, fetchmail into an mda %.0f "
           "mails/s\n",
           MAILS, a, b);
    // For example, 3000 mails/s against 2000 prints 1.50; a failed fetchmail run prints 0 and
    // makes the exit status 1.
    printf("ratio ours/fetchmail: %.2f (aim >= 1.0)\n", b > 0 ? a / b : 0);
    return a > 0 && b > 0 ? 0 : 1;
}
