// Reading the heads of "server.tav" and "ftpserv.tav"; writing "server.tav".
#include "core/config/servers.h"

#include "core/config/config_internal.h"

#include <cstring>

namespace {

// The first n bytes of a file of the home directory; 0 when it cannot be opened or is shorter.
int read_home_head(const char* name, uint8_t* out, size_t n) {
    char path[600];
    if (!config_home_path(path, sizeof path, name)) return 0;
    std::vector<uint8_t> data;
    if (config_load_file_limited(path, &data, SERVER_FILE_MAX) <= 0 || data.size() < n) return 0;
    memcpy(out, data.data(), n);
    return 1;
}

} // namespace

int load_server_head(ServerConfig* head) {
    return read_home_head("server.tav", head->bytes, SERVER_HEAD_SIZE);
}

int load_ftp_server_head(FtpServerConfig* head) {
    return read_home_head("ftpserv.tav", head->bytes, FTP_SERVER_HEAD_SIZE);
}

void server_config_image(const ServerConfig& head, std::vector<uint8_t>* image) {
    BinkpListenerConfig binkp;
    binkp.set_port(24554);
    binkp.set_block_size(4096);
    binkp.set_timeout_seconds(60);
    ConfigWriter w;
    w.put(head.bytes, SERVER_HEAD_SIZE);
    w.put(binkp.bytes, BINKP_LISTENER_SIZE);
    w.line(""); // listen on every local address
    image->swap(w.data);
}

int save_server_config(const ServerConfig& head) {
    std::vector<uint8_t> image;
    server_config_image(head, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "server.tav") &&
           config_home_path(temp, sizeof temp, "server.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), false);
}
