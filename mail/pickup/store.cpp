// Shared pieces of the pickup readers.
#include "mail/pickup/store.h"

#include "core/console/widgets.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mail/smtp/account_fields.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the readers one way to show, dispatch, read and rebuild mail stores. A reader resolves its
// store with pickup_store_path, hands a message to pickup_dispatch and asks pickup_consumed
// whether the message may go. A store that loses messages is rebuilt in a new file from
// pickup_new_store_file, which ends either in pickup_replace_store or in pickup_drop_file, both of
// which close it. The shared state is the hooks pointer below: it is loaded anew for each call and
// the struct behind it is not copied, so that struct has to outlive its use.
std::atomic<const PickupHooks*> hooks{nullptr};

enum : uint32_t { MSG_FILE = 296 };

void show(PickupContext* c, int row, int column, const char* text, int width) {
    ConsoleWindow* w = c ? static_cast<ConsoleWindow*>(c->window) : nullptr;
    if (!w) return;
    window_text_at(w, row, column, text, width, g_config.colours()[4]);
    window_flush(w);
}

} // namespace

void pickup_show_store(PickupContext* c, const std::string& text) {
    show(c, 2, 3, text.c_str(), 75);
    show(c, 9, 3, main_message(MSG_FILE), 76);
}

void pickup_show_store_at(PickupContext* c, uint32_t label, const std::string& path) {
    pickup_show_store(c, std::string(main_message(label)) + " " + path);
}

void pickup_show_current(PickupContext* c, uint32_t number, const std::string& file) {
    char text[16];
    snprintf(text, sizeof text, "%u", number);
    show(c, 8, 23, text, 5);
    char shown[64];
    snprintf(shown, sizeof shown, "%-60.60s", file.c_str());
    // The label starts at column 3, so adding its length to 4 leaves one blank: "File" fills
    // columns 3 to 6 and the name starts at 8.
    show(c, 9, 4 + int(strlen(main_message(MSG_FILE))), shown, 60);
}

void pickup_set_hooks(const PickupHooks* h) {
    hooks.store(h);
}

PickupConnectFunction pickup_pop3_connect() {
    const PickupHooks* h = hooks.load();
    return h ? h->pop3_connect : nullptr;
}

int pickup_dispatch(PickupContext* context, BufferedFile* file, uint32_t number, int whole) {
    const PickupHooks* h = hooks.load();
    // Rewound because the reader may leave the position anywhere, such as at the end of a copy it
    // has just written.
    file_seek(file, 0, 0);
    int result = h && h->dispatch ? h->dispatch(context, file, number, whole)
                                  : process_incoming_email(context, file, number, whole);
    // The netmail a consumed message gave the collection packet is on the disk before the message
    // leaves its store; when it cannot be, the message stays.
    if (result == 1 && context && context->packet && file_sync(context->packet) != 0) return 0;
    return result;
}

bool pickup_keep() {
    return g_config.keep_fetched_mail() != 0;
}

bool pickup_consumed(int result) {
    return result == 1 && !pickup_keep();
}

std::string pickup_store_path(const MailAccount* account, bool directory) {
    MailAccountTransport t = mail_account_transport(account);
    char path[512];
    snprintf(path, sizeof path, "%s", mail_account_text(t.smtp_hosts(), t.smtp_hosts_size).c_str());
    if (!expand_path(path, sizeof path)) return "";
    std::string p = path;
    if (p.empty()) return "";
    return directory ? path_with_separator(p) : p;
}

BufferedFile* pickup_temp_message(std::string& path, const std::string& dir) {
    std::string where = dir.empty() ? path_with_separator(g_config.temp_dir()) : dir;
    if (make_temp_name(path, where.c_str()) < 0) return nullptr;
    chmod(path.c_str(), 0600); // mail of other people passes through it
    BufferedFile* f = file_open(path.c_str(), "+cb");
    if (!f) file_delete(path.c_str());
    return f;
}

BufferedFile* pickup_new_store_file(const std::string& directory, std::string& path) {
    if (make_temp_name(path, directory.c_str()) < 0) return nullptr;
    chmod(path.c_str(), 0600);
    BufferedFile* f = file_open(path.c_str(), "+cb");
    if (!f) file_delete(path.c_str());
    return f;
}

int pickup_replace_store(BufferedFile* file, const std::string& path, const std::string& store) {
    // The data is synced before the rename, so the store's name never leads to contents that are
    // not yet on disk. A missing store is no error: the new file then keeps the mode it has.
    bool ok = !file->write_failed && file_sync(file) == 0;
    struct stat st;
    if (ok && stat(store.c_str(), &st) == 0) {
        // The store keeps what its own program and the other users of it expect.
        ok = fchmod(file->handle, st.st_mode & 07777) == 0;
        if (ok && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(file->handle, st.st_uid, st.st_gid) != 0)
            ok = geteuid() != 0; // only root can give it away; others keep their own
    }
    // The close stands before the && so that it runs even when an earlier step failed.
    ok = file_close(file) == 0 && ok;
    if (ok && file_replace(path.c_str(), store.c_str())) return 1;
    log_write(LOG_ERROR, main_message(760), store.c_str(), strerror(errno));
    file_delete(path.c_str());
    return 0;
}

void pickup_drop_file(BufferedFile* file, const std::string& path) {
    if (file) file_close(file);
    file_delete(path.c_str());
}

size_t pickup_read_piece(BufferedFile* file, char* buffer, size_t cap, bool* ends) {
    size_t n = 0;
    *ends = false;
    // With a cap of 4, "abcdef\n" comes as "abcd" with *ends false, then "ef\n" with *ends true.
    while (n < cap) {
        int c = file_getc(file);
        if (c < 0) {
            *ends = true;
            break;
        }
        buffer[n++] = char(c);
        if (c == '\n') {
            *ends = true;
            break;
        }
    }
    return n;
}

bool pickup_read_line(BufferedFile* file, std::string& line, size_t limit, bool* cut) {
    line.clear();
    if (cut) *cut = false;
    char piece[1024];
    bool ends = false, any = false;
    while (!ends) {
        size_t n = pickup_read_piece(file, piece, sizeof piece, &ends);
        if (n == 0) break;
        any = true;
        // Pieces past the limit are still read, so the next call starts on the next line: with a
        // limit of 10, a line of 2500 bytes comes in pieces of 1024, 1024 and 452, of which 10, 0
        // and 0 bytes are kept.
        size_t room = limit > line.size() ? limit - line.size() : 0;
        if (n > room && cut) *cut = true;
        line.append(piece, n < room ? n : room);
    }
    return any;
}

bool pickup_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The cast keeps bytes from 0x80 up, which a signed char would make negative and so refuse as
    // control characters.
    for (char c : name)
        if (c == '/' || c == '\\' || c == 0 || (unsigned char)c < 0x20) return false;
    return true;
}

bool pickup_copy(BufferedFile* from, BufferedFile* to, uint64_t n) {
    char buffer[8192];
    while (n > 0) {
        size_t want = n < sizeof buffer ? size_t(n) : sizeof buffer;
        size_t got = file_read(buffer, 1, want, from);
        if (got && file_write(buffer, 1, got, to) != got) return false;
        if (got < want) return false;
        n -= got;
    }
    return true;
}
