// binkd as a loopback peer: a throwaway directory with its configuration, outbound and inbounds,
// started on 127.0.0.1 and stopped by pid. Also the plain loopback sockets the tests need.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline const char* binkd_path() {
    static const char* paths[] = {"/usr/sbin/binkd", "/usr/bin/binkd"};
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

inline int loopback_listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

inline int free_port() {
    int port = 0;
    int fd = loopback_listen(&port);
    close(fd);
    return port;
}

// Accepts within the time (milliseconds); -1 when nobody called.
inline int loopback_accept(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects, trying again while the peer is still starting (up to ms milliseconds).
inline int loopback_connect(int port, int ms) {
    for (int waited = 0;; waited += 50) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        if (waited >= ms) return -1;
        poll(nullptr, 0, 50);
    }
}

// True when the socket listening on the TCP port is one of the process's descriptors (its inode in
// /proc/net/tcp among /proc/PID/fd).
inline bool peer_listens_on(pid_t pid, int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode_text;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            inode_text = inode;
    }
    if (inode_text.empty()) return false;
    std::string want = "socket:[" + inode_text + "]";
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        char target[128];
        ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
        if (n > 0 && want == std::string(target, size_t(n))) return true;
    }
    return false;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct BinkdPeer {
    std::string dir;
    int port = 0;      // where binkd listens
    pid_t pid = -1;

    explicit BinkdPeer(const char* base = "/tmp") {
        std::string t = std::string(base) + "/corvane-binkd-XXXXXX";
        dir = mkdtemp(t.data());
        for (const char* d : {"/outb", "/inb", "/inbu", "/tmp", "/files"})
            mkdir((dir + d).c_str(), 0700);
    }
    ~BinkdPeer() {
        stop();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str())) {
        }
    }
    // Our node 2:5020/1 as binkd knows it: options ("-nr", "-md", ...), our port, the password.
    void configure(const std::string& node_options, int our_port, const std::string& password, int block = 0,
                   const char* own = "2:5020/2", const char* node = "2:5020/1") {
        port = free_port();
        std::ofstream c(dir + "/binkd.conf");
        c << "log " << dir << "/binkd.log\nloglevel 6\n"
          << "domain fidonet " << dir << "/outb 2\n"
          << "address " << own << "@fidonet\nsysname \"binkd peer\"\nlocation \"loopback\"\n"
          << "sysop \"Test Sysop\"\nnodeinfo TCP,BINKP\n"
          << "listen 127.0.0.1:" << port << "\n"
          << "oport " << our_port << "\n"
          << "timeout 20s\nconnect-timeout 10s\n"
          << "inbound " << dir << "/inb\ninbound-nonsecure " << dir << "/inbu\n"
          << "temp-inbound " << dir << "/tmp\n"
          << "pid-file " << dir << "/binkd.pid\n";
        if (block) c << "oblksize " << block << "\n";
        c << "node " << node << "@fidonet " << node_options << " 127.0.0.1:" << our_port << " " << password << "\n";
    }
    // Files binkd sends to our node.
    void queue(const std::vector<std::string>& paths, const char* flow = "139c0001.flo") {
        std::ofstream f(dir + "/outb/" + flow);
        for (const std::string& p : paths)
            f << p << "\n";
    }
    std::string file(const std::string& name, const std::string& data) {
        std::string p = dir + "/files/" + name;
        spit(p, data);
        return p;
    }
    pid_t spawn(const std::vector<std::string>& args) {
        pid_t p = fork();
        if (p == 0) {
            std::vector<char*> argv;
            std::string prog = binkd_path();
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        return p;
    }
    // The answering side, until stop(). binkd binds the port written into its configuration, which a
    // parallel test may have taken since it was looked up: the listener found there must be binkd's, else
    // another port is written and binkd started again.
    void start_server(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::vector<std::string> args = extra;
            args.push_back("-s");
            args.push_back("-q");
            args.push_back(dir + "/binkd.conf");
            pid = spawn(args);
            if (listening(5000)) return;
            stop();
            listen_on(free_port());
        }
    }
    // Waits (up to ms) until binkd listens on its port; false when it ended or another holds the port.
    bool listening(int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (peer_listens_on(pid, port)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            poll(nullptr, 0, 20);
        }
        return false;
    }
    // Rewrites the configuration's listen line for a new port.
    void listen_on(int new_port) {
        std::string conf = slurp(dir + "/binkd.conf");
        std::string old_line = "listen 127.0.0.1:" + std::to_string(port) + "\n";
        size_t at = conf.find(old_line);
        if (at == std::string::npos) return;
        conf.replace(at, old_line.size(), "listen 127.0.0.1:" + std::to_string(new_port) + "\n");
        spit(dir + "/binkd.conf", conf);
        port = new_port;
    }
    // One poll of our node; the exit status of binkd.
    int call_once(const std::vector<std::string>& extra = {}, const char* node = "2:5020/1@fidonet") {
        std::vector<std::string> args = extra;
        for (const char* a : {"-p", "-q", "-P", node})
            args.push_back(a);
        args.push_back(dir + "/binkd.conf");
        pid = spawn(args);
        return 0;
    }
    // Waits for the process started last; its exit status, or -1 when killed after ms.
    int wait(int ms) {
        if (pid < 0) return -1;
        for (int waited = 0; waited < ms; waited += 20) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            poll(nullptr, 0, 20);
        }
        stop();
        return -1;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) != pid; i++)
            poll(nullptr, 0, 20);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    std::string log() { return slurp(dir + "/binkd.log"); }
};
