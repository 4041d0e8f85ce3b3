// The files-by-e-mail task beside Python's email and smtplib, each sending the same 50 MB file as a
// base64 attachment to postfix's smtp-sink in the same run. The figure is our MB/s divided by
// Python's (1.0: as fast; aim at least 1.0); our resident memory must stay flat while the file goes.
#include "mail/sender/sender.h"

#include "bench/bench_util.h"
#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/log/log.h"
#include "mail/smtp/account_fields.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

const size_t SIZE = 50u * 1000 * 1000;

// A figure of /proc/self/status in KB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

// MB/s of ours, or 0 when the file did not go.
double ours(const std::string& home, const std::string& file, int port, long* grown_kb) {
    for (const char* d : {"/queue/", "/tmp/", "/work/"})
        mkdir((home + d).c_str(), 0700);
    config_set_home(home.c_str());
    g_config.set_queue_dir((home + "/queue/").c_str());
    g_config.set_temp_dir((home + "/tmp/").c_str());
    g_config.set_work_dir((home + "/work/").c_str());
    log_set_mask(0);
    g_config.accounts.assign(1, MailAccount{});
    MailAccount& a = g_config.accounts[0];
    a.set_transport_type(0);
    a.set_from_user("bench");
    a.set_domain("gate.example");
    mail_account_transport(&a).set_smtp_hosts(("127.0.0.1:" + std::to_string(port)).c_str());
    free_node_table();
    NodeRecord n;
    FtnAddress address[1] = {{0, 2, 5020, 2, 0}};
    node_set_identity(&n, address, 1, "sink");
    n.set_kinds(NODE_KIND_MAIL, NODE_KIND_MAIL);
    n.set_node_id(0x3002);
    n.send.bytes.assign(node_send_record_size(NODE_KIND_MAIL), 0);
    NodeMailSettings m = *n.send.mail_send();
    m.set_address("sink@sink.example");
    m.set_account_mask(1);
    n.set_send_mark(1);
    g_nodes.nodes.push_back(std::move(n));
    QueueEntry* e = queue_files(&address[0], file.c_str(), nullptr, QC_ADDRESS);
    if (!e) return 0;
    long before = status_kb("VmHWM");
    double t0 = bench_now_seconds();
    void* kept = nullptr;
    mailfile_send_entries(e, nullptr, 0, &kept);
    double seconds = bench_now_seconds() - t0;
    smtpc_task_cleanup(kept);
    *grown_kb = status_kb("VmHWM") - before;
    return (e->flags & QE_DONE) ? SIZE / 1e6 / seconds : 0;
}

// Python's MB/s for building the mail and sending it, as the script measures them, or 0.
double python(const std::string& file, int port) {
    std::string script = "import smtplib,sys,time\nfrom email.message import EmailMessage\n"
                         "t0=time.monotonic()\nm=EmailMessage()\nm['From']='bench@gate.example'\n"
                         "m['To']='sink@sink.example'\nm['Subject']='bench'\nm.set_content('file')\n"
                         "m.add_attachment(open(sys.argv[1],'rb').read(),maintype='application',"
                         "subtype='octet-stream',filename='data.bin')\n"
                         "s=smtplib.SMTP('127.0.0.1'," + std::to_string(port) + ")\ns.ehlo('gate.example')\n"
                         "s.send_message(m)\ns.quit()\nprint(" + std::to_string(SIZE) + "/1e6/(time.monotonic()-t0))\n";
    std::string path = "/tmp/corvane-mailfile-bench-" + std::to_string(getpid()) + ".py";
    FILE* f = fopen(path.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    FILE* p = popen(("/usr/bin/python3 " + path + " " + file).c_str(), "r");
    double rate = 0;
    if (p) {
        if (fscanf(p, "%lf", &rate) != 1) rate = 0;
        pclose(p);
    }
    remove(path.c_str());
    return rate;
}

} // namespace

int main() {
    char dir[] = "/tmp/corvane-mailfile-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string home = dir, file = home + "/data.bin";
    bench_write_file(file, SIZE);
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
    long grown = 0;
    double a = ours(home, file, port, &grown);
    double b = python(file, port);
    kill(sink, SIGTERM);
    bench_wait_exit(sink);
    std::system(("rm -rf " + home).c_str());
    printf("50 MB as a base64 mail to smtp-sink: ours %.1f MB/s, Python email+smtplib %.1f MB/s\n", a, b);
    printf("ratio ours/python: %.2f (aim >= 1.0); our peak resident memory grew %ld KB while sending\n",
           b > 0 ? a / b : 0, grown);
    return a > 0 && b > 0 ? 0 : 1;
}
