// tavw_idle_home HOME BINKP_PORT: turns a home made by tavw_ftpd_home into a quiet resident with both
// listeners: the binkp listener on 127.0.0.1:BINKP_PORT beside the FTP server, no idle outbound scans
// (no rescan interval, no send-at-once runs, no FTP user linked to a node).
#include "core/config/config.h"
#include "core/config/servers.h"
#include "core/config/writer.h"
#include "core/file/file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: tavw_idle_home HOME BINKP_PORT\n");
        return 2;
    }
    config_set_home(argv[1]);
    if (load_configuration_checked(nullptr, nullptr) != 0) return 1;
    g_config.set_rescan_interval(0);
    g_config.set_send_at_once(0);
    if (!save_general_config()) return 1;

    // Log flag bit 31 of "ftpserv.tav" (byte 524 bit 7): a user linked to a node keeps the idle scan on.
    std::string ftp = std::string(argv[1]) + "/ftpserv.tav";
    std::vector<char> image;
    {
        std::ifstream in(ftp, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (image.size() < 1034) return 1;
    image[524] = char(uint8_t(image[524]) & 0x7F);
    std::string temp = ftp + ".tmp";
    if (!file_replace_contents(ftp.c_str(), temp.c_str(), image.data(), image.size())) return 1;

    ServerConfig head;
    head.set_ftp_on(1);
    head.set_binkp_on(1);
    BinkpListenerConfig b;
    b.set_port(uint32_t(atoi(argv[2])));
    b.set_block_size(4096);
    b.set_timeout_seconds(30);
    std::string server(reinterpret_cast<char*>(head.bytes), SERVER_HEAD_SIZE);
    server.append(reinterpret_cast<char*>(b.bytes), BINKP_LISTENER_SIZE);
    server += "127.0.0.1\r\n";
    std::string path = std::string(argv[1]) + "/server.tav";
    temp = path + ".tmp";
    return file_replace_contents(path.c_str(), temp.c_str(), server.data(), server.size()) ? 0 : 1;
}
