// tavw_dovecot_peer MAIL...: dovecot's POP3 server (user "u", password "secret") on a maildir of the
// given mail files, for the shell scripts. Prints "PORT DIR" once it listens (DIR holds the maildir
// "mail" and "dovecot.log"), then serves until its standard input ends (the script closes it, or
// dies), and stops dovecot and removes DIR. Ends with 77 when dovecot is not installed.
#include "tests/interop/mail/mail_peers.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::vector<std::string> mails;
    for (int i = 1; i < argc; i++)
        mails.push_back(read_text(argv[i]));
    if (!mail_program({"/usr/sbin/dovecot"}) || !mail_program({"/usr/lib/dovecot/pop3"})) return 77;
    DovecotPop3 server;
    if (!server.start(mails)) {
        fprintf(stderr, "dovecot did not come up\n");
        return 1;
    }
    printf("%d %s\n", server.port, server.dir.path.c_str());
    fflush(stdout);
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
