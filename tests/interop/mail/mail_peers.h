// The mail and DNS peers of the interop tests: dnsmasq, unbound, dovecot's POP3 server, postfix with
// dovecot's SASL, and Python servers that misbehave on purpose; each on 127.0.0.1 and a free port with
// a throwaway configuration, stopped by pid. Waits block in poll(): on a ready pipe, on inotify, on a pidfd.
#pragma once

#include "core/net/deadline.h"
#include "tests/interop/peer_util.h"
#include "tests/support/support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// True once the file holds the text (or, with text empty, exists), within ms milliseconds: inotify
// on its directory wakes the wait whenever something there changes.
inline bool mail_wait_for_text(const std::string& path, const std::string& text, int ms) {
    // The directory is watched, not the file, because the file may not exist yet. The path
    // therefore has to contain a slash.
    std::string directory = path.substr(0, path.rfind('/'));
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first look at the file. A change that falls between that look
    // and poll() leaves an event waiting and wakes the poll at once; in the other order it could
    // be missed until the time ran out.
    inotify_add_watch(fd, directory.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    // Deadlines count in steps of 10 ms, hence the division here and the multiplication before
    // poll(): 10000 ms become 1000 steps.
    Deadline end = deadline_make(ms / 10);
    bool found = false;
    for (;;) {
        if (exists(path) && (text.empty() || read_text(path).find(text) != std::string::npos)) {
            found = true;
            break;
        }
        // deadline_make(0) stands for the present moment, so the difference is the time left. The
        // file is looked at before this test, so it gets one look even when ms is 0.
        int64_t left = end - deadline_make(0);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left * 10)) > 0) {
            char events[4096];
            // The events are thrown away, since the loop looks at the file itself again. They must
            // still be read until the non-blocking descriptor has no more, or the next poll()
            // would return at once and the loop would spin.
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return found;
}

