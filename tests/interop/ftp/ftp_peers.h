// vsftpd and pyftpdlib as throwaway servers on 127.0.0.1 and a free port, each with its own
// configuration in a temporary directory, stopped by pid.
#pragma once

#include "tests/interop/peer_util.h"
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// True when the socket listening on the port is one of the process's (from /proc: the listener's inode
// among the process's descriptors).
inline bool ftp_listener_of(pid_t pid, int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode_text;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            strtol(local.c_str() + colon + 1, nullptr, 16) == port)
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

inline const char* vsftpd_path() {
    for (const char* p : {"/usr/sbin/vsftpd", "/sbin/vsftpd"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// Anonymous vsftpd: the files under root(), uploads, directories and deletes in "incoming".
struct Vsftpd {
    TempDir dir;
    int port = 0;
    Peer* peer = nullptr;
    std::string extra; // more configuration lines
    std::string root() const { return dir / "anon"; }
    // The port is looked up first (vsftpd cannot name one of its own choosing); a parallel test may
    // take it before vsftpd binds, so the listener found there must be vsftpd's, else another port.
    bool start(const std::string& banner = "") {
        for (int attempt = 0; attempt < 5; attempt++) {
            if (start_on(peer_free_port(), banner)) return true;
            delete peer;
            peer = nullptr;
        }
        return false;
    }
    bool start_on(int free_port, const std::string& banner) {
        port = free_port;
        int pasv = 20000 + (getpid() % 400) * 100;
        mkdir(root().c_str(), 0755);
        mkdir((root() + "/incoming").c_str(), 0777);
        mkdir((dir / "empty").c_str(), 0755);
        std::ofstream c(dir / "vsftpd.conf");
        c << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
          << "\nlisten_ipv6=NO\nbackground=NO\nrun_as_launching_user=YES\nftp_username=nobody\n"
             "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nanonymous_enable=YES\nno_anon_password="
             "YES\n"
             "anon_root="
          << root()
          << "\nallow_writeable_chroot=YES\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\n"
             "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\npasv_enable=YES\n"
             "pasv_min_port="
          << pasv << "\npasv_max_port=" << pasv + 99
          << "\nport_enable=YES\nconnect_from_port_20=NO\nuse_localtime=NO\nxferlog_enable=YES\n"
             "vsftpd_log_file="
          << (dir / "vsftpd.log") << "\nlog_ftp_protocol=YES\nsecure_chroot_dir=" << (dir / "empty")
          << "\ntcp_wrappers=NO\nmax_clients=500\nmax_per_ip=500\n" << extra;
        if (!banner.empty()) {
            write_text(dir / "banner", banner);
            c << "banner_file=" << (dir / "banner") << "\n";
        }
        c.close();
        peer = new Peer({vsftpd_path(), dir / "vsftpd.conf"});
        return peer_wait_listening(port, 5000) && ftp_listener_of(peer->pid, port);
    }
    ~Vsftpd() { delete peer; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Debian's python3-pyftpdlib belongs to the system interpreter, which need not be the first on PATH.
inline const char* pyftpdlib_python() {
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        std::string check = std::string(p) + " -c 'import pyftpdlib' >/dev/null 2>&1";
        if (std::system(check.c_str()) == 0) return p;
    }
    return nullptr;
}
inline bool pyftpdlib_available() {
    return pyftpdlib_python() != nullptr;
}

// pyftpdlib with user test/secret, plain or hostile (see pyftpd_peer.py).
struct Pyftpd {
    TempDir dir;
    int port = 0;
    Peer* peer = nullptr;
    std::string root() const { return dir / "root"; }
    // The peer binds a port of its own choosing and names it once it listens: a port looked up here
    // first could be taken by a parallel test in between, and the wait would then find that test's server.
    bool start(bool hostile) {
        mkdir(root().c_str(), 0755);
        std::string port_file = dir / "port";
        setenv("PYFTPD_PORT_FILE", port_file.c_str(), 1);
        std::vector<std::string> args = {pyftpdlib_python(),
                                         CORVANE_SOURCE_DIR "/tests/interop/ftp/pyftpd_peer.py", "0", root()};
        if (hostile) args.push_back("hostile");
        peer = new Peer(args);
        unsetenv("PYFTPD_PORT_FILE");
        for (int waited = 0; waited <= 10000 && port == 0; waited += 50) {
            std::ifstream in(port_file);
            if (!(in >> port)) port = 0;
            if (port == 0) poll(nullptr, 0, 50);
        }
        return port != 0;
    }
    ~Pyftpd() { delete peer; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

#define REQUIRE_PYFTPDLIB() REQUIRE_AVAILABLE(pyftpdlib_available(), "python3-pyftpdlib")
#define REQUIRE_VSFTPD() REQUIRE_AVAILABLE(vsftpd_path(), "vsftpd")
