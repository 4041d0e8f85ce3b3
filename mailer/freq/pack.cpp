// Packing queued files into archives.
#include "mailer/freq/pack.h"

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/util.h"
#include "mailer/freq/archive.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queueing.h"
#include "mailer/queue/records.h"
#include "mailer/queue/send.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

namespace {
// Packs the files waiting in a queue entry into archives, using the pack command set for the node.
// queue_pack_entry holds the entry's lock, reads its .tq chain and gives the files to pack_files,
// which splits them by size, has each group packed in a directory of its own and moves the
// finished archive to the work directory. The chain is then written again with the archives in
// place of the files. If packing fails the archives made so far are deleted and the files go out
// unpacked. Two replaceable hooks name outgoing packets and queue the archives.
enum : uint32_t {
    MSG_NO_PACK_COMMAND = 434,
    MSG_SENT_UNPACKED = 435,
    MSG_PACK_FAILED = 437,
    MSG_PACKED = 438,
    MSG_ARCHIVE_EXISTS = 625,
};

// Names a crash may have left behind are skipped, not reused, this many times before giving up.
const int NAME_ATTEMPTS = 100;

// The walk reports a directory after its contents, so rmdir finds it empty. Returning 0 keeps the
// walk going even when one entry cannot be removed.
int remove_entry(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_DP || flag == FTW_D)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

void remove_tree(const std::string& dir) {
    // FTW_PHYS makes the walk remove a symbolic link itself and not follow it to files outside the
    // tree.
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A new file made exclusively (never an existing one written over) with the source's bytes.
bool copy_exclusive(const std::string& from, const std::string& to) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here. The type is then
    // checked on the open descriptor, so it is the type of the very file that is read.
    int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) { // a FIFO where the file was queued
        close(in);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        // A read broken off by a signal is simply repeated; 0 means the end of the file and a
        // negative value a real error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // offers the remaining 25536 from that point on.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // Some write errors are reported only at close, so a failure here spoils the copy as well.
    if (close(out) != 0) ok = false;
    // O_EXCL guarantees that this call created the file, so removing the partial copy cannot hit
    // someone else's.
    if (!ok) unlink(to.c_str());
    return ok;
}

// The last part of a send name; a name that is nothing but dots or separators gives none.
std::string send_base_name(const std::string& name) {
    std::string base = path_base_name(name.c_str());
    if (base.empty() || base == "." || base == "..") return std::string();
    return base;
}

void delete_all(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        file_delete(p.c_str());
}

} // namespace

// Fills the first run of # in the template with the next counter value, padded with zeros to the
// length of the run. With AB##.ZIP and a counter of 7 the name is AB08.ZIP; after 99 comes 00. The
// result is 1 when a counter was used, so another call gives another name, and 0 when the name is
// fixed.
int archive_name_from_template(NodePackingRecord* record, std::string* name) {
    std::string work = g_config.work_dir();
    std::string t = record->name_template();
    size_t first = t.find('#');
    if (first == std::string::npos) {
        *name = work + t;
        return 0;
    }
    size_t last = first;
    while (last < t.size() && t[last] == '#')
        last++;
    size_t digits = last - first;
    uint64_t wrap = 1;
    // Stops once past 65536, the range of the counter, so a long run of # cannot overflow the
    // product.
    for (size_t i = 0; i < digits && wrap <= 65536; i++)
        wrap *= 10;
    uint32_t counter = uint32_t(record->archive_counter()) + 1;
    if (counter >= wrap) counter = 0;
    counter &= 0xFFFF;
    // Stored before anyone knows whether the name is free, so a repeated call moves on to the next
    // number.
    record->set_archive_counter(counter);
    char number[32];
    snprintf(number, sizeof number, "%0*u", int(digits), unsigned(counter));
    *name = work + t.substr(0, first) + number + t.substr(last);
    return 1;
}