// Counts occurrences that may overlap, because the search goes on one character after each find:
// "aa" occurs three times in "aaaa".
inline int mail_count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Debian's python3 when it has the module (a python3 earlier on PATH may lack Debian's modules).
inline std::string mail_python_with(const char* module) {
    // The shell's exit status is 0 only if the import worked, and the first interpreter to manage
    // it is taken. The module name is put into the command between quotes, so it must be a plain
    // name.
    for (const char* p : {"/usr/bin/python3", "python3"})
        if (std::system((std::string(p) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0) return p;
    // An empty string means that no interpreter has the module; callers test for it before they
    // start a peer.
    return "";
}

// A Python peer that writes a line to the descriptor given as its last argument once it listens.
struct ReadyPeer {
    // Owned by this object: start() creates it and the destructor deletes it, so an object is
    // meant for one start.
    Peer* peer = nullptr;
    bool start(std::vector<std::string> args, int ms = 10000) {
        int fds[2];
        // Both ends are closed on exec, so the child inherits neither of them. The duplicate made
        // below is the one descriptor meant for it.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        int child_end = fcntl(fds[1], F_DUPFD, 10); // without close-on-exec: the child keeps it
        close(fds[1]);
        args.push_back(std::to_string(child_end));
        peer = new Peer(args);
        // With this the parent has closed both its copies of the write end. If the child dies
        // before it is ready, the pipe reports its end and start() fails at once instead of
        // waiting out the full time.
        close(child_end);
        pollfd p{fds[0], POLLIN, 0};
        char line[16] = {};
        // poll() also returns 1 when the pipe was closed without a word, so a read of more than
        // zero bytes is what proves readiness.
        bool ready = poll(&p, 1, ms) == 1 && read(fds[0], line, sizeof line) > 0;
        close(fds[0]);
        return ready;
    }
    // The peer's own end (a one-shot server ends once its client has gone).
    void wait_exit() {
        // Does nothing if no peer was started or its end was already collected. Otherwise it waits
        // without a time limit, so it suits only a server that ends by itself.
        if (!peer || peer->pid <= 0) return;
        int status;
        waitpid(peer->pid, &status, 0);
        // The process has been reaped and the system may give its number to another one, so the
        // number is not kept.
        peer->pid = -1;
    }
    ~ReadyPeer() { delete peer; }
};

// Gives the first path that can be executed, or null if none can. The pointer is the one passed
// in, so it stays valid after the call when the paths are string literals, as they are here.
inline const char* mail_program(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// dnsmasq answering for the test domain only.
struct Dnsmasq {
    int port = 0;
    Peer* peer = nullptr;
    // False if dnsmasq is not installed or does not listen within 5 seconds. The records are
    // passed on as further command-line options, so each must be complete, with its leading
    // dashes.
    bool start(const std::vector<std::string>& records) {
        const char* program = mail_program({"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"});
        if (!program) return false;
        port = peer_free_port();
        // The options keep the machine's own settings out: no resolv.conf, no hosts file and an
        // empty configuration. Names under test are answered from the given records and not
        // forwarded. Staying in the foreground makes the process that Peer started the server
        // itself.
        std::vector<std::string> args = {program, "--no-daemon", "--port=" + std::to_string(port),
                                         "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                         "--no-hosts", "--local=/test/", "--pid-file=", "--conf-file=/dev/null"};
        args.insert(args.end(), records.begin(), records.end());
        peer = new Peer(args);
        return peer_wait_listening(port, 5000);
    }
    ~Dnsmasq() { delete peer; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
};

// unbound with a static local zone.
struct Unbound {
    TempDir dir;
    int port = 0;
    Peer* peer = nullptr;
    // Each entry is one resource record in zone file notation. It is put between double quotes in
    // the configuration and so must not contain any itself.
    bool start(const std::vector<std::string>& local_data) {
        const char* program = mail_program({"/usr/sbin/unbound"});
        if (!program) return false;
        port = peer_free_port();
        std::ofstream c(dir / "unbound.conf");
        // The empty username and chroot keep unbound under the current user and outside a jail, so
        // the paths in the temporary directory work as written. In a static zone a name without
        // data gets NXDOMAIN and is not looked up elsewhere, which is what the test of a missing
        // name needs.
        c << "server:\n  interface: 127.0.0.1\n  port: " << port
          << "\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  username: \"\"\n"
             "  chroot: \"\"\n  directory: \""
          << dir.path << "\"\n  pidfile: \"" << (dir / "unbound.pid")
          << "\"\n  access-control: 127.0.0.0/8 allow\n  local-zone: \"test.\" static\n";
        for (const std::string& d : local_data)
            c << "  local-data: \"" << d << "\"\n";
        // Without this section's setting, a control port could be opened that clashes with another
        // unbound on the machine.
        c << "remote-control:\n  control-enable: no\n";
        // Closing flushes the text to disk; unbound reads the file as soon as it starts.
        c.close();
        peer = new Peer({program, "-d", "-c", dir / "unbound.conf"});
        return peer_wait_listening(port, 5000);
    }
    ~Unbound() { delete peer; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
};

// dovecot's POP3 server on a maildir of the given mails (in the order given: their names sort so),
// one user with a clear password (USER/PASS and APOP), in the foreground, stopped by pid.
struct DovecotPop3 {
    TempDir dir;
    Peer* dovecot = nullptr;
    int port = 0;
    // False if a program is missing, if the files cannot be handed to uid 65534, which takes
    // superuser rights, or if the port does not open within 10 seconds. The steps build on each
    // other: directories, mails, UID list, ownership, configuration, and only then the server.
    bool start(const std::vector<std::string>& mails, const std::string& user = "u",
               const std::string& password = "secret") {
        if (!mail_program({"/usr/sbin/dovecot"}) || !mail_program({"/usr/lib/dovecot/pop3"})) return false;
        port = peer_free_port();
        const std::string d = dir.path;
        // The mail processes run as uid 65534 and must be able to pass through the temporary
        // directory to reach the maildir.
        chmod(d.c_str(), 0755);
        for (const char* sub : {"run", "state", "home", "mail", "mail/cur", "mail/new", "mail/tmp"})
            mkdir((dir / sub).c_str(), 0755);
        int n = 0;
        for (const std::string& m : mails) {
            char name[64];
            // The number in the name rises with each mail: the first is 1000000.M0P1.test and the
            // second 1000001.M1P1.test. The ending ":2," is the maildir mark for a message in cur,
            // here with no flags set.
            snprintf(name, sizeof name, "mail/cur/%d.M%dP1.test:2,", 1000000 + n, n);
            write_text(dir / name, m);
            n++;
        }
        // The message numbers follow the order of the mails: the UIDs are given, not read off a listing.
        std::string uids = "3 V1 N" + std::to_string(n + 1) + "\n";
        // Each line ties a UID to a file name without its ":2," ending. Two mails give the header
        // "3 V1 N3", where N is the next free UID, then "1 :1000000.M0P1.test" and "2
        // :1000001.M1P1.test".
        for (int i = 0; i < n; i++)
            uids += std::to_string(i + 1) + " :" + std::to_string(1000000 + i) + ".M" + std::to_string(i) + "P1.test\n";
        write_text(dir / "mail/dovecot-uidlist", uids);
        // Done after the mails and the UID list are written, so that they change owner too. The
        // iterator yields what lies inside a directory but not the directory itself, which is why
        // mail and home follow separately.
        for (const std::string& sub : {std::string("mail"), std::string("home")})
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir / sub))
                if (chown(e.path().c_str(), 65534, 65534) != 0) return false;
        if (chown((dir / "mail").c_str(), 65534, 65534) != 0 || chown((dir / "home").c_str(), 65534, 65534) != 0)
            return false;
        // The password is stored in clear because APOP hashes it together with the server's
        // greeting stamp; a stored hash could not be checked against that.
        write_text(dir / "users", user + ":{PLAIN}" + password + "\n");
        // The connections have no TLS, so plain-text logins have to be allowed explicitly for USER
        // and PASS to work. The stats socket is opened to all users because processes without
        // privileges write to it.
        write_text(dir / "dovecot.conf",
                   "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                       "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                       "auth_mechanisms = plain apop\nauth_verbose = yes\n"
                       "mail_location = maildir:" + d + "/mail\npassdb {\n  driver = passwd-file\n  args = " + d +
                       "/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                       "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                       std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n"
                       "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
        // With -F dovecot stays in the foreground, so the pid that Peer holds is that of the
        // master process.
        dovecot = new Peer({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"});
        return peer_wait_listening(port, 10000);
    }
    std::string hosts() const { return "127.0.0.1:" + std::to_string(port); }
    std::string log() const { return read_text(dir / "dovecot.log"); }
    // The texts of the mails still in the maildir.
    std::vector<std::string> mails_left() const {
        // Both directories are read because a mail can lie in either. The listing comes in no
        // fixed order, so the texts are sorted, and a test has to compare them with a sorted list
        // too.
        std::vector<std::string> left;
        for (const char* sub : {"mail/cur", "mail/new"})
            for (const auto& e : std::filesystem::directory_iterator(dir / sub))
                left.push_back(read_text(e.path().string()));
        std::sort(left.begin(), left.end());
        return left;
    }
    // The destructor body runs before the members are destroyed, so dovecot is gone before its
    // directory is.
    ~DovecotPop3() { delete dovecot; }
};

// dovecot's POP3 server over the maildirs postfix delivers into, one user per maildir.
struct MaildirPop3 {
    TempDir dir;
    Peer* dovecot = nullptr;
    int port = 0;
    // mail_root must already exist and be accessible to uid 65534: it is neither created nor given
    // a new owner here. The users all share the one password.
    bool start(const std::string& mail_root, const std::vector<std::string>& users, const std::string& password) {
        if (!mail_program({"/usr/sbin/dovecot"}) || !mail_program({"/usr/lib/dovecot/pop3"})) return false;
        port = peer_free_port();
        const std::string d = dir.path;
        chmod(d.c_str(), 0755);
        for (const char* sub : {"run", "state", "home"})
            mkdir((dir / sub).c_str(), 0755);
        if (chown((dir / "home").c_str(), 65534, 65534) != 0) return false;
        std::string passwd;
        for (const std::string& u : users)
            passwd += u + ":{PLAIN}" + password + "\n";
        write_text(dir / "users", passwd);
        // %u stands for the login name, so user "joe" reads the maildir joe below mail_root. That
        // matches the layout PostfixPeer produces for its maildirs, whose mail directory can serve
        // as mail_root. APOP is not offered here.
        write_text(dir / "dovecot.conf",
                   "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                       "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                       "auth_mechanisms = plain\nmail_location = maildir:" + mail_root +
                       "/%u\npassdb {\n  driver = passwd-file\n  args = " + d +
                       "/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                       "/home\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                       std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\nservice stats {\n"
                       "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n");
        dovecot = new Peer({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"});
        return peer_wait_listening(port, 10000);
    }
    std::string hosts() const { return "127.0.0.1:" + std::to_string(port); }
    ~MaildirPop3() { delete dovecot; }
};

// postfix (smtpd, cleanup, qmgr, virtual delivery into mailbox files) with dovecot answering its SASL
// questions. postfix runs only as the superuser. Two smtpd ports: the first offers every mechanism,
// the second not CRAM-MD5.
struct PostfixPeer {
    // Holds the configuration, queue, logs and mailboxes of both daemons. It is destroyed after
    // the destructor body has called stop(), so the daemons do not lose their files while running.
    TempDir dir;
    int port = 0, login_port = 0;
    // The pid of postfix's master process, read from its pid file, or -1 while there is none to
    // stop.
    pid_t master = -1;
    Peer* dovecot = nullptr;
    std::string maillog() const { return dir / "maillog"; }
    // The name is that of the file or directory below mail, such as a.mbox, not the recipient's.
    std::string mailbox(const char* name) const { return dir / (std::string("mail/") + name); }

    // maildirs: further recipients NAME@mail.test, each delivered into the maildir mail/NAME/.
    bool start(const std::string& user, const std::string& password, const std::vector<std::string>& maildirs = {}) {
        // Any failure returns false and may leave dovecot or postfix running; stop() or the
        // destructor then ends what was recorded. The order is directories, dovecot's files,
        // postfix's files, dovecot, postfix.
        const char* dovecot_program = mail_program({"/usr/sbin/dovecot"});
        if (!dovecot_program || !mail_program({"/usr/sbin/postfix"})) return false;
        struct passwd* pf = getpwnam("postfix");
        if (!pf) return false;
        port = peer_free_port();
        login_port = peer_free_port();
        chmod(dir.path.c_str(), 0755); // the daemons run as their own users
        for (const char* d : {"etc", "spool", "data", "mail", "dovecot", "dovecot/run", "dovecot/state"})
            mkdir((dir / d).c_str(), 0755);
        // The virtual delivery agent writes as uid 65534 and creates the mailboxes itself, so the
        // directory is open to all users whatever the umask took from mkdir's mode.
        chmod((dir / "mail").c_str(), 0777);
        // Postfix requires its data directory to belong to the account named as mail_owner.
        if (chown((dir / "data").c_str(), pf->pw_uid, pf->pw_gid) != 0) return false;
        const std::string d = dir.path;
        write_text(dir / "dovecot/users", user + ":{PLAIN}" + password + "\n");
        // With an empty protocols setting dovecot serves no mail and only answers authentication
        // questions. Its socket has mode 0666 because smtpd connects to it under postfix's
        // account.
        write_text(dir / "dovecot/dovecot.conf",
                   "protocols =\nbase_dir = " + d + "/dovecot/run\nstate_dir = " + d +
                       "/dovecot/state\nlog_path = " + d +
                       "/dovecot/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                       "auth_mechanisms = plain login cram-md5\npassdb {\n  driver = passwd-file\n  args = " +
                       d + "/dovecot/users\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" +
                       d + "/dovecot\n}\nservice auth {\n  unix_listener " + d +
                       "/auth {\n    mode = 0666\n  }\n}\n");
        // The relay rule does not mention mynetworks, so even a client on the loopback address
        // must log in before it can send outside mail.test. mydestination is empty because
        // mail.test is a virtual domain and must not be listed as both. A limit of 0 means no
        // limit on message or mailbox size, and the short smtpd timeout ends idle sessions after 3
        // seconds.
        write_text(dir / "etc/main.cf",
                   "compatibility_level = 3.6\nqueue_directory = " + d + "/spool\ndata_directory = " + d +
                       "/data\ncommand_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
                       "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\nmail_owner = postfix\n"
                       "setgid_group = postdrop\nmyhostname = mail.test\nmydomain = test\nmyorigin = mail.test\n"
                       "mydestination =\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
                       "mynetworks = 127.0.0.0/8\nmaillog_file_prefixes = " + d + "\nmaillog_file = " + d +
                       "/maillog\nsmtpd_timeout = 3s\n"
                       "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n"
                       "virtual_mailbox_domains = mail.test\nvirtual_mailbox_base = " + d +
                       "/mail\nvirtual_mailbox_maps = texthash:" + d +
                       "/etc/vmailbox\nvirtual_uid_maps = static:65534\nvirtual_gid_maps = static:65534\n"
                       "smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\nsmtpd_sasl_path = " + d +
                       "/auth\nsmtpd_tls_security_level = none\nsmtp_tls_security_level = none\nalias_maps =\n"
                       "alias_database =\nbiff = no\nmessage_size_limit = 0\nvirtual_mailbox_limit = 0\n");
        // A target without a final slash is one mailbox file, and one with a slash is a maildir.
        // The texthash type reads this file as plain text, so no postmap run is needed.
        std::string mailboxes = "a@mail.test a.mbox\nb@mail.test b.mbox\n";
        for (const std::string& m : maildirs)
            mailboxes += m + "@mail.test " + m + "/\n";
        write_text(dir / "etc/vmailbox", mailboxes);
        // The fifth field is the chroot switch. It is "n" for smtpd, which can therefore reach
        // dovecot's socket outside the queue directory. The filter on the second port leaves only
        // LOGIN of the mechanisms dovecot offers. postlogd is listed because logging to
        // maillog_file goes through it.
        write_text(dir / "etc/master.cf",
                   "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n127.0.0.1:" +
                       std::to_string(login_port) +
                       " inet n - n - - smtpd -o smtpd_sasl_mechanism_filter=login\n"
                       "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\n"
                       "qmgr unix n - n 300 1 qmgr\nrewrite unix - - n - - trivial-rewrite\n"
                       "bounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\ntrace unix - - n - 0 bounce\n"
                       "verify unix - - n - 1 verify\nflush unix n - n 1000 0 flush\n"
                       "proxymap unix - - n - - proxymap\nsmtp unix - - n - - smtp\nrelay unix - - n - - smtp\n"
                       "error unix - - n - - error\nretry unix - - n - - error\ndiscard unix - - n - - discard\n"
                       "local unix - n n - - local\nvirtual unix - n n - - virtual\n"
                       "anvil unix - - n - 1 anvil\nscache unix - - n - 1 scache\n"
                       "postlog unix-dgram n - n - 1 postlogd\n");
        // dovecot first: an smtpd that finds no auth socket gives up and is throttled
        dovecot = new Peer({dovecot_program, "-F", "-c", dir / "dovecot/dovecot.conf"});
        // The empty text asks only that the socket exists, which is right here as a socket cannot
        // be read like a file.
        if (!mail_wait_for_text(dir / "auth", "", 10000)) return false;
        // The command returns once the master runs in the background. The master is thus no child
        // of this process, and its pid has to come from the pid file.
        std::string command = "postfix -c '" + d + "/etc' start >'" + d + "/start.out' 2>&1";
        if (std::system(command.c_str()) != 0) return false;
        // atoi() skips the blanks in front of the number and gives 0 for an empty file, which the
        // test below turns into a failure.
        master = atoi(read_text(dir / "spool/pid/master.pid").c_str());
        return master > 0 && peer_wait_listening(port, 5000) && peer_wait_listening(login_port, 5000);
    }
    // Can be called by a test and again by the destructor: the pid and the pointer are reset, so a
    // second call finds nothing to do.
    void stop() {
        if (master > 0) {
            // not our child: its end is seen through a pidfd
            int pidfd = int(syscall(SYS_pidfd_open, master, 0));
            // The pidfd is opened before the signal, so it refers to this very process even if its
            // number is reused later. If it could not be opened, the signal is still sent but the
            // end is not awaited; otherwise the wait lasts at most 10 seconds.
            kill(master, SIGTERM);
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                poll(&p, 1, 10000);
                close(pidfd);
            }
            master = -1;
        }
        // dovecot goes last, so smtpd has its authentication service for as long as postfix is
        // shutting down.
        delete dovecot;
        dovecot = nullptr;
    }
    ~PostfixPeer() { stop(); }
};
