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
    // The limit holds for the whole file although only n bytes are copied. The checks come before
    // the memcpy, so a failed read leaves out untouched.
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

void binkp_listener_defaults(BinkpListenerConfig* block) {
    *block = BinkpListenerConfig{};
    block->set_port(24554);
    block->set_block_size(4096);
    block->set_timeout_seconds(60);
}

// The image has 331 bytes: 81 of head, 249 of block and the NUL of an empty line. Without the flag
// the builder would stop after the head.
void server_config_image(const ServerConfig& head, std::vector<uint8_t>* image) {
    ServerFile file;
    file.head = head;
    binkp_listener_defaults(&file.binkp);
    file.binkp_on_file = true; // listen on every local address
    server_file_image_build(file, image);
}

int parse_server_file(const uint8_t* data, size_t size, ServerFile* out) {
    *out = ServerFile{};
    binkp_listener_defaults(&out->binkp);
    if (size == 0) return 1;
    out->head_on_file = true;
    memcpy(out->head.bytes, data, size < SERVER_HEAD_SIZE ? size : SERVER_HEAD_SIZE);
    // ident_user takes bytes 1 to 80, up to the end of the head, so a text without a NUL would run
    // out of the array.
    cfg_terminate_texts(server_head_table, out->head.bytes);
    if (size <= SERVER_HEAD_SIZE) return 1;
    out->binkp_on_file = true;
    size_t n = size - SERVER_HEAD_SIZE < BINKP_LISTENER_SIZE ? size - SERVER_HEAD_SIZE : BINKP_LISTENER_SIZE;
    // The defaults must go before a partial copy. With 82 bytes on file n is 1 and the port reads
    // 0x00EB; over the default 24554 (0x5FEA) that byte would give 0x5FEB, a mix of file and
    // default.
    out->binkp = BinkpListenerConfig{};
    memcpy(out->binkp.bytes, data + SERVER_HEAD_SIZE, n);
    cfg_terminate_texts(binkp_listener_table, out->binkp.bytes);
    size_t at = SERVER_HEAD_SIZE + n;
    if (at >= size) return 1;
    // The line ends at its NUL (or, as in files made by hand, at a line end).
    size_t end = at;
    while (end < size && data[end] != 0 && data[end] != '\n' && data[end] != '\r')
        end++;
    out->listen.assign(reinterpret_cast<const char*>(data + at), end - at);
    // CR LF counts as one line end: end moves on to the LF, so the tail starts behind both.
    if (end < size && data[end] == '\r' && end + 1 < size && data[end + 1] == '\n') end++;
    if (end < size) out->tail.assign(reinterpret_cast<const char*>(data + end + 1), size - end - 1);
    return 1;
}

int load_server_file(ServerFile* out) {
    char path[600];
    std::vector<uint8_t> data;
    // Defaults first, so that out is fully set when 0 or -1 is returned.
    parse_server_file(nullptr, 0, out);
    if (!config_home_path(path, sizeof path, "server.tav")) return 0;
    int rc = config_load_file_limited(path, &data, SERVER_FILE_MAX);
    if (rc <= 0) return rc;
    parse_server_file(data.data(), data.size(), out);
    return 1;
}

void server_file_image_build(const ServerFile& file, std::vector<uint8_t>* image) {
    ConfigWriter w;
    w.put(file.head.bytes, SERVER_HEAD_SIZE);
    // listen and tail go out only with the block, so a caller that sets them must set the flag
    // too.
    if (file.binkp_on_file) {
        w.put(file.binkp.bytes, BINKP_LISTENER_SIZE);
        w.line(file.listen);
        w.put(file.tail.data(), file.tail.size());
    }
    image->swap(w.data);
}

int save_server_file(const ServerFile& file) {
    std::vector<uint8_t> image;
    server_file_image_build(file, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "server.tav") &&
           config_home_path(temp, sizeof temp, "server.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), false);
}

int save_server_head(const ServerConfig& head) {
    ServerFile file;
    // A missing file (0) is no error: the block is then not on file and just the head is written.
    // A refused one stops here, before the write.
    if (load_server_file(&file) < 0) return 0;
    file.head = head;
    return save_server_file(file);
}

int save_binkp_listener(const BinkpListenerConfig& block, const std::string& listen) {
    ServerFile file;
    if (load_server_file(&file) < 0) return 0;
    file.binkp = block;
    file.listen = listen;
    file.binkp_on_file = true;
    return save_server_file(file);
}

// Unlike save_server_head this does not read the present file: its block, listen line and tail
// give way to the defaults.
int save_server_config(const ServerConfig& head) {
    std::vector<uint8_t> image;
    server_config_image(head, &image);
    char path[600], temp[600];
    return config_home_path(path, sizeof path, "server.tav") &&
           config_home_path(temp, sizeof temp, "server.tmp") &&
           config_replace_file(path, temp, image.data(), image.size(), false);
}