// Keeps the files in order and opens a new group when the next one would push the sum above the
// limit. With a limit of 100 and files of 60, 50 and 30 KB, 60 + 50 is too much, so the groups are
// {0} and {1, 2}. A limit of 0 puts everything into one group, and a file larger than the limit
// still gets a group. Sizes count in whole KB, rounded down.
std::vector<std::vector<size_t>> pack_groups(const std::vector<PackFile>& files, uint32_t limit_kb) {
    std::vector<std::vector<size_t>> groups;
    uint64_t sum = 0;
    for (size_t i = 0; i < files.size(); i++) {
        uint64_t kb = files[i].size / 1024;
        sum += kb;
        if (groups.empty() || (limit_kb && sum > limit_kb)) {
            groups.emplace_back();
            sum = kb;
        }
        groups.back().push_back(i);
    }
    return groups;
}

// All or nothing: on PACK_DONE archives holds one path for each group, otherwise it is empty and
// no archive remains. The record's counter may have moved in either case.
int pack_files(const char* node_text, NodePackingRecord* record, const std::vector<PackFile>& files,
               std::vector<std::string>* archives) {
    archives->clear();
    unsigned command = record->pack_command();
    CommandList& table = g_config.lists[CMD_LIST_PACK];
    // Command numbers start at 1 and 0 means none, hence the minus one where the table is used.
    // The number must lie within both the count and the slots that really have data.
    if (!command || command > table.count || command > table.slots()) {
        log_write(LOG_ERROR, main_message(MSG_NO_PACK_COMMAND), node_text);
        log_write(LOG_ERROR, "%s", main_message(MSG_SENT_UNPACKED));
        return PACK_NO_COMMAND;
    }
    ArchiverEntry entry{table.entry(command - 1)};
    // Ends the name field by force, so reading it as a string cannot run on into the next field.
    entry.name_buffer()[ArchiverEntry::name_size - 1] = 0;
    std::string extension = entry.name();
    // Also removes the archives of earlier groups, since the caller will send all the files
    // unpacked.
    auto fail = [&](std::vector<std::string>* made) {
        log_write(LOG_ERROR, "%s", main_message(MSG_SENT_UNPACKED));
        delete_all(*made);
        made->clear();
        return PACK_FAILED;
    };
    for (const std::vector<size_t>& group : pack_groups(files, record->archive_limit_kb())) {
        std::string archive;
        bool free_name = false;
        for (int attempt = 0; attempt < NAME_ATTEMPTS && !free_name; attempt++) {
            int counted = archive_name_from_template(record, &archive);
            std::string base = path_base_name(archive.c_str());
            size_t dot = base.find('.');
            // A name without a dot, or with one only at its start, gets the packer's name as
            // extension: with ZIP, AB08 becomes AB08.ZIP.
            if (dot == std::string::npos || dot == 0) archive += "." + extension;
            free_name = !file_name_taken(archive.c_str());
            if (!counted) break; // without "#" the name never changes
        }
        if (!free_name) {
            log_write(LOG_ERROR, main_message(MSG_ARCHIVE_EXISTS), archive.c_str());
            return fail(archives);
        }
        // Copies under their send names live in a directory of their own, so a stale file of the same
        // name elsewhere is never opened, cut short or packed in their place. The archive is made there
        // too and moves to its name only when complete: a kill while packing leaves nothing in the
        // work directory that the start-up does not remove.
        std::string copies = std::string(g_config.work_dir()) + ".pack-XXXXXX";
        // mkdtemp replaces the six X in the string itself, so copies holds the real path
        // afterwards.
        if (!mkdtemp(copies.data())) {
            log_write(LOG_ERROR, "Cannot make a directory in %s: %s", g_config.work_dir(), strerror(errno));
            return fail(archives);
        }
        std::string made_dir = copies + "/.archive";
        std::string made = path_join(made_dir, path_base_name(archive.c_str()));
        if (mkdir(made_dir.c_str(), 0700) != 0) {
            remove_tree(copies);
            return fail(archives);
        }
        std::string list;
        if (make_temp_name(list, g_config.temp_dir()) < 0) {
            remove_tree(copies);
            return fail(archives);
        }
        BufferedFile* l = file_open(list.c_str(), "wbCs");
        bool written = l != nullptr;
        for (size_t i : group) {
            const PackFile& f = files[i];
            std::string name = send_base_name(f.send_name);
            std::string member = f.path;
            if (!name.empty()) {
                std::string copy = path_join(copies, name);
                // Where no copy can be made, for instance because two files of the group share a
                // send name and the first has taken it, the original path goes into the list
                // instead.
                if (copy_exclusive(f.path, copy)) member = copy;
            }
            if (l && !file_printf(l, "%s\n", member.c_str())) written = false;
        }
        if (l && file_close(l)) written = false;
        // A list that was not written whole would leave files out of the archive unnoticed, so the
        // packer is not even started.
        int rc = written ? archive_pack(int(command - 1), made.c_str(), list.c_str()) : -1;
        file_delete(list.c_str());
        // A return code of 0 is not enough; the archive must also exist. The move has to come
        // before the copies directory is removed, as the archive lies inside it.
        bool moved = rc == 0 && file_name_taken(made.c_str()) && file_rename(made.c_str(), archive.c_str());
        remove_tree(copies);
        if (!moved) {
            log_write(LOG_ERROR, "%s", main_message(MSG_PACK_FAILED));
            return fail(archives);
        }
        archives->push_back(archive);
        for (size_t i : group) {
            std::string name = send_base_name(files[i].send_name);
            log_write(LOG_FILES, main_message(MSG_PACKED), node_text,
                      name.empty() ? path_base_name(files[i].path.c_str()) : name.c_str());
        }
    }
    return PACK_DONE;
}

