// Our SMTP client beside Python's smtplib, each sending 2,000 mails of 4 KB over one kept session to
// postfix's smtp-sink in the same run. The figure is our mails per second divided by smtplib's (1.0:
// as fast as smtplib; aim at least 1.0).
#include "mail/smtp/smtp.h"

#include "bench/bench_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const int MAILS = 2000;

void quiet(uint32_t, const char*, ...) {}

std::string mail_text() {
    std::string text = "From: bench@gate.example\r\nTo: sink@sink.example\r\nSubject: bench\r\n\r\n";
    while (text.size() < 4096 - 80)
        text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    return text;
}

// Mails per second of ours, or 0 when a mail failed.
double ours(int port, const std::string& text) {
    SmtpClientSession s;
    s.log = quiet;
    std::string host = "127.0.0.1:" + std::to_string(port);
    double t0 = bench_now_seconds();
    if (smtpc_open(&s, host.c_str(), "gate.example", "", "") != SMTPC_OK) return 0;
    for (int i = 0; i < MAILS; i++)
        if (smtpc_envelope(&s, "bench", "gate.example", "sink@sink.example", nullptr) != SMTPC_OK ||
            smtpc_send_text(&s, text.data(), text.size()) != 0 || smtpc_end_data(&s) != SMTPC_OK)
            return 0;
    smtpc_quit(&s);
    return MAILS / (bench_now_seconds() - t0);
}

// smtplib's mails per second as the script measures them, or 0.
double smtplib(int port, const std::string& text) {
    std::string script = "import smtplib,sys,time\n"
                         "text=sys.stdin.buffer.read()\n"
                         "t0=time.monotonic()\n"
                         "s=smtplib.SMTP('127.0.0.1'," + std::to_string(port) + ")\ns.ehlo('gate.example')\n"
                         "for i in range(" + std::to_string(MAILS) + "):\n"
                         "    s.sendmail('bench@gate.example',['sink@sink.example'],text)\n"
                         "s.quit()\nprint(" + std::to_string(MAILS) + "/(time.monotonic()-t0))\n";
    std::string path = "/tmp/corvane-smtp-bench-" + std::to_string(getpid());
    FILE* f = fopen((path + ".py").c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    f = fopen((path + ".txt").c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string command = "/usr/bin/python3 " + path + ".py < " + path + ".txt";
    FILE* p = popen(command.c_str(), "r");
    double rate = 0;
    if (p) {
        if (fscanf(p, "%lf", &rate) != 1) rate = 0;
        pclose(p);
    }
    remove((path + ".py").c_str());
    remove((path + ".txt").c_str());
    return rate;
}

} // namespace

int main() {
    int port = bench_free_port();
    // smtp-sink refuses to run as root without a user to become
    std::vector<std::string> args = {"smtp-sink"};
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "64"});
    pid_t sink = bench_start(args, true, true);
    if (!bench_listening(port)) {
        fprintf(stderr, "smtp-sink (postfix) did not start\n");
        return 1;
    }
    net_start(60, 60, 0, nullptr);
    std::string text = mail_text();
    double a = ours(port, text);
    double b = smtplib(port, text);
    kill(sink, SIGTERM);
    bench_wait_exit(sink);
    printf("SMTP to smtp-sink, %d mails of 4 KB over one session: ours %.0f mails/s, smtplib %.0f mails/s\n", MAILS,
           a, b);
    printf("ratio ours/smtplib: %.2f (aim >= 1.0)\n", b > 0 ? a / b : 0);
    return a > 0 && b > 0 ? 0 : 1;
}
