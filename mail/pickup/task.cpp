// The mail pickup task.
#include "mail/pickup/task.h"

#include "core/config/config.h"
#include "core/console/console.h"
#include "core/console/widgets.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/record/image.h"
#include "mail/pickup/store.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"
#include "run/tasks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <vector>

namespace {

// Runs one pickup from start to end. pickup_run_account opens a collection packet when asked,
// calls the reader the transport type selects in the table, then passes the queue directory
// through pickup_directory_files. The PickupContext carries the window, the packet, the flags and
// the history list through both passes; afterwards the history is written and the packet is ended
// and published, or deleted when no netmail came. A packet keeps its temporary extension in the
// work directory until publish_packet moves it, and pickup_recover_packets finds leftovers by that
// extension.
enum : int {
    MSG_DIRECTORY = 323,
    MSG_COUNT = 327,
    MSG_POP_FILES = 328,
    MSG_JOINED = 329,
    MSG_RECOVERED = 734,
    TYPE_DIRECTORY = 7,
    TYPE_LAST = 12,
};
// Recovery compares the last four bytes of a name with this, so its length is fixed there as well.
const char COLLECTING[] = ".cpk"; // a collection packet's name while the task fills it

std::atomic<const PickupTaskHooks*> task_hooks{nullptr};

// The readers by transport type.
using Reader = void (*)(PickupContext*);
void directory_reader(PickupContext* c) {
    std::string dir = pickup_store_path(c->account, true);
    if (!dir.empty()) pickup_directory_files(c, dir.c_str(), "*.pop", MSG_POP_FILES);
}
// Indexed by transport type, so the order is fixed and a new type needs TYPE_LAST raised with it.
// Larger types have no entry: their accounts get the queue pass alone.
const Reader readers[TYPE_LAST + 1] = {
    pickup_pop3_account,    // 0 POP3
    pickup_uucp_spool,      // 1 UUCP spool
    pickup_gateway_netmail, // 2 gateway netmail
    pickup_gateway_netmail, // 3 gateway netmail
    pickup_ka9q_queue,      // 4 KA9Q queue
    pickup_soup_packet,     // 5
    pickup_folder_index,    // 6 PMMail
    directory_reader,       // 7 "*.pop"
    pickup_folder_index,    // 8 MR/2
    pickup_eudora_mailbox,  // 9
    pickup_dlu_spool,       // 10
    pickup_own_mailbox,     // 11 own mailbox
    pickup_unix_mbox,       // 12
};

ConsoleWindow* window_of(PickupContext* c) {
    return static_cast<ConsoleWindow*>(c->window);
}

uint8_t colour(int index) {
    return g_config.colours()[index];
}

void show(PickupContext* c, int row, int column, const char* text, int width) {
    if (ConsoleWindow* w = window_of(c)) {
        window_text_at(w, row, column, text, width, colour(4));
        window_flush(w);
    }
}

void blank_rows(PickupContext* c) {
    show(c, 2, 3, "", 75);
    show(c, 8, 23, "", 5);
    show(c, 9, 3, "", 76);
}

ConsoleWindow* make_window(void** slot, int line) {
    if (!slot) return nullptr;
    // The slot keeps the window between runs, so a window already there is used again. The label
    // takes 20 columns from column 3, which puts the counter at column 23.
    if (!*slot && console_active()) {
        const int rules[] = {3, 7, 10};
        ConsoleWindow* w = task_window_create(line, rules, 3);
        if (w) {
            window_text_at(w, 8, 3, main_message(MSG_COUNT), 20, colour(3));
            window_flush(w);
            *slot = w;
        }
    }
    return static_cast<ConsoleWindow*>(*slot);
}

bool p2k_kind() {
    return (g_config.mail_settings_1368() & 3) == 3;
}

// The inbound converted mail goes to (the gateway's choice).
std::string packet_inbound() {
    unsigned mailer = g_config.mailer_kind();
    if (mailer == 26 || mailer == 27 || g_config.setting_1343_bit0())
        return path_with_separator(g_config.secure_inbound_dir());
    return path_with_separator(g_config.inbound_dir());
}

BufferedFile* start_packet(std::string& path) {
    std::string dir = path_with_separator(g_config.work_dir());
    for (int tries = 0; tries < 1000; tries++) {
        char name[32];
        snprintf(name, sizeof name, "%08x%s", next_sequence(), COLLECTING);
        path = dir + name;
        BufferedFile* f = file_open(path.c_str(), "+nb");
        if (!f) {
            // A taken name moves on to the next sequence number; any other error ends the search
            // at once.
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FtnAddress gateway = address_load(g_config.mail_address());
        FtnAddress first = g_config.akas.empty() ? FtnAddress{} : g_config.akas[0];
        // A zone of 0 counts as no gateway address; the first AKA then stands in as origin, or an
        // empty address when there are no AKAs.
        FtnAddress origin = gateway.zone ? gateway : first;
        if (!pkt_write_header(f, p2k_kind() ? PKT_P2K : int(g_config.mail_settings_1368() & 3), &origin, &first,
                              nullptr) ||
            file_sync(f) != 0) {
            file_close(f);
            file_delete(path.c_str());
            return nullptr;
        }
        return f;
    }
    return nullptr;
}

// Gives the ended packet a free name "%lx.pkt" in the inbound: counted on while a name is taken, never
// put over another packet; across file systems through a synced copy.
bool publish_packet(const std::string& temp, bool p2k) {
    std::string dir = packet_inbound();
    // The start number sums two clocks: a clock_now of 1000 and 5 seconds of monotonic time give
    // 1000 + 500 = 1500, so the name is "5dc.pkt". The mask below keeps it to eight digits.
    unsigned long number = static_cast<unsigned long>(clock_now()) +
                           static_cast<unsigned long>(clock_monotonic_ns() / 10000000);
    const char* ext = p2k ? "p2k" : "pkt";
    for (int tries = 0; tries < 10000; tries++, number++) {
        char name[32];
        snprintf(name, sizeof name, "%lx.%s", number & 0xFFFFFFFFul, ext);
        std::string target = dir + name;
        errno = 0;
        if (file_rename(temp.c_str(), target.c_str())) return true;
        if (errno == EXDEV) return file_move_or_copy(temp.c_str(), target) != 0;
        // The rename failed though the name is free, so another number would not help. A taken
        // name falls through to the next one.
        if (!path_exists(file_sys_path(target.c_str()))) return false;
    }
    return false;
}

void write_history(PickupContext* c) {
    PickupHistory* h = static_cast<PickupHistory*>(c->history);
    while (h) {
        history_write(g_config.poll_history_file(), &h->record);
        // Read before the delete, since the link goes with the record.
        PickupHistory* next = h->next;
        delete h;
        h = next;
    }
    c->history = nullptr;
    c->current_history = nullptr;
}

} // namespace

void pickup_set_task_hooks(const PickupTaskHooks* hooks) {
    task_hooks.store(hooks);
}

void pickup_directory_files(PickupContext* c, const char* directory, const char* pattern, int label) {
    char dir[512];
    snprintf(dir, sizeof dir, "%s", directory);
    char line[600];
    snprintf(line, sizeof line, main_message(MSG_DIRECTORY), dir);
    pickup_show_store(c, line);
    expand_path(dir, sizeof dir);
    std::string base = path_with_separator(dir);
    // The names are gathered before the first file is opened, so deleting consumed files cannot
    // disturb the search, and files that arrive after it wait for another pass.
    std::vector<std::string> names;
    FindRecord found;
    // Nothing found means nothing logged: the label is written only once a file matched.
    if (find_first((base + pattern).c_str(), 0xA0, &found) != 0) return;
    do
        names.push_back(found.name);
    while (find_next(&found) == 0);
    find_close(&found);
    log_write(LOG_STEP, "%s", main_message(uint32_t(label)));
    uint32_t count = 1;
    for (const std::string& name : names) {
        std::string path = base + name;
        pickup_show_current(c, count, path);
        // Exclusive: two tasks never take one file.
        BufferedFile* f = file_open(path.c_str(), "rbCssb");
        if (!f) continue;
        int result = pickup_dispatch(c, f, count, 1);
        // Counted after the open succeeded: a file held elsewhere takes no number, so the messages
        // offered are numbered 1, 2, 3 without gaps.
        count++;
        // Deleted while the exclusive open still holds it: no other task can decode it again between.
        if (pickup_consumed(result)) file_delete(path.c_str());
        file_close(f);
        if (result == -1) break;
    }
}

int pickup_run_account(size_t index, void** window_slot, int line) {
    if (index >= g_config.accounts.size()) return 0;
    PickupContext c;
    c.account = &g_config.accounts[index];
    std::string packet_path;
    bool p2k = p2k_kind();
    if (g_config.collect_fetched_netmail()) {
        c.packet = start_packet(packet_path);
        // Without a packet the decoders write into the netmail folder.
        if (!c.packet) log_write(LOG_ERROR, main_message(401), packet_path.c_str());
    }
    c.window = make_window(window_slot, line);
    blank_rows(&c);

    unsigned type = c.account->transport_type();
    if (type <= TYPE_LAST && readers[type]) readers[type](&c);
    // Set between the passes, so the messages of the queue directory are dispatched with this bit
    // on.
    c.flags |= 2;
    blank_rows(&c);
    std::string queue = path_with_separator(g_config.queue_dir());
    pickup_directory_files(&c, queue.c_str(), "*.in", MSG_JOINED);
    write_history(&c);

    if (c.packet) {
        // A P2K packet gets no end mark; the others close with two zero bytes. The sync comes
        // before the rename, so a packet under its final name is on disk whole.
        bool ok = (p2k || file_write("\0\0", 1, 2, c.packet) == 2) && file_sync(c.packet) == 0;
        file_close(c.packet);
        c.packet = nullptr;
        if (c.flags & 1) {
            // Left in the work directory when it cannot be moved: the next start moves it in.
            if (!ok || !publish_packet(packet_path, p2k)) log_write(LOG_ERROR, main_message(401), packet_path.c_str());
        } else {
            file_delete(packet_path.c_str());
        }
    }
    // Bit 0 counts here even without a packet, and the call comes after publishing, so the program
    // above can find the packet in the inbound.
    if (c.flags & 1)
        if (const PickupTaskHooks* h = task_hooks.load(); h && h->files_arrived) h->files_arrived();
    return 1;
}

void mail_pickup_task(void* start) {
    ThreadStartRecord* r = static_cast<ThreadStartRecord*>(start);
    size_t index = size_t(reinterpret_cast<uintptr_t>(*r->argument));
    pickup_run_account(index, task_window_slot(r), task_line(r));
    task_finish(r);
}

int pickup_recover_packets() {
    std::string dir = path_with_separator(g_config.work_dir());
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            size_t n = strlen(e->d_name);
            if (n > 4 && strcasecmp(e->d_name + n - 4, COLLECTING) == 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    int moved = 0;
    for (const std::string& name : names) {
        std::string path = dir + name;
        // Exclusive: a packet a running task still fills is that task's, never cut or moved in here.
        BufferedFile* f = file_open(path.c_str(), "+ebsb");
        if (!f) continue;
        // Zeroed, so a file shorter than three bytes cannot pass for P2K by leftover memory.
        uint8_t head[3] = {};
        file_read(head, 1, 3, f);
        bool p2k = memcmp(head, "P2K", 3) == 0;
        int64_t header = p2k ? int64_t(P2kPacketHeader::SIZE) : int64_t(PacketHeader::SIZE);
        if (file_size(f) < header) {
            // Nothing of a message reached it.
            file_close(f);
            file_delete(path.c_str());
            continue;
        }
        int64_t end = pkt_whole_messages_end(f, p2k ? PKT_P2K : PKT_TYPE2);
        bool any = end > header;
        // The cut comes first, then the end mark goes where the last whole message ended. Should a
        // step fail, a packet with messages stays under its temporary name for the next start.
        bool ok = file_truncate(f, end) == 0 && file_seek(f, end, 0) >= 0 &&
                  (p2k || file_write("\0\0", 1, 2, f) == 2) && file_sync(f) == 0;
        file_close(f);
        if (!any) {
            file_delete(path.c_str());
            continue;
        }
        if (ok && publish_packet(path, p2k)) {
            log_write(LOG_MAJOR, main_message(MSG_RECOVERED), path.c_str());
            moved++;
        }
    }
    return moved;
}