namespace {
// An empty result tells the caller to keep the name it already has.
std::string real_name_outgoing(QueueEntry* entry, QueueRecord* record) {
    queue_name_outgoing(record, entry->node);
    return record->send_name ? record->send_name : "";
}

// Deleted after sending, temporary, the entry given, its .tq kept open for the records that follow.
int real_queue_archive(QueueEntry* entry, const char* path) {
    return queue_files(entry, path, nullptr, QC_KEEP_TQ_OPEN | QC_TEMPORARY | QC_ENTRY | QC_DELETE) !=
           nullptr;
}

const PackEntryHooks real_entry_hooks = {real_name_outgoing, real_queue_archive};
PackEntryHooks entry_hooks = real_entry_hooks;
std::mutex entry_hooks_lock;

// Hands out a copy, so the lock is not held while the hooks run and a change meanwhile cannot mix
// two sets within one packing.
PackEntryHooks current_entry_hooks() {
    std::lock_guard<std::mutex> g(entry_hooks_lock);
    return entry_hooks;
}
} // namespace

// Null brings the real hooks back.
void pack_set_entry_hooks(const PackEntryHooks* hooks) {
    std::lock_guard<std::mutex> g(entry_hooks_lock);
    entry_hooks = hooks ? *hooks : real_entry_hooks;
}

// Gives 1 when the entry was packed and also when there was nothing to do: no files, no pack
// command, or a node outside the table. 0 means that packing or the rewriting of the chain failed.
int queue_pack_entry(QueueEntry* entry) {
    if (!entry || !entry->node || !entry->append_lock) return 1;
    NodeRecord* node = entry->node;
    size_t index = size_t(node - g_nodes.nodes.data());
    // The index must be inside the table before the record is paged in. Each return after this
    // point has to call page_node_record88 again with 0.
    if (index >= g_nodes.nodes.size() || !page_node_record88(unsigned(index), 1)) return 1;
    PackEntryHooks hooks = current_entry_hooks();
    char address[FTN_ADDRESS_TEXT] = "";
    if (!node->addresses.empty()) format_address(address, &node->addresses[0]);
    std::lock_guard<std::recursive_mutex> g(*entry->append_lock);
    // Closed before the file is read and later renamed, so no open handle still refers to the old
    // chain.
    queue_entry_close_tq(entry);
    std::string tq = queue_file_name(entry->id, "tq");
    QueueRecord* chain = queue_chain_load(tq.c_str());
    std::vector<PackFile> files;
    // Points into chain, which therefore must live until the new chain is written.
    std::vector<QueueRecord*> packed;
    for (QueueRecord* r = chain; r; r = r->next) {
        if (r->type() != QREC_FILE_TO_SEND || !r->path) continue;
        PackFile f{.path = r->path, .send_name = r->send_name ? r->send_name : "", .size = r->file_size()};
        // Such a file may have changed since it was queued, so the grouping uses its present size;
        // if stat fails the recorded one stays.
        if (r->file_flags() & QF_REFRESH) {
            struct stat st;
            if (stat(r->path, &st) == 0) f.size = uint64_t(st.st_size);
        }
        if ((r->file_flags() & (QF_PACKET | QF_BUNDLE)) && hooks.name_outgoing) {
            std::string name = hooks.name_outgoing(entry, r);
            if (!name.empty()) f.send_name = name;
        }
        files.push_back(f);
        packed.push_back(r);
    }
    int result = 1;
    std::vector<std::string> archives;
    if (files.empty() || !hooks.queue_archive) {
        queue_chain_free(chain);
        page_node_record88(unsigned(index), 0);
        return 1;
    }
    int packing = pack_files(address, &node->packing, files, &archives);
    node->mark_changed(SUB_PACKING); // the counter moved even when the archives went again
    if (packing != PACK_DONE) {
        queue_chain_free(chain);
        page_node_record88(unsigned(index), 0);
        // Both outcomes leave the .tq file as it was; a missing command counts as nothing to do,
        // not as a failure.
        return packing == PACK_NO_COMMAND ? 1 : 0;
    }
    // The entry's chain is written anew from the records in memory: the old one is set aside as .ttq
    // and goes only once the new one is whole.
    char ttq_name[32];
    snprintf(ttq_name, sizeof ttq_name, "%lx.ttq", static_cast<unsigned long>(entry->id));
    std::string ttq = std::string(g_config.queue_dir()) + ttq_name;
    file_delete(ttq.c_str());
    bool ok = file_rename(tq.c_str(), ttq.c_str()) && file_create_empty(tq.c_str());
    if (ok) {
        // The new .tq starts empty, so the header kept for appending must start afresh too.
        entry->append_header = QueueRecordHeader{};
        bool archives_queued = false;
        for (QueueRecord* r = chain; r && ok; r = r->next) {
            bool is_packed = std::find(packed.begin(), packed.end(), r) != packed.end();
            // Records that were not packed are copied as they are and keep their place in the
            // order.
            if (!is_packed) {
                ok = queue_tq_append(entry, r->type(), r->body.data(), r->body.size());
                continue;
            }
            // The archives go in once, where the first packed file stood. A chain of X, file A,
            // file B, Y becomes X, the archives, the actions for A and B, Y.
            if (!archives_queued) {
                for (const std::string& a : archives)
                    ok = ok && hooks.queue_archive(entry, a.c_str());
                archives_queued = true;
            }
            uint32_t flags = r->file_flags();
            // The packed originals are no longer sent themselves, so their delete or truncate is
            // queued as an action behind the archives. Delete wins when both flags are set; with
            // neither the file is left alone.
            uint8_t action = (flags & QF_DELETE)     ? QACTION_RELEASE_DELETE
                             : (flags & QF_TRUNCATE) ? QACTION_RELEASE_TRUNCATE
                                                     : 0;
            if (ok && action) {
                std::vector<uint8_t> body = queue_body_action(action, 0, r->path, nullptr, 0);
                ok = queue_tq_append(entry, QREC_ACTION, body.data(), body.size());
            }
        }
        // Closed before the files are renamed or deleted below.
        queue_entry_close_tq(entry);
    }
    if (ok) {
        file_delete(ttq.c_str());
    } else {
        // Back to the chain as it was; the archives go.
        log_write(LOG_ERROR, "%s", main_message(MSG_SENT_UNPACKED));
        file_delete(tq.c_str());
        file_rename(ttq.c_str(), tq.c_str());
        entry->append_header = QueueRecordHeader{};
        delete_all(archives);
        result = 0;
    }
    queue_chain_free(chain);
    page_node_record88(unsigned(index), 0);
    return result;
}
